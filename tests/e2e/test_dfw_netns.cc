// The kernel firewall on build/kernel, Linux in a namespace on me0's TAP:
// a program assembled here is loaded in chunks through build/tools/rtsock
// and bound as the input filter of me0's inet (and inet6) family. Its terms
// discard ICMP echo from Linux (each one counted), answer TCP with a reset
// and UDP with an unreachable of code 13 (tshark decodes both); the rest
// passes. Broken loads are refused with the errors a daemon is told.
// Skipped where namespaces cannot be made.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/e2e/inet_netns.h"
#include "tools/dfwasm/dfw_asm.h"

namespace {

using namespace inet_netns;
using namespace dfwasm;

// ICMP echo requests from src discarded and counted ("echo"); TCP rejected
// with a reset, UDP with the code given; the rest accepted ("rest").
void host_filter(struct program *p, bool v6, uint8_t udp_code)
{
	init(p, v6 ? DPH_PROTO_INET6 : DPH_PROTO_INET, 0, v6 ? "host-in6" : "host-in");
	uint32_t echo = counter(p, "echo"), rest = counter(p, "rest");
	int discard = (int)action(p, act(DPA_DISCARD, 0, DPA_COUNT | DPA_LOG, echo));
	int reset = (int)action(p, act(DPA_REJECT, 255, DPA_LOG));
	int unreach = (int)action(p, act(DPA_REJECT, udp_code));
	int accept = (int)action(p, act(DPA_ACCEPT, 0, DPA_COUNT, rest));
	term_begin(p);
	if (v6) {
		eq8(p, V6_NXT, 58);
		eq8(p, V6_L4, 128);
		eq32(p, V6_SRC, 0x20010db8);
		eq32(p, V6_SRC + 12, 2);
	} else {
		eq8(p, V4_PROTO, 1);
		eq8(p, V4_L4, 8);
		eq32(p, V4_SRC, 0xc0000202);   // 192.0.2.2
	}
	term_end(p, discard);
	term_begin(p);
	eq8(p, v6 ? V6_NXT : V4_PROTO, 6);
	term_end(p, reset);
	term_begin(p);
	eq8(p, v6 ? V6_NXT : V4_PROTO, 17);
	term_end(p, unreach);
	term_begin(p);
	term_end(p, accept);
}

std::string write_image(const inet_peer &p, const struct program &prog, const std::string &name)
{
	std::vector<uint8_t> b(image_size(&prog));
	if (build(&prog, b.data(), (uint32_t)b.size()) == 0)
		return "";
	std::string path = p.tmp.path + "/" + name;
	FILE *f = fopen(path.c_str(), "wb");
	if (f == nullptr)
		return "";
	fwrite(b.data(), 1, b.size(), f);
	fclose(f);
	return path;
}

// The packets of a counter of the installed filter ("-1" when not shown).
long counter_of(inet_peer &p, uint32_t index, const std::string &name)
{
	std::string o = p.rtsock_out("filter get index " + std::to_string(index) + " whole");
	size_t at = o.find("counter " + name + ":");
	return at == std::string::npos ? -1 : strtol(o.c_str() + at + 9 + name.size(), nullptr, 10);
}

struct program prog;

} // namespace

TEST(DfwNetns, InputFilterDiscardsRejectsAndCounts)
{
	INET_PEER_UP(p);
	ASSERT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 1"), "replies 0");
	host_filter(&prog, false, 13);
	std::string img = write_image(p, prog, "host-in.img");
	ASSERT_FALSE(img.empty());
	// in chunks of 100 bytes, on one socket
	std::string out = p.rtsock_out("filter load index 5 image " + img + " chunk 100");
	ASSERT_EQ(out.find("rtsock:"), std::string::npos) << out;
	out = p.rtsock_out("filter get index 5");
	EXPECT_NE(out.find("name host-in"), std::string::npos) << out;
	ASSERT_EQ(p.rtsock("family change me0 0 inet filter 1=5"), 0) << slurp(p.console);

	// Linux's echo requests go unanswered, each one counted
	EXPECT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 3 2"), "replies");
	EXPECT_TRUE(wait_until(20000, [&] { return counter_of(p, 5, "echo") >= 3; }));
	EXPECT_EQ(counter_of(p, 5, "echo"), 3);
	// the counters as the statistics message gives them, and the log
	// entries of the discards, newest first, from Linux's address
	out = p.rtsock_out("filter stats get index 5");
	EXPECT_NE(out.find("counter echo:0:3:105"), std::string::npos) << out;
	out = p.rtsock_out("filter log get index 5");
	EXPECT_NE(out.find("entries 3"), std::string::npos) << out;
	EXPECT_NE(out.find("entry 5:1:2:192.0.2.2:1:35"), std::string::npos) << out;
	EXPECT_EQ(p.rtsock("filter stats clear index 5 name echo"), 0);
	EXPECT_NE(p.rtsock_out("filter stats get index 5").find("counter echo:0:0:0"), std::string::npos);
	EXPECT_EQ(p.rtsock("filter log clear"), 0);
	EXPECT_NE(p.rtsock_out("filter log get index 5").find("entries 0"), std::string::npos);
	if (have("ping")) {
		EXPECT_NE(p.exec("ping -c 2 -W 1 192.0.2.1 >/dev/null"), 0);
	}

	tshark_capture rst(p.ns, "k4tap", "-n -f 'tcp port 23' -Y 'tcp.flags.reset == 1 && ip.src == 192.0.2.1' "
	    "-T fields -e tcp.srcport", p.tmp.path + "/rst.txt");
	tshark_capture icmp(p.ns, "k4tap", "-n -f icmp -Y 'icmp.type == 3 && ip.src == 192.0.2.1' -T fields -e icmp.code",
	    p.tmp.path + "/icmp.txt");
	EXPECT_EQ(p.peer("connect 192.0.2.1 23"), "refused");
	p.peer("udp 192.0.2.1 5000");
	if (rst.on()) {
		EXPECT_NE(rst.wait_for("23").find("23"), std::string::npos);
		EXPECT_NE(icmp.wait_for("13").find("13"), std::string::npos);
	}
	// what the filter lets pass still passes
	EXPECT_EQ(p.peer("arp k4tap 192.0.2.2 192.0.2.1").rfind("is-at ", 0), 0u);
	EXPECT_GE(counter_of(p, 5, "rest"), 0);
	// unbound, Linux is answered again
	ASSERT_EQ(p.rtsock("family change me0 0 inet"), 0);
	EXPECT_EQ(p.rtsock("filter delete index 5"), 0);
	EXPECT_EQ(p.peer("echo 192.0.2.2 192.0.2.1 1"), "replies 0");
}

TEST(DfwNetns, Inet6InputFilterDiscardsEcho)
{
	INET_PEER_UP(p);
	ASSERT_EQ(p.rtsock("family add me0 0 inet6"), 0) << slurp(p.console);
	ASSERT_EQ(p.exec("ip -6 addr add 2001:db8::2/64 dev k4tap nodad"), 0);
	ASSERT_EQ(p.rtsock("address add me0 0 inet6 2001:db8::1/64"), 0) << slurp(p.console);
	if (!have("ping"))
		GTEST_SKIP() << "no ping";
	ASSERT_TRUE(wait_until(30000, [&] { return p.exec("ping -6 -c 1 -W 1 2001:db8::1 >/dev/null") == 0; }));
	host_filter(&prog, true, 1);
	std::string img = write_image(p, prog, "host-in6.img");
	ASSERT_FALSE(img.empty());
	std::string out = p.rtsock_out("filter load index 6 family 6 image " + img + " chunk 500");
	ASSERT_EQ(out.find("rtsock:"), std::string::npos) << out;
	ASSERT_EQ(p.rtsock("family change me0 0 inet6 filter 1=6"), 0) << slurp(p.console);
	long before = counter_of(p, 6, "echo");
	EXPECT_EQ(before, 0);
	EXPECT_NE(p.exec("ping -6 -c 3 -i 0.3 -W 1 2001:db8::1 >/dev/null"), 0);
	EXPECT_TRUE(wait_until(20000, [&] { return counter_of(p, 6, "echo") >= 3; }));
	EXPECT_EQ(counter_of(p, 6, "echo"), 3);
	EXPECT_EQ(p.peer("connect 2001:db8::1 23 6"), "refused");
}

// Loads a daemon gets wrong, as the kernel answers them.
TEST(DfwNetns, BrokenLoadsRefused)
{
	INET_PEER_UP(p);
	host_filter(&prog, false, 13);
	std::string img = write_image(p, prog, "host-in.img");
	ASSERT_FALSE(img.empty());
	struct {
		const char *args;
		const char *error;
	} cases[] = {
		{ "filter load index 0 image IMG", "Invalid argument" },
		{ "filter load index 65535 image IMG", "Invalid argument" },
		{ "filter load index 7 image IMG size 343", "Message too long" },
		{ "filter load index 7 image IMG offset 100", "Invalid argument" },   // no transfer under way
		{ "filter delete index 4242", "No such file or directory" },
	};
	for (auto &c : cases) {
		std::string a = c.args;
		size_t at = a.find("IMG");
		if (at != std::string::npos)
			a.replace(at, 3, img);
		std::string out = p.rtsock_out(a);
		EXPECT_NE(out.find(c.error), std::string::npos) << a << ": " << out;
	}
	// nothing was installed
	EXPECT_NE(p.rtsock_out("filter get-next index 0").find("No such file"), std::string::npos);
}
