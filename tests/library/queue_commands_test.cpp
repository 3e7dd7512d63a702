// The queue commands over a real data folder and a queue the test owns:
// the answers and queue.json byte for byte, the current song across edits,
// the AutoDJ switches with their refusals and clamps, and the commands
// before the program's setup.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "json/args.h"
#include "json/record.h"
#include "library/queue_settings.h"
#include "queue_commands_fixture.h"

namespace vade::library {
namespace {

namespace fs = std::filesystem;
using testing::as_json;
using testing::OwnedAutoDj;
using testing::QueueCommandsTest;
using testing::read_bytes;
using testing::write_bytes;

// Compact layout, the same as queue.json uses, so the saved bytes can be compared as strings.
std::string paths_json(const std::vector<std::string>& paths) {
  return json::to_text(paths, json::Layout::compact);
}

// Builds queue_set's arguments, with the name escaped through as_json so quotes in it stay valid
// JSON.
std::string set_args(const std::string& name, const std::vector<std::string>& paths) {
  return R"({"name":)" + as_json(name) + R"(,"paths":)" + paths_json(paths) + "}";
}

using QueueCommands = QueueCommandsTest;

// Before any change queue_get reports the default queue: "New playlist", crossfade 5.0, rev 1,
// everything off. Reading it creates no queue.json.
TEST_F(QueueCommands, QueueGetAtStartAnswersTheQueueAndWritesNothing) {
  EXPECT_EQ(ok("queue_get"),
            R"({"name":"New playlist","songs":[],"index":null,"next":null,"enabled":false,)"
            R"("shuffle":false,"repeat":false,"crossfade":5.0,"rev":1})");
  EXPECT_FALSE(fs::exists(queue_file()));
}

// Library songs are answered with their stored tags. A path outside the library gets its file name
// without extension as its title ("Loose Song"), mtime 0 and no duration. The link takes its title
// from the decoded fragment, and "vorell=30" becomes a duration of 1800.0, sixty times the number.
// The repeated b_ stays twice. queue.json keeps only the paths, and with no current song next is
// 0.
TEST_F(QueueCommands, QueueSetAnswersLibrarySongsAndFilesAndSavesThePaths) {
  const std::string loose = (music_ / "Loose Song.ogg").string();  // not in the library, no file
  const std::string link = "http://radio.example/live#vorell=30;Radio%20One";
  const std::string answer = ok("queue_set", set_args("Morning", {b_, loose, link, b_}));

  const std::string beta = R"({"path":)" + as_json(b_) +
                           R"(,"title":"Beta","artist":"","album":"Album","duration":180.0,"mtime":1700000000})";
  EXPECT_EQ(answer,
            R"({"name":"Morning","songs":[)" + beta + R"(,{"path":)" + as_json(loose) +
                R"(,"title":"Loose Song","artist":"","album":"","duration":null,"mtime":0},)"
                R"({"path":)" + as_json(link) +
                R"(,"title":"Radio One","artist":"","album":")" "\xF0\x9F\x93\xA1" R"( Relay","duration":1800.0,"mtime":0},)" +
                beta +
                R"(],"index":null,"next":0,"enabled":false,"shuffle":false,"repeat":false,"crossfade":5.0,"rev":1})");
  EXPECT_EQ(queue_bytes(), R"({"name":"Morning","paths":)" + paths_json({b_, loose, link, b_}) +
                               R"(,"index":null,"shuffle":false,"repeat":false,"crossfade":5.0})");
  EXPECT_EQ(ok("queue_get"), answer);
}

TEST_F(QueueCommands, QueueSetKeepsTheCurrentSongNearestItsOldPlace) {
  struct Case {
    const char* what;
    std::vector<std::string> before;
    std::size_t index;
    std::vector<std::string> after;
    const char* index_json;
  };
  // Before each set, the current song is at position 1 or 5. In the third case a_ sits at 0 and 7
  // afterwards; the distances from 5 are 5 and 2, so 7 wins. In the fourth it sits at 3 and 7,
  // both 2 away, so the earlier 3 wins. If the song is gone or the list is empty, the index is
  // null.
  const Case cases[] = {
      {"moved", {a_, b_, c_}, 1, {b_, a_, c_}, "0"},
      {"removed", {a_, b_, c_}, 1, {a_, c_}, "null"},
      {"held twice: the nearer copy", {b_, b_, b_, b_, b_, a_}, 5, {a_, b_, b_, b_, b_, b_, b_, a_}, "7"},
      {"held twice at one distance: the earlier copy", {b_, b_, b_, b_, b_, a_}, 5,
       {b_, b_, b_, a_, b_, b_, b_, a_}, "3"},
      {"emptied", {a_, b_}, 0, {}, "null"},
  };
  for (const Case& c : cases) {
    ok("queue_set", set_args("List", c.before));
    {
      // Written under the fixture's mutex, as the AutoDJ thread would, so the next queue_set has
      // to find the song it moved to.
      std::lock_guard guard(autodj_.mutex);
      autodj_.queue.index = c.index;  // the AutoDJ moved there
      autodj_.queue.played = {0, c.index};
    }
    const std::string answer = ok("queue_set", set_args("List", c.after));
    EXPECT_NE(answer.find(std::string(R"("index":)") + c.index_json + ","), std::string::npos)
        << c.what << ": " << answer;
    const Queue q = queue();
    EXPECT_EQ(q.rev, 1u) << c.what;
    // The played set starts again from the current song.
    EXPECT_EQ(q.played.size(), q.index ? 1u : 0u) << c.what;
    // The saved file must carry the same index as the answer, not the one from before the edit.
    EXPECT_NE(queue_bytes().find(std::string(R"("index":)") + c.index_json + ","), std::string::npos)
        << c.what;
  }
}

// queue_play passes any non-negative position to the AutoDJ unchecked, even one past the end or
// the largest u64. Range checks are left to the AutoDJ.
TEST_F(QueueCommands, QueuePlayHandsThePositionToTheAutoDjAndAnswersNull) {
  ok("queue_set", set_args("List", {a_, b_}));
  const std::string before = queue_bytes();
  for (const char* index : {"1", "0", "2", "18446744073709551615"}) {
    EXPECT_EQ(ok("queue_play", std::string(R"({"index":)") + index + "}"), "null") << index;
  }
  EXPECT_EQ(autodj_.played, (std::vector<std::size_t>{1, 0, 2, SIZE_MAX}));
  // The file is written when the AutoDJ really moves, not here.
  EXPECT_EQ(queue_bytes(), before);
  // -1 fails during argument parsing, before the AutoDJ is called, with the parser's u64 message.
  EXPECT_EQ(error("queue_play", R"({"index":-1})"),
            "invalid args `index` for command `queue_play`: invalid value: integer `-1`, expected u64");
}

// Each case starts from in-order play of three songs, the last one current.
TEST_F(QueueCommands, AutoDjSetStoresTheSwitchesWithTheirClamps) {
  struct Case {
    const char* key;
    const char* value;
    const char* snapshot_part;  // in the answer
    const char* saved_tail;     // queue.json from "shuffle" on
  };
  // crossfade is clamped to 0..20: 45 and 1e400 give 20.0, and -3 gives 0.0. A string or null
  // resets it to 5.0, not to the 7.0 set before. 0.1 is kept and written as 0.1. repeat and
  // shuffle turn on only for JSON true, so 1 and "true" leave them off. With the last of three
  // songs current, repeat on makes next 0 and repeat off makes it null.
  const Case cases[] = {
      {"crossfade", "45", R"("crossfade":20.0)", R"("shuffle":false,"repeat":false,"crossfade":20.0})"},
      {"crossfade", R"("x")", R"("crossfade":5.0)", R"("shuffle":false,"repeat":false,"crossfade":5.0})"},
      {"crossfade", "null", R"("crossfade":5.0)", R"("shuffle":false,"repeat":false,"crossfade":5.0})"},
      {"crossfade", "2.5", R"("crossfade":2.5)", R"("shuffle":false,"repeat":false,"crossfade":2.5})"},
      {"crossfade", "-3", R"("crossfade":0.0)", R"("shuffle":false,"repeat":false,"crossfade":0.0})"},
      {"crossfade", "1e400", R"("crossfade":20.0)", R"("shuffle":false,"repeat":false,"crossfade":20.0})"},
      {"crossfade", "0.1", R"("crossfade":0.1)", R"("shuffle":false,"repeat":false,"crossfade":0.1})"},
      {"repeat", "true", R"("next":0,"enabled":false,"shuffle":false,"repeat":true)",
       R"("shuffle":false,"repeat":true,"crossfade":7.0})"},
      {"repeat", "1", R"("next":null,"enabled":false,"shuffle":false,"repeat":false)", R"("shuffle":false,"repeat":false,"crossfade":7.0})"},
      {"shuffle", R"("true")", R"("shuffle":false)", R"("shuffle":false,"repeat":false,"crossfade":7.0})"},
  };
  for (const Case& c : cases) {
    // queue_set resets the songs, but crossfade would carry over from the case before, so both it
    // and the index are forced to the same values under the mutex.
    ok("queue_set", set_args("List", {a_, b_, c_}));
    {
      std::lock_guard guard(autodj_.mutex);
      autodj_.queue.index = 2;
      autodj_.queue.crossfade = 7.0f;
    }
    const std::string answer = ok("autodj_set", std::string(R"({"key":")") + c.key +
                                                    R"(","value":)" + c.value + "}");
    EXPECT_NE(answer.find(c.snapshot_part), std::string::npos) << c.key << " " << c.value << ": " << answer;
    // Every accepted setting saves the whole queue, including the index placed directly in memory.
    EXPECT_EQ(queue_bytes(), R"({"name":"List","paths":)" + paths_json({a_, b_, c_}) +
                                 R"(,"index":2,)" + c.saved_tail)
        << c.key << " " << c.value;
  }
}

TEST_F(QueueCommands, AutoDjSetRefusesAnUnknownKeyAndChangesNothing) {
  ok("queue_set", set_args("List", {a_, b_}));
  const std::string before = ok("queue_get");
  fs::remove(queue_file());
  // Keys match exactly: a different case, an empty key or a trailing space is refused with the key
  // repeated in the message.
  for (const char* key : {"volume", "Crossfade", "", "enabled "}) {
    EXPECT_EQ(error("autodj_set", std::string(R"({"key":")") + key + R"(","value":true})"),
              std::string("Unknown AutoDJ setting ") + key);
  }
  // Removing queue.json first shows that a refusal writes no file, and switched shows the AutoDJ's
  // switch was never called.
  EXPECT_EQ(ok("queue_get"), before);
  EXPECT_FALSE(fs::exists(queue_file()));
  EXPECT_TRUE(autodj_.switched.empty());
}

TEST_F(QueueCommands, AutoDjSetEnabledSwitchesOnOnlyForTheJsonTrue) {
  struct Case {
    const char* value;
    bool on;
  };
  const Case cases[] = {{"true", true}, {R"("true")", false}, {"1", false}, {"null", false},
                        {"false", false}, {"[true]", false}};
  // set_enabled is called exactly once per command, with false for anything but JSON true, so an
  // odd value switches the AutoDJ off rather than leaving it as it was.
  for (const Case& c : cases) {
    autodj_.switched.clear();
    const std::string answer = ok("autodj_set", std::string(R"({"key":"enabled","value":)") + c.value + "}");
    EXPECT_EQ(autodj_.switched, std::vector<bool>{c.on}) << c.value;
    // The answer is taken afterwards, so it shows the switch.
    EXPECT_NE(answer.find(c.on ? R"("enabled":true)" : R"("enabled":false)"), std::string::npos)
        << c.value;
  }
}

// apply_autodj_setting works on a bare Queue without the command layer. Turning shuffle on trims
// played to the current song, {1}, and picks a next other than it.
TEST(AutoDjSetting, ShuffleStartsThePlayedSetAgainFromTheCurrentSong) {
  Queue q;
  q.songs.resize(4);
  for (std::size_t i = 0; i < q.songs.size(); ++i) q.songs[i].path = "/m/" + std::to_string(i);
  q.random_state = 0x9E3779B97F4A7C15ull;
  q.index = 1;
  q.played = {0, 1, 2};
  ASSERT_EQ(apply_autodj_setting(q, "shuffle", json::parse("true")), std::nullopt);
  EXPECT_TRUE(q.shuffle);
  EXPECT_EQ(q.played, (std::unordered_set<std::size_t>{1}));
  ASSERT_TRUE(q.next.has_value());
  EXPECT_NE(*q.next, 1u);

  // Without a current song the set stays empty; off again keeps it so.
  q.index.reset();
  ASSERT_EQ(apply_autodj_setting(q, "shuffle", json::parse("false")), std::nullopt);
  EXPECT_TRUE(q.played.empty());
  // In order with no current song, the next song is the first one.
  EXPECT_EQ(q.next, 0u);

  // The scheduler's and the file's own key: only the queue's flag moves.
  ASSERT_EQ(apply_autodj_setting(q, "enabled", json::parse("true")), std::nullopt);
  EXPECT_TRUE(q.enabled);
  // Any value but JSON true turns enabled off; the string "yes" does too.
  ASSERT_EQ(apply_autodj_setting(q, "enabled", json::parse("\"yes\"")), std::nullopt);
  EXPECT_FALSE(q.enabled);
  EXPECT_EQ(apply_autodj_setting(q, "loop", json::parse("true")), "Unknown AutoDJ setting loop");
}

// Two registrations cover each missing part: no data folder, or an AutoDjAccess with no calls.
// Every command gives the same "Not available yet." error.
TEST(QueueCommandsBeforeSetup, ReadTheirArgumentsThenAnswerNotAvailableYet) {
  struct Case {
    const char* name;
    const char* args;
  };
  const Case cases[] = {
      {"queue_get", "{}"},
      {"queue_set", R"({"name":"a","paths":[]})"},
      {"queue_play", R"({"index":0})"},
      {"autodj_set", R"({"key":"shuffle","value":true})"},
      {"playlists_list", "{}"},
      {"playlist_save", R"({"name":"a","paths":["/x"]})"},
      {"playlist_open", R"({"name":"a"})"},
      {"playlist_delete", R"({"name":"a"})"},
  };
  OwnedAutoDj autodj;
  vade::testing::Handlers no_data, no_queue;
  register_queue_commands(no_data, QueueContext{{}, autodj.access(), names_only_tags});
  register_queue_commands(no_queue, QueueContext{"/tmp", AutoDjAccess{}, names_only_tags});
  for (vade::testing::Handlers* handlers : {&no_data, &no_queue}) {
    for (const Case& c : cases) {
      const json::Answer a = handlers->call(c.name, json::parse(c.args));
      EXPECT_EQ(a.kind, json::Answer::Kind::error) << c.name;
      EXPECT_EQ(a.body, "Not available yet.") << c.name;
    }
    // The arguments come first.
    EXPECT_THROW(handlers->call("queue_set", json::parse(R"({"name":"a"})")), json::ArgumentError);
    EXPECT_THROW(handlers->call("autodj_set", json::parse(R"({"key":"a"})")), json::ArgumentError);
  }
}

}  // namespace
}  // namespace vade::library
