#ifndef _NETTNP_TNP_VAR_H_
#define _NETTNP_TNP_VAR_H_

// The chassis transport's identity words that the routing-engine and
// platform code read and write: the chassis id, the mastership state and
// this routing engine's addresses. Plain words read without a lock.
#include "sys/types.h"

extern uint8_t tnp_chassis_id;            // net.tnp.tnp_chassis_id
extern int tnp_master_re;                 // -1 unknown, 0 backup, 1 master, 2 neither
extern uint32_t tnp_local_addr;           // net.tnp.tnp_local_addr
extern uint32_t tnp_addr_chassis_server;  // node 1 when master, node 6 when backup
// Takes the server address a backup learns from the master's hello: the
// mastership code installs its own; until then the hello changes nothing
// (EOPNOTSUPP).
extern int (*tnp_server_address_set)(uint32_t address);

void tnp_sys_set_cid(uint32_t cid);
void tnp_set_master_re(int state);

// What the transport asks of the engine peers, defined by the engine layer
// (sys/netpfe/peer/peer_tnp.cc) and full from the start.
struct ifl_t;
struct mbuf;
struct tnp_pfe_hooks_t {
	// The address of the active peer of type at index: 0, else an errno.
	int (*active_addr)(uint16_t vksid, uint32_t type, uint32_t index, uint32_t *addr, uint16_t *iri);
	// Whether the peer of type at index is there and online.
	bool (*online)(uint16_t vksid, uint32_t type, uint32_t index);
	// Whether a peer of the type is there in any virtual chassis.
	bool (*type_exists)(uint32_t type);
	// The bundle unit a member unit's packets arrive on, else the unit itself.
	struct ifl_t *(*ae_input_unit)(struct ifl_t *rcv);
	// An address change's switch-over of the peers' windows.
	void (*set_switchover)(int state);
	// The trim of a device's host frames its forwarding-engine driver
	// asks for (kind 1: layer 2), false when it has no trim routine.
	bool (*input_trim)(struct ifd_t *ifd, int kind, int *n);
	// Whether the unit's family record is ready for host packets.
	bool (*family_ready)(struct ifl_t *ifl);
	// The tap device's input (TTP protocol byte); consumes m.
	void (*tap_input)(uint8_t proto, struct mbuf *m);
};
extern const struct tnp_pfe_hooks_t tnp_pfe_hooks;

#endif
