// Running programs from tests: synchronously with captured output, or in the background.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zl::testing {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number when killed
  std::string out;
  std::string err;
};

// Runs argv[0] (searched in PATH) with extra environment entries ("KEY=VALUE", replacing
// inherited ones) and `input` on standard input; waits at most `timeout`, then kills it.
RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
              const std::string& input = "",
              std::chrono::milliseconds timeout = std::chrono::seconds(120));

// A program running in the background; its output is collected while it runs. The destructor
// kills it (SIGKILL) if it is still running.
class Process {
 public:
  static std::unique_ptr<Process> Start(const std::vector<std::string>& argv,
                                        const std::vector<std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Output collected so far.
  std::string Out() const;
  std::string Err() const;
  // Waits until `text` appears in standard output (true) or `timeout` passes (false).
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;
  // Writes to the program's standard input; CloseInput() sends end of input.
  void Write(const std::string& text);
  void CloseInput();
  void Signal(int sig);
  // Waits for the program to end (killing it after `timeout`) and returns its result.
  RunResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(120));

 private:
  Process() = default;
  pid_t pid_ = -1;
  int in_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  mutable std::mutex mu_;
  std::string out_, err_;
  std::jthread outReader_, errReader_;
};

}  // namespace zl::testing
