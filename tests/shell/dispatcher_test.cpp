/*
 * Tests the command dispatcher: the fixed table of command entries, binding handlers to its names,
 * reading arguments from JSON or raw requests, turning handler failures into error answers, and
 * the thread each kind of command runs on. A global environment binds every subsystem's commands
 * into the program's table before any test runs. Requests are built by json_request or raw_request
 * and sent with dispatch_command, post_command or dispatch_entry. Pending turns the callback Reply
 * into a future the test thread can wait on. The thread tests start a real event loop for each
 * test and hold handlers inside Gate or Waiting to see which calls run side by side and on which
 * thread.
 */
#include "shell/dispatcher.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/commands.h"
#include "broadcast/archive_commands.h"
#include "broadcast/stream/stream_titles.h"
#include "broadcast/engine_commands.h"
#include "broadcast/relay_commands.h"
#include "broadcast/stream/station_lookup.h"
#include "fixinfo/cover_commands.h"
#include "fixinfo/fix_apply_commands.h"
#include "fixinfo/fixinfo_commands.h"
#include "fixinfo/song_info_commands.h"
#include "json/args.h"
#include "json/value.h"
#include "library/library_commands.h"
#include "library/queue_commands.h"
#include "online/call_api.h"
#include "online/call_audio.h"
#include "online/online_commands.h"
#include "online/remote.h"
#include "update/update_commands.h"
#include "platform/event_loop.h"
#include "schedule/schedule_commands.h"
#include "settings/settings.h"
#include "shell/command_table.h"
#include "shell/pickers.h"
#include "shell/shell_commands.h"
#include "shell/video_pickers.h"
#include "video/video_commands.h"

namespace vade::shell {
namespace {

using namespace std::chrono_literals;

// The program's table as it is before setup: every subsystem has bound its
// commands, but there is no shared state yet.
class RegisteredCommands : public ::testing::Environment {
 public:
  // The nullptr passes no shared state; with it, the Arguments and EventLoop tests expect table
  // commands that get past argument reading to answer "Not available yet.".
  void SetUp() override { register_commands(program_commands(), nullptr); }
};

// Keeping the returned pointer in a namespace-scope constant makes the environment register during
// static initialisation, before the tests run; GoogleTest takes ownership of the object.
[[maybe_unused]] const auto* const kRegistered =
    ::testing::AddGlobalTestEnvironment(new RegisteredCommands);

// The body is parsed here into args, so each Arguments case can hand in a non-object root or a
// repeated key and see how argument reading treats it.
Request json_request(std::string name, std::string_view body) {
  Request r;
  r.name = std::move(name);
  r.args = json::parse(body);
  return r;
}

// The default payload is four bytes with an explicit length; the test of video_packets passes an
// empty payload instead.
Request raw_request(std::string name, std::string bytes = std::string("\x01\x02\x03\x04", 4)) {
  Request r;
  r.name = std::move(name);
  r.raw = true;
  r.bytes = std::move(bytes);
  return r;
}

// A reply that can be awaited from the test thread.
struct Pending {
  // The promise sits behind a shared_ptr so each Reply copy keeps it alive even if the reply runs
  // after this Pending is gone; it is declared before future because future is initialised from
  // it.
  std::shared_ptr<std::promise<Answer>> promise = std::make_shared<std::promise<Answer>>();
  std::future<Answer> future = promise->get_future();

  // Every Reply made here shares the one promise, so a command must answer only once: a second
  // set_value throws std::future_error.
  Reply reply() {
    return [p = promise](Answer a) { p->set_value(std::move(a)); };
  }
  // A zero timeout only looks at the state, so it never blocks.
  bool answered() { return future.wait_for(0s) == std::future_status::ready; }
  Answer get() {
    // After 10 s without an answer the test records a failure and gets an error answer back, so it
    // continues instead of hanging on the future.
    if (future.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return Answer::error("<no answer>");
    }
    return future.get();
  }
};

// dispatch_command returns true only for a name it knows; the answer is then awaited as with
// Pending::get.
Answer call(Request request) {
  Pending p;
  EXPECT_TRUE(dispatch_command(std::move(request), p.reply()));
  return p.get();
}

// The body is returned even when the kind is wrong, so a failing comparison also shows what was
// answered.
std::string error_of(const Answer& a) {
  EXPECT_EQ(a.kind, Answer::Kind::error) << a.body;
  return a.body;
}

// ---- the table --------------------------------------------------------------

TEST(CommandTable, NamesAreUniqueAndWithinTheFixedLengths) {
  // The address check below needs command_table to hand out a view of the same entries
  // find_command searches, not a copy; names must be 7 to 22 characters long and never exactly 20,
  // and of the 104 entries 52 are sync.
  auto table = command_table();
  ASSERT_EQ(table.size(), 104u);
  std::set<std::string_view> names;
  std::size_t sync = 0;
  for (const CommandEntry& e : table) {
    names.insert(e.name);
    EXPECT_GE(e.name.size(), 7u) << e.name;
    EXPECT_LE(e.name.size(), 22u) << e.name;
    EXPECT_NE(e.name.size(), 20u) << e.name;
    EXPECT_NE(e.handler, nullptr) << e.name;
    EXPECT_EQ(find_command(e.name), &e) << e.name;
    if (e.kind == CommandKind::sync) ++sync;
  }
  EXPECT_EQ(names.size(), 104u);
  EXPECT_EQ(sync, 52u);
  EXPECT_EQ(table.front().name, "get_status");
  EXPECT_EQ(table.back().name, "show_in_folder");
}

// Each listed name must exist and have the given kind; library_get is async although it is a short
// command.
TEST(CommandTable, KindsOfCommandsThatWaitOrNot) {
  struct Case {
    std::string_view name;
    CommandKind kind;
  };
  const Case cases[] = {
      {"deck_load", CommandKind::async},     {"deck_cmd", CommandKind::sync},
      {"video_packets", CommandKind::sync},  {"webpage_frame", CommandKind::async},
      {"start_engine", CommandKind::async},  {"open_archive_folder", CommandKind::sync},
      {"call_audio_out", CommandKind::sync}, {"library_scan", CommandKind::async},
      // A big library takes a while to read: never on the event loop.
      {"library_get", CommandKind::async},
  };
  for (const Case& c : cases) {
    const CommandEntry* e = find_command(c.name);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->kind, c.kind) << c.name;
  }
}

TEST(CommandTable, CommandsThatMayWaitLongRunApartFromShortOnes) {
  struct Case {
    std::string_view name;
    bool long_wait;
  };
  // Every listed command is async; long_wait marks the ones that may wait on dialogs, scans, the
  // network or devices.
  const Case cases[] = {
      // Short: they must answer while dialogs and scans wait.
      {"deck_load", false}, {"jingle_play", false}, {"deck_waveform", false},
      {"queue_set", false}, {"playlist_open", false}, {"list_archives", false},
      {"fixinfo_undo", false}, {"webpage_frame", false}, {"library_get", false},
      {"video_aac_encode", false},
      // Dialogs, folder scans, the network, downloads and sound devices.
      {"pick_songs", true}, {"library_add_folder", true}, {"library_scan", true},
      {"missing_songs", true}, {"playlist_import", true}, {"playlist_export", true},
      {"start_engine", true}, {"stop_engine", true}, {"send_title", true},
      {"relay_listen", true}, {"stream_lookup", true}, {"pick_archive_folder", true},
      {"cover_for", true}, {"video_stop", true}, {"install_update", true},
      {"save_png", true}, {"weather", true},
  };
  for (const Case& c : cases) {
    const CommandEntry* e = find_command(c.name);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->kind, CommandKind::async) << c.name;
    EXPECT_EQ(e->long_wait, c.long_wait) << c.name;
  }
  // No sync entry may be long_wait, because sync commands run on the event loop.
  for (const CommandEntry& e : command_table()) {
    if (e.kind == CommandKind::sync) {
      EXPECT_FALSE(e.long_wait) << e.name;
    }
  }
}

// Lookup compares the whole name: case, spaces around it, a shorter prefix and a longer name all
// miss, and dispatch_command then returns false without calling the reply.
TEST(CommandTable, LookupIsExact) {
  EXPECT_TRUE(is_command("get_status"));
  for (std::string_view name : {"Get_Status", "get_status ", " get_status", "getstatus",
                                "get_statu", "", "get_status_get_statu",
                                "default_archive_folders"}) {
    EXPECT_FALSE(is_command(name)) << '"' << name << '"';
    bool replied = false;
    EXPECT_FALSE(dispatch_command(json_request(std::string(name), "{}"),
                                  [&](Answer) { replied = true; }));
    EXPECT_FALSE(replied);
  }
  // This 20-character name shows that the length rule in the table test catches a look-alike of
  // the first command.
  EXPECT_EQ(std::string_view("get_status_get_statu").size(), 20u);
  // The explicit length 11 keeps the trailing NUL in the view, so the lookup must compare lengths
  // too and not stop at the NUL.
  EXPECT_FALSE(is_command(std::string_view("get_status\0", 11)));
  // The unknown name appears as it was given, with its case.
  EXPECT_EQ(not_found_text("Get_Status"), "Command Get_Status not found");
}

// ---- binding ----------------------------------------------------------------

Answer null_handler(Request&) { return Answer::null(); }

TEST(CommandRegistry, BindsOnlyTableNamesAndOnlyOnce) {
  // A fresh CommandTable, separate from the program's, so these binds do not clash with the
  // environment's.
  CommandTable table;
  struct Case {
    std::string_view name;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"deck_load", std::nullopt},
      {"deck_load", "command deck_load already has a handler"},
      {"no_such_command", "command no_such_command is not in the table"},
      {"Deck_set", "command Deck_set is not in the table"},
  };
  // try_bind answers nullopt on success and an error text otherwise: a second bind of a name, a
  // name outside the table, and a name that differs only in case are all refused.
  for (const Case& c : cases) EXPECT_EQ(table.try_bind(c.name, null_handler), c.error) << c.name;
  // deck_set is not bound by the cases above, so the refusal here comes only from the empty
  // Handler.
  EXPECT_EQ(table.try_bind("deck_set", Handler{}), "command deck_set bound to no handler");
}

TEST(CommandRegistry, EveryNameIsBoundOrNotBuiltYet) {
  CommandTable table;
  // The shell's, the audio engine's, the broadcaster's, the library's, the
  // scheduler's, song information's, the video output's and the online
  // services' commands wait for their subsystems.
  const auto waiting = table.unbound();
  // A new table starts with all 104 names unbound, listed in table order.
  EXPECT_EQ(waiting.size(), 104u);
  EXPECT_EQ(waiting.front(), "get_status");
  EXPECT_EQ(waiting.back(), "show_in_folder");

  register_shell_commands(table);
  // After the shell's commands every name still unbound must belong to another subsystem, matched
  // by prefix, suffix or exact name.
  for (std::string_view name : table.unbound()) {
    EXPECT_TRUE(name.starts_with("deck_") || name.starts_with("mixer_") ||
                name.starts_with("master_eq_") || name.starts_with("comp_") ||
                name.starts_with("jingle") || name.starts_with("eq_presets_") ||
                name == "send_title" || name.ends_with("_engine") ||
                name.find("archive") != std::string_view::npos || name == "set_keep" ||
                name.starts_with("library_") || name == "missing_songs" ||
                name.starts_with("pick_so") || name.starts_with("queue_") ||
                name == "autodj_set" || name.starts_with("playlist") ||
                name.starts_with("relay_") || name.ends_with("_lookup") ||
                name.starts_with("schedule_") || name == "station_break_stop" ||
                name == "zmi_search" || name == "open_zmi" || name == "itunes_search" ||
                name == "album_details" || name == "open_album_page" || name == "cover_for" ||
                name == "fixinfo_apply" || name == "fixinfo_undo" || name.starts_with("video_") ||
                name.starts_with("vlist_") || name.starts_with("webpage_") || name == "weather" ||
                name == "open_site" || name == "open_watch" || name == "show_in_folder" ||
                name == "save_png" || name.starts_with("call_") ||
                name == "remote_api" || name == "check_update" || name == "install_update" ||
                name == "update_progress")
        << name;
  }
  // Each subsystem binds with an empty context, so binding needs no live state; after all of them
  // no name is left unbound.
  audio::register_audio_commands(table, audio::AudioContext{});
  broadcast::register_title_commands(table, {});
  broadcast::register_engine_commands(table, broadcast::BroadcastContext{});
  broadcast::register_archive_commands(table, broadcast::ArchiveContext{});
  broadcast::register_relay_commands(table, nullptr);
  broadcast::register_lookup_commands(table);
  library::register_library_commands(table, library::LibraryContext{});
  register_dialog_commands(table, library::LibraryContext{}, library::QueueContext{});
  library::register_queue_commands(table, library::QueueContext{});
  schedule::register_schedule_commands(table, schedule::ScheduleCommandsContext{});
  fixinfo::register_fixinfo_commands(table, fixinfo::FixinfoContext{});
  fixinfo::register_song_info_commands(table);
  fixinfo::register_cover_commands(table, fixinfo::CoverContext{});
  fixinfo::register_fix_apply_commands(table, fixinfo::FixApplyContext{});
  video::register_video_commands(table, video::VideoContext{});
  register_video_picker_commands(table, {});
  online::register_call_audio_commands(table, online::CallAudioContext{});
  online::register_online_commands(table);
  online::register_remote_commands(table, {});
  online::register_call_api_command(table, {});
  update::register_update_commands(table, {});
  EXPECT_TRUE(table.unbound().empty());
}

TEST(CommandRegistryDeathTest, AMistakeStopsTheProgramAtStartUp) {
  // The threadsafe style runs each death statement in a freshly started child process, which
  // GoogleTest advises when threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // bind, unlike try_bind, ends the process with the refusal text.
  EXPECT_DEATH(
      {
        CommandTable table;
        table.bind("no_such_command", null_handler);
      },
      "command no_such_command is not in the table");
  // Registering twice binds every name a second time.
  EXPECT_DEATH(
      {
        CommandTable table;
        register_commands(table, nullptr);
        register_commands(table, nullptr);
      },
      "command get_status already has a handler");
}

// ---- arguments --------------------------------------------------------------

TEST(Arguments, RefusalTexts) {
  struct Case {
    const char* name;
    const char* body;  // nullptr: a raw body
    const char* error;
  };
  // Refusals name the argument and the command; a non-object body counts as missing keys, the
  // later of two repeated keys is the one read, and numbers outside the type's range fail: 1e39
  // for f32, -1 and 1.5 for u64, 256 for u8 and 4294967296 for u32. Commands that take raw audio
  // or data refuse a JSON body with a short text.
  const Case cases[] = {
      {"set_gain", "{}",
       "invalid args `db` for command `set_gain`: command set_gain missing required key db"},
      {"set_gain", "[1]",
       "invalid args `db` for command `set_gain`: command set_gain missing required key db"},
      {"set_gain", R"({"db":"x"})",
       "invalid args `db` for command `set_gain`: invalid type: string \"x\", expected f32"},
      {"set_gain", R"({"db":1,"db":"x"})",
       "invalid args `db` for command `set_gain`: invalid type: string \"x\", expected f32"},
      {"set_gain", R"({"db":1e39})",
       "invalid args `db` for command `set_gain`: invalid value: floating point `1e39`, "
       "expected f32"},
      {"set_gain", nullptr,
       "invalid args `db` for command `set_gain`: command set_gain expected a value for key db "
       "but the IPC call used a bytes payload"},
      {"deck_load", R"({"deck":-1,"path":"a.mp3"})",
       "invalid args `deck` for command `deck_load`: invalid value: integer `-1`, expected u64"},
      {"deck_load", R"({"deck":1.5,"path":"a.mp3"})",
       "invalid args `deck` for command `deck_load`: invalid type: floating point `1.5`, "
       "expected u64"},
      {"deck_load", R"({"deck":0})",
       "invalid args `path` for command `deck_load`: command deck_load missing required key path"},
      {"set_input_channels", R"({"mode":256})",
       "invalid args `mode` for command `set_input_channels`: invalid value: integer `256`, "
       "expected u8"},
      // Arguments are read in order: the first bad one is reported.
      {"deck_set", R"({"key":5,"value":"v","deck":"a"})",
       "invalid args `deck` for command `deck_set`: invalid type: string \"a\", expected u64"},
      {"deck_set", R"({"deck":1,"key":5})",
       "invalid args `key` for command `deck_set`: invalid type: integer `5`, expected a string"},
      {"save_settings", R"({"settings":null})",
       "invalid args `settings` for command `save_settings`: invalid type: null, expected "
       "struct Settings"},
      {"save_settings", R"({"settings":{"audio":{"bitrate":-5}}})",
       "invalid args `settings` for command `save_settings`: invalid value: integer `-5`, "
       "expected u16"},
      {"master_eq_set", R"({"gains":[0,0,0,0,0,0,0,0,0],"on":true})",
       "invalid args `gains` for command `master_eq_set`: invalid length 9, expected an array "
       "of length 10"},
      {"master_eq_set", R"({"gains":{},"on":true})",
       "invalid args `gains` for command `master_eq_set`: invalid type: map, expected an array "
       "of length 10"},
      {"master_eq_set", R"({"gains":[0,0,0,0,0,0,0,0,0,true],"on":true})",
       "invalid args `gains` for command `master_eq_set`: invalid type: boolean `true`, "
       "expected f32"},
      {"master_eq_set", R"({"gains":[0,1,2,3,4,5,6,7,8,9.5]})",
       "invalid args `on` for command `master_eq_set`: command master_eq_set missing required "
       "key on"},
      {"deck_cmd", R"({"deck":0,"cmd":"seek","value":"x"})",
       "invalid args `value` for command `deck_cmd`: invalid type: string \"x\", expected f64"},
      {"fixinfo_lookup", R"({"path":"a","artist":null,"title":3})",
       "invalid args `title` for command `fixinfo_lookup`: invalid type: integer `3`, expected "
       "a string"},
      {"missing_songs", R"({"paths":["a",1]})",
       "invalid args `paths` for command `missing_songs`: invalid type: integer `1`, expected "
       "a string"},
      {"webpage_open", R"({"url":"u","width":4294967296,"height":1})",
       "invalid args `width` for command `webpage_open`: invalid value: integer `4294967296`, "
       "expected u32"},
      // Records that are read whole for now are still required.
      {"comp_set", R"({"on":true})",
       "invalid args `settings` for command `comp_set`: command comp_set missing required key "
       "settings"},
      {"call_audio_in", R"({"samples":[]})", "expected raw audio"},
      {"video_sound_in", "{}", "expected raw audio"},
      {"video_aac_encode", "{}", "expected raw audio"},
      {"video_packets", R"({"data":[]})", "expected raw data"},
      {"video_packet", "{}", "expected raw data"},
  };
  for (const Case& c : cases) {
    // A null body in the table means a raw request with the default four bytes.
    Request r = c.body ? json_request(c.name, c.body) : raw_request(c.name);
    EXPECT_EQ(error_of(call(std::move(r))), c.error) << c.name << " " << (c.body ? c.body : "raw");
  }
}

TEST(Arguments, AcceptedCallsReachTheHandler) {
  // Past argument reading every pending command answers the same sentence.
  const char* accepted[][2] = {
      {"deck_cmd", R"({"deck":0,"cmd":"play"})"},
      {"deck_cmd", R"({"deck":0,"cmd":"play","value":null})"},
      {"deck_cmd", R"({"deck":18446744073709551615,"cmd":"seek","value":-1.5e3})"},
      // The later of two repeated keys wins.
      {"set_gain", R"({"db":"x","db":2})"},
      {"master_eq_set", R"({"gains":[0,1,2,3,4,5,6,7,8,-9.5],"on":false})"},
      {"save_settings", R"({"settings":{}})"},
      {"fixinfo_lookup", R"({"path":"a"})"},
      {"autodj_set", R"({"key":"crossfade","value":null})"},
      {"webpage_open", R"({"url":"u","width":4294967295,"height":0})"},
      {"library_scan", "{}"},
      {"get_status", "{}"},
  };
  for (const auto& [name, body] : accepted) {
    EXPECT_EQ(error_of(call(json_request(name, body))), "Not available yet.") << name << body;
  }
  // Raw commands take a raw body, even an empty one; get_status reads no arguments, so a raw body
  // passes too.
  EXPECT_EQ(error_of(call(raw_request("call_audio_in"))), "Not available yet.");
  EXPECT_EQ(error_of(call(raw_request("video_packets", ""))), "Not available yet.");
  // A command without arguments does not care about the body's form.
  EXPECT_EQ(error_of(call(raw_request("get_status"))), "Not available yet.");
}

TEST(Arguments, AppVersionAnswersTheVersionText) {
  // The answer has JSON kind, so its body is a quoted JSON string.
  Answer a = call(json_request("app_version", "{}"));
  EXPECT_EQ(a.kind, Answer::Kind::json);
  EXPECT_EQ(a.body, "\"0.8.91\"");
}

// One record naming every kind of argument; a key may be read twice.
struct Sample {
  // The key "f" is read into both f32 and f64, showing that one JSON number is decoded separately
  // for each field's type.
  float f32 = 0.0f;
  double f64 = 0.0;
  std::array<float, 10> gains{};
  std::optional<double> none = 1.0;
  std::optional<std::string> missing = "m";
  std::optional<std::string> text;
  settings::Settings settings;
  std::uint8_t u8 = 0;
  json::Value value;
  // The Self template lets one list of fields serve const and non-const records; read_args calls
  // it with each key and field in order.
  template <class Self, class F>
  static void fields(Self& self, F&& f) {
    f("f", self.f32);
    f("f", self.f64);
    f("g", self.gains);
    f("o", self.none);
    f("missing", self.missing);
    f("t", self.text);
    f("s", self.settings);
    f("u", self.u8);
    f("v", self.value);
  }
};

TEST(Arguments, ReaderValues) {
  Request r = json_request("cmd", R"({"f":0.1,"g":[0,1,2,3,4,5,6,7,8,0.1],"o":null,"t":"x",
                                      "s":{"audio":{"bitrate":192}},"u":255,"v":{"k":[1]}})");
  // Here "o":null clears the default 1.0, and the absent "missing" key clears its default "m": an
  // optional not given ends as nullopt.
  const Sample a = json::read_args<Sample>(r);
  // The one literal 0.1 gives each field the nearest value of its own type, so 0.1f and 0.1 both
  // match; the integer 8 in gains becomes 8.0f.
  EXPECT_EQ(a.f32, 0.1f);
  EXPECT_EQ(a.f64, 0.1);
  EXPECT_EQ(a.gains[9], 0.1f);
  EXPECT_EQ(a.gains[8], 8.0f);
  EXPECT_EQ(a.none, std::nullopt);
  EXPECT_EQ(a.missing, std::nullopt);
  EXPECT_EQ(a.text, "x");
  EXPECT_EQ(a.settings.audio.bitrate, 192u);
  // 255 is the top of the u8 range and is accepted; "v" keeps any JSON value as given, here an
  // object.
  EXPECT_EQ(a.u8, 255);
  ASSERT_TRUE(a.value.is_object());
  EXPECT_EQ(a.value.find("k")->items.size(), 1u);
}

TEST(Arguments, RawBodyRefusesOptionalArgumentsToo) {
  Request r = raw_request("fixinfo_lookup");
  try {
    std::optional<std::string> artist;
    // An optional argument is refused on a raw body as well, with ArgumentError carrying the same
    // text form as the dispatcher's refusals.
    json::read_arg(r, "artist", artist);
    FAIL() << "accepted a raw body";
  } catch (const json::ArgumentError& e) {
    EXPECT_STREQ(e.what(),
                 "invalid args `artist` for command `fixinfo_lookup`: command fixinfo_lookup "
                 "expected a value for key artist but the IPC call used a bytes payload");
  }
  // raw_body hands back the payload bytes of a raw request.
  EXPECT_EQ(json::raw_body(r, "expected raw data"), std::string("\x01\x02\x03\x04", 4));
}

// ---- handlers that fail ------------------------------------------------------

Answer throwing_handler(Request&) { throw std::runtime_error("The deck went away."); }

TEST(Dispatch, AnExceptionBecomesTheFailureText) {
  // Both kinds turn a thrown exception into an error answer holding what().
  for (CommandKind kind : {CommandKind::sync, CommandKind::async}) {
    const CommandEntry entry{"test_throw", kind, throwing_handler};
    Pending p;
    dispatch_entry(entry, json_request("test_throw", "{}"), p.reply());
    EXPECT_EQ(error_of(p.get()), "The deck went away.");
  }
}

TEST(Dispatch, ACommandNotBoundYetIsNotAvailable) {
  // An entry with an empty Handler answers "Not available yet." instead of failing.
  const CommandEntry entry{"test_unbound", CommandKind::sync, Handler{}};
  Pending p;
  dispatch_entry(entry, json_request("test_unbound", "{}"), p.reply());
  EXPECT_EQ(error_of(p.get()), "Not available yet.");
}

// ---- threads -----------------------------------------------------------------

class EventLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own loop thread; TearDown quits and joins it, so no loop outlives its
    // test and the next test can start a new one.
    loop_ = std::thread([] { platform::run_event_loop(); });
  }
  void TearDown() override {
    platform::quit_event_loop();
    loop_.join();
  }
  std::thread loop_;
};

TEST_F(EventLoop, SyncCommandIsAnsweredOnTheLoopThread) {
  auto where = std::make_shared<std::promise<std::thread::id>>();
  auto done = where->get_future();
  // app_version is sync, so the test checks that its reply runs on the loop thread.
  ASSERT_TRUE(post_command(json_request("app_version", "{}"), [where](Answer a) {
    EXPECT_EQ(a.body, "\"0.8.91\"");
    where->set_value(std::this_thread::get_id());
  }));
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get(), loop_.get_id());

  bool replied = false;
  // post_command, like dispatch_command, refuses a name differing only in case and never replies.
  EXPECT_FALSE(post_command(json_request("App_version", "{}"), [&](Answer) { replied = true; }));
  EXPECT_FALSE(replied);
}

// Test handlers that hold their task until the test lets them go.
struct Gate {
  // Shared by the test thread and the handlers through the global gate; arrived counts handlers
  // that reached the wait, open is set by release.
  std::mutex mutex;
  std::condition_variable cv;
  int arrived = 0;
  bool open = false;
  bool on_loop_thread = true;

  // Returns false when nothing let the caller go in time.
  bool arrive_and_wait_until(const std::function<bool()>& go) {
    // The notify before waiting wakes wait_arrived and any other handler whose predicate reads
    // arrived; wait_for with a predicate returns its value, so false means 10 s passed.
    std::unique_lock lock(mutex);
    ++arrived;
    cv.notify_all();
    return cv.wait_for(lock, 10s, go);
  }
  bool wait_arrived(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return arrived >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

// The handlers are plain functions, so they reach the test's Gate through this pointer; each test
// sets it and clears it again.
Gate* gate = nullptr;

Answer blocking_handler(Request& r) {
  // Recorded before blocking, so the test can check later which thread ran the handler.
  gate->on_loop_thread = platform::on_event_loop_thread();
  // The answer echoes the "n" argument's text as JSON, which tells concurrent callers' answers
  // apart.
  if (!gate->arrive_and_wait_until([] { return gate->open; })) return Answer::error("stuck");
  return Answer::json_text(r.args.find("n")->text);
}

// Answers only once both calls are inside the handler at the same time.
Answer pair_handler(Request& r) {
  // Two calls must be inside at once: if the second ran only after the first finished, the first
  // would wait 10 s and answer "ran alone".
  if (!gate->arrive_and_wait_until([] { return gate->arrived >= 2; })) {
    return Answer::error("ran alone");
  }
  return Answer::json_text(r.args.find("n")->text);
}

TEST_F(EventLoop, AsyncCommandDoesNotHoldTheLoop) {
  Gate g;
  gate = &g;
  static const CommandEntry blocking{"test_blocking", CommandKind::async, blocking_handler};
  Pending slow;
  // Dispatching from inside the loop, as real calls arrive; the async handler then blocks at the
  // gate.
  platform::post_to_event_loop([reply = slow.reply()] {
    dispatch_entry(blocking, json_request("test_blocking", R"({"n":7})"), reply);
  });
  ASSERT_TRUE(g.wait_arrived(1));

  Pending quick;
  // The sync app_version answers while the async handler is still held, so that handler is not
  // holding the loop; on_loop_thread confirms it ran on another thread.
  ASSERT_TRUE(post_command(json_request("app_version", "{}"), quick.reply()));
  EXPECT_EQ(quick.get().body, "\"0.8.91\"");
  EXPECT_FALSE(slow.answered());

  g.release();
  Answer a = slow.get();
  EXPECT_EQ(a.kind, Answer::Kind::json);
  EXPECT_EQ(a.body, "7");
  EXPECT_FALSE(g.on_loop_thread);
  gate = nullptr;
}

TEST_F(EventLoop, TwoAsyncCallsRunSideBySideWithTheirOwnAnswers) {
  Gate g;
  gate = &g;
  static const CommandEntry pair{"test_pair", CommandKind::async, pair_handler};
  Pending first, second;
  // Both are dispatched in one loop task, one right after the other; each gets its own answer, 1
  // and 2.
  platform::post_to_event_loop([r1 = first.reply(), r2 = second.reply()] {
    dispatch_entry(pair, json_request("test_pair", R"({"n":1})"), r1);
    dispatch_entry(pair, json_request("test_pair", R"({"n":2})"), r2);
  });
  EXPECT_EQ(first.get().body, "1");
  EXPECT_EQ(second.get().body, "2");
  gate = nullptr;

  // Two calls of one table command each get an answer.
  Pending a, b;
  ASSERT_TRUE(post_command(json_request("library_scan", "{}"), a.reply()));
  ASSERT_TRUE(post_command(json_request("library_scan", "{}"), b.reply()));
  EXPECT_EQ(error_of(a.get()), "Not available yet.");
  EXPECT_EQ(error_of(b.get()), "Not available yet.");
}

// Long commands made to wait: each one stays in its handler until released.
struct Waiting {
  // inside counts handlers that entered, off_the_long_side those not on a thread named
  // "vorell-long", left those that returned.
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t inside = 0;
  std::size_t off_the_long_side = 0;
  std::size_t left = 0;
  bool released = false;

  // A failed test still lets its handlers go before they lose their holder.
  ~Waiting() {
    // The handlers capture this, so the destructor releases them and waits up to 30 s until every
    // one that entered has left before the members go.
    std::unique_lock lock(mutex);
    released = true;
    cv.notify_all();
    cv.wait_for(lock, 30s, [&] { return left == inside; });
  }

  Handler handler() {
    return [this](Request&) {
      char name[16] = {};
      // 16 bytes is the Linux limit for a thread name, NUL included.
      pthread_getname_np(pthread_self(), name, sizeof name);
      std::unique_lock lock(mutex);
      ++inside;
      // The test expects this count to stay zero, so long-wait commands must run on threads named
      // "vorell-long".
      if (std::string_view(name) != "vorell-long") ++off_the_long_side;
      cv.notify_all();
      cv.wait_for(lock, 30s, [&] { return released; });
      ++left;
      cv.notify_all();
      return Answer::null();
    };
  }
  bool wait_inside(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return inside == n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
};

TEST_F(EventLoop, FortyWaitingLongCommandsHoldBackNoShortOne) {
  // The table's own long entries, each with a handler that waits.
  std::vector<CommandEntry> longs;
  // Copies of the table's long entries, each given a waiting handler; the program's own table
  // keeps its handlers.
  for (const CommandEntry& e : command_table()) {
    if (e.long_wait) longs.push_back(e);
  }
  ASSERT_FALSE(longs.empty());
  Waiting waiting;
  for (CommandEntry& e : longs) e.handler = waiting.handler();

  constexpr std::size_t kWaiting = 40;
  std::vector<Pending> held(kWaiting);
  for (std::size_t i = 0; i < kWaiting; ++i) {
    // Calls cycle through the long entries: with 17 of them, call i uses entry i % 17, so entries
    // 0 to 5 get three calls each and the rest get two.
    const CommandEntry* entry = &longs[i % longs.size()];
    platform::post_to_event_loop([entry, reply = held[i].reply()] {
      dispatch_entry(*entry, json_request(std::string(entry->name), "{}"), reply);
    });
  }
  // All 40 must be inside at the same time, so the long side held no call back while the others
  // waited.
  ASSERT_TRUE(waiting.wait_inside(kWaiting));

  // Short commands of the table answer at once, and so does one more long one.
  std::vector<std::pair<std::string, std::string>> calls = {
      {"deck_load", R"({"deck":0,"path":"/nowhere.mp3"})"},
      {"jingle_play", R"({"path":"/nowhere.mp3"})"},
      {"deck_load", R"({"deck":1,"path":"/nowhere.mp3"})"},
      {"jingle_play", R"({"path":"/nowhere.mp3"})"},
      {"library_scan", "{}"},
  };
  // Each short command must answer within 2 s while the 40 long ones wait; library_scan is itself
  // long_wait, so one more long call is also taken at once.
  for (const auto& [name, body] : calls) {
    auto answered = std::make_shared<std::promise<Answer>>();
    auto future = answered->get_future();
    ASSERT_TRUE(post_command(json_request(name, body),
                             [answered](Answer a) { answered->set_value(std::move(a)); }));
    ASSERT_EQ(future.wait_for(2s), std::future_status::ready) << name;
    EXPECT_EQ(error_of(future.get()), "Not available yet.") << name;
  }

  // Until the release no held call may answer; after it every held call answers null.
  EXPECT_EQ(waiting.off_the_long_side, 0u);
  for (Pending& p : held) EXPECT_FALSE(p.answered());
  waiting.release();
  for (Pending& p : held) EXPECT_EQ(p.get().body, "null");
}

}  // namespace
}  // namespace vade::shell
