// The ISO family's neighbours on Ethernet units: one next hop per (unit,
// MAC) kept in the neighbour tree, bad link addresses refused, the walk of a
// unit's neighbours, the rewrites the engines take, the family MTU on add,
// change and a device change, the group destination of a frame without a
// link address and the drops of a link that is down.
#include "sys/net/if/if_family.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netiso/esis.h"
#include "sys/netiso/iso.h"
#include "sys/netiso/iso_var.h"
#include "sys/mutex.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/netinet/arp_fixture.h"
#include "tests/sys/netiso/iso_ether_fixture.h"

using namespace arptest;

namespace {

using isotest::neighbour;
using isotest::snpa;

int walked;
void count_node(struct iso_ether_nh_node *) { walked++; }

int rewrite(struct iff_t *f, const struct rnh_t *nh, uint32_t kind, uint8_t *buf)
{
	struct iff_rewrite_args a = { nh, buf, 32 };
	return iffp_slot(f, IFFP_GETREWRITE)(f, &a, kind);
}

int ifchange(struct iff_t *f, uint32_t dev_bits)
{
	struct iffp_ifchange_args a = { dev_bits };
	return iffp_slot(f, IFFP_IFCHANGE)(f, &a, 0);
}

int family_change(struct iff_t *f, uint32_t mtu)
{
	struct iff_t *res = f;
	return ether_iso_iffconfig(W.unit, f, IFR_CHANGE, mtu, f->iff_flags, 0, &res);
}

} // namespace

KTEST(IsoEtherNeighbours, OneNextHopPerNeighbourInTheTree)
{
	make();
	mtx_lock(&Giant);
	struct iff_t *f = isotest::ether_family();
	KT_ASSERT_TRUE(f != nullptr);
	struct rnh_t *n7 = nullptr, *again = nullptr, *n8 = nullptr, *bad = nullptr;
	KT_ASSERT_EQ(neighbour(f, snpa(7), &n7), 0);
	KT_ASSERT_EQ(neighbour(f, snpa(7), &again), 0);
	KT_ASSERT_EQ(neighbour(f, snpa(8), &n8), 0);
	KT_EXPECT_TRUE(n7 != nullptr && n7 == again && n8 != nullptr && n8 != n7);
	// refused: a 20-byte address, another family, a kind other than unicast
	struct iso_sdl wrong_family = snpa(9);
	wrong_family.sdl_family = 18;
	const struct {
		struct iso_sdl g;
		uint8_t type;
	} refused[] = { { snpa(9, 20), RNH_UNICAST }, { wrong_family, RNH_UNICAST }, { snpa(9), RNH_RESOLVE } };
	for (const auto &r : refused) {
		KT_EXPECT_EQ(neighbour(f, r.g, &bad, r.type), EINVAL);
		KT_EXPECT_TRUE(bad == nullptr);
	}
	struct iso_sdl k7 = snpa(7), k9 = snpa(9);
	KT_EXPECT_TRUE(iso_ether_nhfind(W.unit->ifl_index, &k7) != nullptr);
	KT_EXPECT_TRUE(iso_ether_nhfind(W.unit->ifl_index, &k9) == nullptr);
	KT_EXPECT_TRUE(iso_ether_nhfind(W.unit->ifl_index + 1, &k7) == nullptr);
	walked = 0;
	iso_ether_iff_nh_walker(f, count_node);
	KT_EXPECT_EQ(walked, 2);

	// the family takes its neighbours with it
	const uint32_t i7 = n7->rnh_index, i8 = n8->rnh_index;
	struct iff_t *res = f;
	KT_ASSERT_EQ(ether_iso_iffconfig(W.unit, f, IFR_DELETE, 0, 0, 0, &res), 0);
	KT_EXPECT_TRUE(rnh_lookup_check(i7) == nullptr);
	KT_EXPECT_TRUE(rnh_lookup_check(i8) == nullptr);
	KT_EXPECT_TRUE(iso_ether_nhfind(W.unit->ifl_index, &k7) == nullptr);
	mtx_unlock(&Giant);
}

KTEST(IsoEtherNeighbours, RewritesForTheEngines)
{
	make();
	mtx_lock(&Giant);
	struct iff_t *f = isotest::ether_family();
	KT_ASSERT_TRUE(f != nullptr);
	struct rnh_t *n = nullptr;
	KT_ASSERT_EQ(neighbour(f, snpa(7), &n), 0);
	uint8_t buf[32] = {};
	// the whole header, its length field 0
	KT_ASSERT_EQ(rewrite(f, n, 0, buf), 17);
	const uint8_t mac[6] = { 0x02, 0x00, 0x5e, 0x00, 0x53, 7 };
	KT_EXPECT_EQ(memcmp(buf, mac, 6), 0);
	KT_EXPECT_EQ(memcmp(buf + 6, our_mac, 6), 0);
	const uint8_t tail[5] = { 0, 0, 0xfe, 0xfe, 0x03 };
	KT_EXPECT_EQ(memcmp(buf + 12, tail, 5), 0);
	// the engines' part: the neighbour's MAC
	memset(buf, 0, sizeof(buf));
	KT_ASSERT_EQ(rewrite(f, n, 2, buf), 6);
	KT_EXPECT_EQ(memcmp(buf, mac, 6), 0);
	KT_EXPECT_EQ(rewrite(f, n, 1, buf), 0);
	KT_EXPECT_EQ(rewrite(f, nullptr, 0, buf), 0);
	struct iff_t *res = f;
	KT_ASSERT_EQ(ether_iso_iffconfig(W.unit, f, IFR_DELETE, 0, 0, 0, &res), 0);
	mtx_unlock(&Giant);
}

KTEST(IsoEther, FamilyMtuOnAddChangeAndDeviceChange)
{
	make();
	mtx_lock(&Giant);
	struct iff_t *f = isotest::ether_family();
	KT_ASSERT_TRUE(f != nullptr);
	KT_EXPECT_EQ(f->iff_mtu, 1497u);
	KT_EXPECT_EQ(family_change(f, 0), 0);
	KT_EXPECT_EQ(f->iff_mtu, 1497u);
	KT_EXPECT_EQ(family_change(f, 40), EINVAL);
	KT_EXPECT_EQ(family_change(f, 1000), 0);
	KT_EXPECT_EQ(f->iff_mtu, 1000u);
	// a jumbo device: a device change follows its payload; a change without
	// an MTU keeps within an 802.3 length, a requested one stands
	W.ed.ed_mtu = 9000;
	KT_EXPECT_EQ(ifchange(f, 0x4), 0);
	KT_EXPECT_EQ(f->iff_mtu, 8997u);
	KT_EXPECT_EQ(family_change(f, 0), 0);
	KT_EXPECT_EQ(f->iff_mtu, 1497u);
	KT_EXPECT_EQ(family_change(f, 4000), 0);
	KT_EXPECT_EQ(f->iff_mtu, 4000u);
	W.ed.ed_mtu = 1500;
	struct iff_t *res = f;
	KT_ASSERT_EQ(ether_iso_iffconfig(W.unit, f, IFR_DELETE, 0, 0, 0, &res), 0);
	mtx_unlock(&Giant);
}

KTEST(IsoEther, GroupDestinationAndDownLinks)
{
	make();
	mtx_lock(&Giant);
	struct iff_t *f = isotest::ether_family();
	KT_ASSERT_TRUE(f != nullptr);
	const uint32_t systype = iso_systype;
	const struct {
		uint32_t systype;
		const struct iso_sdl *group;
	} cases[] = { { 0, &all_es_sdl }, { 2, &all_is_sdl } };
	for (const auto &c : cases) {
		iso_systype = c.systype;
		W.nframes = 0;
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		KT_ASSERT_TRUE(m != nullptr);
		m->m_len = m->m_pkthdr.len = 10;
		memset(mtod(m, uint8_t *), 0x82, 10);
		struct iso_output_args a = { W.unit, m, nullptr };
		KT_EXPECT_EQ(f->iff_procs->slot[ISOFP_OUTPUT](f, &a, 0), 0);
		KT_ASSERT_EQ(W.nframes, 1);
		KT_EXPECT_EQ(memcmp(W.frames[0].b, c.group->sdl_data, 6), 0);
		KT_EXPECT_EQ(W.frames[0].b[13], 13);   // 802.3 length: 10 + LLC
	}
	iso_systype = systype;
	KT_EXPECT_EQ(all_es_sdl.sdl_len, 20);
	KT_EXPECT_EQ(all_is_sdl.sdl_family, 13);

	// a quenched device gives ENOBUFS, a down one ENETDOWN, each a drop
	struct rnh_t *n = nullptr;
	KT_ASSERT_EQ(neighbour(f, snpa(7), &n), 0);
	const struct {
		uint32_t flags;
		int err;
	} down[] = { { 0x200, ENOBUFS }, { 0x1, ENETDOWN }, { 0x2, ENETDOWN } };
	for (const auto &d : down) {
		W.dev->ifd_flags |= d.flags;
		const uint64_t drops = W.ed.ed_odrops;
		struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
		KT_ASSERT_TRUE(m != nullptr);
		m->m_len = m->m_pkthdr.len = 4;
		KT_EXPECT_EQ(n->rnh_output(n, m, 0), d.err);
		KT_EXPECT_EQ(W.ed.ed_odrops, drops + 1);
		W.dev->ifd_flags &= ~d.flags;
	}
	struct iff_t *res = f;
	KT_ASSERT_EQ(ether_iso_iffconfig(W.unit, f, IFR_DELETE, 0, 0, 0, &res), 0);
	mtx_unlock(&Giant);
}
