/*
 * Checks parseHttpResponse on fixed byte strings, without sockets. It covers complete answers of
 * each body framing, every prefix of one chunked answer, and inputs that must be rejected.
 */
#include "discovery/http_client.h"

#include <gtest/gtest.h>

namespace zl::discovery {
namespace {

TEST(HttpResponseParser, ReadsLengthChunkedAndCloseDelimitedBodies) {
  // The second case checks lowercase names, trimmed spaces and dropped surplus bytes. The third
  // adds a chunk extension and a one-byte chunk holding a newline.
  const std::tuple<std::string, int, std::string> cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 200, "{}"},
      {"HTTP/1.1 200 OK\r\ncontent-length:  3 \r\n\r\nabcEXTRA", 200, "abc"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n1;x=y\r\n\n\r\n0\r\n\r\n",
       200, "{}\n"},
      {"HTTP/1.0 405 Method Not Allowed\r\nContent-Type: text/plain\r\n\r\nmethod not allowed\n",
       405, "method not allowed\n"},
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, ""}};
  for (const auto& [raw, status, body] : cases) {
    auto r = parseHttpResponse(raw, /*eof=*/true);
    ASSERT_TRUE(r && *r) << raw;
    EXPECT_EQ((*r)->status, status);
    EXPECT_EQ((*r)->body, body);
  }
}

TEST(HttpResponseParser, EveryTruncationWaitsOrFailsButNeverInvents) {
  const std::string raw =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n";
  // Stops two bytes short because the parser completes at the zero chunk's size line, without the
  // final CRLF. Every shorter prefix must be incomplete without eof and an error with eof.
  for (std::size_t cut = 0; cut < raw.size() - 2; ++cut) {
    auto partial = parseHttpResponse(raw.substr(0, cut), /*eof=*/false);
    ASSERT_TRUE(partial) << cut;
    EXPECT_FALSE(*partial) << "complete at " << cut;
    EXPECT_FALSE(parseHttpResponse(raw.substr(0, cut), /*eof=*/true)) << cut;
  }
}

TEST(HttpResponseParser, RejectsMalformedAndOversizedAnswers) {
  const std::string cases[] = {
      "garbage\r\n\r\n",
      "HTTP/1.1 2x0 OK\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 99999999\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\n"};
  // 99999999 exceeds the 64 KiB cap even though the body is simply absent.
  for (const auto& c : cases) EXPECT_FALSE(parseHttpResponse(c, true)) << c;
}

}  // namespace
}  // namespace zl::discovery
