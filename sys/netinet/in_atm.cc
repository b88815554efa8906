// The inet family of ATM units (and what inet6 shares): the family keeps
// its unit's link header (the family rewrite: the circuit's header, the
// port's padding, the encapsulation's header) and the circuit's cookie; on
// a point-to-point unit one unnumbered next hop shares it with every route
// out of the unit. A new cookie on the unit's circuit (unit change bit
// 0x2, or one met at a send) rebuilds the family rewrite.
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_atm_var.h"
#include "sys/net/media/if_atmoam.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_tunnel.h"
#include "sys/netinet/in_dfw.h"
#include "sys/netinet/in_sppp_ml.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet/in_atm.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

// Headroom in bytes that prepend leaves free in front of the link header whenever it has to grow a
// packet.
uint32_t atm_max_linkhdr_len = 12;

namespace {

// Largest circuit transmit header that vc_rewrite accepts; its scratch buffer is 16 bytes larger.
constexpr int TXHDR_MAX = 32;
// The two DOWN masks hold several bits, and output refuses a packet when any one of them is set.
// Besides stopping the group output, NO_MCAST keeps the family rewrite from being built or used.
constexpr uint32_t DEV_FLOW_BLOCKED = 0x200, DEV_DOWN = 0xb, UNIT_DOWN = 0x3, NO_MCAST = 0x40;
constexpr uint64_t IFF_F_PPP_DOWN = 0x4, IFF_F_EXPLICIT_MTU = 0x800;
constexpr uint16_t NH_KF_DECAP = 0x8, NH_KF_NOREF = 0x4;
constexpr uint32_t DEV_MTU_ATM = 4482;
constexpr uint32_t DEVBIT_MTU = 0x4, UNITBIT_RW = 0x2;
constexpr uint8_t ENCAP61_LEN = 32;
constexpr int ETHER_HDR = 14;   // the Ethernet header of an Ethernet-over-ATM frame

// RFC 2684's routed forms and RFC 2364's PPP over AAL5, by encapsulation
// code; 41 (the port's bridged LLC) and 61 (32 zero bytes) are made apart.
struct encap {
	uint8_t code;
	uint8_t len;
	uint8_t v4[8], v6[8];
};
// The two families' headers differ only in the closing protocol identifier, for example 0x0800
// against 0x86dd after SNAP. The len field is what gets copied and added to the header length, so
// it must agree with the bytes listed in both columns.
constexpr encap encaps[] = {
	{ ATM_ENCAPS_SNAP, 8, { 0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00 }, { 0xaa, 0xaa, 0x03, 0, 0, 0, 0x86, 0xdd } },
	{ ATM_ENCAPS_NLPID, 4, { 0xfe, 0xfe, 0x03, 0xcc }, { 0xfe, 0xfe, 0x03, 0x8e } },
	{ ATM_ENCAPS_VCMUX, 0, {}, {} },
	{ ATM_ENCAPS_PPP_VCMUX, 2, { 0x00, 0x21 }, { 0x00, 0x57 } },
	{ ATM_ENCAPS_PPP_LLC, 6, { 0xfe, 0xfe, 0x03, 0xcf, 0x00, 0x21 }, { 0xfe, 0xfe, 0x03, 0xcf, 0x00, 0x57 } },
	{ ATM_ENCAPS_NLPID2, 2, { 0x03, 0xcc }, { 0x03, 0x8e } },
};

// A null result means the code has no row here, which is different from a row of length 0: VCMUX
// is supported and simply adds no bytes. The unit must not be null.
const encap *encap_of(const struct ifl_t *ifl)
{
	for (const encap &e : encaps)
		if (e.code == ifl->ifl_encaps)
			return &e;
	return nullptr;
}

// Accepts a null unit. Multilink PPP counts as a PPP kind here although it has no row in the
// header table and is left out of lac_kind.
bool ppp_kind(const struct ifl_t *ifl)
{
	const uint8_t c = ifl != nullptr ? ifl->ifl_encaps : 0;
	return c == ATM_ENCAPS_PPP_VCMUX || c == ATM_ENCAPS_PPP_LLC || c == ATM_ENCAPS_MLPPP;
}

bool lac_kind(const struct ifl_t *ifl)
{
	return ifl->ifl_encaps == ATM_ENCAPS_PPP_VCMUX || ifl->ifl_encaps == ATM_ENCAPS_PPP_LLC;
}

bool replica() { return atm_is_rep(); }

// The first circuit on the unit's list, or null when there is none. The cast relies on the generic
// circuit record sitting at the start of the ATM one.
struct vpci_node *unit_vc(struct ifl_t *ifl)
{
	return ifl != nullptr ? reinterpret_cast<struct vpci_node *>(ifvc_findnext(ifl, nullptr)) : nullptr;
}

// A unit without a circuit yields 0, so gaining or losing a circuit with a nonzero cookie also
// shows up as a cookie change in family_rw.
uint32_t unit_cookie(struct ifl_t *ifl)
{
	struct vpci_node *vc = unit_vc(ifl);
	return vc != nullptr ? vc->dn_cookie : 0;
}

// A driver without this hook counts as keeping the cookie, whereas encap61_ok takes a missing hook
// as a refusal.
int keep_cookie(struct ifd_t *ifd, struct ifl_t *ifl)
{
	const struct atm_drv_ops *o = ifd->ifd_atm->ops;
	return o != nullptr && o->aifd_rw_keep_cookie != nullptr ? o->aifd_rw_keep_cookie(ifd, ifl, 0) : 1;
}

int encap61_ok(struct ifd_t *ifd, struct ifl_t *ifl)
{
	const struct atm_drv_ops *o = ifd->ifd_atm->ops;
	return o != nullptr && o->aifd_encap61_ok != nullptr ? o->aifd_encap61_ok(ifl) : 0;
}

// The port's padding behind its header; 0 when it has none.
int pad_of(struct ifd_t *ifd, struct ifl_t *ifl)
{
	int pad = 0;
	if (aifd_rw_query(ifd, ifl, nullptr, nullptr, ATM_RWQ_PAD, &pad) == ATM_RWQ_NONE || pad < 0)
		return 0;
	return pad;
}

// The unit that forwards for a unit: on a container its up member, else
// the unit itself.
struct member {
	struct ifd_t *ifd;
	struct ifl_t *ifl;
};

// Either both pointers come back set, with ifd_atm present, or both are null. Callers therefore
// test one of them and may then use the port's ATM state.
member member_of(struct ifl_t *ifl)
{
	member m = { ifl != nullptr ? ifl->ifl_dev : nullptr, ifl };
	if (m.ifd != nullptr && atm_is_container_ifd(m.ifd)) {
		// Cleared first so that a container with no hook or no up member ends as "no member" and
		// does not forward through the container itself.
		m = { nullptr, nullptr };
		if (atm_cont_hooks.get_up != nullptr)
			atm_cont_hooks.get_up(ifl->ifl_dev, ifl, &m.ifd, &m.ifl);
	}
	if (m.ifd == nullptr || m.ifd->ifd_atm == nullptr || m.ifl == nullptr)
		return { nullptr, nullptr };
	return m;
}

const char *fn_rw(bool v6) { return v6 ? "in6_atm_setrewrite" : "in_atm_setrewrite"; }
const char *fn_len(bool v6) { return v6 ? "in6_atm_getrewrite_len" : "in_atm_getrewrite_len"; }

// The encapsulation header's length for the unit's code (logged and 0
// when the code has none in this family).
int encap_len(struct ifd_t *ifd, struct ifl_t *ifl, bool v6, const char *fn, bool *counted)
{
	*counted = true;
	if (const encap *e = encap_of(ifl))
		return e->len;
	if (ifl->ifl_encaps == ATM_ENCAPS_ETHER_LLC)
		return ETHER_HDR + (aifd_has_cap(ifd, ATM_CAP_EOA_LLC) ? 0 : ATM_EOA_LLC_LEN);
	if (ifl->ifl_encaps == ATM_ENCAPS_PPPOE && !v6) {
		if (encap61_ok(ifd, ifl))
			return ENCAP61_LEN;
		log(LOG_WARNING, "%s: l2 encapsulation %d not supported on atm1\n", fn, (int)ifl->ifl_encaps);
		return 0;
	}
	log(LOG_WARNING, "%s: l2 encapsulation %d not supported\n", fn, (int)ifl->ifl_encaps);
	*counted = false;
	return 0;
}

} // namespace

// Lays out port header, padding and encapsulation header in that order and returns the total
// length, or -1 when nothing may be sent behind it. The buffer needs IN_ATM_RW_MAX + 1 bytes,
// because the last one holds the length that family_rw reads back. With a 4-byte port header, no
// padding and SNAP, the result is 4 + 0 + 8 = 12.
int atm_build_rewrite(struct ifl_t *ifl, uint8_t *rw, bool v6)
{
	bzero(rw, IN_ATM_RW_MAX + 1);
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || ifd->ifd_atm == nullptr)
		return -1;
	int len = aifd_rw_len(ifd);
	if (len > IN_ATM_RW_MAX)
		len = IN_ATM_RW_MAX;
	if (keep_cookie(ifd, ifl) == 0)
		rw[2] = rw[3] = 0;
	// The result is kept, not acted on at once: the rest of the header is still built, and the
	// return statement decides whether it is usable.
	const int fixed = aifd_rw_fixup(ifd, ifl, 0, nullptr, ATM_RWF_VC, rw);
	int pad = pad_of(ifd, ifl);
	// Padding gives way when port header and padding together exceed the buffer, so len never
	// passes IN_ATM_RW_MAX at this point.
	if (len + pad > IN_ATM_RW_MAX)
		pad = IN_ATM_RW_MAX - len;
	len += pad;   // zeroed above
	const uint8_t code = ifl->ifl_encaps;
	if (const encap *e = encap_of(ifl)) {
		if (len + e->len <= IN_ATM_RW_MAX) {
			memcpy(rw + len, v6 ? e->v6 : e->v4, e->len);
			len += e->len;
		}
	} else if (code == ATM_ENCAPS_ETHER_LLC) {
		int n = 0;
		uint8_t llc[IN_ATM_RW_MAX] = {};
		// The port supplies both the bytes and their count; they are taken only if the query
		// succeeds and the whole header fits.
		if (aifd_rw_query(ifd, ifl, nullptr, llc, ATM_RWQ_EOA_LLC, &n) == 0 && n > 0 && len + n <= IN_ATM_RW_MAX) {
			memcpy(rw + len, llc, (size_t)n);
			len += n;
		}
	} else if (code == ATM_ENCAPS_PPPOE && !v6 && encap61_ok(ifd, ifl)) {
		len += ENCAP61_LEN;   // zeroed above
	} else if (code == ATM_ENCAPS_PPPOE && !v6) {
		log(LOG_WARNING, "%s: l2 encapsulation %d not supported on atm1\n", fn_rw(v6), (int)code);
	} else {
		log(LOG_WARNING, "%s: l2 encapsulation %d not supported\n", fn_rw(v6), (int)code);
	}
	// The byte after the header area stores the length, so the rewrite carries its own size
	// wherever the array is kept.
	rw[IN_ATM_RW_MAX] = (uint8_t)len;
	if (v6)
		log(LOG_DEBUG, code == ATM_ENCAPS_ETHER_LLC ? "%s: rwlen=%d rwdata= %18D cookie_len=%d\n"
							    : "%s: rwlen=%d rwdata= %8D cookie_len=%d\n",
		    "in6_atm_setrewrite", (int)rw[IN_ATM_RW_MAX], rw, ":", aifd_rw_len(ifd));
	// without its circuit the port cannot complete the header: nothing
	// may leave behind it
	return fixed == 0 || aifd_rw_len(ifd) == 0 ? len : -1;
}

int in_atm_setrewrite(struct ifl_t *ifl, uint8_t *rw) { return atm_build_rewrite(ifl, rw, false); }

// The last step for single packets and, as a callback, for each packet of a fragment list. The
// context lives on output's stack, so the flush routines must be done with it before they return.
int atm_device_out(void *arg, struct mbuf *m)
{
	auto *c = static_cast<struct atm_out_ctx *>(arg);
	// Read before the driver gets the packet, since the mbuf may be gone once ifd_output returns.
	// Only packets the driver accepts are counted.
	const int32_t bytes = m->m_pkthdr.len;
	const int e = c->ifd->ifd_output(c->ifd, m);
	if (e == 0)
		atm_incr_local_output_stats(c->ifl, c->cookie, bytes, 1);
	return e;
}

// Adds up the same parts as atm_build_rewrite without building them, and without clipping to
// IN_ATM_RW_MAX. A unit with no ATM port gives 0.
uint32_t atm_rewrite_len(struct ifl_t *ifl, bool v6)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || ifd->ifd_atm == nullptr)
		return 0;
	const int vch = aifd_rw_len(ifd);
	bool counted = true;
	const int hl = encap_len(ifd, ifl, v6, fn_len(v6), &counted);
	// IPv6 counts no padding for a code without its header
	const int pad = counted || !v6 ? pad_of(ifd, ifl) : 0;
	return (uint32_t)(vch + hl + pad);
}

uint32_t in_atm_getrewrite_len(struct ifl_t *ifl) { return atm_rewrite_len(ifl, false); }

// Finds the MTU to use, or returns E2BIG. A requested MTU flagged explicit is taken as is or
// refused; otherwise a default is chosen and cut down to fit the port.
int atm_check_inet_mtu(struct ifl_t *ifl, uint32_t req_mtu, uint64_t req_flags, bool v6, uint32_t *out)
{
	const member mb = member_of(ifl);
	*out = req_mtu;
	// With no member up there is no port to measure against, so the request is accepted unchanged.
	// A request of 0 then leaves the family at MTU 0, which atm_family_ifchange later takes as a
	// cue to compute it.
	if (mb.ifl == nullptr)
		return 0;
	// The query may replace this computed overhead with the port's own figure, so every comparison
	// below uses the adjusted value.
	int overhead = (int)atm_rewrite_len(mb.ifl, v6);
	(void)aifd_rw_query(mb.ifd, nullptr, nullptr, &overhead, ATM_RWQ_OVERHEAD, nullptr);
	const uint32_t dmtu = mb.ifd->ifd_media.ifm_mtu;
	const uint8_t code = mb.ifl->ifl_encaps;
	uint32_t mtu = req_mtu;
	if (req_mtu == 0 || !(req_flags & IFF_F_EXPLICIT_MTU)) {
		// On a port MTU of 4482 the defaults are fixed. With 12 bytes of overhead, 4470 + 12 =
		// 4482 just fits; with 16, the cap below lowers the result to 4466.
		if (dmtu == DEV_MTU_ATM) {
			mtu = code == ATM_ENCAPS_PPPOE || code == ATM_ENCAPS_ETHER_LLC ? 1500 : 4470;
		} else if (req_mtu == 0) {
			if (code == ATM_ENCAPS_ETHER_LLC)
				(void)aifd_rw_query(mb.ifd, nullptr, nullptr, &overhead, ATM_RWQ_OVERHEAD_EOA, nullptr);
			// The comparison comes before the subtraction because both sides are unsigned: an
			// overhead larger than the port MTU would otherwise wrap to a huge value.
			mtu = dmtu > (uint32_t)overhead ? dmtu - (uint32_t)overhead : 0;
		}
		if (mtu + (uint32_t)overhead > dmtu)
			mtu = dmtu > (uint32_t)overhead ? dmtu - (uint32_t)overhead : 0;
	}
	// Explicit requests meet their only limit here. A defaulted value gets this far only when the
	// overhead alone is more than the port MTU.
	if (mtu + (uint32_t)overhead > dmtu) {
		log(LOG_DEBUG, "%s: E2BIG (%s) MTU: ifd=%d ifr=(%d + %d)\n", "atm_check_inet_mtu", mb.ifd->ifd_name,
		    (int)dmtu, (int)mtu, overhead);
		return E2BIG;
	}
	*out = mtu;
	return 0;
}

namespace {

// The link header of one of a multipoint unit's circuits: the circuit's
// own transmit header, the padding, the unit's encapsulation header. Its
// length, or -1 (no header).
int vc_rewrite(struct ifl_t *unit, bool v6, struct vpci_node *vc, uint8_t rw[IN_ATM_RW_MAX])
{
	// the circuit's port: on a container unit a member's
	struct ifl_t *ifl = vc != nullptr && vc->dn_ifl != nullptr ? vc->dn_ifl : unit;
	struct ifd_t *ifd = ifl->ifl_dev;
	const encap *e = encap_of(unit);
	if (ifd == nullptr || ifd->ifd_atm == nullptr || e == nullptr || vc == nullptr)
		return -1;
	const int n = vc->dn_txhdr_len;
	const struct atm_drv_ops *ops = ifd->ifd_atm->ops;
	uint8_t hdr[TXHDR_MAX + 16] = {};
	const uint32_t key = vc->dn_vc.ifvc_vcdlci;
	if (n > TXHDR_MAX || ops->aifd_key_from == nullptr ||
	    ops->aifd_key_from(ifd, ifl, vc, &key, ATM_KEY_VC_TXHDR, hdr) != 0)
		return -1;
	int pad = pad_of(ifd, ifl);
	// A header that would not fit is refused whole, unlike atm_build_rewrite, which trims the
	// padding.
	if (n + pad + e->len > IN_ATM_RW_MAX)
		return -1;
	memcpy(rw, hdr, (size_t)n);
	memset(rw + n, 0, (size_t)pad);
	memcpy(rw + n + pad, v6 ? e->v6 : e->v4, e->len);
	return n + pad + e->len;
}

bool routed_rec(const struct iff_t *iff);

// Checks the handler table before casting, so a family record of another kind gives null. The cast
// back from iff_t needs iaf_iff to stay the first member of in_atm_iff.
struct in_atm_iff *rec_of(struct iff_t *iff) { return routed_rec(iff) ? reinterpret_cast<struct in_atm_iff *>(iff) : nullptr; }

// The family rewrite, rebuilt when the unit's circuit is not the one it
// was made for (the media's change may not have reached the family yet).
// Its length, or -1 when there is none to send behind.
int family_rw(struct in_atm_iff *f)
{
	struct iff_t *iff = &f->iaf_iff;
	const member mb = member_of(iff->iff_ifl);
	if (mb.ifl == nullptr || (iff->iff_ifl->ifl_flags & NO_MCAST))
		return -1;
	const uint32_t cookie = unit_cookie(mb.ifl);
	// A failed build is tried again on each send, because iaf_rw_ok stays false. A good one is
	// kept until the cookie differs: a rewrite made for cookie 5 is rebuilt by the first packet
	// that finds cookie 6 on the circuit.
	if (!f->iaf_rw_ok || cookie != f->iaf_vckey) {
		f->iaf_rw_ok = atm_build_rewrite(mb.ifl, f->iaf_rw, iff->iff_af == AF_INET6_FAMILY) >= 0;
		f->iaf_vckey = cookie;
	}
	return f->iaf_rw_ok ? f->iaf_rw[IN_ATM_RW_MAX] : -1;
}


// The header in front, with the port's headroom kept free in front of it.
struct mbuf *prepend(struct mbuf *m, int hl, const uint8_t *hdr)
{
	if (m_leadingspace(m) >= hl) {
		m->m_data = m->m_data.get() - hl;
		m->m_len += hl;
		m->m_pkthdr.len += hl;
	} else {
		// Example with a 12-byte header, 12 bytes of headroom and a 100-byte packet: 24 bytes are
		// prepended, the length is set to 124, and m_adj takes 12 off the front. That leaves 112
		// bytes with 12 free before them.
		const int len = m->m_pkthdr.len, room = hl + (int)atm_max_linkhdr_len;
		if ((m = m_prepend(m, room, M_NOWAIT)) == nullptr)
			return nullptr;
		m->m_pkthdr.len = len + room;
		m_adj(m, (int)atm_max_linkhdr_len);
	}
	if (hl > 0)
		memcpy(mtod(m, uint8_t *), hdr, (size_t)hl);
	return m;
}

// The output every next hop and the group output share: the device
// checks, forwarding, the output features, then the header (hdr; null:
// the family rewrite) whole or in fragments.
int output(struct iff_t *iff, struct rnh_t *nh, struct mbuf *m, int flags, struct vpci_node *vc)
{
	struct ifl_t *ifl = iff->iff_ifl;
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	const member mb = member_of(ifl);
	if (ifd == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	if ((ifd->ifd_flags & DEV_FLOW_BLOCKED) || (mb.ifd != nullptr && (mb.ifd->ifd_flags & DEV_FLOW_BLOCKED))) {
		if (ifd->ifd_atm != nullptr)
			ifd->ifd_atm->aifd_no_vc++;
		m_freem(m);
		return ENOBUFS;
	}
	if ((ifd->ifd_flags & DEV_DOWN) || (ifl->ifl_flags & UNIT_DOWN) || mb.ifl == nullptr ||
	    mb.ifd->ifd_output == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	const bool v6 = iff->iff_af == AF_INET6_FAMILY;
	// The two forwarders signal in opposite ways: false from the IPv6 hook and 0 from ip_forward
	// both mean that output has nothing left to do. Other results fall through to the normal send.
	if (nh != nullptr && (flags & RNH_OUT_FORWARD)) {
		if (v6 ? !in_atm_v6.forward(nh, m) : ip_forward(nh, m) == 0)
			return 0;
	}
	uint8_t consumed = 0;
	// Features run on the bare IP packet, before any link header is added. A packet they consume
	// ends the call with their result, and it is not freed again here.
	if (int e = v6 ? in_atm_v6.features(iff, m, flags & 0xff, &consumed)
		       : ip_output_features(iff, m, flags & 0xff, &consumed);
	    e != 0 || consumed)
		return e;
	uint8_t vrw[IN_ATM_RW_MAX];
	const uint8_t *hdr = nullptr;
	int hl = -1;
	struct atm_out_ctx c = { mb.ifd, mb.ifl, 0 };
	if (vc != nullptr) {
		hl = vc_rewrite(ifl, v6, vc, vrw);
		hdr = vrw;
		c.cookie = vc->dn_cookie;
	} else if (struct in_atm_iff *f = rec_of(iff)) {
		// Must come before the cookie is read below, since family_rw may renew iaf_vckey and the
		// statistics should go to the circuit actually used.
		hl = family_rw(f);
		hdr = f->iaf_rw;
		c.cookie = f->iaf_vckey;
	}
	// Zero is a valid length, meaning nothing to prepend; only a negative one stops the packet.
	if (hl < 0) {
		m_freem(m);
		return ENETDOWN;
	}
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	if (v6) {
		uint8_t always = 0;
		const uint32_t pmtu = in_atm_v6.pmtu(iff, m, &always);
		// The hook can demand the fragment path even for a packet that fits, so length alone does
		// not decide.
		if (always || (uint32_t)m->m_pkthdr.len > pmtu) {
			struct mbuf *list = nullptr;
			if (int e = in_atm_v6.fragment(m, pmtu, (uint8_t)hl, hdr, &list))
				return e;
			for (struct mbuf *p = list; p != nullptr; p = p->m_nextpkt)
				p->m_pkthdr.fwdidx = ifl->ifl_index;
			return in_atm_v6.flush(list, 0, atm_device_out, &c);
		}
	} else if (iff->iff_mtu != 0 && (uint32_t)m->m_pkthdr.len > iff->iff_mtu) {
		struct mbuf *list = nullptr;
		if (int e = ip_fragment(m, nh == nullptr ? 2 : flags, iff->iff_mtu, hl, hdr, &list))
			return e;
		// Fragments are separate packets, so each one needs the unit's index stamped on it.
		for (struct mbuf *p = list; p != nullptr; p = p->m_nextpkt)
			p->m_pkthdr.fwdidx = ifl->ifl_index;
		return ip_flush(list, 0, atm_device_out, &c);
	}
	if ((m = prepend(m, hl, hdr)) == nullptr)
		return ENOBUFS;
	return atm_device_out(&c, m);
}

// The output function installed in next hops. Its address also serves as a mark:
// atm_family_ifchange refreshes only destination next hops whose rnh_output is this function.
int nh_output(struct rnh_t *nh, void *mp, int flags)
{
	auto *m = static_cast<struct mbuf *>(mp);
	if (nh == nullptr || nh->rnh_iff == nullptr) {
		m_freem(m);
		return ENETDOWN;
	}
	return output(nh->rnh_iff, nh, m, flags, nullptr);
}

// an address keeps flag 0x10, as a PPP unit's does
const struct in_tun_ops atm_ops = { .output = nh_output, .ifa_add_mask = 0x4D13 };
const struct in_tun_ops atm6_ops = { nh_output, nullptr, false, AF_INET6_FAMILY };
const struct in_tun_ops atm6_mp_ops = { nh_output, nullptr, false, AF_INET6_FAMILY, true };

bool p2p(const struct iff_t *iff) { return iff->iff_ifl != nullptr && (iff->iff_ifl->ifl_flags & ATM_IFL_P2P); }

} // namespace

const struct in_tun_ops *in_atm_ops6 = &atm6_ops;
const struct in_tun_ops *in_atm_mp_ops6 = &atm6_mp_ops;

int in_atm_output(struct rnh_t *nh, void *m, int flags) { return nh_output(nh, m, flags); }

// Sends on a chosen circuit; a null circuit falls back to the family rewrite. Unlike nh_output it
// does not check nh or its family, so the caller must pass both valid.
int in_atm_send(struct rnh_t *nh, struct vpci_node *vc, struct mbuf *m, int flags)
{
	return output(nh->rnh_iff, nh, m, flags, vc);
}

namespace {

// A decapsulation next hop for an L2TP access concentrator (inet on the
// LAC kinds only): made once, kept in the family.
int decap_nh(struct in_atm_iff *f, struct rt_iff_nhreq_args *a)
{
	struct iff_t *iff = &f->iaf_iff;
	if (!lac_kind(iff->iff_ifl)) {
		log(LOG_ERR, "%s DECAP nexthop allocation failureencap = %d\n", "in_atm_nhrequest",
		    (int)iff->iff_ifl->ifl_encaps);
		return EOPNOTSUPP;
	}
	if (f->iaf_decap == nullptr) {
		struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), a->index, 0);
		if (nh == nullptr) {
			log(LOG_ERR, "%s failed to allocate LAC nexthop \n", "atm_allocate_lac_nh");
			return ENOMEM;
		}
		nh->rnh_output = nh_output;
		nh->rnh_rtb_index = iff->iff_rtbid;
		nh->rnh_iff = iff;
		nh->rnh_af = AF_INET_FAMILY;
		nh->rnh_ifl_index = iff->iff_ifl->ifl_index;
		nh->rnh_kflags = a->nh_flags;
		nh->rnh_type = RNH_UNICAST;
		// The next hop is stored in the family only after it is attached, so a failure leaves the
		// slot empty and the next request can try again.
		if (rnh_attach(nh) != 0) {
			rnh_free(nh);
			log(LOG_ERR, "%s failed to allocate LAC nexthop \n", "atm_allocate_lac_nh");
			return ENOMEM;
		}
		nh->rnh_kflags |= NH_KF_NOREF;
		f->iaf_decap = nh;
	}
	*a->out = f->iaf_decap;
	return 0;
}

} // namespace

// Serves only unicast requests without a gateway on point-to-point units. The outcome is the
// decapsulation next hop, the shared IP next hop, or a label next hop built over the shared one.
int in_atm_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (a == nullptr || a->out == nullptr)
		return EINVAL;
	if (a->type != RNH_UNICAST || a->gateway != nullptr || !p2p(iff))
		return EOPNOTSUPP;
	if (a->nh_flags & 0xff00)
		return EINVAL;
	const bool v6 = iff->iff_af == AF_INET6_FAMILY;
	// IPv6 has no decapsulation next hop: the kflags play no part
	if (!v6 && (a->nh_flags & NH_KF_DECAP) && a->tag == nullptr)
		if (struct in_atm_iff *f = rec_of(iff))
			return decap_nh(f, a);
	// Works on a copy with the flags cleared, so the caller's request is untouched and its kernel
	// flags do not reach the shared next hop.
	struct rt_iff_nhreq_args plain = *a;
	plain.nh_flags = 0;
	if (int e = in_tun_nhrequest(iff, &plain, v6 ? &atm6_ops : &atm_ops); e != 0 || a->tag == nullptr)
		return e;
	// a label request rides on the family's one next hop
	struct rnh_t *ip = *a->out;
	*a->out = nullptr;
	if (atm_tag_hooks.nhrequest == nullptr)
		return EOPNOTSUPP;
	return atm_tag_hooks.nhrequest(ip, a->tag, a->out);
}

int in_atm_nhresolve(struct iff_t *iff, void *args, uint32_t v)
{
	return atm_tag_hooks.nhresolve != nullptr ? atm_tag_hooks.nhresolve(iff, args, v) : EOPNOTSUPP;
}

// Group packets have no next hop, so null is passed and output skips forwarding. A refused packet
// is freed here, which means the caller gives it up on that error as well.
int in_atm_moutput(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_moutput_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	if (iff->iff_ifl == nullptr || (iff->iff_ifl->ifl_flags & NO_MCAST)) {
		m_freem(a->m);
		return EPROTONOSUPPORT;
	}
	return output(iff, nullptr, a->m, iff->iff_af == AF_INET6_FAMILY ? 0 : 2, nullptr);
}

struct rtb *in_atm_table(struct iff_t *iff)
{
	return iff->iff_ifl != nullptr ? rt_table_get(iff->iff_af, iff->iff_rtbid) : nullptr;
}

// A multipoint unit's addresses are the multipoint code's. A PPP unit
// (not a container's) keeps the destination profile a request carries as
// a PPP unit on a line does; any other refuses one.
int in_atm_ifarequest(struct iff_t *iff, void *varg, uint32_t op)
{
	if (iff == nullptr || iff->iff_ifl == nullptr || iff->iff_ifl->ifl_dev == nullptr)
		return EINVAL;
	if (!p2p(iff))
		return in_atm_mpt_ifarequest(iff, varg, op);
	const bool ppp = ppp_kind(iff->iff_ifl) && !atm_is_container_ifd(iff->iff_ifl->ifl_dev);
	const int e = in_sppp_profile_ifarequest(iff, varg, op, &atm_ops, ppp, ppp && uppp_ifl_of(iff->iff_ifl) != nullptr);
	// a delete of no address is refused as a multipoint unit refuses it
	return op == IFR_DELETE && e == ENOENT ? EINVAL : e;
}

// Tells the kinds of next hop apart in order: the family's own decapsulation one, then labelled
// ones, then the rest. The slot is cleared before the detach so that the family never keeps a
// pointer to a released next hop.
int in_atm_nhfree(struct iff_t *iff, void *nhp, uint32_t)
{
	auto *nh = static_cast<struct rnh_t *>(nhp);
	if (nh == nullptr)
		return 0;
	struct in_atm_iff *f = rec_of(iff);
	if (f != nullptr && nh == f->iaf_decap) {
		f->iaf_decap = nullptr;
		rnh_detach(nh);
		return 0;
	}
	if (rnh_has_valid_tag(nh) && atm_tag_hooks.nhfree != nullptr) {
		atm_tag_hooks.nhfree(nh);
		return 0;
	}
	rnh_iff_nhfree(nh);
	return 0;
}

// Kind 0 returns the whole header's length and kind 2 the part credited to the port; 0 means there
// is no rewrite. With a 4-byte port header, no padding and SNAP these are 12 and 4. The copy is
// cut to the caller's capacity, but the returned length is not.
int in_atm_getrewrite(struct iff_t *iff, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (a != nullptr && a->nh != nullptr && kind == 3)
		return in_atm_mpt_getrepl(iff, a);
	if (a == nullptr || a->nh == nullptr || a->nh->rnh_type != RNH_UNICAST || (kind != 0 && kind != 2) ||
	    iff->iff_ifl == nullptr)
		return 0;
	struct in_atm_iff *f = rec_of(iff);
	if (f != nullptr && a->nh == f->iaf_decap)
		return 0;
	const bool v6 = iff->iff_af == AF_INET6_FAMILY;
	uint8_t vrw[IN_ATM_RW_MAX];
	const uint8_t *rw = nullptr;
	int n = -1, dev = 0;
	// a host's next hop of a multipoint unit has a circuit of its own
	if (struct vpci_node *vc = in_atm_mpt_vc(a->nh)) {
		n = vc_rewrite(iff->iff_ifl, v6, vc, vrw);
		rw = vrw;
		dev = vc->dn_txhdr_len;
	} else if (f != nullptr && p2p(iff)) {
		n = family_rw(f);
		rw = f->iaf_rw;
		const member mb = member_of(iff->iff_ifl);
		dev = aifd_rw_len(mb.ifd);
		// What counts as the port's part depends on the family: IPv6 includes the padding, while
		// IPv4 includes the 32 bytes of code 61.
		if (v6)
			dev += pad_of(mb.ifd, mb.ifl);
		else if (mb.ifl->ifl_encaps == ATM_ENCAPS_PPPOE)
			dev += ENCAP61_LEN;
	}
	if (n <= 0)
		return 0;
	if (a->buf != nullptr)
		memcpy(a->buf, rw, (uint32_t)n < a->cap ? (uint32_t)n : a->cap);
	return kind == 0 ? n : dev;
}

// Clients are told only when the hook reports 0, so a next hop it did not update causes no
// message.
void in_atm_tag_nh_rw_update(struct rnh_t *lnh)
{
	if (atm_tag_hooks.rw_update != nullptr && atm_tag_hooks.rw_update(lnh) == 0)
		(void)rnh_selective_change(lnh, ifstate_all_clients_mask);
}

// Handles two independent events: a new circuit header, which is rebuilt and announced to the next
// hops, and a new port MTU. Both need a member to work with, and the function returns 0 in every
// case.
int atm_family_ifchange(struct iff_t *iff, void *args, uint32_t unit_bits)
{
	struct in_atm_iff *f = rec_of(iff);
	auto *a = static_cast<struct iffp_ifchange_args *>(args);
	if (f == nullptr || iff->iff_ifl == nullptr)
		return 0;
	const bool v6 = iff->iff_af == AF_INET6_FAMILY;
	const member mb = member_of(iff->iff_ifl);
	uint32_t dev_bits = a != nullptr ? a->dev_bits : 0;
	// A container family added while no member was up has MTU 0. Once a member exists this is
	// treated as an MTU change, so the real value is computed below.
	if (mb.ifd != nullptr && atm_is_container_ifd(iff->iff_ifl->ifl_dev) && iff->iff_mtu == 0)
		dev_bits |= DEVBIT_MTU;
	if ((unit_bits & UNITBIT_RW) && mb.ifl != nullptr) {
		// Saved before the rebuild overwrites it; the comparison further down looks at the first
		// four bytes only.
		const uint32_t was = be32dec(f->iaf_rw);
		f->iaf_rw_ok = !(iff->iff_ifl->ifl_flags & NO_MCAST) && atm_build_rewrite(mb.ifl, f->iaf_rw, v6) >= 0;
		f->iaf_vckey = unit_cookie(mb.ifl);
		// the next hops send behind the family rewrite: the engines hear of it
		for (struct ifa_t *e = iff->iff_addrs; e != nullptr; e = e->ifa_next) {
			auto *d = static_cast<struct rnh_t *>(e->ifa_nh[IFA_NH_DEST]);
			if (d == nullptr || d->rnh_output != nh_output)
				continue;
			// a container's label next hops over it take the new rewrite too
			if (atm_is_container_ifd(iff->iff_ifl->ifl_dev) && atm_tag_hooks.walk != nullptr)
				atm_tag_hooks.walk(d->rnh_index, v6 ? in6_atm_tag_nh_rw_update : in_atm_tag_nh_rw_update, false);
			log(LOG_DEBUG, v6 ? "%s: NH: a6nh_rw=0x%x ifa=0x%p rnh=%p\n" : "%s: NH: anh_rw=0x%x ifa=0x%p rnh=%p\n",
			    v6 ? "in6_atm_ifchange" : "in_atm_ifchange", be32dec(f->iaf_rw), (void *)e, (void *)d);
			(void)rnh_selective_change(d, ifstate_all_clients_mask);
		}
		// The unnumbered next hop is announced only if those four bytes changed. On a container it
		// is always announced, since another member may now carry the traffic behind the same
		// bytes.
		if (struct rnh_t *u = iff->iff_nh; u != nullptr && (was != be32dec(f->iaf_rw) ||
							      atm_is_container_ifd(iff->iff_ifl->ifl_dev))) {
			if (!v6)
				log(LOG_DEBUG, "%s.%d: unnumbered nexthop cookie change from %x to %x\n", mb.ifd->ifd_name,
				    (int)iff->iff_ifl->ifl_subunit, was, be32dec(f->iaf_rw));
			(void)rnh_selective_change(u, ifstate_all_clients_mask);
		}
	}
	if ((dev_bits & DEVBIT_MTU) && mb.ifl != nullptr) {
		uint32_t mtu = 0;
		// IPv4 follows the port's MTU in both directions. IPv6 only goes down once it has a value:
		// from 4470 a new 1500 is taken, but a new 9000 is ignored.
		if (atm_check_inet_mtu(iff->iff_ifl, 0, 0, v6, &mtu) == 0 && mtu != iff->iff_mtu &&
		    (!v6 || iff->iff_mtu == 0 || mtu < iff->iff_mtu)) {
			iff->iff_mtu = mtu;
			iff_change(iff);
		}
	}
	return 0;
}

int in_atm_ifchange(struct iff_t *iff, void *args, uint32_t unit_bits)
{
	return atm_family_ifchange(iff, args, unit_bits);
}

namespace {

constinit const struct iff_procs_t in_atm_procs = iff_procs_make(0, {
	{ IFFP_NHRESOLVE, in_atm_nhresolve }, { IFFP_NHREQUEST, in_atm_nhrequest }, { IFFP_RTREQUEST, in_atm_rtrequest },
	{ IFFP_MOUTPUT, in_atm_moutput }, { IFFP_IFAREQUEST, in_atm_ifarequest },
	{ IFFP_NHFREE, in_atm_nhfree }, { IFFP_GETREWRITE, in_atm_getrewrite }, { IFFP_IFCHANGE, in_atm_ifchange },
});

// The handler table's address identifies a record laid out as in_atm_iff. A family added with any
// other table would be refused by change and delete and would have no family rewrite.
bool routed_rec(const struct iff_t *iff)
{
	return iff != nullptr && (iff->iff_procs == &in_atm_procs || iff->iff_procs == &in6_atm_procs);
}

// The new MTU and flags of a change, told to the clients.
int apply_change(struct iff_t *iff, uint32_t mtu, uint64_t flags)
{
	iff->iff_mtu = mtu;
	iff->iff_flags = flags;
	iff_change(iff);
	return 0;
}

int family_add(struct ifl_t *ifl, uint8_t af, const struct iff_req *r, const struct iffilter_rec *filters,
    struct iff_config_arg *arg)
{
	const bool v6 = af == AF_INET6_FAMILY;
	uint32_t mtu = 0;
	// Checked before anything is allocated, so a refused MTU needs no clean-up.
	if (int e = atm_check_inet_mtu(ifl, r->mtu, r->iff_flags, v6, &mtu))
		return e;
	auto *f = static_cast<struct in_atm_iff *>(malloc(sizeof(struct in_atm_iff), M_IFFAMILY, M_NOWAIT | M_ZERO));
	if (f == nullptr)
		return ENOMEM;
	struct iff_t *iff = &f->iaf_iff;
	iff->iff_flags = iff_flags_settable(r->iff_flags);
	if (ppp_kind(ifl) && !replica())
		iff->iff_flags |= IFF_F_PPP_DOWN;
	iff->iff_mtu = mtu;
	iff->iff_af = af;
	// Has to be set early: rec_of recognises the record by this pointer.
	iff->iff_procs = v6 ? &in6_atm_procs : &in_atm_procs;
	iff->iff_rtbid = r->rtbid;
	int changed = 0;
	if (int e = iff_copy_filter_rec(iff, filters, &changed)) {
		iff_free_filter(iff);
		free(f, M_IFFAMILY);
		return e;
	}
	const member mb = member_of(ifl);
	// Built before iff_attach, so the family does not become visible without its header. If no
	// member is up, the zeroed record leaves iaf_rw_ok false and the first send with a member
	// builds it.
	if (mb.ifl != nullptr && !(ifl->ifl_flags & NO_MCAST)) {
		f->iaf_rw_ok = atm_build_rewrite(mb.ifl, f->iaf_rw, v6) >= 0;
		f->iaf_vckey = unit_cookie(mb.ifl);
	}
	if (int e = iff_attach(ifl, iff)) {
		iff_free_filter(iff);
		free(f, M_IFFAMILY);
		return e;
	}
	if (ppp_kind(ifl))
		if (int e = uppp_iff_add_handle_tlvs(ifl, iff, r)) {
			uppp_iff_add_undo(ifl, iff);
			if (iff->iff_addrs != nullptr)
				return e;
			iff_remove(iff);
			iff_detach(iff);
			iff_free_filter(iff);
			free(f, M_IFFAMILY);
			return e;
		}
	in_atm_ifinit(iff);
	arg->result = iff;
	return 0;
}

int family_change(struct ifl_t *ifl, struct iff_t *iff, const struct iff_req *r, const struct iffilter_rec *filters,
    struct iff_config_arg *arg)
{
	// Set before any check, so the caller gets the record even when the change fails or turns out
	// to do nothing.
	arg->result = iff;
	const bool v6 = iff->iff_af == AF_INET6_FAMILY;
	uint32_t changes = 0;
	if (ppp_kind(ifl)) {
		if (int e = uppp_iff_change(ifl, iff, r, &changes))
			return e;
		// A point change covers the PPP settings alone: MTU, flags and filters stay as they are,
		// and clients hear of it only if something changed. Units of other kinds ignore this flag
		// and go through the full change.
		if (r->flags & IFFR_F_POINTCHANGE) {
			if (changes != 0)
				iff_change(iff);
			return 0;
		}
	}
	uint32_t mtu = 0;
	const struct uppp_ifl *u = ppp_kind(ifl) ? uppp_ifl_of(ifl) : nullptr;
	// The PPP record's MTU is used only when the request names none, the family's own is not
	// explicit and the unit is not a container's. It skips the port check that every other value
	// goes through.
	if (u != nullptr && r->mtu == 0 && !atm_is_container_ifd(ifl->ifl_dev) &&
	    !(iff->iff_flags & IFF_F_EXPLICIT_MTU) && u->ppp_mtu != 0)
		mtu = u->ppp_mtu;
	else if (int e = atm_check_inet_mtu(ifl, r->mtu, r->iff_flags, v6, &mtu))
		return e;
	int fchanged = 0;
	if (int e = iff_copy_filter_rec(iff, filters, &fchanged))
		return e;
	const uint64_t set = iff_flags_settable(r->iff_flags);
	// A request that changes nothing ends here, so clients are not told of a change that did not
	// happen.
	if (!fchanged && mtu == iff->iff_mtu && set == iff_flags_settable(iff->iff_flags) && changes == 0)
		return 0;
	// Bits outside the settable set are carried over from the record, so a request cannot clear
	// them by leaving them out.
	return apply_change(iff, mtu, iff_flags_kept(iff->iff_flags) | set);
}

// Everything that refers to the family goes first: label next hops, multipoint state, its own next
// hops, the decapsulation next hop and PPP state. Only then is the record removed, detached and
// freed. Freeing through iff works because it is the first member of in_atm_iff.
void family_delete(struct iff_t *iff)
{
	struct in_atm_iff *f = rec_of(iff);
	if (atm_tag_hooks.nhdelete != nullptr)
		atm_tag_hooks.nhdelete(iff);
	in_atm_mpt_flush(iff);
	rnh_iff_own_nh_release(iff);
	if (f != nullptr && f->iaf_decap != nullptr) {
		struct rnh_t *d = f->iaf_decap;
		f->iaf_decap = nullptr;
		rnh_detach(d);
	}
	if (ppp_kind(iff->iff_ifl))
		uppp_iff_cleanup(iff);
	iff_remove(iff);
	iff_detach(iff);
	iff_free_filter(iff);
	free(iff, M_IFFAMILY);
}

} // namespace

// Runs on a new family after it is attached; calling it on one in use would drop the decapsulation
// next hop and the multipoint list without releasing them.
void in_atm_ifinit(struct iff_t *iff)
{
	if (struct in_atm_iff *f = rec_of(iff))
		f->iaf_decap = nullptr;
	iff->iff_media = nullptr;   // the multipoint list
}

int atm_family_config(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg, uint8_t af)
{
	auto *arg = static_cast<struct iff_config_arg *>(varg);
	const struct iff_req *r = arg != nullptr ? arg->freq : nullptr;
	const auto *filters = arg != nullptr ? static_cast<const struct iffilter_rec *>(arg->arg) : nullptr;
	// Cleared before the operation is looked at, so an error found here never leaves an old result
	// behind.
	if (arg != nullptr)
		arg->result = nullptr;
	switch (op) {
	case IFR_ADD:
		if (ifl == nullptr || r == nullptr || arg == nullptr)
			return EINVAL;
		// cross-connect, cell-relay and VPLS units carry no IP
		if (atm_ifl_is_ccc_tcc_vpls(ifl))
			return EOPNOTSUPP;
		return family_add(ifl, af, r, filters, arg);
	case IFR_CHANGE:
		// Only records with one of the two handler tables pass, because family_change and
		// family_delete treat them as in_atm_iff. The unit is then taken from the record, not from
		// the ifl argument.
		if (iff == nullptr || r == nullptr || arg == nullptr || !routed_rec(iff))
			return EINVAL;
		return family_change(iff->iff_ifl, iff, r, filters, arg);
	case IFR_DELETE:
		if (iff == nullptr || !routed_rec(iff))
			return EINVAL;
		family_delete(iff);
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

// True only for a point-to-point unit with a row in the header table; Ethernet over ATM, code 61
// and multilink PPP have none and fail.
bool in_atm_unit_ok(const struct ifl_t *ifl)
{
	return ifl != nullptr && (ifl->ifl_flags & ATM_IFL_P2P) && encap_of(ifl) != nullptr;
}

bool in_atm_encap_ok(const struct ifl_t *ifl) { return ifl != nullptr && encap_of(ifl) != nullptr; }

// Returns 0 both for VCMUX, which needs no header, and for a code with no row; in_atm_encap_ok
// tells the two apart.
uint32_t in_atm_encap_len(const struct ifl_t *ifl)
{
	const encap *e = encap_of(ifl);
	return e != nullptr ? e->len : 0;
}

int in_atm_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *varg)
{
	// An existing family is judged by its handler table, and only a new one by the unit's
	// encapsulation. Changes and deletes thus reach the code that made the record, whatever the
	// unit's encapsulation says by then.
	if (iff != nullptr ? iff->iff_procs == &in_atm_eoa_linkprocs
			   : ifl != nullptr && ifl->ifl_encaps == ATM_ENCAPS_ETHER_LLC)
		return in_atm_eoa_iffconfig(ifl, iff, op, varg);
	return atm_family_config(ifl, iff, op, varg, AF_INET_FAMILY);
}
