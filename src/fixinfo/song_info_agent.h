// The request every song-information exchange starts from.
//
// A fresh request per exchange (no client, connection or cookie outlives
// it): GET, user agent "VORELL-Vade", https only for the address and every
// redirect, at most five redirects, certificates verified, the whole
// exchange limited to `total` (8 s unless a caller says otherwise); an
// answer with a status of 400 or above ends at its head (the body is not
// read).
//
// Pure; no lock.
#pragma once

#include <chrono>
#include <string>

#include "platform/http_client.h"

namespace vade::fixinfo {

inline constexpr std::chrono::milliseconds kSongInfoTimeout{8000};

platform::HttpRequest song_info_agent(std::string url,
                                      std::chrono::milliseconds total = kSongInfoTimeout);

}  // namespace vade::fixinfo
