// The transport stream demuxer: pieces made by ffmpeg checked against the
// audio ffmpeg itself takes out of them, and hand-built packets for what
// ffmpeg never writes.
#include <gtest/gtest.h>

#include <string>

#include "broadcast/relay/ts_demux.h"
#include "common/files.h"

namespace vade::broadcast {
namespace {

using vade::testing::command_output;
using vade::testing::read_bytes;
using vade::testing::TempDir;

// Runs ffmpeg quietly; its standard output, or a test failure.
std::string ffmpeg(const std::string& args) {
  int status = 0;
  std::string out = command_output("ffmpeg -nostdin -hide_banner -loglevel error " + args, &status);
  // EXPECT rather than ASSERT, so a failed run still returns whatever ffmpeg printed and the
  // caller carries on; the arguments go into the failure message.
  EXPECT_EQ(status, 0) << args;
  return out;
}

// One case: how ffmpeg builds a transport stream piece, and how ffmpeg copies that piece's audio
// back out as the expected demuxer output.
struct Made {
  const char* name;
  const char* make;     // ffmpeg options making the piece from the inputs
  const char* extract;  // ffmpeg's own copy of the audio, to standard output
  // The value state.mpeg_audio must hold after demuxing; true only for the mp3 case.
  bool mpeg_audio;
};

TEST(DemuxTs, GivesWhatFfmpegTakesOutOfItsOwnPieces) {
  const Made cases[] = {
      {"aac", "-f lavfi -i sine=frequency=440:duration=3 -c:a aac -b:a 96k", "-c copy -f adts", false},
      {"mp3", "-f lavfi -i sine=frequency=440:duration=3 -ar 44100 -c:a libmp3lame -b:a 128k",
       "-c copy -f mp3 -write_xing 0 -id3v2_version 0", true},
      {"video-first",
       "-f lavfi -i testsrc=size=64x48:rate=10:duration=3 -f lavfi -i sine=frequency=660:duration=3 "
       "-map 0:v -map 1:a -c:v mpeg2video -c:a aac",
       "-c copy -f adts", false},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ts = dir / (std::string(c.name) + ".ts");
    ffmpeg(std::string(c.make) + " -f mpegts '" + ts.string() + "'");
    // Maps only the audio of the piece and copies it without re-encoding to "-", so the expected
    // bytes are ffmpeg's own elementary stream of the same audio.
    const std::string expected = ffmpeg("-i '" + ts.string() + "' -map 0:a " + c.extract + " -");
    // Guards against a near-empty extract, which would make the byte-for-byte comparison below say
    // little.
    ASSERT_GT(expected.size(), 10000u);
    const std::string piece = read_bytes(ts);
    ASSERT_TRUE(looks_like_ts(piece));

    TsState state;
    std::string out;
    demux_ts(piece, state, out);
    EXPECT_TRUE(state.pmt_seen);
    EXPECT_EQ(state.mpeg_audio, c.mpeg_audio);
    // EXPECT_TRUE on == rather than EXPECT_EQ keeps megabytes of binary out of the failure
    // message; only the two sizes are printed.
    EXPECT_TRUE(out == expected) << out.size() << " bytes against ffmpeg's " << expected.size();

    // Split in two pieces, the state carries the stream across.
    TsState split_state;
    std::string split;
    // 100 packets of 188 bytes is 18800 bytes, a packet boundary, so the second call starts on a
    // sync byte but in the middle of a PES packet; only the state can carry the pids and the open
    // packet across.
    const std::size_t cut = 100 * kTsPacketSize;
    demux_ts(std::string_view(piece).substr(0, cut), split_state, split);
    demux_ts(std::string_view(piece).substr(cut), split_state, split);
    EXPECT_TRUE(split == expected);
  }
}

// ---- hand-built packets ----

// A transport packet of exactly 188 bytes: payload after an adaptation
// field of stuffing when it is shorter than 184 bytes.
std::string packet(std::uint16_t pid, bool start, std::string_view payload) {
  std::string p;
  p += '\x47';
  // Sets the payload-unit-start bit (0x40) and puts the top bits of the pid in the low bits of the
  // second byte.
  p += static_cast<char>((start ? 0x40 : 0) | (pid >> 8));
  p += static_cast<char>(pid & 0xFF);
  if (payload.size() >= 184) {
    // Adaptation control "payload only" with continuity counter 0; anything past 184 bytes is cut
    // off.
    p += '\x10';
    p.append(payload.substr(0, 184));
    return p;
  }
  // Adaptation control "adaptation field and payload".
  p += '\x30';
  // Header 4 + length byte 1 + field + payload = 188; a 5-byte payload gives a field of 178: one
  // zero flags byte and 177 bytes of 0xFF stuffing. A 183-byte payload gives a field of length 0.
  const std::size_t field = 183 - payload.size();
  p += static_cast<char>(field);
  if (field > 0) {
    p += '\x00';
    p.append(field - 1, '\xFF');
  }
  p.append(payload);
  return p;
}

// Each int keeps only its low 8 bits when cast to char.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

std::string pat(std::uint16_t pmt_pid) {
  // A pointer field of 0, then a PAT with one program; the length 13 counts 5 header bytes, the
  // 4-byte program entry and the 4 bytes in the CRC slot.
  return bytes({0, 0x00, 0xB0, 13, 0, 1, 0xC1, 0, 0, 0, 1, 0xE0 | (pmt_pid >> 8), pmt_pid & 0xFF, 1, 2, 3, 4});
}

struct Stream {
  int type;
  std::uint16_t pid;
  // Number of descriptor bytes (all 0x05) after the entry; only the low 8 bits of the 12-bit
  // length are written.
  int info_length = 0;
};

std::string pmt(std::initializer_list<Stream> streams, int program_info = 0) {
  std::string entries;
  for (const auto& s : streams) {
    entries += bytes({s.type, 0xE0 | (s.pid >> 8), s.pid & 0xFF, 0xF0, s.info_length});
    entries.append(static_cast<std::size_t>(s.info_length), '\x05');
  }
  // 9 fixed bytes after the length field plus the descriptors, entries and CRC; for the first map
  // test: 9 + 4 + (8 + 7 + 5) + 4 = 37.
  const int length = 9 + program_info + static_cast<int>(entries.size()) + 4;
  // Pointer field 0, table id 2, program 1, PCR pid 0x100, then the program-info length the
  // demuxer has to skip.
  std::string s = bytes({0, 0x02, 0xB0, length, 0, 1, 0xC1, 0, 0, 0xE1, 0x00, 0xF0, program_info});
  s.append(static_cast<std::size_t>(program_info), '\x09');
  return s + entries + bytes({1, 2, 3, 4});
}

// A PES packet start: 9 header bytes and five of PTS, then `data`.
std::string pes(std::string_view data) {
  // Stream id 0xC0, length 0, flags saying PTS only, header data length 5; the data starts at byte
  // 14, so the demuxer must use the header length to find it.
  return bytes({0, 0, 1, 0xC0, 0, 0, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1}) + std::string(data);
}

TEST(DemuxTs, TakesTheFirstAudioStreamOfTheProgramMap) {
  // Video and AAC entries carry descriptors and the map has 4 bytes of program info, so the
  // demuxer must skip them to reach the AAC entry at 0x101; the MPEG audio at 0x102 comes later
  // and is ignored.
  const std::string piece = packet(0, true, pat(0x1000)) +
                            packet(0x1000, true, pmt({{0x1B, 0x100, 3}, {0x0F, 0x101, 2}, {0x03, 0x102}}, 4)) +
                            packet(0x100, true, pes("video")) + packet(0x101, true, pes("AAC-1|")) +
                            packet(0x102, true, pes("mp3")) + packet(0x101, false, "AAC-2|") +
                            packet(0x100, false, "more video") + packet(0x101, false, std::string(184, 'x'));
  TsState state;
  std::string out;
  demux_ts(piece, state, out);
  EXPECT_EQ(state.pmt_pid, 0x1000);
  EXPECT_EQ(state.audio_pid, 0x101);
  EXPECT_FALSE(state.mpeg_audio);
  // PES headers are stripped and continuations of the audio pid appended; the 184-byte payload
  // takes packet()'s no-adaptation branch.
  EXPECT_EQ(out, "AAC-1|AAC-2|" + std::string(184, 'x'));

  // A later program map changes nothing; audio goes on in the next piece.
  std::string next;
  demux_ts(packet(0x1000, true, pmt({{0x04, 0x200}})) + packet(0x200, true, pes("other")) +
               packet(0x101, false, "AAC-3"),
           state, next);
  EXPECT_EQ(state.audio_pid, 0x101);
  EXPECT_EQ(next, "AAC-3");
}

TEST(DemuxTs, MpegAudioTypesAndTheProgramAssociationsFirstEntry) {
  // Types 3 and 4 both set mpeg_audio; the type-2 entry before them is not audio and is passed
  // over.
  for (int type : {3, 4}) {
    TsState state;
    std::string out;
    demux_ts(packet(0, true, pat(0x20)) + packet(0x20, true, pmt({{0x02, 0x30}, {type, 0x31}})) +
                 packet(0x31, true, pes("frame")),
             state, out);
    EXPECT_TRUE(state.mpeg_audio);
    EXPECT_EQ(out, "frame");
  }
}

TEST(DemuxTs, SkipsWhatItCannotRead) {
  const std::string tables = packet(0, true, pat(0x20)) + packet(0x20, true, pmt({{0x0F, 0x31}}));
  struct Case {
    const char* name;
    std::string piece;
    std::string out;
  };
  std::string no_payload = packet(0x31, true, pes("hidden"));
  // Byte 3 set to 0x20 means adaptation field only, so the PES inside is never read.
  no_payload[3] = '\x20';  // adaptation field only
  std::string long_field = packet(0x31, false, "zz");
  // An adaptation length of 183 fills the rest of the packet, leaving no payload, so "zz" is
  // dropped.
  long_field[4] = static_cast<char>(183);
  std::string bad_sync = packet(0x31, true, pes("bad sync"));
  // Breaks the 0x47 sync byte.
  bad_sync[0] = '\x46';
  std::string far_pointer = packet(0, true, pat(0x20));
  // pat() is at the end of the packet, so its first byte, the pointer field, sits at 188 − 17 =
  // 171; 200 points beyond the 17 payload bytes, the PAT is not read, and no audio follows.
  far_pointer[188 - pat(0x20).size()] = static_cast<char>(200);  // past the payload's end

  const Case cases[] = {
      {"continuation before any start", tables + packet(0x31, false, "early") + packet(0x31, true, pes("A")), "A"},
      {"start without a PES prefix", tables + packet(0x31, true, "\x01\x02\x03xxxxxxxxx") + packet(0x31, false, "B"), ""},
      {"start shorter than a PES header", tables + packet(0x31, true, bytes({0, 0, 1, 0xC0, 0})), ""},
      {"PES header longer than the payload",
       tables + packet(0x31, true, bytes({0, 0, 1, 0xC0, 0, 0, 0x80, 0x80, 200, 1, 2})), ""},
      {"no payload flag", tables + no_payload, ""},
      {"adaptation field of 183", tables + packet(0x31, true, pes("C")) + long_field, "C"},
      {"adaptation field of 182", tables + packet(0x31, true, pes("D")) + packet(0x31, false, "1"), "D1"},
      {"lost sync byte", tables + bad_sync, ""},
      {"truncated last packet", tables + packet(0x31, true, pes("E")) + packet(0x31, false, "F").substr(0, 187), "E"},
      {"audio before the tables", packet(0x31, true, pes("G")) + tables + packet(0x31, false, "H"), ""},
      {"pointer past the payload", far_pointer + packet(0x20, true, pmt({{0x0F, 0x31}})) + packet(0x31, true, pes("I")), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TsState state;
    std::string out;
    // A fresh state per case: no tables or open PES carry over between cases.
    demux_ts(c.piece, state, out);
    EXPECT_EQ(out, c.out);
  }
}

TEST(LooksLikeTs, NeedsTwoSyncBytesAndMoreThanTwoPackets) {
  const std::string two = packet(0, false, "") + packet(0, false, "");
  // 375 bytes, one short of two full packets, is rejected; 376 bytes is accepted.
  EXPECT_FALSE(looks_like_ts(two.substr(0, 375)));
  EXPECT_TRUE(looks_like_ts(two.substr(0, 376)));
  std::string off = two;
  // The second packet's sync byte, at offset 188, is broken.
  off[188] = 'x';
  EXPECT_FALSE(looks_like_ts(off));
  EXPECT_FALSE(looks_like_ts("ID3"));
}

}  // namespace
}  // namespace vade::broadcast
