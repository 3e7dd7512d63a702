/*
 * Runs one stream output's sender: it logs in to a shoutcast or icecast server, forwards queued
 * MP3 blocks and reconnects after a delay taken from a table, until it is stopped or the queue
 * closes. Sender::run cycles through log_in, stream and wait_before_next_attempt, writing each
 * state change to the shared status. The shoutcast log-in sends a password line to port + 1 and
 * then ICY headers; the icecast one sends a single SOURCE request. After a connection's first
 * block is written, the stored title is resent from a detached thread.
 */
#include "broadcast/stream/stream_sender.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "broadcast/stream/stream_titles.h"
#include "platform/text.h"

namespace vade::broadcast {

namespace {

using Clock = std::chrono::steady_clock;
using settings::ServerSettings;
using settings::ServerType;

// A live wait for a block ends after 500 ms, so a stop or a closed queue is noticed that often
// while no audio comes.
constexpr std::chrono::milliseconds kLivePoll{500};
constexpr std::chrono::milliseconds kWaitStep{100};
constexpr int kTitleTries = 3;
constexpr std::chrono::seconds kTitleRetryAfter{1};

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 rather than wrapping to a huge unsigned value.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

Result<Connection> shoutcast_log_in(const ServerSettings& server, std::uint16_t bitrate) {
  // The source port is one above the given port; 65535 + 1 would wrap to 0 in the 16-bit cast.
  if (server.port == 65535) return Result<Connection>::fail("Port is too high");
  auto connected = tcp_connect(server.host, static_cast<std::uint16_t>(server.port + 1));
  if (!connected) return connected;
  Connection& c = *connected.value;
  if (auto error = c.send_all(shoutcast_password_line(server))) {
    return Result<Connection>::fail(*error);
  }
  auto reply = read_reply_line(c);
  if (!reply) return Result<Connection>::fail(reply.failure);
  const std::string_view text = platform::trim(*reply.value);
  // The log-in is accepted when the trimmed reply starts with OK in any case, e.g. "OK2"; only
  // then do the ICY headers follow.
  if (text.size() >= 2 && (text[0] == 'O' || text[0] == 'o') && (text[1] == 'K' || text[1] == 'k')) {
    if (auto error = c.send_all(icy_headers(server, bitrate))) {
      return Result<Connection>::fail(*error);
    }
    return connected;
  }
  // Any reply mentioning a password, e.g. "Invalid Password", reads as wrong credentials; other
  // replies are quoted.
  if (platform::lower_ascii(*reply.value).find("password") != std::string::npos) {
    return Result<Connection>::fail("Wrong password (or stream ID)");
  }
  return Result<Connection>::fail("Server refused: " + reply_excerpt(first_line(*reply.value)));
}

Result<Connection> icecast_log_in(const ServerSettings& server, std::uint16_t bitrate,
                                  std::uint8_t channels) {
  auto connected = tcp_connect(server.host, server.port);
  if (!connected) return connected;
  Connection& c = *connected.value;
  if (auto error = c.send_all(icecast_source_request(server, bitrate, channels))) {
    return Result<Connection>::fail(*error);
  }
  auto reply = read_reply_line(c);
  if (!reply) return Result<Connection>::fail(reply.failure);
  const std::string_view line = first_line(*reply.value);
  // Codes are found anywhere in the first line: "HTTP/1.0 200 OK" is accepted, and "HTTP/1.1 401
  // Unauthorized" means bad credentials.
  if (line.find(" 200") != std::string_view::npos) return connected;
  if (line.find(" 401") != std::string_view::npos) {
    return Result<Connection>::fail("Wrong user name or password");
  }
  if (line.find(" 403") != std::string_view::npos) {
    return Result<Connection>::fail("Mount point is already in use or not allowed");
  }
  return Result<Connection>::fail("Server refused: " + reply_excerpt(line));
}

// Puts `title` on the server again from a thread of its own, so the audio
// keeps flowing while the server's admin page answers. A server that has
// only just mounted the source may not take it yet: three tries, a second
// apart, until one is taken or the engine stops.
void resend_title(std::string title, ServerSettings server, StopFlag stop) {
  try {
    // The thread owns copies of the title, the settings and the stop flag, so it may outlive the
    // sender.
    std::thread([title = std::move(title), server = std::move(server), stop = std::move(stop)] {
      const TitleTarget target{"", server};
      for (int attempt = 0; attempt < kTitleTries; ++attempt) {
        if (attempt > 0) {
          // Between tries it sleeps ten times for 100 ms, checking for a stop before each sleep,
          // so a stop ends the thread within about 100 ms.
          for (Clock::duration waited{}; waited < kTitleRetryAfter; waited += kWaitStep) {
            if (stop->load()) return;
            std::this_thread::sleep_for(kWaitStep);
          }
        }
        if (stop->load()) return;
        // A false answer ends the tries at once; true leads to another try a second later, three
        // at most.
        if (!update_title_on_server(title, false, target)) return;
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread: the next title the DJ sends puts one on air.
  }
}

// The sender's own state between the steps of its loop.
class Sender {
 public:
  Sender(ServerSettings server, std::uint16_t bitrate, std::uint8_t channels,
         OutputReceiver receiver, SharedStreamStatus status, StopFlag stop, SharedTitle title)
      : server_(std::move(server)),
        bitrate_(bitrate),
        channels_(channels),
        receiver_(std::move(receiver)),
        status_(std::move(status)),
        stop_(std::move(stop)),
        title_(std::move(title)) {}

  void run() {
    // Even when stopped before starting, the status is still set to idle.
    if (stopped()) return finish();
    for (;;) {
      begin_attempt();
      auto connected = log_in(server_, bitrate_, channels_);
      if (connected) {
        switch (stream(*connected.value)) {
          case Ended::lost:
            break;
          case Ended::stopped:
            return finish();
          case Ended::queue_closed:
            // stream already set idle when the queue closed.
            return;
        }
      } else {
        // The state stays connecting or reconnecting; only the message shows why.
        status_->lock()->message = connected.failure;
      }
      switch (wait_before_next_attempt()) {
        case Waited::retry:
          continue;
        case Waited::stopped:
          return finish();
        case Waited::queue_closed:
          return;
      }
    }
  }

 private:
  enum class Ended { lost, stopped, queue_closed };
  enum class Waited { retry, stopped, queue_closed };

  bool stopped() const { return stop_->load(); }

  void begin_attempt() {
    auto s = status_->lock();
    // Example: the first try shows connecting; every try after a live connection was dropped shows
    // reconnecting.
    s->state = was_vade_ ? "reconnecting" : "connecting";
    s->vade_since.reset();
  }

  // Leaving "vade" (or ending): the state, the message and the live-only
  // fields change in one hold of the lock. The listener counts belong to
  // the live connection; none is shown while the output is down.
  void leave_live(std::string_view state, std::optional<std::string> message) {
    auto s = status_->lock();
    s->state = state;
    if (message) s->message = std::move(*message);
    s->vade_since.reset();
    s->listeners.reset();
    s->listeners_peak.reset();
    s->listeners_max.reset();
  }

  Ended stream(Connection& connection) {
    {
      auto s = status_->lock();
      // Only a return to live after an earlier live connection counts as a reconnect.
      if (was_vade_) ++s->reconnects;
      s->state = "vade";
      s->message.clear();
      s->vade_since = unix_now();
    }
    bool title_due = true;
    for (;;) {
      // Checked between blocks too, so a steady feed never hides a stop.
      if (stopped()) return drop(connection, Ended::stopped);
      std::optional<Mp3Block> block = receiver_.receive_for(kLivePoll);
      if (block) {
        const std::string_view bytes(reinterpret_cast<const char*>(block->data()), block->size());
        if (auto error = connection.send_all(bytes)) {
          leave_live("reconnecting", "Connection lost (" + *error + ")");
          return drop(connection, Ended::lost);
        }
        status_->lock()->bytes_sent += block->size();
        // Once the server takes audio, the mount is there for the title.
        if (title_due) {
          title_due = false;
          // This runs once per connection, after the first block is written, with whatever title
          // is stored at that moment.
          put_title_on_air();
        }
        continue;
      }
      if (stopped()) return drop(connection, Ended::stopped);
      // Only an empty queue whose sending end is gone ends the output; a plain time-out waits
      // again.
      if (receiver_.closed()) {
        leave_live("idle", std::nullopt);
        return Ended::queue_closed;
      }
    }
  }

  void put_title_on_air() {
    if (!title_) return;
    // The title is copied and the lock released before any network work starts.
    std::string title = *title_->lock();
    if (title.empty()) return;
    resend_title(std::move(title), server_, stop_);
  }

  Ended drop(Connection& connection, Ended why) {
    connection.shut_down();
    connection.close();
    // was_vade_ makes later tries show reconnecting and count as reconnects, and attempts_ at 0
    // restarts the delays from the table's first entry.
    was_vade_ = true;
    attempts_ = 0;
    return why;
  }

  Waited wait_before_next_attempt() {
    if (stopped()) return Waited::stopped;
    // The index stops at the table's last entry, so later attempts repeat its delay: with 4
    // entries, attempts 3, 4 and 5 all use entry 3.
    const std::size_t index = std::min<std::size_t>(attempts_, kReconnectDelaySeconds.size() - 1);
    ++attempts_;
    const Clock::time_point until = Clock::now() + std::chrono::seconds(kReconnectDelaySeconds[index]);
    while (Clock::now() < until) {
      if (stopped()) return Waited::stopped;
      // Audio of the outage is never sent late.
      while (receiver_.receive_for(std::chrono::milliseconds(0))) {
      }
      // closed() needs an empty queue, which the draining just above provides.
      if (receiver_.closed()) return Waited::queue_closed;
      // Sleeps 100 ms or whatever is left before the deadline, e.g. 40 ms when 40 ms remain.
      std::this_thread::sleep_for(std::min<Clock::duration>(kWaitStep, until - Clock::now()));
    }
    return stopped() ? Waited::stopped : Waited::retry;
  }

  // Also clears the live-only fields and the listener counts.
  void finish() { leave_live("idle", std::nullopt); }

  const ServerSettings server_;
  const std::uint16_t bitrate_;
  const std::uint8_t channels_;
  OutputReceiver receiver_;
  SharedStreamStatus status_;
  StopFlag stop_;
  SharedTitle title_;
  // Set once a connection that went live has been dropped; nothing in this class clears it.
  bool was_vade_ = false;
  // Waits begun since the last live connection dropped; it also picks the delay from the table.
  std::size_t attempts_ = 0;
};

}  // namespace

std::string icy_headers(const ServerSettings& server, std::uint16_t bitrate) {
  std::string out;
  out += "content-type:audio/mpeg\r\n";
  // Values pass through strip_crlf so each stays on its own header line; the empty line ends the
  // block.
  out += "icy-name:" + strip_crlf(server.station_name) + "\r\n";
  out += "icy-genre:" + strip_crlf(server.genre) + "\r\n";
  out += "icy-url:" + strip_crlf(server.url) + "\r\n";
  out += std::string("icy-pub:") + (server.is_public ? "1" : "0") + "\r\n";
  out += "icy-br:" + std::to_string(bitrate) + "\r\n";
  out += "\r\n";
  return out;
}

std::string shoutcast_password_line(const ServerSettings& server) {
  std::string line = server.password;
  // The stream ID is appended only for shoutcast2 with an ID of 2 or more: ID 3 adds ":#3" after
  // the password.
  if (server.server_type == ServerType::shoutcast2 && server.sid >= 2) {
    line += ":#" + std::to_string(server.sid);
  }
  return line + "\r\n";
}

std::string icecast_source_request(const ServerSettings& server, std::uint16_t bitrate,
                                   std::uint8_t channels) {
  // The user name is cleaned, then user:password is base64-encoded for Basic authorization.
  const std::string credentials = request_field(server.username) + ":" + server.password;
  std::string out;
  out += "SOURCE " + mount_path(server.mount) + " HTTP/1.0\r\n";
  out += "Host: " + request_field(server.host) + ":" + std::to_string(server.port) + "\r\n";
  out += "Authorization: Basic " + platform::base64_encode(credentials) + "\r\n";
  out += "User-Agent: " + std::string(kSourceUserAgent) + "\r\n";
  out += "Content-Type: audio/mpeg\r\n";
  out += "Ice-Name: " + strip_crlf(server.station_name) + "\r\n";
  out += "Ice-Genre: " + strip_crlf(server.genre) + "\r\n";
  out += "Ice-Url: " + strip_crlf(server.url) + "\r\n";
  out += std::string("Ice-Public: ") + (server.is_public ? "1" : "0") + "\r\n";
  out += "Ice-Bitrate: " + std::to_string(bitrate) + "\r\n";
  // Example: 128 kb/s stereo gives ice-bitrate=128;ice-channels=2.
  out += "Ice-Audio-Info: ice-bitrate=" + std::to_string(bitrate) +
         ";ice-channels=" + std::to_string(channels) + "\r\n";
  out += "\r\n";
  return out;
}

Result<Connection> log_in(const ServerSettings& server, std::uint16_t bitrate,
                          std::uint8_t channels) {
  // A host that is empty after cleaning fails here without touching the network.
  if (request_field(server.host).empty()) {
    return Result<Connection>::fail("Enter the server address first");
  }
  switch (server.server_type) {
    case ServerType::shoutcast1:
    case ServerType::shoutcast2:
      return shoutcast_log_in(server, bitrate);
    case ServerType::icecast:
      return icecast_log_in(server, bitrate, channels);
  }
  // Reached only for a server_type value outside the three handled above.
  return Result<Connection>::fail("Server refused: unknown server type");
}

void sender_thread(ServerSettings server, std::uint16_t bitrate, std::uint8_t channels,
                   OutputReceiver receiver, SharedStreamStatus status, StopFlag stop,
                   SharedTitle title) {
  Sender(std::move(server), bitrate, channels, std::move(receiver), std::move(status),
         std::move(stop), std::move(title))
      .run();
}

}  // namespace vade::broadcast
