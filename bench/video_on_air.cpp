// Live video on air to nginx, measured against ffmpeg: builds nothing.
//
//   bench_video_on_air [destinations...]   (default: 1 2 4)
//
// Makes one minute of 720p30 H.264 at 2.5 Mbit/s with AAC (the video
// fixture's bench source), then for each count N of destinations:
//
// 1. In this process, the program's own packet path: every `video_packets`
//    run of the minute split and parsed as the command does, each packet
//    fanned out to N destination queues and taken off them again. Counted:
//    payload bytes that reach a queue in a buffer other than the parsed
//    one (copied bytes), the payload's owners right after the fan-out
//    (N queues and the caller when nothing was copied), and every byte the
//    fan-out allocates (an operator new counter), per packet and
//    destination.
// 2. The real program on loopback: a private nginx with its RTMP module,
//    the program publishing to N of its streams while this process hands
//    it the minute in paced runs every 40 ms, as a page does; in the same
//    run N ffmpeg processes publish the same source file to N other streams
//    of the same server (`ffmpeg -re -i source.flv -c copy -f flv rtmp://…`).
//    Prints the program's CPU seconds (utime + stime, from /proc) over the
//    minute against the N ffmpeg processes' together (from wait4), the
//    program's peak resident size (VmHWM), and what nginx recorded of each.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/nginx_rtmp_peer.h"
#include "common/program.h"
#include "video/fan_out.h"
#include "video/packet_wire.h"
#include "video/video_fixture.h"
#include "video/video_output.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::uint64_t> g_allocated{0};
std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// The pair below is the whole of this program's operator new and delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) {
    g_allocated.fetch_add(size, std::memory_order_relaxed);
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vade::testing::NginxRtmpPeer;
using vade::testing::Program;
using vade::testing::TempDir;
namespace video = vade::video;
namespace vt = vade::video::test;

constexpr std::uint32_t kRunMs = 40;

const video::SharedBytes* payload_of(const video::VideoPacket& p) {
  if (const auto* f = std::get_if<video::VideoFrame>(&p)) return &f->payload;
  if (const auto* a = std::get_if<video::AudioFrame>(&p)) return &a->payload;
  return nullptr;
}

void fan_out_copies(const std::vector<vt::PacketRun>& runs, int n) {
  std::vector<video::VideoOutput> outputs;
  std::vector<video::PacketReceiver> receivers;
  std::vector<std::shared_ptr<video::OutputShared>> shared;
  for (int i = 0; i < n; ++i) {
    auto q = video::make_packet_queue();
    shared.push_back(std::make_shared<video::OutputShared>("bench-" + std::to_string(i)));
    outputs.emplace_back(std::move(q.sender), shared.back(), std::thread{});
    receivers.push_back(std::move(q.receiver));
  }
  video::VadeVideo vade(std::move(outputs));

  std::uint64_t frames = 0, payload_bytes = 0, copied = 0, owners_off = 0, packets = 0, dropped = 0;
  std::uint64_t allocated = 0, allocations = 0;
  for (const vt::PacketRun& run : runs) {
    const std::string_view body(reinterpret_cast<const char*>(run.body.data()), run.body.size());
    for (video::VideoPacket& packet : video::split_video_packets(body)) {
      ++packets;
      const video::SharedBytes* payload = payload_of(packet);
      const video::SharedBytes keep = payload != nullptr ? *payload : nullptr;
      g_allocated = 0;
      g_allocations = 0;
      g_counting = true;
      video::send_video_packet(vade, std::move(packet));
      g_counting = false;
      allocated += g_allocated;
      allocations += g_allocations;
      if (keep) {
        ++frames;
        payload_bytes += keep->size();
        // Held by each queue and by `keep`.
        if (keep.use_count() != n + 1) ++owners_off;
      }
      for (auto& r : receivers) {
        auto got = video::recv_video_packet(r, shared[&r - receivers.data()]->pending, 0ms);
        if (!got.packet) continue;
        const video::SharedBytes* q = payload_of(*got.packet);
        if (keep && q != nullptr && q->get() != keep.get()) copied += (*q)->size();
      }
    }
  }
  for (auto& s : shared) dropped += s->dropped;
  std::printf(
      "fan-out to %d queue(s), %llu packets (%llu frames, %.1f MB of payload): %.2f payload bytes copied "
      "per packet per destination; frames whose owners were not the %d queues and the caller: %llu; "
      "allocated by the fan-out: %.1f bytes in %.2f allocations per packet per destination; dropped %llu\n",
      n, static_cast<unsigned long long>(packets), static_cast<unsigned long long>(frames), payload_bytes / 1e6,
      static_cast<double>(copied) / static_cast<double>(std::max<std::uint64_t>(packets * n, 1)), n,
      static_cast<unsigned long long>(owners_off), static_cast<double>(allocated) / (packets * n),
      static_cast<double>(allocations) / (packets * n), static_cast<unsigned long long>(dropped));
  for (auto& o : vade.outputs) o.queue.close();
}

double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string status_line(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(name + ":")) return line.substr(name.size() + 1);
  }
  return "?";
}

double kb_to_mb(const std::string& field) { return std::atof(field.c_str()) / 1024.0; }

pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

bool on_air(const vt::VideoFixture& source, const std::vector<vt::PacketRun>& runs, int n) {
  NginxRtmpPeer nginx;
  nginx.start();
  if (!nginx.running()) {
    std::fprintf(stderr, "nginx did not start\n");
    return false;
  }
  TempDir root;
  Program program(root);
  std::filesystem::create_directories(program.data_dir());
  std::string list;
  for (int i = 0; i < n; ++i) {
    if (i > 0) list += ",";
    list += R"({"enabled":true,"name":"Bench )" + std::to_string(i) + R"(","kind":"custom","url":"rtmp://127.0.0.1:)" +
            std::to_string(nginx.rtmp_port()) + R"(/live","key":"program-)" + std::to_string(i) + "\"}";
  }
  vade::testing::write_bytes(program.data_dir() / "settings.json", R"({"video":{"destinations":[)" + list + "]}}");
  program.start();
  if (program.port() == 0) return false;
  const std::string rss_before = status_line(program.pid(), "VmRSS");
  const auto started = program.call(
      "video_start", R"({"meta":{"width":1280,"height":720,"fps":30,"video_kbps":2500,"audio_kbps":128}})");
  if (started.status != 200) {
    std::fprintf(stderr, "video_start: %s\n", started.body.c_str());
    return false;
  }

  // Both start together; each paces itself against its own clock.
  const double cpu0 = process_cpu_seconds(program.pid());
  std::vector<pid_t> peers;
  for (int i = 0; i < n; ++i) {
    peers.push_back(spawn({"ffmpeg", "-v", "error", "-nostdin", "-re", "-i", source.source().string(), "-c", "copy",
                           "-f", "flv", "rtmp://127.0.0.1:" + std::to_string(nginx.rtmp_port()) + "/live/peer-" +
                                            std::to_string(i)}));
  }
  const auto t0 = Clock::now();
  int failed_calls = 0;
  for (const vt::PacketRun& run : runs) {
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(run.until_ms));
    const auto r = program.call_raw(
        "video_packets", std::string_view(reinterpret_cast<const char*>(run.body.data()), run.body.size()));
    if (r.status != 200) ++failed_calls;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = process_cpu_seconds(program.pid()) - cpu0;
  const std::string hwm = status_line(program.pid(), "VmHWM");
  const std::string status = program.call("video_status").body;

  double peer_cpu = 0;
  for (pid_t p : peers) {
    int st = 0;
    rusage ru{};
    if (p > 0 && wait4(p, &st, 0, &ru) == p) {
      peer_cpu += ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    }
  }
  program.call("video_stop");

  std::printf("\n%d destination(s), %.1f s of paced runs every %u ms (%d failed calls)\n", n, wall, kRunMs,
              failed_calls);
  std::printf("  program CPU: %.2f s (%.3f s per destination)\n", cpu, cpu / n);
  std::printf("  peer CPU:    %.2f s for %d ffmpeg -re -c copy (%.3f s each)\n", peer_cpu, n, peer_cpu / n);
  if (peer_cpu > 0) std::printf("  ratio program / peer: %.2f\n", cpu / peer_cpu);
  std::printf("  program resident: %.1f MB before video_start, peak %.1f MB (VmHWM)\n", kb_to_mb(rss_before),
              kb_to_mb(hwm));
  std::printf("  status at the end: %s\n", status.c_str());
  for (int i = 0; i < n; ++i) {
    for (const std::string& key : {"program-" + std::to_string(i), "peer-" + std::to_string(i)}) {
      nginx.wait_ended(key, 1, 30s);
      const auto probed = vade::testing::probe(nginx.recording(key));
      const auto* v = probed.stream("video");
      const auto* a = probed.stream("audio");
      std::printf("  recorded %-10s %6.1f s, %zu picture / %zu sound frames, %.1f MB\n", key.c_str(),
                  probed.duration, v != nullptr ? v->packets.size() : 0, a != nullptr ? a->packets.size() : 0,
                  std::filesystem::exists(nginx.recording(key))
                      ? std::filesystem::file_size(nginx.recording(key)) / 1e6
                      : 0.0);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as each run ends
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts = {1, 2, 4};

  const vt::VideoFixture source(vt::FixtureOptions::bench());
  const auto runs = vt::packet_runs(source.packets(), kRunMs);
  std::printf("source: %ux%u at %u fps, %u kbit/s picture, %u kbit/s sound, %u s: %zu packets in %zu runs\n",
              source.options().width, source.options().height, source.options().fps, source.options().video_kbps,
              source.options().audio_kbps, source.options().seconds, source.packets().size(), runs.size());
  for (int n : counts) fan_out_copies(runs, n);
  for (int n : counts) {
    if (!on_air(source, runs, n)) return 1;
  }
  return 0;
}
