// The ISO family on Ethernet units: its configuration, the 802.2 LLC
// framing of ISO PDUs (FE FE 03, the 802.3 length or 0x8870 above 1500
// bytes), and the link-level address of a received frame handed to the
// daemons with it.
#include "sys/net/if/if.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/netinet/in_ether.h"
#include "sys/net/media/if_sul.h"
#include "sys/net/media/if_vlan.h"
#include "sys/net/tree/patricia.h"
#include "sys/net/tunnel/if_lt.h"
#include "sys/netiso/clnp.h"
#include "sys/netiso/esis.h"
#include "sys/netiso/iso_var.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/nettag/tag.h"
#include "sys/sys/systm.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"

MALLOC_DECLARE(M_ISONH);

constexpr int NH_KEY_LEN = 12;        // unit index, MAC, two zero bytes

struct iso_ether_nh_node {
	struct patnode node;
	uint8_t key[NH_KEY_LEN];
	struct rnh_t *nh;
};

namespace {

constexpr int ETHER_HDR = 14, LLC_LEN = 3, ETHER_MAX_LLC = 1500;
constexpr uint16_t ETHERTYPE_JUMBO_LLC = 0x8870, ETHERTYPE_VLAN_ = 0x8100;

uint32_t family_mtu(const struct ifl_t *ifl, uint32_t requested)
{
	const uint32_t payload = in_ether_payload(ifl);
	const uint32_t cap = payload > LLC_LEN ? payload - LLC_LEN : 0;
	return requested != 0 && requested < cap ? requested : cap;
}

// The 802.3 length of a PDU of len bytes behind LLC.
uint16_t llc_length(int len)
{
	const int l = len + LLC_LEN;
	return (uint16_t)(l > ETHER_MAX_LLC ? ETHERTYPE_JUMBO_LLC : l);
}

// The unit's link header (its VLAN tags too) and LLC in front of a PDU of
// len bytes; returns the header's length with LLC.
int build_header(const struct iff_t *iff, uint8_t *h, const uint8_t *dst, const uint8_t *src, int len)
{
	const int hl = (int)in_ether_unit_header(iff, h, dst, src, llc_length(len));
	h[hl] = 0xfe;
	h[hl + 1] = 0xfe;
	h[hl + 2] = 0x03;
	return hl + LLC_LEN;
}

struct frag_send {
	struct ifl_t *ifl;
	int hl;                 // link header and LLC
	int sent;
	int frames;
};

int send_frame(void *arg, struct mbuf *m)
{
	auto *fs = static_cast<struct frag_send *>(arg);
	// each segment's 802.3 length is its own
	be16enc(mtod(m, uint8_t *) + fs->hl - LLC_LEN - 2, llc_length(m->m_pkthdr.len - fs->hl));
	fs->sent += m->m_pkthdr.len;
	fs->frames++;
	return ether_output_frame(fs->ifl, m);
}

// The unit's frames leave through its port: a controller of this host, a
// port of the engines, or a logical tunnel's (its own address then).
int iso_ether_output(struct iff_t *iff, void *varg, uint32_t)
{
	auto *a = static_cast<struct iso_output_args *>(varg);
	struct mbuf *m = a->m;
	struct ifl_t *ifl = a->ifl;
	const uint8_t *src = ifl != nullptr ? ether_station_mac(ifl->ifl_dev) : nullptr;
	if (src == nullptr && ifl != nullptr)
		src = lt_unit_mac(ifl);
	if (src == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	const uint8_t *dst;
	if (a->dst != nullptr) {
		const struct iso_sdl *d = a->dst;
		if ((d->sdl_family != ISO_SDL_AF_SNPA && d->sdl_family != ISO_SDL_AF_LINK) || d->sdl_alen != 6 ||
		    d->sdl_nlen > sizeof(d->sdl_data) - 6) {
			m_freem(m);
			return EDESTADDRREQ;
		}
		dst = d->sdl_data + d->sdl_nlen;
	} else {
		dst = ((iso_systype & 2) ? all_is_sdl : all_es_sdl).sdl_data;
	}
	m->m_pkthdr.rcvidx = ifl->ifl_index;
	const int len = m->m_pkthdr.len;
	uint8_t h[IN_ETHER_UNIT_HDR_MAX + LLC_LEN];
	int e;
	if ((uint32_t)len > iff->iff_mtu) {
		if (len < 1 || mtod(m, const uint8_t *)[0] != CLNP_NLPID) {
			m_freem(m);
			return EMSGSIZE;
		}
		const int hl = build_header(iff, h, dst, src, 0);
		struct mbuf *frames = nullptr;
		if ((e = clnp_fragment(m, 0, (int)iff->iff_mtu, hl, h, &frames)) != 0)
			return e;
		struct frag_send fs = { ifl, hl, 0, 0 };
		e = clnp_flush(frames, 0, send_frame, &fs);
		if (e == 0) {
			ifl_count_traffic(ifl, true, (uint32_t)fs.sent);
			sul_output_done(ifl->ifl_dev, (uint64_t)fs.sent, (uint64_t)fs.frames);
		}
		return e;
	}
	const int hl = build_header(iff, h, dst, src, len);
	if (m_leadingspace(m) >= hl) {
		m->m_data -= hl;
		m->m_len += hl;
	} else if ((m = m_prepend(m, hl, M_NOWAIT)) == nullptr) {
		return ENOBUFS;
	}
	m->m_pkthdr.len = len + hl;
	memcpy(mtod(m, uint8_t *), h, (size_t)hl);
	const int total = m->m_pkthdr.len;
	e = ether_output_frame(ifl, m);
	if (e == 0) {
		ifl_count_traffic(ifl, true, (uint32_t)total);
		// a shared uplink's owner counts what this system sent on it
		sul_output_done(ifl->ifl_dev, (uint64_t)total, 1);
	}
	return e;
}

// A received frame's link-level address: the unit and the sender's MAC,
// which the daemons need to know their neighbour by; the frame is cut to
// its 802.3 length.
int iso_ether_sdl(struct iff_t *iff, void *varg, uint32_t)
{
	auto *a = static_cast<struct iso_sdl_args *>(varg);
	struct mbuf *m = a->m;
	uint8_t h[22];
	const int have = m->m_pkthdr.len < (int)sizeof(h) ? m->m_pkthdr.len : (int)sizeof(h);
	if (have < ETHER_HDR)
		return -1;
	m_copydata(m, 0, have, h);
	int hl = ETHER_HDR;
	if (be16dec(h + 12) == ETHERTYPE_VLAN_)
		hl = have >= 18 && be16dec(h + 16) == ETHERTYPE_VLAN_ ? 22 : 18;
	if (have < hl || m->m_pkthdr.len < hl + LLC_LEN)
		return -1;
	// the 802.3 length ends the PDU: the padding of short frames is cut,
	// and a frame shorter than its length is refused
	const int l = be16dec(h + hl - 2);
	if (l <= ETHER_MAX_LLC) {
		if (l < LLC_LEN || hl + l > m->m_pkthdr.len)
			return -1;
		if (hl + l < m->m_pkthdr.len)
			m_adj(m, hl + l - m->m_pkthdr.len);
	}
	struct iso_sdl *s = a->sdl;
	memset(s, 0, sizeof(*s));
	s->sdl_len = ISO_SDL_SIZE;
	s->sdl_family = ISO_SDL_AF_LINK;
	s->sdl_index = iff->iff_ifl->ifl_index;
	s->sdl_type = iff->iff_ifl->ifl_dev != nullptr ? (uint8_t)iff->iff_ifl->ifl_dev->ifd_media.ifm_type : 0;
	s->sdl_alen = 6;
	memcpy(s->sdl_data, h + 6, 6);
	return hl + LLC_LEN;
}

// Neighbour next hops: one node per (unit, MAC) in a tree of the whole
// system, the neighbour's link address kept in the next hop.
struct iso_ether_nh {
	struct rnh_t nh;
	struct iso_sdl gw;                // family 13, 18 bytes used
};

PATNODE_TO_STRUCT(node_of, struct iso_ether_nh_node, node)

struct patroot nh_root;
bool nh_root_ready;

void nh_key(uint8_t k[NH_KEY_LEN], uint32_t ifl_index, const uint8_t *mac)
{
	be32enc(k, ifl_index);
	memcpy(k + 4, mac, 6);
	k[10] = k[11] = 0;
}

const uint8_t *gw_mac(const struct rnh_t *nh)
{
	const auto *n = reinterpret_cast<const struct iso_ether_nh *>(nh);
	return n->gw.sdl_data + n->gw.sdl_nlen;
}

struct iso_ether_nh_node *nh_node_find(uint32_t ifl_index, const uint8_t *mac)
{
	iso_ether_nhinit();
	uint8_t k[NH_KEY_LEN];
	nh_key(k, ifl_index, mac);
	return node_of(patricia_get(&nh_root, NH_KEY_LEN, k));
}

struct iso_ether_nh_node *nh_node_add(uint32_t ifl_index, const uint8_t *mac, struct rnh_t *nh)
{
	auto *n = static_cast<struct iso_ether_nh_node *>(
	    malloc(sizeof(struct iso_ether_nh_node), M_ISONH, M_NOWAIT | M_ZERO));
	if (n == nullptr)
		return nullptr;
	nh_key(n->key, ifl_index, mac);
	n->nh = nh;
	patricia_node_init_length(&n->node, NH_KEY_LEN);
	if (!patricia_add(&nh_root, &n->node))
		panic("%s: Node add failed\n", "iso_ether_nh_node_add");
	return n;
}

// The last reference gone: the node goes with its next hop, when it is
// still the next hop's.
void nh_release(struct rnh_t *nh)
{
	struct iso_ether_nh_node *n = nh_node_find(nh->rnh_ifl_index, gw_mac(nh));
	if (n != nullptr && n->nh == nh)
		iso_ether_nh_node_delete(n);
	rnh_free(nh);
}

int iso_ether_nhoutput(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	struct iff_t *iff = nh->rnh_iff;
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || (ifd->ifd_flags & (0x200 | 0x1 | 0x2)) || (ifl->ifl_flags & 0x3)) {
		if (struct ether_dev *ed = ether_dev_of(ifd))
			ed->ed_odrops++;
		m_freem(m);
		return ifd != nullptr && (ifd->ifd_flags & 0x200) ? ENOBUFS : ENETDOWN;
	}
	if ((flags & RNH_OUT_FORWARD) && clnp_forward(nh, m) == 0)
		return 0;
	struct iso_output_args a = { ifl, m, &reinterpret_cast<struct iso_ether_nh *>(nh)->gw };
	return iso_ether_output(iff, &a, 0);
}

// The neighbour's next hop, or a label next hop over it (the label
// request's, which keeps no gateway of its own).
int labelled(struct iff_t *iff, struct rnh_t *nh, struct rt_iff_nhreq_args *a)
{
	if (a->tag == nullptr) {
		*a->out = nh;
		return 0;
	}
	return tag_if_nhrequest_iso(iff, nh, nullptr, a->out, a->tag);
}

int iso_ether_nhrequest(struct iff_t *iff, void *varg, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(varg);
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	*a->out = nullptr;
	const uint8_t *g = a->gateway;
	if ((a->nh_flags & 0xff) != 0 || a->type != RNH_UNICAST || g == nullptr || g[0] != 18 ||
	    g[1] != ISO_SDL_AF_SNPA || g[10] != 6 || g[9] > 18 - ISO_SDL_HDR - 6)
		return EINVAL;
	struct ifl_t *ifl = iff->iff_ifl;
	if (ifl == nullptr || ifl->ifl_dev == nullptr)
		return EINVAL;
	if (ifl->ifl_dev->ifd_media.ifm_type == 29)
		return EOPNOTSUPP;
	const uint8_t *mac = g + ISO_SDL_HDR + g[9];
	if (struct iso_ether_nh_node *n = nh_node_find(ifl->ifl_index, mac)) {
		if (n->nh == nullptr)
			return 0;
		return labelled(iff, n->nh, a);
	}
	struct rnh_t *nh = rnh_alloc2(sizeof(struct iso_ether_nh), a->index, rt_iff_scope(iff));
	if (nh == nullptr)
		return ENOMEM;
	if (nh_node_add(ifl->ifl_index, mac, nh) == nullptr) {
		rnh_free(nh);
		return ENOMEM;
	}
	auto *n = reinterpret_cast<struct iso_ether_nh *>(nh);
	memset(&n->gw, 0, sizeof(n->gw));
	memcpy(&n->gw, g, 18);
	n->gw.sdl_index = ifl->ifl_index;
	nh->rnh_iff = iff;
	nh->rnh_flags = 5;
	nh->rnh_output = iso_ether_nhoutput;
	nh->rnh_type = RNH_UNICAST;
	nh->rnh_af = AF_ISO_FAMILY;
	nh->rnh_ifl_index = ifl->ifl_index;
	nh->rnh_rtb_index = iff->iff_rtbid;
	nh->rnh_addr = reinterpret_cast<const uint8_t *>(&n->gw);
	nh->rnh_nhfree = nh_release;
	if (rnh_attach(nh) != 0) {
		iso_ether_nh_node_delete(nh_node_find(ifl->ifl_index, mac));
		rnh_free(nh);
		return ENOMEM;
	}
	return labelled(iff, nh, a);
}

int iso_ether_nhfree(struct iff_t *, void *arg, uint32_t)
{
	auto *nh = static_cast<struct rnh_t *>(arg);
	if (nh == nullptr)
		return EINVAL;
	if (rnh_has_valid_tag(nh)) {
		tag_nhfree1(nh);
		return 0;
	}
	struct iso_ether_nh_node *n = nh_node_find(nh->rnh_ifl_index, gw_mac(nh));
	if (n == nullptr)
		panic("%s: node not found\n", "iso_ether_nh_node_delete");
	if (n->nh == nh)
		iso_ether_nh_node_delete(n);
	// the label next hops made over the neighbour go with it
	tag_rnh_detach(nh->rnh_index);
	rnh_detach(nh);
	return 0;
}

// The header of a neighbour's frames for the engines: the whole header
// (length field 0); their part of it is the neighbour's MAC, or on a
// logical tunnel unit the header without LLC.
int iso_ether_getrewrite(struct iff_t *, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (a == nullptr || a->nh == nullptr)
		return 0;
	const struct rnh_t *nh = a->nh;
	if (rnh_has_valid_tag(nh) && (nh = tag_ipnhfind(const_cast<struct rnh_t *>(nh))) == nullptr)
		return 0;
	if (nh->rnh_addr == nullptr || nh->rnh_output != iso_ether_nhoutput || nh->rnh_iff == nullptr)
		return 0;
	static uint8_t rewrite_buf[IN_ETHER_UNIT_HDR_MAX + LLC_LEN];
	const uint8_t *p = nullptr;
	int n = 0;
	const bool lt = nh->rnh_iff->iff_procs == &iso_lt_ether_linkprocs;
	if (kind == 0 || ((kind == 2 || kind == 3) && lt)) {
		n = iso_ether_l2hdr_build(nh->rnh_iff, rewrite_buf, gw_mac(nh), 0);
		if (n > 0)
			be16enc(rewrite_buf + n - LLC_LEN - 2, 0);
		if (kind != 0)
			n -= LLC_LEN;
		p = rewrite_buf;
	} else if (kind == 2 || kind == 3) {
		p = gw_mac(nh);
		n = 6;
	}
	if (n <= 0 || p == nullptr)
		return 0;
	if (a->buf != nullptr)
		memcpy(a->buf, p, (uint32_t)n < a->cap ? (uint32_t)n : a->cap);
	return n;
}

// A new station address announces the neighbours again; a smaller device
// payload lowers the family's MTU.
int iso_ether_ifchange(struct iff_t *iff, void *args, uint32_t)
{
	const auto *a = static_cast<const struct iffp_ifchange_args *>(args);
	const uint32_t bits = a != nullptr ? a->dev_bits : 0;
	if (iff == nullptr)
		return 0;
	if (bits & 0x8)
		iso_ether_ifaddrchange(iff);
	if (bits & 0x4) {
		const uint32_t m = family_mtu(iff->iff_ifl, 0);
		if (m != iff->iff_mtu)
			(void)iso_iffchange(iff, m, iff->iff_flags);
	}
	return 0;
}

// A VLAN unit's own link address is as a port unit's.
int iso_vlan_sdl(struct iff_t *iff, void *varg, uint32_t x) { return iso_ether_sdl(iff, varg, x); }

constexpr struct iff_procs_t make_procs(iff_proc_t sdl, iff_proc_t ifchange)
{
	struct iff_procs_t p = {};
	p.slot[IFFP_NHREQUEST] = iso_ether_nhrequest;
	p.slot[IFFP_RTREQUEST] = iso_rtrequest;
	p.slot[IFFP_IFAREQUEST] = iso_ifarequest;
	p.slot[IFFP_NHFREE] = iso_ether_nhfree;
	p.slot[IFFP_GETREWRITE] = iso_ether_getrewrite;
	p.slot[IFFP_MFILTER] = iso_mfilter;
	p.slot[IFFP_IFCHANGE] = ifchange;
	p.slot[ISOFP_OUTPUT] = iso_ether_output;
	p.slot[ISOFP_SDL] = sdl;
	return p;
}

// A node's next hop goes (the walk's routine for a family that goes).
void detach_node(struct iso_ether_nh_node *n) { iso_ether_nh_detach_from_node(n); }

} // namespace

MALLOC_DEFINE(M_ISONH, "isonh", "ISO LAN neighbour nodes");

const struct iso_sdl all_es_sdl = { 20, ISO_SDL_AF_SNPA, {}, 0, 6, 0, 6, 0, { 0x09, 0x00, 0x2b, 0x00, 0x00, 0x04 } };
const struct iso_sdl all_is_sdl = { 20, ISO_SDL_AF_SNPA, {}, 0, 6, 0, 6, 0, { 0x09, 0x00, 0x2b, 0x00, 0x00, 0x05 } };

void iso_ether_nhinit(void)
{
	if (nh_root_ready)
		return;
	patricia_root_init(&nh_root, false, NH_KEY_LEN, 0);
	nh_root_ready = true;
}

struct iso_ether_nh_node *iso_ether_nhfind(uint32_t ifl_index, const struct iso_sdl *sdl)
{
	if (sdl == nullptr || sdl->sdl_alen != 6 || sdl->sdl_nlen > sizeof(sdl->sdl_data) - 6)
		return nullptr;
	return nh_node_find(ifl_index, sdl->sdl_data + sdl->sdl_nlen);
}

void iso_ether_nh_node_delete(struct iso_ether_nh_node *n)
{
	if (n == nullptr)
		return;
	(void)patricia_delete(&nh_root, &n->node);
	free(n, M_ISONH);
}

void iso_ether_nh_detach_from_node(struct iso_ether_nh_node *n)
{
	struct rnh_t *nh = n->nh;
	iso_ether_nh_node_delete(n);
	if (nh != nullptr) {
		tag_rnh_detach(nh->rnh_index);
		rnh_detach(nh);
	}
}

void iso_ether_nh_change_from_node(struct iso_ether_nh_node *n)
{
	if (n->nh != nullptr)
		(void)rnh_selective_change(n->nh, ifstate_all_clients_mask);
}

void iso_ether_iff_nh_walker(struct iff_t *iff, void (*fn)(struct iso_ether_nh_node *))
{
	if (iff == nullptr || iff->iff_ifl == nullptr)
		return;
	iso_ether_nhinit();
	uint8_t prefix[NH_KEY_LEN] = {};
	be32enc(prefix, iff->iff_ifl->ifl_index);
	struct patnode *p = patricia_subtree_match(&nh_root, 32, prefix);
	while (p != nullptr) {
		// the next node first: the routine may take this one away
		struct patnode *next = patricia_subtree_next(&nh_root, p, 32);
		struct iso_ether_nh_node *n = node_of(p);
		if (n->nh == nullptr || n->nh->rnh_iff == iff)
			fn(n);
		p = next;
	}
}

void iso_ether_iff_detach(struct iff_t *iff)
{
	iso_ether_iff_nh_walker(iff, detach_node);
	iff_detach(iff);
}

void iso_ether_ifaddrchange(struct iff_t *iff) { iso_ether_iff_nh_walker(iff, iso_ether_nh_change_from_node); }

int iso_ether_l2hdr_build(const struct iff_t *iff, uint8_t *h, const uint8_t *dst, int len)
{
	const struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	const uint8_t *src = ifl != nullptr ? ether_station_mac(ifl->ifl_dev) : nullptr;
	if (src == nullptr && ifl != nullptr)
		src = lt_unit_mac(ifl);
	return build_header(iff, h, dst, src, len);
}

constinit const struct iff_procs_t iso_ether_linkprocs = make_procs(iso_ether_sdl, iso_ether_ifchange);
constinit const struct iff_procs_t iso_vlan_linkprocs = make_procs(iso_vlan_sdl, iso_ether_ifchange);
constinit const struct iff_procs_t iso_lt_ether_linkprocs = make_procs(iso_ether_sdl, lt_iff_ifchange);

namespace {

constexpr uint32_t ISO_CHANGE_MTU_CAP = 1497;   // 1500 less LLC

int family_config(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags, uint16_t rtbid,
    struct iff_t **result, const struct iff_procs_t *procs)
{
	const uint64_t set = iff_flags_settable(flags);
	switch (op) {
	case IFR_ADD: {
		if (ifl == nullptr || result == nullptr)
			return EINVAL;
		*result = nullptr;
		if (mtu >= 1 && mtu <= 63)
			return EINVAL;
		auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (f == nullptr)
			return ENOMEM;
		f->iff_procs = procs;
		f->iff_mtu = family_mtu(ifl, mtu);
		f->iff_flags = set;
		f->iff_af = AF_ISO_FAMILY;
		f->iff_rtbid = rtbid;
		if (int e = iso_i802_filter_add(ifl); e != 0) {
			free(f, M_IFFAMILY);
			return e;
		}
		if (int e = iff_attach(ifl, f); e != 0) {
			iso_i802_filter_remove(ifl);
			free(f, M_IFFAMILY);
			return e;
		}
		*result = f;
		return 0;
	}
	case IFR_CHANGE: {
		if (iff == nullptr)
			return EINVAL;
		if (result != nullptr)
			*result = iff;
		if (mtu >= 1 && mtu <= 63)
			return EINVAL;
		uint32_t m = family_mtu(iff->iff_ifl, mtu);
		// a derived MTU stays within an 802.3 length
		if (mtu == 0 && m > ISO_CHANGE_MTU_CAP)
			m = ISO_CHANGE_MTU_CAP;
		const uint64_t nf = set | iff_flags_kept(iff->iff_flags);
		if (m == iff->iff_mtu && nf == iff->iff_flags)
			return 0;
		return iso_iffchange(iff, m, nf);
	}
	case IFR_DELETE: {
		if (iff == nullptr)
			return EINVAL;
		struct ifl_t *unit = iff->iff_ifl;
		tag_iff_nhdelete(iff);
		iff_remove(iff);
		iso_ether_iff_detach(iff);
		free(iff, M_IFFAMILY);
		iso_i802_filter_remove(unit);
		if (result != nullptr)
			*result = nullptr;
		return 0;
	}
	default:
		return EOPNOTSUPP;
	}
}

} // namespace

int iso_ether_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags, uint16_t rtbid,
    struct iff_t **result)
{
	const struct ifl_t *unit = iff != nullptr ? iff->iff_ifl : ifl;
	if (unit != nullptr && vlan_is_vlan_ifl(unit))
		return iso_vlan_iffconfig(ifl, iff, op, mtu, flags, rtbid, result);
	return family_config(ifl, iff, op, mtu, flags, rtbid, result, &iso_ether_linkprocs);
}

int iso_vlan_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags, uint16_t rtbid,
    struct iff_t **result)
{
	return family_config(ifl, iff, op, mtu, flags, rtbid, result, &iso_vlan_linkprocs);
}
