// The routing engine's identity as an operator sees it: build/kernel booted
// on each board id, questioned with build/tools/sysctl over its bridge
// socket.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/e2e/kernel_process.h"

namespace {

const std::string SYSCTL_TOOL = std::string(BUILD_DIR) + "/tools/sysctl";

// One booted kernel with a socket in a directory of its own; halted with
// Ctrl-C when the test is done.
class booted_kernel {
public:
	explicit booted_kernel(const std::vector<std::string> &extra) : k_(KERNEL_BIN, extra) {}

	// build/tools/sysctl with these arguments, retried while the kernel is
	// still booting; stdout and stderr together, and the exit status.
	std::pair<int, std::string> sysctl(const std::string &args)
	{
		std::pair<int, std::string> r;
		wait_until(10000, [&] {
			r = run(SYSCTL_TOOL + " --socket '" + k_.sock + "' " + args + " 2>&1");
			return r.second.find("cannot reach the kernel") == std::string::npos;
		});
		return r;
	}

private:
	static std::pair<int, std::string> run(const std::string &cmd)
	{
		std::string out;
		FILE *f = popen(cmd.c_str(), "r");
		if (f == nullptr)
			return {-1, out};
		char buf[4096];
		size_t n;
		while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
			out.append(buf, n);
		int st = pclose(f);
		return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
	}

	kernel_session k_;
};

std::vector<std::string> lines_of(const std::string &s)
{
	std::vector<std::string> v;
	std::istringstream in(s);
	for (std::string l; std::getline(in, l);)
		v.push_back(l);
	return v;
}

bool has_line(const std::vector<std::string> &lines, const std::string &l)
{
	for (const auto &x : lines)
		if (x == l)
			return true;
	return false;
}

} // namespace

TEST(PlatformE2E, SysctlListsReSubtree)
{
	booted_kernel k({});
	auto [status, out] = k.sysctl("hw.re");
	ASSERT_EQ(status, 0) << out;
	std::vector<std::string> lines = lines_of(out);
	EXPECT_GT(lines.size(), 60u);
	// VKS 1's backup pointer is refused by rule on an engine not master of it
	const std::string refused = "sysctl: hw.re.slave_peer_next_ifs_vks_local: Operation not permitted";
	for (const auto &l : lines) {
		if (l != refused) {
			EXPECT_EQ(l.rfind("hw.re.", 0), 0u) << l;
		}
	}
	static const char *const expected[] = {
		"hw.re.type: 67", "hw.re.name: RE-ZT1100-24T-4G", "hw.re.model: CORVANT", "hw.re.mgmt_ifd_name: me0",
		"hw.re.slotid: 0", "hw.re.failover: 0", "hw.re.mc_vc_mid: -1", "hw.re.bfd.batch: 1000",
		"hw.re.bfd.pps: 5000", "hw.re.dualroot.enabled: 0", "hw.re.loaderversion: unknown",
		"hw.re.kmirrord_live_core_min_space: 0", "hw.re.disk_inactivity_timer: 10",
	};
	for (const char *e : expected)
		EXPECT_TRUE(has_line(lines, e)) << e << "\n" << out;
}

struct board_row {
	const char *board;
	const char *re_type;
	const char *re_name;
	const char *model;
	const char *fpc_slots;
};

// Every board id the loader can report, booted, answers with its own
// identity.
TEST(PlatformE2E, EveryBoardIdentifies)
{
	static const board_row rows[] = {
		{"534", "70", "RE-ZT1100-48P-4G", "zt1100-48p-4g", "4"},
		{"535", "69", "RE-ZT1100-48T-4G", "zt1100-48t-4g", "4"},
		{"536", "68", "RE-ZT1100-24P-4G", "zt1100-24p-4g", "4"},
		{"537", "67", "RE-ZT1100-24T-4G", "zt1100-24t-4g", "4"},
		{"54d", "122", "RE-ZT1100-C-12T-2G", "zt1100-c-12t-2g", "4"},
		{"54e", "123", "RE-ZT1100-C-12P-2G", "zt1100-c-12p-2g", "4"},
		{"550", "121", "RE-ZT1100-24T-DC-4G", "zt1100-24t-dc-4g", "4"},
		{"9eb", "118", "RE-ZT1400-48P", "zt1400-48p", "16"},
		{"9ec", "117", "RE-ZT1400-48T", "zt1400-48t", "16"},
		{"9ed", "116", "RE-ZT1400-24P", "zt1400-24p", "16"},
		{"9ee", "115", "RE-ZT1400-24T", "zt1400-24t", "16"},
		{"9ef", "120", "RE-ZT1400-48-BF", "zt1400-48t-bf", "16"},
		{"9f0", "119", "RE-ZT1400-24-DC", "zt1400-24t-dc", "16"},
	};
	// Booted four at a time: the machine is shared.
	for (size_t base = 0; base < sizeof(rows) / sizeof(rows[0]); base += 4) {
		std::vector<std::unique_ptr<booted_kernel>> kernels;
		size_t end = std::min(base + 4, sizeof(rows) / sizeof(rows[0]));
		for (size_t i = base; i < end; i++)
			kernels.push_back(std::make_unique<booted_kernel>(std::vector<std::string>{"--board", rows[i].board}));
		for (size_t i = base; i < end; i++) {
			const board_row &r = rows[i];
			auto [status, out] = kernels[i - base]->sysctl(
			    "-n hw.re.type hw.re.name hw.product.model hw.product.chassis_max_fpc_slots "
			    "hw.product.router_max_fpc_slots");
			EXPECT_EQ(status, 0) << r.board << ": " << out;
			std::string want = std::string(r.re_type) + "\n" + r.re_name + "\n" + r.model + "\n" + r.fpc_slots +
			    "\n" + r.fpc_slots + "\n";
			EXPECT_EQ(out, want) << r.board;
		}
	}
}

TEST(PlatformE2E, LoaderIdentityAndChassisSerialId)
{
	booted_kernel k({"--board", "9eb", "--env", "hw.chassis.serialid=SN0099", "--env", "hw.board.reset=10"});
	auto [status, out] = k.sysctl("-n hw.re.serialid hw.re.reboot_reason");
	EXPECT_EQ(status, 0) << out;
	EXPECT_EQ(out, "SN0099\n1\n");
	// Nothing recorded yet; then the chassis manager records it.
	auto r = k.sysctl("hw.chassis.serialid");
	EXPECT_NE(r.first, 0);
	EXPECT_NE(r.second.find("No such file or directory"), std::string::npos) << r.second;
	r = k.sysctl("hw.chassis.serialid=CH-42");
	EXPECT_EQ(r.first, 0) << r.second;
	r = k.sysctl("-n hw.chassis.serialid");
	EXPECT_EQ(r.second, "CH-42\n");
}
