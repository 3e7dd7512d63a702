#include "online/service_client.h"

#include <cstdlib>
#include <exception>
#include <map>
#include <utility>

#include "json/writer.h"
#include "platform/http_client.h"

namespace vade::online {

namespace {

void write_sorted(json::Writer& w, const json::Value& v) {
  switch (v.type) {
    case json::Value::Type::object: {
      // std::string orders bytes as unsigned, so this is byte order; a
      // later repeat of a key replaces the earlier one.
      std::map<std::string_view, const json::Value*> members;
      for (const json::Member& m : v.members) members[m.key] = &m.value;
      w.begin_object();
      for (const auto& [key, value] : members) {
        w.key(key);
        write_sorted(w, *value);
      }
      w.end_object();
      return;
    }
    case json::Value::Type::array:
      w.begin_array();
      for (const json::Value& item : v.items) write_sorted(w, item);
      w.end_array();
      return;
    default:
      w.value(v);
      return;
  }
}

std::string unreachable_text(const std::string& host) {
  return "Can't reach " + host + " — check the internet and try again.";
}

std::string bad_reply_text(const std::string& host) {
  return host + " sent something unexpected. Try again in a minute.";
}

}  // namespace

std::string service_base_url() {
  const char* env = std::getenv("VORELL_SERVICE_URL");
  std::string base = env != nullptr && *env != '\0' ? std::string(env) : std::string(kServiceBaseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string service_url(std::string_view path) { return service_base_url() + std::string(path); }

std::string url_host(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (url.starts_with('[')) {
    auto close = url.find(']');
    return std::string(url.substr(0, close == std::string_view::npos ? url.size() : close + 1));
  }
  return std::string(url.substr(0, url.find(':')));
}

std::string service_request_text(const json::Value& body) {
  std::string out;
  json::Writer w(out);
  write_sorted(w, body);
  return out;
}

ServiceReply post_json(const std::string& url, const json::Value& body) {
  return post_json(url, body, PostLimits{});
}

ServiceReply post_json(const std::string& url, const json::Value& body, const PostLimits& limits) {
  const std::string host = url_host(url);
  // The service is reached over https only.
  if (!url.starts_with("https://")) return unreachable_text(host);

  platform::HttpRequest request;
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/json");
  request.user_agent = "VORELL-Vade";
  request.connect_timeout = limits.timeout;
  request.read_timeout = limits.timeout;
  request.total_timeout = limits.timeout;
  request.max_redirects = 0;
  request.post_body = service_request_text(body);

  auto result = platform::http_fetch(request, limits.max_reply);
  if (auto* failure = std::get_if<platform::HttpFailure>(&result)) {
    if (failure->kind == platform::HttpFailure::Kind::body) return failure->detail;
    return unreachable_text(host);
  }
  // Any status counts: an error page is judged like any other reply.
  const platform::HttpResponse& response = std::get<platform::HttpResponse>(result);
  try {
    return json::parse(response.body);
  } catch (const std::exception&) {
    return bad_reply_text(host);
  }
}

}  // namespace vade::online
