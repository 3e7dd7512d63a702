/*
 * Implements TagLib's IOStream on a descriptor the caller owns, using pread and pwrite at the
 * stream's own position pos_, so the descriptor's file offset is never read or moved. Every system
 * failure goes through fail(), which keeps only the first errno. Once error_ is set, readBlock,
 * writes, insert, removeBlock, truncate and move_tail stop doing work. insert and removeBlock
 * first shift the bytes after the edit point with move_tail, then write the new bytes where
 * needed.
 */
#include "fixinfo/fd_tag_stream.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

namespace vade::fixinfo {

namespace {
// Large enough that moving the audio behind a grown tag is a few system
// calls per megabyte.
constexpr long kMoveChunk = 1 << 20;
}  // namespace

FdTagStream::FdTagStream(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

TagLib::FileName FdTagStream::name() const { return name_.c_str(); }

void FdTagStream::fail(int err) {
  // Only the first error is kept. A zero errno is recorded as EIO, so error() is never 0 after a
  // failure.
  if (error_ == 0) error_ = err != 0 ? err : EIO;
}

bool FdTagStream::read_at(char* data, unsigned long size, long at, unsigned long* got) {
  *got = 0;
  // Stops early only at end of file (pread returns 0). A true result with *got < size means the
  // file ended, not that an error occurred.
  while (*got < size) {
    ssize_t n = ::pread(fd_, data + *got, size - *got, at + static_cast<long>(*got));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
      return false;
    }
    if (n == 0) break;
    *got += static_cast<unsigned long>(n);
  }
  return true;
}

bool FdTagStream::write_at(const char* data, unsigned long size, long at) {
  if (error_ != 0) return false;
  unsigned long done = 0;
  while (done < size) {
    ssize_t n = ::pwrite(fd_, data + done, size - done, at + static_cast<long>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
      return false;
    }
    // A pwrite that writes nothing would otherwise loop forever, so it is counted as EIO.
    if (n == 0) {
      fail(EIO);
      return false;
    }
    done += static_cast<unsigned long>(n);
  }
  return true;
}

TagLib::ByteVector FdTagStream::readBlock(unsigned long length) {
  if (length == 0 || error_ != 0) return {};
  // Never allocate more than the file holds, whatever length a damaged
  // tag claims.
  const long size = this->length();
  if (size <= pos_) return {};
  // For example, with a 1000-byte file, pos_ 900 and a request for 500 bytes, only 100 bytes are
  // read and pos_ ends at 1000.
  length = std::min<unsigned long>(length, static_cast<unsigned long>(size - pos_));
  TagLib::ByteVector out(static_cast<unsigned int>(length), '\0');
  unsigned long got = 0;
  read_at(out.data(), length, pos_, &got);
  out.resize(static_cast<unsigned int>(got));
  pos_ += static_cast<long>(got);
  return out;
}

void FdTagStream::writeBlock(const TagLib::ByteVector& data) {
  // The position moves only when the whole block was written, so after a failure it still points
  // at the block's start.
  if (write_at(data.data(), data.size(), pos_)) pos_ += static_cast<long>(data.size());
}

bool FdTagStream::move_tail(long from, long to) {
  const long end = length();
  // Nothing to move when the tail is empty or the offsets are equal; the answer then only reports
  // whether an earlier error was recorded.
  if (error_ != 0 || from == to || from >= end) return error_ == 0;
  // The buffer is the smaller of one chunk and the tail, so a short tail gets a short buffer.
  std::vector<char> buf(static_cast<std::size_t>(std::min(kMoveChunk, end - from)));
  if (to > from) {
    // Growing: copy from the end backwards so nothing is overwritten
    // before it is read.
    long at = end;
    while (at > from) {
      const long n = std::min<long>(static_cast<long>(buf.size()), at - from);
      at -= n;
      unsigned long got = 0;
      if (!read_at(buf.data(), static_cast<unsigned long>(n), at, &got)) return false;
      // A short read means the file shrank while the tail was being moved; it is recorded as EIO
      // instead of copying fewer bytes.
      if (got != static_cast<unsigned long>(n)) {
        fail(EIO);
        return false;
      }
      if (!write_at(buf.data(), got, at + (to - from))) return false;
    }
  } else {
    // Shrinking copies front to back, because the destination lies before the source. For example,
    // from 100 to 40 with end 1000 moves 900 bytes to 40..940, then truncates to 940.
    long at = from;
    while (at < end) {
      const long n = std::min<long>(static_cast<long>(buf.size()), end - at);
      unsigned long got = 0;
      if (!read_at(buf.data(), static_cast<unsigned long>(n), at, &got)) return false;
      if (got != static_cast<unsigned long>(n)) {
        fail(EIO);
        return false;
      }
      if (!write_at(buf.data(), got, at - (from - to))) return false;
      at += n;
    }
    truncate(end - (from - to));
  }
  return error_ == 0;
}

void FdTagStream::insert(const TagLib::ByteVector& data, unsigned long start, unsigned long replace) {
  if (error_ != 0) return;
  const long s = static_cast<long>(start);
  const long tail = s + static_cast<long>(replace);
  // For example, start 10, replace 4 and 20 new bytes: the tail moves from 14 to 30, the data
  // fills 10..30, and pos_ becomes 30.
  if (!move_tail(tail, s + static_cast<long>(data.size()))) return;
  if (write_at(data.data(), data.size(), s)) pos_ = s + static_cast<long>(data.size());
}

void FdTagStream::removeBlock(unsigned long start, unsigned long length) {
  if (error_ != 0) return;
  // Pulls the tail back over the removed range, which also truncates the file by `length`. pos_ is
  // left where it was.
  move_tail(static_cast<long>(start + length), static_cast<long>(start));
}

void FdTagStream::seek(long offset, Position p) {
  switch (p) {
    case Beginning: pos_ = offset; break;
    case Current: pos_ += offset; break;
    case End: pos_ = length() + offset; break;
  }
  // Negative results are clamped to 0. A position past the end is allowed, and readBlock then
  // returns an empty block.
  if (pos_ < 0) pos_ = 0;
}

long FdTagStream::length() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    // On failure the error is recorded and the size reads as 0, so readBlock returns nothing.
    fail(errno);
    return 0;
  }
  return static_cast<long>(st.st_size);
}

void FdTagStream::truncate(long length) {
  if (error_ != 0) return;
  while (::ftruncate(fd_, length) != 0) {
    if (errno == EINTR) continue;
    fail(errno);
    return;
  }
}

}  // namespace vade::fixinfo
