// The page's named commands: the table of names, kinds and handlers.
//
// Every page call arrives here on the event-loop thread. A synchronous
// command runs to its end right there; an asynchronous one is moved into a
// task on the worker pool and answers when it is done. Names outside the
// table are not handled: the bridge then answers "Command <name> not found".
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "json/value.h"

namespace vade::shell {

struct Request {
  std::string name;
  // A raw body (application/octet-stream) instead of named arguments.
  bool raw = false;
  json::Value args;   // the parsed JSON body when !raw (an empty body is {})
  std::string bytes;  // the body when raw
};

struct Answer {
  enum class Kind { json, raw, error };
  Kind kind = Kind::json;
  // json: the answer's JSON text; raw: the bytes; error: the one sentence
  // the page shows.
  std::string body;

  static Answer null() { return {Kind::json, "null"}; }
  static Answer json_text(std::string text) { return {Kind::json, std::move(text)}; }
  static Answer raw_bytes(std::string bytes) { return {Kind::raw, std::move(bytes)}; }
  static Answer error(std::string sentence) { return {Kind::error, std::move(sentence)}; }
};

// Called exactly once per dispatched request, from whichever thread the
// command finishes on.
using Reply = std::function<void(Answer)>;

enum class CommandKind { sync, async };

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

// A handler reads its arguments, does its work and returns the answer. An
// exception escaping it becomes the command's failure, with its what() as
// the sentence.
using Handler = Answer (*)(Request&);

struct CommandEntry {
  std::string_view name;
  CommandKind kind;
  Handler handler;
};

// The fixed table, in the page's order.
std::span<const CommandEntry> command_table();

// Exact byte-wise lookup; nullptr for a name outside the table.
const CommandEntry* find_command(std::string_view name);

// Runs one entry: a sync entry inline on the calling thread, an async one
// as a task on the worker pool. dispatch_command uses it after the lookup.
void dispatch_entry(const CommandEntry& entry, Request request, Reply reply);

}  // namespace vade::shell
