// The relay's playlist texts without a network: the stream link of a .pls
// or .m3u body, relative links, the master playlist's variant, and which
// pieces a reading of a media playlist queues.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broadcast/relay/hls_reader.h"
#include "broadcast/relay/relay_playlists.h"

namespace vade::broadcast {
namespace {

TEST(ReadPlaylistLink, FindsTheFirstStreamLink) {
  struct Case {
    const char* text;
    std::optional<std::string> link;
  } cases[] = {
      {"[playlist]\nNumberOfEntries=1\nFile1=http://s:8000/live\nTitle1=Radio\nLength1=-1\n", "http://s:8000/live"},
      {"[playlist]\r\nFile1=  https://a/b  \r\n", "https://a/b"},
      {"FILE2=http://upper/key", "http://upper/key"},
      {"file=http://bare/key", "http://bare/key"},
      {"Title1=http://not/this\nFile1=http://this", "http://this"},
      {"#EXTM3U\n#EXTINF:-1,Radio\nhttp://s/x\nhttp://s/y\n", "http://s/x"},
      {"\n\n   https://spaced/line   \n", "https://spaced/line"},
      {"http://a/?x=1", "http://a/?x=1"},
      {"url=http://a/b", std::nullopt},
      {"#http://in/a/comment", std::nullopt},
      {"HTTP://CAPS/scheme\nFile1=Https://mixed", std::nullopt},
      {"File1=ftp://other/scheme\nFile2=/relative.mp3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_playlist_link(c.text), c.link);
  }
}

TEST(ResolveLink, MakesLinksAbsoluteAgainstThePlaylist) {
  struct Case {
    const char* base;
    const char* link;
    const char* resolved;
  } cases[] = {
      {"http://h/a/b.m3u8", "https://x/y.ts", "https://x/y.ts"},
      {"https://h/a/b.m3u8", "//cdn/x.ts", "https://cdn/x.ts"},
      {"https://h:8443/a/b.m3u8?t=1", "/x.ts", "https://h:8443/x.ts"},
      {"http://h/a/b.m3u8", "seg1.ts", "http://h/a/seg1.ts"},
      {"http://h/live/list.m3u8?token=1/2", "seg1.ts", "http://h/live/seg1.ts"},
      {"http://h/a/", "s.ts", "http://h/a/s.ts"},
      {"http://h/", "s.ts", "http://h/s.ts"},
      {"http://h", "s.ts", "http://h/s.ts"},
      {"http://h?x=/y", "s.ts", "http://h/s.ts"},
      {"http://h", "/s.ts", "http://h/s.ts"},
      {"http://h/a/b.m3u8", "../c/s.ts", "http://h/a/../c/s.ts"},
      {"http://h/a/b.m3u8", "HTTP://x/y", "http://h/a/HTTP://x/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.link);
    EXPECT_EQ(resolve_link(c.base, c.link), c.resolved);
  }
}

// The variant with the lowest BANDWIDTH is chosen, the first one on a tie. In the second case
// big.m3u8 with 999999999 wins over the two without a readable number. In the third, the quoted
// comma in CODECS and AVERAGE-BANDWIDTH are not misread, and +900 is read as 900, below 901. Other
// tags and comments may stand between a variant tag and its address, and a tag with no address
// after it gives none.
TEST(ChooseVariant, PlaysTheLowestBandwidth) {
  struct Case {
    const char* text;
    std::optional<std::string> variant;
  } cases[] = {
      {"#EXTM3U\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"mp4a.40.2\"\nhi.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=64000\nlo-first.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=64000\nlo-second.m3u8\n",
       "lo-first.m3u8"},
      // No bandwidth, or an unreadable one, counts as the largest.
      {"#EXT-X-STREAM-INF:CODECS=\"mp4a.40.2\"\nnone.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=12k\nbad.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=999999999\nbig.m3u8\n",
       "big.m3u8"},
      {"#EXT-X-STREAM-INF:CODECS=\"a,b\",AVERAGE-BANDWIDTH=1, BANDWIDTH=+900\nplus.m3u8\n"
       "#EXT-X-STREAM-INF:BANDWIDTH=901\nmore.m3u8\n",
       "plus.m3u8"},
      {"#EXT-X-STREAM-INF:BANDWIDTH=5\n#EXT-X-MEDIA:TYPE=AUDIO\n# a comment\nafter-tags.m3u8\n", "after-tags.m3u8"},
      // An address without a variant tag before it is not a variant.
      {"loose.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=7\ntagged.m3u8\nloose2.m3u8\n", "tagged.m3u8"},
      {"#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=5\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(hls::choose_variant(c.text), c.variant);
  }
}

// The sequence numbers in the queue, in order, so the tests can compare queues as plain lists.
std::vector<std::uint64_t> queued(const hls::MediaPlaylist& list) {
  std::vector<std::uint64_t> seqs;
  for (const auto& p : list.queue) seqs.push_back(p.seq);
  return seqs;
}

// A live media playlist with target duration 4, the optional extra tags, and count pieces numbered
// from first; live_list(100, 5), for example, lists seg100.ts to seg104.ts.
std::string live_list(std::uint64_t first, int count, const char* extra = "") {
  std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n" + std::string(extra) +
                     "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
  for (int i = 0; i < count; ++i) {
    text += "#EXTINF:4.0,\nseg" + std::to_string(first + i) + ".ts\n";
  }
  return text;
}

TEST(ParseMediaPlaylist, LiveStartsThreePiecesBackAndQueuesEachPieceOnce) {
  hls::MediaPlaylist list;
  list.playlist_url = "http://h/live/index.m3u8?token=9";
  // On the first reading (true), five live pieces numbered 100 to 104 queue only the last three,
  // 102 to 104, and seg102.ts is resolved against the playlist's directory with the query dropped.
  parse_media_playlist(list, live_list(100, 5), true);
  EXPECT_EQ(queued(list), (std::vector<std::uint64_t>{102, 103, 104}));
  EXPECT_EQ(list.queue.front().url, "http://h/live/seg102.ts");
  EXPECT_FALSE(list.ended);
  EXPECT_EQ(list.target, std::chrono::seconds(4));

  // With the queue emptied, a reload listing 101 to 105 still adds only 105, so the list remembers
  // the last number it queued apart from the queue itself; reading the same text again adds
  // nothing.
  list.queue.clear();
  parse_media_playlist(list, live_list(101, 5), false);
  EXPECT_EQ(queued(list), (std::vector<std::uint64_t>{105}));
  parse_media_playlist(list, live_list(101, 5), false);
  EXPECT_EQ(queued(list), (std::vector<std::uint64_t>{105})) << "a reload with nothing new adds nothing";

  // A short live list starts at its beginning; a later reading never skips.
  hls::MediaPlaylist short_list;
  // Two pieces are fewer than three, so both are queued; the next reading lists 9 to 14 and all
  // six are added, none skipped, though that list is longer than three.
  parse_media_playlist(short_list, live_list(7, 2), true);
  EXPECT_EQ(queued(short_list), (std::vector<std::uint64_t>{7, 8}));
  parse_media_playlist(short_list, live_list(9, 6), false);
  EXPECT_EQ(queued(short_list), (std::vector<std::uint64_t>{7, 8, 9, 10, 11, 12, 13, 14}));
}

TEST(ParseMediaPlaylist, FinishedPlaylistStartsAtItsBeginning) {
  hls::MediaPlaylist list;
  list.playlist_url = "http://h/vod.m3u8";
  // A list with an end tag is queued from its first piece. With no media-sequence tag, numbering
  // starts at 0, and CRLF line ends are read like LF.
  parse_media_playlist(list, "#EXTM3U\n#EXTINF:2,\r\na.ts\r\n#EXTINF:2,\nb.ts\n#EXT-X-ENDLIST\n", true);
  EXPECT_EQ(queued(list), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(list.queue.back().url, "http://h/b.ts");
  EXPECT_TRUE(list.ended);

  // Numbers stop at the top one: what would follow it is left out.
  hls::MediaPlaylist top;
  // The first piece gets the largest 64-bit number, so b.ts would overflow and is not queued; a
  // later reading adds nothing past it either.
  parse_media_playlist(top, "#EXT-X-MEDIA-SEQUENCE:18446744073709551615\na.ts\nb.ts\n#EXT-X-ENDLIST\n", true);
  EXPECT_EQ(queued(top), (std::vector<std::uint64_t>{18446744073709551615u}));
  parse_media_playlist(top, "#EXT-X-MEDIA-SEQUENCE:18446744073709551615\na.ts\n", false);
  EXPECT_EQ(queued(top).size(), 1u);

  hls::MediaPlaylist long_vod;
  // With an end tag even six pieces are all queued, instead of starting three back.
  parse_media_playlist(long_vod, live_list(50, 6, "#EXT-X-ENDLIST\n"), true);
  EXPECT_EQ(queued(long_vod).size(), 6u);
}

// Each case puts one tag before an end tag and a single piece, which is still queued. The target
// duration is held to 1 to 30 seconds, cut to whole seconds, and may have spaces and a leading +;
// an empty, negative or too large value leaves 6 seconds. The media sequence takes a plain number
// with spaces or a +, and otherwise numbering starts at 0.
TEST(ParseMediaPlaylist, TagValues) {
  struct Case {
    const char* line;
    std::uint64_t first_seq;
    std::chrono::seconds target;
  } cases[] = {
      {"#EXT-X-TARGETDURATION:0", 0, std::chrono::seconds(1)},
      {"#EXT-X-TARGETDURATION:60", 0, std::chrono::seconds(30)},
      {"#EXT-X-TARGETDURATION:6.5", 0, std::chrono::seconds(6)},
      {"#EXT-X-TARGETDURATION: +12 ", 0, std::chrono::seconds(12)},
      {"#EXT-X-TARGETDURATION:-3", 0, std::chrono::seconds(6)},
      {"#EXT-X-TARGETDURATION:", 0, std::chrono::seconds(6)},
      {"#EXT-X-TARGETDURATION:99999999999999999999999", 0, std::chrono::seconds(6)},
      {"#EXT-X-MEDIA-SEQUENCE:+42", 42, std::chrono::seconds(6)},
      {"#EXT-X-MEDIA-SEQUENCE:  17  ", 17, std::chrono::seconds(6)},
      {"#EXT-X-MEDIA-SEQUENCE:+", 0, std::chrono::seconds(6)},
      {"#EXT-X-MEDIA-SEQUENCE:-4", 0, std::chrono::seconds(6)},
      {"#EXT-X-MEDIA-SEQUENCE:12abc", 0, std::chrono::seconds(6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    hls::MediaPlaylist list;
    list.playlist_url = "http://h/x.m3u8";
    parse_media_playlist(list, std::string(c.line) + "\n#EXT-X-ENDLIST\na.ts\n", true);
    ASSERT_EQ(list.queue.size(), 1u);
    EXPECT_EQ(list.queue.front().seq, c.first_seq);
    EXPECT_EQ(list.target, c.target);
  }
}

}  // namespace
}  // namespace vade::broadcast
