// The reader that feeds one player: a thread of its own that owns the
// player's open track, decodes ahead into a fixed ring of slots (about two
// seconds), and carries out load and seek requests, so the mixer thread
// never touches a file.
//
// Every slot carries the epoch of the request it answers. A load or seek
// takes a new epoch; the consumer plays slots of the epoch it was told to
// play, throws away older ones and waits (silence) for newer ones.
//
// Thread rules:
// - The handle lives in its Deck; every member function is called with the
//   deck's lock held (or on a deck nobody shares). They take the reader's
//   own mutex for a few microseconds at most, never the deck's.
// - front/pop/discard_stale/count_starved are the consumer side: the mixer
//   thread while rendering, or a command applying a seek. The reader sleeps
//   while its ring is full; the pop that frees a quarter of the ring wakes
//   it with a post that never waits (a system call only then).
// - wait_seek and wait_fed are called WITHOUT the deck's lock: they wait on
//   the reader's own condition variable.
// - The reader thread starts at the first load and ends (closing its track)
//   when the handle is destroyed; tracks are only ever closed on it. It asks
//   for real-time priority as it starts (platform/realtime.h).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "audio/deck/resampler.h"
#include "audio/deck/track.h"

namespace vade::audio {

inline constexpr std::size_t kFeedSlotFrames = 1024;
// 128 × 1024 frames: about 2.7 s at 48 kHz.
inline constexpr std::size_t kFeedSlots = 128;

struct FeedSlot {
  std::uint64_t epoch = 0;
  // Source frame index of frames[0], counted from the track's start.
  std::uint64_t start = 0;
  std::uint32_t count = 0;
  // The stream ends after these frames.
  bool end = false;
  std::array<StereoFrame, kFeedSlotFrames> frames{};
};

enum class SeekOutcome { landed, failed, superseded };

namespace detail {
struct FeedState;
}

// A posted seek: what the command waits for and then applies.
struct SeekTicket {
  std::shared_ptr<detail::FeedState> state;
  std::uint64_t epoch = 0;
  // The clamped target in seconds and in source frames.
  double seconds = 0.0;
  std::uint64_t target = 0;
};

class DeckFeed {
 public:
  DeckFeed() = default;
  DeckFeed(DeckFeed&& other) noexcept;
  DeckFeed& operator=(DeckFeed&& other) noexcept;
  DeckFeed(const DeckFeed&) = delete;
  DeckFeed& operator=(const DeckFeed&) = delete;
  // Stops the reader and waits for it to end.
  ~DeckFeed();

  // Hands `track` to the reader, to be played from its start; what was
  // queued before is dropped. Starts the reader at the first call.
  void load(OpenTrack track);
  // Lets go of the track (closed on the reader); nothing plays any more.
  void unload();
  // Asks the reader to seek to `target` (frames) / `seconds`. The epoch
  // played so far goes on until finish_seek applies the result.
  SeekTicket post_seek(double seconds, std::uint64_t target);
  // Whether `ticket` is still the newest request, so its result may apply.
  bool is_newest(const SeekTicket& ticket) const { return ticket.epoch == want_epoch_; }
  // Plays the ticket's epoch from now on and drops older slots.
  void play_epoch_of(const SeekTicket& ticket);

  // ---- consumer
  // The next slot to play, with older slots thrown away; null when nothing
  // of the current epoch is queued yet.
  const FeedSlot* front();
  void pop();
  void count_starved();

  // Blocks per reader-fed player that found nothing to play.
  std::uint64_t starved() const;

 private:
  friend SeekOutcome wait_seek(const SeekTicket& ticket);
  friend bool wait_fed(const DeckFeed& feed, std::chrono::milliseconds timeout);
  void start();
  void stop();

  std::shared_ptr<detail::FeedState> state_;
  std::thread thread_;
  // The epoch the consumer plays and the newest one requested.
  std::uint64_t play_epoch_ = 0;
  std::uint64_t want_epoch_ = 0;
};

// Waits (without any deck lock) until the reader has dealt with the seek.
SeekOutcome wait_seek(const SeekTicket& ticket);

// Waits until the reader has nothing left to do for now: its ring is full,
// the end is queued, or it holds no track. For tests and benchmarks that
// render faster than real time; false on time-out.
bool wait_fed(const DeckFeed& feed,
              std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

}  // namespace vade::audio
