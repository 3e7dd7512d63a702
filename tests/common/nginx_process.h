// Running a test's own nginx from a prefix folder of its own: nginx.conf,
// error.log, console.log (its standard output and error) and nginx.pid
// live there, and /etc/nginx and the system's server are never touched.
// Started by root, it runs as "nobody" and can write only what it is
// given; it runs in its own process group, the only one ever signalled.
//
// Thread rules: none kept; one test thread drives each server.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace vade::testing {

inline constexpr const char* kNginxPath = "/usr/sbin/nginx";

struct NginxUser {
  bool drop = false;  // root: drop to `uid`/`gid` before nginx starts
  uid_t uid = 0;
  gid_t gid = 0;
};
// Throws std::runtime_error when root has no user "nobody".
NginxUser nginx_user();
// Hands `path` to the server's user (nothing unless running as root).
void give_to_nginx(const std::filesystem::path& path, const NginxUser& who);

// Starts nginx on `dir`/nginx.conf; its console goes to `dir`/console.log,
// appended or afresh. The process id, or -1 with `failure` set.
pid_t spawn_nginx(const std::filesystem::path& dir, bool append_console, std::string* failure);

// Fast shutdown (SIGTERM: open sessions end, recordings close); the whole
// group is killed when it takes over 15 s. `pid` becomes -1.
void stop_nginx(pid_t& pid);

}  // namespace vade::testing
