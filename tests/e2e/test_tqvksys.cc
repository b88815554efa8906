// The multiplexed call at slot 159 as bridge clients make it on
// build/kernel: the commands outside the table, the privilege every
// command that stops or panics the switch needs, the processor check, the
// board hooks the platform lacks, and FIPS error reports (the text cut at
// 255 bytes).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sys/sys/endian.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;
using namespace sysabi;

namespace {

struct tqvk_kernel : kernel_session {
	tqvk_kernel() : kernel_session(KERNEL_BIN) {}
	void connect(libsyscall::conn &c)
	{
		std::string err;
		ASSERT_TRUE(c.connect(sock, err)) << err;
	}
};

libsyscall::result tqvk(libsyscall::conn &c, int cmd, arg a = arg::value_of(0))
{
	return c.call(CALL_tqvksys, {arg::value_of((uint32_t)cmd), a});
}

} // namespace

TEST(Tqvksys, CommandsAndTheirChecks)
{
	tqvk_kernel k;
	libsyscall::conn root, user;
	k.connect(root);
	k.connect(user);
	ASSERT_EQ(user.call(CALL_setuid, {arg::value_of(1000)}).error, 0);
	uint8_t req[12] = {};
	uint8_t cpu32[4], cpu0[4] = {};
	le32enc(cpu32, 32);
	// Origin event records {data, event bits}: bits above 0x3f refused.
	uint8_t origin_ok[8], origin_bad[8];
	le32enc(origin_ok, 0x1000);
	le32enc(origin_ok + 4, 0x3f);
	le32enc(origin_bad, 0);
	le32enc(origin_bad + 4, 0x40);
	struct {
		libsyscall::conn *c;
		int cmd;
		arg a;
		int error;
	} cases[] = {
	    {&root, 9, arg::value_of(0), SYS_EOPNOTSUPP},
	    {&root, 14, arg::value_of(0), SYS_EOPNOTSUPP},
	    {&root, 0, arg::value_of(0), SYS_EOPNOTSUPP},
	    {&user, 13, arg::in(origin_ok, 8), 0},
	    {&user, 13, arg::in(origin_bad, 8), SYS_EINVAL},
	    {&user, 10, arg::in(req, 12), SYS_EPERM},
	    {&root, 10, arg::in(req, 12), SYS_EBADF},      // descriptor 0 is no event queue
	    {&root, 11, arg::in(cpu32, 4), SYS_EPERM},
	    {&root, 11, arg::in(cpu0, 4), 0},
	    {&root, 12, arg::value_of(0), 0},
	    // Cutting forwarding, restarting boards, reporting a FIPS error.
	    {&user, 1, arg::value_of(0), SYS_EPERM},
	    {&user, 2, arg::value_of(0), SYS_EPERM},
	    {&user, 3, arg::value_of(0), SYS_EPERM},
	    {&user, 6, arg::in(req, 12), SYS_EPERM},
	    // Setting the level needs verified execution enforcing, which this
	    // system does not have.
	    {&root, 7, arg::value_of(2), SYS_EPERM},
	    {&user, 4, arg::value_of(0), 0},
	    {&user, 5, arg::value_of(0), 0},
	    {&root, 2, arg::value_of(0), 0},
	    {&root, 3, arg::value_of(0), 0},
	};
	for (auto &t : cases)
		EXPECT_EQ(tqvk(*t.c, t.cmd, t.a).error, t.error) << "command " << t.cmd;
	// An event queue's descriptor: one queue watches every process.
	libsyscall::result q = root.call(CALL_kqueue, {});
	ASSERT_EQ(q.error, 0);
	uint8_t watch[12] = {};
	le32enc(watch, (uint32_t)q.rv0);
	le32enc(watch + 4, SYS_NOTE_EXIT);
	EXPECT_EQ(tqvk(root, 10, arg::in(watch, 12)).error, 0);
	libsyscall::result r = tqvk(user, 8);
	EXPECT_EQ(r.error, 0);
	EXPECT_EQ((int32_t)r.rv0, -2);
	EXPECT_TRUE(wait_until(30000, [&] {
		std::string con = k.console();
		return con.find("XXXXX: ERROR vkb_restart not defined:XXXXX") != std::string::npos &&
		    con.find("XXXXX: ERROR tvbd_nmi not defined:XXXXX") != std::string::npos;
	})) << k.console();
}

TEST(Tqvksys, FipsErrorReportOfABridgeSession)
{
	tqvk_kernel k;
	libsyscall::conn c;
	k.connect(c);
	libsyscall::result pid = c.call(CALL_getpid, {});
	ASSERT_EQ(pid.error, 0);
	// A record the kernel cannot read is reported as a botched call. A
	// session runs in a kernel process, which is told 1 rather than ended.
	libsyscall::result r = tqvk(c, 6, arg::value_of(0x00f00000));
	EXPECT_EQ(r.error, 1);
	const std::string line = "kthread " + std::to_string(pid.rv0) + " (";
	EXPECT_TRUE(wait_until(30000, [&] {
		std::string con = k.console();
		size_t at = con.find(line);
		return at != std::string::npos && con.find("), FIPS error -1: botched call: error=14", at) != std::string::npos;
	})) << k.console();
	// A text of 1,000 bytes: the first 255 are reported. The record and
	// the text go into a segment the session attached (a received message
	// is stored at an address of the caller's choosing).
	libsyscall::result seg = c.call(CALL_shmget, {arg::value_of(SYS_IPC_PRIVATE), arg::value_of(4096), arg::value_of(0600)});
	ASSERT_EQ(seg.error, 0);
	libsyscall::result at = c.call(CALL_shmat, {arg::value_of(seg.rv0), arg::value_of(0), arg::value_of(0)});
	ASSERT_EQ(at.error, 0);
	std::vector<uint8_t> msg(4 + 12 + 1000);
	le32enc(msg.data(), 1);
	le32enc(msg.data() + 4, 5);
	le32enc(msg.data() + 8, 1000);
	le32enc(msg.data() + 12, at.rv0 + 16);
	std::string text(1000, ' ');
	for (size_t i = 0; i < text.size(); i++)
		text[i] = (char)('a' + i % 26);
	memcpy(msg.data() + 16, text.data(), text.size());
	libsyscall::result q = c.call(CALL_msgget, {arg::value_of(SYS_IPC_PRIVATE), arg::value_of(0600)});
	ASSERT_EQ(q.error, 0);
	ASSERT_EQ(c.call(CALL_msgsnd, {arg::value_of(q.rv0), arg::in(msg.data(), (uint32_t)msg.size()),
			     arg::value_of((uint32_t)msg.size() - 4), arg::value_of(0)})
		      .error,
	    0);
	ASSERT_EQ(c.call(CALL_msgrcv, {arg::value_of(q.rv0), arg::value_of(at.rv0), arg::value_of(2000), arg::value_of(0),
			     arg::value_of(0)})
		      .error,
	    0);
	EXPECT_EQ(tqvk(c, 6, arg::value_of(at.rv0 + 4)).error, 1);
	const std::string reported = "), FIPS error 5: " + text.substr(0, 255);
	EXPECT_TRUE(wait_until(30000, [&] {
		std::string con = k.console();
		size_t where = con.find(reported);
		return where != std::string::npos && con.compare(where + reported.size(), 1, text, 255, 1) != 0;
	})) << k.console();
	// Not enforcing, and no mode chosen: the level stays -2.
	libsyscall::result level = tqvk(c, 8);
	EXPECT_EQ((int32_t)level.rv0, -2);
}
