// Limits per source address against clients that walk through room names or flood the relay:
// room frames and new connections as token buckets, and a cap on unpaired clients at once.
#pragma once

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/clock.h"

namespace zl::relay {

// Where a client comes from, for limiting: its IPv4 address (also when it arrives mapped into
// IPv6 on a dual-stack socket), or the /64 network of an IPv6 address, since one host or one
// customer usually holds a whole /64.
struct SourceKey {
  std::array<std::uint8_t, 16> bytes{};
  friend bool operator==(const SourceKey&, const SourceKey&) = default;
};

// The key of a socket address (AF_INET or AF_INET6); other families all share one key.
SourceKey SourceOf(const sockaddr* addr, socklen_t len);
// "192.0.2.1" or "2001:db8::/64".
std::string SourceText(const SourceKey& key);

struct Limits {
  // Room frames: `roomBurst` at once, then one more every `roomRefill`. A burst of 0 turns
  // the limit off.
  std::uint32_t roomBurst = 10;
  std::chrono::milliseconds roomRefill{6000};
  // Clients connected but not yet paired, handshaking ones included; 0 turns it off.
  std::uint32_t unpairedPerSource = 16;
  // New connections: `connectionBurst` at once, then `connectionsPerSecond`. A rate of 0 turns
  // it off.
  double connectionsPerSecond = 20;
  std::uint32_t connectionBurst = 40;
};

// Which limit a client ran into.
enum class LimitHit { kNone, kConnections, kUnpaired, kRooms };
inline constexpr std::size_t kLimitHitCount = 4;

// The limits of every source seen recently. Not thread-safe: one loop owns it. Time comes in as
// `now`, so tests move it without sleeping.
class Limiter {
 public:
  // At most `maxSources` sources are tracked at once; when the table is full even after
  // forgetting idle ones, new sources are refused as over the connection limit.
  explicit Limiter(Limits limits, std::size_t maxSources = 65536);

  // A new connection from `src`. When admitted, it counts as unpaired until Leave(src).
  LimitHit Connect(const SourceKey& src, TimePoint now);
  // An admitted client from `src` named a room.
  LimitHit Room(const SourceKey& src, TimePoint now);
  // An admitted client from `src` paired or went away.
  void Leave(const SourceKey& src);
  // Forgets sources that have no unpaired clients and whose buckets are full again.
  void Sweep(TimePoint now);
  std::size_t Sources() const { return sources_.size(); }

 private:
  // A token bucket kept as the time at which it is full again: a token is spent by moving
  // that time one interval on, and there is one to spend while it lies at most burst - 1
  // intervals ahead. Exact integer time, no drifting fractions.
  struct Bucket {
    TimePoint fullAt = TimePoint::min();
    bool take(TimePoint now, std::uint32_t burst, Duration interval);
    bool full(TimePoint now) const { return fullAt <= now; }
  };
  struct Source {
    Bucket rooms, connections;
    std::uint32_t unpaired = 0;
  };
  struct Hash {
    std::size_t operator()(const SourceKey& k) const;
  };
  bool idle(const Source& s, TimePoint now) const;

  Limits limits_;
  Duration connectionInterval_{};
  std::size_t maxSources_;
  std::unordered_map<SourceKey, Source, Hash> sources_;
};

}  // namespace zl::relay
