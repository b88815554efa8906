// Two kernels on TAP devices joined by a Linux bridge, all in a network
// namespace this test creates and removes: the TNP neighbours and echo work
// through Linux, and Linux sees the frames with Ethernet type 0x8850.
// Skipped where namespaces cannot be made (no privilege).
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>

#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;

int sh(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

struct netns {
	std::string name = "tnp-e2e-" + std::to_string(getpid());
	bool ok = false;
	netns()
	{
		ok = sh("ip netns add " + name) == 0 &&
		    sh("ip netns exec " + name + " ip link add br0 type bridge") == 0 &&
		    sh("ip netns exec " + name + " ip link set br0 up") == 0;
	}
	int exec(const std::string &cmd) const { return sh("ip netns exec " + name + " " + cmd); }
	~netns() { sh("ip netns del " + name); }
};

// Counts frames of Ethernet type 0x8850 seen on br0 for ms milliseconds,
// from a child that enters the namespace.
int count_tnp_frames(const netns &ns, int ms)
{
	int fds[2];
	if (pipe(fds) != 0)
		return -1;
	int pid = fork();
	if (pid == 0) {
		close(fds[0]);
		int nsfd = open(("/run/netns/" + ns.name).c_str(), O_RDONLY);
		int count = -1;
		if (nsfd >= 0 && setns(nsfd, CLONE_NEWNET) == 0) {
			int s = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
			sockaddr_ll sl = {};
			sl.sll_family = AF_PACKET;
			sl.sll_protocol = htons(ETH_P_ALL);
			sl.sll_ifindex = (int)if_nametoindex("br0");
			if (s >= 0 && bind(s, (sockaddr *)&sl, sizeof(sl)) == 0) {
				count = 0;
				timeval tv = {0, 100000};
				setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
				auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
				uint8_t f[2048];
				while (std::chrono::steady_clock::now() < end) {
					ssize_t n = recv(s, f, sizeof(f), 0);
					if (n >= 14 && f[12] == 0x88 && f[13] == 0x50)
						count++;
				}
			}
		}
		(void)!write(fds[1], &count, sizeof(count));
		_exit(0);
	}
	close(fds[1]);
	int count = -1;
	(void)!read(fds[0], &count, sizeof(count));
	close(fds[0]);
	waitpid(pid, nullptr, 0);
	return count;
}

bool has(const std::vector<uint32_t> &v, uint32_t a) { return std::find(v.begin(), v.end(), a) != v.end(); }

TEST(TnpNetns, TwoKernelsThroughLinux)
{
	netns ns;
	if (!ns.ok)
		GTEST_SKIP() << "no network namespace here";
	{
		pair p(KERNEL_KTESTDOM_BIN, {"tap:tnpa", "tap:tnpb"}, {"ip", "netns", "exec", ns.name});
		ASSERT_TRUE(p.up());
		ASSERT_EQ(ns.exec("ip link set tnpa master br0 up"), 0);
		ASSERT_EQ(ns.exec("ip link set tnpb master br0 up"), 0);
		ASSERT_EQ(set_u32(p.n[0].c, "debug.tnptest.config", 4), 0);
		ASSERT_EQ(set_u32(p.n[1].c, "debug.tnptest.config", 5), 0);
		bool learned = false;
		for (int i = 0; i < 300 && !learned; i++) {
			learned = has(neighbors(p.n[0].c), 5) && has(neighbors(p.n[1].c), 4);
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		EXPECT_TRUE(learned);
		ASSERT_EQ(set_u32(p.n[0].c, "debug.tnptest.echo", 5), 0);
		rx_counts r = {};
		for (int i = 0; i < 100 && r.echo_replies == 0; i++) {
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
			get(p.n[0].c, "debug.tnptest.rx", r);
		}
		EXPECT_EQ(r.echo_replies, 1u);
		// Hellos go out every second from both.
		EXPECT_GE(count_tnp_frames(ns, 2500), 2);
	}
}

} // namespace
