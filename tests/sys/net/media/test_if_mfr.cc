// MFR bundles: a bundle device with one DLCI whose driver hooks record
// what they are told, member link devices whose unit 0 is made and named
// through the unit and family configuration, and an in-test far end that
// reads every link integrity message a link sends and answers with the
// messages it builds itself, so that the state machine, its timers, the
// loop check and the bundle's minimum-links rule meet the frames as they
// are on the wire.
#include <initializer_list>
#include <new>

#include "lib/libidl/sockaddr_idl.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/media/if_mfr.h"
#include "sys/net/media/if_ml.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/sys/time.h"
#include "sys/sys/syslog.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/media/fr_fixture.h"
#include "tests/sys/net/kt_info_reply.h"

namespace {

// A byte string of at most 256 octets.
struct bytes {
	uint8_t b[256] = {};
	uint32_t n = 0;
	constexpr bytes() = default;
	bytes(std::initializer_list<uint8_t> l)
	{
		for (uint8_t v : l)
			push(v);
	}
	void push(uint8_t v)
	{
		if (n < sizeof(b))
			b[n++] = v;
	}
	void add(const bytes &o)
	{
		for (uint32_t i = 0; i < o.n; i++)
			push(o.b[i]);
	}
	bool operator==(const bytes &o) const { return n == o.n && memcmp(b, o.b, n) == 0; }
	uint32_t size() const { return n; }
	const uint8_t *data() const { return b; }
	uint8_t operator[](uint32_t i) const { return b[i]; }
};

template <typename T, int N> struct list {
	T v[N] = {};
	int n = 0;
	void push_back(const T &x)
	{
		if (n < N)
			v[n++] = x;
	}
	uint32_t size() const { return (uint32_t)n; }
	bool empty() const { return n == 0; }
	void clear() { n = 0; }
	T &operator[](int i) { return v[i]; }
	const T *begin() const { return v; }
	const T *end() const { return v + n; }
};

// What the bundle's driver was told, in order: op * 100 + link id (bundle
// operations with id 99).
constinit list<int, 256> calls;
int fail_op;
int rec(int op, int id)
{
	calls.push_back(op * 100 + id);
	return op == fail_op ? EIO : 0;
}
bool saw(int op, int id = 99)
{
	for (int c : calls)
		if (c == op * 100 + id)
			return true;
	return false;
}
int where(int op, int id = 99)
{
	for (int i = 0; i < calls.n; i++)
		if (calls[i] == op * 100 + id)
			return (int)i;
	return -1;
}
const struct mfr_mb_hooks hooks = {
	nullptr,
	nullptr,
	[](struct ifl_t *, int op) { return rec(op, 99); },
	[](struct ifl_t *, int op, int id) { return rec(op, id); },
	nullptr,
};

// Frames the links sent: the device and the bytes.
struct sent {
	struct ifd_t *ifd = nullptr;
	bytes b;
	uint32_t mflags = 0;
};
constinit list<sent, 16> out;
int capture(struct ifd_t *ifd, struct mbuf *m)
{
	sent s = {};
	s.ifd = ifd;
	s.b.n = m->m_pkthdr.len < 256 ? (uint32_t)m->m_pkthdr.len : 256;
	m_copydata(m, 0, (int)s.b.n, s.b.b);
	s.mflags = m->m_flags;
	out.push_back(s);
	m_freem(m);
	return 0;
}

// One message as the far end reads it.
struct msg {
	uint8_t type = 0;
	char bid[64] = {}, lid[64] = {}, cause[64] = {};
	uint32_t magic = 0;
	bool has_magic = false;
	bytes ts;
};
void copy_text(char *dst, const uint8_t *v, size_t vl)
{
	const size_t n = strnlen((const char *)v, vl < 63 ? vl : 63);
	memcpy(dst, v, n);
	dst[n] = 0;
}
msg decode(const bytes &b)
{
	msg r;
	if (b.size() < 3 || b[0] != 0xe1 || b[1] != 0)
		return r;
	r.type = b[2];
	for (uint32_t i = 3; i + 2 <= b.size();) {
		const uint8_t id = b[i], len = b[i + 1];
		if (len < 2 || i + len > b.size())
			break;
		const uint8_t *v = &b.b[i + 2];
		const size_t vl = len - 2u;
		switch (id) {
		case 1: copy_text(r.bid, v, vl); break;
		case 2: copy_text(r.lid, v, vl); break;
		case 3:
			r.has_magic = vl == 4;
			r.magic = uint32_t(v[0]) << 24 | v[1] << 16 | v[2] << 8 | v[3];
			break;
		case 5:
			for (size_t k = 0; k < vl; k++)
				r.ts.push(v[k]);
			break;
		case 7: copy_text(r.cause, v, vl); break;
		}
		i += len;
	}
	return r;
}
bool same(const char *a, const char *b) { return strcmp(a, b) == 0; }

// The far end's message builder: elements given as (id, bytes).
struct ie {
	uint8_t id;
	bytes v;
};
bytes build(uint8_t type, std::initializer_list<ie> ies)
{
	bytes f = { 0xe1, 0x00, type };
	for (const ie &e : ies) {
		f.push(e.id);
		f.push((uint8_t)(e.v.size() + 2));
		f.add(e.v);
	}
	return f;
}
bytes text(const char *s)
{
	bytes v;
	for (; *s != 0; s++)
		v.push((uint8_t)*s);
	v.push(0);
	return v;
}
bytes magic(uint32_t m) { return { uint8_t(m >> 24), uint8_t(m >> 16), uint8_t(m >> 8), uint8_t(m) }; }

const char *const BUNDLE = "lsq-0/0/0:0";

struct link;

// A bundle device with one DLCI unit, up.
struct bundle {
	struct ifd_t *ifd;
	struct ifl_t *dlci;
	explicit bundle(uint8_t min_links = 1)
	{
		mtx_lock(&Giant);
		calls.clear();
		fail_op = 0;
		out.clear();
		ml_debug_flags = 0;
		ifd = iftest::new_ifd(BUNDLE);
		ifd->ifd_media.ifm_link = IFD_LINK_MFR;
		ifd->ifd_media.ifm_type = IFD_TYPE_MFR_BUNDLE;
		ifd->ifd_media.ifm_mtu = 1500;
		KT_EXPECT_EQ(ifd_attach(ifd), 0);
		KT_EXPECT_EQ(mfr_mb_attach(ifd, &hooks), 0);
		ifd->ifd_devflags |= MFR_DEV_UP;
		mb()->min_links = min_links;
		dlci = iftest::new_ifl(1);
		KT_EXPECT_EQ(ifl_attach(ifd, dlci, IFL_PFE_ID_UNKNOWN, 0), 0);
	}
	~bundle()
	{
		ifl_detach(dlci, IFL_PFE_ID_UNKNOWN, 0);
		free(dlci, M_TEMP);
		mfr_mb_detach(ifd);
		ifd_detach(ifd);
		free(ifd, M_TEMP);
		ml_debug_flags = 0;
		mtx_unlock(&Giant);
	}
	bundle(const bundle &) = delete;
	bundle &operator=(const bundle &) = delete;
	struct mfr_mb *mb() { return mfr_mb_of(ifd); }
	bool up() const { return (ifd->ifd_flags & MFR_F_HARDDOWN) == 0; }
};

// The family request's address: header, device name, the 95-byte option.
bytes mfr_sdl(const char *dev, const char *bname, uint32_t total = 0)
{
	const size_t nlen = strlen(dev);
	bytes sa;
	sa.n = (uint32_t)(SDL_HDRLEN + nlen + MFR_OPTION_LEN);
	memset(sa.b, 0, sizeof(sa.b));
	sa.b[1] = 18;
	memset(&sa.b[4], 0xff, 4);
	sa.b[8] = 108;
	sa.b[9] = (uint8_t)nlen;
	memcpy(&sa.b[SDL_HDRLEN], dev, nlen);
	memcpy(&sa.b[SDL_HDRLEN + nlen], bname, strlen(bname));
	sa.b[SDL_HDRLEN + nlen + MFR_NAME_LEN] = (uint8_t)strlen(bname);
	if (total != 0)
		sa.n = total;
	sa.b[0] = (uint8_t)sa.n;
	return sa;
}

// A member link device "t1-0/1/N" with its bundle link named after BUNDLE.
struct link {
	struct ifd_t *ifd;
	struct ifl_t *ifl = nullptr;
	struct iff_t *iff = nullptr;
	char name[16];
	uint32_t peer_magic = 0x51000000;
	explicit link(int n, bool family = true)
	{
		snprintf(name, sizeof(name), "t1-0/1/%d", n);
		ifd = iftest::new_ifd(name);
		ifd->ifd_media.ifm_link = IFD_LINK_MFR;
		ifd->ifd_media.ifm_type = 2;
		ifd->ifd_media.ifm_speed = 1544000;
		KT_EXPECT_EQ(ifd_attach(ifd), 0);
		ifd->ifd_output = capture;
		ifd->ifd_iflconfig = mfr_bl_iflconfig;
		ifd->ifd_iffconfig = mfr_bl_iffconfig;
		struct ifd_req req = {};
		struct ifl_req lr = {};
		lr.unit = 0;
		lr.ifl_flags = 0x10;
		struct ifl_config_arg arg = { &req, &lr, nullptr };
		KT_EXPECT_EQ(mfr_bl_iflconfig(ifd, nullptr, IFR_ADD, &arg), 0);
		ifl = arg.result;
		if (family)
			KT_EXPECT_EQ(add_family(), 0);
	}
	int add_family(uint32_t total = 0)
	{
		bytes sa = mfr_sdl(name, BUNDLE, total);
		struct iff_req fr = {};
		fr.af = 49;
		fr.lladdr = sa.data();
		struct iff_config_arg fa = { &fr, ifl, nullptr, nullptr };
		const int e = mfr_bl_iffconfig(ifd, nullptr, IFR_ADD, &fa);
		if (e == 0)
			iff = fa.result;
		return e;
	}
	~link()
	{
		if (iff != nullptr) {
			struct iff_config_arg fa = { nullptr, ifl, nullptr, nullptr };
			KT_EXPECT_EQ(mfr_bl_iffconfig(ifd, iff, IFR_DELETE, &fa), 0);
		}
		if (ifl != nullptr)
			KT_EXPECT_EQ(mfr_bl_iflconfig(ifd, ifl, IFR_DELETE, nullptr), 0);
		ifd_detach(ifd);
		free(ifd, M_TEMP);
	}
	link(const link &) = delete;
	link &operator=(const link &) = delete;
	struct mfr_bl *bl() { return mfr_bl_of(ifl); }
	uint32_t state() { return bl()->state; }
	// The messages this link sent since the last call.
	list<msg, 8> sent_msgs()
	{
		list<msg, 8> r;
		static list<sent, 16> keep;
		keep.clear();
		for (const sent &s : out) {
			if (s.ifd == ifd)
				r.push_back(decode(s.b));
			else
				keep.push_back(s);
		}
		out = keep;
		return r;
	}
	int rx(const bytes &f)
	{
		struct mbuf *m = m_devget((char *)f.data(), (int)f.size(), 0, 0, nullptr);
		if (m == nullptr)
			return -1;
		const int e = mfr_bl_input(ifd, m);
		run_queue();
		return e;
	}
	static void run_queue()
	{
		for (int i = 0; i < 20; i++)
			mfr_softintr(nullptr);
	}
	bytes m() { return magic(++peer_magic); }
	// The far end's half of bringing the link up.
	void peer_add() { rx(build(MFRLIP_ADD_LINK, { { 1, text(BUNDLE) }, { 2, text("peer-1") }, { 3, m() } })); }
	void peer_ack() { rx(build(MFRLIP_ADD_LINK_ACK, { { 1, text(BUNDLE) }, { 2, text("peer-1") }, { 3, m() } })); }
	void bring_up()
	{
		peer_ack();
		peer_add();
	}
	void expire() { mfrlip_timeout(ifl); }
};

bytes types(const list<msg, 8> &ms)
{
	bytes r;
	for (const msg &m : ms)
		r.push(m.type);
	return r;
}

} // namespace

// A new bundle link starts hard down and sends ADD_LINK with the bundle's
// and its own name and a magic number; the far end's acknowledgement and
// ADD_LINK bring it up in the bundle, and the bundle with it.
KTEST(Mfr, AddLinkExchangeBringsTheLinkAndBundleUp)
{
	bundle bu;
	link l(0);
	KT_EXPECT_EQ(l.ifl->ifl_flags & 0x11, 0x11u);
	KT_EXPECT_EQ(l.bl()->link_id, 0);
	KT_EXPECT_TRUE(l.bl()->lflags & MFR_BL_JOINED);
	KT_EXPECT_TRUE(saw(MFR_LINK_ADD, 0));
	KT_EXPECT_EQ(l.state(), (uint32_t)MFRLIP_ST_ADD_SENT);
	list<msg, 8> s = l.sent_msgs();
	KT_ASSERT_EQ(s.size(), 1u);
	KT_EXPECT_EQ(s[0].type, MFRLIP_ADD_LINK);
	KT_EXPECT_TRUE(same(s[0].bid, BUNDLE));
	KT_EXPECT_TRUE(same(s[0].lid, l.name));
	KT_EXPECT_TRUE(s[0].has_magic);
	KT_EXPECT_EQ(s[0].magic, l.bl()->last_magic);
	KT_EXPECT_TRUE(out.empty() || out[0].mflags & 0x200);
	KT_EXPECT_FALSE(bu.up());

	l.peer_ack();
	KT_EXPECT_EQ(l.state(), (uint32_t)MFRLIP_ST_ACK_RX);
	KT_EXPECT_FALSE(bu.up());
	l.peer_add();
	KT_EXPECT_EQ(l.state(), (uint32_t)MFRLIP_ST_UP);
	s = l.sent_msgs();
	KT_ASSERT_EQ(s.size(), 1u);
	KT_EXPECT_EQ(s[0].type, MFRLIP_ADD_LINK_ACK);
	KT_EXPECT_EQ(l.ifl->ifl_flags & MFR_F_HARDDOWN, 0u);
	KT_EXPECT_TRUE(l.bl()->lflags & MFR_BL_UP);
	KT_EXPECT_TRUE(bu.up());
	KT_EXPECT_TRUE(where(MFR_LINK_UP, 0) >= 0 && where(MFR_LINK_UP, 0) < where(MFR_BUNDLE_UP));
	KT_EXPECT_EQ(bu.dlci->ifl_bandwidth, l.ifl->ifl_bandwidth);
	KT_EXPECT_EQ(bu.ifd->ifd_media.ifm_speed, 1544000u);
	KT_EXPECT_TRUE(same(bu.mb()->bid, BUNDLE));
	KT_EXPECT_EQ(l.bl()->c.add_rx, 1u);
	KT_EXPECT_EQ(bu.mb()->slots[0].add_rx, 1);

	// The other order: ADD_LINK first, then the acknowledgement.
	link l2(1);
	l2.peer_add();
	KT_EXPECT_EQ(l2.state(), (uint32_t)MFRLIP_ST_ADD_RX);
	l2.peer_ack();
	KT_EXPECT_EQ(l2.state(), (uint32_t)MFRLIP_ST_UP);
	KT_EXPECT_EQ(bu.ifd->ifd_media.ifm_speed, 2 * 1544000u);
}

// In state up every hello period sends HELLO with an 8-octet timestamp; the
// far end's HELLO is answered; with retry limit 2 and no HELLO_ACK the link
// sends two more HELLOs an acknowledgement period apart, then falls back to
// add_sent with ADD_LINK and goes down, and the bundle with it.
KTEST(Mfr, HellosAndRetriesUntilTheLinkFallsBack)
{
	bundle bu;
	link l(0);
	l.bring_up();
	(void)l.sent_msgs();
	KT_EXPECT_EQ(l.bl()->tflags, MFRLIP_T_HELLO);
	l.expire();
	list<msg, 8> s = l.sent_msgs();
	KT_ASSERT_EQ(s.size(), 1u);
	KT_EXPECT_EQ(s[0].type, MFRLIP_HELLO);
	KT_EXPECT_EQ(s[0].ts.size(), 8u);
	KT_EXPECT_EQ(l.bl()->tflags, MFRLIP_T_ACK);
	// The far end's HELLO carries its own stamp; the answer echoes it.
	l.rx(build(MFRLIP_HELLO, { { 3, l.m() }, { 5, { 1, 2, 3, 4, 5, 6, 7, 8 } } }));
	s = l.sent_msgs();
	KT_ASSERT_EQ(s.size(), 1u);
	KT_EXPECT_EQ(s[0].type, MFRLIP_HELLO_ACK);
	KT_EXPECT_TRUE(s[0].ts == bytes({ 1, 2, 3, 4, 5, 6, 7, 8 }));

	l.expire();
	l.expire();
	KT_EXPECT_EQ(l.state(), (uint32_t)MFRLIP_ST_UP);
	KT_EXPECT_TRUE(bu.up());
	l.expire();
	s = l.sent_msgs();
	KT_EXPECT_TRUE(types(s) == bytes({ MFRLIP_HELLO, MFRLIP_HELLO, MFRLIP_ADD_LINK }));
	KT_EXPECT_EQ(l.state(), (uint32_t)MFRLIP_ST_ADD_SENT);
	KT_EXPECT_EQ(l.bl()->retry, 0);
	KT_EXPECT_TRUE(l.ifl->ifl_flags & MFR_F_HARDDOWN);
	KT_EXPECT_FALSE(l.bl()->lflags & MFR_BL_UP);
	KT_EXPECT_FALSE(bu.up());
	KT_EXPECT_TRUE(saw(MFR_LINK_DOWN, 0));
	KT_EXPECT_TRUE(saw(MFR_BUNDLE_DOWN));
	// It comes back by the same exchange.
	l.bring_up();
	KT_EXPECT_EQ(l.state(), (uint32_t)MFRLIP_ST_UP);
	KT_EXPECT_TRUE(bu.up());
}

// A HELLO_ACK echoing our stamp measures the round trip into the bundle's
// slot; one whose stamp is not 8 octets is dropped and keeps the timers.
KTEST(Mfr, HelloAckMeasuresTheRoundTrip)
{
	bundle bu;
	link l(0);
	l.bring_up();
	(void)l.sent_msgs();
	l.expire();
	list<msg, 8> s = l.sent_msgs();
	KT_ASSERT_EQ(s.size(), 1u);
	KT_ASSERT_EQ(s[0].ts.size(), 8u);
	// A stamp 0.25 s in the past.
	uint32_t sec = s[0].ts[0] | s[0].ts[1] << 8 | s[0].ts[2] << 16 | uint32_t(s[0].ts[3]) << 24;
	uint32_t usec = s[0].ts[4] | s[0].ts[5] << 8 | s[0].ts[6] << 16 | uint32_t(s[0].ts[7]) << 24;
	if (usec >= 250000)
		usec -= 250000;
	else {
		usec += 750000;
		sec -= 1;
	}
	bytes ts = { uint8_t(sec), uint8_t(sec >> 8), uint8_t(sec >> 16), uint8_t(sec >> 24),
		uint8_t(usec), uint8_t(usec >> 8), uint8_t(usec >> 16), uint8_t(usec >> 24) };
	l.rx(build(MFRLIP_HELLO_ACK, { { 3, l.m() }, { 5, { 1, 2, 3, 4, 5, 6 } } }));
	KT_EXPECT_EQ(l.bl()->tflags, MFRLIP_T_ACK);
	KT_EXPECT_EQ(l.bl()->last_rtt, 0xffffffu);
	l.rx(build(MFRLIP_HELLO_ACK, { { 3, l.m() }, { 5, ts } }));
	KT_EXPECT_EQ(l.bl()->tflags, MFRLIP_T_HELLO);
	// At least the quarter second the stamp was put back.
	KT_EXPECT_TRUE(l.bl()->last_rtt >= 2500 && l.bl()->last_rtt != 0xffffffu);
	KT_EXPECT_EQ(bu.mb()->slots[0].delay, (uint16_t)(l.bl()->last_rtt / 2));
	KT_EXPECT_EQ(l.bl()->c.hack_rx, 1u);
}

// Two messages in a row carrying the link's own last magic number: the
// first is dropped, the second takes the link down and marks the device
// loopback-suspected; a message with another number clears the mark.
KTEST(Mfr, LoopedBackMessagesTakeTheLinkDown)
{
	bundle bu;
	link l(0);
	l.bring_up();
	l.expire();
	(void)l.sent_msgs();
	const uint32_t own = l.bl()->last_magic;
	l.rx(build(MFRLIP_HELLO, { { 3, magic(own) } }));
	KT_EXPECT_TRUE(l.sent_msgs().empty());
	KT_EXPECT_EQ(l.state(), (uint32_t)MFRLIP_ST_UP);
	KT_EXPECT_TRUE(bu.up());
	l.rx(build(MFRLIP_HELLO, { { 3, magic(own) } }));
	KT_EXPECT_TRUE(l.ifd->ifd_devflags & MFR_DEV_LOOPBACK);
	KT_EXPECT_TRUE(l.ifl->ifl_flags & MFR_F_HARDDOWN);
	KT_EXPECT_FALSE(bu.up());
	l.rx(build(MFRLIP_HELLO, { { 3, l.m() } }));
	KT_EXPECT_FALSE(l.ifd->ifd_devflags & MFR_DEV_LOOPBACK);
	// A number of the system's table in a HELLO is looped back too.
	const uint32_t mn = mfr_bl_get_mn();
	KT_EXPECT_TRUE(mfr_mn_entry(mn % 4096, nullptr));
	const int n = (int)l.bl()->c.hello_rx;
	l.rx(build(MFRLIP_HELLO, { { 3, magic(mn) } }));
	KT_EXPECT_EQ((int)l.bl()->c.hello_rx, n);
}

// Deactivating the bundle link sends REMOVE_LINK and waits in idle_pending;
// the far end's acknowledgement leaves it idle; activation starts over.
// The far end's REMOVE_LINK in state up is acknowledged and takes it down.
KTEST(Mfr, RemoveLinkBothWays)
{
	bundle bu;
	link l(0);
	l.bring_up();
	(void)l.sent_msgs();
	mfrlip_ev_bl_deact(l.ifl, 0);
	KT_EXPECT_EQ(l.state(), (uint32_t)MFRLIP_ST_IDLE_PENDING);
	list<msg, 8> s = l.sent_msgs();
	KT_ASSERT_EQ(s.size(), 1u);
	KT_EXPECT_EQ(s[0].type, MFRLIP_REMOVE_LINK);
	KT_EXPECT_TRUE(same(s[0].cause, "Bundle down 4"));
	KT_EXPECT_FALSE(bu.up());
	l.rx(build(MFRLIP_REMOVE_LINK_ACK, { { 3, l.m() } }));
	KT_EXPECT_EQ(l.state(), (uint32_t)MFRLIP_ST_IDLE);
	mfrlip_ev_bl_act(l.ifl);
	KT_EXPECT_EQ(l.state(), (uint32_t)MFRLIP_ST_ADD_SENT);
	KT_EXPECT_EQ(l.sent_msgs().size(), 1u);
	l.bring_up();
	KT_EXPECT_TRUE(bu.up());
	(void)l.sent_msgs();
	l.rx(build(MFRLIP_REMOVE_LINK, { { 3, l.m() } }));
	s = l.sent_msgs();
	KT_ASSERT_EQ(s.size(), 1u);
	KT_EXPECT_EQ(s[0].type, MFRLIP_REMOVE_LINK_ACK);
	KT_EXPECT_EQ(l.state(), (uint32_t)MFRLIP_ST_ADD_SENT);
	KT_EXPECT_FALSE(bu.up());
	// An ADD_LINK without a bundle id is rejected with cause 7's text.
	l.rx(build(MFRLIP_ADD_LINK, { { 3, l.m() } }));
	s = l.sent_msgs();
	KT_ASSERT_EQ(s.size(), 1u);
	KT_EXPECT_EQ(s[0].type, MFRLIP_ADD_LINK_REJ);
	KT_EXPECT_TRUE(same(s[0].cause, "add_link: Invalid bundle id field"));
	// In state up an unexpected ADD_LINK is rejected and the link stays.
	l.bring_up();
	(void)l.sent_msgs();
	l.peer_add();
	s = l.sent_msgs();
	KT_ASSERT_EQ(s.size(), 1u);
	KT_EXPECT_EQ(s[0].type, MFRLIP_ADD_LINK_REJ);
	KT_EXPECT_EQ(l.state(), (uint32_t)MFRLIP_ST_UP);
}

// Malformed and foreign frames: too short, not control, not link
// integrity, out-of-order or overlong elements. None changes the state
// beyond what the well-formed part says; the parse keeps what came before.
KTEST(Mfr, BadFramesAreDroppedOrReadUpToTheFault)
{
	bundle bu;
	link l(0);
	(void)l.sent_msgs();
	// Too short, an unknown type, not a link integrity header, not a
	// control frame (the bundle's LMI input, which finds no LMI here).
	const bytes junk[] = {
		{ 0xe1, 0x00, 0x02 },
		{ 0xe1, 0x00, 0x02, 0x03 },
		{ 0xe1, 0x00, 0x09, 0x03, 0x06, 1, 2, 3, 4 },
		{ 0xe0, 0x00, 0x02, 0x03, 0x06, 1, 2, 3, 4 },
		{ 0xc1, 0x00, 0x02, 0x03, 0x06, 1, 2, 3, 4 },
	};
	for (const auto &f : junk)
		l.rx(f);
	KT_EXPECT_EQ(l.state(), (uint32_t)MFRLIP_ST_ADD_SENT);
	KT_EXPECT_EQ(l.bl()->c.ack_rx, 0u);
	// An element that claims more than the frame holds ends the parse;
	// the message is still an acknowledgement.
	l.rx(bytes({ 0xe1, 0x00, 0x02, 0x07, 0xff, 1, 2 }));
	KT_EXPECT_EQ(l.state(), (uint32_t)MFRLIP_ST_ACK_RX);
	KT_EXPECT_EQ(l.bl()->c.ack_rx, 1u);

	struct mfrlip_rx rx = {};
	// Identifiers 3 then 1: parsing ends after the magic number.
	bytes iev = { 3, 6, 0xde, 0xad, 0xbe, 0xef, 1, 5, 'a', 'b', 0 };
	mfrlip_parse(&rx, iev.data(), (uint32_t)iev.size(), (uint32_t)iev.size() + 1, "t");
	KT_EXPECT_EQ(rx.magic, 0xdeadbeefu);
	KT_EXPECT_EQ(rx.bits, 1u << 3);
	// A link id before a bundle id, a bad magic length, a long id.
	rx = {};
	iev = { 2, 4, 'x', 0 };
	mfrlip_parse(&rx, iev.data(), (uint32_t)iev.size(), 10, "t");
	KT_EXPECT_EQ(rx.bits, 0u);
	rx = {};
	iev = { 1, 4, 'b', 0, 3, 5, 1, 2, 3 };
	mfrlip_parse(&rx, iev.data(), (uint32_t)iev.size(), 20, "t");
	KT_EXPECT_EQ(rx.bits, 1u << 1);
	KT_EXPECT_TRUE(same(rx.bid, "b"));
	KT_EXPECT_EQ(rx.magic, 0u);
	rx = {};
	bytes longid = { 1, 52 };
	while (longid.n < 54)
		longid.push('z');
	mfrlip_parse(&rx, longid.data(), (uint32_t)longid.size(), 60, "t");
	KT_EXPECT_EQ(rx.bits, 0u);
	// A stamp longer than the buffer keeps its head; cause id and vendor.
	rx = {};
	bytes ts = { 5, 22 };
	while (ts.n < 22)
		ts.push(7);
	ts.add({ 6, 8, 0, 0, 9, 1, 0xaa, 0xbb, 7, 6, 7, 'x', 'y', 0 });
	mfrlip_parse(&rx, ts.data(), (uint32_t)ts.size(), 60, "t");
	KT_EXPECT_EQ(rx.ts_len, MFRLIP_TS_MAX);
	KT_EXPECT_EQ(rx.vx_present, 1);
	KT_EXPECT_EQ(rx.vx_type, 1);
	KT_EXPECT_EQ(rx.vx_len, 2);
	KT_EXPECT_EQ(rx.cause, 7);
	KT_EXPECT_EQ(rx.bits, (1u << 5) | (1u << 6) | (1u << 7));
}

// The receive queue takes 200 frames at most, and one run handles 51.
KTEST(Mfr, QueueBoundsAndRunBudget)
{
	bundle bu;
	link l(0);
	const uint64_t drops = mfr_q_drops();
	const bytes f = build(MFRLIP_HELLO, { { 3, magic(1) } });
	int refused = 0;
	for (int i = 0; i < 210; i++) {
		struct mbuf *m = m_devget((char *)f.data(), (int)f.size(), 0, 0, nullptr);
		if (mfr_bl_input(l.ifd, m) == ENOBUFS)
			refused++;
	}
	KT_EXPECT_EQ(refused, 10);
	KT_EXPECT_EQ(mfr_q_drops() - drops, 10u);
	const uint32_t n0 = l.bl()->c.hello_rx;
	mfr_softintr(nullptr);
	KT_EXPECT_EQ(l.bl()->c.hello_rx - n0, 51u);
	link::run_queue();
	KT_EXPECT_EQ(l.bl()->c.hello_rx - n0, 200u);
}

// Unit and family configuration: only unit 0, once; the family's address
// must hold the whole option; a unit with its family stays.
KTEST(Mfr, BundleLinkConfiguration)
{
	bundle bu;
	link l(0, false);
	struct ifd_req req = {};
	struct ifl_req lr = {};
	lr.unit = 0;
	struct ifl_config_arg arg = { &req, &lr, nullptr };
	KT_EXPECT_EQ(mfr_bl_iflconfig(l.ifd, nullptr, IFR_ADD, &arg), EEXIST);
	lr.unit = 1;
	KT_EXPECT_EQ(mfr_bl_iflconfig(l.ifd, nullptr, IFR_ADD, &arg), EINVAL);
	KT_EXPECT_EQ(l.add_family(94), EINVAL);
	KT_EXPECT_EQ(l.add_family(100), EINVAL);
	KT_EXPECT_EQ(l.add_family(), 0);
	KT_EXPECT_EQ(mfr_bl_iflconfig(l.ifd, l.ifl, IFR_DELETE, nullptr), EISCONN);
	// Eight links fill the bundle; the ninth gets no id.
	list<link *, 8> more;
	for (int i = 1; i < 8; i++)
		more.push_back(new link(i));
	link ninth(8, false);
	KT_EXPECT_EQ(ninth.add_family(), 0);
	KT_EXPECT_EQ(ninth.bl()->link_id, -1);
	KT_EXPECT_EQ(mfr_bl_link_get_lid(ninth.ifl, ML_OP_ADD), EMLINK);
	for (link *p : more)
		delete p;
}

// With minimum links 2 the first link up leaves the bundle hard down; the
// second sends link-up and then bundle-up; the first going down brings it
// down again.
KTEST(Mfr, MinimumLinksRule)
{
	bundle bu(2);
	link a(0), b(1);
	a.bring_up();
	KT_EXPECT_FALSE(bu.up());
	KT_EXPECT_FALSE(saw(MFR_BUNDLE_UP));
	b.bring_up();
	KT_EXPECT_TRUE(bu.up());
	KT_EXPECT_TRUE(where(MFR_LINK_UP, 1) >= 0 && where(MFR_LINK_UP, 1) < where(MFR_BUNDLE_UP));
	KT_EXPECT_EQ(bu.dlci->ifl_flags & MFR_F_HARDDOWN, 0u);
	mfrlip_ev_bl_deact(a.ifl, 0);
	KT_EXPECT_FALSE(bu.up());
	KT_EXPECT_TRUE(bu.dlci->ifl_flags & MFR_F_HARDDOWN);
	// A refused bundle-up leaves it hard down.
	fail_op = MFR_BUNDLE_UP;
	mfrlip_ev_bl_act(a.ifl);
	a.bring_up();
	KT_EXPECT_FALSE(bu.up());
}

// Two active links with delays 100 and 300 tenths of ms and red 8 ms: the
// link with 300 is the worst; it is taken out of service once seen over
// red for more than 10 seconds; a single link over red only logs.
KTEST(Mfr, DifferentialDelayOverRed)
{
	bundle bu;
	link a(0), b(1);
	a.bring_up();
	b.bring_up();
	struct mfr_mb *m = bu.mb();
	m->red = 8;
	m->slots[0].delay = 100;
	m->slots[1].delay = 300;
	mfr_mb_check_diff_delay(bu.ifd);
	KT_EXPECT_EQ(m->slots[1].timing, 0);
	m->slots[1].since -= 11;
	mfr_mb_check_diff_delay(bu.ifd);
	KT_EXPECT_TRUE(m->slots[1].state & MFR_SLOT_RED);
	KT_EXPECT_FALSE(m->slots[1].state & MFR_SLOT_INSERVICE);
	KT_EXPECT_TRUE(b.ifd->ifd_flags & MFR_F_TXDISABLE);
	KT_EXPECT_TRUE(saw(MFR_LINK_TX_DISABLE, 1));
	KT_EXPECT_TRUE(m->slots[0].state & MFR_SLOT_INSERVICE);
	KT_EXPECT_EQ(m->slots[1].red_events, 1);
	// A delay report halves the round trip.
	mfr_mb_report_link_delay(bu.ifd, a.ifl->ifl_index, 400);
	KT_EXPECT_EQ(m->slots[0].delay, 200);
}

// The bundle's LMI goes out on the first usable link behind the MFR
// header with a 12-bit sequence; an LMI fragment coming in is dropped.
KTEST(Mfr, LmiOverAMemberLink)
{
	bundle bu;
	link a(0);
	a.ifl->ifl_flags &= ~0x3u;
	bu.mb()->lmi_seq = 4094;
	for (uint16_t want : { 4095, 0 }) {
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		KT_ASSERT_TRUE(m != nullptr);
		m->m_len = m->m_pkthdr.len = 0;
		const uint8_t lmi[] = { 0x00, 0x01, 0x03, 0x08 };
		KT_ASSERT_EQ(m_append(m, sizeof(lmi), lmi), 1);
		struct ifd_t *via = nullptr;
		KT_ASSERT_EQ(mfr_mb_output(bu.ifd, &m, &via, 0), 0);
		KT_EXPECT_TRUE(via == a.ifd);
		uint8_t h[2];
		m_copydata(m, 0, 2, h);
		KT_EXPECT_EQ(h[0], (uint8_t)(0xc1 | ((want >> 8) & 0xf) << 1));
		KT_EXPECT_EQ(h[1], (uint8_t)(want & 0xff));
		m_freem(m);
	}
	// No usable link: the frame is freed and 5 comes back.
	a.ifl->ifl_flags |= MFR_F_HARDDOWN;
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	m->m_len = m->m_pkthdr.len = 0;
	struct ifd_t *via = nullptr;
	KT_EXPECT_EQ(mfr_mb_lmi_output(bu.ifd, &m, &via), EIO);
	KT_EXPECT_TRUE(m == nullptr);
	// A fragment of an LMI frame (no ending bit) is dropped.
	const uint8_t frag[] = { 0x81, 0x00, 0x00, 0x01, 0x03, 0x08 };
	struct mbuf *in = m_devget((char *)frag, sizeof(frag), 0, 0, nullptr);
	KT_EXPECT_EQ(mfr_bl_input(a.ifd, in), 0);
}

// A link that names a bundle device not made yet waits in its name's
// pending node, silent; when the bundle appears the waiting link gets its
// id, joins and starts with ADD_LINK.
KTEST(Mfr, WaitingLinkJoinsWhenTheBundleAppears)
{
	bundle bu;
	mfr_mb_detach(bu.ifd);
	link l(0);
	KT_EXPECT_EQ(l.bl()->link_id, -1);
	KT_EXPECT_FALSE(l.bl()->lflags & MFR_BL_JOINED);
	KT_EXPECT_EQ(l.state(), (uint32_t)MFRLIP_ST_DOWN);
	KT_EXPECT_TRUE(l.sent_msgs().empty());
	struct ml_pending_node *p = ml_get_bundle_from_name(BUNDLE);
	KT_ASSERT_TRUE(p != nullptr);
	KT_EXPECT_TRUE(p->ifls[0] == l.ifl);
	KT_ASSERT_EQ(mfr_mb_attach(bu.ifd, &hooks), 0);
	mlfr_add_links_to_bundle(bu.ifd, nullptr, ML_OP_ADD);
	KT_EXPECT_EQ(l.bl()->link_id, 0);
	KT_EXPECT_TRUE(l.bl()->lflags & MFR_BL_JOINED);
	KT_EXPECT_TRUE(saw(MFR_LINK_ADD, 0));
	list<msg, 8> s = l.sent_msgs();
	KT_ASSERT_EQ(s.size(), 1u);
	KT_EXPECT_EQ(s[0].type, MFRLIP_ADD_LINK);
	l.bring_up();
	KT_EXPECT_TRUE(bu.up());
}

// A bundle device's state going takes its links out first: each link is
// told it left (REMOVE_LINK), lets the bundle go and waits for it again,
// so the link's later events (its timers, the far end's messages, a link
// state change) no longer reach the freed state; the bundle made again
// takes the link back.
KTEST(Mfr, LinksLetTheirBundleGoWhenItsStateIsFreed)
{
	bundle bu;
	link l(0), l2(1);
	l.bring_up();
	KT_ASSERT_EQ(l.state(), (uint32_t)MFRLIP_ST_UP);
	KT_ASSERT_TRUE(l.bl()->bundle == bu.ifd);
	(void)l.sent_msgs();
	mfr_mb_detach(bu.ifd);
	KT_EXPECT_TRUE(bu.mb() == nullptr);
	for (link *x : { &l, &l2 }) {
		KT_EXPECT_TRUE(x->bl()->bundle == nullptr);
		KT_EXPECT_EQ(x->bl()->link_id, -1);
		KT_EXPECT_EQ(x->bl()->lflags & (MFR_BL_JOINED | MFR_BL_UP), 0);
	}
	KT_EXPECT_TRUE(saw(MFR_LINK_DELETE, 0));
	struct ml_pending_node *p = ml_get_bundle_from_name(BUNDLE);
	KT_ASSERT_TRUE(p != nullptr);
	KT_EXPECT_TRUE(p->ifls[0] == l.ifl);
	// Later events of the link find no bundle.
	l.expire();
	l.bring_up();
	l.rx(build(MFRLIP_HELLO, { { 3, l.m() } }));
	KT_EXPECT_EQ(mfr_bl_linkstate_op(l.ifl, MFR_LINK_UP), 0);
	KT_EXPECT_FALSE(l.bl()->lflags & MFR_BL_JOINED);
	(void)l.sent_msgs();
	KT_ASSERT_EQ(mfr_mb_attach(bu.ifd, &hooks), 0);
	mlfr_add_links_to_bundle(bu.ifd, nullptr, ML_OP_ADD);
	KT_EXPECT_TRUE(l.bl()->bundle == bu.ifd);
	KT_EXPECT_TRUE(l.bl()->lflags & MFR_BL_JOINED);
	KT_EXPECT_TRUE(l2.bl()->lflags & MFR_BL_JOINED);
}

// Identifiers outside the element table: 4 is skipped, one above 7 ends
// the parse; neither is recorded (an identifier of 131 once shifted a bit
// past the word).
KTEST(Mfr, UnknownElementIdentifiers)
{
	const struct {
		bytes ie;
		uint32_t bits;
	} rows[] = {
		{ { 3, 6, 0, 0, 0, 1, 4, 3, 9, 5, 3, 1 }, (1u << 3) | (1u << 5) },
		{ { 3, 6, 0, 0, 0, 1, 131, 3, 9, 5, 3, 1 }, 1u << 3 },
		{ { 255, 2, 0 }, 0 },
	};
	for (const auto &r : rows) {
		struct mfrlip_rx rx = {};
		mfrlip_parse(&rx, r.ie.data(), r.ie.size(), r.ie.size() + 1, "t");
		KT_EXPECT_EQ(rx.bits, r.bits);
	}
}

// A member device that becomes disabled and hard down at once: the link
// is deactivated (idle_pending; a hard-down device sends nothing, not even
// its REMOVE_LINK), physically deactivated (down_idle) and down in the
// bundle; the device coming back activates it again and it starts over
// with ADD_LINK.
KTEST(Mfr, DeviceChangesReachTheLinkIntegrityProtocol)
{
	bundle bu;
	link l(0);
	l.bring_up();
	(void)l.sent_msgs();
	const uint32_t old = l.ifd->ifd_flags;
	l.ifd->ifd_flags |= MFR_F_HARDDOWN | MFR_F_DISABLED;
	mfr_bl_ifd_change(l.ifd, 0, old);
	list<msg, 8> s = l.sent_msgs();
	KT_EXPECT_TRUE(s.empty());
	KT_EXPECT_EQ(l.state(), (uint32_t)MFRLIP_ST_DOWN_IDLE);
	KT_EXPECT_EQ(l.bl()->tflags, 0);
	KT_EXPECT_FALSE(l.bl()->lflags & MFR_BL_UP);
	KT_EXPECT_FALSE(bu.up());
	// Up again: an engine's up report clears hard down, the change clears
	// disable.
	const uint32_t down = l.ifd->ifd_flags;
	l.ifd->ifd_flags &= ~MFR_F_DISABLED;
	mfr_bl_ifd_change(l.ifd, 1, down);
	KT_EXPECT_EQ(l.ifd->ifd_flags & (MFR_F_HARDDOWN | MFR_F_DISABLED), 0u);
	KT_EXPECT_EQ(l.state(), (uint32_t)MFRLIP_ST_ADD_SENT);
	s = l.sent_msgs();
	KT_ASSERT_EQ(s.size(), 1u);
	KT_EXPECT_EQ(s[0].type, MFRLIP_ADD_LINK);
	l.bring_up();
	KT_EXPECT_TRUE(bu.up());
	// Another device's change is ignored.
	mfr_bl_ifd_change(bu.ifd, 1, 0);
	KT_EXPECT_TRUE(bu.up());
}

// On a bundle device that binds statically a joining link's id gets one
// next hop the kernel makes, held by each DLCI of the device; a DLCI that
// goes lets its hold go, and the link's leaving frees the next hop.
KTEST(Mfr, StaticBindingHoldsTheLinkNextHopOnEachDlci)
{
	struct ifd_t *bd = frtest::make(BUNDLE, nullptr, IFD_LINK_MFR);
	calls.clear();
	fail_op = 0;
	out.clear();
	bd->ifd_media.ifm_type = IFD_TYPE_MFR_BUNDLE;
	KT_ASSERT_EQ(mfr_mb_attach(bd, &hooks), 0);
	bd->ifd_devflags |= MFR_DEV_UP;
	struct mfr_mb *mb = mfr_mb_of(bd);
	mb->static_flags |= 1;
	struct ifl_t *d1 = frtest::unit(bd, 1, 0x10, { 0x04, 0x61 });
	struct ifl_t *d2 = frtest::unit(bd, 2, 0x10, { 0x04, 0x71 });
	KT_ASSERT_TRUE(d1 != nullptr && d2 != nullptr);
	{
		link l(0);
		const int id = l.bl()->link_id;
		KT_ASSERT_EQ(id, 0);
		KT_EXPECT_TRUE(l.bl()->lflags & MFR_BL_JOINED);
		struct rnh_t *nh = mb->link_nh[id];
		KT_ASSERT_TRUE(nh != nullptr);
		KT_EXPECT_EQ(nh->rnh_refcnt, 2u);
		KT_EXPECT_EQ(mb->link_nh_uses[id], 2);
		KT_EXPECT_EQ(l.bl()->nh_index, nh->rnh_index);
		for (struct ifl_t *dl : { d1, d2 }) {
			KT_EXPECT_EQ(fr_ifl_of(dl)->fr_mfr_links[id].held, 1);
			KT_EXPECT_EQ(fr_ifl_of(dl)->fr_mfr_links[id].nh_index, nh->rnh_index);
		}
		// the family's reply and the unit's information carry the slot and
		// its next hop
		auto *r = static_cast<kt_info_reply *>(malloc(sizeof(kt_info_reply), M_TEMP, M_WAITOK | M_ZERO));
		new (r) kt_info_reply();
		struct iff_info_builder b = r->builder();
		const struct {
			int peer;
			uint32_t kind, id_lid, id_nh;
		} forms[] = { { 0, 5, 8, 9 }, { 1, 4, 19, 11 } };
		for (const auto &fm : forms) {
			r->n = 0;
			r->used = 0;
			KT_EXPECT_EQ(fm.peer ? ml_iflinfo(1, l.ifl, &b) : l.ifd->ifd_iffinfo(1, l.iff, &b), 0);
			const rts_msg_info_rec *it = r->find(IF_INFO_OBJ_INDEX);
			KT_ASSERT_TRUE(it != nullptr);
			KT_ASSERT_EQ(it->u.iftlv_type_id_idx_seq.entries.count, 2u);
			const auto *e = it->u.iftlv_type_id_idx_seq.entries.ptr.get();
			KT_EXPECT_EQ(e[0].type, fm.kind);
			KT_EXPECT_EQ(e[0].id, fm.id_lid);
			KT_EXPECT_EQ(e[0].index, (uint32_t)id);
			KT_EXPECT_EQ(e[1].id, fm.id_nh);
			KT_EXPECT_EQ(e[1].index, nh->rnh_index);
		}
		free(r, M_TEMP);
		// binding again changes nothing
		KT_EXPECT_EQ(mfr_handle_static_bundling(bd, nullptr, l.ifl, ML_OP_ADD, 1), 0);
		KT_EXPECT_EQ(nh->rnh_refcnt, 2u);
		KT_EXPECT_EQ(fr_iflconfig(bd, d2, IFR_DELETE, nullptr), 0);
		KT_EXPECT_EQ(nh->rnh_refcnt, 1u);
		KT_EXPECT_EQ(mb->link_nh_uses[id], 1);
	}
	KT_EXPECT_TRUE(mb->link_nh[0] == nullptr);
	KT_EXPECT_EQ(mb->link_nh_uses[0], 0);
	KT_EXPECT_EQ(fr_ifl_of(d1)->fr_mfr_links[0].held, 0);
	mfr_mb_detach(bd);
	frtest::destroy(bd);
}

// A dumped packet: its header line and its leading bytes, dash-separated.
KTEST(Mfr, DumpedPacketShowsItsHeaderAndBytes)
{
	char raw[6] = { 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f };
	struct mbuf *m = m_devget(raw, sizeof(raw), 0, 0, nullptr);
	KT_ASSERT_TRUE(m != nullptr);
	m->m_pkthdr.fwdidx = 77;
	const int fd = kt_klog_open();
	const u_int seq = msgbufp->write_seq;
	mfr_dump_pkt(LOG_CRIT, m, "mfr-tx");
	static char buf[4096];
	kt_msgbuf_since(seq, buf, sizeof(buf));
	KT_EXPECT_TRUE(strstr(buf, "mfr-tx start=") != nullptr);
	KT_EXPECT_TRUE(strstr(buf, "size=6 rnhidx=77 data:") != nullptr);
	KT_EXPECT_TRUE(strstr(buf, "0a-0b-0c-0d-0e-0f") != nullptr);
	kt_klog_close(fd);
	m_freem(m);
}
