// A routing socket's multicast units: joins and leaves of logical units
// for the socket's family through the socket option, the units kept in
// order in buffers of 58, each holding one reference on its index and one
// use of the unit's IPv4 multicast filter, and everything left when the
// socket closes.
#include "sys/net/if/iflist.h"
#include "sys/netrtsock/rtsock.h"
#include "tests/ktest_model.h"
#include "tests/sys/netinet/arp_fixture.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace {

using arptest::W;

constexpr int UNITS = 130;
struct ifl_t *units[UNITS];

// Units 1.. on the fixture's device, each with an IPv4 family.
void make_units()
{
	arptest::make();
	arptest::procs.slot[IFFP_MFILTER] = nullptr;
	for (int i = 0; i < UNITS; i++) {
		units[i] = iftest::new_ifl((uint32_t)i + 1);
		ifl_attach(W.dev, units[i], 0, 0);
		struct iff_t *iff = iftest::new_iff(2);
		iff->iff_procs = &arptest::procs;
		iff->iff_mtu = 1500;
		iff_attach(units[i], iff);
	}
}

int ifmulti(struct socket *so, uint32_t index, uint16_t flags)
{
	uint8_t b[8] = {};
	le32enc(b, index);
	le16enc(b + 4, flags);
	return kt_rts_setopt(so, ROUTE_IFMULTI, b, sizeof(b));
}

uint32_t refs_of(uint32_t index) { return ifl_index_refs(index); }

// The socket's list: ascending across the chain, no buffer empty or over
// 58; the count of each buffer into sizes (up to 8 of them).
int list_of(struct socket *so, uint32_t *out, int max, int *sizes = nullptr)
{
	int n = 0, bufs = 0;
	uint32_t prev = 0;
	for (auto *b = static_cast<struct mbuf *>(sotortcb(so)->rtcb_ifmulti); b != nullptr; b = b->m_next, bufs++) {
		int c = b->m_len / 4;
		KT_EXPECT_TRUE(c >= 1 && c <= 58);
		if (sizes != nullptr && bufs < 8)
			sizes[bufs] = c;
		for (int i = 0; i < c; i++) {
			uint32_t v = mtod(b, uint32_t *)[i];
			KT_EXPECT_LT(prev, v);
			prev = v;
			if (n < max)
				out[n] = v;
			n++;
		}
	}
	if (sizes != nullptr && bufs < 8)
		sizes[bufs] = 0;
	return n;
}

} // namespace

KTEST(RtsIfMulti, JoinLeaveAndRefusals)
{
	make_units();
	struct socket *so = kt_rts_socket(2);
	struct ifl_t *u = units[0];
	uint32_t idx = u->ifl_index;
	uint16_t users = u->ifl_in_mcast_refs;
	KT_EXPECT_EQ(ifmulti(so, idx, 1), 0);
	KT_EXPECT_EQ(u->ifl_in_mcast_refs, users + 1);
	KT_EXPECT_EQ(refs_of(idx), 1u);
	// A second join keeps one entry and one reference.
	KT_EXPECT_EQ(ifmulti(so, idx, 1), 0);
	KT_EXPECT_EQ(u->ifl_in_mcast_refs, users + 1);
	KT_EXPECT_EQ(refs_of(idx), 1u);
	uint32_t l[4];
	KT_EXPECT_EQ(list_of(so, l, 4), 1);
	KT_EXPECT_EQ(ifmulti(so, idx, 0), 0);
	KT_EXPECT_EQ(u->ifl_in_mcast_refs, users);
	KT_EXPECT_EQ(refs_of(idx), 0u);
	KT_EXPECT_TRUE(sotortcb(so)->rtcb_ifmulti == nullptr);
	KT_EXPECT_EQ(ifmulti(so, idx, 0), ENOENT);
	KT_EXPECT_EQ(ifmulti(so, 0, 1), EINVAL);
	// A unit without an IPv4 family, and no unit at all.
	struct ifl_t *bare = iftest::new_ifl(900);
	ifl_attach(W.dev, bare, 0, 0);
	KT_EXPECT_EQ(ifmulti(so, bare->ifl_index, 1), EADDRNOTAVAIL);
	KT_EXPECT_EQ(ifmulti(so, 0x7ffff0, 1), EADDRNOTAVAIL);
	KT_EXPECT_EQ(refs_of(bare->ifl_index), 0u);
	// A short request.
	uint8_t shortreq[4] = {};
	KT_EXPECT_NE(kt_rts_setopt(so, ROUTE_IFMULTI, shortreq, sizeof(shortreq)), 0);
	// A family without tables, and a socket of no family.
	struct socket *other = kt_rts_socket(7);
	KT_EXPECT_EQ(ifmulti(other, idx, 1), ENOPROTOOPT);
	struct socket *none = kt_rts_socket(0);
	KT_EXPECT_EQ(ifmulti(none, idx, 1), EPROTOTYPE);
	soclose(other);
	soclose(none);
	soclose(so);
}

// 59 ascending joins make buffers of 58 and 1; leaving the lone index gives
// its buffer back; an index between two others goes between them.
KTEST(RtsIfMulti, UnitsStayInOrderInBuffersOf58)
{
	make_units();
	struct socket *so = kt_rts_socket(2);
	for (int i = 0; i < 59; i++)
		KT_ASSERT_EQ(ifmulti(so, units[2 * i + 2]->ifl_index, 1), 0);
	uint32_t l[UNITS];
	int sizes[9];
	KT_EXPECT_EQ(list_of(so, l, UNITS, sizes), 59);
	KT_EXPECT_EQ(sizes[0], 58);
	KT_EXPECT_EQ(sizes[1], 1);
	KT_EXPECT_EQ(sizes[2], 0);
	KT_EXPECT_EQ(ifmulti(so, units[2 * 58 + 2]->ifl_index, 0), 0);
	KT_EXPECT_EQ(list_of(so, l, UNITS, sizes), 58);
	KT_EXPECT_EQ(sizes[1], 0);
	// Into the full buffer: its last index moves to a buffer of its own.
	KT_EXPECT_EQ(ifmulti(so, units[3]->ifl_index, 1), 0);
	KT_EXPECT_EQ(list_of(so, l, UNITS, sizes), 59);
	KT_EXPECT_EQ(sizes[0], 58);
	KT_EXPECT_EQ(sizes[1], 1);
	KT_EXPECT_EQ(l[0], units[2]->ifl_index);
	KT_EXPECT_EQ(l[1], units[3]->ifl_index);
	KT_EXPECT_EQ(l[2], units[4]->ifl_index);
	// Below the first of a full first buffer: a buffer of its own in front.
	KT_EXPECT_EQ(ifmulti(so, units[0]->ifl_index, 1), 0);
	KT_EXPECT_EQ(list_of(so, l, UNITS, sizes), 60);
	KT_EXPECT_EQ(sizes[0], 1);
	KT_EXPECT_EQ(sizes[1], 58);
	KT_EXPECT_EQ(l[0], units[0]->ifl_index);
	soclose(so);
}

// Random joins and leaves against a model: the list holds what the model
// holds, in order, and every unit's references and filter users follow;
// closing the socket leaves every unit.
KTEST(RtsIfMulti, RandomJoinsAndLeavesFollowTheModelAndCloseLeavesAll)
{
	make_units();
	struct socket *so = kt_rts_socket(2);
	static bool in[UNITS];
	memset(in, 0, sizeof(in));
	uint16_t users[UNITS];
	for (int i = 0; i < UNITS; i++)
		users[i] = units[i]->ifl_in_mcast_refs;
	rng r{0x5eed};
	for (int step = 0; step < 2000; step++) {
		int u = (int)r.below(UNITS);
		bool join = r.below(3) != 0;
		int want = join ? 0 : in[u] ? 0 : ENOENT;
		KT_ASSERT_EQ(ifmulti(so, units[u]->ifl_index, join ? 1 : 0), want);
		if (want == 0)
			in[u] = join;
	}
	uint32_t l[UNITS];
	int n = list_of(so, l, UNITS), k = 0;
	for (int i = 0; i < UNITS; i++) {
		KT_EXPECT_EQ(refs_of(units[i]->ifl_index), in[i] ? 1u : 0u);
		KT_EXPECT_EQ(units[i]->ifl_in_mcast_refs, users[i] + (in[i] ? 1 : 0));
		if (in[i] && k < n)
			KT_EXPECT_EQ(l[k++], units[i]->ifl_index);
	}
	KT_EXPECT_EQ(k, n);
	soclose(so);
	for (int i = 0; i < UNITS; i++) {
		KT_EXPECT_EQ(refs_of(units[i]->ifl_index), 0u);
		KT_EXPECT_EQ(units[i]->ifl_in_mcast_refs, users[i]);
	}
}
