#include "broadcast/relay/relay.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "audio/deck/track.h"
#include "broadcast/relay/relay_stream.h"
#include "platform/text.h"
#include "platform/mutex.h"

namespace vade::broadcast {

namespace {

using namespace std::chrono_literals;

constexpr auto kRetryStep = 100ms;
constexpr int kRetrySteps = 30;

using SteadyClock = std::chrono::steady_clock;

// What the relay thread and the source under its decoder know of one
// connection. Only the stream's end or break, or kUndecodedLimit without
// sound once playing, ends a connection: a decoder failure while bytes
// still come is damaged data, which the decoder passes over to the next
// frame it can read (an ADTS stream's next header, say).
struct Watch {
  bool ended = false;  // the stream ended or broke (or the watch ended it)
  // Set once the stream plays: when sound last decoded.
  std::optional<SteadyClock::time_point> last_sound;

  bool undecoded_too_long() const { return last_sound && SteadyClock::now() - *last_sound > kUndecodedLimit; }
};

// The stream as the decoder reads it. It ends the stream itself once
// nothing has decoded for too long: a decoder searching bytes that hold no
// frame header keeps reading and never hands control back otherwise.
class WatchedSource final : public platform::ByteSource {
 public:
  WatchedSource(std::unique_ptr<platform::ByteSource> inner, std::shared_ptr<Watch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}

  long read(std::uint8_t* buf, std::size_t n) override {
    if (watch_->undecoded_too_long()) {
      watch_->ended = true;
      return -ETIMEDOUT;
    }
    const long got = inner_->read(buf, n);
    if (got <= 0 && n > 0) watch_->ended = true;
    return got;
  }

 private:
  std::unique_ptr<platform::ByteSource> inner_;
  std::shared_ptr<Watch> watch_;
};

// The 3 s before a new attempt, cut short by `stop`.
void wait_before_retry(const Relay& relay) {
  for (int i = 0; i < kRetrySteps && !relay.stop.load(); ++i) std::this_thread::sleep_for(kRetryStep);
}

// One connection: open, probe, decode until the stream ends or `stop`.
void relay_once(Relay& relay, std::vector<Relay::Frame>& scratch) {
  std::variant<RelayStream, std::string> opened = open_relay_stream(relay.link, 0, &relay.stop);
  if (auto* failure = std::get_if<std::string>(&opened)) {
    if (!relay.stop.load()) relay.set_status(*failure);
    return;
  }
  RelayStream& stream = std::get<RelayStream>(opened);
  const std::string hint = relay_decoder_hint(stream.content_type, relay.link);
  auto cell = std::make_shared<TitleCell>();
  auto watch = std::make_shared<Watch>();
  auto reader = std::make_unique<WatchedSource>(
      std::make_unique<IcyReader>(std::move(stream.reader), cell, stream.metaint), watch);

  audio::TrackOrMessage probed = audio::probe_track(std::move(reader), hint, audio::TrackNames{});
  if (auto* failure = std::get_if<std::string>(&probed)) {
    if (!relay.stop.load()) relay.set_status("Can't play that stream: " + *failure);
    return;
  }
  audio::OpenTrack& track = std::get<audio::OpenTrack>(probed);
  relay.rate.store(track.sample_rate);
  relay.set_status("On air");

  watch->last_sound = SteadyClock::now();
  while (!relay.stop.load()) {
    if (!audio::decode_next_packet(track, scratch)) {
      if (relay.stop.load()) return;
      if (!watch->ended && !watch->undecoded_too_long()) continue;
      relay.set_status("The stream stopped — reconnecting…");
      return;
    }
    watch->last_sound = SteadyClock::now();
    std::string title = cell->get();
    {
      platform::MutexLock lock(relay.title_mutex);
      if (title != relay.title_text) {
        relay.title_text = std::move(title);
        relay.title_count.fetch_add(1);
      }
    }
    relay.append(scratch);
    platform::MutexLock lock(relay.last_audio_mutex);
    relay.audio_at = std::chrono::steady_clock::now();
  }
}

}  // namespace

void run_relay(const std::shared_ptr<Relay>& relay) {
  std::vector<Relay::Frame> scratch;
  while (!relay->stop.load()) {
    relay_once(*relay, scratch);
    wait_before_retry(*relay);
  }
}

std::shared_ptr<Relay> start_relay(std::string_view link) {
  auto relay = std::make_shared<Relay>();
  relay->link = std::string(platform::trim(link));
  try {
    std::thread thread([relay] {
      // Thread names are cut to 15 bytes; a name that cannot be set is no error.
      pthread_setname_np(pthread_self(), "vorell-relay");
      run_relay(relay);
    });
    thread.detach();
  } catch (const std::system_error&) {
    // Stays "Connecting…": its holders see no sound and give up on it.
  }
  return relay;
}

}  // namespace vade::broadcast
