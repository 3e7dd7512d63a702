/*
 * Starts a throwaway PulseAudio server for tests and runs its command-line clients against it.
 * Every child process is started by spawn with standard input and error on /dev/null, and its
 * standard output optionally on a pipe. run_program reads that pipe to its end and then reaps the
 * child. The constructor builds a private folder, script and environment, starts the server,
 * points PULSE_SERVER at it and polls with pactl until it answers; the destructor stops it and
 * deletes the folder. record_while runs parec and reads raw float frames until it has enough, a
 * deadline passes or a stop flag is set.
 */
#include "audio/output_pulse_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace vade::test {

namespace {

// The pointers borrow each string's buffer, so the result is valid only while `argv` lives
// unchanged; the trailing null ends the list as exec-style calls expect. Environments are built
// the same way.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (const std::string& a : argv) out.push_back(const_cast<char*>(a.c_str()));
  out.push_back(nullptr);
  return out;
}

// Starts a program with standard output into a pipe (when `out_fd` is not
// null) and standard error into /dev/null.
pid_t spawn(const std::vector<std::string>& argv, int* out_fd, char** envp = environ) {
  int fds[2] = {-1, -1};
  if (out_fd != nullptr && pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input from /dev/null, so a child never waits on this process's terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd != nullptr) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  std::vector<char*> args = c_argv(argv);
  // posix_spawnp searches PATH for args[0] and reports failure through its return value, not
  // errno.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  if (out_fd != nullptr) {
    // The parent drops its copy of the write end so that read() sees end-of-file once the child
    // exits; otherwise run_program's loop would never end. The read end keeps O_CLOEXEC, and the
    // dup2 onto descriptor 1 gives the child a copy without that flag.
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
    } else {
      *out_fd = fds[0];
    }
  }
  return rc == 0 ? pid : -1;
}

// As high as the server's own real-time device threads, above every
// ordinary process, so a busy machine cannot starve the server or the
// recorder and tear holes into what a test hears.
constexpr int kRealtimePriority = 5;

// Moves the process's main thread to SCHED_FIFO; where that is not allowed
// it stays at normal priority, said once.
void make_realtime(pid_t pid) {
  sched_param param{};
  param.sched_priority = kRealtimePriority;
  if (sched_setscheduler(pid, SCHED_FIFO, &param) == 0) return;
  const int error = errno;
  // Static, so the refusal is printed at most once per process, though this runs for the server
  // and for every recorder.
  static std::once_flag told;
  std::call_once(told, [error] {
    std::fprintf(stderr,
                 "test audio server: real-time priority refused (%s); pulseaudio and parec "
                 "run at normal priority\n",
                 std::strerror(error));
  });
}

int wait_exit(pid_t pid) {
  int status = 0;
  // Retries only on EINTR. Gives -1 on any other error and when the child was ended by a signal
  // rather than exiting.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// All output is read before waiting, so a child that fills the pipe is drained rather than
// blocked; the caller gets code -1 when it was killed.
std::optional<ProgramResult> run_program(const std::vector<std::string>& argv) {
  int fd = -1;
  pid_t pid = spawn(argv, &fd);
  if (pid < 0) return std::nullopt;
  ProgramResult result;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close(fd);
  result.code = wait_exit(pid);
  return result;
}

PulseServer::PulseServer(const std::vector<std::string>& script) {
  std::string pattern = (std::filesystem::temp_directory_path() / "vade-pulse-XXXXXX").string();
  // mkdtemp replaces the X's in place. On failure folder_ stays empty, pid_ -1 and running_ false,
  // so the destructor does nothing.
  if (mkdtemp(pattern.data()) == nullptr) return;
  folder_ = pattern;
  const std::string socket = folder_ + "/native";
  address_ = "unix:" + socket;
  {
    // Closed at the end of the block so the script is flushed before the server reads it; the
    // socket module comes first so the test's lines run after it.
    std::ofstream out(folder_ + "/script.pa");
    out << "load-module module-native-protocol-unix socket=" << socket << " auth-anonymous=1\n";
    for (const std::string& line : script) out << line << "\n";
  }
  std::filesystem::create_directories(folder_ + "/home");

  // The server keeps its runtime, state and configuration in the folder so
  // tests running at once never share anything.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    // Inherited HOME, XDG_* and PULSE_* values are dropped so that only the replacements appended
    // below apply.
    if (v.starts_with("HOME=") || v.starts_with("XDG_") || v.starts_with("PULSE_")) continue;
    env_text.emplace_back(v);
  }
  env_text.push_back("HOME=" + folder_ + "/home");
  env_text.push_back("XDG_CONFIG_HOME=" + folder_ + "/home");
  env_text.push_back("XDG_RUNTIME_DIR=" + folder_);
  env_text.push_back("PULSE_RUNTIME_PATH=" + folder_ + "/runtime");
  env_text.push_back("PULSE_STATE_PATH=" + folder_ + "/state");
  // Points into env_text, which must stay alive until spawn returns.
  std::vector<char*> envp = c_argv(env_text);

  // Running as root needs --system=false; --disallow-exit keeps clients
  // from ending it and --exit-idle-time=-1 keeps it up without clients.
  // The server makes its device threads real-time itself, whatever the
  // system's daemon.conf says.
  pid_ = spawn({"pulseaudio", "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1",
                "--disallow-exit", "--use-pid-file=no", "--realtime=true", "--high-priority=true",
                "--log-target=file:" + folder_ + "/server.log", "-F", folder_ + "/script.pa"},
               nullptr, envp.data());
  if (pid_ < 0) return;
  // Overwrites the variable for this whole process, so later clients started with environ reach
  // this server.
  setenv("PULSE_SERVER", address_.c_str(), 1);

  // 15 s of 50 ms turns, about 300 attempts.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // If the server has already exited, for example over a bad script line, it is reaped and pid_
    // cleared, so the destructor does not signal a pid that may be reused.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    // The cheap file check comes first so that no pactl is spawned before the socket exists; the
    // optional tests true only when pactl exited with 0.
    if (std::filesystem::exists(socket) && pactl({"info"})) {
      running_ = true;
      // Its main thread carries the sound between clients and devices. Only
      // now: the server resets an inherited policy while it starts.
      make_realtime(pid_);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

PulseServer::~PulseServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // waitpid answers 0 while the server still runs; its pid or -1 ends the loop.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  if (!folder_.empty()) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::filesystem::remove_all(folder_, ec);
  }
}

std::string PulseServer::log() const {
  std::ifstream in(folder_ + "/server.log");
  std::stringstream text;
  // When the log cannot be opened nothing is inserted, so the result is empty.
  text << in.rdbuf();
  return text.str();
}

std::optional<std::string> PulseServer::pactl(const std::vector<std::string>& args) const {
  // The server is named explicitly, so this works whatever PULSE_SERVER holds.
  std::vector<std::string> argv{"pactl", "--server=" + address_};
  argv.insert(argv.end(), args.begin(), args.end());
  std::optional<ProgramResult> result = run_program(argv);
  // Spawn failure and a nonzero exit both give nullopt; standard error is never captured.
  if (!result || result->code != 0) return std::nullopt;
  return result->out;
}

std::vector<float> PulseServer::record(const std::string& source, std::uint32_t rate,
                                       int channels, std::size_t frames,
                                       const std::string& channel_map,
                                       std::chrono::steady_clock::time_point* began) const {
  return record_while(nullptr, source, rate, channels, frames, channel_map, began);
}

std::vector<float> PulseServer::record_until(const std::atomic<bool>& stop, const std::string& source,
                                             std::uint32_t rate, int channels, std::size_t most_frames,
                                             std::chrono::steady_clock::time_point* began) const {
  // An empty channel map leaves out the --channel-map option.
  return record_while(&stop, source, rate, channels, most_frames, "", began);
}

std::vector<float> PulseServer::record_while(const std::atomic<bool>* stop, const std::string& source,
                                             std::uint32_t rate, int channels, std::size_t frames,
                                             const std::string& channel_map,
                                             std::chrono::steady_clock::time_point* began) const {
  std::vector<std::string> argv{"parec",
                                "--server=" + address_,
                                "--device=" + source,
                                "--format=float32le",
                                "--rate=" + std::to_string(rate),
                                "--channels=" + std::to_string(channels),
                                "--latency-msec=20",
                                "--raw"};
  if (!channel_map.empty()) argv.push_back("--channel-map=" + channel_map);
  int fd = -1;
  pid_t pid = spawn(argv, &fd);
  if (pid < 0) return {};
  make_realtime(pid);
  // For example, 24000 frames of 2 channels is 24000 × 2 × 4 = 192000 bytes.
  const std::size_t want = frames * static_cast<std::size_t>(channels) * sizeof(float);
  std::string bytes;
  // Real time plus a generous margin for a slow machine.
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(frames * 1000 / rate + 10000);
  char buf[8192];
  while (bytes.size() < want && std::chrono::steady_clock::now() < deadline &&
         (stop == nullptr || !stop->load())) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms timeout makes the loop recheck the deadline and `stop` even while parec sends
    // nothing.
    if (poll(&p, 1, 100) <= 0) continue;
    // Capped at the bytes still wanted, so the total never passes `want`.
    ssize_t n = read(fd, buf, std::min(sizeof buf, want - bytes.size()));
    if (n > 0) {
      if (began != nullptr && bytes.empty()) {
        // These bytes and those still in the pipe were heard before now.
        int pending = 0;
        // FIONREAD gives the bytes still queued in the pipe; if it fails they count as zero.
        if (ioctl(fd, FIONREAD, &pending) != 0) pending = 0;
        // For example, 8192 bytes of stereo at 48000 Hz hold 8192 / (4 × 2 × 48000) ≈ 21 ms, so
        // `began` is now less 21 ms.
        const double held = static_cast<double>(n + pending) /
                            (sizeof(float) * static_cast<double>(channels) * rate);
        *began = std::chrono::steady_clock::now() -
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(held));
      }
      bytes.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  // parec is asked to end and then reaped, so no zombie is left.
  kill(pid, SIGTERM);
  close(fd);
  wait_exit(pid);
  // Whole frames only: a stop may come between two halves of one.
  bytes.resize(bytes.size() - bytes.size() % (sizeof(float) * static_cast<std::size_t>(channels)));
  std::vector<float> samples(bytes.size() / sizeof(float));
  // Copied out of the char buffer rather than reinterpreted, so the float vector's alignment
  // holds.
  std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
  return samples;
}

}  // namespace vade::test
