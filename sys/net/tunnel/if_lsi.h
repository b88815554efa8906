#ifndef _NET_IF_LSI_H_
#define _NET_IF_LSI_H_

// The label-switched interface: one pseudo device "lsi" whose units stand
// for (logical router, MPLS label) pairs of the routing instances that
// terminate labelled traffic. A packet whose last label belongs to an LSI
// unit loses the label, takes the unit as its receive unit and goes to the
// family of its payload, so that the instance's own tables forward it.
#include "sys/net/nexthop/mnh_list.h"
#include "sys/net/tree/patricia.h"
#include "sys/sys/types.h"

struct ifd_t;
struct iff_t;
struct ifl_t;
struct mbuf;

inline constexpr uint32_t LSI_KEY_LEN = 5;

// A unit: the unit record, its key {logical router, label bytes 0-3 of the
// label from its low end} and its node in the device's tree.
struct lsi_ifl {
	struct ifl_t *ifl;
	struct patnode node;
	uint8_t key[LSI_KEY_LEN];
	uint8_t lrid;
	uint32_t label;
	uint64_t ipackets, ibytes, idrops;
	struct mnh_head mnh;               // multicast next hops over the unit
};

// The ifstate layer's part: done(arg) runs once every client has read the
// unit's pending changes (its delete); non-zero when it cannot wait (the
// caller completes at once).
struct lsi_ifstate_ops {
	int (*wait_delete_read)(struct ifl_t *ifl, void (*done)(void *), void *arg);
};
extern struct lsi_ifstate_ops lsi_ifstate_hooks;

extern struct ifd_t lsi_device;
extern uint64_t lsi_ipackets, lsi_ibytes, lsi_idrops;
void lsi_initialize(void);
struct ifd_t *get_lsi_ifd(void);
void lsi_key(uint8_t *key, uint8_t lrid, uint32_t label);
struct lsi_ifl *lsi_lookup(uint8_t lrid, uint32_t label);
struct lsi_ifl *lsi_of(struct ifl_t *ifl);
// The unit's multicast member list (the device's ifd_mnh_attach) and its
// membership change.
int lsi_mnh_attach(struct ifl_t *ifl, void *arg, struct rnh_t *new_nh, struct rnh_t *old_nh);
int lsi_report_membership_change(struct ifl_t *ifl, int op);
// The device's flags within the changeable mask and its MTU (none: all
// ones); the device cannot be deleted.
int lsi_ifdconfig(struct ifd_t *ifd, int op, void *req);
int lsi_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
// A family's information: the IP families' next-hop index, the MPLS
// family's items, the VPLS family's own.
struct iff_info_builder;
int lsi_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
// A family's point change: flags, fields and items, then a VPLS family's
// own items; the first error ends it.
int lsi_iffpointchange(struct ifd_t *ifd, struct iff_t *iff, int op, void *req);
// Takes a unit without families away: its multicast memberships, its key
// (held until the delete is read), the unit.
void lsi_ifl_delete(struct ifl_t *ifl);
// Frames of the forwarding engines' host path on a label-switched unit:
// VPLS OAM packets go to VPLS receive processing, the rest is dropped.
int lsi_iflinput(struct ifd_t *ifd, struct mbuf *m);
// A packet whose top label entry (4 bytes, in front) is an LSI unit's.
// Consumes the packet; 0 when delivered.
int lsi_input(struct mbuf *m);
// The same, for MPLS input's own loop: the label popped onto its unit,
// the packet comes back when a label below it is MPLS input's (null when
// delivered or dropped, the result in *error).
struct mbuf *lsi_input_pop(struct mbuf *m, int *error);
// MPLS input, for a packet with labels below the unit's (the label layer's).
extern void (*lsi_mpls_input)(struct mbuf *m);
// The MPLS family's configuration on these units (set by the label layer).
// The label layer's release of the label next hops over a family.
extern void (*lsi_tag_nhdelete)(struct iff_t *iff);
// The ISO family of the units, filled by the ISO layer (null: refused).
extern int (*lsi_iso_iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
// The ES-IS queue for an ISO payload (its limits and drop count), filled
// by the ISO layer: 0 when queued.
extern int (*lsi_iso_input)(struct mbuf *m);
extern int (*lsi_tag_iffconfig)(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags,
    uint16_t rtbid, const void *items, uint32_t nitems, struct iff_t **result);

// The platform's two answers: whether a unit can carry label-switched
// traffic, and the allocation of label-switched statistics on a device.
struct lsi_hw_vectors_t {
	int (*lsi_capable)(struct ifl_t *ifl);
	int (*stats_alloc)(struct ifd_t *ifd);
};
extern struct lsi_hw_vectors_t lsi_hw_vectors;
// Null clears them.
void lsi_hw_vectors_register(const struct lsi_hw_vectors_t *v);
// The platform's answers, 0 without it.
int lsi_capable_ifl(struct ifl_t *ifl);
int ifd_lsi_stats_alloc(struct ifd_t *ifd);
// An MPLS family in its logical router's default MPLS table.
bool core_facing_iff(const struct iff_t *iff);
// The label-switched-capable mark of an MPLS family (of a unit, of a
// bundle, or through a bundle member's family) for a family add (1),
// change (2) or anything else; told by the bundle family configuration.
inline constexpr uint64_t IFF_F_LSI_CAPABLE = 0x10000000;
void lsi_capable_iff(struct iff_t *iff, int op);
// The member units of a bundle unit, filled by the bundle layer (null:
// none known, so no member is asked).
extern void (*lsi_agg_member_walk)(struct ifl_t *bundle, void (*fn)(void *, struct ifl_t *), void *arg);

#endif
