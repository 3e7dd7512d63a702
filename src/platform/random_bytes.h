// Bytes from the kernel's random source, for secrets and identifiers.
//
// Thread rules: no state; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace vade::platform {

// `n` bytes from getrandom (interrupted calls are repeated); none when the
// source fails (errno then tells why).
std::optional<std::string> random_bytes(std::size_t n);

}  // namespace vade::platform
