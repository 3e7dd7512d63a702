// A kill at any moment of a save loses at most that save: the program is
// killed (SIGKILL) while several callers save state files through its
// bridge, at random moments, and started again on the same data folder.
// After each restart every state file reads whole and no temporary copy of
// one is left, neither a real one from the kill nor ones planted beside it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/program.h"
#include "platform/state_file.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vade::testing::Program;
using vade::testing::read_bytes;
using vade::testing::Reply;
using vade::testing::TempDir;
using vade::testing::write_bytes;

constexpr int kRounds = 20;
constexpr int kSavers = 4;

// The program under test is this process's only child.
pid_t only_child() {
  pid_t found = -1;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "<pid> (<name>) <state> <ppid> ...": the name may hold spaces.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    if (ppid != ::getpid()) continue;
    if (found != -1) return -1;
    found = static_cast<pid_t>(std::stol(name));
  }
  return found;
}

std::string ten(const std::string& value) {
  std::string out = "[";
  for (int i = 0; i < 10; ++i) out += (i ? "," : "") + value;
  return out + "]";
}

// The jingle pad is written exactly as received, so a torn file shows.
std::string pad(int n) {
  return R"({"items":[{"path":"/music/)" + std::to_string(n) + R"(.mp3","name":"J)" +
         std::to_string(n) + R"("}],"dip":)" + (n % 2 ? "true" : "false") + "}";
}

struct Call {
  std::string name;
  std::string body;
};

// Every command of the program that writes a state file, with bodies that
// change what is stored.
std::vector<Call> saves() {
  std::vector<Call> out;
  for (int i = 0; i < 3; ++i) {
    const std::string n = std::to_string(i);
    out.push_back({"save_settings", R"({"settings":{"audio":{"bitrate":)" +
                                        std::to_string(128 + 64 * i) +
                                        R"(},"server":{"host":"h)" + n +
                                        R"(","password":"secret-)" + n + R"("}}})"});
    out.push_back({"jingles_save", R"({"data":)" + pad(i) + "}"});
    out.push_back({"master_eq_set", R"({"gains":)" + ten(n) + R"(,"on":true})"});
    out.push_back({"comp_set", R"({"on":true,"settings":{"amount":0.)" + std::to_string(i + 3) +
                                   R"(,"punch":0.5,"output_db":0.0}})"});
    out.push_back({"eq_presets_save", R"({"presets":{"P)" + n + R"(":)" + ten(n) + "}}"});
    out.push_back({"set_gain", R"({"db":-)" + n + "}"});
    out.push_back({"set_input_channels", R"({"mode":)" + n + "}"});
  }
  return out;
}

const char* const kStateFiles[] = {"settings.json", "jingles.json", "eq.json", "processor.json",
                                   "eq_presets.json"};

std::vector<std::string> temporaries_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (vade::platform::is_temporary_name(name)) out.push_back(name);
  }
  return out;
}

class KillDuringSaves : public ::testing::Test {
 protected:
  fs::path data_dir() const { return root_ / "data" / "dar.uduri.vozadazi"; }
  fs::path playlists() const { return data_dir() / "playlists"; }

  void start() {
    program_ = std::make_unique<Program>(root_);
    ASSERT_NO_FATAL_FAILURE(program_->start());
  }

  // What the restarted program must show.
  void expect_whole_state() {
    EXPECT_EQ(temporaries_in(data_dir()), std::vector<std::string>{});
    EXPECT_EQ(temporaries_in(playlists()), std::vector<std::string>{});
    // A name of another shape stays.
    EXPECT_TRUE(fs::exists(data_dir() / "settings.json.tmp"));
    for (const char* name : kStateFiles) {
      const auto read = vade::platform::read_json_file(data_dir() / name);
      EXPECT_NE(read.status, vade::platform::JsonFileRead::Status::bad) << name;
    }
    if (fs::exists(data_dir() / "jingles.json")) {
      const std::string jingles = read_bytes(data_dir() / "jingles.json");
      EXPECT_TRUE(jingles == pad(0) || jingles == pad(1) || jingles == pad(2)) << jingles;
    }
    for (const char* get : {"get_settings", "jingles_get", "master_eq_get", "comp_get",
                            "eq_presets_get"}) {
      const Reply r = program_->call(get);
      EXPECT_EQ(r.status, 200) << get << ": " << r.body;
    }
  }

  TempDir root_;
  std::unique_ptr<Program> program_;
};

TEST_F(KillDuringSaves, EveryStateFileReadsAndNoTemporaryOutlivesARestart) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const std::vector<Call> calls = saves();
  int killed_mid_save = 0;

  fs::create_directories(playlists());
  write_bytes(data_dir() / "settings.json.tmp", "not a temporary of the state-file routine");
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(start());
    if (round > 0) {
      ASSERT_NO_FATAL_FAILURE(expect_whole_state());
    }
    const pid_t pid = only_child();
    ASSERT_GT(pid, 0);
    if (round == 0) {
      for (const Call& c : calls) {
        const Reply r = program_->call(c.name, c.body);
        ASSERT_EQ(r.status, 200) << c.name << " " << c.body << ": " << r.body;
      }
    }

    std::atomic<bool> gone = false;
    std::vector<std::thread> savers;
    for (int s = 0; s < kSavers; ++s) {
      savers.emplace_back([&, s] {
        for (std::size_t i = static_cast<std::size_t>(s); !gone; i += kSavers) {
          const Call& c = calls[i % calls.size()];
          if (program_->call(c.name, c.body).status == 0) gone = true;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(
        std::uniform_int_distribution<int>(20, 400)(random)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    for (std::thread& t : savers) t.join();
    program_.reset();

    if (!temporaries_in(data_dir()).empty()) ++killed_mid_save;
    // As a kill in another save would leave them.
    write_bytes(data_dir() / "settings.json.tmp.0123456789abcdef", R"({"password":"secret"})");
    write_bytes(playlists() / "Morning.tmp.fedcba9876543210", "[]");
  }
  ASSERT_NO_FATAL_FAILURE(start());
  expect_whole_state();
  std::set<std::string> bad;
  for (const auto& e : fs::directory_iterator(data_dir())) {
    if (e.path().extension() == ".bad") bad.insert(e.path().filename().string());
  }
  EXPECT_EQ(bad, std::set<std::string>{});
  // About two kills in five land inside a save; none would mean the test
  // no longer reaches what it is about.
  std::printf("%d of %d kills left a temporary file\n", killed_mid_save, kRounds);
  EXPECT_GT(killed_mid_save, 0);
}

}  // namespace
