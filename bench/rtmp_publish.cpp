// The RTMP publisher sending a recorded live stream (1280x720 H.264 at 30
// fps and 2500 kbit/s, AAC at 128 kbit/s, made by ffmpeg at the start) as
// fast as it takes it to nginx's RTMP module on loopback, against
// `ffmpeg -c copy -f flv` publishing the same file to the same server, in
// the same run. Prints the CPU seconds of the publisher's thread, of
// ffmpeg, and of nginx while it took each stream.
//
//   bench_rtmp_publish [seconds of stream]
//
// Needs ffmpeg and nginx with libnginx-mod-rtmp. The file's FLV tags are
// read into packets before the clock starts; feeding the queue runs on
// the main thread and is not counted.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "video/packet_queue.h"
#include "video/rtmp_session.h"

// The spawned nginx gets this process's own environment through posix_spawnp below.
extern char** environ;

namespace {

using namespace vade::video;
using vade::bench::children_cpu_seconds;
using vade::bench::run_tool;

// The generated nginx.conf loads the RTMP module from this path with load_module.
const char* const kRtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";

// Asks the kernel for a free loopback port by binding to port 0 (sin_port is left zeroed) and
// reading back the port it chose. The socket is closed before nginx binds that same port.
std::uint16_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// True once something accepts a TCP connection on the loopback port. Used to poll until nginx
// listens.
bool port_open(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// utime + stime of a running process, from /proc.
double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may itself hold spaces or ')', so fields are split only after
  // the last ')'.
  const std::size_t close_paren = text.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::vector<std::string> fields;
  // The +2 skips ") ", so fields[0] is the state letter.
  std::size_t at = close_paren + 2;
  while (at < text.size()) {
    const std::size_t end = text.find(' ', at);
    fields.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  // Fields from the state on: utime and stime are the 12th and 13th.
  if (fields.size() < 13) return 0;
  // For example, fields[11] = 150 and fields[12] = 50 ticks at 100 ticks per second give 2.0 s.
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU time used so far by thread t alone, read from its own CPU clock. Returns 0 when the clock
// can't be had.
double thread_cpu_seconds_of(std::thread& t) {
  clockid_t id{};
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Reads n bytes at `at` as a big-endian number; for example, 00 01 02 with n = 3 gives 258.
// Callers check the range first.
std::uint32_t be(const std::vector<std::uint8_t>& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

// The FLV file's H.264 and AAC tags as packets.
std::vector<VideoPacket> read_flv(const std::string& path, std::uint64_t& payload_bytes) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<VideoPacket> out;
  // The FLV header holds its own length as 4 big-endian bytes at offset 5. The +4 skips the
  // PreviousTagSize field after it, so a 9-byte header puts the first tag at 13. A file shorter
  // than 9 bytes yields no tags.
  std::size_t at = f.size() >= 9 ? be(f, 5, 4) + 4 : f.size();
  // Each tag header is 11 bytes: the type, a 3-byte size, a 3-byte timestamp with an extended high
  // byte, and a 3-byte stream id.
  while (at + 11 <= f.size()) {
    const std::uint8_t type = f[at];
    const std::size_t size = be(f, at + 1, 3);
    // The extended byte supplies bits 24 to 31 of the millisecond timestamp.
    const std::uint32_t ts = be(f, at + 4, 3) | (std::uint32_t{f[at + 7]} << 24);
    const std::size_t data = at + 11;
    // A truncated last tag ends the read.
    if (data + size > f.size()) break;
    const std::vector<std::uint8_t> body(f.begin() + static_cast<std::ptrdiff_t>(data),
                                         f.begin() + static_cast<std::ptrdiff_t>(data + size));
    // A video tag (type 9) with codec id 7 in the low nibble. The 5 skipped bytes are the codec
    // byte, the packet type and the 3-byte composition time. Packet type 0 is the decoder
    // configuration; 1 is a frame, a keyframe when the high nibble is 1.
    if (type == 9 && size > 5 && (body[0] & 0x0F) == 7) {
      Bytes rest(body.begin() + 5, body.end());
      payload_bytes += rest.size();
      if (body[1] == 0) out.emplace_back(AvcConfig{std::move(rest)});
      if (body[1] == 1) out.emplace_back(VideoFrame{(body[0] >> 4) == 1, ts, share_bytes(std::move(rest))});
    } else if (type == 8 && size > 2 && (body[0] >> 4) == 10) {
      // An audio tag (type 8) with sound format 10 in the high nibble. The 2 skipped bytes are the
      // format byte and the packet type: 0 for configuration, 1 for a raw frame.
      Bytes rest(body.begin() + 2, body.end());
      payload_bytes += rest.size();
      if (body[1] == 0) out.emplace_back(AacConfig{std::move(rest)});
      if (body[1] == 1) out.emplace_back(AudioFrame{ts, share_bytes(std::move(rest))});
    }
    // The +4 skips the PreviousTagSize after each tag's body.
    at = data + size + 4;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Defaults to 120 s. It is also the length ffmpeg encodes.
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
  char dir_template[] = "/tmp/vade-rtmp-bench-XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
  const std::string dir = mkdtemp(dir_template);
  const std::string flv = dir + "/in.flv";

  // Test-pattern video and a sine tone, with a keyframe every 60 frames (2 s at 30 fps). A nonzero
  // exit ends the run.
  if (run_tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
           "testsrc2=size=1280x720:rate=30", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t",
           std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "2500k", "-maxrate",
           "2500k", "-bufsize", "5000k", "-g", "60", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-ac",
           "2", "-f", "flv", flv}) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the stream\n");
    return 1;
  }
  std::uint64_t payload = 0;
  // Parsed before any clock starts, so neither side's timing includes file reading.
  const std::vector<VideoPacket> packets = read_flv(flv, payload);

  const std::uint16_t port = free_port();
  // daemon off and master_process off keep nginx as one process, the spawned pid itself. So /proc
  // of that pid covers the RTMP work, and waitpid can reap it.
  std::ofstream(dir + "/nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                                     << "error_log " << dir << "/error.log;\npid " << dir << "/nginx.pid;\n"
                                     << "load_module " << kRtmpModule << ";\n"
                                     << "events { worker_connections 64; }\n"
                                     << "rtmp { server { listen 127.0.0.1:" << port
                                     << "; chunk_size 4096; application live { live on; } } }\n";
  const std::string conf = dir + "/nginx.conf";
  const std::string errlog = dir + "/error.log";
  // The argv for posix_spawnp must end in nullptr. -p makes the temp folder nginx's prefix.
  std::vector<char*> nginx_argv = {const_cast<char*>("nginx"), const_cast<char*>("-p"), const_cast<char*>(dir.c_str()),
                                   const_cast<char*>("-e"), const_cast<char*>(errlog.c_str()), const_cast<char*>("-c"),
                                   const_cast<char*>(conf.c_str()), nullptr};
  pid_t nginx = 0;
  if (posix_spawnp(&nginx, "nginx", nullptr, nullptr, nginx_argv.data(), environ) != 0) {
    std::fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  // Waits at most 200 × 50 ms = 10 s for nginx to accept connections; the run goes on either way.
  for (int i = 0; i < 200 && !port_open(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // Ours.
  RtmpTarget target{"bench", "127.0.0.1", port, false, "live", rtmp_tc_url(false, "127.0.0.1", port, "live"), "ours"};
  // The receiving end moves into the sender thread, and main keeps q.sender to feed it.
  PacketQueue q = make_packet_queue();
  auto shared = std::make_shared<OutputShared>("bench");
  // The lambda is mutable so that receiver can be moved into rtmp_session.
  std::thread sender([&, receiver = std::move(q.receiver)]() mutable {
    rtmp_session(target, VideoMeta{1280, 720, 30, 2500, 128}, std::move(receiver), shared);
  });
  // Polls every 5 ms until the session reports OutputState::vade. Error or reconnecting terminates
  // nginx and ends the run before anything is measured.
  for (;;) {
    const OutputStatus now = *shared->status.lock();
    if (now.state == OutputState::vade) break;
    if (now.state == OutputState::error || now.state == OutputState::reconnecting) {
      std::fprintf(stderr, "publish failed: %s\n", now.message.c_str());
      kill(nginx, SIGTERM);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The baselines come after the session is up, so connecting is not counted.
  const double nginx_before = process_cpu_seconds(nginx);
  const double ours_before = thread_cpu_seconds_of(sender);
  const auto wall_start = std::chrono::steady_clock::now();
  for (VideoPacket p : packets) {
    // pending is raised before each send; the loop after this one waits for it to fall back to
    // zero before any clock is read.
    shared->pending.fetch_add(1);
    q.sender.send_within(p, std::chrono::seconds(30));
  }
  while (shared->pending.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Read before join, since a thread's CPU clock can't be used once the thread is joined.
  const double ours = thread_cpu_seconds_of(sender) - ours_before;
  const double ours_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const double nginx_ours = process_cpu_seconds(nginx) - nginx_before;
  shared->stop = true;
  sender.join();

  // ffmpeg, the same file.
  const double nginx_before_peer = process_cpu_seconds(nginx);
  // The rise in children's CPU across run_tool is taken as ffmpeg's time.
  const double children_before = children_cpu_seconds();
  const auto peer_start = std::chrono::steady_clock::now();
  const int rc = run_tool({"ffmpeg", "-hide_banner", "-loglevel", "error", "-i", flv, "-c", "copy", "-f", "flv",
                      "rtmp://127.0.0.1:" + std::to_string(port) + "/live/peer"});
  const double peer = children_cpu_seconds() - children_before;
  const double peer_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - peer_start).count();
  // The 200 ms pause lets nginx finish with the closed stream before its CPU is read again.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double nginx_peer = process_cpu_seconds(nginx) - nginx_before_peer;

  // nginx is reaped before its prefix folder is removed.
  kill(nginx, SIGTERM);
  waitpid(nginx, nullptr, 0);
  run_tool({"rm", "-rf", dir});

  std::printf("%zu packets, %.1f MB of payload, %d s of stream\n", packets.size(), payload / 1e6, seconds);
  std::printf("publisher thread: %.3f CPU s (%.2f s wall); nginx meanwhile %.3f CPU s\n", ours, ours_wall, nginx_ours);
  std::printf("ffmpeg -c copy:   %.3f CPU s (%.2f s wall, exit %d); nginx meanwhile %.3f CPU s\n", peer, peer_wall,
              rc, nginx_peer);
  // Below 1 means the publisher used less CPU than ffmpeg. Prints 0 when ffmpeg's time reads as
  // zero, rather than dividing by it.
  std::printf("ratio publisher/ffmpeg: %.2f\n", peer > 0 ? ours / peer : 0.0);
  return 0;
}
