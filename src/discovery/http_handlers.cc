// The HTTP side of discovery: the info and register handlers, the reply to an announcement,
// and the scan of the local /24 networks.
#include <atomic>

#include "base/queue.h"
#include "discovery/http_client.h"
#include "discovery/local_discovery.h"

namespace zl::discovery {

namespace {

// Each HTTP exchange, whether a reply to an announcement or one probe of the scan, gets this
// deadline.
constexpr auto kHttpTimeout = 500ms;
constexpr int kScanParallel = 50;

LocalDiscovery::HttpAnswer plainText(int status, const std::string& text) {
  return {status, "text/plain; charset=utf-8", text + "\n"};
}

// The host part of "ip", "ip:port" or "[v6]:port".
std::string hostOf(const std::string& remote) {
  // "[v6]:port" yields what lies between the brackets; a '[' with no closing bracket yields an
  // empty string.
  if (!remote.empty() && remote.front() == '[') {
    auto end = remote.find(']');
    return end == std::string::npos ? std::string() : remote.substr(1, end - 1);
  }
  if (std::count(remote.begin(), remote.end(), ':') == 1) return remote.substr(0, remote.find(':'));
  return remote;
}

}  // namespace

LocalDiscovery::HttpAnswer LocalDiscovery::handleInfo() {
  return {200, "application/json", EncodeMulticastMessage(BuildMulticastMessage(false)) + "\n"};
}

LocalDiscovery::HttpAnswer LocalDiscovery::handleRegister(const std::string& method,
                                                          const std::string& body,
                                                          const std::string& remoteAddr) {
  // Checks the method first, then the size, then the JSON. A body over the limit is refused before
  // decoding.
  if (method != "POST") return plainText(405, "method not allowed");
  if (body.size() > kMaxRequestBody) return plainText(413, "request body too large");
  auto msg = DecodeMulticastMessage(body);
  if (!msg) return plainText(400, "invalid JSON");
  // A message carrying this instance's own fingerprint gets an empty 200 and is not registered.
  if (msg->Fingerprint == fingerprint_) return {200, "", ""};
  const std::string source = hostOf(remoteAddr);
  if (processDiscoveredMessage(*msg, source, std::nullopt, nullptr)) {
    log("  [局域网] 发现设备(HTTP): %s (配对码: %s, 来自: %s)", msg->Alias, msg->LocalCode, source);
  }
  if (msg->Type == "invite") {
    std::function<void(const MulticastMessage&)> cb;
    {
      // The callback is copied under the shared lock and called after the lock is released, so it
      // runs without mu_ held.
      std::shared_lock lock(mu_);
      cb = onInviteReceived_;
    }
    if (cb) {
      log("  [局域网] 收到邀请(HTTP): %s (来自: %s)", msg->Alias, source);
      cb(*msg);
    }
  }
  // Answers with this instance's own info, so the registering peer learns about us in the same
  // exchange.
  return handleInfo();
}

void LocalDiscovery::startReply(Ipv4 peer) {
  {
    std::lock_guard lock(replyMu_);
    // One answer at a time per peer: a peer that announces every 200 ms is answered by the
    // next announcement anyway, and a flood of datagrams cannot pile up tasks.
    if (!repliesInFlight_.insert(peer).second) return;
  }
  // Whatever the reply's outcome, the task clears the peer's in-flight mark. If Spawn returns
  // false, the mark is cleared below instead, so a later announcement can try again.
  bool started = replyTasks_.Spawn([this, peer](std::stop_token) {
    sendHTTPReply(peer);
    std::lock_guard lock(replyMu_);
    repliesInFlight_.erase(peer);
  });
  if (!started) {
    std::lock_guard lock(replyMu_);
    repliesInFlight_.erase(peer);
  }
}

void LocalDiscovery::sendHTTPReply(Ipv4 peer) {
  const std::string body = EncodeMulticastMessage(BuildMulticastMessage(false));
  auto resp =
      httpRequest(peer, kDiscoveryPort, "POST", kRegisterPath, body, Deadline::after(kHttpTimeout));
  if (!resp) {
    // When the HTTP exchange fails, falls back to a UDP reply on the peer's discovery port.
    sendReply(UdpAddr{peer, kDiscoveryPort});
    return;
  }
  auto msg = DecodeMulticastMessage(resp->body);
  // Answers with no fingerprint, or with this instance's own, are ignored.
  if (!msg || msg->Fingerprint.empty() || msg->Fingerprint == fingerprint_) return;
  const std::string source = ipString(peer);
  if (processDiscoveredMessage(*msg, source, std::nullopt, nullptr)) {
    log("  [局域网] 发现设备(HTTP回复): %s (配对码: %s, 来自: %s)", msg->Alias, msg->LocalCode,
        source);
  }
}

Result<DiscoveredDevice> LocalDiscovery::httpScanForDevice(const Ctx& ctx,
                                                           const std::string& code) {
  std::vector<std::string> prefixes;
  auto add = [&prefixes](const std::string& p) {
    if (std::find(prefixes.begin(), prefixes.end(), p) == prefixes.end()) prefixes.push_back(p);
  };
  {
    std::shared_lock lock(mu_);
    for (const auto& s : sockets_) {
      const Ipv4 ip = s->localIP;
      add(Sprintf("%d.%d.%d", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF));
    }
    for (const auto& p : extraSubnets_) add(p);
  }
  if (prefixes.empty()) {
    log("  [局域网] HTTP扫描失败: 没有可扫描的子网 (可能网络未连接)");
    return fail(ErrorKind::kOther, "no subnets to scan");
  }
  log("  [局域网] HTTP扫描子网: %v (每子网254个IP, 超时%v)", prefixes, "500ms");

  // Shared with the probe tasks, which may outlive this call by one request.
  struct Scan {
    std::vector<std::string> hosts;
    std::atomic<std::size_t> next{0};
    std::atomic<int> running{0};
    // Capacity 1: the first result pushed is the one returned, and later tryPush calls do not
    // replace it.
    BoundedQueue<Result<DiscoveredDevice>> results{1};
    Ctx ctx;
    std::string code;
    std::function<TimePoint()> now;
  };
  auto scan = std::make_shared<Scan>();
  for (const auto& p : prefixes) {
    for (int h = 1; h <= 254; ++h) scan->hosts.push_back(Sprintf("%s.%d", p, h));
  }
  // A child of the caller's context, so the caller's cancellation stops the workers, and so can
  // the cancel after the result arrives.
  scan->ctx = Context::WithCancel(ctx);
  scan->code = code;
  scan->now = now_;

  auto probe = [](Scan& s, const std::string& host) {
    // Subnets from the configuration are used as given; only literal IPv4 hosts are asked.
    auto ip = parseIpv4(host);
    if (!ip) return;
    auto resp =
        httpRequest(*ip, kDiscoveryPort, "GET", kInfoPath, "", Deadline::after(kHttpTimeout));
    if (!resp) return;
    auto info = DecodeInfoRecord(resp->body);
    if (!info || info->LocalCode != s.code) return;
    DiscoveredDevice dev;
    dev.Addresses = {Sprintf("tcp://%s:%d", host, info->Port)};
    dev.LocalCode = info->LocalCode;
    dev.Fingerprint = info->Fingerprint;
    dev.Alias = info->Alias;
    dev.LastSeen = s.now();
    dev.RemoteIP = host;
    (void)s.results.tryPush(std::move(dev));  // the first match wins
  };
  // At most 50 workers; one subnet gives 254 hosts and 50 workers. Each worker claims the next
  // host index atomically until the list runs out.
  const int workers = std::min<int>(kScanParallel, static_cast<int>(scan->hosts.size()));
  scan->running = workers;
  for (int w = 0; w < workers; ++w) {
    bool started = scanTasks_.Spawn([scan, probe](std::stop_token stop) {
      while (!stop.stop_requested() && !scan->ctx->done()) {
        std::size_t i = scan->next.fetch_add(1);
        if (i >= scan->hosts.size()) break;
        probe(*scan, scan->hosts[i]);
      }
      // Only the last worker to finish pushes "not found". If a match is already queued, that push
      // is dropped, so the match is what pop returns.
      if (scan->running.fetch_sub(1) == 1) {
        (void)scan->results.tryPush(fail(ErrorKind::kOther, "not found"));
      }
    });
    // A worker that could not be started counts as finished; if none start, "not found" is pushed
    // here.
    if (!started && scan->running.fetch_sub(1) == 1) {
      (void)scan->results.tryPush(fail(ErrorKind::kOther, "not found"));
    }
  }
  // pop waits on the scan context's token and yields nothing when it is cancelled. The error then
  // comes from the caller's context, or is a generic cancellation.
  auto result = scan->results.pop(scan->ctx->token());
  scan->ctx->cancel();  // probes still waiting for a host end now
  if (!result) {
    if (auto err = ctx->err()) return fail(*err);
    return fail(canceledError());
  }
  return std::move(*result);
}

}  // namespace zl::discovery
