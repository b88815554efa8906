// The kernel's device-route client: the members a producer's routes
// describe become the stack state (present, valid, mode) and leave it again.
#include "sys/netrtsock/ifstate/rtsock_commit_ifstate.h"
#include "platform/ztseries/sys/qzv_vc.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/gencfg.h"
#include "sys/netrtsock/cfg/rtsock_gencfg.h"
#include "sys/net/route/route.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/platform_hooks.h"
#include "tests/sys/netdevrt/devrt_fixture.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"

using namespace devrttest;


KTEST(DevrtKernel, ProducerRoutesSetMemberPresence)
{
	KT_ASSERT_TRUE(start(67));
	qzv_vc_member_presence = qzv_vc_member_valid = 0;
	// This system is member 0 (master); member 2 is a line card; member 4 is
	// known but not part of the stack.
	route self(0, 0, 0, 1, 0), m2(0, 6, 2, 3, 0), m4(0, 12, 4, 4, 0);
	marker mk;
	rt_message a(1, 0, 0, self.info), b(1, 0, 6, m2.info), c(1, 0, 12, m4.info), m(1, 0, 255, mk.info);
	KT_ASSERT_EQ(a.send(), 0);
	KT_ASSERT_EQ(b.send(), 0);
	KT_ASSERT_EQ(c.send(), 0);
	KT_EXPECT_EQ(qzv_vc_member_presence, 0u);   // nothing committed yet
	KT_ASSERT_EQ(m.send(), 0);
	KT_EXPECT_EQ(qzv_vc_member_presence, (1u << 0) | (1u << 2) | (1u << 4));
	KT_EXPECT_EQ(qzv_vc_member_valid, (1u << 0) | (1u << 2));
	KT_EXPECT_EQ(qzv_vc_member_modes[0], 1u);
	KT_EXPECT_EQ(qzv_vc_member_modes[2], 3u);
	KT_EXPECT_EQ(qzv_vc_member_modes[4], 4u);
	// Member 2 leaves.
	rt_message del(3, 0, 6, nullptr);
	KT_ASSERT_EQ(del.send(), 0);
	KT_EXPECT_EQ(qzv_vc_member_presence, (1u << 0) | (1u << 4));
	KT_EXPECT_EQ(qzv_vc_member_valid, 1u << 0);
	KT_EXPECT_EQ(qzv_vc_member_modes[2], 0u);
}

// The stack's own ports, their units and the stacking blob, written by a
// producer on a routing socket: the library keeps them (the interface model
// never sees them) and tells its clients; reads and other blobs are not
// the library's.
KTEST_BOOT(DevrtKernel, ProducerPortsUnitsAndBlobsReachTheLibrary, DEVRT_THREAD_BOOT)
{
	using namespace ifmsgtest;
	KT_ASSERT_TRUE(start(67));
	recorder *r = listen();
	struct socket *so = kt_rts_socket();
	auto port = [](uint8_t op, const char *name, uint16_t index, uint64_t ports, uint32_t flags = 0) {
		ifdev_msg_rec *m = ifd_rec(op, name, index);
		auto *md = const_cast<ifmedia_rec *>(m->media.ptr.get());
		md->m14 = 0;   // local forwarding device 0
		md->m12 = ports;
		m->flags = flags;
		return m;
	};
	constexpr uint64_t PORTS = 3ull << 40;   // ports 40 and 41 of device 0
	KT_ASSERT_EQ(devrt_vcp_port_mask(0) & PORTS, 0ull);
	KT_ASSERT_EQ(send(so, RTS_TYPE_IFD, port(RTM_ADD, "vcp-255/1/0", 300, PORTS)), 0);
	struct devrt_ifd *ifd = devrt_ifd_lookup(300);
	KT_ASSERT_TRUE(ifd != nullptr);
	KT_EXPECT_EQ(devrt_ifd_local_device_number(ifd), 0);
	KT_EXPECT_EQ(ifd->port_mask, PORTS);
	KT_EXPECT_EQ(devrt_vcp_port_mask(0) & PORTS, PORTS);
	KT_EXPECT_TRUE(ifd_find("vcp-255/1/0", 11) == nullptr);
	KT_EXPECT_EQ(devrt_ifd_is_linkup(0, 41), 1);
	// Link down: a change with flag 0x1.
	KT_ASSERT_EQ(send(so, RTS_TYPE_IFD, port(RTM_CHANGE, "vcp-255/1/0", 300, PORTS, 0x1)), 0);
	KT_EXPECT_EQ(devrt_ifd_is_linkup(0, 41), 0);
	// A unit naming its device.
	ifl_msg_rec *u = ifl_rec(RTM_ADD, "vcp-255/1/0", 0, 77);
	KT_ASSERT_EQ(send(so, RTS_TYPE_IFL, u), 0);
	KT_EXPECT_EQ(ifd->ifl_index, 77u);
	// The stacking blob, stored and told to the library; another kind of
	// blob is stored without it.
	auto blob = [](uint16_t major, uint16_t minor, uint8_t op = RTM_ADD) {
		auto *g = new_rec<gencfg_msg_rec>(72, op, 105);
		g->gm_major = major;
		g->gm_minor = minor;
		g->gm_flags = GENCFG_F_KEYED;
		set_name(&g->gm_key, "blob", 4);
		return g;
	};
	// Blobs reach the library through the device-route thread's socket.
	int before = r->count('g');
	KT_EXPECT_EQ(send(so, 72, blob(35, 3)), 0);
	KT_ASSERT_TRUE(settle([&] { return r->count('g') == before + 1; }));
	KT_EXPECT_EQ(r->ev[r->n - 1].a, (uint32_t)RTM_ADD);
	KT_EXPECT_EQ(r->ev[r->n - 1].b, 3u);
	KT_EXPECT_EQ(r->ev[r->n - 1].c, 4u);
	KT_EXPECT_EQ(send(so, 72, blob(34, 3)), 0);
	KT_EXPECT_EQ(send(so, 72, blob(35, 3, RTM_DELETE)), 0);
	KT_ASSERT_TRUE(settle([&] { return r->count('g') >= before + 2; }));
	KT_EXPECT_EQ(r->count('g'), before + 2);
	KT_EXPECT_EQ(r->ev[r->n - 1].a, (uint32_t)RTM_DELETE);
	// Refused: a read (it would make an ifd), an add without media, a name
	// the library's table cannot hold.
	KT_EXPECT_EQ(send(so, RTS_TYPE_IFD, port(RTM_GET, "vcp-255/1/1", 301, 0x8)), EOPNOTSUPP);
	ifdev_msg_rec *bare = port(RTM_ADD, "vcp-255/1/1", 301, 0x8);
	bare->media.count = 0;
	KT_EXPECT_EQ(send(so, RTS_TYPE_IFD, bare), EINVAL);
	char longname[61];
	memset(longname, 'x', sizeof(longname) - 1);
	memcpy(longname, "vcp-", 4);
	longname[59] = '\0';
	KT_EXPECT_EQ(send(so, RTS_TYPE_IFD, port(RTM_ADD, longname, 302, 0x8)), EINVAL);
	KT_EXPECT_TRUE(devrt_ifd_lookup(301) == nullptr && devrt_ifd_lookup(302) == nullptr);
	// The unit and then the port go: its ports leave the mask.
	KT_ASSERT_EQ(send(so, RTS_TYPE_IFL, ifl_rec(RTM_DELETE, "vcp-255/1/0", 0, 77)), 0);
	KT_EXPECT_EQ(ifd->ifl_index, 0u);
	KT_ASSERT_EQ(send(so, RTS_TYPE_IFD, port(RTM_DELETE, "vcp-255/1/0", 300, PORTS)), 0);
	KT_EXPECT_TRUE(devrt_ifd_lookup(300) == nullptr);
	KT_EXPECT_EQ(devrt_vcp_port_mask(0) & PORTS, 0ull);
	soclose(so);
}

namespace {

struct pfe_peer_t *engine_peer(uint32_t type, uint32_t index)
{
	struct pfe_peer_t *p = pfe_peer_alloc(nullptr, type, index, 0x100 + index, 1, 0, 0, 0);
	pfe_peer_set_type(p, type);
	p->pfe_index = index;
	pfe_peer_update_mgmt_state(p, PFE_MGMT_ONLINE);
	return p;
}

} // namespace

// The primary master closes the engine peers of a member that leaves the
// stack, as an invalid stack member; an engine that is not the primary
// master leaves them to it.
KTEST(DevrtKernel, ALeavingMembersEnginePeersAreClosed)
{
	KT_ASSERT_TRUE(start(67));
	mtx_lock(&Giant);
	pfe_listener_init();
	pfe_peer_init();
	struct pfe_peer_t *p2 = engine_peer(5, 2), *p3 = engine_peer(5, 3);
	route self(0, 0, 0, 1, 0), m2(0, 6, 2, 3, 0), m3(0, 9, 3, 3, 0);
	marker mk;
	rt_message a(1, 0, 0, self.info), b(1, 0, 6, m2.info), c(1, 0, 9, m3.info), m(1, 0, 255, mk.info);
	KT_ASSERT_EQ(a.send() | b.send() | c.send() | m.send(), 0);
	qzv_kernel_caps[QZV_CAP_PMASTER] = 1;
	rt_message del2(3, 0, 6, nullptr);
	KT_ASSERT_EQ(del2.send(), 0);
	KT_EXPECT_EQ(p2->pfe_mgmt_state, (uint32_t)PFE_MGMT_CLOSED);
	KT_EXPECT_EQ(p2->pfe_close_reason, 19);
	KT_EXPECT_EQ(p3->pfe_mgmt_state, (uint32_t)PFE_MGMT_ONLINE);
	qzv_kernel_caps[QZV_CAP_PMASTER] = 0;
	rt_message del3(3, 0, 9, nullptr);
	KT_ASSERT_EQ(del3.send(), 0);
	KT_EXPECT_EQ(p3->pfe_mgmt_state, (uint32_t)PFE_MGMT_ONLINE);
	KT_EXPECT_EQ(qzv_vc_member_presence & (1u << 3), 0u);
	mtx_unlock(&Giant);
}

// A stacked primary engine whose stack loses its backup member drops the
// backup engine's peer; without stacking nothing happens.
KTEST(DevrtKernel, ALostBackupMemberDropsTheBackupEnginesPeer)
{
	KT_ASSERT_TRUE(start(67));
	mtx_lock(&Giant);
	pfe_listener_init();
	pfe_peer_init();
	KT_ASSERT_EQ(vks_alloc_pfe_peers_of_type(0, PFE_PEER_TYPE_SLAVE_RE), 0);
	struct pfe_peer_t *slave = engine_peer(PFE_PEER_TYPE_SLAVE_RE, 0);
	KT_ASSERT_EQ(vks_set_pfe_peer(0, PFE_PEER_TYPE_SLAVE_RE, 0, slave), 0);
	qzv_kernel_caps[QZV_CAP_PMASTER] = 1;
	route self(0, 0, 0, 1, 0), backup(0, 6, 2, 2, 0);
	marker mk;
	rt_message a(1, 0, 0, self.info), b(1, 0, 6, backup.info), m(1, 0, 255, mk.info), del(3, 0, 6, nullptr);
	qzv_vc_enabled = 0;
	KT_ASSERT_EQ(a.send() | b.send() | m.send(), 0);
	KT_ASSERT_EQ(del.send(), 0);
	KT_EXPECT_EQ(slave->pfe_close_reason, 0);
	qzv_vc_enabled = 1;
	KT_ASSERT_EQ(b.send(), 0);
	KT_EXPECT_EQ(slave->pfe_close_reason, 0);   // a backup member again
	KT_ASSERT_EQ(del.send(), 0);
	KT_EXPECT_EQ(slave->pfe_close_reason, 21);
	qzv_vc_enabled = 0;
	qzv_kernel_caps[QZV_CAP_PMASTER] = 0;
	mtx_unlock(&Giant);
}

// The device-route family has its table on the local unit from start-up:
// a default route to a discard next hop, next-hop requests of type 0 only,
// and every later table of the family is prepared the same way.
KTEST(DevrtKernel, TheFamilyHasItsTableOnTheLocalUnit)
{
	KT_EXPECT_EQ(devrt_kernel_debug, 1);
	struct rtb *rtb = rt_table_get(DEVRT_AF, 0);
	KT_ASSERT_TRUE(rtb != nullptr);
	KT_EXPECT_STREQ(rtb->rtb_name, "default");
	struct rnh_t *nh = nullptr;
	KT_ASSERT_EQ(rt_table_getnh(rtb, 0, &nh), 0);
	KT_ASSERT_TRUE(nh != nullptr);
	KT_EXPECT_TRUE(nh->rnh_output == discard_output);
	struct iff_t *iff = iff_find(ifl_local_find(0), DEVRT_AF);
	KT_ASSERT_TRUE(iff != nullptr);
	KT_EXPECT_TRUE(iff->iff_procs == &devrt_null_procs);
	struct rnh_t *got = nullptr;
	struct rt_iff_nhreq_args a = {};
	a.rtb = rtb;
	a.out = &got;
	KT_EXPECT_EQ(devrt_nhrequest(iff, &a, 0), 0);
	KT_EXPECT_TRUE(got == nh);
	a.type = 1;
	KT_EXPECT_EQ(devrt_nhrequest(iff, &a, 0), EINVAL);
	KT_EXPECT_EQ(devrt_rttable_op(rtb, IF_OP_DELETE, 0, 0), 0);
	// A second table of the family.
	KT_ASSERT_EQ(rt_table_add_builtin(DEVRT_AF, 7, "vc7", 0), 0);
	struct rtb *t7 = rt_table_get(DEVRT_AF, 7);
	KT_ASSERT_TRUE(t7 != nullptr);
	KT_EXPECT_EQ(rt_table_getnh(t7, 0, &nh), 0);
}

