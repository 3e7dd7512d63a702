/*
 * Binds the page's queue commands to the registry around one shared, read-only context. Each
 * handler first answers "not available yet" until setup is done. It then does file and library
 * work outside the lock and runs its queue change inside a single with_queue call, answering with
 * the snapshot taken in that same hold.
 */
#include "library/queue_commands.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/args.h"
#include "json/value.h"
#include "library/playlist_commands.h"
#include "library/playlist_file.h"
#include "library/queue_settings.h"

namespace vade::library {

namespace {

// The index arrives as a 64-bit JSON number; queue_play casts it to size_t.
struct IndexArgs {
  std::uint64_t index = 0;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("index", self.index);
  }
};

// The value stays a raw JSON value; each key reads it in its own way.
struct SettingArgs {
  std::string key;
  json::Value value;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("key", self.key);
    f("value", self.value);
  }
};

json::Answer snapshot_answer(const QueueContext& context) {
  return change_and_snapshot(context, [](Queue&) {});
}

// "enabled" goes through set_enabled, which takes the AutoDJ lock itself, so it is not run inside
// with_queue. Without set_enabled nothing changes, but the snapshot is still answered.
json::Answer autodj_set(const QueueContext& context, const SettingArgs& args) {
  if (args.key == "enabled") {
    // Only the JSON true switches on: "true" or 1 switch off.
    const bool on = args.value.is_bool() && args.value.boolean;
    if (context.autodj.set_enabled) context.autodj.set_enabled(on);
  } else {
    std::optional<std::string> error;
    context.autodj.with_queue(
        [&](Queue& queue) { error = apply_autodj_setting(queue, args.key, args.value); });
    // An unknown key answers the error without a snapshot.
    if (error) return json::Answer::error(*error);
  }
  // A second hold: the step may have moved on in between.
  return snapshot_answer(context);
}

}  // namespace

bool queue_context_ready(const QueueContext& context) {
  return !context.data_dir.empty() && static_cast<bool>(context.autodj.with_queue);
}

json::Answer change_and_snapshot(const QueueContext& context,
                                 const std::function<void(Queue&)>& change) {
  QueueSnapshot snapshot;
  // Changing and copying in one hold keeps another thread's change from landing between the two.
  context.autodj.with_queue([&](Queue& queue) {
    change(queue);
    snapshot = snapshot_queue(queue);
  });
  return json::Answer::json_text(queue_snapshot_json(snapshot));
}

void register_queue_commands(json::CommandRegistry& registry, QueueContext context) {
  // One shared const copy of the context lives as long as any bound handler, the playlist commands
  // included.
  const auto c = std::make_shared<const QueueContext>(std::move(context));

  json::bind_command<json::NoArgs>(registry, "queue_get", [c](const json::NoArgs&) {
    if (!queue_context_ready(*c)) return json::not_available_yet();
    return snapshot_answer(*c);
  });
  json::bind_command<NamePathsArgs>(registry, "queue_set", [c](const NamePathsArgs& a) {
    if (!queue_context_ready(*c)) return json::not_available_yet();
    // The library and the files are read before the lock is taken.
    std::vector<Song> songs = songs_for_paths(c->data_dir, a.paths, c->read_tags);
    return change_and_snapshot(*c, [&](Queue& queue) {
      // The name is copied because the arguments are const; the songs built outside the lock are
      // moved in.
      update_queue_songs(queue, a.name, std::move(songs));
    });
  });
  json::bind_command<IndexArgs>(registry, "queue_play", [c](const IndexArgs& a) {
    if (!queue_context_ready(*c)) return json::not_available_yet();
    // The equal sizes make the cast below keep every value.
    static_assert(sizeof(std::size_t) == sizeof(std::uint64_t));
    if (c->autodj.play) c->autodj.play(static_cast<std::size_t>(a.index));
    // The answer is null whether or not play is set; what the position does is left to the AutoDJ.
    return json::Answer::null();
  });
  json::bind_command<SettingArgs>(registry, "autodj_set", [c](const SettingArgs& a) {
    if (!queue_context_ready(*c)) return json::not_available_yet();
    return autodj_set(*c, a);
  });

  register_playlist_commands(registry, c);
}

}  // namespace vade::library
