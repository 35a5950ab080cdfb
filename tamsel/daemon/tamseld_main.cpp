// tamseld: the traffic filter as a root daemon, on the Linux back end.
#include <netinet/in.h>
#include <sys/stat.h>
#include <usage/Usage.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Backend.h"
#include "Daemon.h"
#include "Flows.h"
#include "IngressGate.h"
#include "LeftOut.h"
#include "platform/kctl/wire.h"
#include "platform/kern/linux.h"
#include "platform/kern/sim.h"
#include "rules.h"
#include "tamsel/kctl_abi.h"
#include "tamsel/tamsel.h"
#include "tamsel_internal.h"

namespace {

// On Linux a socket is seen first when it sends, so one made while a switch was off would be
// attached once it is on. Such sockets are marked declined just before their switch turns on.
void before_option(int option) {
  using namespace tamsel;
  namespace lb = platform::kern::linux_backend;
  bool tcp = false, udp = false, icmp = false;
  switch (option) {
    case abi::KCTL_ENABLE_INTERCEPT:
      tcp = udp = icmp = !switch_is_on(&AVintercept);
      // Packets reach the queues only while the master switch is on, and then meet sets that
      // hold every rule pushed before.
      lb::destinations_settle();
      lb::chains_set_jumps(true);
      break;
    case abi::KCTL_DISABLE_INTERCEPT:
      lb::chains_set_jumps(false);
      return;
    case abi::KCTL_ENABLE_INTERCEPT_TCP:
      tcp = !switch_is_on(&AVintercept_tcp);
      break;
    case abi::KCTL_ENABLE_INTERCEPT_UDP:
      udp = !switch_is_on(&AVintercept_udp);
      break;
    case abi::KCTL_ENABLE_INTERCEPT_ICMP:
      icmp = !switch_is_on(&AVintercept_icmp);
      break;
    default:
      return;
  }
  if (tcp || udp || icmp) lb::decline_existing_sockets(tcp, udp, icmp);
}

// The session's end switched everything off: nothing is queued any more, and its rules' emptied
// sets reach the kernel.
void after_disconnect() {
  namespace lb = platform::kern::linux_backend;
  lb::chains_set_jumps(false);
  lb::destinations_sync();
}

// An option's answer means its rules take effect: a flow its client starts next is queued
// (while their changes are on their way to the kernel's sets, the chain queues every flow).
void after_option(int) { platform::kern::linux_backend::destinations_sync(); }

bool protocol_switch_on(uint8_t protocol) {
  using namespace tamsel;
  volatile int32_t* sw = protocol == IPPROTO_TCP   ? &AVintercept_tcp
                         : protocol == IPPROTO_UDP ? &AVintercept_udp
                                                   : &AVintercept_icmp;
  return switch_is_on(&AVintercept) && switch_is_on(sw);
}

// The chains queue only what a white rule could admit: each rule's destinations go into the
// kernel's sets as the rule comes (queued here, under the rule list's lock; sent after it).
void white_rule_changed(const tamsel::WhiteDestination* added) {
  namespace lb = platform::kern::linux_backend;
  if (!added) {
    lb::destinations_clear();
    return;
  }
  lb::DestinationRule r;
  r.first = added->first;
  r.last = added->last;
  r.port_from = added->port_from;
  r.port_to = added->port_to;
  r.protocol = added->protocol;
  lb::destinations_add(r);
}

// The packets dropped rather than let through unfiltered, for the admin "stats"; and the flows
// noted as left out, with the packets of left-out flows that found no place among them.
// And whether the kernel's gate refuses answers for other users' sockets, with what it refused.
std::string drop_stats() {
  namespace lb = platform::kern::linux_backend;
  auto d = lb::queue_drops();
  auto l = lb::left_out_counts();
  return "\"dropped\":{\"waiting_for_owner\":" + std::to_string(d.waiting) +
         ",\"queue_full\":" + std::to_string(d.queue_full) + "}" +
         ",\"left_out\":{\"noted\":" + std::to_string(l.noted) +
         ",\"unnoted\":" + std::to_string(l.unnoted) + "}" +
         ",\"kernel_gate\":" + (lb::ingress_gate_active() ? "true" : "false") +
         ",\"kernel_refused\":" + std::to_string(lb::ingress_gate_dropped());
}

// What a killed daemon leaves behind, put back: its chains, the reverse-path setting it noted,
// its run files. Refused while a daemon answers. 0 when nothing is left.
int cleanup() {
  namespace lb = platform::kern::linux_backend;
  namespace wire = platform::kctl::wire;
  platform::kern::sim::set_log_sink(
      [](const std::string& line) { std::fputs(line.c_str(), stderr); });
  const std::string run = wire::run_dir();
  const std::string admin = wire::admin_path(run, tamsel::abi::kControlName);
  if (tamsel::daemon::admin_answers(admin)) {
    std::fprintf(stderr, "tamseld: a daemon still runs (%s answers)\n", admin.c_str());
    return 1;
  }
  int e = lb::chains_remove();
  lb::set_run_dir(run);
  bool restored = lb::restore_noted_settings();
  const std::string control = wire::socket_path(run, tamsel::abi::kControlName);
  for (const std::string& path :
       {control, control + ".new", admin, admin + ".new", run + "/tamseld.pid"}) {
    struct stat st;
    // Only files of the kinds the daemon makes: a folder or anything else there is not ours.
    if (::lstat(path.c_str(), &st) == 0 && (S_ISSOCK(st.st_mode) || S_ISREG(st.st_mode)))
      ::unlink(path.c_str());
  }
  return e == 0 && restored ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  static constexpr std::string_view kUsage =
      "usage: tamseld [--foreground] [--allow-uid UID] [--ready-fd FD] [--tie-fd FD]\n"
      "       tamseld --cleanup\n"
      "The traffic filter daemon (root); --cleanup removes what a killed one left behind.\n";
  // Answered before anything else; every other option is the daemon's parser's, which answers
  // with this same usage.
  if (cli::wantsHelp(argc, argv)) return cli::print(kUsage, true);
  namespace lb = platform::kern::linux_backend;
  if (argc == 2 && std::string(argv[1]) == "--cleanup") return cleanup();
  // Owners are looked for among the processes some list or rule names; with "*" listed, a socket
  // of any other process is taken without knowing its owner.
  lb::set_listed_names_source(tamsel::named_procnames_snapshot);
  lb::set_queue_by_destination(true);
  // A user's filter has the kernel refuse, at delivery, an answer for another user's socket.
  lb::set_ingress_gate_wanted(true);
  // The core settles each flow of a socket it took on the flow's first packet.
  lb::set_passed_flows_settled(true);
  // Queries are redirected or passed by their packet alone: every program's new resolver socket
  // costs no owner lookup.
  lb::set_queries_need_no_owner(true);
  tamsel::set_white_rule_observer(white_rule_changed);
  lb::set_option_hook(before_option);
  lb::set_option_done_hook(after_option);
  lb::set_disconnect_hook(after_disconnect);
  lb::set_protocol_switch_source(protocol_switch_on);
  lb::set_run_dir(platform::kctl::wire::run_dir());
  // Records of packets are written after the packets' own work, a batch at a time, and wait up to
  // 2 ms for the next packets' records to share the write.
  lb::set_record_batch_hooks(lb::record_batch_begin, lb::record_batch_end, lb::record_batch_wait);
  // A socket monitor that stops on its own leaves the filter without the sockets' ends: the
  // service ends with it.
  lb::set_monitor_stopped_hook([](const char* why) {
    tamsel::daemon::end_service(std::string("its socket monitor stopped (") + why +
                                "): no socket's end would be read");
  });
  // Test hooks on the admin socket (root's alone), for a daemon a test started with
  // TAMSELD_TEST_HOOKS=1 (zandrel starts it with an empty environment): the monitor holds back
  // the kernel's socket destroy events, or reads them again; loses those waiting; fails its next
  // poll; has its lookups fail, or work again; lets every answer in unchecked by the daemon (the
  // kernel's gate alone refuses), or checks again. And, from the same environment, sock_diag asked
  // about TCP or UDP (TAMSELD_TEST_DIAG_UNHANDLED=tcp|udp) answers as a kernel without its diag.
  tamsel::daemon::ExtraCommand test_hooks = nullptr;
  if (const char* hooks = std::getenv("TAMSELD_TEST_HOOKS"); hooks && std::string(hooks) == "1") {
    test_hooks = [](const std::string& command, std::string* reply) {
      if (command == "hold-destroy-events" || command == "release-destroy-events")
        lb::monitor_hold_destroy_events(command == "hold-destroy-events");
      else if (command == "lose-destroy-events")
        lb::monitor_lose_destroy_events();
      else if (command == "fail-monitor-poll")
        lb::monitor_fail_poll();
      else if (command == "fail-monitor-lookups" || command == "restore-monitor-lookups")
        lb::monitor_fail_lookups(command == "fail-monitor-lookups");
      else if (command == "skip-socket-check" || command == "restore-socket-check")
        lb::flows_skip_socket_check(command == "skip-socket-check");
      else
        return false;
      *reply = "0";
      return true;
    };
    if (const char* p = std::getenv("TAMSELD_TEST_DIAG_UNHANDLED"))
      lb::diag_unhandled_protocol(std::string(p) == "tcp"   ? IPPROTO_TCP
                                  : std::string(p) == "udp" ? IPPROTO_UDP
                                                            : 0);
  }
  // Only the client's own sockets are selected; a client that is root selects every user's.
  int rc = tamsel::daemon::run(argc, argv, "tamseld", test_hooks, lb::set_owner_uid, drop_stats,
                               nullptr, kUsage);
  // The filter is stopped (or never started): its sockets are closed, so their thread ends.
  lb::sockets_shutdown();
  return rc;
}
