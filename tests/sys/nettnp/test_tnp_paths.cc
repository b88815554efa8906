// Paths to a neighbour over two units: backup entries for worse paths and
// their promotion at expiry, the routing-engine presence bitmaps the table
// keeps, and the hop counts local entries advertise and exchange.
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/kernel.h"
#include "sys/proc.h"
#include "sys/sys/platform_hooks.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/time.h"
#include "tests/ktest.h"
#include "tests/sys/nettnp/tnp_fixture.h"
#include <initializer_list>

namespace {

using namespace tnptest;

const uint8_t other_mac[6] = { 0x02, 0, 0, 0, 0, 0x15 };

// bme0 (the fixture's) and bme1, both with TNP address 4.
struct two_units {
	node n{4, 0};
	struct ether_dev ed2 = {};
	struct ifd_t *d2 = nullptr;
	struct ifl_t *a = nullptr, *b = nullptr;
	two_units()
	{
		d2 = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
		strlcpy(d2->ifd_name, "bme1", sizeof(d2->ifd_name));
		ed2.ed_mac[5] = 0x14;
		ed2.ed_mtu = ETHER_MTU;
		ed2.ed_output = capture_output;
		if (n.setup_error == 0 && ether_ifattach(d2, &ed2) == 0 && configure(d2, 4) == 0) {
			a = n.ifl;
			b = ifl_find(d2, 0);
		}
	}
};

void set_prop(tnp_prop p, bool on)
{
	if (on)
		wpf->props->flags[p.byte] |= p.mask;
	else
		wpf->props->flags[p.byte] &= (uint8_t)~p.mask;
}

// A hello entry for addr with hop count hop over ifl.
int hear(uint32_t addr, uint8_t hop, struct ifl_t *ifl, const uint8_t *mac = peer_mac)
{
	struct tnp_nbr_key key = { 1500, hop, addr };
	int32_t expire = (int32_t)time_uptime + 3;
	struct tnp_neighbor *n = tnp_neighbor_lookup(addr, nullptr);
	if (n == nullptr)
		return tnp_neighbor_add(&key, 3, mac, expire, ifl, 0) != nullptr ? 0 : ENOMEM;
	return tnp_neighbor_update(n, &key, 3, mac, expire, ifl);
}

struct tnp_neighbor *backup(uint32_t addr, struct ifl_t *ifl) { return tnp_neighbor_lookup_selective(addr, ifl, 0); }

// Past, and nonzero (0 means never): waits for the second uptime second.
void expire_now(struct tnp_neighbor *n)
{
	for (int i = 0; i < 50 && time_uptime < 2; i++)
		pause("tnpexp", hz / 10);
	n->expire = (int32_t)time_uptime - 1;
}

} // namespace

KTEST(TnpPaths, WorsePathBecomesBackupAndTakesOverAtExpiry)
{
	two_units t;
	KT_ASSERT_TRUE(t.b != nullptr);
	set_prop(TNP_PROP_BACKUP_TABLE, true);
	KT_ASSERT_EQ(hear(5, 0, t.a), 0);
	KT_ASSERT_EQ(hear(5, 1, t.b, other_mac), 0);
	KT_ASSERT_EQ(hear(5, 1, t.a), 0);   // worse on its own unit: ignored
	struct tnp_neighbor *act = tnp_neighbor_lookup(5, nullptr);
	KT_ASSERT_TRUE(act != nullptr);
	KT_EXPECT_TRUE(act->ifl == t.a);
	KT_EXPECT_EQ(act->hopcount, 0);
	KT_EXPECT_TRUE(backup(5, t.b) != nullptr);
	KT_EXPECT_TRUE(backup(5, t.a) == nullptr);

	// A's hellos stop: the backup takes over and its own entry goes.
	expire_now(act);
	tnp_expire_run(t.a, 1);
	act = tnp_neighbor_lookup(5, nullptr);
	KT_ASSERT_TRUE(act != nullptr);
	KT_EXPECT_TRUE(act->ifl == t.b);
	KT_EXPECT_EQ(act->hopcount, 1);
	KT_EXPECT_EQ(memcmp(act->ether_hdr, other_mac, 6), 0);
	KT_EXPECT_TRUE(backup(5, nullptr) == nullptr);
	KT_EXPECT_EQ(tnp_neighbor_count[3], 1u);
}

KTEST(TnpPaths, BetterPathMovesTheEntryAndDropsThatBackup)
{
	two_units t;
	KT_ASSERT_TRUE(t.b != nullptr);
	set_prop(TNP_PROP_BACKUP_TABLE, true);
	KT_ASSERT_EQ(hear(5, 0, t.a), 0);
	KT_ASSERT_EQ(hear(5, 2, t.b), 0);
	KT_ASSERT_TRUE(backup(5, t.b) != nullptr);
	KT_ASSERT_EQ(hear(5, 0, t.b), 0);   // ties move the entry to the unit heard last
	struct tnp_neighbor *act = tnp_neighbor_lookup(5, nullptr);
	KT_ASSERT_TRUE(act != nullptr);
	KT_EXPECT_TRUE(act->ifl == t.b);
	KT_EXPECT_TRUE(backup(5, nullptr) == nullptr);
	KT_EXPECT_TRUE(tnp_neighbor_lookup(5, t.a) == nullptr);
}

KTEST(TnpPaths, BackupsNeedThePropertyAndLeaveWithTheirUnit)
{
	two_units t;
	KT_ASSERT_TRUE(t.b != nullptr);
	KT_ASSERT_EQ(hear(5, 0, t.a), 0);
	KT_ASSERT_EQ(hear(5, 1, t.b), 0);
	KT_EXPECT_TRUE(backup(5, nullptr) == nullptr);

	set_prop(TNP_PROP_BACKUP_TABLE, true);
	KT_ASSERT_EQ(hear(5, 1, t.b), 0);
	KT_ASSERT_TRUE(backup(5, t.b) != nullptr);
	// The address leaves bme1: no backup may keep pointing at it.
	KT_ASSERT_EQ(unconfigure(t.d2, 4), 0);
	KT_EXPECT_TRUE(backup(5, nullptr) == nullptr);
	KT_EXPECT_TRUE(tnp_neighbor_lookup(5, t.a) != nullptr);
}

namespace {

uint32_t presence() { return tnp_re_presence_bitmap; }
uint32_t master() { return tnp_re_master_bitmap; }

} // namespace

KTEST(TnpPaths, RoutingEnginePresenceFollowsTheTable)
{
	node n(4, 0);
	KT_ASSERT_EQ(n.setup_error, 0);
	set_prop(TNP_PROP_RE_BITMAPS, true);
	// Chassis 2: routing engine 0 (node 4) and 1 (node 5); a refresh marks them.
	KT_ASSERT_EQ(hear(0x02000004, 0, n.ifl), 0);
	KT_EXPECT_EQ(presence(), 0u);
	KT_ASSERT_EQ(hear(0x02000004, 0, n.ifl), 0);
	KT_EXPECT_EQ(presence(), 1u << 2);
	KT_ASSERT_EQ(hear(0x02000005, 0, n.ifl, other_mac), 0);
	KT_ASSERT_EQ(hear(0x02000005, 0, n.ifl, other_mac), 0);
	KT_EXPECT_EQ(presence(), 1u << 2 | 1u << 18);
	// The server address belongs to whichever engine its MAC is.
	tnp_set_re_presence(1, 0x02000001, peer_mac);
	KT_EXPECT_EQ(master(), 1u << 2);
	tnp_set_re_presence(1, 0x02000001, other_mac);
	KT_EXPECT_EQ(master(), 1u << 18);
	tnp_set_re_presence(1, 0x02000001, our_mac);   // nobody's
	KT_EXPECT_EQ(master(), 1u << 18);
	// Routing engine 1 leaves: its presence and mastership go.
	tnp_neighbor_delete(tnp_neighbor_lookup(0x02000005, nullptr));
	KT_EXPECT_EQ(presence(), 1u << 2);
	KT_EXPECT_EQ(master(), 0u);

	uint32_t v = 0;
	size_t len = sizeof(v);
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "net.tnp.re_presence_bitmap", &v, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(v, 1u << 2);
}

KTEST(TnpPaths, SubDomainAndOtherChassisPresence)
{
	struct {
		uint8_t own_chassis;
		uint32_t addr;
		uint32_t want_presence;
		uint32_t want_qvx0;
	} cases[] = {
		{ 0, 62u << 24 | 3u << 8 | 4, 0, 1u << 3 },
		{ 0, 20u << 24 | 4, 0, 0 },        // beyond the bitmap
		{ 62, 16u << 24 | 4, 1u, 0 },      // this sub-domain routing engine's chassis 0
		{ 62, 34u << 24 | 5, 1u << 16, 0 },
	};
	for (auto &c : cases) {
		tnp_re_presence_bitmap = 0;
		tnp_qvx_re_presence_bitmap[0] = 0;
		tnp_chassis_id = c.own_chassis;
		tnp_set_re_presence(1, c.addr, peer_mac);
		KT_EXPECT_EQ(tnp_re_presence_bitmap, c.want_presence);
		KT_EXPECT_EQ(tnp_qvx_re_presence_bitmap[0], c.want_qvx0);
	}
	tnp_chassis_id = 0;
	uint32_t q[2] = { 1, 1 };
	size_t len = sizeof(q);
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "net.tnp.qvx_re_presence_bitmap", q, &len, nullptr, 0, nullptr, 0),
	    0);
	KT_EXPECT_EQ(len, sizeof(q));
	KT_EXPECT_EQ(q[0], 0u);
}

KTEST(TnpPaths, HopCountsOfLocalEntries)
{
	struct ifd_t d = {};
	struct ifl_t l = {};
	l.ifl_dev = &d;
	struct {
		uint32_t re_type;
		const char *name;
		uint8_t want;
	} zt[] = {
		{ 41, "bme0", 0 }, { 41, "bme1", 1 }, { 41, "bme2", 2 }, { 41, "me0", 2 },
		{ 70, "bme0", 0 }, { 70, "bme2", 2 }, { 70, "me0", 3 },
	};
	uint32_t saved = qzv_re_type;
	for (auto &c : zt) {
		qzv_re_type = c.re_type;
		strlcpy(d.ifd_name, c.name, sizeof(d.ifd_name));
		KT_EXPECT_EQ(get_hopcount_for_zt_chassis(&l), c.want);
	}
	qzv_re_type = saved;

	struct iff_t f = {};
	struct {
		uint32_t index;
		uint64_t flags;
		uint8_t want;
	} qvx[] = { { 32763, 1, 2 }, { 32763, 0, 3 }, { 32764, 1, 0 }, { 32764, 0, 1 } };
	qzv_sd_qvx_id = 3;
	for (auto &c : qvx) {
		l.ifl_index = c.index;
		f.iff_flags = c.flags;
		KT_EXPECT_EQ(get_hopcount_for_qvx(&l, &f), c.want);
	}
	qzv_sd_qvx_id = 0;
}

KTEST(TnpPaths, PrimaryAndAlternateExchangeHopCounts)
{
	two_units t;
	KT_ASSERT_TRUE(t.b != nullptr);
	// bme0 is the primary unit (hop count 0), bme1 its alternate (1).
	struct iff_t *fa = iff_find(t.a, AF_TNP);
	fa->iff_flags |= 1;
	struct tnp_neighbor *pa = tnp_neighbor_lookup(4, t.a), *pb = tnp_neighbor_lookup(4, t.b);
	KT_ASSERT_TRUE(pa != nullptr && pb != nullptr);
	pa->hopcount = 0;
	KT_ASSERT_EQ(pb->hopcount, 1);

	tnptable_change_hopcount(t.n.ifd, 3);
	KT_EXPECT_EQ(pa->hopcount, 1);
	KT_EXPECT_EQ(pa->swap_hopcount, 1);
	KT_EXPECT_EQ(pb->hopcount, 0);
	KT_EXPECT_EQ(pb->swap_hopcount, 2);
	// A second exchange finds unexpected counts and changes nothing.
	tnp_neighbor_change_hopcount(t.a, fa, 3);
	KT_EXPECT_EQ(pa->hopcount, 1);
	KT_EXPECT_EQ(pb->hopcount, 0);

	tnp_neighbor_change_hopcount(t.a, fa, 1);
	KT_EXPECT_EQ(pa->hopcount, 0);
	KT_EXPECT_EQ(pa->swap_hopcount, 0);
	KT_EXPECT_EQ(pb->hopcount, 1);
	KT_EXPECT_EQ(pb->swap_hopcount, 0);
	// Only the primary unit exchanges.
	tnp_neighbor_change_hopcount(t.b, iff_find(t.b, AF_TNP), 3);
	KT_EXPECT_EQ(pb->hopcount, 1);
	tnptable_change_hopcount(nullptr, 3);
}

namespace {
uint8_t chassis_hop_of(struct ifl_t *ifl) { return ifl->ifl_dev != nullptr && ifl->ifl_dev->ifd_name[3] == '0' ? 5 : 6; }
} // namespace

// With the property block's chassis hook installed, the local and
// broadcast entries of a unit take its count instead of the primary flag's.
KTEST(TnpPaths, ChassisHopCountHookDecidesLocalEntries)
{
	struct platform_props *props = wpf->props;
	KT_ASSERT_TRUE(props != nullptr);
	props->chassis_hopcount_hook = chassis_hop_of;
	node n(4, 0);
	KT_ASSERT_EQ(n.setup_error, 0);
	for (uint32_t a : { 4u, 0xffffffffu }) {
		struct tnp_neighbor *e = tnp_neighbor_lookup(a, n.ifl);
		KT_ASSERT_TRUE(e != nullptr);
		KT_EXPECT_EQ(e->hopcount, 5);
	}
	props->chassis_hopcount_hook = nullptr;
}
