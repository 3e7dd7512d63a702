// The MP3 side of the engine: 16-bit conversion, LAME set-up, encoder
// sharing, and the encoder thread fed program blocks, its MP3 measured
// with ffprobe and decoded with ffmpeg.
#include <gtest/gtest.h>
#include <lame/lame.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "audio/fixtures.h"
#include "audio/mixer/sample_feeds.h"
#include "broadcast/engine/encoder.h"
#include "broadcast/engine/encoder_thread.h"

namespace {

namespace fs = std::filesystem;
using namespace vade::broadcast;
using vade::audio::testing::ffmpeg_decode;
using vade::audio::testing::run_command;
using vade::audio::testing::shell_quote;
using vade::testing::TempDir;
using vade::testing::write_bytes;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(Pcm16, SamplesClampScaleAndTruncate) {
  const struct {
    float x;
    std::int16_t want;
  } cases[] = {
      {0.0f, 0},          {1.0f, 32767},     {-1.0f, -32767},  {1.5f, 32767},
      {-1.5f, -32767},    {0.99999f, 32766}, {-0.99999f, -32766}, {0.5f, 16383},
      {-0.5f, -16383},    {kNaN, 0},         {kInf, 32767},    {-kInf, -32767},
      {1e-9f, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(to_s16(c.x), c.want) << c.x;
}

TEST(Pcm16, MonoMixesEachPairBeforeConverting) {
  const struct {
    float l, r;
    std::int16_t want;
  } cases[] = {
      {1.0f, -1.0f, 0},      {1.0f, 1.0f, 32767},   {-1.0f, -1.0f, -32767},
      {0.5f, 0.25f, 12287},  {kNaN, 1.0f, 16383},   {2.0f, 2.0f, 32767},
      {kInf, -kInf, 0},
  };
  for (const auto& c : cases) {
    std::vector<std::int16_t> out;
    convert_mono(std::vector<float>{c.l, c.r}, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], c.want) << c.l << " + " << c.r;
  }
  // A trailing odd sample is left out; the buffer keeps its capacity.
  std::vector<std::int16_t> out(100);
  const auto* data = out.data();
  convert_mono(std::vector<float>{0.5f, 0.5f, 1.0f}, out);
  EXPECT_EQ(out, (std::vector<std::int16_t>{16383}));
  convert_stereo(std::vector<float>{0.5f, -2.0f, kNaN}, out);
  EXPECT_EQ(out, (std::vector<std::int16_t>{16383, -32767, 0}));
  EXPECT_EQ(out.data(), data);
}

TEST(Mp3Encoder, BitrateRoundsUpToTheNextMp3Rate) {
  const struct {
    std::uint16_t set;
    int want;
  } cases[] = {
      {0, 48},    {32, 48},   {48, 48},   {49, 64},   {64, 64},   {65, 96},   {80, 96},
      {96, 96},   {97, 112},  {112, 112}, {113, 128}, {128, 128}, {129, 160}, {130, 160},
      {160, 160}, {161, 192}, {192, 192}, {193, 256}, {256, 256}, {257, 320}, {320, 320},
      {65535, 320},
  };
  for (const auto& c : cases) EXPECT_EQ(mp3_bitrate(c.set), c.want) << c.set;
}

TEST(Mp3Encoder, LameErrorTexts) {
  const struct {
    int code;
    const char* want;
  } cases[] = {
      {-1, "error"},          {-10, "alloc failure"}, {-11, "bad bitrate"},
      {-12, "bad sample frequency"}, {-13, "internal error"}, {-2, "error code=-2"},
      {-14, "error code=-14"}, {-1000, "error code=-1000"},
  };
  for (const auto& c : cases) EXPECT_EQ(lame_error_text(c.code), c.want) << c.code;
}

TEST(Mp3Encoder, SetUpAsAConstantBitrateStream) {
  const struct {
    std::uint32_t rate;
    std::uint16_t kbps;
    bool mono;
    int brate, channels, mode;
  } cases[] = {
      {48000, 130, false, 160, 2, JOINT_STEREO},
      {44100, 64, true, 64, 1, MONO},
      {48000, 80, false, 96, 2, JOINT_STEREO},
  };
  for (const auto& c : cases) {
    auto made = new_mp3_encoder(c.rate, c.kbps, c.mono);
    ASSERT_TRUE(std::holds_alternative<Mp3Encoder>(made)) << std::get<std::string>(made);
    lame_t l = std::get<Mp3Encoder>(made).get();
    EXPECT_EQ(lame_get_brate(l), c.brate) << c.kbps;
    EXPECT_EQ(lame_get_num_channels(l), c.channels);
    EXPECT_EQ(lame_get_mode(l), c.mode);
    EXPECT_EQ(lame_get_in_samplerate(l), static_cast<int>(c.rate));
    EXPECT_EQ(lame_get_quality(l), 3);
    EXPECT_EQ(lame_get_bWriteVbrTag(l), 0);
    EXPECT_EQ(lame_get_VBR(l), vbr_off);
  }
}

vade::settings::ExtraOutput extra(std::string name, std::string host, std::uint16_t kbps,
                                  bool mono, bool enabled = true) {
  vade::settings::ExtraOutput out;
  out.name = std::move(name);
  out.server.host = std::move(host);
  out.bitrate = kbps;
  out.mono = mono;
  out.enabled = enabled;
  return out;
}

TEST(Mp3Encoder, OutputsShareOneEncoderPerBitrateAndChannelMode) {
  vade::settings::Settings s;
  s.audio.bitrate = 128;
  s.audio.mono = false;
  s.extra_outputs = {
      extra("B", "b.example", 128, false),   extra("C", "c.example", 64, true),
      extra("Off", "d.example", 32, false, false), extra("Blank", "   ", 32, false),
      extra("D", "d.example", 128, false),   extra("E", "e.example", 64, true),
      extra("F", "f.example", 128, true),
  };
  auto opened = open_encoders(s, true, 48000);
  ASSERT_TRUE(std::holds_alternative<EncoderPlan>(opened)) << std::get<std::string>(opened);
  const EncoderPlan& plan = std::get<EncoderPlan>(opened);
  ASSERT_EQ(plan.slots.size(), 3u);
  const struct {
    std::uint16_t bitrate;
    bool mono, archive;
    int brate;
  } want[] = {{128, false, true, 128}, {64, true, false, 64}, {128, true, false, 128}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(plan.slots[i].bitrate, want[i].bitrate) << i;
    EXPECT_EQ(plan.slots[i].mono, want[i].mono) << i;
    EXPECT_EQ(plan.slots[i].feeds_archive, want[i].archive) << i;
    EXPECT_EQ(lame_get_brate(plan.slots[i].encoder.get()), want[i].brate) << i;
    EXPECT_EQ(lame_get_num_channels(plan.slots[i].encoder.get()), want[i].mono ? 1 : 2) << i;
  }
  // Main, B, C, D, E, F: disabled and blank-host outputs take no part.
  EXPECT_EQ(plan.output_slots, (std::vector<std::size_t>{0, 0, 1, 0, 1, 2}));

  // Record only: the main encoder alone, for the archive.
  auto record_only = open_encoders(s, false, 48000);
  ASSERT_TRUE(std::holds_alternative<EncoderPlan>(record_only));
  EXPECT_EQ(std::get<EncoderPlan>(record_only).slots.size(), 1u);
  EXPECT_TRUE(std::get<EncoderPlan>(record_only).output_slots.empty());
}

// ---- the encoder thread ------------------------------------------------------

constexpr std::uint32_t kRate = 48000;

// Interleaved stereo: a sine of `hz` in both channels.
vade::audio::ProgramBlock tone_block(std::size_t block_index, double hz, float amplitude = 0.5f) {
  vade::audio::ProgramBlock block{};
  for (std::size_t i = 0; i < vade::audio::kBlockFrames; ++i) {
    const double t = static_cast<double>(block_index * vade::audio::kBlockFrames + i) / kRate;
    const float x = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * t));
    block[2 * i] = x;
    block[2 * i + 1] = x;
  }
  return block;
}

EncoderSlot slot(std::uint16_t kbps, bool mono, bool archive) {
  auto made = new_mp3_encoder(kRate, kbps, mono);
  return EncoderSlot{std::move(std::get<Mp3Encoder>(made)), kbps, mono, {}, archive};
}

// The encoder thread and the archive thread behind it.
struct RunningEncoder {
  vade::audio::ProgramSender program;
  SharedArchiveStatus archive = std::make_shared<vade::platform::Locked<ArchiveStatus>>();
  DropCount archive_dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  std::thread archive_thread;

  RunningEncoder(std::vector<EncoderSlot> slots, Recorder recorder)
      : RunningEncoder(vade::audio::program_feed(), std::move(slots), std::move(recorder)) {}

  // Offers blocks `from` to `from + blocks` of the tone, retrying while the
  // ring is full.
  void feed(std::size_t blocks, double hz, std::size_t from = 0) {
    for (std::size_t i = from; i < from + blocks; ++i) {
      const auto block = tone_block(i, hz);
      while (!program.try_send(block)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // The encoder ends first and closes the archive's queue.
  void join() {
    thread.join();
    archive_thread.join();
  }

 private:
  RunningEncoder(std::pair<vade::audio::ProgramSender, vade::audio::ProgramReceiver> feed,
                 std::vector<EncoderSlot> slots, Recorder recorder)
      : program(std::move(feed.first)) {
    auto [archive_tx, archive_rx] = archive_queue(archive_dropped);
    thread = std::thread(encoder_thread, EncoderThreadParts{std::move(feed.second), std::move(slots),
                                                            std::move(archive_tx), stop});
    archive_thread = std::thread(vade::broadcast::archive_thread, std::move(recorder),
                                 std::move(archive_rx), archive);
  }
};

// Every block left in the queue, concatenated.
std::string drain(OutputReceiver& receiver, std::size_t* blocks = nullptr) {
  std::string out;
  while (auto block = receiver.receive_for(std::chrono::milliseconds(0))) {
    out.append(block->begin(), block->end());
    if (blocks) ++*blocks;
  }
  return out;
}

std::string probe(const fs::path& file, const std::string& entry) {
  auto out = run_command("ffprobe -v error -select_streams a:0 -show_entries stream=" + entry +
                         " -of default=nw=1:nk=1 " + shell_quote(file.string()));
  if (!out) return "<ffprobe failed>";
  while (!out->empty() && (out->back() == '\n' || out->back() == '\r')) out->pop_back();
  return *out;
}

// The tone's frequency from the rising zero crossings of the first channel.
double frequency_of(const std::vector<float>& interleaved, int channels, int rate) {
  std::size_t first = 0, last = 0, crossings = 0;
  const std::size_t frames = interleaved.size() / static_cast<std::size_t>(channels);
  // Skip the encoder's start-up.
  for (std::size_t i = 4800; i + 1 < frames; ++i) {
    const float a = interleaved[i * channels], b = interleaved[(i + 1) * channels];
    if (a < 0.0f && b >= 0.0f) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  return static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
}

TEST(EncoderThread, ToneBecomesMp3AtEachSlotsRateAndChannels) {
  TempDir dir;
  auto [stereo_tx, stereo_rx] = output_queue();
  auto [mono_tx, mono_rx] = output_queue();
  std::vector<EncoderSlot> slots;
  slots.push_back(slot(130, false, true));
  slots.push_back(slot(64, true, false));
  slots[0].senders.push_back(std::move(stereo_tx));
  slots[1].senders.push_back(std::move(mono_tx));
  RunningEncoder enc(std::move(slots), new_recorder({}, "Station", 130));

  // Four seconds of 440 Hz, then the ring closes: the thread ends by itself.
  enc.feed(4 * kRate / vade::audio::kBlockFrames, 440.0);
  { auto gone = std::move(enc.program); }
  enc.join();

  const struct {
    OutputReceiver* rx;
    const char* name;
    const char* bit_rate;
    const char* channels;
  } cases[] = {{&stereo_rx, "stereo.mp3", "160000", "2"}, {&mono_rx, "mono.mp3", "64000", "1"}};
  for (const auto& c : cases) {
    const fs::path file = dir / c.name;
    write_bytes(file, drain(*c.rx));
    EXPECT_TRUE(c.rx->closed()) << "the thread's end closes the queue";
    EXPECT_EQ(probe(file, "bit_rate"), c.bit_rate) << c.name;
    EXPECT_EQ(probe(file, "channels"), c.channels) << c.name;
    EXPECT_EQ(probe(file, "sample_rate"), "48000") << c.name;
    const std::vector<float> pcm = ffmpeg_decode(file);
    const int channels = std::stoi(c.channels);
    // About four seconds came back (MP3 frames pad the ends).
    EXPECT_NEAR(static_cast<double>(pcm.size()) / channels / kRate, 4.0, 0.1) << c.name;
    EXPECT_NEAR(frequency_of(pcm, channels, kRate), 440.0, 2.0) << c.name;
  }
  EXPECT_EQ(enc.archive->lock()->state, "off");
}

TEST(EncoderThread, AFullQueueDropsBlocksForThatOutputOnly) {
  // Outputs A and B share the stereo slot; C has a mono slot. Nobody
  // reads B, so its queue fills and stays at 256 blocks.
  auto [a_tx, a_rx] = output_queue();
  auto [b_tx, b_rx] = output_queue();
  auto [c_tx, c_rx] = output_queue();
  std::vector<EncoderSlot> slots;
  slots.push_back(slot(128, false, true));
  slots.push_back(slot(64, true, false));
  slots[0].senders.push_back(std::move(a_tx));
  slots[0].senders.push_back(std::move(b_tx));
  slots[1].senders.push_back(std::move(c_tx));
  RunningEncoder enc(std::move(slots), new_recorder({}, "", 128));

  // A and C are read between short runs of the program, so their queues
  // never come near full however late this thread gets the processor.
  std::string a_bytes, c_bytes;
  std::size_t a_blocks = 0, c_blocks = 0;
  constexpr std::size_t kRun = 50;
  for (std::size_t from = 0; from < 1500; from += kRun) {
    enc.feed(kRun, 440.0, from);
    a_bytes += drain(a_rx, &a_blocks);
    c_bytes += drain(c_rx, &c_blocks);
  }
  { auto gone = std::move(enc.program); }
  enc.join();
  a_bytes += drain(a_rx, &a_blocks);
  c_bytes += drain(c_rx, &c_blocks);

  std::size_t b_blocks = 0;
  const std::string b_bytes = drain(b_rx, &b_blocks);
  EXPECT_EQ(b_blocks, kOutputQueueBlocks);
  EXPECT_GT(a_blocks, kOutputQueueBlocks + 100);
  EXPECT_GT(c_blocks, kOutputQueueBlocks + 100);
  // B holds the same bytes A got first: one encoder feeds both.
  ASSERT_GE(a_bytes.size(), b_bytes.size());
  EXPECT_EQ(a_bytes.substr(0, b_bytes.size()), b_bytes);
  // About 1500 × 512 frames of 128 and 64 kbit/s, so no block was lost.
  const double seconds = 1500.0 * vade::audio::kBlockFrames / kRate;
  EXPECT_NEAR(static_cast<double>(a_bytes.size()), seconds * 128000 / 8, 3000.0);
  EXPECT_NEAR(static_cast<double>(c_bytes.size()), seconds * 64000 / 8, 3000.0);
}

TEST(EncoderThread, StopFlagEndsItWithoutBlocksAndLeavesTheArchiveOff) {
  vade::settings::ArchiveSettings archive;
  archive.enabled = true;
  archive.folder = "/tmp/vade-never-written/{year}";
  auto [tx, rx] = output_queue();
  std::vector<EncoderSlot> slots;
  slots.push_back(slot(128, false, true));
  slots[0].senders.push_back(std::move(tx));
  RunningEncoder enc(std::move(slots), new_recorder(archive, "", 128));

  // The recorder's first state shows as soon as the thread runs.
  for (int i = 0; i < 500 && enc.archive->lock()->state.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(enc.archive->lock()->state, "waiting");
  // The ring stays open and empty: only the flag ends the thread.
  enc.stop->store(true);
  enc.join();
  EXPECT_EQ(enc.archive->lock()->state, "off");
  (void)drain(rx);
  EXPECT_TRUE(rx.closed());
}

}  // namespace

namespace {

// The encoder leaves a sender asleep within a batch, never longer: a
// stalled sender would let its queue fill and drop audio. (How often it
// wakes is the on-air bench's figure.)
TEST(OutputQueue, AWaitingReceiverWakesAtTheEndOfABatchOrOnceAFewBlocksWait) {
  using namespace std::chrono_literals;
  struct Case {
    std::size_t more_coming;  // blocks offered as inside a batch
    bool then_last;           // then one offered as a batch's last
  };
  const Case cases[] = {{0, true}, {kOutputWakeBlocks - 1, true}, {kOutputWakeBlocks, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.more_coming);
    auto [sender, receiver] = output_queue();
    std::size_t got = 0;
    std::thread waiter([&, receiver = std::move(receiver)]() mutable {
      const std::size_t want = c.more_coming + (c.then_last ? 1 : 0);
      while (got < want && receiver.receive_for(60s)) ++got;
    });
    std::this_thread::sleep_for(20ms);
    const Mp3Block block(100, 0xff);
    for (std::size_t i = 0; i < c.more_coming; ++i) EXPECT_TRUE(sender.try_send(block, true));
    if (c.then_last) {
      EXPECT_TRUE(sender.try_send(block, false));
    }
    const auto t0 = std::chrono::steady_clock::now();
    waiter.join();
    EXPECT_EQ(got, c.more_coming + (c.then_last ? 1 : 0));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  }
}

}  // namespace
