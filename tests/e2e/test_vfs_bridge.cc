// The mount system calls and the vfs sysctl tree of build/kernel, with
// only the device file system mounted (the root), through the system-call bridge and build/tools/sysctl.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sys/sys/endian.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;

namespace {

const std::string SYSCTL = std::string(BUILD_DIR) + "/tools/sysctl";

// A call's first segment starts the session's segment area.
constexpr uint32_t SEG0 = 0x10000000;
constexpr uint32_t MF_ROOTFS = 0x4000, MF_BYFSID = 0x8000000;

// nmount(2) of name/value pairs (null value: none); lens overrides a
// value's stated length where it is not -1.
int nmount(libsyscall::conn &c, const std::vector<const char *> &pairs, uint32_t flags = 0,
    const std::vector<long> &lens = {})
{
	size_t n = pairs.size();
	std::vector<uint8_t> b(n * 8, 0);
	for (size_t i = 0; i < n; i++) {
		const char *s = pairs[i];
		uint32_t len = s != nullptr ? (uint32_t)strlen(s) + 1 : 0;
		if (i < lens.size() && lens[i] != -1)
			len = (uint32_t)lens[i];
		if (s != nullptr) {
			le32enc(&b[i * 8], SEG0 + (uint32_t)b.size());
			b.insert(b.end(), s, s + strlen(s) + 1);
		}
		le32enc(&b[i * 8 + 4], len);
	}
	return c.call(sysabi::CALL_nmount, {arg::in(b.data(), (uint32_t)b.size()), arg::value_of((uint32_t)n),
	    arg::value_of(flags)}).error;
}

int unmount(libsyscall::conn &c, const std::string &path, uint32_t flags)
{
	return c.call(sysabi::CALL_unmount, {arg::in(path.c_str(), (uint32_t)path.size() + 1), arg::value_of(flags)})
	    .error;
}

program_run sysctl(kernel_session &k, const std::vector<std::string> &args)
{
	std::vector<std::string> a = {"--socket", k.sock};
	a.insert(a.end(), args.begin(), args.end());
	return run_program(SYSCTL, a, -1, 0, 60000);
}

} // namespace

TEST(VfsBridge, MountCallsRefuseWhatTheyMust)
{
	kernel_session k;
	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(k.sock, err)) << err;
	using sysabi::SYS_EINVAL;
	struct {
		std::vector<const char *> pairs;
		uint32_t flags;
		std::vector<long> lens;
		int want;
	} cases[] = {
		{{"fstype", "ktfs"}, 0, {}, SYS_EINVAL},                                      // fewer than 4 entries
		{{"fstype", "x", "fspath", "/mnt", "ro"}, 0, {}, SYS_EINVAL},                  // odd
		{{"fstype", "x", "fspath", "/mnt"}, MF_ROOTFS, {}, SYS_EINVAL},
		{{"fspath", "/mnt", "ro", nullptr}, 0, {}, SYS_EINVAL},                        // no fstype
		{{"fstype", "x", "ro", nullptr}, 0, {}, SYS_EINVAL},                           // no fspath
		{{"fstype", "x", "fspath", "/mnt", "big", "v"}, 0, {-1, -1, -1, -1, -1, 65537}, SYS_EINVAL},
		{{"fstype", "abcdefghijklmn", "fspath", "/mnt"}, 0, {}, sysabi::SYS_ENAMETOOLONG},
		{{"fstype", "abcdefghijklm", "fspath", "/mnt"}, 0, {}, sysabi::SYS_ENODEV},    // 13 fits
	};
	for (auto &t : cases)
		EXPECT_EQ(nmount(c, t.pairs, t.flags, t.lens), t.want) << t.pairs[1];

	// The older call: a type nobody registered.
	const char data[4] = {};
	std::vector<uint8_t> b(64, 0);
	strcpy((char *)b.data(), "nosuchfs");
	strcpy((char *)b.data() + 16, "/mnt");
	memcpy(b.data() + 32, data, sizeof(data));
	libsyscall::result r = c.call(sysabi::CALL_mount, {arg::in(b.data(), 64), arg::value_of(SEG0 + 16),
	    arg::value_of(0), arg::value_of(SEG0 + 32)});
	EXPECT_EQ(r.error, sysabi::SYS_ENOENT);

	EXPECT_EQ(unmount(c, "FSID:1:2", MF_BYFSID), sysabi::SYS_ENOENT);
	EXPECT_EQ(unmount(c, "FSID:1", MF_BYFSID), SYS_EINVAL);
	EXPECT_EQ(unmount(c, "/mnt", 0), SYS_EINVAL);

	char cwd[16];
	EXPECT_EQ(c.call(sysabi::CALL___getcwd, {arg::out(cwd, sizeof(cwd)), arg::value_of(1)}).error, SYS_EINVAL);
	// The device file system is the root from start-up.
	EXPECT_EQ(c.call(sysabi::CALL___getcwd, {arg::out(cwd, sizeof(cwd)), arg::value_of(sizeof(cwd))}).error, 0);
	EXPECT_STREQ(cwd, "/");
	EXPECT_EQ(k.stop(), 0) << k.console();
}

// A host user who is not root may not mount while vfs.usermount is 0.
TEST(VfsBridge, UserMountNeedsTheSwitch)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "running a client as another user takes root";
	struct passwd *pw = getpwnam("nobody");
	if (pw == nullptr)
		GTEST_SKIP() << "no user nobody";
	uid_t uid = pw->pw_uid;
	gid_t gid = pw->pw_gid;
	kernel_session k(KERNEL_BIN, {"--syscall-socket-group", std::to_string(gid)});
	ASSERT_EQ(chmod(k.dir.c_str(), 0755), 0);
	ASSERT_EQ(chmod((k.dir + "/run").c_str(), 0755), 0);
	auto try_mount = [&] {
		return as_user(uid, gid, [&] {
			libsyscall::conn c;
			std::string err;
			if (!c.connect(k.sock, err))
				return err;
			return std::to_string(nmount(c, {"fstype", "nosuchfs", "fspath", "/mnt"}));
		});
	};
	EXPECT_EQ(try_mount(), std::to_string(sysabi::SYS_EPERM));
	program_run on = sysctl(k, {"vfs.usermount=1"});
	ASSERT_EQ(on.status, 0) << on.err;
	// Past the switch: the type is looked up (and a user may load no
	// module for it).
	EXPECT_EQ(try_mount(), std::to_string(sysabi::SYS_ENODEV));
	EXPECT_EQ(k.stop(), 0) << k.console();
}

TEST(VfsBridge, SysctlTreeOfTypesAndCaches)
{
	for (unsigned mb : {64u, 1024u}) {
		kernel_session k(KERNEL_BIN, {"--memory", std::to_string(mb)});
		program_run r = sysctl(k, {"-n", "kern.maxvnodes", "kern.maxproc", "vm.kmem_size"});
		ASSERT_EQ(r.status, 0) << r.err;
		long maxvnodes = 0, maxproc = 0;
		unsigned long kmem = 0;
		ASSERT_EQ(sscanf(r.out.c_str(), "%ld %ld %lu", &maxvnodes, &maxproc, &kmem), 3) << r.out;
		// The smaller of the process limit plus a quarter of the pages and
		// what the kernel map allows, at most 100000.
		uint32_t bypages = (uint32_t)(maxproc + (long)mb * 256 / 4);
		uint32_t bykmem = (uint32_t)(2u * (uint32_t)kmem) / 1980u;
		uint32_t want = bypages < bykmem ? bypages : bykmem;
		if (want > 100000)
			want = 100000;
		EXPECT_EQ(maxvnodes, (long)want) << mb << " MB";

		r = sysctl(k, {"-n", "debug.ncsize", "debug.hashstat.nchash"});
		ASSERT_EQ(r.status, 0) << r.err;
		int ncsize = 0, chains = 0, used = -1, longest = -1, ratio = -1;
		ASSERT_EQ(sscanf(r.out.c_str(), "%d %d %d %d %d", &ncsize, &chains, &used, &longest, &ratio), 5) << r.out;
		EXPECT_EQ(ncsize, 36);
		EXPECT_GT(chains, 0);
		// The root's start-up lookups leave a few names in the cache.
		EXPECT_GE(used, 0);
		EXPECT_LE(used, 4);
		EXPECT_EQ(longest > 0, used > 0);
		EXPECT_LE(longest, used);
		EXPECT_EQ(ratio, (int)((int64_t)used * 10000 / chains));

		// The types this kernel registers, numbered from 1 in the order
		// they registered (36-byte records in the list, 48-byte ones in
		// the old tree): a record of each in each list, the highest type
		// number one past the last, and no record for that number.
		r = sysctl(k, {"-x", "vfs.conflist"});
		EXPECT_EQ(r.status, 0) << r.err;
		size_t at = r.out.find("Length:");
		ASSERT_NE(at, std::string::npos) << r.out;
		int len = atoi(r.out.c_str() + at + 7), ntypes = len / 36;
		EXPECT_EQ(len % 36, 0) << r.out;
		EXPECT_EQ(ntypes, 8) << r.out;
		EXPECT_NE(r.out.find("6465766673"), std::string::npos) << "the name devfs: " << r.out;
		EXPECT_NE(r.out.find("756673"), std::string::npos) << "the name ufs: " << r.out;
		EXPECT_NE(r.out.find("70726f636673"), std::string::npos) << "the name procfs: " << r.out;
		EXPECT_NE(r.out.find("636439363630"), std::string::npos) << "the name cd9660: " << r.out;
		EXPECT_NE(r.out.find("6e756c6c6673"), std::string::npos) << "the name nullfs: " << r.out;
		EXPECT_NE(r.out.find("6d73646f736673"), std::string::npos) << "the name msdosfs: " << r.out;
		EXPECT_NE(r.out.find("6e667300"), std::string::npos) << "the name nfs: " << r.out;
		EXPECT_NE(r.out.find("6e667334"), std::string::npos) << "the name nfs4: " << r.out;
		r = sysctl(k, {"-n", "vfs.generic.1"});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, std::to_string(ntypes + 1) + "\n");
		r = sysctl(k, {"vfs.generic.1.5"});
		EXPECT_NE(r.status, 0);
		EXPECT_NE(r.err.find("Not a directory"), std::string::npos) << r.err;
		r = sysctl(k, {"vfs.generic." + std::to_string(ntypes + 1) + ".2"});
		EXPECT_NE(r.err.find("Operation not supported"), std::string::npos) << r.err;
		r = sysctl(k, {"-x", "vfs.generic"});
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_NE(r.out.find("Length:" + std::to_string(48 * ntypes) + " "), std::string::npos) << r.out;
		EXPECT_EQ(k.stop(), 0) << k.console();
		EXPECT_NE(k.console().find("WARNING: userland calling deprecated sysctl, please rebuild world"),
		    std::string::npos);
	}
}
