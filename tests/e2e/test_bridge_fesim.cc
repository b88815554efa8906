// A layer-2 daemon's bridge configuration as the simulated forwarding
// engines see it: a bridge family's switching options behind its family
// add and change messages, and the bridge, VLAN-member and spanning-tree
// state routes and bridge next hops, each acknowledged and in the dump.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "schema/rtmsg.h"
#include "schema/rtsmsg.h"
#include "tests/e2e/fesim_process.h"
#include "tests/host/codec/low_arena.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace {

using namespace tnpe2e;
using namespace fesime2e;

const std::string TOOL = std::string(BUILD_DIR) + "/tools/rtsock";

// The front-panel port's wire, made before the kernel that opens it.
struct port_wire {
	temp_dir port_dir{ "bridge-fesim" };
};

// build/kernel with the engines' wire and one Ethernet port.
struct BridgeFesim : ::testing::Test, port_wire, wired_kernel {
	BridgeFesim() : wired_kernel("", KERNEL_BIN, true, { "--ether", "ge-0/0/5=wire:" + port_dir.path + "/p5" }) {}
	void SetUp() override { ASSERT_EQ(up(), ""); }

	int rtsock(std::vector<std::string> args, std::string *out = nullptr)
	{
		return run_tool(TOOL, k.sock, std::move(args), wires.path + "/rtsock.out", out);
	}
	void start_engine()
	{
		fe.start({ "--wire", fwire, "--peer", kwire, "--engines", "1", "--index", "0", "--slot", "0" }, wires.path);
		std::string s;
		ASSERT_TRUE(until_ms(15000, [&] { return online_engines(s = fe.state()) == 1; })) << s << slurp(fe.log);
	}
	std::vector<std::string> wait_records(const std::vector<std::string> &pieces, size_t n)
	{
		std::vector<std::string> r;
		until_ms(10000, [&] { return (r = dump_records(fe.state(), pieces)).size() >= n; });
		return r;
	}
	long index_of(const std::string &out)
	{
		size_t at = out.find(" index ");
		return at == std::string::npos ? -1 : std::stol(out.substr(at + 7));
	}

	// A daemon's routing socket on the ifstate stream of routes: it is
	// handed records only as it reads them.
	uint32_t route_reader()
	{
		using libsyscall::arg;
		libsyscall::result r =
		    c.call(sysabi::CALL_socket, { arg::value_of(sysabi::SYS_AF_ROUTE), arg::value_of(sysabi::SYS_SOCK_SEQPACKET), arg::value_of(0) });
		EXPECT_EQ(r.error, 0);
		uint8_t mode[4], flags[8];
		le32enc(mode, sysabi::RTS_ASYNC_IFSTATE);
		le64enc(flags, 1ull << sysabi::RTS_TOPIC_RT);
		for (auto [name, v, n] : { std::tuple{ sysabi::ROUTE_ASYNC_MODE, mode, 4u }, std::tuple{ sysabi::ROUTE_FLAGS, flags, 8u } })
			EXPECT_EQ(c.call(sysabi::CALL_setsockopt, { arg::value_of(r.rv0), arg::value_of(sysabi::SYS_AF_ROUTE),
					      arg::value_of(name), arg::in(v, n), arg::value_of(n) })
				      .error,
			    0);
		return r.rv0;
	}
	// The (op, "FAMILY:HEX/LEN") of every route message the reader takes now.
	std::vector<std::pair<int, std::string>> read_routes(uint32_t fd)
	{
		using libsyscall::arg;
		std::vector<std::pair<int, std::string>> out;
		for (;;) {
			std::vector<uint8_t> b(4096);
			libsyscall::result r = c.call(sysabi::CALL_recvfrom, { arg::value_of(fd), arg::out(b.data(), 4096), arg::value_of(4096),
				arg::value_of(sysabi::SYS_MSG_DONTWAIT), arg::value_of(0), arg::value_of(0) });
			if (r.error != 0) {
				EXPECT_EQ(r.error, sysabi::SYS_EAGAIN);
				return out;
			}
			rts_msg_rec msg = {};
			if (idr_decode_rts_msg_0(&msg, b.data(), r.rv0, low_arena::alloc_cb, &arena) <= 0 || msg.rts_msg_type != 2)
				continue;
			auto *m = (rt_msg_rec *)msg.member.get();
			std::string p = std::to_string(m->af) + ":";
			char x[3];
			for (uint32_t i = 0; i < (m->dest.plen + 7u) / 8u && i < m->dest.addr.len; i++) {
				snprintf(x, sizeof(x), "%02x", m->dest.addr.ptr.get()[i]);
				p += x;
			}
			out.emplace_back(m->hdr.op, p + "/" + std::to_string(m->dest.plen));
		}
	}
	low_arena arena;
};

TEST_F(BridgeFesim, SwitchingOptionsAndBridgeRoutesReachTheEngines)
{
	start_engine();
	std::string out;
	ASSERT_EQ(rtsock({ "family", "add", "ge-0/0/5", "0", "55", "esw", "0:0x88a8" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "unit", "get", "ge-0/0/5", "0" }, &out), 0);
	long ifl = index_of(out);
	ASSERT_GT(ifl, 0);
	std::vector<std::string> add = wait_records({ "\"IFL family add\"", "eswitching" }, 1);
	ASSERT_EQ(add.size(), 1u) << fe.state();
	EXPECT_NE(add[0].find("0x1,0:0x88a8:0x0"), std::string::npos) << add[0];
	ASSERT_EQ(rtsock({ "family", "change", "ge-0/0/5", "0", "55", "esw", "1:1:0" }), 0);
	std::vector<std::string> change = wait_records({ "\"IFL family change\"", "eswitching" }, 1);
	ASSERT_EQ(change.size(), 1u) << fe.state();
	EXPECT_NE(change[0].find("0x3,0:0x88a8:0x0,1:0x1:0x0"), std::string::npos) << change[0];

	ASSERT_EQ(rtsock({ "vlan", "add-and-get", "v100", "tag", "100" }, &out), 0);
	long vidx = index_of(out);
	ASSERT_GT(vidx, 0);
	char v[8];
	snprintf(v, sizeof(v), "%04lx", vidx);
	char key[64];
	// Route data of a kind marked for the engines (0x2000) goes behind the
	// prefix; each route's key and data are checked against the layer-2
	// layouts as fesim receives them.
	snprintf(key, sizeof(key), "%08lx00010006ffff", ifl);
	const std::string member = std::string("56:") + key + "/80", member_data = std::string("0000") + v + "00000000" + "00000001";
	ASSERT_EQ(rtsock({ "route", "add", member, "nh-type", "discard", "data", "0x3001:" + member_data }), 0);
	snprintf(key, sizeof(key), "%08lx0001000600640002000a025e00000001", ifl);
	const std::string member_mac = std::string("56:") + key + "/160";
	ASSERT_EQ(rtsock({ "route", "add", member_mac, "nh-type", "discard", "data", "0x3002:" + member_data + "aa" }), 0);
	snprintf(key, sizeof(key), "%08lx0000", ifl);
	const std::string span = std::string("60:") + key + "/48", span_data = std::string(32, '0') + "00040000";
	ASSERT_EQ(rtsock({ "route", "add", span, "nh-type", "discard", "data", "0x3001:" + span_data }), 0);
	// data the engines are not meant to see stays in the kernel
	snprintf(key, sizeof(key), "%08lx00010006000a", ifl);
	const std::string quiet = std::string("56:") + key + "/80";
	ASSERT_EQ(rtsock({ "route", "add", quiet, "nh-type", "discard", "data", "0x1001:" + member_data }), 0);
	ASSERT_EQ(rtsock({ "nexthop", "add-and-get", "type", "unicast", "family", "55", "ifl", std::to_string(ifl),
		      "req-flags", "0x40", "rewrite", "0064" },
		      &out),
	    0);
	long nh = index_of(out);
	const std::string mac_route = std::string("55:") + v + "025e00000001/64";
	ASSERT_EQ(rtsock({ "route", "add", mac_route, "nexthop", std::to_string(nh) }), 0);

	const std::string I = "ifl=" + std::to_string(ifl) + " ", V = std::to_string(vidx);
	struct {
		const char *what;
		std::vector<std::string> pieces;
	} adds[] = {
		{ "untagged membership", { "prefix=" + member.substr(3) + " ", I, "tag=0xffff ", "data_kind=0x1 ",
			"data=" + member_data + " ", "data_vidx=" + V + " ", "data_flags=0x1 ", "layout=ok " } },
		{ "membership of a tag and a MAC", { "prefix=" + member_mac.substr(3) + " ", I, "tag=0x64 ",
			"mac=02:5e:00:00:00:01 ", "data_kind=0x2 ", "data=" + member_data + "aa ", "layout=ok " } },
		{ "spanning-tree state", { "prefix=" + span.substr(3) + " ", I, "msti=0 ", "data_kind=0x1 ", "state=4 ",
			"layout=ok " } },
		{ "membership without the engines' data", { "prefix=" + quiet.substr(3) + " ", "tag=0xa ",
			"layout=member route without data " } },
		{ "MAC route", { "prefix=" + mac_route.substr(3) + " ", "nh=" + std::to_string(nh) + " ", "vidx=" + V + " ",
			"mac=02:5e:00:00:00:01 ", "layout=ok " } },
	};
	for (const auto &a : adds) {
		std::vector<std::string> p = a.pieces;
		p.insert(p.begin(), "\"PREFIX ADD\"");
		EXPECT_EQ(wait_records(p, 1).size(), 1u) << a.what << "\n" << fe.state();
	}
	EXPECT_EQ(wait_records({ "\"ADD NEXTHOP\"", "index=" + std::to_string(nh) + " ", "ifl=" + std::to_string(ifl) + " ",
			       "nh_type=2 ", "proto=35 " },
		      1)
		      .size(),
	    1u)
	    << fe.state();

	// a change and a delete carry the data too
	ASSERT_EQ(rtsock({ "route", "change", span, "nh-type", "discard", "data", "0x3001:" + std::string(32, '0') + "00010000" }),
	    0);
	EXPECT_EQ(wait_records({ "\"PREFIX CHANGE\"", "prefix=" + span.substr(3) + " ", "state=1 ", "layout=ok " }, 1).size(), 1u)
	    << fe.state();
	ASSERT_EQ(rtsock({ "route", "delete", member, "nh-type", "discard" }), 0);
	EXPECT_EQ(wait_records({ "\"PREFIX DELETE\"", "prefix=" + member.substr(3) + " ", "data_vidx=" + V + " ", "layout=ok " }, 1)
		      .size(),
	    1u)
	    << fe.state();
}

// The daemon takes a bridge family off its unit: the unit's spanning-tree
// states and VLAN memberships reach the engine and a daemon as deletes at
// once, but stay in their tables, no longer the bridge's states, until the
// slowest reader has read those deletes; another unit's state stays.
TEST_F(BridgeFesim, AUnitsStateRoutesGoOnceEveryReaderHasReadTheirDeletes)
{
	start_engine();
	std::string out;
	ASSERT_EQ(rtsock({ "unit", "add", "ge-0/0/5", "1", "vlan", "10" }, &out), 0) << out;
	for (const char *u : { "0", "1" })
		ASSERT_EQ(rtsock({ "family", "add", "ge-0/0/5", u, "55" }, &out), 0) << out;
	ASSERT_EQ(rtsock({ "unit", "get", "ge-0/0/5", "0" }, &out), 0);
	const long ifl = index_of(out);
	ASSERT_EQ(rtsock({ "unit", "get", "ge-0/0/5", "1" }, &out), 0);
	const long other = index_of(out);
	ASSERT_GT(ifl, 0);
	ASSERT_GT(other, 0);
	ASSERT_EQ(rtsock({ "vlan", "add-and-get", "v200", "tag", "200" }, &out), 0);
	char v[8], key[64];
	snprintf(v, sizeof(v), "%04lx", index_of(out));
	const std::string state = "0x3001:" + std::string(32, '0') + "00040000";
	auto span = [&](long unit, int msti) {
		snprintf(key, sizeof(key), "60:%08lx%04x/48", unit, msti);
		return std::string(key);
	};
	const std::vector<std::string> gone = { span(ifl, 0), span(ifl, 1) };
	for (const std::string &r : { gone[0], gone[1], span(other, 0) })
		ASSERT_EQ(rtsock({ "route", "add", r, "nh-type", "discard", "data", state }), 0) << r;
	snprintf(key, sizeof(key), "56:%08lx00010006ffff/80", ifl);
	const std::string member = key;
	ASSERT_EQ(rtsock({ "route", "add", member, "nh-type", "discard", "data",
		      std::string("0x3001:0000") + v + "00000000" + "00000001" }),
	    0);
	for (const std::string &r : { gone[0], gone[1], member })
		ASSERT_EQ(wait_records({ "\"PREFIX ADD\"", "prefix=" + r.substr(3, r.find('/') - 3) + "/" }, 1).size(), 1u)
		    << r << fe.state();
	const uint32_t reader = route_reader();
	(void)read_routes(reader);
	// An exact get of a route that keeps data, naming none, finds it.
	for (const std::string &r : { gone[0], member })
		EXPECT_EQ(rtsock({ "route", "get", r }, &out), 0) << r << out;

	ASSERT_EQ(rtsock({ "family", "delete", "ge-0/0/5", "0", "55" }, &out), 0) << out;
	for (const std::string &r : { gone[0], gone[1], member })
		EXPECT_EQ(wait_records({ "\"PREFIX DELETE\"", "prefix=" + r.substr(3, r.find('/') - 3) + "/" }, 1).size(), 1u)
		    << r << fe.state();
	// The daemon has not read on: the routes are still in their tables.
	const std::string u0 = "stp ge-0/0/5.0 ifl " + std::to_string(ifl) + " ", u1 = "stp ge-0/0/5.1 ifl ";
	auto shown = [&](const char *what, const std::string &piece) {
		EXPECT_EQ(rtsock({ "show", what }, &out), 0) << out;
		size_t n = 0;
		for (size_t at = out.find(piece); at != std::string::npos; at = out.find(piece, at + 1))
			n++;
		return n;
	};
	EXPECT_EQ(shown("stp", u0 + "instance "), 2u) << out;
	EXPECT_EQ(shown("vlan", " ge-0/0/5.0:untagged"), 1u) << out;

	std::set<std::string> deleted;
	for (auto &[op, prefix] : read_routes(reader)) {
		EXPECT_EQ(op, 3) << prefix;
		deleted.insert(prefix);
	}
	EXPECT_EQ(deleted, (std::set<std::string>{ gone[0], gone[1], member }));
	EXPECT_EQ(shown("stp", u0), 0u) << out;
	EXPECT_EQ(shown("vlan", " ge-0/0/5.0:"), 0u) << out;
	EXPECT_EQ(shown("stp", u1 + std::to_string(other) + " instance 0 "), 1u) << out;
	// and so does one of the unit that stays
	EXPECT_EQ(rtsock({ "route", "get", span(other, 0) }, &out), 0) << out;
}

} // namespace
