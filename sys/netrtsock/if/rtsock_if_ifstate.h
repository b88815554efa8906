#ifndef _NETRTSOCK_RTSOCK_IF_IFSTATE_H_
#define _NETRTSOCK_RTSOCK_IF_IFSTATE_H_

// What the interface ifstate types' records and their message methods
// share.
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/net/if/if.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/sys/systm.h"

// Delete identities: what a client needs once the object is gone.
inline constexpr uint8_t RTS_IFD_DEL_CHANNEL = 0x01;   // the channel data is held
struct rts_ifd_del_ident {
	uint32_t gen;
	uint16_t index;
	uint16_t fpc_slot, pic_slot;
	char name[IFD_NAMELEN];
	uint8_t flags;            // RTS_IFD_DEL_CHANNEL
	uint8_t cookie_kind;
	uint32_t snmp_id;
	struct rts_ifstate *ctlr;
	// A channel device's channel and index in its root controller (-1:
	// none), given back when every client has consumed the delete.
	int32_t chan, chan_index;
	uint16_t root_idx;
};
struct rts_ifl_del_ident {
	uint32_t gen;
	uint32_t index;
	uint32_t index2;
	uint16_t devidx;
	uint32_t unit;
	uint16_t fpc_slot, pic_slot;
	uint8_t lrid;
	uint16_t pfe_id;
	uint8_t local;            // the unit index was engine-local
	uint16_t blob_key;
	char name[IFD_NAMELEN];
	struct rts_ifstate *ifd_ifs;
	uint32_t snmp_id;
	uint8_t encaps;           // the unit's encapsulation (14 to 16: an Ethernet service unit)
};
// A member link's first family: the container children of its link in
// each parent of the bundle (0: none), and the parents' next-hop indexes,
// held until every client has seen the family go (M_IFSTATE). The
// parents are kept by index: one may go before the family's record does.
struct rts_cont_carry {
	uint32_t n;
	uint32_t *children;
	uint32_t *parents;
	uint8_t token_release;   // the parents' token counts are announced again
};
struct rts_iff_del_ident {
	uint32_t gen;
	uint32_t mtu;
	uint32_t ifl_index;
	uint16_t devidx;
	char name[IFD_NAMELEN];
	uint32_t unit;
	uint16_t flags;
	uint16_t rtbid;
	uint8_t af;
	uint8_t lrid;
	uint16_t fpc_slot, pic_slot;
	struct rts_ifstate *ifl_ifs;
	struct rts_cont_carry cont;
	// A bundle member's family: its bundle's index and which peers had
	// been told of the bundle and of the member when it went.
	uint32_t agg_bundle_index;
	struct bit_vector *agg_bundle_peers, *agg_member_peers;
};
// What the container next hops do at a family's detach and release, and
// what the bundles keep of a member family that goes (null until they
// install it).
struct rts_cont_iff_ops {
	void (*detach)(struct iff_t *iff, struct rts_cont_carry *carry);
	void (*token_release)(struct rts_cont_carry *carry);
	void (*release)(struct rts_cont_carry *carry);
	void (*node_data)(struct iff_t *iff, struct bit_vector **bundle_peers, struct bit_vector **member_peers,
	    uint32_t *bundle_index);
};
extern struct rts_cont_iff_ops rts_cont_iff_hooks;

// A channel device's channel: invalidated when its delete is queued (the
// engines stop using it), freed when the delete's record is freed.
struct rts_ifd_chan_ops {
	void (*invalidate)(struct ifd_t *, int32_t *chan, int32_t *index, uint16_t *root);
	void (*release)(uint16_t root, int32_t chan, int32_t index);
};
extern struct rts_ifd_chan_ops rts_ifd_chan_hooks;
inline constexpr uint32_t IFA_PREFIX_BYTES = 20;
struct rts_ifa_del_ident {
	uint32_t gen;
	uint32_t ifl_index;
	uint16_t devidx;
	char name[IFD_NAMELEN];
	uint32_t unit;
	uint16_t flags;
	uint16_t fpc_slot, pic_slot;
	uint8_t local[IFA_PREFIX_BYTES], dst[IFA_PREFIX_BYTES], bcast[IFA_PREFIX_BYTES];
	uint16_t local_len, dst_len, bcast_len;
	uint8_t af;
	uint8_t lrid;
	uint8_t kind;
	uint8_t rtsid;            // the deleting daemon's socket id
	struct rts_ifstate *iff_ifs;
};
struct rts_ifvp_del_ident {
	uint16_t vpi;
	uint16_t devidx;
	uint8_t fpc_slot, pic_slot;
	uint8_t class_mask;       // the device's peer classes
	struct rts_ifstate *ifd_ifs;
};
struct rts_ifvc_del_ident {
	uint32_t key;             // VPI/VCI or DLCI
	uint32_t ifl_index;
	uint32_t dst;
	// ATM devices only
	uint32_t atm_word;
	uint8_t atm_encap;
	uint8_t atm_state;
	uint16_t devidx;
	uint8_t fpc_slot, pic_slot;
	uint8_t class_mask;
	uint32_t atm_class;
	struct rts_ifstate *ifl_ifs;
};

// The infos of the interface records (host order), live or from the
// delete identity.
struct __attribute__((packed)) rts_ifd_info {
	uint32_t gen;
	uint16_t devidx;
	char name[IFD_NAMELEN];
	uint8_t pad0[2];
	uint32_t snmp_id;
	uint16_t devflags;
	uint8_t pad1[2];
	uint32_t flags;
};
static_assert(sizeof(struct rts_ifd_info) == 80);
struct __attribute__((packed)) rts_ifl_info {
	uint32_t changed;
	uint32_t gen;
	uint32_t ifl_index;
	uint16_t devidx;
	uint8_t pad[2];
	uint32_t unit;
	char name[IFD_NAMELEN];
	uint32_t snmp_id;
};
static_assert(sizeof(struct rts_ifl_info) == 84);
// What the family and address infos open with.
struct __attribute__((packed)) rts_iff_info_head {
	uint32_t gen;
	uint32_t ifl_index;
	uint16_t devidx;
	uint8_t pad[2];
	uint32_t unit;
	uint16_t flags;
};
static_assert(sizeof(struct rts_iff_info_head) == 18);
struct __attribute__((packed)) rts_iff_info {
	struct rts_iff_info_head head;
	uint16_t rtbid;
	uint8_t af;
	uint8_t pad[3];
};
static_assert(sizeof(struct rts_iff_info) == 24);
struct __attribute__((packed)) rts_ifa_info {
	struct rts_iff_info_head head;
	uint8_t local[IFA_PREFIX_BYTES];
	uint8_t dst[IFA_PREFIX_BYTES];
	uint16_t local_len, dst_len;
	uint8_t af;
	uint8_t pad1;
};
static_assert(sizeof(struct rts_ifa_info) == 64);
struct __attribute__((packed)) rts_ifvp_info {
	uint16_t vpi;
	uint16_t devidx;
};
static_assert(sizeof(struct rts_ifvp_info) == 4);
struct __attribute__((packed)) rts_ifvc_info {
	uint32_t key;
	uint32_t ifl_index;
	uint32_t dst;
};
static_assert(sizeof(struct rts_ifvc_info) == 12);

// Typed records (the chain's common part first).
struct rts_ifd_ifstate {
	struct rts_ifstate ifs;
	uint16_t mstate_idx;
	uint8_t mstate_type;
	struct {
		uint32_t summary;
		union rts_client_mask masks[8];
	} flags;                           // handle 0
	struct rts_substruct_head subs;    // handle 1
	union rts_client_mask ackmask;     // handle 2
	struct rts_ifd_alarm *alarm;
	struct rts_ifd_del_ident *del;
	void *add_suppressed;
};
struct rts_ifd_alarm {
	uint8_t alarm;
	uint32_t bits;
	uint32_t *sent;                    // per client, ifs_max_clients words
};
struct rts_ifl_ifstate {
	struct rts_ifstate ifs;
	uint32_t changed;
	struct rts_substruct_head subs;
	union rts_client_mask ackmask;
	struct rts_ifl_del_ident *del;
	void *add_suppressed;
	void *tun;               // a tunnel unit's per-peer channel state, M_IFSTATE
};
struct rts_iff_ifstate {
	struct rts_ifstate ifs;
	struct rts_iff_del_ident *del;
	struct rts_substruct_head subs;
	union rts_client_mask ackmask;
	void *add_suppressed;
};
struct rts_ifa_ifstate {
	struct rts_ifstate ifs;
	uint32_t chgflags;
	union rts_client_mask ackmask;
	struct rts_ifa_del_ident *del;
	void *add_suppressed;
};
struct rts_ifvp_ifstate {
	struct rts_ifstate ifs;
	struct rts_ifvp_del_ident *del;
	union rts_client_mask ackmask;
};
struct rts_ifvc_ifstate {
	struct rts_ifstate ifs;
	struct rts_ifvc_del_ident *del;
	struct rts_substruct_head subs;
	union rts_client_mask ackmask;
};

extern const struct rts_ifstate_methods rts_ifvp_methods, rts_ifvc_methods;

static inline struct rts_ifstate *rts_ifs_of_ident(struct rts_ifstate_ident *ident)
{
	return __containerof(ident, struct rts_ifstate, rts_ifs_ident);
}

// The live object of a record's ifstate pointer field, or null once gone.
struct ifd_t *rts_ifs_ifd(struct rts_ifstate **field);
struct ifl_t *rts_ifs_ifl(struct rts_ifstate **field);
struct iff_t *rts_ifs_iff(struct rts_ifstate **field);
struct ifa_t *rts_ifs_ifa(struct rts_ifstate **field);
struct ifvp_t *rts_ifs_ifvp(struct rts_ifstate **field);
struct ifvc_t *rts_ifs_ifvc(struct rts_ifstate **field);

int rts_ifdasyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **field);
int rts_iflasyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **field);
int rts_iffasyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **field);
int rts_ifaasyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **field);
int rts_ifvpasyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **field);
int rts_ifvcasyncmsg(int op, struct rts_ifstate_ident *ident, struct rts_ifstate_client **owner,
    struct rts_ifstate **field);
struct rts_ifstate *rts_ifd_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field);
struct rts_ifstate *rts_ifl_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field);
struct rts_ifstate *rts_iff_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field);
struct rts_ifstate *rts_ifa_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field);
// The first record, among the devices and units that borrow from the
// address's IPv6 donor family, still pending for the client; or null.
struct rts_ifstate *unnum_donor_ifa_get_parent(struct ifa_t *ifa, struct rts_ifstate_client *client);
struct rts_ifstate *rts_ifvp_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field);
struct rts_ifstate *rts_ifvc_get_parent(struct rts_ifstate_client *client, struct rts_ifstate **field);


// The scope of an object's record (0 public, 1 private, 2 chassis-local):
// its flag bit is set in *flags, the stack member id (1 for chassis-local)
// stored when vksid is given.
int set_scope_and_vksid_from_ifd(const struct ifd_t *ifd, uint16_t *flags, uint16_t *vksid);
int set_scope_and_vksid_from_ifl(const struct ifl_t *ifl, uint16_t *flags, uint16_t *vksid);
int set_scope_and_vksid_from_iff(const struct iff_t *iff, uint16_t *flags, uint16_t *vksid);

// The types' other methods: the parent whose pending delete implies this
// one, release, the trace block, the retrospective add, the per-type
// parts, the trace line and the filter object.
#define RTS_IF_METHODS(t)                                                                                      \
	struct rts_ifstate *rts_##t##_get_suppress(struct rts_ifstate_ident *ident);                               \
	void rts_##t##_ifstate_free(struct rts_ifstate *ifs);                                                      \
	int rts_##t##_ifstate_info(struct rts_ifstate **field, struct rts_ifstate_ident *ident, void *buffer);     \
	void *rts_##t##_get_handle(struct rts_ifstate *ifs, int which);                                            \
	void rts_##t##_log(struct rts_ifstate *ifs, const char *tag, char *buf, int len, int);
RTS_IF_METHODS(ifd)
RTS_IF_METHODS(ifl)
RTS_IF_METHODS(iff)
RTS_IF_METHODS(ifa)
RTS_IF_METHODS(ifvp)
RTS_IF_METHODS(ifvc)
#undef RTS_IF_METHODS
void rts_ifd_retrospect(int op, struct rts_ifstate **field, struct rts_ifstate_ident *, struct rts_ifstate_client *);
void rts_ifl_retrospect(int op, struct rts_ifstate **field, struct rts_ifstate_ident *, struct rts_ifstate_client *);
void rts_ifa_retrospect(int op, struct rts_ifstate **field, struct rts_ifstate_ident *, struct rts_ifstate_client *);
void *rts_ifd_filter_object(struct rts_ifstate *ifs, int *kind);
void *rts_ifl_filter_object(struct rts_ifstate *ifs, int *kind);
void *rts_iff_filter_object(struct rts_ifstate *ifs, int *kind);
void *rts_ifa_filter_object(struct rts_ifstate *ifs, int *kind);

#endif
