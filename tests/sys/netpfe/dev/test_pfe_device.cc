// Hardware tokens of the default board's forwarding device (a dremla
// routing engine): next-hop tokens taken, exhausted and returned through the
// installed table, deferred release on the peers' acknowledgement, the
// replica's borrowed token, and the token a next-hop message carries.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netpfe/dev/pfe_device.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/platform_hooks.h"
#include "tests/ktest.h"

namespace {

struct rnh_t make_nh(uint32_t index, bool wants_token = true)
{
	struct rnh_t nh;
	bzero(&nh, sizeof(nh));
	nh.rnh_index = index;
	nh.rnh_fwd_flags = wants_token ? RNH_FWD_HW_TOKEN : 0;
	return nh;
}

int alloc(struct rnh_t *nh)
{
	uint32_t t = nh->rnh_hw_id;
	int r = hw_token_procs->rnh_uc_alloc_hw_token(nh, &t, 0);
	nh->rnh_hw_id = t;
	return r;
}

} // namespace

KTEST(PfeDevice, BoardTableInstalledAtStartUp)
{
	KT_ASSERT_TRUE(hw_token_procs != nullptr);
	KT_EXPECT_EQ(qzv_re_type, 67u);
	KT_EXPECT_TRUE(hw_token_procs->rnh_uc_alloc_hw_token != nullptr);
	KT_EXPECT_TRUE(hw_token_procs->rnh_needs_hw_token == nullptr);
	// The dremla table: no tunnel starts, no immediate free, 4096 next hops.
	KT_EXPECT_TRUE(hw_token_procs->iff_alloc_ts_hw_token == nullptr);
	KT_EXPECT_TRUE(hw_token_procs->rnh_uc_free_hw_token == nullptr);
	KT_EXPECT_TRUE(hw_token_procs->is_ifl_non_pfe == nullptr);
	KT_EXPECT_EQ(hw_token_procs->rnh_hw_token_size, 4096u);
	KT_EXPECT_TRUE(rnh_hw_idx_bmap != nullptr);
	// Token 0 is "no token" and is never handed out.
	KT_EXPECT_TRUE(bit_vector_isset(rnh_hw_idx_bmap, 0));
	static const struct hw_token_procs_t other {};
	KT_EXPECT_EQ(pfe_device_install(&other), EBUSY);
	KT_EXPECT_EQ(pfe_device_install(nullptr), EINVAL);
}

KTEST(PfeDevice, NextHopTokensAreDistinctAndNonZero)
{
	struct rnh_t a = make_nh(100), b = make_nh(101);
	KT_ASSERT_EQ(alloc(&a), 0);
	KT_ASSERT_EQ(alloc(&b), 0);
	KT_EXPECT_EQ(a.rnh_hw_id, 1u);
	KT_EXPECT_EQ(b.rnh_hw_id, 2u);
	KT_EXPECT_EQ(rnh_token_total_count, 2);
	KT_EXPECT_TRUE(bit_vector_isset(rnh_hw_idx_bmap, 1));
	KT_EXPECT_TRUE(bit_vector_isset(rnh_hw_idx_bmap, 2));
}

KTEST(PfeDevice, NextHopWithoutTokenFlagKeepsItsWord)
{
	struct rnh_t nh = make_nh(7, false);
	nh.rnh_hw_id = 0x1234;
	uint32_t t = 0x1234;
	KT_EXPECT_EQ(rnh_unicast_alloc_hw_token(&nh, &t, &rnh_hw_idx_bmap), 0);
	KT_EXPECT_EQ(t, 0x1234u);
	KT_EXPECT_FALSE(bit_vector_isset(rnh_hw_idx_bmap, 1));
	struct rnh_t with = make_nh(8);
	KT_EXPECT_EQ(rnh_unicast_alloc_hw_token(&with, &t, &rnh_hw_idx_bmap), 0);
	KT_EXPECT_EQ(t, 1u);
}

KTEST(PfeDevice, ExhaustedSpaceFailsAndGivesNoToken)
{
	// Tokens 1..4095 fit a space of 4096; token 4096 itself never exists.
	struct rnh_t nh = make_nh(1);
	for (uint32_t i = 1; i < 4096; i++) {
		nh.rnh_hw_id = 0;
		KT_ASSERT_EQ(alloc(&nh), 0);
		KT_ASSERT_EQ(nh.rnh_hw_id, i);
	}
	nh.rnh_hw_id = 0;
	KT_EXPECT_NE(alloc(&nh), 0);
	KT_EXPECT_EQ(nh.rnh_hw_id, 0u);
	KT_EXPECT_EQ(rnh_token_total_count, 4095);
	KT_EXPECT_NE(bit_vector_set(&rnh_hw_idx_bmap, 4096), 0);
	// A released token is the next one handed out.
	KT_ASSERT_EQ(hw_token_procs->rnh_release_hw_token(9, 77, 0), 0);
	nh.rnh_hw_id = 0;
	KT_EXPECT_EQ(alloc(&nh), 0);
	KT_EXPECT_EQ(nh.rnh_hw_id, 77u);
}

KTEST(PfeDevice, NextHopDeleteReturnsItsToken)
{
	KT_ASSERT_TRUE(rnh_kind_hooks.hw_token_release != nullptr);
	struct rnh_t nh = make_nh(8);
	KT_ASSERT_EQ(alloc(&nh), 0);
	rnh_kind_hooks.hw_token_release(nh.rnh_index, nh.rnh_hw_id, 0);
	KT_EXPECT_FALSE(bit_vector_isset(rnh_hw_idx_bmap, nh.rnh_hw_id));
	KT_EXPECT_EQ(rnh_token_total_count, 0);
	// A next hop that never had a token leaves the reserved 0 alone.
	rnh_kind_hooks.hw_token_release(9, 0, 0);
	KT_EXPECT_TRUE(bit_vector_isset(rnh_hw_idx_bmap, 0));
}

KTEST(PfeDevice, ReleaseRefusesTokensNotInUse)
{
	struct rnh_t nh = make_nh(5);
	KT_ASSERT_EQ(alloc(&nh), 0);
	uint32_t t = nh.rnh_hw_id;
	struct { uint32_t token; int expect; } cases[] = {
		{0, 0},             // the reserved "no token": nothing to do
		{t + 1, EINVAL},    // never handed out
		{4095, EINVAL},
		{4096, EINVAL},     // beyond the space
		{t, 0},
		{t, EINVAL},        // second release of the same token
	};
	for (auto &c : cases)
		KT_EXPECT_EQ(hw_token_procs->rnh_release_hw_token(5, c.token, 0), c.expect);
	KT_EXPECT_EQ(rnh_token_total_count, 0);
	KT_EXPECT_TRUE(bit_vector_isset(rnh_hw_idx_bmap, 0));
}

namespace {
uint32_t released[8];
int nreleased;
int record_release(uint32_t, uint32_t token, int)
{
	released[nreleased++] = token;
	return 0;
}
} // namespace

KTEST(PfeDevice, DeferredReleaseRunsOldestFirstOnAck)
{
	struct rnh_t nh = make_nh(300);
	KT_ASSERT_EQ(alloc(&nh), 0);
	uint32_t first = nh.rnh_hw_id;
	KT_ASSERT_EQ(hw_token_procs->rnh_bcast_free_hw_token(&nh, 0, 0), 0);
	nh.rnh_hw_id = 0;
	KT_ASSERT_EQ(alloc(&nh), 0);
	uint32_t second = nh.rnh_hw_id;
	KT_ASSERT_EQ(hw_token_procs->rnh_bcast_free_hw_token(&nh, 0, 0), 0);
	KT_EXPECT_EQ(es_rnh_token_usedlist_count(300), 2u);
	// Both stay in use until every peer has acknowledged.
	KT_EXPECT_TRUE(bit_vector_isset(rnh_hw_idx_bmap, first));
	KT_EXPECT_TRUE(bit_vector_isset(rnh_hw_idx_bmap, second));
	KT_ASSERT_EQ(hw_token_procs->rnh_ifstate_process_ack(&nh), 0);
	KT_EXPECT_EQ(es_rnh_token_usedlist_count(300), 0u);
	KT_EXPECT_FALSE(bit_vector_isset(rnh_hw_idx_bmap, first));
	KT_EXPECT_FALSE(bit_vector_isset(rnh_hw_idx_bmap, second));
	KT_EXPECT_EQ(rnh_token_total_count, 0);
	// A second acknowledgement, and one for an index never queued, do nothing.
	es_rnh_token_usedlist_cleanup(300);
	es_rnh_token_usedlist_cleanup(12345);
	KT_EXPECT_EQ(rnh_token_total_count, 0);

	// Order, with a table that records what it is given.
	struct hw_token_procs_t rec = *hw_token_procs;
	rec.rnh_release_hw_token = record_release;
	const struct hw_token_procs_t *saved = hw_token_procs;
	hw_token_procs = &rec;
	uint32_t toks[3] = {11, 22, 33};
	for (uint32_t t : toks) {
		nh.rnh_hw_id = t;
		es_rnh_token_usedlist_add(&nh);
	}
	struct rnh_t other = make_nh(299);
	other.rnh_hw_id = 44;
	es_rnh_token_usedlist_add(&other);
	es_rnh_token_usedlist_cleanup(300);
	hw_token_procs = saved;
	KT_ASSERT_EQ(nreleased, 3);
	KT_EXPECT_EQ(released[0], 11u);
	KT_EXPECT_EQ(released[1], 22u);
	KT_EXPECT_EQ(released[2], 33u);
	KT_EXPECT_EQ(es_rnh_token_usedlist_count(299), 1u);
}

namespace {
struct rnh_rtcb replica_cb;
struct rnh_rtcb *replica_current(void) { return &replica_cb; }
} // namespace

KTEST(PfeDevice, ReplicaTakesTheMastersToken)
{
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	struct rnh_t nh = make_nh(40);
	// Outside any request the next hop keeps the token it has.
	nh.rnh_hw_id = 9;
	uint32_t t = 0;
	KT_EXPECT_EQ(rnh_unicast_alloc_hw_token(&nh, &t, &rnh_hw_idx_bmap), 0);
	KT_EXPECT_EQ(t, 9u);

	auto saved = rnh_rts_hooks.current;
	rnh_rts_hooks.current = replica_current;
	bzero(&replica_cb, sizeof(replica_cb));
	replica_cb.rtcb_type = RTCB_KIND_LOCAL;
	replica_cb.rtcb_addi = replica_cb.rtcb_addi_store;
	// A request that carries no replicated data: no token, EINVAL.
	t = 5;
	KT_EXPECT_EQ(rnh_unicast_alloc_hw_token(&nh, &t, &rnh_hw_idx_bmap), EINVAL);
	KT_EXPECT_EQ(t, 0u);
	// Replicated data with a zero token is the same failure.
	replica_cb.rtcb_addi_present = 1;
	KT_EXPECT_EQ(rnh_unicast_alloc_hw_token(&nh, &t, &rnh_hw_idx_bmap), EINVAL);
	// The master's token is taken and marked, even when far from the bottom.
	replica_cb.rtcb_addi[ADDI_LOCAL_HW_ID].value = 1000;
	KT_EXPECT_EQ(rnh_unicast_alloc_hw_token(&nh, &t, &rnh_hw_idx_bmap), 0);
	KT_EXPECT_EQ(t, 1000u);
	KT_EXPECT_TRUE(bit_vector_isset(rnh_hw_idx_bmap, 1000));
	// A master's token beyond this space is refused.
	replica_cb.rtcb_addi[ADDI_LOCAL_HW_ID].value = 5000;
	KT_EXPECT_EQ(rnh_unicast_alloc_hw_token(&nh, &t, &rnh_hw_idx_bmap), ENOMEM);
	KT_EXPECT_EQ(t, 0u);
	rnh_rts_hooks.current = saved;
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
}

KTEST(PfeDevice, SubNextHopChangeRequest)
{
	struct rnh_t nh = make_nh(60), sub = make_nh(61);
	nh.rnh_subnh_index = 3;
	uint32_t want = 61;
	KT_EXPECT_EQ(es_rnh_subnh_change_request(&nh, nullptr, &want), EINVAL);
	KT_EXPECT_EQ(nh.rnh_subnh_index, 3u);
	KT_EXPECT_EQ(es_rnh_subnh_change_request(&nh, &sub, &want), 0);
	KT_EXPECT_EQ(nh.rnh_subnh_index, 61u);
	uint32_t none = 0;
	KT_EXPECT_EQ(es_rnh_subnh_change_request(&nh, nullptr, &none), 0);
	KT_EXPECT_EQ(nh.rnh_subnh_index, 0u);
	KT_EXPECT_EQ(get_sw_inst_id(), 0u);
}

namespace {
int ts_unit(const struct ifl_t *ifl) { return ifl->ifl_index == 50; }
int ts_token(const struct ifl_t *, const struct iff_t *, uint32_t *token)
{
	*token = 0x321;
	return 0;
}
} // namespace

KTEST(PfeDevice, NextHopMessageTokenOfTunnelStartUnits)
{
	struct rnh_t nh = make_nh(70);
	nh.rnh_hw_id = 0x44;
	static struct ifl_t gre, plain;
	static struct iff_t iff;
	gre.ifl_index = 50;
	plain.ifl_index = 51;
	nh.rnh_iff = &iff;
	// The board's table numbers no tunnel starts: the next hop's own token.
	KT_EXPECT_EQ(pfe_nh_msg_token(&nh, &gre), 0x44u);
	struct hw_token_procs_t ts = *hw_token_procs;
	ts.is_ts_supported_for_tunneltype = ts_unit;
	ts.iff_get_ts_hw_token = ts_token;
	const struct hw_token_procs_t *saved = hw_token_procs;
	hw_token_procs = &ts;
	KT_EXPECT_EQ(pfe_nh_msg_token(&nh, &gre), 0x321u);
	KT_EXPECT_EQ(pfe_nh_msg_token(&nh, &plain), 0x44u);
	KT_EXPECT_EQ(pfe_nh_msg_token(&nh, nullptr), 0x44u);
	nh.rnh_iff = nullptr;
	KT_EXPECT_EQ(pfe_nh_msg_token(&nh, &gre), 0x44u);
	hw_token_procs = saved;
}

KTEST(PfeDevice, ManagementPortNextHopsTakeNoToken)
{
	static struct ifd_t ifd;
	static struct ifl_t ifl;
	static struct iff_t iff;
	ifl.ifl_dev = &ifd;
	iff.iff_ifl = &ifl;
	struct { const char *name; int non_pfe; } cases[] = {
		{"me0", 1}, {"vme", 1}, {"bme1", 1}, {"ge-0/0/0", 0}, {"m", 0}, {"xme0", 0}, {"", 0},
	};
	for (auto &c : cases) {
		bzero(ifd.ifd_name, sizeof(ifd.ifd_name));
		strlcpy(ifd.ifd_name, c.name, sizeof(ifd.ifd_name));
		struct rnh_t nh = make_nh(90);
		nh.rnh_iff = &iff;
		KT_EXPECT_EQ(es_is_nh_non_pfe(&nh), c.non_pfe);
		KT_ASSERT_EQ(alloc(&nh), 0);
		KT_EXPECT_EQ(nh.rnh_hw_id != 0, c.non_pfe == 0);
	}
	struct rnh_t bare = make_nh(91);
	KT_EXPECT_EQ(es_is_nh_non_pfe(&bare), 0);
}
