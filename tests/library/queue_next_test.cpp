// Which position AutoDJ plays next, and how edits of the list move the
// current song. Shuffle runs on a fixed random state.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "library/queue.h"
#include "library_test_util.h"

namespace vade::library {
namespace {

using testing::song_at;

// Tests how choose_next_index picks the next position, either in order or as a shuffled unplayed
// one, and how update_queue_songs, replace_queue, set_queue_index and default_queue leave index,
// next, played and rev. Each case builds a fresh Queue, sets its fields directly and then calls a
// single function, so no state carries from one case to the next. queue_of makes n numbered songs
// with a fixed random state, so shuffle picks come out the same on every run. songs_named turns
// plain path strings into songs for the edit tests. The shuffle tests also check random_state,
// which these cases show advancing only when a draw is made.
std::vector<Song> songs_named(const std::vector<std::string>& paths) {
  std::vector<Song> songs;
  for (const std::string& p : paths) songs.push_back(song_at(p));
  return songs;
}

// Songs are named /m/0 to /m/n-1, so indexes and paths match one to one, and the fixed nonzero
// random state makes every shuffle pick repeat exactly from run to run.
Queue queue_of(std::size_t n) {
  Queue q;  // no path: nothing is written
  for (std::size_t i = 0; i < n; ++i) q.songs.push_back(song_at("/m/" + std::to_string(i)));
  q.random_state = 0x9E3779B97F4A7C15ull;
  return q;
}

TEST(QueueNext, EmptyQueueHasNoNextWhateverTheSwitches) {
  for (bool shuffle : {false, true}) {
    for (bool repeat : {false, true}) {
      Queue q = queue_of(0);
      q.shuffle = shuffle;
      q.repeat = repeat;
      // A stale next is planted first, so the test shows that choose_next_index clears it rather
      // than leaving it in place.
      q.next = 3;
      choose_next_index(q);
      // Streaming both switches into the message shows which of the four combinations failed.
      EXPECT_EQ(q.next, std::nullopt) << shuffle << repeat;
    }
  }
}

TEST(QueueNext, InOrder) {
  struct Case {
    std::size_t n;
    std::optional<std::size_t> index;
    bool repeat;
    std::optional<std::size_t> next;
  };
  // Reading the table: with no index, play starts at 0; otherwise next is index+1. At the end
  // (index 2 of 3) it wraps to 0 only with repeat, and a single song repeats itself only with
  // repeat.
  const Case cases[] = {
      {3, std::nullopt, false, 0}, {3, 0, false, 1}, {3, 1, true, 2},
      {3, 2, true, 0},             {3, 2, false, std::nullopt},
      {1, 0, false, std::nullopt}, {1, 0, true, 0},
  };
  for (const Case& c : cases) {
    Queue q = queue_of(c.n);
    q.index = c.index;
    q.repeat = c.repeat;
    // The state is saved before the call to prove that order mode never uses up a random draw.
    const std::uint64_t state = q.random_state;
    choose_next_index(q);
    EXPECT_EQ(q.next, c.next) << "n=" << c.n << " repeat=" << c.repeat;
    EXPECT_EQ(q.random_state, state) << "in order never draws";
  }
}

TEST(QueueNext, ShuffleDrawsWithTheXorshiftStepFromTheState) {
  // State 1 advances to 1082269761 (x ^= x << 13; x ^= x >> 7;
  // x ^= x << 17); over five candidates that is position 1.
  Queue q = queue_of(5);
  q.shuffle = true;
  q.random_state = 1;
  choose_next_index(q);
  EXPECT_EQ(q.random_state, 1082269761u);
  EXPECT_EQ(q.next, 1u);

  // The pick depends only on the state, songs, index and played set.
  Queue a = queue_of(9);
  Queue b = queue_of(9);
  for (Queue* q2 : {&a, &b}) {
    q2->shuffle = true;
    q2->index = 4;
    q2->played = {0, 4, 7};
  }
  for (int round = 0; round < 20; ++round) {
    choose_next_index(a);
    choose_next_index(b);
    ASSERT_EQ(a.next, b.next);
    ASSERT_EQ(a.random_state, b.random_state);
  }
}

TEST(QueueNext, ShuffleSkipsPlayedAndCurrent) {
  // Only position 2 is neither played nor current, so the pick is forced whatever the random state
  // is.
  Queue q = queue_of(3);
  q.shuffle = true;
  q.index = 1;
  q.played = {0, 1};
  choose_next_index(q);
  EXPECT_EQ(q.next, 2u);
}

TEST(QueueNext, ShuffleExhaustedWithoutRepeatStops) {
  // Every song has been played and repeat is off: next becomes absent, played is left as it was,
  // and no draw is made.
  Queue q = queue_of(3);
  q.shuffle = true;
  q.index = 1;
  q.played = {0, 1, 2};
  const std::uint64_t state = q.random_state;
  choose_next_index(q);
  EXPECT_EQ(q.next, std::nullopt);
  EXPECT_EQ(q.played, (std::unordered_set<std::size_t>{0, 1, 2}));
  EXPECT_EQ(q.random_state, state);
}

TEST(QueueNext, ShuffleExhaustedWithRepeatStartsANewRoundWithoutTheCurrent) {
  std::set<std::size_t> picked;
  // The 100 odd seeds from 1 to 199 each start a new round: played is cleared, and the pick must
  // be 0 or 2, never the current 1. Both must show up across the seeds.
  for (std::uint64_t seed = 1; seed < 200; seed += 2) {
    Queue q = queue_of(3);
    q.shuffle = true;
    q.repeat = true;
    q.index = 1;
    q.played = {0, 1, 2};
    q.random_state = seed;
    choose_next_index(q);
    EXPECT_TRUE(q.played.empty());
    ASSERT_TRUE(q.next.has_value());
    picked.insert(*q.next);
  }
  EXPECT_EQ(picked, (std::set<std::size_t>{0, 2}));
}

TEST(QueueNext, ShuffleWithRepeatAndOneSongPlaysItAgain) {
  // Leaving out the current song would leave no candidate at all, so with repeat the only song is
  // picked again.
  Queue q = queue_of(1);
  q.shuffle = true;
  q.repeat = true;
  q.index = 0;
  q.played = {0};
  choose_next_index(q);
  EXPECT_EQ(q.next, 0u);
}

TEST(QueueNext, ShuffleRoundPlaysEverySongOnceThenStops) {
  Queue q = queue_of(12);
  q.shuffle = true;
  choose_next_index(q);
  std::multiset<std::size_t> order;
  // Each pick is fed back through set_queue_index, which marks it played and chooses again; repeat
  // is off, so the loop ends once next is absent. The multiset catches any song that is picked
  // twice.
  while (q.next) {
    order.insert(*q.next);
    set_queue_index(q, *q.next);
  }
  std::multiset<std::size_t> all;
  for (std::size_t i = 0; i < 12; ++i) all.insert(i);
  EXPECT_EQ(order, all);
}

TEST(QueueEdit, CurrentSongKeepsItsPlaceNearestTheOldIndexEarlierOnATie) {
  struct Case {
    std::vector<std::string> edited;
    std::optional<std::size_t> index;
  };
  // The current song is "cur" at old index 5.
  const Case cases[] = {
      {{"cur", "a", "b", "c", "d", "e", "f", "cur"}, 7},   // distance 2 beats 5
      {{"a", "b", "c", "cur", "d", "e", "f", "cur"}, 3},   // 2 and 2: the earlier
      {{"a", "b", "cur"}, 2},
      {{"a", "b", "c"}, std::nullopt},
      {{}, std::nullopt},
  };
  // Worked case 1: "cur" sits at 0 and 7, which are 5 and 2 away from old index 5, so 7 wins. Case
  // 2: 3 and 7 are both 2 away, so the earlier 3 wins. Played is cut down to just the new index,
  // or emptied when the song is gone.
  for (const Case& c : cases) {
    Queue q;
    q.songs = songs_named({"a", "b", "c", "d", "e", "cur", "f"});
    q.index = 5;
    q.played = {1, 2, 5};
    // rev is set to a known value so the test can show that an edit leaves it alone, unlike
    // replace_queue.
    q.rev = 4;
    update_queue_songs(q, "Edited", songs_named(c.edited));
    EXPECT_EQ(q.index, c.index) << c.edited.size();
    if (c.index) {
      EXPECT_EQ(q.played, std::unordered_set<std::size_t>{*c.index});
    } else {
      EXPECT_TRUE(q.played.empty());
    }
    EXPECT_EQ(q.name, "Edited");
    EXPECT_EQ(q.rev, 4u) << "an edit is not a new list";
  }
}

TEST(QueueEdit, WithoutACurrentSongTheIndexStaysAbsentAndNextIsRechosen) {
  Queue q;
  q.songs = songs_named({"a", "b"});
  // With no current song, the index stays absent and next is chosen in order from the start,
  // giving 0.
  update_queue_songs(q, "x", songs_named({"b", "a", "c"}));
  EXPECT_EQ(q.index, std::nullopt);
  EXPECT_EQ(q.next, 0u);

  // Index 2 is "c" in the list {"b","a","c"}. In the new list "c" is at 0, so index becomes 0 and
  // next moves to 1.
  q.index = 2;
  update_queue_songs(q, "x", songs_named({"c", "d", "e"}));
  EXPECT_EQ(q.index, 0u);
  EXPECT_EQ(q.next, 1u);
}

TEST(QueueReplace, EveryReplacementCountsEvenForTheSameList) {
  Queue q;
  q.songs = songs_named({"a", "b"});
  q.index = 1;
  q.played = {0, 1};
  // The same songs still count as a new list: rev goes up by one on each call, here to 2 and then
  // 3, while index and played are cleared and next restarts at 0.
  replace_queue(q, "Show", songs_named({"a", "b"}));
  EXPECT_EQ(q.rev, 2u);
  EXPECT_EQ(q.index, std::nullopt);
  EXPECT_TRUE(q.played.empty());
  EXPECT_EQ(q.next, 0u);
  replace_queue(q, "Show", songs_named({"a", "b"}));
  EXPECT_EQ(q.rev, 3u);
}

TEST(QueueIndex, SettingThePositionMarksItPlayedAndMovesNext) {
  Queue q;
  q.songs = songs_named({"a", "b", "c"});
  // Setting position 1 adds it to played and then picks next in order, which gives 2.
  set_queue_index(q, 1);
  EXPECT_EQ(q.index, 1u);
  EXPECT_TRUE(q.played.contains(1));
  EXPECT_EQ(q.next, 2u);
}

TEST(QueueDefault, StartQueue) {
  const Queue q = default_queue();
  EXPECT_EQ(q.name, "New playlist");
  EXPECT_TRUE(q.songs.empty());
  EXPECT_EQ(q.index, std::nullopt);
  EXPECT_EQ(q.next, std::nullopt);
  EXPECT_EQ(q.path, std::nullopt);
  EXPECT_EQ(q.crossfade, 5.0f);
  EXPECT_FALSE(q.enabled || q.shuffle || q.repeat);
  EXPECT_EQ(q.rev, 1u);
  // The starting random state is odd.
  EXPECT_EQ(q.random_state & 1, 1u);

  // In the cases shown, seed_from_clock maps values of zero or below to 1, adds 1 to an even value
  // and keeps an odd value, so each result here is odd.
  EXPECT_EQ(seed_from_clock(-5), 1u);
  EXPECT_EQ(seed_from_clock(0), 1u);
  EXPECT_EQ(seed_from_clock(1'700'000'000'000'000'000), 1'700'000'000'000'000'001u);
  EXPECT_EQ(seed_from_clock(1'700'000'000'000'000'001), 1'700'000'000'000'000'001u);
}

}  // namespace
}  // namespace vade::library
