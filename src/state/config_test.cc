#include "state/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "state/instance_lock.h"
#include "tests/support/temp_dir.h"

namespace zl::state {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string>;

const std::string kBuiltin(kDefaultRelay);

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Config, LoadsMergesAndCleansTheFile) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no config.json at all
    Texts relays;
    Texts subnets;
    std::string collector;
  };
  std::string huge = "{\"relays\": [";
  while (huge.size() < (5u << 20)) huge += "\"h:1\", ";
  huge += "\"h:2\"]}";

  const Case cases[] = {
      {"no file", std::nullopt, {kBuiltin}, {}, ""},
      {"default file", std::string(defaultConfigText()), {kBuiltin}, {}, ""},
      {"de-duplicated in order",
       R"({"relays": ["a:1", "", "b:2", "a:1"], "extra_subnets": ["10.0.0", "", "10.1.1", "10.0.0"]})",
       {"a:1", "b:2", kBuiltin},
       {"10.0.0", "10.1.1"},
       ""},
      {"built-in relay listed first stays first",
       R"({"relays": ["relay.zephlark.net:8080", "x:1"]})",
       {kBuiltin, "x:1"},
       {},
       ""},
      {"comment lines, indented too, are removed",
       "// top\n   // indented note\n{\n\t// tab indented\n  \"relays\": [\"c:3\"]\n}\n// end",
       {"c:3", kBuiltin},
       {},
       ""},
      {"CRLF line ends", "// note\r\n{\"relays\": [\"d:4\"]}\r\n", {"d:4", kBuiltin}, {}, ""},
      {"a comment after JSON on the same line invalidates the file",
       "{\n  \"relays\": [\"c:3\"] // note\n}",
       {kBuiltin},
       {},
       ""},
      {"unknown keys ignored, collector kept",
       R"({"debug_collector": "10.0.0.9", "other": {"x": [1]}, "relays": null})",
       {kBuiltin},
       {},
       "10.0.0.9"},
      {"relays of the wrong type ignore the whole file",
       R"({"relays": "a:1", "extra_subnets": ["10.0.0"]})",
       {kBuiltin},
       {},
       ""},
      {"a non-text relay ignores the whole file", R"({"relays": ["a:1", 2]})", {kBuiltin}, {}, ""},
      {"subnets of the wrong type ignore the relays too",
       R"({"relays": ["a:1"], "extra_subnets": {}})",
       {kBuiltin},
       {},
       ""},
      {"collector of the wrong type",
       R"({"relays": ["a:1"], "debug_collector": 5})",
       {kBuiltin},
       {},
       ""},
      {"not an object", R"(["a:1"])", {kBuiltin}, {}, ""},
      {"truncated JSON", R"({"relays": ["a:1")", {kBuiltin}, {}, ""},
      {"empty file", "", {kBuiltin}, {}, ""},
      {"binary junk", std::string("\x00\xff\xfe{\"relays\x00\x80", 13), {kBuiltin}, {}, ""},
      {"invalid UTF-8 in a text", "{\"relays\": [\"\xc3\x28:1\"]}", {kBuiltin}, {}, ""},
      {"a file far too large to be a configuration", huge, {kBuiltin}, {}, ""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zl::testing::TempDir home;
    const fs::path path = home / ".zephlark/config.json";
    if (c.file) {
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << *c.file;
    }

    Config cfg = Load(home.str());
    EXPECT_EQ(cfg.Relays, c.relays);
    EXPECT_EQ(cfg.ExtraSubnets, c.subnets);
    EXPECT_EQ(cfg.DebugCollector, c.collector);
    // An existing file is never rewritten, whatever it holds; a missing one gets the default.
    const std::string after = readFile(path);
    if (c.file) {
      EXPECT_TRUE(after == *c.file) << "file was changed";
    } else {
      EXPECT_EQ(after, defaultConfigText());
    }
    EXPECT_EQ(fs::directory_iterator(path.parent_path())->path(), path) << "no leftovers";
  }
}

TEST(Config, DefaultFileIsTheCommentedTemplate) {
  zl::testing::TempDir home;
  (void)Load(home.str());
  const fs::path path = home / ".zephlark/config.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(::umask(022)));
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  const std::string text = readFile(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_EQ(lines[1], "// ZephLark 配置文件");
  EXPECT_EQ(lines[9], "//     示例: \"192.168.1.23:8080\"");
  EXPECT_EQ(lines[12].rfind("//     示例: \"", 0), 0u);
  EXPECT_NE(lines[14].find("relay.zephlark.net:8080"), std::string::npos);
  EXPECT_EQ(lines[14].rfind("//   ", 0), 0u);
  EXPECT_EQ(lines[21], "//     示例: \"192.168.1\" 表示扫描 192.168.1.1 ~ 192.168.1.254");
  EXPECT_EQ(lines[26], "//   留空或删除此字段则不推送");
  EXPECT_EQ(lines[29], "{");
  EXPECT_EQ(lines[30], "  \"relays\": [],");
  EXPECT_EQ(lines[31], "  \"extra_subnets\": []");
  EXPECT_EQ(lines[32], "}");
  for (std::size_t i = 0; i < 29; ++i) EXPECT_EQ(lines[i].rfind("//", 0), 0u) << i;

  // Deleting the file brings a fresh default at the next load.
  std::ofstream(path) << "{ broken";
  (void)Load(home.str());
  EXPECT_EQ(readFile(path), "{ broken");
  fs::remove(path);
  (void)Load(home.str());
  EXPECT_EQ(readFile(path), defaultConfigText());
}

TEST(Config, WithoutAUsableHomeOnlyTheBuiltinRelay) {
  Config none = Load(std::string());
  EXPECT_EQ(none.Relays, Texts{kBuiltin});

  // A home where nothing can be created: loading goes on and the failure is logged.
  ::testing::internal::CaptureStderr();
  Config blocked = Load("/proc/self/zl-no-such-home");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(blocked.Relays, Texts{kBuiltin});
  EXPECT_NE(
      err.find("创建默认配置文件失败: open /proc/self/zl-no-such-home/.zephlark/config.json: "),
      std::string::npos)
      << err;
}

TEST(Config, StripCommentsKeepsOtherLinesUnchanged) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"// a\n{}\n  // b", "{}"},
      {"{\n  \"x\": 1 // kept\n}", "{\n  \"x\": 1 // kept\n}"},
      {"\t//\n/ / not a comment", "/ / not a comment"},
      {"a\n\nb\n", "a\n\nb\n"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(stripComments(in), want) << in;
}

TEST(Config, RelayAddrsPutsTheOverrideFirstOnce) {
  Config cfg;
  cfg.Relays = {"a:1", "b:2", kBuiltin};
  EXPECT_EQ(cfg.RelayAddrs(""), cfg.Relays);
  EXPECT_EQ(cfg.RelayAddrs("b:2"), (Texts{"b:2", "a:1", kBuiltin}));
  EXPECT_EQ(cfg.RelayAddrs("z:9"), (Texts{"z:9", "a:1", "b:2", kBuiltin}));
}

TEST(InstanceLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  zl::testing::TempDir home;
  InstanceLock first;
  ASSERT_TRUE(first.Lock(home.str()));
  EXPECT_TRUE(first.held());
  const fs::path file = home / ".zephlark/instance.lock";
  EXPECT_EQ(readFile(file), std::to_string(::getpid()) + "\n");

  InstanceLock second;
  auto refused = second.Lock(home.str());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "another ZephLark instance is already running, please close it first");
  EXPECT_FALSE(second.held());

  first.Unlock();
  first.Unlock();  // a second release does nothing
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(second.Lock(home.str()));
  EXPECT_TRUE(second.held());
}

TEST(InstanceLock, WithoutAUsableHomeRunsUnlocked) {
  InstanceLock lock;
  EXPECT_TRUE(lock.Lock(std::string()));
  EXPECT_FALSE(lock.held());
  EXPECT_TRUE(lock.Lock("/proc/self/zl-no-such-home"));
  EXPECT_FALSE(lock.held());
}

}  // namespace
}  // namespace zl::state
