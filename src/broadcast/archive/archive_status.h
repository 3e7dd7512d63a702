// The archive's status as the status command reports it, written through
// its fields (json/record.h).
//
// Thread rules: the engine's shared ArchiveStatus has its own lock, taken
// by the archive thread to copy the recorder's status in and by get_status
// to copy it out, each for one copy only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vade::broadcast {

struct ArchiveStatus {
  // "off", "waiting", "recording", "low_disk" or "error"; empty in the
  // blank status.
  std::string state;
  // Full path of the file being written.
  std::optional<std::string> current_file;
  std::uint64_t current_bytes = 0;
  // Sum and number of the manifest's entries.
  std::uint64_t total_bytes = 0;
  std::uint64_t file_count = 0;
  // Bytes available on the archive volume at the last check.
  std::optional<std::uint64_t> free_bytes;
  std::string message;
  // The fallback folder template in use after the configured one failed.
  std::optional<std::string> moved_to;

  bool operator==(const ArchiveStatus&) const = default;

  static constexpr std::string_view json_name = "ArchiveStatus";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("state", self.state);
    f("current_file", self.current_file);
    f("current_bytes", self.current_bytes);
    f("total_bytes", self.total_bytes);
    f("file_count", self.file_count);
    f("free_bytes", self.free_bytes);
    f("message", self.message);
    f("moved_to", self.moved_to);
  }
};

}  // namespace vade::broadcast
