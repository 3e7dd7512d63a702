/*
 * Starts, runs and stops the broadcast engine. launch_engine starts input capture when it is
 * enabled, plugs a program feed into the mixer and opens the encoders. It then starts output
 * threads per stream output and spawns the encoder thread, plus an archive thread fed through a
 * queue when archiving is on. The Engine holds the stop flag and the shared status objects those
 * threads write; engine_status_now copies them out one lock at a time. halt sets the flag and
 * unplugs both mixer feeds. shutdown_engine then joins the threads, while the destructor detaches
 * them.
 */
#include "broadcast/engine/engine.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <system_error>
#include <utility>

#include "json/record.h"

namespace vade::broadcast {

namespace {

constexpr const char* kSpawnFailed = "failed to spawn thread";

SharedStreamStatus new_stream_status() {
  StreamStatus s;
  s.state = "idle";
  return std::make_shared<platform::Locked<StreamStatus>>(std::move(s));
}

std::uint8_t channels_of(bool mono) { return mono ? 1 : 2; }

}  // namespace

// ---- Engine ------------------------------------------------------------------

Engine::Engine(std::shared_ptr<audio::Mixer> mixer_in, StopFlag stop_in,
               std::shared_ptr<audio::InputLevels> levels_in,
               std::shared_ptr<audio::InputErrorSlot> error_slot_in)
    : stop(std::move(stop_in)),
      levels(std::move(levels_in)),
      error_slot(std::move(error_slot_in)),
      stream(new_stream_status()),
      title(std::make_shared<platform::Locked<std::string>>()),
      archive(std::make_shared<platform::Locked<ArchiveStatus>>()),
      archive_dropped(std::make_shared<std::atomic<std::uint64_t>>(0)),
      mixer(std::move(mixer_in)) {}

Engine& Engine::operator=(Engine&& other) noexcept {
  if (this != &other) {
    // The current contents move into a temporary first; its destructor halts and detaches the old
    // engine's threads before this one takes over the other's.
    Engine discarded(std::move(*this));
    stop = std::move(other.stop);
    threads = std::move(other.threads);
    levels = std::move(other.levels);
    error_slot = std::move(other.error_slot);
    stream = std::move(other.stream);
    title = std::move(other.title);
    archive = std::move(other.archive);
    archive_dropped = std::move(other.archive_dropped);
    outputs = std::move(other.outputs);
    status = std::move(other.status);
    mixer = std::move(other.mixer);
    halted_ = other.halted_;
  }
  return *this;
}

Engine::~Engine() {
  // Threads still joinable are detached rather than joined, so destroying an engine never waits
  // for them.
  halt();
  for (std::thread& t : threads) {
    if (t.joinable()) t.detach();
  }
}

void Engine::halt() {
  // halted_ makes repeat calls do nothing; an engine with no flag, as after a move, has nothing to
  // stop.
  if (halted_ || !stop) return;
  halted_ = true;
  stop->store(true);
  if (mixer) {
    // Both mixer feeds are cleared so the mixer no longer hands blocks or input to this engine's
    // threads.
    audio::set_encoder_feed(*mixer, std::nullopt);
    audio::set_input_feed(*mixer, std::nullopt, false);
  }
}

// Destroying the by-value engine halts it and detaches its threads without waiting.
void drop_engine(Engine engine) { (void)engine; }

void shutdown_engine(Engine engine) {
  // Unlike drop_engine, this waits for every thread; the destructor that follows finds none
  // joinable.
  engine.halt();
  for (std::thread& t : engine.threads) {
    if (t.joinable()) t.join();
  }
}

// ---- launch ------------------------------------------------------------------

settings::ServerSettings output_server_settings(const settings::Settings& s,
                                                const settings::ExtraOutput& output) {
  // The output keeps its own connection settings but takes the station name, genre, URL and public
  // flag from the main server.
  settings::ServerSettings merged = output.server;
  merged.station_name = s.server.station_name;
  merged.genre = s.server.genre;
  merged.url = s.server.url;
  merged.is_public = s.server.is_public;
  return merged;
}

std::variant<Engine, std::string> launch_engine(settings::Settings s, bool broadcast,
                                                std::shared_ptr<audio::Mixer> mixer) {
  const settings::AudioSettings& a = s.audio;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto levels = audio::new_input_levels(a.gain_db);
  // Input channel modes run from 0 to 3; larger values are capped at 3.
  levels->mode.store(std::min<std::uint8_t>(a.input_channels, 3));
  auto error_slot = std::make_shared<audio::InputErrorSlot>();
  const std::uint32_t rate = mixer->rate;
  std::string device_name = "Decks";

  std::optional<std::thread> capture;
  if (a.input_enabled) {
    auto started = audio::start_input_capture(a.device, mixer, levels, error_slot, stop);
    if (auto* error = std::get_if<std::string>(&started)) {
      // A capture failure returns before any engine or feed exists; the shared flag is still set.
      stop->store(true);
      return std::move(*error);
    }
    auto& ok = std::get<audio::CaptureStarted>(started);
    capture = std::move(ok.thread);
    device_name = "Decks + " + ok.device_name;
  }

  // From here on a failure returns while `engine` still holds the flag and
  // the feeds: its destructor stops and empties them.
  Engine engine(mixer, stop, levels, error_slot);
  // The capture thread goes into the engine at once, so any later failure return still halts and
  // detaches it.
  if (capture) engine.threads.push_back(std::move(*capture));

  auto [program_sender, program_receiver] = audio::program_feed();
  audio::set_encoder_feed(*mixer, std::move(program_sender));

  auto opened = open_encoders(s, broadcast, rate);
  if (auto* error = std::get_if<std::string>(&opened)) return std::move(*error);
  EncoderPlan& plan = std::get<EncoderPlan>(opened);

  try {
    if (broadcast) {
      std::size_t index = 0;
      // index counts started outputs. It lines up with output_slots because the main output comes
      // first and the extra outputs are filtered by extra_output_used in settings order, just as
      // open_encoders did.
      auto start_output = [&](const settings::ServerSettings& server, std::uint16_t kbps,
                              bool mono, const SharedStreamStatus& status) {
        auto [sender, receiver] = output_queue();
        engine.threads.push_back(spawn_output_threads(server, kbps, channels_of(mono),
                                                      std::move(receiver), stop, status,
                                                      engine.title));
        // The sender goes to the slot encoding at this output's bitrate and mode, so a shared slot
        // collects several senders.
        plan.slots[plan.output_slots[index++]].senders.push_back(std::move(sender));
      };
      start_output(s.server, a.bitrate, a.mono, engine.stream);
      for (const settings::ExtraOutput& output : s.extra_outputs) {
        if (!extra_output_used(output)) continue;
        auto status = new_stream_status();
        start_output(output_server_settings(s, output), output.bitrate, output.mono, status);
        // Only extra outputs get an OutputSlot; the main output reports through engine.stream.
        engine.outputs.push_back(OutputSlot{output.name, output.bitrate, std::move(status)});
      }
    }

    // The recorder keeps the main bitrate as set, not the rounded LAME rate.
    Recorder recorder = new_recorder(s.archive, s.server.station_name, a.bitrate);
    std::optional<ArchiveFeed> feed;
    std::optional<ArchiveReceiver> archive_in;
    if (recorder.settings.enabled) {
      auto [tx, rx] = archive_queue(engine.archive_dropped);
      feed.emplace(std::move(tx));
      archive_in.emplace(std::move(rx));
    } else {
      // Nothing to record: the first status is the last.
      publish_archive_status(*engine.archive, recorder);
    }
    // With archiving off, feed is empty, so the encoder thread has no archive to offer blocks to.
    engine.threads.emplace_back(encoder_thread,
                                EncoderThreadParts{std::move(program_receiver), std::move(plan.slots),
                                                   std::move(feed), stop});
    if (archive_in) {
      // The recorder moves to the archive thread, which receives from the queue and publishes into
      // engine.archive.
      engine.threads.emplace_back(archive_thread, std::move(recorder), std::move(*archive_in),
                                  engine.archive);
    }
  } catch (const std::system_error&) {
    // Thread creation throws system_error. Returning destroys the engine, which halts and detaches
    // every thread already started.
    return std::string(kSpawnFailed);
  }

  EngineStatus& st = engine.status;
  st.running = true;
  st.broadcasting = broadcast;
  st.device_name = std::move(device_name);
  st.sample_rate = rate;
  st.bitrate = a.bitrate;
  // started_at is in Unix seconds and is set only once every thread is running.
  st.started_at = static_cast<std::uint64_t>(std::time(nullptr));
  return engine;
}

// ---- status and input controls -----------------------------------------------

EngineStatus engine_status_now(const Engine& engine) {
  EngineStatus s = engine.status;
  // exchange resets each level to 0, so every status read reports what was gathered since the
  // previous read.
  s.level_l = engine.levels->level_l.exchange(0.0f);
  s.level_r = engine.levels->level_r.exchange(0.0f);
  s.dropped_blocks = engine.levels->dropped_blocks.load();
  s.glitches = engine.levels->glitches.load();
  s.error = *engine.error_slot->lock();
  s.stream = *engine.stream->lock();
  // Each shared status is locked only for its own copy; no two locks are held at once.
  s.archive = *engine.archive->lock();
  s.outputs.clear();
  s.outputs.reserve(engine.outputs.size());
  for (const OutputSlot& out : engine.outputs) {
    s.outputs.push_back(OutputStatus{out.name, out.bitrate, *out.status->lock()});
  }
  return s;
}

void set_engine_gain(const Engine& engine, float db) {
  // The gain is clamped to ±30 dB, then converted to a linear factor: -6 dB gives about 0.501 and
  // 30 dB about 31.6.
  const float clamped = std::clamp(db, -30.0f, 30.0f);
  engine.levels->gain.store(std::pow(10.0f, clamped / 20.0f));
}

void set_engine_input_channels(const Engine& engine, std::uint8_t mode) {
  engine.levels->mode.store(std::min<std::uint8_t>(mode, 3));
}

std::string write_engine_status_json(const EngineStatus& s) {
  return json::to_text(s, json::Layout::compact);
}

}  // namespace vade::broadcast
