// Ethernet OAM frame queues: link-fault management and ESMC frames to raw
// interface protocol 8, connectivity-fault management frames to protocol 9
// behind their receive header, and the two protocols' output procedures.
#include "sys/net/if_ethoam.h"

#include "machine/cpufunc.h"
#include "sys/mbuf.h"
#include "sys/net/bridge_pkthdr.h"
#include "sys/net/if.h"
#include "sys/net/if_ether.h"
#include "sys/net/netisr.h"
#include "sys/net/raw_if.h"
#include "sys/netbridge/bridge_input.h"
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

constexpr uint32_t M_CONTROL = 0x200;       // control traffic of the routing engine
constexpr uint32_t M_GROUP_DST = M_PROTO5;  // a group destination to flood
constexpr int PACKET_TAG_LFM_SENT = 37;
constexpr int PACKET_TAG_HW_FLOOD = 38;
constexpr int PACKET_TAG_FLOOD_INFO = 40;
constexpr int PACKET_TAG_BD_INDEX = 51;
constexpr int PACKET_TAG_FLOOD_VALUE = 80;
constexpr uint16_t BD_NONE = 0x8000;
constexpr uint8_t AF_CCC = 9;
constexpr uint8_t AF_BRIDGE_FAM = 55;
constexpr uint8_t AF_VPLS = 50;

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

// The frame's link header: 14, and 4 more for each of up to two tags.
uint32_t l2_hdrlen(struct mbuf *m)
{
	const uint8_t *p = mtod(m, const uint8_t *);
	uint32_t off = ETHER_OFF_TYPE;
	for (int tags = 0; tags < 2 && off + 6 <= (uint32_t)m->m_len; tags++) {
		uint16_t t = be16dec(p + off);
		if (t != ETHERTYPE_VLAN && t != 0x88a8 && t != 0x9100)
			break;
		off += 4;
	}
	return off + 2;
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
	// ESMC belongs to the aggregated-Ethernet code, which is not here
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

int ethoam_cfm_recv_input(struct mbuf **mp, uint32_t hdrlen, uint32_t ifl_index)
{
	struct cfm_rcv_hdr h = {};
	h.ifl_index = ifl_index;
	h.l2hdr_len = hdrlen;
	h.flags = has_tag(*mp, PACKET_TAG_HW_FLOOD) ? CFM_RCV_F_HW_FLOOD : 0;
	struct mbuf *m = *mp;
	if (m_leadingspace(m) >= (int)sizeof(h)) {
		m->m_data -= sizeof(h);
		m->m_len += (int)sizeof(h);
	} else if ((*mp = m = m_prepend(m, (int)sizeof(h), M_NOWAIT)) == nullptr) {
		return ENOBUFS;
	}
	m->m_pkthdr.len += (int)sizeof(h);
	memcpy(mtod(m, uint8_t *), &h, sizeof(h));
	return 0;
}

int etheroam_cfm_needs_flooding(const struct mbuf *m) { return (m->m_flags & M_GROUP_DST) != 0; }

bool ethoam_lfm_esmc_input(struct mbuf *m)
{
	const uint8_t *p = mtod(m, const uint8_t *);
	if (m->m_len <= ETHER_HDR_LEN || (p[ETHER_HDR_LEN] != SLOW_SUBTYPE_OAM && p[ETHER_HDR_LEN] != SLOW_SUBTYPE_ESMC))
		return false;
	(void)l2_ctlq_enqueue(&ethoam_lfm_esmc_intrq, m);
	return true;
}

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

int ethoam_cfm_proto_output(struct mbuf *m)
{
	struct ifl_t *ifl = nullptr;
	if (int e = output_unit(m, eos_cfm_send_attempts, eos_cfm_send_errors, &ifl))
		return e;
	// Bridging a frame into a VPLS domain needs the VPLS family, which no
	// unit of this system carries yet.
	if (iff_find(ifl, AF_VPLS) != nullptr) {
		m_freem(m);
		bump(eos_cfm_send_errors);
		return EOPNOTSUPP;
	}
	if (!etheroam_cfm_needs_flooding(m))
		return plain_send(ifl, m, eos_cfm_sent, eos_cfm_send_errors);
	// The daemon's flood request decides what the forwarding engine floods.
	bool have_bd = false, have_v = false;
	uint16_t bd = tag16(m, PACKET_TAG_BD_INDEX, &have_bd);
	if (!have_bd)
		bd = BD_NONE;
	struct m_tag *req = m_tag_find(m, PACKET_TAG_FLOOD, nullptr);
	int e = 0;
	if (req == nullptr || req->m_tag_len < 4) {
		e = EOPNOTSUPP;
	} else {
		uint16_t kind = le16dec(m_tag_data(req));
		if (kind == 3 && iff_find(ifl, AF_CCC) != nullptr) {
			uint8_t info[8] = {};
			be32enc(info, ifl->ifl_index);
			info[4] = (uint8_t)tag16(m, PACKET_TAG_FLOOD_VALUE, &have_v);
			del_tag(m, PACKET_TAG_FLOOD_VALUE);
			m_tag_delete(m, req);
			if (!add_tag(m, PACKET_TAG_FLOOD_INFO, sizeof(info), info))
				e = ENOBUFS;
		} else if (kind == 1 || kind == 3) {
			// the flood unit is named by the unit's VPLS table
			e = req->m_tag_len - 4 != 7 ? EOPNOTSUPP : ENOENT;
		} else {
			e = EOPNOTSUPP;
		}
	}
	(void)bd;
	if (e == 0 && !add_tag(m, PACKET_TAG_HW_FLOOD, 0, nullptr))
		e = ENOBUFS;
	if (e != 0) {
		m_freem(m);
		bump(eos_cfm_flood_errors);
		return e;
	}
	m->m_flags |= M_PROTO4;
	bump(eos_cfm_flood_marked);
	return plain_send(ifl, m, eos_cfm_sent, eos_cfm_send_errors);
}

int ethoam_lfm_pr_output(struct mbuf *m, struct socket *) { return ethoam_lfm_proto_output(m); }
int ethoam_cfm_pr_output(struct mbuf *m, struct socket *) { return ethoam_cfm_proto_output(m); }

SYSCTL_DECL(_net_link_ether);
SYSCTL_PROC(_net_link_ether, OID_AUTO, cfm_base_mac_address, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0,
    sysctl_base_mac, "A", "CFM base MAC address");
SYSCTL_OPAQUE(_net_link_ether, OID_AUTO, ethoam_stats, CTLFLAG_RD, &ethoamstat, sizeof(ethoamstat), "S",
    "Ethernet OAM counters");
SYSINIT(ethoam, SI_SUB_PROTO_DOMAIN, SI_ORDER_SECOND, ethoam_sysinit, nullptr);
