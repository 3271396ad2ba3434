// One-shot HTTP/1.1 requests over a non-blocking socket with a single deadline.
#include "discovery/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>

#include "base/fd.h"
#include "base/format.h"

namespace zl::discovery {

namespace {

// Lowers only ASCII A to Z; every other byte is left as it is.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Leading spaces and tabs are stripped, and a trailing carriage return as well, so a stray CR at
// the end of a header line never reaches the value.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

Error malformed() { return Error(ErrorKind::kOther, "malformed HTTP response"); }

// Waits until `fd` is ready for `events` or the deadline passes.
Result<void> waitFor(int fd, short events, Deadline deadline, const std::string& op) {
  // The remaining time is recomputed on every pass, so retries after EINTR never extend the
  // deadline. A remainder under 1 ms truncates to 0 and counts as a timeout. Any reported event,
  // including error or hangup, returns success, and the caller's send or recv then surfaces the
  // error.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remaining());
    if (left.count() <= 0) return fail(ErrorKind::kTimeout, op + ": i/o timeout");
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(sysError(op, "", errno));
    if (r > 0) return {};
  }
}

// Decodes a chunked body. nullopt while incomplete.
Result<std::optional<std::string>> dechunk(std::string_view in) {
  // Decodes from the start of the body on every call, because the caller passes all the bytes
  // received so far.
  std::string out;
  for (;;) {
    auto eol = in.find("\r\n");
    if (eol == std::string_view::npos) return std::optional<std::string>();
    std::string_view sizeText = in.substr(0, eol);
    if (auto semi = sizeText.find(';'); semi != std::string_view::npos)
      sizeText = sizeText.substr(0, semi);
    sizeText = trim(sizeText);
    std::size_t size = 0;
    auto [p, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
    // The empty test rejects a bare CRLF where a size line should be. from_chars reports a
    // hexadecimal value too large for size_t as an error, so a size line of twenty F's is
    // rejected.
    if (ec != std::errc() || p != sizeText.data() + sizeText.size() || sizeText.empty()) {
      return fail(malformed());
    }
    // The 64 KiB cap also keeps size + 2 below from overflowing.
    if (size > kMaxHttpResponse) return fail(malformed());
    in.remove_prefix(eol + 2);
    // The body ends as soon as the size line of the zero chunk is complete; the trailers and the
    // final CRLF are not waited for.
    if (size == 0) return std::optional<std::string>(std::move(out));  // trailers ignored
    // Needs the chunk data plus the two bytes after it. Those two bytes are skipped without
    // checking their content.
    if (in.size() < size + 2) return std::optional<std::string>();
    out.append(in.substr(0, size));
    in.remove_prefix(size + 2);
  }
}

}  // namespace

Result<std::optional<HttpResponse>> parseHttpResponse(std::string_view raw, bool eof) {
  // Until the blank line that ends the header arrives, the answer is incomplete; if the stream
  // ends before it, the answer is malformed.
  auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) {
    if (eof) return fail(malformed());
    return std::optional<HttpResponse>();
  }
  std::string_view head = raw.substr(0, headEnd);
  std::string_view rest = raw.substr(headEnd + 4);
  auto lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  // Requires "HTTP/1." plus one version character, a space at index 8, and at least 12 characters
  // so that a three-character code fits at 9 to 11. For example, "HTTP/1.1 200 OK" has 15
  // characters.
  if (statusLine.substr(0, 7) != "HTTP/1." || statusLine.size() < 12 || statusLine[8] != ' ') {
    return fail(malformed());
  }
  HttpResponse resp;
  std::string_view code = statusLine.substr(9, 3);
  auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), resp.status);
  // All three characters must be consumed; "2x0" stops at the x and is rejected.
  if (ec != std::errc() || p != code.data() + 3) return fail(malformed());

  std::optional<std::size_t> contentLength;
  bool chunked = false;
  std::string_view headers = lineEnd == std::string_view::npos ? "" : head.substr(lineEnd + 2);
  while (!headers.empty()) {
    auto e = headers.find("\r\n");
    std::string_view line = headers.substr(0, e);
    headers = e == std::string_view::npos ? "" : headers.substr(e + 2);
    auto colon = line.find(':');
    // A header line without a colon is skipped rather than rejected.
    if (colon == std::string_view::npos) continue;
    std::string name = lowerAscii(trim(line.substr(0, colon)));
    std::string_view value = trim(line.substr(colon + 1));
    if (name == "content-length") {
      std::size_t n = 0;
      auto [q, ec2] = std::from_chars(value.data(), value.data() + value.size(), n);
      // A value with any non-digit, such as "-1", fails the whole parse. When Content-Length
      // repeats, the last one wins.
      if (ec2 != std::errc() || q != value.data() + value.size()) return fail(malformed());
      contentLength = n;
    } else if (name == "transfer-encoding" &&
               lowerAscii(value).find("chunked") != std::string::npos) {
      chunked = true;
    }
  }
  // These statuses never carry a body, so the answer is complete once the headers are in, whatever
  // their length headers say.
  if (resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200)) {
    return std::optional<HttpResponse>(std::move(resp));
  }
  // Chunked framing takes precedence over any Content-Length header.
  if (chunked) {
    auto body = dechunk(rest);
    if (!body) return fail(body.error());
    if (!*body) {
      if (eof) return fail(malformed());
      return std::optional<HttpResponse>();
    }
    resp.body = std::move(**body);
    return std::optional<HttpResponse>(std::move(resp));
  }
  if (contentLength) {
    if (*contentLength > kMaxHttpResponse) return fail(malformed());
    if (rest.size() < *contentLength) {
      if (eof) return fail(malformed());
      return std::optional<HttpResponse>();
    }
    // Bytes past the declared length are dropped.
    resp.body.assign(rest.substr(0, *contentLength));
    return std::optional<HttpResponse>(std::move(resp));
  }
  // With no length and no chunking, the body runs to the close of the connection, so the answer is
  // only complete at eof.
  if (!eof) return std::optional<HttpResponse>();
  resp.body.assign(rest);
  return std::optional<HttpResponse>(std::move(resp));
}

Result<HttpResponse> httpRequest(Ipv4 host, std::uint16_t port, std::string_view method,
                                 std::string_view path, std::string_view body, Deadline deadline) {
  const std::string target = Sprintf("%s:%d", ipString(host), port);
  // The socket is non-blocking, so the connect, every send and every recv are bounded by waitFor
  // against the single deadline.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(sysError("dial tcp", target, errno));
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(host);
  // An immediate success skips the wait. With EINPROGRESS, writability marks the end of the
  // connect attempt, and SO_ERROR then carries its outcome.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return fail(sysError("dial tcp", target, errno));
    auto ready = waitFor(fd.get(), POLLOUT, deadline, "dial tcp " + target);
    if (!ready) return fail(ready.error());
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(sysError("dial tcp", target, err));
  }

  std::string req =
      Sprintf("%s %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: zephlark\r\nConnection: close\r\n",
              std::string(method), std::string(path), target);
  // A POST always gets a length header, even an empty one ("Content-Length: 0").
  if (!body.empty() || method == "POST") {
    req += Sprintf("Content-Type: application/json\r\nContent-Length: %d\r\n", body.size());
  }
  req += "\r\n";
  req.append(body);
  std::string_view pending = req;
  while (!pending.empty()) {
    auto ready = waitFor(fd.get(), POLLOUT, deadline, "write tcp " + target);
    if (!ready) return fail(ready.error());
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE.
    ssize_t n = ::send(fd.get(), pending.data(), pending.size(), MSG_NOSIGNAL);
    if (n < 0) {
      // EAGAIN after poll reported readiness just returns to the wait, which keeps counting
      // against the same deadline.
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail(sysError("write tcp", target, errno));
    }
    pending.remove_prefix(static_cast<std::size_t>(n));
  }

  std::string raw;
  char buf[4096];
  for (;;) {
    auto ready = waitFor(fd.get(), POLLIN, deadline, "read tcp " + target);
    if (!ready) return fail(ready.error());
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return fail(sysError("read tcp", target, errno));
    }
    // recv returns 0 when the peer has closed. Parsing runs after every read with that flag, so
    // close-delimited and cut-short answers settle here.
    const bool eof = n == 0;
    raw.append(buf, static_cast<std::size_t>(n));
    // The cap covers headers and body together.
    if (raw.size() > kMaxHttpResponse)
      return fail(Error(ErrorKind::kOther, "HTTP response too large"));
    auto parsed = parseHttpResponse(raw, eof);
    if (!parsed) return fail(parsed.error());
    // Returns as soon as the answer is complete, without waiting for the close; UniqueFd closes
    // the socket on return.
    if (*parsed) return std::move(**parsed);
  }
}

}  // namespace zl::discovery
