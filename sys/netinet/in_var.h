#ifndef _NETINET_IN_VAR_H_
#define _NETINET_IN_VAR_H_

// IPv4 interface addresses and the local next hops they own: the address
// record of an inet family, the per-table address state (local next-hop
// tree, table primary, default local address) and the routines every IPv4
// family on a medium shares.
//
// Locks: none of their own; callers serialise address changes (the
// routing-socket request path under Giant).
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/tree/patricia.h"
#include "sys/netinet/in.h"
#include "sys/sys/malloc.h"

MALLOC_DECLARE(M_IFADDR);
MALLOC_DECLARE(M_IFA_LIST);

inline constexpr uint8_t AF_INET_FAMILY = 2;

// ifa_flags of an IPv4 address.
inline constexpr uint16_t IFAF_PRIMARY = 0x0001;
inline constexpr uint16_t IFAF_PREFERRED = 0x0002;
inline constexpr uint16_t IFAF_SUBNET_ALT = 0x0004;
inline constexpr uint16_t IFAF_VIRTUAL = 0x0008;
inline constexpr uint16_t IFAF_TABLE_PRIMARY = 0x0020;
inline constexpr uint16_t IFAF_CURRENT_PREFERRED = 0x0040;
inline constexpr uint16_t IFAF_CURRENT_PRIMARY = 0x0080;
inline constexpr uint16_t IFAF_MASTER_ONLY = 0x0100;
inline constexpr uint16_t IFAF_VRRP = 0x1000;         // a request carries, a message gives, the VRRP state
inline constexpr uint16_t IFAF_VIRTUAL_SELECTABLE = 0x8000;
inline constexpr uint16_t IFAF_ADD_MASK = 0xcd1b;     // taken from an add request
inline constexpr uint16_t IFAF_CHANGE_MASK = 0x4d03;  // set by a change request
inline constexpr uint16_t IFAF_KEEP_MASK = 0xb2fc;    // kept by a change

// Next-hop kinds the IPv4 address code makes.
inline constexpr uint8_t IN_NH_DISCARD = 0;
inline constexpr uint8_t IN_NH_REJECT = 1;
inline constexpr uint8_t IN_NH_LOCAL = 8;
inline constexpr uint8_t IN_NH_RECV = 9;
inline constexpr uint8_t IN_NH_BCAST = 11;
inline constexpr uint8_t IN_NH_REJECT_ADMIN = 16;

// Route flag of the host route of a local next hop.
inline constexpr uint32_t IN_RTF_LOCAL = 0x10000;

// The IPv4 address record (M_IFADDR, zeroed): the common record, then the
// subnet run, the prefix length the address was configured with and its
// VRRP state. The address value is the local next hop's socket address;
// the destination is the prefix of the destination next hop's route.
struct in_ifaddr {
	struct ifa_t ia_ifa;
	struct in_ifaddr *ia_subnet;       // head of the run sharing the destination
	struct rtentry *ia_ifroute;        // the address's own /32 route on its unit
	uint16_t ia_plen;                  // 32 for a host address
	uint8_t ia_vrrp_state;             // IN_VRRP_*
	uint8_t ia_vrrp_group;
};
inline constexpr uint8_t IN_VRRP_MASTER = 1;
inline constexpr uint8_t IN_VRRP_BACKUP = 2;
inline constexpr uint8_t IN_VRRP_NONE = 4;

static inline struct in_ifaddr *ifatoia(struct ifa_t *ifa) { return reinterpret_cast<struct in_ifaddr *>(ifa); }

// Address classes of the address check.
inline constexpr int IN_IFCLASS_BCAST = 1;   // multi-access
inline constexpr int IN_IFCLASS_P2P = 2;
inline constexpr int IN_IFCLASS_HOST = 3;

// A request's addresses: lengths in bits, values in host order (absent
// when the length is 0).
struct in_addrs {
	uint16_t dlen;
	uint32_t dst;
	uint16_t llen;
	uint32_t local;
	uint16_t blen;
	uint32_t bcast;
};

// The per-table address state of IPv4.
struct in_rtb_state {
	struct in_rtb_state *next;
	uint16_t rtbid;
	struct patroot lnh_root;           // local next hops by their 4-byte address
	struct ifa_t *primary;             // the table's primary address
	uint8_t primary_on_lo;             // the primary is on the loopback device
	struct iff_t *loop_iff;            // the table's loopback family
	uint32_t def_local;                // the primary's address, 0 when none (host order)
};
struct in_rtb_state *in_rtb_state_get(uint16_t rtbid, bool create);
extern struct sockaddr_in dum_sin_default_local;
extern int ip_local_address_selection;

// Address values of a record (false when absent).
bool in_ifa_local(const struct ifa_t *ifa, uint32_t *addr);
bool in_ifa_dest(const struct ifa_t *ifa, uint32_t *net, uint16_t *plen);
// The family's address (not skip) whose subnet, shorter than a host's,
// holds addr (host order); null when none.
struct ifa_t *in_ifa_subnet_of(struct iff_t *iff, uint32_t addr, const struct ifa_t *skip);
// The family's address whose local address is local (host order), or null.
struct ifa_t *in_ifa_find_local(struct iff_t *iff, uint32_t local);
bool in_ifa_eligible(const struct ifa_t *ifa);
bool in_iff_on_lodev(const struct iff_t *iff);

int in_chkaddrs(int ifclass, const struct in_ifaddr *subnet, uint16_t plen, const struct in_addrs *a,
    uint32_t *bcast_out, uint32_t *net_out);
struct ifa_t *in_ifaget(struct iff_t *iff, uint32_t dst, uint16_t dlen, uint32_t local, uint16_t llen);
// The record of exactly these addresses (no route lookup for a destination alone): what an add must not find
// and what a change or delete acts on.
struct ifa_t *in_ifafind(struct iff_t *iff, uint32_t dst, uint16_t dlen, uint32_t local, uint16_t llen);
struct ifa_t *in_ifagetnext(struct iff_t *iff, uint32_t dst, uint16_t dlen, uint32_t local, uint16_t llen);
// A new address record of the family, zeroed but for its family and its VRRP
// state (none); null when memory is short.
struct in_ifaddr *in_ifaddr_alloc(struct iff_t *iff);
struct ifa_t *in_ifaadd(struct iff_t *iff, struct ifa_t *ifa);
struct ifa_t *in_ifachangef(struct iff_t *iff, struct ifa_t *ifa);
struct ifa_t *in_ifadelete(struct iff_t *iff, struct ifa_t *ifa);
int in_unnum_donor_ifa_op(int op, struct iff_t *iff, struct ifa_t *ifa);
uint32_t in_primary(struct rtb *rtb, struct rnh_t *nh, uint32_t ifl1, uint32_t ifl2, int skip_local);
// The subnet's destination next hop records the address given (its
// address-record pointer).
void in_dest_record(struct ifa_t *ifa, struct ifa_t *rec);
// The address record behind a local or resolve next hop, or null.
struct ifa_t *in_nh_ifa(const struct rnh_t *nh);

// The address request of a family on a medium (the ifarequest slot) gets
// the routing socket's request; this is it decoded.
struct in_ifareq {
	int op;
	struct in_addrs a;
	uint16_t lladdr_len;
	const uint8_t *lladdr;
	uint16_t plen;
	uint16_t flags;
};
// Decodes the address message of an ifa_op_arg; EINVAL when it is not an
// IPv4 request.
int in_ifareq_decode(void *arg, uint32_t op, struct in_ifareq *out);
// Get and get-next of an address request; the result into the ifa_op_arg.
int in_ifareq_lookup(struct iff_t *iff, const struct in_ifareq *r, void *arg);

// The address request of a route table's local inet family: its
// addresses are the records of the table's local next hops.
int in_ifalrequest(struct iff_t *iff, void *arg, uint32_t op);
// Sets the length byte of an IPv4 mask socket address to one past its last
// non-zero address byte (0 when all are zero); returns it.
uint8_t in_socktrim(uint8_t *mask_sa);

// Local next hops (one per address value and table, shared with a count).
struct in_nhlocal_t;
using in_output_t = rnh_output_t;
int in_nhlocal(uint32_t addr, struct iff_t *iff, struct rnh_t **out, struct ifa_t *owner, int class3);
int in_nhlocal_generic(uint32_t addr, struct iff_t *iff, struct rnh_t **out, struct ifa_t *owner,
    uint32_t ifl_index, in_output_t output, uint16_t nh_flags, uint32_t rt_flags, int class3);
// The owner's hold on a local next hop goes (owner null: the table's local
// family's own); the last one frees it.
void in_nhfree(struct rnh_t *nh, struct iff_t *iff, const struct ifa_t *owner);
uint32_t in_nhlocal_refs(const struct rnh_t *nh);
// True when the table's local family itself holds a reference (its own
// address request added the address).
bool in_nhlocal_local_owned(const struct rnh_t *nh);
struct rnh_t *in_nhlocal_find(uint16_t rtbid, uint32_t addr);
// The next-hop index class of a family's next hops (rnh_alloc2's scope).
int in_nh_scope(const struct iff_t *iff, int class3);

// Output routines of receive and reject next hops; flags bit 0: the packet
// was received from an interface.
int in_recv_output(struct rnh_t *nh, void *m, int flags);
int in_reject_output(struct rnh_t *nh, void *m, int flags);
// The same as next hops' output routines (received: the packet carries a
// receiving interface).
int in_recv_nh_output(struct rnh_t *nh, void *m, int flags);
int in_reject_nh_output(struct rnh_t *nh, void *m, int flags);

// The route for a source or destination, following table next hops (at
// most IN_SRC_RTLOOKUP_ROUNDS tables); with `stay`, a route reached through
// another table's family gives back the route holding the first table
// next hop.
inline constexpr int IN_SRC_RTLOOKUP_ROUNDS = 17;
struct rtentry *in_src_rtlookup(int mode, struct in_addr addr, uint32_t ifl_index, struct rtb *rtb, int stay);

// The local delivery of a local next hop (IPv4 input is not in this
// kernel yet: the packet is counted and dropped).
int in_local_deliver(struct rnh_t *nh, void *m, int flags);
extern uint64_t in_local_delivered;

// Subnet discard next hop of the loopback and discard families.
struct rnh_t *in_subnet_discard_nh(struct iff_t *iff, struct ifa_t *ifa, uint32_t net, uint16_t plen);
void in_subnet_discard_free(struct rtb *rtb, struct rnh_t *nh);
// Drops a next hop whose only holder is its route, with the route (none: nothing).
void in_nh_route_drop(struct rtb *rtb, struct rnh_t *nh);
// The last address of a subnet goes: the neighbour entries of the family
// under the subnet's route that no daemon holds are freed with their host
// routes (free_entry, a route-walk callback, is given each entry's host route). A backup
// frees its copies too: they were sent as the master's and would keep the
// indexes the master gives its next addresses.
void in_subnet_neighbours_free(struct rtb *rtb, struct rtentry *subnet, struct iff_t *iff,
    bool (*is_entry)(const struct rnh_t *), void (*free_entry)(void *, struct rtentry *));

#endif
