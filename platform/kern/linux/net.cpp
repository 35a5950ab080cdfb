// Linux network services: the IPv4 filter on two netfilter queues fed by our nftables chains,
// answers injected through a TUN device.
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Backend.h"
#include "Flows.h"
#include "IngressGate.h"
#include "Injector.h"
#include "QueueLoop.h"
#include "platform/kern/kern.h"

namespace platform::kern {

struct ipfilter_opaque {
  ipf_filter f;
  ipf_filter queued;  // what the queues call: the socket filters' turn first
  linux_backend::Injector injector;
  std::unique_ptr<linux_backend::QueueLoop> output;
  std::unique_ptr<linux_backend::QueueLoop> input;
};

namespace {
std::mutex g_m;
ipf_filter g_core;  // the filter the queues' wrapper hands packets on to

errno_t output_with_flows(void*, mbuf_t* data) {
  using linux_backend::QueueLoop;
  const uint8_t* packet = mbuf_data(*data);
  const size_t len = mbuf_len(*data);
  // A user's filter: a packet of another user's socket, or one without a socket file that is not
  // a segment of a connection it carries for its user, goes on as it came, untouched (the chain
  // queues neither: this holds should a rule of the kernel's match otherwise). Another user's
  // socket is declined as it would be anyway, so that its flow leaves the queue.
  switch (linux_backend::flows_packet_served(packet, len)) {
    case linux_backend::Served::kServed:
      break;
    case linux_backend::Served::kOtherUser:
      if (linux_backend::flows_on_output(packet, len).left_out &&
          linux_backend::flows_note_left_out(packet, len))
        QueueLoop::leave_flow_out();
      return 0;
    case linux_backend::Served::kNever:
      return 0;
  }
  // A query of another user's socket (a user's filter only) goes on as it came.
  linux_backend::DnsQuery query;
  if (!linux_backend::dns_query_served(packet, len, &query,
                                       linux_backend::current_packet_socket().device))
    return 0;
  const linux_backend::OutputFate fate = linux_backend::flows_on_output(packet, len);
  // A socket none of the filters' is never the IPv4 filter's either, whatever its intercept list
  // holds for the same remote and ports (another socket's, from another address): its packet
  // passes unchanged. A query to a resolver is the exception: it is redirected by its packet.
  linux_backend::FlowKey ends;
  const bool to_resolver = linux_backend::dns_key(packet, len, false, &ends);
  errno_t r = 0;
  if ((!fate.declined || to_resolver) && g_core.ipf_output)
    r = g_core.ipf_output(g_core.cookie, data);
  // A user's filter notes the served user's queries it let on (the chain notes where each went
  // as it leaves, so that its answer is queued).
  if (query.has_id && (r == 0 || r == EJUSTRETURN)) {
    const bool sent = r == 0 && *data;
    if (linux_backend::dns_query_let_on(query, sent ? mbuf_data(*data) : nullptr,
                                        sent ? mbuf_len(*data) : 0))
      QueueLoop::note_asker();
  }
  // Only a packet the IPv4 filter let pass unchanged: its flow is then none of the filter's,
  // whether its socket was declined or the filter, attached to it, did not take this flow. A flow
  // refused a place in the left-out set passes all the same, and its next packet is queued again.
  if (r == 0 && *data && !mbuf_modified(*data) &&
      (fate.left_out || linux_backend::flows_settled_outside(mbuf_data(*data), mbuf_len(*data))) &&
      linux_backend::flows_note_left_out(mbuf_data(*data), mbuf_len(*data)))
    QueueLoop::leave_flow_out();
  return r;
}
// An answer to another user's socket, or one to no query of the served user's that the daemon
// let on (a user's filter only), goes on as it came: nothing of it is restored, learned or
// reported.
errno_t input_for_owner(void*, mbuf_t* data, int offset, uint8_t protocol) {
  if (!linux_backend::dns_answer_served(mbuf_data(*data), mbuf_len(*data),
                                        linux_backend::current_packet_socket().device))
    return 0;
  return g_core.ipf_input ? g_core.ipf_input(g_core.cookie, data, offset, protocol) : 0;
}

// The one IPv4 filter: injection reaches its device.
ipfilter_opaque* g_ipf = nullptr;

void log_error(const char* what, int e) {
  char line[160];
  std::snprintf(line, sizeof line, "tamseld %s failed: %d\n", what, e);
  kern_log_line(line);
}

// Undoes what ipf_addv4 set up, in reverse: no packet is queued once the chains are gone, then no
// filter call runs once the loops are joined. Nothing injects any more (the filter is no longer
// the one injection reaches), so the device goes first. The kernel takes a grace period (tens of
// milliseconds) to finish a device's removal, and another to free the removed chains, and an
// unload waits for both: the chains go once the device's removal is under way, so that the two
// run side by side.
void tear_down(ipfilter_opaque* ipf) {
  std::thread device = ipf->injector.close_aside();
  linux_backend::ingress_gate_close();
  linux_backend::chains_remove();
  linux_backend::nft_close();
  if (ipf->output) ipf->output->stop();
  if (ipf->input) ipf->input->stop();
  if (device.joinable()) device.join();
}
}  // namespace

errno_t ipf_addv4(const ipf_filter* filter, ipfilter_t* ref) {
  using linux_backend::QueueLoop;
  std::lock_guard g(g_m);
  if (g_ipf) return EEXIST;
  auto ipf = std::make_unique<ipfilter_opaque>();
  ipf->f = *filter;
  // The device first: while another filter runs it is taken, and nothing of that filter's (its
  // queues, its table) is touched.
  int e = ipf->injector.open();
  if (e != 0) {
    log_error("creating the injection device", e);
    return e;
  }
  // The kernel's check of whose socket the device's packets reach, for as long as the device is.
  linux_backend::ingress_gate_open(ipf->injector.index());
  g_core = *filter;
  ipf->queued = *filter;
  ipf->queued.ipf_output = output_with_flows;
  ipf->queued.ipf_input = input_for_owner;
  linux_backend::OwnerLookup lookup;
  lookup.key = linux_backend::flows_flow_key;
  lookup.known = linux_backend::flows_known;
  lookup.resolve = linux_backend::flows_resolve;
  ipf->output = std::make_unique<QueueLoop>(linux_backend::kOutputQueue, QueueLoop::Side::kOutput,
                                            &ipf->queued, lookup);
  ipf->input = std::make_unique<QueueLoop>(linux_backend::kInputQueue, QueueLoop::Side::kInput,
                                           &ipf->queued);
  if ((e = ipf->output->start()) != 0 || (e = ipf->input->start()) != 0) {
    log_error("binding the netfilter queues", e);
    tear_down(ipf.get());
    return e;
  }
  if ((e = linux_backend::chains_install()) != 0) {
    tear_down(ipf.get());
    return e;
  }
  g_ipf = ipf.release();
  *ref = g_ipf;
  return 0;
}

errno_t ipf_remove(ipfilter_t ref) {
  if (!ref) return EINVAL;
  {
    std::lock_guard g(g_m);
    if (ref != g_ipf) return EINVAL;
    g_ipf = nullptr;
  }
  tear_down(ref);
  if (ref->f.ipf_detach) ref->f.ipf_detach(ref->f.cookie);
  delete ref;
  return 0;
}

errno_t ipf_inject_input(mbuf_t data, ipfilter_t) {
  // The sockets are asked of as the kernel delivers what comes in on the device.
  uint32_t device = 0;
  {
    std::lock_guard g(g_m);
    if (g_ipf) device = g_ipf->injector.index();
  }
  // Never into another user's socket: EACCES, counted by the caller as refused.
  uint64_t receiver = 0;
  if (!linux_backend::flows_inject_allowed(mbuf_data(data), mbuf_len(data), device, &receiver)) {
    mbuf_freem(data);
    return EACCES;
  }
  // Counted before it is written: once the socket has its answer it may close, and its last
  // answers must still count.
  linux_backend::flows_on_injected(mbuf_data(data), mbuf_len(data), receiver);
  errno_t e;
  {
    std::lock_guard g(g_m);
    e = g_ipf ? g_ipf->injector.inject(mbuf_data(data), mbuf_len(data)) : ENODEV;
  }
  mbuf_freem(data);
  return e;
}

}  // namespace platform::kern
