// The master's end of a backup's connection when the backup dies at the
// racy moments: after its connection is made but before it identifies
// itself (the listener holds it pending), and while its mirror is online
// (the master's peer holds it). Nothing answers for the dead kernel: the
// master learns of it only by the connection's keep-alives, and must then
// give back the socket, its control block, its connection record and what
// the listener or the peer kept with it.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/re_mirror_pair.h"

namespace mirror_conn {

using namespace mirrore2e;
using libsyscall::arg;
using namespace sysabi;

// What one connection holds on the master: its socket's security record,
// its TNP control block and RDP record; while pending, the listener's
// entry and the peer's address.
const char *const CONNECTION_TYPES[] = {"key mgmt", "tcb", "rdpconn", "soname", "temp"};

std::map<std::string, long> connection_memory(node &k)
{
	std::map<std::string, long> all = malloc_counts(k.c), m;
	if (all.empty())
		return m;
	for (const char *t : CONNECTION_TYPES)
		m[t] = all.count(t) != 0 ? all[t] : 0;
	return m;
}

std::string listed(const std::map<std::string, long> &m)
{
	std::string s;
	for (auto &kv : m)
		s += kv.first + " " + std::to_string(kv.second) + "; ";
	return s;
}

struct MirrorConnection : MirrorPairOn {
	MirrorConnection() : MirrorPairOn({}) {}
	void SetUp() override { bring_up(false); }
	// An RDP connection from the backup to the master's peer listener, made
	// by a program on the backup that then sends nothing: the mirror's
	// connection before its identification. The program's descriptor.
	bool connect_silently(libsyscall::conn &c)
	{
		std::string err;
		if (!c.connect(p.n[1].sock, err))
			return false;
		libsyscall::result s =
		    c.call(CALL_socket, {arg::value_of(SYS_AF_TNP), arg::value_of(SYS_SOCK_SEQPACKET), arg::value_of(SYS_TNP_PROTO_RDP)});
		if (s.error != 0)
			return false;
		// Port 0x03fc on address 4, the master.
		uint8_t a[8] = {8, (uint8_t)SYS_AF_TNP, 0x03, 0xfc, 0, 0, 0, 0};
		uint32_t master = 4;
		memcpy(a + 4, &master, 4);
		return c.call(CALL_connect, {arg::value_of(s.rv0), arg::in(a, 8), arg::value_of(8)}).error == 0;
	}
};

enum class moment { before_identification, mirroring };

struct conn_case {
	const char *name;
	moment when;
};

TEST_F(MirrorConnection, ABackupKilledAtAnyMomentLeavesTheMasterNothingOfItsConnection)
{
	const conn_case cases[] = {
		{"connected, not yet identified", moment::before_identification},
		{"mirroring", moment::mirroring},
	};
	for (const conn_case &c : cases) {
		SCOPED_TRACE(c.name);
		std::map<std::string, long> start = connection_memory(p.n[0]);
		ASSERT_FALSE(start.empty());
		libsyscall::conn program;
		if (c.when == moment::before_identification) {
			ASSERT_TRUE(connect_silently(program));
			// The listener took it: one more connection on the master.
			ASSERT_TRUE(wait_until(30000, [&] { return connection_memory(p.n[0])["rdpconn"] > start["rdpconn"]; }))
			    << listed(connection_memory(p.n[0]));
		} else {
			ASSERT_TRUE(start_mirror());
		}
		// Killed (the program with it: it never closes its socket), and a
		// new kernel boots in its place (it mirrors nothing).
		ASSERT_TRUE(p.restart(1));
		program.close();
		configure(1);
		ASSERT_TRUE(wait_until(60000, [&] { return state(0) == 1 && state(1) == 0; }));
		// Keep-alives end the dead connection in seconds; generous for a
		// loaded machine, far below the listener's 300-second wait for the
		// identification.
		std::map<std::string, long> now;
		EXPECT_TRUE(wait_until(60000, [&] {
			now = connection_memory(p.n[0]);
			return !now.empty() && memory_above(start, now).empty();
		})) << memory_above(start, now) << messages(0);
	}
}

// The other way round: the master dies without a word while the backup
// mirrors it. No daemon decides mastership here (the election is off on
// the backup), so only the connection's keep-alives tell the backup: its
// connection ends with the expiry logged, the mirror tries the master
// again, and what it mirrored stays for a takeover.
TEST_F(MirrorConnection, TheBackupNoticesAMasterKilledWhileItMirrors)
{
	ASSERT_TRUE(start_mirror());
	std::string unit = inet_port("ge-0/0/0", "192.0.2.1/24");
	ASSERT_FALSE(unit.empty());
	ASSERT_TRUE(wait_same({"unit", "get", "ge-0/0/0", "0"}));
	ASSERT_EQ(set_u32(p.n[1].c, "hw.re.mastership_elect", 0), 0);
	mirror_counts before = stats();
	p.kill_node(0);
	// The mirror's connection is to the master's server address, 1.
	const std::regex expiry("rdp keepalive expired, connection dropped - src 0x[0-9a-f]{8}:[0-9]+ dest 0x00000001:");
	// Five seconds of silence end it; generous for a loaded machine.
	EXPECT_TRUE(wait_until(60000, [&] { return std::regex_search(read_text(p.n[1].console), expiry); }))
	    << tail_of(read_text(p.n[1].console), 40);
	EXPECT_TRUE(wait_until(60000, [&] { return stats().connect_failures > before.connect_failures; }))
	    << messages(1);
	EXPECT_EQ(state(1), 0);
	EXPECT_EQ(field(read_object(p.n[1], {"unit", "get", "ge-0/0/0", "0"}), "index"), unit);
}

} // namespace mirror_conn
