/*
 * Answers the station and channel lookup commands: a trimmed code is posted to the web service and
 * the JSON reply becomes the command's answer.
 */
#include "broadcast/stream/station_lookup.h"

#include <utility>
#include <variant>

#include "json/args.h"
#include "json/writer.h"
#include "platform/text.h"

namespace vade::broadcast {

namespace {

struct CodeArgs {
  std::string code;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("code", self.code);
  }
};

}  // namespace

json::Answer lookup_answer(const LookupKind& kind, const online::ServiceReply& reply) {
  if (const auto* failure = std::get_if<std::string>(&reply)) return json::Answer::error(*failure);
  const json::Value& value = std::get<json::Value>(reply);
  const json::Value* ok = value.find("ok");
  // Only a real boolean true counts: {"ok": 1} or {"ok": "true"} fall through to the error checks.
  if (ok != nullptr && ok->is_bool() && ok->boolean) {
    const json::Value* found = value.find(kind.key);
    if (found == nullptr) return json::Answer::null();
    std::string out;
    // The found value is written back out as JSON text, whatever its type.
    json::Writer w(out);
    w.value(*found);
    return json::Answer::json_text(std::move(out));
  }
  const json::Value* error = value.find("error");
  if (error != nullptr && error->is_string()) {
    // A text error is passed on with its control characters removed; an error of any other type
    // gets the built-in sentence.
    return json::Answer::error(platform::without_controls(error->text));
  }
  return json::Answer::error(std::string(kind.not_found));
}

json::Answer lookup_code(const LookupKind& kind, std::string_view code,
                         const online::PostLimits& limits) {
  json::Value body;
  body.type = json::Value::Type::object;
  body.members.push_back({"code", json::Value::make_string(std::string(platform::trim(code)))});
  return lookup_answer(kind, online::post_json(online::service_url(kind.path), body, limits));
}

void register_lookup_commands(json::CommandRegistry& registry) {
  // Both run on a worker already: the network wait happens here.
  json::bind_command<CodeArgs>(registry, "stream_lookup",
                               [](const CodeArgs& args) { return lookup_code(kStationLookup, args.code); });
  json::bind_command<CodeArgs>(registry, "tv_lookup",
                               [](const CodeArgs& args) { return lookup_code(kChannelLookup, args.code); });
}

}  // namespace vade::broadcast
