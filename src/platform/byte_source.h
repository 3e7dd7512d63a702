// A readable byte stream: what the decoder reads from, whether the bytes
// come from a file we opened ourselves or from the HTTP client.
//
// Thread rules: a source is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace vade::platform {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to `n` bytes into `buf`. Returns the count, 0 at the end, or a
  // negative errno value on failure.
  virtual long read(std::uint8_t* buf, std::size_t n) = 0;
  // Moves to an absolute byte offset. Returns false when the source cannot
  // seek (a network stream), which is the default.
  virtual bool seek_to(std::uint64_t) { return false; }
  // Total size in bytes when known.
  virtual std::optional<std::uint64_t> size() const { return std::nullopt; }
  virtual bool seekable() const { return false; }
};

// A seekable source over an open file descriptor; owns and closes it.
std::unique_ptr<ByteSource> file_byte_source(int fd);

}  // namespace vade::platform
