/*
 * Checks how addresses group into sources, then replays scripted connect, room and leave steps
 * against a Limiter and compares every answer. A last test fills a two-entry table to see Sweep
 * make room. Time is a millisecond offset from a zero TimePoint, so refills land exactly.
 */
#include "limiter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <vector>

namespace zl::relay {
namespace {

SourceKey key(const std::string& ip) {
  sockaddr_storage ss{};
  // No colon means IPv4. The exact struct size is passed because SourceOf reads an address only
  // when the length covers it.
  if (ip.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &in->sin_addr), 1) << ip;
    return SourceOf(reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in));
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  in6->sin6_family = AF_INET6;
  EXPECT_EQ(inet_pton(AF_INET6, ip.c_str(), &in6->sin6_addr), 1) << ip;
  return SourceOf(reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in6));
}

TEST(SourceKey, GroupsIpv6By64AndTreatsMappedIpv4AsIpv4) {
  EXPECT_EQ(key("2001:db8:1:2::1"), key("2001:db8:1:2:ffff:eeee:dddd:9"));
  EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
  EXPECT_EQ(key("192.0.2.1"), key("::ffff:192.0.2.1"));
  EXPECT_NE(key("192.0.2.1"), key("192.0.2.2"));
  EXPECT_EQ(SourceText(key("2001:db8:1:2::7")), "2001:db8:1:2::/64");
  EXPECT_EQ(SourceText(key("::ffff:192.0.2.9")), "192.0.2.9");
}

// One step against the limiter: 'c' connects, 'r' names a room, 'l' leaves; `times` repeats it.
struct Step {
  char op;
  const char* addr;
  int atMs;
  LimitHit want;
  int times = 1;
};

constexpr auto kOk = LimitHit::kNone;
constexpr auto kRooms = LimitHit::kRooms;
constexpr auto kConns = LimitHit::kConnections;
constexpr auto kUnpaired = LimitHit::kUnpaired;

// Traces with the defaults: ten room frames at 0 make the bucket full at 60 s. At 5999 ms that is
// 54.001 s ahead, over nine 6 s intervals; at 6000 ms it is exactly 54 s. At 18 s it is 48 s
// ahead, so two more fit. In the last case 40 connections at 0 set 2000 ms: at 49 ms that is 1951
// ms ahead, over 39 × 50 ms, and at 50 ms exactly 1950.
TEST(Limiter, TableOfBurstsRefillsAndSources) {
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"room burst, then one every 6 s",
       {{'c', "192.0.2.1", 0, kOk},
        {'r', "192.0.2.1", 0, kOk, 10},
        {'r', "192.0.2.1", 0, kRooms},
        {'r', "192.0.2.1", 5999, kRooms},
        {'r', "192.0.2.1", 6000, kOk},
        {'r', "192.0.2.1", 6000, kRooms},
        {'r', "192.0.2.1", 18000, kOk, 2},
        {'r', "192.0.2.1", 18000, kRooms},
        // Idle for long: the bucket holds no more than the burst.
        {'r', "192.0.2.1", 600000, kOk, 10},
        {'r', "192.0.2.1", 600000, kRooms}}},
      {"one address over its room limit leaves another alone",
       {{'c', "192.0.2.1", 0, kOk},
        {'c', "192.0.2.2", 0, kOk},
        {'r', "192.0.2.1", 0, kOk, 10},
        {'r', "192.0.2.1", 0, kRooms},
        {'r', "192.0.2.2", 0, kOk, 10}}},
      {"an IPv6 /64 is one source, the next /64 another",
       {{'c', "2001:db8:0:1::1", 0, kOk},
        {'c', "2001:db8:0:1::2", 0, kOk},
        {'c', "2001:db8:0:2::1", 0, kOk},
        {'r', "2001:db8:0:1::1", 0, kOk, 5},
        {'r', "2001:db8:0:1:aaaa::9", 0, kOk, 5},
        {'r', "2001:db8:0:1::2", 0, kRooms},
        {'r', "2001:db8:0:2::1", 0, kOk}}},
      {"unpaired clients at once, freed by leaving",
       {{'c', "192.0.2.1", 0, kOk, 16},
        {'c', "192.0.2.1", 0, kUnpaired},
        {'c', "192.0.2.2", 0, kOk},
        {'l', "192.0.2.1", 0, kOk},
        {'c', "192.0.2.1", 0, kOk},
        {'c', "192.0.2.1", 0, kUnpaired}}},
      {"connection burst, then 20 per second",
       {{'c', "192.0.2.1", 0, kOk, 16},
        {'l', "192.0.2.1", 0, kOk, 16},
        {'c', "192.0.2.1", 0, kOk, 16},
        {'l', "192.0.2.1", 0, kOk, 16},
        {'c', "192.0.2.1", 0, kOk, 8},
        {'c', "192.0.2.1", 0, kConns},
        {'c', "192.0.2.1", 49, kConns},
        {'c', "192.0.2.1", 50, kOk},
        {'c', "192.0.2.1", 50, kConns},
        {'c', "198.51.100.7", 50, kOk}}},
  };
  for (const auto& c : cases) {
    // Each case starts fresh with 10 room frames then one per 6 s, 16 unpaired, and 40 connections
    // then 20 per second. The leaves between connection groups keep the unpaired count below 16,
    // so only the connection bucket answers.
    Limiter limiter{Limits{}};
    const TimePoint t0{};
    int line = 0;
    for (const Step& s : c.steps) {
      ++line;
      const TimePoint now = t0 + std::chrono::milliseconds(s.atMs);
      for (int i = 0; i < s.times; ++i) {
        // A leave step leaves got at kOk, so its want must be kOk.
        LimitHit got = kOk;
        if (s.op == 'c') got = limiter.Connect(key(s.addr), now);
        if (s.op == 'r') got = limiter.Room(key(s.addr), now);
        if (s.op == 'l') limiter.Leave(key(s.addr));
        EXPECT_EQ(static_cast<int>(got), static_cast<int>(s.want))
            << c.name << ": step " << line << " repeat " << i;
      }
    }
  }
}

TEST(Limiter, ForgetsIdleSourcesAndStaysBoundedWhenFull) {
  Limiter limiter(Limits{}, /*maxSources=*/2);
  const TimePoint t0{};
  ASSERT_EQ(limiter.Connect(key("192.0.2.1"), t0), kOk);
  ASSERT_EQ(limiter.Connect(key("192.0.2.2"), t0), kOk);
  limiter.Leave(key("192.0.2.2"));
  // The table is full and nobody is idle yet: 192.0.2.2 still owes connection tokens.
  EXPECT_EQ(limiter.Connect(key("192.0.2.3"), t0), kConns);
  // The refused source is not added, so the count stays at the limit.
  EXPECT_EQ(limiter.Sources(), 2u);
  // Two seconds later 192.0.2.2's bucket is full again and it has no clients: it is forgotten
  // to make room, while 192.0.2.1 with a client stays.
  const TimePoint later = t0 + std::chrono::seconds(2);
  EXPECT_EQ(limiter.Connect(key("192.0.2.3"), later), kOk);
  EXPECT_EQ(limiter.Sources(), 2u);
  EXPECT_EQ(limiter.Connect(key("192.0.2.1"), later), kOk);  // still counted: 2 unpaired now
  limiter.Leave(key("192.0.2.1"));
  limiter.Leave(key("192.0.2.1"));
  limiter.Leave(key("192.0.2.3"));
  // Two minutes is far past every token spent above. All buckets are full again and no unpaired
  // clients remain, so every source goes.
  limiter.Sweep(later + std::chrono::minutes(2));
  EXPECT_EQ(limiter.Sources(), 0u);
}

}  // namespace
}  // namespace zl::relay
