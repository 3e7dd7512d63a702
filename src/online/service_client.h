// The maker's web service: its base address and the general JSON exchange
// with it.
//
// post_json sends one JSON value by POST (content type application/json,
// user agent "VORELL-Vade", the whole exchange limited to 15 s, certificates
// always verified, https only, no redirect followed) and reads at most
// 100,000 bytes of the reply, whatever its HTTP status, as one JSON value.
// The body is written compactly with every object's keys in ascending byte
// order (a repeated key keeps its later value). A failure is one sentence
// for the user: the service could not be reached; it sent something that is
// not JSON; or, when the reply broke off while it was read, the read
// error's own text. Nothing is kept between exchanges and nothing is
// retried.
//
// Thread rules: no state and no lock; post_json blocks its caller (a
// worker) and any number may run at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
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

struct PostLimits {
  std::chrono::milliseconds timeout{15000};
  std::size_t max_reply = 100000;
};

// The reply's JSON value, or the sentence for the user.
using ServiceReply = std::variant<json::Value, std::string>;

ServiceReply post_json(const std::string& url, const json::Value& body);
// The same with other limits (tests).
ServiceReply post_json(const std::string& url, const json::Value& body, const PostLimits& limits);

}  // namespace vade::online
