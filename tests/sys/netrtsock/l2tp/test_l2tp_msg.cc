// The L2TP configuration tree (message type 56): what a daemon's request
// is refused for, the records' lifecycle from the global record down, the
// configuration bytes to and from the daemon's memory, and the records'
// place in the ifstate chain.
#include "sys/net/if/if.h"
#include "sys/net/route/route.h"
#include "platform/ztseries/sys/platform_props.h"
#include "sys/net/if/if_pic.h"
#include "sys/net/nexthop/rtnhlist.h"
#include "sys/net/tunnel/if_services.h"
#include "sys/netinet/in_services.h"
#include "sys/netrtsock/l2tp/rtsock_l2tp.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/native/syscall_hosted.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rtsock.h"
#include "tests/sys/netrtsock/l2tp/kt_l2tp.h"

namespace {

struct msg {
	struct l2tpm m;
	struct l2tp_sin local, remote;
	char name[16];
};

msg make(uint8_t subtype, uint8_t op, uint16_t pic, uint16_t grp = 0, uint16_t tun = 0, uint16_t ses = 0)
{
	msg x;
	memset(&x, 0, sizeof(x));
	kt_l2tp_head(&x.m, sizeof(x), subtype, op);
	x.m.l2tpm_seq = 77;
	x.m.l2tpm_pic_id = pic;
	x.m.l2tpm_tun_grp_id = grp;
	x.m.l2tpm_tun_id = tun;
	x.m.l2tpm_sess_id = ses;
	kt_l2tp_sin(&x.local, 1701, 0xc0000201);   // 192.0.2.1
	kt_l2tp_sin(&x.remote, 1701, 0xc0000202);
	return x;
}

// The daemon's memory: configuration bytes and reply buffers.
struct umem {
	uvaddr_t at = 0;
	umem() { hosted_user_alloc(8192, &at); }
	void put(const void *b, size_t n) { copyout(b, at, n); }
	void get(void *b, size_t n) { copyin(at, b, n); }
};

int send(struct socket *so, const msg &x, uint32_t len = 0)
{
	return kt_rts_send(so, kt_rts_mbuf(reinterpret_cast<const uint8_t *>(&x), len ? len : x.m.l2tpm_len));
}

int with_cfg(struct socket *so, msg x, umem &u, const char *cfg)
{
	uint32_t n = (uint32_t)strlen(cfg);
	u.put(cfg, n);
	x.m.l2tpm_cfg_len = n;
	x.m.l2tpm_cfg_ptr = u.at;
	return send(so, x);
}

// Cleans the tree the test made, children first.
void del(struct socket *so, msg x)
{
	x.m.l2tpm_op = RTM_DELETE;
	x.m.l2tpm_cfg_len = 0;
	send(so, x);
}

} // namespace

KTEST(L2tpMsg, RequestsAreValidatedBeforeAnyRecordIsTouched)
{
	struct socket *so = kt_rts_socket();
	struct {
		uint8_t version;
		uint32_t sent, len_field;
		uint16_t addr_off;
		uint8_t subtype, af;
		int error;
	} cases[] = {
		{ 105, 79, 79, 80, 4, 2, EMSGSIZE },     // shorter than the fixed part
		{ 105, 112, 112, 120, 4, 2, EMSGSIZE },  // address area past the end
		{ 105, 112, 112, 72, 4, 2, EINVAL },     // a new sender's area inside the fixed part
		{ 104, 112, 112, 20, 4, 2, EINVAL },     // before the end of the header
		{ 105, 112, 112, 80, 0, 2, EINVAL },
		{ 105, 112, 112, 80, 7, 2, EINVAL },
		{ 105, 112, 112, 80, 4, 28, EINVAL },    // only IPv4 endpoints
		{ 105, 80, 80, 80, 1, 2, EMSGSIZE },     // a tunnel without its endpoints
		{ 105, 112, 112, 80, 5, 2, EOPNOTSUPP }, // a LAC session is added or deleted only
		{ 104, 112, 112, 24, 4, 2, ENOENT },     // an old sender passes: no record
	};
	for (auto &c : cases) {
		msg x = make(c.subtype, RTM_GET, 9);
		x.m.l2tpm_version = c.version;
		x.m.l2tpm_len = c.len_field;
		x.m.l2tpm_addr_off = c.addr_off;
		x.m.l2tpm_af = c.af;
		KT_EXPECT_EQ(send(so, x, c.sent), c.error);
	}
	msg x = make(L2TP_SUB_GLOBAL, 6, 9);
	KT_EXPECT_EQ(send(so, x), EOPNOTSUPP);
	soclose(so);
}

KTEST(L2tpMsg, GlobalAndGroupRecordsKeepAndReturnTheirConfiguration)
{
	struct socket *so = kt_rts_socket();
	umem u;
	msg g = make(L2TP_SUB_GLOBAL, RTM_ADD, 3);
	KT_ASSERT_EQ(with_cfg(so, g, u, "global-blob"), 0);
	KT_EXPECT_EQ(with_cfg(so, g, u, "again"), EEXIST);
	struct l2tp_global_cfg *rec = l2tp_get_global_node_from_idx(3);
	KT_ASSERT_TRUE(rec != nullptr);
	KT_EXPECT_EQ(rec->cfg_len, 11u);
	KT_ASSERT_TRUE(rec->ifstate != nullptr);
	KT_EXPECT_EQ(rec->ifstate->rts_ifs_ident.ifs_type, (uint32_t)IFS_TYPE_L2TP_GLOBAL);

	// A group needs its global record; the global one cannot go while it has one.
	msg tg = make(L2TP_SUB_TUN_GROUP, RTM_ADD, 4, 10);
	KT_EXPECT_EQ(with_cfg(so, tg, u, "x"), ENXIO);
	tg.m.l2tpm_pic_id = 3;
	KT_ASSERT_EQ(with_cfg(so, tg, u, "group-10"), 0);
	KT_EXPECT_EQ(rec->n_groups, 1u);
	msg gd = g;
	gd.m.l2tpm_op = RTM_DELETE;
	KT_EXPECT_EQ(send(so, gd), ENOTEMPTY);

	// A get: the stored bytes to the daemon's buffer, the reply's fields.
	while (kt_rts_recv(so, nullptr, 0) >= 0) {
	}
	msg get = tg;
	get.m.l2tpm_op = RTM_GET;
	get.m.l2tpm_cfg_ptr = u.at + 4096;
	get.m.l2tpm_cfg_len = 7;
	KT_EXPECT_EQ(send(so, get), E2BIG);   // one byte short
	get.m.l2tpm_cfg_len = 8;
	KT_ASSERT_EQ(send(so, get), 0);
	uint8_t r[256] = {};
	KT_ASSERT_EQ(kt_rts_recv(so, r, sizeof(r)), (int)L2TP_TUN_GROUP_MLEN);
	auto *rep = reinterpret_cast<struct l2tpm *>(r);
	KT_EXPECT_EQ(rep->l2tpm_version, L2TPM_VERSION);
	KT_EXPECT_EQ(rep->l2tpm_op, RTM_GET);
	KT_EXPECT_EQ(rep->l2tpm_seq, 77u);
	KT_EXPECT_EQ(rep->l2tpm_subtype, L2TP_SUB_TUN_GROUP);
	KT_EXPECT_EQ(rep->l2tpm_tun_grp_id, 10u);
	KT_EXPECT_EQ(rep->l2tpm_pic_id, 3u);
	KT_EXPECT_EQ(rep->l2tpm_cfg_len, 8u);
	char back[9] = {};
	copyin(u.at + 4096, back, 8);
	KT_EXPECT_EQ(memcmp(back, "group-10", 8), 0);

	// Get-next: from an absent key the first record, past the last none.
	msg tg2 = tg;
	tg2.m.l2tpm_tun_grp_id = 11;
	KT_ASSERT_EQ(with_cfg(so, tg2, u, ""), 0);
	msg nx = tg;
	nx.m.l2tpm_op = 5;
	nx.m.l2tpm_tun_grp_id = 500;
	nx.m.l2tpm_cfg_ptr = u.at + 4096;
	nx.m.l2tpm_cfg_len = 64;
	KT_ASSERT_EQ(send(so, nx), 0);
	KT_ASSERT_EQ(kt_rts_recv(so, r, sizeof(r)), (int)L2TP_TUN_GROUP_MLEN);
	uint16_t first = rep->l2tpm_tun_grp_id;
	KT_EXPECT_TRUE(first == 10 || first == 11);
	nx.m.l2tpm_tun_grp_id = first;
	KT_ASSERT_EQ(send(so, nx), 0);
	KT_ASSERT_EQ(kt_rts_recv(so, r, sizeof(r)), (int)L2TP_TUN_GROUP_MLEN);
	KT_EXPECT_EQ(rep->l2tpm_tun_grp_id, first == 10 ? 11u : 10u);
	nx.m.l2tpm_tun_grp_id = rep->l2tpm_tun_grp_id;
	KT_EXPECT_EQ(send(so, nx), ENOENT);

	// An empty configuration: a get leaves the caller's buffer alone.
	msg g11 = tg2;
	g11.m.l2tpm_op = RTM_GET;
	g11.m.l2tpm_cfg_ptr = u.at + 4096;
	g11.m.l2tpm_cfg_len = 0;
	u.put("untouched", 9);
	copyout("untouched", u.at + 4096, 9);
	KT_ASSERT_EQ(send(so, g11), 0);
	KT_ASSERT_EQ(kt_rts_recv(so, r, sizeof(r)), (int)L2TP_TUN_GROUP_MLEN);
	KT_EXPECT_EQ(rep->l2tpm_cfg_len, 0u);
	copyin(u.at + 4096, back, 9);
	KT_EXPECT_EQ(memcmp(back, "untouched", 9), 0);

	// A change keeps the old bytes when the new ones fault.
	msg ch = tg;
	ch.m.l2tpm_op = RTM_CHANGE;
	ch.m.l2tpm_cfg_len = 4;
	ch.m.l2tpm_cfg_ptr = 0x10;
	KT_EXPECT_EQ(send(so, ch), EFAULT);
	struct l2tp_tun_group_cfg *grec = l2tp_get_tunnel_group_node_from_idx(3, 10);
	KT_ASSERT_TRUE(grec != nullptr);
	KT_EXPECT_EQ(grec->cfg_len, 8u);
	KT_EXPECT_EQ(memcmp(grec->cfg, "group-10", 8), 0);
	KT_EXPECT_EQ(with_cfg(so, ch, u, "new"), 0);
	KT_EXPECT_EQ(grec->cfg_len, 3u);

	// Too long for the 16-bit length of these records, and over the limit.
	ch.m.l2tpm_cfg_len = 70000;
	KT_EXPECT_EQ(send(so, ch), E2BIG);
	ch.m.l2tpm_cfg_len = 512001;
	KT_EXPECT_EQ(send(so, ch), E2BIG);

	// An add whose bytes fault leaves nothing behind.
	msg bad = tg;
	bad.m.l2tpm_tun_grp_id = 12;
	bad.m.l2tpm_cfg_len = 4;
	bad.m.l2tpm_cfg_ptr = 0x10;
	KT_EXPECT_EQ(send(so, bad), EFAULT);
	KT_EXPECT_TRUE(l2tp_get_tunnel_group_node_from_idx(3, 12) == nullptr);
	KT_EXPECT_EQ(rec->n_groups, 2u);

	del(so, tg2);
	del(so, tg);
	KT_EXPECT_EQ(rec->n_groups, 0u);
	KT_EXPECT_EQ(send(so, gd), 0);
	KT_EXPECT_TRUE(l2tp_get_global_node_from_idx(3) == nullptr);
	KT_EXPECT_EQ(send(so, gd), ENOENT);
	soclose(so);
}

KTEST(L2tpMsg, TunnelsNeedTheServicesUnitAndLeaveNothingWhenRefused)
{
	struct socket *so = kt_rts_socket();
	umem u;
	msg g = make(L2TP_SUB_GLOBAL, RTM_ADD, 5);
	KT_ASSERT_EQ(send(so, g), 0);
	msg tg = make(L2TP_SUB_TUN_GROUP, RTM_ADD, 5, 1);
	KT_ASSERT_EQ(send(so, tg), 0);
	msg t = make(L2TP_SUB_TUNNEL, RTM_ADD, 5, 1, 40);
	KT_EXPECT_EQ(send(so, t), ENXIO);   // no services interface named
	t.m.l2tpm_pic_name_present = 1;
	strcpy(t.name, "nosuch0");
	KT_EXPECT_EQ(send(so, t), ENOENT);
	msg other = t;
	other.m.l2tpm_tun_grp_id = 2;
	KT_EXPECT_EQ(send(so, other), ENXIO);   // no such group
	struct l2tp_tun_group_cfg *grec = l2tp_get_tunnel_group_node_from_idx(5, 1);
	KT_ASSERT_TRUE(grec != nullptr);
	KT_EXPECT_EQ(grec->n_tunnels, 0u);
	KT_EXPECT_TRUE(l2tp_get_tunnel_node_from_key(grec->l2tp_tun_cfg_root, 40, 0xc0000201) == nullptr);
	// Sessions need their tunnel.
	msg s = make(L2TP_SUB_SESSION, RTM_ADD, 5, 1, 40, 7);
	KT_EXPECT_EQ(send(so, s), ENXIO);
	s.m.l2tpm_ifl_index = 0x7ffff;
	KT_EXPECT_EQ(send(so, s), ENXIO);
	del(so, tg);
	del(so, g);
	KT_EXPECT_TRUE(l2tp_get_global_node_from_idx(5) == nullptr);
	soclose(so);
}

namespace {

struct rnh_t *test_services_rnh;
struct rnh_t *services_rnh_of(struct iff_t *) { return test_services_rnh; }
int no_nhrequest(struct iff_t *, void *, uint32_t) { return EOPNOTSUPP; }

// A device standing for the services card, with unit 0 and its inet family; the services family's
// L2TP next hop stands in as the table's discard next hop.
struct svc_fixture {
	struct socket *so;
	struct rtb *rtb = nullptr;
	struct iff_t *iff = nullptr;
	const struct iff_procs_t *saved = nullptr;   // null too when the family had none
	struct iff_procs_t procs = {};
	struct rnh_t *(*kept)(struct iff_t *) = nullptr;
	svc_fixture(struct socket *s, const char *dev) : so(s)
	{
		ifmsgtest::setup();
		ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_ADD, dev));
		uint32_t idx = ifmsgtest::add_unit(so, dev, 0);
		if (idx != 0)
			ifmsgtest::send(so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_ADD, idx, 2));
		iff = idx != 0 ? iff_find(ifl_get_by_index(idx), 2) : nullptr;
		rtb = iff != nullptr ? rt_table_get(iff->iff_af, iff->iff_rtbid) : nullptr;
		// The test media's family has no next-hop request of its own.
		if (iff != nullptr) {
			saved = iff->iff_procs;
			if (saved != nullptr)
				procs = *saved;
			procs.slot[IFFP_NHREQUEST] = no_nhrequest;
			iff->iff_procs = &procs;
		}
		test_services_rnh = rtb != nullptr ? rtb->rtb_discard_nh : nullptr;
		kept = l2tp_services_rnh;
		l2tp_services_rnh = services_rnh_of;
	}
	~svc_fixture()
	{
		l2tp_services_rnh = kept;
		if (iff != nullptr)
			iff->iff_procs = saved;
	}
};

// The tunnel route of the message's endpoints, looked up as a packet of
// the tunnel would be.
struct rtentry *tunnel_route(struct rtb *rtb, uint32_t local, uint32_t remote, uint16_t port)
{
	uint8_t p[L2TP_TUN_PREFIX_LEN];
	be32enc(p, local);
	be32enc(p + 4, remote);
	p[8] = 17;
	be16enc(p + 9, port);
	struct rtentry *rt = rn_best_head(rtb, L2TP_TUN_PREFIX_BITS, p);
	return rt != nullptr && rt->rt_plen == L2TP_TUN_PREFIX_BITS ? rt : nullptr;
}

} // namespace

KTEST(L2tpMsg, TunnelsOfTheSameEndpointsShareOneRoute)
{
	struct socket *so = kt_rts_socket();
	svc_fixture fx(so, "xe-0/1/0");
	KT_ASSERT_TRUE(fx.rtb != nullptr && test_services_rnh != nullptr);
	umem u;
	KT_ASSERT_EQ(send(so, make(L2TP_SUB_GLOBAL, RTM_ADD, 6)), 0);
	KT_ASSERT_EQ(send(so, make(L2TP_SUB_TUN_GROUP, RTM_ADD, 6, 1)), 0);
	msg t1 = make(L2TP_SUB_TUNNEL, RTM_ADD, 6, 1, 40);
	t1.m.l2tpm_pic_name_present = 1;
	strcpy(t1.name, "xe-0/1/0");
	KT_ASSERT_EQ(with_cfg(so, t1, u, "tunnel-40"), 0);
	struct l2tp_tun_group_cfg *grp = l2tp_get_tunnel_group_node_from_idx(6, 1);
	KT_ASSERT_TRUE(grp != nullptr);
	struct l2tp_tun_cfg *a = l2tp_get_tunnel_node_from_key(grp->l2tp_tun_cfg_root, 40, 0xc0000201);
	KT_ASSERT_TRUE(a != nullptr && a->route != nullptr);
	KT_EXPECT_EQ(a->route->refcnt, 1u);
	KT_EXPECT_EQ(a->remote_addr, 0xc0000202u);
	KT_EXPECT_EQ(a->local_port, 1701u);
	struct rtentry *rt = tunnel_route(fx.rtb, 0xc0000201, 0xc0000202, 1701);
	KT_ASSERT_TRUE(rt == a->route->rt);

	msg t2 = t1;
	t2.m.l2tpm_tun_id = 41;
	KT_ASSERT_EQ(send(so, t2), 0);
	struct l2tp_tun_cfg *b = l2tp_get_tunnel_node_from_key(grp->l2tp_tun_cfg_root, 41, 0xc0000201);
	KT_ASSERT_TRUE(b != nullptr);
	KT_EXPECT_TRUE(b->route == a->route);
	KT_EXPECT_EQ(a->route->refcnt, 2u);
	KT_EXPECT_EQ(grp->n_tunnels, 2u);

	// The get answers with both endpoints in network order.
	msg get = t1;
	get.m.l2tpm_op = RTM_GET;
	get.m.l2tpm_cfg_ptr = u.at + 4096;
	get.m.l2tpm_cfg_len = 100;
	while (kt_rts_recv(so, nullptr, 0) >= 0) {
	}
	KT_ASSERT_EQ(send(so, get), 0);
	uint8_t r[256] = {};
	KT_ASSERT_EQ(kt_rts_recv(so, r, sizeof(r)), (int)L2TP_TUNNEL_MLEN);
	KT_EXPECT_EQ(be32dec(r + 84), 0xc0000201u);
	KT_EXPECT_EQ(be16dec(r + 82), 1701u);
	KT_EXPECT_EQ(be32dec(r + 100), 0xc0000202u);
	KT_EXPECT_EQ(reinterpret_cast<struct l2tpm *>(r)->l2tpm_cfg_len, 9u);

	// A session keeps its tunnel (and the route) until it goes.
	msg s = make(L2TP_SUB_SESSION, RTM_ADD, 6, 1, 40, 7);
	KT_ASSERT_EQ(with_cfg(so, s, u, "ses"), 0);
	KT_EXPECT_EQ(a->n_sessions, 1u);
	msg td = t1;
	td.m.l2tpm_op = RTM_DELETE;
	KT_EXPECT_EQ(send(so, td), ENOTEMPTY);
	KT_EXPECT_EQ(a->route->refcnt, 2u);
	s.m.l2tpm_op = RTM_GET;
	s.m.l2tpm_cfg_ptr = u.at + 4096;
	s.m.l2tpm_cfg_len = 3;
	KT_ASSERT_EQ(send(so, s), 0);
	KT_ASSERT_EQ(kt_rts_recv(so, r, sizeof(r)), (int)L2TP_SESSION_MLEN);
	KT_EXPECT_EQ(reinterpret_cast<struct l2tpm *>(r)->l2tpm_sess_id, 7u);
	KT_EXPECT_EQ(be32dec(r + 84), 0xc0000201u);
	del(so, s);
	KT_EXPECT_EQ(a->n_sessions, 0u);

	// Deleting one tunnel keeps the route for the other; the last takes it.
	KT_ASSERT_EQ(send(so, td), 0);
	KT_EXPECT_EQ(b->route->refcnt, 1u);
	KT_EXPECT_TRUE(tunnel_route(fx.rtb, 0xc0000201, 0xc0000202, 1701) != nullptr);
	del(so, t2);
	KT_EXPECT_TRUE(tunnel_route(fx.rtb, 0xc0000201, 0xc0000202, 1701) == nullptr);
	KT_EXPECT_EQ(grp->n_tunnels, 0u);
	del(so, make(L2TP_SUB_TUN_GROUP, RTM_DELETE, 6, 1));
	del(so, make(L2TP_SUB_GLOBAL, RTM_DELETE, 6));
	soclose(so);
}

KTEST(L2tpMsg, ATunnelAddThatFaultsGivesItsRouteBack)
{
	struct socket *so = kt_rts_socket();
	svc_fixture fx(so, "xe-0/1/1");
	KT_ASSERT_TRUE(fx.rtb != nullptr && test_services_rnh != nullptr);
	KT_ASSERT_EQ(send(so, make(L2TP_SUB_GLOBAL, RTM_ADD, 7)), 0);
	KT_ASSERT_EQ(send(so, make(L2TP_SUB_TUN_GROUP, RTM_ADD, 7, 1)), 0);
	msg t = make(L2TP_SUB_TUNNEL, RTM_ADD, 7, 1, 50);
	t.m.l2tpm_pic_name_present = 1;
	strcpy(t.name, "xe-0/1/1");
	t.m.l2tpm_cfg_len = 4;
	t.m.l2tpm_cfg_ptr = 0x10;
	KT_EXPECT_EQ(send(so, t), EFAULT);
	KT_EXPECT_TRUE(tunnel_route(fx.rtb, 0xc0000201, 0xc0000202, 1701) == nullptr);
	KT_EXPECT_EQ(l2tp_get_tunnel_group_node_from_idx(7, 1)->n_tunnels, 0u);
	// Without the services family's next hop no tunnel is made.
	l2tp_services_rnh = nullptr;
	t.m.l2tpm_cfg_len = 0;
	KT_EXPECT_EQ(send(so, t), ENOENT);
	del(so, make(L2TP_SUB_TUN_GROUP, RTM_DELETE, 7, 1));
	del(so, make(L2TP_SUB_GLOBAL, RTM_DELETE, 7));
	soclose(so);
}

namespace {

// A services card on a platform that has services interfaces (the board's
// product has none: the test turns them on for its own time).
struct card_fixture {
	struct socket *so;
	uint8_t saved_flags = 0;
	const char *dev;
	struct ifl_t *ifl = nullptr;
	struct iff_t *iff = nullptr;
	card_fixture(struct socket *s, const char *name, bool services) : so(s), dev(name)
	{
		ifmsgtest::setup();
		saved_flags = wpf->funcs->flags;
		wpf->funcs->flags = (uint8_t)(services ? saved_flags | 0x2 : saved_flags & ~0x3);
		ifdev_msg_rec *d = ifmsgtest::ifd_rec(RTM_ADD, dev);
		// the card sits on a PIC of its own
		if (pic_find(1, 2) == nullptr)
			pic_alloc(1, 2, sizeof(struct pic))->flags |= PIC_F_PRESENT;
		d->media.ptr.get()->porttype = 13;
		d->media.ptr.get()->fpc_slot = 1;
		d->media.ptr.get()->pic_slot = 2;
		ifmsgtest::send(so, RTS_TYPE_IFD, d);
	}
	void unit_and_family()
	{
		uint32_t idx = ifmsgtest::add_unit(so, dev, 0);
		ifl = idx != 0 ? ifl_get_by_index(idx) : nullptr;
		if (idx != 0)
			ifmsgtest::send(so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_ADD, idx, 2));
		iff = ifl != nullptr ? iff_find(ifl, 2) : nullptr;
	}
	~card_fixture() { wpf->funcs->flags = saved_flags; }
};

msg tunnel_on(const char *dev, uint16_t pic, uint16_t tun)
{
	msg t = make(L2TP_SUB_TUNNEL, RTM_ADD, pic, 1, tun);
	t.m.l2tpm_pic_name_present = 1;
	strcpy(t.name, dev);
	return t;
}

} // namespace

// A services unit 0 and its IPv4 family give the tunnel route its next
// hop: a list of the family's L2TP next hop and the table's own next hop.
KTEST(L2tpMsg, ATunnelRouteSendsToTheServicesFamilysL2tpNextHop)
{
	struct socket *so = kt_rts_socket();
	card_fixture fx(so, "sp-0/5/0", true);
	fx.unit_and_family();
	KT_ASSERT_TRUE(fx.ifl != nullptr && fx.iff != nullptr);
	struct services_ifl *u = services_unit(fx.ifl);
	KT_ASSERT_TRUE(u != nullptr);
	KT_EXPECT_NE(u->svc_channel, 0u);
	struct in_services_iff *f = in_services_of(fx.iff);
	KT_ASSERT_TRUE(f != nullptr);
	// unit 0 gets its unnumbered next hop and its L2TP next hop with the family
	KT_ASSERT_TRUE(fx.iff->iff_nh != nullptr && f->l2tp_nh != nullptr);
	KT_EXPECT_TRUE(fx.iff->iff_nh != f->l2tp_nh);
	KT_EXPECT_EQ(f->l2tp_nh->rnh_type, (uint8_t)RNH_UNICAST);
	KT_EXPECT_TRUE(f->l2tp_nh->rnh_iff == fx.iff);
	KT_EXPECT_TRUE(l2tp_services_rnh(fx.iff) == f->l2tp_nh);
	struct rtb *rtb = rt_table_get(fx.iff->iff_af, fx.iff->iff_rtbid);
	KT_ASSERT_TRUE(rtb != nullptr && rtb->rtb_recv_nh != nullptr);

	KT_ASSERT_EQ(send(so, make(L2TP_SUB_GLOBAL, RTM_ADD, 9)), 0);
	KT_ASSERT_EQ(send(so, make(L2TP_SUB_TUN_GROUP, RTM_ADD, 9, 1)), 0);
	msg t = tunnel_on("sp-0/5/0", 9, 60);
	KT_ASSERT_EQ(send(so, t), 0);
	struct rtentry *rt = tunnel_route(rtb, 0xc0000201, 0xc0000202, 1701);
	KT_ASSERT_TRUE(rt != nullptr);
	struct rnh_list_t *l = rnhlist_of(rt->rt_nh.get());
	KT_ASSERT_TRUE(l != nullptr);
	KT_ASSERT_EQ(l->rnhl_nhops, 2u);
	KT_EXPECT_TRUE(rnhlist_members(l)[0].nh == f->l2tp_nh);
	KT_EXPECT_TRUE(rnhlist_members(l)[1].nh == rtb->rtb_recv_nh);
	// a second tunnel of the same endpoints shares the route and its list
	KT_ASSERT_EQ(send(so, tunnel_on("sp-0/5/0", 9, 61)), 0);
	KT_EXPECT_TRUE(tunnel_route(rtb, 0xc0000201, 0xc0000202, 1701) == rt);
	// a session naming the card's unit sets the unit's session state, its delete clears it
	msg ses = make(L2TP_SUB_SESSION, RTM_ADD, 9, 1, 60, 7);
	ses.m.l2tpm_ifl_index = fx.ifl->ifl_index;
	KT_ASSERT_EQ(send(so, ses), 0);
	KT_EXPECT_EQ(u->svc_l2tp_state, 1u);
	del(so, ses);
	KT_EXPECT_EQ(u->svc_l2tp_state, 0u);

	// The unit keeps while its family does.
	KT_EXPECT_NE(ifmsgtest::send(so, RTS_TYPE_IFL, ifmsgtest::ifl_rec(RTM_DELETE, "sp-0/5/0", 0)), 0);
	KT_EXPECT_TRUE(ifl_get_by_index(fx.ifl->ifl_index) == fx.ifl);

	del(so, t);
	del(so, tunnel_on("sp-0/5/0", 9, 61));
	KT_EXPECT_TRUE(tunnel_route(rtb, 0xc0000201, 0xc0000202, 1701) == nullptr);
	del(so, make(L2TP_SUB_TUN_GROUP, RTM_DELETE, 9, 1));
	del(so, make(L2TP_SUB_GLOBAL, RTM_DELETE, 9));
	const uint32_t idx = fx.ifl->ifl_index;
	KT_EXPECT_EQ(ifmsgtest::send(so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_DELETE, idx, 2)), 0);
	KT_EXPECT_EQ(ifmsgtest::send(so, RTS_TYPE_IFL, ifmsgtest::ifl_rec(RTM_DELETE, "sp-0/5/0", 0)), 0);
	KT_EXPECT_TRUE(ifl_get_by_index(idx) == nullptr);
	KT_EXPECT_EQ(ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_DELETE, "sp-0/5/0")), 0);
	KT_EXPECT_TRUE(ifd_find("sp-0/5/0", 8) == nullptr);
	soclose(so);
}

// The family's next-hop request: flag byte 0 is the unnumbered next hop,
// flag byte 5 a new service next hop each time, on the family's list
// until the family goes; other kinds and flag bytes are refused.
KTEST(L2tpMsg, TheServicesFamilysNextHopRequest)
{
	struct socket *so = kt_rts_socket();
	card_fixture fx(so, "sp-0/5/1", true);
	fx.unit_and_family();
	KT_ASSERT_TRUE(fx.iff != nullptr);
	struct in_services_iff *f = in_services_of(fx.iff);
	KT_ASSERT_TRUE(f != nullptr);
	iff_proc_t req = fx.iff->iff_procs->slot[IFFP_NHREQUEST];
	KT_ASSERT_TRUE(req != nullptr);
	struct {
		uint8_t type, sel;
		int err;
	} cases[] = { { RNH_UNICAST, 0, 0 }, { RNH_UNICAST, 5, 0 }, { RNH_UNICAST, 5, 0 }, { RNH_UNICAST, 1, EINVAL },
		{ RNH_DISCARD, 0, EOPNOTSUPP } };
	struct rnh_t *got[5] = {};
	for (int i = 0; i < 5; i++) {
		struct rt_iff_nhreq_args a = {};
		a.type = cases[i].type;
		a.selector = cases[i].sel;
		a.out = &got[i];
		KT_EXPECT_EQ(req(fx.iff, &a, 0), cases[i].err);
	}
	KT_EXPECT_TRUE(got[0] == fx.iff->iff_nh);
	KT_ASSERT_TRUE(got[1] != nullptr && got[2] != nullptr && got[1] != got[2]);
	KT_EXPECT_TRUE(got[3] == nullptr && got[4] == nullptr);
	KT_EXPECT_TRUE(&f->svc_list->nh == got[2] && &f->svc_list->next->nh == got[1]);
	KT_EXPECT_EQ(got[1]->rnh_flags & RNHF_RELEASED, RNHF_RELEASED);
	const uint32_t i1 = got[1]->rnh_index, i2 = got[2]->rnh_index;
	rnh_ref_take(got[1]);   // a route's hold on one of them
	KT_EXPECT_EQ(ifmsgtest::send(so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_DELETE, fx.ifl->ifl_index, 2)), 0);
	// the held one outlives the family, outside its list
	struct in_services_nh *s1 = reinterpret_cast<struct in_services_nh *>(got[1]);
	KT_EXPECT_TRUE(s1->next == nullptr && s1->prev == nullptr);
	rnh_ref_drop(got[1]);
	(void)i1;
	(void)i2;
	ifmsgtest::send(so, RTS_TYPE_IFL, ifmsgtest::ifl_rec(RTM_DELETE, "sp-0/5/1", 0));
	ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_DELETE, "sp-0/5/1"));
	soclose(so);
}

// This board's product has no services interfaces: a services unit is
// not made, so no tunnel can be added over the card.
KTEST(L2tpMsg, WithoutServicesInterfacesNoServicesUnitIsMade)
{
	struct socket *so = kt_rts_socket();
	card_fixture fx(so, "sp-0/5/2", false);
	KT_ASSERT_TRUE(ifd_find("sp-0/5/2", 8) != nullptr);
	KT_EXPECT_EQ(ifmsgtest::add_unit(so, "sp-0/5/2", 0), 0u);
	KT_EXPECT_TRUE(ifl_find(ifd_find("sp-0/5/2", 8), 0) == nullptr);
	ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_DELETE, "sp-0/5/2"));
	soclose(so);
}

namespace {

uint32_t test_words[3];
int words_of(const struct ifl_t *, uint32_t w[3])
{
	memcpy(w, test_words, sizeof(test_words));
	return 0;
}

} // namespace

// The rewrite the engines get for the services family's next hops: the
// services header by the unit, its service words and the selector setting.
KTEST(L2tpMsg, TheServicesHeaderOfTheFamilysNextHops)
{
	struct socket *so = kt_rts_socket();
	card_fixture fx(so, "sp-0/5/3", true);
	fx.unit_and_family();
	struct in_services_iff *f = in_services_of(fx.iff);
	KT_ASSERT_TRUE(f != nullptr && fx.iff->iff_nh != nullptr && f->l2tp_nh != nullptr);
	int (*kept)(const struct ifl_t *, uint32_t[3]) = in_services_ifl_words;
	in_services_ifl_words = words_of;
	struct {
		bool l2tp;
		uint32_t w0, w2;
		int selector;
		uint8_t want[8];
	} cases[] = {
		{ false, 0, 0, 0, { 0x40, 0xe2, 0, 0, 0, 0x40, 0, 0 } },   // the unit's number, all selector bits
		{ true, 0, 0, 0, { 0x44, 0xe2, 0, 0, 0, 0x40, 0, 0 } },    // the L2TP next hop
		{ false, 0, 0, 0x20, { 0x40, 0xa2, 0, 0, 0, 0x40, 0, 0 } }, // the selector setting
		{ false, 1, 0, 0, { 0x4a, 0xa2, 0, 0, 0x01, 0x40, 0, 0 } }, // redirect, direction 1
		{ false, 2, 0, 0, { 0x4a, 0xa2, 0, 0, 0x03, 0x40, 0, 0 } }, // redirect, the other direction
		{ false, 0, 1, 0, { 0x4b, 0xfa, 0, 0, 0, 0x40, 0, 0 } },    // multiservices redirect
	};
	iff_proc_t rw = fx.iff->iff_procs->slot[IFFP_GETREWRITE];
	KT_ASSERT_TRUE(rw != nullptr);
	for (const auto &c : cases) {
		test_words[0] = c.w0;
		test_words[2] = c.w2;
		svcs_mac_selector = c.selector;
		uint8_t b[16];
		memset(b, 0xee, sizeof(b));
		struct iff_rewrite_args a = { c.l2tp ? f->l2tp_nh : fx.iff->iff_nh, b, sizeof(b) };
		KT_EXPECT_EQ(rw(fx.iff, &a, 2), 8);
		KT_EXPECT_EQ(memcmp(b, c.want, 8), 0);
		KT_EXPECT_EQ(b[8], 0xee);
	}
	svcs_mac_selector = 0;
	test_words[0] = test_words[2] = 0;
	// kinds 1 and 3 have no rewrite; 0, the routing socket's and the label
	// output's ask for the whole rewrite, is the same header
	struct iff_rewrite_args a3 = { fx.iff->iff_nh, nullptr, 0 };
	KT_EXPECT_EQ(rw(fx.iff, &a3, 3), 0);
	KT_EXPECT_EQ(rw(fx.iff, &a3, 1), 0);
	KT_EXPECT_EQ(rw(fx.iff, &a3, 0), 8);
	// the control unit's header names no unit
	uint32_t ctl = ifmsgtest::add_unit(so, "sp-0/5/3", SVC_CTL_UNIT);
	KT_ASSERT_NE(ctl, 0u);
	KT_EXPECT_EQ(services_unit(ifl_get_by_index(ctl))->svc_channel, 0u);
	KT_ASSERT_EQ(ifmsgtest::send(so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_ADD, ctl, 2)), 0);
	struct iff_t *cf = iff_find(ifl_get_by_index(ctl), 2);
	KT_ASSERT_TRUE(cf != nullptr);
	KT_EXPECT_TRUE(cf->iff_nh == nullptr && in_services_of(cf)->l2tp_nh == nullptr);
	uint8_t b[12];
	uint32_t len = 0;
	KT_ASSERT_EQ(in_services_setrewrite(nullptr, cf, b, &len, nullptr), 0);
	const uint8_t want[8] = { 0x40, 0xb2, 0, 0, 0x30, 0, 0, 0 };
	KT_EXPECT_EQ(len, 8u);
	KT_EXPECT_EQ(memcmp(b, want, 8), 0);
	in_services_ifl_words = kept;
	ifmsgtest::send(so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_DELETE, ctl, 2));
	ifmsgtest::send(so, RTS_TYPE_IFL, ifmsgtest::ifl_rec(RTM_DELETE, "sp-0/5/3", SVC_CTL_UNIT));
	ifmsgtest::send(so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_DELETE, fx.ifl->ifl_index, 2));
	ifmsgtest::send(so, RTS_TYPE_IFL, ifmsgtest::ifl_rec(RTM_DELETE, "sp-0/5/3", 0));
	ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_DELETE, "sp-0/5/3"));
	soclose(so);
}

// IPv6 on the card's units: unit 0 gets its unnumbered next hop with the
// family and no L2TP next hop; the control unit makes none.
KTEST(L2tpMsg, TheServicesInet6Family)
{
	struct socket *so = kt_rts_socket();
	card_fixture fx(so, "sp-0/5/4", true);
	uint32_t idx = ifmsgtest::add_unit(so, "sp-0/5/4", 0);
	uint32_t ctl = ifmsgtest::add_unit(so, "sp-0/5/4", SVC_CTL_UNIT);
	KT_ASSERT_TRUE(idx != 0 && ctl != 0);
	KT_ASSERT_EQ(ifmsgtest::send(so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_ADD, idx, 28)), 0);
	KT_ASSERT_EQ(ifmsgtest::send(so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_ADD, ctl, 28)), 0);
	struct iff_t *f6 = iff_find(ifl_get_by_index(idx), 28);
	struct iff_t *c6 = iff_find(ifl_get_by_index(ctl), 28);
	KT_ASSERT_TRUE(in_services_of(f6) != nullptr && in_services_of(c6) != nullptr);
	KT_EXPECT_TRUE(f6->iff_nh != nullptr && f6->iff_nh->rnh_af == 28);
	KT_EXPECT_TRUE(in_services_of(f6)->l2tp_nh == nullptr);
	KT_EXPECT_TRUE(l2tp_services_rnh(f6) == nullptr);
	KT_EXPECT_TRUE(c6->iff_nh == nullptr);
	struct rnh_t *nh = nullptr;
	struct rt_iff_nhreq_args a = {};
	a.type = RNH_UNICAST;
	a.out = &nh;
	KT_EXPECT_EQ(c6->iff_procs->slot[IFFP_NHREQUEST](c6, &a, 0), EOPNOTSUPP);
	KT_EXPECT_EQ(f6->iff_procs->slot[IFFP_NHREQUEST](f6, &a, 0), 0);
	KT_EXPECT_TRUE(nh == f6->iff_nh);
	// the label family is the label layer's; the redundant services
	// family has no driver here
	KT_EXPECT_EQ(ifmsgtest::send(so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_ADD, idx, 37)), 0);
	KT_EXPECT_EQ(ifmsgtest::send(so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_DELETE, idx, 37)), 0);
	KT_EXPECT_NE(ifmsgtest::send(so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_ADD, idx, 62)), 0);
	KT_EXPECT_EQ(ifmsgtest::send(so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_DELETE, idx, 28)), 0);
	KT_EXPECT_EQ(ifmsgtest::send(so, RTS_TYPE_IFF, ifmsgtest::iff_rec(RTM_DELETE, ctl, 28)), 0);
	KT_EXPECT_TRUE(iff_find(ifl_get_by_index(idx), 28) == nullptr);
	ifmsgtest::send(so, RTS_TYPE_IFL, ifmsgtest::ifl_rec(RTM_DELETE, "sp-0/5/4", 0));
	ifmsgtest::send(so, RTS_TYPE_IFL, ifmsgtest::ifl_rec(RTM_DELETE, "sp-0/5/4", SVC_CTL_UNIT));
	ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_DELETE, "sp-0/5/4"));
	soclose(so);
}
