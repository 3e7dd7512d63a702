// The master EQ, the sound processor, the EQ presets and the jingle pad end
// to end: the program in browser mode with a data folder of its own and no
// audio server, so the mixer renders on the wall clock at 48000 Hz.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/jingle_commands.h"
#include "audio/mixer/mixer.h"
#include "common/files.h"
#include "common/program.h"
#include "json/value.h"

// Passed to posix_spawnp so ffmpeg inherits the test's environment, including the PATH used to
// find it.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vade::testing::Program;
using vade::testing::read_bytes;
using vade::testing::Reply;
using vade::testing::TempDir;
using vade::testing::write_bytes;

// The Program is held by a unique_ptr so start() can drop it and build a new one on the same
// root_. That is how the tests restart the program and check what it restores.
class SoundCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(start()); }

  // Starts the program (again) on the same data folder.
  void start() {
    // The old Program is destroyed before the new one is built, so two programs never share the
    // data folder at once.
    program_.reset();
    program_ = std::make_unique<Program>(root_);
    ASSERT_NO_FATAL_FAILURE(program_->start());
  }

  Reply call(const std::string& name, const std::string& body = "{}") {
    return program_->call(name, body);
  }
  std::string answer(const std::string& name, const std::string& body = "{}") {
    const Reply r = call(name, body);
    // answer checks for status 200 but returns the body either way, so a failing call still yields
    // text for the comparisons that follow.
    EXPECT_EQ(r.status, 200) << name << " " << body << ": " << r.body;
    return r.body;
  }
  fs::path data_file(const std::string& name) const { return program_->data_dir() / name; }
  std::optional<std::string> file_or_none(const std::string& name) const {
    if (!fs::exists(data_file(name))) return std::nullopt;
    return read_bytes(data_file(name));
  }

  TempDir root_;
  std::unique_ptr<Program> program_;
};

// A JSON array of `count` numbers: `head` first when given, `fill` for the rest.
std::string gains(const std::string& head, int count, const std::string& fill) {
  std::string out = "[" + head;
  // With head "20" and count 10, the loop starts at i = 1 and appends ",0" nine times, giving ten
  // numbers. With an empty head it starts at 0, and the first fill gets no comma.
  for (int i = head.empty() ? 0 : 1; i < count; ++i) out += (i == 0 ? "" : ",") + fill;
  return out + "]";
}

// The processor record when nothing has been set: off, amount 0.5, punch 0.5, output 0 dB.
const std::string kDefaultComp =
    R"({"on":false,"settings":{"amount":0.5,"punch":0.5,"output_db":0.0}})";
// The EQ record when nothing has been set: ten flat bands, switched off.
const std::string kFlatOff = R"({"gains":)" + gains("", 10, "0.0") + R"(,"on":false})";

TEST_F(SoundCommands, MasterEqKeepsTheSentGainsInItsFileAndClampsTheLiveOnes) {
  struct Case {
    std::string sent;
    bool on;
    std::string live;    // what master_eq_get and the mixer hold
    std::string stored;  // eq.json's gains
  };
  // The last case is the one the restart below reads back.
  const std::vector<Case> cases = {
      {"[0,3,-6,0.5,-12,12,-20,1e1,-0,7.25]", false,
       "[0.0,3.0,-6.0,0.5,-12.0,12.0,-12.0,10.0,-0.0,7.25]",
       "[0.0,3.0,-6.0,0.5,-12.0,12.0,-20.0,10.0,-0.0,7.25]"},
      {gains("20", 10, "0"), true, gains("12.0", 10, "0.0"), gains("20.0", 10, "0.0")},
  };
  for (const auto& c : cases) {
    const std::string on = c.on ? "true" : "false";
    EXPECT_EQ(answer("master_eq_set", R"({"gains":)" + c.sent + R"(,"on":)" + on + "}"), "null");
    EXPECT_EQ(answer("master_eq_get"), R"({"gains":)" + c.live + R"(,"on":)" + on + "}");
    EXPECT_EQ(read_bytes(data_file("eq.json")), R"({"gains":)" + c.stored + R"(,"on":)" + on + "}");
    const std::string status = answer("mixer_status");
    // The mixer status shows the same clamped gains right after eq_on, so the live mixer and
    // master_eq_get agree.
    EXPECT_NE(status.find(R"("eq_on":)" + on + R"(,"eq_gains":)" + c.live), std::string::npos)
        << status;
  }

  // The next run starts with the gains as stored, beyond the live limit.
  ASSERT_NO_FATAL_FAILURE(start());
  // The restored first gain reads 20.0, not 12.0. Loading eq.json does not apply the ±12 limit
  // that master_eq_set applies.
  EXPECT_EQ(answer("master_eq_get"), R"({"gains":)" + gains("20.0", 10, "0.0") + R"(,"on":true})");
}

TEST_F(SoundCommands, ProcessorSettingsForms) {
  struct Case {
    std::string body;
    std::string expected;  // comp_get and processor.json
  };
  // Settings may come as an object or an array. The object form fills missing keys with defaults
  // and drops unknown ones such as "loud". The array form is read by position as amount, punch,
  // output_db. Integers come back in float form, so -3 becomes -3.0.
  const std::vector<Case> cases = {
      {R"({"on":true,"settings":{}})",
       R"({"on":true,"settings":{"amount":0.5,"punch":0.5,"output_db":0.0}})"},
      {R"({"on":false,"settings":[0.7]})",
       R"({"on":false,"settings":{"amount":0.7,"punch":0.5,"output_db":0.0}})"},
      {R"({"on":true,"settings":{"output_db":-3,"loud":9,"amount":0.25}})",
       R"({"on":true,"settings":{"amount":0.25,"punch":0.5,"output_db":-3.0}})"},
      // Kept as given: the processor limits the values itself.
      {R"({"on":true,"settings":[2,-1,30]})",
       R"({"on":true,"settings":{"amount":2.0,"punch":-1.0,"output_db":30.0}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(answer("comp_set", c.body), "null") << c.body;
    EXPECT_EQ(answer("comp_get"), c.expected) << c.body;
    EXPECT_EQ(read_bytes(data_file("processor.json")), c.expected) << c.body;
  }
}

TEST_F(SoundCommands, RefusedArgumentsChangeNothing) {
  // A known state away from every default is set first, so a refused call that changed anything
  // would show in the comparisons at the end.
  ASSERT_EQ(answer("master_eq_set", R"({"gains":)" + gains("4", 10, "1") + R"(,"on":true})"),
            "null");
  ASSERT_EQ(answer("comp_set", R"({"on":true,"settings":[0.3,0.4,1]})"), "null");
  ASSERT_EQ(answer("eq_presets_save", R"({"presets":{"A":)" + gains("", 10, "2") + "}}"), "null");
  const std::string eq = answer("master_eq_get");
  const std::string comp = answer("comp_get");
  const std::string files[] = {"eq.json", "processor.json", "eq_presets.json"};
  std::vector<std::string> before;
  for (const auto& f : files) before.push_back(read_bytes(data_file(f)));

  struct Case {
    std::string name;
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"master_eq_set", R"({"gains":)" + gains("", 9, "20") + R"(,"on":false})",
       "invalid args `gains` for command `master_eq_set`: invalid length 9, expected an array "
       "of length 10"},
      {"master_eq_set", R"({"gains":)" + gains("", 11, "0") + R"(,"on":false})",
       "invalid args `gains` for command `master_eq_set`: invalid length 11, expected an array "
       "of length 10"},
      {"master_eq_set", R"({"gains":)" + gains("\"3\"", 10, "0") + R"(,"on":false})",
       "invalid args `gains` for command `master_eq_set`: invalid type: string \"3\", expected "
       "f32"},
      {"master_eq_set", R"({"gains":)" + gains("", 10, "0") + "}",
       "invalid args `on` for command `master_eq_set`: command master_eq_set missing required "
       "key on"},
      {"comp_set", R"({"on":false,"settings":[0.1,0.2,0.3,0.4]})",
       "invalid args `settings` for command `comp_set`: invalid length 4, expected fewer "
       "elements in array"},
      {"comp_set", R"({"on":false,"settings":{"punch":"hard"}})",
       "invalid args `settings` for command `comp_set`: invalid type: string \"hard\", "
       "expected f32"},
      {"eq_presets_save", R"({"presets":{"A":)" + gains("", 10, "0") + R"(,"B":)" +
           gains("", 11, "0") + "}}",
       "invalid args `presets` for command `eq_presets_save`: invalid length 11, expected an "
       "array of length 10"},
      {"eq_presets_save", R"({"presets":[]})",
       "invalid args `presets` for command `eq_presets_save`: invalid type: sequence, expected "
       "a map"},
  };
  for (const auto& c : cases) {
    const Reply r = call(c.name, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
  }
  EXPECT_EQ(answer("master_eq_get"), eq);
  EXPECT_EQ(answer("comp_get"), comp);
  // Each file must be byte for byte as before the refused calls.
  for (std::size_t i = 0; i < std::size(files); ++i)
    EXPECT_EQ(read_bytes(data_file(files[i])), before[i]) << files[i];
}

TEST(SoundStartUp, SavedFilesAreRestoredEachOnItsOwn) {
  struct Case {
    std::string label;
    std::optional<std::string> eq_file;
    std::optional<std::string> processor_file;
    std::string eq;
    std::string comp;
  };
  const std::string eq_20_on = R"({"gains":)" + gains("20.0", 10, "0.0") + R"(,"on":true})";
  // Each case uses its own root, so the two files are read independently. A file that is missing
  // or refused falls back to its default, while the other file is still applied.
  const std::vector<Case> cases = {
      {"switch only, other keys and spaces", std::nullopt,
       R"( {"x": [1], "on" : true} )",
       kFlatOff, R"({"on":true,"settings":{"amount":0.5,"punch":0.5,"output_db":0.0}})"},
      {"empty processor file, whole EQ record with an extra key",
       R"({"on":true,"more":1,"gains":)" + gains("20", 10, "0") + "}", "", eq_20_on,
       kDefaultComp},
      {"EQ without its switch, processor as arrays",
       R"({"gains":)" + gains("3", 10, "0") + "}", "[true,[0.25]]", kFlatOff,
       R"({"on":true,"settings":{"amount":0.25,"punch":0.5,"output_db":0.0}})"},
      {"nine EQ gains, repeated processor key",
       R"({"gains":)" + gains("3", 9, "0") + R"(,"on":true})",
       R"({"on":true,"on":true})", kFlatOff, kDefaultComp},
      {"EQ as an array of its two values, processor array too long",
       "[" + gains("20", 10, "0") + ",true]", "[true,[0.1,0.2,0.3,0.4]]", eq_20_on,
       kDefaultComp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root;
    Program program(root);
    fs::create_directories(program.data_dir());
    if (c.eq_file) write_bytes(program.data_dir() / "eq.json", *c.eq_file);
    if (c.processor_file) write_bytes(program.data_dir() / "processor.json", *c.processor_file);
    ASSERT_NO_FATAL_FAILURE(program.start());
    EXPECT_EQ(program.call("master_eq_get").body, c.eq);
    EXPECT_EQ(program.call("comp_get").body, c.comp);
  }
}

TEST_F(SoundCommands, EqPresetsFile) {
  // Nothing stored yet.
  EXPECT_EQ(answer("eq_presets_get"), "{}");

  // Byte order of the names: the star's several bytes sort above every
  // ASCII letter, and a name before its own longer form.
  const std::string body = R"({"presets":{"★ B":)" + gains("1", 10, "0") +
                           R"(,"★ A":)" + gains("-2.5", 10, "0") + R"(,"Z":)" +
                           gains("12", 10, "3") + R"(,"Zed":)" + gains("", 10, "1") + "}}";
  EXPECT_EQ(answer("eq_presets_save", body), "null");
  // The names come back sorted by their bytes, whatever order they were sent in. Numbers are
  // rewritten in float form, such as 12 becoming 12.0.
  const std::string expected = R"({"Z":)" + gains("12.0", 10, "3.0") + R"(,"Zed":)" +
                               gains("", 10, "1.0") + R"(,"★ A":)" +
                               gains("-2.5", 10, "0.0") + R"(,"★ B":)" +
                               gains("1.0", 10, "0.0") + "}";
  EXPECT_EQ(read_bytes(data_file("eq_presets.json")), expected);
  EXPECT_EQ(answer("eq_presets_get"), expected);

  // Whatever the file holds is passed on; what is not JSON counts as none.
  struct Case {
    std::string file;
    std::string answer;
  };
  // Valid JSON of any shape is returned re-written in compact form. Text that does not parse,
  // including an empty file, answers {}.
  const std::vector<Case> cases = {
      {R"([1, "x", {"a" : null}])", R"([1,"x",{"a":null}])"},
      {"7", "7"},
      {"{broken", "{}"},
      {"", "{}"},
  };
  for (const auto& c : cases) {
    write_bytes(data_file("eq_presets.json"), c.file);
    EXPECT_EQ(answer("eq_presets_get"), c.answer) << c.file;
  }

  // A file that cannot be written fails the command with the system's text.
  fs::remove(data_file("eq_presets.json"));
  // A non-empty folder at the file's place makes the save fail.
  fs::create_directories(data_file("eq_presets.json") / "x");
  const Reply r = call("eq_presets_save", R"({"presets":{}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("(os error"), std::string::npos) << r.body;
}

// Both files are blocked by folders, yet the commands still answer null with status 200. The live
// EQ and processor change even though nothing could be stored.
TEST_F(SoundCommands, FailedEqAndProcessorWritesStillChangeTheSound) {
  for (const char* name : {"eq.json", "processor.json"})
    fs::create_directories(data_file(name) / "x");
  EXPECT_EQ(answer("master_eq_set", R"({"gains":)" + gains("5", 10, "0") + R"(,"on":true})"),
            "null");
  EXPECT_EQ(answer("master_eq_get"), R"({"gains":)" + gains("5.0", 10, "0.0") + R"(,"on":true})");
  EXPECT_EQ(answer("comp_set", R"({"on":true,"settings":[0.9]})"), "null");
  EXPECT_EQ(answer("comp_get"),
            R"({"on":true,"settings":{"amount":0.9,"punch":0.5,"output_db":0.0}})");
}

TEST_F(SoundCommands, JinglePadFile) {
  EXPECT_EQ(answer("jingles_get"), R"({"items":[],"dip":true})");

  // Written back exactly as received, compact, unknown keys kept.
  const std::string pad =
      R"({"items":[{"path":"/music/a \"b\".mp3","name":"Ä 1"},{"path":"x","name":""}],)"
      R"("dip":false,"colour":{"n":1.50}})";
  // The file keeps 1.50 exactly as sent. The pad is stored as its received text, not re-formatted
  // the way the EQ gains are.
  EXPECT_EQ(answer("jingles_save", R"({"data": )" + pad + "}"), "null");
  EXPECT_EQ(read_bytes(data_file("jingles.json")), pad);
  EXPECT_EQ(answer("jingles_get"), pad);

  struct Case {
    std::string file;
    std::string answer;
  };
  // Reading re-writes valid JSON compactly: the spaces in the second case are dropped. Text that
  // does not parse gives the default pad.
  const std::vector<Case> cases = {
      {"[1,2]", "[1,2]"},
      {R"( {"dip" : "no"} )", R"({"dip":"no"})"},
      {"not json", R"({"items":[],"dip":true})"},
  };
  for (const auto& c : cases) {
    write_bytes(data_file("jingles.json"), c.file);
    EXPECT_EQ(answer("jingles_get"), c.answer) << c.file;
  }
}

// The dip switch is not visible over the bridge without music playing, so
// it is read off a mixer of our own.
TEST(JingleDip, FollowsTheSavedPadAtOnce) {
  TempDir root;
  // A bare AudioContext with a new 48000 Hz mixer and the temporary root as its data folder.
  // jingles_save can then be called directly, without the program.
  const vade::audio::AudioContext state{vade::audio::new_mixer(48000), root.path(), {}};
  struct Case {
    std::string data;
    bool dip;
  };
  // The dip goes off only when the last "dip" key is the boolean false. A string "false", the
  // number 0, a missing key or a pad that is not an object all leave it on.
  const std::vector<Case> cases = {
      {R"({"items":[],"dip":false})", false},
      {R"({"items":[]})", true},
      {R"({"dip":false,"dip":true})", true},
      {R"({"items":[],"dip":"false"})", true},
      {R"({"items":[],"dip":0})", true},
      {R"({"dip":true,"dip":false})", false},
      {"[false]", true},
      {"null", true},
  };
  for (const auto& c : cases) {
    // The opposite value is stored first, so each case proves that jingles_save set the dip rather
    // than leaving it as it was.
    state.mixer->jingle_dip.store(!c.dip);
    const auto a = vade::audio::jingles_save(state, vade::json::parse(c.data));
    EXPECT_EQ(a.body, "null") << c.data;
    EXPECT_EQ(state.mixer->jingle_dip.load(), c.dip) << c.data;
  }

  // A pad that cannot be written still switches the dip first.
  fs::remove(root / "jingles.json");
  // A folder at jingles.json's place makes the write fail. The dip set just before must still
  // change.
  fs::create_directories(root / "jingles.json" / "x");
  state.mixer->jingle_dip.store(true);
  const auto failed =
      vade::audio::jingles_save(state, vade::json::parse(R"({"items":[],"dip":false})"));
  EXPECT_EQ(failed.kind, vade::json::Answer::Kind::error);
  EXPECT_NE(failed.body.find("(os error"), std::string::npos) << failed.body;
  EXPECT_FALSE(state.mixer->jingle_dip.load());
}

// ---- Playing jingles --------------------------------------------------------

// A full-scale 100 Hz square wave at the engine rate, as 32-bit floats so
// the samples are exactly +1 and -1.
void make_square_wave(const fs::path& file, int seconds) {
  std::vector<std::string> argv = {
      "ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
      "aevalsrc=if(lt(mod(t*100\\,1)\\,0.5)\\,1\\,-1)|if(lt(mod(t*100\\,1)\\,0.5)\\,1\\,-1)"
      ":s=48000:d=" + std::to_string(seconds),
      "-c:a", "pcm_f32le", file.string()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH and runs no shell, so each argument reaches ffmpeg as one unit.
  ASSERT_EQ(::posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, args.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // An ASSERT in a void helper only returns from the helper. SetUp wraps the call in
  // ASSERT_NO_FATAL_FAILURE so the test stops too.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ffmpeg failed";
}

double number(const vade::json::Value& v) {
  // A missing or non-numeric value gives NaN, and every comparison with NaN is false. So
  // played_past keeps polling rather than reading such a value as 0.
  return v.is_number() ? vade::json::literal_to_double(v.text) : std::nan("");
}

class JinglePlayer : public SoundCommands {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SoundCommands::SetUp());
    // The file is 20 s long, enough for all four processor cases to each wait more than half a
    // second while the jingle is still playing.
    ASSERT_NO_FATAL_FAILURE(make_square_wave(square_, 20));
  }

  vade::json::Value status() { return vade::json::parse(answer("mixer_status")); }

  // The jingle's entry in the mixer status (null while none plays).
  vade::json::Value jingle() {
    const vade::json::Value s = status();
    const vade::json::Value* j = s.find("jingle");
    return j ? *j : vade::json::Value{};
  }

  // Polls until the jingle has played past `seconds`; false at the deadline.
  bool played_past(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      const vade::json::Value j = jingle();
      // Assumes every jingle object carries "position". find's result is dereferenced without a
      // check.
      if (j.is_object() && number(*j.find("position")) > seconds) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // root_ belongs to the base class and is built first, so the path can be formed here.
  std::string square_ = (root_ / "square.wav").string();
};

TEST_F(JinglePlayer, PlaysStopsAndRestarts) {
  // Never played: nothing to stop, nothing shown.
  EXPECT_EQ(answer("jingle_stop"), "null");
  EXPECT_TRUE(jingle().is_null());

  EXPECT_EQ(answer("jingle_play", R"({"path":")" + square_ + R"("})"), "null");
  const vade::json::Value j = jingle();
  ASSERT_TRUE(j.is_object());
  EXPECT_TRUE(j.find("playing")->boolean);
  EXPECT_EQ(number(*j.find("volume")), 1.0);
  ASSERT_TRUE(played_past(0.5));

  // Playing it again starts it from the beginning.
  EXPECT_EQ(answer("jingle_play", R"({"path":")" + square_ + R"("})"), "null");
  const vade::json::Value again = jingle();
  ASSERT_TRUE(again.is_object());
  // The first play had passed 0.5 s, so a position below 0.5 shows the second play restarted the
  // file.
  EXPECT_LT(number(*again.find("position")), 0.5);

  EXPECT_EQ(answer("jingle_stop"), "null");
  EXPECT_TRUE(jingle().is_null());
  EXPECT_EQ(answer("jingle_stop"), "null");
}

TEST_F(JinglePlayer, FilesThatCannotBePlayed) {
  write_bytes(root_ / "notes.mp3", "just some words, not sound\n");
  struct Case {
    std::string path;
    std::string text;
  };
  const std::vector<Case> cases = {
      {(root_ / "missing.mp3").string(),
       "Can't open the song (No such file or directory (os error 2))"},
      {(root_ / "notes.mp3").string(), "This file type can't be played"},
      {root_.path().string(), "Can't open the song (Is a directory (os error 21))"},
  };
  for (const auto& c : cases) {
    const Reply r = call("jingle_play", R"({"path":")" + c.path + R"("})");
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(r.body, c.text);
  }
  // After the three refusals no jingle is playing.
  EXPECT_TRUE(jingle().is_null());
}

TEST_F(JinglePlayer, ProcessorLevelsOfAFullScaleSquareWave) {
  EXPECT_EQ(answer("jingle_play", R"({"path":")" + square_ + R"("})"), "null");

  // Every sample sits at 0 dBFS, so in steady state the envelope rests at
  // the compressor's static gain for that level and the limiter is either
  // at rest or holding the output at its ceiling.
  struct Case {
    std::string settings;
    double amount, output_db;
    double master;
  };
  // Ordered so the envelope only ever deepens (a fast attack) between cases;
  // the last two drive the soft clip and then the limiter.
  const std::vector<Case> cases = {
      {"[0.2]", 0.2, 0.0, 1.0},
      {"{}", 0.5, 0.0, 1.0},
      {"{}", 0.5, 0.0, 1.5},
      {R"({"amount":1,"output_db":6})", 1.0, 6.0, 1.0},
  };
  constexpr double kCeiling = 0.8912509;
  constexpr double kKnee = 6.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings + " master " + std::to_string(c.master));
    ASSERT_EQ(answer("comp_set", R"({"on":true,"settings":)" + c.settings + "}"), "null");
    ASSERT_EQ(answer("mixer_set", R"({"key":"master","value":)" + std::to_string(c.master) + "}"),
              "null");

    // For amount 0.5: threshold -17 dB, ratio 3.75, makeup (1 - 1/3.75) × -17 × -0.8 ≈ 9.97 dB. d
    // = 17, so the envelope is ≈ -12.47 dB and the compressed peak ≈ 0.750. That is below
    // kCeiling, so the limiter stays at 1, the reduction reads ≈ 12.47 and the peak ≈ 0.750.
    const double threshold = -26.0 * c.amount - 4.0;
    const double ratio = 4.5 * c.amount + 1.5;
    const double makeup = c.output_db + (1.0 - 1.0 / ratio) * threshold * -0.8;
    // A full-scale sample sits at about 0 dB, so d is about -threshold. Being above half the knee
    // width means the plain ratio formula applies, not the knee's curve.
    const double d = 20.0 * std::log10(1.0 + 1e-9) - threshold;
    ASSERT_GT(d, kKnee / 2);
    const double envelope = (1.0 / ratio - 1.0) * d;
    const double compressed = std::pow(10.0, (envelope + makeup) / 20.0);
    // In the last case (amount 1, output 6 dB) the compressed peak is ≈ 1.122, so the limiter
    // scales it down to kCeiling. Its ≈ 2 dB adds to the 25 dB envelope, for ≈ 27 dB of reduction.
    const double limiter = std::min(1.0, kCeiling / compressed);
    const double expected_gr = -20.0 * std::log10(limiter) - envelope;
    // With master 1.5 the 0.750 peak becomes 1.125, which is above 0.9. The soft clip then gives
    // 0.9 + 0.1 × tanh(2.25) ≈ 0.998.
    const double out = compressed * limiter * c.master;
    const double expected_peak =
        out > 0.9 ? 0.9 + 0.1 * std::tanh((out - 0.9) / 0.1) : out;

    // Let the attack and the limiter settle, then read one fresh period.
    const double from = number(*jingle().find("position"));
    ASSERT_TRUE(played_past(from + 0.5));
    // This reply is thrown away. Only a status taken after it is measured, and the loop retries
    // while master_l still reads 0.0, up to 10 s.
    status();
    vade::json::Value s;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      std::this_thread::sleep_for(20ms);
      s = status();
    } while (number(*s.find("master_l")) == 0.0 && std::chrono::steady_clock::now() < deadline);

    EXPECT_NEAR(number(*s.find("comp_gr")), expected_gr, 0.05);
    EXPECT_NEAR(number(*s.find("master_l")), expected_peak, 0.002);
    EXPECT_NEAR(number(*s.find("master_r")), expected_peak, 0.002);
  }
}

}  // namespace
