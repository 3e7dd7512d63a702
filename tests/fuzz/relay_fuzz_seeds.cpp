// Writes the seed corpora of the relay's fuzz targets into the folder it
// is given: playlist_corpus (.pls and .m3u bodies), hls_corpus (master and
// media playlists), ts_corpus (transport stream packets with tables and
// audio, including the awkward ones the demuxer must skip) and icy_corpus
// (a metadata interval byte, a read size byte, then a stream body with
// metadata blocks).
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "fuzz/fuzz_seeds.h"

namespace {

namespace fs = std::filesystem;
using vade::fuzz::write_seeds;

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

// One 188-byte packet, stuffed through an adaptation field.
std::string packet(int pid, bool start, const std::string& payload) {
  std::string p = bytes({0x47, (start ? 0x40 : 0) | (pid >> 8), pid & 0xFF});
  if (payload.size() >= 184) return p + '\x10' + payload.substr(0, 184);
  const std::size_t field = 183 - payload.size();
  p += '\x30';
  p += static_cast<char>(field);
  if (field > 0) p += '\x00' + std::string(field - 1, '\xFF');
  return p + payload;
}

std::string tables(int audio_type) {
  const std::string pat = bytes({0, 0, 0xB0, 13, 0, 1, 0xC1, 0, 0, 0, 1, 0xF0, 0x00, 1, 2, 3, 4});
  const std::string pmt = bytes({0, 2, 0xB0, 23, 0, 1, 0xC1, 0, 0, 0xE1, 0, 0xF0, 0, 0x1B, 0xE1, 0, 0xF0, 0,
                                 audio_type, 0xE1, 1, 0xF0, 0, 1, 2, 3, 4});
  return packet(0, true, pat) + packet(0x1000, true, pmt);
}

std::string pes(const std::string& data) {
  return bytes({0, 0, 1, 0xC0, 0, 0, 0x80, 0x80, 5, 0x21, 0, 1, 0, 1}) + data;
}

}  // namespace

int main(int argc, char** argv) {
  const auto folder = vade::fuzz::seed_folder(argc, argv);
  if (!folder) return 2;
  const fs::path& root = *folder;

  write_seeds(root / "playlist_corpus",
            {"[playlist]\nNumberOfEntries=2\nFile1=http://radio.example:8000/live\nTitle1=One\nLength1=-1\n"
             "File2=https://radio.example/b\n",
             "#EXTM3U\r\n#EXTINF:-1,Station\r\nhttps://s.example/stream.mp3?x=1\r\n",
             "  file=  http://a/b  \n/relative/x.mp3\n//cdn/x\nseg.ts\n",
             "Title1=http://not/this\nFILE9=HTTP://caps\nhttp://h?x=/y\n"});

  write_seeds(root / "hls_corpus",
            {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.2\"\nhi.m3u8\n"
             "#EXT-X-STREAM-INF:BANDWIDTH=+64000\nlo.m3u8\n#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=1\nx.m3u8\n",
             "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:100\n#EXTINF:6,\ns100.ts\n#EXTINF:6,\n"
             "s101.ts\n#EXTINF:6,\ns102.ts\n#EXTINF:6,\ns103.ts\n#EXTINF:6,\n/abs/s104.ts\n",
             "#EXT-X-TARGETDURATION:6.5\n#EXT-X-MEDIA-SEQUENCE:18446744073709551614\na.ts\nb.ts\nc.ts\n"
             "#EXT-X-ENDLIST\n",
             "#EXT-X-MEDIA-SEQUENCE:+\n#EXT-X-TARGETDURATION:0\n//cdn/a.aac\nhttps://x/b.mp3\n"});

  const std::string aac = tables(0x0F) + packet(0x101, true, pes("\xFF\xF1 adts")) + packet(0x101, false, "more");
  const std::string mp3 = tables(0x03) + packet(0x101, true, pes("\xFF\xFB mp3")) + packet(0x101, false, "more");
  std::string odd = tables(0x0F) + packet(0x101, false, "early") + packet(0x101, true, "no pes prefix");
  std::string long_field = packet(0x101, false, "x");
  long_field[4] = static_cast<char>(183);
  odd += long_field + packet(0x101, true, pes("ok")).substr(0, 100);
  write_seeds(root / "ts_corpus", {aac, mp3, odd});

  // Interval 16, then 16 body bytes and a block of one or two 16-byte rows.
  const std::string title = "StreamTitle='Artist - Song';StreamUrl='';";
  std::string block = title + std::string(48 - title.size(), '\0');
  std::string icy = bytes({16, 7}) + std::string(16, 'a') + bytes({3}) + block + std::string(16, 'b') +
                    bytes({0}) + std::string(16, 'c') + bytes({1}) + "StreamTitle=' x'" + std::string(5, 'd');
  std::string unclosed = bytes({32, 200}) + std::string(32, 'e') + bytes({2}) + "StreamTitle='No end 'here" +
                         std::string(7, ' ') + std::string(32, 'f');
  write_seeds(root / "icy_corpus", {icy, unclosed, bytes({0, 1}) + "plain body"});
  return 0;
}
