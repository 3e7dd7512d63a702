// The publisher against the scripted RTMP fake on loopback: what it sends
// and in which order, how it takes the server's answers and refusals, how
// it waits and reconnects, how it ends a stream and what it measures.
// Every test also checks that no status it wrote holds the stream key.
#include "video/rtmp_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "video/rtmp/amf0.h"
#include "video/rtmp/flv_bodies.h"
#include "video/rtmp/rtmp_chunks.h"
#include "video/rtmp_session_fixture.h"
#include "video/rtmp_test_stream.h"

namespace vade::video {
namespace {

using namespace test;

using RtmpSession = RtmpSessionFixture;

TEST_F(RtmpSession, PublishesWithTheHandshakeCommandsMetadataAndMediaInOrder) {
  FakeScript script;
  script.stream_id = 3;
  RtmpFake fake({script});
  start(target_at(fake.port()));
  // Blocks until the session reports the vade state, before any packet is pushed.
  ASSERT_TRUE(saw_state(OutputState::vade));
  EXPECT_EQ(status().message, "");
  // since holds a Unix time in seconds once live; failed attempts below leave it at 0.
  EXPECT_GT(status().since, 1'700'000'000u);

  const Bytes avc = bytes_of({1, 0x42, 0xE0, 0x1F});
  const Bytes aac = bytes_of({0x11, 0x90});
  push(AvcConfig{avc});
  push(AacConfig{aac});
  push(inter_frame(10, bytes_of({9, 9})));  // before any key frame: dropped
  push(key_frame(40, bytes_of({1, 2, 3})));
  push(sound(42, bytes_of({4, 5})));
  push(inter_frame(73, bytes_of({6})));
  // Six media messages: the metadata, the two configurations and the three frames that were sent,
  // without the dropped inter frame.
  ASSERT_TRUE(fake.wait_for([](const auto& cs) { return media(cs[0]).size() >= 6; }));
  stop();
  EXPECT_EQ(status().state, OutputState::stopped);
  EXPECT_EQ(shared_->pending.load(), 0u);
  ASSERT_TRUE(fake.wait_for([](const auto& cs) { return cs[0].ended; }));
  const FakeConnection c = fake.connections().at(0);

  // The 1537 bytes are the C0 version byte and the 1536-byte C1 of the RTMP handshake; the eight
  // bytes after the version must be zero.
  ASSERT_EQ(c.c0c1.size(), 1537u);
  EXPECT_EQ(c.c0c1[0], 3);
  EXPECT_EQ(Bytes(c.c0c1.begin() + 1, c.c0c1.begin() + 9), Bytes(8, 0));
  EXPECT_EQ(c.c2, c.s1) << "C2 echoes S1";

  ASSERT_FALSE(c.messages.empty());
  const FakeMessage& first = c.messages[0];
  // The chunk size is set before any command, on chunk stream 2.
  EXPECT_EQ(first.type, rtmp_type::set_chunk_size);
  EXPECT_EQ(first.chunk_stream, 2u);
  EXPECT_EQ(first.payload, bytes_of({0, 0, 0x10, 0}));

  const std::vector<FakeMessage> commands = of_type(c, rtmp_type::command);
  // Transaction numbers count from 1, the key is the stream name in releaseStream, FCPublish,
  // publish and FCUnpublish, and the stream id 3 that the script answers returns in deleteStream.
  const std::vector<std::vector<AmfValue>> want = {
      {str("connect"), num(1),
       AmfValue::of_object({{"app", str("live")},
                            {"type", str("nonprivate")},
                            {"flashVer", str("FMLE/3.0 (compatible; VORELL Vade)")},
                            {"tcUrl", str("rtmp://127.0.0.1:" + std::to_string(fake.port()) + "/live")}})},
      {str("releaseStream"), num(2), AmfValue::of_null(), str(kKey)},
      {str("FCPublish"), num(3), AmfValue::of_null(), str(kKey)},
      {str("createStream"), num(4), AmfValue::of_null()},
      {str("publish"), num(5), AmfValue::of_null(), str(kKey), str("live")},
      {str("FCUnpublish"), num(6), AmfValue::of_null(), str(kKey)},
      {str("deleteStream"), num(7), AmfValue::of_null(), num(3)},
  };
  // publish and FCUnpublish go on the created stream, the rest on stream 0; the check below
  // expects chunk stream 3 for stream 0 and chunk stream 5 for the created stream.
  const std::vector<std::uint32_t> want_stream = {0, 0, 0, 0, 3, 3, 0};
  ASSERT_EQ(commands.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(commands[i].values, want[i]) << i;
    EXPECT_EQ(commands[i].stream_id, want_stream[i]) << i;
    EXPECT_EQ(commands[i].chunk_stream, want_stream[i] == 0 ? 3u : 5u) << i;
    EXPECT_EQ(commands[i].timestamp, 0u) << i;
  }
  // The fake's Set Peer Bandwidth was answered.
  ASSERT_EQ(of_type(c, rtmp_type::window_ack_size).size(), 1u);
  EXPECT_EQ(of_type(c, rtmp_type::window_ack_size)[0].payload, bytes_of({0x00, 0x26, 0x25, 0xA0}));

  const std::vector<FakeMessage> m = media(c);
  ASSERT_EQ(m.size(), 6u);
  // Metadata comes first, on chunk stream 4, with the VideoMeta values given in start and codec
  // ids 7 and 10, FLV's numbers for AVC and AAC.
  EXPECT_EQ(m[0].type, rtmp_type::data);
  EXPECT_EQ(m[0].chunk_stream, 4u);
  EXPECT_EQ(m[0].values,
            (std::vector<AmfValue>{str("@setDataFrame"), str("onMetaData"),
                                   AmfValue::of_ecma_array({{"width", num(1280)},
                                                            {"height", num(720)},
                                                            {"framerate", num(30)},
                                                            {"videocodecid", num(7)},
                                                            {"videodatarate", num(2500)},
                                                            {"audiocodecid", num(10)},
                                                            {"audiodatarate", num(128)},
                                                            {"audiosamplerate", num(48000)},
                                                            {"audiosamplesize", num(16)},
                                                            {"stereo", AmfValue::of_boolean(true)},
                                                            {"encoder", str("VORELL Vade")}})}));
  struct Want {
    std::uint8_t type;
    std::uint32_t chunk_stream, timestamp;
    Bytes body;
  };
  // Configurations go out at timestamp 0 before any frame, and frames keep their own timestamps;
  // video uses chunk stream 6, audio shares 4 with the metadata.
  const std::vector<Want> rest = {
      {rtmp_type::video, 6, 0, flv_video_body(true, true, avc)},
      {rtmp_type::audio, 4, 0, flv_audio_body(true, aac)},
      {rtmp_type::video, 6, 40, flv_video_body(true, false, bytes_of({1, 2, 3}))},
      {rtmp_type::audio, 4, 42, flv_audio_body(false, bytes_of({4, 5}))},
      {rtmp_type::video, 6, 73, flv_video_body(false, false, bytes_of({6}))},
  };
  for (std::size_t i = 0; i < rest.size(); ++i) {
    EXPECT_EQ(m[i + 1].type, rest[i].type) << i;
    EXPECT_EQ(m[i + 1].chunk_stream, rest[i].chunk_stream) << i;
    EXPECT_EQ(m[i + 1].timestamp, rest[i].timestamp) << i;
    EXPECT_EQ(m[i + 1].payload, rest[i].body) << i;
  }
  // All media, the metadata included, carries the stream id from createStream.
  for (const FakeMessage& each : m) EXPECT_EQ(each.stream_id, 3u);
}

TEST_F(RtmpSession, TakesTheStreamIdFromCreateStreamOrUsesOne) {
  struct Case {
    std::optional<double> answered;
    std::uint32_t used;
    FakeScript::Publish publish = FakeScript::Publish::on_status;
  };
  // Read across: an answered id is used as given, a missing one becomes 1, 2.9 is cut to 2, a
  // negative one becomes 0, one above the 32-bit range becomes 4294967295, and a publish answered
  // with _result also counts as live.
  for (const Case& k : {Case{7, 7}, Case{std::nullopt, 1}, Case{2.9, 2}, Case{-4, 0}, Case{1e12, 4294967295u},
                        Case{5, 5, FakeScript::Publish::result}}) {
    FakeScript script;
    script.stream_id = k.answered;
    script.publish = k.publish;  // "_result" to publish is taken as well as the start status
    RtmpFake fake({script});
    start(target_at(fake.port()));
    ASSERT_TRUE(saw_state(OutputState::vade));
    stop();
    ASSERT_TRUE(fake.wait_for([](const auto& cs) { return cs[0].ended; }));
    const FakeConnection c = fake.connections()[0];
    const std::vector<FakeMessage> commands = of_type(c, rtmp_type::command);
    ASSERT_EQ(commands.size(), 7u);
    EXPECT_EQ(commands[4].stream_id, k.used) << "publish";
    // With stream id 0, publish is expected on chunk stream 3 like the other stream-0 commands.
    EXPECT_EQ(commands[4].chunk_stream, k.used == 0 ? 3u : 5u);
    EXPECT_EQ(media(c).at(0).stream_id, k.used) << "metadata";
    EXPECT_EQ(commands[6].values.at(3), num(k.used)) << "deleteStream";
    // Cleared so that the next round's saw_state sees only its own statuses; stop already joined
    // the thread.
    statuses_.clear();
  }
}

TEST_F(RtmpSession, RefusalsAndFailuresOfTheCommandsSetStateMessageAndWait) {
  struct Case {
    const char* what;
    FakeScript script;
    OutputState state;
    std::string message;
    bool refusal;
  };
  // Builds a default FakeScript and applies one change, so each case states only what differs.
  auto script = [](auto change) {
    FakeScript s;
    change(s);
    return s;
  };
  // Across the cases, a description is passed on as sent, a missing one leaves the text ending in
  // a colon and space, control characters are dropped and each occurrence of the key becomes an
  // ellipsis.
  const std::vector<Case> cases = {
      {"connect answered with _error",
       script([](FakeScript& s) {
         s.connect = FakeScript::Answer::refuse;
         s.connect_description = "Unknown application \"live\"";
       }),
       OutputState::error, "The server said no: Unknown application \"live\"", true},
      {"createStream refused without a description",
       script([](FakeScript& s) { s.create = FakeScript::Answer::refuse; }), OutputState::error,
       "The server said no: ", true},
      {"connection ends while connect is awaited",
       script([](FakeScript& s) { s.connect = FakeScript::Answer::close; }), OutputState::error,
       "The server closed the connection (check the stream key)", true},
      {"publish BadName at level status, no description",
       script([](FakeScript& s) { s.status_code = "NetStream.Publish.BadName"; }), OutputState::error,
       "The server refused the stream (NetStream.Publish.BadName) \xE2\x80\x94 check the stream key", true},
      {"publish status of level error with a description",
       script([](FakeScript& s) {
         s.status_level = "error";
         s.status_code = "NetStream.Publish.Denied";
         s.status_description = "Stream key not\x01 known";
       }),
       OutputState::error,
       "The server refused the stream (NetStream.Publish.Denied: Stream key not known) \xE2\x80\x94 check the "
       "stream key",
       true},
      {"a refusal that names the stream key",
       script([](FakeScript& s) {
         s.status_code = "NetStream.Publish.BadName";
         s.status_description = "No room for " + kKey + " (" + kKey + ")";
       }),
       OutputState::error,
       "The server refused the stream (NetStream.Publish.BadName: No room for \xE2\x80\xA6 (\xE2\x80\xA6)) "
       "\xE2\x80\x94 check the stream key",
       true},
      {"publish answered with _error", script([](FakeScript& s) { s.publish = FakeScript::Publish::refuse; }),
       OutputState::error, "The server said no: ", true},
      {"connection ends while publish is awaited",
       script([](FakeScript& s) { s.publish = FakeScript::Publish::close; }), OutputState::error,
       "The server closed the connection (check the stream key)", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The first connection follows the case's script and the second a default one, so the retry
    // after the wait goes live and the round can end.
    RtmpFake fake({k.script, FakeScript{}});
    RtmpTiming timing = quick();
    // 40 ms differs from the 1 ms backoff unit, so the recorded wait shows which kind of wait
    // followed the failure.
    timing.refusal_wait = 40ms;
    start(target_at(fake.port()), timing);
    ASSERT_TRUE(saw_state(OutputState::vade)) << "the next attempt goes through";
    const std::vector<OutputStatus> seen = statuses();
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0].state, k.state);
    EXPECT_EQ(seen[0].message, k.message);
    EXPECT_EQ(seen[0].bytes, 0u);
    // A failed attempt reports no bytes and no live time.
    EXPECT_EQ(seen[0].since, 0u);
    EXPECT_EQ(waits(), std::vector<milliseconds>{k.refusal ? 40ms : 1ms});
    EXPECT_EQ(seen[1].state, OutputState::vade);
    EXPECT_EQ(seen[1].message, "");
    stop();
    std::lock_guard lock(mutex_);
    statuses_.clear();
    waits_.clear();
  }
}

TEST_F(RtmpSession, ASilentServerIsAnOrdinaryFailure) {
  FakeScript silent;
  silent.connect = FakeScript::Answer::silent;
  RtmpFake fake({silent, FakeScript{}});
  RtmpTiming timing = quick();
  // The answer limit is cut to 300 ms, so connect's silence times out quickly; it is reported as
  // reconnecting, not error, and is followed by one backoff unit rather than the refusal wait.
  timing.answer = 300ms;
  start(target_at(fake.port()), timing);
  ASSERT_TRUE(saw_state(OutputState::vade));
  const OutputStatus first = statuses().at(0);
  EXPECT_EQ(first.state, OutputState::reconnecting);
  EXPECT_EQ(first.message, "No answer from the server: Connection timed out (os error 110)");
  EXPECT_EQ(waits(), std::vector<milliseconds>{1ms});
}

TEST_F(RtmpSession, AnUnreachableServerIsRetriedWithDoublingWaitsUpToThirty) {
  // Nothing listens on the unused port, so every attempt fails to connect.
  start(target_at(test::unused_port()));
  ASSERT_TRUE(waited(8));
  sender_.reset();  // a closed queue ends the wait and the thread
  thread_.join();

  const std::vector<milliseconds> w = waits();
  // Doubling from the 1 ms unit: after 16 the next wait would be 32, so it is held at 30 and stays
  // there.
  EXPECT_EQ(std::vector<milliseconds>(w.begin(), w.begin() + 8),
            (std::vector<milliseconds>{1ms, 2ms, 4ms, 8ms, 16ms, 30ms, 30ms, 30ms}));
  for (const OutputStatus& s : statuses()) {
    EXPECT_EQ(s.state, OutputState::reconnecting);
    EXPECT_EQ(s.message.rfind("Can't connect to 127.0.0.1: ", 0), 0u) << s.message;
  }
  EXPECT_EQ(status().state, OutputState::reconnecting) << "a closed queue leaves the status alone";
}

TEST_F(RtmpSession, StopWhileLiveSendsWhatIsQueuedThenEndsTheStream) {
  RtmpFake fake;
  start(target_at(fake.port()));
  ASSERT_TRUE(saw_state(OutputState::vade));
  push(key_frame(0, test::pattern(3000)));
  // 99 more packets, audio on odd i and inter frames on even i, all queued before stop, so stop
  // has to send them before it ends the stream.
  for (std::uint32_t i = 1; i < 100; ++i) push(i % 2 ? sound(i, test::pattern(200, 2)) : inter_frame(i, test::pattern(2000, 3)));
  stop();
  EXPECT_EQ(status().state, OutputState::stopped);
  EXPECT_EQ(shared_->pending.load(), 0u);
  ASSERT_TRUE(fake.wait_for([](const auto& cs) { return cs[0].ended; }));
  const FakeConnection c = fake.connections()[0];
  EXPECT_EQ(media(c).size(), 1u + 100u) << "the metadata and every packet";
  const std::vector<std::string> names = command_names(c);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "FCUnpublish");
  EXPECT_EQ(names.back(), "deleteStream");
  EXPECT_EQ(c.messages.back().name(), "deleteStream") << "nothing after the stream's end";
}

TEST_F(RtmpSession, TheDrainAfterStopEndsWhenItsTimeIsUp) {
  struct Case {
    milliseconds drain;
    std::size_t sent, left;
  };
  // With no drain time nothing queued goes out and pending stays at 4; with 2000 ms all five go
  // out and pending returns to 0.
  for (const Case& k : {Case{0ms, 0, 4}, Case{2000ms, 5, 0}}) {
    SCOPED_TRACE(k.drain.count());
    RtmpFake fake;
    RtmpTiming timing = quick();
    timing.stop_drain = k.drain;
    // Five packets are queued and stop is set as the stream goes live, so
    // the live loop sees stop first with all five waiting.
    timing.on_status = [this](const OutputStatus& s) {
      if (s.state != OutputState::vade) return;
      push(key_frame(0, bytes_of({1})));
      for (std::uint32_t i = 1; i < 5; ++i) push(sound(i, bytes_of({2})));
      shared_->stop.store(true);
    };
    start(target_at(fake.port()), timing);
    // No stop() here: the callback set the stop flag, so the thread ends by itself.
    thread_.join();
    EXPECT_EQ(status().state, OutputState::stopped);
    EXPECT_EQ(shared_->pending.load(), k.left);
    ASSERT_TRUE(fake.wait_for([](const auto& cs) { return cs[0].ended; }));
    const FakeConnection c = fake.connections()[0];
    EXPECT_EQ(media(c).size(), 1 + k.sent) << "the metadata and what was sent";
    EXPECT_EQ(c.messages.back().name(), "deleteStream");
    std::lock_guard lock(mutex_);
    statuses_.clear();
  }
}

TEST_F(RtmpSession, StopIsSeenBeforeTheFirstAttemptAndAClosedQueueEndsALiveStreamAtOnce) {
  {
    RtmpFake fake;
    PacketQueue q = make_packet_queue();
    auto shared = std::make_shared<OutputShared>("Main");
    shared->stop = true;
    // Runs on the test thread itself: stop is already set, so the session returns before any
    // attempt and the fake records no connection.
    rtmp_session(target_at(fake.port()), VideoMeta{}, std::move(q.receiver), shared, quick());
    EXPECT_EQ(shared->status.lock()->state, OutputState::stopped);
    EXPECT_TRUE(fake.connections().empty());
  }
  RtmpFake fake;
  start(target_at(fake.port()));
  ASSERT_TRUE(saw_state(OutputState::vade));
  // Closing the queue while live ends the stream at once; the state becomes stopped, yet no
  // FCUnpublish is sent.
  sender_.reset();
  thread_.join();
  EXPECT_EQ(status().state, OutputState::stopped);
  ASSERT_TRUE(fake.wait_for([](const auto& cs) { return cs[0].ended; }));
  for (const std::string& name : command_names(fake.connections()[0])) EXPECT_NE(name, "FCUnpublish");
}

TEST_F(RtmpSession, ALostConnectionIsTakenUpAgainAtOnceWithConfigurationsFirstAndAKeyFrame) {
  RtmpFake fake;
  start(target_at(fake.port()));
  ASSERT_TRUE(saw_state(OutputState::vade));
  const Bytes avc = bytes_of({1, 0x64, 0, 0x28});
  const Bytes aac = bytes_of({0x12, 0x10});
  push(AvcConfig{avc});
  push(AacConfig{aac});
  push(key_frame(0, bytes_of({1})));
  ASSERT_TRUE(fake.wait_for([](const auto& cs) { return media(cs[0]).size() >= 4; }));

  // The fake closes the live connection from its side; either a clean close or a lost-connection
  // message is accepted below.
  fake.drop();
  ASSERT_TRUE(fake.wait_for([](const auto& cs) { return live_on(cs, 2); }));
  ASSERT_TRUE(saw([](const OutputStatus& s) { return s.state == OutputState::vade && s.message.empty(); }));
  // On the new connection the inter frame at 2000 comes before any key frame and is dropped, while
  // the sound at 2001 goes out.
  push(inter_frame(2000, bytes_of({2})));
  push(sound(2001, bytes_of({3})));
  push(key_frame(2040, bytes_of({4})));
  ASSERT_TRUE(fake.wait_for([](const auto& cs) { return media(cs[1]).size() >= 5; }));

  const std::vector<OutputStatus> seen = statuses();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0].state, OutputState::vade);
  EXPECT_EQ(seen[1].state, OutputState::reconnecting);
  EXPECT_TRUE(seen[1].message == "The server closed the connection" ||
              seen[1].message.rfind("Connection lost: ", 0) == 0)
      << seen[1].message;
  EXPECT_EQ(seen[2].state, OutputState::vade);
  EXPECT_TRUE(waits().empty()) << "no wait after losing a live connection";

  const std::vector<FakeMessage> m = media(fake.connections()[1]);
  // Metadata, then both configurations from before the drop sent again without being pushed again,
  // then the sound and the key frame.
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].type, rtmp_type::data);
  EXPECT_EQ(m[1].payload, flv_video_body(true, true, avc));
  EXPECT_EQ(m[2].payload, flv_audio_body(true, aac));
  EXPECT_EQ(m[3].payload, flv_audio_body(false, bytes_of({3})));
  EXPECT_EQ(m[4].payload, flv_video_body(true, false, bytes_of({4}))) << "the picture restarts at a key frame";
}

TEST_F(RtmpSession, ConfigurationsThatArriveDuringTheWaitGoOutAfterTheNextPublish) {
  FakeScript refuse;
  refuse.connect = FakeScript::Answer::refuse;
  RtmpFake fake({refuse, FakeScript{}});
  RtmpTiming timing = quick();
  timing.refusal_wait = 300ms;
  // Queued as the wait begins, so they are taken while waiting.
  timing.on_wait = [this](milliseconds) {
    push(AvcConfig{bytes_of({1, 1})});
    push(key_frame(5, bytes_of({7})));
    push(AvcConfig{bytes_of({1, 2})});
    push(AacConfig{bytes_of({0x11, 0x90})});
    push(sound(6, bytes_of({8})));
  };
  start(target_at(fake.port()), timing);
  // Waits until the second connection is live and has the metadata and both configurations.
  ASSERT_TRUE(fake.wait_for([](const auto& cs) { return live_on(cs, 2) && media(cs[1]).size() >= 3; }));
  stop();
  const std::vector<FakeMessage> m = media(fake.connections()[1]);
  ASSERT_EQ(m.size(), 3u) << "frames taken during the wait are dropped";
  EXPECT_EQ(m[1].payload, flv_video_body(true, true, bytes_of({1, 2}))) << "the newest configuration";
  EXPECT_EQ(m[2].payload, flv_audio_body(true, bytes_of({0x11, 0x90})));
  EXPECT_EQ(shared_->pending.load(), 0u);
}

TEST_F(RtmpSession, AServerPingIsAnsweredWhileLiveAndTheStreamGoesOn) {
  FakeScript script;
  // The fake pings once the stream is live; the answer is a user-control message on chunk stream
  // 2.
  script.ping_when_live = true;
  RtmpFake fake({script});
  start(target_at(fake.port()));
  ASSERT_TRUE(fake.wait_for([](const auto& cs) {
    return !cs.empty() && !of_type(cs[0], rtmp_type::user_control).empty();
  }));
  const FakeMessage pong = of_type(fake.connections()[0], rtmp_type::user_control)[0];
  EXPECT_EQ(pong.payload, bytes_of({0, 7, 1, 2, 3, 4}));
  EXPECT_EQ(pong.chunk_stream, 2u);

  // The probe took the ping alone and waits for no further message, so the
  // next frame goes out on the same connection.
  push(key_frame(0, bytes_of({1})));
  // Either a second connection or the key frame after the metadata ends the wait; only the second
  // may not happen.
  ASSERT_TRUE(fake.wait_for([](const auto& cs) { return cs.size() > 1 || media(cs[0]).size() >= 2; }));
  EXPECT_EQ(fake.connections().size(), 1u);
  for (const OutputStatus& s : statuses()) EXPECT_EQ(s.state, OutputState::vade) << s.message;
}

TEST_F(RtmpSession, MeasuresTheBytesWrittenWhileLiveAndTheirRate) {
  RtmpFake fake;
  RtmpTiming timing = quick();
  // A measurement every 200 ms, so statuses carrying bytes and rate arrive several times a second.
  timing.measure_every = 200ms;
  start(target_at(fake.port()), timing);
  ASSERT_TRUE(saw_state(OutputState::vade));
  // The expected total counts only the pushed media, so the metadata and commands written while
  // going live are not in the measured bytes.
  std::uint64_t wire = 0;
  push(key_frame(0, test::pattern(9000)));
  // The key frame: a 12-byte full chunk header, the 5-byte FLV video tag header and 9000 bytes of
  // body.
  wire += 12 + 5 + 9000 + 2;  // two more pieces, each behind one byte
  for (std::uint32_t i = 1; i <= 20; ++i) {
    push(sound(i, test::pattern(1000)));
    // Each sound: a 12-byte full chunk header, the 2-byte FLV audio tag header and 1000 bytes, all
    // in one chunk.
    wire += 12 + 2 + 1000;
  }
  ASSERT_TRUE(saw([&](const OutputStatus& s) { return s.bytes == wire; }))
      << "last bytes " << status().bytes << " of " << wire;
  EXPECT_TRUE(saw([](const OutputStatus& s) { return s.kbps > 0; }));
  // An idle interval afterwards measures nothing.
  ASSERT_TRUE(saw([&](const OutputStatus& s) { return s.bytes == wire && s.kbps == 0; }));
  // No status ever reported more bytes than were written.
  for (const OutputStatus& s : statuses()) EXPECT_LE(s.bytes, wire);
}

TEST_F(RtmpSession, AServerThatStopsReadingLosesTheConnectionAfterTheWriteTimeOut) {
  FakeScript stall;
  stall.stop_reading_when_live = true;
  RtmpFake fake({stall, FakeScript{}});
  RtmpTiming timing = quick();
  // A 300 ms write limit, so a write blocked on full socket buffers fails quickly.
  timing.write = 300ms;
  start(target_at(fake.port()), timing);
  ASSERT_TRUE(saw_state(OutputState::vade));
  push(key_frame(0, test::pattern(1 << 20)));
  // Keeps pushing 1 MiB frames until the buffers fill and a write times out, checking for
  // reconnecting without waiting; at most 63 frames are pushed.
  for (std::uint32_t i = 1; i < 64 && !saw_state(OutputState::reconnecting, 0ms); ++i) {
    push(inter_frame(i, test::pattern(1 << 20)));
  }
  ASSERT_TRUE(saw([](const OutputStatus& s) {
    return s.state == OutputState::reconnecting &&
           s.message == "Connection lost: Connection timed out (os error 110)";
  }));
  fake.drop();  // the stalled server lets go; the next attempt goes through
  ASSERT_TRUE(fake.wait_for([](const auto& cs) { return live_on(cs, 2); }));
}

TEST_F(RtmpSession, AWriteThatWaitsStillMeasuresAndAStopEndsItWithTheDrainTime) {
  // Live, then the server reads nothing more: the writes stall with the
  // socket buffers full, the rate falls to 0 while one waits, and a stop
  // ends that wait when the drain's time is up, not at the write time-out.
  FakeScript stall;
  stall.stop_reading_when_live = true;
  RtmpFake fake({stall});
  RtmpTiming timing = quick();
  timing.measure_every = 200ms;
  // A 500 ms drain, well under the 1500 ms allowed for stop below, so the timing check tells a
  // stop bounded by the drain from one that waited longer.
  timing.stop_drain = 500ms;
  start(target_at(fake.port()), timing);
  ASSERT_TRUE(saw_state(OutputState::vade));
  push(key_frame(0, test::pattern(1 << 20)));
  // Pushes until a status shows bytes written but a rate of 0, that is, a whole interval passed
  // while the write was stalled.
  for (std::uint32_t i = 1; i < 64 && !saw([](const OutputStatus& s) { return s.bytes > 0 && s.kbps == 0; }, 0ms);
       ++i) {
    push(inter_frame(i, test::pattern(1 << 20)));
  }
  ASSERT_TRUE(saw([](const OutputStatus& s) { return s.state == OutputState::vade && s.bytes > 0 && s.kbps == 0; }))
      << "the rate never showed the stall";
  const auto t0 = std::chrono::steady_clock::now();
  stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms) << "the stop waited for the write time-out";
  EXPECT_EQ(status().state, OutputState::stopped);
  // The stop ends with an empty message even though the last write never finished.
  EXPECT_EQ(status().message, "");
}

}  // namespace
}  // namespace vade::video
