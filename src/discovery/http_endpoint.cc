// The HTTP discovery endpoint on cpp-httplib.
#include "discovery/http_endpoint.h"

#include <httplib.h>

#include <atomic>
#include <chrono>

#include "discovery/local_discovery.h"
#include "discovery/sockets.h"

namespace zl::discovery {

namespace {

// Serves on a listening socket we opened ourselves, so that it carries SO_REUSEADDR and never
// the SO_REUSEPORT the library would add.
class Server : public httplib::Server {
 public:
  void adopt(int fd) { svr_sock_ = fd; }
};

void answer(httplib::Response& res, const LocalDiscovery::HttpAnswer& a) {
  res.status = a.status;
  if (a.contentType.empty()) {
    res.body = a.body;
  } else {
    res.set_content(a.body, a.contentType.c_str());
  }
}

}  // namespace

struct HttpEndpoint::Impl {
  Server server;
  UniqueFd pendingListener;  // ours until serving starts, then the library's
  std::atomic<bool> serving{false};
  std::atomic<bool> shuttingDown{false};
  std::jthread task;
};

HttpEndpoint::HttpEndpoint(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpEndpoint::~HttpEndpoint() { Shutdown(); }

Result<std::unique_ptr<HttpEndpoint>> HttpEndpoint::Listen(LocalDiscovery& service, int port) {
  auto listener = listenTCPReuseAddr(static_cast<std::uint16_t>(port));
  if (!listener) return fail(listener.error());
  auto impl = std::make_unique<Impl>();
  auto& s = impl->server;
  s.set_read_timeout(5, 0);
  s.set_write_timeout(5, 0);
  // The library cannot interrupt a connection that waits for its next request, so shutting
  // down waits out this limit; 1 s keeps Stop well within its 2 s bound. Peers open one connection
  // per request and never rely on keeping one open.
  s.set_keep_alive_timeout(1);
  s.set_payload_max_length(kMaxRequestBody);
  s.set_tcp_nodelay(true);

  LocalDiscovery* svc = &service;
  auto info = [svc](const httplib::Request&, httplib::Response& res) {
    answer(res, svc->handleInfo());
  };
  auto reg = [svc](const httplib::Request& req, httplib::Response& res) {
    answer(res, svc->handleRegister(req.method, req.body, req.remote_addr));
  };
  s.Get(kInfoPath, info).Post(kInfoPath, info).Put(kInfoPath, info).Patch(kInfoPath, info);
  s.Delete(kInfoPath, info).Options(kInfoPath, info);
  s.Get(kRegisterPath, reg).Post(kRegisterPath, reg).Put(kRegisterPath, reg);
  s.Patch(kRegisterPath, reg).Delete(kRegisterPath, reg).Options(kRegisterPath, reg);
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.set_content("internal error\n", "text/plain; charset=utf-8");
  });
  impl->pendingListener = std::move(*listener);
  return std::unique_ptr<HttpEndpoint>(new HttpEndpoint(std::move(impl)));
}

void HttpEndpoint::Serve(std::function<void(const Error&)> onError) {
  Impl* impl = impl_.get();
  impl->server.adopt(impl->pendingListener.release());
  impl->serving = true;
  impl->task = std::jthread([impl, onError = std::move(onError)] {
    bool ok = impl->server.listen_after_bind();
    if (!ok && !impl->shuttingDown && onError) {
      onError(Error(ErrorKind::kOther, "accept tcp: serving ended"));
    }
  });
}

void HttpEndpoint::Shutdown() {
  if (!impl_ || impl_->shuttingDown.exchange(true)) return;
  if (impl_->serving) {
    // stop() only acts once the accept loop runs; the loop starts right after Serve.
    for (int i = 0; i < 1000 && !impl_->server.is_running() && impl_->task.joinable(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    impl_->server.stop();
    if (impl_->task.joinable()) impl_->task.join();
  }
  impl_->pendingListener.reset();
}

}  // namespace zl::discovery
