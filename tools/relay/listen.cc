/*
 * Formats socket addresses as numeric host:port text and opens a non-blocking listening TCP socket
 * from such text. ListenTcp resolves the address, falls back to IPv4 when an empty host finds no
 * IPv6, binds the first result and reports the address it actually got.
 */
#include "listen.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/format.h"

namespace zl::relay {

std::string AddrText(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(sa, len, host, sizeof host, port, sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) !=
      0) {
    return "?";
  }
  // IPv6 hosts contain colons, so brackets keep the port separable.
  return std::strchr(host, ':') ? Sprintf("[%s]:%s", host, port) : Sprintf("%s:%s", host, port);
}

Result<std::pair<UniqueFd, std::string>> ListenTcp(const std::string& listen) {
  // The last colon splits off the port, so "[::1]:80" gives host "[::1]" and port "80" before the
  // brackets come off.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) {
    return fail(ErrorKind::kOther, Sprintf("listen %s: missing port in address", listen));
  }
  std::string host = listen.substr(0, colon);
  std::string port = listen.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  // With no host, AI_PASSIVE yields the wildcard address. IPv6 is tried first because one IPv6
  // socket with IPV6_V6ONLY cleared also accepts IPv4.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (gai != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    gai = getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (gai != 0) return fail(ErrorKind::kOther, Sprintf("listen %s: %s", listen, gai_strerror(gai)));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owner(res, &freeaddrinfo);

  UniqueFd fd(::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd && host.empty()) {
    // No IPv6 here: listen on IPv4 only.
    freeaddrinfo(owner.release());
    hints.ai_family = AF_INET;
    if (getaddrinfo(nullptr, port.c_str(), &hints, &res) != 0) {
      return fail(ErrorKind::kOther, Sprintf("listen %s: no usable address", listen));
    }
    owner.reset(res);
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  }
  if (!fd) return fail(sysError("listen", listen, errno));
  int on = 1, off = 0;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (res->ai_family == AF_INET6) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  if (::bind(fd.get(), res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    return fail(sysError("listen", listen, errno));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Reading the bound name back shows the port the kernel picked when port 0 was asked for.
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  std::string bound = AddrText(reinterpret_cast<sockaddr*>(&ss), len);
  return std::pair<UniqueFd, std::string>(std::move(fd), std::move(bound));
}

}  // namespace zl::relay
