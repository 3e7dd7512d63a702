// The song-info card's commands against a local fake of the music
// services: the requests they send, every failure told apart by its
// sentence, the body caps, the time-outs, and which links they open.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/handlers.h"
#include "fixinfo/music_service_fake.h"
#include "fixinfo/song_info_commands.h"
#include "json/value.h"

namespace vade::fixinfo {
namespace {

using namespace std::chrono_literals;
using testing::ClosedPort;
using testing::MusicReply;
using testing::MusicRequest;
using testing::MusicServiceFake;

// The expected failure sentences. call() adds the "error: " prefix. The dash in kTooMany is
// U+2014, and the bytes must match exactly.
const std::string kZmiUnreachable =
    "error: Can't reach Zembo Music Info right now (check the internet)";
const std::string kMusicUnreachable =
    "error: Can't reach the music service right now (check the internet)";
const std::string kZmiUnexpected = "error: ZMI sent something unexpected";
const std::string kMusicUnexpected = "error: The music service sent something unexpected";
const std::string kTooMany = "error: Too many searches for now \u2014 try again in a minute";

// A JSON object of exactly `size` bytes.
std::string json_of_size(std::size_t size) {
  // head is 21 bytes and tail 2, so size must be at least 23. For example, json_of_size(30) pads
  // with 7 x characters.
  const std::string head = R"({"found":true,"pad":")";
  const std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Each test gets a fresh fake, an opener file in its own temporary directory and a fresh set of
// registered commands. The commands read the service URLs at each call, as
// NoReplyIsUnreachableForBothFamilies relies on when it rewrites them mid-test.
class SongInfoWeb : public ::testing::Test {
 protected:
  // The environment is set before the commands are registered, so no command can run against unset
  // URLs.
  void SetUp() override {
    ::setenv("CURL_CA_BUNDLE", fake_.ca_file().c_str(), 1);
    ::setenv("VORELL_ZMI_URL", fake_.url("/zmi").c_str(), 1);
    ::setenv("VORELL_ITUNES_URL", fake_.url("/itunes").c_str(), 1);
    ::setenv("VORELL_TEST_OPENER", opened_.c_str(), 1);
    register_song_info_commands(handlers_);
  }
  // Unsetting the variables keeps later tests in the process from reaching this test's fake after
  // it is gone.
  void TearDown() override {
    for (const char* name :
         {"CURL_CA_BUNDLE", "VORELL_ZMI_URL", "VORELL_ITUNES_URL", "VORELL_TEST_OPENER"}) {
      ::unsetenv(name);
    }
  }

  // The answer's JSON text, or "error: " and the failure sentence (an
  // escaping exception is the command's failure too).
  std::string call(const std::string& name, const std::string& args) {
    // A failure answer and an escaping exception both become "error: " plus their sentence, so
    // every case compares one string.
    try {
      const json::Answer a = handlers_.call(name, json::parse(args));
      return a.kind == json::Answer::Kind::error ? "error: " + a.body : a.body;
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }
  void reply(MusicReply r) { fake_.answer(std::move(r)); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const MusicRequest& r : fake_.requests()) out.push_back(r.target);
    return out;
  }

  MusicServiceFake fake_;
  testing::TempDir dir_;
  // opened_ is initialised from dir_, which works only because dir_ is declared first: members
  // initialise in declaration order.
  std::filesystem::path opened_ = dir_ / "opened.jsonl";
  testing::Handlers handlers_;
};

// An empty {} reply shows each answer's shape: the ZMI search passes it unchanged, the iTunes
// search gives count 0, a ZMI album gives found false and an iTunes album gives the full set of
// null fields. Every request carries the same user agent.
TEST_F(SongInfoWeb, EachCommandSendsItsRequestAndAnswersAnEmptyReplyInItsShape) {
  reply({200, "{}"});
  struct Case {
    const char* command;
    const char* args;
    const char* target;
    const char* answer;
  } cases[] = {
      {"zmi_search", R"({"q":"Bob Marley & The Wailers"})",
       "/zmi/api/v1/search?q=Bob%20Marley%20%26%20The%20Wailers&limit=500", "{}"},
      // Trimmed first; "~" and "." pass as they are.
      {"zmi_search", R"({"q":"\t a.b~c \n"})", "/zmi/api/v1/search?q=a.b~c&limit=500", "{}"},
      {"itunes_search", R"({"q":"ab"})", "/itunes/search?term=ab&entity=album&limit=200",
       R"({"count":0,"found":false,"results":[]})"},
      // One letter, but two bytes.
      {"itunes_search", R"({"q":" é "})", "/itunes/search?term=%C3%A9&entity=album&limit=200",
       R"({"count":0,"found":false,"results":[]})"},
      {"album_details", R"({"source":"zmi","id":42})", "/zmi/api/v1/album?id=42",
       R"({"found":false})"},
      // Any source but exactly "itunes" asks the ZMI service.
      {"album_details", R"({"source":"ITUNES","id":9223372036854775807})",
       "/zmi/api/v1/album?id=9223372036854775807", R"({"found":false})"},
      {"album_details", R"({"source":"itunes","id":-7})", "/itunes/lookup?id=-7&entity=song",
       R"({"artist":null,"cover_url":"","date":null,"found":false,"genre":null,"label":null,)"
       R"("link":null,"title":null,"tracks":[]})"},
  };
  for (const Case& c : cases) {
    // Counting before and after checks that each call made exactly one new request.
    const std::size_t before = fake_.requests().size();
    EXPECT_EQ(call(c.command, c.args), c.answer) << c.command << " " << c.args;
    const auto seen = fake_.requests();
    ASSERT_EQ(seen.size(), before + 1) << c.args;
    EXPECT_EQ(seen.back().target, c.target);
    EXPECT_EQ(seen.back().user_agent, "VORELL-Vade");
  }
}

// The query is trimmed first, including non-ASCII spaces (U+00A0 and U+3000 around "x" leave one
// byte). Anything under two bytes answers {"found":false,"results":[]} without a count key and
// with no request.
TEST_F(SongInfoWeb, SearchesShorterThanTwoBytesAskNobody) {
  reply({200, "{}"});
  for (const char* q : {R"("")", R"("  ")", R"(" a ")", R"("\u00a0x\u3000")"}) {
    const std::string args = std::string(R"({"q":)") + q + "}";
    EXPECT_EQ(call("zmi_search", args), R"({"found":false,"results":[]})") << q;
    EXPECT_EQ(call("itunes_search", args), R"({"found":false,"results":[]})") << q;
  }
  EXPECT_TRUE(fake_.requests().empty());
  // The id is a signed 64-bit integer.
  EXPECT_NE(call("album_details", R"({"source":"zmi","id":9223372036854775808})")
                .find("invalid args `id` for command `album_details`"),
            std::string::npos);
  EXPECT_TRUE(fake_.requests().empty());
}

// The link is built from the id asked for (-3) on the public site, never from the fake's address.
// year is copied to date as a number (1977). Unknown keys such as "extra" and "len" are dropped,
// and a track without track_num gets n null.
TEST_F(SongInfoWeb, ARichZmiAlbumLinksToThePublicSiteWhateverServedIt) {
  reply({200, R"({"found":true,"title":"Exodus","artist":"Bob Marley","year":1977,
    "genre":"Reggae","label":"Island","cover_url":"https://c.example/1.jpg","extra":1,
    "tracks":[{"track_num":1,"title":"Natural Mystic","feat":null,"len":1},{"title":"Jamming"}]})"});
  EXPECT_EQ(call("album_details", R"({"source":"zmi","id":-3})"),
            R"({"artist":"Bob Marley","cover_url":"https://c.example/1.jpg","date":1977,)"
            R"("found":true,"genre":"Reggae","label":"Island",)"
            R"("link":"https://zmi.vorell.net/album/-3","title":"Exodus","tracks":[)"
            R"({"feat":null,"n":1,"title":"Natural Mystic"},{"feat":null,"n":null,"title":"Jamming"}]})");
}

// The ZMI search has its own sentences (429 is the daily limit, other error statuses give their
// number). The album and iTunes commands share the music-service sentences, and for them 403 and
// 429 on a search, or 429 on any album, mean too many searches. A body that is not JSON, empty or
// cut short, is "unexpected".
TEST_F(SongInfoWeb, EveryFailureHasItsOwnSentence) {
  const std::string zmi_search = R"({"q":"ab"})";
  const std::string it_search = R"({"q":"ab"})";
  const std::string zmi_album = R"({"source":"zmi","id":1})";
  const std::string it_album = R"({"source":"itunes","id":1})";
  struct Case {
    const char* what;
    const char* command;
    std::string args;
    MusicReply reply;
    std::string want;
  };
  const Case cases[] = {
      {"zmi 429", "zmi_search", zmi_search, {429, "{}"},
       "error: ZMI daily limit reached \u2014 try again tomorrow"},
      {"zmi 403", "zmi_search", zmi_search, {403, "{}"}, "error: ZMI answered with error 403"},
      {"zmi 500", "zmi_search", zmi_search, {500, "{}"}, "error: ZMI answered with error 500"},
      {"zmi html", "zmi_search", zmi_search, {200, "<html>busy</html>"}, kZmiUnexpected},
      {"zmi empty", "zmi_search", zmi_search, {200, ""}, kZmiUnexpected},
      {"itunes 403", "itunes_search", it_search, {403, "{}"}, kTooMany},
      {"itunes 429", "itunes_search", it_search, {429, "{}"}, kTooMany},
      {"itunes 500", "itunes_search", it_search, {500, "{}"},
       "error: The music service answered with error 500"},
      {"itunes 404", "album_details", it_album, {404, "{}"},
       "error: The music service answered with error 404"},
      {"zmi album 429", "album_details", zmi_album, {429, "{}"}, kTooMany},
      {"zmi album 503", "album_details", zmi_album, {503, "{}"},
       "error: The music service answered with error 503"},
      {"itunes not json", "itunes_search", it_search, {200, "{\"results\":["}, kMusicUnexpected},
      {"zmi album not json", "album_details", zmi_album, {200, "nope"}, kMusicUnexpected},
      // An error status is not read: a body that never comes changes nothing.
      {"error body stalls", "itunes_search", it_search,
       {500, std::string(1000, ' '), "", 0ms, 10, true},
       "error: The music service answered with error 500"},
      // A 3xx that is no redirect is an answer like any other.
      {"300 without location", "zmi_search", zmi_search, {300, "[1]"}, "[1]"},
      {"body breaks off", "zmi_search", zmi_search, {200, json_of_size(5000), "", 0ms, 100},
       "error: The reply broke off while it was read"},
  };
  for (const Case& c : cases) {
    reply(c.reply);
    const std::string got = call(c.command, c.args);
    // The read error carries the client's own words after the sentence.
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.what << ": " << got;
    if (c.want.find("broke off") == std::string::npos) {
      EXPECT_EQ(got, c.want) << c.what;
    }
  }
}

// A chain of five redirects still answers, but six give the unreachable sentence of each family.
// The iTunes search reads {"found":true} as an empty result list.
TEST_F(SongInfoWeb, NoReplyIsUnreachableForBothFamilies) {
  // Redirects are followed, at most five in a row, and only to https.
  auto redirects = [this](int hops) {
    fake_.answer([this, hops](const MusicRequest& r) {
      const int at = r.target.starts_with("/hop/") ? std::stoi(r.target.substr(5)) : 0;
      if (at == hops) return MusicReply{200, R"({"found":true})"};
      return MusicReply{302, "", fake_.url("/hop/" + std::to_string(at + 1))};
    });
  };
  redirects(5);
  EXPECT_EQ(call("zmi_search", R"({"q":"ab"})"), R"({"found":true})");
  EXPECT_EQ(call("itunes_search", R"({"q":"ab"})"), R"({"count":0,"found":false,"results":[]})");
  redirects(6);
  EXPECT_EQ(call("zmi_search", R"({"q":"ab"})"), kZmiUnreachable);
  EXPECT_EQ(call("itunes_search", R"({"q":"ab"})"), kMusicUnreachable);

  const ClosedPort closed;
  // A redirect to plain http, here to a port nobody listens on, also ends as unreachable.
  reply({302, "", "http://127.0.0.1:" + std::to_string(closed.port()) + "/plain"});
  EXPECT_EQ(call("zmi_search", R"({"q":"ab"})"), kZmiUnreachable);
  EXPECT_EQ(call("itunes_search", R"({"q":"ab"})"), kMusicUnreachable);
  // From here on the URLs point at a closed port, so the fake must see no further request.
  const std::size_t asked = fake_.requests().size();

  const std::string nobody = closed.url();
  ::setenv("VORELL_ZMI_URL", nobody.c_str(), 1);
  ::setenv("VORELL_ITUNES_URL", nobody.c_str(), 1);
  EXPECT_EQ(call("zmi_search", R"({"q":"ab"})"), kZmiUnreachable);
  EXPECT_EQ(call("itunes_search", R"({"q":"ab"})"), kMusicUnreachable);
  EXPECT_EQ(call("album_details", R"({"source":"itunes","id":1})"), kMusicUnreachable);
  EXPECT_EQ(fake_.requests().size(), asked);
}

// The ZMI search reads up to 2,000,000 bytes and the other commands 5,000,000. A body of exactly
// the cap still parses (the answer starts with '{'). One byte more is cut, fails to parse and
// gives that family's unexpected sentence.
TEST_F(SongInfoWeb, BodiesAreReadUpToTheirCapAndACutOneIsNoAnswer) {
  struct Case {
    const char* command;
    const char* args;
    std::size_t cap;
    std::string unexpected;
  } cases[] = {
      {"zmi_search", R"({"q":"ab"})", 2'000'000, kZmiUnexpected},
      {"itunes_search", R"({"q":"ab"})", 5'000'000, kMusicUnexpected},
      {"album_details", R"({"source":"zmi","id":1})", 5'000'000, kMusicUnexpected},
      {"album_details", R"({"source":"itunes","id":1})", 5'000'000, kMusicUnexpected},
  };
  for (const Case& c : cases) {
    reply({200, json_of_size(c.cap)});
    EXPECT_EQ(call(c.command, c.args).front(), '{') << c.command << " at the cap";
    reply({200, json_of_size(c.cap + 1)});
    EXPECT_EQ(call(c.command, c.args), c.unexpected) << c.command << " past the cap";
  }
}

// The two searches run on their own threads via std::async, so their waits overlap and each
// elapsed time is measured from one shared start. The bounds are lower bounds only, with 100 ms of
// slack.
TEST_F(SongInfoWeb, AStalledExchangeEndsAtItsWholeExchangeLimit) {
  // Both at once: a ZMI search whose head never comes (no reply, 8 s) and
  // an iTunes search whose body stops coming (a read error, 10 s).
  fake_.answer([](const MusicRequest& r) {
    // A head delayed by an hour stands in for a reply that never comes; the 8 s limit ends it as
    // unreachable.
    if (r.target.starts_with("/zmi/")) return MusicReply{200, "{}", "", std::chrono::hours(1)};
    return MusicReply{200, json_of_size(1000), "", 0ms, 10, true};
  });
  const auto start = std::chrono::steady_clock::now();
  auto timed = [&](const char* command) {
    // The lambda captures start and this by reference; both futures are read before the test
    // returns, so the references stay valid.
    return std::async(std::launch::async, [&, command] {
      std::string got = call(command, R"({"q":"ab"})");
      return std::make_pair(got, std::chrono::steady_clock::now() - start);
    });
  };
  auto zmi = timed("zmi_search");
  auto itunes = timed("itunes_search");
  const auto [zmi_got, zmi_took] = zmi.get();
  const auto [itunes_got, itunes_took] = itunes.get();
  EXPECT_EQ(zmi_got, kZmiUnreachable);
  EXPECT_GE(zmi_took, 7900ms);
  // Unlike the plain broke-off sentence, this one ends with a full stop.
  EXPECT_EQ(itunes_got, "error: The reply took too long and broke off while it was read.");
  EXPECT_GE(itunes_took, 9900ms);
}

// open_zmi needs a path that begins with "/" and uses only ASCII letters, digits and the marks
// seen in the accepted cases. "..", spaces, non-ASCII, "#" and "@" are refused. open_album_page
// needs lowercase https, one of the two public hosts exactly, a path after the host, and no
// whitespace of any kind, Unicode spaces and U+2028 included.
TEST_F(SongInfoWeb, OnlyLinksOfThePublicSitesAreOpened) {
  struct Case {
    const char* command;
    const char* args;
    const char* opened;  // nullptr: "Bad link"
  } cases[] = {
      {"open_zmi", R"({"path":"/album/123"})", "https://zmi.vorell.net/album/123"},
      {"open_zmi", R"({"path":"/search?q=a%20b&x=1+2._-"})",
       "https://zmi.vorell.net/search?q=a%20b&x=1+2._-"},
      {"open_zmi", R"({"path":"album/123"})", nullptr},
      {"open_zmi", R"({"path":""})", nullptr},
      {"open_zmi", R"({"path":"/../x"})", nullptr},
      {"open_zmi", R"({"path":"/a..b"})", nullptr},
      {"open_zmi", R"({"path":"/album 1"})", nullptr},
      {"open_zmi", R"({"path":"/é"})", nullptr},
      {"open_zmi", R"({"path":"/a#b"})", nullptr},
      {"open_zmi", R"({"path":"/@evil.example"})", nullptr},
      {"open_album_page", R"({"url":"https://music.apple.com/us/album/exodus/123"})",
       "https://music.apple.com/us/album/exodus/123"},
      {"open_album_page", R"({"url":"https://zmi.vorell.net/album/5"})",
       "https://zmi.vorell.net/album/5"},
      {"open_album_page", R"({"url":"https://music.apple.com/"})", "https://music.apple.com/"},
      {"open_album_page", R"({"url":"https://music.apple.com"})", nullptr},
      {"open_album_page", R"({"url":"https://music.apple.com.evil.example/x"})", nullptr},
      {"open_album_page", R"({"url":"https://evil.example/album/5"})", nullptr},
      {"open_album_page", R"({"url":"HTTPS://music.apple.com/x"})", nullptr},
      {"open_album_page", R"({"url":"https://music.apple.com/a b"})", nullptr},
      {"open_album_page", R"({"url":"https://music.apple.com/a\tb"})", nullptr},
      {"open_album_page", R"({"url":"https://music.apple.com/a\u00a0b"})", nullptr},
      {"open_album_page", R"({"url":"https://music.apple.com/a\u2028"})", nullptr},
      {"open_album_page", R"({"url":"https://music.apple.com/\u3000"})", nullptr},
  };
  // Each accepted open adds one uri line in call order; refused ones add none.
  std::vector<std::string> want;
  for (const Case& c : cases) {
    if (c.opened != nullptr) {
      EXPECT_EQ(call(c.command, c.args), "null") << c.args;
      want.push_back(std::string(R"({"kind":"uri","target":")") + c.opened + "\"}");
    } else {
      EXPECT_EQ(call(c.command, c.args), "error: Bad link") << c.args;
    }
  }
  // The address requests go to moves; what may be opened does not.
  EXPECT_EQ(call("open_album_page", "{\"url\":\"" + fake_.url("/zmi/album/5") + "\"}"),
            "error: Bad link");
  EXPECT_EQ(testing::read_lines(opened_), want);
}

}  // namespace
}  // namespace vade::fixinfo
