// A fake of the desktop's file manager on a private D-Bus session bus
// (common/bus_fake.h): it owns org.freedesktop.FileManager1 and records the
// URIs of every ShowItems call, or answers each with an error when told to
// refuse.
//
// Thread rules: the fake serves on a thread of its own; calls() and
// set_refuse() may be called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/bus_fake.h"

namespace vade::testing {

class FileManagerFake {
 public:
  // Owns the name on the bus before it returns; throws when it cannot.
  explicit FileManagerFake(const std::string& bus_address);

  // The URIs of each ShowItems call so far, in order.
  std::vector<std::vector<std::string>> calls() const;
  void set_refuse(bool refuse) { refuse_ = refuse; }

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> refuse_{false};
  std::vector<std::vector<std::string>> calls_;
  // Last, so it stops serving before the fields above go.
  std::unique_ptr<BusServiceFake> service_;
};

}  // namespace vade::testing
