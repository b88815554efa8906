// Steps the tunnel kinds share: the device-add record of a prefix, the
// flag and SNMP-index part of a device change, the cookies of a refused
// unit, a next hop let go, and the check and reassembly of a packet the
// forwarding engines hand up on a unit.
#include "sys/net/if_tunnel.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/rnh.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/systm.h"

void if_tunnel_ifd_add_register(struct ifd_add_entry *e, const char *prefix, int (*add)(const char *, uint32_t, void *))
{
	strlcpy(e->name, prefix, sizeof(e->name));
	e->add = add;
	ifd_add_register(e);
}

uint32_t if_tunnel_ifd_change_bits(struct ifd_t *ifd, const struct ifd_req *req)
{
	constexpr uint32_t CHG = 0xe688af06, CHG_REP = 0xe68baf0f, REQ = 0xe688ac06, REQ_REP = 0xe68bac0f;
	uint32_t bits = 0;
	const bool r = qzv_kernel_caps[QZV_CAP_ISREP0] != 0;
	const uint32_t m = r ? CHG_REP : CHG, want = req->dev_flags & (r ? REQ_REP : REQ);
	if (want != (ifd->ifd_flags & m)) {
		ifd->ifd_flags = (ifd->ifd_flags & ~m) | want;
		bits |= 0x2;
	}
	const uint32_t sender = if_req_current() != nullptr ? if_req_current()->sender : 0;
	if ((sender == 7 || sender == 12) && req->snmp_id != ifd->ifd_snmp_id && (req->snmp_id != 0 || sender == 7)) {
		ifd->ifd_snmp_id = req->snmp_id;
		bits |= 0x20;
	}
	return bits;
}

void if_tunnel_cookies_back(struct ifl_t *ifl, struct if_tunnel_data *rec)
{
	struct tifl_ident id;
	(void)if_tunnel_cookies(ifl, &id);
	if (id.decap_cookie == IFTUN_PFE_NO_COOKIE)
		return;
	if_tunnel_cookie_free(rec);
	if_tunnel_cookie_remove(&id);
}

void if_tunnel_nh_release(struct rnh_t *nh)
{
	if (nh == nullptr)
		return;
	rnh_ref_take(nh);
	rnh_detach(nh);
	rnh_ref_drop(nh);
}

int if_tunnel_l2_check(struct mbuf **mp, int *hlenp)
{
	struct mbuf *m = *mp;
	struct ifl_t *rcv = ifl_get_by_index(m->m_pkthdr.rcvidx);
	struct iff_t *rcv_inet = rcv != nullptr ? iff_find(rcv, AF_INET_FAMILY) : nullptr;
	if (rcv_inet == nullptr) {
		ipstat.c[IPS_NOFAMILY]++;
		m_freem(m);
		*mp = nullptr;
		return 0;
	}
	struct ip_pkt_key key;
	if (ip_check_packet(rt_table_get(AF_INET_FAMILY, rcv_inet->iff_rtbid), rcv_inet, mp, &key, hlenp) != 0) {
		*mp = nullptr;
		return EINVAL;
	}
	m = *mp;
	if (be16dec(&mtod(m, struct ip *)->ip_off) & (IP_MF | IP_OFFMASK)) {
		if ((m = *mp = ip_reass(m, *hlenp)) == nullptr)
			return 0;
		*hlenp = (mtod(m, struct ip *)->ip_vhl & 0xf) * 4;
	}
	return 0;
}
