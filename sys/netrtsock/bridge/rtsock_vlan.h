#ifndef _NETBRIDGE_RTSOCK_VLAN_H_
#define _NETBRIDGE_RTSOCK_VLAN_H_

// VLAN messages (routing-socket type 84) over the VLAN table, and ifstate
// type 42, which carries every VLAN to daemons, forwarding engines and the
// backup routing engine.
//
// Locks: none of their own; requests and ifstate changes run under the
// routing socket's serialisation (Giant).
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/types.h"

struct mbuf;
struct routecb;
struct rts_ifstate;
struct vlan_entry;

inline constexpr uint8_t IFS_TYPE_VLAN = 42;
inline constexpr uint8_t RTS_VLAN_VERSION = 98;
inline constexpr uint32_t RTS_VLAN_RECSIZE = 156;

inline constexpr uint32_t RTS_PLAIN_VAROFF = 20;   // u16 in the plain header: the variable part

// A plain VLAN request (an in-service upgrade's older daemons); the name
// and the three byte strings follow back to back at the header's
// variable-part offset.
struct __attribute__((packed)) rts_vlan_plain {
	uint8_t hdr[24];                   // the plain routing-socket header
	uint8_t spare0[8];
	uint16_t index;
	uint16_t tag;
	uint32_t mac_aging;
	uint32_t flags;
	uint32_t change_mask;
	uint32_t hw_token;
	uint8_t name_len;                  // with the NUL
	uint8_t spare1;
	uint16_t table_id;
	uint32_t l3_ifl;
	uint16_t msti;
	uint16_t spare2;
	uint32_t in_filter;
	uint32_t out_filter;
	uint32_t resolve_nh;
	uint8_t data_len[3];
	uint8_t spare3[5];
	uint16_t parent;
	uint16_t spare4;
};
static_assert(sizeof(rts_vlan_plain) == 88 && offsetof(rts_vlan_plain, name_len) == 52 &&
    offsetof(rts_vlan_plain, data_len) == 76 && offsetof(rts_vlan_plain, parent) == 84);

// A layer-2 request's message type and operation are the running
// request's for the layers below; every exit puts back what was running.
struct rts_l2_req_scope {
	routecb_t *rtcb, *saved;
	uint8_t type = 0, op = 0;
	rts_l2_req_scope(routecb_t *cb, uint8_t t, uint8_t o) : rtcb(cb), saved(current_rtcb)
	{
		if (rtcb == nullptr)
			return;
		type = rtcb->rtcb_type;
		op = rtcb->rtcb_op;
		rtcb->rtcb_type = t;
		rtcb->rtcb_op = o;
		current_rtcb = rtcb;
	}
	~rts_l2_req_scope()
	{
		if (rtcb != nullptr) {
			rtcb->rtcb_type = type;
			rtcb->rtcb_op = op;
		}
		current_rtcb = saved;
	}
	rts_l2_req_scope(const rts_l2_req_scope &) = delete;
	rts_l2_req_scope &operator=(const rts_l2_req_scope &) = delete;
};

typedef void rts_vlan_listener_fn(void *arg, int op, struct vlan_entry *ve);

int rts_vlanmproc(void *member, struct mbuf **replies, struct routecb *rtcb);
// The plain form, taken only during an in-service upgrade (else ignored).
int rts_vlanmproc_non_idl(struct mbuf *m, struct mbuf **replies, struct routecb *rtcb);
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
// The entry a type-42 record stands for, or null once it went.
struct vlan_entry *rts_vlan_ifstate_entry(const struct rts_ifstate *ifs);
// A deleted VLAN's identity (the deletion copy), or null while it lives.
const struct vlan_entry *rts_vlan_ifstate_del_ident(const struct rts_ifstate *ifs);

// The message that carries an ifstate change of type 42 (op 1 to 3) to
// a daemon or, with to_backup, to the backup routing engine: 0 with the
// message on list, or nothing on it when there is nothing to send; ENOENT
// when the object is gone; else the builder's error.
struct rts_ifstate;
int rts_vlan_ifstate_mput(struct rts_ifstate *ifs, int op, int to_backup, struct mbuf **list);

#endif
