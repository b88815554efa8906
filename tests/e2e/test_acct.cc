// Process accounting on build/kernel: a UFS image mounted read-write at /
// by a bridge client; usr/tests/acctrun, process 1, turns accounting on to
// a file of the image, runs programs that exit in known ways and turns it
// off. The records read back through the bridge; then the bridge client
// turns accounting on again and fills the disk, which suspends it until
// space returns.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "sys/sys/abi/acct.h"
#include "sys/sys/abi/sysabi.h"
#include "sys/sys/endian.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/ufs_test.h"
#include "tools/libsyscall/libsyscall.h"

using namespace ufs_test;
namespace stdfs = std::filesystem;

namespace {

std::string usr_program(const char *name) { return std::string(BUILD_DIR) + "/usr/tests/" + name; }

bool have_programs()
{
	return access(usr_program("acctrun").c_str(), R_OK) == 0 && access("/usr/sbin/makefs", X_OK) == 0;
}

// Seconds of a compressed value.
double comp_seconds(uint16_t v)
{
	return (double)((uint64_t)(v & 0x1fff) << (3 * (v >> 13))) / AHZ;
}

// The console's "acct NAME: R" results.
int acct_result(const std::string &console, const std::string &name)
{
	std::string key = "acct " + name + ": ";
	size_t at = console.find(key);
	return at == std::string::npos ? -1 : atoi(console.c_str() + at + key.size());
}

struct record {
	std::string comm;
	uint32_t uid, gid, tty, btime;
	uint8_t flag;
	double ut, st, et;
};

std::vector<record> records(const std::string &file)
{
	std::vector<record> out;
	for (size_t at = 0; at + sizeof(struct acct) <= file.size(); at += sizeof(struct acct)) {
		struct acct a;
		memcpy(&a, file.data() + at, sizeof(a));
		record r;
		r.comm.assign(a.ac_comm, strnlen(a.ac_comm, sizeof(a.ac_comm)));
		r.uid = le32dec(&a.ac_uid);
		r.gid = le32dec(&a.ac_gid);
		r.tty = le32dec(&a.ac_tty);
		r.btime = le32dec(&a.ac_btime);
		r.flag = a.ac_flag;
		r.ut = comp_seconds(le16dec(&a.ac_utime));
		r.st = comp_seconds(le16dec(&a.ac_stime));
		r.et = comp_seconds(le16dec(&a.ac_etime));
		out.push_back(r);
	}
	return out;
}

int call_acct(ufs_client &u, const char *path)
{
	if (path == nullptr)
		return u.c.call(CALL_acct, { libsyscall::arg::value_of(0) }).error;
	return u.c.call(CALL_acct, { ufs_client::path_arg(path) }).error;
}

TEST(Acct, RecordsOfExitingProgramsAndFreeSpaceWatch)
{
	if (!have_programs())
		GTEST_SKIP() << "no ARM programs or makefs";
	temp_dir tmp;
	std::string src = tmp.path + "/src";
	stdfs::create_directories(src + "/a");
	write_file(src + "/a/ready", 0, 0);
	write_file(src + "/a/acct", 0, 0);
	stdfs::copy_file(usr_program("showargs"), src + "/a/showargs");
	chmod((src + "/a/showargs").c_str(), 0755);
	chmod((src + "/a").c_str(), 0755);
	std::string img = tmp.path + "/acct.img";
	program_run mk = run_program("/usr/sbin/makefs", { "-t", "ffs", "-s", "4m", "-o", "version=2", img, src });
	ASSERT_EQ(mk.status, 0) << mk.err;

	time_t before = time(nullptr);
	kernel_session k(KERNEL_BIN, { "--md-image", img, "--env", "init_path=/usr/tests/acctrun" });
	ufs_client u(k);
	ASSERT_TRUE(wait_until(60000, [&] { return k.console().find("acctrun: start") != std::string::npos; }))
		<< tail_of(k.console(), 20);
	// Not a regular file (before the image covers /dev).
	EXPECT_EQ(call_acct(u, "/dev/null"), SYS_EACCES);
	ASSERT_EQ(u.mount("/dev/md0", 0), 0);
	ASSERT_TRUE(wait_until(180000, [&] { return k.console().find("acctrun: done") != std::string::npos; }))
		<< tail_of(k.console(), 40);
	time_t after = time(nullptr);
	std::string con = k.console();

	struct {
		const char *name;
		int want;
	} calls[] = {
		{ "user", SYS_EPERM }, { "directory", SYS_EISDIR }, { "missing", SYS_ENOENT },
		{ "on", 0 }, { "again", 0 }, { "off", 0 },
	};
	for (auto &c : calls)
		EXPECT_EQ(acct_result(con, c.name), c.want) << c.name;

	std::string file;
	ASSERT_EQ(u.read_all(ROOT + "/a/acct", &file), 0);
	EXPECT_EQ(file.size() % sizeof(struct acct), 0u);
	std::vector<record> recs;
	for (const record &r : records(file))
		if (r.comm == "acctrun" || r.comm == "showargs")
			recs.push_back(r);
	// In exit order; the child after "off" has none.
	struct {
		const char *what, *comm;
		uint32_t uid, gid;
		uint8_t flag;
	} want[] = {
		{ "fork", "acctrun", 0, 0, AFORK },
		{ "exec", "showargs", 0, 0, 0 },
		{ "signal", "acctrun", 0, 0, AFORK | AXSIG },
		{ "ids", "acctrun", 1001, 2002, AFORK },
		{ "fsize0", "acctrun", 0, 0, AFORK },
	};
	ASSERT_EQ(recs.size(), std::size(want)) << con;
	for (size_t i = 0; i < recs.size(); i++) {
		const record &r = recs[i];
		SCOPED_TRACE(want[i].what);
		EXPECT_EQ(r.comm, want[i].comm);
		EXPECT_EQ(r.uid, want[i].uid);
		EXPECT_EQ(r.gid, want[i].gid);
		EXPECT_EQ(r.flag, want[i].flag);
		EXPECT_EQ(r.tty, ~0u);   // process 1's children have no terminal
		EXPECT_GE((time_t)r.btime + 1, before);
		EXPECT_LE((time_t)r.btime, after);
		EXPECT_LE(r.ut + r.st, r.et + 0.1);
		EXPECT_LE(r.et, (double)(after - before) + 1);
	}

	// The settings: a check interval must be positive.
	EXPECT_EQ(bridge_sysctl_set(u.c, "kern.acct_chkfreq", 0), SYS_EINVAL);
	EXPECT_EQ(sysctl_int(u.c, "kern.acct_chkfreq"), 15);
	EXPECT_EQ(sysctl_int(u.c, "kern.acct_suspend"), 2);
	EXPECT_EQ(sysctl_int(u.c, "kern.acct_resume"), 4);
	EXPECT_EQ(sysctl_int(u.c, "kern.acct_suspended"), 0);

	// A full disk suspends accounting; the space given back resumes it.
	ASSERT_EQ(bridge_sysctl_set(u.c, "kern.acct_chkfreq", 1), 0);
	ASSERT_EQ(call_acct(u, (ROOT + "/a/acct").c_str()), 0);
	uint32_t fd;
	ASSERT_EQ(u.open_flags(ROOT + "/a/fill", SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0);
	std::string chunk(65536, 'f');
	for (int i = 0; i < 200 && u.write(fd, chunk) == 0; i++) {
	}
	u.close(fd);
	EXPECT_TRUE(wait_until(60000, [&] { return sysctl_int(u.c, "kern.acct_suspended") == 1; }));
	EXPECT_EQ(u.c.call(CALL_unlink, { ufs_client::path_arg(ROOT + "/a/fill") }).error, 0);
	EXPECT_TRUE(wait_until(60000, [&] { return sysctl_int(u.c, "kern.acct_suspended") == 0; }));
	EXPECT_EQ(call_acct(u, nullptr), 0);
}

// The notices, the accounting thread's included, go to the log device
// with their level while the log daemon holds it open, and so into the
// kernel's message buffer.
TEST(Acct, NoticesReachTheLog)
{
	temp_dir tmp;
	std::string src = tmp.path + "/src";
	stdfs::create_directories(src + "/a");
	write_file(src + "/a/acct", 0, 0);
	std::string img = makefs(tmp.path, src, 2, 8192, 1024);
	kernel_session k(KERNEL_BIN, { "--md-image", img });
	ufs_client u(k);
	uint32_t klog;
	ASSERT_TRUE(wait_until(20000, [&] { return u.open_flags("/dev/klog", SYS_O_RDONLY, 0, &klog) == 0; }));
	ASSERT_EQ(u.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
	std::string seen;
	auto heard = [&](const std::string &text) {
		return wait_until(10000, [&] {
			int n = 0;
			if (u.c.call(CALL_ioctl, { libsyscall::arg::value_of(klog), libsyscall::arg::value_of(SYS_FIONREAD),
						   libsyscall::arg::out(&n, 4) }).error == 0 && n > 0) {
				std::vector<char> b((size_t)n);
				libsyscall::result r = u.c.call(CALL_read, { libsyscall::arg::value_of(klog),
									      libsyscall::arg::out(b.data(), (uint32_t)n),
									      libsyscall::arg::value_of((uint32_t)n) });
				if (r.error == 0)
					seen.append(b.data(), r.rv0);
			}
			return seen.find(text) != std::string::npos;
		});
	};
	ASSERT_EQ(bridge_sysctl_set(u.c, "kern.acct_chkfreq", 1), 0);
	ASSERT_EQ(call_acct(u, (ROOT + "/a/acct").c_str()), 0);
	EXPECT_TRUE(heard("<5>Accounting enabled\n")) << seen;
	// The accounting thread's own: a threshold above the free space
	// suspends, one below resumes.
	ASSERT_EQ(bridge_sysctl_set(u.c, "kern.acct_suspend", 100), 0);
	EXPECT_TRUE(heard("<5>Accounting suspended\n")) << seen;
	ASSERT_EQ(bridge_sysctl_set(u.c, "kern.acct_suspend", 0), 0);
	ASSERT_EQ(bridge_sysctl_set(u.c, "kern.acct_resume", 0), 0);
	EXPECT_TRUE(heard("<5>Accounting resumed\n")) << seen;
	ASSERT_EQ(call_acct(u, nullptr), 0);
	EXPECT_TRUE(heard("<5>Accounting disabled\n")) << seen;
	std::vector<char> buf(65536);
	int error = 0;
	uint32_t len = bridge_sysctl_get(u.c, "kern.msgbuf", buf.data(), (uint32_t)buf.size(), &error);
	ASSERT_EQ(error, 0);
	std::string msgbuf(buf.data(), std::min<size_t>(len, buf.size()));
	EXPECT_NE(msgbuf.find("Accounting enabled"), std::string::npos) << tail_of(msgbuf, 10);
	u.close(klog);
}

// The records are kernel memory written without waiting (no IO_DIRECT):
// after the halt's sync the file on the image holds every one the kernel
// read back before it, the accounting still on at the halt.
TEST(Acct, RecordsReachTheImageAtTheHalt)
{
	temp_dir tmp;
	std::string src = tmp.path + "/src";
	stdfs::create_directories(src + "/a");
	write_file(src + "/a/acct", 0, 0);
	std::string img = makefs(tmp.path, src, 1, 8192, 1024);
	std::string file;
	{
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
		ufs_client u(k);
		ASSERT_EQ(u.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
		ASSERT_EQ(call_acct(u, (ROOT + "/a/acct").c_str()), 0);
		// Each bridge client is a process: its exit is a record.
		for (int i = 0; i < 40; i++) {
			ufs_client one(k);
			EXPECT_EQ(one.c.call(CALL_exit, { libsyscall::arg::value_of((uint32_t)i) }).error, libsyscall::EEXITED);
		}
		ASSERT_TRUE(wait_until(10000, [&] {
			return u.read_all(ROOT + "/a/acct", &file) == 0 && file.size() >= 40 * sizeof(struct acct);
		})) << file.size();
		EXPECT_EQ(k.stop(), 0);
	}
	program_run f = run_program("/usr/bin/ifind", { "-f", "ufs1", "-n", "a/acct", img });
	ASSERT_EQ(f.status, 0) << f.err;
	program_run c = run_program("/usr/bin/icat", { "-f", "ufs1", img, std::to_string(atoi(f.out.c_str())) });
	ASSERT_EQ(c.status, 0) << c.err;
	size_t at = 0;
	while (at < c.out.size() && at < file.size() && c.out[at] == file[at])
		at++;
	EXPECT_GE(c.out.size(), file.size());
	EXPECT_EQ(at, file.size()) << c.out.size() << " bytes on the image of " << file.size() << ", the first difference at " << at;
}

}
