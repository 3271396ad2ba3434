// What the relay counts, and the /metrics endpoint that shows it in the Prometheus text format.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"
#include "limiter.h"

namespace zl::relay {

// Why a client was turned away or ended before pairing.
enum class Refusal {
  kTooManyWaiting,
  kRelayFull,
  kRoomFull,
  kRateLimited,
  kInvalidFrameLength,
  kExpectedRoomFrame,
  kEmptyRoomName,
  kAuthRequired,
  kInvalidPassword,
  kTimedOut,
  kWaitTimedOut,
  kPartnerGone,
  kCount
};
inline constexpr std::size_t kRefusalCount = static_cast<std::size_t>(Refusal::kCount);

// The frame the client gets ("error:room full", "auth-required").
std::string_view RefusalFrame(Refusal r);

// Counters shared by the relay's loops and read by the endpoint; every field is atomic, so any
// thread may update or read them.
struct Metrics {
  std::atomic<std::int64_t> clientsHandshaking{0};  // connected, no room named yet
  std::atomic<std::int64_t> clientsWaiting{0};      // in a room, waiting for a partner
  std::atomic<std::int64_t> pairsActive{0};
  std::atomic<std::uint64_t> bytesForwarded{0};
  std::atomic<std::uint64_t> pairings{0};
  std::array<std::atomic<std::uint64_t>, kRefusalCount> refusals{};
  std::array<std::atomic<std::uint64_t>, kLimitHitCount> rateLimitHits{};  // by LimitHit

  void refused(Refusal r) { refusals[static_cast<std::size_t>(r)].fetch_add(1); }
};

// The counters in the Prometheus text exposition format.
std::string RenderMetrics(const Metrics& m);

// Serves GET /metrics on its own listening socket and one small thread pool. `metrics` must
// outlive the server.
class MetricsServer {
 public:
  // Binds `listen` ("host:port", empty host for every interface) and starts serving. Errors
  // read "metrics: listen <addr>: <reason>".
  [[nodiscard]] static Result<std::unique_ptr<MetricsServer>> Listen(const std::string& listen,
                                                                     const Metrics& metrics);
  ~MetricsServer();  // stops serving and joins
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  const std::string& Addr() const { return addr_; }

 private:
  struct Impl;
  explicit MetricsServer(std::unique_ptr<Impl> impl, std::string addr);
  std::unique_ptr<Impl> impl_;
  std::string addr_;
};

}  // namespace zl::relay
