// Listening TCP sockets for the relay and its metrics endpoint.
#pragma once

#include <sys/socket.h>

#include <string>
#include <utility>

#include "base/fd.h"
#include "base/result.h"

namespace zl::relay {

// Binds and listens on `addr` ("host:port", "[v6]:port"; an empty host means every interface,
// IPv6 and IPv4 when the machine has IPv6). The socket is non-blocking with SO_REUSEADDR.
// Returns it with its bound address as text ("127.0.0.1:41234"). Errors read
// "listen <addr>: <reason>".
[[nodiscard]] Result<std::pair<UniqueFd, std::string>> ListenTcp(const std::string& addr);

// "192.0.2.1:80" or "[2001:db8::1]:80" for a socket address; "?" when it has no numeric form.
std::string AddrText(const sockaddr* sa, socklen_t len);

}  // namespace zl::relay
