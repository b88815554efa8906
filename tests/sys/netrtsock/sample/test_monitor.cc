// Traffic-monitoring instances (type 43) and monitoring-state requests
// (type 44) through a routing socket: the length and bound checks, the
// table's adds, reads and walks, resolution as the output unit comes and
// goes, the delete form from the frozen identity, and the state reply's
// layout and the engines' reply checks.
#include "lib/libifstate/rtsock_ifstate.h"
#include "schema/ifd.h"
#include "sys/net/if/if.h"
#include "sys/netpfe/feat/monitor_pfe.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/sample/rtsock_monitor.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/msgbuf.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/netpfe/pfe_capture.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace {

// A type-43 message: the fixed part, then name, masks and text.
struct mon_msg {
	uint8_t b[1024] = {};
	uint32_t len = RTS_MON_HDRLEN;
	rts_mon_msg *m() { return reinterpret_cast<rts_mon_msg *>(b); }
	mon_msg(uint8_t op, const char *name, uint16_t unit, uint32_t key32 = 0)
	{
		m()->h.version = RTS_MON_VERSION;
		m()->h.type = RTS_TYPE_MONITOR;
		m()->h.op = op;
		m()->h.hdrlen = RTS_MON_HDRLEN;
		m()->unit = unit;
		m()->key32 = key32;
		m()->gi = 11;
		m()->at = 12;
		m()->iat = 13;
		m()->tft = 14;
		m()->aei = 15;
		m()->et = 16;
		m()->eid = 17;
		for (int i = 0; i < 6; i++)
			m()->opt[i] = 0x100u + (uint32_t)i;
		const uint32_t n = (uint32_t)strlen(name);
		if (n != 0) {
			memcpy(b + len, name, n);
			m()->name_len = (uint16_t)(n + 1);
			len += (n + 4) & ~3u;
		}
		fix();
	}
	mon_msg &out(uint32_t bits, uint8_t fill)
	{
		const uint32_t i = m()->addr_count++;
		m()->addr_bits[i] = bits;
		m()->addr_opt16[i] = (uint16_t)(0x700 + i);
		m()->addr_opt8[i] = (uint8_t)(0x70 + i);
		memset(b + len, fill, (bits + 31) / 32 * 4);
		len += (bits + 31) / 32 * 4;
		return fix();
	}
	mon_msg &tail(uint32_t bits, const char *text)
	{
		m()->bitstr_len = (uint16_t)bits;
		memset(b + len, 0xb5, (bits + 31) / 32 * 4);
		len += (bits + 31) / 32 * 4;
		m()->text_len = (uint16_t)strlen(text);
		memcpy(b + len, text, strlen(text));
		len += (uint32_t)strlen(text);
		return fix();
	}
	mon_msg &fix()
	{
		m()->h.len = len;
		return *this;
	}
	int send(struct socket *so) { return kt_rts_send(so, kt_rts_mbuf(b, len)); }
};

// The next type-43 message on the socket into buf; its length or -1.
int take(struct socket *so, uint8_t *buf, int size, uint8_t type = RTS_TYPE_MONITOR)
{
	for (int n; (n = kt_rts_recv(so, buf, size)) > 0;)
		if (n >= (int)RTS_HDRLEN && buf[RTS_HDR_TYPE] == type)
			return n;
	return -1;
}

struct mon_node *lookup(const char *name, uint16_t unit, uint32_t key32 = 0)
{
	mon_msg g(RTM_GET, name, unit, key32);
	struct mon_node *n = nullptr;
	return pfe_monitor_request(g.b, g.len, &n) == 0 ? n : nullptr;
}

void del(struct socket *so, const char *name, uint16_t unit, uint32_t key32 = 0)
{
	mon_msg(RTM_DELETE, name, unit, key32).send(so);
}

} // namespace

KTEST(MonitorMsg, LengthsBoundsAndOperationsAreChecked)
{
	struct socket *so = kt_rts_socket();
	struct {
		const char *what;
		void (*edit)(mon_msg &);
		int error;
	} const cases[] = {
		{ "279 bytes of version 101", [](mon_msg &x) { x.len = 279; x.fix(); }, EMSGSIZE },
		{ "header 279 of version 100",
		    [](mon_msg &x) { x.m()->h.version = 100; x.m()->h.hdrlen = 279; }, EINVAL },
		{ "header past the message", [](mon_msg &x) { x.m()->h.hdrlen = 300; }, EMSGSIZE },
		{ "nine output entries", [](mon_msg &x) { x.m()->addr_count = 9; }, EINVAL },
		{ "a mask of 129 bits", [](mon_msg &x) { x.m()->addr_count = 1; x.m()->addr_bits[0] = 129; }, EINVAL },
		{ "a final mask of 129 bits", [](mon_msg &x) { x.m()->bitstr_len = 129; }, EINVAL },
		{ "a name of 61 characters and its NUL", [](mon_msg &x) { x.m()->name_len = 62; }, EINVAL },
		{ "a mask the message does not hold",
		    [](mon_msg &x) { x.m()->addr_count = 1; x.m()->addr_bits[0] = 128; }, EMSGSIZE },
		{ "operation 6", [](mon_msg &x) { x.m()->h.op = RTM_CLEAR; }, EOPNOTSUPP },
		{ "a change of nothing", [](mon_msg &x) { x.m()->h.op = RTM_CHANGE; }, ENOENT },
		{ "a get-next from a name that matches nothing", [](mon_msg &x) { x.m()->h.op = RTM_GETNEXT; }, ENOENT },
	};
	for (const auto &c : cases) {
		mon_msg x(RTM_ADD, "ms-1/0/0", 3);
		c.edit(x);
		KT_EXPECT_EQ(x.send(so), c.error);
	}
	KT_EXPECT_EQ(lookup("ms-1/0/0", 3), (struct mon_node *)nullptr);
	soclose(so);
}

KTEST(MonitorMsg, AddsReadsWalksAndDeletes)
{
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(mon_msg(RTM_ADD, "ms-2/0/0", 7).out(32, 0xa1).out(100, 0xa2).tail(20, "flowtext").send(so), 0);
	KT_EXPECT_EQ(mon_msg(RTM_ADD, "ms-2/0/0", 7).send(so), EEXIST);
	KT_ASSERT_EQ(mon_msg(RTM_ADD, "ms-2/0/0", 7, 9).send(so), 0);
	struct mon_node *n = lookup("ms-2/0/0", 7);
	KT_ASSERT_NE(n, (struct mon_node *)nullptr);
	// No such unit: unresolved, with the markers the engines know.
	KT_EXPECT_EQ(n->resolved, 0);
	KT_EXPECT_EQ(n->ifd_index, MON_IFD_UNRESOLVED);
	KT_EXPECT_EQ(n->ifl_index, MON_IFL_UNRESOLVED);
	KT_EXPECT_EQ(n->addr_bits[1], 100);
	KT_EXPECT_EQ(n->addr[1][12], 0xa2);
	KT_EXPECT_EQ(n->text_len, 8);

	uint8_t buf[1024];
	mon_msg g(RTM_GET, "ms-2/0/0", 7);
	g.m()->h.seq = 0x4242;
	KT_ASSERT_EQ(g.send(so), 0);
	int len = take(so, buf, sizeof(buf));
	KT_ASSERT_TRUE(len > (int)RTS_MON_HDRLEN);
	const auto *r = reinterpret_cast<const rts_mon_msg *>(buf);
	KT_EXPECT_EQ(r->h.version, RTS_MON_VERSION);
	KT_EXPECT_EQ(r->h.op, RTM_GET);
	KT_EXPECT_EQ(r->h.seq, 0x4242u);
	KT_EXPECT_EQ(r->h.len, (uint32_t)len);
	// name 12, masks 4 + 16, final mask 4, text 12.
	KT_EXPECT_EQ(len, (int)(RTS_MON_HDRLEN + 12 + 20 + 4 + 12));
	KT_EXPECT_EQ(r->name_len, 9);
	KT_EXPECT_EQ(r->addr_count, 2u);
	KT_EXPECT_EQ(r->addr_bits[1], 100u);
	KT_EXPECT_EQ(r->addr_opt16[1], 0x701);
	KT_EXPECT_EQ(r->text_len, 9);
	KT_EXPECT_EQ(r->gi, 11);
	KT_EXPECT_EQ(r->eid, 17);
	KT_EXPECT_EQ(r->opt[5], 0x105u);
	KT_EXPECT_EQ(memcmp(buf + RTS_MON_HDRLEN, "ms-2/0/0", 9), 0);
	KT_EXPECT_EQ(memcmp(buf + len - 12, "flowtext", 9), 0);

	// A walk from no name starts at the first instance, then goes on in
	// key order.
	mon_msg w(RTM_GETNEXT, "", 0);
	KT_ASSERT_EQ(w.send(so), 0);
	KT_ASSERT_TRUE(take(so, buf, sizeof(buf)) > 0);
	KT_EXPECT_EQ(r->key32, 0u);
	KT_ASSERT_EQ(mon_msg(RTM_GETNEXT, "ms-2/0/0", 7).send(so), 0);
	KT_ASSERT_TRUE(take(so, buf, sizeof(buf)) > 0);
	KT_EXPECT_EQ(r->key32, 9u);
	KT_EXPECT_EQ(mon_msg(RTM_GETNEXT, "ms-2/0/0", 7, 9).send(so), ENOENT);

	KT_EXPECT_EQ(mon_msg(RTM_CHANGE, "ms-2/0/0", 7).tail(0, "x").send(so), 0);
	KT_EXPECT_EQ(lookup("ms-2/0/0", 7)->addr_count, 0u);
	del(so, "ms-2/0/0", 7);
	del(so, "ms-2/0/0", 7, 9);
	KT_EXPECT_EQ(lookup("ms-2/0/0", 7), (struct mon_node *)nullptr);
	KT_EXPECT_EQ(mon_msg(RTM_DELETE, "ms-2/0/0", 7).send(so), ENOENT);
	soclose(so);
}

KTEST(MonitorMsg, TheOutputUnitResolvesAndUnresolvesTheInstance)
{
	ifmsgtest::setup();
	struct socket *so = kt_rts_socket();
	auto *d = ifmsgtest::ifd_rec(RTM_ADD, "ge-3/0/0");
	auto *media = const_cast<ifmedia_rec *>(d->media.ptr.get());
	media->type = 19;
	media->fpc_slot = 3;
	KT_ASSERT_EQ(ifmsgtest::send(so, RTS_TYPE_IFD, d), 0);
	ifmsgtest::drain(so);
	KT_ASSERT_EQ(mon_msg(RTM_ADD, "ge-3/0/0", 4).send(so), 0);
	struct mon_node *n = lookup("ge-3/0/0", 4);
	KT_ASSERT_NE(n, (struct mon_node *)nullptr);
	KT_EXPECT_EQ(n->resolved, 0);
	const uint32_t ifl = ifmsgtest::add_unit(so, "ge-3/0/0", 4);
	KT_ASSERT_NE(ifl, 0u);
	KT_EXPECT_EQ(n->resolved, 1);
	KT_EXPECT_EQ(n->ifl_index, ifl);
	KT_EXPECT_EQ(n->nic, 3u);
	KT_EXPECT_EQ(n->ifd_index, (uint32_t)ifd_find("ge-3/0/0", 8)->ifd_index);
	ifmsgtest::drain(so);
	// The unit goes: unresolved, the indexes kept for the engines' delete.
	KT_ASSERT_EQ(ifmsgtest::send(so, RTS_TYPE_IFL, ifmsgtest::ifl_rec(RTM_DELETE, "ge-3/0/0", 4)), 0);
	KT_EXPECT_EQ(n->resolved, 0);
	KT_EXPECT_EQ(n->ifl_index, ifl);
	del(so, "ge-3/0/0", 4);
	ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_DELETE, "ge-3/0/0"));
	soclose(so);
}

KTEST(MonitorMsg, SubscribersHearEveryOperationOfAResolvedInstance)
{
	ifmsgtest::setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_ADD, "ge-4/0/0")), 0);
	KT_ASSERT_NE(ifmsgtest::add_unit(so, "ge-4/0/0", 1), 0u);
	struct socket *l = kt_rts_socket();
	// The test is the writer's process too: the reader asks for its own changes.
	KT_ASSERT_EQ(kt_rts_set_topics(l, 1ull << RTS_TOPIC_MONITOR | RTCB_FLAG_OWN_ALL), 0);
	ifmsgtest::drain(l);
	uint8_t buf[1024];
	KT_ASSERT_EQ(mon_msg(RTM_ADD, "ge-4/0/0", 1).send(so), 0);
	KT_ASSERT_TRUE(take(l, buf, sizeof(buf)) > 0);
	KT_EXPECT_EQ(buf[RTS_HDR_OP], RTM_ADD);
	del(so, "ge-4/0/0", 1);
	KT_ASSERT_TRUE(take(l, buf, sizeof(buf)) > 0);
	KT_EXPECT_EQ(buf[RTS_HDR_OP], RTM_DELETE);
	// An instance of a unit that does not exist is not told.
	KT_ASSERT_EQ(mon_msg(RTM_ADD, "ge-4/0/0", 2).send(so), 0);
	KT_EXPECT_EQ(take(l, buf, sizeof(buf)), -1);
	del(so, "ge-4/0/0", 2);
	soclose(l);
	soclose(so);
}

KTEST(MonitorMsg, TheDeleteFormCarriesALongNameAndWhatItWrites)
{
	struct mon_ident id = {};
	memset(id.name, 'n', sizeof(id.name));   // 60 characters, no NUL
	id.unit = 5;
	id.gi = 21;
	id.opt[0] = 1;
	id.opt[1] = 2;
	id.opt[2] = 3;
	id.addr_count = 2;
	id.bitstr_len = 40;
	memset(id.bitstr, 0xee, sizeof(id.bitstr));
	memcpy(id.text, "abcd", 4);
	id.text_len = 4;
	uint8_t buf[1024];
	memset(buf, 0x5a, sizeof(buf));
	const uint32_t len = rts_mon_delmlen(&id);
	KT_EXPECT_EQ(len, RTS_MON_HDRLEN + 64u + 8u + 8u);
	KT_ASSERT_EQ(rts_mon_delmput(&id, buf), len);
	const auto *m = reinterpret_cast<const rts_mon_msg *>(buf);
	KT_EXPECT_EQ(m->h.op, RTM_DELETE);
	KT_EXPECT_EQ(m->h.len, len);
	KT_EXPECT_EQ(m->name_len, 61);
	KT_EXPECT_EQ(buf[RTS_MON_HDRLEN + 59], 'n');
	KT_EXPECT_EQ(buf[RTS_MON_HDRLEN + 60], 0);
	KT_EXPECT_EQ(m->addr_count, 0u);
	KT_EXPECT_EQ(m->opt[1], 2u);
	KT_EXPECT_EQ(m->opt[2], 0u);
	KT_EXPECT_EQ(m->bitstr_len, 40);
	KT_EXPECT_EQ(m->text_len, 5);
	KT_EXPECT_EQ(buf[len - 5], 'd');
	KT_EXPECT_EQ(buf[len - 4], 0);
	KT_EXPECT_EQ(buf[len], 0x5a);

	// A record whose name and text fill their stated lengths without a
	// NUL: the size counts the NUL the message adds.
	struct mon_node n = {};
	memcpy(n.ifd_name, "abcd", 4);
	n.name_len = 4;
	memcpy(n.text, "wxyz", 4);
	n.text_len = 4;
	memset(buf, 0x5a, sizeof(buf));
	KT_EXPECT_EQ(get_monitoring_params(nullptr, &n), RTS_MON_HDRLEN + 16);
	KT_EXPECT_EQ(get_monitoring_params(buf, &n), RTS_MON_HDRLEN + 16);
	KT_EXPECT_EQ(buf[RTS_MON_HDRLEN + 16], 0x5a);
}

KTEST(MonitorState, RequestsAreCheckedAndRepliesSizedByTheirParts)
{
	struct socket *so = kt_rts_socket();
	auto state = [](uint8_t op, uint32_t total, uint32_t hdrlen, uint32_t parts, uint8_t b39) {
		uint8_t b[64] = {};
		kt_rts_plain_hdr(b, RTS_TYPE_MON_STATE, 99, op, total, hdrlen, 1);
		le32enc(b + offsetof(rts_mon_state_msg, parts), parts);
		le32enc(b + offsetof(rts_mon_state_msg, ifd_index), 0xfffe);
		b[39] = b39;
		return kt_rts_mbuf(b, total);
	};
	struct {
		uint8_t op;
		uint32_t total, hdrlen, parts;
		uint8_t b39;
		int error;
	} const cases[] = {
		{ RTM_GET, 43, 43, 1, 0, EMSGSIZE }, { RTM_GET, 44, 48, 1, 0, EMSGSIZE },
		{ RTM_GET, 48, 43, 1, 0, EINVAL }, { RTM_GET, 44, 44, 1, 24, EINVAL }, { RTM_GET, 44, 44, 0, 0, EINVAL },
		{ RTM_ADD, 44, 44, 1, 0, EOPNOTSUPP }, { RTM_GET, 44, 44, 1, 0, ENOENT }, { RTM_CLEAR, 44, 44, 3, 0, ENOENT },
	};
	for (const auto &c : cases)
		KT_EXPECT_EQ(kt_rts_send(so, state(c.op, c.total, c.hdrlen, c.parts, c.b39)), c.error);

	struct {
		uint32_t parts, len;
		uint8_t lens[5];
	} const sizes[] = {
		{ 0x3, 108, { 24, 40, 0, 0, 0 } }, { 0x5, 116, { 24, 0, 48, 0, 0 } }, { 0x1f, 228, { 24, 40, 48, 48, 24 } },
	};
	for (const auto &c : sizes) {
		struct mon_state_body s = {};
		s.parts = c.parts;
		s.req_word = 0x99;
		memset(&s.p3_c, 0x33, 48);
		uint8_t buf[256] = {};
		KT_EXPECT_EQ(mon_state_msg_len(&s), c.len);
		mon_state_set_len(buf, &s);
		KT_EXPECT_EQ(rts_mon_state_mput(RTM_GET, 7, &s, buf), c.len);
		const auto *r = reinterpret_cast<const rts_mon_state_msg *>(buf);
		KT_EXPECT_EQ(memcmp(r->part_len, c.lens, 5), 0);
		KT_EXPECT_EQ(r->h.hdrlen, RTS_MON_STATE_HDRLEN);
		KT_EXPECT_EQ(r->h.len, c.len);
		KT_EXPECT_EQ(r->req_word, 0x99u);
		if (c.parts == 0x5)
			KT_EXPECT_EQ(buf[44 + 24], 0x33);
	}
	soclose(so);
}

KTEST(MonitorState, TheEnginesRepliesAreChecked)
{
	uint8_t msg[PFE_IPC_HDR_LEN + sizeof(mon_state_body)] = {};
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
	auto *b = reinterpret_cast<struct mon_state_body *>(msg + PFE_IPC_HDR_LEN);
	h->type = MON_PFE_MSG_TYPE;
	h->subtype = MON_PFE_REPLY;
	h->length = sizeof(mon_state_body);
	be16enc(&b->slot, 32);
	int fd = kt_klog_open();
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(mon_pfe_msg_handler(msg, 0), 0);
	KT_EXPECT_TRUE(kt_rts_logged(seq, "state reply id (0) out of range"));
	h->length = sizeof(mon_state_body) - 1;
	KT_EXPECT_EQ(mon_pfe_msg_handler(msg, 0), EMSGSIZE);
	h->subtype = 9;
	h->length = sizeof(mon_state_body);
	KT_EXPECT_EQ(mon_pfe_msg_handler(msg, 0), EOPNOTSUPP);
	h->subtype = 7;
	h->status = 3;
	seq = msgbufp->write_seq;
	KT_EXPECT_EQ(mon_pfe_msg_handler(msg, 0), 0);
	KT_EXPECT_TRUE(kt_rts_logged(seq, "MONITOR: op 7 (Unknown) failed"));
	kt_klog_close(fd);
}

// A query on a non-blocking socket goes to the engine hosting the device
// and returns at once; the engine's reply becomes the socket's type-44
// message with the query's operation and sequence word. A reply to a
// socket that has closed is dropped.
KTEST(MonitorState, AQueryIsAnsweredLaterOnItsSocket)
{
	struct pfe_peer_t *pe = pfecap::capture_peer(0, {});
	pe->pfe_rcv.pfe_rcv_modes[MON_PFE_MSG_TYPE][MON_PFE_QUERY] = 4;
	ifmsgtest::setup();
	struct socket *so = kt_rts_socket();
	auto *d = ifmsgtest::ifd_rec(RTM_ADD, "ge-0/0/5");
	KT_ASSERT_EQ(ifmsgtest::send(so, RTS_TYPE_IFD, d), 0);
	ifmsgtest::drain(so);
	so->so_state |= SS_NBIO;
	auto query = [&](uint32_t seq) {
		uint8_t b[52] = {};
		kt_rts_plain_hdr(b, RTS_TYPE_MON_STATE, 99, RTM_GET, sizeof(b), RTS_MON_STATE_HDRLEN, seq);
		auto *s = reinterpret_cast<rts_mon_state_msg *>(b);
		s->req_word = 0x51;
		s->parts = 0x3;
		s->name_len = 9;
		memcpy(b + RTS_MON_STATE_HDRLEN, "ge-0/0/5", 8);
		return kt_rts_send(so, kt_rts_mbuf(b, sizeof(b)));
	};
	pfecap::cap.n = 0;
	KT_ASSERT_EQ(query(0x10077), 0);
	KT_ASSERT_EQ(pfecap::cap.n, 1);
	const pfecap::cmsg &c = pfecap::cap.m[0];
	KT_EXPECT_EQ(c.type, MON_PFE_MSG_TYPE);
	KT_EXPECT_EQ(c.subtype, MON_PFE_QUERY);
	KT_EXPECT_EQ(c.length, sizeof(mon_query_body));
	const uint16_t slot = be16dec(c.body + offsetof(mon_query_body, slot));
	KT_EXPECT_EQ(be16dec(c.body + offsetof(mon_query_body, id)), 0x77);
	KT_EXPECT_EQ(be32dec(c.body + offsetof(mon_query_body, parts)), 3u);

	uint8_t msg[PFE_IPC_HDR_LEN + sizeof(mon_state_body)] = {};
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
	h->type = MON_PFE_MSG_TYPE;
	h->subtype = MON_PFE_REPLY;
	h->length = sizeof(mon_state_body);
	uint8_t *b = msg + PFE_IPC_HDR_LEN;
	be32enc(b + offsetof(mon_state_body, req_word), 0x51);
	be32enc(b + offsetof(mon_state_body, parts), 3);
	be16enc(b + offsetof(mon_state_body, slot), slot);
	be16enc(b + offsetof(mon_state_body, id), 0x77);
	be64enc(b + offsetof(mon_state_body, p1_c), 0x1122334455667788ull);
	be32enc(b + offsetof(mon_state_body, p2_w), 0xabcd);
	KT_ASSERT_EQ(mon_pfe_msg_handler(msg, 0), 0);
	uint8_t r[256];
	const int n = take(so, r, sizeof(r), RTS_TYPE_MON_STATE);
	KT_ASSERT_EQ(n, 108);
	const auto *rs = reinterpret_cast<const rts_mon_state_msg *>(r);
	KT_EXPECT_EQ(rs->h.op, RTM_GET);
	KT_EXPECT_EQ(rs->h.seq, 0x10077u);
	KT_EXPECT_EQ(rs->part_len[0], 24);
	KT_EXPECT_EQ(rs->part_len[1], 40);
	KT_EXPECT_EQ(le64dec(r + RTS_MON_STATE_HDRLEN), 0x1122334455667788ull);
	KT_EXPECT_EQ(le32dec(r + RTS_MON_STATE_HDRLEN + 24 + 24), 0xabcdu);
	// The slot is free again: the same reply finds nothing.
	int fd = kt_klog_open();
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(mon_pfe_msg_handler(msg, 0), 0);
	KT_EXPECT_TRUE(kt_rts_logged(seq, "out of range"));

	// A query whose socket closes before the engine answers.
	pfecap::cap.n = 0;
	KT_ASSERT_EQ(query(0x78), 0);
	KT_ASSERT_EQ(pfecap::cap.n, 1);
	be16enc(b + offsetof(mon_state_body, slot), be16dec(pfecap::cap.m[0].body + offsetof(mon_query_body, slot)));
	be16enc(b + offsetof(mon_state_body, id), 0x78);
	ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_DELETE, "ge-0/0/5"));
	soclose(so);
	seq = msgbufp->write_seq;
	KT_EXPECT_EQ(mon_pfe_msg_handler(msg, 0), 0);
	KT_EXPECT_TRUE(kt_rts_logged(seq, "socket invalid at state reply id (120)"));
	kt_klog_close(fd);
}
