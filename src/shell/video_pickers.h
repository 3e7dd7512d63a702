// The video studio's file commands: video_pick_logo answers the picked
// logo inline as a data URL; vlist_pick picks video files, or the video
// files directly inside a folder; vlist_allow re-admits the page's saved
// video list. A video file reaches the page only through the bridge's
// asset route, so each one handed back is admitted there first, and
// nothing else is handed back.
//
// No lock is held here; the admit hook guards itself. The two pickers
// block on their dialogs, so they run on a worker; vlist_allow only tests
// files and admits them, on the event-loop thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/command.h"

namespace vade::shell {

inline constexpr std::size_t kLogoMostBytes = 1'500'000;
inline constexpr std::string_view kLogoTooBig =
    "That picture is too big — use one under 1.5 MB (a PNG logo is usually much smaller).";

// Admits one file (its canonical path) for the asset route.
using AdmitVideoFile = std::function<void(const std::filesystem::path&)>;

// A logo's data URL, or the failure text. The size is taken before a
// byte is read, so a huge file is refused at once; at most one byte over
// the limit is ever read.
struct LogoRead {
  std::string data_url;
  std::string error;
};
LogoRead read_logo(const std::filesystem::path& file);

// "image/jpeg" for jpg and jpeg, "image/webp" for webp (ASCII letters in
// any case), else "image/png".
std::string_view logo_mime_type(const std::filesystem::path& file);

// The canonical path of a video file (a regular file whose extension is
// mp4, m4v, mov, webm or mkv in any ASCII case), or none.
std::optional<std::filesystem::path> video_file_at(const std::filesystem::path& path);

// The video files directly inside `folder`, sorted by their Unicode
// lower-cased names byte by byte, the listing's order kept among equals;
// empty when the folder cannot be listed.
std::vector<std::filesystem::path> list_video_folder(const std::filesystem::path& folder);

// Admits each path that names a video file by its canonical path (so the
// page's address for that text is the admitted one) and answers those
// paths as texts, in their order. A link, a relative path or one with
// "." or ".." parts is left out: what would load is not what was named.
std::vector<std::string> allow_video_files(const std::vector<std::filesystem::path>& paths,
                                           const AdmitVideoFile& admit);

// Binds video_pick_logo, vlist_pick and vlist_allow. Without an admit
// hook (before the bridge exists) the two list commands answer "Not
// available yet." after reading their arguments.
void register_video_picker_commands(json::CommandRegistry& registry, AdmitVideoFile admit);

}  // namespace vade::shell
