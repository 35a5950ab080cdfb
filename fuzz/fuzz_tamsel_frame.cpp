// Datagrams on a server socket of the filter (type-401 frames and anything else), MSS reduction
// on, so that every inner packet goes through unwrap and the check of what it answers, and what
// answers the UDP flow and the TCP connection carried at the start (10.0.0.2:40000 and :40002
// with 198.51.100.1:7000 and :443) through MSS, checksums, report and injection.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/kern/sim.h"
#include "tamsel/kctl_abi.h"
#include "tamsel/tamsel.h"

namespace sim = platform::kern::sim;
using namespace tamsel::abi;

namespace {

// The packet of one carried flow, from 10.0.0.2:`sport` to 198.51.100.1:`dport` (checksums are
// the filter's to fill in).
std::vector<uint8_t> outgoing(uint8_t proto, uint16_t sport, uint16_t dport) {
  std::vector<uint8_t> p(proto == IPPROTO_TCP ? 40 : 28, 0);
  p[0] = 0x45;
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = proto;
  const uint8_t addrs[8] = {10, 0, 0, 2, 198, 51, 100, 1};
  std::memcpy(&p[12], addrs, 8);
  p[20] = static_cast<uint8_t>(sport >> 8);
  p[21] = static_cast<uint8_t>(sport);
  p[22] = static_cast<uint8_t>(dport >> 8);
  p[23] = static_cast<uint8_t>(dport);
  if (proto == IPPROTO_TCP) {
    p[32] = 5 << 4;
    p[33] = 0x02;  // SYN
  } else {
    p[25] = 8;
  }
  return p;
}

void carry_flows() {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = 0x016433c6;  // 198.51.100.1
  to.sin_port = 0x581b;             // 7000
  auto* u = sim::socket_create("fuzz", SOCK_DGRAM, IPPROTO_UDP);
  sim::socket_bind(u, 40000);
  sim::socket_send(u, &to, std::vector<uint8_t>(4));
  sim::ip_output(outgoing(IPPROTO_UDP, 40000, 7000));
  to.sin_port = 0xbb01;  // 443
  auto* t = sim::socket_create("fuzz", SOCK_STREAM, IPPROTO_TCP);
  sim::socket_bind(t, 40002);
  sim::socket_connect(t, to);
  sim::ip_output(outgoing(IPPROTO_TCP, 40002, 443));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static uint32_t unit = [] {
    sim::use_virtual_time(true);
    uint32_t u = 0;
    if (tamsel::tamsel_start() != 0 || sim::ctl_connect(&u) != 0) return 0u;
    white_rule_config w{};
    std::strcpy(w.rule, "*|*|*|*");
    sim::ctl_setopt(u, KCTL_ADD_WHITE_RULE, &w, sizeof w);
    for (int o : {KCTL_ENABLE_REDUCE_TCP_MSS, KCTL_ENABLE_INTERCEPT_DNS, KCTL_ENABLE_INTERCEPT_TCP,
                  KCTL_ENABLE_INTERCEPT_UDP, KCTL_ENABLE_INTERCEPT})
      sim::ctl_setopt(u, o, nullptr, 0);
    vni_off_entry e{};
    std::strcpy(e.entrance_ip, "203.0.113.10");
    e.port = 4000;
    sim::ctl_setopt(u, KCTL_SET_VNI_OFF_ENTRY, &e, sizeof e);
    carry_flows();
    // The filter stays set up for the whole run; it is taken down at exit so that nothing
    // it holds counts as leaked.
    std::atexit([] {
      for (uint32_t u = 1; u < 4; ++u) sim::ctl_disconnect(u);
      tamsel::tamsel_stop();
    });
    return u;
  }();
  if (!unit) return 0;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = 0x0a7100cb;  // 203.0.113.10
  from.sin_port = 0xa00f;             // 4000
  // Raw bytes, and the same bytes as the inner packet of a well-formed frame.
  sim::deliver_datagram(from, std::vector<uint8_t>(data, data + size));
  std::vector<uint8_t> frame(8 + size);
  uint32_t len = static_cast<uint32_t>(frame.size()), type = 401;
  std::memcpy(frame.data(), &len, 4);
  std::memcpy(frame.data() + 4, &type, 4);
  if (size) std::memcpy(frame.data() + 8, data, size);
  sim::deliver_datagram(from, frame);
  sim::clear_injected();
  sim::clear_records();
  sim::clear_log();
  return 0;
}
