// The device commands end to end: a private PulseAudio server with two null
// sinks and a microphone (a source remapped from a sink's monitor), and the
// program in browser mode pointed at it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/output_pulse_server.h"
#include "common/files.h"
#include "common/program.h"

namespace {

using namespace std::chrono_literals;
using vade::test::PulseServer;
using vade::testing::Program;
using vade::testing::TempDir;

// Calls `read` until it answers `want` or the time is up; answers the last
// value read.
template <class Read>
std::string poll_for(const std::string& want, Read read, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string got = read();
  while (got != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    got = read();
  }
  return got;
}

std::vector<std::vector<std::string>> tab_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> cells;
    std::istringstream fields(line);
    std::string cell;
    while (std::getline(fields, cell, '\t')) cells.push_back(cell);
    if (!cells.empty()) rows.push_back(cells);
  }
  return rows;
}

struct Entry {
  std::string key;
  std::string name;
  bool is_default;
};

std::string device_list(const std::vector<Entry>& inputs, const std::vector<Entry>& renders,
                        const std::string& render_kind) {
  std::string out = "[";
  auto add = [&out](const Entry& e, const std::string& kind) {
    if (out.size() > 1) out += ",";
    out += R"({"key":")" + e.key + R"(","name":")" + e.name + R"(","kind":")" + kind +
           R"(","is_default":)" + (e.is_default ? "true" : "false") + "}";
  };
  for (const auto& e : inputs) add(e, "input");
  for (const auto& e : renders) add(e, render_kind);
  return out + "]";
}

class Devices : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.running()) << server_.log();
    ASSERT_NO_FATAL_FAILURE(program_.start());
  }

  // The names of the sinks the program's streams play to, in the server's
  // order; "?" for a sink not found.
  std::string playing_on() const {
    const auto sinks = server_.pactl({"list", "sinks", "short"});
    const auto inputs = server_.pactl({"list", "sink-inputs", "short"});
    if (!sinks || !inputs) return "<pactl failed>";
    std::map<std::string, std::string> names;
    for (const auto& row : tab_rows(*sinks))
      if (row.size() > 1) names[row[0]] = row[1];
    std::string out;
    for (const auto& row : tab_rows(*inputs)) {
      if (row.size() < 2) continue;
      if (!out.empty()) out += ",";
      out += names.count(row[1]) != 0 ? names[row[1]] : "?";
    }
    return out;
  }

  PulseServer server_{{
      "load-module module-null-sink sink_name=vade_desk rate=48000 "
      "sink_properties=device.description=Desk",
      "load-module module-null-sink sink_name=vade_booth rate=48000 "
      "sink_properties=device.description=Booth",
      "load-module module-remap-source master=vade_desk.monitor source_name=mic "
      "source_properties=device.description=Microphone",
      "set-default-sink vade_desk",
      "set-default-source vade_desk.monitor",
  }};
  TempDir root_;
  Program program_{root_, {"PULSE_SERVER=" + server_.address()}};
};

TEST_F(Devices, ListsFollowTheServersDevicesAndDefaults) {
  struct Case {
    std::string default_source;
    std::string default_sink;
    bool mic_default;
    bool desk_default;
  };
  // A monitor as the default source is no listed input, so no input is
  // default then.
  const std::vector<Case> cases = {
      {"vade_desk.monitor", "vade_desk", false, true},
      {"mic", "vade_booth", true, false},
      {"vade_booth.monitor", "vade_desk", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.default_source + " / " + c.default_sink);
    ASSERT_TRUE(server_.pactl({"set-default-source", c.default_source}));
    ASSERT_TRUE(server_.pactl({"set-default-sink", c.default_sink}));
    const std::vector<Entry> inputs = {{"in:mic", "Microphone", c.mic_default}};
    const std::vector<Entry> sinks = {{"out:vade_desk", "Desk", c.desk_default},
                                      {"out:vade_booth", "Booth", !c.desk_default}};

    // Monitors are not inputs: the sinks stand for what the PC plays.
    const std::string devices = device_list(inputs, sinks, "pc_sound");
    EXPECT_EQ(poll_for(devices, [&] { return program_.call("list_devices").body; }), devices);
    const std::string speakers = device_list({}, sinks, "speakers");
    EXPECT_EQ(poll_for(speakers, [&] { return program_.call("list_speakers").body; }), speakers);
  }
}

TEST_F(Devices, SpeakersMoveTheProgramsSound) {
  // With no choice stored the sound plays to the default sink.
  ASSERT_EQ(poll_for("vade_desk", [&] { return playing_on(); }), "vade_desk");

  struct Case {
    std::string key;
    std::string sink;
  };
  // A key that names no device, and the empty key, choose the default sink.
  const std::vector<Case> cases = {
      {"out:vade_booth", "vade_booth"},
      {"out:gone", "vade_desk"},
      {"out:vade_booth", "vade_booth"},
      {"", "vade_desk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(program_.call("set_speakers", R"({"key":")" + c.key + R"("})").body, "null");
    EXPECT_EQ(poll_for(c.sink, [&] { return playing_on(); }), c.sink);
  }
}

}  // namespace
