// Name-table messages on the routing socket: add, get, get-next and delete
// of name tables with their replies and errnos, and the records of the
// tables' ifstate type read as name-table messages.
#include <initializer_list>

#include "schema/ntbl.h"
#include "sys/sys/endian.h"
#include "sys/netrtsock/rt/rtsock_ntbl.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rts_idlmsg.h"

using namespace ifmsgtest;

namespace {

int request(struct socket *so, uint8_t op, uint8_t kind, const char *name, uint16_t id = 0,
    const char *data = nullptr)
{
	auto *m = new_rec<ntbl_msg_rec>(RTS_TYPE_NTBL, op, RTS_NTBL_VERSION);
	m->kind = kind;
	m->id = id;
	if (name != nullptr)
		set_name(&m->name, name);
	if (data != nullptr)
		set_name(&m->data, data, (int32_t)strlen(data));
	return ktidl::send(so, RTS_TYPE_NTBL, m);
}

struct reply {
	struct mbuf *chain = nullptr;
	ntbl_msg_rec *m = nullptr;
	~reply() { m_freem(chain); }
	bool take(struct socket *so)
	{
		static uint8_t buf[2048];
		void *v;
		chain = ktidl::decode(buf, kt_rts_read(so, buf, sizeof(buf)), &v, RTS_TYPE_NTBL);
		m = static_cast<ntbl_msg_rec *>(v);
		return chain != nullptr;
	}
	const char *name() const { return m->name.ptr.get() != nullptr ? (const char *)m->name.ptr.get() : ""; }
};

} // namespace

KTEST(NtblMsg, AddGetGetNextDelete)
{
	setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(request(so, RTM_ADD, NTBL_KIND_SRC_CLASS, "red", 0, "abcde"), 0);
	KT_ASSERT_EQ(request(so, RTM_ADD, NTBL_KIND_SRC_CLASS, "rose", 0), 0);
	KT_EXPECT_EQ(kt_rts_records(so), 0);

	KT_ASSERT_EQ(request(so, RTM_GET, NTBL_KIND_SRC_CLASS, "red"), 0);
	reply r;
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(r.m->hdr.version, RTS_NTBL_VERSION);
	KT_EXPECT_EQ(r.m->hdr.type, RTS_TYPE_NTBL);
	KT_EXPECT_EQ(r.m->hdr.op, RTM_GET);
	KT_EXPECT_EQ(r.m->hdr.msglen, RTS_NTBL_RECSIZE);
	KT_EXPECT_EQ(r.m->hdr.recsize, RTS_NTBL_RECSIZE);
	KT_EXPECT_EQ(r.m->hdr.seq, 0x1234u);
	KT_EXPECT_EQ(r.m->kind, NTBL_KIND_SRC_CLASS);
	KT_EXPECT_EQ(r.m->name.len, 4u);
	KT_EXPECT_EQ(strcmp(r.name(), "red"), 0);
	KT_ASSERT_EQ(r.m->data.len, 5u);
	KT_EXPECT_EQ(memcmp(r.m->data.ptr.get(), "abcde", 5), 0);
	KT_EXPECT_EQ(r.m->flags, 0);
	uint16_t red = r.m->id;
	KT_EXPECT_NE(red, 0);

	KT_ASSERT_EQ(request(so, RTM_GETNEXT, NTBL_KIND_SRC_CLASS, "red"), 0);
	reply n;
	KT_ASSERT_TRUE(n.take(so));
	KT_EXPECT_EQ(n.m->hdr.op, RTM_GETNEXT);
	KT_EXPECT_EQ(strcmp(n.name(), "rose"), 0);
	KT_EXPECT_EQ(n.m->data.len, 0u);

	struct refused {
		uint8_t op, kind;
		const char *name;
		uint16_t id;
		int error;
	} cases[] = {
		{RTM_ADD, 0, "blue", 0, EINVAL},
		{RTM_ADD, 5, "blue", 0, EINVAL},
		{RTM_GET, 9, "red", 0, EINVAL},
		{RTM_ADD, NTBL_KIND_SRC_CLASS, "red", 0, EEXIST},
		{RTM_GETNEXT, NTBL_KIND_SRC_CLASS, "rose", 0, ENOENT},
		{RTM_GET, NTBL_KIND_SRC_CLASS, "nosuch", 0, ENOENT},
	};
	for (const refused &c : cases)
		KT_EXPECT_EQ(request(so, c.op, c.kind, c.name, c.id), c.error);
	KT_EXPECT_EQ(kt_rts_records(so), 0);

	KT_EXPECT_EQ(request(so, RTM_DELETE, NTBL_KIND_SRC_CLASS, nullptr, red), 0);
	KT_EXPECT_EQ(request(so, RTM_GET, NTBL_KIND_SRC_CLASS, "red"), ENOENT);
	KT_EXPECT_EQ(request(so, RTM_DELETE, NTBL_KIND_SRC_CLASS, "rose"), 0);
	soclose(so);
}

// A name longer than the store takes is refused; a name sent without its
// NUL is the bytes given.
KTEST(NtblMsg, NamesAreBounded)
{
	setup();
	struct socket *so = kt_rts_socket();
	char longname[NTBL_NAME_MAX + 2];
	memset(longname, 'n', sizeof(longname) - 1);
	longname[sizeof(longname) - 1] = 0;
	KT_EXPECT_EQ(request(so, RTM_ADD, NTBL_KIND_MAX, longname), EINVAL);
	auto *m = new_rec<ntbl_msg_rec>(RTS_TYPE_NTBL, RTM_ADD, RTS_NTBL_VERSION);
	m->kind = NTBL_KIND_MAX;
	set_name(&m->name, "plain", 5);
	KT_ASSERT_EQ(ktidl::send(so, RTS_TYPE_NTBL, m), 0);
	KT_EXPECT_EQ(request(so, RTM_GET, NTBL_KIND_MAX, "plain"), 0);
	reply r;
	KT_ASSERT_TRUE(r.take(so));
	KT_EXPECT_EQ(strcmp(r.name(), "plain"), 0);
	KT_EXPECT_EQ(request(so, RTM_DELETE, NTBL_KIND_MAX, "plain"), 0);
	soclose(so);
}

// A reader of the ifstate stream gets the add and the delete of a table
// as name-table messages; the delete names what was deleted.
KTEST(NtblMsg, StreamCarriesTheTables)
{
	setup();
	struct socket *reader = kt_rts_socket(), *w = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << 21), 0);
	drain(reader);
	const uint8_t ops[] = {RTM_ADD, RTM_DELETE};
	for (uint8_t op : ops) {
		// Each change read before the next: an unread add that is
		// deleted is never seen at all.
		KT_ASSERT_EQ(request(w, op, NTBL_KIND_DST_CLASS, "amber", 0, op == RTM_ADD ? "xy" : nullptr), 0);
		reply r;
		KT_ASSERT_TRUE(r.take(reader));
		KT_EXPECT_EQ(r.m->hdr.op, op);
		KT_EXPECT_EQ(r.m->kind, NTBL_KIND_DST_CLASS);
		KT_EXPECT_EQ(strcmp(r.name(), "amber"), 0);
		KT_EXPECT_EQ(r.m->data.len, op == RTM_ADD ? 2u : 0u);
		// The delete is built from the record's identity: its
		// record-size word stays empty.
		KT_EXPECT_EQ(r.m->hdr.msglen, RTS_NTBL_RECSIZE);
		KT_EXPECT_EQ(r.m->hdr.recsize, op == RTM_ADD ? RTS_NTBL_RECSIZE : 0u);
	}
	reply none;
	KT_EXPECT_FALSE(none.take(reader));
	soclose(reader);
	soclose(w);
}

// The route-class topic: another daemon subscribed to bit 21 is told of an
// add with the entry's fields, of a locked entry's pending delete (flag 1)
// and of its delete at the unlock; refused requests tell nothing, and an
// unsubscribed socket hears nothing.
KTEST(NtblMsg, RouteClassTopicTellsAddsAndDeletes)
{
	setup();
	struct socket *so = kt_rts_socket(), *sub = kt_rts_socket(), *quiet = kt_rts_socket();
	sotortcb(sub)->rtcb_pid += 1000;
	sotortcb(quiet)->rtcb_pid += 1000;
	KT_ASSERT_EQ(kt_rts_set_topics(sub, 1ull << RTS_TOPIC_RTCLASS), 0);
	KT_ASSERT_EQ(request(so, RTM_ADD, NTBL_KIND_DST_CLASS, "gold", 0, "xy"), 0);
	reply a;
	KT_ASSERT_TRUE(a.take(sub));
	KT_EXPECT_EQ(a.m->hdr.op, RTM_ADD);
	KT_EXPECT_EQ(a.m->kind, NTBL_KIND_DST_CLASS);
	KT_EXPECT_EQ(strcmp(a.name(), "gold"), 0);
	KT_ASSERT_EQ(a.m->data.len, 2u);
	KT_EXPECT_EQ(memcmp(a.m->data.ptr.get(), "xy", 2), 0);
	KT_EXPECT_EQ(a.m->flags, 0);
	uint16_t id = a.m->id;
	KT_EXPECT_NE(id, 0);
	// Refused: nothing told.
	KT_EXPECT_EQ(request(so, RTM_ADD, NTBL_KIND_DST_CLASS, "gold"), EEXIST);
	KT_EXPECT_EQ(request(so, RTM_DELETE, NTBL_KIND_DST_CLASS, "none"), ENOENT);
	KT_EXPECT_EQ(kt_rts_records(sub), 0);
	KT_ASSERT_EQ(ntbl_lock(NTBL_KIND_DST_CLASS, id), 1);
	KT_EXPECT_EQ(request(so, RTM_DELETE, NTBL_KIND_DST_CLASS, "gold"), EBUSY);
	reply p;
	KT_ASSERT_TRUE(p.take(sub));
	KT_EXPECT_EQ(p.m->hdr.op, RTM_CHANGE);
	KT_EXPECT_EQ(p.m->id, id);
	KT_EXPECT_EQ(p.m->flags, 1);
	KT_EXPECT_EQ(kt_rts_records(sub), 0);
	KT_EXPECT_EQ(ntbl_unlock(NTBL_KIND_DST_CLASS, id), 0);
	reply d;
	KT_ASSERT_TRUE(d.take(sub));
	KT_EXPECT_EQ(d.m->hdr.op, RTM_DELETE);
	KT_EXPECT_EQ(d.m->id, id);
	KT_EXPECT_EQ(strcmp(d.name(), "gold"), 0);
	KT_EXPECT_EQ(kt_rts_records(quiet), 0);
	// Once unsubscribed, nothing more.
	KT_ASSERT_EQ(kt_rts_set_topics(sub, 0), 0);
	KT_ASSERT_EQ(request(so, RTM_ADD, NTBL_KIND_DST_CLASS, "gold"), 0);
	KT_EXPECT_EQ(kt_rts_records(sub), 0);
	KT_EXPECT_EQ(request(so, RTM_DELETE, NTBL_KIND_DST_CLASS, "gold"), 0);
	soclose(so);
	soclose(sub);
	soclose(quiet);
}

// The plain-form sizes modules compute: the message rounds its data up to
// words and gives the name a word per four characters and one more; the
// delete has no data.
KTEST(NtblMsg, PlainSizes)
{
	struct {
		uint32_t name, data, msg, del;
	} cases[] = {
		{ 0, 0, 68, 68 },
		{ 3, 0, 68, 68 },
		{ 4, 0, 72, 72 },
		{ 5, 1, 76, 72 },
		{ 253, 8, 64 + 4 * (2 + 63 + 1), 252 + 68 },
	};
	for (auto &c : cases) {
		KT_EXPECT_EQ(rts_ntblmlen(c.name, c.data), c.msg);
		KT_EXPECT_EQ(rts_ntbldelmlen(c.name), c.del);
	}
}

// A deleted entry's record, kept for a reader still to read its delete,
// answers its trace block and line from the identity; its handles are the
// acknowledgement mask only.
KTEST(NtblMsg, DeletedRecordAnswersFromItsIdentity)
{
	setup();
	struct socket *reader = kt_rts_socket(), *w = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << 21), 0);
	KT_ASSERT_EQ(request(w, RTM_ADD, NTBL_KIND_LR, "violet", 12), 0);
	struct rts_ifstate *ifs = ntbl_get_ifstate(NTBL_KIND_LR, 12);
	KT_ASSERT_TRUE(ifs != nullptr);
	// Read the add: a reader with the add and the delete still to read
	// would have neither, and the record would go with the delete.
	reply add;
	KT_ASSERT_TRUE(add.take(reader));
	// Live, then deleted.
	for (uint8_t op : { RTM_ADD, RTM_DELETE }) {
		if (op == RTM_DELETE) {
			KT_ASSERT_EQ(request(w, RTM_DELETE, NTBL_KIND_LR, "violet"), 0);
			KT_EXPECT_EQ(ntbl_find_id(NTBL_KIND_LR, 12), 0);
		}
		uint8_t info[64];
		int n = rts_ntbl_ifstate_info(ifs->rts_ifs_ptr, &ifs->rts_ifs_ident, info);
		KT_EXPECT_EQ(n, 4 + 7);
		KT_EXPECT_EQ(le16dec(info), NTBL_KIND_LR);
		KT_EXPECT_EQ(le16dec(info + 2), 12);
		KT_EXPECT_STREQ((const char *)info + 4, "violet");
		char line[96];
		rts_ntbl_log(ifs, "t", line, sizeof(line), 0);
		KT_EXPECT_STREQ(line, "t  NTBL: tableid 3 idx 12 name violet\n");
		KT_EXPECT_TRUE(rts_ntbl_get_handle(ifs, IFS_HANDLE_ACKMASK) != nullptr);
		KT_EXPECT_TRUE(rts_ntbl_get_handle(ifs, 1) == nullptr);
	}
	// The id stays held until the reader has read the delete.
	uint16_t id = 12;
	uint8_t len = 4, flags = 0;
	char name[NTBL_NAME_MAX + 1] = "blue";
	KT_EXPECT_NE(ntbl_request(RTM_ADD, NTBL_KIND_LR, &id, &len, name, nullptr, nullptr, &flags), 0);
	drain(reader);
	id = 12;
	KT_EXPECT_EQ(ntbl_request(RTM_ADD, NTBL_KIND_LR, &id, &len, name, nullptr, nullptr, &flags), 0);
	soclose(reader);
	soclose(w);
}
