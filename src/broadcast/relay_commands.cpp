/*
 * Implements the relay test and preview commands as polling waits on a freshly started relay.
 * Every 150 ms they check the elapsed time, then the buffered sound, then the relay's status. So
 * in one round a time-out wins over sound, and sound wins over a failure. relay_test always stops
 * its relay before answering. relay_listen hands a relay that produced sound to the mixer's
 * preview deck, taking the preview lock only after the wait.
 */
#include "broadcast/relay_commands.h"

#include <thread>
#include <utility>

#include "json/args.h"
#include "json/writer.h"

namespace vade::broadcast {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kPoll = 150ms;
// Both waits count from just after the relay is started.
constexpr auto kGiveUp = 12s;
// A failure status counts only after this long: a quick first failure may
// still turn into sound on the next attempt.
constexpr auto kFailureGrace = 2s;
// relay_test needs strictly more than this buffered, while relay_listen_wait accepts exactly
// kListenSound.
constexpr double kTestSound = 0.5;   // s
constexpr double kListenSound = 1.0;  // s

constexpr std::string_view kConnecting = "Connecting…";
constexpr std::string_view kOnAir = "On air";
constexpr std::string_view kNoSound = "No sound arrived in 12 seconds. Check the link.";

struct UrlArgs {
  std::string url;
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("url", self.url);
  }
};

json::Answer text_answer(std::string_view text) {
  std::string out;
  json::append_escaped(out, text);
  return json::Answer::json_text(std::move(out));
}

// Any status besides the two progress texts counts as failing, so the relay's own error text
// becomes the command's error.
bool failing(const std::string& status) { return status != kConnecting && status != kOnAir; }

// Takes the preview's relay off its deck; the caller holds the preview.
void clear_preview_relay(audio::PreviewDeck& preview) {
  audio::Deck& deck = preview.deck;
  if (!deck.relay) return;
  // Playing and meta are cleared and request_stop is sent while the deck still holds the relay,
  // before its pointer is dropped.
  deck.playing = false;
  deck.meta.reset();
  deck.relay->request_stop();
  deck.relay.reset();
}

}  // namespace

json::Answer relay_test(std::string_view url) {
  const std::shared_ptr<Relay> relay = start_relay(url);
  const Clock::time_point started = Clock::now();
  for (;;) {
    std::this_thread::sleep_for(kPoll);
    const auto passed = Clock::now() - started;
    // At the limit a relay still Connecting gets the no-sound text; any other status is returned
    // as the error.
    if (passed >= kGiveUp) {
      relay->request_stop();
      const std::string status = relay->status();
      return json::Answer::error(status == kConnecting ? std::string(kNoSound) : status);
    }
    if (relay->buffered_seconds() > kTestSound) {
      relay->request_stop();
      const std::string title = relay->title();
      return text_answer(title.empty() ? "Works! The stream is playing." : "Works! Playing now: " + title);
    }
    const std::string status = relay->status();
    // A failing status in the first 2 s is ignored; e.g. a refusal at 1 s that clears on the next
    // attempt still leads to sound.
    if (passed > kFailureGrace && failing(status)) {
      relay->request_stop();
      return json::Answer::error(status);
    }
  }
}

std::optional<std::string> relay_listen_wait(const Relay& relay) {
  const Clock::time_point started = Clock::now();
  for (;;) {
    std::this_thread::sleep_for(kPoll);
    const auto passed = Clock::now() - started;
    if (passed >= kGiveUp) return std::string(kNoSound);
    if (relay.buffered_seconds() >= kListenSound) return std::nullopt;
    const std::string status = relay.status();
    if (passed > kFailureGrace && failing(status)) return status;
  }
}

json::Answer relay_listen(audio::Mixer& mixer, std::string_view url) {
  std::shared_ptr<Relay> relay = start_relay(url);
  // The wait runs before the preview lock is taken, so no network wait holds it.
  if (std::optional<std::string> failure = relay_listen_wait(*relay)) {
    relay->request_stop();
    return json::Answer::error(*failure);
  }
  // The title is read before the relay is moved into the deck.
  const std::string title = relay->title();
  {
    auto preview = mixer.preview.lock();
    // A relay the preview already held is stopped first.
    clear_preview_relay(*preview);
    audio::load_relay_deck(preview->deck, std::move(relay), "Preview");
    preview->deck.volume = 1.0f;
    audio::play_deck(preview->deck);
    // The deadline is 15 s on the mixer's clock; relay_listen_stop clears it.
    preview->deadline = audio::MixerClock::now() + kRelayPreviewLength;
  }
  return text_answer(title.empty()
                         ? "Works! Playing in your speakers for 15 seconds (not on air)."
                         : "Works! Now playing: " + title + " — in your speakers for 15 seconds (not on air).");
}

json::Answer relay_listen_stop(audio::Mixer& mixer) {
  auto preview = mixer.preview.lock();
  clear_preview_relay(*preview);
  preview->deadline.reset();
  return json::Answer::null();
}

void register_relay_commands(json::CommandRegistry& registry, std::shared_ptr<audio::Mixer> mixer) {
  json::bind_command<UrlArgs>(registry, "relay_test", [](const UrlArgs& a) { return relay_test(a.url); });
  json::bind_command<UrlArgs>(registry, "relay_listen", [mixer](const UrlArgs& a) {
    // Without a mixer only the preview commands answer not_available_yet; relay_test needs none.
    return mixer ? relay_listen(*mixer, a.url) : json::not_available_yet();
  });
  json::bind_command<json::NoArgs>(registry, "relay_listen_stop", [mixer](const json::NoArgs&) {
    return mixer ? relay_listen_stop(*mixer) : json::not_available_yet();
  });
}

}  // namespace vade::broadcast
