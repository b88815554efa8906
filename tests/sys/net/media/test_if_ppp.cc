// PPP units of serial devices and their control packets: the one unit with
// its PPP record, received control packets handed to the daemon's raw
// protocol or dropped and counted by kind, LCP echoes answered in the
// kernel (a looped line found by the magic number), keepalives that take
// the link down and bring it back, the daemons' writes framed for the
// line, and wpppd's state notices. Frames are crafted here and the
// device's output is read back.
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_var.h"
#include "sys/netiso/esis.h"
#include "sys/netiso/iso.h"
#include "sys/nettag/tag.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/sys/malloc.h"
#include "schema/ifa.h"
#include "schema/info.h"
#include <new>
#include "sys/net/raw_if.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/socket.h"
#include "tests/ktest.h"
#include "tests/sys/net/media/info_arena.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/ppp.h"
#include "schema/uppp.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/net/if_fixture.h"

namespace {

const struct if_pfe_driver no_tlv_driver = { nullptr, nullptr, nullptr };

struct frame {
	uint8_t b[512];
	int len;
	uint32_t flags, fwdidx;
};
constexpr int MAX_SENT = 16;
frame sent[MAX_SENT];
int nsent;

int capture(struct ifd_t *, struct mbuf *m)
{
	if (nsent < MAX_SENT) {
		frame &f = sent[nsent++];
		f.len = m->m_pkthdr.len;
		f.flags = m->m_flags;
		f.fwdidx = m->m_pkthdr.fwdidx;
		m_copydata(m, 0, f.len < (int)sizeof(f.b) ? f.len : (int)sizeof(f.b), f.b);
	}
	m_freem(m);
	return 0;
}

uint32_t handed(int proto) { return raw_if_stats.c[RAWIF_ST_RCV_DROP + proto]; }

// A PPP device with its unit, Giant held so that neither the timer nor the
// queue's dispatcher runs under the test's feet.
struct pppdev {
	struct ifd_t *ifd;
	struct ifl_t *ifl = nullptr;
	u_int seq;
	int fd;
	explicit pppdev(uint32_t mtu = 1500)
	{
		mtx_lock(&Giant);
		ifd = iftest::new_ifd("so-0/1/0", 2, 0);
		ifd->ifd_media.ifm_mtu = mtu;
		ifd->ifd_media.ifm_link = IFML_PPP;
		KT_EXPECT_EQ(ifd_attach(ifd), 0);
		if_pfe_ifd_attach(ifd, &no_tlv_driver);
		KT_EXPECT_EQ(sppp_alloc_ifd_state(ifd), 0);
		ifd->ifd_iflconfig = sppp_iflconfig;
		ifd->ifd_output = capture;
		nsent = 0;
		fd = kt_klog_open();
		seq = msgbufp->write_seq;
	}
	~pppdev()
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
	int add(uint32_t unit = 0, uint32_t flags = 0)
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
	struct uppp_ifl *u() { return uppp_ifl_of(ifl); }
	struct sppp *sp() { return sppp_of(ifl); }
	// LCP open as the daemon reports it, keepalives running.
	void opened(uint32_t local_magic)
	{
		u()->lcp_state = UPPP_STATE_OPENED;
		u()->local_magicnum = local_magic;
		uppp_ifl_handle_keepalives(ifl);
	}
	void input(const uint8_t *b, int n)
	{
		struct mbuf *m = m_devget((char *)b, n, 0, 0, nullptr);
		KT_ASSERT_TRUE(m != nullptr);
		(void)sppp_input(ifd, m);
		drain();
	}
	// An LCP packet from the line: FF 03, protocol, code, id, length, data.
	void lcp(uint8_t code, uint8_t id, const uint8_t *data, int n, int lcplen = -1)
	{
		uint8_t b[300] = { 0xff, 0x03, 0xc0, 0x21, code, id };
		be16enc(b + 6, (uint16_t)(lcplen >= 0 ? lcplen : n + 4));
		memcpy(b + 8, data, (size_t)n);
		input(b, n + 8);
	}
	void echo(uint8_t code, uint8_t id, uint32_t magic, const char *extra = "")
	{
		uint8_t d[64];
		be32enc(d, magic);
		const size_t x = strlen(extra);
		memcpy(d + 4, extra, x);
		lcp(code, id, d, (int)(4 + x));
	}
	void drain()
	{
		while (sppp_intrq.q.ifq_head != nullptr)
			sppp_softintr(nullptr);
	}
	// One timer run with this unit due.
	void tick()
	{
		sppp_delifl_from_list(ifl);
		sp()->pp_deadline = 0;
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
		sppp_keepalive_expire_timer();
	}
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
	// A daemon's write on the unit (host-order fields as it lays them out).
	int write(int (*out)(struct mbuf *, struct socket *), const uint8_t *b, int n, uint32_t idx = 0)
	{
		struct mbuf *m = m_devget((char *)b, n, 0, 0, nullptr);
		if (m == nullptr)
			return ENOBUFS;
		m->m_pkthdr.fwdidx = idx != 0 ? idx : ifl->ifl_index;
		return out(m, nullptr);
	}
};

} // namespace

// One unit, unit 0: PPP encapsulation and link code, point-to-point, hard
// down until the daemon says otherwise, with its PPP record (LCP closed,
// layer 1 ready, default keepalives) and off the keepalive list while LCP
// is not open. A device too small for a usable MRU takes no unit.
KTEST(Ppp, OneUnitWithItsPppRecord)
{
	{
		pppdev d;
		const int listed = sppp_list_size;
		KT_EXPECT_EQ(d.add(1), EINVAL);
		KT_ASSERT_EQ(d.add(0), 0);
		KT_EXPECT_EQ(d.add(0), EEXIST);
		KT_EXPECT_EQ(d.ifl->ifl_encaps, SPPP_ENCAPS_PPP);
		KT_EXPECT_EQ(d.ifl->ifl_linktype, SPPP_LINK_PPP);
		KT_EXPECT_EQ(d.ifl->ifl_flags & (SPPP_F_P2P | SPPP_F_HARDDOWN), SPPP_F_P2P | SPPP_F_HARDDOWN);
		KT_ASSERT_TRUE(d.u() != nullptr);
		KT_EXPECT_TRUE(is_ppp_ifl(d.ifl));
		KT_EXPECT_EQ(d.u()->lcp_state, UPPP_STATE_CLOSED);
		KT_EXPECT_EQ(d.u()->ready_flags & UPPP_L1READY, UPPP_L1READY);
		KT_EXPECT_EQ(d.u()->ka_interval, 10);
		KT_EXPECT_EQ(sppp_list_size, listed);
		KT_EXPECT_EQ(uppp_get_mru(d.ifl), 1496u);
		d.opened(0x1234);
		KT_EXPECT_EQ(sppp_list_size, listed + 1);
		KT_EXPECT_EQ(d.u()->pp_lflags & PP_ADDED, PP_ADDED);
		KT_EXPECT_EQ(d.u()->echo_id, 255);
		// LCP leaving Opened takes it off again.
		d.u()->lcp_state = UPPP_STATE_CLOSED;
		uppp_ifl_handle_keepalives(d.ifl);
		KT_EXPECT_EQ(sppp_list_size, listed);
		KT_EXPECT_EQ(d.u()->pp_lflags & PP_ADDED, 0);
	}
	{
		pppdev d(0x0c00);
		KT_EXPECT_EQ(d.add(0, 0x0400), 0);
		KT_EXPECT_EQ(d.ifl->ifl_flags & SPPP_F_HARDDOWN, 0u);
	}
	{
		pppdev small(200);
		KT_EXPECT_EQ(small.add(0), EINVAL);
		KT_EXPECT_TRUE(ifl_find(small.ifd, 0) == nullptr);
		KT_EXPECT_TRUE(small.logged("check_ppp_mtu: IFD so-0/1/0 minimum MTU should be atleast"));
	}
}

// Control packets from the line reach the plain daemon's protocol only
// when the unit can use them: LCP always, PAP and CHAP with their options,
// the NCPs with their family; the rest are dropped and counted by kind.
// Frames too short for their protocol field go before anything reads them.
KTEST(Ppp, ReceivedControlPacketsByKind)
{
	pppdev d;
	KT_ASSERT_EQ(d.add(0), 0);
	struct row {
		const char *what;
		uint8_t b[8];
		int n;
		bool chap;
		int counter;   // -1: handed to the plain daemon
	} rows[] = {
		{ "LCP Configure-Request", { 0xff, 0x03, 0xc0, 0x21, 1, 1, 0, 4 }, 8, false, -1 },
		{ "LCP without address and control", { 0xc0, 0x21, 1, 2, 0, 4 }, 6, false, -1 },
		{ "LCP header cut", { 0xff, 0x03, 0xc0, 0x21, 1 }, 5, false, UPPP_ST_RUNT },
		{ "CHAP without options", { 0xff, 0x03, 0xc2, 0x23, 1, 1, 0, 4 }, 8, false, UPPP_ST_CHAP_DROP },
		{ "CHAP with options", { 0xff, 0x03, 0xc2, 0x23, 1, 1, 0, 4 }, 8, true, -1 },
		{ "PAP without options", { 0xff, 0x03, 0xc0, 0x23, 1, 1, 0, 4 }, 8, false, UPPP_ST_PAP_DROP },
		{ "IPCP without inet", { 0xff, 0x03, 0x80, 0x21, 1, 1, 0, 4 }, 8, false, UPPP_ST_IPCP_DROP },
		{ "IPv6CP without inet6", { 0xff, 0x03, 0x80, 0x57, 1, 1, 0, 4 }, 8, false, UPPP_ST_IPV6CP_DROP },
		{ "MPLSCP without mpls", { 0xff, 0x03, 0x82, 0x81, 1, 1, 0, 4 }, 8, false, UPPP_ST_MPLSCP_DROP },
		{ "BCP on a serial unit", { 0xff, 0x03, 0x80, 0x31, 1, 1, 0, 4 }, 8, false, UPPP_ST_BCP_DROP },
	};
	for (const row &r : rows) {
		if (r.chap)
			KT_ASSERT_EQ(uppp_ifl_alloc_chap(d.ifl), 0);
		const uint32_t to_daemon = handed(RAWIF_PROTO_PPP);
		const uint32_t before = r.counter >= 0 ? uppp_proto_stats.c[r.counter] : 0;
		d.input(r.b, r.n);
		if (r.counter < 0) {
			KT_EXPECT_EQ(handed(RAWIF_PROTO_PPP), to_daemon + 1);
		} else {
			KT_EXPECT_EQ(handed(RAWIF_PROTO_PPP), to_daemon);
			KT_EXPECT_EQ(uppp_proto_stats.c[r.counter], before + 1);
		}
		if (r.chap)
			uppp_ifl_free_chap(d.ifl);
	}
	// Not control protocols: a lone protocol octet, an unknown protocol
	// (counted on the device), IPv4 while IPCP is not open.
	const uint64_t unsupported = d.ifd->ifd_sppp->in_unsupported;
	const uint32_t to_daemon = handed(RAWIF_PROTO_PPP);
	const uint8_t lone[] = { 0xff, 0x03, 0x21 }, unknown[] = { 0xff, 0x03, 0xc0, 0x25, 1, 2, 3, 4 },
		      ip[] = { 0xff, 0x03, 0x00, 0x21, 0x45, 0, 0, 20 };
	d.input(lone, sizeof(lone));
	d.input(unknown, sizeof(unknown));
	d.input(ip, sizeof(ip));
	KT_EXPECT_EQ(d.ifd->ifd_sppp->in_unsupported, unsupported + 1);
	KT_EXPECT_EQ(handed(RAWIF_PROTO_PPP), to_daemon);
	// A device that is hard down delivers nothing.
	const uint32_t not_ready = uppp_proto_stats.c[UPPP_ST_NOT_READY];
	d.ifd->ifd_flags |= SPPP_F_HARDDOWN;
	d.input(rows[0].b, rows[0].n);
	d.ifd->ifd_flags &= ~SPPP_F_HARDDOWN;
	KT_EXPECT_EQ(uppp_proto_stats.c[UPPP_ST_NOT_READY], not_ready + 1);
	KT_EXPECT_EQ(handed(RAWIF_PROTO_PPP), to_daemon);
}

// Echo-Requests are answered in the kernel with the local magic number and
// the request's data; one that carries the local magic number marks the
// line looped once and goes unanswered, the next with another number
// clears the mark and is answered. A request whose length field claims
// more than came is answered with what came.
KTEST(Ppp, EchoRequestsAnsweredAndALoopFound)
{
	pppdev d;
	KT_ASSERT_EQ(d.add(0), 0);
	const uint32_t wrong_state = uppp_proto_stats.c[UPPP_ST_WRONG_STATE];
	d.echo(LCP_ECHO_REQ, 7, 0x99);
	KT_EXPECT_EQ(nsent, 0);
	KT_EXPECT_EQ(uppp_proto_stats.c[UPPP_ST_WRONG_STATE], wrong_state + 1);

	d.opened(0x11223344);
	d.echo(LCP_ECHO_REQ, 7, 0x55667788, "data");
	KT_ASSERT_EQ(nsent, 1);
	const uint8_t want[] = { 0xff, 0x03, 0xc0, 0x21, LCP_ECHO_REPLY, 7, 0, 12, 0x11, 0x22, 0x33, 0x44, 'd', 'a', 't', 'a' };
	KT_EXPECT_EQ(sent[0].len, (int)sizeof(want));
	KT_EXPECT_EQ(memcmp(sent[0].b, want, sizeof(want)), 0);
	KT_EXPECT_EQ(sent[0].fwdidx, d.ifl->ifl_index);
	KT_EXPECT_EQ(d.u()->echo_requests_answered, 1u);

	for (int i = 0; i < 2; i++)
		d.echo(LCP_ECHO_REQ, 8, 0x11223344);
	KT_EXPECT_EQ(nsent, 1);
	KT_EXPECT_EQ(d.ifl->ifl_flags & SPPP_F_LOOPED, SPPP_F_LOOPED);
	KT_EXPECT_EQ(d.ifd->ifd_sppp->flags2 & SPPP_IFD2_LOOPBACK, SPPP_IFD2_LOOPBACK);
	KT_EXPECT_EQ(d.count_logged("PPPU so-0/1/0.0: loopback suspected"), 1);
	d.echo(LCP_ECHO_REQ, 9, 0x1);
	KT_EXPECT_EQ(nsent, 2);
	KT_EXPECT_EQ(d.ifl->ifl_flags & SPPP_F_LOOPED, 0u);
	KT_EXPECT_EQ(d.ifd->ifd_sppp->flags2 & SPPP_IFD2_LOOPBACK, 0u);

	// The length field says 200; eight bytes came.
	uint8_t magic[4] = { 0, 0, 0, 5 };
	d.lcp(LCP_ECHO_REQ, 10, magic, 4, 200);
	KT_ASSERT_EQ(nsent, 3);
	KT_EXPECT_EQ(sent[2].len, 12);
	KT_EXPECT_EQ(be16dec(sent[2].b + 6), 8);

	// A local magic number of 0 never finds a loop.
	d.u()->local_magicnum = 0;
	d.echo(LCP_ECHO_REQ, 11, 0);
	KT_ASSERT_EQ(nsent, 4);
	KT_EXPECT_EQ(be32dec(sent[3].b + 8), 0u);
	// Too short to carry a magic number.
	const uint32_t runts = uppp_proto_stats.c[UPPP_ST_RUNT];
	d.lcp(LCP_ECHO_REQ, 12, magic, 2);
	KT_EXPECT_EQ(nsent, 4);
	KT_EXPECT_EQ(uppp_proto_stats.c[UPPP_ST_RUNT], runts + 1);
}

// Keepalives: each run sends an Echo-Request (identifier 128 after the
// start's 255) with the local magic number; at the fourth run without an
// answer the link is declared down (the device's link down), a reply of
// the wrong identifier is a runt and changes nothing, the right one brings
// the link up again.
KTEST(Ppp, KeepalivesTakeTheLinkDownAndBringItBack)
{
	pppdev d;
	KT_ASSERT_EQ(d.add(0), 0);
	d.opened(0xa1b2c3d4);
	for (int run = 0; run < 3; run++) {
		d.tick();
		KT_EXPECT_FALSE((d.ifd->ifd_flags & SPPP_F_LINKDOWN) != 0);
	}
	KT_ASSERT_EQ(nsent, 3);
	const uint8_t want[] = { 0xff, 0x03, 0xc0, 0x21, LCP_ECHO_REQ, 128, 0, 8, 0xa1, 0xb2, 0xc3, 0xd4 };
	KT_EXPECT_EQ(sent[0].len, (int)sizeof(want));
	KT_EXPECT_EQ(memcmp(sent[0].b, want, sizeof(want)), 0);
	KT_EXPECT_EQ(sent[1].b[5], 129);
	KT_EXPECT_TRUE((sent[0].flags & M_CONTROL) != 0);
	d.tick();
	KT_EXPECT_TRUE((d.ifd->ifd_flags & SPPP_F_LINKDOWN) != 0);
	KT_EXPECT_EQ(d.u()->ka_missed, UPPP_KA_FAILED);
	KT_EXPECT_EQ(d.u()->ready_flags & UPPP_PPP_KA_FAILURE, UPPP_PPP_KA_FAILURE);
	KT_EXPECT_TRUE(d.logged("so-0/1/0.0 down: no keepalive."));
	// Down: no more requests go (the run that declared it none either),
	// each run counts one not sent.
	KT_EXPECT_EQ(nsent, 3);
	d.tick();
	KT_EXPECT_EQ(nsent, 3);
	KT_EXPECT_EQ(d.u()->ka_cp_not_sent, 2u);

	const uint32_t runts = uppp_proto_stats.c[UPPP_ST_RUNT];
	d.echo(LCP_ECHO_REPLY, (uint8_t)(d.u()->echo_id + 1), 0x77);
	KT_EXPECT_EQ(uppp_proto_stats.c[UPPP_ST_RUNT], runts + 1);
	KT_EXPECT_EQ(d.u()->ka_missed, UPPP_KA_FAILED);
	d.echo(LCP_ECHO_REPLY, d.u()->echo_id, 0x77);
	KT_EXPECT_FALSE((d.ifd->ifd_flags & SPPP_F_LINKDOWN) != 0);
	KT_EXPECT_EQ(d.u()->ka_missed, 0);
	KT_EXPECT_EQ(d.u()->echo_replies_seen, 1u);
	KT_EXPECT_TRUE(d.logged("so-0/1/0.0 up: received keepalive."));
	// The unit going away tells the peer with a Terminate-Request.
	nsent = 0;
	KT_EXPECT_EQ(sppp_iflconfig(d.ifd, d.ifl, IFR_DELETE, nullptr), 0);
	d.ifl = nullptr;
	KT_ASSERT_EQ(nsent, 1);
	const uint8_t term[] = { 0xff, 0x03, 0xc0, 0x21, LCP_TERM_REQ, 1, 0, 4 };
	KT_EXPECT_EQ(sent[0].len, (int)sizeof(term));
	KT_EXPECT_EQ(memcmp(sent[0].b, term, sizeof(term)), 0);
}

// The plain daemon's writes (protocol 4): too short, or on a unit that is
// not PPP, refused; a CHAP packet longer than a control frame leaves cut to
// 196 bytes with its length field saying so; LCP keeps address and control
// under address/control compression, CHAP loses them.
KTEST(Ppp, PlainDaemonWritesFramedForTheLine)
{
	pppdev d;
	KT_ASSERT_EQ(d.add(0), 0);
	uint8_t w[320] = {};
	const uint16_t chap = PPP_CHAP, lcp = PPP_LCP;
	memcpy(w, &chap, 2);
	w[4] = 1;        // code
	w[5] = 42;       // identifier
	for (int i = 8; i < (int)sizeof(w); i++)
		w[i] = (uint8_t)i;
	KT_EXPECT_EQ(d.write(uppp_proto_output, w, 7), EMSGSIZE);
	KT_EXPECT_EQ(d.write(uppp_proto_output, w, 8 + 300, 0x7fffff), EINVAL);
	KT_EXPECT_EQ(nsent, 0);
	KT_ASSERT_EQ(d.write(uppp_proto_output, w, 8 + 300), 0);
	KT_ASSERT_EQ(nsent, 1);
	KT_EXPECT_EQ(sent[0].len, UPPP_CP_MAX_FRAME);
	const uint8_t head[] = { 0xff, 0x03, 0xc2, 0x23, 1, 42, 0, 192, 8, 9 };
	KT_EXPECT_EQ(memcmp(sent[0].b, head, sizeof(head)), 0);

	d.ifl->ifl_flags |= UPPP_IFL_ACFC;
	KT_ASSERT_EQ(d.write(uppp_proto_output, w, 12), 0);
	memcpy(w, &lcp, 2);
	KT_ASSERT_EQ(d.write(uppp_proto_output, w, 12), 0);
	KT_ASSERT_EQ(nsent, 3);
	KT_EXPECT_EQ(sent[1].len, 10);
	KT_EXPECT_EQ(sent[1].b[0], 0xc2);
	KT_EXPECT_EQ(sent[2].len, 12);
	KT_EXPECT_EQ(sent[2].b[0], 0xff);
	// wpppd does not handle a serial unit here: its protocol refuses it.
	KT_EXPECT_EQ(d.write(wppp_proto_output, w, 4), EMSGSIZE);
	KT_EXPECT_EQ(d.write(wppp_proto_output, w, 12), EINVAL);
}

// wpppd's notices on a unit it handles (a PPPoE session's record, on a
// platform that runs wpppd): LCP opened stores the magic numbers and the
// negotiated MTU and opens LCP; a state notice clears hard down and sets
// LCP and authentication state, stored for the information replies; one
// whose masked flags are unchanged leaves LCP alone; notices shorter than
// their header are refused whole.
KTEST(Ppp, WpppdNoticesChangeTheUnit)
{
	pppdev d;
	KT_ASSERT_EQ(d.add(0), 0);
	const uint32_t pt = qzv_product_type;
	qzv_product_type = 48;
	d.ifl->ifl_encaps = UPPP_ENCAPS_PPPOE;
	KT_EXPECT_TRUE(is_ifl_supported_in_wpppd(d.ifl));

	uint8_t b[200] = {};
	struct wppp_lcp_opened op = {};
	op.type = WPPP_LCP_OPENED;
	op.local_magic = 0x01020304;
	op.peer_magic = 0x0a0b0c0d;
	op.lcp_mru = 1400;
	memcpy(b, &op, sizeof(op));
	KT_EXPECT_EQ(d.write(wppp_proto_output, b, (int)sizeof(op)), EMSGSIZE);
	KT_EXPECT_EQ(d.u()->lcp_state, UPPP_STATE_CLOSED);
	KT_EXPECT_EQ(d.write(wppp_proto_output, b, (int)sizeof(op) + 6), 0);
	KT_EXPECT_EQ(d.u()->local_magicnum, 0x01020304u);
	KT_EXPECT_EQ(d.u()->peer_magicnum, 0x0a0b0c0du);
	KT_EXPECT_EQ(d.u()->lcp_state, UPPP_STATE_OPENED);
	KT_EXPECT_EQ(d.u()->ppp_mtu, 1400);

	struct wppp_state st = {};
	st.type = WPPP_STATE_ONLY;
	st.ifl_mask = 0xffffffff;         // limited to what notices may change
	st.ifl_flags = 0;
	st.lcp_present = 1;
	st.lcp_state = 3;
	st.auth_method = 2;
	st.auth_state = 6;
	memcpy(b, &st, sizeof(st));
	KT_EXPECT_EQ(d.write(wppp_proto_output, b, (int)sizeof(st) - 1), EMSGSIZE);
	KT_EXPECT_TRUE((d.ifl->ifl_flags & SPPP_F_HARDDOWN) != 0);
	KT_EXPECT_EQ(d.write(wppp_proto_output, b, (int)sizeof(st)), 0);
	KT_EXPECT_EQ(d.ifl->ifl_flags & SPPP_F_HARDDOWN, 0u);
	KT_EXPECT_TRUE((d.ifl->ifl_flags & SPPP_F_P2P) != 0);
	KT_EXPECT_EQ(d.u()->lcp_state, 3);
	KT_EXPECT_EQ(d.u()->auth_state_a, 6);
	const struct uppp_opaque_hdr *lcprec = uppp_opaque_get(d.u()->opaque_store, 1, UPPP_IFL_OPAQUE_SLOTS);
	const struct uppp_opaque_hdr *auth = uppp_opaque_get(d.u()->opaque_store, 2, UPPP_IFL_OPAQUE_SLOTS);
	KT_ASSERT_TRUE(lcprec != nullptr && auth != nullptr);
	KT_EXPECT_EQ(reinterpret_cast<const uint8_t *>(lcprec)[4], 3);
	KT_EXPECT_EQ(auth->len, 8);
	KT_EXPECT_EQ(reinterpret_cast<const uint8_t *>(auth)[4], 6);
	// Same flags again with another LCP state: nothing of LCP changes.
	st.lcp_state = 5;
	memcpy(b, &st, sizeof(st));
	KT_EXPECT_EQ(d.write(wppp_proto_output, b, (int)sizeof(st)), 0);
	KT_EXPECT_EQ(d.u()->lcp_state, 3);

	d.ifl->ifl_encaps = SPPP_ENCAPS_PPP;
	qzv_product_type = pt;
}

namespace {

// A daemon's item 147 as the routing socket decodes it: the record and its
// entries, held here.
struct uppp_item {
	uppp_config_info_rec e[4] = {};
	idl_ptr<uppp_config_info_rec> slots[4] = {};
	if_uppp_tlv_rec rec = {};
	struct if_info_item item = {};
	struct ifd_req req = {};
	int n = 0;
	uppp_config_info_rec &add(uint32_t sel)
	{
		e[n].sel = sel;
		slots[n].set(&e[n]);
		n++;
		rec.entry_count = (uint8_t)n;
		rec.entries.ptr.set(slots);
		rec.entries.count = (uint32_t)n;
		item.type = IF_INFO_UPPP;
		item.data = &rec;
		item.rec_len = sizeof(rec);
		req.items = &item;
		req.nitems = 1;
		return e[n - 1];
	}
};

} // namespace

// The daemon's state records on a unit: on add they clear hard down, open
// LCP with the peer's MRU as the unit's MTU and set the magic numbers, and
// keepalives start; a point change closing LCP stops them; the same LCP
// state again changes nothing, not even the stored MRRU; a flags entry
// with every mask bit leaves link down alone on a serial unit. Records the
// unit cannot take are refused: tunnel state with EOPNOTSUPP, an item not
// in its decoded form with EINVAL, and the add fails whole.
KTEST(Ppp, DaemonRecordsOnTheUnit)
{
	uppp_item tunnel;
	tunnel.add(17).u.uppp_ifl_tunnel_state.tunneled = 1;
	{
		pppdev d;
		uppp_item it;
		auto &fl = it.add(3);
		fl.u.uppp_ifl_flags.flags_mask = 0xffffffff;
		fl.u.uppp_ifl_flags.flags_value = SPPP_F_LINKDOWN | SPPP_F_LOOPED;
		auto &mg = it.add(5);
		mg.u.uppp_magic.local_magic = 0x5a5a0001;
		mg.u.uppp_magic.peer_magic = 0x5a5a0002;
		auto &lcp = it.add(1);
		lcp.u.uppp_lcp_state.lcp_state = UPPP_STATE_OPENED;
		lcp.u.uppp_lcp_state.remote_mru = 1400;
		lcp.u.uppp_lcp_state.remote_mrru = 1600;
		struct ifl_req lr = {};
		struct ifl_config_arg arg = { &it.req, &lr, nullptr };
		KT_ASSERT_EQ(sppp_iflconfig(d.ifd, nullptr, IFR_ADD, &arg), 0);
		d.ifl = arg.result;
		// Link down is not the daemon's to set on a unit wpppd does not handle.
		KT_EXPECT_EQ(d.ifl->ifl_flags & (SPPP_F_HARDDOWN | SPPP_F_LINKDOWN | SPPP_F_LOOPED), SPPP_F_LOOPED);
		KT_EXPECT_EQ(d.u()->local_magicnum, 0x5a5a0001u);
		KT_EXPECT_EQ(d.u()->peer_magicnum, 0x5a5a0002u);
		KT_EXPECT_EQ(d.u()->lcp_state, UPPP_STATE_OPENED);
		KT_EXPECT_EQ(d.u()->ppp_mtu, 1400);
		KT_EXPECT_EQ(d.u()->remote_mrru, 1600);
		KT_EXPECT_EQ(d.u()->pp_lflags & PP_ADDED, PP_ADDED);
		const struct uppp_opaque_hdr *stored = uppp_opaque_get(d.u()->opaque_store, 1, UPPP_IFL_OPAQUE_SLOTS);
		KT_ASSERT_TRUE(stored != nullptr);
		KT_EXPECT_EQ(stored->len, 24);

		// The same state again with another MRRU: nothing moves.
		uppp_item again;
		auto &same = again.add(1);
		same.u.uppp_lcp_state.lcp_state = UPPP_STATE_OPENED;
		same.u.uppp_lcp_state.remote_mrru = 9;
		struct ifl_req pc = {};
		pc.flags = IFLR_F_POINTCHANGE;
		struct ifl_config_arg carg = { &again.req, &pc, nullptr };
		KT_EXPECT_EQ(sppp_iflconfig(d.ifd, d.ifl, IFR_CHANGE, &carg), 0);
		KT_EXPECT_EQ(d.u()->remote_mrru, 1600);
		// Without the point-change mark a master leaves the records alone.
		uppp_item closing;
		closing.add(1).u.uppp_lcp_state.lcp_state = UPPP_STATE_CLOSED;
		struct ifl_req plain = {};
		struct ifl_config_arg parg = { &closing.req, &plain, nullptr };
		KT_EXPECT_EQ(sppp_iflconfig(d.ifd, d.ifl, IFR_CHANGE, &parg), 0);
		KT_EXPECT_EQ(d.u()->lcp_state, UPPP_STATE_OPENED);
		parg.lreq = &pc;
		KT_EXPECT_EQ(sppp_iflconfig(d.ifd, d.ifl, IFR_CHANGE, &parg), 0);
		KT_EXPECT_EQ(d.u()->lcp_state, UPPP_STATE_CLOSED);
		KT_EXPECT_EQ(d.u()->pp_lflags & PP_ADDED, 0);

		struct ifl_config_arg targ = { &tunnel.req, &pc, nullptr };
		KT_EXPECT_EQ(sppp_iflconfig(d.ifd, d.ifl, IFR_CHANGE, &targ), EOPNOTSUPP);
		uppp_item raw;
		raw.add(5);
		raw.item.rec_len = 3;     // a raw TLV's bytes, not the decoded record
		struct ifl_config_arg rarg = { &raw.req, &pc, nullptr };
		KT_EXPECT_EQ(sppp_iflconfig(d.ifd, d.ifl, IFR_CHANGE, &rarg), EINVAL);
		KT_EXPECT_EQ(uppp_change_tlvs(d.ifl, nullptr, 0, &raw.item, nullptr), EINVAL);

	}
	// An add whose records are refused makes no unit.
	pppdev e;
	struct ifl_req lr2 = {};
	struct ifl_config_arg aarg = { &tunnel.req, &lr2, nullptr };
	const int listed = sppp_list_size;
	KT_EXPECT_EQ(sppp_iflconfig(e.ifd, nullptr, IFR_ADD, &aarg), EOPNOTSUPP);
	KT_EXPECT_TRUE(ifl_find(e.ifd, 0) == nullptr);
	KT_EXPECT_EQ(sppp_list_size, listed);
}

namespace {

// The unit's configured options (item 185) and CHAP options (item 143) as
// the routing socket decodes them.
struct options_item {
	ppp_options_info_rec e[6] = {};
	idl_ptr<ppp_options_info_rec> slots[6] = {};
	if_ppp_options_rec rec = {};
	if_ppp_chap_options_msg_rec chap = {};
	struct if_info_item items[2] = {};
	struct ifd_req req = {};
	int n = 0;
	ppp_options_info_rec &add(uint32_t sel)
	{
		e[n].sel = sel;
		slots[n].set(&e[n]);
		n++;
		rec.entry_count = (uint8_t)n;
		rec.entries.ptr.set(slots);
		rec.entries.count = (uint32_t)n;
		items[0] = { IF_INFO_PPP_OPTIONS, &rec, 0, sizeof(rec) };
		req.items = items;
		req.nitems = req.nitems < 1 ? 1 : req.nitems;
		return e[n - 1];
	}
	void with_chap()
	{
		items[1] = { IF_INFO_PPP_CHAP, &chap, 0, sizeof(chap) };
		req.items = items;
		req.nitems = 2;
	}
};

void text(idl_bytes &b, const char *t)
{
	b.ptr.set(reinterpret_cast<uint8_t *>(const_cast<char *>(t)));
	b.len = (uint32_t)strlen(t) + 1;
}

} // namespace

// Configured options on the unit: restart timers, PAP (all its texts),
// common options and a dynamic profile are stored on add; the same again
// replaces no text; a change without a dynamic profile removes it; CHAP
// options likewise. A list longer than it says is refused with EINVAL.
KTEST(Ppp, ConfiguredOptionsOnTheUnit)
{
	pppdev d;
	options_item o;
	auto &rt = o.add(1);
	rt.u.uppp_restart_timers.lcp_restart_timer = 3;
	rt.u.uppp_restart_timers.ncp_restart_timer = 4;
	auto &pap = o.add(4);
	text(pap.u.if_ppp_pap_options_msg.access_profile, "pap-profile");
	text(pap.u.if_ppp_pap_options_msg.local_name, "router-a");
	text(pap.u.if_ppp_pap_options_msg.local_password, "secret");
	pap.u.if_ppp_pap_options_msg.passive = 1;
	auto &co = o.add(5);
	co.u.uppp_common_options.mtu_cfg = 1400;
	co.u.uppp_common_options.lcp_max_conf_req = 10;
	text(o.add(6).u.uppp_dynamic_profile_msg.dynamic_profile, "dyn-profile");
	text(o.chap.access_profile, "chap-profile");
	text(o.chap.local_name, "router-a");
	o.chap.challenge_len_min = 16;
	o.chap.challenge_len_max = 32;
	o.with_chap();
	struct ifl_req lr = {};
	struct ifl_config_arg arg = { &o.req, &lr, nullptr };
	KT_ASSERT_EQ(sppp_iflconfig(d.ifd, nullptr, IFR_ADD, &arg), 0);
	d.ifl = arg.result;
	struct uppp_ifl *u = d.u();
	KT_ASSERT_TRUE(u->restart_timers != nullptr && u->pap_options != nullptr && u->common_options != nullptr);
	KT_EXPECT_EQ(u->restart_timers->lcp_restart, 3);
	KT_EXPECT_EQ(u->restart_timers->ncp_restart, 4);
	KT_EXPECT_STREQ(u->pap_options->access_profile, "pap-profile");
	KT_EXPECT_STREQ(u->pap_options->local_password, "secret");
	KT_EXPECT_TRUE(u->pap_options->default_password == nullptr);
	KT_EXPECT_EQ(u->pap_options->passive, 1);
	KT_EXPECT_EQ(u->common_options->mtu_cfg, 1400u);
	KT_EXPECT_EQ(u->common_options->lcp_max_conf_req, 10u);
	KT_ASSERT_TRUE(u->dynamic_profile != nullptr);
	KT_EXPECT_STREQ(u->dynamic_profile, "dyn-profile");
	KT_ASSERT_TRUE(u->chap_options != nullptr);
	KT_EXPECT_STREQ(u->chap_options->access_profile, "chap-profile");
	KT_EXPECT_EQ(u->chap_options->max_challenge_len, 32);

	// The same again: no text is replaced.
	const char *held = u->pap_options->local_name, *chap_held = u->chap_options->local_name;
	struct ifl_req ch = {};
	struct ifl_config_arg carg = { &o.req, &ch, nullptr };
	KT_EXPECT_EQ(sppp_iflconfig(d.ifd, d.ifl, IFR_CHANGE, &carg), 0);
	KT_EXPECT_TRUE(u->pap_options->local_name == held);
	KT_EXPECT_TRUE(u->chap_options->local_name == chap_held);

	// Without the dynamic profile it goes; the rest stays.
	options_item less;
	less.add(1).u.uppp_restart_timers.lcp_restart_timer = 3;
	struct ifl_config_arg larg = { &less.req, &ch, nullptr };
	KT_EXPECT_EQ(sppp_iflconfig(d.ifd, d.ifl, IFR_CHANGE, &larg), 0);
	KT_EXPECT_TRUE(u->dynamic_profile == nullptr);
	KT_EXPECT_TRUE(u->pap_options != nullptr);
	KT_EXPECT_EQ(u->restart_timers->ncp_restart, 0);

	options_item bad;
	bad.add(1);
	bad.rec.entry_count = 2;
	struct ifl_config_arg barg = { &bad.req, &ch, nullptr };
	KT_EXPECT_EQ(sppp_iflconfig(d.ifd, d.ifl, IFR_CHANGE, &barg), EINVAL);
	KT_EXPECT_EQ(uppp_ifl_ppp_options_tlv(nullptr, &o.rec), EOPNOTSUPP);
	KT_EXPECT_EQ(uppp_handle_chap_options(nullptr, &o.chap), EOPNOTSUPP);
}

namespace {

int fam_add(struct ifl_t *ifl, uint8_t af, uint32_t mtu, struct iff_t **out, const struct if_info_item *items = nullptr,
    uint32_t nitems = 0)
{
	struct iff_req freq = {};
	freq.af = af;
	freq.mtu = mtu;
	freq.items = items;
	freq.nitems = nitems;
	struct iff_config_arg fa = { &freq, ifl, nullptr, nullptr };
	const int e = sppp_iffconfig(ifl->ifl_dev, nullptr, IFR_ADD, &fa);
	*out = fa.result;
	return e;
}

// A point change of the family carrying the daemon's family records.
int fam_point(struct iff_t *f, const uppp_item &it)
{
	struct iff_req freq = {};
	freq.af = f->iff_af;
	freq.flags = IFFR_F_POINTCHANGE;
	freq.items = it.req.items;
	freq.nitems = it.req.nitems;
	struct iff_config_arg fa = { &freq, f->iff_ifl, nullptr, nullptr };
	return sppp_iffconfig(f->iff_ifl->ifl_dev, f, IFR_CHANGE, &fa);
}

int fam_delete(struct iff_t *f)
{
	struct iff_config_arg fa = { nullptr, f->iff_ifl, nullptr, nullptr };
	return sppp_iffconfig(f->iff_ifl->ifl_dev, f, IFR_DELETE, &fa);
}

struct rnh_t *fam_nh(struct iff_t *f)
{
	struct rnh_t *nh = nullptr;
	struct rt_iff_nhreq_args na = {};
	na.type = RNH_UNICAST;
	na.out = &nh;
	KT_EXPECT_EQ(f->iff_procs->slot[IFFP_NHREQUEST](f, &na, 0), 0);
	return nh;
}

struct mbuf *ip4(int len)
{
	uint8_t b[1600] = { 0x45 };
	be16enc(b + 2, (uint16_t)len);
	b[8] = 64;
	b[9] = 17;
	be32enc(b + 12, 0xc0000201);
	be32enc(b + 16, 0xc0000202);
	return m_devget((char *)b, len, 0, 0, nullptr);
}

} // namespace

// inet and inet6 on a PPP unit: the MTU under the device's less the link
// header, a requested one from 1 to 63 refused, other families not taken;
// the family stays down (nothing leaves) until the daemon's hard-down
// record clears it; then every host packet carries the header of the
// compressions the unit negotiated, fragments each with it, while the
// engines always take the uncompressed header.
KTEST(Ppp, FamiliesOnTheUnit)
{
	pppdev d;
	KT_ASSERT_EQ(d.add(), 0);
	struct iff_t *f = nullptr, *f6 = nullptr, *none = nullptr;
	KT_EXPECT_EQ(fam_add(d.ifl, 2, 20, &none), EINVAL);
	// a VPLS family names its instance
	KT_EXPECT_EQ(fam_add(d.ifl, 50, 0, &none), EINVAL);
	KT_EXPECT_EQ(fam_add(d.ifl, 60, 0, &none), EPFNOSUPPORT);
	KT_EXPECT_TRUE(none == nullptr);
	KT_ASSERT_EQ(fam_add(d.ifl, 2, 0, &f), 0);
	KT_ASSERT_EQ(fam_add(d.ifl, 28, 9000, &f6), 0);
	KT_EXPECT_EQ(f->iff_mtu, 1496u);
	KT_EXPECT_EQ(f6->iff_mtu, 1496u);
	KT_EXPECT_EQ(f->iff_flags & 0x4, 0x4u);
	struct rnh_t *nh = fam_nh(f);
	KT_ASSERT_TRUE(nh != nullptr);
	KT_EXPECT_TRUE(fam_nh(f) == nh);
	KT_EXPECT_EQ(nh->rnh_output(nh, ip4(100), 0), ENETDOWN);
	KT_EXPECT_EQ(nsent, 0);

	uppp_item up;
	auto &fl = up.add(13);
	fl.u.uppp_iff_flags.flags_mask = 0x4;
	fl.u.uppp_iff_flags.flags_value = 0;
	KT_ASSERT_EQ(fam_point(f, up), 0);
	KT_EXPECT_EQ(f->iff_flags & 0x4, 0u);

	static const struct {
		uint32_t flags;
		uint8_t hdr[4];
		int len;
	} cases[] = {
		{ 0, { 0xff, 0x03, 0x00, 0x21 }, 4 },
		{ UPPP_IFL_ACFC, { 0x00, 0x21 }, 2 },
		{ UPPP_IFL_PFC, { 0xff, 0x03, 0x21 }, 3 },
		{ UPPP_IFL_ACFC | UPPP_IFL_PFC, { 0x21 }, 1 },
	};
	for (const auto &c : cases) {
		nsent = 0;
		d.ifl->ifl_flags = (d.ifl->ifl_flags & ~(UPPP_IFL_ACFC | UPPP_IFL_PFC)) | c.flags;
		KT_ASSERT_EQ(nh->rnh_output(nh, ip4(100), 0), 0);
		KT_ASSERT_EQ(nsent, 1);
		KT_EXPECT_EQ(sent[0].len, 100 + c.len);
		KT_EXPECT_EQ(memcmp(sent[0].b, c.hdr, (size_t)c.len), 0);
		KT_EXPECT_EQ(sent[0].b[c.len], 0x45);
		KT_EXPECT_EQ(sent[0].fwdidx, d.ifl->ifl_index);
		uint8_t rw[8] = {};
		struct iff_rewrite_args ra = {};
		ra.nh = nh;
		ra.buf = rw;
		ra.cap = sizeof(rw);
		KT_EXPECT_EQ(f->iff_procs->slot[IFFP_GETREWRITE](f, &ra, 0), 4);
		KT_EXPECT_EQ(be32dec(rw), 0xff030021u);
	}
	d.ifl->ifl_flags &= ~(UPPP_IFL_ACFC | UPPP_IFL_PFC);

	// 1500 bytes over 1496: two fragments, each framed and within the MTU
	nsent = 0;
	KT_ASSERT_EQ(nh->rnh_output(nh, ip4(1500), 0), 0);
	KT_ASSERT_EQ(nsent, 2);
	for (int i = 0; i < nsent; i++) {
		KT_EXPECT_EQ(be32dec(sent[i].b), 0xff030021u);
		KT_EXPECT_TRUE(sent[i].len - 4 <= 1496);
	}

	// out of buffers: refused and counted on the device
	nsent = 0;
	d.ifd->ifd_flags |= 0x200;
	KT_EXPECT_EQ(nh->rnh_output(nh, ip4(100), 0), ENOBUFS);
	d.ifd->ifd_flags &= ~0x200u;
	KT_EXPECT_EQ(d.ifd->ifd_sppp->out_drops, 1u);
	KT_EXPECT_EQ(nsent, 0);

	KT_EXPECT_EQ(fam_delete(f6), 0);
	KT_EXPECT_EQ(fam_delete(f), 0);
	KT_EXPECT_TRUE(iff_find(d.ifl, 2) == nullptr);
}

namespace {

int nh_reports;
struct rnh_t *reported_nh;
int (*real_report)(struct rnh_t *, uint32_t, int);

int count_report(struct rnh_t *nh, uint32_t mask, int mode)
{
	nh_reports++;
	reported_nh = nh;
	return real_report(nh, mask, mode);
}

} // namespace

// A device MTU change (the device's change bits, not the unit's) lowers
// the inet and inet6 families' MTU to the device's less the header; the
// negotiated compressions changing tell the engines the unit's next hops
// again, the rewrite they take unchanged.
KTEST(SpppFamily, DeviceMtuAndNewFramingReachTheFamilies)
{
	pppdev d;
	KT_ASSERT_EQ(d.add(), 0);
	struct iff_t *f = nullptr, *f6 = nullptr;
	KT_ASSERT_EQ(fam_add(d.ifl, 2, 0, &f), 0);
	KT_ASSERT_EQ(fam_add(d.ifl, 28, 0, &f6), 0);
	d.ifd->ifd_media.ifm_mtu = 1200;
	struct iff_t *both[] = { f, f6 };
	for (struct iff_t *x : both) {
		KT_EXPECT_EQ(x->iff_procs->slot[IFFP_IFCHANGE](x, nullptr, 0x4), 0);
		KT_EXPECT_EQ(x->iff_mtu, 1496u);
		struct iffp_ifchange_args mtu_change = { 0x4 };
		KT_EXPECT_EQ(x->iff_procs->slot[IFFP_IFCHANGE](x, &mtu_change, 0), 0);
		KT_EXPECT_EQ(x->iff_mtu, 1196u);
	}
	d.ifd->ifd_media.ifm_mtu = 1500;

	struct rnh_t *nh = fam_nh(f), *nh6 = fam_nh(f6);
	KT_ASSERT_TRUE(nh != nullptr && nh6 != nullptr);
	real_report = rnh_rts_hooks.ifstate_change;
	rnh_rts_hooks.ifstate_change = count_report;
	nh_reports = 0;
	d.ifl->ifl_flags |= UPPP_IFL_ACFC;
	(void)uppp_ifl_handle_flags(d.ifl, UPPP_IFL_ACFC, UPPP_IFL_ACFC);
	KT_EXPECT_GE(nh_reports, 2);
	const int after_framing = nh_reports;
	(void)uppp_ifl_handle_flags(d.ifl, UPPP_IFL_LINKDOWN, 0);
	KT_EXPECT_EQ(nh_reports, after_framing);
	rnh_rts_hooks.ifstate_change = real_report;
	uint8_t rw[8] = {};
	struct iff_rewrite_args ra = {};
	ra.nh = nh;
	ra.buf = rw;
	ra.cap = sizeof(rw);
	KT_EXPECT_EQ(f->iff_procs->slot[IFFP_GETREWRITE](f, &ra, 0), 4);
	KT_EXPECT_EQ(be32dec(rw), 0xff030021u);
	d.ifl->ifl_flags &= ~UPPP_IFL_ACFC;
	KT_EXPECT_EQ(fam_delete(f6), 0);
	KT_EXPECT_EQ(fam_delete(f), 0);
}

// The daemon's family records: an NCP state kept in the family's store and
// in the unit's state, the peer's addresses added and deleted through the
// family's own address request (with their destination route), a
// compression record refused on a unit that is no bundle, and a family
// change from anyone but the daemon leaving the records alone.
KTEST(Ppp, FamilyRecordsOfTheDaemon)
{
	pppdev d;
	KT_ASSERT_EQ(d.add(), 0);
	struct iff_t *f = nullptr;
	uppp_item ipcp;
	ipcp.add(9).u.uppp_ncp_state.ncp_state = UPPP_STATE_OPENED;
	// records on the add are taken at once
	KT_ASSERT_EQ(fam_add(d.ifl, 2, 0, &f, ipcp.req.items, ipcp.req.nitems), 0);
	KT_EXPECT_EQ(d.u()->ncp_inet, UPPP_STATE_OPENED);
	KT_EXPECT_TRUE(uppp_opaque_get(*uppp_iff_store(f), 9, UPPP_IFF_OPAQUE_SLOTS) != nullptr);

	uppp_item peer;
	auto &a = peer.add(14);
	a.u.uppp_iff_ifa_info.local_addr = 0xc0000201;
	a.u.uppp_iff_ifa_info.remote_addr = 0xc0000202;
	KT_ASSERT_EQ(fam_point(f, peer), 0);
	KT_EXPECT_TRUE(in_ifaget(f, 0xc0000202, 32, 0xc0000201, 32) != nullptr);
	struct rtb *rtb = rt_table_get(2, 0);
	KT_ASSERT_TRUE(rtb != nullptr);
	uint8_t k[4];
	be32enc(k, 0xc0000202);
	struct rtentry *rt = rtb->rtb_ops->rn_find(rtb, 32, k, 0xA7, d.ifl->ifl_index, 0, 0);
	KT_EXPECT_TRUE(rt != nullptr && rt->rt_nh != nullptr && rt->rt_nh->rnh_iff == f);
	// the same again: the address is there
	KT_EXPECT_EQ(fam_point(f, peer), EEXIST);

	uppp_item gone;
	auto &g = gone.add(15);
	g.u.uppp_iff_ifa_info = a.u.uppp_iff_ifa_info;
	KT_ASSERT_EQ(fam_point(f, gone), 0);
	KT_EXPECT_TRUE(in_ifaget(f, 0xc0000202, 32, 0xc0000201, 32) == nullptr);

	uppp_item comp;
	comp.add(16);
	KT_EXPECT_EQ(fam_point(f, comp), EINVAL);

	// not a point change: the records are not the requester's to send
	uppp_item closed;
	closed.add(9).u.uppp_ncp_state.ncp_state = UPPP_STATE_CLOSED;
	struct iff_req freq = {};
	freq.af = 2;
	freq.items = closed.req.items;
	freq.nitems = closed.req.nitems;
	struct iff_config_arg fa = { &freq, d.ifl, nullptr, nullptr };
	KT_EXPECT_EQ(sppp_iffconfig(d.ifd, f, IFR_CHANGE, &fa), 0);
	KT_EXPECT_EQ(d.u()->ncp_inet, UPPP_STATE_OPENED);

	KT_EXPECT_EQ(fam_delete(f), 0);
	KT_EXPECT_EQ(d.u()->ncp_inet, 0);
}

// A Cisco HDLC unit's inet family: its own header, never compressed, and
// no wait for a daemon.
KTEST(Ppp, FamilyOnCiscoUnit)
{
	pppdev d;
	d.ifd->ifd_media.ifm_link = IFML_CISCOHDLC;
	KT_ASSERT_EQ(d.add(), 0);
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(fam_add(d.ifl, 2, 0, &f), 0);
	KT_EXPECT_EQ(f->iff_flags & 0x4, 0u);
	struct rnh_t *nh = fam_nh(f);
	KT_ASSERT_TRUE(nh != nullptr);
	d.ifl->ifl_flags |= UPPP_IFL_ACFC | UPPP_IFL_PFC;
	nsent = 0;
	KT_ASSERT_EQ(nh->rnh_output(nh, ip4(60), 0), 0);
	KT_ASSERT_EQ(nsent, 1);
	KT_EXPECT_EQ(be32dec(sent[0].b), 0x0f000800u);
	KT_EXPECT_EQ(fam_delete(f), 0);
}

// The destination profile an inet address request of a PPP unit carries:
// kept by the unit with its address-pool flag and given back as the
// address's peer block in the address message; with the pool flag a
// second address is refused; the last address's delete drops it. IPv6
// requests carry none.
KTEST(Ppp, AddressesKeepTheDestinationProfile)
{
	pppdev d;
	KT_ASSERT_EQ(d.add(), 0);
	struct iff_t *f = nullptr, *f6 = nullptr;
	KT_ASSERT_EQ(fam_add(d.ifl, 2, 0, &f), 0);
	KT_ASSERT_EQ(fam_add(d.ifl, 28, 0, &f6), 0);
	struct held {
		uint8_t local[4], dst[4], profile[65];
		ifa_msg_rec msg;
	};
	auto *h = static_cast<struct held *>(malloc(sizeof(struct held), M_TEMP, M_WAITOK | M_ZERO));
	auto request = [&](struct iff_t *fam, int op, uint32_t local, uint32_t dst, bool profile) {
		h->msg = {};
		be32enc(h->local, local);
		be32enc(h->dst, dst);
		h->msg.local.plen = 32;
		h->msg.local.addr.len = 4;
		h->msg.local.addr.ptr.set(h->local);
		h->msg.dst.plen = 32;
		h->msg.dst.addr.len = 4;
		h->msg.dst.addr.ptr.set(h->dst);
		if (profile) {
			h->msg.ppp_data.len = sizeof(h->profile);
			h->msg.ppp_data.ptr.set(h->profile);
		}
		struct ifa_req req = {};
		req.addr = &h->msg;
		struct ifa_op_arg arg = { &req, nullptr };
		return fam->iff_procs->slot[IFFP_IFAREQUEST](fam, &arg, (uint32_t)op);
	};
	memcpy(h->profile, "pool-a", 6);
	h->profile[64] = 0x01;
	KT_ASSERT_EQ(request(f, IFR_ADD, 0xc0000201, 0xc0000202, true), 0);
	KT_ASSERT_TRUE(d.u()->dest_profile != nullptr);
	KT_EXPECT_STREQ(d.u()->dest_profile, "pool-a");
	KT_EXPECT_EQ((uint8_t)d.u()->dest_profile[64], 0x01);

	struct ifa_t *ifa = in_ifaget(f, 0xc0000202, 32, 0xc0000201, 32);
	KT_ASSERT_TRUE(ifa != nullptr);
	struct mbuf *list = nullptr;
	KT_ASSERT_EQ(rts_ifamput(RTM_GET, 0, ifa, 0, &list, nullptr), 0);
	const auto *m = static_cast<const ifa_msg_rec *>(rts_idl_head(list)->msg.member.get());
	KT_ASSERT_EQ(m->ppp_data.len, 65u);
	KT_EXPECT_EQ(memcmp(m->ppp_data.ptr.get(), d.u()->dest_profile, 65), 0);
	m_freem(list);

	// the pool gives the peer its address: one address only, and every
	// request acts on it whatever it names
	KT_EXPECT_EQ(request(f, IFR_ADD, 0xc0000301, 0xc0000302, true), EEXIST);
	KT_EXPECT_TRUE(in_ifaget(f, 0xc0000302, 32, 0xc0000301, 32) == nullptr);
	KT_EXPECT_EQ(request(f6, IFR_ADD, 0, 0, true), EINVAL);
	// a profile newly naming a pool beside an address is refused
	d.u()->dest_profile[64] = 0;
	KT_EXPECT_EQ(request(f, IFR_ADD, 0xc0000301, 0xc0000302, true), EADDRNOTAVAIL);
	d.u()->dest_profile[64] = 0x01;

	KT_ASSERT_EQ(request(f, IFR_DELETE, 0xc0000301, 0xc0000302, false), 0);
	KT_EXPECT_TRUE(f->iff_addrs == nullptr);
	KT_EXPECT_TRUE(d.u()->dest_profile == nullptr);
	free(h, M_TEMP);
	KT_EXPECT_EQ(fam_delete(f6), 0);
	KT_EXPECT_EQ(fam_delete(f), 0);
}


// A full family reply of a PPP unit carries the daemon's NCP record (item
// 147, selector 8: the state, its attributes and its data as stored); a
// reply of another kind, a delete, or a family with no record carries
// nothing.
KTEST(Ppp, FamilyReplyCarriesTheNcpRecord)
{
	pppdev d;
	KT_ASSERT_EQ(d.add(), 0);
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(fam_add(d.ifl, 2, 0, &f), 0);
	auto *a = static_cast<info_arena *>(malloc(sizeof(info_arena), M_TEMP, M_WAITOK | M_ZERO));
	new (a) info_arena();
	struct iff_info_builder b = { IFF_INFO_ITEMS, a, info_arena::add, info_arena::alloc };
	KT_EXPECT_EQ(sppp_iffinfo(RTM_GET, f, &b), 0);
	KT_EXPECT_EQ(a->n, 0);

	auto *data = static_cast<uint8_t *>(malloc(8, M_TEMP, M_WAITOK | M_ZERO));
	memcpy(data, "abcde", 5);
	uppp_item ncp;
	auto &e = ncp.add(8);
	e.u.uppp_ncp_state.ncp_state = UPPP_STATE_OPENED;
	e.u.uppp_ncp_state.attr3 = 0x1234;
	e.u.uppp_ncp_state.opaque.len = 5;
	e.u.uppp_ncp_state.opaque.ptr.set(data);
	KT_ASSERT_EQ(fam_point(f, ncp), 0);

	b.kind = IFF_INFO_TLVS;
	KT_EXPECT_EQ(sppp_iffinfo(RTM_GET, f, &b), 0);
	KT_EXPECT_EQ(sppp_iffinfo(IFR_DELETE, f, &b), 0);
	KT_EXPECT_EQ(a->n, 0);
	b.kind = IFF_INFO_ITEMS;
	KT_ASSERT_EQ(sppp_iffinfo(RTM_GET, f, &b), 0);
	KT_ASSERT_EQ(a->n, 1);
	KT_EXPECT_EQ(a->types[0], IF_INFO_UPPP);
	const if_uppp_tlv_rec &r = a->items[0]->u.if_uppp_tlv;
	KT_ASSERT_EQ(r.entries.count, 1u);
	const uppp_config_info_rec *got = r.entries.ptr.get()[0].get();
	KT_ASSERT_TRUE(got != nullptr);
	KT_EXPECT_EQ(got->sel, 8u);
	KT_EXPECT_EQ(got->u.uppp_ncp_state.ncp_state, UPPP_STATE_OPENED);
	KT_EXPECT_EQ(got->u.uppp_ncp_state.attr3, 0x1234);
	KT_ASSERT_EQ(got->u.uppp_ncp_state.opaque.len, 5u);
	KT_EXPECT_EQ(memcmp(got->u.uppp_ncp_state.opaque.ptr.get(), "abcde", 5), 0);
	free(data, M_TEMP);
	free(a, M_TEMP);
	KT_EXPECT_EQ(fam_delete(f), 0);
}

// A full unit reply of a PPP unit, through the device's unit-items hook
// the routing socket calls: the stored LCP record with its data, the
// unit's options and readiness, the magic numbers; a delete or another
// reply kind carries nothing.
KTEST(Ppp, UnitReplyCarriesTheDaemonsState)
{
	pppdev d;
	KT_ASSERT_EQ(d.add(), 0);
	KT_ASSERT_TRUE(d.ifd->ifd_iflitems != nullptr);
	auto *data = static_cast<uint8_t *>(malloc(8, M_TEMP, M_WAITOK | M_ZERO));
	memcpy(data, "lcp!", 4);
	uppp_item it;
	auto &mg = it.add(5);
	mg.u.uppp_magic.local_magic = 0x11112222;
	mg.u.uppp_magic.peer_magic = 0x33334444;
	auto &lcp = it.add(1);
	lcp.u.uppp_lcp_state.lcp_state = UPPP_STATE_OPENED;
	lcp.u.uppp_lcp_state.remote_mru = 1400;
	lcp.u.uppp_lcp_state.remote_mrru = 1600;
	lcp.u.uppp_lcp_state.opaque.len = 4;
	lcp.u.uppp_lcp_state.opaque.ptr.set(data);
	struct ifl_req pc = {};
	pc.flags = IFLR_F_POINTCHANGE;
	struct ifl_config_arg carg = { &it.req, &pc, nullptr };
	KT_ASSERT_EQ(sppp_iflconfig(d.ifd, d.ifl, IFR_CHANGE, &carg), 0);

	auto *a = static_cast<info_arena *>(malloc(sizeof(info_arena), M_TEMP, M_WAITOK | M_ZERO));
	new (a) info_arena();
	struct iff_info_builder b = { IFF_INFO_TLVS, a, info_arena::add, info_arena::alloc };
	KT_EXPECT_EQ(d.ifd->ifd_iflitems(RTM_GET, d.ifl, &b), 0);
	b.kind = IFF_INFO_ITEMS;
	KT_EXPECT_EQ(d.ifd->ifd_iflitems(IFR_DELETE, d.ifl, &b), 0);
	KT_EXPECT_EQ(a->n, 0);
	KT_ASSERT_EQ(d.ifd->ifd_iflitems(RTM_GET, d.ifl, &b), 0);
	KT_ASSERT_EQ(a->n, 1);
	KT_EXPECT_EQ(a->types[0], IF_INFO_UPPP);
	const if_uppp_tlv_rec &r = a->items[0]->u.if_uppp_tlv;
	KT_ASSERT_EQ(r.entries.count, 3u);   // no authentication record stored
	const uppp_config_info_rec *e0 = r.entries.ptr.get()[0].get();
	const uppp_config_info_rec *e1 = r.entries.ptr.get()[1].get();
	const uppp_config_info_rec *e2 = r.entries.ptr.get()[2].get();
	KT_ASSERT_TRUE(e0 != nullptr && e1 != nullptr && e2 != nullptr);
	KT_EXPECT_EQ(e0->sel, 1u);
	KT_EXPECT_EQ(e0->u.uppp_lcp_state.lcp_state, UPPP_STATE_OPENED);
	KT_EXPECT_EQ(e0->u.uppp_lcp_state.remote_mru, 1400);
	KT_EXPECT_EQ(e0->u.uppp_lcp_state.remote_mrru, 1600);
	KT_ASSERT_EQ(e0->u.uppp_lcp_state.opaque.len, 4u);
	KT_EXPECT_EQ(memcmp(e0->u.uppp_lcp_state.opaque.ptr.get(), "lcp!", 4), 0);
	KT_EXPECT_EQ(e1->sel, 4u);
	KT_EXPECT_EQ(e1->u.uppp_ifl_config.ready_flags, d.u()->ready_flags);
	KT_EXPECT_EQ(e1->u.uppp_ifl_config.mru, (uint16_t)uppp_get_mru(d.ifl));
	KT_EXPECT_EQ(e1->u.uppp_ifl_config.auth_options_present, 0);
	KT_EXPECT_EQ(e2->sel, 5u);
	KT_EXPECT_EQ(e2->u.uppp_magic.local_magic, 0x11112222u);
	KT_EXPECT_EQ(e2->u.uppp_magic.peer_magic, 0x33334444u);
	free(data, M_TEMP);
	free(a, M_TEMP);
}

namespace {

// A label request pushing one label (entries in kernel memory).
uint8_t *push_request(uint32_t label)
{
	auto *b = static_cast<uint8_t *>(malloc(sizeof(struct tagt) + 8, M_TEMP, M_WAITOK | M_ZERO));
	auto *t = reinterpret_cast<struct tagt *>(b);
	t->tagt_opcode = TAG_OUTPUT_PUSH1;
	t->tagt_counts = 1;
	t->tagt_entries = (uint32_t)(uintptr_t)(b + sizeof(struct tagt));
	reinterpret_cast<struct tag_label *>(b + sizeof(struct tagt))->word = label << 12;
	return b;
}

// The family's down bit cleared as the daemon does when its NCP opens.
void ncp_up(struct iff_t *f)
{
	uppp_item up;
	auto &fl = up.add(13);
	fl.u.uppp_iff_flags.flags_mask = 0x4;
	fl.u.uppp_iff_flags.flags_value = 0;
	KT_ASSERT_EQ(fam_point(f, up), 0);
}

// What the ES-IS queue holds: the packets taken off and freed, the first
// byte of the first of them.
int esis_take(uint8_t *first)
{
	int n = 0;
	for (;;) {
		IF_LOCK(&esisintrq);
		struct mbuf *m = ifq_dequeue_locked(&esisintrq);
		IF_UNLOCK(&esisintrq);
		if (m == nullptr)
			return n;
		if (n++ == 0 && first != nullptr)
			m_copydata(m, 0, 1, first);
		m_freem(m);
	}
}

} // namespace

// MPLS on PPP and Cisco HDLC units: the MTU leaves room for the link
// header and three labels, a requested one from 1 to 63 is refused, a PPP
// unit's family waits down for MPLSCP; a labelled route over the unit's
// inet next hop (asked for with the inet next hop or resolved for its
// gateway) sends behind the MPLS protocol of the framing (PPP takes
// only its address-and-control compression for labels), and nothing
// leaves while the family is down.
KTEST(Ppp, MplsFamilyOnTheUnit)
{
	static const struct {
		uint8_t link;
		uint32_t flags;
		uint8_t hdr[4];
		int len;
	} cases[] = {
		{ IFML_PPP, 0, { 0xff, 0x03, 0x02, 0x81 }, 4 },
		{ IFML_PPP, UPPP_IFL_ACFC | UPPP_IFL_PFC, { 0x02, 0x81 }, 2 },
		{ IFML_PPP, UPPP_IFL_PFC, { 0xff, 0x03, 0x02, 0x81 }, 4 },
		{ IFML_CISCOHDLC, UPPP_IFL_ACFC | UPPP_IFL_PFC, { 0x0f, 0x00, 0x88, 0x47 }, 4 },
	};
	for (const auto &c : cases) {
		pppdev d;
		d.ifd->ifd_media.ifm_link = c.link;
		KT_ASSERT_EQ(d.add(), 0);
		const bool ppp = c.link == IFML_PPP;
		struct iff_t *in = nullptr, *mpls = nullptr, *none = nullptr;
		KT_EXPECT_EQ(fam_add(d.ifl, 37, 63, &none), EINVAL);
		KT_EXPECT_TRUE(none == nullptr);
		KT_ASSERT_EQ(fam_add(d.ifl, 2, 0, &in), 0);
		KT_ASSERT_EQ(fam_add(d.ifl, 37, 0, &mpls), 0);
		KT_EXPECT_EQ(mpls->iff_mtu, 1496u - 12u);
		KT_EXPECT_EQ(iffp_slot(mpls, IFFP_GET_MAX_LABELS)(mpls, nullptr, 0), 3);
		KT_EXPECT_EQ(mpls->iff_flags & 0x4, ppp ? 0x4u : 0u);
		if (ppp)
			ncp_up(in);

		// a label request on the inet family's next hop
		uint8_t *req = push_request(700);
		struct rnh_t *lnh = nullptr;
		struct rt_iff_nhreq_args na = {};
		na.type = RNH_UNICAST;
		na.tag = req;
		na.out = &lnh;
		KT_ASSERT_EQ(in->iff_procs->slot[IFFP_NHREQUEST](in, &na, 0), 0);
		KT_ASSERT_TRUE(lnh != nullptr);
		KT_EXPECT_TRUE(rnh_has_valid_tag(lnh));
		struct rnh_t *again = nullptr;
		na.out = &again;
		KT_EXPECT_EQ(in->iff_procs->slot[IFFP_NHREQUEST](in, &na, 0), 0);
		KT_EXPECT_TRUE(again == lnh);
		// a labelled route whose gateway the unit covers: the same label
		// next hop over the unit's inet next hop; a prefix is no gateway
		struct rnh_t *ip = fam_nh(in);
		struct rnh_t *resolved = nullptr;
		const uint8_t gw[4] = { 192, 0, 2, 2 };
		struct rt_iff_resolve_args ra = { nullptr, ip, 24, gw, &resolved, req, 0 };
		KT_EXPECT_EQ(in->iff_procs->slot[IFFP_NHRESOLVE](in, &ra, 0), EINVAL);
		ra.plen = 32;
		KT_EXPECT_EQ(in->iff_procs->slot[IFFP_NHRESOLVE](in, &ra, 0), 0);
		KT_EXPECT_TRUE(resolved == lnh);

		nsent = 0;
		if (ppp) {
			KT_EXPECT_EQ(lnh->rnh_output(lnh, ip4(100), 0), ENETDOWN);
			KT_EXPECT_EQ(nsent, 0);
			ncp_up(mpls);
		}
		d.ifl->ifl_flags |= c.flags;
		KT_ASSERT_EQ(lnh->rnh_output(lnh, ip4(100), 0), 0);
		KT_ASSERT_EQ(nsent, 1);
		KT_EXPECT_EQ(sent[0].len, c.len + 4 + 100);
		KT_EXPECT_EQ(memcmp(sent[0].b, c.hdr, (size_t)c.len), 0);
		// label 700, bottom of stack, then the IPv4 header
		KT_EXPECT_EQ(be32dec(sent[0].b + c.len) >> 12, 700u);
		KT_EXPECT_EQ(sent[0].b[c.len + 2] & 1, 1);
		KT_EXPECT_EQ(sent[0].b[c.len + 4], 0x45);
		KT_EXPECT_EQ(sent[0].fwdidx, d.ifl->ifl_index);
		d.ifl->ifl_flags &= ~c.flags;

		KT_EXPECT_EQ(fam_delete(mpls), 0);
		KT_EXPECT_EQ(fam_delete(in), 0);
		free(req, M_TEMP);
	}
}

// ISO on PPP and Cisco HDLC units: the MTU under the framing's header (5
// bytes on Cisco HDLC), a requested one of 1 to 3 and a second family
// refused, a PPP unit's family down until OSINLCP opens; the unit's one
// next hop sends behind the ISO header of the unit's compressions, the
// engines always take the uncompressed one, and a family with addresses
// is not deleted.
KTEST(Ppp, IsoFamilyOnTheUnit)
{
	static const struct {
		uint8_t link;
		uint32_t flags;
		uint8_t hdr[5];
		int len;
	} cases[] = {
		{ IFML_PPP, 0, { 0xff, 0x03, 0x00, 0x23 }, 4 },
		{ IFML_PPP, UPPP_IFL_ACFC, { 0x00, 0x23 }, 2 },
		{ IFML_PPP, UPPP_IFL_PFC, { 0xff, 0x03, 0x23 }, 3 },
		{ IFML_PPP, UPPP_IFL_ACFC | UPPP_IFL_PFC, { 0x23 }, 1 },
		{ IFML_CISCOHDLC, UPPP_IFL_ACFC | UPPP_IFL_PFC, { 0x0f, 0x00, 0xfe, 0xfe, 0x00 }, 5 },
	};
	for (const auto &c : cases) {
		pppdev d;
		d.ifd->ifd_media.ifm_link = c.link;
		KT_ASSERT_EQ(d.add(), 0);
		const bool ppp = c.link == IFML_PPP;
		struct iff_t *f = nullptr, *none = nullptr;
		KT_EXPECT_EQ(fam_add(d.ifl, 7, 3, &none), EINVAL);
		KT_ASSERT_EQ(fam_add(d.ifl, 7, 0, &f), 0);
		KT_EXPECT_EQ(fam_add(d.ifl, 7, 0, &none), EISCONN);
		KT_EXPECT_EQ(f->iff_mtu, ppp ? 1496u : 1495u);
		KT_EXPECT_EQ(f->iff_flags & 0x4, ppp ? 0x4u : 0u);
		struct rnh_t *nh = fam_nh(f);
		KT_ASSERT_TRUE(nh != nullptr);
		KT_EXPECT_TRUE(fam_nh(f) == nh);
		uint8_t pdu[60] = { CLNP_NLPID, 20 };
		nsent = 0;
		if (ppp) {
			KT_EXPECT_EQ(nh->rnh_output(nh, m_devget((char *)pdu, sizeof(pdu), 0, 0, nullptr), 0), ENETDOWN);
			// the daemon brings the unit up, then the family
			d.ifl->ifl_flags &= ~SPPP_F_HARDDOWN;
			KT_EXPECT_EQ(nh->rnh_output(nh, m_devget((char *)pdu, sizeof(pdu), 0, 0, nullptr), 0), ENETDOWN);
			KT_EXPECT_EQ(nsent, 0);
			ncp_up(f);
		}
		d.ifl->ifl_flags |= c.flags;
		KT_ASSERT_EQ(nh->rnh_output(nh, m_devget((char *)pdu, sizeof(pdu), 0, 0, nullptr), 0), 0);
		KT_ASSERT_EQ(nsent, 1);
		KT_EXPECT_EQ(sent[0].len, c.len + (int)sizeof(pdu));
		KT_EXPECT_EQ(memcmp(sent[0].b, c.hdr, (size_t)c.len), 0);
		KT_EXPECT_EQ(sent[0].b[c.len], CLNP_NLPID);
		KT_EXPECT_EQ(sent[0].fwdidx, d.ifl->ifl_index);
		uint8_t rw[8] = {};
		struct iff_rewrite_args ra = {};
		ra.nh = nh;
		ra.buf = rw;
		ra.cap = sizeof(rw);
		KT_EXPECT_EQ(f->iff_procs->slot[IFFP_GETREWRITE](f, &ra, 0), ppp ? 4 : 5);
		KT_EXPECT_EQ(be32dec(rw), ppp ? 0xff030023u : 0x0f00fefeu);
		d.ifl->ifl_flags &= ~c.flags;
		// the device out of buffers: refused and counted
		nsent = 0;
		d.ifd->ifd_flags |= 0x200;
		KT_EXPECT_EQ(nh->rnh_output(nh, m_devget((char *)pdu, sizeof(pdu), 0, 0, nullptr), 0), ENOBUFS);
		d.ifd->ifd_flags &= ~0x200u;
		KT_EXPECT_EQ(nsent, 0);
		// a device MTU lowered lowers the family's, a raised one does not
		d.ifd->ifd_media.ifm_mtu = 1000;
		struct iffp_ifchange_args mtu_change = { 0x4 };
		// the device's change bits, not the unit's
		const uint32_t before = f->iff_mtu;
		KT_EXPECT_EQ(f->iff_procs->slot[IFFP_IFCHANGE](f, nullptr, 0x4), 0);
		KT_EXPECT_EQ(f->iff_mtu, before);
		KT_EXPECT_EQ(f->iff_procs->slot[IFFP_IFCHANGE](f, &mtu_change, 0), 0);
		KT_EXPECT_EQ(f->iff_mtu, ppp ? 996u : 995u);
		d.ifd->ifd_media.ifm_mtu = 1500;
		KT_EXPECT_EQ(f->iff_procs->slot[IFFP_IFCHANGE](f, &mtu_change, 0), 0);
		KT_EXPECT_EQ(f->iff_mtu, ppp ? 996u : 995u);
		KT_EXPECT_EQ(fam_delete(f), 0);
		KT_EXPECT_TRUE(iff_find(d.ifl, 7) == nullptr);
	}
}

// MPLS and ISO frames from the line: on a PPP unit they reach their layer
// once their control protocol is open (ISO past at most three zero pad
// octets), and are dropped silently before; on a Cisco HDLC unit they go
// up at once, each only with its family on the unit (else counted as
// unsupported). The ISO queue gets the PDU with the link header gone.
KTEST(Ppp, MplsAndIsoInputReachTheirLayers)
{
	const uint8_t label_null[] = { 0x00, 0x00, 0x01, 0x40, 0x45, 0, 0, 20 };
	const uint8_t isis[] = { ISIS_NLPID, 27, 1, 0, 0x11, 1, 0, 0 };
	static const struct {
		const char *what;
		uint8_t link;
		bool open;
		uint8_t head[8];
		int hlen;
		bool iso;
		int taken;
	} cases[] = {
		{ "ppp mpls closed", IFML_PPP, false, { 0xff, 0x03, 0x02, 0x81 }, 4, false, 0 },
		{ "ppp mpls", IFML_PPP, true, { 0xff, 0x03, 0x02, 0x81 }, 4, false, 1 },
		{ "ppp mpls multicast", IFML_PPP, true, { 0x02, 0x83 }, 2, false, 1 },
		{ "ppp iso closed", IFML_PPP, false, { 0xff, 0x03, 0x00, 0x23 }, 4, true, 0 },
		{ "ppp iso", IFML_PPP, true, { 0xff, 0x03, 0x00, 0x23 }, 4, true, 1 },
		{ "ppp iso compressed", IFML_PPP, true, { 0x23 }, 1, true, 1 },
		{ "ppp iso three pads", IFML_PPP, true, { 0xff, 0x03, 0x00, 0x23, 0, 0, 0 }, 7, true, 1 },
		{ "ppp iso four pads", IFML_PPP, true, { 0xff, 0x03, 0x00, 0x23, 0, 0, 0, 0 }, 8, true, 0 },
		{ "cisco mpls", IFML_CISCOHDLC, true, { 0x0f, 0x00, 0x88, 0x47 }, 4, false, 1 },
		{ "cisco mpls without the family", IFML_CISCOHDLC, false, { 0x0f, 0x00, 0x88, 0x47 }, 4, false, 0 },
		{ "cisco iso", IFML_CISCOHDLC, true, { 0x8f, 0x00, 0xfe, 0xfe, 0x03 }, 5, true, 1 },
		{ "cisco iso without the family", IFML_CISCOHDLC, false, { 0x8f, 0x00, 0xfe, 0xfe, 0x03 }, 5, true, 0 },
	};
	for (const auto &c : cases) {
		pppdev d;
		d.ifd->ifd_media.ifm_link = c.link;
		KT_ASSERT_EQ(d.add(), 0);
		if (c.link == IFML_PPP) {
			d.u()->lcp_state = UPPP_STATE_OPENED;
			const uint8_t st = c.open ? UPPP_STATE_OPENED : 0;
			d.u()->ncp_mpls = st;
			d.u()->ncp_iso = st;
		}
		struct iff_t *mpls = nullptr;
		if (c.link == IFML_CISCOHDLC && c.open)
			KT_ASSERT_EQ(fam_add(d.ifl, c.iso ? 7 : 37, 0, &mpls), 0);
		uint8_t f[64];
		memcpy(f, c.head, (size_t)c.hlen);
		const uint8_t *body = c.iso ? isis : label_null;
		memcpy(f + c.hlen, body, 8);
		const uint32_t rcvd = tagstat[TAGS_RCVD];
		const uint64_t unsupported = d.ifd->ifd_sppp->in_unsupported;
		(void)esis_take(nullptr);
		if (c.link == IFML_PPP) {
			d.input(f, c.hlen + 8);
		} else {
			(void)ciscohdlc_input(d.ifd, m_devget((char *)f, c.hlen + 8, 0, 0, nullptr));
			d.drain();
		}
		uint8_t first = 0;
		const int queued = esis_take(&first);
		if (c.iso) {
			KT_EXPECT_EQ(queued, c.taken);
			if (c.taken != 0)
				KT_EXPECT_EQ(first, ISIS_NLPID);
			KT_EXPECT_EQ(tagstat[TAGS_RCVD], rcvd);
		} else {
			KT_EXPECT_EQ(tagstat[TAGS_RCVD] - rcvd, (uint32_t)c.taken);
			KT_EXPECT_EQ(queued, 0);
		}
		// a Cisco HDLC unit counts frames it has no family for
		KT_EXPECT_EQ(d.ifd->ifd_sppp->in_unsupported - unsupported, c.link == IFML_CISCOHDLC && !c.open ? 1u : 0u);
		if (mpls != nullptr)
			KT_EXPECT_EQ(fam_delete(mpls), 0);
	}
}
