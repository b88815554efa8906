// Notify records: a notification nobody takes does not stay, bad requests
// add nothing, a taken one lives until its taker has had it, and its info
// block carries what was sent.
#include "sys/netrtsock/rtsock_notify.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_acks.h"

using namespace kta;

namespace {

rts_ifstate_client *client;

void setup_notify()
{
	setup();
	rts_notify_ifstate_init();
}

// A backup-like client that takes notify records.
void open_taker()
{
	uint64_t types = 1ull << IFS_TYPE_NOTIFY;
	KT_ASSERT_EQ(rts_ifstate_client_open(&client, IFSTATE_CLIENT_RE_PEER, (uint32_t)types, (uint32_t)(types >> 32), 0,
	                 0, 0, 0, "notify", 0xffff),
	    0);
}

int drain()
{
	int n = 0;
	for (rts_ifstate *r = rts_ifstate_get_next(client); r != nullptr; r = rts_ifstate_get_next(client)) {
		rts_ifstate_dispose(r, client);
		n++;
	}
	return n;
}

} // namespace

KTEST(AckNotify, NobodyInterestedLeavesNothing)
{
	giant_held g;
	setup_notify();
	rts_notify_nh_pair pairs[2] = {{1, 2}, {3, 4}};
	rts_notify_nh_src src = {pairs, 2};
	KT_EXPECT_EQ(rts_notify_ifstate_attach(&src, RTS_NOTIFY_NH_A), 0);
	KT_EXPECT_EQ(rts_notify_ifstate_count(), 0);
	for (rts_ifstate *r = rts_ifstate_head; r != nullptr; r = r->rts_ifs_next)
		KT_EXPECT_NE(r->rts_ifs_ident.ifs_type, IFS_TYPE_NOTIFY);
}

KTEST(AckNotify, BadRequestsAddNothing)
{
	giant_held g;
	setup_notify();
	open_taker();
	rts_notify_nh_pair pair = {1, 2};
	rts_notify_nh_src empty = {&pair, 0}, no_array = {nullptr, 1}, good = {&pair, 1};
	struct {
		const void *src;
		uint32_t subtype;
	} cases[] = {
		{&empty, RTS_NOTIFY_NH_A}, {&no_array, RTS_NOTIFY_NH_B}, {nullptr, RTS_NOTIFY_NH_NAMED},
		{&good, 0}, {&good, 5}, {nullptr, RTS_NOTIFY_PFE_BROADCAST},
	};
	for (auto &c : cases)
		KT_EXPECT_EQ(rts_notify_ifstate_attach(c.src, c.subtype), EINVAL);
	KT_EXPECT_EQ(rts_notify_ifstate_count(), 0);
	KT_EXPECT_EQ(drain(), 0);
	rts_ifstate_client_close(client);
}

KTEST(AckNotify, TakenNotifyLivesUntilItsTakerHasIt)
{
	giant_held g;
	setup_notify();
	open_taker();
	const uint8_t data[5] = {9, 8, 7, 6, 5};
	rts_notify_broadcast_src b = {0xfeed, sizeof(data), data};
	KT_ASSERT_EQ(rts_notify_ifstate_attach(&b, RTS_NOTIFY_PFE_BROADCAST), 0);
	KT_ASSERT_EQ(rts_notify_ifstate_count(), 1);
	rts_notify_ifstate *n = notify_ifstate_ident_head;
	KT_EXPECT_EQ(n->base.rts_ifs_ident.ifs_flags & IFS_F_PFE_DEL_WINS, IFS_F_PFE_DEL_WINS);
	uint8_t info[64] = {};
	KT_ASSERT_EQ(rts_ifstate_info(&n->base, info), (int)sizeof(data) + 12);
	uint32_t w[3];
	memcpy(w, info, 12);
	KT_EXPECT_EQ(w[0], 1u);
	KT_EXPECT_EQ(w[1], 0xfeedu);
	KT_EXPECT_EQ(w[2], (uint32_t)sizeof(data));
	KT_EXPECT_EQ(memcmp(info + 12, data, sizeof(data)), 0);
	KT_EXPECT_EQ(drain(), 1);
	KT_EXPECT_EQ(rts_notify_ifstate_count(), 0);   // taken by its only taker: gone
	// Deleted before it is taken: add and delete cancel, nothing is told.
	KT_ASSERT_EQ(rts_notify_ifstate_attach(&b, RTS_NOTIFY_PFE_BROADCAST), 0);
	KT_EXPECT_EQ(rts_notify_ifstate_count(), 1);
	rts_notify_ifstate_detach_all();
	rts_notify_ifstate_detach_all();               // nothing left to delete twice
	KT_EXPECT_EQ(rts_notify_ifstate_count(), 0);
	KT_EXPECT_EQ(drain(), 0);
	rts_ifstate_client_close(client);
}

KTEST(AckNotify, NamedEntriesCopyOnlyNamesThatFit)
{
	giant_held g;
	setup_notify();
	open_taker();
	static char longname[300];
	memset(longname, 'x', sizeof(longname));
	rts_notify_nh_named e[2] = {{7, "ge-0/0/1", 8, 11, 0, 12}, {8, longname, 300, 21, 0, 22}};
	rts_notify_nh_src src = {e, 2};
	KT_ASSERT_EQ(rts_notify_ifstate_attach(&src, RTS_NOTIFY_NH_NAMED), 0);
	rts_notify_ifstate *n = notify_ifstate_ident_head;
	KT_ASSERT_NE(n, nullptr);
	KT_EXPECT_EQ(rts_ifstate_info(&n->base, nullptr), 0);   // subtype 4 has no info block
	const uint8_t *e0 = n->payload + 4, *e1 = e0 + RTS_NOTIFY_ENTRY;
	KT_EXPECT_EQ(memcmp(e0 + 4, "ge-0/0/1", 8), 0);
	uint16_t len;
	memcpy(&len, e1 + 260, 2);
	KT_EXPECT_EQ(len, 300);
	KT_EXPECT_EQ(e1[4], 0);   // too long: not copied
	uint32_t v;
	memcpy(&v, e1 + 272, 4);
	KT_EXPECT_EQ(v, 22u);
	rts_notify_ifstate_detach_all();
	drain();
	KT_EXPECT_EQ(rts_notify_ifstate_count(), 0);
	rts_ifstate_client_close(client);
}
