/*
 * Runs nginx with its RTMP module for tests, optionally behind a TLS stream proxy, and reads back
 * what it did. The constructor makes a private folder with a record subfolder and, for TLS, copies
 * of the server pair, all given to nobody when root. start() picks ports, writes nginx.conf and
 * launches through spawn_nginx, retrying when a port race loses. Publish counts come from the
 * error and access logs. probe() runs ffprobe on a recording and turns its JSON into packet lists
 * per stream. rtmp_port_ stays 0 until the first start, which is how start() tells a first start
 * from a restart.
 */
#include "common/nginx_rtmp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

#include "common/files.h"
#include "common/http_peer.h"
#include "common/icecast_peer.h"
#include "common/nginx_process.h"
#include "json/value.h"

namespace vade::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
constexpr const char* kStreamModule = "/usr/lib/nginx/modules/ngx_stream_module.so";

// The text of a file from `offset` on; empty when it is missing.
std::string text_from(const fs::path& file, std::uintmax_t offset = 0) {
  // A missing file gives empty text, so a log not yet written counts as nothing.
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  // Reading from an offset lets start_once look only at what the current launch added to logs that
  // keep earlier runs.
  in.seekg(static_cast<std::streamoff>(offset));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::uintmax_t size_of(const fs::path& file) {
  std::error_code ec;
  const std::uintmax_t n = fs::file_size(file, ec);
  // A missing file counts as size 0, so reading from that offset later returns the whole file once
  // it exists.
  return ec ? 0 : n;
}

int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search resumes after each match, so matches never overlap: "aa" in "aaa" counts once.
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Checks every 20 ms. The count is checked once more after the deadline has passed before the wait
// gives up.
bool wait_count(const std::function<int()>& count, int wanted, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (count() >= wanted) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Wraps the text in single quotes and writes each quote inside as '\'' (close, escaped quote,
// reopen), so it's becomes 'it'\''s'.
std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

NginxRtmpPeer::NginxRtmpPeer(const TestAuthority* tls) : tls_(tls != nullptr) {
  std::string pattern = (fs::temp_directory_path() / "vade-nginx-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
  dir_ = pattern;
  const NginxUser who = nginx_user();
  ::chmod(dir_.c_str(), 0755);
  // The folder itself goes to nginx's user, so nginx can create its pid, lock and log files there.
  give_to_nginx(dir_, who);
  fs::create_directory(dir_ / "record");
  give_to_nginx(dir_ / "record", who);
  if (tls != nullptr) {
    // The server pair is copied into nginx's own folder. The key is narrowed to 0600 before it is
    // handed to nginx's user.
    fs::copy_file(tls->cert_file(), dir_ / "tls.pem");
    fs::copy_file(tls->key_file(), dir_ / "tls.key");
    ::chmod((dir_ / "tls.key").c_str(), 0600);
    give_to_nginx(dir_ / "tls.pem", who);
    give_to_nginx(dir_ / "tls.key", who);
  }
}

NginxRtmpPeer::~NginxRtmpPeer() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Rewritten on every launch, because a first start may move to new ports between attempts.
void NginxRtmpPeer::write_config() {
  const std::string d = dir_.string();
  // record_suffix .flv with record_unique off names each recording <record>/<key>.flv, the path
  // recording() builds. record_append off starts that file afresh on each publish.
  std::string text = std::string("load_module ") + kRtmpModule + ";\n";
  if (tls_) text += std::string("load_module ") + kStreamModule + ";\n";
  // In the foreground, so the child we started is the master. One worker:
  // a live stream and its recording belong to the worker that took the
  // publish, so a player and a publisher must meet in the same one.
  text += "daemon off;\n"
          "worker_processes 1;\n"
          "pid " + d + "/nginx.pid;\n"
          "lock_file " + d + "/nginx.lock;\n"
          "error_log " + d + "/error.log info;\n"
          "events { worker_connections 256; }\n"
          "rtmp {\n"
          "  access_log " + d + "/access.log;\n"
          "  server {\n"
          "    listen 127.0.0.1:" + std::to_string(rtmp_port_) + ";\n"
          "    chunk_size 4096;\n"
          "    application " + kApp + " {\n"
          "      live on;\n"
          "      record all;\n"
          "      record_path " + d + "/record;\n"
          "      record_suffix .flv;\n"
          "      record_unique off;\n"
          "      record_append off;\n"
          "    }\n"
          "  }\n"
          "}\n";
  // The TLS front is a stream proxy: it ends TLS on rtmps_port_ and passes the bytes to the RTMP
  // listener, so both URLs reach the same application.
  if (tls_) {
    text += "stream {\n"
            "  server {\n"
            "    listen 127.0.0.1:" + std::to_string(rtmps_port_) + " ssl;\n"
            "    ssl_certificate " + d + "/tls.pem;\n"
            "    ssl_certificate_key " + d + "/tls.key;\n"
            "    proxy_pass 127.0.0.1:" + std::to_string(rtmp_port_) + ";\n"
            "  }\n"
            "}\n";
  }
  write_bytes(dir_ / "nginx.conf", text);
  ::chmod((dir_ / "nginx.conf").c_str(), 0644);
}

void NginxRtmpPeer::start() {
  if (running()) return;
  ASSERT_TRUE(fs::exists(kNginxPath)) << "nginx is not installed";
  ASSERT_TRUE(fs::exists(kRtmpModule)) << "nginx's RTMP module is not installed";
  if (tls_) {
    ASSERT_TRUE(fs::exists(kStreamModule)) << "nginx's stream module is not installed";
  }
  // A restart keeps the ports, so a publisher can come back to them; the
  // first start may try others when one was taken in between.
  const bool fresh = rtmp_port_ == 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (fresh) {
      // With TLS, the second port is drawn again until it differs from the first, because both
      // listeners bind 127.0.0.1.
      rtmp_port_ = free_fixed_port();
      do {
        rtmps_port_ = tls_ ? free_fixed_port() : 0;
      } while (tls_ && rtmps_port_ == rtmp_port_);
    }
    std::string failure;
    if (start_once(&failure)) return;
    // An empty failure means a port race. On a restart the ports cannot change, so a race there is
    // turned into a failure too.
    if (failure.empty() && !fresh) failure = "its port was taken while it was stopped";
    // Any other failure ends the test at once; only a race on a first start loops with new ports.
    if (!failure.empty()) FAIL() << "nginx did not start: " << failure;
  }
  // Reached after five port races in a row.
  FAIL() << "nginx found no free ports";
}

bool NginxRtmpPeer::start_once(std::string* failure) {
  write_config();
  std::error_code ec;
  // A pid file left by an earlier run carries an old pid. Removing it makes the check below wait
  // for this launch's file.
  fs::remove(dir_ / "nginx.pid", ec);
  const fs::path log = dir_ / "error.log";
  // The log sizes are taken before the spawn, so an early exit reports only what this launch
  // wrote.
  const std::uintmax_t log_start = size_of(log);
  const fs::path console = dir_ / "console.log";
  const std::uintmax_t console_start = size_of(console);
  const pid_t pid = spawn_nginx(dir_, true, failure);
  if (pid < 0) return false;
  pid_ = pid;

  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    int wstatus = 0;
    if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
      pid_ = -1;
      const std::string said = text_from(log, log_start) + text_from(console, console_start);
      // Someone took a port between the check and the bind: try new ones.
      if (said.find("Address already in use") != std::string::npos) return false;
      *failure = "it ended at start: " + said;
      return false;
    }
    // nginx writes its pid file only once every port is bound, so open
    // ports with our pid in the file are ours, not another program's.
    const std::string named = text_from(dir_ / "nginx.pid");
    // atoi gives 0 for an empty or half-written file, and 0 never equals a real child pid.
    if (std::atoi(named.c_str()) == pid_ && port_open(rtmp_port_) &&
        (!tls_ || port_open(rtmps_port_))) {
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  // stop() also reaps the child and sets pid_ to -1 before the failure is reported.
  stop();
  *failure = "it did not open port " + std::to_string(rtmp_port_) + ": " + error_log();
  return false;
}

void NginxRtmpPeer::stop() {
  // SIGTERM is nginx's fast shutdown: it ends open sessions, which closes
  // their recordings; SIGQUIT would wait for every publisher to leave.
  stop_nginx(pid_);
}

std::string NginxRtmpPeer::url(std::string_view key, bool tls) const {
  return std::string(tls ? "rtmps" : "rtmp") + "://127.0.0.1:" +
         std::to_string(tls ? rtmps_port_ : rtmp_port_) + "/" + kApp + "/" + std::string(key);
}

fs::path NginxRtmpPeer::recording(std::string_view key) const {
  return dir_ / "record" / (std::string(key) + ".flv");
}

int NginxRtmpPeer::publishes_started(std::string_view key) const {
  // Counts the RTMP module's publish lines in the error log, which logs at info level. The closing
  // quote keeps key "a" from matching "ab".
  return count_of(text_from(dir_ / "error.log"), "publish: name='" + std::string(key) + "' ");
}

int NginxRtmpPeer::publishes_ended(std::string_view key) const {
  // The access log's line for a publishing session is written when the
  // session ends, after its recording was closed.
  return count_of(text_from(dir_ / "access.log"),
                  std::string(" PUBLISH \"") + kApp + "\" \"" + std::string(key) + "\" ");
}

bool NginxRtmpPeer::wait_started(std::string_view key, int count,
                                 std::chrono::milliseconds limit) const {
  // The lambda holds key by reference; wait_count finishes before this call returns.
  return wait_count([&] { return publishes_started(key); }, count, limit);
}

bool NginxRtmpPeer::wait_ended(std::string_view key, int count,
                               std::chrono::milliseconds limit) const {
  return wait_count([&] { return publishes_ended(key); }, count, limit);
}

std::string NginxRtmpPeer::error_log() const { return text_from(dir_ / "error.log"); }

// ---- probe -----------------------------------------------------------------

const ProbeStream* Probe::stream(std::string_view type) const {
  // The first stream of that codec type is returned; nullptr when there is none.
  for (const ProbeStream& s : streams) {
    if (s.type == type) return &s;
  }
  return nullptr;
}

namespace {

std::string string_of(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (v == nullptr) return {};
  // Numbers keep their text form in json::Value, so one helper reads both kinds. Any other kind
  // gives empty text.
  return v->is_string() || v->is_number() ? v->text : std::string();
}

// ffprobe writes times and sizes as strings of decimals, indexes as numbers.
double number_of(const json::Value& object, std::string_view key, bool* present = nullptr) {
  const std::string text = string_of(object, key);
  // ffprobe writes N/A for values it lacks. That and a missing key both read as 0, with present
  // false.
  if (present != nullptr) *present = !text.empty() && text != "N/A";
  if (text.empty() || text == "N/A") return 0;
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

Probe probe(const fs::path& file) {
  Probe result;
  int status = 0;
  // Standard error is discarded, so a failure is judged only by the exit status and reported with
  // the file name.
  const std::string out = command_output(
      "ffprobe -v error -show_entries "
      "stream=index,codec_type,codec_name:format=duration:"
      "packet=stream_index,dts_time,pts_time,flags,size -of json " +
          shell_quoted(file.string()) + " 2>/dev/null",
      &status);
  if (status != 0) {
    result.error = "ffprobe could not read " + file.string();
    return result;
  }
  json::Value doc;
  try {
    doc = json::parse(out);
  } catch (const std::exception& e) {
    result.error = std::string("ffprobe's answer is not JSON: ") + e.what();
    return result;
  }
  std::vector<int> index_of;  // ffprobe's stream index → position in streams
  if (const json::Value* streams = doc.find("streams"); streams != nullptr) {
    for (const json::Value& s : streams->items) {
      const auto index = static_cast<std::size_t>(number_of(s, "index"));
      // The table grows to the largest index seen, and -1 marks indices that had no stream entry.
      if (index_of.size() <= index) index_of.resize(index + 1, -1);
      index_of[index] = static_cast<int>(result.streams.size());
      result.streams.push_back({string_of(s, "codec_type"), string_of(s, "codec_name"), {}});
    }
  }
  if (const json::Value* packets = doc.find("packets"); packets != nullptr) {
    for (const json::Value& p : packets->items) {
      const auto index = static_cast<std::size_t>(number_of(p, "stream_index"));
      // Packets of streams that were not listed are skipped, so they never index past the table.
      if (index >= index_of.size() || index_of[index] < 0) continue;
      bool has_dts = false;
      double seconds = number_of(p, "dts_time", &has_dts);
      // The decode time comes first. A packet without one falls back to its presentation time, and
      // with neither its time is 0.
      if (!has_dts) seconds = number_of(p, "pts_time");
      ProbePacket packet;
      // Rounded to the nearest millisecond: 2.5004 s gives 2500 ms.
      packet.ms = std::llround(seconds * 1000);
      // A K in the flags string marks a keyframe.
      packet.key = string_of(p, "flags").find('K') != std::string::npos;
      packet.size = static_cast<std::uint64_t>(number_of(p, "size"));
      result.streams[static_cast<std::size_t>(index_of[index])].packets.push_back(packet);
    }
  }
  if (const json::Value* format = doc.find("format"); format != nullptr) {
    // The duration stays 0 when the format section is missing or says N/A.
    result.duration = number_of(*format, "duration");
  }
  return result;
}

}  // namespace vade::testing
