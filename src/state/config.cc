#include "state/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/format.h"
#include "base/log.h"
#include "state/home_dir.h"

namespace zl::state {
namespace {

// A hand-written configuration is a few kilobytes; a file far beyond this is not one, and
// decoding it would only cost memory.
constexpr std::size_t kMaxConfigFile = 4 << 20;

constexpr std::string_view kDefaultConfig =
    "//\n"
    "// ZephLark 配置文件\n"
    "//\n"
    "// 本文件支持 // 行注释\n"
    "// 修改后重新启动程序即可生效\n"
    "//\n"
    "// ── 中继服务器 (relays) ──\n"
    "//\n"
    "//   内网中继: 公司内部部署的 relay-server 地址，优先级最高\n"
    "//     示例: \"192.168.1.23:8080\"\n"
    "//\n"
    "//   公网中继: 自建的公网 relay-server 地址\n"
    "//     示例: \"relay.example.com:8080\"\n"
    "//\n"
    "//   内置公网中继 relay.zephlark.net:8080 始终作为兜底使用，无需添加\n"
    "//   多个中继会并行尝试，哪个先连上用哪个\n"
    "//\n"
    "// ── 额外扫描网段 (extra_subnets) ──\n"
    "//\n"
    "//   用于跨网段局域网发现（当发送端和接收端不在同一网段时）\n"
    "//   填写目标网段的前三段\n"
    "//     示例: \"192.168.1\" 表示扫描 192.168.1.1 ~ 192.168.1.254\n"
    "//\n"
    "// ── 调试日志收集器 (debug_collector) ──\n"
    "//\n"
    "//   填写收集所有设备日志的电脑的 IP 地址\n"
    "//   留空或删除此字段则不推送\n"
    "//     示例: \"192.168.1.100\"\n"
    "//\n"
    "{\n"
    "  \"relays\": [],\n"
    "  \"extra_subnets\": []\n"
    "}\n";

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// A list of texts; null (or a null item) counts as empty, any other type fails the file.
bool decodeTextList(const nlohmann::json& v, std::vector<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (const auto& item : v) {
    if (item.is_null()) {
      out.emplace_back();
    } else if (item.is_string()) {
      out.push_back(item.get<std::string>());
    } else {
      return false;
    }
  }
  return true;
}

std::optional<std::string> readConfigFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > kMaxConfigFile) return std::nullopt;
  }
  return data;
}

void dedupe(std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (auto& item : list) {
    if (item.empty()) continue;
    if (std::find(out.begin(), out.end(), item) != out.end()) continue;
    out.push_back(std::move(item));
  }
  list = std::move(out);
}

// Writes the default file beside its final name and links it into place, so a failed write
// never leaves a truncated file that later starts would take for the user's own.
Result<void> writeDefaultFile(const std::string& dir, const std::string& path) {
  const std::string tmp = dir + "/.config.json." + std::to_string(::getpid()) + ".tmp";
  ::unlink(tmp.c_str());
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd) return fail(sysError("open", path, errno));
  std::string_view rest = kDefaultConfig;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::unlink(tmp.c_str());
      return fail(sysError("write", path, err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(sysError("close", path, err));
  }
  // link() fails when the name exists: a file that appeared meanwhile is left alone.
  int rc = ::link(tmp.c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0 && err != EEXIST) return fail(sysError("link", path, err));
  return {};
}

}  // namespace

std::string_view defaultConfigText() { return kDefaultConfig; }

std::string stripComments(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (trim(line).substr(0, 2) != "//") {
      if (!first) out += '\n';
      out += line;
      first = false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::optional<Config> parseConfig(std::string_view text) {
  if (text.size() > kMaxConfigFile) return std::nullopt;
  auto doc = nlohmann::json::parse(stripComments(text), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;

  Config cfg;
  if (auto it = doc.find("relays"); it != doc.end() && !decodeTextList(*it, cfg.Relays)) {
    return std::nullopt;
  }
  if (auto it = doc.find("extra_subnets");
      it != doc.end() && !decodeTextList(*it, cfg.ExtraSubnets)) {
    return std::nullopt;
  }
  if (auto it = doc.find("debug_collector"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    cfg.DebugCollector = it->get<std::string>();
  }
  return cfg;
}

std::optional<Config> loadFile(const std::string& path) {
  auto text = readConfigFile(path);
  if (!text) return std::nullopt;
  return parseConfig(*text);
}

void ensureDefaultConfig(const std::string& dir) {
  (void)MkdirAll(dir, 0755);
  const std::string path = dir + "/config.json";
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return;
  if (auto written = writeDefaultFile(dir, path); !written) {
    logStd(Sprintf("创建默认配置文件失败: %v", written.error()));
  }
}

Config Load(const std::string& home) {
  Config cfg;
  if (!home.empty()) {
    const std::string dir = home + "/.zephlark";
    if (auto file = loadFile(dir + "/config.json")) {
      cfg.Relays.insert(cfg.Relays.end(), file->Relays.begin(), file->Relays.end());
      cfg.ExtraSubnets.insert(cfg.ExtraSubnets.end(), file->ExtraSubnets.begin(),
                              file->ExtraSubnets.end());
      if (!file->DebugCollector.empty()) cfg.DebugCollector = file->DebugCollector;
    }
    ensureDefaultConfig(dir);
  }
  dedupe(cfg.Relays);
  dedupe(cfg.ExtraSubnets);
  if (std::find(cfg.Relays.begin(), cfg.Relays.end(), kDefaultRelay) == cfg.Relays.end()) {
    cfg.Relays.emplace_back(kDefaultRelay);
  }
  return cfg;
}

Config Load() {
  auto home = HomeDir();
  return Load(home ? *home : std::string());
}

std::vector<std::string> Config::RelayAddrs(std::string_view override) const {
  if (override.empty()) return Relays;
  std::vector<std::string> out{std::string(override)};
  for (const auto& relay : Relays) {
    if (relay != override) out.push_back(relay);
  }
  return out;
}

}  // namespace zl::state
