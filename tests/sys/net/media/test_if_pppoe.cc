// PPPoE discovery on the receive side: the Ethernet input's hand-off,
// the Ethertype behind up to two tags, the short frames and other types
// that are dropped (counted on the device as not served), the queue's
// packet limit and drop counter and the per-run budget; and the daemon's
// frames leaving by the unit their record names.
#include <initializer_list>

#include "sys/net/media/if_pppoe.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/netisr.h"
#include "sys/net/raw_if.h"
#include "sys/sys/mutex.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/test_mbuf_util.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

using namespace arptest;

// Larger than the biggest burst below, 201 frames, so a full run fits with room to spare.
constexpr int CAP = 256;
struct delivered {
	int n;
	int proto[CAP];
	uint8_t marker[CAP];               // the frame's last byte
	uint32_t rcvidx[CAP];
};
delivered D;

// Stands in for the raw input hook and owns the mbuf: it frees m whether or not the frame was
// recorded. Frames past CAP leave no trace in D.
void capture_raw(struct mbuf *m, int proto)
{
	if (D.n < CAP) {
		D.proto[D.n] = proto;
		uint8_t last = 0;
		m_copydata(m, m->m_pkthdr.len - 1, 1, reinterpret_cast<char *>(&last));
		D.marker[D.n] = last;
		D.rcvidx[D.n] = m->m_pkthdr.rcvidx;
		D.n++;
	}
	m_freem(m);
}

// Gives up after 500 one-tick sleeps. True means at least n frames came, so a caller that needs an
// exact count must still compare D.n.
bool wait_delivered(int n)
{
	for (int i = 0; i < 500 && D.n < n; i++)
		pause("kt_ppp", 1);
	return D.n >= n;
}

const uint8_t BCAST[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };

// Broadcast from our MAC: the type words, then a PADI's header and a
// Host-Uniq tag, marker last; len < 0: padded to 60.
struct mbuf *disc_frame(std::initializer_list<uint16_t> types, uint8_t marker, int len = -1)
{
	uint8_t b[96] = {};
	memcpy(b, BCAST, 6);
	memcpy(b + 6, our_mac, 6);
	int i = 12;
	for (uint16_t t : types) {
		b[i++] = (uint8_t)(t >> 8);
		b[i++] = (uint8_t)t;
		// A tag is four bytes, its type word and then two control bytes (here 0, 5), so each tag
		// moves the next type field from offset 12 to 16, then 20.
		if (t == 0x8100 || t == 0x88a8) {
			b[i++] = 0;
			b[i++] = 5;
		}
	}
	const uint8_t padi[] = { 0x11, 0x09, 0, 0, 0, 8, 0x01, 0x03, 0, 4, 0xde, 0xad, 0xbe, marker };
	memcpy(b + i, padi, sizeof(padi));
	i += sizeof(padi);
	if (len < 0)
		len = i < 60 ? 60 : i;
	// An explicit len may cut into the headers, and the marker then overwrites the last byte kept.
	// With two tags and len 21 that is offset 20, the first byte of the inner type.
	b[len - 1] = marker;
	return m_devget(reinterpret_cast<char *>(b), len, 0, 0, nullptr);
}

struct hooks {
	// The member initializer runs before the constructor body, so the old hook is saved before
	// capture_raw replaces it.
	rawif_input_t saved = rawif_input_hook;
	hooks()
	{
		memset(&D, 0, sizeof(D));
		rawif_input_hook = capture_raw;
	}
	~hooks() { rawif_input_hook = saved; }
};

KTEST(Pppoe, EthertypeBehindUpToTwoTags)
{
	struct {
		const char *what;
		std::initializer_list<uint16_t> types;
		int len;
		uint16_t type;
		// Offset just past the type field that was returned: 12 + 2 = 14 untagged, and 4 more for
		// each tag passed.
		int hdrlen;
	} cases[] = {
		{ "untagged", { 0x8863 }, -1, 0x8863, 14 },
		{ "802.1Q", { 0x8100, 0x8863 }, -1, 0x8863, 18 },
		{ "802.1ad", { 0x88a8, 0x8863 }, -1, 0x8863, 18 },
		{ "802.1ad then 802.1Q", { 0x88a8, 0x8100, 0x8863 }, -1, 0x8863, 22 },
		{ "802.1Q twice", { 0x8100, 0x8100, 0x8863 }, -1, 0x8863, 22 },
		{ "three tags: the third type field", { 0x88a8, 0x8100, 0x8100, 0x8863 }, -1, 0x8100, 22 },
		{ "802.1ad twice: no third look", { 0x88a8, 0x88a8, 0x8863 }, -1, 0x88a8, 18 },
		{ "tag cut before its type", { 0x8100, 0x8863 }, 16, 0, 0 },
		{ "second tag cut before its type", { 0x88a8, 0x8100, 0x8863 }, 20, 0, 0 },
		{ "header cut", { 0x8863 }, 13, 0, 0 },
	};
	for (const auto &c : cases) {
		struct mbuf *m = disc_frame(c.types, 1, c.len);
		// Starts at -1 so that the cut frames prove the call stores 0 rather than leaving the
		// value alone.
		int hdrlen = -1;
		KT_EXPECT_EQ(pppoe_ether_type(m, &hdrlen), c.type);
		KT_EXPECT_EQ(hdrlen, c.hdrlen);
		m_freem(m);
	}
}

KTEST(Pppoe, DiscoveryReachesProtocolOneAndOthersAreNotServed)
{
	make();
	hooks h;
	struct {
		const char *what;
		std::initializer_list<uint16_t> types;
		int len;
		// With queued and not_served both false, the frame is dropped without being counted on the
		// device. That is the 19-byte case, one short of 14 bytes of Ethernet header plus 6 of
		// PPPoE header.
		bool queued;
		bool not_served;
	} cases[] = {
		{ "PADI", { 0x8863 }, -1, true, false },
		{ "PADI of 20 bytes", { 0x8863 }, 20, true, false },
		{ "PADI behind 802.1ad and 802.1Q", { 0x88a8, 0x8100, 0x8863 }, -1, true, false },
		{ "three tags", { 0x88a8, 0x8100, 0x8100, 0x8863 }, -1, false, true },
		{ "session frame", { 0x8864 }, -1, false, true },
		{ "19 bytes", { 0x8863 }, 19, false, false },
		{ "tagged and cut inside the second tag", { 0x88a8, 0x8100, 0x8863 }, 21, false, true },
	};
	int want = 0;
	for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		const auto &c = cases[i];
		uint64_t noproto = W.ed.ed_noproto;
		KT_EXPECT_EQ(pppoe_control_input(W.unit, disc_frame(c.types, (uint8_t)(0x40 + i), c.len)), 0);
		KT_EXPECT_EQ(W.ed.ed_noproto, noproto + (c.not_served ? 1 : 0));
		// D is not cleared between cases, so want is a running total and want - 1 is the newest
		// record.
		want += c.queued;
		KT_EXPECT_TRUE(wait_delivered(want));
		// For a dropped frame the wait above returns at once, as want was already reached. This
		// pause gives a wrongly queued frame time to show up before the exact count is checked.
		pause("kt_ppp", hz / 50);
		KT_ASSERT_EQ(D.n, want);
		if (c.queued) {
			KT_EXPECT_EQ(D.proto[want - 1], RAWIF_PROTO_PPPOE);
			KT_EXPECT_EQ(D.marker[want - 1], (uint8_t)(0x40 + i));
		}
	}

	// The receive path hands an untagged discovery frame over with the
	// unit it came in on.
	D.n = 0;
	ether_input_internal(W.unit, disc_frame({ 0x8863 }, 0x77));
	KT_EXPECT_TRUE(wait_delivered(1));
	KT_EXPECT_EQ(D.proto[0], RAWIF_PROTO_PPPOE);
	KT_EXPECT_EQ(D.marker[0], 0x77);
	KT_EXPECT_EQ(D.rcvidx[0], W.unit->ifl_index);
}

KTEST(Pppoe, QueueLimitDropsAndRunBudget)
{
	make();
	hooks h;
	int saved_run = pppoe_max_intr_pkts;
	uint32_t saved_max = pppoe_intrq.q.ifq_maxpkts;
	pppoe_max_intr_pkts = 9;
	int32_t drops = pppoe_intrq.q.ifq_drops;
	// Giant is held so that the queue fills without being drained: 200 frames stay and the 201st
	// is dropped, though the input call still returns 0.
	mtx_lock(&Giant);
	for (int i = 0; i < 201; i++)
		KT_EXPECT_EQ(pppoe_control_input(W.unit, disc_frame({ 0x8863 }, (uint8_t)i)), 0);
	KT_EXPECT_EQ(pppoe_intrq.q.ifq_pkts, 200u);
	KT_EXPECT_EQ(pppoe_intrq.q.ifq_drops, drops + 1);
	pppoeintr(nullptr);
	// The run stops only after passing its budget, so a limit of 9 delivers 10 frames.
	KT_EXPECT_EQ(D.n, 10);
	KT_EXPECT_TRUE((netratelimit & 0x100000u) != 0);
	mtx_unlock(&Giant);
	// The other 190 frames must arrive with no further input to prompt them.
	KT_EXPECT_TRUE(wait_delivered(200));
	// Markers 0 to 199 in sequence show first-in, first-out order across the runs, and that the
	// dropped frame was the last one.
	for (int i = 0; i < D.n; i++)
		KT_EXPECT_EQ(D.marker[i], (uint8_t)i);
	KT_EXPECT_EQ(pppoe_intrq.q.ifq_len, 0);

	// A smaller packet limit takes effect at once; the byte limit stays.
	pppoe_intrq.q.ifq_maxpkts = 3;
	D.n = 0;
	drops = pppoe_intrq.q.ifq_drops;
	mtx_lock(&Giant);
	for (int i = 0; i < 5; i++)
		pppoe_control_input(W.unit, disc_frame({ 0x8863 }, (uint8_t)i));
	// Five frames against a limit of 3 add two drops.
	KT_EXPECT_EQ(pppoe_intrq.q.ifq_drops, drops + 2);
	KT_EXPECT_EQ(pppoe_intrq.q.ifq_maxlen, PPPOE_Q_BYTES);
	mtx_unlock(&Giant);
	KT_EXPECT_TRUE(wait_delivered(3));
	pppoe_intrq.q.ifq_maxpkts = saved_max;
	pppoe_max_intr_pkts = saved_run;
}

KTEST(Pppoe, DaemonFramesLeaveByTheirUnit)
{
	make();
	struct mbuf *m = disc_frame({ 0x8863 }, 0x31);
	m->m_pkthdr.fwdidx = W.unit->ifl_index;
	KT_EXPECT_EQ(pppoe_proto_output(m, nullptr), 0);
	KT_ASSERT_EQ(W.nframes, 1);
	KT_EXPECT_EQ(W.frames[0].len, 60);
	KT_EXPECT_EQ(W.frames[0].b[59], 0x31);

	m = disc_frame({ 0x8863 }, 0x32);
	// Neither 0 nor 0x7fff0001 names a unit, so both give ENOENT. The test does not free m after a
	// failed call, leaving it to the output routine.
	m->m_pkthdr.fwdidx = 0;
	KT_EXPECT_EQ(pppoe_proto_output(m, nullptr), ENOENT);
	m = disc_frame({ 0x8863 }, 0x33);
	m->m_pkthdr.fwdidx = 0x7fff0001;
	KT_EXPECT_EQ(pppoe_proto_output(m, nullptr), ENOENT);
	KT_EXPECT_EQ(pppoe_proto_output(nullptr, nullptr), ENOBUFS);
	// Still the one frame from the first call, so none of the refused ones was sent.
	KT_EXPECT_EQ(W.nframes, 1);
}

} // namespace
