// The inet and inet6 families of multilink bundle units, as the bundle
// device's driver installs them: the MTU of a multilink PPP family under
// the remote MRRU (1500 when none is asked for) and of an MFR family under
// the unit's less 8, the family down until the PPP support opens it, one
// unnumbered next hop, and every packet handed whole to the driver's entry
// point for the unit's kind with the flags and word it is told.
#include <initializer_list>

#include "schema/ifa.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_mfr.h"
#include "sys/net/media/if_ml.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netinet/in_mlppp_fam.h"
#include "sys/nettag/tag.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_console.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/nettag/tag_fixture.h"

namespace {

// What the driver was handed, by entry point.
struct handed {
	int n;
	bool mfr;
	int flags;
	uint32_t word;
	uint8_t af;
	int len;
	bool no_header;
	int tags;               // layer-2.5 tags on the packet
	uint32_t tag[2];
};
handed got;

int take(struct iff_t *iff, struct mbuf *m, int flags, uint32_t word, bool mfr)
{
	got.n++;
	got.mfr = mfr;
	got.flags = flags;
	got.word = word;
	got.af = iff->iff_af;
	got.len = m->m_pkthdr.len;
	got.no_header = (m->m_flags & TTP_MF_L3) != 0;
	got.tags = 0;
	for (struct m_tag *t = m_tag_find(m, 108, nullptr); t != nullptr; t = m_tag_find(m, 108, t)) {
		got.tags++;
		memcpy(got.tag, m_tag_data(t), sizeof(got.tag));
	}
	m_freem(m);
	return 0;
}

const struct ml_driver_hooks hooks = {
	nullptr, nullptr, nullptr,
	[](struct iff_t *iff, struct mbuf *m, int f, uint32_t w) { return take(iff, m, f, w, true); },
	[](struct iff_t *iff, struct mbuf *m, int f, uint32_t w) { return take(iff, m, f, w, false); },
};

// A bundle device with its unit 0: a multilink PPP bundle, or a unit of
// an MFR bundle device.
struct bundle {
	struct ifd_t *ifd;
	struct ifl_t *ifl;
	bool mfr;
	explicit bundle(bool is_mfr) : mfr(is_mfr)
	{
		got = {};
		ifd = iftest::new_ifd(is_mfr ? "mfr0" : "ls-0/0/0");
		ifd->ifd_media.ifm_mtu = 1500;
		if (is_mfr) {
			ifd->ifd_media.ifm_link = IFD_LINK_MFR;
			ifd->ifd_media.ifm_type = IFD_TYPE_MFR_BUNDLE;
		}
		KT_EXPECT_EQ(ifd_attach(ifd), 0);
		KT_EXPECT_EQ(ml_ifd_attach(ifd, &hooks, 8), 0);
		ifl = iftest::new_ifl(0);
		ifl->ifl_encaps = is_mfr ? ML_ENCAPS_MFR : ML_ENCAPS_MLPPP;
		KT_EXPECT_EQ(ifl_attach(ifd, ifl, IFL_PFE_ID_UNKNOWN, 0), 0);
		if (!is_mfr)
			KT_EXPECT_EQ(ml_bundle_attach(ifl), 0);
	}
	~bundle()
	{
		if (!mfr)
			ml_bundle_detach(ifl);
		ifl_detach(ifl, IFL_PFE_ID_UNKNOWN, 0);
		free(ifl, M_TEMP);
		ml_ifd_detach(ifd);
		ifd_detach(ifd);
		free(ifd, M_TEMP);
	}
	bundle(const bundle &) = delete;
	bundle &operator=(const bundle &) = delete;
	// A family of another number through its own configuration (ISO,
	// MPLS): the record, null when refused.
	using other_config = int (*)(struct ifl_t *, struct iff_t *, int, void *);
	struct iff_t *add_other(other_config fn, uint8_t af, uint32_t mtu = 0)
	{
		struct iff_req r = {};
		r.af = af;
		r.mtu = mtu;
		struct iff_config_arg a = { &r, ifl, nullptr, nullptr };
		return fn(ifl, nullptr, IFR_ADD, &a) == 0 ? a.result : nullptr;
	}
	int del_other(other_config fn, struct iff_t *f)
	{
		struct iff_config_arg a = { nullptr, ifl, nullptr, nullptr };
		return fn(ifl, f, IFR_DELETE, &a);
	}
	int config(int op, uint8_t af, uint32_t mtu, struct iff_t **f)
	{
		struct iff_req r = {};
		r.af = af;
		r.mtu = mtu;
		struct iff_config_arg a = { &r, ifl, nullptr, nullptr };
		auto fn = mfr ? (af == 28 ? in6_mfr_iffconfig : in_mfr_iffconfig)
			      : (af == 28 ? in6_mlppp_iffconfig : in_mlppp_iffconfig);
		const int e = fn(ifl, op == IFR_ADD ? nullptr : *f, op, &a);
		*f = a.result;
		return e;
	}
};

struct rnh_t *unnum(struct iff_t *f, uint8_t type = RNH_UNICAST)
{
	struct rnh_t *nh = nullptr;
	struct rt_iff_nhreq_args na = {};
	na.type = type;
	na.out = &nh;
	KT_EXPECT_EQ(f->iff_procs->slot[IFFP_NHREQUEST](f, &na, 0), 0);
	return nh;
}

struct mbuf *packet(int len)
{
	uint8_t b[256] = { 0x45 };
	return m_devget((char *)b, len, 0, 0, nullptr);
}

int moutput(struct iff_t *f, int len)
{
	struct iffp_moutput_args a = {};
	a.m = packet(len);
	return f->iff_procs->slot[IFFP_MOUTPUT](f, &a, 0);
}

} // namespace

KTEST(BundleFamilies, MultilinkPpp)
{
	mtx_lock(&Giant);
	{
		bundle bu(false);
		KT_ASSERT_EQ(ml_bundle_of(bu.ifl)->bundle_type, ML_BUNDLE_MLPPP);
		ml_bundle_of(bu.ifl)->remote_mrru = 1400;
		struct iff_t *f = nullptr, *f6 = nullptr, *plain = nullptr;
		KT_ASSERT_EQ(bu.config(IFR_ADD, 2, 4470, &f), 0);
		KT_EXPECT_EQ(f->iff_mtu, 1400u);
		KT_EXPECT_EQ(f->iff_flags & IFF_MTU_CLAMPED, IFF_MTU_CLAMPED);
		KT_EXPECT_EQ(f->iff_flags & 0x4, 0x4u);
		ml_bundle_of(bu.ifl)->remote_mrru = 0;
		KT_ASSERT_EQ(bu.config(IFR_ADD, 28, 0, &f6), 0);
		KT_EXPECT_EQ(f6->iff_mtu, 1500u);
		// one unnumbered next hop; another kind gets none
		struct rnh_t *nh = unnum(f);
		KT_ASSERT_TRUE(nh != nullptr);
		KT_EXPECT_TRUE(unnum(f) == nh);
		KT_EXPECT_TRUE(unnum(f, 3) == nullptr);
		// unicast looks at the unit, not the family's down bit
		KT_ASSERT_EQ(nh->rnh_output(nh, packet(100), 0x4), 0);
		KT_EXPECT_EQ(got.n, 1);
		KT_EXPECT_FALSE(got.mfr);
		KT_EXPECT_EQ(got.flags, 0x4);
		KT_EXPECT_EQ(got.word, 0x4u);
		KT_EXPECT_EQ(got.len, 100);
		bu.ifl->ifl_flags |= 0x2;
		KT_EXPECT_EQ(nh->rnh_output(nh, packet(100), 0), ENETDOWN);
		bu.ifl->ifl_flags &= ~0x2u;
		bu.ifd->ifd_flags |= 0x200;
		KT_EXPECT_EQ(nh->rnh_output(nh, packet(100), 0), ENOBUFS);
		KT_EXPECT_EQ(bu.ifd->ifd_ml->out_drops, 1u);
		bu.ifd->ifd_flags &= ~0x200u;
		// multicast waits for the family
		KT_EXPECT_EQ(moutput(f, 60), ENETDOWN);
		KT_EXPECT_EQ(got.n, 1);
		f->iff_flags &= ~0x4ull;
		KT_ASSERT_EQ(moutput(f, 60), 0);
		KT_EXPECT_EQ(got.flags, 2);
		KT_EXPECT_EQ(got.word, 0u);
		struct rnh_t *nh6 = unnum(f6);
		KT_ASSERT_TRUE(nh6 != nullptr);
		KT_ASSERT_EQ(nh6->rnh_output(nh6, packet(80), 0x4), 0);
		KT_EXPECT_EQ(got.af, 28);
		KT_EXPECT_EQ(got.word, 0u);
		// a smaller bundle MTU lowers the family's, a larger one does not
		ml_bundle_of(bu.ifl)->link_mtu = 1000;
		KT_EXPECT_EQ(f6->iff_procs->slot[IFFP_IFCHANGE](f6, nullptr, 0x8), 0);
		KT_EXPECT_EQ(f6->iff_mtu, 996u);
		ml_bundle_of(bu.ifl)->link_mtu = 1500;
		KT_EXPECT_EQ(f6->iff_procs->slot[IFFP_IFCHANGE](f6, nullptr, 0x8), 0);
		KT_EXPECT_EQ(f6->iff_mtu, 996u);
		plain = f;
		KT_EXPECT_EQ(bu.config(IFR_CHANGE, 2, 63, &plain), EINVAL);
		plain = f;
		KT_EXPECT_EQ(bu.config(IFR_CHANGE, 2, 0, &plain), 0);
		KT_EXPECT_EQ(f->iff_mtu, 1500u);
		plain = f;
		KT_EXPECT_EQ(bu.config(7, 2, 0, &plain), EOPNOTSUPP);
		KT_EXPECT_EQ(bu.config(IFR_DELETE, 28, 0, &f6), 0);
		KT_EXPECT_EQ(bu.config(IFR_DELETE, 2, 0, &f), 0);
		KT_EXPECT_TRUE(bu.ifl->ifl_family == nullptr);
	}
	mtx_unlock(&Giant);
}

KTEST(BundleFamilies, MfrBundleUnit)
{
	mtx_lock(&Giant);
	{
		bundle bu(true);
		struct iff_t *f = nullptr, *f6 = nullptr;
		KT_ASSERT_EQ(bu.config(IFR_ADD, 2, 9000, &f), 0);
		KT_EXPECT_EQ(f->iff_mtu, 1492u);
		KT_EXPECT_EQ(f->iff_flags & 0x4, 0u);
		KT_ASSERT_EQ(bu.config(IFR_ADD, 28, 0, &f6), 0);
		KT_EXPECT_EQ(f6->iff_mtu, 1492u);
		struct rnh_t *nh = unnum(f);
		KT_ASSERT_TRUE(nh != nullptr);
		KT_ASSERT_EQ(nh->rnh_output(nh, packet(100), 0x4), 0);
		KT_EXPECT_TRUE(got.mfr);
		KT_EXPECT_EQ(got.flags, 0x4);
		KT_EXPECT_EQ(got.word, 0x4u);
		KT_ASSERT_EQ(moutput(f, 60), 0);
		KT_EXPECT_EQ(got.flags, 0);
		KT_EXPECT_EQ(got.word, 2u);
		KT_ASSERT_EQ(moutput(f6, 60), 0);
		KT_EXPECT_EQ(got.word, 0u);
		// a quenched bundle device counts what it drops
		bu.ifd->ifd_flags |= 0x200;
		KT_EXPECT_EQ(moutput(f6, 60), ENOBUFS);
		KT_EXPECT_EQ(nh->rnh_output(nh, packet(100), 0), ENOBUFS);
		KT_EXPECT_EQ(bu.ifd->ifd_ml->out_drops, 2u);
		bu.ifd->ifd_flags &= ~0x200u;
		// the family follows the unit's MTU, up or down
		bu.ifd->ifd_media.ifm_mtu = 4470;
		KT_EXPECT_EQ(f->iff_procs->slot[IFFP_IFCHANGE](f, nullptr, 0x8), 0);
		KT_EXPECT_EQ(f->iff_mtu, 4462u);
		KT_EXPECT_EQ(bu.config(IFR_DELETE, 28, 0, &f6), 0);
		KT_EXPECT_EQ(bu.config(IFR_DELETE, 2, 0, &f), 0);
	}
	mtx_unlock(&Giant);
}

// The ISO family of the same units: the MTU of the kind (1500 less the
// bundle's limits, the MFR unit's less 8), one ISO family a unit, one
// unnumbered next hop, and PDUs handed whole to the entry point of the
// kind; a multilink PPP family sends only on a bundle of its
// encapsulations.
KTEST(BundleFamilies, IsoOnBothKinds)
{
	mtx_lock(&Giant);
	for (bool mfr : { false, true }) {
		bundle bu(mfr);
		auto config = mfr ? iso_mfr_iffconfig : iso_mlppp_iffconfig;
		struct iff_req r = {};
		r.af = 7;
		r.mtu = 9000;
		struct iff_config_arg a = { &r, bu.ifl, nullptr, nullptr };
		KT_ASSERT_EQ(config(bu.ifl, nullptr, IFR_ADD, &a), 0);
		struct iff_t *f = a.result;
		KT_EXPECT_EQ(f->iff_mtu, mfr ? 1492u : 9000u);
		struct iff_config_arg again = { &r, bu.ifl, nullptr, nullptr };
		KT_EXPECT_EQ(config(bu.ifl, nullptr, IFR_ADD, &again), EISCONN);
		struct rnh_t *nh = unnum(f);
		KT_ASSERT_TRUE(nh != nullptr);
		KT_EXPECT_TRUE(unnum(f) == nh);
		KT_EXPECT_TRUE(unnum(f, 3) == nullptr);
		const uint8_t pdu[40] = { 0x81, 20 };
		KT_ASSERT_EQ(nh->rnh_output(nh, m_devget((char *)pdu, sizeof(pdu), 0, 0, nullptr), 0), 0);
		KT_EXPECT_EQ(got.n, 1);
		KT_EXPECT_EQ(got.mfr, mfr);
		KT_EXPECT_EQ(got.af, 7);
		KT_EXPECT_EQ(got.len, (int)sizeof(pdu));
		bu.ifl->ifl_flags |= 0x1;
		KT_EXPECT_EQ(nh->rnh_output(nh, m_devget((char *)pdu, sizeof(pdu), 0, 0, nullptr), 0), ENETDOWN);
		bu.ifl->ifl_flags &= ~0x1u;
		if (!mfr) {
			bu.ifl->ifl_encaps = 17;
			KT_EXPECT_EQ(nh->rnh_output(nh, m_devget((char *)pdu, sizeof(pdu), 0, 0, nullptr), 0), EDESTADDRREQ);
			bu.ifl->ifl_encaps = ML_ENCAPS_MLPPP;
		}
		KT_EXPECT_EQ(got.n, 1);
		struct iff_config_arg del = { nullptr, bu.ifl, nullptr, nullptr };
		KT_EXPECT_EQ(config(bu.ifl, f, IFR_DELETE, &del), 0);
		KT_EXPECT_TRUE(bu.ifl->ifl_family == nullptr);
	}
	mtx_unlock(&Giant);
}

// MPLS on both kinds: the MTU leaves the labels' room (1500 less it on a
// multilink PPP bundle asking for none; the MFR unit's less 8 and the
// room, never above 4470 less it); a labelled route over the bundle's
// inet next hop hands the labelled packet, with the MPLS family, to the
// entry point of the kind.
KTEST(BundleFamilies, MplsOnBothKinds)
{
	mtx_lock(&Giant);
	for (bool mfr : { false, true }) {
		bundle bu(mfr);
		auto config = mfr ? tag_mfr_iffconfig : tag_mlppp_iffconfig;
		struct iff_t *mpls = bu.add_other(config, 37);
		KT_ASSERT_TRUE(mpls != nullptr);
		KT_EXPECT_EQ(mpls->iff_mtu, mfr ? 1480u : 1488u);
		struct iff_t *in = nullptr;
		KT_ASSERT_EQ(bu.config(IFR_ADD, 2, 0, &in), 0);

		auto *req = static_cast<uint8_t *>(malloc(sizeof(struct tagt) + 8, M_TEMP, M_WAITOK | M_ZERO));
		auto *t = reinterpret_cast<struct tagt *>(req);
		t->tagt_opcode = TAG_OUTPUT_PUSH1;
		t->tagt_counts = 1;
		t->tagt_entries = (uint32_t)(uintptr_t)(req + sizeof(struct tagt));
		reinterpret_cast<struct tag_label *>(req + sizeof(struct tagt))->word = 700u << 12;
		struct rnh_t *lnh = nullptr;
		struct rt_iff_nhreq_args na = {};
		na.type = RNH_UNICAST;
		na.tag = req;
		na.out = &lnh;
		KT_ASSERT_EQ(in->iff_procs->slot[IFFP_NHREQUEST](in, &na, 0), 0);
		KT_ASSERT_TRUE(lnh != nullptr && rnh_has_valid_tag(lnh));
		got = {};
		KT_ASSERT_EQ(lnh->rnh_output(lnh, packet(100), 0), 0);
		KT_EXPECT_EQ(got.n, 1);
		KT_EXPECT_EQ(got.mfr, mfr);
		KT_EXPECT_EQ(got.af, 37);
		KT_EXPECT_EQ(got.len, 104);

		KT_EXPECT_EQ(bu.del_other(config, mpls), 0);
		KT_EXPECT_EQ(bu.config(IFR_DELETE, 2, 0, &in), 0);
		free(req, M_TEMP);
	}
	mtx_unlock(&Giant);
}

namespace {

// inet's address request on the bundle, 192.0.2.1 to 192.0.2.2, with the
// destination profile given (null: none).
int bundle_address(struct iff_t *f, int op, uint8_t *profile, uint32_t plen, uint32_t flags = 0)
{
	uint8_t local[4] = { 192, 0, 2, 1 }, dst[4] = { 192, 0, 2, 2 };
	struct ifa_msg_rec msg = {};
	msg.local.plen = 32;
	msg.local.addr.len = 4;
	msg.dst.plen = 32;
	msg.dst.addr.len = 4;
	if (!msg.local.addr.ptr.set(local) || !msg.dst.addr.ptr.set(dst))
		return -1;
	if (profile != nullptr) {
		msg.ppp_data.len = plen;
		if (!msg.ppp_data.ptr.set(profile))
			return -1;
	}
	struct ifa_req req = {};
	req.addr = &msg;
	req.flags = flags;
	struct ifa_op_arg arg = {};
	arg.req = &req;
	return f->iff_procs->slot[IFFP_IFAREQUEST](f, &arg, (uint32_t)op);
}

} // namespace

// A multilink PPP bundle keeps the destination profile of its first
// address with the PPP support and drops it with the last (the address
// takes no change); an MFR unit,
// which keeps no PPP state, refuses a request that carries one.
KTEST(BundleFamilies, TheDestinationProfileOfABundlesAddress)
{
	uint8_t profile[40] = {};
	memcpy(profile, "pool-a", 6);
	{
		bundle b(false);
		KT_ASSERT_EQ(uppp_ifl_attach(b.ifl), 0);
		struct iff_t *f = nullptr;
		KT_ASSERT_EQ(b.config(IFR_ADD, 2, 0, &f), 0);
		KT_ASSERT_EQ(bundle_address(f, IFR_ADD, profile, sizeof(profile)), 0);
		KT_EXPECT_TRUE(f->iff_addrs != nullptr);
		KT_EXPECT_TRUE(uppp_ifl_of(b.ifl)->dest_profile != nullptr);
		// a bundle's address is never changed
		KT_EXPECT_EQ(bundle_address(f, IFR_CHANGE, nullptr, 0), EOPNOTSUPP);
		KT_EXPECT_EQ(bundle_address(f, IFR_DELETE, nullptr, 0), 0);
		KT_EXPECT_TRUE(uppp_ifl_of(b.ifl)->dest_profile == nullptr);
		KT_EXPECT_EQ(b.config(IFR_DELETE, 2, 0, &f), 0);
		uppp_ifl_detach(b.ifl);
	}
	{
		bundle b(true);
		struct iff_t *f = nullptr;
		KT_ASSERT_EQ(b.config(IFR_ADD, 2, 0, &f), 0);
		KT_EXPECT_EQ(bundle_address(f, IFR_ADD, profile, sizeof(profile)), EINVAL);
		KT_EXPECT_TRUE(f->iff_addrs == nullptr);
		// an MFR unit's address keeps the flags a change sets, not 0x10
		KT_ASSERT_EQ(bundle_address(f, IFR_ADD, nullptr, 0, 0xffff), 0);
		KT_EXPECT_EQ(f->iff_addrs->ifa_flags & 0x4D13, 0x4D03);
		KT_EXPECT_EQ(bundle_address(f, IFR_DELETE, nullptr, 0), 0);
		KT_EXPECT_EQ(b.config(IFR_DELETE, 2, 0, &f), 0);
	}
}

// A multilink PPP bundle's address keeps flag 0x10 (no profile stored
// then); while the bundle's profile says the peer's address comes from a
// pool every request acts on its first address.
KTEST(BundleFamilies, APoolProfileMakesOneAddressOfTheBundle)
{
	uint8_t profile[65] = {};
	memcpy(profile, "pool-b", 6);
	profile[64] = 0x01;
	bundle b(false);
	KT_ASSERT_EQ(uppp_ifl_attach(b.ifl), 0);
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(b.config(IFR_ADD, 2, 0, &f), 0);
	KT_ASSERT_EQ(bundle_address(f, IFR_ADD, profile, sizeof(profile), 0xffef), 0);
	KT_EXPECT_EQ(f->iff_addrs->ifa_flags & 0x4D13, 0x4D03);
	KT_ASSERT_TRUE(uppp_ifl_of(b.ifl)->dest_profile != nullptr);
	// the same address again, or any other, is the first one
	KT_EXPECT_EQ(bundle_address(f, IFR_ADD, profile, sizeof(profile)), EEXIST);
	uint8_t local[4] = { 198, 51, 100, 1 }, dst[4] = { 198, 51, 100, 2 };
	struct ifa_msg_rec msg = {};
	msg.local.plen = msg.dst.plen = 32;
	msg.local.addr.len = msg.dst.addr.len = 4;
	KT_ASSERT_TRUE(msg.local.addr.ptr.set(local) && msg.dst.addr.ptr.set(dst));
	struct ifa_req req = {};
	req.addr = &msg;
	struct ifa_op_arg arg = {};
	arg.req = &req;
	KT_EXPECT_EQ(f->iff_procs->slot[IFFP_IFAREQUEST](f, &arg, IFR_GET), 0);
	KT_EXPECT_TRUE(arg.result == f->iff_addrs);
	KT_EXPECT_EQ(f->iff_procs->slot[IFFP_IFAREQUEST](f, &arg, IFR_DELETE), 0);
	KT_EXPECT_TRUE(f->iff_addrs == nullptr);
	KT_EXPECT_TRUE(uppp_ifl_of(b.ifl)->dest_profile == nullptr);
	// flag 0x10 stays on the record and stores no profile
	KT_ASSERT_EQ(bundle_address(f, IFR_ADD, profile, sizeof(profile), 0x10), 0);
	KT_EXPECT_EQ(f->iff_addrs->ifa_flags & 0x4D13, 0x10);
	KT_EXPECT_TRUE(uppp_ifl_of(b.ifl)->dest_profile == nullptr);
	KT_EXPECT_EQ(bundle_address(f, IFR_DELETE, nullptr, 0), 0);
	KT_EXPECT_EQ(b.config(IFR_DELETE, 2, 0, &f), 0);
	uppp_ifl_detach(b.ifl);
}

// A multilink PPP bundle on a device of type 146 tags each packet with the
// unit and the driver's word and sends it without a link header; a tag
// already on the packet is reused. Other devices and MFR units add none.
KTEST(BundleFamilies, LayerTwoFiveTagOnBundleDevices)
{
	mtx_lock(&Giant);
	for (bool mfr : { false, true })
		for (uint16_t pt : { (uint16_t)146, (uint16_t)0 }) {
			bundle bu(mfr);
			bu.ifd->ifd_media.ifm_porttype = pt;
			if (!mfr)
				ml_bundle_of(bu.ifl)->l25_word = 0x1234;
			struct iff_t *f = nullptr;
			KT_ASSERT_EQ(bu.config(IFR_ADD, 2, 0, &f), 0);
			f->iff_flags &= ~0x4ull;
			struct rnh_t *nh = unnum(f);
			KT_ASSERT_TRUE(nh != nullptr);
			const bool tagged = !mfr && pt == 146;
			struct mbuf *m = packet(100);
			if (tagged) {
				struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, 108, 8, M_NOWAIT);
				KT_ASSERT_TRUE(t != nullptr);
				memset(m_tag_data(t), 0xff, 8);
				m_tag_prepend(m, t);
			}
			KT_ASSERT_EQ(nh->rnh_output(nh, m, 0), 0);
			KT_EXPECT_EQ(got.tags, tagged ? 1 : 0);
			KT_EXPECT_EQ(got.no_header, tagged);
			if (tagged) {
				KT_EXPECT_EQ(got.tag[0], bu.ifl->ifl_index);
				KT_EXPECT_EQ(got.tag[1], 0x1234u);
			}
			KT_ASSERT_EQ(moutput(f, 60), 0);
			KT_EXPECT_EQ(got.tags, tagged ? 1 : 0);
			KT_EXPECT_EQ(got.no_header, tagged);
			KT_EXPECT_EQ(bu.config(IFR_DELETE, 2, 0, &f), 0);
		}
	mtx_unlock(&Giant);
}

// A label next hop made over a bundle's inet next hop goes with the family:
// nothing is left sending through the family's gone next hop.
KTEST(BundleFamilies, LabelNextHopsGoWithTheInetFamily)
{
	mtx_lock(&Giant);
	{
		bundle bu(false);
		struct iff_t *f = nullptr;
		KT_ASSERT_EQ(bu.config(IFR_ADD, 2, 0, &f), 0);
		uint8_t *pop = tagtest::request(TAG_OUTPUT_REMOVE, {});
		struct rnh_t *lab = nullptr;
		struct rt_iff_nhreq_args na = {};
		na.type = RNH_UNICAST;
		na.tag = pop;
		na.out = &lab;
		KT_ASSERT_EQ(f->iff_procs->slot[IFFP_NHREQUEST](f, &na, 0), 0);
		KT_ASSERT_TRUE(lab != nullptr && lab != f->iff_nh && rnh_has_valid_tag(lab));
		const rnh_output_t out = lab->rnh_output;
		rnh_ref_take(lab);
		KT_EXPECT_EQ(bu.config(IFR_DELETE, 2, 0, &f), 0);
		KT_EXPECT_TRUE(lab->rnh_output != out);
		rnh_ref_drop(lab);
		free(pop, M_TEMP);
	}
	mtx_unlock(&Giant);
}

// A multilink PPP bundle's inet next hops and an MFR unit's inet6 ones
// are numbered in the public range whatever the family's table; the other
// two take their family's.
KTEST(BundleFamilies, EachKindNumbersItsNextHopsInItsRange)
{
	mtx_lock(&Giant);
	for (bool mfr : { false, true })
		for (uint8_t af : { (uint8_t)2, (uint8_t)28 }) {
			bundle bu(mfr);
			struct iff_t *f = nullptr;
			KT_ASSERT_EQ(bu.config(IFR_ADD, af, 0, &f), 0);
			f->iff_kflags |= IFF_KF_PRIVATE;
			struct rnh_t *nh = unnum(f);
			KT_ASSERT_TRUE(nh != nullptr);
			const bool pub = nh->rnh_index >= nhid_get_public_base() && nh->rnh_index < nhid_get_public_end();
			KT_EXPECT_EQ(pub, mfr == (af == 28));
			KT_EXPECT_EQ(bu.config(IFR_DELETE, af, 0, &f), 0);
		}
	mtx_unlock(&Giant);
}

namespace {

// inet6's address request on the bundle, 2001:db8::1 to 2001:db8::2 (or
// the local address given), with the 16-bit word and the bytes that carry
// a destination profile.
int bundle_address6(struct iff_t *f, int op, uint16_t word = 0, uint8_t *bytes = nullptr, uint32_t n = 0,
    const uint8_t *other_local = nullptr)
{
	uint8_t local[16] = { 0x20, 0x01, 0x0d, 0xb8 }, dst[16] = { 0x20, 0x01, 0x0d, 0xb8 };
	local[15] = 1;
	dst[15] = 2;
	if (other_local != nullptr)
		memcpy(local, other_local, 16);
	struct ifa_msg_rec msg = {};
	msg.local.plen = msg.dst.plen = 128;
	msg.local.addr.len = msg.dst.addr.len = 16;
	if (!msg.local.addr.ptr.set(local) || !msg.dst.addr.ptr.set(dst))
		return -1;
	msg.v6 = word;
	if (bytes != nullptr) {
		msg.ppp_data.len = n;
		if (!msg.ppp_data.ptr.set(bytes))
			return -1;
	}
	struct ifa_req req = {};
	req.addr = &msg;
	struct ifa_op_arg arg = {};
	arg.req = &req;
	return f->iff_procs->slot[IFFP_IFAREQUEST](f, &arg, (uint32_t)op);
}

// Whether the log took text since seq.
bool logged_since(u_int seq, const char *text)
{
	char buf[1024];
	console_since(seq, buf, sizeof(buf));
	return strstr(buf, text) != nullptr;
}

} // namespace

// inet6 on either kind keeps no destination profile: a request carrying
// one, or its length, is refused; an address is added and deleted, never
// changed. A multilink PPP bundle logs the add it refuses.
KTEST(BundleFamilies, Inet6AddressesOfBothKinds)
{
	mtx_lock(&Giant);
	for (bool mfr : { false, true }) {
		bundle bu(mfr);
		struct iff_t *f = nullptr;
		KT_ASSERT_EQ(bu.config(IFR_ADD, 28, 0, &f), 0);
		uint8_t profile[16] = { 1 };
		KT_EXPECT_EQ(bundle_address6(f, IFR_ADD, 0, profile, sizeof(profile)), EINVAL);
		KT_EXPECT_EQ(bundle_address6(f, IFR_ADD, 64), EINVAL);
		KT_EXPECT_TRUE(f->iff_addrs == nullptr);
		KT_ASSERT_EQ(bundle_address6(f, IFR_ADD), 0);
		KT_EXPECT_EQ(bundle_address6(f, IFR_ADD), EEXIST);
		KT_EXPECT_EQ(bundle_address6(f, IFR_CHANGE), EOPNOTSUPP);
		struct rnh_t *d = static_cast<struct rnh_t *>(f->iff_addrs->ifa_nh[IFA_NH_DEST]);
		KT_ASSERT_TRUE(d != nullptr);
		KT_EXPECT_EQ(d->rnh_pfe, 1);
		KT_EXPECT_TRUE(d->rnh_output == (mfr ? in6_mfr_rnhoutput : in6_mlppp_rnhoutput));
		KT_EXPECT_EQ(bundle_address6(f, IFR_DELETE), 0);
		KT_EXPECT_EQ(bundle_address6(f, IFR_DELETE), ENOENT);
		const uint8_t mcast[16] = { 0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 };
		const int klog = kt_klog_open();
		const u_int seq = msgbufp->write_seq;
		KT_EXPECT_EQ(bundle_address6(f, IFR_ADD, 0, nullptr, 0, mcast), EADDRNOTAVAIL);
		kt_klog_close(klog);
		KT_EXPECT_EQ(logged_since(seq, "in6_mlppp_ifarequest : ls-0/0/0.0 : in6_chkaddrs failed, err: 49"), !mfr);
		KT_EXPECT_EQ(bu.config(IFR_DELETE, 28, 0, &f), 0);
	}
	mtx_unlock(&Giant);
}

// A labelled request (a pop, all inet6 next hops take) on either kind's
// inet6 family is the label layer's next hop over the family's own, which
// slot 7 hands back to it.
KTEST(BundleFamilies, Inet6LabelRequestsOnBothKinds)
{
	mtx_lock(&Giant);
	for (bool mfr : { false, true }) {
		bundle bu(mfr);
		auto config = mfr ? tag_mfr_iffconfig : tag_mlppp_iffconfig;
		struct iff_t *mpls = bu.add_other(config, 37), *f6 = nullptr;
		KT_ASSERT_TRUE(mpls != nullptr);
		KT_ASSERT_EQ(bu.config(IFR_ADD, 28, 0, &f6), 0);
		uint8_t *push = tagtest::request(TAG_OUTPUT_REMOVE, {});
		struct rnh_t *lnh = nullptr;
		struct rt_iff_nhreq_args na = {};
		na.type = RNH_UNICAST;
		na.tag = push;
		na.out = &lnh;
		KT_ASSERT_EQ(f6->iff_procs->slot[IFFP_NHREQUEST](f6, &na, 0), 0);
		KT_ASSERT_TRUE(lnh != nullptr && lnh != f6->iff_nh && rnh_has_valid_tag(lnh));
		KT_EXPECT_EQ(f6->iff_procs->slot[IFFP_NHFREE](f6, lnh, 0), 0);
		KT_EXPECT_EQ(bu.config(IFR_DELETE, 28, 0, &f6), 0);
		KT_EXPECT_EQ(bu.del_other(config, mpls), 0);
		free(push, M_TEMP);
	}
	mtx_unlock(&Giant);
}
