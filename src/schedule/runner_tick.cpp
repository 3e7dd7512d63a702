// One tick of the runner on a copy of the schedule: the show change, then
// the minute's actions and its first due insert. Every log text lives here.
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "platform/text.h"
#include "schedule/runner.h"

namespace vade::schedule {

namespace {

namespace fs = std::filesystem;

// U+201C and U+201D around a name.
std::string curly(std::string_view text) {
  std::string out = "\xE2\x80\x9C";
  out.append(text).append("\xE2\x80\x9D");
  return out;
}

// Wraps one tick's schedule copy, runner state, clock reading and actions; run_tick builds one per
// tick and calls switched_off, or change_show then minute_step.
class Tick {
 public:
  Tick(const Schedule& schedule, RunnerState& state, const LocalTime& now, std::uint64_t generator,
       SchedulerActions& actions)
      : schedule_(schedule), state_(state), now_(now), generator_(generator), actions_(actions) {}

  void log(std::string_view message) { push_log(state_, now_.clock, message); }

  void switched_off() {
    // The show is left running as it is, except a relay the show began.
    if (state_.current_is_relay) actions_.stop_relay_show();
    state_.current_is_relay = false;
    state_.current_show.reset();
    // With last_minute set here, switching the schedule back on within this same minute makes
    // minute_step skip it, so its actions do not run.
    state_.last_minute = WeekMinute{now_.weekday, now_.minute};
  }

  void change_show() {
    const Show* next = choose_show(schedule_.shows, now_.weekday, now_.minute);
    const auto& current = state_.current_show;
    // Nothing changes while no show is due and none was on, or while the same show id stays on, so
    // an edited show keeping its id is not restarted.
    if (!current && next == nullptr) return;
    if (current && next != nullptr && *current == next->id) return;

    const bool had_show = current.has_value();
    const Show* old = nullptr;
    if (had_show) {
      // The old show is looked up by id in this tick's copy; it stays null when the show was
      // deleted.
      for (const Show& show : schedule_.shows) {
        if (show.id == *current) {
          old = &show;
          break;
        }
      }
    }
    // A relay the show began ends with it, even when the show was deleted
    // or changed its kind meanwhile.
    if ((old != nullptr && old->kind == "relay") || state_.current_is_relay) {
      actions_.stop_relay_show();
    }

    if (next == nullptr) {
      end_shows(old);
    } else {
      // The DJ's queue from before the first show of a run is kept until
      // the run ends, whatever happens between.
      if (!had_show && !state_.base) state_.base = actions_.save_show_base();
      start_show(*next);
    }

    // When the new show has go_vade set, the old show's stop_after is not acted on.
    if (next != nullptr && next->go_vade) {
      const auto error = actions_.go_vade_from_settings();
      if (error) {
        log("Could not go live for " + curly(next->name) + ": " + *error);
      } else {
        log("Went live for " + curly(next->name));
      }
    } else if (old != nullptr && old->stop_after) {
      actions_.stop_broadcast();
      log("Stopped the broadcast after " + curly(old->name));
    }

    state_.current_show = next != nullptr ? std::optional<std::uint64_t>(next->id) : std::nullopt;
    state_.current_is_relay = next != nullptr && next->kind == "relay";
  }

  void minute_step() {
    const WeekMinute minute{now_.weekday, now_.minute};
    // Runs once per clock minute: later ticks in the same weekday minute return here, and a minute
    // the ticks skip over runs nothing, since only the present minute is tested.
    if (state_.last_minute == minute) return;
    state_.last_minute = minute;

    for (const Action& action : schedule_.actions) {
      if (action_due(now_.weekday, now_.minute, action)) run_action(action.action);
    }
    for (const Insert& insert : schedule_.inserts) {
      if (insert.enabled && has_day(insert.days, now_.weekday) && insert_due(now_.minute, insert)) {
        play_insert(insert);
        // Only the first due insert, in list order, plays; others due at the same minute are
        // skipped.
        break;
      }
    }
  }

 private:
  // `old` is null when the show was deleted: it then ends as one that
  // gives the queue back.
  void end_shows(const Show* old) {
    // The saved queue is taken out on every end, so the next run of shows saves a fresh one.
    std::optional<SavedQueue> base = std::exchange(state_.base, std::nullopt);
    if (old == nullptr || old->back_to_autodj) {
      if (base && !base->songs.empty()) {
        // Copied first because the log line needs the name after base->name is moved out.
        const std::string name = base->name;
        actions_.set_show_queue(std::move(base->name), std::move(base->songs), base->shuffle,
                                false);
        log("Show ended, back to " + curly(name));
      } else {
        log("Show ended");
      }
    } else {
      // This show does not hand back the queue: AutoDJ goes off and the saved queue is dropped.
      actions_.switch_autodj(false);
      log("Show ended, AutoDJ off");
    }
  }

  void start_show(const Show& show) {
    const bool now = show.start_mode == "now";
    if (show.kind == "relay") {
      // A blank link starts nothing, yet change_show still records the show as current and as a
      // relay.
      if (platform::trim(show.url).empty()) {
        log(curly(show.name) + ": no stream link set");
      } else {
        actions_.start_relay_show(show.url, show.name, now);
        log("Relay started: " + show.name);
      }
      return;
    }
    std::vector<library::Song> songs = actions_.load_show_playlist(show.playlist);
    if (songs.empty()) {
      log(curly(show.name) + ": playlist " + curly(show.playlist) + " is empty or missing");
    } else {
      actions_.set_show_queue(show.playlist, std::move(songs), show.shuffle, now);
      log("Show started: " + show.name);
    }
  }

  void run_action(const std::string& word) {
    if (word == "stop") {
      actions_.stop_broadcast();
      log("Stopped the broadcast");
    } else if (word == "autodj_on") {
      actions_.switch_autodj(true);
      log("AutoDJ on");
    } else if (word == "go_vade") {
      const auto error = actions_.go_vade_from_settings();
      log(error ? "Could not go live: " + *error : std::string("Went live"));
    } else if (word == "autodj_off") {
      actions_.switch_autodj(false);
      // An unknown action word does nothing and logs nothing.
      log("AutoDJ off");
    }
  }

  // The file itself, or a pick from the folder; none when nothing can play.
  std::optional<std::string> choose_sound(const Insert& insert) {
    std::error_code ec;
    const fs::path source(insert.source);
    if (fs::is_regular_file(source, ec)) return insert.source;
    if (!fs::is_directory(source, ec)) return std::nullopt;
    std::vector<std::string> candidates = list_sound_folder(source);
    const auto last = state_.last_sound.find(insert.id);
    if (last != state_.last_sound.end()) drop_last_played(candidates, last->second);
    if (candidates.empty()) return std::nullopt;
    // With 3 candidates and a generator of 10, index 10 % 3 = 1 picks the second path in sorted
    // order.
    return candidates[generator_ % candidates.size()];
  }

  void play_insert(const Insert& insert) {
    std::optional<std::string> path = choose_sound(insert);
    if (!path) {
      log(insert.name + ": sound file not found");
      return;
    }
    // A break starts the sound at once; any other timing queues it, with the now flag true only
    // for the timing word now.
    if (insert.timing == "break") {
      const auto error = actions_.start_station_break(*path);
      if (error) {
        log(insert.name + ": " + *error);
      } else {
        log(insert.name + " on the air");
        // last_sound changes only when the sound started or was queued, so a failed try does not
        // keep it out of the next pick.
        state_.last_sound[insert.id] = std::move(*path);
      }
      return;
    }
    if (actions_.queue_station_insert(*path, insert.timing == "now")) {
      log(insert.name + " queued");
      state_.last_sound[insert.id] = std::move(*path);
    } else {
      log(insert.name + " skipped (AutoDJ is off)");
    }
  }

  const Schedule& schedule_;
  RunnerState& state_;
  const LocalTime& now_;
  // Already advanced for this tick by the caller.
  std::uint64_t generator_;
  SchedulerActions& actions_;
};

// None for an empty log, so the first line pushed into an empty log counts as a change.
std::optional<std::string> newest_line(const RunnerState& state) {
  if (state.log.empty()) return std::nullopt;
  return state.log.front();
}

}  // namespace

bool run_tick(const Schedule& schedule, RunnerState& state, const LocalTime& now,
              std::uint64_t generator, SchedulerActions& actions) {
  const std::optional<std::uint64_t> show_before = state.current_show;
  const std::optional<std::string> line_before = newest_line(state);

  Tick tick(schedule, state, now, generator, actions);
  if (!schedule.enabled) {
    tick.switched_off();
  } else {
    tick.change_show();
    tick.minute_step();
  }
  // A log line carries its clock, so this catches new lines even once the log holds 30; only the
  // same text at the same clock reads as no change.
  return state.current_show != show_before || newest_line(state) != line_before;
}

}  // namespace vade::schedule
