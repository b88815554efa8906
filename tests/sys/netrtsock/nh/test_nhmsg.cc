// Next-hop messages on the routing socket: requests and their replies,
// the request checks, topic reports, the dump by adder, the next-hop
// ifstate stream and the index a deleted next hop keeps until every reader
// has read its delete, and the lawful-intercept next hops whose details
// only a privileged requester sees.
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/rnhmember.h"
#include "sys/net/nexthop/rnh_li.h"
#include "sys/net/route/rt_oam.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest.h"
#include "tests/lib/libidl/kt_codec.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/netrtsock/kt_nhmsg.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "tests/sys/netrtsock/kt_nhfamily.h"

namespace {

constexpr uint32_t GEN_ITEM = 0x200000c;

// A master with one unit of family 2; its unit index.
uint32_t setup(void)
{
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
	return nhfamily::test_unit("ge-0/0/0");
}

int send_op(struct socket *so, uint8_t op, uint32_t index, uint32_t ifl, const uint8_t *gw = ktnh::GW1)
{
	ktnh::req r;
	ktnh::req_init(&r, op, index, ifl, gw);
	return ktnh::send(so, &r);
}

// The index of the one next hop the family made for the gateway.
uint32_t index_of(const uint8_t *gw)
{
	struct rnh_t *nh = nhfamily::made_for(gw);
	return nh != nullptr ? nh->rnh_index : 0;
}

// The dump's bytes in out (its length in *len).
int dump(uint32_t adder, uint32_t lr, void *out, size_t *len)
{
	int name[] = { CTL_NET, PF_ROUTE, 6, 0, 0, 0, (int)adder, (int)lr };
	return kernel_sysctl(curthread, name, 8, out, len, nullptr, 0, len, 0);
}

} // namespace

// Adds create, gets read; a second add of a next hop the adder holds is
// refused with 13 and no reply, while add-and-get answers it as a get.
KTEST(NhMsg, AddGetAndAddGetOfAHeldNextHop)
{
	uint32_t ifl = setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(send_op(so, RTM_ADD, 0, ifl), 0);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	uint32_t index = index_of(ktnh::GW1);
	KT_ASSERT_TRUE(index != 0);

	KT_ASSERT_EQ(send_op(so, RTM_GET, index, ifl), 0);
	rnh_msg_rec *m;
	struct mbuf *chain = ktnh::recv(so, &m);
	KT_ASSERT_TRUE(chain != nullptr);
	KT_EXPECT_EQ(m->hdr.op, RTM_GET);
	KT_EXPECT_EQ(m->hdr.seq, 77u);
	KT_EXPECT_EQ(m->hdr.version, 109);
	KT_EXPECT_EQ(m->nh_index.index, index);
	KT_EXPECT_EQ(m->nh_type, RNH_UNICAST);
	KT_EXPECT_EQ(m->af, 2);
	KT_EXPECT_EQ(m->ifl_index.index, ifl);
	KT_EXPECT_EQ(m->has_info, 1);
	KT_ASSERT_EQ(m->gw_addrs.count, 1u);
	KT_EXPECT_EQ(memcmp(m->gw_addrs.ptr.get()[0].sa.get(), ktnh::GW1, 8), 0);
	KT_EXPECT_TRUE(ktnh::item(m, GEN_ITEM) != nullptr);
	m_freem(chain);

	KT_EXPECT_EQ(send_op(so, RTM_ADD, 0, ifl), EACCES);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	KT_ASSERT_EQ(send_op(so, RTM_ADDGET, 0, ifl), 0);
	chain = ktnh::recv(so, &m);
	KT_ASSERT_TRUE(chain != nullptr);
	KT_EXPECT_EQ(m->hdr.op, RTM_GET);
	KT_EXPECT_EQ(m->nh_index.index, index);
	m_freem(chain);

	// The adder's delete releases it; a get then finds nothing.
	KT_ASSERT_EQ(send_op(so, RTM_DELETE, index, ifl), 0);
	KT_EXPECT_EQ(send_op(so, RTM_GET, index, ifl), ENOENT);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	KT_EXPECT_TRUE(current_rtcb == nullptr);
	soclose(so);
}

// The checks of a request before the next-hop layer sees it.
KTEST(NhMsg, RequestChecks)
{
	uint32_t ifl = setup();
	struct socket *so = kt_rts_socket();
	struct info_case {
		uint8_t op, type;
		uint32_t sel, len, index, uflags, list_kind;
		int rep;
		int error;
	} cases[] = {
		{ RTM_GET, 2, 1, 0, 0, 0, 0, 0, EINVAL },          // interface list, no index
		{ RTM_ADD, 2, 1, 0, 0, 0, 0, 0, EOPNOTSUPP },
		{ RTM_ADD, 2, 0, 4, 0, 0, 0, 0, EINVAL },          // generic with a length
		{ RTM_ADD, 2, 2, 4, 0, 0, 0, 0, EINVAL },          // resolve parameters are read-only
		{ RTM_ADD, 3, 3, 0, 0, 0, 0, 0, EINVAL },          // unilist without members
		{ RTM_CHANGE, 22, 5, 376, 0, 0, 0, 0, EINVAL },    // service change on a master
		{ RTM_CHANGE, 22, 5, 376, 0, 0, 0, 1, 0 },         // ... is ignored on a replica
		{ RTM_ADD, 2, 5, 376, 0, 0, 0, 0, EINVAL },        // service information on another kind
		{ RTM_ADD, 19, 16, 20, 0, 0x40000000, 5, 0, EINVAL },  // fast-reroute list kind 5
		{ RTM_ADD, 19, 16, 0, 0, 0x40000000, 1, 0, EINVAL },   // fast-reroute without a list
	};
	for (const info_case &c : cases) {
		qzv_kernel_caps[QZV_CAP_ISREP0] = c.rep;
		ktnh::req r;
		ktnh::req_init(&r, c.op, c.index, ifl, nullptr, c.type);
		r.m->nh_info.sel = c.sel;
		r.m->nh_info_len = c.len;
		r.m->uflags = c.uflags;
		static uint8_t bytes[376];
		if (c.sel == 5) {
			r.m->nh_info.u.rnh_info_generic.data.ptr.set(bytes);
			r.m->nh_info.u.rnh_info_generic.data.len = sizeof(bytes);
		}
		if (c.sel == 16)
			r.m->nh_info.u.mcast_rpf_element_list.list_type = c.list_kind;
		int error = ktnh::send(so, &r);
		if (error != c.error)
			printf("case op %u type %u sel %u: %d\n", c.op, c.type, c.sel, error);
		KT_EXPECT_EQ(error, c.error);
	}
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	KT_EXPECT_EQ(kt_rts_records(so), 0);

	// An acknowledgement needs the writer's acknowledgement area.
	ktnh::req r;
	ktnh::req_init(&r, RTM_ADD, 0, ifl);
	r.m->hdr.flags = RTS_FLAG_WANT_ACK;
	KT_EXPECT_EQ(ktnh::send(so, &r), ENOENT);
	KT_EXPECT_TRUE(current_rtcb == nullptr);
	KT_EXPECT_EQ(index_of(ktnh::GW1), 0u);   // nothing was made
	soclose(so);
}

// The member length of a unilist is checked against the members and set to
// the kernel's record size; a mismatch is refused and logged.
namespace {
uint32_t seen_len;
int unilist_kind(struct rnh_req_t *req, struct rnh_t *)
{
	seen_len = req->rnh_req_info_len;
	return EHOSTDOWN;
}
} // namespace

KTEST(NhMsg, UnilistMemberLength)
{
	uint32_t ifl = setup();
	struct rnh_kind_ops k = rnh_kind_hooks;
	k.kind_request[RNH_UNILIST] = unilist_kind;
	rnh_kind_ops_register(&k);
	struct socket *so = kt_rts_socket();
	int klog = kt_klog_open();
	static rnhlist_info_rec members[3];
	struct len_case {
		uint32_t len;
		int error;
		uint32_t seen;
	} cases[] = {
		{ 600, EHOSTDOWN, 588 },   // the sender's records are 200 bytes
		{ 800, EINVAL, 0 },        // four records of 200 for three members
	};
	for (const len_case &c : cases) {
		for (auto &mb : members)
			mb.rnhi_len = 200;
		seen_len = 0;
		u_int seq = msgbufp->write_seq;
		ktnh::req r;
		ktnh::req_init(&r, RTM_ADD, 0, ifl, nullptr, RNH_UNILIST);
		r.m->nh_info.sel = 3;
		r.m->nh_info.u.rnh_info_unilist.members.ptr.set(members);
		r.m->nh_info.u.rnh_info_unilist.members.count = 3;
		r.m->nh_info_len = c.len;
		KT_EXPECT_EQ(ktnh::send(so, &r), c.error);
		KT_EXPECT_EQ(seen_len, c.seen);
		KT_EXPECT_EQ(kt_rts_logged(seq, "rnh_nhlist_info_fixup: rnhm_info count mismatch: 3 4"), c.error == EINVAL);
	}
	kt_klog_close(klog);
	soclose(so);
}

// Subscribers of bit 6 get every add, change and delete as a next-hop
// message; others get nothing.
KTEST(NhMsg, ReportsToSubscribers)
{
	uint32_t ifl = setup();
	struct socket *writer = kt_rts_socket(), *sub = kt_rts_socket(), *other = kt_rts_socket();
	// All sockets here are the test's own process: the subscriber asks
	// for the reports its process causes.
	KT_ASSERT_EQ(kt_rts_setflags(sub, 1ull << 6 | RTCB_FLAG_OWN_ALL), 0);
	KT_ASSERT_EQ(kt_rts_setflags(other, 1ull << 7 | RTCB_FLAG_OWN_ALL), 0);
	KT_ASSERT_EQ(send_op(writer, RTM_ADD, 0, ifl), 0);
	uint32_t index = index_of(ktnh::GW1);
	KT_ASSERT_EQ(send_op(writer, RTM_DELETE, index, ifl), 0);
	uint8_t ops[4] = {};
	int n = 0;
	rnh_msg_rec *m;
	for (struct mbuf *chain; n < 4 && (chain = ktnh::recv(sub, &m)) != nullptr; m_freem(chain)) {
		KT_EXPECT_EQ(m->nh_index.index, index);
		KT_EXPECT_EQ(m->hdr.seq, (uint32_t)n + 1);
		ops[n++] = m->hdr.op;
	}
	// The add, the change of its adders, and the delete.
	KT_ASSERT_TRUE(n >= 2);
	KT_EXPECT_EQ(ops[0], RTM_ADD);
	KT_EXPECT_EQ(ops[n - 1], RTM_DELETE);
	KT_EXPECT_EQ(kt_rts_records(other), 0);
	KT_EXPECT_EQ(kt_rts_records(writer), 0);
	soclose(writer);
	soclose(sub);
	soclose(other);
	// Without subscribers nothing is registered with the next-hop layer.
	KT_EXPECT_EQ(rts_nhlisteners, 0);
}

// The dump: one get message per next hop the adder holds, in IDR form.
KTEST(NhMsg, DumpByAdder)
{
	uint32_t ifl = setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(send_op(so, RTM_ADD, 0, ifl, ktnh::GW1), 0);
	KT_ASSERT_EQ(send_op(so, RTM_ADD, 0, ifl, ktnh::GW2), 0);
	uint8_t adder = sotortcb(so)->rtcb_sender_id;
	static uint8_t out[1 << 18];
	size_t len = sizeof(out);
	KT_EXPECT_EQ(dump(128, 255, out, &len), EINVAL);
	struct dump_case {
		uint32_t adder, lr;
		int count;
	} cases[] = {
		{ 0, 255, -1 },   // the two among the kernel's own
		{ adder, 255, 2 },
		{ (uint32_t)adder + 1, 255, 0 },
		{ 0, 4, 0 },
	};
	for (const dump_case &c : cases) {
		len = sizeof(out);
		KT_ASSERT_EQ(dump(c.adder, c.lr, out, &len), 0);
		int count = 0;
		for (size_t off = 0; off + 8 <= len; count++) {
			rts_msg_rec msg;
			kmem_count mc = {};
			int32_t used = idr_decode_rts_msg_0(&msg, out + off, (uint32_t)(len - off), kt_alloc, &mc);
			if (used <= 0)
				break;
			KT_EXPECT_EQ(msg.rts_msg_type, 10u);
			idr_release_rts_msg_0(&msg, kt_free, &mc);
			off += (size_t)used;
		}
		if (c.count < 0) {
			KT_EXPECT_TRUE(count >= 2);
		} else {
			KT_EXPECT_EQ(count, c.count);
			KT_EXPECT_EQ(len == 0, c.count == 0);
		}
	}
	// The size alone, without a buffer.
	size_t need = 0;
	KT_ASSERT_EQ(dump(0, 255, nullptr, &need), 0);
	len = sizeof(out);
	KT_ASSERT_EQ(dump(0, 255, out, &len), 0);
	KT_EXPECT_EQ(need, len);
	soclose(so);
}

// The stream of a reader of next-hop records: the add, then the delete,
// whose index stays taken until this reader, the last one, has read it.
KTEST(NhMsg, DeletedIndexWaitsForTheLastReader)
{
	uint32_t ifl = setup();
	struct socket *writer = kt_rts_socket();
	struct socket *reader = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << 6), 0);
	KT_ASSERT_EQ(send_op(writer, RTM_ADD, 0, ifl), 0);
	uint32_t index = index_of(ktnh::GW1);
	KT_ASSERT_TRUE(index != 0);
	static uint8_t buf[4096];
	rnh_msg_rec *m;
	struct mbuf *chain = ktnh::decode(buf, kt_rts_read(reader, buf, sizeof(buf)), &m);
	KT_ASSERT_TRUE(chain != nullptr);
	KT_EXPECT_EQ(m->hdr.op, RTM_ADD);
	KT_EXPECT_EQ(m->nh_index.index, index);
	m_freem(chain);
	KT_EXPECT_EQ(kt_rts_read(reader, buf, sizeof(buf)), -EWOULDBLOCK);

	KT_ASSERT_EQ(send_op(writer, RTM_DELETE, index, ifl), 0);
	KT_EXPECT_TRUE(nhid_lookup_idx(index) == nullptr);
	// The reader has not read the delete: the index cannot be had.
	KT_EXPECT_EQ(send_op(writer, RTM_ADD, index, ifl, ktnh::GW2), ENOMEM);
	KT_EXPECT_EQ(nhid_lookup_idx_exact(index), (uintptr_t)(NHID_INVALID_BASE | NHID_INV_DELETED));

	chain = ktnh::decode(buf, kt_rts_read(reader, buf, sizeof(buf)), &m);
	KT_ASSERT_TRUE(chain != nullptr);
	KT_EXPECT_EQ(m->hdr.op, RTM_DELETE);
	KT_EXPECT_EQ(m->nh_index.index, index);
	KT_EXPECT_EQ(m->nh_type, RNH_UNICAST);
	KT_EXPECT_EQ(m->af, 2);
	KT_EXPECT_EQ(m->ifl_index.index, ifl);
	KT_ASSERT_EQ(m->gw_addrs.count, 1u);
	KT_EXPECT_EQ(memcmp(m->gw_addrs.ptr.get()[0].sa.get(), ktnh::GW1, 8), 0);
	KT_EXPECT_TRUE(ktnh::item(m, GEN_ITEM) != nullptr);
	m_freem(chain);
	while (kt_rts_read(reader, buf, sizeof(buf)) > 0)
		;

	// Read by everyone: the index is free again.
	KT_EXPECT_EQ(nhid_lookup_idx_exact(index), (uintptr_t)0);
	KT_ASSERT_EQ(send_op(writer, RTM_ADD, index, ifl, ktnh::GW2), 0);
	KT_EXPECT_EQ(index_of(ktnh::GW2), index);
	soclose(writer);
	soclose(reader);
}

// Without a reader of next-hop records a deleted index is free at once.
KTEST(NhMsg, DeletedIndexFreeWithoutReaders)
{
	uint32_t ifl = setup();
	struct socket *writer = kt_rts_socket();
	KT_ASSERT_EQ(send_op(writer, RTM_ADD, 0, ifl), 0);
	uint32_t index = index_of(ktnh::GW1);
	KT_ASSERT_EQ(send_op(writer, RTM_DELETE, index, ifl), 0);
	KT_EXPECT_EQ(nhid_lookup_idx_exact(index), (uintptr_t)0);
	KT_ASSERT_EQ(send_op(writer, RTM_ADD, index, ifl, ktnh::GW2), 0);
	KT_EXPECT_EQ(index_of(ktnh::GW2), index);
	soclose(writer);
}

// A gateway's next hop that went, its record and index given at once to
// another next hop of the unit (as an address's local next hop takes them):
// the next add of the gateway makes a new unicast next hop for it instead
// of answering with the other one.
KTEST(NhMsg, AGatewayIsNotAnsweredWithTheNextHopThatTookItsRecord)
{
	uint32_t ifl = setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(send_op(so, RTM_ADD, 0, ifl), 0);
	struct rnh_t *was = nhfamily::made_for(ktnh::GW1);
	KT_ASSERT_TRUE(was != nullptr);
	uint32_t index = was->rnh_index;
	uint32_t size = was->rnh_size;
	KT_ASSERT_EQ(send_op(so, RTM_DELETE, index, ifl), 0);
	KT_ASSERT_EQ(nhid_lookup_idx_exact(index), (uintptr_t)0);

	// Records of the same size are made under the index until one is the
	// freed record; the others give the index back and are kept aside.
	void *taken[4096];
	int n = 0;
	struct rnh_t *other = nullptr;
	while (n < 4096 && (other = rnh_alloc2(size, index, RNH_SCOPE_PUBLIC)) != nullptr && other != was) {
		nhid_remove_idx(index);
		taken[n++] = other;
	}
	while (n > 0)
		free(taken[--n], M_RTNEXTHOP);
	KT_ASSERT_TRUE(other == was);   // the freed record again, as in the fault
	other->rnh_type = RNH_LOCAL;
	other->rnh_af = 2;
	other->rnh_iff = iff_get_by_index(2, ifl);
	other->rnh_ifl_index = ifl;
	other->rnh_addr = ktnh::GW2;
	rnh_attach(other);

	KT_ASSERT_EQ(send_op(so, RTM_ADDGET, 0, ifl), 0);
	rnh_msg_rec *m;
	struct mbuf *chain = ktnh::recv(so, &m);
	KT_ASSERT_TRUE(chain != nullptr);
	KT_EXPECT_EQ(m->nh_type, RNH_UNICAST);
	KT_EXPECT_TRUE(m->nh_index.index != index);
	KT_ASSERT_EQ(m->gw_addrs.count, 1u);
	KT_EXPECT_EQ(memcmp(m->gw_addrs.ptr.get()[0].sa.get(), ktnh::GW1, 8), 0);
	uint32_t made = m->nh_index.index;
	m_freem(chain);
	KT_EXPECT_EQ(other->rnh_kflags & RNHKF_ADDERS, 0u);

	KT_EXPECT_EQ(send_op(so, RTM_DELETE, made, ifl), 0);
	rnh_detach(other);
	soclose(so);
}

// A gateway's next hop that outlived its family (a holder kept it, a
// detached discard now): an add of the gateway on the unit's family makes a
// new unicast next hop.
KTEST(NhMsg, AGatewayIsNotAnsweredWithItsDetachedNextHop)
{
	uint32_t ifl = setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(send_op(so, RTM_ADD, 0, ifl), 0);
	struct rnh_t *was = nhfamily::made_for(ktnh::GW1);
	KT_ASSERT_TRUE(was != nullptr);
	uint32_t index = was->rnh_index;
	rnh_ref_take(was);   // as a route over it would
	KT_ASSERT_EQ(send_op(so, RTM_DELETE, index, ifl), 0);
	rnh_iff_delete_notify(iff_get_by_index(2, ifl));
	KT_ASSERT_EQ(was->rnh_type, RNH_DISCARD);

	KT_ASSERT_EQ(send_op(so, RTM_ADDGET, 0, ifl), 0);
	rnh_msg_rec *m;
	struct mbuf *chain = ktnh::recv(so, &m);
	KT_ASSERT_TRUE(chain != nullptr);
	KT_EXPECT_EQ(m->nh_type, RNH_UNICAST);
	KT_EXPECT_TRUE(m->nh_index.index != index);
	uint32_t made = m->nh_index.index;
	m_freem(chain);

	KT_EXPECT_EQ(send_op(so, RTM_DELETE, made, ifl), 0);
	rnh_ref_drop(was);
	KT_EXPECT_EQ(nhid_lookup_idx_exact(index), (uintptr_t)0);
	soclose(so);
}

// Lawful-intercept next hops: a privileged requester's get shows the
// details; an unprivileged one's get, the reports and the dump show the
// next hop without them.
namespace {
const uint8_t LI_GW[8] = { 8, 2, 0, 0, 192, 0, 2, 9 };
struct rnh_t *li_nh;
int li_kind(struct rnh_req_t *req, struct rnh_t *existing)
{
	if (req->rnh_req_op != RNH_OP_ADD || existing != nullptr)
		return EOPNOTSUPP;
	// as large as the kernel's records of these kinds, which it reads whole
	constexpr size_t size = sizeof(struct rnh_li_t) > sizeof(struct rnh_le_t) ? sizeof(struct rnh_li_t)
										     : sizeof(struct rnh_le_t);
	struct rnh_t *nh = rnh_alloc2(size, 0, RNH_SCOPE_PUBLIC);
	nh->rnh_type = req->rnh_req_type;
	nh->rnh_af = 2;
	nh->rnh_iff = iff_get_by_index(2, req->rnh_req_ifl_index);
	nh->rnh_addr = LI_GW;
	nh->rnh_ifl_index = req->rnh_req_ifl_index;
	rnh_attach(nh);
	*req->rnh_req_result = li_nh = nh;
	return 0;
}

bool shows_details(const rnh_msg_rec *m) { return m->gw_addrs.count != 0 || m->ifl_index.index != 0; }
} // namespace

KTEST(NhMsg, LawfulInterceptDetailsOnlyToPrivilegedRequesters)
{
	uint32_t ifl = setup();
	struct rnh_kind_ops k = rnh_kind_hooks;
	for (uint8_t kind = RNH_LI_FIRST; kind <= RNH_LI_LAST; kind++)
		k.kind_request[kind] = li_kind;
	rnh_kind_ops_register(&k);
	struct socket *priv = kt_rts_socket(), *plain = kt_rts_socket(), *sub = kt_rts_socket();
	sotortcb(plain)->rtcb_flags &= ~RTCB_FLAG_PRIVILEGED;
	KT_ASSERT_TRUE((sotortcb(priv)->rtcb_flags & RTCB_FLAG_PRIVILEGED) != 0);
	KT_ASSERT_EQ(kt_rts_setflags(sub, 1ull << 6 | RTCB_FLAG_OWN_ALL), 0);
	for (uint8_t kind = RNH_LI_FIRST; kind <= RNH_LI_LAST + 1; kind++) {
		bool li = kind <= RNH_LI_LAST;
		if (!li)
			k.kind_request[kind] = li_kind;   // the LE kind is no intercept
		rnh_kind_ops_register(&k);
		ktnh::req r;
		ktnh::req_init(&r, RTM_ADD, 0, ifl, nullptr, kind);
		KT_ASSERT_EQ(ktnh::send(priv, &r), 0);
		uint32_t index = li_nh->rnh_index;
		rnh_msg_rec *m;
		struct mbuf *chain = ktnh::recv(sub, &m);
		KT_ASSERT_TRUE(chain != nullptr);
		KT_EXPECT_EQ(m->nh_type, kind);
		KT_EXPECT_EQ(shows_details(m), !li);
		m_freem(chain);
		struct socket *askers[] = { priv, plain };
		for (struct socket *so : askers) {
			ktnh::req_init(&r, RTM_GET, index, ifl, nullptr, kind);
			KT_ASSERT_EQ(ktnh::send(so, &r), 0);
			chain = ktnh::recv(so, &m);
			KT_ASSERT_TRUE(chain != nullptr);
			KT_EXPECT_EQ(m->nh_index.index, index);
			KT_EXPECT_EQ(shows_details(m), !li || so == priv);
			if (so == priv && li)
				KT_EXPECT_EQ(memcmp(m->gw_addrs.ptr.get()[0].sa.get(), LI_GW, 8), 0);
			m_freem(chain);
		}
		static uint8_t out[1 << 18];
		size_t len = sizeof(out);
		KT_ASSERT_EQ(dump(0, 255, out, &len), 0);
		bool found = false;
		for (size_t off = 0; off < len;) {
			rts_msg_rec msg;
			kmem_count mc = {};
			int32_t used = idr_decode_rts_msg_0(&msg, out + off, (uint32_t)(len - off), kt_alloc, &mc);
			KT_ASSERT_TRUE(used > 0);
			off += (size_t)used;
			m = (rnh_msg_rec *)msg.member.get();
			if (m->nh_index.index == index) {
				found = true;
				KT_EXPECT_EQ(shows_details(m), !li);
			}
			idr_release_rts_msg_0(&msg, kt_free, &mc);
		}
		KT_EXPECT_TRUE(found);
		rnh_delete(li_nh);
		free(li_nh, M_RTNEXTHOP);
		while ((chain = ktnh::recv(sub, &m)) != nullptr)
			m_freem(chain);
	}
	soclose(priv);
	soclose(plain);
	soclose(sub);
}

// Replace and resolve entries of a next hop's record: an index that names
// no next hop is refused; the same replacement merges, another gets an
// entry of its own ahead of it;
// the same prefix and index merge their peers, another prefix length makes
// a second entry at the head.
KTEST(NhMsg, ReplaceAndResolveEntries)
{
	setup();
	struct rnh_t *a = rnh_alloc2(sizeof(struct rnh_t), 0, RNH_SCOPE_PUBLIC);
	struct rnh_t *b = rnh_alloc2(sizeof(struct rnh_t), 0, RNH_SCOPE_PUBLIC);
	a->rnh_type = b->rnh_type = RNH_DISCARD;
	rnh_attach(a);
	rnh_attach(b);
	auto *r = static_cast<struct rts_rnh_ifstate *>(a->rnh_ifstate);
	KT_ASSERT_TRUE(r != nullptr);
	KT_EXPECT_EQ(rts_rnh_replace_ifstate_attach(a, 0, nullptr), EINVAL);
	KT_EXPECT_EQ(rts_rnh_replace_ifstate_attach(a, 0x1fff0, nullptr), EINVAL);
	KT_ASSERT_EQ(rts_rnh_replace_ifstate_attach(a, b->rnh_index, nullptr), 0);
	struct rts_rnh_replace_entry *first = r->replace;
	KT_ASSERT_TRUE(first != nullptr);
	KT_ASSERT_EQ(rts_rnh_replace_ifstate_attach(a, b->rnh_index, nullptr), 0);
	KT_EXPECT_TRUE(r->replace == first);
	KT_ASSERT_EQ(rts_rnh_replace_ifstate_attach(a, a->rnh_index, nullptr), 0);
	KT_EXPECT_EQ(r->replace->index, a->rnh_index);
	KT_EXPECT_TRUE(r->replace->next == first);

	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(so, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(so, 1ull << 6), 0);
	struct rts_ifstate_client *cl = sotortcb(so)->rtcb_client;
	KT_ASSERT_TRUE(cl != nullptr);
	uint8_t p[4] = { 10, 3, 0, 0 };
	struct rtentry *r16 = rt_alloc(16, p, RTT_USER, 0, 0, nullptr, nullptr);
	struct rtentry *r24 = rt_alloc(24, p, RTT_USER, 0, 0, nullptr, nullptr);
	uint32_t before = rts_rnh_resolve_entries;
	KT_EXPECT_EQ(rts_rnh_resolve_ifstate_attach(r16, a, 0, nullptr), EINVAL);
	KT_ASSERT_EQ(rts_rnh_resolve_ifstate_attach(r16, a, b->rnh_index, nullptr), 0);
	KT_ASSERT_EQ(rts_rnh_resolve_ifstate_attach(r16, a, b->rnh_index, cl), 0);
	KT_EXPECT_EQ(rts_rnh_resolve_entries, before + 1);
	KT_ASSERT_TRUE(r->resolve_head != nullptr);
	KT_EXPECT_TRUE(ifs_mask_test(IFS_TYPE_NEXTHOP, &r->resolve_head->clients, cl->rts_ifcl_num));
	KT_ASSERT_EQ(rts_rnh_resolve_ifstate_attach(r24, a, b->rnh_index, nullptr), 0);
	KT_EXPECT_EQ(rts_rnh_resolve_entries, before + 2);
	KT_EXPECT_EQ(r->resolve_head->plen, 24);
	KT_ASSERT_TRUE(r->resolve_head->next != nullptr);
	KT_EXPECT_EQ(r->resolve_head->next->plen, 16);
	// The entries go with the next hop's delete.
	rnh_detach(a);
	KT_EXPECT_EQ(rts_rnh_resolve_entries, before);
	rt_free(r16);
	rt_free(r24);
	soclose(so);
}

// OAM session items of next-hop messages: next hops named by one key id
// share its session; a key id too long to keep names none.
KTEST(NhMsg, OamKeyIdItems)
{
	static const uint8_t GW3[8] = { 8, 2, 0, 0, 10, 0, 0, 3 };
	uint32_t ifl = setup();
	wpf->props->oam_session_ids = 1;
	oamtable_init();
	struct socket *so = kt_rts_socket();
	static uint8_t key[OAM_KEYID_MAX + 1];
	memset(key, 'q', sizeof(key));
	memcpy(key, "lsp-7", 5);
	struct {
		const uint8_t *gw;
		uint32_t keylen;
	} adds[] = { { ktnh::GW1, 5 }, { ktnh::GW2, 5 }, { GW3, OAM_KEYID_MAX + 1 } };
	for (auto &a : adds) {
		ktnh::req r;
		ktnh::req_init(&r, RTM_ADD, 0, ifl, a.gw);
		static rts_msg_info_rec it;
		static idl_ptr<rts_msg_info_rec> ptrs[1];
		memset(&it, 0, sizeof(it));
		it.sel = RNH_ITEM_OAM_KEYID;
		it.u.rnhtlv_oam_key_id.key.ptr.set(key);
		it.u.rnhtlv_oam_key_id.key.len = a.keylen;
		ptrs[0].set(&it);
		r.m->hdr.info.ptr.set(ptrs);
		r.m->hdr.info.count = 1;
		KT_ASSERT_EQ(ktnh::send(so, &r), 0);
	}
	auto *one = static_cast<struct rnh_t *>(nhid_lookup_idx(index_of(ktnh::GW1)));
	auto *two = static_cast<struct rnh_t *>(nhid_lookup_idx(index_of(ktnh::GW2)));
	auto *three = static_cast<struct rnh_t *>(nhid_lookup_idx(index_of(GW3)));
	KT_ASSERT_TRUE(one && two && three);
	struct oam_sess *s = get_oam_id_attrib(one);
	KT_ASSERT_TRUE(s != nullptr && s == get_oam_id_attrib(two));
	KT_EXPECT_EQ(s->os_refcnt, 2u);
	KT_EXPECT_EQ(s->os_keylen, 5);
	KT_EXPECT_EQ(get_oam_id(three), 0u);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	soclose(so);
}
