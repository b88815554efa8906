// quotactl on build/kernel: the call looks the path up and hands the
// command to the mount's file system, and UFS offers no quota control, so
// every command answers EOPNOTSUPP and the quota files are left as they
// are; a jailed caller is refused before the lookup.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sys/sys/abi/quota.h"
#include "sys/sys/endian.h"
#include "tests/e2e/bridge_msg.h"
#include "tests/e2e/ufs_test.h"

using namespace ufs_test;
namespace stdfs = std::filesystem;

namespace {

constexpr int USRQ = 0, GRPQ = 1;

uint32_t quota_cmd(int cmd, int type) { return (uint32_t)(cmd << SYS_Q_SUBCMDSHIFT) | (uint32_t)type; }

int quota_call(ufs_client &c, const std::string &path, uint32_t cmds, uint32_t id, arg a)
{
	return c.c.call(CALL_quotactl, { ufs_client::path_arg(path), arg::value_of(cmds), arg::value_of(id), a }).error;
}

// jail(2) at "/": the caller is jailed on success.
int jail_here(ufs_client &c)
{
	const std::string path = "/", host = "q";
	std::vector<uint8_t> b(16, 0);
	le32enc(&b[4], bridge_msg::SEG0 + 16);
	le32enc(&b[8], bridge_msg::SEG0 + 16 + (uint32_t)path.size() + 1);
	le32enc(&b[12], 0x7f000001);
	b.insert(b.end(), path.c_str(), path.c_str() + path.size() + 1);
	b.insert(b.end(), host.c_str(), host.c_str() + host.size() + 1);
	return c.c.call(CALL_jail, { arg::in(b.data(), (uint32_t)b.size()) }).error;
}

} // namespace

// Every command, by the superuser or not, on the UFS mount: EOPNOTSUPP,
// and no record written; a missing path is the lookup's error; a jailed
// caller gets EPERM whatever it names.
TEST(UfsQuotaCalls, UfsAnswersEopnotsuppAndAJailedCallerIsRefused)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	stdfs::create_directories(src);
	write_file(src + "/quota.user", 0, 1);
	std::string img = makefs(dir.path, src, 2, 8192, 1024);
	kernel_session k(KERNEL_BIN, { "--md-image", img });
	ufs_client root(k), user(k), jailed(k);
	ASSERT_EQ(root.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
	ASSERT_EQ(user.c.call(CALL_setuid, { arg::value_of(1001) }).error, 0);

	const std::string qfile = ROOT + "/quota.user";
	quota_record rec = {};
	rec.qr_blk_hard = 16;
	struct {
		const char *what;
		uint32_t cmds;
		arg a;
	} cases[] = {
		{ "on", quota_cmd(SYS_Q_QUOTAON, USRQ), ufs_client::path_arg(qfile) },
		{ "off", quota_cmd(SYS_Q_QUOTAOFF, GRPQ), arg::value_of(0) },
		{ "get", quota_cmd(SYS_Q_GETQUOTA, USRQ), arg::out(&rec, sizeof(rec)) },
		{ "set", quota_cmd(SYS_Q_SETQUOTA, USRQ), arg::in(&rec, sizeof(rec)) },
		{ "setuse", quota_cmd(SYS_Q_SETUSE, GRPQ), arg::in(&rec, sizeof(rec)) },
		{ "sync", quota_cmd(SYS_Q_SYNC, USRQ), arg::value_of(0) },
		{ "no such command", 0x7f02, arg::value_of(0) },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(quota_call(root, ROOT, c.cmds, 1001, c.a), SYS_EOPNOTSUPP);
		EXPECT_EQ(quota_call(user, ROOT + "/quota.user", c.cmds, 1001, c.a), SYS_EOPNOTSUPP);
	}
	EXPECT_EQ(quota_call(root, ROOT + "/nosuch", quota_cmd(SYS_Q_SYNC, USRQ), 0, arg::value_of(0)), SYS_ENOENT);
	ustat st = {};
	ASSERT_EQ(root.lstat(qfile, &st), 0);
	EXPECT_EQ(st.st_size, 0) << "no record was written";


	ASSERT_EQ(jail_here(jailed), 0);
	for (const std::string &p : { ROOT, ROOT + "/nosuch" })
		EXPECT_EQ(quota_call(jailed, p, quota_cmd(SYS_Q_GETQUOTA, USRQ), 0, arg::out(&rec, sizeof(rec))), SYS_EPERM) << p;
	EXPECT_EQ(k.stop(), 0) << tail_of(k.console(), 10);
}
