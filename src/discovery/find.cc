// Finding a sender by its pairing code: table, multicast probes, HTTP scan, final wait.
#include "discovery/local_discovery.h"

namespace zl::discovery {

namespace {

constexpr auto kCacheMaxAge = 60s;
constexpr auto kAnnounceTick = 300ms;
constexpr auto kCheckTick = 50ms;
constexpr auto kMulticastPhase = 5s;
constexpr auto kSearchLimit = 10s;
constexpr auto kProgressEvery = 2s;

double secondsSince(TimePoint start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

Result<DiscoveredDevice> LocalDiscovery::FindDeviceByCode(const Ctx& ctx, const std::string& code) {
  log("  [局域网] 正在搜索配对码 %s ...", code);
  // A table hit counts only if the injected clock now_ says it was seen within the last 60 s; an
  // older entry is ignored here and the search goes on to probing.
  if (auto cached = lookupCode(code); cached && now_() - cached->LastSeen < kCacheMaxAge) {
    log("  [局域网] 在缓存中找到设备");
    return *cached;
  }

  log("  [局域网] 发送组播探测...");
  // The check tick already runs while the first three announcements go out, so a sender that
  // answers the first one is found within a tick of its answer rather than after all three.
  const auto probing = Clock::now();
  // Sends up to three announcements, each followed by at most two 50 ms checks; the inner loop
  // also stops as soon as sleepFor returns false.
  for (int i = 0; i < 3 && !ctx->done(); ++i) {
    (void)Announce();
    for (int t = 0; t < 2 && ctx->sleepFor(kCheckTick); ++t) {
      if (auto dev = lookupCode(code)) {
        log("  [局域网] 通过组播找到设备! (%.2f秒)", secondsSince(probing));
        return *dev;
      }
    }
  }

  // The 5 s multicast phase and the 10 s overall limit are both measured from here, so the initial
  // probe burst comes on top of them.
  const auto start = Clock::now();
  const auto phaseEnd = start + kMulticastPhase;
  int announcements = 3;
  auto lastProgress = start;
  auto nextAnnounce = start + kAnnounceTick;
  auto nextCheck = start;  // a tick that fell due during the announcements is taken at once
  // Each pass sleeps until the earliest of the next check, the next announcement or the phase end.
  // nextCheck and nextAnnounce advance by fixed steps from their own schedule, so a late wake-up
  // catches up on overdue ticks over the following passes.
  for (;;) {
    if (ctx->done()) {
      log("  [局域网] 搜索被取消");
      return fail(*ctx->err());
    }
    auto now = Clock::now();
    if (now >= nextCheck) {
      nextCheck += kCheckTick;
      if (auto dev = lookupCode(code)) {
        log("  [局域网] 通过组播找到设备! (%.2f秒)", secondsSince(start));
        return *dev;
      }
    }
    if (now >= nextAnnounce) {
      nextAnnounce += kAnnounceTick;
      (void)Announce();
      ++announcements;
      // Progress is logged only right after an announcement. With 300 ms announcements, the first
      // line comes at about 2.1 s and reports 10 announcements: the 3 initial ones plus 7 from
      // this loop.
      if (Clock::now() - lastProgress >= kProgressEvery) {
        std::size_t known = 0;
        {
          std::shared_lock lock(mu_);
          known = codeIndex_.size();
        }
        log("  [局域网] 搜索中... (%.0f秒, %d次广播, %d设备)", secondsSince(start), announcements,
            known);
        lastProgress = Clock::now();
      }
    }
    // Checked after the work of the pass, so a check or announcement that falls due exactly at
    // phaseEnd still happens.
    if (now >= phaseEnd) break;
    auto wake = std::min({nextCheck, nextAnnounce, phaseEnd});
    (void)ctx->sleepFor(wake - Clock::now());
  }

  log("  [局域网] 组播未发现，尝试HTTP扫描...");
  auto scanned = httpScanForDevice(ctx, code);
  if (scanned) {
    log("  [局域网] 通过HTTP扫描找到设备! (%.2f秒)", secondsSince(start));
    return scanned;
  }

  // After the scan, lookupCode is polled every 50 ms until start plus 10 s. No cache-age test
  // applies here. If the scan has already run past the limit, the table is checked once before
  // breaking out.
  const auto limit = start + kSearchLimit;
  for (;;) {
    if (ctx->done()) return fail(*ctx->err());
    if (auto dev = lookupCode(code)) return *dev;
    if (Clock::now() >= limit) break;
    (void)ctx->sleepFor(std::min<Duration>(kCheckTick, limit - Clock::now()));
  }

  // The diagnostics read the device count and the local socket addresses under the shared lock.
  // The advice logged depends on whether any device at all was seen.
  std::size_t known = 0;
  std::vector<std::string> localIPs;
  {
    std::shared_lock lock(mu_);
    known = devices_.size();
    for (const auto& s : sockets_) localIPs.push_back(ipString(s->localIP));
  }
  log("  [局域网] 超时，未找到配对码 %s 的设备", code);
  if (known > 0) {
    log("  [局域网] 诊断: 发现了 %d 个设备，但没有匹配配对码 %s 的", known, code);
    log("  [局域网] 可能原因: (1) 配对码输入错误 (2) 发送端已关闭或配对码已过期");
  } else {
    log("  [局域网] 诊断: 未发现任何设备 (本机IP: %v)", localIPs);
    log("  [局域网] 可能原因: (1) WiFi路由器开启了AP隔离/客户端隔离 (2) 防火墙阻止了UDP %d端口 (3) "
        "发送端未启动",
        kDiscoveryPort);
  }
  if (localIPs.empty()) log("  [局域网] 诊断: 没有可用的网络接口绑定");
  return fail(ErrorKind::kNotExist, Sprintf("device with code %s not found", code));
}

}  // namespace zl::discovery
