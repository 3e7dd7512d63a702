// The deck commands end to end: the program in browser mode with no audio
// server, so its mixer runs paced by the wall clock at 48000 Hz.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/fixtures.h"
#include "common/files.h"
#include "common/program.h"
#include "json/value.h"

namespace {

namespace fs = std::filesystem;
using vade::audio::testing::make_tone;
using vade::audio::testing::ToneOptions;
using vade::testing::Program;
using vade::testing::read_bytes;
using vade::testing::Reply;
using vade::testing::TempDir;
using vade::testing::write_bytes;
using Clock = std::chrono::steady_clock;

// The fields of a deck's status entry the tests look at.
struct DeckView {
  bool loaded = false;
  bool playing = false;
  bool ended = false;
  double position = 0.0;
  // Stays empty when the status holds a non-number there, such as the null of a file whose length
  // is not known.
  std::optional<double> duration;
  double cue = 0.0;
  double volume = 0.0;
  double pitch = 0.0;
  // Low, mid and high gains in that order, as set by eq_low, eq_mid and eq_high.
  std::array<double, 3> eq{};
  double level = 0.0;
};

// A missing member or a non-number gives NaN, which compares unequal to every value, so an
// expectation on it fails. literal_to_double converts the literal text that the JSON value keeps.
double number_of(const vade::json::Value* v) {
  return v && v->is_number() ? vade::json::literal_to_double(v->text) : NAN;
}

// Wraps text in double quotes with no escaping. It is used to place paths and names into request
// bodies; a path argument converts to a string implicitly.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Each test starts its own program in a fresh TempDir. root_ is declared before program_, so it
// exists when the program is built and outlives it.
class DeckCommands : public ::testing::Test {
 protected:
  // ASSERT_NO_FATAL_FAILURE makes a failed start abort SetUp, so the test body does not run.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(program_.start()); }

  // A stereo tone file made with ffmpeg.
  fs::path tone(const std::string& name, double seconds, int rate = 44100,
                std::vector<std::pair<std::string, std::string>> tags = {}) {
    // A tone that fails to build only records a failure. Its path is still returned, and the load
    // that follows then fails visibly.
    const fs::path file = root_ / name;
    ToneOptions options;
    options.seconds = seconds;
    options.rate = rate;
    options.tags = std::move(tags);
    EXPECT_TRUE(make_tone(file, options)) << name;
    return file;
  }

  // For example, load(1, f) sends {"deck":1,"path":"<f>"}.
  Reply load(int deck, const fs::path& file) {
    return program_.call("deck_load",
                         R"({"deck":)" + std::to_string(deck) + R"(,"path":)" + quoted(file) + "}");
  }
  // Always targets deck 0. extra is spliced in after the cmd member and must begin with a comma:
  // ",\"value\":7.5" gives {"deck":0,"cmd":"seek","value":7.5}.
  Reply cmd(const std::string& c, const std::string& extra = "") {
    return program_.call("deck_cmd", R"({"deck":0,"cmd":")" + c + "\"" + extra + "}");
  }
  // value is raw JSON text, so numbers go unquoted, e.g. "0.5" or "-40".
  Reply set(const std::string& key, const std::string& value) {
    return program_.call("deck_set", R"({"deck":0,"key":")" + key + R"(","value":)" + value + "}");
  }

  std::optional<DeckView> deck_a() { return deck_view(0); }

  // A deck's entry in mixer_status.
  std::optional<DeckView> deck_view(std::size_t index) {
    // The status must list exactly two decks; any other shape is a failure, and no view is
    // returned.
    const Reply r = program_.call("mixer_status");
    if (r.status != 200) {
      ADD_FAILURE() << "mixer_status: " << r.status << " " << r.body;
      return std::nullopt;
    }
    const vade::json::Value root = vade::json::parse(r.body);
    const vade::json::Value* decks = root.find("decks");
    if (!decks || !decks->is_array() || decks->items.size() != 2) {
      ADD_FAILURE() << "no decks in " << r.body;
      return std::nullopt;
    }
    const vade::json::Value& d = decks->items[index];
    DeckView v;
    // Each deck entry must carry all of these members; loaded, playing and ended are read as
    // booleans.
    v.loaded = d.find("loaded")->boolean;
    v.playing = d.find("playing")->boolean;
    v.ended = d.find("ended")->boolean;
    v.position = number_of(d.find("position"));
    if (d.find("duration")->is_number()) v.duration = number_of(d.find("duration"));
    v.cue = number_of(d.find("cue"));
    v.volume = number_of(d.find("volume"));
    v.pitch = number_of(d.find("pitch"));
    // at(i) throws if eq holds fewer than three items.
    for (std::size_t i = 0; i < 3; ++i) v.eq[i] = number_of(&d.find("eq")->items.at(i));
    v.level = number_of(d.find("level"));
    return v;
  }

  // Polls deck A until `done` holds or the deadline passes.
  std::optional<DeckView> wait_for(const std::function<bool(const DeckView&)>& done,
                                   std::chrono::milliseconds limit = std::chrono::seconds(8)) {
    // Polls every 20 ms. On timeout it records a failure but still returns the last view read, so
    // the caller goes on with it.
    const auto deadline = Clock::now() + limit;
    std::optional<DeckView> v;
    while (Clock::now() < deadline) {
      v = deck_a();
      if (v && done(*v)) return v;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "deck A did not reach the awaited state";
    return v;
  }

  // Deck A's play speed in seconds of file per second of wall clock, over
  // about `span`.
  double measured_speed(std::chrono::milliseconds span) {
    // The wall time includes both status calls. For example, 1.2 s of file over 1.25 s of wall
    // clock gives 0.96.
    const auto t0 = Clock::now();
    const double p0 = deck_a().value_or(DeckView{}).position;
    std::this_thread::sleep_for(span);
    const double p1 = deck_a().value_or(DeckView{}).position;
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    return (p1 - p0) / wall;
  }

  TempDir root_;
  Program program_{root_};
};

TEST_F(DeckCommands, LoadAnswersTheTrackDescription) {
  struct Case {
    int deck;
    fs::path file;
    std::string names;  // title, artist, album as JSON members
    std::string duration;
  };
  const Case cases[] = {
      // Without tags the names come from the file name.
      {0, tone("01 - Mira Sol - Night Drive.wav", 3.0),
       R"("title":"Night Drive","artist":"Mira Sol","album":"")", "3.0"},
      {1, tone("tagged.flac", 2.5, 48000, {{"title", "Low Tide"}, {"artist", "Oru"}, {"album", "Shore"}}),
       R"("title":"Low Tide","artist":"Oru","album":"Shore")", "2.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Reply r = load(c.deck, c.file);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"path":)" + quoted(c.file) + "," + c.names + R"(,"duration":)" + c.duration + "}");
  }
}

TEST_F(DeckCommands, Refusals) {
  const fs::path words = root_ / "words.mp3";
  write_bytes(words, "no music in here\n");
  const fs::path song = tone("song.wav", 1.0);
  const std::string missing = quoted(root_ / "missing.flac");
  struct Case {
    std::string name;
    std::string body;
    std::string text;
  };
  // Deck 2 is refused for every command before any path is opened, even an unplayable one. Command
  // and setting names match case-sensitively, and "eq" alone is no setting, while eq_low, eq_mid
  // and eq_high are.
  const Case cases[] = {
      // A deck above 1 is refused before the file is looked at.
      {"deck_load", R"({"deck":2,"path":)" + quoted(words) + "}", "No such deck"},
      {"deck_cmd", R"({"deck":2,"cmd":"play"})", "No such deck"},
      {"deck_set", R"({"deck":2,"key":"volume","value":0.5})", "No such deck"},
      {"deck_load", R"({"deck":0,"path":)" + quoted(words) + "}", "This file type can't be played"},
      {"deck_load", R"({"deck":1,"path":)" + missing + "}",
       "Can't open the song (No such file or directory (os error 2))"},
      {"deck_waveform", R"({"path":)" + quoted(words) + "}", "This file type can't be played"},
      {"deck_waveform", R"({"path":)" + missing + "}",
       "Can't open the song (No such file or directory (os error 2))"},
      {"deck_cmd", R"({"deck":0,"cmd":"jump"})", "Unknown deck command jump"},
      {"deck_cmd", R"({"deck":0,"cmd":"Play"})", "Unknown deck command Play"},
      {"deck_set", R"({"deck":1,"key":"Volume","value":0.5})", "Unknown deck setting Volume"},
      {"deck_set", R"({"deck":1,"key":"eq","value":0.5})", "Unknown deck setting eq"},
  };
  for (const auto& c : cases) {
    const Reply r = program_.call(c.name, c.body);
    EXPECT_EQ(r.status, 400) << c.name << " " << c.body;
    EXPECT_EQ(r.body, c.text) << c.name << " " << c.body;
  }
  // Deck numbers the bridge refuses outright.
  for (const char* deck : {"-1", "0.5"}) {
    const Reply r = program_.call("deck_load", std::string(R"({"deck":)") + deck + R"(,"path":)" +
                                                   quoted(song) + "}");
    EXPECT_EQ(r.status, 400) << deck;
    EXPECT_EQ(r.body.rfind("invalid args `deck` for command `deck_load`", 0), 0u) << r.body;
  }
}

// A load into a playing deck is refused, yet an unplayable file still gets its own message. The
// other deck loads freely. After a pause the same load succeeds, and the title is taken from the
// file name "second".
TEST_F(DeckCommands, LoadIntoAPlayingDeckIsRefused) {
  const fs::path first = tone("first.wav", 5.0);
  const fs::path second = tone("second.wav", 1.0);
  const fs::path words = root_ / "words.mp3";
  write_bytes(words, "no music in here\n");
  ASSERT_EQ(load(0, first).status, 200);
  ASSERT_EQ(cmd("play").body, "null");

  const Reply busy = load(0, second);
  EXPECT_EQ(busy.status, 400);
  EXPECT_EQ(busy.body, "Pause this deck first — it's playing.");
  // The file is opened first, so a bad one says what is wrong with it.
  EXPECT_EQ(load(0, words).body, "This file type can't be played");
  // The other deck is free.
  EXPECT_EQ(load(1, second).status, 200);

  ASSERT_EQ(cmd("pause").body, "null");
  const Reply again = load(0, second);
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("\"title\":\"second\""), std::string::npos) << again.body;
}

// deck_waveform answers 800 peaks and the measured duration. When the library exists, only the
// first song with that path is updated. A stored 3.3 or 2.6 is kept, while 10.0 or null becomes
// 3.0. The other song and the later duplicate of the path keep 1.0 and 7.0.
TEST_F(DeckCommands, WaveformAndTheLibraryDuration) {
  const fs::path file = tone("three.wav", 3.0);
  const fs::path other = root_ / "other.wav";
  struct Case {
    const char* stored;  // the song's duration member as written
    std::optional<double> after;  // nullopt: the file is left as written
  };
  const Case cases[] = {
      {"3.3", std::nullopt},
      {"2.6", std::nullopt},
      {"10.0", 3.0},
      {"null", 3.0},
  };
  const fs::path library = program_.data_dir() / "library.json";
  // Without a library nothing is written.
  ASSERT_EQ(program_.call("deck_waveform", R"({"path":)" + quoted(file) + "}").status, 200);
  // Without a library file, the waveform call still succeeds and creates no file.
  EXPECT_FALSE(fs::exists(library));
  fs::create_directories(program_.data_dir());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // The first song with the path is the one kept up to date.
    const std::string text =
        R"({"folders":[],"files":[],"songs":[)"
        R"({"path":)" + quoted(other) + R"(,"title":"o","artist":"","album":"","duration":1.0,"mtime":0},)"
        R"({"path":)" + quoted(file) + R"(,"title":"t","artist":"","album":"","duration":)" + c.stored +
        R"(,"mtime":0},)"
        R"({"path":)" + quoted(file) + R"(,"title":"t2","artist":"","album":"","duration":7.0,"mtime":0}],)"
        R"("fixed":{}})";
    write_bytes(library, text);

    const Reply r = program_.call("deck_waveform", R"({"path":)" + quoted(file) + "}");
    ASSERT_EQ(r.status, 200) << r.body;
    const vade::json::Value answer = vade::json::parse(r.body);
    // Exactly two members, in order: peaks, then duration.
    ASSERT_EQ(answer.members.size(), 2u);
    EXPECT_EQ(answer.members[0].key, "peaks");
    ASSERT_EQ(answer.members[0].value.items.size(), 800u);
    for (const auto& p : answer.members[0].value.items) {
      ASSERT_TRUE(p.is_integer_literal());
      // The tone at half scale.
      EXPECT_EQ(p.text, "127");
    }
    EXPECT_EQ(answer.members[1].key, "duration");
    EXPECT_EQ(answer.members[1].value.text, "3.0");

    const std::string saved = read_bytes(library);
    // A kept duration leaves the file byte for byte as written.
    if (!c.after) {
      EXPECT_EQ(saved, text);
      continue;
    }
    const vade::json::Value lib = vade::json::parse(saved);
    const auto& songs = lib.find("songs")->items;
    ASSERT_EQ(songs.size(), 3u);
    EXPECT_EQ(number_of(songs[0].find("duration")), 1.0);
    EXPECT_EQ(number_of(songs[1].find("duration")), *c.after);
    EXPECT_EQ(number_of(songs[2].find("duration")), 7.0);
  }
}

// A FLAC file whose stream info does not state its length.
fs::path without_length(const fs::path& file) {
  // The "fLaC" marker must open the file so the fixed offsets land in the stream info block, which
  // directly follows the marker.
  std::string bytes = read_bytes(file);
  EXPECT_EQ(bytes.substr(0, 4), "fLaC");
  // The 36-bit total sample count: the low nibble of byte 21, bytes 22-25.
  bytes[21] = static_cast<char>(bytes[21] & 0xF0);
  for (int i = 22; i < 26; ++i) bytes[i] = 0;
  write_bytes(file, bytes);
  return file;
}

// A FLAC file without a stated length loads with duration null. Computing its waveform gives the
// length 2.0 to deck 0, which holds that file. Deck 1 holds another such file and stays null.
TEST_F(DeckCommands, WaveformGivesALoadedDeckItsLength) {
  const fs::path file = without_length(tone("open.flac", 2.0));
  const fs::path other = without_length(tone("other.flac", 1.0));
  const Reply loaded = load(0, file);
  ASSERT_EQ(loaded.status, 200);
  EXPECT_NE(loaded.body.find(R"("duration":null)"), std::string::npos) << loaded.body;
  ASSERT_EQ(load(1, other).status, 200);

  ASSERT_EQ(program_.call("deck_waveform", R"({"path":)" + quoted(file) + "}").status, 200);
  // Only the deck showing this very file learns the length.
  EXPECT_EQ(deck_view(0).value_or(DeckView{}).duration, std::optional<double>(2.0));
  EXPECT_EQ(deck_view(1).value_or(DeckView{}).duration, std::nullopt);
}

// Settings are clamped as the status shows them: volume to 0..1, pitch to -0.5..0.5, and EQ gains
// to -26..12. So volume 1.7 shows 1.0, pitch 0.9 shows 0.5, eq_low -40 shows -26 and eq_mid 30
// shows 12, while -3.5 stays. Each set answers "null".
TEST_F(DeckCommands, SettingsClampInTheStatus) {
  const std::pair<std::string, std::string> settings[] = {
      {"volume", "1.7"}, {"eq_low", "-40"}, {"pitch", "0.9"}, {"eq_mid", "30"}, {"eq_high", "-3.5"},
  };
  for (const auto& [key, value] : settings) EXPECT_EQ(set(key, value).body, "null") << key;
  auto v = deck_a();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->volume, 1.0);
  EXPECT_EQ(v->pitch, 0.5);
  EXPECT_EQ(v->eq, (std::array<double, 3>{-26.0, 12.0, -3.5}));

  EXPECT_EQ(set("volume", "-0.2").body, "null");
  EXPECT_EQ(set("pitch", "-0.9").body, "null");
  v = deck_a();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->volume, 0.0);
  EXPECT_EQ(v->pitch, -0.5);
}

// With pitch 0 the position advances about one second of file per wall second. Pitch 0.5 makes it
// about 1.5 times faster, which is checked as a ratio to the first measure.
TEST_F(DeckCommands, PlayFollowsTheClockAndThePitch) {
  ASSERT_EQ(load(0, tone("long.wav", 20.0)).status, 200);
  ASSERT_EQ(cmd("play").body, "null");
  // Waiting for the position to pass 0.1 s makes sure playback has begun before the speed is
  // measured.
  ASSERT_TRUE(wait_for([](const DeckView& v) { return v.position > 0.1; }));

  // Generous bounds: the mixer renders in blocks and the polls jitter.
  const double normal = measured_speed(std::chrono::milliseconds(1200));
  EXPECT_GT(normal, 0.7);
  EXPECT_LT(normal, 1.3);

  ASSERT_EQ(set("pitch", "0.5").body, "null");
  const double fast = measured_speed(std::chrono::milliseconds(1200));
  EXPECT_GT(fast / normal, 1.25);
  EXPECT_LT(fast / normal, 1.75);

  // The level rises above 0 once playing audio has been metered.
  EXPECT_TRUE(wait_for([](const DeckView& v) { return v.level > 0.0; }));

  // Paused, the position stays where it is, and once the meter has been
  // read after the pause it shows silence.
  ASSERT_EQ(cmd("pause").body, "null");
  const double held = deck_a().value_or(DeckView{}).position;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto paused = deck_a();
  ASSERT_TRUE(paused);
  EXPECT_EQ(paused->position, held);
  EXPECT_EQ(paused->level, 0.0);
}

// Seeks clamp to the file: 30 on a 20-second file lands at 19.95, and a negative, null or missing
// value lands at 0.
TEST_F(DeckCommands, SeekAndCue) {
  ASSERT_EQ(load(0, tone("twenty.wav", 20.0)).status, 200);

  struct Seek {
    std::string extra;
    double seconds;
  };
  // Beyond the end lands 0.05 s before it; without a value, at the start.
  const Seek seeks[] = {{R"(,"value":7.5)", 7.5}, {"", 0.0}, {R"(,"value":30)", 19.95},
                        {R"(,"value":null)", 0.0}, {R"(,"value":-5)", 0.0}};
  for (const auto& s : seeks) {
    ASSERT_EQ(cmd("seek", s.extra).body, "null") << s.extra;
    EXPECT_NEAR(deck_a().value_or(DeckView{}).position, s.seconds, 1e-4) << s.extra;
  }

  // Cue point taken while playing; "cue" stops and goes back to it.
  ASSERT_EQ(cmd("seek", R"(,"value":12)").body, "null");
  ASSERT_EQ(cmd("play").body, "null");
  ASSERT_TRUE(wait_for([](const DeckView& v) { return v.position > 12.3; }));
  ASSERT_EQ(cmd("set_cue").body, "null");
  // set_cue was sent after the position passed 12.3, so the cue point lies beyond it.
  const double cue = deck_a().value_or(DeckView{}).cue;
  EXPECT_GT(cue, 12.3);
  ASSERT_TRUE(wait_for([&](const DeckView& v) { return v.position > cue + 0.3; }));
  ASSERT_EQ(cmd("cue").body, "null");
  const auto v = deck_a();
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->playing);
  // The position after "cue" lies within one sample at the file's 44100 Hz of the cue point, not
  // one at the mixer's 48000 Hz.
  EXPECT_NEAR(v->position, cue, 1.0 / 44100 + 1e-9);
}

// A 0.6 s file played to its end shows ended and not playing. A toggle then restarts it from the
// start, with the position under 0.4, and clears ended.
TEST_F(DeckCommands, ToggleOnAnEndedDeckStartsOver) {
  ASSERT_EQ(load(0, tone("short.wav", 0.6)).status, 200);
  ASSERT_EQ(cmd("toggle").body, "null");
  const auto ended = wait_for([](const DeckView& v) { return v.ended; });
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->playing);

  ASSERT_EQ(cmd("toggle").body, "null");
  const auto v = deck_a();
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->playing);
  EXPECT_FALSE(v->ended);
  EXPECT_LT(v->position, 0.4);
  // And toggle pauses it again.
  ASSERT_EQ(cmd("toggle").body, "null");
  EXPECT_FALSE(deck_a().value_or(DeckView{}).playing);
}

}  // namespace
