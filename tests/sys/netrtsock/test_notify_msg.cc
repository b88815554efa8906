// Notify messages on a routing socket: the payload checks of each kind,
// version ids applied to the next hops that take them, the notify record
// that reaches the topic's subscribers (never for opaque blocks), and the
// delete-all.
#include "schema/notify.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/nexthop/rnh_indr.h"
#include "sys/netrtsock/rtsock_notify.h"
#include "sys/netrtsock/rtsock_notify_msg.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_rts_idlmsg.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace {

uint8_t reply[16384];

// A notify message of a kind; the caller sets the payload.
notify_msg_rec msg(uint8_t op, uint32_t kind)
{
	notify_msg_rec m = {};
	m.hdr.version = RTS_NOTIFY_VERSION;
	m.hdr.type = RTS_TYPE_NOTIFY;
	m.hdr.op = op;
	m.hdr.recsize = sizeof(m);
	m.hdr.msglen = sizeof(m);
	m.notice.sel = kind;
	return m;
}

// A next hop of the kind, known by the index.
struct rnh_t *indexed_nh(uint8_t type, uint32_t index)
{
	uint32_t size = type == RNH_INDR ? sizeof(struct rnh_indr_t) : sizeof(struct rnh_t);
	struct rnh_t *nh = rnh_alloc2(size, 0, RNH_SCOPE_PUBLIC);
	nh->rnh_type = type;
	rnh_attach(nh);
	nh->rnh_index = index;
	if (nhid_insert_idx(nh, index) != 0)
		return nullptr;
	return nh;
}

// The subscriber's next notify message, decoded; null when none came.
struct mbuf *received(struct socket *so, notify_msg_rec **out)
{
	*out = nullptr;
	int n = kt_rts_recv(so, reply, sizeof(reply));
	void *member = nullptr;
	struct mbuf *chain = ktidl::decode(reply, n, &member, RTS_TYPE_NOTIFY);
	*out = static_cast<notify_msg_rec *>(member);
	return chain;
}

struct notify_fixture {
	struct socket *so = kt_rts_socket(), *sub = kt_rts_socket();
	notify_fixture()
	{
		sotortcb(sub)->rtcb_pid += 1000;   // another daemon
		kt_rts_set_topics(sub, 1ull << RTS_TOPIC_NOTIFY);
	}
	~notify_fixture()
	{
		rts_notify_ifstate_detach_all();
		soclose(so);
		soclose(sub);
	}
};

} // namespace

KTEST(NotifyMsg, VersionIdsGoToTheNextHopsThatTakeThem)
{
	notify_fixture f;
	struct rnh_t *indr = indexed_nh(RNH_INDR, 0x7f10), *plain = indexed_nh(RNH_DISCARD, 0x7f11);
	KT_ASSERT_NE(indr, nullptr);
	KT_ASSERT_NE(plain, nullptr);
	uint32_t *vid = get_version_id_from_rnh(indr);
	KT_ASSERT_NE(vid, nullptr);

	// A missing next hop is skipped with EINVAL; the other one is applied
	// and the record goes out with both entries.
	notify_nh_vid_content_rec e[2] = { { { 0x7f1f }, 5 }, { { 0x7f10 }, 7 } };
	notify_msg_rec m = msg(RTM_ADD, RTS_NOTIFY_NH_B);
	m.notice.u.notify_nh_vid_data.entries.ptr.set(e);
	m.notice.u.notify_nh_vid_data.entries.count = 2;
	KT_EXPECT_EQ(ktidl::send(f.so, RTS_TYPE_NOTIFY, &m), EINVAL);
	KT_EXPECT_EQ(*vid, 7u);
	notify_msg_rec *got;
	struct mbuf *chain = received(f.sub, &got);
	KT_ASSERT_NE(got, nullptr);
	KT_EXPECT_EQ(got->notice.sel, RTS_NOTIFY_NH_B);
	const auto &l = got->notice.u.notify_nh_vid_data.entries;
	KT_ASSERT_EQ(l.count, 2u);
	KT_EXPECT_EQ(l.ptr.get()[0].nh_index.index, 0x7f1fu);
	KT_EXPECT_EQ(l.ptr.get()[1].vid, 7u);
	m_freem(chain);

	// A next hop without version ids ends the request: what came before is
	// applied, no record is made.
	e[0] = { { 0x7f10 }, 9 };
	e[1] = { { 0x7f11 }, 1 };
	KT_EXPECT_EQ(ktidl::send(f.so, RTS_TYPE_NOTIFY, &m), EOPNOTSUPP);
	KT_EXPECT_EQ(*vid, 9u);
	KT_EXPECT_EQ(kt_rts_records(f.sub), 0);
	KT_EXPECT_EQ(kt_rts_records(f.so), 0);
}

KTEST(NotifyMsg, PayloadsAreCheckedBeforeAnythingIsDone)
{
	notify_fixture f;
	static notify_nh_sid_content_rec many[RTS_NOTIFY_MAX_ENTRIES + 1];
	for (uint32_t i = 0; i < RTS_NOTIFY_MAX_ENTRIES + 1; i++)
		many[i] = { { 0x7e000 + i }, 0 };
	uint8_t block[16] = {};
	struct {
		uint32_t kind;
		bool entries;
		uint32_t count;
		uint32_t opaque_len, opaque_inner;
		int error;
		bool reported;
	} cases[] = {
		{ RTS_NOTIFY_NH_A, true, 1025, 0, 0, E2BIG, false },
		{ RTS_NOTIFY_NH_A, true, 1024, 0, 0, 0, true },
		{ RTS_NOTIFY_NH_A, true, 0, 0, 0, EINVAL, false },
		{ RTS_NOTIFY_NH_A, false, 0, 0, 0, EINVAL, false },
		{ RTS_NOTIFY_NH_B, true, 1025, 0, 0, E2BIG, false },
		{ RTS_NOTIFY_NH_NAMED, false, 0, 0, 0, EINVAL, false },
		{ RTS_NOTIFY_PFE_BROADCAST, false, 0, 0, 0, EINVAL, false },
		{ RTS_NOTIFY_PFE_BROADCAST, false, 0, 4, 0, EINVAL, false },
		{ RTS_NOTIFY_PFE_BROADCAST, false, 0, 16, 9, EINVAL, false },   // a length past the block
		{ RTS_NOTIFY_PFE_BROADCAST, false, 0, 16, 0, EINVAL, false },   // no payload
		{ RTS_NOTIFY_PFE_BROADCAST, false, 0, 16, 8, 0, false },        // never told to sockets
		{ 5, false, 0, 0, 0, 0, false },
		{ 0, false, 0, 0, 0, 0, false },
	};
	for (const auto &c : cases) {
		notify_msg_rec m = msg(RTM_ADD, c.kind);
		if (c.kind == RTS_NOTIFY_PFE_BROADCAST) {
			memcpy(block + 4, &c.opaque_inner, 4);
			if (c.opaque_len != 0)
				m.notice.u.notify_pfe_broadcast_data.blob.ptr.set(block);
			m.notice.u.notify_pfe_broadcast_data.blob.len = c.opaque_len;
		} else {
			// The three lists share their place in the union.
			if (c.entries)
				m.notice.u.notify_nh_sid_change_data.entries.ptr.set(many);
			m.notice.u.notify_nh_sid_change_data.entries.count = c.count;
		}
		KT_EXPECT_EQ(ktidl::send(f.so, RTS_TYPE_NOTIFY, &m), c.error);
		notify_msg_rec *got;
		struct mbuf *chain = received(f.sub, &got);
		KT_EXPECT_EQ(got != nullptr, c.reported);
		if (got != nullptr)
			KT_EXPECT_EQ(got->notice.u.notify_nh_sid_change_data.entries.count, c.count);
		m_freem(chain);
		KT_EXPECT_EQ(kt_rts_records(f.so), 0);
	}
}

KTEST(NotifyMsg, OamKeysAndOtherOps)
{
	notify_fixture f;
	KT_ASSERT_NE(indexed_nh(RNH_DISCARD, 0x7f20), nullptr);
	static uint8_t key[300];
	for (uint32_t i = 0; i < sizeof(key); i++)
		key[i] = (uint8_t)(i + 1);
	notify_nh_keyid_content_rec e[2] = {};
	e[0].nh_index.index = 0x7f20;
	e[0].key.ptr.set(key);
	e[0].key.len = 12;
	e[0].key_attr = 7;
	e[1].nh_index.index = 0x7f2f;   // none: left as it is
	e[1].sid = 77;
	notify_msg_rec m = msg(RTM_ADD, RTS_NOTIFY_NH_NAMED);
	m.notice.u.notify_nh_keyid_change_data.entries.ptr.set(e);
	m.notice.u.notify_nh_keyid_change_data.entries.count = 2;
	KT_ASSERT_EQ(ktidl::send(f.so, RTS_TYPE_NOTIFY, &m), 0);
	notify_msg_rec *got;
	struct mbuf *chain = received(f.sub, &got);
	KT_ASSERT_NE(got, nullptr);
	const auto &l = got->notice.u.notify_nh_keyid_change_data.entries;
	KT_ASSERT_EQ(l.count, 2u);
	KT_EXPECT_EQ(l.ptr.get()[0].nh_index.index, 0x7f20u);
	KT_ASSERT_EQ(l.ptr.get()[0].key.len, 12u);
	KT_EXPECT_EQ(memcmp(l.ptr.get()[0].key.ptr.get(), key, 12), 0);
	KT_EXPECT_EQ(l.ptr.get()[0].key_attr, 0u);   // not kept
	KT_EXPECT_EQ(l.ptr.get()[1].sid, 77u);
	KT_EXPECT_EQ(l.ptr.get()[1].key.len, 0u);
	m_freem(chain);

	// A key longer than the record keeps is refused, not cut.
	e[0].key.len = 256;
	KT_EXPECT_EQ(ktidl::send(f.so, RTS_TYPE_NOTIFY, &m), EINVAL);
	KT_EXPECT_EQ(kt_rts_records(f.sub), 0);

	// A get does nothing; a delete-all removes every record.
	int before = rts_notify_ifstate_count();
	notify_msg_rec g = msg(RTM_GET, RTS_NOTIFY_NH_A);
	KT_EXPECT_EQ(ktidl::send(f.so, RTS_TYPE_NOTIFY, &g), 0);
	KT_EXPECT_EQ(rts_notify_ifstate_count(), before);
	notify_msg_rec d = msg(RTM_DELETEALL, 0);
	KT_EXPECT_EQ(ktidl::send(f.so, RTS_TYPE_NOTIFY, &d), 0);
	KT_EXPECT_EQ(rts_notify_ifstate_count(), 0);
	KT_EXPECT_EQ(kt_rts_records(f.so), 0);
	KT_EXPECT_EQ(kt_rts_records(f.sub), 0);
}
