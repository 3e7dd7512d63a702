// The scheduler end to end: the real program in browser mode on a private
// audio server's null sink, run under TZ=UTC, with a schedule built from
// the current minute of the wall clock and saved over the bridge; the
// scheduler thread then ticks on its own. What it did is read back through
// schedule_status, queue_get, mixer_status and get_status, and, for going
// on air, from a real icecast2.
//
// Each test first waits for a quiet moment of the minute (seconds 2 to 40),
// so a show from this minute to the next starts at once and ends at the
// next minute's turn, with time to look in between. The program's
// scheduler clock runs ahead of the wall clock by a whole number of
// seconds (VORELL_TEST_CLOCK_OFFSET), chosen so that it reads a set second
// of its minute as the program starts: the quiet moment then comes at once
// and the turn within half a minute. Every minute and clock text here is
// read from that same clock.
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/fixtures.h"
#include "audio/output_pulse_server.h"
#include "common/files.h"
#include "common/icecast_peer.h"
#include "common/program.h"
#include "json/record.h"
#include "json/value.h"

namespace {

namespace fs = std::filesystem;
namespace json = vade::json;
using namespace std::chrono_literals;
using vade::audio::testing::make_tone;
using vade::audio::testing::ToneOptions;
using vade::test::PulseServer;
using vade::testing::IcecastPeer;
using vade::testing::Program;
using vade::testing::Reply;
using vade::testing::TempDir;
using Clock = std::chrono::steady_clock;

// U+00B7 between the clock and the message; U+201C and U+201D around names.
constexpr const char* kDot = " \xC2\xB7 ";
const std::string kOpen = "\xE2\x80\x9C";
const std::string kClose = "\xE2\x80\x9D";

std::string quoted(const std::string& s) { return kOpen + s + kClose; }

std::string as_json(const std::string& s) { return json::to_text(s, json::Layout::compact); }

// A minute of the week in UTC, the program's zone here.
struct Minute {
  int weekday = 0;  // 0 = Monday
  int of_day = 0;   // 0 .. 1439

  Minute plus(int n) const {
    const int total = weekday * 1440 + of_day + n;
    const int week = 7 * 1440;
    const int t = ((total % week) + week) % week;
    return {t / 1440, t % 1440};
  }
  std::string clock() const {
    const auto two = [](int n) { return std::string{static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)}; };
    return two(of_day / 60) + ":" + two(of_day % 60);
  }
};

// The program's scheduler clock: the wall clock's whole seconds plus the
// offset the program was given.
Minute clock_minute(std::time_t offset, int* second = nullptr) {
  const std::time_t t = std::time(nullptr) + offset;
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  if (second != nullptr) *second = tm.tm_sec;
  return {(tm.tm_wday + 6) % 7, tm.tm_hour * 60 + tm.tm_min};
}

// The offset in [0, 60) that makes that clock read second `second` now.
std::time_t offset_for_second(int second) {
  const int now = static_cast<int>(std::time(nullptr) % 60);
  return ((second - now) % 60 + 60) % 60;
}

const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value none;
  const json::Value* m = v.find(key);
  return m != nullptr ? *m : none;
}

bool flag(const json::Value& v, std::string_view key) {
  const json::Value& b = at(v, key);
  return b.is_bool() && b.boolean;
}

// What schedule_status answers, parsed.
struct Status {
  std::optional<std::string> current_show;  // the number's literal
  std::vector<std::string> log;

  int count_ending(const std::string& message) const {
    int n = 0;
    for (const std::string& line : log) n += line.ends_with(kDot + message) ? 1 : 0;
    return n;
  }
};

class SchedulerBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running()) << server_.log();
    fs::create_directories(music_);
    offset_ = offset_for_second(start_second());
    program_ = std::make_unique<Program>(root_, env());
    ASSERT_NO_FATAL_FAILURE(program_->start());
  }

  // The second of its minute the scheduler clock reads as the program
  // starts: a few seconds before the quiet moment's end leave time to make
  // the fixtures.
  virtual int start_second() const { return 32; }

  std::vector<std::string> env() const {
    return {"PULSE_SERVER=" + server_.address(), "TZ=UTC",
            "VORELL_TEST_CLOCK_OFFSET=" + std::to_string(offset_)};
  }

  Minute minute_now(int* second = nullptr) const { return clock_minute(offset_, second); }

  // Waits for a second of the minute between 2 and `last` and answers that
  // minute, so the rest of the minute leaves time to look.
  Minute quiet_minute(int last = 40) const {
    for (;;) {
      int second = 0;
      const Minute m = minute_now(&second);
      if (second >= 2 && second <= last) return m;
      std::this_thread::sleep_for(second > last ? std::chrono::seconds(62 - second) : 1s);
    }
  }

  // Stops the program (as a kill does) and starts it again on the same
  // data folder.
  void restart() {
    program_.reset();
    program_ = std::make_unique<Program>(root_, env());
    ASSERT_NO_FATAL_FAILURE(program_->start());
  }

  std::string tone(const std::string& name, double seconds) {
    const fs::path file = music_ / name;
    ToneOptions options;
    options.seconds = seconds;
    options.rate = 48000;
    EXPECT_TRUE(make_tone(file, options)) << name;
    return file.string();
  }

  std::string ok(const std::string& name, const std::string& body = "{}") {
    const Reply r = program_->call(name, body);
    EXPECT_EQ(r.status, 200) << name << " " << body << ": " << r.body;
    return r.body;
  }

  json::Value answer(const std::string& name, const std::string& body = "{}") {
    const std::string text = ok(name, body);
    try {
      return json::parse(text);
    } catch (const std::exception& e) {
      ADD_FAILURE() << name << ": " << e.what() << ": " << text;
      return {};
    }
  }

  Status status() {
    const json::Value v = answer("schedule_status");
    Status s;
    const json::Value& show = at(v, "current_show");
    if (show.is_number()) s.current_show = show.text;
    for (const json::Value& line : at(v, "log").items) s.log.push_back(line.text);
    return s;
  }

  // Polls `ok` every 100 ms until it holds or `limit` has passed.
  bool wait_for(const std::function<bool()>& ok, std::chrono::seconds limit) {
    const Clock::time_point end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (ok()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return ok();
  }

  // Waits until the newest log line is `message` at `minute`.
  Status wait_log(const Minute& minute, const std::string& message, std::chrono::seconds limit) {
    Status s;
    wait_for(
        [&] {
          s = status();
          return !s.log.empty() && s.log.front() == minute.clock() + kDot + message;
        },
        limit);
    return s;
  }

  // Seconds from now until the minute after `m` has begun, plus a margin.
  std::chrono::seconds until_after(const Minute& m, int margin = 8) const {
    int second = 0;
    const Minute now = minute_now(&second);
    const int left = now.of_day == m.of_day ? 60 - second : 0;
    return std::chrono::seconds(left + margin);
  }

  void save(const std::string& schedule) {
    EXPECT_EQ(ok("schedule_save", R"({"schedule":)" + schedule + "}"), "null");
  }

  // The paths of the decks that play now.
  std::vector<std::string> playing_paths() {
    const json::Value v = answer("mixer_status");
    std::vector<std::string> out;
    for (const json::Value& d : at(v, "decks").items) {
      if (flag(d, "playing")) out.push_back(at(at(d, "track"), "path").text);
    }
    return out;
  }

  std::string queue_name() { return at(answer("queue_get"), "name").text; }

  PulseServer server_{{"load-module module-null-sink sink_name=vade_air rate=48000",
                       "set-default-sink vade_air"}};
  TempDir root_;
  fs::path music_ = root_ / "music";
  std::time_t offset_ = 0;
  std::unique_ptr<Program> program_;
};

std::string days(const Minute& m) { return "[" + std::to_string(m.weekday) + "]"; }

TEST_F(SchedulerBridge, APlaylistShowTakesOverAndTheDjsQueueComesBackAtItsEnd) {
  const std::string dj1 = tone("dj1.wav", 30);
  const std::string dj2 = tone("dj2.wav", 30);
  const std::string show1 = tone("show1.wav", 30);
  const std::string show2 = tone("show2.wav", 30);
  // Saving a playlist makes it the queue; the DJ's own queue follows.
  ok("playlist_save", R"({"name":"Morning Show","paths":[)" + as_json(show1) + "," + as_json(show2) + "]}");
  ok("queue_set", R"({"name":"DJ Mix","paths":[)" + as_json(dj1) + "," + as_json(dj2) + "]}");
  ok("autodj_set", R"({"key":"enabled","value":true})");
  ASSERT_TRUE(wait_for([&] { return playing_paths() == std::vector<std::string>{dj1}; }, 5s));

  const Minute m = quiet_minute();
  save(R"({"enabled":true,"shows":[{"id":101,"name":"Morning Show","playlist":"Morning Show","days":)" +
       days(m) + R"(,"start":")" + m.clock() + R"(","end":")" + m.plus(1).clock() +
       R"(","start_mode":"now"}]})");

  // Within a few ticks the show's playlist is the queue and its first song
  // plays at once.
  Status s = wait_log(m, "Show started: Morning Show", 5s);
  ASSERT_EQ(s.log.size(), 1u) << (s.log.empty() ? "" : s.log.front());
  EXPECT_EQ(s.current_show, "101");
  EXPECT_EQ(queue_name(), "Morning Show");
  EXPECT_TRUE(wait_for(
      [&] {
        const auto paths = playing_paths();
        return std::find(paths.begin(), paths.end(), show1) != paths.end();
      },
      5s))
      << ok("mixer_status");

  // At the turn of the minute the show is over: the DJ's queue comes back
  // after the song playing.
  const Minute next = m.plus(1);
  s = wait_log(next, "Show ended, back to " + quoted("DJ Mix"), until_after(m));
  ASSERT_EQ(s.log.size(), 2u);
  EXPECT_EQ(s.log[0], next.clock() + kDot + "Show ended, back to " + quoted("DJ Mix"));
  EXPECT_FALSE(s.current_show);
  EXPECT_EQ(queue_name(), "DJ Mix");
  EXPECT_EQ(vade::testing::read_bytes(program_->data_dir() / "schedule_state.json"),
            R"({"current_show":null,"base":null,"log":[)" + as_json(s.log[0]) + "," +
                as_json(s.log[1]) + "]}");
}

TEST_F(SchedulerBridge, ARestartInTheMiddleOfAShowKeepsItWithoutStartingItAgain) {
  const std::string song = tone("song.wav", 60);
  ok("playlist_save", R"({"name":"Long Show","paths":[)" + as_json(song) + "]}");
  const Minute m = quiet_minute();
  save(R"({"enabled":true,"shows":[{"id":202,"name":"Long Show","playlist":"Long Show","days":)" +
       days(m) + R"(,"start":")" + m.clock() + R"(","end":")" + m.plus(5).clock() +
       R"(","start_mode":"now"}]})");
  Status s = wait_log(m, "Show started: Long Show", 5s);
  ASSERT_EQ(s.count_ending("Show started: Long Show"), 1);
  const json::Value before = answer("queue_get");
  EXPECT_EQ(at(before, "name").text, "Long Show");

  ASSERT_NO_FATAL_FAILURE(restart());
  // The restored queue comes back as saved, off; a reload would raise its
  // revision and switch the AutoDJ on.
  const std::string rev = at(answer("queue_get"), "rev").text;
  std::this_thread::sleep_for(4s);
  s = status();
  EXPECT_EQ(s.current_show, "202");
  EXPECT_EQ(s.count_ending("Show started: Long Show"), 1);
  EXPECT_EQ(s.log.size(), 1u);
  const json::Value after = answer("queue_get");
  EXPECT_EQ(at(after, "name").text, "Long Show");
  EXPECT_EQ(at(after, "rev").text, rev);
  EXPECT_FALSE(flag(after, "enabled"));
}

TEST_F(SchedulerBridge, AShowGoesOnAirAtItsStartAndStopsAtItsEnd) {
  IcecastPeer peer;
  ASSERT_NO_FATAL_FAILURE(peer.start());
  const std::string server = R"({"server_type":"icecast","host":"127.0.0.1","port":)" +
                             std::to_string(peer.port()) + R"(,"password":")" +
                             IcecastPeer::kSourcePassword + R"(","mount":"/sched"})";
  EXPECT_EQ(ok("save_settings", R"({"settings":{"server":)" + server +
                                    R"(,"audio":{"input_enabled":false},"archive":{"enabled":false}}})"),
            "null");
  const auto mount_listed = [&] {
    return peer.get("/status-json.xsl").body.find("/sched\"") != std::string::npos;
  };

  const Minute m = quiet_minute();
  // No playlist: the show still goes on air.
  save(R"({"enabled":true,"shows":[{"id":303,"name":"Live Hour","days":)" + days(m) +
       R"(,"start":")" + m.clock() + R"(","end":")" + m.plus(1).clock() +
       R"(","go_vade":true,"stop_after":true}]})");
  Status s = wait_log(m, "Went live for " + quoted("Live Hour"), 15s);
  ASSERT_EQ(s.log.size(), 2u);
  EXPECT_EQ(s.log[1], m.clock() + kDot + quoted("Live Hour") + ": playlist " + quoted("") +
                          " is empty or missing");
  EXPECT_TRUE(flag(program_->status(), "running"));
  EXPECT_TRUE(wait_for(mount_listed, 15s)) << peer.get("/status-json.xsl").body;

  const Minute next = m.plus(1);
  s = wait_log(next, "Stopped the broadcast after " + quoted("Live Hour"), until_after(m, 15));
  ASSERT_EQ(s.log.size(), 4u);
  EXPECT_EQ(s.log[1], next.clock() + kDot + "Show ended");
  EXPECT_FALSE(flag(program_->status(), "running"));
  EXPECT_TRUE(wait_for([&] { return !mount_listed(); }, 10s));
}

class StationBreak : public SchedulerBridge {
 protected:
  bool on_break() { return flag(answer("mixer_status"), "station_break"); }

  // Nothing is looked at before the break: saving it well before the turn
  // is enough.
  int start_second() const override { return 46; }

  // An insert with timing "break" at the next minute.
  Minute schedule_break(const std::string& id) {
    const Minute m = quiet_minute(52);
    save(R"({"enabled":true,"inserts":[{"id":9,"name":"Top ID","source":)" + as_json(id) +
         R"(,"every":"time","time":")" + m.plus(1).clock() + R"(","days":)" + days(m.plus(1)) +
         R"(,"timing":"break"}]})");
    return m;
  }
};

TEST_F(StationBreak, AShortIdFadesTheProgramOutPlaysAndEnds) {
  const std::string id = tone("id.wav", 2.0);
  const Minute m = schedule_break(id);
  EXPECT_FALSE(on_break());

  ASSERT_TRUE(wait_for([&] { return on_break(); }, until_after(m, 5)));
  const Clock::time_point began = Clock::now();
  // The status is published when the tick ends, a moment after the break began.
  const Status s = wait_log(m.plus(1), "Top ID on the air", 5s);
  ASSERT_EQ(s.log.size(), 1u);
  EXPECT_EQ(s.log[0], m.plus(1).clock() + kDot + "Top ID on the air");
  // Two seconds of fade, the ID, one second back.
  EXPECT_TRUE(wait_for([&] { return !on_break(); }, 15s));
  EXPECT_GT(Clock::now() - began, 3s);
}

TEST_F(StationBreak, ALongIdIsCutShortByStationBreakStop) {
  const std::string id = tone("long_id.wav", 40.0);
  const Minute m = schedule_break(id);
  ASSERT_TRUE(wait_for([&] { return on_break(); }, until_after(m, 5)));
  const Status s = wait_log(m.plus(1), "Top ID on the air", 5s);
  ASSERT_EQ(s.log.size(), 1u);

  // Past the fade-out the ID plays alone; stopping it brings the program
  // back within the one-second fade-in, long before the ID's end.
  std::this_thread::sleep_for(4s);
  ASSERT_TRUE(on_break());
  EXPECT_EQ(ok("station_break_stop"), "null");
  const Clock::time_point stopped = Clock::now();
  EXPECT_TRUE(wait_for([&] { return !on_break(); }, 10s));
  EXPECT_LT(Clock::now() - stopped, 4s);
  EXPECT_EQ(ok("station_break_stop"), "null");
}

}  // namespace
