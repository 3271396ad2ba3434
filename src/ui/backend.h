// The real background work of the screens: sending, receiving, the receiver announcement and
// invites, on top of the transfer engine and LAN discovery.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "tui/program.h"
#include "ui/model.h"

namespace zl::discovery {
class LocalDiscovery;
}

namespace zl::ui {

struct TransferSettings {
  std::vector<std::string> relays;        // in the order to race them
  std::vector<std::string> extraSubnets;  // for the LAN scan
};

class RealBackend : public Backend {
 public:
  explicit RealBackend(TransferSettings settings);
  ~RealBackend() override;

  tui::Cmd StartSend(SharedRef shared, std::string path, Ctx ctx) override;
  tui::Cmd StartReceive(SharedRef shared, std::string code, Ctx ctx) override;
  tui::Cmd SendInviteToDevice(SharedRef shared, int index) override;
  bool StartReceiverBroadcast() override;
  void StopReceiverBroadcast() override;
  bool PathExists(const std::string& path) override;

  // The running program that invites are posted to; null when none runs. Any thread.
  void SetProgram(tui::Program* program);

 private:
  void onInvite(const inviteMsg& invite);
  void forwardInvites(std::stop_token stop);

  const TransferSettings settings_;
  std::unique_ptr<discovery::LocalDiscovery> receiverDiscovery_;  // UI loop only

  std::mutex programMu_;
  tui::Program* program_ = nullptr;  // guarded by programMu_
  // Invites wait here so that the discovery task that heard one never waits for the UI loop
  // (which may itself be stopping that discovery service).
  std::shared_ptr<BoundedQueue<inviteMsg>> invites_;
  std::jthread forwarder_;  // last: stops before the members it uses go away
};

}  // namespace zl::ui
