// The browser's debugging pipe as a transport: whole messages out and in,
// each a JSON text ended by a NUL byte. It knows nothing of what the
// messages say.
//
// One thread at a time sends and one thread at a time receives; the two
// share no state, so a sender and a receiver may run at once. The
// descriptors are owned and closed by the pipe.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vade::platform {

class DevtoolsPipe {
 public:
  // `to_browser` is written to, `from_browser` read from.
  DevtoolsPipe(int to_browser, int from_browser);
  ~DevtoolsPipe();
  DevtoolsPipe(const DevtoolsPipe&) = delete;
  DevtoolsPipe& operator=(const DevtoolsPipe&) = delete;

  // False when the browser's end is gone.
  bool send(std::string_view message);

  enum class Read { message, timeout, closed };
  // Waits up to `timeout` for the next whole message; `message` holds it
  // (without its NUL) when Read::message is returned.
  Read receive(std::string& message, std::chrono::milliseconds timeout);

 private:
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

}  // namespace vade::platform
