// Frame Relay units, DLCIs and their families: the DLCI key of an address,
// the device's DLCI tree and its use counts, the channel a DLCI takes and
// its two-phase release, the link headers of the inet and inet6 families,
// the family MTU, the one next hop of a point-to-point family and the
// frames the families send.
#include <initializer_list>

#include "platform/ztseries/sys/qzv_re.h"
#include "schema/ifa.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/netpfe/ifmedia/if_pfe_dlci.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/stats/if_pfe_vcstats.h"
#include "sys/netinet/ip_var.h"
#include "sys/netpfe/rtdl/rt_pfe.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/net/frame_log.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/iff_filters.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

const struct if_pfe_driver no_tlv_driver = { nullptr, nullptr, nullptr };

// A DLCI address: its bytes, none when n is 0.
struct dl {
	uint8_t n;
	uint8_t b[4];
};

// The hook's calls, when a test stands in for the download's.
struct hook_log {
	int adds, deletes;
	uint16_t next_chan;
};
hook_log hooks;

int counting_hook(struct ifl_t *, int op, uint32_t, void *req)
{
	auto *r = static_cast<struct fr_dlci_req *>(req);
	if (op == 1) {
		hooks.adds++;
		*r->chan = hooks.next_chan++;
	} else if (op == 2) {
		hooks.deletes++;
	} else if (op == 3) {
		return ENOENT;
	}
	return 0;
}

// A Frame Relay device with its download's DLCI requests.
struct frdev {
	struct ifd_t *ifd;
	int fd;
	u_int seq;
	explicit frdev(const char *name = "demux7")
	{
		ifd = iftest::new_ifd(name, 107, 255);
		ifd->ifd_media.ifm_mtu = 1500;
		KT_EXPECT_EQ(ifd_attach(ifd), 0);
		if_pfe_ifd_attach(ifd, &no_tlv_driver);
		KT_EXPECT_EQ(if_pfe_dlci_ifd_init(ifd), 0);
		ifd->ifd_iflconfig = fr_iflconfig;
		ifd->ifd_iffconfig = fr_iffconfig;
		fd = kt_klog_open();
		seq = msgbufp->write_seq;
	}
	~frdev()
	{
		for (struct ifl_t *l; (l = ifl_findnext(ifd, nullptr)) != nullptr;) {
			while (l->ifl_family != nullptr)
				(void)in_fr_iffconfig(l, l->ifl_family, IFR_DELETE, nullptr, nullptr);
			KT_EXPECT_EQ(fr_iflconfig(ifd, l, IFR_DELETE, nullptr), 0);
		}
		(void)if_pfe_free_ifc(ifd);
		fr_free_ifd_state(ifd);
		ifd_detach(ifd);
		kt_klog_close(fd);
	}
	// A unit with flags and a DLCI address (bytes, none when empty).
	int add(uint32_t unit, uint32_t flags, dl dlci, uint8_t encaps = 0, struct ifl_t **out = nullptr)
	{
		uint8_t sa[20] = {};
		sa[0] = (uint8_t)(12 + dlci.n);
		sa[1] = 18;
		sa[8] = 0x20;
		sa[10] = dlci.n;
		memcpy(sa + 12, dlci.b, dlci.n);
		uint8_t lp[8] = { 0, 0, 0, 0, 0, encaps, 0, 0 };
		struct ifd_req req = {};
		struct ifl_req lr = {};
		lr.unit = unit;
		lr.ifl_flags = flags;
		lr.lladdr = dlci.n != 0 ? sa : nullptr;
		lr.linkparams = lp;
		lr.linkparams_len = sizeof(lp);
		struct ifl_config_arg arg = { &req, &lr, nullptr };
		int e = fr_iflconfig(ifd, nullptr, IFR_ADD, &arg);
		if (out != nullptr)
			*out = arg.result;
		return e;
	}
	bool logged(const char *text)
	{
		static char buf[8192];
		kt_msgbuf_since(seq, buf, sizeof(buf));
		return strstr(buf, text) != nullptr;
	}
};

struct iff_t *family(struct ifl_t *ifl, uint8_t af, uint32_t mtu, int *err)
{
	struct iff_req r = {};
	r.af = af;
	r.mtu = mtu;
	struct iff_t *out = nullptr;
	*err = in_fr_iffconfig(ifl, nullptr, IFR_ADD, &r, &out);
	return out;
}

} // namespace

// A DLCI is named by its address bytes whatever their control bits; its
// number and length follow the extended-address bits.
KTEST(IfFrame, DlciKeysOfAddresses)
{
	struct {
		uint8_t a[4];
		uint32_t len, key, num, alen;
	} cases[] = {
		{ { 0x04, 0x01 }, 2, 0x04010000, 16, 2 },
		{ { 0x04, 0x03 }, 2, 0x04010000, 16, 2 },          // DE
		{ { 0x06, 0x0f }, 2, 0x04010000, 16, 2 },          // C/R, FECN, BECN, DE
		{ { 0x00, 0x01 }, 2, 0x00010000, 0, 2 },
		{ { 0xfc, 0xf1 }, 2, 0xfcf10000, 1023, 2 },
		{ { 0x04, 0x00, 0x05 }, 3, 0x04000500, 16 << 6 | 1, 3 },
		{ { 0x04, 0x00, 0x02, 0x05 }, 4, 0x04000205, ((16u << 7) | 1) << 6 | 1, 4 },
		{ { 0x04, 0x01, 0x33, 0x44 }, 4, 0x04010000, 16, 2 },   // bytes past the address go
	};
	for (const auto &c : cases) {
		uint32_t key = fr_dlci_key(c.a, c.len);
		KT_EXPECT_EQ(key, c.key);
		KT_EXPECT_EQ(fr_dlci_num(key), c.num);
		KT_EXPECT_EQ(fr_dlci_alen(key), c.alen);
	}
}

// A unit's DLCI is refused when it is DLCI 0 or 1023, its record's length
// disagrees with its bits or with the device's, another unit has it, or
// the unit asks to be point-to-point and multipoint at once.
KTEST(IfFrame, UnitDlciRefusals)
{
	frdev d;
	KT_ASSERT_EQ(d.add(1, 0x10, dl{ 2, { 0x04, 0x01 } }), 0);
	struct {
		uint32_t flags;
		dl dlci;
		uint8_t encaps;
		int err;
	} cases[] = {
		{ 0x10, { 2, { 0x04, 0x03 } }, 0, EADDRINUSE },
		{ 0x10, { 2, { 0x00, 0x01 } }, 0, EADDRINUSE },
		{ 0x10, { 2, { 0xfc, 0xf1 } }, 0, EADDRINUSE },
		{ 0x10, { 3, { 0x04, 0x21, 0x00 } }, 0, ERANGE },      // bits say 2
		{ 0x10, { 3, { 0x04, 0x20, 0x05 } }, 0, ERANGE },      // 3, the device has 2
		{ 0x10, { 0, {} }, 0, EDESTADDRREQ },
		{ 0x50, { 2, { 0x04, 0x21 } }, 0, EINVAL },
		{ 0x10, { 2, { 0x04, 0x21 } }, 99, EINVAL },
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(d.add(2, c.flags, c.dlci, c.encaps), c.err);
	KT_EXPECT_TRUE(ifl_find(d.ifd, 2) == nullptr);
	// A multipoint unit needs no DLCI of its own.
	KT_EXPECT_EQ(d.add(3, 0x40, dl{ 0, {} }), 0);
}

// A DLCI used again by its unit only counts the use: the engines hear of
// it once, and of its removal when the last use goes; 255 uses at most.
KTEST(IfFrame, DlciUsesAreCounted)
{
	frdev d;
	d.ifd->ifd_fr->dlci_hook = counting_hook;
	hooks = {};
	hooks.next_chan = 7;
	struct ifl_t *u = nullptr, *other = nullptr;
	KT_ASSERT_EQ(d.add(1, 0x40, dl{ 0, {} }, 0, &u), 0);
	KT_ASSERT_EQ(d.add(2, 0x40, dl{ 0, {} }, 0, &other), 0);
	const uint32_t key = 0x04010000;
	struct dlci_node *n = nullptr;
	KT_ASSERT_EQ(fr_dlci_add(u, &n, key), 0);
	KT_ASSERT_TRUE(n != nullptr);
	KT_EXPECT_EQ(fr_dlci_get_chan(d.ifd, key), 7);
	KT_EXPECT_TRUE(ifvc_find(u, 16) == &n->dn_vc);
	for (int i = 2; i <= 255; i++) {
		struct dlci_node *again = n;
		KT_ASSERT_EQ(fr_dlci_add(u, &again, key), 0);
		KT_EXPECT_TRUE(again == nullptr);
	}
	KT_EXPECT_EQ(fr_dlci_add(u, nullptr, key), ERANGE);
	KT_EXPECT_EQ(fr_dlci_add(other, nullptr, key), EADDRINUSE);
	KT_EXPECT_EQ(hooks.adds, 1);
	for (int i = 255; i > 1; i--)
		KT_ASSERT_EQ(fr_dlci_delete(u, key), 0);
	KT_EXPECT_EQ(hooks.deletes, 0);
	KT_EXPECT_TRUE(fr_dlci_find(d.ifd, key, nullptr) == u);
	KT_ASSERT_EQ(fr_dlci_delete(u, key), 0);
	KT_EXPECT_EQ(hooks.deletes, 1);
	KT_EXPECT_TRUE(fr_dlci_find(d.ifd, key, nullptr) == nullptr);
	KT_EXPECT_EQ(fr_dlci_get_chan(d.ifd, key), 0xffff);
	KT_EXPECT_TRUE(ifvc_find(u, 16) == nullptr);
	KT_EXPECT_EQ(fr_dlci_delete(u, key), ENOENT);
}

// A unit's circuit is found by its channel or by the DLCI of its address;
// a search of another kind finds nothing and says so.
KTEST(IfFrame, CircuitsByChannelOrDlci)
{
	frdev d;
	d.ifd->ifd_fr->dlci_hook = counting_hook;
	hooks = {};
	hooks.next_chan = 7;
	struct ifl_t *u = nullptr;
	KT_ASSERT_EQ(d.add(1, 0x40, dl{ 0, {} }, 0, &u), 0);
	struct dlci_node *n16 = nullptr, *n18 = nullptr;
	KT_ASSERT_EQ(fr_dlci_add(u, &n16, 0x04010000), 0);   // DLCI 16, channel 7
	KT_ASSERT_EQ(fr_dlci_add(u, &n18, 0x04210000), 0);   // DLCI 18, channel 8
	KT_EXPECT_EQ(fr_q922_dlci(0xfcf10000), 1023u);
	KT_EXPECT_TRUE(fr_ifvc_get_from_channel(u, 7, 1) == &n16->dn_vc);
	KT_EXPECT_TRUE(fr_ifvc_get_from_channel(u, 8, 1) == &n18->dn_vc);
	KT_EXPECT_TRUE(fr_ifvc_get_from_channel(u, 18, 0) == &n18->dn_vc);
	KT_EXPECT_TRUE(fr_ifvc_get_from_channel(u, 16, 0) == &n16->dn_vc);
	KT_EXPECT_TRUE(fr_ifvc_get_from_channel(u, 17, 0) == nullptr);
	KT_EXPECT_TRUE(fr_ifvc_get_from_channel(u, 7, 2) == nullptr);
	KT_EXPECT_TRUE(d.logged("fr_ifvc_get_from_channel ifvc search type 2 is not defined"));
	KT_EXPECT_EQ(fr_dlci_delete(u, 0x04010000), 0);
	KT_EXPECT_EQ(fr_dlci_delete(u, 0x04210000), 0);
}

// The DLCI statistics hook reads a multipoint unit's DLCI from the
// engines (here none holds it, so the read ends at once with zero sums)
// and a clear keeps the result as the baseline; the kernel's own kind, a
// point-to-point unit's DLCI and a unit's multicast DLCI ask nothing.
KTEST(IfFrame, DlciStatisticsHook)
{
	frdev d;
	struct ifl_t *mp = nullptr, *p2p = nullptr, *plain = nullptr;
	KT_ASSERT_EQ(d.add(1, 0x40, dl{ 0, {} }, 0, &mp), 0);
	KT_ASSERT_EQ(d.add(2, 0x10, dl{ 2, { 0x04, 0x41 } }, 0, &p2p), 0);
	KT_ASSERT_EQ(d.add(3, 0, dl{ 2, { 0x04, 0x61 } }, 0, &plain), 0);
	struct dlci_node *n = nullptr;
	KT_ASSERT_EQ(fr_dlci_add(mp, &n, 0x04010000), 0);
	const struct {
		struct ifl_t *ifl;
		uint32_t num, kind;
		bool asked;
	} cases[] = { { mp, 16, 1, false }, { p2p, 20, 2, false }, { plain, 22, 2, false }, { mp, 16, 2, true } };
	for (const auto &c : cases) {
		struct ifvc_t *vc = ifvc_find(c.ifl, c.num);
		KT_ASSERT_TRUE(vc != nullptr);
		KT_EXPECT_EQ(if_pfe_fr_dlcistats(c.ifl, IFR_GET, vc, c.kind), 0);
		const auto *cur = static_cast<const struct if_vc_counters *>(vc->ifvc_stats[0]);
		KT_EXPECT_EQ(cur != nullptr && cur->flags == IFVC_COUNTERS_MERGED, c.asked);
	}
	struct ifvc_t *vc = &n->dn_vc;
	static_cast<struct if_vc_counters *>(vc->ifvc_stats[0])->ipackets = 5;
	KT_EXPECT_EQ(if_pfe_fr_dlcistats(mp, IFR_CLEAR, vc, 2), 0);
	KT_ASSERT_TRUE(vc->ifvc_stats[1] != nullptr);
	KT_EXPECT_EQ(memcmp(vc->ifvc_stats[1], vc->ifvc_stats[0], IFVC_STATS_BYTES), 0);
	KT_EXPECT_EQ(static_cast<struct if_vc_counters *>(vc->ifvc_stats[0])->ipackets, 0u);
	KT_EXPECT_EQ(fr_dlci_delete(mp, 0x04010000), 0);
}

// A released channel keeps its bit until its clear: a map in between
// never hands it out again; after the clear it is the lowest free again.
KTEST(IfFrame, ReleasedChannelsWaitForTheirClear)
{
	frdev d;
	struct if_pfe_ifc *c = if_pfe_ifc_of(d.ifd);
	KT_ASSERT_TRUE(c != nullptr);
	uint32_t a = 0, b = 0, x = 0;
	KT_ASSERT_EQ(if_pfe_chan_map(d.ifd, IFC_MAP, 16, &a, nullptr, 0), 0);
	KT_ASSERT_EQ(if_pfe_chan_map(d.ifd, IFC_MAP, 18, &b, nullptr, 0), 0);
	KT_EXPECT_EQ(a, 0u);
	KT_EXPECT_EQ(b, 1u);
	KT_EXPECT_EQ(c->ifc_chcount, 2);
	KT_ASSERT_EQ(if_pfe_chan_map(d.ifd, IFC_RELEASE, 16, &a, nullptr, 0), 0);
	KT_EXPECT_EQ(c->ifc_chcount, 1);
	KT_ASSERT_EQ(if_pfe_chan_map(d.ifd, IFC_MAP, 20, &x, nullptr, 0), 0);
	KT_EXPECT_EQ(x, 2u);
	KT_ASSERT_EQ(if_pfe_chan_map(d.ifd, IFC_CLEAR, 16, &a, c->bitmap, c->size), 0);
	KT_EXPECT_EQ(if_pfe_chan_map(d.ifd, IFC_CLEAR, 16, &a, c->bitmap, c->size), ENOENT);
	uint32_t y = 0;
	KT_ASSERT_EQ(if_pfe_chan_map(d.ifd, IFC_MAP, 22, &y, nullptr, 0), 0);
	KT_EXPECT_EQ(y, 0u);
	// An identifier beyond the device's range takes no channel.
	uint32_t z = 0;
	KT_EXPECT_EQ(if_pfe_chan_map(d.ifd, IFC_MAP, 1025, &z, nullptr, 0), EINVAL);
	KT_EXPECT_TRUE(d.logged("VLAN/DLCI  1025> 1024 is invalid on this interface"));
	KT_EXPECT_EQ(c->ifc_chcount, 3);
}

// The link header of a DLCI on each encapsulation, for both families.
KTEST(IfFrame, FamilyRewrites)
{
	struct {
		uint32_t key;
		uint8_t encaps;
		bool inet6;
		uint8_t len;
		uint8_t hdr[8];
	} cases[] = {
		{ 0x04010000, 10, false, 4, { 0x04, 0x01, 0x03, 0xcc } },
		{ 0x04010000, 12, false, 6, { 0x04, 0x01, 0x03, 0xcf, 0x00, 0x21 } },
		{ 0x04010000, 70, false, 4, { 0x04, 0x01, 0x08, 0x00 } },
		{ 0x04010000, 10, true, 4, { 0x04, 0x01, 0x03, 0x8e } },
		{ 0x04010000, 12, true, 6, { 0x04, 0x01, 0x03, 0xcf, 0x00, 0x57 } },
		{ 0x04010000, 70, true, 4, { 0x04, 0x01, 0x86, 0xdd } },
		{ 0x04000500, 10, false, 6, { 0x04, 0x00, 0x05, 0x03, 0x00, 0xcc } },
		{ 0x04000500, 12, true, 8, { 0x04, 0x00, 0x05, 0x03, 0x00, 0xcf, 0x00, 0x57 } },
		{ 0x04000500, 70, false, 6, { 0x04, 0x00, 0x05, 0x03, 0x08, 0x00 } },
		{ 0x04000205, 10, true, 6, { 0x04, 0x00, 0x02, 0x05, 0x03, 0x8e } },
		{ 0x04000205, 70, true, 6, { 0x04, 0x00, 0x02, 0x05, 0x86, 0xdd } },
	};
	for (const auto &c : cases) {
		struct ifl_t l = {};
		l.ifl_encaps = c.encaps;
		struct fr_rewrite rw;
		inframe_setrewrite(&l, &rw, c.key, c.inet6);
		KT_EXPECT_EQ(rw.len, c.len);
		KT_EXPECT_EQ(rw.valid, 1);
		KT_EXPECT_EQ(memcmp(rw.header, c.hdr, c.len), 0);
	}
}

// The family MTU leaves room for the DLCI's header under the device's;
// one that does not fit is refused, a change may lower it.
KTEST(IfFrame, FamilyMtuUnderTheDevices)
{
	frdev d;
	struct ifl_t *u = nullptr;
	KT_ASSERT_EQ(d.add(1, 0x10, dl{ 2, { 0x04, 0x01 } }, 0, &u), 0);
	int e = 0;
	KT_EXPECT_TRUE(family(u, 2, 1497, &e) == nullptr);
	KT_EXPECT_EQ(e, E2BIG);
	struct iff_t *f = family(u, 2, 0, &e);
	KT_ASSERT_EQ(e, 0);
	KT_EXPECT_EQ(f->iff_mtu, 1496u);
	auto *m = static_cast<struct fr_iff *>(f->iff_media);
	KT_EXPECT_EQ(m->rw.len, 4);
	KT_EXPECT_EQ(m->rw.header[3], 0xcc);
	struct iff_t *f6 = family(u, 28, 1400, &e);
	KT_ASSERT_EQ(e, 0);
	KT_EXPECT_EQ(static_cast<struct fr_iff *>(f6->iff_media)->rw.header[3], 0x8e);
	struct iff_req r = {};
	r.af = 2;
	r.mtu = 1497;
	struct iff_t *out = nullptr;
	KT_EXPECT_EQ(in_fr_iffconfig(u, f, IFR_CHANGE, &r, &out), E2BIG);
	r.mtu = 1200;
	KT_EXPECT_EQ(in_fr_iffconfig(u, f, IFR_CHANGE, &r, &out), 0);
	KT_EXPECT_EQ(f->iff_mtu, 1200u);
	// The device's MTU less its link header: a smaller one lowers the
	// families', a larger one leaves them.
	d.ifd->ifd_media.ifm_hdrlen = 4;
	d.ifd->ifd_media.ifm_mtu = 1150;
	struct iffp_ifchange_args ch = { 0x4 };
	for (struct iff_t *fam : { f, f6 })
		KT_EXPECT_EQ(iffp_slot(fam, IFFP_IFCHANGE)(fam, &ch, 0), 0);
	KT_EXPECT_EQ(f->iff_mtu, 1146u);
	KT_EXPECT_EQ(f6->iff_mtu, 1146u);
	d.ifd->ifd_media.ifm_mtu = 1500;
	KT_EXPECT_EQ(iffp_slot(f, IFFP_IFCHANGE)(f, &ch, 0), 0);
	KT_EXPECT_EQ(f->iff_mtu, 1146u);
	d.ifd->ifd_media.ifm_hdrlen = 0;
	// A unit with a family keeps its DLCI.
	uint8_t sa[14] = { 14, 18, 0, 0, 0, 0, 0, 0, 0x20, 0, 2, 0, 0x04, 0x21 };
	struct ifd_req req = {};
	struct ifl_req lr = {};
	lr.unit = 1;
	lr.ifl_flags = 0x10;
	lr.lladdr = sa;
	struct ifl_config_arg arg = { &req, &lr, nullptr };
	KT_EXPECT_EQ(fr_iflconfig(d.ifd, u, IFR_CHANGE, &arg), EINVAL);
	KT_EXPECT_EQ(fr_iflconfig(d.ifd, u, IFR_DELETE, &arg), EISCONN);
	KT_EXPECT_TRUE(fr_dlci_find(d.ifd, 0x04010000, nullptr) == u);
}

// A point-to-point family has one next hop for every route out of it: the
// first unicast request makes it with the family's header, later ones get
// the same; a gateway, another type or a multipoint unit are not served.
// Its replication form names the DLCI and the channel the engines know.
KTEST(IfFrame, OneNextHopOfAPointToPointFamily)
{
	frdev d;
	struct ifl_t *u = nullptr, *mp = nullptr;
	KT_ASSERT_EQ(d.add(1, 0x10, dl{ 2, { 0x04, 0x21 } }, 70, &u), 0);   // DLCI 18, channel 0
	KT_ASSERT_EQ(d.add(2, 0x40, dl{ 0, {} }, 0, &mp), 0);
	int e = 0;
	struct iff_t *f = family(u, 2, 0, &e), *fm = family(mp, 2, 0, &e);
	KT_ASSERT_TRUE(f != nullptr && fm != nullptr);
	iff_proc_t req = iffp_slot(f, IFFP_NHREQUEST);
	KT_ASSERT_TRUE(req != nullptr);
	struct rnh_t *a = nullptr, *b = nullptr, *none = nullptr;
	struct rt_iff_nhreq_args args = {};
	args.type = RNH_UNICAST;
	args.out = &a;
	KT_ASSERT_EQ(req(f, &args, 0), 0);
	args.out = &b;
	KT_ASSERT_EQ(req(f, &args, 0), 0);
	KT_EXPECT_TRUE(a != nullptr && a == b);
	args.out = &none;
	const uint8_t gw[8] = { 8, 2 };
	args.gateway = gw;
	KT_EXPECT_EQ(req(f, &args, 0), EOPNOTSUPP);
	args.gateway = nullptr;
	args.type = 9;
	KT_EXPECT_EQ(req(f, &args, 0), EOPNOTSUPP);
	args.type = RNH_UNICAST;
	KT_EXPECT_EQ(req(fm, &args, 0), EOPNOTSUPP);
	args.nh_flags = 0x1;
	KT_EXPECT_EQ(req(f, &args, 0), EINVAL);
	KT_EXPECT_TRUE(none == nullptr);

	iff_proc_t rw = iffp_slot(f, IFFP_GETREWRITE);
	uint8_t buf[80] = {};
	struct iff_rewrite_args ra = { a, buf, sizeof(buf) };
	KT_EXPECT_EQ(rw(f, &ra, 0), 4);
	const uint8_t hdr[4] = { 0x04, 0x21, 0x08, 0x00 };
	KT_EXPECT_EQ(memcmp(buf, hdr, 4), 0);
	KT_EXPECT_EQ(rw(f, &ra, 2), 2);
	KT_EXPECT_EQ(rw(f, &ra, 3), 16);
	const uint8_t repl[16] = { 16, 18, 0, 0, 0, 0, 0, 0, 0x20, 0, 2, 2, 0x04, 0x21, 0x00, 0x00 };
	KT_EXPECT_EQ(memcmp(buf, repl, 16), 0);
	// A channel the device cannot tell is left out of the form.
	d.ifd->ifd_fr->dlci_hook = counting_hook;
	KT_EXPECT_EQ(rw(f, &ra, 3), 14);
	KT_EXPECT_EQ(buf[11], 0);
	KT_EXPECT_TRUE(d.logged("inframe_getrewrite: Couldn't find channel for dlci 4210000"));
	d.ifd->ifd_fr->dlci_hook = if_msg_dlci_ioctl;
	KT_EXPECT_EQ(in_fr_iffconfig(u, f, IFR_DELETE, nullptr, nullptr), 0);
}

namespace {

frame_log<8, 64> sent;

int keep_frame(struct ifd_t *, struct mbuf *m)
{
	sent.keep(m);
	return 0;
}

} // namespace

// What the routing engine sends leaves with its DLCI's header: unicast with
// the next hop's, fragments each with it, group packets with the family's;
// sent frames are counted on the unit and the DLCI (3 bytes a frame more),
// a DLCI the device lacks on the device; a unit or device that cannot send
// frees the packet, and a no-multicast unit refuses group packets.
KTEST(IfFrame, OutputCarriesTheDlcisHeader)
{
	frdev d;
	d.ifd->ifd_output = keep_frame;
	sent = {};
	struct ifl_t *u = nullptr, *mp = nullptr, *nomc = nullptr;
	KT_ASSERT_EQ(d.add(1, 0x10, dl{ 2, { 0x04, 0x41 } }, 0, &u), 0);   // DLCI 20
	KT_ASSERT_EQ(d.add(2, 0, dl{ 2, { 0x04, 0x61 } }, 0, &mp), 0);   // DLCI 22, multipoint
	KT_ASSERT_EQ(d.add(3, 0x40, dl{ 0, {} }, 0, &nomc), 0);
	int e = 0;
	struct iff_t *f = family(u, 2, 0, &e), *fmp = family(mp, 2, 0, &e), *fno = family(nomc, 2, 0, &e);
	KT_ASSERT_TRUE(f != nullptr && fmp != nullptr && fno != nullptr);
	struct rnh_t *nh = nullptr;
	struct rt_iff_nhreq_args args = {};
	args.type = RNH_UNICAST;
	args.out = &nh;
	KT_ASSERT_EQ(iffp_slot(f, IFFP_NHREQUEST)(f, &args, 0), 0);
	auto *fu = reinterpret_cast<struct fr_ifl *>(u);
	struct dlci_node *node = nullptr;
	KT_ASSERT_TRUE(fr_dlci_find(d.ifd, 0x04410000, &node) == u);

	const uint8_t hdr[4] = { 0x04, 0x41, 0x03, 0xcc };
	KT_ASSERT_EQ(nh->rnh_output(nh, arptest::ip_packet(arptest::ip(198, 51, 100, 9), 100), RNH_OUT_LOCAL), 0);
	KT_ASSERT_EQ(sent.nframes, 1);
	KT_EXPECT_EQ(sent.frames[0].len, 104);
	KT_EXPECT_EQ(memcmp(sent.frames[0].b, hdr, 4), 0);
	KT_EXPECT_EQ(sent.frames[0].b[4], 0x45);
	KT_EXPECT_EQ(fu->fr_opackets, 1u);
	KT_EXPECT_EQ(fu->fr_obytes, 107u);
	KT_EXPECT_EQ(node->dn_opackets, 1u);
	KT_EXPECT_EQ(node->dn_obytes, 107u);

	// Over the family MTU: fragments, each behind the header.
	struct iff_req r = {};
	r.af = 2;
	r.mtu = 576;
	struct iff_t *out = nullptr;
	KT_ASSERT_EQ(in_fr_iffconfig(u, f, IFR_CHANGE, &r, &out), 0);
	KT_ASSERT_EQ(nh->rnh_output(nh, arptest::ip_packet(arptest::ip(198, 51, 100, 9), 1000, 7), RNH_OUT_LOCAL), 0);
	KT_ASSERT_EQ(sent.nframes, 3);
	int bytes = 0;
	for (int i = 1; i < 3; i++) {
		KT_EXPECT_EQ(memcmp(sent.frames[i].b, hdr, 4), 0);
		KT_EXPECT_LE(sent.frames[i].len, 4 + 576);
		KT_EXPECT_EQ(be16dec(sent.frames[i].b + 4 + 4), 7);
		bytes += sent.frames[i].len;
	}
	KT_EXPECT_EQ(fu->fr_opackets, 3u);
	KT_EXPECT_EQ(node->dn_obytes, 107u + (uint64_t)bytes + 6);

	// Group packets: the family's header on the unit's DLCI, also on a
	// multipoint unit that takes them; a DLCI the device lacks is counted
	// on the device.
	struct iffp_moutput_args ma = { arptest::ip_packet(arptest::ip(224, 0, 0, 5), 60), nullptr };
	KT_ASSERT_EQ(iffp_slot(f, IFFP_MOUTPUT)(f, &ma, 0), 0);
	KT_ASSERT_EQ(sent.nframes, 4);
	KT_EXPECT_EQ(memcmp(sent.frames[3].b, hdr, 4), 0);
	KT_EXPECT_EQ(node->dn_opackets, 4u);
	ma.m = arptest::ip_packet(arptest::ip(224, 0, 0, 5), 60);
	KT_ASSERT_EQ(iffp_slot(fmp, IFFP_MOUTPUT)(fmp, &ma, 0), 0);
	KT_EXPECT_EQ(sent.frames[4].b[1], 0x61);
	KT_EXPECT_EQ(reinterpret_cast<struct fr_ifl *>(mp)->fr_opackets, 1u);
	fr_incr_local_output_stats(f, d.ifd, 0x08010000, 10, 1);
	KT_EXPECT_EQ(d.ifd->ifd_fr->out_unknown_dlci, 1u);
	ma.m = arptest::ip_packet(arptest::ip(224, 0, 0, 5), 60);
	KT_EXPECT_EQ(iffp_slot(fno, IFFP_MOUTPUT)(fno, &ma, 0), EPROTONOSUPPORT);
	KT_EXPECT_EQ(sent.nframes, 5);

	// A unit that is down, a device out of buffers: nothing leaves.
	u->ifl_flags |= 0x1;
	KT_EXPECT_EQ(nh->rnh_output(nh, arptest::ip_packet(arptest::ip(198, 51, 100, 9), 100), RNH_OUT_LOCAL), ENETDOWN);
	u->ifl_flags &= ~0x1u;
	d.ifd->ifd_flags |= 0x200;
	KT_EXPECT_EQ(nh->rnh_output(nh, arptest::ip_packet(arptest::ip(198, 51, 100, 9), 100), RNH_OUT_LOCAL), ENOBUFS);
	d.ifd->ifd_flags &= ~0x200u;
	KT_EXPECT_EQ(d.ifd->ifd_fr->odrops, 1u);
	KT_EXPECT_EQ(sent.nframes, 5);
	KT_EXPECT_EQ(fu->fr_opackets, 5u);

	// The inet6 family's frames carry its NLPID.
	struct iff_t *f6 = family(u, 28, 0, &e);
	KT_ASSERT_TRUE(f6 != nullptr);
	struct rnh_t *nh6 = nullptr;
	args.out = &nh6;
	KT_ASSERT_EQ(iffp_slot(f6, IFFP_NHREQUEST)(f6, &args, 0), 0);
	struct mbuf *m6 = m_gethdr(M_WAITOK, MT_DATA);
	m_align(m6, 60);
	m6->m_len = m6->m_pkthdr.len = 60;
	uint8_t *p6 = mtod(m6, uint8_t *);
	memset(p6, 0, 60);
	p6[0] = 0x60;
	be16enc(p6 + 4, 20);
	p6[6] = 17;
	p6[7] = 64;
	p6[8] = 0x20, p6[9] = 0x01, p6[23] = 1;
	p6[24] = 0x20, p6[25] = 0x01, p6[39] = 2;
	KT_ASSERT_EQ(nh6->rnh_output(nh6, m6, RNH_OUT_LOCAL), 0);
	KT_ASSERT_EQ(sent.nframes, 6);
	const uint8_t hdr6[4] = { 0x04, 0x41, 0x03, 0x8e };
	KT_EXPECT_EQ(sent.frames[5].len, 64);
	KT_EXPECT_EQ(memcmp(sent.frames[5].b, hdr6, 4), 0);
	KT_EXPECT_EQ(sent.frames[5].b[4], 0x60);
	KT_EXPECT_EQ(node->dn_opackets, 5u);
	d.ifd->ifd_output = nullptr;
}

namespace {

// An address request: local /32, the destination and the broadcast
// address (0 none).
struct mp_addr {
	uint8_t local[4], dst[4], bcast[4];
	struct ifa_msg_rec msg = {};
	struct ifa_req req = {};
	struct ifa_op_arg arg = {};
	int run(struct iff_t *f, int op, uint32_t l, uint32_t net, uint16_t plen, uint32_t b)
	{
		be32enc(local, l);
		be32enc(dst, net);
		be32enc(bcast, b);
		msg = {};
		msg.local.plen = 32;
		msg.local.addr.len = 4;
		msg.dst.plen = plen;
		msg.dst.addr.len = 4;
		if (!msg.local.addr.ptr.set(local) || !msg.dst.addr.ptr.set(dst))
			return -1;
		if (b != 0) {
			msg.bcast.plen = 32;
			msg.bcast.addr.len = 4;
			if (!msg.bcast.addr.ptr.set(bcast))
				return -1;
		}
		req = {};
		req.addr = &msg;
		arg = {};
		arg.req = &req;
		return iffp_slot(f, IFFP_IFAREQUEST)(f, &arg, (uint32_t)op);
	}
};

// A peer of a multipoint unit: a host route over the DLCI of the address bytes.
int mp_peer(struct iff_t *f, int op, uint32_t host, std::initializer_list<uint8_t> dlci)
{
	uint8_t k[4], gw[20] = {};
	be32enc(k, host);
	gw[0] = (uint8_t)(12 + dlci.size());
	gw[1] = 18;
	gw[8] = 0x20;
	gw[10] = (uint8_t)dlci.size();
	memcpy(gw + 12, dlci.begin(), dlci.size());
	struct rt_iff_route_args a = {};
	a.rtb = rt_table_get(2, f->iff_rtbid);
	a.op = op;
	a.plen = 32;
	a.prefix = k;
	a.type = RTT_IFDEST;
	a.ifl_index = f->iff_ifl->ifl_index;
	a.nh_type = RNH_UNICAST;
	a.gateway = gw;
	return iffp_slot(f, IFFP_RTREQUEST)(f, &a, 0);
}

struct rtentry *host_route(struct iff_t *f, uint32_t host)
{
	struct in_addr d;
	be32enc(&d, host);
	struct rtentry *rt = ip_rtmatch(3, d, f->iff_ifl->ifl_index, rt_table_get(2, f->iff_rtbid));
	return rt != nullptr && rt->rt_plen == 32 ? rt : nullptr;
}

} // namespace

// A multipoint subnet's broadcast address sends what the routing engine
// sends to it as a group frame behind the family's header. An address
// added at a peer's address takes the peer's place: the peer's route and
// its DLCI go. On a point-to-point unit an address at its peer's address
// is refused, the unit's own DLCI kept.
KTEST(IfFrame, MultipointBroadcastAndAnAddressOverAPeer)
{
	frdev d;
	d.ifd->ifd_output = keep_frame;
	sent = {};
	struct ifl_t *mp = nullptr, *pp = nullptr;
	KT_ASSERT_EQ(d.add(2, 0, dl{ 2, { 0x04, 0x61 } }, 0, &mp), 0);   // DLCI 22, multipoint
	KT_ASSERT_EQ(d.add(3, 0x10, dl{ 2, { 0x04, 0x81 } }, 0, &pp), 0);   // DLCI 24
	int e = 0;
	struct iff_t *f = family(mp, 2, 0, &e), *fp = family(pp, 2, 0, &e);
	KT_ASSERT_TRUE(f != nullptr && fp != nullptr);
	const uint32_t net = arptest::ip(192, 0, 2, 0), bc = arptest::ip(192, 0, 2, 255);
	mp_addr a, b, c;
	KT_ASSERT_EQ(a.run(f, IFR_ADD, arptest::ip(192, 0, 2, 1), net, 24, bc), 0);

	struct rtentry *brt = host_route(f, bc);
	KT_ASSERT_TRUE(brt != nullptr && brt->rt_nh != nullptr);
	struct rnh_t *bnh = brt->rt_nh;
	KT_ASSERT_EQ(bnh->rnh_output(bnh, arptest::ip_packet(bc, 60), RNH_OUT_LOCAL), 0);
	KT_ASSERT_EQ(sent.nframes, 1);
	const uint8_t hdr[4] = { 0x04, 0x61, 0x03, 0xcc };
	KT_EXPECT_EQ(memcmp(sent.frames[0].b, hdr, 4), 0);
	KT_EXPECT_EQ(be32dec(sent.frames[0].b + 4 + 16), bc);

	const uint32_t peer = arptest::ip(192, 0, 2, 5);
	KT_ASSERT_EQ(mp_peer(f, RT_OP_ADD, peer, { 0x04, 0x41 }), 0);
	struct dlci_node *node = nullptr;
	KT_EXPECT_TRUE(fr_dlci_find(d.ifd, 0x04410000, &node) == mp);
	KT_ASSERT_EQ(b.run(f, IFR_ADD, peer, net, 24, bc), 0);
	KT_EXPECT_TRUE(fr_dlci_find(d.ifd, 0x04410000, &node) == nullptr);
	struct rtentry *lrt = host_route(f, peer);
	KT_ASSERT_TRUE(lrt != nullptr && lrt->rt_nh != nullptr);
	KT_EXPECT_TRUE(lrt->rt_nh->rnh_output != inframe_output);
	// the host is the unit's own now: no peer route to change or delete
	KT_EXPECT_EQ(mp_peer(f, RT_OP_DELETE, peer, {}), EINVAL);
	KT_EXPECT_EQ(b.run(f, IFR_DELETE, peer, net, 24, bc), 0);
	KT_EXPECT_EQ(a.run(f, IFR_DELETE, arptest::ip(192, 0, 2, 1), net, 24, bc), 0);

	mp_addr p1;
	KT_ASSERT_EQ(p1.run(fp, IFR_ADD, arptest::ip(198, 51, 100, 1), arptest::ip(198, 51, 100, 2), 32, 0), 0);
	KT_EXPECT_EQ(c.run(fp, IFR_ADD, arptest::ip(198, 51, 100, 2), arptest::ip(198, 51, 100, 9), 32, 0), EADDRINUSE);
	KT_EXPECT_TRUE(fr_dlci_find(d.ifd, 0x04810000, &node) == pp);
	KT_EXPECT_EQ(p1.run(fp, IFR_DELETE, arptest::ip(198, 51, 100, 1), arptest::ip(198, 51, 100, 2), 32, 0), 0);
	d.ifd->ifd_output = nullptr;
}

// A packet too big for the unit's family MTU with don't-fragment set: one
// being forwarded (from a neighbour on an Ethernet unit) is answered with
// fragmentation needed carrying the MTU; the system's own is dropped. No
// fragment leaves either way.
KTEST(IfFrame, ForwardedDontFragmentTooBigIsAnswered)
{
	arptest::make(1500);
	const uint8_t nbr[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
	arptest::sdl l2(nbr);
	KT_ASSERT_EQ(arptest::arp_req(RT_OP_ADD, arptest::ip(192, 0, 2, 2), l2.b), 0);
	in_rtb_state_get(0, true)->def_local = arptest::ip(192, 0, 2, 1);
	frdev d;
	d.ifd->ifd_output = keep_frame;
	sent = {};
	struct ifl_t *u = nullptr;
	KT_ASSERT_EQ(d.add(1, 0x10, dl{ 2, { 0x04, 0x41 } }, 0, &u), 0);
	int e = 0;
	struct iff_t *f = family(u, 2, 576, &e);
	KT_ASSERT_TRUE(f != nullptr);
	struct rnh_t *nh = nullptr;
	struct rt_iff_nhreq_args args = {};
	args.type = RNH_UNICAST;
	args.out = &nh;
	KT_ASSERT_EQ(iffp_slot(f, IFFP_NHREQUEST)(f, &args, 0), 0);
	auto big = [](bool transit) {
		struct mbuf *m = arptest::ip_packet(arptest::ip(198, 51, 100, 9), 1000, 7, 0x4000);
		if (transit) {
			be32enc(mtod(m, uint8_t *) + 12, arptest::ip(192, 0, 2, 2));
			m->m_pkthdr.rcvidx = arptest::W.unit->ifl_index;
		}
		return m;
	};
	const uint32_t cantfrag = ipstat.c[IPS_CANTFRAG];
	KT_EXPECT_EQ(nh->rnh_output(nh, big(false), RNH_OUT_LOCAL), EMSGSIZE);
	KT_EXPECT_EQ(arptest::W.nframes, 0);
	KT_EXPECT_EQ(nh->rnh_output(nh, big(true), RNH_OUT_FORWARD), EMSGSIZE);
	KT_EXPECT_EQ(ipstat.c[IPS_CANTFRAG], cantfrag + 2);
	KT_EXPECT_EQ(sent.nframes, 0);
	KT_ASSERT_EQ(arptest::W.nframes, 1);
	const uint8_t *icmp = arptest::W.frames[0].b + 14 + 20;
	KT_EXPECT_EQ(memcmp(arptest::W.frames[0].b, nbr, 6), 0);
	KT_EXPECT_EQ(arptest::W.frames[0].b[14 + 9], IPPROTO_ICMP);
	KT_EXPECT_EQ(be32dec(arptest::W.frames[0].b + 14 + 16), arptest::ip(192, 0, 2, 2));
	KT_EXPECT_EQ(icmp[0], ICMP_UNREACH);
	KT_EXPECT_EQ(icmp[1], ICMP_UNREACH_NEEDFRAG);
	KT_EXPECT_EQ(be16dec(icmp + 6), 576);
	d.ifd->ifd_output = nullptr;
}

// A family's filters come with its requests: an add stores them, a change
// replaces what it names, a delete gives everything back.
KTEST(IfFrame, FamilyRequestsCarryTheirFilters)
{
	frdev d;
	struct ifl_t *u = nullptr;
	KT_ASSERT_EQ(d.add(1, 0x10, dl{ 2, { 0x04, 0x41 } }, 0, &u), 0);
	const uint64_t before = malloc_type_inuse(M_IFFAMILY);
	struct iffilter_rec rec = {};
	rec.filter_mask = 0x1 | 0x2;   // kinds 7 and 1
	rec.filter_k7 = 70;
	rec.filter_k1 = 10;
	struct iff_req r = {};
	r.af = 2;
	struct iff_t *f = nullptr;
	KT_ASSERT_EQ(in_fr_iffconfig(u, nullptr, IFR_ADD, &r, &f, &rec), 0);
	KT_ASSERT_TRUE(f != nullptr);
	KT_EXPECT_EQ(listed(f, 7), 70u);
	KT_EXPECT_EQ(listed(f, 1), 10u);
	struct iffilter_rec ch = {};
	ch.filter_mask = 0x2;
	ch.filter_k1 = 11;
	struct iff_t *out = nullptr;
	KT_EXPECT_EQ(in_fr_iffconfig(u, f, IFR_CHANGE, &r, &out, &ch), 0);
	KT_EXPECT_EQ(listed(f, 1), 11u);
	KT_EXPECT_EQ(listed(f, 7), 70u);
	KT_EXPECT_EQ(in_fr_iffconfig(u, f, IFR_DELETE, nullptr, nullptr), 0);
	KT_EXPECT_EQ(malloc_type_inuse(M_IFFAMILY), before);
}

namespace {

struct ifl_t *multipoint_with(frdev &d, uint32_t unit, std::initializer_list<uint32_t> keys)
{
	struct ifl_t *u = nullptr;
	if (d.add(unit, 0x40, dl{ 0, {} }, 0, &u) != 0)
		return nullptr;
	for (uint32_t k : keys)
		if (fr_dlci_add(u, nullptr, k) != 0)
			return nullptr;
	return u;
}

uint16_t vc_flags(struct ifl_t *u, uint32_t key) { return dlci_node_from_dlci_tree(u, key)->dn_vc.ifvc_flags; }

} // namespace

// With keepalives every DLCI takes room in the full status report: 5
// octets a 2-octet DLCI on a base of 14 with the ANSI and ITU LMI, 8 with
// the consortium's; the DLCI that would pass the device's MTU is refused
// with 28, and its channel goes back.
KTEST(IfFrame, FullStatusReportBudget)
{
	frdev d;
	d.ifd->ifd_fr->dlci_hook = counting_hook;
	hooks = {};
	d.ifd->ifd_media.ifm_mtu = 30;
	KT_ASSERT_EQ(fr_enable_ka_for_ifd(d.ifd), 0);
	struct fr_ka_block ansi = { 3, 4, 15, 6, 3, 4, 10, FR_LMI_ANSI };
	fr_ka_config(d.ifd, nullptr, &ansi);
	KT_EXPECT_EQ(d.ifd->ifd_fr->ka->full_size, 14);
	struct ifl_t *u = multipoint_with(d, 1, { 0x04010000, 0x04210000, 0x04410000 });
	KT_ASSERT_TRUE(u != nullptr);
	KT_EXPECT_EQ(d.ifd->ifd_fr->ka->full_size, 29);
	KT_EXPECT_EQ(fr_dlci_add(u, nullptr, 0x04610000), ENOSPC);
	KT_EXPECT_TRUE(fr_dlci_find(d.ifd, 0x04610000, nullptr) == nullptr);
	KT_EXPECT_EQ(hooks.adds - hooks.deletes, 3);
	KT_EXPECT_EQ(d.ifd->ifd_fr->ka->full_size, 29);
	// a use more of a DLCI the report has takes no room
	KT_EXPECT_EQ(fr_dlci_add(u, nullptr, 0x04010000), 0);
	KT_EXPECT_EQ(fr_dlci_delete(u, 0x04010000), 0);
	KT_EXPECT_EQ(fr_dlci_delete(u, 0x04410000), 0);
	KT_EXPECT_EQ(d.ifd->ifd_fr->ka->full_size, 24);
	// the consortium's elements are longer: two DLCIs are 30, a third no
	struct fr_ka_block cisco = ansi;
	cisco.lmi_type = FR_LMI_CISCO;
	fr_ka_config(d.ifd, nullptr, &cisco);
	KT_EXPECT_EQ(d.ifd->ifd_fr->ka->full_size, 30);
	KT_EXPECT_EQ(fr_dlci_add(u, nullptr, 0x04410000), ENOSPC);
	KT_EXPECT_EQ(fr_dlci_delete(u, 0x04010000), 0);
	KT_EXPECT_EQ(fr_dlci_add(u, nullptr, 0x04410000), 0);
	KT_EXPECT_EQ(d.ifd->ifd_fr->ka->full_size, 30);
	(void)fr_dlci_delete(u, 0x04210000);
	(void)fr_dlci_delete(u, 0x04410000);
}

// The last active DLCI of a unit going inactive takes the unit down,
// unless the unit is cross-connect down; a change of the unit on a master
// takes every DLCI of an up unit on an up device as active again.
KTEST(IfFrame, DlciStatusMovesItsUnit)
{
	frdev d;
	struct ifl_t *u = multipoint_with(d, 1, { 0x04010000, 0x04210000 });
	KT_ASSERT_TRUE(u != nullptr);
	const uint8_t off = 0, on = 1;
	fr_set_dlci_flag_status(&off, dlci_node_from_dlci_tree(u, 0x04010000));
	KT_EXPECT_FALSE(fr_ifl_is_down(u, FR_IFL_NOACTIVE));
	fr_set_dlci_flag_status(&off, dlci_node_from_dlci_tree(u, 0x04210000));
	KT_EXPECT_TRUE(fr_ifl_is_down(u, FR_IFL_NOACTIVE));
	KT_EXPECT_EQ(vc_flags(u, 0x04210000) & FR_VC_ACTIVE, 0);

	struct ifd_req req = {};
	struct ifl_req lr = {};
	lr.unit = 1;
	lr.ifl_flags = 0x40;
	lr.rate = 2000000;
	struct ifl_config_arg arg = { &req, &lr, nullptr };
	KT_ASSERT_EQ(fr_iflconfig(d.ifd, u, IFR_CHANGE, &arg), 0);
	KT_EXPECT_EQ(u->ifl_bandwidth, 2000000u);
	KT_EXPECT_FALSE(fr_ifl_is_down(u, FR_IFL_NOACTIVE));
	KT_EXPECT_TRUE(vc_flags(u, 0x04010000) & FR_VC_ACTIVE);
	KT_EXPECT_TRUE(vc_flags(u, 0x04210000) & FR_VC_ACTIVE);

	// administratively down: the change leaves its DLCIs inactive, and the
	// conditional form does not bring them up
	lr.ifl_flags = 0x40 | 0x4;
	KT_ASSERT_EQ(fr_iflconfig(d.ifd, u, IFR_CHANGE, &arg), 0);
	KT_EXPECT_EQ(vc_flags(u, 0x04010000) & FR_VC_ACTIVE, 0);
	fr_set_dlci_flag_conditional(&on, u);
	KT_EXPECT_EQ(vc_flags(u, 0x04010000) & FR_VC_ACTIVE, 0);
	lr.ifl_flags = 0x40;
	KT_ASSERT_EQ(fr_iflconfig(d.ifd, u, IFR_CHANGE, &arg), 0);
	KT_EXPECT_TRUE(vc_flags(u, 0x04010000) & FR_VC_ACTIVE);

	// cross-connect down: the unit does not go no-active
	u->ifl_flags |= FR_IFL_CCC_DOWN;
	fr_set_dlci_flag(&off, u);
	KT_EXPECT_FALSE(fr_ifl_is_down(u, FR_IFL_NOACTIVE));
	u->ifl_flags &= ~FR_IFL_CCC_DOWN;
	(void)fr_dlci_delete(u, 0x04010000);
	(void)fr_dlci_delete(u, 0x04210000);
}

// After a device change, a device whose keepalives do not poll (DTE off
// or DCE) marks the DLCIs of its up units active, unless it is down.
KTEST(IfFrame, DeviceChangeBringsDlcisUpWithoutPolling)
{
	frdev d;
	struct ifl_t *up = multipoint_with(d, 1, { 0x04010000 });
	struct ifl_t *down = multipoint_with(d, 2, { 0x04210000 });
	KT_ASSERT_TRUE(up != nullptr && down != nullptr);
	const uint8_t off = 0;
	fr_set_dlci_flag(&off, up);
	fr_set_dlci_flag(&off, down);
	down->ifl_flags |= FR_IFL_DOWN;
	struct {
		uint16_t cfg;
		uint32_t dev_flags, bits;
		bool active;
	} cases[] = {
		{ 0, 0, 0x2, false },
		{ FR_KA_DTE_OFF, FR_IFD_LMIDOWN, 0x2, false },
		{ FR_KA_DTE_OFF, 0, 0x4, false },
		{ FR_KA_DCE, 0, 0x2, true },
	};
	for (const auto &c : cases) {
		d.ifd->ifd_fr->cfg_flags = c.cfg;
		d.ifd->ifd_flags = c.dev_flags;
		fr_ifd_post_change(d.ifd, c.bits);
		KT_EXPECT_EQ((vc_flags(up, 0x04010000) & FR_VC_ACTIVE) != 0, c.active);
		KT_EXPECT_EQ(vc_flags(down, 0x04210000) & FR_VC_ACTIVE, 0);
	}
	d.ifd->ifd_fr->cfg_flags = 0;
	d.ifd->ifd_flags = 0;
	down->ifl_flags &= ~FR_IFL_DOWN;
	(void)fr_dlci_delete(up, 0x04010000);
	(void)fr_dlci_delete(down, 0x04210000);
}

// The circuit hook: a replica applies the master's status of a shared
// uplink's DLCI; a master, another device or a delete changes nothing;
// an unknown circuit is 2.
KTEST(IfFrame, ReplicatedDlciStatus)
{
	frdev d;
	struct ifl_t *u = multipoint_with(d, 1, { 0x04010000 });
	KT_ASSERT_TRUE(u != nullptr);
	struct ifvc_t *vc = &dlci_node_from_dlci_tree(u, 0x04010000)->dn_vc;
	const uint32_t was_rep = qzv_kernel_caps[QZV_CAP_ISREP0];
	KT_EXPECT_EQ(fr_dlciinfo(u, IFR_CHANGE, vc, 0), 0);   // no shared uplink
	KT_EXPECT_TRUE(vc->ifvc_flags & FR_VC_ACTIVE);
	uint64_t shared_rec[8] = {};
	d.ifd->ifd_shared = reinterpret_cast<struct sul_ifd_info *>(shared_rec);
	KT_EXPECT_EQ(fr_dlciinfo(u, IFR_CHANGE, vc, 0), 0);   // a master
	KT_EXPECT_TRUE(vc->ifvc_flags & FR_VC_ACTIVE);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	KT_EXPECT_EQ(fr_dlciinfo(u, IFR_CHANGE, vc, 0), 0);
	KT_EXPECT_EQ(vc->ifvc_flags & FR_VC_ACTIVE, 0);
	KT_EXPECT_TRUE(fr_ifl_is_down(u, FR_IFL_NOACTIVE));
	KT_EXPECT_EQ(fr_dlciinfo(u, IFR_DELETE, vc, FR_VC_ACTIVE), 0);
	KT_EXPECT_EQ(vc->ifvc_flags & FR_VC_ACTIVE, 0);
	KT_EXPECT_EQ(fr_dlciinfo(u, IFR_ADD, vc, FR_VC_ACTIVE), 0);
	KT_EXPECT_TRUE(vc->ifvc_flags & FR_VC_ACTIVE);
	KT_EXPECT_EQ(fr_dlciinfo(u, IFR_CHANGE, nullptr, FR_VC_ACTIVE), ENOENT);
	KT_EXPECT_TRUE(d.logged("failed to find dlci node"));
	qzv_kernel_caps[QZV_CAP_ISREP0] = was_rep;
	d.ifd->ifd_shared = nullptr;
	(void)fr_dlci_delete(u, 0x04010000);
}

// On a replica a cross-connect unit's change carries the master's
// cross-connect status onto its DLCI.
KTEST(IfFrame, ReplicaTakesTheCrossConnectStatus)
{
	frdev d;
	struct ifl_t *u = nullptr;
	KT_ASSERT_EQ(d.add(1, 0x10, dl{ 2, { 0x04, 0x01 } }, 13, &u), 0);
	const uint32_t was_rep = qzv_kernel_caps[QZV_CAP_ISREP0];
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	struct ifd_req req = {};
	struct ifl_req lr = {};
	lr.unit = 1;
	lr.ifl_flags = 0x10 | FR_IFL_CCC_DOWN;
	struct ifl_config_arg arg = { &req, &lr, nullptr };
	KT_EXPECT_EQ(fr_iflconfig(d.ifd, u, IFR_CHANGE, &arg), 0);
	KT_EXPECT_TRUE(vc_flags(u, 0x04010000) & FR_VC_CCC_DOWN);
	lr.ifl_flags = 0x10;
	KT_EXPECT_EQ(fr_iflconfig(d.ifd, u, IFR_CHANGE, &arg), 0);
	KT_EXPECT_EQ(vc_flags(u, 0x04010000) & FR_VC_CCC_DOWN, 0);
	qzv_kernel_caps[QZV_CAP_ISREP0] = was_rep;
}
