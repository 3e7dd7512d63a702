// What the live-video tests through the real program share: destinations
// as the settings file holds them, and `video_status` answers read into
// rows and polled.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"

namespace vade::video::test {

struct Dest {
  std::string name;
  std::string url;
  std::string key;
};

// A settings file whose video destinations are `dests`, all enabled.
inline std::string settings_with(const std::vector<Dest>& dests) {
  std::string list;
  for (const Dest& d : dests) {
    if (!list.empty()) list += ",";
    list += R"({"enabled":true,"name":")" + d.name + R"(","kind":"custom","url":")" + d.url + R"(","key":")" +
            d.key + R"("})";
  }
  return R"({"video":{"destinations":[)" + list + "]}}";
}

struct Row {
  std::string name, state, message;
  std::uint64_t bytes = 0, kbps = 0, dropped = 0, queue = 0;
};

struct Status {
  bool live = false;
  std::vector<Row> rows;
  const Row* row(const std::string& name) const {
    for (const Row& r : rows) {
      if (r.name == name) return &r;
    }
    return nullptr;
  }
};

// A `video_status` answer; a test failure (and nothing live) when it is
// not JSON.
inline Status parse_video_status(const std::string& body) {
  Status s;
  json::Value v;
  try {
    v = json::parse(body);
  } catch (const json::ParseError&) {
    ADD_FAILURE() << "video_status is not JSON: " << body;
    return s;
  }
  const auto number = [](const json::Value& object, const char* key) -> std::uint64_t {
    const json::Value* n = object.find(key);
    return n != nullptr && n->is_number() ? std::stoull(n->text) : 0;
  };
  const auto text = [](const json::Value& object, const char* key) {
    const json::Value* t = object.find(key);
    return t != nullptr ? t->text : std::string();
  };
  s.live = v.find("live") != nullptr && v.find("live")->boolean;
  if (const json::Value* outputs = v.find("outputs")) {
    for (const json::Value& o : outputs->items) {
      s.rows.push_back({text(o, "name"), text(o, "state"), text(o, "message"), number(o, "bytes"), number(o, "kbps"),
                        number(o, "dropped"), number(o, "queue")});
    }
  }
  return s;
}

// Asks for the status every 100 ms until `done` holds, at most `limit`;
// every answer is kept in `seen`.
inline bool poll_status(std::vector<Status>& seen, const std::function<Status()>& ask,
                        const std::function<bool(const Status&)>& done, std::chrono::steady_clock::duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    seen.push_back(ask());
    if (done(seen.back())) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace vade::video::test
