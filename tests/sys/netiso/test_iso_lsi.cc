// The ISO family of label-switched interface units through the interface
// requests: a record with every slot empty, its MTU the device's unless a
// lower one is asked, MTUs of 1 to 63 refused, a change taking the new
// MTU, a delete taking the family.
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/tunnel/if_lsi.h"
#include "sys/netiso/iso_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/mutex.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"

namespace {

struct ifl_t *add_unit(uint32_t unit, uint32_t label)
{
	struct ifl_req lr = {};
	lr.unit = unit;
	lr.label = label;
	struct ifl_config_arg a = {};
	a.lreq = &lr;
	return lsi_iflconfig(get_lsi_ifd(), nullptr, IFR_ADD, &a) == 0 ? a.result : nullptr;
}

int family(int op, struct ifl_t *u, uint32_t mtu)
{
	struct iff_req fr = {};
	fr.af = AF_ISO_FAMILY;
	fr.mtu = mtu;
	struct iff_t *fam = nullptr;
	return iff_request(op, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &fam);
}

} // namespace

KTEST(IsoLsi, ARecordWithoutSlots)
{
	mtx_lock(&Giant);
	struct ifd_t *d = get_lsi_ifd();
	struct ifl_t *u = add_unit(7, 3007);
	KT_ASSERT_TRUE(u != nullptr);
	struct if_req_ctx ctx = {};
	ctx.cred = kt_cred(0);
	ctx.scope_mask = 7;
	if_req_enter(&ctx);
	KT_EXPECT_EQ(family(IFR_ADD, u, 63), EINVAL);
	KT_EXPECT_TRUE(iff_find(u, AF_ISO_FAMILY) == nullptr);
	KT_ASSERT_EQ(family(IFR_ADD, u, 0), 0);
	struct iff_t *f = iff_find(u, AF_ISO_FAMILY);
	KT_ASSERT_TRUE(f != nullptr);
	KT_EXPECT_TRUE(f->iff_procs == &iso_lsi_linkprocs);
	KT_EXPECT_EQ(f->iff_mtu, d->ifd_media.ifm_mtu);
	for (int s = 1; s < IFFP_L4_WORDS; s++)
		KT_EXPECT_TRUE(f->iff_procs->slot[s] == nullptr);
	KT_EXPECT_EQ(family(IFR_CHANGE, u, 1400), 0);
	KT_EXPECT_EQ(f->iff_mtu, 1400u);
	KT_EXPECT_EQ(family(IFR_CHANGE, u, 1), EINVAL);
	KT_EXPECT_EQ(f->iff_mtu, 1400u);
	KT_EXPECT_EQ(family(IFR_DELETE, u, 0), 0);
	KT_EXPECT_TRUE(iff_find(u, AF_ISO_FAMILY) == nullptr);
	if_req_leave();
	mtx_unlock(&Giant);
}
