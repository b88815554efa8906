// VPN tunnel units on a "vt-" device of a tunnel port: the cookies the
// master makes (and refuses from a request), the replica's need of them,
// the unit's interface next hop, the families' next hops and their kind 2
// rewrite of the two cookies, and a family whose next hop cannot be made.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/tunnel/if_vt.h"
#include "sys/netinet/in_tunnel.h"
#include "sys/netinet/in_var.h"
#include "sys/netinet6/in6.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "tests/ktest.h"
#include "tests/sys/nettag/tag_fixture.h"
#include "tests/sys/netbridge/vpls_table_fixture.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/netinet/arp_fixture.h"

namespace {

struct ifd_t *vt_kt_device(const char *name, uint32_t index)
{
	struct ifd_attrs attrs = {};
	attrs.media.ifm_porttype = 13;   // a tunnel port
	attrs.media.ifm_fpc_slot = 1;
	struct ifd_req req = {};
	req.attrs = &attrs;
	req.index = index;
	struct ifd_t *dev = nullptr;
	if (int e = vpn_tun_ifdconf(nullptr, IFR_ADD, (uint32_t)strlen(name), name, &req, &dev)) {
		printf("vt device %s: %d\n", name, e);
		return nullptr;
	}
	return dev;
}

int vt_kt_unit(struct ifd_t *dev, uint32_t unit, struct ifl_t **out)
{
	struct ifd_req dreq = {};
	struct ifl_req lreq = {};
	lreq.unit = unit;
	struct ifl_config_arg la = { &dreq, &lreq, nullptr };
	const int e = vpn_tun_iflconfig(dev, nullptr, IFR_ADD, &la);
	*out = la.result;
	return e;
}

struct iff_t *vt_kt_family(struct ifl_t *ifl, uint8_t af)
{
	struct iff_req freq = {};
	freq.af = af;
	struct iff_config_arg fa = { &freq, ifl, nullptr, nullptr };
	return vpn_tun_iffconfig(ifl->ifl_dev, nullptr, IFR_ADD, &fa) == 0 ? fa.result : nullptr;
}

void vt_kt_gone(struct ifl_t *ifl)
{
	while (struct iff_t *f = ifl->ifl_family)
		(void)vpn_tun_iffconfig(ifl->ifl_dev, f, IFR_DELETE, nullptr);
	(void)vpn_tun_iflconfig(ifl->ifl_dev, ifl, IFR_DELETE, nullptr);
}

} // namespace

// A unit on a tunnel port gets cookies of the vt kind (0x6000 and up, both
// the same index), its interface next hop and link type 24, encapsulation
// 40; its inet family's next hop is made at the add and its kind 2 rewrite
// is the two cookies, big-endian, kinds 1 and 3 none. inet6 beside it;
// ISO and the families not built are refused.
KTEST(VpnTunnel, CookiesAndRewrite)
{
	arptest::make();
	struct ifd_t *dev = vt_kt_device("vt-1/0/0", 3101);
	KT_ASSERT_TRUE(dev != nullptr);
	struct ifl_t *ifl = nullptr;
	KT_ASSERT_EQ(vt_kt_unit(dev, 0, &ifl), 0);
	struct vt_ifl *u = vt_unit(ifl);
	KT_ASSERT_TRUE(u != nullptr);
	KT_EXPECT_EQ(ifl->ifl_encaps, VT_ENCAPS);
	KT_EXPECT_EQ(u->tun.iftun_decap_cookie & 0xe000, 0x6000);
	KT_EXPECT_EQ(u->tun.iftun_decap_cookie, u->tun.iftun_encap_cookie);
	KT_EXPECT_EQ(ifl->ifl_flags & 0x4000u, 0x4000u);
	KT_EXPECT_TRUE(u->vt_nh != nullptr);
	struct iff_t *f = vt_kt_family(ifl, AF_INET_FAMILY);
	KT_ASSERT_TRUE(f != nullptr);
	KT_ASSERT_TRUE(f->iff_nh != nullptr);
	const uint8_t *out = nullptr;
	KT_EXPECT_EQ(vpn_tun_getrewrite(f->iff_nh, 2, &out), 4);
	KT_ASSERT_TRUE(out != nullptr);
	const uint8_t want[4] = { (uint8_t)(u->tun.iftun_decap_cookie >> 8), (uint8_t)u->tun.iftun_decap_cookie,
		(uint8_t)(u->tun.iftun_encap_cookie >> 8), (uint8_t)u->tun.iftun_encap_cookie };
	KT_EXPECT_EQ(memcmp(out, want, 4), 0);
	KT_EXPECT_EQ(out[0], 0x60);
	KT_EXPECT_EQ(vpn_tun_getrewrite(f->iff_nh, 1, &out), 0);
	KT_EXPECT_TRUE(out == nullptr);
	KT_EXPECT_EQ(vpn_tun_getrewrite(f->iff_nh, 3, &out), 0);
	struct iff_rewrite_args ra = {};
	uint8_t buf[8] = {};
	ra.nh = f->iff_nh;
	ra.buf = buf;
	ra.cap = sizeof(buf);
	KT_EXPECT_EQ(iffp_slot(f, IFFP_GETREWRITE)(f, &ra, 2), 4);
	KT_EXPECT_EQ(memcmp(buf, want, 4), 0);
	KT_EXPECT_TRUE(vt_kt_family(ifl, AF_INET6_FAMILY) != nullptr);
	struct iff_req freq = {};
	freq.af = 7;
	struct iff_config_arg fa = { &freq, ifl, nullptr, nullptr };
	KT_EXPECT_EQ(vpn_tun_iffconfig(dev, nullptr, IFR_ADD, &fa), EPROTONOSUPPORT);
	// a unit goes after its families
	KT_EXPECT_EQ(vpn_tun_iflconfig(dev, ifl, IFR_DELETE, nullptr), EISCONN);
	vt_kt_gone(ifl);
}

// On the master an add that carries cookie information is refused; on a
// replica an add without it is.
KTEST(VpnTunnel, CookieInformationIsTheMasters)
{
	arptest::make();
	struct ifd_t *dev = vt_kt_device("vt-1/0/1", 3102);
	KT_ASSERT_TRUE(dev != nullptr);
	struct if_obj_entry addi[3] = { { 4, 0, 21 }, { 4, 1, 21 }, { 4, 3, 4321 } };
	struct if_req_ctx ctx = {};
	ctx.addi = addi;
	ctx.addi_count = 3;
	ctx.addi_valid = 1;
	ctx.addi_type = IF_OBJ_IFL;
	struct ifl_t *ifl = nullptr;
	if_req_enter(&ctx);
	KT_EXPECT_EQ(vt_kt_unit(dev, 1, &ifl), EINVAL);
	if_req_leave();
	KT_EXPECT_TRUE(ifl == nullptr);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	KT_EXPECT_EQ(vt_kt_unit(dev, 1, &ifl), EINVAL);
	KT_EXPECT_TRUE(ifl == nullptr);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
}

// A family whose next hop cannot be made at the add (a replica whose
// request names no index for it) is still made, the failure logged; the
// first next-hop request then makes it.
KTEST(VpnTunnel, FamilyStandsWhenItsNextHopFails)
{
	arptest::make();
	struct ifd_t *dev = vt_kt_device("vt-1/0/2", 3103);
	KT_ASSERT_TRUE(dev != nullptr);
	struct ifl_t *ifl = nullptr;
	KT_ASSERT_EQ(vt_kt_unit(dev, 2, &ifl), 0);
	int klog = kt_klog_open();   // log() reaches the buffer while someone reads it
	KT_ASSERT_TRUE(klog >= 0);
	u_int seq = msgbufp->write_seq;
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	struct iff_t *f = vt_kt_family(ifl, AF_INET_FAMILY);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	char text[1024];
	kt_msgbuf_since(seq, text, sizeof(text));
	kt_klog_close(klog);
	KT_ASSERT_TRUE(f != nullptr);
	KT_EXPECT_TRUE(f->iff_nh == nullptr);
	KT_EXPECT_TRUE(strstr(text, "in_vt_iffconfig(): error Invalid argument during NH creation\n") != nullptr);
	struct rnh_t *nh = nullptr;
	struct rt_iff_nhreq_args a = {};
	a.type = RNH_UNICAST;
	a.out = &nh;
	KT_ASSERT_EQ(iffp_slot(f, IFFP_NHREQUEST)(f, &a, 0), 0);
	KT_EXPECT_TRUE(nh != nullptr && nh == f->iff_nh);
	a.type = RNH_LOCAL;
	KT_EXPECT_EQ(iffp_slot(f, IFFP_NHREQUEST)(f, &a, 0), EPFNOSUPPORT);
	vt_kt_gone(ifl);
}

// The MPLS family of a vt unit takes the device's MTU and no change; its
// rewrite is the unit's cookies, as the inet family's. So does the VPLS
// family, which needs its instance's table: its next hop is the
// pseudowire's once the route watcher has set one (none before).
KTEST(VpnTunnel, TheMplsFamily)
{
	arptest::make();
	struct ifd_t *dev = vt_kt_device("vt-1/0/3", 3104);
	KT_ASSERT_TRUE(dev != nullptr);
	dev->ifd_media.ifm_mtu = 9100;
	struct ifl_t *ifl = nullptr;
	KT_ASSERT_EQ(vt_kt_unit(dev, 0, &ifl), 0);
	struct iff_t *in = vt_kt_family(ifl, AF_INET_FAMILY);
	KT_ASSERT_TRUE(in != nullptr && in->iff_nh != nullptr);
	struct iff_t *mpls = vt_kt_family(ifl, 37);
	KT_ASSERT_TRUE(mpls != nullptr);
	KT_EXPECT_EQ(mpls->iff_mtu, 9100u);
	struct iff_req freq = {};
	freq.af = 37;
	freq.mtu = 1500;
	struct iff_config_arg fa = { &freq, ifl, nullptr, nullptr };
	KT_EXPECT_EQ(vpn_tun_iffconfig(dev, mpls, IFR_CHANGE, &fa), EOPNOTSUPP);
	KT_EXPECT_TRUE(fa.result == mpls);
	KT_EXPECT_EQ(mpls->iff_mtu, 9100u);
	uint8_t buf[8] = {}, want[8] = {};
	struct iff_rewrite_args ra = { in->iff_nh, buf, sizeof(buf) };
	KT_EXPECT_EQ(iffp_slot(mpls, IFFP_GETREWRITE)(mpls, &ra, 2), 4);
	struct iff_rewrite_args rb = { in->iff_nh, want, sizeof(want) };
	KT_EXPECT_EQ(iffp_slot(in, IFFP_GETREWRITE)(in, &rb, 2), 4);
	KT_EXPECT_EQ(memcmp(buf, want, 4), 0);
	freq.af = 50;
	struct iff_config_arg va = { &freq, ifl, nullptr, nullptr };
	KT_EXPECT_EQ(vpn_tun_iffconfig(dev, nullptr, IFR_ADD, &va), EINVAL);   // no instance
	KT_ASSERT_EQ(vpls_trunk_table_add(3105, "vt-vpls"), 0);
	freq.rtbid = 3105;
	KT_ASSERT_EQ(vpn_tun_iffconfig(dev, nullptr, IFR_ADD, &va), 0);
	struct iff_t *vpls = va.result;
	KT_ASSERT_TRUE(vpls != nullptr && vpls->iff_procs == &vpls_vt_iffprocs);
	KT_EXPECT_EQ(vpls->iff_mtu, 9100u);
	struct rt_iff_nhreq_args na = {};
	struct rnh_t *got = nullptr;
	na.type = RNH_UNICAST;
	na.out = &got;
	iff_proc_t nhreq = iffp_slot(vpls, IFFP_NHREQUEST);
	KT_ASSERT_TRUE(nhreq != nullptr);
	KT_EXPECT_EQ(nhreq(vpls, &na, 0), ENOENT);
	KT_EXPECT_TRUE(got == nullptr);
	na.selector = 3;
	KT_EXPECT_EQ(nhreq(vpls, &na, 0), EINVAL);
	na.selector = 7;
	struct vpls_iff_aux *aux = vpls_iff_aux_lookup(ifl->ifl_index);
	KT_ASSERT_TRUE(aux != nullptr);
	aux->viff_intf_nh = in->iff_nh;   // as the route watcher sets it
	KT_EXPECT_EQ(nhreq(vpls, &na, 0), 0);
	KT_EXPECT_TRUE(got == in->iff_nh);
	aux->viff_intf_nh = nullptr;
	uint8_t vbuf[8] = {};
	struct iff_rewrite_args rv = { vpls->iff_nh, vbuf, sizeof(vbuf) };
	KT_EXPECT_EQ(iffp_slot(vpls, IFFP_GETREWRITE)(vpls, &rv, 2), 4);
	KT_EXPECT_EQ(memcmp(vbuf, want, 4), 0);
	struct iff_config_arg vd = { nullptr, ifl, nullptr, nullptr };
	KT_EXPECT_EQ(vpn_tun_iffconfig(dev, vpls, IFR_DELETE, &vd), 0);
	KT_EXPECT_TRUE(vpls_iff_aux_lookup(ifl->ifl_index) == nullptr);
	vt_kt_gone(ifl);
}

// A frame the engines hand up for a unit index that is gone is dropped and
// counted on the device; the input answers 0. The device's input hook is
// the one the chassis transport calls.
KTEST(VpnTunnel, FramesForAGoneUnitAreDroppedAndCounted)
{
	arptest::make();
	struct ifd_t *dev = vt_kt_device("vt-1/3/0", 3131);
	KT_ASSERT_TRUE(dev != nullptr);
	KT_EXPECT_TRUE(dev->ifd_input == vpn_tun_iflinput);
	struct ifl_t *ifl = nullptr;
	KT_ASSERT_EQ(vt_kt_unit(dev, 0, &ifl), 0);
	auto *d = reinterpret_cast<struct vt_ifd *>(dev);
	const uint64_t before = d->in_drops;
	uint8_t frame[60] = { 0, 0, 0x5e, 0, 0x53, 1, 0, 0, 0x5e, 0, 0x53, 2, 0x08, 0x00 };
	struct mbuf *m = m_devget((char *)frame, sizeof(frame), 0, 0, nullptr);
	KT_ASSERT_TRUE(m != nullptr);
	m->m_pkthdr.rcvidx = 0x7ffffff0;
	KT_EXPECT_EQ(vpn_tun_iflinput(ifl, m), 0);
	KT_EXPECT_EQ(d->in_drops, before + 1);
	vt_kt_gone(ifl);
}

// The inet family's next hop carries the request's first word in its
// forwarding flags; a labelled request gets the label layer's next hop
// over it (with the word too), which slot 7 hands back to that layer.
KTEST(VpnTunnel, LabelledRequestsAndTheRequestsWord)
{
	arptest::make();
	struct ifd_t *dev = vt_kt_device("vt-1/0/3", 3104);
	KT_ASSERT_TRUE(dev != nullptr);
	struct ifl_t *ifl = nullptr;
	KT_ASSERT_EQ(vt_kt_unit(dev, 3, &ifl), 0);
	struct iff_t *f = vt_kt_family(ifl, AF_INET_FAMILY);
	KT_ASSERT_TRUE(f != nullptr && f->iff_nh != nullptr);
	uint8_t *pop = tagtest::request(TAG_OUTPUT_REMOVE, {});
	auto request = [&](const uint8_t *tag, uint32_t word, struct rnh_t **out) {
		struct rt_iff_nhreq_args a = {};
		a.type = RNH_UNICAST;
		a.value = word;
		a.tag = tag;
		a.out = out;
		return iffp_slot(f, IFFP_NHREQUEST)(f, &a, 0);
	};
	struct rnh_t *plain = nullptr, *lab = nullptr;
	KT_ASSERT_EQ(request(nullptr, 0x20, &plain), 0);
	KT_EXPECT_TRUE(plain == f->iff_nh);
	KT_EXPECT_EQ(plain->rnh_uflags & 0x20, 0x20u);
	KT_ASSERT_EQ(request(pop, 0x400, &lab), 0);
	KT_ASSERT_TRUE(lab != nullptr && lab != plain);
	KT_EXPECT_TRUE(rnh_has_valid_tag(lab));
	KT_EXPECT_EQ(lab->rnh_uflags & 0x400, 0x400u);
	KT_EXPECT_EQ(iffp_slot(f, IFFP_NHFREE)(f, lab, 0), 0);
	KT_EXPECT_TRUE(f->iff_nh == plain);
	vt_kt_gone(ifl);
	free(pop, M_TEMP);
}

// A change whose settable flags differ puts them in place of the whole
// set: a kept bit the family had does not survive; the same flags again
// change nothing. inet6's label-free next hop goes through its own slot 7.
KTEST(VpnTunnel, AChangeReplacesTheWholeFlagSet)
{
	arptest::make();
	struct ifd_t *dev = vt_kt_device("vt-1/0/3", 3104);
	KT_ASSERT_TRUE(dev != nullptr);
	struct ifl_t *ifl = nullptr;
	KT_ASSERT_EQ(vt_kt_unit(dev, 3, &ifl), 0);
	struct iff_t *f = vt_kt_family(ifl, AF_INET_FAMILY);
	KT_ASSERT_TRUE(f != nullptr);
	const uint64_t kept = iff_flags_kept(~0ull) & ~iff_flags_settable(~0ull);
	KT_ASSERT_TRUE(kept != 0);
	const uint64_t bit = kept & (0 - kept);
	f->iff_flags |= bit;
	struct iff_req freq = {};
	freq.af = AF_INET_FAMILY;
	freq.iff_flags = 0x8;
	struct iff_config_arg fa = { &freq, ifl, nullptr, nullptr };
	KT_ASSERT_EQ(vpn_tun_iffconfig(dev, f, IFR_CHANGE, &fa), 0);
	KT_EXPECT_EQ(f->iff_flags, iff_flags_settable(0x8));
	KT_EXPECT_EQ(f->iff_flags & bit, 0u);
	KT_ASSERT_EQ(vpn_tun_iffconfig(dev, f, IFR_CHANGE, &fa), 0);
	KT_EXPECT_EQ(f->iff_flags, iff_flags_settable(0x8));

	struct iff_t *f6 = vt_kt_family(ifl, AF_INET6_FAMILY);
	KT_ASSERT_TRUE(f6 != nullptr && f6->iff_nh != nullptr);
	KT_EXPECT_TRUE(iffp_slot(f6, IFFP_NHFREE) == in6_vt_nhfree);
	KT_EXPECT_EQ(in6_vt_nhfree(f6, f6->iff_nh, 0), 0);
	KT_EXPECT_TRUE(f6->iff_nh == nullptr);
	vt_kt_gone(ifl);
}
