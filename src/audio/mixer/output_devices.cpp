// The output device watcher: a thread of its own keeps the last device list,
// so the mixer thread reads a list and never waits on the audio server.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "audio/mixer/output.h"
#include "platform/pulse.h"
#include "platform/mutex.h"

namespace vade::audio {

namespace {

// Besides the server's change events, the list is read again this often.
constexpr std::chrono::milliseconds kRefreshPeriod{1000};

SampleFormat sample_format(platform::PulseSample format) {
  switch (format) {
    case platform::PulseSample::s16: return SampleFormat::i16;
    case platform::PulseSample::s32: return SampleFormat::i32;
    case platform::PulseSample::f32: return SampleFormat::f32;
  }
  return SampleFormat::other;
}

OutputDeviceList device_list(const platform::PulseSinkList& sinks) {
  OutputDeviceList list;
  list.readable = true;
  for (const platform::PulseSink& sink : sinks.sinks) {
    const OutputFormat format{sink.format.rate, sink.format.channels,
                             sample_format(sink.format.sample)};
    // The server converts any rate it accepts to the sink's own, so the
    // sink's layout and format are offered at every such rate.
    const OutputConfigRange range{format.channels, format.format, 1, platform::pulse_max_rate()};
    OutputDeviceInfo device{sink.name, sink.description, format, {range}};
    if (!sinks.default_sink.empty() && sink.name == sinks.default_sink) {
      list.default_index = list.devices.size();
    }
    list.devices.push_back(std::move(device));
  }
  return list;
}

class DeviceWatcher {
 public:
  DeviceWatcher() : latest_(std::make_shared<const OutputDeviceList>()) {}

  ~DeviceWatcher() {
    {
      platform::MutexLock lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void start() {
    std::call_once(started_, [this] {
      thread_ = std::thread([this] { run(); });
      // The first list is there before anyone chooses a device.
      platform::MutexLock lock(mutex_);
      lock.wait(served_, [this]() REQUIRES(mutex_) { return listed_; });
    });
  }

  std::shared_ptr<const OutputDeviceList> latest() {
    start();
    platform::MutexLock lock(mutex_);
    return latest_;
  }

  std::shared_ptr<const OutputDeviceList> refresh() {
    start();
    platform::MutexLock lock(mutex_);
    const std::uint64_t wanted = ++requested_gen_;
    wake_.notify_all();
    lock.wait(served_, [&]() REQUIRES(mutex_) { return served_request_ >= wanted || stop_; });
    return latest_;
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "vorell-devices");
    std::unique_ptr<platform::PulseConnection> connection;
    for (;;) {
      std::uint64_t serving;
      {
        platform::MutexLock lock(mutex_);
        if (stop_) return;
        serving = requested_gen_;
        changed_ = false;
      }
      if (connection && !connection->alive()) connection.reset();
      if (!connection) {
        connection = platform::PulseConnection::connect("VORELL Vade", "vorell-devpulse");
        if (connection &&
            !connection->watch(platform::PulseWatch::sinks, [this] { on_change(); })) {
          connection.reset();
        }
      }
      std::optional<platform::PulseSinkList> sinks;
      if (connection) sinks = connection->list_sinks();
      if (!sinks) connection.reset();
      auto list = std::make_shared<const OutputDeviceList>(sinks ? device_list(*sinks)
                                                                 : OutputDeviceList{});
      platform::MutexLock lock(mutex_);
      latest_ = std::move(list);
      listed_ = true;
      served_request_ = serving;
      served_.notify_all();
      lock.wait_for(wake_, kRefreshPeriod, [this]() REQUIRES(mutex_) {
        return stop_ || changed_ || requested_gen_ > served_request_;
      });
    }
  }

  // On the connection's thread: a sink or the default changed.
  void on_change() {
    {
      platform::MutexLock lock(mutex_);
      changed_ = true;
    }
    wake_.notify_all();
  }

  std::once_flag started_;
  std::thread thread_;
  platform::Mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable served_;
  std::shared_ptr<const OutputDeviceList> latest_ GUARDED_BY(mutex_);
  bool stop_ GUARDED_BY(mutex_) = false;
  bool changed_ GUARDED_BY(mutex_) = false;
  bool listed_ GUARDED_BY(mutex_) = false;
  // refresh() asks for a list read after its request: the request number
  // taken at the start of the last finished read.
  std::uint64_t requested_gen_ GUARDED_BY(mutex_) = 0;
  std::uint64_t served_request_ GUARDED_BY(mutex_) = 0;
};

DeviceWatcher& watcher() {
  static DeviceWatcher instance;
  return instance;
}

}  // namespace

void start_output_device_watcher() { watcher().start(); }

std::shared_ptr<const OutputDeviceList> latest_output_devices() { return watcher().latest(); }

std::shared_ptr<const OutputDeviceList> refresh_output_devices() { return watcher().refresh(); }

}  // namespace vade::audio
