#ifndef _HOST_ETHER_H_
#define _HOST_ETHER_H_

// The simulated Ethernet controllers' host side (host world only): one
// controller per --ether option, each with its backend. The kernel's driver
// reaches them through the hostif_ether_* calls.
#include <cstdint>
#include <string>

// Parses one "NAME=BACKEND[,mac=XX:XX:XX:XX:XX:XX]" option value, where
// BACKEND is "wire:PATH[,peer=PATH]", "tap:IFNAME[,queues=N]" or
// "raw:IFNAME", and opens the backend. false with a message on a bad value
// or a backend that cannot be opened. An unimpaired TAP has N transmit
// queues (without queues=, one on at most four host processors, else one
// for every three, at most HOSTIF_ETHER_TXQ_MAX), or one where Linux made it
// single-queue before.
bool host_ether_add(const std::string &spec, std::string &err);
// The processor, watching the system-call rings, takes what the wires
// hold (at most every few microseconds); true when frames came, which
// raises the controllers' line. now_ns: the host's monotonic clock.
bool host_ether_idle_look(uint64_t now_ns);
// Host time (monotonic) when frames last came from a wire, to whoever read
// them: while they come the processor keeps watching, as for calls.
uint64_t host_ether_frames_ns(void);
// The processor goes to sleep: the wires are the Ethernet thread's again.
void host_ether_cpu_sleeps(void);
// The processor looks at its interrupt line: frames it queued for a TAP or
// raw port go out now (on few host processors, once queued a while).
void host_ether_doorbell(void);
// The same from a processor with nothing else to do: a frame or two it
// writes itself (a round trip's: a stream of sends rings the doorbell).
void host_ether_doorbell_idle(void);
// Whether frames wait for host_ether_doorbell_idle: a look without a lock.
bool host_ether_tx_due(void);
// Removes the wire sockets this process bound and stops the transmit
// threads; called on every exit path.
void host_ether_cleanup(void);
// The transmit threads stop after the round in hand: frames for their
// queues are refused from then on, and those left queued count as dropped.
void host_ether_tx_stop(void);
// The controller's transmit queues (a TAP's, each written by a thread of
// its own); 0 for no such controller.
unsigned host_ether_tx_queues(int unit);
// For tests: the thread of transmit queue q leaves its frames queued while
// on, as a thread kept off its processor would.
void host_ether_tx_hold(int unit, unsigned q, bool on);
// For tests: the controllers' next n host threads start, the rest fail to
// as on a host out of threads (hostif_ether_start starts the Ethernet
// thread first, then the transmit threads); -1 for no limit.
void host_ether_thread_starts(int n);
// The management controller's model: the unit given the "mge" setting
// (-1 none);
// routes a unit's receive line to irq instead of the shared one; sends a
// unit's frames on one transmit queue, in order, as a controller with one
// queue does (before hostif_ether_start); whether a unit's medium has a
// carrier (a TAP: Linux's side is up).
extern "C" {
int host_ether_mge_unit(void);
void host_ether_route_irq(int unit, int irq);
void host_ether_one_txq(int unit);
bool host_ether_carrier(int unit);
}

#endif
