// The AutoDJ play queue, its file queue.json and the copy the page gets.
//
// The queue lives in the mixer's AutoDJ state; every operation here runs
// with that state's lock held by the caller, and every change is saved to
// queue.json at once (only paths and switches are saved; song details come
// back from the library at start).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json/record.h"
#include "library/queue_writer.h"
#include "library/song.h"
#include "library/song_paths.h"

namespace vade::library {

inline constexpr std::string_view kQueueFileName = "queue.json";
inline constexpr std::string_view kNewPlaylistName = "New playlist";
inline constexpr float kDefaultCrossfade = 5.0f;

struct Queue {
  // The position AutoDJ plays or played last; none when nothing was
  // played from this list.
  std::optional<std::size_t> index;
  // The position AutoDJ starts next (choose_next_index); always below the
  // number of songs.
  std::optional<std::size_t> next;
  std::string name{kNewPlaylistName};
  // The same path may occur more than once.
  std::vector<Song> songs;
  // Where saves go; none means the queue is never written.
  std::optional<std::filesystem::path> path;
  // Positions played in shuffle mode. Not kept in step with edits: every
  // replacement of the list clears it.
  std::unordered_set<std::size_t> played;
  // Whole-list replacements, from 1; the page reloads the list on a change.
  std::uint64_t rev = 1;
  // xorshift64 state of the shuffle; never 0.
  std::uint64_t random_state = 1;
  float crossfade = kDefaultCrossfade;  // seconds
  bool enabled = false;
  bool shuffle = false;
  bool repeat = false;

  // Writes saves in order on its own thread; without one, saves are
  // written on the caller's thread.
  std::shared_ptr<QueueWriter> writer;
  // queue.json existed but could not be read at start: the first save
  // keeps that file as "queue.json.bad" before replacing it.
  bool keep_bad_file = false;
};

// What the page gets: copies of the name and the songs, and the switches.
struct QueueSnapshot {
  std::string name;
  std::vector<Song> songs;
  std::optional<std::uint64_t> index;
  std::optional<std::uint64_t> next;
  bool enabled = false;
  bool shuffle = false;
  bool repeat = false;
  float crossfade = kDefaultCrossfade;
  std::uint64_t rev = 1;

  bool operator==(const QueueSnapshot&) const = default;

  static constexpr std::string_view json_name = "QueueSnapshot";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("name", self.name);
    f("songs", self.songs);
    f("index", self.index);
    f("next", self.next);
    f("enabled", self.enabled);
    f("shuffle", self.shuffle);
    f("repeat", self.repeat);
    f("crossfade", self.crossfade);
    f("rev", self.rev);
  }
};

// The record of queue.json. Every key is optional.
struct SavedQueue {
  std::string name;
  std::vector<std::string> paths;
  std::optional<std::uint64_t> index;
  bool shuffle = false;
  bool repeat = false;
  std::optional<float> crossfade;

  bool operator==(const SavedQueue&) const = default;

  static constexpr std::string_view json_name = "Saved";
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("name", self.name);
    f("paths", self.paths);
    f("index", self.index);
    f("shuffle", self.shuffle);
    f("repeat", self.repeat);
    f("crossfade", self.crossfade);
  }
};

// The start-up queue: "New playlist", no songs, crossfade 5 s, every switch
// off, rev 1, no path, the random state seeded from the clock.
Queue default_queue();

// The random state for a clock reading in nanoseconds since 1970: the
// lowest bit set; 1 for a time before 1970.
std::uint64_t seed_from_clock(std::int64_t nanoseconds_since_1970);

// Sets `next` by the queue's rules: in order, repeating, or shuffled
// without repeats until every position was played.
void choose_next_index(Queue& queue);

// Saves the queue to its path; waits until the file was written (in order
// with saves handed over from the mixer thread). Never fails towards the
// caller.
void save_queue(Queue& queue);

// The same for the vorell-mixer thread: the file image is handed to the
// queue's writer and this returns at once.
void hand_over_queue_save(Queue& queue);

// The user's own edit (reorder, add, remove, rename): the current song is
// kept where it went, the played set holds only it, next is chosen again
// and the queue saved. rev stays.
void update_queue_songs(Queue& queue, std::string name, std::vector<Song> songs);

// A whole new list (a playlist opened or imported, a scheduled show): no
// current song, played set empty, rev + 1, next chosen, saved.
void replace_queue(Queue& queue, std::string name, std::vector<Song> songs);

// AutoDJ moved to a position: it becomes the index and is marked played,
// next is chosen again and the save is handed over (the AutoDJ step runs
// on the mixer thread).
void set_queue_index(Queue& queue, std::size_t position);

QueueSnapshot snapshot_queue(const Queue& queue);

// The snapshot's compact JSON, as the queue commands answer it.
std::string queue_snapshot_json(const QueueSnapshot& snapshot);

// The compact bytes of queue.json for the queue.
std::string saved_queue_json(const Queue& queue);

// Whether a saved path may be restored: a web link (white space around it
// and letter case do not matter), or an existing regular file.
bool queue_entry_usable(std::string_view path);

// The queue of the last run, from queue.json in the data folder: the start
// queue with its path set to that file and its own writer thread, filled
// from a valid file (usable entries only, as songs of the library loaded
// now, other files read through `read_tags`), next chosen. A missing or
// invalid file gives the start queue. Nothing is written.
Queue restore_queue(const std::filesystem::path& data_dir, SongTagReader read_tags);

}  // namespace vade::library
