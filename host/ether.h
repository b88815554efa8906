#ifndef _HOST_ETHER_H_
#define _HOST_ETHER_H_

// The simulated Ethernet controllers' host side (host world only): one
// controller per --ether option, each with its backend. The kernel's driver
// reaches them through the hostif_ether_* calls.
#include <cstdint>
#include <string>

// Parses one "NAME=BACKEND[,mac=XX:XX:XX:XX:XX:XX]" option value, where
// BACKEND is "wire:PATH[,peer=PATH]", "tap:IFNAME" or "raw:IFNAME", and opens the
// backend. false with a message on a bad value or a backend that cannot be
// opened.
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
// writes itself.
void host_ether_doorbell_idle(void);
// Whether frames wait for host_ether_doorbell_idle: a look without a lock.
bool host_ether_tx_due(void);
// Removes the wire sockets this process bound; called on every exit path.
void host_ether_cleanup(void);

#endif
