// The kernel as a router between two Linux namespaces, flooded from one
// side with frames to forward as fast as a sender can offer them, far
// beyond what it can route: it goes on forwarding, answers a ping and
// serves a daemon's routing-socket read while the flood lasts.
#include <gtest/gtest.h>

#include "tests/e2e/forward_lab.h"
#include "tests/e2e/kernel_process.h"

namespace {

using netns_util::run_out;
using netns_util::sh;

TEST(ForwardFlood, ForwardingPingAndRoutingSocketGoOnDuringAFlood)
{
	forward_lab::kernel_router lab("ffl");
	if (!lab.up()) {
		if (lab.why == "no network namespace here")
			GTEST_SKIP() << lab.why;
		FAIL() << lab.why;
	}
	std::string mac = lab.router_mac();
	ASSERT_FALSE(mac.empty()) << slurp(lab.console);

	forward_lab::frame_flood flood;
	ASSERT_TRUE(flood.start(lab, mac, 0)) << "no packet socket in the sender's namespace";
	// Forwarded frames keep arriving: B's count grows in each of three
	// looks, one after the other.
	uint64_t seen = lab.delivered();
	for (int look = 0; look < 3; look++)
		EXPECT_TRUE(wait_until(20000, [&] {
			uint64_t n = lab.delivered();
			if (n < seen + 1000)
				return false;
			seen = n;
			return true;
		}, 100)) << "look " << look;
	// Each ping may lose its request to the flood at A's device; one of
	// them is answered, by the kernel and through it.
	EXPECT_TRUE(wait_until(20000, [&] { return sh(lab.in_a("ping -c 1 -W 1 192.0.2.1")) == 0; }, 0));
	EXPECT_TRUE(wait_until(20000, [&] { return sh(lab.in_a("ping -c 1 -W 1 198.51.100.2")) == 0; }, 0));
	// A daemon's read through the system-call bridge is answered before
	// the flood ends.
	std::string unit = run_out("timeout 30 " + lab.rtsock_cmd("unit get ge-0/0/1 0"));
	EXPECT_NE(unit.find("ge-0/0/1.0"), std::string::npos) << unit;
	EXPECT_TRUE(flood.running());
	flood.stop();
	printf("flood: %.0f frames/s taken by the sender's device, %llu dropped there\n", flood.sent_pps(),
	    (unsigned long long)lab.dropped_at_a());
}

} // namespace
