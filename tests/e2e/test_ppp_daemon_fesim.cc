// PPP units on build/kernel and the plain PPP daemon: a daemon gives a
// device the PPP encapsulation through the routing socket and takes its
// unit; control packets the engine hands up on that unit reach the
// daemon's raw socket (protocol 4) with the unit's record, those the unit
// cannot use (an NCP without its family) do not; the daemon's writes are
// refused when too short or on a unit that is not PPP, and wpppd's protocol
// refuses a unit it does not handle. The daemon's state records open LCP:
// keepalives then run, and with no answer the link goes down at the fourth
// run; the peer's Echo-Reply brings it back. A record the unit cannot
// take is refused.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sys/sys/abi/sysabi.h"
#include "sys/sys/endian.h"
#include "tests/e2e/bridge_msg.h"
#include "tests/e2e/fesim_process.h"
#include "tests/e2e/inet_sockets.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/labelled_udp.h"
#include "tests/e2e/tnp_pair.h"

namespace ppp_daemon_fesim_test {

using namespace tnpe2e;
using namespace fesime2e;
using namespace sysabi;
using libsyscall::arg;
using namespace inet_sockets;

constexpr size_t TTP_HDR = 20;

std::string hex(const std::vector<uint8_t> &b) { return fesim::hex_of(b.data(), b.size()); }

struct PppDaemonFesim : ::testing::Test, wired_kernel {
	PppDaemonFesim() : wired_kernel("", KERNEL_BIN, true) {}
	long ifl = -1;
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(one_engine_online({ "--resolve-file", requests_file() }), "");
		ASSERT_EQ(set_u32(c, "hw.re.mastership", 1), 0);
		ASSERT_EQ(set_u32(c, "kern.configured_log_level", 7), 0);
		must({ "device", "add", "demux0", "porttype", "107", "fpc", "255", "encaps", std::to_string(IFML_PPP) });
		must({ "unit", "add", "demux0", "0" });
		std::string out;
		ASSERT_EQ(rtsock_tool({ "unit", "get", "demux0", "0" }, &out), 0) << out;
		ifl = std::stol(tool_word(out, "index"));
		ASSERT_GT(ifl, 0);
	}
	void must(const std::vector<std::string> &cmd)
	{
		std::string out;
		ASSERT_EQ(rtsock_tool(cmd, &out), 0) << cmd[0] << " " << cmd[1] << ": " << out;
	}
	uint32_t sock(int proto)
	{
		libsyscall::result r =
		    c.call(CALL_socket, { arg::value_of(SYS_AF_RAWIF), arg::value_of(SYS_SOCK_RAW), arg::value_of(proto) });
		EXPECT_EQ(r.error, 0);
		return r.rv0;
	}
	// A frame the engine received on the unit, as TTP layer-2 input.
	std::string up_line(const std::vector<uint8_t> &frame)
	{
		std::vector<uint8_t> p(TTP_HDR, 0);
		p[0] = 1;
		be32enc(&p[4], (uint32_t)ifl);
		be16enc(&p[8], (uint16_t)frame.size());
		p.insert(p.end(), frame.begin(), frame.end());
		return "ttp 0 " + hex(p);
	}
	// The next packet on s, waiting up to ms for one: its errno.
	int recv(uint32_t s, std::string *data, std::vector<uint8_t> *control, int ms)
	{
		int e = SYS_EAGAIN;
		for (int i = 0; i < ms / 10 && e == SYS_EAGAIN; i++) {
			e = bridge_msg::recvmsg(c, s, data, control, SYS_MSG_DONTWAIT, 256, 256);
			if (e == SYS_EAGAIN)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return e;
	}
	std::vector<uint8_t> ifindex_rec(uint32_t idx)
	{
		return bridge_msg::control_rec(SYS_RAWIF_CMSG_IFINDEX, bridge_msg::cat(bridge_msg::le_u32(idx), bridge_msg::le_u32(0)));
	}
};

// LCP and an IPCP packet the engine hands up: the daemon reads the LCP
// Configure-Request from its protocol field on, with the unit's record;
// the IPCP packet (no inet family on the unit) never reaches it.
TEST_F(PppDaemonFesim, ControlPacketsReachThePlainDaemon)
{
	uint32_t s = sock(SYS_RAWIF_PROTO_PPP);
	const std::vector<uint8_t> ipcp = { 0xff, 0x03, 0x80, 0x21, 1, 9, 0, 10, 3, 6, 192, 0, 2, 1 };
	const std::vector<uint8_t> lcp = { 0xff, 0x03, 0xc0, 0x21, 1, 7, 0, 10, 5, 6, 0x11, 0x22, 0x33, 0x44 };
	std::string data;
	std::vector<uint8_t> control;
	// The engine's line may come before its session settles: resend until
	// the packet arrives.
	int e = SYS_EAGAIN;
	for (int i = 0; i < 30 && e == SYS_EAGAIN; i++) {
		ASSERT_TRUE(engine_sends({ up_line(ipcp), up_line(lcp) }));
		e = recv(s, &data, &control, 500);
	}
	ASSERT_EQ(e, 0) << tail_of(k.console(), 20) << slurp(fe.log);
	const std::string want(lcp.begin() + 2, lcp.end());
	EXPECT_EQ(hex(std::vector<uint8_t>(data.begin(), data.end())), hex(std::vector<uint8_t>(want.begin(), want.end())));
	ASSERT_GE(control.size(), 16u);
	EXPECT_EQ(le32dec(control.data() + 8), (uint32_t)SYS_RAWIF_CMSG_IFINDEX);
	EXPECT_EQ(le32dec(control.data() + 12), (uint32_t)ifl);
	// Whatever else is queued is more of the same LCP packet.
	while (recv(s, &data, &control, 300) == 0)
		EXPECT_EQ((uint8_t)data[0], 0xc0) << "an IPCP packet reached the daemon";
	c.call(CALL_close, { arg::value_of(s) });
}

// The daemon's writes: too short for a control packet (EMSGSIZE), on a
// unit that is not PPP (EINVAL), a good one sent; wpppd's protocol refuses
// a unit it does not handle and a write too short for anything.
TEST_F(PppDaemonFesim, DaemonWritesAreCheckedBeforeTheyLeave)
{
	uint32_t s = sock(SYS_RAWIF_PROTO_PPP);
	std::string out;
	ASSERT_EQ(rtsock_tool({ "unit", "get", "bme0", "0" }, &out), 0) << out;
	const uint32_t bme = (uint32_t)std::stoul(tool_word(out, "index"));
	// Host order, as the daemon lays it out: protocol, two bytes, code,
	// identifier, two bytes, data.
	std::string pkt(12, '\0');
	pkt[0] = (char)0x23;
	pkt[1] = (char)0xc2;
	pkt[4] = 1;
	pkt[5] = 3;
	EXPECT_EQ(bridge_msg::sendmsg(c, s, pkt.substr(0, 7), ifindex_rec((uint32_t)ifl)), SYS_EMSGSIZE);
	EXPECT_EQ(bridge_msg::sendmsg(c, s, pkt, ifindex_rec(bme)), SYS_EINVAL);
	EXPECT_EQ(bridge_msg::sendmsg(c, s, pkt, ifindex_rec((uint32_t)ifl)), 0) << tail_of(k.console(), 20);
	c.call(CALL_close, { arg::value_of(s) });

	uint32_t w = sock(SYS_RAWIF_PROTO_WPPP);
	EXPECT_EQ(bridge_msg::sendmsg(c, w, pkt.substr(0, 4), ifindex_rec((uint32_t)ifl)), SYS_EMSGSIZE);
	EXPECT_EQ(bridge_msg::sendmsg(c, w, pkt, ifindex_rec((uint32_t)ifl)), SYS_EINVAL);
	c.call(CALL_close, { arg::value_of(w) });
	EXPECT_NE(k.console().find("wppp_proto_output:Received packet from unhandled IFL type 0x11"), std::string::npos)
	    << tail_of(k.console(), 20);
	// The unit and device go as they came.
	must({ "unit", "delete", "demux0", "0" });
	must({ "device", "delete", "demux0" });
}

// The daemon opens LCP on a second unit's records (hard down cleared, the
// magic numbers set); nobody answers the kernel's Echo-Requests, so the
// device's link goes down at the fourth keepalive run; an Echo-Reply of
// the last request's identifier (128, 129, 130 went out) brings it up.
TEST_F(PppDaemonFesim, KeepalivesWithoutAnswerTakeTheLinkDown)
{
	must({ "unit", "delete", "demux0", "0" });
	must({ "unit", "add", "demux0", "0", "ppp", "flags,1,0", "ppp", "magic,0x5a5a0001,0x5a5a0002", "ppp", "lcp,5,1400" });
	std::string out;
	ASSERT_EQ(rtsock_tool({ "unit", "get", "demux0", "0" }, &out), 0) << out;
	EXPECT_EQ(std::stoul(tool_word(out, "flags"), nullptr, 0) & SPPP_F_HARDDOWN, 0u) << out;
	ifl = std::stol(tool_word(out, "index"));
	auto linkdown = [&] {
		std::string d;
		return rtsock_tool({ "device", "get", "demux0" }, &d) == 0 &&
		    (std::stoul(tool_word(d, "flags"), nullptr, 0) & SPPP_F_LINKDOWN) != 0;
	};
	EXPECT_FALSE(linkdown());
	ASSERT_TRUE(until_ms(90000, linkdown)) << tail_of(k.console(), 20);
	EXPECT_NE(k.console().find("demux0.0 down: no keepalive."), std::string::npos) << tail_of(k.console(), 20);
	// A record the unit cannot take (tunnel state) is refused.
	EXPECT_NE(rtsock_tool({ "unit", "change", "demux0", "0", "pointchange", "ppp", "tunnel,1" }, &out), 0) << out;
	const std::vector<uint8_t> reply = { 0xff, 0x03, 0xc0, 0x21, 10, 130, 0, 8, 0x12, 0x34, 0x56, 0x78 };
	ASSERT_TRUE(until_ms(15000, [&] {
		engine_sends({ up_line(reply) });
		return !linkdown();
	})) << tail_of(k.console(), 20) << slurp(fe.log);
	EXPECT_NE(k.console().find("demux0.0 up: received keepalive."), std::string::npos) << tail_of(k.console(), 20);
}

// A UDP datagram from the peer (192.0.2.2) to the unit's address, framed
// for the line.
std::vector<uint8_t> udp_frame(const std::string &data)
{
	return labelled_udp_e2e::udp_behind({ 0xff, 0x03, 0x00, 0x21 }, data);
}

// inet on a PPP unit with LCP open: the family waits down, so the host
// cannot send and the peer's datagrams go nowhere, until the daemon's
// family records open IPCP, clear the family's hard-down bit and give the
// two ends' addresses; then the local address is the unit's and a
// datagram from the peer reaches a socket bound to it (this device kind
// has no line output on this kernel: what the host sends is read back in
// the unit tests). The daemon's records on a Cisco HDLC unit are refused.
TEST_F(PppDaemonFesim, InetPassesOnceLcpAndIpcpAreOpen)
{
	must({ "unit", "delete", "demux0", "0" });
	must({ "unit", "add", "demux0", "0", "ppp", "flags,1,0", "ppp", "lcp,5,1500" });
	std::string out;
	ASSERT_EQ(rtsock_tool({ "unit", "get", "demux0", "0" }, &out), 0) << out;
	ifl = std::stol(tool_word(out, "index"));
	must({ "family", "add", "demux0", "0", "inet" });
	ASSERT_EQ(rtsock_tool({ "family", "get", "demux0", "0", "inet" }, &out), 0) << out;
	EXPECT_EQ(std::stoul(tool_word(out, "flags"), nullptr, 0) & 0x4, 0x4u) << out;
	EXPECT_EQ(tool_word(out, "mtu"), "1496") << out;

	int fd = so_socket(c, SYS_SOCK_DGRAM, 0);
	ASSERT_GE(fd, 0);
	sin4 any = sin_of("0.0.0.0", 7000), peer = sin_of("192.0.2.2", 5000);
	ASSERT_EQ(so_bind(c, fd, &any), 0);
	// no address, no route: nothing to send by
	EXPECT_NE(so_sendto(c, fd, "early", &peer), 0);
	ASSERT_TRUE(engine_sends({ up_line(udp_frame("too early")) }));
	EXPECT_FALSE(so_readable(c, fd, 500));

	must({ "family", "change", "demux0", "0", "inet", "pointchange", "ppp", "ncp,9,5", "ppp", "iffflags,4,0", "ppp",
	    "addpeer,192.0.2.1,192.0.2.2" });
	ASSERT_EQ(rtsock_tool({ "family", "get", "demux0", "0", "inet" }, &out), 0) << out;
	EXPECT_EQ(std::stoul(tool_word(out, "flags"), nullptr, 0) & 0x4, 0u) << out;
	EXPECT_EQ(rtsock_tool({ "address", "get", "demux0", "0", "inet", "192.0.2.1/32", "dest", "192.0.2.2/32" }, &out), 0)
	    << out;

	const std::string data = "over ppp";
	std::string got;
	ASSERT_TRUE(until_ms(15000, [&] {
		engine_sends({ up_line(udp_frame(data)) });
		if (!so_readable(c, fd, 300))
			return false;
		sin4 from;
		got = so_recvfrom(c, fd, &from);
		return true;
	})) << tail_of(k.console(), 20) << slurp(fe.log);
	EXPECT_EQ(got, data);

	// the daemon takes the address back: the peer is out of reach again
	must({ "family", "change", "demux0", "0", "inet", "pointchange", "ppp", "delpeer,192.0.2.1,192.0.2.2" });
	EXPECT_NE(rtsock_tool({ "address", "get", "demux0", "0", "inet", "192.0.2.1/32", "dest", "192.0.2.2/32" }, &out), 0)
	    << out;
	so_close(c, fd);

	// Cisco HDLC units run no PPP daemon: its family records are refused.
	must({ "device", "add", "demux1", "porttype", "107", "fpc", "255", "encaps", std::to_string(IFML_CISCOHDLC) });
	must({ "unit", "add", "demux1", "0" });
	must({ "family", "add", "demux1", "0", "inet" });
	EXPECT_NE(rtsock_tool({ "family", "change", "demux1", "0", "inet", "pointchange", "ppp", "ncp,9,5" }, &out), 0)
	    << out;
}

} // namespace ppp_daemon_fesim_test
