// Other programs: starting one from an argument list (never a shell),
// waiting for a child's code, and waiting until any process has ended.
//
// No lock: each call stands alone.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <variant>
#include <vector>

namespace vade::platform {

// Starts argv[0] (looked up in PATH when it holds no "/") with `argv`, this
// process's environment, working folder and standard input, output and
// error; no other descriptor reaches it but `handed`, when one is given,
// which the program receives as descriptor 3 (kHandedFd). With
// `own_session` it runs in a session of its own, so it outlives whoever
// started it and no signal meant for the starter's terminal or group
// reaches it. The child's pid, or the cause when it cannot be started.
inline constexpr int kHandedFd = 3;
std::variant<pid_t, std::string> start_program(const std::vector<std::string>& argv,
                                               bool own_session, int handed = -1);

// Waits for the child `pid` and reaps it: its exit code, 128 + the signal
// for one a signal ended, -1 when `pid` is no child of this process.
int wait_child(pid_t pid);

// True when `pid` names no process any more, or only a zombie that nobody
// has reaped yet: it holds nothing any more.
bool process_gone(pid_t pid);

// Waits until process `pid` (any process, not only a child) has ended or
// `limit` has passed; true when it has ended.
bool wait_process_gone(pid_t pid, std::chrono::milliseconds limit);

}  // namespace vade::platform
