// One minute of the page's packet runs (30 pictures a second with a key
// frame every two seconds, AAC sound) split and fanned out to 1, 3 and 5
// destinations whose sender threads drain their queues. The same runs are
// also handed out with a private copy of each frame per destination, in
// the same process, to show what sharing a frame's payload saves. Prints
// the event-loop thread's CPU seconds for each.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "video/fan_out.h"
#include "video/packet_queue.h"
#include "video/packet_wire.h"

using namespace vade;
using namespace std::chrono_literals;

namespace {

constexpr int kSeconds = 60;
constexpr int kFps = 30;
constexpr std::size_t kKeyBytes = 60000;
constexpr std::size_t kDeltaBytes = 8000;
constexpr std::size_t kAacBytes = 400;

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_entry(std::string& run, std::uint8_t kind, bool key, std::uint32_t ts, std::size_t payload) {
  put_u32(run, static_cast<std::uint32_t>(6 + payload));
  run.push_back(static_cast<char>(kind));
  run.push_back(key ? 1 : 0);
  put_u32(run, ts);
  run.append(payload, '\x5a');
}

// One run per picture, with the sound frames encoded since the last one.
std::vector<std::string> page_runs() {
  std::vector<std::string> runs;
  std::uint32_t audio_ts = 0;
  for (int f = 0; f < kSeconds * kFps; ++f) {
    const auto ts = static_cast<std::uint32_t>(f * 1000 / kFps);
    std::string run;
    if (f == 0) {
      put_entry(run, 0, false, 0, 40);
      put_entry(run, 1, false, 0, 2);
    }
    put_entry(run, 2, f % (2 * kFps) == 0, ts, f % (2 * kFps) == 0 ? kKeyBytes : kDeltaBytes);
    for (; audio_ts <= ts; audio_ts += 21) put_entry(run, 3, false, audio_ts, kAacBytes);
    runs.push_back(std::move(run));
  }
  return runs;
}

struct Destinations {
  explicit Destinations(int count) {
    std::vector<video::VideoOutput> outputs;
    for (int i = 0; i < count; ++i) {
      video::PacketQueue q = video::make_packet_queue();
      auto shared = std::make_shared<video::OutputShared>("d");
      drains.emplace_back([r = std::move(q.receiver), shared]() mutable {
        while (!recv_video_packet(r, shared->pending, 100ms).closed) {
        }
      });
      outputs.emplace_back(std::move(q.sender), shared, std::thread{});
    }
    video.emplace(std::move(outputs), video::VideoMeta{});
  }
  ~Destinations() {
    video.reset();  // closes the queues
    for (auto& t : drains) t.join();
  }
  std::optional<video::VadeVideo> video;
  std::vector<std::thread> drains;
};

double shared_fan_out(const std::vector<std::string>& runs, int count) {
  Destinations d(count);
  const double before = bench::thread_cpu_seconds();
  for (const std::string& run : runs) {
    for (video::VideoPacket& p : video::split_video_packets(run)) {
      video::send_video_packet(*d.video, std::move(p), 10s);
    }
  }
  return bench::thread_cpu_seconds() - before;
}

// Every destination gets its own copy of every frame.
double copying_fan_out(const std::vector<std::string>& runs, int count) {
  Destinations d(count);
  const double before = bench::thread_cpu_seconds();
  for (const std::string& run : runs) {
    for (const video::VideoPacket& p : video::split_video_packets(run)) {
      for (video::VideoOutput& out : d.video->outputs) {
        video::VideoPacket copy = p;
        if (auto* f = std::get_if<video::VideoFrame>(&copy)) f->payload = video::share_bytes(*f->payload);
        if (auto* a = std::get_if<video::AudioFrame>(&copy)) a->payload = video::share_bytes(*a->payload);
        out.shared->pending.fetch_add(1);
        if (out.queue.send_within(copy, 10s) != video::Offer::accepted) out.shared->pending.fetch_sub(1);
      }
    }
  }
  return bench::thread_cpu_seconds() - before;
}

}  // namespace

int main() {
  const std::vector<std::string> runs = page_runs();
  std::size_t bytes = 0;
  for (const auto& r : runs) bytes += r.size();
  std::printf("%d s of packets: %zu runs, %.1f MB\n", kSeconds, runs.size(), bytes / 1e6);
  std::printf("destinations  shared payload (cpu s)  copy per destination (cpu s)\n");
  for (int count : {1, 3, 5}) {
    const double shared = shared_fan_out(runs, count);
    const double copied = copying_fan_out(runs, count);
    std::printf("%12d  %22.4f  %28.4f\n", count, shared, copied);
  }
}
