// A fix-info lookup's wall time against local HTTPS fakes of the three
// music services that answer after 1, 2 and 3 s (asked one after the
// other they would take 6 s), and the cost of a lookup the fix-info cache
// answers.
//
// The fakes run in a child process over a certificate authority made with
// the openssl tool, so the lookup's CPU time and the fakes' are told apart.
//
//   bench_fix_lookup [web lookups] [cached lookups]
//
// Every file lives in a temporary folder, removed at the end.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "fixinfo/fix_cache.h"
#include "fixinfo/fix_lookup.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Adds user and system time of the whole process, every thread included, so any thread a lookup
// starts is counted. Waited-for children are not included.
double process_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Runs a shell command with all output discarded; true only on exit status 0.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// An authority and a certificate it signed for 127.0.0.1.
bool make_authority(const std::string& d) {
  return run("printf 'subjectAltName=IP:127.0.0.1\\n' > '" + d + "/san.ext'") &&
         run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Bench Authority' -keyout '" +
             d + "/ca.key' -out '" + d + "/ca.pem'") &&
         run("openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout '" + d +
             "/server.key' -out '" + d + "/server.csr'") &&
         run("openssl x509 -req -in '" + d + "/server.csr' -CA '" + d + "/ca.pem' -CAkey '" + d +
             "/ca.key' -CAcreateserial -days 2 -extfile '" + d + "/san.ext' -out '" + d +
             "/server.pem'");
}

// The seconds a fake sleeps before answering, and its fixed reply body.
struct Fake {
  int delay_s;
  const char* body;
};

// Each service's reply: one song, the same one everywhere.
constexpr Fake kFakes[] = {
    {1, R"({"results":[{"trackName":"Hello","artistName":"Adele","collectionName":"25",)"
        R"("releaseDate":"2015-10-23T07:00:00Z","trackTimeMillis":295000}]})"},
    {2, R"({"results":[{"title":"Hello","artist":"Adele","album":"25","duration":"4:55"}]})"},
    {3, R"({"data":[{"title":"Hello","duration":295,"artist":{"name":"Adele"},)"
        R"("album":{"title":"25","cover_xl":"https://c/25.jpg"}}]})"},
};

// The child: three servers; their ports go up the pipe, then it serves
// until it is ended.
[[noreturn]] void serve_fakes(const std::string& dir, int out) {
  std::vector<std::unique_ptr<httplib::SSLServer>> servers;
  std::vector<std::thread> threads;
  std::string ports;
  for (const Fake& fake : kFakes) {
    auto server = std::make_unique<httplib::SSLServer>((dir + "/server.pem").c_str(),
                                                       (dir + "/server.key").c_str());
    // Answers any GET path. The fake is copied into the handler, and the sleep holds only that
    // server's request.
    server->Get(".*", [fake](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::seconds(fake.delay_s));
      res.set_content(fake.body, "application/json");
    });
    const int port = server->bind_to_any_port("127.0.0.1");
    // _exit ends the child without the parent's exit handlers. The parent then reads no port line
    // and fails at its sscanf.
    if (port <= 0) _exit(1);
    ports += std::to_string(port) + " ";
    threads.emplace_back([s = server.get()] { s->listen_after_bind(); });
    servers.push_back(std::move(server));
  }
  // The ports are reported only once every server is running.
  for (auto& s : servers) {
    while (!s->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ports += "\n";
  if (write(out, ports.data(), ports.size()) != static_cast<ssize_t>(ports.size())) _exit(1);
  // Waits forever; main ends it with SIGTERM.
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  const int web_lookups = argc > 1 ? std::atoi(argv[1]) : 5;
  const int cached_lookups = argc > 2 ? std::atoi(argv[2]) : 10000;

  // mkdtemp rewrites the XXXXXX in place, so dir_template then holds the folder's name.
  char dir_template[] = "/tmp/vade-bench-fixlookup-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return 1;
  const std::string dir = dir_template;
  if (!make_authority(dir)) {
    std::fprintf(stderr, "openssl failed\n");
    return 1;
  }

  // Taken after the openssl runs, so their CPU is left out of the fakes' share. Children's CPU
  // counts only once waited for, which happens at the end.
  const double children_before = vade::bench::children_cpu_seconds();
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return 1;
  const pid_t child = fork();
  if (child < 0) return 1;
  // serve_fakes never returns, so the child never reaches the code below.
  if (child == 0) {
    close(pipe_fds[0]);
    serve_fakes(dir, pipe_fds[1]);
  }
  // With the write end closed here, read returns 0 if the child exits before writing, instead of
  // blocking.
  close(pipe_fds[1]);
  std::string ports;
  char buf[128];
  // Reads until the newline arrives or read returns 0 or an error, since the line may come in
  // pieces.
  for (ssize_t n; ports.find('\n') == std::string::npos && (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) {
    ports.append(buf, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  int itunes = 0, zmi = 0, deezer = 0;
  if (std::sscanf(ports.c_str(), "%d %d %d", &itunes, &zmi, &deezer) != 3) {
    std::fprintf(stderr, "the fakes did not start\n");
    return 1;
  }
  const auto url = [](int port) { return "https://127.0.0.1:" + std::to_string(port); };
  // Names the made authority's certificate and the three fakes' addresses in the environment
  // before any lookup runs.
  setenv("CURL_CA_BUNDLE", (dir + "/ca.pem").c_str(), 1);
  setenv("VORELL_ITUNES_URL", url(itunes).c_str(), 1);
  setenv("VORELL_ZMI_URL", url(zmi).c_str(), 1);
  setenv("VORELL_DEEZER_URL", url(deezer).c_str(), 1);

  const fs::path data = fs::path(dir) / "data";
  fs::create_directories(data);

  // Each web lookup asks for a song the cache does not hold yet.
  double slowest = 0;
  double total_wall = 0;
  const double cpu_before = process_cpu_seconds();
  // Titles run "Hello 1", "Hello 2", and so on, so every lookup asks for a song not stored yet.
  for (int i = 0; i < web_lookups; ++i) {
    const auto start = Clock::now();
    const auto found = vade::fixinfo::fix_lookup(data, "/music/Adele - Hello.mp3", "Adele",
                                                 "Hello " + std::to_string(i + 1), 295.0, false);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    // A cached answer here would mean the fakes were not asked, so it counts as a failure like
    // finding nothing.
    if (found.candidates.empty() || found.cached) {
      std::fprintf(stderr, "lookup %d found nothing: %s\n", i, found.note.c_str());
      return 1;
    }
    slowest = std::max(slowest, took);
    total_wall += took;
  }
  const double web_cpu = process_cpu_seconds() - cpu_before;

  const double cached_cpu_before = process_cpu_seconds();
  const auto cached_start = Clock::now();
  // Repeats "Hello 1", which the first web lookup stored. With zero web lookups this loop fails on
  // its first call.
  for (int i = 0; i < cached_lookups; ++i) {
    const auto found = vade::fixinfo::fix_lookup(data, "/music/Adele - Hello.mp3", "Adele",
                                                 "Hello 1", 295.0, false);
    if (!found.cached) {
      std::fprintf(stderr, "the cache did not answer\n");
      return 1;
    }
  }
  const double cached_wall = std::chrono::duration<double>(Clock::now() - cached_start).count();
  const double cached_cpu = process_cpu_seconds() - cached_cpu_before;

  // Waiting on the child makes its CPU show in the children's usage read next.
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  const double fakes_cpu = vade::bench::children_cpu_seconds() - children_before;

  std::printf("web lookup against fakes delayed 1, 2 and 3 s (%d lookups):\n", web_lookups);
  // The 6 s shown is the sum of the fakes' delays, 1 + 2 + 3.
  std::printf("  wall per lookup     %.3f s mean, %.3f s slowest (one after the other: 6 s)\n",
              total_wall / web_lookups, slowest);
  std::printf("  lookup CPU          %.1f ms per lookup (TLS, JSON, scoring, cache store)\n",
              web_cpu / web_lookups * 1e3);
  std::printf("  fakes' CPU          %.1f ms per lookup\n", fakes_cpu / web_lookups * 1e3);
  std::printf("cached lookup (%d lookups):\n", cached_lookups);
  std::printf("  wall per lookup     %.1f us\n", cached_wall / cached_lookups * 1e6);
  std::printf("  CPU per lookup      %.1f us\n", cached_cpu / cached_lookups * 1e6);

  // Removes the keys, certificates and the lookup's data folder together.
  fs::remove_all(dir);
  return 0;
}
