// Services units inside the kernel (the board's product has no services
// interfaces: each test turns them on for its own time): PPP session
// units with their PPP part and link address, the services items of unit
// requests and point changes, the family items and the family hook's
// dispatch.
#include "platform/ztseries/sys/platform_props.h"
#include "schema/svcif.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_uppp.h"
#include "sys/net/tunnel/if_services.h"
#include "sys/netinet/in_services.h"
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/net/route/route.h"
#include "sys/net/if/if_family.h"
#include "sys/net/nexthop/rnh_service.h"
#include "sys/netinet/in_dfw.h"
#include "sys/netinet6/in6_dfw.h"
#include <initializer_list>
#include "sys/sys/mbuf.h"
#include "tests/sys/netinet/kt_svc_capture.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "tests/ktest.h"
#include "tests/sys/netpfe/ge_fixture.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace services_ktest {

// A services device on a platform with services interfaces.
struct sp_fixture {
	struct socket *so;
	uint8_t saved_flags;
	const char *dev;
	struct ifd_t *ifd = nullptr;
	explicit sp_fixture(const char *name, uint16_t porttype = 13)
	    : so(kt_rts_socket()), saved_flags(wpf->funcs->flags), dev(name)
	{
		ifmsgtest::setup();
		wpf->funcs->flags |= 0x2;
		if (pic_find(1, 2) == nullptr)
			pic_alloc(1, 2, sizeof(struct pic))->flags |= PIC_F_PRESENT;
		ifdev_msg_rec *d = ifmsgtest::ifd_rec(RTM_ADD, dev);
		d->media.ptr.get()->porttype = porttype;
		d->media.ptr.get()->fpc_slot = 1;
		d->media.ptr.get()->pic_slot = 2;
		ifmsgtest::send(so, RTS_TYPE_IFD, d);
		ifd = ifd_find(dev, (uint32_t)strlen(dev));
	}
	~sp_fixture()
	{
		if (ifd != nullptr)
			ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_DELETE, dev));
		wpf->funcs->flags = saved_flags;
		soclose(so);
	}
};

// One services item of up to four entries.
struct svc_item {
	services_config_info_rec cfg[4] = {};
	idl_ptr<services_config_info_rec> list[4];
	if_services_tlv_rec t = {};
	struct if_info_item item = {};
	svc_item() { item = { IFTLV_TYPE_SERVICES_T, &t, 4, sizeof(t) }; }
	services_config_info_rec &add(uint32_t sel)
	{
		const uint32_t i = t.configs.count++;
		cfg[i].sel = sel;
		list[i].set(&cfg[i]);
		t.configs.ptr.set(list);
		return cfg[i];
	}
	// an entry the list names but that is not there
	void add_missing()
	{
		t.configs.count++;
		t.configs.ptr.set(list);
	}
};

struct unit_req {
	struct ifd_req req = {};
	struct ifl_req lr = {};
	struct ifl_config_arg arg = {};
	unit_req(uint32_t unit, uint32_t flags, const struct if_info_item *items = nullptr, uint32_t n = 0)
	{
		lr.unit = unit;
		lr.ifl_flags = flags;
		req.items = items;
		req.nitems = n;
		arg = { &req, &lr, nullptr };
	}
};

services_config_info_rec &magic(svc_item &s, uint16_t ppp_mtu)
{
	services_config_info_rec &c = s.add(IFTLV_SERVICES_IFL_MAGIC);
	c.u.services_ifl_magic.local_mnum = 0x11223344;
	c.u.services_ifl_magic.peer_magic = 0x55667788;
	c.u.services_ifl_magic.echo_interval = 10;
	c.u.services_ifl_magic.echo_retries = 0x103;
	c.u.services_ifl_magic.pfe_distka_flags = 0x6;
	c.u.services_ifl_magic.ppp_mtu = ppp_mtu;
	return c;
}

services_config_info_rec &l2tp(svc_item &s, uint8_t state)
{
	services_config_info_rec &c = s.add(IFTLV_L2TP_INFO);
	auto &l = c.u.services_ifl_l2tp_info;
	l.tunnel_id = 40;
	l.session_id = 7;
	l.src_addr = 0xc0000201;
	l.dst_addr = 0xc6336407;
	l.src_port = 1701;
	l.dst_port = 1702;
	l.table_index = 3;
	l.link_up = state;
	l.attr12 = 1;
	return c;
}

} // namespace services_ktest

using namespace services_ktest;

// A PPP session unit starts with its link down, a PPP part and the default
// link address; a link address of another length or type is refused with
// its log line and nothing made. The add's services items are applied:
// the magic entry's fields and an L2TP entry whose state brings the link
// up.
KTEST(IfServices, APppSessionUnitsAddWithItsItems)
{
	sp_fixture fx("sp-1/2/0");
	KT_ASSERT_TRUE(fx.ifd != nullptr);
	mtx_lock(&Giant);
	uint8_t bad[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 3 };   // an Ethernet one
	unit_req r0(5, SVC_IFL_PPP_SESSION);
	r0.lr.lladdr = bad;
	int e = 0;
	const char *log = getest::logged([&] { e = services_iflconfig(fx.ifd, nullptr, IFR_ADD, &r0.arg); });
	KT_EXPECT_EQ(e, EINVAL);
	KT_EXPECT_TRUE(r0.arg.result == nullptr);
	KT_EXPECT_TRUE(ifl_find(fx.ifd, 5) == nullptr);
	KT_EXPECT_TRUE(strstr(log, "sp-1/2/0: sdl address length 3 is invalid") != nullptr);

	unit_req r1(5, SVC_IFL_PPP_SESSION);
	KT_ASSERT_EQ(services_iflconfig(fx.ifd, nullptr, IFR_ADD, &r1.arg), 0);
	struct services_ifl *u = services_unit(r1.arg.result);
	KT_ASSERT_TRUE(u != nullptr);
	KT_EXPECT_EQ(u->ifl.ifl_flags & IFF_LINKDOWN, IFF_LINKDOWN);
	KT_EXPECT_TRUE(uppp_ifl_of(&u->ifl) != nullptr);
	KT_ASSERT_TRUE(u->svc_lladdr != nullptr);
	KT_EXPECT_EQ(u->svc_lladdr[0], 18);
	KT_EXPECT_EQ(u->svc_lladdr[8], 23);

	svc_item s;
	magic(s, 1460);
	l2tp(s, 1);
	unit_req r2(6, SVC_IFL_PPP_SESSION, &s.item, 1);
	KT_ASSERT_EQ(services_iflconfig(fx.ifd, nullptr, IFR_ADD, &r2.arg), 0);
	struct services_ifl *v = services_unit(r2.arg.result);
	KT_ASSERT_TRUE(v != nullptr);
	KT_EXPECT_EQ(v->svc_local_magic, 0x11223344u);
	KT_EXPECT_EQ(v->svc_peer_magic, 0x55667788u);
	KT_EXPECT_EQ(v->svc_echo_interval, 10);
	KT_EXPECT_EQ(v->svc_echo_retries, 3);
	KT_EXPECT_EQ(v->svc_distka_flags, 6);
	KT_EXPECT_EQ(v->svc_ppp_mtu, 1460);
	KT_EXPECT_EQ(v->svc_l2tp.tunnel_id, 40);
	KT_EXPECT_EQ(v->svc_l2tp.session_id, 7);
	KT_EXPECT_EQ(v->svc_l2tp.local_addr, 0xc0000201u);
	KT_EXPECT_EQ(v->svc_l2tp.remote_port, 1702);
	KT_EXPECT_EQ(v->svc_l2tp.rtb_index, 3);
	KT_EXPECT_EQ(v->svc_l2tp_state, 1);
	KT_EXPECT_EQ(v->svc_session_flags, SVC_SF_L2TP_FLAG | SVC_SF_EXTRA);
	KT_EXPECT_EQ(v->ifl.ifl_flags & IFF_LINKDOWN, 0u);

	unit_req del(0, 0);
	KT_EXPECT_EQ(services_iflconfig(fx.ifd, &u->ifl, IFR_DELETE, &del.arg), 0);
	KT_EXPECT_EQ(services_iflconfig(fx.ifd, &v->ifl, IFR_DELETE, &del.arg), 0);
	mtx_unlock(&Giant);
}

// A change's services items apply on a point change (on the master, the
// only way they are taken); an L2TP entry with state 0 takes the link
// down again; an L2TP or multilink entry on a unit that is no PPP session
// is logged and passed over, the walk going on; a missing entry is
// skipped. A point-change item is applied the same way. A change with no
// request at all keeps its flag change and fails.
KTEST(IfServices, AChangesItemsAndPointChanges)
{
	sp_fixture fx("sp-1/2/1");
	KT_ASSERT_TRUE(fx.ifd != nullptr);
	mtx_lock(&Giant);
	unit_req a(8, SVC_IFL_PPP_SESSION);
	KT_ASSERT_EQ(services_iflconfig(fx.ifd, nullptr, IFR_ADD, &a.arg), 0);
	struct services_ifl *u = services_unit(a.arg.result);
	KT_ASSERT_TRUE(u != nullptr);
	unit_req b(9, 0);
	KT_ASSERT_EQ(services_iflconfig(fx.ifd, nullptr, IFR_ADD, &b.arg), 0);
	struct services_ifl *plain = services_unit(b.arg.result);
	KT_ASSERT_TRUE(plain != nullptr);

	svc_item up;
	l2tp(up, 1);
	unit_req c1(8, SVC_IFL_PPP_SESSION, &up.item, 1);
	KT_EXPECT_EQ(services_iflconfig(fx.ifd, &u->ifl, IFR_CHANGE, &c1.arg), 0);
	KT_EXPECT_EQ(u->svc_l2tp_state, 0);   // not a point change: not taken
	c1.lr.flags = IFLR_F_POINTCHANGE;
	KT_EXPECT_EQ(services_iflconfig(fx.ifd, &u->ifl, IFR_CHANGE, &c1.arg), 0);
	KT_EXPECT_EQ(u->svc_l2tp_state, 1);
	KT_EXPECT_EQ(u->ifl.ifl_flags & IFF_LINKDOWN, 0u);

	svc_item down;
	down.add_missing();
	l2tp(down, 0);
	uint32_t changes = 0;
	KT_EXPECT_EQ(services_ifl_pointchange_tlv(&u->ifl, &down.item, &changes), 0);
	KT_EXPECT_EQ(u->svc_l2tp_state, 0);
	KT_EXPECT_EQ(u->ifl.ifl_flags & IFF_LINKDOWN, IFF_LINKDOWN);

	svc_item mixed;
	l2tp(mixed, 1);
	mixed.add(IFTLV_SERVICES_IFL_MLPPP_INFO).u.services_ifl_mlppp_info.rem_mrru = 1500;
	magic(mixed, 1400);
	changes = 0;
	const char *log = getest::logged([&] {
		KT_EXPECT_EQ(services_ifl_pointchange_tlv(&plain->ifl, &mixed.item, &changes), 0);
	});
	KT_EXPECT_TRUE(strstr(log, "services_ifl_change_tlvs: L2TP_INFO not valid for sp-1/2/1.9") != nullptr);
	KT_EXPECT_TRUE(strstr(log, "services_ifl_change_tlvs: MLPPP_INFO not valid for sp-1/2/1.9") != nullptr);
	KT_EXPECT_EQ(plain->svc_l2tp_state, 0);
	KT_EXPECT_EQ(plain->svc_ppp_mtu, 1400);
	KT_EXPECT_EQ(changes, 0u);
	// on a session the multilink entry is kept and counts as a change
	changes = 0;
	KT_EXPECT_EQ(services_ifl_pointchange_tlv(&u->ifl, &mixed.item, &changes), 0);
	KT_EXPECT_EQ(uppp_ifl_of(&u->ifl)->remote_mrru, 1500);
	KT_EXPECT_EQ(changes, 0x10u);

	struct ifl_req lr = {};
	lr.unit = 9;
	lr.ifl_flags = 0x4;
	struct ifl_config_arg noreq = { nullptr, &lr, nullptr };
	KT_EXPECT_EQ(services_iflconfig(fx.ifd, &plain->ifl, IFR_CHANGE, &noreq), EINVAL);
	KT_EXPECT_EQ(plain->ifl.ifl_flags & 0x4u, 0x4u);

	unit_req del(0, 0);
	KT_EXPECT_EQ(services_iflconfig(fx.ifd, &u->ifl, IFR_DELETE, &del.arg), 0);
	KT_EXPECT_EQ(services_iflconfig(fx.ifd, &plain->ifl, IFR_DELETE, &del.arg), 0);
	mtx_unlock(&Giant);
}

// The family items: hard-down cleared gives the family the session's PPP
// MTU; the family hook refuses the families whose code or driver is not
// here, and the multilink family on a unit that is no multilink link.
KTEST(IfServices, FamilyItemsAndTheFamilyHook)
{
	sp_fixture fx("sp-1/2/2");
	KT_ASSERT_TRUE(fx.ifd != nullptr);
	svc_item s;
	magic(s, 1400);
	unit_req a(3, SVC_IFL_PPP_SESSION, &s.item, 1);
	mtx_lock(&Giant);
	KT_ASSERT_EQ(services_iflconfig(fx.ifd, nullptr, IFR_ADD, &a.arg), 0);
	struct ifl_t *ifl = a.arg.result;
	KT_ASSERT_TRUE(ifl != nullptr);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(ifmsgtest::send(fx.so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_ADD, ifl->ifl_index, 2)), 0);
	struct iff_t *iff = iff_find(ifl, 2);
	KT_ASSERT_TRUE(iff != nullptr);
	mtx_lock(&Giant);
	iff->iff_flags |= SVC_IFF_HARDDOWN;
	svc_item f;
	services_config_info_rec &c = f.add(SVC_CFG_IFF_FLAGS);
	c.u.services_iff_flags.mask = SVC_IFF_HARDDOWN;
	c.u.services_iff_flags.value = 0;
	uint32_t changes = 0;
	KT_EXPECT_EQ(services_iff_change_tlvs(ifl, iff, &f.item, &changes), 0);
	KT_EXPECT_EQ(changes, 0x2u);
	KT_EXPECT_EQ(iff->iff_flags & SVC_IFF_HARDDOWN, 0u);
	KT_EXPECT_EQ(iff->iff_mtu, 1400u);

	const uint8_t refused[] = { 62, 72, 99 };
	for (uint8_t af : refused) {
		struct iff_req fr = {};
		fr.af = af;
		struct iff_config_arg fa = { &fr, ifl, nullptr, nullptr };
		KT_EXPECT_EQ(services_iffconfig(fx.ifd, nullptr, IFR_ADD, &fa), EPFNOSUPPORT);
		KT_EXPECT_TRUE(fa.result == nullptr);
	}
	struct iff_req fr = {};
	fr.af = 43;
	struct iff_config_arg fa = { &fr, ifl, nullptr, nullptr };
	int e = 0;
	const char *log = getest::logged([&] { e = services_iffconfig(fx.ifd, nullptr, IFR_ADD, &fa); });
	KT_EXPECT_EQ(e, EINVAL);
	KT_EXPECT_TRUE(strstr(log, "ml_services_iffconfig: IFL sp-1/2/2.3 is not MLLNS link") != nullptr);
	mtx_unlock(&Giant);
	ifmsgtest::send(fx.so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_DELETE, ifl->ifl_index, 2));
	ifmsgtest::send(fx.so, RTS_TYPE_IFL, ifmsgtest::ifl_rec(RTM_DELETE, fx.dev, 3));
}

namespace services_ktest {

using svctest::ip4;

bool ip_sum_ok(const uint8_t *ip)
{
	uint32_t sum = 0;
	for (int i = 0; i < 20; i += 2)
		sum += (uint32_t)ip[i] << 8 | ip[i + 1];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return sum == 0xffff;
}

// A services unit with its IPv4 and IPv6 families, made through the
// routing socket; the device's output captured while it lives.
struct svc_unit {
	sp_fixture &fx;
	uint32_t unit;
	struct ifl_t *ifl = nullptr;
	struct iff_t *in = nullptr, *in6 = nullptr;
	int (*was)(struct ifd_t *, struct mbuf *);
	svc_unit(sp_fixture &f, uint32_t u) : fx(f), unit(u), was(f.ifd->ifd_output)
	{
		uint32_t idx = ifmsgtest::add_unit(fx.so, fx.dev, unit);
		ifl = idx != 0 ? ifl_get_by_index(idx) : nullptr;
		if (ifl == nullptr)
			return;
		ifmsgtest::send(fx.so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_ADD, idx, 2));
		ifmsgtest::send(fx.so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_ADD, idx, 28));
		in = iff_find(ifl, 2);
		in6 = iff_find(ifl, 28);
		// units other than 0 get their next hop when asked
		for (struct iff_t *f : { in, in6 }) {
			if (f == nullptr || f->iff_nh != nullptr || unit == SVC_CTL_UNIT)
				continue;
			struct rnh_t *out = nullptr;
			struct rt_iff_nhreq_args r = {};
			r.type = RNH_UNICAST;
			r.out = &out;
			(void)f->iff_procs->slot[IFFP_NHREQUEST](f, &r, 0);
		}
		fx.ifd->ifd_output = svctest::capture;
		fx.ifd->ifd_flags &= ~0xbu;
		ifl->ifl_flags &= ~0x3u;
	}
	~svc_unit()
	{
		svctest::clear();
		fx.ifd->ifd_output = was;
		if (ifl == nullptr)
			return;
		const uint32_t idx = ifl->ifl_index;
		ifmsgtest::send(fx.so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_DELETE, idx, 28));
		ifmsgtest::send(fx.so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_DELETE, idx, 2));
		ifmsgtest::send(fx.so, RTS_TYPE_IFL, ifmsgtest::ifl_rec(RTM_DELETE, fx.dev, unit));
	}
};

int hdr_of(struct iff_t *f, uint8_t *b, bool v6)
{
	uint32_t len = 0;
	const int e = v6 ? in6_services_setrewrite(nullptr, f, b, &len, nullptr) : in_services_setrewrite(nullptr, f, b, &len, nullptr);
	return e != 0 ? -1 : (int)len;
}

} // namespace services_ktest

// The services headers of a cookie-less unit: unit 5 on device type 55;
// the control unit on an ordinary device, IPv4 and IPv6; unit 5 of IPv6.
KTEST(IfServices, TheServicesHeaders)
{
	sp_fixture fx("sp-1/2/3");
	KT_ASSERT_TRUE(fx.ifd != nullptr);
	svc_unit u5(fx, 5), uc(fx, SVC_CTL_UNIT);
	KT_ASSERT_TRUE(u5.in != nullptr && u5.in6 != nullptr && uc.in != nullptr && uc.in6 != nullptr);
	uint8_t b[12];
	const uint8_t ctl4[8] = { 0x40, 0xb2, 0, 0, 0x30, 0, 0, 0 }, ctl6[8] = { 0x40, 0xb0, 0, 0, 0, 0, 0, 0 };
	KT_EXPECT_EQ(hdr_of(uc.in, b, false), 8);
	KT_EXPECT_EQ(memcmp(b, ctl4, 8), 0);
	KT_EXPECT_EQ(hdr_of(uc.in6, b, true), 8);
	KT_EXPECT_EQ(memcmp(b, ctl6, 8), 0);
	const uint8_t five6[8] = { 0x40, 0x82, 0, 5, 0, 0x40, 0, 0 };
	KT_EXPECT_EQ(hdr_of(u5.in6, b, true), 8);
	KT_EXPECT_EQ(memcmp(b, five6, 8), 0);
	const uint16_t type = fx.ifd->ifd_media.ifm_type;
	fx.ifd->ifd_media.ifm_type = 55;
	const uint8_t t55[8] = { 0x48, 0x82, 0, 5, 0, 0x40, 0, 0 };
	KT_EXPECT_EQ(hdr_of(u5.in, b, false), 8);
	KT_EXPECT_EQ(memcmp(b, t55, 8), 0);
	fx.ifd->ifd_media.ifm_type = type;
	// The engines' rewrite of the IPv6 family's next hop is the same header.
	KT_ASSERT_TRUE(u5.in6->iff_nh != nullptr);
	uint8_t r[16] = {};
	struct iff_rewrite_args a = { u5.in6->iff_nh, r, sizeof(r) };
	KT_EXPECT_EQ(u5.in6->iff_procs->slot[IFFP_GETREWRITE](u5.in6, &a, 2), 8);
	KT_EXPECT_EQ(memcmp(r, five6, 8), 0);
	KT_EXPECT_EQ(u5.in6->iff_procs->slot[IFFP_GETREWRITE](u5.in6, &a, 3), 0);
}

// Output with the services header: the unit index merged into bytes 4-7,
// the unit's number as tag stepping the TTL (its checksum redone) unless it
// is 255; the control unit's packets flagged; the multicast slot the same.
KTEST(IfServices, TheServicesOutput)
{
	sp_fixture fx("sp-1/2/4");
	KT_ASSERT_TRUE(fx.ifd != nullptr);
	svc_unit u5(fx, 5), uc(fx, SVC_CTL_UNIT);
	KT_ASSERT_TRUE(u5.in != nullptr && u5.in->iff_nh != nullptr && uc.in != nullptr);
	struct rnh_t *nh = u5.in->iff_nh;
	const uint32_t idx = u5.ifl->ifl_index;
	KT_ASSERT_EQ(nh->rnh_output(nh, ip4(100, 64), 0), 0);
	KT_ASSERT_EQ(svctest::nsent, 1);
	uint8_t b[28];
	KT_EXPECT_EQ(svctest::sent[0]->m_pkthdr.len, 108);
	m_copydata(svctest::sent[0], 0, 28, b);
	const uint8_t want[8] = { 0x40, 0xe2, 0, 5, (uint8_t)(idx >> 24), (uint8_t)(0x40 | ((idx >> 16) & 0x3f)), 0, 0 };
	KT_EXPECT_EQ(memcmp(b, want, 4), 0);
	KT_EXPECT_EQ(be32dec(b + 4), 0x00400000u | idx);
	KT_EXPECT_EQ(b[8 + 8], 65);
	KT_EXPECT_TRUE(ip_sum_ok(b + 8));
	KT_EXPECT_EQ(svctest::sent[0]->m_pkthdr.fwdidx, idx);
	svctest::clear();
	KT_ASSERT_EQ(nh->rnh_output(nh, ip4(60, 255), 0), 0);
	KT_ASSERT_EQ(svctest::nsent, 1);
	m_copydata(svctest::sent[0], 0, 28, b);
	KT_EXPECT_EQ(b[8 + 8], 255);
	svctest::clear();
	// the family MTU splits it, each fragment with the header
	u5.in->iff_mtu = 576;
	KT_ASSERT_EQ(nh->rnh_output(nh, ip4(1400, 64), 0), 0);
	KT_ASSERT_TRUE(svctest::nsent >= 3);
	for (int i = 0; i < svctest::nsent; i++) {
		m_copydata(svctest::sent[i], 0, 8, b);
		KT_EXPECT_EQ(b[0], 0x40);
		KT_EXPECT_EQ(be32dec(b + 4), 0x00400000u | idx);
	}
	svctest::clear();
	struct iffp_moutput_args ma = { ip4(60, 64), nullptr };
	KT_ASSERT_EQ(uc.in->iff_procs->slot[IFFP_MOUTPUT](uc.in, &ma, 0), 0);
	KT_ASSERT_EQ(svctest::nsent, 1);
	KT_EXPECT_EQ(svctest::sent[0]->m_flags & 0x100030u, 0x100030u);
	m_copydata(svctest::sent[0], 0, 8, b);
	KT_EXPECT_EQ(b[1], 0xb2);
	svctest::clear();
	// a dropping device counts and refuses
	fx.ifd->ifd_flags |= 0x200;
	KT_EXPECT_EQ(nh->rnh_output(nh, ip4(60, 64), 0), ENOBUFS);
	fx.ifd->ifd_flags &= ~0x200u;
	KT_EXPECT_EQ(svctest::nsent, 0);
}

// On a platform of flow-monitoring cards a device of type 72 takes the
// flow-monitoring header: unit 7 without cookie, the unit index in its low
// 20 bits at send time; on a card of type 2645 a plain packet leaves bare
// and a multicast one behind the 12-byte pre-header.
KTEST(IfServices, TheFlowMonitoringHeaderAndOutput)
{
	sp_fixture fx("sp-1/2/5");
	KT_ASSERT_TRUE(fx.ifd != nullptr);
	svc_unit u7(fx, 7);
	KT_ASSERT_TRUE(u7.in != nullptr && u7.in->iff_nh != nullptr);
	const uint16_t type = fx.ifd->ifd_media.ifm_type;
	fx.ifd->ifd_media.ifm_type = 72;
	in_services_platform_flag = 1;
	uint8_t b[40] = {};
	uint32_t len = 0;
	in_services_wfm_setrewrite(nullptr, u7.in, b, &len, nullptr);
	const uint8_t want[12] = { 0x40, 0x83, 0x2c, 0x02, 0x00, 0x10, 0, 0, 0, 0, 0, 7 };
	KT_EXPECT_EQ(len, 12u);
	KT_EXPECT_EQ(memcmp(b, want, 12), 0);
	uint8_t r[24] = {};
	struct iff_rewrite_args a = { u7.in->iff_nh, r, sizeof(r) };
	KT_EXPECT_EQ(u7.in->iff_procs->slot[IFFP_GETREWRITE](u7.in, &a, 2), 12);
	KT_EXPECT_EQ(memcmp(r, want, 12), 0);

	struct rnh_t *nh = u7.in->iff_nh;
	const uint32_t idx = u7.ifl->ifl_index;
	KT_ASSERT_EQ(nh->rnh_output(nh, ip4(60, 64), 0), 0);
	KT_ASSERT_EQ(svctest::nsent, 1);
	m_copydata(svctest::sent[0], 0, 32, b);
	KT_EXPECT_EQ(memcmp(b, want, 4), 0);
	KT_EXPECT_EQ(be32dec(b + 4), 0x00100000u | (idx & 0xfffff));
	KT_EXPECT_EQ(b[12 + 8], 65);   // match kind 3 steps the TTL
	svctest::clear();

	struct pic card = {};
	card.pic_type_id = 2645;
	struct pic *pic_was = fx.ifd->ifd_pic;
	fx.ifd->ifd_pic = &card;
	KT_ASSERT_EQ(nh->rnh_output(nh, ip4(60, 64), 0), 0);
	KT_ASSERT_EQ(svctest::nsent, 1);
	KT_EXPECT_EQ(svctest::sent[0]->m_pkthdr.len, 60);
	KT_EXPECT_EQ(svctest::sent[0]->m_flags & 0x400u, 0x400u);
	svctest::clear();
	struct mbuf *mc = ip4(60, 64);
	mtod(mc, uint8_t *)[16] = 0xe0;
	KT_ASSERT_EQ(nh->rnh_output(nh, mc, 0), 0);
	KT_ASSERT_EQ(svctest::nsent, 1);
	KT_EXPECT_EQ(svctest::sent[0]->m_pkthdr.len, 60 + 24);
	m_copydata(svctest::sent[0], 0, 16, b);
	const uint8_t pre[4] = { 0x00, 0x02, 0x60, 0x00 };
	KT_EXPECT_EQ(memcmp(b, pre, 4), 0);
	KT_EXPECT_EQ(memcmp(b + 12, want, 4), 0);
	svctest::clear();
	fx.ifd->ifd_pic = pic_was;
	in_services_platform_flag = 0;
	fx.ifd->ifd_media.ifm_type = type;
}

// An L2TP session unit's own packet come back to it is dropped, never
// wrapped again.
KTEST(IfServices, AnL2tpSessionsOwnPacketIsNotWrappedAgain)
{
	sp_fixture fx("sp-1/2/6");
	KT_ASSERT_TRUE(fx.ifd != nullptr);
	mtx_lock(&Giant);
	unit_req a(4, SVC_IFL_PPP_SESSION);
	KT_ASSERT_EQ(services_iflconfig(fx.ifd, nullptr, IFR_ADD, &a.arg), 0);
	struct services_ifl *u = services_unit(a.arg.result);
	KT_ASSERT_TRUE(u != nullptr);
	u->svc_l2tp = { 7, 40, 0xc0000201, 0xc6336407, 1701, 1702, 0 };
	struct mbuf *m = ip4(60, 64);
	uint8_t *p = mtod(m, uint8_t *);
	be32enc(p + 16, 0xc6336407);
	uint8_t udp[4];
	be16enc(udp, 1701);
	be16enc(udp + 2, 1702);
	m_copyback(m, 20, 4, udp);
	m = m_pullup(m, 40);
	KT_ASSERT_TRUE(m != nullptr);
	int e = 0;
	const char *log = getest::logged([&] { e = l2tp_output(m, &u->ifl, nullptr); });
	KT_EXPECT_EQ(e, -1);
	KT_EXPECT_TRUE(strstr(log, "Dropping recursive pkt on ifl") != nullptr);
	unit_req del(0, 0);
	KT_EXPECT_EQ(services_iflconfig(fx.ifd, &u->ifl, IFR_DELETE, &del.arg), 0);
	mtx_unlock(&Giant);
}

namespace services_ktest {

// A firewall engine whose one filter (7) gives the verdict set, with a
// redirect to the service named.
struct dfw_filter svc_filter;
struct dph svc_image;
int svc_verdict;
struct dfw_ri_out svc_ri;
const char svc_name[RNH_SERVICE_NAME] = "no-such-service";

const struct dfw_filter *svc_lookup(uint32_t index) { return index == 7 ? &svc_filter : nullptr; }

int svc_match(uint32_t, struct dph *, int, const uint8_t *, int, const struct dfw_summary *, dfw_police_t, dfw_alert_t,
    dfw_dialer_t, struct iff_t *, void *redirect, int, struct dfw_result *r)
{
	*r = { 0, 0, -1, -1 };
	if (redirect != nullptr)
		memcpy(redirect, &svc_ri, sizeof(svc_ri));
	return svc_verdict;
}

const struct dfw_engine_ops svc_engine = { svc_lookup, svc_match };

// A family's filter list of one service-filter term (filter 7).
struct svc_list {
	uint8_t bytes[IFF_FILTERS_HDR + sizeof(struct iff_filter_entry)] = {};
	svc_list()
	{
		const uint16_t n = 1;
		memcpy(bytes, &n, sizeof(n));
		auto *e = reinterpret_cast<struct iff_filter_entry *>(bytes + IFF_FILTERS_HDR);
		e->kind = 141;
		e->value = 7;
	}
};

struct mbuf *ip6(int payload)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 40 + payload;
	uint8_t *p = mtod(m, uint8_t *);
	memset(p, 0, (size_t)m->m_len);
	p[0] = 0x60;
	be16enc(p + 4, (uint16_t)payload);
	p[6] = 17;
	p[7] = 64;
	p[8] = 0x20, p[9] = 0x01, p[10] = 0x0d, p[11] = 0xb8, p[23] = 2;
	p[24] = 0x20, p[25] = 0x01, p[26] = 0x0d, p[27] = 0xb8, p[39] = 1;
	return m;
}

} // namespace services_ktest

// The output checks' service-filter terms: no match lets the packet on
// with the position past the term; a redirect to a service that is not
// there frees the packet (1), and the IPv6 output features then report it
// gone; an IPv4 packet carrying the service tag to 255.255.255.255 passes
// whatever the filter says.
KTEST(IfServices, TheOutputChecksServiceTerms)
{
	sp_fixture fx("sp-1/2/7");
	KT_ASSERT_TRUE(fx.ifd != nullptr);
	svc_unit u(fx, 0);
	KT_ASSERT_TRUE(u.in != nullptr && u.in6 != nullptr);
	const struct dfw_engine_ops *was = dfw_engine;
	dfw_engine = &svc_engine;
	svc_image.dph_version = 0x10;
	svc_filter.image = &svc_image;
	svc_filter.index = 7;
	svc_list l4, l6;
	void *f4 = u.in->iff_filters, *f6 = u.in6->iff_filters;
	u.in->iff_filters = l4.bytes;
	u.in6->iff_filters = l6.bytes;
	svc_ri = { SVC_RI_SERVICE, {}, reinterpret_cast<const uint8_t *>(svc_name) };

	struct rnh_t *out = nullptr;
	uint16_t pos = 0;
	svc_verdict = DFW_V_ACCEPT;
	struct mbuf *m = ip4(60, 64);
	KT_EXPECT_EQ(in_services_output_check(u.in, m, &out, &pos), 0);
	KT_EXPECT_EQ(pos, 1);
	KT_EXPECT_TRUE(out == nullptr);
	m_freem(m);

	svc_verdict = DFW_V_RI;
	pos = 0;
	KT_EXPECT_EQ(in_services_output_check(u.in, ip4(60, 64), &out, &pos), 1);
	KT_EXPECT_TRUE(out == nullptr);
	pos = 0;
	KT_EXPECT_EQ(in6_services_output_check(u.in6, ip6(20), &out, &pos), 1);
	uint8_t consumed = 0;
	KT_EXPECT_EQ(ip6_output_features(u.in6, ip6(20), 0, &consumed), 1);
	KT_EXPECT_EQ(consumed, 0);

	m = ip4(60, 64);
	be32enc(mtod(m, uint8_t *) + 16, 0xffffffffu);
	struct m_tag *t = m_tag_alloc(MTAG_ABI_COMPAT, 60, 4, M_NOWAIT);
	KT_ASSERT_TRUE(t != nullptr);
	m_tag_prepend(m, t);
	pos = 0;
	KT_EXPECT_EQ(in_services_output_check(u.in, m, &out, &pos), 0);
	m_freem(m);

	u.in->iff_filters = f4;
	u.in6->iff_filters = f6;
	dfw_engine = was;
}

// A port-type-102 device moving to high availability: a family add marks
// it switching, after which the redundant and aggregated families are
// refused with their log lines; once its driver clears the marks they go
// to their drivers' hooks (none here).
KTEST(IfServices, TransientMarksOfAHighAvailabilityDevice)
{
	sp_fixture fx("sp-1/2/8", 102);
	KT_ASSERT_TRUE(fx.ifd != nullptr);
	svc_unit u(fx, 0);
	KT_ASSERT_TRUE(u.in != nullptr);
	struct services_ifd *sd = services_ifd_of(fx.ifd);
	KT_ASSERT_TRUE(sd != nullptr);
	KT_EXPECT_EQ(sd->svc_transient, SVC_IFD_SWITCHING);
	services_ifd_set_transient(fx.ifd, SVC_IFD_SWITCHING | SVC_IFD_MAYBE_TRANSIENT);
	mtx_lock(&Giant);
	for (uint8_t af : { (uint8_t)62, (uint8_t)72 }) {
		struct iff_req fr = {};
		fr.af = af;
		struct iff_config_arg fa = { &fr, u.ifl, nullptr, nullptr };
		int e = 0;
		const char *log = getest::logged([&] { e = services_iffconfig(fx.ifd, nullptr, IFR_ADD, &fa); });
		KT_EXPECT_EQ(e, EINVAL);
		KT_EXPECT_TRUE(strstr(log, "ifd sp-1/2/8 is in trasient state (switching to HA) rejecting iff config") != nullptr);
		KT_EXPECT_EQ(strstr(log, "ifd sp-1/2/8 may be in transient state rejecting iff config") != nullptr, af == 72);
	}
	services_ifd_set_transient(fx.ifd, 0);
	struct iff_req fr = {};
	fr.af = 62;
	struct iff_config_arg fa = { &fr, u.ifl, nullptr, nullptr };
	KT_EXPECT_EQ(services_iffconfig(fx.ifd, nullptr, IFR_ADD, &fa), EPFNOSUPPORT);
	mtx_unlock(&Giant);
}

// An L2TP session unit (port type 146): its IPv4 family starts down on
// the master; a request of value 0x8 gives the network-server next hop
// that hands the session's packets back to IPv4 input, the same one each
// time; the unnumbered next hop stays apart; a label request without the
// label layer is refused, nothing kept.
KTEST(IfServices, AnL2tpSessionsNetworkServerNextHop)
{
	sp_fixture fx("sp-1/2/9", 146);
	KT_ASSERT_TRUE(fx.ifd != nullptr);
	mtx_lock(&Giant);
	unit_req a(3, SVC_IFL_PPP_SESSION);
	KT_ASSERT_EQ(services_iflconfig(fx.ifd, nullptr, IFR_ADD, &a.arg), 0);
	struct ifl_t *ifl = a.arg.result;
	KT_ASSERT_TRUE(ifl != nullptr);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(ifmsgtest::send(fx.so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_ADD, ifl->ifl_index, 2)), 0);
	struct iff_t *f = iff_find(ifl, 2);
	KT_ASSERT_TRUE(f != nullptr);
	KT_EXPECT_EQ(f->iff_flags & 0x4u, 0x4u);
	iff_proc_t req = f->iff_procs->slot[IFFP_NHREQUEST];
	struct rnh_t *lns = nullptr, *again = nullptr, *plain = nullptr;
	struct rt_iff_nhreq_args r = {};
	r.type = RNH_UNICAST;
	r.nh_flags = 0x8;
	r.out = &lns;
	KT_ASSERT_EQ(req(f, &r, 0), 0);
	KT_ASSERT_TRUE(lns != nullptr);
	KT_EXPECT_TRUE(lns->rnh_output == ip_input);
	KT_EXPECT_EQ(lns->rnh_flags & 0xcu, 0xcu);
	KT_EXPECT_EQ(lns->rnh_pfe, 1);
	r.out = &again;
	KT_ASSERT_EQ(req(f, &r, 0), 0);
	KT_EXPECT_TRUE(again == lns);
	r.nh_flags = 0;
	r.out = &plain;
	KT_ASSERT_EQ(req(f, &r, 0), 0);
	KT_ASSERT_TRUE(plain != nullptr && plain != lns && plain == f->iff_nh);
	// a label request of more labels than the label layer pushes:
	// refused, the plain next hop kept
	uint8_t label[RNH_TAG_SIZE] = {};
	label[RNH_TAG_COUNTS] = 0x0f;
	r.tag = label;
	struct rnh_t *labelled = plain;
	r.out = &labelled;
	KT_EXPECT_EQ(req(f, &r, 0), EINVAL);
	KT_EXPECT_TRUE(labelled == nullptr);
	KT_EXPECT_TRUE(f->iff_nh == plain);
	ifmsgtest::send(fx.so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_DELETE, ifl->ifl_index, 2));
	ifmsgtest::send(fx.so, RTS_TYPE_IFL, ifmsgtest::ifl_rec(RTM_DELETE, fx.dev, 3));
}
