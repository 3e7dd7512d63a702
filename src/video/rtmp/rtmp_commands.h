// RTMP command messages of the publisher: sending one, and waiting for the
// server's answer to one.
//
// A command is its AMF0 values one after the other in one message of type
// 20 with timestamp 0, on chunk stream 3 for message stream 0 and on chunk
// stream 5 for a publish stream.
//
// Waiting reads messages until the awaited answer, skipping every message
// that is not a command and every command that is not the answer, within
// one deadline that also bounds every read and every automatic answer's
// write, so a server that keeps sending control messages or sends them
// slowly cannot stretch it (and each read within the connection's read
// time-out). A
// command's name is its first value when that is a string; its
// transaction its second value when that is a number, else 0.
//
// Failure texts hold what the server said (its description, status code),
// without control characters, and nothing of ours but the fixed sentences.
//
// Thread rules: those of the RtmpConn (one thread); no state of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "video/rtmp/amf0.h"
#include "video/rtmp/rtmp_conn.h"

namespace vade::video {

// Nothing, or the transport's failure text.
std::optional<std::string> rtmp_send_command(RtmpConn& conn, std::uint32_t message_stream_id,
                                             const std::vector<AmfValue>& values);

enum class RtmpWait : std::uint8_t {
  // "_result" with the transaction answers; "_error" with it refuses.
  result,
  // Any "_result", or onStatus "NetStream.Publish.Start", answers; any
  // "_error", or an onStatus of level "error" or a code holding "BadName"
  // or "Failed", refuses.
  publish,
};

inline constexpr std::chrono::milliseconds kAnswerLimit{10'000};

// The answer's values, or one failure text:
// "The server did not answer in time", "The server closed the connection
// (check the stream key)", "No answer from the server: {error}", "The
// server said no: {description}", "The server refused the stream ({code}:
// {description}) — check the stream key".
std::variant<std::vector<AmfValue>, std::string> rtmp_wait_result(
    RtmpConn& conn, RtmpWait mode, double transaction, std::chrono::milliseconds limit = kAnswerLimit);

}  // namespace vade::video
