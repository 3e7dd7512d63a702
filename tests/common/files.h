// Helpers every test suite shares: a private temporary folder, raw file
// access and the output of a shell command.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vade::testing {

// A fresh folder under the system's temporary folder, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Throw std::runtime_error when the file cannot be read or written.
std::string read_bytes(const std::filesystem::path& file);
void write_bytes(const std::filesystem::path& file, std::string_view bytes);

// The file's lines without their line feeds; none for a missing file.
std::vector<std::string> read_lines(const std::filesystem::path& file);

// Runs a shell command line and gives its standard output whatever its exit
// status; `status`, when given, receives the status pclose reports (-1 when
// the command could not be started).
std::string command_output(const std::string& command_line, int* status = nullptr);

}  // namespace vade::testing
