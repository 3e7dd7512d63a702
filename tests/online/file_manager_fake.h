// A private D-Bus session bus for one test, and a fake of the desktop's
// file manager on it.
//
// PrivateBus runs dbus-daemon with a configuration of its own: one socket
// in a temporary folder, no service activation (a name nobody owns fails
// at once), everything allowed. FileManagerFake owns
// org.freedesktop.FileManager1 on such a bus and records the URIs of every
// ShowItems call, or answers each with an error when told to refuse.
//
// Thread rules: the fake serves on a thread of its own with its own GLib
// main context; uris() and set_refuse() may be called from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"

typedef struct _GMainLoop GMainLoop;
typedef struct _GMainContext GMainContext;

namespace vade::testing {

class PrivateBus {
 public:
  // Waits until the bus takes connections; a test failure when it does
  // not within a minute (use with ASSERT_NO_FATAL_FAILURE on start()).
  PrivateBus() = default;
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  void start();
  // "unix:path=…", for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::string address_;
};

class FileManagerFake {
 public:
  // Owns the name on the bus before it returns; throws when it cannot.
  explicit FileManagerFake(const std::string& bus_address);
  // Gives the name back before it returns.
  ~FileManagerFake();
  FileManagerFake(const FileManagerFake&) = delete;
  FileManagerFake& operator=(const FileManagerFake&) = delete;

  // The URIs of each ShowItems call so far, in order.
  std::vector<std::vector<std::string>> calls() const;
  void set_refuse(bool refuse) { refuse_ = refuse; }

 private:
  void serve(const std::string& bus_address);

  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  std::string failure_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> refuse_{false};
  std::vector<std::vector<std::string>> calls_;
};

}  // namespace vade::testing
