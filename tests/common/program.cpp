#include "common/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#ifndef VADE_PROGRAM
#error "VADE_PROGRAM must name the program under test"
#endif

namespace vade::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Program::Program(const TempDir& root, std::vector<std::string> extra_env)
    : root_(root.path()), extra_env_(std::move(extra_env)) {
  for (const char* sub : {"home", "data", "config", "runtime"}) fs::create_directories(root_ / sub);
  // Sets exactly owner rwx and nothing else, the private mode expected of XDG_RUNTIME_DIR.
  fs::permissions(root_ / "runtime", fs::perms::owner_all);
  // Pointed to by PULSE_CLIENTCONFIG, so the audio client does not start a server of its own.
  write_bytes(root_ / "client.conf", "autospawn = no\n");
}

Program::~Program() {
  // SIGKILL, then waitpid to reap, so no zombie outlives the test.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
}

void Program::start() {
  std::vector<std::string> env = {
      "HOME=" + home().string(),
      "XDG_DATA_HOME=" + (root_ / "data").string(),
      "XDG_CONFIG_HOME=" + (root_ / "config").string(),
      "XDG_RUNTIME_DIR=" + (root_ / "runtime").string(),
      "PULSE_CLIENTCONFIG=" + (root_ / "client.conf").string(),
      "LANG=C.UTF-8",
  };
  env.insert(env.end(), extra_env_.begin(), extra_env_.end());
  std::vector<std::string> argv = launcher_;
  // With no program set, the path comes from VADE_PROGRAM, fixed at build time.
  argv.push_back(program_.empty() ? std::string(VADE_PROGRAM) : program_);
  // The real port is not known here; it is read back from the printed address.
  for (const char* arg : {"--no-window", "--port", "0"}) argv.emplace_back(arg);
  int pipe_fds[2];
  // Both ends are close-on-exec; the dup2 copy onto stdout has that flag clear, so only stdout
  // survives into the program.
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args, envp;
  // data() gives mutable pointers into strings that `argv` and `env` keep alive through the spawn
  // call.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The launcher is looked up in the test's own PATH.
  const int rc = ::posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  out_ = pipe_fds[0];
  ASSERT_EQ(rc, 0);

  // The first line is the page's address with the key.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls in 100 ms steps, so the 60 s deadline is checked even while nothing arrives.
  while (line.find('\n') == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no address printed";
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    ASSERT_GT(n, 0) << "the program ended before printing its address";
    line.append(buf, static_cast<std::size_t>(n));
  }
  line.resize(line.find('\n'));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#k=(\S+))")))
      << line;
  port_ = std::stoi(m[1]);
  // The header carries the key percent-encoded, as the address prints it.
  key_ = m[2];
}

// Polls every 10 ms and returns the raw wait status. Setting `pid_` to -1 keeps the destructor
// from killing an exited process; before start() the result is -1 at once.
int Program::wait_exit(std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    int wstatus = 0;
    const pid_t done = ::waitpid(pid_, &wstatus, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      return wstatus;
    }
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// A fresh client per call with a 60 s read timeout; no answer at all yields Reply{0, ""}.
Reply Program::call(const std::string& name, const std::string& body) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(60, 0);
  auto res =
      client.Post(("/ipc/" + name).c_str(), {{"X-Vade-Key", key_}}, body, "application/json");
  if (!res) return {};
  return {res->status, res->body};
}

Reply Program::call_raw(const std::string& name, std::string_view bytes) {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(60, 0);
  auto res = client.Post(("/ipc/" + name).c_str(), {{"X-Vade-Key", key_}}, bytes.data(), bytes.size(),
                         "application/octet-stream");
  if (!res) return {};
  return {res->status, res->body};
}

json::Value Program::bridge_prefixes() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(60, 0);
  auto res = client.Post("/bridge/prefixes", {{"X-Vade-Key", key_}}, "", "application/json");
  // No answer or any non-200 status gives a default json::Value.
  if (!res || res->status != 200) return {};
  return json::parse(res->body);
}

std::string Program::media_prefix(const std::string& route) const {
  const json::Value prefixes = bridge_prefixes();
  const json::Value* prefix = prefixes.find(route);
  return prefix != nullptr ? prefix->text : std::string();
}

json::Value Program::status() {
  const Reply r = call("get_status");
  // The failure is non-fatal, so parsing is still tried on an error body.
  EXPECT_EQ(r.status, 200) << r.body;
  try {
    return json::parse(r.body);
  } catch (const json::ParseError&) {
    ADD_FAILURE() << "get_status is not JSON: " << r.body;
    return {};
  }
}

json::Value Program::wait_status(const std::function<bool(const json::Value&)>& ok,
                                 std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Fetched at least once, even with a zero limit; each poll that fails adds its own test failure.
  json::Value s = status();
  while (!ok(s) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s = status();
  }
  return s;
}

}  // namespace vade::testing
