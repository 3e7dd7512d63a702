/*
 * Sends AMF0-encoded command messages and waits for the server's answer to one. rtmp_wait_result
 * narrows the connection's deadlines with one RtmpStep for the whole wait. It then reads messages
 * with rtmp_read_message and decodes each command's name and transaction. Each command is matched
 * against the wait mode until one answers or refuses, or a read fails or the time runs out.
 */
#include "video/rtmp/rtmp_commands.h"

#include "platform/text.h"
#include "video/rtmp/rtmp_chunks.h"

namespace vade::video {

namespace {

// Text the server sent has its control characters taken out before it goes into a failure text.
std::string said(const AmfValue& value, std::string_view key) {
  return platform::without_controls(amf_string_property(value, key));
}

// The fourth value is where the server's description and code are read from. When it is missing, a
// static default value stands in, so callers always have a value to look into.
const AmfValue& fourth(const std::vector<AmfValue>& values) {
  static const AmfValue none;
  return values.size() >= 4 ? values[3] : none;
}

std::string said_no(const std::vector<AmfValue>& values) {
  return "The server said no: " + said(fourth(values), "description");
}

}  // namespace

std::optional<std::string> rtmp_send_command(RtmpConn& conn, std::uint32_t message_stream_id,
                                             const std::vector<AmfValue>& values) {
  std::vector<std::uint8_t> payload;
  for (const AmfValue& v : values) amf_encode(v, payload);
  const std::uint32_t chunk_stream =
      message_stream_id == 0 ? rtmp_chunk_stream::command : rtmp_chunk_stream::stream_command;
  if (auto f = rtmp_write_message(conn, chunk_stream, rtmp_type::command, message_stream_id, 0, payload)) {
    return f->text;
  }
  return std::nullopt;
}

std::variant<std::vector<AmfValue>, std::string> rtmp_wait_result(RtmpConn& conn, RtmpWait mode,
                                                                  double transaction,
                                                                  std::chrono::milliseconds limit) {
  // This step covers the whole loop, so every read and every automatic answer's write shares one
  // deadline. The previous limits come back on return.
  const RtmpStep step(conn, limit);
  for (;;) {
    // Checked before each read, so a server that keeps sending ignored messages still hits the
    // deadline.
    if (RtmpClock::now() >= conn.read_until) return std::string("The server did not answer in time");
    auto read = rtmp_read_message(conn);
    if (auto* f = std::get_if<RtmpFailure>(&read)) {
      // A closed stream gets its own text, which points at the stream key.
      if (f->kind == RtmpFailure::Kind::closed) {
        return std::string("The server closed the connection (check the stream key)");
      }
      return "No answer from the server: " + f->text;
    }
    const RtmpMessage& message = std::get<RtmpMessage>(read);
    if (message.type_id != rtmp_type::command) continue;

    std::vector<AmfValue> values = amf_decode_all(message.payload);
    const std::string name =
        !values.empty() && values[0].kind == AmfValue::Kind::string ? values[0].text : std::string();
    const double id = values.size() >= 2 && values[1].kind == AmfValue::Kind::number ? values[1].number : 0;

    if (mode == RtmpWait::result) {
      // Only a reply with the awaited transaction counts; others are skipped, whatever their name.
      if (id != transaction) continue;
      if (name == "_result") return values;
      if (name == "_error") return said_no(values);
      continue;
    }
    // In publish mode the transaction is not compared.
    if (name == "_result") return values;
    if (name == "_error") return said_no(values);
    if (name != "onStatus") continue;
    const std::string code = said(fourth(values), "code");
    // level is compared as it arrived, without removing control characters, because it never goes
    // into a failure text.
    const std::string level = amf_string_property(fourth(values), "level");
    if (level == "error" || code.find("BadName") != std::string::npos ||
        code.find("Failed") != std::string::npos) {
      const std::string description = said(fourth(values), "description");
      return "The server refused the stream (" + code + (description.empty() ? "" : ": " + description) +
             ") \xE2\x80\x94 check the stream key";
    }
    // Any other onStatus code is skipped and the wait goes on.
    if (code == "NetStream.Publish.Start") return values;
  }
}

}  // namespace vade::video
