// The page's commands that start and stop the broadcast engine.
//
// start_engine saves the page's settings, shuts a running engine down,
// launches a new one and stores it; stop_engine shuts the running one down.
// Both run on a worker and, within this process, one at a time with the
// scheduler's go-live and stop, so the engine slot never holds two
// engines. The slot's lock is taken only to take an engine out or put one
// in; launches and joins run without it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/mixer/mixer.h"
#include "broadcast/engine/engine.h"
#include "json/command.h"
#include "settings/settings.h"

namespace vade::broadcast {

// What the engine commands need from the program around them. A context
// without an engine slot stands for the program before its setup: the
// commands read their arguments, then answer "Not available yet.".
struct BroadcastContext {
  EngineSlot* engine = nullptr;
  std::shared_ptr<audio::Mixer> mixer;
  std::filesystem::path data_dir;
  // Stops the stand-alone input capture, so the engine can open the device.
  std::function<void()> release_input_capture;
  // Re-evaluates the stand-alone capture after a failed launch (on the
  // calling worker) and after a stop (as a blocking task, waited for).
  std::function<void()> sync_input_capture;
  std::function<void()> sync_input_task;
};

// The archive folder templates the running engine falls back on, each only
// when the system names its base: the Music folder's "VORELL Archives" and
// the data folder's "Archives", both with "{year}/{month}".
std::vector<std::string> engine_archive_fallbacks(const std::filesystem::path& data_dir);

// Answers null or the text to show.
json::Answer start_engine(const BroadcastContext& context, const settings::Settings& page_settings,
                          bool broadcast);
json::Answer stop_engine(const BroadcastContext& context);

inline constexpr const char* kNoServerSet = "no server set in the Encoder tab";

// The scheduler's go-live: a running engine is kept as it is; otherwise
// the saved settings' server needs a host and a password ("no server set
// in the Encoder tab"), the stand-alone capture is released and an engine
// launched; a launch error text comes back unchanged. An engine put in the
// slot meanwhile is kept and the new one shut down. None means on air.
std::optional<std::string> go_vade_from_settings(const BroadcastContext& context);

// The scheduler's stop: the running engine, if any, is shut down, then the
// stand-alone capture is brought in line. Never fails.
void stop_broadcast(const BroadcastContext& context);

void register_engine_commands(json::CommandRegistry& registry, BroadcastContext context);

}  // namespace vade::broadcast
