// Subnormal floats flushed to zero on the calling thread.
//
// Filter and envelope states that decay after the sound stops pass through
// the subnormal range, where each operation costs tens of times more. The
// threads that run the DSP set flush-to-zero and denormals-are-zero: MXCSR
// on x86-64, FPCR on aarch64; elsewhere this does nothing.
//
// Thread rules: affects only the calling thread. The guard restores the
// previous mode when it goes out of scope, so nest it freely.
#pragma once

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace vade::audio {

namespace detail {

#if defined(__x86_64__) || defined(_M_X64)
// FTZ (bit 15) and DAZ (bit 6).
inline constexpr std::uint64_t kFlushBits = 0x8040;
inline std::uint64_t float_mode() { return _mm_getcsr(); }
inline void set_float_mode(std::uint64_t mode) { _mm_setcsr(static_cast<unsigned>(mode)); }
#elif defined(__aarch64__)
// FZ (bit 24); it covers inputs as well as results.
inline constexpr std::uint64_t kFlushBits = std::uint64_t{1} << 24;
inline std::uint64_t float_mode() {
  std::uint64_t v;
  __asm__ __volatile__("mrs %0, fpcr" : "=r"(v));
  return v;
}
inline void set_float_mode(std::uint64_t mode) { __asm__ __volatile__("msr fpcr, %0" : : "r"(mode)); }
#else
inline constexpr std::uint64_t kFlushBits = 0;
inline std::uint64_t float_mode() { return 0; }
inline void set_float_mode(std::uint64_t) {}
#endif

}  // namespace detail

// Turns flushing on for the rest of the thread's life.
inline void flush_denormals_on_this_thread() {
  detail::set_float_mode(detail::float_mode() | detail::kFlushBits);
}

// Flushing on for one scope; the previous mode comes back after it.
class FlushDenormals {
 public:
  FlushDenormals() : saved_(detail::float_mode()) {
    if ((saved_ & detail::kFlushBits) != detail::kFlushBits) {
      detail::set_float_mode(saved_ | detail::kFlushBits);
    }
  }
  ~FlushDenormals() {
    if ((saved_ & detail::kFlushBits) != detail::kFlushBits) detail::set_float_mode(saved_);
  }
  FlushDenormals(const FlushDenormals&) = delete;
  FlushDenormals& operator=(const FlushDenormals&) = delete;

 private:
  std::uint64_t saved_;
};

}  // namespace vade::audio
