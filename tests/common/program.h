// The real program in browser mode, started for a test with a private
// HOME, data folder and audio-server settings, and called over its bridge.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/files.h"
#include "json/value.h"

namespace vade::testing {

struct Reply {
  int status = 0;  // 0 when the bridge did not answer
  std::string body;
};

class Program {
 public:
  // Without a PULSE_SERVER in `extra_env` the program reaches no audio
  // server; each entry is "NAME=value".
  explicit Program(const TempDir& root, std::vector<std::string> extra_env = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  std::filesystem::path data_dir() const { return root_ / "data" / "dar.uduri.vozadazi"; }
  std::filesystem::path home() const { return root_ / "home"; }

  // Runs the program through a command that ends by executing it in its
  // own process, such as {"prlimit", "--nofile=512:4096", "--"}; set
  // before start().
  void set_launcher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
  // Another build of the program, such as the installed one; set before start().
  void set_program(std::string program) { program_ = std::move(program); }

  // Starts the program and reads its address; a fatal test failure when it
  // prints none within a minute. Use with ASSERT_NO_FATAL_FAILURE.
  void start();

  // The bridge's port, and its key as the printed address carries it
  // (percent-encoded, the form the key header takes).
  int port() const { return port_; }
  // The running program's process id (for /proc), -1 before start().
  pid_t pid() const { return pid_; }
  const std::string& key() const { return key_; }

  // Waits up to `limit` for the program to end by itself and answers its
  // wait status; -1 when it is still running then (it is left running).
  int wait_exit(std::chrono::seconds limit);

  // Posts one command with a JSON body.
  Reply call(const std::string& name, const std::string& body = "{}");
  // Posts one command with a raw body (application/octet-stream), as the
  // page hands over encoded media.
  Reply call_raw(const std::string& name, std::string_view bytes);

  // What the bridge script asks for at /bridge/prefixes, parsed; null when
  // the bridge does not answer it.
  json::Value bridge_prefixes() const;
  // A media route's prefix ("asset" or "vrelay"), asked for the way the
  // bridge script does; empty when the bridge does not answer it.
  std::string media_prefix(const std::string& route) const;

  // get_status's answer, parsed; a test failure (and null) when it is not
  // a 200 with JSON.
  json::Value status();
  // Polls get_status every 50 ms until `ok` holds or `limit` has passed;
  // answers the last status seen.
  json::Value wait_status(const std::function<bool(const json::Value&)>& ok,
                          std::chrono::seconds limit);

 private:
  std::filesystem::path root_;
  std::vector<std::string> extra_env_;
  std::vector<std::string> launcher_;
  std::string program_;
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string key_;
};

}  // namespace vade::testing
