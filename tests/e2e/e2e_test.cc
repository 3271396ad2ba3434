// The real binaries end to end, each host in its own network namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/e2e/tree.h"
#include "tests/support/netlab.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace zl::testing {
namespace {

// Runs the built client and relay binaries against each other inside network namespaces made by
// NetLab, so discovery, direct dialing and relays go over real sockets. The EndToEnd fixture lays
// out a topology, either one shared segment or a routed one with a public segment for relays.
// Tests start the sender in the background, read its pairing code from its output, run the
// receiver to completion under a timeout, and check exit status, output lines and that the
// received tree matches the source. Each host gets its own HOME, and every test is skipped where
// namespaces are unavailable.
const std::string kZephlark = ZL_BIN_DIR "/zephlark";
const std::string kRelay = ZL_BIN_DIR "/zephlark-relay";

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The check comes before any lab is built, since NetLab needs root and ip netns.
    if (!NetnsAvailable()) GTEST_SKIP() << "needs root and ip netns";
    lab_ = std::make_unique<NetLab>();
  }

  // Each host has a home of its own (configuration, certificate, instance lock).
  std::vector<std::string> env(const std::string& host) {
    // Separate homes keep two instances on one machine from sharing configuration, certificate or
    // instance lock; tests may write config files here before starting a process.
    fs::path home = tmp_ / ("home-" + host);
    fs::create_directories(home);
    return {"HOME=" + home.string()};
  }

  std::unique_ptr<Process> startSend(const std::string& host, const fs::path& path,
                                     std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{kZephlark, "send", path.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Returns while the sender still runs; tests read its code and Wait for it at the end.
    return Process::Start(lab_->Wrap(host, argv), env(host));
  }


  RunResult receive(const std::string& host, const std::string& code, const fs::path& out,
                    std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{kZephlark, "receive", code, "-o", out.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // Runs with empty standard input and a 120 s limit, returning status and output once the
    // receiver exits.
    return RunProgram(lab_->Wrap(host, argv), env(host), "", 120s);
  }

  std::unique_ptr<Process> startRelay(const std::string& host, const std::string& listen,
                                      std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{kRelay, "--listen", listen};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = Process::Start(lab_->Wrap(host, argv));
    // Ready once it accepts connections.
    for (int i = 0; i < 100; ++i) {
      auto port = listen.substr(listen.rfind(':') + 1);
      // The space after the port keeps ":8080" from matching a longer port such as ":80801".
      if (lab_->Exec(host, "ss -ltn | grep -q ':" + port + " '") == 0) break;
      std::this_thread::sleep_for(50ms);
    }
    return p;
  }

  void lan(int hosts = 2) {
    lab_->Segment("a");
    lab_->Host("s", {{"a", "10.77.1.2/24"}});
    // With hosts set to 1 only the sender exists.
    if (hosts > 1) lab_->Host("r", {{"a", "10.77.1.3/24"}});
  }

  // Sender and receiver on separate segments joined by a router; a "public" segment holds
  // relay hosts. Nothing is found on the LAN.
  void routed() {
    lab_->Segment("a");
    lab_->Segment("b");
    lab_->Segment("c");
    // The router joins the three segments, so sender and receiver meet only through it and share
    // no LAN.
    lab_->Router("gw", {{"a", "10.77.1.1/24"}, {"b", "10.77.2.1/24"}, {"c", "203.0.113.1/24"}});
    lab_->Host("s", {{"a", "10.77.1.2/24"}});
    lab_->Host("r", {{"b", "10.77.2.2/24"}});
    lab_->Host("pub", {{"c", "203.0.113.10/24"}});
    lab_->Host("pub2", {{"c", "203.0.113.11/24"}});
    // Without these default routes no host could reach the other segments or the relays.
    lab_->Exec("s", "ip route replace default via 10.77.1.1");
    lab_->Exec("r", "ip route replace default via 10.77.2.1");
    lab_->Exec("pub", "ip route replace default via 203.0.113.1");
    lab_->Exec("pub2", "ip route replace default via 203.0.113.1");
  }

  std::unique_ptr<NetLab> lab_;
  TempDir tmp_;
};

TEST_F(EndToEnd, ReceivesByCodeOverTheLanFoundByMulticast) {
  lan();
  makeMixedTree(tmp_ / "src" / "photos");
  auto sender = startSend("s", tmp_ / "src" / "photos");
  // Empty means the sender never printed a code, so its output is shown.
  std::string code = pairingCodeOf(*sender);
  ASSERT_FALSE(code.empty()) << sender->Out() << sender->Err();

  auto r = receive("r", code, tmp_ / "out");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  ✅ Connected via LAN\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n\nTransfer complete!"), std::string::npos);
  EXPECT_NE(r.out.find("Files saved to: " + (tmp_ / "out").string()), std::string::npos);
  auto s = sender->Wait(30s);
  EXPECT_EQ(s.status, 0) << s.out << s.err;
  EXPECT_NE(s.out.find("\n\nTransfer complete!"), std::string::npos) << s.out;
  // Files land under out/photos, named after the folder that was sent.
  EXPECT_EQ(diffTrees(tmp_ / "src" / "photos", tmp_ / "out" / "photos"), "");
}

TEST_F(EndToEnd, FindsTheSenderByHttpScanWhenMulticastIsDropped) {
  lan();
  // Drops forwarded frames to the multicast range on the switch bridge, so the receiver must find
  // the sender another way and still report a LAN link.
  ASSERT_EQ(
      lab_->ExecSwitch("nft add table bridge zl && "
                       "nft add chain bridge zl mc '{ type filter hook forward priority 0; }' "
                       "&& nft add rule bridge zl mc ip daddr 224.0.0.0/4 drop"),
      0);
  writeFile(tmp_ / "src" / "one.bin", 1 << 20);
  auto sender = startSend("s", tmp_ / "src" / "one.bin");
  std::string code = pairingCodeOf(*sender);
  ASSERT_FALSE(code.empty()) << sender->Out();
  auto r = receive("r", code, tmp_ / "out");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Connected via LAN"), std::string::npos) << r.out;
  EXPECT_EQ(diffTrees(tmp_ / "src", tmp_ / "out"), "");
}

TEST_F(EndToEnd, DialsATypedAddressWithAndWithoutPort) {
  lan();
  writeFile(tmp_ / "src" / "a.bin", 300000);
  for (std::string addr : {"10.77.1.2", "10.77.1.2:23000"}) {
    auto sender = startSend("s", tmp_ / "src" / "a.bin");
    std::string code = pairingCodeOf(*sender);
    ASSERT_FALSE(code.empty());
    // Output folders are named by address length, 9 or 15, so the two runs stay apart.
    fs::path out = tmp_ / ("out-" + std::to_string(addr.size()));
    auto r = receive("r", code, out, {"--addr", addr});
    EXPECT_EQ(r.status, 0) << addr << r.out << r.err;
    EXPECT_NE(r.out.find("[2/2] Connecting to " + addr + " (direct mode)..."), std::string::npos);
    EXPECT_EQ(diffTrees(tmp_ / "src", out), "") << addr;
    // Waiting lets this sender exit before the next round starts another.
    sender->Wait(30s);
  }
}

TEST_F(EndToEnd, MeetsThroughAPublicRelayAndALanRelay) {
  routed();
  auto relay = startRelay("pub", "203.0.113.10:8080");
  // An extra host on the sender's segment, routed like the others, carries the LAN relay.
  lab_->Host("lanrelay", {{"a", "10.77.1.50/24"}});
  lab_->Exec("lanrelay", "ip route replace default via 10.77.1.1");
  auto lanRelay = startRelay("lanrelay", "10.77.1.50:8080");
  writeFile(tmp_ / "src" / "r.bin", 5 << 20);

  auto sender = startSend("s", tmp_ / "src" / "r.bin", {"--relay", "203.0.113.10:8080"});
  std::string code = pairingCodeOf(*sender);
  ASSERT_FALSE(code.empty()) << sender->Out();
  auto r = receive("r", code, tmp_ / "out", {"--relay", "203.0.113.10:8080"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  ✅ Connected via relay\n"), std::string::npos) << r.out;
  EXPECT_EQ(diffTrees(tmp_ / "src", tmp_ / "out"), "");
  sender->Wait(30s);

  // A relay at a private address gives a LAN-relay link; the receiver reaches it by routing.
  auto sender2 = startSend("s", tmp_ / "src" / "r.bin", {"--relay", "10.77.1.50:8080"});
  code = pairingCodeOf(*sender2);
  ASSERT_FALSE(code.empty());
  auto r2 = receive("r", code, tmp_ / "out2", {"--relay", "10.77.1.50:8080"});
  EXPECT_EQ(r2.status, 0) << r2.out << r2.err;
  EXPECT_NE(r2.out.find("  ✅ Connected via LAN-relay\n"), std::string::npos) << r2.out;
  EXPECT_EQ(diffTrees(tmp_ / "src", tmp_ / "out2"), "");
}

TEST_F(EndToEnd, ARelayThatWantsAPasswordLosesToOneThatDoesNot) {
  routed();
  std::ofstream(tmp_ / "pw") << "secret\n";
  auto locked = startRelay("pub", "203.0.113.10:8080", {"--password-file", (tmp_ / "pw").string()});
  auto open = startRelay("pub2", "203.0.113.11:8080");
  writeFile(tmp_ / "src" / "p.bin", 100000);
  // Passed by flag on both sides so the relay that wants a password comes first.
  const std::string relays = "203.0.113.10:8080";
  // The configured list holds the open relay; --relay puts the locked one first.
  for (const std::string host : {"s", "r"}) {
    // Written before either process starts, into the same home that env() gives each host.
    fs::create_directories(tmp_ / ("home-" + host) / ".zephlark");
    std::ofstream(tmp_ / ("home-" + host) / ".zephlark" / "config.json")
        << R"({"relays": ["203.0.113.11:8080"]})";
  }
  auto sender = startSend("s", tmp_ / "src" / "p.bin", {"--relay", relays});
  std::string code = pairingCodeOf(*sender);
  ASSERT_FALSE(code.empty());
  auto r = receive("r", code, tmp_ / "out", {"--relay", relays});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Success through a relay shows the run went on past the locked relay to the open one.
  EXPECT_NE(r.out.find("  ✅ Connected via relay\n"), std::string::npos) << r.out;
  EXPECT_EQ(diffTrees(tmp_ / "src", tmp_ / "out"), "");
}

TEST_F(EndToEnd, SurvivesARelayRestartAndResumesFromThePartialFile) {
  routed();
  // Slow the relay host down so the cut lands mid-file.
  lab_->Exec("pub", "tc qdisc add dev eth0 root tbf rate 80mbit burst 64kb latency 50ms");
  auto relay = startRelay("pub", "203.0.113.10:8080");
  writeFile(tmp_ / "src" / "big.bin", 40 << 20, 0644, 1600000000, 3);
  auto sender = startSend("s", tmp_ / "src" / "big.bin", {"--relay", "203.0.113.10:8080"});
  std::string code = pairingCodeOf(*sender);
  ASSERT_FALSE(code.empty());
  std::vector<std::string> argv{kZephlark, "receive",          code, "-o", (tmp_ / "out").string(),
                                "--relay", "203.0.113.10:8080"};
  // Started in the background, not with receive, so the test can act while it runs.
  auto receiver = Process::Start(lab_->Wrap("r", argv), env("r"));
  ASSERT_TRUE(receiver->WaitForOutput("Connected via relay", 30s)) << receiver->Out();
  std::this_thread::sleep_for(1500ms);
  relay.reset();  // killed
  // The new relay listens at the same address the two peers were given.
  relay = startRelay("pub", "203.0.113.10:8080");
  auto r = receiver->Wait(120s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Receiver and sender alike must print this (1/3) line, and the tree must still match in full
  // afterwards.
  EXPECT_NE(r.out.find("🔄 准备重连 (1/3)..."), std::string::npos) << r.out;
  auto s = sender->Wait(30s);
  EXPECT_NE(s.out.find("🔄 准备重连 (1/3)..."), std::string::npos) << s.out;
  EXPECT_EQ(diffTrees(tmp_ / "src", tmp_ / "out"), "");
}

TEST_F(EndToEnd, SkipsWhatTheReceiverHasAndResumesAShorterPartial) {
  lan();
  makeMixedTree(tmp_ / "src" / "t", 8 << 20);
  // The receiver already has the docs and half of big.bin as a .partial of the same version.
  ASSERT_TRUE(seedSkipAndResume(tmp_ / "src" / "t", tmp_ / "out" / "t"));

  auto sender = startSend("s", tmp_ / "src" / "t");
  std::string code = pairingCodeOf(*sender);
  ASSERT_FALSE(code.empty());
  auto r = receive("r", code, tmp_ / "out");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto s = sender->Wait(30s);
  EXPECT_EQ(diffTrees(tmp_ / "src" / "t", tmp_ / "out" / "t"), "");
  // After resuming, no .partial file remains beside the finished one.
  EXPECT_FALSE(fs::exists(tmp_ / "out" / "t" / "big.bin.partial"));
}

TEST_F(EndToEnd, AWrongCodeFailsWithStatusOneAndWritesNothing) {
  lan();
  writeFile(tmp_ / "src" / "x.bin", 1000);
  auto sender = startSend("s", tmp_ / "src" / "x.bin");
  std::string code = pairingCodeOf(*sender);
  ASSERT_FALSE(code.empty());
  // Picks a code sure to differ from the real one.
  std::string wrong = code == "000000" ? "000001" : "000000";
  auto r = receive("r", wrong, tmp_ / "out");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("Transfer interrupted"), std::string::npos) << r.out;
  // Passes if the output folder is absent or empty.
  EXPECT_TRUE(!fs::exists(tmp_ / "out") || fs::is_empty(tmp_ / "out"));
}

TEST_F(EndToEnd, MenuReceivesThroughStandardInputAndEndsAtEndOfInput) {
  lan();
  writeFile(tmp_ / "src" / "m.bin", 200000);
  auto sender = startSend("s", tmp_ / "src" / "m.bin");
  std::string code = pairingCodeOf(*sender);
  ASSERT_FALSE(code.empty());
  // Invalid choice, settings, then receive; the menu ends after a completed receive.
  std::string input = "22\n3\n\n 2 \n" + code + "\n'" + (tmp_ / "menu-out").string() + "'\n\n";
  // --tui=false selects the line menu that reads standard input.
  auto r = RunProgram(lab_->Wrap("r", {kZephlark, "--tui=false"}), env("r"), input, 120s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nInvalid option, please try again."), std::string::npos);
  EXPECT_NE(r.out.find("  === SETTINGS ==="), std::string::npos);
  EXPECT_NE(r.out.find("\n\nTransfer complete!"), std::string::npos) << r.out;
  EXPECT_EQ(diffTrees(tmp_ / "src", tmp_ / "menu-out"), "");

  // At the end of input the menu ends instead of repeating forever.
  auto idle = RunProgram(lab_->Wrap("r", {kZephlark, "--tui=false"}), env("r"), "1\n\n", 30s);
  EXPECT_EQ(idle.status, 0) << idle.out;
  EXPECT_NE(idle.out.find("Error: Path cannot be empty."), std::string::npos);
}

}  // namespace
}  // namespace zl::testing
