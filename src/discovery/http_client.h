// A small HTTP/1.1 client for the discovery endpoint: one request per connection, an overall
// deadline, and a bounded response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "discovery/interfaces.h"

namespace zl::discovery {

struct HttpResponse {
  int status = 0;
  std::string body;
};

// Largest response (headers plus body) a request accepts; discovery answers are a few hundred
// bytes.
inline constexpr std::size_t kMaxHttpResponse = 64 * 1024;

// Sends `method` `path` to host:port with `body` (content type "application/json" when not
// empty) and reads the answer. Everything, the connect included, ends by `deadline`: fails with
// kTimeout then, with the connect error, or with kOther for a malformed or oversized answer.
// Blocks the calling thread; safe to call from any thread.
Result<HttpResponse> httpRequest(Ipv4 host, std::uint16_t port, std::string_view method,
                                 std::string_view path, std::string_view body, Deadline deadline);

// Parses a complete or partial response held in `raw`. nullopt while more bytes are needed
// (`eof` false); an error when it cannot be a valid response, or is cut short at `eof`.
Result<std::optional<HttpResponse>> parseHttpResponse(std::string_view raw, bool eof);

}  // namespace zl::discovery
