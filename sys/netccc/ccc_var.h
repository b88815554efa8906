// What the cross-connect families of the WAN media share: the family's own
// next hop, its output through the unit's device, the hand-off of received
// frames and one add, change and delete routine with the medium's steps.
#ifndef SYS_NETCCC_CCC_VAR_H
#define SYS_NETCCC_CCC_VAR_H

#include <cstddef>
#include <cstdint>

#include "sys/net/nexthop/rnh.h"

struct iff_t;
struct ifl_t;
struct ifd_t;
struct iff_req;
struct iff_config_arg;
struct iff_procs_t;
struct mbuf;
struct rt_iff_nhreq_args;

namespace ccc {

// Length a Frame Relay, multilink or PPP family's link address must have.
inline constexpr uint8_t LLADDR_LEN = 28;

bool is_rep();

// The family's next-hop request; the medium's plain and labelled outputs.
// reuse_any_index: a replica reuses the own next hop whatever its index
// (multilink bundles).
struct nh_kind {
	rnh_output_t out, tag_out;
	bool reuse_any_index;
	uint32_t kflags;
};
int nhrequest(struct iff_t *iff, void *args, const struct nh_kind &k);
// The own next hop let go: the slot emptied, the next hop freed.
int nhfree(struct iff_t *iff, void *nhp);
// Drops the family's own next hop (detached, our reference given back).
void own_nh_drop(struct iff_t *iff);
void own_nh_drop(struct rnh_t **slot);
// Bytes of label entries a request's labels take in the record.
uint32_t tag_room(const uint8_t *tag);

// Where a family keeps an own next hop and what it is made of.
struct own_nh {
	struct rnh_t **slot;
	rnh_output_t out;
	uint8_t type;
	uint32_t kflags;
	bool reuse_any_index; // see nh_kind
	bool untagged_apart;  // a request without labels reuses only one without
};
// The request served by the next hop in the slot when it fits (same output
// and labels; on a replica the same index), else by a new one that takes
// its place. The caller has checked the request's record, its out pointer
// and the family's unit.
int own_nh_request(struct iff_t *iff, const struct rt_iff_nhreq_args *a, const struct own_nh &o);

// Out through the unit's device, or through frame_out when given:
// ENETDOWN (freed) on a down device or, without frame_out, one without an
// output; the label first when strip_label.
int send_out(struct rnh_t *nh, struct mbuf *m, bool strip_label,
    int (*frame_out)(struct ifl_t *ifl, struct mbuf *m) = nullptr);
// A received frame to the unit's cross-connect route, else dropped: 0.
int input(struct ifl_t *ifl, struct mbuf *m);

// A new family record of an add: procs, number and MTU given, flags and
// table of the request, and a zeroed part of part_size bytes (none for 0)
// at iff_media; null when out of memory.
struct iff_t *family_alloc(const struct iff_procs_t *procs, uint8_t af, uint32_t mtu, const struct iff_req *r,
    size_t part_size);

// The medium's steps of the shared configuration.
struct fam_ops {
	const struct iff_procs_t *procs;
	// the family number of an add (40 or 47)
	uint8_t (*af)(struct ifl_t *ifl, const struct iff_req *r);
	// the MTU of an add; 0 refuses it (EINVAL)
	uint32_t (*mtu)(struct ifl_t *ifl, const struct iff_req *r);
	bool lladdr;    // keeps a copy of the request's link address (else it is not read)
	// after the add stands (an error undoes it); null none
	int (*added)(struct ifl_t *ifl, struct iff_t *f, const struct iff_req *r);
	// before a change: 0 goes on, an errno is returned, -1 ends it with 0
	int (*pre_change)(struct ifl_t *ifl, struct iff_t *f, const struct iff_req *r);
	// before the delete
	void (*deleting)(struct iff_t *f);
	// the MTU a change asks for (0 refuses it, EINVAL); null: kept
	uint32_t (*change_mtu)(struct ifl_t *ifl, struct iff_t *f, const struct iff_req *r);
	// after a change that moved the flags or the MTU
	void (*changed)(struct ifl_t *ifl, struct iff_t *f, const struct iff_req *r);
};
int fam_config(const struct fam_ops &ops, struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);

} // namespace ccc

#endif
