// fixinfo_lookup through the real program's bridge, with the three music
// services' addresses moved to HTTPS fakes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "audio/fixtures.h"
#include "common/files.h"
#include "common/program.h"
#include "fixinfo/music_service_fake.h"
#include "json/record.h"
#include "json/value.h"

namespace vade::fixinfo {
namespace {

namespace fs = std::filesystem;
using testing::MusicServiceFake;
using testing::Program;
using testing::Reply;

// Collects the member keys in the order the parsed object holds them. Comparing the result with a
// vector therefore checks both which keys the answer has and their order.
std::vector<std::string> keys_of(const json::Value& object) {
  std::vector<std::string> keys;
  for (const json::Member& m : object.members) keys.push_back(m.key);
  return keys;
}

// Renders the string as compact JSON text, with quotes and escapes. This lets a temporary path be
// spliced into a request body even when it holds a quote or a backslash.
std::string quoted(const std::string& s) { return json::to_text(s, json::Layout::compact); }

class FixLookupProgram : public ::testing::Test {
 protected:
  // Members are built in declaration order, so root_ and the three fakes exist before their URLs
  // are read here. The program gets each service's base address and the fakes' CA file, so its
  // HTTPS calls reach the fakes and verify.
  FixLookupProgram()
      : program_(root_, {"VORELL_ITUNES_URL=" + itunes_.url(""),
                         "VORELL_ZMI_URL=" + zmi_.url(""),
                         "VORELL_DEEZER_URL=" + deezer_.url(""),
                         "CURL_CA_BUNDLE=" + MusicServiceFake::ca_file().string()}) {}

  // These are the answers both tests share. iTunes gives the song with a release date and 295000
  // ms, ZMI reports nothing found, and Deezer gives the same song with a cover.
  void SetUp() override {
    itunes_.answer({200, R"({"results":[{"trackName":"Hello","artistName":"Adele",)"
                         R"("collectionName":"25","releaseDate":"2015-10-23T07:00:00Z",)"
                         R"("trackTimeMillis":295000}]})"});
    zmi_.answer({200, R"({"found":false})"});
    deezer_.answer({200, R"({"data":[{"title":"Hello","duration":295,"artist":{"name":"Adele"},)"
                         R"("album":{"title":"25","cover_xl":"https://c/25.jpg"}}]})"});
  }

  testing::TempDir root_;
  MusicServiceFake itunes_;
  MusicServiceFake zmi_;
  MusicServiceFake deezer_;
  Program program_;
};

TEST_F(FixLookupProgram, ALibrarySongIsLookedUpAtTheThreeServices) {
  // The library must be on disk before start() so the program reads it. The file name "Track 01"
  // says nothing, so the artist and title come from the song's title "Adele - Hello".
  fs::create_directories(program_.data_dir());
  testing::write_bytes(program_.data_dir() / "library.json",
                       R"({"folders":[],"files":[],"songs":[{"path":"/music/Track 01.mp3",)"
                       R"("title":"Adele - Hello","artist":"","album":"","duration":294.0,"mtime":0}],)"
                       R"("fixed":{}})");
  // start() may fail through a fatal assertion of its own, and this stops the test there.
  ASSERT_NO_FATAL_FAILURE(program_.start());

  const Reply r = program_.call("fixinfo_lookup", R"({"path":"/music/Track 01.mp3"})");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value answer = json::parse(r.body);
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"path", "file", "artist", "title", "live",
                                                       "candidates", "auto", "cached", "note"}));
  EXPECT_EQ(answer.find("file")->text, "Track 01");
  EXPECT_EQ(answer.find("artist")->text, "Adele");
  EXPECT_EQ(answer.find("title")->text, "Hello");
  const json::Value& candidates = *answer.find("candidates");
  ASSERT_EQ(candidates.items.size(), 1u);
  const json::Value& best = candidates.items[0];
  EXPECT_EQ(keys_of(best), (std::vector<std::string>{"title", "artist", "album", "year", "duration",
                                                     "cover", "preview", "source", "score",
                                                     "time_ok"}));
  // iTunes and Deezer describe the same song, so they merge into one candidate naming both
  // sources. ZMI found nothing and adds no source.
  EXPECT_EQ(best.find("source")->text, "iTunes + Deezer");
  // The year comes from iTunes's releaseDate and the cover from Deezer's cover_xl. The duration
  // text is 295000 ms over 1000, and the merged entry fills each gap from the other service.
  EXPECT_EQ(best.find("year")->text, "2015");
  EXPECT_EQ(best.find("cover")->text, "https://c/25.jpg");
  EXPECT_EQ(best.find("duration")->text, "295.0");
  // The library's 294.0 s is close enough to the match's 295 s.
  EXPECT_TRUE(best.find("time_ok")->boolean);
  EXPECT_TRUE(answer.find("auto")->boolean);
  EXPECT_FALSE(answer.find("cached")->boolean);
  // ZMI is asked with the artist and title split out of the library title.
  EXPECT_EQ(zmi_.requests().at(0).target, "/api/v1/track?artist=Adele&title=Hello");
  // The fresh lookup is stored in the data folder's cache.
  EXPECT_TRUE(fs::exists(program_.data_dir() / "fixinfo-cache.json"));
}

TEST_F(FixLookupProgram, ASongOutsideTheLibraryIsNamedByItsTags) {
  // This file is not in the library, so its own title and artist tags name it.
  const fs::path file = root_ / "Track 07.mp3";
  audio::testing::ToneOptions tone;
  tone.tags = {{"title", "Hello"}, {"artist", "Adele"}};
  ASSERT_TRUE(audio::testing::make_tone(file, tone));
  ASSERT_NO_FATAL_FAILURE(program_.start());

  // The path comes from the temporary folder, so it is escaped through quoted().
  const Reply r = program_.call("fixinfo_lookup", R"({"path":)" + quoted(file.string()) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::Value answer = json::parse(r.body);
  EXPECT_EQ(answer.find("artist")->text, "Adele");
  EXPECT_EQ(answer.find("title")->text, "Hello");
  ASSERT_EQ(answer.find("candidates")->items.size(), 1u);
  // A one-second file agrees with no five-minute match.
  EXPECT_FALSE(answer.find("candidates")->items[0].find("time_ok")->boolean);
}

}  // namespace
}  // namespace vade::fixinfo
