// Multicast tunnel packets: the unicast next hops and the multicast output
// of the units' families, which put packets into GRE behind the unit's
// outer multicast header and send them through the group's next hop; the
// decapsulation next hop, which takes received GRE apart and hands the
// inner packet on as received on the unit; the engines' rewrite.
#include "sys/netinet/if_mt_tun.h"
#include "sys/net/tunnel/if_gre.h"
#include "sys/net/tunnel/if_tunsubr.h"

#include "sys/net/if/if_family.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/rt_cos.h"
#include "sys/netinet/in_pcb.h"
#include "sys/netinet/in_dfw.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/systm.h"

namespace {

constexpr int IP_HDRLEN = 20, IP6_HDRLEN = 40;
constexpr uint64_t IFF_F_ANY_DST = 0x10;
// Tag 63 carries the DSCP in its first data byte; tag 31 is tested for its presence alone.
constexpr int PACKET_TAG_LT_EXEMPT = 31, PACKET_TAG_DSCP = 63;

// The six DSCP bits of the type of service; the two ECN bits stay.
void write_dscp(struct ip *ip, uint8_t dscp) { ip->ip_tos = (uint8_t)(((dscp & 0x3f) << 2) | (ip->ip_tos & 0x3)); }

// Null stands both for a missing family and for one whose interface is not a unit of this kind, so
// callers need a single test.
struct mt_ifl *unit_of(const struct iff_t *iff) { return iff != nullptr ? mt_unit(iff->iff_ifl) : nullptr; }
struct mt_ifd *dev_of(struct mt_ifl *u) { return reinterpret_cast<struct mt_ifd *>(u->ifl.ifl_dev); }
bool decap_only(const struct mt_ifl *u) { return (u->ifl.ifl_flags & MT_IFL_DECAP_ONLY) != 0; }

// Frees the packet and passes err through, so a path that ends here has consumed m and its caller
// must not touch it again.
int drop(struct mbuf *m, int err)
{
	m_freem(m);
	return err;
}

// Adds one to the count for each packet freed, so a datagram cut into three fragments counts
// three. A null chain leaves the count alone.
int drop_chain(struct mbuf *m, uint64_t *count, int err)
{
	while (m != nullptr) {
		struct mbuf *n = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		m_freem(m);
		(*count)++;
		m = n;
	}
	return err;
}

// The recursion an inner IPv4 packet hands on: its own GRE recursion less
// one, 7 for anything but GRE; ETOOMANYREFS when it has none left.
int recursion_of(struct mbuf *m, uint8_t *out)
{
	*out = 7;
	uint8_t b[64];
	if (m->m_pkthdr.len < IP_HDRLEN || m_copydata_nopanic(m, 0, IP_HDRLEN, b) != 0 || b[9] != 47)
		return 0;
	// The GRE header follows the inner header and its options: a first byte of 0x46 gives 6 * 4 =
	// 24, so the recursion bits are in b[24]. The longest header, 60 bytes, plus that byte still
	// fits b.
	const int hl = (b[0] & 0xf) * 4;
	if (m->m_pkthdr.len < hl + 1 || hl + 1 > (int)sizeof(b) || m_copydata_nopanic(m, 0, hl + 1, b) != 0)
		return 0;
	// A count of 3 is handed on as 2 and a count of 1 as 0. A packet that already carries 0 is
	// refused, which bounds how deep tunnels can nest.
	const uint8_t count = b[hl] & GRE_RECUR_MASK;
	if (count == 0)
		return ETOOMANYREFS;
	*out = (uint8_t)(count - 1);
	return 0;
}

uint8_t inner_tos(const struct mbuf *m) { return m->m_len > 1 ? mtod(m, const uint8_t *)[1] : 0; }

// IPv4 into the unit: the template on the packet or on each fragment.
int send4(struct iff_t *iff, struct mt_ifl *u, struct mbuf *m, int frag_flags, uint8_t recursion, bool clear_df)
{
	// Read while m still starts with the inner header; in_tun_encap yields packets that start with
	// the template.
	const uint8_t tos = inner_tos(m);
	struct mbuf *list = nullptr;
	// No error together with an empty list means there is nothing left to send, and the caller
	// gets 0.
	if (int e = in_tun_encap(iff, m, frag_flags, u->hdrlen, u->hdr, &list); e != 0 || list == nullptr)
		return e;
	// Byte 6 holds the outer header's flags, and 0x40 is don't-fragment. With it cleared the
	// packet may be fragmented on its way, and complete() gives it a fresh identification.
	if (clear_df)
		for (struct mbuf *p = list; p != nullptr; p = p->m_nextpkt)
			if (p->m_len >= IP_HDRLEN)
				mtod(p, uint8_t *)[6] &= (uint8_t)~0x40;
	return mt_ifoutput(u, list, GRE_PROTO_IP, recursion, tos);
}

int send6(struct iff_t *iff, struct mt_ifl *u, struct mbuf *m)
{
	struct mbuf *list = nullptr;
	if (int e = in6_tun_encap(iff, m, u->hdrlen, u->hdr, &list); e != 0 || list == nullptr)
		return e;
	// There is no inner count to hand on here: 7 leaves the template's recursion in force, and the
	// outer type of service starts at 0.
	return mt_ifoutput(u, list, GRE_PROTO_IP6, 7, 0);
}

int inmt_output(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	struct mt_ifl *u = unit_of(iff);
	if (u == nullptr || u->state != IFTUN_UP)
		return drop(m, EHOSTDOWN);
	if (decap_only(u))
		return drop(m, EPROTONOSUPPORT);
	uint8_t recursion = 7;
	// Checked ahead of ip_forward, so a packet with no recursion left is dropped before any
	// forwarding work is done on it.
	if (int e = recursion_of(m, &recursion))
		return drop(m, e);
	// Zero from ip_forward ends the call and m is not touched again; another value lets the packet
	// go on into the tunnel.
	if ((flags & RNH_OUT_FORWARD) && ip_forward(nh, m) == 0)
		return 0;
	return send4(iff, u, m, flags, recursion, false);
}

int in6mt_output(struct rnh_t *nh, void *vm, int flags)
{
	auto *m = static_cast<struct mbuf *>(vm);
	struct iff_t *iff = nh != nullptr ? nh->rnh_iff : nullptr;
	struct mt_ifl *u = unit_of(iff);
	if (u == nullptr || u->state != IFTUN_UP)
		return drop(m, EHOSTDOWN);
	if (decap_only(u))
		return drop(m, EPROTONOSUPPORT);
	if ((flags & RNH_OUT_FORWARD) && !ip6_forward_check(nh, m, 1, nullptr))
		return 0;
	return send6(iff, u, m);
}

// Output for the next hops of a decapsulation-only unit: traffic routed into it is freed and
// reported as sent.
int discard_output(struct rnh_t *, void *m, int)
{
	m_freem(static_cast<struct mbuf *>(m));
	return 0;
}

const struct in_tun_ops inmt_ops = { inmt_output, nullptr, false };
const struct in_tun_ops in6mt_ops = { in6mt_output, nullptr, false, AF_INET6_FAMILY };
const struct in_tun_ops decap_ops = { discard_output, nullptr, false };
const struct in_tun_ops decap6_ops = { discard_output, nullptr, false, AF_INET6_FAMILY };

} // namespace

int inmt_nhrequest(struct iff_t *iff, void *args, uint32_t)
{
	struct mt_ifl *u = unit_of(iff);
	auto *a = static_cast<struct rt_iff_nhreq_args *>(args);
	if (u == nullptr || a == nullptr)
		return EINVAL;
	if (a->type != RNH_UNICAST)
		return EPFNOSUPPORT;
	// no labels into a group
	if ((a->nh_flags & 0x100) || a->tag != nullptr)
		return EINVAL;
	const bool v6 = iff->iff_af == AF_INET6_FAMILY;
	// A decapsulation-only unit has no template to send with, so its next hops get the discarding
	// output in either family.
	const struct in_tun_ops *ops = decap_only(u) ? (v6 ? &decap6_ops : &decap_ops) : v6 ? &in6mt_ops : &inmt_ops;
	return in_tun_nhrequest(iff, args, ops);
}

int inmt_nhfree(struct iff_t *, void *nhp, uint32_t)
{
	rnh_iff_nhfree(static_cast<struct rnh_t *>(nhp));
	return 0;
}

int inmt_getrewrite(struct iff_t *, void *args, uint32_t kind)
{
	auto *a = static_cast<struct iff_rewrite_args *>(args);
	if (a == nullptr || a->nh == nullptr)
		return 0;
	const uint8_t *s = nullptr;
	// The length returned is that of the whole rewrite even when less was copied: 28 bytes with a
	// cap of 16 copies 16 and returns 28. A null buf asks for the length alone.
	const int n = mt_getrewrite_buf(const_cast<struct rnh_t *>(a->nh), (int)kind, &s);
	if (n > 0 && a->buf != nullptr)
		memcpy(a->buf, s, (uint32_t)n < a->cap ? (uint32_t)n : a->cap);
	return n;
}

int mt_moutput(struct iff_t *iff, void *args, uint32_t)
{
	auto *a = static_cast<struct iffp_moutput_args *>(args);
	if (a == nullptr || a->m == nullptr)
		return EINVAL;
	struct mbuf *m = a->m;
	struct mt_ifl *u = unit_of(iff);
	if (u == nullptr || u->state != IFTUN_UP)
		return drop(m, EHOSTDOWN);
	if (iff->iff_af == AF_INET_FAMILY) {
		if (decap_only(u)) {
			uint8_t consumed = 0;
			if (int e = ip_output_features(iff, m, 2, &consumed); e != 0 || consumed)
				return e;
			// a received GRE packet the group's route hands to this unit
			return mt_l2input(&u->ifl, m);
		}
		return send4(iff, u, m, 2, 7, true);
	}
	if (iff->iff_af == AF_INET6_FAMILY) {
		if (decap_only(u))
			return drop(m, EPROTONOSUPPORT);
		return send6(iff, u, m);
	}
	return drop(m, EAFNOSUPPORT);
}

void set_local_traffic_ip4_dscp_bits(struct mbuf *m, struct ip *ip, const struct inpcb *inp)
{
	// A tag settles the choice at once. write_dscp keeps the ECN bits: DSCP 46 over a type of
	// service of 0x01 gives 0xb9.
	if (struct m_tag *t = m_tag_find(m, PACKET_TAG_DSCP, nullptr); t != nullptr && t->m_tag_len >= 1) {
		write_dscp(ip, *static_cast<const uint8_t *>(m_tag_data(t)));
		return;
	}
	int dscp = -1;
	if ((cos_lt_feature_status & 1) && m_tag_find(m, PACKET_TAG_LT_EXEMPT, nullptr) == nullptr)
		dscp = cos_lt_dscp & 0x3f;
	if (inp != nullptr && (inp->inp_flags3 & INP_DSCP_SET))
		dscp = inp->inp_dscp & 0x3f;
	if (dscp >= 0)
		write_dscp(ip, (uint8_t)dscp);
}

namespace {

// A packet's outer headers: the IPv4 header's length, identification, TOS
// (and the routing engine's own DSCP) and checksum, the GRE recursion,
// protocol, sequence and checksum.
int complete(struct mt_ifl *u, struct mbuf **mp, uint16_t proto, uint8_t first, uint8_t tos)
{
	struct mbuf *m = *mp;
	// m_pullup frees the packet when it fails and *mp is then null, so the caller has only the
	// rest of the chain to drop.
	if (m->m_len < u->hdrlen && (m = *mp = m_pullup(m, u->hdrlen)) == nullptr)
		return ENOBUFS;
	uint8_t *p = mtod(m, uint8_t *);
	auto *ip = reinterpret_cast<struct ip *>(p);
	be16enc(&ip->ip_len, (uint16_t)m->m_pkthdr.len);
	if (!(be16dec(&ip->ip_off) & IP_DF))
		be16enc(&ip->ip_id, ip_next_id());
	ip->ip_tos = tos;
	// Has to stand between the copy of the inner value and the checksum: it may replace the DSCP
	// bits, and the header sum covers them.
	set_local_traffic_ip4_dscp_bits(m, ip, nullptr);
	ip->ip_sum = 0;
	be16enc(&ip->ip_sum, in_cksum_buf(p, IP_HDRLEN));
	// GRE starts at offset 20: flags and recursion in byte 20, the protocol in bytes 22 and 23,
	// option words from 24.
	p[IP_HDRLEN] = first;
	be16enc(p + IP_HDRLEN + 2, proto);
	// With seq_pos 1 the number lands at offset 28, behind the checksum word. Each packet of a
	// chain takes its own number, and the counter wraps to 0 after 0xffffffff.
	if (u->gre_opts & GRE_F_SEQ)
		be32enc(p + IP_HDRLEN + 4 + 4 * u->seq_pos, u->seq++);
	// Done last, because the GRE sum runs from offset 20 to the end of the packet and so includes
	// the sequence word. Its own two bytes must be zero while it is computed.
	if (u->gre_opts & GRE_F_CSUM) {
		memset(p + IP_HDRLEN + 4, 0, 2);
		be16enc(p + IP_HDRLEN + 4, in_cksum_mbuf(m, IP_HDRLEN, m->m_pkthdr.len - IP_HDRLEN));
	}
	return 0;
}

int in_drop(uint64_t *counter, struct mbuf *m, int err)
{
	(*counter)++;
	return drop(m, err);
}

} // namespace

constinit const struct iff_procs_t mt_iffprocs = iff_procs_make(0, {
	{ IFFP_NHREQUEST, inmt_nhrequest }, { IFFP_RTREQUEST, inmt_rtrequest }, { IFFP_MOUTPUT, mt_moutput },
	{ IFFP_NHFREE, inmt_nhfree }, { IFFP_GETREWRITE, inmt_getrewrite },
});

int mt_ifoutput(struct mt_ifl *u, struct mbuf *m, uint16_t proto, uint8_t recursion, uint8_t tos)
{
	struct mt_ifd *d = dev_of(u);
	// u->hdr may be null when hdrlen is 0, so this test has to come before the template is read.
	if (decap_only(u) || u->hdrlen == 0)
		return drop_chain(m, &d->oerrors, EPROTONOSUPPORT);
	uint8_t first = u->hdr[IP_HDRLEN];
	// The lower of the two recursion counts is sent: a template with 3 and a handed-on 1 give 1,
	// while a handed-on 7 leaves the 3.
	if ((recursion & GRE_RECUR_MASK) < (first & GRE_RECUR_MASK))
		first = (uint8_t)((first & ~GRE_RECUR_MASK) | (recursion & GRE_RECUR_MASK));
	const uint16_t tid = lr_get_default_rtb_id(u->ifl.ifl_lrid, AF_INET_FAMILY);
	struct ifl_t *lu = ifl_local_find(tid);
	struct iff_t *lf = lu != nullptr ? iff_find(lu, AF_INET_FAMILY) : nullptr;
	struct rtentry *rt = nullptr;
	struct rnh_t *nh = lf != nullptr ? rt_lookup(lf, reinterpret_cast<const uint8_t *>(&u->lookup), &rt) : nullptr;
	// the group's next hop sends it on; a second entry is a loop
	if (++u->reentry > 1) {
		u->reentry--;
		return drop_chain(m, &d->oerrors, ELOOP);
	}
	int result = 0;
	while (m != nullptr) {
		// The packet is cut from the chain before it is handed on, since rnh_output takes it and
		// the link could not be followed afterwards.
		struct mbuf *next = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		if ((result = complete(u, &m, proto, first, tos)) != 0) {
			d->oerrors++;
			drop_chain(next, &d->oerrors, 0);
			break;
		}
		const uint32_t len = (uint32_t)m->m_pkthdr.len;
		// Counted before the next hop is examined, so a packet without a route shows up in the
		// output counters as well as in oerrors.
		u->stats.out_bytes += len;
		u->stats.out_pkts++;
		d->out_bytes += len;
		d->out_pkts++;
		if (nh == nullptr || nh->rnh_output == nullptr || nh->rnh_type == RNH_MDISCARD) {
			if (nh == nullptr || nh->rnh_output == nullptr)
				d->oerrors++;
			m_freem(m);
			drop_chain(next, &d->oerrors, 0);
			result = EHOSTUNREACH;
			break;
		}
		m->m_pkthdr.rcvidx = null_ifl_idx;
		m->m_pkthdr.fwdidx = u->ifl.ifl_index;
		tun_nh_count(nh, len);
		// An error here does not stop the loop; the value returned is the result of the last
		// packet tried.
		if ((result = nh->rnh_output(nh, m, RNH_OUT_LOCAL)) != 0)
			d->oerrors++;
		m = next;
	}
	// The loop is left by break and not by return so that this line is reached. A missed decrement
	// would make each later send on the unit fail with ELOOP.
	u->reentry--;
	return result;
}

int mt_l2input(struct ifl_t *ifl, struct mbuf *m)
{
	struct mt_ifl *u = mt_unit(ifl);
	if (m == nullptr)
		return 0;
	if (u == nullptr)
		return drop(m, EINVAL);
	struct mt_ifd *d = dev_of(u);
	// A packet shorter than 20 bytes is pulled up whole, since m_pullup fails when asked for more
	// than there is; the next test then drops it as a length error.
	if (m->m_len < IP_HDRLEN && (m = m_pullup(m, m->m_pkthdr.len < IP_HDRLEN ? m->m_pkthdr.len : IP_HDRLEN)) == nullptr)
		return ENOBUFS;
	if (m->m_len < IP_HDRLEN)
		return in_drop(&d->ierr_len, m, EMSGSIZE);
	int hlen = (mtod(m, const uint8_t *)[0] & 0xf) * 4;
	if (be16dec(mtod(m, const uint8_t *) + 6) & (IP_MF | IP_OFFMASK)) {
		// Null means the datagram is not yet whole (or was given up), which is not reported as an
		// error. The header length is read anew from the packet that comes back.
		if ((m = ip_reass(m, hlen)) == nullptr)
			return 0;
		hlen = (mtod(m, const uint8_t *)[0] & 0xf) * 4;
	}
	u->stats.in_bytes += (uint32_t)m->m_pkthdr.len;
	u->stats.in_pkts++;
	if (hlen < IP_HDRLEN || m->m_pkthdr.len < hlen + 4)
		return in_drop(&d->ierr_len, m, EMSGSIZE);
	if (m->m_len < hlen + 4 && (m = m_pullup(m, hlen + 4)) == nullptr)
		return ENOBUFS;
	struct gre_hdr g;
	memcpy(&g, mtod(m, const uint8_t *) + hlen, sizeof(g));
	// Checksum and sequence are the options handled below; a key or routing field would make the
	// header longer than glen accounts for.
	if ((g.gre_ver & GRE_VER_MASK) != 0 || (g.gre_flags & (GRE_F_ROUTING | GRE_F_KEY | GRE_F_SSR)))
		return in_drop(&d->ierr_hdr, m, EOPNOTSUPP);
	int glen = 4;
	if (g.gre_flags & (GRE_F_CSUM | GRE_F_SEQ)) {
		if (g.gre_flags & GRE_F_CSUM) {
			// Summing the GRE part with its checksum field in place gives 0 when it is intact.
			if (in_cksum_mbuf(m, hlen, m->m_pkthdr.len - hlen) != 0)
				return in_drop(&d->ierr_hdr, m, EINVAL);
			glen += 4;
		}
		if (g.gre_flags & GRE_F_SEQ)
			glen += 4;
		// Each option adds a 4-byte word, so glen is 8 or 12 here and an inner byte must follow:
		// behind a 20-byte header with both options, 32 bytes are dropped and 33 go on. The
		// sequence number is stepped over, not compared.
		if (m->m_pkthdr.len <= hlen + glen)
			return in_drop(&d->ierr_len, m, EMSGSIZE);
	}
	m->m_pkthdr.rcvidx = u->ifl.ifl_index;
	m_adj(m, hlen + glen);
	const uint16_t proto = be16dec(&g.gre_proto);
	const uint8_t af = proto == GRE_PROTO_IP ? AF_INET_FAMILY : proto == GRE_PROTO_IP6 ? AF_INET6_FAMILY : 0;
	struct iff_t *fam = af != 0 ? iff_find(&u->ifl, af) : nullptr;
	if (fam == nullptr) {
		u->stats.unhandled++;
		return drop(m, EAFNOSUPPORT);
	}
	// without flag 0x10 only multicast inner packets are taken
	const int need = af == AF_INET_FAMILY ? IP_HDRLEN : IP6_HDRLEN;
	const int dst_at = af == AF_INET_FAMILY ? 16 : 24;
	if (!(fam->iff_flags & IFF_F_ANY_DST)) {
		if (m->m_len < need) {
			const int want = m->m_pkthdr.len < (af == AF_INET_FAMILY ? 24 : 60) ? m->m_pkthdr.len
			    : (af == AF_INET_FAMILY ? 24 : 60);
			if ((m = m_pullup(m, want)) == nullptr)
				return ENOBUFS;
		}
		const bool mcast = m->m_len > dst_at &&
		    (af == AF_INET_FAMILY ? mtod(m, const uint8_t *)[dst_at] >= 224 : mtod(m, const uint8_t *)[dst_at] == 0xff);
		if (!mcast)
			return in_drop(&d->ierr_hdr, m, 0);
	}
	(void)(af == AF_INET_FAMILY ? ip_recv_input(m) : ip6_recv_input(m));
	return 0;
}

int mt_nhinput(struct rnh_t *nh, void *m, int)
{
	// The cast relies on nh being the first member of struct mt_decap_nh.
	struct mt_ifl *u = nh != nullptr ? reinterpret_cast<struct mt_decap_nh *>(nh)->owner : nullptr;
	(void)mt_l2input(u != nullptr ? &u->ifl : nullptr, static_cast<struct mbuf *>(m));
	return 0;
}

int mt_getrewrite_buf(struct rnh_t *nh, int kind, const uint8_t **out)
{
	*out = nullptr;
	struct mt_ifl *u = nh != nullptr ? unit_of(nh->rnh_iff) : nullptr;
	if (u == nullptr || kind == 1 || kind == 3 || (kind == 2 && nh->rnh_type != RNH_UNICAST) || decap_only(u) ||
	    u->hdrlen == 0)
		return 0;
	// One static buffer serves all calls, so a result holds only until the next call;
	// inmt_getrewrite copies it out at once.
	static uint8_t buf[4 + IP_HDRLEN + MT_GRE_MAX];
	uint32_t n = 0;
	// Kind 2 puts two 16-bit cookies in front, decapsulation first; with a 24-byte template the
	// result is 28 bytes.
	if (kind == 2) {
		be16enc(buf, u->tun.iftun_decap_cookie);
		be16enc(buf + 2, u->tun.iftun_encap_cookie);
		n = 4;
	}
	memcpy(buf + n, u->hdr, u->hdrlen);
	be16enc(buf + n + IP_HDRLEN + 2, GRE_PROTO_IP);
	*out = buf;
	return (int)(n + u->hdrlen);
}
