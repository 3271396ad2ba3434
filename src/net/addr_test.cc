/*
 * Checks dial-address normalisation, host/port splitting and the private-address rules, including
 * that a name which cannot be resolved counts as not private.
 */
#include "net/addr.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zl::net {
namespace {

TEST(Addr, DialAddressesGetSchemeDroppedAndDirectPortAdded) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"tcp://10.0.0.5", "10.0.0.5:23000"},
      {"10.0.0.5:24000", "10.0.0.5:24000"},
      {"tcp://10.0.0.5:24000", "10.0.0.5:24000"},
      {"192.168.1.24", "192.168.1.24:23000"},
      {"[fe80::1]:9", "[fe80::1]:9"},
      {"host.lan", "host.lan:23000"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(normalizeDialAddr(in), want) << in;
}

TEST(Addr, SplitHostPortNeedsBracketsAroundIPv6) {
  auto hp = trySplitHostPort("[::1]:80");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "::1");
  EXPECT_EQ(hp->port, "80");
  EXPECT_FALSE(trySplitHostPort("::1"));
  EXPECT_FALSE(trySplitHostPort("10.0.0.1"));
  EXPECT_FALSE(trySplitHostPort("[::1"));
  // An empty host before the colon still splits, giving an empty host and the port.
  EXPECT_EQ(trySplitHostPort(":23000")->host, "");
}

TEST(Addr, PrivateAndLoopbackAddressesCountAsPrivate) {
  // The "localhost:80" case relies on the system resolver answering with a loopback address.
  const std::pair<std::string_view, bool> cases[] = {
      {"tcp://192.168.1.5:8080", true},
      {"10.1.2.3", true},
      {"127.0.0.1:9000", true},
      {"[::1]:80", true},
      {"172.16.0.1", true},
      {"172.31.255.255:1", true},
      {"[fd12::1]:5", true},
      {"localhost:80", true},
      {"169.254.1.1", false},
      {"8.8.8.8:53", false},
      {"172.32.0.1", false},
      {"[fe80::1]:80", false},
      {"203.0.113.7:4000", false},
      {"", false},
  };
  for (auto [in, want] : cases) EXPECT_EQ(isPrivateAddr(in), want) << in;
}

TEST(Addr, NameThatDoesNotResolveIsNotPrivate) {
  // Looked up from a fresh network namespace with nothing but a down loopback, so the query
  // cannot leave this machine.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  // The child moves into a new network namespace and reports through its exit status: 3 when
  // unshare fails, 1 when the name was judged private, 0 otherwise. _exit skips the exit handlers
  // that the child shares with the parent's test runner.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(3);
    _exit(isPrivateAddr("no-such-host.invalid:80") ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Only a normal exit with status 0 passes, so a failed unshare (3) also fails the test.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zl::net
