// Cisco HDLC units and SLARP: the one unit of a device, the keepalives the
// timer sends and the sequence numbers they carry, the link going down for
// missed keepalives, sequence mismatches and a looped line and coming back
// with good ones, address requests, and malformed or unwanted frames
// counted or dropped. Frames are crafted here and the device's output is
// read back.
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netinet/in_var.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/net/if_fixture.h"

namespace {

const struct if_pfe_driver no_tlv_driver = { nullptr, nullptr, nullptr };

// What the device sent: the SLARP frames, decoded.
struct sent_frame {
	uint8_t hdr[4];
	uint32_t type, first, second;
	uint16_t rel;
	int len;
	uint32_t flags, fwdidx;
};
constexpr int MAX_SENT = 64;
sent_frame sent[MAX_SENT];
int nsent;

int capture(struct ifd_t *, struct mbuf *m)
{
	if (nsent < MAX_SENT) {
		sent_frame &f = sent[nsent++];
		f = {};
		f.len = m->m_pkthdr.len;
		f.flags = m->m_flags;
		f.fwdidx = m->m_pkthdr.fwdidx;
		uint8_t b[SLARP_FRAME_LEN] = {};
		m_copydata(m, 0, f.len < (int)sizeof(b) ? f.len : (int)sizeof(b), b);
		memcpy(f.hdr, b, 4);
		const auto *p = reinterpret_cast<const struct slarp_pkt *>(b + 4);
		f.type = be32dec(p->type);
		f.first = be32dec(p->par1);
		f.second = be32dec(p->par2);
		f.rel = be16dec(p->rel);
	}
	m_freem(m);
	return 0;
}

// A Cisco HDLC device (link type 6 unless told), Giant held throughout so
// that neither the timer's callout nor the queue's dispatcher runs under
// the test's feet.
struct hdlcdev {
	struct ifd_t *ifd;
	struct ifl_t *ifl = nullptr;
	int fd;
	u_int seq;
	explicit hdlcdev(uint8_t link = IFML_CISCOHDLC, const char *name = "t1-0/1/0")
	{
		mtx_lock(&Giant);
		ifd = iftest::new_ifd(name, 2, 0);
		ifd->ifd_media.ifm_mtu = 1500;
		ifd->ifd_media.ifm_link = link;
		KT_EXPECT_EQ(ifd_attach(ifd), 0);
		if_pfe_ifd_attach(ifd, &no_tlv_driver);
		KT_EXPECT_EQ(sppp_alloc_ifd_state(ifd), 0);
		ifd->ifd_iflconfig = sppp_iflconfig;
		ifd->ifd_output = capture;
		nsent = 0;
		fd = kt_klog_open();
		seq = msgbufp->write_seq;
	}
	~hdlcdev()
	{
		if (struct ifl_t *l = ifl_find(ifd, 0))
			KT_EXPECT_EQ(sppp_iflconfig(ifd, l, IFR_DELETE, nullptr), 0);
		drain();
		(void)if_pfe_free_ifc(ifd);
		sppp_free_ifd_state(ifd);
		ifd_detach(ifd);
		kt_klog_close(fd);
		mtx_unlock(&Giant);
	}
	int add(uint32_t unit, uint32_t flags = 0)
	{
		struct ifd_req req = {};
		struct ifl_req lr = {};
		lr.unit = unit;
		lr.ifl_flags = flags;
		struct ifl_config_arg arg = { &req, &lr, nullptr };
		int e = sppp_iflconfig(ifd, nullptr, IFR_ADD, &arg);
		if (e == 0)
			ifl = arg.result;
		return e;
	}
	int change(uint32_t flags)
	{
		struct ifd_req req = {};
		struct ifl_req lr = {};
		lr.ifl_flags = flags;
		struct ifl_config_arg arg = { &req, &lr, nullptr };
		return sppp_iflconfig(ifd, ifl, IFR_CHANGE, &arg);
	}
	struct sppp *sp() { return sppp_of(ifl); }
	// One timer run with this unit due: it goes to the head of the list
	// with a deadline already past.
	void tick()
	{
		sppp_delifl_from_list(ifl);
		sp()->pp_deadline = 0;
		head_insert();
		sppp_keepalive_expire_timer();
	}
	void head_insert()
	{
		struct sppp *s = sp();
		s->pp_prev = nullptr;
		s->pp_next = sppp_list.first;
		if (sppp_list.first != nullptr)
			sppp_of(sppp_list.first)->pp_prev = ifl;
		else
			sppp_list.last = ifl;
		sppp_list.first = ifl;
		s->pp_lflags |= SPPP_LF_LISTED;
		sppp_list_size++;
	}
	// A frame from the line.
	void input(const uint8_t *b, int n)
	{
		struct mbuf *m = m_devget((char *)b, n, 0, 0, nullptr);
		KT_ASSERT_TRUE(m != nullptr);
		(void)ciscohdlc_input(ifd, m);
	}
	void slarp(uint32_t type, uint32_t first, uint32_t second, int len = SLARP_FRAME_LEN)
	{
		uint8_t b[SLARP_FRAME_LEN + 8] = { CHDLC_BROADCAST, 0, 0x80, 0x35 };
		be32enc(b + 4, type);
		be32enc(b + 8, first);
		be32enc(b + 12, second);
		be16enc(b + 16, 0xffff);
		input(b, len);
		drain();
	}
	// The peer's keepalive answering this end's last one, off by `behind`.
	void answer(uint32_t behind = 0, uint32_t peer = 0x1000) { slarp(SLARP_KEEPALIVE, peer, sp()->pp_myseq - behind); }
	void drain()
	{
		while (sppp_intrq.q.ifq_head != nullptr)
			sppp_softintr(nullptr);
	}
	bool dev_linkdown() const { return (ifd->ifd_flags & SPPP_F_LINKDOWN) != 0; }
	bool logged(const char *text)
	{
		static char buf[16384];
		kt_msgbuf_since(seq, buf, sizeof(buf));
		return strstr(buf, text) != nullptr;
	}
	int count_logged(const char *text)
	{
		static char buf[16384];
		kt_msgbuf_since(seq, buf, sizeof(buf));
		int n = 0;
		for (const char *p = buf; (p = strstr(p, text)) != nullptr; p += strlen(text))
			n++;
		return n;
	}
};

} // namespace

// One unit, unit 0, per device: another number is refused with EINVAL, a
// second add with EEXIST; the unit is point-to-point with its kind's
// encapsulation and link code, on the keepalive list with the default
// parameters. Its delete tells the peer with five keepalives whose
// sequence numbers cannot match.
KTEST(CiscoHdlc, OneUnitPerDeviceAndItsGoodbye)
{
	struct {
		uint8_t link, encaps, code;
	} kinds[] = { { IFML_CISCOHDLC, SPPP_ENCAPS_CISCO, SPPP_LINK_CISCO },
		{ IFML_CISCOHDLC_TCC, SPPP_ENCAPS_CISCO_TCC, SPPP_LINK_TCC } };
	for (const auto &k : kinds) {
		hdlcdev d(k.link);
		const int listed = sppp_list_size;
		KT_EXPECT_EQ(d.add(1), EINVAL);
		KT_ASSERT_EQ(d.add(0), 0);
		KT_EXPECT_EQ(d.add(0), EEXIST);
		KT_EXPECT_EQ(d.ifl->ifl_encaps, k.encaps);
		KT_EXPECT_EQ(d.ifl->ifl_linktype, k.code);
		KT_EXPECT_TRUE((d.ifl->ifl_flags & SPPP_F_P2P) != 0);
		KT_EXPECT_EQ(d.ifl->ifl_flags & SPPP_F_HARDDOWN, 0u);
		KT_EXPECT_EQ(sppp_list_size, listed + 1);
		KT_EXPECT_EQ(d.sp()->pp_interval, SPPP_KA_INTERVAL);
		KT_EXPECT_EQ(d.sp()->pp_upcnt, SPPP_KA_UP);
		KT_EXPECT_EQ(d.sp()->pp_downcnt, SPPP_KA_DOWN);
		KT_EXPECT_EQ(d.sp()->pp_ml_linkid, -1);
		const uint32_t idx = d.ifl->ifl_index;
		nsent = 0;
		KT_EXPECT_EQ(sppp_iflconfig(d.ifd, d.ifl, IFR_DELETE, nullptr), 0);
		d.ifl = nullptr;
		KT_EXPECT_EQ(sppp_list_size, listed);
		KT_ASSERT_EQ(nsent, 5);
		for (int i = 0; i < nsent; i++) {
			KT_EXPECT_EQ(sent[i].len, (int)SLARP_FRAME_LEN);
			KT_EXPECT_EQ(memcmp(sent[i].hdr, "\x8f\x00\x80\x35", 4), 0);
			KT_EXPECT_EQ(sent[i].type, SLARP_KEEPALIVE);
			KT_EXPECT_EQ(sent[i].first, 0u);
			KT_EXPECT_EQ(sent[i].second, 0xffffffffu);
			KT_EXPECT_EQ(sent[i].rel, 0xffff);
			KT_EXPECT_TRUE((sent[i].flags & 0x200) != 0);
			KT_EXPECT_EQ(sent[i].fwdidx, idx);
		}
	}
}

// The keepalive parameters: zero fields take the defaults, a negative
// interval too; a changed interval is reported.
KTEST(CiscoHdlc, KeepaliveParameters)
{
	hdlcdev d;
	KT_ASSERT_EQ(d.add(0), 0);
	struct {
		sppp_ka_block blk;
		bool changed;
		uint16_t iv;
		uint8_t up, down;
	} cases[] = {
		{ { 30, 2, 5 }, true, 30, 2, 5 },
		{ { 30, 0, 0 }, false, 30, 1, 3 },
		{ { 0xfffe, 4, 4 }, true, 10, 4, 4 },
		{ { 0, 0, 0 }, false, 10, 1, 3 },
	};
	for (const auto &c : cases) {
		KT_EXPECT_EQ(sppp_ka_config_value(d.ifl, &c.blk), c.changed);
		KT_EXPECT_EQ(d.sp()->pp_interval, c.iv);
		KT_EXPECT_EQ(d.sp()->pp_upcnt, c.up);
		KT_EXPECT_EQ(d.sp()->pp_downcnt, c.down);
	}
}

// Every timer run sends a keepalive with the next sequence number and the
// peer's last; with no answer the fourth run takes the link down (device
// link down, unit hard down) and says so; a good keepalive brings it back.
KTEST(CiscoHdlc, MissedKeepalivesTakeTheLinkDown)
{
	hdlcdev d;
	KT_ASSERT_EQ(d.add(0), 0);
	d.answer(0, 0x77);          // the peer's sequence, before any of ours
	KT_EXPECT_EQ(d.sp()->pp_peerseq, 0x77u);
	const uint32_t first = d.sp()->pp_myseq;
	nsent = 0;
	for (int run = 1; run <= 4; run++) {
		d.tick();
		KT_ASSERT_EQ(nsent, run);
		KT_EXPECT_EQ(sent[run - 1].type, SLARP_KEEPALIVE);
		KT_EXPECT_EQ(sent[run - 1].first, first + (uint32_t)run);
		KT_EXPECT_EQ(sent[run - 1].second, 0x77u);
		KT_EXPECT_EQ(d.dev_linkdown(), run == 4);
	}
	KT_EXPECT_EQ(d.sp()->pp_missed, SPPP_MISSED_DOWN);
	KT_EXPECT_TRUE((d.ifl->ifl_flags & SPPP_F_HARDDOWN) != 0);
	KT_EXPECT_TRUE(d.logged("t1-0/1/0.0 down: no keepalive."));
	d.tick();                   // still sent while down
	KT_EXPECT_EQ(nsent, 5);
	d.answer();
	KT_EXPECT_FALSE(d.dev_linkdown());
	KT_EXPECT_EQ(d.ifl->ifl_flags & SPPP_F_HARDDOWN, 0u);
	KT_EXPECT_EQ(d.sp()->pp_missed, 0);
	KT_EXPECT_TRUE(d.logged("t1-0/1/0.0 up: received keepalive"));
}

// On a platform whose keepalive timer runs in batches a failure while the
// processor is busy is put off (the missed count steps back two) instead
// of taking the link down; with the throttle off, or an idle processor,
// the link goes down as ever.
KTEST(CiscoHdlc, BusyProcessorThrottlesKeepaliveFailures)
{
	hdlcdev d;
	KT_ASSERT_EQ(d.add(0), 0);
	d.answer(0, 0x77);
	sppp_batched_platform = [] { return true; };
	const int threshold = ppp_cpu_idle_percent_threshold, throttle = ppp_keepalive_throttle;
	ppp_cpu_idle_percent_threshold = 101;   // always busy
	const uint64_t throttled = sppp_keepalive_throttled;
	for (int run = 1; run <= 4; run++)
		d.tick();
	KT_EXPECT_FALSE(d.dev_linkdown());
	KT_EXPECT_EQ(d.sp()->pp_missed, 2);
	KT_EXPECT_EQ(sppp_keepalive_throttled, throttled + 1);
	KT_EXPECT_EQ(nsent, 3);   // the throttled run sends nothing
	ppp_keepalive_throttle = 0;
	d.tick();
	d.tick();
	KT_EXPECT_TRUE(d.dev_linkdown());
	KT_EXPECT_EQ(d.sp()->pp_missed, SPPP_MISSED_DOWN);
	ppp_keepalive_throttle = throttle;
	ppp_cpu_idle_percent_threshold = threshold;
	sppp_batched_platform = nullptr;
}

// The reflected sequence may equal this end's or lag it by one or two;
// three behind or anything ahead is a mismatch. The fourth mismatch in a
// row takes the link down; a good one clears the count.
KTEST(CiscoHdlc, SequenceMismatches)
{
	hdlcdev d;
	KT_ASSERT_EQ(d.add(0), 0);
	d.tick();
	struct {
		int32_t behind;
		bool mismatch;
	} cases[] = { { 0, false }, { 1, false }, { 2, false }, { 3, true }, { -1, true }, { 1000, true } };
	for (const auto &c : cases) {
		d.sp()->pp_mismatch = 0;
		d.answer((uint32_t)c.behind);
		KT_EXPECT_EQ(d.sp()->pp_mismatch, c.mismatch ? 1 : 0);
	}
	d.sp()->pp_mismatch = 0;
	for (int i = 1; i <= 4; i++) {
		d.answer(5);
		KT_EXPECT_EQ(d.dev_linkdown(), i == 4);
	}
	KT_EXPECT_TRUE(d.logged("sequence numbers differ by 3 or more"));
	d.answer(5);
	KT_EXPECT_TRUE(d.dev_linkdown());   // mismatches keep it down
	d.answer(0);
	KT_EXPECT_EQ(d.sp()->pp_mismatch, 0);
	KT_EXPECT_FALSE(d.dev_linkdown());
}

// A link that went down for want of keepalives stays down while the peer
// echoes wrong numbers, and a mismatch between good keepalives starts the
// good run again: only the up count of good ones in a row brings it up.
KTEST(CiscoHdlc, MismatchesDoNotBringTheLinkUp)
{
	hdlcdev d;
	KT_ASSERT_EQ(d.add(0), 0);
	sppp_ka_block blk = { 10, 2, 3 };
	sppp_ka_config_value(d.ifl, &blk);
	KT_ASSERT_EQ(d.sp()->pp_upcnt, 2);
	for (int run = 1; run <= 4; run++)
		d.tick();
	KT_ASSERT_TRUE(d.dev_linkdown());
	struct {
		uint32_t behind;
		bool down_after;
	} steps[] = { { 5, true }, { 1000, true }, { 0, true }, { 7, true }, { 1, true }, { 0, false } };
	for (const auto &s : steps) {
		d.answer(s.behind);
		KT_EXPECT_EQ(d.dev_linkdown(), s.down_after);
	}
	KT_EXPECT_EQ(d.sp()->pp_mismatch, 0);
}

// A line that returns this end's own keepalives: the first one only picks
// a new sequence number, the second takes the link down and logs once,
// later ones keep it down without logging again; the peer's real
// keepalive brings it back and clears the mark.
KTEST(CiscoHdlc, LoopedLine)
{
	hdlcdev d;
	KT_ASSERT_EQ(d.add(0), 0);
	KT_ASSERT_EQ(sppp_max_loop_cnt, 1);
	d.tick();
	uint32_t mine = d.sp()->pp_myseq;
	d.slarp(SLARP_KEEPALIVE, mine, d.sp()->pp_peerseq);
	KT_EXPECT_FALSE(d.dev_linkdown());
	KT_EXPECT_TRUE(d.sp()->pp_myseq != mine);
	for (int i = 0; i < 3; i++) {
		mine = d.sp()->pp_myseq;
		d.slarp(SLARP_KEEPALIVE, mine, mine);
		KT_EXPECT_TRUE(d.dev_linkdown());
		KT_EXPECT_TRUE((d.ifd->ifd_sppp->flags2 & SPPP_IFD2_LOOPBACK) != 0);
	}
	KT_EXPECT_EQ(d.count_logged("loopback suspected: shutting down"), 1);
	d.answer(0, 0x4242);
	KT_EXPECT_FALSE(d.dev_linkdown());
	KT_EXPECT_EQ(d.ifd->ifd_sppp->flags2 & SPPP_IFD2_LOOPBACK, 0u);
}

// With keepalives off a keepalive only brings the link up, and the timer
// sends none.
KTEST(CiscoHdlc, KeepalivesOff)
{
	hdlcdev d;
	d.ifd->ifd_sppp->cfg_flags = SPPP_KA_OFF;
	KT_ASSERT_EQ(d.add(0), 0);
	sppp_down(d.ifl, SPPP_F_LINKDOWN);
	KT_EXPECT_TRUE(d.dev_linkdown());
	nsent = 0;
	d.tick();
	KT_EXPECT_EQ(nsent, 0);
	d.slarp(SLARP_KEEPALIVE, 9, 12345);
	KT_EXPECT_FALSE(d.dev_linkdown());
	nsent = 0;
	KT_EXPECT_EQ(sppp_iflconfig(d.ifd, d.ifl, IFR_DELETE, nullptr), 0);
	d.ifl = nullptr;
	KT_EXPECT_EQ(nsent, 0);     // no goodbye either
}

// An address request on a unit without IPv4 gets no answer; an address
// reply is ignored; an unknown type changes nothing.
KTEST(CiscoHdlc, AddressRequestsWithoutAnAddress)
{
	hdlcdev d;
	KT_ASSERT_EQ(d.add(0), 0);
	d.answer(0, 0x55);
	nsent = 0;
	d.slarp(SLARP_ADDR_REQ, 0, 0);
	KT_EXPECT_EQ(nsent, 0);
	KT_EXPECT_EQ(d.sp()->pp_peerseq, 0u);   // a request clears it
	d.slarp(SLARP_ADDR_REPLY, 0xc0000201, 0xfffffffc);
	d.slarp(7, 1, 2);
	KT_EXPECT_EQ(nsent, 0);
	KT_EXPECT_EQ(d.sp()->pp_ka_rcvd, 1u);
}

namespace {

// An IPv4 family on the unit with the given addresses, as the address code
// keeps them: the value in the local next hop's socket address, the prefix
// length in the record.
struct v4addr {
	uint32_t a;
	uint16_t plen;
	bool primary;
};
struct fake_inet {
	struct iff_t iff = {};
	struct in_ifaddr ia[3] = {};
	struct rnh_t nh[3] = {};
	uint8_t sin[3][8] = {};
	struct ifl_t *on;
	fake_inet(struct ifl_t *ifl, const v4addr *v, int n) : on(ifl)
	{
		iff.iff_af = AF_INET_FAMILY;
		iff.iff_ifl = ifl;
		struct ifa_t **tail = &iff.iff_addrs;
		for (int i = 0; i < n; i++) {
			sin[i][0] = 8;
			sin[i][1] = AF_INET_FAMILY;
			be32enc(sin[i] + 4, v[i].a);
			nh[i].rnh_addr = sin[i];
			ia[i].ia_plen = v[i].plen;
			ia[i].ia_ifa.ifa_iff = &iff;
			ia[i].ia_ifa.ifa_flags = v[i].primary ? IFAF_PRIMARY : 0;
			ia[i].ia_ifa.ifa_nh[IFA_NH_LOCAL] = &nh[i];
			*tail = &ia[i].ia_ifa;
			tail = &ia[i].ia_ifa.ifa_next;
		}
		ifl->ifl_family = &iff;
	}
	~fake_inet() { on->ifl_family = nullptr; }
};

} // namespace

// An address request is answered with the first primary address whose
// host part is 1 or 2, else the first such address, and its mask; a unit
// whose addresses are none of these answers nothing.
KTEST(CiscoHdlc, AddressRequestsAnsweredWithTheUnitsAddress)
{
	constexpr uint32_t A = 0xc0000200, B = 0xc6336400;   // 192.0.2.0, 198.51.100.0
	struct {
		v4addr addrs[3];
		int n;
		bool answered;
		uint32_t addr, mask;
	} cases[] = {
		{ { { A | 5, 24, true } }, 1, false, 0, 0 },
		{ { { A | 5, 24, true }, { B | 1, 24, false } }, 2, true, B | 1, 0xffffff00 },
		{ { { A | 2, 30, false }, { B | 1, 24, true } }, 2, true, B | 1, 0xffffff00 },
		{ { { A | 2, 30, false }, { B | 9, 24, true } }, 2, true, A | 2, 0xfffffffc },
		{ { { A | 1, 31, false } }, 1, true, A | 1, 0xfffffffe },
		{ { { A | 1, 32, true } }, 1, false, 0, 0 },
	};
	hdlcdev d;
	KT_ASSERT_EQ(d.add(0), 0);
	for (const auto &c : cases) {
		fake_inet inet(d.ifl, c.addrs, c.n);
		nsent = 0;
		d.slarp(SLARP_ADDR_REQ, 0, 0);
		KT_ASSERT_EQ(nsent, c.answered ? 1 : 0);
		if (!c.answered)
			continue;
		KT_EXPECT_EQ(sent[0].len, (int)SLARP_FRAME_LEN);
		KT_EXPECT_EQ(memcmp(sent[0].hdr, "\x8f\x00\x80\x35", 4), 0);
		KT_EXPECT_EQ(sent[0].type, SLARP_ADDR_REPLY);
		KT_EXPECT_EQ(sent[0].first, c.addr);
		KT_EXPECT_EQ(sent[0].second, c.mask);
	}
}

// Frames that are too short, of protocols the unit does not take, or
// anything but SLARP on a link-down device are dropped (the unknown
// protocols counted), none leaking; short and odd SLARP packets change
// nothing; a down unit or a replica takes nothing.
KTEST(CiscoHdlc, MalformedAndUnwantedFrames)
{
	hdlcdev d;
	KT_ASSERT_EQ(d.add(0), 0);
	d.tick();
	struct {
		uint8_t b[24];
		int n;
		bool counted;
	} cases[] = {
		{ {}, 0, false },
		{ { 0x0f }, 1, false },
		{ { 0x0f, 0, 0x08, 0x00 }, 4, false },
		{ { 0x0f, 0, 0x12, 0x34, 0 }, 5, true },
		{ { 0x8f, 0, 0x88, 0x47, 0, 0, 0, 0 }, 8, true },   // MPLS: no family on the unit
		{ { 0x0f, 0, 0xfe, 0xfe, 0x03, 0x81 }, 6, true },   // ISO: no family on the unit
		{ { 0x8f, 0, 0x80, 0x35, 0, 0, 0, 2 }, 8, false },  // SLARP shorter than 12
		{ { 0x8f, 0, 0x80, 0x35, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0 }, 15, false },
	};
	const uint32_t rcvd = d.sp()->pp_ka_rcvd;
	for (const auto &c : cases) {
		const uint64_t before = d.ifd->ifd_sppp->in_unsupported;
		const auto mbufs = mbstat.m_mbufs;
		if (c.n == 0) {
			struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
			KT_ASSERT_TRUE(m != nullptr);
			m->m_len = m->m_pkthdr.len = 0;
			(void)ciscohdlc_input(d.ifd, m);
		} else {
			d.input(c.b, c.n);
		}
		d.drain();
		KT_EXPECT_EQ(d.ifd->ifd_sppp->in_unsupported, before + (c.counted ? 1 : 0));
		KT_EXPECT_EQ(mbstat.m_mbufs, mbufs);
	}
	KT_EXPECT_EQ(d.sp()->pp_ka_rcvd, rcvd);
	// a 15-octet keepalive is read with its missing octets as zero
	KT_EXPECT_FALSE(d.dev_linkdown());

	// link down: IPv4 is dropped uncounted, SLARP still taken
	sppp_down(d.ifl, SPPP_F_LINKDOWN);
	const uint64_t before = d.ifd->ifd_sppp->in_unsupported;
	const uint8_t ip[24] = { 0x0f, 0, 0x08, 0x00, 0x45 };
	d.input(ip, sizeof(ip));
	KT_EXPECT_EQ(d.ifd->ifd_sppp->in_unsupported, before);
	d.answer();
	KT_EXPECT_FALSE(d.dev_linkdown());

	// a unit configured down takes nothing
	KT_EXPECT_EQ(d.change(SPPP_F_DOWN), 0);
	KT_EXPECT_TRUE((d.ifl->ifl_flags & SPPP_F_DOWN) != 0);
	const uint32_t n = d.sp()->pp_ka_rcvd;
	d.answer();
	KT_EXPECT_EQ(d.sp()->pp_ka_rcvd, n);
	KT_EXPECT_EQ(d.change(0), 0);
	KT_EXPECT_EQ(d.ifl->ifl_flags & SPPP_F_DOWN, 0u);
	d.answer();
	KT_EXPECT_EQ(d.sp()->pp_ka_rcvd, n + 1);

	// no SLARP where the redundancy byte says so
	d.ifd->ifd_sppp->redundancy = 0x10;
	const uint64_t b2 = d.ifd->ifd_sppp->in_unsupported;
	d.answer();
	KT_EXPECT_EQ(d.sp()->pp_ka_rcvd, n + 1);
	KT_EXPECT_EQ(d.ifd->ifd_sppp->in_unsupported, b2 + 1);
	d.ifd->ifd_sppp->redundancy = 0;
}

// SLARP frames wait on the queue; a run takes the per-run limit plus one
// and leaves the rest; a full queue drops and counts.
KTEST(CiscoHdlc, QueueBudget)
{
	hdlcdev d;
	KT_ASSERT_EQ(d.add(0), 0);
	const int saved = sppp_max_intr_pkts;
	sppp_max_intr_pkts = 4;
	uint8_t b[SLARP_FRAME_LEN] = { CHDLC_BROADCAST, 0, 0x80, 0x35, 0, 0, 0, 2 };
	for (int i = 0; i < 8; i++) {
		be32enc(b + 8, 100 + i);
		d.input(b, sizeof(b));
	}
	KT_EXPECT_EQ(sppp_intrq.q.ifq_pkts, 8u);
	sppp_softintr(nullptr);
	KT_EXPECT_EQ(d.sp()->pp_ka_rcvd, 5u);
	KT_EXPECT_EQ(sppp_intrq.q.ifq_pkts, 3u);
	d.drain();
	KT_EXPECT_EQ(d.sp()->pp_ka_rcvd, 8u);
	KT_EXPECT_EQ(d.sp()->pp_peerseq, 107u);
	sppp_max_intr_pkts = saved;
	const int32_t drops = sppp_intrq.q.ifq_drops;
	for (uint32_t i = 0; i < sppp_intrq.q.ifq_maxpkts + 1; i++)
		d.input(b, sizeof(b));
	KT_EXPECT_EQ(sppp_intrq.q.ifq_drops, drops + 1);
	d.drain();
}
