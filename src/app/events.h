// The machine-readable channel of `send --json` and `receive --json`: one compact JSON object per
// line on standard output, flushed at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zl::app {

// The stable machine code of a failure, decided by its kind (and, for a reason the peer sent, by
// the peer's words): "interrupted", "peer_cancelled", "not_found", "timeout", "checksum",
// "path_refused", "no_space", "permission", "connection_lost", "peer_error" or "failed".
std::string_view MachineCode(const Error& err);

// Sets obj[key] to `text`. Text that is not valid UTF-8 is carried twice: lossily in obj[key]
// (each bad byte as U+FFFD) and exactly in obj[key + "_b64"] (base64 of the raw bytes).
void PutText(nlohmann::ordered_json& obj, const std::string& key, std::string_view text);

// "2026-12-16T16:20:01.123Z": RFC 3339 in UTC with milliseconds.
std::string Rfc3339(std::chrono::system_clock::time_point t);

// Writes events to standard output. Safe to call from any thread.
class JsonEvents {
 public:
  // An object {"event": name, "time": now} to fill in and hand to Emit.
  static nlohmann::ordered_json Make(std::string_view name);
  void Emit(const nlohmann::ordered_json& event);

 private:
  std::mutex mu_;
};

// Rate over the last second and a limit of four progress events per second.
class ProgressPacer {
 public:
  using Clock = std::chrono::steady_clock;
  // True when a progress event for `done` bytes may go out at `now`; `rate` gets the bytes per
  // second over the last second (or since the start when shorter).
  bool Due(std::int64_t done, Clock::time_point now, double& rate);

 private:
  struct Sample {
    Clock::time_point at;
    std::int64_t done;
  };
  Sample samples_[8]{};
  int count_ = 0;
  Clock::time_point last_{};
  bool any_ = false;
};

}  // namespace zl::app
