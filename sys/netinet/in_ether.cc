// IPv4 on Ethernet units: the family configuration, the procedure tables
// of plain and PPPoE-encapsulated units, and the link slots the address
// resolution and the forwarding-engine download call.
#include "sys/netinet/in_ether.h"
#include "sys/net/media/if_vlan.h"

#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_unnum.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_lt.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netinet/in_ether_output.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/in_vlan.h"
#include "sys/net/if/hw_token.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t ENCAPS_PPPOE = 62;
constexpr uint32_t IFF_HI_BCAST_TOKEN = 0x400000;   // high flag word: broadcast next hops take tokens
constexpr uint32_t RNH_F_BCAST_TOKEN = 0x800000;    // rnh_uflags of a full-shape broadcast next hop
constexpr uint8_t RTCB_ROUTE = 2, RTCB_ADDR = 8;
constexpr int MAX_WATCHERS = 4;
constexpr uint32_t REPL_NAME_MAX = ETHER_REPL_MAX - 18;

in_ether_nh_watcher_t watchers[MAX_WATCHERS];
int nwatchers;
uint8_t ether_repl_buf[ETHER_REPL_MAX];

const uint8_t *dev_mac(const struct ifd_t *ifd)
{
	return ether_station_mac(ifd);
}

const struct ifl_t *unit_of(const struct iff_t *iff) { return iff != nullptr ? iff->iff_ifl : nullptr; }

// The address of a next hop's socket address, dotted, for the log.
void nh_addr_text(const struct rnh_t *nh, char *buf, uint32_t len)
{
	const uint8_t *a = nh->rnh_addr + 4;
	snprintf(buf, len, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
}

// The rewrite area of a next hop: its ARP entry, or null when the next
// hop is none of ARP's.
struct arpnh *rewrite_of(struct rnh_t *nh)
{
	return nh != nullptr && arp_is_entry(nh) ? arpnh_of(nh) : nullptr;
}

// Where the Ethernet header starts inside an entry's rewrite.
uint32_t ether_start(const struct arpnh *an)
{
	return an->an_mac_offset & ~1u;
}

// The unit's own tags (its VLAN tag record), false for an untagged unit.
// No device here rewrites both tags of a dual-tagged unit.
bool unit_tags(const struct iff_t *iff, struct in_ether_tags *t)
{
	const struct ifl_t *ifl = unit_of(iff);
	// a logical tunnel unit's record is its link address: its frames take
	// their tag from lt_ether_hdr_build
	if (ifl != nullptr && lt_unit(const_cast<struct ifl_t *>(ifl)) != nullptr)
		return false;
	const auto *v = ifl != nullptr ? reinterpret_cast<const struct ether_vtag *>(ifl->ifl_vtag) : nullptr;
	if (v == nullptr || be16dec(v->outer_vid) == ETHER_VID_NONE)
		return false;
	uint16_t n = be16dec(v->tag_count);
	t->count = (uint8_t)(n > 2 ? 2 : n);
	t->tpid[0] = be16dec(v->outer_tpid) != 0 ? be16dec(v->outer_tpid) : ETHERTYPE_VLAN;
	t->vid[0] = be16dec(v->outer_vid);
	t->tpid[1] = be16dec(v->inner_tpid) != 0 ? be16dec(v->inner_tpid) : ETHERTYPE_VLAN;
	t->vid[1] = be16dec(v->inner_vid);
	t->dual = 0;
	return true;
}

// The length of the header put_tags writes.
uint32_t header_len(const struct in_ether_tags *t)
{
	if (t == nullptr)
		return ETHER_HDR_LEN;
	return t->count == 2 && t->dual ? 22 : 18;
}

// Tags and stored length of a rewrite on a device that is not IRB: the
// header ends after the tags with the ether type.
uint32_t put_tags(uint8_t *eh, const struct in_ether_tags *t, uint16_t type = ETHERTYPE_IP)
{
	uint32_t off = 12;
	auto tag = [&](int i) {
		be16enc(eh + off, t->tpid[i]);
		be16enc(eh + off + 2, t->vid[i]);
		off += 4;
	};
	if (t != nullptr && t->count == 2 && t->dual) {
		tag(0);
		tag(1);
	} else if (t != nullptr) {
		tag(t->count == 2 ? 1 : 0);
	}
	be16enc(eh + off, type);
	return header_len(t);
}

} // namespace

uint32_t in_ether_unit_header(const struct iff_t *iff, uint8_t *eh, const uint8_t *dst, const uint8_t *src,
    uint16_t type)
{
	if (iff != nullptr && iff->iff_ifl != nullptr && lt_unit(iff->iff_ifl) != nullptr)
		return in_lt_unit_header(iff->iff_ifl, nullptr, eh, dst, type, nullptr);
	struct in_ether_tags own;
	const struct in_ether_tags *tags = unit_tags(iff, &own) ? &own : nullptr;
	memcpy(eh, dst, ETHER_ADDR_LEN);
	if (src != nullptr)
		memcpy(eh + ETHER_ADDR_LEN, src, ETHER_ADDR_LEN);
	else
		memset(eh + ETHER_ADDR_LEN, 0, ETHER_ADDR_LEN);
	return put_tags(eh, tags, type);
}

int in_ether_setrewrite(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct in_ether_setrewrite_args *>(args);
	struct arpnh *an = a != nullptr ? rewrite_of(a->nh) : nullptr;
	if (an == nullptr || a->lladdr == nullptr)
		return 0;
	uint32_t cap = arpnh_l2cap(an);
	if (an->an_l2len != 0) {
		// Only the destination changes on a resolved entry.
		uint32_t at = ether_start(an);
		if (at + ETHER_ADDR_LEN > cap)
			return 0;
		uint8_t *eh = an->an_l2rewrite + at;
		if (memcmp(eh, a->lladdr, ETHER_ADDR_LEN) == 0)
			return 0;
		if (a->nh->rnh_llinfo != nullptr && a->nh->rnh_addr != nullptr) {
			char buf[16];
			nh_addr_text(a->nh, buf, sizeof(buf));
			log(LOG_INFO, "KERN_ARP_ADDR_CHANGE: arp info overwritten for %s from %6D to %6D\n", buf, eh, ":",
			    a->lladdr, ":");
		} else {
			log(LOG_INFO, "KERN_ARP_ADDR_CHANGE: arp info overwritten from %6D to %6D\n", eh, ":", a->lladdr, ":");
		}
		memcpy(eh, a->lladdr, ETHER_ADDR_LEN);
		return 1;
	}
	// Without tags from the caller, the unit's own.
	struct in_ether_tags own;
	const struct in_ether_tags *tags = a->tags != nullptr ? a->tags : unit_tags(iff, &own) ? &own : nullptr;
	// A fresh string must fit the room the entry was made with.
	if (cap < header_len(tags)) {
		log(LOG_ERR, "%s: no room for the rewrite (%u bytes)\n", "in_ether_setrewrite", cap);
		return 0;
	}
	an->an_mac_offset = 0;
	uint8_t *eh = an->an_l2rewrite;
	memcpy(eh, a->lladdr, ETHER_ADDR_LEN);
	struct in_ether_getenaddr_args src = {};
	(void)in_ether_getenaddr(iff, &src, 0);
	if (src.out != nullptr)
		memcpy(eh + 6, src.out, ETHER_ADDR_LEN);
	else
		memset(eh + 6, 0, ETHER_ADDR_LEN);
	an->an_l2len = (uint8_t)put_tags(eh, tags);
	return 1;
}

int in_ether_setlocal(struct iff_t *, void *args, uint32_t)
{
	auto *a = static_cast<struct in_ether_setlocal_args *>(args);
	struct arpnh *an = a != nullptr ? rewrite_of(a->nh) : nullptr;
	if (an != nullptr && a->lladdr != nullptr && an->an_l2len != 0 && arpnh_l2cap(an) >= 12)
		memcpy(an->an_l2rewrite + 6, a->lladdr, ETHER_ADDR_LEN);
	return 0;
}

int ether_repl_rewrite(uint8_t *buf, const uint8_t *mac)
{
	memset(buf, 0, ETHER_REPL_MAX);
	uint32_t namelen = 0;   // a layer-2 unit's name belongs to IRB next hops only
	uint32_t total = 18 + namelen;
	buf[0] = (uint8_t)total;
	buf[1] = 18;
	buf[8] = 6;
	buf[9] = (uint8_t)namelen;
	buf[10] = 6;
	if (mac != nullptr)
		memcpy(buf + 12 + namelen, mac, ETHER_ADDR_LEN);
	static_assert(REPL_NAME_MAX == 58, "the name field of the replication rewrite");
	return (int)total;
}

int in_ether_getrewrite(struct iff_t *, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (a == nullptr)
		return 0;
	struct rnh_t *nh = const_cast<struct rnh_t *>(a->nh);
	if (kind != 3) {
		// The whole string and the engines' part are ARP's to answer.
		const uint8_t *p = nullptr;
		int n = nh != nullptr ? arp_getrewrite(nh, (int)kind, &p, nullptr) : 0;
		if (n <= 0 || p == nullptr)
			return 0;
		if (a->buf != nullptr)
			memcpy(a->buf, p, (uint32_t)n < a->cap ? (uint32_t)n : a->cap);
		return n;
	}
	if (nh == nullptr || (nh->rnh_type != IN_NH_DISCARD && nh->rnh_type != RNH_UNICAST))
		return 0;
	struct arpnh *an = rewrite_of(nh);
	bool have = an != nullptr && an->an_l2len != 0 && ether_start(an) + ETHER_ADDR_LEN <= arpnh_l2cap(an);
	uint32_t total = (uint32_t)ether_repl_rewrite(ether_repl_buf, have ? an->an_l2rewrite + ether_start(an) : nullptr);
	if (a->buf != nullptr)
		memcpy(a->buf, ether_repl_buf, total < a->cap ? total : a->cap);
	return (int)total;
}

int in_ether_p2p_getrewrite(struct iff_t *iff, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	const struct ifl_t *ifl = unit_of(iff);
	if (ifl == nullptr || ifl->ifl_encaps != ENCAPS_PPPOE) {
		log(LOG_ERR, "%s  Valid only for pppoe encap \n", "in_ether_p2p_getrewrite");
		return 0;
	}
	if (kind == 3) {
		log(LOG_ERR, "%s IFFP_GETREPLICATION not implemented!\n", "in_ether_p2p_getrewrite");
		return 0;
	}
	if (kind != 2 || a == nullptr || a->nh == nullptr || a->nh->rnh_type != RNH_UNICAST)
		return 0;
	// The Ethernet header, then the PPPoE session header and PPP protocol.
	uint32_t len = 22;
	// The family-specific area follows the common part; never read past
	// what the next hop has.
	if (a->nh->rnh_size < sizeof(struct rnh_t) + len)
		return 0;
	if (a->buf != nullptr)
		memcpy(a->buf, reinterpret_cast<const uint8_t *>(a->nh) + sizeof(struct rnh_t), len < a->cap ? len : a->cap);
	return (int)len;
}

int in_ether_getl2len(struct iff_t *iff, void *tags, uint32_t)
{
	struct in_ether_tags own;
	auto *t = tags != nullptr ? static_cast<const struct in_ether_tags *>(tags) : unit_tags(iff, &own) ? &own : nullptr;
	return t != nullptr && t->count == 2 && t->dual ? 22 : 18;
}

int in_ether_arpoffset(struct iff_t *, void *args, uint32_t)
{
	auto *a = static_cast<struct in_ether_arpoffset_args *>(args);
	if (a == nullptr || a->l2_ifl == 0)
		return 0;
	if (a->tags == nullptr)
		return ETHER_HDR_LEN;
	return a->tags->count == 2 ? 22 : 18;
}

int in_ether_getenaddr(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct in_ether_getenaddr_args *>(args);
	if (a == nullptr)
		return EINVAL;
	const struct ifl_t *ifl = unit_of(iff);
	a->out = ifl != nullptr ? dev_mac(ifl->ifl_dev) : nullptr;
	return a->out != nullptr ? 0 : ENOENT;
}

const uint8_t *in_ether_enaddr_of(struct iff_t *iff)
{
	iff_proc_t fn = iffp_slot(iff, IFFP_GETENADDR);
	struct in_ether_getenaddr_args a = {};
	return fn != nullptr && fn(iff, &a, 0) == 0 ? a.out : nullptr;
}

int ether_nh_token_work(struct iff_t *iff, struct rnh_t *nh, uint32_t op, bool inet6)
{
	int err = 0;
	const struct hw_token_procs_t *hp = hw_token_procs;
	uint8_t type = nh->rnh_type;
	bool bcast_token = iff != nullptr && ((uint32_t)(iff->iff_flags >> 32) & IFF_HI_BCAST_TOKEN) != 0;
	// IPv6 reject entries are held ones: a token on change, none on add.
	bool held = type == RNH_HOLD || (inet6 && type == IN_NH_REJECT);
	if (hp == nullptr || !(type == RNH_UNICAST || held || type == IN_NH_BCAST))
		return 0;
	if (qzv_kernel_caps[QZV_CAP_ISREP0]) {
		// On a replica only the writer of the matching request takes tokens.
		struct rnh_rtcb *cb = rnh_current_rtcb();
		uint8_t want = (type == IN_NH_BCAST || (type == RNH_UNICAST && (nh->rnh_uflags & RNH_F_BCAST_TOKEN)))
		    ? RTCB_ADDR
		    : RTCB_ROUTE;
		if (cb == nullptr || cb->rtcb_type != want)
			return 0;
	}
	uint32_t tok = nh->rnh_hw_id;
	if (type == IN_NH_BCAST && !bcast_token) {
		// no token work for broadcast next hops of this family
	} else if (op == RNH_OP_ADD) {
		auto fn = type == IN_NH_BCAST ? hp->rnh_bcast_alloc_hw_token
					      : type == RNH_UNICAST ? hp->rnh_uc_alloc_hw_token : nullptr;
		if (fn != nullptr && (err = fn(nh, &tok, 0)) == 0)
			nh->rnh_hw_id = tok;
	} else if (op == RNH_OP_CHANGE) {
		auto fn = type == IN_NH_BCAST ? hp->rnh_bcast_change_hw_token : hp->rnh_uc_change_hw_token;
		if (fn != nullptr && (err = fn(nh, &tok, 0)) == 0)
			nh->rnh_hw_id = tok;
	} else if (op == RNH_OP_DELETE) {
		if (type == IN_NH_BCAST)
			err = hp->rnh_bcast_free_hw_token != nullptr
			    ? hp->rnh_bcast_free_hw_token(nh, (int)op, (uint32_t)(iff->iff_flags >> 32))
			    : 0;
		else
			err = hp->rnh_uc_free_hw_token != nullptr ? hp->rnh_uc_free_hw_token(nh) : 0;
	}
	return err;
}

int in_ether_driver_nh(struct iff_t *iff, void *varg, uint32_t op)
{
	auto *nh = static_cast<struct rnh_t *>(varg);
	if (nh == nullptr)
		return EINVAL;
	int err = ether_nh_token_work(iff, nh, op, false);
	if (err == 0)
		for (int i = 0; i < nwatchers; i++)
			watchers[i]((int)op, nh);
	return err;
}

int in_ether_nh_watcher_register(in_ether_nh_watcher_t w)
{
	if (w == nullptr || nwatchers >= MAX_WATCHERS)
		return 0;
	watchers[nwatchers++] = w;
	return 1;
}

int in_ether_nh_watcher_unregister(in_ether_nh_watcher_t w)
{
	for (int i = 0; i < nwatchers; i++)
		if (watchers[i] == w) {
			for (int j = i + 1; j < nwatchers; j++)
				watchers[j - 1] = watchers[j];
			watchers[--nwatchers] = nullptr;
			return 1;
		}
	return 0;
}

uint32_t in_ether_payload(const struct ifl_t *ifl)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (const struct ether_dev *ed = ether_dev_of(ifd))
		return ed->ed_mtu;
	// A port of the engines: what its media MTU leaves after the link
	// header (a jumbo port carries jumbo families).
	const struct ifmedia_t *m = ifd != nullptr ? &ifd->ifd_media : nullptr;
	if (m != nullptr && m->ifm_hdrlen != 0 && m->ifm_mtu > m->ifm_hdrlen)
		return m->ifm_mtu - m->ifm_hdrlen;
	return ETHER_MTU;
}

int in_ether_ifchange(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_ifchange_args *>(args);
	// A new station address: resolved entries were built with the old one
	// as their source, and the neighbours still hold the old one for us.
	if (a != nullptr && (a->dev_bits & 0x8) && iff != nullptr)
		arp_ifaddrchange(iff);
	// Device MTU: a smaller payload lowers the family's, a larger one never
	// raises it. State changes are ARP's announcements.
	if (a != nullptr && (a->dev_bits & 0x4) && iff != nullptr) {
		uint32_t size = in_ether_payload(iff->iff_ifl);
		if (size < iff->iff_mtu) {
			iff->iff_mtu = size;
			iff_change(iff);
		}
	}
	return 0;
}

// Slots 1 to 3, 7 and 9 (the link-layer multicast filter) are ARP's; the
// address request is the medium's (ARP's, or the VLAN units' below).
constexpr struct iff_procs_t in_ether_link_table(iff_proc_t ifarequest)
{
	return iff_procs_make(IFFP_F_IPV4_LINK, {
		{ IFFP_NHRESOLVE, arp_slot_nhresolve }, { IFFP_NHREQUEST, arp_slot_nhrequest },
		{ IFFP_RTREQUEST, arp_slot_rtrequest }, { IFFP_MOUTPUT, in_ether_slot_moutput },
		{ IFFP_RAWOUTPUT, in_ether_slot_rawoutput }, { IFFP_IFAREQUEST, ifarequest },
		{ IFFP_NHFREE, arp_slot_nhfree }, { IFFP_GETREWRITE, in_ether_getrewrite },
		{ IFFP_MFILTER, arp_slot_mfilter }, { IFFP_IFCHANGE, in_ether_ifchange },
		{ IFFP_OUTPUT, in_ether_slot_output }, { IFFP_ARPOUTPUT, in_ether_slot_arpoutput },
		{ IFFP_SETREWRITE, in_ether_setrewrite }, { IFFP_SETLOCAL, in_ether_setlocal },
		{ IFFP_ARPOFFSET, in_ether_arpoffset }, { IFFP_DRIVER_NH, in_ether_driver_nh },
		{ IFFP_GETENADDR, in_ether_getenaddr }, { IFFP_GETL2LEN, in_ether_getl2len },
	});
}

constinit const struct iff_procs_t in_ether_linkprocs = in_ether_link_table(arp_ifarequest);

// VLAN units: ARP's address requests, but no host (/32) address.
int in_vlan_ifarequest(struct iff_t *iff, void *arg, uint32_t op)
{
	struct in_ifareq r;
	if ((op == IFR_ADD || op == IFR_CHANGE) && in_ifareq_decode(arg, op, &r) == 0 && r.plen == 32)
		return EOPNOTSUPP;
	return arp_ifarequest(iff, arg, op);
}

// VLAN units: the driver hook keeps each next hop's sub-next-hop.
constexpr struct iff_procs_t in_vlan_link_table()
{
	struct iff_procs_t t = in_ether_link_table(in_vlan_ifarequest);
	t.slot[IFFP_DRIVER_NH] = in_vlan_driver_nh;
	t.slot[IFFP_SUBNH_CHANGE] = in_vlan_subnh_slot;
	t.slot[IFFP_OUTPUT] = in_vlan_slot_output;
	t.slot[IFFP_MOUTPUT] = in_vlan_slot_moutput;
	t.slot[IFFP_RAWOUTPUT] = in_vlan_slot_rawoutput;
	t.slot[IFFP_ARPOUTPUT] = in_vlan_slot_arpoutput;
	t.slot[IFFP_SETREWRITE] = in_vlan_setrewrite;
	t.slot[IFFP_SETLOCAL] = in_vlan_setlocal;
	t.slot[IFFP_GETENADDR] = in_vlan_getenaddr;
	t.slot[IFFP_GETL2LEN] = in_vlan_getl2len;
	t.slot[IFFP_GETREWRITE] = in_vlan_getrewrite;
	t.slot[IFFP_IFCHANGE] = in_vlan_ifchange;
	t.slot[IFFP_ARPOFFSET] = in_vlan_arpoffset;
	return t;
}

constinit const struct iff_procs_t in_vlan_linkprocs = in_vlan_link_table();

// The rewrite slot and the same link tail as in_ether_linkprocs.
constinit const struct iff_procs_t in_ether_p2p_procs = iff_procs_make(IFFP_F_IPV4_LINK, {
	{ IFFP_GETREWRITE, in_ether_p2p_getrewrite }, { IFFP_OUTPUT, in_ether_slot_output },
	{ IFFP_ARPOUTPUT, in_ether_slot_arpoutput }, { IFFP_SETREWRITE, in_ether_setrewrite },
	{ IFFP_SETLOCAL, in_ether_setlocal }, { IFFP_ARPOFFSET, in_ether_arpoffset },
	{ IFFP_DRIVER_NH, in_ether_driver_nh }, { IFFP_GETENADDR, in_ether_getenaddr },
	{ IFFP_GETL2LEN, in_ether_getl2len },
});

namespace {

uint32_t family_mtu(const struct ifl_t *ifl, uint32_t mtu)
{
	uint32_t payload = in_ether_payload(ifl);
	return mtu != 0 && mtu < payload ? mtu : payload;
}

// The donor's address a request names: its local prefix has the given
// length and begins with the given bytes.
struct ifa_t *donor_addr_of(struct iff_t *d, const struct in_ether_donor &dn)
{
	for (struct ifa_t *a = d->iff_addrs; a != nullptr; a = a->ifa_next) {
		struct ifa_prefix p;
		if (ifa_prefix_get(a, IFA_NH_LOCAL, &p) && p.addr != nullptr && p.plen == dn.plen &&
		    memcmp(p.addr, dn.addr, (dn.plen + 7) / 8) == 0)
			return a;
	}
	return nullptr;
}

// The platform's own IPv4 procedures of a unit, null when it has none.
const struct iff_procs_t *platform_link_procs(struct ifl_t *ifl)
{
	if (ifl == nullptr || wpf == nullptr || wpf->props == nullptr || wpf->props->iff_procs_hook == nullptr)
		return nullptr;
	return wpf->props->iff_procs_hook(ifl, AF_INET_FAMILY, nullptr);
}

// ARP's tables: a family of one keeps its ARP state.
bool arp_linked(const struct iff_t *iff, struct ifl_t *ifl)
{
	return iff->iff_procs == &in_ether_linkprocs || iff->iff_procs == &in_vlan_linkprocs ||
	    iff->iff_procs == platform_link_procs(ifl);
}


int family_add(struct ifl_t *ifl, uint32_t mtu, uint64_t flags, uint16_t rtbid, const struct in_ether_donor *dn,
    struct iff_t **out)
{
	// A named donor must exist, and so must its named address, before
	// anything is made.
	bool unnum = dn != nullptr && dn->ifl != 0;
	struct ifa_t *pref = nullptr;
	if (unnum) {
		struct iff_t *d = iff_get_by_index(AF_INET_FAMILY, dn->ifl);
		if (d == nullptr || d->iff_af != AF_INET_FAMILY)
			return ENXIO;
		if (dn->plen != 0 && (pref = donor_addr_of(d, *dn)) == nullptr)
			return ENXIO;
	}
	auto *iff = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
	auto *media = static_cast<struct in_ether_media *>(
	    iff != nullptr ? malloc(sizeof(struct in_ether_media), M_IFFAMILY, M_NOWAIT | M_ZERO) : nullptr);
	auto *un = static_cast<struct iff_un *>(
	    media != nullptr && unnum ? malloc(sizeof(struct iff_un), M_IFFAMILY, M_NOWAIT | M_ZERO) : nullptr);
	if (media == nullptr || (unnum && un == nullptr)) {
		free(media, M_IFFAMILY);
		free(iff, M_IFFAMILY);
		return ENOMEM;
	}
	iff->iff_state = IFF_STATE_ETHER;
	iff->iff_media = media;
	iff->iff_procs = ifl->ifl_encaps == ENCAPS_PPPOE ? &in_ether_p2p_procs
	    : vlan_is_vlan_ifl(ifl)			 ? &in_vlan_linkprocs
							 : &in_ether_linkprocs;
	// A platform may give a linked unit ARP's procedures with slots of its own.
	if (iff->iff_procs == &in_ether_linkprocs)
		if (const struct iff_procs_t *own = platform_link_procs(ifl))
			iff->iff_procs = own;
	iff->iff_mtu = family_mtu(ifl, mtu);
	iff->iff_flags = (iff_flags_settable(flags) & ~IFF_F_UNNUMBERED) | (unnum ? IFF_F_UNNUMBERED : 0);
	iff->iff_af = AF_INET_FAMILY;
	iff->iff_rtbid = rtbid;
	if (unnum) {
		// The donor's address is the preferred source; the unnumbered
		// layer clears it when the donor loses it.
		media->donor_ifl = dn->ifl;
		media->borrower = (uint8_t)dn->arp_any;
		un->iff_un_donor_idx = dn->ifl;
		un->iff_un_arp_any = dn->arp_any;
		un->iff_un_pref_src = pref;
		iff->iff_unnum = un;
	}
	bool linked = arp_linked(iff, ifl);
	int err = linked ? arp_iffattach(ifl, iff) : iff_attach(ifl, iff);
	if (err == 0 && unnum && (err = iff_unnum_attach(iff, iff_unnum_handle_donor_ifa_update)) != 0) {
		if (linked) {
			(void)arp_iffdetach(iff);
		} else {
			iff_remove(iff);
			iff_detach(iff);
		}
	}
	if (err != 0) {
		free(un, M_IFFAMILY);
		free(media, M_IFFAMILY);
		free(iff, M_IFFAMILY);
		return err;
	}
	*out = iff;
	return 0;
}

int family_change(struct iff_t *iff, uint32_t mtu, uint64_t flags, const struct in_ether_donor *dn)
{
	uint64_t set = iff_flags_settable(flags);
	if ((set ^ iff->iff_flags) & IFF_F_UNNUMBERED) {
		log(LOG_ERR, "%s: changing unnumbered flag is catastrophic\n", "in_ether_iffconfig");
		return EOPNOTSUPP;
	}
	if (dn != nullptr && dn->arp_any_set && iff->iff_unnum != nullptr) {
		static_cast<struct in_ether_media *>(iff->iff_media)->borrower = (uint8_t)dn->arp_any;
		iff->iff_unnum->iff_un_arp_any = dn->arp_any;
	}
	uint32_t m = family_mtu(iff->iff_ifl, mtu);
	if (m == iff->iff_mtu && (uint32_t)iff->iff_flags == (uint32_t)set &&
	    (uint32_t)(iff->iff_flags >> 32) == (uint32_t)(set >> 32))
		return 0;
	return arp_iffchange(iff, m, set | iff_flags_kept(iff->iff_flags));
}

} // namespace

int in_ether_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags,
    uint16_t rtbid, struct iff_t **out, const struct in_ether_donor *donor)
{
	if ((op == IFR_ADD || op == IFR_CHANGE) && mtu >= 1 && mtu <= 63)
		return EINVAL;
	switch (op) {
	case IFR_ADD:
		if (ifl == nullptr || out == nullptr)
			return EINVAL;
		*out = nullptr;
		return family_add(ifl, mtu, flags, rtbid, donor, out);
	case IFR_CHANGE:
		if (iff == nullptr)
			return EINVAL;
		if (out != nullptr)
			*out = iff;
		return family_change(iff, mtu, flags, donor);
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		arp_stop_announce(iff);
		rnh_iff_own_nh_release(iff);
		if (iff->iff_unnum != nullptr) {
			(void)iff_unnum_cleanup_nhs_table(iff);
			(void)iff_unnum_detach(iff);
		}
		if (arp_linked(iff, iff->iff_ifl)) {
			(void)arp_iffdetach(iff);
		} else {
			iff_remove(iff);
			iff_detach(iff);
		}
		free(iff->iff_unnum, M_IFFAMILY);
		free(iff->iff_media, M_IFFAMILY);
		free(iff, M_IFFAMILY);
		if (out != nullptr)
			*out = nullptr;
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

int in_ether_iffinfo(int op, struct iff_t *iff, struct iff_info_builder *b)
{
	(void)arp_iffinfo(op, iff, b);
	if (iff != nullptr && (iff->iff_flags & IFF_F_UNNUMBERED))
		(void)unnum_ether_iffinfo(op, iff, b);
	return 0;
}
