/*
 * Pulls the audio out of transport stream pieces in three stages, all kept in the caller's
 * TsState. PID 0 packets give the program map's PID from the PAT. That PID's packets give the
 * audio PID and codec from the PMT. That audio PID's packets then give PES payload, appended to
 * the output. Each stage starts only once the one before has set its flag, and the PMT is read
 * only until it names an audio stream. Audio bytes are appended only after the first PES start, so
 * a stream joined mid-packet drops its leading fragment.
 */
#include "broadcast/relay/ts_demux.h"

namespace vade::broadcast {

namespace {

using Bytes = const std::uint8_t*;

// The 13-bit PID is the low five bits of the first byte and all of the second; e.g. 0x41 0x00
// gives 0x100.
std::uint16_t pid13(Bytes p) { return static_cast<std::uint16_t>(((p[0] & 0x1F) << 8) | p[1]); }

// The section a table packet's payload points to, after its pointer field;
// empty when the pointer points past the payload.
std::basic_string_view<std::uint8_t> section_of(Bytes payload, std::size_t size) {
  if (size == 0) return {};
  // The pointer field counts the bytes after itself, so a pointer of 0 gives skip 1 and the
  // section starts right after it.
  const std::size_t skip = 1 + std::size_t{payload[0]};
  if (skip > size) return {};
  return {payload + skip, size - skip};
}

void read_pat(Bytes payload, std::size_t size, TsState& s) {
  const auto sec = section_of(payload, size);
  // Table header (8 bytes), then the first program: number and PID.
  if (sec.size() < 12) return;
  // Bytes 8–9 hold the program number and bytes 10–11 its map PID; only the first listed program
  // is used.
  s.pmt_pid = pid13(sec.data() + 10);
  s.pat_seen = true;
}

void read_pmt(Bytes payload, std::size_t size, TsState& s) {
  const auto sec = section_of(payload, size);
  if (sec.size() < 12) return;
  const std::size_t section_length = ((sec[1] & 0x0F) << 8) | sec[2];
  // program_info_length gives the descriptor bytes to pass before the stream loop, which begins at
  // byte 12.
  const std::size_t program_info_length = ((sec[10] & 0x0F) << 8) | sec[11];
  // section_length counts from byte 3 and includes the 4 CRC bytes.
  std::size_t end = 3 + section_length;
  // The end is clamped both ways, so a section_length too small for the CRC or larger than the
  // received bytes cannot drive reads past the view; e.g. section_length 30 gives end 29.
  end = end >= 4 ? end - 4 : 0;
  if (end > sec.size()) end = sec.size();
  std::size_t at = 12 + program_info_length;
  // Each stream entry is 5 bytes (type, PID in bytes 1–2, info length in 3–4), followed by that
  // many descriptor bytes.
  while (at + 5 <= end) {
    const std::uint8_t type = sec[at];
    // Types 3 and 4 are MPEG audio and 15 is ADTS AAC; the first matching entry wins.
    if (type == 3 || type == 4 || type == 15) {
      s.audio_pid = pid13(sec.data() + at + 1);
      s.mpeg_audio = type != 15;
      s.pmt_seen = true;
      return;
    }
    const std::size_t es_info_length = ((sec[at + 3] & 0x0F) << 8) | sec[at + 4];
    at += 5 + es_info_length;
  }
}

void read_audio(Bytes payload, std::size_t size, bool start, TsState& s, std::string& out) {
  if (start) {
    // A PES start must open with the 00 00 01 prefix. Byte 8 is the optional header's length, so
    // the payload begins at 9 plus it; e.g. a 5-byte PTS header puts it at 14.
    if (size < 9 || payload[0] != 0 || payload[1] != 0 || payload[2] != 1) return;
    const std::size_t header = 9 + std::size_t{payload[8]};
    if (header > size) return;
    out.append(reinterpret_cast<const char*>(payload + header), size - header);
    s.in_pes = true;
    return;
  }
  // Continuation packets are appended whole, once any start has been seen.
  if (s.in_pes) out.append(reinterpret_cast<const char*>(payload), size);
}

}  // namespace

bool looks_like_ts(std::string_view piece) {
  // Needs at least two full packets (376 bytes), with sync bytes opening the first two.
  return piece.size() > 375 && static_cast<std::uint8_t>(piece[0]) == 0x47 &&
         static_cast<std::uint8_t>(piece[kTsPacketSize]) == 0x47;
}

void demux_ts(std::string_view piece, TsState& s, std::string& out) {
  const auto* data = reinterpret_cast<Bytes>(piece.data());
  const std::size_t packets = piece.size() / kTsPacketSize;
  for (std::size_t i = 0; i < packets; ++i) {
    Bytes p = data + i * kTsPacketSize;
    // Packets without the sync byte or without the payload flag 0x10 are skipped.
    if (p[0] != 0x47 || !(p[3] & 0x10)) continue;
    std::size_t offset = 4;
    if (p[3] & 0x20) {
      // The adaptation length is at byte 4; e.g. length 7 puts the payload at 12 with 176 bytes,
      // and 182 leaves 1 byte.
      if (p[4] > 182) continue;
      offset = 5 + std::size_t{p[4]};
    }
    Bytes payload = p + offset;
    const std::size_t size = kTsPacketSize - offset;
    const std::uint16_t pid = pid13(p + 1);
    // The unit-start flag marks where a table section or PES packet begins.
    const bool start = (p[1] & 0x40) != 0;
    if (pid == 0) {
      if (start) read_pat(payload, size, s);
    } else if (s.pat_seen && pid == s.pmt_pid && !s.pmt_seen) {
      if (start) read_pmt(payload, size, s);
    } else if (s.pmt_seen && pid == s.audio_pid) {
      read_audio(payload, size, start, s, out);
    }
  }
}

}  // namespace vade::broadcast
