#include "base/context.h"

namespace zl {

Ctx Context::Background() { return Ctx(new Context()); }

Ctx Context::WithCancel(const Ctx& parent) { return make(parent, std::nullopt); }

Ctx Context::WithDeadline(const Ctx& parent, TimePoint at) { return make(parent, at); }

Ctx Context::WithTimeout(const Ctx& parent, Duration d) { return make(parent, Clock::now() + d); }

Ctx Context::make(const Ctx& parent, std::optional<TimePoint> at) {
  Ctx c(new Context());
  if (parent) {
    if (parent->deadline_ && (!at || *parent->deadline_ < *at)) at = parent->deadline_;
    c->parent_ = parent;
    Context* self = c.get();
    const Context* p = parent.get();
    c->parentLink_.emplace(parent->token(), std::function<void()>([self, p] {
                             self->stopWith(p->reason_.load(std::memory_order_acquire));
                           }));
  }
  c->deadline_ = at;
  if (at && !c->done()) {
    if (Clock::now() >= *at) {
      c->stopWith(kDeadline);
    } else {
      TimePoint when = *at;
      Context* self = c.get();
      c->timer_ = std::jthread([self, when] {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        auto tok = self->src_.get_token();
        if (!cv.wait_until(lock, tok, when, [] { return false; }) && !tok.stop_requested()) {
          self->stopWith(kDeadline);
        }
      });
    }
  }
  return c;
}

Context::~Context() {
  stopWith(kCanceled);
  if (timer_.joinable()) timer_.join();
}

void Context::cancel() { stopWith(kCanceled); }

void Context::stopWith(int reason) {
  if (reason == kNone) reason = kCanceled;
  int expected = kNone;
  if (reason_.compare_exchange_strong(expected, reason, std::memory_order_acq_rel)) {
    src_.request_stop();
  }
}

std::optional<Error> Context::err() const {
  switch (reason_.load(std::memory_order_acquire)) {
    case kCanceled:
      return canceledError();
    case kDeadline:
      return deadlineExceededError();
    default:
      return std::nullopt;
  }
}

bool Context::sleepFor(Duration d) const { return zl::sleepFor(token(), d); }

Context::DoneHandle Context::onDone(std::function<void()> fn) const {
  return std::make_unique<std::stop_callback<std::function<void()>>>(token(), std::move(fn));
}

bool sleepFor(std::stop_token stop, Duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace zl
