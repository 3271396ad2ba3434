// How a link was made, and the progress record of link establishment.
#pragma once

#include <string>
#include <string_view>

namespace zl::net {

// "direct", "LAN", "relay" or "LAN-relay". The transfer engine picks its chunk acknowledgement
// interval by it.
enum class ConnType { kDirect, kLAN, kRelay, kLANRelay };

inline std::string_view ConnTypeName(ConnType t) {
  switch (t) {
    case ConnType::kDirect:
      return "direct";
    case ConnType::kLAN:
      return "LAN";
    case ConnType::kRelay:
      return "relay";
    case ConnType::kLANRelay:
      return "LAN-relay";
  }
  return "direct";
}

// Progress of link establishment, passed by value to status callbacks. Phases: "direct",
// "relay", "done".
struct ConnectionStatus {
  std::string Phase;
  std::string Address;
  int Index = 0;
  int Total = 0;
  bool Success = false;
  std::string Error;
  std::string FinalMode;
  std::string LocalIP;
  std::string LocalHost;
  std::string RemoteIP;
  std::string RemoteHost;
  std::string PeerID;  // the peer's device ID text, when its certificate is known
};

}  // namespace zl::net
