// Tunnel-start tokens of GRE units: the inet family of a GRE unit takes
// one from the platform's token table at its add and gives it back at its
// delete, and the tables of the devices that number tunnel starts (varnelw
// and zelm) say GRE units use them and read them back.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/hw_token.h"
#include "sys/net/if/if.h"
#include "sys/net/tunnel/if_gre.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netpfe/dev/dev_brindel.h"
#include "sys/netpfe/dev/pfe_device.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/platform_hooks.h"
#include "tests/ktest.h"
#include "tests/sys/net/tunnel/gre_fixture.h"

namespace {

constexpr uint32_t RE_VARNEL = 31, RE_ZELM = 80;

void kt_select(uint32_t re_type)
{
	pfe_device_uninstall();
	qzv_re_type = re_type;
	static void (*const steps[])(void *) = { varnel_hw_token_init, dremla_hw_token_init, quorva_hw_token_init,
		kovi_hw_token_init, brindel_hw_token_init, zvf_ng_hw_token_init, selvak_hw_token_init };
	for (auto step : steps)
		step(nullptr);
}

} // namespace

// On zelm the family add takes a token of the tunnel pool, slot 12 accepts
// the GRE unit and not the Ethernet one, slot 14 reads the family's token
// back (and refuses the Ethernet unit's family with EINVAL), and the
// family delete empties the pool again. On varnelw, whose table allocates
// no tunnel starts, the family keeps token 0 and slot 14 reads 0.
KTEST(GreTokens, FamilyTunnelStartTokens)
{
	const uint32_t saved = qzv_re_type;
	arptest::make();
	kt_select(RE_ZELM);
	KT_ASSERT_TRUE(hw_token_procs != nullptr);
	KT_ASSERT_TRUE(hw_token_procs->is_ts_supported_for_tunneltype != nullptr);
	KT_ASSERT_TRUE(hw_token_procs->iff_get_ts_hw_token != nullptr);
	struct ifl_t *ifl = gretest::unit(40);
	KT_ASSERT_TRUE(ifl != nullptr);
	struct iff_t *iff = gretest::inet(ifl);
	KT_ASSERT_TRUE(iff != nullptr);
	const uint32_t ts = in_gre_get_iff_hwtoken(iff);
	KT_EXPECT_NE(ts, 0u);
	KT_EXPECT_FALSE(zelm_pool_is_empty(&ts_pool));
	KT_EXPECT_EQ(hw_token_procs->is_ts_supported_for_tunneltype(ifl), 1);
	KT_EXPECT_EQ(hw_token_procs->is_ts_supported_for_tunneltype(arptest::W.unit), 0);
	uint32_t got = 0;
	KT_EXPECT_EQ(hw_token_procs->iff_get_ts_hw_token(ifl, iff, &got), 0);
	KT_EXPECT_EQ(got, ts);
	KT_EXPECT_EQ(hw_token_procs->iff_get_ts_hw_token(arptest::W.unit, arptest::W.iff, &got), EINVAL);
	KT_EXPECT_EQ(gre_iffconfig(gre_default_device(), iff, IFR_DELETE, nullptr), 0);
	KT_EXPECT_TRUE(zelm_pool_is_empty(&ts_pool));
	KT_EXPECT_EQ(gre_iflconfig(gre_default_device(), ifl, IFR_DELETE, nullptr), 0);

	kt_select(RE_VARNEL);
	KT_ASSERT_TRUE(hw_token_procs != nullptr);
	ifl = gretest::unit(41);
	KT_ASSERT_TRUE(ifl != nullptr);
	iff = gretest::inet(ifl);
	KT_ASSERT_TRUE(iff != nullptr);
	KT_EXPECT_EQ(in_gre_get_iff_hwtoken(iff), 0u);
	KT_EXPECT_EQ(hw_token_procs->is_ts_supported_for_tunneltype(ifl), 1);
	got = 5;
	KT_EXPECT_EQ(hw_token_procs->iff_get_ts_hw_token(ifl, iff, &got), 0);
	KT_EXPECT_EQ(got, 0u);
	KT_EXPECT_EQ(gre_iffconfig(gre_default_device(), iff, IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(gre_iflconfig(gre_default_device(), ifl, IFR_DELETE, nullptr), 0);
	kt_select(saved);
}
