// ICMP of build/kernel against Linux in a namespace the test makes and
// removes (the fixture of inet_netns.h): the errors the kernel sends for
// packets it cannot deliver or forward, byte for byte and as tshark
// decodes them, the packets that never get one, the token bucket over a
// flood, the requests it answers and the errors it takes in.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/e2e/inet_netns.h"

namespace {

using namespace inet_netns;

// The statistics once the word has moved from before (or after 5 s).
icmpstat_t moved_stats(inet_peer &p, const icmpstat_t &before, int word)
{
	icmpstat_t after = {};
	for (int i = 0; i < 500; i++) {
		after = p.stats<icmpstat_t>("net.inet.icmp.stats");
		if (after.c[word] != before.c[word])
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	return after;
}

// tshark decodes every frame of the capture as ICMP, none malformed or
// with a warning or error.
void expect_clean_decode(const std::string &pcap, int frames)
{
	if (!have("tshark"))
		return;
	std::string types = run_out("tshark -r " + pcap + " -T fields -e icmp.type");
	EXPECT_EQ((int)std::count(types.begin(), types.end(), '\n') + (types.empty() ? 0 : 1), frames) << types;
	std::string bad = run_out("tshark -r " + pcap + " -Y '_ws.malformed or _ws.expert.severity >= 0x600000'");
	EXPECT_EQ(bad, "");
}

struct error_case {
	const char *name;   // a case of icmp_peer.py's probe
	const char *want;   // type and code, or none
	int counter;        // a counter that moves by one for it, or -1
};

// Every case's packet, back to back; the error that quotes each (or none),
// the counters, and tshark's reading of the errors.
void run_error_cases(const error_case *cases, size_t n)
{
	INET_PEER_UP(p);
	ASSERT_EQ(p.rtsock("route add 198.51.100.0/24 gateway 192.0.2.2"), 0);
	ASSERT_EQ(p.rtsock("route add 203.0.113.0/24 nh-type reject"), 0);
	// The bucket holds every case's error whatever the pace: the limit has
	// its own test.
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.icmp.bucketsize", 100), 0);
	std::string mac = p.resolved_kernel_mac();
	ASSERT_NE(mac, "") << slurp(p.console);
	std::string pcap = p.tmp.path + "/errors.pcap";
	std::string args = "probe k4tap " + mac + " " + pcap;
	uint32_t answered = 0, moved[ICMPS_NWORDS] = {};
	for (size_t i = 0; i < n; i++) {
		args += std::string(" ") + cases[i].name;
		answered += std::string(cases[i].want) != "none";
		if (cases[i].counter >= 0)
			moved[cases[i].counter]++;
	}
	auto before = p.stats<icmpstat_t>("net.inet.icmp.stats");
	std::string got = "\n" + p.peer_script("icmp_peer.py", args) + "\n";
	auto after = p.stats<icmpstat_t>("net.inet.icmp.stats");
	for (size_t i = 0; i < n; i++) {
		const error_case &ec = cases[i];
		// from the kernel's address, TTL 255, the header and 8 bytes quoted, once
		std::string want = std::string(ec.name) + " " +
		    (std::string(ec.want) == "none" ? "none" : std::string("icmp ") + ec.want + " 192.0.2.1 255 quoted 1");
		EXPECT_NE(got.find("\n" + want + "\n"), std::string::npos) << want << " in" << got;
	}
	EXPECT_EQ(after.c[ICMPS_ERROR] - before.c[ICMPS_ERROR], answered);
	for (int w = 0; w < ICMPS_NWORDS; w++) {
		if (moved[w] != 0) {
			EXPECT_EQ(after.c[w] - before.c[w], moved[w]) << "word " << w;
		}
	}
	if (answered > 0)
		expect_clean_decode(pcap, (int)answered);
	EXPECT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 1"), "replies 0") << slurp(p.console);
}

TEST(InetIcmpNetns, ErrorsForUndeliverablePackets)
{
	const error_case cases[] = {
		{ "ttl0_local", "11 0", ICMPS_OUTHIST + 11 },
		{ "ttl0_echo", "11 0", ICMPS_OUTHIST + 11 },          // an informational message may be answered
		{ "ttl0_first_frag", "11 0", ICMPS_OUTHIST + 11 },
		{ "ttl1_transit", "11 0", ICMPS_OUTHIST + 11 },
		{ "ttl0_transit", "11 0", ICMPS_OUTHIST + 11 },
		{ "reject", "3 1", ICMPS_OUTHIST + 3 },
		{ "reject_ttl1", "11 0", ICMPS_OUTHIST + 11 },
	};
	run_error_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

TEST(InetIcmpNetns, NoErrorsAboutErrorsBroadcastsOrLaterFragments)
{
	const error_case cases[] = {
		{ "ttl0_error", "none", ICMPS_OLDICMP },          // never an error about an error
		{ "ttl0_later_frag", "none", -1 },
		{ "ttl0_link_bcast", "none", -1 },
		{ "ttl0_to_group", "none", -1 },
		{ "ttl0_to_bcast", "none", -1 },
		{ "ttl0_to_subnet_bcast", "none", -1 },
		{ "ttl0_from_bcast", "none", -1 },
		{ "ttl0_from_group", "none", -1 },
	};
	run_error_cases(cases, sizeof(cases) / sizeof(cases[0]));
}

// A bucket of 3 tokens refilled by 1 a second: of 40 errors asked for back
// to back, at most 3 and one a second of sending go out; every other one
// is counted as suppressed. A rate of 0 written stores the default.
TEST(InetIcmpNetns, FloodOfErrorsRateLimited)
{
	INET_PEER_UP(p);
	std::string mac = p.resolved_kernel_mac();
	ASSERT_NE(mac, "") << slurp(p.console);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.icmp.tokenrate", 1), 0);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.icmp.bucketsize", 3), 0);
	auto before = p.stats<icmpstat_t>("net.inet.icmp.stats");
	const int n = 40;
	std::string got = p.peer_script("icmp_peer.py", "flood k4tap " + mac + " " + std::to_string(n));
	unsigned answers = 0, took = 0;
	ASSERT_EQ(sscanf(got.c_str(), "answers %u took %u", &answers, &took), 2) << got;
	auto after = p.stats<icmpstat_t>("net.inet.icmp.stats");
	uint32_t sent = after.c[ICMPS_ERROR] - before.c[ICMPS_ERROR];
	uint32_t suppressed = after.c[ICMPS_OVERRATE] - before.c[ICMPS_OVERRATE];
	EXPECT_EQ(sent + suppressed, (uint32_t)n);
	EXPECT_GE(sent, 1u);
	EXPECT_LE(sent, 3u + took + 3u) << "took " << took << " s";
	EXPECT_LE(answers, sent);
	EXPECT_GE(answers, 1u);

	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.icmp.tokenrate", 0), 0);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.icmp.bucketsize", 0), 0);
	uint32_t rate = 0, bucket = 0;
	EXPECT_EQ(tnpe2e::get(p.c, "net.inet.icmp.tokenrate", rate), 0);
	EXPECT_EQ(tnpe2e::get(p.c, "net.inet.icmp.bucketsize", bucket), 0);
	EXPECT_EQ(rate, 1000u);
	EXPECT_EQ(bucket, 5u);
}

// Timestamp requests are answered with both times set; address-mask
// requests only once the switch is on and when long enough for a mask.
TEST(InetIcmpNetns, TimestampAndMaskRequests)
{
	INET_PEER_UP(p);
	std::string mac = p.resolved_kernel_mac();
	ASSERT_NE(mac, "") << slurp(p.console);
	std::string ts = p.peer_script("icmp_peer.py", "request k4tap " + mac + " 192.0.2.1 13 20");
	ASSERT_EQ(ts.rfind("reply 14 192.0.2.1 192.0.2.2 64 ", 0), 0u) << ts;
	std::string times = ts.substr(ts.rfind(' ') + 1);
	ASSERT_EQ(times.size(), 24u);
	EXPECT_EQ(times.substr(0, 8), "00000000");            // the originate time as sent
	EXPECT_EQ(times.substr(8, 8), times.substr(16, 8));   // receive and transmit the same
	// The mask reply goes to the limited broadcast, which this kernel's
	// output does not send yet: the replies are seen in the counters.
	struct mask_case {
		int maskrepl;
		const char *len;
		uint32_t replies;
	} masks[] = { { 0, "12", 0 }, { 1, "12", 1 }, { 1, "8", 0 } };
	for (const mask_case &mc : masks) {
		ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.icmp.maskrepl", (uint32_t)mc.maskrepl), 0);
		auto before = p.stats<icmpstat_t>("net.inet.icmp.stats");
		p.peer_script("icmp_peer.py", std::string("request k4tap ") + mac + " 192.0.2.1 17 " + mc.len + " 0");
		icmpstat_t after = moved_stats(p, before, ICMPS_INHIST + 17);
		EXPECT_EQ(after.c[ICMPS_INHIST + 17] - before.c[ICMPS_INHIST + 17], 1u) << mc.maskrepl << " " << mc.len;
		EXPECT_EQ(after.c[ICMPS_OUTHIST + 18] - before.c[ICMPS_OUTHIST + 18], mc.replies) << mc.maskrepl << " " << mc.len;
	}
}

// Errors from Linux about the kernel's packets: counted by type, bad codes
// under their own counter, none answered; a need-fragment is taken in and
// the kernel keeps answering.
TEST(InetIcmpNetns, ErrorsReceivedCounted)
{
	INET_PEER_UP(p);
	std::string mac = p.resolved_kernel_mac();
	ASSERT_NE(mac, "") << slurp(p.console);
	struct in_case {
		const char *spec;   // type:code:second word
		int counter;
	};
	const in_case cases[] = {
		{ "3:4:000005dc", ICMPS_INHIST + 3 },    // need-fragment, next-hop MTU 1500
		{ "3:16:00000000", ICMPS_BADCODE },  // no such unreachable code (counted as type 3 too)
		{ "11:0:00000000", ICMPS_INHIST + 11 },
		{ "11:2:00000000", ICMPS_BADCODE },  // (and as type 11)
		{ "12:0:14000000", ICMPS_INHIST + 12 },
		{ "4:0:00000000", ICMPS_INHIST + 4 },
		{ "5:1:c0000202", ICMPS_INHIST + 5 },    // redirect, ignored while forwarding
		{ "40:0:00000000", ICMPS_INHIST + 40 },
	};
	uint32_t want[ICMPS_NWORDS] = {};
	std::string args = "icmp k4tap " + mac;
	for (const in_case &ic : cases) {
		args += std::string(" ") + ic.spec;
		want[ic.counter]++;
	}
	want[ICMPS_INHIST + 3]++;
	want[ICMPS_INHIST + 11]++;
	auto before = p.stats<icmpstat_t>("net.inet.icmp.stats");
	ASSERT_EQ(p.peer_script("icmp_peer.py", args), "sent");
	icmpstat_t after = moved_stats(p, before, ICMPS_INHIST + 40);
	for (int w = 0; w < ICMPS_NWORDS; w++) {
		if (want[w] != 0) {
			EXPECT_EQ(after.c[w] - before.c[w], want[w]) << "word " << w;
		}
	}
	EXPECT_EQ(after.c[ICMPS_ERROR], before.c[ICMPS_ERROR]) << "no error about an error";
	EXPECT_EQ(after.c[ICMPS_BADLEN], before.c[ICMPS_BADLEN]);
	EXPECT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 1"), "replies 0") << slurp(p.console);
}

// A redirect from the gateway of the route it corrects makes a host route
// only while the system does not forward and redirects are not dropped.
TEST(InetIcmpNetns, RedirectAppliedWhenNotForwarding)
{
	INET_PEER_UP(p);
	ASSERT_EQ(p.rtsock("route add 198.51.100.0/24 gateway 192.0.2.2"), 0);
	std::string mac = p.resolved_kernel_mac();
	ASSERT_NE(mac, "") << slurp(p.console);
	const std::string redirect = "icmp k4tap " + mac + " 5:1:c0000209";   // to 192.0.2.9
	struct {
		int forwarding, drop;
		bool host_route;
	} cases[] = { { 1, 0, false }, { 0, 1, false }, { 0, 0, true } };
	for (auto &c : cases) {
		ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.ip.forwarding", (uint32_t)c.forwarding), 0);
		ASSERT_EQ(tnpe2e::set_u32(p.c, "net.inet.icmp.drop_redirect", (uint32_t)c.drop), 0);
		auto before = p.stats<icmpstat_t>("net.inet.icmp.stats");
		ASSERT_EQ(p.peer_script("icmp_peer.py", redirect), "sent");
		moved_stats(p, before, ICMPS_INHIST + 5);
		bool have = p.rtsock("route get 198.51.100.7/32 rt-type 3") == 0;
		EXPECT_EQ(have, c.host_route) << c.forwarding << " " << c.drop;
	}
}

} // namespace
