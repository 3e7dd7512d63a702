// One program per data folder. The lock on its own (a second open of the
// file is refused while the first holds it, and sees the holder's note),
// then the real program: a second start on the same data folder ends with
// the sentence and the first program's address and changes nothing; a
// start on another data folder runs beside the first. The knock a second
// start leaves for the window.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/program.h"
#include "platform/instance_knock.h"
#include "platform/instance_lock.h"

#ifndef VADE_PROGRAM
#error "VADE_PROGRAM must name the program under test"
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vade::platform::InstanceLock;
using vade::testing::Program;
using vade::testing::read_bytes;
using vade::testing::TempDir;
using vade::testing::write_bytes;
using State = InstanceLock::State;

TEST(InstanceLock, OneHolderAtATimeAndTheNoteReachesTheOthers) {
  TempDir dir;
  const fs::path file = dir / "new" / "folder" / "instance.lock";
  {
    InstanceLock first = InstanceLock::take(file);
    ASSERT_EQ(first.state(), State::held) << first.detail();
    EXPECT_EQ(fs::status(dir / "new").permissions() & fs::perms::all, fs::perms::owner_all);

    // flock belongs to the open file, so a second open in this process is
    // refused just as another process would be.
    InstanceLock early = InstanceLock::take(file);
    EXPECT_EQ(early.state(), State::taken);
    EXPECT_EQ(early.detail(), "");
    EXPECT_FALSE(early.write_note("1"));

    ASSERT_TRUE(first.write_note("47650"));
    ASSERT_TRUE(first.write_note("5001"));  // replaces, never appends
    InstanceLock late = InstanceLock::take(file);
    EXPECT_EQ(late.state(), State::taken);
    EXPECT_EQ(late.detail(), "5001");
    EXPECT_EQ(read_bytes(file), "5001");
  }
  // Released with its holder; the next holder starts from an empty note.
  InstanceLock next = InstanceLock::take(file);
  ASSERT_EQ(next.state(), State::held);
  EXPECT_EQ(read_bytes(file), "");
}

TEST(InstanceLock, FailsWhereNoFileCanBeMade) {
  TempDir dir;
  write_bytes(dir / "plain", "x");
  for (const fs::path& file : {dir / "plain" / "instance.lock", dir.path()}) {
    SCOPED_TRACE(file);
    InstanceLock lock = InstanceLock::take(file);
    EXPECT_EQ(lock.state(), State::failed);
    EXPECT_NE(lock.detail(), "");
  }
}

TEST(InstanceLock, AChildProcessDoesNotKeepIt) {
  TempDir dir;
  const fs::path file = dir / "instance.lock";
  std::optional<InstanceLock> lock(InstanceLock::take(file));
  ASSERT_EQ(lock->state(), State::held);
  pid_t pid = -1;
  char sleep_arg[] = "/bin/sleep";
  char seconds[] = "30";
  char* args[] = {sleep_arg, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&pid, args[0], nullptr, nullptr, args, environ), 0);
  lock.reset();
  InstanceLock again = InstanceLock::take(file);
  EXPECT_EQ(again.state(), State::held);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// The knock beside the lock: a socket only this user can reach, a stale
// one replaced, nobody listening is no knock, and each knock is heard.
TEST(InstanceKnock, TheHolderHearsEachKnock) {
  TempDir dir;
  const fs::path file = dir / "instance.knock";
  EXPECT_FALSE(vade::platform::knock(file));
  write_bytes(file, "left by an earlier holder");
  std::mutex mutex;
  std::condition_variable heard_cv;
  int heard = 0;
  ASSERT_EQ(vade::platform::listen_for_knocks(file, [&] {
              std::lock_guard lock(mutex);
              ++heard;
              heard_cv.notify_all();
            }),
            std::nullopt);
  struct stat st {};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (int n = 1; n <= 2; ++n) {
    ASSERT_TRUE(vade::platform::knock(file));
    std::unique_lock lock(mutex);
    EXPECT_TRUE(heard_cv.wait_for(lock, 20s, [&] { return heard == n; })) << heard;
  }
}

struct Ended {
  int code = -1;  // -1: still running at the deadline (then killed)
  std::string out;
  std::string err;
};

// Runs the program in browser mode with the environment a Program under
// `root` uses and waits for it to end.
Ended run_beside(const TempDir& root, const fs::path& files) {
  std::vector<std::string> env = {
      "HOME=" + (root / "home").string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
      "PULSE_CLIENTCONFIG=" + (root / "client.conf").string(),
      "LANG=C.UTF-8",
  };
  std::vector<std::string> argv = {VADE_PROGRAM, "--no-window", "--port", "0"};
  const std::string out = (files / "out").string();
  const std::string err = (files / "err").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  Ended ended;
  if (rc != 0) return ended;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return ended;
    }
    std::this_thread::sleep_for(20ms);
  }
  ended.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ended.out = read_bytes(out);
  ended.err = read_bytes(err);
  return ended;
}

// Every file under `dir` with its contents.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    files[name] = entry.is_regular_file() ? read_bytes(entry.path()) : "<folder>";
  }
  return files;
}

TEST(OneProgramPerDataFolder, ASecondStartOnTheSameFolderEndsAndChangesNothing) {
  TempDir root;
  TempDir files;
  Program first(root);
  ASSERT_NO_FATAL_FAILURE(first.start());
  ASSERT_EQ(first.call("get_status").status, 200);
  const auto before = snapshot(first.data_dir());
  const std::string port = read_bytes(first.data_dir() / "instance.lock");
  ASSERT_TRUE(std::regex_match(port, std::regex(R"(\d+)"))) << port;

  const Ended second = run_beside(root, files.path());
  EXPECT_NE(second.code, 0);
  EXPECT_NE(second.code, -1) << "the second start did not end";
  EXPECT_EQ(second.err, "VORELL Vade is already running.\nhttp://127.0.0.1:" + port + "/\n");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(snapshot(first.data_dir()), before);
  EXPECT_EQ(first.call("get_status").status, 200);
}

TEST(OneProgramPerDataFolder, AnotherDataFolderRunsBeside) {
  TempDir root_a;
  TempDir root_b;
  Program a(root_a);
  Program b(root_b);
  ASSERT_NO_FATAL_FAILURE(a.start());
  ASSERT_NO_FATAL_FAILURE(b.start());
  EXPECT_EQ(a.call("get_status").status, 200);
  EXPECT_EQ(b.call("get_status").status, 200);
}

}  // namespace
