/*
 * Binds cover_for. Each call resolves the cache base folder from the context's identifier, runs
 * cover_for_task with the context's tag reader, and answers the data URL as a JSON string, or
 * null.
 */
#include "fixinfo/cover_commands.h"

#include <optional>
#include <utility>

#include "fixinfo/cover_cache.h"
#include "fixinfo/cover_lookup.h"
#include "json/args.h"
#include "json/writer.h"

namespace vade::fixinfo {

namespace {

struct CoverArgs {
  std::string path;
  std::string artist;
  std::string title;

  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("path", self.path);
    f("artist", self.artist);
    f("title", self.title);
  }
};

}  // namespace

void register_cover_commands(json::CommandRegistry& registry, CoverContext context) {
  json::bind_command<CoverArgs>(registry, "cover_for", [context = std::move(context)](const CoverArgs& args) {
    const std::optional<std::string> url = cover_for_task(
        args.path, args.artist, args.title, cover_base_folder(context.identifier), context.read_tags);
    if (!url) return json::Answer::null();
    std::string text;
    // The data URL is escaped with append_escaped and answered as raw JSON text.
    json::append_escaped(text, *url);
    return json::Answer::json_text(std::move(text));
  });
}

}  // namespace vade::fixinfo
