// IPv4 addresses: the address check, the choice of preferred and primary
// addresses, local next hops shared by value, the family flag masks and
// the Ethernet rewrite strings.
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/ifa.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netbridge/irb.h"
#include "sys/netinet/arp/if_arp.h"
#include "sys/netinet/in_ether.h"
#include "sys/netinet/in_ether_output.h"
#include "sys/netinet/in_loop.h"
#include "sys/sys/asan_poison.h"
#include "sys/netinet/in_var.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "tests/ktest.h"

namespace {

constexpr uint32_t A(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
	return (uint32_t)a << 24 | (uint32_t)b << 16 | (uint32_t)c << 8 | d;
}

KTEST(InAddr, CheckOfRequestedAddresses)
{
	struct {
		int cls;
		uint16_t plen;
		struct in_addrs a;
		int err;
		uint32_t bcast, net;
	} cases[] = {
		// multi-access: broadcast and network of the subnet
		{ 1, 0, { 24, A(10, 0, 0, 0), 32, A(10, 0, 0, 1), 0, 0 }, 0, A(10, 0, 0, 255), A(10, 0, 0, 0) },
		{ 1, 24, { 24, A(10, 0, 0, 0), 32, A(10, 0, 0, 1), 0, 0 }, 0, A(10, 0, 0, 255), A(10, 0, 0, 0) },
		{ 1, 0, { 24, A(10, 0, 0, 0), 32, A(10, 0, 0, 0), 0, 0 }, EADDRNOTAVAIL, 0, 0 },      // network as local
		{ 1, 0, { 24, A(10, 0, 0, 0), 32, A(10, 0, 0, 255), 0, 0 }, EADDRNOTAVAIL, 0, 0 },    // broadcast as local
		{ 1, 0, { 31, A(10, 0, 0, 0), 32, A(10, 0, 0, 1), 32, A(10, 0, 0, 1) }, EADDRNOTAVAIL, 0, 0 },
		{ 1, 0, { 31, A(10, 0, 0, 0), 32, A(10, 0, 0, 0), 0, 0 }, 0, A(10, 0, 0, 1), A(10, 0, 0, 0) },
		{ 1, 25, { 24, A(10, 0, 0, 0), 32, A(10, 0, 0, 1), 0, 0 }, EADDRNOTAVAIL, 0, 0 },
		{ 1, 0, { 0, 0, 32, A(10, 0, 0, 1), 0, 0 }, EDESTADDRREQ, 0, 0 },
		{ 1, 0, { 24, A(10, 0, 1, 0), 32, A(10, 0, 0, 1), 0, 0 }, EADDRNOTAVAIL, 0, 0 },      // outside the subnet
		{ 1, 0, { 24, A(10, 0, 0, 0), 32, A(224, 0, 0, 1), 0, 0 }, EADDRNOTAVAIL, 0, 0 },
		{ 1, 0, { 24, A(10, 0, 0, 0), 32, A(10, 0, 0, 1), 32, INADDR_BROADCAST }, 0, INADDR_BROADCAST, 0xffffff00u },
		{ 1, 0, { 24, A(10, 0, 0, 0), 32, A(10, 0, 0, 1), 32, A(10, 0, 0, 7) }, EADDRNOTAVAIL, 0, 0 },
		{ 1, 0, { 24, A(10, 0, 0, 0), 16, A(10, 0, 0, 1), 0, 0 }, EADDRNOTAVAIL, 0, 0 },      // local length
		// point-to-point
		{ 2, 0, { 30, A(10, 0, 0, 0), 32, A(10, 0, 0, 1), 0, 0 }, 0, 0, 0 },
		{ 2, 0, { 30, A(10, 0, 0, 0), 32, A(10, 0, 0, 0), 0, 0 }, EADDRNOTAVAIL, 0, 0 },
		{ 2, 0, { 30, A(10, 0, 0, 0), 32, A(10, 0, 0, 3), 0, 0 }, EADDRNOTAVAIL, 0, 0 },
		{ 2, 32, { 32, A(10, 0, 0, 1), 32, A(10, 0, 0, 1), 0, 0 }, 0, 0, 0 },
		{ 2, 0, { 0, 0, 0, 0, 0, 0 }, EDESTADDRREQ, 0, 0 },
		// host
		{ 3, 0, { 32, A(10, 0, 0, 1), 32, A(10, 0, 0, 1), 0, 0 }, 0, 0, 0 },
		{ 3, 0, { 32, A(10, 0, 0, 2), 32, A(10, 0, 0, 1), 0, 0 }, EADDRNOTAVAIL, 0, 0 },
		{ 3, 0, { 24, A(10, 0, 0, 0), 32, A(10, 0, 0, 1), 0, 0 }, EADDRNOTAVAIL, 0, 0 },
	};
	for (const auto &c : cases) {
		uint32_t b = 1, n = 1;
		int err = in_chkaddrs(c.cls, nullptr, c.plen, &c.a, &b, &n);
		KT_EXPECT_EQ(err, c.err);
		if (err == 0 && c.err == 0) {
			KT_EXPECT_EQ(b, c.bcast);
			KT_EXPECT_EQ(n, c.net);
		}
	}
}

KTEST(InFamily, FlagMasksSplitTheRequestIntoSettableAndKeptBits)
{
	struct {
		uint32_t rep;
		uint64_t lo_set, hi_set;
	} cases[] = { { 0, 0x29FFF93B, 0xD17E41FE }, { 1, 0x29FFF93F, 0xD17E41FE } };
	uint32_t saved = qzv_kernel_caps[QZV_CAP_ISREP0];
	for (const auto &c : cases) {
		qzv_kernel_caps[QZV_CAP_ISREP0] = c.rep;
		uint64_t all = ~0ull;
		KT_EXPECT_EQ(iff_flags_settable(all), c.lo_set | c.hi_set << 32);
		// What a change keeps is exactly what a request cannot set.
		KT_EXPECT_EQ(iff_flags_kept(all), ~(c.lo_set | c.hi_set << 32));
		// Bit 2 is a replica's to set.
		KT_EXPECT_EQ((iff_flags_settable(0x4) != 0), c.rep != 0);
	}
	qzv_kernel_caps[QZV_CAP_ISREP0] = saved;
}

// Addresses of a family that is not attached: local next hops with their
// socket address, subnets sharing a destination next hop on a route.
struct fake_family {
	struct ifd_t ifd = {};
	struct ifl_t ifl = {};
	struct iff_t iff = {};
	struct fake_addr {
		struct in_ifaddr ia;
		struct rnh_t local;
		struct sockaddr_in sin;
	} addrs[4] = {};
	struct rnh_t dest = {};
	int n = 0;
	explicit fake_family(const char *dev, uint16_t rtbid)
	{
		strlcpy(ifd.ifd_name, dev, sizeof(ifd.ifd_name));
		ifl.ifl_dev = &ifd;
		iff.iff_ifl = &ifl;
		iff.iff_af = AF_INET_FAMILY;
		iff.iff_rtbid = rtbid;
	}
	~fake_family()
	{
		if (dest.rnh_rt != nullptr)
			rt_free(dest.rnh_rt);
	}
	// An address of the subnet (plen 0: no subnet), with its flags.
	struct ifa_t *make(uint32_t local, uint16_t plen, uint16_t flags)
	{
		fake_addr &f = addrs[n++];
		f.sin.sin_len = sizeof(f.sin);
		f.sin.sin_family = AF_INET_FAMILY;
		be32enc(&f.sin.sin_addr, local);
		f.local.rnh_addr = reinterpret_cast<const uint8_t *>(&f.sin);
		f.ia.ia_ifa.ifa_nh[IFA_NH_LOCAL] = &f.local;
		if (plen != 0) {
			if (dest.rnh_rt == nullptr) {
				uint8_t key[4];
				be32enc(key, local & ~(0xffffffffu >> plen));
				dest.rnh_rt = rt_alloc(plen, key, RTT_IF, 0, 0, nullptr, nullptr);
			}
			f.ia.ia_ifa.ifa_nh[IFA_NH_DEST] = &dest;
		}
		f.ia.ia_ifa.ifa_flags = flags;
		return &f.ia.ia_ifa;
	}
};

uint32_t local_of(const struct ifa_t *ifa)
{
	uint32_t l = 0;
	return ifa != nullptr && in_ifa_local(ifa, &l) ? l : 0;
}

KTEST(InAddr, TheSubnetPreferredAndTheFamilyPrimaryFollowTheFlags)
{
	// 10.0.0.2 is added before 10.0.0.1, on one subnet.
	struct {
		uint16_t flags2, flags1;
		uint32_t preferred, primary;
	} cases[] = {
		{ 0, 0, A(10, 0, 0, 1), A(10, 0, 0, 1) },
		{ IFAF_PREFERRED, 0, A(10, 0, 0, 2), A(10, 0, 0, 1) },
		{ IFAF_PRIMARY, 0, A(10, 0, 0, 1), A(10, 0, 0, 2) },
		{ 0, IFAF_PREFERRED | IFAF_PRIMARY, A(10, 0, 0, 1), A(10, 0, 0, 1) },
		{ IFAF_PRIMARY, IFAF_PRIMARY, A(10, 0, 0, 1), A(10, 0, 0, 1) },
		// an address with a link address of its own is not chosen
		{ 0, IFAF_VIRTUAL, A(10, 0, 0, 2), A(10, 0, 0, 2) },
	};
	for (const auto &c : cases) {
		fake_family f("ge-0/0/9", 77);
		struct ifa_t *a2 = f.make(A(10, 0, 0, 2), 24, c.flags2);
		struct ifa_t *a1 = f.make(A(10, 0, 0, 1), 24, c.flags1);
		(void)in_ifaadd(&f.iff, a2);
		(void)in_ifaadd(&f.iff, a1);
		KT_EXPECT_EQ(local_of(f.iff.iff_addrs), A(10, 0, 0, 1));
		uint32_t pref = 0;
		int holders = 0;
		for (struct ifa_t *e = f.iff.iff_addrs; e != nullptr; e = e->ifa_next)
			if (e->ifa_flags & IFAF_CURRENT_PREFERRED) {
				pref = local_of(e);
				holders++;
			}
		KT_EXPECT_EQ(holders, 1);
		KT_EXPECT_EQ(pref, c.preferred);
		KT_EXPECT_EQ(local_of(f.iff.iff_primary_ifa), c.primary);
		KT_EXPECT_TRUE((f.iff.iff_primary_ifa->ifa_flags & IFAF_CURRENT_PRIMARY) != 0);
		// Deleting the primary hands both roles to the other address.
		struct ifa_t *gone = f.iff.iff_primary_ifa, *other = gone == a1 ? a2 : a1;
		(void)in_ifadelete(&f.iff, gone);
		if (in_ifa_eligible(other)) {
			KT_EXPECT_EQ(f.iff.iff_primary_ifa, other);
			KT_EXPECT_TRUE((other->ifa_flags & IFAF_CURRENT_PREFERRED) != 0);
		}
		(void)in_ifadelete(&f.iff, other);
		KT_EXPECT_TRUE(f.iff.iff_addrs == nullptr);
		KT_EXPECT_TRUE(f.iff.iff_primary_ifa == nullptr);
		// The table is left without a primary and a default local address.
		struct in_rtb_state *t = in_rtb_state_get(77, false);
		KT_ASSERT_TRUE(t != nullptr);
		KT_EXPECT_TRUE(t->primary == nullptr);
		KT_EXPECT_EQ(t->def_local, 0u);
	}
}

KTEST(InAddr, LoopbackHostAddressIsNeverPrimaryAndLoopbackKeepsTheTable)
{
	fake_family lo("lo0", 78), ge("ge-0/0/9", 78);
	struct ifa_t *l127 = lo.make(A(127, 0, 0, 1), 0, IFAF_PRIMARY);
	(void)in_ifaadd(&lo.iff, l127);
	KT_EXPECT_TRUE(lo.iff.iff_primary_ifa == nullptr);
	struct ifa_t *l = lo.make(A(192, 0, 2, 9), 0, 0);
	(void)in_ifaadd(&lo.iff, l);
	KT_EXPECT_EQ(lo.iff.iff_primary_ifa, l);
	struct in_rtb_state *t = in_rtb_state_get(78, false);
	KT_ASSERT_TRUE(t != nullptr);
	KT_EXPECT_EQ(t->primary, l);
	// A primary of another device does not take the table from the loopback.
	struct ifa_t *g = ge.make(A(192, 0, 2, 1), 24, IFAF_PRIMARY);
	(void)in_ifaadd(&ge.iff, g);
	KT_EXPECT_EQ(ge.iff.iff_primary_ifa, g);
	KT_EXPECT_EQ(t->primary, l);
	KT_EXPECT_EQ(t->def_local, A(192, 0, 2, 9));
	// The new table primary must be on an indexed device; this one is not.
	(void)in_ifadelete(&lo.iff, l);
	KT_EXPECT_TRUE(t->primary == nullptr);
	KT_EXPECT_EQ(t->def_local, 0u);
	(void)in_ifadelete(&ge.iff, g);
	(void)in_ifadelete(&lo.iff, l127);
}

KTEST(InLocal, OneLocalNextHopPerValueCountsItsOwners)
{
	struct iff_t a = {}, b = {};
	a.iff_af = b.iff_af = AF_INET_FAMILY;
	struct in_ifaddr oa = {}, ob = {};
	oa.ia_ifa.ifa_iff = &a;
	ob.ia_ifa.ifa_iff = &b;
	const uint32_t v = A(198, 51, 100, 7);
	struct rnh_t *n1 = nullptr, *n2 = nullptr;
	KT_ASSERT_EQ(in_nhlocal(v, &a, &n1, &oa.ia_ifa, 0), 0);
	KT_ASSERT_EQ(in_nhlocal(v, &b, &n2, &ob.ia_ifa, 0), 0);
	KT_EXPECT_EQ(n1, n2);
	KT_EXPECT_EQ(in_nhlocal_refs(n1), 2u);
	struct rtb *rtb = rt_table_get(AF_INET_FAMILY, 0);
	KT_ASSERT_TRUE(rtb != nullptr);
	KT_EXPECT_EQ(n1->rnh_rt->rt_nh, n1);
	// a second address of family a with the same value: each release takes
	// its own owner's entry, and a released owner is never read again (it
	// is poisoned here as its freed record would be)
	struct in_ifaddr oa2 = {};
	oa2.ia_ifa.ifa_iff = &a;
	KT_ASSERT_EQ(in_nhlocal(v, &a, &n2, &oa2.ia_ifa, 0), 0);
	KT_EXPECT_EQ(in_nhlocal_refs(n1), 3u);
	in_nhfree(n1, &a, &oa.ia_ifa);
	asan_poison(&oa, sizeof(oa));
	KT_EXPECT_EQ(in_nhlocal_refs(n1), 2u);
	in_nhfree(n1, &a, &oa2.ia_ifa);
	KT_EXPECT_EQ(in_nhlocal_find(0, v), n1);
	KT_EXPECT_EQ(in_nhlocal_refs(n1), 1u);
	in_nhfree(n1, &b, &ob.ia_ifa);
	asan_unpoison(&oa, sizeof(oa));
	KT_EXPECT_TRUE(in_nhlocal_find(0, v) == nullptr);
	uint8_t key[4];
	be32enc(key, v);
	KT_EXPECT_TRUE(rtb->rtb_ops->rn_find(rtb, 32, key, RTT_IF, 0, 0, 0) == nullptr);
	// A table that does not exist has no local family.
	a.iff_rtbid = 5;
	KT_EXPECT_EQ(in_nhlocal(v, &a, &n1, &oa.ia_ifa, 0), ENOENT);
	KT_EXPECT_TRUE(n1 == nullptr);
}

KTEST(InEther, RewriteStringsOfResolvedNextHops)
{
	struct ether_dev ed = {};
	const uint8_t own[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x01 };
	memcpy(ed.ed_mac, own, 6);
	struct ifd_t ifd = {};
	ifd.ifd_lladdr = &ed;
	struct ifl_t ifl = {};
	ifl.ifl_dev = &ifd;
	struct iff_t iff = {};
	iff.iff_ifl = &ifl;
	iff.iff_procs = &in_ether_linkprocs;
	const uint8_t d1[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x10 }, d2[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x20 };
	iff_proc_t set = iffp_slot(&iff, IFFP_SETREWRITE);
	KT_ASSERT_TRUE(set != nullptr);

	// An ARP entry with the room the family's getl2len gives a dual-tagged unit.
	alignas(struct arpnh) static uint8_t store[sizeof(struct arpnh) + 22];
	struct arpnh *an = reinterpret_cast<struct arpnh *>(store);
	auto fresh = [&]() {
		memset(store, 0, sizeof(store));
		an->an_rnh.rnh_size = sizeof(store);
		an->an_rnh.rnh_type = RNH_UNICAST;
		an->an_rnh.rnh_addr = reinterpret_cast<const uint8_t *>(&an->an_sin);
	};
	fresh();
	struct in_ether_setrewrite_args a = { &an->an_rnh, d1, &ifd, nullptr, 0 };
	KT_EXPECT_EQ(set(&iff, &a, 0), 1);
	const uint8_t want[14] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x10, 0x00, 0x00, 0x5e, 0x00, 0x53, 0x01, 0x08, 0x00 };
	KT_EXPECT_EQ(an->an_l2len, 14);
	KT_EXPECT_EQ(memcmp(an->an_l2rewrite, want, 14), 0);
	KT_EXPECT_EQ(set(&iff, &a, 0), 0);
	a.lladdr = d2;
	KT_EXPECT_EQ(set(&iff, &a, 0), 1);
	KT_EXPECT_EQ(memcmp(an->an_l2rewrite, d2, 6), 0);
	KT_EXPECT_EQ(memcmp(an->an_l2rewrite + 6, want + 6, 8), 0);
	// What the rewrite slot answers is the string setrewrite wrote.
	uint8_t got[32] = {};
	struct iff_rewrite_args g = { &an->an_rnh, got, sizeof(got) };
	KT_EXPECT_EQ(iffp_slot(&iff, IFFP_GETREWRITE)(&iff, &g, 0), 14);
	KT_EXPECT_EQ(memcmp(got, an->an_l2rewrite, 14), 0);
	KT_EXPECT_EQ(iffp_slot(&iff, IFFP_GETREWRITE)(&iff, &g, 2), 6);
	KT_EXPECT_EQ(iffp_slot(&iff, IFFP_GETREWRITE)(&iff, &g, 3), 18);
	KT_EXPECT_EQ(memcmp(got + 12, d2, 6), 0);

	struct {
		struct in_ether_tags tags;
		uint8_t len;
		uint16_t first_vid;
		int l2len;
	} tagged[] = {
		{ { 1, { 0x8100, 0 }, { 10, 0 }, 0 }, 18, 10, 18 },
		{ { 2, { 0x88a8, 0x8100 }, { 100, 20 }, 0 }, 18, 20, 18 },   // the inner tag without the capability
		{ { 2, { 0x88a8, 0x8100 }, { 100, 20 }, 1 }, 22, 100, 22 },
	};
	for (const auto &t : tagged) {
		fresh();
		a.tags = &t.tags;
		KT_EXPECT_EQ(set(&iff, &a, 0), 1);
		KT_EXPECT_EQ(an->an_l2len, t.len);
		KT_EXPECT_EQ(be16dec(an->an_l2rewrite + 14), t.first_vid);
		KT_EXPECT_EQ(be16dec(an->an_l2rewrite + t.len - 2), 0x0800);
		KT_EXPECT_EQ(in_ether_getl2len(&iff, const_cast<struct in_ether_tags *>(&t.tags), 0), t.l2len);
	}
	KT_EXPECT_EQ(in_ether_getl2len(&iff, nullptr, 0), 18);
	// Without tags from the caller, a tagged unit's own go in: its one tag,
	// or the inner of two on this device.
	struct {
		uint16_t count, outer, inner;
		uint16_t vid;
	} unit_tags[] = { { 1, 10, 0, 10 }, { 2, 100, 20, 20 } };
	for (const auto &t : unit_tags) {
		struct ether_vtag v = {};
		be16enc(v.tag_count, t.count);
		be16enc(v.outer_vid, t.outer);
		be16enc(v.inner_vid, t.inner);
		be16enc(v.outer_tpid, 0x88a8);
		be16enc(v.inner_tpid, 0x8100);
		ifl.ifl_vtag = reinterpret_cast<uint8_t *>(&v);
		fresh();
		a.tags = nullptr;
		KT_EXPECT_EQ(set(&iff, &a, 0), 1);
		KT_EXPECT_EQ(an->an_l2len, 18);
		KT_EXPECT_EQ(be16dec(an->an_l2rewrite + 12), t.count == 2 ? 0x8100 : 0x88a8);
		KT_EXPECT_EQ(be16dec(an->an_l2rewrite + 14), t.vid);
		KT_EXPECT_EQ(be16dec(an->an_l2rewrite + 16), 0x0800);
		ifl.ifl_vtag = nullptr;
	}
	// An entry made with less room than the string needs is left empty.
	a.tags = &tagged[2].tags;
	an->an_rnh.rnh_size = sizeof(struct arpnh) + 18;
	an->an_l2len = 0;
	KT_EXPECT_EQ(set(&iff, &a, 0), 0);
	KT_EXPECT_EQ(an->an_l2len, 0);
	an->an_rnh.rnh_size = sizeof(store);
	// The source field follows the unit's address; an empty string stays empty.
	fresh();
	a.tags = nullptr;
	KT_EXPECT_EQ(set(&iff, &a, 0), 1);
	struct in_ether_setlocal_args l = { &an->an_rnh, d1 };
	KT_EXPECT_EQ(iffp_slot(&iff, IFFP_SETLOCAL)(&iff, &l, 0), 0);
	KT_EXPECT_EQ(memcmp(an->an_l2rewrite + 6, d1, 6), 0);
	fresh();
	(void)in_ether_setlocal(&iff, &l, 0);
	KT_EXPECT_EQ(an->an_l2rewrite[6], 0);
}

KTEST(InEther, ProcedureTablesAndTheirCallers)
{
	struct iff_t iff = {};
	// A common table has no IPv4 link tail, whatever its slots hold.
	static struct iff_procs_t common = {};
	common.slot[IFFP_SETREWRITE] = in_ether_setrewrite;
	iff.iff_procs = &common;
	KT_EXPECT_TRUE(iffp_slot(&iff, IFFP_SETREWRITE) == nullptr);
	KT_EXPECT_FALSE(iffp_has_ipv4_link(&iff));
	iff.iff_procs = &in_ether_linkprocs;
	KT_EXPECT_TRUE(iffp_has_ipv4_link(&iff));
	KT_EXPECT_TRUE(iffp_slot(&iff, IFFP_GETL2LEN) == in_ether_getl2len);
	KT_EXPECT_TRUE(iffp_slot(&iff, 0) == nullptr);
	KT_EXPECT_TRUE(iffp_slot(&iff, IFFP_L4_WORDS) == nullptr);
	KT_EXPECT_TRUE(in_ether_p2p_procs.slot[IFFP_IFAREQUEST] == nullptr);
	KT_EXPECT_TRUE(in_ether_p2p_procs.slot[IFFP_GETREWRITE] == in_ether_p2p_getrewrite);
	// ARP's slots and the outputs are in the Ethernet table; the PPPoE one
	// has the link tail alone.
	struct {
		int slot;
		iff_proc_t ether, p2p;
	} slots[] = {
		{ IFFP_NHRESOLVE, arp_slot_nhresolve, nullptr },
		{ IFFP_NHREQUEST, arp_slot_nhrequest, nullptr },
		{ IFFP_RTREQUEST, arp_slot_rtrequest, nullptr },
		{ IFFP_NHFREE, arp_slot_nhfree, nullptr },
		{ IFFP_MOUTPUT, in_ether_slot_moutput, nullptr },
		{ IFFP_RAWOUTPUT, in_ether_slot_rawoutput, nullptr },
		{ IFFP_OUTPUT, in_ether_slot_output, in_ether_slot_output },
		{ IFFP_ARPOUTPUT, in_ether_slot_arpoutput, in_ether_slot_arpoutput },
	};
	for (const auto &c : slots) {
		KT_EXPECT_TRUE(in_ether_linkprocs.slot[c.slot] == c.ether);
		KT_EXPECT_TRUE(in_ether_p2p_procs.slot[c.slot] == c.p2p);
	}
	// Configuration refuses MTUs 1 to 63 and unknown operations before anything is made.
	struct iff_t *out = nullptr;
	KT_EXPECT_EQ(in_ether_iffconfig(nullptr, nullptr, IFR_ADD, 63, 0, 0, &out), EINVAL);
	KT_EXPECT_EQ(in_ether_iffconfig(nullptr, nullptr, IFR_CHANGE, 1, 0, 0, &out), EINVAL);
	KT_EXPECT_EQ(in_ether_iffconfig(nullptr, &iff, 4, 0, 0, 0, &out), EOPNOTSUPP);
}

int watcher_calls;
void watcher(int, struct rnh_t *) { watcher_calls++; }
void watcher2(int, struct rnh_t *) { watcher_calls += 10; }
void watcher3(int, struct rnh_t *) {}
void watcher4(int, struct rnh_t *) {}
void watcher5(int, struct rnh_t *) {}

KTEST(InEther, AtMostFourNextHopWatchersAreToldInOrder)
{
	// the IRB layer's own watcher steps aside for the test
	bool irb = in_ether_nh_watcher_unregister(irb_arp_nh_watcher) == 1;
	in_ether_nh_watcher_t w[] = { watcher, watcher2, watcher3, watcher4 };
	for (auto x : w)
		KT_EXPECT_EQ(in_ether_nh_watcher_register(x), 1);
	KT_EXPECT_EQ(in_ether_nh_watcher_register(watcher5), 0);
	struct rnh_t nh = {};
	nh.rnh_type = IN_NH_RECV;
	watcher_calls = 0;
	KT_EXPECT_EQ(in_ether_driver_nh(nullptr, &nh, RNH_OP_ADD), 0);
	KT_EXPECT_EQ(watcher_calls, 11);
	KT_EXPECT_EQ(in_ether_nh_watcher_unregister(watcher2), 1);
	KT_EXPECT_EQ(in_ether_nh_watcher_unregister(watcher2), 0);
	KT_EXPECT_EQ(in_ether_nh_watcher_register(watcher5), 1);
	watcher_calls = 0;
	(void)in_ether_driver_nh(nullptr, &nh, RNH_OP_CHANGE);
	KT_EXPECT_EQ(watcher_calls, 1);
	in_ether_nh_watcher_t left[] = { watcher, watcher3, watcher4, watcher5 };
	for (auto x : left)
		KT_EXPECT_EQ(in_ether_nh_watcher_unregister(x), 1);
	if (irb)
		KT_EXPECT_EQ(in_ether_nh_watcher_register(irb_arp_nh_watcher), 1);
}

} // namespace

namespace {

KTEST(InDsc, TheDiscardFamilyHandsOutItsOneNextHop)
{
	struct iff_t iff = {};
	iff.iff_af = AF_INET_FAMILY;
	iff.iff_procs = &in_dsc_procs;
	iff_proc_t req = iffp_slot(&iff, IFFP_NHREQUEST);
	KT_ASSERT_TRUE(req != nullptr);
	struct rnh_t *n1 = nullptr, *n2 = nullptr;
	struct rt_iff_nhreq_args a = {};
	a.type = RNH_UNICAST;
	a.out = &n1;
	KT_ASSERT_EQ(req(&iff, &a, 0), 0);
	a.out = &n2;
	KT_ASSERT_EQ(req(&iff, &a, 0), 0);
	KT_EXPECT_EQ(n1, n2);
	KT_EXPECT_EQ(n1->rnh_type, IN_NH_DISCARD);
	KT_EXPECT_EQ(iff.iff_nh, n1);
	struct {
		uint8_t type, selector;
		int err;
	} refused[] = { { 3, 0, EPFNOSUPPORT }, { RNH_UNICAST, 1, EINVAL } };
	for (const auto &r : refused) {
		a.type = r.type;
		a.selector = r.selector;
		KT_EXPECT_EQ(req(&iff, &a, 0), r.err);
		KT_EXPECT_TRUE(n2 == nullptr);
		n2 = n1;
	}
	iff.iff_nh = nullptr;
	rnh_detach(n1);
	rnh_ref_drop(n1);
}

} // namespace

namespace {

// An address request of the routing socket with a local address alone.
struct local_req {
	uint8_t bytes[4];
	struct ifa_msg_rec msg = {};
	struct ifa_req req = {};
	struct ifa_op_arg arg = {};
	bool make(uint32_t local)
	{
		be32enc(bytes, local);
		msg.local.plen = 32;
		msg.local.addr.len = 4;
		req.addr = &msg;
		arg.req = &req;
		return msg.local.addr.ptr.set(bytes);
	}
};

KTEST(InLocal, TheTableLocalFamilyTakesLocalAddressesOneByOne)
{
	struct ifl_t *l = ifl_local_find(0);
	struct iff_t *lf = l != nullptr ? iff_find(l, AF_INET_FAMILY) : nullptr;
	KT_ASSERT_TRUE(lf != nullptr);
	static local_req a, b;
	KT_ASSERT_TRUE(a.make(A(198, 51, 100, 21)));
	KT_ASSERT_TRUE(b.make(A(198, 51, 100, 22)));
	KT_EXPECT_EQ(in_ifalrequest(lf, &a.arg, IFR_ADD), 0);
	KT_EXPECT_EQ(in_ifalrequest(lf, &a.arg, IFR_ADD), EEXIST);
	// A second value beside the first (the first has no destination).
	KT_EXPECT_EQ(in_ifalrequest(lf, &b.arg, IFR_ADD), 0);
	KT_EXPECT_TRUE(in_nhlocal_find(0, A(198, 51, 100, 22)) != nullptr);
	KT_EXPECT_EQ(in_ifalrequest(lf, &a.arg, IFR_GET), 0);
	KT_EXPECT_EQ(in_ifalrequest(lf, &a.arg, IFR_DELETE), 0);
	KT_EXPECT_TRUE(in_nhlocal_find(0, A(198, 51, 100, 21)) == nullptr);
	KT_EXPECT_EQ(in_ifalrequest(lf, &a.arg, IFR_DELETE), ENOENT);
	KT_EXPECT_EQ(in_ifalrequest(lf, &b.arg, IFR_DELETE), 0);
}

KTEST(InAddr, MaskSocketAddressesAreTrimmedAfterTheirLastByte)
{
	struct {
		uint8_t mask[4];
		uint8_t len;
	} cases[] = { { { 255, 255, 0, 0 }, 6 }, { { 255, 255, 255, 255 }, 8 }, { { 0, 0, 0, 0 }, 0 }, { { 255, 0, 0, 0 }, 5 } };
	for (const auto &c : cases) {
		uint8_t sa[16] = { 16, AF_INET_FAMILY };
		memcpy(sa + 4, c.mask, 4);
		KT_EXPECT_EQ(in_socktrim(sa), c.len);
		KT_EXPECT_EQ(sa[0], c.len);
	}
}

} // namespace

namespace {

KTEST(InAddr, SourceSelectionFallsBackToTheTableDefaultThenNone)
{
	KT_EXPECT_EQ(in_primary(nullptr, nullptr, 0, 0, 0), 0u);
	// A table with a primary address answers with it when nothing closer does.
	fake_family ge("ge-0/0/9", 79);
	struct ifa_t *a = ge.make(A(203, 0, 113, 5), 24, 0);
	(void)in_ifaadd(&ge.iff, a);
	struct rtb t = {};
	t.rtb_id = 79;
	KT_EXPECT_EQ(in_primary(&t, nullptr, 0, 0, 0), A(203, 0, 113, 5));
	struct rnh_t nh = {};
	nh.rnh_type = IN_NH_BCAST;   // kinds 8 to 14 skip the table default
	nh.rnh_iff = &ge.iff;
	KT_EXPECT_EQ(in_primary(&t, &nh, 0, 0, 0), A(203, 0, 113, 5));
	(void)in_ifadelete(&ge.iff, a);
	KT_EXPECT_EQ(in_primary(&t, nullptr, 0, 0, 0), 0u);
}

} // namespace

namespace {

KTEST(InEther, AChangeMayNotFlipTheUnnumberedBit)
{
	struct iff_t iff = {};
	iff.iff_af = AF_INET_FAMILY;
	iff.iff_mtu = ETHER_MTU;
	iff.iff_flags = 0x100;
	struct iff_t *out = nullptr;
	// Same MTU, same settable bits: nothing to change.
	KT_EXPECT_EQ(in_ether_iffconfig(nullptr, &iff, IFR_CHANGE, 0, 0x100, 0, &out), 0);
	KT_EXPECT_EQ(iff.iff_flags, 0x100u);
	KT_EXPECT_EQ(in_ether_iffconfig(nullptr, &iff, IFR_CHANGE, 0, 0x100 | IFF_F_UNNUMBERED, 0, &out), EOPNOTSUPP);
	KT_EXPECT_EQ(iff.iff_flags, 0x100u);
	KT_EXPECT_EQ(iff.iff_mtu, (uint32_t)ETHER_MTU);
}

} // namespace
