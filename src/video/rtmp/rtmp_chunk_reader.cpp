/*
 * Puts RTMP messages back together from incoming chunk bytes, using a state machine that take
 * drives. Each chunk goes through the phases first (one basic-header byte), header (the rest of
 * the basic and message header), extended (four more bytes, when needed) and payload. Header bytes
 * gather in head_ until head_need_ is reached. end_of_header then stores the fields in the chunk
 * stream's state and checks the limits. It either hands a message back or sets payload_left_. A
 * part-read payload stays in its stream's state between chunks, so streams can interleave, and
 * held_ sums those parts.
 */
#include "video/rtmp/rtmp_chunk_reader.h"

#include <algorithm>
#include <utility>

namespace vade::video {
namespace {

constexpr std::uint32_t kExtendedMark = 0xFFFFFF;
// The message header length for each format (the top two bits of the first byte): 11 bytes for
// type 0, 7 for type 1, 3 for type 2, none for type 3.
constexpr std::size_t kHeaderLength[4] = {11, 7, 3, 0};

// Reads any number of bytes as a big-endian integer: {0x01, 0x02, 0x03} gives 0x010203.
std::uint32_t be(std::span<const std::uint8_t> b) {
  std::uint32_t v = 0;
  for (std::uint8_t byte : b) v = (v << 8) | byte;
  return v;
}

std::uint32_t le32(std::span<const std::uint8_t> b) {
  return b[0] | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
}

}  // namespace

std::size_t RtmpChunkReader::wanted() const {
  // In the payload phase it never asks past the chunk's end, so the next chunk header's bytes stay
  // in the caller's stream.
  if (phase_ == Phase::payload) return std::min(payload_left_, kInPiece);
  return head_need_ - head_have_;
}

void RtmpChunkReader::set_chunk_size(std::uint32_t size) {
  // The top bit is masked off and 0 is lifted to 1. The min with chunk_size_ in end_of_header
  // therefore never gives a payload chunk of length zero.
  chunk_size_ = std::max<std::uint32_t>(size & 0x7FFFFFFF, 1);
}

const ChunkStreamState* RtmpChunkReader::stream(std::uint32_t id) const {
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

RtmpChunkReader::Taken RtmpChunkReader::fail(std::string text) {
  failure_ = std::move(text);
  // Every later take returns this same text, because take looks at failure_ before anything else.
  return failure_;
}

RtmpMessage RtmpChunkReader::finish(ChunkStreamState& s) {
  // The finished payload leaves held_. The moved-from vector is reset so the stream's next message
  // starts empty.
  held_ -= s.payload.size();
  RtmpMessage message{s.type_id, std::move(s.payload)};
  s.payload = {};
  return message;
}

RtmpChunkReader::Taken RtmpChunkReader::take(std::span<const std::uint8_t>& in) {
  if (!failure_.empty()) return failure_;
  for (;;) {
    if (phase_ == Phase::payload) {
      if (in.empty()) return {};
      ChunkStreamState& s = streams_.at(id_);
      const std::size_t n = std::min(in.size(), payload_left_);
      s.payload.insert(s.payload.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
      in = in.subspan(n);
      held_ += n;
      payload_left_ -= n;
      if (payload_left_ > 0) return {};
      phase_ = Phase::first;
      // The chunk is done but the message is not, so the loop reads the next chunk header from
      // what is left of `in`.
      if (s.payload.size() < s.message_length) continue;
      return finish(s);
    }

    if (head_have_ < head_need_) {
      if (in.empty()) return {};
      const std::size_t n = std::min(in.size(), head_need_ - head_have_);
      std::copy_n(in.begin(), n, head_.begin() + static_cast<std::ptrdiff_t>(head_have_));
      in = in.subspan(n);
      head_have_ += n;
      if (head_have_ < head_need_) return {};
    }

    // head_[0] stays in place through every phase until end_of_header sets head_have_ back to 0,
    // so the format can be read here each time.
    const unsigned format = head_[0] >> 6;
    switch (phase_) {
      case Phase::first: {
        const std::uint32_t low = head_[0] & 0x3F;
        // Low bits 0 and 1 mark two- and three-byte basic headers. Any other value is the id in a
        // one-byte header. Example: first byte 0x43 gives format 1, basic_ 1, head_need_ 1 + 7 =
        // 8.
        basic_ = low == 0 ? 2 : low == 1 ? 3 : 1;
        head_need_ = basic_ + kHeaderLength[format];
        phase_ = Phase::header;
        break;
      }
      case Phase::header: {
        const std::uint32_t low = head_[0] & 0x3F;
        // The two longer forms add 64, and the three-byte form stores its low byte first. Example:
        // bytes 0x01, 0x10, 0x01 give 0x01 * 256 + 0x10 + 64 = 336.
        id_ = low == 0 ? head_[1] + 64u : low == 1 ? head_[2] * 256u + head_[1] + 64u : low;
        std::uint32_t timestamp_field = 0;
        if (format <= 2) {
          timestamp_field = be(std::span(head_).subspan(basic_, 3));
        } else if (const ChunkStreamState* s = stream(id_)) {
          timestamp_field = s->timestamp_field;
        }
        if (timestamp_field == kExtendedMark) {
          // Its value is not needed, only read over.
          head_need_ += 4;
          phase_ = Phase::extended;
          break;
        }
        [[fallthrough]];
      }
      case Phase::extended: {
        Taken done = end_of_header();
        // A monostate means end_of_header has set the payload phase, so the loop goes on to read
        // the payload from the rest of `in`.
        if (!std::holds_alternative<std::monostate>(done)) return done;
        break;
      }
      case Phase::payload:
        break;
    }
  }
}

RtmpChunkReader::Taken RtmpChunkReader::end_of_header() {
  auto it = streams_.find(id_);
  if (it == streams_.end()) {
    // Only a new id counts toward the cap; chunks on known ids never fail here.
    if (streams_.size() >= kMaxInStreams) {
      return fail("The server used more than " + std::to_string(kMaxInStreams) + " chunk streams");
    }
    it = streams_.emplace(id_, ChunkStreamState{}).first;
  }
  ChunkStreamState& s = it->second;
  const unsigned format = head_[0] >> 6;
  const std::span<const std::uint8_t> header = std::span(head_).subspan(basic_, kHeaderLength[format]);
  // Type 2 updates only the timestamp field. Type 1 also updates the length and type id, and type
  // 0 also updates the message stream id. Type 3 keeps every stored field.
  if (format <= 2) s.timestamp_field = be(header.subspan(0, 3));
  if (format <= 1) {
    s.message_length = be(header.subspan(3, 3));
    s.type_id = header[6];
  }
  if (format == 0) s.message_stream_id = le32(header.subspan(7, 4));
  head_have_ = 0;
  head_need_ = 1;
  phase_ = Phase::first;

  // This runs on every header with the stored length, so a type-3 chunk is checked too, before any
  // of its payload is held.
  if (s.message_length > kMaxInMessage) {
    return fail("The server sent a message of " + std::to_string(s.message_length) + " bytes, more than 1 MiB");
  }
  if (s.payload.size() >= s.message_length) {
    // Nothing more to come: an empty message, or one a new header cut short.
    return finish(s);
  }
  // One chunk's payload is the rest of the message, cut at chunk_size_. Example: a 300-byte
  // message at chunk size 128 comes as 128, 128 and then 44 bytes.
  const std::size_t left = std::min<std::size_t>(s.message_length - s.payload.size(), chunk_size_);
  // The whole chunk is counted before any of it arrives. take adds at most payload_left_, so held_
  // never goes above kMaxInHeld.
  if (held_ + left > kMaxInHeld) {
    return fail("The server left more than " + std::to_string(kMaxInHeld >> 20) + " MiB of messages unfinished");
  }
  payload_left_ = left;
  phase_ = Phase::payload;
  return {};
}

}  // namespace vade::video
