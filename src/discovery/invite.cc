// The two ways of sending an invite: UDP datagrams from the socket that heard the device, and an
// HTTP register request to its discovery endpoint.
#include "discovery/invite.h"

#include <exception>

#include "base/format.h"
#include "discovery/http_client.h"

namespace zl::discovery {
namespace {

constexpr int kUdpInviteCopies = 3;
// Datagrams get lost on busy wireless links; three copies spread over 200 ms get through
// where one may not.
constexpr auto kUdpInvitePause = 100ms;

Result<std::string> encodeInvite(MulticastMessage& msg) {
  msg.Type = "invite";
  try {
    return EncodeMulticastMessage(msg);
  } catch (const std::exception& e) {
    return fail(Error(ErrorKind::kOther, e.what()).wrap("marshal invite"));
  }
}

}  // namespace

Result<void> SendInviteTo(const std::optional<UdpAddr>& target, const SocketRef& socket,
                          MulticastMessage msg, const LogFn& log, std::stop_token stop) {
  auto data = encodeInvite(msg);
  if (!data) return fail(data.error());
  if (!target || !socket) return fail(ErrorKind::kOther, "no UDP address for device");
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data->data()),
                                            data->size());
  for (int attempt = 1; attempt <= kUdpInviteCopies; ++attempt) {
    if (auto sent = socket->Send(*target, bytes); !sent) {
      return fail(sent.error().wrap(Sprintf("send invite (attempt %d)", attempt)));
    }
    if (attempt < kUdpInviteCopies && !sleepFor(stop, kUdpInvitePause)) {
      return fail(canceledError());
    }
  }
  emitLog(log, Sprintf("  [局域网] 已发送邀请到 %s (UDP, 共3次)", ipString(target->ip)));
  return {};
}

Result<void> SendInviteHTTP(Ipv4 ip, MulticastMessage msg, const LogFn& log) {
  auto data = encodeInvite(msg);
  if (!data) return fail(data.error());
  auto resp = httpRequest(ip, kDiscoveryPort, "POST", kRegisterPath, *data,
                          Deadline::after(kHttpInviteTimeout));
  if (!resp) return fail(resp.error().wrap("HTTP invite failed"));
  emitLog(log, Sprintf("  [局域网] 已发送邀请到 %s (HTTP)", ipString(ip)));
  return {};
}

}  // namespace zl::discovery
