// The kernel firewall glue for IPv4: an IPv4 packet as the engine's
// summary and as the key its filter was compiled for, the engine run, and
// the verdict carried out (marks, reject answers, the debug dump), with the
// engine's callbacks for policers and the log line.
#include "sys/netinet/in_dfw.h"

#include "sys/mbuf.h"
#include "sys/net/bpf/bpfdesc.h"
#include "sys/net/dfw/dfw_image.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_family.h"
#include "sys/net/if/if_var.h"
#include "sys/net/route/route.h"
#include "sys/net/route/rt_cos.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/netinet/tcp/tcp_var.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

const struct dfw_engine_ops *dfw_engine = &dfw_kernel_engine;

namespace {

constexpr int FW_LOG_PRI = 158;   // local3, info
constexpr int PACKET_TAG_FC = 62, PACKET_TAG_DSCP = 63, PACKET_TAG_FW_MARK = 35;
constexpr int DFW_ENGINE_ARG = 35;
constexpr int DUMP_BYTES = 40;

const struct {
	uint8_t proto;
	const char *name;
} proto_names[] = {
	{ 1, "icmp" }, { 2, "igmp" }, { 4, "ipip" }, { 6, "tcp" }, { 8, "egp" }, { 17, "udp" }, { 41, "ipv6" },
	{ 46, "rsvp" }, { 47, "gre" }, { 89, "ospf" }, { 103, "pim" }, { 112, "vrrp" },
};

const char *proto_name(uint8_t p)
{
	for (const auto &e : proto_names)
		if (e.proto == p)
			return e.name;
	return "unkn";
}

char action_letter(int action)
{
	switch (action) {
	case DFW_ACCEPT: return 'A';
	case DFW_DISCARD: return 'D';
	case DFW_REJECT: return 'R';
	case DFW_POLICED: return 'P';
	default: return ' ';
	}
}

void dotted(char *b, size_t n, const uint8_t a[4]) { snprintf(b, n, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]); }

struct m_tag *tag_of(struct mbuf *m, int type) { return m_tag_locate(m, MTAG_ABI_COMPAT, type, nullptr); }

// The packet's tag of a type, made when it has none.
struct m_tag *tag_make(struct mbuf *m, int type, int len)
{
	if (struct m_tag *t = tag_of(m, type))
		return t;
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, type, len, M_NOWAIT);
	if (t == nullptr)
		t = m_tag_alloc(MTAG_ABI_COMPAT, type, len, M_WAITOK);
	if (t != nullptr) {
		memset(t + 1, 0, (size_t)len);
		m_tag_prepend(m, t);
	}
	return t;
}

// The family's filter list entries, or null (a count outside 1 to 32
// makes no list).
const struct iff_filter_entry *filter_list(const struct iff_t *iff, uint16_t *n)
{
	if (iff == nullptr || iff->iff_filters == nullptr)
		return nullptr;
	const uint8_t *f = static_cast<const uint8_t *>(iff->iff_filters);
	memcpy(n, f, 2);
	if (*n < 1 || *n > 32)
		return nullptr;
	return reinterpret_cast<const struct iff_filter_entry *>(f + IFF_FILTERS_HDR);
}

// The first entry of a family's filter list when it is an interface
// group.
uint8_t interface_group(const struct iff_t *iff)
{
	uint16_t n = 0;
	const struct iff_filter_entry *e = filter_list(iff, &n);
	return e != nullptr && e[0].kind == IFF_FILTER_KIND_IFGROUP ? (uint8_t)e[0].value : 0;
}

} // namespace

uint8_t in_dfw_interface_group(const struct iff_t *iff) { return interface_group(iff); }

namespace {

void dump(uint32_t filter, struct mbuf *m, struct iff_t *iff)
{
	char buf[100];
	uint8_t bytes[DUMP_BYTES];
	int n = m->m_pkthdr.len < DUMP_BYTES ? m->m_pkthdr.len : DUMP_BYTES;
	m_copydata(m, 0, n, bytes);
	for (int i = 0; i < n; i++)
		snprintf(buf + 2 * i, sizeof(buf) - 2 * (size_t)i, "%02x", bytes[i]);
	buf[2 * n] = '\0';
	log(LOG_ERR, " Packet in FW : %s \n", buf);
	if (iff != nullptr && iff->iff_ifl != nullptr && iff->iff_ifl->ifl_dev != nullptr)
		log(LOG_ERR, " Filter idx: %u ifl index %u Interface  %s.%u \n", filter, iff->iff_ifl->ifl_index,
		    iff->iff_ifl->ifl_dev->ifd_name, iff->iff_ifl->ifl_subunit);
	else
		log(LOG_ERR, " Filter idx: %u iff: NULL \n", filter);
}

void put16(uint8_t *k, const uint8_t v[2])
{
	k[0] = v[0];
	k[1] = v[1];
}

} // namespace

void in_dfw_summarize(struct mbuf *m, struct iff_t *iff, int output, struct dfw_summary *s)
{
	memset(s, 0, sizeof(*s));
	struct ip ip;
	m_copydata(m, 0, sizeof(ip), &ip);
	int hlen = ip_hl_bytes(&ip);
	s->ifgroup = output ? 0 : interface_group(iff);
	be16enc(s->len, (uint16_t)m->m_pkthdr.len);
	s->has_opts = hlen > (int)sizeof(struct ip) ? 0x80 : 0;
	be32enc(s->rcv_ifl, m->m_pkthdr.rcvidx);
	memcpy(s->dst, &ip.ip_dst, 4);
	memcpy(s->src, &ip.ip_src, 4);
	s->proto = ip.ip_p;
	bool later_frag = (be16dec(&ip.ip_off) & IP_OFFMASK) != 0;
	int l4 = m->m_pkthdr.len - hlen;
	if (!later_frag && l4 > 0)
		m_copydata(m, hlen, l4 < 4 ? l4 : 4, s->l4);
	s->tos = ip.ip_tos;
	s->ttl = ip.ip_ttl;
	memcpy(s->off, &ip.ip_off, 2);
	if (!later_frag && l4 >= 14)
		m_copydata(m, hlen + 13, 1, &s->tcp_flags);
	s->class_bits = (uint8_t)((m->m_flags >> 11) & 0x7f);
	struct m_tag *fc = tag_of(m, PACKET_TAG_FC);
	s->fc = fc != nullptr && fc->m_tag_len >= 1 ? *reinterpret_cast<const uint8_t *>(fc + 1) : (uint8_t)cos_lt_output_fc;
}

namespace {

// What a key byte or run holds.
enum key_field : uint8_t {
	KF_IFGROUP,         // interface group
	KF_LEN,             // packet length, 2 bytes
	KF_LEN_FRAMED,      // length plus 14 above 52, else plus 12, 2 bytes
	KF_FC_LOW2,         // forwarding class, low 2 bits
	KF_FC_SHL4,
	KF_FC_SHL2,
	KF_CLASS,
	KF_CLASS_OPT80,     // class bits, 0x80 with options
	KF_CLASS_OPT88,     // class bits, 0x88 with options
	KF_OPT20_RCV17,     // 0x20 with options, plus bits 17-16 of the unit
	KF_OPT10,           // 0x10 with options
	KF_RCV19,           // bits 19-16 of the unit
	KF_RCV16,           // bits 15-0 of the unit, 2 bytes
	KF_DST,             // 4 bytes
	KF_SRC,
	KF_PROTO,
	KF_L4,              // 4 bytes
	KF_TOS,
	KF_OFF,             // 2 bytes
	KF_TCP_FLAGS,
	KF_TTL,
};
struct key_slot {
	uint8_t at;
	key_field field;
};
struct key_format {
	uint8_t len;
	uint8_t nslots;
	struct key_slot slots[15];
};
// The four layouts, byte offsets as the filters were compiled for them.
const struct key_format key_formats[4] = {
	{ 29, 12,
	    { { 1, KF_IFGROUP }, { 2, KF_LEN }, { 4, KF_FC_LOW2 }, { 5, KF_CLASS_OPT80 }, { 6, KF_RCV16 }, { 8, KF_DST },
		{ 12, KF_SRC }, { 16, KF_PROTO }, { 17, KF_L4 }, { 25, KF_TOS }, { 26, KF_OFF }, { 28, KF_TCP_FLAGS } } },
	{ 31, 14,
	    { { 1, KF_IFGROUP }, { 2, KF_LEN_FRAMED }, { 5, KF_FC_SHL4 }, { 6, KF_OPT20_RCV17 }, { 7, KF_RCV16 },
		{ 12, KF_DST }, { 16, KF_SRC }, { 20, KF_PROTO }, { 21, KF_L4 }, { 25, KF_TOS }, { 26, KF_OFF },
		{ 28, KF_TCP_FLAGS }, { 29, KF_CLASS }, { 30, KF_TTL } } },
	{ 35, 13,
	    { { 0, KF_IFGROUP }, { 7, KF_OPT10 }, { 8, KF_LEN }, { 10, KF_RCV16 }, { 12, KF_DST }, { 16, KF_SRC },
		{ 20, KF_PROTO }, { 21, KF_L4 }, { 29, KF_TOS }, { 30, KF_OFF }, { 32, KF_TCP_FLAGS }, { 33, KF_CLASS },
		{ 34, KF_TTL } } },
	{ 64, 15,
	    { { 0, KF_IFGROUP }, { 6, KF_FC_SHL2 }, { 7, KF_CLASS_OPT88 }, { 8, KF_RCV19 }, { 9, KF_RCV16 },
		{ 11, KF_LEN }, { 16, KF_DST }, { 20, KF_SRC }, { 24, KF_PROTO }, { 25, KF_L4 }, { 33, KF_TOS },
		{ 34, KF_OFF }, { 36, KF_TCP_FLAGS }, { 37, KF_CLASS }, { 38, KF_TTL } } },
};

void key_put(uint8_t *k, key_field f, const struct dfw_summary *s)
{
	bool opts = s->has_opts != 0;
	uint32_t rcv = be32dec(s->rcv_ifl);
	uint16_t len = be16dec(s->len);
	switch (f) {
	case KF_IFGROUP: k[0] = s->ifgroup; break;
	case KF_LEN: put16(k, s->len); break;
	case KF_LEN_FRAMED: be16enc(k, (uint16_t)(len + (len > 52 ? 14 : 12))); break;
	case KF_FC_LOW2: k[0] = s->fc & 3; break;
	case KF_FC_SHL4: k[0] = (uint8_t)(s->fc << 4); break;
	case KF_FC_SHL2: k[0] = (uint8_t)(s->fc << 2); break;
	case KF_CLASS: k[0] = s->class_bits; break;
	case KF_CLASS_OPT80: k[0] = (uint8_t)(s->class_bits | (opts ? 0x80 : 0)); break;
	case KF_CLASS_OPT88: k[0] = (uint8_t)(s->class_bits | (opts ? 0x88 : 0)); break;
	case KF_OPT20_RCV17: k[0] = (uint8_t)((opts ? 0x20 : 0) | ((rcv >> 16) & 3)); break;
	case KF_OPT10: k[0] = opts ? 0x10 : 0; break;
	case KF_RCV19: k[0] = (uint8_t)((rcv >> 16) & 0x0f); break;
	case KF_RCV16: be16enc(k, (uint16_t)rcv); break;
	case KF_DST: memcpy(k, s->dst, 4); break;
	case KF_SRC: memcpy(k, s->src, 4); break;
	case KF_PROTO: k[0] = s->proto; break;
	case KF_L4: memcpy(k, s->l4, 4); break;
	case KF_TOS: k[0] = s->tos; break;
	case KF_OFF: put16(k, s->off); break;
	case KF_TCP_FLAGS: k[0] = s->tcp_flags; break;
	case KF_TTL: k[0] = s->ttl; break;
	}
}

} // namespace

int in_dfw_key(int format, const struct dfw_summary *s, uint8_t *k)
{
	if (format < 0 || format > 3)
		return 0;
	const struct key_format &f = key_formats[format];
	memset(k, 0, DFW_KEY_BUF);
	for (int i = 0; i < f.nslots; i++)
		key_put(k + f.slots[i].at, f.slots[i].field, s);
	return f.len;
}

int in_dfw_match(uint32_t filter, struct mbuf *m, struct iff_t *iff, void *keep_verdict_3, int output, int set_class,
    int set_dscp)
{
	const struct dfw_filter *f = dfw_engine != nullptr ? dfw_engine->lookup(filter) : nullptr;
	if (f == nullptr || m == nullptr || m->m_pkthdr.len < (int)sizeof(struct ip))
		return DFW_ACCEPT;
	struct dfw_summary s;
	in_dfw_summarize(m, iff, output, &s);
	uint8_t first;
	m_copydata(m, 0, 1, &first);
	if ((first >> 4) != IPVERSION) {
		log(LOG_ERR, "%s: invalid IP version %d\n", "in_dfw_match", first >> 4);
		return DFW_ACCEPT;
	}
	int format = f->image != nullptr ? f->image->dph_version >> 4 : -1;
	uint8_t key[DFW_KEY_BUF];
	int key_len = in_dfw_key(format, &s, key);
	if (key_len == 0)
		return DFW_ACCEPT;
	struct dfw_result r = { 0, 0, -1, -1 };
	int verdict = dfw_engine->match(filter, f->image, key_len, key, DFW_ENGINE_ARG, &s, in_dfw_police,
	    in_dfw_alert, in_dfw_dialer, iff, keep_verdict_3, output, &r);
	if (format == 2 && r.mark) {
		if (struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_FW_MARK, 0, M_NOWAIT))
			m_tag_prepend(m, t);
	}
	if (verdict == DFW_DISCARD && r.action == DFW_ACTION_DUMP) {
		dump(filter, m, iff);
		return DFW_DISCARD;
	}
	if (set_class && r.fc >= 0) {
		struct m_tag *t = tag_make(m, PACKET_TAG_FC, 4);
		if (t != nullptr)
			*reinterpret_cast<uint8_t *>(t + 1) = (uint8_t)r.fc;
		else
			log(LOG_ERR, "%s: FC tag alloc failed for packet for filter %u\n", "in_dfw_match", filter);
	}
	if (set_dscp && r.dscp >= 0) {
		struct m_tag *t = tag_make(m, PACKET_TAG_DSCP, 1);
		if (t != nullptr)
			*reinterpret_cast<uint8_t *>(t + 1) = (uint8_t)r.dscp;
		else
			log(LOG_ERR, "%s: DSCP tag alloc failed for packet for filter %u\n", "in_dfw_match", filter);
		// the caller's header is contiguous; the packet stays where it is
		int hlen = (first & 0x0f) << 2;
		if (m->m_len >= hlen) {
			struct ip *ip = mtod(m, struct ip *);
			ip->ip_tos = (uint8_t)((ip->ip_tos & 0x03) | (r.dscp << 2));
			ip->ip_sum = 0;
			be16enc(&ip->ip_sum, in_cksum_mbuf(m, 0, hlen));
		}
	}
	if (verdict == DFW_ACCEPT)
		return DFW_ACCEPT;
	if (verdict == DFW_REROUTE && keep_verdict_3 != nullptr)
		return DFW_REROUTE;
	// what the filter did not let pass is shown to the local device's listeners
	bpf_ifdmtap(ifd_local, m, BPF_DIR_IN);
	if (verdict == DFW_REJECT) {
		int hlen = (first & 0x0f) << 2;
		if (r.action == DFW_ACTION_TCP_RESET && s.proto == IPPROTO_TCP)
			tcp_sendreset(m, hlen);
		else
			icmp_error(m, ICMP_UNREACH, r.action, 0, 0, nullptr, 0);
		return DFW_REJECT;
	}
	return verdict == DFW_POLICED ? DFW_POLICED : DFW_DISCARD;
}

int in_dfw_police(const struct dpp *p, struct dps *st, const struct dfw_summary *s, uint64_t speed)
{
	uint32_t len = be16dec(s->len);
	st->dps_offered_packets++;
	st->dps_offered_bytes += len;
	return dfw_police(p, st, len, speed);
}

void in_dfw_alert(const struct dfw_summary *s, int action)
{
	char name[40];
	uint32_t idx = be32dec(s->rcv_ifl);
	struct iff_t *iff = iff_get_by_index(AF_INET_FAMILY, idx);
	struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	if (ifl != nullptr && ifl->ifl_dev != nullptr)
		snprintf(name, sizeof(name), "%s.%u", ifl->ifl_dev->ifd_name, ifl->ifl_subunit);
	else
		snprintf(name, sizeof(name), "iif %u", idx);
	char src[16], dst[16];
	dotted(src, sizeof(src), s->src);
	dotted(dst, sizeof(dst), s->dst);
	unsigned a = 0, b = 0;
	if (s->proto == IPPROTO_TCP || s->proto == IPPROTO_UDP) {
		a = be16dec(s->l4);
		b = be16dec(s->l4 + 2);
	} else if (s->proto == IPPROTO_ICMP) {
		a = s->l4[0];
		b = s->l4[1];
	}
	log(FW_LOG_PRI, "FW: %-12s %c %4s %s ", name, action_letter(action), proto_name(s->proto), src);
	log(FW_LOG_PRI, "%s %5u %5u\n", dst, a, b);
}

void in_dfw_dialer(const struct dfw_summary *, void *) {}

int in_dfw_input_filter(const struct iff_t *iff, uint32_t *filter)
{
	uint16_t n = 0;
	const struct iff_filter_entry *e = filter_list(iff, &n);
	if (e == nullptr)
		return 0;
	uint16_t i = 0;
	if (e[0].kind == IFF_FILTER_KIND_IFGROUP)
		while (i < n && e[i].kind == IFF_FILTER_KIND_IFGROUP)
			i++;
	if (i >= n || e[i].kind != IFF_FILTER_KIND_INPUT)
		return 0;
	*filter = e[i].value;
	return 1;
}

int in_dfw_output_filter(const struct iff_t *iff, uint32_t *filter, int *pos)
{
	*pos = 0;
	uint16_t n = 0;
	const struct iff_filter_entry *e = filter_list(iff, &n);
	if (e == nullptr)
		return 0;
	uint16_t i = 0;
	while (i < n && (e[i].kind == IFF_FILTER_KIND_INPUT || e[i].kind == IFF_FILTER_KIND_IFGROUP))
		i++;
	*pos = i;
	if (i >= n || e[i].kind != IFF_FILTER_KIND_OUTPUT)
		return 0;
	*filter = e[i].value;
	return 1;
}

// A rejected packet was consumed by the firewall; anything else is freed
// here.
int in_dfw_output_verdict(int v, struct mbuf *m)
{
	if (v == DFW_ACCEPT)
		return 0;
	if (v == DFW_REJECT)
		return EPERM;
	m_freem(m);
	return v == DFW_POLICED ? ECANCELED : EPERM;
}

int ip_output_features(struct iff_t *iff, struct mbuf *m, int, uint8_t *consumed)
{
	*consumed = 0;
	uint16_t n = 0;
	if (filter_list(iff, &n) == nullptr)
		return 0;
	// (no unit of this kernel is a dialer: the dialer filter never applies)
	if (!ip_firewall_enabled(iff) && !((iff->iff_flags >> 32) & IFF_HI_KERNEL_OUTPUT_FILTER))
		return 0;
	uint32_t filter = 0;
	int pos = 0;
	if (!in_dfw_output_filter(iff, &filter, &pos) || filter == 0 || iff->iff_af != AF_INET_FAMILY)
		return 0;
	return in_dfw_output_verdict(in_dfw_match(filter, m, iff, nullptr, 1, 1, 1), m);
}

int in_dfw_loop_output(struct rtb *rtb, struct mbuf *m)
{
	struct in_rtb_state *t = rtb != nullptr ? in_rtb_state_get(rtb->rtb_id, false) : nullptr;
	struct iff_t *lo = t != nullptr ? t->loop_iff : nullptr;
	uint32_t filter = 0;
	int pos = 0;
	if (lo == nullptr || lo->iff_ifl == nullptr || lo->iff_af != AF_INET_FAMILY ||
	    !in_dfw_output_filter(lo, &filter, &pos) || filter == 0)
		return 0;
	return in_dfw_output_verdict(in_dfw_match(filter, m, lo, nullptr, 1, 1, 1), m);
}

struct rtb *in_dfw_reroute_table(const struct dfw_ri_out *ri, uint8_t af)
{
	if (ri->kind != DFW_RI_TABLE_NAME || ri->ref == nullptr)
		return nullptr;
	const char *name = reinterpret_cast<const char *>(ri->ref);
	return rt_table_name_find(af, (uint32_t)strnlen(name, sizeof(((struct dpr *)nullptr)->dpr_ref)), name);
}

int ip_firewall_enabled(const struct iff_t *iff)
{
	const struct ifl_t *ifl = iff != nullptr ? iff->iff_ifl : nullptr;
	const char *n = ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_name : nullptr;
	if (n == nullptr)
		return 0;
	return strncmp(n, "em", 2) == 0 || strncmp(n, "me", 2) == 0 || strncmp(n, "vme", 3) == 0;
}

// For the IPv6 side, which shares the list and tag rules.
const struct iff_filter_entry *in_dfw_filter_list(const struct iff_t *iff, uint16_t *n) { return filter_list(iff, n); }

struct m_tag *in_dfw_tag(struct mbuf *m, int type, int len) { return tag_make(m, type, len); }

char in_dfw_action_letter(int action) { return action_letter(action); }

// The kernel's engine as the glue reaches it: filters by index (an image
// the sanitizer did not walk is carried for the engines only), and a run
// whose results come back in the glue's record.
namespace {

const struct dfw_filter *engine_lookup(uint32_t index)
{
	const struct dfw_filter *f = dfw_filter_lookup(index);
	// an image the sanitizer did not walk is carried for the engines only
	if (f == nullptr || f->image == nullptr || f->image->dph_target == DPH_TARGET_UNCHECKED)
		return nullptr;
	return f;
}

int engine_match(uint32_t index, struct dph *image, int key_len, const uint8_t *key, int summary_len,
    const struct dfw_summary *s, dfw_police_t police, dfw_alert_t alert, dfw_dialer_t dialer, struct iff_t *iff,
    void *redirect, int output, struct dfw_result *r)
{
	const struct dfw_filter *f = engine_lookup(index);
	// a key shorter than the program was checked for (a filter of the
	// other family) is not run
	if (f == nullptr || f->image != image || key_len < f->key_len)
		return DFW_ACCEPT;
	uint8_t code = 0;
	int mark = 0;
	struct dfw_flag_out cls = {}, dscp = {};
	struct dfw_ri_out ri = {};
	uint8_t v = dfw_filter_match(f, key_len, key, summary_len, s, police, alert, dialer, &code, iff,
	    redirect != nullptr ? &ri : nullptr, output, &mark, &cls, &dscp);
	if (redirect != nullptr && v == DFW_V_RI)
		memcpy(redirect, &ri, sizeof(ri));
	r->action = code;
	r->mark = mark;
	r->fc = cls.set ? (int)cls.value : -1;
	r->dscp = dscp.set ? (int)dscp.value : -1;
	return v;
}

} // namespace

const struct dfw_engine_ops dfw_kernel_engine = { engine_lookup, engine_match };
