// Mastership transitions written through hw.re.mastership: the value rules,
// the TNP state, the server address and its neighbour, the alive interval
// and the events each path posts; and a backup taking the backup server
// address when it hears the master.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/dev/qzvhost/master.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/nettnp/tnp_var.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/shutdown.h"
#include "sys/sysctl.h"
#include "tests/ktest.h"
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

} // namespace
