// LACP and the Marker responder of aggregated-Ethernet members on
// build/kernel, with scapy as the partner on the TAPs of ports ge-0/0/1
// and ge-0/0/2 (both members of ae0.0): Marker PDUs answered whatever LACP
// does and malformed ones not; with the kernel's machines, the exchange to
// collecting-distributing and the bundle following it, a partner that goes
// away (expired, then defaulted), the actor's timeout by the bundle's
// periodic rate, both ends passive, a second link whose partner key does
// not match, a partner that is the kernel itself; with the daemon's LACP,
// accepted LACPDUs reach protocol 5 without their Ethernet header and the
// daemon's own leave by the member.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sys/sys/endian.h"
#include "tests/e2e/bridge_msg.h"
#include "tests/e2e/inet_netns.h"

using namespace sysabi;
using libsyscall::arg;

namespace lacp_netns_test {

using inet_netns::bg_script;
using netns_util::run_out;
using netns_util::sh;

const char *SCAPY_PYTHON = "/usr/bin/python3";
bool have_scapy()
{
	return system((std::string(SCAPY_PYTHON) + " -c 'import scapy.contrib.lacp' 2>/dev/null").c_str()) == 0;
}

constexpr uint8_t ST_ACTIVE = 0x01, ST_SHORT = 0x02, ST_AGG = 0x04, ST_SYNC = 0x08, ST_COLL = 0x10, ST_DIST = 0x20,
		  ST_DEFAULTED = 0x40;
constexpr uint8_t CD = ST_COLL | ST_DIST;
const char *KERNEL_SYSTEM = "02:00:00:00:00:01";

// A bundle option item 113: mode and periodic rate (host order), the rest 0.
std::string lacp_item(int mode, int periodic)
{
	char head[17];
	snprintf(head, sizeof(head), "%02x%02x%02x%02x", mode & 0xff, mode >> 8, periodic & 0xff, periodic >> 8);
	return std::string("113:") + head + std::string(2 * 44, '0');
}

struct lacp_lab : netns_util::netns_kernel {
	std::string bname = "ae0";   // the bundle device
	lacp_lab() : netns_kernel("lacp-e2e")
	{
		if (ns_ok)
			start(KERNEL_BIN, {"--ether", "ge-0/0/1=tap:lt1", "--ether", "ge-0/0/2=tap:lt2"});
	}
	std::string rtsock(const std::string &args) const
	{
		return run_out("(" + std::string(BUILD_DIR) + "/tools/rtsock --socket " + sock + " " + args + " 2>&1; echo rc=$?)");
	}
	bool must(const std::string &args) const
	{
		std::string o = rtsock(args);
		EXPECT_NE(o.find("rc=0"), std::string::npos) << args << ": " << o;
		return o.find("rc=0") != std::string::npos;
	}
	bool sysctl(const std::string &set) const
	{
		return sh(std::string(BUILD_DIR) + "/tools/sysctl --socket " + sock + " " + set + " >/dev/null") == 0;
	}
	std::string peer(const std::string &args) const
	{
		std::string o = run_out("ip netns exec " + ns + " " + SCAPY_PYTHON + " " + SOURCE_DIR +
		    "/tests/e2e/peer/lacp_peer.py " + args + " 2>/dev/null");
		while (!o.empty() && (o.back() == '\n' || o.back() == ' '))
			o.pop_back();
		size_t nl = o.rfind('\n');
		return nl == std::string::npos ? o : o.substr(nl + 1);
	}
	// ae0.0 with both ports as members; kernel: LACP in the kernel's
	// machines, else in the daemon. The bundle needs one member up (a TAP
	// has no speed).
	bool bundle(bool kernel, int mode, int periodic)
	{
		if (kernel && !sysctl("net.link.ether.lacp.enable_userspace=0"))
			return false;
		if (!sysctl(std::string("net.link.ether.lacp.system_mac_address=") + KERNEL_SYSTEM) ||
		    !sysctl("net.link.ether.lacp.system_priority=7"))
			return false;
		for (const char *t : {"lt1", "lt2"})
			if (space.exec(std::string("ip link set ") + t + " up") != 0)
				return false;
		// The LACP options come with the bundle's add.
		bool ok = must("device add " + bname + " porttype 29 fpc 255 lladdr 00:00:5e:00:53:10" +
			      (mode != 0 ? " tlv " + lacp_item(mode, periodic) : std::string())) &&
		    must("unit add " + bname + " 0") && must("family add " + bname + " 0 inet") &&
		    must("device change " + bname + " min-links 1 min-bandwidth 0");
		for (const char *d : {"ge-0/0/1", "ge-0/0/2"})
			ok = ok && must(std::string("family add ") + d + " 0 45 bundle " + bname + ".0");
		return ok;
	}
	bool bundle_up() const
	{
		std::string o = rtsock("device get " + bname);
		size_t at = o.find(" flags ");
		return at != std::string::npos && (strtoul(o.c_str() + at + 7, nullptr, 0) & 1) == 0;
	}
	std::string port_mac(const char *dev) const
	{
		std::string o = rtsock(std::string("device get ") + dev);
		size_t at = o.find(" hwaddr ");
		return at == std::string::npos ? "" : o.substr(at + 8, 17);
	}
};

#define LACP_LAB_UP(lab, kernel, mode, periodic)                            \
	if (!have_scapy())                                                  \
		GTEST_SKIP() << "no scapy here";                            \
	lacp_lab lab;                                                       \
	if (!lab.ns_ok)                                                     \
		GTEST_SKIP() << "no network namespace here";                \
	ASSERT_TRUE(lab.c.connected()) << slurp(lab.console);               \
	ASSERT_TRUE(lab.bundle(kernel, mode, periodic)) << slurp(lab.console)

// The words of a peer line: "reached 0x3f 0x3d 5" ...
std::vector<std::string> words(const std::string &line)
{
	std::vector<std::string> w;
	for (size_t at = 0; at < line.size();) {
		size_t sp = line.find(' ', at);
		w.push_back(line.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
		at = sp == std::string::npos ? line.size() : sp + 1;
	}
	return w;
}
unsigned state_of(const std::string &w) { return (unsigned)strtoul(w.c_str(), nullptr, 0); }

#define LACP_LAB_SKIP(lab)                                                  \
	if (!have_scapy())                                                  \
		GTEST_SKIP() << "no scapy here";                            \
	lacp_lab lab;                                                       \
	if (!lab.ns_ok)                                                     \
		GTEST_SKIP() << "no network namespace here";                \
	ASSERT_TRUE(lab.c.connected()) << slurp(lab.console)

// Marker PDUs: a well-formed one comes back from the member's own address
// with its TLV type rewritten to a response and every other octet as sent,
// whatever LACP does (off here, and the daemon's mode); malformed ones,
// and any on a port that is no member, get no answer.
TEST(LacpNetns, MarkerResponder)
{
	LACP_LAB_UP(lab, false, 0, 0);
	const std::string mac = lab.port_mac("ge-0/0/1");
	struct {
		const char *what;
		const char *args;
		bool answered;
	} cases[] = {
		{"well formed", "marker lt1 1 16", true},
		{"information length 15", "marker lt1 1 15", false},
		{"a response TLV", "marker lt1 2 16", false},
		{"one octet too long", "marker lt1 1 16 1", false},
		{"ten octets short", "marker lt1 1 16 -10", false},
		{"only the subtype", "marker lt1 1 16 -109", false},
		{"still answered after the bad ones", "marker lt1 1 16", true},
	};
	for (const auto &k : cases) {
		std::string got = lab.peer(k.args);
		ASSERT_EQ(got.rfind("response ", 0), 0u) << k.what << ": " << got;
		std::string frame = got.substr(9);
		if (!k.answered) {
			EXPECT_EQ(frame, "none") << k.what;
			continue;
		}
		ASSERT_EQ(frame.size(), 2u * 124) << k.what << ": " << frame;
		EXPECT_EQ(frame.substr(0, 12), "0180c2000002") << k.what;
		if (!mac.empty()) {
			std::string m;
			for (char ch : mac)
				if (ch != ':')
					m += ch;
			EXPECT_EQ(frame.substr(12, 12), m) << k.what << ": the member's own address";
		}
		// type, subtype 2, version, TLV 2 (response), length 16, port 7, ...
		EXPECT_EQ(frame.substr(24, 10), "8809020102") << k.what;
		EXPECT_EQ(frame.substr(34, 2), "10") << k.what;
		EXPECT_EQ(frame.substr(36, 4), "0007") << k.what << ": the requester's port as sent";
		EXPECT_EQ(frame.substr(52, 8), "01020304") << k.what << ": the transaction as sent";
	}
	// ge-0/0/2 leaves the bundle: its Marker PDUs go unanswered.
	ASSERT_TRUE(lab.must("family delete ge-0/0/2 0 45"));
	EXPECT_EQ(lab.peer("marker lt2 1 16"), "response none");
	EXPECT_EQ(lab.peer("marker lt1 1 16").size(), 9u + 2 * 124) << "the member still answers";
}

// Kernel LACP, active with the fast rate: the partner's answers take the
// port to collecting-distributing and the bundle up; when the partner goes
// quiet the port expires, falls back to the defaulted partner and stops
// collecting, and the bundle goes down; a partner that comes back takes it
// up again.
TEST(LacpNetns, ExchangeToCollectingDistributingAndAPartnerThatGoes)
{
	LACP_LAB_UP(lab, true, 2, 2);
	ASSERT_TRUE(lab.must("family delete ge-0/0/2 0 45"));
	EXPECT_FALSE(lab.bundle_up()) << "no member collects yet";
	for (int round = 0; round < 2; round++) {
		std::vector<std::string> w = words(lab.peer("partner lt1 30 5 0x3f 0x30"));
		ASSERT_EQ(w.size(), 4u) << round;
		ASSERT_EQ(w[0], "reached") << round << ": " << w[1] << "\n" << slurp(lab.console);
		const unsigned actor = state_of(w[1]), partner = state_of(w[2]);
		EXPECT_EQ(actor, (unsigned)(ST_ACTIVE | ST_SHORT | ST_AGG | ST_SYNC | CD)) << round;
		EXPECT_EQ(partner, 0x3fu) << round << ": the partner as it described itself";
		EXPECT_TRUE(lab.bundle_up()) << round << ": " << lab.rtsock("device get ae0");
		// The partner goes quiet: what the kernel sends next ends defaulted.
		w = words(lab.peer("listen lt1 12"));
		ASSERT_EQ(w.size(), 5u);
		ASSERT_NE(w[1], "0") << "the kernel kept sending";
		const unsigned last = state_of(w[3]);
		EXPECT_TRUE(last & ST_DEFAULTED) << w[3];
		EXPECT_FALSE(last & (ST_SYNC | CD)) << w[3];
		EXPECT_EQ(w[4], "0x46") << "the administrative partner";
		EXPECT_FALSE(lab.bundle_up());
	}
}

// The bundle's periodic rate is the actor's timeout: slow leaves it out.
// A partner with the long timeout still gets the port to
// collecting-distributing.
TEST(LacpNetns, SlowRateAndLongTimeoutPartner)
{
	LACP_LAB_UP(lab, true, 2, 3);
	ASSERT_TRUE(lab.must("family delete ge-0/0/2 0 45"));
	std::vector<std::string> w = words(lab.peer("partner lt1 30 5 0x3d 0x30"));
	ASSERT_EQ(w.size(), 4u);
	ASSERT_EQ(w[0], "reached") << slurp(lab.console);
	EXPECT_EQ(state_of(w[1]), (unsigned)(ST_ACTIVE | ST_AGG | ST_SYNC | CD));
	EXPECT_EQ(w[2], "0x3d");
	EXPECT_TRUE(lab.bundle_up());
}

// Passive at both ends: the kernel never speaks first. An active partner
// gets answers, and the port collects.
TEST(LacpNetns, BothEndsPassive)
{
	LACP_LAB_UP(lab, true, 3, 2);
	ASSERT_TRUE(lab.must("family delete ge-0/0/2 0 45"));
	EXPECT_EQ(lab.peer("listen lt1 4"), "lacpdus 0 last - -");
	std::vector<std::string> w = words(lab.peer("partner lt1 6 5 0x06 0x30"));
	EXPECT_EQ(w.size() >= 1 ? w[0] : "", "timeout");
	EXPECT_EQ(w.size() >= 2 ? w[1] : "", "-") << "a passive partner heard nothing";
	w = words(lab.peer("partner lt1 30 5 0x3f 0x30"));
	ASSERT_EQ(w.size(), 4u);
	EXPECT_EQ(w[0], "reached") << slurp(lab.console);
	EXPECT_FALSE(state_of(w[1]) & ST_ACTIVE) << w[1];
}

// A partner answering on a TAP in the background for a while, stopped
// when the test is done with it.
struct held_partner {
	FILE *out = nullptr;
	long pid = -1;
	held_partner(const lacp_lab &lab, const std::string &args)
	{
		std::string cmd = "ip netns exec " + lab.ns + " sh -c 'echo $$; exec " + SCAPY_PYTHON + " " + SOURCE_DIR +
		    "/tests/e2e/peer/lacp_peer.py " + args + " 2>/dev/null'";
		out = popen(cmd.c_str(), "r");
		char line[64] = {};
		if (out != nullptr && fgets(line, sizeof(line), out) != nullptr)
			pid = strtol(line, nullptr, 10);
	}
	// A listener's first line: its socket takes frames from here on.
	bool ready()
	{
		char line[64] = {};
		return out != nullptr && fgets(line, sizeof(line), out) != nullptr && std::string(line) == "ready\n";
	}
	~held_partner()
	{
		if (pid > 0)
			kill((pid_t)pid, SIGTERM);
		if (out != nullptr)
			pclose(out);
	}
};

// Two links: the first collects with partner key 5. A second whose
// partner gives key 6 (another aggregator) stays out of sync, and so does
// one whose partner is the kernel itself (its own system and key); with
// key 5 from the first partner's system it joins.
TEST(LacpNetns, MismatchedKeyAndLoopbackStayUnselected)
{
	LACP_LAB_UP(lab, true, 2, 2);
	held_partner first(lab, "partner lt1 120 5 0x3f 0");
	ASSERT_GT(first.pid, 0);
	bool up = false;
	for (int i = 0; i < 300 && !(up = lab.bundle_up()); i++)
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
	ASSERT_TRUE(up) << "the first link collects: " << slurp(lab.console);
	struct {
		const char *what;
		std::string args;
		bool joins;
	} cases[] = {
		{"partner key 6", "partner lt2 8 6 0x3f 0x08", false},
		{"the kernel itself", std::string("partner lt2 8 0 0x3f 0x08 ") + KERNEL_SYSTEM, false},
		{"partner key 5", "partner lt2 30 5 0x3f 0x30", true},
	};
	for (const auto &k : cases) {
		std::vector<std::string> w = words(lab.peer(k.args));
		ASSERT_EQ(w.size(), 4u) << k.what;
		EXPECT_EQ(w[0], k.joins ? "reached" : "timeout") << k.what << ": " << w[1];
		ASSERT_NE(w[1], "-") << k.what << ": the kernel answered";
		if (!k.joins) {
			EXPECT_FALSE(state_of(w[1]) & (ST_SYNC | CD)) << k.what << ": " << w[1];
		}
		EXPECT_TRUE(lab.bundle_up()) << k.what << ": the first link still carries";
	}
}

// Malformed LACPDUs (wrong subtype, wrong length either way, truncated
// TLVs, an actor port of 0) change nothing and crash nothing: the exchange
// that follows still reaches collecting-distributing.
TEST(LacpNetns, MalformedLacpdusChangeNothing)
{
	LACP_LAB_UP(lab, true, 2, 2);
	ASSERT_TRUE(lab.must("family delete ge-0/0/2 0 45"));
	const std::string head = "0180c2000002000000000000" "8809";
	// A well-formed PDU from partner 02:00:00:00:00:aa port 1 key 5, all
	// bits set but Expired and Defaulted.
	const std::string pdu = "0101" "0114" "0001" "0200000000aa" "0005" "0001" "0001" "3f" "000000"
				"0214" + std::string(36, '0') + "0310" + std::string(28, '0') + "0000" +
	    std::string(100, '0');
	ASSERT_EQ(pdu.size(), 2u * 110);
	const std::vector<std::string> bad = {
		head + "05" + pdu.substr(2),                      // subtype 5
		head + pdu + "00",                                // 125 octets
		head + pdu.substr(0, 2 * 50),                     // cut inside the collector TLV
		head + pdu.substr(0, 2 * 3),                      // cut inside the actor TLV
		head + "01",                                      // the subtype alone
		head + pdu.substr(0, 32) + "0000" + pdu.substr(36),   // actor port 0
		head + "0102" + pdu.substr(4),                    // version 2: the machines take it
	};
	ASSERT_TRUE(lab.sysctl("kern.configured_log_level=7"));
	for (const std::string &f : bad)
		EXPECT_EQ(lab.peer("send lt1 " + f), "sent");
	std::vector<std::string> w = words(lab.peer("partner lt1 30 5 0x3f 0x30"));
	ASSERT_EQ(w.size(), 4u);
	EXPECT_EQ(w[0], "reached") << slurp(lab.console);
	EXPECT_NE(slurp(lab.console).find("received pdu - length mismatch for lacp : len 125, pdu 124"),
	    std::string::npos);
}

// The daemon's LACP: accepted LACPDUs reach protocol 5 with their
// Ethernet header gone, malformed ones do not; the daemon's own frame
// leaves by the member its record names.
TEST(LacpNetns, DaemonLacpOverRawInterfaceSockets)
{
	LACP_LAB_UP(lab, false, 2, 2);
	libsyscall::result r =
	    lab.c.call(CALL_socket, {arg::value_of(SYS_AF_RAWIF), arg::value_of(SYS_SOCK_RAW), arg::value_of(5)});
	ASSERT_EQ(r.error, 0);
	const uint32_t s = r.rv0;
	auto next_pdu = [&](std::string *data, std::vector<uint8_t> *control) {
		int e = SYS_EAGAIN;
		for (int i = 0; i < 1000 && e == SYS_EAGAIN; i++) {
			e = bridge_msg::recvmsg(lab.c, s, data, control, SYS_MSG_DONTWAIT, 256, 256);
			if (e == SYS_EAGAIN)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return e;
	};
	// Malformed first: a 125-octet PDU and a wrong subtype never arrive.
	const std::string head = "0180c2000002000000000000" "8809";
	const std::string pdu = "0101" "0114" "0001" "0200000000aa" "0005" "0001" "0001" "3f" "000000"
				"0214" + std::string(36, '0') + "0310" + std::string(28, '0') + "0000" +
	    std::string(100, '0');
	EXPECT_EQ(lab.peer("send lt1 " + head + pdu + "00"), "sent");
	EXPECT_EQ(lab.peer("send lt1 " + head + "07" + pdu.substr(2)), "sent");
	EXPECT_EQ(lab.peer("send lt1 " + head + pdu), "sent");
	std::string data;
	std::vector<uint8_t> control;
	ASSERT_EQ(next_pdu(&data, &control), 0) << slurp(lab.console);
	ASSERT_EQ(data.size(), 110u) << "the PDU alone";
	EXPECT_EQ((uint8_t)data[0], 1);
	EXPECT_EQ((uint8_t)data[11], 0xaa) << "the actor system as sent";
	ASSERT_GE(control.size(), 20u);
	const uint32_t idx = le32dec(control.data() + 12);
	EXPECT_EQ(next_pdu(&data, &control), SYS_EAGAIN) << "only the well-formed PDU came up";

	// The daemon's LACPDU leaves by the member.
	held_partner cap(lab, "listen lt1 8");
	ASSERT_TRUE(cap.ready());
	std::vector<uint8_t> out;
	for (size_t i = 0; i + 1 < (head + pdu).size(); i += 2)
		out.push_back((uint8_t)std::stoi((head + pdu).substr(i, 2), nullptr, 16));
	out[14 + 11] = 0x5a;   // the actor system's last octet
	ASSERT_EQ(bridge_msg::sendmsg(lab.c, s, std::string(out.begin(), out.end()),
	              bridge_msg::control_rec(SYS_RAWIF_CMSG_IFINDEX, bridge_msg::cat(bridge_msg::le_u32(idx),
	                                                               bridge_msg::le_u32(0)))),
	    0) << slurp(lab.console);
	char line[128] = {};
	ASSERT_NE(fgets(line, sizeof(line), cap.out), nullptr);
	EXPECT_EQ(std::string(line).rfind("lacpdus 1 last 0x3f", 0), 0u) << line;
	EXPECT_EQ(lab.c.call(CALL_close, {arg::value_of(s)}).error, 0);
}

// ESMC PDUs pass whole between a port and the daemon's raw-interface
// protocol 27, bundle or not: the peer's PDU comes up with its Ethernet
// header, and the daemon's own leaves by the port it names.
TEST(LacpNetns, EsmcPassesWholeToAndFromTheDaemon)
{
	LACP_LAB_UP(lab, false, 0, 0);
	libsyscall::result r =
	    lab.c.call(CALL_socket, {arg::value_of(SYS_AF_RAWIF), arg::value_of(SYS_SOCK_RAW), arg::value_of(SYS_RAWIF_PROTO_ESMC)});
	ASSERT_EQ(r.error, 0);
	const uint32_t s = r.rv0;
	const std::string frame = "0180c2000002000000000000" "8809" "0a" "0019a701" "10" + std::string(2 * 40, '0') + "01" "0004" "0b";
	EXPECT_EQ(lab.peer("send lt1 " + frame), "sent");
	std::string data;
	std::vector<uint8_t> control;
	int e = SYS_EAGAIN;
	for (int i = 0; i < 1000 && e == SYS_EAGAIN; i++) {
		e = bridge_msg::recvmsg(lab.c, s, &data, &control, SYS_MSG_DONTWAIT, 256, 256);
		if (e == SYS_EAGAIN)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	ASSERT_EQ(e, 0) << slurp(lab.console);
	ASSERT_EQ(data.size() * 2, frame.size()) << "the whole frame";
	EXPECT_EQ((uint8_t)data[14], 10);
	EXPECT_EQ((uint8_t)data[data.size() - 1], 0x0b) << "the quality level as sent";
	ASSERT_GE(control.size(), 20u);
	const uint32_t idx = le32dec(control.data() + 12);

	held_partner cap(lab, "esmc lt1 8");
	ASSERT_TRUE(cap.ready());
	std::vector<uint8_t> out;
	for (size_t i = 0; i + 1 < frame.size(); i += 2)
		out.push_back((uint8_t)std::stoi(frame.substr(i, 2), nullptr, 16));
	out.back() = 0x02;
	ASSERT_EQ(bridge_msg::sendmsg(lab.c, s, std::string(out.begin(), out.end()),
	              bridge_msg::control_rec(SYS_RAWIF_CMSG_IFINDEX, bridge_msg::cat(bridge_msg::le_u32(idx),
	                                                               bridge_msg::le_u32(0)))),
	    0) << slurp(lab.console);
	char line[512] = {};
	ASSERT_NE(fgets(line, sizeof(line), cap.out), nullptr);
	std::string got(line);
	ASSERT_EQ(got.rfind("esmc ", 0), 0u) << got;
	EXPECT_EQ(got.substr(5 + 28, frame.size() - 30), frame.substr(28, frame.size() - 30)) << got;
	EXPECT_EQ(got.substr(5 + frame.size() - 2, 2), "02") << got;
	EXPECT_EQ(lab.c.call(CALL_close, {arg::value_of(s)}).error, 0);
}

// Kernel LACP on a redundant-Ethernet bundle whose state names this
// chassis: the member that the partner's answers take to
// collecting-distributing becomes active and the bundle comes up.
TEST(LacpNetns, RedundantEthernetMemberActiveOnCollecting)
{
	LACP_LAB_SKIP(lab);
	lab.bname = "reth0";
	ASSERT_TRUE(lab.bundle(true, 2, 2)) << slurp(lab.console);
	ASSERT_TRUE(lab.must("device change reth0 tlv 198:01000000"));
	ASSERT_TRUE(lab.must("family delete ge-0/0/2 0 45"));
	EXPECT_FALSE(lab.bundle_up()) << "no member collects yet";
	std::vector<std::string> w = words(lab.peer("partner lt1 30 5 0x3f 0x30"));
	ASSERT_EQ(w.size(), 4u);
	ASSERT_EQ(w[0], "reached") << w[1] << "\n" << slurp(lab.console);
	EXPECT_TRUE(lab.bundle_up()) << lab.rtsock("device get reth0");
}

} // namespace lacp_netns_test
