// The page's ways out of the window, each within fixed limits: a page of
// the maker's site, a watch or stream page of its hosted services, a local
// file shown in the file manager, and a picture the page made saved as a
// PNG file. Each refuses a bad argument before anything is opened,
// shown or written.
//
//   open_site       one of kSitePages          "Bad page"
//   open_watch      a watch or stream page      "Bad link"
//   show_in_folder  a file or folder that exists
//                   "That file is not on this PC any more."
//   save_png        PNG data in a data URL      "Bad picture"
//
// show_in_folder asks the file manager over D-Bus first, always; only when
// that fails is the item's parent folder opened through the opener (never
// the item itself). save_png asks for the target with the save dialog and
// replaces the file there with the decoded bytes.
//
// Thread rules: no state and no lock. open_site, open_watch and
// show_in_folder run on the event-loop thread; save_png blocks its worker
// while the dialog is open.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "json/command.h"

namespace vade::online {

inline constexpr std::string_view kSiteBaseUrl = "https://vorell.example";
inline constexpr std::string_view kTvWatchOrigin = "https://tv.vorell.example";
inline constexpr std::string_view kStreamSiteOrigin = "https://stream.vorell.example";

// The pages open_site takes, compared exactly (case and "#" part included).
inline constexpr std::array<std::string_view, 6> kSitePages = {
    "", "help.php", "account.php", "products.php", "account.php#streams", "pricing.php#streams"};

// The site's address of an accepted page, or none.
std::optional<std::string> site_page_url(std::string_view page);

// A TV watch page: the TV origin, "/", then letters, digits and "-"; or a
// stream page: the stream origin, "/", then letters, digits, "-", "_", "."
// and "/". Nothing may be empty after the "/".
bool is_watch_link(std::string_view url);

// The PNG bytes of a "data:image/png;base64," address (the prefix in any
// letter case). The Base64 may hold "=", CR and LF anywhere; none when the
// address is of another form or the bytes are no PNG.
std::optional<std::string> png_of_data_url(std::string_view data_url);

json::Answer open_site(std::string_view page);
json::Answer open_watch(std::string_view url);
json::Answer show_in_folder(std::string_view path);
// The saved file's path, or null when the dialog was cancelled.
json::Answer save_png(std::string_view data_url, const std::string& name);

}  // namespace vade::online
