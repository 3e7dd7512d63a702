// Shared helpers of the settings tests: a private temporary folder, raw
// file access and a record that exercises every field.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace vade::settings::testing {

// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_bytes(const std::filesystem::path& file);
void write_bytes(const std::filesystem::path& file, std::string_view bytes);

// Every list non-empty, every integer near its limit, texts with quotes,
// backslashes, control characters, NUL and multi-byte characters.
Settings rich_settings();

// The JSON text without the whitespace outside its strings.
std::string strip_layout(std::string_view json_text);

}  // namespace vade::settings::testing
