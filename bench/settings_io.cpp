// Time to load and to save settings.json when the video logo picture is
// stored in it (a data URL of about 2 MB, the largest the page produces),
// and python's json module reading the same file in the same run.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "python_json.h"
#include "settings/settings.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  // Defaults to 50 rounds. Anything under 1, including text that atoi turns into 0, becomes 1,
  // which also keeps mean_ms from dividing by zero.
  int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
  if (rounds < 1) rounds = 1;

  // The pid in the folder name keeps simultaneous runs apart.
  const fs::path dir = fs::temp_directory_path() /
                       ("vade-bench-settings-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  vade::settings::Settings s;
  std::string logo = "data:image/png;base64,";
  static constexpr char kBase64[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(7);
  // 2,000,000 characters after the prefix. The fixed seed 7 gives the same logo on every run.
  for (int i = 0; i < 2'000'000; ++i) logo.push_back(kBase64[rng() % 64]);
  s.video.logo_image = std::move(logo);
  s.archive.fallbacks = {"/srv/archive/{year}"};

  // This first save writes the file that round one loads.
  if (auto err = vade::settings::save_settings_file(dir, s)) {
    std::fprintf(stderr, "save failed: %s\n", err->c_str());
    fs::remove_all(dir);
    return 1;
  }

  Clock::duration load_total{};
  Clock::duration save_total{};
  vade::bench::Best best_load;
  bool same = true;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    vade::settings::Settings loaded;
    // Only the load is timed for the best round. loaded lives outside the lambda, so freeing it
    // falls outside the timing.
    vade::bench::time_round(best_load, [&] { loaded = vade::settings::load_settings(dir); });
    auto t1 = Clock::now();
    auto err = vade::settings::save_settings_file(dir, loaded);
    auto t2 = Clock::now();
    load_total += t1 - t0;
    save_total += t2 - t1;
    // Every round must save without error and read back a record equal to s. One bad round fails
    // the run, after cleanup.
    same = same && !err && loaded == s;
  }

  const fs::path file = dir / "settings.json";
  const auto file_size = fs::file_size(file);
  // Python reads the last file saved, for the same number of rounds.
  const auto python = vade::bench::python_json_load(file, rounds);
  fs::remove_all(dir);
  if (!same) {
    std::fprintf(stderr, "a round did not read back the saved record\n");
    return 1;
  }
  auto mean_ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / rounds;
  };
  std::printf("settings.json %ju bytes, %d rounds\n", static_cast<std::uintmax_t>(file_size),
              rounds);
  std::printf("load: %.3f ms mean\n", mean_ms(load_total));
  std::printf("save: %.3f ms mean\n", mean_ms(save_total));
  vade::bench::print_against_python("settings.json load", best_load, python);
  return 0;
}
