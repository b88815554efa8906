// Raw interface sockets on build/kernel with Linux on the TAP of "me0": a
// daemon reads the control frames Linux sends, with the record of the
// interface they came in on, and sends its own out of that interface; the
// send errors of bad control records; several daemons on one protocol.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sys/sys/endian.h"
#include "tests/e2e/bridge_msg.h"
#include "tests/e2e/inet_netns.h"

using namespace inet_netns;
using namespace sysabi;
using libsyscall::arg;

namespace {

constexpr int OPT_LEVEL = 1000;   // any level but the socket's

using bridge_msg::cat;
using bridge_msg::le_u16;
using bridge_msg::le_u32;
using bridge_msg::control_rec;

std::vector<uint8_t> ifindex_rec(uint32_t idx) { return control_rec(SYS_RAWIF_CMSG_IFINDEX, cat(le_u32(idx), le_u32(0))); }

// Frames as Linux sends them (its own source filled in by the script).
const std::string LLDP = "0180c200000e" "000000000000" "88cc" "020704" "0011223344550403" "0577" "0000" +
    std::string(60, '0');
// A frame of a protocol without a table entry of its own (served by entry 0).
const std::string FNP = "0180c2000033" "000000000000" "8902" "00330004" "000fbb02" + std::string(84, '0');
const std::string STP = "0180c2000000" "000000000000" "0026" "424203" "00000000" + std::string(70, '0');

std::vector<uint8_t> unhex(const std::string &h)
{
	std::vector<uint8_t> v;
	for (size_t i = 0; i + 1 < h.size(); i += 2)
		v.push_back((uint8_t)std::stoi(h.substr(i, 2), nullptr, 16));
	return v;
}

struct rawif {
	inet_peer &p;
	uint32_t sock(int proto, int *err = nullptr)
	{
		libsyscall::result r =
		    p.c.call(CALL_socket, {arg::value_of(SYS_AF_RAWIF), arg::value_of(SYS_SOCK_RAW), arg::value_of(proto)});
		if (err != nullptr)
			*err = r.error;
		else
			EXPECT_EQ(r.error, 0);
		return r.rv0;
	}
	// The next frame and its records, waiting up to a minute for one.
	int recv(uint32_t s, std::string *data, std::vector<uint8_t> *control, bool wait = true)
	{
		int e = SYS_EAGAIN;
		for (int i = 0; i < (wait ? 6000 : 1) && e == SYS_EAGAIN; i++) {
			e = bridge_msg::recvmsg(p.c, s, data, control, SYS_MSG_DONTWAIT, 256, 256);
			if (e == SYS_EAGAIN && wait)
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return e;
	}
	std::string linux_sends(const std::string &frame, int n = 1)
	{
		return p.peer_script("l2_peer.py", "send k4tap " + frame + " " + std::to_string(n));
	}
	// Linux sends one frame; what s reads of it (an errno when nothing).
	int from_linux(uint32_t s, const std::string &frame, std::string *data, std::vector<uint8_t> *control)
	{
		if (linux_sends(frame) != "sent 1")
			return -1;
		return recv(s, data, control);
	}
};

// The first record of a received frame: the unit it came in on.
uint32_t ifindex_of(const std::vector<uint8_t> &control)
{
	if (control.size() < 20 || le32dec(control.data()) != 20 || le32dec(control.data() + 8) != SYS_RAWIF_CMSG_IFINDEX)
		return 0;
	return le32dec(control.data() + 12);
}

TEST(RawIfNetns, ControlFramesBothWays)
{
	INET_PEER_UP(p);
	rawif r{p};
	uint32_t s = r.sock(SYS_RAWIF_PROTO_LLDP);
	std::string frame;
	std::vector<uint8_t> control;
	ASSERT_EQ(r.from_linux(s, LLDP, &frame, &control), 0) << slurp(p.console);
	ASSERT_EQ(frame.size(), LLDP.size() / 2);
	EXPECT_EQ(frame.substr(12), std::string((const char *)unhex(LLDP).data() + 12, frame.size() - 12));
	uint32_t idx = ifindex_of(control);
	ASSERT_NE(idx, 0u) << "no interface record";
	EXPECT_EQ(control.size(), 20u);   // nothing else for this protocol

	// The daemon's own frame leaves by the unit its record names.
	FILE *cap = p.l2_capture("88cc");
	ASSERT_NE(cap, nullptr);
	std::vector<uint8_t> out = unhex(LLDP);
	out[20] = 0x5a;
	ASSERT_EQ(bridge_msg::sendmsg(p.c, s, std::string(out.begin(), out.end()), ifindex_rec(idx)), 0)
	    << slurp(p.console);
	std::string got = inet_peer::l2_captured(cap);
	std::string want(out.size() * 2, '0');
	for (size_t i = 0; i < out.size(); i++)
		snprintf(&want[2 * i], 3, "%02x", out[i]);
	ASSERT_EQ(got.rfind("frame ", 0), 0u) << got;
	EXPECT_EQ(got.substr(6 + 24, want.size() - 24), want.substr(24)) << "the frame as the daemon wrote it";
	EXPECT_EQ(p.c.call(CALL_close, {arg::value_of(s)}).error, 0);
}

TEST(RawIfNetns, BadControlRecordsRefuseTheSend)
{
	INET_PEER_UP(p);
	rawif r{p};
	uint32_t s = r.sock(SYS_RAWIF_PROTO_LLDP);
	std::string frame;
	std::vector<uint8_t> control;
	ASSERT_EQ(r.from_linux(s, LLDP, &frame, &control), 0) << slurp(p.console);
	uint32_t idx = ifindex_of(control);
	ASSERT_NE(idx, 0u);
	struct {
		const char *what;
		std::vector<uint8_t> control;
		int want;
	} cases[] = {
		{ "no records", {}, SYS_ENETDOWN },
		{ "VLAN index record one byte short", control_rec(SYS_RAWIF_CMSG_VIDX, le_u16(5), 13), SYS_ENETDOWN },
		{ "interface record one word short", control_rec(SYS_RAWIF_CMSG_IFINDEX, le_u32(idx)), SYS_ENETDOWN },
		{ "record longer than the control data", control_rec(SYS_RAWIF_CMSG_IFINDEX, cat(le_u32(idx), le_u32(0)), 40), SYS_ENETDOWN },
		{ "unknown interface", ifindex_rec(0x7fff0001), SYS_ENETDOWN },
		{ "only a VLAN index: the protocol's output finds no unit", control_rec(SYS_RAWIF_CMSG_VIDX, le_u16(5)), SYS_ENOENT },
		{ "flood type 5", cat(ifindex_rec(idx), control_rec(SYS_RAWIF_CMSG_FLOOD, cat(le_u16(5), le_u16(0)))), SYS_EINVAL },
		{ "flood data past its record", cat(ifindex_rec(idx), control_rec(SYS_RAWIF_CMSG_FLOOD, cat(le_u16(1), le_u16(64)))),
		    SYS_ENETDOWN },
		{ "unknown layer-2 item", cat(ifindex_rec(idx), control_rec(SYS_RAWIF_CMSG_L2CTRL, cat(le_u16(9), le_u16(0)))), SYS_EINVAL },
		{ "next-hop item shorter than its index",
		    cat(ifindex_rec(idx), control_rec(SYS_RAWIF_CMSG_L2CTRL, cat(cat(le_u16(2), le_u16(1)), { 7 }))), SYS_EINVAL },
		// Sent: unknown types and other levels are passed over.
		{ "unknown record type", cat(control_rec(99, le_u32(1)), ifindex_rec(idx)), 0 },
		{ "record of another level", cat(control_rec(SYS_RAWIF_CMSG_VIDX, le_u16(5), 0, 6), ifindex_rec(idx)), 0 },
		{ "flood and bypass items", cat(cat(ifindex_rec(idx), control_rec(SYS_RAWIF_CMSG_FLOOD, cat(cat(le_u16(2), le_u16(4)), le_u32(9)))),
		    control_rec(SYS_RAWIF_CMSG_L2CTRL, cat(le_u16(1), le_u16(0)))), 0 },
	};
	std::string data(frame);
	for (const auto &c : cases)
		EXPECT_EQ(bridge_msg::sendmsg(p.c, s, data, c.control), c.want) << c.what;
	EXPECT_NE(slurp(p.console).find("ERROR : invalid msg type 99 "), std::string::npos);
	EXPECT_NE(slurp(p.console).find("ERROR : invalid flood dtype 5 "), std::string::npos);
	EXPECT_NE(slurp(p.console).find("ERROR : invalid l2ctrl dtype 9 "), std::string::npos);
	EXPECT_NE(slurp(p.console).find("l2proto_output: Invalid ifl index 0"), std::string::npos);
}

TEST(RawIfNetns, EveryDaemonOfTheProtocolGetsTheFrame)
{
	INET_PEER_UP(p);
	rawif r{p};
	uint32_t a = r.sock(SYS_RAWIF_PROTO_STP), b = r.sock(SYS_RAWIF_PROTO_STP), muted = r.sock(SYS_RAWIF_PROTO_STP), lldp = r.sock(SYS_RAWIF_PROTO_LLDP);
	int err = 0;
	r.sock(40, &err);
	EXPECT_EQ(err, 0) << "a protocol past the table is taken as protocol 0";
	ASSERT_EQ(bridge_msg::setsockopt_int(p.c, muted, OPT_LEVEL, SYS_RAWIF_OPT_MUTE, 1), 0);
	EXPECT_EQ(bridge_msg::setsockopt_int(p.c, lldp, OPT_LEVEL, SYS_RAWIF_OPT_MUTE, 1), SYS_ENOPROTOOPT)
	    << "the LLDP protocol has no options";

	// Options read back as the domain keeps them.
	struct {
		uint32_t name, set, get;
	} opts[] = {
		{ SYS_RAWIF_OPT_VLAN_TAG, 7, 1 }, { SYS_RAWIF_OPT_DEVTYPE, 5, 5 }, { SYS_RAWIF_OPT_DEVTYPE, 0, 0 },
		{ SYS_RAWIF_OPT_TAG97, 1, 1 }, { SYS_RAWIF_OPT_DEVFLAG, 1, 0x10 }, { SYS_RAWIF_OPT_DEVFLAG, 0, 0 },
		{ SYS_RAWIF_OPT_TAG97, 0, 0 }, { SYS_RAWIF_OPT_VLAN_TAG, 0, 0 },
	};
	for (const auto &o : opts) {
		ASSERT_EQ(bridge_msg::setsockopt_int(p.c, b, OPT_LEVEL, o.name, o.set), 0) << o.name;
		std::vector<uint8_t> v;
		ASSERT_EQ(bridge_msg::getsockopt(p.c, b, OPT_LEVEL, o.name, &v), 0) << o.name;
		ASSERT_EQ(v.size(), 4u);
		EXPECT_EQ(le32dec(v.data()), o.get) << o.name << " set to " << o.set;
	}
	EXPECT_EQ(bridge_msg::setsockopt_int(p.c, b, OPT_LEVEL, 99, 1), SYS_EINVAL);

	ASSERT_EQ(r.linux_sends(STP), "sent 1");
	std::string fa, fb, f;
	std::vector<uint8_t> ca, cb, c;
	ASSERT_EQ(r.recv(a, &fa, &ca), 0) << slurp(p.console);
	ASSERT_EQ(r.recv(b, &fb, &cb), 0);
	EXPECT_EQ(fa, fb);
	EXPECT_EQ(ca, cb);
	EXPECT_NE(ifindex_of(ca), 0u);
	// What the other two got by now, they would have got with b.
	EXPECT_EQ(r.recv(muted, &f, &c, false), SYS_EAGAIN);
	EXPECT_EQ(r.recv(lldp, &f, &c, false), SYS_EAGAIN);
	EXPECT_EQ(r.recv(a, &f, &c, false), SYS_EAGAIN) << "one frame, one copy each";
}

// Protocols without an entry of their own share entry 0; their frames
// come without a sender address, and a read must not expect one.
TEST(RawIfNetns, ProtocolWithoutItsOwnEntryReadsItsFrames)
{
	INET_PEER_UP(p);
	rawif r{p};
	uint32_t s = r.sock(SYS_RAWIF_PROTO_FNP);
	ASSERT_EQ(r.linux_sends(FNP), "sent 1");
	std::string f;
	std::vector<uint8_t> c;
	ASSERT_EQ(r.recv(s, &f, &c), 0) << slurp(p.console);
	EXPECT_EQ(f.size(), FNP.size() / 2);
	EXPECT_NE(ifindex_of(c), 0u);
}

} // namespace

// Ethernet OAM: a CFM frame reaches protocol 9 behind its 12-byte receive
// header (unit index and link header length in host order), an 802.3ah
// OAM frame reaches protocol 8 as it came; the daemon's CFM frame leaves
// by its unit, and a flood request CFM cannot serve here is refused.
TEST(RawIfNetns, OamFramesReachTheirProtocolsAndCfmCarriesItsReceiveHeader)
{
	INET_PEER_UP(p);
	rawif r{p};
	uint32_t cfm = r.sock(9), lfm = r.sock(8);
	const std::string CCM = "0180c2000037" "000000000000" "8902" "e0014600" + std::string(140, '0');
	const std::string OAM = "0180c2000002" "000000000000" "8809" "03" "0050" + std::string(116, '0');
	std::string frame;
	std::vector<uint8_t> control;
	ASSERT_EQ(r.from_linux(cfm, CCM, &frame, &control), 0) << slurp(p.console);
	uint32_t idx = ifindex_of(control);
	ASSERT_NE(idx, 0u);
	ASSERT_EQ(frame.size(), 12 + CCM.size() / 2);
	const auto *h = (const uint8_t *)frame.data();
	EXPECT_EQ(le32dec(h), idx);
	EXPECT_EQ(le32dec(h + 4), 14u);
	EXPECT_EQ(h[8], 0);
	EXPECT_EQ(frame.substr(12 + 12), std::string((const char *)unhex(CCM).data() + 12, CCM.size() / 2 - 12));

	ASSERT_EQ(r.from_linux(lfm, OAM, &frame, &control), 0) << slurp(p.console);
	ASSERT_EQ(frame.size(), OAM.size() / 2);
	EXPECT_EQ(frame.substr(12), std::string((const char *)unhex(OAM).data() + 12, frame.size() - 12));

	FILE *cap = p.l2_capture("8902");
	ASSERT_NE(cap, nullptr);
	std::vector<uint8_t> out = unhex(CCM);
	out[20] = 0x77;
	ASSERT_EQ(bridge_msg::sendmsg(p.c, cfm, std::string(out.begin(), out.end()), ifindex_rec(idx)), 0);
	std::string got = inet_peer::l2_captured(cap);
	ASSERT_EQ(got.rfind("frame ", 0), 0u) << got;
	EXPECT_NE(got.find("8902e001460000007700"), std::string::npos) << got;
	// Flooding through the VPLS table: only on platforms that flood CFM (or
	// simulate one that does), and its request must be 7 bytes long.
	std::vector<uint8_t> six = { 0, 0, 100, 0, 0, 0 }, seven = { 0, 0, 100, 0, 0, 0, 0 };
	EXPECT_EQ(bridge_msg::sendmsg(p.c, cfm, std::string(out.begin(), out.end()),
	              cat(ifindex_rec(idx), control_rec(SYS_RAWIF_CMSG_FLOOD, cat(cat(le_u16(1), le_u16(7)), seven)))),
	    SYS_EOPNOTSUPP);
	ASSERT_EQ(tnpe2e::set_u32(p.c, "hw.product.yseries_simulation", 1), 0);
	EXPECT_EQ(bridge_msg::sendmsg(p.c, cfm, std::string(out.begin(), out.end()),
	              cat(ifindex_rec(idx), control_rec(SYS_RAWIF_CMSG_FLOOD, cat(cat(le_u16(1), le_u16(6)), six)))),
	    SYS_EOPNOTSUPP);
	EXPECT_EQ(bridge_msg::sendmsg(p.c, cfm, std::string(out.begin(), out.end()),
	              cat(ifindex_rec(idx), control_rec(SYS_RAWIF_CMSG_FLOOD, cat(cat(le_u16(1), le_u16(7)), seven)))),
	    SYS_ENOENT);
}
