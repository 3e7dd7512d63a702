// The encoded source the video tests publish: its packets are what an
// encoder hands over, in the page's wire form, and its run bodies split
// back into the same packets.
#include "video/video_fixture.h"

#include <gtest/gtest.h>

#include <optional>

namespace vade::video::test {
namespace {

const VideoFixture& fixture() {
  static const VideoFixture made;  // 320x240, 30 fps, 3 s
  return made;
}

// A reader of run bodies written straight from the wire layout, so the
// builder is checked against the format rather than against itself.
std::vector<WirePacket> split(const Bytes& body) {
  std::vector<WirePacket> out;
  std::size_t at = 0;
  auto u32 = [&](std::size_t p) {
    return static_cast<std::uint32_t>(body[p]) | (static_cast<std::uint32_t>(body[p + 1]) << 8) |
           (static_cast<std::uint32_t>(body[p + 2]) << 16) |
           (static_cast<std::uint32_t>(body[p + 3]) << 24);
  };
  while (body.size() - at >= 4) {
    const std::uint32_t length = u32(at);
    if (length < 7 || length > body.size() - at - 4) {
      ADD_FAILURE() << "a run entry of " << length << " bytes at " << at;
      break;
    }
    const std::size_t p = at + 4;
    out.push_back({body[p], body[p + 1] != 0, u32(p + 2),
                   Bytes(body.begin() + static_cast<std::ptrdiff_t>(p + 6),
                         body.begin() + static_cast<std::ptrdiff_t>(p + length))});
    at = p + length;
  }
  EXPECT_EQ(at, body.size()) << "bytes left over behind the last entry";
  return out;
}

// The NAL unit types of a length-prefixed access unit, or nothing when the
// lengths do not tile it exactly.
std::optional<std::vector<int>> nal_types(const Bytes& unit) {
  std::vector<int> types;
  std::size_t at = 0;
  while (at < unit.size()) {
    if (unit.size() - at < 5) return std::nullopt;
    const std::size_t n = (std::size_t{unit[at]} << 24) | (std::size_t{unit[at + 1]} << 16) |
                          (std::size_t{unit[at + 2]} << 8) | unit[at + 3];
    if (n == 0 || n > unit.size() - at - 4) return std::nullopt;
    types.push_back(unit[at + 4] & 0x1f);
    at += 4 + n;
  }
  return types;
}

TEST(VideoFixture, ConfigurationsComeFirstAndDescribeTheStreams) {
  const auto& packets = fixture().packets();
  ASSERT_GE(packets.size(), 2u);
  const Bytes& avcc = packets[0].payload;
  ASSERT_EQ(packets[0].kind, 0);
  ASSERT_GE(avcc.size(), 7u);
  EXPECT_EQ(avcc[0], 1) << "avcC version";
  EXPECT_EQ(avcc[1], 66) << "baseline profile";
  EXPECT_EQ(avcc[4] & 3, 3) << "4-byte NAL lengths";
  EXPECT_EQ(avcc[5] & 0x1f, 1) << "one sequence parameter set";

  const Bytes& asc = packets[1].payload;
  ASSERT_EQ(packets[1].kind, 1);
  ASSERT_GE(asc.size(), 2u);
  EXPECT_EQ(asc[0] >> 3, 2) << "AAC LC";
  EXPECT_EQ(((asc[0] & 7) << 1) | (asc[1] >> 7), 3) << "48 kHz";
  EXPECT_EQ((asc[1] >> 3) & 0xf, 2) << "stereo";

  for (std::size_t i = 2; i < packets.size(); ++i) {
    ASSERT_TRUE(packets[i].kind == 2 || packets[i].kind == 3) << "packet " << i;
  }
}

TEST(VideoFixture, FramesInterleaveByTimeAndKeyFramesFallEveryTwoSeconds) {
  const auto& packets = fixture().packets();
  for (std::size_t i = 3; i < packets.size(); ++i) {
    ASSERT_LE(packets[i - 1].timestamp, packets[i].timestamp) << "packet " << i;
  }
  const auto video = fixture().frames(2);
  const auto audio = fixture().frames(3);
  ASSERT_EQ(video.size(), 90u);
  // 3 s of 1024-sample frames at 48 kHz, give or take the encoder's edges.
  EXPECT_NEAR(static_cast<double>(audio.size()), 3 * 48000 / 1024.0, 2);
  // Neither kind trails the other by more than a frame: they interleave.
  EXPECT_LT(std::abs(static_cast<double>(video.back()->timestamp) - audio.back()->timestamp), 40);
  EXPECT_LT(video.front()->timestamp, 40u);
  EXPECT_LT(audio.front()->timestamp, 40u);

  for (std::size_t i = 0; i < video.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    EXPECT_EQ(video[i]->key, i % 60 == 0);
    if (i > 0) {
      EXPECT_GT(video[i]->timestamp, video[i - 1]->timestamp);
    }
    const auto types = nal_types(video[i]->payload);
    ASSERT_TRUE(types.has_value()) << "NAL lengths do not tile the access unit";
    const bool idr = std::find(types->begin(), types->end(), 5) != types->end();
    EXPECT_EQ(idr, video[i]->key);
  }
  for (std::size_t i = 1; i < audio.size(); ++i) {
    EXPECT_GT(audio[i]->timestamp, audio[i - 1]->timestamp) << "sound frame " << i;
    // A raw frame, not an ADTS one (which opens with 0xFFF).
    EXPECT_FALSE(audio[i]->payload[0] == 0xff && (audio[i]->payload[1] & 0xf0) == 0xf0);
  }
}

TEST(VideoFixture, WireFormHasTheSixByteHeader) {
  const WirePacket p{2, true, 0x01020304, {0xaa, 0xbb}};
  EXPECT_EQ(p.wire(), (Bytes{2, 1, 0x04, 0x03, 0x02, 0x01, 0xaa, 0xbb}));
  const WirePacket q{3, false, 7, {0x11}};
  EXPECT_EQ(q.wire(), (Bytes{3, 0, 7, 0, 0, 0, 0x11}));
}

TEST(VideoFixture, RunBodiesSplitBackIntoTheSamePackets) {
  const auto& all = fixture().packets();
  const std::span<const WirePacket> whole(all);
  const struct {
    const char* name;
    std::span<const WirePacket> slice;
  } cases[] = {
      {"nothing", whole.subspan(0, 0)},
      {"configurations", whole.subspan(0, 2)},
      {"one frame", whole.subspan(2, 1)},
      {"a middle stretch", whole.subspan(40, 25)},
      {"everything", whole},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes body = packets_run(c.slice);
    EXPECT_EQ(split(body), std::vector<WirePacket>(c.slice.begin(), c.slice.end()));
  }
}

TEST(VideoFixture, TimedRunsCoverEveryPacketOnceInOrder) {
  const auto& all = fixture().packets();
  for (const std::uint32_t every : {1u, 100u, 1000u, 100000u}) {
    SCOPED_TRACE("every " + std::to_string(every) + " ms");
    const auto runs = packet_runs(all, every);
    std::vector<WirePacket> joined;
    for (const PacketRun& run : runs) {
      const auto parts = split(run.body);
      ASSERT_EQ(parts.size(), run.count);
      ASSERT_FALSE(parts.empty());
      EXPECT_EQ(run.until_ms, parts.back().timestamp);
      // Every frame of a run lies in the same period.
      std::optional<std::uint32_t> slot;
      for (const WirePacket& p : parts) {
        if (p.kind < 2) continue;
        if (slot) {
          EXPECT_EQ(*slot, p.timestamp / every);
        }
        slot = p.timestamp / every;
      }
      joined.insert(joined.end(), parts.begin(), parts.end());
    }
    EXPECT_EQ(joined, all);
    EXPECT_EQ(runs.front().body.at(4), 0) << "the first run opens with the avcC";
  }
  EXPECT_EQ(packet_runs(all, 100000).size(), 1u);
}

}  // namespace
}  // namespace vade::video::test
