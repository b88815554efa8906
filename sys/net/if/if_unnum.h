#ifndef _NET_IF_UNNUM_H_
#define _NET_IF_UNNUM_H_

// Unnumbered families: an IPv4 or IPv6 family without an address of its
// own borrows the addresses of a donor family of the same address family
// on another unit. Per address family a table maps donor units to their
// donor records (each with its borrowers); per borrower a table keeps the
// next hops built on it, whose source address is the donor's primary
// address and follows the donor's address changes. The address-family
// code registers callbacks for its own part of the work.
#include "sys/net/if/if.h"
#include "sys/net/tree/patricia.h"

struct if_info_item;

struct itable32;
struct itable48;
struct rnh_t;

MALLOC_DECLARE(M_IFUNNUM);
MALLOC_DECLARE(M_UNNUM_NH_TABLE);
MALLOC_DECLARE(M_UNNUM_DONOR_IFA_DEP);

// Donor flags in the low bits of the donor family's iff_kflags.
inline constexpr uint8_t IFF_UNNUM_DONOR = 0x01;
inline constexpr uint8_t IFF_UNNUM_DONOR_SELF = 0x02;    // its own unit borrows from it
inline constexpr uint8_t IFF_UNNUM_DONOR_OTHER = 0x04;   // another unit borrows from it

inline constexpr uint16_t IFA_F_REPL_ONLY = 0x2000;      // an address only for replication

struct unnum_donor {
	struct itable32 *borrowers;        // borrower families by unit index
	struct itable48 *dependents;       // unnum_donor_ifa_dep_entry records
	uint32_t count;
	void *opaque;                      // the address family's
	uint8_t local_routes;              // a host route of a donor address was added
};

inline constexpr uint32_t UNNUM_DEP_DEVICE = 1;
inline constexpr uint32_t UNNUM_DEP_UNIT = 2;
struct unnum_donor_ifa_dep_entry {
	uint32_t kind;
	void *object;
	uint32_t count;                    // devices only
};

// The function a borrower is told every donor address change with.
using iff_unnum_update_t = int (*)(int op, struct ifa_t *ifa, struct iff_t *donor, struct iff_t *borrower);

// A borrower's state (the family's iff_unnum, made by the family code
// with the donor unit's index before the attach).
struct iff_un {
	uint32_t iff_un_donor_idx;
	struct patroot iff_un_nhs_patroot; // next-hop indexes, 4-byte keys
	uint32_t iff_un_arp_any;
	iff_unnum_update_t iff_un_update;
	struct ifa_t *iff_un_pref_src;
};

// A node of a borrower's next-hop table: the node, then its key.
struct unnum_nh_node {
	struct patnode node;
	uint8_t key[4];
};

struct unnum_af_callbacks {
	int (*unnum_attach)(struct iff_t *borrower, struct iff_t *donor, struct unnum_af_callbacks *cb);
	int (*unnum_detach)(struct iff_t *borrower, struct iff_t *donor);
	int (*route_add)(struct iff_t *donor, struct ifa_t *ifa, int op);
	int (*route_delete)(struct iff_t *donor, struct ifa_t *ifa);
	int (*rnh_cleanup)(struct rnh_t *nh);
	int (*unnum_iffinfo)(struct iff_t *iff, void *builder);
	void (*change_state)(void *arg, struct rtentry *rt);
	int (*dependents_table)(struct unnum_donor *rec);
	int (*table_insert)(struct unnum_donor *rec, struct iff_t *borrower, int *inserted);
	int (*table_remove)(struct unnum_donor *rec, struct iff_t *borrower, struct unnum_af_callbacks *cb);
	// The donor address a borrowed address copies, or null.
	struct ifa_t *(*ifa_get_parent)(struct ifa_t *ifa);
};

extern struct itable32 *iff_donor_table[2];

void iff_unnum_init(uint32_t max_ifl_index);
void iff_unnum_platform_init(uint32_t max_ifl_index);
void iff_unnum_af_register_cb(const struct unnum_af_callbacks *cb, uint8_t af);

int iff_unnum_attach(struct iff_t *borrower, iff_unnum_update_t update);
int iff_unnum_detach(struct iff_t *borrower);
int iff_unnum_donor_ifa_op(int op, struct iff_t *donor, struct ifa_t *ifa);
int iff_unnum_handle_donor_ifa_update(int op, struct ifa_t *ifa, struct iff_t *donor, struct iff_t *borrower);
// op 1 add, 2 get, 3 delete.
int iff_unnum_nh_table_op(int op, struct rnh_t *nh, struct iff_t *borrower);
// op 4 the exact index, 5 the next larger one; the found index is written back.
struct rnh_t *iff_unnum_rnh_retrieve(struct iff_t *borrower, uint32_t *index, int op);
int iff_unnum_rnh_delete(struct iff_t *borrower, uint32_t index);
int iff_unnum_cleanup_nhs_table(struct iff_t *borrower);
int iff_unnum_rnh_cleanup(struct rnh_t *nh, uint8_t af);
int iff_unnum_update_rnh(struct rnh_t *nh, struct ifa_t *ifa, struct iff_t *donor);
int iff_unnum_donor_local_dest_rt_add(struct iff_t *donor, struct ifa_t *ifa);
int iff_unnum_donor_local_dest_rt_delete(struct iff_t *donor, struct ifa_t *ifa);
int donor_ifa_dependent_table_insert(struct unnum_donor *rec, struct iff_t *borrower, int *inserted);
int donor_ifa_dependent_table_remove(struct unnum_donor *rec, struct iff_t *borrower);
int unnum_create_donor_ifa_dependents_table(struct unnum_donor *rec);
int iff_unnum_has_replication_only_ifas(const struct iff_t *iff);
// A borrower's state change: its interface route rt takes the family's up
// or down type, and the routes under it and the host routes of the
// borrower's next hops get the address family's change_state callback with
// the down flag. 0, or 22 for a family that does not borrow, a route that
// is no interface route, or no table.
int unnum_non_subnetted_route_update(struct iff_t *iff, struct rtentry *rt);
// The walk of the host routes of a borrower's next hops (op 3 only).
int unnum_walk_host_plen_routes(struct iff_t *iff, int op, uint32_t ifl_index, void (*cb)(void *, struct rtentry *),
    void *arg);
// The donor address of a borrowed address (its family's callback), or null:
// a borrowed address replicates after the address it copies.
struct ifa_t *iff_unnum_ifa_get_parent(struct ifa_t *ifa);
void iff_unnum_set_donor_opaque(struct iff_t *iff, void *value);
void *iff_unnum_get_donor_opaque(struct iff_t *iff);
int iff_unnum_donor_ifa_detach(struct iff_t *donor);
// The donor record of a donor family, or null.
struct unnum_donor *iff_unnum_donor_of(const struct iff_t *donor);

// Routing-socket information items of an unnumbered family.
inline constexpr uint32_t IF_INFO_UNNUM = 183;           // donor index, name, preferred source
inline constexpr uint32_t IF_INFO_UNNUM_ARP_ANY = 195;   // ARP answers for any local address
inline constexpr uint32_t UNNUM_ADDR_MAX = 16;           // bytes of a preferred-source prefix

// Reads a family request's items 183 and 195; an out pointer may be null
// and is left as it was when its item is absent. An item 183 whose prefix
// is longer than an address or than the bytes it carries gives EINVAL.
int ether_unnum_address(const struct if_info_item *items, uint32_t nitems, uint32_t *donor_idx,
    uint8_t addr[UNNUM_ADDR_MAX], uint32_t *plen, uint32_t *arp_any);
// Appends items 183 (and 195 for IPv4) of an unnumbered family to its
// message, then the address family's own; 0.
int unnum_ether_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);

#endif
