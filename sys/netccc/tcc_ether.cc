// The translational cross-connect family on Ethernet units: IPv4 packets
// of the cross-connect leave the unit addressed to its one neighbour host,
// through the family's own next hop and the header it stores. The kernel
// answers the neighbour's ARP for the far side's (proxy) address and asks
// for the neighbour's MAC every few seconds until it learns it.
#include "sys/netccc/ccc.h"
#include "sys/netccc/ccc_var.h"

#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/media/if_ethoam.h"
#include "sys/net/media/if_vlan.h"
#include "sys/netinet/arp/if_arp_var.h"
#include "sys/sys/callout.h"
#include "sys/sys/kernel.h"
#include "sys/sys/time.h"

#include "sys/net/if/if_family.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/nettag/tag.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint32_t TCC_DEV_NO_OUTPUT = 0x1 | 0x2 | 0x8;
constexpr uint32_t TCC_DOWN = 0x1 | 0x2;
// A device flag of the engines under which the port takes no frames.
constexpr uint32_t TCC_DEV_NO_BUFFERS = 0x02000000;
constexpr uint16_t TCC_ETHERTYPE_IP = 0x0800;
constexpr uint16_t TCC_ETHERTYPE_ARP = 0x0806;
constexpr uint8_t TCC_SLOW_SUBTYPE_OAM = 3;
constexpr uint16_t TCC_VID_MASK = 0x0fff;
// Where the addresses stand in the family's link-level record.
constexpr uint32_t TCC_LLADDR_ADDRS = 12;
// The unit change that makes the own next hop be announced again.
constexpr uint32_t TCC_CHANGE_NH = 0x8;

struct tcc_ether_part *part_of(const struct iff_t *iff)
{
	return iff != nullptr && iff->iff_af == AF_TCC ? static_cast<struct tcc_ether_part *>(iff->iff_media) : nullptr;
}

struct ifd_t *dev_of(const struct iff_t *iff)
{
	return iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
}

uint32_t unit_mtu(const struct ifl_t *ifl)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (const struct ether_dev *ed = ether_dev_of(ifd))
		return ed->ed_mtu;
	const struct ifmedia_t *m = ifd != nullptr ? &ifd->ifd_media : nullptr;
	if (m != nullptr && m->ifm_hdrlen != 0 && m->ifm_mtu > m->ifm_hdrlen)
		return m->ifm_mtu - m->ifm_hdrlen;
	return ETHER_MTU;
}

bool both_tags_on_host_frames(struct ifd_t *ifd)
{
	const uint16_t mf = ether_pfe_hooks.media_flags != nullptr ? ether_pfe_hooks.media_flags(ifd) : 0;
	return (mf & ETHER_MF_FLEX_TAGGING) != 0;
}

bool mac_zero(const uint8_t *mac)
{
	for (int i = 0; i < ETHER_ADDR_LEN; i++)
		if (mac[i] != 0)
			return false;
	return true;
}

// The neighbour and proxy addresses and the neighbour MAC of a link-level
// record; EINVAL when the record is too short to hold them.
int addrs_from(const uint8_t *lladdr, struct tcc_ether_info_rec *out)
{
	if (lladdr == nullptr || lladdr[0] < TCC_LLADDR_ADDRS + sizeof(*out))
		return EINVAL;
	memcpy(out, lladdr + TCC_LLADDR_ADDRS, sizeof(*out));
	return 0;
}

void family_free(struct iff_t *iff)
{
	if (struct tcc_ether_part *p = part_of(iff)) {
		tcc_ether_arp_untimeout(iff);
		ccc::own_nh_drop(&p->nh);
		free(p->lladdr, M_IFFAMILY);
		free(p, M_IFFAMILY);
		iff->iff_media = nullptr;
	}
	iff_free_filter(iff);
	free(iff, M_IFFAMILY);
}

// Takes the addresses of a request's link-level record.
void addrs_set(struct tcc_ether_part *p, const struct tcc_ether_info_rec &a)
{
	p->addrs = a;
	p->built = 0;
	p->resolved = mac_zero(a.remote_mac) ? 0 : 1;
}

uint8_t own_nh_type(const struct tcc_ether_part *p)
{
	return p->resolved ? RNH_UNICAST : RNH_HOLD;
}

int nhrequest(struct iff_t *iff, const struct rt_iff_nhreq_args *a)
{
	*a->out = nullptr;
	struct tcc_ether_part *p = part_of(iff);
	if (p == nullptr || iff->iff_ifl == nullptr)
		return EAFNOSUPPORT;
	const struct ccc::own_nh o = { &p->nh, tcc_ether_output, own_nh_type(p), RNHKF_REP_ADD_OK, false, true };
	return ccc::own_nh_request(iff, a, o);
}

int slot_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	return nhrequest(iff, a);
}

int slot_getrewrite(struct iff_t *, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (a == nullptr)
		return 0;
	return tcc_ether_getrewrite(a->nh, (int)kind, a->buf, a->cap);
}

int slot_ifchange(struct iff_t *iff, void *, uint32_t flags)
{
	return tcc_ether_ifchange(iff, flags);
}

// A host frame's link header to dst: the device MAC, the unit's tags as
// host frames carry them (two only when the device carries both, else the
// inner one), then type. Its length: 14, 18 or 22.
uint32_t link_header(const struct ifl_t *ifl, struct ifd_t *ifd, const uint8_t *dst, uint16_t type, uint8_t *h)
{
	memcpy(h, dst, ETHER_ADDR_LEN);
	if (const uint8_t *mac = ether_station_mac(ifd))
		memcpy(h + ETHER_ADDR_LEN, mac, ETHER_ADDR_LEN);
	else
		memset(h + ETHER_ADDR_LEN, 0, ETHER_ADDR_LEN);
	uint32_t off = 2 * ETHER_ADDR_LEN;
	const auto *vt = reinterpret_cast<const struct ether_vtag *>(ifl->ifl_vtag);
	const uint16_t tags = vt != nullptr ? be16dec(vt->tag_count) : 0;
	auto put = [&](const uint8_t (&tpid)[2], const uint8_t (&vid)[2]) {
		memcpy(h + off, tpid, 2);
		memcpy(h + off + 2, vid, 2);
		off += ETHER_VLAN_ENCAP_LEN;
	};
	if (tags > 1 && both_tags_on_host_frames(ifd)) {
		put(vt->outer_tpid, vt->outer_vid);
		put(vt->inner_tpid, vt->inner_vid);
	} else if (tags > 1) {
		put(vt->inner_tpid, vt->inner_vid);
	} else if (tags == 1) {
		put(vt->outer_tpid, vt->outer_vid);
	}
	be16enc(h + off, type);
	return off + 2;
}

// Builds the stored header: neighbour, device MAC, tags, IPv4.
void header_build(struct tcc_ether_part *p, struct ifl_t *ifl, struct ifd_t *ifd)
{
	p->hdrlen = (uint8_t)link_header(ifl, ifd, p->addrs.remote_mac, TCC_ETHERTYPE_IP, p->hdr);
	p->built = 1;
}

// The ARP timer list, in expiry order (every entry is appended 5 seconds
// on), and its one callout.
struct tcc_ether_part *tcc_ether_arp_timeout_list;
struct tcc_ether_part **tcc_ether_arp_timeout_tail = &tcc_ether_arp_timeout_list;
struct callout tcc_ether_arp_thandle;
bool tcc_ether_arp_thandle_ready;

void to_append(struct tcc_ether_part *p, uint32_t expire)
{
	p->to_next = nullptr;
	p->to_prev = tcc_ether_arp_timeout_tail;
	*tcc_ether_arp_timeout_tail = p;
	tcc_ether_arp_timeout_tail = &p->to_next;
	p->to_expire = expire;
}

void to_unlink(struct tcc_ether_part *p)
{
	*p->to_prev = p->to_next;
	if (p->to_next != nullptr)
		p->to_next->to_prev = p->to_prev;
	else
		tcc_ether_arp_timeout_tail = p->to_prev;
	p->to_next = nullptr;
	p->to_prev = nullptr;
	p->to_expire = 0;
}

void arm(uint32_t secs, uint32_t expire)
{
	tcc_ether_arp_nexttime = expire;
	const int64_t ticks = (int64_t)hz * (secs ? secs : 1);
	if (tcc_ether_arp_thandle_ready)
		callout_reset(&tcc_ether_arp_thandle, ticks < INT32_MAX ? (int)ticks : INT32_MAX, tcc_ether_arp_do_timeout,
		    nullptr);
}

void disarm()
{
	tcc_ether_arp_nexttime = 0;
	if (tcc_ether_arp_thandle_ready)
		callout_stop(&tcc_ether_arp_thandle);
}

uint32_t uptime() { return (uint32_t)time_uptime; }

bool unit_down(const struct ifl_t *ifl, const struct ifd_t *ifd)
{
	return (ifd->ifd_flags & (TCC_DEV_NO_BUFFERS | TCC_DOWN)) != 0 || (ifl->ifl_flags & TCC_DOWN) != 0;
}

void count_down_drop(struct ifd_t *ifd)
{
	if (struct ether_dev *ed = ether_dev_of(ifd))
		ed->ed_downdrops++;
}

// Room for len bytes in front of the packet; null (freed) without a buffer.
struct mbuf *put_front(struct mbuf *m, int len)
{
	if (m_leadingspace(m) >= len) {
		m->m_data -= len;
		m->m_len += len;
		m->m_pkthdr.len += len;
		return m;
	}
	const int total = m->m_pkthdr.len;
	if ((m = m_prepend(m, len, M_NOWAIT)) != nullptr)
		m->m_pkthdr.len = total + len;
	return m;
}

// A host ARP frame out of the unit: counted on success.
int arp_send(struct ifl_t *ifl, struct mbuf *m)
{
	const uint32_t len = (uint32_t)m->m_pkthdr.len;
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	const int e = ether_output_frame(ifl, m);
	if (e == 0)
		ifl_count_traffic(ifl, true, len);
	return e;
}

// Asks for the neighbour's MAC from the proxy address, broadcast. A
// shortage of buffers skips this one.
void arp_request(struct iff_t *iff, struct tcc_ether_part *p)
{
	struct ifl_t *ifl = iff->iff_ifl;
	struct ifd_t *ifd = ifl->ifl_dev;
	static const uint8_t bcast[ETHER_ADDR_LEN] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
	uint8_t h[ETHER_HDR_LEN + 2 * ETHER_VLAN_ENCAP_LEN];
	const uint32_t hl = link_header(ifl, ifd, bcast, TCC_ETHERTYPE_ARP, h);
	struct arp_hdr a = {};
	be16enc(a.ar_hrd, 1);
	be16enc(a.ar_pro, TCC_ETHERTYPE_IP);
	a.ar_hln = ETHER_ADDR_LEN;
	a.ar_pln = 4;
	be16enc(a.ar_op, ARPOP_REQUEST);
	memcpy(a.ar_sha, h + ETHER_ADDR_LEN, ETHER_ADDR_LEN);
	memcpy(a.ar_spa, &p->addrs.local.s_addr, 4);
	memcpy(a.ar_tpa, &p->addrs.remote.s_addr, 4);
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return;
	static_assert(sizeof(h) + sizeof(a) <= MHLEN, "an ARP request fits one header buffer");
	memcpy(mtod(m, uint8_t *), h, hl);
	memcpy(mtod(m, uint8_t *) + hl, &a, sizeof(a));
	m->m_len = m->m_pkthdr.len = (int)(hl + sizeof(a));
	(void)arp_send(ifl, m);
}

int family_add(struct ifl_t *ifl, struct iff_config_arg *arg)
{
	const struct iff_req *req = arg->freq;
	if (req == nullptr)
		return EINVAL;
	struct tcc_ether_info_rec addrs = {};
	if (req->lladdr != nullptr)
		if (int e = addrs_from(req->lladdr, &addrs))
			return e;
	struct iff_t *f = ccc::family_alloc(&tcc_ether_procs, AF_TCC, unit_mtu(ifl), req, sizeof(struct tcc_ether_part));
	if (f == nullptr)
		return ENOMEM;
	struct tcc_ether_part *p = part_of(f);
	p->iff = f;
	int changed = 0;
	int e = iff_copy_filter_rec(f, static_cast<const struct iffilter_rec *>(arg->arg), &changed);
	if (e == 0 && req->lladdr != nullptr) {
		p->lladdr = static_cast<uint8_t *>(malloc(req->lladdr[0], M_IFFAMILY, M_NOWAIT));
		if (p->lladdr == nullptr)
			e = ENOMEM;
		else {
			memcpy(p->lladdr, req->lladdr, req->lladdr[0]);
			addrs_set(p, addrs);
			p->mac_configured = p->resolved;
			if (!p->resolved)
				tcc_ether_arp_set_timeout(f);
		}
	}
	if (e == 0)
		e = iff_attach(ifl, f);
	if (e != 0) {
		family_free(f);
		return e;
	}
	arg->result = f;
	return 0;
}

int family_change(struct iff_t *iff, struct iff_config_arg *arg)
{
	const struct iff_req *req = arg->freq;
	struct tcc_ether_part *p = part_of(iff);
	if (req == nullptr || p == nullptr)
		return EINVAL;
	if (req->lladdr != nullptr) {
		struct tcc_ether_info_rec addrs = {};
		if (int e = addrs_from(req->lladdr, &addrs))
			return e;
		tcc_ether_arp_untimeout(iff);
		addrs_set(p, addrs);
		if (!p->resolved)
			tcc_ether_arp_set_timeout(iff);
		// the own next hop follows: unicast with a MAC, held without
		if (p->nh != nullptr && p->nh->rnh_type != own_nh_type(p)) {
			p->nh->rnh_type = own_nh_type(p);
			(void)rnh_selective_change(p->nh, ifstate_all_clients_mask);
		}
	}
	int changed = 0;
	if (int e = iff_copy_filter_rec(iff, static_cast<const struct iffilter_rec *>(arg->arg), &changed))
		return e;
	arg->result = iff;
	const uint64_t flags = iff_flags_kept(iff->iff_flags) | iff_flags_settable(req->iff_flags);
	if (flags != iff->iff_flags) {
		iff->iff_flags = flags;
		iff_change(iff);
		(void)ccc_nhchange(iff, p->nh);
	} else if (changed) {
		iff_change(iff);
	}
	return 0;
}

int family_delete(struct iff_t *iff, struct iff_config_arg *arg)
{
	if (part_of(iff) == nullptr)
		return EINVAL;
	tcc_ether_arp_untimeout(iff);
	ccc::own_nh_drop(&part_of(iff)->nh);
	iff_remove(iff);
	iff_detach(iff);
	family_free(iff);
	arg->result = nullptr;
	return 0;
}

} // namespace

constinit const struct iff_procs_t tcc_ether_procs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, slot_nhrequest }, { IFFP_GETREWRITE, slot_getrewrite }, { IFFP_IFCHANGE, slot_ifchange },
});

int tcc_ether_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, struct iff_config_arg *arg)
{
	if (arg == nullptr)
		return EINVAL;
	switch (op) {
	case IFR_ADD: return ifl != nullptr ? family_add(ifl, arg) : EINVAL;
	case IFR_CHANGE: return iff != nullptr ? family_change(iff, arg) : EINVAL;
	case IFR_DELETE: return family_delete(iff, arg);
	default: return EOPNOTSUPP;
	}
}

int tcc_ether_getrewrite(const struct rnh_t *nh, int kind, uint8_t *out, uint32_t cap)
{
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	struct tcc_ether_part *p = part_of(iff);
	struct ifd_t *ifd = dev_of(iff);
	if (p == nullptr || ifd == nullptr)
		return EAFNOSUPPORT;
	if (!p->built)
		header_build(p, iff->iff_ifl, ifd);
	uint32_t len;
	switch (kind) {
	case 0: len = p->hdrlen; break;
	case 2: len = ETHER_ADDR_LEN; break;
	default: return 0;
	}
	if (out != nullptr)
		memcpy(out, p->hdr, len < cap ? len : cap);
	return (int)len;
}

int tcc_ether_output(struct rnh_t *nh, void *mp, int)
{
	auto *m = static_cast<struct mbuf *>(mp);
	if (m == nullptr)
		return EINVAL;
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	struct tcc_ether_part *p = part_of(iff);
	struct ifd_t *ifd = dev_of(iff);
	if (p == nullptr || ifd == nullptr) {
		m_freem(m);
		return EAFNOSUPPORT;
	}
	if (ifd->ifd_flags & TCC_DEV_NO_OUTPUT) {
		m_freem(m);
		return ENETDOWN;
	}
	// the header is written only over room the sender left for it
	const uint32_t len = p->hdrlen;
	if (!p->built || m->m_pkthdr.len < (int)len || m->m_len < (int)len) {
		m_freem(m);
		return EAFNOSUPPORT;
	}
	memcpy(mtod(m, uint8_t *), p->hdr, len);
	m->m_pkthdr.fwdidx = iff->iff_ifl->ifl_index;
	return ether_output_frame(iff->iff_ifl, m);
}

int tcc_ether_ifchange(struct iff_t *iff, uint32_t flags)
{
	struct tcc_ether_part *p = part_of(iff);
	if (p == nullptr || !(flags & TCC_CHANGE_NH) || p->nh == nullptr)
		return 0;
	(void)rnh_selective_change(p->nh, ifstate_all_clients_mask);
	return 0;
}

uint32_t tcc_ether_arp_nexttime;

void tcc_ether_arp_set_timeout(struct iff_t *iff)
{
	struct tcc_ether_part *p = part_of(iff);
	if (p == nullptr || p->to_expire != 0)
		return;
	const uint32_t expire = uptime() + tcc_ether_arp_timeout;
	to_append(p, expire);
	if (tcc_ether_arp_nexttime == 0)
		arm(tcc_ether_arp_timeout, expire);
}

void tcc_ether_arp_untimeout(struct iff_t *iff)
{
	struct tcc_ether_part *p = part_of(iff);
	if (p == nullptr || p->to_expire == 0)
		return;
	to_unlink(p);
	if (tcc_ether_arp_timeout_list == nullptr)
		disarm();
}

void tcc_ether_arp_do_timeout(void *)
{
	const uint32_t now = uptime();
	// entries sent again go to the tail, later than every one still due
	for (struct tcc_ether_part *p = tcc_ether_arp_timeout_list; p != nullptr && p->to_expire <= now;
	    p = tcc_ether_arp_timeout_list) {
		to_unlink(p);
		struct iff_t *iff = p->iff;
		struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
		if (ifl != nullptr && ifl->ifl_dev != nullptr) {
			if (unit_down(ifl, ifl->ifl_dev))
				count_down_drop(ifl->ifl_dev);
			else
				arp_request(iff, p);
		}
		to_append(p, now + tcc_ether_arp_timeout);
	}
	if (tcc_ether_arp_timeout_list == nullptr) {
		disarm();
		return;
	}
	const uint32_t next = tcc_ether_arp_timeout_list->to_expire;
	arm(next > now ? next - now : 1, next);
}

void tcc_ether_arp_recv(struct iff_t *iff, const uint8_t *sender_mac)
{
	struct tcc_ether_part *p = part_of(iff);
	if (p == nullptr || p->addrs.remote.s_addr == 0 || p->mac_configured)
		return;
	memcpy(p->addrs.remote_mac, sender_mac, ETHER_ADDR_LEN);
	p->resolved = 1;
	p->built = 0;
	iff_change(iff);
	tcc_ether_arp_untimeout(iff);
	if (struct rnh_t *nh = p->nh) {
		nh->rnh_type = RNH_UNICAST;
		(void)rnh_selective_change(nh, ifstate_all_clients_mask);
	}
}

namespace {

// The link header a frame of the unit carries: its length when the frame's
// tags are the unit's (VLAN ids only), 0 when they are not.
uint32_t input_hdrlen(const struct ifl_t *ifl, struct mbuf **mp)
{
	const auto *vt = reinterpret_cast<const struct ether_vtag *>(ifl->ifl_vtag);
	// the management port finds a unit by its service tag and takes it off
	const bool untagged = ifl->ifl_dev->ifd_iflconfig == me_ether_iflconfig;
	const uint16_t tags = vt != nullptr && !untagged ? be16dec(vt->tag_count) : 0;
	const uint32_t hl = tags > 1 ? ETHER_HDR_LEN + 2 * ETHER_VLAN_ENCAP_LEN :
	    tags == 1 ? ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN : ETHER_HDR_LEN;
	struct mbuf *m = *mp;
	if (m->m_pkthdr.len < (int)hl || (m->m_len < (int)hl && (m = *mp = m_pullup(m, (int)hl)) == nullptr))
		return 0;
	const uint8_t *h = mtod(m, const uint8_t *);
	auto vid = [](const uint8_t *b) { return (uint16_t)(be16dec(b) & TCC_VID_MASK); };
	if (tags >= 1 && vid(h + 14) != vid(vt->outer_vid))
		return 0;
	if (tags > 1 && vid(h + 18) != vid(vt->inner_vid))
		return 0;
	return hl;
}

// Proxy ARP and learning. The frame's link header is hl bytes.
int arp_input(struct ifl_t *ifl, struct mbuf *m, uint32_t hl)
{
	struct iff_t *iff = iff_find(ifl, AF_TCC);
	struct tcc_ether_part *p = part_of(iff);
	struct arp_hdr a;
	uint8_t src[ETHER_ADDR_LEN];
	if (p == nullptr || p->addrs.local.s_addr == 0 ||
	    m_copydata_nopanic(m, (int)hl, (int)sizeof(a), &a) != 0) {
		m_freem(m);
		return 0;
	}
	m_copydata(m, ETHER_ADDR_LEN, ETHER_ADDR_LEN, src);
	const uint16_t op = be16dec(a.ar_op);
	if (be16dec(a.ar_hrd) != 1 || be16dec(a.ar_pro) != TCC_ETHERTYPE_IP || a.ar_hln != ETHER_ADDR_LEN ||
	    a.ar_pln != 4 || memcmp(a.ar_tpa, &p->addrs.local.s_addr, 4) != 0 ||
	    (p->addrs.remote.s_addr != 0 && memcmp(a.ar_spa, &p->addrs.remote.s_addr, 4) != 0) ||
	    (a.ar_sha[0] & 0x01) != 0) {
		m_freem(m);
		return 0;
	}
	if (op == ARPOP_REPLY) {
		tcc_ether_arp_recv(iff, a.ar_sha);
		m_freem(m);
		return 0;
	}
	if (op != ARPOP_REQUEST || (p->resolved && memcmp(a.ar_sha, p->addrs.remote_mac, ETHER_ADDR_LEN) != 0)) {
		m_freem(m);
		return 0;
	}
	// the request becomes its answer, from the proxy address
	struct ifd_t *ifd = ifl->ifl_dev;
	uint8_t h[ETHER_HDR_LEN + 2 * ETHER_VLAN_ENCAP_LEN];
	const uint32_t rl = link_header(ifl, ifd, src, TCC_ETHERTYPE_ARP, h);
	be16enc(a.ar_op, ARPOP_REPLY);
	memcpy(a.ar_tha, a.ar_sha, ETHER_ADDR_LEN);
	memcpy(a.ar_tpa, a.ar_spa, 4);
	memcpy(a.ar_sha, h + ETHER_ADDR_LEN, ETHER_ADDR_LEN);
	memcpy(a.ar_spa, &p->addrs.local.s_addr, 4);
	m_adj(m, (int)hl);
	m_copyback(m, 0, (int)sizeof(a), &a);
	if ((m = put_front(m, (int)rl)) == nullptr)
		return ENOBUFS;
	m_copyback(m, 0, (int)rl, h);
	return arp_send(ifl, m);
}

} // namespace

int tcc_ether_input(struct ifl_t *ifl, struct mbuf *m)
{
	if (m == nullptr)
		return EINVAL;
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	if (unit_down(ifl, ifd)) {
		count_down_drop(ifd);
		m_freem(m);
		return (ifd->ifd_flags & TCC_DEV_NO_BUFFERS) != 0 ? ENOBUFS : ENETDOWN;
	}
	const uint32_t hl = input_hdrlen(ifl, &m);
	if (hl == 0) {
		m_freem(m);
		return 0;
	}
	const uint16_t type = be16dec(mtod(m, const uint8_t *) + hl - 2);
	uint8_t subtype = 0;
	if (type == ETHERTYPE_SLOW && m_copydata_nopanic(m, (int)hl, 1, &subtype) == 0 &&
	    subtype == TCC_SLOW_SUBTYPE_OAM) {
		(void)l2_ctlq_enqueue(&ethoam_lfm_esmc_intrq, m);   // a full queue counts its drop
		return 0;
	}
	if (type == TCC_ETHERTYPE_ARP)
		return arp_input(ifl, m, hl);
	m_freem(m);
	return 0;
}

namespace {

void tcc_ether_sysinit(void *)
{
	ether_tcc_input = tcc_ether_input;
	wcallout_init(&tcc_ether_arp_thandle);
	tcc_ether_arp_thandle_ready = true;
}

} // namespace

SYSINIT(tcc_ether, SI_SUB_INIT_IF, SI_ORDER_ANY, tcc_ether_sysinit, nullptr);
