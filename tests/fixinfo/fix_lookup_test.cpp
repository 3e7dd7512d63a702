// The fix-info lookup of one song against HTTPS fakes of the three music
// services: what it asks, what it answers, the cache, and that the
// services are asked at the same time.
#include "fixinfo/fix_lookup.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/handlers.h"
#include "fixinfo/fix_cache.h"
#include "fixinfo/fixinfo_commands.h"
#include "fixinfo/music_service_fake.h"
#include "json/value.h"
#include "json/writer.h"
#include "library/song.h"

namespace vade::fixinfo {
namespace {

namespace fs = std::filesystem;
using testing::ClosedPort;
using testing::MusicServiceFake;
using Clock = std::chrono::steady_clock;

// One song in a fake service's reply. Without seconds, the service's length key is left out
// altogether.
struct Track {
  std::string title;
  std::string artist;
  std::string album;
  std::optional<double> seconds;
};

// Each service's reply for some tracks, in its own wire form.
std::string itunes_reply(const std::vector<Track>& tracks) {
  // Writes the iTunes form, with resultCount equal to the track count and the length as whole
  // milliseconds. For example, 295 s becomes trackTimeMillis 295000.
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("resultCount");
  w.uint(tracks.size());
  w.key("results");
  w.begin_array();
  for (const Track& t : tracks) {
    w.begin_object();
    w.key("trackName");
    w.string(t.title);
    w.key("artistName");
    w.string(t.artist);
    w.key("collectionName");
    w.string(t.album);
    if (t.seconds) {
      w.key("trackTimeMillis");
      // The cast truncates, so 294.9996 s would give 294999.
      w.uint(static_cast<std::uint64_t>(*t.seconds * 1000));
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// Writes the ZMI form, where "found" is false exactly when the list is empty.
std::string zmi_reply(const std::vector<Track>& tracks) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("found");
  w.boolean(!tracks.empty());
  w.key("results");
  w.begin_array();
  for (const Track& t : tracks) {
    w.begin_object();
    w.key("title");
    w.string(t.title);
    w.key("artist");
    w.string(t.artist);
    w.key("album");
    w.string(t.album);
    if (t.seconds) {
      w.key("duration");
      w.f64(*t.seconds);
    }
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// Writes the Deezer form, which nests the artist name and the album title in objects of their own.
std::string deezer_reply(const std::vector<Track>& tracks) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("data");
  w.begin_array();
  for (const Track& t : tracks) {
    w.begin_object();
    w.key("title");
    w.string(t.title);
    if (t.seconds) {
      w.key("duration");
      w.f64(*t.seconds);
    }
    w.key("artist");
    w.begin_object();
    w.key("name");
    w.string(t.artist);
    w.end_object();
    w.key("album");
    w.begin_object();
    w.key("title");
    w.string(t.album);
    w.end_object();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

// "title|artist|album|source|score" per candidate.
std::vector<std::string> outline(const std::vector<Candidate>& found) {
  // Gives one comparable line per candidate, so a whole ranked list is checked with a single
  // EXPECT_EQ.
  std::vector<std::string> out;
  for (const Candidate& c : found) {
    out.push_back(c.title + "|" + c.artist + "|" + c.album + "|" + c.source + "|" +
                  std::to_string(c.score));
  }
  return out;
}

// Uses the steady clock, so the measured durations do not move with the wall clock.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

class FixLookupTest : public ::testing::Test {
 protected:
  // The services are reached through the environment, so each test points at its own fakes. Every
  // fake first answers with an empty list, which means a service a test does not set up finds
  // nothing.
  void SetUp() override {
    ::setenv("CURL_CA_BUNDLE", MusicServiceFake::ca_file().c_str(), 1);
    point_at(itunes_.url(""), zmi_.url(""), deezer_.url(""));
    itunes_.answer({200, itunes_reply({})});
    zmi_.answer({200, zmi_reply({})});
    deezer_.answer({200, deezer_reply({})});
  }
  // Clears the addresses so no later lookup reaches ports whose fakes are gone. CURL_CA_BUNDLE
  // stays set.
  void TearDown() override {
    ::unsetenv("VORELL_ITUNES_URL");
    ::unsetenv("VORELL_ZMI_URL");
    ::unsetenv("VORELL_DEEZER_URL");
  }

  // Overwrites any earlier value (the 1), so a test can redirect the services partway through.
  static void point_at(const std::string& itunes, const std::string& zmi,
                       const std::string& deezer) {
    ::setenv("VORELL_ITUNES_URL", itunes.c_str(), 1);
    ::setenv("VORELL_ZMI_URL", zmi.c_str(), 1);
    ::setenv("VORELL_DEEZER_URL", deezer.c_str(), 1);
  }

  // A missing artist or title is taken from the file name. force=false leaves live recordings
  // unsearched.
  FixLookup lookup(const std::string& path, std::optional<std::string> artist = std::nullopt,
                   std::optional<std::string> title = std::nullopt, bool force = false) {
    return fixinfo_lookup_task(data_.path(), path, artist, title, force,
                               library::names_only_tags);
  }

  // The sum over all three fakes. An unchanged total after a lookup proves it asked no service.
  std::size_t requests() const {
    return itunes_.requests().size() + zmi_.requests().size() + deezer_.requests().size();
  }

  // A library of songs (path, title, artist) without lengths.
  void plant_library(const std::vector<std::array<std::string, 3>>& songs) {
    // The songs have no lengths, so no candidate can agree on time. save_library returns something
    // false on success, as the ASSERT_FALSE expects.
    library::Library lib;
    for (const auto& [path, title, artist] : songs) {
      library::Song s;
      s.path = path;
      s.title = title;
      s.artist = artist;
      lib.songs.push_back(s);
    }
    ASSERT_FALSE(library::save_library(data_.path(), lib));
  }

  testing::TempDir data_;
  MusicServiceFake itunes_;
  MusicServiceFake zmi_;
  MusicServiceFake deezer_;
};

TEST_F(FixLookupTest, AsksTheThreeServicesAndAnswersTheBestThree) {
  itunes_.answer({200, itunes_reply({{"Hello", "Adele", "25", 295},
                                     {"Hello (Remix)", "Adele", "Remixes", 300}})});
  zmi_.answer({200, zmi_reply({{"Someone Like You", "Adele", "21", 285},
                               {"Hello", "Lionel Richie", "Can't Slow Down", 247}})});
  deezer_.answer({200, deezer_reply({{"Hello", "Adele", "25", 295},
                                     {"Hello", "Adele", "Hello - Single", 295}})});

  // The file name "Adele - Hello" is split into artist and title.
  const FixLookup found = lookup("/music/Adele - Hello.mp3");
  EXPECT_EQ(found.path, "/music/Adele - Hello.mp3");
  EXPECT_EQ(found.file, "Adele - Hello");
  EXPECT_EQ(found.artist, "Adele");
  EXPECT_EQ(found.title, "Hello");
  EXPECT_FALSE(found.live);
  // The same song from two services is listed once, with both sources; the
  // remix loses its points but still agrees on the name.
  EXPECT_EQ(outline(found.candidates),
            (std::vector<std::string>{"Hello|Adele|25|iTunes + Deezer|100",
                                      "Hello|Adele|Hello - Single|Deezer|100",
                                      "Hello (Remix)|Adele|Remixes|iTunes|95"}));
  EXPECT_TRUE(found.automatic);
  EXPECT_FALSE(found.cached);
  EXPECT_EQ(found.note, "");
  // One request to each service.
  EXPECT_EQ(requests(), 3u);
  EXPECT_EQ(zmi_.requests()[0].target, "/api/v1/track?artist=Adele&title=Hello");

  // The services' own lists are kept, in the order they were asked.
  const auto stored = fix_cache_check(data_.path(), "adele|hello");
  ASSERT_TRUE(stored);
  EXPECT_EQ(outline(*stored),
            (std::vector<std::string>{"Hello|Adele|25|iTunes|0", "Hello (Remix)|Adele|Remixes|iTunes|0",
                                      "Someone Like You|Adele|21|ZMI|0",
                                      "Hello|Lionel Richie|Can't Slow Down|ZMI|0",
                                      "Hello|Adele|25|Deezer|0",
                                      "Hello|Adele|Hello - Single|Deezer|0"}));

  // The next lookup of the same names is answered from the cache.
  const FixLookup again = lookup("/other/folder/adele-hello.m4a", "ADELE", " Hello ");
  EXPECT_TRUE(again.cached);
  EXPECT_EQ(again.title, "Hello");
  EXPECT_EQ(outline(again.candidates), outline(found.candidates));
  EXPECT_EQ(requests(), 3u);
}

TEST_F(FixLookupTest, ACachedEmptyListIsNothingFound) {
  // An empty list is stored for the key before any lookup.
  fix_cache_store(data_.path(), "adele|goodbye", {});
  // The empty list is a cache hit that means nothing found. It is not automatic, and no service is
  // asked.
  const FixLookup found = lookup("/music/Adele - Goodbye.mp3");
  EXPECT_TRUE(found.candidates.empty());
  EXPECT_TRUE(found.cached);
  EXPECT_FALSE(found.automatic);
  EXPECT_EQ(found.note, kNothingFoundNote);
  EXPECT_EQ(requests(), 0u);
}

TEST_F(FixLookupTest, NoServiceAnsweringStoresNothing) {
  // All three services point at a port nobody listens on.
  ClosedPort closed;
  point_at(closed.url(), closed.url(), closed.url());
  const FixLookup found = lookup("/music/Adele - Hello.mp3");
  EXPECT_TRUE(found.candidates.empty());
  EXPECT_FALSE(found.cached);
  // The lookup fails without any answer, so nothing is cached and the cache file is not even
  // created.
  EXPECT_EQ(found.note, kUnreachableNote);
  EXPECT_FALSE(fix_cache_check(data_.path(), "adele|hello"));
  EXPECT_FALSE(fs::exists(data_.path() / kFixCacheFile));

  // One error status is an answer: nothing found, and that is kept.
  zmi_.answer({404, "Not found"});
  // ZMI's 404 is the only reply, while the other two stay unreachable.
  point_at(closed.url(), zmi_.url(""), closed.url());
  const FixLookup next = lookup("/music/Adele - Hello.mp3");
  EXPECT_TRUE(next.candidates.empty());
  EXPECT_FALSE(next.cached);
  EXPECT_EQ(next.note, kNothingFoundNote);
  const auto stored = fix_cache_check(data_.path(), "adele|hello");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->empty());
}

TEST_F(FixLookupTest, LiveRecordingsAreLookedUpOnlyWhenForced) {
  itunes_.answer({200, itunes_reply({{"Live at the Arena", "Band", "Tour", 600}})});
  // A file name beginning "Live" marks a live recording. Its title is rewritten as "at the Arena
  // (Live)", and the search is refused until forced.
  const FixLookup refused = lookup("/music/Live at the Arena.mp3", "Band");
  EXPECT_TRUE(refused.live);
  EXPECT_EQ(refused.note, kLiveNote);
  EXPECT_EQ(refused.title, "at the Arena (Live)");
  EXPECT_TRUE(refused.candidates.empty());
  EXPECT_EQ(requests(), 0u);

  // force=true searches anyway. The query uses the file name's words ("Band Live at the Arena"),
  // not the rewritten title, and a live match is never automatic.
  const FixLookup forced = lookup("/music/Live at the Arena.mp3", "Band", std::nullopt, true);
  EXPECT_TRUE(forced.live);
  EXPECT_EQ(forced.note, "");
  EXPECT_EQ(forced.title, "at the Arena (Live)");
  EXPECT_EQ(outline(forced.candidates),
            std::vector<std::string>{"Live at the Arena|Band|Tour|iTunes|100"});
  EXPECT_FALSE(forced.automatic);
  EXPECT_EQ(itunes_.requests().at(0).target,
            "/search?term=Band%20Live%20at%20the%20Arena&entity=song&limit=12");
}

TEST_F(FixLookupTest, AGenericFileNameFallsBackToTheTags) {
  // Track 01's generic name falls back to the library title "Adele - Hello". Track 02's library
  // title is as generic as its name.
  plant_library({{"/music/Track 01.mp3", "Adele - Hello", ""},
                 {"/music/Track 02.mp3", "Track 02", ""}});
  const FixLookup named = lookup("/music/Track 01.mp3");
  EXPECT_EQ(named.artist, "Adele");
  EXPECT_EQ(named.title, "Hello");
  // The default fakes still answer with empty lists, which gives the nothing-found note.
  EXPECT_EQ(named.note, kNothingFoundNote);
  ASSERT_EQ(zmi_.requests().size(), 1u);
  EXPECT_EQ(zmi_.requests()[0].target, "/api/v1/track?artist=Adele&title=Hello");

  const FixLookup unnamed = lookup("/music/Track 02.mp3");
  // With no usable name, no service is asked: the total of 3 is from the first lookup alone.
  EXPECT_EQ(unnamed.note, kGenericTitleNote);
  EXPECT_TRUE(unnamed.candidates.empty());
  EXPECT_EQ(requests(), 3u);
}

TEST_F(FixLookupTest, AGivenEmptyArtistSearchesByTitleAlone) {
  itunes_.answer({200, itunes_reply({{"Hello", "Adele", "25", 295}})});
  // An empty artist that is given overrides the file name's "Adele". Both searches then use the
  // title alone, and the best score is capped at 85, too low to be automatic.
  const FixLookup found = lookup("/music/Adele - Hello.mp3", "");
  EXPECT_EQ(found.artist, "");
  EXPECT_EQ(itunes_.requests().at(0).target, "/search?term=Hello&entity=song&limit=12");
  EXPECT_EQ(deezer_.requests().at(0).target, "/search?q=Hello&limit=10");
  EXPECT_EQ(outline(found.candidates), std::vector<std::string>{"Hello|Adele|25|iTunes|85"});
  EXPECT_FALSE(found.automatic);
}

TEST_F(FixLookupTest, TheServicesAreAskedAtTheSameTime) {
  // The three services answer after 1, 2 and 3 seconds.
  itunes_.answer({.body = itunes_reply({{"Hello", "Adele", "25", 295}}), .delay = std::chrono::seconds(1)});
  zmi_.answer({.body = zmi_reply({{"Hello", "Adele", "Live Hits", 295}}), .delay = std::chrono::seconds(2)});
  deezer_.answer({.body = deezer_reply({{"Hello", "Adele", "Single", 295}}), .delay = std::chrono::seconds(3)});
  const auto start = Clock::now();
  const FixLookup found = lookup("/music/Adele - Hello.mp3");
  const double took = seconds_since(start);
  // One after the other they would take six seconds.
  EXPECT_LT(took, 5.5);
  EXPECT_GE(took, 2.9);
  EXPECT_EQ(found.candidates.size(), 3u);
  EXPECT_EQ(requests(), 3u);
}

TEST_F(FixLookupTest, AStalledServiceEndsWithTheTimeOut) {
  itunes_.answer({200, itunes_reply({{"Hello", "Adele", "25", 295}})});
  // ZMI accepts the request but never answers.
  zmi_.answer({.body = zmi_reply({{"Hello", "Adele", "Hits", 295}}), .stall = true});
  deezer_.answer({200, deezer_reply({{"Hello", "Adele", "Single", 295}})});
  const auto start = Clock::now();
  const FixLookup found = lookup("/music/Adele - Hello.mp3");
  const double took = seconds_since(start);
  // The bound is eight seconds plus five of slack. ZMI's silence counts as no answer while the
  // other two still count, so the note stays empty.
  EXPECT_LT(took, 8 + 5.0);
  EXPECT_EQ(outline(found.candidates),
            (std::vector<std::string>{"Hello|Adele|25|iTunes|100", "Hello|Adele|Single|Deezer|100"}));
  EXPECT_EQ(found.note, "");
}

TEST_F(FixLookupTest, TheCommandReadsItsArgumentsAndAnswersTheLookup) {
  itunes_.answer({200, itunes_reply({{"Hello", "Adele", "25", 295}})});
  testing::Handlers handlers;
  // Registers the command with a data folder and the names-only tag reader.
  register_fixinfo_commands(handlers, {data_.path(), library::names_only_tags});
  const json::Answer answer = handlers.call(
      "fixinfo_lookup",
      json::parse(R"({"path":"/music/Adele - Hello.mp3","artist":null,"title":"Hello","force":null})"));
  ASSERT_EQ(answer.kind, json::Answer::Kind::json) << answer.body;
  // The song has no known length here, so time_ok is false. iTunes's reply carries no year or
  // cover, so they are empty, and the duration is written as 295.0.
  EXPECT_EQ(answer.body,
            R"({"path":"/music/Adele - Hello.mp3","file":"Adele - Hello","artist":"Adele","title":"Hello","live":false,)"
            R"("candidates":[{"title":"Hello","artist":"Adele","album":"25","year":"","duration":295.0,"cover":"",)"
            R"("preview":"","source":"iTunes","score":100,"time_ok":false}],"auto":true,"cached":false,"note":""})");

  struct Case {
    std::string args;
    std::string error;
  };
  // Covers a missing path, a number where text is needed, and text where a bool is needed. Only
  // the start of each message is fixed, since the text after the colon is not checked.
  const Case refused[] = {
      {R"({"artist":"Adele"})",
       "invalid args `path` for command `fixinfo_lookup`: command fixinfo_lookup missing required key path"},
      {R"({"path":"/a.mp3","title":5})", "invalid args `title` for command `fixinfo_lookup`: "},
      {R"({"path":"/a.mp3","force":"yes"})", "invalid args `force` for command `fixinfo_lookup`: "},
  };
  for (const Case& c : refused) {
    // The dispatcher turns what a handler throws into the command's failure.
    try {
      handlers.call("fixinfo_lookup", json::parse(c.args));
      ADD_FAILURE() << c.args;
    } catch (const std::exception& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
    }
  }

  testing::Handlers before_setup;
  // An empty setup means no data folder. The command answers a plain note and asks no service, so
  // the total stays at 3 from the first call.
  register_fixinfo_commands(before_setup, {});
  EXPECT_EQ(before_setup.call("fixinfo_lookup", json::parse(R"({"path":"/a.mp3"})")).body,
            "Not available yet.");
  EXPECT_EQ(requests(), 3u);
}

}  // namespace
}  // namespace vade::fixinfo
