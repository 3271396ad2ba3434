// Test networks in network namespaces, for every test that opens sockets on interfaces
// (discovery, send, receive). Nothing touches the machine's real interfaces.
//
//   if (!zl::testing::NetnsAvailable()) GTEST_SKIP() << "needs root and ip netns";
//   zl::testing::NetLab lab;                       // removed again by the destructor
//   lab.Segment("a");
//   lab.Host("s", {{"a", "10.77.1.2/24"}});
//   lab.Host("r", {{"a", "10.77.1.3/24"}});
//   { zl::testing::ScopedNetns in(lab.Ns("s")); /* sockets and threads made here live in s */ }
//   auto p = zl::testing::Process::Start(lab.Wrap("r", {ZL_BIN_DIR "/zephlark", "receive", code}));
//
// Labs left behind by a killed test are removed by the next NetLab (and by `netlab gc`).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zl::testing {

// `s` as one word for sh, in single quotes.
std::string ShellQuote(const std::string& s);

// True when this process may create network namespaces (root, `ip netns` works).
bool NetnsAvailable();

class NetLab {
 public:
  NetLab();
  ~NetLab();
  NetLab(const NetLab&) = delete;
  NetLab& operator=(const NetLab&) = delete;

  // A segment: one bridge that hosts attach to.
  void Segment(const std::string& seg);
  // A host namespace with one interface per (segment, "10.77.x.y/24") pair, eth0 first; eth0
  // carries the default route.
  void Host(const std::string& host, const std::vector<std::pair<std::string, std::string>>& ifaces);
  // As Host, and the host forwards IPv4 between its interfaces.
  void Router(const std::string& host,
              const std::vector<std::pair<std::string, std::string>>& ifaces);

  // The namespace name of a host.
  std::string Ns(const std::string& host) const;
  // argv prefixed so that it runs inside the host's namespace.
  std::vector<std::string> Wrap(const std::string& host, std::vector<std::string> argv) const;
  // Runs a shell command inside the host's namespace; returns its exit status and, when
  // `output` is given, its standard output and error.
  int Exec(const std::string& host, const std::string& shellCommand,
           std::string* output = nullptr) const;
  // Runs a shell command inside the switch namespace, where the bridges are (e.g. nft rules
  // that drop multicast on a segment).
  int ExecSwitch(const std::string& shellCommand, std::string* output = nullptr) const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Moves the calling thread into a network namespace until destroyed. Threads started while it
// is in force inherit the namespace.
class ScopedNetns {
 public:
  explicit ScopedNetns(const std::string& ns);
  ~ScopedNetns();
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;

 private:
  int original_ = -1;
};

}  // namespace zl::testing
