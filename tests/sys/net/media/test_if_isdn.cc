// ISDN D-channel units: one unit a device, its link code and encapsulation
// checks, the change and delete; the receive path's queue limit and drop
// count, a run's budget of 51 frames and its rescheduling, and frames of
// down or vanished units.
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/media/if_isdn.h"
#include "sys/net/netisr.h"
#include "sys/sys/mutex.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/kern/test_mbuf_util.h"
#include "tests/sys/net/if_fixture.h"

namespace {

// Larger than the 250 frames the queue test delivers, so D.n counts them all; past this many,
// capture_raw frees a frame without recording it.
constexpr int CAP = 300;
struct delivered {
	int n;
	int kind[CAP];
	uint8_t marker[CAP];
	uint32_t rcvidx[CAP];
};
delivered D;

// Takes the place of rawif_input_hook while a dchan lives and owns each mbuf it is handed, so it
// frees it whether or not it was recorded.
void capture_raw(struct mbuf *m, int kind)
{
	if (D.n < CAP) {
		D.kind[D.n] = kind;
		m_copydata(m, 0, 1, reinterpret_cast<char *>(&D.marker[D.n]));
		D.rcvidx[D.n] = m->m_pkthdr.rcvidx;
		D.n++;
	}
	m_freem(m);
}

// The marker is the first octet, which capture_raw reads back to tell frames apart; octets after
// the fourth are zero.
struct mbuf *dframe(uint8_t marker)
{
	uint8_t b[10] = { marker, 0x02, 0x01, 0x7f };
	return m_devget(reinterpret_cast<char *>(b), sizeof(b), 0, 0, nullptr);
}

// A D-channel device, Giant held so that the queue's dispatcher waits.
struct dchan {
	struct ifd_t *ifd;
	struct ifl_t *ifl = nullptr;
	rawif_input_t saved = rawif_input_hook;
	int fd;
	u_int seq;
	dchan()
	{
		mtx_lock(&Giant);
		isdn_if_init();
		// D is shared by the tests, so each device starts its count from zero.
		memset(&D, 0, sizeof(D));
		rawif_input_hook = capture_raw;
		ifd = iftest::new_ifd("bc-0/1/0:1");
		ifd->ifd_media.ifm_mtu = 1500;
		ifd->ifd_media.ifm_speed = 16000;
		KT_EXPECT_EQ(ifd_attach(ifd), 0);
		ifd->ifd_iflconfig = isdn_dc_iflconfig;
		fd = kt_klog_open();
		// Marks where the message buffer stands now, so logged() finds only text written after
		// this point.
		seq = msgbufp->write_seq;
	}
	~dchan()
	{
		// Queued frames are drained while capture_raw is still installed; left over, they would
		// reach the restored hook or be counted by the next test.
		while (isdn_intrq.q.ifq_head != nullptr)
			isdn_softintr(nullptr);
		// The unit is looked up on the device because ifl keeps its old pointer after a test
		// deletes the unit itself.
		if (struct ifl_t *l = ifl_findnext(ifd, nullptr))
			(void)isdn_dc_iflconfig(ifd, l, IFR_DELETE, nullptr);
		ifd_detach(ifd);
		rawif_input_hook = saved;
		kt_klog_close(fd);
		mtx_unlock(&Giant);
	}
	// The link code and encapsulation travel in octets 4 and 5 of the link parameters; ifl changes
	// only when the add succeeds.
	int add(uint32_t unit, uint8_t link = 0, uint8_t encaps = 0)
	{
		struct ifd_req req = {};
		struct ifl_req lr = {};
		uint8_t lp[6] = { 0, 0, 0, 0, link, encaps };
		lr.unit = unit;
		lr.linkparams = lp;
		lr.linkparams_len = sizeof(lp);
		struct ifl_config_arg arg = { &req, &lr, nullptr };
		int e = isdn_dc_iflconfig(ifd, nullptr, IFR_ADD, &arg);
		if (e == 0)
			ifl = arg.result;
		return e;
	}
	bool logged(const char *text)
	{
		// The search restarts at seq on each call, so an earlier message still matches and each
		// check needs a distinct text.
		static char buf[8192];
		kt_msgbuf_since(seq, buf, sizeof(buf));
		return strstr(buf, text) != nullptr;
	}
};

KTEST(IsdnDchannel, OneUnitOfLinkCode40)
{
	dchan d;
	KT_EXPECT_EQ(d.add(0, 41), EINVAL);
	KT_EXPECT_TRUE(d.logged("isdn_dc_iflconfig: Invalid link type 41"));
	KT_EXPECT_EQ(d.add(0, 40, 61), EINVAL);
	KT_EXPECT_TRUE(d.logged("isdn_dc_iflconfig: Invalid encapsulation 61"));
	KT_EXPECT_TRUE(ifl_findnext(d.ifd, nullptr) == nullptr);
	KT_ASSERT_EQ(d.add(0), 0);
	KT_EXPECT_EQ(d.ifl->ifl_linktype, ISDN_DC_LINKTYPE);
	KT_EXPECT_EQ(d.ifl->ifl_encaps, ISDN_DC_ENCAPS);
	KT_EXPECT_EQ(d.ifl->ifl_bandwidth, 16000u);   // the device's
	// Unit 1, not 0 again: the refusal comes from the limit of one unit a device, not from a
	// repeated number.
	KT_EXPECT_EQ(d.add(1, 40, 60), EEXIST);

	// A change takes the flags and the bandwidth as they come.
	struct ifd_req req = {};
	struct ifl_req lr = {};
	lr.ifl_flags = 0x2;
	lr.rate = 64000;
	struct ifl_config_arg arg = { &req, &lr, nullptr };
	KT_EXPECT_EQ(isdn_dc_iflconfig(d.ifd, d.ifl, IFR_CHANGE, &arg), 0);
	KT_EXPECT_EQ(d.ifl->ifl_flags, 0x2u);
	KT_EXPECT_EQ(d.ifl->ifl_bandwidth, 64000u);
	KT_EXPECT_EQ(isdn_dc_iflconfig(d.ifd, d.ifl, 9, &arg), 0);

	// A unit with a family stays.
	struct iff_t *f = iftest::new_iff(2);
	iff_attach(d.ifl, f);
	KT_EXPECT_EQ(isdn_dc_iflconfig(d.ifd, d.ifl, IFR_DELETE, nullptr), EISCONN);
	iff_remove(f);
	iff_detach(f);
	KT_EXPECT_EQ(isdn_dc_iflconfig(d.ifd, d.ifl, IFR_DELETE, nullptr), 0);
	KT_EXPECT_TRUE(ifl_findnext(d.ifd, nullptr) == nullptr);
}

KTEST(IsdnDchannel, QueueLimitAndRunBudget)
{
	dchan d;
	// No unit, or the unit down: the frame goes.
	isdn_dc_input(d.ifd, dframe(1));
	KT_EXPECT_EQ(isdn_intrq.q.ifq_pkts, 0u);
	KT_ASSERT_EQ(d.add(0), 0);
	d.ifl->ifl_flags |= 0x2;
	isdn_dc_input(d.ifd, dframe(2));
	KT_EXPECT_EQ(isdn_intrq.q.ifq_pkts, 0u);
	d.ifl->ifl_flags &= ~0x2u;

	// Sampled after the two frames above, so only the drop caused by the loop is measured.
	const int32_t drops = isdn_intrq.q.ifq_drops;
	// Markers 0 to 249 fill the queue; the 251st frame is the one dropped.
	for (int i = 0; i < 251; i++)
		isdn_dc_input(d.ifd, dframe((uint8_t)i));
	KT_EXPECT_EQ(isdn_intrq.q.ifq_pkts, ISDN_Q_FRAMES);
	KT_EXPECT_EQ(isdn_intrq.q.ifq_drops, drops + 1);
	KT_EXPECT_EQ(isdn_intrq.q.ifq_maxlen, ISDN_Q_OCTETS);

	// Cleared first, so finding the bit set afterwards proves that this run set it: 51 of 250
	// frames are handled and 199 still wait.
	netratelimit &= ~0x80000u;
	isdn_softintr(nullptr);
	KT_EXPECT_EQ(D.n, 51);
	KT_EXPECT_TRUE((netratelimit & 0x80000u) != 0);
	for (int i = 0; i < D.n; i++) {
		KT_EXPECT_EQ(D.kind[i], ISDN_RAWIF_KIND);
		KT_EXPECT_EQ(D.marker[i], (uint8_t)i);
		KT_EXPECT_EQ(D.rcvidx[i], d.ifl->ifl_index);
	}
	while (isdn_intrq.q.ifq_head != nullptr)
		isdn_softintr(nullptr);
	KT_EXPECT_EQ(D.n, 250);

	// A frame whose unit went meanwhile is not delivered.
	isdn_dc_input(d.ifd, dframe(0xee));
	// The frame was queued while its unit existed, so the run itself must notice the unit is gone,
	// and still take the frame off the queue.
	KT_EXPECT_EQ(isdn_dc_iflconfig(d.ifd, d.ifl, IFR_DELETE, nullptr), 0);
	isdn_softintr(nullptr);
	KT_EXPECT_EQ(D.n, 250);
	KT_EXPECT_EQ(isdn_intrq.q.ifq_pkts, 0u);
}

} // namespace
