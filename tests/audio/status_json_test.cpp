// The deck entry and the mixer_status answer as the page reads them: exact
// text for each state, numbers in their own widths, strings escaped.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "audio/commands.h"
#include "audio/deck/deck_status.h"
#include "audio/mixer/mixer.h"
#include "audio/mixer_commands.h"
#include "json/record.h"

namespace vade::audio {
namespace {

// Compact layout puts no spaces between tokens, which is why every expected string below is
// written without them.
std::string text(const auto& record) { return json::to_text(record, json::Layout::compact); }

// NaN and infinity stand for values that cannot be written as JSON numbers; every case below
// expects them to come out as null.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each field tests one kind of escaping: a quote and a backslash in the path, a tab and a 0x01
// control byte in the title, non-ASCII text in the artist that kOddTrack shows passing through
// unescaped, and an empty album.
TrackMeta odd_names() {
  return TrackMeta{"/music/A \"B\"\\C.mp3", "Tab\there\x01", "Björk · 東京", "", 245.25};
}

// odd_names() as written.
const std::string kOddTrack =
    R"({"path":"/music/A \"B\"\\C.mp3","title":"Tab\there\u0001","artist":"Björk · 東京",)"
    R"("album":"","duration":245.25})";

TEST(DeckStatusText, EachState) {
  struct Case {
    const char* name;
    DeckSnapshot snapshot;
    std::string want;
  };
  DeckSnapshot playing;
  playing.loaded = true;
  playing.track = odd_names();
  playing.playing = true;
  // A double with many digits comes back as it was written, with no rounding to a shorter form.
  playing.position = 12.345678901234;
  playing.cue = 1.5;
  // Float fields print at float width: 0.1f is written as 0.1, not as its wider double expansion.
  playing.volume = 0.1f;
  playing.pitch = -0.033f;
  playing.eq = {-12.5f, 0.3f, 6.0f};
  playing.level = 0.70710677f;

  DeckSnapshot relay;
  relay.loaded = true;
  // A track with no duration gives null both inside "track" and in the deck's own "duration"; a
  // whole 3600.0 keeps its ".0".
  relay.track = TrackMeta{"relay:http://radio.test/live", "", "", "", std::nullopt};
  relay.position = 3600.0;
  relay.volume = 1.0f;

  DeckSnapshot broken;
  broken.loaded = true;
  broken.track = TrackMeta{"/a.flac", "a", "b", "c", kNaN};
  broken.position = kInf;
  broken.cue = 1e-7;
  broken.ended = true;
  broken.pitch = 0.5f;
  broken.error = "Cannot read \"a.flac\":\n\x1f end";

  // Starts from broken so that only the swapped fields differ: an infinite duration and a NaN
  // position also give null, and an empty error is written as "" rather than null.
  DeckSnapshot endless = broken;
  endless.track->duration = kInf;
  endless.position = kNaN;
  endless.error = "";

  // The empty snapshot shows the default of every field: no track, zeros written with ".0", and
  // error null.
  const Case cases[] = {
      {"empty", DeckSnapshot{},
       R"({"loaded":false,"track":null,"playing":false,"position":0.0,"duration":null,"cue":0.0,)"
       R"("ended":false,"volume":0.0,"pitch":0.0,"eq":[0.0,0.0,0.0],"level":0.0,"error":null})"},
      {"playing", playing,
       R"({"loaded":true,"track":)" + kOddTrack +
           R"(,"playing":true,"position":12.345678901234,"duration":245.25,"cue":1.5,)"
           R"("ended":false,"volume":0.1,"pitch":-0.033,"eq":[-12.5,0.3,6.0],"level":0.70710677,)"
           R"("error":null})"},
      {"relay", relay,
       R"({"loaded":true,"track":{"path":"relay:http://radio.test/live","title":"","artist":"",)"
       R"("album":"","duration":null},"playing":false,"position":3600.0,"duration":null,"cue":0.0,)"
       R"("ended":false,"volume":1.0,"pitch":0.0,"eq":[0.0,0.0,0.0],"level":0.0,"error":null})"},
      {"broken", broken,
       R"({"loaded":true,"track":{"path":"/a.flac","title":"a","artist":"b","album":"c",)"
       R"("duration":null},"playing":false,"position":null,"duration":null,"cue":1e-7,)"
       R"("ended":true,"volume":0.0,"pitch":0.5,"eq":[0.0,0.0,0.0],"level":0.0,)"
       R"("error":"Cannot read \"a.flac\":\n\u001f end"})"},
      {"endless", endless,
       R"({"loaded":true,"track":{"path":"/a.flac","title":"a","artist":"b","album":"c",)"
       R"("duration":null},"playing":false,"position":null,"duration":null,"cue":1e-7,)"
       R"("ended":true,"volume":0.0,"pitch":0.5,"eq":[0.0,0.0,0.0],"level":0.0,"error":""})"},
  };
  // The case name is streamed into the failure message so a mismatch points at one state.
  for (const Case& c : cases) {
    EXPECT_EQ(text(c.snapshot), c.want) << c.name;
  }
}

// A default TrackMeta has empty strings and no duration; the third check shows that a NaN duration
// is written as null in the same way.
TEST(DeckStatusText, TrackDescription) {
  EXPECT_EQ(text(odd_names()), kOddTrack);
  EXPECT_EQ(text(TrackMeta{}),
            R"({"path":"","title":"","artist":"","album":"","duration":null})");
  EXPECT_EQ(text(TrackMeta{"/x", "", "", "", kNaN}),
            R"({"path":"/x","title":"","artist":"","album":"","duration":null})");
}

// Builds a context that holds only the mixer, leaving its other two members empty.
Answer status_of(const std::shared_ptr<Mixer>& mixer) {
  return mixer_status(AudioContext{mixer, {}, {}});
}

TEST(MixerStatusText, EverythingSet) {
  // The mixer's rate comes back as "rate":44100 in the answer.
  auto mixer = std::make_shared<Mixer>(44100);
  {
    // Only deck 1 is set up; deck 0 keeps its defaults, which the expected text shows as volume
    // 0.8.
    auto deck = mixer->decks[1]->lock();
    deck->track = LoadedTrack{44100};
    deck->meta = odd_names();
    deck->playing = true;
    // Position is held in frames and written in seconds using the track's rate: 44100 × 61.5
    // frames at 44100 Hz gives "position":61.5.
    deck->position = 44100.0 * 61.5;
    deck->cue = 2.25;
    deck->volume = 0.64f;
    deck->pitch = 0.08f;
    deck->eq = {0.0f, -3.5f, 0.0f};
    deck->level = 0.25f;
  }
  {
    auto c = mixer->controls.lock();
    c->crossfader = 0.3f;
    c->talk = true;
    c->monitor_volume = 0.55f;
    c->monitor_mute = true;
    c->master = 1.2f;
    c->eq_on = true;
    // Ten gains are given, and all ten appear in order in "eq_gains".
    c->eq_gains = {-12.0f, -6.5f, 0.1f, 0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 12.0f};
    c->comp_on = true;
    // The three values come back as amount, punch and output_db.
    c->comp = CompSettings{0.75f, 0.2f, -1.5f};
    c->auto_talk = true;
  }
  mixer->master_l.store(0.9f);
  // A meter just above 1.0 is written as 1.0000001, neither clamped nor rounded.
  mixer->master_r.store(1.0000001f);
  *mixer->monitor_name.lock() = "Speakers \"Front\"\t(USB)";
  {
    // With a relay item set, the answer's "autodj.relay" is a status line built from the item's
    // name; a freshly made RelayItem gives the "Connecting… (getting ready)" text seen below.
    auto autodj = mixer->autodj.lock();
    autodj->queue.enabled = true;
    autodj->queue.index = 3;
    autodj->queue.next = 0;
    autodj->queue.rev = 42;
    autodj->relay_item = RelayItem{};
    autodj->relay_item->name = "Night \"Owl\"";
  }
  mixer->comp_gr.store(0.125f);
  // Ten spectrum peaks, written out as given.
  mixer->spectrum.lock()->peaks = {0.5f, 0.25f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.01f};
  {
    auto jingle = mixer->jingle.lock();
    jingle->meta = TrackMeta{"/jingles/id.wav", "ID", "", "", 4.0};
    // The jingle's rate differs from the mixer's: position 24000 frames at 48000 Hz is written as
    // 0.5 seconds, and its duration 4.0 is taken from the meta.
    jingle->track = LoadedTrack{48000};
    jingle->playing = true;
    jingle->position = 24000.0;
  }
  {
    auto caller = mixer->caller.lock();
    caller->level = 0.3f;
    // caller_mode is written as a plain integer.
    caller->mode = 2;
  }
  // A nonzero break state is reported as "station_break":true.
  mixer->station_break.lock()->state = 1;

  const Answer a = status_of(mixer);
  // Nothing in the setup touches the input, so "input_on" is expected as false.
  EXPECT_EQ(a.kind, Answer::Kind::json);
  EXPECT_EQ(
      a.body,
      R"({"decks":[{"loaded":false,"track":null,"playing":false,"position":0.0,"duration":null,)"
      R"("cue":0.0,"ended":false,"volume":0.8,"pitch":0.0,"eq":[0.0,0.0,0.0],"level":0.0,)"
      R"("error":null},{"loaded":true,"track":)" + kOddTrack +
          R"(,"playing":true,"position":61.5,"duration":245.25,"cue":2.25,"ended":false,)"
          R"("volume":0.64,"pitch":0.08,"eq":[0.0,-3.5,0.0],"level":0.25,"error":null}],)"
          R"("controls":{"crossfader":0.3,"talk":true,"monitor_volume":0.55,"monitor_mute":true,)"
          R"("master":1.2,"eq_on":true,"eq_gains":[-12.0,-6.5,0.1,0.0,1.0,2.0,3.0,4.0,5.0,12.0],)"
          R"("comp_on":true,"comp":{"amount":0.75,"punch":0.2,"output_db":-1.5},"auto_talk":true},)"
          R"x("master_l":0.9,"master_r":1.0000001,"monitor":"Speakers \"Front\"\t(USB)",)x"
          R"("rate":44100,"input_on":false,"autodj":{"relay":"📡 Night \"Owl\" · Connecting… )"
          R"x((getting ready)","enabled":true,"index":3,"next":0,"rev":42},"comp_gr":0.125,)x"
          R"("spectrum":[0.5,0.25,0.0,0.0,0.0,0.0,0.0,0.0,0.0,0.01],"jingle":{"loaded":true,)"
          R"("track":{"path":"/jingles/id.wav","title":"ID","artist":"","album":"",)"
          R"("duration":4.0},)"
          R"("playing":true,"position":0.5,"duration":4.0,"cue":0.0,"ended":false,"volume":1.0,)"
          R"("pitch":0.0,"eq":[0.0,0.0,0.0],"level":0.0,"error":null},"caller_level":0.3,)"
          R"("caller_mode":2,"station_break":true})");
}

}  // namespace
}  // namespace vade::audio
