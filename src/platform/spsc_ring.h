// A fixed ring between exactly one producer thread and one consumer thread.
//
// The storage is allocated once, when the ring is made; after that neither
// side allocates, locks or makes a system call. Indices are atomics: the
// producer publishes an element with a release store of the write index,
// the consumer frees one with a release store of the read index.
//
// Thread rules: push/back/commit only from the producer; front/pop/take
// only from the consumer (or from whoever holds the lock that makes them
// the consumer for the moment); size/empty/full from either.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <memory>
#include <span>

namespace vade::platform {

template <class T>
class SpscRing {
 public:
  // Room for `capacity` elements, rounded up to a power of two.
  explicit SpscRing(std::size_t capacity)
      : mask_(std::bit_ceil(capacity < 1 ? std::size_t{1} : capacity) - 1),
        slots_(std::make_unique<T[]>(mask_ + 1)) {}
  SpscRing(const SpscRing&) = delete;
  SpscRing& operator=(const SpscRing&) = delete;

  std::size_t capacity() const { return mask_ + 1; }
  // Exact on either side; from a third thread, a value that was true at
  // some moment during the call.
  std::size_t size() const {
    // The read index first: it never passes the write index read after it.
    const std::size_t r = read_.load(std::memory_order_acquire);
    const std::size_t w = write_.load(std::memory_order_acquire);
    return std::min(w - r, capacity());
  }
  bool empty() const { return size() == 0; }
  std::size_t free_space() const { return capacity() - size(); }

  // ---- producer

  // The next free element to fill in place, or null when the ring is full;
  // it becomes visible at commit().
  T* back() {
    const std::size_t w = write_.load(std::memory_order_relaxed);
    if (w - read_.load(std::memory_order_acquire) > mask_) return nullptr;
    return &slots_[w & mask_];
  }
  void commit() { write_.store(write_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  bool push(const T& value) {
    T* slot = back();
    if (!slot) return false;
    *slot = value;
    commit();
    return true;
  }

  // Copies as many of `values` as fit; answers how many.
  std::size_t push(std::span<const T> values) {
    const std::size_t w = write_.load(std::memory_order_relaxed);
    const std::size_t room = capacity() - (w - read_.load(std::memory_order_acquire));
    const std::size_t n = values.size() < room ? values.size() : room;
    for (std::size_t i = 0; i < n; ++i) slots_[(w + i) & mask_] = values[i];
    write_.store(w + n, std::memory_order_release);
    return n;
  }

  // ---- consumer

  // The oldest element, or null when the ring is empty.
  T* front() {
    const std::size_t r = read_.load(std::memory_order_relaxed);
    if (write_.load(std::memory_order_acquire) == r) return nullptr;
    return &slots_[r & mask_];
  }
  void pop() { read_.store(read_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  // Moves up to out.size() of the oldest elements into `out`; answers how
  // many.
  std::size_t take(std::span<T> out) {
    const std::size_t r = read_.load(std::memory_order_relaxed);
    const std::size_t avail = write_.load(std::memory_order_acquire) - r;
    const std::size_t n = out.size() < avail ? out.size() : avail;
    for (std::size_t i = 0; i < n; ++i) out[i] = slots_[(r + i) & mask_];
    read_.store(r + n, std::memory_order_release);
    return n;
  }

 private:
  const std::size_t mask_;
  std::unique_ptr<T[]> slots_;
  // On their own cache lines, so the two sides do not share one.
  alignas(64) std::atomic<std::size_t> write_{0};
  alignas(64) std::atomic<std::size_t> read_{0};
};

}  // namespace vade::platform
