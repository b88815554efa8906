#ifndef _NETBRIDGE_RTSOCK_VLAN_H_
#define _NETBRIDGE_RTSOCK_VLAN_H_

// VLAN messages (routing-socket type 84) over the VLAN table, and ifstate
// type 42, which carries every VLAN to daemons, forwarding engines and the
// backup routing engine.
//
// Locks: none of their own; requests and ifstate changes run under the
// routing socket's serialisation (Giant).
#include "sys/sys/types.h"

struct mbuf;
struct routecb;
struct vlan_entry;

inline constexpr uint8_t IFS_TYPE_VLAN = 42;
inline constexpr uint8_t RTS_VLAN_VERSION = 98;
inline constexpr uint32_t RTS_VLAN_RECSIZE = 156;

typedef void rts_vlan_listener_fn(void *arg, int op, struct vlan_entry *ve);

int rts_vlanmproc(void *member, struct mbuf **replies, struct routecb *rtcb);
int rts_vlanmput(int op, uint32_t seq, const struct vlan_entry *ve, struct mbuf **list);
int rts_vlandelmput(const struct vlan_entry *copy, struct mbuf **list);
uint32_t rts_vlanmlen(const struct vlan_entry *ve);
uint32_t rts_vlandelmlen(const struct vlan_entry *copy);

int rts_vlanregister(int unregister, rts_vlan_listener_fn *cb, void *arg);
void rts_vlanreport(int op, struct vlan_entry *ve);
void rts_vlanreporter_fnt(void *list, int op, struct vlan_entry *ve);

void rts_vlan_ifstate_attach(struct vlan_entry *ve);
void rts_vlan_ifstate_change(struct vlan_entry *ve);
void rts_vlan_ifstate_detach(struct vlan_entry *ve);

#endif
