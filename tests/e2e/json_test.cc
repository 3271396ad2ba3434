// Scripted transfers end to end: `--json` event streams, `--quiet`, stop signals, and names full
// of control characters, with the real binaries in network namespaces.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "net/direct.h"
#include "protocol/protocol.h"
#include "state/certificate.h"
#include "tests/e2e/tree.h"
#include "tests/support/netlab.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace zl::testing {
namespace {

// Both paths come from the build's ZL_BIN_DIR, so every test runs the built client and relay
// binaries as separate processes.
const std::string kZephlark = ZL_BIN_DIR "/zephlark";
const std::string kRelay = ZL_BIN_DIR "/zephlark-relay";

// Decodes standard base64 into raw bytes; it is used for the `_b64` twins of text fields.
std::string unbase64(const std::string& b64) {
  // EVP_DecodeBlock writes at most three bytes for every four input characters, so the input size
  // is a large enough buffer.
  std::string out(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  // A negative result means the input was invalid and gives an empty string. EVP_DecodeBlock
  // counts padding as zero output bytes, so each trailing '=' removes one byte: "aGk=" decodes to
  // 3 bytes, and its single '=' trims that to the 2 bytes "hi".
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  if (!b64.empty() && b64.back() == '=') out.pop_back();
  if (b64.size() >= 2 && b64[b64.size() - 2] == '=') out.pop_back();
  return out;
}

// The exact bytes of a text field: from its base64 twin when the text is not UTF-8.
std::string exact(const json& ev, const std::string& key) {
  // Whenever the `_b64` key is present it wins, so an event that has both keys yields the decoded
  // bytes.
  if (ev.contains(key + "_b64")) return unbase64(ev[key + "_b64"].get<std::string>());
  return ev[key].get<std::string>();
}

// Every line of `out` as an event; a line that does not parse fails the test.
std::vector<json> eventsOf(const std::string& out) {
  std::vector<json> events;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // With exceptions off, bad input gives a discarded value, so one bad line records a failure
    // while the rest of the stream is still checked.
    auto ev = json::parse(line, nullptr, false);
    EXPECT_FALSE(ev.is_discarded()) << "not JSON: " << line;
    if (ev.is_discarded()) continue;
    // Each event must carry both "event" and "time"; if one is missing the test fails, but the
    // event is still kept.
    EXPECT_TRUE(ev.contains("event") && ev.contains("time")) << line;
    events.push_back(std::move(ev));
  }
  return events;
}

// Event names in stream order, so namesOf(...).back() is the last event that was printed.
std::vector<std::string> namesOf(const std::vector<json>& events) {
  std::vector<std::string> names;
  for (const auto& ev : events) names.push_back(ev["event"]);
  return names;
}

// The bytes a terminal would act on: below 0x20 except line breaks and the progress line's
// carriage return, and DEL.
std::string controlBytesIn(const std::string& out) {
  // Each offending byte is added as its \xNN text, so byte 0x1b adds the four characters \x1b and
  // a failed expectation prints readable output; an empty result means no such byte was found.
  std::string found;
  for (char ch : out) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\n' && c != '\r') || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      found += buf;
    }
  }
  return found;
}

class Scripted : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips rather than fails on machines where network namespaces cannot be made.
    if (!NetnsAvailable()) GTEST_SKIP() << "needs root and ip netns";
    lab_ = std::make_unique<NetLab>();
    lab_->Segment("a");
    lab_->Host("s", {{"a", "10.77.1.2/24"}});
    lab_->Host("r", {{"a", "10.77.1.3/24"}});
  }

  std::vector<std::string> env(const std::string& host) {
    // Each host gets its own HOME under the temp dir, so the two sides keep separate state on one
    // machine.
    fs::path home = tmp_ / ("home-" + host);
    fs::create_directories(home);
    return {"HOME=" + home.string()};
  }

  std::unique_ptr<Process> startSend(const fs::path& path, std::vector<std::string> extra) {
    // Extra flags go after the path, so {"--json"} runs `zephlark send <path> --json` inside
    // namespace "s".
    std::vector<std::string> argv{kZephlark, "send", path.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Process::Start(lab_->Wrap("s", argv), env("s"));
  }
  std::unique_ptr<Process> startReceive(const std::string& code, const fs::path& out,
                                        std::vector<std::string> extra) {
    // The receiver writes under `out` through -o, so a sent directory t lands at out/t, where the
    // tree comparisons look for it.
    std::vector<std::string> argv{kZephlark, "receive", code, "-o", out.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Process::Start(lab_->Wrap("r", argv), env("r"));
  }

  // The code from a sender's "code" event.
  static std::string jsonCodeOf(Process& sender) {
    // Returns "" if no code event appears within 20 seconds; otherwise it returns the code from
    // the first code event in all output seen so far.
    if (!sender.WaitForOutput("\"event\":\"code\"", 20s)) return "";
    for (const auto& ev : eventsOf(sender.Out())) {
      if (ev["event"] == "code") return ev["code"];
    }
    return "";
  }

  std::unique_ptr<NetLab> lab_;
  TempDir tmp_;
};

TEST_F(Scripted, JsonOnBothEndsReportsEveryFileWithItsAction) {
  // Makes 35 files: empty.txt, big.bin at 8 MiB, and 33 files under docs.
  makeMixedTree(tmp_ / "src" / "t", 8 << 20);
  // The receiver has the docs already and half of big.bin as a .partial of the same version.
  ASSERT_TRUE(seedSkipAndResume(tmp_ / "src" / "t", tmp_ / "out" / "t"));

  // Maps each file's path relative to src to the action expected for it. Directories are left out,
  // since only files produce "file" events.
  std::map<std::string, std::string> want;  // path -> action
  for (const auto& e : fs::recursive_directory_iterator(tmp_ / "src")) {
    if (e.is_directory()) continue;
    std::string rel = fs::relative(e.path(), tmp_ / "src").string();
    // rfind from position 0 can only match at the start, so this tests for the t/docs/ prefix.
    want[rel] = rel.rfind("t/docs/", 0) == 0 ? "skip" : rel == "t/big.bin" ? "resume" : "accept";
  }

  auto sender = startSend(tmp_ / "src" / "t", {"--json"});
  // The receiver can only start once the sender has printed its code.
  std::string code = jsonCodeOf(*sender);
  ASSERT_FALSE(code.empty()) << sender->Out() << sender->Err();
  auto receiver = startReceive(code, tmp_ / "out", {"--json"});
  auto r = receiver->Wait(120s);
  auto s = sender->Wait(30s);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(s.status, 0) << s.out << s.err;
  EXPECT_EQ(diffTrees(tmp_ / "src" / "t", tmp_ / "out" / "t"), "");

  // Both streams must report the same per-file actions, so the same checks run on each side's
  // output.
  for (const auto* side : {&s, &r}) {
    const auto events = eventsOf(side->out);
    const auto names = namesOf(events);
    ASSERT_FALSE(names.empty());
    // code (sender only) -> connected -> files -> done, with nothing after done.
    EXPECT_EQ(names.back(), "done") << side->out;
    // Gives the index of the first event named n, or names.size() when there is none; the
    // ASSERT_LT below turns that case into a failure.
    auto first = [&names](const std::string& n) {
      return std::find(names.begin(), names.end(), n) - names.begin();
    };
    const auto connected = first("connected");
    ASSERT_LT(connected, static_cast<long>(names.size())) << side->out;
    EXPECT_LT(connected, first("file")) << side->out;
    EXPECT_EQ(events[static_cast<std::size_t>(connected)]["peer_device_id"].get<std::string>().size(), 63u)
        << side->out;
    if (side == &s) {
      EXPECT_EQ(names.front(), "code") << side->out;
      // The LAN link is checked only on the sender's connected event.
      EXPECT_EQ(events[static_cast<std::size_t>(connected)]["link"], "LAN");
    }
    std::map<std::string, std::string> got;
    for (const auto& ev : events) {
      if (ev["event"] != "file") continue;
      // exact() is used so that non-UTF-8 paths compare byte for byte with want.
      got[exact(ev, "path")] = ev["action"];
      if (ev["action"] == "resume") {
        // The seeded partial holds 4 << 20 = 4194304 bytes, so the resume must start at that
        // offset.
        EXPECT_EQ(ev["offset"], 4 << 20) << ev.dump();
      }
    }
    EXPECT_EQ(got, want) << side->out;
    const json& done = events.back();
    int skips = 0;
    // For this tree skips is 33, so done must report skipped 33, files 2 (big.bin and empty.txt)
    // and failed 0.
    for (const auto& [p, a] : want) skips += a == "skip";
    EXPECT_EQ(done["skipped"], skips) << done.dump();
    EXPECT_EQ(done["files"], static_cast<int>(want.size()) - skips) << done.dump();
    EXPECT_EQ(done["failed"], 0) << done.dump();
  }
}

TEST_F(Scripted, AWrongCodeGivesOneNotFoundError) {
  writeFile(tmp_ / "src" / "x.bin", 1000);
  auto sender = startSend(tmp_ / "src" / "x.bin", {"--json"});
  std::string code = jsonCodeOf(*sender);
  ASSERT_FALSE(code.empty());
  // Picks a six-digit code that cannot match the real one: if the sender shows 000000, the
  // receiver tries 000001.
  auto receiver = startReceive(code == "000000" ? "000001" : "000000", tmp_ / "out", {"--json"});
  auto r = receiver->Wait(120s);
  // The receiver exits 1, and its stream must hold exactly one error event, with code not_found,
  // as the last event.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const auto events = eventsOf(r.out);
  int errors = 0;
  for (const auto& ev : events) {
    if (ev["event"] != "error") continue;
    ++errors;
    EXPECT_EQ(ev["code"], "not_found") << ev.dump() << "\n" << r.err;
  }
  EXPECT_EQ(errors, 1) << r.out;
  EXPECT_EQ(namesOf(events).back(), "error");
}

TEST_F(Scripted, CtrlCEndsBothSidesThroughTheCancelPath) {
  // A sparse file: quick to read, long enough on the wire to be interrupted.
  fs::create_directories(tmp_ / "src");
  // Creating the file and then resizing it gives a 4 GiB (4 << 30) file without writing any data.
  std::ofstream(tmp_ / "src" / "huge.bin").close();
  fs::resize_file(tmp_ / "src" / "huge.bin", std::uintmax_t{4} << 30);
  auto sender = startSend(tmp_ / "src" / "huge.bin", {"--json"});
  std::string code = jsonCodeOf(*sender);
  ASSERT_FALSE(code.empty());
  auto receiver = startReceive(code, tmp_ / "out", {"--json"});
  // The interrupt is sent only once progress events appear, so it lands during the transfer.
  ASSERT_TRUE(receiver->WaitForOutput("\"event\":\"progress\"", 60s)) << receiver->Out();
  receiver->Signal(SIGINT);
  auto r = receiver->Wait(30s);
  auto s = sender->Wait(30s);
  // 130 is 128 plus SIGINT's number 2. The sender instead exits 1, ending on a peer_cancelled
  // error.
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  EXPECT_EQ(s.status, 1) << s.out << s.err;
  const auto rEvents = eventsOf(r.out);
  ASSERT_FALSE(rEvents.empty());
  EXPECT_EQ(rEvents.back()["event"], "error");
  EXPECT_EQ(rEvents.back()["code"], "interrupted");
  const auto sEvents = eventsOf(s.out);
  ASSERT_FALSE(sEvents.empty());
  EXPECT_EQ(sEvents.back()["code"], "peer_cancelled") << s.out;
  // Told at once, the sender does not retry a receiver that left.
  for (const auto& ev : sEvents) EXPECT_NE(ev["event"], "retry") << s.out;
  // The interrupted receiver keeps its .partial file.
  EXPECT_TRUE(fs::exists(tmp_ / "out" / "huge.bin.partial"));
}

TEST_F(Scripted, ASenderWaitingForAReceiverEndsOnSigtermWith143) {
  writeFile(tmp_ / "src" / "x.bin", 1000);
  auto sender = startSend(tmp_ / "src" / "x.bin", {});
  // pairingCodeOf blocks until the code line appears, so SIGTERM reaches a sender that is already
  // waiting; 143 is 128 plus SIGTERM's 15.
  ASSERT_FALSE(pairingCodeOf(*sender).empty());
  sender->Signal(SIGTERM);
  auto s = sender->Wait(20s);
  EXPECT_EQ(s.status, 143) << s.out << s.err;
}

// Names that would clear a screen, retitle a terminal or break lines, and one that is not
// UTF-8, in a streamed file and in a batch of small files.
std::vector<std::string> hostileNames() {
  // Splitting into adjacent literals ends a hex escape; in one literal, the escape after csi-
  // would also take the digits that follow it.
  return {std::string("ev\x1b[2J\x1b]0;owned\x07il.bin"), "line\nbreak\rreturn\x7f.txt",
          "not-utf8-\xff\xfe\xe9.txt",
          "csi-\xc2\x9b"
          "31m.txt"};
}

void makeHostileTree(const fs::path& root) {
  fs::create_directories(root / "small");
  // i numbers the names from 1, giving each pair its own seed and each small file its own size:
  // 101, 102, and so on.
  std::uint32_t i = 0;
  for (const auto& name : hostileNames()) {
    ++i;
    // 2 MiB per name for the streamed copy against a little over 100 bytes in small/, so each name
    // goes through both ways of sending.
    writeFile(root / name, 2u << 20, 0644, 1600000000, i);            // streamed
    writeFile(root / "small" / name, 100u + i, 0644, 1600000000, i);  // batched
  }
}

TEST_F(Scripted, HostileNamesNeverReachTheConsoleRaw) {
  makeHostileTree(tmp_ / "src" / "h");
  auto sender = startSend(tmp_ / "src" / "h", {});
  std::string code = pairingCodeOf(*sender);
  ASSERT_FALSE(code.empty()) << sender->Out();
  auto receiver = startReceive(code, tmp_ / "out", {});
  auto r = receiver->Wait(120s);
  auto s = sender->Wait(30s);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(s.status, 0) << s.out;
  EXPECT_EQ(diffTrees(tmp_ / "src" / "h", tmp_ / "out" / "h"), "");
  // All four output streams of both sides are checked, not only stdout.
  EXPECT_EQ(controlBytesIn(r.out), "") << r.out;
  EXPECT_EQ(controlBytesIn(r.err), "") << r.err;
  EXPECT_EQ(controlBytesIn(s.out), "") << s.out;
  EXPECT_EQ(controlBytesIn(s.err), "") << s.err;
  // The receiver's per-file log line names the file, escaped.
  EXPECT_NE(r.out.find("ev\\x1b[2J\\x1b]0;owned\\x07il.bin"), std::string::npos) << r.out;
}

// One UDP datagram to the discovery group, sent from inside namespace `ns`.
void sendDiscoveryDatagram(const std::string& ns, const std::string& payload) {
  // ScopedNetns holds for this scope only, so the socket below is created inside ns.
  ScopedNetns in(ns);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(23317);
  ::inet_pton(AF_INET, "224.0.0.167", &to.sin_addr);
  EXPECT_GT(
      ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
      0);
  ::close(fd);
}

// A POST to the discovery HTTP endpoint of `ip`, from inside namespace `ns`.
void postRegister(const std::string& ns, const std::string& ip, const std::string& body) {
  ScopedNetns in(ns);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(23317);
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  // A two-second receive timeout bounds the drain loop below if the server never closes the
  // connection.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    std::string req =
        "POST /api/localsend/v1/register HTTP/1.1\r\nHost: " + ip +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    char buf[4096];
    // Reads until the server closes, since the request asks for Connection: close, or until an
    // error or the timeout; the reply itself is never checked.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  } else {
    ADD_FAILURE() << "cannot reach the HTTP endpoint of " << ip;
  }
  ::close(fd);
}

// A relay that answers every room request with an error text full of control characters.
class HostileRelay {
 public:
  // Starts the listener thread, then waits up to 100 × 20 ms = 2 s for ready_. run sets ready_ on
  // a failed bind as well, so a failed start ends the wait early.
  HostileRelay(const std::string& ns, const std::string& ip, int port)
      : thread_([this, ns, ip, port] { run(ns, ip, port); }) {
    for (int i = 0; i < 100 && !ready_; ++i) std::this_thread::sleep_for(20ms);
  }
  ~HostileRelay() {
    // run polls with a 100 ms timeout, so it sees stop_ and returns within about that long, and
    // join can finish.
    stop_ = true;
    thread_.join();
  }

 private:
  // Each connection is served the same way: one read, one reply frame, then close.
  void run(const std::string& ns, const std::string& ip, int port) {
    ScopedNetns in(ns);
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &at.sin_addr);
    // On failure ready_ is still set so the constructor stops waiting, and clients then find no
    // relay answering.
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(lfd, 8) != 0) {
      ::close(lfd);
      ready_ = true;
      return;
    }
    ready_ = true;
    const std::string text = "error:relay\x1b[2J\x1b]0;owned\x07\r\nfake line\x7f";
    // Four header bytes, all zero except the last, which holds the text's size, followed by the
    // text; this holds only while the text is under 256 bytes.
    std::string frame(4, '\0');
    frame[3] = static_cast<char>(text.size());
    frame += text;
    while (!stop_) {
      pollfd p{lfd, POLLIN, 0};
      // A 100 ms poll, rather than a blocking accept, lets the loop check stop_ regularly.
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The receive timeout keeps a client that sends nothing from stalling the loop for more than
      // two seconds.
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[256];
      (void)!::read(c, buf, sizeof buf);  // the room frame
      (void)!::write(c, frame.data(), frame.size());
      ::close(c);
    }
    ::close(lfd);
  }

  // ready_ and stop_ are declared before thread_, so they are initialised before the thread that
  // reads them starts.
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(Scripted, OutsideTextFromDiscoveryAndRelaysNeverReachesTheConsoleRaw) {
  // Adds host x on the same segment, which acts both as a discovery peer and as the relay.
  lab_->Host("x", {{"a", "10.77.1.9/24"}});
  HostileRelay relay(lab_->Ns("x"), "10.77.1.9", 8080);
  writeFile(tmp_ / "src" / "x.bin", 1000);
  // The sender is pointed at the fake relay, so the relay's error text must also reach the console
  // escaped.
  auto sender = startSend(tmp_ / "src" / "x.bin", {"--relay", "10.77.1.9:8080"});
  ASSERT_FALSE(pairingCodeOf(*sender).empty()) << sender->Out();

  // JSON escapes deliver the raw control characters once decoded.
  const std::string hostile = R"(\u001b]0;owned\u0007\u001b[2J\r\nfake\u007f\u009b31m)";
  const std::string announce = R"({"alias":"al)" + hostile + R"(","fingerprint":"FP)" + hostile +
                               R"(","localCode":"12)" + hostile +
                               R"(","port":23000,"protocol":"tcp","announce":true})";
  const std::string invite = R"({"alias":"inv)" + hostile + R"(","fingerprint":"FP2)" + hostile +
                             R"(","type":"invite","localCode":"99)" + hostile + R"(","port":1})";
  // The datagrams are sent in three rounds, 100 ms apart.
  for (int i = 0; i < 3; ++i) {
    sendDiscoveryDatagram(lab_->Ns("x"), announce);
    sendDiscoveryDatagram(lab_->Ns("x"), invite);
    std::this_thread::sleep_for(100ms);
  }
  postRegister(lab_->Ns("x"), "10.77.1.2", announce);
  postRegister(lab_->Ns("x"), "10.77.1.2", invite);
  // "fake" is part of every hostile text, so this waits until the sender has printed at least one
  // piece of outside text; the one-second pause after it lets the rest arrive.
  ASSERT_TRUE(sender->WaitForOutput("fake", 10s)) << sender->Out();
  std::this_thread::sleep_for(1s);
  sender->Signal(SIGINT);
  auto s = sender->Wait(20s);
  EXPECT_EQ(s.status, 130);
  EXPECT_EQ(controlBytesIn(s.out), "") << s.out;
  EXPECT_EQ(controlBytesIn(s.err), "") << s.err;
  // The lines were printed, with the text escaped.
  EXPECT_NE(s.out.find("al\\x1b]0;owned\\x07"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("relay\\x1b[2J"), std::string::npos) << s.out;
}

TEST_F(Scripted, CtrlCAtTheMenuPromptSaysGoodbyeAndDuringATransferEndsItWith130) {
  // Starts the plain-text menu and interrupts it at the prompt; that exit must be 0 and print a
  // goodbye line.
  auto menu = Process::Start(lab_->Wrap("s", {kZephlark, "--tui=false"}), env("s"));
  ASSERT_TRUE(menu->WaitForOutput("Please select [1-4]: ", 10s)) << menu->Out();
  menu->Signal(SIGINT);
  auto m = menu->Wait(10s);
  EXPECT_EQ(m.status, 0) << m.out;
  EXPECT_NE(m.out.find("\nGoodbye!\n"), std::string::npos) << m.out;

  writeFile(tmp_ / "src" / "x.bin", 1000);
  auto sending = Process::Start(lab_->Wrap("s", {kZephlark, "--tui=false"}), env("s"));
  // Answers 1 at the menu and then gives the file path, which brings the program to its
  // waiting-for-receiver line.
  sending->Write("1\n" + (tmp_ / "src" / "x.bin").string() + "\n");
  ASSERT_TRUE(sending->WaitForOutput("Waiting for receiver to connect...", 20s)) << sending->Out();
  sending->Signal(SIGINT);
  auto t = sending->Wait(10s);
  // An interrupt while waiting ends the whole program with 130.
  EXPECT_EQ(t.status, 130) << t.out;
  // Back at neither the pause nor the menu: the program ended with the transfer.
  EXPECT_EQ(t.out.find("Press Enter to continue"), std::string::npos) << t.out;
}

TEST_F(Scripted, TheRelayServerLogsAHostileRoomNameEscaped) {
  lab_->Host("x", {{"a", "10.77.1.9/24"}});
  // Runs the real relay binary in host x on port 8081; the test's client connects from the same
  // namespace.
  auto relay = Process::Start(lab_->Wrap("x", {kRelay, "--listen", "10.77.1.9:8081"}));
  ASSERT_TRUE(relay->WaitForOutput("listening on", 10s)) << relay->Err();
  {
    ScopedNetns in(lab_->Ns("x"));
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(8081);
    ::inet_pton(AF_INET, "10.77.1.9", &to.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    // The split after \x7f keeps the hex escape from taking the e of evil as another digit.
    const std::string room =
        "room:\x1b[2J\x1b]0;t\x07\r\n\x7f"
        "evil-room-name";
    std::string frame(4, '\0');
    // Same frame layout as HostileRelay: the size sits in the last of four header bytes, and the
    // room text is well under 256 bytes.
    frame[3] = static_cast<char>(room.size());
    frame += room;
    EXPECT_EQ(::write(fd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    // Pausing before the close gives the relay time to read and log the frame.
    std::this_thread::sleep_for(500ms);
    ::close(fd);
  }
  std::this_thread::sleep_for(500ms);
  relay->Signal(SIGTERM);
  auto r = relay->Wait(10s);
  // Something naming the room must appear on stderr, yet neither stream may hold a raw control
  // byte.
  EXPECT_NE(r.err.find("room"), std::string::npos) << r.err;
  EXPECT_EQ(controlBytesIn(r.out), "") << r.out;
  EXPECT_EQ(controlBytesIn(r.err), "") << r.err;
}

TEST_F(Scripted, HostileNamesRoundTripThroughJson) {
  makeHostileTree(tmp_ / "src" / "h");
  auto sender = startSend(tmp_ / "src" / "h", {"--json"});
  std::string code = jsonCodeOf(*sender);
  ASSERT_FALSE(code.empty());
  auto receiver = startReceive(code, tmp_ / "out", {"--json"});
  auto r = receiver->Wait(120s);
  auto s = sender->Wait(30s);
  ASSERT_EQ(r.status, 0) << r.out;
  for (const auto* side : {&s, &r}) {
    EXPECT_EQ(controlBytesIn(side->out), "");
    std::set<std::string> paths;
    for (const auto& ev : eventsOf(side->out)) {
      if (ev["event"] == "file") paths.insert(exact(ev, "path"));
    }
    for (const auto& name : hostileNames()) {
      // A side may report paths with or without the top directory h/, so either form is accepted.
      EXPECT_TRUE(paths.count("h/" + name) || paths.count(name)) << json(paths).dump();
      EXPECT_TRUE(paths.count("h/small/" + name) || paths.count("small/" + name));
    }
  }
}

// A sender that speaks the protocol over TLS in namespace `ns` but ends its one file with a
// wrong checksum.
class LyingSender {
 public:
  // Starts the same way as HostileRelay: run goes on its own thread while the constructor waits up
  // to 2 s for ready_.
  LyingSender(const std::string& ns, int port) : thread_([this, ns, port] { run(ns, port); }) {
    for (int i = 0; i < 100 && !ready_; ++i) std::this_thread::sleep_for(20ms);
  }
  ~LyingSender() {
    // ctx_ is the context handed to Accept; it is cancelled before the join.
    ctx_->cancel();
    thread_.join();
  }

 private:
  void run(const std::string& ns, int port) {
    ScopedNetns in(ns);
    auto cert = state::GenerateCertificate();
    if (!cert) {
      ready_ = true;
      return;
    }
    // ready_ is set only after the listener is made or has failed, so the receiver started next
    // has somewhere to connect.
    auto listener = net::DirectListener::New(*cert, port);
    ready_ = true;
    if (!listener) return;
    auto link = (*listener)->Accept(ctx_);
    if (!link) return;
    Stream& conn = **link;
    // A 20-second deadline bounds every read and write in the exchange.
    conn.SetDeadline(Deadline::after(std::chrono::seconds(20)));
    protocol::Manifest m;
    m.TotalFiles = 1;
    m.TotalSize = 5;
    // Follows the protocol order: manifest and its ack, file start and its ack, then data, file
    // end and transfer complete. Any failed step ends the thread quietly.
    if (!protocol::WriteManifest(conn, m) || !protocol::ReadManifestAck(conn)) return;
    protocol::FileStart start;
    start.Path = "f.bin";
    start.Size = 5;
    start.ModTime = 1600000000;
    start.Permissions = 0644;
    if (!protocol::WriteFileStart(conn, start) || !protocol::ReadFileAck(conn)) return;
    // Five bytes, matching start.Size and m.TotalSize, so the checksum is the only thing wrong.
    const std::uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
    (void)protocol::WriteFileData(conn, hello);
    (void)protocol::WriteFileEnd(conn, 0xdeadbeef);
    (void)protocol::WriteTransferComplete(conn, {});
    (void)protocol::ReadTransferAck(conn);  // the receiver's notice
  }

  // Declared before thread_, so ctx_ exists before run uses it.
  Ctx ctx_ = Context::WithCancel(Context::Background());
  std::atomic<bool> ready_{false};
  std::thread thread_;
};

TEST_F(Scripted, AChecksumMismatchEndsTheJsonStreamWithOneChecksumError) {
  LyingSender sender(lab_->Ns("s"), 23555);
  // -a gives the sender's address directly: port 23555 on host s, where LyingSender listens.
  auto receiver = startReceive("123456", tmp_ / "out", {"--json", "-a", "10.77.1.2:23555"});
  auto r = receiver->Wait(60s);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const auto events = eventsOf(r.out);
  ASSERT_FALSE(events.empty()) << r.err;
  int errors = 0;
  for (const auto& ev : events) errors += ev["event"] == "error";
  EXPECT_EQ(errors, 1) << r.out;
  EXPECT_EQ(events.back()["event"], "error") << r.out;
  EXPECT_EQ(events.back()["code"], "checksum") << r.out;
  // The bad file stays as .partial and is never renamed to its final name.
  EXPECT_TRUE(fs::exists(tmp_ / "out" / "f.bin.partial"));
  EXPECT_FALSE(fs::exists(tmp_ / "out" / "f.bin"));
}

TEST_F(Scripted, QuietPrintsTheCodeAndTheSummaryAndNothingPerFile) {
  // Nothing is seeded on the receiving side, so every file is sent, which the "0 skipped" pattern
  // below expects.
  makeMixedTree(tmp_ / "src" / "t");
  auto sender = startSend(tmp_ / "src" / "t", {"--quiet"});
  std::string code = pairingCodeOf(*sender);
  ASSERT_FALSE(code.empty()) << sender->Out();
  auto receiver = startReceive(code, tmp_ / "out", {"--quiet"});
  auto r = receiver->Wait(120s);
  auto s = sender->Wait(30s);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(s.status, 0) << s.out;
  for (const auto* side : {&s, &r}) {
    EXPECT_NE(side->out.find("\n\nTransfer complete!\n"), std::string::npos) << side->out;
    // Matches a summary such as "  35 files, 0 skipped, 0 failed, ", whatever the file count is.
    EXPECT_TRUE(std::regex_search(side->out, std::regex(R"(  \d+ files, 0 skipped, 0 failed, )")))
        << side->out;
    // None of these strings may appear in quiet output on either side.
    for (const char* chatter : {"big.bin", "[v8]", "[传输]", "[局域网]", "🔄", "Scanning"}) {
      EXPECT_EQ(side->out.find(chatter), std::string::npos) << chatter << "\n" << side->out;
    }
  }
  // The sender still shows its code between >>> and <<<, the form that pairingCodeOf reads.
  EXPECT_NE(s.out.find(">>> " + code + " <<<"), std::string::npos);
}

}  // namespace
}  // namespace zl::testing
