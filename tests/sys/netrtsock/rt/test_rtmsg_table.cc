// Route-table messages on the routing socket: add, get by name, get-next,
// delete; the reply's object-index item and attributes; the table topic;
// the table dump; and the ifstate stream, where a table comes before its
// routes and its delete carries its name.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/route/rtb_vnode_aux.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netbridge/vpls.h"
#include "sys/netbridge/vpls_token.h"
#include "sys/netrtsock/rt/rtsock_rtb.h"
#include "sys/sys/mutex.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest.h"
#include "tests/lib/libidl/kt_codec.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/netrtsock/kt_nhfamily.h"
#include "tests/sys/netrtsock/kt_nhmsg.h"
#include "tests/sys/netrtsock/kt_rtmsg.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"

namespace {

void setup(void)
{
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	qzv_kernel_caps[QZV_CAP_GLOB_MASTER] = 1;
}

struct table_req {
	rtb_msg_rec *m;
	char name[RTB_NAMELEN];
};

void table_init(table_req *r, uint8_t op, const char *name, uint16_t id = RTB_ID_NONE)
{
	r->m = (rtb_msg_rec *)malloc(sizeof(rtb_msg_rec), M_TEMP, M_WAITOK | M_ZERO);
	rtb_msg_rec *m = r->m;
	m->rtbm_hdr.version = 98;
	m->rtbm_hdr.type = 1;
	m->rtbm_hdr.op = op;
	m->rtbm_hdr.seq = 31;
	m->rtbm_hdr.msglen = m->rtbm_hdr.recsize = 184;
	m->rtbm_id = id;
	m->rtbm_af = 2;
	m->rtbm_kind = 4;
	if (name != nullptr) {
		strlcpy(r->name, name, sizeof(r->name));
		m->rtbm_name.ptr.set(reinterpret_cast<uint8_t *>(r->name));
		m->rtbm_name.len = (uint32_t)strlen(name) + 1;
	}
}

int send_table(struct socket *so, uint8_t op, const char *name, uint16_t id = RTB_ID_NONE)
{
	table_req r;
	table_init(&r, op, name, id);
	int e = ktrt::send_member(so, 1, r.m);
	free(r.m, M_TEMP);
	return e;
}

// A route-table message of n bytes decoded, or null.
struct mbuf *decode(const uint8_t *buf, int n, rtb_msg_rec **out)
{
	void *m;
	struct mbuf *chain = ktidl::decode(buf, n, &m, 1);
	*out = static_cast<rtb_msg_rec *>(m);
	return chain;
}

struct mbuf *recv(struct socket *so, rtb_msg_rec **out)
{
	static uint8_t buf[4096];
	return decode(buf, kt_rts_recv(so, buf, sizeof(buf)), out);
}

const char *name_of(const rtb_msg_rec *m)
{
	return m->rtbm_name.ptr.get() != nullptr ? reinterpret_cast<const char *>(m->rtbm_name.ptr.get()) : "";
}

} // namespace

// A table added by name is found by name; the reply carries the table's
// identity, its permanent next hops and its attributes.
KTEST(RtbMsg, AddGetAndDelete)
{
	setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(send_table(so, RTM_ADD, "blue"), 0);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	struct rtb *t = rt_table_name_find(2, 5, "blue");
	KT_ASSERT_TRUE(t != nullptr);

	KT_ASSERT_EQ(send_table(so, RTM_GET, "blue"), 0);
	rtb_msg_rec *m;
	struct mbuf *chain = recv(so, &m);
	KT_ASSERT_TRUE(chain != nullptr);
	KT_EXPECT_EQ(m->rtbm_hdr.op, RTM_GET);
	KT_EXPECT_EQ(m->rtbm_hdr.seq, 31u);
	KT_EXPECT_EQ(m->rtbm_hdr.version, 98);
	KT_EXPECT_EQ(m->rtbm_id, t->rtb_id);
	KT_EXPECT_EQ(m->rtbm_af, 2);
	KT_EXPECT_EQ(m->rtbm_flags32_valid, 1);
	KT_EXPECT_EQ(strcmp(name_of(m), "blue"), 0);
	KT_EXPECT_EQ(m->rtbm_name.len, 5u);
	KT_EXPECT_EQ(m->rtbm_repl_words.count, 4u);
	// Every IPv4 table carries the eleven object indexes.
	bool found = false;
	for (uint32_t i = 0; i < m->rtbm_hdr.info.count; i++) {
		const rts_msg_info_rec *x = m->rtbm_hdr.info.ptr.get()[i].get();
		if (x != nullptr && x->sel == 104) {
			found = true;
			KT_EXPECT_EQ(x->u.iftlv_type_id_idx_seq.entries.count, 11u);
		}
	}
	KT_EXPECT_TRUE(found);
	// The attributes the family reports, with the presence byte.
	KT_EXPECT_EQ(m->rtbm_attrs_present, 1);
	KT_EXPECT_EQ(m->rtbm_attrs.count, 6u);
	KT_EXPECT_TRUE(m->rtbm_msg_flags & 0x2);
	m_freem(chain);

	KT_ASSERT_EQ(send_table(so, RTM_DELETE, nullptr, t->rtb_id), 0);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	KT_EXPECT_EQ(send_table(so, RTM_GET, "blue"), ENOENT);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	soclose(so);
}

// Get-next by name with no name gives the family's first table by name;
// with a name, the one after it.
KTEST(RtbMsg, GetNextByName)
{
	setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(send_table(so, RTM_ADD, "zz-last"), 0);
	KT_ASSERT_EQ(send_table(so, RTM_ADD, "aa-first"), 0);
	KT_ASSERT_EQ(send_table(so, RTM_GETNEXT, nullptr), 0);
	rtb_msg_rec *m;
	struct mbuf *chain = recv(so, &m);
	KT_ASSERT_TRUE(chain != nullptr);
	KT_EXPECT_EQ(m->rtbm_hdr.op, RTM_GETNEXT);
	// The smallest name: the start-up tables' names may sort first.
	KT_EXPECT_TRUE(strcmp(name_of(m), "aa-first") <= 0);
	m_freem(chain);
	KT_ASSERT_EQ(send_table(so, RTM_GETNEXT, "aa-first"), 0);
	chain = recv(so, &m);
	KT_ASSERT_TRUE(chain != nullptr);
	KT_EXPECT_TRUE(strcmp(name_of(m), "aa-first") > 0);
	KT_EXPECT_TRUE(strcmp(name_of(m), "zz-last") <= 0);
	m_freem(chain);
	// Nothing after the last name.
	KT_EXPECT_EQ(send_table(so, RTM_GETNEXT, "zzz"), ENOENT);
	soclose(so);
}

// Subscribers of bit 13 hear of a table's add and delete.
KTEST(RtbMsg, ReportsToSubscribers)
{
	setup();
	struct socket *writer = kt_rts_socket(), *sub = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setflags(sub, 1ull << 13 | RTCB_FLAG_OWN_ALL), 0);
	KT_ASSERT_EQ(send_table(writer, RTM_ADD, "green"), 0);
	uint16_t id = rt_table_name_find(2, 6, "green")->rtb_id;
	KT_ASSERT_EQ(send_table(writer, RTM_DELETE, nullptr, id), 0);
	rtb_msg_rec *m;
	struct mbuf *chain = recv(sub, &m);
	KT_ASSERT_TRUE(chain != nullptr);
	KT_EXPECT_EQ(m->rtbm_hdr.op, RTM_ADD);
	KT_EXPECT_EQ(strcmp(name_of(m), "green"), 0);
	m_freem(chain);
	int deletes = 0;
	while ((chain = recv(sub, &m)) != nullptr) {
		deletes += m->rtbm_hdr.op == RTM_DELETE;
		m_freem(chain);
	}
	KT_EXPECT_EQ(deletes, 1);
	KT_EXPECT_EQ(kt_rts_records(writer), 0);
	soclose(writer);
	soclose(sub);
}

// The table dump with selection 0x2000: one table message per table and
// no routes.
KTEST(RtbMsg, DumpOfTables)
{
	setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(send_table(so, RTM_ADD, "red"), 0);
	int name[] = { CTL_NET, PF_ROUTE, 5, 2, 0, 0x2000 };
	static uint8_t out[1 << 16];
	size_t len = sizeof(out);
	KT_ASSERT_EQ(kernel_sysctl(curthread, name, 6, out, &len, nullptr, 0, &len, 0), 0);
	int tables = 0, red = 0, others = 0;
	for (size_t off = 0; off < len;) {
		rts_msg_rec msg = {};
		kmem_count mc = {};
		int32_t used = idr_decode_rts_msg_0(&msg, out + off, (uint32_t)(len - off), kt_alloc, &mc);
		KT_ASSERT_TRUE(used > 0);
		if (msg.rts_msg_type == 1) {
			tables++;
			red += strcmp(name_of((rtb_msg_rec *)msg.member.get()), "red") == 0;
		} else {
			others++;
		}
		idr_release_rts_msg_0(&msg, kt_free, &mc);
		off += (size_t)used;
	}
	KT_EXPECT_TRUE(tables >= 2);
	KT_EXPECT_EQ(red, 1);
	KT_EXPECT_EQ(others, 0);
	soclose(so);
}

// A reader of the stream gets a new table before a route in it, and the
// table's delete with its name.
KTEST(RtbMsg, StreamHasTheTableBeforeItsRoutes)
{
	setup();
	nhfamily::reset();
	struct socket *writer = kt_rts_socket(), *reader = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << 7 | 1ull << 13), 0);
	KT_ASSERT_EQ(send_table(writer, RTM_ADD, "black"), 0);
	struct rtb *t = rt_table_name_find(2, 6, "black");
	KT_ASSERT_TRUE(t != nullptr);
	uint16_t id = t->rtb_id;
	uint8_t p[4] = { 10, 5, 0, 0 };
	struct rnh_t *nh = rnh_alloc2(sizeof(struct rnh_t), 0, RNH_SCOPE_PUBLIC);
	nh->rnh_type = RNH_DISCARD;
	nh->rnh_flags |= RNHF_RELEASED;
	rnh_attach(nh);
	rnh_ref_take(nh);
	struct rtentry *user_rt = rt_add(t, 16, p, 0, RTT_USER, 0, 0, nh, nullptr);
	KT_ASSERT_TRUE(user_rt != nullptr);

	static uint8_t buf[4096];
	rtb_msg_rec *tm;
	struct mbuf *chain = decode(buf, kt_rts_read(reader, buf, sizeof(buf)), &tm);
	KT_ASSERT_TRUE(chain != nullptr);
	KT_EXPECT_EQ(tm->rtbm_hdr.op, RTM_ADD);
	KT_EXPECT_EQ(strcmp(name_of(tm), "black"), 0);
	m_freem(chain);
	// Then the routes, the new one among them.
	bool route = false;
	int n;
	while ((n = kt_rts_read(reader, buf, sizeof(buf))) > 0) {
		rt_msg_rec *rm;
		chain = ktrt::decode(buf, n, &rm);
		if (chain == nullptr)
			continue;
		if (rm->table_id == id && rm->dest.plen == 16)
			route = true;
		m_freem(chain);
	}
	KT_EXPECT_TRUE(route);

	// a table that still has a user route is busy: the route goes first
	rt_delete(t, user_rt);
	KT_ASSERT_EQ(send_table(writer, RTM_DELETE, nullptr, id), 0);
	bool deleted = false;
	while ((n = kt_rts_read(reader, buf, sizeof(buf))) > 0) {
		chain = decode(buf, n, &tm);
		if (chain == nullptr)
			continue;
		if (tm->rtbm_hdr.op == RTM_DELETE && tm->rtbm_id == id) {
			deleted = true;
			KT_EXPECT_EQ(strcmp(name_of(tm), "black"), 0);
		}
		m_freem(chain);
	}
	KT_EXPECT_TRUE(deleted);
	soclose(writer);
	soclose(reader);
}

namespace {

// A plain binding request of 36 bytes.
struct mbuf *bind_msg(uint8_t op, uint32_t ifl, uint16_t tid, uint16_t hdrlen = 24, uint8_t af = 2)
{
	uint8_t b[36] = {};
	b[RTS_HDR_VERSION] = 98;
	b[RTS_HDR_TYPE] = 30;
	b[RTS_HDR_OP] = op;
	le32enc(b + RTS_HDR_LEN, 36);
	le32enc(b + RTS_HDR_SEQ, 66);
	le16enc(b + 20, hdrlen);
	le32enc(b + 24, ifl);
	le16enc(b + 28, tid);
	b[30] = af;
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 0;
	m_append(m, 36, b);
	return m;
}

} // namespace

// A unit bound to a table reads back as a 36-byte binding message;
// subscribers of bit 14 hear of the bind; bad requests are refused.
KTEST(RtbMsg, InterfaceToTableBindings)
{
	setup();
	struct ifd_t *d = iftest::new_ifd("ge-0/0/1");
	ifd_attach(d);
	struct ifl_t *l = iftest::new_ifl(0);
	ifl_attach(d, l, 0, 0);
	struct socket *so = kt_rts_socket(), *sub = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setflags(sub, 1ull << 14 | RTCB_FLAG_OWN_ALL), 0);
	KT_ASSERT_EQ(send_table(so, RTM_ADD, "white"), 0);
	uint16_t tid = rt_table_name_find(2, 6, "white")->rtb_id;

	struct bind_case {
		uint8_t op;
		uint16_t hdrlen;
		uint8_t af;
		int error;
	} cases[] = {
		{ RTM_GET, 24, 2, ENOENT },       // not bound yet
		{ RTM_ADD, 20, 2, EINVAL },
		{ RTM_ADDGET, 24, 2, EOPNOTSUPP },
		{ RTM_ADD, 24, 81, ENOPROTOOPT },
		{ RTM_ADD, 40, 2, EMSGSIZE },     // fixed part beyond the message
	};
	for (auto &c : cases)
		KT_EXPECT_EQ(kt_rts_send(so, bind_msg(c.op, l->ifl_index, tid, c.hdrlen, c.af)), c.error);
	KT_EXPECT_EQ(kt_rts_records(sub), 0);

	KT_ASSERT_EQ(kt_rts_send(so, bind_msg(RTM_ADD, l->ifl_index, tid)), 0);
	KT_ASSERT_EQ(kt_rts_send(so, bind_msg(RTM_GET, l->ifl_index, RTB_ID_NONE)), 0);
	static uint8_t buf[256];
	int n = kt_rts_recv(so, buf, sizeof(buf));
	KT_ASSERT_EQ(n, 36);
	KT_EXPECT_EQ(buf[RTS_HDR_VERSION], 104);
	KT_EXPECT_EQ(buf[RTS_HDR_TYPE], 1);
	KT_EXPECT_EQ(buf[RTS_HDR_OP], RTM_GET);
	KT_EXPECT_EQ(le32dec(buf + RTS_HDR_SEQ), 66u);
	KT_EXPECT_EQ(le16dec(buf + 20), 184);
	KT_EXPECT_EQ(le32dec(buf + 24), l->ifl_index);
	KT_EXPECT_EQ(le16dec(buf + 28), tid);
	KT_EXPECT_EQ(buf[30], 2);

	n = kt_rts_recv(sub, buf, sizeof(buf));
	KT_ASSERT_EQ(n, 36);
	KT_EXPECT_EQ(buf[RTS_HDR_OP], RTM_ADD);
	KT_EXPECT_EQ(le16dec(buf + 28), tid);

	KT_ASSERT_EQ(kt_rts_send(so, bind_msg(RTM_DELETE, l->ifl_index, tid)), 0);
	KT_EXPECT_EQ(kt_rts_send(so, bind_msg(RTM_GET, l->ifl_index, RTB_ID_NONE)), ENOENT);
	soclose(so);
	soclose(sub);
}

// A virtual-node table's shared VLAN and value travel as table attributes:
// set with the add, read back in the reply, one VLAN to one table; a change
// that clears the table flag removes the data.
KTEST(RtbMsg, VirtualNodeAttributes)
{
	setup();
	struct socket *so = kt_rts_socket();
	rttable_tlvs_rec attrs[2] = {};
	attrs[0].sel = 21;
	attrs[0].u.rtb_vnode_shared_vlan_id.value = 300;
	attrs[1].sel = 23;
	attrs[1].u.rtb_vnode_shared_l2_domain_id_for_l3.value = 0x5150;
	const char *names[] = { "vn-a", "vn-b" };
	for (const char *n : names) {
		table_req r;
		table_init(&r, RTM_ADD, n);
		r.m->rtbm_table_flags = 0x4000;
		r.m->rtbm_attrs.ptr.set(attrs);
		r.m->rtbm_attrs.count = 2;
		KT_ASSERT_EQ(ktrt::send_member(so, 1, r.m), 0);
		free(r.m, M_TEMP);
	}
	struct rtb *a = rt_table_name_find(2, 0, "vn-a"), *b = rt_table_name_find(2, 0, "vn-b");
	KT_ASSERT_TRUE(a != nullptr && b != nullptr);
	uint16_t vlan = 0;
	KT_EXPECT_EQ(vn_get_shared_vlan(a, &vlan, 0), 0);
	KT_EXPECT_EQ(vlan, 300);
	KT_EXPECT_EQ(vn_get_shared_vlan(b, &vlan, 0), EINVAL);   // 300 is vn-a's

	struct {
		const char *name;
		uint32_t count;
		bool vlan;
	} gets[] = { { "vn-a", 8, true }, { "vn-b", 7, false } };
	for (auto &g : gets) {
		KT_ASSERT_EQ(send_table(so, RTM_GET, g.name), 0);
		rtb_msg_rec *m;
		struct mbuf *chain = recv(so, &m);
		KT_ASSERT_TRUE(chain != nullptr);
		KT_EXPECT_TRUE(m->rtbm_table_flags & 0x4000);
		KT_ASSERT_EQ(m->rtbm_attrs.count, g.count);
		const rttable_tlvs_rec *got = m->rtbm_attrs.ptr.get();
		const rttable_tlvs_rec &last = got[g.count - 1];
		KT_EXPECT_EQ(last.sel, 23u);
		KT_EXPECT_EQ(last.u.rtb_vnode_shared_l2_domain_id_for_l3.value, 0x5150u);
		if (g.vlan) {
			KT_EXPECT_EQ(got[6].sel, 21u);
			KT_EXPECT_EQ(got[6].u.rtb_vnode_shared_vlan_id.value, 300);
		}
		m_freem(chain);
	}

	// Clearing the flag drops vn-a's data; vn-b may then have 300.
	table_req r;
	table_init(&r, RTM_CHANGE, "vn-a");
	r.m->rtbm_msg_flags = 0x4;
	KT_EXPECT_EQ(ktrt::send_member(so, 1, r.m), 0);
	free(r.m, M_TEMP);
	KT_EXPECT_FALSE(a->rtb_flags & RTBF_VNODE);
	KT_EXPECT_TRUE(get_vnode_rtb_aux(2, a->rtb_id) == nullptr);
	table_init(&r, RTM_CHANGE, "vn-b");
	r.m->rtbm_table_flags = 0x4000;
	r.m->rtbm_attrs.ptr.set(attrs);
	r.m->rtbm_attrs.count = 1;
	KT_EXPECT_EQ(ktrt::send_member(so, 1, r.m), 0);
	free(r.m, M_TEMP);
	KT_EXPECT_EQ(vn_get_shared_vlan(b, &vlan, 0), 0);
	KT_EXPECT_EQ(vlan, 300);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	soclose(so);
}

// The next record of the ifstate stream as a table message, or null.
static struct mbuf *stream_read(struct socket *so, rtb_msg_rec **out)
{
	static uint8_t buf[4096];
	return decode(buf, kt_rts_read(so, buf, sizeof(buf)), out);
}

// A VPLS instance's record is deleted with the instance's form of the
// identity, whose token goes back only once the last reader has read the
// delete, so that nobody is given it while a reader still knows the old
// instance.
KTEST(RtbMsg, VplsInstanceKeepsItsTokenUntilTheDeleteIsRead)
{
	setup();
	struct socket *reader = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << 13), 0);
	struct rt_table_req r;
	memset(&r, 0, sizeof(r));
	r.af = AF_VPLS;
	r.id = 21;
	r.type = 12;
	r.name = "vpls-tok";
	r.namelen = (uint32_t)strlen(r.name) + 1;
	r.options_present = 1;
	struct rtb *t = nullptr;
	mtx_lock(&Giant);
	int added = rt_table_request(IF_OP_ADD, &r, &t, nullptr);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(added, 0);
	KT_ASSERT_TRUE(t != nullptr && t->rtb_af_data != nullptr);
	rtb_msg_rec *m;
	struct mbuf *chain = stream_read(reader, &m);
	KT_ASSERT_TRUE(chain != nullptr);
	KT_EXPECT_EQ(m->rtbm_hdr.op, RTM_ADD);
	m_freem(chain);
	while ((chain = stream_read(reader, &m)) != nullptr)
		m_freem(chain);

	auto *ifs = static_cast<struct rts_ifstate *>(t->rtb_ifstate);
	memset(&r, 0, sizeof(r));
	r.af = AF_VPLS;
	r.id = 21;
	mtx_lock(&Giant);
	int deleted = rt_table_request(IF_OP_DELETE, &r, nullptr, nullptr);
	mtx_unlock(&Giant);
	KT_ASSERT_EQ(deleted, 0);
	auto *d = reinterpret_cast<struct rts_rtb_vpls_del_ident *>(
	    const_cast<struct rts_rtb_del_ident *>(rts_rtb_ifstate_del_ident(ifs)));
	KT_ASSERT_TRUE(d != nullptr);
	KT_EXPECT_EQ(d->base.af, AF_VPLS);
	// The instance's token, as its identity holds it.
	uint32_t token = 0;
	KT_ASSERT_EQ(vpls_token_alloc(&token, d, 0, VPLS_TOKEN_CLASS_UCAST), 0);
	d->token = token;
	KT_EXPECT_EQ(d->base.id, 21);
	KT_EXPECT_TRUE(vpls_token_owner(token) != nullptr);

	chain = stream_read(reader, &m);
	KT_ASSERT_TRUE(chain != nullptr);
	KT_EXPECT_EQ(m->rtbm_hdr.op, RTM_DELETE);
	KT_EXPECT_EQ(m->rtbm_id, 21);
	KT_EXPECT_EQ(strcmp(name_of(m), "vpls-tok"), 0);
	m_freem(chain);
	KT_EXPECT_TRUE(vpls_token_owner(token) == nullptr);
	soclose(reader);
}
