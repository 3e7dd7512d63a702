// A TagLib byte stream over an open file descriptor that remembers the
// first system error.
//
// TagLib's own file stream drops write errors (a full disk leaves a short
// file and a "saved" answer); this stream keeps the first errno so the
// caller can refuse the result and name the reason. After an error every
// later write is skipped, so nothing is built on a broken file. Reads and
// writes go straight to the descriptor (pread/pwrite at the stream's own
// position); the descriptor stays the caller's and is not closed here.
//
// Not thread-safe: one stream, one thread.
#pragma once

#include <string>

#include <taglib/tiostream.h>

namespace vade::fixinfo {

class FdTagStream final : public TagLib::IOStream {
 public:
  // `name` is only what name() reports.
  FdTagStream(int fd, std::string name);

  TagLib::FileName name() const override;
  TagLib::ByteVector readBlock(unsigned long length) override;
  void writeBlock(const TagLib::ByteVector& data) override;
  void insert(const TagLib::ByteVector& data, unsigned long start = 0, unsigned long replace = 0) override;
  void removeBlock(unsigned long start = 0, unsigned long length = 0) override;
  bool readOnly() const override { return false; }
  bool isOpen() const override { return fd_ >= 0; }
  void seek(long offset, Position p = Beginning) override;
  long tell() const override { return pos_; }
  long length() override;
  void truncate(long length) override;

  // The first errno a read, write or size change met; 0 when none.
  int error() const { return error_; }

 private:
  bool write_at(const char* data, unsigned long size, long at);
  bool read_at(char* data, unsigned long size, long at, unsigned long* got);
  // Moves the bytes from `from` to the end of the file so they start at `to`.
  bool move_tail(long from, long to);
  void fail(int err);

  int fd_;
  std::string name_;
  long pos_ = 0;
  int error_ = 0;
};

}  // namespace vade::fixinfo
