// Frame Relay LMI: the DTE's enquiries and their sequence numbers, the
// link going down after unanswered polls and coming back, STATUS frames
// taken, counted or refused, full status reports against the configured
// DLCIs, the DCE's answers in the three variants, single-PVC status and
// the configuration's ranges.
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/media/if_frame.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/netpfe/ifmedia/if_pfe_dlci.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/media/fr_fixture.h"

namespace {

constexpr int MAX_OUT = 16;
uint8_t out[MAX_OUT][128];
int out_len[MAX_OUT];
int nout;

int capture(struct ifd_t *, struct mbuf *m)
{
	if (nout < MAX_OUT) {
		out_len[nout] = m->m_pkthdr.len;
		m_copydata(m, 0, m->m_pkthdr.len < 128 ? m->m_pkthdr.len : 128, out[nout]);
		nout++;
	}
	m_freem(m);
	return 0;
}

// Units on DLCIs 16, 17 and 100, one each.
struct lmidev {
	struct ifd_t *ifd;
	struct fr_ifl *u[3] = {};
	explicit lmidev(uint16_t cfg, uint8_t type = FR_LMI_ANSI, bool units = true)
	{
		ifd = frtest::make("t1-0/2/0", capture);
		ifd->ifd_fr->cfg_flags = cfg;
		KT_EXPECT_EQ(fr_enable_ka_for_ifd(ifd), 0);
		struct fr_ka_block b = { 3, 4, 15, 6, 3, 4, 10, type };
		fr_ka_config(ifd, nullptr, &b);
		if (units) {
			u[0] = add(1, 0x04, 0x01);
			u[1] = add(2, 0x04, 0x11);
			u[2] = add(3, 0x18, 0x41);
		}
		// the tests poll; the timer stays out of it
		fr_remove_ifd_from_list(ifd);
		nout = 0;
	}
	~lmidev()
	{
		frtest::destroy(ifd);
	}
	struct fr_ifl *add(uint32_t unit, uint8_t a0, uint8_t a1)
	{
		return reinterpret_cast<struct fr_ifl *>(frtest::unit(ifd, unit, 0x10, { a0, a1 }, 0));
	}
	struct fr_ifd_state *s() const { return ifd->ifd_fr->ka; }
	int input(const uint8_t *b, int n)
	{
		struct mbuf *m = m_devget((char *)b, n, 0, 0, nullptr);
		if (m == nullptr)
			return -1;
		const int r = fr_input(ifd, m);
		while (fr_lmi_q.q.ifq_head != nullptr)
			fr_recv_LMI(nullptr);
		return r;
	}
	bool down() const { return (ifd->ifd_flags & FR_IFD_LMIDOWN) != 0; }
	bool active(int i) const
	{
		struct dlci_node *n = dlci_node_from_dlci_tree(&u[i]->ifl, u[i]->fr_dlci);
		return n != nullptr && (n->dn_vc.ifvc_flags & FR_VC_ACTIVE);
	}
	uint16_t vcflags(int i) const
	{
		struct dlci_node *n = dlci_node_from_dlci_tree(&u[i]->ifl, u[i]->fr_dlci);
		return n != nullptr ? n->dn_vc.ifvc_flags : 0;
	}
	// The ANSI STATUS answering the last enquiry; full with elements.
	int ansi_status(uint8_t *f, bool full, uint8_t peer_send, uint8_t rr)
	{
		const uint8_t h[14] = { 0x00, 0x01, 0x03, 0x08, 0x00, 0x7d, 0x95, 0x01, 0x01, (uint8_t)(full ? 0 : 1), 0x03,
			0x02, peer_send, rr };
		memcpy(f, h, sizeof(h));
		return (int)sizeof(h);
	}
	bool foreign(uint32_t dlci) const { return (s()->foreign[dlci / 8] >> (dlci % 8)) & 1; }
};

// An ANSI or ITU PVC status element.
int elem(uint8_t *f, uint8_t id, uint32_t dlci, bool active)
{
	f[0] = id;
	f[1] = 3;
	f[2] = (uint8_t)((dlci >> 4) & 0x3f);
	f[3] = (uint8_t)(0x80 | (dlci & 0xf) << 3);
	f[4] = (uint8_t)(0x80 | (active ? 2 : 0));
	return 5;
}

} // namespace

// The DTE asks for full status when the send sequence is a multiple of
// N391 (6) and for link integrity otherwise; 255 is followed by 1, so
// after 252 the next full status is at 6. Each enquiry carries the send
// and the last received sequence at their offsets.
KTEST(FrameLmi, DteEnquirySequence)
{
	lmidev d(0);
	d.s()->send_seq = 249;
	d.s()->recv_seq = 0x42;
	const struct {
		uint8_t seq;
		bool full;
	} polls[] = { { 250, false }, { 251, false }, { 252, true }, { 253, false }, { 254, false }, { 255, false },
		{ 1, false }, { 2, false }, { 3, false }, { 4, false }, { 5, false }, { 6, true } };
	for (const auto &p : polls) {
		nout = 0;
		d.s()->flags = 0;
		fr_keepalive_proc(d.ifd);
		KT_ASSERT_EQ(nout, 1);
		const uint8_t want[14] = { 0x00, 0x01, 0x03, 0x08, 0x00, 0x75, 0x95, 0x01, 0x01, (uint8_t)(p.full ? 0 : 1),
			0x03, 0x02, p.seq, 0x42 };
		KT_EXPECT_EQ(out_len[0], 14);
		KT_EXPECT_EQ(memcmp(out[0], want, sizeof(want)), 0);
		KT_EXPECT_EQ((d.s()->flags & FR_KA_FULL_ASKED) != 0, p.full);
		KT_EXPECT_TRUE(d.s()->flags & FR_KA_OUTSTANDING);
	}
	KT_EXPECT_EQ(d.s()->c.full_enq_sent, 2u);
	KT_EXPECT_EQ(d.s()->c.li_enq_sent, 10u);
	KT_EXPECT_EQ(d.s()->sent, 12u);
}

// The enquiry of each variant: its header, message octets, report and
// sequence offsets, and its length.
KTEST(FrameLmi, EnquiryOfEachVariant)
{
	const struct {
		uint8_t type;
		uint8_t want[14];
		int len;
	} cases[] = {
		{ FR_LMI_ANSI, { 0x00, 0x01, 0x03, 0x08, 0x00, 0x75, 0x95, 0x01, 0x01, 0x01, 0x03, 0x02, 1, 0 }, 14 },
		{ FR_LMI_ITU, { 0x00, 0x01, 0x03, 0x08, 0x00, 0x75, 0x51, 0x01, 0x01, 0x53, 0x02, 1, 0 }, 13 },
		{ FR_LMI_CISCO, { 0xfc, 0xf1, 0x03, 0x09, 0x00, 0x75, 0x01, 0x01, 0x01, 0x03, 0x02, 1, 0 }, 13 },
	};
	for (const auto &c : cases) {
		lmidev d(0, c.type);
		fr_keepalive_proc(d.ifd);
		KT_ASSERT_EQ(nout, 1);
		KT_EXPECT_EQ(out_len[0], c.len);
		KT_EXPECT_EQ(memcmp(out[0], c.want, (size_t)c.len), 0);
	}
}

// Three unanswered polls among four take the link down: every DLCI goes
// inactive and its unit hard down, the transition is counted. Answered
// polls bring it back once the last three hold no error.
KTEST(FrameLmi, DteDownAfterMissesAndBack)
{
	lmidev d(0);
	for (int poll = 1; poll <= 4; poll++) {
		fr_keepalive_proc(d.ifd);
		KT_EXPECT_EQ(d.down(), poll == 4);
	}
	KT_EXPECT_EQ(d.s()->c.lmi_down, 1u);
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_FALSE(d.active(i));
		KT_EXPECT_TRUE(d.u[i]->ifl.ifl_flags & FR_IFL_NOACTIVE);
	}
	uint8_t f[32];
	bool up_after[] = { false, false, true };
	for (bool up : up_after) {
		KT_EXPECT_EQ(d.input(f, d.ansi_status(f, (d.s()->flags & FR_KA_FULL_ASKED) != 0, 9, d.s()->send_seq)), 0);
		KT_EXPECT_FALSE(d.s()->flags & FR_KA_OUTSTANDING);
		fr_keepalive_proc(d.ifd);
		KT_EXPECT_EQ(d.down(), !up);
	}
	for (int i = 0; i < 3; i++) {
		KT_EXPECT_TRUE(d.active(i));
		KT_EXPECT_EQ(d.u[i]->ifl.ifl_flags & FR_IFL_NOACTIVE, 0u);
	}
	KT_EXPECT_EQ(d.s()->recv_seq, 9);
}

// STATUS frames a DTE takes, counts and refuses; a refused one leaves
// the enquiry outstanding. No frame here is ever answered.
KTEST(FrameLmi, DteStatusTable)
{
	struct {
		const char *what;
		uint8_t f[16];
		int len;
		bool full_asked;
		bool taken;
		uint32_t fr_lmi_counters::*counter;
	} cases[] = {
		{ "link integrity", { 0, 1, 3, 8, 0, 0x7d, 0x95, 1, 1, 1, 3, 2, 7, 1 }, 14, false, true, &fr_lmi_counters::li_rcvd },
		{ "full to li", { 0, 1, 3, 8, 0, 0x7d, 0x95, 1, 1, 0, 3, 2, 7, 1 }, 14, false, true, &fr_lmi_counters::full_rcvd },
		{ "li to full", { 0, 1, 3, 8, 0, 0x7d, 0x95, 1, 1, 1, 3, 2, 7, 1 }, 14, true, false, &fr_lmi_counters::seq_errors },
		{ "wrong sequence", { 0, 1, 3, 8, 0, 0x7d, 0x95, 1, 1, 1, 3, 2, 7, 9 }, 14, false, false, &fr_lmi_counters::seq_errors },
		{ "unknown message", { 0, 1, 3, 8, 0, 0x7e, 0x95, 1, 1, 1, 3, 2, 7, 1 }, 14, false, false, &fr_lmi_counters::invalid },
		{ "unknown report", { 0, 1, 3, 8, 0, 0x7d, 0x95, 1, 1, 5, 3, 2, 7, 1 }, 14, false, false, &fr_lmi_counters::invalid },
		{ "short", { 0, 1, 3, 8, 0, 0x7d, 0x95, 1, 1, 1 }, 10, false, false, &fr_lmi_counters::invalid },
		{ "enquiry to a dte", { 0, 1, 3, 8, 0, 0x75, 0x95, 1, 1, 1, 3, 2, 7, 1 }, 14, false, false, &fr_lmi_counters::li_rcvd },
		{ "bad header", { 0, 1, 3, 9, 0, 0x7d, 0x95, 1, 1, 1, 3, 2, 7, 1 }, 14, false, false, nullptr },
		{ "header only", { 0, 1, 3, 8 }, 4, false, false, &fr_lmi_counters::invalid },
	};
	for (const auto &c : cases) {
		lmidev d(0);
		fr_keepalive_proc(d.ifd);   // send sequence 1
		d.s()->flags = (uint8_t)(FR_KA_OUTSTANDING | (c.full_asked ? FR_KA_FULL_ASKED : 0));
		nout = 0;
		const struct fr_lmi_counters before = d.s()->c;
		const auto mbufs = mbstat.m_mbufs;
		KT_EXPECT_EQ(d.input(c.f, c.len), 0);
		if (((d.s()->flags & FR_KA_OUTSTANDING) == 0) != c.taken)
			printf("case %s\n", c.what);
		KT_EXPECT_EQ((d.s()->flags & FR_KA_OUTSTANDING) == 0, c.taken);
		KT_EXPECT_EQ(nout, 0);
		KT_EXPECT_EQ(mbstat.m_mbufs, mbufs);
		if (c.counter != nullptr)
			KT_EXPECT_EQ(d.s()->c.*c.counter, before.*c.counter + 1);
		if (c.taken)
			KT_EXPECT_EQ(d.s()->recv_seq, 7);
	}
}

// A full status report against DLCIs 16, 17 and 100: 16 reported active,
// 17 inactive, 100 missing (inactive, not present), 50 and 200 not
// configured (foreign); a truncated last element is not read.
KTEST(FrameLmi, FullStatusReport)
{
	lmidev d(0);
	d.s()->send_seq = 5;
	fr_keepalive_proc(d.ifd);   // 6: full status
	KT_ASSERT_TRUE(d.s()->flags & FR_KA_FULL_ASKED);
	uint8_t f[64];
	int n = d.ansi_status(f, true, 3, 6);
	n += elem(f + n, 0x07, 16, true);
	n += elem(f + n, 0x07, 17, false);
	n += elem(f + n, 0x07, 50, true);
	n += elem(f + n, 0x07, 200, true);
	f[n++] = 0x07;   // cut short
	f[n++] = 3;
	KT_EXPECT_EQ(d.input(f, n), 0);
	KT_EXPECT_FALSE(d.s()->flags & FR_KA_OUTSTANDING);
	KT_EXPECT_TRUE(d.active(0));
	KT_EXPECT_FALSE(d.active(1));
	KT_EXPECT_FALSE(d.active(2));
	KT_EXPECT_TRUE(d.vcflags(0) & FR_VC_PRESENT);
	KT_EXPECT_TRUE(d.vcflags(1) & FR_VC_PRESENT);
	KT_EXPECT_FALSE(d.vcflags(2) & FR_VC_PRESENT);
	KT_EXPECT_TRUE(d.u[1]->ifl.ifl_flags & FR_IFL_NOACTIVE);
	KT_EXPECT_TRUE(d.foreign(50));
	KT_EXPECT_TRUE(d.foreign(200));
	KT_EXPECT_FALSE(d.foreign(16));
	KT_EXPECT_FALSE(d.foreign(17));
	// the next report names 100 active and drops 200
	fr_keepalive_proc(d.ifd);
	d.s()->flags |= FR_KA_FULL_ASKED;
	n = d.ansi_status(f, true, 4, d.s()->send_seq);
	n += elem(f + n, 0x07, 16, true);
	n += elem(f + n, 0x07, 100, true);
	KT_EXPECT_EQ(d.input(f, n), 0);
	KT_EXPECT_TRUE(d.active(2));
	KT_EXPECT_FALSE(d.active(1));
	KT_EXPECT_FALSE(d.vcflags(1) & FR_VC_PRESENT);
	KT_EXPECT_FALSE(d.foreign(200));
	KT_EXPECT_FALSE(d.foreign(50));
}

// The DCE answers each variant's enquiry with a STATUS: its octets, the
// peer's sequence echoed, its own sequence following the peer's receive
// sequence, and for full status one element per DLCI, the inactive unit's
// marked so. An LMI-down DCE comes up at the enquiry.
KTEST(FrameLmi, DceAnswersEachVariant)
{
	const struct {
		uint8_t type;
		uint8_t enq[14];
		int len;
		uint8_t status[14];
		int elen;
		uint8_t e17[8];
	} cases[] = {
		{ FR_LMI_ANSI, { 0, 1, 3, 8, 0, 0x75, 0x95, 1, 1, 0, 3, 2, 0x21, 0x30 }, 14,
		    { 0, 1, 3, 8, 0, 0x7d, 0x95, 1, 1, 0, 3, 2, 0x31, 0x21 }, 5, { 0x07, 3, 0x01, 0x88, 0x80 } },
		{ FR_LMI_ITU, { 0, 1, 3, 8, 0, 0x75, 0x51, 1, 0, 0x53, 2, 0x21, 0x30 }, 13,
		    { 0, 1, 3, 8, 0, 0x7d, 0x51, 1, 0, 0x53, 2, 0x31, 0x21 }, 5, { 0x57, 3, 0x01, 0x88, 0x80 } },
		{ FR_LMI_CISCO, { 0xfc, 0xf1, 3, 9, 0, 0x75, 1, 1, 0, 3, 2, 0x21, 0x30 }, 13,
		    { 0xfc, 0xf1, 3, 9, 0, 0x7d, 1, 1, 0, 3, 2, 0x31, 0x21 }, 8, { 0x07, 6, 0, 17, 0, 0, 0, 0 } },
	};
	for (const auto &c : cases) {
		lmidev d(FR_KA_DCE | FR_KA_DTE_OFF, c.type);
		// unit 2 down: its DLCI reported inactive
		d.u[1]->ifl.ifl_flags |= FR_IFL_DOWN;
		d.ifd->ifd_flags |= FR_IFD_LMIDOWN;
		KT_EXPECT_EQ(d.input(c.enq, c.len), 0);
		KT_EXPECT_FALSE(d.down());
		KT_ASSERT_EQ(nout, 1);
		KT_EXPECT_EQ(out_len[0], c.len + 3 * c.elen);
		KT_EXPECT_EQ(memcmp(out[0], c.status, (size_t)c.len), 0);
		KT_EXPECT_EQ(memcmp(out[0] + c.len + c.elen, c.e17, (size_t)c.elen), 0);
		KT_EXPECT_EQ(d.s()->c.full_enq_answered, 1u);
		KT_EXPECT_EQ(d.s()->c.full_replies_sent, 1u);
		KT_EXPECT_TRUE(d.s()->flags & FR_KA_REPLIED);
		// a link-integrity enquiry: no elements, the sequence moves on
		uint8_t li[14];
		memcpy(li, c.enq, sizeof(li));
		li[c.type == FR_LMI_ANSI ? 9 : 8] = 1;
		li[c.len - 2] = 0x22;
		li[c.len - 1] = 0x31;
		nout = 0;
		KT_EXPECT_EQ(d.input(li, c.len), 0);
		KT_ASSERT_EQ(nout, 1);
		KT_EXPECT_EQ(out_len[0], c.len);
		KT_EXPECT_EQ(out[0][c.len - 2], 0x32);
		KT_EXPECT_EQ(out[0][c.len - 1], 0x22);
		KT_EXPECT_EQ(d.s()->c.li_enq_answered, 1u);
		KT_EXPECT_EQ(d.s()->c.li_replies_sent, 1u);
		// an enquiry with an unknown report is counted, not answered
		li[c.type == FR_LMI_ANSI ? 9 : 8] = 7;
		nout = 0;
		KT_EXPECT_EQ(d.input(li, c.len), 0);
		KT_EXPECT_EQ(nout, 0);
		KT_EXPECT_EQ(d.s()->c.invalid, 1u);
	}
}

// A DCE whose peer went quiet: each check after a reply with no enquiry
// since, the last exchange older than T392, is an error; three among four
// take the link down and every DLCI inactive.
KTEST(FrameLmi, DceDownWhenEnquiriesStop)
{
	lmidev d(FR_KA_DCE | FR_KA_DTE_OFF);
	const uint8_t enq[14] = { 0, 1, 3, 8, 0, 0x75, 0x95, 1, 1, 1, 3, 2, 1, 0 };
	KT_EXPECT_EQ(d.input(enq, sizeof(enq)), 0);
	KT_ASSERT_TRUE(d.s()->flags & FR_KA_REPLIED);
	d.s()->last_exchange = (uint32_t)time_second - 100;   // an exchange long ago
	fr_add_ifd_to_list(d.ifd);
	for (int check = 1; check <= 3; check++) {
		d.s()->deadline = 0;
		fr_keepalive_expire_timer();
		KT_EXPECT_EQ(d.down(), check == 3);
	}
	KT_EXPECT_EQ(d.s()->c.lmi_down, 1u);
	KT_EXPECT_FALSE(d.active(0));
	KT_EXPECT_EQ(nout, 1);   // a DCE-only device never polls
	fr_remove_ifd_from_list(d.ifd);
}

// Single-PVC status: an ANSI asynchronous STATUS sets the named DLCI's
// state; one naming an unknown DLCI changes nothing. The unit's own
// single-PVC status goes out in the variant's form.
KTEST(FrameLmi, SinglePvcStatus)
{
	lmidev d(0);
	uint8_t f[16] = { 0, 1, 3, 8, 0, 0x7d, 0x95, 1, 1, 2, 7, 3, 0x01, 0x88, 0x80 };
	KT_EXPECT_EQ(d.input(f, 15), 0);
	KT_EXPECT_FALSE(d.active(1));
	KT_EXPECT_EQ(d.s()->c.async_rcvd, 1u);
	f[14] = 0x82;
	KT_EXPECT_EQ(d.input(f, 15), 0);
	KT_EXPECT_TRUE(d.active(1));
	f[12] = 0x3f;   // DLCI 1009: none here
	f[14] = 0x80;
	KT_EXPECT_EQ(d.input(f, 15), 0);
	KT_EXPECT_TRUE(d.active(0) && d.active(1) && d.active(2));
	KT_EXPECT_EQ(d.input(f, 11), 0);   // too short for its element
	nout = 0;
	const uint8_t hdr[2] = { 0x04, 0x11 };
	fr_keepalive_spvc_status(&d.u[1]->ifl, hdr, 0);
	KT_ASSERT_EQ(nout, 1);
	const uint8_t want[15] = { 0, 1, 3, 8, 0, 0x7d, 0x95, 1, 1, 2, 7, 3, 0x04, 0x11, 0x80 };
	KT_EXPECT_EQ(out_len[0], 15);
	KT_EXPECT_EQ(memcmp(out[0], want, sizeof(want)), 0);
}

// The keepalive block: values out of range take the defaults, DCE N392's
// depending on the variant; an NNI device polls with the DTE defaults.
KTEST(FrameLmi, ConfigurationRanges)
{
	const struct {
		uint16_t cfg;
		struct fr_ka_block b;
		uint8_t type, dce_n392, dce_t392, dte_t391, dte_n391;
	} cases[] = {
		{ 0, { 3, 4, 15, 6, 3, 4, 4, 1 }, FR_LMI_ANSI, 0, 0, 10, 6 },
		{ 0, { 3, 4, 15, 0, 3, 4, 31, 2 }, FR_LMI_ITU, 0, 0, 10, 6 },
		{ 0, { 3, 4, 15, 12, 3, 4, 20, 9 }, FR_LMI_ANSI, 0, 0, 20, 12 },
		{ FR_KA_DCE | FR_KA_DTE_OFF, { 11, 4, 4, 6, 3, 4, 10, 3 }, FR_LMI_CISCO, 2, 15, 0, 0 },
		{ FR_KA_DCE | FR_KA_DTE_OFF, { 0, 4, 31, 6, 3, 4, 10, 1 }, FR_LMI_ANSI, 3, 15, 0, 0 },
		{ FR_KA_DCE, { 5, 4, 20, 99, 3, 4, 25, 2 }, FR_LMI_ITU, 5, 20, 10, 6 },
	};
	for (const auto &c : cases) {
		lmidev d(c.cfg, FR_LMI_ANSI, false);
		if (c.cfg & FR_KA_DCE)
			d.s()->dte_t391 = d.s()->dte_n391 = 0;
		else
			d.s()->dce_n392 = d.s()->dce_t392 = 0;
		fr_ka_config(d.ifd, nullptr, &c.b);
		KT_EXPECT_EQ(d.s()->lmi_type, c.type);
		KT_EXPECT_EQ(d.s()->dce_n392, c.dce_n392);
		KT_EXPECT_EQ(d.s()->dce_t392, c.dce_t392);
		KT_EXPECT_EQ(d.s()->dte_t391, c.dte_t391);
		KT_EXPECT_EQ(d.s()->dte_n391, c.dte_n391);
	}
}

// Without keepalives on the device LMI frames are counted and dropped.
KTEST(FrameLmi, NoStateDrops)
{
	lmidev d(0);
	fr_disable_ka_for_ifd(d.ifd);
	const uint8_t enq[14] = { 0, 1, 3, 8, 0, 0x75, 0x95, 1, 1, 1, 3, 2, 1, 0 };
	const uint64_t before = d.ifd->ifd_fr->in_lmi_dropped;
	KT_EXPECT_EQ(d.input(enq, sizeof(enq)), EPROTONOSUPPORT);
	KT_EXPECT_EQ(d.ifd->ifd_fr->in_lmi_dropped, before + 1);
	KT_EXPECT_EQ(nout, 0);
}
