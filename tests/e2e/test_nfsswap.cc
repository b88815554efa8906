// Swap on a file of an NFS mount, on build/kernel: a 64 MB board swaps on a
// file the test's version 3 server holds, ARM programs whose anonymous
// memory is twice the board push pages out to it and get them back as
// written, swapoff refuses while memory cannot hold the file's contents
// and brings everything back once it can. Files that cannot be swap
// devices are refused with the errors of their kind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "tests/e2e/nfs_test.h"

namespace nfsswap_test {

using namespace nfs_test;
using namespace ufs_test;
namespace fs = std::filesystem;

std::string swapper_program() { return std::string(BUILD_DIR) + "/usr/tests/swapper"; }

// The pids of the children that said they wrote their pages, by child.
std::map<int, int> children_ready(const std::string &console, int *wrong)
{
	std::map<int, int> pids;
	*wrong = 0;
	size_t at = 0;
	while ((at = console.find("\nchild ", at)) != std::string::npos) {
		int child = 0, pid = 0;
		unsigned pages = 0, bad = 0;
		if (sscanf(console.c_str() + at, "\nchild %d pid %d: %u pages written, %u wrong", &child, &pid, &pages, &bad) == 4) {
			pids[child] = pid;
			*wrong += (int)bad;
		}
		at++;
	}
	return pids;
}

// Whether any byte of the host file is not zero (it was created sparse).
bool written_to(const std::string &path)
{
	FILE *f = fopen(path.c_str(), "rb");
	if (f == nullptr)
		return false;
	std::vector<unsigned char> b(1 << 20);
	bool any = false;
	size_t n;
	while (!any && (n = fread(b.data(), 1, b.size(), f)) > 0)
		for (size_t i = 0; i < n && !any; i++)
			any = b[i] != 0;
	fclose(f);
	return any;
}

// The version 3 mount over "/": swapon of the server's file, the pages out
// and back, swapoff; and the refusals of a local file, a file too small
// for one page, a directory, a file already swapped on and a path that is
// no swap device.
TEST(NfsSwapE2e, SwapFileOnTheServerTakesPagesOutAndSwapoffBringsThemBack)
{
	if (access(swapper_program().c_str(), R_OK) != 0)
		GTEST_SKIP() << "usr/ not built: arm-none-eabi-gcc or picolibc missing (tools/install-deps.sh)";
	INET_PEER_UP(p, "", "", {"--memory", "64", "--env", "init_path=/usr/tests/swapper"});
	ASSERT_EQ(p.exec("ip link set lo up"), 0);
	if (p.k->console().find("no processor emulator for user mode") != std::string::npos)
		GTEST_SKIP() << "libunicorn missing (tools/install-deps.sh)";
	temp_dir tmp{"nfsswap-e2e"};
	fs::permissions(tmp.path, fs::perms::all, fs::perm_options::add);
	nfs_client d(*p.k);
	// The waits below are long, with no call on this session.
	ASSERT_EQ(bridge_sysctl_set(d.c, "debug.sysbridge.idle_timeout", 0), 0);
	uint32_t page_count = (uint32_t)sysctl_int(d.c, "vm.stats.vm.v_page_count");
	ASSERT_GT(page_count, 0u);
	// Sparse on the host: only what is paged out takes room.
	uint64_t swap_bytes = (uint64_t)page_count * 4096 * 3;
	std::string host_swap = tmp.path + "/swap.img";
	{
		FILE *f = fopen(host_swap.c_str(), "wb");
		ASSERT_NE(f, nullptr);
		fclose(f);
		fs::resize_file(host_swap, swap_bytes);
	}
	fs::permissions(host_swap, fs::perms::all, fs::perm_options::add);
	write_file(tmp.path + "/empty", 0, 1);
	write_file(tmp.path + "/small", 511, 2);
	fs::create_directories(tmp.path + "/dir");
	nfs_server srv{p, tmp.path};
	ASSERT_TRUE(srv.ok());

	// The program's console is open before the mount hides the root's.
	ASSERT_TRUE(wait_until(120000, [&] { return p.k->console().find("swapper: waiting") != std::string::npos; }))
		<< tail_of(p.k->console(), 20);
	// A file of the local root: swap goes on its disk, not in it.
	EXPECT_EQ(d.call_path(CALL_swapon, "/usr/tests/swapper"), SYS_ENOTBLK);
	// Over datagrams: paging over a stream makes little headway (docs/status.md).
	ASSERT_EQ(d.mount_nfs(unhex(srv.rootfh), SOCK_DGRAM_, 0), 0) << slurp(p.console);

	struct refusal {
		const char *path;
		int error;
	} refusals[] = {
		{"/empty", SYS_ENXIO},       // no block of 512 bytes
		{"/small", SYS_ENXIO},
		{"/dir", SYS_ENOTBLK},       // no regular file
		{"/missing", SYS_ENOENT},
	};
	for (const refusal &r : refusals)
		EXPECT_EQ(d.call_path(CALL_swapon, ROOT + r.path), r.error) << r.path;
	EXPECT_EQ(d.call_path(CALL_swapoff, ROOT + "/small"), SYS_EINVAL);
	EXPECT_EQ(sysctl_int(d.c, "vm.nswapdev"), 0);

	nfsstats_rec before = nfsstats(d.c);
	ASSERT_EQ(d.call_path(CALL_swapon, ROOT + "/swap.img"), 0) << tail_of(p.k->console(), 20);
	EXPECT_EQ(d.call_path(CALL_swapon, ROOT + "/swap.img"), SYS_EBUSY);
	EXPECT_EQ(sysctl_int(d.c, "vm.nswapdev"), 1);

	// Four children of half the board each.
	int wrong = 0;
	std::map<int, int> pids;
	EXPECT_TRUE(wait_until(900000, [&] { return (pids = children_ready(p.k->console(), &wrong)).size() == 4; }))
		<< tail_of(p.k->console(), 30);
	ASSERT_EQ(pids.size(), 4u);
	EXPECT_EQ(wrong, 0);
	EXPECT_GT(sysctl_int(d.c, "vm.stats.vm.v_swappgsout"), 0);
	EXPECT_GT(sysctl_int(d.c, "vm.stats.vm.v_swappgsin"), 0);
	EXPECT_GT(sysctl_int(d.c, "vm.cur_swap_used"), 0);
	// The pages went to the server's file with WRITE and came back with READ.
	nfsstats_rec after = nfsstats(d.c);
	EXPECT_GT(after.c[NFSSTATS_RPCCNT + 7], before.c[NFSSTATS_RPCCNT + 7]) << "no WRITE";
	EXPECT_GT(after.c[NFSSTATS_RPCCNT + 6], before.c[NFSSTATS_RPCCNT + 6]) << "no READ";
	EXPECT_TRUE(written_to(host_swap));

	// The file holds more than memory could.
	EXPECT_EQ(d.call_path(CALL_swapoff, ROOT + "/swap.img"), SYS_ENOMEM);
	EXPECT_EQ(sysctl_int(d.c, "vm.nswapdev"), 1);

	// Three children go; the last one's pages all come back into memory.
	for (int child = 1; child < 4; child++)
		EXPECT_EQ(d.c.call(CALL_kill, {arg::value_of((uint32_t)pids[child]), arg::value_of(SYS_SIGKILL)}).error, 0);
	int off = -1;
	EXPECT_TRUE(wait_until(900000, [&] { return (off = d.call_path(CALL_swapoff, ROOT + "/swap.img")) != SYS_ENOMEM; }));
	EXPECT_EQ(off, 0) << tail_of(p.k->console(), 20);
	EXPECT_EQ(sysctl_int(d.c, "vm.nswapdev"), 0);
	EXPECT_EQ(sysctl_int(d.c, "vm.cur_swap_used"), 0);
	// Swapoff let the file go: it swaps on again, and off.
	EXPECT_EQ(d.call_path(CALL_swapoff, ROOT + "/swap.img"), SYS_EINVAL);
	EXPECT_EQ(d.call_path(CALL_swapon, ROOT + "/swap.img"), 0) << tail_of(p.k->console(), 30);
	EXPECT_EQ(sysctl_int(d.c, "vm.nswapdev"), 1);
	EXPECT_EQ(d.call_path(CALL_swapoff, ROOT + "/swap.img"), 0);
	EXPECT_EQ(sysctl_int(d.c, "vm.nswapdev"), 0);
	// The last child's pages were all in memory: they read back as written.
	EXPECT_EQ(d.c.call(CALL_kill, {arg::value_of((uint32_t)pids[0]), arg::value_of(SYS_SIGUSR1)}).error, 0);
	EXPECT_TRUE(wait_until(900000, [&] { return p.k->console().find("swapper: ok") != std::string::npos; }))
		<< tail_of(p.k->console(), 30);
	EXPECT_NE(p.k->console().find("child 0: read again: 0 wrong"), std::string::npos) << tail_of(p.k->console(), 30);
}

} // namespace nfsswap_test
