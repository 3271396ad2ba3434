/*
 * Turns socket addresses into 16-byte source keys and keeps, per key, two token buckets and a
 * count of unpaired clients. Connect admits a connection and takes an unpaired slot, Room checks a
 * room frame from a client Connect admitted, and Leave returns the slot. Sweep drops entries that
 * answer exactly like a fresh one, and Connect runs it when a new source meets a full table.
 */
#include "limiter.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace zl::relay {

SourceKey SourceOf(const sockaddr* addr, socklen_t len) {
  SourceKey key;
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    // Kept in the IPv4-mapped form, so that 192.0.2.1 and ::ffff:192.0.2.1 are one source.
    key.bytes[10] = key.bytes[11] = 0xff;
    std::memcpy(key.bytes.data() + 12, &in->sin_addr, 4);
  } else if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    std::memcpy(key.bytes.data(), &in6->sin6_addr, 16);
    // Only a native IPv6 address loses its low 64 bits; a mapped one keeps them and so matches the
    // key the IPv4 branch builds.
    if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      std::fill(key.bytes.begin() + 8, key.bytes.end(), std::uint8_t{0});
    }
  }
  return key;
}

std::string SourceText(const SourceKey& key) {
  char buf[INET6_ADDRSTRLEN] = "?";
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(key.bytes.data(), kMapped, sizeof kMapped) == 0) {
    inet_ntop(AF_INET, key.bytes.data() + 12, buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, key.bytes.data(), buf, sizeof buf);
  return Sprintf("%s/64", buf);
}

std::size_t Limiter::Hash::operator()(const SourceKey& k) const {
  std::uint64_t hi, lo;
  std::memcpy(&hi, k.bytes.data(), 8);
  std::memcpy(&lo, k.bytes.data() + 8, 8);
  // IPv4 keys differ only in lo and /64 keys only in hi, so hi is mixed before lo is folded in.
  return std::hash<std::uint64_t>{}(hi * 0x9e3779b97f4a7c15ull ^ lo);
}

bool Limiter::Bucket::take(TimePoint now, std::uint32_t burst, Duration interval) {
  // This also keeps burst - 1 from wrapping round. With burst 10 and 6 s, ten takes at 0 move
  // fullAt to 60 s. An eleventh finds it 60 s ahead, past the 54 s allowed. At 6 s it is 54 s
  // ahead and succeeds. Taking the later of fullAt and now caps saved tokens at burst.
  if (burst == 0) return false;
  const TimePoint from = std::max(fullAt, now);
  if (from - now > interval * static_cast<std::int64_t>(burst - 1)) return false;
  fullAt = from + interval;
  return true;
}

Limiter::Limiter(Limits limits, std::size_t maxSources) : limits_(limits), maxSources_(maxSources) {
  // 20 per second gives 50 ms; a rate of 0 leaves the interval zero, which Connect reads as off.
  if (limits_.connectionsPerSecond > 0) {
    connectionInterval_ = std::chrono::duration_cast<Duration>(
        std::chrono::duration<double>(1.0 / limits_.connectionsPerSecond));
  }
}

bool Limiter::idle(const Source& s, TimePoint now) const {
  // Full buckets behave like a fresh Source's, so erasing such an entry changes no later answer.
  return s.unpaired == 0 && s.rooms.full(now) && s.connections.full(now);
}

LimitHit Limiter::Connect(const SourceKey& src, TimePoint now) {
  auto it = sources_.find(src);
  if (it == sources_.end()) {
    if (sources_.size() >= maxSources_) Sweep(now);
    if (sources_.size() >= maxSources_) return LimitHit::kConnections;
    it = sources_.emplace(src, Source{}).first;
  }
  Source& s = it->second;
  if (connectionInterval_ != Duration::zero() &&
      !s.connections.take(now, limits_.connectionBurst, connectionInterval_)) {
    return LimitHit::kConnections;
  }
  if (limits_.unpairedPerSource != 0 && s.unpaired >= limits_.unpairedPerSource) {
    return LimitHit::kUnpaired;
  }
  ++s.unpaired;
  return LimitHit::kNone;
}

LimitHit Limiter::Room(const SourceKey& src, TimePoint now) {
  if (limits_.roomBurst == 0) return LimitHit::kNone;
  auto it = sources_.find(src);
  // Every admitted client has an entry until it leaves; one without is not admitted.
  if (it == sources_.end()) return LimitHit::kRooms;
  return it->second.rooms.take(now, limits_.roomBurst, limits_.roomRefill) ? LimitHit::kNone
                                                                           : LimitHit::kRooms;
}

void Limiter::Leave(const SourceKey& src) {
  auto it = sources_.find(src);
  if (it != sources_.end() && it->second.unpaired > 0) --it->second.unpaired;
}

void Limiter::Sweep(TimePoint now) {
  std::erase_if(sources_, [this, now](const auto& kv) { return idle(kv.second, now); });
}

}  // namespace zl::relay
