// IPv4 on Ethernet-over-ATM units (encapsulation 41, the bridged LLC form
// of RFC 2684): neighbours are resolved with ARP, and every frame is the
// family rewrite (the circuit's header, the port's padding, the bridged
// LLC header) followed by an Ethernet header from the device's address.
// An ARP entry's rewrite is the family rewrite and the Ethernet header;
// its Ethernet offset byte is where the header starts.
//
// The unit is its own forwarding member: no container device here has
// members that forward for it.
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netinet/in_atm.h"
#include "sys/netinet/in_dfw.h"
#include "sys/netinet/in_ether.h"
#include "sys/netinet/in_ether_output.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t DEV_FLOW_BLOCKED = 0x200, DEV_DOWN = 0x3, MEMBER_DOWN = 0xb, UNIT_DOWN = 0x3, NO_MCAST = 0x40;
constexpr uint8_t NH_BROADCAST = 11;
constexpr uint32_t MTU_EXPLICIT = 0x800;   // low flags word: the MTU was configured
constexpr uint32_t DEV_MTU_ATM = 4482;
constexpr uint32_t DEVBIT_MTU = 0x4, DEVBIT_LLADDR = 0x8;
// The family rewrite: the port's header and padding and the LLC header
// within the 44 bytes every ATM rewrite fits.
constexpr int FAMILY_RW_MAX = 44;
constexpr int HDR_MAX = FAMILY_RW_MAX + ETHER_HDR_LEN;
static_assert(HDR_MAX == IN_ATM_EOA_HDR_MAX, "one link header bound for both families");
const uint8_t ether_bcast[ETHER_ADDR_LEN] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };

uint8_t ether_repl_buf[ETHER_REPL_MAX];

struct member {
	struct ifd_t *ifd;
	struct ifl_t *ifl;
};

bool member_of(const struct iff_t *iff, member *mb)
{
	mb->ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	mb->ifd = mb->ifl != nullptr ? mb->ifl->ifl_dev : nullptr;
	return mb->ifd != nullptr && mb->ifd->ifd_atm != nullptr;
}

struct vpci_node *unit_vc(struct ifl_t *ifl)
{
	return reinterpret_cast<struct vpci_node *>(ifvc_findnext(ifl, nullptr));
}

int llc_len(struct ifd_t *ifd) { return (int)add_eoa_llc_offset(ifd, 0); }

// The port's padding behind its header; 0 when it has none.
int pad_len(struct ifd_t *ifd, struct ifl_t *ifl)
{
	int pad = 0;
	if (aifd_rw_query(ifd, ifl, nullptr, nullptr, ATM_RWQ_PAD, &pad) == ATM_RWQ_NONE || pad < 0)
		return 0;
	return pad;
}

// The family rewrite into rw (FAMILY_RW_MAX bytes), without the padding
// when asked; its length, or -1 when the port cannot give one (no
// circuit, a header that does not fit).
int family_rewrite(const member &mb, bool with_pad, uint8_t *rw)
{
	const int vch = aifd_rw_len(mb.ifd);
	const int pad = with_pad ? pad_len(mb.ifd, mb.ifl) : 0;
	const int llc = llc_len(mb.ifd);
	if (vch + pad + llc > FAMILY_RW_MAX || unit_vc(mb.ifl) == nullptr)
		return -1;
	memset(rw, 0, (size_t)(vch + pad + llc));
	if (vch > 0 && aifd_rw_fixup(mb.ifd, mb.ifl, 0, nullptr, ATM_RWF_VC, rw) != 0)
		return -1;
	if (llc != 0) {
		int n = 0;
		uint8_t l[FAMILY_RW_MAX] = {};
		if (aifd_rw_query(mb.ifd, mb.ifl, nullptr, l, ATM_RWQ_EOA_LLC, &n) != 0 || n != llc)
			return -1;
		memcpy(rw + vch + pad, l, (size_t)llc);
	}
	return vch + pad + llc;
}

const uint8_t *dev_mac(const member &mb) { return ether_station_mac(mb.ifd); }

struct arpnh *entry_of(const struct rnh_t *nh)
{
	auto *n = const_cast<struct rnh_t *>(nh);
	return n != nullptr && arp_is_entry(n) ? arpnh_of(n) : nullptr;
}

void count_drop(struct ifd_t *ifd)
{
	if (ifd != nullptr && ifd->ifd_atm != nullptr)
		ifd->ifd_atm->aifd_no_vc++;
}

// The checks every output starts with: 0, or the errno once the packet
// is freed and the drop counted.
int drop_checks(struct iff_t *iff, struct mbuf *m, member *mb)
{
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	const bool have = member_of(iff, mb);
	int e = 0;
	if (ifd == nullptr)
		e = ENETDOWN;
	else if ((ifd->ifd_flags & DEV_FLOW_BLOCKED) || (have && (mb->ifd->ifd_flags & DEV_FLOW_BLOCKED)))
		e = ENOBUFS;
	else if ((ifd->ifd_flags & DEV_DOWN) || (ifl->ifl_flags & UNIT_DOWN) || !have ||
	    (mb->ifd->ifd_flags & MEMBER_DOWN) || (mb->ifl->ifl_flags & UNIT_DOWN) || mb->ifd->ifd_output == nullptr)
		e = ENETDOWN;
	if (e != 0) {
		count_drop(ifd);
		m_freem(m);
	}
	return e;
}

// The opening every output shares: the device checks, then the family
// rewrite (with the port's padding when asked) into hdr. Its length, or
// a negative errno once m is freed.
int out_open(struct iff_t *iff, struct mbuf *m, bool with_pad, member *mb, uint8_t *hdr)
{
	if (int e = drop_checks(iff, m, mb))
		return -e;
	const int f = family_rewrite(*mb, with_pad, hdr);
	if (f < 0) {
		m_freem(m);
		return -ENETDOWN;
	}
	return f;
}

uint32_t vc_cookie(const member &mb)
{
	struct vpci_node *vc = unit_vc(mb.ifl);
	return vc != nullptr ? vc->dn_cookie : 0;
}

// The tail of the IP outputs: fragments above the family MTU, else the
// header in front; then the device.
int send_ip(struct iff_t *iff, const member &mb, struct mbuf *m, int frag_flags, int hdrlen, const uint8_t *hdr)
{
	uint8_t consumed = 0;
	if (int e = ip_output_features(iff, m, frag_flags, &consumed); e != 0 || consumed)
		return e;
	m->m_pkthdr.fwdidx = iff->iff_ifl->ifl_index;
	struct atm_out_ctx c = { mb.ifd, mb.ifl, vc_cookie(mb) };
	if (iff->iff_mtu != 0 && (uint32_t)m->m_pkthdr.len > iff->iff_mtu) {
		struct mbuf *list = nullptr;
		if (int e = ip_fragment(m, frag_flags, iff->iff_mtu, hdrlen, hdr, &list); e != 0)
			return e;
		return ip_flush(list, 0, atm_device_out, &c);
	}
	m = ip_link_prepend(m, hdrlen, hdr);
	if (m == nullptr)
		return ENOBUFS;
	return atm_device_out(&c, m);
}

void ether_hdr(uint8_t *at, const uint8_t *dst, const uint8_t *src, uint16_t type)
{
	memcpy(at, dst, ETHER_ADDR_LEN);
	if (src != nullptr)
		memcpy(at + ETHER_ADDR_LEN, src, ETHER_ADDR_LEN);
	else
		memset(at + ETHER_ADDR_LEN, 0, ETHER_ADDR_LEN);
	be16enc(at + 2 * ETHER_ADDR_LEN, type);
}

// The link header an entry of the family needs: 0 without a member.
int l2len(const struct iff_t *iff)
{
	member mb;
	if (!member_of(iff, &mb))
		return 0;
	return aifd_rw_len(mb.ifd) + ETHER_HDR_LEN + llc_len(mb.ifd) + pad_len(mb.ifd, mb.ifl);
}

// The family MTU for a request (or an unconfigured one when r is null):
// the 4482 rule, else the device MTU less the link overhead; E2BIG for a
// configured MTU that does not fit.
int family_mtu(struct ifl_t *ifl, const struct iff_req *r, uint32_t *out)
{
	struct ifd_t *ifd = ifl->ifl_dev;
	const uint32_t dev = ifd != nullptr ? ifd->ifd_media.ifm_mtu : 0;
	int over = ifd != nullptr ? aifd_rw_len(ifd) + ETHER_HDR_LEN + llc_len(ifd) + pad_len(ifd, ifl) : 0;
	(void)aifd_rw_query(ifd, nullptr, nullptr, &over, ATM_RWQ_OVERHEAD, nullptr);
	const uint32_t req = r != nullptr ? r->mtu : 0;
	const bool explicit_mtu = r != nullptr && req != 0 && ((uint32_t)r->iff_flags & MTU_EXPLICIT);
	uint32_t mtu = req;
	if (!explicit_mtu) {
		if (dev == DEV_MTU_ATM) {
			mtu = 1500;
		} else if (req == 0) {
			(void)aifd_rw_query(ifd, nullptr, nullptr, &over, ATM_RWQ_OVERHEAD_EOA, nullptr);
			mtu = dev > (uint32_t)over ? dev - (uint32_t)over : 0;
		}
		if (mtu + (uint32_t)over > dev)
			mtu = dev > (uint32_t)over ? dev - (uint32_t)over : 0;
	}
	if (mtu + (uint32_t)over > dev) {
		log(LOG_DEBUG, "%s: E2BIG (%s) MTU: ifd=%d ifr=(%d + %d)\n", "atm_check_inet_mtu",
		    ifd != nullptr ? ifd->ifd_name : "", (int)dev, (int)mtu, over);
		return E2BIG;
	}
	*out = mtu;
	return 0;
}

} // namespace

int in_atm_eoa_getl2len(struct iff_t *iff, void *, uint32_t) { return l2len(iff); }

int in_atm_eoa_out_open(struct iff_t *iff, struct mbuf *m, uint8_t *hdr)
{
	member mb;
	return out_open(iff, m, true, &mb, hdr);
}

int in_atm_eoa_family_rewrite(const struct iff_t *iff, uint8_t *hdr)
{
	member mb;
	return member_of(iff, &mb) ? family_rewrite(mb, true, hdr) : -1;
}

const uint8_t *in_atm_eoa_mac(const struct iff_t *iff)
{
	member mb;
	return member_of(iff, &mb) ? dev_mac(mb) : nullptr;
}

int in_atm_eoa_send(void *arg, struct mbuf *m)
{
	member mb;
	if (!member_of(static_cast<struct iff_t *>(arg), &mb) || mb.ifd->ifd_output == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	struct atm_out_ctx c = { mb.ifd, mb.ifl, vc_cookie(mb) };
	return atm_device_out(&c, m);
}

int in_atm_eoa_mtu(struct ifl_t *ifl, const struct iff_req *r, uint32_t *out)
{
	return ifl != nullptr ? family_mtu(ifl, r, out) : EINVAL;
}

int in_atm_eoa_arpoffset(struct iff_t *, void *, uint32_t) { return ATM_EOA_LLC_LEN + ETHER_HDR_LEN; }

int in_atm_eoa_driver_nh(struct iff_t *, void *, uint32_t) { return 0; }

int in_atm_eoa_getenaddr(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct in_ether_getenaddr_args *>(args);
	if (a == nullptr)
		return EINVAL;
	member mb;
	a->out = member_of(iff, &mb) ? dev_mac(mb) : nullptr;
	return a->out != nullptr ? 0 : ENOENT;
}

int in_atm_eoa_setrewrite(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct in_ether_setrewrite_args *>(args);
	struct arpnh *an = a != nullptr ? entry_of(a->nh) : nullptr;
	if (an == nullptr || a->lladdr == nullptr || iff == nullptr)
		return 0;
	const uint32_t cap = arpnh_l2cap(an);
	if (an->an_l2len != 0) {
		const uint32_t at = an->an_mac_offset;
		if (at + ETHER_ADDR_LEN > cap)
			return 0;
		uint8_t *d = an->an_l2rewrite + at;
		if (memcmp(d, a->lladdr, ETHER_ADDR_LEN) == 0)
			return 0;
		if (a->nh->rnh_llinfo != nullptr && a->nh->rnh_addr != nullptr) {
			const uint8_t *ip = a->nh->rnh_addr + 4;
			char buf[16];
			snprintf(buf, sizeof(buf), "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
			log(LOG_INFO, "KERN_ARP_ADDR_CHANGE: arp info overwritten for %s from %6D to %6D\n", buf, d, ":",
			    a->lladdr, ":");
		} else {
			log(LOG_INFO, "KERN_ARP_ADDR_CHANGE: arp info overwritten from %6D to %6D\n", d, ":", a->lladdr,
			    ":");
		}
		memcpy(d, a->lladdr, ETHER_ADDR_LEN);
		return 1;
	}
	member mb;
	if (!member_of(iff, &mb))
		return 1;
	uint8_t rw[FAMILY_RW_MAX];
	const int f = family_rewrite(mb, true, rw);
	// a fresh string must fit the room the entry was made with
	if (f < 0 || (uint32_t)f + ETHER_HDR_LEN > cap)
		return 0;
	memcpy(an->an_l2rewrite, rw, (size_t)f);
	ether_hdr(an->an_l2rewrite + f, a->lladdr, dev_mac(mb), ETHERTYPE_IP);
	an->an_l2len = (uint8_t)(f + ETHER_HDR_LEN);
	// the header starts behind the whole family rewrite, padding and all
	an->an_mac_offset = (uint8_t)f;
	return 1;
}

int in_atm_eoa_setlocal(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct in_ether_setlocal_args *>(args);
	struct arpnh *an = a != nullptr ? entry_of(a->nh) : nullptr;
	member mb;
	if (an == nullptr || a->lladdr == nullptr || an->an_l2len == 0 || !member_of(iff, &mb))
		return 0;
	const uint32_t at = an->an_mac_offset + ETHER_ADDR_LEN;
	if (at + ETHER_ADDR_LEN <= arpnh_l2cap(an))
		memcpy(an->an_l2rewrite + at, a->lladdr, ETHER_ADDR_LEN);
	return 0;
}

int in_atm_eoa_getrewrite(struct iff_t *iff, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (a == nullptr)
		return 0;
	struct rnh_t *nh = const_cast<struct rnh_t *>(a->nh);
	if (kind != 3) {
		const uint8_t *p = nullptr;
		const int n = nh != nullptr ? arp_getrewrite(nh, (int)kind, &p, nullptr) : 0;
		if (n <= 0 || p == nullptr)
			return 0;
		if (a->buf != nullptr)
			memcpy(a->buf, p, (uint32_t)n < a->cap ? (uint32_t)n : a->cap);
		return n;
	}
	if (nh == nullptr || (nh->rnh_type != RNH_UNICAST && nh->rnh_type != RNH_DISCARD))
		return 0;
	struct arpnh *an = entry_of(nh);
	member mb;
	const bool have = member_of(iff, &mb) && an != nullptr && an->an_l2len != 0 &&
	    (uint32_t)an->an_mac_offset + ETHER_ADDR_LEN <= arpnh_l2cap(an);
	const uint32_t total =
	    (uint32_t)ether_repl_rewrite(ether_repl_buf, have ? an->an_l2rewrite + an->an_mac_offset : nullptr);
	if (a->buf != nullptr)
		memcpy(a->buf, ether_repl_buf, total < a->cap ? total : a->cap);
	return (int)total;
}

int in_atm_eoa_moutput(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_moutput_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	struct mbuf *m = a->m;
	if (iff == nullptr || iff->iff_ifl == nullptr || (iff->iff_ifl->ifl_flags & NO_MCAST)) {
		m_freem(m);
		return EPROTONOSUPPORT;
	}
	member mb;
	uint8_t hdr[HDR_MAX];
	const int f = out_open(iff, m, true, &mb, hdr);
	if (f < 0)
		return -f;
	uint8_t dst[ETHER_ADDR_LEN];
	if (a->nh != nullptr && a->nh->rnh_type == NH_BROADCAST) {
		memcpy(dst, ether_bcast, ETHER_ADDR_LEN);
	} else {
		uint8_t ip[20];
		if (m->m_pkthdr.len < (int)sizeof(ip)) {
			m_freem(m);
			return EINVAL;
		}
		m_copydata(m, 0, sizeof(ip), ip);
		// RFC 1112: the group's low 23 bits behind 01:00:5e
		const uint8_t g[ETHER_ADDR_LEN] = { 0x01, 0x00, 0x5e, (uint8_t)(ip[17] & 0x7f), ip[18], ip[19] };
		memcpy(dst, g, ETHER_ADDR_LEN);
	}
	ether_hdr(hdr + f, dst, dev_mac(mb), ETHERTYPE_IP);
	m->m_flags |= M_L2_BCAST;
	return send_ip(iff, mb, m, 2, f + ETHER_HDR_LEN, hdr);
}

int in_atm_eoa_rawoutput(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_rawoutput_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	struct mbuf *m = a->m;
	if (iff == nullptr || iff->iff_ifl == nullptr) {
		m_freem(m);
		return EINVAL;
	}
	member mb;
	uint8_t hdr[HDR_MAX];
	const int f = out_open(iff, m, false, &mb, hdr);
	if (f < 0)
		return -f;
	// whole records, each starting with the word 1; never read past the list
	const uint32_t n = a->list_len;
	if (n == 0 || a->list == nullptr || n % IN_RAW_LLREC_LEN != 0) {
		m_freem(m);
		return EINVAL;
	}
	for (uint32_t off = 0; off < n; off += IN_RAW_LLREC_LEN) {
		uint32_t first;
		memcpy(&first, a->list + off, sizeof(first));
		if (first != 1) {
			m_freem(m);
			return EINVAL;
		}
	}
	ether_hdr(hdr + f, a->list + n - IN_RAW_LLREC_LEN + IN_RAW_LLREC_DST, dev_mac(mb), ETHERTYPE_IP);
	return send_ip(iff, mb, m, 2, f + ETHER_HDR_LEN, hdr);
}

int in_atm_eoa_arpoutput(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_arpoutput_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	struct mbuf *m = a->m;
	member mb;
	uint8_t hdr[HDR_MAX];
	const int f = out_open(iff, m, true, &mb, hdr);
	if (f < 0)
		return -f;
	const bool bcast = a->dst == nullptr || a->hdrlen == 0;
	ether_hdr(hdr + f, bcast ? ether_bcast : a->dst, dev_mac(mb), ETHERTYPE_ARP);
	if (bcast)
		m->m_flags |= M_L2_BCAST;
	m = ip_link_prepend(m, f + ETHER_HDR_LEN, hdr);
	if (m == nullptr)
		return ENOBUFS;
	m->m_pkthdr.fwdidx = iff->iff_ifl->ifl_index;
	struct atm_out_ctx c = { mb.ifd, mb.ifl, vc_cookie(mb) };
	return atm_device_out(&c, m);
}

namespace {

constexpr uint32_t UNITBIT_VC_REWRITE = 0x2;
constexpr int REFRESH_BATCH = 64;

struct refresh_walk {
	struct iff_t *iff;
	struct rnh_t *changed[REFRESH_BATCH];
	int n;
	bool more;   // entries left for another pass
};

void refresh_one(void *arg, struct rtentry *rt)
{
	auto *w = static_cast<struct refresh_walk *>(arg);
	if (w->n == REFRESH_BATCH) {
		w->more = true;   // left for the next pass
		return;
	}
	if (in_atm_eoa_nhrewriteupdate(w->iff, rt) == 1)
		w->changed[w->n++] = rt->rt_nh;
}

} // namespace

// An entry's rewrite whose circuit header is not the unit's now takes the
// family rewrite in front of its Ethernet header: 1 when it changed.
uint32_t add_eoa_llc_offset(struct ifd_t *ifd, uint32_t offset)
{
	return aifd_has_cap(ifd, ATM_CAP_EOA_LLC) ? offset : offset + ATM_EOA_LLC_LEN;
}

int in_atm_eoa_nhrewriteupdate(struct iff_t *iff, struct rtentry *rt)
{
	struct rnh_t *nh = rt != nullptr ? rt->rt_nh : nullptr;
	struct arpnh *an = entry_of(nh);
	member mb;
	if (an == nullptr || nh->rnh_iff != iff || (nh->rnh_type != RNH_UNICAST && nh->rnh_type != RNH_HOLD) ||
	    an->an_l2len == 0 || !member_of(iff, &mb))
		return 0;
	uint8_t rw[FAMILY_RW_MAX];
	const int f = family_rewrite(mb, true, rw);
	const uint32_t at = an->an_mac_offset, cap = arpnh_l2cap(an);
	if (f < 0 || (uint32_t)f + ETHER_HDR_LEN > cap || at + ETHER_HDR_LEN > cap)
		return 0;
	if ((uint32_t)f == at && memcmp(an->an_l2rewrite, rw, (size_t)f) == 0)
		return 0;
	memmove(an->an_l2rewrite + f, an->an_l2rewrite + at, ETHER_HDR_LEN);
	memcpy(an->an_l2rewrite, rw, (size_t)f);
	an->an_mac_offset = (uint8_t)f;
	an->an_l2len = (uint8_t)(f + ETHER_HDR_LEN);
	return 1;
}

int in_atm_eoa_ifchange(struct iff_t *iff, void *args, uint32_t unit_bits)
{
	auto *a = static_cast<struct iffp_ifchange_args *>(args);
	const uint32_t dev_bits = a != nullptr ? a->dev_bits : 0;
	if (iff == nullptr || iff->iff_ifl == nullptr)
		return 0;
	if (dev_bits & DEVBIT_LLADDR)
		arp_ifaddrchange(iff);
	member mb;
	if ((dev_bits & DEVBIT_MTU) && member_of(iff, &mb)) {
		uint32_t mtu = 0;
		if (family_mtu(iff->iff_ifl, nullptr, &mtu) == 0 && mtu != iff->iff_mtu)
			(void)arp_iffchange(iff, mtu, iff->iff_flags);
	}
	struct rtb *rtb = (unit_bits & UNITBIT_VC_REWRITE) ? arp_iff_rtb(iff) : nullptr;
	if (rtb == nullptr || rtb->rtb_ops == nullptr)
		return 0;
	// rewritten during the walk, told to the clients after it; a rewritten
	// entry is not rewritten again, so the passes end
	struct refresh_walk w;
	do {
		w = {};
		w.iff = iff;
		rtb->rtb_ops->rn_walk(rtb, nullptr, RN_WALK_ALL, RN_NO_OWNER, 0, refresh_one, &w, 0);
		for (int i = 0; i < w.n; i++)
			(void)rnh_selective_change(w.changed[i], ifstate_all_clients_mask);
	} while (w.more);
	return 0;
}

// Unicast output of an ARP entry: the entry's rewrite behind a fresh
// family rewrite, so a new circuit header is followed at once.
int in_atm_eoa_output(struct rnh_t *nh, struct mbuf *m, int flags)
{
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	member mb;
	if (iff == nullptr || iff->iff_ifl == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	uint8_t hdr[HDR_MAX];
	const int f = out_open(iff, m, true, &mb, hdr);
	if (f < 0)
		return -f;
	struct arpnh *an = entry_of(nh);
	if (an == nullptr || an->an_l2len == 0 || (uint32_t)an->an_mac_offset + ETHER_HDR_LEN > arpnh_l2cap(an)) {
		// nothing to put in front: the neighbour is not resolved
		m_freem(m);
		return EHOSTUNREACH;
	}
	memcpy(hdr + f, an->an_l2rewrite + an->an_mac_offset, ETHER_HDR_LEN);
	return send_ip(iff, mb, m, flags, f + ETHER_HDR_LEN, hdr);
}

namespace {

int output_slot(struct iff_t *, void *args, uint32_t flags)
{
	auto *a = static_cast<struct iffp_output_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	return in_atm_eoa_output(a->nh, a->m, (int)flags);
}

} // namespace

// Slots 1 to 3, 6 and 7 are ARP's.
constinit const struct iff_procs_t in_atm_eoa_linkprocs = iff_procs_make(IFFP_F_IPV4_LINK, {
	{ IFFP_NHRESOLVE, arp_slot_nhresolve }, { IFFP_NHREQUEST, arp_slot_nhrequest },
	{ IFFP_RTREQUEST, arp_slot_rtrequest }, { IFFP_MOUTPUT, in_atm_eoa_moutput },
	{ IFFP_RAWOUTPUT, in_atm_eoa_rawoutput }, { IFFP_IFAREQUEST, arp_ifarequest },
	{ IFFP_NHFREE, arp_slot_nhfree }, { IFFP_GETREWRITE, in_atm_eoa_getrewrite },
	{ IFFP_IFCHANGE, in_atm_eoa_ifchange }, { IFFP_OUTPUT, output_slot },
	{ IFFP_ARPOUTPUT, in_atm_eoa_arpoutput }, { IFFP_SETREWRITE, in_atm_eoa_setrewrite },
	{ IFFP_SETLOCAL, in_atm_eoa_setlocal }, { IFFP_ARPOFFSET, in_atm_eoa_arpoffset },
	{ IFFP_DRIVER_NH, in_atm_eoa_driver_nh }, { IFFP_GETENADDR, in_atm_eoa_getenaddr },
	{ IFFP_GETL2LEN, in_atm_eoa_getl2len },
});

int in_atm_eoa_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	const struct iff_req *r = arg != nullptr ? arg->freq : nullptr;
	const auto *filters = arg != nullptr ? static_cast<const struct iffilter_rec *>(arg->arg) : nullptr;
	if (arg != nullptr)
		arg->result = nullptr;
	switch (op) {
	case IFR_ADD: {
		if (ifl == nullptr || r == nullptr || ifl->ifl_encaps != ATM_ENCAPS_ETHER_LLC)
			return EINVAL;
		uint32_t mtu = 0;
		if (int e = family_mtu(ifl, r, &mtu))
			return e;
		auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
		void *media = f != nullptr ? malloc(sizeof(struct in_ether_media), M_IFFAMILY, M_NOWAIT | M_ZERO) : nullptr;
		if (media == nullptr) {
			free(f, M_IFFAMILY);
			return ENOMEM;
		}
		f->iff_state = IFF_STATE_ETHER;
		f->iff_media = media;
		f->iff_procs = &in_atm_eoa_linkprocs;
		f->iff_flags = iff_flags_settable(r->iff_flags);
		f->iff_af = AF_INET_FAMILY;
		f->iff_rtbid = r->rtbid;
		f->iff_mtu = mtu;
		int changed = 0;
		int e = iff_copy_filter_rec(f, filters, &changed);
		if (e == 0)
			e = arp_iffattach(ifl, f);
		if (e != 0) {
			iff_free_filter(f);
			free(media, M_IFFAMILY);
			free(f, M_IFFAMILY);
			return e;
		}
		arg->result = f;
		return 0;
	}
	case IFR_CHANGE: {
		if (iff == nullptr || r == nullptr)
			return EINVAL;
		uint32_t mtu = 0;
		if (int e = family_mtu(iff->iff_ifl, r, &mtu))
			return e;
		int fchanged = 0;
		if (int e = iff_copy_filter_rec(iff, filters, &fchanged))
			return e;
		const uint64_t flags = iff_flags_settable(r->iff_flags) | iff_flags_kept(iff->iff_flags);
		int e = 0;
		if (mtu != iff->iff_mtu || flags != iff->iff_flags)
			e = arp_iffchange(iff, mtu, flags);
		else if (fchanged)
			iff_change(iff);
		if (e == 0)
			arg->result = iff;
		return e;
	}
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		arp_stop_announce(iff);
		rnh_iff_own_nh_release(iff);
		(void)arp_iffdetach(iff);
		iff_free_filter(iff);
		free(iff->iff_media, M_IFFAMILY);
		free(iff, M_IFFAMILY);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}
