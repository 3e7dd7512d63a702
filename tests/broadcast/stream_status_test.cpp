// The "stream" member of the status answers: exact bytes wherever it is
// written.
#include "broadcast/stream/stream_status.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/record.h"

namespace vade::broadcast {
namespace {

// With after_member set, "error":null is written first, so the stream member must come after a
// comma; without it, the stream member opens the object.
std::string status_object(const StreamStatus& s, bool after_member) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  if (after_member) {
    w.key("error");
    w.null();
  }
  w.key("stream");
  json::write_value(w, s);
  w.end_object();
  return out;
}

// An empty status gives the same member bytes whether the member is written first or after another
// member.
TEST(StreamStatusWriting, EmptyStatus) {
  const std::string body =
      R"("stream":{"state":"","message":"","bytes_sent":0,"vade_since":null,"reconnects":0,)"
      R"("listeners":null,"listeners_peak":null,"listeners_max":null})";
  EXPECT_EQ(status_object({}, false), "{" + body + "}");
  EXPECT_EQ(status_object({}, true), R"({"error":null,)" + body + "}");
}

// This reaches the limits of each field: uint64 max for bytes_sent and uint32 max for reconnects.
// A listener count of 0 is written as 0, not null, and the quotes and newline in the message are
// escaped.
TEST(StreamStatusWriting, FullStatus) {
  StreamStatus s;
  s.state = "vade";
  s.message = "Connected to \"main\"\n";
  s.bytes_sent = 18446744073709551615ull;
  s.vade_since = 1700000000;
  s.reconnects = 4294967295u;
  s.listeners = 0;
  s.listeners_peak = 12;
  s.listeners_max = 500;
  EXPECT_EQ(status_object(s, false),
            R"({"stream":{"state":"vade","message":"Connected to \"main\"\n",)"
            R"("bytes_sent":18446744073709551615,"vade_since":1700000000,)"
            R"("reconnects":4294967295,"listeners":0,"listeners_peak":12,"listeners_max":500}})");
}

// The status is written as the third member of an object inside an array, as in the "outputs"
// list.
TEST(StreamStatusWriting, InsideAListElement) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  w.begin_object();
  w.key("name");
  w.string("Output 2");
  w.key("bitrate");
  w.uint(64);
  w.key("stream");
  json::write_value(w, StreamStatus{"connecting", "", 0, std::nullopt, 1, std::nullopt,
                                    std::nullopt, std::nullopt});
  w.end_object();
  w.end_array();
  EXPECT_EQ(out,
            R"([{"name":"Output 2","bitrate":64,"stream":{"state":"connecting","message":"",)"
            R"("bytes_sent":0,"vade_since":null,"reconnects":1,"listeners":null,)"
            R"("listeners_peak":null,"listeners_max":null}}])");
}

}  // namespace
}  // namespace vade::broadcast
