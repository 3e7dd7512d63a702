// What the seed writers of the fuzz targets share: the folder named on
// the command line, and seeds written into a corpus folder (made when
// missing) as seed-0, seed-1, ...
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vade::fuzz {

// The one argument, or nothing (with a usage line) when there is not
// exactly one.
inline std::optional<std::filesystem::path> seed_folder(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return std::nullopt;
  }
  return std::filesystem::path(argv[1]);
}

inline void write_seed(const std::filesystem::path& file, std::span<const char> bytes) {
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline void write_seeds(const std::filesystem::path& dir, const std::vector<std::string>& seeds) {
  std::filesystem::create_directories(dir);
  for (std::size_t n = 0; n < seeds.size(); ++n) write_seed(dir / ("seed-" + std::to_string(n)), seeds[n]);
}

inline void write_seeds(const std::filesystem::path& dir, const std::vector<std::vector<std::uint8_t>>& seeds) {
  std::filesystem::create_directories(dir);
  for (std::size_t n = 0; n < seeds.size(); ++n) {
    const auto& seed = seeds[n];
    write_seed(dir / ("seed-" + std::to_string(n)),
               std::span(reinterpret_cast<const char*>(seed.data()), seed.size()));
  }
}

}  // namespace vade::fuzz
