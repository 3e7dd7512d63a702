// RTMP chunks byte for byte: the writer's headers and pieces, the reader's
// four header formats, extended timestamps, interleaved chunk streams, the
// control messages it answers, and what an untrusted peer cannot make it
// read or allocate.
#include "video/rtmp/rtmp_chunks.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "video/rtmp_test_stream.h"

namespace vade::video {
namespace {

using test::Bytes;
using test::cat;
using test::hex;
using test::pattern;
using test::slice;
using test::TestStream;

// ---- writing ---------------------------------------------------------------

struct WriteCase {
  const char* what;
  struct Head {
    std::uint32_t chunk_stream;
    std::uint8_t type;
    std::uint32_t message_stream;
    std::uint32_t timestamp;
  } head;
  std::size_t payload_size;
  // A header, then the payload bytes [from, to).
  struct Piece {
    const char* header_hex;
    std::size_t from, to;
  };
  std::vector<Piece> wire;
};

TEST(RtmpChunkWriter, WritesHeadersAndPiecesByteForByte) {
  const std::vector<WriteCase> cases = {
      {"10,000 bytes of video: 12-byte header, 4096, C6, 4096, C6, 1808",
       {6, 9, 1, 40},
       10000,
       {{"06 000028 002710 09 01000000", 0, 4096}, {"C6", 4096, 8192}, {"C6", 8192, 10000}}},
      {"timestamp 0xFFFFFF is extended, also behind every type-3 header",
       {6, 9, 1, 0xFFFFFF},
       5000,
       {{"06 FFFFFF 001388 09 01000000 00FFFFFF", 0, 4096}, {"C6 00FFFFFF", 4096, 5000}}},
      {"timestamp 0xFFFFFE is not extended",
       {4, 8, 1, 0xFFFFFE},
       3,
       {{"04 FFFFFE 000003 08 01000000", 0, 3}}},
      {"a large timestamp keeps all 32 bits in the extended field",
       {4, 8, 1, 0x89ABCDEF},
       1,
       {{"04 FFFFFF 000001 08 01000000 89ABCDEF", 0, 1}}},
      {"message stream id little-endian",
       {5, 20, 0x01020304, 0},
       2,
       {{"05 000000 000002 14 04030201", 0, 2}}},
      {"exactly one full piece has no type-3 header",
       {6, 9, 1, 0},
       4096,
       {{"06 000000 001000 09 01000000", 0, 4096}}},
      {"one byte past a piece",
       {6, 9, 1, 0},
       4097,
       {{"06 000000 001001 09 01000000", 0, 4096}, {"C6", 4096, 4097}}},
      {"an empty payload is the header alone",
       {3, 20, 0, 7},
       0,
       {{"03 000007 000000 14 00000000", 0, 0}}},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes payload = pattern(c.payload_size);
    Bytes expected;
    for (const auto& piece : c.wire)
      expected = cat({expected, hex(piece.header_hex), slice(payload, piece.from, piece.to)});

    TestStream conn;
    conn.taken = 5;
    EXPECT_FALSE(rtmp_write_message(conn, c.head.chunk_stream, c.head.type, c.head.message_stream,
                                    c.head.timestamp, payload));
    ASSERT_EQ(conn.writes.size(), 1u) << "one write per message";
    EXPECT_EQ(conn.writes[0], expected);
    EXPECT_EQ(conn.taken, 5 + expected.size());
  }
}

TEST(RtmpChunkWriter, AFailedWriteIsReturnedAndNotCounted) {
  TestStream conn;
  conn.fail_writes = true;
  auto failure = rtmp_write_message(conn, 6, 9, 1, 0, pattern(10));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->text, "Broken pipe");
  EXPECT_EQ(conn.taken, 0u);
}

TEST(RtmpChunkWriter, APayloadPastTheLengthFieldIsRefusedUnwritten) {
  TestStream conn;
  EXPECT_TRUE(rtmp_write_message(conn, 6, 9, 1, 0, Bytes(0x1000000)));
  EXPECT_TRUE(conn.writes.empty());
  EXPECT_EQ(conn.taken, 0u);
}

// ---- reading ---------------------------------------------------------------

RtmpMessage expect_message(RtmpConn& conn) {
  auto got = rtmp_read_message(conn);
  if (auto* f = std::get_if<RtmpFailure>(&got)) {
    ADD_FAILURE() << "read failed: " << f->text;
    return {};
  }
  return std::get<RtmpMessage>(std::move(got));
}

RtmpFailure expect_failure(RtmpConn& conn) {
  auto got = rtmp_read_message(conn);
  if (auto* f = std::get_if<RtmpFailure>(&got)) return *f;
  ADD_FAILURE() << "a message of type " << int(std::get<RtmpMessage>(got).type_id) << " was read";
  return {};
}

TEST(RtmpChunkReader, DefaultChunkSizeSplitsAMessageIntoThreeChunks) {
  const Bytes payload = pattern(300);
  TestStream conn(cat({hex("03 000000 00012C 14 00000000"), slice(payload, 0, 128), hex("C3"),
                       slice(payload, 128, 256), hex("C3"), slice(payload, 256, 300)}));
  RtmpMessage m = expect_message(conn);
  EXPECT_EQ(m.type_id, 20);
  EXPECT_EQ(m.payload, payload);
  EXPECT_TRUE(conn.chunks.stream(3)->payload.empty()) << "ready for the next message";
  EXPECT_EQ(conn.chunks.held(), 0u);
}

TEST(RtmpChunkReader, HeaderFormatsKeepWhatTheyDoNotCarry) {
  // Format 0, then 1 (new length and type), 2 (new timestamp only) and 3
  // (nothing): each starts a message with the fields it keeps.
  TestStream conn(cat({hex("05 000001 000002 14 03000000 AAAA"), hex("45 000002 000003 12 BBBBBB"),
                       hex("85 000003 CCCCCC"), hex("C5 DDDDDD")}));
  const std::vector<std::pair<std::uint8_t, Bytes>> expected = {
      {20, hex("AAAA")}, {18, hex("BBBBBB")}, {18, hex("CCCCCC")}, {18, hex("DDDDDD")}};
  for (const auto& [type, payload] : expected) {
    RtmpMessage m = expect_message(conn);
    EXPECT_EQ(m.type_id, type);
    EXPECT_EQ(m.payload, payload);
  }
  EXPECT_EQ(conn.chunks.stream(5)->message_stream_id, 3u);
  EXPECT_EQ(conn.chunks.stream(5)->timestamp_field, 3u);
}

TEST(RtmpChunkReader, ExtendedTimestampsAreSkippedInEveryChunk) {
  const Bytes payload = pattern(200);
  TestStream conn(cat({hex("04 FFFFFF 0000C8 09 01000000 01020304"), slice(payload, 0, 128),
                       hex("C4 01020304"), slice(payload, 128, 200),
                       // a format-2 header with an extended timestamp, then
                       // a format-3 message that keeps it
                       hex("84 FFFFFF 05060708"), slice(payload, 0, 128), hex("C4 05060708"),
                       slice(payload, 128, 200)}));
  EXPECT_EQ(expect_message(conn).payload, payload);
  EXPECT_EQ(expect_message(conn).payload, payload);
  EXPECT_EQ(conn.consumed(), 12 + 4 + 128 + 5 + 72 + 8 + 128 + 5 + 72u);
}

TEST(RtmpChunkReader, InterleavedChunkStreamsAreReassembledApart) {
  const Bytes a = pattern(200, 1), b = pattern(150, 2);
  TestStream conn(cat({hex("03 000000 0000C8 14 00000000"), slice(a, 0, 128),
                       hex("04 000000 000096 12 01000000"), slice(b, 0, 128), hex("C3"),
                       slice(a, 128, 200), hex("C4"), slice(b, 128, 150)}));
  RtmpMessage first = expect_message(conn);
  EXPECT_EQ(first.type_id, 20);
  EXPECT_EQ(first.payload, a);
  RtmpMessage second = expect_message(conn);
  EXPECT_EQ(second.type_id, 18);
  EXPECT_EQ(second.payload, b);
}

TEST(RtmpChunkReader, LongChunkStreamIdForms) {
  // 64 in the two-byte form (00 00), 320 in the three-byte form
  // (01 00 01), interleaved, with format-3 continuations in the same forms.
  const Bytes a = pattern(130, 3), b = pattern(140, 4);
  TestStream conn(cat({hex("00 00 000000 000082 14 00000000"), slice(a, 0, 128),
                       hex("01 00 01 000000 00008C 12 00000000"), slice(b, 0, 128), hex("C0 00"),
                       slice(a, 128, 130), hex("C1 00 01"), slice(b, 128, 140)}));
  EXPECT_EQ(expect_message(conn).payload, a);
  EXPECT_EQ(expect_message(conn).payload, b);
  EXPECT_NE(conn.chunks.stream(64), nullptr);
  EXPECT_NE(conn.chunks.stream(320), nullptr);
  EXPECT_EQ(conn.chunks.stream_count(), 2u);
}

TEST(RtmpChunkReader, SetChunkSizeChangesHowIncomingChunksAreCut) {
  struct Case {
    const char* value_hex;
    std::uint32_t chunk_size;
  };
  const Case cases[] = {
      {"80001000", 4096},  // the top bit is cleared
      {"00000000", 1},     // 0 counts as 1
      {"00000003", 3},
      {"FFFFFFFF", 0x7FFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value_hex);
    TestStream conn(cat({hex("02 000000 000004 01 00000000"), hex(c.value_hex)}));
    // Not returned: the next read finds the stream's end.
    EXPECT_EQ(expect_failure(conn).kind, RtmpFailure::Kind::closed);
    EXPECT_EQ(conn.chunks.chunk_size(), c.chunk_size);
    EXPECT_TRUE(conn.writes.empty());
  }

  // A message in chunks of the new size.
  const Bytes payload = pattern(5000);
  TestStream big(
      cat({hex("02 000000 000004 01 00000000 80001000"), hex("03 000000 001388 14 00000000"),
           slice(payload, 0, 4096), hex("C3"), slice(payload, 4096, 5000)}));
  EXPECT_EQ(expect_message(big).payload, payload);

  TestStream tiny(cat({hex("02 000000 000004 01 00000000 00000000"),
                       hex("03 000000 000003 14 00000000 41 C3 42 C3 43")}));
  EXPECT_EQ(expect_message(tiny).payload, hex("414243"));
}

TEST(RtmpChunkReader, ControlMessagesAreAnsweredAndNotReturned) {
  struct Case {
    const char* what;
    const char* incoming_hex;
    const char* answer_hex;  // the whole written message, or "" for none
  };
  const Case cases[] = {
      {"Ping Request is answered with a Ping Response",
       "02 000000 000006 04 00000000 0006 01020304", "02 000000 000006 04 00000000 0007 01020304"},
      {"Set Peer Bandwidth is answered with its window", "02 000000 000005 06 00000000 002625A0 02",
       "02 000000 000004 05 00000000 002625A0"},
      {"Window Acknowledgement Size is ignored", "02 000000 000004 05 00000000 002625A0", ""},
      {"so is a short one", "02 000000 000002 05 00000000 0026", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestStream conn(cat({hex(c.incoming_hex), hex("03 000000 000001 14 00000000 2A")}));
    RtmpMessage m = expect_message(conn);
    EXPECT_EQ(m.type_id, 20) << "the control message is not returned";
    EXPECT_EQ(m.payload, hex("2A"));
    EXPECT_EQ(conn.all_written(), hex(c.answer_hex));
    EXPECT_EQ(conn.taken, hex(c.answer_hex).size());

    // Read one whole message at a time, the control message comes back as
    // nothing, answered, before anything of the next one is read.
    const Bytes control = hex(c.incoming_hex);
    TestStream one(cat({control, hex("03 000000 000001 14 00000000 2A")}));
    auto first = rtmp_read_whole_message(one);
    ASSERT_TRUE(std::holds_alternative<std::optional<RtmpMessage>>(first));
    EXPECT_FALSE(std::get<std::optional<RtmpMessage>>(first).has_value());
    EXPECT_EQ(one.consumed(), control.size());
    EXPECT_EQ(one.all_written(), hex(c.answer_hex));
    auto second = rtmp_read_whole_message(one);
    ASSERT_TRUE(std::holds_alternative<std::optional<RtmpMessage>>(second));
    ASSERT_TRUE(std::get<std::optional<RtmpMessage>>(second).has_value());
    EXPECT_EQ(std::get<std::optional<RtmpMessage>>(second)->payload, hex("2A"));
  }
}

TEST(RtmpChunkReader, ShortOrOtherControlFormsAreReturned) {
  struct Case {
    const char* what;
    const char* incoming_hex;
    std::uint8_t type;
  };
  const Case cases[] = {
      {"Set Chunk Size of 3 bytes", "02 000000 000003 01 00000000 000010", 1},
      {"Ping Request of 5 bytes", "02 000000 000005 04 00000000 0006 010203", 4},
      {"Stream Begin", "02 000000 000006 04 00000000 0000 00000001", 4},
      {"Set Peer Bandwidth of 3 bytes", "02 000000 000003 06 00000000 002625", 6},
      {"Acknowledgement", "02 000000 000004 03 00000000 00001000", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes incoming = hex(c.incoming_hex);
    TestStream conn(incoming);
    RtmpMessage m = expect_message(conn);
    EXPECT_EQ(m.type_id, c.type);
    EXPECT_EQ(m.payload, slice(incoming, 12, incoming.size()));
    EXPECT_TRUE(conn.writes.empty());
    EXPECT_EQ(conn.chunks.chunk_size(), kDefaultInChunkSize);
  }
}

TEST(RtmpChunkReader, AFailedAnswerIsTheReadsFailure) {
  TestStream conn(hex("02 000000 000006 04 00000000 0006 01020304"));
  conn.fail_writes = true;
  RtmpFailure f = expect_failure(conn);
  EXPECT_EQ(f.kind, RtmpFailure::Kind::failed);
  EXPECT_EQ(f.text, "Broken pipe");
  EXPECT_EQ(conn.taken, 0u);

  // An answer cut short by its time-out has broken the stream: it is no
  // pause in reading.
  TestStream timed(hex("02 000000 000006 04 00000000 0006 01020304"));
  timed.fail_writes = true;
  timed.failed_write_kind = RtmpFailure::Kind::timed_out;
  EXPECT_EQ(expect_failure(timed).kind, RtmpFailure::Kind::failed);
}

TEST(RtmpChunkReader, ReadFailuresComeBackUnchanged) {
  // The stream ends inside a header, inside a payload, inside a chunk
  // stream id's second byte.
  for (const char* incoming : {"03 0000", "03 000000 000010 14 00000000 0102", "01 05"}) {
    SCOPED_TRACE(incoming);
    TestStream conn(hex(incoming));
    RtmpFailure f = expect_failure(conn);
    EXPECT_EQ(f.kind, RtmpFailure::Kind::closed);
    EXPECT_EQ(f.text, "end of stream");
  }
}

TEST(RtmpChunkReader, AReadThatPausesAnywhereGoesOnWhereItStopped) {
  // The same two messages, the peer pausing after every prefix of them:
  // each pause is a timed-out read, and reading again goes on from there.
  const Bytes payload = pattern(300);
  const Bytes wire = cat({hex("04 FFFFFF 00012C 09 01000000 01020304"), slice(payload, 0, 128), hex("C4 01020304"),
                          slice(payload, 128, 256), hex("C4 01020304"), slice(payload, 256, 300),
                          hex("43 000000 000001 14 2A")});
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    TestStream conn(slice(wire, 0, cut), 7);
    conn.pause_at_end = true;
    std::vector<RtmpMessage> got;
    const auto read_to_the_pause = [&] {
      for (;;) {
        auto read = rtmp_read_message(conn);
        if (auto* m = std::get_if<RtmpMessage>(&read)) {
          got.push_back(std::move(*m));
          continue;
        }
        EXPECT_EQ(std::get<RtmpFailure>(read).kind, RtmpFailure::Kind::timed_out);
        return;
      }
    };
    read_to_the_pause();
    EXPECT_EQ(conn.consumed(), cut);
    conn.add_incoming(slice(wire, cut, wire.size()));
    read_to_the_pause();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].payload, payload);
    EXPECT_EQ(got[1].payload, hex("2A"));
    EXPECT_EQ(conn.consumed(), wire.size()) << "nothing read past the last message";
  }
}

TEST(RtmpChunkReader, ReadsWhatTheWriterWrote) {
  // The peer's side of a 10,000-byte video message with an extended
  // timestamp, behind a Set Chunk Size to the writer's piece size.
  TestStream writer;
  const Bytes payload = pattern(10000);
  ASSERT_FALSE(rtmp_write_message(writer, 2, 1, 0, 0, hex("00001000")));
  ASSERT_FALSE(rtmp_write_message(writer, 6, 9, 1, 0x01000000, payload));
  TestStream reader(writer.all_written(), 700);
  RtmpMessage m = expect_message(reader);
  EXPECT_EQ(m.type_id, 9);
  EXPECT_EQ(m.payload, payload);
}

// ---- an untrusted peer ----------------------------------------------------

TEST(RtmpChunkReader, AMessageOverOneMebibyteFailsBeforeItsBytesAreRead) {
  // 2 MiB declared, with 2 MiB really following and a chunk size that
  // would take it in one chunk.
  const Bytes payload = pattern(2 * 1024 * 1024);
  TestStream conn(cat({hex("02 000000 000004 01 00000000 7FFFFFFF"),
                       hex("03 000000 200000 14 00000000"), payload}));
  RtmpFailure f = expect_failure(conn);
  EXPECT_EQ(f.kind, RtmpFailure::Kind::failed);
  EXPECT_NE(f.text.find("1 MiB"), std::string::npos) << f.text;
  EXPECT_EQ(conn.consumed(), 16u + 12u) << "nothing of the payload was read";
  EXPECT_LE(conn.largest_ask, 11u);
  EXPECT_EQ(conn.chunks.stream(3)->payload.capacity(), 0u);

  // One byte over fails the same way; exactly 1 MiB is read.
  TestStream over(hex("03 000000 100001 14 00000000"));
  EXPECT_EQ(expect_failure(over).kind, RtmpFailure::Kind::failed);
  const Bytes mib = pattern(1024 * 1024);
  TestStream exact(cat(
      {hex("02 000000 000004 01 00000000 00100000"), hex("03 000000 100000 14 00000000"), mib}));
  EXPECT_EQ(expect_message(exact).payload, mib);
  EXPECT_LE(exact.largest_ask, 16u * 1024) << "read in pieces, not by the declared length";
}

TEST(RtmpChunkReader, ADeclaredLengthAllocatesNothingBeforeTheBytesCome) {
  // 1 MiB declared in one chunk, 100 bytes sent, then the stream ends.
  TestStream conn(cat({hex("02 000000 000004 01 00000000 00100000"),
                       hex("03 000000 100000 14 00000000"), pattern(100)}));
  EXPECT_EQ(expect_failure(conn).kind, RtmpFailure::Kind::closed);
  EXPECT_LE(conn.largest_ask, 16u * 1024);
  EXPECT_LE(conn.chunks.stream(3)->payload.capacity(), 16u * 1024);
  EXPECT_EQ(conn.chunks.held(), 100u);
}

TEST(RtmpChunkReader, UnfinishedMessagesHoldAtMostFourMebibytesOverAllChunkStreams) {
  // Chunks one byte short of 1 MiB; then on stream after stream a 1 MiB
  // message, all of it but its last byte.
  const Bytes almost = pattern(kMaxInMessage - 1);
  const Bytes chunk_size = hex("02 000000 000004 01 00000000 000FFFFF");
  Bytes wire = chunk_size;
  std::vector<std::size_t> header_at;
  for (int id = 3; id < 8; ++id) {
    header_at.push_back(wire.size());
    for (const Bytes& part : {Bytes{static_cast<std::uint8_t>(id)}, hex("000000 100000 09 01000000"), almost}) {
      wire.insert(wire.end(), part.begin(), part.end());
    }
  }
  TestStream conn(wire);
  RtmpFailure f = expect_failure(conn);
  EXPECT_EQ(f.kind, RtmpFailure::Kind::failed);
  EXPECT_EQ(f.text, "The server left more than 4 MiB of messages unfinished");
  EXPECT_EQ(conn.consumed(), header_at[4] + 12) << "four held, the fifth refused at its header";
  EXPECT_EQ(conn.chunks.held(), 4 * almost.size());
  EXPECT_EQ(expect_failure(conn).text, f.text) << "the reader is spent";

  // Finished messages are let go: one after another they never add up.
  Bytes whole = chunk_size;
  for (int id = 3; id < 9; ++id) {
    for (const Bytes& part : {Bytes{static_cast<std::uint8_t>(id)}, hex("000000 100000 09 01000000"), almost,
                              Bytes{static_cast<std::uint8_t>(0xC0 | id), 0x2A}}) {
      whole.insert(whole.end(), part.begin(), part.end());
    }
  }
  TestStream many(whole);
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(expect_message(many).payload.size(), std::size_t{kMaxInMessage}) << i;
    EXPECT_EQ(many.chunks.held(), 0u);
  }
}

TEST(RtmpChunkReader, AtMostSixtyFourChunkStreamIdsAreKept) {
  // Ids 64 to 127 in the two-byte form, each with a whole message: kept,
  // and read again later without a new id; id 128 is one too many.
  Bytes wire;
  for (int low = 0; low < 64; ++low) {
    wire = cat({wire, Bytes{0, static_cast<std::uint8_t>(low)}, hex("000000 000001 14 00000000 2A")});
  }
  wire = cat({wire, hex("C0 00 2A"), hex("00 40 000000 000001 14 00000000 2B")});
  TestStream conn(wire);
  for (int i = 0; i < 65; ++i) ASSERT_EQ(expect_message(conn).payload, hex("2A")) << i;
  EXPECT_EQ(conn.chunks.stream_count(), kMaxInStreams);
  RtmpFailure f = expect_failure(conn);
  EXPECT_EQ(f.kind, RtmpFailure::Kind::failed);
  EXPECT_EQ(f.text, "The server used more than 64 chunk streams");
  EXPECT_EQ(conn.chunks.stream_count(), kMaxInStreams);
}

TEST(RtmpChunkReader, AStepEndsByItsLimitsWhileControlMessagesKeepComing) {
  // Ten thousand pings, every one there at once: a read never waits, so
  // only the limits looked at before each read can end the step.
  Bytes flood;
  const Bytes ping = hex("02 000000 000006 04 00000000 0006 01020304");
  for (int i = 0; i < 10000; ++i) flood.insert(flood.end(), ping.begin(), ping.end());
  struct Case {
    const char* what;
    bool past_deadline;
    RtmpFailure::Kind kind;
  };
  for (const Case& c : {Case{"the deadline has passed", true, RtmpFailure::Kind::timed_out},
                        Case{"a stop gives it up", false, RtmpFailure::Kind::given_up}}) {
    SCOPED_TRACE(c.what);
    TestStream conn(flood);
    int asked = 0;
    if (c.past_deadline) {
      conn.read_until = RtmpClock::now() - std::chrono::milliseconds(1);
    } else {
      conn.give_up = [&asked] { return ++asked > 100; };
    }
    RtmpFailure f = expect_failure(conn);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_LT(conn.consumed(), flood.size() / 50) << "the step did not run on through the flood";
  }
}

}  // namespace
}  // namespace vade::video
