// ATM OAM: the CRC-10 and the cell headers, the loopback period's bounds,
// loopback supervision (up and down thresholds, sequence numbers, answers
// for another circuit), requests from the far end answered, AIS taking a
// circuit down with an RDI back per cell and the circuit up again once
// the alarm stops, PPP-over-ATM units that OAM never takes down, and the
// input queue's run budget, unknown circuits and shutdown.
#include "sys/mutex.h"
#include "sys/net/netisr.h"
#include "tests/ktest.h"
#include "tests/sys/net/media/atm_oam_fixture.h"

namespace {

using namespace atmoamfix;

uint8_t *cell_of(int i) { return P.cell[i] + TXHDR; }

// A port with unit 0 and circuit 1.32; OAM ready; Giant held.
struct lab {
	struct ifd_t *ifd;
	struct ifl_t *ifl;
	struct vpci_node *vc;
	explicit lab(uint8_t encaps = ATM_ENCAPS_SNAP, const char *name = "at-1/0/0")
	{
		mtx_lock(&Giant);
		memset(&P, 0, sizeof(P));
		atm_oaminit();
		atm_oam_rx_process_disable = 0;
		ifd = make_port(name, M_TEMP);
		ifl = make_unit(ifd, 0, encaps, M_TEMP);
		vc = make_vc(ifl, 1, 32);
	}
	~lab()
	{
		if_free_vpci_oam(vc, ifd);
		atm_vpci_delete(ifl, htobe32_k(vc->dn_vc.ifvc_vcdlci));
		ifl_detach(ifl, 0, 0);
		atm_free_ifd_state(ifd);
		ifd_detach(ifd);
		mtx_unlock(&Giant);
	}
	struct atm_vc_oam *oam() const { return atm_oam_of(vc); }
	// The loopback list's turn comes now.
	void expire()
	{
		oam()->oam_expire = atm_timestamp() - 1;
		atm_oamexpire_timer(nullptr);
	}
	// The far end's answer to the last loopback cell sent.
	void answer(int sent)
	{
		uint8_t c[ATM_CELL_IMAGE];
		memcpy(c, cell_of(sent), sizeof(c));
		c[ATM_CELL_HDR + 1] = 0;
		atm_recv_oam(ifd, ifl, rx_cell(ifd, vc->dn_vc.ifvc_vcdlci, c), 0, vc);
	}
	bool up() const { return (vc->dn_vc.ifvc_flags & VC_UP) != 0; }
};

KTEST(AtmOam, Crc10AndCellHeaders)
{
	atm_oaminit();
	uint8_t ais[ATM_CELL_PAYLOAD];
	memset(ais, 0x6a, sizeof(ais));
	ais[0] = 0x10;
	ais[46] = ais[47] = 0;
	KT_EXPECT_EQ(atm_get_crc10(0, ais, ATM_CELL_PAYLOAD), 0x3b9);
	// XORed in: a finished payload checks to 0, whatever the field held
	uint8_t c[ATM_CELL_PAYLOAD];
	memcpy(c, ais, sizeof(c));
	atm_oam_set_crc(c);
	KT_EXPECT_EQ(c[46] & 0x03, 0x03);
	KT_EXPECT_EQ(c[47], 0xb9);
	KT_EXPECT_EQ(atm_get_crc10(0, c, ATM_CELL_PAYLOAD), 0);
	c[5] ^= 0x40;
	KT_EXPECT_NE(atm_get_crc10(0, c, ATM_CELL_PAYLOAD), 0);
	atm_oam_set_crc(c);
	KT_EXPECT_EQ(atm_get_crc10(0, c, ATM_CELL_PAYLOAD), 0);
	for (int i = 0; i < 256; i++)
		KT_EXPECT_LT(crc10_byte_table[i], 0x400);

	struct {
		uint32_t vpi, vci, header;
	} hdrs[] = {
		{ 1, 32, 0x0010020a },          // F5: PTI 5
		{ 1, 4, 0x00100040 },           // F4: PTI 0
		{ 0x1ff, 0xffff, 0x0ffffffa },  // the VPI's low 8 bits
		{ 0, 5, 0x0000005a },
	};
	for (const auto &h : hdrs)
		KT_EXPECT_EQ(atm_oam_cell_header(h.vpi, h.vci), h.header);
}

KTEST(AtmOam, LoopbackPeriodBoundsAndSequenceWrap)
{
	struct {
		uint16_t oamtime;
		uint16_t period;
	} periods[] = { { 1000, 9000 }, { 900, 9000 }, { 0, 0 }, { 5, 50 }, { 65535, 9000 } };
	for (const auto &p : periods) {
		lab l;
		const struct atm_oam_config cfg = { p.oamtime, 3, 2 };
		KT_ASSERT_EQ(if_oam_init(l.ifd, l.vc, l.vc->dn_vc.ifvc_vcdlci, &cfg, OAM_FUNC_LOOP), 0);
		KT_EXPECT_EQ(l.oam()->oam_period, p.period);
		KT_EXPECT_EQ(l.oam()->on_q, OAM_Q_LOOP);
		KT_EXPECT_EQ(l.oam()->oam_state, OAM_STATE_LOOP);
	}
	lab l;
	const struct atm_oam_config cfg = { 900, 1, 5 };
	KT_ASSERT_EQ(if_oam_init(l.ifd, l.vc, l.vc->dn_vc.ifvc_vcdlci, &cfg, OAM_FUNC_LOOP), 0);
	l.oam()->vci_oam->loop_seq = 254;
	for (int i = 0; i < 3; i++)
		l.expire();
	KT_ASSERT_EQ(P.n, 3);
	const uint8_t want[] = { 255, 1, 2 };
	for (int i = 0; i < 3; i++) {
		const uint8_t *c = cell_of(i);
		KT_EXPECT_EQ(be32dec(c), 0x0010020au);
		KT_EXPECT_EQ(c[4], 0x18);
		KT_EXPECT_EQ(c[5], 1);
		KT_EXPECT_EQ(c[6], want[i]);
		KT_EXPECT_EQ(c[9], 0);
		KT_EXPECT_EQ(c[10], 0xff);
		KT_EXPECT_EQ(c[46], 0x6a);
		KT_EXPECT_EQ(atm_get_crc10(0, c + ATM_CELL_HDR, ATM_CELL_PAYLOAD), 0);
		KT_EXPECT_EQ(P.len[i], TXHDR + ATM_CELL_IMAGE);
		KT_EXPECT_EQ(P.flags[i] & M_LINK_CONTROL, M_LINK_CONTROL);
		KT_EXPECT_EQ(P.fwdidx[i], l.ifl->ifl_index);
	}
	KT_EXPECT_EQ(atm_oam_stats(l.vc).s[OAM_ST_LOOP_SENT].count, 3u);
}

KTEST(AtmOam, LoopbackThresholdsTakeTheCircuitDownAndUp)
{
	lab l;
	const struct atm_oam_config cfg = { 900, 3, 2 };
	KT_ASSERT_EQ(if_oam_init(l.ifd, l.vc, l.vc->dn_vc.ifvc_vcdlci, &cfg, OAM_FUNC_LOOP), 0);
	KT_EXPECT_TRUE(l.up());
	l.expire();                     // outstanding
	l.expire();                     // miss 1
	KT_EXPECT_TRUE(l.up());
	l.expire();                     // miss 2: down
	KT_EXPECT_FALSE(l.up());
	KT_EXPECT_EQ(atm_unit(l.ifl)->upvcs, 0);
	KT_EXPECT_EQ(l.ifl->ifl_flags & 0x1u, 0x1u);
	KT_EXPECT_EQ(l.oam()->on_q, OAM_Q_LOOP);

	// Two answers leave it down; a miss restarts the count; three in a row
	// bring it up.
	for (int i = 0; i < 2; i++) {
		l.expire();
		l.answer(P.n - 1);
	}
	KT_EXPECT_FALSE(l.up());
	l.expire();
	l.expire();                     // a miss
	for (int i = 0; i < 2; i++) {
		l.expire();
		l.answer(P.n - 1);
	}
	KT_EXPECT_FALSE(l.up());
	l.expire();
	l.answer(P.n - 1);
	KT_EXPECT_TRUE(l.up());
	KT_EXPECT_EQ(atm_unit(l.ifl)->upvcs, 1);
	KT_EXPECT_EQ(l.ifl->ifl_flags & 0x1u, 0u);

	// An answer with an old sequence number still counts; one whose header
	// names another circuit is dropped.
	l.expire();
	uint8_t c[ATM_CELL_IMAGE];
	memcpy(c, cell_of(P.n - 1), sizeof(c));
	c[ATM_CELL_HDR + 1] = 0;
	c[ATM_CELL_HDR + 2] ^= 0x55;
	const uint8_t before = l.oam()->vci_oam->loop_up_count;
	atm_recv_oam(l.ifd, l.ifl, rx_cell(l.ifd, l.vc->dn_vc.ifvc_vcdlci, c), 0, l.vc);
	KT_EXPECT_EQ(l.oam()->vci_oam->loop_up_count, (uint8_t)(before + 1));
	be32enc(c, atm_oam_cell_header(1, 33));
	atm_recv_oam(l.ifd, l.ifl, rx_cell(l.ifd, l.vc->dn_vc.ifvc_vcdlci, c), 0, l.vc);
	KT_EXPECT_EQ(l.oam()->vci_oam->loop_up_count, (uint8_t)(before + 1));
}

KTEST(AtmOam, FarEndRequestsAreAnsweredOnTheCircuit)
{
	lab l;
	uint8_t c[ATM_CELL_IMAGE] = {};
	be32enc(c, atm_oam_cell_header(1, 32));
	c[4] = 0x18;
	c[5] = 1;
	c[6] = 0x42;
	memset(c + 10, 0xff, 32);
	memset(c + 42, 0x6a, 8);
	atm_oam_set_crc(c + ATM_CELL_HDR);
	atm_recv_oam(l.ifd, l.ifl, rx_cell(l.ifd, l.vc->dn_vc.ifvc_vcdlci, c), 0, l.vc);
	KT_ASSERT_EQ(P.n, 1);
	const uint8_t *a = cell_of(0);
	KT_EXPECT_EQ(a[5], 0);
	KT_EXPECT_EQ(a[6], 0x42);
	KT_EXPECT_EQ(atm_get_crc10(0, a + ATM_CELL_HDR, ATM_CELL_PAYLOAD), 0);
	KT_EXPECT_EQ(atm_oam_stats(l.vc).s[OAM_ST_LOOP_RCVD].count, 1u);
	KT_EXPECT_EQ(atm_oam_stats(l.vc).s[OAM_ST_LOOP_SENT].count, 1u);

	// Cells of other kinds: counted or dropped, never answered; a cell cut
	// short is dropped unread.
	struct {
		uint8_t byte0;
		int len;
		int other;
	} kinds[] = { { 0x14, ATM_CELL_IMAGE, 1 }, { 0x20, ATM_CELL_IMAGE, 1 }, { 0x80, ATM_CELL_IMAGE, 1 },
		{ 0xf0, ATM_CELL_IMAGE, 1 }, { 0x30, ATM_CELL_IMAGE, 0 }, { 0x12, ATM_CELL_IMAGE, 0 },
		{ 0x1f, ATM_CELL_IMAGE, 0 }, { 0x18, 30, 0 } };
	for (const auto &k : kinds) {
		const uint32_t other = atm_oam_stats(l.vc).s[OAM_ST_OTHER_RCVD].count;
		c[4] = k.byte0;
		atm_recv_oam(l.ifd, l.ifl, rx_cell(l.ifd, l.vc->dn_vc.ifvc_vcdlci, c, k.len), 0, l.vc);
		KT_EXPECT_EQ(atm_oam_stats(l.vc).s[OAM_ST_OTHER_RCVD].count, other + (uint32_t)k.other);
	}
	KT_EXPECT_EQ(P.n, 1);
	KT_EXPECT_TRUE(l.up());
}

KTEST(AtmOam, AisTakesTheCircuitDownUntilItStops)
{
	lab l;
	const struct atm_oam_config cfg = { 900, 1, 1 };
	KT_ASSERT_EQ(if_oam_init(l.ifd, l.vc, l.vc->dn_vc.ifvc_vcdlci, &cfg, OAM_FUNC_LOOP), 0);
	uint8_t c[ATM_CELL_IMAGE];
	memset(c, 0x6a, sizeof(c));
	be32enc(c, atm_oam_cell_header(1, 32));
	c[4] = 0x10;
	for (int i = 0; i < 3; i++)
		atm_recv_oam(l.ifd, l.ifl, rx_cell(l.ifd, l.vc->dn_vc.ifvc_vcdlci, c), 0, l.vc);
	KT_EXPECT_FALSE(l.up());
	KT_EXPECT_EQ(l.oam()->oam_state, OAM_STATE_AIS);
	KT_EXPECT_EQ(l.oam()->on_q, OAM_Q_AIS);
	KT_ASSERT_EQ(P.n, 3);               // one RDI back per AIS
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_EQ(cell_of(i)[4], 0x11);
		KT_EXPECT_EQ(atm_get_crc10(0, cell_of(i) + ATM_CELL_HDR, ATM_CELL_PAYLOAD), 0);
	}
	KT_EXPECT_EQ(atm_oam_stats(l.vc).s[OAM_ST_AIS_RCVD].count, 3u);
	KT_EXPECT_EQ(atm_oam_stats(l.vc).s[OAM_ST_RDI_SENT].count, 3u);
	// 3 s after the last AIS: up, and back to loopback
	l.expire();
	KT_EXPECT_TRUE(l.up());
	KT_EXPECT_EQ(l.oam()->oam_state, OAM_STATE_LOOP);
	KT_EXPECT_EQ(l.oam()->on_q, OAM_Q_LOOP);

	// Alarm cells only counted change nothing.
	l.vc->dn_vc.ifvc_flags |= VC_ALARM_COUNT;
	atm_recv_oam(l.ifd, l.ifl, rx_cell(l.ifd, l.vc->dn_vc.ifvc_vcdlci, c), 0, l.vc);
	c[4] = 0x11;
	atm_recv_oam(l.ifd, l.ifl, rx_cell(l.ifd, l.vc->dn_vc.ifvc_vcdlci, c), 0, l.vc);
	KT_EXPECT_TRUE(l.up());
	KT_EXPECT_EQ(atm_oam_stats(l.vc).s[OAM_ST_AIS_RCVD].count, 4u);
	KT_EXPECT_EQ(atm_oam_stats(l.vc).s[OAM_ST_RDI_RCVD].count, 1u);
}

KTEST(AtmOam, PppOverAtmNeverGoesDownByOam)
{
	lab l(ATM_ENCAPS_PPP_LLC);
	const struct atm_oam_config cfg = { 900, 1, 1 };
	KT_ASSERT_EQ(if_oam_init(l.ifd, l.vc, l.vc->dn_vc.ifvc_vcdlci, &cfg, OAM_FUNC_LOOP), 0);
	for (int i = 0; i < 5; i++)
		l.expire();
	KT_EXPECT_TRUE(l.up());
	uint8_t c[ATM_CELL_IMAGE];
	memset(c, 0x6a, sizeof(c));
	be32enc(c, atm_oam_cell_header(1, 32));
	c[4] = 0x10;
	atm_recv_oam(l.ifd, l.ifl, rx_cell(l.ifd, l.vc->dn_vc.ifvc_vcdlci, c), 0, l.vc);
	KT_EXPECT_TRUE(l.up());
}

KTEST(AtmOam, InputQueueBudgetUnknownCircuitsAndShutdown)
{
	lab l;
	int saved = atmoam_max_intr_pkts;
	atmoam_max_intr_pkts = 4;
	uint8_t req[ATM_CELL_IMAGE];
	memset(req, 0x6a, sizeof(req));
	be32enc(req, atm_oam_cell_header(1, 32));
	req[4] = 0x18;
	req[5] = 1;
	// the software interrupt cannot run while we hold Giant; drain by hand
	for (int i = 0; i < 8; i++)
		KT_EXPECT_EQ(atm_oam_enqueue(rx_cell(l.ifd, l.vc->dn_vc.ifvc_vcdlci, req)), 0);
	const uint64_t novc = l.ifd->ifd_atm->aifd_no_vc;
	KT_EXPECT_EQ(atm_oam_enqueue(rx_cell(l.ifd, 0x00070007, req)), 0);
	atm_oam_intr(nullptr);
	KT_EXPECT_EQ(P.n, 5);               // budget + 1
	KT_EXPECT_TRUE((netratelimit & (1u << NETISR_OAM)) != 0);
	atm_oam_intr(nullptr);
	KT_EXPECT_EQ(P.n, 8);
	KT_EXPECT_EQ(l.ifd->ifd_atm->aifd_no_vc, novc + 1);

	// The queue's packet limit.
	const int32_t drops = atm_oam_q.ifq_drops;
	for (int i = 0; i < 201; i++)
		(void)atm_oam_enqueue(rx_cell(l.ifd, l.vc->dn_vc.ifvc_vcdlci, req, 8));
	KT_EXPECT_EQ(atm_oam_q.ifq_drops, drops + 1);
	atmoam_max_intr_pkts = 1000;
	atm_oam_intr(nullptr);
	KT_EXPECT_EQ(atm_oam_q.ifq_pkts, 0u);
	KT_EXPECT_EQ(P.n, 8);               // short cells are not answered

	atm_oam_shutdown(nullptr, 0);
	KT_EXPECT_EQ(atm_oam_expire_time, 0u);
	atm_recv_oam(l.ifd, l.ifl, rx_cell(l.ifd, l.vc->dn_vc.ifvc_vcdlci, req), 0, l.vc);
	KT_EXPECT_EQ(P.n, 8);
	atm_oam_rx_process_disable = 0;
	atmoam_max_intr_pkts = saved;
}

KTEST(AtmOam, CircuitsThatAskForLoopbackGetItAndLoseIt)
{
	lab l;
	l.ifd->ifd_atm->aifd_oam = 1;
	vpci_info info;
	memset(&info, 0, sizeof(info));
	info.oam.oam_period = 10;
	info.oam.up_count = 2;
	info.oam.down_count = 4;
	const uint32_t nvpci = htobe32_k(1u << 16 | 40);
	uint32_t cookie = nvpci;
	struct vpci_node *n = nullptr;
	KT_ASSERT_EQ(atm_vpci_add(l.ifl, &n, nvpci, &cookie, &info), 0);
	KT_ASSERT_TRUE(n != nullptr && atm_oam_of(n) != nullptr && atm_oam_of(n)->vci_oam != nullptr);
	KT_EXPECT_EQ(atm_oam_of(n)->oam_period, 100);
	KT_EXPECT_EQ(atm_oam_of(n)->vci_oam->upcnt, 2);
	KT_EXPECT_EQ(atm_oam_of(n)->vci_oam->downcnt, 4);
	KT_EXPECT_EQ(atm_oam_of(n)->on_q, OAM_Q_LOOP);

	// A change without a period ends the supervision; the circuit is up.
	n->dn_vc.ifvc_flags &= ~VC_UP;
	info.oam.oam_period = 0;
	KT_EXPECT_EQ(atm_vpci_info_change(l.ifl, cookie, nvpci, &info), 0);
	KT_EXPECT_TRUE(atm_oam_of(n) == nullptr);
	KT_EXPECT_TRUE((n->dn_vc.ifvc_flags & VC_UP) != 0);
	info.oam.oam_period = 1;
	KT_EXPECT_EQ(atm_vpci_info_change(l.ifl, cookie, nvpci, &info), 0);
	KT_EXPECT_EQ(atm_oam_of(n)->on_q, OAM_Q_LOOP);
	// deleting the circuit takes it off the list with its records
	atm_vpci_delete(l.ifl, cookie);
	atm_oamexpire_timer(nullptr);
}

// Stopping alarms on a circuit that is probing leaves it on the loopback
// list, linked: freed later, it leaves the list whole.
KTEST(AtmOam, StoppingAlarmsLeavesALoopingCircuitLinked)
{
	lab l;
	struct vpci_node *other = make_vc(l.ifl, 1, 33);
	const struct atm_oam_config cfg = { 900, 1, 1 };
	KT_ASSERT_EQ(if_oam_init(l.ifd, l.vc, l.vc->dn_vc.ifvc_vcdlci, &cfg, OAM_FUNC_LOOP), 0);
	KT_ASSERT_EQ(if_oam_init(l.ifd, other, other->dn_vc.ifvc_vcdlci, &cfg, OAM_FUNC_LOOP), 0);
	if_atm_oam_action(l.vc, OAM_Q_AIS, 2);
	if_atm_oam_action(l.vc, OAM_Q_RDI, 2);
	KT_EXPECT_EQ(l.oam()->on_q, OAM_Q_LOOP);
	KT_EXPECT_EQ(l.oam()->oam_state, OAM_STATE_LOOP);
	if_free_vpci_oam(l.vc, l.ifd);
	atm_oam_of(other)->oam_expire = atm_timestamp() - 1;
	atm_oamexpire_timer(nullptr);
	KT_EXPECT_EQ(P.n, 1);
	KT_EXPECT_EQ(atm_oam_of(other)->on_q, OAM_Q_LOOP);
	atm_vpci_delete(l.ifl, htobe32_k(other->dn_vc.ifvc_vcdlci));
	atm_oamexpire_timer(nullptr);
}

// A cross-connected circuit whose circuit is down sends RDI every second
// (AIS on a cell-relay unit whose port can, with the fixed CRC field)
// until the flag clears.
KTEST(AtmOam, CrossConnectDownSendsAlarmsEverySecond)
{
	{
		lab l;
		KT_ASSERT_EQ(if_oam_init(l.ifd, l.vc, l.vc->dn_vc.ifvc_vcdlci, nullptr, 0), 0);
		l.vc->dn_vc.ifvc_flags |= VC_CCC_DOWN;
		if_atm_ccc_oam_handler(l.ifl, l.vc);
		KT_ASSERT_EQ(P.n, 1);
		KT_EXPECT_EQ(cell_of(0)[4], 0x11);
		KT_EXPECT_EQ(be32dec(cell_of(0)), 0x0010020au);
		KT_EXPECT_EQ(l.oam()->oam_state, OAM_STATE_CCC_RDI);
		KT_EXPECT_EQ(l.oam()->on_q, OAM_Q_RDI);
		l.expire();
		l.expire();
		KT_EXPECT_EQ(P.n, 3);
		KT_EXPECT_EQ(atm_oam_stats(l.vc).s[OAM_ST_RDI_SENT].count, 3u);
		KT_EXPECT_EQ(l.oam()->on_q, OAM_Q_RDI);
		l.vc->dn_vc.ifvc_flags &= ~VC_CCC_DOWN;
		l.oam()->oam_state = OAM_STATE_NONE;
		l.expire();
		KT_EXPECT_EQ(P.n, 3);
		KT_EXPECT_EQ(l.oam()->on_q, OAM_Q_NONE);
	}
	struct {
		uint32_t caps;
		int cells;
	} ports[] = { { ATM_CAP_VP_STATE, 1 }, { 0, 0 } };
	for (const auto &p : ports) {
		lab l(ATM_ENCAPS_CCC_CELL, "at-1/0/1");
		P.caps = p.caps;
		KT_ASSERT_EQ(if_oam_init(l.ifd, l.vc, l.vc->dn_vc.ifvc_vcdlci, nullptr, 0), 0);
		l.vc->dn_vc.ifvc_flags |= VC_CCC_DOWN;
		if_atm_ccc_oam_handler(l.ifl, l.vc);
		KT_ASSERT_EQ(P.n, p.cells);
		if (p.cells == 0) {
			KT_EXPECT_EQ(l.oam()->on_q, OAM_Q_NONE);
			continue;
		}
		const uint8_t *c = cell_of(0);
		KT_EXPECT_EQ(c[4], 0x10);
		KT_EXPECT_EQ(c[50] & 0x03, 0x03);
		KT_EXPECT_EQ(c[51], 0xb9);
		KT_EXPECT_EQ(atm_get_crc10(0, c + ATM_CELL_HDR, ATM_CELL_PAYLOAD), 0);
		KT_EXPECT_EQ(l.oam()->oam_state, OAM_STATE_CCC_AIS);
		KT_EXPECT_EQ(l.oam()->on_q, OAM_Q_AIS);
		l.expire();
		KT_EXPECT_EQ(P.n, 2);
		KT_EXPECT_EQ(cell_of(1)[4], 0x10);
	}
}

} // namespace
