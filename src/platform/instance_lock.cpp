/*
 * Takes a lock file with an exclusive flock that does not wait. A held lock lives as long as its
 * object keeps the descriptor open. take keeps the descriptor (held), or reads the holder's note
 * and closes it (taken), or reports the cause (failed). write_note is the holder's only way to
 * change the file.
 */
#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/state_file.h"

namespace vade::platform {

namespace {

// The note is a line of text; more than this is not a note.
constexpr std::size_t kMaxNote = 4096;

std::string read_note(int fd) {
  std::string note;
  char buf[512];
  off_t at = 0;
  // pread reads from the file's start whatever the descriptor's offset is. Short reads can carry
  // the total past the cap by up to 511 bytes, which the resize trims.
  while (note.size() < kMaxNote) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    note.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  if (note.size() > kMaxNote) note.resize(kMaxNote);
  return note;
}

}  // namespace

InstanceLock InstanceLock::take(const std::filesystem::path& file) {
  if (auto error = make_folder(file.parent_path())) return {State::failed, -1, *error};
  // No O_TRUNC: a second starter must not wipe the holder's note.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return {State::failed, -1, os_error_text(errno)};
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    // EWOULDBLOCK means another descriptor holds the lock, so its note is read before this
    // descriptor is closed.
    if (err == EWOULDBLOCK) {
      std::string note = read_note(fd);
      ::close(fd);
      return {State::taken, -1, std::move(note)};
    }
    ::close(fd);
    return {State::failed, -1, os_error_text(err)};
  }
  // A note from an earlier holder that ended without cleaning up.
  if (::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    return {State::failed, -1, os_error_text(err)};
  }
  return {State::held, fd, {}};
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : state_(other.state_), fd_(std::exchange(other.fd_, -1)), detail_(std::move(other.detail_)) {}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

bool InstanceLock::write_note(std::string_view note) {
  if (state_ != State::held || fd_ < 0) return false;
  // Emptying first means a shorter note leaves no tail of the old one. A failed write leaves the
  // file cut short and answers false.
  if (::ftruncate(fd_, 0) != 0) return false;
  std::size_t done = 0;
  while (done < note.size()) {
    const ssize_t n = ::pwrite(fd_, note.data() + done, note.size() - done,
                               static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace vade::platform
