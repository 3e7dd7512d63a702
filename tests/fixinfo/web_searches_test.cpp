// The three track searches against HTTPS fakes of the services, written
// from the services' wire forms.
#include "fixinfo/web_searches.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixinfo/music_service_fake.h"
#include "json/record.h"

namespace vade::fixinfo {
namespace {

using testing::ClosedPort;
using testing::MusicReply;
using testing::MusicServiceFake;

using Search = std::function<std::vector<Candidate>(std::string_view, std::string_view,
                                                   std::atomic<bool>&)>;

// Compact JSON of the candidates, with fields in the record's order (title, artist, album, year,
// duration, cover, preview, source, score, time_ok), not sorted.
std::string text_of(const std::vector<Candidate>& found) {
  return json::to_text(found, json::Layout::compact);
}

// Each service has its own fake, and each URL variable is that fake's root, so the targets begin
// directly with the service's path.
class WebSearches : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("CURL_CA_BUNDLE", MusicServiceFake::ca_file().c_str(), 1);
    ::setenv("VORELL_ITUNES_URL", itunes_.url("").c_str(), 1);
    ::setenv("VORELL_ZMI_URL", zmi_.url("").c_str(), 1);
    ::setenv("VORELL_DEEZER_URL", deezer_.url("").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VORELL_ITUNES_URL");
    ::unsetenv("VORELL_ZMI_URL");
    ::unsetenv("VORELL_DEEZER_URL");
  }

  // The candidates a search makes of one reply body.
  std::vector<Candidate> found(MusicServiceFake& fake, const Search& search, const std::string& body) {
    // The fake has answered with a status line, so the flag must be set, whatever the search makes
    // of the body.
    fake.answer({200, body});
    std::atomic<bool> answered{false};
    auto out = search("Artist", "Title", answered);
    EXPECT_TRUE(answered.load()) << body;
    return out;
  }

  MusicServiceFake itunes_;
  MusicServiceFake zmi_;
  MusicServiceFake deezer_;
};

// Deezer sends artist:"…" track:"…" with quotes and "/" encoded, or only the title when the artist
// is empty. iTunes joins artist and title with a space, with no leading space when the artist is
// empty. ZMI sends separate parameters and keeps an empty artist= parameter.
TEST_F(WebSearches, AskEachServiceWithItsOwnQueryAndTheProgramsName) {
  struct Case {
    MusicServiceFake* fake;
    Search search;
    std::string artist;
    std::string title;
    std::string target;
  };
  const Case cases[] = {
      {&deezer_, search_deezer, "Adele", "Hello",
       "/search?q=artist%3A%22Adele%22%20track%3A%22Hello%22&limit=10"},
      {&deezer_, search_deezer, "", "Hello", "/search?q=Hello&limit=10"},
      {&deezer_, search_deezer, "AC/DC", "T.N.T", "/search?q=artist%3A%22AC%2FDC%22%20track%3A%22T.N.T%22&limit=10"},
      {&itunes_, search_itunes_tracks, "Adele", "Hello", "/search?term=Adele%20Hello&entity=song&limit=12"},
      {&itunes_, search_itunes_tracks, "", "Hello", "/search?term=Hello&entity=song&limit=12"},
      {&itunes_, search_itunes_tracks, "Sigur Rós", "Hoppípolla",
       "/search?term=Sigur%20R%C3%B3s%20Hopp%C3%ADpolla&entity=song&limit=12"},
      {&zmi_, search_zmi_track, "Bob Marley", "One Love",
       "/api/v1/track?artist=Bob%20Marley&title=One%20Love"},
      {&zmi_, search_zmi_track, "", "Hello & Goodbye", "/api/v1/track?artist=&title=Hello%20%26%20Goodbye"},
  };
  for (const Case& c : cases) {
    const std::size_t before = c.fake->requests().size();
    std::atomic<bool> answered{false};
    // Only the request matters here; the search's result is ignored.
    c.search(c.artist, c.title, answered);
    const auto seen = c.fake->requests();
    ASSERT_EQ(seen.size(), before + 1) << c.target;
    EXPECT_EQ(seen.back().target, c.target);
    EXPECT_EQ(seen.back().user_agent, "VORELL-Vade");
  }
}

// A reply with found false or an error key gives no candidates, even if it holds results, and an
// empty results list hides other lists. Otherwise the items come from a matches list, a results
// list or, when results is not a list, data. A lone track object, or the reply itself when it has
// a title, gives one item. A top-level array gives none.
TEST_F(WebSearches, ZmiRepliesOfEveryShape) {
  // The candidate's JSON with the fields a case sets; the rest default.
  struct Case {
    std::string reply;
    std::string want;
  };
  const std::string hello =
      R"({"title":"Hello","artist":"Adele","album":"","year":"","duration":null,"cover":"","preview":"","source":"ZMI","score":0,"time_ok":false})";
  // one() builds the expected single candidate titled "T", taking the duration, cover and preview
  // fields it is given.
  const auto one = [](std::string fields) {
    return R"([{"title":"T","artist":"","album":"","year":"",)" + fields +
           R"(,"source":"ZMI","score":0,"time_ok":false}])";
  };
  const std::string none = R"("duration":null,"cover":"","preview":"")";
  // A title may come from title, name or track_title, and a blank name after trimming skips the
  // item. The duration is the first of duration, length, duration_seconds and seconds that gives a
  // length: 0 falls through, "0:00" counts as 0.0, "3:35" gives 215.0, and "3:35:10" and negative
  // values give none. An http cover becomes "", while preview_url is kept.
  const Case cases[] = {
      {R"({"found":false,"results":[{"title":"Hello","artist":"Adele"}]})", "[]"},
      {R"({"error":null,"results":[{"title":"Hello","artist":"Adele"}]})", "[]"},
      {R"({"results":[],"tracks":[{"title":"Hello","artist":"Adele"}]})", "[]"},
      {R"({"found":true,"matches":[{"title":"Hello","artist":"Adele"}]})", "[" + hello + "]"},
      {R"({"title":"Hello","artist":"Adele"})", "[" + hello + "]"},
      {R"({"track":{"title":"Hello","artist":"Adele"},"title":"Other"})", "[" + hello + "]"},
      {R"({"results":"no","data":[{"name":"Hello","artist":{"title":"Adele"}}]})",
       "[" + hello + "]"},
      // Items that are not objects, and items without a title, are skipped.
      {R"({"results":[1,"x",null,{"name":"  "},{"track_title":"T"}]})", one(none)},
      {R"([{"title":"T"}])", "[]"},
      {R"({"results":[{"title":"T","duration":"3:35"}]})",
       one(R"("duration":215.0,"cover":"","preview":"")")},
      {R"({"results":[{"title":"T","duration":0,"length":200}]})",
       one(R"("duration":200.0,"cover":"","preview":"")")},
      {R"({"results":[{"title":"T","duration":"3:35:10"}]})", one(none)},
      {R"({"results":[{"title":"T","duration":"abc","seconds":" 214.5 "}]})",
       one(R"("duration":214.5,"cover":"","preview":"")")},
      {R"({"results":[{"title":"T","duration":"0:00","length":200}]})",
       one(R"("duration":0.0,"cover":"","preview":"")")},
      {R"({"results":[{"title":"T","duration":-3,"duration_seconds":"-4","seconds":null}]})",
       one(none)},
      {R"({"results":[{"title":"T","cover":"http://img/a.jpg","preview_url":"https://p/a.m4a"}]})",
       one(R"("duration":null,"cover":"","preview":"https://p/a.m4a")")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(found(zmi_, search_zmi_track, c.reply)), c.want) << c.reply;
  }
}

// A score of 1 or less is a fraction, scaled by 100 and truncated (0.996 gives 99). Larger values
// are clamped to 0..100 (140 gives 100, -5 gives 0). The first numeric score, match_score or match
// is used, and a text "90" is skipped.
TEST_F(WebSearches, ZmiScoresAlbumsAndYears) {
  struct Case {
    std::string item;
    std::uint8_t score;
    std::string album;
    std::string year;
    std::string cover;
  };
  // An album may be an object (an empty title falls to name), a text that wins over album_name, or
  // album_title, trimmed. A cover of the item's own wins over the album's. The year is the first
  // four characters, not bytes, of year, release_date, released or release_year ("19777" gives
  // "1977", and five 年 give four).
  const Case cases[] = {
      {R"({"title":"T","score":0.87})", 87, "", "", ""},
      {R"({"title":"T","score":87})", 87, "", "", ""},
      {R"({"title":"T","score":140})", 100, "", "", ""},
      {R"({"title":"T","score":-5})", 0, "", "", ""},
      {R"({"title":"T","score":"90","match_score":1,"match":50})", 100, "", "", ""},
      {R"({"title":"T","match":0.996})", 99, "", "", ""},
      {R"({"title":"T","album":{"name":"Legend","cover_url":"https://c/l.jpg","year":1984}})", 0,
       "Legend", "1984", "https://c/l.jpg"},
      {R"({"title":"T","cover":"https://c/own.jpg","album":{"title":"","name":"Legend","cover":"https://c/l.jpg"}})",
       0, "Legend", "", "https://c/own.jpg"},
      {R"({"title":"T","album":"Exodus","album_name":"Other","release_date":"1984-05-08"})", 0,
       "Exodus", "1984", ""},
      {R"({"title":"T","album_title":" Kaya ","year":"19777","released":"2001"})", 0, "Kaya",
       "1977", ""},
      {R"({"title":"T","release_year":2001.0,"cover":"http://c/x.jpg"})", 0, "", "2001", ""},
      {R"({"title":"T","released":"年年年年年"})", 0, "", "年年年年", ""},
  };
  for (const Case& c : cases) {
    const auto got = found(zmi_, search_zmi_track, R"({"results":[)" + c.item + "]}");
    ASSERT_EQ(got.size(), 1u) << c.item;
    EXPECT_EQ(got[0].score, c.score) << c.item;
    EXPECT_EQ(got[0].album, c.album) << c.item;
    EXPECT_EQ(got[0].year, c.year) << c.item;
    EXPECT_EQ(got[0].cover, c.cover) << c.item;
  }
}

// An artist object gives its first non-empty name or title. An artist that is an array or an empty
// text falls back to artist_name, trimmed.
TEST_F(WebSearches, ZmiArtistObjectAndArtistText) {
  const auto got = found(zmi_, search_zmi_track,
                         R"({"results":[{"title":"A","artist":{"name":"","title":"Bob"}},)"
                         R"({"title":"B","artist":[1],"artist_name":"Nobody"},)"
                         R"({"title":"C","artist":"","artist_name":" Peter "}]})");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].artist, "Bob");
  // An artist that is not an object is read as a text, and an array is none.
  EXPECT_EQ(got[1].artist, "Nobody");
  EXPECT_EQ(got[2].artist, "Peter");
}

// Every data element becomes a candidate, even the number 5, which gives all-empty fields. A
// numeric title becomes its text ("7"), and titles are trimmed. Only numeric durations count
// ("295" gives null), and http covers and previews become "". A data object that is not a list
// gives nothing.
TEST_F(WebSearches, DeezerKeepsEveryElement) {
  const auto got = found(
      deezer_, search_deezer,
      R"({"data":[{"title":" Hello ","duration":295,"preview":"https://p/h.mp3",)"
      R"("artist":{"name":"Adele"},"album":{"title":"25","cover_xl":"https://c/25.jpg"}},)"
      R"({"title":7,"duration":"295","album":{"cover_xl":"http://c/x.jpg"},"preview":"http://p"},)"
      R"(5]})");
  EXPECT_EQ(
      text_of(got),
      R"([{"title":"Hello","artist":"Adele","album":"25","year":"","duration":295.0,"cover":"https://c/25.jpg","preview":"https://p/h.mp3","source":"Deezer","score":0,"time_ok":false},)"
      R"({"title":"7","artist":"","album":"","year":"","duration":null,"cover":"","preview":"","source":"Deezer","score":0,"time_ok":false},)"
      R"({"title":"","artist":"","album":"","year":"","duration":null,"cover":"","preview":"","source":"Deezer","score":0,"time_ok":false}])");
  EXPECT_TRUE(found(deezer_, search_deezer, R"({"data":{"title":"Hello"}})").empty());
}

// trackTimeMillis is divided by 1000 without rounding (999 gives 0.999), unlike the album answer's
// rounding. Every 100x100bb in the artwork, query included, becomes 600x600bb. The year is the
// first four bytes of releaseDate. A millis text, or an http artwork, gives null and "".
TEST_F(WebSearches, ItunesSongsWithLargeCoversAndExactLengths) {
  const auto got = found(
      itunes_, search_itunes_tracks,
      R"({"resultCount":2,"results":[{"trackName":"Hello","artistName":"Adele","collectionName":"25",)"
      R"("releaseDate":"2015-10-23T07:00:00Z","trackTimeMillis":999,)"
      R"("artworkUrl100":"https://is1/a/100x100bb.jpg?100x100bb","previewUrl":"https://p/h.m4a"},)"
      R"({"trackName":"B","trackTimeMillis":"295000","artworkUrl100":"http://is1/100x100bb.jpg"}]})");
  EXPECT_EQ(
      text_of(got),
      R"([{"title":"Hello","artist":"Adele","album":"25","year":"2015","duration":0.999,"cover":"https://is1/a/600x600bb.jpg?600x600bb","preview":"https://p/h.m4a","source":"iTunes","score":0,"time_ok":false},)"
      R"({"title":"B","artist":"","album":"","year":"","duration":null,"cover":"","preview":"","source":"iTunes","score":0,"time_ok":false}])");
  EXPECT_TRUE(found(itunes_, search_itunes_tracks, R"({"resultCount":0})").empty());
}

TEST_F(WebSearches, AnyStatusLineCountsAsAnAnswer) {
  struct Case {
    MusicReply answer;
    bool answered;
  };
  // A JSON text just over the reply limit is cut, so it is no JSON.
  const std::string padded = R"({"results":[{"trackName":"Hello"}]})";
  // at_limit is exactly kSearchReplyLimit bytes. One extra space cuts the body and breaks the
  // JSON, so no candidates come back, but the flag is still set.
  const std::string at_limit = padded + std::string(kSearchReplyLimit - padded.size(), ' ');
  const Case cases[] = {
      {{404, R"({"results":[{"trackName":"Hello"}]})"}, true},
      {{500, ""}, true},
      {{200, "<html>not json</html>"}, true},
      {{200, at_limit + " "}, true},
  };
  for (const Case& c : cases) {
    itunes_.answer(c.answer);
    std::atomic<bool> answered{false};
    EXPECT_TRUE(search_itunes_tracks("Adele", "Hello", answered).empty()) << c.answer.status;
    EXPECT_EQ(answered.load(), c.answered) << c.answer.status;
  }
  itunes_.answer({200, at_limit});
  std::atomic<bool> answered{false};
  // At the limit itself the body is read whole and yields its one track.
  EXPECT_EQ(search_itunes_tracks("Adele", "Hello", answered).size(), 1u);

  // Nothing listening at any of the three: the flag stays clear.
  ClosedPort closed;
  ::setenv("VORELL_ITUNES_URL", closed.url().c_str(), 1);
  ::setenv("VORELL_ZMI_URL", closed.url().c_str(), 1);
  ::setenv("VORELL_DEEZER_URL", closed.url().c_str(), 1);
  // The three searches share one flag; with no status line from any of them, it must stay false.
  std::atomic<bool> none{false};
  EXPECT_TRUE(search_itunes_tracks("Adele", "Hello", none).empty());
  EXPECT_TRUE(search_zmi_track("Adele", "Hello", none).empty());
  EXPECT_TRUE(search_deezer("Adele", "Hello", none).empty());
  EXPECT_FALSE(none.load());
}

TEST_F(WebSearches, TwoExchangesAtOnceKeepTheirOwnFlags) {
  // The answering exchange is held until the other one has failed, so both
  // run at the same time.
  ClosedPort closed;
  // A 404 that stalls holds the first exchange open until release(), so the failing exchange below
  // runs while it is in flight.
  zmi_.answer({.status = 404, .stall = true});
  std::atomic<bool> reached{false};
  std::atomic<bool> unreached{false};
  std::thread answering([&] { fetch_json(zmi_.url("") + "/api/v1/track", reached); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The first exchange counts as in flight once the fake has seen its request; the wait gives up
  // after 30 s.
  while (zmi_.requests().empty() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The exchange to the closed port fails and leaves its own flag clear, even while the other
  // exchange is in flight.
  EXPECT_FALSE(fetch_json(closed.url() + "/api/v1/track", unreached));
  zmi_.release();
  answering.join();
  // A 404 still sets the flag, because a status line arrived, and it does not leak into the other
  // exchange's flag.
  EXPECT_TRUE(reached.load());
  EXPECT_FALSE(unreached.load());
}

}  // namespace
}  // namespace vade::fixinfo
