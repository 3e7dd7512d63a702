/*
 * Reads the window's bridge key from the running program's readable and writable memory regions,
 * and helps a test use that bridge. It provides a free loopback port to start the bridge on, the
 * key percent-encoded for its header, and one POST per command. The functions share no state.
 * window_key_in_memory needs the caller to be allowed to open /proc/<pid>/mem of the target.
 */
#include "common/window_key.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>

namespace vade::testing {

std::optional<std::string> window_key_in_memory(pid_t pid) {
  const std::string marker = "window.__vadeKey = \"";
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
  if (mem < 0) return std::nullopt;
  std::string line;
  std::optional<std::string> key;
  // Regions are tried in the order maps lists them. The scan stops at the first one that holds the
  // marker followed by a closing quote.
  while (!key && std::getline(maps, line)) {
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3) continue;
    // Writable mappings only, none over 256 MiB, so a read stays small.
    if (perms[0] != 'r' || perms[1] != 'w' || to - from > (256ul << 20)) continue;
    // The whole region is read with one pread at its start address. A failed or empty read skips
    // the region, and a short read is trimmed to what arrived.
    std::string bytes(to - from, '\0');
    const ssize_t n = ::pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(from));
    if (n <= 0) continue;
    bytes.resize(static_cast<std::size_t>(n));
    const std::size_t at = bytes.find(marker);
    if (at == std::string::npos) continue;
    // The key ends at the next double quote, so it cannot contain one. A marker with no closing
    // quote in its region yields nothing there, and the scan goes on.
    const std::size_t end = bytes.find('"', at + marker.size());
    if (end != std::string::npos) key = bytes.substr(at + marker.size(), end - at - marker.size());
  }
  ::close(mem);
  return key;
}

// Binding to port 0 lets the kernel choose a port, which getsockname reads back. The socket is
// closed before returning, so the port is free only at that moment. The result is 0 when bind or
// getsockname fails.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

std::string header_form(const std::string& key) {
  std::string escaped;
  for (unsigned char c : key) {
    // Only letters and digits are kept as they are. Every other byte, including each byte of a
    // UTF-8 sequence, becomes %XX in upper-case hex: "a-b" gives "a%2Db".
    if (std::isalnum(c)) {
      escaped += static_cast<char>(c);
    } else {
      // Four chars: '%', two hex digits and the terminator.
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      escaped += hex;
    }
  }
  return escaped;
}

std::optional<std::string> window_call(int port, const std::string& key_header,
                                       const std::string& name, const std::string& body) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  auto reply = client.Post("/ipc/" + name, {{"X-Vade-Key", key_header}}, body, "application/json");
  // A transport failure and any status other than 200 both give none.
  if (!reply || reply->status != 200) return std::nullopt;
  return reply->body;
}

}  // namespace vade::testing
