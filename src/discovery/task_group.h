// A set of short-lived tasks owned by one object: bounded in number, stopped and joined together.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace zl::discovery {

class TaskGroup {
 public:
  explicit TaskGroup(std::size_t limit) : limit_(limit) {}
  ~TaskGroup() { Close(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs `fn` on a new thread unless `limit` tasks are still running or the group is closed;
  // returns whether it started. `fn` should return soon after its stop token is requested.
  bool Spawn(std::function<void(std::stop_token)> fn) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    reapLocked();
    if (tasks_.size() >= limit_) return false;
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::jthread([fn = std::move(fn), done](std::stop_token stop) {
                            try {
                              fn(stop);
                            } catch (...) {
                              // A task never lets an exception end the process.
                            }
                            done->store(true, std::memory_order_release);
                          }),
                          done});
    return true;
  }

  // Asks every task to stop and waits for all of them; later Spawn calls start nothing.
  void Close() {
    std::list<Task> tasks;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t.thread.request_stop();
    for (auto& t : tasks) {
      if (t.thread.joinable()) t.thread.join();
    }
  }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Joins tasks that have finished (each join returns at once).
  void reapLocked() {
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        it->thread.join();
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const std::size_t limit_;
  std::mutex mu_;
  bool closed_ = false;
  std::list<Task> tasks_;
};

}  // namespace zl::discovery
