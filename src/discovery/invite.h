// Sending an invite: this device's own discovery message with the type "invite", pushed to one
// device seen on the LAN so that its user need not type the pairing code.
#pragma once

#include <optional>
#include <stop_token>

#include "base/log.h"
#include "base/result.h"
#include "discovery/local_discovery.h"
#include "discovery/message.h"

namespace zl::discovery {

// Overall limit of an HTTP invite, connect included.
inline constexpr auto kHttpInviteTimeout = 5s;

// Sends `msg` as an invite three times, 100 ms apart, from `socket` (the own socket that heard
// the device) to `target` (where the device's datagrams come from). Fails with "no UDP address
// for device" when either is missing, with "send invite (attempt %d): %w" at the first failed
// send (the rest are skipped), or with the canceled error when `stop` is requested during a
// pause. Blocks about 200 ms; any thread. Logs one line through `log` on success.
[[nodiscard]] Result<void> SendInviteTo(const std::optional<UdpAddr>& target,
                                        const SocketRef& socket, MulticastMessage msg,
                                        const LogFn& log, std::stop_token stop = {});

// Sends `msg` as an invite in a register request to the discovery endpoint at `ip`. The answer
// is not looked at: any answer counts as sent. Fails with "HTTP invite failed: %w" when the
// request fails or takes more than 5 s. Blocks; any thread. Logs one line through `log` on
// success.
[[nodiscard]] Result<void> SendInviteHTTP(Ipv4 ip, MulticastMessage msg, const LogFn& log);

}  // namespace zl::discovery
