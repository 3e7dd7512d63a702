/*
 * Registers the fixinfo_lookup command. LookupArgs names the JSON fields the arguments are read
 * from, and the handler runs the lookup with the shared context and answers with its result as
 * compact JSON text.
 */
#include "fixinfo/fixinfo_commands.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "fixinfo/fix_lookup.h"
#include "json/args.h"
#include "json/record.h"

namespace vade::fixinfo {

namespace {

struct LookupArgs {
  std::string path;
  std::optional<std::string> artist;
  std::optional<std::string> title;
  std::optional<bool> force;

  // Visits each argument by its JSON name; the optional ones may be left out of the call.
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("path", self.path);
    f("artist", self.artist);
    f("title", self.title);
    f("force", self.force);
  }
};

}  // namespace

void register_fixinfo_commands(json::CommandRegistry& registry, FixinfoContext context) {
  // One shared const copy of the context serves every call of the handler.
  const auto c = std::make_shared<const FixinfoContext>(std::move(context));
  json::bind_command<LookupArgs>(registry, "fixinfo_lookup", [c](const LookupArgs& a) {
    if (c->data_dir.empty()) return json::not_available_yet();
    // A left-out force counts as false.
    const FixLookup found = fixinfo_lookup_task(c->data_dir, a.path, a.artist, a.title,
                                                a.force.value_or(false), c->read_tags);
    return json::Answer::json_text(json::to_text(found, json::Layout::compact));
  });
}

}  // namespace vade::fixinfo
