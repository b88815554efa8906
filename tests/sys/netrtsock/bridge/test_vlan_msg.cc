// VLAN messages through the routing socket: add, change, read and delete
// with their replies and errnos, and ifstate type 42, whose delete keeps
// the VLAN's name and index taken until the reader consumed it.
#include "lib/libifstate/rtsock_ifstate.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/vlan.h"
#include "sys/net/if/hw_token.h"
#include "sys/netrtsock/bridge/rtsock_vlan.h"
#include "sys/netbridge/vlan.h"
#include "tests/sys/netrtsock/kt_filter_kinds.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rts_idlmsg.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"

using namespace ifmsgtest;

namespace {

// Drives the kernel's VLAN handling with messages built in the test: request() turns a vlan_args
// into one IDL record and sends it on a socket, and reply::take() reads the next record from a
// socket for the checks. plain_add() builds the fixed-layout form by hand instead. Each test calls
// setup() first and opens its own sockets. Records are checked in the order they are read, so a
// record left unread would be taken for the next one. Tests that replace a global, such as
// qzv_issu_state or hw_token_procs, save the old value and put it back.
struct vlan_args {
	uint8_t op = RTM_ADD;
	const char *name = nullptr;
	uint16_t index = 0, tag = 0;
	// Only the first n words are sent. n must stay within 0 to 3, as set_list() copies that many
	// without a check.
	struct words {
		uint32_t v[3] = {};
		uint32_t n = 0;
	};
	words flags = { { VLAN_F_NO_LEARN, 0, 0 }, 2 };
	const char *data = nullptr;
	words list;
	uint32_t exact = 0;
};

// The words are copied into memory from mem(), so the record does not point into the caller's
// vlan_args. With n = 0 the list stays as new_rec() left it; with n = 2, 8 bytes are copied.
void set_list(idl_list<uint32_t> *l, const vlan_args::words &w)
{
	if (w.n == 0)
		return;
	auto *p = static_cast<uint32_t *>(mem(4 * w.n));
	memcpy(p, w.v, 4 * w.n);
	l->ptr.set(p);
	l->count = w.n;
}

// Returns the errno of the send, 0 when the request was accepted. A reply to it waits on the
// socket until take() reads it.
int request(struct socket *so, const vlan_args &a)
{
	auto *m = new_rec<vlan_msg_rec>(RTS_TYPE_VLAN, a.op, RTS_VLAN_VERSION);
	m->vlanm_index = a.index;
	m->vlanm_tag = a.tag;
	m->vlanm_mac_aging = 300;
	// The exact argument of a lookup travels in the hardware token field.
	m->vlanm_hw_token = a.exact;
	set_list(&m->vlanm_flags, a.flags);
	if (a.name != nullptr)
		set_name(&m->vlanm_name, a.name);
	// The length is passed explicitly and leaves out the terminator, so "abc" comes back with len
	// 3.
	if (a.data != nullptr)
		set_name(&m->vlanm_data1, a.data, (int32_t)strlen(a.data));
	set_list(&m->vlanm_list1, a.list);
	return ktidl::send(so, RTS_TYPE_VLAN, m);
}

// Owns the mbuf chain of the record read last. Use m and name() only after take() returned true
// and before the next take(), which frees that chain; the tests copy out an index they need for
// longer.
struct reply {
	struct mbuf *chain = nullptr;
	vlan_msg_rec *m = nullptr;
	~reply() { m_freem(chain); }
	bool take(struct socket *so)
	{
		// One buffer serves all reply objects, so a take() on one overwrites the bytes read by
		// another.
		static uint8_t buf[4096];
		void *v;
		m_freem(chain);
		// The read is an argument of decode(), so buf is filled before decoding starts. False is
		// also an expected result: the tests use it to show that a socket has no further record.
		chain = ktidl::decode(buf, kt_rts_read(so, buf, sizeof(buf)), &v, RTS_TYPE_VLAN);
		m = static_cast<vlan_msg_rec *>(v);
		return chain != nullptr;
	}
	const char *name() const { return m->vlanm_name.ptr.get() ? (const char *)m->vlanm_name.ptr.get() : ""; }
};

} // namespace

KTEST(VlanMsg, AddGetGetNextChangeDelete)
{
	setup();
	struct socket *so = kt_rts_socket();
	vlan_args a;
	a.op = RTM_ADDGET;
	a.name = "v100";
	a.tag = 100;
	// The first word mixes a daemon's flag with the kernel's own; only the latter may be gone from
	// the reply, while the 7 in the second word must come back unchanged.
	a.flags = { { VLAN_F_NO_LEARN | VLAN_F_DELETE_PENDING, 7, 0 }, 2 };
	a.data = "abc";
	a.list = { { 11, 12, 0 }, 2 };
	KT_ASSERT_EQ(request(so, a), 0);
	reply r;
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->hdr.op, RTM_GET);
	KT_EXPECT_EQ(r.m->hdr.seq, 0x1234u);
	KT_EXPECT_EQ(r.m->hdr.version, RTS_VLAN_VERSION);
	KT_EXPECT_EQ(strcmp(r.name(), "v100"), 0);
	KT_EXPECT_EQ(r.m->vlanm_tag, 100);
	KT_EXPECT_EQ(r.m->vlanm_mac_aging, 300u);
	KT_ASSERT_EQ(r.m->vlanm_flags.count, 2u);
	// The kernel's own flag never comes from a daemon.
	KT_EXPECT_EQ(r.m->vlanm_flags.ptr.get()[0], VLAN_F_NO_LEARN);
	KT_EXPECT_EQ(r.m->vlanm_flags.ptr.get()[1], 7u);
	KT_ASSERT_EQ(r.m->vlanm_data1.len, 3u);
	KT_EXPECT_EQ(memcmp(r.m->vlanm_data1.ptr.get(), "abc", 3), 0);
	KT_ASSERT_EQ(r.m->vlanm_list1.count, 2u);
	KT_EXPECT_EQ(r.m->vlanm_list1.ptr.get()[1], 12u);
	uint16_t v100 = r.m->vlanm_index;
	KT_EXPECT_NE(v100, VLAN_INVAL_IDX);

	vlan_args b;
	b.name = "v200";
	b.tag = 200;
	KT_ASSERT_EQ(request(so, b), 0);
	// A plain RTM_ADD queues nothing for its sender, unlike RTM_ADDGET, so the next take() gets
	// the reply to the RTM_GET below.
	KT_EXPECT_EQ(kt_rts_records(so), 0);

	vlan_args g;
	g.op = RTM_GET;
	g.name = "v200";
	g.exact = 1;
	KT_ASSERT_EQ(request(so, g), 0);
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->vlanm_tag, 200);
	uint16_t v200 = r.m->vlanm_index;
	// Without a name the search starts from the index: the entry following v100 is v200, and the
	// answer carries RTM_GET, not RTM_GETNEXT.
	g.op = RTM_GETNEXT;
	g.name = nullptr;
	g.index = v100;
	KT_ASSERT_EQ(request(so, g), 0);
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->hdr.op, RTM_GET);
	KT_EXPECT_EQ(r.m->vlanm_index, v200);

	vlan_args c;
	c.op = RTM_CHANGEGET;
	c.index = v200;
	c.tag = 201;
	KT_ASSERT_EQ(request(so, c), 0);
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->vlanm_tag, 201);

	// nflags replaces only the count; the words keep their defaults, so the case with 3 sends
	// VLAN_F_NO_LEARN, 0, 0.
	struct refused {
		uint8_t op;
		const char *name;
		uint16_t index;
		uint32_t nflags;
		int error;
	} cases[] = {
		{RTM_ADD, nullptr, 0, 1, EINVAL},
		{RTM_ADD, "v300", 0, 3, EINVAL},   // three flag words
		{RTM_ADD, "v100", 0, 1, EEXIST},
		{RTM_CHANGE, nullptr, 999, 1, ENOENT},
		{RTM_DELETE, nullptr, 999, 0, ENOENT},
		{RTM_GET, "nosuch", 0, 0, ENOENT},
		{RTM_CLEAR, "v100", 0, 0, EOPNOTSUPP},
		{RTM_DELETEALL, nullptr, 0, 0, EOPNOTSUPP},
	};
	for (const refused &x : cases) {
		vlan_args q;
		q.op = x.op;
		q.name = x.name;
		q.index = x.index;
		q.flags.n = x.nflags;
		q.exact = 1;
		KT_EXPECT_EQ(request(so, q), x.error);
	}
	// Refusals are told by errno alone and leave no record on the socket.
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	// The refused add of "v300" must not have left a VLAN behind under that name.
	struct vlan_req byname;
	memset(&byname, 0, sizeof(byname));
	strlcpy(byname.vr_name, "v300", sizeof(byname.vr_name));
	byname.vr_exact = 1;
	KT_EXPECT_EQ(vlan_get_req_by_name(&byname), nullptr);

	// This test has no ifstate reader, so the index can no longer be looked up once the delete
	// returns.
	vlan_args d;
	d.op = RTM_DELETE;
	d.index = v100;
	KT_EXPECT_EQ(request(so, d), 0);
	KT_EXPECT_EQ(vlan_lookup(v100), nullptr);
	d.index = v200;
	KT_EXPECT_EQ(request(so, d), 0);
	soclose(so);
}

// A reader of the ifstate stream gets a VLAN's add, change and delete;
// until it has read the delete, the name and the index stay taken.
KTEST(VlanMsg, StreamKeepsNameAndIndex)
{
	setup();
	struct socket *reader = kt_rts_socket(), *w = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << RTS_TOPIC_VLAN), 0);
	// Empties the reader's queue, so that the first record taken below is the add of "blue".
	drain(reader);
	vlan_args a;
	a.op = RTM_ADDGET;
	a.name = "blue";
	a.tag = 10;
	KT_ASSERT_EQ(request(w, a), 0);
	reply r;
	KT_ASSERT_TRUE(r.take(w));
	uint16_t idx = r.m->vlanm_index;
	// The writer's reply and the reader's record are separate: the first answers RTM_ADDGET, the
	// second reports RTM_ADD.
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(r.m->hdr.op, RTM_ADD);
	KT_EXPECT_EQ(r.m->vlanm_index, idx);
	KT_EXPECT_EQ(strcmp(r.name(), "blue"), 0);

	vlan_args c;
	c.op = RTM_CHANGE;
	c.index = idx;
	c.tag = 11;
	KT_ASSERT_EQ(request(w, c), 0);
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(r.m->hdr.op, RTM_CHANGE);
	KT_EXPECT_EQ(r.m->vlanm_tag, 11);

	vlan_args d;
	d.op = RTM_DELETE;
	d.index = idx;
	KT_ASSERT_EQ(request(w, d), 0);
	// The name is still reserved.
	a.op = RTM_ADD;
	KT_EXPECT_EQ(request(w, a), EEXIST);
	// Consuming the delete is what releases the name, so the EEXIST check has to come before this
	// read and the successful add after it.
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(r.m->hdr.op, RTM_DELETE);
	KT_EXPECT_EQ(r.m->vlanm_index, idx);
	// The delete carries the VLAN's last state: tag 11 from the change, not the 10 it was added
	// with.
	KT_EXPECT_EQ(r.m->vlanm_tag, 11);
	KT_EXPECT_EQ(strcmp(r.name(), "blue"), 0);
	// The refused add must not have reached the stream.
	KT_EXPECT_FALSE(r.take(reader));
	a.op = RTM_ADDGET;
	KT_ASSERT_EQ(request(w, a), 0);
	KT_ASSERT_TRUE(r.take(w));
	KT_EXPECT_EQ(strcmp(r.name(), "blue"), 0);
	soclose(reader);
	soclose(w);
}

namespace {

// A plain VLAN add: the fixed part, then the name and one byte string.
struct mbuf *plain_add(uint8_t op, const char *name, uint16_t tag, uint16_t index = 0)
{
	// The 64 spare bytes must hold the name, its terminator and two data bytes, which allows names
	// of up to 61 characters; nothing here checks that.
	uint8_t b[sizeof(rts_vlan_plain) + 64] = {};
	auto *p = reinterpret_cast<rts_vlan_plain *>(b);
	// The terminator counts: "old" gives n = 4 and a message 6 bytes longer than the fixed part. A
	// null name gives n = 0, and the data then follows the fixed part directly.
	uint32_t n = name != nullptr ? (uint32_t)strlen(name) + 1 : 0;
	uint32_t len = (uint32_t)sizeof(rts_vlan_plain) + n + 2;
	kt_rts_plain_hdr(b, RTS_TYPE_VLAN, RTS_VLAN_VERSION, op, len, sizeof(rts_vlan_plain), 0x55);
	p->index = index;
	p->tag = tag;
	p->flags = VLAN_F_NO_LEARN;
	p->name_len = (uint8_t)n;
	p->data_len[0] = 2;
	if (n != 0)
		memcpy(b + sizeof(rts_vlan_plain), name, n);
	memcpy(b + sizeof(rts_vlan_plain) + n, "xy", 2);
	return kt_rts_mbuf(b, len);
}

} // namespace

// The plain form is taken only during an in-service upgrade; outside it a
// request is ignored.
KTEST(VlanMsg, PlainFormOnlyInUpgrade)
{
	setup();
	struct socket *so = kt_rts_socket();
	struct vlan_req byname;
	memset(&byname, 0, sizeof(byname));
	strlcpy(byname.vr_name, "old", sizeof(byname.vr_name));
	byname.vr_exact = 1;
	// An ignored request also returns 0, so only the lookup shows that no VLAN was made.
	KT_EXPECT_EQ(kt_rts_send(so, plain_add(RTM_ADD, "old", 5)), 0);
	KT_EXPECT_EQ(vlan_get_req_by_name(&byname), nullptr);
	int saved = qzv_issu_state;
	qzv_issu_state = 100;
	KT_EXPECT_EQ(kt_rts_send(so, plain_add(RTM_ADD, nullptr, 5)), EINVAL);
	// In the plain form a get is refused, though the IDL form answers it.
	KT_EXPECT_EQ(kt_rts_send(so, plain_add(RTM_GET, "old", 5)), EOPNOTSUPP);
	KT_EXPECT_EQ(kt_rts_send(so, plain_add(RTM_ADD, "old", 5)), 0);
	struct vlan_entry *ve = vlan_get_req_by_name(&byname);
	KT_ASSERT_NE(ve, nullptr);
	KT_EXPECT_EQ(ve->ve_tag, 5);
	KT_ASSERT_EQ(ve->ve_data1_len, 2);
	KT_EXPECT_EQ(memcmp(ve->ve_data1, "xy", 2), 0);
	// ve->ve_index is read before the message goes out; ve must not be used after this delete.
	KT_EXPECT_EQ(kt_rts_send(so, plain_add(RTM_DELETE, nullptr, 0, ve->ve_index)), 0);
	KT_EXPECT_EQ(vlan_get_req_by_name(&byname), nullptr);
	// A variable part that runs past the message.
	uint8_t b[sizeof(rts_vlan_plain)] = {};
	// The header's length ends with the fixed part, while name_len claims 9 more bytes.
	kt_rts_plain_hdr(b, RTS_TYPE_VLAN, RTS_VLAN_VERSION, RTM_ADD, sizeof(b), sizeof(b), 1);
	reinterpret_cast<rts_vlan_plain *>(b)->name_len = 9;
	KT_EXPECT_EQ(kt_rts_send(so, kt_rts_mbuf(b, sizeof(b))), EINVAL);
	qzv_issu_state = saved;
	// Even the accepted plain add and delete leave no record for the sender.
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	soclose(so);
}

// A secondary VLAN reaches a reader after its primary, even when the
// primary's record moved behind it.
KTEST(VlanMsg, SecondaryAfterItsPrimary)
{
	setup();
	struct socket *reader = kt_rts_socket(), *w = kt_rts_socket();
	vlan_args p;
	p.op = RTM_ADDGET;
	p.name = "primary";
	p.tag = 20;
	KT_ASSERT_EQ(request(w, p), 0);
	reply r;
	KT_ASSERT_TRUE(r.take(w));
	uint16_t pidx = r.m->vlanm_index;
	// Built by hand because vlan_args has no parent index. The primary is added first, as its
	// index is needed here.
	auto *m = new_rec<vlan_msg_rec>(RTS_TYPE_VLAN, RTM_ADD, RTS_VLAN_VERSION);
	set_name(&m->vlanm_name, "secondary");
	m->vlanm_tag = 21;
	m->vlanm_parent_index = pidx;
	vlan_args::words f = { { VLAN_F_NO_LEARN | VLAN_F_SECONDARY, 0, 0 }, 2 };
	set_list(&m->vlanm_flags, f);
	KT_ASSERT_EQ(ktidl::send(w, RTS_TYPE_VLAN, m), 0);
	vlan_args c;
	c.op = RTM_CHANGE;
	c.index = pidx;
	c.tag = 22;
	KT_ASSERT_EQ(request(w, c), 0);
	// The reader opens now and is caught up on both.
	KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE | RTS_ASYNC_NEED_RESYNC), 0);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << RTS_TOPIC_VLAN), 0);
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(strcmp(r.name(), "primary"), 0);
	// The primary comes once, in its present state: tag 22, with no separate record for tag 20 or
	// for the change.
	KT_EXPECT_EQ(r.m->vlanm_tag, 22);
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(strcmp(r.name(), "secondary"), 0);
	KT_EXPECT_FALSE(r.take(reader));
	soclose(reader);
	soclose(w);
}

// Another daemon's socket subscribed to the VLAN topic is told of each
// add, change and delete.
KTEST(VlanMsg, SubscribersAreNotified)
{
	setup();
	struct socket *sub = kt_rts_socket(), *w = kt_rts_socket();
	// Both sockets are opened by this test, so the subscriber is given another pid to pass for
	// another daemon.
	sotortcb(sub)->rtcb_pid = 4242;
	KT_ASSERT_EQ(kt_rts_set_topics(sub, 1ull << RTS_TOPIC_VLAN), 0);
	vlan_args a;
	a.op = RTM_ADDGET;
	a.name = "green";
	a.tag = 30;
	KT_ASSERT_EQ(request(w, a), 0);
	reply r;
	KT_ASSERT_TRUE(r.take(w));
	uint16_t idx = r.m->vlanm_index;
	vlan_args c;
	c.op = RTM_CHANGE;
	c.index = idx;
	c.tag = 31;
	KT_ASSERT_EQ(request(w, c), 0);
	vlan_args d;
	d.op = RTM_DELETE;
	d.index = idx;
	KT_ASSERT_EQ(request(w, d), 0);
	// The three notifications wait in the queue and are read in the order of the requests. The
	// change and the delete were requested by index alone, yet their notifications carry the name.
	const uint8_t ops[] = {RTM_ADD, RTM_CHANGE, RTM_DELETE};
	for (uint8_t op : ops) {
		KT_ASSERT_TRUE(r.take(sub));
		KT_EXPECT_EQ(r.m->hdr.op, op);
		KT_EXPECT_EQ(r.m->vlanm_index, idx);
		KT_EXPECT_EQ(strcmp(r.name(), "green"), 0);
	}
	KT_EXPECT_FALSE(r.take(sub));
	soclose(sub);
	soclose(w);
}

// A VLAN's notification names no object kind to the sockets' object
// filters (kind 58), as the bridge domain's: not the VLAN topic.
KTEST(VlanMsg, NotificationsNameNoFilterObjectKind)
{
	setup();
	struct socket *reader = kt_ifilter_socket(), *w = kt_rts_socket();
	// The test would show nothing about filters if the socket had none.
	KT_ASSERT_TRUE(sotortcb(reader)->rtcb_opts & RTCB_OPT_IFILTER);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << RTS_TOPIC_VLAN), 0);
	vlan_args a;
	a.op = RTM_ADDGET;
	a.name = "kinds";
	a.tag = 40;
	KT_ASSERT_EQ(request(w, a), 0);
	reply r;
	KT_ASSERT_TRUE(r.take(w));
	struct vlan_entry *ve = vlan_lookup(r.m->vlanm_index);
	KT_ASSERT_TRUE(ve != nullptr);
	// Removes the add's notification, so that the record taken below is the RTM_CHANGE.
	drain(reader);
	{
		// The recorder lives only around this one call. Calling the reporter directly, not through
		// a request, keeps the count to a single notification.
		kt_filter_kinds rec;
		rts_vlanreporter_fnt(&rts_topics[RTS_TOPIC_VLAN], RTM_CHANGE, ve);
	}
	KT_EXPECT_EQ(kt_filter_kinds::asked, 1);
	KT_EXPECT_EQ(kt_filter_kinds::kinds[0], (int)RTS_TOPIC_NONE);
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(r.m->hdr.op, RTM_CHANGE);
	KT_EXPECT_EQ(strcmp(r.name(), "kinds"), 0);
	soclose(reader);
	soclose(w);
}

namespace {

// The state is static because the listener and the free procedure are called as plain functions,
// without an object. It outlives a test, so each test resets what it counts.
struct vlan_seen {
	static inline int calls, type, op;
	static inline uint32_t freed[4], nfreed;
	static inline int free_answer;
	static void listener(void *, int, struct vlan_entry *)
	{
		// Notes which request is current at the moment of the call; -1 stands for none and so
		// differs from a real type or operation.
		calls++;
		type = current_rtcb ? current_rtcb->rtcb_type : -1;
		op = current_rtcb ? current_rtcb->rtcb_op : -1;
	}
	// Only vlan_free_hw_token is filled in; the other members stay zero. The lambda needs no
	// capture to reach the static counters, so it converts to a function pointer.
	static constexpr struct hw_token_procs_t procs = [] {
		struct hw_token_procs_t p {};
		p.vlan_free_hw_token = [](void *, uint32_t t) {
			// Tokens past the fourth are not recorded, which keeps the index inside freed.
			if (nfreed < 4)
				freed[nfreed++] = t;
			return free_answer;
		};
		return p;
	}();
};

} // namespace

// While a VLAN request runs, it is the processor's request (type 84 and
// its operation); a refused add leaves the one before in place.
KTEST(VlanMsg, RequestIsCurrentWhileItRuns)
{
	setup();
	struct socket *so = kt_rts_socket();
	vlan_seen::calls = 0;
	KT_ASSERT_EQ(rts_vlanregister(0, vlan_seen::listener, nullptr), 1);
	routecb_t *before = current_rtcb;
	vlan_args a;
	a.op = RTM_ADD;
	// With no name the add fails before the listener is called, so calls stays 0.
	KT_EXPECT_EQ(request(so, a), EINVAL);
	KT_EXPECT_EQ(vlan_seen::calls, 0);
	KT_EXPECT_TRUE(current_rtcb == before);
	a.name = "ctx";
	a.tag = 30;
	KT_ASSERT_EQ(request(so, a), 0);
	KT_EXPECT_EQ(vlan_seen::calls, 1);
	KT_EXPECT_EQ(vlan_seen::type, (int)RTS_TYPE_VLAN);
	KT_EXPECT_EQ(vlan_seen::op, (int)RTM_ADD);
	KT_EXPECT_TRUE(current_rtcb == before);
	KT_EXPECT_EQ(rts_vlanregister(1, vlan_seen::listener, nullptr), 1);
	soclose(so);
}

// A deleted VLAN's hardware token goes back to the platform only when the
// last reader consumed the delete; a refusal is logged and the free ends.
KTEST(VlanMsg, HardwareTokenFreedWithTheIfstateRecord)
{
	setup();
	// The table is global and is put back at the end, as later tests would otherwise call into
	// vlan_seen.
	const struct hw_token_procs_t *was = hw_token_procs;
	hw_token_procs = &vlan_seen::procs;
	vlan_seen::nfreed = 0;
	struct socket *reader = kt_rts_socket(), *w = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << RTS_TOPIC_VLAN), 0);
	drain(reader);
	reply r;
	// Round 0 frees token 700 with answer 0, round 1 frees token 701 with EIO; the checks are the
	// same for both.
	for (uint32_t i = 0; i < 2; i++) {
		vlan_seen::free_answer = i ? EIO : 0;
		vlan_args a;
		a.op = RTM_ADDGET;
		a.name = i ? "tok-b" : "tok-a";
		a.tag = (uint16_t)(700 + i);
		KT_ASSERT_EQ(request(w, a), 0);
		KT_ASSERT_TRUE(r.take(w));
		vlan_args d;
		d.op = RTM_DELETE;
		d.index = r.m->vlanm_index;
		// The add has to be read first, so that the reader's next record is the delete.
		KT_ASSERT_TRUE(r.take(reader));
		KT_ASSERT_EQ(request(w, d), 0);
		// The delete has returned but the reader has not read it: in round 0 the count is still 0,
		// and becomes 1 only after the next take().
		KT_EXPECT_EQ(vlan_seen::nfreed, i);
		KT_ASSERT_TRUE(r.take(reader));
		KT_EXPECT_EQ(r.m->hdr.op, RTM_DELETE);
		KT_EXPECT_EQ(strcmp(r.name(), a.name), 0);
		KT_ASSERT_EQ(vlan_seen::nfreed, i + 1);
		KT_EXPECT_EQ(vlan_seen::freed[i], 700 + i);   // the tag is the token here
	}
	vlan_seen::free_answer = 0;
	// Both names and indexes are free again, the refused token's too.
	vlan_args a;
	a.op = RTM_ADD;
	a.name = "tok-b";
	a.tag = 702;
	// Would give EEXIST if the EIO in round 1 had kept "tok-b" reserved.
	KT_EXPECT_EQ(request(w, a), 0);
	hw_token_procs = was;
	soclose(reader);
	soclose(w);
}
