/*
 * Builds and runs the POST exchanges with the web service and turns each outcome into a
 * ServiceReply. Every public exchange goes through exchange, which sends the body through
 * write_sorted and parses the reply. The callers differ only in url, limits, failure sentences and
 * how they judge "ok": post_json judges nothing, the call and remote exchanges go through
 * unless_refused, and weather_task requires "ok": true. service_base_url reads the environment
 * again on every call, so each exchange uses the address in force at that moment.
 */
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
      // The map holds views into v's keys and pointers into its values, so v must outlive the
      // writing below, which it does. E.g. {"b":1,"a":2,"b":3} is written as {"a":2,"b":3}.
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

// The sentences of one member of the family.
struct FailureTexts {
  std::string unreachable;
  std::string bad_reply;
};

ServiceReply exchange(const std::string& url, const json::Value& body, const PostLimits& limits,
                      const FailureTexts& texts) {
  // The service is reached over https only.
  if (!url.starts_with("https://")) return texts.unreachable;

  platform::HttpRequest request;
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/json");
  request.user_agent = "VORELL-Vade";
  request.connect_timeout = limits.timeout;
  request.read_timeout = limits.timeout;
  request.total_timeout = limits.timeout;
  request.max_redirects = 0;
  request.https_only = true;
  request.post_body = service_request_text(body);

  auto result = platform::http_fetch(request, limits.max_reply);
  if (auto* failure = std::get_if<platform::HttpFailure>(&result)) {
    // A failure of kind body means the reply broke off while it was read, so its own read-error
    // text is returned; every other failure kind becomes the unreachable sentence.
    if (failure->kind == platform::HttpFailure::Kind::body)
      return platform::read_failure_text(*failure);
    return texts.unreachable;
  }
  // Any status counts: an error page is judged like any other reply. What
  // lies past the limit is not read; the part read must be whole JSON.
  const platform::HttpResponse& response = std::get<platform::HttpResponse>(result);
  try {
    return json::parse(response.body);
  } catch (const std::exception&) {
    return texts.bad_reply;
  }
}

// The dedicated exchanges' texts name the service's host, not the url's.
FailureTexts dedicated_texts(std::string_view bad_reply) {
  // Both service paths sit on the base address, so its host is the url's host too; only the
  // sentence's wording differs from post_json's.
  return {"Can't reach " + url_host(service_base_url()) + " (check the internet)",
          std::string(bad_reply)};
}

bool ok_is(const json::Value& reply, bool want) {
  const json::Value* ok = reply.find("ok");
  // The value must be a JSON boolean: "ok": 1 or "ok": "true" matches neither true nor false.
  return ok != nullptr && ok->is_bool() && ok->boolean == want;
}

std::string refusal_text(const json::Value& reply, std::string_view fallback) {
  const json::Value* error = reply.find("error");
  if (error != nullptr && error->is_string()) return error->text;
  return std::string(fallback);
}

// Only an explicit "ok": false refuses; anything else goes back whole.
ServiceReply unless_refused(ServiceReply reply, std::string_view fallback) {
  if (const auto* value = std::get_if<json::Value>(&reply);
      value != nullptr && ok_is(*value, false)) {
    return refusal_text(*value, fallback);
  }
  return reply;
}

}  // namespace

std::string service_base_url() {
  const char* env = std::getenv("VORELL_SERVICE_URL");
  std::string base =
      env != nullptr && *env != '\0' ? std::string(env) : std::string(kServiceBaseUrl);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string service_url(std::string_view path) { return service_base_url() + std::string(path); }

std::string url_host(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos)
    url.remove_prefix(scheme + 3);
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

json::Value service_request(
    const json::Value& body,
    std::initializer_list<std::pair<std::string_view, std::string_view>> texts) {
  json::Value request;
  // A body that is not an object is dropped, leaving a default value whose type is then set to
  // object.
  if (body.is_object()) request = body;
  request.type = json::Value::Type::object;
  for (const auto& [key, text] : texts) {
    // Removing every member of that name and then appending once means the given text wins and
    // appears once; member order does not matter, since write_sorted sorts the keys.
    std::erase_if(request.members, [&, name = key](const json::Member& m) { return m.key == name; });
    request.members.push_back(json::Member{std::string(key), json::Value::make_string(std::string(text))});
  }
  return request;
}

ServiceReply post_json(const std::string& url, const json::Value& body) {
  return post_json(url, body, PostLimits{});
}

ServiceReply post_json(const std::string& url, const json::Value& body, const PostLimits& limits) {
  const std::string host = url_host(url);
  return exchange(url, body, limits, {unreachable_text(host), bad_reply_text(host)});
}

ServiceReply call_service_task(const json::Value& request, const PostLimits& limits) {
  return unless_refused(exchange(service_url(kCallPath), request, limits,
                                 dedicated_texts("The call service sent something unexpected")),
                        "Call service error");
}

ServiceReply remote_service_task(const json::Value& request, const PostLimits& limits) {
  return unless_refused(exchange(service_url(kRemotePath), request, limits,
                                 dedicated_texts("The remote service sent something unexpected")),
                        "Remote service error");
}

ServiceReply weather_task(const json::Value& req, const PostLimits& limits) {
  // Weather goes through post_json, so its failure sentences name the weather url's host, and it
  // uses post_json's default limits unless given others.
  ServiceReply reply = post_json(service_url(kWeatherPath), req, limits);
  if (const auto* value = std::get_if<json::Value>(&reply);
      value != nullptr && !ok_is(*value, true)) {
    return refusal_text(*value, "Weather isn't available right now.");
  }
  return reply;
}

}  // namespace vade::online
