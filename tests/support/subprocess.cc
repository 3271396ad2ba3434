/*
 * Starts programs with posix_spawnp, with their standard input, output and error on pipes. Two
 * threads drain output and error into strings under one mutex, so Out and Err can be read while
 * the program runs. Wait polls waitpid, kills the program at the deadline, and joins both readers
 * before returning. RunProgram is Start, Write, CloseInput and Wait in that order.
 */
#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace zl::testing {
namespace {

// Keyed by variable name, so an `extra` entry replaces the inherited one with the same name, and
// the result comes out sorted by name.
std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv;
  }
  for (const auto& kv : extra) {
    auto eq = kv.find('=');
    vars[kv.substr(0, eq)] = kv;
  }
  std::vector<std::string> out;
  for (auto& [k, v] : vars) out.push_back(v);
  return out;
}

struct Pipes {
  int in[2], out[2], err[2];
};

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            Pipes& p) {
  // O_CLOEXEC keeps every pipe end out of the child except the three descriptors dup2'ed onto 0, 1
  // and 2.
  if (::pipe2(p.in, O_CLOEXEC) || ::pipe2(p.out, O_CLOEXEC) || ::pipe2(p.err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p.in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, p.out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p.err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The child starts with no blocked signals and with SIGPIPE, SIGINT and SIGTERM at their default
  // actions, because an ignored disposition such as the one Start sets for SIGPIPE would otherwise
  // be inherited.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  sigaddset(&dfl, SIGINT);
  sigaddset(&dfl, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto envs = mergedEnv(env);
  std::vector<char*> envp;
  for (const auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(p.in[0]);
  ::close(p.out[1]);
  ::close(p.err[1]);
  // The child's pipe ends are closed in every case, so the readers see end of file once the child
  // exits.
  if (rc != 0) {
    ::close(p.in[1]);
    ::close(p.out[0]);
    ::close(p.err[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  return pid;
}

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A program killed by SIGKILL reports 128 + 9 = 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

void drain(int fd, std::mutex& mu, std::string& into) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file and a negative value means an error, and either one ends the reader.
    if (n <= 0) break;
    std::lock_guard lock(mu);
    into.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace

RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::string& input, std::chrono::milliseconds timeout) {
  auto p = Process::Start(argv, env);
  if (!input.empty()) p->Write(input);
  p->CloseInput();
  return p->Wait(timeout);
}

std::unique_ptr<Process> Process::Start(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env) {
  ::signal(SIGPIPE, SIG_IGN);
  // Heap-held so the address the reader threads capture stays fixed. SIGPIPE was ignored above, so
  // writing to a program that has exited fails inside Write instead of killing the test.
  std::unique_ptr<Process> p(new Process());
  Pipes pipes{};
  p->pid_ = spawn(argv, env, pipes);
  p->in_ = pipes.in[1];
  Process* self = p.get();
  int outFd = pipes.out[0], errFd = pipes.err[0];
  p->outReader_ = std::jthread([self, outFd] { drain(outFd, self->mu_, self->out_); });
  p->errReader_ = std::jthread([self, errFd] { drain(errFd, self->mu_, self->err_); });
  return p;
}

Process::~Process() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  CloseInput();
}

std::string Process::Out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (Out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline, so text that arrived during the final sleep still counts.
  return Out().find(text) != std::string::npos;
}

void Process::Write(const std::string& text) {
  std::size_t done = 0;
  // Loops over short writes and stops at the first error or zero-length write, without reporting
  // how much was written.
  while (in_ >= 0 && done < text.size()) {
    ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

void Process::CloseInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Process::Signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

RunResult Process::Wait(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = decodeStatus(st);
      break;
    }
    // At the deadline the program is killed and reaped with a blocking wait, so a timed-out run
    // normally reports 137.
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      reaped_ = true;
      status_ = decodeStatus(st);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Joined before reading Out and Err, so output written just before exit is included.
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  RunResult r;
  r.status = status_;
  r.out = Out();
  r.err = Err();
  return r;
}

}  // namespace zl::testing
