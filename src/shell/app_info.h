// The program's identity and the fixed description of its window and page.
#pragma once

#include <string>
#include <string_view>

#include "fixinfo/service_addresses.h"
#include "version.h"

namespace vade::shell {

inline constexpr std::string_view kProductName = "VORELL Vade";
inline constexpr std::string_view kProgramName = "vorell-vade";
inline constexpr std::string_view kVersion = kProjectVersion;
inline constexpr std::string_view kIdentifier = "dar.uduri.vozadazi";

// The window "main".
inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = "VORELL Vade";
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 860;
inline constexpr int kWindowMinWidth = 380;
inline constexpr int kWindowMinHeight = 600;
// #0B0D12, the page's background colour.
inline constexpr int kBackgroundRed = 11;
inline constexpr int kBackgroundGreen = 13;
inline constexpr int kBackgroundBlue = 18;

// The page's content-security policy. The command bridge, the asset route
// and the media proxy are all served from the page's own origin, so they
// are 'self' here; pictures may come from the cover services directly.
inline std::string content_security_policy() {
  return "default-src 'self'; "
         "style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: " + fixinfo::cover_image_sources() + "; "
         "connect-src 'self'; "
         "media-src 'self' blob: mediastream:";
}

// The bridge's default port. It stays the same from start to start because
// the page's local storage belongs to the origin.
inline constexpr unsigned kDefaultPort = 47650;

}  // namespace vade::shell
