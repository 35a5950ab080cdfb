#include "Galvent/Models/GVTunnelOptions.h"

#include <atomic>

namespace {
// Never destroyed: queue and timer threads read the options (every log line does) until the
// process is gone, also while exit() runs the static destructors.
std::atomic<std::shared_ptr<const GVTunnelOptions>>& optionsSlot() {
  static auto* options = new std::atomic<std::shared_ptr<const GVTunnelOptions>>();
  return *options;
}
}  // namespace

GVTunnelOptions GVTunnelOptions::defaultOptions() {
  GVTunnelOptions o;
  o.dnsServer = GVDefaultDnsServer;
  o.settingDnsServer = "198.18.0.1";
  o.ipDataFile = "ip.data";
  o.errorFile = "error.txt";
  o.blackRouteFile = "black_route.txt";
  o.whiteRouteFile = "white_route.txt";
  o.recordTrafficEnable = false;
  o.logEnable = false;
  o.logRuleAdd = true;
  o.logInterceptPacket = true;
  o.logGameAdapterResp = true;
  o.logFlowGroupHeartbeat = true;
  o.logPerformance = true;
  o.ignoreHeartbeatKickout = false;
  o.globalProxy = false;
  o.EDNSEnable = false;
  o.observeInterfaceChange = true;
  o.MTU = 1400;
  return o;
}

std::shared_ptr<const GVTunnelOptions> GVTunnelOptions::currentOptions() {
  auto current = optionsSlot().load();
  if (current) return current;
  // Two first readers may race: only one default object wins, both see it.
  std::shared_ptr<const GVTunnelOptions> fresh =
      std::make_shared<const GVTunnelOptions>(defaultOptions());
  std::shared_ptr<const GVTunnelOptions> expected;
  if (optionsSlot().compare_exchange_strong(expected, fresh)) return fresh;
  return expected;
}

void GVTunnelOptions::setCurrentOptions(std::shared_ptr<const GVTunnelOptions> options) {
  optionsSlot().store(std::move(options));
}
