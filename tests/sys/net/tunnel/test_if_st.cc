// Secure tunnel units: link type 46 and encapsulation 69 whatever the link
// information says of the encapsulation, the MTU from it or the device;
// inet and inet6 only; the family's one next hop and its replication
// rewrite.
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/net/tunnel/if_st.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "tests/ktest.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

struct ifd_t *stkt_device(const char *name, uint32_t index, uint32_t mtu)
{
	struct ifd_attrs attrs = {};
	attrs.media.ifm_porttype = 13;
	attrs.media.ifm_fpc_slot = 1;
	attrs.media.ifm_mtu = mtu;
	struct ifd_req req = {};
	req.attrs = &attrs;
	req.index = index;
	struct ifd_t *dev = nullptr;
	return st_ifdconf(nullptr, IFR_ADD, (uint32_t)strlen(name), name, &req, &dev) == 0 ? dev : nullptr;
}

struct ifl_t *stkt_unit(struct ifd_t *dev, uint32_t unit, const uint8_t *params, uint32_t plen)
{
	struct ifd_req dreq = {};
	struct ifl_req lreq = {};
	lreq.unit = unit;
	lreq.linkparams = params;
	lreq.linkparams_len = plen;
	struct ifl_config_arg la = { &dreq, &lreq, nullptr };
	return st_iflconfig(dev, nullptr, IFR_ADD, &la) == 0 ? la.result : nullptr;
}

int stkt_family(struct ifl_t *ifl, uint8_t af, uint32_t mtu, struct iff_t **out)
{
	struct iff_req freq = {};
	freq.af = af;
	freq.mtu = mtu;
	struct iff_config_arg fa = { &freq, ifl, nullptr, nullptr };
	const int e = st_iffconfig(ifl->ifl_dev, nullptr, IFR_ADD, &fa);
	*out = fa.result;
	return e;
}

} // namespace

// Without link information: link type 46, encapsulation 69, the device's
// MTU. With it: its MTU, a link type of 0 taken as 46, its encapsulation
// not kept. ISO is refused; inet and inet6 take the unit's MTU (or their
// own) and follow it; the unit goes after its families.
KTEST(StTunnel, UnitsAndFamilies)
{
	arptest::make();
	struct ifd_t *dev = stkt_device("st0", 3301, 9000);
	KT_ASSERT_TRUE(dev != nullptr);
	struct ifl_t *bare = stkt_unit(dev, 0, nullptr, 0);
	KT_ASSERT_TRUE(bare != nullptr);
	KT_EXPECT_EQ(bare->ifl_linktype, ST_LINKTYPE);
	KT_EXPECT_EQ(bare->ifl_encaps, ST_ENCAPS);
	KT_EXPECT_EQ(st_unit(bare)->st_mtu, 9000u);
	uint8_t params[8] = {};
	const uint32_t mtu = 1400;
	memcpy(params, &mtu, 4);
	params[5] = 14;
	struct ifl_t *withp = stkt_unit(dev, 1, params, sizeof(params));
	KT_ASSERT_TRUE(withp != nullptr);
	KT_EXPECT_EQ(withp->ifl_linktype, ST_LINKTYPE);
	KT_EXPECT_EQ(withp->ifl_encaps, ST_ENCAPS);
	KT_EXPECT_EQ(st_unit(withp)->st_mtu, 1400u);

	struct iff_t *f = nullptr;
	KT_EXPECT_EQ(stkt_family(withp, 7, 0, &f), EPFNOSUPPORT);
	KT_EXPECT_EQ(stkt_family(withp, 37, 0, &f), EPFNOSUPPORT);
	KT_ASSERT_EQ(stkt_family(withp, 2, 0, &f), 0);
	KT_EXPECT_EQ(f->iff_mtu, 1400u);
	struct iff_t *f6 = nullptr;
	KT_ASSERT_EQ(stkt_family(withp, 28, 1300, &f6), 0);
	KT_EXPECT_EQ(f6->iff_mtu, 1300u);
	st_unit(withp)->st_mtu = 1450;
	struct iffp_ifchange_args ca = { 0 };
	KT_EXPECT_EQ(iffp_slot(f, IFFP_IFCHANGE)(f, &ca, 0x8000), 0);
	KT_EXPECT_EQ(f->iff_mtu, 1450u);

	// the family's one next hop, type 2 only
	struct rnh_t *nh = nullptr, *again = nullptr;
	struct rt_iff_nhreq_args na = {};
	na.type = 1;
	na.out = &nh;
	KT_EXPECT_EQ(iffp_slot(f, IFFP_NHREQUEST)(f, &na, 0), EPFNOSUPPORT);
	na.type = RNH_UNICAST;
	na.nh_flags = 1;
	KT_EXPECT_EQ(iffp_slot(f, IFFP_NHREQUEST)(f, &na, 0), EINVAL);
	na.nh_flags = 0;
	KT_ASSERT_EQ(iffp_slot(f, IFFP_NHREQUEST)(f, &na, 0), 0);
	KT_ASSERT_TRUE(nh != nullptr);
	KT_EXPECT_TRUE((nh->rnh_kflags & 0x8) != 0);
	na.out = &again;
	KT_ASSERT_EQ(iffp_slot(f, IFFP_NHREQUEST)(f, &na, 0), 0);
	KT_EXPECT_TRUE(again == nh);
	uint8_t buf[16];
	memset(buf, 0xee, sizeof(buf));
	struct iff_rewrite_args ra = { nh, buf, sizeof(buf) };
	KT_EXPECT_EQ(iffp_slot(f, IFFP_GETREWRITE)(f, &ra, 2), 0);
	KT_EXPECT_EQ(buf[0], 0xee);
	KT_EXPECT_EQ(iffp_slot(f, IFFP_GETREWRITE)(f, &ra, 3), 16);
	const uint8_t want[16] = { 0x10, 0x12, 0, 0, 0, 0, 0, 0, 0xc5, 0, 4, 0, 0, 0, 0, 0 };
	KT_EXPECT_EQ(memcmp(buf, want, 16), 0);

	KT_EXPECT_EQ(st_iflconfig(dev, withp, IFR_DELETE, nullptr), EISCONN);
	KT_EXPECT_EQ(st_iffconfig(dev, f, IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(st_iffconfig(dev, f6, IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(st_iflconfig(dev, withp, IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(st_iflconfig(dev, bare, IFR_DELETE, nullptr), 0);
	KT_EXPECT_EQ(st_iflconfig(dev, nullptr, 4, nullptr), EOPNOTSUPP);
}
