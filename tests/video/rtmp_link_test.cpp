// A video destination of the settings turned into the target its sender
// publishes to, every text a destination that cannot be used gives, and a
// server's words with every spelling of the key taken out.
#include "video/rtmp_link.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "common/files.h"
#include "json/value.h"

namespace vade::video {
namespace {

// Builds a destination with its leading flag set to true and the four texts as given, so each case
// below differs only in name, kind, link and key.
settings::VideoDest dest(std::string name, std::string kind, std::string url, std::string key) {
  return settings::VideoDest{true, std::move(name), std::move(kind), std::move(url), std::move(key)};
}

TEST(RtmpLink, UsableDestinations) {
  struct Case {
    settings::VideoDest dest;
    std::string name, host;
    std::uint16_t port;
    bool tls;
    std::string app, key, tc_url;
  };
  // Read across, the rows show a default port of 1935 for rtmp and 443 for rtmps, padded names,
  // links and keys trimmed, an empty name replaced by the kind, trailing slashes dropped from the
  // app, a leading plus or zeros accepted in the port, an upper-case scheme accepted, and a tc_url
  // rebuilt with a lower-case scheme and an explicit port.
  const Case cases[] = {
      // The key as the link's last segment.
      {dest("Main", "custom", "rtmp://live.example.com/app/s3cr3t", ""), "Main", "live.example.com", 1935,
       false, "app", "s3cr3t", "rtmp://live.example.com:1935/app"},
      // With a key given, the whole path is the app.
      {dest("Main", "custom", "rtmp://live.example.com/app/s3cr3t", "mine"), "Main", "live.example.com",
       1935, false, "app/s3cr3t", "mine", "rtmp://live.example.com:1935/app/s3cr3t"},
      {dest("Backup", "custom", "rtmps://ingest.example.com:8443/live//", "k"), "Backup",
       "ingest.example.com", 8443, true, "live", "k", "rtmps://ingest.example.com:8443/live"},
      // Kinds with a default link; an empty name is the kind.
      {dest("", "youtube", "", " abcd-efgh "), "youtube", "a.rtmp.youtube.com", 1935, false, "live2",
       "abcd-efgh", "rtmp://a.rtmp.youtube.com:1935/live2"},
      {dest(" \t", "facebook", "  ", "FB-1"), "facebook", "live-api-s.facebook.com", 443, true, "rtmp",
       "FB-1", "rtmps://live-api-s.facebook.com:443/rtmp"},
      // A link of its own beats the kind's default.
      {dest(" Studio ", "youtube", " rtmp://b.example.net/live2/x ", ""), "Studio", "b.example.net", 1935,
       false, "live2", "x", "rtmp://b.example.net:1935/live2"},
      {dest("S", "custom", "rtmps://10.0.0.5/a/b/c", ""), "S", "10.0.0.5", 443, true, "a/b", "c",
       "rtmps://10.0.0.5:443/a/b"},
      {dest("S", "custom", "rtmp://h:+65535/a", "k"), "S", "h", 65535, false, "a", "k", "rtmp://h:65535/a"},
      {dest("S", "custom", "RTMPS://h:00443/a", "k"), "S", "h", 443, true, "a", "k", "rtmps://h:443/a"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_rtmp_target(c.dest);
    // The streamed message is evaluated only when the assertion fails, that is when the variant
    // holds the error text, so std::get cannot throw here and the failure shows the reason the
    // link was refused.
    ASSERT_TRUE(std::holds_alternative<RtmpTarget>(parsed)) << c.dest.url << " " << std::get<std::string>(parsed);
    const RtmpTarget& t = std::get<RtmpTarget>(parsed);
    EXPECT_EQ(t.name, c.name) << c.dest.url;
    EXPECT_EQ(t.host, c.host) << c.dest.url;
    EXPECT_EQ(t.port, c.port) << c.dest.url;
    EXPECT_EQ(t.tls, c.tls) << c.dest.url;
    EXPECT_EQ(t.app, c.app) << c.dest.url;
    EXPECT_EQ(t.key, c.key) << c.dest.url;
    EXPECT_EQ(t.tc_url, c.tc_url) << c.dest.url;
  }
}

TEST(RtmpLink, UnusableDestinationsSayWhyBehindTheirName) {
  const std::string needs_app =
      "The server link needs the app part, like rtmp://a.rtmp.youtube.com/live2";
  struct Case {
    settings::VideoDest dest;
    std::string text;
  };
  // Each text is the name, or the kind when the name is blank, then a colon and the reason; a port
  // is refused when empty, above 65535, holding a non-digit, a bare plus or a minus, and a blank
  // key with no last segment to take it from asks for the key, while a key with no app segment
  // before it asks for the app.
  const Case cases[] = {
      {dest("A", "custom", "rtmp://host:/app/k", ""), "A: Bad port in the server link"},
      {dest("A", "custom", "rtmp://host:65536/app/k", ""), "A: Bad port in the server link"},
      {dest("A", "custom", "rtmp://host:19x5/app/k", ""), "A: Bad port in the server link"},
      {dest("A", "custom", "rtmp://host:+/app/k", ""), "A: Bad port in the server link"},
      {dest("A", "custom", "rtmp://host:-1/app/k", ""), "A: Bad port in the server link"},
      {dest("A", "custom", "rtmp://:1935/app/k", ""), "A: The server link has no address"},
      {dest("A", "custom", "rtmp:///app/k", ""), "A: The server link has no address"},
      {dest("A", "custom", "http://host/app/k", ""), "A: The server link must start with rtmp:// or rtmps://"},
      {dest("A", "custom", "rtmpx://host/app/k", ""), "A: The server link must start with rtmp:// or rtmps://"},
      {dest("A", "custom", "rtmp://host", ""), "A: Add the stream key"},
      {dest("A", "custom", "rtmp://host/app", ""), "A: Add the stream key"},
      {dest("A", "custom", "rtmp://host/app/", " "), "A: Add the stream key"},
      {dest("A", "custom", "rtmp://host//k", ""), "A: " + needs_app},
      {dest("A", "custom", "rtmp://host", "k"), "A: " + needs_app},
      {dest("A", "custom", "rtmp://host///", "k"), "A: " + needs_app},
      // Only kinds with a default link may leave it empty.
      {dest("Mine", "custom", "", "k"), "Mine: The server link must start with rtmp:// or rtmps://"},
      {dest("", "youtube", "rtmp://:1/a", "k"), "youtube: The server link has no address"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_rtmp_target(c.dest);
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.dest.url;
    EXPECT_EQ(std::get<std::string>(parsed), c.text) << c.dest.url;
  }
}

// The page hides the key by the same rule, from the same table.
TEST(RtmpLink, EverySpellingOfTheKeyInAServersWordsBecomesAnEllipsis) {
  // Each row holds key, text, want and why; want is the text as it should read with the key taken
  // out.
  const json::Value table = json::parse(testing::read_bytes(VADE_KEY_SPELLINGS));
  ASSERT_TRUE(table.is_array());
  // An empty table would let the loop below pass without checking anything, so it is refused
  // first.
  ASSERT_FALSE(table.items.empty());
  for (const json::Value& row : table.items) {
    const std::string& key = row.find("key")->text;
    const std::string& text = row.find("text")->text;
    // why names the case, so a failure says which spelling of the key slipped through.
    EXPECT_EQ(without_key(text, key), row.find("want")->text)
        << row.find("why")->text << ": " << key << " in " << text;
  }
}

}  // namespace
}  // namespace vade::video
