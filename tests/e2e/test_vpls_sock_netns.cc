// VPLS sockets on build/kernel with Linux on the TAP of a port
// whose unit is in a VPLS instance: the IGMP and UDP packets Linux sends
// into the instance reach every matching VPLS socket with the layer-2
// record of where they came in; the sockets' options and the send errors of
// bad control records.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sys/sys/endian.h"
#include "tests/e2e/bridge_lab.h"
#include "tests/e2e/fesim_process.h"

using namespace inet_netns;
using namespace bridge_lab_ns;
using namespace sysabi;
using libsyscall::arg;
using fesime2e::until_ms;

namespace vpls_sock_netns_test {

constexpr int LEVEL = 1000;   // the domain answers at any level but the socket's

std::vector<uint64_t> stats(bridge_lab &L)
{
	vpls_stat_block v = {};
	uint32_t len = sizeof(v);
	EXPECT_EQ(tnpe2e::sysctl_io(L.c, "net.vpls.vpls_stat", v.c, &len, nullptr, 0), 0);
	return std::vector<uint64_t>(v.c, v.c + VPLS_STAT_COUNT);
}

// The word after " key " in a tool's answer.
std::string word_after(const std::string &out, const std::string &key)
{
	size_t at = out.find(" " + key + " ");
	if (at == std::string::npos)
		return "";
	at += key.size() + 2;
	return out.substr(at, out.find_first_of(" \n", at) - at);
}

struct vpls_lab {
	bridge_lab L{ "vplss", "vpst", 1 };
	uint16_t tid = 0;
	uint32_t port_index = 0;

	std::string tool(const std::string &args)
	{
		return run_out(std::string(BUILD_DIR) + "/tools/rtsock --socket " + L.sock + " " + args);
	}
	// An instance with the port's unit in it.
	void up()
	{
		ASSERT_TRUE(L.ns_ok);
		ASSERT_EQ(L.host_up(0), 0);
		ASSERT_EQ(L.rtsock("table add vpls-a af 50"), 0) << slurp(L.console);
		std::string t = word_after(tool("table get vpls-a af 50"), "id");
		ASSERT_FALSE(t.empty());
		tid = (uint16_t)std::stoi(t);
		ASSERT_EQ(L.rtsock("family add ge-0/0/0 0 50 table " + std::to_string(tid)), 0) << slurp(L.console);
		std::string u = word_after(tool("unit get ge-0/0/0 0"), "index");
		ASSERT_FALSE(u.empty());
		port_index = (uint32_t)std::stoul(u);
	}
	uint32_t sock(uint32_t af, uint32_t proto, uint32_t table)
	{
		libsyscall::result r =
		    L.c.call(CALL_socket, { arg::value_of(SYS_AF_VPLS), arg::value_of(SYS_SOCK_RAW), arg::value_of(0) });
		EXPECT_EQ(r.error, 0);
		EXPECT_EQ(bridge_msg::setsockopt_int(L.c, r.rv0, LEVEL, SYS_VPLS_OPT_AF, af), 0);
		EXPECT_EQ(bridge_msg::setsockopt_int(L.c, r.rv0, LEVEL, SYS_VPLS_OPT_PROTO, proto), 0);
		EXPECT_EQ(bridge_msg::setsockopt_int(L.c, r.rv0, LEVEL, SYS_VPLS_OPT_TABLE, table), 0);
		return r.rv0;
	}
	// Linux sends an IPv4 packet (hex, after the link header) into the instance.
	bool linux_sends(const std::string &ip_hex)
	{
		std::string frame = "01005e000016" "000000000000" "0800" + ip_hex;
		return L.in(0, std::string(PYTHON3) + " " + SOURCE_DIR + "/tests/e2e/peer/l2_peer.py send " + L.dev(0) +
		    " " + frame + " 1 >/dev/null") == 0;
	}
	int recv(uint32_t s, std::string *data, std::vector<uint8_t> *control, int tries = 3000)
	{
		int e = SYS_EAGAIN;
		for (int i = 0; i < tries && e == SYS_EAGAIN; i++) {
			e = bridge_msg::recvmsg(L.c, s, data, control, SYS_MSG_DONTWAIT, 512, 256);
			if (e == SYS_EAGAIN)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return e;
	}
};

std::string hex(const std::vector<uint8_t> &v)
{
	std::string h;
	char b[3];
	for (uint8_t x : v) {
		snprintf(b, sizeof(b), "%02x", x);
		h += b;
	}
	return h;
}

// An IPv4 packet from 192.0.2.10 with its header checksum.
std::string ip4(uint8_t proto, const uint8_t dst[4], const std::vector<uint8_t> &payload, uint8_t ttl = 64)
{
	std::vector<uint8_t> p(20, 0);
	p[0] = 0x45;
	be16enc(&p[2], (uint16_t)(20 + payload.size()));
	p[8] = ttl;
	p[9] = proto;
	const uint8_t src[4] = { 192, 0, 2, 10 };
	memcpy(&p[12], src, 4);
	memcpy(&p[16], dst, 4);
	uint32_t sum = 0;
	for (int i = 0; i < 20; i += 2)
		sum += (uint32_t)p[i] << 8 | p[i + 1];
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	be16enc(&p[10], (uint16_t)~sum);
	p.insert(p.end(), payload.begin(), payload.end());
	return hex(p);
}

const uint8_t ALL_IGMPV3[4] = { 224, 0, 0, 22 }, PEER[4] = { 192, 0, 2, 20 };
const std::string IGMP = ip4(2, ALL_IGMPV3, { 0x22, 0x00, 0xf9, 0xfd, 0, 0, 0, 0 }, 1);

std::string udp(int sport)
{
	std::vector<uint8_t> u = { (uint8_t)(sport >> 8), (uint8_t)sport, 0x0d, 0xaf, 0, 11, 0, 0, 'o', 'a', 'm' };
	return ip4(17, PEER, u);
}

TEST(VplsSockNetns, TwoMatchingSocketsBothReceiveWithTheLayerTwoRecord)
{
	vpls_lab v;
	ASSERT_NO_FATAL_FAILURE(v.up());
	uint32_t a = v.sock(2, 2, v.tid), b = v.sock(2, 2, v.tid);
	uint32_t other_table = v.sock(2, 2, v.tid + 1), other_proto = v.sock(2, 17, v.tid);
	ASSERT_EQ(bridge_msg::setsockopt_int(v.L.c, b, LEVEL, SYS_VPLS_OPT_L2INFO, 1), 0);
	uint64_t before = stats(v.L)[vs_sock_delivered], igmp = stats(v.L)[vs_l3_igmp];
	std::string mac = v.L.mac(0);
	uint8_t smac[6];
	parse_mac(mac, smac);
	ASSERT_TRUE(v.linux_sends(IGMP));

	std::string da, db;
	std::vector<uint8_t> ca, cb;
	ASSERT_EQ(v.recv(a, &da, &ca), 0) << slurp(v.L.console);
	ASSERT_EQ(v.recv(b, &db, &cb), 0);
	// both get the frame with its link header, only b asked for the record
	ASSERT_GE(da.size(), 14u + 24u);
	EXPECT_EQ(da, db);
	EXPECT_EQ(be16dec((const uint8_t *)da.data() + 12), 0x0800);
	EXPECT_EQ(memcmp(da.data() + 6, smac, 6), 0);
	EXPECT_TRUE(ca.empty());
	ASSERT_EQ(cb.size(), 40u);
	const uint8_t *r = cb.data();
	EXPECT_EQ(le32dec(r), 40u);                         // L + 32
	EXPECT_EQ(le32dec(r + 8), 22u);
	EXPECT_EQ(r[12], 28);                               // 20 + L
	EXPECT_EQ(r[13], 18);
	EXPECT_EQ(le32dec(r + 16), v.port_index);
	EXPECT_EQ(le32dec(r + 24), v.port_index);           // the tag: unit, length 8, 1, 0
	EXPECT_EQ(le16dec(r + 28), 8);
	EXPECT_EQ(r[30], 1);
	EXPECT_EQ(r[31], 0);
	EXPECT_EQ(le16dec(r + 32), 0) << "untagged";
	EXPECT_EQ(memcmp(r + 34, smac, 6), 0);
	EXPECT_EQ(stats(v.L)[vs_sock_delivered], before + 2);
	EXPECT_EQ(stats(v.L)[vs_l3_igmp], igmp + 1);

	std::string d;
	std::vector<uint8_t> c;
	EXPECT_EQ(v.recv(other_table, &d, &c, 1), SYS_EAGAIN);
	EXPECT_EQ(v.recv(other_proto, &d, &c, 1), SYS_EAGAIN);

	// With nobody of its protocol the packet is counted and goes.
	EXPECT_EQ(v.L.c.call(CALL_close, { arg::value_of(a) }).error, 0);
	EXPECT_EQ(v.L.c.call(CALL_close, { arg::value_of(b) }).error, 0);
	uint64_t nosock = stats(v.L)[vs_l3_no_sock];
	ASSERT_TRUE(v.linux_sends(IGMP));
	EXPECT_TRUE(until_ms(10000, [&] { return stats(v.L)[vs_l3_no_sock] >= nosock + 1; }));
}

TEST(VplsSockNetns, SubKeyAndTableSetSelectTheSockets)
{
	vpls_lab v;
	ASSERT_NO_FATAL_FAILURE(v.up());
	uint32_t any = v.sock(2, 17, v.tid), oam = v.sock(2, 17, v.tid), set = v.sock(2, 17, v.tid + 7);
	ASSERT_EQ(bridge_msg::setsockopt_int(v.L.c, oam, LEVEL, SYS_VPLS_OPT_SUBKEY, 3503), 0);
	EXPECT_EQ(bridge_msg::setsockopt_int(v.L.c, oam, LEVEL, SYS_VPLS_OPT_SUBKEY, 0), SYS_EINVAL);
	EXPECT_EQ(bridge_msg::setsockopt_int(v.L.c, oam, LEVEL, SYS_VPLS_OPT_TABLE, (uint32_t)-1), SYS_EINVAL);
	// a table that does not exist is not added; the instance's is
	ASSERT_EQ(bridge_msg::setsockopt_int(v.L.c, set, LEVEL, SYS_VPLS_OPT_TABLE_ADD, 0x7000), 0);
	ASSERT_EQ(bridge_msg::setsockopt_int(v.L.c, set, LEVEL, SYS_VPLS_OPT_TABLE_ADD, v.tid), 0);
	std::vector<uint8_t> got;
	ASSERT_EQ(bridge_msg::getsockopt(v.L.c, oam, LEVEL, SYS_VPLS_OPT_SUBKEY, &got), 0);
	ASSERT_EQ(got.size(), 4u);
	EXPECT_EQ(le32dec(got.data()), 3503u);
	EXPECT_EQ(bridge_msg::getsockopt(v.L.c, set, LEVEL, SYS_VPLS_OPT_TABLE_ADD, &got), SYS_EINVAL);

	ASSERT_TRUE(v.linux_sends(udp(4000)));
	std::string d;
	std::vector<uint8_t> c;
	ASSERT_EQ(v.recv(any, &d, &c), 0) << slurp(v.L.console);
	ASSERT_EQ(v.recv(set, &d, &c), 0) << "the table set admits the instance";
	EXPECT_EQ(v.recv(oam, &d, &c, 1), SYS_EAGAIN) << "sub-key 3503 wants source port 3503";

	ASSERT_TRUE(v.linux_sends(udp(3503)));
	ASSERT_EQ(v.recv(oam, &d, &c), 0);
	ASSERT_EQ(v.recv(any, &d, &c), 0);
	EXPECT_NE(d.find("oam"), std::string::npos);

	// the last table out: the socket matches by its own table id again
	ASSERT_EQ(bridge_msg::setsockopt_int(v.L.c, set, LEVEL, SYS_VPLS_OPT_TABLE_DEL, v.tid), 0);
	ASSERT_EQ(v.recv(set, &d, &c), 0);   // the second packet, queued before
	ASSERT_TRUE(v.linux_sends(udp(4000)));
	ASSERT_EQ(v.recv(any, &d, &c), 0);
	EXPECT_EQ(v.recv(set, &d, &c, 1), SYS_EAGAIN);
}

std::vector<uint8_t> send_rec(uint32_t len, uint32_t out_ifl, uint32_t in_ifl, uint8_t flags, uint8_t loop,
    uint32_t bd = 0)
{
	std::vector<uint8_t> m(40, 0);
	le32enc(m.data(), len);
	le32enc(m.data() + 8, 21);
	le32enc(m.data() + 12, out_ifl);
	le32enc(m.data() + 16, in_ifl);
	m[20] = flags;
	m[21] = loop;
	le32enc(m.data() + 32, bd);
	if (len < 40)
		m.resize((len + 3) & ~3u);
	return m;
}

TEST(VplsSockNetns, SendsOutOfAUnitAndRefusalsOfBadRecords)
{
	vpls_lab v;
	ASSERT_NO_FATAL_FAILURE(v.up());
	uint32_t s = v.sock(2, 2, v.tid);
	std::string frame(60, '\0');
	const uint8_t head[14] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0x88, 0xb5 };
	memcpy(&frame[0], head, 14);
	struct {
		const char *what;
		std::vector<uint8_t> control;
		int want;
	} cases[] = {
		{ "record of 36 bytes", send_rec(36, v.port_index, 0, 0, 0), SYS_ENETDOWN },
		{ "unknown input unit", send_rec(40, 0, 0x7fff0001, 0, 0), SYS_ENETDOWN },
		{ "unknown output unit", send_rec(40, 0x7fff0001, 0, 0, 0), SYS_ENETDOWN },
		{ "plain send with no input unit", send_rec(40, v.port_index, 0, 0, 0), SYS_ENETDOWN },
		{ "flooded send into no bridge domain", send_rec(40, v.port_index, 0, 1, 0, 0x1234), SYS_ENETDOWN },
	};
	for (const auto &c : cases)
		EXPECT_EQ(bridge_msg::sendmsg(v.L.c, s, frame, c.control), c.want) << c.what;

	// Out of the port's device: Linux sees the frame with the source filled.
	std::vector<uint8_t> rec = send_rec(40, v.port_index, v.port_index, 0, 0);
	rec[25] = 1;
	uint64_t rx = v.L.rx_packets(0);
	ASSERT_EQ(bridge_msg::sendmsg(v.L.c, s, frame, rec), 0) << slurp(v.L.console);
	EXPECT_TRUE(until_ms(10000, [&] { return v.L.rx_packets(0) > rx; }));

	// Flooded out of the port into the instance's own bridge domain (index
	// 0): with no platform cookie the frame leaves as it was given.
	rx = v.L.rx_packets(0);
	ASSERT_EQ(bridge_msg::sendmsg(v.L.c, s, frame, send_rec(40, v.port_index, 0, 1, 0, 0)), 0)
	    << slurp(v.L.console);
	EXPECT_TRUE(until_ms(10000, [&] { return v.L.rx_packets(0) > rx; }));
}

// A socket without peers or addresses refuses what would need them.
TEST(VplsSockNetns, PeerAndAddressRequestsAreNotSupported)
{
	vpls_lab v;
	ASSERT_NO_FATAL_FAILURE(v.up());
	uint32_t s = v.sock(2, 2, v.tid);
	uint8_t sa[16] = { 16, SYS_AF_VPLS };
	uint32_t len = sizeof(sa);
	struct {
		const char *what;
		libsyscall::result r;
	} cases[] = {
		{ "bind", v.L.c.call(CALL_bind, { arg::value_of(s), arg::in(sa, sizeof(sa)), arg::value_of(sizeof(sa)) }) },
		{ "connect",
		    v.L.c.call(CALL_connect, { arg::value_of(s), arg::in(sa, sizeof(sa)), arg::value_of(sizeof(sa)) }) },
		{ "listen", v.L.c.call(CALL_listen, { arg::value_of(s), arg::value_of(1) }) },
		{ "getsockname",
		    v.L.c.call(CALL_getsockname, { arg::value_of(s), arg::out(sa, sizeof(sa)), arg::inout(&len, 4) }) },
		{ "getpeername",
		    v.L.c.call(CALL_getpeername, { arg::value_of(s), arg::out(sa, sizeof(sa)), arg::inout(&len, 4) }) },
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.r.error, SYS_EOPNOTSUPP) << c.what;
	// the refused connect left the socket sending out of the port
	std::string frame(60, '\0');
	memset(&frame[0], 0xff, 6);
	uint64_t rx = v.L.rx_packets(0);
	ASSERT_EQ(bridge_msg::sendmsg(v.L.c, s, frame, send_rec(40, v.port_index, v.port_index, 0, 0)), 0);
	EXPECT_TRUE(until_ms(10000, [&] { return v.L.rx_packets(0) > rx; }));

	// it is still connected, yet a close with a long linger does not wait
	int32_t lg[2] = { 1, 600 };
	ASSERT_EQ(v.L.c.call(CALL_setsockopt, { arg::value_of(s), arg::value_of(SYS_SOL_SOCKET),
	    arg::value_of(SYS_SO_LINGER), arg::in(lg, sizeof(lg)), arg::value_of(sizeof(lg)) }).error, 0);
	auto t0 = std::chrono::steady_clock::now();
	EXPECT_EQ(v.L.c.call(CALL_close, { arg::value_of(s) }).error, 0);
	EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(300));
}

// One raw-interface control record: length, level 0, type, the body.
std::vector<uint8_t> rawif_rec(uint32_t type, const std::vector<uint8_t> &body)
{
	std::vector<uint8_t> m(12 + ((body.size() + 3) & ~3u), 0);
	le32enc(m.data(), (uint32_t)(12 + body.size()));
	le32enc(m.data() + 8, type);
	memcpy(m.data() + 12, body.data(), body.size());
	return m;
}

// CFM frames a daemon sends on the instance's port: with a flood request
// they are flooded in software, leaving the port as they are; without one
// they are bridge sends, which need the bridge domain they go into.
TEST(VplsSockNetns, CfmFramesOfTheInstancesPortAreFloodedInSoftwareOrNeedTheirBridgeDomain)
{
	vpls_lab v;
	ASSERT_NO_FATAL_FAILURE(v.up());
	libsyscall::result r = v.L.c.call(CALL_socket,
	    { arg::value_of(SYS_AF_RAWIF), arg::value_of(SYS_SOCK_RAW), arg::value_of(SYS_RAWIF_PROTO_CFM) });
	ASSERT_EQ(r.error, 0);
	const uint32_t s = r.rv0;
	std::string ccm(100, '\0');
	const uint8_t head[18] = { 0x01, 0x80, 0xc2, 0, 0, 0x37, 0x02, 0, 0, 0, 0, 0x09, 0x89, 0x02, 0xe0, 0x01, 0x46, 0 };
	memcpy(&ccm[0], head, sizeof(head));
	std::vector<uint8_t> unit(8, 0);
	le32enc(unit.data(), v.port_index);
	const std::vector<uint8_t> ifindex = rawif_rec(SYS_RAWIF_CMSG_IFINDEX, unit);
	std::vector<uint8_t> flood = ifindex, req = { 1, 0, 7, 0, 0, 0, 100, 0, 0, 0, 0 };
	std::vector<uint8_t> fr = rawif_rec(SYS_RAWIF_CMSG_FLOOD, req);
	flood.insert(flood.end(), fr.begin(), fr.end());

	uint64_t rx = v.L.rx_packets(0);
	ASSERT_EQ(bridge_msg::sendmsg(v.L.c, s, ccm, flood), 0) << slurp(v.L.console);
	EXPECT_TRUE(until_ms(10000, [&] { return v.L.rx_packets(0) > rx; }));
	// no bridge-domain index comes with a daemon's frame here
	EXPECT_EQ(bridge_msg::sendmsg(v.L.c, s, ccm, ifindex), SYS_ENOENT);
}

} // namespace vpls_sock_netns_test
