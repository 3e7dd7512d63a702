// The playlist commands over a real data folder and a queue the test owns:
// the playlist files byte for byte, the listing's filter, counts and
// order, names that try to leave the playlists folder, and export and
// import after their dialogs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "json/args.h"
#include "json/record.h"
#include "library/playlist_commands.h"
#include "library/playlist_file.h"
#include "queue_commands_fixture.h"

namespace vade::library {
namespace {

namespace fs = std::filesystem;
using testing::as_json;
using testing::OwnedAutoDj;
using testing::QueueCommandsTest;
using testing::read_bytes;
using testing::write_bytes;

// Builds a command's JSON arguments, for example {"name":"a/b","paths":["/x"]}; as_json escapes
// the name.
std::string name_paths(const std::string& name, const std::vector<std::string>& paths) {
  return R"({"name":)" + as_json(name) + R"(,"paths":)" + json::to_text(paths, json::Layout::compact) + "}";
}

// Over-long names are built with this: repeat("\xC3\xA9", 100) is 100 characters but 200 bytes.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

std::vector<std::string> paths_of(const Queue& q) {
  std::vector<std::string> out;
  for (const Song& s : q.songs) out.push_back(s.path);
  return out;
}

// The fixture's songs a_, b_ and c_ are read by names_only_tags and the playlist files are
// compared byte for byte.
class PlaylistCommands : public QueueCommandsTest {
 protected:
  fs::path playlists() const { return data_ / "playlists"; }
  // c_'s length is unknown, written as -1, so it adds nothing to a listed duration: 215 + 180 =
  // 395.
  std::string three_songs_file() const {
    return "#EXTM3U\n#EXTINF:215,Abba - Alpha\n" + a_ + "\n#EXTINF:180,Beta\n" + b_ +
           "\n#EXTINF:-1,Cee - Gamma\n" + c_ + "\n";
  }
  // Export and import are called directly rather than through ok(), so they need the data folder,
  // the queue's access and a tag reader handed in.
  QueueContext context() { return QueueContext{data_, autodj_.access(), names_only_tags}; }
};

TEST_F(PlaylistCommands, SaveWritesTheFileNamesTheQueueAndListsIt) {
  ok("queue_set", name_paths("Old", {c_, a_}));
  {
    std::lock_guard guard(autodj_.mutex);
    // With c_ playing at index 0, the save below lists c_ third, so the index must follow it to 2.
    autodj_.queue.index = 0;  // c is playing
  }
  // "a/b" is cleaned to "a-b" for both the file and the queue name.
  EXPECT_EQ(ok("playlist_save", name_paths("a/b", {a_, b_, c_})), "null");

  EXPECT_EQ(read_bytes(playlists() / "a-b.m3u8"), three_songs_file());
  const Queue q = queue();
  EXPECT_EQ(q.name, "a-b");
  EXPECT_EQ(paths_of(q), (std::vector<std::string>{a_, b_, c_}));
  EXPECT_EQ(q.index, 2u);  // the playing song kept
  // Opening after the same queue_set gives rev 2, so saving does not count as a new list.
  EXPECT_EQ(q.rev, 1u);
  // The stored queue holds no rev, next or enabled, unlike the answer checked in the open test.
  EXPECT_EQ(queue_bytes(), R"({"name":"a-b","paths":)" +
                               json::to_text(std::vector<std::string>{a_, b_, c_}, json::Layout::compact) +
                               R"(,"index":2,"shuffle":false,"repeat":false,"crossfade":5.0})");
  EXPECT_EQ(ok("playlists_list"), R"([{"name":"a-b","count":3,"duration":395.0}])");

  // Saved again under the same name: replaced, not added to.
  EXPECT_EQ(ok("playlist_save", name_paths(" a/b. ", {b_})), "null");
  // " a/b. " loses its outer spaces and trailing dot and cleans to the same "a-b", so the file is
  // overwritten.
  EXPECT_EQ(read_bytes(playlists() / "a-b.m3u8"), "#EXTM3U\n#EXTINF:180,Beta\n" + b_ + "\n");
  EXPECT_EQ(ok("playlists_list"), R"([{"name":"a-b","count":1,"duration":180.0}])");
}

TEST_F(PlaylistCommands, NamesThatTryToLeaveTheFolderStayInsideIt) {
  struct Case {
    std::string name;
    std::string file;  // the cleaned name
  };
  // ".." falls back to "My playlist". Long names keep 80 characters, but 62 four-byte characters
  // make 248 bytes and a 63rd would pass 250.
  const Case cases[] = {
      {"../x", "-x"},
      {"a/b", "a-b"},
      {"/etc/passwd", "-etc-passwd"},
      {"..", "My playlist"},
      {repeat("x", 300), repeat("x", 80)},
      {repeat("\xC3\xA9", 100), repeat("\xC3\xA9", 80)},
      // 80 four-byte characters would make 320 bytes: cut to 250 at a boundary.
      {repeat("\xF0\x9F\x8E\xB5", 90), repeat("\xF0\x9F\x8E\xB5", 62)},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(ok("playlist_save", name_paths(c.name, {a_})), "null") << c.name;
    EXPECT_TRUE(fs::is_regular_file(playlists() / (c.file + ".m3u8"))) << c.name;
    EXPECT_EQ(queue().name, c.file);
    // Open is given the raw name, finds the cleaned file, and answers with the name as given.
    const std::string opened = ok("playlist_open", R"({"name":)" + as_json(c.name) + "}");
    EXPECT_EQ(opened.rfind(R"({"name":)" + as_json(c.name) + ",", 0), 0u) << opened;
    EXPECT_EQ(ok("playlist_delete", R"({"name":)" + as_json(c.name) + "}"), "null");
    EXPECT_FALSE(fs::exists(playlists() / (c.file + ".m3u8"))) << c.name;
  }
  // Nothing was ever written beside the playlists folder's own files.
  std::vector<std::string> top;
  // Only the data folder's own three entries may be there; none of the cases may write a file at
  // its top.
  for (const auto& e : fs::directory_iterator(data_)) top.push_back(e.path().filename().string());
  std::sort(top.begin(), top.end());
  EXPECT_EQ(top, (std::vector<std::string>{"library.json", "playlists", "queue.json"}));
  EXPECT_TRUE(fs::is_empty(playlists()));
  EXPECT_FALSE(fs::exists(root_ / "x.m3u8"));
}

// Only a lower-case .m3u8 extension is listed: c.m3u, D.M3U8 and the .tmp file are not. The folder
// and the pipe are listed with no songs; opening the pipe to read would block.
TEST_F(PlaylistCommands, ListingTakesOnlyLowerCaseM3u8InLowerCasedNameOrder) {
  fs::create_directories(playlists() / "folder.m3u8");
  write_bytes(playlists() / "zed.m3u8", three_songs_file());
  write_bytes(playlists() / "B.m3u8", "#EXTM3U\n#EXTINF:10.5,x\n/b\n");
  write_bytes(playlists() / "\xC3\x89mile.m3u8", "");
  write_bytes(playlists() / "a.m3u8", "/a\n");
  write_bytes(playlists() / "c.m3u", "/c\n");
  write_bytes(playlists() / "D.M3U8", "/d\n");
  write_bytes(playlists() / "latin.m3u8", "/caf\xE9.mp3\n");
  write_bytes(playlists() / "x.m3u8.tmp.0123456789abcdef", "/x\n");
  ::mkfifo((playlists() / "pipe.m3u8").c_str(), 0600);

  // Sorted by lower-cased name, with bytes deciding after that: "B" sorts after "a", and "Émile"
  // starts with byte 0xC3, so it sorts after "zed". The latin file, whose text is not valid UTF-8,
  // counts no songs.
  EXPECT_EQ(ok("playlists_list"),
            R"([{"name":"a","count":1,"duration":0.0},{"name":"B","count":1,"duration":10.5},)"
            R"({"name":"folder","count":0,"duration":0.0},{"name":"latin","count":0,"duration":0.0},)"
            R"({"name":"pipe","count":0,"duration":0.0},{"name":"zed","count":3,"duration":395.0},)"
            R"({"name":"Émile","count":0,"duration":0.0}])");

  // A missing playlists folder lists as empty rather than as an error.
  fs::remove_all(playlists());
  EXPECT_EQ(ok("playlists_list"), "[]");
}

TEST(PlaylistSummary, CountsSongLinesAndAddsPositiveSeconds) {
  struct Case {
    const char* text;
    std::uint64_t count;
    double duration;
  };
  // Spaces around the number, a missing comma, a sign and an exponent are all accepted: 12.5 + 7 +
  // 30 = 49.5. Zero, text, blanks, "1 2" and hex add nothing. Lines starting with a space or tab,
  // and a link containing "#", count as songs.
  const Case cases[] = {
      {"", 0, 0},
      {"#EXTM3U\n", 0, 0},
      {"#EXTINF:215,A\n/a\n#EXTINF:180,B\n/b\n#EXTINF:-1,C\n/c\n", 3, 395},
      {"#EXTINF: 12.5 ,x\n#EXTINF:7\n#EXTINF:+3e1,y\n", 0, 49.5},
      {"#EXTINF:abc,x\n#EXTINF:0,x\n#EXTINF:,x\n#EXTINF:1 2,x\n#EXTINF:0x10,x\n", 0, 0},
      {"#extinf:99,x\n", 0, 0},          // another comment: not a length
      {"/a\r\n\r\n   \n/b", 2, 0},        // blank lines, a last line without LF
      {" #not a comment\n# a comment\n", 1, 0},
      {"\t/a\n#EXTINF:1,a\nhttp://x/y#vorell=5;n\n", 2, 1},
  };
  for (const Case& c : cases) {
    const PlaylistSummary s = summarize_playlist("n", c.text);
    EXPECT_EQ(s.count, c.count) << c.text;
    EXPECT_DOUBLE_EQ(s.duration, c.duration) << c.text;
  }
}

TEST_F(PlaylistCommands, OpenReplacesTheQueueUnderTheNameAsGiven) {
  fs::create_directories(playlists());
  write_bytes(playlists() / "a-b.m3u8", three_songs_file() + "#EXTINF:-1,Gone\n/nowhere/gone.mp3\n");
  ok("queue_set", name_paths("Old", {c_}));
  {
    std::lock_guard guard(autodj_.mutex);
    autodj_.queue.index = 0;
  }

  // "a/b" finds a-b.m3u8 through the cleaned name, while the queue keeps "a/b".
  const std::string first = ok("playlist_open", R"({"name":"a/b"})");
  const Queue q = queue();
  EXPECT_EQ(q.name, "a/b");
  // A file that is gone stays in the list.
  EXPECT_EQ(paths_of(q), (std::vector<std::string>{a_, b_, c_, "/nowhere/gone.mp3"}));
  // Unlike save, opening does not carry the playing song into the new list.
  EXPECT_EQ(q.index, std::nullopt);
  EXPECT_EQ(q.rev, 2u);
  EXPECT_EQ(first.substr(first.find(R"(],"index")")),
            R"(],"index":null,"next":0,"enabled":false,"shuffle":false,"repeat":false,"crossfade":5.0,"rev":2})");
  EXPECT_EQ(queue_bytes(), R"({"name":"a/b","paths":)" +
                               json::to_text(paths_of(q), json::Layout::compact) +
                               R"(,"index":null,"shuffle":false,"repeat":false,"crossfade":5.0})");
  // The same list again is still a new list.
  ok("playlist_open", R"({"name":"a-b"})");
  // rev goes up on each open, even when the list is the same.
  EXPECT_EQ(queue().rev, 3u);
}

TEST_F(PlaylistCommands, OpenAndDeleteLookOnlyForTheCleanedName) {
  ok("queue_set", name_paths("Kept", {a_}));
  const std::string before = ok("queue_get");
  fs::create_directories(playlists() / "dir.m3u8");
  // Ninety letters clean to 80, so this file can never be found by its own name.
  const std::string long_name = repeat("L", 90);
  write_bytes(playlists() / (long_name + ".m3u8"), "/a\n");
  write_bytes(playlists() / "upper.M3U8", "/a\n");

  struct Case {
    std::string name;
    const char* open_error;
    const char* delete_error;
  };
  // The file is upper.M3U8, but only upper.m3u8 is looked for. For a folder, open wraps the
  // system's text while delete gives it bare.
  const Case cases[] = {
      {"never", "Can't open the playlist (No such file or directory (os error 2))",
       "This playlist was never saved."},
      {long_name, "Can't open the playlist (No such file or directory (os error 2))",
       "This playlist was never saved."},
      {"upper", "Can't open the playlist (No such file or directory (os error 2))",
       "This playlist was never saved."},
      {"dir", "Can't open the playlist (Is a directory (os error 21))", "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error("playlist_open", R"({"name":)" + as_json(c.name) + "}"), c.open_error) << c.name;
    EXPECT_EQ(error("playlist_delete", R"({"name":)" + as_json(c.name) + "}"), c.delete_error) << c.name;
  }
  // Failed opens and deletes leave the queue exactly as it was.
  EXPECT_EQ(ok("queue_get"), before);
  EXPECT_TRUE(fs::exists(playlists() / (long_name + ".m3u8")));
  EXPECT_TRUE(fs::exists(playlists() / "upper.M3U8"));

  ok("playlist_save", name_paths("once", {a_}));
  EXPECT_EQ(ok("playlist_delete", R"({"name":"once"})"), "null");
  // The second delete finds nothing and reports that the playlist was never saved.
  EXPECT_EQ(error("playlist_delete", R"({"name":"once"})"), "This playlist was never saved.");
}

TEST_F(PlaylistCommands, ExportWritesWhereChosenAndTouchesNothingElse) {
  const std::string link = "https://radio.example/live#vorell=30;Radio%20One";
  const std::string odd = "/music/two\nlines.mp3";
  const fs::path target = root_ / "out" / "Party.m3u";
  // The path with a line feed is left out of the file. The gone file is titled with its stem at
  // -1. The link's vorell=30 becomes 1800 seconds (30 × 60), with its name decoded to "Radio One".
  const json::Answer a = export_playlist(context(), {a_, "/nowhere/gone.mp3", link, odd}, target);
  EXPECT_EQ(a.kind, json::Answer::Kind::json);
  EXPECT_EQ(a.body, as_json(target.string()));
  EXPECT_EQ(read_bytes(target), "#EXTM3U\n#EXTINF:215,Abba - Alpha\n" + a_ +
                                    "\n#EXTINF:-1,gone\n/nowhere/gone.mp3\n#EXTINF:1800,Radio One\n" +
                                    link + "\n");
  // Export neither creates the playlists folder, writes the queue file nor bumps rev.
  EXPECT_FALSE(fs::exists(playlists()));
  EXPECT_FALSE(fs::exists(queue_file()));
  EXPECT_EQ(queue().rev, 1u);

  // The target's folder cannot be made: the system's text alone.
  write_bytes(root_ / "plain", "");
  // root_/plain is a file, so the target's folder cannot be created and the answer is ENOTDIR's
  // text with no prefix.
  const json::Answer blocked = export_playlist(context(), {a_}, root_ / "plain" / "x.m3u");
  EXPECT_EQ(blocked.kind, json::Answer::Kind::error);
  EXPECT_EQ(blocked.body, "Not a directory (os error 20)");
}

TEST_F(PlaylistCommands, ImportKeepsLinksAndExistingFilesUnderTheFileName) {
  const fs::path here = music_ / "here.mp3";
  write_bytes(here, "");
  fs::create_directories(music_ / "folder.mp3");
  const fs::path list = music_ / "Party.pls";
  // This is a PLS file. File keys match in any case (FILE2); Title and Length lines are dropped.
  // The #EXTINF line names the next link. here.mp3 is taken relative to the list's folder. The
  // folder and gone.mp3 are dropped.
  write_bytes(list,
              "[playlist]\nFile1=http://a.example/stream\nTitle1=Ignored\nLength1=-1\n"
              "#EXTINF:-1,Radio One\nFILE2=http://b.example/x#frag\nFile3=here.mp3\n"
              "File4=folder.mp3\nFile5=gone.mp3\nNumberOfEntries=5\n");

  const json::Answer a = import_playlist(context(), list);
  ASSERT_EQ(a.kind, json::Answer::Kind::json) << a.body;
  const Queue q = queue();
  EXPECT_EQ(q.name, "Party");
  // Links gain "#vorell=60;" followed by their encoded name, which is empty when they have none.
  EXPECT_EQ(paths_of(q), (std::vector<std::string>{"http://a.example/stream#vorell=60;",
                                                   "http://b.example/x#vorell=60;Radio%20One",
                                                   here.string()}));
  // The queue is named after the file's stem, and the import counts as a new list, as open does.
  EXPECT_EQ(q.rev, 2u);
  EXPECT_EQ(a.body.rfind(R"({"name":"Party","songs":[{"path":"http://a.example/stream#vorell=60;")", 0), 0u);
  EXPECT_FALSE(fs::exists(playlists()));

  // Nothing found: refused, the queue as it was.
  const fs::path gone = music_ / "gone.m3u";
  // An absolute path that is gone and a relative name that is a folder leave nothing to import.
  write_bytes(gone, "#EXTM3U\n/nowhere/a.mp3\nfolder.mp3\n");
  const json::Answer none = import_playlist(context(), gone);
  EXPECT_EQ(none.kind, json::Answer::Kind::error);
  EXPECT_EQ(none.body, "None of the songs in that playlist were found on this PC.");
  const json::Answer missing = import_playlist(context(), music_ / "missing.m3u8");
  EXPECT_EQ(missing.body, "Can't open the playlist (No such file or directory (os error 2))");
  // Neither failed import touched the queue.
  EXPECT_EQ(queue().rev, 2u);
  EXPECT_EQ(queue().name, "Party");
}

}  // namespace
}  // namespace vade::library
