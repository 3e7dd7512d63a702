// queue.json: its exact bytes, the restore at start and the page's copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "library/queue.h"
#include "library/song_paths.h"
#include "library_test_util.h"

namespace vade::library {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::song_at;
using testing::TempDir;
using testing::write_bytes;

// A link with a port and a titled fragment; it must survive saving and restoring character for
// character.
const std::string kLink = "http://radio.example:8000/live#vorell=30;Night%20Owl";

Song link(const std::string& path) { return link_song(path); }

class QueueFile : public ::testing::Test {
 protected:
  fs::path queue_file() const { return dir.path() / "queue.json"; }
  // Creates a real regular file, because restore drops paths that are missing or are folders; its
  // bytes need not be audio.
  std::string music(const std::string& name) {
    const fs::path p = dir.path() / "music" / name;
    fs::create_directories(p.parent_path());
    write_bytes(p, "not audio");
    return p.string();
  }
  // The fallback queue that restore returns. Its path still points at queue.json, so the next save
  // replaces the unreadable file.
  void expect_start_queue(const Queue& q) {
    EXPECT_EQ(q.name, "New playlist");
    EXPECT_TRUE(q.songs.empty());
    EXPECT_EQ(q.index, std::nullopt);
    EXPECT_EQ(q.next, std::nullopt);
    EXPECT_EQ(q.crossfade, 5.0f);
    EXPECT_FALSE(q.shuffle || q.repeat || q.enabled);
    EXPECT_EQ(q.path, queue_file());
  }

  TempDir dir;
};

// Keys are written in a fixed order. Songs are kept only as paths, so the "ignored" title is lost,
// and enabled and rev are not saved. Quotes are escaped, é is written raw, NaN crossfade becomes
// null and 0.1f is written as 0.1.
TEST_F(QueueFile, SavedBytes) {
  Queue q;
  q.name = "Mix \"A\"";
  q.songs = {link(kLink), song_at("/m/é.mp3", "ignored", 3.0)};
  q.index = 1;
  q.shuffle = true;
  q.crossfade = 2.5f;
  EXPECT_EQ(saved_queue_json(q),
            "{\"name\":\"Mix \\\"A\\\"\",\"paths\":[\"" + kLink +
                "\",\"/m/é.mp3\"],\"index\":1,\"shuffle\":true,\"repeat\":false,"
                "\"crossfade\":2.5}");

  Queue empty;
  EXPECT_EQ(saved_queue_json(empty),
            "{\"name\":\"New playlist\",\"paths\":[],\"index\":null,\"shuffle\":false,"
            "\"repeat\":false,\"crossfade\":5.0}");
  empty.crossfade = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(saved_queue_json(empty).find("\"crossfade\":null}"), std::string::npos);
  empty.crossfade = 0.1f;
  EXPECT_NE(saved_queue_json(empty).find("\"crossfade\":0.1}"), std::string::npos);
}

// The name keeps its inner and outer spaces. Repeat with the last song, 2, current makes next wrap
// to 0. enabled is always false after a restore. A second save must match the first byte for byte.
TEST_F(QueueFile, SaveLoadSaveIsByteIdentical) {
  Queue q = default_queue();
  q.path = queue_file();
  replace_queue(q, " Late  show ",
                {song_at(music("a.mp3")), link(kLink), song_at(music("b.flac"))});
  set_queue_index(q, 2);
  q.repeat = true;
  q.crossfade = 12.75f;
  save_queue(q);
  const std::string first = read_bytes(queue_file());

  Queue restored = restore_queue(dir.path(), &names_only_tags);
  ASSERT_NE(restored.writer, nullptr) << "the mixer thread's saves need the writer";
  EXPECT_EQ(restored.name, " Late  show ");
  ASSERT_EQ(restored.songs.size(), 3u);
  EXPECT_EQ(restored.songs[1], link(kLink));
  EXPECT_EQ(restored.index, 2u);
  EXPECT_EQ(restored.next, 0u);  // in order, repeating
  EXPECT_TRUE(restored.repeat);
  EXPECT_FALSE(restored.enabled);
  EXPECT_EQ(restored.rev, 1u);
  save_queue(restored);
  EXPECT_EQ(read_bytes(queue_file()), first);
}

// Each text is rejected whole rather than partly used. The cases are a negative or fractional
// index, a repeated key, trailing text, a BOM, a non-UTF-8 byte, wrongly typed values, a crossfade
// past the float range, the array form with seven items, null, and a cut-off object.
TEST_F(QueueFile, InvalidFilesGiveTheStartQueue) {
  const std::string a = music("a.mp3");
  const std::string paths = "[\"" + a + "\"]";
  const std::string cases[] = {
      "{\"paths\":" + paths + ",\"index\":-1}",
      "{\"paths\":" + paths + ",\"index\":2.5}",
      "{\"paths\":" + paths + ",\"paths\":" + paths + "}",
      "{\"paths\":" + paths + "} x",
      "\xEF\xBB\xBF{\"paths\":" + paths + "}",
      "{\"name\":\"caf\xE9\",\"paths\":" + paths + "}",
      "{\"paths\":\"" + a + "\"}",
      "{\"paths\":" + paths + ",\"shuffle\":1}",
      "{\"paths\":" + paths + ",\"crossfade\":\"5\"}",
      "{\"paths\":" + paths + ",\"crossfade\":1e39}",
      "[\"n\"," + paths + ",0,false,false,5,7]",
      "null",
      "{\"paths\":" + paths,
  };
  for (const std::string& text : cases) {
    write_bytes(queue_file(), text);
    SCOPED_TRACE(text);
    expect_start_queue(restore_queue(dir.path(), &names_only_tags));
  }
  fs::remove(queue_file());
  expect_start_queue(restore_queue(dir.path(), &names_only_tags));
}

TEST_F(QueueFile, RestoreKeepsUsableEntriesAndTheUnshiftedIndex) {
  const std::string a = music("a.mp3");
  const std::string c = music("c.mp3");
  fs::create_directories(dir.path() / "folder.mp3");
  struct Case {
    std::string text;
    std::vector<std::string> paths;
    std::optional<std::size_t> index;
  };
  const std::string gone = (dir.path() / "gone.mp3").string();
  const std::string folder = (dir.path() / "folder.mp3").string();
  const std::string shouted = "  HTTPS://Radio.Example/stream";
  // Unusable entries are dropped, but the index still counts saved positions: it stays as it was
  // if it is still in range, and otherwise becomes null.
  const Case cases[] = {
      // A vanished file, then a link: only the link stays; index 1 is gone.
      {"{\"paths\":[\"" + gone + "\",\"" + kLink + "\"],\"index\":1}", {kLink}, std::nullopt},
      // A folder is no song; index 1 now names the third saved entry.
      {"{\"paths\":[\"" + folder + "\",\"" + a + "\",\"" + c + "\"],\"index\":1}", {a, c}, 1},
      {"{\"paths\":[\"" + a + "\",\"" + gone + "\",\"" + c + "\"],\"index\":2}", {a, c},
       std::nullopt},
      // Blanks and a capitalised scheme still make a web link.
      {"{\"paths\":[\"" + shouted + "\"]}", {shouted}, std::nullopt},
      // The array form, keys in order, the tail left off.
      {"[\"Array\",[\"" + a + "\"],0]", {a}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    write_bytes(queue_file(), k.text);
    const Queue q = restore_queue(dir.path(), &names_only_tags);
    std::vector<std::string> got;
    for (const Song& s : q.songs) got.push_back(s.path);
    EXPECT_EQ(got, k.paths);
    EXPECT_EQ(q.index, k.index);
  }
}

TEST_F(QueueFile, RestoreNameCrossfadeAndUnknownKeys) {
  struct Case {
    std::string text;
    std::string name;
    float crossfade;
    bool shuffle;
  };
  // A name of only white space, no-break space and tab included, becomes "New playlist"; other
  // names keep their spaces. crossfade 30 and 50 are read as written, without autodj_set's 20 cap.
  // Unknown keys are skipped, and null, {} and [] keep the defaults.
  const Case cases[] = {
      {"{\"name\":\"   \"}", "New playlist", 5.0f, false},
      {"{\"name\":\"\\u00a0\\t\"}", "New playlist", 5.0f, false},
      {"{\"name\":\" Jazz \",\"crossfade\":30}", " Jazz ", 30.0f, false},
      {"{\"crossfade\":50,\"shuffle\":true,\"extra\":{\"x\":[1,2]}}", "New playlist", 50.0f, true},
      {"{\"crossfade\":null}", "New playlist", 5.0f, false},
      {"{}", "New playlist", 5.0f, false},
      {"[]", "New playlist", 5.0f, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    write_bytes(queue_file(), k.text);
    const Queue q = restore_queue(dir.path(), &names_only_tags);
    EXPECT_EQ(q.name, k.name);
    EXPECT_EQ(q.crossfade, k.crossfade);
    EXPECT_EQ(q.shuffle, k.shuffle);
  }
}

TEST_F(QueueFile, RestoredShuffleChoosesNextAndSavesNothing) {
  const std::string text = "{\"paths\":[\"" + kLink + "\",\"" + kLink + "\"],\"shuffle\":true}";
  write_bytes(queue_file(), text);
  const Queue q = restore_queue(dir.path(), &names_only_tags);
  ASSERT_EQ(q.songs.size(), 2u);
  EXPECT_TRUE(q.next.has_value());
  // The unchanged bytes show that picking next at restore does not write the file.
  EXPECT_EQ(read_bytes(queue_file()), text);
}

// Restore only reads. The first save then moves the broken file to queue.json.bad, and later saves
// leave that copy as it is.
TEST_F(QueueFile, AnUnreadableFileIsKeptAsBadAtTheFirstSave) {
  write_bytes(queue_file(), "{broken");
  Queue q = restore_queue(dir.path(), &names_only_tags);
  EXPECT_FALSE(fs::exists(dir.path() / "queue.json.bad")) << "reading moves nothing";
  replace_queue(q, "Fresh", {});
  EXPECT_EQ(read_bytes(dir.path() / "queue.json.bad"), "{broken");
  replace_queue(q, "Again", {});
  EXPECT_EQ(read_bytes(dir.path() / "queue.json.bad"), "{broken") << "only the first save";
  EXPECT_NE(read_bytes(queue_file()).find("Again"), std::string::npos);
}

TEST_F(QueueFile, SavesGoThroughAUniqueTemporaryAndLeaveNeighboursAlone) {
  write_bytes(dir.path() / "queue.tmp", "someone else's");
  Queue q;
  q.path = queue_file();
  replace_queue(q, "One", {link(kLink)});
  EXPECT_EQ(read_bytes(dir.path() / "queue.tmp"), "someone else's");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  // Only queue.json and the neighbour remain, so no temporary is left behind and the save never
  // used queue.tmp.
  EXPECT_EQ(names, (std::vector<std::string>{"queue.json", "queue.tmp"}));
}

TEST_F(QueueFile, AQueueThatCannotBeWrittenStillChangesInMemory) {
  // A regular file stands where the folder should be, so every save fails.
  write_bytes(dir.path() / "not-a-folder", "x");
  Queue q;
  q.path = dir.path() / "not-a-folder" / "queue.json";
  replace_queue(q, "Kept", {link(kLink)});
  update_queue_songs(q, "Renamed", {link(kLink), link(kLink)});
  EXPECT_EQ(q.name, "Renamed");
  EXPECT_EQ(q.songs.size(), 2u);
  // A Queue starts at rev 1, as SnapshotJson shows; both queues end at rev 2, so a failed or
  // skipped write still lets the in-memory queue change.
  EXPECT_EQ(q.rev, 2u);

  Queue nowhere;  // no path at all: never written
  replace_queue(nowhere, "x", {});
  EXPECT_EQ(nowhere.rev, 2u);
}

TEST_F(QueueFile, SnapshotJson) {
  Queue q;
  q.name = "Evening";
  Song a = song_at("/m/a.mp3", "A", 180.0);
  a.artist = "B";
  a.mtime = 7;
  q.songs = {a};
  q.index = 0;
  q.enabled = true;
  q.repeat = true;
  q.crossfade = 5.0f;
  q.rev = 3;
  // With repeat on and one song current, next comes back to 0.
  choose_next_index(q);
  EXPECT_EQ(queue_snapshot_json(snapshot_queue(q)),
            "{\"name\":\"Evening\",\"songs\":[{\"path\":\"/m/a.mp3\",\"title\":\"A\",\"artist\":"
            "\"B\",\"album\":\"\",\"duration\":180.0,\"mtime\":7}],\"index\":0,\"next\":0,"
            "\"enabled\":true,\"shuffle\":false,\"repeat\":true,\"crossfade\":5.0,\"rev\":3}");

  Queue empty;
  // An infinite crossfade is written as null in the snapshot, as NaN is in the saved file.
  empty.crossfade = std::numeric_limits<float>::infinity();
  EXPECT_EQ(queue_snapshot_json(snapshot_queue(empty)),
            "{\"name\":\"New playlist\",\"songs\":[],\"index\":null,\"next\":null,"
            "\"enabled\":false,\"shuffle\":false,\"repeat\":false,\"crossfade\":null,\"rev\":1}");
}

}  // namespace
}  // namespace vade::library
