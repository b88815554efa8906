// Device events of the interface download: APS enable and disable over a
// channel group and a controller, the device whose bit governs a group
// member, the APS point change and its refusal, the forwarding-side down
// of a group, and the line alarm and flags a peer of the slot is sent.
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_event.h"
#include "sys/sys/errno.h"
#include "sys/sys/msgbuf.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/netpfe/ifm_wait.h"

namespace {

// Devices attached to the interface model with a recorder in place of the
// routing-socket layer.
struct group {
	struct ifd_t *d[6] = {};
	group()
	{
		iftest::install_recorder();
		static const char *const names[] = { "so-0/1/0:0", "so-0/1/0:1", "so-0/1/0:2", "so-0/1/1", "so-0/1/2",
			"so-0/1/0:10" };
		for (int i = 0; i < 6; i++) {
			d[i] = iftest::new_ifd(names[i], 2, 0);
			ifd_attach(d[i]);
		}
	}
	uint32_t disabled() const
	{
		uint32_t m = 0;
		for (int i = 0; i < 6; i++)
			m |= (d[i]->ifd_flags & IFD_F_APS_DISABLED) ? 1u << i : 0;
		return m;
	}
};

void put_tlv(uint8_t *p, uint16_t type, uint16_t len)
{
	memcpy(p, &type, 2);
	memcpy(p + 2, &len, 2);
}

} // namespace

KTEST(IfPfeAps, DisableAndEnableFollowTheChannelGroup)
{
	group g;
	mtx_lock(&Giant);
	// A disable on the group's first member reaches every member in name
	// order, up to the first other name.
	int before = iftest::rec.ifd_change;
	if_pfe_set_iff_aps_disable(0, g.d[0]);
	KT_EXPECT_EQ(g.disabled(), 0x27u);     // :0, :1, :2 and :10, not so-0/1/1 or so-0/1/2
	KT_EXPECT_EQ(iftest::rec.ifd_change - before, 4);
	// A member as long as the first but not it is changed alone.
	if_pfe_set_iff_aps_disable(IF_PFE_APS_ENABLE, g.d[1]);
	KT_EXPECT_EQ(g.disabled(), 0x25u);
	// ... and its state is the first member's.
	KT_EXPECT_EQ(if_pfe_check_iff_aps_disable(g.d[1]), 1);
	KT_EXPECT_EQ(if_pfe_check_iff_aps_disable(g.d[5]), 1);   // its own bit: a longer name
	KT_EXPECT_EQ(if_pfe_check_iff_aps_disable(g.d[3]), 0);
	// A plain device: the fast switch changes nothing, else it is applied.
	if_pfe_set_iff_aps_disable(IF_PFE_APS_FAST_SWITCH, g.d[3]);
	KT_EXPECT_EQ(g.disabled(), 0x25u);
	if_pfe_set_iff_aps_disable(0, g.d[3]);
	KT_EXPECT_EQ(g.disabled(), 0x2du);
	// A controller is applied even with the fast switch.
	g.d[4]->ifd_media.ifm_link = IFD_LINK_APS_CONTROLLER;
	if_pfe_set_iff_aps_disable(IF_PFE_APS_FAST_SWITCH, g.d[4]);
	KT_EXPECT_EQ(g.disabled(), 0x3du);
	// A channel port type without a channel in its name is left alone.
	g.d[3]->ifd_media.ifm_porttype = 14;
	if_pfe_set_iff_aps_disable(IF_PFE_APS_ENABLE, g.d[3]);
	KT_EXPECT_EQ(g.disabled(), 0x3du);
	KT_EXPECT_EQ(if_pfe_check_iff_aps_disable(g.d[3]), 0);
	mtx_unlock(&Giant);
}

KTEST(IfPfeAps, PointChangeRefusesAShortTlvAndAppliesAFullOne)
{
	group g;
	int fd = kt_klog_open();
	u_int seq = msgbufp->write_seq;
	struct ifd_t *c = g.d[4];
	c->ifd_media.ifm_link = IFD_LINK_APS_CONTROLLER;
	uint8_t b[12] = {};
	put_tlv(b, IFDTLV_APS, 7);
	b[4] = APS_TLV_DISABLE | APS_TLV_MARK_PROTECT;
	struct if_pc_req pc = {};
	pc.tlv = b;
	pc.tlv_len = 8;
	mtx_lock(&Giant);
	uint32_t flags = c->ifd_flags;
	int before = iftest::rec.ifd_change;
	KT_EXPECT_EQ(if_pfe_aps_ifdpointchange(c, &pc), EINVAL);
	KT_EXPECT_EQ(c->ifd_flags, flags);
	KT_EXPECT_EQ(iftest::rec.ifd_change, before);
	put_tlv(b, IFDTLV_APS, 8);
	KT_EXPECT_EQ(if_pfe_aps_ifdpointchange(c, &pc), 0);
	// Disabled, marked, and (no fast switch) down on the forwarding side.
	KT_EXPECT_EQ(c->ifd_flags & (IFD_F_APS_DISABLED | IFD_F_APS_MARK_PROTECT | IFD_F_IFFDOWN),
	    IFD_F_APS_DISABLED | IFD_F_APS_MARK_PROTECT | IFD_F_IFFDOWN);
	KT_EXPECT_EQ(iftest::rec.last_mask & 0x2u, 0x2u);
	// Another TLV kind is not this change's.
	put_tlv(b, 7, 8);
	before = iftest::rec.ifd_change;
	KT_EXPECT_EQ(if_pfe_aps_ifdpointchange(c, &pc), 0);
	KT_EXPECT_EQ(iftest::rec.ifd_change, before);
	mtx_unlock(&Giant);
	static char got[16384];
	int n = msgbuf_peekbytes(msgbufp, got, sizeof(got) - 1, &seq);
	got[n > 0 ? n : 0] = '\0';
	KT_EXPECT_TRUE(strstr(got, "APS pointchange(so-0/1/2): length mismatch (Got 7, Expected 8)") != nullptr);
	kt_klog_close(fd);
}

KTEST(IfPfeAps, ForwardingSideDownCoversTheGroup)
{
	group g;
	mtx_lock(&Giant);
	int before = iftest::rec.ifd_change;
	KT_EXPECT_EQ(if_pfe_ifd_iffdown(g.d[1], 0), 0);
	// The reported device and the members after it; the first is before it.
	KT_EXPECT_EQ(g.d[0]->ifd_flags & IFD_F_IFFDOWN, 0u);
	const int down[] = { 1, 2, 5 };
	for (int i : down)
		KT_EXPECT_EQ(g.d[i]->ifd_flags & IFD_F_IFFDOWN, IFD_F_IFFDOWN);
	KT_EXPECT_EQ(g.d[3]->ifd_flags & IFD_F_IFFDOWN, 0u);
	KT_EXPECT_EQ(iftest::rec.ifd_change - before, 2);   // the two that follow
	KT_EXPECT_EQ(if_pfe_ifd_iffdown(g.d[1], 1), 0);
	KT_EXPECT_EQ(g.d[2]->ifd_flags & IFD_F_IFFDOWN, 0u);
	// A plain device alone.
	KT_EXPECT_EQ(if_pfe_ifd_iffdown(g.d[3], 0), 0);
	KT_EXPECT_EQ(g.d[3]->ifd_flags & IFD_F_IFFDOWN, IFD_F_IFFDOWN);
	KT_EXPECT_EQ(g.d[4]->ifd_flags & IFD_F_IFFDOWN, 0u);
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(if_pfe_ifd_iffdown(nullptr, 0), EINVAL);
}

KTEST(IfPfeAps, ChannelNumberIsTheNameAfterTheColon)
{
	struct {
		const char *name;
		int want;
	} cases[] = { { "dev-1/0/0:12", 12 }, { "dev-0/0/1", 0 }, { "dev-0/0/1:0", 0 }, { "t1-0/0/0:300", 44 },
		{ "t1-0/0/0:200", -56 }, { "t1-0/0/0:", 0 } };
	for (const auto &c : cases) {
		struct ifd_t d = {};
		strlcpy(d.ifd_name, c.name, sizeof(d.ifd_name));
		KT_EXPECT_EQ(if_pfe_ifd_channel_number(&d), c.want);
	}
	KT_EXPECT_EQ(if_pfe_ifd_channel_number(nullptr), -1);
}

// A marked controller withdrawn from the forwarding side switches its APS
// off and inserts the line alarm at the engine of its slot; its
// forwarding-side down reaches the engine as the flags message.
KTEST(IfPfeAps, WithdrawnMarkedControllerSendsTheLineAlarm)
{
	KT_ASSERT_TRUE(pfet::listen());
	ifmsgtest::setup();
	struct socket *so = kt_rts_socket();
	pfet::fe f;
	KT_ASSERT_TRUE(pfet::bring_up(f, 0));
	struct ifd_t *ifd = pfet::ifm_port(so, f, "ge-0/0/4");
	KT_ASSERT_TRUE(ifd != nullptr);
	uint16_t dev = ifd->ifd_index;

	int from = f.ngot;
	mtx_lock(&Giant);
	KT_EXPECT_EQ(if_pfe_ifd_iffdown(ifd, 0), 0);
	mtx_unlock(&Giant);
	int k = pfet::ifm_wait(f, IF_MSG_IFD_FCONFIG, dev, from);
	KT_ASSERT_TRUE(k >= 0);
	KT_EXPECT_EQ(f.got[k].length, 12);
	KT_EXPECT_EQ(f.got[k].w(1), IFD_F_IFFDOWN);
	KT_EXPECT_EQ(f.got[k].w(2), 0u);

	from = f.ngot;
	mtx_lock(&Giant);
	ifd->ifd_media.ifm_link = IFD_LINK_APS_CONTROLLER;
	ifd->ifd_media.ifm_porttype = 2;
	ifd->ifd_flags |= IFD_F_APS_MARK_PROTECT;
	if_pfe_ifd_remove(ifd, 0);
	mtx_unlock(&Giant);
	k = pfet::ifm_wait(f, IF_MSG_IFD_LAIS, dev, from);
	KT_ASSERT_TRUE(k >= 0);
	uint8_t want[12] = {};
	be32enc(want, dev);
	be32enc(want + 4, 7);
	want[8] = 1;
	KT_EXPECT_EQ(f.got[k].length, 12);
	KT_EXPECT_EQ(memcmp(f.got[k].body, want, sizeof(want)), 0);
	KT_EXPECT_EQ(ifd->ifd_flags & (IFD_F_APS_DISABLED | 0x1), IFD_F_APS_DISABLED | 0x1);

	// Without the mark, or with the alarm switched off, there is none.
	ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_DELETE, "ge-0/0/4"));
}
