/*
 * Tests the command line two ways: ParseCommandLine called directly on a table of argument lists,
 * checking the Invocation and the option fields it fills, and the built program run as a child
 * process, checking its exit status, output streams and the files it leaves under .zephlark. gtest
 * builds a new Binary fixture for each test, so each test gets its own TempDir as HOME, and locks
 * and configuration files never carry over between tests.
 */
#include "app/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "state/config.h"
#include "state/instance_lock.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace zl::app {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(CommandLine, ParsesCommandsAndOptions) {
  // Each row sets only the fields it changes; the default output "." and tui true are what an
  // untouched AppOptions should still hold after parsing.
  struct Case {
    std::vector<const char*> argv;
    std::string command;
    std::vector<std::string> args;
    std::string error;  // empty: valid
    std::string relay;
    std::string output = ".";
    std::string addr;
    bool tui = true;
  };
  // A row with an error is checked only on the error text, so its command, args and option columns
  // are not compared: {"send", "--tui=false", "x"} lists no args even though "x" was given.
  const Case cases[] = {
      {{}, "", {}, ""},
      {{"--tui=false"}, "", {}, "", "", ".", "", false},
      {{"--relay", "r:1", "send", "p"}, "send", {"p"}, "", "r:1"},
      {{"send", "p", "--relay", "r:1"}, "send", {"p"}, "", "r:1"},
      {{"--relay=r:1", "version"}, "version", {}, "", "r:1"},
      {{"receive", "123456", "-o", "out", "-a", "10.0.0.2"},
       "receive",
       {"123456"},
       "",
       "",
       "out",
       "10.0.0.2"},
      {{"receive", "--output=o", "--addr=h:23000", "1"}, "receive", {"1"}, "", "", "o", "h:23000"},
      {{"send", "version"}, "send", {"version"}, ""},  // a second word is an argument
      {{"send", "--", "-x"}, "send", {"-x"}, ""},      // after "--" nothing is a flag
      {{"--relay=", "send", "p"}, "send", {"p"}, ""},  // an empty value, not the next word
      {{"send", "a", "--", "b"}, "send", {"a", "b"}, "accepts 1 arg(s), received 2"},
      {{"--", "send"}, "", {}, "unknown command \"send\" for \"zephlark\""},
      {{"send"}, "send", {}, "accepts 1 arg(s), received 0"},
      {{"send", "a", "b"}, "send", {"a", "b"}, "accepts 1 arg(s), received 2"},
      {{"receive"}, "receive", {}, "accepts 1 arg(s), received 0"},
      {{"receive", "1", "2"}, "receive", {"1", "2"}, "accepts 1 arg(s), received 2"},
      {{"send", "--tui=false", "x"}, "send", {}, "unknown flag: --tui"},
      {{"--tui=false", "send", "x"}, "send", {"x"}, "unknown flag: --tui", "", ".", "", false},
      {{"send", "-o", "x", "p"}, "send", {}, "unknown flag: -o"},
      {{"bogus"}, "", {}, "unknown command \"bogus\" for \"zephlark\""},
      {{"--relay"}, "", {}, "--relay: 1 required TEXT missing"},
  };
  for (const auto& c : cases) {
    // ParseCommandLine skips argv[0], so the program name goes first, as the shell would pass it.
    std::vector<const char*> argv{"zephlark"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    std::string line;
    // The trace names the row by its words, so a failed expectation shows which input caused it.
    for (const char* a : c.argv) line += std::string(a) + " ";
    SCOPED_TRACE(line);

    AppOptions opts;
    Invocation inv = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), opts);
    EXPECT_EQ(inv.error, c.error);
    if (!c.error.empty()) continue;
    EXPECT_EQ(inv.command, c.command);
    EXPECT_EQ(inv.args, c.args);
    EXPECT_EQ(opts.relay, c.relay);
    EXPECT_EQ(opts.output, c.output);
    EXPECT_EQ(opts.addr, c.addr);
    EXPECT_EQ(opts.tui, c.tui);
  }
}

// The built program, always run with a home directory of its own.
class Binary : public ::testing::Test {
 protected:
  // HOME is the only variable passed. The 30-second limit ends a run that would otherwise wait,
  // for example in the interactive menu.
  testing::RunResult Run(std::vector<std::string> args, const std::string& home = "") {
    args.insert(args.begin(), ZL_BIN_DIR "/zephlark");
    return testing::RunProgram(args, {"HOME=" + (home.empty() ? home_.str() : home)}, "",
                               std::chrono::seconds(30));
  }
  fs::path configFile() const { return home_ / ".zephlark/config.json"; }

  zl::testing::TempDir home_;
};

TEST_F(Binary, VersionPrintsOneLine) {
  auto r = Run({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ZephLark version 1.0.0\n");
  EXPECT_EQ(r.err, "");
  // Even `version` writes the default configuration when none exists.
  EXPECT_EQ(readFile(configFile()), state::defaultConfigText());
}

TEST_F(Binary, CommandLineErrorsExitWithStatusOne) {
  // Each expected text is only a prefix of standard error. `--tui=maybe` checks only "Error: "
  // because the parser writes the rest.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"send"},
       "Error: accepts 1 arg(s), received 0\nUsage:\n  zephlark send <file-or-directory>"},
      {{"send", "a", "b"}, "Error: accepts 1 arg(s), received 2\n"},
      {{"receive"}, "Error: accepts 1 arg(s), received 0\nUsage:\n  zephlark receive <code>"},
      {{"receive", "1", "2"}, "Error: accepts 1 arg(s), received 2\n"},
      {{"send", "--tui=false", "x"}, "Error: unknown flag: --tui\n"},
      {{"--tui=false", "version"}, "Error: unknown flag: --tui\n"},
      {{"receive", "--bogus", "1"}, "Error: unknown flag: --bogus\n"},
      {{"--tui=maybe"}, "Error: "},
      {{"photos"}, "Error: unknown command \"photos\" for \"zephlark\"\n"},
  };
  for (const auto& [args, err] : cases) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 1) << args.front();
    // rfind(err, 0) returns 0 only when err starts r.err.
    EXPECT_EQ(r.err.rfind(err, 0), 0u) << r.err;
    EXPECT_EQ(r.out, "") << args.front();
  }
}

TEST_F(Binary, SendOfAMissingPathFailsAfterStartUp) {
  // `--relay` before and after the path must give the same result.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"send", "/no/such/path"},
        std::vector<std::string>{"--relay", "r.example:8080", "send", "/no/such/path"},
        std::vector<std::string>{"send", "/no/such/path", "--relay", "r.example:8080"}}) {
    // The home is cleared before each case, so the checks below show that this run created the
    // lock and the configuration.
    fs::remove_all(home_ / ".zephlark");
    auto r = Run(args);
    EXPECT_EQ(r.status, 1);
    // The missing-path message goes to standard output, because runSend reports it with printOut.
    EXPECT_EQ(r.out, "Error: path does not exist: /no/such/path\n");
    EXPECT_EQ(r.err, "");
    // The lock was taken and the configuration loaded before the command ran.
    EXPECT_EQ(readFile(configFile()), state::defaultConfigText());
    EXPECT_TRUE(fs::exists(home_ / ".zephlark/instance.lock"));
  }
}

TEST_F(Binary, HelpIsPrintedWithoutASubcommand) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, std::vector<std::string>{"help", "send"},
        std::vector<std::string>{"send", "-h"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage:\n  zephlark"), std::string::npos) << r.out;
  }
  auto root = Run({"--help"});
  EXPECT_EQ(root.out.rfind("ZephLark is a command-line tool for transferring files.\n", 0), 0u);
  // Command names are padded to 12 columns, so "send" gets 8 spaces. Flag heads are padded to the
  // longest head plus 3: the root's longest is "    --relay string" (18), so "--tui" (9 with its
  // indent) gets 12 spaces.
  for (const char* line : {"  send        Send a file or directory\n",
                           "  receive     Receive files using a pairing code\n",
                           "  version     Print version information\n",
                           "--relay string   Relay server address (overrides config)\n",
                           "--tui            Use TUI mode (default: true)\n"}) {
    EXPECT_NE(root.out.find(line), std::string::npos) << line;
  }
  auto receive = Run({"receive", "--help"});
  // The receive heads have a widest entry of "-o, --output string" (19), so "-a, --addr string"
  // (17) gets 5 spaces before its help.
  for (const char* line :
       {"  zephlark receive <code> [flags]\n", "-o, --output string   Output directory",
        "-a, --addr string     Direct sender address (e.g. 192.168.1.24 or 192.168.1.24:23000)"}) {
    EXPECT_NE(receive.out.find(line), std::string::npos) << line;
  }
}

TEST_F(Binary, SecondInstanceIsRefusedBeforeAnythingElse) {
  state::InstanceLock held;
  ASSERT_TRUE(held.Lock(home_.str()));
  ASSERT_TRUE(held.held());
  // The lock held by this test process refuses `version`, `--help` and even `send` with no path.
  // None of them reaches its own output or argument check.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version"}, std::vector<std::string>{"--help"},
        std::vector<std::string>{"send"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: another ZephLark instance is already running, please close it first\n");
    EXPECT_EQ(r.out, "");
  }
  // After a refused start, the missing configuration file shows that the lock is checked before
  // the configuration is loaded.
  EXPECT_FALSE(fs::exists(configFile())) << "the configuration is loaded only after the lock";

  held.Unlock();
  auto r = Run({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ZephLark version 1.0.0\n");
  const std::string pid = readFile(home_ / ".zephlark/instance.lock");
  // The lock file holds the child's process ID on one line, not this test's ID.
  EXPECT_NE(pid, std::to_string(::getpid()) + "\n") << "the program wrote its own process ID";
  EXPECT_EQ(pid.back(), '\n');
  // Taking the lock again succeeds only if the child released it when it exited.
  EXPECT_TRUE(held.Lock(home_.str())) << "released at a normal end";
}

TEST_F(Binary, UnusableHomeStillRuns) {
  // Nothing can be created below these; the program runs without lock and default file.
  std::ofstream(home_ / "file") << "x";
  // One home is a regular file and the other lies under /proc, so nothing can be created below
  // either. Both must still print the version.
  for (const std::string& home : {(home_ / "file").string(), std::string("/proc/self/nope")}) {
    auto r = Run({"version"}, home);
    EXPECT_EQ(r.status, 0) << home;
    EXPECT_EQ(r.out, "ZephLark version 1.0.0\n");
  }
  auto r = Run({"version"}, "/proc/self/nope");
  // The failure to create the default configuration is reported on standard error, and the run
  // continues.
  EXPECT_NE(r.err.find("创建默认配置文件失败: "), std::string::npos) << r.err;
}

TEST_F(Binary, BrokenConfigurationIsLeftAlone) {
  fs::create_directories(configFile().parent_path());
  std::string junk(1 << 16, '\0');
  // Fills the file with a fixed byte pattern that includes NULs and is not valid configuration
  // text.
  for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>(i * 7919 % 251);
  std::ofstream(configFile(), std::ios::binary) << junk;
  auto r = Run({"version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ZephLark version 1.0.0\n");
  // The file must come back byte for byte. Using == instead of EXPECT_EQ keeps a failure from
  // printing 64 KiB.
  EXPECT_TRUE(readFile(configFile()) == junk);
}

}  // namespace
}  // namespace zl::app
