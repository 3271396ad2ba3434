/*
 * MachineCode turns an Error into a short machine code, and the other helpers build and write the
 * JSON Lines events and pace the progress events. A cancel anywhere in the cause chain wins first.
 * After that, only the outer error is read: a peer error by the words it carries, then the OS
 * errno, then the kind. PutText stores outside text so that invalid UTF-8 survives both as
 * readable text and as exact bytes. Make stamps each event with its name and UTC time, Emit writes
 * it as one ASCII line under a lock, and ProgressPacer gates progress events and works out their
 * rate.
 */
#include "app/events.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/log.h"

namespace zl::app {
namespace {

// Reads a lead byte to get the sequence length (2 to 4) and its first bits, then requires each
// following byte to be a continuation byte, shifting six bits in per byte.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A stray continuation byte or a lead byte of 11111xxx starts no valid sequence.
      return false;
    }
    // A sequence cut off by the end of the text, such as a 3-byte lead with one byte left after
    // it, is rejected here.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string base64(std::string_view raw) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes. For example, 4 raw bytes need 4*2+1 = 9; the resize then drops the NUL by keeping the
  // returned length.
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()),
                                static_cast<int>(raw.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// A cause chain as a list of kinds, innermost last.
bool chainHas(const Error& err, ErrorKind kind) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->is(kind)) return true;
  }
  return false;
}

}  // namespace

std::string_view MachineCode(const Error& err) {
  // A cancel wrapped by other errors still reads as "interrupted"; every later test looks only at
  // the outer error.
  if (chainHas(err, ErrorKind::kCanceled)) return "interrupted";
  if (err.is(ErrorKind::kPeer)) {
    // The peer gives us only words: its notice is classified by them.
    const std::string& text = err.message();
    // The order of these checks decides mixed wording: a peer message naming both a cancel and a
    // checksum mismatch yields "peer_cancelled".
    if (contains(text, "cancelled") || contains(text, "canceled")) return "peer_cancelled";
    if (contains(text, "checksum mismatch")) return "checksum";
    if (contains(text, "path traversal")) return "path_refused";
    if (contains(text, "no space left")) return "no_space";
    return "peer_error";
  }
  // An errno takes precedence over the kind, so a failed write with ENOSPC is "no_space" whatever
  // kind wraps it.
  switch (err.sysErrno()) {
    case ENOSPC:
    case EDQUOT:
      return "no_space";
    case EACCES:
    case EPERM:
      return "permission";
    default:
      break;
  }
  switch (err.kind()) {
    case ErrorKind::kNotExist:
      return "not_found";
    case ErrorKind::kChecksum:
      return "checksum";
    case ErrorKind::kPathTraversal:
      return "path_refused";
    case ErrorKind::kNoSpace:
      return "no_space";
    case ErrorKind::kPermission:
      return "permission";
    case ErrorKind::kTimeout:
    case ErrorKind::kDeadlineExceeded:
      return "timeout";
    case ErrorKind::kEof:
    case ErrorKind::kUnexpectedEof:
    case ErrorKind::kReset:
    case ErrorKind::kBrokenPipe:
    case ErrorKind::kClosed:
    case ErrorKind::kRefused:
      return "connection_lost";
    default:
      return "failed";
  }
}

void PutText(nlohmann::ordered_json& obj, const std::string& key, std::string_view text) {
  if (validUtf8(text)) {
    obj[key] = std::string(text);
    return;
  }
  // The lossy form for people and tools that ignore the exact one.
  nlohmann::json lossy = std::string(text);
  // With ensure_ascii off and the replace handler, each bad byte becomes U+FFFD; parsing the dump
  // back gives a string that is valid UTF-8.
  const std::string dumped = lossy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  obj[key] = nlohmann::json::parse(dumped).get<std::string>();
  obj[key + "_b64"] = base64(text);
}

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Integer division truncates, so 1234 ms gives 1 s here and ".234Z" below.
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(ms % 1000));
  return std::string(date) + millis;
}

nlohmann::ordered_json JsonEvents::Make(std::string_view name) {
  nlohmann::ordered_json ev;
  ev["event"] = std::string(name);
  ev["time"] = Rfc3339(std::chrono::system_clock::now());
  return ev;
}

void JsonEvents::Emit(const nlohmann::ordered_json& event) {
  // ASCII only: control characters, DEL and the C1 range come out as \u escapes, so the line
  // holds nothing a terminal acts on. Every string went in through PutText or is our own;
  // replace keeps a stray bad byte from ending the stream all the same.
  std::string line = event.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  line += '\n';
  // The lock covers only the write, so lines from concurrent callers never interleave.
  std::lock_guard lock(mu_);
  printOut(line);
}

bool ProgressPacer::Due(std::int64_t done, Clock::time_point now, double& rate) {
  using namespace std::chrono_literals;
  // The first call always passes. A call inside 250 ms of the last accepted one is dropped before
  // sampling, so the samples hold only accepted calls.
  if (any_ && now - last_ < 250ms) return false;
  // Keep samples of about the last second, oldest first.
  if (count_ == static_cast<int>(std::size(samples_))) {
    for (int i = 1; i < count_; ++i) samples_[i - 1] = samples_[i];
    --count_;
  }
  samples_[count_++] = Sample{now, done};
  int first = 0;
  while (first + 1 < count_ && now - samples_[first + 1].at >= 1s) ++first;
  const Sample& base = samples_[first];
  const double secs = std::chrono::duration<double>(now - base.at).count();
  rate = secs > 0 ? static_cast<double>(done - base.done) / secs : 0.0;
  // Drops the samples older than the base. At four accepted calls a second the window keeps about
  // five entries, within the eight slots.
  if (first > 0) {
    for (int i = first; i < count_; ++i) samples_[i - first] = samples_[i];
    count_ -= first;
  }
  last_ = now;
  any_ = true;
  return true;
}

}  // namespace zl::app
