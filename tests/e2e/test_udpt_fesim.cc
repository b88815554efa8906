// UDP tunnel units of build/kernel: a "ud-" device and its units made
// through the routing socket, and the tunnel's own packets a simulated
// forwarding engine hands up on a unit (TTP layer-2 input). The port
// ge-0/0/3 holds 192.0.2.2/24; the tunnel runs from there to 192.0.2.1,
// whose UDP port 5000 talks to the AMT port 2268.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/e2e/fesim_process.h"
#include "tests/e2e/inet_sockets.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace udptfesim {

using namespace tnpe2e;
using namespace fesime2e;
using namespace inet_sockets;

const std::string PORT = "ge-0/0/3", UD = "ud-0/0/0";

std::string hex(const std::vector<uint8_t> &b) { return fesim::hex_of(b.data(), b.size()); }

uint16_t ip_sum(const uint8_t *p, size_t n)
{
	uint32_t sum = 0;
	for (size_t i = 0; i + 1 < n; i += 2)
		sum += (uint32_t)(p[i] << 8 | p[i + 1]);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return (uint16_t)sum;
}

// The value after " word " in a line, "" when absent.
std::string field(const std::string &line, const std::string &word)
{
	size_t at = line.find(" " + word + " ");
	if (at == std::string::npos)
		return "";
	at += word.size() + 2;
	return line.substr(at, line.find_first_of(" \n", at) - at);
}

struct UdpTunnelFesim : ::testing::Test, wired_kernel {
	UdpTunnelFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(one_engine_online({ "--resolve-file", requests_file() }), "");
		ASSERT_EQ(set_u32(c, "hw.re.mastership", 1), 0);   // host packets flow on the master
		for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
			 { "device", "add", PORT, "lladdr", "00:00:5e:00:53:23", "link", "up" }, { "unit", "add", PORT, "0" },
			 { "family", "add", PORT, "0", "inet" }, { "address", "add", PORT, "0", "inet", "192.0.2.2/24" },
			 { "device", "add", UD, "porttype", "1", "fpc", "255" } }) {
			std::string out;
			ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << " " << cmd[1] << " " << cmd[2] << ": " << out;
		}
	}
	std::string run(const std::string &line)
	{
		std::vector<std::string> cmd;
		for (size_t at = 0; at < line.size();) {
			size_t sp = line.find(' ', at);
			cmd.push_back(line.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
			at = sp == std::string::npos ? line.size() : sp + 1;
		}
		std::string out;
		int rc = rtsock_tool(cmd, &out);
		return rc == 0 ? out : "rc " + std::to_string(rc) + ": " + out;
	}
	// What the kernel logged.
	std::string messages()
	{
		std::vector<char> buf(256 * 1024);
		uint32_t len = (uint32_t)buf.size();
		if (sysctl_io(c, "kern.msgbuf", buf.data(), &len, nullptr, 0) != 0)
			return "";
		std::string text(buf.data(), len < buf.size() ? len : buf.size());
		text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
		return text;
	}
	long index_of(const std::string &what)
	{
		std::string out = run(what + " get " + (what == "device" ? UD : UD + " 0"));
		std::string v = field(out, "index");
		return v.empty() || out.rfind("rc ", 0) == 0 ? -1 : strtol(v.c_str(), nullptr, 10);
	}
	// The unit, its inet family; "" or what went wrong.
	std::string tunnel_up(const std::string &spec = "0.0.0.0,192.0.2.1,dport=5000")
	{
		for (const std::string &cmd : { "unit add " + UD + " 0 udp-tunnel " + spec, "family add " + UD + " 0 inet" }) {
			std::string o = run(cmd);
			if (o.rfind("rc ", 0) == 0)
				return cmd + ": " + o;
		}
		return "";
	}
};

// An AMT data message from the far end as the engine hands it up on the
// unit: TTP type 1 (layer 2), then the outer IPv4 and UDP headers and the
// AMT header; cut gives the bytes of IPv4 payload actually sent.
std::string amt_up(long ifl, uint16_t sport, const std::string &data, int cut = -1)
{
	std::vector<uint8_t> p = { 0x45, 0, 0, 0, 0, 9, 0, 0, 64, 17, 0, 0, 192, 0, 2, 1, 192, 0, 2, 2,
		(uint8_t)(sport >> 8), (uint8_t)sport, 0x08, 0xdc, 0, 0, 0, 0, 6, 0 };
	p.insert(p.end(), data.begin(), data.end());
	if (cut >= 0)
		p.resize(20 + (size_t)cut);
	be16enc(&p[2], (uint16_t)p.size());
	if (p.size() >= 28)
		be16enc(&p[24], (uint16_t)(p.size() - 20));
	be16enc(&p[10], (uint16_t)~ip_sum(p.data(), 20));
	std::vector<uint8_t> t = { 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
	be32enc(&t[4], (uint32_t)ifl);
	be16enc(&t[8], (uint16_t)p.size());
	be32enc(&t[16], 0x80000000u);   // the kernel logs the header
	t.insert(t.end(), p.begin(), p.end());
	return "ttp 0 " + hex(t);
}

// The unit's source is the port's address (the primary address of the
// route to the far end); its inet family's MTU is the link MTU less the 30
// bytes of outer headers; its information names its cookies and its
// decapsulation next hop. An AMT packet the engine hands up on the unit
// reaches the decapsulation route (its next hop logs) and a socket on the
// AMT port; a packet too short for its UDP header does not, nor one on a
// unit without a family; the kernel goes on.
TEST_F(UdpTunnelFesim, EnginePacketsReachTheAmtPortThroughTheDecapsulationRoute)
{
	ASSERT_EQ(tunnel_up(), "");
	long ifl = index_of("unit");
	ASSERT_GT(ifl, 0);
	std::string fam = run("family get " + UD + " 0 inet");
	std::string mtu = field(fam, "mtu");
	ASSERT_FALSE(mtu.empty()) << fam;
	EXPECT_EQ(mtu, "1470") << fam;
	std::string unit = run("unit get " + UD + " 0");
	EXPECT_NE(unit.find(" flags 0x4010 "), std::string::npos) << unit;
	// its information: the cookie indexes and the decapsulation next hop,
	// and no forwarding-class statistics
	std::string ti = field(unit, "tunnel-index");
	EXPECT_EQ(ti.rfind("0:", 0), 0u) << unit;
	EXPECT_NE(ti.find(",1:"), std::string::npos) << unit;
	EXPECT_NE(ti.find(",3:"), std::string::npos) << unit;
	EXPECT_EQ(field(unit, "fc-stats"), "0") << unit;
	ASSERT_EQ(set_u32(c, "net.debug_udpt_tun", 1), 0);
	ASSERT_EQ(set_u32(c, "kern.configured_log_level", 7), 0);   // the debug lines reach the console
	int fd = so_socket(c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	sin4 at = sin_of("0.0.0.0", 2268);
	ASSERT_EQ(so_bind(c, fd, &at), 0);
	ASSERT_TRUE(engine_sends({ amt_up(ifl, 5000, "", 7), amt_up(ifl, 5000, "multicast data") }));
	ASSERT_TRUE(so_readable(c, fd, 15000)) << tail_of(messages(), 30) << slurp(fe.log);
	sin4 from;
	std::string got = so_recvfrom(c, fd, &from);
	EXPECT_EQ(got, std::string("\x06\x00", 2) + "multicast data");
	EXPECT_EQ(addr_of(from), "192.0.2.1");
	EXPECT_EQ(port_of(from), 5000);
	EXPECT_FALSE(so_readable(c, fd, 500));
	EXPECT_TRUE(until_ms(10000, [&] { return k.console().find("Received packet on ud nh") != std::string::npos; }))
	    << tail_of(k.console(), 30);
	EXPECT_NE(k.console().find("ud_l2input: rcvidx is " + std::to_string(ifl)), std::string::npos);
	// without its family the unit refuses what comes up on it
	ASSERT_EQ(run("family delete " + UD + " 0 inet").rfind("rc ", 0), std::string::npos);
	ASSERT_TRUE(engine_sends({ amt_up(ifl, 5000, "no family") }));
	EXPECT_FALSE(so_readable(c, fd, 1500));
	EXPECT_EQ(run("unit get " + UD + " 0").rfind("rc ", 0), std::string::npos);
	so_close(c, fd);
}

// Unit requests refused, each leaving nothing behind; then a good add.
TEST_F(UdpTunnelFesim, RefusedUnitRequestsLeaveNothing)
{
	struct bad_case {
		const char *args;
		const char *error;
	} cases[] = {
		{ "", "Destination address required" },
		{ "udp-tunnel 192.0.2.2,0.0.0.0,dport=5000", "Destination address required" },
		{ "udp-tunnel 192.0.2.2,192.0.2.1,sport=4500", "Invalid argument" },
		{ "udp-tunnel 192.0.2.2,192.0.2.1,amt=7", "Invalid argument" },
		{ "udp-tunnel 192.0.2.2,239.1.1.1", "Invalid argument" },
		{ "udp-tunnel 192.0.2.2,255.255.255.255", "Invalid argument" },
		{ "udp-tunnel 192.0.2.2,192.0.2.1,proto=6", "Invalid argument" },
		{ "udp-tunnel 192.0.2.2,192.0.2.1,vhl=0x46", "Invalid argument" },
		{ "udp-tunnel 192.0.2.2,192.0.2.1,tables=0/77", "Invalid argument" },
		// the GRE form (a 4-byte selector), a 12-byte selector, an
		// address longer than the unit keeps, type 6
		{ "tunnel 192.0.2.2,192.0.2.1", "Invalid argument" },
		{ "tunnel-addr 2c1201ffffffffff8300140c450000000000000000110000c0000202c000010108dc13880000000000000000", "Invalid argument" },
		{ "tunnel-addr 321201ffffffffff8300140e450000000000000000110000c0000202c000010108dc13880000000006000000000000000000",
		    "Invalid argument" },
		{ "tunnel-addr 2e1201ffffffffff0600140e450000000000000000110000c0000202c000010108dc138800000000060000000000",
		    "Invalid argument" },
	};
	for (const bad_case &bc : cases) {
		std::string o = run("unit add " + UD + " 0 " + bc.args);
		EXPECT_NE(o.find(bc.error), std::string::npos) << bc.args << ": " << o;
		EXPECT_EQ(index_of("unit"), -1) << bc.args;
	}
	// a destination only the table's discard route covers: the unit is
	// made, held down (flag 0x1)
	std::string o = run("unit add " + UD + " 0 udp-tunnel 192.0.2.2,198.51.100.9");
	EXPECT_EQ(o.rfind("rc ", 0), std::string::npos) << o;
	o = run("unit get " + UD + " 0");
	EXPECT_NE(o.find(" flags 0x4011 "), std::string::npos) << o;
	ASSERT_EQ(run("unit delete " + UD + " 0").rfind("rc ", 0), std::string::npos);
	o = run("unit add " + UD + " 0 tunnel-addr 2e1201ffffffffff8300140e450000000000000000110000c0000202c000010108dc138800000000060000000000");
	EXPECT_NE(o.rfind("rc ", 0), 0u) << o;
	EXPECT_GT(index_of("unit"), 0);
	// families other than inet
	EXPECT_NE(run("family add " + UD + " 0 inet6").find("not supported"), std::string::npos);
}

// A change keeps the endpoints: the same header (its zero fields filled
// from the unit's) passes, other ports or a TTL are refused, the flags
// change; the device's MTU changes; a unit with a family is not deleted before it; a unit deleted
// and added again works.
TEST_F(UdpTunnelFesim, ChangeKeepsEndpointsAndDeleteUndoesTheAdd)
{
	ASSERT_EQ(tunnel_up(), "");
	EXPECT_EQ(run("unit change " + UD + " 0 udp-tunnel 0.0.0.0,0.0.0.0").rfind("rc ", 0), std::string::npos);
	EXPECT_EQ(run("unit change " + UD + " 0 udp-tunnel 192.0.2.2,192.0.2.1,dport=5000").rfind("rc ", 0),
	    std::string::npos);
	for (const char *spec : { "192.0.2.2,192.0.2.1,dport=5001", "0.0.0.0,192.0.2.3", "0.0.0.0,0.0.0.0,ttl=9" })
		EXPECT_NE(run("unit change " + UD + " 0 udp-tunnel " + spec).find("Invalid argument"), std::string::npos)
		    << spec;
	// the device's MTU follows its media record
	std::string o = run("device change " + UD + " porttype 1 fpc 255 mtu 9000");
	EXPECT_EQ(o.rfind("rc ", 0), std::string::npos) << o;
	o = run("device get " + UD);
	EXPECT_EQ(field(o, "mtu"), "9000") << o;
	o = run("unit change " + UD + " 0 flags 0x4");
	EXPECT_EQ(o.rfind("rc ", 0), std::string::npos) << o;
	o = run("unit get " + UD + " 0");
	EXPECT_NE(o.find(" flags 0x4014 "), std::string::npos) << o;
	EXPECT_NE(run("unit delete " + UD + " 0").rfind("rc ", 0), std::string::npos);
	ASSERT_EQ(run("family delete " + UD + " 0 inet").rfind("rc ", 0), std::string::npos);
	ASSERT_EQ(run("unit delete " + UD + " 0").rfind("rc ", 0), std::string::npos);
	EXPECT_EQ(index_of("unit"), -1);
	ASSERT_EQ(tunnel_up(), "");
	long ifl = index_of("unit");
	ASSERT_GT(ifl, 0);
	int fd = so_socket(c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	sin4 at = sin_of("0.0.0.0", 2268);
	ASSERT_EQ(so_bind(c, fd, &at), 0);
	ASSERT_TRUE(engine_sends({ amt_up(ifl, 5000, "again") }));
	ASSERT_TRUE(so_readable(c, fd, 15000)) << tail_of(k.console(), 30);
	sin4 from;
	EXPECT_EQ(so_recvfrom(c, fd, &from), std::string("\x06\x00", 2) + "again");
	so_close(c, fd);
}

} // namespace udptfesim
