// Spanning-tree index messages through the routing socket: add, change,
// read and delete with their replies and errnos, the ifstate stream of
// type 41, the blocking acknowledgements and the MAC-flush epochs with a
// forwarding engine that never clears.
#include "lib/libifstate/rtsock_ifstate.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "schema/stp.h"
#include "sys/net/if/if.h"
#include "sys/netrtsock/bridge/rtsock_stp.h"
#include "sys/netbridge/stp_idx.h"
#include "sys/sys/sysctl.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "tests/ktest.h"
#include "tests/sys/netbridge/kt_stp.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rts_idlmsg.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"

using namespace ifmsgtest;

namespace {

void switch_platform() { stp_simulation(1); }

struct stp_req {
	uint8_t op = RTM_ADD;
	const char *name = nullptr;
	uint16_t instance = 0;
	uint16_t index = 0;
	uint16_t inst_len = RTS_STP_IF_INST_LEN;
	uint8_t state = STP_STATE_FORWARDING;
	uint8_t action = 0;
	uint8_t seq = 0;
	uint8_t include_equal = 0;
	uint32_t tag = STP_TC_TAG_NONE;
};

int request(struct socket *so, const stp_req &r)
{
	auto *m = new_rec<stp_msg_rec>(RTS_TYPE_STP, r.op, RTS_STP_VERSION);
	m->stp_index = r.index;
	m->if_inst_len = r.inst_len;
	m->state = r.state;
	m->action = r.action;
	m->seq_no = r.seq;
	m->attr12 = r.include_equal;
	m->attr19.s_addr = r.tag;
	if (r.name != nullptr)
		strlcpy(reinterpret_cast<char *>(m->if_inst.if_name), r.name, sizeof(m->if_inst.if_name));
	m->if_inst.instance = r.instance;
	return ktidl::send(so, RTS_TYPE_STP, m);
}

struct reply {
	struct mbuf *chain = nullptr;
	stp_msg_rec *m = nullptr;
	~reply() { m_freem(chain); }
	bool take(struct socket *so)
	{
		static uint8_t buf[2048];
		void *v;
		m_freem(chain);
		chain = ktidl::decode(buf, kt_rts_read(so, buf, sizeof(buf)), &v, RTS_TYPE_STP);
		m = static_cast<stp_msg_rec *>(v);
		return chain != nullptr;
	}
	const char *name() const { return reinterpret_cast<const char *>(m->if_inst.if_name); }
};

stp_req get_req(const char *name, uint16_t instance)
{
	stp_req r;
	r.op = RTM_GET;
	r.name = name;
	r.instance = instance;
	return r;
}

// Adds a record and answers its index (0 on failure).
uint16_t add(struct socket *so, const char *name, uint16_t instance, uint8_t state = STP_STATE_FORWARDING)
{
	stp_req r;
	r.op = RTM_ADDGET;
	r.name = name;
	r.instance = instance;
	r.state = state;
	if (request(so, r) != 0)
		return 0;
	reply rep;
	return rep.take(so) ? rep.m->stp_index : 0;
}

int change(struct socket *so, uint16_t index, uint8_t state, uint8_t action, uint8_t seq = 0)
{
	stp_req r;
	r.op = RTM_CHANGE;
	r.index = index;
	r.state = state;
	r.action = action;
	r.seq = seq;
	r.inst_len = 0;
	return request(so, r);
}

int del(struct socket *so, uint16_t index)
{
	stp_req r;
	r.op = RTM_DELETE;
	r.index = index;
	r.inst_len = 0;
	return request(so, r);
}

// An engine's client: its owner field is a peer record's, as the peer
// manager's wake-up reads the record around it.
struct pfe_ifclient {
	struct pfe_peer_t *peer =
	    static_cast<struct pfe_peer_t *>(malloc(sizeof(struct pfe_peer_t), M_TEMP, M_WAITOK | M_ZERO));
	struct rts_ifstate_client *&cl = peer->pfe_ifclient;
	int open()
	{
		return rts_ifstate_client_open(&peer->pfe_ifclient, IFSTATE_CLIENT_PFE_PEER, 0, 1u << (IFS_TYPE_STP - 32), 0,
		    0, 0, 0, "fpc0", 0xffff);
	}
	~pfe_ifclient()
	{
		if (cl != nullptr)
			rts_ifstate_client_close(cl);
		free(peer, M_TEMP);
	}
};

} // namespace

KTEST(StpMsg, AddGetGetNextDelete)
{
	setup();
	switch_platform();
	struct socket *so = kt_rts_socket();
	stp_req a;
	a.op = RTM_ADDGET;
	a.name = "ge-0/0/1";
	a.instance = 4;
	a.state = STP_STATE_LEARNING;
	a.tag = 0x0a000001;
	KT_ASSERT_EQ(request(so, a), 0);
	reply r;
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->hdr.version, RTS_STP_VERSION);
	KT_EXPECT_EQ(r.m->hdr.op, RTM_ADDGET);
	KT_EXPECT_EQ(r.m->hdr.seq, 0x1234u);
	KT_EXPECT_EQ(r.m->hdr.msglen, RTS_STP_RECSIZE);
	KT_EXPECT_EQ(r.m->if_inst_len, RTS_STP_IF_INST_LEN);
	KT_EXPECT_EQ(strcmp(r.name(), "ge-0/0/1"), 0);
	KT_EXPECT_EQ(r.m->if_inst.instance, 4);
	KT_EXPECT_EQ(r.m->state, STP_STATE_LEARNING);
	KT_EXPECT_EQ(r.m->ack_received, 1u);
	// The two global records hold 0 and 1.
	uint16_t first = r.m->stp_index;
	KT_EXPECT_GT(first, STP_IDX_GLOBAL_BLOCKING);
	KT_EXPECT_EQ(add(so, "ge-0/0/1", 5), first + 1);
	KT_EXPECT_EQ(add(so, "ge-0/0/2", STP_INSTANCE_PORT), first + 2);
	// A plain add answers nothing.
	stp_req plain;
	plain.name = "ge-0/0/3";
	KT_ASSERT_EQ(request(so, plain), 0);
	KT_EXPECT_EQ(kt_rts_records(so), 0);

	stp_req g = get_req("ge-0/0/2", STP_INSTANCE_PORT);
	KT_ASSERT_EQ(request(so, g), 0);
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->hdr.op, RTM_GET);
	KT_EXPECT_EQ(r.m->stp_index, first + 2);

	// Get-next: the following record, or with include-equal the record
	// itself.
	stp_req n;
	n.op = RTM_GETNEXT;
	n.name = "ge-0/0/1";
	n.instance = 4;
	KT_ASSERT_EQ(request(so, n), 0);
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->stp_index, first + 1);
	n.include_equal = 1;
	KT_ASSERT_EQ(request(so, n), 0);
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->stp_index, first);
	KT_EXPECT_EQ(r.m->hdr.op, RTM_GETNEXT);

	struct refused {
		uint8_t op;
		const char *name;
		uint16_t instance, index, inst_len;
		int error;
	} cases[] = {
		{RTM_ADD, "ge-0/0/9", 0, 0, 0, EINVAL},
		{RTM_ADD, "ge-0/0/9", 0, 0, 19, EINVAL},
		{RTM_ADDGET, "ge-0/0/9", 0, 0, 21, EINVAL},
		{RTM_ADD, "ge-0/0/1", 4, 0, RTS_STP_IF_INST_LEN, EINVAL},   // the key exists
		{RTM_GET, "ge-0/0/1", 4, 0, 0, EINVAL},
		{RTM_GETNEXT, "ge-0/0/1", 4, 0, 0, EINVAL},
		{RTM_GET, "ge-0/0/1", 9, 0, RTS_STP_IF_INST_LEN, ENOENT},
		{RTM_GETNEXT, "zz", 0, 0, RTS_STP_IF_INST_LEN, ENOENT},
		{RTM_CHANGE, nullptr, 0, 4000, 0, ENOENT},
		{RTM_DELETE, nullptr, 0, 4000, 0, ENOENT},
		{RTM_CLEAR, "ge-0/0/1", 4, 0, RTS_STP_IF_INST_LEN, EOPNOTSUPP},
		{RTM_DELETEALL, nullptr, 0, 0, 0, EOPNOTSUPP},
		{RTM_CHANGEGET, nullptr, 0, first, 0, EOPNOTSUPP},
	};
	for (const refused &c : cases) {
		stp_req q;
		q.op = c.op;
		q.name = c.name;
		q.instance = c.instance;
		q.index = c.index;
		q.inst_len = c.inst_len;
		KT_EXPECT_EQ(request(so, q), c.error);
	}
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	KT_EXPECT_EQ(stp_get_idx("ge-0/0/9", 0), nullptr);

	KT_EXPECT_EQ(del(so, first), 0);
	KT_EXPECT_EQ(del(so, first), ENOENT);
	g.name = "ge-0/0/1";
	g.instance = 4;
	KT_EXPECT_EQ(request(so, g), ENOENT);
	soclose(so);
}

// Index 8191 deletes every instance record and keeps the port-wide and
// global ones; index 0 deletes them all.
KTEST(StpMsg, DeleteAllForms)
{
	setup();
	switch_platform();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_NE(add(so, "ge-0/0/1", 1), 0);
	KT_ASSERT_NE(add(so, "ge-0/0/1", 2), 0);
	uint16_t port = add(so, "ge-0/0/1", STP_INSTANCE_PORT);
	KT_ASSERT_NE(port, 0);
	KT_EXPECT_EQ(del(so, STP_IDX_MAX), 0);
	KT_EXPECT_EQ(stp_get_idx("ge-0/0/1", 1), nullptr);
	KT_EXPECT_EQ(stp_get_idx("ge-0/0/1", 2), nullptr);
	KT_EXPECT_NE(stp_get_idx("ge-0/0/1", STP_INSTANCE_PORT), nullptr);
	KT_EXPECT_NE(stp_lookup_idx(STP_IDX_GLOBAL), nullptr);
	KT_EXPECT_NE(stp_lookup_idx(STP_IDX_GLOBAL_BLOCKING), nullptr);
	KT_EXPECT_EQ(del(so, 0), 0);
	KT_EXPECT_EQ(stp_lookup_idx(port), nullptr);
	KT_EXPECT_EQ(stp_lookup_idx(STP_IDX_GLOBAL), nullptr);
	KT_EXPECT_EQ(stp_get_idx("GLOBAL-BLOCKING", STP_INSTANCE_PORT), nullptr);
	soclose(so);
}

// Off the switching platforms the requests change nothing: an add
// answers the shared zero record.
KTEST(StpMsg, OtherPlatformsKeepNothing)
{
	setup();
	qzv_product_type = 1;
	struct stp_forw_state *s = nullptr;
	KT_ASSERT_EQ(stp_alloc_idx("ge-0/0/1", 0, 0, 0, 0, 0, 0, 0, 0, &s), 0);
	KT_EXPECT_EQ(s, &default_stp_forw_state);
	KT_EXPECT_EQ(s->stp_index, 0);
	KT_EXPECT_EQ(stp_get_idx("GLOBAL", STP_INSTANCE_PORT), nullptr);
	struct socket *so = kt_rts_socket();
	KT_EXPECT_EQ(del(so, 4000), 0);
	stp_req g = get_req("GLOBAL", STP_INSTANCE_PORT);
	KT_EXPECT_EQ(request(so, g), ENOENT);
	soclose(so);
}

// A reader of the ifstate stream gets adds and changes without the
// interface instance and a delete that carries only the index; the index
// stays taken until the reader consumed the delete.
KTEST(StpMsg, StreamAndIndexLife)
{
	setup();
	switch_platform();
	struct socket *reader = kt_rts_socket(), *w = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << RTS_TOPIC_STP), 0);
	drain(reader);
	uint16_t idx = add(w, "ae0", 3);
	KT_ASSERT_NE(idx, 0);
	reply r;
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(r.m->hdr.op, RTM_ADD);
	KT_EXPECT_EQ(r.m->stp_index, idx);
	KT_EXPECT_EQ(r.m->if_inst_len, 0);
	KT_EXPECT_EQ(r.m->if_inst.if_name[0], 0);
	KT_ASSERT_EQ(change(w, idx, STP_STATE_LEARNING, STP_ACTION_TOPOLOGY_CHANGE), 0);
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(r.m->hdr.op, RTM_CHANGE);
	KT_EXPECT_EQ(r.m->state, STP_STATE_LEARNING);
	KT_EXPECT_EQ(r.m->tc_generation, 1);
	KT_EXPECT_EQ(r.m->attr18, 0);

	// The delete unread: the index is still taken, so a replica's add at
	// that index is refused.
	KT_ASSERT_EQ(del(w, idx), 0);
	struct stp_forw_state *s = nullptr;
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	KT_EXPECT_EQ(stp_alloc_idx("ae1", 3, 0, 0, 0, 0, 0, 0, idx, &s), EEXIST);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(r.m->hdr.op, RTM_DELETE);
	KT_EXPECT_EQ(r.m->stp_index, idx);
	KT_EXPECT_FALSE(r.take(reader));
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	KT_EXPECT_EQ(stp_alloc_idx("ae1", 3, 0, 0, 0, 0, 0, 0, idx, &s), 0);
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	KT_EXPECT_EQ(s->stp_index, idx);
	soclose(reader);
	soclose(w);
}

// Moving to Discarding waits for every forwarding engine's block-complete
// acknowledgement of the sequence; a stale one changes nothing.
KTEST(StpMsg, BlockingAcknowledgements)
{
	setup();
	switch_platform();
	pfe_ifclient pfe;
	KT_ASSERT_EQ(pfe.open(), 0);
	uint32_t n = pfe.cl->rts_ifcl_num;
	struct socket *so = kt_rts_socket();
	uint16_t idx = add(so, "ge-0/0/4", 1);
	KT_ASSERT_NE(idx, 0);
	KT_ASSERT_EQ(change(so, idx, STP_STATE_DISCARDING, STP_ACTION_NONE, 7), 0);
	struct stp_forw_state *s = stp_lookup_idx(idx);
	KT_ASSERT_NE(s, nullptr);
	KT_EXPECT_EQ(s->seq_no, 7);
	KT_EXPECT_TRUE(stp_ack_pending(s, n));
	stp_req g = get_req("ge-0/0/4", 1);
	KT_ASSERT_EQ(request(so, g), 0);
	reply r;
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->ack_received, 0u);
	KT_EXPECT_EQ(r.m->seq_pid, 0u);
	// A new sequence while the old one is owed is not taken.
	KT_ASSERT_EQ(change(so, idx, STP_STATE_DISCARDING, STP_ACTION_NONE, 8), 0);
	KT_EXPECT_EQ(s->seq_no, 7);
	stp_handle_block_complete_msg(n, idx, 6);
	KT_EXPECT_TRUE(stp_ack_pending(s, n));
	stp_handle_block_complete_msg(n, idx, 7);
	KT_EXPECT_FALSE(stp_any_ack_pending(s));
	KT_ASSERT_EQ(request(so, g), 0);
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->ack_received, 1u);
	KT_ASSERT_EQ(change(so, idx, STP_STATE_DISCARDING, STP_ACTION_NONE, 8), 0);
	KT_EXPECT_EQ(s->seq_no, 8);
	soclose(so);
}

// With one interested engine that never clears, the 32nd flush finds the
// row of the first epoch still pending and turns hardware learning off;
// the clear that empties it turns learning on and opens the next epoch.
KTEST(StpMsg, SilentClientStopsLearning)
{
	setup();
	switch_platform();
	pfe_ifclient pfe;
	KT_ASSERT_EQ(pfe.open(), 0);
	uint32_t n = pfe.cl->rts_ifcl_num;
	struct socket *so = kt_rts_socket();
	uint16_t idx = add(so, "ge-0/0/5", 2);
	KT_ASSERT_NE(idx, 0);
	struct stp_forw_state *s = stp_lookup_idx(idx);
	KT_ASSERT_NE(s, nullptr);
	// The same state with a flush does nothing at all.
	KT_ASSERT_EQ(change(so, idx, STP_STATE_FORWARDING, STP_ACTION_FLUSH), 0);
	KT_EXPECT_EQ(s->epoch, 0);
	for (int i = 1; i <= 31; i++) {
		KT_ASSERT_EQ(change(so, idx, STP_STATE_NO_CHANGE, STP_ACTION_FLUSH), 0);
		KT_ASSERT_EQ(s->epoch, i);
		KT_ASSERT_TRUE(stp_epoch_pending(s, (uint32_t)i - 1, n));
	}
	KT_EXPECT_EQ(s->state, STP_STATE_FORWARDING);
	KT_EXPECT_EQ(s->hw_learn_disabled, 0);
	KT_ASSERT_EQ(change(so, idx, STP_STATE_NO_CHANGE, STP_ACTION_FLUSH), 0);
	KT_EXPECT_EQ(s->hw_learn_disabled, 1);
	KT_EXPECT_EQ(s->epoch, 31);
	stp_req g = get_req("ge-0/0/5", 2);
	KT_ASSERT_EQ(request(so, g), 0);
	reply r;
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->hw_learning_disabled, 1);
	KT_EXPECT_EQ(r.m->epoch, 31);

	// A to-epoch one past the latest clear epoch is not valid.
	stp_handle_epoch_clear(n, idx, 0, 1);
	KT_EXPECT_TRUE(stp_epoch_pending(s, 0, n));
	// A from-epoch more than 31 behind is not valid either.
	stp_handle_epoch_clear(n, idx, 63, 2);
	KT_EXPECT_TRUE(stp_epoch_pending(s, 0, n));
	stp_handle_epoch_clear(n, idx, 0, 2);
	KT_EXPECT_FALSE(stp_epoch_pending(s, 0, n));
	KT_EXPECT_FALSE(stp_epoch_pending(s, 1, n));
	KT_EXPECT_EQ(s->latest_clear_epoch, 1);
	KT_EXPECT_EQ(s->hw_learn_disabled, 0);
	KT_EXPECT_EQ(s->epoch, 32);
	KT_EXPECT_TRUE(stp_epoch_pending(s, 31, n));

	// The engine leaving clears what it owed.
	rts_ifstate_client_close(pfe.cl);
	pfe.cl = nullptr;
	for (uint32_t e = 0; e < STP_EPOCH_ROWS; e++)
		KT_EXPECT_FALSE(stp_epoch_pending(s, e, n));
	soclose(so);
}

// A ninth listener is refused; removal keeps the order of the others.
KTEST(StpMsg, ListenerTable)
{
	static int calls[9];
	static int order[16], norder;
	auto cb = [](void *arg, int op, struct stp_forw_state *) {
		int i = (int)(intptr_t)arg;
		calls[i]++;
		order[norder++ % 16] = i;
		(void)op;
	};
	for (int i = 0; i < 8; i++)
		KT_ASSERT_EQ(rts_stp_register(0, cb, (void *)(intptr_t)i), 1);
	KT_EXPECT_EQ(rts_stp_register(0, cb, (void *)(intptr_t)8), 0);
	KT_EXPECT_EQ(rts_stp_register(1, cb, (void *)(intptr_t)8), 0);
	KT_EXPECT_EQ(rts_stp_register(1, cb, (void *)(intptr_t)3), 1);
	struct stp_forw_state s = {};
	rts_stp_report(RTM_CHANGE, &s);
	rts_stp_report(RTM_GET, &s);
	const int want[] = {0, 1, 2, 4, 5, 6, 7};
	KT_ASSERT_EQ(norder, 7);
	for (int i = 0; i < 7; i++)
		KT_EXPECT_EQ(order[i], want[i]);
	KT_EXPECT_EQ(calls[3], 0);
	KT_EXPECT_EQ(calls[8], 0);
	for (int i = 0; i < 8; i++)
		rts_stp_register(1, cb, (void *)(intptr_t)i);
}

// A backup routing engine takes the master's index and copies what the
// master decided; the engines' acknowledgements are the master's to count.
KTEST(StpMsg, ReplicaCopiesTheMaster)
{
	setup();
	switch_platform();
	struct socket *so = kt_rts_socket();
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	struct stp_forw_state *s = nullptr;
	KT_ASSERT_EQ(stp_alloc_idx("ge-0/0/7", 2, 0, STP_STATE_FORWARDING, 0, 0, 0, 0, 50, &s), 0);
	KT_EXPECT_EQ(s->stp_index, 50);
	struct stp_forw_state *t = nullptr;
	KT_EXPECT_EQ(stp_alloc_idx("ge-0/0/8", 2, 0, STP_STATE_FORWARDING, 0, 0, 0, 0, 50, &t), EEXIST);
	KT_EXPECT_EQ(stp_get_idx("ge-0/0/8", 2), nullptr);
	pfe_ifclient pfe;
	KT_ASSERT_EQ(pfe.open(), 0);
	uint32_t n = pfe.cl->rts_ifcl_num;

	struct stp_change_req m = {};
	m.stp_index = 50;
	m.state = STP_STATE_DISCARDING;
	m.epoch = 5;
	m.latest_clear_epoch = 3;
	m.tc_generation = 9;
	m.tc_tag_count = 4;
	m.hw_learn_disabled = 1;
	m.tc_tag = 77;
	KT_ASSERT_EQ(stp_change_idx(&m), 0);
	KT_EXPECT_EQ(s->state, STP_STATE_DISCARDING);
	KT_EXPECT_EQ(s->epoch, 5);
	KT_EXPECT_EQ(s->latest_clear_epoch, 3);
	KT_EXPECT_EQ(s->tc_generation, 9);
	KT_EXPECT_EQ(s->tc_tag_count, 4);
	KT_EXPECT_EQ(s->hw_learn_disabled, 1);
	KT_EXPECT_EQ(s->tc_tag, 77u);
	for (uint32_t e = 0; e < STP_EPOCH_ROWS; e++)
		KT_EXPECT_EQ(stp_epoch_pending(s, e, n), e >= 3 && e <= 5);
	// No blocking sequence is opened on a backup, and an engine's
	// acknowledgement changes nothing there.
	KT_EXPECT_FALSE(stp_any_ack_pending(s));
	stp_handle_epoch_clear(n, 50, 3, 5);
	KT_EXPECT_TRUE(stp_epoch_pending(s, 3, n));

	// An engine that connects to the backup owes what is outstanding.
	struct stp_forw_state *u = nullptr;
	KT_ASSERT_EQ(stp_alloc_idx("ge-0/0/9", 2, 0, STP_STATE_FORWARDING, 0, 0, 0, 0, 51, &u), 0);
	m.stp_index = 51;
	m.epoch = 2;
	m.latest_clear_epoch = 1;
	KT_ASSERT_EQ(stp_change_idx(&m), 0);
	pfe_ifclient late;
	KT_ASSERT_EQ(late.open(), 0);
	uint32_t l = late.cl->rts_ifcl_num;
	KT_EXPECT_TRUE(stp_epoch_pending(u, 1, l));
	KT_EXPECT_TRUE(stp_epoch_pending(u, 2, l));
	KT_EXPECT_FALSE(stp_epoch_pending(u, 3, l));
	KT_EXPECT_TRUE(stp_epoch_pending(s, 4, l));
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	soclose(so);
}

// The debug switch flips a record between Discarding and Forwarding and
// tells the readers; the parameters name the engines that acknowledge.
KTEST(StpMsg, ToggleAndParameters)
{
	setup();
	switch_platform();
	pfe_ifclient pfe;
	KT_ASSERT_EQ(pfe.open(), 0);
	struct socket *reader = kt_rts_socket(), *w = kt_rts_socket();
	uint16_t idx = add(w, "ge-0/0/6", 1);
	KT_ASSERT_NE(idx, 0);
	KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << RTS_TOPIC_STP), 0);
	drain(reader);
	int v = idx;
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "debug.stp.toggle_state", nullptr, nullptr, &v, sizeof(v), nullptr, 0),
	    0);
	struct stp_forw_state *s = stp_lookup_idx(idx);
	KT_ASSERT_NE(s, nullptr);
	KT_EXPECT_EQ(s->state, STP_STATE_DISCARDING);
	reply r;
	KT_ASSERT_TRUE(r.take(reader));
	KT_EXPECT_EQ(r.m->hdr.op, RTM_CHANGE);
	KT_EXPECT_EQ(r.m->state, STP_STATE_DISCARDING);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "debug.stp.toggle_state", nullptr, nullptr, &v, sizeof(v), nullptr, 0),
	    0);
	KT_EXPECT_EQ(s->state, STP_STATE_FORWARDING);
	v = 4000;
	KT_EXPECT_EQ(kernel_sysctlbyname(&thread0, "debug.stp.toggle_state", nullptr, nullptr, &v, sizeof(v), nullptr, 0),
	    ENOENT);
	v = STP_IDX_MAX;
	KT_EXPECT_EQ(kernel_sysctlbyname(&thread0, "debug.stp.toggle_state", nullptr, nullptr, &v, sizeof(v), nullptr, 0),
	    EINVAL);

	char text[1024] = {};
	size_t len = sizeof(text);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "debug.stp.dump.params", text, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_NE(strstr(text, "Important STP kernel parameters"), nullptr);
	char want[48];
	snprintf(want, sizeof(want), " spt_ifs_pfe_cllient: %d\n", (int)pfe.cl->rts_ifcl_num);
	KT_EXPECT_NE(strstr(text, want), nullptr);
	snprintf(want, sizeof(want), " stp_max_clients: %u\n", stp_max_clients);
	KT_EXPECT_NE(strstr(text, want), nullptr);
	soclose(reader);
	soclose(w);
}

// A socket subscribed to the topic (not reading the stream) is told of
// every add, change and delete with the interface instance; the writer
// itself is not told of its own changes.
KTEST(StpMsg, SubscribersAreNotified)
{
	setup();
	switch_platform();
	struct socket *sub = kt_rts_socket(), *w = kt_rts_socket();
	// The subscriber is another daemon's socket.
	sotortcb(sub)->rtcb_pid = 4242;
	KT_ASSERT_EQ(kt_rts_set_topics(sub, 1ull << RTS_TOPIC_STP), 0);
	KT_ASSERT_EQ(kt_rts_set_topics(w, 1ull << RTS_TOPIC_STP), 0);
	uint16_t idx = add(w, "xe-0/0/3", 7);
	KT_ASSERT_NE(idx, 0);
	KT_ASSERT_EQ(change(w, idx, STP_STATE_LEARNING, STP_ACTION_NONE), 0);
	KT_ASSERT_EQ(del(w, idx), 0);
	const uint8_t ops[] = {RTM_ADD, RTM_CHANGE, RTM_DELETE};
	reply r;
	for (uint8_t op : ops) {
		KT_ASSERT_TRUE(r.take(sub));
		KT_EXPECT_EQ(r.m->hdr.op, op);
		KT_EXPECT_EQ(r.m->stp_index, idx);
		KT_EXPECT_EQ(r.m->if_inst_len, RTS_STP_IF_INST_LEN);
		KT_EXPECT_EQ(strcmp(r.name(), "xe-0/0/3"), 0);
		KT_EXPECT_EQ(r.m->if_inst.instance, 7);
	}
	KT_EXPECT_FALSE(r.take(sub));
	KT_EXPECT_EQ(kt_rts_records(w), 0);
	soclose(sub);
	soclose(w);
}

// The base MAC address takes only a valid address and keeps the old one
// otherwise.
KTEST(StpMsg, BaseMacAddress)
{
	const char *good = "00:00:5e:00:53:01";
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "net.link.ether.stp_base_mac_address", nullptr, nullptr, good,
			 strlen(good) + 1, nullptr, 0),
	    0);
	static const char *const bad[] = {"00:00:5e:00:53", "00:00:5e:00:53:01:02", "zz:00:5e:00:53:01",
		"100:0:5e:0:53:1", ""};
	for (const char *b : bad)
		KT_EXPECT_EQ(kernel_sysctlbyname(&thread0, "net.link.ether.stp_base_mac_address", nullptr, nullptr, b,
				 strlen(b) + 1, nullptr, 0),
		    EINVAL);
	char text[32] = {};
	size_t len = sizeof(text);
	KT_ASSERT_EQ(
	    kernel_sysctlbyname(&thread0, "net.link.ether.stp_base_mac_address", text, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(strcmp(text, good), 0);
}

// The dumps take an index (and a row) and log that record's vectors.
KTEST(StpMsg, VectorDumps)
{
	setup();
	switch_platform();
	pfe_ifclient pfe;
	KT_ASSERT_EQ(pfe.open(), 0);
	struct socket *so = kt_rts_socket();
	uint16_t idx = add(so, "ge-0/0/2", 1);
	KT_ASSERT_NE(idx, 0);
	KT_ASSERT_EQ(change(so, idx, STP_STATE_NO_CHANGE, STP_ACTION_FLUSH), 0);
	auto set = [](const char *name, const char *text) {
		return kernel_sysctlbyname(&thread0, name, nullptr, nullptr, text, strlen(text) + 1, nullptr, 0);
	};
	static const char *const bad[] = {"x/1", "5/32", "8191/0", "5", "5/", "5/1x"};
	for (const char *b : bad)
		KT_EXPECT_EQ(set("debug.stp.dump.epoch_done", b), EINVAL);
	char text[16];
	snprintf(text, sizeof(text), "%u/0", idx);
	KT_ASSERT_EQ(set("debug.stp.dump.epoch_done", text), 0);
	u_int seq = msgbufp->write_seq;
	char out[16] = {};
	size_t len = sizeof(out);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "debug.stp.dump.epoch_done", out, &len, nullptr, 0, nullptr, 0), 0);
	char want[80];
	snprintf(want, sizeof(want), "Pending epoch_done vector for stp_indx %u and epoch 0\n", idx);
	KT_EXPECT_TRUE(kt_rts_logged(seq, want));

	int v = idx;
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "debug.stp.dump.pending_acks", nullptr, nullptr, &v, sizeof(v), nullptr,
			 0),
	    0);
	seq = msgbufp->write_seq;
	int got = 0;
	len = sizeof(got);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "debug.stp.dump.pending_acks", &got, &len, nullptr, 0, nullptr, 0), 0);
	snprintf(want, sizeof(want), "Pending Ack vector for stp_indx %u\n", idx);
	KT_EXPECT_TRUE(kt_rts_logged(seq, want));
	// Read once: the index is forgotten.
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "debug.stp.dump.pending_acks", &got, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(got, -1);
	v = STP_IDX_MAX;
	KT_EXPECT_EQ(kernel_sysctlbyname(&thread0, "debug.stp.dump.pending_acks", nullptr, nullptr, &v, sizeof(v), nullptr,
			 0),
	    EINVAL);

	// Records by name prefix.
	KT_ASSERT_EQ(set("debug.stp.dump.ifd", "ge-0/0/"), 0);
	seq = msgbufp->write_seq;
	char prefix[16] = {};
	len = sizeof(prefix);
	KT_ASSERT_EQ(kernel_sysctlbyname(&thread0, "debug.stp.dump.ifd", prefix, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_TRUE(kt_rts_logged(seq, "ifd: ge-0/0/2, instance: 1, state: Forwarding"));
	KT_EXPECT_FALSE(kt_rts_logged(seq, "ifd: GLOBAL"));
	soclose(so);
}
