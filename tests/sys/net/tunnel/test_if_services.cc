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
	explicit sp_fixture(const char *name) : so(kt_rts_socket()), saved_flags(wpf->funcs->flags), dev(name)
	{
		ifmsgtest::setup();
		wpf->funcs->flags |= 0x2;
		if (pic_find(1, 2) == nullptr)
			pic_alloc(1, 2, sizeof(struct pic))->flags |= PIC_F_PRESENT;
		ifdev_msg_rec *d = ifmsgtest::ifd_rec(RTM_ADD, dev);
		d->media.ptr.get()->porttype = 13;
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
	uint8_t bad[18] = { 17, 18, 0, 0, 0, 23 };
	unit_req r0(5, SVC_IFL_PPP_SESSION);
	r0.lr.lladdr = bad;
	int e = 0;
	const char *log = getest::logged([&] { e = services_iflconfig(fx.ifd, nullptr, IFR_ADD, &r0.arg); });
	KT_EXPECT_EQ(e, EINVAL);
	KT_EXPECT_TRUE(r0.arg.result == nullptr);
	KT_EXPECT_TRUE(ifl_find(fx.ifd, 5) == nullptr);
	KT_EXPECT_TRUE(strstr(log, "sp-1/2/0: sdl address length 0 is invalid") != nullptr);

	unit_req r1(5, SVC_IFL_PPP_SESSION);
	KT_ASSERT_EQ(services_iflconfig(fx.ifd, nullptr, IFR_ADD, &r1.arg), 0);
	struct services_ifl *u = services_unit(r1.arg.result);
	KT_ASSERT_TRUE(u != nullptr);
	KT_EXPECT_EQ(u->ifl.ifl_flags & IFF_LINKDOWN, IFF_LINKDOWN);
	KT_EXPECT_TRUE(uppp_ifl_of(&u->ifl) != nullptr);
	KT_ASSERT_TRUE(u->svc_lladdr != nullptr);
	KT_EXPECT_EQ(u->svc_lladdr[0], 18);
	KT_EXPECT_EQ(u->svc_lladdr[5], 23);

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

	const uint8_t refused[] = { 37, 62, 72, 99 };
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
