/*
 * Holds the rules of the AutoDJ queue: which position plays next, in order or shuffled, and how
 * queue.json is built, saved and read back at start. Each change below first updates the index,
 * the played set, the name or the songs, then calls choose_next_index, then saves, so what is
 * saved and snapshotted is the finished state. Saves go through queue_image, which yields nothing
 * without a path. save_queue waits on the writer and hand_over_queue_save does not; both write on
 * the caller's thread when the queue has no writer. The shuffle draws from random_state, which
 * xorshift64 advances.
 */
#include "library/queue.h"

#include <sys/stat.h>

#include <chrono>
#include <system_error>
#include <utility>

#include "json/value.h"
#include "library/playlist_file.h"
#include "library/song_paths.h"
#include "platform/state_file.h"
#include "platform/text.h"

namespace vade::library {

namespace {

namespace fs = std::filesystem;

// Shifts of 13, 7 and 17 map a nonzero state to a nonzero one, which is why the state must never
// be 0; from state 1 the next value is 1082269761.
std::uint64_t xorshift64(std::uint64_t& state) {
  std::uint64_t x = state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  state = x;
  return x;
}

// The bad-file flag goes into this image and is cleared at once, so only the first save after
// start keeps the unreadable file aside.
std::optional<QueueImage> queue_image(Queue& queue) {
  if (!queue.path) return std::nullopt;
  QueueImage image{*queue.path, saved_queue_json(queue), queue.keep_bad_file};
  queue.keep_bad_file = false;
  return image;
}

}  // namespace

// Setting the lowest bit makes the seed odd and so never 0: 1000 gives 1001, and 1001 stays 1001.
std::uint64_t seed_from_clock(std::int64_t nanoseconds_since_1970) {
  if (nanoseconds_since_1970 < 0) return 1;
  return static_cast<std::uint64_t>(nanoseconds_since_1970) | 1;
}

Queue default_queue() {
  Queue queue;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  queue.random_state =
      seed_from_clock(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
  return queue;
}

// In order, nothing played yet gives 0, otherwise the following position; after the last one it
// gives 0 with repeat and none without. With 3 songs and index 2, next is 0 only when repeat is
// on.
void choose_next_index(Queue& queue) {
  const std::size_t n = queue.songs.size();
  if (n == 0) {
    queue.next.reset();
    return;
  }
  if (!queue.shuffle) {
    if (!queue.index) {
      queue.next = 0;
    } else if (*queue.index + 1 < n) {
      queue.next = *queue.index + 1;
    } else if (queue.repeat) {
      queue.next = 0;
    } else {
      queue.next.reset();
    }
    return;
  }

  // Shuffle candidates are the positions that are neither current nor in played: 3 songs, index 1
  // and played {0, 1} leave only 2.
  std::vector<std::size_t> candidates;
  candidates.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (queue.index != i && !queue.played.contains(i)) candidates.push_back(i);
  }
  // A single song that is already current gives no candidate, so without repeat next stays empty.
  if (candidates.empty()) {
    if (!queue.repeat) {
      queue.next.reset();
      return;
    }
    // Every song was played: start a new round, still not repeating the
    // current song unless it is the only one.
    queue.played.clear();
    // 3 songs with index 1 start the new round with 0 and 2; a single song offers 0 again.
    for (std::size_t i = 0; i < n; ++i) {
      if (queue.index != i || n == 1) candidates.push_back(i);
    }
  }
  // The draw advances random_state, so successive calls differ; the remainder by the candidate
  // count picks the slot, e.g. 1082269761 over 2 candidates picks the second.
  const std::uint64_t x = xorshift64(queue.random_state);
  queue.next = candidates[static_cast<std::size_t>(x % candidates.size())];
}

// Only the name, the paths, the index and the shuffle, repeat and crossfade switches are kept.
// enabled, next, played and rev are not, so after a restart AutoDJ starts switched off.
std::string saved_queue_json(const Queue& queue) {
  SavedQueue saved;
  saved.name = queue.name;
  saved.paths.reserve(queue.songs.size());
  for (const Song& song : queue.songs) saved.paths.push_back(song.path);
  if (queue.index) saved.index = *queue.index;
  saved.shuffle = queue.shuffle;
  saved.repeat = queue.repeat;
  // A crossfade that is not finite is written as null.
  saved.crossfade = queue.crossfade;
  return json::to_text(saved, json::Layout::compact);
}

// Waiting through the writer rather than writing directly keeps this save behind any image the
// mixer thread handed over earlier.
void save_queue(Queue& queue) {
  std::optional<QueueImage> image = queue_image(queue);
  if (!image) return;
  if (queue.writer) {
    queue.writer->write_and_wait(std::move(*image));
  } else {
    write_queue_image(*image);
  }
}

void hand_over_queue_save(Queue& queue) {
  std::optional<QueueImage> image = queue_image(queue);
  if (!image) return;
  if (queue.writer) {
    queue.writer->hand_over(std::move(*image));
  } else {
    write_queue_image(*image);
  }
}

void update_queue_songs(Queue& queue, std::string name, std::vector<Song> songs) {
  std::optional<std::size_t> new_index;
  // The index check skips a position beyond the old list. The current song is looked up by path in
  // the new list, nearest its old position: old index 3 with the path at 1 and 5 gives 1, since
  // both are 2 away.
  if (queue.index && *queue.index < queue.songs.size()) {
    const std::size_t old = *queue.index;
    const std::string& current = queue.songs[old].path;
    std::size_t best_distance = 0;
    for (std::size_t i = 0; i < songs.size(); ++i) {
      if (songs[i].path != current) continue;
      const std::size_t distance = i > old ? i - old : old - i;
      // Ascending scan: a later position wins only when strictly closer.
      if (!new_index || distance < best_distance) {
        new_index = i;
        best_distance = distance;
      }
    }
  }
  // A current song that is no longer in the list leaves no index, so in order mode the next choice
  // becomes 0.
  queue.index = new_index;
  // The old played positions no longer name the same songs, so the set starts again from the
  // current one.
  queue.played.clear();
  if (new_index) queue.played.insert(*new_index);
  queue.name = std::move(name);
  queue.songs = std::move(songs);
  choose_next_index(queue);
  save_queue(queue);
}

void replace_queue(Queue& queue, std::string name, std::vector<Song> songs) {
  queue.index.reset();
  queue.played.clear();
  queue.name = std::move(name);
  queue.songs = std::move(songs);
  // Only here does rev grow; update_queue_songs keeps it, so the page reloads its list only for a
  // whole new list.
  queue.rev += 1;
  choose_next_index(queue);
  save_queue(queue);
}

void set_queue_index(Queue& queue, std::size_t position) {
  queue.index = position;
  // Marking it played keeps it out of the shuffle after AutoDJ moves on, until the round ends.
  queue.played.insert(position);
  choose_next_index(queue);
  hand_over_queue_save(queue);
}

QueueSnapshot snapshot_queue(const Queue& queue) {
  QueueSnapshot snapshot;
  snapshot.name = queue.name;
  // The songs are copied whole; played, path and writer are left out of the snapshot.
  snapshot.songs = queue.songs;
  if (queue.index) snapshot.index = *queue.index;
  if (queue.next) snapshot.next = *queue.next;
  snapshot.enabled = queue.enabled;
  snapshot.shuffle = queue.shuffle;
  snapshot.repeat = queue.repeat;
  snapshot.crossfade = queue.crossfade;
  snapshot.rev = queue.rev;
  return snapshot;
}

std::string queue_snapshot_json(const QueueSnapshot& snapshot) {
  return json::to_text(snapshot, json::Layout::compact);
}

bool queue_entry_usable(std::string_view path) {
  // The link test trims the path, but the file test below uses it as given; a directory or a
  // missing file fails.
  if (is_link(platform::trim(path))) return true;
  // Follows a link to its target: a linked music file is as good as one.
  struct stat st {};
  const std::string text(path);
  return ::stat(text.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Queue restore_queue(const fs::path& data_dir, SongTagReader read_tags) {
  // The library is loaded once for every saved entry, not once per path.
  const Library library = load_library(data_dir);
  Queue queue = default_queue();
  queue.path = data_dir / kQueueFileName;
  try {
    // std::thread throws std::system_error when its thread cannot start; the queue then works
    // without a writer.
    queue.writer = std::make_shared<QueueWriter>();
  } catch (const std::system_error&) {
    // No writer thread: saves are then written by whoever asks for them.
  }

  // A file that exists but does not read is kept aside by the first save.
  auto read = platform::read_state_record<SavedQueue>(*queue.path);
  queue.keep_bad_file = read.bad;
  std::optional<SavedQueue> saved = std::move(read.record);

  if (saved) {
    if (!platform::trim(saved->name).empty()) queue.name = std::move(saved->name);
    for (const std::string& path : saved->paths) {
      // Unusable entries are dropped: saved paths a, b, c with b gone give the songs a, c.
      if (queue_entry_usable(path)) queue.songs.push_back(song_for_path(library.songs, path, read_tags));
    }
    // Not shifted for dropped entries: the saved position names whatever
    // song now stands there.
    if (saved->index && *saved->index < queue.songs.size()) {
      queue.index = static_cast<std::size_t>(*saved->index);
    }
    queue.shuffle = saved->shuffle;
    queue.repeat = saved->repeat;
    // A missing crossfade gives 5 s. played stays empty even when an index is restored.
    queue.crossfade = saved->crossfade.value_or(kDefaultCrossfade);
  }
  // next is chosen only after every switch is in place, because shuffle and repeat change the
  // choice.
  choose_next_index(queue);
  return queue;
}

}  // namespace vade::library
