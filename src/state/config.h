// The user's configuration: ~/.zephlark/config.json, a JSON object with "//" comment lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zl::state {

// The relay that is always part of the relay list, whatever the file says.
inline constexpr std::string_view kDefaultRelay = "relay.zephlark.net:8080";

struct Config {
  std::vector<std::string> Relays;        // "relays": host:port, tried in parallel
  std::vector<std::string> ExtraSubnets;  // "extra_subnets": first three octets, "192.168.1"
  std::string DebugCollector;             // "debug_collector": kept, not acted upon

  // The relays to use: `Relays` as it is when `override` is empty, otherwise `override`
  // followed by the other entries of `Relays` in order.
  std::vector<std::string> RelayAddrs(std::string_view override) const;
};

// Loads the configuration of the user's home directory and writes the default file when
// there is none. Never fails: a missing, unreadable or invalid file contributes nothing. The
// result always holds distinct, non-empty relays including kDefaultRelay.
Config Load();
// The same for an explicit home directory; an empty `home` means that none is known, which
// gives only the built-in relay and touches no file.
Config Load(const std::string& home);

// The file at `path` decoded after stripComments, or nothing when it cannot be read, is
// larger than a configuration file can sensibly be, or is not a JSON object whose known keys
// have the right types.
std::optional<Config> loadFile(const std::string& path);

// The configuration in `text` (the file's content), or nothing when it is not valid.
std::optional<Config> parseConfig(std::string_view text);

// Removes every line whose trimmed text begins with "//"; other lines stay unchanged.
std::string stripComments(std::string_view text);

// Creates `dir` (mode 0755) and writes the commented default file "config.json" in it when
// that file does not exist. An existing file is never touched. A failure is logged.
void ensureDefaultConfig(const std::string& dir);

// The text of the default file.
std::string_view defaultConfigText();

}  // namespace zl::state
