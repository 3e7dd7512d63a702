// Byte sources for the real-time tests: an in-memory file whose reads can
// be held up from the test, as a slow disk or a stalled mount would. A
// test holds them with HeldReads, so a failure that leaves the test early
// still lets the reader go: a reader held for ever is never joined.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/decoder.h"

namespace vade::audio::testing {

struct ReadControl {
  // Every read waits while this is set.
  std::atomic<bool> hold{false};
  // Reads that found `hold` set.
  std::atomic<int> held_reads{0};
};

// Holds every read of `control` from construction to release() or the end
// of the scope, whichever comes first.
class HeldReads {
 public:
  explicit HeldReads(ReadControl& control) : control_(control) { control_.hold = true; }
  ~HeldReads() { release(); }
  HeldReads(const HeldReads&) = delete;
  HeldReads& operator=(const HeldReads&) = delete;
  void release() { control_.hold = false; }

 private:
  ReadControl& control_;
};

// A seekable source over bytes in memory, read through `control`.
class ControlledSource final : public platform::ByteSource {
 public:
  ControlledSource(std::string bytes, std::shared_ptr<ReadControl> control)
      : bytes_(std::move(bytes)), control_(std::move(control)) {}

  long read(std::uint8_t* buf, std::size_t n) override {
    if (control_->hold.load()) {
      control_->held_reads.fetch_add(1);
      while (control_->hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    n = std::min(n, bytes_.size() - at_);
    std::memcpy(buf, bytes_.data() + at_, n);
    at_ += n;
    return static_cast<long>(n);
  }
  bool seek_to(std::uint64_t offset) override {
    if (offset > bytes_.size()) return false;
    at_ = static_cast<std::size_t>(offset);
    return true;
  }
  std::optional<std::uint64_t> size() const override { return bytes_.size(); }
  bool seekable() const override { return true; }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
  std::shared_ptr<ReadControl> control_;
};

}  // namespace vade::audio::testing
