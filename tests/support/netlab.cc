/*
 * Builds labs of network namespaces through an external netlab script and runs commands inside
 * them. NetLab names each lab after the process id and a per-process counter. Every setup step
 * goes through must(), which turns a failed script call into an exception. Hosts are reached by
 * prefixing argv with `ip netns exec <lab>-<host>`, while ScopedNetns switches only the calling
 * thread and switches it back when destroyed.
 */
#include "tests/support/netlab.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/subprocess.h"

namespace zl::testing {
namespace {

const std::string kScript = ZL_SOURCE_DIR "/tests/support/netlab";

// Throws with the whole command line and the program's standard error when it exits nonzero, so a
// broken setup step fails the test at once.
void must(const std::vector<std::string>& argv) {
  auto r = RunProgram(argv);
  if (r.status != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error("netlab failed: " + cmd + ": " + r.err);
  }
}

std::vector<std::string> hostArgs(const std::string& verb, const std::string& lab,
                                  const std::string& host,
                                  const std::vector<std::pair<std::string, std::string>>& ifaces) {
  std::vector<std::string> argv{kScript, verb, lab, host};
  for (const auto& [seg, addr] : ifaces) {
    argv.push_back(seg);
    argv.push_back(addr);
  }
  return argv;
}

}  // namespace

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Closes the quoted run, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool NetnsAvailable() {
  if (geteuid() != 0) return false;
  return RunProgram({"ip", "netns", "list"}).status == 0;
}

NetLab::NetLab() {
  static std::atomic<int> counter{0};
  // Its result is ignored, so a failed cleanup of earlier labs does not stop this one.
  RunProgram({kScript, "gc"});
  // For pid 1234567 and the second lab in this process, the name is zl34567x1.
  name_ = "zl" + std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
  must({"env", "NETLAB_OWNER=" + std::to_string(getpid()), kScript, "up", name_});
}

NetLab::~NetLab() { RunProgram({kScript, "down", name_}); }

void NetLab::Segment(const std::string& seg) { must({kScript, "seg", name_, seg}); }

void NetLab::Host(const std::string& host,
                  const std::vector<std::pair<std::string, std::string>>& ifaces) {
  must(hostArgs("host", name_, host, ifaces));
}

void NetLab::Router(const std::string& host,
                    const std::vector<std::pair<std::string, std::string>>& ifaces) {
  must(hostArgs("router", name_, host, ifaces));
}

std::string NetLab::Ns(const std::string& host) const { return name_ + "-" + host; }

std::vector<std::string> NetLab::Wrap(const std::string& host,
                                      std::vector<std::string> argv) const {
  std::vector<std::string> out{"ip", "netns", "exec", Ns(host)};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

int NetLab::Exec(const std::string& host, const std::string& shellCommand,
                 std::string* output) const {
  auto r = RunProgram(Wrap(host, {"sh", "-c", shellCommand}));
  // Standard error is appended after standard output, not interleaved with it.
  if (output) *output = r.out + r.err;
  return r.status;
}

int NetLab::ExecSwitch(const std::string& shellCommand, std::string* output) const {
  return Exec("sw", shellCommand, output);
}

ScopedNetns::ScopedNetns(const std::string& ns) {
  // Opened first so the destructor can return the thread to the namespace it started in.
  original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  std::string path = "/run/netns/" + ns;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (original_ < 0 || fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot enter network namespace " + ns);
  }
  ::close(fd);
}

ScopedNetns::~ScopedNetns() {
  if (original_ >= 0) {
    if (::setns(original_, CLONE_NEWNET) != 0) std::abort();  // never leave a thread stranded
    ::close(original_);
  }
}

}  // namespace zl::testing
