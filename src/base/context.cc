#include "base/context.h"

#include <map>
#include <unordered_map>
#include <utility>

namespace zl {
namespace {

// One thread waits for the deadlines of every Context in the process, in deadline order, instead
// of one thread per timed context. It starts with the first deadline and then idles on a
// condition variable. It lives until the process exits: contexts are shared across threads and
// may be released on any of them, the timer's own thread included, so no owner could join it
// safely; it holds no resources besides its queue.
class TimerService {
 public:
  static TimerService& get() {
    static TimerService* service = new TimerService();  // never destroyed, see above
    return *service;
  }

  // Runs `fire` on the timer thread once `at` has passed, unless `remove`d first.
  std::uint64_t add(TimePoint at, std::function<void()> fire) {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) thread_ = std::jthread([this] { run(); });
    const std::uint64_t id = nextId_++;
    const bool earliest = queue_.empty() || at < queue_.begin()->first.first;
    queue_.emplace(Key{at, id}, std::move(fire));
    when_.emplace(id, at);
    if (earliest) cv_.notify_one();
    return id;
  }

  void remove(std::uint64_t id) {
    std::function<void()> dropped;  // released outside the lock
    std::lock_guard lock(mu_);
    auto w = when_.find(id);
    if (w == when_.end()) return;
    auto q = queue_.find(Key{w->second, id});
    if (q != queue_.end()) {
      dropped = std::move(q->second);
      queue_.erase(q);
    }
    when_.erase(w);
  }

  std::size_t pending() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  using Key = std::pair<TimePoint, std::uint64_t>;

  TimerService() = default;

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      // A copy: the entry may be removed while this thread waits without the lock.
      const TimePoint due = first->first.first;
      if (Clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      std::function<void()> fire = std::move(first->second);
      when_.erase(first->first.second);
      queue_.erase(first);
      // Firing cancels the context and its children (their callbacks run here) and may release
      // the last reference to it, which removes other entries: never under the lock.
      lock.unlock();
      fire();
      fire = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> queue_;
  std::unordered_map<std::uint64_t, TimePoint> when_;
  std::uint64_t nextId_ = 1;
  std::jthread thread_;
};

}  // namespace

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
  // A deadline inherited from the parent passes with the parent's own entry.
  const bool inherited = parent && at && parent->deadline_ == at;
  if (at && !inherited && !c->done()) {
    if (Clock::now() >= *at) {
      c->stopWith(kDeadline);
    } else {
      std::weak_ptr<Context> weak = c;
      c->timerId_.store(TimerService::get().add(*at, [weak] {
        if (auto self = weak.lock()) self->stopWith(kDeadline);
      }));
      // Done meanwhile (its parent was cancelled): stopWith may have run before the id was
      // stored, so take the entry out here.
      if (c->done()) {
        if (auto id = c->timerId_.exchange(0)) TimerService::get().remove(id);
      }
    }
  }
  return c;
}

Context::~Context() {
  stopWith(kCanceled);
  if (auto id = timerId_.exchange(0)) TimerService::get().remove(id);
}

void Context::cancel() { stopWith(kCanceled); }

void Context::stopWith(int reason) {
  if (reason == kNone) reason = kCanceled;
  int expected = kNone;
  if (reason_.compare_exchange_strong(expected, reason, std::memory_order_acq_rel)) {
    src_.request_stop();
    if (auto id = timerId_.exchange(0)) TimerService::get().remove(id);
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

std::size_t PendingContextDeadlines() { return TimerService::get().pending(); }

}  // namespace zl
