// A test double of SchedulerActions: every call is written down as one
// line of text, and the results come from what the test scripted.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "library/song.h"
#include "schedule/runner.h"

namespace vade::schedule::testing {

// Only path is set; every other Song field keeps its default.
inline std::vector<library::Song> songs_named(std::initializer_list<const char*> paths) {
  std::vector<library::Song> out;
  for (const char* p : paths) {
    library::Song song;
    song.path = p;
    out.push_back(song);
  }
  return out;
}

class RecordingActions : public SchedulerActions {
 public:
  // Scripted results.
  std::map<std::string, std::vector<library::Song>> playlists;
  // Returned unchanged by save_show_base.
  SavedQueue queue{"DJ list", songs_named({"/m/dj.mp3"}), true};
  bool autodj_on = true;
  // Returned as given by start_station_break, and go_vade_error likewise by go_vade_from_settings.
  std::optional<std::string> break_error;
  std::optional<std::string> go_vade_error;

  // What was called, in order.
  std::vector<std::string> calls;

  // Returns the recorded calls and clears them, so each check sees only the calls made since the
  // last take.
  std::vector<std::string> take() { return std::exchange(calls, {}); }

  // An unscripted name yields an empty list, but the call is still recorded.
  std::vector<library::Song> load_show_playlist(const std::string& name) override {
    calls.push_back("load " + name);
    const auto found = playlists.find(name);
    return found == playlists.end() ? std::vector<library::Song>{} : found->second;
  }
  SavedQueue save_show_base() override {
    calls.push_back("save base");
    return queue;
  }
  void set_show_queue(std::string name, std::vector<library::Song> songs, bool shuffle,
                      bool now) override {
    std::string line = "queue " + name + " [";
    // No space is added right after '[', so songs a and b record as "queue X [a b]".
    for (const auto& s : songs) line += (line.back() == '[' ? "" : " ") + s.path;
    line += "]";
    if (shuffle) line += " shuffle";
    if (now) line += " now";
    calls.push_back(line);
  }
  void switch_autodj(bool on) override { calls.push_back(on ? "autodj on" : "autodj off"); }
  void start_relay_show(const std::string& link, const std::string& name, bool now) override {
    calls.push_back("relay " + link + " " + name + (now ? " now" : ""));
  }
  void stop_relay_show() override { calls.push_back("stop relay"); }
  // Its result is whatever autodj_on is scripted to.
  bool queue_station_insert(std::string path, bool now) override {
    calls.push_back("insert " + path + (now ? " now" : ""));
    return autodj_on;
  }
  std::optional<std::string> start_station_break(const std::string& path) override {
    calls.push_back("break " + path);
    return break_error;
  }
  std::optional<std::string> go_vade_from_settings() override {
    calls.push_back("go vade");
    return go_vade_error;
  }
  void stop_broadcast() override { calls.push_back("stop broadcast"); }
};

}  // namespace vade::schedule::testing
