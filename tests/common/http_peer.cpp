/*
 * Makes TLS files for loopback tests with the openssl tool, and runs an httplib server, plain or
 * SSL, on a background thread. TestAuthority writes its authority, the server pair it signs and a
 * stray self-signed pair into its own TempDir, so the files live as long as the object. An
 * HttpPeer gets its handlers through server(). Then start() adds a hook that logs each request
 * path under mutex_, binds a loopback port and blocks until the listener thread serves. The
 * destructor stops the server before it joins that thread.
 */
#include "common/http_peer.h"

#include <chrono>
#include <stdexcept>

namespace vade::testing {

namespace {

// Standard error is folded into the captured output, so a failing openssl call's message ends up
// in the exception text. Any nonzero status throws, including -1 when the shell could not start.
void run(const std::string& command) {
  int status = 0;
  const std::string out = command_output(command + " 2>&1", &status);
  if (status != 0) throw std::runtime_error("openssl failed: " + command + "\n" + out);
}

}  // namespace

TestAuthority::TestAuthority() {
  const std::string d = dir_.path().string();
  const std::string ext = d + "/san.ext";
  write_bytes(ext, "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  // P-256 keys: an RSA key takes openssl ten times as long to make, and
  // every test process that serves TLS makes three.
  const std::string newkey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1";
  run("openssl req -x509 " + newkey + " -nodes -days 2 -subj '/CN=Vade Test Authority' -keyout '" +
      d + "/ca.key' -out '" + d + "/ca.pem'");
  run("openssl req " + newkey + " -nodes -subj '/CN=127.0.0.1' -keyout '" + d +
      "/server.key' -out '" + d + "/server.csr'");
  // -CAcreateserial lets openssl write a serial file beside ca.pem on first use, so signing needs
  // no serial set up in advance.
  run("openssl x509 -req -in '" + d + "/server.csr' -CA '" + d + "/ca.pem' -CAkey '" + d +
      "/ca.key' -CAcreateserial -days 2 -extfile '" + ext + "' -out '" + d + "/server.pem'");
  // The stray pair is self-signed and never uses the authority's key, so a client that trusts only
  // ca.pem has to reject it.
  run("openssl req -x509 " + newkey + " -nodes -days 2 -subj '/CN=127.0.0.1' -addext "
      "'subjectAltName=IP:127.0.0.1' -keyout '" + d + "/stray.key' -out '" + d + "/stray.pem'");
}

HttpPeer::HttpPeer() : server_(std::make_unique<httplib::Server>()) {}

HttpPeer::HttpPeer(const std::filesystem::path& cert, const std::filesystem::path& key)
    : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())), tls_(true) {
  // httplib reports an unreadable certificate or key through is_valid() rather than by throwing,
  // so the check turns it into an exception here.
  if (!server_->is_valid()) throw std::runtime_error("the TLS server did not take its certificate");
}

// stop() has to come before join, because listen_after_bind returns only once the server is
// stopped.
HttpPeer::~HttpPeer() {
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void HttpPeer::start() {
  // Returning Unhandled lets normal routing go on after the path is logged. The hook runs on
  // server threads, which is why it takes the lock that requests() also takes.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(mutex_);
    requests_.push_back(req.path);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // httplib picks the free port itself; a result of zero or less means the bind failed.
  const int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("no free port for the test server");
  port_ = static_cast<std::uint16_t>(port);
  // listen_after_bind blocks this thread until stop(). The wait loop below keeps start() from
  // returning before is_running() is true, so a client that connects at once finds a listener.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

std::string HttpPeer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
         std::string(path);
}

// Returns a copy made under the lock, so it can be read while handlers keep appending.
std::vector<std::string> HttpPeer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace vade::testing
