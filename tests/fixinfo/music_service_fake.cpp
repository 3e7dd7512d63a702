/*
 * Implements MusicServiceFake and ClosedPort. Every fake shares one authority built on first use,
 * and each runs a loopback HTTPS server whose one GET handler records the request, fetches the
 * current answer function under mutex_, calls it outside the lock, and sends its MusicReply whole,
 * late or cut short. release() sets a flag that never clears, waking held replies and letting
 * later ones through at once. ClosedPort binds a loopback port but never listens on it.
 */
#include "fixinfo/music_service_fake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <utility>

namespace vade::testing {
namespace {

// One per test program: making an authority costs openssl runs, and one
// CURL_CA_BUNDLE must trust every fake a test starts.
const TestAuthority& shared_authority() {
  static const TestAuthority authority;
  return authority;
}

}  // namespace

MusicServiceFake::MusicServiceFake()
    : peer_(shared_authority().cert_file(), shared_authority().key_file()) {
  peer_.server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    const MusicRequest seen{req.target, req.get_header_value("User-Agent")};
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(seen);
      answer = answer_;
    }
    // With no answer function set, every request gets a 404.
    MusicReply reply = answer ? answer(seen) : MusicReply{404, "not here"};
    // The body is cut only when send_only is below its size; the default maximum never cuts.
    const bool cut = reply.send_only < reply.body.size();
    if (reply.delay.count() > 0) wait_for_release(reply.delay);
    // A cut reply does not stall here but inside the content provider, after its partial bytes
    // have gone out.
    if (reply.stall && !cut) wait_for_release();
    res.status = reply.status;
    if (!reply.location.empty()) res.set_header("Location", reply.location);
    if (!cut) {
      res.set_content(reply.body, "application/json");
      return;
    }
    // Shared so the body outlives this handler while the provider streams it later.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    const std::size_t sent = reply.send_only;
    const bool stall = reply.stall;
    // The head announces the full size, but only bytes below `sent` are written, then false ends
    // the response. For example, a 100-byte body with send_only 40 announces 100, sends 40, then
    // breaks off.
    res.set_content_provider(
        body->size(), "application/json",
        [this, body, sent, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset < sent) return sink.write(body->data() + offset, sent - offset);
          if (stall) wait_for_release();
          return false;
        });
  });
  peer_.start();
}

MusicServiceFake::~MusicServiceFake() { release(); }

std::filesystem::path MusicServiceFake::ca_file() { return shared_authority().ca_file(); }

void MusicServiceFake::answer(Answer answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

void MusicServiceFake::answer(MusicReply reply) {
  // Wraps the fixed reply in an answer function that returns a copy of it for each request.
  answer([reply = std::move(reply)](const MusicRequest&) { return reply; });
}

std::vector<MusicRequest> MusicServiceFake::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void MusicServiceFake::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  released_cv_.notify_all();
}

void MusicServiceFake::wait_for_release(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate makes a release that came before the wait end it at once.
  released_cv_.wait_for(lock, limit, [this] { return released_; });
}

void MusicServiceFake::wait_for_release() {
  std::unique_lock lock(mutex_);
  released_cv_.wait(lock, [this] { return released_; });
}

ClosedPort::ClosedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname reads back.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("no loopback port for the closed address");
  }
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ClosedPort::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

}  // namespace vade::testing
