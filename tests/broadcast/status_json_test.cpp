// The get_status answer and its "archive" member, byte for byte, for the
// states the page shows: no engine, on air, reconnecting, recording or not.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "broadcast/archive/archive_status.h"
#include "broadcast/engine/engine.h"
#include "json/record.h"

namespace vade::broadcast {
namespace {

// Writes the status as the value of an "archive" member inside a new object, so the bytes match
// those that get_status embeds.
std::string archive_object(const ArchiveStatus& s) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("archive");
  json::write_value(w, s);
  w.end_object();
  return out;
}

// Each case writes one ArchiveStatus and compares the whole object byte for byte.
TEST(ArchiveStatusText, EachState) {
  struct Case {
    const char* name;
    ArchiveStatus status;
    std::string want;
  };
  // Unset optionals are written as null and empty strings as "". Integers are exact even past 2^53
  // (9007199254740993) and at uint64 max. Non-ASCII UTF-8 passes through unescaped and quotes are
  // escaped. In "low disk", two backslashes become four, CR LF becomes \r\n, and DEL (0x7f) stays
  // raw.
  const Case cases[] = {
      {"blank", ArchiveStatus{},
       R"({"archive":{"state":"","current_file":null,"current_bytes":0,"total_bytes":0,)"
       R"("file_count":0,"free_bytes":null,"message":"","moved_to":null}})"},
      {"off", ArchiveStatus{"off", std::nullopt, 0, 1234, 2, 0, "", std::nullopt},
       R"({"archive":{"state":"off","current_file":null,"current_bytes":0,"total_bytes":1234,)"
       R"("file_count":2,"free_bytes":0,"message":"","moved_to":null}})"},
      {"recording",
       ArchiveStatus{"recording", "/home/dj/Archiv/2026-12-15 Müller \"Live\".mp3",
                     std::numeric_limits<std::uint64_t>::max(), 9007199254740993u, 17,
                     123456789012u, "", std::nullopt},
       R"({"archive":{"state":"recording","current_file":"/home/dj/Archiv/2026-12-15 Müller )"
       R"(\"Live\".mp3","current_bytes":18446744073709551615,"total_bytes":9007199254740993,)"
       R"("file_count":17,"free_bytes":123456789012,"message":"","moved_to":null}})"},
      {"low disk, moved",
       ArchiveStatus{"low_disk", std::nullopt, 0, 0, 0, 1024, "Only 1 KB left on \\\\nas\r\n\x7f",
                     "~/Music/{Y}"},
       R"({"archive":{"state":"low_disk","current_file":null,"current_bytes":0,"total_bytes":0,)"
       "\"file_count\":0,\"free_bytes\":1024,\"message\":\"Only 1 KB left on "
       "\\\\\\\\nas\\r\\n\x7f\",\"moved_to\":\"~/Music/{Y}\"}}"},
  };
  // The case name is printed on failure.
  for (const Case& c : cases) {
    EXPECT_EQ(archive_object(c.status), c.want) << c.name;
  }
}

// Writes the whole get_status answer for each engine state, outputs included, and compares the
// bytes.
TEST(EngineStatusText, EachState) {
  struct Case {
    const char* name;
    EngineStatus status;
    std::string want;
  };

  EngineStatus on_air;
  on_air.running = true;
  on_air.broadcasting = true;
  on_air.device_name = "Mic \"1\" · Ünterhaltung\x02";
  on_air.sample_rate = 44100;
  on_air.bitrate = 65535;
  // Zero is a set value and is written as 0; only an unset started_at is written as null.
  on_air.started_at = 0;
  on_air.level_l = 0.33333334f;
  on_air.level_r = 1.5e-7f;
  on_air.dropped_blocks = 3;
  on_air.glitches = std::numeric_limits<std::uint64_t>::max();
  // The fields go in the order state, message, bytes_sent, vade_since, reconnects, listeners,
  // listeners_peak, listeners_max, which is also the order in which they are written.
  on_air.stream = StreamStatus{"vade", "", 123456, 1767225600, 2, 17, 40, 500};
  on_air.archive = ArchiveStatus{"recording", "/r/a.mp3", 10, 20, 1, 30, "", std::nullopt};
  // Outputs are written as an array in this order, each as name, bitrate and stream; an empty name
  // and a zero bitrate are still written.
  on_air.outputs = {
      OutputStatus{"Backup \"B\"", 64,
                   StreamStatus{"reconnecting", "Server said: \"busy\"\nretry\x1b", 99,
                                std::nullopt, 7, std::nullopt, std::nullopt, std::nullopt}},
      OutputStatus{"", 0, StreamStatus{"connecting", "", 0, std::nullopt, 0, std::nullopt,
                                       std::nullopt, std::nullopt}},
  };

  // failed is running but not broadcasting, and has an error whose quotes and tab are escaped;
  // whole floats keep ".0" (1.0, 0.5).
  EngineStatus failed;
  failed.running = true;
  failed.device_name = "Default";
  failed.sample_rate = 48000;
  failed.bitrate = 128;
  failed.started_at = 1767225600;
  failed.level_l = 1.0f;
  failed.level_r = 0.5f;
  failed.error = "Input device lost: \"hw:1\"\t(gone)";
  failed.stream = StreamStatus{"idle", "", 0, std::nullopt, 0, std::nullopt, std::nullopt,
                               std::nullopt};
  // Only the archive state is set, so every other archive field stays at its default: 0, "" or
  // null.
  failed.archive.state = "off";

  // "no engine" is a default EngineStatus: the error and the optionals are null and outputs is [].
  const Case cases[] = {
      {"no engine", EngineStatus{},
       R"({"running":false,"broadcasting":false,"device_name":"","sample_rate":0,"bitrate":0,)"
       R"("started_at":null,"level_l":0.0,"level_r":0.0,"dropped_blocks":0,"glitches":0,)"
       R"("error":null,"stream":{"state":"","message":"","bytes_sent":0,"vade_since":null,)"
       R"("reconnects":0,"listeners":null,"listeners_peak":null,"listeners_max":null},)"
       R"("archive":{"state":"","current_file":null,"current_bytes":0,"total_bytes":0,)"
       R"("file_count":0,"free_bytes":null,"message":"","moved_to":null},"outputs":[]})"},
      {"on air", on_air,
       R"({"running":true,"broadcasting":true,"device_name":"Mic \"1\" · Ünterhaltung\u0002",)"
       R"("sample_rate":44100,"bitrate":65535,"started_at":0,"level_l":0.33333334,)"
       R"("level_r":1.5e-7,"dropped_blocks":3,"glitches":18446744073709551615,"error":null,)"
       R"("stream":{"state":"vade","message":"","bytes_sent":123456,"vade_since":1767225600,)"
       R"("reconnects":2,"listeners":17,"listeners_peak":40,"listeners_max":500},)"
       R"("archive":{"state":"recording","current_file":"/r/a.mp3","current_bytes":10,)"
       R"("total_bytes":20,"file_count":1,"free_bytes":30,"message":"","moved_to":null},)"
       R"("outputs":[{"name":"Backup \"B\"","bitrate":64,"stream":{"state":"reconnecting",)"
       R"("message":"Server said: \"busy\"\nretry\u001b","bytes_sent":99,"vade_since":null,)"
       R"("reconnects":7,"listeners":null,"listeners_peak":null,"listeners_max":null}},)"
       R"({"name":"","bitrate":0,"stream":{"state":"connecting","message":"","bytes_sent":0,)"
       R"("vade_since":null,"reconnects":0,"listeners":null,"listeners_peak":null,)"
       R"("listeners_max":null}}]})"},
      {"input failed", failed,
       R"({"running":true,"broadcasting":false,"device_name":"Default","sample_rate":48000,)"
       R"("bitrate":128,"started_at":1767225600,"level_l":1.0,"level_r":0.5,"dropped_blocks":0,)"
       R"x("glitches":0,"error":"Input device lost: \"hw:1\"\t(gone)","stream":{"state":"idle",)x"
       R"("message":"","bytes_sent":0,"vade_since":null,"reconnects":0,"listeners":null,)"
       R"("listeners_peak":null,"listeners_max":null},"archive":{"state":"off",)"
       R"("current_file":null,"current_bytes":0,"total_bytes":0,"file_count":0,)"
       R"("free_bytes":null,"message":"","moved_to":null},"outputs":[]})"},
  };
  // The case name is printed on failure.
  for (const Case& c : cases) {
    EXPECT_EQ(write_engine_status_json(c.status), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vade::broadcast
