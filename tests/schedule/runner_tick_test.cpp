// run_tick on injected clock readings with a recording SchedulerActions:
// show changes, the minute's actions and inserts, the folder pick and when
// the state file is asked for.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "recording_actions.h"
#include "schedule/runner.h"
#include "schedule_test_util.h"

namespace vade::schedule {
namespace {

namespace fs = std::filesystem;
using testing::RecordingActions;
using testing::songs_named;
using testing::TempDir;
using testing::write_bytes;

// The separator push_log places between a line's clock and its message; new_messages strips the
// clock plus this to get the bare message.
const std::string kDot = " \xC2\xB7 ";

LocalTime at(std::uint8_t weekday, const std::string& clock) {
  // The clock text must parse, since the optional is dereferenced. minute and clock then always
  // describe the same time.
  return LocalTime{weekday, *parse_hhmm(clock), clock};
}

// “text”
std::string q(const std::string& text) { return "\xE2\x80\x9C" + text + "\xE2\x80\x9D"; }

// The playlist is named "pl " + name, so show "A" loads "pl A", which play() fills with two songs
// and which MinuteStep fills with one.
Show playlist_show(std::uint64_t id, std::string name, std::string start, std::string end) {
  Show s;
  s.id = id;
  s.name = name;
  s.playlist = "pl " + name;
  s.start = std::move(start);
  s.end = std::move(end);
  return s;
}

// The relay runs 10:00–11:00, and the URL is kept exactly as given, surrounding spaces included,
// which the relay call then shows.
Show relay_show(std::uint64_t id, std::string name, std::string url) {
  Show s = playlist_show(id, std::move(name), "10:00", "11:00");
  s.kind = "relay";
  s.url = std::move(url);
  return s;
}

// One tick of a scenario and what it must do.
struct Step {
  // calls are the fake's recorded calls in order. current is state.current_show after the tick.
  // before runs ahead of the tick to change the schedule or the fake for that minute.
  std::string clock;
  std::vector<std::string> calls;
  std::vector<std::string> lines;  // messages in the order they were pushed
  std::optional<std::uint64_t> current;
  std::function<void(Schedule&, RecordingActions&)> before = nullptr;
};

struct Scenario {
  const char* what;
  std::vector<Show> shows;
  std::vector<Step> steps;
  // Prepares the RunnerState before the first step, for example to act out a restart in the middle
  // of a show.
  std::function<void(RunnerState&)> start = nullptr;
};

// The lines the tick added, oldest first, each checked for its clock.
std::vector<std::string> new_messages(const RunnerState& state, std::size_t before,
                                      const std::string& clock) {
  std::vector<std::string> out;
  // The log is newest first, so the tick's new lines are the first size − before entries. Counting
  // i down from that number to 0 yields them oldest first: with 5 lines and 3 before, i runs 1
  // then 0.
  for (std::size_t i = state.log.size() - before; i-- > 0;) {
    const std::string& line = state.log[i];
    // Each new line must begin with this tick's clock and the separator; only the remainder is
    // returned.
    EXPECT_EQ(line.substr(0, clock.size() + kDot.size()), clock + kDot) << line;
    out.push_back(line.substr(clock.size() + kDot.size()));
  }
  return out;
}

void play(const Scenario& s) {
  // Every step runs on Monday (weekday 0) with generator 0, against one schedule and one
  // RunnerState kept across the steps.
  SCOPED_TRACE(s.what);
  Schedule schedule;
  schedule.enabled = true;
  schedule.shows = s.shows;
  RunnerState state;
  if (s.start) s.start(state);
  RecordingActions actions;
  actions.playlists["pl A"] = songs_named({"/m/a1.mp3", "/m/a2.mp3"});
  actions.playlists["pl B"] = songs_named({"/m/b1.mp3"});
  for (const Step& step : s.steps) {
    SCOPED_TRACE(step.clock);
    // Runs before the log size is taken and before the tick, so its changes count for this minute.
    if (step.before) step.before(schedule, actions);
    const std::size_t before = state.log.size();
    run_tick(schedule, state, at(0, step.clock), 0, actions);
    EXPECT_EQ(actions.take(), step.calls);
    EXPECT_EQ(new_messages(state, before, step.clock), step.lines);
    EXPECT_EQ(state.current_show, step.current);
  }
}

using Calls = std::vector<std::string>;

// The fake starts with a "DJ list" queue holding /m/dj.mp3 with shuffle on. This queue is saved as
// the base when a show starts from no show, and queued back when the shows end.
const std::string kBackToDj = "Show ended, back to " + q("DJ list");
const std::string kRestoreDj = "queue DJ list [/m/dj.mp3] shuffle";

TEST(RunnerTick, ShowChanges) {
  const auto with = [](Show s, const std::function<void(Show&)>& change) {
    change(s);
    return s;
  };
  const Show a = playlist_show(1, "A", "10:00", "11:00");
  const Show b = playlist_show(2, "B", "11:00", "12:00");
  // Each scenario plays on a fresh schedule, state and fake, so steps only depend on earlier steps
  // of the same scenario.
  const Scenario scenarios[] = {
      {"a playlist show starts and ends with the DJ's queue back",
       {a},
       {{"09:59", {}, {}, {}},
        {"10:00",
         {"save base", "load pl A", "queue pl A [/m/a1.mp3 /m/a2.mp3]"},
         {"Show started: A"},
         1},
        {"10:01", {}, {}, 1},
        {"11:00", {kRestoreDj}, {kBackToDj}, {}},
        {"11:01", {}, {}, {}}}},
      {"start now and shuffle",
       {with(a,
             [](Show& s) {
               // start_mode "now" and shuffle add " shuffle now" to the queue call.
               s.start_mode = "now";
               s.shuffle = true;
             })},
       {{"10:00",
         {"save base", "load pl A", "queue pl A [/m/a1.mp3 /m/a2.mp3] shuffle now"},
         {"Show started: A"},
         1}}},
      {"back to back: the first base stays, A's stop after applies",
       {with(a, [](Show& s) { s.stop_after = true; }), b},
       {{"10:00",
         {"save base", "load pl A", "queue pl A [/m/a1.mp3 /m/a2.mp3]"},
         {"Show started: A"},
         1},
        {"11:00",
         {"load pl B", "queue pl B [/m/b1.mp3]", "stop broadcast"},
         {"Show started: B", "Stopped the broadcast after " + q("A")},
         2,
         [](Schedule&, RecordingActions& x) {
           // The fake's queue changes during A. At 11:00 there is no "save base", because the base
           // from 10:00 is kept, so "DJ list", not "Later", comes back at 12:00.
           x.queue = {"Later", songs_named({"/m/x.mp3"}), false};
         }},
        {"12:00", {kRestoreDj}, {kBackToDj}, {}}}},
      {"back to back: B goes live, so A's stop after does not apply",
       {with(a, [](Show& s) { s.stop_after = true; }), with(b, [](Show& s) { s.go_vade = true; })},
       {{"10:00",
         {"save base", "load pl A", "queue pl A [/m/a1.mp3 /m/a2.mp3]"},
         {"Show started: A"},
         1},
        {"11:00",
         {"load pl B", "queue pl B [/m/b1.mp3]", "go vade"},
         {"Show started: B", "Went live for " + q("B")},
         2}}},
      {"a failed go-live is logged and the show stays current",
       {with(a, [](Show& s) { s.go_vade = true; })},
       {{"10:00",
         {"save base", "load pl A", "queue pl A [/m/a1.mp3 /m/a2.mp3]", "go vade"},
         {"Show started: A",
          "Could not go live for " + q("A") + ": no server set in the Encoder tab"},
         1,
         [](Schedule&, RecordingActions& x) {
           // With go vade failing, the error is logged after the start line, the show stays
           // current, and nothing is retried at 10:01.
           x.go_vade_error = "no server set in the Encoder tab";
         }},
        {"10:01", {}, {}, 1}}},
      {"stop after at the end of the shows",
       {with(a, [](Show& s) { s.stop_after = true; })},
       {{"10:00",
         {"save base", "load pl A", "queue pl A [/m/a1.mp3 /m/a2.mp3]"},
         {"Show started: A"},
         1},
        {"11:00",
         {kRestoreDj, "stop broadcast"},
         {kBackToDj, "Stopped the broadcast after " + q("A")},
         {}}}},
      {"an empty base is not given back",
       {a},
       {{"10:00",
         {"save base", "load pl A", "queue pl A [/m/a1.mp3 /m/a2.mp3]"},
         {"Show started: A"},
         1,
         [](Schedule&, RecordingActions& x) {
           // The queue saved as the base is empty, so at the end nothing is queued and the line is
           // plain "Show ended".
           x.queue = {"Empty", {}, false};
         }},
        {"11:00", {}, {"Show ended"}, {}}}},
      {"no base after a restart inside the show",
       {a},
       {{"10:30", {}, {}, 1}, {"11:00", {}, {"Show ended"}, {}}},
       [](RunnerState& s) { s.current_show = 1; }},
      {"back_to_autodj off switches the AutoDJ off",
       {with(a, [](Show& s) { s.back_to_autodj = false; })},
       {{"10:00",
         {"save base", "load pl A", "queue pl A [/m/a1.mp3 /m/a2.mp3]"},
         {"Show started: A"},
         1},
        {"11:00", {"autodj off"}, {"Show ended, AutoDJ off"}, {}}}},
      {"a deleted show ends as one that gives the queue back, without its stop after",
       {with(a,
             [](Show& s) {
               // Deleting the show ends it as if back_to_autodj were on: the DJ queue is restored,
               // and stop_after is not applied.
               s.back_to_autodj = false;
               s.stop_after = true;
             })},
       {{"10:00",
         {"save base", "load pl A", "queue pl A [/m/a1.mp3 /m/a2.mp3]"},
         {"Show started: A"},
         1},
        {"10:30",
         {kRestoreDj},
         {kBackToDj},
         {},
         [](Schedule& s, RecordingActions&) { s.shows.clear(); }}}},
      {"a deleted show followed at once by another: no base saved again",
       {a},
       {{"10:00",
         {"save base", "load pl A", "queue pl A [/m/a1.mp3 /m/a2.mp3]"},
         {"Show started: A"},
         1},
        {"10:30",
         {"load pl B", "queue pl B [/m/b1.mp3]"},
         {"Show started: B"},
         2,
         [](Schedule& s, RecordingActions&) {
           // B replaces A in the same minute and starts without another "save base". The base
           // saved for A is what comes back at 11:00.
           s.shows = {playlist_show(2, "B", "10:00", "11:00")};
         }},
        {"11:00", {kRestoreDj}, {kBackToDj}, {}}}},
      {"an empty playlist is logged once and not tried again",
       {with(a,
             [](Show& s) {
               // With the playlist missing, the error is logged and go vade still runs. A repeat
               // tick in the same minute and later ticks do not load it again.
               s.playlist = "gone";
               s.go_vade = true;
             })},
       {{"10:00",
         {"save base", "load gone", "go vade"},
         {q("A") + ": playlist " + q("gone") + " is empty or missing", "Went live for " + q("A")},
         1},
        {"10:00", {}, {}, 1},
        {"10:45", {}, {}, 1},
        {"11:00", {kRestoreDj}, {kBackToDj}, {}}}},
      {"a relay show starts its relay and stops it at the end",
       {with(relay_show(3, "R", " http://r.example/live "), [](Show& s) { s.start_mode = "now"; })},
       {{"10:00", {"save base", "relay  http://r.example/live  R now"}, {"Relay started: R"}, 3},
        {"11:00", {"stop relay", kRestoreDj}, {kBackToDj}, {}}}},
      {"a relay show without a link",
       {relay_show(3, "R", " \t ")},
       {{"10:00", {"save base"}, {q("R") + ": no stream link set"}, 3},
        {"11:00", {"stop relay", kRestoreDj}, {kBackToDj}, {}}}},
      {"a deleted relay show stops its relay",
       {relay_show(3, "R", "http://r.example/live")},
       {{"10:00", {"save base", "relay http://r.example/live R"}, {"Relay started: R"}, 3},
        {"10:30",
         {"stop relay", kRestoreDj},
         {kBackToDj},
         {},
         [](Schedule& s, RecordingActions&) { s.shows.clear(); }}}},
      {"a relay show followed by a playlist show",
       {relay_show(3, "R", "http://r.example/live"), b},
       {{"10:00", {"save base", "relay http://r.example/live R"}, {"Relay started: R"}, 3},
        {"11:00", {"stop relay", "load pl B", "queue pl B [/m/b1.mp3]"}, {"Show started: B"}, 2},
        {"12:00", {kRestoreDj}, {kBackToDj}, {}}}},
      {"switched off during a relay show: the relay stops, the base stays; on again, the show "
       "starts from no show without saving over the base",
       {relay_show(3, "R", "http://r.example/live")},
       {{"10:00", {"save base", "relay http://r.example/live R"}, {"Relay started: R"}, 3},
        {"10:20",
         {"stop relay"},
         {},
         {},
         [](Schedule& s, RecordingActions& x) {
           // Switching off stops the relay and clears the current show but keeps the base. On
           // again at 10:30, the relay restarts without "save base", and at 11:00 "DJ list" comes
           // back, not "Later".
           s.enabled = false;
           x.queue = {"Later", songs_named({"/m/x.mp3"}), false};
         }},
        {"10:21", {}, {}, {}},
        {"10:30",
         {"relay http://r.example/live R"},
         {"Relay started: R"},
         3,
         [](Schedule& s, RecordingActions&) { s.enabled = true; }},
        {"11:00", {"stop relay", kRestoreDj}, {kBackToDj}, {}}}},
      {"switched off during a playlist show: nothing is ended",
       {a},
       {{"10:00",
         {"save base", "load pl A", "queue pl A [/m/a1.mp3 /m/a2.mp3]"},
         {"Show started: A"},
         1},
        {"10:20", {}, {}, {}, [](Schedule& s, RecordingActions&) { s.enabled = false; }}}},
      {"a base kept from before is not overwritten by a start from no show",
       {a},
       {{"10:00", {"load pl A", "queue pl A [/m/a1.mp3 /m/a2.mp3]"}, {"Show started: A"}, 1},
        {"11:00", {"queue Kept [/m/k.mp3]"}, {"Show ended, back to " + q("Kept")}, {}}},
       [](RunnerState& s) {
         // A base already present means the start from no show skips "save base", and the end
         // queues "Kept".
         s.base = SavedQueue{"Kept", songs_named({"/m/k.mp3"}), false};
       }},
      {"a show still current after a restart is not started again",
       {with(a, [](Show& s) { s.go_vade = true; })},
       {{"10:30", {}, {}, 1}},
       [](RunnerState& s) { s.current_show = 1; }},
  };
  // play() builds new state for each scenario.
  for (const auto& s : scenarios) play(s);
}

// At the show start the base is a copy of the fake's queue. At the end it is consumed, and the
// relay flag stays false for a playlist show.
TEST(RunnerTick, BaseIsTakenWhenTheShowsEnd) {
  Schedule schedule;
  schedule.enabled = true;
  schedule.shows = {playlist_show(1, "A", "10:00", "11:00")};
  RunnerState state;
  RecordingActions actions;
  actions.playlists["pl A"] = songs_named({"/m/a.mp3"});
  run_tick(schedule, state, at(0, "10:00"), 0, actions);
  EXPECT_EQ(state.base, actions.queue);
  run_tick(schedule, state, at(0, "11:00"), 0, actions);
  EXPECT_EQ(state.base, std::nullopt);
  EXPECT_FALSE(state.current_is_relay);
}

// ---- the minute step --------------------------------------------------------

Insert insert(std::uint64_t id, std::string name, std::string source, std::string every,
              std::uint8_t minute = 0, std::string time = "12:00") {
  // Defaults are minute 0 and a daily time of 12:00; the insert is on every day and enabled unless
  // a test changes it.
  Insert i;
  i.id = id;
  i.name = std::move(name);
  i.source = std::move(source);
  i.every = std::move(every);
  i.minute = minute;
  i.time = std::move(time);
  return i;
}

Action action(std::string word, std::string time, Days days = every_day()) {
  // Actions default to every day; only the word, time and days are set.
  Action a;
  a.action = std::move(word);
  a.time = std::move(time);
  a.days = std::move(days);
  return a;
}

class MinuteStep : public ::testing::Test {
 protected:
  // id.mp3 is written as a real file because an insert whose source does not exist only logs
  // "sound file not found" and calls nothing.
  MinuteStep() {
    schedule.enabled = true;
    write_bytes(dir / "id.mp3", "x");
    sound = (dir / "id.mp3").string();
  }

  // The calls and messages of one tick.
  std::pair<Calls, std::vector<std::string>> tick(std::uint8_t weekday, const std::string& clock,
                                                  std::uint64_t generator = 0) {
    // The log size is taken first so that new_messages can pick out this tick's lines.
    const std::size_t before = state.log.size();
    run_tick(schedule, state, at(weekday, clock), generator, actions);
    return {actions.take(), new_messages(state, before, clock)};
  }

  // The minutes among `clocks` (Monday) at which anything was called.
  std::vector<std::string> busy_minutes(const std::vector<std::string>& clocks) {
    std::vector<std::string> out;
    for (const auto& c : clocks) {
      // A minute counts as busy when the tick made any call, whatever it logged.
      if (!tick(0, c).first.empty()) out.push_back(c);
    }
    return out;
  }

  TempDir dir;
  std::string sound;
  Schedule schedule;
  RunnerState state;
  RecordingActions actions;
};

std::vector<std::string> every_minute(int from_hour, int to_hour) {
  // Gives every "HH:MM" from from_hour:00 up to, not including, to_hour:00. For example, (10, 12)
  // gives 120 texts from "10:00" to "11:59".
  std::vector<std::string> out;
  for (int h = from_hour; h < to_hour; ++h) {
    for (int m = 0; m < 60; ++m) {
      char text[16];
      std::snprintf(text, sizeof text, "%02d:%02d", h, m);
      out.push_back(text);
    }
  }
  return out;
}

TEST_F(MinuteStep, WhenInsertsFire) {
  const struct {
    Insert insert;
    std::vector<std::string> busy;
  } cases[] = {
      {insert(1, "Half", sound, "30", 45), {"10:15", "10:45", "11:15", "11:45"}},
      {insert(1, "Hourly", sound, "hour", 75), {"10:15", "11:15"}},
      {insert(1, "Daily", sound, "day", 0, "11:30"), {"11:30"}},
      {insert(1, "Bad time", sound, "day", 0, "11:60"), {}},
  };
  for (const auto& c : cases) {
    schedule.inserts = {c.insert};
    // Clearing last_minute lets the new insert be handled at minutes the previous case already
    // ran.
    state.last_minute.reset();
    EXPECT_EQ(busy_minutes(every_minute(10, 12)), c.busy) << c.insert.name;
  }
  // Days and the switch count; a second tick in the same minute does nothing.
  schedule.inserts = {insert(1, "Hourly", sound, "hour", 15)};
  // Days {1} is Tuesday only, so Monday stays silent. The second Tuesday 10:15 tick is the same
  // minute and does nothing.
  schedule.inserts[0].days = {1};
  EXPECT_EQ(tick(0, "10:15").first, Calls{});
  EXPECT_EQ(tick(1, "10:15").first, Calls{"insert " + sound});
  EXPECT_EQ(tick(1, "10:15").first, Calls{});
  schedule.inserts[0].enabled = false;
  // A disabled insert is passed over even at its due minute.
  EXPECT_EQ(tick(1, "11:15").first, Calls{});
}

TEST_F(MinuteStep, OnlyTheFirstDueInsertPlays) {
  // The disabled insert and the Sunday-only one are skipped. At 10:15 "First" (id 3) wins although
  // "Second" is due too. "Second" ("30" with minute 15) next fires at 10:45.
  Insert off = insert(1, "Off", sound, "hour", 15);
  off.enabled = false;
  Insert other_day = insert(2, "Sunday", sound, "hour", 15);
  other_day.days = {6};
  schedule.inserts = {off, other_day, insert(3, "First", sound, "hour", 15),
                      insert(4, "Second", sound, "30", 15)};
  EXPECT_EQ(tick(0, "10:15"),
            std::make_pair(Calls{"insert " + sound}, std::vector<std::string>{"First queued"}));
  // The second is not tried later in that minute.
  EXPECT_EQ(tick(0, "10:15").first, Calls{});
  // 10:16 is a new minute, but no insert is due then.
  EXPECT_EQ(tick(0, "10:16").first, Calls{});
  EXPECT_EQ(tick(0, "10:45"),
            std::make_pair(Calls{"insert " + sound}, std::vector<std::string>{"Second queued"}));
}

// "now" adds " now" to the insert call and "break" uses the break call; any other timing, even
// "Now", plays after the song. A sound is remembered in last_sound only when it went out.
TEST_F(MinuteStep, InsertOutcomes) {
  const struct {
    const char* what;
    std::string source;
    std::string timing;
    bool autodj_on;
    std::optional<std::string> break_error;
    Calls calls;
    std::string message;
    bool remembered;
  } cases[] = {
      {"after the song", sound, "song_end", true, {}, {"insert " + sound}, "ID queued", true},
      {"an unknown timing is after the song",
       sound,
       "Now",
       true,
       {},
       {"insert " + sound},
       "ID queued",
       true},
      {"at once", sound, "now", true, {}, {"insert " + sound + " now"}, "ID queued", true},
      {"AutoDJ off",
       sound,
       "now",
       false,
       {},
       {"insert " + sound + " now"},
       "ID skipped (AutoDJ is off)",
       false},
      {"a break plays with the AutoDJ off",
       sound,
       "break",
       false,
       {},
       {"break " + sound},
       "ID on the air",
       true},
      {"a break that cannot start",
       sound,
       "break",
       true,
       "A station ID is already playing",
       {"break " + sound},
       "ID: A station ID is already playing",
       false},
      {"missing file", sound + ".gone", "break", true, {}, {}, "ID: sound file not found", false},
      {"empty source", "", "now", true, {}, {}, "ID: sound file not found", false},
      {"a folder without sounds",
       (dir / "empty").string(),
       "now",
       true,
       {},
       {},
       "ID: sound file not found",
       false},
  };
  fs::create_directory(dir / "empty");
  std::uint8_t weekday = 0;
  // Each case runs at 10:00, so the weekday moves on to make every tick a new minute. With nine
  // cases the index wraps from 6 back to 0, but consecutive cases still differ.
  for (const auto& c : cases) {
    Insert i = insert(7, "ID", c.source, "hour", 0);
    i.timing = c.timing;
    schedule.inserts = {i};
    actions.autodj_on = c.autodj_on;
    actions.break_error = c.break_error;
    // Cleared so the remembered check sees only this case's tick.
    state.last_sound.clear();
    const auto [calls, lines] = tick(weekday++ % 7, "10:00");
    EXPECT_EQ(calls, c.calls) << c.what;
    EXPECT_EQ(lines, std::vector<std::string>{c.message}) << c.what;
    // last_sound is keyed by insert id, here 7.
    EXPECT_EQ(state.last_sound.count(7), c.remembered ? 1u : 0u) << c.what;
  }
}

// All due actions run in list order before the insert. "dance" calls and logs nothing. The
// Thursday-only "stop", the 06:01 "stop" and the disabled "autodj_on" are not due.
TEST_F(MinuteStep, ActionsRunInOrderBeforeTheInsert) {
  schedule.actions = {action("stop", "06:00"),       action("autodj_on", "06:00"),
                      action("dance", "06:00"),      action("go_vade", "06:00"),
                      action("autodj_off", "06:00"), action("stop", "06:00", {3}),
                      action("stop", "06:01")};
  schedule.actions.push_back(action("autodj_on", "06:00"));
  schedule.actions.back().enabled = false;
  schedule.inserts = {insert(1, "ID", sound, "hour", 0)};
  EXPECT_EQ(tick(0, "06:00"),
            std::make_pair(
                Calls{"stop broadcast", "autodj on", "go vade", "autodj off", "insert " + sound},
                std::vector<std::string>{"Stopped the broadcast", "AutoDJ on", "Went live",
                                         "AutoDJ off", "ID queued"}));
  // A failing go vade from an action logs the error without a show name.
  actions.go_vade_error = "no server set in the Encoder tab";
  schedule.actions = {action("go_vade", "06:00")};
  schedule.inserts.clear();
  EXPECT_EQ(tick(1, "06:00").second,
            std::vector<std::string>{"Could not go live: no server set in the Encoder tab"});
  // An unknown word is due and does nothing, not even a log line.
  schedule.actions = {action("GO_VADE", "06:00")};
  EXPECT_EQ(tick(2, "06:00"), std::make_pair(Calls{}, std::vector<std::string>{}));
}

// With the schedule off the tick calls nothing but still records the minute: 10 × 60 + 15 = 615.
TEST_F(MinuteStep, DisabledScheduleKeepsTheMinute) {
  schedule.inserts = {insert(1, "ID", sound, "hour", 15)};
  schedule.shows = {playlist_show(1, "A", "10:00", "11:00")};
  actions.playlists["pl A"] = songs_named({"/m/a.mp3"});
  schedule.enabled = false;
  EXPECT_EQ(tick(0, "10:15").first, Calls{});
  EXPECT_EQ(state.last_minute, (WeekMinute{0, 615}));
  // On again in the same minute: the show starts, the minute is not handled again.
  schedule.enabled = true;
  // On again in the same minute, the show starts but the insert does not fire. It fires on Tuesday
  // at 10:15, when show A is still current and adds no calls.
  EXPECT_EQ(tick(0, "10:15").first, (Calls{"save base", "load pl A", "queue pl A [/m/a.mp3]"}));
  EXPECT_EQ(tick(1, "10:15").first, Calls{"insert " + sound});
}

// The folder pick: candidate number (generator mod count) of the sorted
// sounds, leaving out the one played last while another remains.
TEST_F(MinuteStep, FolderPick) {
  const struct {
    const char* what;
    std::vector<std::string> sounds;
    std::vector<std::uint64_t> generators;
    std::optional<std::string> break_error;
    std::vector<std::string> picks;
  } cases[] = {
      {"three sounds",
       {"c.mp3", "a.mp3", "b.wav"},
       {4, 5, 7, 9},
       {},
       {"b.wav", "c.mp3", "b.wav", "c.mp3"}},
      {"two sounds alternate",
       {"a.mp3", "b.mp3"},
       {0, 0, 0, 1},
       {},
       {"a.mp3", "b.mp3", "a.mp3", "b.mp3"}},
      {"one sound plays every time", {"a.mp3"}, {0, 3, 8}, {}, {"a.mp3", "a.mp3", "a.mp3"}},
      {"a failed break is not remembered", {"a.mp3", "b.mp3"}, {0, 0}, "busy", {"a.mp3", "a.mp3"}},
  };
  for (const auto& c : cases) {
    TempDir folder;
    for (const auto& name : c.sounds) write_bytes(folder / name, "x");
    // notes.txt and the sub.mp3 folder are present so that they are shown never to become
    // candidates.
    write_bytes(folder / "notes.txt", "x");
    fs::create_directory(folder / "sub.mp3");
    write_bytes(folder / "sub.mp3" / "inner.mp3", "x");
    Insert i = insert(5, "Jingle", folder.path().string(), "hour", 0);
    i.timing = "break";
    schedule.inserts = {i};
    actions.break_error = c.break_error;
    // The state is reset so that last_sound from the previous case cannot leave a sound out.
    state = RunnerState{};
    std::vector<std::string> picks;
    for (std::size_t n = 0; n < c.generators.size(); ++n) {
      // every_minute(0, 24)[n × 60] is hour n at :00, so each pick is a new minute at which the
      // "hour" insert with minute 0 is due.
      const auto [calls, lines] = tick(0, every_minute(0, 24)[n * 60], c.generators[n]);
      ASSERT_EQ(calls.size(), 1u) << c.what;
      // substr(6) drops the "break " prefix of the call, leaving the picked path.
      picks.push_back(fs::path(calls[0].substr(6)).filename().string());
    }
    EXPECT_EQ(picks, c.picks) << c.what;
  }
}

// ---- when the state file is asked for ---------------------------------------

TEST(RunnerTick, AsksForTheStateFileOnlyOnAChange) {
  // run_tick's result is expected true only when the current show changed or a log line was added
  // during the tick.
  Schedule schedule;
  schedule.enabled = true;
  schedule.shows = {playlist_show(1, "A", "10:00", "11:00")};
  schedule.actions = {action("dance", "09:00")};
  RunnerState state;
  RecordingActions actions;
  actions.playlists["pl A"] = songs_named({"/m/a.mp3"});
  const auto tick = [&](const std::string& clock) {
    return run_tick(schedule, state, at(0, clock), 0, actions);
  };

  EXPECT_FALSE(tick("08:59"));  // quiet, though the minute step ran
  EXPECT_FALSE(tick("09:00"));  // an action that logs nothing
  EXPECT_TRUE(tick("10:00"));   // show and line
  EXPECT_FALSE(tick("10:00"));
  EXPECT_FALSE(tick("10:01"));
  schedule.enabled = false;
  EXPECT_TRUE(tick("10:02"));  // the current show cleared, no line
  EXPECT_FALSE(tick("10:03"));
  schedule.enabled = true;
  // With the playlists gone, the restart at 10:04 logs an "empty or missing" line.
  actions.playlists.clear();
  EXPECT_TRUE(tick("10:04"));  // the same show again, with another line
  // A restart in the show: the show is the same, a line is new.
  state.log.clear();
  schedule.actions = {action("autodj_on", "10:05")};
  EXPECT_TRUE(tick("10:05"));
  // A full log still counts its newest line.
  state.log.assign(30, "old");
  EXPECT_FALSE(tick("10:06"));
  schedule.actions = {action("autodj_on", "10:07")};
  EXPECT_TRUE(tick("10:07"));
  EXPECT_EQ(state.log.size(), 30u);
}

}  // namespace
}  // namespace vade::schedule
