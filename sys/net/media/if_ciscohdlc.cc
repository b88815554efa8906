// Cisco HDLC input and SLARP: keepalives whose sequence numbers find a
// dead or looped line, and address requests answered with the unit's
// IPv4 address.
#include "sys/mbuf.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/media/if_sppp.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/in6_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

namespace {

constexpr uint32_t IFL_F_CCC_DOWN = 0x1000;
constexpr uint16_t SLARP_RELIABILITY = 0xffff;
constexpr int OOSEQ_COUNT = 5;
constexpr uint8_t AF_ISO_FAMILY_NUM = 7;

bool rep() { return if_platform()->is_rep != 0; }

void unsupported(struct ifd_t *ifd)
{
	if (ifd->ifd_sppp != nullptr)
		ifd->ifd_sppp->in_unsupported++;
}

// A cross-connect unit whose circuit is down takes no SLARP.
bool tcc_down(const struct ifl_t *ifl)
{
	return (ifl->ifl_flags & IFL_F_CCC_DOWN) && !(ifl->ifl_flags & SPPP_F_HARDDOWN) &&
	    !(ifl->ifl_dev->ifd_flags & SPPP_F_LINKDOWN);
}

bool host_part_ok(uint32_t addr, uint16_t plen)
{
	const uint32_t mask = plen == 0 ? 0 : plen >= 32 ? 0xffffffffu : ~(0xffffffffu >> plen);
	const uint32_t host = addr & ~mask;
	return host == 1 || host == 2;
}

uint32_t mask_of(uint16_t plen) { return plen == 0 ? 0 : plen >= 32 ? 0xffffffffu : ~(0xffffffffu >> plen); }

// The first primary address whose host part is 1 or 2, else the first
// address whose host part is.
bool pick_address(struct iff_t *iff, uint32_t *addr, uint32_t *mask)
{
	for (int pass = 0; pass < 2; pass++) {
		for (struct ifa_t *ifa = iff->iff_addrs; ifa != nullptr; ifa = ifa->ifa_next) {
			if (pass == 0 && !(ifa->ifa_flags & IFAF_PRIMARY))
				continue;
			uint32_t a = 0;
			const uint16_t plen = ifatoia(ifa)->ia_plen;
			if (!in_ifa_local(ifa, &a) || !host_part_ok(a, plen))
				continue;
			*addr = a;
			*mask = mask_of(plen);
			return true;
		}
	}
	return false;
}

void address_request(struct ifl_t *ifl, struct sppp *sp)
{
	sp->pp_peerseq = 0;
	struct iff_t *iff = iff_find(ifl, AF_INET_FAMILY);
	if (iff == nullptr) {
		if (ppp_debug)
			log(LOG_DEBUG, "%s: cisco inp addr req: IP not configured.\n", ifl->ifl_dev->ifd_name);
		return;
	}
	uint32_t addr = 0, mask = 0;
	if (!pick_address(iff, &addr, &mask)) {
		if (ppp_debug)
			log(LOG_DEBUG, "%s: CISCO_ADDR_REQ: no addr configured.\n", ifl->ifl_dev->ifd_name);
		return;
	}
	sppp_cisco_send(ifl, SLARP_ADDR_REPLY, addr, mask);
}

void keepalive(struct ifl_t *ifl, struct sppp *sp, uint32_t peer_my, uint32_t peer_your)
{
	struct ifd_t *ifd = ifl->ifl_dev;
	sp->pp_missed = 0;
	sp->pp_peerseq = peer_my;
	sp->pp_ka_rcvd++;
	sp->pp_last_rcvd = (uint32_t)time_second;
	if (sp->pp_kaflags & SPPP_KA_OFF) {
		ifd->ifd_sppp->flags2 &= ~SPPP_IFD2_LOOPBACK;
		sp->pp_loops = 0;
		if (ifd->ifd_flags & SPPP_F_LINKDOWN)
			sppp_up(ifl, SPPP_F_LINKDOWN);
		return;
	}
	bool took_down = false;
	bool mismatched = false;
	// Unsigned distance: the peer may reflect this end's sequence or one
	// or two behind it; anything else (ahead included) is a mismatch.
	if (sp->pp_myseq != 0 && sp->pp_myseq - peer_your > 2) {
		if (sp->pp_mismatch >= sp->pp_downcnt && !(ifd->ifd_flags & SPPP_F_ADMINDOWN)) {
			log(LOG_WARNING, "%s down: send=0x%08x/reflected=0x%08x sequence numbers differ by %d or more\n",
			    ifd->ifd_name, (unsigned)sp->pp_myseq, (unsigned)peer_your, 3);
			sppp_down(ifl, SPPP_F_LINKDOWN);
			took_down = true;
		}
		if (sp->pp_mismatch < 0xffff)
			sp->pp_mismatch++;
		// A peer echoing wrong numbers is no proof of a working line: the
		// good run starts again.
		sp->pp_good = 0;
		mismatched = true;
	} else {
		sp->pp_mismatch = 0;
	}
	if (peer_my == sp->pp_myseq) {
		if (sp->pp_loops >= sppp_max_loop_cnt && !(ifd->ifd_flags & SPPP_F_ADMINDOWN)) {
			if (!(ifd->ifd_sppp->flags2 & SPPP_IFD2_LOOPBACK))
				log(LOG_ERR, "%s: loopback suspected: shutting down\n", ifd->ifd_name);
			ifd->ifd_sppp->flags2 |= SPPP_IFD2_LOOPBACK;
			sp->pp_loops = 0;
			sppp_down(ifl, SPPP_F_LINKDOWN);
		}
		if (sp->pp_loops < 0xff)
			sp->pp_loops++;
		struct timeval tv;
		microtime(&tv);
		sp->pp_myseq ^= (uint32_t)tv.tv_usec ^ (uint32_t)tv.tv_sec ^ arc4random();
		return;
	}
	ifd->ifd_sppp->flags2 &= ~SPPP_IFD2_LOOPBACK;
	sp->pp_loops = 0;
	if (((ifd->ifd_flags | ifl->ifl_flags) & SPPP_F_LINKDOWN) && !took_down && !mismatched) {
		if (sp->pp_good < 0xff)
			sp->pp_good++;
		if (sp->pp_good >= sp->pp_upcnt) {
			log(LOG_WARNING, "%s.%u up: received keepalive\n", ifd->ifd_name, (unsigned)ifl->ifl_subunit);
			sppp_up(ifl, SPPP_F_LINKDOWN);
		}
	}
}

} // namespace

int ciscohdlc_input(struct ifd_t *ifd, struct mbuf *m)
{
	struct ifl_t *ifl = ifd != nullptr && ifd->ifd_sppp != nullptr ? ifl_find(ifd, 0) : nullptr;
	if (ifl == nullptr || sppp_of(ifl) == nullptr || (ifl->ifl_flags & SPPP_F_DOWN) || rep()) {
		m_freem(m);
		return 0;
	}
	const int len = m->m_pkthdr.len;
	if (len <= (int)sizeof(struct chdlc_hdr)) {
		if (ppp_debug)
			log(LOG_ERR, "%s: cisco inp too small (%d)\n", ifd->ifd_name, len);
		m_freem(m);
		return 0;
	}
	if (m->m_len < (int)sizeof(struct chdlc_hdr) && (m = m_pullup(m, (int)sizeof(struct chdlc_hdr))) == nullptr)
		return 0;
	struct chdlc_hdr h;
	memcpy(&h, mtod(m, const void *), sizeof(h));
	const uint16_t proto = be16dec(h.protocol);
	m->m_pkthdr.rcvidx = ifl->ifl_index;
	if (h.protocol[1] & 0x80)
		m->m_flags |= M_PROTO5;
	if ((ifd->ifd_flags & SPPP_F_LINKDOWN) && proto != CHDLC_SLARP) {
		m_freem(m);
		return 0;
	}
	switch (proto) {
	case CHDLC_SLARP:
		if (ifd->ifd_sppp->redundancy & 0x10) {
			unsupported(ifd);
			m_freem(m);
		} else if (l2_ctlq_enqueue(&sppp_intrq, m) != 0 && ppp_debug) {
			log(LOG_ERR, "%s: protocol queue overflow\n", ifd->ifd_name);
		}
		return 0;
	case CHDLC_IP:
		m_adj(m, (int)sizeof(h));
		(void)ip_recv_input(m);
		return 0;
	case CHDLC_IPV6:
		m_adj(m, (int)sizeof(h));
		(void)ip6_recv_input(m);
		return 0;
	case CHDLC_MPLS:
	case CHDLC_MPLS_MCAST:
		// labels and PDUs only on a unit that has their family, as on
		// every other medium
		if (sppp_input_hooks.tag_input != nullptr && iff_find(ifl, AF_MPLS_FAMILY) != nullptr) {
			m_adj(m, (int)sizeof(h));
			sppp_input_hooks.tag_input(m);
			return 0;
		}
		break;
	case CHDLC_ISO:
		if (sppp_input_hooks.iso_input != nullptr && iff_find(ifl, AF_ISO_FAMILY_NUM) != nullptr) {
			m_adj(m, (int)sizeof(h) + 1);
			sppp_input_hooks.iso_input(m);
			return 0;
		}
		break;
	default:
		if (ppp_debug)
			log(LOG_ERR, "%s: cisco inp bad protocol <0x%02x 0x%02x 0x%04x>\n", ifd->ifd_name,
			    (unsigned)(h.address & 0x7f), 0u, (unsigned)proto);
		break;
	}
	unsupported(ifd);
	m_freem(m);
	return 0;
}

int ciscohdlc_ifl_input(struct ifl_t *rcv, struct mbuf *m)
{
	if (rcv == nullptr || rcv->ifl_dev == nullptr) {
		m_freem(m);
		return 0;
	}
	return ciscohdlc_input(rcv->ifl_dev, m);
}

void sppp_cisco_input(struct ifl_t *ifl, struct mbuf *m)
{
	struct sppp *sp = sppp_of(ifl);
	if (sp == nullptr || ifl->ifl_dev == nullptr || ifl->ifl_dev->ifd_sppp == nullptr || tcc_down(ifl))
		return;
	const int len = m->m_pkthdr.len;
	const char *name = ifl->ifl_dev->ifd_name;
	if (len < (int)SLARP_MIN_LEN) {
		if (ppp_debug)
			log(LOG_ERR, "%s: cisco inp bad packet length (%d).\n", name, len);
		return;
	}
	struct slarp_pkt p = {};
	m_copydata(m, 0, len < (int)sizeof(p) ? len : (int)sizeof(p), &p);
	const uint32_t type = be32dec(p.type), par1 = be32dec(p.par1), par2 = be32dec(p.par2);
	if (ppp_debug) {
		if (len < (int)sizeof(p))
			log(LOG_DEBUG, "%s: cisco inp <len:%d %08xh %08xh %08xh>\n", name, len, (unsigned)type,
			    (unsigned)par1, (unsigned)par2);
		else
			log(LOG_DEBUG, "%s: cisco inp <%08xh %08xh %08xh %04xh %04xh-%04xh>\n", name, (unsigned)type,
			    (unsigned)par1, (unsigned)par2, (unsigned)be16dec(p.rel), (unsigned)be16dec(p.time_hi),
			    (unsigned)be16dec(p.time_lo));
	}
	switch (type) {
	case SLARP_ADDR_REQ:
		address_request(ifl, sp);
		break;
	case SLARP_ADDR_REPLY:
		break;
	case SLARP_KEEPALIVE:
		keepalive(ifl, sp, par1, par2);
		break;
	default:
		if (ppp_debug)
			log(LOG_ERR, "%s: cisco inp unknown packet type: 0x%08x\n", name, (unsigned)type);
		break;
	}
}

void sppp_cisco_send(struct ifl_t *ifl, uint32_t type, uint32_t first, uint32_t second)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	if (ifd == nullptr || rep() || mb_mbuf_loaded())
		return;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return;
	struct chdlc_hdr h = { CHDLC_BROADCAST, 0, {} };
	be16enc(h.protocol, CHDLC_SLARP);
	struct slarp_pkt p = {};
	be32enc(p.type, type);
	be32enc(p.par1, first);
	be32enc(p.par2, second);
	be16enc(p.rel, SLARP_RELIABILITY);
	const uint32_t ms = (uint32_t)time_uptime * 1000u;
	be16enc(p.time_hi, (uint16_t)(ms >> 16));
	be16enc(p.time_lo, (uint16_t)ms);
	uint8_t *d = mtod(m, uint8_t *);
	memcpy(d, &h, sizeof(h));
	memcpy(d + sizeof(h), &p, sizeof(p));
	m->m_len = m->m_pkthdr.len = (int)SLARP_FRAME_LEN;
	if (ppp_debug)
		log(LOG_DEBUG, "%s: cisco out <%xh %xh %xh %xh %xh-%xh>\n", ifd->ifd_name, (unsigned)type,
		    (unsigned)first, (unsigned)second, (unsigned)SLARP_RELIABILITY, (unsigned)(ms >> 16),
		    (unsigned)(ms & 0xffff));
	m->m_flags |= M_CONTROL;
	m->m_pkthdr.fwdidx = ifl->ifl_index;
	if (ifd->ifd_output == nullptr) {
		m_freem(m);
		return;
	}
	(void)ifd->ifd_output(ifd, m);
}

void sppp_send_ooseq(struct ifl_t *ifl)
{
	struct sppp *sp = sppp_of(ifl);
	if (sp == nullptr || !is_cisco_ifl(ifl) || (sp->pp_kaflags & SPPP_KA_OFF))
		return;
	for (int i = 0; i < OOSEQ_COUNT; i++)
		sppp_cisco_send(ifl, SLARP_KEEPALIVE, 0, 0xffffffffu);
}
