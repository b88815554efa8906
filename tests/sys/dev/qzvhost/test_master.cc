// Mastership transitions written through hw.re.mastership: the value rules,
// the TNP state, the server address and its neighbour, the alive interval
// and the events each path posts; and a backup taking the backup server
// address when it hears the master.
#include "platform/ztseries/sys/platform_props.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if/if.h"
#include "sys/dev/qzvhost/master.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/shutdown.h"
#include "sys/sysctl.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/nettnp/tnp_fixture.h"

namespace {

using namespace tnptest;

int sysctl_int(const char *name, int *out, const int *in)
{
	size_t len = sizeof(int);
	return kernel_sysctlbyname(curthread, name, out, out != nullptr ? &len : nullptr, in,
	    in != nullptr ? sizeof(int) : 0, nullptr, 0);
}

int write_int(const char *name, int v) { return sysctl_int(name, nullptr, &v); }

int read_int(const char *name)
{
	int v = -12345;
	return sysctl_int(name, &v, nullptr) == 0 ? v : -12345;
}

int events[3];   // pre_transition_to_backup, transition_to_master, transition_to_backup

void count_event(void *arg) { events[(intptr_t)arg]++; }

void watch_events()
{
	static bool done;
	if (done)
		return;
	done = true;
	const char *names[3] = {"pre_transition_to_backup", "transition_to_master", "transition_to_backup"};
	for (intptr_t i = 0; i < 3; i++)
		eventhandler_register(nullptr, names[i], eventhandler_fn(count_event), (void *)i, EVENTHANDLER_PRI_ANY);
}

bool local_neighbour(uint32_t a)
{
	struct tnp_neighbor *n = tnp_neighbor_lookup(a, nullptr);
	return n != nullptr && n->local;
}

struct write_case {
	const char *what;
	int state;           // before
	uint32_t local;      // tnp_local_addr; 0xff: none
	uint32_t server;     // tnp_addr_chassis_server before
	int alive;           // refresh_timeout before
	int value;           // written
	int result;
	int state_after;
	int alive_after;
	uint32_t server_after;
	int ev[3];
};

KTEST(Mastership, WritesFollowTheValueRules)
{
	node n(4, 0);
	KT_ASSERT_EQ(n.setup_error, 0);
	watch_events();
	static const struct write_case cases[] = {
		{"same state, same interval", 1, 4, 1, 21, 1, 0, 1, 21, 1, {0, 0, 0}},
		{"30 while master", 1, 4, 1, 15, 30, 0, 1, 21, 1, {0, 0, 0}},
		{"10 while master", 1, 4, 1, 21, 10, 0, 1, 9, 1, {0, 0, 0}},
		{"-5 while master is 5", 1, 4, 1, 21, -5, 0, 1, 9, 1, {0, 0, 0}},
		{"-5 while backup changes nothing", 0, 4, 6, 21, -5, 0, 0, 21, 6, {0, 0, 0}},
		{"-1 names no state", 0, 4, 6, 21, -1, 0, 0, 21, 6, {0, 0, 0}},
		{"long alive interval kept", 1, 4, 1, 40, 30, 0, 1, 40, 1, {0, 0, 0}},
		{"no TNP address yet", 2, 0xff, 0, 21, 1, 0, 1, 21, 0, {0, 0, 0}},
		{"backup on the server address", 2, 4, 4, 21, 0, 0, 0, 21, 4, {1, 0, 0}},
		{"already the master address", 2, 1, 0, 21, 1, 0, 1, 21, 0, {0, 0, 0}},
		{"neither becomes master", 2, 4, 0, 21, 1, 0, 1, 21, 1, {0, 1, 0}},
		{"master becomes backup", 1, 4, 1, 21, 0, 0, 0, 21, 6, {1, 0, 1}},
		{"backup becomes master", 0, 4, 6, 21, 1, 0, 1, 21, 1, {0, 1, 0}},
		{"master becomes neither", 1, 4, 1, 21, 2, 0, 2, 21, 1, {0, 0, 0}},
	};
	for (const struct write_case &c : cases) {
		tnp_set_master_re(c.state);
		tnp_local_addr = c.local == 0xff ? 0 : c.local;
		tnp_addr_chassis_server = c.server;
		refresh_timeout = c.alive;
		memset(events, 0, sizeof(events));
		KT_EXPECT_EQ(write_int("hw.re.mastership", c.value), c.result);
		KT_EXPECT_EQ(read_int("hw.re.mastership"), c.state_after);
		KT_EXPECT_EQ(refresh_timeout, c.alive_after);
		KT_EXPECT_EQ(tnp_addr_chassis_server, c.server_after);
		for (int i = 0; i < 3; i++)
			KT_EXPECT_EQ(events[i], c.ev[i]);
		if (ktest_failures)
			printf("case: %s\n", c.what);
		tnp_local_addr = 4;
		// The neighbour follows the server address a transition set.
		if (c.server_after != c.server && c.server_after != 0)
			KT_EXPECT_TRUE(local_neighbour(c.server_after));
		if (c.server != 0 && c.server != 4 && c.server_after != c.server)
			KT_EXPECT_TRUE(tnp_neighbor_lookup(c.server, nullptr) == nullptr);
	}
	// Becoming master is counted, and the routing socket's view of the
	// engine follows each transition; refused while the system reboots.
	tnp_set_master_re(0);
	int acquired = read_int("hw.re.mastership_acquired");
	KT_EXPECT_EQ(write_int("hw.re.mastership", 1), 0);
	KT_EXPECT_EQ(read_int("hw.re.mastership_acquired"), acquired + 1);
	KT_EXPECT_TRUE(rts_re_state.pmaster && !rts_re_state.pbackup);
	KT_EXPECT_EQ(write_int("hw.re.mastership", 0), 0);
	KT_EXPECT_TRUE(!rts_re_state.pmaster && rts_re_state.pbackup);
	rebooting = 1;
	KT_EXPECT_EQ(write_int("hw.re.mastership", 1), EPERM);
	rebooting = 0;
	KT_EXPECT_EQ(read_int("hw.re.mastership"), 0);
}

KTEST(Mastership, AliveIntervalZeroRestoresTheDefault)
{
	KT_EXPECT_EQ(read_int("hw.re.master_alive_interval"), 21);
	KT_ASSERT_EQ(write_int("hw.re.master_alive_interval", 5), 0);
	KT_EXPECT_EQ(refresh_timeout, 5);
	KT_ASSERT_EQ(write_int("hw.re.master_alive_interval", 0), 0);
	KT_EXPECT_EQ(refresh_timeout, 21);
	KT_EXPECT_EQ(read_int("hw.re.mastership_keepalive"), 2);
}

// An engine that is not master and hears the master's server address in
// a hello takes the backup's.
KTEST(Mastership, BackupTakesBackupServerAddressFromTheMastersHello)
{
	node n(5, 0);
	KT_ASSERT_EQ(n.setup_error, 0);
	tnp_set_master_re(2);   // as at start-up, before the lone engine's declaration
	tnp_disable_hello = 0;
	tnp_receive(n.frame(hello_packet(1, 4)));
	KT_EXPECT_EQ(tnp_addr_chassis_server, 0u);   // no server address heard yet
	tnp_receive(n.frame(hello_packet(1, 1)));
	KT_EXPECT_EQ(tnp_addr_chassis_server, 6u);
	KT_EXPECT_TRUE(local_neighbour(6));
	struct tnp_neighbor *m = tnp_neighbor_lookup(1, nullptr);
	KT_ASSERT_TRUE(m != nullptr);
	KT_EXPECT_EQ(m->local, 0);
}

struct bme_call {
	int op;
	uint32_t node;
};
struct bme_call bme_calls[4];
int n_bme_calls;
void record_bme(struct ifl_t *, int op, uint32_t node)
{
	if (n_bme_calls < 4)
		bme_calls[n_bme_calls] = {op, node};
	n_bme_calls++;
}

int peer_domains[2];
uint8_t peer_keep[2];
void record_cleanup_peers(int domain, uint8_t keep)
{
	peer_domains[domain]++;
	peer_keep[domain] = keep;
}

// A transition tells the management bridge (the server role is forgotten
// each time) and cleans up the peers of a domain whose engine-master word
// moved, with the word after the change.
KTEST(Mastership, TransitionsTellTheBridgeAndCleanUpPeers)
{
	node n(4, 0);
	KT_ASSERT_EQ(n.setup_error, 0);
	KT_ASSERT_TRUE(wpf != nullptr && wpf->props != nullptr);
	KT_EXPECT_TRUE((wpf->props->flags[2] & 0x80) != 0);   // bme_tnp on this product line
	auto *saved_hook = wpf->props->bme_tnp_hook;
	wpf->props->bme_tnp_hook = record_bme;
	mastership_cleanup_peers = record_cleanup_peers;

	struct {
		int from, to;
		uint32_t server;
		int calls;
		struct bme_call want[2];
	} const cases[] = {
		{0, 1, 6, 2, {{3, 6}, {1, 1}}},
		{1, 0, 1, 1, {{3, 1}, {0, 0}}},
	};
	for (const auto &c : cases) {
		tnp_set_master_re(c.from);
		tnp_local_addr = 4;
		tnp_addr_chassis_server = c.server;
		uint32_t before[2] = { qzv_kernel_caps[QZV_CAP_FE_MASTER0], qzv_kernel_caps[QZV_CAP_FE_MASTER1] };
		wpf->props->flags[3] |= 0x02;   // bme_tnp_server
		n_bme_calls = 0;
		memset(peer_domains, 0, sizeof(peer_domains));
		KT_EXPECT_EQ(write_int("hw.re.mastership", c.to), 0);
		KT_EXPECT_EQ(read_int("hw.re.mastership"), c.to);
		KT_EXPECT_EQ(wpf->props->flags[3] & 0x02, 0);
		KT_ASSERT_EQ(n_bme_calls, c.calls);
		for (int i = 0; i < c.calls; i++) {
			KT_EXPECT_EQ(bme_calls[i].op, c.want[i].op);
			KT_EXPECT_EQ(bme_calls[i].node, c.want[i].node);
		}
		for (int d = 0; d < 2; d++) {
			uint32_t now = qzv_kernel_caps[QZV_CAP_FE_MASTER0 + d];
			if (now != before[d]) {
				KT_EXPECT_EQ(peer_domains[d], 1);
				KT_EXPECT_EQ(peer_keep[d], (uint8_t)now);
			}
		}
		// Master to backup always drops what the master flag held.
		if (c.from == 1)
			KT_EXPECT_EQ(peer_domains[0] + peer_domains[1], 2);
	}
	mastership_cleanup_peers = nullptr;
	wpf->props->bme_tnp_hook = saved_hook;
}

// hw.re.wseries_tnp: a lone engine takes the chassis master address on
// lo0's internal unit and is master; 0 takes the address away again.
KTEST(Mastership, WseriesTnpAddressesTheEngineOnLoopback)
{
	struct ifd_t *lo = ifd_find("lo0", 3);
	KT_ASSERT_TRUE(lo != nullptr);
	struct ifl_t *u = ifl_find(lo, 0x8000);
	if (u == nullptr) {
		// No internal unit: the write says so and changes no address.
		tnp_local_addr = 4;
		KT_EXPECT_EQ(write_int("hw.re.wseries_tnp", 1), ENOENT);
		KT_EXPECT_EQ(tnp_local_addr, 4u);
		u = iftest::new_ifl(0x8000);
		KT_ASSERT_EQ(ifl_attach(lo, u, 0, 0), 0);
	}
	tnp_set_master_re(2);
	uint32_t master = mastership_master_tnp_addr();
	KT_ASSERT_EQ(write_int("hw.re.wseries_tnp", 1), 0);
	KT_EXPECT_EQ(read_int("hw.re.wseries_tnp"), 1);
	KT_EXPECT_EQ(tnp_local_addr, master);
	KT_EXPECT_EQ(tnp_addr_chassis_server, master);
	KT_EXPECT_EQ(read_int("hw.re.mastership"), 1);
	struct tnp_neighbor *nb = tnp_neighbor_lookup(master, u);
	KT_ASSERT_TRUE(nb != nullptr);
	KT_EXPECT_EQ(nb->mtu, 1500);
	// A second write keeps the one neighbour.
	KT_ASSERT_EQ(write_int("hw.re.wseries_tnp", 1), 0);
	KT_EXPECT_TRUE(tnp_neighbor_lookup(master, u) == nb);
	KT_ASSERT_EQ(write_int("hw.re.wseries_tnp", 0), 0);
	KT_EXPECT_EQ(tnp_local_addr, 0u);
	KT_EXPECT_TRUE(tnp_neighbor_lookup(master, u) == nullptr);
	KT_EXPECT_EQ(read_int("hw.re.mastership"), 1);
}

} // namespace
