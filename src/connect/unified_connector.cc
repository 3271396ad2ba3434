/*
 * The receiver's way to a link. Connect first tries a typed address alone for 5 s. It then starts
 * a LAN-search task, gives it 2 s on its own, and adds one task that races every relay. The tasks
 * and Connect meet in a small bounded queue: the first successful outcome wins and the race
 * context is cancelled, and when every task has failed the most telling error is kept. The
 * search's discovery service is kept in discovery_ under mu_, so Close on another thread can stop
 * it mid-search. tryDirectConnectWithTimeout dials an address list with at most eight worker
 * threads.
 */
#include "connect/unified_connector.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/format.h"
#include "base/queue.h"
#include "connect/race_task.h"
#include "net/addr.h"
#include "net/relay_client.h"
#include "state/pairing_code.h"

namespace zl::connect {
namespace {

using ConnPtr = std::unique_ptr<net::UnifiedConn>;
using Outcome = RaceOutcome;

// Limits: 5 s for the typed address, 2 s of LAN search before relays join, 7 s for the LAN task,
// 10 s for the code search inside it, and 30 s for dialling the addresses it finds.
constexpr auto kDirectAddrLimit = 5s;
constexpr auto kRelayDelay = 2s;
constexpr auto kLanTaskLimit = 7s;
constexpr auto kSearchLimit = 10s;
constexpr auto kLanDialLimit = 30s;

// Addresses of one sender are dialled this many at a time; a sender advertises one address per
// interface, so this is all of them on any ordinary host.
constexpr std::size_t kDialWorkers = 8;

}  // namespace

// Formats only when a callback is set, so without one the connector's log lines cost nothing.
template <typename... Args>
void UnifiedConnector::log(std::string_view format, const Args&... args) const {
  if (s_.onDiscoveryLog) s_.onDiscoveryLog(Sprintf(format, args...));
}

// Fails when no device ID can be derived from the certificate or no TLS config can be built from
// it; the TLS config error is returned unwrapped.
Result<std::unique_ptr<UnifiedConnector>> UnifiedConnector::New(ConnectorSettings settings) {
  std::unique_ptr<UnifiedConnector> c(new UnifiedConnector(std::move(settings)));
  auto id = state::DeviceIDFromCert(c->s_.cert);
  if (!id) return fail(id.error().wrap("get device ID"));
  c->deviceID_ = *id;
  auto tls = net::TlsConfig::New(c->s_.cert);
  if (!tls) return fail(tls.error());
  c->tls_ = std::move(*tls);
  return c;
}

UnifiedConnector::~UnifiedConnector() { Close(); }

// The pointer is copied under mu_ and Stop runs after the lock is released, so Stop never runs
// while mu_ is held.
void UnifiedConnector::Close() {
  std::shared_ptr<discovery::LocalDiscovery> d;
  {
    std::lock_guard lock(mu_);
    d = discovery_;
  }
  if (d) d->Stop();
}

Result<ConnPtr> UnifiedConnector::Connect(const Ctx& ctx) {
  if (!s_.directAddr.empty()) {
    log("尝试直连指定地址: %s", s_.directAddr);
    auto direct = ConnectByDirectAddr(Context::WithTimeout(ctx, kDirectAddrLimit));
    if (direct) {
      log("直连成功");
      return direct;
    }
    log("直连失败: %v", direct.error());
    // If ctx ended during the direct attempt, its error is returned at once; a direct failure with
    // ctx still live falls through to the race.
    if (ctx->done()) return fail(*ctx->err());
  }

  // Capacity 2: one slot for the LAN task and one for the relay task, each of which pushes one
  // outcome.
  auto results = std::make_shared<BoundedQueue<Outcome>>(2);
  Ctx race = Context::WithCancel(ctx);
  std::vector<std::jthread> tasks;
  // Cancel the race before the tasks are joined, on every way out.
  struct CancelOnExit {
    Ctx c;
    ~CancelOnExit() { c->cancel(); }
  };

  // Tasks whose outcome has not yet been taken; Connect stops waiting when this reaches 0.
  int running = 1;
  tasks.push_back(StartRaceTask(results, "LAN search", [this, race, results] {
    log("搜索局域网...");
    auto conn = ConnectByLocalDiscovery(Context::WithTimeout(race, kLanTaskLimit));
    if (conn) {
      log("局域网连接成功");
      results->tryPush(std::move(conn));
      return;
    }
    // A cancelled race means another path won or Connect has returned, so the failure is not
    // reported.
    if (race->done()) return;
    log("局域网发现失败: %v", conn.error());
    results->tryPush(std::move(conn));
  }));
  // Declared after `tasks`, so it is destroyed first: on every return the race is cancelled before
  // the jthreads join.
  CancelOnExit cancelRace{race};

  std::optional<Error> last;
  // With a limit, waits at most that long; otherwise until a result arrives or ctx stops. An empty
  // optional means nothing arrived.
  auto take = [&](std::optional<Duration> limit) -> std::optional<Outcome> {
    return limit ? results->popFor(*limit, ctx->token()) : results->pop(ctx->token());
  };

  // The LAN search alone for its first 2 s.
  auto until = Clock::now() + kRelayDelay;
  // Example: the LAN search fails after 1.2 s, so running drops to 0 and the loop ends early;
  // relays then start at once instead of at the 2 s mark. If nothing arrives within 2 s, take
  // returns empty and the loop breaks with the LAN task still running.
  while (running > 0 && Clock::now() < until) {
    auto r = take(until - Clock::now());
    if (ctx->done()) return fail(*ctx->err());
    if (!r) break;
    if (*r) return std::move(*r);
    // "No sender with this code on the LAN" says more than a relay room that timed out
    // waiting for the same missing sender, whichever ended last.
    if (!last || !last->is(ErrorKind::kNotExist)) last = r->error();
    --running;
  }

  // Starts now whether the LAN search failed or is still running; with no relays configured, only
  // a LAN task still running is waited for.
  if (!s_.relayAddrs.empty()) {
    ++running;
    tasks.push_back(StartRaceTask(results, "relay search", [this, race, results] {
      log("未发现局域网设备，同时尝试中继...");
      auto conn = connectByAnyRelay(race);
      // As with the LAN task, a failure caused by the race's cancellation stays silent.
      if (!conn && race->done()) return;
      results->tryPush(std::move(conn));
    }));
  }

  while (running > 0) {
    auto r = take(std::nullopt);
    // Without a limit, take returns empty only once ctx's token has stopped.
    if (!r) return fail(ctx->err().value_or(canceledError()));
    if (*r) return std::move(*r);
    // "No sender with this code on the LAN" says more than a relay room that timed out
    // waiting for the same missing sender, whichever ended last.
    if (!last || !last->is(ErrorKind::kNotExist)) last = r->error();
    --running;
  }
  // The fallback applies only when no error was recorded. The wrapper keeps the cause's kind, so
  // callers can still test for kNotExist or kDeadlineExceeded.
  Error cause = last.value_or(Error(ErrorKind::kOther, "no connection established"));
  return fail(
      Error(cause.kind(), Sprintf("connection failed: %w (check: 1. sender is running with correct "
                                  "code 2. both on same network or relay available)",
                                  cause)));
}

Result<ConnPtr> UnifiedConnector::ConnectByDirectAddr(const Ctx& ctx) {
  if (s_.directAddr.empty()) return fail(ErrorKind::kOther, "no direct address specified");
  std::string addr = s_.directAddr;
  if (addr.find(':') == std::string::npos) addr += ":23000";
  if (addr.rfind("tcp://", 0) != 0) addr = "tcp://" + addr;
  reportStatus(net::ConnectionStatus{.Phase = "direct", .Address = addr});
  auto conn = net::DirectConnect(ctx, addr, s_.cert);
  if (!conn) return fail(conn.error().wrap(Sprintf("direct connect to %s", addr)));
  state::DeviceID peer = (*conn)->PeerID();
  // The link type follows isPrivateAddr on the normalised address: kLAN for a private address,
  // kDirect otherwise.
  auto type = net::isPrivateAddr(addr) ? net::ConnType::kLAN : net::ConnType::kDirect;
  return std::make_unique<net::UnifiedConn>(std::move(*conn), type, peer, addr);
}

// Each call builds a fresh service and replaces discovery_, so Close reaches the search that is
// running now.
Result<ConnPtr> UnifiedConnector::ConnectByLocalDiscovery(const Ctx& ctx) {
  auto d = std::make_shared<discovery::LocalDiscovery>(deviceID_, 0, localcode::Generate());
  {
    std::lock_guard lock(mu_);
    discovery_ = d;
  }
  if (!s_.extraSubnets.empty()) d->SetExtraSubnets(s_.extraSubnets);
  if (s_.onDiscoveryLog) d->SetLogCallback(s_.onDiscoveryLog);
  if (!s_.alias.empty()) {
    d->SetLocalCode("");
    d->SetAlias(s_.alias);
  }
  auto started = d->Start();
  if (!started) {
    // Stop is called even though Start failed, to release whatever the service set up.
    d->Stop();
    return fail(started.error().wrap("start local discovery"));
  }
  log("开始搜索发送方...");
  Result<discovery::DiscoveredDevice> found = [&] {
    Ctx search = Context::WithTimeout(ctx, kSearchLimit);
    return d->FindDeviceByCode(search, s_.code);
  }();
  // The service is stopped before the found addresses are dialled; dialling needs only the found
  // record.
  d->Stop();
  // A search that runs out of its time has its answer: nobody on the LAN holds the code. Only a
  // cancellation ends it without one.
  if (!found && found.error().is(ErrorKind::kDeadlineExceeded)) {
    return fail(Error(ErrorKind::kNotExist, Sprintf("device with code %s not found", s_.code))
                    .wrap("search sender"));
  }
  if (!found) return fail(found.error().wrap("search sender"));
  log("发现发送方，尝试连接 %d 个地址...", found->Addresses.size());
  // The fingerprint from discovery makes any address that answers with another identity fail.
  return tryDirectConnectWithTimeout(ctx, found->Addresses, kLanDialLimit, found->Fingerprint);
}

// Returns the first link, or the last error once every address has reported. If `dial` ends first,
// it returns that context's error, as with the 600 ms deadline in the race test.
Result<ConnPtr> UnifiedConnector::tryDirectConnectWithTimeout(
    const Ctx& ctx, const std::vector<std::string>& addrs, Duration limit,
    const std::string& expectedFingerprint) {
  if (addrs.empty()) return fail(ErrorKind::kOther, "no addresses to connect");
  Ctx dial = Context::WithTimeout(ctx, limit);
  // Capacity equals the number of addresses, so each address's single result fits without
  // blocking.
  auto results = std::make_shared<BoundedQueue<Outcome>>(addrs.size());
  const int total = static_cast<int>(addrs.size());
  // Index is 1-based for status: the third of 40 addresses reports Index 3, Total 40.
  auto dialOne = [this, dial, results, total, expectedFingerprint](int i, const std::string& addr) {
    reportStatus(
        net::ConnectionStatus{.Phase = "direct", .Address = addr, .Index = i + 1, .Total = total});
    auto conn = net::DirectConnect(dial, addr, s_.cert);
    if (!conn) {
      results->tryPush(fail(conn.error()));
      return;
    }
    state::DeviceID peer = (*conn)->PeerID();
    // The connection is closed before the error is pushed, so a mismatched peer is not left open.
    if (!expectedFingerprint.empty() && peer.String() != expectedFingerprint) {
      (*conn)->Close();
      results->tryPush(fail(ErrorKind::kOther,
                            Sprintf("peer identity %s does not match the discovered device %s",
                                    peer.Short(), expectedFingerprint.substr(0, 7))));
      return;
    }
    results->tryPush(
        std::make_unique<net::UnifiedConn>(std::move(*conn), net::ConnType::kLAN, peer, addr));
  };
  // A few workers take the addresses in order, so a long list from the LAN costs no more
  // threads than a short one. Every address delivers one result.
  std::atomic<std::size_t> next{0};
  std::vector<std::jthread> tasks;
  // Example: 40 addresses get 8 workers, each taking the next index from `next`; 3 addresses get 3
  // workers. Once `dial` is done, workers stop taking addresses, and those not yet taken deliver
  // nothing.
  for (std::size_t w = 0; w < std::min(kDialWorkers, addrs.size()); ++w) {
    // The workers are joined before this call returns, so they may use its locals.
    tasks.emplace_back([&dial, &results, &next, &addrs, &dialOne] {
      while (!dial->done()) {
        const std::size_t i = next.fetch_add(1);
        if (i >= addrs.size()) return;
        const std::string& addr = addrs[i];
        DeliverOrFail(*results, Sprintf("dial %s", addr),
                      [&dialOne, i, &addr] { dialOne(static_cast<int>(i), addr); });
      }
    });
  }
  std::optional<Error> last;
  // Expects one result per address. When workers stop early, fewer results arrive and pop ends on
  // dial's token instead.
  for (int i = 0; i < total; ++i) {
    auto r = results->pop(dial->token());
    if (!r) {
      Error e = dial->err().value_or(canceledError());
      dial->cancel();
      return fail(e);
    }
    if (*r) {
      // Cancelling ends the dials that lost, and the jthreads in `tasks` join when this returns.
      dial->cancel();
      return std::move(*r);
    }
    last = r->error();
  }
  dial->cancel();
  // The loop ran at least once because addrs is not empty, so `last` holds the error that arrived
  // last.
  return fail(*last);
}

// One task per relay feeds a queue sized to the relay count. The first link cancels `race`, which
// abandons the other relays. Every task is joined when `tasks` goes out of scope.
Result<ConnPtr> UnifiedConnector::connectByAnyRelay(const Ctx& ctx) {
  if (s_.relayAddrs.empty()) return fail(ErrorKind::kOther, "no relay addresses configured");
  Ctx race = Context::WithCancel(ctx);
  auto results = std::make_shared<BoundedQueue<Outcome>>(s_.relayAddrs.size());
  std::vector<std::jthread> tasks;
  for (const auto& relay : s_.relayAddrs) {
    tasks.push_back(StartRaceTask(
        results, Sprintf("relay %s", relay),
        [this, race, results, relay] { results->tryPush(connectByOneRelay(race, relay)); }));
  }
  std::optional<Error> last;
  for (std::size_t i = 0; i < s_.relayAddrs.size(); ++i) {
    auto r = results->pop(race->token());
    if (!r) {
      Error e = race->err().value_or(canceledError());
      race->cancel();
      return fail(e);
    }
    if (*r) {
      race->cancel();
      return std::move(*r);
    }
    last = r->error();
  }
  race->cancel();
  return fail(*last);
}

// The room name comes from the pairing code, so a sender using the same code lands in the same
// room. The connector takes the TLS client role.
Result<ConnPtr> UnifiedConnector::connectByOneRelay(const Ctx& ctx, const std::string& relay) {
  reportStatus(net::ConnectionStatus{.Phase = "relay", .Address = relay});
  std::string room = net::relay::RoomName(s_.code);
  log("中继 %s: 加入房间 %s...", relay, room.substr(0, 8));
  auto pipe = net::relay::Connect(ctx, relay, room);
  if (!pipe) return fail(pipe.error().wrap("connect to relay"));
  log("中继已配对 (%s)，开始 TLS 握手...", relay);
  // Bounded by its own deadline; the race's cancellation still abandons a losing handshake.
  auto tls = net::TlsConn::Handshake(std::move(*pipe), tls_, net::TlsRole::kClient,
                                     Deadline::after(30s), ctx);
  if (!tls) {
    log("TLS 握手失败 (%s): %v", relay, tls.error());
    return fail(tls.error().wrap("relay TLS handshake"));
  }
  (*tls)->SetDeadline(Deadline::never());
  log("TLS 加密已建立 (%s)", relay);
  auto type = net::isPrivateAddr(relay) ? net::ConnType::kLANRelay : net::ConnType::kRelay;
  // A relay link carries a default DeviceID as its peer, since no peer ID is taken from the TLS
  // connection here.
  return std::make_unique<net::UnifiedConn>(std::move(*tls), type, state::DeviceID(), relay);
}

}  // namespace zl::connect
