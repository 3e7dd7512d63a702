// Writes the seed corpora of the RTMP fuzz targets into the folder it is
// given, made with the program's own chunk writer and AMF0 encoder, so
// the seeds follow the message layer as it changes:
// chunks_corpus, a piece-size byte then what a server sends (its answers
// to connect and publish behind its control messages, pings, a large
// message in small chunks with an extended timestamp, interleaved chunk
// streams in the long id forms, messages cut short); amf0_corpus, command
// payloads (results, status objects, ECMA arrays, deep nesting, strings
// that are no UTF-8).
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_seeds.h"
#include "video/rtmp/amf0.h"
#include "video/rtmp/rtmp_chunks.h"
#include "video/rtmp_test_stream.h"

namespace {

namespace fs = std::filesystem;
using namespace vade::video;
using test::Bytes;
using vade::fuzz::write_seeds;

AmfValue str(std::string s) { return AmfValue::of_string(std::move(s)); }
AmfValue num(double n) { return AmfValue::of_number(n); }

Bytes amf(const std::vector<AmfValue>& values) {
  Bytes out;
  for (const AmfValue& v : values) amf_encode(v, out);
  return out;
}

AmfValue status(const std::string& level, const std::string& code) {
  return AmfValue::of_object({{"level", str(level)}, {"code", str(code)}, {"description", str("Started.")}});
}

AmfValue nested(int depth) {
  AmfValue v = str("core");
  for (int i = 0; i < depth; ++i) v = AmfValue::of_object({{"in", v}});
  return v;
}

// What a server's messages look like on the wire, with a piece-size byte
// in front.
class Wire {
 public:
  explicit Wire(std::uint8_t piece) : bytes_{piece} {}
  Wire& message(std::uint32_t chunk_stream, std::uint8_t type, std::uint32_t stream, std::uint32_t timestamp,
                const Bytes& payload) {
    test::TestStream out;
    (void)rtmp_write_message(out, chunk_stream, type, stream, timestamp, payload);
    const Bytes b = out.all_written();
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  Wire& raw(const Bytes& b) {
    bytes_.insert(bytes_.end(), b.begin(), b.end());
    return *this;
  }
  Bytes done() const { return bytes_; }

 private:
  Bytes bytes_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto folder = vade::fuzz::seed_folder(argc, argv);
  if (!folder) return 2;
  const fs::path& root = *folder;

  const Bytes connected = amf({str("_result"), num(1), AmfValue::of_object({{"fmsVer", str("FMS/3,0,1,123")}}),
                               status("status", "NetConnection.Connect.Success")});
  const Bytes publishing = amf({str("onStatus"), num(0), AmfValue::of_null(), status("status", "NetStream.Publish.Start")});
  const Bytes big = test::pattern(10'000);
  // The writer cuts every message at 4096 bytes; Set Chunk Size says so.
  const Bytes chunk_4096 = {0, 0, 0x10, 0};

  write_seeds(root / "chunks_corpus",
            {Wire(0)
                 .message(2, rtmp_type::window_ack_size, 0, 0, {0x00, 0x26, 0x25, 0xA0})
                 .message(2, rtmp_type::set_peer_bandwidth, 0, 0, {0x00, 0x26, 0x25, 0xA0, 2})
                 .message(2, rtmp_type::set_chunk_size, 0, 0, chunk_4096)
                 .message(3, rtmp_type::command, 0, 0, connected)
                 .message(5, rtmp_type::command, 1, 0, publishing)
                 .done(),
             Wire(6)
                 .message(2, rtmp_type::user_control, 0, 0, {0, 6, 1, 2, 3, 4})
                 .message(2, rtmp_type::set_chunk_size, 0, 0, chunk_4096)
                 .message(6, rtmp_type::video, 1, 0x01000000, big)
                 .message(2, rtmp_type::user_control, 0, 0, {0, 0, 0, 0, 0, 1})
                 .done(),
             // Default chunks of 128, interleaved, on ids 64 and 320, then
             // a message cut short.
             Wire(40)
                 .raw(test::hex("00 00 000000 000082 14 00000000"))
                 .raw(test::pattern(128, 3))
                 .raw(test::hex("01 00 01 000000 00008C 12 00000000"))
                 .raw(test::pattern(128, 4))
                 .raw(test::hex("C0 00 0102 C1 00 01"))
                 .raw(test::pattern(12, 5))
                 .raw(test::hex("43 000001 000100 09 0102"))
                 .done(),
             // Header formats 1 to 3 after 0, and a Set Chunk Size of 1.
             Wire(255)
                 .raw(test::hex("05 000001 000002 14 03000000 AAAA 45 000002 000003 12 BBBBBB 85 000003 CCCCCC"))
                 .raw(test::hex("02 000000 000004 01 00000000 00000001 03 000000 000003 14 00000000 41 C3 42 C3 43"))
                 .done(),
             // A declared length past 1 MiB, and chunks past the reader's bound.
             Wire(1).raw(test::hex("02 000000 000004 01 00000000 7FFFFFFF 03 000000 200000 14 00000000 0102")).done(),
             Wire(200)
                 .raw(test::hex("02 000000 000004 01 00000000 000FFFFF"))
                 .raw(test::hex("04 000000 100000 09 01000000"))
                 .raw(Bytes(4096, 0x5A))
                 .done()});

  write_seeds(root / "amf0_corpus",
            {connected, publishing,
             amf({str("_error"), num(5), AmfValue::of_null(),
                  AmfValue::of_object({{"level", str("error")}, {"code", str("NetStream.Publish.BadName")},
                                       {"description", str("Stream key \xE2\x80\x94 in use")}})}),
             amf({str("@setDataFrame"), str("onMetaData"),
                  AmfValue::of_ecma_array({{"width", num(1280)}, {"stereo", AmfValue::of_boolean(true)},
                                           {"encoder", str("VORELL Vade")}})}),
             amf({nested(31)}), amf({nested(33)}),
             // A string and a key that are no UTF-8, an Undefined, and a
             // value cut short.
             test::hex("02 0003 41FF42 03 0002 C3A9 06 0001 61 02 0000 0000 09 00 3FF0"),
             test::hex("08 FFFFFFFF 0001 61 05 000009")});
  return 0;
}
