// The fatal stop: for errors the program cannot go on after.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace vade::platform {

// Writes `message` as one line to standard error and ends the process at
// once with code 1: no unwinding, no destructors, nothing saved.
[[noreturn]] void fatal_stop(std::string_view message);

// Runs `fn`; an exception escaping it is a fatal stop naming `where`.
template <class F>
void run_or_stop(std::string_view where, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    fatal_stop(std::string(where) + ": " + e.what());
  } catch (...) {
    fatal_stop(std::string(where) + ": unknown exception");
  }
}

}  // namespace vade::platform
