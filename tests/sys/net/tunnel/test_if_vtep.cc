// VXLAN tunnel-endpoint units: a deleted unit's key stays taken while a
// routing-socket client that saw the unit has not read its delete.
#include <initializer_list>

#include "schema/fc_fabric.h"
#include "sys/net/if/hw_token.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/tunnel/if_vtep.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/module.h"
#include "sys/sys/mutex.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"

namespace {

struct ifl_t *add_unit(struct ifd_t *d, uint32_t unit, uint32_t remote, int *err)
{
	static if_vtep_options_rec opts;
	opts = {};
	opts.vtep_ip = remote;
	opts.vtep_l2_rtt = 9;
	struct if_info_item it = { 0x180, &opts, 4, sizeof(opts) };
	struct ifd_req req = {};
	req.items = &it;
	req.nitems = 1;
	struct ifl_req lr = {};
	lr.unit = unit;
	struct ifl_config_arg a = {};
	a.req = &req;
	a.lreq = &lr;
	*err = vtep_iflconfig(d, nullptr, IFR_ADD, &a);
	return *err == 0 ? a.result : nullptr;
}

KTEST(Vtep, ADeletedUnitsKeyIsHeldUntilEveryClientHasReadTheDelete)
{
	ifmsgtest::setup();
	mtx_lock(&Giant);
	struct socket *reader = ifmsgtest::stream_socket();
	ifmsgtest::drain(reader);
	struct ifd_t *d = get_vtep_ifd();
	bool made = false;
	if (d == nullptr) {
		struct ifd_attrs at = {};
		at.media.ifm_porttype = 192;
		at.media.ifm_fpc_slot = 255;
		struct ifd_req req = {};
		req.attrs = &at;
		KT_ASSERT_EQ(vtep_ifdconf(nullptr, IFR_ADD, 4, "vtep", &req, &d), 0);
		made = true;
	}
	KT_ASSERT_TRUE(d == get_vtep_ifd());
	int e = 0;
	struct ifl_t *u = add_unit(d, 1, 0xc6336407, &e);
	KT_ASSERT_TRUE(u != nullptr);
	KT_EXPECT_TRUE(add_unit(d, 2, 0xc6336407, &e) == nullptr);
	KT_EXPECT_EQ(e, EBUSY);
	KT_EXPECT_TRUE(ifl_find(d, 2) == nullptr);
	// the client has seen the unit (one it never saw needs no delete)
	ifmsgtest::drain(reader);
	KT_ASSERT_EQ(vtep_iflconfig(d, u, IFR_DELETE, nullptr), 0);
	KT_EXPECT_TRUE(add_unit(d, 2, 0xc6336407, &e) == nullptr);
	KT_EXPECT_EQ(e, EBUSY);
	// another remote is free meanwhile
	struct ifl_t *other = add_unit(d, 3, 0xc6336408, &e);
	KT_EXPECT_TRUE(other != nullptr);
	ifmsgtest::drain(reader);
	u = add_unit(d, 2, 0xc6336407, &e);
	KT_ASSERT_TRUE(u != nullptr);
	KT_EXPECT_EQ(vtep_iflconfig(d, u, IFR_DELETE, nullptr), 0);
	if (other != nullptr)
		KT_EXPECT_EQ(vtep_iflconfig(d, other, IFR_DELETE, nullptr), 0);
	ifmsgtest::drain(reader);
	if (made) {
		KT_EXPECT_EQ(vtep_ifdconf(d, IFR_DELETE, 0, nullptr, nullptr, nullptr), 0);
		KT_EXPECT_TRUE(get_vtep_ifd() == nullptr);
	}
	soclose(reader);
	mtx_unlock(&Giant);
}

// The endpoint device carries the engines' context of the pseudo devices;
// a unit takes the board's hardware token as its channel and gives it back
// at its delete, so the next unit is given it again.
KTEST(Vtep, TheEngineContextAndTheUnitsHardwareToken)
{
	ifmsgtest::setup();
	mtx_lock(&Giant);
	struct ifd_t *d = get_vtep_ifd();
	bool made = false;
	if (d == nullptr) {
		struct ifd_attrs at = {};
		at.media.ifm_porttype = 192;
		at.media.ifm_fpc_slot = 255;
		struct ifd_req req = {};
		req.attrs = &at;
		KT_ASSERT_EQ(vtep_ifdconf(nullptr, IFR_ADD, 4, "vtep", &req, &d), 0);
		made = true;
	}
	KT_ASSERT_TRUE(d->ifd_pfe != nullptr);
	KT_EXPECT_EQ(d->ifd_pfe->stat_tlv_len, 10572u);
	KT_EXPECT_TRUE(d->ifd_devinfo != nullptr);
	KT_EXPECT_TRUE(d->ifd_input == vtep_iflinput);
	int e = 0;
	struct ifl_t *u = add_unit(d, 11, 0xc6336411, &e);
	KT_ASSERT_TRUE(u != nullptr);
	const bool tokens = hw_token_procs != nullptr && hw_token_procs->ifl_alloc_hw_token != nullptr;
	const uint32_t first = u->ifl_channel;
	KT_EXPECT_TRUE(tokens);
	if (tokens)
		KT_EXPECT_NE(first, 0u);
	KT_ASSERT_EQ(vtep_iflconfig(d, u, IFR_DELETE, nullptr), 0);
	u = add_unit(d, 12, 0xc6336412, &e);
	KT_ASSERT_TRUE(u != nullptr);
	KT_EXPECT_EQ(u->ifl_channel, first);
	KT_EXPECT_EQ(vtep_iflconfig(d, u, IFR_DELETE, nullptr), 0);
	if (made)
		KT_EXPECT_EQ(vtep_ifdconf(d, IFR_DELETE, 0, nullptr, nullptr, nullptr), 0);
	mtx_unlock(&Giant);
}

} // namespace

// Ethernet segment and VXLAN endpoint devices are two kinds, each a module
// of its own that loads once and refuses to unload; an "esi" name and a
// "vtep" name both reach the one device configuration.
KTEST(Vtep, EsiAndVtepAreModulesOfTheirOwn)
{
	for (const char *name : { "if_esi", "if_vtep" }) {
		module_t mod = module_lookupbyname(name);
		KT_ASSERT_TRUE(mod != nullptr);
		KT_EXPECT_EQ(module_unload(mod, 0), EINVAL);
		KT_EXPECT_TRUE(module_lookupbyname(name) == mod);
	}
	struct ifd_add_entry *esi = ifd_add_find(6, "esi0.1");
	struct ifd_add_entry *vtep = ifd_add_find(5, "vtep0");
	KT_ASSERT_TRUE(esi != nullptr && vtep != nullptr);
	KT_EXPECT_TRUE(esi != vtep);
	KT_EXPECT_EQ(strcmp(esi->name, "esi"), 0);
	KT_EXPECT_EQ(strcmp(vtep->name, "vtep"), 0);
	KT_EXPECT_TRUE(esi->add == vtep->add);
}
