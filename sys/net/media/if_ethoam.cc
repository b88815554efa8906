// Ethernet OAM frame queues: link-fault management and ESMC frames to raw
// interface protocol 8, connectivity-fault management frames to protocol 9
// behind their receive header, and the two protocols' output procedures.
#include "sys/net/media/if_ethoam.h"

#include "machine/cpufunc.h"
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/mbuf.h"
#include "sys/net/bridge_pkthdr.h"
#include "sys/net/if/if.h"
#include "sys/net/if_802_3ad/if_802_3ad.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/netisr.h"
#include "sys/net/raw_if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_li.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/bridge_domain.h"
#include "sys/netbridge/bridge_input.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_ifbd.h"
#include "sys/netbridge/vpls_input.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

struct ethoamstat_t ethoamstat;
struct l2_ctlq ethoam_lfm_esmc_intrq, ethoam_cfm_intrq;
int ethoam_max_intr_pkts = 50;
uint8_t ethoam_cfm_base_mac[6];

namespace {

constexpr uint32_t M_GROUP_DST = M_PROTO5;  // a group destination to flood
constexpr int PACKET_TAG_LFM_SENT = 37;
constexpr int PACKET_TAG_HW_FLOOD = 38;
constexpr int PACKET_TAG_FLOOD_INFO = 40;
constexpr int PACKET_TAG_BD_INDEX = 51;
constexpr int PACKET_TAG_FLOOD_VALUE = 80;
constexpr int PACKET_TAG_BRIDGE_SEND = 58;
constexpr int PACKET_TAG_CFM_MARK = 66;
constexpr int PACKET_TAG_SW_FLOOD_A = 77, PACKET_TAG_SW_FLOOD_B = 78;
constexpr uint32_t M_FLOOD_DONE = M_PROTO4;  // the flood request was served
constexpr uint16_t BD_NONE = 0x8000;
constexpr uint8_t AF_CCC = 9;
constexpr uint8_t AF_BRIDGE_FAM = 55;
constexpr uint8_t MEDIA_VT = 31, MEDIA_LSI = 20;

// The bridge send information of a VPLS unit's unicast CFM frame (tag 58).
struct cfm_bridge_send {
	uint8_t flags;                    // bit 0: marker and domain filled; bit 1 always
	uint8_t pad0[3];
	uint32_t marker;                  // 0 for a family of one bridge domain
	uint16_t bd_index;
	uint16_t pad1;
	uint32_t cfm_mark;                // 1 with tag 66
};
static_assert(sizeof(struct cfm_bridge_send) == 16);
constexpr uint8_t CFM_BS_FILLED = 0x1, CFM_BS_ALWAYS = 0x2;

// The flood request of kind 1: its first 3 bytes, then 4 the forwarding
// engine does not read here.
constexpr uint16_t CFM_FLOOD_KIND1_LEN = 7;
struct __attribute__((packed)) cfm_flood_info {
	uint8_t ifl_index[4];             // the instance's local unit, big-endian
	uint8_t value[2];                 // (V >> 5), big-endian
	uint8_t top;                      // V's top three bits
	uint8_t flood_value;              // tag 80's low byte, or 0
	uint8_t zero0;
	uint8_t bd_index[2];              // big-endian
	uint8_t zero1;
};
static_assert(sizeof(struct cfm_flood_info) == 12);

char cfm_base_mac_text[19];

struct netisr_handler lfm_nh, cfm_nh;

void bump(int i) { ethoamstat.c[i]++; }

// To the raw-interface sockets of the protocol, once that domain is up.
void deliver(struct mbuf *m, int proto)
{
	if (rawif_input_hook != nullptr)
		rawif_input_hook(m, proto);
	else
		m_freem(m);
}

uint16_t tag16(struct mbuf *m, int type, bool *have)
{
	struct m_tag *t = m_tag_find(m, type, nullptr);
	*have = t != nullptr && t->m_tag_len >= 2;
	return *have ? le16dec(m_tag_data(t)) : 0;
}

bool has_tag(struct mbuf *m, int type) { return m_tag_find(m, type, nullptr) != nullptr; }

bool add_tag(struct mbuf *m, int type, int len, const void *data)
{
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, type, len, M_NOWAIT);
	if (t == nullptr)
		return false;
	if (len > 0)
		memcpy(m_tag_data(t), data, (size_t)len);
	m_tag_prepend(m, t);
	return true;
}

void del_tag(struct mbuf *m, int type)
{
	if (struct m_tag *t = m_tag_find(m, type, nullptr))
		m_tag_delete(m, t);
}

// Device output of a frame whose header is in place.
int plain_send(struct ifl_t *ifl, struct mbuf *m, int sent, int errors)
{
	if (ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_rawoutput == nullptr) {
		m_freem(m);
		bump(errors);
		return ENETDOWN;
	}
	int e = ether_output_frame(ifl, m);
	bump(e == 0 ? sent : errors);
	return e;
}

// The unit a daemon's frame leaves by (its output index), the frame
// marked as control traffic: 0, or the errno with the frame gone.
int output_unit(struct mbuf *m, int attempts, int errors, struct ifl_t **out)
{
	if (m == nullptr)
		return ENOBUFS;
	bump(attempts);
	struct ifl_t *ifl = m->m_pkthdr.fwdidx != 0 ? ifl_get_by_index(m->m_pkthdr.fwdidx) : nullptr;
	if (ifl == nullptr) {
		m_freem(m);
		bump(errors);
		return ENOENT;
	}
	m->m_flags |= M_CONTROL;
	*out = ifl;
	return 0;
}

void deliver_lfm(struct mbuf *m)
{
	struct ifl_t *ifl = ifl_get_by_index(m->m_pkthdr.rcvidx);
	if (ifl == nullptr || m->m_len < ETHER_HDR_LEN + 1) {
		bump(eos_lfm_dropped);
		m_freem(m);
		return;
	}
	const uint8_t *p = mtod(m, const uint8_t *);
	uint32_t at = ETHER_HDR_LEN;
	if (be16dec(p + ETHER_OFF_TYPE) == ETHERTYPE_VLAN && ifl->ifl_dev != nullptr &&
	    ifl->ifl_dev->ifd_media.ifm_hdrlen == ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN)
		at = ETHER_HDR_LEN + ETHER_VLAN_ENCAP_LEN;
	uint8_t subtype = (uint32_t)m->m_len > at ? p[at] : 0;
	if (subtype == SLOW_SUBTYPE_OAM) {
		bump(eos_lfm_rcvd);
		deliver(m, RAWIF_PROTO_LFM);
		bump(eos_lfm_delivered);
		return;
	}
	if (subtype == SLOW_SUBTYPE_ESMC) {
		i802_3ad_recv_esmc_pdu(m);
		return;
	}
	bump(eos_lfm_dropped);
	m_freem(m);
}

void deliver_cfm(struct mbuf *m)
{
	bump(eos_cfm_rcvd);
	struct ifl_t *ifl = ifl_get_by_index(m->m_pkthdr.rcvidx);
	if (ifl == nullptr) {
		bump(eos_cfm_dropped);
		m_freem(m);
		return;
	}
	// a bridged unit's frame takes its VLAN behind the receive header
	if (iff_find(ifl, AF_BRIDGE_FAM) != nullptr) {
		(void)bridge_classify_pkt_to_vlan(ifl, &m, (int)sizeof(struct cfm_rcv_hdr));
		if (m == nullptr) {
			bump(eos_cfm_dropped);
			return;
		}
	}
	deliver(m, RAWIF_PROTO_CFM);
	bump(eos_cfm_delivered);
}

int sysctl_base_mac(SYSCTL_HANDLER_ARGS)
{
	char text[sizeof(cfm_base_mac_text)];
	memcpy(text, cfm_base_mac_text, sizeof(text));
	int e = sysctl_handle_string(oidp, text, sizeof(text), req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	memcpy(cfm_base_mac_text, text, sizeof(text));
	uint8_t mac[6];
	const char *p = text;
	bool ok = true;
	for (int i = 0; i < 6 && ok; i++) {
		char *end = nullptr;
		unsigned long v = strtoul(p, &end, 16);
		ok = end != p && end - p <= 2 && v <= 0xff && (i == 5 ? *end == '\0' : *end == ':');
		mac[i] = (uint8_t)v;
		p = end + 1;
	}
	if (ok)
		memcpy(ethoam_cfm_base_mac, mac, 6);
	else
		log(LOG_ERR, "%s Invalid CFM base mac address %s", "ethoam_sysctl_cfm_base_mac_address", text);
	return 0;
}

void ethoam_sysinit(void *) { ethoam_init(); }

} // namespace

void ethoam_init(void)
{
	lfm_nh = netisr_legacy_handler("ethoam_lfm_esmc", ethoam_lfm_esmc_softintr, NETISR_ETHOAM_LFM, ETHOAM_Q_FRAMES, 0);
	cfm_nh = netisr_legacy_handler("ethoam_cfm", ethoam_cfm_softintr, NETISR_ETHOAM_CFM, ETHOAM_Q_FRAMES, 0);
	l2_ctlq_init(&ethoam_lfm_esmc_intrq, "ethoam_lfm_esmc_intrq", NETISR_ETHOAM_LFM, &ethoam_max_intr_pkts, &lfm_nh);
	l2_ctlq_init(&ethoam_cfm_intrq, "ethoam_cfm_intrq", NETISR_ETHOAM_CFM, &ethoam_max_intr_pkts, &cfm_nh);
	struct l2_ctlq *qs[] = { &ethoam_lfm_esmc_intrq, &ethoam_cfm_intrq };
	for (struct l2_ctlq *q : qs) {
		q->q.ifq_maxlen = ETHOAM_Q_BYTES;
		q->q.ifq_maxpkts = ETHOAM_Q_FRAMES;
	}
}

namespace {

// len bytes of room in front, in the leading space when there is some:
// 0, or ENOBUFS with the frame gone.
int prepend(struct mbuf **mp, int len)
{
	struct mbuf *m = *mp;
	if (m_leadingspace(m) >= len) {
		m->m_data -= len;
		m->m_len += len;
	} else if ((*mp = m = m_prepend(m, len, M_NOWAIT)) == nullptr) {
		return ENOBUFS;
	}
	m->m_pkthdr.len += len;
	return 0;
}

} // namespace

int ethoam_cfm_recv_input(struct mbuf **mp, uint32_t hdrlen, uint32_t ifl_index)
{
	struct cfm_rcv_hdr h = {};
	h.ifl_index = ifl_index;
	h.l2hdr_len = hdrlen;
	h.flags = has_tag(*mp, PACKET_TAG_HW_FLOOD) ? CFM_RCV_F_HW_FLOOD : 0;
	if (int e = prepend(mp, (int)sizeof(h)))
		return e;
	memcpy(mtod(*mp, uint8_t *), &h, sizeof(h));
	return 0;
}

int etheroam_cfm_needs_flooding(const struct mbuf *m) { return (m->m_flags & M_GROUP_DST) != 0; }

bool ethoam_cfm_input(struct mbuf *m, uint32_t hdrlen, uint32_t ifl_index)
{
	if (ethoam_cfm_recv_input(&m, hdrlen, ifl_index) == 0)
		(void)l2_ctlq_enqueue(&ethoam_cfm_intrq, m);
	return true;
}

void ethoam_lfm_esmc_softintr(struct mbuf *) { l2_ctlq_run(&ethoam_lfm_esmc_intrq, deliver_lfm); }
void ethoam_cfm_softintr(struct mbuf *) { l2_ctlq_run(&ethoam_cfm_intrq, deliver_cfm); }

int ethoam_lfm_proto_output(struct mbuf *m)
{
	struct ifl_t *ifl = nullptr;
	if (int e = output_unit(m, eos_lfm_send_attempts, eos_lfm_send_errors, &ifl))
		return e;
	(void)add_tag(m, PACKET_TAG_LFM_SENT, 0, nullptr);
	return plain_send(ifl, m, eos_lfm_sent, eos_lfm_send_errors);
}

uint32_t (*ethoam_ifl_platform_ext_flags)(const struct ifl_t *ifl) = nullptr;

namespace {

// The platform floods CFM frames of VPLS units in hardware.
bool cfm_hw_flooding() { return wpf_hw_flooding(); }

// The daemon's flood request of a group frame (tag 41) made the engine's
// flood information (tag 40); 0, or the errno (the caller drops the frame).
int cfm_flood_request(struct mbuf *m, struct ifl_t *ifl, uint16_t bd)
{
	struct m_tag *req = m_tag_find(m, PACKET_TAG_FLOOD, nullptr);
	if (req == nullptr || req->m_tag_len < 4)
		return EOPNOTSUPP;
	const uint8_t *rd = static_cast<const uint8_t *>(m_tag_data(req));
	uint16_t kind = le16dec(rd);
	bool have_v = false;
	if (kind == 3 && iff_find(ifl, AF_CCC) != nullptr) {
		uint8_t info[8] = {};
		be32enc(info, ifl->ifl_index);
		info[4] = (uint8_t)tag16(m, PACKET_TAG_FLOOD_VALUE, &have_v);
		del_tag(m, PACKET_TAG_FLOOD_VALUE);
		m_tag_delete(m, req);
		return add_tag(m, PACKET_TAG_FLOOD_INFO, sizeof(info), info) ? 0 : ENOBUFS;
	}
	if (kind != 1 && kind != 3)
		return EOPNOTSUPP;
	if (!((qzv_yseries_simulation() & 1) || cfm_hw_flooding()) || req->m_tag_len - 4 != CFM_FLOOD_KIND1_LEN)
		return EOPNOTSUPP;
	const uint32_t v = ((uint32_t)rd[4] << 16) | ((uint32_t)rd[5] << 8) | rd[6];
	m_tag_delete(m, req);
	// the unit's instance names its local unit
	struct iff_t *vf = iff_find(ifl, AF_VPLS);
	struct ifl_t *local = vf != nullptr && rt_table_get(AF_VPLS, vf->iff_rtbid) != nullptr
	    ? ifl_local_find(vf->iff_rtbid)
	    : nullptr;
	if (local == nullptr)
		return ENOENT;
	struct cfm_flood_info fi = {};
	be32enc(fi.ifl_index, local->ifl_index);
	be16enc(fi.value, (uint16_t)((v >> 5) & 0xFFFF));
	fi.top = (uint8_t)((v >> 16) & 0xE0);
	fi.flood_value = (uint8_t)tag16(m, PACKET_TAG_FLOOD_VALUE, &have_v);
	del_tag(m, PACKET_TAG_FLOOD_VALUE);
	be16enc(fi.bd_index, bd);
	return add_tag(m, PACKET_TAG_FLOOD_INFO, sizeof(fi), &fi) ? 0 : ENOBUFS;
}

int cfm_drop(struct mbuf *m, int counter, int e)
{
	m_freem(m);
	bump(counter);
	return e;
}

// A VPLS unit's bridge forwarding: a backbone next hop sends the frame into
// the backbone towards the address it carries; virtual-tunnel and
// label-switched units forward through their pseudowire with the link
// header length of the domain's tagging; every other unit sends plainly.
int cfm_bridge_forward(struct ifl_t *ifl, struct mbuf *m, const struct rnh_t *nh, uint16_t bd_index)
{
	const uint8_t media = ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_type : 0;
	if (nh != nullptr && nh->rnh_type == RNH_LE) {
		int e = pbb_interface_fwd(ifl->ifl_index, nh->rnh_index, bd_index, m);
		bump(e == 0 ? eos_cfm_sent : eos_cfm_send_errors);
		return e;
	}
	if (media != MEDIA_VT && media != MEDIA_LSI)
		return plain_send(ifl, m, eos_cfm_sent, eos_cfm_send_errors);
	int flags = 2;
	if (ifl->ifl_linktype == ETHOAM_LINKTYPE_LSI && ethoam_ifl_platform_ext_flags != nullptr &&
	    (ethoam_ifl_platform_ext_flags(ifl) & 0x1)) {
		if (int e = prepend(&m, 4)) {
			bump(eos_cfm_send_errors);
			return e;
		}
		memset(mtod(m, uint8_t *), 0, 4);
		flags |= 0x80;
	}
	const struct bridge_domain *bd = bd_lookup_index(bd_index);
	int tags = 0;
	(void)bd_get_bridge_vtag(bd, &tags);
	uint32_t hdr = tags == 0 ? 14 : tags == 1 ? 18 : 22;
	(void)add_tag(m, PACKET_TAG_NO_VE_VTAG, 0, nullptr);
	int e = vpls_iff_ve_interface_fwd(ifl->ifl_index, m, flags, hdr, bd != nullptr ? (uint16_t)bd->bd_vlan_token : 0);
	bump(e == 0 ? eos_cfm_sent : eos_cfm_send_errors);
	return e;
}

} // namespace

int ethoam_cfm_proto_output(struct mbuf *m)
{
	struct ifl_t *ifl = nullptr;
	if (int e = output_unit(m, eos_cfm_send_attempts, eos_cfm_send_errors, &ifl))
		return e;
	const bool vpls = iff_find(ifl, AF_VPLS) != nullptr, group = etheroam_cfm_needs_flooding(m);
	if (!vpls && !group)
		return plain_send(ifl, m, eos_cfm_sent, eos_cfm_send_errors);
	if (vpls && group && !cfm_hw_flooding()) {
		// flooded in software, as a plain send marked for it
		uint32_t zero = 0;
		if (!add_tag(m, PACKET_TAG_SW_FLOOD_A, sizeof(zero), &zero) ||
		    !add_tag(m, PACKET_TAG_SW_FLOOD_B, sizeof(zero), &zero))
			return cfm_drop(m, eos_cfm_flood_errors, ENOBUFS);
		del_tag(m, PACKET_TAG_FLOOD);
		return plain_send(ifl, m, eos_cfm_sent, eos_cfm_send_errors);
	}
	bool have_bd = false;
	uint16_t bd = tag16(m, PACKET_TAG_BD_INDEX, &have_bd);
	// A daemon's frame comes with no engine's tag: the bridge domain is the
	// index its send named in the VLAN-index record.
	if (vpls && !have_bd && bridge_pkthdr_get_vidx(m) != BRIDGE_VIDX_NONE) {
		bd = bridge_pkthdr_get_vidx(m);
		have_bd = true;
	}
	if (group) {
		if (int e = cfm_flood_request(m, ifl, have_bd ? bd : BD_NONE))
			return cfm_drop(m, eos_cfm_flood_errors, e);
		m->m_flags |= M_FLOOD_DONE;
		if (!add_tag(m, PACKET_TAG_HW_FLOOD, 0, nullptr))
			return cfm_drop(m, eos_cfm_flood_errors, ENOBUFS);
		bump(eos_cfm_flood_marked);
		if (!vpls)
			return plain_send(ifl, m, eos_cfm_sent, eos_cfm_send_errors);
		if (!have_bd)
			return cfm_drop(m, eos_cfm_send_errors, ENOENT);
		return cfm_bridge_forward(ifl, m, nullptr, bd);
	}
	// a VPLS unit's unicast frame: a bridge send into its bridge domain
	struct rnh_t *nh = nullptr;
	if (struct m_tag *t = m_tag_find(m, PACKET_TAG_NEXTHOP_IDX, nullptr); t != nullptr && t->m_tag_len >= 4) {
		nh = static_cast<struct rnh_t *>(nhid_lookup_idx(le32dec(m_tag_data(t))));
		log(LOG_DEBUG, "cfm nh tag found, nh-id:%u, nh:%p", le32dec(m_tag_data(t)), (void *)nh);
	}
	if (!have_bd)
		return cfm_drop(m, eos_cfm_send_errors, ENOENT);
	struct cfm_bridge_send bs = {};
	bs.flags = CFM_BS_ALWAYS;
	if (nh == nullptr || nh->rnh_type != RNH_LE) {
		bs.flags |= CFM_BS_FILLED;
		struct vpls_iff_aux *a = vpls_iff_aux_lookup(ifl->ifl_index);
		bs.marker = a != nullptr && a->viff_has_default_bd ? 0 : 1;
		bs.bd_index = bd;
	}
	bs.cfm_mark = has_tag(m, PACKET_TAG_CFM_MARK) ? 1 : 0;
	if (!add_tag(m, PACKET_TAG_BRIDGE_SEND, sizeof(bs), &bs))
		return cfm_drop(m, eos_cfm_send_errors, ENOMEM);
	return cfm_bridge_forward(ifl, m, nh, bd);
}

int ethoam_lfm_pr_output(struct mbuf *m, struct socket *) { return ethoam_lfm_proto_output(m); }
int ethoam_cfm_pr_output(struct mbuf *m, struct socket *) { return ethoam_cfm_proto_output(m); }

SYSCTL_DECL(_net_link_ether);
SYSCTL_PROC(_net_link_ether, OID_AUTO, cfm_base_mac_address, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0,
    sysctl_base_mac, "A", "CFM base MAC address");
SYSCTL_OPAQUE(_net_link_ether, OID_AUTO, ethoam_stats, CTLFLAG_RD, &ethoamstat, sizeof(ethoamstat), "S",
    "Ethernet OAM counters");
SYSINIT(ethoam, SI_SUB_PROTO_DOMAIN, SI_ORDER_SECOND, ethoam_sysinit, nullptr);
