/*
 * Runs the numbered text menu on standard input. One LineReader serves every prompt, so input
 * typed ahead of a prompt waits in its buffer for the next one. The reader blocks in poll on the
 * input and on an event counter that the context's done callback bumps, so a stop signal wakes a
 * waiting prompt. Each send or receive item fills AppOptions, runs its transfer and reports an
 * ItemResult that decides whether the loop goes on.
 */
#include "app/menu.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "app/console.h"
#include "base/format.h"
#include "base/log.h"

namespace zl::app {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSpace = " \t\r\n\v\f";

void line(std::string_view text) {
  std::string s(text);
  s += '\n';
  printOut(s);
}

// A line typed as "  12 \r" (a CRLF ending) gives "12": b=2, e=3, length 2. An all-blank string
// gives an empty one.
std::string trimSpace(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

LineReader::LineReader(int fd, Ctx ctx)
    : fd_(fd), ctx_(std::move(ctx)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  const int wake = wake_.get();
  // The callback captures the descriptor number, not this. onDone_ is declared after wake_, so it
  // is destroyed first and the callback cannot write after the counter closes. If the context is
  // already done, the callback runs at once.
  onDone_ = ctx_->onDone([wake] {
    const std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  });
}

// Buffered lines come first, even after cancellation. With "1\n2\n" buffered, two calls return "1"
// and "2" without reading the descriptor.
std::optional<std::string> LineReader::readLine() {
  constexpr std::size_t kChunk = 4096;
  for (;;) {
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return trimSpace(line);
    }
    if (eof_) {
      if (buf_.empty()) return std::nullopt;
      std::string line = std::move(buf_);
      buf_.clear();
      return trimSpace(line);
    }
    // Checked before waiting; a cancel that lands between this check and poll still leaves the
    // counter readable.
    if (ctx_->done()) return std::nullopt;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    // No timeout. Without a valid counter only fd_ is polled. A poll failure other than EINTR
    // counts as end of input, so the loop cannot spin.
    if (::poll(fds, wake_ ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      eof_ = true;
      continue;
    }
    // The counter is never read back, so after the context is done every later wait returns here
    // at once, ahead of pending input.
    if (fds[1].revents != 0) return std::nullopt;
    if (fds[0].revents == 0) continue;
    char chunk[kChunk];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Any run of either quote at each end goes, matched or not: "'a b\"" gives "a b", while "it's" is
// kept whole.
std::string trimQuotes(std::string_view s) {
  auto b = s.find_first_not_of("\"'");
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of("\"'");
  return std::string(s.substr(b, e - b + 1));
}

void printBanner() {
  line("");
  line("  ============================================");
  line("       ZEPHLARK FILE TRANSFER");
  printOut(Sprintf("            Version %s\n", kVersion));
  line("  ============================================");
  line("");
}

void printMenu() {
  line("  --------------------------------------------");
  line("    1. Send File/Folder");
  line("    2. Receive File");
  line("    3. Settings");
  line("    4. Exit");
  line("  --------------------------------------------");
  line("");
}

void waitEnter(LineReader& in) {
  printOut("\n  Press Enter to continue...");
  (void)in.readLine();
}

namespace {

// The item's result after its transfer ran.
ItemResult afterTransfer(bool ok, LineReader& in, const Ctx& ctx) {
  // A failure with no stop signal pauses for Enter so its error stays on screen before the menu
  // clears it.
  if (ok) return ItemResult::kCompleted;
  if (ctx->done()) return ItemResult::kInterrupted;
  waitEnter(in);
  return ItemResult::kBack;
}

}  // namespace

ItemResult menuSendFile(AppOptions& opts, LineReader& in, const Ctx& ctx) {
  ClearScreen();
  line("\n  === SEND FILE/FOLDER ===");
  line("  Enter the path to send (file or folder):");
  printOut("\n  Path: ");
  // interrupted() comes before the empty test so a stop signal is not reported as an empty path.
  std::string path = trimQuotes(in.readLine().value_or(""));
  if (in.interrupted()) return ItemResult::kBack;
  if (path.empty()) {
    line("\n  Error: Path cannot be empty.");
    waitEnter(in);
    return ItemResult::kBack;
  }
  struct stat st {};
  // Only a missing path is rejected here; other stat failures go on to doSend.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    printOut(Sprintf("\n  Error: Path does not exist: %s\n", path));
    waitEnter(in);
    return ItemResult::kBack;
  }
  line("");
  return afterTransfer(doSend(opts, path, ctx), in, ctx);
}

ItemResult menuReceiveFile(AppOptions& opts, LineReader& in, const Ctx& ctx) {
  ClearScreen();
  line("\n  === RECEIVE FILE ===");
  printOut("  Enter 6-digit pairing code: ");
  std::string code = in.readLine().value_or("");
  if (in.interrupted()) return ItemResult::kBack;
  if (code.empty()) {
    line("\n  Error: Code cannot be empty.");
    waitEnter(in);
    return ItemResult::kBack;
  }
  line("");
  printOut("  Save to folder (press Enter for current folder): ");
  std::string folder = trimQuotes(in.readLine().value_or(""));
  if (in.interrupted()) return ItemResult::kBack;
  if (folder.empty()) folder = ".";
  if (folder != ".") {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);  // problems surface in the receive flow
  }
  line("");
  printOut("  Direct IP (press Enter to skip, use auto-discovery): ");
  opts.addr = in.readLine().value_or("");
  if (in.interrupted()) return ItemResult::kBack;
  line("");
  // Assigned only after every prompt is answered, so an interrupted item keeps the previous
  // output.
  opts.output = folder;
  return afterTransfer(doReceive(opts, code, ctx), in, ctx);
}

void menuSettings(AppOptions& opts, LineReader& in, const Ctx& ctx) {
  ClearScreen();
  line("\n  === SETTINGS ===");
  printOut(Sprintf("  Current Relay: %s\n", opts.relay));
  printOut("  New Relay Address (press Enter to keep): ");
  std::string relay = in.readLine().value_or("");
  // An empty line from Enter, end of input or a stop signal keeps the relay, so no interrupted()
  // check is needed.
  if (!relay.empty()) {
    opts.relay = relay;
    line("  Relay server updated!");
  }
  (void)ctx->sleepFor(1s);
}

int runInteractiveMenu(AppOptions& opts, const Ctx& ctx) {
  LineReader in(STDIN_FILENO, ctx);
  for (;;) {
    // A stop signal outside a transfer leaves the menu the way item 4 does.
    if (ctx->done()) {
      line("\nGoodbye!");
      return 0;
    }
    ClearScreen();
    printBanner();
    printMenu();
    printOut("Please select [1-4]: ");
    auto choice = in.readLine();
    if (!choice) {
      // The loop returns to the done check, which prints the farewell and returns 0.
      if (in.interrupted()) continue;
      return 0;  // end of input: nobody is left to answer the menu
    }
    ItemResult item = ItemResult::kBack;
    if (*choice == "1") {
      item = menuSendFile(opts, in, ctx);
    } else if (*choice == "2") {
      item = menuReceiveFile(opts, in, ctx);
    } else if (*choice == "3") {
      menuSettings(opts, in, ctx);
    } else if (*choice == "4" || *choice == "q" || *choice == "Q") {
      line("\nGoodbye!");
      return 0;
    } else {
      line("\nInvalid option, please try again.");
      (void)ctx->sleepFor(1s);
    }
    if (item == ItemResult::kCompleted) return 0;
    // A transfer that a stop signal ended: the process ends as interrupted.
    if (item == ItemResult::kInterrupted) return 1;
  }
}

}  // namespace zl::app
