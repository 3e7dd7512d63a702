// Where the song-information services live.
//
// The built-in addresses are the ones the page also uses to build its
// links; VORELL_ZMI_URL, VORELL_ITUNES_URL and VORELL_DEEZER_URL, when set
// and not empty, move only where the program's requests go (tests point
// them at local fakes). Links the program is asked to open are always
// checked against the built-in addresses.
//
// Pure functions over the environment, read at each call; no lock.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace vade::fixinfo {

inline constexpr std::string_view kZmiBaseUrl = "https://zmi.vorell.net";
inline constexpr std::string_view kItunesUrl = "https://itunes.apple.com";
inline constexpr std::string_view kDeezerUrl = "https://api.deezer.com";
inline constexpr std::string_view kAppleMusicUrl = "https://music.apple.com";

// Where cover pictures come from, as content-security-policy sources: the
// ZMI service, iTunes artwork and Deezer pictures. The page's image sources
// are built from this one list (cover_image_sources).
inline constexpr std::array<std::string_view, 3> kCoverHosts = {
    kZmiBaseUrl, "https://*.mzstatic.com", "https://*.dzcdn.net"};

// The cover hosts joined by single spaces, for an img-src directive.
inline std::string cover_image_sources() {
  std::string out;
  for (std::string_view host : kCoverHosts) {
    if (!out.empty()) out += ' ';
    out += host;
  }
  return out;
}

// The addresses requests go to, without a trailing "/".
std::string zmi_base_url();
std::string itunes_url();
std::string deezer_url();

}  // namespace vade::fixinfo
