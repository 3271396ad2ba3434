#include "pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zl::relay {
namespace {

// Kernel pipe between the two sockets: splice moves pages without copying them through user
// space. 1 MiB is the default ceiling for unprivileged pipes and keeps bulk transfers at full
// speed; smaller systems silently keep the default 64 KiB.
constexpr int kPipeSize = 1 << 20;
constexpr int kTickMs = 1000;

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Pipe::Pipe(std::string room, UniqueFd a, UniqueFd b, std::chrono::milliseconds idle)
    : room_(std::move(room)),
      a_(std::move(a)),
      b_(std::move(b)),
      idle_(idle),
      lastActivity_(nowNs()) {
  ab_ = std::jthread([this](std::stop_token st) { forward(a_.get(), b_.get(), st); });
  ba_ = std::jthread([this](std::stop_token st) { forward(b_.get(), a_.get(), st); });
}

Pipe::~Pipe() {
  Stop();
  ab_.request_stop();
  ba_.request_stop();
  if (ab_.joinable()) ab_.join();
  if (ba_.joinable()) ba_.join();
}

void Pipe::Stop() {
  ::shutdown(a_.get(), SHUT_RDWR);
  ::shutdown(b_.get(), SHUT_RDWR);
}

void Pipe::touch() { lastActivity_.store(nowNs(), std::memory_order_relaxed); }

void Pipe::forward(int src, int dst, std::stop_token stop) {
  struct Done {
    std::atomic<int>& n;
    ~Done() { n.fetch_add(1); }
  } done{finished_};

  // splice into a socket whose peer has gone raises SIGPIPE and has no flag to prevent it. The
  // signal goes to the thread that caused it; blocked here it stays harmlessly pending and the
  // call fails with EPIPE, whatever the embedding process does with the signal.
  sigset_t pipeSig;
  sigemptyset(&pipeSig);
  sigaddset(&pipeSig, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSig, nullptr);

  int p[2];
  if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) {
    Stop();
    return;
  }
  UniqueFd pr(p[0]), pw(p[1]);
  int cap = ::fcntl(pw.get(), F_SETPIPE_SZ, kPipeSize);
  if (cap <= 0) cap = 65536;
  std::size_t inPipe = 0;
  bool eof = false;

  while (!stop.stop_requested()) {
    bool progressed = false;
    if (!eof && inPipe < static_cast<std::size_t>(cap)) {
      ssize_t n = ::splice(src, nullptr, pw.get(), nullptr, static_cast<std::size_t>(cap) - inPipe,
                           SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (n > 0) {
        inPipe += static_cast<std::size_t>(n);
        progressed = true;
      } else if (n == 0) {
        eof = true;
        progressed = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        Stop();  // reset or error: end both directions
        return;
      }
    }
    if (inPipe > 0) {
      ssize_t m =
          ::splice(pr.get(), nullptr, dst, nullptr, inPipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      if (m > 0) {
        inPipe -= static_cast<std::size_t>(m);
        bytes_.fetch_add(static_cast<std::uint64_t>(m), std::memory_order_relaxed);
        progressed = true;
      } else if (m < 0 && errno != EAGAIN && errno != EINTR) {
        Stop();
        return;
      }
    }
    if (eof && inPipe == 0) {
      ::shutdown(dst, SHUT_WR);  // pass the end of stream on; the other direction goes on
      return;
    }
    if (progressed) {
      touch();
      continue;
    }
    pollfd fds[2];
    nfds_t nfds = 0;
    if (!eof && inPipe < static_cast<std::size_t>(cap)) fds[nfds++] = {src, POLLIN | POLLRDHUP, 0};
    if (inPipe > 0) fds[nfds++] = {dst, POLLOUT, 0};
    int r = ::poll(fds, nfds, kTickMs);
    if (r == 0) {
      auto idleNs = std::chrono::duration_cast<std::chrono::nanoseconds>(idle_).count();
      if (nowNs() - lastActivity_.load(std::memory_order_relaxed) > idleNs) {
        Stop();
        return;
      }
    }
  }
}

}  // namespace zl::relay
