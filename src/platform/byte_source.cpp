/*
 * Presents an open file descriptor as a seekable ByteSource and takes ownership of it. Reads go
 * straight to read(2) and are retried when a signal interrupts them, seeks use absolute lseek
 * offsets, and the size comes from a fresh fstat on every call.
 */
#include "platform/byte_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vade::platform {

namespace {

class FileByteSource final : public ByteSource {
 public:
  explicit FileByteSource(int fd) : fd_(fd) {}
  // The descriptor is closed here, so the caller must not close it again.
  ~FileByteSource() override { ::close(fd_); }

  long read(std::uint8_t* buf, std::size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<long>(got);
      // Any other failure comes back as a negative errno value, for example -EBADF.
      if (errno != EINTR) return -errno;
    }
  }
  bool seek_to(std::uint64_t offset) override {
    return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0;
  }
  std::optional<std::uint64_t> size() const override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }
  bool seekable() const override { return true; }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<ByteSource> file_byte_source(int fd) { return std::make_unique<FileByteSource>(fd); }

}  // namespace vade::platform
