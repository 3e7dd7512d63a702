// The web-page source's addresses and page scripts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "platform/text.h"
#include "video/webpage/webpage_commands.h"

namespace vade::video {
namespace {

TEST(WebPageAddress, HttpAndHttpsOnlyWithHttpsForABareName) {
  struct Case {
    const char* text;
    std::optional<std::string> url;
  };
  // "localhost:8080" is read as a host and port, not as a scheme named localhost.
  const Case cases[] = {
      {"example.com", "https://example.com/"},
      {"  example.com/a b\t", "https://example.com/a%20b"},
      {"\u00A0example.com:8080/x\u3000", "https://example.com:8080/x"},
      {"http://127.0.0.1:81/p?q=1#f", "http://127.0.0.1:81/p?q=1#f"},
      {"HTTPS://example.com", "https://example.com/"},
      {"HtTp://example.com", "http://example.com/"},
      {"localhost:8080", "https://localhost:8080/"},
      // Every other scheme, in any case.
      {"file:///etc/passwd", std::nullopt},
      {"FILE:///etc/passwd", std::nullopt},
      {"File:/etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"data:text/html,x", std::nullopt},
      {"chrome://settings", std::nullopt},
      {"about:blank", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"ws://example.com/", std::nullopt},
      // Nothing that parses as an address.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"http://", std::nullopt},
      {"https://exa mple.com", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(web_page_address(c.text), c.url) << c.text;
  }
}

// Scroll distances are clamped to -3000..3000 and written in plain decimals with no exponent, so
// 1e-7 becomes 0.0000001. Both -0 and NaN are written as 0.
TEST(WebPageScripts, NumbersAreClampedAndWrittenPlain) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double dy;
    const char* script;
  };
  const Case scrolls[] = {
      {120, "window.scrollBy(0,120)"},      {-12.5, "window.scrollBy(0,-12.5)"},
      {0.25, "window.scrollBy(0,0.25)"},    {1e9, "window.scrollBy(0,3000)"},
      {-1e300, "window.scrollBy(0,-3000)"}, {-0.0, "window.scrollBy(0,0)"},
      {1e-7, "window.scrollBy(0,0.0000001)"}, {nan, "window.scrollBy(0,0)"},
  };
  for (const Case& c : scrolls) EXPECT_EQ(scroll_script(c.dy), c.script) << c.dy;

  // x and y are clamped to 0..1 and scaled by innerWidth and innerHeight, so 7 becomes 1 and -3
  // and NaN become 0. rfind at position 0 checks the prefix.
  const std::string click = click_script(0.25, 7);
  EXPECT_EQ(click.rfind("(function(){var X=0.25*innerWidth,Y=1*innerHeight,e=", 0), 0u) << click;
  EXPECT_NE(click.find("['pointerdown','mousedown','pointerup','mouseup']"), std::string::npos);
  EXPECT_EQ(click_script(-3, nan).rfind("(function(){var X=0*innerWidth,Y=0*innerHeight,", 0), 0u);
  EXPECT_EQ(std::string(kPlayScript).rfind("document.querySelectorAll('video')", 0), 0u);
}

// The screenshot arrives as Base64 text.
TEST(WebPageFrame, Base64DecodesWhatEncodesAndRefusesTheRest) {
  // These round trips cover lengths 0 to 3, which is every padding case, and binary bytes with a
  // NUL, which is why the length 5 is given explicitly.
  for (std::string_view bytes : {std::string_view(""), std::string_view("f"), std::string_view("fo"),
                                 std::string_view("foo"), std::string_view("\xff\xd8\xff\0\x01", 5)}) {
    EXPECT_EQ(platform::base64_decode(platform::base64_encode(bytes)), std::string(bytes));
  }
  // '/' decodes in the standard alphabet.
  EXPECT_EQ(platform::base64_decode("//79"), "\xff\xfe\xfd");
  // These are refused: wrong padding, padding at the start or middle, data after padding, a
  // character outside the alphabet, and a trailing newline.
  for (const char* text : {"Zg=", "Z===", "Zg=a", "=AAA", "AA==AAAA", "Zm9v!AAA", "Zm9v\n"}) {
    EXPECT_EQ(platform::base64_decode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace vade::video
