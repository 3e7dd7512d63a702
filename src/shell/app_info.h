// The program's identity.
#pragma once

#include <string_view>

namespace vade::shell {

inline constexpr std::string_view kProductName = "VORELL Vade";
inline constexpr std::string_view kProgramName = "vorell-vade";
inline constexpr std::string_view kVersion = "0.8.91";
inline constexpr std::string_view kIdentifier = "dar.uduri.vozadazi";

}  // namespace vade::shell
