// One holder per lock file across processes: an exclusive flock taken
// without waiting, held until the holder ends (or the object goes).
//
// The file also carries a short note from the holder (the shell writes its
// page address there), so a second starter can tell the user where the
// first one is. The holder empties the file when it takes the lock, so a
// note left by an earlier holder is never read as the current one.
//
// Not thread-safe: made and used by one thread at start-up. The descriptor
// is close-on-exec, so no child keeps the lock alive.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace vade::platform {

class InstanceLock {
 public:
  enum class State { held, taken, failed };

  // Creates the file's folder (mode 0700) and the file if missing, then
  // tries the lock once.
  static InstanceLock take(const std::filesystem::path& file);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

  // held: this process has it; taken: another holder has it; failed: the
  // folder or file could not be made or opened.
  State state() const { return state_; }
  // taken: the holder's note (may be empty while it starts); failed: the
  // cause.
  const std::string& detail() const { return detail_; }

  // Holder only: replaces the note. Returns false when it could not.
  bool write_note(std::string_view note);

 private:
  InstanceLock(State state, int fd, std::string detail)
      : state_(state), fd_(fd), detail_(std::move(detail)) {}
  State state_;
  int fd_;
  std::string detail_;
};

}  // namespace vade::platform
