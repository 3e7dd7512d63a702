/*
 * Picks and vets files for the video studio: a logo read into a base64 data URL, and video files
 * from a dialog, a folder listing or the page's saved list. Every video path passes through
 * video_file_at, which resolves it and accepts only a regular file with a known extension.
 * allow_video_files keeps a path only if it already equals its resolved form, and hands each kept
 * path to the admit hook before answering it. The list commands share one admit hook and answer
 * "Not available yet." while it is empty.
 */
#include "shell/video_pickers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <numeric>
#include <system_error>
#include <utility>

#include "json/args.h"
#include "json/record.h"
#include "library/library_scan.h"
#include "platform/dialogs.h"
#include "platform/state_file.h"
#include "platform/text.h"
#include "shell/pickers.h"

namespace vade::shell {

namespace {

namespace fs = std::filesystem;

// Compared with lower_extension's result, so entries must stay lower-case and without the dot.
constexpr std::array<std::string_view, 5> kVideoExtensions = {"mp4", "m4v", "mov", "webm", "mkv"};

// The extension after the last dot of the file name, ASCII letters lower-cased.
std::string lower_extension(const fs::path& file) {
  // extension() keeps the leading dot and is empty for a name without one, and for a hidden name
  // such as ".mkv"; "clip.MP4" gives ".MP4", which becomes "mp4".
  std::string ext = file.filename().extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) {
    // Only ASCII letters change, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

// The arguments of vlist_allow: the page's saved video paths, read by field name through fields().
struct PathsArgs {
  std::vector<std::string> paths;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("paths", self.paths);
  }
};

json::Answer texts_answer(const std::vector<std::string>& texts) {
  return json::Answer::json_text(json::to_text(texts, json::Layout::compact));
}

json::Answer video_pick_logo() {
  const auto picked = platform::open_files(
      {"Pick your logo", false, {{"Picture", {"png", "jpg", "jpeg", "webp"}}}});
  // A cancelled dialog, an empty pick or a relative path answers null, not an error.
  if (!picked || picked->empty() || !picked->front().is_absolute()) return json::Answer::null();
  LogoRead logo = read_logo(picked->front());
  if (!logo.error.empty()) return json::Answer::error(std::move(logo.error));
  return json::Answer::json_text(json::to_text(logo.data_url, json::Layout::compact));
}

// The dialog's files, or the folder's video files; empty when cancelled.
std::vector<fs::path> vlist_pick_task(bool folder) {
  // A folder pick answers its videos sorted by name; a file pick keeps the dialog's order and
  // silently drops anything that is not a video.
  if (folder) {
    const auto picked = platform::pick_folder("Pick a folder of videos");
    if (!picked || picked->empty()) return {};
    return list_video_folder(*picked);
  }
  const auto picked = platform::open_files(
      {"Add videos", true, {{"Video", {kVideoExtensions.begin(), kVideoExtensions.end()}}}});
  if (!picked) return {};
  std::vector<fs::path> files;
  for (const fs::path& p : *picked) {
    // Answered by their canonical paths, the ones the page can load.
    if (auto video = video_file_at(p)) files.push_back(std::move(*video));
  }
  return files;
}

}  // namespace

std::string_view logo_mime_type(const fs::path& file) {
  const std::string ext = lower_extension(file);
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "webp") return "image/webp";
  // Any other extension, or none, falls back to PNG: "logo.GIF" is labelled image/png.
  return "image/png";
}

LogoRead read_logo(const fs::path& file) {
  LogoRead out;
  // Not blocking on open: a FIFO would otherwise wait for a writer.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    out.error = platform::os_error_text(errno);
    return out;
  }
  // Type and size are tested on the open descriptor, so they describe the same file that is then
  // read.
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (S_ISDIR(st.st_mode)) {
    err = EISDIR;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  }
  if (err != 0) {
    ::close(fd);
    out.error = platform::os_error_text(err);
    return out;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kLogoMostBytes) {
    ::close(fd);
    out.error = std::string(kLogoTooBig);
    return out;
  }
  // The file may have grown since: one byte past the limit tells.
  std::string bytes(kLogoMostBytes + 1, '\0');
  // Reads until end of file or until the kLogoMostBytes + 1 byte buffer is full; EINTR retries,
  // and any other error stops the loop and is reported after the descriptor is closed.
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (err != 0) {
    out.error = platform::os_error_text(err);
    return out;
  }
  // Filling all 1,500,001 bytes means the file grew past the limit after fstat.
  if (got > kLogoMostBytes) {
    out.error = std::string(kLogoTooBig);
    return out;
  }
  // Only the bytes read are encoded; the MIME type comes from the file name, not from its content.
  bytes.resize(got);
  out.data_url = "data:";
  out.data_url += logo_mime_type(file);
  out.data_url += ";base64,";
  out.data_url += platform::base64_encode(bytes);
  return out;
}

std::optional<fs::path> video_file_at(const fs::path& path) {
  std::error_code ec;
  fs::path file = fs::canonical(path, ec);
  // canonical fails for a missing path; the second ec test catches a failed status query, for
  // which is_regular_file also answers false.
  if (ec || !fs::is_regular_file(file, ec) || ec) return std::nullopt;
  // The extension is taken from the resolved name, so a link named clip.mp4 that points at
  // notes.txt is refused.
  const std::string ext = lower_extension(file);
  if (std::find(kVideoExtensions.begin(), kVideoExtensions.end(), ext) == kVideoExtensions.end())
    return std::nullopt;
  return file;
}

std::vector<fs::path> list_video_folder(const fs::path& folder) {
  std::error_code ec;
  const fs::path base = fs::canonical(folder, ec);
  if (ec) return {};
  fs::directory_iterator it(base, ec);
  if (ec) return {};
  std::vector<fs::path> files;
  std::vector<std::string> keys;
  // An error while advancing ends the listing and keeps the files found so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& entry = it->path();
    auto video = video_file_at(entry);
    if (!video) continue;
    // The key is the entry's own name, not its target's, so a link sorts under its link name.
    keys.push_back(library::lower_text(entry.filename().native()));
    files.push_back(std::move(*video));
  }
  // Indices are sorted instead of paths, so each key stays paired with its file.
  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<fs::path> sorted;
  sorted.reserve(files.size());
  for (std::size_t i : order) sorted.push_back(std::move(files[i]));
  return sorted;
}

std::vector<std::string> allow_video_files(const std::vector<fs::path>& paths,
                                           const AdmitVideoFile& admit) {
  std::vector<std::string> kept;
  for (const fs::path& p : paths) {
    const auto video = video_file_at(p);
    // "/v/../v/a.mp4" resolves to "/v/a.mp4" and is dropped, since the bytes differ.
    if (!video || video->native() != p.native()) continue;
    admit(*video);
    // The answered text is p converted by lossy_utf8; the hook received the path itself.
    kept.push_back(platform::lossy_utf8(p.native()));
  }
  return kept;
}

void register_video_picker_commands(json::CommandRegistry& registry, AdmitVideoFile admit) {
  // One shared const copy of the hook serves both list commands; copying a closure copies only the
  // pointer.
  const auto hook = std::make_shared<const AdmitVideoFile>(std::move(admit));
  json::bind_command<json::NoArgs>(registry, "video_pick_logo",
                                   [](const json::NoArgs&) { return video_pick_logo(); });
  json::bind_command<FolderFlagArgs>(registry, "vlist_pick", [hook](const FolderFlagArgs& a) {
    // The empty hook is tested before any dialog opens.
    if (!*hook) return json::not_available_yet();
    return texts_answer(allow_video_files(vlist_pick_task(a.folder), *hook));
  });
  json::bind_command<PathsArgs>(registry, "vlist_allow", [hook](const PathsArgs& a) {
    if (!*hook) return json::not_available_yet();
    // The page's strings become paths as given; nothing is resolved before allow_video_files.
    std::vector<fs::path> paths(a.paths.begin(), a.paths.end());
    return texts_answer(allow_video_files(paths, *hook));
  });
}

}  // namespace vade::shell
