// The audio engine's one shared state and its producer.
//
// The Mixer holds every player, every sound arriving from outside, the DJ's
// controls, the master processing and the meters. Each part has its own
// lock, so a command touching one part never waits for the audio of
// another. The vorell-mixer thread is the only producer of audio: it renders
// blocks of 512 stereo frames with mix_block, paced by the speakers device
// when one is open and by the wall clock when none is.
//
// Real time: the mixer thread never touches a file, a device list or the
// network, and allocates nothing per block. Players are fed by their
// readers (deck_feed.h), the encoder and the input capture by fixed rings
// (sample_feeds.h); every per-block buffer is sized at construction.
//
// Lock order: mix_block holds `caller` while it takes the decks, `jingle`,
// `video_sound`, `preview` and `input_feed` one at a time; the AutoDJ step
// holds `autodj` while it takes others one at a time. Nobody takes `autodj`
// or `caller` while holding another Mixer lock; every other user holds one
// Mixer lock at a time. Below them all sits each reader's own mutex, taken
// for microseconds by a deck operation under the deck's lock and never by
// the mixer thread. Every Mixer lock is held for microseconds only: a deck
// command lets the deck's lock go while it waits for the reader, and file
// work happens before a lock is taken.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/autodj/autodj.h"
#include "audio/deck/deck.h"
#include "audio/dsp/dsp.h"
#include "platform/locked.h"
#include "audio/mixer/output.h"
#include "audio/deck/resampler.h"
#include "audio/mixer/sample_feeds.h"

namespace vade::audio {

// ---------------------------------------------------------------------------
// A FIFO of 32-bit floats on a growing ring: the caller's return feed and
// the video tap. Steady use at a bounded size never allocates.

class SampleQueue {
 public:
  explicit SampleQueue(std::size_t reserve = 0);

  std::size_t size() const { return count_; }
  void push(float x);
  void push(std::span<const float> samples);
  // Removes the `n` oldest samples (all when fewer are held).
  void drop_front(std::size_t n);
  // Takes every held sample, oldest first.
  std::vector<float> take_all();

 private:
  void grow(std::size_t need);

  std::vector<float> buf_;  // power-of-two capacity
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// ---------------------------------------------------------------------------
// Parts of the mixer

// The video tap keeps the newest three seconds of interleaved stereo.
inline constexpr std::size_t kTapSecondsOfStereo = 6;

// The microphone or line input being mixed.
struct InputFeed {
  CaptureReceiver receiver;
  Resampler resampler;
  double ratio = 1.0;  // capture rate / engine rate
  double rate = 48000.0;
  bool started = false;
};

// The caller line.
struct CallerAudio {
  Resampler resampler;
  // Sized for one block at the Mixer's construction, reused every block.
  std::vector<float> caller_block;
  std::vector<float> mic_block;
  SampleQueue caller_return;        // mono, at most `rate` samples
  double ratio = 1.0;               // caller rate / engine rate
  double rate = 48000.0;
  float gain = 1.0f;       // 0..4
  std::uint32_t hold = 0;  // blocks left of the caller's talk hold
  float level = 0.0f;      // peak since the last status read
  bool dip = true;
  bool started = false;
  std::uint8_t mode = 0;  // 0 off, 1 private, 2 on air
};

// Sound of the page's video file.
struct VideoSound {
  Resampler resampler;
  double ratio = 1.0;
  double rate = 48000.0;
  float gain = 1.0f;  // 0..2
  bool on = false;
  bool started = false;
};

using MixerClock = std::chrono::steady_clock;

// The relay preview, heard on the monitor only until its deadline.
struct PreviewDeck {
  Deck deck;
  std::optional<MixerClock::time_point> deadline;
};

// The station-ID player: 0 idle, 1 program fading out, 2 station ID alone,
// 3 program fading back in.
struct StationBreak {
  Deck deck;
  std::uint32_t counter = 0;  // blocks left of the current fade
  std::uint32_t total = 1;    // length of the current fade in blocks
  std::uint8_t state = 0;
  // The ID's sound of one block; sized at the Mixer's construction.
  std::vector<float> id_block;
};

// The DJ's mixer settings.
struct MixerControls {
  EqGains eq_gains{};
  float crossfader = 0.5f;  // 0 deck A alone, 1 deck B alone
  float monitor_volume = 0.8f;
  float master = 1.0f;
  CompSettings comp{};
  bool talk = false;
  bool monitor_mute = false;
  bool eq_on = false;
  bool comp_on = false;
  bool auto_talk = false;

  // Only written, in mixer_status.
  static constexpr std::string_view json_name = "MixerControls";
  template <class F>
  static void fields(const MixerControls& self, F&& f) {
    f("crossfader", self.crossfader);
    f("talk", self.talk);
    f("monitor_volume", self.monitor_volume);
    f("monitor_mute", self.monitor_mute);
    f("master", self.master);
    f("eq_on", self.eq_on);
    f("eq_gains", self.eq_gains);
    f("comp_on", self.comp_on);
    f("comp", self.comp);
    f("auto_talk", self.auto_talk);
  }
};

struct Mixer {
  explicit Mixer(std::uint32_t engine_rate);
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  // Deck A (0) and deck B (1).
  std::array<std::shared_ptr<platform::Locked<Deck>>, 2> decks;
  platform::Locked<std::optional<InputFeed>> input_feed;
  platform::Locked<std::optional<ProgramSender>> encoder_feed;
  // Interleaved program samples waiting for the page's video encoder.
  platform::Locked<std::optional<SampleQueue>> video_tap;
  // Name of the open output device.
  platform::Locked<std::string> monitor_name;
  // Key of the chosen output device ("" = the system default).
  platform::Locked<std::string> speakers_key;
  std::atomic<std::uint64_t> speakers_gen{0};
  std::atomic<std::uint64_t> dropped_program_blocks{0};
  platform::Locked<CallerAudio> caller;
  platform::Locked<Deck> jingle;
  platform::Locked<VideoSound> video_sound;
  platform::Locked<PreviewDeck> preview;
  platform::Locked<AutoDj> autodj;
  platform::Locked<StationBreak> station_break;
  // Engine sample rate in Hz, fixed for the program's life.
  const std::uint32_t rate;
  platform::Locked<MixerControls> controls;
  // Program peaks since the last status read.
  MeterCell master_l{0.0f};
  MeterCell master_r{0.0f};
  platform::Locked<MasterEqPair> master_eq;
  platform::Locked<CompressorPair> compressors;
  platform::Locked<SpectrumBank> spectrum;
  // Blocks left of the auto-talk hold.
  std::atomic<std::uint32_t> talk_hold{0};
  // Largest compressor gain reduction in dB since the last status read.
  MeterCell comp_gr{0.0f};
  // The input captures the monitor device's own sound.
  std::atomic<bool> loopback_input{false};
  // A playing jingle dips the music.
  std::atomic<bool> jingle_dip{true};
};

// The Mixer at its start-up values for the engine rate.
std::shared_ptr<Mixer> new_mixer(std::uint32_t engine_rate, std::string speakers_key = {});

// ---------------------------------------------------------------------------
// Small operations on the parts

// A consistent copy of the controls.
MixerControls controls_snapshot(Mixer& mixer);

// crossfader := x clamped to 0..1; monitor volume and master are clamped
// again to 0..1 and 0..1.5.
void set_crossfader(Mixer& mixer, float x);

// Clamps crossfader, monitor volume and master to their ranges.
void clamp_controls(MixerControls& controls);

// A copy of the open output device's name, "" when none is open.
std::string monitor_device_name(Mixer& mixer);

// Replaces the speakers key, then counts the change so the mixer thread
// re-opens the device on its next turn.
void set_mixer_speakers(Mixer& mixer, std::string key);

// The caller line's mode (0 off, 1 private, 2 on air, larger values cut to
// 2), gain (clamped to 0..4) and dip switch. Opening or closing the line
// starts its audio afresh.
void set_caller_audio(Mixer& mixer, std::uint8_t mode, float gain, bool dip);

// On: a new empty tap (one second of room); off: no tap. Samples of a
// previous tap are dropped.
void set_video_tap(Mixer& mixer, bool on);

// Every sample waiting in the tap; empty when the tap is off.
std::vector<float> drain_video_tap(Mixer& mixer);

// Installs or removes the sending end of the program ring; the previous
// one is dropped outside the lock.
void set_encoder_feed(Mixer& mixer, std::optional<ProgramSender> sender);

// The receiving end of a capture ring and the capture rate in Hz.
struct InputSource {
  CaptureReceiver receiver;
  std::uint32_t rate = 0;
};

// Replaces the input slot with a fresh feed (or empties it), then sets
// whether the input captures the monitor device's own sound.
void set_input_feed(Mixer& mixer, std::optional<InputSource> source, bool loopback);

// ---------------------------------------------------------------------------
// Station IDs

inline constexpr const char* kStationIdBusy = "A station ID is already playing";

// Gains of one block from the station-ID player: g0 for its first frame,
// g1 for its last, and whether the station ID plays alone (the decks are
// then not rendered).
struct StationGains {
  float g0 = 1.0f;
  float g1 = 1.0f;
  bool alone = false;
};

// Advances the player by one block. Caller holds the station_break lock.
StationGains advance_station_break(StationBreak& sb, std::uint32_t engine_rate);

// Starts a break with `deck` (loaded, volume 1.0): about two seconds of
// fade-out, the ID alone, about one second of fade-in. Answers the refusal
// text when a break is already running.
std::optional<std::string> start_station_break(Mixer& mixer, Deck deck);

// Opens the sound file into a new deck at volume 1.0, then as above. Blocks
// on the file: never call it on the mixer thread.
std::optional<std::string> start_station_break(Mixer& mixer, const std::filesystem::path& path);

// During the fade-out the program returns at full level with the next
// block; during the ID the fade-in begins.
void station_break_stop(Mixer& mixer);

// ---------------------------------------------------------------------------
// Rendering

// Renders one block into `program` and `monitor` (equal lengths, interleaved
// stereo) and hands the program block to the encoder feed and the video
// tap. Mixer thread only.
void mix_block(Mixer& mixer, std::span<float> program, std::span<float> monitor);

// Adds the input audio for buffer.size() / 2 frames into `buffer` and
// updates the auto-talk hold.
void mix_input(Mixer& mixer, std::span<float> buffer);

// ---------------------------------------------------------------------------
// The mixer thread

// Body of the vorell-mixer thread: renders forever, paced by the speakers
// device opened from `initial` (and re-opened at device checks), or by the
// wall clock while none is open.
[[noreturn]] void mixer_thread(std::optional<OutputConfig> initial, std::shared_ptr<Mixer> mixer);

// The same loop, ending when `stop` turns true (drops any open stream).
void run_mixer_loop(std::optional<OutputConfig> initial, std::shared_ptr<Mixer> mixer,
                    const std::atomic<bool>& stop);

// Starts the vorell-mixer thread; a thread that cannot start ends the
// program ("mixer thread").
void start_mixer_thread(std::shared_ptr<Mixer> mixer, std::optional<OutputConfig> initial);

}  // namespace vade::audio
