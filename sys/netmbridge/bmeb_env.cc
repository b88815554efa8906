// The bridge's packet environment: the parse of a frame's front into the
// packet context, the MAC-in-MAC header between stack members, the ARP
// rewrite, and copying, stripping and dropping frames.
#include "sys/netmbridge/bmeb_platform.h"
#include "sys/mbuf.h"
#include "sys/netmbridge/bmeb.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

const uint8_t bmeb_bcast_mac[BMEB_ETHER_ADDR_LEN] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };

namespace {

// Offsets of the Ethernet, 802.1Q and ARP fields the bridge reads.
constexpr int ETH_DST = 0, ETH_SRC = 6, ETH_TYPE = 12, VLAN_TCI = 14, VLAN_TYPE = 16, VLAN2_TYPE = 20;
constexpr int MIM_HDR_LEN = 14;
constexpr int ARP_PULL = 42;
constexpr int ARP_OP = 6, ARP_SHA = 8;   // within the ARP header
constexpr int IP_HDR_MIN = 20, TNP_HDR_MIN = 16;

int contiguous(const struct mbuf *m) { return m->m_len; }

} // namespace

bool bmeb_env_ethertype_macinmac(const struct mbuf *m)
{
	return m->m_len >= ETH_TYPE + 2 && be16dec(mtod(m, const uint8_t *) + ETH_TYPE) == BMEB_ETHERTYPE_MIM;
}

uint16_t bmeb_env_get_pkt_vlan_tag(const struct mbuf *m)
{
	const uint8_t *p = mtod(m, const uint8_t *);
	if (m->m_len < VLAN_TCI + 2 || be16dec(p + ETH_TYPE) != BMEB_ETHERTYPE_VLAN)
		return BMEB_VLAN_NONE;
	return be16dec(p + VLAN_TCI) & 0xfff;
}

bool bmeb_env_pkt_svlan_tagged(const struct mbuf *m)
{
	const uint8_t *p = mtod(m, const uint8_t *);
	return m->m_len >= VLAN_TYPE + 2 && be16dec(p + ETH_TYPE) == BMEB_ETHERTYPE_VLAN &&
	    be16dec(p + VLAN_TYPE) == BMEB_ETHERTYPE_VLAN;
}

void bmeb_env_usr_space_vcp_mac_fill(uint8_t *mac)
{
	static const uint8_t usr[BMEB_ETHER_ADDR_LEN] = { 0x00, 0xca, 0xfe, 0x00, 0x05, 0xc9 };
	memcpy(mac, usr, sizeof(usr));
}

void bmeb_env_ts(uint32_t *sec, uint32_t *usec)
{
	struct timeval tv;
	microuptime(&tv);
	*sec = (uint32_t)tv.tv_sec;
	*usec = (uint32_t)tv.tv_usec;
}

namespace {

// The TTP direction by environment and the input client.
uint8_t ttp_direction(int env, const struct bmeb_client *in)
{
	if (env == 0 || in == nullptr)
		return BMEB_TTP_DIR_UNKNOWN;
	if (in->info.type == BMEB_CLIENT_PROTO)
		return env == 1 ? BMEB_TTP_DIR_UNKNOWN : 2;
	switch (in->info.u.ifd.kind) {
	case BMEB_IFD_VIRTUAL_BME:
		return 3;
	case BMEB_IFD_PHYS_BME:
		if (env == 1)
			return BMEB_TTP_DIR_UNKNOWN;
		return tnp_master_re == 1 ? 2 : 3;
	case BMEB_IFD_VCP:
		return env == 3 ? BMEB_TTP_DIR_UNKNOWN : 2;
	default:
		return BMEB_TTP_DIR_UNKNOWN;
	}
}

} // namespace

int bmeb_env_prepare_pkt_context(struct mbuf **mp, struct bmeb_pkt_ctx *ctx, struct bmeb_client *in)
{
	struct mbuf *m = *mp;
	constexpr int pull = bmeb_env_ether_svlan_hdr_len();
	if (contiguous(m) < pull) {
		m = *mp = m_pullup(m, pull);
		if (m == nullptr) {
			log(LOG_ERR, "BMEB: ETH m_pullup (len %d) FAILED\n", pull);
			return -1;
		}
		if (in != nullptr)
			in->pullups++;
	}
	const uint8_t *p = mtod(m, const uint8_t *);
	ctx->vlan = BMEB_VLAN_NONE;
	ctx->nh_idx = -1;
	ctx->remote_member = 0;
	ctx->ttp_dir = BMEB_TTP_DIR_UNKNOWN;
	ctx->ad = 0;
	memcpy(ctx->dmac, p + ETH_DST, BMEB_ETHER_ADDR_LEN);
	memcpy(ctx->smac, p + ETH_SRC, BMEB_ETHER_ADDR_LEN);
	ctx->bcast = memcmp(ctx->dmac, bmeb_bcast_mac, BMEB_ETHER_ADDR_LEN) == 0;
	ctx->dtagged = 0;
	ctx->mim = 0;
	ctx->l3_parsed = 0;
	ctx->ttp = 0;
	ctx->l3_proto = 0;
	uint16_t type = be16dec(p + ETH_TYPE);
	int hlen = bmeb_env_ether_hdr_len();
	if (type == BMEB_ETHERTYPE_VLAN) {
		ctx->vlan = be16dec(p + VLAN_TCI) & 0xfff;
		if (be16dec(p + VLAN_TYPE) == BMEB_ETHERTYPE_VLAN) {
			ctx->dtagged = 1;
			type = be16dec(p + VLAN2_TYPE);
			hlen = bmeb_env_ether_svlan_hdr_len();
		} else {
			type = be16dec(p + VLAN_TYPE);
			hlen = 18;
		}
	} else if (type == BMEB_ETHERTYPE_MIM) {
		ctx->mim = 1;
		ctx->ether_type = type;
		return 0;
	} else if (type == BMEB_ETHERTYPE_8021AD) {
		ctx->ad = 1;
		ctx->ether_type = type;
		return 0;
	}
	ctx->ether_type = type;
	if (type == BMEB_ETHERTYPE_IP) {
		if (contiguous(m) < hlen + IP_HDR_MIN) {
			m = *mp = m_pullup(m, hlen + IP_HDR_MIN);
			if (m == nullptr) {
				log(LOG_ERR, "BMEB: IP m_pullup (len %d) FAILED\n", hlen + IP_HDR_MIN);
				return -1;
			}
		}
		const uint8_t *ip = mtod(m, const uint8_t *) + hlen;
		if ((ip[0] >> 4) == 4) {
			ctx->l3_parsed = 1;
			ctx->l3_proto = ip[9];
			ctx->ttp = ip[9] == BMEB_IPPROTO_TTP;
		}
	} else if (type == BMEB_ETHERTYPE_TNP) {
		if (contiguous(m) < hlen + TNP_HDR_MIN) {
			m = *mp = m_pullup(m, hlen + TNP_HDR_MIN);
			if (m == nullptr) {
				log(LOG_ERR, "BMEB: TNP m_pullup (len %d) FAILED\n", hlen + TNP_HDR_MIN);
				return -1;
			}
		}
		const uint8_t *tnp = mtod(m, const uint8_t *) + hlen;
		ctx->l3_parsed = 1;
		ctx->l3_proto = tnp[0] & 0xf;
		int version = tnp[0] >> 4;
		if (version < 1 || version > 3)
			log(LOG_ERR, "BMEB: TNP Version (%d) NOT PARSED\n", version);
		ctx->ttp = ctx->l3_proto == BMEB_TNP_PROTO_TTP;
	}
	if (!ctx->ttp)
		return 0;
	int env = bmeb_platform_get_env_type(ctx->dmac);
	ctx->ttp_dir = ttp_direction(env, in);
	if (ctx->ttp_dir == BMEB_TTP_DIR_UNKNOWN) {
		if (bmeb_pkt_dump)
			bmeb_mem_dump(mtod(m, const uint8_t *), hlen, "pkt buf ");
		log(LOG_ERR, "BMEB: TTP Direction Unknown : Input Client %d Env %d\n", in != nullptr ? (int)in->cid : -1,
		    env);
	}
	return 0;
}

struct mbuf *bmeb_env_add_mim_header(struct mbuf **mp, const uint8_t *dmac, const uint8_t *smac)
{
	struct mbuf *m = *mp;
	if (m_leadingspace(m) >= MIM_HDR_LEN && m_writable(m)) {
		m->m_data -= MIM_HDR_LEN;
		m->m_len += MIM_HDR_LEN;
	} else {
		m = m_prepend(m, MIM_HDR_LEN, M_NOWAIT);
		if (m == nullptr) {
			log(LOG_ERR, "%s: PREPEND failed\n", __func__);
			*mp = nullptr;
			return nullptr;
		}
	}
	if (m->m_flags & M_PKTHDR)
		m->m_pkthdr.len += MIM_HDR_LEN;
	if (m->m_len < MIM_HDR_LEN) {
		m = m_pullup(m, MIM_HDR_LEN);
		if (m == nullptr) {
			log(LOG_ERR, "%s: m_pullup failed\n", __func__);
			*mp = nullptr;
			return nullptr;
		}
	}
	uint8_t *p = mtod(m, uint8_t *);
	memcpy(p + ETH_DST, dmac, BMEB_ETHER_ADDR_LEN);
	memcpy(p + ETH_SRC, smac, BMEB_ETHER_ADDR_LEN);
	be16enc(p + ETH_TYPE, BMEB_ETHERTYPE_MIM);
	*mp = m;
	return m;
}

int bmeb_env_do_pkt_rewrite_if_required(uint16_t ether_type, struct mbuf **mp, const uint8_t *mac)
{
	if (ether_type != BMEB_ETHERTYPE_ARP)
		return 0;
	struct mbuf *m = *mp;
	if (m->m_len < ARP_PULL) {
		m = *mp = m_pullup(m, ARP_PULL);
		if (m == nullptr) {
			log(LOG_ERR, "%s: m_pullup failed\n", __func__);
			return 12;
		}
	}
	uint8_t *p = mtod(m, uint8_t *);
	uint16_t type = be16dec(p + ETH_TYPE);
	int hlen = bmeb_env_ether_hdr_len();
	uint16_t vlan = BMEB_VLAN_NONE;
	if (type == BMEB_ETHERTYPE_VLAN) {
		vlan = be16dec(p + VLAN_TCI) & 0xfff;
		type = be16dec(p + VLAN_TYPE);
		hlen = 18;
	}
	if (type != ether_type) {
		log(LOG_ERR, "%s: ether type mismatch pkt %x ctx %x\n", __func__, type, ether_type);
		return 22;
	}
	uint8_t *arp = p + hlen;
	if (be16dec(arp + ARP_OP) == 2 || vlan == BMEB_VLAN_RSVD_A) {
		memcpy(p + ETH_SRC, mac, BMEB_ETHER_ADDR_LEN);
		memcpy(arp + ARP_SHA, mac, BMEB_ETHER_ADDR_LEN);
	}
	return 0;
}

int bmeb_env_strip_pkt(struct mbuf *m, int from_end, int len)
{
	if (from_end)
		return -1;
	m_adj(m, len);
	return 0;
}

struct mbuf *bmeb_env_pkt_clone(struct mbuf *m) { return m_dup(m, M_NOWAIT); }

void bmeb_env_pkt_drop(struct mbuf *m)
{
	if (m != nullptr)
		m_freem(m);
}

uint32_t bmeb_env_pkt_len(const struct mbuf *m) { return (uint32_t)m->m_pkthdr.len; }
