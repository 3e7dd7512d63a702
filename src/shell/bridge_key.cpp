// The bridge's secrets: the command key and the media token, drawn from the
// kernel's random source at every start and kept in memory only.
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <optional>
#include <string>
#include <utility>

#include "platform/random_bytes.h"
#include "platform/text.h"
#include "shell/bridge.h"

namespace vade::shell {
namespace {

constexpr std::size_t kSecretBytes = 16;

constexpr char kZ85Alphabet[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

// The bridge cannot run without its secrets, so a failing source stops the start.
std::string secret_bytes(std::size_t n) {
  std::optional<std::string> bytes = platform::random_bytes(n);
  if (!bytes) {
    const int err = errno;
    throw std::runtime_error(std::string("The system's random source failed: ") +
                             std::strerror(err) + " (os error " + std::to_string(err) + ")");
  }
  return std::move(*bytes);
}

}  // namespace

std::string z85_encode(std::string_view bytes) {
  if (bytes.size() % 4 != 0) {
    throw std::invalid_argument("Z85 needs a multiple of 4 bytes");
  }
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    std::uint32_t value = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      value = (value << 8) | static_cast<unsigned char>(bytes[i + j]);
    }
    char group[5];
    for (int j = 4; j >= 0; --j) {
      group[j] = kZ85Alphabet[value % 85];
      value /= 85;
    }
    out.append(group, 5);
  }
  return out;
}

std::string draw_key() { return z85_encode(secret_bytes(kSecretBytes)); }

std::string draw_media_token() { return platform::hex_encode(secret_bytes(kSecretBytes)); }

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length is not secret (every key has 20 characters); the content is.
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace vade::shell
