// The AutoDJ and the saved playlists end to end: the program in browser
// mode with no audio server (its mixer runs on the wall clock), the queue
// set and the AutoDJ switched on over the bridge, the decks and the
// crossfader followed through mixer_status; the playlist dialogs answered
// from a file and what they were asked read back from its log.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/fixtures.h"
#include "common/files.h"
#include "common/program.h"
#include "json/record.h"
#include "json/value.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vade::audio::testing::make_tone;
using vade::audio::testing::ToneOptions;
using vade::testing::Program;
using vade::testing::read_bytes;
using vade::testing::read_lines;
using vade::testing::Reply;
using vade::testing::TempDir;
using vade::testing::write_bytes;
using Clock = std::chrono::steady_clock;

std::string as_json(const std::string& s) { return vade::json::to_text(s, vade::json::Layout::compact); }

std::string paths_json(const std::vector<std::string>& paths) {
  return vade::json::to_text(paths, vade::json::Layout::compact);
}

double number(const vade::json::Value* v) {
  return v != nullptr && v->is_number() ? vade::json::literal_to_double(v->text) : NAN;
}

std::optional<double> maybe_number(const vade::json::Value* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return vade::json::literal_to_double(v->text);
}

// What one mixer_status tells of the AutoDJ's work.
struct Sample {
  double at = 0.0;  // seconds since the AutoDJ was switched on
  bool playing[2] = {false, false};
  std::string path[2];
  double position[2] = {0.0, 0.0};
  double crossfader = NAN;
  bool enabled = false;
  std::optional<double> index;
};

class AutoDjBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(music_);
    write_bytes(answers_, "");
  }

  void answer(std::initializer_list<std::string> lines) {
    std::string text = read_bytes(answers_);
    for (const std::string& l : lines) text += l + "\n";
    write_bytes(answers_, text);
  }
  std::vector<std::string> dialogs() const { return read_lines(fs::path(answers_.string() + ".log")); }

  fs::path tone(const std::string& name, double seconds) {
    const fs::path file = music_ / name;
    ToneOptions options;
    options.seconds = seconds;
    EXPECT_TRUE(make_tone(file, options)) << name;
    return file;
  }

  std::string ok(const std::string& name, const std::string& body = "{}") {
    const Reply r = program_.call(name, body);
    EXPECT_EQ(r.status, 200) << name << " " << body << ": " << r.body;
    return r.body;
  }

  std::optional<Sample> sample(Clock::time_point start) {
    const Reply r = program_.call("mixer_status");
    if (r.status != 200) return std::nullopt;
    const vade::json::Value v = vade::json::parse(r.body);
    Sample s;
    s.at = std::chrono::duration<double>(Clock::now() - start).count();
    const vade::json::Value* decks = v.find("decks");
    for (std::size_t i = 0; i < 2 && decks != nullptr && i < decks->items.size(); ++i) {
      const vade::json::Value& d = decks->items[i];
      const vade::json::Value* playing = d.find("playing");
      s.playing[i] = playing != nullptr && playing->is_bool() && playing->boolean;
      const vade::json::Value* track = d.find("track");
      if (track != nullptr && track->is_object() && track->find("path") != nullptr) {
        s.path[i] = track->find("path")->text;
      }
      s.position[i] = maybe_number(d.find("position")).value_or(0.0);
    }
    if (const vade::json::Value* controls = v.find("controls")) s.crossfader = number(controls->find("crossfader"));
    if (const vade::json::Value* autodj = v.find("autodj")) {
      const vade::json::Value* enabled = autodj->find("enabled");
      s.enabled = enabled != nullptr && enabled->is_bool() && enabled->boolean;
      s.index = maybe_number(autodj->find("index"));
    }
    return s;
  }

  TempDir root_;
  fs::path music_ = root_ / "music";
  fs::path answers_ = root_ / "dialogs";
  Program program_{root_, {"VORELL_TEST_DIALOGS=" + answers_.string()}};
};

TEST_F(AutoDjBridge, PlaysTheQueueAcrossBothDecksWithTheCrossfadeThenStops) {
  const std::string first = tone("first.wav", 8.0).string();
  const std::string second = tone("second.wav", 8.0).string();
  ASSERT_NO_FATAL_FAILURE(program_.start());

  ok("queue_set", R"({"name":"Show","paths":)" + paths_json({first, second}) + "}");
  ASSERT_NE(ok("autodj_set", R"({"key":"crossfade","value":2})").find(R"("crossfade":2.0)"),
            std::string::npos);
  const Clock::time_point on = Clock::now();
  const std::string answer = ok("autodj_set", R"({"key":"enabled","value":true})");
  EXPECT_NE(answer.find(R"("enabled":true)"), std::string::npos) << answer;

  std::vector<Sample> samples;
  while (Clock::now() - on < 25s) {
    if (auto s = sample(on)) {
      samples.push_back(*s);
      if (s->at > 3.0 && !s->enabled) break;
    }
    std::this_thread::sleep_for(40ms);
  }
  ASSERT_FALSE(samples.empty());

  // Deck A starts the first item at once.
  const Sample* a_start = nullptr;
  for (const Sample& s : samples) {
    if (s.playing[0]) {
      a_start = &s;
      break;
    }
  }
  ASSERT_NE(a_start, nullptr);
  EXPECT_LT(a_start->at, 1.0);
  EXPECT_EQ(a_start->path[0], first);

  // Deck B starts the second at the switch point: 2.03 s before A's end.
  const Sample* b_start = nullptr;
  for (const Sample& s : samples) {
    if (s.playing[1]) {
      b_start = &s;
      break;
    }
  }
  ASSERT_NE(b_start, nullptr);
  EXPECT_EQ(b_start->path[1], second);
  EXPECT_NEAR(b_start->position[0], 8.0 - 2.03, 0.4);
  EXPECT_NEAR(b_start->at - a_start->at, 8.0 - 2.03, 0.6);

  // Deck A's side while A plays alone (a status read in the middle of the
  // step that starts A may still see the old position); B's side about 2 s
  // after B started, and A stops then.
  const Sample* far_side = nullptr;
  for (const Sample& s : samples) {
    if (&s >= b_start && s.crossfader >= 0.999) {
      far_side = &s;
      break;
    }
  }
  ASSERT_NE(far_side, nullptr);
  EXPECT_NEAR(far_side->at - b_start->at, 2.0, 0.5);
  for (const Sample& s : samples) {
    if (&s > a_start && &s < b_start) {
      EXPECT_LE(s.crossfader, 0.001) << s.at;
    }
    if (s.at > far_side->at + 0.3) {
      EXPECT_FALSE(s.playing[0]) << s.at;
    }
  }

  // The index moves 0 then 1, and the AutoDJ is off once the last item ended.
  std::vector<double> indexes;
  for (const Sample& s : samples) {
    if (s.index && (indexes.empty() || indexes.back() != *s.index)) indexes.push_back(*s.index);
  }
  EXPECT_EQ(indexes, (std::vector<double>{0, 1}));
  const Sample& last = samples.back();
  EXPECT_FALSE(last.enabled);
  EXPECT_FALSE(last.playing[0] || last.playing[1]);
  EXPECT_NEAR(last.at - b_start->at, 8.0, 1.0);

  const std::string after = ok("queue_get");
  EXPECT_NE(after.find(R"("index":1,"next":null,"enabled":false)"), std::string::npos) << after;
  EXPECT_EQ(read_bytes(program_.data_dir() / "queue.json"),
            R"({"name":"Show","paths":)" + paths_json({first, second}) +
                R"(,"index":1,"shuffle":false,"repeat":false,"crossfade":2.0})");
}

TEST_F(AutoDjBridge, QueuePlayStartsAChosenItemAndTheRestoredQueueComesBackOff) {
  const std::string first = tone("first.wav", 8.0).string();
  const std::string second = tone("second.wav", 8.0).string();
  fs::create_directories(program_.data_dir());
  write_bytes(program_.data_dir() / "queue.json",
              R"({"name":"Kept","paths":)" + paths_json({first, "/nowhere/gone.wav", second}) +
                  R"(,"index":1,"shuffle":false,"repeat":true,"crossfade":30})");
  ASSERT_NO_FATAL_FAILURE(program_.start());

  // The gone file is dropped, the saved index with it (one song remains
  // below it); the crossfade is not clamped; the AutoDJ is off.
  const std::string restored = ok("queue_get");
  EXPECT_EQ(restored.rfind(R"({"name":"Kept","songs":[{"path":)" + as_json(first), 0), 0u) << restored;
  EXPECT_NE(restored.find(R"(],"index":1,"next":0,"enabled":false,"shuffle":false,"repeat":true,)"
                          R"("crossfade":30.0,"rev":1})"),
            std::string::npos)
      << restored;

  // Beyond the end: nothing moves.
  EXPECT_EQ(ok("queue_play", R"({"index":2})"), "null");
  std::this_thread::sleep_for(300ms);
  const Clock::time_point asked = Clock::now();
  auto s = sample(asked);
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->enabled);
  EXPECT_FALSE(s->playing[0] || s->playing[1]);

  // queue_play turns the AutoDJ on and starts that item. With the restored
  // 30 s crossfade an 8 s item would hand over to the next at once.
  ok("autodj_set", R"({"key":"crossfade","value":2})");
  EXPECT_EQ(ok("queue_play", R"({"index":1})"), "null");
  std::optional<Sample> playing;
  while (Clock::now() - asked < 5s) {
    playing = sample(asked);
    if (playing && (playing->playing[0] || playing->playing[1])) break;
    std::this_thread::sleep_for(40ms);
  }
  ASSERT_TRUE(playing);
  EXPECT_TRUE(playing->enabled);
  EXPECT_EQ(playing->playing[0] ? playing->path[0] : playing->path[1], second);
  EXPECT_EQ(playing->index, 1.0);

  // Off again from the page: a string is not true.
  EXPECT_NE(ok("autodj_set", R"({"key":"enabled","value":"true"})").find(R"("enabled":false)"),
            std::string::npos);
  EXPECT_EQ(program_.call("autodj_set", R"({"key":"volume","value":1})").body,
            "Unknown AutoDJ setting volume");
}

TEST_F(AutoDjBridge, SavedPlaylistsAndTheirDialogs) {
  const std::string first = tone("first.wav", 1.0).string();
  const std::string second = tone("second.wav", 1.0).string();
  ASSERT_NO_FATAL_FAILURE(program_.start());

  EXPECT_EQ(ok("playlists_list"), "[]");
  EXPECT_EQ(ok("playlist_save", R"({"name":"My Show: 1","paths":)" + paths_json({first, second}) + "}"),
            "null");
  const fs::path saved = program_.data_dir() / "playlists" / "My Show- 1.m3u8";
  EXPECT_EQ(read_bytes(saved), "#EXTM3U\n#EXTINF:1,first\n" + first + "\n#EXTINF:1,second\n" + second + "\n");
  EXPECT_EQ(ok("playlists_list"), R"([{"name":"My Show- 1","count":2,"duration":2.0}])");
  EXPECT_NE(ok("queue_get").find(R"({"name":"My Show- 1","songs":)"), std::string::npos);

  const std::string opened = ok("playlist_open", R"({"name":"My Show: 1"})");
  EXPECT_EQ(opened.rfind(R"({"name":"My Show: 1","songs":[{"path":)" + as_json(first), 0), 0u) << opened;
  EXPECT_NE(opened.find(R"("rev":2})"), std::string::npos) << opened;

  // Export: cancelled, then written where the dialog says.
  const fs::path exported = root_ / "out" / "show.m3u";
  answer({"null", as_json(exported.string())});
  const std::string export_args = R"({"name":"My Show: 1","paths":)" + paths_json({second}) + "}";
  EXPECT_EQ(ok("playlist_export", export_args), "null");
  EXPECT_EQ(ok("playlist_export", export_args), as_json(exported.string()));
  EXPECT_EQ(read_bytes(exported), "#EXTM3U\n#EXTINF:1,second\n" + second + "\n");

  // Import: cancelled, then the exported file, named after it.
  answer({"null", "[" + as_json(exported.string()) + "]"});
  EXPECT_EQ(ok("playlist_import"), "null");
  const std::string imported = ok("playlist_import");
  EXPECT_EQ(imported.rfind(R"({"name":"show","songs":[{"path":)" + as_json(second), 0), 0u) << imported;
  EXPECT_NE(imported.find(R"("rev":3})"), std::string::npos) << imported;

  EXPECT_EQ(ok("playlist_delete", R"({"name":"My Show: 1"})"), "null");
  EXPECT_FALSE(fs::exists(saved));
  const Reply again = program_.call("playlist_delete", R"({"name":"My Show: 1"})");
  EXPECT_NE(again.status, 200);
  EXPECT_EQ(again.body, "This playlist was never saved.");
  EXPECT_EQ(ok("playlists_list"), "[]");

  const std::string save = R"({"kind":"save_file","title":"Save playlist","filters":[{"name":"Playlist",)"
                           R"("extensions":["m3u","m3u8"]}],"proposed_name":"My Show- 1.m3u"})";
  const std::string open = R"({"kind":"open_files","title":"Open a playlist","filters":[{"name":"Playlist",)"
                           R"("extensions":["m3u","m3u8","pls"]}]})";
  EXPECT_EQ(dialogs(), (std::vector<std::string>{save, save, open, open}));
}

}  // namespace
