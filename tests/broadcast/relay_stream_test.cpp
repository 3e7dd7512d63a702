// The relay's stream client without a network: links, the request bytes,
// the decoder hint, stream titles and the IcyReader over a byte string.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <variant>

#include "broadcast/relay/relay_stream.h"

namespace vade::broadcast {
namespace {

// A null host means path_or_failure holds the expected failure text. The port defaults to 80 or
// 443 by scheme and the path to /. The fragment is dropped and the query kept, bracketed IPv6
// hosts keep their brackets, and CR and LF inside the host are removed. Port 0 and a leading +
// pass, while an empty, signed, non-numeric or over-range port fails.
TEST(RelayAddress, LinksAndTheirFailures) {
  struct Case {
    const char* link;
    const char* host;  // null: the failure below
    int port;
    const char* path_or_failure;
    bool https = false;
  };
  const Case cases[] = {
      {"http://radio.example:8000/vade#vorell=Zembo FM|30", "radio.example", 8000, "/vade"},
      {"  http://radio.example  ", "radio.example", 80, "/"},
      {"https://radio.example/live?x=1#y", "radio.example", 443, "/live?x=1", true},
      {"http://radio.example:+81/a", "radio.example", 81, "/a"},
      {"http://radio.example:0/", "radio.example", 0, "/"},
      {"http://[::1]:8000/vade", "[::1]", 8000, "/vade"},
      {"http://[::1]/vade", "[::1]", 80, "/vade"},
      {"https://[2001:db8::7]", "[2001:db8::7]", 443, "/", true},
      {"http://ra\r\ndio.example/x", "radio.example", 80, "/x"},
      {"http://radio.example:99999/", nullptr, 0, "Bad port in the link"},
      {"http://radio.example:/", nullptr, 0, "Bad port in the link"},
      {"http://radio.example:+/", nullptr, 0, "Bad port in the link"},
      {"http://radio.example:-1/", nullptr, 0, "Bad port in the link"},
      {"http://radio.example:80x/", nullptr, 0, "Bad port in the link"},
      {"http:///vade", nullptr, 0, "The link has no server name"},
      {"http://:8000/vade", nullptr, 0, "The link has no server name"},
      {"http://\r\n/vade", nullptr, 0, "The link has no server name"},
      {"HTTP://radio.example/", nullptr, 0, "The link must start with http:// or https://"},
      {"ftp://radio.example/", nullptr, 0, "The link must start with http:// or https://"},
      {"#http://radio.example/", nullptr, 0, "The link must start with http:// or https://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    const auto got = parse_relay_address(c.link);
    if (c.host == nullptr) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got));
      EXPECT_EQ(std::get<std::string>(got), c.path_or_failure);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<RelayAddress>(got)) << std::get<std::string>(got);
    const RelayAddress& a = std::get<RelayAddress>(got);
    EXPECT_EQ(a.https, c.https);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.port, c.port);
    EXPECT_EQ(a.path, c.path_or_failure);
  }
}

TEST(RelayRequest, ExactBytesNamingTheHostWithoutItsPort) {
  // The request is HTTP/1.0 with Connection: close and Icy-MetaData: 1, which asks the server to
  // interleave title blocks into the audio; the Host header leaves out the port, and the fragment
  // never reaches the path.
  const auto a = std::get<RelayAddress>(parse_relay_address("http://radio.example:8000/vade#vorell=Zembo FM|30"));
  EXPECT_EQ(relay_request(a),
            "GET /vade HTTP/1.0\r\n"
            "Host: radio.example\r\n"
            "User-Agent: VORELL-Vade\r\n"
            "Icy-MetaData: 1\r\n"
            "Accept: */*\r\n"
            "Connection: close\r\n"
            "\r\n");
  const auto v6 = std::get<RelayAddress>(parse_relay_address("http://[::1]:8000/"));
  // For an IPv6 host the brackets stay in the Host header.
  EXPECT_EQ(relay_request(v6).substr(0, 34), "GET / HTTP/1.0\r\nHost: [::1]\r\nUser-");
}

TEST(RelayRequest, OutsideTextCannotAddLines) {
  // relay_request percent-encodes space, CR, LF, tab and DEL in the path and leaves UTF-8 bytes as
  // they are, while the control byte in the host is dropped, so text from the link cannot start a
  // new header line.
  const auto a = std::get<RelayAddress>(
      parse_relay_address("http://radio\x01.example/a b\r\nX-Evil: 1\t\x7f?q=\xC3\xA9"));
  const std::string request = relay_request(a);
  EXPECT_EQ(request.substr(0, request.find("User-Agent")),
            "GET /a%20b%0D%0AX-Evil:%201%09%7F?q=\xC3\xA9 HTTP/1.0\r\nHost: radio.example\r\n");
  // A host set by hand is cleaned as well.
  RelayAddress hand;
  // An address filled in by hand, without parse_relay_address, still has CR and LF taken out of
  // its host when the request is built.
  hand.host = "evil\r\nX: y";
  hand.path = "/";
  EXPECT_NE(relay_request(hand).find("Host: evilX: y\r\n"), std::string::npos);
}

TEST(RelayDecoderHint, ContentTypeFirstThenTheLinkEnd) {
  struct Case {
    const char* type;
    const char* link;
    const char* hint;
  };
  const Case cases[] = {
      {"audio/aacp", "http://h/x", "aac"},
      {"audio/MP4", "http://h/x", "aac"},
      {"application/ogg", "http://h/x.aac", "aac"},
      {"audio/ogg", "http://h/x", "ogg"},
      {"audio/Opus", "http://h/x", "ogg"},
      {"", "http://h/x.ogg", "ogg"},
      {"", "http://h/x.aac#vorell=A|30", "aac"},
      {"", "http://h/x.ogg#vorell=B.aac", "ogg"},
      {"", "http://h/x.AAC", "mp3"},
      {"audio/mpeg", "http://h/x", "mp3"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relay_decoder_hint(c.type, c.link), c.hint) << c.type << " " << c.link;
  }
}

// The title runs from the opening quote to the first "';" or, when there is none, to the last
// quote. Doubled quotes stay as they are and outer spaces are trimmed. An empty or all-space
// title, a missing closing quote, or a missing StreamTitle key gives none.
TEST(IcyStreamTitle, Cases) {
  struct Case {
    const char* text;
    const char* title;  // null: none
  };
  const Case cases[] = {
      {"StreamTitle='Artist - Song';StreamUrl='';", "Artist - Song"},
      {"StreamTitle='  Padded  ';", "Padded"},
      {"StreamTitle='It''s Here';StreamUrl='x';", "It''s Here"},
      {"StreamTitle='No end quote here'", "No end quote here"},
      {"StreamTitle='Last 'quote' wins", "Last 'quote"},
      {"StreamTitle='';StreamUrl='';", nullptr},
      {"StreamTitle='   ';", nullptr},
      {"StreamTitle=no quotes", nullptr},
      {"StreamTitle='unterminated", nullptr},
      {"StreamUrl='http://x';", nullptr},
  };
  for (const Case& c : cases) {
    const auto got = icy_stream_title(c.text);
    if (c.title == nullptr) {
      EXPECT_EQ(got, std::nullopt) << c.text;
    } else {
      EXPECT_EQ(got, std::optional<std::string>(c.title)) << c.text;
    }
  }
}

// C0 bytes including NUL and ESC, DEL, and the UTF-8 form of C1 controls such as U+009B are
// removed, but what follows them stays, so "\x1b[31mRed" becomes "[31mRed". Trimming comes after
// the removal, and a title left empty gives none.
TEST(IcyStreamTitle, ControlCharactersNeverReachTheTitle) {
  using namespace std::string_literals;
  const struct {
    std::string text;
    std::optional<std::string> title;
  } cases[] = {
      {"StreamTitle='41\a\x1b[31mRed\0 Song';"s, "41[31mRed Song"},
      // C1 controls (CSI) and DEL as well; other text stays.
      {"StreamTitle='\xC2\x9B" "2JZembo\x7F \xC3\xA9t\xC3\xA9';", "2JZembo \xC3\xA9t\xC3\xA9"},
      // Trimmed after the controls went.
      {"StreamTitle='\x1b Song \a';", "Song"},
      {"StreamTitle='\a\x1b\0';"s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(icy_stream_title(c.text), c.title) << c.text;
}

// A byte string read in pieces of at most `step` bytes, then an error or
// the end.
class StringSource : public platform::ByteSource {
 public:
  // step caps every read so a test can cut the wire at any byte; at_end is what read returns once
  // the bytes run out, 0 for an end or a negative errno for an error.
  StringSource(std::string bytes, std::size_t step, long at_end = 0)
      : bytes_(std::move(bytes)), step_(step), at_end_(at_end) {}
  long read(std::uint8_t* buf, std::size_t n) override {
    // take is 0 once every byte has been given, and also when n or step is 0.
    const std::size_t take = std::min({n, step_, bytes_.size() - at_});
    if (take == 0) return at_end_;
    std::memcpy(buf, bytes_.data() + at_, take);
    at_ += take;
    return static_cast<long>(take);
  }

 private:
  std::string bytes_;
  std::size_t step_;
  long at_end_;
  std::size_t at_ = 0;
};

// Everything the reader gives, and how it ended.
std::string drain(IcyReader& reader, long& ended) {
  std::string out;
  // The 7-byte buffer makes the reader's reads end at other places than the source's pieces and
  // the metadata blocks.
  std::uint8_t buf[7];
  for (;;) {
    const long n = reader.read(buf, sizeof buf);
    if (n <= 0) {
      ended = n;
      return out;
    }
    out.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  }
}

// An ICY metadata block is one length byte counting 16-byte units, then the text padded with NUL
// bytes. The 41-byte first title text, for example, gives (41 + 15) / 16 = 3 units: the byte 3
// followed by 48 bytes.
std::string block(const std::string& text) {
  const std::size_t blocks = (text.size() + 15) / 16;
  std::string b(1, static_cast<char>(blocks));
  b += text;
  b.append(blocks * 16 - text.size(), '\0');
  return b;
}

TEST(IcyReader, TakesTheMetadataOutAndKeepsTheLastTitle) {
  const std::string body = "0123456789abcdefghij";  // metaint 8: blocks after 8 and 16
  const std::string wire = body.substr(0, 8) + block("StreamTitle='Artist - Song';StreamUrl='';") +
                           body.substr(8, 8) + block("StreamTitle='';StreamUrl='';") + body.substr(16);
  // Source pieces of 1, 3 and 64 bytes fall inside, across and past the blocks, so the reader must
  // carry its place between reads. The second block's empty title leaves the first one in the
  // cell.
  for (std::size_t step : {1u, 3u, 64u}) {
    auto cell = std::make_shared<TitleCell>();
    IcyReader reader(std::make_unique<StringSource>(wire, step), cell, 8);
    long ended = 1;
    EXPECT_EQ(drain(reader, ended), body) << step;
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(cell->get(), "Artist - Song");
  }
}

TEST(IcyReader, EmptyBlocksPassAndZeroMetaintReadsEverything) {
  auto cell = std::make_shared<TitleCell>();
  // With metaint 0 no block is taken out, so even a NUL byte in the audio passes through.
  IcyReader plain(std::make_unique<StringSource>(std::string("ab\0cd", 5), 2), cell, 0);
  long ended = 1;
  EXPECT_EQ(drain(plain, ended), std::string("ab\0cd", 5));

  // With metaint 3, each NUL after three audio bytes is a block of length zero: only that byte is
  // taken out, and the title stays empty.
  IcyReader empty(std::make_unique<StringSource>(std::string("abc\0def\0g", 9), 5), cell, 3);
  EXPECT_EQ(drain(empty, ended), "abcdefg");
  EXPECT_EQ(cell->get(), "");
}

TEST(IcyReader, ErrorsAndAnEndInsideABlockPassThrough) {
  auto cell = std::make_shared<TitleCell>();
  // The source ends with -ETIMEDOUT right at the metadata boundary after four bytes; the reader
  // gives the four audio bytes, then the same negative value.
  IcyReader broken(std::make_unique<StringSource>("abcd", 4, -ETIMEDOUT), cell, 4);
  long ended = 0;
  EXPECT_EQ(drain(broken, ended), "abcd");
  EXPECT_EQ(ended, -ETIMEDOUT);

  // A block cut short ends the stream; its part of a title is not taken.
  IcyReader cut(std::make_unique<StringSource>(std::string("abcd\x02StreamTitle='x'", 18), 64), cell, 4);
  EXPECT_EQ(drain(cut, ended), "abcd");
  EXPECT_EQ(ended, 0);
  EXPECT_EQ(cell->get(), "");
}

}  // namespace
}  // namespace vade::broadcast
