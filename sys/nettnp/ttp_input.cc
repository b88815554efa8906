// Host packets from the forwarding engines: the TLV walk and handler table,
// and the unwrapping that hands each packet to its protocol or device.
// Every field of the wrapping comes off the wire and is checked against the
// packet before it is used.
#include "sys/nettnp/ttp.h"
#include "sys/nettnp/tnp_var.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "platform/ztseries/sys/whost_caps.h"
#include "sys/kernel.h"
#include "sys/netinet/ip_ttp.h"
#include "sys/mbuf.h"
#include "sys/net/bpf/bpfdesc.h"
#include "sys/net/if/if.h"
#include "sys/net/netisr.h"
#include "sys/net/if/if_drvapi.h"
#include "sys/net/tunnel/if_lsi.h"
#include "sys/net/if/if_stack.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/tunnel/if_ud.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ethoam.h"
#include "sys/net/raw_if.h"
#include "sys/netbridge/irb.h"
#include "sys/netbridge/vpls_input.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/sysctl.h"
#include "sys/systm.h"

uint64_t ttp_stats[TTPS_COUNT];
ttp_tlv_func_t ttp_tlv_rx_func[TTP_TLV_MAX_TYPES];
int ttp_debug_proto;

SYSCTL_DECL(_net_tnp);
SYSCTL_NODE(_net_tnp, OID_AUTO, ttp, CTLFLAG_RW, nullptr, "TTP");
SYSCTL_INT(_net_tnp_ttp, OID_AUTO, debug_proto, CTLFLAG_RW, &ttp_debug_proto, 0, "");

namespace {

constexpr uint8_t MEDIA_IRB = 80;

// The packet with len bytes contiguous, or null (counted, freed).
struct mbuf *pull(struct mbuf *m, int len)
{
	if (m->m_len >= len)
		return m;
	if (len > m->m_pkthdr.len) {
		ttp_stats[TTPS_NOBUFS]++;
		m_freem(m);
		return nullptr;
	}
	if ((m = m_pullup(m, len)) == nullptr)
		ttp_stats[TTPS_NOBUFS]++;
	return m;
}

// Adds tag type with len bytes of data; false when it cannot be allocated.
bool add_tag(struct mbuf *m, int type, const void *data, int len)
{
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, type, len, M_NOWAIT);
	if (t == nullptr)
		return false;
	if (len > 0)
		memcpy(m_tag_data(t), data, (size_t)len);
	m_tag_prepend(m, t);
	return true;
}

bool replicating_product(void)
{
	uint32_t t = qzv_product_type;
	return t == 34 || t == 47 || t == 50 || t == 51 || t == 86 || t == 97;
}

} // namespace

bool ttp_traffic_flows(const struct ifd_t *ifd)
{
	bool issu = qzv_issu_state >= 49 && qzv_issu_state <= 191;
	return qzv_kernel_caps[QZV_CAP_MASTER2] != 0 || issu || ifd->ifd_media.ifm_kind == TTP_KIND_ALWAYS_UP;
}

bool ttp_unit_ready(const struct ifd_t *ifd, struct ifl_t *ifl)
{
	if (ifd->ifd_media.ifm_kind == TTP_KIND_ALWAYS_UP)
		return true;
	bool issu = qzv_issu_state >= 49 && qzv_issu_state <= 191;
	bool backup = qzv_kernel_caps[QZV_CAP_MASTER] == 0 ||
	    (qzv_kernel_caps[QZV_CAP_PBACKUP] != 0 && nmchassis_cluster_is_enabled() != 0);
	if (qzv_kernel_caps[QZV_CAP_NOT_LCC_MASTER] != 0 && !(backup && issu))
		return true;
	return ifl != nullptr && tnp_pfe_hooks.family_ready(ifl);
}

namespace {

// While free clusters are under the buffer layer's low threshold only the
// engines' priorities 4 and 5 pass, and 3 while they are still above the
// medium one. The clusters in use are the allocator's own count, read
// without the zone's lock each frame; the zone's would also count the
// clusters the packet cache keeps, which are free.
bool passes_cluster_shortage(uint8_t priority)
{
	if (nmbclusters <= 0)
		return true;
	int64_t free = (int64_t)nmbclusters - (int64_t)mbstat.m_mclusts;
	if (free >= m_ncl_sys_thresh_low)
		return true;
	if (priority == 4 || priority == 5)
		return true;
	return priority == 3 && free >= m_ncl_sys_thresh_medium;
}

// A unit's own input counters (its type-1 block, made on first use; no
// memory: not counted).
void unit_count_input(struct ifl_t *ifl, int len)
{
	void *&b = ifl->ifl_stats[IFL_ST_CUR];
	if (b == nullptr && (b = malloc(IFL_STATS_BYTES, M_IFSTAT, M_NOWAIT | M_ZERO)) == nullptr)
		return;
	auto *c = static_cast<uint8_t *>(b);
	he64enc(c + IFC_IBYTES * sizeof(uint64_t), he64dec(c + IFC_IBYTES * sizeof(uint64_t)) + (uint64_t)len);
	he64enc(c + IFC_IPACKETS * sizeof(uint64_t), he64dec(c + IFC_IPACKETS * sizeof(uint64_t)) + 1);
}

void drop(struct mbuf *m, int counter)
{
	if (counter >= 0)
		ttp_stats[counter]++;
	m_freem(m);
}

// Converts and keeps an extension header at the front of m in tag 36.
// False when the packet was dropped.
bool take_exthdr(struct mbuf **mp)
{
	struct mbuf *m = *mp;
	if (m->m_pkthdr.len <= TTP_EXTHDR_LEN)
		return true;
	if ((m = *mp = pull(m, TTP_EXTHDR_LEN)) == nullptr)
		return false;
	const uint8_t *p = mtod(m, const uint8_t *);
	if (memcmp(p, TTP_EXTHDR_MARKER, sizeof(TTP_EXTHDR_MARKER)) != 0)
		return true;
	int total = TTP_EXTHDR_LEN + be16dec(p + 4);
	if (total > m->m_pkthdr.len) {
		drop(m, TTPS_NOBUFS);
		return false;
	}
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, TTP_TAG_EXTHDR, total, M_NOWAIT);
	if (t == nullptr) {
		drop(m, TTPS_NOBUFS);
		return false;
	}
	auto *x = static_cast<uint8_t *>(m_tag_data(t));
	m_copydata(m, 0, total, x);
	// Host order for the readers of the tag.
	const uint8_t swapped[4] = { 0x15, 0x01, 0x11, 0x09 };
	memcpy(x, swapped, 4);
	uint16_t l = be16dec(x + 4);
	memcpy(x + 4, &l, 2);
	for (int off = 8; off < 36; off += 4) {
		uint32_t w = be32dec(x + off);
		memcpy(x + off, &w, 4);
	}
	m_tag_prepend(m, t);
	m_adj(m, total);
	return true;
}

// IPv4 host packets arrive with whatever checksum the engine left.
struct mbuf *ipv4_fix_sum(struct mbuf *m)
{
	if (m->m_pkthdr.len < (int)sizeof(struct ip))
		return m;
	if (m->m_len < (int)sizeof(struct ip) && (m = pull(m, (int)sizeof(struct ip))) == nullptr)
		return nullptr;
	int hlen = (mtod(m, uint8_t *)[0] & 0xf) * 4;
	if (hlen < (int)sizeof(struct ip) || hlen > m->m_pkthdr.len)
		return m;   // IPv4 input refuses it and counts why
	if ((m = pull(m, hlen)) == nullptr)
		return nullptr;
	// Bytes, not the header record: after the wrapping and its TLVs the
	// header may sit off its word boundary (IPv4 input copies it up).
	uint8_t *ip = mtod(m, uint8_t *);
	constexpr int OFF_LEN = 2, OFF_PROTO = 9, OFF_SUM = 10, OFF_SRC = 12;
	be16enc(ip + OFF_SUM, 0);
	be16enc(ip + OFF_SUM, in_cksum_buf(ip, hlen));
	if (ttp_debug_proto != 0 && ttp_debug_proto == ip[OFF_PROTO]) {
		const uint8_t *s = ip + OFF_SRC;
		char src[16];
		snprintf(src, sizeof(src), "%u.%u.%u.%u", s[0], s[1], s[2], s[3]);
		log(LOG_WARNING, "TTP IPv4 proto %d length %u from %s ifl %u\n", ip[OFF_PROTO],
		    (unsigned)be16dec(ip + OFF_LEN), src, (unsigned)m->m_pkthdr.rcvidx);
	}
	return m;
}

void l3_input(struct mbuf *m, uint8_t proto, uint32_t hint, uint32_t src)
{
	bool mpls = proto >= TTP_PROTO_MPLS_LO && proto <= TTP_PROTO_MPLS_HI;
	// the three label protocols share one counter
	ttp_stats[TTPS_PROTO0 + (mpls ? TTP_PROTO_MPLS_HI : proto > TTP_PROTO_COUNTED ? 0 : proto)]++;
	switch (proto) {
	case TTP_PROTO_IPV4:
		if ((m = ipv4_fix_sum(m)) != nullptr)
			ip_recv_input(m);
		return;
	case TTP_PROTO_IPV6:
		ip6_recv_input(m);
		return;
	case TTP_PROTO_MPLS_LO:
	case TTP_PROTO_MPLS_LO + 1:
	case TTP_PROTO_MPLS_HI:
		if (hint & TTP_HINT_TAG38)
			add_tag(m, TTP_TAG_38, nullptr, 0);
		add_tag(m, TTP_TAG_SRC_PFE, &src, 4);
		if (ether_tag_input != nullptr)
			ether_tag_input(m);
		else
			m_freem(m);
		return;
	case TTP_PROTO_VPLS:
		vpls_recv_input(m);
		return;
	case TTP_PROTO_ISO:
		if (clnp_recv_input_hook != nullptr)
			clnp_recv_input_hook(m);
		else
			m_freem(m);
		return;
	default:
		log(LOG_WARNING, "tunnel for proto %u not supported\n", proto);
		m_freem(m);
		return;
	}
}

} // namespace

void ttp_register_tlv_func(int tlv_type, ttp_tlv_func_t fn)
{
	KASSERT(tlv_type >= 0 && tlv_type < TTP_TLV_MAX_TYPES, ("tlv_type < TTP_TLV_MAX_TYPES"));
	ttp_tlv_rx_func[tlv_type] = fn;
}

// The bridge's layer-2 snooping TLV, registered here: the bridge sits below
// the transport and does not call it.
static void ttp_l2_snoop_sysinit(void *) { ttp_register_tlv_func(TTP_TLV_L2_SNOOP, vpls_process_l2_snoop_ttp_tlv); }
SYSINIT(ttp_l2_snoop, SI_SUB_PROTO_DOMAIN, SI_ORDER_SECOND, ttp_l2_snoop_sysinit, nullptr);

struct mbuf *ttp_process_tlv_data(struct mbuf *m, int *hdr_len)
{
	if ((m = pull(m, TTP_HDR_LEN + (int)sizeof(struct ttp_tlv))) == nullptr)
		return nullptr;
	const int limit = be16dec(mtod(m, struct ttp_hdr *)->length) + TTP_HDR_LEN;
	int off = TTP_HDR_LEN;   // the next TLV's head
	bool unhandled = false;
	for (int n = 0;; n++) {
		if (n == TTP_TLV_MAX_COUNT) {
			drop(m, TTPS_TOOMANY_TLVS);
			return nullptr;
		}
		struct ttp_tlv head;
		if (off + (int)sizeof(head) > limit) {
			drop(m, TTPS_TLV_PAST_LEN);
			return nullptr;
		}
		if (off + (int)sizeof(head) > m->m_pkthdr.len) {
			drop(m, TTPS_NOBUFS);
			return nullptr;
		}
		m_copydata(m, off, (int)sizeof(head), &head);
		uint16_t word = be16dec(head.type_more);
		bool more = (word & 1) != 0;
		int vlen = head.length;
		int end = off + (int)sizeof(head) + vlen;
		if (end + (more ? (int)sizeof(head) : 0) > limit) {
			drop(m, TTPS_TLV_PAST_LEN);
			return nullptr;
		}
		if (end > m->m_pkthdr.len) {
			drop(m, TTPS_NOBUFS);
			return nullptr;
		}
		int type = (word >> 1) & 0xff;
		ttp_tlv_func_t fn = type < TTP_TLV_MAX_TYPES ? ttp_tlv_rx_func[type] : nullptr;
		if (fn == nullptr) {
			unhandled = true;
		} else {
			uint8_t value[255];
			m_copydata(m, off + (int)sizeof(head), vlen, value);
			if (fn(value, vlen, m) == 0) {
				if (unhandled)
					ttp_stats[TTPS_TLV_NOHANDLER]++;
				drop(m, TTPS_TLV_DROPPED);
				return nullptr;
			}
		}
		off = end;
		if (!more)
			break;
	}
	if (unhandled)
		ttp_stats[TTPS_TLV_NOHANDLER]++;
	*hdr_len = off;
	return m;
}

namespace {

constexpr uint8_t CLASS_WORD_PROTO = 42, CLASS_WORD_INET = 12;

// Tap copies go to the "tap" device's listener, other packets to the
// receiving unit's (or one on its way down to the wire); layer-3 packets,
// tap copies and frames of some devices behind a word naming what they
// carry.
void capture_input(struct mbuf *m, uint8_t type, uint8_t proto, struct ifl_t *rcv, struct ifd_t *ifd)
{
	struct ifd_t *phys = ifl_get_phy_ifd(rcv);
	if (phys == nullptr)
		phys = ifd;
	struct bpf_if *bp;
	if (type == TTP_TYPE_TAP) {
		struct ifd_t *tap = ifd_find("tap", 3);
		bp = tap != nullptr ? tap->ifd_bpf : nullptr;
	} else {
		bp = ttp_capture_point(rcv, phys);
		if (bp == nullptr && rcv->ifl_dev != nullptr)
			bp = rcv->ifl_dev->ifd_bpf;
	}
	if (bp == nullptr)
		return;
	uint8_t cls = phys->ifd_media.ifm_kind;
	const uint16_t word_dir = BPF_DIR_IN | BPF_DIR_NOL2 | BPF_DIR_RCVIDX;
	if (type == TTP_TYPE_TAP || type == TTP_TYPE_L3_IN || (type == TTP_TYPE_L2_IN && cls == CLASS_WORD_PROTO))
		ttp_capture(bp, m, true, proto, word_dir, "if_pfe_ttp_input");
	else if (cls == CLASS_WORD_INET)
		ttp_capture(bp, m, true, 2, word_dir, "if_pfe_ttp_input");
	else
		ttp_capture(bp, m, false, 0, BPF_DIR_IN | BPF_DIR_RCVIDX, "if_pfe_ttp_input");
}

// The device's input routine: its own, or the Ethernet receive path of a
// controller's device.
bool dev_input_of(const struct ifd_t *dev)
{
	return dev != nullptr && (dev->ifd_input != nullptr || ether_dev_of(const_cast<struct ifd_t *>(dev)) != nullptr);
}

void dev_input(struct ifd_t *dev, struct ifl_t *rcv, struct mbuf *m)
{
	if (dev->ifd_input != nullptr)
		(void)dev->ifd_input(rcv, m);
	else
		(void)ether_input_internal(rcv, m);
}

} // namespace

// A slow-protocol frame, untagged or behind one VLAN tag: its member's own
// intake finds the member link by the unit the engine named.
static bool slow_protocol_frame(struct mbuf *m)
{
	uint8_t b[ETHER_HDR_LEN + 4];
	if (m_copydata_nopanic(m, 0, ETHER_HDR_LEN, b) != 0)
		return false;
	uint16_t type = be16dec(b + ETHER_HDR_LEN - 2);
	if (type == ETHERTYPE_SLOW)
		return true;
	return type == ETHERTYPE_VLAN && m_copydata_nopanic(m, 0, sizeof(b), b) == 0 &&
	    be16dec(b + ETHER_HDR_LEN + 2) == ETHERTYPE_SLOW;
}

// The class codes of the tunnel devices whose units take layer-2 host
// packets: UDP tunnels (AMT) and GRE.
constexpr uint8_t TTP_LINK_UDPT = 42, TTP_LINK_GRE = 12;

void if_pfe_ttp_input(struct mbuf *m, uint32_t src)
{
	if ((m = pull(m, TTP_HDR_LEN)) == nullptr)
		return;
	struct ttp_hdr h;
	memcpy(&h, mtod(m, void *), sizeof(h));
	uint32_t hint = be32dec(h.hint);
	int hdr_len = TTP_HDR_LEN;
	if ((hint & TTP_HINT_TLVS) && (m = ttp_process_tlv_data(m, &hdr_len)) == nullptr)
		return;
	uint32_t ifl_index = be32dec(h.ifl_index);
	uint8_t type = h.type;
	uint8_t proto = h.protocol;
	if (hint & TTP_HINT_DEBUG) {
		log(LOG_DEBUG, "if_pfe_ttp_input: type %d pri %d proto %d length %d hint 0x%x\n", type, h.priority,
		    proto, be16dec(h.length), hint);
		log(LOG_DEBUG, "if_pfe_ttp_input: input ifl %d nh_index %d\n", (int)ifl_index, (int)be32dec(h.nh_index));
	}
	if (!passes_cluster_shortage(h.priority)) {
		drop(m, TTPS_NOBUFS);
		return;
	}
	// A replicating backup of these products passes engine-bound packets
	// whole to the socket of the daemon that replicates them.
	if (replicating_product() && qzv_kernel_caps[QZV_CAP_ISREP0] &&
	    (type == TTP_TYPE_L2_OUT || type == TTP_TYPE_L3_OUT)) {
		if (ttp_appendrcvbuf(m) != 0)
			m_freem(m);
		return;
	}
	m_adj(m, hdr_len);
	if (hint & TTP_HINT_OUT_ONLY) {
		drop(m, TTPS_BADIFL);
		return;
	}
	struct ifl_t *ifl = ifl_index != 0 ? ifl_get_by_index(ifl_index) : nullptr;
	if (ifl == nullptr) {
		drop(m, TTPS_BADIFL);
		return;
	}
	struct ifd_t *ifd = ifl->ifl_dev;
	if (ifd == nullptr) {
		log(LOG_ERR, "ifl %u subunit %d exists with out parent ifd\n", ifl_index, (int)ifl->ifl_subunit);
		drop(m, -1);
		return;
	}
	if (!ttp_traffic_flows(ifd)) {
		drop(m, -1);
		return;
	}
	uint8_t tap_byte = 0;
	if (type == TTP_TYPE_L2_IN) {
		if (hint & TTP_HINT_TAP) {
			if (m->m_pkthdr.len < 4) {
				drop(m, TTPS_NOBUFS);
				return;
			}
			type = TTP_TYPE_TAP;
			m_copydata(m, 0, 1, &tap_byte);
			m_adj(m, 4);
		}
		// The device's driver knows what its engine adds to a frame.
		int trim = 0;
		if ((hint & TTP_HINT_TRIM) && tnp_pfe_hooks.input_trim != nullptr &&
		    tnp_pfe_hooks.input_trim(ifd, TTP_TYPE_L2_IN, &trim) && trim != 0) {
			if (trim > m->m_pkthdr.len || -trim > m->m_pkthdr.len) {
				drop(m, TTPS_NOBUFS);
				return;
			}
			m_adj(m, trim);
		}
		add_tag(m, TTP_TAG_SRC_PFE, &src, 4);
	}
	if (!take_exthdr(&m))
		return;
	if (!ttp_unit_ready(ifd, ifl)) {
		drop(m, TTPS_NOTREADY);
		return;
	}
	struct ifl_t *irb = nullptr;
	if (hint & TTP_HINT_IRB) {
		uint8_t b[4];
		if (m_copydata_nopanic(m, 0, 4, b) != 0) {
			drop(m, TTPS_BADIFL);
			return;
		}
		m_adj(m, 4);
		irb = ifl_get_by_index(be32dec(b));
		if (irb == nullptr || irb->ifl_dev == nullptr || irb->ifl_dev->ifd_media.ifm_type != MEDIA_IRB) {
			drop(m, TTPS_BADIFL);
			return;
		}
		// counted as arriving with the engine's IRB hint; its layer-3 input
		// learns the bridge unit the packet came in on
		if (struct irb_ifl_stats *st = irb_ifl_stats_of(irb); st != nullptr)
			st->pfe_irb_hint++;
		(void)irb_store_underlying_ifl(m, ifl->ifl_index, irb->ifl_index);
	}
	if (hint & TTP_HINT_TAG51) {
		uint8_t b[2];
		if (m_copydata_nopanic(m, 0, 2, b) != 0) {
			drop(m, TTPS_NOBUFS);
			return;
		}
		m_adj(m, 2);
		uint16_t v = be16dec(b);
		add_tag(m, TTP_TAG_51, &v, 2);
	}
	if (hint & TTP_HINT_QUEUE)
		add_tag(m, TTP_TAG_QUEUE, &h.queue, 1);
	struct ifl_t *rcv = irb != nullptr && (type == TTP_TYPE_L3_IN || type == TTP_TYPE_TAP) && proto != TTP_PROTO_VPLS
	    ? irb
	    : ifl;
	// A frame of a bundle's member link is the bundle unit's, but for the
	// member's own slow protocols.
	if (type == TTP_TYPE_L2_IN && !slow_protocol_frame(m))
		rcv = tnp_pfe_hooks.ae_input_unit(rcv);
	m->m_pkthdr.rcvidx = rcv->ifl_index;
	m->m_pkthdr.fwdidx = 0;
	capture_input(m, type, proto, rcv, ifd);
	if (type == TTP_TYPE_TAP) {
		ttp_stats[TTPS_TAP]++;
		if (!add_tag(m, TTP_TAG_TAP, &tap_byte, 1)) {
			drop(m, TTPS_NOBUFS);
			return;
		}
		tnp_pfe_hooks.tap_input(proto, m);
		return;
	}
	if ((ifd->ifd_flags & IFX_DISCARD) || (ifl->ifl_flags & IFX_DISCARD)) {
		// a discarding device or unit still counts what it was given
		if (ifd->ifd_flags & IFX_DISCARD) {
			if_counter_add(ifd, IFC_IBYTES, m->m_pkthdr.len);
			if_counter_add(ifd, IFC_IPACKETS, 1);
		}
		if (ifl->ifl_flags & IFX_DISCARD)
			unit_count_input(ifl, m->m_pkthdr.len);
		m_freem(m);
		return;
	}
	if (hint & TTP_HINT_RAWIF) {
		ttp_stats[TTPS_RAWIF]++;
		raw_if_input(m, RAWIF_PROTO_TTP);
		return;
	}
	struct ifd_t *dev = rcv->ifl_dev;
	if (hint & TTP_HINT_DEVINPUT) {
		ttp_stats[TTPS_L2_DEVINPUT]++;
		if (!dev_input_of(dev)) {
			m_freem(m);
			return;
		}
		if (!add_tag(m, type == TTP_TYPE_L2_IN ? TTP_TAG_DEVINPUT_L2 : TTP_TAG_DEVINPUT, nullptr, 0)) {
			drop(m, TTPS_NOBUFS);
			return;
		}
		dev_input(dev, rcv, m);
		return;
	}
	switch (type) {
	case TTP_TYPE_L2_IN:
		if (hint & TTP_HINT_TAG79)
			add_tag(m, TTP_TAG_79, nullptr, 0);
		if (hint & TTP_HINT_TAG110)
			add_tag(m, TTP_TAG_110, nullptr, 0);
		if (hint & TTP_HINT_TAG38)
			add_tag(m, TTP_TAG_38, nullptr, 0);
		ttp_stats[TTPS_L2_DEVINPUT]++;
		if (dev_input_of(dev))
			dev_input(dev, rcv, m);
		else if (dev != nullptr && dev == get_lsi_ifd())
			(void)lsi_iflinput(dev, m);
		else if (dev != nullptr && dev->ifd_media.ifm_link == TTP_LINK_UDPT) {
			log(LOG_DEBUG, "%s: Received l2 amt ttp packet on ifl %d..\n", "if_pfe_ttp_input", (int)rcv->ifl_index);
			(void)ud_l2input(rcv, m);
		} else if (dev != nullptr && dev->ifd_media.ifm_link == TTP_LINK_GRE)
			(void)gre_l2input(rcv, m);
		else
			m_freem(m);
		return;
	case TTP_TYPE_L3_IN:
		unit_count_input(rcv, m->m_pkthdr.len);
		if ((hint & TTP_HINT_TAG33)) {
			if (!add_tag(m, TTP_TAG_L3_HINT, nullptr, 0)) {
				drop(m, TTPS_NOBUFS);
				return;
			}
			ttp_stats[TTPS_L3_HINT]++;
		}
		l3_input(m, proto, hint, src);
		return;
	default:
		drop(m, TTPS_BADTYPE);
		return;
	}
}

namespace {

// IPv4's TTP protocol hands its unwrapped packets here.
void ttp_ip_deliver_sysinit(void *) { ip_ttp_deliver_hook = if_pfe_ttp_input; }

} // namespace

SYSINIT(ttp_ip_deliver, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, ttp_ip_deliver_sysinit, nullptr);
