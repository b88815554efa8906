// The device-route client registry: each event kind hands its own values to
// its own tree's clients, once each; a client may leave from inside its
// callback; entry-message clients see a copy of the entry's data.
#include "sys/netdevrt/devrt_var.h"
#include "tests/ktest.h"
#include "tests/sys/netdevrt/devrt_fixture.h"

using namespace devrttest;

KTEST(DevrtClient, EveryKindReachesItsOwnTreeWithItsValues)
{
	KT_ASSERT_TRUE(start(67));
	recorder *r = listen();
	struct devrt_member_info mi = {};
	mi.member_id = 4;
	mi.member_mode = DEVRT_MODE_BACKUP;
	struct vc_port vp = { 3, 17, 0x1234, 0x56789 };
	struct devrt_ifd ifd = {};
	ifd.index = 77;
	struct devrt_gencfg_vc_msg gm = { 1, 9, nullptr, 12 };
	struct devrt_change_info ci = {};
	struct devrt_key k = { 2, 5 };
	struct devrt_info info = {};
	devrt_entry_msg_notify_clients(DEVRT_OP_ADD, &k, &info);
	devrt_change_info_notify_clients(&ci);
	devrt_master_change_notify_clients(1);
	devrt_backup_change_notify_clients(0);
	devrt_member_change_notify_clients(DEVRT_OP_CHANGE, &mi);
	devrt_self_member_change_notify_clients(6, 2);
	devrt_self_member_mode_change_notify_clients(DEVRT_MODE_MASTER, DEVRT_MODE_LINECARD);
	devrt_self_mode_active_change_notify_clients(1);
	local_device_change_notify_clients(1, 300);
	devrt_ifd_change_notify_clients(DEVRT_OP_DELETE, &ifd);
	devrt_ifl_change_notify_clients(&ifd, 1001);
	devrt_ifd_port_change_notify_clients(DEVRT_OP_ADD, 2, 40, 8);
	vcp_trunk_table_change_notify_clients(DEVRT_OP_ADD, 21, &vp);
	devrt_gencfg_vc_change_notify_clients(DEVRT_OP_CHANGE, &gm);
	struct {
		char kind;
		uint32_t a, b, c;
	} want[] = {
		{ 'G', DEVRT_OP_ADD, 2, 5 },
		{ 'C', 0, 0, 0 },
		{ 'M', 1, 0, 0 },
		{ 'B', 0, 0, 0 },
		{ 'm', DEVRT_OP_CHANGE, 4, (uint32_t)DEVRT_MODE_BACKUP },
		{ 'S', 6, 2, 0 },
		{ 'O', (uint32_t)DEVRT_MODE_MASTER, (uint32_t)DEVRT_MODE_LINECARD, 0 },
		{ 'A', 1, 0, 0 },
		{ 'L', 1, 300, 0 },
		{ 'I', DEVRT_OP_DELETE, 77, 0 },
		{ 'l', 77, 1001, 0 },
		{ 'p', DEVRT_OP_ADD, 2, 8 },
		{ 'T', DEVRT_OP_ADD, 21, 3u << 8 | 17 },   // the port's device and number, not its indexes
		{ 'g', DEVRT_OP_CHANGE, 9, 12 },
	};
	KT_ASSERT_EQ(r->n, (int)(sizeof(want) / sizeof(want[0])));
	for (int i = 0; i < r->n; i++) {
		KT_EXPECT_EQ(r->ev[i].kind, want[i].kind);
		KT_EXPECT_EQ(r->ev[i].a, want[i].a);
		KT_EXPECT_EQ(r->ev[i].b, want[i].b);
		KT_EXPECT_EQ(r->ev[i].c, want[i].c);
	}
	// Each tree holds the one registration of the id.
	struct patroot *all[] = { &devrt_table_client_list, &devrt_table_pre_sanity_client_list,
		&devrt_entry_msg_client_list, &devrt_table_change_info_client_list, &devrt_master_client_list,
		&devrt_backup_client_list, &devrt_member_client_list, &devrt_self_member_client_list,
		&devrt_self_member_mode_client_list, &devrt_self_mode_active_client_list, &local_device_client_list,
		&devrt_ifd_client_list, &devrt_ifl_client_list, &devrt_ifd_port_client_list, &vcp_trunk_table_client_list,
		&devrt_gencfg_vc_client_list };
	for (struct patroot *t : all) {
		struct devrt_client *c = nullptr;
		int mine = 0;
		while ((c = devrt_client_iterate(t, c)) != nullptr)
			mine += c->cid == r->cid;
		KT_EXPECT_EQ(mine, 1);
	}
	// Gone from one tree, the id still hears the others.
	KT_ASSERT_EQ(devrt_backup_change_unregister(r->cid), 0);
	r->n = 0;
	devrt_backup_change_notify_clients(1);
	devrt_master_change_notify_clients(0);
	KT_ASSERT_EQ(r->n, 1);
	KT_EXPECT_EQ(r->ev[0].kind, 'M');
}

namespace {
uint32_t leaving_ids[3];
int heard[3], heard_n;
int leave_cb(uint8_t, void *ctx)
{
	int k = (int)(intptr_t)ctx;
	heard[heard_n++] = k;
	if (k == 1)
		devrt_master_change_unregister(leaving_ids[1]);
	return 0;
}
int stop_at_first(struct devrt_client *, void *a, void *)
{
	++*static_cast<int *>(a);
	return 0;
}
int keep_going(struct devrt_client *, void *a, void *)
{
	++*static_cast<int *>(a);
	return 1;
}
} // namespace

// The walk fetched the next registration first: a client that leaves from
// inside its callback does not cost the next one its event.
KTEST(DevrtClient, AClientMayLeaveFromInsideItsCallback)
{
	KT_ASSERT_TRUE(start(67));
	for (int k = 0; k < 3; k++) {
		KT_ASSERT_EQ(devrt_client_id_alloc(&leaving_ids[k]), 0);
		KT_ASSERT_EQ(devrt_master_change_register(leaving_ids[k], leave_cb, (void *)(intptr_t)k), 0);
	}
	devrt_master_change_notify_clients(1);
	KT_ASSERT_EQ(heard_n, 3);
	KT_EXPECT_EQ(heard[0], 0);
	KT_EXPECT_EQ(heard[1], 1);
	KT_EXPECT_EQ(heard[2], 2);
	heard_n = 0;
	devrt_master_change_notify_clients(1);
	KT_ASSERT_EQ(heard_n, 2);
	KT_EXPECT_EQ(heard[1], 2);
	// A walk's own function may stop it; delivery never does.
	int calls = 0;
	KT_EXPECT_EQ(devrt_client_table_walk(&devrt_master_client_list, stop_at_first, &calls, nullptr), 0);
	KT_EXPECT_EQ(calls, 1);
	int registered = 0;
	for (struct devrt_client *c = nullptr; (c = devrt_client_iterate(&devrt_master_client_list, c)) != nullptr;)
		registered++;
	KT_EXPECT_TRUE(registered >= 2);   // the kernel's own clients too
	calls = 0;
	KT_EXPECT_EQ(devrt_client_table_walk(&devrt_master_client_list, keep_going, &calls, nullptr), 1);
	KT_EXPECT_EQ(calls, registered);
	struct patroot empty;
	devrt_client_table_init(&empty);
	calls = 0;
	KT_EXPECT_EQ(devrt_client_table_walk(&empty, keep_going, &calls, nullptr), 1);
	KT_EXPECT_EQ(calls, 0);
}

namespace {
const struct devrt_info *msg_info_seen;
uint32_t msg_member_seen, msg_op_seen;
int msg_cb(uint32_t op, const struct devrt_key *, const struct devrt_info *info, void *)
{
	msg_op_seen = op;
	msg_info_seen = info;
	msg_member_seen = info->member_id;
	return 1;
}
} // namespace

// A route about to be replaced: the message clients hear its delete with
// the data it holds, from a copy, never the live entry.
KTEST(DevrtClient, MessageClientsHearTheOldDataFromACopy)
{
	KT_ASSERT_TRUE(start(67));
	uint32_t cid = 0;
	KT_ASSERT_EQ(devrt_client_id_alloc(&cid), 0);
	KT_ASSERT_EQ(devrt_entry_msg_register(cid, msg_cb, nullptr), 0);
	route a(0, 1, 9, 1, 0);
	a.locate();
	struct devrt_entry *e = a.entry();
	KT_ASSERT_TRUE(e != nullptr);
	devrt_entry_msg_delete_notify_clients(e);
	KT_EXPECT_EQ(msg_op_seen, (uint32_t)DEVRT_OP_DELETE);
	KT_EXPECT_EQ(msg_member_seen, 9u);
	KT_EXPECT_TRUE(msg_info_seen != &e->de_info);
	devrt_entry_delete(e);
}
