/*
 * Starts and stops a test's own nginx from a prefix folder. nginx_user decides whether the child
 * must drop to nobody, and give_to_nginx hands files to that user. spawn_nginx forks, sends output
 * to console.log and execs nginx with the folder as its prefix. stop_nginx sends SIGTERM and kills
 * the whole process group after 15 s. Callers keep the pid that spawn_nginx returns and pass it to
 * stop_nginx, which resets it to -1.
 */
#include "common/nginx_process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace vade::testing {

using namespace std::chrono_literals;

NginxUser nginx_user() {
  NginxUser r;
  // When not root, drop stays false, so no file changes owner and the child keeps its identity.
  if (::geteuid() != 0) return r;
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) throw std::runtime_error("no user nobody to run nginx as");
  r.drop = true;
  r.uid = pw->pw_uid;
  r.gid = pw->pw_gid;
  return r;
}

void give_to_nginx(const std::filesystem::path& path, const NginxUser& who) {
  // Only root may chown a file to another user, which is why this happens only when drop is set.
  if (who.drop) (void)::chown(path.c_str(), who.uid, who.gid);
}

pid_t spawn_nginx(const std::filesystem::path& dir, bool append_console, std::string* failure) {
  const NginxUser who = nginx_user();
  const std::string prefix = dir.string() + "/";
  const std::string config = (dir / "nginx.conf").string();
  const std::string log = (dir / "error.log").string();
  const std::string console = (dir / "console.log").string();
  // The file is opened before fork so the child only has to call dup2. O_TRUNC starts a fresh
  // console; O_APPEND keeps earlier launches so callers can read from an offset they saved.
  const int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append_console ? O_APPEND : O_TRUNC),
                         0644);
  if (out < 0) {
    *failure = "cannot open " + console;
    return -1;
  }
  give_to_nginx(console, who);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out);
    *failure = "fork failed";
    return -1;
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec. Its own process group, so a
    // stop that has to kill can reach the worker too.
    ::setpgid(0, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // The groups and the gid are changed before the uid, because after setuid the process can no
    // longer change them. Exit code 126 marks a failed drop and 127 a failed exec.
    if (who.drop) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0) {
        ::_exit(126);
      }
    }
    // -p makes relative paths in the configuration resolve inside the folder, and -e sends nginx's
    // startup error log there as well.
    const char* argv[] = {kNginxPath, "-p", prefix.c_str(), "-c", config.c_str(), "-e", log.c_str(), nullptr};
    ::execv(kNginxPath, const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(out);
  return pid;
}

void stop_nginx(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto until = std::chrono::steady_clock::now() + 15s;
  int wstatus = 0;
  // Checks every 20 ms. After 15 s, SIGKILL goes to -pid, the group the child made with setpgid,
  // so the workers die with the master before the blocking wait reaps it.
  while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  pid = -1;
}

}  // namespace vade::testing
