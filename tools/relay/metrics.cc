/*
 * Maps each Refusal to the frame a client receives and to a metric label, renders the shared
 * atomic counters as Prometheus text, and serves that text over HTTP. Listen opens the socket with
 * ListenTcp, configures an httplib server, hands it the open descriptor and runs its accept loop
 * on a jthread. The destructor waits for that loop to start, stops it and joins. Every request
 * reads the Metrics object through a pointer, so that object must outlive the server.
 */
#include "metrics.h"

#include <httplib.h>

#include <thread>

#include "base/format.h"
#include "listen.h"

namespace zl::relay {
namespace {

struct RefusalText {
  std::string_view frame;
  std::string_view label;
};

// Indexed by the Refusal value, so entries must stay in the enum's declaration order.
constexpr RefusalText kRefusals[kRefusalCount] = {
    {"error:too many waiting clients", "too_many_waiting"},
    {"error:relay full", "relay_full"},
    {"error:room full", "room_full"},
    {"error:rate limited", "rate_limited"},
    {"error:invalid frame length", "invalid_frame_length"},
    {"error:expected room frame", "expected_room_frame"},
    {"error:empty room name", "empty_room_name"},
    {"auth-required", "auth_required"},
    {"error:invalid password", "invalid_password"},
    {"error:timed out", "handshake_timeout"},
    {"error:timed out waiting for partner", "wait_timeout"},
    {"error:partner gone", "partner_gone"},
};

// Indexed by LimitHit; RenderMetrics starts at index 1, so "none" is never exported.
constexpr std::string_view kLimitLabels[kLimitHitCount] = {"none", "connections", "unpaired",
                                                           "rooms"};

// Serves on a listening socket opened here, so that it carries SO_REUSEADDR and never the
// SO_REUSEPORT the library would add.
class HttpServer : public httplib::Server {
 public:
  // Sets the listening descriptor that listen_after_bind accepts on, so the server opens no socket
  // of its own.
  void adopt(int fd) { svr_sock_ = fd; }
};

}  // namespace

// No bounds check: r must name a real reason, never Refusal::kCount.
std::string_view RefusalFrame(Refusal r) { return kRefusals[static_cast<std::size_t>(r)].frame; }

std::string RenderMetrics(const Metrics& m) {
  std::string out;
  // Writes the HELP and TYPE lines that must come before each metric family's samples.
  auto metric = [&out](std::string_view name, std::string_view type, std::string_view help) {
    out += Sprintf("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
  };
  metric("zephlark_relay_clients_waiting", "gauge", "Clients in a room waiting for a partner.");
  out += Sprintf("zephlark_relay_clients_waiting %d\n", m.clientsWaiting.load());
  metric("zephlark_relay_clients_handshaking", "gauge",
         "Clients connected that named no room yet.");
  out += Sprintf("zephlark_relay_clients_handshaking %d\n", m.clientsHandshaking.load());
  metric("zephlark_relay_pairs_active", "gauge", "Pairs forwarding now.");
  out += Sprintf("zephlark_relay_pairs_active %d\n", m.pairsActive.load());
  metric("zephlark_relay_forwarded_bytes_total", "counter", "Bytes forwarded, both directions.");
  out += Sprintf("zephlark_relay_forwarded_bytes_total %d\n", m.bytesForwarded.load());
  metric("zephlark_relay_pairings_total", "counter",
         "Clients joined into pairs, counted per pair.");
  out += Sprintf("zephlark_relay_pairings_total %d\n", m.pairings.load());
  metric("zephlark_relay_refusals_total", "counter", "Clients turned away, by reason.");
  // One labelled sample per reason; for example, refusals[3] == 1 renders reason="rate_limited" 1.
  for (std::size_t i = 0; i < kRefusalCount; ++i) {
    out += Sprintf("zephlark_relay_refusals_total{reason=\"%s\"} %d\n", kRefusals[i].label,
                   m.refusals[i].load());
  }
  metric("zephlark_relay_rate_limit_hits_total", "counter",
         "Clients over a per-address limit, by limit.");
  // Starts at 1 to skip the "none" slot.
  for (std::size_t i = 1; i < kLimitHitCount; ++i) {
    out += Sprintf("zephlark_relay_rate_limit_hits_total{limit=\"%s\"} %d\n", kLimitLabels[i],
                   m.rateLimitHits[i].load());
  }
  return out;
}

struct MetricsServer::Impl {
  HttpServer server;
  std::jthread task;
};

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl, std::string addr)
    : impl_(std::move(impl)), addr_(std::move(addr)) {}

MetricsServer::~MetricsServer() {
  // stop() only acts once the accept loop runs, which starts right after construction.
  for (int i = 0; i < 1000 && !impl_->server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->server.stop();
  if (impl_->task.joinable()) impl_->task.join();
}

Result<std::unique_ptr<MetricsServer>> MetricsServer::Listen(const std::string& listen,
                                                             const Metrics& metrics) {
  auto l = ListenTcp(listen);
  if (!l) return fail(l.error().wrap("metrics"));
  auto impl = std::make_unique<Impl>();
  auto& s = impl->server;
  // Scrapers ask rarely and one at a time: two workers are plenty, and a short keep-alive lets
  // the endpoint stop promptly.
  s.new_task_queue = [] { return new httplib::ThreadPool(2); };
  s.set_keep_alive_timeout(1);
  s.set_read_timeout(5, 0);
  s.set_write_timeout(5, 0);
  s.set_payload_max_length(4096);
  // Captured by pointer, so each scrape reads the live atomics rather than a snapshot.
  const Metrics* m = &metrics;
  s.Get("/metrics", [m](const httplib::Request&, httplib::Response& res) {
    res.set_content(RenderMetrics(*m), "text/plain; version=0.0.4; charset=utf-8");
  });
  // A handler that throws yields a plain 500 instead of a partial body.
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("internal error\n", "text/plain; charset=utf-8");
  });
  // release() gives up the UniqueFd's hold so the descriptor lives on inside the server.
  s.adopt(l->first.release());
  Impl* raw = impl.get();
  // The raw pointer stays valid because ~MetricsServer joins this thread before impl_ is
  // destroyed.
  raw->task = std::jthread([raw] { raw->server.listen_after_bind(); });
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(impl), std::move(l->second)));
}

}  // namespace zl::relay
