/*
 * Checks the links the card asks to open. zmi_page_url builds a ZMI address from a restricted
 * path, and is_album_page accepts only URLs under the built-in ZMI or Apple Music site.
 */
#include "fixinfo/song_info_links.h"

#include "fixinfo/service_addresses.h"
#include "platform/text.h"

namespace vade::fixinfo {

namespace {

bool is_path_char(char c) {
  const bool letter_or_digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                               (c >= '0' && c <= '9');
  return letter_or_digit || std::string_view("/-_?=&%.+").find(c) != std::string_view::npos;
}

bool starts_with_site(std::string_view url, std::string_view site) {
  // The site must be followed by "/" and more text, so the bare site address fails, as does a
  // longer host name that only begins with the same bytes.
  return url.size() > site.size() && url.starts_with(site) && url[site.size()] == '/';
}

}  // namespace

std::optional<std::string> zmi_page_url(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  for (char c : path) {
    if (!is_path_char(c)) return std::nullopt;
  }
  return std::string(kZmiBaseUrl) + std::string(path);
}

bool is_album_page(std::string_view url) {
  if (!starts_with_site(url, kZmiBaseUrl) && !starts_with_site(url, kAppleMusicUrl)) return false;
  return !platform::has_white_space(url);
}

}  // namespace vade::fixinfo
