// The media proxy's pure parts: the page's Range read into the upstream's,
// the link rebuilt from the route, and which addresses may be reached.
#include "video/media_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <limits>

namespace vade::video {
namespace {

// The largest 64-bit offset; the cases next to it show that a range near the top stops at this
// value instead of wrapping round.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Judging by the expected values, an open end, or an end more than 4194303 past the start, is cut
// to start + 4194303, so one upstream piece holds at most 4194304 bytes. For example,
// "bytes=100-99999999" becomes 100 to 4194403. An end that does not read as a number, as in "7-x",
// is treated like an open end. Spaces and a plus sign around the numbers are accepted.
TEST(MediaProxyRange, PageRangesBecomeUpstreamPieces) {
  struct Case {
    const char* header;
    bool usable;
    std::uint64_t start, last;
  };
  const Case cases[] = {
      {"bytes=0-", true, 0, 4194303},
      {"bytes=100-200", true, 100, 200},
      {"bytes=100-99999999", true, 100, 100 + 4194303},
      {"bytes=0-10,20-30", true, 0, 4194303},  // a second range is not read
      {"bytes= +5 - 9 ", true, 5, 9},
      {"bytes=7-x", true, 7, 7 + 4194303},
      {"bytes=18446744073709551614-", true, kMax - 1, kMax},  // saturates
      {"bytes=18446744073709551615-", true, kMax, kMax},
      {"bytes=18446744073709551616-", false, 0, 0},  // beyond 64 bits
      {"bytes=-500", false, 0, 0},                   // a suffix range
      {"Bytes=0-", false, 0, 0},
      {"bytes=5", false, 0, 0},
      {"bytes=-", false, 0, 0},
      {"bytes=1e3-", false, 0, 0},
      {"bytes=0-\x01", false, 0, 0},
      {"bytes=0-\xc3\xa9", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const Case& c : cases) {
    const auto range = usable_range(c.header);
    // ASSERT ends the test at the first case whose usability differs, and the header is printed to
    // name that case; unusable cases then skip the start and last checks.
    ASSERT_EQ(range.has_value(), c.usable) << c.header;
    if (!range) continue;
    EXPECT_EQ(range->start, c.start) << c.header;
    EXPECT_EQ(range->last, c.last) << c.header;
  }
}

// The scheme must be exactly "http" or "https" in lowercase, and a rest that is empty or starts
// with "?" is refused; a bare trailing "?" is dropped from the rebuilt link.
TEST(MediaProxyRange, LinksAreRebuiltFromTheRoute) {
  struct Case {
    const char* scheme;
    const char* rest;
    const char* url;  // nullptr: a bad link
  };
  const Case cases[] = {
      {"https", "example.com/a%20b/live.m3u8", "https://example.com/a%20b/live.m3u8"},
      {"http", "example.com:8080/v.mp4?t=1&x=2", "http://example.com:8080/v.mp4?t=1&x=2"},
      {"http", "example.com/v.mp4?", "http://example.com/v.mp4"},  // a bare "?" adds nothing
      {"https", "", nullptr},
      {"https", "?q=1", nullptr},
      {"HTTPS", "example.com/x", nullptr},
      {"ftp", "example.com/x", nullptr},
  };
  for (const Case& c : cases) {
    // The route is built as {scheme, rest, ""}; its third field is left empty in every case here.
    const auto url = upstream_address({c.scheme, c.rest, ""});
    if (c.url == nullptr) {
      EXPECT_FALSE(url) << c.scheme << " " << c.rest;
    } else {
      ASSERT_TRUE(url) << c.rest;
      EXPECT_EQ(*url, c.url);
    }
  }
  // A link that upstream_address refuses is answered by serve as 400 with the plain-text body "bad
  // link", even when the list of allowed hosts is empty.
  const ProxyAnswer bad = MediaProxy(std::vector<AllowedHost>{}).serve({"https", "", ""});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "bad link");
  EXPECT_EQ(bad.content_type, "text/plain");
}

// Builds a socket address from text: a colon in the text picks IPv6. inet_pton returns 1 on
// success, and EXPECT only marks a bad literal as a failure, so a zeroed address is still
// returned.
sockaddr_storage address(const char* ip, std::uint16_t port) {
  sockaddr_storage s{};
  if (std::strchr(ip, ':') != nullptr) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET6, ip, &in6->sin6_addr), 1) << ip;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, ip, &in->sin_addr), 1) << ip;
  }
  return s;
}

TEST(MediaProxyAddresses, OnlyOutsideAndLanAddressesPass) {
  // The list is comma-separated with spaces trimmed and IPv6 in brackets. "bad", port 0 and port
  // 70000 are dropped, which leaves two entries.
  const std::vector<AllowedHost> listed =
      parse_allowed_hosts(" 127.0.0.1:20001, [::1]:20002,bad,127.0.0.1:0,127.0.0.1:70000");
  ASSERT_EQ(listed.size(), 2u);
  struct Case {
    const char* ip;
    std::uint16_t port;
    bool allowed;
  };
  const Case cases[] = {
      {"93.184.216.34", 80, true},
      {"192.168.1.20", 8080, true},  // LAN
      {"10.0.0.1", 80, true},
      {"2001:db8::1", 443, true},
      {"fd00::1", 443, true},
      {"127.0.0.1", 80, false},
      {"127.1.2.3", 80, false},
      {"0.0.0.0", 80, false},
      {"169.254.169.254", 80, false},
      {"224.0.0.1", 80, false},
      {"255.255.255.255", 80, false},
      {"::1", 80, false},
      {"::", 80, false},
      {"fe80::1", 80, false},
      {"ff02::1", 80, false},
      {"::ffff:127.0.0.1", 80, false},
      {"::ffff:169.254.169.254", 80, false},
      {"::ffff:93.184.216.34", 80, true},
      {"64:ff9b::7f00:1", 80, false},
      {"127.0.0.1", 20001, true},  // listed
      {"127.0.0.1", 20002, false},
      {"0.0.0.0", 20001, false},   // the listed port on another address
      {"::1", 20002, true},
      {"::ffff:127.0.0.1", 20001, false},
  };
  for (const Case& c : cases) {
    const sockaddr_storage s = address(c.ip, c.port);
    // sockaddr_storage is large and aligned enough for either layout, so it can be passed as a
    // generic sockaddr.
    EXPECT_EQ(address_allowed(reinterpret_cast<const sockaddr&>(s), listed), c.allowed)
        << c.ip << ":" << c.port;
  }
}

}  // namespace
}  // namespace vade::video
