// Relay items and inserts in the AutoDJ step, with stand-in relays the test
// fills, and the status the page reads of them.
#include <gtest/gtest.h>

#include "audio/autodj/autodj_parts.h"
#include "audio/commands.h"
#include "audio/mixer_commands.h"
#include "autodj_rig.h"

namespace vade::audio {
namespace {

using namespace std::chrono_literals;
using test::AutoDjRig;
using test::kBlockSeconds;
using test::StandInRelay;

// The relay is given this link without its '#' fragment (the first test checks this), while the
// deck title and the status line show the name read from the fragment; the 30 minutes a relay item
// may play also come from this link, as the deadline test shows.
const std::string kLink = "http://radio.test:8000/live#vorell=30;Far%20Away%20FM";

// True only while a relay item exists and is still in its waiting state; with no item at all it is
// false, not an error.
bool waiting(AutoDjRig& rig) {
  return rig.with([](AutoDj& a) { return a.relay_item && a.relay_item->state == RelayItem::State::waiting; });
}
// The same check for the playing state, which the item reaches once its relay has been put on a
// deck.
bool relay_playing(AutoDjRig& rig) {
  return rig.with([](AutoDj& a) { return a.relay_item && a.relay_item->state == RelayItem::State::playing; });
}

// Cuts the "autodj" object out of the whole mixer status body, from its key to the first closing
// brace after it, so the object must hold no nested object or the cut ends early.
std::string autodj_status_json(AutoDjRig& rig) {
  const std::string all = mixer_status(AudioContext{rig.mixer, {}, {}}).body;
  const std::size_t at = all.find("\"autodj\":");
  return all.substr(at, all.find('}', at) - at + 1);
}

// Song a (8 s) is live on deck A; the link is next, then song c.
struct RelayAhead : ::testing::Test {
  // A 5 s crossfade, so the switch point of the 8 s song a comes 5.03 s before its end, at about
  // 2.97 s played.
  void SetUp() override {
    rig.queue({rig.song("a.wav", 8.0), kLink, rig.song("c.wav", 8.0)}, 5.0f);
    set_autodj_enabled(*rig.mixer, true);
    ASSERT_TRUE(rig.run_until([&] { return rig.playing(0); }, 1.0));
    // The relay is started as soon as the link becomes the next item, so 0.1 simulated seconds
    // after song a begins is enough.
    ASSERT_TRUE(rig.run_until([&] { return !rig.started_relays.empty(); }, 0.1));
    // The first relay made by the rig's starter, kept so each test can push frames to it and set
    // its status.
    relay = rig.started_relays[0];
  }

  // Buffers enough, reaches the switch point and starts the relay on B.
  void start_relay() {
    // 2.5 s of frames is more than the 2 s the AutoDJ needs before it will start a relay; the 8 s
    // limit lets song a reach its switch point.
    relay->push(2.5, 0.1f, rig.now);
    ASSERT_TRUE(rig.run_until([&] { return rig.playing(1); }, 8.0));
    relay->set_status("On air");
  }

  AutoDjRig rig;
  std::shared_ptr<StandInRelay> relay;
};

TEST_F(RelayAhead, StartsBufferingAsSoonAsItIsNextAndWaitsForTheSwitchPoint) {
  EXPECT_EQ(relay->link_text(), "http://radio.test:8000/live");
  EXPECT_TRUE(waiting(rig));
  // While the item waits, the status line shows the fragment's name and the relay's own status
  // text with a getting-ready note; index 0 is song a and next 1 is the link.
  EXPECT_EQ(autodj_status_json(rig),
            "\"autodj\":{\"relay\":\"\xF0\x9F\x93\xA1 Far Away FM \xC2\xB7 Connecting\xE2\x80\xA6 (getting "
            "ready)\",\"enabled\":true,\"index\":0,\"next\":1,\"rev\":1}");

  // Buffered early, it still waits for the song's switch point.
  relay->push(2.5, 0.1f, rig.now);
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(1); }, 8.0));
  // The tick that starts deck B also renders one block of deck A, so one block is taken off; 8.0 −
  // 5.03 gives about 2.97 s played when the switch came, within one block.
  EXPECT_NEAR(rig.seconds_played(0) - kBlockSeconds, 8.0 - 5.03, kBlockSeconds);
  EXPECT_TRUE(relay_playing(rig));
  // A deck playing a relay reports "relay:" followed by the link without its fragment.
  EXPECT_EQ(rig.deck_path(1), "relay:http://radio.test:8000/live");
  EXPECT_EQ(rig.mixer->decks[1]->lock()->meta->title, "Far Away FM");
  EXPECT_EQ(rig.with([](AutoDj& a) { return a.queue.index; }), std::optional<std::size_t>(1));
  // A relay that takes over at a song's switch point uses the queue's full 5 s crossfade, unlike
  // the 3 s used after a relay or for a show.
  EXPECT_EQ(rig.with([](AutoDj& a) { return a.fade ? a.fade->seconds : -1.0f; }), 5.0f);
  relay->set_status("On air");
  EXPECT_EQ(autodj_status_json(rig),
            "\"autodj\":{\"relay\":\"\xF0\x9F\x93\xA1 Far Away FM \xC2\xB7 On air\",\"enabled\":true,"
            "\"index\":1,\"next\":2,\"rev\":1}");
}

TEST_F(RelayAhead, WaitsPastTheSwitchPointUntilTwoSecondsAreBuffered) {
  relay->push(1.0, 0.1f, rig.now);
  // The predicate is never true, so this only advances 3.5 s; with 1 s buffered, less than the 2 s
  // needed, the item keeps waiting past the switch point.
  rig.run_until([] { return false; }, 3.5);  // past the switch point at 2.97 s
  EXPECT_FALSE(rig.playing(1));
  EXPECT_TRUE(waiting(rig));
  // Frames are not read while the item waits, so this second push brings the buffer to exactly 2.0
  // s, and that alone is enough for one tick to start it.
  relay->push(1.0, 0.1f, rig.now);
  rig.tick();
  EXPECT_TRUE(rig.playing(1));
  EXPECT_TRUE(relay_playing(rig));
}

TEST_F(RelayAhead, PlaysItsMinutesThenTheNextItemCrossfadesInQuickly) {
  start_relay();
  // 6 s covers the 5 s fade; deck A stops when the fade is over.
  ASSERT_TRUE(rig.run_until([&] { return !rig.playing(0); }, 6.0));  // the fade is over
  const auto deadline = rig.with([](AutoDj& a) { return a.relay_item->deadline; });
  ASSERT_TRUE(deadline.has_value());

  // The relay counts each title change; the next tick copies the new title onto deck B's metadata.
  relay->set_title("Evening News");
  rig.tick();
  EXPECT_EQ(rig.mixer->decks[1]->lock()->meta->title, "Evening News");

  // Its 30 minutes count from its start; just before their end it plays.
  rig.skip(std::chrono::duration<double>(*deadline - rig.now).count() - 1.0);
  relay->push(1.0, 0.1f, rig.now);
  rig.tick();
  EXPECT_TRUE(relay_playing(rig));
  // Now the deadline has passed, so song c comes in on deck A with a 3 s fade instead of the
  // queue's 5 s.
  rig.skip(1.0);
  relay->push(1.0, 0.1f, rig.now);
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(0); }, 0.5));
  EXPECT_FALSE(rig.with([](AutoDj& a) { return a.relay_item.has_value(); }));
  EXPECT_EQ(rig.deck_path(0), (rig.dir / "c.wav").string());
  EXPECT_EQ(rig.with([](AutoDj& a) { return a.fade ? a.fade->seconds : -1.0f; }), 3.0f);
  EXPECT_EQ(rig.with([](AutoDj& a) { return a.queue.index; }), std::optional<std::size_t>(2));

  // At the fade's end the relay leaves deck B and is asked to stop.
  EXPECT_FALSE(relay->stopped());
  // 3.5 s covers the 3 s fade; only at its end is the relay asked to stop and its handle and
  // metadata taken off deck B.
  ASSERT_TRUE(rig.run_until([&] { return !rig.playing(1); }, 3.5));
  EXPECT_TRUE(relay->stopped());
  EXPECT_FALSE(rig.mixer->decks[1]->lock()->relay);
  EXPECT_FALSE(rig.mixer->decks[1]->lock()->meta.has_value());
}

TEST_F(RelayAhead, FifteenSecondsOfSilenceEndItEarly) {
  start_relay();
  relay->set_last_audio(rig.now);
  rig.skip(15.0);
  rig.tick();
  EXPECT_TRUE(relay_playing(rig)) << "15 s is not more than 15 s";
  // skip rendered no audio, so deck A being stopped here follows from the fade's time having
  // passed on the AutoDJ clock.
  EXPECT_FALSE(rig.playing(0));
  // 15.1 s without audio is over the limit, so the next tick ends the relay and song c comes in
  // with a 3 s fade.
  rig.skip(0.1);
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(0); }, 0.5));
  EXPECT_FALSE(rig.with([](AutoDj& a) { return a.relay_item.has_value(); }));
  EXPECT_EQ(rig.deck_path(0), (rig.dir / "c.wav").string());
  EXPECT_EQ(rig.with([](AutoDj& a) { return a.fade ? a.fade->seconds : -1.0f; }), 3.0f);
}

TEST_F(RelayAhead, PlayingAnotherItemEndsIt) {
  start_relay();
  // Asking for position 0 ends the relay item and restarts song a; deck B still runs out the 3 s
  // fade before the relay is stopped.
  play_queue_position(*rig.mixer, 0);
  ASSERT_TRUE(rig.run_until([&] { return rig.with([](AutoDj& a) { return a.queue.index == 0u; }); }, 0.5));
  EXPECT_FALSE(rig.with([](AutoDj& a) { return a.relay_item.has_value(); }));
  EXPECT_TRUE(rig.playing(0));
  EXPECT_LT(rig.seconds_played(0), 2 * kBlockSeconds);  // from the top again
  EXPECT_EQ(rig.with([](AutoDj& a) { return a.fade ? a.fade->seconds : -1.0f; }), 3.0f);
  ASSERT_TRUE(rig.run_until([&] { return !rig.playing(1); }, 3.5));
  EXPECT_TRUE(relay->stopped());
}

TEST_F(RelayAhead, AStaleItemIsCancelledWithoutCounting) {
  // The DJ asks for song c while the link was waiting to be next.
  play_queue_position(*rig.mixer, 2);
  rig.tick();
  EXPECT_FALSE(rig.with([](AutoDj& a) { return a.relay_item.has_value(); }));
  EXPECT_TRUE(relay->stopped());
  // Dropping a stale item stops its relay but does not add to the failure count.
  EXPECT_EQ(rig.with([](AutoDj& a) { return a.failures; }), 0u);
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(1); }, 0.5));
  EXPECT_EQ(rig.deck_path(1), (rig.dir / "c.wav").string());
}

TEST(AutoDjRelay, NeverBufferingIsSkippedTwentySecondsAfterItsStartOnceTheSongEnded) {
  AutoDjRig rig;
  const std::string a = rig.song("a.wav", 1.0);
  // Song a lasts 1 s with no crossfade, and the relay is never fed, so it never buffers.
  rig.queue({a, kLink, rig.song("c.wav", 1.0)}, 0.0f);
  set_autodj_enabled(*rig.mixer, true);
  ASSERT_TRUE(rig.run_until([&] { return waiting(rig); }, 0.5));
  // The item's creation instant, from which its 20 s are counted.
  const auto created = rig.with([](AutoDj& a) { return a.relay_item->started; });
  ASSERT_TRUE(rig.run_until([&] { return !rig.playing(0); }, 1.5));

  // Silence after the song: the item waits until 20 s after it was made.
  rig.skip(20.0 - std::chrono::duration<double>(rig.now - created).count() - 0.05);
  rig.tick();
  EXPECT_TRUE(waiting(rig));
  EXPECT_EQ(rig.with([](AutoDj& a) { return a.failures; }), 0u);
  // 0.1 s more puts it past 20 s: the item is dropped, its relay stopped, one failure counted, and
  // the queue index moves onto the link's position 1 so song c follows.
  rig.skip(0.1);
  rig.tick();
  EXPECT_FALSE(rig.with([](AutoDj& a) { return a.relay_item.has_value(); }));
  EXPECT_TRUE(rig.started_relays[0]->stopped());
  EXPECT_EQ(rig.with([](AutoDj& a) { return a.failures; }), 1u);
  EXPECT_EQ(rig.with([](AutoDj& a) { return a.queue.index; }), std::optional<std::size_t>(1));
  // The next item is tried.
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(1); }, 0.5));
  EXPECT_EQ(rig.deck_path(1), (rig.dir / "c.wav").string());
}

TEST(AutoDjRelay, WithoutAStarterALinkIsSkippedAsSilent) {
  AutoDjRig rig;
  // With no starter no relay object exists, yet the item is still made and waits like any other.
  rig.mixer->autodj.lock()->start_relay = nullptr;
  rig.queue({kLink, rig.song("b.wav", 1.0)}, 2.0f);
  set_autodj_enabled(*rig.mixer, true);
  rig.tick();
  EXPECT_TRUE(waiting(rig));
  // Past 20 s the link is skipped without counting a failure, and song b starts on deck A.
  rig.skip(20.1);
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(0); }, 0.5));
  EXPECT_EQ(rig.with([](AutoDj& a) { return a.failures; }), 0u);
  EXPECT_EQ(rig.with([](AutoDj& a) { return a.queue.index; }), std::optional<std::size_t>(1));
}

TEST(AutoDjRelay, TurningOffTakesRelaysOffTheDecks) {
  AutoDjRig rig;
  rig.queue({kLink, kLink}, 2.0f);
  set_autodj_enabled(*rig.mixer, true);
  rig.tick();
  // 3 s buffered is over the 2 s needed, so the first link starts on deck A with nothing before
  // it.
  rig.started_relays[0]->push(3.0, 0.1f, rig.now);
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(0); }, 0.5));
  ASSERT_TRUE(relay_playing(rig));

  // Turning off acts at once, with no tick: the relay is stopped, the deck cleared, the item
  // dropped and the status shows a null relay.
  set_autodj_enabled(*rig.mixer, false);
  EXPECT_TRUE(rig.started_relays[0]->stopped());
  EXPECT_FALSE(rig.playing(0));
  EXPECT_FALSE(rig.mixer->decks[0]->lock()->relay);
  EXPECT_FALSE(rig.with([](AutoDj& a) { return a.relay_item.has_value(); }));
  EXPECT_EQ(autodj_status_json(rig), "\"autodj\":{\"relay\":null,\"enabled\":false,\"index\":0,\"next\":1,\"rev\":1}");
}

TEST(AutoDjRelay, ARelayShowStartsWhenBufferedWithAShortCrossfadeAndLastsUntilEnded) {
  AutoDjRig rig;
  rig.queue({rig.song("a.wav", 60.0)}, 8.0f);
  set_autodj_enabled(*rig.mixer, true);
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(0); }, 0.5));
  auto show = std::make_shared<StandInRelay>("http://show.test/");
  rig.with([&](AutoDj& a) {
    RelayItem item;
    item.name = "Show";
    item.started = rig.now;
    item.relay = show;
    // now marks the item to start as soon as it is buffered rather than at a switch point; it
    // carries no deadline.
    item.now = true;
    a.relay_item = std::move(item);
    // with() returns what the lambda returns, so a value is needed; this 0 is ignored.
    return 0;
  });
  rig.run_until([] { return false; }, 1.0);
  // No frames were pushed in that second, so the show waits and song a plays on.
  EXPECT_FALSE(rig.playing(1));  // waits, the song plays on
  show->push(2.0, 0.1f, rig.now);
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(1); }, 0.1));
  // The show comes in with a 3 s crossfade and does not move the queue index.
  EXPECT_EQ(rig.with([](AutoDj& a) { return a.fade ? a.fade->seconds : -1.0f; }), 3.0f);
  EXPECT_EQ(rig.with([](AutoDj& a) { return a.queue.index; }), std::optional<std::size_t>(0));
  // Three hours later with fresh audio the show still plays, since only the link's minutes set a
  // deadline.
  rig.skip(3 * 3600.0);
  show->set_last_audio(rig.now);
  rig.tick();
  EXPECT_TRUE(relay_playing(rig)) << "no deadline for a show";
}

TEST(AutoDjRelay, ARelayShowWithAnEmptyQueueWaitsForItsBuffer) {
  AutoDjRig rig;
  rig.queue({}, 5.0f);
  auto show = std::make_shared<StandInRelay>("http://show.test/");
  // The item is set before the AutoDJ is turned on, over an empty queue, and without the now flag.
  rig.with([&](AutoDj& a) {
    RelayItem item;
    item.name = "Show";
    item.started = rig.now;
    item.relay = show;
    a.relay_item = std::move(item);
    return 0;
  });
  set_autodj_enabled(*rig.mixer, true);
  // 30 s with nothing buffered: the show keeps waiting and the queue stays enabled.
  rig.run_until([] { return false; }, 30.0);
  EXPECT_TRUE(rig.with([](AutoDj& a) { return a.queue.enabled; }));
  show->push(2.0, 0.1f, rig.now);
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(0); }, 0.1));
  EXPECT_TRUE(relay_playing(rig));
  // With no song before it, the show starts on deck A and the crossfader reads 0.
  EXPECT_EQ(rig.crossfader(), 0.0f);
}

// ---- inserts -------------------------------------------------------------

TEST(AutoDjInsert, PlaysAtTheSwitchPointWithAShortCrossfadeAndSoDoesTheItemAfter) {
  AutoDjRig rig;
  const std::string jingle = rig.song("id.wav", 3.0);
  rig.queue({rig.song("a.wav", 8.0), rig.song("b.wav", 8.0)}, 5.0f);
  set_autodj_enabled(*rig.mixer, true);
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(0); }, 0.5));
  rig.with([&](AutoDj& a) {
    // The second field false means the insert waits for the current song's switch point; the next
    // test sets it true to start at once.
    a.pending_insert = PendingInsert{jingle, false};
    return 0;
  });

  // min(5, 1) s: it starts at 1.03 s left, not 5.03.
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(1); }, 8.0));
  EXPECT_NEAR(rig.seconds_played(0) - kBlockSeconds, 8.0 - 1.03, kBlockSeconds);
  EXPECT_EQ(rig.deck_path(1), jingle);
  // The fade is min(5, 1) = 1 s; the index stays 0 because an insert is not a queue position, and
  // the pending insert becomes the playing one.
  EXPECT_EQ(rig.with([](AutoDj& a) { return a.fade ? a.fade->seconds : -1.0f; }), 1.0f);
  EXPECT_EQ(rig.with([](AutoDj& a) { return a.queue.index; }), std::optional<std::size_t>(0));
  EXPECT_TRUE(rig.with([](AutoDj& a) { return a.insert_playing && !a.pending_insert; }));

  // The next song follows at 1.03 s before the insert's end, in 1 s.
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(0) && rig.deck_path(0) != (rig.dir / "a.wav").string(); }, 3.0));
  EXPECT_NEAR(rig.seconds_played(1) - kBlockSeconds, 3.0 - 1.03, kBlockSeconds);
  EXPECT_EQ(rig.with([](AutoDj& a) { return a.fade ? a.fade->seconds : -1.0f; }), 1.0f);
  // Only the song after the insert moves the index to 1, and the insert's flag is cleared.
  EXPECT_EQ(rig.with([](AutoDj& a) { return a.queue.index; }), std::optional<std::size_t>(1));
  EXPECT_FALSE(rig.with([](AutoDj& a) { return a.insert_playing; }));
}

TEST(AutoDjInsert, AnInsertForNowStartsAtOnceAndAFailedOneIsDroppedUncounted) {
  AutoDjRig rig;
  rig.queue({rig.song("a.wav", 30.0), rig.song("b.wav", 8.0)}, 5.0f);
  set_autodj_enabled(*rig.mixer, true);
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(0); }, 0.5));

  rig.with([&](AutoDj& a) {
    // A missing file asked for now: within 0.2 s it is dropped, the failure count stays 0 and deck
    // B never starts.
    a.pending_insert = PendingInsert{(rig.dir / "gone.wav").string(), true};
    return 0;
  });
  rig.run_until([] { return false; }, 0.2);
  EXPECT_FALSE(rig.with([](AutoDj& a) { return a.pending_insert.has_value(); }));
  EXPECT_EQ(rig.with([](AutoDj& a) { return a.failures; }), 0u);
  EXPECT_FALSE(rig.playing(1));

  const std::string news = rig.song("news.wav", 3.0);
  rig.with([&](AutoDj& a) {
    a.pending_insert = PendingInsert{news, true};
    return 0;
  });
  // A readable insert for now starts on deck B within 0.2 s with a 3 s fade, though song a has
  // most of its 30 s left.
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(1); }, 0.2));
  EXPECT_EQ(rig.deck_path(1), news);
  EXPECT_EQ(rig.with([](AutoDj& a) { return a.fade ? a.fade->seconds : -1.0f; }), 3.0f);
}

// ---- faults mended ---------------------------------------------------------

TEST(AutoDjFaults, ARelayLinkInsertIsDroppedWhenItBecomesTheCandidate) {
  AutoDjRig rig;
  rig.queue({rig.song("a.wav", 8.0), rig.song("b.wav", 8.0)}, 5.0f);
  set_autodj_enabled(*rig.mixer, true);
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(0); }, 0.5));
  rig.with([&](AutoDj& a) {
    // A link as an insert is not relayed: the next step drops it, no relay is started and song b
    // follows as usual.
    a.pending_insert = PendingInsert{kLink, false};
    return 0;
  });
  rig.tick();
  EXPECT_FALSE(rig.with([](AutoDj& a) { return a.pending_insert.has_value(); }));
  EXPECT_TRUE(rig.started_relays.empty());
  // The queue goes on as if it had not come.
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(1); }, 8.0));
  EXPECT_EQ(rig.deck_path(1), (rig.dir / "b.wav").string());
}

TEST(AutoDjFaults, APreloadThreadThatCannotStartIsRetried) {
  AutoDjRig rig;
  rig.queue({rig.song("a.wav", 2.0)}, 5.0f);
  set_autodj_enabled(*rig.mixer, true);
  // While preload threads are refused, each step leaves preload_key empty, so the following step
  // asks again; once allowed, song a plays within 0.1 s.
  refuse_preload_threads(true);
  rig.step();
  EXPECT_FALSE(rig.with([](AutoDj& a) { return a.preload_key.has_value(); }));
  rig.step();
  EXPECT_FALSE(rig.with([](AutoDj& a) { return a.preload_key.has_value(); }));
  refuse_preload_threads(false);
  ASSERT_TRUE(rig.run_until([&] { return rig.playing(0); }, 0.1));
}

TEST(AutoDjFaults, ALatePreloadResultNeverDisplacesTheCurrentOne) {
  AutoDjRig rig;
  const std::string a = rig.song("a.wav", 1.0);
  const std::string b = rig.song("b.wav", 1.0);
  auto slot = std::make_shared<PreloadSlot>();
  PreloadSlot& s = *slot;
  {
    platform::MutexLock hold(s.mutex);
    // The slot's key names the one preload wanted: position 1 of path b.
    s.key = PreloadKey{1, b};
  }

  // Path a at position 0 does not match the key, so its result is thrown away.
  preload_track(slot, a, 0);  // an older preload arriving late
  {
    platform::MutexLock hold(s.mutex);
    EXPECT_FALSE(s.result.has_value());
  }
  // A match stores the opened track with its 1.0 s duration.
  preload_track(slot, b, 1);
  {
    platform::MutexLock hold(s.mutex);
    ASSERT_TRUE(s.result.has_value());
    EXPECT_EQ(s.result->path, b);
    EXPECT_TRUE(std::holds_alternative<OpenTrack>(s.result->track));
    EXPECT_EQ(s.result->duration, std::optional<double>(1.0));
  }
  preload_track(slot, a, 0);
  {
    platform::MutexLock hold(s.mutex);
    EXPECT_EQ(s.result->path, b);
  }
  // Same path, no position: the key's position 1 does not match, so the stored result keeps index
  // 1.
  preload_track(slot, b, std::nullopt);  // the same file as an insert is another item
  {
    platform::MutexLock hold(s.mutex);
    EXPECT_EQ(s.result->index, std::optional<std::size_t>(1));
    // What could not be opened is a result too.
    s.key = PreloadKey{std::nullopt, (rig.dir / "gone.wav").string()};
  }
  preload_track(slot, (rig.dir / "gone.wav").string(), std::nullopt);
  platform::MutexLock hold(s.mutex);
  ASSERT_TRUE(s.result.has_value());
  // A file that cannot be opened leaves a string in the track variant in place of an OpenTrack.
  EXPECT_TRUE(std::holds_alternative<std::string>(s.result->track));
}

TEST(AutoDjFaults, TheAutoTalkHoldEndsWhenTheInputGoesAway) {
  AutoDjRig rig;
  rig.mixer->controls.lock()->auto_talk = true;
  rig.mixer->talk_hold.store(30);  // the input was heard just now
  // Removing the input feed with auto-talk on must clear the hold on the next tick rather than let
  // it run down.
  set_input_feed(*rig.mixer, std::nullopt, false);
  rig.tick();
  EXPECT_EQ(rig.mixer->talk_hold.load(), 0u);
}

}  // namespace
}  // namespace vade::audio
