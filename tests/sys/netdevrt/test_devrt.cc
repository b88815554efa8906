// The device-route library: limits and names, the client registry, the
// commit pipeline, the rebuild and its events, and a randomized run that
// checks the incrementally kept view against one rebuilt from the routes.
#include "platform/ztseries/sys/qzv_vc.h"
#include "sys/netdevrt/devrt_var.h"
#include "sys/sys/proc.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest_model.h"
#include "tests/sys/netdevrt/devrt_fixture.h"

using namespace devrttest;


KTEST(Devrt, NamesOfOperationsAndModes)
{
	static const struct {
		uint32_t op;
		const char *text;
	} ops[] = { { 0, "Invalid" }, { 1, "Add" }, { 2, "Delete" }, { 3, "Change" }, { 4, "Invalid" }, { 7, "Invalid" } };
	for (const auto &c : ops)
		KT_EXPECT_EQ(strcmp(devrt_op2str(c.op), c.text), 0);
	static const struct {
		int32_t mode;
		const char *text;
		char initial;
	} modes[] = { { 0, "Invalid", 'I' }, { 1, "Master", 'M' }, { 2, "Backup", 'B' }, { 3, "Linecard", 'L' },
		{ 4, "Not Part of Kchassis", 'N' }, { 5, "Invalid", 'I' }, { -1, "Invalid", 'I' } };
	for (const auto &c : modes) {
		KT_EXPECT_EQ(strcmp(devrt_mode2str(c.mode), c.text), 0);
		KT_EXPECT_EQ(devrt_mode2char(c.mode), c.initial);
	}
}

KTEST(Devrt, PlatformPropertiesByClientType)
{
	static const struct {
		uint32_t type;
		int id_based;
		uint32_t pfe, vc;
	} cases[] = { { 1, 1, 8, 3 }, { 4, 1, 8, 3 }, { 9, 1, 8, 3 }, { 2, 0, 64, 1 }, { 5, 0, 64, 1 }, { 8, 0, 64, 1 } };
	for (const auto &c : cases) {
		devrt_common_init(c.type);
		KT_EXPECT_EQ(devrt_is_device_id_based(), c.id_based);
		KT_EXPECT_EQ(devrt_max_pfe_devices_per_member(), c.pfe);
		KT_EXPECT_EQ(devrt_num_vc_devices_per_member(), c.vc);
	}
}

KTEST_BOOT(Devrt, ClientTypeZeroStopsStartUp, { nullptr, {}, "Assertion (0) (file *" })
{
	devrt_common_init(0);
}

KTEST(Devrt, MaximumMembersFollowsTheLargeStackSysctl)
{
	int saved = qzv_vc_enabled_large;
	static const struct {
		int value;
		uint32_t max;
	} cases[] = { { 1, 32 }, { 0, 10 }, { 2, 10 }, { -1, 10 }, { 1, 32 } };
	for (const auto &c : cases) {
		int v = c.value;
		KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "hw.vc.enabled_large", nullptr, nullptr, &v, sizeof(v), nullptr, 0),
		    0);
		devrt_set_max_member_per_vc();
		KT_EXPECT_EQ(devrt_get_max_member_per_vc(), c.max);
	}
	qzv_vc_enabled_large = saved;
	devrt_set_max_member_per_vc();
	KT_EXPECT_EQ(devrt_get_max_member_per_vc(), saved == 1 ? 32u : 10u);
}

namespace {
int order_seen[8], order_n;
int order_cb(uint8_t, void *ctx)
{
	order_seen[order_n++] = (int)(intptr_t)ctx;
	return 0;      // no veto: the next client still hears
}
} // namespace

KTEST(Devrt, ClientsHearInAscendingIdAndCannotStopTheEvent)
{
	KT_ASSERT_TRUE(start(67));
	uint32_t ids[8];
	for (auto &id : ids)
		KT_ASSERT_EQ(devrt_client_id_alloc(&id), 0);
	// Registered as 7, 2, 5 (relative): heard as 2, 5, 7.
	for (int k : { 7, 2, 5 })
		KT_ASSERT_EQ(devrt_master_change_register(ids[k], order_cb, (void *)(intptr_t)k), 0);
	devrt_master_change_notify_clients(1);
	KT_ASSERT_EQ(order_n, 3);
	KT_EXPECT_EQ(order_seen[0], 2);
	KT_EXPECT_EQ(order_seen[1], 5);
	KT_EXPECT_EQ(order_seen[2], 7);
	// One registration per tree; an id may hold one in every tree.
	KT_EXPECT_EQ(devrt_backup_change_register(ids[7], order_cb, nullptr), 0);
	KT_EXPECT_EQ(devrt_master_change_unregister(ids[7]), 0);
	order_n = 0;
	devrt_master_change_notify_clients(1);
	KT_EXPECT_EQ(order_n, 2);
	// A freed id is the next one given when it is the lowest free.
	uint32_t freed = ids[2], again = 0;
	devrt_client_id_free(&ids[2]);
	KT_EXPECT_EQ(ids[2], 255u);
	KT_EXPECT_EQ(devrt_client_id_alloc(&again), 0);
	KT_EXPECT_EQ(again, freed);
	// Until all 255 are taken.
	uint32_t last = 0;
	int got = 0;
	while (devrt_client_id_alloc(&last) == 0)
		got++;
	KT_EXPECT_EQ(last, 255u);
	KT_EXPECT_TRUE(got > 200);
}

KTEST_BOOT(Devrt, RegisteringTwiceInOneTreeStops, { nullptr, {}, "Assertion (client == ((void *)0)) (file *" })
{
	KT_ASSERT_TRUE(start(67));
	uint32_t id;
	devrt_client_id_alloc(&id);
	devrt_master_change_register(id, order_cb, nullptr);
	devrt_master_change_register(id, order_cb, nullptr);
}

KTEST(Devrt, NothingIsCommittedWithoutAMarkerThenAllInKeyOrder)
{
	KT_ASSERT_TRUE(start(67));
	recorder *r = listen();
	route a(0, 2, 2, 3, 0), b(0, 0, 0, 1, 0), c(0, 1, 1, 2, 0);
	a.locate();
	b.locate();
	c.locate();
	KT_EXPECT_EQ(r->count('E'), 0);
	KT_EXPECT_EQ(r->count('P'), 0);
	KT_EXPECT_EQ(devrt_member_count(), 0u);
	marker mk;
	mk.locate();
	KT_ASSERT_EQ(r->count('E'), 3);
	int e = 0;
	for (int i = 0; i < r->n; i++)
		if (r->ev[i].kind == 'E') {
			KT_EXPECT_EQ(r->ev[i].a, (uint32_t)DEVRT_OP_ADD);
			KT_EXPECT_EQ(r->ev[i].c, (uint32_t)e);      // remote ids 0, 1, 2
			e++;
		}
	KT_EXPECT_EQ(devrt_member_count(), 3u);
	uint32_t states = 0;
	devrt_entry_state(a.entry(), &states);
	KT_EXPECT_EQ(states, 0u);
}

KTEST(Devrt, FirstCommitTellsTheClientsInOrder)
{
	KT_ASSERT_TRUE(start(67));
	marker mk;
	mk.locate();
	recorder *r = listen();
	// This system is member 0 (its self route), master; member 1 backup.
	route self(0, 0, 0, 1, 0), bk(0, 1, 1, 2, 0);
	mk.entry();
	devrt_entry_delete(mk.entry());
	self.locate();
	bk.locate();
	r->n = 0;
	mk.locate();
	char kinds[64];
	r->kinds(kinds, sizeof(kinds));
	KT_EXPECT_EQ(strcmp(kinds, "PPEESOLMBmmC"), 0);
	const event *ev = r->ev;
	int i = 4;
	KT_EXPECT_EQ(ev[i].a, 0u);
	KT_EXPECT_EQ(ev[i].b, 0xffffffffu);
	i++;
	KT_EXPECT_EQ(ev[i].a, 1u);
	KT_EXPECT_EQ(ev[i].b, 0u);
	i++;
	KT_EXPECT_EQ(ev[i].a, 0u);
	i++;
	KT_EXPECT_EQ(ev[i].a, 1u);       // master detected
	i++;
	KT_EXPECT_EQ(ev[i].a, 1u);       // backup detected
	i++;
	KT_EXPECT_EQ(ev[i].a, (uint32_t)DEVRT_OP_ADD);
	KT_EXPECT_EQ(ev[i].b, 0u);
	KT_EXPECT_EQ(ev[i].c, 1u);
	i++;
	KT_EXPECT_EQ(ev[i].b, 1u);
	KT_EXPECT_EQ(ev[i].c, 2u);
	uint32_t id = 0;
	KT_EXPECT_EQ(devrt_self_member_id(&id), 0);
	KT_EXPECT_EQ(id, 0u);
	KT_EXPECT_EQ(devrt_is_master(), 1);
	devrt_backup_member_id(&id);
	KT_EXPECT_EQ(id, 1u);
	// A commit that changes nothing says nothing.
	r->n = 0;
	devrt_entry_update(bk.entry(), bk.info);
	KT_EXPECT_EQ(r->count('C'), 0);
	KT_EXPECT_EQ(r->count('m'), 0);
	KT_EXPECT_EQ(r->count('E'), 1);  // the entry itself did change
}

KTEST(Devrt, BeforeAnyCommit)
{
	KT_ASSERT_TRUE(start(67));
	uint32_t id = 0;
	int32_t mode = 9;
	devrt_self_member_id(&id);
	devrt_self_member_mode(&mode);
	KT_EXPECT_EQ(id, 0xffffffffu);
	KT_EXPECT_EQ(mode, 0);
	KT_EXPECT_EQ(devrt_is_master(), 1);
	int role = -1;
	size_t len = sizeof(role);
	KT_EXPECT_EQ(kernel_sysctlbyname(curthread, "hw.vc.chassis_role", &role, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(role, 0);
	KT_EXPECT_EQ(devrt_member_mode(3, &mode), 0);
	KT_EXPECT_EQ(mode, 0);
}

// Tables that stay pending, and what unblocks them.
KTEST(Devrt, InconsistentTablesStayPending)
{
	KT_ASSERT_TRUE(start(67));
	marker mk;
	mk.locate();
	recorder *r = listen();
	static const struct {
		const char *what;
		uint8_t remote_b;
		uint32_t member_b;
		int32_t mode_a, mode_b;
		uint8_t global_b;
		bool commits;
		bool member_based;
	} cases[] = {
		{ "two masters", 2, 2, 1, 1, 0, false },
		{ "two backups", 2, 2, 2, 2, 0, false },
		{ "two line cards", 2, 2, 3, 3, 0, true },
		{ "one local device, two global ids", 2, 2, 1, 3, 7, false },
		{ "mode 0", 2, 2, 1, 0, 0, false },
		{ "remote id is not the member", 3, 2, 1, 3, 0, false, true },
		{ "remote id is a device", 3, 2, 1, 3, 0, true },
		{ "member id beyond the maximum", 12, 12, 1, 3, 0, false },
	};
	for (const auto &c : cases) {
		// Only the rule of member-id based platforms needs the other kind.
		devrt_properties.device_id_based = !c.member_based;
		route a(0, 1, 1, c.mode_a, 0), b(0, c.remote_b, c.member_b, c.mode_b, c.global_b);
		b.via(false, 0, { 5 });
		r->n = 0;
		a.locate();
		b.locate();
		KT_EXPECT_EQ(r->count('E') == 2, c.commits);
		if (r->count('E') != (c.commits ? 2 : 1)) {
			char k[64];
			r->kinds(k, sizeof(k));
			printf("    case: %s: %s\n", c.what, k);
		}
		// Fixing b by an update commits both, or removes b when it was committed.
		if (!c.commits) {
			b.info->member_id = b.key.remote_id < 10 ? b.key.remote_id : 2;
			b.info->member_mode = 3;
			b.info->global_id = 0;
			if (b.key.remote_id < 10) {
				devrt_entry_update(b.entry(), b.info);
				KT_EXPECT_EQ(r->count('E'), 2);
			}
		}
		if (b.entry() != nullptr)
			devrt_entry_delete(b.entry());
		devrt_entry_delete(a.entry());
		KT_EXPECT_TRUE(devrt_entry_table_iterate(nullptr) == mk.entry());
		KT_EXPECT_TRUE(devrt_entry_table_iterate(mk.entry()) == nullptr);
		devrt_properties.device_id_based = 1;
	}
}

KTEST(Devrt, DeletedBeforeCommitReachesOnlyWhoHeardOfIt)
{
	KT_ASSERT_TRUE(start(67));
	recorder *r = listen();
	// No marker: added and deleted, freed at once, heard by no one.
	route a(0, 1, 1, 1, 0);
	a.locate();
	devrt_entry_delete(a.entry());
	KT_EXPECT_TRUE(a.entry() == nullptr);
	KT_EXPECT_EQ(r->n, 0);
	// With a marker but inconsistent: the pre-sanity clients hear the add
	// and then the delete; the entry-change clients nothing.
	marker mk;
	mk.locate();
	route m1(0, 1, 1, 1, 0), m2(0, 2, 2, 1, 0);
	m1.locate();
	r->n = 0;
	m2.locate();
	KT_EXPECT_EQ(r->count('P'), 1);
	KT_EXPECT_EQ(r->count('E'), 0);
	devrt_entry_delete(m2.entry());
	KT_EXPECT_TRUE(m2.entry() == nullptr);
	KT_EXPECT_EQ(r->count('P'), 2);
	KT_EXPECT_EQ(r->ev[r->n - 1].kind, 'P');
	KT_EXPECT_EQ(r->ev[r->n - 1].a, (uint32_t)DEVRT_OP_DELETE);
	KT_EXPECT_EQ(r->count('E'), 0);
	// The message clients hear nothing for an entry already marked deleted.
	route m3(0, 3, 3, 3, 0);
	devrt_entry_delete(mk.entry());
	m3.locate();
	mk.locate();
	devrt_entry_delete(mk.entry());
	devrt_entry_delete(m3.entry());
	r->n = 0;
	devrt_entry_msg_delete_notify_clients(m3.entry());
	KT_EXPECT_EQ(r->count('G'), 0);
	// Revived before the commit: reported as a change.
	devrt_entry_update(m3.entry(), m3.info);
	mk.locate();
	KT_ASSERT_EQ(r->count('E'), 1);
	for (int i = 0; i < r->n; i++)
		if (r->ev[i].kind == 'E')
			KT_EXPECT_EQ(r->ev[i].a, (uint32_t)DEVRT_OP_CHANGE);
}

KTEST(Devrt, MemberChangesAndDepartures)
{
	KT_ASSERT_TRUE(start(67));
	marker mk;
	mk.locate();
	route self(0, 0, 0, 3, 0), ms(0, 1, 1, 1, 0);
	self.locate();
	ms.locate();
	recorder *r = listen();
	// Only the addresses change: one change, operation 3, mode kept.
	struct devrt_change_info *copy = devrt_change_info_create();
	devrt_change_info_init(copy);
	ms.info->iri_addrs.map[4] = 0x08;
	devrt_entry_update(ms.entry(), ms.info);
	KT_ASSERT_EQ(r->count('m'), 1);
	KT_EXPECT_EQ(r->ev[r->n - 2].a, (uint32_t)DEVRT_OP_CHANGE);
	KT_EXPECT_EQ(r->ev[r->n - 2].c, 1u);
	KT_EXPECT_EQ(devrt_member_iri_addr_is_present(1, 3, 1), 8u);
	KT_EXPECT_EQ(devrt_member_iri_addr_is_present(1, 2, 1), 0u);
	// The master leaves: changed, to no member.
	r->n = 0;
	devrt_entry_msg_delete_notify_clients(ms.entry());
	devrt_entry_delete(ms.entry());
	KT_EXPECT_EQ(r->count('M'), 1);
	uint32_t id = 0;
	devrt_master_member_id(&id);
	KT_EXPECT_EQ(id, 0xffffffffu);
	KT_EXPECT_EQ(devrt_is_master(), 0);
	char text[16];
	KT_EXPECT_EQ(devrt_members_to_buf(text, sizeof(text)), 3);
	KT_EXPECT_EQ(strcmp(text, "0L "), 0);
	// Removing the only self route keeps this system's member and mode.
	devrt_entry_delete(self.entry());
	int32_t mode = 0;
	devrt_self_member_id(&id);
	devrt_self_member_mode(&mode);
	KT_EXPECT_EQ(id, 0u);
	KT_EXPECT_EQ(mode, 3);
	devrt_change_info_free(copy);
}

KTEST(Devrt, MemberTableText)
{
	KT_ASSERT_TRUE(start(67));
	struct devrt_member_table t = {};
	t.members[1] = { 1, 1, 1, {}, {}, 0, {} };
	t.members[2] = { 2, 3, 2, {}, {}, 0, {} };
	char buf[32];
	KT_EXPECT_EQ(devrt_member_table_to_buf(&t, buf, sizeof(buf)), 6);
	KT_EXPECT_EQ(strcmp(buf, "1M 2L "), 0);
	KT_EXPECT_EQ(devrt_member_table_to_buf(&t, buf, 4), 3);
	KT_EXPECT_EQ(strcmp(buf, "1M "), 0);
}

KTEST(Devrt, ChangeInformationCopies)
{
	KT_ASSERT_TRUE(start(67));
	struct devrt_change_info *from = devrt_change_info_create(), *to = devrt_change_info_create();
	devrt_change_info_init(from);
	devrt_change_info_init(to);
	to->master_detected = 1;
	to->members[3] = { 3, 1, 0xffffffff, 3, 0, 0, 1, 0 };
	from->trunks_changed = 1;
	vcp_trunk_table_get(from->tmembers_added, 0, 4)->tmember_count = 1;
	devrt_change_info_copy_changed(to, from);
	KT_EXPECT_EQ(to->master_detected, 1);
	KT_EXPECT_EQ(devrt_change_info_member_changed(to, 3), 1);
	KT_EXPECT_EQ(to->trunks_changed, 1);
	KT_EXPECT_EQ(vcp_trunk_table_get(to->tmembers_added, 0, 4)->tmember_count, 1u);
	uint32_t op = 0;
	int32_t mode = 0;
	to->members[3].addr_changed = 1;
	to->members[3].op = 3;
	to->members[3].nmember_mode = 2;
	devrt_change_info_member_info(to, 3, &op, &mode);
	KT_EXPECT_EQ(op, 3u);
	KT_EXPECT_EQ(mode, 2);
	devrt_change_info_free(from);
	devrt_change_info_free(to);
}

KTEST(Devrt, TrunkPortsAreReportedOnlyWhenTheSetChanges)
{
	KT_ASSERT_TRUE(start(36));     // device-id based, trunks 1 and 2 reserved
	marker mk;
	mk.locate();
	recorder *r = listen();
	route a(0, 9, 3, 3, 0);
	a.via(true, 5, { 10, 11 }).via(true, 1, { 26 }).via(false, 7, { 3 });
	a.locate();
	KT_EXPECT_EQ(r->count('T'), 2);       // trunk 5 only; 1 is reserved, 7 is no trunk
	for (int i = 0; i < r->n; i++)
		if (r->ev[i].kind == 'T') {
			KT_EXPECT_EQ(r->ev[i].a, (uint32_t)DEVRT_OP_ADD);
			KT_EXPECT_EQ(r->ev[i].b, 5u);
		}
	// The same ports in another order: nothing to tell.
	r->n = 0;
	struct vc_port t = a.info->vc_routes[0].ports[0];
	a.info->vc_routes[0].ports[0] = a.info->vc_routes[0].ports[1];
	a.info->vc_routes[0].ports[1] = t;
	devrt_entry_update(a.entry(), a.info);
	KT_EXPECT_EQ(r->count('T'), 0);
	// One port gone, one new: the delete first, then the add.
	r->n = 0;
	a.info->vc_routes[0].ports[0].port_num = 12;
	devrt_entry_update(a.entry(), a.info);
	char kinds[32];
	r->kinds(kinds, sizeof(kinds));
	KT_EXPECT_EQ(strcmp(kinds, "PETTC"), 0);
	KT_EXPECT_EQ(r->ev[2].a, (uint32_t)DEVRT_OP_DELETE);
	KT_EXPECT_EQ(r->ev[2].c, 11u);
	KT_EXPECT_EQ(r->ev[3].a, (uint32_t)DEVRT_OP_ADD);
	KT_EXPECT_EQ(r->ev[3].c, 12u);
}

namespace {

// What the clients were told, kept from the events alone.
struct heard {
	int32_t mode[32];
	bool present[32];
	uint32_t trunk_ports[16][64];   // bit per port of device 0
};
heard model;

int track_member(uint32_t op, uint32_t id, int32_t mode, void *)
{
	if (op == DEVRT_OP_DELETE) {
		model.present[id] = false;
		model.mode[id] = 0;
	} else {
		model.present[id] = true;
		model.mode[id] = mode;
	}
	return 1;
}

int track_trunk(uint32_t op, uint32_t trunk, uint8_t, uint8_t port, void *)
{
	uint32_t bit = 1u << (port % 32);
	if (op == DEVRT_OP_ADD)
		model.trunk_ports[trunk][port / 32] |= bit;
	else
		model.trunk_ports[trunk][port / 32] &= ~bit;
	return 1;
}

} // namespace

// Random member changes, one device route at a time, some batched behind
// the marker: the view the clients kept from the events, and the library's
// own incrementally merged view, both equal a rebuild of the live routes.
KTEST(Devrt, RebuildEqualsIncremental)
{
	KT_ASSERT_TRUE(start(67));     // no reserved trunks; a member's trunk is its id
	uint32_t cid;
	devrt_client_id_alloc(&cid);
	devrt_member_change_register(cid, track_member, nullptr);
	vcp_trunk_table_change_register(cid, track_trunk, nullptr);
	marker mk;
	mk.locate();
	rng g{ 0x5eed };
	constexpr int MEMBERS = 10;
	for (int step = 0; step < 400; step++) {
		bool batch = g.next() % 8 == 0;
		if (batch && mk.entry() != nullptr)
			devrt_entry_delete(mk.entry());
		int changes = batch ? 1 + (int)(g.next() % 5) : 1;
		for (int k = 0; k < changes; k++) {
			uint8_t m = (uint8_t)(g.next() % MEMBERS);
			route r(0, m, m, 3, 0);
			struct devrt_entry *e = r.entry();
			if (e != nullptr && g.next() % 3 == 0) {
				devrt_entry_delete(e);
				continue;
			}
			r.info->iri_addrs.map[g.next() % 4] = (uint8_t)g.next();
			int nports = (int)(g.next() % 4);
			r.info->vc_route_count = 1;
			r.info->vc_routes[0].is_trunk = 1;
			r.info->vc_routes[0].trunk_id = m;
			for (int p = 0; p < nports; p++) {
				r.info->vc_routes[0].ports[p].port_num = (uint8_t)(g.next() % 40);
				r.info->vc_routes[0].port_count++;
			}
			if (e != nullptr)
				devrt_entry_update(e, r.info);
			else
				r.locate();
		}
		if (mk.entry() == nullptr)
			mk.locate();
		// A rebuild from the live routes, with the limits of the library.
		struct devrt_process_info *fresh =
		    static_cast<struct devrt_process_info *>(malloc(sizeof(*fresh), M_TEMP, M_WAITOK | M_ZERO));
		fresh->trunk_tables = vcp_trunk_tables_create();
		devrt_entry_process_info_init(fresh);
		for (struct devrt_entry *e = devrt_entry_table_iterate(nullptr); e != nullptr;
		     e = devrt_entry_table_iterate(e))
			devrt_entry_process(e, fresh);
		for (int s = 0; s < MEMBERS; s++) {
			const struct devrt_member_info *n = &fresh->member_table.members[s];
			bool present = n->entry_count != 0;
			KT_ASSERT_EQ(devrt_member_is_present((uint32_t)s), (int)present);
			KT_ASSERT_EQ(model.present[s], present);
			KT_ASSERT_EQ(memcmp(&global_info.member_table.members[s], n, sizeof(*n)), 0);
		}
		KT_ASSERT_EQ(devrt_member_count(), fresh->member_table.member_count);
		for (uint32_t t = 0; t < 16; t++) {
			const struct vcp_trunk_table *ft = vcp_trunk_table_get(fresh->trunk_tables, 0, t);
			uint32_t want[64] = {};
			for (uint32_t i = 0; i < ft->tmember_count; i++)
				want[ft->ports[i].port_num / 32] |= 1u << (ft->ports[i].port_num % 32);
			KT_ASSERT_EQ(memcmp(want, model.trunk_ports[t], sizeof(want)), 0);
			KT_ASSERT_EQ(memcmp(ft, vcp_trunk_table_get(global_info.trunk_tables, 0, t), sizeof(*ft)), 0);
		}
		vcp_trunk_tables_free(fresh->trunk_tables);
		free(fresh, M_TEMP);
	}
}
