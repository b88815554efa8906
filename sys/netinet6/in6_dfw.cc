// The kernel firewall glue for IPv6: an IPv6 packet as the engine's
// summary and as the key its filter was compiled for, the engine run, and
// the verdict carried out (forwarding-class and DSCP tags, a copy to
// capture, reject answers), with the engine's callbacks.
#include "sys/netinet6/in6_dfw.h"
#include "sys/netinet/in_services.h"

#include "sys/mbuf.h"
#include "sys/net/bpf/bpfdesc.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/if/if_var.h"
#include "sys/net/route/route.h"
#include "sys/netinet/tcp/tcp.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

// Runs compiled filters over IPv6 packets. in6_dfw_match condenses the headers into a summary,
// lays that out as the key format the filter's image names, calls the engine through dfw_engine
// and carries out the verdict; the engine gets the police and alert callbacks, which read the same
// summary. On output, ip6_output_features and in6_dfw_loop_output first find the filter in the
// family's list, whose entries are expected in a fixed order of kinds. Multi-byte summary and key
// fields are in network order.
constexpr int FW_LOG_PRI = 158;   // local3, info
constexpr int PACKET_TAG_FC = 62, PACKET_TAG_DSCP = 63;
// An int, so that arithmetic with packet lengths stays signed; send_reset relies on a segment
// length that can go negative.
constexpr int HDR = (int)sizeof(struct ip6_hdr);
constexpr int TCP_HDR = 20;

const struct {
	uint8_t nxt;
	const char *name;
} proto_names[] = {
	{ 1, "ICMP" }, { 2, "IGMP" }, { 4, "IPIP" }, { 6, "TCP" }, { 8, "EGP" }, { 17, "UDP" }, { 41, "IPv6" },
	{ 46, "RSVP" }, { 47, "GRE" }, { 58, "ICMPv6" }, { 89, "OSPF" }, { 103, "PIM" }, { 112, "VRRP" },
};

// Protocol 103 has no ports, but its first four bytes are put in the same l4 field and so reach
// the key.
bool has_ports(uint8_t nxt) { return nxt == IPPROTO_TCP || nxt == IPPROTO_UDP || nxt == 103; }

uint8_t fc_of(struct mbuf *m, bool *found)
{
	struct m_tag *t = m_tag_locate(m, MTAG_ABI_COMPAT, PACKET_TAG_FC, nullptr);
	*found = t != nullptr && t->m_tag_len >= 1;
	// The tag's data follows its header directly, hence t + 1. found separates a class of 0 from
	// no tag at all.
	return *found ? *reinterpret_cast<const uint8_t *>(t + 1) : 0;
}

uint8_t interface_group(const struct iff_t *iff)
{
	// Only the first entry is looked at, so an interface group counts only at the head of the
	// list. The value is cut to its low 8 bits.
	uint16_t n = 0;
	const struct iff_filter_entry *e = in_dfw_filter_list(iff, &n);
	return e != nullptr && e[0].kind == IFF_FILTER_KIND_IFGROUP ? (uint8_t)e[0].value : 0;
}

// What a key byte or run holds.
enum key_field : uint8_t {
	KF_IFGROUP,
	KF_LEN,             // total length, 2 bytes
	KF_LEN_FRAMED,      // total length plus 12, or 14 above 52
	KF_IFL16,           // bits 15-0 of the unit, 2 bytes
	KF_IFL17,           // bits 17-16
	KF_IFL19,           // bits 19-16
	KF_DST,             // 16 bytes
	KF_SRC,
	KF_NXT,
	KF_L4,              // 4 bytes
	KF_VFC,             // 2 bytes
	KF_TCLASS,
	KF_TCP_FLAGS,
	KF_HLIM,
};
struct key_slot {
	uint8_t at;
	key_field field;
};
// len is the key length given to the engine, and at is a byte offset into the key. Bytes that no
// slot covers stay zero, because in6_dfw_key clears the buffer first. A new layout must keep its
// slots from overlapping and within len, as key_put checks neither.
struct key_format {
	uint8_t len;
	uint8_t nslots;
	struct key_slot slots[12];
};
// The four layouts (summary bytes 0, 2 and 3 are always zero).
const struct key_format key_formats[4] = {
	{ 48, 9,
	    { { 1, KF_IFGROUP }, { 2, KF_LEN }, { 6, KF_IFL16 }, { 8, KF_DST }, { 24, KF_SRC }, { 40, KF_NXT },
		{ 41, KF_L4 }, { 45, KF_VFC }, { 47, KF_TCP_FLAGS } } },
	{ 52, 10,
	    { { 1, KF_IFGROUP }, { 2, KF_LEN_FRAMED }, { 6, KF_IFL17 }, { 7, KF_IFL16 }, { 12, KF_DST }, { 28, KF_SRC },
		{ 44, KF_NXT }, { 45, KF_L4 }, { 49, KF_VFC }, { 51, KF_TCP_FLAGS } } },
	{ 52, 9,
	    { { 0, KF_IFGROUP }, { 8, KF_LEN }, { 10, KF_IFL16 }, { 12, KF_DST }, { 28, KF_SRC }, { 44, KF_NXT },
		{ 45, KF_L4 }, { 49, KF_VFC }, { 51, KF_TCP_FLAGS } } },
	{ 64, 11,
	    { { 0, KF_IFGROUP }, { 8, KF_IFL19 }, { 9, KF_IFL16 }, { 11, KF_LEN }, { 16, KF_DST }, { 32, KF_SRC },
		{ 48, KF_NXT }, { 49, KF_L4 }, { 53, KF_TCLASS }, { 55, KF_TCP_FLAGS }, { 56, KF_HLIM } } },
};

void key_put(uint8_t *k, key_field f, const struct dfw6_summary *s)
{
	uint32_t ifl = be32dec(s->ifl);
	uint16_t len = be16dec(s->len);
	switch (f) {
	case KF_IFGROUP: k[0] = s->ifgroup; break;
	case KF_LEN: memcpy(k, s->len, 2); break;
	// The added bytes step up above 52: a total length of 52 gives 64, and 53 gives 67.
	case KF_LEN_FRAMED: be16enc(k, (uint16_t)(len + (len > 52 ? 14 : 12))); break;
	// The index is split over two slots: 0x52345 puts 0x2345 here, and its upper bits give 1 under
	// KF_IFL17 but 5 under KF_IFL19.
	case KF_IFL16: be16enc(k, (uint16_t)ifl); break;
	case KF_IFL17: k[0] = (uint8_t)((ifl >> 16) & 0x3); break;
	case KF_IFL19: k[0] = (uint8_t)((ifl >> 16) & 0xf); break;
	case KF_DST: memcpy(k, s->dst, 16); break;
	case KF_SRC: memcpy(k, s->src, 16); break;
	case KF_NXT: k[0] = s->nxt; break;
	case KF_L4: memcpy(k, s->l4, 4); break;
	case KF_VFC: memcpy(k, s->vfc, 2); break;
	// The class straddles two bytes: 0x6b 0x80 holds 0xb8.
	case KF_TCLASS: k[0] = (uint8_t)(((s->vfc[0] & 0x0f) << 4) | (s->vfc[1] >> 4)); break;
	case KF_TCP_FLAGS: k[0] = s->tcp_flags; break;
	case KF_HLIM: k[0] = s->hlim; break;
	}
}

// The traffic class takes the DSCP, its two low bits kept.
void set_dscp_bits(struct mbuf *m, uint8_t dscp)
{
	// The header is rewritten in place, so both bytes must lie in the first mbuf; otherwise it is
	// left as it was.
	if (m->m_len < 2)
		return;
	uint8_t *p = mtod(m, uint8_t *);
	uint8_t tc = (uint8_t)(((p[0] & 0x0f) << 4) | (p[1] >> 4));
	// DSCP 46 over a class of 0x01 gives 0xb8 | 1 = 0xb9, so a header starting 0x60 0x10 becomes
	// 0x6b 0x90. IPv6 has no header checksum, and the class is not in the pseudo-header, so no
	// checksum needs updating.
	tc = (uint8_t)((dscp << 2) | (tc & 0x3));
	p[0] = (uint8_t)((p[0] & 0xf0) | (tc >> 4));
	p[1] = (uint8_t)((p[1] & 0x0f) | (tc << 4));
}

// The reset that answers a rejected TCP segment (never a reset).
void send_reset(struct mbuf *m, struct iff_t *iff)
{
	// m is freed on every path, so what the answer needs is copied out first. The TCP header is
	// read right behind the fixed header, which holds because the caller checked that next header
	// is TCP.
	uint8_t in[HDR + TCP_HDR];
	if (m->m_pkthdr.len < HDR + TCP_HDR) {
		m_freem(m);
		return;
	}
	m_copydata(m, 0, (int)sizeof(in), in);
	// The data offset counts 4-byte words in the high nibble: 0x80 means 32 bytes, so a 72-byte
	// packet carries no data.
	int seglen = m->m_pkthdr.len - HDR - ((in[HDR + 12] >> 4) << 2);
	m_freem(m);
	uint8_t flags = in[HDR + 13];
	// Answering a reset with a reset could keep two ends replying to each other.
	if (flags & TH_RST)
		return;
	struct mbuf *r = m_gethdr(M_NOWAIT, MT_DATA);
	if (r == nullptr)
		return;
	m_align(r, HDR + TCP_HDR);
	r->m_len = r->m_pkthdr.len = HDR + TCP_HDR;
	uint8_t *p = mtod(r, uint8_t *);
	memset(p, 0, (size_t)(HDR + TCP_HDR));
	auto *ip6 = reinterpret_cast<struct ip6_hdr *>(p);
	const auto *old = reinterpret_cast<const struct ip6_hdr *>(in);
	ip6->ip6_vfc[0] = 0x60;
	be16enc(ip6->ip6_plen, TCP_HDR);
	ip6->ip6_nxt = IPPROTO_TCP;
	ip6->ip6_hlim = 64;
	ip6->ip6_src = old->ip6_dst;
	ip6->ip6_dst = old->ip6_src;
	uint8_t *th = p + HDR;
	memcpy(th, in + HDR + 2, 2);
	memcpy(th + 2, in + HDR, 2);
	// A segment with an ACK is reset at the sequence number it acknowledges, with no ACK of our
	// own. Without one, the reset keeps sequence 0 and acknowledges all the segment occupied, SYN
	// and FIN counting one each: a bare SYN at 1000 is answered with 1001.
	if (flags & TH_ACK) {
		memcpy(th + 4, in + HDR + 8, 4);
		th[13] = TH_RST;
	} else {
		// A data offset that reaches past the packet's end makes the length negative; it then
		// counts as no data.
		if (seglen < 0)
			seglen = 0;
		uint32_t ack = be32dec(in + HDR + 4) + (uint32_t)seglen + ((flags & 0x02) ? 1 : 0) + ((flags & 0x01) ? 1 : 0);
		be32enc(th + 8, ack);
		th[13] = TH_RST | TH_ACK;
	}
	th[12] = (TCP_HDR / 4) << 4;
	// This has to come last: in6_cksum reads the addresses from the new header, and the checksum
	// field must still be zero.
	be16enc(th + 16, in6_cksum(r, IPPROTO_TCP, HDR, TCP_HDR));
	struct rtb *rtb = iff != nullptr ? rt_table_get(AF_INET6_FAMILY, iff->iff_rtbid) : nullptr;
	(void)ip6_output(r, nullptr, rtb, nullptr, 0, nullptr);
}

} // namespace

// buf must hold 40 bytes: eight groups of four digits, seven colons and the terminator. Zero runs
// are not shortened, so ff02::1 prints as ff02:0:0:0:0:0:0:1.
char *inet6_ntoa(char *buf, const struct in6_addr *a)
{
	char *p = buf;
	for (int i = 0; i < 8; i++)
		p += snprintf(p, (size_t)(40 - (p - buf)), i == 0 ? "%x" : ":%x", be16dec(a->s6_addr + 2 * i));
	return buf;
}

void in6_dfw_summarize(struct mbuf *m, struct iff_t *iff, int output, struct dfw6_summary *s)
{
	memset(s, 0, sizeof(*s));
	// 14 bytes past the fixed header reach the TCP flags at offset 13. The buffer starts zeroed,
	// so whatever a short packet lacks reads as zero.
	uint8_t h[HDR + 14] = {};
	int n = m->m_pkthdr.len < (int)sizeof(h) ? m->m_pkthdr.len : (int)sizeof(h);
	m_copydata(m, 0, n, h);
	const auto *ip6 = reinterpret_cast<const struct ip6_hdr *>(h);
	bool tagged = false;
	uint8_t fc = fc_of(m, &tagged);
	// A forwarding-class tag wins in both directions; only an untagged input packet falls back to
	// the interface's group.
	s->ifgroup = tagged ? fc : output ? 0 : interface_group(iff);
	be16enc(s->len, (uint16_t)(be16dec(ip6->ip6_plen) + HDR));
	// All ones stands for no unit; in6_dfw_alert tests for the same value before looking the index
	// up.
	be32enc(s->ifl, iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0xffffffffu);
	memcpy(s->dst, &ip6->ip6_dst, 16);
	memcpy(s->src, &ip6->ip6_src, 16);
	s->nxt = ip6->ip6_nxt;
	const uint8_t *l4 = h + HDR;
	if (has_ports(s->nxt)) {
		memcpy(s->l4, l4, 4);
	} else if (s->nxt == IPPROTO_ICMPV6) {
		s->l4[0] = l4[0];
		s->l4[1] = l4[1];
	}
	memcpy(s->vfc, h, 2);
	if (s->nxt == IPPROTO_TCP)
		s->tcp_flags = l4[13];
	s->hlim = ip6->ip6_hlim;
}

// k must have room for DFW_KEY_BUF bytes, all of which are cleared. An unknown format returns 0,
// which in6_dfw_match takes as accept.
int in6_dfw_key(int format, const struct dfw6_summary *s, uint8_t *k)
{
	if (format < 0 || format > 3)
		return 0;
	const struct key_format &f = key_formats[format];
	memset(k, 0, DFW_KEY_BUF);
	for (int i = 0; i < f.nslots; i++)
		key_put(k + f.slots[i].at, f.slots[i].field, s);
	return f.len;
}

int in6_dfw_match(uint32_t filter, struct mbuf *m, struct iff_t *iff, void *keep_verdict_3, int output, int set_class,
    int set_dscp)
{
	const struct dfw_filter *f = dfw_engine != nullptr ? dfw_engine->lookup(filter) : nullptr;
	if (f == nullptr || m == nullptr || m->m_pkthdr.len < HDR)
		return DFW_ACCEPT;
	struct dfw6_summary s;
	in6_dfw_summarize(m, iff, output, &s);
	// The format is the high nibble: a version byte of 0x20 selects layout 2. Without an image, -1
	// leads to an empty key.
	int format = f->image != nullptr ? f->image->dph_version >> 4 : -1;
	uint8_t key[DFW_KEY_BUF];
	int key_len = in6_dfw_key(format, &s, key);
	if (key_len == 0)
		return DFW_ACCEPT;
	// The -1 values mean that the engine chose no class or DSCP, since 0 is a real choice for
	// both.
	struct dfw_result r = { 0, 0, -1, -1 };
	int verdict = dfw_engine->match(filter, f->image, key_len, key, DFW6_SUMMARY_LEN,
	    reinterpret_cast<const struct dfw_summary *>(&s), in6_dfw_police, in6_dfw_alert, in6_dfw_dialer, iff,
	    keep_verdict_3, output, &r);
	// This discard leaves before any tagging, capture or answer.
	if (verdict == DFW_DISCARD && r.action == DFW_ACTION_DUMP)
		return DFW_DISCARD;
	if (set_class && r.fc >= 0) {
		if (struct m_tag *t = in_dfw_tag(m, PACKET_TAG_FC, 4))
			*reinterpret_cast<uint8_t *>(t + 1) = (uint8_t)r.fc;
		else
			log(LOG_ERR, "%s: Can't alloc FC tag for packet for filter %u\n", "in6_dfw_match", filter);
	}
	if (set_dscp && r.dscp >= 0) {
		if (struct m_tag *t = in_dfw_tag(m, PACKET_TAG_DSCP, 1))
			*reinterpret_cast<uint8_t *>(t + 1) = (uint8_t)r.dscp;
		else
			log(LOG_ERR, "%s: Can't alloc DSCP tag for packet for filter %u\n", "in6_dfw_match", filter);
		// The header is changed even when the tag could not be allocated, and only after the
		// summary was taken, so the filter saw the old class.
		set_dscp_bits(m, (uint8_t)r.dscp);
	}
	if (verdict == DFW_ACCEPT)
		return DFW_ACCEPT;
	// Only a caller that passed keep_verdict_3 gets a reroute; for the others it goes on to the
	// capture and ends as a discard.
	if (verdict == DFW_REROUTE && keep_verdict_3 != nullptr)
		return DFW_REROUTE;
	// The capture has to precede the reject, which gives the packet away.
	if (ifd_local != nullptr)
		bpf_ifdmtap(ifd_local, m, 1);
	if (verdict == DFW_REJECT) {
		if (r.action == DFW_ACTION_TCP_RESET && s.nxt == IPPROTO_TCP)
			send_reset(m, iff);
		else
			icmp6_error(m, ICMP6_DST_UNREACH, r.action, 0);
		// After this verdict the caller no longer owns m; the other verdicts leave it with the
		// caller.
		return DFW_REJECT;
	}
	return verdict == DFW_POLICED ? DFW_POLICED : DFW_DISCARD;
}

int in6_dfw_police(const struct dpp *p, struct dps *st, const struct dfw_summary *s, uint64_t speed)
{
	uint32_t len = be16dec(reinterpret_cast<const struct dfw6_summary *>(s)->len);
	// Offered counts are taken before dfw_police decides, so they include packets it turns down.
	// The length is the one from the IPv6 header, not the mbuf's.
	st->dps_offered_packets++;
	st->dps_offered_bytes += len;
	return dfw_police(p, st, len, speed);
}

void in6_dfw_alert(const struct dfw_summary *s4, int action)
{
	const auto *s = reinterpret_cast<const struct dfw6_summary *>(s4);
	char name[40];
	uint32_t idx = be32dec(s->ifl);
	struct ifl_t *ifl = idx != 0xffffffffu ? ifl_get_by_index(idx) : nullptr;
	// A unit that no longer exists, or was never known, is logged by its number instead.
	if (ifl != nullptr && ifl->ifl_dev != nullptr)
		snprintf(name, sizeof(name), "%s.%u", ifl->ifl_dev->ifd_name, ifl->ifl_subunit);
	else
		snprintf(name, sizeof(name), "iif %u", idx);
	char proto[12];
	const char *pname = nullptr;
	for (const auto &e : proto_names)
		if (e.nxt == s->nxt)
			pname = e.name;
	if (pname == nullptr) {
		snprintf(proto, sizeof(proto), "%u", s->nxt);
		pname = proto;
	}
	// The two numbers are ports, or ICMPv6 type and code; for other protocols they stay 0.
	int a = 0, b = 0;
	if (s->nxt == IPPROTO_TCP || s->nxt == IPPROTO_UDP) {
		a = be16dec(s->l4);
		b = be16dec(s->l4 + 2);
	} else if (s->nxt == IPPROTO_ICMPV6) {
		a = s->l4[0];
		b = s->l4[1];
	}
	char dst[40], src[40];
	struct in6_addr d, sa;
	memcpy(&d, s->dst, 16);
	memcpy(&sa, s->src, 16);
	log(FW_LOG_PRI, "FW: %-12s %c %4s %s %s %d %d\n ", name, in_dfw_action_letter(action & 0xff), pname,
	    inet6_ntoa(dst, &d), inet6_ntoa(src, &sa), a, b);
}

void in6_dfw_dialer(const struct dfw_summary *, void *) {}

int in6_dfw_output_filter(const struct iff_t *iff, uint32_t *filter)
{
	uint16_t n = 0;
	const struct iff_filter_entry *e = in_dfw_filter_list(iff, &n);
	if (e == nullptr)
		return 0;
	// Groups and input filters are skipped, and the next entry must be the output filter: group,
	// input, output finds index 2. With any other kind there, the result is 0 and *filter is
	// untouched.
	uint16_t i = 0;
	while (i < n && (e[i].kind == IFF_FILTER_KIND_IFGROUP || e[i].kind == IFF_FILTER_KIND_INPUT))
		i++;
	if (i >= n || e[i].kind != IFF_FILTER_KIND_OUTPUT)
		return 0;
	*filter = e[i].value;
	return 1;
}

struct iff_t *in6_loop_family(const struct rtb *rtb)
{
	struct ifd_t *lo = if_loop_device();
	if (rtb == nullptr || lo == nullptr)
		return nullptr;
	for (struct ifl_t *l = ifl_findnext(lo, nullptr); l != nullptr; l = ifl_findnext(lo, l))
		if (struct iff_t *f = iff_find(l, AF_INET6_FAMILY); f != nullptr && f->iff_rtbid == rtb->rtb_id)
			return f;
	return nullptr;
}

int in6_dfw_loop_output(struct rtb *rtb, struct mbuf *m)
{
	struct iff_t *lo = in6_loop_family(rtb);
	uint32_t filter = 0;
	// A filter number of 0 means none, and 0 is also the answer when the table has no loopback
	// family: the packet goes on.
	if (lo == nullptr || lo->iff_ifl == nullptr || !in6_dfw_output_filter(lo, &filter) || filter == 0)
		return 0;
	return in_dfw_output_verdict(in6_dfw_match(filter, m, lo, nullptr, 1, 0, 0), m);
}

namespace {

constexpr uint8_t FILTER_KIND_DIALER = 10, FILTER_KIND_SERVICE = 141;

// Where the list stands after its input filters, interface groups and
// output filter (and the dialer entry, which no unit here applies).
uint16_t after_output_filter(const struct iff_t *iff)
{
	uint16_t n = 0;
	const struct iff_filter_entry *e = in_dfw_filter_list(iff, &n);
	uint16_t i = 0;
	while (e != nullptr && i < n && (e[i].kind == IFF_FILTER_KIND_IFGROUP || e[i].kind == IFF_FILTER_KIND_INPUT))
		i++;
	if (e != nullptr && i < n && e[i].kind == IFF_FILTER_KIND_OUTPUT)
		i++;
	if (e != nullptr && i < n && e[i].kind == FILTER_KIND_DIALER)
		i++;
	// 0xffff means that no service filter stands at this point; input, output, service gives 2.
	return e != nullptr && i < n && e[i].kind == FILTER_KIND_SERVICE ? i : 0xffff;
}

} // namespace

int ip6_output_features(struct iff_t *iff, struct mbuf *m, int flags, uint8_t *consumed)
{
	*consumed = 0;
	if (iff == nullptr || iff->iff_filters == nullptr || iff->iff_af != AF_INET6_FAMILY)
		return 0;
	// (no unit of this kernel is a dialer: the dialer filter never applies)
	uint32_t filter = 0;
	if ((ip_firewall_enabled(iff) || (iff->iff_flags & (1ull << 46))) && in6_dfw_output_filter(iff, &filter) &&
	    filter != 0)
		if (int e = in_dfw_output_verdict(in6_dfw_match(filter, m, iff, nullptr, 1, 0, 0), m))
			return e;
	// service-filter terms steer the packet to a services card
	uint16_t pos = after_output_filter(iff);
	if (pos == 0xffff)
		return 0;
	struct rnh_t *svc = nullptr;
	// 0 lets the packet on; without a service next hop it is gone (a
	// reject answered it, or the check freed it)
	if (in6_services_output_check(iff, m, &svc, &pos) == 0)
		return 0;
	// This returns nonzero with *consumed still 0, while the hand-over below sets it and may
	// return 0. A caller must therefore test both before touching m again, as
	// in6_atm_ether_moutput does.
	if (svc == nullptr)
		return 1;
	*consumed = 1;
	m->m_pkthdr.fwdidx = iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_index : 0;
	return in6_services_rnhoutput_internal(svc, m, flags, true, nullptr);
}

bool in6_filters_apply(const struct iff_t *iff, uint8_t hlim)
{
	if (iff == nullptr || iff->iff_filters == nullptr)
		return false;
	// With only the flag bit set, a hop limit of 0 or 1 keeps the filters out; an enabled firewall
	// applies whatever the hop limit.
	return ip_firewall_enabled(iff) || ((iff->iff_flags & (1ull << 46)) && hlim >= 2);
}
