// HlsReader against HLS streams ffmpeg makes at test time, served on
// loopback (plain and TLS): the audio it hands on is checked against what
// ffmpeg itself takes out of the same pieces.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "broadcast/relay/hls_reader.h"
#include "broadcast/relay/relay_playlists.h"
#include "common/files.h"
#include "common/http_peer.h"

namespace vade::broadcast {
namespace {

using namespace std::chrono_literals;
using vade::testing::command_output;
using vade::testing::HttpPeer;
using vade::testing::read_bytes;
using vade::testing::TempDir;
using vade::testing::TestAuthority;
using vade::testing::write_bytes;
namespace fs = std::filesystem;

// Runs ffmpeg with quiet logging and no stdin, failing the current test non-fatally on a non-zero
// exit status. It returns standard output, which the copy commands below fill with raw audio.
std::string run_ffmpeg(const std::string& args) {
  int status = 0;
  std::string out = command_output("ffmpeg -nostdin -hide_banner -loglevel error " + args, &status);
  EXPECT_EQ(status, 0) << args;
  return out;
}

// Both copy the audio stream without re-encoding into a raw stream on stdout. For MP3 the Xing
// header and the ID3v2 tag are turned off, so the bytes can be compared directly with what the
// reader hands on.
constexpr const char* kAdtsCopy = "-map 0:a -c copy -f adts";
constexpr const char* kMp3Copy = "-map 0:a -c copy -f mp3 -write_xing 0 -id3v2_version 0";

// Everything a reader hands on, and the answer that ended it.
struct Drained {
  std::string bytes;
  // Result of the final read: 0 at a clean end, or a negative error such as -EIO.
  long last = 0;
};

Drained drain(platform::ByteSource& source) {
  Drained d;
  std::uint8_t buf[3000];
  for (;;) {
    const long n = source.read(buf, sizeof buf);
    if (n <= 0) {
      d.last = n;
      return d;
    }
    d.bytes.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
}

// Counts s0.ts, s1.ts and so on, up to the first missing number.
int count_pieces(const fs::path& dir) {
  int n = 0;
  while (fs::exists(dir / ("s" + std::to_string(n) + ".ts"))) ++n;
  return n;
}

// Pieces made by ffmpeg: AAC and MP3 in transport stream pieces of one
// second, fragmented MP4, and raw ADTS and MP3.
class HlsReaderTest : public ::testing::Test {
 protected:
  // One temporary folder serves the whole suite, so pieces one test makes are reused by later
  // tests. TearDownTestSuite deletes it.
  static void SetUpTestSuite() { files_ = new TempDir(); }

  // Makes one set of pieces the first time a test of this process needs
  // it: "aac", "mp3" and "fmp4" streams, or "raw" pieces.
  static void need(const std::string& set) {
    const fs::path root = files_->path();
    // An existing folder marks the set as made, so ffmpeg runs at most once per set in a process.
    if (fs::exists(root / set)) return;
    fs::create_directory(root / set);
    // A ten-second tone at 44100 Hz. With -hls_time 1 this makes about ten one-second pieces, and
    // -hls_list_size 0 keeps every piece in the playlist.
    const std::string tone = "-f lavfi -i sine=frequency=440:duration=10 -ar 44100 ";
    const std::string hls = " -f hls -hls_time 1 -hls_list_size 0 -hls_playlist_type vod ";
    const std::string pieces = "-hls_segment_filename '" + (root / set).string();
    // The quote opened in `pieces` is closed here, after the file pattern is inserted, so paths
    // with spaces survive the shell.
    const std::string list = "' '" + (root / set / "index.m3u8").string() + "'";
    if (set == "aac") {
      run_ffmpeg(tone + "-c:a aac -b:a 64k" + hls + pieces + "/s%d.ts" + list);
      // The same media playlist under three variant names.
      const std::string media = read_bytes(root / "aac/index.m3u8");
      for (const char* name : {"hi.m3u8", "lo1.m3u8", "lo2.m3u8"}) write_bytes(root / "aac" / name, media);
    } else if (set == "mp3") {
      run_ffmpeg(tone + "-c:a libmp3lame -b:a 64k" + hls + pieces + "/s%d.ts" + list);
    } else if (set == "fmp4") {
      run_ffmpeg(tone + "-c:a aac -b:a 64k" + hls + "-hls_segment_type fmp4 " + pieces + "/s%d.m4s" + list);
    } else if (set == "raw") {
      // tagged.mp3 is encoded like raw.mp3 but keeps ID3v2 writing on and gets a title. The raw
      // test expects the reader to hand on the same bytes as raw.mp3.
      const std::string short_tone = "-f lavfi -i sine=frequency=550:duration=2 ";
      run_ffmpeg(short_tone + "-c:a aac -b:a 64k -f adts '" + (root / "raw.aac").string() + "'");
      run_ffmpeg(short_tone + "-c:a libmp3lame -b:a 64k -write_xing 0 -id3v2_version 0 '" + (root / "raw.mp3").string() +
             "'");
      run_ffmpeg(short_tone + "-c:a libmp3lame -b:a 64k -write_xing 0 -metadata title=Tagged '" +
             (root / "tagged.mp3").string() + "'");
    }
  }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }

  void SetUp() override { serve(peer_); }
  // The TLS test sets CURL_CA_BUNDLE. It is cleared after each test so later plain tests don't
  // inherit it.
  void TearDown() override { unsetenv("CURL_CA_BUNDLE"); }

  void serve(HttpPeer& peer) {
    auto& s = peer.server();
    // The mount serves the ffmpeg folders under their own names, and the routes below add
    // generated answers.
    s.set_mount_point("/", files_->path().string());
    // A live playlist of the AAC pieces: five pieces shown, one more
    // appended at each reading until they are all out (or never, while
    // `live_grows_` is false).
    s.Get("/aac/live.m3u8", [this](const httplib::Request&, httplib::Response& res) {
      const int end = live_end_.load();
      const int first = std::max(0, end - 5);
      // With live_end_ at 5 the first reading lists s0 to s4 with media sequence 0 and moves the
      // end to 6. The next reading then lists s1 to s5 with sequence 1. No end tag is ever
      // written, so the playlist stays live.
      std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
      for (int i = first; i < end; ++i) text += "#EXTINF:1.0,\ns" + std::to_string(i) + ".ts\n";
      // Growth stops at the number of pieces on disk, and never happens while live_grows_ is
      // false.
      if (live_grows_ && end < count_pieces(files_->path() / "aac")) ++live_end_;
      res.set_content(text, "application/vnd.apple.mpegurl");
    });
    // A raw ADTS piece behind two ID3v2 tags, the second with a footer.
    s.Get("/id3.aac", [](const httplib::Request&, httplib::Response& res) {
      std::string tag1 = std::string("ID3\x04\x00\x00\x00\x00\x00\x05", 10) + "abcde";
      std::string tag2 = std::string("ID3\x04\x00\x10\x00\x00\x01\x00", 10) + std::string(128, 'p') +
                         std::string("3DI\x04\x00\x10\x00\x00\x01\x00", 10);
      // The expected output is raw.aac alone, so the reader must skip both tags in front of it.
      res.set_content(tag1 + tag2 + read_bytes(files_->path() / "raw.aac"), "audio/aac");
    });
    s.Get("/broken.ts", [](const httplib::Request&, httplib::Response& res) {
      // The response promises 100000 bytes, but the provider writes one byte and returns false,
      // which ends the transfer early as a broken piece.
      res.set_content_provider(100000, "video/mp2t", [](std::size_t, std::size_t, httplib::DataSink& sink) {
        sink.write("\x47", 1);
        return false;
      });
    });
    s.Get("/moved.ts", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/aac/s0.ts"); });
    peer.start();
  }

  // Opens `path` on the peer the way the relay does: its text first.
  std::variant<std::unique_ptr<HlsReader>, std::string> open(const HttpPeer& peer, const std::string& path,
                                                             hls::Timing timing = {},
                                                             const std::atomic<bool>* stop = nullptr) {
    std::string failure;
    // The playlist text is fetched under kPlaylistLimit, then the reader opens on the same URL
    // with it. A failed fetch fails the test and passes an empty text on.
    const auto text = hls::fetch_limited(peer.url(path), hls::kPlaylistLimit, failure);
    EXPECT_TRUE(text) << failure;
    return hls::open_hls(peer.url(path), text.value_or(""), stop, timing);
  }
  std::variant<std::unique_ptr<HlsReader>, std::string> open(const std::string& path) { return open(peer_, path); }

  // Opens a playlist given as text at `path`'s address.
  std::variant<std::unique_ptr<HlsReader>, std::string> open_text(const std::string& path, const std::string& text) {
    // No fetch is made: the given text stands for what `path` serves, and relative entries resolve
    // against its URL.
    return open_hls(peer_.url(path), text, nullptr);
  }

  // Builds an ffmpeg concat input of pieces `from` to `to`-1. For example, pieces("aac", 2, 4)
  // gives 'concat:<dir>/aac/s2.ts|<dir>/aac/s3.ts'.
  static std::string pieces(const char* kind, int from, int to) {
    std::string list;
    for (int i = from; i < to; ++i) {
      list += (i > from ? "|" : "") + (files_->path() / kind / ("s" + std::to_string(i) + ".ts")).string();
    }
    return "'concat:" + list + "'";
  }

  static TempDir* files_;
  HttpPeer peer_;
  // These are atomic because the live route reads and bumps them on the peer's threads while tests
  // set them.
  std::atomic<int> live_end_{5};
  std::atomic<bool> live_grows_{true};
};
TempDir* HlsReaderTest::files_ = nullptr;

// Stops the test unless the result holds a reader, and prints the failure text held instead.
#define ASSERT_OPENED(result)                                                  \
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<HlsReader>>(result))     \
      << std::get<std::string>(result)

TEST_F(HlsReaderTest, AacAndMp3InTransportStreamPiecesPlayToTheEnd) {
  struct Case {
    const char* kind;
    const char* copy;
  } cases[] = {{"aac", kAdtsCopy}, {"mp3", kMp3Copy}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    need(c.kind);
    const std::string playlist = (files_->path() / c.kind / "index.m3u8").string();
    const std::string expected = run_ffmpeg("-i '" + playlist + "' " + c.copy + " -");
    // Ten seconds at 64 kbit/s is about 80000 bytes, so less than 40000 would mean ffmpeg produced
    // too little.
    ASSERT_GT(expected.size(), 40000u);
    auto result = open(std::string("/") + c.kind + "/index.m3u8");
    ASSERT_OPENED(result);
    auto& reader = *std::get<0>(result);
    EXPECT_EQ(reader.kind(), c.kind);
    const Drained d = drain(reader);
    EXPECT_EQ(d.last, 0);
    EXPECT_TRUE(d.bytes == expected) << d.bytes.size() << " bytes against ffmpeg's " << expected.size();
    // Reading again after the end must keep returning 0.
    EXPECT_EQ(reader.read(nullptr, 1), 0) << "the end stays the end";
  }
}

TEST_F(HlsReaderTest, TlsPiecesWithTheTestAuthority) {
  need("aac");
  TestAuthority authority;
  // The last argument, 1, overwrites any earlier value, so TLS requests accept the test
  // authority's certificates.
  setenv("CURL_CA_BUNDLE", authority.ca_file().c_str(), 1);
  HttpPeer tls(authority.cert_file(), authority.key_file());
  serve(tls);
  auto result = open(tls, "/aac/index.m3u8");
  ASSERT_OPENED(result);
  const std::string expected = run_ffmpeg("-i '" + (files_->path() / "aac/index.m3u8").string() + "' " + kAdtsCopy + " -");
  EXPECT_TRUE(drain(*std::get<0>(result)).bytes == expected);
}

TEST_F(HlsReaderTest, MasterPlaylistPlaysTheFirstOfTheLowestBandwidth) {
  need("aac");
  // Two variants tie at the lowest bandwidth, 64000. The first of them, lo1, must be chosen, and
  // hi and lo2 must never be fetched.
  const std::string master =
      "#EXTM3U\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.2\"\nhi.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\"\nlo1.m3u8?x=1\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\"\nlo2.m3u8\n";
  // The master is given as text, so it is never requested. The expected path for lo1 has no query,
  // though its link carries ?x=1.
  auto result = open_text("/aac/master.m3u8?token=abc", master);
  ASSERT_OPENED(result);
  const auto asked = peer_.requests();
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0], "/aac/lo1.m3u8");
  EXPECT_EQ(asked[1], "/aac/s0.ts");
  for (const auto& path : asked) {
    EXPECT_NE(path, "/aac/hi.m3u8");
    EXPECT_NE(path, "/aac/lo2.m3u8");
  }
}

TEST_F(HlsReaderTest, LivePlaylistIsReloadedAsItGrowsThenStops) {
  need("aac");
  // At least eight pieces are needed so that some are added after the first reading.
  const int total = count_pieces(files_->path() / "aac");
  ASSERT_GE(total, 8);
  // The first reading shows pieces 0 to 4: play starts at 2, and every
  // piece the later readings add follows exactly once.
  const std::string expected = run_ffmpeg("-i " + pieces("aac", 2, total) + " " + kAdtsCopy + " -");
  // stall_limit is how long the reader waits without new pieces before giving up.
  hls::Timing timing;
  timing.stall_limit = 1500ms;
  auto result = open(peer_, "/aac/live.m3u8", timing);
  ASSERT_OPENED(result);
  auto& reader = *std::get<0>(result);
  const auto started = std::chrono::steady_clock::now();
  const Drained d = drain(reader);
  // Once growth stops, the reader ends with -EIO and "The stream stopped" rather than a clean end,
  // and later reads keep returning -EIO.
  EXPECT_EQ(d.last, -EIO);
  EXPECT_EQ(reader.failure(), "The stream stopped");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1500ms) << "it waited for new pieces first";
  EXPECT_TRUE(d.bytes == expected) << d.bytes.size() << " bytes against ffmpeg's " << expected.size();
  EXPECT_EQ(reader.read(nullptr, 1), -EIO);
}

TEST_F(HlsReaderTest, StopFlagCutsTheWaitForNewPiecesShort) {
  need("aac");
  // The playlist stays frozen at s0 and s1, so the reader can only wait. The stop flag raised
  // after 500 ms must end that wait.
  live_grows_ = false;
  live_end_ = 2;
  std::atomic<bool> stop{false};
  auto result = open(peer_, "/aac/live.m3u8", {}, &stop);
  ASSERT_OPENED(result);
  auto& reader = *std::get<0>(result);
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(500ms);
    stop = true;
  });
  const auto started = std::chrono::steady_clock::now();
  const Drained d = drain(reader);
  stopper.join();
  // A stop ends with a clean 0, not an error, after the audio that was already listed.
  EXPECT_EQ(d.last, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_GT(d.bytes.size(), 0u);
}

TEST_F(HlsReaderTest, RawPiecesLoseTheirTagsAndSayTheirKind) {
  need("raw");
  struct Case {
    const char* piece;
    const char* kind;
    std::string expected;
  } cases[] = {
      {"/id3.aac", "aac", read_bytes(files_->path() / "raw.aac")},
      {"/tagged.mp3", "mp3", read_bytes(files_->path() / "raw.mp3")},
      {"/raw.mp3", "mp3", read_bytes(files_->path() / "raw.mp3")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.piece);
    // Each piece sits alone in a playlist with an end tag. The tags must be dropped: id3.aac must
    // drain to raw.aac, and tagged.mp3 to raw.mp3.
    auto result = open_text("/list.m3u8", std::string("#EXTM3U\n#EXTINF:2,\n") + c.piece + "\n#EXT-X-ENDLIST\n");
    ASSERT_OPENED(result);
    auto& reader = *std::get<0>(result);
    EXPECT_EQ(reader.kind(), c.kind);
    EXPECT_TRUE(drain(reader).bytes == c.expected);
  }
}

TEST_F(HlsReaderTest, FailureTexts) {
  need("fmp4");
  std::string gone;
  {
    // The peer is started and then destroyed at the end of the scope, so `gone` names a port
    // nothing answers on.
    HttpPeer closed;
    closed.start();
    gone = closed.url("/x.ts");
  }
  struct Case {
    const char* name;
    const char* path;
    std::string text;
    std::string failure;
  } cases[] = {
      {"master without a variant", "/m.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n# nothing\n",
       "That .m3u8 link has no stream in it"},
      {"variant not there", "/m.m3u8", "#EXT-X-STREAM-INF:BANDWIDTH=1\nmissing.m3u8\n", "The server answered 404"},
      {"no pieces", "/m.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-ENDLIST\n",
       "That .m3u8 link has no pieces to play"},
      {"MP4 pieces", "/fmp4/index.m3u8", read_bytes(files_->path() / "fmp4/index.m3u8"),
       "This .m3u8 uses MP4 pieces — use its MP3/AAC link instead"},
      {"piece not there", "/m.m3u8", "#EXTINF:1,\nnone.ts\n#EXT-X-ENDLIST\n", "The server answered 404"},
      {"piece unreachable", "/m.m3u8", "#EXTINF:1,\n" + gone + "\n", "Can't reach that stream"},
      {"piece broken off", "/m.m3u8", "#EXTINF:1,\nbroken.ts\n", "The stream stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = open_text(c.path, c.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_EQ(std::get<std::string>(result), c.failure);
  }
}

TEST_F(HlsReaderTest, AFailedPieceLaterIsAReadError) {
  need("aac");
  // moved.ts redirects to s0.ts, which plays. none.ts answers 404, so that failure only appears as
  // a read error after the first piece's audio.
  auto result = open_text("/m.m3u8", "#EXTINF:1,\nmoved.ts\n#EXTINF:1,\nnone.ts\n#EXT-X-ENDLIST\n");
  ASSERT_OPENED(result);
  auto& reader = *std::get<0>(result);
  const Drained d = drain(reader);
  EXPECT_GT(d.bytes.size(), 0u) << "the redirected first piece plays";
  EXPECT_EQ(d.last, -EIO);
  EXPECT_EQ(reader.failure(), "The server answered 404");
}

}  // namespace
}  // namespace vade::broadcast
