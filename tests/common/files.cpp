/*
 * Test helpers for the file system and processes: a temporary folder removed with its contents,
 * whole-file reads and writes, a shell command's output and a file's lines.
 */
#include "common/files.h"

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vade::testing {

namespace fs = std::filesystem;

// mkdtemp replaces the XXXXXX in place and creates the folder; failure throws.
TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "vade-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot make a temporary folder in " +
                             fs::temp_directory_path().string());
  }
  path_ = pattern;
}

// Errors are ignored so that the destructor never throws.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + file.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces any existing content; a failed open or write throws.
void write_bytes(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// Reads the whole output to its end. status receives pclose's wait status, or -1 when popen fails.
std::string command_output(const std::string& command_line, int* status) {
  std::string out;
  FILE* pipe = ::popen(command_line.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buf[65536];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, got);
  const int code = ::pclose(pipe);
  if (status != nullptr) *status = code;
  return out;
}

// A missing file gives no lines. "a\nb\n" gives {"a","b"} (no empty last line), "a\n\nb" gives
// {"a","","b"}, and a carriage return stays in its line.
std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(file)) return out;
  const std::string text = read_bytes(file);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

}  // namespace vade::testing
