// The vorell-mixer thread: the only producer of audio. Rendering never
// stops, so the program stream to the encoder, the archive and the video
// tap keeps its pace whether or not speakers are connected. It runs with
// subnormals flushed to zero, at real-time priority where the system grants
// it; every turn of its loop sleeps, on the device's fill or on its clock.
#include <algorithm>
#include <pthread.h>

#include <limits>
#include <system_error>
#include <string>
#include <thread>

#include "audio/dsp/flush_denormals.h"
#include "audio/mixer/mixer.h"
#include "platform/fatal.h"
#include "platform/realtime.h"

namespace vade::audio {

namespace {

using namespace std::chrono_literals;

constexpr auto kDeviceCheckEvery = 2s;
constexpr auto kStallAfter = 700ms;
// With a device the thread sleeps until about one block has been played
// below the fill target, so it wakes once per block rather than every few
// milliseconds; the fill target itself (the latency) does not change.
constexpr auto kDeviceSleepMin = 4ms;
constexpr auto kDeviceSleepMax = 12ms;
// Without a device the thread renders this many blocks per turn (43 ms at
// 48 kHz), as many as wake the encoder once, instead of waking per block.
constexpr std::uint64_t kClockBlocksPerTurn = kProgramWakeBlocks;
constexpr auto kClockSleep = 50ms;

std::uint64_t saturating_frames(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(x);
}

}  // namespace

void run_mixer_loop(std::optional<OutputConfig> initial, std::shared_ptr<Mixer> mixer_ref,
                    const std::atomic<bool>& stop) {
  Mixer& mixer = *mixer_ref;
  const std::uint32_t rate = mixer.rate;
  flush_denormals_on_this_thread();
  // Asked once, before the loop: the answer may take a trip to the system bus.
  platform::make_this_thread_realtime(platform::AudioThread::mixer);
  auto set_monitor_name = [&mixer](const std::string& name) { *mixer.monitor_name.lock() = name; };

  auto volume = std::make_shared<VolumeCell>(controls_snapshot(mixer).monitor_volume);
  std::unique_ptr<OutputStream> stream;
  if (initial) stream = open_output_stream(*initial, volume, set_monitor_name);

  std::uint64_t seen_gen = mixer.speakers_gen.load();
  auto last_check = MixerClock::now();
  // 90 ms of stereo ahead of the device.
  const std::size_t fill_target = static_cast<std::size_t>(std::uint64_t{rate} * 180 / 1000);
  std::vector<float> program(kBlockFloats);
  std::vector<float> monitor(kBlockFloats);
  auto wall_start = MixerClock::now();
  auto progress_at = wall_start;
  std::uint64_t frames_rendered = 0;
  std::uint64_t last_progress = 0;

  while (!stop.load(std::memory_order_relaxed)) {
    const MixerControls controls = controls_snapshot(mixer);
    volume->store(controls.monitor_mute ? 0.0f : controls.monitor_volume);

    // A command or the scheduler holding the AutoDJ only delays its step
    // to the next turn; the thread never waits for it.
    if (auto autodj = mixer.autodj.try_lock()) autodj_step(mixer, **autodj, AutoDjClock::now());

    const std::uint64_t gen = mixer.speakers_gen.load();
    if (gen != seen_gen || MixerClock::now() - last_check > kDeviceCheckEvery) {
      last_check = MixerClock::now();
      const std::string key = *mixer.speakers_key.lock();
      // The watcher's last list: no enumeration on this thread.
      const std::optional<OutputDevice> found = find_output_device(key);
      const bool have_found = found.has_value();
      const bool have_current = stream != nullptr;
      const bool reopen = gen != seen_gen || have_found != have_current ||
                          (have_found && have_current && found->key != stream->device_key());
      if (reopen) {
        drop_output_stream(stream);
        mixer.monitor_name.lock()->clear();
        if (auto config = choose_output_config(key, true, rate)) {
          stream = open_output_stream(*config, volume, set_monitor_name);
        }
        if (stream) {
          progress_at = MixerClock::now();
          last_progress = 0;
        } else if (have_current) {
          wall_start = MixerClock::now();
          frames_rendered = 0;
        }
      }
      seen_gen = gen;
    }

    if (!stream) {
      const std::chrono::duration<double> elapsed = MixerClock::now() - wall_start;
      const std::uint64_t target = saturating_frames(elapsed.count() * static_cast<double>(rate));
      // More than a second behind (a suspended machine, a long stall): the
      // missed time is skipped rather than rendered in a burst.
      if (frames_rendered + rate < target) frames_rendered = target;
      while (frames_rendered + kBlockFrames <= target) {
        mix_block(mixer, program, monitor);
        frames_rendered += kBlockFrames;
      }
      // Sleep until the next few blocks are due (at most kClockSleep).
      const std::chrono::duration<double> due(
          static_cast<double>(frames_rendered + kClockBlocksPerTurn * kBlockFrames) /
          static_cast<double>(rate));
      const auto until_due = wall_start + std::chrono::duration_cast<MixerClock::duration>(due) -
                             MixerClock::now();
      std::this_thread::sleep_for(std::clamp<MixerClock::duration>(until_due, 1ms, kClockSleep));
      continue;
    }

    const std::uint64_t progress = stream->progress();
    if (progress != last_progress) {
      progress_at = MixerClock::now();
      last_progress = progress;
    }
    if (stream->error() || MixerClock::now() - progress_at > kStallAfter) {
      drop_output_stream(stream);
      mixer.monitor_name.lock()->clear();
      wall_start = MixerClock::now();
      frames_rendered = 0;
      continue;
    }
    DeviceRing& ring = stream->device_ring();
    while (ring.size() < fill_target) {
      mix_block(mixer, program, monitor);
      ring.push(monitor);
    }
    const std::size_t above = (ring.size() - std::min(ring.size(), fill_target)) / 2;
    const std::chrono::duration<double> ahead(static_cast<double>(above + kBlockFrames) /
                                              static_cast<double>(rate));
    std::this_thread::sleep_for(std::clamp<MixerClock::duration>(
        std::chrono::duration_cast<MixerClock::duration>(ahead), kDeviceSleepMin, kDeviceSleepMax));
  }
  drop_output_stream(stream);
  mixer.monitor_name.lock()->clear();
}

void mixer_thread(std::optional<OutputConfig> initial, std::shared_ptr<Mixer> mixer) {
  static const std::atomic<bool> never{false};
  run_mixer_loop(std::move(initial), std::move(mixer), never);
  // The loop only ends on its stop flag, which nobody sets here.
  platform::fatal_stop("mixer thread");
}

void start_mixer_thread(std::shared_ptr<Mixer> mixer, std::optional<OutputConfig> initial) {
  // The watcher must run before the mixer thread asks for devices, so the
  // first device check never waits on the audio server.
  start_output_device_watcher();
  try {
    std::thread thread([mixer = std::move(mixer), initial = std::move(initial)]() mutable {
      pthread_setname_np(pthread_self(), "vorell-mixer");
      mixer_thread(std::move(initial), std::move(mixer));
    });
    thread.detach();
  } catch (const std::system_error& e) {
    platform::fatal_stop(std::string("mixer thread: ") + e.what());
  }
}

}  // namespace vade::audio
