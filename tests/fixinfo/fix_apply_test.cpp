// Fix apply and undo below the commands: the cleaning of a fix, the
// library changes, the cover download into the cache (against an HTTPS
// fake of a picture host), and the blocking tasks on a real data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/fixtures.h"
#include "common/files.h"
#include "fixinfo/cover_cache.h"
#include "fixinfo/fix_apply.h"
#include "fixinfo/music_fakes.h"
#include "library/fixed_info.h"
#include "library/song.h"

namespace vade::fixinfo {
namespace {

namespace fs = std::filesystem;
using library::Fix;
using library::Library;
using library::Song;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Joins `times` copies of `piece`, so a count of zero gives the empty string; the cleaning cases
// use it to build inputs just over the 200-character limit.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// Fills a `Fix` in its field order (title, artist, album, year, cover, live, source), with empty
// strings and `false` as defaults so each case names only the leading fields it needs.
Fix fix(std::string title, std::string artist = "", std::string album = "", std::string year = "",
        std::string cover = "", bool live = false, std::string source = "") {
  return {std::move(title), std::move(artist), std::move(album), std::move(year),
          std::move(cover), live, std::move(source)};
}

TEST(FixCleaning, EachFieldIsCleanedByItsRule) {
  struct Case {
    const char* what;
    Fix given;
    Fix stored;
  };
  // Each copy is two bytes but one character, so 250 copies are 500 bytes and 250 characters;
  // keeping 200 of them leaves 400 bytes, which shows the limit counts characters, not bytes.
  const std::string e_acute = "\xC3\xA9";  // two bytes, one character
  const std::vector<Case> cases = {
      {"white space at the ends, Unicode too",
       fix(" \u00A0Hello\u3000", "\tAdele ", " 25\n", " 2015 ", "https://c/x.jpg", true, "iTunes"),
       fix("Hello", "Adele", "25", "2015", "https://c/x.jpg", true, "iTunes")},
      {"200 characters, not bytes",
       fix(repeat(e_acute, 250), repeat("a", 201), repeat(e_acute, 200), "", "", false, "you"),
       fix(repeat(e_acute, 200), repeat("a", 200), repeat(e_acute, 200), "", "", false, "you")},
      {"the year's first 4 characters",
       fix("T", "", "", " 2021-05-03", "", false, "ZMI"), fix("T", "", "", "2021", "", false, "ZMI")},
      {"a year of non-ASCII characters", fix("T", "", "", e_acute + "1234"), fix("T", "", "", e_acute + "123")},
      {"an http cover", fix("T", "", "", "", "http://c/x.jpg"), fix("T", "", "", "", "")},
      {"a cover of exactly https://", fix("T", "", "", "", "https://"), fix("T", "", "", "", "https://")},
      {"a cover shorter than 8 bytes", fix("T", "", "", "", "https:/"), fix("T", "", "", "", "")},
      {"a cover in capitals", fix("T", "", "", "", "HTTPS://c/x.jpg"), fix("T", "", "", "", "")},
      {"a title of spaces", fix("   ", "A"), fix("", "A")},
  };
  // `c.what` labels a failing case, because one loop runs all of them.
  for (const Case& c : cases) EXPECT_EQ(clean_fix(c.given), c.stored) << c.what;
}

// A song with known old tags, a length of 180 and mtime 5, so tests can show which fields a fix or
// an undo changed and which it left alone.
Song song(const std::string& path, const std::string& title) {
  Song s;
  s.path = path;
  s.title = title;
  s.artist = "Old Artist";
  s.album = "Old Album";
  s.duration = 180.0;
  s.mtime = 5;
  return s;
}

TEST(FixLibraryChanges, ASecondFixReplacesTheFirstAndShowsOnTheSong) {
  Library library;
  library.songs = {song("/m/a.mp3", "a"), song("/m/b.mp3", "b")};
  // The first fix passes the time 77, which becomes the song's mtime; the second passes no time.
  put_fix(library, "/m/a.mp3", fix("First", "X", "Y", "1999"), 77);
  put_fix(library, "/m/a.mp3", fix("Second", "Adele", "25", "2015", "", true, "you"), std::nullopt);

  // Both fixes use the same path, so the second replaces the first instead of adding a second
  // entry.
  ASSERT_EQ(library.fixed.size(), 1u);
  EXPECT_EQ(library.fixed.at("/m/a.mp3").title, "Second");
  const Song& a = library.songs[0];
  EXPECT_EQ(a.title, "Second");
  EXPECT_EQ(a.artist, "Adele");
  EXPECT_EQ(a.album, "25");
  EXPECT_EQ(a.year, "2015");
  EXPECT_TRUE(a.fixed);
  EXPECT_TRUE(a.live);
  // `std::nullopt` for the time leaves the mtime from the earlier `put_fix` in place.
  EXPECT_EQ(a.mtime, 77u) << "no time read keeps the last one";
  // The other song must compare equal to a freshly built one, so a fix touches only its own path.
  EXPECT_EQ(library.songs[1], song("/m/b.mp3", "b"));

  // A path the library does not list still keeps its fix.
  put_fix(library, "/elsewhere.mp3", fix("Z"), 9);
  // The fix is stored under the unlisted path, but no song is added for it.
  EXPECT_EQ(library.fixed.at("/elsewhere.mp3").title, "Z");
  EXPECT_EQ(library.songs.size(), 2u);
}

TEST(FixLibraryChanges, UndoTakesTheFileNamesAndKeepsALengthItCannotTell) {
  Library library;
  library.songs = {song("/m/a.mp3", "a")};
  put_fix(library, "/m/a.mp3", fix("Fixed", "Adele", "25", "2015", "", true, "you"), 50);

  // The undo's tags give an empty artist, and the test expects that empty value on the song rather
  // than the fixed "Adele".
  library::SongTags tags;
  tags.title = "Own";
  tags.artist = "";
  tags.album = "Own Album";
  take_fix(library, "/m/a.mp3", tags);
  EXPECT_TRUE(library.fixed.empty());
  // The expected song has the fix's year and live flag dropped and `fixed` false, while the mtime
  // stays at 50 from `put_fix`.
  Song expected = song("/m/a.mp3", "Own");
  expected.artist = "";
  expected.album = "Own Album";
  expected.mtime = 50;
  EXPECT_EQ(library.songs[0], expected);

  // Once the tags carry a length, `take_fix` uses it, even though the path has no fix left after
  // the first undo.
  tags.duration = 12.5;
  take_fix(library, "/m/a.mp3", tags);
  EXPECT_EQ(library.songs[0].duration, 12.5);
}

// ---- the cover ------------------------------------------------------------------

class FixCover : public ::testing::Test {
 protected:
  // gtest calls this once before the first test of the suite, so every test here runs after
  // `trust_test_authority`.
  static void SetUpTestSuite() { testing::trust_test_authority(); }

  // The cover address points at the fake host, so each test controls the download's answer through
  // `host_`.
  Fix fix_with_cover() const { return fix("Jamming", "Bob Marley", "", "", host_.base_url() + "/c.jpg"); }
  // The artist and title are given in a different letter case from the fix, yet the tests expect
  // the cached files at these paths.
  CoverFiles files() const { return CoverFiles(covers_folder(base_.path()), "bob marley", "JAMMING"); }

  TempDir base_;
  testing::MusicFake host_;
};

// The bounds are traced case by case: 500 bytes is refused, 501 is kept, 3,000,000 is kept and
// 3,000,001 is refused.
TEST_F(FixCover, OnlyAPictureOfMoreThan500BytesWithinTheCapIsCached) {
  struct Case {
    std::size_t bytes;
    bool kept;
  };
  for (const Case c : {Case{500, false}, Case{501, true}, Case{3'000'000, true}, Case{3'000'001, false}}) {
    // The folder is cleared and made again for each size, so a hit from an earlier case cannot
    // satisfy a later one.
    fs::remove_all(covers_folder(base_.path()));
    ASSERT_TRUE(make_covers_folder(covers_folder(base_.path())));
    // A miss marker is laid down first: a kept picture must remove it, and a refused one must
    // leave it in place.
    ASSERT_TRUE(store_miss_marker(files()));
    const std::string picture(c.bytes, 'p');
    host_.answer({200, picture});

    const std::optional<std::string> got = cache_fix_cover(base_.path(), fix_with_cover());
    EXPECT_EQ(got.has_value(), c.kept) << c.bytes;
    if (c.kept) {
      EXPECT_EQ(got, picture) << c.bytes;
      EXPECT_EQ(read_cover_hit(files()), picture) << c.bytes;
      EXPECT_FALSE(fs::exists(files().miss)) << c.bytes;
    } else {
      EXPECT_FALSE(fs::exists(files().hit)) << c.bytes;
      EXPECT_TRUE(fs::exists(files().miss)) << c.bytes << ": the marker stays";
    }
  }
}

// The 404 body is well over 500 bytes, so only the status can be the reason for the refusal.
TEST_F(FixCover, AFailedDownloadOrNoCoverAsksNothingAndCachesNothing) {
  host_.answer({404, std::string(2000, 'p')});
  EXPECT_EQ(cache_fix_cover(base_.path(), fix_with_cover()), std::nullopt);
  EXPECT_EQ(host_.requests().size(), 1u);
  EXPECT_EQ(host_.requests()[0].user_agent, "VORELL-Vade");

  // A fix with no cover makes no request, which the unchanged count of 1 shows.
  EXPECT_EQ(cache_fix_cover(base_.path(), fix("Jamming", "Bob Marley")), std::nullopt);
  EXPECT_EQ(host_.requests().size(), 1u);
  EXPECT_FALSE(fs::exists(files().hit));
}

// ---- the tasks on a data folder -----------------------------------------------

constexpr char kLibraryText[] =
    R"({"folders":[],"files":[],"songs":[{"path":"/m/a.mp3","title":"a","artist":"Old Artist",)"
    R"("album":"Old Album","duration":180.0,"mtime":5}],"fixed":{}})";

class FixTasks : public ::testing::Test {
 protected:
  // Writes a library with the single song /m/a.mp3 into the data folder before each test.
  void SetUp() override {
    fs::create_directories(data_);
    write_bytes(data_ / "library.json", kLibraryText);
  }

  // Runs the apply task with the fixture's cover folder and the names-only tag reader; it returns
  // either an `ApplyResult` or a message that says why nothing was saved.
  std::variant<ApplyResult, std::string> apply(const std::string& path, const Fix& fix,
                                               bool write_file = false, bool playing = false) {
    return fixinfo_apply_task(data_, covers_.path(), path, fix, write_file, playing,
                              library::names_only_tags);
  }

  // A short MP3 made with ffmpeg, and its bytes.
  std::pair<fs::path, std::string> make_mp3(const std::string& name) {
    // Makes a half-second tone and returns its bytes, so a test can tell whether the file was
    // rewritten. `EXPECT_TRUE` is used because this helper returns a value and cannot use
    // `ASSERT`.
    const fs::path file = root_ / name;
    audio::testing::ToneOptions options;
    options.seconds = 0.5;
    EXPECT_TRUE(audio::testing::make_tone(file, options));
    return {file, read_bytes(file)};
  }

  TempDir root_;
  TempDir covers_;
  // `data_` is declared after `root_`, so `root_` already exists when this initializer runs.
  fs::path data_ = root_ / "data";
};

TEST_F(FixTasks, AnAppliedFixIsSavedAndUndoneFromTheLibrary) {
  auto applied = apply("/m/a.mp3", fix("Hello", "Adele", "25", "2015", "", false, "iTunes"));
  ASSERT_TRUE(std::holds_alternative<ApplyResult>(applied)) << std::get<std::string>(applied);
  const ApplyResult& result = std::get<ApplyResult>(applied);
  EXPECT_EQ(result.note, "");
  EXPECT_EQ(result.song.title, "Hello");
  EXPECT_TRUE(result.song.fixed);
  // Reading the file back shows the source is saved; the in-memory lookup gives only title, artist
  // and album.
  EXPECT_EQ(library::load_library(data_).fixed.at("/m/a.mp3").source, "iTunes");
  EXPECT_EQ(library::find_fixed_info("/m/a.mp3"), (library::FixedNames{"Hello", "Adele", "25"}));

  auto undone = fixinfo_undo_task(data_, "/m/a.mp3", library::names_only_tags);
  ASSERT_TRUE(std::holds_alternative<Song>(undone)) << std::get<std::string>(undone);
  // The names-only reader gives the file's name as its title.
  EXPECT_EQ(std::get<Song>(undone).title, "a");
  EXPECT_FALSE(std::get<Song>(undone).fixed);
  // The names-only reader gives no length, so the undo keeps the library's 180.
  EXPECT_EQ(std::get<Song>(undone).duration, 180.0);
  EXPECT_TRUE(library::load_library(data_).fixed.empty());
  EXPECT_EQ(library::find_fixed_info("/m/a.mp3"), std::nullopt);
}

// An unlisted path gets a song answered from the fix's title and artist, but with an empty year
// and `fixed` false, and the library still lists only its one song.
TEST_F(FixTasks, AFileTheLibraryDoesNotListIsAnsweredThroughItsFix) {
  auto applied = apply("/else/b.mp3", fix("Hello", "Adele", "25", "2015"));
  ASSERT_TRUE(std::holds_alternative<ApplyResult>(applied));
  const Song& s = std::get<ApplyResult>(applied).song;
  EXPECT_EQ(s.title, "Hello");
  EXPECT_EQ(s.artist, "Adele");
  EXPECT_EQ(s.year, "");
  EXPECT_FALSE(s.fixed);
  EXPECT_EQ(library::load_library(data_).songs.size(), 1u);
}

// The broken library text cannot be parsed. Apply, even with a file write asked for, and undo both
// refuse with the same message and leave both files byte for byte as they were.
TEST_F(FixTasks, ADamagedLibraryIsNeverSavedOverAndTheFileIsNotTouched) {
  write_bytes(data_ / "library.json", "{\"songs\":[");
  const auto [mp3, bytes] = make_mp3("c.mp3");

  auto applied = apply(mp3.string(), fix("Hello"), /*write_file=*/true);
  ASSERT_TRUE(std::holds_alternative<std::string>(applied));
  EXPECT_EQ(std::get<std::string>(applied), "Can't read the library, so nothing was changed.");
  auto undone = fixinfo_undo_task(data_, mp3.string(), library::names_only_tags);
  ASSERT_TRUE(std::holds_alternative<std::string>(undone));
  EXPECT_EQ(std::get<std::string>(undone), "Can't read the library, so nothing was changed.");

  EXPECT_EQ(read_bytes(data_ / "library.json"), "{\"songs\":[");
  EXPECT_EQ(read_bytes(mp3), bytes);
}

TEST_F(FixTasks, AFailedSaveKeepsTheOldFixedInfoAndSaysTheTagsWereWritten) {
  // A data folder under a plain file can be read (as missing) but never
  // written, also by root.
  write_bytes(root_ / "plain", "x");
  data_ = root_ / "plain" / "data";
  // An empty library is installed first, so the later lookups cannot find fixed info left over
  // from earlier tests.
  library::install_fixed_info(Library{});

  auto without_tags = apply("/m/a.mp3", fix("Hello"));
  ASSERT_TRUE(std::holds_alternative<std::string>(without_tags));
  const std::string reason = std::get<std::string>(without_tags);
  // The save failure's message carries the system error text, and it says nothing about tags when
  // none were written.
  EXPECT_NE(reason.find("(os error 20)"), std::string::npos) << reason;
  EXPECT_EQ(reason.find("already written"), std::string::npos) << reason;

  // The tag write's own faults (not an MP3 here) are a note, not a write.
  auto not_mp3 = apply("/m/a.m4a", fix("Hello"), /*write_file=*/true);
  EXPECT_EQ(std::get<std::string>(not_mp3), reason);

  // A file the tags really went into.
  const auto [mp3, bytes] = make_mp3("d.mp3");
  // Here the tags really reach the file before the save fails, so the message gains the suffix,
  // the bytes differ, and no fixed info is installed for either path.
  auto with_tags = apply(mp3.string(), fix("Hello"), /*write_file=*/true);
  ASSERT_TRUE(std::holds_alternative<std::string>(with_tags));
  EXPECT_EQ(std::get<std::string>(with_tags),
            reason + " \u2014 the file's tags were already written.");
  EXPECT_NE(read_bytes(mp3), bytes);
  EXPECT_EQ(library::find_fixed_info(mp3.string()), std::nullopt);
  EXPECT_EQ(library::find_fixed_info("/m/a.mp3"), std::nullopt);
}

TEST_F(FixTasks, APlayingFileIsNotOpened) {
  const auto [mp3, bytes] = make_mp3("e.mp3");
  // A playing file still gives a result, with a note instead of an error, and the file's bytes
  // stay untouched.
  auto applied = apply(mp3.string(), fix("Hello"), /*write_file=*/true, /*playing=*/true);
  ASSERT_TRUE(std::holds_alternative<ApplyResult>(applied));
  EXPECT_EQ(std::get<ApplyResult>(applied).note,
            "It's playing on a deck right now, so the file wasn't changed \u2014 saved in VORELL "
            "Vade only.");
  EXPECT_EQ(read_bytes(mp3), bytes);
}

}  // namespace
}  // namespace vade::fixinfo
