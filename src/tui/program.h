// A small model-update-view runtime for full-screen terminal programs: input events and
// messages go one at a time to the model's Update, View is drawn after each, and commands run
// on background tasks whose results come back as messages. Knows nothing of what it shows.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"

namespace zl::tui {

// A message for Update: one of the types below or any type a model defines. An empty
// std::any is "no message" and is never delivered.
using Msg = std::any;

// A key press, by name: a printable character is its own text ("q", "Q", "é", " " for the space
// bar); otherwise "enter", "esc", "tab", "backspace", "delete", "up", "down", "left", "right",
// "home", "end", "pgup", "pgdown", "f1".."f12", "ctrl+a".."ctrl+z", "alt+<name>".
struct KeyMsg {
  std::string name;
  // The typed text for a printable key (same as `name`), empty for other keys.
  std::string text;
};

// A bracketed paste, delivered as one event. Control characters (line breaks included) are
// already removed.
struct PasteMsg {
  std::string text;
};

// The terminal's size in cells; sent once at start and after every resize.
struct WindowSizeMsg {
  int width = 80;
  int height = 24;
};

// A command: work that runs on a background task of the program. Its return value comes back
// to Update as a message (an empty Msg delivers nothing). The stop token is requested when the
// program ends; a command must return promptly then. An empty Cmd is "none".
struct Cmd {
  std::function<Msg(std::stop_token)> run;
  std::vector<Cmd> batch;  // run every one of these, each on its own task
  bool quit = false;       // end the program after this update
  explicit operator bool() const { return run || !batch.empty() || quit; }
};

// Commands that run side by side; empty ones are dropped.
Cmd Batch(std::vector<Cmd> cmds);
// Ends the program once the current Update returns.
Cmd Quit();
// Sleeps `d` (ending early when the program ends, delivering nothing then) and returns make().
Cmd Tick(std::chrono::milliseconds d, std::function<Msg()> make);

// What a program shows. Update and View run on the program's loop thread only.
class Model {
 public:
  virtual ~Model() = default;
  virtual Cmd Init() = 0;
  virtual Cmd Update(const Msg& msg) = 0;
  // The whole frame: lines separated by "\n", styled with SGR sequences only.
  virtual std::string View() const = 0;
};

struct ProgramOptions {
  int inFd = 0;   // the terminal to read keys from
  int outFd = 1;  // the terminal to draw on
  bool altScreen = true;
  int maxFps = 60;
};

// How Run ended.
struct RunEnd {
  int signal = 0;  // SIGTERM, SIGHUP or SIGINT when a signal ended it, 0 when the model quit
};

class Program {
 public:
  // `model` must outlive the program.
  Program(Model& model, ProgramOptions opts = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Puts the terminal in raw mode with the alternate screen, bracketed paste and a hidden
  // cursor, runs the loop until the model quits or SIGTERM/SIGHUP arrives, then joins every
  // command task and restores the terminal exactly (termios, main screen, cursor, paste mode).
  // The terminal is restored on every way out, an exception from the model included (it becomes
  // the error). Fails when the terminal cannot be set up or read or written. Call once.
  Result<RunEnd> Run();

  // Hands `msg` to the loop from any thread. Blocks until the loop has taken it or the program
  // has ended (then returns false without delivering). Never call it from Update.
  bool Send(Msg msg);
  // Ends the loop from any thread, as if the model had returned Quit().
  void Quit();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zl::tui
