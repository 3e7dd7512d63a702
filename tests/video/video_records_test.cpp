// The live video output's records: the meta the page sends, the target's
// tcUrl, the status answer's JSON, and packets that share frames but copy
// configurations.
#include "video/video_records.h"

#include <gtest/gtest.h>

#include <string>

#include "json/record.h"
#include "json/value.h"

namespace vade::video {
namespace {

// Parses the text as JSON and reads it as a VideoMeta. Missing or mistyped keys make
// json::from_argument throw json::ReadError, which the refused cases below catch.
VideoMeta meta_from(std::string_view text) {
  return json::from_argument<VideoMeta>(json::parse(text));
}

TEST(VideoMetaReading, EveryKeyIsAnUnsigned32BitNumber) {
  // The braced order (width, height, fps, video_kbps, audio_kbps) is the field order that every
  // VideoMeta comparison here relies on.
  EXPECT_EQ(meta_from(R"({"width":1280,"height":720,"fps":30,"video_kbps":2500,"audio_kbps":128})"),
            (VideoMeta{1280, 720, 30, 2500, 128}));
  // Key order does not matter, and the unknown key "x" is skipped. Both ends of the u32 range
  // read: 0 and 4294967295.
  EXPECT_EQ(
      meta_from(R"({"audio_kbps":4294967295,"fps":1,"height":2,"width":3,"video_kbps":0,"x":1})"),
      (VideoMeta{3, 2, 1, 0, 4294967295u}));

  struct Case {
    const char* text;
    const char* reason;
  };
  // Each refused text comes with the exact message that e.what() must give: a missing field, a
  // negative number, a fraction, and 4294967296, which is one past the u32 maximum.
  const Case refused[] = {
      {R"({"width":1280,"height":720,"video_kbps":2500,"audio_kbps":128})", "missing field `fps`"},
      {R"({"height":720,"fps":30,"video_kbps":2500,"audio_kbps":128})", "missing field `width`"},
      {R"({"width":1280,"height":720,"fps":30,"video_kbps":2500})", "missing field `audio_kbps`"},
      {R"({"width":-1,"height":720,"fps":30,"video_kbps":2500,"audio_kbps":128})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"width":1280,"height":720,"fps":29.97,"video_kbps":2500,"audio_kbps":128})",
       "invalid type: floating point `29.97`, expected u32"},
      {R"({"width":1280,"height":720,"fps":30,"video_kbps":4294967296,"audio_kbps":128})",
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.text);
    try {
      meta_from(c.text);
      // A read that succeeds is itself the failure, so the check sits after the call inside the
      // try.
      ADD_FAILURE() << "read";
    } catch (const json::ReadError& e) {
      EXPECT_EQ(std::string(e.what()), c.reason);
    }
  }
}

// The port is written even when it is the scheme's usual one (1935, 443). The first argument picks
// rtmps over rtmp, and the app part, whether it ends in a slash or is a nested path, is copied as
// given.
TEST(RtmpTargetUrl, ThePortIsAlwaysWritten) {
  EXPECT_EQ(rtmp_tc_url(false, "a.example", 1935, "vade2"), "rtmp://a.example:1935/vade2");
  EXPECT_EQ(rtmp_tc_url(true, "b.example", 443, "rtmp/"), "rtmps://b.example:443/rtmp/");
  EXPECT_EQ(rtmp_tc_url(true, "10.0.0.1", 8443, "app/sub"), "rtmps://10.0.0.1:8443/app/sub");
}

TEST(VideoStatusJson, KeysInTheirOrder) {
  // A default answer is not live, has 0 seconds and an empty outputs array. The compact layout
  // puts no whitespace between tokens.
  EXPECT_EQ(json::to_text(VideoStatusAnswer{}, json::Layout::compact),
            R"({"live":false,"seconds":0,"outputs":[]})");

  OutputRow live;
  // The fields are name, state, message, bytes, since and kbps. The quoted name checks escaping,
  // and bytes and kbps hold the u64 and u32 maxima, which must come out in full digits.
  live.status = {"Main \"show\"",         OutputState::vade, "",
                 18446744073709551615ull, 1700000000,        4294967295u};
  live.dropped = 7;
  live.queue = 50;
  OutputRow waiting;
  waiting.status.name = "youtube";
  waiting.status.state = OutputState::error;
  waiting.status.message = "The server said no: bad";
  VideoStatusAnswer answer{true, 12, {live, waiting}};
  // Each row interleaves the status fields with OutputRow's own: name, state, message, bytes,
  // kbps, dropped, since, queue. The waiting row shows that every unset counter is written as 0.
  EXPECT_EQ(json::to_text(answer, json::Layout::compact),
            R"({"live":true,"seconds":12,"outputs":[)"
            R"({"name":"Main \"show\"","state":"vade","message":"","bytes":18446744073709551615,)"
            R"("kbps":4294967295,"dropped":7,"since":1700000000,"queue":50},)"
            R"({"name":"youtube","state":"error","message":"The server said no: bad","bytes":0,)"
            R"("kbps":0,"dropped":0,"since":0,"queue":0}]})");

  // Every state's word.
  const std::pair<OutputState, const char*> words[] = {{OutputState::connecting, "connecting"},
                                                       {OutputState::vade, "vade"},
                                                       {OutputState::reconnecting, "reconnecting"},
                                                       {OutputState::error, "error"},
                                                       {OutputState::stopped, "stopped"}};
  // Only the substring "state":"word" is searched for, so this checks each state's lowercase word,
  // not the rest of the row.
  for (const auto& [state, word] : words) {
    OutputRow row;
    row.status.state = state;
    EXPECT_NE(
        json::to_text(row, json::Layout::compact).find(std::string(R"("state":")") + word + '"'),
        std::string::npos)
        << word;
  }
}

TEST(VideoStatusJson, QueueFill) {
  struct Case {
    std::uint64_t pending;
    std::uint32_t percent;
  };
  // The cases fit pending*100/600 rounded down and capped at 100. For example, 5 gives 0, 6 gives
  // 1 and 599 gives 99, while 600, 601 and the u64 maximum all give 100.
  for (const Case& c : {Case{0, 0}, Case{5, 0}, Case{6, 1}, Case{300, 50}, Case{599, 99},
                        Case{600, 100}, Case{601, 100}, Case{18446744073709551615ull, 100}}) {
    EXPECT_EQ(queue_fill_percent(c.pending), c.percent) << c.pending;
  }
}

TEST(VideoPackets, FramesAreSharedAndConfigurationsCopied) {
  const VideoPacket frame = VideoFrame{true, 40, share_bytes({1, 2, 3})};
  const VideoPacket audio = AudioFrame{20, share_bytes({4})};
  const VideoPacket config = AvcConfig{{1, 100, 0, 31}};

  // Copying a packet shares a frame's payload, so there is one pointer and a use count of 2 after
  // one copy. An AvcConfig payload is copied instead: its data sits elsewhere but compares equal.
  const VideoPacket frame_entry = frame, audio_entry = audio, config_entry = config;
  EXPECT_EQ(std::get<VideoFrame>(frame_entry).payload.get(),
            std::get<VideoFrame>(frame).payload.get());
  EXPECT_EQ(std::get<VideoFrame>(frame).payload.use_count(), 2);
  EXPECT_EQ(std::get<AudioFrame>(audio_entry).payload.get(),
            std::get<AudioFrame>(audio).payload.get());
  EXPECT_NE(std::get<AvcConfig>(config_entry).payload.data(),
            std::get<AvcConfig>(config).payload.data());
  EXPECT_EQ(std::get<AvcConfig>(config_entry).payload, std::get<AvcConfig>(config).payload);
}

}  // namespace
}  // namespace vade::video
