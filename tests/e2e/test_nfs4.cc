// The NFS version 4 client of build/kernel against nfs-ganesha in a
// namespace: the mount walks the export's path in one compound and takes a
// client id, files read back as the server's disk has them, statistics
// are the server's.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/e2e/ganesha_test.h"

namespace nfs4_test {

using namespace ganesha_test;
using namespace ufs_test;
namespace fs = std::filesystem;

#define NFS4_UP(p, srv, tmp, ...)                                                   \
	INET_PEER_UP(p);                                                            \
	ASSERT_EQ(p.exec("ip link set lo up"), 0);                                  \
	temp_dir tmp{"nfs4-e2e"};                                                   \
	fs::create_directories(tmp.path + "/export");                               \
	fs::permissions(tmp.path + "/export", fs::perms::all, fs::perm_options::add); \
	ganesha_server srv{p, tmp.path + "/export", tmp.path + "/state", ##__VA_ARGS__}; \
	ASSERT_TRUE(srv.ok()) << srv.log()

TEST(Nfs4Mount, ReadsTheServersFiles)
{
	NFS4_UP(p, srv, tmp);
	std::string ex = tmp.path + "/export";
	fs::create_directories(ex + "/sub/deeper");
	write_file(ex + "/small.txt", 100, 2);
	write_file(ex + "/sub/deeper/big.bin", 100000 + 333, 3);
	write_file(ex + "/empty", 0, 1);
	chmod((ex + "/small.txt").c_str(), 0640);
	nfs4_client d(*p.k);
	ASSERT_EQ(d.mount_nfs4(), 0) << slurp(p.console) << srv.log();
	for (const char *f : {"small.txt", "sub/deeper/big.bin", "empty"}) {
		std::string got;
		ASSERT_EQ(d.read_all(ROOT + "/" + f, &got), 0) << f << slurp(p.console);
		EXPECT_EQ(got, slurp_bytes(ex + "/" + f)) << f;
	}
	ustat st = {};
	ASSERT_EQ(d.lstat(ROOT + "/small.txt", &st), 0);
	struct stat host = {};
	ASSERT_EQ(::lstat((ex + "/small.txt").c_str(), &host), 0);
	EXPECT_EQ(st.st_size, 100);
	EXPECT_EQ(st.st_mode, 0100640);
	EXPECT_EQ(st.st_mtim.tv_sec, host.st_mtim.tv_sec);
	ASSERT_EQ(d.lstat(ROOT + "/sub/deeper", &st), 0);
	EXPECT_EQ(st.st_mode & 0170000, 0040000);
	EXPECT_EQ(d.lstat(ROOT + "/missing", &st), SYS_ENOENT);
	EXPECT_EQ(d.lstat(ROOT + "/small.txt/x", &st), SYS_ENOTDIR);
	ustatfs sf = {};
	ASSERT_EQ(d.statfs(ROOT, &sf), 0);
	EXPECT_EQ(std::string(sf.f_fstypename), "nfs4");
	EXPECT_EQ(std::string(sf.f_mntfromname), "192.0.2.2:/export");
	EXPECT_EQ(sf.f_bsize, 512u);
	EXPECT_GT(sf.f_blocks, 0u);
	EXPECT_EQ(d.unmount(), 0) << slurp(p.console);
}

} // namespace nfs4_test
