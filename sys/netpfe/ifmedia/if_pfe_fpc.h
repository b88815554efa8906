#ifndef _NETPFE_IF_PFE_FPC_H_
#define _NETPFE_IF_PFE_FPC_H_

// The forwarding-engine pseudo devices ("pfe", "pfh"), the table from
// engine id to their families' next-hop indexes, and the engines a next
// hop's unit lives on.
#include "sys/net/if/if.h"
#include "sys/net/tree/patricia.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/sys/types.h"

struct rnh_t;
struct module;

// The device's forwarding-engine context (its ifd_pfe, M_DEVBUF): the
// common record, then what the add's location block gives and the
// engine's redundancy byte.
struct if_pfe_fpc_ctx {
	struct ifd_pfe pfe;
	uint8_t peer_mask[4];      // 1 << the FPC slot, big-endian; 0 for slots of 32 and above
	uint8_t redun;             // rd_pfe_redun_info (item 321)
	uint8_t fe;                // forwarding-engine id
	uint8_t pic_slot;
	uint16_t port, channel;
};
// A family of these devices and its own next hop.
struct iff_fpc {
	struct iff_t iff;
	struct rnh_t *fpc_rnh;
};
// One node of pfe_nh_patroot: the indexes of the inet and inet6 next hops
// of the engine's "pfe" device (0: none). M_RTNEXTHOP.
struct pfe_nh_nd {
	struct patnode node;
	uint8_t pfe_id;
	uint32_t pfe_nhidx_v4;
	uint32_t pfe_nhidx_v6;
};

extern int pfe_fpc_debug;
extern struct patroot pfe_nh_patroot;
extern bool pfe_nh_pat_init;
extern const struct if_pfe_driver if_pfe_fpc_driver;
extern const struct iff_procs_t fpc_family_procs;
extern struct ifd_add_entry ifd_add_if_pfe_fpc, ifd_add_if_pfe_pfe;

struct if_pfe_fpc_ctx *if_pfe_fpc_ctx_of(const struct ifd_t *ifd);
int if_pfe_fpc_attach(void);
int if_pfe_fpc_modevent(struct module *, int event, void *argument);
int if_pfe_fpc_ifd_add(const char *name, uint32_t len, void *arg);
int if_pfe_fpc_ifdconfig(struct ifd_t *ifd, int op, void *req);
int if_pfe_fpc_ifdconfig_tlv(uint32_t type, struct ifd_t *ifd, const uint8_t *tlv, const struct if_info_item *item);
int if_pfe_fpc_ifdpointchange(struct ifd_t *ifd, int op, void *pc);
int if_pfe_fpc_devinfo(struct ifd_t *ifd, struct ifd_devinfo_req *req);
int if_pfe_fpc_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
int if_pfe_fpc_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);
int if_pfe_fpc_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);
// The family's next hop, made on first use: EINVAL for another type than
// unicast or a non-zero flag byte, ENOMEM.
int fpc_nhrequest(struct iff_t *iff, uint8_t type, uint32_t index, uint8_t flags, struct rnh_t **out);
// The index of the inet (2) or inet6 (28) next hop of engine pfe_id's
// "pfe" device: 0, ENOENT without an entry, EINVAL for another family.
int pfe_id_to_pfe_nh_index(uint8_t pfe_id, uint32_t *index, uint8_t af);

// What the engine pseudo devices share with the line-card and rtg ones.
// The SNMP id rule of a device or unit request (senders 7 and 12 only):
// true when *stored took asked.
bool if_pfe_pseudo_snmp_take(uint32_t *stored, uint32_t asked);
// The next-hop index the master chose, while a replica replays its
// request; else 0 (a fresh one).
uint32_t if_pfe_pseudo_requested_index(void);
// A device change: the SNMP id, the configuration items or raw TLVs
// through the common walker, and with flags the device flag word; the
// change bits raised. 0 or the walker's error.
int if_pfe_pseudo_ifdchange(struct ifd_t *ifd, const struct ifd_req *req, bool flags);
// The family's own next hop in its reply's object indexes (a replica
// numbers it alike), for a reply of items; 0 or ENOMEM.
inline constexpr uint32_t PSEUDO_IFF_NH_SLOT = 2;
int if_pfe_pseudo_nh_item(struct iff_info_builder *b, const struct rnh_t *nh);
// A pseudo device of dev_size bytes (an ifd_t first) and its engine
// record of rec_size (an ifd_pfe first), both M_DEVBUF and zeroed; null
// when either cannot be had. The free is for a device never attached.
struct ifd_t *if_pfe_pseudo_alloc(size_t dev_size, size_t rec_size);
void if_pfe_pseudo_free(struct ifd_t *ifd);
// A device's configuration hook: add refused (devices come only from
// their add), get, delete (units first, then the common delete
// and the device), change as above.
int if_pfe_pseudo_ifdconfig(struct ifd_t *ifd, int op, void *req, bool flags);
// A unit's: add (flags taken through mask; then family, when given, makes
// its default family), change (the SNMP id), get, delete (families
// first). With refuse_raw a request carrying raw TLVs is refused, but for
// a delete.
int if_pfe_pseudo_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg, uint32_t mask,
    bool refuse_raw, int (*family)(struct ifd_t *, struct ifl_t *));

// The engine of a device: a pseudo device's engine id, else its card slot.
uint32_t if_pfe_fpc_engine_of(const struct ifd_t *ifd);
// Whether a device has no forwarding engine of its own (routing-engine
// devices, bundles and other pseudo devices, engine-based cards).
bool if_pfe_fpc_engineless(const struct ifd_t *ifd);
// The engines of a next hop's unit: one for a port, one per member link
// (in member order, repeats kept) for a bundle unit. EINVAL for bad
// arguments, EOPNOTSUPP for a unit on no engine, EOVERFLOW when cap is
// below the member count (nothing written).
int rnh_get_pfe_id(struct rnh_t *nh, uint32_t cap, uint32_t *ids, uint32_t *count);
// The per-engine next-hop indexes of a next hop's unit: one per distinct
// engine; the errors of rnh_get_pfe_id, and pfe_id_to_pfe_nh_index's.
int rnh_get_pfe_nh_idx(struct rnh_t *nh, uint32_t cap, uint32_t *idx, uint32_t *count);

#endif
