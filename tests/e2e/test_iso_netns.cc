// ES-IS and IS-IS on build/kernel: a daemon of the test userland holds an
// IS-IS socket while scapy, on the TAP of ge-0/0/1, sends IS-IS hellos in
// 802.3 frames with LLC FE FE 03; once the unit has its ISO family, the
// daemon gets the PDU with the unit and the sender's MAC, and its answer
// leaves the port to the all-level-1-IS group with the port's MAC as
// source, the 802.3 length and LLC in front.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/inet_netns.h"

namespace iso_netns_test {

using netns_util::run_out;

const char *ISO_SCAPY_PYTHON = "/usr/bin/python3";
const char *IIH = "831b01000f01000001030200" "1e0040400102030405060708090a0b";

bool iso_have_scapy()
{
	return system((std::string(ISO_SCAPY_PYTHON) + " -c 'import scapy.all' 2>/dev/null").c_str()) == 0;
}

bool iso_have_usr() { return access((std::string(BUILD_DIR) + "/usr/tests/isosock").c_str(), R_OK) == 0; }

struct iso_lab : netns_util::netns_kernel {
	iso_lab() : netns_kernel("iso-e2e")
	{
		if (ns_ok)
			start(KERNEL_BIN, {"--ether", "ge-0/0/1=tap:is1", "--env", "init_path=/usr/tests/isosock"});
	}
	std::string rtsock(const std::string &args) const
	{
		return run_out("(" + std::string(BUILD_DIR) + "/tools/rtsock --socket " + sock + " " + args +
		    " 2>&1; echo rc=$?)");
	}
	std::string peer(const std::string &args) const
	{
		std::string o = run_out("ip netns exec " + ns + " " + ISO_SCAPY_PYTHON + " " + SOURCE_DIR +
		    "/tests/e2e/peer/iso_peer.py " + args + " 2>/dev/null");
		while (!o.empty() && (o.back() == '\n' || o.back() == ' '))
			o.pop_back();
		size_t nl = o.rfind('\n');
		return nl == std::string::npos ? o : o.substr(nl + 1);
	}
};

TEST(IsoNetns, IsisHelloReachesTheDaemonAndItsAnswerLeavesThePort)
{
	if (!iso_have_scapy())
		GTEST_SKIP() << "no scapy here";
	if (!iso_have_usr())
		GTEST_SKIP() << "usr/ not built";
	iso_lab lab;
	if (!lab.ns_ok)
		GTEST_SKIP() << "no network namespace here";
	ASSERT_TRUE(lab.c.connected()) << slurp(lab.console);
	ASSERT_EQ(lab.space.exec("ip link set is1 up"), 0);
	ASSERT_TRUE(wait_until(60000, [&] { return slurp(lab.console).find("an IS-IS socket: ok") != std::string::npos; }))
	    << slurp(lab.console);
	std::string o = lab.rtsock("family add ge-0/0/1 0 7");
	ASSERT_NE(o.find("rc=0"), std::string::npos) << o;
	std::string r = lab.peer(std::string("is1 30 ") + IIH);
	ASSERT_EQ(r.rfind("reply ", 0), 0u) << r << "\n" << slurp(lab.console);
	std::string f = r.substr(6);
	std::string want_pdu = std::string(IIH).substr(0, std::string(IIH).size() - 2) + "a5";
	EXPECT_EQ(f.substr(0, 12), "0180c2000014");
	// the port's own station address: unicast, not zero (the peer drops its own frames)
	const std::string src = f.substr(12, 12);
	EXPECT_NE(src, "000000000000");
	EXPECT_EQ(std::stoul(src.substr(0, 2), nullptr, 16) & 1, 0u) << src;
	char len[17];
	snprintf(len, sizeof(len), "%04zx", want_pdu.size() / 2 + 3);
	EXPECT_EQ(f.substr(24, 4), len);
	EXPECT_EQ(f.substr(28, 6), "fefe03");
	EXPECT_EQ(f.substr(34), want_pdu);
	ASSERT_TRUE(wait_until(20000, [&] { return slurp(lab.console).find("\nisosock: ") != std::string::npos; }))
	    << slurp(lab.console);
	const std::string con = slurp(lab.console);
	for (const char *line : {"a CLNP datagram socket: ok", "an IS-IS PDU received: ok",
		     "with the unit and the sender's link address: ok", "the answer sent: ok", "to unit 0: refused: ok",
		     "isosock: ok"})
		EXPECT_NE(con.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << con;
}

} // namespace iso_netns_test
