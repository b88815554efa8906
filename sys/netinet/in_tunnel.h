#ifndef _NETINET_IN_TUNNEL_H_
#define _NETINET_IN_TUNNEL_H_
// The inet families of point-to-point tunnel units (GRE, IP-IP): what
// they share (the next-hop request also serves the inet6 ones). Each kind gives its unicast output and, optionally, the
// forwarding flags of its next hops.
#include "sys/net/nexthop/rnh.h"
#include "sys/sys/types.h"

struct iff_t;
struct mbuf;
struct rnh_t;
struct rtb;
struct rtentry;
struct if_tunnel_dest;
struct sockaddr;
struct ifa_t;

struct in_tun_ops {
	rnh_output_t output;
	void (*fwd_flags)(struct rnh_t *nh);   // null: none
	bool subnet_nhs;   // a destination prefix also gets broadcast and network next hops
	uint8_t af = 2;    // the family of the next hops (inet; 28 for inet6 next-hop requests)
	// inet6 addresses (sys/netinet6/in6_tunnel.cc): a destination next hop
	// on a unit that is not point to point rejects, and every destination
	// next hop carries its prefix as its socket address (st units).
	bool multipoint_reject = false;
	// inet: the local address's next hop when not in_nhlocal's (services
	// redirect units send it to the card); null: in_nhlocal.
	int (*local_nh)(uint32_t addr, struct iff_t *iff, struct rnh_t **out, struct ifa_t *owner) = nullptr;
	// inet: the address flags a new record keeps (0: those a change sets)
	uint16_t ifa_add_mask = 0;
	// the next hops are numbered in the public range whatever the
	// family's table (multilink bundles)
	bool public_scope = false;
	// inet6: an add's failed address check or record is logged as this
	// caller's (null: not logged)
	const char *who = nullptr;
};

// Slot 2: the family's one unicast next hop, made on first use (inet or
// inet6, by the ops).
int in_tun_nhrequest(struct iff_t *iff, void *args, const struct in_tun_ops *ops);
// Slot 2 of a kind whose labelled requests the label layer serves over
// the family's one next hop (h: the kind's label hooks; EOPNOTSUPP for a
// label request while none are set); uflags: the request's first word is
// ORed into the next hop handed out.
struct tun_tag_hooks_t;
int in_tun_tag_nhrequest(struct iff_t *iff, void *args, const struct in_tun_ops *ops,
    const struct tun_tag_hooks_t *h, bool uflags = false);
// Slot 7 of the same kinds: a label next hop goes back to the label layer
// (its result), any other is released with the label next hops made over
// it (release: the kind's own release of it).
int in_tun_tag_nhfree(struct iff_t *iff, struct rnh_t *nh, const struct tun_tag_hooks_t *h,
    int (*release)(struct iff_t *, void *, uint32_t));
// Slot 6: address requests in the family's table (null: EINVAL).
int in_tun_ifarequest(struct iff_t *iff, struct rtb *rtb, void *varg, uint32_t op, const struct in_tun_ops *ops);
// An address record of the request's prefix length and changeable
// flags (null without memory), and a change of those flags, announced.
struct in_ifareq;
struct in_ifaddr;
struct in_ifaddr *in_tun_ifa_alloc(struct iff_t *iff, const struct in_ifareq *r);
void in_tun_ifa_change(struct iff_t *iff, const struct in_ifareq *r, struct ifa_t *ifa);
// The end of an address add: the local address's /32 route to its local
// next hop (when it has one), the record linked, *arg's result (ENOMEM,
// nothing linked, when the route cannot be had); and the undo of both.
struct in_addrs;
struct ifa_op_arg;
int in_tun_ifa_finish(struct rtb *rtb, struct iff_t *iff, struct in_ifaddr *ia, const struct in_addrs *a,
    struct ifa_op_arg *arg);
void in_tun_local_undo(struct rtb *rtb, struct iff_t *iff, struct in_ifaddr *ia);
// An address of the family unlinked, its next hops and routes undone and
// the record freed.
void in_tun_ifa_delete(struct rtb *rtb, struct iff_t *iff, struct ifa_t *ifa);
// Whether the unit already routes this destination prefix (a destination
// route of type 7 or 10 of exactly plen bits).
bool in_tun_dest_routed(struct rtb *rtb, uint16_t plen, const uint8_t *key, uint32_t ifl_index);
// The route type of the family's destination routes: down or up.
uint8_t in_tun_dest_type(const struct iff_t *iff);
// Retypes every destination route of the family after its down bit moved.
void in_tun_retype_dests(struct iff_t *iff, struct rtb *rtb);
// The outbound features of the family, then the template of hdrlen bytes
// in front of the packet, or of each fragment when it exceeds the family
// MTU: 0 and the chain (null when a feature took the packet), or an error
// with the packet consumed.
int in_tun_encap(struct iff_t *iff, struct mbuf *m, int frag_flags, uint32_t hdrlen, const uint8_t *hdr,
    struct mbuf **list);
// IPv6 (sys/netinet6/in6_tunnel.cc): the template of hdrlen bytes in front
// of the packet, or of each fragment when the path MTU asks for them: 0
// and the chain, or an error with the packet consumed.
int in6_tun_encap(struct iff_t *iff, struct mbuf *m, uint32_t hdrlen, const uint8_t *hdr, struct mbuf **list);
// The inner IPv6 packet's traffic class.
uint8_t in6_tun_tclass(const struct mbuf *m);
// The configuration of a family with no media part of its own (VPN and
// secure tunnel units): add (settable flags, table id, MTU add_mtu gives,
// filters, attach), change (flags, with change_mtu a non-zero MTU asked
// for, filters; announced when anything changed) and delete (its own next
// hop released first); other operations EOPNOTSUPP. arg->result is the
// family.
struct ifl_t;
struct in_tun_family_kind {
	const struct iff_procs_t *procs4, *procs6;
	uint32_t (*add_mtu)(struct ifl_t *ifl, const struct iff_req *r);
	bool change_mtu;
	uint32_t rec_size = 0;   // a record with a media part behind the family (0: none)
	// a change that differs puts the settable flags asked for in place of
	// the whole set (none kept)
	bool replace_flags = false;
};
int in_tun_family_config(const struct in_tun_family_kind *k, struct ifl_t *ifl, struct iff_t *iff, int op,
    void *varg, uint8_t af);
// The next hops of secure tunnel units' inet and inet6 families: no link
// header, to the st device (sys/netinet/in_st.cc); their inet6 address
// requests (sys/netinet6/in6_st.cc).
int in_st_output(struct rnh_t *nh, void *m, int flags);
int in6_st_output(struct rnh_t *nh, void *m, int flags);
int in6_st_ifarequest(struct iff_t *iff, void *varg, uint32_t op);
// The inet and inet6 families of VPN tunnel units (sys/netinet/in_vt.cc),
// from the vt unit's family hook.
int in_vt_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
// Its slots 2 and 7: the family's next hop (a label request's next hop
// over it), the request's first word ORed into the one handed out; a
// label next hop back to the label layer.
int in_vt_nhrequest(struct iff_t *iff, void *args, uint32_t v);
int in_vt_nhfree(struct iff_t *iff, void *nh, uint32_t v);
int in6_vt_nhfree(struct iff_t *iff, void *nh, uint32_t v);
int in6_vt_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg);
// The tunnel destination of a clone route a path-MTU report may lower:
// null for a decapsulating one, a route of another kind, or when a unit
// of the destination other than its encapsulating one refuses reports.
struct if_tunnel_dest *in_tunnel_report_dest(struct rtentry *rt);
// An ICMP fragmentation-needed report about a tunnel destination lowers
// its path MTU, not below floor; nothing while disabled.
void in_tunnel_ctlinput(int cmd, struct sockaddr *sa, void *arg, bool enabled, uint32_t floor);

#endif
