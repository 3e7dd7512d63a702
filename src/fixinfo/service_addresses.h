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

#include <string>
#include <string_view>

namespace vade::fixinfo {

inline constexpr std::string_view kZmiBaseUrl = "https://music.zembo.example";
inline constexpr std::string_view kItunesUrl = "https://itunes.apple.com";
inline constexpr std::string_view kDeezerUrl = "https://api.deezer.com";
inline constexpr std::string_view kAppleMusicUrl = "https://music.apple.com";

// The addresses requests go to, without a trailing "/".
std::string zmi_base_url();
std::string itunes_url();
std::string deezer_url();

}  // namespace vade::fixinfo
