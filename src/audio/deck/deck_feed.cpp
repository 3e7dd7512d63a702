#include "audio/deck/deck_feed.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/mutex.h"
#include "platform/realtime.h"
#include "platform/spsc_ring.h"
#include "platform/wake_signal.h"

namespace vade::audio {

namespace detail {

struct FeedState {
  platform::SpscRing<FeedSlot> ring{kFeedSlots};
  std::atomic<std::uint64_t> starved{0};

  // Posted for the reader after a request is set under m, and by the
  // consumer when a quarter of the ring has become free.
  platform::WakeSignal wake;
  platform::Mutex m;
  std::condition_variable done;  // waiters for results and for a full ring
  bool stop GUARDED_BY(m) = false;
  bool load_pending GUARDED_BY(m) = false;
  std::uint64_t load_epoch GUARDED_BY(m) = 0;
  std::optional<OpenTrack> load_track GUARDED_BY(m);  // none: unload
  bool seek_pending GUARDED_BY(m) = false;
  std::uint64_t seek_epoch GUARDED_BY(m) = 0;
  double seek_seconds GUARDED_BY(m) = 0.0;
  std::uint64_t seek_target GUARDED_BY(m) = 0;
  // Tracks replaced before the reader took them, closed by the reader.
  std::vector<OpenTrack> to_close GUARDED_BY(m);
  // Newest request epoch dealt with (carried out or superseded).
  std::uint64_t handled GUARDED_BY(m) = 0;
  std::uint64_t seek_result_epoch GUARDED_BY(m) = 0;
  bool seek_result_ok GUARDED_BY(m) = false;
  // The reader is waiting with nothing to do; exhausted: no track, or the
  // end is queued.
  bool idle GUARDED_BY(m) = false;
  bool exhausted GUARDED_BY(m) = true;
  // A waiter wants the ring full now, not at the next quarter.
  bool top_up GUARDED_BY(m) = false;
};

}  // namespace detail

namespace {

using detail::FeedState;

// The reader sleeps while the ring is full. It starts decoding again only
// once a quarter of the ring is free, when the consumer wakes it, and then
// fills it up, so it wakes about once a second rather than once per slot;
// three quarters (about two seconds) stay queued.
constexpr std::size_t kRefillSlots = kFeedSlots / 4;

class Reader {
 public:
  explicit Reader(std::shared_ptr<FeedState> st) : st_(std::move(st)) {}

  void run() {
    for (;;) {
      Work work;
      std::vector<OpenTrack> closing;
      {
        platform::MutexLock lock(st_->m);
        for (;;) {
          if (st_->stop || st_->load_pending || st_->seek_pending || !st_->to_close.empty()) break;
          const std::size_t room = st_->ring.free_space();
          const bool eager = refilling_ || st_->top_up;
          if (track_ && !end_queued_ && room >= (eager ? 1 : kRefillSlots)) {
            refilling_ = true;
            break;
          }
          refilling_ = false;
          st_->top_up = false;
          st_->exhausted = !track_ || end_queued_;
          st_->idle = true;
          st_->done.notify_all();
          // A request or the consumer's post made after this unlock is
          // kept by the signal, so none is missed.
          lock.unlock();
          st_->wake.wait();
          lock.lock();
        }
        st_->idle = false;
        closing.swap(st_->to_close);
        if (st_->stop) {
          st_->load_track.reset();
          break;
        }
        if (st_->load_pending) {
          work.kind = Work::load;
          work.epoch = st_->load_epoch;
          work.track = std::move(st_->load_track);
          st_->load_track.reset();
          st_->load_pending = false;
        } else if (st_->seek_pending) {
          work.kind = Work::seek;
          work.epoch = st_->seek_epoch;
          work.seconds = st_->seek_seconds;
          work.target = st_->seek_target;
          st_->seek_pending = false;
        }
      }
      closing.clear();  // files are closed here, outside the lock

      switch (work.kind) {
        case Work::load:
          load(std::move(work.track), work.epoch);
          break;
        case Work::seek:
          seek(work.seconds, work.target, work.epoch);
          break;
        case Work::none:
          fill_one_slot();
          break;
      }
    }
    track_.reset();
  }

 private:
  struct Work {
    enum Kind { none, load, seek } kind = none;
    std::uint64_t epoch = 0;
    std::optional<OpenTrack> track;
    double seconds = 0.0;
    std::uint64_t target = 0;
  };

  void load(std::optional<OpenTrack> track, std::uint64_t epoch) {
    track_ = std::move(track);  // the previous track is closed here
    epoch_ = epoch;
    next_ = 0;
    decoded_.clear();
    used_ = 0;
    eof_ = false;
    end_queued_ = !track_;
    refilling_ = true;
    finish(epoch, std::nullopt);
  }

  // Coarse seek, then decode forward to the exact frame; slots of the new
  // epoch start there. A failed seek leaves everything as it was, so the
  // audio already queued still plays.
  void seek(double seconds, std::uint64_t target, std::uint64_t epoch) {
    if (!track_) {
      finish(epoch, false);
      return;
    }
    const std::optional<std::uint64_t> landing = seek_track(*track_, seconds);
    if (!landing) {
      finish(epoch, false);
      return;
    }
    epoch_ = epoch;
    next_ = *landing;
    decoded_.clear();
    used_ = 0;
    eof_ = false;
    end_queued_ = false;
    refilling_ = true;
    while (next_ < target) {
      if (!decode_next_packet(*track_, decoded_)) {
        decoded_.clear();
        used_ = 0;
        eof_ = true;
        break;
      }
      const std::uint64_t n = decoded_.size();
      if (next_ + n > target) {
        used_ = static_cast<std::size_t>(target - next_);
        next_ = target;
        break;
      }
      used_ = decoded_.size();
      next_ += n;
    }
    finish(epoch, true);
  }

  void finish(std::uint64_t epoch, std::optional<bool> seek_ok) {
    platform::MutexLock lock(st_->m);
    st_->handled = std::max(st_->handled, epoch);
    if (seek_ok) {
      st_->seek_result_epoch = epoch;
      st_->seek_result_ok = *seek_ok;
    }
    st_->done.notify_all();
  }

  void fill_one_slot() {
    FeedSlot* slot = st_->ring.back();
    if (!slot || !track_ || end_queued_) return;
    slot->epoch = epoch_;
    slot->start = next_;
    slot->count = 0;
    slot->end = false;
    while (slot->count < kFeedSlotFrames) {
      if (used_ == decoded_.size()) {
        if (eof_ || !decode_next_packet(*track_, decoded_)) {
          eof_ = true;
          slot->end = true;
          break;
        }
        used_ = 0;
        continue;
      }
      const std::size_t n = std::min(decoded_.size() - used_, kFeedSlotFrames - slot->count);
      std::copy_n(decoded_.begin() + static_cast<std::ptrdiff_t>(used_), n, slot->frames.begin() + slot->count);
      used_ += n;
      slot->count += static_cast<std::uint32_t>(n);
      next_ += n;
    }
    end_queued_ = slot->end;
    st_->ring.commit();
  }

  std::shared_ptr<FeedState> st_;
  std::optional<OpenTrack> track_;
  // The packet being queued and how much of it is already in slots.
  std::vector<StereoFrame> decoded_;
  std::size_t used_ = 0;
  std::uint64_t next_ = 0;
  std::uint64_t epoch_ = 0;
  bool eof_ = false;
  bool end_queued_ = true;
  // Filling the ring up after it had a quarter free (or was emptied).
  bool refilling_ = false;
};

}  // namespace

DeckFeed::DeckFeed(DeckFeed&& other) noexcept
    : state_(std::move(other.state_)),
      thread_(std::move(other.thread_)),
      play_epoch_(other.play_epoch_),
      want_epoch_(other.want_epoch_) {}

DeckFeed& DeckFeed::operator=(DeckFeed&& other) noexcept {
  if (this != &other) {
    stop();
    state_ = std::move(other.state_);
    thread_ = std::move(other.thread_);
    play_epoch_ = other.play_epoch_;
    want_epoch_ = other.want_epoch_;
  }
  return *this;
}

DeckFeed::~DeckFeed() { stop(); }

void DeckFeed::start() {
  state_ = std::make_shared<FeedState>();
  thread_ = std::thread([st = state_] {
    pthread_setname_np(pthread_self(), "vorell-reader");
    // Before the first request is read: the answer may take a trip to the
    // system bus. The reader sleeps whenever its ring is full.
    platform::make_this_thread_realtime(platform::AudioThread::reader);
    Reader(st).run();
  });
}

void DeckFeed::stop() {
  if (!state_) return;
  {
    platform::MutexLock lock(state_->m);
    state_->stop = true;
  }
  state_->wake.post();
  state_->done.notify_all();
  if (thread_.joinable()) thread_.join();
  state_.reset();
}

void DeckFeed::load(OpenTrack track) {
  if (!state_) start();
  const std::uint64_t epoch = ++want_epoch_;
  {
    platform::MutexLock lock(state_->m);
    if (state_->load_track) state_->to_close.push_back(std::move(*state_->load_track));
    state_->load_track = std::move(track);
    state_->load_pending = true;
    state_->load_epoch = epoch;
    state_->seek_pending = false;  // superseded
  }
  state_->wake.post();
  play_epoch_ = epoch;
  front();  // frees the ring of what will never play
}

void DeckFeed::unload() {
  if (!state_) return;
  const std::uint64_t epoch = ++want_epoch_;
  {
    platform::MutexLock lock(state_->m);
    if (state_->load_track) state_->to_close.push_back(std::move(*state_->load_track));
    state_->load_track.reset();
    state_->load_pending = true;
    state_->load_epoch = epoch;
    state_->seek_pending = false;
  }
  state_->wake.post();
  play_epoch_ = epoch;
  front();  // frees the ring of what will never play
}

SeekTicket DeckFeed::post_seek(double seconds, std::uint64_t target) {
  if (!state_) start();
  const std::uint64_t epoch = ++want_epoch_;
  {
    platform::MutexLock lock(state_->m);
    state_->seek_pending = true;
    state_->seek_epoch = epoch;
    state_->seek_seconds = seconds;
    state_->seek_target = target;
  }
  state_->wake.post();
  return SeekTicket{state_, epoch, seconds, target};
}

void DeckFeed::play_epoch_of(const SeekTicket& ticket) {
  play_epoch_ = ticket.epoch;
  front();  // frees the ring of what will never play
}

const FeedSlot* DeckFeed::front() {
  if (!state_) return nullptr;
  for (;;) {
    const FeedSlot* slot = state_->ring.front();
    if (!slot || slot->epoch > play_epoch_) return nullptr;
    if (slot->epoch == play_epoch_) return slot;
    pop();
  }
}

void DeckFeed::pop() {
  // The reader sleeps until a quarter of the ring is free: wake it when
  // this pop makes it so, once per refill rather than for every slot.
  const std::size_t free_before = state_->ring.free_space();
  state_->ring.pop();
  if (free_before < kRefillSlots && free_before + 1 >= kRefillSlots) state_->wake.post();
}

void DeckFeed::count_starved() {
  if (state_) state_->starved.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t DeckFeed::starved() const {
  return state_ ? state_->starved.load(std::memory_order_relaxed) : 0;
}

SeekOutcome wait_seek(const SeekTicket& ticket) {
  FeedState& st = *ticket.state;
  platform::MutexLock lock(st.m);
  lock.wait(st.done, [&]() REQUIRES(st.m) { return st.stop || st.handled >= ticket.epoch; });
  if (st.seek_result_epoch != ticket.epoch) return SeekOutcome::superseded;
  return st.seek_result_ok ? SeekOutcome::landed : SeekOutcome::failed;
}

bool wait_fed(const DeckFeed& feed, std::chrono::milliseconds timeout) {
  if (!feed.state_) return true;
  FeedState& st = *feed.state_;
  platform::MutexLock lock(st.m);
  st.top_up = true;
  st.wake.post();
  return lock.wait_for(st.done, timeout, [&]() REQUIRES(st.m) {
    return !st.stop && !st.load_pending && !st.seek_pending && st.idle &&
           (st.exhausted || st.ring.free_space() == 0);
  });
}

}  // namespace vade::audio
