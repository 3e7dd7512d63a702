#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <vector>

#include "audio/deck/resampler.h"

namespace vade::audio {
namespace {

StereoFrame frame(float l, float r) { return StereoFrame{l, r}; }

TEST(Resampler, NeedsThreeFramesAfterResetAndStartsOnTheFirst) {
  Resampler r;
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(r.position(), 1.0);

  r.append(frame(0.25f, -0.25f));
  r.append(frame(0.5f, -0.5f));
  // Starving changes nothing.
  EXPECT_FALSE(r.resample_next(1.0));
  EXPECT_EQ(r.size(), 3u);
  EXPECT_EQ(r.position(), 1.0);

  r.append(frame(0.75f, -0.75f));
  auto y = r.resample_next(1.0);
  ASSERT_TRUE(y);
  EXPECT_EQ(*y, frame(0.25f, -0.25f));
  // The silent frame has been let go of; the read point is back at 1.
  EXPECT_EQ(r.size(), 3u);
  EXPECT_EQ(r.position(), 1.0);
  EXPECT_EQ(r.at(0), frame(0.25f, -0.25f));
}

// Catmull-Rom through p0..p3 at fraction t; values chosen so float
// arithmetic is exact.
struct CatmullCase {
  float p[4];
  float t;
  float expected;
};

TEST(Resampler, CatmullRomValues) {
  const CatmullCase cases[] = {
      {{0, 1, 0, 0}, 0.5f, 0.5625f},     {{0, 0, 1, 0}, 0.5f, 0.5625f},
      {{0, 1, 2, 3}, 0.25f, 1.25f},      {{0, 1, 0, 0}, 0.75f, 0.2265625f},
      {{1, 1, 1, 1}, 0.5f, 1.0f},        {{0, 1, 0, 0}, 0.25f, 0.8671875f},
      {{-1, 0.5f, 0.25f, 2}, 0.5f, 0.359375f},
  };
  for (const CatmullCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "t=" << c.t << " p=" << c.p[0] << "," << c.p[1] << "," << c.p[2]
                                    << "," << c.p[3]);
    Resampler r;
    // Right channel carries the negated points, so both channels are checked.
    for (float v : c.p) r.append(frame(v, -v));
    // The first read sits on p0 (t = 0) and moves the read point to p1 + t.
    auto first = r.resample_next(1.0 + c.t);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, frame(c.p[0], -c.p[0]));
    EXPECT_EQ(r.position(), 1.0 + c.t);
    auto y = r.resample_next(0.0);
    ASSERT_TRUE(y);
    EXPECT_EQ((*y)[0], c.expected);
    EXPECT_EQ((*y)[1], -c.expected);
  }
}

TEST(Resampler, PositionBookkeeping) {
  Resampler r;
  for (int i = 1; i <= 10; ++i) r.append(frame(static_cast<float>(i), 0));  // index i holds i
  ASSERT_TRUE(r.resample_next(2.5));
  // 3.5 → drop the two frames before the read point's predecessor.
  EXPECT_EQ(r.position(), 1.5);
  EXPECT_EQ(r.size(), 9u);
  EXPECT_EQ(r.at(0)[0], 2.0f);
  auto y = r.resample_next(0.5);
  ASSERT_TRUE(y);
  EXPECT_EQ((*y)[0], 3.5f);  // halfway between 3 and 4 on a straight line
  // 2.0 → one frame dropped, back to 1.0.
  EXPECT_EQ(r.position(), 1.0);
  EXPECT_EQ(r.at(1)[0], 4.0f);

  // A step far beyond the queue empties it; the position is still reduced.
  Resampler big;
  for (int i = 1; i <= 3; ++i) big.append(frame(1, 1));
  ASSERT_TRUE(big.resample_next(10.25));
  EXPECT_EQ(big.size(), 0u);
  EXPECT_EQ(big.position(), 1.25);
  EXPECT_FALSE(big.resample_next(1.0));
}

TEST(Resampler, StepOneReplaysFramesThroughGrowthAndWrap) {
  // Odd-sized chunks with reads in between make the ring wrap and grow many
  // times; at step 1.0 every read must return the next frame unchanged.
  Resampler r;
  std::deque<float> expected;
  float next = 1.0f;
  std::vector<StereoFrame> chunk;
  std::size_t checked = 0;
  for (int round = 0; round < 200; ++round) {
    chunk.clear();
    const int len = (round * 37) % 301 + 1;
    for (int i = 0; i < len; ++i) {
      chunk.push_back(frame(next, -next));
      expected.push_back(next);
      next += 1.0f;
    }
    r.append(chunk);
    const int reads = (round * 53) % 290;
    for (int i = 0; i < reads; ++i) {
      auto y = r.resample_next(1.0);
      if (!y) break;
      ASSERT_EQ((*y)[0], expected.front());
      ASSERT_EQ((*y)[1], -expected.front());
      expected.pop_front();
      ++checked;
    }
  }
  EXPECT_GT(checked, 10000u);
}

TEST(Resampler, DropFramesKeepsFour) {
  struct Case {
    int queued;
    std::size_t drop;
    std::size_t left;
  };
  const Case cases[] = {{10, 100, 4}, {10, 2, 8}, {10, 6, 4}, {4, 3, 4}, {3, 1, 3}, {10, 0, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.queued << " queued, drop " << c.drop);
    Resampler r;
    for (int i = 1; i < c.queued; ++i) r.append(frame(static_cast<float>(i), 0));
    ASSERT_EQ(r.size(), static_cast<std::size_t>(c.queued));
    r.drop_frames(c.drop);
    EXPECT_EQ(r.size(), c.left);
    EXPECT_EQ(r.position(), 1.0);
    // The newest frames are the ones kept.
    EXPECT_EQ(r.at(r.size() - 1)[0], static_cast<float>(c.queued - 1));
  }
}

TEST(Resampler, PushInterleavedAndNonFiniteSamples) {
  Resampler r;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float samples[] = {0.5f, -0.5f, nan, 0.25f, -inf, inf, 0.125f};  // odd: last one ignored
  r.push_interleaved(samples);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r.at(1), frame(0.5f, -0.5f));
  EXPECT_EQ(r.at(2), frame(0.0f, 0.25f));
  EXPECT_EQ(r.at(3), frame(0.0f, 0.0f));

  const StereoFrame bad[] = {frame(nan, 1.0f), frame(2.0f, -inf)};
  r.append(bad);
  EXPECT_EQ(r.at(4), frame(0.0f, 1.0f));
  EXPECT_EQ(r.at(5), frame(2.0f, 0.0f));
}

TEST(Resampler, ResetLeavesOneSilentFrameAtOne) {
  Resampler r;
  for (int i = 0; i < 100; ++i) r.append(frame(1, 1));
  ASSERT_TRUE(r.resample_next(1.7));
  reset_resampler(r);
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(r.position(), 1.0);
  EXPECT_EQ(r.at(0), frame(0, 0));
  r.append(frame(0.5f, 0.5f));
  r.append(frame(0.5f, 0.5f));
  EXPECT_FALSE(r.resample_next(1.0));
  r.append(frame(0.5f, 0.5f));
  auto y = r.resample_next(1.0);
  ASSERT_TRUE(y);
  EXPECT_EQ(*y, frame(0.5f, 0.5f));
}

}  // namespace
}  // namespace vade::audio
