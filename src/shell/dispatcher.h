// Dispatching the page's named commands.
//
// Every page call arrives here on the event-loop thread. A synchronous
// command runs to its end right there; an asynchronous one is moved into a
// task on the worker pool and answers when it is done: on the pool's long
// side when it may wait long (dialogs, scans, the network, devices), else
// on its short side, so a deck load never queues behind an open dialog. Names outside the
// table are not handled: the bridge then answers "Command <name> not found".
// The table is filled once, before the event loop runs (command_table.h),
// and only read afterwards, so lookups take no lock.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "json/command.h"

namespace vade::shell {

using json::Answer;
using json::CommandKind;
using json::Handler;
using json::Reply;
using json::Request;

// True when the name is in the table (exact, case-sensitive).
bool is_command(std::string_view name);

// Runs on the event-loop thread. Returns false, without calling `reply`,
// when the name is not in the table.
bool dispatch_command(Request request, Reply reply);

// From any thread: returns false at once when the name is not in the
// table; otherwise queues the request for dispatch_command on the
// event-loop thread and returns true.
bool post_command(Request request, Reply reply);

// The failure text for a name outside the table.
inline std::string not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

// A command of the table. A command whose subsystem has not bound it yet
// has no handler and answers "Not available yet.".
struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  Handler handler;
  // An async command that may wait long runs on the pool's long side.
  bool long_wait = false;
};

// The program's table, in the page's order.
std::span<const CommandEntry> command_table();

// Exact byte-wise lookup; nullptr for a name outside the table.
const CommandEntry* find_command(std::string_view name);

// Runs one entry: a sync entry inline on the calling thread, an async one
// as a task on the side of the worker pool its long_wait names.
// dispatch_command uses it after the lookup. The entry must outlive the
// call.
void dispatch_entry(const CommandEntry& entry, Request request, Reply reply);

}  // namespace vade::shell
