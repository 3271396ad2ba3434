// The HTTP discovery endpoint: a server on TCP 23317 that routes the info and register paths
// to a LocalDiscovery. Keeps the HTTP library out of every other file.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/result.h"

namespace zl::discovery {

class LocalDiscovery;

class HttpEndpoint {
 public:
  // Binds TCP `port` on every local address (SO_REUSEADDR only). `service` must outlive the
  // endpoint.
  static Result<std::unique_ptr<HttpEndpoint>> Listen(LocalDiscovery& service, int port);
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  // Serves on a task of its own; `onError` hears of serving that ended other than by Shutdown.
  void Serve(std::function<void(const Error&)> onError);
  // Stops accepting, lets requests under way finish and joins the serving task.
  void Shutdown();

 private:
  struct Impl;
  explicit HttpEndpoint(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zl::discovery
