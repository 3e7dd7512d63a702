// The nginx RTMP peer the video output is tested against, proved with
// ffmpeg as the publisher: what is published, over RTMP or through the TLS
// front, is recorded whole and reads back with the source's codecs, times
// and frame sizes.
#include <gtest/gtest.h>

#include <future>

#include "common/files.h"
#include "common/http_peer.h"
#include "common/nginx_rtmp_peer.h"
#include "video/video_fixture.h"

namespace vade::video::test {
namespace {

using namespace std::chrono_literals;
using testing::NginxRtmpPeer;

// One VideoFixture and one TestAuthority are shared by every test in the suite. They are made once
// in SetUpTestSuite and deleted in TearDownTestSuite; these gtest hooks are static, so the members
// are too.
class NginxRtmpPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_ = new VideoFixture();  // 3 s
    authority_ = new testing::TestAuthority();
  }
  static void TearDownTestSuite() {
    delete source_;
    delete authority_;
  }

  // ffmpeg publishing the source; its exit status and what it said.
  static std::pair<int, std::string> publish(const std::string& url, const std::string& extra,
                                             bool real_time = true) {
    // command_output fills in status. "-re" paces the input at its own rate, so a real-time
    // publish lasts about as long as the source. "-c copy" sends the frames unchanged, so the
    // recording can be compared frame by frame. "2>&1" captures ffmpeg's error text, and the
    // source path and URL are single-quoted for the shell.
    int status = 0;
    std::string said = testing::command_output(
        "ffmpeg -v error -nostdin " + std::string(real_time ? "-re " : "") + "-i '" +
            source_->source().string() + "' -c copy " + extra + " -f flv '" + url + "' 2>&1",
        &status);
    return {status, said};
  }

  static VideoFixture* source_;
  static testing::TestAuthority* authority_;
};

// Both stay null until SetUpTestSuite runs.
VideoFixture* NginxRtmpPeerTest::source_ = nullptr;
testing::TestAuthority* NginxRtmpPeerTest::authority_ = nullptr;

// The recording holds exactly the source's frames: same count, sizes and
// times, timestamps rising, the picture opening on a key frame.
void expect_recording_is_source(const testing::Probe& got, const VideoFixture& source) {
  ASSERT_EQ(got.error, "");
  ASSERT_EQ(got.streams.size(), 2u);
  const testing::ProbeStream* video = got.stream("video");
  const testing::ProbeStream* audio = got.stream("audio");
  ASSERT_NE(video, nullptr);
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(video->codec, "h264");
  EXPECT_EQ(audio->codec, "aac");
  // The duration may differ from the source's length by at most 0.5 s.
  EXPECT_NEAR(got.duration, source.options().seconds, 0.5);

  // Each probed stream is paired with the frame kind passed to source.frames: 2 for video and 3
  // for audio, the same kinds the packet wire uses for video and audio frames.
  const struct {
    const testing::ProbeStream* stream;
    std::uint8_t kind;
  } kinds[] = {{video, 2}, {audio, 3}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.stream->type);
    const auto frames = source.frames(k.kind);
    // The counts are checked with ASSERT first, so packets[i] stays in range inside the loop.
    ASSERT_EQ(k.stream->packets.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const testing::ProbePacket& p = k.stream->packets[i];
      ASSERT_EQ(p.size, frames[i]->payload.size()) << "frame " << i;
      ASSERT_EQ(p.ms, frames[i]->timestamp) << "frame " << i;
      if (i > 0) {
        ASSERT_GT(p.ms, k.stream->packets[i - 1].ms) << "frame " << i;
      }
      // The key flag is compared only for video.
      if (k.kind == 2) {
        ASSERT_EQ(p.key, frames[i]->key) << "frame " << i;
      }
    }
  }
  EXPECT_TRUE(video->packets.front().key);
}

TEST_F(NginxRtmpPeerTest, RecordsWhatFfmpegPublishesOverRtmpAndRtmps) {
  // Given the authority, the peer also opens a TLS front, so the two ports differ.
  NginxRtmpPeer peer(authority_);
  ASSERT_NO_FATAL_FAILURE(peer.start());
  ASSERT_NE(peer.rtmp_port(), peer.rtmps_port());
  for (const std::uint16_t port : {peer.rtmp_port(), peer.rtmps_port()}) {
    // Each port must lie in [20000, 32000).
    EXPECT_GE(port, 20000);
    EXPECT_LT(port, 32000);
  }
  // Makes ffmpeg verify the TLS front against the test authority's CA file.
  const std::string ca = "-ca_file '" + authority_->ca_file().string() + "' -tls_verify 1";
  const struct {
    const char* key;
    bool tls;
    std::string extra;
  } cases[] = {{"plain-key", false, ""}, {"tls-key", true, ca}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto [status, said] = publish(peer.url(c.key, c.tls), c.extra);
    ASSERT_EQ(status, 0) << said;
    // The recording is probed only after the peer has seen the publish end.
    ASSERT_TRUE(peer.wait_ended(c.key)) << peer.error_log();
    EXPECT_EQ(peer.publishes_started(c.key), 1);
    expect_recording_is_source(testing::probe(peer.recording(c.key)), *source_);
  }
}

TEST_F(NginxRtmpPeerTest, TlsFrontIsTrustedOnlyThroughTheTestAuthority) {
  NginxRtmpPeer peer(authority_);
  ASSERT_NO_FATAL_FAILURE(peer.start());
  // The system's roots do not vouch for the front's certificate.
  const auto [status, said] = publish(peer.url("untrusted", true), "-tls_verify 1", false);
  EXPECT_NE(status, 0);
  EXPECT_NE(said.find("verif"), std::string::npos) << said;
  // No publish started and no recording file was made.
  EXPECT_EQ(peer.publishes_started("untrusted"), 0);
  EXPECT_FALSE(std::filesystem::exists(peer.recording("untrusted")));
}

TEST_F(NginxRtmpPeerTest, StopClosesALiveRecordingAndRestartKeepsThePorts) {
  // Without an authority there is no TLS front, and rtmps_port reads 0.
  NginxRtmpPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  EXPECT_EQ(peer.rtmps_port(), 0);
  const std::uint16_t port = peer.rtmp_port();
  const std::string url = peer.url("cut");
  // The publisher runs on another thread so that stop can cut it off mid-stream; the reference
  // capture is valid because get() is called while url is still alive.
  auto publisher = std::async(std::launch::async, [&] { return publish(url, ""); });
  ASSERT_TRUE(peer.wait_started("cut")) << peer.error_log();
  // Past the first key frame and a few more frames.
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::error_code ec;
  // Polls for up to 20 s until the recording exceeds 20000 bytes. While the file is missing, ec is
  // set, which keeps the loop waiting.
  while ((std::filesystem::file_size(peer.recording("cut"), ec) < 20000 || ec) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
  }
  peer.stop();
  EXPECT_NE(publisher.get().first, 0) << "the publisher outlived the server";
  // The count carries across the restart, so the wait below is for one more end than this.
  const int ended = peer.publishes_ended("cut");

  const testing::Probe cut = testing::probe(peer.recording("cut"));
  ASSERT_EQ(cut.error, "");
  ASSERT_NE(cut.stream("video"), nullptr);
  ASSERT_NE(cut.stream("audio"), nullptr);
  EXPECT_FALSE(cut.stream("video")->packets.empty());
  EXPECT_GT(cut.duration, 0);
  // Ending more than 0.5 s short of the source shows the recording was cut.
  EXPECT_LT(cut.duration, source_->options().seconds - 0.5);

  ASSERT_NO_FATAL_FAILURE(peer.start());
  // The restart keeps the port, so the earlier url still reaches the peer.
  EXPECT_EQ(peer.rtmp_port(), port);
  const auto [status, said] = publish(url, "", false);
  ASSERT_EQ(status, 0) << said;
  // Publishes_started reading 2 shows the counts survive stop and start. The recording then
  // matching the source whole shows the second publish replaced the cut file.
  ASSERT_TRUE(peer.wait_ended("cut", ended + 1)) << peer.error_log();
  EXPECT_EQ(peer.publishes_started("cut"), 2);
  expect_recording_is_source(testing::probe(peer.recording("cut")), *source_);
}

}  // namespace
}  // namespace vade::video::test
