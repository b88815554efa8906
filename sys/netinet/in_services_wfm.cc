// The flow-monitoring form of the services header (platforms whose
// services cards are flow-monitoring cards), the pre-header of the cards
// of types 2644 to 2648, the flow-monitoring output of both families, and
// the L2TP encapsulation of L2TP session units.
#include "sys/netinet/in_services.h"

#include "sys/net/if/if_family.h"
#include "sys/net/nexthop/rnh_service.h"
#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_services.h"
#include "sys/netinet/in_monitor.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"

uint8_t in_services_platform_flag;

namespace {

constexpr uint16_t PT_L2TP = 146;
constexpr uint32_t IFL_SESSION = 0x80000;
constexpr uint64_t IFF_DOWN = 0x4;
constexpr uint8_t MATCH_COOKIE = 2, MATCH_UNIT = 3;
constexpr uint8_t PROTO_IN = 2, PROTO_IN6 = 3;
constexpr uint16_t DHCP_PORT = 67, DHCP6_PORT = 547;
constexpr uint8_t prehdr4[SVC_PREHDR_LEN] = { 0x00, 0x02, 0x60, 0x00 };
constexpr uint8_t prehdr6[SVC_PREHDR_LEN] = { 0x00, 0x06, 0x60, 0x00 };

// The header's fields by offset.
struct __attribute__((packed)) wfm_hdr {
	uint8_t svc_id;
	uint8_t flags_len;     // bits 0-2 length in words, 0x08 0x10 flags, 0x80 set
	uint8_t ver_match;     // bits 5-7 version, 2-4 match kind, bit 0 extension word
	uint8_t flags_proto;   // bits 0-5 protocol, bit 7 extension byte
	uint8_t dir_iif[4];    // big-endian: bit 20 set, 21-22 direction, 0-19 the unit index
	uint8_t svc_set_id[4];
	uint8_t ext[12];
};
static_assert(sizeof(struct wfm_hdr) == SVC_WFM_MAX);

bool bare_pic(uint16_t t) { return t >= 2644 && t <= 2648; }

void set_len(struct wfm_hdr *h, uint32_t words) { h->flags_len = (uint8_t)((h->flags_len & ~0x7) | words); }

void set_dir(struct wfm_hdr *h, uint32_t dir)
{
	const uint32_t w = (be32dec(h->dir_iif) & ~(0x3u << 21)) | (dir & 0x3) << 21;
	be32enc(h->dir_iif, w);
}

uint8_t svc_id_of(uint8_t type, bool v6)
{
	switch (type) {
	case 1: return 0x41;
	case 2: return 0x42;
	case 4: return v6 ? 0x40 : 0x49;
	case 5: return 0x4b;
	case 7: return v6 ? 0x40 : 0x4c;
	default: return 0x40;
	}
}

// The multiservices information of a type-5 cookie: flags and up to three
// extension words.
void multiservices(struct wfm_hdr *h, const uint8_t *w, const char *fn)
{
	if (w == nullptr)
		return;
	uint32_t words = 3;
	if (w[1] != 0)
		h->flags_len |= 0x08;
	if (w[2] & 0x2) {
		log(LOG_DEBUG, "%s: rnh_wzp_info->rnhm_dst_flag=%d\n", fn, (int)w[2]);
		h->flags_len |= 0x10;
	}
	uint8_t *ext = h->ext;
	if (w[5] != 0) {
		h->ver_match |= 0x1;
		ext[0] = 0x80;
		ext += 4;
		words++;
	}
	if (w[4] != 0) {
		h->flags_proto |= 0x80;
		ext[0] = w[4];
		ext += 4;
		words++;
	}
	if (w[3] != 0) {
		memcpy(ext, w + 8, 4);
		words++;
	}
	set_len(h, words);
}

// What the two families' builders share; v6 the IPv6 differences.
void wfm_build(const struct rnh_t *nh, const struct ifl_t *ifl, uint8_t *buf, uint32_t *len, uint8_t *cookie_flags,
    bool v6)
{
	const char *fn = v6 ? "in6_services_wfm_setrewrite_ifl" : "in_services_wfm_setrewrite";
	if (buf == nullptr || ifl == nullptr || ifl->ifl_dev == nullptr)
		return;
	const uint32_t unit = ifl->ifl_subunit;
	if (unit >= 0xffff && unit <= 0x3fffffff) {
		if (v6)
			log(LOG_ERR, "Service ifl subunit %d (> %d) for %s is not supported\n", (int)unit, 65535,
			    ifl->ifl_dev->ifd_name);
		else
			log(LOG_ERR, " %s : Service ifl subunit %d (> %d) for %s : SHOULD NOT BE HERE \n", fn, (int)unit, 65535,
			    ifl->ifl_dev->ifd_name);
		return;
	}
	struct wfm_hdr h = {};
	h.flags_len = 3;
	h.ver_match = 1 << 5;
	h.flags_proto = v6 ? PROTO_IN6 : PROTO_IN;
	be32enc(h.dir_iif, 1u << 20);
	struct rnh_service_cookie_info ci = {};
	if (nh != nullptr)
		rnh_service_get_cookie_info(nh, &ci);
	if (cookie_flags != nullptr)
		*cookie_flags = ci.flags;
	// IPv6 tags a unit with its 16-bit number, one more above 0x3FFFFFFF
	const uint32_t unit_tag = v6 ? (uint16_t)(unit > 0x3fffffffu ? unit + 1 : unit) : unit;
	const uint16_t dt = ifl->ifl_dev->ifd_media.ifm_type;
	if (ci.cookie != 0 || ci.type != 0) {
		be32enc(h.svc_set_id, ci.cookie & 0x0fffffffu);
		h.ver_match |= MATCH_COOKIE << 2;
		set_dir(&h, in_services_cookie_dir(ci.flags));
		h.svc_id = svc_id_of(ci.type, v6);
		if (!v6 && ci.type == 7) {
			h.ver_match = (uint8_t)((h.ver_match & ~0x1c) | MATCH_UNIT << 2);
			be32enc(h.svc_set_id, 0);
		}
		if (ci.type == 5) {
			be32enc(h.svc_set_id, unit_tag);
			multiservices(&h, ci.type_data, fn);
		}
	} else {
		h.ver_match |= MATCH_UNIT << 2;
		be32enc(h.svc_set_id, unit_tag);
		h.svc_id = 0x40;
		uint32_t w[3];
		in_services_words(ifl, w);
		const bool typed = dt == 129 || dt == 102 || (!v6 && (dt == 153 || dt == 154));
		if (!v6 && w[0] != 0) {
			h.svc_id = 0x4a;
			set_dir(&h, w[0] == 1 ? 1 : 3);
		} else if (!v6 && w[2] == 1) {
			h.svc_id = 0x4b;
			h.flags_len |= 0x18;
		} else if (typed) {
			const uint8_t *info = ci.type == 5 ? ci.type_data : nullptr;
			h.svc_id = nh != nullptr && info != nullptr && info[0] == 0 ? 0x40 : 0x4b;
			if (nh == nullptr && (v6 || w[1] == 0))
				h.flags_len |= 0x18;
		}
	}
	h.flags_len |= 0x80;
	if (!v6)
		log(LOG_DEBUG, "\n %s: svc_id 0x%x flags_len 0x%x ver_match 0x%x flags_proto 0x%x svc_set_id 0x%x dir_iif 0x%x \n",
		    fn, h.svc_id, h.flags_len, h.ver_match, h.flags_proto, be32dec(h.svc_set_id), be32dec(h.dir_iif));
	*len = (h.flags_len & 0x7) * 4;
	memset(buf, 0, SVC_WFM_MAX);
	memcpy(buf, &h, *len);
}

const struct ifl_t *unit_of(const struct rnh_t *nh, const struct iff_t *fam)
{
	const struct iff_t *iff = nh != nullptr && nh->rnh_iff != nullptr ? nh->rnh_iff : fam;
	return iff != nullptr ? iff->iff_ifl : nullptr;
}

// Whether a packet of a card of types 2644-2648 keeps a header: multicast
// (IPv4) or to ff00::/8, the unit's redirect, or DHCP.
bool keeps_prehdr(struct mbuf *m, const struct ifl_t *ifl, const struct in_svc6_ops *v6ops)
{
	uint32_t w[3];
	in_services_words(ifl, w);
	if (w[0] == 1)
		return true;
	const bool v6 = v6ops != nullptr;
	uint8_t b[40] = {};
	const int need = v6 ? 40 : 20;
	if (m->m_pkthdr.len < need || m_copydata_nopanic(m, 0, need, b) != 0)
		return false;
	int off = 0, proto = 0;
	if (v6) {
		if (b[24] == 0xff)
			return true;
		off = v6ops->lasthdr(m, &proto);
	} else {
		if (b[16] >= 0xe0 && b[16] <= 0xef)
			return true;
		off = (b[0] & 0xf) * 4;
		proto = b[9];
	}
	uint8_t ports[4] = {};
	if (proto != 17 || off <= 0 || m_copydata_nopanic(m, off, 4, ports) != 0)
		return false;
	const uint16_t dhcp = v6 ? DHCP6_PORT : DHCP_PORT;
	return be16dec(ports) == dhcp || be16dec(ports + 2) == dhcp;
}

// A header of len bytes in front of the packet (none: as it stands), to
// the device, or of each fragment past the MTU.
int send(struct iff_t *iff, struct mbuf *m, const uint8_t *hdr, uint32_t len, int flags, uint32_t mflags,
    const struct in_svc6_ops *v6)
{
	return v6 != nullptr ? v6->send(iff, m, hdr, len, mflags) : in_svc_hdr_send(iff, m, hdr, len, iff->iff_mtu, flags, mflags, 0);
}

} // namespace

bool in_services_wfm_dev(const struct ifd_t *ifd, bool v6, bool rewrite)
{
	if (ifd == nullptr)
		return false;
	switch (ifd->ifd_media.ifm_type) {
	case 53: case 65: case 129: case 102: case 146:
		return true;
	case 72: case 132:
		return !(v6 && rewrite);
	case 153: case 154:
		return !v6;
	default:
		return false;
	}
}

void in_services_wfm_setrewrite(const struct rnh_t *nh, const struct iff_t *fam, uint8_t *buf, uint32_t *len,
    uint8_t *cookie_flags)
{
	wfm_build(nh, unit_of(nh, fam), buf, len, cookie_flags, false);
}

void in6_services_wfm_setrewrite_ifl(const struct rnh_t *nh, const struct ifl_t *ifl, uint8_t *buf, uint32_t *len,
    uint8_t *cookie_flags)
{
	wfm_build(nh, ifl, buf, len, cookie_flags, true);
}

void in6_services_wfm_setrewrite(const struct rnh_t *nh, const struct iff_t *fam, uint8_t *buf, uint32_t *len,
    uint8_t *cookie_flags)
{
	wfm_build(nh, unit_of(nh, fam), buf, len, cookie_flags, true);
}

int in_services_wfm_output(struct iff_t *iff, const struct rnh_t *nh, struct mbuf *m, int flags, bool pkt_index,
    const struct in_svc6_ops *v6ops)
{
	const bool v6 = v6ops != nullptr;
	struct ifl_t *ifl = iff->iff_ifl;
	struct ifd_t *ifd = ifl->ifl_dev;
	uint8_t hdr[SVC_PREHDR_LEN + SVC_WFM_MAX] = {};
	uint32_t pre = 0;
	if (bare_pic(in_services_pic_type(ifd))) {
		if (!keeps_prehdr(m, ifl, v6ops)) {
			m->m_flags |= TTP_MF_L3;
			return send(iff, m, hdr, 0, flags, 0, v6ops);
		}
		memcpy(hdr, v6 ? prehdr6 : prehdr4, SVC_PREHDR_LEN);
		pre = SVC_PREHDR_LEN;
	}
	uint32_t len = 0;
	uint8_t cflags = 0;
	wfm_build(nh, ifl, hdr + pre, &len, &cflags, v6);
	const bool match_unit = len != 0 && ((hdr[pre + 2] >> 2) & 0x7) == MATCH_UNIT;
	if (v6 && ((cflags & 0x2) || match_unit) && (m = in_services_ttl_step(m, true)) == nullptr)
		return ENOBUFS;
	if (ifd->ifd_media.ifm_porttype == PT_L2TP) {
		if (!(ifl->ifl_flags & IFL_SESSION)) {
			m->m_flags |= TTP_MF_L3;
			return send(iff, m, hdr, 0, flags, 0, v6ops);
		}
		if (v6) {
			const int e = add_extra_encaps_and_send_over_v4(m, ifl);
			if (e != 0)
				log(LOG_ERR, " add_extra_encaps_and_send_over_v4 failed with rc:%d", e);
			return e;
		}
		if ((iff->iff_flags & IFF_DOWN) || (ifd->ifd_flags & (0x2 | 0x8))) {
			m_freem(m);
			return ENETDOWN;
		}
		const int e = l2tp_output(m, ifl, nullptr);
		if (e != 0)
			log(LOG_ERR, " l2tp_output failed with rc:%d", e);
		return e;
	}
	if (!v6 && ((cflags & 0x2) || match_unit) && (m = in_services_ttl_step(m, false)) == nullptr)
		return ENOBUFS;
	uint8_t *dir = hdr + pre + 4;
	if (len != 0) {
		const uint32_t index = (pkt_index ? m->m_pkthdr.fwdidx : ifl->ifl_index) & 0xfffff;
		be32enc(dir, (be32dec(dir) & 0xfff00000u) | index);
		uint32_t w[3];
		in_services_words(ifl, w);
		if (!v6 && w[0] == 1)
			be32enc(dir, (be32dec(dir) & ~(0x3u << 21)) | 2u << 21);
	}
	return send(iff, m, hdr, pre + len, flags, 0, v6ops);
}

// ---- L2TP

namespace {

struct mbuf *put(struct mbuf *m, const uint8_t *h, int len, const char *fn, const char *what)
{
	struct mbuf *n = ip_link_prepend(m, len, h);
	if (n == nullptr)
		log(LOG_ERR, "%s:%d Unable to prepend the %s header", fn, __LINE__, what);
	return n;
}

// PPP, L2TP, UDP and IPv4 in front, then out by the session's table.
int l2tp_encap(struct mbuf *m, const struct services_ifl *u, uint16_t ppp_proto, const char *fn)
{
	const struct services_l2tp &s = u->svc_l2tp;
	const uint8_t ppp[4] = { 0xff, 0x03, (uint8_t)(ppp_proto >> 8), (uint8_t)ppp_proto };
	if ((m = put(m, ppp, 4, fn, "ppp")) == nullptr)
		return -1;
	uint8_t l2tp[8] = { 0x40, 0x02 };
	be16enc(l2tp + 2, (uint16_t)(m->m_pkthdr.len + 8));
	be16enc(l2tp + 4, s.tunnel_id);
	be16enc(l2tp + 6, s.session_id);
	if ((m = put(m, l2tp, 8, fn, "l2tp")) == nullptr)
		return -1;
	uint8_t udp[8] = {};
	be16enc(udp, s.local_port);
	be16enc(udp + 2, s.remote_port);
	be16enc(udp + 4, (uint16_t)(m->m_pkthdr.len + 8));
	if ((m = put(m, udp, 8, fn, "udp")) == nullptr)
		return -1;
	uint8_t ip[20] = { 0x45, 0xc0 };
	be16enc(ip + 2, (uint16_t)(m->m_pkthdr.len + 20));
	ip[8] = 64;
	ip[9] = 17;
	be32enc(ip + 12, s.local_addr);
	be32enc(ip + 16, s.remote_addr);
	if ((m = put(m, ip, 20, fn, "ip")) == nullptr)
		return -1;
	return ip_output(m, rt_table_get(AF_INET_FAMILY, s.rtb_index), nullptr, 0, nullptr);
}

const struct services_ifl *session_of(struct ifl_t *ifl, struct mbuf *m)
{
	const struct services_ifl *u = services_unit(ifl);
	if (u == nullptr)
		m_freem(m);
	return u;
}

} // namespace

int l2tp_output(struct mbuf *m, struct ifl_t *ifl, const uint8_t *)
{
	const struct services_ifl *u = session_of(ifl, m);
	if (u == nullptr)
		return ENETDOWN;
	const struct services_l2tp &s = u->svc_l2tp;
	if (m->m_len > 28) {
		// the session's own packet come back to it: never wrapped again
		const uint8_t *p = mtod(m, const uint8_t *);
		const int hl = (p[0] & 0xf) * 4;
		if (p[9] == 17 && hl == 20 && be32dec(p + 12) == s.local_addr && be32dec(p + 16) == s.remote_addr &&
		    be16dec(p + 20) == s.local_port && be16dec(p + 22) == s.remote_port) {
			log(LOG_DEBUG, "%s:%d Dropping recursive pkt on ifl %d  src ip %x  dst ip %x src port %d dest port %d len %d\n",
			    "l2tp_output", __LINE__, (int)ifl->ifl_index, s.local_addr, s.remote_addr, (int)s.local_port,
			    (int)s.remote_port, m->m_len);
			m_freem(m);
			return -1;
		}
	}
	return l2tp_encap(m, u, 0x0021, "l2tp_output");
}

int add_extra_encaps_and_send_over_v4(struct mbuf *m, struct ifl_t *ifl)
{
	const struct services_ifl *u = session_of(ifl, m);
	if (u == nullptr)
		return ENETDOWN;
	return l2tp_encap(m, u, 0x0057, "add_extra_encaps_and_send_over_v4");
}
