/*
 * Runs the client half of the plain RTMP handshake: writes C0 and C1 together, reads S0, S1 and S2
 * in one exact read, then writes S1 back as C2; the first failing step returns its text.
 */
#include "video/rtmp/rtmp_handshake.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace vade::video {

namespace {

void fill_random(std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = ::getrandom(out.data() + filled, out.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      // The bytes only need to differ from the server's; a weaker fill will do.
      for (std::size_t i = filled; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 131 + 7);
      return;
    }
  }
}

}  // namespace

std::optional<std::string> rtmp_handshake(RtmpConn& conn) {
  std::vector<std::uint8_t> c0c1(1 + kHandshakePart, 0);
  c0c1[0] = 3;
  // Offset 9 skips the version byte and the eight zero bytes, so only C1's last 1528 bytes are
  // random.
  fill_random(std::span(c0c1).subspan(9));
  if (auto f = conn.write_all(c0c1)) return "Handshake failed: " + f->text;

  std::vector<std::uint8_t> s0s1s2(1 + 2 * kHandshakePart);
  if (auto f = conn.read_exact(s0s1s2)) return "Handshake failed: " + f->text;

  // Offset 1 skips S0; the next 1536 bytes are S1.
  if (auto f = conn.write_all(std::span(s0s1s2).subspan(1, kHandshakePart))) {
    return "Handshake failed: " + f->text;
  }
  return std::nullopt;
}

}  // namespace vade::video
