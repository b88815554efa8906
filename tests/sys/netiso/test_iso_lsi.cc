// The ISO family of label-switched interface units through the interface
// requests: a record with every slot empty, its MTU the device's unless a
// lower one is asked, MTUs of 1 to 63 refused, a change taking the new
// MTU, a delete taking the family.
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/tunnel/if_lsi.h"
#include "sys/mbuf.h"
#include "sys/netiso/esis.h"
#include "sys/netiso/iso_var.h"
#include "sys/sys/proc.h"
#include "sys/sys/kernel.h"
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

// A labelled ISO payload (first byte 0x80 to 0x8f) at the bottom of the
// stack goes to the ES-IS queue once the unit has the family, counted as
// the unit's input; before that it is the unit's drop.
KTEST(IsoLsi, AnIsoPayloadGoesToTheEsisQueue)
{
	mtx_lock(&Giant);
	struct ifl_t *u = add_unit(8, 3008);
	KT_ASSERT_TRUE(u != nullptr);
	struct lsi_ifl *l = lsi_of(u);
	struct ifl_t *rcv = ifl_local_find(0);
	KT_ASSERT_TRUE(rcv != nullptr);
	auto labelled = [&]() {
		uint8_t b[12] = {};
		b[0] = (uint8_t)(3008 >> 12);
		b[1] = (uint8_t)(3008 >> 4);
		b[2] = (uint8_t)((3008 & 0xf) << 4) | 1;
		b[3] = 64;
		b[4] = 0x83;
		struct mbuf *m = m_devget((char *)b, sizeof(b), 0, 0, nullptr);
		m->m_pkthdr.rcvidx = rcv->ifl_index;
		return m;
	};
	KT_EXPECT_EQ(lsi_input(labelled()), EPROTONOSUPPORT);
	KT_EXPECT_EQ(l->idrops, 1u);
	struct if_req_ctx ctx = {};
	ctx.cred = kt_cred(0);
	ctx.scope_mask = 7;
	if_req_enter(&ctx);
	KT_ASSERT_EQ(family(IFR_ADD, u, 0), 0);
	const uint32_t taken = esis_stat[ESIS_TAKEN];
	KT_EXPECT_EQ(lsi_input(labelled()), 0);
	KT_EXPECT_EQ(l->idrops, 1u);
	KT_EXPECT_EQ(l->ipackets, 1u);
	KT_EXPECT_EQ(l->ibytes, 8u);
	// the ISO thread takes it from the queue in its own time
	bool seen = false;
	for (int i = 0; i < 50 && !seen; i++) {
		seen = esis_stat[ESIS_TAKEN] > taken;
		if (!seen)
			pause("kt_lsi", hz / 10);
	}
	KT_EXPECT_TRUE(seen);
	KT_EXPECT_EQ(family(IFR_DELETE, u, 0), 0);
	if_req_leave();
	KT_EXPECT_EQ(lsi_iflconfig(get_lsi_ifd(), u, IFR_DELETE, nullptr), 0);
	mtx_unlock(&Giant);
}
