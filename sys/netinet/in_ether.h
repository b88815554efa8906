#ifndef _NETINET_IN_ETHER_H_
#define _NETINET_IN_ETHER_H_

// IPv4 on Ethernet units: the family configuration, its procedure tables
// and the link-layer slot functions (rewrite strings, offsets, forwarding
// tokens and next-hop watchers).
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"

struct rnh_t;
struct mbuf;

// The rewrite of a next hop lives in its ARP entry (struct arpnh): the
// total length an_l2len, the tunnel prefix length an_mac_offset (the
// Ethernet header starts there, rounded down to even) and the bytes
// an_l2rewrite, as many as the family's getl2len gave room for.

// A unit's VLAN tags, outer first, in host order.
struct in_ether_tags {
	uint8_t count;
	uint16_t tpid[2];
	uint16_t vid[2];
	uint8_t dual;                      // the device puts both tags of a dual-tagged unit in rewrites
};

// The media part of the family (M_IFFAMILY, zeroed).
struct in_ether_media {
	uint32_t donor_ifl;                // unnumbered donor unit, 0 none
	uint8_t borrower;                  // borrower data byte
	void *donor_node;                  // the donor's address node
	uint32_t arp_aging;                // ARP entries' age, tenths of a second; 0: max_age
	uint32_t vrrp_word;                // IN_ETHER_VRRP_*; bits 0-7 the configured group
};
inline constexpr uint32_t IN_ETHER_VRRP_GROUP = 1u << 31;   // a group is configured
inline constexpr uint32_t IN_ETHER_VRRP_VMAC = 1u << 30;    // frames carry the virtual MAC

// Argument records of the link slots (slot(iff, &args, value)).
struct in_ether_setrewrite_args {      // IFFP_SETREWRITE; returns 1 changed, 0 same
	struct rnh_t *nh;                  // an ARP entry
	const uint8_t *lladdr;             // 6 bytes
	struct ifd_t *ifd;
	const struct in_ether_tags *tags;  // null: the unit's own (none when untagged)
	int force;
};
struct in_ether_setlocal_args {        // IFFP_SETLOCAL
	struct rnh_t *nh;                  // an ARP entry
	const uint8_t *lladdr;
};
struct in_ether_arpoffset_args {       // IFFP_ARPOFFSET; returns the header length
	struct mbuf *m;
	const struct in_ether_tags *tags;
	uint32_t l2_ifl;                   // layer-2 unit index, 0 none
};
struct in_ether_getenaddr_args {       // IFFP_GETENADDR
	const uint8_t *out;
};

// The Ethernet header of a host frame of the family's unit: destination,
// source (zeros when null), the unit's own VLAN tags and the ether type.
// Returns its length, at most IN_ETHER_UNIT_HDR_MAX. A logical tunnel
// unit's is its tunnel header and Ethernet header (in_lt_unit_header),
// from its own address whatever the source given.
inline constexpr uint32_t IN_ETHER_UNIT_HDR_MAX = 22;
uint32_t in_ether_unit_header(const struct iff_t *iff, uint8_t *eh, const uint8_t *dst, const uint8_t *src,
    uint16_t type);

// The address a family sends from, through its getenaddr slot; null when
// it gives none.
const uint8_t *in_ether_enaddr_of(struct iff_t *iff);

extern const struct iff_procs_t in_ether_linkprocs;
extern const struct iff_procs_t in_ether_p2p_procs;
// VLAN units: no host address; next hops keep their bridge sub-next-hops.
extern const struct iff_procs_t in_vlan_linkprocs;

// Logical tunnel units of the Ethernet kinds (in_lt_ether.cc): their
// frames start with the unit's tunnel header (the peer's cookie), then an
// Ethernet header from the unit's own address with its VLAN's tag. The
// unit's link address is laid out as a tag record, but its frames are
// never built from it as a port unit's are.
extern const struct iff_procs_t in_lt_ether_linkprocs;
// Pseudo-service units (for their loadable driver): the destination (or
// zeros), the device's address and the unit's outer tag when it has one
// (18 bytes) or none (14), the type left 0; its length.
extern const struct iff_procs_t in_ps_service_linkprocs;
// An entry whose rewrite is made: only its destination (at the rewrite's
// prefix) follows a new address, the change logged; 1 changed, 0 not.
struct arpnh;
int in_ether_rewrite_redirect(struct arpnh *an, const struct rnh_t *nh, const uint8_t *lladdr);
uint32_t ps_ether_hdr_build(uint8_t *buf, struct ifl_t *ifl, const uint8_t *dst);
int in_ps_ether_setrewrite(struct iff_t *iff, void *args, uint32_t);
int in_ps_ether_setlocal(struct iff_t *iff, void *args, uint32_t);
int in_ps_ether_getenaddr(struct iff_t *iff, void *args, uint32_t);
int in_ps_getl2len(struct iff_t *iff, void *args, uint32_t);
// The unit's own MAC address, null without one (or for another unit).
const uint8_t *lt_unit_mac(const struct ifl_t *ifl);
// The whole header of a host frame of the unit into out (at least
// IN_ETHER_UNIT_HDR_MAX bytes): its length (0 for a unit that is no
// logical tunnel one), the tunnel header's length in *prefix.
uint32_t in_lt_unit_header(const struct ifl_t *ifl, const struct rnh_t *nh, uint8_t *out, const uint8_t *dst,
    uint16_t type, uint32_t *prefix);
int in_lt_ether_setrewrite(struct iff_t *iff, void *args, uint32_t);
int in_lt_ether_setlocal(struct iff_t *iff, void *args, uint32_t);
int in_lt_ether_getenaddr(struct iff_t *iff, void *args, uint32_t);
int in_lt_getl2len(struct iff_t *iff, void *, uint32_t);

// The donor an IPv4 family request names (its items 183 and 195).
struct in_ether_donor {
	uint32_t ifl;                      // the donor unit's index; 0: numbered
	uint8_t addr[16];                  // the donor address's prefix bytes
	uint32_t plen;                     // 0: no address named
	uint32_t arp_any;
	bool arp_any_set;
};

// The family configuration called by ether_iffconfig: op IFR_ADD,
// IFR_CHANGE or IFR_DELETE; *out receives the family of an add. An add
// naming a donor makes an unnumbered family borrowing from it (ENXIO when
// the donor's family or the named address does not exist).
// Told when a unit gains an IPv4 address: the chassis transport routes the
// neighbours it learned before over the new subnet. No-op until the
// transport registers.
extern void (*in_ether_ifl_addr_added_hook)(struct ifl_t *ifl);

int in_ether_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags,
    uint16_t rtbid, struct iff_t **out, const struct in_ether_donor *donor = nullptr);
// The family's information items in its routing-socket message.
int in_ether_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b);

int in_ether_setrewrite(struct iff_t *iff, void *args, uint32_t);
int in_ether_getrewrite(struct iff_t *iff, void *args, uint32_t kind);
int in_ether_p2p_getrewrite(struct iff_t *iff, void *args, uint32_t kind);
int in_ether_setlocal(struct iff_t *iff, void *args, uint32_t);
int in_ether_arpoffset(struct iff_t *iff, void *args, uint32_t);
int in_ether_driver_nh(struct iff_t *iff, void *nh, uint32_t op);
// The hardware-token part of a family's driver hook (add, change, delete
// of a neighbour or broadcast next hop); 0 or the token method's error.
int ether_nh_token_work(struct iff_t *iff, struct rnh_t *nh, uint32_t op, bool inet6);
// The replication rewrite (getrewrite kind 3) of a neighbour with this
// MAC (none: zeros) into buf of ETHER_REPL_MAX bytes; its length.
inline constexpr uint32_t ETHER_REPL_MAX = 76;
int ether_repl_rewrite(uint8_t *buf, const uint8_t *mac);
int in_ether_getenaddr(struct iff_t *iff, void *args, uint32_t);
int in_ether_getl2len(struct iff_t *iff, void *tags, uint32_t);
int in_ether_ifchange(struct iff_t *iff, void *args, uint32_t unit_bits);

// Next-hop watchers, told of every next hop the family adds, changes or
// deletes (at most four).
using in_ether_nh_watcher_t = void (*)(int op, struct rnh_t *nh);
int in_ether_nh_watcher_register(in_ether_nh_watcher_t w);
int in_ether_nh_watcher_unregister(in_ether_nh_watcher_t w);

// The device payload of a unit: the device MTU less its link header.
uint32_t in_ether_payload(const struct ifl_t *ifl);

// The address request of the Ethernet-like IPv4 families (the ifarequest
// slot): an address owns its local next hop and /32 route on the unit and,
// as the first of its subnet, the broadcast and network next hops and the
// subnet's resolve route.
int arp_ifarequest(struct iff_t *iff, void *arg, uint32_t op);
// The resolver of subnet routes (the address resolution's); until it is
// set, nothing waits for resolution.
struct rtentry;
using in_ether_resolver_t = int (*)(void *udata, struct rnh_t *rnh, uint32_t in_unit, uint16_t plen,
    const uint8_t *key, struct rtentry **result);
extern in_ether_resolver_t arp_resolve_hook;

#endif
