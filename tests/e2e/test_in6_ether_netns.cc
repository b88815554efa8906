// IPv6 on an Ethernet port of build/kernel, against Linux in a namespace
// the test makes and removes: a new address is probed by as many
// duplicate-address solicitations as "net.inet6.ip6.dad_count" says (tshark
// on Linux's end counts them), and a count above 20 is ignored without an
// error.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/e2e/inet_netns.h"

namespace {

using namespace inet_netns;

// The DAD solicitations (from ::) for target among a capture's lines.
long probes(const std::vector<std::string> &lines, const std::string &target)
{
	return std::count_if(lines.begin(), lines.end(), [&](const std::string &l) {
		return l.rfind("::\t", 0) == 0 && l.find(target) != std::string::npos;
	});
}

uint32_t dad_count(inet_peer &p)
{
	uint32_t v = 99;
	EXPECT_EQ(tnpe2e::get(p.c, "net.inet6.ip6.dad_count", v), 0);
	return v;
}

TEST(In6EtherNetns, DadProbesFollowTheCount)
{
	INET_PEER_UP(p);
	if (!netns_util::have("tshark"))
		GTEST_SKIP() << "no tshark here";
	ASSERT_EQ(p.rtsock("family add me0 0 inet6"), 0) << slurp(p.console);
	ASSERT_EQ(p.exec("ip -6 addr add 2001:db8::2/64 dev k4tap nodad"), 0);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet6.ip6.dad_count", 2), 0);
	// too many: taken without an error, the count as it was
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet6.ip6.dad_count", 21), 0);
	EXPECT_EQ(dad_count(p), 2u);
	const struct {
		uint32_t count;
		const char *addr;
	} cases[] = { { 2, "2001:db8::1" }, { 1, "2001:db8::5" } };
	for (const auto &c : cases) {
		ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet6.ip6.dad_count", c.count), 0);
		EXPECT_EQ(dad_count(p), c.count);
		netns_util::tshark_capture cap(p.ns, "k4tap",
		    "-Y 'icmpv6.type == 135' -T fields -e ipv6.src -e icmpv6.nd.ns.target_address",
		    p.tmp.path + "/dad" + std::to_string(c.count), 20);
		ASSERT_TRUE(cap.bound) << slurp(cap.err);
		ASSERT_EQ(p.rtsock(std::string("address add me0 0 inet6 ") + c.addr + "/64"), 0) << slurp(p.console);
		// the probes come a second apart after a random delay; one more
		// would have come within the few seconds after the last
		for (int i = 0; i < 1500 && probes(cap.lines(), c.addr) < 1; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		ASSERT_GE(probes(cap.lines(), c.addr), 1) << cap.text();
		std::this_thread::sleep_for(std::chrono::milliseconds(1000 * c.count + 2500));
		EXPECT_EQ(probes(cap.lines(), c.addr), (long)c.count) << cap.text();
	}
	// the address passed its probes: Linux reaches it
	EXPECT_EQ(p.exec("ping -6 -c 1 -W 2 2001:db8::5"), 0) << slurp(p.console);
}

} // namespace
