// Python's json module reading (or writing) the same file: the yardstick
// for our own. On a busy machine wall time swings with the load, so the best
// round is kept both in wall time and in the process's CPU time.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vade::bench {

struct Best {
  double wall_ms = 1e300;
  double cpu_ms = 1e300;
};

inline double cpu_now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Times one round of `work` into `best`.
template <class F>
void time_round(Best& best, F&& work) {
  const double cpu0 = cpu_now_ms();
  const auto wall0 = std::chrono::steady_clock::now();
  work();
  const auto wall1 = std::chrono::steady_clock::now();
  const double cpu1 = cpu_now_ms();
  best.wall_ms =
      std::min(best.wall_ms, std::chrono::duration<double, std::milli>(wall1 - wall0).count());
  best.cpu_ms = std::min(best.cpu_ms, cpu1 - cpu0);
}

inline std::string shell_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// python3's json.loads over the file's bytes, the file read afresh in each
// of `rounds` rounds as ours is, freeing the result outside the timing as
// ours does; none when python3 cannot be run.
inline std::optional<Best> python_json_load(const std::filesystem::path& path, int rounds) {
  static constexpr std::string_view kScript =
      "import json,sys,time\n"
      "p,n=sys.argv[1],int(sys.argv[2])\n"
      "w=c=1e300\n"
      "for _ in range(n):\n"
      "  w0,c0=time.perf_counter(),time.process_time()\n"
      "  with open(p,'rb') as f: r=json.loads(f.read())\n"
      "  w,c=min(w,time.perf_counter()-w0),min(c,time.process_time()-c0)\n"
      "  del r\n"
      "print(w*1e3,c*1e3)\n";
  const std::string command = "python3 -c " + shell_quoted(kScript) + " " +
                              shell_quoted(path.string()) + " " + std::to_string(rounds);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  Best best;
  const bool read = std::fscanf(pipe, "%lf %lf", &best.wall_ms, &best.cpu_ms) == 2;
  if (::pclose(pipe) != 0 || !read) return std::nullopt;
  return best;
}

// python3's json.dumps writing the file's value back as compact text
// `writes` times per round, the best of `rounds`; none when python3 cannot
// be run.
inline std::optional<Best> python_json_dump(const std::filesystem::path& path, int writes,
                                            int rounds) {
  static constexpr std::string_view kScript =
      "import json,sys,time\n"
      "p,k,n=sys.argv[1],int(sys.argv[2]),int(sys.argv[3])\n"
      "with open(p,'rb') as f: v=json.loads(f.read())\n"
      "w=c=1e300\n"
      "for _ in range(n):\n"
      "  w0,c0=time.perf_counter(),time.process_time()\n"
      "  for _ in range(k): json.dumps(v,ensure_ascii=False,separators=(',',':'))\n"
      "  w,c=min(w,time.perf_counter()-w0),min(c,time.process_time()-c0)\n"
      "print(w*1e3,c*1e3)\n";
  const std::string command = "python3 -c " + shell_quoted(kScript) + " " +
                              shell_quoted(path.string()) + " " + std::to_string(writes) + " " +
                              std::to_string(rounds);
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  Best best;
  const bool read = std::fscanf(pipe, "%lf %lf", &best.wall_ms, &best.cpu_ms) == 2;
  if (::pclose(pipe) != 0 || !read) return std::nullopt;
  return best;
}

// Our best round beside python's, and ours as a share of python's.
inline void print_against_python(const char* what, const Best& ours,
                                 const std::optional<Best>& python) {
  std::printf("%s, best round: ours %.2f ms wall, %.2f ms CPU\n", what, ours.wall_ms,
              ours.cpu_ms);
  if (!python) {
    std::printf("%s: python3 could not be run\n", what);
    return;
  }
  std::printf("%s, best round: python json %.2f ms wall, %.2f ms CPU\n", what, python->wall_ms,
              python->cpu_ms);
  std::printf("%s: ours / python = %.2f wall, %.2f CPU (below 1 is faster)\n", what,
              ours.wall_ms / python->wall_ms, ours.cpu_ms / python->cpu_ms);
}

}  // namespace vade::bench
