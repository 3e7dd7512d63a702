/*
 * Runs a scripted RTMP server for tests on its own thread. The constructor binds and listens on a
 * kernel-chosen port. serve accepts one connection at a time and hands each to serve_one with the
 * script for its position. serve_one does the optional TLS accept and the RTMP handshake, then
 * loops on its own Reader, recording each reassembled message under the mutex and answering
 * commands as the script says, or handing over to act for a bounded hostile act. Accepts and reads
 * poll in 50 ms ticks, so the loops notice stopping_ and drop_, which the destructor and drop()
 * set under the same mutex before shutting the current socket down.
 */
#include "video/rtmp_fake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "video/rtmp/rtmp_chunks.h"
#include "video/rtmp/rtmp_commands.h"
#include "video/rtmp/rtmp_socket.h"

namespace vade::video::test {

namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::milliseconds;

// Poll period for accept, reads and hostile pauses; it bounds how long the thread takes to see
// stopping_ or drop_.
constexpr milliseconds kTick{50};
// Bounds of a hostile act: it never sends more, nor goes on longer.
constexpr std::uint64_t kHostileBytes = 160ull << 20;
// Wall-clock cap on one hostile act, checked through going() in act.
constexpr milliseconds kHostileFor{60'000};

AmfValue str(std::string s) { return AmfValue::of_string(std::move(s)); }
AmfValue num(double n) { return AmfValue::of_number(n); }

// Reads n bytes as a big-endian number; for example {0x00, 0x10, 0x00} with n = 3 gives 4096.
std::uint32_t be(const std::uint8_t* p, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// The server side of TLS over a non-blocking socket; reads give up after
// one tick so the serving loop can look at its flags.
class TlsServerConn : public RtmpConn {
 public:
  // Takes ownership of ssl (freed in the destructor) but not of fd.
  TlsServerConn(SSL* ssl, int fd) : ssl_(ssl), fd_(fd) {}
  ~TlsServerConn() override { SSL_free(ssl_); }

  // On WANT_READ or WANT_WRITE it polls for one tick and retries; if that wait returns nonzero it
  // reports timed_out, which Reader and pause treat as "nothing yet". Any other TLS error is
  // reported as closed.
  RtmpIo read_some(std::span<std::uint8_t> into) override {
    for (;;) {
      ERR_clear_error();
      std::size_t got = 0;
      const int r = SSL_read_ex(ssl_, into.data(), into.size(), &got);
      if (r == 1) return {got, std::nullopt};
      const int err = SSL_get_error(ssl_, r);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (rtmp_wait_fd(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, kTick) != 0) {
          return {0, RtmpFailure{RtmpFailure::Kind::timed_out, "tick"}};
        }
        continue;
      }
      return {0, RtmpFailure{RtmpFailure::Kind::closed, "closed"}};
    }
  }

  // Unlike reads, a blocked write may wait up to 5 s per attempt before giving up with a default
  // failure.
  RtmpIo write_some(std::span<const std::uint8_t> bytes) override {
    for (;;) {
      ERR_clear_error();
      std::size_t put = 0;
      const int r = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &put);
      if (r == 1) return {put, std::nullopt};
      const int err = SSL_get_error(ssl_, r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return {0, RtmpFailure{}};
      if (rtmp_wait_fd(fd_, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, milliseconds(5000)) != 0) {
        return {0, RtmpFailure{}};
      }
    }
  }

 private:
  SSL* ssl_;
  int fd_;
};

// Per chunk stream state kept between chunks, because formats 1 to 3 omit fields and reuse the
// previous chunk's values.
struct InStream {
  std::uint32_t timestamp = 0;
  std::uint32_t length = 0;
  std::uint8_t type = 0;
  std::uint32_t stream_id = 0;
  bool extended = false;
  Bytes payload;
};

// The fake's own chunk reader.
class Reader {
 public:
  Reader(RtmpConn& conn, std::function<bool()> go_on) : conn_(conn), go_on_(std::move(go_on)) {}

  // Fills exactly n bytes. A timed_out read is retried only while go_on() is true, so drop() or
  // stopping ends a blocked read within a tick; any other failure returns false.
  bool read(std::uint8_t* into, std::size_t n) {
    std::size_t have = 0;
    while (have < n) {
      RtmpIo got = conn_.read_some(std::span(into + have, n - have));
      if (got.failure) {
        if (got.failure->kind != RtmpFailure::Kind::timed_out || !go_on_()) return false;
        continue;
      }
      have += got.count;
    }
    return true;
  }

  // Reads one chunk per pass and loops until some chunk stream's message is complete. The chunk
  // streams may interleave, since each keeps its own partial payload in streams_.
  std::optional<FakeMessage> next() {
    for (;;) {
      std::uint8_t b[11];
      if (!read(b, 1)) return std::nullopt;
      const int format = b[0] >> 6;
      std::uint32_t id = b[0] & 0x3F;
      // Basic header ids 0 and 1 select the two- and three-byte forms; for the three-byte form the
      // extra bytes are little-endian, so 0x01 0x05 0x02 gives 2 * 256 + 5 + 64 = 581.
      if (id == 0) {
        if (!read(b, 1)) return std::nullopt;
        id = b[0] + 64u;
      } else if (id == 1) {
        if (!read(b, 2)) return std::nullopt;
        id = b[1] * 256u + b[0] + 64u;
      }
      InStream& s = streams_[id];
      // Message header sizes for formats 0 to 3; format 3 carries no header and reuses everything
      // from streams_[id].
      static constexpr int kLength[4] = {11, 7, 3, 0};
      if (kLength[format] > 0 && !read(b, static_cast<std::size_t>(kLength[format]))) return std::nullopt;
      if (format <= 2) {
        const std::uint32_t t = be(b, 3);
        // 0xFFFFFF marks an extended timestamp. The flag stays set for following format 3 chunks,
        // so they also read the 4-byte field. Format 0 sets an absolute time; formats 1 and 2 add
        // a delta.
        s.extended = t == 0xFFFFFF;
        if (!s.extended) s.timestamp = format == 0 ? t : s.timestamp + t;
      }
      if (format <= 1) {
        s.length = be(b + 3, 3);
        s.type = b[6];
      }
      // The message stream id is the one little-endian field of the header.
      if (format == 0) s.stream_id = b[7] | (b[8] << 8) | (b[9] << 16) | (std::uint32_t{b[10]} << 24);
      if (s.extended) {
        if (!read(b, 4)) return std::nullopt;
        s.timestamp = be(b, 4);
      }
      const std::size_t n = std::min<std::size_t>(s.length - s.payload.size(), chunk_size);
      const std::size_t at = s.payload.size();
      s.payload.resize(at + n);
      if (n > 0 && !read(s.payload.data() + at, n)) return std::nullopt;
      if (s.payload.size() < s.length) continue;

      // The payload is moved out and the stream's buffer cleared, so the stream's next message
      // starts empty while its header fields stay for later format 3 chunks.
      FakeMessage m{id, s.type, s.stream_id, s.timestamp, std::move(s.payload), {}};
      s.payload.clear();
      if (m.type == rtmp_type::command || m.type == rtmp_type::data) m.values = amf_decode_all(m.payload);
      if (m.type == rtmp_type::set_chunk_size && m.payload.size() >= 4) {
        chunk_size = std::max<std::uint32_t>(be(m.payload.data(), 4) & 0x7FFFFFFF, 1);
      }
      return m;
    }
  }

  // Starts at 128 bytes per chunk until the program sends Set Chunk Size.
  std::uint32_t chunk_size = 128;

 private:
  RtmpConn& conn_;
  std::function<bool()> go_on_;
  std::map<std::uint32_t, InStream> streams_;
};

// Builds the level/code object of status replies, omitting description when it is empty.
AmfValue status_object(const std::string& level, const std::string& code, const std::string& description) {
  std::vector<AmfProperty> props{{"level", str(level)}, {"code", str(code)}};
  if (!description.empty()) props.push_back({"description", str(description)});
  return AmfValue::of_object(std::move(props));
}

// Sends on the control chunk stream with message stream 0 and timestamp 0; a write failure is
// ignored here and surfaces on the next read.
void control(RtmpConn& conn, std::uint8_t type, Bytes payload) {
  (void)rtmp_write_message(conn, rtmp_chunk_stream::control, type, 0, 0, payload);
}

}  // namespace

std::string FakeMessage::name() const {
  // Empty when there are no values or the first is not a string.
  return !values.empty() && values[0].kind == AmfValue::Kind::string ? values[0].text : std::string();
}

RtmpFake::RtmpFake(std::vector<FakeScript> scripts, std::optional<FakeTls> tls, const std::string& bind_address)
    : scripts_(std::move(scripts)), tls_(std::move(tls)) {
  // Ignoring SIGPIPE makes writes to a peer that has gone return an error instead of ending the
  // test process.
  std::signal(SIGPIPE, SIG_IGN);
  sockaddr_storage addr{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
  // The address must be a numeric IPv4 or IPv6 literal; the port field stays 0 from the zeroed
  // storage, so the kernel picks a free port.
  if (::inet_pton(AF_INET, bind_address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, bind_address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    len = sizeof *v6;
  } else {
    throw std::runtime_error("the fake binds to an address");
  }
  listen_fd_ = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // getsockname rewrites addr with the bound address, which is where port_ is read from.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 8) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(std::string("the fake cannot listen: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  // The thread starts last, once listen_fd_ and port_ are set, because serve uses them at once.
  thread_ = std::thread([this] { serve(); });
}

// shutdown wakes a read blocked on the current connection and notify_all wakes a
// stop_reading_when_live wait, so join returns promptly.
RtmpFake::~RtmpFake() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    if (current_fd_ >= 0) ::shutdown(current_fd_, SHUT_RDWR);
  }
  changed_.notify_all();
  thread_.join();
  ::close(listen_fd_);
}

std::vector<FakeConnection> RtmpFake::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool RtmpFake::wait_for(const std::function<bool(const std::vector<FakeConnection>&)>& done,
                        milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // done is evaluated under the lock at once and after each notify, so it sees a consistent
  // connections_.
  return changed_.wait_for(lock, limit, [&] { return done(connections_); });
}

// drop_ makes go_on() false for the current connection only; serve resets it at the next accept.
void RtmpFake::drop() {
  std::lock_guard lock(mutex_);
  drop_ = true;
  if (current_fd_ >= 0) ::shutdown(current_fd_, SHUT_RDWR);
  changed_.notify_all();
}

void RtmpFake::serve() {
  std::size_t served = 0;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    // Polling with a tick instead of blocking in accept lets the loop see stopping_ within 50 ms.
    if (rtmp_wait_fd(listen_fd_, POLLIN, kTick) != 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      connections_.emplace_back();
      current_fd_ = fd;
      drop_ = false;
    }
    changed_.notify_all();
    // serve_one gets a duplicate descriptor while fd stays in current_fd_. Shutting down fd from
    // drop() or the destructor affects the same socket, and fd is closed only after serve_one
    // returns. Connections past the script list reuse the last script.
    serve_one(::dup(fd), scripts_[std::min(served, scripts_.size() - 1)]);
    ++served;
    {
      std::lock_guard lock(mutex_);
      connections_.back().ended = true;
      current_fd_ = -1;
    }
    ::close(fd);
    changed_.notify_all();
  }
}

// Every early return ends the connection; serve then marks it ended and closes it.
void RtmpFake::serve_one(int fd, const FakeScript& script) {
  auto go_on = [this] {
    std::lock_guard lock(mutex_);
    return !stopping_ && !drop_;
  };
  // Applies a change to the current record under the lock, then wakes wait_for callers.
  auto record = [this](auto&& change) {
    {
      std::lock_guard lock(mutex_);
      change(connections_.back());
    }
    changed_.notify_all();
  };

  auto socket = std::make_unique<RtmpSocket>(fd);
  socket->set_read_timeout(kTick);
  // The TLS context is made per connection from the PEM certificate chain and key. If they fail to
  // load, the connection is ended without a handshake.
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(nullptr, &SSL_CTX_free);
  std::unique_ptr<RtmpConn> tls_conn;
  if (tls_) {
    ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx.get(), tls_->cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx.get(), tls_->key.c_str(), SSL_FILETYPE_PEM) != 1) {
      return;
    }
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, fd);
    tls_conn = std::make_unique<TlsServerConn>(ssl, fd);
    // The TLS accept gives up after 20 s, on a hard error or once go_on() turns false.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      ERR_clear_error();
      const int r = SSL_accept(ssl);
      if (r == 1) break;
      const int err = SSL_get_error(ssl, r);
      if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) || !go_on() ||
          std::chrono::steady_clock::now() > until) {
        return;
      }
      (void)rtmp_wait_fd(fd, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, kTick);
    }
    // The SNI name is recorded as an empty string when the client sent none.
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    record([&](FakeConnection& c) { c.sni = sni != nullptr ? sni : ""; });
  }
  RtmpConn& conn = tls_conn ? *tls_conn : static_cast<RtmpConn&>(*socket);
  Reader reader(conn, go_on);

  // C0 and C1 together: one version byte and 1536 bytes.
  Bytes c0c1(1537);
  if (!reader.read(c0c1.data(), c0c1.size())) return;
  Bytes s0s1s2(1 + 2 * 1536);
  // S0 is version 3. S1's time and zero fields, bytes 1 to 8, stay zero, and the rest is a fixed
  // pattern.
  s0s1s2[0] = 3;
  for (std::size_t i = 9; i <= 1536; ++i) s0s1s2[i] = static_cast<std::uint8_t>(i * 13 + 5);
  // S2 is C1 echoed, C0 skipped.
  std::copy(c0c1.begin() + 1, c0c1.end(), s0s1s2.begin() + 1537);
  // A result that tests true here is a write failure and ends the connection.
  if (conn.write_all(s0s1s2)) return;
  Bytes c2(1536);
  if (!reader.read(c2.data(), c2.size())) return;
  // Handshake bytes are recorded only once C2 has arrived, so a partial handshake leaves them
  // empty.
  record([&](FakeConnection& c) {
    c.c0c1 = c0c1;
    c.c2 = c2;
    c.s1.assign(s0s1s2.begin() + 1, s0s1s2.begin() + 1537);
  });

  // Replies go on message stream 0 except publish's onStatus, which uses the publish message's
  // stream.
  auto answer = [&](std::uint32_t stream, std::vector<AmfValue> values) { (void)rtmp_send_command(conn, stream, values); };
  for (;;) {
    std::optional<FakeMessage> m = reader.next();
    if (!m) return;
    record([&](FakeConnection& c) { c.messages.push_back(*m); });
    if (m->type != rtmp_type::command) continue;
    const std::string name = m->name();
    // The transaction id is the second value, echoed in "_result" and "_error"; 0 when missing.
    const double txn = m->values.size() >= 2 ? m->values[1].number : 0;

    if (name == "connect") {
      // A hostile act at connect replaces any answer and ends the connection when it finishes.
      if (script.at_connect != FakeScript::Hostile::none) {
        record([](FakeConnection& c) { c.hostile = true; });
        act(conn, script.at_connect, script.reads_while_hostile, go_on);
        return;
      }
      if (script.connect == FakeScript::Answer::close) return;
      // Silence leaves the command unanswered but keeps reading and recording.
      if (script.connect == FakeScript::Answer::silent) continue;
      control(conn, rtmp_type::window_ack_size, {0x00, 0x26, 0x25, 0xA0});
      control(conn, rtmp_type::set_peer_bandwidth, {0x00, 0x26, 0x25, 0xA0, 2});
      // Set Chunk Size 4096 precedes the reply, so the program must apply it before parsing it.
      control(conn, rtmp_type::set_chunk_size, {0, 0, 0x10, 0});
      if (script.connect == FakeScript::Answer::refuse) {
        answer(0, {str("_error"), num(txn), AmfValue::of_null(),
                   status_object("error", "NetConnection.Connect.Rejected", script.connect_description)});
      } else {
        answer(0, {str("_result"), num(txn),
                   AmfValue::of_object({{"fmsVer", str("FMS/3,0,1,123")}, {"capabilities", num(31)}}),
                   status_object("status", "NetConnection.Connect.Success", "Connection succeeded.")});
      }
    } else if (name == "releaseStream" || name == "FCPublish") {
      answer(0, {str("_result"), num(txn), AmfValue::of_null()});
    } else if (name == "createStream") {
      if (script.create == FakeScript::Answer::close) return;
      if (script.create == FakeScript::Answer::silent) continue;
      if (script.create == FakeScript::Answer::refuse) {
        answer(0, {str("_error"), num(txn), AmfValue::of_null(), AmfValue::of_object({{"code", str("NetConnection.Call.Failed")}})});
      } else if (script.stream_id) {
        answer(0, {str("_result"), num(txn), AmfValue::of_null(), num(*script.stream_id)});
      } else {
        answer(0, {str("_result"), num(txn), AmfValue::of_null()});
      }
    } else if (name == "publish") {
      bool live = false;
      switch (script.publish) {
        case FakeScript::Publish::close:
          return;
        case FakeScript::Publish::result:
          answer(0, {str("_result"), num(txn), AmfValue::of_null()});
          live = true;
          break;
        case FakeScript::Publish::refuse:
          answer(0, {str("_error"), num(txn), AmfValue::of_null(),
                     status_object("error", "NetStream.Publish.Denied", script.status_description)});
          break;
        case FakeScript::Publish::on_status:
          answer(m->stream_id, {str("onStatus"), num(0), AmfValue::of_null(),
                                status_object(script.status_level, script.status_code, script.status_description)});
          // Only an onStatus carrying NetStream.Publish.Start counts as live; "_result" always
          // does.
          live = script.status_code == "NetStream.Publish.Start";
          break;
      }
      if (!live) continue;
      record([](FakeConnection& c) { c.live = true; });
      if (script.ping_when_live) control(conn, rtmp_type::user_control, {0, 6, 1, 2, 3, 4});
      if (script.when_live != FakeScript::Hostile::none) {
        record([](FakeConnection& c) { c.hostile = true; });
        act(conn, script.when_live, script.reads_while_hostile, go_on);
        return;
      }
      if (script.stop_reading_when_live) {
        std::unique_lock lock(mutex_);
        // Stops reading, leaving the program's writes to fill the socket buffers, until drop() or
        // the destructor.
        changed_.wait(lock, [this] { return stopping_ || drop_; });
        return;
      }
    }
  }
}

void RtmpFake::act(RtmpConn& conn, FakeScript::Hostile what, bool reads, const std::function<bool()>& go_on) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + kHostileFor;
  // A hostile act lasts while the fake may go on and at most kHostileFor.
  const auto going = [&] { return go_on() && Clock::now() < until; };
  // Takes in what the program sent by now (or only lets a tick pass);
  // false once the connection is over.
  Bytes scratch(64 * 1024);
  // With reads on, it drains everything readable until one read times out, returning true; any
  // other failure means the connection is over. With reads off it only sleeps a tick.
  const auto pause = [&] {
    if (!reads) {
      std::this_thread::sleep_for(kTick);
      return true;
    }
    for (;;) {
      const RtmpIo got = conn.read_some(scratch);
      if (got.failure) return got.failure->kind == RtmpFailure::Kind::timed_out;
    }
  };
  // Sleeps total in tick steps, still draining or checking going() each step.
  const auto pause_for = [&](milliseconds total) {
    const auto end = Clock::now() + total;
    while (Clock::now() < end) {
      if (!going() || !pause()) return false;
    }
    return true;
  };

  switch (what) {
    case FakeScript::Hostile::none:
      return;
    case FakeScript::Hostile::many_streams: {
      // Chunks one byte short of 1 MiB, then on chunk stream 64, 65, ...
      // (the three-byte form) a 1 MiB message less its last byte.
      control(conn, rtmp_type::set_chunk_size, {0x00, 0x0F, 0xFF, 0xFF});
      // Messages are written one byte short, so the fake never finishes any of them.
      const Bytes almost(kMaxInMessage - 1, 0x5A);
      std::uint64_t sent = 0;
      // Ends at 3000 streams, at 160 MiB counted or when going() turns false, whichever comes
      // first; n >> 8 fits in a byte because 3000 >> 8 is 11.
      for (std::uint32_t n = 0; n < 3000 && sent < kHostileBytes && going(); ++n) {
        // Format 0 with the three-byte basic header, chunk stream n + 64. The length bytes 0x10
        // 0x00 0x00 give 1,048,576 on message stream 1.
        const Bytes head{0x01, static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8), 0, 0, 0,
                         0x10, 0x00, 0x00, rtmp_type::video, 1, 0, 0, 0};
        if (conn.write_all(head) || conn.write_all(almost)) return;
        sent += head.size() + almost.size();
      }
      // Keeps the connection open, draining, until the time bound, drop or the peer ends it.
      while (going() && pause()) {
      }
      return;
    }
    case FakeScript::Hostile::ping_flood: {
      // An 18-byte chunk: format 0 on chunk stream 2 with a 6-byte User Control payload. A batch
      // of 100 is 1800 bytes.
      const Bytes ping = {2, 0, 0, 0, 0, 0, 6, rtmp_type::user_control, 0, 0, 0, 0, 0, 6, 1, 2, 3, 4};
      Bytes batch;
      for (int i = 0; i < 100; ++i) batch.insert(batch.end(), ping.begin(), ping.end());
      // Roughly 93,000 batches reach the byte bound; each is followed by a pause, so the 60 s
      // bound usually ends it first.
      for (std::uint64_t sent = 0; sent < kHostileBytes && going(); sent += batch.size()) {
        if (conn.write_all(batch) || !pause()) return;
      }
      return;
    }
    case FakeScript::Hostile::control_trickle: {
      // Window Acknowledgement Size: 12 bytes of header, 4 of payload.
      const Bytes ack = {2, 0, 0, 0, 0, 0, 4, rtmp_type::window_ack_size, 0, 0, 0, 0, 0x00, 0x26, 0x25, 0xA0};
      while (going()) {
        // One 16-byte message every 5 s, about 12 within kHostileFor.
        if (conn.write_all(ack) || !pause_for(milliseconds(5000))) return;
      }
      return;
    }
    case FakeScript::Hostile::byte_drip: {
      // A 1000-byte command message: its header, then a byte at a time.
      if (conn.write_all(Bytes{3, 0, 0, 0, 0, 0x03, 0xE8, rtmp_type::command, 0, 0, 0, 0})) return;
      for (int n = 0; n < 1000 && going(); ++n) {
        if (!pause_for(milliseconds(2000)) || conn.write_all(Bytes{0x05})) return;
      }
      return;
    }
  }
}

// Binds loopback port 0 to learn a free port, then closes it without listening. The port is free
// at that moment but may be taken again later.
std::uint16_t unused_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("no loopback port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string first_address(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Port 1935 is passed only so getaddrinfo fills a stream socket address; only the host part is
  // used.
  if (::getaddrinfo(name.c_str(), "1935", &hints, &found) != 0 || found == nullptr) {
    throw std::runtime_error("cannot resolve " + name);
  }
  char text[INET6_ADDRSTRLEN] = {};
  // Takes only the first result, whichever family the resolver lists first.
  const void* where = found->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr);
  ::inet_ntop(found->ai_family, where, text, sizeof text);
  ::freeaddrinfo(found);
  return text;
}

}  // namespace vade::video::test
