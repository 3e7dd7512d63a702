// The text the program puts on the wire to streaming servers, byte for
// byte, and the helpers it is built from.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "broadcast/stream/server_connection.h"
#include "broadcast/stream/stream_sender.h"
#include "broadcast/stream/stream_titles.h"
#include "platform/text.h"
#include "settings/settings.h"

namespace vade::broadcast {
namespace {

using settings::ServerSettings;
using settings::ServerType;

TEST(ServerText, MountPath) {
  const struct {
    std::string_view mount, path;
  } cases[] = {
      {"vade", "/vade"},
      {"/vade", "/vade"},
      {"", "/"},
      {"   ", "/"},
      {"  stream  ", "/stream"},
      {"/a\r\nX-Evil: 1", "/aX-Evil: 1"},  // no line break reaches the request line
      {"\tmo\x01unt", "/mount"},
  };
  for (const auto& c : cases) EXPECT_EQ(mount_path(c.mount), c.path) << c.mount;
}

TEST(ServerText, Base64) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"source:hack me", "c291cmNlOmhhY2sgbWU="},
      {"\xff\xfe\xfd", "//79"},
      {std::string_view("\0\0", 2), "AAA="},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::base64_encode(c.in), c.out) << c.in;
}

TEST(ServerText, StripCrlf) {
  const struct {
    std::string_view in, out;
  } cases[] = {
      {"My Station   ", "My Station"},
      {"Two\r\nLines", "Two  Lines"},
      {"a\nb\rc", "a b c"},
      {"\r\n padded \r\n", "padded"},
      {"\xC2\xA0" "nbsp\xE2\x80\x83", "nbsp"},  // Unicode white space too
      {"tab\tkept", "tab\tkept"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_crlf(c.in), c.out) << c.in;
}

TEST(ServerText, RequestFieldDropsControlCharacters) {
  EXPECT_EQ(request_field("  radio.example.com\r\n"), "radio.example.com");
  EXPECT_EQ(request_field("ho\x7fst"), "host");
  EXPECT_EQ(request_field(std::string_view("us\0er", 5)), "user");
  EXPECT_EQ(first_line("HTTP/1.0 200 OK\r\nrest"), "HTTP/1.0 200 OK\r");
  EXPECT_EQ(first_line("no end"), "no end");
}

ServerSettings station() {
  ServerSettings s;
  s.host = "  radio.example.com ";
  s.port = 8000;
  s.password = "hack me";
  s.mount = "vade";
  s.username = " source ";
  s.station_name = "My\r\nStation   ";
  s.genre = "Zembo";
  s.url = "http://example.com/";
  s.is_public = true;
  return s;
}

TEST(ServerText, IcyHeaders) {
  ServerSettings s = station();
  EXPECT_EQ(icy_headers(s, 130),
            "content-type:audio/mpeg\r\n"
            "icy-name:My  Station\r\n"
            "icy-genre:Zembo\r\n"
            "icy-url:http://example.com/\r\n"
            "icy-pub:1\r\n"
            "icy-br:130\r\n"
            "\r\n");
  s.is_public = false;
  EXPECT_NE(icy_headers(s, 64).find("icy-pub:0\r\nicy-br:64\r\n\r\n"), std::string::npos);
}

TEST(ServerText, ShoutcastPasswordLine) {
  const struct {
    ServerType type;
    std::uint32_t sid;
    std::string_view line;
  } cases[] = {
      {ServerType::shoutcast2, 0, "hack me\r\n"},
      {ServerType::shoutcast2, 1, "hack me\r\n"},
      {ServerType::shoutcast2, 3, "hack me:#3\r\n"},
      {ServerType::shoutcast1, 3, "hack me\r\n"},  // version 1 has no stream ids
  };
  for (const auto& c : cases) {
    ServerSettings s = station();
    s.server_type = c.type;
    s.sid = c.sid;
    EXPECT_EQ(shoutcast_password_line(s), c.line) << c.sid;
  }
}

TEST(ServerText, IcecastSourceRequest) {
  ServerSettings s = station();
  s.server_type = ServerType::icecast;
  EXPECT_EQ(icecast_source_request(s, 130, 1),
            "SOURCE /vade HTTP/1.0\r\n"
            "Host: radio.example.com:8000\r\n"
            "Authorization: Basic c291cmNlOmhhY2sgbWU=\r\n"
            "User-Agent: VORELL-Vade/0.8.0\r\n"
            "Content-Type: audio/mpeg\r\n"
            "Ice-Name: My  Station\r\n"
            "Ice-Genre: Zembo\r\n"
            "Ice-Url: http://example.com/\r\n"
            "Ice-Public: 1\r\n"
            "Ice-Bitrate: 130\r\n"
            "Ice-Audio-Info: ice-bitrate=130;ice-channels=1\r\n"
            "\r\n");
  s.mount = "";
  EXPECT_TRUE(icecast_source_request(s, 128, 2).starts_with("SOURCE / HTTP/1.0\r\n"));
}

TEST(ServerText, TitleRequests) {
  const std::string title = "Artist & Title";
  ServerSettings s = station();
  s.server_type = ServerType::shoutcast1;
  EXPECT_EQ(title_request(title, s),
            "GET /admin.cgi?pass=hack%20me&mode=updinfo&song=Artist%20%26%20Title HTTP/1.0\r\n"
            "Host: radio.example.com:8000\r\n"
            "User-Agent: Mozilla/5.0 (VORELL Vade)\r\n"
            "\r\n");
  s.server_type = ServerType::shoutcast2;
  s.sid = 2;
  EXPECT_EQ(title_request(title, s),
            "GET /admin.cgi?sid=2&pass=hack%20me&mode=updinfo&song=Artist%20%26%20Title "
            "HTTP/1.0\r\n"
            "Host: radio.example.com:8000\r\n"
            "User-Agent: Mozilla/5.0 (VORELL Vade)\r\n"
            "\r\n");
  s.server_type = ServerType::icecast;
  EXPECT_EQ(title_request(title, s),
            "GET /admin/metadata?mount=%2Fvade&mode=updinfo&song=Artist%20%26%20Title "
            "HTTP/1.0\r\n"
            "Host: radio.example.com:8000\r\n"
            "Authorization: Basic c291cmNlOmhhY2sgbWU=\r\n"
            "User-Agent: VORELL-Vade/0.8.0\r\n"
            "\r\n");
}

TEST(ServerText, TitleTargets) {
  settings::Settings s;
  s.server = station();
  auto extra = [](std::string name, bool enabled, std::string host) {
    settings::ExtraOutput out;
    out.name = std::move(name);
    out.enabled = enabled;
    out.server.host = std::move(host);
    out.server.station_name = "ignored";
    out.server.is_public = false;
    return out;
  };
  s.extra_outputs = {extra("Off", false, "a.example"), extra("Blank", true, " \t "),
                     extra("Backup", true, "b.example")};
  const auto targets = title_targets(s);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].label, "Main");
  EXPECT_EQ(targets[0].server, s.server);
  EXPECT_EQ(targets[1].label, "Backup");
  EXPECT_EQ(targets[1].server.host, "b.example");
  // An extra output speaks with the main server's station details.
  EXPECT_EQ(targets[1].server.station_name, s.server.station_name);
  EXPECT_TRUE(targets[1].server.is_public);

  // The main server is a target whatever its host.
  EXPECT_EQ(title_targets(settings::Settings{}).size(), 1u);
}

}  // namespace
}  // namespace vade::broadcast
