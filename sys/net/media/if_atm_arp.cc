// Inverse ATM ARP: the far end of a routed LLC/SNAP circuit asks for this
// end's IPv4 address and gets it back on the same circuit. No requests are
// sent and no table is kept.
#include "sys/net/if/if.h"
#include "sys/net/if/if_drvapi.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_atmoam.h"
#include "sys/netinet/in_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/sys/time.h"
#include "sys/systm.h"

namespace {

constexpr uint8_t SNAP_ARP[8] = { 0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, 0x08, 0x06 };
constexpr uint16_t HW_ATM = 0x0013, PROTO_IP = 0x0800;
constexpr uint16_t OP_INARP_REQ = 8, OP_INARP_REPLY = 9;
constexpr int FIXED = 12;
constexpr int TL_MASK = 0x3f;
// The fixed part and six addresses of at most 63 bytes each.
constexpr int MAX_PKT = FIXED + 6 * TL_MASK;
constexpr int MAX_TXHDR = 32;

// The packet's fixed part (RFC 2225), by its byte positions.
struct inarp_fixed {
	uint8_t hrd[2], pro[2];
	uint8_t shtl, sstl;
	uint8_t op[2];
	uint8_t spln;
	uint8_t thtl, tstl;
	uint8_t tpln;
};
static_assert(sizeof(inarp_fixed) == FIXED);

void count(struct vpci_node *vc, int which) { vc->dn_arp_stats[which]++; }

void count_out(struct ifl_t *ifl, struct vpci_node *vc, uint32_t bytes)
{
	void *blocks[2] = { ifl->ifl_stats[IFL_ST_CUR], vc->dn_vc.ifvc_stats[0] };
	for (void *block : blocks) {
		if (block == nullptr)
			continue;
		auto *c = static_cast<uint8_t *>(block);
		he64enc(c + IFC_OBYTES * sizeof(uint64_t), he64dec(c + IFC_OBYTES * sizeof(uint64_t)) + bytes);
		he64enc(c + IFC_OPACKETS * sizeof(uint64_t), he64dec(c + IFC_OPACKETS * sizeof(uint64_t)) + 1);
	}
}

// The first IPv4 address of the family: 4 bytes, or none.
int own_address(struct iff_t *iff, uint8_t out[4])
{
	for (struct ifa_t *a = iff->iff_addrs; a != nullptr; a = a->ifa_next) {
		uint32_t addr = 0;
		if (in_ifa_local(a, &addr)) {
			be32enc(out, addr);
			return 4;
		}
	}
	return 0;
}

// The answer on the request's circuit; the counters as the reply fares.
void reply(struct ifl_t *ifl, struct vpci_node *vc, const uint8_t *req, const inarp_fixed &f, struct iff_t *iff)
{
	struct ifd_t *ifd = ifl->ifl_dev;
	// a unit off a bundle is its own forwarding member
	if (ifd == nullptr || ifd->ifd_output == nullptr || ifd->ifd_atm == nullptr)
		return;
	const struct atm_drv_ops *ops = ifd->ifd_atm->ops;
	const int txhdr = vc->dn_txhdr_len;
	uint8_t hdr[MAX_TXHDR + 16] = {};
	const uint32_t key = vc->dn_vc.ifvc_vcdlci;
	if (txhdr > MAX_TXHDR ||
	    (ops->aifd_key_from != nullptr && ops->aifd_key_from(ifd, ifl, vc, &key, ATM_KEY_VC_TXHDR, hdr) != 0)) {
		count(vc, ATM_ARP_NOBUFS);
		return;
	}
	uint8_t own[4];
	const int ownlen = own_address(iff, own);
	const int snl = f.shtl & TL_MASK, ssl = f.sstl & TL_MASK, spl = f.spln;
	const int body = FIXED + ownlen + snl + ssl + spl;
	const int len = txhdr + (int)sizeof(SNAP_ARP) + body;
	struct mbuf *m = len > MHLEN ? m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR) : m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr) {
		count(vc, ATM_ARP_NOBUFS);
		return;
	}
	uint8_t *p = mtod(m, uint8_t *);
	memcpy(p, hdr, (size_t)txhdr);
	memcpy(p + txhdr, SNAP_ARP, sizeof(SNAP_ARP));
	uint8_t *b = p + txhdr + sizeof(SNAP_ARP);
	inarp_fixed r = f;
	be16enc(r.op, OP_INARP_REPLY);
	r.thtl = f.shtl;
	r.tstl = f.sstl;
	r.tpln = f.spln;
	r.shtl = 0;
	r.sstl = 0;
	r.spln = (uint8_t)ownlen;
	memcpy(b, &r, FIXED);
	// the requester's addresses, in order, become the target's
	memcpy(b + FIXED, own, (size_t)ownlen);
	memcpy(b + FIXED + ownlen, req + FIXED, (size_t)snl + (size_t)ssl + (size_t)spl);
	m->m_len = m->m_pkthdr.len = len;
	m->m_pkthdr.rcvidx = 0;   // the null unit
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	count_out(ifl, vc, (uint32_t)len);
	(void)ifd->ifd_output(ifd, m);
	count(vc, ATM_ARP_REPLIES);
	vc->dn_arp_stats[ATM_ARP_LAST_REPLY] = (uint32_t)time_second;
}

} // namespace

void atm_arp(struct mbuf *m, struct ifl_t *ifl, struct vpci_node *vc, uint32_t ifl_index)
{
	if (m == nullptr)
		return;
	if (ifl == nullptr || vc == nullptr || (m->m_flags & M_PKTHDR) == 0) {
		m_freem(m);
		return;
	}
	(void)ifl_index;
	vc->dn_arp_stats[ATM_ARP_LAST_RX] = (uint32_t)time_second;
	struct iff_t *iff = iff_find(ifl, AF_INET_FAMILY);
	if (iff == nullptr) {
		count(vc, ATM_ARP_NO_INET);
		m_freem(m);
		return;
	}
	const int len = m->m_pkthdr.len - (int)sizeof(SNAP_ARP);
	if (len <= FIXED - 1) {
		count(vc, ATM_ARP_SHORT);
		m_freem(m);
		return;
	}
	uint8_t req[MAX_PKT];
	const int have = len < MAX_PKT ? len : MAX_PKT;
	m_copydata(m, (int)sizeof(SNAP_ARP), have, reinterpret_cast<char *>(req));
	m_freem(m);
	inarp_fixed f;
	memcpy(&f, req, FIXED);
	if (be16dec(f.hrd) != HW_ATM || be16dec(f.pro) != PROTO_IP) {
		count(vc, ATM_ARP_BAD_TYPE);
		return;
	}
	if (be16dec(f.op) != OP_INARP_REQ || (f.thtl & TL_MASK) != 0 || (f.tstl & TL_MASK) != 0) {
		count(vc, ATM_ARP_NOT_REQUEST);
		return;
	}
	if ((f.spln != 0 && f.spln != 4) || (f.tpln != 0 && f.tpln != 4)) {
		count(vc, ATM_ARP_BAD_PLEN);
		return;
	}
	const int need = FIXED + (f.shtl & TL_MASK) + (f.sstl & TL_MASK) + f.spln + (f.thtl & TL_MASK) +
	    (f.tstl & TL_MASK) + f.tpln;
	if (have < need) {
		count(vc, ATM_ARP_SHORT);
		return;
	}
	if (!(vc->dn_vc.ifvc_flags & VC_INARP)) {
		count(vc, ATM_ARP_OFF);
		return;
	}
	count(vc, ATM_ARP_ACCEPTED);
	reply(ifl, vc, req, f, iff);
}
