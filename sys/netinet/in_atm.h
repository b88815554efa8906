#ifndef _NETINET_IN_ATM_H_
#define _NETINET_IN_ATM_H_
// What the inet6 family of ATM units (sys/netinet6/in6_atm.cc) shares
// with inet, and the Ethernet-over-ATM family: the next-hop, group-output, free and rewrite slots, the
// family MTU, the units served, and the address table (null on a unit
// that is not point to point).
#include "sys/net/if/if.h"
#include "sys/sys/types.h"

struct iff_t;
struct ifl_t;
struct iff_req;
struct rtb;
struct in_tun_ops;
struct rnh_t;
struct mbuf;

// The family record of inet and inet6 on routed ATM units: the family
// rewrite (44 bytes, then its length byte), valid once the port completed
// it for the unit's circuit, whose cookie is the VC key; inet's
// decapsulation next hop of the LAC kinds.
inline constexpr int IN_ATM_RW_MAX = 44;
struct in_atm_iff {
	struct iff_t iaf_iff;              // first
	uint8_t iaf_rw[IN_ATM_RW_MAX + 1];
	bool iaf_rw_ok;
	uint32_t iaf_vckey;
	struct rnh_t *iaf_decap;
};
using in6_atm_iff = in_atm_iff;
extern const struct iff_procs_t in6_atm_procs;
// IPv6's output steps, which inet6 (sys/netinet6/in6_atm.cc) fills.
struct in_atm_v6_ops {
	bool (*forward)(struct rnh_t *nh, struct mbuf *m);
	int (*features)(struct iff_t *iff, struct mbuf *m, int flags, uint8_t *consumed);
	uint32_t (*pmtu)(struct iff_t *iff, struct mbuf *m, uint8_t *always);
	int (*fragment)(struct mbuf *m, uint32_t mtu, uint8_t hdrlen, const uint8_t *hdr, struct mbuf **list);
	int (*flush)(struct mbuf *list, int adjust, int (*send)(void *arg, struct mbuf *m), void *arg);
};
extern const struct in_atm_v6_ops in_atm_v6;
// Headroom the outputs keep free in front of the link header.
extern uint32_t atm_max_linkhdr_len;

// A unit's rewrite into rw (IN_ATM_RW_MAX + 1 bytes, the length last):
// the port's header for the unit's circuit, its padding, the header of the
// unit's encapsulation. Its length, or -1 when the port could not complete
// it (no circuit).
int atm_build_rewrite(struct ifl_t *ifl, uint8_t *rw, bool v6);
int in_atm_setrewrite(struct ifl_t *ifl, uint8_t *rw);
int in6_atm_setrewrite(struct ifl_t *ifl, uint8_t *rw);
uint32_t atm_rewrite_len(struct ifl_t *ifl, bool v6);
uint32_t in_atm_getrewrite_len(struct ifl_t *ifl);
uint32_t in6_atm_getrewrite_len(struct ifl_t *ifl);
// The family MTU of a request on a unit (its forwarding member's device):
// E2BIG when an explicit one does not fit.
int atm_check_inet_mtu(struct ifl_t *ifl, uint32_t req_mtu, uint64_t req_flags, bool v6, uint32_t *out);
// Family add, change and delete of inet (af 2) and inet6 (28) on a
// routed ATM unit.
int atm_family_config(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg, uint8_t af);
void in_atm_ifinit(struct iff_t *iff);
int atm_family_ifchange(struct iff_t *iff, void *args, uint32_t unit_bits);
int in_atm_ifchange(struct iff_t *iff, void *args, uint32_t unit_bits);
int in6_atm_ifchange(struct iff_t *iff, void *args, uint32_t unit_bits);
int in_atm_output(struct rnh_t *nh, void *m, int flags);
// The port's output of a packet whose header is in place, counted on the
// unit and its circuit when it goes (ip_flush's send contract).
struct atm_out_ctx {
	struct ifd_t *ifd;
	struct ifl_t *ifl;
	uint32_t cookie;
};
int atm_device_out(void *ctx, struct mbuf *m);

int in_atm_nhrequest(struct iff_t *iff, void *args, uint32_t kind);
// A labelled route's gateway: the label layer's resolver.
int in_atm_nhresolve(struct iff_t *iff, void *args, uint32_t v);
int in_atm_moutput(struct iff_t *iff, void *args, uint32_t kind);
int in_atm_nhfree(struct iff_t *iff, void *nh, uint32_t kind);
int in_atm_getrewrite(struct iff_t *iff, void *args, uint32_t kind);
// Multipoint units (in_atm_mpt.cc): every host a /32 route whose next hop
// owns the host's circuit, made and removed with the route; the subnet
// itself rejects.
struct vpci_node;
struct rtentry;
int in_atm_rtrequest(struct iff_t *iff, void *args, uint32_t);
int in6_atm_rtrequest(struct iff_t *iff, void *args, uint32_t);
int in_atm_mpt_ifarequest(struct iff_t *iff, void *varg, uint32_t op);
// A host's next hop of a multipoint unit (inet or inet6 by the family),
// not yet attached: its own address and no circuit yet; null without
// memory.
struct rnh_t *in_atm_nhalloc(uint8_t type, struct iff_t *iff, const uint8_t *host, uint32_t index);
// A label next hop over an ATM family's next hop whose rewrite changed:
// rebuilt by the label layer and announced.
void in_atm_tag_nh_rw_update(struct rnh_t *lnh);
void in6_atm_tag_nh_rw_update(struct rnh_t *lnh);
// Rewrite kind 3 of a host's next hop: its stored link-level address with
// its circuit's replication record (0 for any other next hop).
struct iff_rewrite_args;
int in_atm_mpt_getrepl(struct iff_t *iff, struct iff_rewrite_args *a);
// The circuit of a host's next hop (null for any other next hop).
struct vpci_node *in_atm_mpt_vc(const struct rnh_t *nh);
// A host route and its circuit go (the address request's walk).
void in_atm_rtdelete(struct ifl_t *ifl, struct rtentry *rt);
// The hosts under a subnet's prefix, with their circuits, when its last
// address goes.
void in_atm_mpt_subnet_gone(struct iff_t *iff, struct rtb *rtb, const uint8_t *prefix, uint16_t plen);
// A host's multipoint record on a container unit: a slot per member link
// (the member with link index 0 in slot 0, 1 in slot 1), each with the
// member's rewrite and the cookie of the host's circuit there.
struct atm_mpslot {
	uint8_t rw[IN_ATM_RW_MAX + 1];
	uint8_t spare[3];
	uint32_t key;                // 0: no circuit
	struct ifd_t *ifd;           // the member bound, null free
	struct ifl_t *ifl;           // its unit
};
struct atm_mpinfo {
	struct atm_mpslot slot[2];
};
// The slot of a member (bound on first use), its rewrite and key, the
// member's link index (0xff: the bundle gives none); null when there is
// none to be had (logged).
struct atm_mpslot *in_atm_get_multipoint_info(struct rnh_t *nh, uint8_t **rw, uint32_t **key, struct ifd_t *member,
    struct ifl_t *member_unit, uint8_t *lidx);
void in_atm_delete_multipoint_info(struct rnh_t *nh, struct ifd_t *member);
// The family's host next hop after nh (the first when null).
struct rnh_t *in_atm_get_multipoint_intf_route_nh(struct iff_t *iff, struct rnh_t *nh);
struct rnh_t *in6_atm_get_multipoint_intf_route_nh(struct iff_t *iff, struct rnh_t *nh);
// A host next hop made unicast again and told (type 2 only, else EINVAL).
int in_atm_nhchange(struct rnh_t *nh, uint8_t type);
int in6_atm_nhchange(struct rnh_t *nh, uint8_t type);
// Around a container member's link change: op 3 closes the hosts'
// circuits on the member's unit, op 1 opens them again.
int in_atm_cont_multipoint_vc_pre_op(struct iff_t *iff, struct ifl_t *member, int op);
int in_atm_cont_multipoint_vc_post_op(struct iff_t *iff, struct ifl_t *member, int op);
int in6_atm_cont_multipoint_vc_pre_op(struct iff_t *iff, struct ifl_t *member, int op);
int in6_atm_cont_multipoint_vc_post_op(struct iff_t *iff, struct ifl_t *member, int op);
// inet6's address requests on multipoint units: the subnet rejects.
extern const struct in_tun_ops *in_atm_mp_ops6;
// Every host of the family, with its circuit, before the family goes.
void in_atm_mpt_flush(struct iff_t *iff);
// The send of a host next hop's packet on its own circuit, and the length
// of the unit's encapsulation header.
int in_atm_send(struct rnh_t *nh, struct vpci_node *vc, struct mbuf *m, int flags);
uint32_t in_atm_encap_len(const struct ifl_t *ifl);
// Whether the unit's encapsulation has a routed form (inet and inet6).
bool in_atm_encap_ok(const struct ifl_t *ifl);
bool in_atm_unit_ok(const struct ifl_t *ifl);
struct rtb *in_atm_table(struct iff_t *iff);
extern const struct in_tun_ops *in_atm_ops6;

// IPv4 on Ethernet-over-ATM units (encapsulation 41, in_atm_eoa.cc): ARP
// resolves the neighbours, the family's slots put each frame behind the
// circuit's header, the port's padding and the bridged LLC header.
struct iff_procs_t;
struct rnh_t;
struct mbuf;
extern const struct iff_procs_t in_atm_eoa_linkprocs;
int in_atm_eoa_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
int in_atm_eoa_output(struct rnh_t *nh, struct mbuf *m, int flags);
int in_atm_eoa_getl2len(struct iff_t *iff, void *, uint32_t);
int in_atm_eoa_arpoffset(struct iff_t *iff, void *, uint32_t);
int in_atm_eoa_driver_nh(struct iff_t *iff, void *, uint32_t);
int in_atm_eoa_getenaddr(struct iff_t *iff, void *args, uint32_t);
int in_atm_eoa_setrewrite(struct iff_t *iff, void *args, uint32_t);
int in_atm_eoa_setlocal(struct iff_t *iff, void *args, uint32_t);
int in_atm_eoa_getrewrite(struct iff_t *iff, void *args, uint32_t kind);
int in_atm_eoa_moutput(struct iff_t *iff, void *args, uint32_t);
int in_atm_eoa_rawoutput(struct iff_t *iff, void *args, uint32_t);
int in_atm_eoa_arpoutput(struct iff_t *iff, void *args, uint32_t);
int in_atm_eoa_ifchange(struct iff_t *iff, void *args, uint32_t unit_bits);
struct rtentry;
int in_atm_eoa_nhrewriteupdate(struct iff_t *iff, struct rtentry *rt);
// What IPv6 on the same units shares with IPv4: the opening of every
// output (the device checks, then the family rewrite with the port's
// padding into hdr, IN_ATM_EOA_HDR_MAX bytes): its length, or a negative
// errno once m is freed; the device's MAC (null without one); the send of
// a frame whose header is in place through the device, counted on the
// unit's circuit (arg: the family); and the family MTU of a request (or
// of an unconfigured MTU when r is null), E2BIG when it does not fit.
inline constexpr int IN_ATM_EOA_HDR_MAX = 44 + 14;
// IPv6 on the same units (sys/netinet6/in6_atm_eoa.cc): neighbour
// discovery's entries, the link header made on demand.
extern const struct iff_procs_t in6_atm_ether_linkprocs;
int in6_atm_eoa_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
int in_atm_eoa_out_open(struct iff_t *iff, struct mbuf *m, uint8_t *hdr);
// The family rewrite alone (with the padding): its length, -1 without one.
int in_atm_eoa_family_rewrite(const struct iff_t *iff, uint8_t *hdr);
const uint8_t *in_atm_eoa_mac(const struct iff_t *iff);
int in_atm_eoa_send(void *iff, struct mbuf *m);
// The Ethernet offsets of a unit: an offset grown by the bridged LLC
// header unless the port writes it itself (capability 32); the LLC and
// Ethernet headers' length; the destination MAC's place in a rewrite.
uint32_t add_eoa_llc_offset(struct ifd_t *ifd, uint32_t offset);
uint32_t in6_add_eoa_llc_offset(struct ifd_t *ifd, uint32_t offset);
uint32_t in6_get_eoa_llc_hdr_len(struct ifd_t *ifd);
uint32_t in6_get_dest_addr_offset(struct ifl_t *ifl);
// inet6's slots on the same units.
int in6_atm_ether_output(struct iff_t *iff, void *args, uint32_t);
int in6_atm_ether_moutput(struct iff_t *iff, void *args, uint32_t);
int in6_atm_ether_ndoutput(struct iff_t *iff, void *args, uint32_t);
int in6_atm_ether_getrewrite(struct iff_t *iff, void *args, uint32_t kind);
int in6_atm_ether_ifchange(struct iff_t *iff, void *args, uint32_t unit_bits);
int in6_atm_ether_setrewrite(struct iff_t *iff, void *args, uint32_t);
int in6_atm_ether_setlocal(struct iff_t *iff, void *args, uint32_t);
int in6_atm_ether_driver_nh(struct iff_t *iff, void *nh, uint32_t op);
int in6_atm_ether_is_mcast(struct iff_t *iff, void *mac, uint32_t);
int in6_atm_ether_getl2len(struct iff_t *iff, void *, uint32_t);
// A neighbour entry of the family whose rewrite took a new circuit
// header, told to the clients: 1, else 0.
int in6_atm_eoa_nhrewriteupdate(struct iff_t *iff, struct rtentry *rt);
struct iff_req;
int in_atm_eoa_mtu(struct ifl_t *ifl, const struct iff_req *r, uint32_t *out);

#endif
