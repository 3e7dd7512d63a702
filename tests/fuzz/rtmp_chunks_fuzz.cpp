// libFuzzer target for the RTMP chunk reader, fed as the publisher feeds
// it: arbitrary server bytes through the chunk layer, which answers the
// control messages and reads whole messages until the bytes run out or
// the server breaks a rule.
//
// The first byte picks how the stream hands the rest over (in pieces of 1
// to 256 bytes). Whatever comes, the reader keeps at most kMaxInHeld bytes
// of unfinished messages and kMaxInStreams chunk streams, no message is
// longer than kMaxInMessage, no read asks for more than a piece, and
// reading in pieces gives the same messages, answers and end as reading in
// one. The reader alone, handed spans longer than it wants, finds the same
// messages too. A broken property aborts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "video/rtmp/rtmp_chunks.h"
#include "video/rtmp_test_stream.h"

namespace {

using namespace vade::video;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "rtmp_chunks_fuzz: %s\n", what);
  std::abort();
}

struct Outcome {
  std::vector<RtmpMessage> messages;
  std::string end;  // the failure's text
  std::vector<test::Bytes> answers;
};

Outcome read_all(const test::Bytes& bytes, std::size_t piece) {
  test::TestStream conn(bytes, piece);
  Outcome out;
  for (;;) {
    auto read = rtmp_read_message(conn);
    if (conn.chunks.held() > kMaxInHeld) fault("more unfinished bytes held than the bound");
    if (conn.chunks.stream_count() > kMaxInStreams) fault("more chunk streams kept than the bound");
    if (conn.largest_ask > kInPiece) fault("a read asked for more than a piece");
    if (auto* failure = std::get_if<RtmpFailure>(&read)) {
      out.end = failure->text;
      break;
    }
    RtmpMessage& message = std::get<RtmpMessage>(read);
    if (message.payload.size() > kMaxInMessage) fault("a message over 1 MiB");
    out.messages.push_back(std::move(message));
  }
  if (conn.consumed() > bytes.size()) fault("read past the end");
  out.answers = std::move(conn.writes);
  return out;
}

// The reader without the chunk layer, handed `piece` bytes at a time
// whatever it wants; Set Chunk Size applied as the chunk layer does. The
// messages the chunk layer keeps to itself are left out.
std::vector<RtmpMessage> take_all(const test::Bytes& bytes, std::size_t piece, std::string& end) {
  RtmpChunkReader reader;
  std::vector<RtmpMessage> out;
  for (std::size_t at = 0; at < bytes.size();) {
    std::span<const std::uint8_t> in(bytes.data() + at, std::min(piece, bytes.size() - at));
    const std::size_t offered = in.size();
    while (!in.empty()) {
      RtmpChunkReader::Taken taken = reader.take(in);
      if (auto* broken = std::get_if<std::string>(&taken)) {
        end = *broken;
        return out;
      }
      auto* message = std::get_if<RtmpMessage>(&taken);
      if (message == nullptr) break;
      const auto& p = message->payload;
      const bool handled = (message->type_id == rtmp_type::set_chunk_size && p.size() >= 4) ||
                           (message->type_id == rtmp_type::user_control && p.size() >= 6 && p[1] == 6) ||
                           message->type_id == rtmp_type::window_ack_size ||
                           (message->type_id == rtmp_type::set_peer_bandwidth && p.size() >= 4);
      if (message->type_id == rtmp_type::set_chunk_size && p.size() >= 4) {
        reader.set_chunk_size((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3]);
      }
      if (!handled) out.push_back(std::move(*message));
    }
    if (!in.empty()) fault("the reader left bytes it was handed");
    at += offered;
  }
  return out;
}

bool same(const std::vector<RtmpMessage>& a, const std::vector<RtmpMessage>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].type_id != b[i].type_id || a[i].payload != b[i].payload) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const test::Bytes bytes(data + 1, data + size);
  const Outcome whole = read_all(bytes, SIZE_MAX);
  const Outcome pieces = read_all(bytes, std::size_t{data[0]} + 1);
  if (whole.end != pieces.end) fault("pieces end otherwise than one read");
  if (!same(whole.messages, pieces.messages)) fault("pieces give other messages");
  if (whole.answers != pieces.answers) fault("pieces give other answers");

  std::string end;
  const std::vector<RtmpMessage> taken = take_all(bytes, std::size_t{data[0]} * 97 + 1, end);
  if (!same(whole.messages, taken)) fault("the reader alone finds other messages");
  // Where the chunk layer did not run out of bytes, the server broke a rule.
  const bool broke = whole.end != "end of stream";
  if (broke ? end != whole.end : !end.empty()) fault("the reader alone ends otherwise");
  return 0;
}
