// Asking the update server whether a newer version has been published.
//
// The feed is "/vorell/dj/latest.json" on the update server, its signature
// "latest.json.sig" beside it; VORELL_UPDATE_URL, when set, replaces the
// server's origin (scheme, host and port) and keeps the path. Both are
// fetched with "?t=" and the time in Unix seconds, so no cache answers an
// old feed.
//
// Thread rules: no state; every call blocks its caller (a worker) on the
// network, and any number may run at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/http_client.h"
#include "update/update_feed.h"

namespace vade::update {

inline constexpr std::string_view kUpdateOrigin = "https://updates.vorell.example";
inline constexpr std::string_view kFeedPath = "/vorell/dj/latest.json";

// The feed address in force, and its folder (up to and with the last "/").
std::string feed_url();
std::string feed_folder();

// A GET with the updater's user agent ("VORELL-Vade/" + version), 15 s to
// connect, `read_timeout` for each read, no limit on the whole, https
// only, at most 5 redirects.
platform::HttpRequest update_agent(std::string_view running_version,
                                   std::chrono::seconds read_timeout);

// The signed feed's offer for this system, none when there is nothing
// newer to install, or the failure sentence.
OfferResult update_check_task(std::string_view running_version);

}  // namespace vade::update
