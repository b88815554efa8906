// The label-switched interface: units keyed by (logical router, label), a
// busy key refused, a unit with families kept, and the input that pops the
// label and hands the payload to IPv4, or drops it.
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/tunnel/if_lsi.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/route/route.h"
#include "sys/netinet/ip_var.h"
#include "sys/netinet6/ip6_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "sys/nettag/tag.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"

namespace {

struct ifl_t *add_unit(uint32_t unit, uint32_t label, int *err)
{
	struct ifl_req lr = {};
	lr.unit = unit;
	lr.label = label;
	struct ifl_config_arg a = {};
	a.lreq = &lr;
	*err = lsi_iflconfig(get_lsi_ifd(), nullptr, IFR_ADD, &a);
	return *err == 0 ? a.result : nullptr;
}

// A labelled packet: the label entry, then a 20-byte IPv4 header (or the
// given first payload byte).
struct mbuf *labelled(uint32_t label, bool bos, uint8_t first, uint32_t rcvidx)
{
	uint8_t b[24] = {};
	b[0] = (uint8_t)(label >> 12);
	b[1] = (uint8_t)(label >> 4);
	b[2] = (uint8_t)((label & 0xf) << 4) | (bos ? 1 : 0);
	b[3] = 64;
	b[4] = first;
	b[4 + 3] = 20;
	struct mbuf *m = m_devget((char *)b, sizeof(b), 0, 0, nullptr);
	m->m_pkthdr.rcvidx = rcvidx;
	return m;
}

KTEST(Lsi, TheLabelIsPoppedAndThePayloadGoesToItsFamily)
{
	mtx_lock(&Giant);
	struct ifd_t *d = get_lsi_ifd();
	KT_ASSERT_TRUE(d->ifd_index != 0);
	KT_EXPECT_STREQ(d->ifd_name, "lsi");
	int e = 0;
	struct ifl_t *u = add_unit(1, 1000, &e);
	KT_ASSERT_TRUE(u != nullptr);
	KT_EXPECT_TRUE(lsi_lookup(0, 1000) == lsi_of(u));
	KT_EXPECT_TRUE(add_unit(2, 1000, &e) == nullptr);
	KT_EXPECT_EQ(e, EBUSY);
	KT_EXPECT_TRUE(ifl_find(d, 2) == nullptr);

	struct if_req_ctx ctx = {};
	ctx.cred = kt_cred(0);
	ctx.scope_mask = 7;
	if_req_enter(&ctx);
	struct iff_req fr = {};
	fr.af = 2;
	struct iff_t *fam = nullptr;
	KT_EXPECT_EQ(iff_request(IFR_ADD, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &fam), 0);

	struct ifl_t *rcv = ifl_local_find(0);
	KT_ASSERT_TRUE(rcv != nullptr);
	uint32_t total = ipstat.c[IPS_TOTAL], nofam = ipstat.c[IPS_NOFAMILY];
	uint64_t drops = lsi_idrops;
	struct lsi_ifl *l = lsi_of(u);
	KT_EXPECT_EQ(lsi_input(labelled(1000, true, 0x45, rcv->ifl_index)), 0);
	KT_EXPECT_EQ(ipstat.c[IPS_TOTAL], total + 1);
	KT_EXPECT_EQ(ipstat.c[IPS_NOFAMILY], nofam);
	KT_EXPECT_EQ(l->ipackets, 1u);
	KT_EXPECT_EQ(l->ibytes, 20u);

	// An unknown label: a device drop; ISO on a unit without ISO: the
	// unit's drop. Without the bottom of stack the rest goes to MPLS input
	// on the LSI unit.
	KT_EXPECT_EQ(lsi_input(labelled(1001, true, 0x45, rcv->ifl_index)), ENOENT);
	KT_EXPECT_EQ(lsi_idrops, drops + 1);
	const uint32_t mpls_in = tagstat[TAGS_RCVD];
	KT_EXPECT_EQ(lsi_input(labelled(1000, false, 0x45, rcv->ifl_index)), 0);
	KT_EXPECT_EQ(tagstat[TAGS_RCVD], mpls_in + 1);
	KT_EXPECT_EQ(lsi_input(labelled(1000, true, 0x81, rcv->ifl_index)), EPROTONOSUPPORT);
	KT_EXPECT_EQ(l->idrops, 1u);
	KT_EXPECT_EQ(ipstat.c[IPS_TOTAL], total + 1);

	// A unit with families stays; without them it goes with its key.
	KT_EXPECT_EQ(lsi_iflconfig(d, u, IFR_DELETE, nullptr), EISCONN);
	KT_EXPECT_EQ(iff_request(IFR_DELETE, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &fam), 0);
	if_req_leave();
	crfree(ctx.cred);
	KT_EXPECT_EQ(lsi_iflconfig(d, u, IFR_DELETE, nullptr), 0);
	KT_EXPECT_TRUE(lsi_lookup(0, 1000) == nullptr);
	mtx_unlock(&Giant);
}

// A deleted unit's (logical router, label) stays taken while a client
// that saw the unit has not read its deletion: the same key is refused until then, and
// labelled packets for it find no unit.
KTEST(Lsi, ADeletedUnitsKeyIsHeldUntilEveryClientHasReadTheDelete)
{
	ifmsgtest::setup();
	mtx_lock(&Giant);
	struct socket *reader = ifmsgtest::stream_socket();
	ifmsgtest::drain(reader);
	struct ifd_t *d = get_lsi_ifd();
	int e = 0;
	struct ifl_t *u = add_unit(3, 2000, &e);
	KT_ASSERT_TRUE(u != nullptr);
	// the client has seen the unit (one it never saw needs no delete)
	ifmsgtest::drain(reader);
	KT_ASSERT_EQ(lsi_iflconfig(d, u, IFR_DELETE, nullptr), 0);
	struct lsi_ifl *held = lsi_lookup(0, 2000);
	KT_ASSERT_TRUE(held != nullptr);
	KT_EXPECT_TRUE(held->ifl == nullptr);
	KT_EXPECT_TRUE(add_unit(4, 2000, &e) == nullptr);
	KT_EXPECT_EQ(e, EBUSY);
	KT_EXPECT_TRUE(ifl_find(d, 4) == nullptr);
	struct ifl_t *rcv = ifl_local_find(0);
	KT_ASSERT_TRUE(rcv != nullptr);
	uint64_t drops = lsi_idrops;
	KT_EXPECT_EQ(lsi_input(labelled(2000, true, 0x45, rcv->ifl_index)), ENOENT);
	KT_EXPECT_EQ(lsi_idrops, drops + 1);
	// Another label is free meanwhile.
	struct ifl_t *other = add_unit(5, 2001, &e);
	KT_EXPECT_TRUE(other != nullptr);

	ifmsgtest::drain(reader);
	KT_EXPECT_TRUE(lsi_lookup(0, 2000) == nullptr);
	u = add_unit(4, 2000, &e);
	KT_ASSERT_TRUE(u != nullptr);
	KT_EXPECT_TRUE(lsi_lookup(0, 2000) == lsi_of(u));
	KT_EXPECT_EQ(lsi_iflconfig(d, u, IFR_DELETE, nullptr), 0);
	if (other != nullptr)
		KT_EXPECT_EQ(lsi_iflconfig(d, other, IFR_DELETE, nullptr), 0);
	soclose(reader);
	mtx_unlock(&Giant);
}

} // namespace

// IPv4 and IPv6 families of a label-switched unit have no procedures: the
// unit holds no addresses and routes nothing out. An MTU of 1 to 63 is
// refused, none asked is the device's, one below it stands; labelled IPv6
// reaches IPv6 input once the unit has the family.
KTEST(Lsi, IpFamiliesHaveNoProceduresAndTheirMtuIsTheDevicesUnlessLower)
{
	mtx_lock(&Giant);
	struct ifd_t *d = get_lsi_ifd();
	int e = 0;
	struct ifl_t *u = add_unit(5, 3000, &e);
	KT_ASSERT_TRUE(u != nullptr);
	struct if_req_ctx ctx = {};
	ctx.cred = kt_cred(0);
	ctx.scope_mask = 7;
	if_req_enter(&ctx);
	const uint32_t dev_mtu = d->ifd_media.ifm_mtu;
	struct mtu_case {
		uint8_t af;
		uint32_t mtu;
		int err;
		uint32_t want;
	} cases[] = {
		{ 2, 60, EINVAL, 0 },
		{ 2, 1, EINVAL, 0 },
		{ 2, 0, 0, dev_mtu },   // none asked: the device's (all ones here)
		{ 28, 1400, 0, 1400 },
	};
	for (const mtu_case &c : cases) {
		struct iff_req fr = {};
		fr.af = c.af;
		fr.mtu = c.mtu;
		struct iff_t *fam = nullptr;
		KT_EXPECT_EQ(iff_request(IFR_ADD, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &fam), c.err);
		if (c.err != 0) {
			KT_EXPECT_TRUE(iff_find(u, c.af) == nullptr);
			continue;
		}
		struct iff_t *f = iff_find(u, c.af);
		KT_ASSERT_TRUE(f != nullptr);
		KT_EXPECT_EQ(f->iff_mtu, c.want);
		for (int s = 1; s < IFFP_L4_WORDS; s++)
			KT_EXPECT_TRUE(f->iff_procs->slot[s] == nullptr);
	}
	// a change within the bounds takes the request's MTU, below them is refused
	struct iff_req ch = {};
	ch.af = 2;
	ch.mtu = 1200;
	struct iff_t *fam = nullptr;
	KT_EXPECT_EQ(iff_request(IFR_CHANGE, u->ifl_index, 0, 0, nullptr, 0, nullptr, &ch, &fam), 0);
	KT_EXPECT_EQ(iff_find(u, 2)->iff_mtu, 1200u);
	ch.mtu = 63;
	KT_EXPECT_EQ(iff_request(IFR_CHANGE, u->ifl_index, 0, 0, nullptr, 0, nullptr, &ch, &fam), EINVAL);
	KT_EXPECT_EQ(iff_find(u, 2)->iff_mtu, 1200u);

	struct ifl_t *rcv = ifl_local_find(0);
	KT_ASSERT_TRUE(rcv != nullptr);
	const uint64_t total6 = ip6stat.c[IP6S_TOTAL];
	KT_EXPECT_EQ(lsi_input(labelled(3000, true, 0x60, rcv->ifl_index)), 0);
	KT_EXPECT_EQ(ip6stat.c[IP6S_TOTAL], total6 + 1);

	const uint8_t afs[] = { 2, 28 };
	for (uint8_t af : afs) {
		struct iff_req fr = {};
		fr.af = af;
		KT_EXPECT_EQ(iff_request(IFR_DELETE, u->ifl_index, 0, 0, nullptr, 0, nullptr, &fr, &fam), 0);
	}
	if_req_leave();
	crfree(ctx.cred);
	KT_EXPECT_EQ(lsi_iflconfig(d, u, IFR_DELETE, nullptr), 0);
	mtx_unlock(&Giant);
}
