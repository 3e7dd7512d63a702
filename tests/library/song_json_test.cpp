// The JSON forms of songs, fixes and the library: exact written bytes, and
// what a library.json of each shape loads as.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/record.h"
#include "library/song.h"
#include "library_test_util.h"

namespace vade::library {
namespace {

using testing::TempDir;
using testing::write_bytes;

// Tests write_song_json and write_library_json byte for byte, and tests load_library_checked on
// many library.json contents. Each loaded result is checked by writing it back with library_text,
// so one string shows every field. kEmpty is the written form of an empty Library, and it is what
// every empty, blank or unreadable file loads as. The unreadable flag separates a file that holds
// nothing from one that must not be saved over. The last test shows that the Fix reader also
// serves command arguments through json::from_argument.
constexpr std::string_view kEmpty = R"({"folders":[],"files":[],"songs":[],"fixed":{}})";

std::string library_text(const Library& library) {
  std::string out;
  write_library_json(library, out);
  return out;
}

std::string song_text(const Song& song) {
  std::string out;
  write_song_json(song, out);
  return out;
}

TEST(SongJson, SongKeysAppearOnlyWhenTheyCarrySomething) {
  // The bare song shows that year, fixed and live are left out when they are empty or false. A
  // missing duration is still written, as null.
  Song bare{"/m/a.mp3", "A", "", "", std::nullopt, 0, "", false, false};
  EXPECT_EQ(song_text(bare),
            R"({"path":"/m/a.mp3","title":"A","artist":"","album":"","duration":null,"mtime":0})");

  Song full{"/m/b.mp3", "B", "Art", "Alb", 180.0, 1700000000, "1999", true, true};
  EXPECT_EQ(song_text(full),
            R"({"path":"/m/b.mp3","title":"B","artist":"Art","album":"Alb","duration":180.0,)"
            R"("mtime":1700000000,"year":"1999","fixed":true,"live":true})");

  struct Case {
    double duration;
    const char* text;
  };
  // Whole durations keep ".0", and other values use the shortest digits that read back the same
  // (1/3 needs 16). Very small and very large values use an exponent, and NaN and infinity become
  // null because JSON has no numbers for them.
  const Case durations[] = {
      {215.0, "215.0"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {1e-7, "1e-7"},
      {1e300, "1e300"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const Case& c : durations) {
    Song s = bare;
    s.duration = c.duration;
    // The comma is part of the search, so "215.0" cannot match as the start of a longer number.
    EXPECT_NE(song_text(s).find(std::string("\"duration\":") + c.text + ","), std::string::npos)
        << c.text << ": " << song_text(s);
  }
}

TEST(SongJson, LibraryIsCompactWithAllFourKeysAndWholeFixes) {
  EXPECT_EQ(library_text(Library{}), kEmpty);

  Library lib;
  lib.folders = {"/m"};
  // A quote and a backslash in a path are written escaped.
  lib.files = {"/x/\"q\"\\.mp3"};
  lib.songs = {Song{"/m/\xC3\xA9t\xC3\xA9.mp3", "\xF0\x9F\x8E\xB5 \x01", "", "", std::nullopt, 5,
                    "", false, false}};
  // A fix is always written whole, with all seven keys, even when they are empty.
  lib.fixed["/m/a.mp3"] = Fix{"T", "A", "", "", "", false, ""};
  EXPECT_EQ(library_text(lib),
            "{\"folders\":[\"/m\"],\"files\":[\"/x/\\\"q\\\"\\\\.mp3\"],"
            "\"songs\":[{\"path\":\"/m/\xC3\xA9t\xC3\xA9.mp3\",\"title\":\"\xF0\x9F\x8E\xB5 "
            "\\u0001\",\"artist\":\"\",\"album\":\"\",\"duration\":null,\"mtime\":5}],"
            "\"fixed\":{\"/m/a.mp3\":{\"title\":\"T\",\"artist\":\"A\",\"album\":\"\","
            "\"year\":\"\",\"cover\":\"\",\"live\":false,\"source\":\"\"}}}");
}

// What each file loads as, shown as the library written back.
TEST(SongJson, LoadingEachShapeOfFile) {
  const std::string song = R"({"path":"/a","title":"T","artist":"","album":"","mtime":1})";
  const std::string song_out =
      R"({"path":"/a","title":"T","artist":"","album":"","duration":null,"mtime":1})";
  // only_song wraps one written song in a library that is otherwise empty; in_file builds a file
  // that has only a songs key.
  auto only_song = [&](const std::string& s) {
    return R"({"folders":[],"files":[],"songs":[)" + s + R"(],"fixed":{}})";
  };
  auto in_file = [](const std::string& s) { return R"({"songs":[)" + s + "]}"; };

  struct Case {
    const char* name;
    std::string file;
    std::string loaded;  // as written back
    bool unreadable;
  };
  // Among the broken cases: mtime must be a whole non-negative number within 64 bits, and even 1.0
  // is refused. A repeated key inside a song or fix object is refused. Array forms are refused
  // when they are too short or have extra values (songs take 6 to 9, fixes up to 7, the library up
  // to 4). A repeated path key under "fixed" is not refused, though: the later fix is kept.
  const Case cases[] = {
      // Nothing to keep: the empty library, and a save may replace it.
      {"zero bytes", "", std::string(kEmpty), false},
      {"blank", " \n\t", std::string(kEmpty), false},
      {"empty object", "{}", std::string(kEmpty), false},
      {"empty array", "[]", std::string(kEmpty), false},
      {"empty object, trailing white space", "{} \r\n", std::string(kEmpty), false},
      // Broken: the empty library, and nothing may be saved over it.
      {"null", "null", std::string(kEmpty), true},
      {"not JSON", "{\"folders\":[", std::string(kEmpty), true},
      {"trailing text", "{}x", std::string(kEmpty), true},
      {"two values", "{} {}", std::string(kEmpty), true},
      {"byte-order mark", "\xEF\xBB\xBF{}", std::string(kEmpty), true},
      {"invalid UTF-8", "{\"folders\":[\"\xFF\"]}", std::string(kEmpty), true},
      {"top level a string", "\"x\"", std::string(kEmpty), true},
      {"folders not a list", R"({"folders":"/m"})", std::string(kEmpty), true},
      {"duplicate top-level key", R"({"folders":[],"folders":[]})", std::string(kEmpty), true},
      {"top-level array too long", "[[],[],[],{},1]", std::string(kEmpty), true},
      {"song without path",
       in_file(R"({"title":"T","artist":"","album":"","mtime":1})"), std::string(kEmpty), true},
      {"song without title",
       in_file(R"({"path":"/a","artist":"","album":"","mtime":1})"), std::string(kEmpty), true},
      {"song without artist",
       in_file(R"({"path":"/a","title":"T","album":"","mtime":1})"), std::string(kEmpty), true},
      {"song without album",
       in_file(R"({"path":"/a","title":"T","artist":"","mtime":1})"), std::string(kEmpty), true},
      {"song without mtime",
       in_file(R"({"path":"/a","title":"T","artist":"","album":""})"), std::string(kEmpty), true},
      {"mtime negative",
       in_file(R"({"path":"/a","title":"T","artist":"","album":"","mtime":-1})"),
       std::string(kEmpty), true},
      {"mtime fractional",
       in_file(R"({"path":"/a","title":"T","artist":"","album":"","mtime":1.5})"),
       std::string(kEmpty), true},
      {"mtime 1.0",
       in_file(R"({"path":"/a","title":"T","artist":"","album":"","mtime":1.0})"),
       std::string(kEmpty), true},
      {"mtime beyond 64 bits",
       in_file(R"({"path":"/a","title":"T","artist":"","album":"","mtime":18446744073709551616})"),
       std::string(kEmpty), true},
      {"duration a string",
       in_file(R"({"path":"/a","title":"T","artist":"","album":"","duration":"1","mtime":1})"),
       std::string(kEmpty), true},
      {"fixed a number",
       in_file(R"({"path":"/a","title":"T","artist":"","album":"","mtime":1,"fixed":1})"),
       std::string(kEmpty), true},
      {"same key twice in a song",
       in_file(R"({"path":"/a","title":"T","title":"U","artist":"","album":"","mtime":1})"),
       std::string(kEmpty), true},
      {"same key twice in a fix", R"({"fixed":{"/a":{"title":"T","title":"U"}}})",
       std::string(kEmpty), true},
      {"song array without mtime", in_file(R"(["/a","T","","",null])"), std::string(kEmpty),
       true},
      {"song array with a surplus value",
       in_file(R"(["/a","T","","",null,1,"",false,false,0])"), std::string(kEmpty), true},
      {"fix array with a surplus value", R"({"fixed":{"/a":["","","","","",false,"",0]}})",
       std::string(kEmpty), true},
      // Readable shapes.
      {"one song", in_file(song), only_song(song_out), false},
      {"duration 180 kept as a float",
       in_file(R"({"path":"/a","title":"T","artist":"","album":"","duration":180,"mtime":1})"),
       only_song(R"({"path":"/a","title":"T","artist":"","album":"","duration":180.0,"mtime":1})"),
       false},
      {"duration null",
       in_file(R"({"path":"/a","title":"T","artist":"","album":"","duration":null,"mtime":1})"),
       only_song(song_out), false},
      {"year empty and flags false left out",
       in_file(R"({"path":"/a","title":"T","artist":"","album":"","mtime":1,"year":"",)"
               R"("fixed":false,"live":false})"),
       only_song(song_out), false},
      {"keys in any order, unknown keys dropped",
       in_file(R"({"mtime":1,"x":[1,{"y":2}],"album":"","artist":"","title":"T","path":"/a"})"),
       only_song(song_out), false},
      {"song as a short array", in_file(R"(["/a","T","","",null,1])"), only_song(song_out),
       false},
      {"song as a full array", in_file(R"(["/a","T","","",2.5,1,"1999",true,true])"),
       only_song(R"({"path":"/a","title":"T","artist":"","album":"","duration":2.5,"mtime":1,)"
                 R"("year":"1999","fixed":true,"live":true})"),
       false},
      {"library as an array", R"([["/m"],["/f.mp3"]])",
       R"({"folders":["/m"],"files":["/f.mp3"],"songs":[],"fixed":{}})", false},
      {"unknown top-level key", R"({"version":3,"folders":["/m"]})",
       R"({"folders":["/m"],"files":[],"songs":[],"fixed":{}})", false},
      {"fix with keys missing, and as an array",
       R"({"fixed":{"/a":{"title":"T","live":true},"/b":["U","V"]}})",
       R"({"folders":[],"files":[],"songs":[],"fixed":{)"
       R"("/a":{"title":"T","artist":"","album":"","year":"","cover":"","live":true,)"
       R"("source":""},"/b":{"title":"U","artist":"V","album":"","year":"","cover":"",)"
       R"("live":false,"source":""}}})",
       false},
      {"a path twice in fixed keeps the later fix",
       R"({"fixed":{"/a":{"title":"Old"},"/a":{"title":"New"}}})",
       R"({"folders":[],"files":[],"songs":[],"fixed":{)"
       R"("/a":{"title":"New","artist":"","album":"","year":"","cover":"","live":false,)"
       R"("source":""}}})",
       false},
  };
  // Each case gets a fresh directory, so no library.json is left over from an earlier case.
  for (const Case& c : cases) {
    TempDir dir;
    write_bytes(dir.path() / "library.json", c.file);
    LoadedLibrary loaded = load_library_checked(dir.path());
    EXPECT_EQ(library_text(loaded.library), c.loaded) << c.name;
    EXPECT_EQ(loaded.unreadable, c.unreadable) << c.name;
  }
}

TEST(SongJson, FixReaderServesCommandArguments) {
  // The apply command reads its `fix` argument with the same rules, the
  // later of repeated keys winning there.
  json::Value arg = json::parse(R"({"title":"A","title":"B","live":true,"extra":1})");
  // Here the later "title" wins, "extra" is ignored, and keys not given stay empty or false.
  Fix fix = json::from_argument<Fix>(arg);
  EXPECT_EQ(fix, (Fix{"B", "", "", "", "", true, ""}));
}

}  // namespace
}  // namespace vade::library
