/*
 * Carries out the page's start and stop commands and the scheduler's go-live and stop. Each entry
 * point holds one process-wide mutex for its whole run, so starts and stops never overlap. The
 * engine slot's own lock is held only briefly, to take an engine out or put one in. Shutdowns,
 * launches and the input-capture callbacks all run without the slot's lock.
 */
#include "broadcast/engine_commands.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "json/args.h"
#include "platform/known_folders.h"
#include "platform/text.h"

namespace vade::broadcast {

namespace {

namespace fs = std::filesystem;

// Starts and stops run one at a time.
std::mutex& engine_commands_lock() {
  // Allocated on first use and never deleted, so it outlives the teardown of other static objects
  // at exit.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Empties the slot; the engine is shut down after the slot's lock is let go.
std::optional<Engine> take_engine(EngineSlot& slot) {
  // The slot is left empty. Its lock is released when `held` goes out of scope at the return, so
  // the caller's shutdown_engine runs without it.
  auto held = slot.lock();
  return std::exchange(*held, std::nullopt);
}

void call(const std::function<void()>& f) {
  // An unset callback is skipped, so a context may leave any of its functions empty.
  if (f) f();
}

// The start_engine command's arguments, read by these key names.
struct StartEngineArgs {
  settings::Settings settings;
  bool broadcast = false;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("settings", self.settings);
    f("broadcast", self.broadcast);
  }
};

}  // namespace

std::vector<std::string> engine_archive_fallbacks(const fs::path& data_dir) {
  std::vector<std::string> out;
  auto add = [&](const fs::path& base, const char* name) {
    // An unknown or relative base adds nothing: with no music folder, only the data folder's entry
    // remains; with neither, the list is empty.
    if (base.empty() || !base.is_absolute()) return;
    out.push_back(platform::lossy_utf8((base / name / "{year}" / "{month}").string()));
  };
  add(platform::music_dir(), "VORELL Archives");
  add(data_dir, "Archives");
  return out;
}

json::Answer start_engine(const BroadcastContext& context, const settings::Settings& page_settings,
                          bool broadcast) {
  // Saving comes first: a save error answers at once and leaves any running engine on air.
  if (auto error = settings::save_page_settings(context.data_dir, page_settings)) {
    return json::Answer::error(*error);
  }
  settings::Settings s = page_settings;
  // The fallbacks always come from the folders found here, not from the page's settings.
  s.archive.fallbacks = engine_archive_fallbacks(context.data_dir);

  std::lock_guard one_at_a_time(engine_commands_lock());
  // The old engine is joined before the capture is released and the launch starts, so its device
  // and threads are gone by then.
  if (std::optional<Engine> old = take_engine(*context.engine)) shutdown_engine(std::move(*old));
  call(context.release_input_capture);

  auto launched = launch_engine(std::move(s), broadcast, context.mixer);
  if (auto* error = std::get_if<std::string>(&launched)) {
    // A failed launch leaves nothing on air, because the old engine is already shut down, so the
    // stand-alone capture is brought back in line.
    call(context.sync_input_capture);
    return json::Answer::error(std::move(*error));
  }
  std::optional<Engine> replaced;
  {
    auto held = context.engine->lock();
    // Under the commands lock the slot is normally empty here. `replaced` holds an engine only if
    // something outside these commands filled the slot.
    replaced = std::exchange(*held, std::move(std::get<Engine>(launched)));
  }
  // Dropped outside the lock.
  replaced.reset();
  return json::Answer::null();
}

json::Answer stop_engine(const BroadcastContext& context) {
  std::lock_guard one_at_a_time(engine_commands_lock());
  if (std::optional<Engine> old = take_engine(*context.engine)) shutdown_engine(std::move(*old));
  // A stop uses the blocking task variant and waits for it; a failed launch calls
  // sync_input_capture directly on this worker.
  call(context.sync_input_task);
  return json::Answer::null();
}

std::optional<std::string> go_vade_from_settings(const BroadcastContext& context) {
  std::lock_guard one_at_a_time(engine_commands_lock());
  // A broadcast on air goes on with its own settings.
  if (context.engine->lock()->has_value()) return std::nullopt;

  settings::Settings s = settings::load_settings(context.data_dir);
  // The host is trimmed, so a host of only spaces counts as unset; the password is checked as it
  // is.
  if (platform::trim(s.server.host).empty() || s.server.password.empty()) {
    return std::string(kNoServerSet);
  }
  s.archive.fallbacks = engine_archive_fallbacks(context.data_dir);
  call(context.release_input_capture);

  // The scheduler's launch always broadcasts.
  auto launched = launch_engine(std::move(s), true, context.mixer);
  if (auto* error = std::get_if<std::string>(&launched)) {
    call(context.sync_input_capture);
    return std::move(*error);
  }
  std::optional<Engine> surplus;
  {
    auto held = context.engine->lock();
    if (held->has_value()) {
      // The engine already on air stays. Only a writer outside this turn
      // could have put it there, and none does today.
      surplus = std::move(std::get<Engine>(launched));
    } else {
      *held = std::move(std::get<Engine>(launched));
    }
  }
  // The extra engine is shut down only after the slot's lock is released, because shutdown joins
  // threads.
  if (surplus) shutdown_engine(std::move(*surplus));
  return std::nullopt;
}

void stop_broadcast(const BroadcastContext& context) {
  std::lock_guard one_at_a_time(engine_commands_lock());
  if (std::optional<Engine> old = take_engine(*context.engine)) shutdown_engine(std::move(*old));
  // Still in turn, so a start cannot launch between this and the capture.
  call(context.sync_input_capture);
}

void register_engine_commands(json::CommandRegistry& registry, BroadcastContext context) {
  // Both command closures share this one copy of the context.
  const auto c = std::make_shared<const BroadcastContext>(std::move(context));
  json::bind_command<StartEngineArgs>(
      registry, "start_engine", [c](const StartEngineArgs& a) -> json::Answer {
        // A start also needs the mixer; a stop needs only the slot.
        if (c->engine == nullptr || !c->mixer) return json::not_available_yet();
        return start_engine(*c, a.settings, a.broadcast);
      });
  json::bind_command<json::NoArgs>(registry, "stop_engine",
                                   [c](const json::NoArgs&) -> json::Answer {
                                     if (c->engine == nullptr) return json::not_available_yet();
                                     return stop_engine(*c);
                                   });
}

}  // namespace vade::broadcast
