/*
 * Serves HTTPS with a certificate from its own TestAuthority and answers every POST. Each request
 * is recorded first and then handled by whichever Answer is set at that moment. A reply may be
 * delayed, cut short after `break_after` bytes, or trickled out one byte at a time. `mutex_`
 * guards the recorded requests, the answer and `stopping_`; the destructor sets `stopping_` so
 * that any delay or trickle wait ends early.
 */
#include "common/service_fake.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace vade::testing {

ServiceFake::ServiceFake() : peer_(authority_.cert_file(), authority_.key_file()) {
  // The pattern "/.*" matches every path.
  peer_.server().Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    FakeRequest seen{req.path, req.body, req.get_header_value("Content-Type"),
                     req.get_header_value("User-Agent")};
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(seen);
      // Copied under the lock, so answer() may replace it meanwhile and the copy runs unlocked.
      answer = answer_;
    }
    // With no Answer set, every request gets a 404.
    FakeReply reply = answer ? answer(seen) : FakeReply{404, "not here", "text/plain"};
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mutex_);
      stopping_cv_.wait_for(lock, reply.delay, [this] { return stopping_; });
    }
    res.status = reply.status;
    if (!reply.location.empty()) res.set_header("Location", reply.location);
    // With nothing to cut or trickle, the whole body is sent at once.
    if (reply.break_after >= reply.body.size() && reply.trickle.count() == 0) {
      res.set_content(reply.body, reply.content_type.c_str());
      return;
    }
    // Shared so the provider, which runs after this handler returns, keeps the body alive.
    auto body = std::make_shared<std::string>(std::move(reply.body));
    // Example: a 10-byte body with break_after 4 declares 10 bytes but sends 4, then the provider
    // returns false and the reply ends short.
    const std::size_t cut = std::min(reply.break_after, body->size());
    const auto trickle = reply.trickle;
    res.set_content_provider(
        body->size(), reply.content_type.c_str(),
        [this, body, cut, trickle](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset >= cut) return false;
          if (trickle.count() == 0) return sink.write(body->data() + offset, cut - offset);
          std::unique_lock lock(mutex_);
          // One byte per call, each after waiting `trickle`; stopping makes the wait return true
          // and ends the reply.
          if (stopping_cv_.wait_for(lock, trickle, [this] { return stopping_; })) return false;
          lock.unlock();
          return sink.write(body->data() + offset, 1);
        });
  });
  peer_.start();
}

ServiceFake::~ServiceFake() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock before notify_all, so a waiter cannot miss it between its check and its
    // wait.
    stopping_ = true;
  }
  stopping_cv_.notify_all();
}

void ServiceFake::answer(Answer answer) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(answer);
}

std::vector<FakeRequest> ServiceFake::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace vade::testing
