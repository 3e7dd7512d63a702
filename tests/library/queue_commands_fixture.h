// A private data folder with a small library, and the queue and playlist
// commands bound over a queue the test owns: a Queue under a mutex, with
// the AutoDJ's own calls (play now, switch on or off) recorded.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/handlers.h"
#include "json/command.h"
#include "json/value.h"
#include "library/queue.h"
#include "library/queue_commands.h"
#include "library/song.h"
#include "library_test_util.h"

namespace vade::library::testing {

namespace fs = std::filesystem;

// A text as a JSON string, for building command arguments.
inline std::string as_json(const std::string& s) { return json::to_text(s, json::Layout::compact); }

struct OwnedAutoDj {
  std::mutex mutex;
  Queue queue;
  std::vector<std::size_t> played;  // queue_play's positions
  std::vector<bool> switched;       // set_enabled's values

  AutoDjAccess access() {
    AutoDjAccess a;
    a.with_queue = [this](const std::function<void(Queue&)>& change) {
      std::lock_guard guard(mutex);
      change(queue);
    };
    a.play = [this](std::size_t position) {
      std::lock_guard guard(mutex);
      played.push_back(position);
    };
    a.set_enabled = [this](bool on) {
      std::lock_guard guard(mutex);
      switched.push_back(on);
      queue.enabled = on;
    };
    return a;
  }
};

class QueueCommandsTest : public ::testing::Test {
 protected:
  QueueCommandsTest() {
    fs::create_directories(music_);
    autodj_.queue.path = data_ / std::string(kQueueFileName);
    autodj_.queue.random_state = 0x9E3779B97F4A7C15ull;
    Library library;
    library.songs = {song(a_, "Alpha", "Abba", 215.4), song(b_, "Beta", "", 180.0),
                     song(c_, "Gamma", "Cee", std::nullopt)};
    if (auto error = save_library(data_, library)) ADD_FAILURE() << *error;
    register_queue_commands(handlers_, QueueContext{data_, autodj_.access(), names_only_tags});
  }

  static Song song(std::string path, std::string title, std::string artist,
                   std::optional<double> duration) {
    Song s;
    s.path = std::move(path);
    s.title = std::move(title);
    s.artist = std::move(artist);
    s.album = "Album";
    s.duration = duration;
    s.mtime = 1700000000;
    return s;
  }

  // A command called as the dispatcher calls it: a handler's exception is
  // its failure.
  json::Answer call(const std::string& name, const std::string& args = "{}") {
    try {
      return handlers_.call(name, json::parse(args));
    } catch (const std::exception& e) {
      return json::Answer::error(e.what());
    }
  }
  std::string ok(const std::string& name, const std::string& args = "{}") {
    const json::Answer a = call(name, args);
    EXPECT_EQ(a.kind, json::Answer::Kind::json) << name << " " << args << ": " << a.body;
    return a.body;
  }
  std::string error(const std::string& name, const std::string& args = "{}") {
    const json::Answer a = call(name, args);
    EXPECT_EQ(a.kind, json::Answer::Kind::error) << name << " " << args << ": " << a.body;
    return a.body;
  }

  Queue queue() {
    std::lock_guard guard(autodj_.mutex);
    return autodj_.queue;
  }
  fs::path queue_file() const { return data_ / std::string(kQueueFileName); }
  std::string queue_bytes() const { return fs::exists(queue_file()) ? read_bytes(queue_file()) : ""; }

  TempDir root_;
  fs::path data_ = root_ / "data";
  fs::path music_ = root_ / "music";
  // Library songs; their files need not exist.
  std::string a_ = (root_ / "music" / "a.mp3").string();
  std::string b_ = (root_ / "music" / "b.mp3").string();
  std::string c_ = (root_ / "music" / "c.mp3").string();
  OwnedAutoDj autodj_;
  vade::testing::Handlers handlers_;
};

}  // namespace vade::library::testing
