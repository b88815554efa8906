// The kernel as a router between two Linux namespaces, flooded from one
// side with frames to forward as fast as a sender can offer them, far
// beyond what it can route: it goes on forwarding, answers a ping and
// serves a daemon's routing-socket read while the flood lasts, and what it
// cannot take stays in its controller: a frame it took in goes out.
#include <gtest/gtest.h>

#include "tests/e2e/forward_lab.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using netns_util::run_out;
using netns_util::sh;

// Frames both controllers took in, sent out and dropped on the way out
// (hw.simeth.stats: per controller in, dropped in, bad in, out, dropped out).
struct controller_totals {
	uint64_t in = 0, out = 0, out_dropped = 0;
	bool operator==(const controller_totals &) const = default;
};

controller_totals totals(libsyscall::conn &c)
{
	uint64_t v[2 * 5] = {};
	EXPECT_EQ(tnpe2e::get(c, "hw.simeth.stats", v), 0);
	controller_totals t;
	for (int i = 0; i < 2; i++) {
		t.in += v[i * 5];
		t.out += v[i * 5 + 3];
		t.out_dropped += v[i * 5 + 4];
	}
	return t;
}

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

	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(lab.sock, err)) << err;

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
	// A's device drops what the kernel does not take in time, pings and
	// flood alike, so a request gets in with the share of A's frames the
	// kernel takes (a tenth under the sanitizers on a loaded host): a run
	// of requests 10 ms apart, any of them answered, by the kernel and
	// through it.
	EXPECT_TRUE(wait_until(20000, [&] { return sh(lab.in_a("ping -q -i 0.01 -w 3 192.0.2.1")) == 0; }, 0));
	EXPECT_TRUE(wait_until(20000, [&] { return sh(lab.in_a("ping -q -i 0.01 -w 3 198.51.100.2")) == 0; }, 0));
	// A daemon's read through the system-call bridge is answered before
	// the flood ends.
	std::string unit = run_out("timeout 30 " + lab.rtsock_cmd("unit get ge-0/0/1 0"));
	EXPECT_NE(unit.find("ge-0/0/1.0"), std::string::npos) << unit;
	EXPECT_TRUE(flood.running());
	flood.stop();
	printf("flood: %.0f frames/s taken by the sender's device, %llu dropped there\n", flood.sent_pps(),
	    (unsigned long long)lab.dropped_at_a());
	// Once the controllers' queues are empty, the frames the kernel took
	// in have gone out (or were dropped on the way out, counted): but for
	// the few it answers nothing to (neighbours' answers), none was lost
	// on its own queues after it had paid for its input.
	controller_totals t = totals(c), before;
	EXPECT_TRUE(wait_until(10000, [&] {
		before = t;
		std::this_thread::sleep_for(std::chrono::milliseconds(200));
		t = totals(c);
		return t == before;
	}));
	printf("controllers: %llu frames in, %llu out, %llu dropped out\n", (unsigned long long)t.in,
	    (unsigned long long)t.out, (unsigned long long)t.out_dropped);
	ASSERT_GT(t.in, 0u);
	EXPECT_LT((t.in - std::min(t.in, t.out + t.out_dropped)) * 100, t.in)
	    << t.in << " in, " << t.out << " out, " << t.out_dropped << " dropped out";
}

} // namespace
