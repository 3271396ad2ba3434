#include "app/menu.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/console.h"
#include "base/format.h"
#include "base/log.h"

namespace zl::app {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kClear = "\033[H\033[2J";
constexpr std::string_view kSpace = " \t\r\n\v\f";

void line(std::string_view text) {
  std::string s(text);
  s += '\n';
  printOut(s);
}

std::string trimSpace(std::string_view s) {
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

// Ends the process on the first SIGINT or SIGTERM, from a thread of its own; the signals are
// blocked everywhere else (threads started later inherit the mask).
void startSignalWatcher() {
  static sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([] {
    int sig = 0;
    sigwait(&set, &sig);
    printOut("\nGoodbye!\n");
    std::_Exit(0);
  }).detach();  // lives until the process ends, by design
}

}  // namespace

std::optional<std::string> readLine(std::istream& in) {
  std::string s;
  if (!std::getline(in, s)) {
    if (s.empty()) return std::nullopt;
  }
  return trimSpace(s);
}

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

void waitEnter(std::istream& in) {
  printOut("\n  Press Enter to continue...");
  (void)readLine(in);
}

bool menuSendFile(AppOptions& opts, std::istream& in) {
  printOut(kClear);
  line("\n  === SEND FILE/FOLDER ===");
  line("  Enter the path to send (file or folder):");
  printOut("\n  Path: ");
  std::string path = trimQuotes(readLine(in).value_or(""));
  if (path.empty()) {
    line("\n  Error: Path cannot be empty.");
    waitEnter(in);
    return false;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    printOut(Sprintf("\n  Error: Path does not exist: %s\n", path));
    waitEnter(in);
    return false;
  }
  line("");
  bool ok = doSend(opts, path);
  if (!ok) waitEnter(in);
  return ok;
}

bool menuReceiveFile(AppOptions& opts, std::istream& in) {
  printOut(kClear);
  line("\n  === RECEIVE FILE ===");
  printOut("  Enter 6-digit pairing code: ");
  std::string code = readLine(in).value_or("");
  if (code.empty()) {
    line("\n  Error: Code cannot be empty.");
    waitEnter(in);
    return false;
  }
  line("");
  printOut("  Save to folder (press Enter for current folder): ");
  std::string folder = trimQuotes(readLine(in).value_or(""));
  if (folder.empty()) folder = ".";
  if (folder != ".") {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);  // problems surface in the receive flow
  }
  line("");
  printOut("  Direct IP (press Enter to skip, use auto-discovery): ");
  opts.addr = readLine(in).value_or("");
  line("");
  opts.output = folder;
  bool ok = doReceive(opts, code);
  if (!ok) waitEnter(in);
  return ok;
}

void menuSettings(AppOptions& opts, std::istream& in) {
  printOut(kClear);
  line("\n  === SETTINGS ===");
  printOut(Sprintf("  Current Relay: %s\n", opts.relay));
  printOut("  New Relay Address (press Enter to keep): ");
  std::string relay = readLine(in).value_or("");
  if (!relay.empty()) {
    opts.relay = relay;
    line("  Relay server updated!");
  }
  std::this_thread::sleep_for(1s);
}

void runInteractiveMenu(AppOptions& opts) {
  startSignalWatcher();
  std::istream& in = std::cin;
  for (;;) {
    printOut(kClear);
    printBanner();
    printMenu();
    printOut("Please select [1-4]: ");
    auto choice = readLine(in);
    if (!choice) return;  // end of input: nobody is left to answer the menu
    if (*choice == "1") {
      if (menuSendFile(opts, in)) return;
    } else if (*choice == "2") {
      if (menuReceiveFile(opts, in)) return;
    } else if (*choice == "3") {
      menuSettings(opts, in);
    } else if (*choice == "4" || *choice == "q" || *choice == "Q") {
      line("\nGoodbye!");
      return;
    } else {
      line("\nInvalid option, please try again.");
      std::this_thread::sleep_for(1s);
    }
  }
}

}  // namespace zl::app
