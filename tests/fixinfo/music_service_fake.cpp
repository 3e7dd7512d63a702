#include "fixinfo/music_service_fake.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace vade::testing {

MusicServiceFake::MusicServiceFake() : peer_(authority_.cert_file(), authority_.key_file()) {
  peer_.server().Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    const MusicRequest seen{req.target, req.get_header_value("User-Agent")};
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(seen);
      answer = answer_;
    }
    MusicReply reply = answer ? answer(seen) : MusicReply{404, "not here"};
    if (reply.delay.count() > 0 && wait_for_stop(reply.delay)) return;
    res.status = reply.status;
    if (!reply.location.empty()) res.set_header("Location", reply.location);
    if (reply.send_only >= reply.body.size()) {
      res.set_content(reply.body, "application/json");
      return;
    }
    auto body = std::make_shared<std::string>(std::move(reply.body));
    const std::size_t cut = reply.send_only;
    const bool stall = reply.stall;
    res.set_content_provider(
        body->size(), "application/json",
        [this, body, cut, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset < cut) return sink.write(body->data() + offset, cut - offset);
          if (stall) wait_for_stop(std::chrono::hours(1));
          return false;
        });
  });
  peer_.start();
}

MusicServiceFake::~MusicServiceFake() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
}

bool MusicServiceFake::wait_for_stop(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return stopping_cv_.wait_for(lock, limit, [this] { return stopping_; });
}

void MusicServiceFake::answer(Answer answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

std::vector<MusicRequest> MusicServiceFake::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace vade::testing
