// Label input: the stack checked, OAM traffic (LSP ping, BFD, associated
// channels) sent to the local UDP input, leading explicit nulls stripped,
// the reserved labels handled, labels of the label-switched interface
// handed to it, the TTL checked, and the rest switched by route lookup;
// the three MPLS queues and the dispatch handler that drains them.
#include "sys/nettag/tag.h"

#include "machine/cpufunc.h"
#include "sys/net/tunnel/if_lsi.h"
#include "sys/net/netisr.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet/udp_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

namespace {

constexpr int PACKET_TAG_LSP_AUX = 104;
constexpr int PACKET_TAG_OAM_MARK = 44;
constexpr uint16_t PORT_BFD = 3784;
constexpr uint16_t PORT_LSP_PING = 3503;
constexpr uint32_t SHIM = sizeof(struct tag_shim);

struct oam_channel {
	uint16_t type, port, server;
};
constexpr struct oam_channel tag_oam_channel_mappings[4] = {
	{ 7, 3784, 0 }, { 8, 3503, 1 }, { 9, 49154, 1 }, { 10, 49155, 1 },
};

const struct oam_channel *tag_oam_find_channel_mapping_by_type(uint16_t type)
{
	for (const auto &c : tag_oam_channel_mappings)
		if (c.type == type)
			return &c;
	return nullptr;
}

void drop(struct mbuf *m)
{
	tagstat[TAGS_DROPS]++;
	m_freem(m);
}

const struct tag_shim *top(const struct mbuf *m) { return mtod(m, const struct tag_shim *); }

bool ipv4_header_ok(const uint8_t *ip, int avail)
{
	if (avail < 20 || (ip[0] >> 4) != 4)
		return false;
	int hlen = (ip[0] & 0xf) * 4;
	return hlen >= 20 && hlen <= avail && in_cksum_buf(ip, hlen) == 0;
}

// The channel type of an associated channel header right after the stack.
bool ach_at(struct mbuf **mp, uint32_t off, uint16_t *type)
{
	if ((uint32_t)(*mp)->m_pkthdr.len < off + sizeof(struct tag_ach))
		return false;
	if ((*mp = tag_pullup(*mp, (int)(off + sizeof(struct tag_ach)))) == nullptr)
		return false;
	const auto *a = reinterpret_cast<const struct tag_ach *>(mtod(*mp, const uint8_t *) + off);
	if ((a->ver >> 4) != 1)
		return false;
	*type = (uint16_t)(a->channel[0] << 8 | a->channel[1]);
	return true;
}

// OAM: an associated channel header, or UDP to the LSP ping or BFD ports
// (or from the LSP ping port) in a sound IPv4 header under the stack.
bool is_oam(struct mbuf **mp, uint32_t labels, bool *failed)
{
	*failed = false;
	const uint32_t stack = SHIM * labels;
	uint16_t type;
	if (ach_at(mp, stack, &type))
		return true;
	if (*mp == nullptr) {
		*failed = true;
		return false;
	}
	if ((uint32_t)(*mp)->m_pkthdr.len < stack + 20)
		return false;
	if ((*mp = tag_pullup(*mp, (int)stack + 20)) == nullptr) {
		*failed = true;
		return false;
	}
	const uint8_t *ip = mtod(*mp, const uint8_t *) + stack;
	const int hlen = (ip[0] & 0xf) * 4;
	if ((ip[0] >> 4) != 4 || hlen < 20 || ip[9] != 17)
		return false;
	if ((uint32_t)(*mp)->m_pkthdr.len < stack + hlen + 8)
		return false;
	if ((*mp = tag_pullup(*mp, (int)stack + hlen + 8)) == nullptr) {
		*failed = true;
		return false;
	}
	ip = mtod(*mp, const uint8_t *) + stack;
	if (in_cksum_buf(ip, hlen) != 0)
		return false;
	const uint16_t sport = be16dec(ip + hlen), dport = be16dec(ip + hlen + 2);
	return dport == PORT_LSP_PING || dport == PORT_BFD || sport == PORT_LSP_PING;
}

void tag_recv_lsp_ping(struct mbuf *m, uint32_t labels)
{
	TAG_DEBUG("processing lsp ping packet\n");
	tagstat[TAGS_LSP_PING]++;
	const uint32_t stack = SHIM * labels;
	uint16_t type = 0;
	const bool ach = ach_at(&m, stack, &type);
	if (m == nullptr) {
		tagstat[TAGS_DROPS]++;
		tagstat[TAGS_NOBUFS]++;
		return;
	}
	const struct oam_channel *ch = ach ? tag_oam_find_channel_mapping_by_type(type) : nullptr;
	if (ch == nullptr && (m = tag_pullup(m, (int)stack + 20)) == nullptr) {
		tagstat[TAGS_DROPS]++;
		tagstat[TAGS_NOBUFS]++;
		return;
	}
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, PACKET_TAG_LSP_AUX, (int)stack, M_NOWAIT);
	if (t == nullptr) {
		TAG_DEBUG("%s(): Cannot obtain tag for LSP_AUX\n", "tag_recv_lsp_ping");
		drop(m);
		return;
	}
	m_copydata(m, 0, (int)stack, static_cast<char *>(m_tag_data(t)));
	m_tag_prepend(m, t);
	if (ach) {
		m_adj(m, (int)(stack + sizeof(struct tag_ach)));
		if (ch == nullptr) {
			// an unlisted channel has no local server
			drop(m);
			return;
		}
		const int payload = m->m_pkthdr.len;
		uint8_t hdr[28];
		uint8_t *ip = hdr;
		memset(ip, 0, 28);
		ip[0] = 0x45;
		be16enc(ip + 2, (uint16_t)(payload + 28));
		ip[8] = 1;
		ip[9] = 17;
		be32enc(ip + 16, 0x7f000001);
		be16enc(ip + 10, in_cksum_buf(ip, 20));
		be16enc(ip + 22, ch->port);
		be16enc(ip + 24, (uint16_t)(payload + 8));
		if ((m = ip_link_prepend(m, 28, hdr)) == nullptr) {
			tagstat[TAGS_DROPS]++;
			return;
		}
	} else {
		m_adj(m, (int)stack);
	}
	if ((m = tag_pullup(m, 20)) == nullptr) {
		tagstat[TAGS_DROPS]++;
		return;
	}
	const int hlen = (mtod(m, const uint8_t *)[0] & 0xf) * 4;
	// UDP reads the IPv4 header in words: the link header and the label
	// stack left it two bytes off a word boundary, so it is copied up.
	if ((reinterpret_cast<uintptr_t>(mtod(m, uint8_t *)) & 3) != 0 &&
	    (m = m_copyup(m, m->m_pkthdr.len < hlen + 8 ? m->m_pkthdr.len : hlen + 8, 0)) == nullptr) {
		tagstat[TAGS_DROPS]++;
		tagstat[TAGS_NOBUFS]++;
		return;
	}
	udp_input(m, hlen);
}

// Leading explicit nulls go; the entry below takes the smaller TTL.
// *labels loses one for each.
struct mbuf *remove_leading_explicit_null(struct mbuf *m, uint32_t *labels)
{
	bool removed = false;
	uint32_t ttl = 255;
	for (;;) {
		if ((m = tag_pullup(m, (int)SHIM)) == nullptr) {
			TAG_DEBUG("tag_recv_input failed to remove explicit nulls\n");
			tagstat[TAGS_DROPS]++;
			return nullptr;
		}
		auto *s = mtod(m, struct tag_shim *);
		const uint32_t label = shim_label(s);
		TAG_DEBUG("%s(): label %u\n", "tag_remove_leading_explicit_null", label);
		if (removed && ttl < shim_ttl(s))
			s->b[3] = (uint8_t)ttl;
		if (shim_bos(s) || (label != TAG_LABEL_IPV4_NULL && label != TAG_LABEL_IPV6_NULL))
			return m;
		ttl = shim_ttl(s);
		removed = true;
		m_adj(m, (int)SHIM);
		(*labels)--;
	}
}

void ttl_expired(struct mbuf *m)
{
	TAG_DEBUG("%s(): ttl %d\n", "tag_recv_input", (int)shim_ttl(top(m)));
	tagstat[TAGS_TTL_EXPIRED]++;
	if (tag_icmpreply) {
		tag_NQ(m, &tagttlQ);
		return;
	}
	TAG_DEBUG("dropped\n");
	drop(m);
}

// A router-alert stack: the first entry past the alerts is switched.
void router_alert_walk(struct mbuf *m)
{
	uint32_t labels;
	if ((m = tagpkt_get_no_of_labels(m, &labels)) == nullptr) {
		tagstat[TAGS_NOBUFS]++;
		return;
	}
	const auto *s = top(m);
	for (uint32_t i = 0; i < labels; i++) {
		const uint32_t label = shim_label(&s[i]);
		if (label == TAG_LABEL_ROUTER_ALERT)
			continue;
		if (label == TAG_LABEL_IPV4_NULL)
			break;
		tagstat[TAGS_RTR_ALERT]++;
		m_adj(m, (int)(SHIM * i));
		if ((m = tag_pullup(m, (int)SHIM)) == nullptr) {
			tagstat[TAGS_NOBUFS]++;
			return;
		}
		uint8_t key[TAG_KEY_LEN];
		tag_encodekey_fromtag(key, m->m_pkthdr.rcvidx, top(m));
		tag_rtlookup(key, m);
		return;
	}
	tagstat[TAGS_BAD_STACK]++;
	drop(m);
}

} // namespace

bool tag_oam_is_supported_type(uint16_t type) { return tag_oam_find_channel_mapping_by_type(type) != nullptr; }

int tag_oam_is_server_port(uint16_t port)
{
	for (const auto &c : tag_oam_channel_mappings)
		if (c.port == port)
			return c.server;
	return 0;
}

struct mbuf *tagpkt_get_no_of_labels(struct mbuf *m, uint32_t *count)
{
	*count = 0;
	for (uint32_t n = 1;; n++) {
		if ((m = tag_pullup(m, (int)(SHIM * n))) == nullptr)
			return nullptr;
		if (shim_bos(&top(m)[n - 1])) {
			*count = n;
			return m;
		}
	}
}

namespace {

// One pass of label input over the top entry. A label of the
// label-switched interface pops onto its unit and the packet comes back
// for the entry below it.
struct mbuf *tag_recv_input_one(struct mbuf *m)
{
	tagstat[TAGS_RCVD]++;
	if ((m = tag_pullup(m, (int)SHIM)) == nullptr) {
		tagstat[TAGS_NOBUFS]++;
		return nullptr;
	}
	uint32_t labels;
	if ((m = tagpkt_get_no_of_labels(m, &labels)) == nullptr) {
		tagstat[TAGS_DROPS]++;
		tagstat[TAGS_BAD_STACK]++;
		return nullptr;
	}
	bool failed;
	const bool oam = is_oam(&m, labels, &failed);
	if (failed || m == nullptr) {
		tagstat[TAGS_DROPS]++;
		tagstat[TAGS_NOBUFS]++;
		return nullptr;
	}
	if (!oam) {
		if (struct m_tag *t = m_tag_find(m, PACKET_TAG_OAM_MARK, nullptr))
			m_tag_delete(m, t);
	} else {
		tag_recv_lsp_ping(m, labels);
		return nullptr;
	}
	if ((m = remove_leading_explicit_null(m, &labels)) == nullptr)
		return nullptr;
	const struct tag_shim *s = top(m);
	const uint32_t label = shim_label(s);
	switch (label) {
	case TAG_LABEL_IPV4_NULL:
		tag_recv_0(m);
		return nullptr;
	case TAG_LABEL_ROUTER_ALERT:
		TAG_DEBUG("router alert pkt");
		tagstat[TAGS_RTR_ALERT]++;
		drop(m);
		return nullptr;
	case TAG_LABEL_IPV6_NULL:
		tag_recv_2(m);
		return nullptr;
	default:
		break;
	}
	if (label >= TAG_LABEL_LSI_FIRST && label <= TAG_LABEL_LSI_LAST) {
		// A stack deeper than a lookup takes would only come round
		// again entry by entry.
		if (labels > TAG_MAX_LABELS) {
			drop(m);
			return nullptr;
		}
		int error;
		return lsi_input_pop(m, &error);
	}
	if (shim_ttl(s) > 1 || !tag_decrement_ttl) {
		uint8_t key[TAG_KEY_LEN];
		tag_encodekey_fromtag(key, m->m_pkthdr.rcvidx, s);
		tag_rtlookup(key, m);
		return nullptr;
	}
	ttl_expired(m);
	return nullptr;
}

} // namespace

void tag_recv_input(struct mbuf *m)
{
	// A loop, not a recursion through the label-switched interface: the
	// stack of one frame must not grow the kernel's.
	while ((m = tag_recv_input_one(m)) != nullptr)
		;
}

namespace {

// An explicit null's entry taken off the packet, its TTL through *ttl;
// false, the packet dropped, when labels follow it.
bool take_null(struct mbuf *m, uint8_t *ttl)
{
	const struct tag_shim *s = top(m);
	if (!shim_bos(s)) {
		tagstat[TAGS_BAD_STACK]++;
		drop(m);
		return false;
	}
	*ttl = (uint8_t)shim_ttl(s);
	m_adj(m, (int)SHIM);
	return true;
}

} // namespace

void tag_recv_0(struct mbuf *m)
{
	uint8_t ttl;
	if (!take_null(m, &ttl))
		return;
	if ((m = tag_pullup(m, 20)) == nullptr) {
		tagstat[TAGS_NOBUFS]++;
		tagstat[TAGS_DROPS]++;
		return;
	}
	uint8_t *ip = mtod(m, uint8_t *);
	const int hlen = (ip[0] & 0xf) * 4;
	if (hlen > 20 && (m = tag_pullup(m, hlen)) == nullptr) {
		tagstat[TAGS_NOBUFS]++;
		tagstat[TAGS_DROPS]++;
		return;
	}
	ip = mtod(m, uint8_t *);
	if (!ipv4_header_ok(ip, m->m_len)) {
		TAG_DEBUG("badsum ");
		tagstat[TAGS_V4NULL_BADSUM]++;
		drop(m);
		return;
	}
	tagstat[TAGS_V4NULL]++;
	ip[8] = ttl;
	ip[10] = ip[11] = 0;
	be16enc(ip + 10, in_cksum_buf(ip, hlen));
	TAG_DEBUG("sent to IP ");
	ip_recv_input(m);
}

void tag_recv_2(struct mbuf *m)
{
	uint8_t ttl;
	if (!take_null(m, &ttl))
		return;
	tagstat[TAGS_V6NULL]++;
	const int want = m->m_pkthdr.len < 60 ? m->m_pkthdr.len : 60;
	if (want < 40 || (m = tag_pullup(m, want)) == nullptr) {
		if (m != nullptr)
			m_freem(m);
		tagstat[TAGS_DROPS]++;
		return;
	}
	mtod(m, uint8_t *)[7] = ttl;
	TAG_DEBUG("sent to IPv6 ");
	ip6_recv_input(m);
}

int tag_recv_output(struct rnh_t *nh, void *m, int flags)
{
	return tag_recv_output_flags(nh, static_cast<struct mbuf *>(m), 0);
}

int tag_recv_output_flags(struct rnh_t *, struct mbuf *m, int flags)
{
	TAG_DEBUG("tag_recv_output");
	if (!(flags & TAG_OF_LABELLED)) {
		m_freem(m);
		return EPROTONOSUPPORT;
	}
	if ((m = tag_pullup(m, (int)SHIM)) == nullptr) {
		tagstat[TAGS_NOBUFS]++;
		return 0;
	}
	switch (shim_label(top(m))) {
	case TAG_LABEL_IPV4_NULL:
		tag_recv_0(m);
		break;
	case TAG_LABEL_IPV6_NULL:
		tag_recv_2(m);
		break;
	case TAG_LABEL_ROUTER_ALERT:
		router_alert_walk(m);
		break;
	default:
		TAG_DEBUG("why am I here?");
		drop(m);
		break;
	}
	return 0;
}

void tag_NQ(struct mbuf *m, struct ifqueue *q)
{
	TAG_DEBUG("tag_NQ");
	IF_LOCK(q);
	if (ifq_full(q)) {
		IF_DROP(q);
		IF_UNLOCK(q);
		m_freem(m);
		return;
	}
	ifq_enqueue_locked(q, m);
	IF_UNLOCK(q);
	netisr_dispatch(NETISR_TAG, m);
}

namespace {

// One turn of a queue: at most tag_max_intr_pkts + 1 packets; what is left
// waits for the net daemon.
void serve(struct ifqueue *q, const char *name, int flags)
{
	int n = 0;
	for (;;) {
		IF_LOCK(q);
		struct mbuf *m = ifq_dequeue_locked(q);
		IF_UNLOCK(q);
		if (m == nullptr)
			return;
		TAG_DEBUG("%s", name);
		if (q == &tagttlQ) {
			tag_icmp_error(m);
		} else {
			auto *nh = static_cast<struct rnh_t *>(nhid_lookup_idx(tag_m_nhidx(m)));
			if (nh == nullptr || (nh->rnh_flags & 0x2) || nh->rnh_output == nullptr) {
				TAG_DEBUG("dropped ");
				drop(m);
			} else {
				TAG_DEBUG("calling output ");
				if (nh->rnh_output == tag_output)
					(void)tag_output_flags(nh, m, flags);
				else if (nh->rnh_output == tag_recv_output)
					(void)tag_recv_output_flags(nh, m, flags);
				else if (nh->rnh_output == tag_reject_output)
					(void)tag_reject_output_flags(nh, m, flags);
				else
					(void)nh->rnh_output(nh, m, 0);
			}
		}
		if (++n > tag_max_intr_pkts) {
			IF_LOCK(q);
			struct mbuf *more = q->ifq_head;
			IF_UNLOCK(q);
			if (more != nullptr) {
				uint32_t s = disable_interrupts(I32_bit | F32_bit);
				netratelimit |= 1u << NETISR_TAG;
				restore_interrupts(s);
				netisr_dispatch(NETISR_TAG, nullptr);
			}
			return;
		}
	}
}

} // namespace

void tagintr(struct mbuf *)
{
	serve(&tagintrQ, " tagintrQ ", TAG_OF_LABELLED);
	serve(&tagfragQ, " tagfragQ ", TAG_OF_LABELLED | TAG_OF_FRAGMENT);
	serve(&tagttlQ, " tagttlQ ", 0);
}

// The first len bytes in the first buffer; the packet freed when it is
// shorter or buffers are short.
struct mbuf *tag_pullup(struct mbuf *m, int len)
{
	if (m->m_len >= len)
		return m;
	if (m->m_pkthdr.len < len) {
		m_freem(m);
		return nullptr;
	}
	return m_pullup(m, len);
}
