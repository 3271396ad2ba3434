// The numbered text menu: send, receive, settings, exit.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/options.h"
#include "base/context.h"
#include "base/fd.h"

namespace zl::app {

// Lines from a file descriptor through one 4096-byte buffer that every prompt shares. A wait
// for input ends early when `ctx` is done.
class LineReader {
 public:
  // `fd` is not owned and must stay open while the reader is used; `ctx` must outlive it.
  LineReader(int fd, Ctx ctx);
  // One line without its line break and surrounding white space; nullopt at the end of input
  // or when the context is done (interrupted() tells which).
  std::optional<std::string> readLine();
  bool interrupted() const { return ctx_->done(); }

 private:
  int fd_;
  Ctx ctx_;
  UniqueFd wake_;  // an event counter the context's end signals
  Context::DoneHandle onDone_;
  std::string buf_;
  bool eof_ = false;
};

// Reads lines from standard input until the user leaves, a transfer completes, or the input
// ends. A stop signal (which cancels `ctx`) at a prompt prints the farewell and returns 0; during
// a transfer it ends the transfer through its cancel path and returns 1. Otherwise returns 0.
int runInteractiveMenu(AppOptions& opts, const Ctx& ctx);

void printBanner();
void printMenu();

// `s` without leading and trailing double and single quotes (a pasted quoted path).
std::string trimQuotes(std::string_view s);

// How a send or receive item ended: back to the menu (nothing done, or a transfer that failed),
// a completed transfer, or a transfer that a stop signal ended.
enum class ItemResult { kBack, kCompleted, kInterrupted };

// The menu items read through `in` and run their transfers under `ctx`.
ItemResult menuSendFile(AppOptions& opts, LineReader& in, const Ctx& ctx);
ItemResult menuReceiveFile(AppOptions& opts, LineReader& in, const Ctx& ctx);
void menuSettings(AppOptions& opts, LineReader& in, const Ctx& ctx);
void waitEnter(LineReader& in);

}  // namespace zl::app
