// The maker's web service: its base address and the family of JSON
// exchanges with it.
//
// Every exchange sends one JSON value by POST (content type
// application/json, user agent "VORELL-Vade", the whole exchange limited by
// its member's time-out, certificates always verified, https only, no
// redirect followed) and reads at most its member's limit of the reply,
// whatever its HTTP status, as one JSON value. The body is written
// compactly with every object's keys in ascending byte order (a repeated
// key keeps its later value). A failure is one sentence for the user: the
// service could not be reached; what it sent within the limit is not one
// JSON value; when the reply broke off while it was read, the read error's
// own text; or the service refused, in its reply's "error" text or the
// member's fall-back.
//
//   member               path                 time-out  reply limit
//   post_json            the caller's url     15 s      100,000
//   call_service_task    /call/api.php        10 s      1,000,000
//   remote_service_task  /lic/remote_api.php   8 s      200,000
//   weather_task         /lic/weather.php     15 s      100,000 (post_json's)
//
// post_json judges nothing: any JSON value is its answer. The call and
// remote exchanges take a reply as a refusal only when its "ok" is the
// boolean false; weather takes it as an answer only when its "ok" is the
// boolean true. Nothing is kept between exchanges and nothing is retried.
//
// Thread rules: no state and no lock; every exchange blocks its caller (a
// worker) and any number may run at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "json/value.h"

namespace vade::online {

// The base address built into the program; VORELL_SERVICE_URL, when set and
// not empty, stands in for it (tests point it at a local fake).
inline constexpr std::string_view kServiceBaseUrl = "https://service.vorell.example";

// The base address in force, read at each call, without a trailing "/".
std::string service_base_url();
// base + path, e.g. service_url("/lic/stream.php").
std::string service_url(std::string_view path);

// The host part of an address: no scheme, user, port or path.
std::string url_host(std::string_view url);

// The compact request body: keys of every object in ascending byte order.
std::string service_request_text(const json::Value& body);

// A request for a service: a copy of body when it is an object (else an
// empty object) with each of `texts` set over any key of the same name.
json::Value service_request(
    const json::Value& body,
    std::initializer_list<std::pair<std::string_view, std::string_view>> texts);

struct PostLimits {
  std::chrono::milliseconds timeout{15000};
  std::size_t max_reply = 100000;
};

// The reply's JSON value, or the sentence for the user.
using ServiceReply = std::variant<json::Value, std::string>;

ServiceReply post_json(const std::string& url, const json::Value& body);
// The same with other limits (tests).
ServiceReply post_json(const std::string& url, const json::Value& body, const PostLimits& limits);

inline constexpr std::string_view kCallPath = "/call/api.php";
inline constexpr std::string_view kRemotePath = "/lic/remote_api.php";
inline constexpr std::string_view kWeatherPath = "/lic/weather.php";

inline constexpr PostLimits kCallLimits{std::chrono::milliseconds(10000), 1000000};
inline constexpr PostLimits kRemoteLimits{std::chrono::milliseconds(8000), 200000};

// The call-in line's exchange; other limits only for tests.
ServiceReply call_service_task(const json::Value& request, const PostLimits& limits = kCallLimits);
// The phone remote's exchange.
ServiceReply remote_service_task(const json::Value& request,
                                 const PostLimits& limits = kRemoteLimits);
// The weather command's exchange: req is sent as it came.
ServiceReply weather_task(const json::Value& req, const PostLimits& limits = {});

}  // namespace vade::online
