// ATM input: cells handed to the OAM queue (a loopback request comes back
// answered) and ILMI cells of the internal unit to the ILMI queue, whose
// service writes the port into the cell and bounds its run; frames of
// down units and unknown circuits refused without a count moving; frames
// no family takes counted as undelivered with the unit's counts taken
// back; PPP control frames queued, a full queue refusing; the counts of
// the routing engine's own output; the MPLS family and labelled output of
// point-to-point units.
#include "schema/ifa.h"
#include "sys/mutex.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/route/route.h"
#include "sys/net/if/if_drvapi.h"
#include "sys/net/if/if_stats.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/netisr.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netinet/arp/if_arp_input.h"
#include "sys/netinet/in_atm.h"
#include "sys/netinet/in_ether.h"
#include "sys/netinet/in_ether_output.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet6/in6.h"
#include "sys/netinet6/in6_ether.h"
#include "sys/netinet6/in6_var.h"
#include "sys/netinet6/nd6.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include <initializer_list>
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/net/media/atm_oam_fixture.h"
#include "tests/sys/nettag/tag_fixture.h"

namespace {

using namespace atmoamfix;

// A table row's check, naming the row when it fails.
#define ROW_EQ(a, b)                                                           \
	do {                                                                   \
		if (!KT__CMP(==, a, b))                                        \
			printf("    in row: %s\n", r.what);                      \
	} while (0)

struct ilmi_log {
	int n;
	uint32_t first_word, vpci, selector;
} ilmi;

void ilmi_hook(struct ifd_t *, struct mbuf *m, uint32_t vpci, uint32_t selector)
{
	ilmi.n++;
	m_copydata(m, 0, 4, reinterpret_cast<char *>(&ilmi.first_word));
	ilmi.vpci = vpci;
	ilmi.selector = selector;
	m_freem(m);
}

// A port with one unit and its circuit 1.32, both with counter blocks.
struct lab {
	struct ifd_t *ifd;
	struct ifl_t *ifl;
	struct vpci_node *vc;
	uint64_t ucount[16] = {}, vcount[8] = {};
	void (*was_hook)(struct ifd_t *, struct mbuf *, uint32_t, uint32_t) = atm_ilmi_deliver_hook;
	explicit lab(uint8_t encaps = ATM_ENCAPS_SNAP, uint32_t unit = 0)
	{
		mtx_lock(&Giant);
		memset(&P, 0, sizeof(P));
		P.rx_hdr = TXHDR;
		atm_oaminit();
		atm_oam_rx_process_disable = 0;
		ifd = make_port("at-2/0/0", M_TEMP);
		ifl = make_unit(ifd, unit, encaps, M_TEMP);
		vc = make_vc(ifl, 1, 32);
		ifl->ifl_stats[IFL_ST_CUR] = ucount;
		vc->dn_vc.ifvc_stats[0] = vcount;
		atm_ilmi_deliver_hook = ilmi_hook;
		memset(&ilmi, 0, sizeof(ilmi));
	}
	~lab()
	{
		atm_ilmi_deliver_hook = was_hook;
		ifl->ifl_stats[IFL_ST_CUR] = nullptr;
		vc->dn_vc.ifvc_stats[0] = nullptr;
		if_free_vpci_oam(vc, ifd);
		atm_vpci_delete(ifl, htobe32_k(vc->dn_vc.ifvc_vcdlci));
		ifl_detach(ifl, 0, 0);
		atm_free_ifd_state(ifd);
		ifd_detach(ifd);
		mtx_unlock(&Giant);
	}
	// A frame as the port passes it up: its header (the VPCI), then the
	// bytes given.
	struct mbuf *frame(const uint8_t *b, int len, uint32_t vpci = 0x00010020)
	{
		uint8_t buf[256];
		be32enc(buf, vpci);
		memcpy(buf + TXHDR, b, (size_t)len);
		struct mbuf *m = m_devget(reinterpret_cast<char *>(buf), TXHDR + len, 0, 0, nullptr);
		return m;
	}
	uint64_t unit_in(int which) const { return ucount[which]; }
	uint64_t vc_in(int which) const { return vcount[which]; }
};

KTEST(AtmInput, CellsGoToTheOamQueueAndARequestComesBackAnswered)
{
	lab l;
	P.rx_cell = 1;
	uint8_t req[ATM_CELL_IMAGE] = {};
	be32enc(req, 1u << 20 | 32u << 4 | 0x0a);   // an end-to-end F5 cell
	req[ATM_CELL_HDR] = 0x18;                   // fault management, loopback
	req[ATM_CELL_HDR + 1] = 1;                  // a request
	KT_EXPECT_EQ(atm_input(l.ifd, rx_cell(l.ifd, l.vc->dn_vc.ifvc_vcdlci, req)), 0);
	KT_EXPECT_EQ(atm_oam_q.ifq_pkts, 1u);
	KT_EXPECT_EQ(l.unit_in(IFC_IPACKETS), 1u);
	KT_EXPECT_EQ(l.vc_in(IFC_IPACKETS), 1u);
	KT_EXPECT_EQ(l.unit_in(IFC_IBYTES), (uint64_t)(TXHDR + ATM_CELL_IMAGE));
	atm_oam_intr(nullptr);
	KT_ASSERT_EQ(P.n, 1);
	KT_EXPECT_EQ(P.cell[0][TXHDR + ATM_CELL_HDR + 1], 0);   // the answer
}

KTEST(AtmInput, IlmiCellsOfTheInternalUnitReachTheSocketsWithThePortInTheirFirstWord)
{
	lab l(ATM_ENCAPS_SNAP, ATM_F4ILMI_UNIT);
	l.vc->dn_vc.ifvc_flags |= VC_ILMI;
	P.rx_cell = 1;
	uint8_t c[ATM_CELL_IMAGE] = { 0, 0, 1, 0 };
	KT_EXPECT_EQ(atm_input(l.ifd, rx_cell(l.ifd, l.vc->dn_vc.ifvc_vcdlci, c)), 0);
	KT_EXPECT_EQ(atm_ilmi_q.ifq_pkts, 1u);
	KT_EXPECT_EQ(atm_oam_q.ifq_pkts, 0u);
	atm_intr(nullptr);
	KT_ASSERT_EQ(ilmi.n, 1);
	KT_EXPECT_EQ(ilmi.first_word, (uint32_t)l.ifd->ifd_index);
	KT_EXPECT_EQ(ilmi.vpci, l.vc->dn_vc.ifvc_vcdlci);
	KT_EXPECT_EQ(ilmi.selector, 0u);
	KT_EXPECT_EQ(atm_ilmi_q.ifq_pkts, 0u);
	KT_EXPECT_EQ(atm_ilmi_q.ifq_len, 0);
}

KTEST(AtmInput, SixtyIlmiCellsAreServedAsFiftyOneThenNine)
{
	lab l(ATM_ENCAPS_SNAP, ATM_F4ILMI_UNIT);
	l.vc->dn_vc.ifvc_flags |= VC_ILMI;
	P.rx_cell = 1;
	uint8_t c[ATM_CELL_IMAGE] = {};
	for (int i = 0; i < 60; i++)
		KT_EXPECT_EQ(atm_input(l.ifd, rx_cell(l.ifd, l.vc->dn_vc.ifvc_vcdlci, c)), 0);
	atm_intr(nullptr);
	KT_EXPECT_EQ(ilmi.n, 51);
	KT_EXPECT_NE(netratelimit & (1u << NETISR_ATM), 0u);
	atm_intr(nullptr);
	KT_EXPECT_EQ(ilmi.n, 60);
	netratelimit &= ~(1u << NETISR_ATM);
}

KTEST(AtmInput, AFullIlmiQueueRefusesAndTakesTheCountsBack)
{
	lab l(ATM_ENCAPS_SNAP, ATM_F4ILMI_UNIT);
	l.vc->dn_vc.ifvc_flags |= VC_ILMI;
	P.rx_cell = 1;
	uint8_t c[ATM_CELL_IMAGE] = {};
	for (uint32_t i = 0; i < ATM_ILMI_Q_PACKETS; i++)
		KT_EXPECT_EQ(atm_input(l.ifd, rx_cell(l.ifd, l.vc->dn_vc.ifvc_vcdlci, c)), 0);
	const uint64_t before = l.unit_in(IFC_IPACKETS);
	const int drops = atm_ilmi_q.ifq_drops;
	KT_EXPECT_EQ(atm_input(l.ifd, rx_cell(l.ifd, l.vc->dn_vc.ifvc_vcdlci, c)), ENOBUFS);
	KT_EXPECT_EQ(atm_ilmi_q.ifq_drops, drops + 1);
	KT_EXPECT_EQ(l.unit_in(IFC_IPACKETS), before);
	atm_ilmi_deliver_hook = nullptr;   // the service frees what nobody takes
	atm_max_intr_pkts = 1000;
	atm_intr(nullptr);
	atm_max_intr_pkts = 50;
	KT_EXPECT_EQ(atm_ilmi_q.ifq_pkts, 0u);
}

KTEST(AtmInput, RefusedWithoutACountMoving)
{
	struct row {
		const char *what;
		uint32_t unit_flags;
		uint8_t encaps;
		uint32_t vpci;
		int cell;
	} rows[] = {
		{ "unit down", ATM_IFL_DOWN, ATM_ENCAPS_SNAP, 0x00010020, 0 },
		{ "unknown circuit", 0, ATM_ENCAPS_SNAP, 0x00070007, 0 },
		{ "not ready, frame", ATM_IFL_NOTREADY, ATM_ENCAPS_SNAP, 0x00010020, 0 },
		{ "cells only, frame", ATM_IFL_CELLS, ATM_ENCAPS_SNAP, 0x00010020, 0 },
		{ "cells only, cell", ATM_IFL_CELLS, ATM_ENCAPS_SNAP, 0x00010020, 1 },
	};
	for (const row &r : rows) {
		lab l(r.encaps);
		l.ifl->ifl_flags |= r.unit_flags;
		P.rx_cell = r.cell;
		const uint8_t b[16] = { 0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00, 0x45 };
		const uint64_t proto = l.ifd->ifd_atm->aifd_unknown_proto;
		ROW_EQ(atm_input(l.ifd, l.frame(b, sizeof(b), r.vpci)), ENETDOWN);
		ROW_EQ(l.unit_in(IFC_IPACKETS), 0u);
		ROW_EQ(l.unit_in(IFC_IBYTES), 0u);
		ROW_EQ(l.vc_in(IFC_IPACKETS), 0u);
		ROW_EQ(l.ifd->ifd_atm->aifd_unknown_proto, proto);
	}
}

KTEST(AtmInput, FramesNoFamilyTakesAreCountedUndeliveredWithTheUnitsCountsTakenBack)
{
	struct row {
		const char *what;
		uint8_t encaps;
		uint8_t bytes[32];
		int len;
		int result;
		uint64_t undelivered;
	} rows[] = {
		{ "SNAP IPv4 without inet", ATM_ENCAPS_SNAP, { 0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00, 0x45 }, 20, 0, 1 },
		{ "SNAP of exactly 8 bytes", ATM_ENCAPS_SNAP, { 0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00 }, 8, 0, 1 },
		{ "SNAP of 8 bytes, ISO NLPID", ATM_ENCAPS_SNAP, { 0xfe, 0xfe, 0x03, 0x82, 0, 0, 0, 0 }, 8, 0, 1 },
		{ "NLPID IPv6 without inet6", ATM_ENCAPS_NLPID, { 0xfe, 0xfd, 0x03, 0x8e, 0x60 }, 20, 0, 1 },
		{ "two-octet NLPID, 2 bytes", ATM_ENCAPS_NLPID2, { 0x04, 0xcc }, 2, 0, 1 },
		{ "VC-multiplexed without inet", ATM_ENCAPS_VCMUX, { 0x45 }, 20, 0, 1 },
		{ "Ethernet over ATM, short", ATM_ENCAPS_ETHER_LLC, { 0xaa, 0xaa, 0x03, 0, 0x80, 0xc2, 0, 0x07 }, 24, 0, 1 },
		{ "Ethernet over ATM, ARP without inet", ATM_ENCAPS_ETHER_LLC,
		    { 0xaa, 0xaa, 0x03, 0, 0x80, 0xc2, 0, 0x07, 0, 0, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 0x08, 0x06 }, 32, 0,
		    1 },
		{ "Ethernet over ATM, discovery without the PPPoE family", ATM_ENCAPS_ETHER_LLC,
		    { 0xaa, 0xaa, 0x03, 0, 0x80, 0xc2, 0, 0x01, 0, 0, 1, 2, 3, 4, 5, 6, 1, 2, 3, 4, 5, 6, 0x88, 0x63 }, 32, 0,
		    1 },
		{ "PPPoE over ATM, other header", ATM_ENCAPS_PPPOE, { 0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00 }, 30, 0, 1 },
		{ "PPP data without a PPP record", ATM_ENCAPS_PPP_VCMUX, { 0x00, 0x21, 0x45 }, 20, 0, 1 },
		{ "PPP unknown protocol", ATM_ENCAPS_PPP_VCMUX, { 0x12, 0x34 }, 20, 0, 2 },
		{ "VPLS", ATM_ENCAPS_VPLS, { 0 }, 20, EPROTONOSUPPORT, 1 },
		{ "unknown encapsulation", 99, { 0 }, 20, EPROTONOSUPPORT, 1 },
	};
	for (const row &r : rows) {
		lab l(r.encaps);
		P.rx_cell = 0;
		ROW_EQ(atm_input(l.ifd, l.frame(r.bytes, r.len)), r.result);
		ROW_EQ(l.unit_in(IFC_IPACKETS), 0u);
		ROW_EQ(l.unit_in(IFC_IBYTES), 0u);
		ROW_EQ(l.vc_in(IFC_IPACKETS), 0u);
		ROW_EQ(l.ifd->ifd_atm->aifd_unknown_proto, r.undelivered);
	}
}

KTEST(AtmInput, FramesRefusedWithoutTakingTheirCountsBack)
{
	struct row {
		const char *what;
		uint8_t encaps;
		uint8_t bytes[8];
		int len;
		int result;
	} rows[] = {
		{ "cell-relay unit", ATM_ENCAPS_CCC_CELL, { 0 }, 20, EPROTONOSUPPORT },
		{ "VLAN cross-connect unit", ATM_ENCAPS_VLAN_CCC, { 0 }, 20, EPROTONOSUPPORT },
		{ "PPP LLC, too short", ATM_ENCAPS_PPP_LLC, { 0xfe, 0xfe, 0x03, 0xcf, 0xc0, 0x21 }, 6, 0 },
		{ "PPP VC-mux framing, too short", ATM_ENCAPS_PPP_LLC, { 0x03, 0xcf, 0xc0, 0x21 }, 4, 0 },
		{ "PPP, bad header", ATM_ENCAPS_MLPPP, { 0x01, 0x02, 0xc0, 0x21 }, 20, 0 },
	};
	for (const row &r : rows) {
		lab l(r.encaps);
		P.rx_cell = 0;
		ROW_EQ(atm_input(l.ifd, l.frame(r.bytes, r.len)), r.result);
		ROW_EQ(l.unit_in(IFC_IPACKETS), 1u);
		ROW_EQ(l.ifd->ifd_atm->aifd_unknown_proto, 0u);
	}
}

KTEST(AtmInput, PppControlFramesAreQueuedAndAFullQueueRefuses)
{
	lab l(ATM_ENCAPS_PPP_LLC);
	P.rx_cell = 0;
	const uint8_t lcp[8] = { 0xfe, 0xfe, 0x03, 0xcf, 0xc0, 0x21, 1, 1 };
	const uint32_t was = sppp_intrq.q.ifq_pkts;
	const uint32_t max = sppp_intrq.q.ifq_maxpkts;
	KT_EXPECT_EQ(atm_input(l.ifd, l.frame(lcp, sizeof(lcp))), 0);
	KT_EXPECT_EQ(sppp_intrq.q.ifq_pkts, was + 1);
	KT_EXPECT_EQ(l.unit_in(IFC_IPACKETS), 1u);
	// the frame waits with the PPP header first
	uint8_t front[2] = {};
	m_copydata(sppp_intrq.q.ifq_tail, 0, 2, reinterpret_cast<char *>(front));
	KT_EXPECT_EQ(be16dec(front), 0xc021);
	sppp_intrq.q.ifq_maxpkts = sppp_intrq.q.ifq_pkts;
	const int drops = sppp_intrq.q.ifq_drops;
	KT_EXPECT_EQ(atm_input(l.ifd, l.frame(lcp, sizeof(lcp))), ENOBUFS);
	KT_EXPECT_EQ(sppp_intrq.q.ifq_drops, drops + 1);
	KT_EXPECT_EQ(l.unit_in(IFC_IPACKETS), 1u);
	sppp_intrq.q.ifq_maxpkts = max;
	IF_LOCK(&sppp_intrq.q);
	for (struct mbuf *m; (m = ifq_dequeue_locked(&sppp_intrq.q)) != nullptr;)
		m_freem(m);
	IF_UNLOCK(&sppp_intrq.q);
}

struct osi_seen {
	int n;
	uint8_t first;
	int len;
} osi_seen;

void osi_hook(struct mbuf *m)
{
	osi_seen.n++;
	osi_seen.len = m->m_pkthdr.len;
	m_copydata(m, 0, 1, reinterpret_cast<char *>(&osi_seen.first));
	m_freem(m);
}

// OSI data of a PPP unit reaches the ISO queue once LCP and OSINLCP are
// open, behind up to three zero pad octets; a fourth, or a closed control
// protocol, drops it.
KTEST(AtmInput, PppOsiDataReachesTheIsoQueueBehindItsPad)
{
	struct row {
		const char *what;
		uint8_t bytes[12];
		int len;
		uint8_t lcp, osinlcp;
		bool delivered;
		int removed;
	} rows[] = {
		{ "no pad", { 0x00, 0x23, 0x83, 1, 2, 3 }, 6, 5, 5, true, 2 },
		{ "one pad", { 0x00, 0x23, 0x00, 0x83, 1, 2 }, 6, 5, 5, true, 3 },
		{ "three pads", { 0x00, 0x23, 0, 0, 0, 0x83, 1, 2 }, 8, 5, 5, true, 5 },
		{ "four pads", { 0x00, 0x23, 0, 0, 0, 0, 0x83, 1 }, 8, 5, 5, false, 0 },
		{ "only pad", { 0x00, 0x23, 0, 0 }, 4, 5, 5, false, 0 },
		{ "OSINLCP closed", { 0x00, 0x23, 0x83, 1 }, 4, 5, 3, false, 0 },
		{ "LCP closed", { 0x00, 0x23, 0x83, 1 }, 4, 3, 5, false, 0 },
	};
	void (*was)(struct mbuf *) = sppp_input_hooks.iso_input;
	sppp_input_hooks.iso_input = osi_hook;
	for (const row &r : rows) {
		lab l(ATM_ENCAPS_PPP_VCMUX);
		P.rx_cell = 0;
		KT_ASSERT_EQ(uppp_ifl_attach(l.ifl), 0);
		l.ifl->ifl_uppp->lcp_state = r.lcp;
		l.ifl->ifl_uppp->ncp_iso = r.osinlcp;
		memset(&osi_seen, 0, sizeof(osi_seen));
		ROW_EQ(atm_input(l.ifd, l.frame(r.bytes, r.len)), 0);
		ROW_EQ(osi_seen.n, r.delivered ? 1 : 0);
		if (r.delivered) {
			ROW_EQ(osi_seen.first, 0x83);
			ROW_EQ(osi_seen.len, r.len - r.removed);
			ROW_EQ(l.unit_in(IFC_IPACKETS), 1u);
		}
		uppp_ifl_detach(l.ifl);
	}
	sppp_input_hooks.iso_input = was;
}

// A PPP unit of an ATM port has no sppp link record: its keepalives
// leave the serial keepalive list alone.
KTEST(AtmInput, APppUnitsKeepalivesTouchNoSerialLinkRecord)
{
	lab l(ATM_ENCAPS_PPP_LLC);
	KT_ASSERT_EQ(uppp_ifl_attach(l.ifl), 0);
	KT_EXPECT_TRUE(sppp_of(l.ifl) == nullptr);
	const int listed = sppp_list_size;
	uppp_ifl_start_keepalives(l.ifl);
	KT_EXPECT_EQ(sppp_list_size, listed);
	uppp_ifl_stop_keepalives(l.ifl);
	KT_EXPECT_EQ(sppp_list_size, listed);
	uppp_ifl_detach(l.ifl);
}

KTEST(AtmInput, ShortAndEmptyPacketsAreTakenSafely)
{
	const uint8_t kinds[] = { ATM_ENCAPS_SNAP, ATM_ENCAPS_NLPID, ATM_ENCAPS_NLPID2, ATM_ENCAPS_VCMUX,
		ATM_ENCAPS_PPP_VCMUX, ATM_ENCAPS_PPP_LLC, ATM_ENCAPS_ETHER_LLC, ATM_ENCAPS_PPPOE };
	for (uint8_t e : kinds) {
		lab l(e);
		for (int cell = 0; cell <= 1; cell++) {
			P.rx_cell = cell;
			const uint8_t b[8] = { 0xfe, 0xfe, 0x03, 0xcf, 0, 0, 0x08, 0 };
			for (int len = 0; len <= 8; len++)
				(void)atm_input(l.ifd, l.frame(b, len));
			// shorter than the port's header
			for (int len = 1; len < TXHDR; len++)
				(void)atm_input(l.ifd, m_devget(reinterpret_cast<char *>(const_cast<uint8_t *>(b)), len, 0, 0,
							   nullptr));
		}
		atm_oam_intr(nullptr);
		KT_EXPECT_EQ(atm_oam_q.ifq_pkts, 0u);
	}
}

KTEST(AtmInput, TheRoutingEnginesOwnOutputIsCountedOnTheUnitAndItsCircuit)
{
	lab l;
	atm_incr_local_output_stats(l.ifl, htobe32_k(l.vc->dn_vc.ifvc_vcdlci), 100, 2);
	KT_EXPECT_EQ(l.ucount[IFC_OBYTES], 100u);
	KT_EXPECT_EQ(l.ucount[IFC_OPACKETS], 2u);
	KT_EXPECT_EQ(l.vcount[IFC_OBYTES], 100u);
	KT_EXPECT_EQ(l.vcount[IFC_OPACKETS], 2u);
	const uint64_t novc = l.ifd->ifd_atm->aifd_no_vc;
	atm_incr_local_output_stats(l.ifl, htobe32_k(0x00090009), 10, 1);
	KT_EXPECT_EQ(l.ucount[IFC_OBYTES], 110u);
	KT_EXPECT_EQ(l.vcount[IFC_OBYTES], 100u);
	KT_EXPECT_EQ(l.ifd->ifd_atm->aifd_no_vc, novc + 1);
}

} // namespace

namespace {

// An inet family on the unit, with the one address given (0: none).
struct fake_inet {
	struct iff_t iff = {};
	struct in_ifaddr ia = {};
	struct rnh_t nh = {};
	uint8_t sin[8] = {};
	struct ifl_t *on;
	fake_inet(struct ifl_t *ifl, uint32_t addr) : on(ifl)
	{
		iff.iff_af = AF_INET_FAMILY;
		iff.iff_ifl = ifl;
		if (addr != 0) {
			sin[0] = 8;
			sin[1] = AF_INET_FAMILY;
			be32enc(sin + 4, addr);
			nh.rnh_addr = sin;
			ia.ia_ifa.ifa_iff = &iff;
			ia.ia_ifa.ifa_nh[IFA_NH_LOCAL] = &nh;
			iff.iff_addrs = &ia.ia_ifa;
		}
		ifl->ifl_family = &iff;
	}
	~fake_inet() { on->ifl_family = nullptr; }
};

constexpr uint8_t SNAP_ARP[8] = { 0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x06 };
constexpr int NSAP = 20;

// An Inverse ATM ARP request behind its LLC/SNAP header: a 20-byte source
// ATM number and the source protocol address given (plen 0 or 4).
int inarp(uint8_t *b, uint16_t op, uint8_t spln, uint32_t spa, uint8_t thtl = 0, uint16_t hrd = 0x0013)
{
	memcpy(b, SNAP_ARP, 8);
	uint8_t *p = b + 8;
	be16enc(p, hrd);
	be16enc(p + 2, 0x0800);
	p[4] = NSAP;
	p[5] = 0;
	be16enc(p + 6, op);
	p[8] = spln;
	p[9] = thtl;
	p[10] = 0;
	p[11] = 0;
	int n = 12;
	for (int i = 0; i < NSAP; i++)
		p[n++] = (uint8_t)(0x40 + i);
	if (spln == 4) {
		be32enc(p + n, spa);
		n += 4;
	}
	return 8 + n;
}

} // namespace

// A request on a circuit with Inverse ATM ARP on is answered on that
// circuit with the unit's first address, the requester's addresses as
// the target's; without an address the answer carries none.
KTEST(AtmArp, RequestsAreAnsweredOnTheirCircuitWithTheUnitsAddress)
{
	constexpr uint32_t OURS = 0xc0000201, THEIRS = 0xc0000202;   // 192.0.2.1, 192.0.2.2
	struct row {
		const char *what;
		uint32_t addr;
		uint8_t spln;
	} rows[] = {
		{ "address, requester's 4", OURS, 4 },
		{ "address, requester's 0", OURS, 0 },
		{ "no address, requester's 4", 0, 4 },
	};
	for (const row &r : rows) {
		lab l;
		P.rx_cell = 0;
		P.rx_hdr = TXHDR + 8;
		l.vc->dn_vc.ifvc_flags |= VC_INARP;
		fake_inet inet(l.ifl, r.addr);
		uint8_t b[128];
		const int n = inarp(b, 8, r.spln, THEIRS);
		ROW_EQ(atm_input(l.ifd, l.frame(b, n)), 0);
		ROW_EQ(P.n, 1);
		if (P.n != 1)
			continue;
		const uint8_t *o = P.cell[0];
		const int ownlen = r.addr != 0 ? 4 : 0;
		ROW_EQ(P.len[0], TXHDR + 8 + 12 + ownlen + NSAP + r.spln);
		ROW_EQ(be32dec(o), l.vc->dn_vc.ifvc_vcdlci);   // the circuit's header
		ROW_EQ(P.fwdidx[0], (uint32_t)l.ifl->ifl_index);
		ROW_EQ(memcmp(o + TXHDR, SNAP_ARP, 8), 0);
		const uint8_t *p = o + TXHDR + 8;
		ROW_EQ(be16dec(p), 0x0013);
		ROW_EQ(be16dec(p + 2), 0x0800);
		ROW_EQ(p[4], 0);               // no source ATM number
		ROW_EQ(p[5], 0);
		ROW_EQ(be16dec(p + 6), 9);
		ROW_EQ(p[8], ownlen);
		ROW_EQ(p[9], NSAP);            // the requester's number is the target's
		ROW_EQ(p[10], 0);
		ROW_EQ(p[11], r.spln);
		if (ownlen == 4)
			ROW_EQ(be32dec(p + 12), OURS);
		ROW_EQ(p[12 + ownlen], 0x40);
		ROW_EQ(p[12 + ownlen + NSAP - 1], 0x40 + NSAP - 1);
		if (r.spln == 4)
			ROW_EQ(be32dec(p + 12 + ownlen + NSAP), THEIRS);
		ROW_EQ(l.vc->dn_arp_stats[ATM_ARP_ACCEPTED], 1u);
		ROW_EQ(l.vc->dn_arp_stats[ATM_ARP_REPLIES], 1u);
		ROW_EQ(l.vcount[IFC_OPACKETS], 1u);
		ROW_EQ(l.ucount[IFC_OBYTES], (uint64_t)P.len[0]);
		ROW_EQ(l.vc->dn_arp_stats[ATM_ARP_LAST_RX] != 0, true);
	}
}

// Requests that fail a check send nothing and move only their counter.
KTEST(AtmArp, BadRequestsAreDroppedInTheirCounters)
{
	struct row {
		const char *what;
		bool inarp_on, inet;
		uint16_t op, hrd;
		uint8_t spln, thtl;
		int cut;   // bytes taken off the end
		int counter;
	} rows[] = {
		{ "ATMARP request (operation 1)", true, true, 1, 0x13, 4, 0, 0, ATM_ARP_NOT_REQUEST },
		{ "InATMARP reply", true, true, 9, 0x13, 4, 0, 0, ATM_ARP_NOT_REQUEST },
		{ "names a target ATM number", true, true, 8, 0x13, 4, 20, 0, ATM_ARP_NOT_REQUEST },
		{ "off on the circuit", false, true, 8, 0x13, 4, 0, 0, ATM_ARP_OFF },
		{ "no inet family", true, false, 8, 0x13, 4, 0, 0, ATM_ARP_NO_INET },
		{ "Ethernet hardware type", true, true, 8, 0x01, 4, 0, 0, ATM_ARP_BAD_TYPE },
		{ "protocol length 6", true, true, 8, 0x13, 6, 0, 0, ATM_ARP_BAD_PLEN },
		{ "addresses past the end", true, true, 8, 0x13, 4, 0, 3, ATM_ARP_SHORT },
		{ "fixed part cut", true, true, 8, 0x13, 0, 0, NSAP + 1, ATM_ARP_SHORT },
	};
	for (const row &r : rows) {
		lab l;
		P.rx_cell = 0;
		P.rx_hdr = TXHDR + 8;
		if (r.inarp_on)
			l.vc->dn_vc.ifvc_flags |= VC_INARP;
		fake_inet inet(l.ifl, 0xc0000201);
		if (!r.inet)
			l.ifl->ifl_family = nullptr;
		uint8_t b[128];
		int n = inarp(b, r.op, r.spln == 6 ? 4 : r.spln, 0xc0000202, r.thtl, r.hrd);
		if (r.spln == 6)
			b[8 + 8] = 6;
		ROW_EQ(atm_input(l.ifd, l.frame(b, n - r.cut)), 0);
		ROW_EQ(P.n, 0);
		for (int i = 0; i < 10; i++)
			ROW_EQ(l.vc->dn_arp_stats[i], i == r.counter ? 1u : 0u);
		ROW_EQ(l.vcount[IFC_OPACKETS], 0u);
	}
}

namespace {

// The inet family of the lab's unit made through the media's family
// configuration, with local 192.0.2.1 towards 192.0.2.0/24.
struct inet_on_unit {
	struct iff_t *f = nullptr;
	uint8_t local[4], dst[4];
	struct ifa_msg_rec msg = {};
	struct ifa_req req = {};
	struct ifa_op_arg arg = {};
	int add(lab &l, uint8_t af = AF_INET_FAMILY)
	{
		struct iff_req r = {};
		r.af = af;
		struct iff_config_arg a = {};
		a.freq = &r;
		a.ifl = l.ifl;
		const int e = atm_iffconfig(l.ifd, nullptr, IFR_ADD, &a);
		f = a.result;
		return e;
	}
	int address(int op)
	{
		be32enc(local, 0xc0000201);
		be32enc(dst, 0xc0000200);
		msg = {};
		msg.local.plen = 32;
		msg.local.addr.len = 4;
		msg.dst.plen = 24;
		msg.dst.addr.len = 4;
		if (!msg.local.addr.ptr.set(local) || !msg.dst.addr.ptr.set(dst))
			return -1;
		req = {};
		req.addr = &msg;
		arg = {};
		arg.req = &req;
		return iffp_slot(f, IFFP_IFAREQUEST)(f, &arg, (uint32_t)op);
	}
	struct rnh_t *nh()
	{
		struct rnh_t *out = nullptr;
		struct rt_iff_nhreq_args a = {};
		a.type = RNH_UNICAST;
		a.out = &out;
		return iffp_slot(f, IFFP_NHREQUEST)(f, &a, 0) == 0 ? out : nullptr;
	}
};

struct mbuf *ip_packet(int len)
{
	uint8_t b[256] = { 0x45 };
	be16enc(b + 2, (uint16_t)len);
	b[8] = 64;
	b[9] = 17;
	be32enc(b + 12, 0xc0000201);
	be32enc(b + 16, 0xc0000202);
	return m_devget(reinterpret_cast<char *>(b), len, 0, 0, nullptr);
}

} // namespace

// A point-to-point unit takes inet: its next hop sends behind the
// circuit's header and the unit's LLC/SNAP header, counted on the unit and
// circuit; the family's address answers Inverse ATM ARP; delete leaves no
// family.
KTEST(AtmInet, APointToPointUnitSendsBehindItsCircuitsHeaderAndAnswersWithItsAddress)
{
	lab l;
	P.rx_cell = 0;
	l.ifl->ifl_flags |= ATM_IFL_P2P;
	l.ifd->ifd_media.ifm_mtu = 4482;
	inet_on_unit in;
	KT_ASSERT_EQ(in.add(l), 0);
	KT_ASSERT_TRUE(in.f != nullptr);
	KT_EXPECT_TRUE(iff_find(l.ifl, AF_INET_FAMILY) == in.f);
	KT_EXPECT_EQ(in.f->iff_mtu, 4482u - TXHDR - 8);
	KT_ASSERT_EQ(in.address(IFR_ADD), 0);
	struct rnh_t *nh = in.nh();
	KT_ASSERT_TRUE(nh != nullptr);
	KT_EXPECT_TRUE(in.nh() == nh);   // shared
	KT_EXPECT_EQ(nh->rnh_output(nh, ip_packet(40), 0), 0);
	KT_ASSERT_EQ(P.n, 1);
	constexpr uint8_t snap_ip[8] = { 0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00 };
	KT_EXPECT_EQ(P.len[0], TXHDR + 8 + 40);
	KT_EXPECT_EQ(be32dec(P.cell[0]), l.vc->dn_vc.ifvc_vcdlci);
	KT_EXPECT_EQ(memcmp(P.cell[0] + TXHDR, snap_ip, 8), 0);
	KT_EXPECT_EQ(P.cell[0][TXHDR + 8], 0x45);
	KT_EXPECT_EQ(l.vcount[IFC_OPACKETS], 1u);
	KT_EXPECT_EQ(l.ucount[IFC_OBYTES], (uint64_t)(TXHDR + 8 + 40));

	// the far end asks who this end is
	l.vc->dn_vc.ifvc_flags |= VC_INARP;
	P.rx_hdr = TXHDR + 8;
	uint8_t b[128];
	const int n = inarp(b, 8, 4, 0xc0000202);
	KT_EXPECT_EQ(atm_input(l.ifd, l.frame(b, n)), 0);
	KT_ASSERT_EQ(P.n, 2);
	KT_EXPECT_EQ(P.cell[1][TXHDR + 8 + 8], 4);
	KT_EXPECT_EQ(be32dec(P.cell[1] + TXHDR + 8 + 12), 0xc0000201u);

	KT_EXPECT_EQ(in.address(IFR_DELETE), 0);
	struct iff_config_arg del = {};
	KT_EXPECT_EQ(atm_iffconfig(l.ifd, in.f, IFR_DELETE, &del), 0);
	KT_EXPECT_TRUE(iff_find(l.ifl, AF_INET_FAMILY) == nullptr);
}

// The MPLS family on a point-to-point unit: the device's MTU less 8 and the
// labels' room, a configured one that does not fit refused, none on a
// multipoint unit. A label request on the inet next hop gives one label
// next hop per key whose packets leave behind the circuit's header and
// LLC/SNAP 0x8847 with their labels, counted on the circuit; a request that
// sends no label keeps the inet header; nothing leaves a unit that is down.
// A pop over the inet family goes with it.
KTEST(AtmMpls, LabelledPacketsLeaveBehindTheCircuitsHeaderAndSnap)
{
	lab l;
	P.rx_cell = 0;
	l.ifl->ifl_flags |= ATM_IFL_P2P;
	l.ifd->ifd_media.ifm_mtu = 4482;
	inet_on_unit in;
	KT_ASSERT_EQ(in.add(l), 0);
	KT_ASSERT_EQ(in.address(IFR_ADD), 0);
	struct rnh_t *ip = in.nh();
	KT_ASSERT_TRUE(ip != nullptr);
	uint8_t *push = tagtest::request(TAG_OUTPUT_PUSH1, { { 700 } });
	uint8_t *plain = tagtest::request(TAG_OUTPUT_IP, {});
	struct rnh_t *lnh = nullptr;
	struct rt_iff_nhreq_args na = {};
	na.type = RNH_UNICAST;
	na.tag = push;
	na.out = &lnh;
	KT_EXPECT_EQ(iffp_slot(in.f, IFFP_NHREQUEST)(in.f, &na, 0), ENOENT);   // no MPLS family yet

	struct iff_req r = {};
	r.af = AF_MPLS_FAMILY;
	r.mtu = 4475;
	r.iff_flags = 0x800;
	struct iff_config_arg a = {};
	a.freq = &r;
	a.ifl = l.ifl;
	KT_EXPECT_EQ(atm_iffconfig(l.ifd, nullptr, IFR_ADD, &a), E2BIG);
	KT_EXPECT_TRUE(iff_find(l.ifl, AF_MPLS_FAMILY) == nullptr);
	r.mtu = 0;
	r.iff_flags = 0;
	KT_ASSERT_EQ(atm_iffconfig(l.ifd, nullptr, IFR_ADD, &a), 0);
	struct iff_t *mpls = a.result;
	KT_ASSERT_TRUE(mpls != nullptr && iff_find(l.ifl, AF_MPLS_FAMILY) == mpls);
	KT_EXPECT_EQ(mpls->iff_mtu, 4482u - 8 - 12);

	KT_ASSERT_EQ(iffp_slot(in.f, IFFP_NHREQUEST)(in.f, &na, 0), 0);
	struct rnh_t *again = nullptr;
	na.out = &again;
	KT_ASSERT_EQ(iffp_slot(in.f, IFFP_NHREQUEST)(in.f, &na, 0), 0);
	KT_ASSERT_TRUE(lnh != nullptr && lnh == again && lnh != ip);
	KT_EXPECT_EQ(tag_nh_parent(lnh), ip->rnh_index);

	struct tag_atm_rewrite rw;
	KT_ASSERT_EQ(tag_atm_get_rewr_info(ip, reinterpret_cast<struct tagt *>(push), &rw), 0);
	constexpr uint8_t snap_mpls[8] = { 0xaa, 0xaa, 0x03, 0, 0, 0, 0x88, 0x47 };
	constexpr uint8_t snap_ip[8] = { 0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00 };
	KT_EXPECT_EQ(rw.len, TXHDR + 8);
	KT_EXPECT_EQ(be32dec(rw.header), l.vc->dn_vc.ifvc_vcdlci);
	KT_EXPECT_EQ(memcmp(rw.header + TXHDR, snap_mpls, 8), 0);
	KT_ASSERT_EQ(tag_atm_get_rewr_info(ip, reinterpret_cast<struct tagt *>(plain), &rw), 0);
	KT_EXPECT_EQ(rw.len, TXHDR + 8);
	KT_EXPECT_EQ(memcmp(rw.header + TXHDR, snap_ip, 8), 0);
	KT_EXPECT_EQ(tag_atm_get_rewr_info(ip, nullptr, &rw), -1);

	const uint64_t sent = l.vcount[IFC_OPACKETS];
	KT_ASSERT_EQ(lnh->rnh_output(lnh, ip_packet(40), 0), 0);
	KT_ASSERT_EQ(P.n, 1);
	KT_EXPECT_EQ(P.len[0], TXHDR + 8 + 4 + 40);
	KT_EXPECT_EQ(be32dec(P.cell[0]), l.vc->dn_vc.ifvc_vcdlci);
	KT_EXPECT_EQ(memcmp(P.cell[0] + TXHDR, snap_mpls, 8), 0);
	const auto *shim = reinterpret_cast<const struct tag_shim *>(P.cell[0] + TXHDR + 8);
	KT_EXPECT_EQ(shim_label(shim), 700u);
	KT_EXPECT_TRUE(shim_bos(shim));
	KT_EXPECT_EQ(P.cell[0][TXHDR + 12], 0x45);
	KT_EXPECT_EQ(l.vcount[IFC_OPACKETS], sent + 1);

	l.ifl->ifl_flags |= 0x1;
	KT_EXPECT_EQ(lnh->rnh_output(lnh, ip_packet(40), 0), ENETDOWN);
	l.ifl->ifl_flags &= ~0x1u;
	KT_EXPECT_EQ(P.n, 1);

	struct iff_config_arg del = {};
	KT_EXPECT_EQ(atm_iffconfig(l.ifd, mpls, IFR_DELETE, &del), 0);
	KT_EXPECT_TRUE(iff_find(l.ifl, AF_MPLS_FAMILY) == nullptr);
	// a multipoint unit carries no labels
	l.ifl->ifl_flags &= ~ATM_IFL_P2P;
	KT_EXPECT_EQ(atm_iffconfig(l.ifd, nullptr, IFR_ADD, &a), EOPNOTSUPP);
	l.ifl->ifl_flags |= ATM_IFL_P2P;
	// a pop rides on the inet family and goes with it
	uint8_t *pop = tagtest::request(TAG_OUTPUT_REMOVE, {});
	struct rnh_t *popped = nullptr;
	na.tag = pop;
	na.out = &popped;
	KT_ASSERT_EQ(iffp_slot(in.f, IFFP_NHREQUEST)(in.f, &na, 0), 0);
	KT_ASSERT_TRUE(popped != nullptr && popped->rnh_iff == in.f);
	const uint32_t freed = tag_control_stats[1];
	KT_EXPECT_EQ(in.address(IFR_DELETE), 0);
	KT_EXPECT_EQ(atm_iffconfig(l.ifd, in.f, IFR_DELETE, &del), 0);
	KT_EXPECT_EQ(tag_control_stats[1], freed + 1);
	free(pop, M_TEMP);
	free(push, M_TEMP);
	free(plain, M_TEMP);
}

// Over the inet6 family's next hop only pops: one per key, sending nothing
// itself (the engines send it behind the inet6 header); the resolver takes
// a 128-bit gateway and refuses 32. They go with the family.
KTEST(AtmMpls, Inet6NextHopsTakeOnlyPops)
{
	lab l;
	l.ifl->ifl_flags |= ATM_IFL_P2P;
	l.ifd->ifd_media.ifm_mtu = 4482;
	inet_on_unit in6;
	KT_ASSERT_EQ(in6.add(l, AF_INET6_FAMILY), 0);
	struct rnh_t *ip = in6.nh();
	KT_ASSERT_TRUE(ip != nullptr);
	uint8_t *push = tagtest::request(TAG_OUTPUT_PUSH1, { { 700 } });
	uint8_t *pop = tagtest::request(TAG_OUTPUT_REMOVE, {});
	struct rnh_t *lnh = nullptr, *again = nullptr;
	struct rt_iff_nhreq_args na = {};
	na.type = RNH_UNICAST;
	na.tag = push;
	na.out = &lnh;
	KT_EXPECT_EQ(iffp_slot(in6.f, IFFP_NHREQUEST)(in6.f, &na, 0), EOPNOTSUPP);
	KT_EXPECT_TRUE(lnh == nullptr);
	na.tag = pop;
	KT_ASSERT_EQ(iffp_slot(in6.f, IFFP_NHREQUEST)(in6.f, &na, 0), 0);
	na.out = &again;
	KT_ASSERT_EQ(iffp_slot(in6.f, IFFP_NHREQUEST)(in6.f, &na, 0), 0);
	KT_ASSERT_TRUE(lnh != nullptr && lnh == again && lnh != ip);
	KT_EXPECT_TRUE(lnh->rnh_output == discard_output);
	KT_EXPECT_EQ(tag_nh_parent(lnh), ip->rnh_index);
	// it keeps the circuit's inet6 header and key for the engines
	uint8_t want[64] = {};
	struct iff_rewrite_args ra = { ip, want, sizeof(want) };
	const int wlen = iffp_slot(in6.f, IFFP_GETREWRITE)(in6.f, &ra, 0);
	KT_EXPECT_TRUE(wlen > 0);
	uint32_t len = 0, key = 0;
	const uint8_t *rw = tag_atm_nh_rewrite_v6(lnh, &len, &key);
	KT_ASSERT_TRUE(rw != nullptr);
	KT_EXPECT_EQ(len, (uint32_t)wlen);
	KT_EXPECT_EQ(memcmp(rw, want, len), 0);
	auto *vc = reinterpret_cast<struct vpci_node *>(ifvc_findnext(l.ifl, nullptr));
	KT_ASSERT_TRUE(vc != nullptr);
	KT_EXPECT_EQ(key, vc->dn_vc.ifvc_vcdlci);

	iff_proc_t resolve = iffp_slot(in6.f, IFFP_NHRESOLVE);
	KT_ASSERT_TRUE(resolve != nullptr);
	const struct in6_addr gw = tagtest::v6_addr(2);
	uint8_t *pop_tag = tagtest::request(TAG_OUTPUT_REMOVE_TAG, {});
	struct rnh_t *r = nullptr;
	struct rt_iff_resolve_args a = { nullptr, ip, 32, gw.s6_addr, &r, pop_tag, 0 };
	KT_EXPECT_EQ(resolve(in6.f, &a, 0), EINVAL);
	a.plen = 128;
	KT_ASSERT_EQ(resolve(in6.f, &a, 0), 0);
	KT_ASSERT_TRUE(r != nullptr && r != lnh && r->rnh_addr != nullptr);
	KT_EXPECT_EQ(r->rnh_addr[0], 28);
	KT_EXPECT_EQ(r->rnh_addr[1], 28);
	KT_EXPECT_EQ(memcmp(r->rnh_addr + 8, gw.s6_addr, 16), 0);

	const uint32_t freed = tag_control_stats[1];
	struct iff_config_arg del = {};
	KT_EXPECT_EQ(atm_iffconfig(l.ifd, in6.f, IFR_DELETE, &del), 0);
	KT_EXPECT_EQ(tag_control_stats[1], freed + 2);
	free(push, M_TEMP);
	free(pop, M_TEMP);
	free(pop_tag, M_TEMP);
}

// inet6 on a point-to-point unit sends behind the IPv6 SNAP header.
KTEST(AtmInet, Inet6OnAPointToPointUnitSendsBehindItsHeader)
{
	{
		lab l(ATM_ENCAPS_NLPID);
		l.ifl->ifl_flags |= ATM_IFL_P2P;
		l.ifd->ifd_media.ifm_mtu = 4482;
		inet_on_unit in6;
		KT_ASSERT_EQ(in6.add(l, AF_INET6_FAMILY), 0);
		KT_EXPECT_EQ(in6.f->iff_mtu, 4470u);   // a 4482-byte port carries 4470
		struct rnh_t *nh = in6.nh();
		KT_ASSERT_TRUE(nh != nullptr);
		uint8_t b[48] = { 0x60 };
		be16enc(b + 4, 8);
		b[6] = 17;
		b[7] = 64;
		KT_EXPECT_EQ(nh->rnh_output(nh, m_devget(reinterpret_cast<char *>(b), 48, 0, 0, nullptr), 0), 0);
		KT_ASSERT_EQ(P.n, 1);
		constexpr uint8_t nlpid6[4] = { 0xfe, 0xfe, 0x03, 0x8e };
		KT_EXPECT_EQ(memcmp(P.cell[0] + TXHDR, nlpid6, 4), 0);
		struct iff_config_arg a = {};
		KT_EXPECT_EQ(atm_iffconfig(l.ifd, in6.f, IFR_DELETE, &a), 0);
	}
}

// A multipoint unit's host sends behind its own circuit's header, not the
// unit's; its route's delete closes the circuit and later packets to it
// meet the subnet's reject.
KTEST(AtmInet, AMultipointHostSendsOnItsOwnCircuit)
{
	lab l;
	l.ifd->ifd_media.ifm_mtu = 4482;
	inet_on_unit in;
	KT_ASSERT_EQ(in.add(l), 0);
	KT_ASSERT_EQ(in.address(IFR_ADD), 0);
	struct rtb *rtb = in_atm_table(in.f);
	KT_ASSERT_TRUE(rtb != nullptr);
	// VPI 1, VCI 64
	uint8_t sdl[16] = { 16, 18 };
	sdl[10] = 4;
	be32enc(sdl + 12, 0x00010040);
	uint8_t host[4];
	be32enc(host, 0xc0000207);
	struct rtentry *rt = nullptr;
	struct rt_iff_route_args a = { rtb, RT_OP_ADD, 32, host, RTT_IFDEST, l.ifl->ifl_index, RNH_UNICAST, 0, sdl, &rt,
		0, 0 };
	KT_ASSERT_EQ(in_atm_rtrequest(in.f, &a, 0), 0);
	KT_ASSERT_TRUE(rt != nullptr && rt->rt_nh != nullptr);
	struct rnh_t *nh = rt->rt_nh;
	struct vpci_node *vc = in_atm_mpt_vc(nh);
	KT_ASSERT_TRUE(vc != nullptr);
	KT_EXPECT_EQ(vc->dn_vc.ifvc_vcdlci, 0x00010040u);
	KT_EXPECT_TRUE(vc->vn_nh == nh);
	vc->dn_txhdr_len = TXHDR;   // the port's part, as for the fixture's own circuits
	KT_EXPECT_EQ(nh->rnh_output(nh, ip_packet(40), 0), 0);
	KT_ASSERT_EQ(P.n, 1);
	KT_EXPECT_EQ(be32dec(P.cell[0]), 0x00010040u);
	constexpr uint8_t snap_ip[8] = { 0xaa, 0xaa, 0x03, 0, 0, 0, 0x08, 0x00 };
	KT_EXPECT_EQ(memcmp(P.cell[0] + TXHDR, snap_ip, 8), 0);
	// Rewrite kind 3: the stored address, grown by the three replication
	// records, record 0 written in.
	struct iff_rewrite_args g = { nh, nullptr, 0 };
	iff_proc_t rw = iffp_slot(in.f, IFFP_GETREWRITE);
	KT_EXPECT_EQ(rw(in.f, &g, 3), 16 + 24);
	uint8_t stored[256] = {};
	g.buf = stored;
	g.cap = sizeof stored;
	KT_ASSERT_EQ(rw(in.f, &g, 3), 16 + 24);
	KT_EXPECT_EQ(stored[1], 18);
	KT_EXPECT_EQ(stored[2], 18);
	KT_EXPECT_EQ(stored[11], 24);
	KT_EXPECT_EQ(be32dec(stored + 12), 0x00010040u);
	// The stored address's limit: 176 bytes become 200, 177 are too many.
	{
		uint8_t big[177] = { 176, 18 };
		big[10] = 164;
		be32enc(big + 12, 0x00010041);
		uint8_t h[4];
		be32enc(h, 0xc0000209);
		struct rt_iff_route_args b = a;
		b.prefix = h;
		b.gateway = big;
		KT_EXPECT_EQ(in_atm_rtrequest(in.f, &b, 0), 0);
		struct iff_rewrite_args gb = { b.out != nullptr && *b.out != nullptr ? (*b.out)->rt_nh : nullptr, nullptr, 0 };
		KT_EXPECT_EQ(gb.nh != nullptr ? rw(in.f, &gb, 3) : -1, 200);
		b.op = RT_OP_DELETE;
		KT_EXPECT_EQ(in_atm_rtrequest(in.f, &b, 0), 0);
		big[0] = 177;
		big[11] = 1;
		b.op = RT_OP_ADD;
		KT_EXPECT_EQ(in_atm_rtrequest(in.f, &b, 0), E2BIG);
		KT_EXPECT_TRUE(vpci_node_from_vpci_tree(l.ifl, htobe32_k(0x00010041)) == nullptr);
	}
	// A change of parameters keeps the circuit; one of its type of service
	// (the shaping type) opens it anew.
	{
		uint8_t withinfo[176] = { 176, 18 };
		withinfo[10] = 164;
		be32enc(withinfo + 12, 0x00010040);
		vpci_info vi = {};
		vi.attr9 = 300;   // the EPD threshold
		memcpy(withinfo + 16, &vi, sizeof vi);
		struct rt_iff_route_args c = a;
		c.op = RT_OP_CHANGE;
		c.gateway = withinfo;
		const uint32_t cookie = vc->dn_cookie;
		KT_EXPECT_EQ(in_atm_rtrequest(in.f, &c, 0), 0);
		KT_EXPECT_TRUE(in_atm_mpt_vc(nh) == vc);
		KT_EXPECT_EQ(vc->dn_cookie, cookie);
		vi.shape.tos = 2;
		vi.shape.sustain = 1000;
		memcpy(withinfo + 16, &vi, sizeof vi);
		KT_EXPECT_EQ(in_atm_rtrequest(in.f, &c, 0), 0);
		vc = in_atm_mpt_vc(nh);
		KT_ASSERT_TRUE(vc != nullptr && vc->dn_info != nullptr);
		KT_EXPECT_EQ(vc->dn_info->shape.tos, 2);
		KT_EXPECT_TRUE(vc->vn_nh == nh);
		vc->dn_txhdr_len = TXHDR;
	}
	// A circuit index the port hands out twice (VPI 2, VCI 64 here) fails
	// the second host, which leaves nothing behind.
	uint8_t sdl2[16];
	memcpy(sdl2, sdl, sizeof sdl2);
	be32enc(sdl2 + 12, 0x00020040);
	uint8_t host2[4];
	be32enc(host2, 0xc0000208);
	struct rt_iff_route_args a2 = a;
	a2.prefix = host2;
	a2.gateway = sdl2;
	KT_EXPECT_EQ(in_atm_rtrequest(in.f, &a2, 0), EADDRINUSE);
	KT_EXPECT_TRUE(vpci_node_from_vpci_tree(l.ifl, htobe32_k(0x00020040)) == nullptr);
	a2.op = RT_OP_DELETE;
	KT_EXPECT_EQ(in_atm_rtrequest(in.f, &a2, 0), ENOENT);
	a.op = RT_OP_DELETE;
	KT_EXPECT_EQ(in_atm_rtrequest(in.f, &a, 0), 0);
	KT_EXPECT_TRUE(vpci_node_from_vpci_tree(l.ifl, htobe32_k(0x00010040)) == nullptr);
	KT_EXPECT_EQ(in_atm_rtrequest(in.f, &a, 0), ENOENT);
	KT_EXPECT_EQ(in.address(IFR_DELETE), 0);
	struct iff_config_arg c = {};
	KT_EXPECT_EQ(atm_iffconfig(l.ifd, in.f, IFR_DELETE, &c), 0);
}

namespace {

// Ethernet over ATM: a unit of encapsulation 41 whose device has a MAC
// address, its inet family made through the media's configuration, and a
// neighbour 192.0.2.7 put in ARP's table with its MAC.
const uint8_t eoa_our_mac[6] = { 0x02, 0x00, 0x5e, 0x10, 0x00, 0x01 };
const uint8_t eoa_nbr_mac[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };

struct eoa_lab {
	lab l{ ATM_ENCAPS_ETHER_LLC };
	inet_on_unit in;
	uint8_t dev_sdl[20] = {};
	explicit eoa_lab(uint32_t caps = 0, int pad = 0, uint32_t dev_mtu = 4482)
	{
		P.caps = caps;
		P.pad = pad;
		l.ifl->ifl_flags |= ATM_IFL_P2P;
		l.ifd->ifd_media.ifm_mtu = dev_mtu;
		sdl(dev_sdl, eoa_our_mac);
		l.ifd->ifd_addr = dev_sdl;
	}
	bool addressed = false;
	~eoa_lab()
	{
		if (addressed)
			(void)in.address(IFR_DELETE);
		if (in.f != nullptr) {
			struct iff_config_arg a = {};
			(void)atm_iffconfig(l.ifd, in.f, IFR_DELETE, &a);
		}
		l.ifd->ifd_addr = nullptr;
	}
	// A link-level address of mac (type 6, no name).
	static void sdl(uint8_t *b, const uint8_t *mac)
	{
		memset(b, 0, 20);
		auto *s = reinterpret_cast<struct ether_sdl *>(b);
		s->sdl_len = ETHER_SDL_MIN;
		s->sdl_family = ETHER_SDL_FAMILY;
		s->sdl_type = 6;
		s->sdl_alen = 6;
		memcpy(b + sizeof(struct ether_sdl), mac, 6);
	}
	// The neighbour's entry, resolved to mac.
	struct arpnh *neighbour(const uint8_t *mac = eoa_nbr_mac)
	{
		uint8_t l2[20], k[4];
		sdl(l2, mac);
		be32enc(k, 0xc0000207);
		struct rtentry *rt = nullptr;
		struct rtb *rtb = rt_table_get(AF_INET_FAMILY, 0);
		if (arp_rtrequest(rtb, RT_OP_ADD, 32, k, RTT_IFDEST, l.ifl->ifl_index, RNH_UNICAST, 0, l2, &rt) != 0 ||
		    rt == nullptr)
			return nullptr;
		return arp_is_entry(rt->rt_nh) ? arpnh_of(rt->rt_nh) : nullptr;
	}
};

struct mbuf *group_packet(uint32_t group)
{
	struct mbuf *m = ip_packet(40);
	uint8_t g[4];
	be32enc(g, group);
	m_copyback(m, 16, 4, g);
	return m;
}

} // namespace

// The family on an Ethernet-over-ATM unit: ARP's next hops, a neighbour's
// frame behind the circuit's header and the bridged LLC header, then the
// Ethernet header from the device's address; counted on unit and circuit.
KTEST(AtmEoa, ANeighboursFrameIsTheCircuitHeaderTheBridgedLlcAndTheEthernetHeader)
{
	eoa_lab e;
	KT_ASSERT_EQ(e.in.add(e.l), 0);
	KT_ASSERT_TRUE(e.in.f != nullptr);
	KT_EXPECT_TRUE(e.in.f->iff_procs == &in_atm_eoa_linkprocs);
	KT_EXPECT_EQ(e.in.f->iff_mtu, 1500u);   // a 4482-byte device
	KT_ASSERT_EQ(e.in.address(IFR_ADD), 0);
	e.addressed = true;
	struct arpnh *an = e.neighbour();
	KT_ASSERT_TRUE(an != nullptr);
	KT_ASSERT_EQ(an->an_l2len, TXHDR + 10 + 14);
	KT_EXPECT_EQ(an->an_mac_offset, TXHDR + 10);

	// (the address's announcement went before)
	P.n = 0;
	const uint64_t vc_before = e.l.vcount[IFC_OPACKETS], unit_before = e.l.ucount[IFC_OBYTES];
	KT_EXPECT_EQ(an->an_rnh.rnh_output(&an->an_rnh, ip_packet(40), 0), 0);
	KT_ASSERT_EQ(P.n, 1);
	const uint8_t *f = P.cell[0];
	KT_EXPECT_EQ(P.len[0], TXHDR + 10 + 14 + 40);
	KT_EXPECT_EQ(be32dec(f), e.l.vc->dn_vc.ifvc_vcdlci);
	constexpr uint8_t llc[10] = { 0xaa, 0xaa, 0x03, 0x00, 0x80, 0xc2, 0x00, 0x07, 0x00, 0x00 };
	KT_EXPECT_EQ(memcmp(f + TXHDR, llc, 10), 0);
	KT_EXPECT_EQ(memcmp(f + TXHDR + 10, eoa_nbr_mac, 6), 0);
	KT_EXPECT_EQ(memcmp(f + TXHDR + 16, eoa_our_mac, 6), 0);
	KT_EXPECT_EQ(be16dec(f + TXHDR + 22), 0x0800);
	KT_EXPECT_EQ(f[TXHDR + 24], 0x45);
	KT_EXPECT_EQ(P.fwdidx[0], e.l.ifl->ifl_index);
	KT_EXPECT_EQ(e.l.vcount[IFC_OPACKETS] - vc_before, 1u);
	KT_EXPECT_EQ(e.l.ucount[IFC_OBYTES] - unit_before, (uint64_t)(TXHDR + 24 + 40));

	// the same MAC again changes nothing; another overwrites the destination
	struct in_ether_setrewrite_args s = { &an->an_rnh, eoa_nbr_mac, e.l.ifd, nullptr, 0 };
	KT_EXPECT_EQ(in_atm_eoa_setrewrite(e.in.f, &s, 0), 0);
	const uint8_t moved[6] = { 0x02, 0x66, 0x77, 0x88, 0x99, 0xaa };
	s.lladdr = moved;
	KT_EXPECT_EQ(in_atm_eoa_setrewrite(e.in.f, &s, 0), 1);
	KT_EXPECT_EQ(memcmp(an->an_l2rewrite + TXHDR + 10, moved, 6), 0);
	KT_EXPECT_EQ(memcmp(an->an_l2rewrite + TXHDR + 16, eoa_our_mac, 6), 0);

	// the replication rewrite: a link-level address holding the MAC
	uint8_t repl[ETHER_REPL_MAX] = {};
	struct iff_rewrite_args g = { &an->an_rnh, repl, sizeof(repl) };
	KT_EXPECT_EQ(in_atm_eoa_getrewrite(e.in.f, &g, 3), 18);
	KT_EXPECT_EQ(repl[0], 18);
	KT_EXPECT_EQ(repl[1], 18);
	KT_EXPECT_EQ(memcmp(repl + 12, moved, 6), 0);
	KT_EXPECT_EQ(in_atm_eoa_arpoffset(e.in.f, nullptr, 0), 24);
}

// Group, ARP and raw frames: the destination each gets, the ether type,
// and the refusals (a no-multicast unit, a link-address list whose record
// does not start with the word 1).
KTEST(AtmEoa, GroupArpAndRawFramesAndTheirRefusals)
{
	eoa_lab e;
	KT_ASSERT_EQ(e.in.add(e.l), 0);
	struct row {
		const char *what;
		uint32_t group;
		uint8_t mac[6];
	} rows[] = {
		{ "224.1.2.3", 0xe0010203, { 0x01, 0x00, 0x5e, 0x01, 0x02, 0x03 } },
		{ "239.129.2.3", 0xef810203, { 0x01, 0x00, 0x5e, 0x01, 0x02, 0x03 } },
	};
	for (const row &r : rows) {
		P.n = 0;
		struct iffp_moutput_args a = { group_packet(r.group), nullptr };
		ROW_EQ(in_atm_eoa_moutput(e.in.f, &a, 0), 0);
		ROW_EQ(P.n, 1);
		ROW_EQ(memcmp(P.cell[0] + TXHDR + 10, r.mac, 6), 0);
		ROW_EQ(be16dec(P.cell[0] + TXHDR + 22), 0x0800);
	}

	P.n = 0;
	uint8_t arp[28] = { 0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01 };
	struct iffp_arpoutput_args q = { m_devget(reinterpret_cast<char *>(arp), 28, 0, 0, nullptr), 14, nullptr };
	KT_EXPECT_EQ(in_atm_eoa_arpoutput(e.in.f, &q, 0), 0);
	KT_ASSERT_EQ(P.n, 1);
	constexpr uint8_t bcast[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };
	KT_EXPECT_EQ(memcmp(P.cell[0] + TXHDR + 10, bcast, 6), 0);
	KT_EXPECT_EQ(memcmp(P.cell[0] + TXHDR + 16, eoa_our_mac, 6), 0);
	KT_EXPECT_EQ(be16dec(P.cell[0] + TXHDR + 22), 0x0806);
	KT_EXPECT_EQ(P.len[0], TXHDR + 24 + 28);
	// a reply goes to the asker
	struct iffp_arpoutput_args rep = { m_devget(reinterpret_cast<char *>(arp), 28, 0, 0, nullptr), 14, eoa_nbr_mac };
	KT_EXPECT_EQ(in_atm_eoa_arpoutput(e.in.f, &rep, 0), 0);
	KT_ASSERT_EQ(P.n, 2);
	KT_EXPECT_EQ(memcmp(P.cell[1] + TXHDR + 10, eoa_nbr_mac, 6), 0);

	// raw output to the last record's address; a bad record refuses
	uint8_t list[2 * IN_RAW_LLREC_LEN] = {};
	const uint32_t one = 1;
	memcpy(list, &one, 4);
	memcpy(list + IN_RAW_LLREC_LEN, &one, 4);
	memcpy(list + IN_RAW_LLREC_LEN + IN_RAW_LLREC_DST, eoa_nbr_mac, 6);
	P.n = 0;
	struct iffp_rawoutput_args raw = { ip_packet(40), sizeof(list), list };
	KT_EXPECT_EQ(in_atm_eoa_rawoutput(e.in.f, &raw, 0), 0);
	KT_ASSERT_EQ(P.n, 1);
	KT_EXPECT_EQ(memcmp(P.cell[0] + TXHDR + 10, eoa_nbr_mac, 6), 0);
	struct row2 {
		const char *what;
		uint32_t len;
		uint32_t first;
	} bad[] = { { "a record not starting with 1", sizeof(list), 2 }, { "an empty list", 0, 1 },
		{ "a partial record", IN_RAW_LLREC_LEN + 4, 1 } };
	for (const row2 &b : bad) {
		const row r = { b.what, 0, {} };
		memcpy(list, &b.first, 4);
		struct iffp_rawoutput_args x = { ip_packet(40), b.len, list };
		ROW_EQ(in_atm_eoa_rawoutput(e.in.f, &x, 0), EINVAL);
	}
	KT_EXPECT_EQ(P.n, 1);

	e.l.ifl->ifl_flags |= 0x40;   // no multicast
	struct iffp_moutput_args a = { group_packet(0xe0010203), nullptr };
	KT_EXPECT_EQ(in_atm_eoa_moutput(e.in.f, &a, 0), EPROTONOSUPPORT);
	KT_EXPECT_EQ(P.n, 1);
}

// A port that writes the LLC header itself: the link header is the
// circuit's header and the 14 Ethernet bytes; one with padding has zero
// bytes behind its header and the LLC header behind them; the MTU of a
// device of another size is its MTU less that overhead.
KTEST(AtmEoa, TheLinkHeaderFollowsThePortsLlcCapabilityAndPadding)
{
	struct row {
		const char *what;
		uint32_t caps;
		int pad;
		int l2len;
		int llc_at;   // -1: no LLC header in the frame
	} rows[] = {
		{ "port writes the LLC", ATM_CAP_EOA_LLC, 0, TXHDR + 14, -1 },
		{ "plain", 0, 0, TXHDR + 10 + 14, TXHDR },
		{ "two bytes of padding", 0, 2, TXHDR + 2 + 10 + 14, TXHDR + 2 },
	};
	for (const row &r : rows) {
		eoa_lab e(r.caps, r.pad, 9180);
		ROW_EQ(e.in.add(e.l), 0);
		if (e.in.f == nullptr)
			continue;
		ROW_EQ(in_atm_eoa_getl2len(e.in.f, nullptr, 0), r.l2len);
		ROW_EQ(e.in.f->iff_mtu, (uint32_t)(9180 - r.l2len));
		struct iffp_moutput_args a = { group_packet(0xe0010203), nullptr };
		ROW_EQ(in_atm_eoa_moutput(e.in.f, &a, 0), 0);
		ROW_EQ(P.len[0], r.l2len + 40);
		const uint8_t *f = P.cell[0];
		ROW_EQ(f[r.l2len - 14], 0x01);
		ROW_EQ(be16dec(f + r.l2len - 2), 0x0800);
		if (r.llc_at >= 0) {
			ROW_EQ(f[r.llc_at], 0xaa);
			ROW_EQ(f[r.llc_at + 5], 0xc2);
		}
		for (int i = 0; i < r.pad; i++)
			ROW_EQ(f[TXHDR + i], 0);
	}
}

// An ARP request arriving on the unit's circuit behind the bridged header
// is answered on the circuit: the asker's MAC as destination, the port's
// as source, type 08 06, the family's address as sender.
KTEST(AtmEoa, AnArpRequestFromTheCircuitIsAnsweredOnIt)
{
	eoa_lab e;
	KT_ASSERT_EQ(e.in.add(e.l), 0);
	KT_ASSERT_EQ(e.in.address(IFR_ADD), 0);
	e.addressed = true;
	P.n = 0;
	uint8_t b[10 + 14 + 28] = { 0xaa, 0xaa, 0x03, 0x00, 0x80, 0xc2, 0x00, 0x07, 0x00, 0x00 };
	memset(b + 10, 0xff, 6);
	memcpy(b + 16, eoa_nbr_mac, 6);
	be16enc(b + 22, 0x0806);
	uint8_t *a = b + 24;
	be16enc(a, 1);
	be16enc(a + 2, 0x0800);
	a[4] = 6;
	a[5] = 4;
	be16enc(a + 6, 1);
	memcpy(a + 8, eoa_nbr_mac, 6);
	be32enc(a + 14, 0xc0000207);
	be32enc(a + 24, 0xc0000201);
	KT_ASSERT_EQ(atm_input(e.l.ifd, e.l.frame(b, sizeof(b))), 0);
	arpintr(nullptr);
	KT_ASSERT_EQ(P.n, 1);
	const uint8_t *f = P.cell[0];
	KT_EXPECT_EQ(be32dec(f), e.l.vc->dn_vc.ifvc_vcdlci);
	KT_EXPECT_EQ(f[TXHDR], 0xaa);
	KT_EXPECT_EQ(memcmp(f + TXHDR + 10, eoa_nbr_mac, 6), 0);
	KT_EXPECT_EQ(memcmp(f + TXHDR + 16, eoa_our_mac, 6), 0);
	KT_EXPECT_EQ(be16dec(f + TXHDR + 22), 0x0806);
	KT_EXPECT_EQ(be16dec(f + TXHDR + 24 + 6), 2);   // a reply
	KT_EXPECT_EQ(memcmp(f + TXHDR + 24 + 8, eoa_our_mac, 6), 0);
	KT_EXPECT_EQ(be32dec(f + TXHDR + 24 + 14), 0xc0000201u);
	KT_EXPECT_EQ(memcmp(f + TXHDR + 24 + 18, eoa_nbr_mac, 6), 0);
}

// A new circuit header (unit change bit 0x2) reaches the resolved entries'
// rewrites, their Ethernet headers kept; other changes leave them.
KTEST(AtmEoa, ACircuitHeaderChangeReachesTheEntries)
{
	eoa_lab e;
	KT_ASSERT_EQ(e.in.add(e.l), 0);
	KT_ASSERT_EQ(e.in.address(IFR_ADD), 0);
	e.addressed = true;
	struct arpnh *an = e.neighbour();
	KT_ASSERT_TRUE(an != nullptr);
	const uint32_t was = e.l.vc->dn_vc.ifvc_vcdlci;
	e.l.vc->dn_vc.ifvc_vcdlci = was + 1;   // the port now writes another header
	struct iffp_ifchange_args c = {};
	KT_EXPECT_EQ(in_atm_eoa_ifchange(e.in.f, &c, 0x1), 0);
	KT_EXPECT_EQ(be32dec(an->an_l2rewrite), was);
	KT_EXPECT_EQ(in_atm_eoa_ifchange(e.in.f, &c, 0x2), 0);
	KT_EXPECT_EQ(be32dec(an->an_l2rewrite), was + 1);
	KT_EXPECT_EQ(an->an_l2len, TXHDR + 10 + 14);
	KT_EXPECT_EQ(an->an_l2rewrite[TXHDR], 0xaa);
	KT_EXPECT_EQ(memcmp(an->an_l2rewrite + TXHDR + 10, eoa_nbr_mac, 6), 0);
	KT_EXPECT_EQ(memcmp(an->an_l2rewrite + TXHDR + 16, eoa_our_mac, 6), 0);
	e.l.vc->dn_vc.ifvc_vcdlci = was;
	KT_EXPECT_EQ(in_atm_eoa_ifchange(e.in.f, &c, 0x2), 0);
	KT_EXPECT_EQ(be32dec(an->an_l2rewrite), was);
}

namespace {

// An IPv6 packet to dst (16 bytes), 48 bytes long.
struct mbuf *ip6_packet(const uint8_t *dst)
{
	uint8_t b[48] = { 0x60 };
	be16enc(b + 4, 8);
	b[6] = 17;
	b[7] = 64;
	b[8] = 0xfe;
	b[9] = 0x80;
	b[23] = 1;
	memcpy(b + 24, dst, 16);
	return m_devget(reinterpret_cast<char *>(b), sizeof(b), 0, 0, nullptr);
}

// The family's address 2001:db8::1/64 and its neighbour 2001:db8::7 at
// the neighbour's MAC: the neighbour's route in *rt; the errno.
const uint8_t eoa6_peer[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7 };

int eoa6_neighbour(eoa_lab &e, struct iff_t *f, struct rtentry **rt)
{
	struct in6_ifareq ar = {};
	ar.llen = 128;
	const uint8_t mine[16] = { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
	memcpy(ar.local.s6_addr, mine, 16);
	ar.dlen = 64;
	memcpy(ar.dst.s6_addr, mine, 8);
	struct ifa_t *ifa = nullptr;
	if (int err = in6_ether_ifa_add(f, &ar, &ifa))
		return err;
	uint8_t gw[20];
	eoa_lab::sdl(gw, eoa_nbr_mac);
	return nd6_rtrequest(rt_table_get(AF_INET6_FAMILY, 0), RT_OP_ADD, 128, eoa6_peer, RTT_IFDEST, e.l.ifl->ifl_index,
	    RNH_UNICAST, ND6_NHF_PERM, gw, rt);
}

} // namespace

// inet6 on an Ethernet-over-ATM unit: neighbour discovery's table; group,
// ND and neighbours' frames behind the circuit's header and the bridged
// LLC header with their Ethernet header from the device's address, the
// neighbour's header made when asked; a no-multicast unit refuses group
// frames.
KTEST(AtmEoa, Inet6FramesBehindTheCircuitHeaderAndTheBridgedLlc)
{
	eoa_lab e;
	KT_ASSERT_EQ(e.in.add(e.l, AF_INET6_FAMILY), 0);
	KT_ASSERT_TRUE(e.in.f != nullptr);
	struct iff_t *f = e.in.f;
	KT_EXPECT_TRUE(f->iff_procs == &in6_atm_ether_linkprocs);
	KT_EXPECT_EQ(f->iff_mtu, 1500u);   // a 4482-byte device
	constexpr uint8_t llc[10] = { 0xaa, 0xaa, 0x03, 0x00, 0x80, 0xc2, 0x00, 0x07, 0x00, 0x00 };
	const uint8_t group[16] = { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0x00, 0x12, 0x34 };
	const uint8_t lladdr[16] = { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55 };
	const uint8_t allnodes[6] = { 0x33, 0x33, 0, 0, 0, 1 };
	struct frame_case {
		const char *what;
		int how;                 // 0 group output, 1 ND output to dst, 2 ND output to none
		const uint8_t *dst;
		uint8_t mac[6];
	} cases[] = {
		{ "group", 0, group, { 0x33, 0x33, 0xff, 0x00, 0x12, 0x34 } },
		{ "ND to a link-local neighbour", 1, lladdr, { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 } },
		{ "ND to all nodes", 2, nullptr, {} },
	};
	memcpy(cases[2].mac, allnodes, 6);
	for (const frame_case &c : cases) {
		P.n = 0;
		struct mbuf *m = ip6_packet(c.dst != nullptr ? c.dst : group);
		int e2;
		if (c.how == 0) {
			struct iffp_moutput_args a = { m, nullptr };
			e2 = iffp_slot(f, IFFP_MOUTPUT)(f, &a, 0);
		} else {
			struct in6_addr d = {};
			if (c.dst != nullptr)
				memcpy(d.s6_addr, c.dst, 16);
			struct iffp6_ndoutput_args a = { e.l.ifl, m, 0, nullptr, c.dst != nullptr ? &d : nullptr };
			e2 = iffp6_slot(f, IFFP6_NDOUTPUT)(f, &a, 0);
		}
		KT_EXPECT_EQ(e2, 0);
		KT_ASSERT_EQ(P.n, 1);
		const uint8_t *fr = P.cell[0];
		KT_EXPECT_EQ(P.len[0], TXHDR + 10 + 14 + 48);
		KT_EXPECT_EQ(be32dec(fr), e.l.vc->dn_vc.ifvc_vcdlci);
		KT_EXPECT_EQ(memcmp(fr + TXHDR, llc, 10), 0);
		KT_EXPECT_EQ(memcmp(fr + TXHDR + 10, c.mac, 6), 0);
		KT_EXPECT_EQ(memcmp(fr + TXHDR + 16, eoa_our_mac, 6), 0);
		KT_EXPECT_EQ(be16dec(fr + TXHDR + 22), 0x86dd);
		KT_EXPECT_EQ(fr[TXHDR + 24], 0x60);
		KT_EXPECT_EQ(P.fwdidx[0], e.l.ifl->ifl_index);
	}
	KT_EXPECT_EQ(iffp6_slot(f, IFFP6_GETL2LEN)(f, nullptr, 0), TXHDR + 10 + 14);

	// a neighbour on the family's subnet: its header made when asked, its
	// packets behind it
	const uint8_t *peer = eoa6_peer;
	struct rtentry *rt = nullptr;
	const int made = eoa6_neighbour(e, f, &rt);
	KT_EXPECT_EQ(made, 0);
	if (made == 0 && rt != nullptr && nd6_is_entry(rt->rt_nh)) {
		uint8_t h[64] = {};
		struct iff_rewrite_args g = { rt->rt_nh, h, sizeof(h) };
		KT_EXPECT_EQ(iffp_slot(f, IFFP_GETREWRITE)(f, &g, 0), TXHDR + 10 + 14);
		KT_EXPECT_EQ(memcmp(h + TXHDR, llc, 10), 0);
		KT_EXPECT_EQ(memcmp(h + TXHDR + 10, eoa_nbr_mac, 6), 0);
		KT_EXPECT_EQ(be16dec(h + TXHDR + 22), 0x86dd);
		P.n = 0;
		struct iffp_output_args o = { rt->rt_nh, ip6_packet(peer) };
		KT_EXPECT_EQ(iffp6_slot(f, IFFP6_OUTPUT)(f, &o, 0), 0);
		KT_ASSERT_EQ(P.n, 1);
		KT_EXPECT_EQ(memcmp(P.cell[0] + TXHDR + 10, eoa_nbr_mac, 6), 0);
		(void)nd6_rtrequest(rt_table_get(AF_INET6_FAMILY, 0), RT_OP_DELETE, 128, peer, RTT_IFDEST,
		    e.l.ifl->ifl_index, RNH_UNICAST, 0, nullptr, nullptr);
	} else {
		KT_EXPECT_TRUE(false);   // the neighbour could not be made
	}

	e.l.ifl->ifl_flags |= 0x40;
	P.n = 0;
	struct iffp_moutput_args a = { ip6_packet(group), nullptr };
	KT_EXPECT_EQ(iffp_slot(f, IFFP_MOUTPUT)(f, &a, 0), EPROTONOSUPPORT);
	KT_EXPECT_EQ(P.n, 0);
	e.l.ifl->ifl_flags &= ~0x40u;
}

namespace {

int (*real_ifstate_change)(struct rnh_t *, uint32_t, int);
struct rnh_t *announced;
int announcements;

int count_announcement(struct rnh_t *nh, uint32_t mask, int mode)
{
	announced = nh;
	announcements++;
	return real_ifstate_change(nh, mask, mode);
}

} // namespace

// inet6 on an Ethernet-over-ATM unit: a neighbour's new MAC is logged as
// the entry is overwritten (the same MAC again is not); a new circuit
// header (unit change bit 0x2) is announced for each neighbour, whose
// header is then made with it; the link header's length counts the
// port's padding; the offsets of the destination MAC.
KTEST(AtmEoa, Inet6NeighboursFollowTheCircuitHeaderAndTheirMac)
{
	eoa_lab e(0, 2);
	KT_ASSERT_EQ(e.in.add(e.l, AF_INET6_FAMILY), 0);
	struct iff_t *f = e.in.f;
	KT_EXPECT_EQ(iffp6_slot(f, IFFP6_GETL2LEN)(f, nullptr, 0), TXHDR + 2 + 10 + 14);
	KT_EXPECT_EQ(in6_get_dest_addr_offset(e.l.ifl), (uint32_t)(TXHDR + 2 + 10));
	KT_EXPECT_EQ(in6_get_eoa_llc_hdr_len(e.l.ifd), 24u);
	P.caps = ATM_CAP_EOA_LLC;
	KT_EXPECT_EQ(in6_get_eoa_llc_hdr_len(e.l.ifd), 14u);
	KT_EXPECT_EQ(in6_get_dest_addr_offset(e.l.ifl), (uint32_t)(TXHDR + 2));
	P.caps = 0;
	const uint8_t *peer = eoa6_peer;
	struct rtentry *rt = nullptr;
	KT_ASSERT_EQ(eoa6_neighbour(e, f, &rt), 0);
	KT_ASSERT_TRUE(rt != nullptr && nd6_is_entry(rt->rt_nh));
	struct rnh_t *nh = rt->rt_nh;

	const int klog = kt_klog_open();
	const u_int seq = msgbufp->write_seq;
	struct in_ether_setrewrite_args sa = {};
	sa.nh = nh;
	sa.lladdr = eoa_nbr_mac;
	iff_proc_t setrw = iffp6_slot(f, IFFP6_SETREWRITE);
	KT_ASSERT_TRUE(setrw != nullptr);
	KT_EXPECT_EQ(setrw(f, &sa, 0), 0);
	const uint8_t moved[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x66 };
	sa.lladdr = moved;
	KT_EXPECT_EQ(setrw(f, &sa, 0), 1);
	static char text[16384];
	kt_msgbuf_since(seq, text, sizeof(text));
	KT_EXPECT_TRUE(strstr(text, "KERN_ARP_ADDR_CHANGE: nd6 info overwritten for 2001:db8::7 from "
				    "02:11:22:33:44:55 to 02:11:22:33:44:66") != nullptr);
	if (klog >= 0)
		kt_klog_close(klog);

	real_ifstate_change = rnh_rts_hooks.ifstate_change;
	rnh_rts_hooks.ifstate_change = count_announcement;
	announcements = 0;
	const uint32_t was = e.l.vc->dn_vc.ifvc_vcdlci;
	e.l.vc->dn_vc.ifvc_vcdlci = was + 1;
	struct iffp_ifchange_args c = {};
	KT_EXPECT_EQ(iffp_slot(f, IFFP_IFCHANGE)(f, &c, 0x2), 0);
	rnh_rts_hooks.ifstate_change = real_ifstate_change;
	KT_EXPECT_EQ(announcements, 1);
	KT_EXPECT_TRUE(announced == nh);
	uint8_t h[64] = {};
	struct iff_rewrite_args g = { nh, h, sizeof(h) };
	KT_EXPECT_EQ(iffp_slot(f, IFFP_GETREWRITE)(f, &g, 0), TXHDR + 2 + 10 + 14);
	KT_EXPECT_EQ(be32dec(h), was + 1);
	KT_EXPECT_EQ(memcmp(h + TXHDR + 2 + 10, moved, 6), 0);
	e.l.vc->dn_vc.ifvc_vcdlci = was;
	(void)nd6_rtrequest(rt_table_get(AF_INET6_FAMILY, 0), RT_OP_DELETE, 128, peer, RTT_IFDEST, e.l.ifl->ifl_index,
	    RNH_UNICAST, 0, nullptr, nullptr);
}
