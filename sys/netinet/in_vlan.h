#ifndef _NETINET_IN_VLAN_H_
#define _NETINET_IN_VLAN_H_

// The sub-next-hops of a bridge VLAN's routed unit (IPv4 and IPv6); the
// bridging code (sys/netbridge/vlan_subnh.cc) answers them.
#include "sys/sys/types.h"

struct iff_t;
struct ifl_t;
struct mbuf;
struct rnh_t;
struct rnh_msg;

// The bridge next hop of a VLAN next hop's destination MAC; 0 in out
// while it is not learnt (or the entry is not resolved). An errno.
int rnh2subnhidx(struct rnh_t *nh, uint32_t *out, int flag);
// Takes (1), changes (2) or frees (3) the next hop's forwarding token.
int in_vlan_nh_hw_token_proc(uint32_t op, struct rnh_t *nh);
// The driver slots of the VLAN tables.
int in_vlan_driver_nh(struct iff_t *iff, void *nh, uint32_t op);
int in6_vlan_driver_nh(struct iff_t *iff, void *nh, uint32_t op);
// Slot 12 of both VLAN tables.
int in_vlan_subnh_slot(struct iff_t *iff, void *arg, uint32_t op);
void in_vlan_expire_arp_entry(struct rnh_t *nh, uint32_t previous);
// The address-request slots the two VLAN families are known by.
int in_vlan_ifarequest(struct iff_t *iff, void *arg, uint32_t op);
int nd6_ifarequest(struct iff_t *iff, void *arg, uint32_t op);

// The IPv4 link slots of VLAN units that are not Ethernet's: a plain
// 14-byte rewrite, room for one tag, the replication string in sdlbuf,
// only station-address changes, and ARP's header length as the bridge saw
// the frame come in.
extern uint8_t sdlbuf[76];
int in_vlan_setrewrite(struct iff_t *iff, void *args, uint32_t);
int in_vlan_setlocal(struct iff_t *iff, void *args, uint32_t);
int in_vlan_getenaddr(struct iff_t *iff, void *args, uint32_t);
int in_vlan_getl2len(struct iff_t *iff, void *args, uint32_t);
int in_vlan_getrewrite(struct iff_t *iff, void *args, uint32_t kind);
int in_vlan_ifchange(struct iff_t *iff, void *args, uint32_t);
int in_vlan_arpoffset(struct iff_t *iff, void *args, uint32_t);
// The bridge port a frame of a VLAN's routed unit came in on, or null.
struct ifl_t *bridge_get_ingress_ifl(struct mbuf *m);

#endif
