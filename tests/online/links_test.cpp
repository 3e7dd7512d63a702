// What the link commands accept before anything is opened or written.
#include "online/links.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vade::online {
namespace {

// Every accepted name is listed with the exact URL site_page_url must build. Each refused name
// differs from an accepted one only by letter case, a fragment, a missing fragment, a trailing
// space, a leading path, or by being a whole address. So only exact matches of the listed names
// may pass.
TEST(SitePages, OnlyTheListedPagesExactly) {
  const struct {
    const char* page;
    // nullopt marks a page name that must be refused rather than turned into a URL.
    std::optional<std::string> url;
  } cases[] = {
      {"", "https://vorell.example/"},
      {"help.php", "https://vorell.example/help.php"},
      {"account.php", "https://vorell.example/account.php"},
      {"products.php", "https://vorell.example/products.php"},
      {"account.php#streams", "https://vorell.example/account.php#streams"},
      {"pricing.php#streams", "https://vorell.example/pricing.php#streams"},
      {"Help.php", std::nullopt},
      {"ACCOUNT.PHP", std::nullopt},
      {"account.php#plans", std::nullopt},
      {"account.php#", std::nullopt},
      {"pricing.php", std::nullopt},
      {"help.php ", std::nullopt},
      {"/help.php", std::nullopt},
      {"../help.php", std::nullopt},
      {"https://evil.example/", std::nullopt},
  };
  // Streaming the page name after the check makes a failing case name itself in the test output.
  for (const auto& c : cases) EXPECT_EQ(site_page_url(c.page), c.url) << c.page;
}

// The first block uses the short-link host, where exactly one segment of letters, digits and
// hyphens may follow. The second block uses the stream host, where a longer path with dots,
// underscores and slashes is allowed. Both blocks refuse a query, a fragment, percent escapes, a
// port, a look-alike host, user info, plain http and an upper-case scheme.
TEST(WatchLinks, EachSiteWithItsOwnCharacters) {
  const struct {
    std::string url;
    bool ok;
  } cases[] = {
      {"https://tv.vorell.example/kiss-fm-24", true},
      {"https://tv.vorell.example/K", true},
      {"https://tv.vorell.example/", false},
      {"https://tv.vorell.example", false},
      {"https://tv.vorell.example/kiss/fm", false},
      {"https://tv.vorell.example/kiss.fm", false},
      {"https://tv.vorell.example/kiss_fm", false},
      {"https://tv.vorell.example/kiss?x=1", false},
      {"https://tv.vorell.example/kiss fm", false},
      {"https://tv.vorell.example/k\xC3\xA9", false},
      {"https://tv.vorell.example.evil.example/kiss", false},
      {"https://tv.vorell.example@evil.example/kiss", false},
      {"HTTPS://tv.vorell.example/kiss", false},
      {"http://tv.vorell.example/kiss", false},
      {"https://stream.vorell.example/kiss/live_1.m3u8", true},
      {"https://stream.vorell.example/a-b/c.d/e_f/", true},
      {"https://stream.vorell.example//", true},
      {"https://stream.vorell.example/", false},
      {"https://stream.vorell.example/kiss#x", false},
      {"https://stream.vorell.example/kiss?x", false},
      {"https://stream.vorell.example/kiss%20fm", false},
      {"https://stream.vorell.example:8443/kiss", false},
      {"", false},
  };
  // An empty URL must be refused like any other malformed one.
  for (const auto& c : cases) EXPECT_EQ(is_watch_link(c.url), c.ok) << c.url;
}

// The expected bytes are the 8-byte PNG signature plus "IHDR", 12 bytes in all. Only a base64 data
// URL declaring image/png whose decoded bytes start that way may yield them.
TEST(PictureData, OnlyPngBytesInAPngDataAddress) {
  // "\x89PNG\r\n\x1a\n" and "IHDR" in standard Base64.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR";
  // Sixteen Base64 characters make 16 / 4 * 3 = 12 bytes, the same length as png.
  const std::string b64 = "iVBORw0KGgpJSERS";
  const struct {
    std::string url;
    std::optional<std::string> bytes;
  } cases[] = {
      {"data:image/png;base64," + b64, png},
      {"DATA:Image/PNG;BASE64," + b64, png},
      // Line breaks and "=" anywhere are skipped.
      {"data:image/png;base64,iVBORw0K\r\nGgpJ\nSERS==", png},
      {"data:image/png;base64,=iVBO=Rw0KGgpJSERS", png},
      // The URL-safe alphabet, other characters and other forms are refused.
      {"data:image/png;base64,iVBORw0KGgpJSE-S", std::nullopt},
      {"data:image/png;base64,iVBORw0KGgpJSE_S", std::nullopt},
      {"data:image/png;base64,iVBORw0K GgpJSERS", std::nullopt},
      {"data:image/gif;base64,R0lGODlhAQABAAAAACw=", std::nullopt},
      {"data:image/png;base64,R0lGODlhAQABAAAAACw=", std::nullopt},
      {"data:image/png," + b64, std::nullopt},
      {"xdata:image/png;base64," + b64, std::nullopt},
      {"data:image/png;base64,", std::nullopt},
      {"", std::nullopt},
  };
  // The scheme and media type are matched without regard to case, but the base64 marker is
  // required. A GIF payload fails whether it is labelled gif or png, so the decoded bytes are
  // checked as well as the label.
  for (const auto& c : cases) EXPECT_EQ(png_of_data_url(c.url), c.bytes) << c.url;
}

}  // namespace
}  // namespace vade::online
