// A page command as every subsystem sees it: the request, its answer, and
// the registry a subsystem binds its handlers into.
//
// The program's one table of command names and kinds belongs to the code
// that serves the page; a subsystem only binds handlers to names of that
// table, through CommandRegistry, and never sees the table itself. Binding
// happens once at start-up, before the first command is dispatched, so the
// registry needs no lock; a bound handler may run on any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "json/value.h"

namespace vade::json {

struct Request {
  std::string name;
  // A raw body (application/octet-stream) instead of named arguments.
  bool raw = false;
  Value args;         // the parsed JSON body when !raw (an empty body is {})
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

// The answer of a command whose work cannot be done yet: its subsystem is
// not built, or the program has not finished its setup.
inline Answer not_available_yet() { return Answer::error("Not available yet."); }

// Called exactly once per dispatched request, from whichever thread the
// command finishes on.
using Reply = std::function<void(Answer)>;

enum class CommandKind { sync, async };

// A handler reads its arguments, does its work and returns the answer. An
// exception escaping it becomes the command's failure, with its what() as
// the sentence.
using Handler = std::function<Answer(Request&)>;

class CommandRegistry {
 public:
  // Binds `name`, a name of the program's command table, to its handler.
  // A name outside the table, or one that already has a handler, is a
  // programming error: the program stops at start-up.
  virtual void bind(std::string_view name, Handler handler) = 0;

 protected:
  ~CommandRegistry() = default;
};

}  // namespace vade::json
