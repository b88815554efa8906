// The IPv4 route tables of the board's kernel (build/kernel) through the
// routing socket: the tables made at start-up with their permanent routes
// and next hops, and the table requests the IPv4 family refuses; the long
// keys of a bridge domain's IPv6 multicast table.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>
#include "schema/rtbmsg.h"
#include "schema/rtmsg.h"
#include "schema/rtsmsg.h"
#include "tests/e2e/rts_bridge.h"
#include "tests/host/codec/low_arena.h"

namespace {

using namespace sysabi;

class IpTablesBoard : public RtsBridgeTest {
protected:
	low_arena arena;
	IpTablesBoard() : RtsBridgeTest(KERNEL_BIN) {}

	// build/tools/rtsock on this kernel: exit status and output.
	std::pair<int, std::string> tool(const std::string &args)
	{
		std::string cmd = std::string(BUILD_DIR) + "/tools/rtsock --socket " + k.sock + " " + args + " 2>&1";
		FILE *f = popen(cmd.c_str(), "r");
		std::string out;
		char buf[512];
		size_t n;
		while (f && (n = fread(buf, 1, sizeof(buf), f)) > 0)
			out.append(buf, n);
		int st = f ? pclose(f) : -1;
		return { WIFEXITED(st) ? WEXITSTATUS(st) : -1, out };
	}
	int table(uint32_t fd, uint8_t op, const char *name, uint16_t id, uint8_t kind, uint32_t flags32 = 0,
	    uint8_t def_nh = 0)
	{
		rtb_msg_rec *m = rts_table_request(arena, op, 300 + op, name, id, kind);
		m->rtbm_flags32 = flags32;
		m->rtbm_flags32_valid = 1;
		m->rtbm_def_rt_nh_type = def_nh;
		return write_member(fd, 1, m);
	}
	// The id of the table a get by name answers with; 0xffff for none.
	uint16_t table_id(uint32_t fd, const char *name) { return RtsBridgeTest::table_id(fd, name, arena); }
};

std::string prefix_of(const rt_msg_rec *m)
{
	uint8_t a[4] = { 0, 0, 0, 0 };
	if (m->dest.addr.ptr.get() != nullptr)
		memcpy(a, m->dest.addr.ptr.get(), m->dest.addr.len < 4 ? m->dest.addr.len : 4);
	char s[32];
	snprintf(s, sizeof(s), "%u.%u.%u.%u/%u", a[0], a[1], a[2], a[3], m->dest.plen);
	return s;
}

} // namespace

// Tables 0, 1 and 2 exist from start-up, each with its own five permanent
// routes over its own permanent next hops, and nothing else.
TEST_F(IpTablesBoard, StartUpTablesAndTheirPermanentRoutes)
{
	int error = 0;
	const int tmib[6] = { 4, 17, 5, 2, 0, 0 };
	std::set<std::pair<int, std::string>> tables;
	for (void *p : routetable_dump(tmib, 6, 1u << 16, 1, arena, &error)) {
		auto *t = (rtb_msg_rec *)p;
		tables.insert({ t->rtbm_id, std::string((const char *)t->rtbm_name.ptr.get()) });
	}
	ASSERT_EQ(error, 0);
	const std::set<std::pair<int, std::string>> want_tables = { { 0, "default" }, { 1, "__corvant_private1__" },
		{ 2, "__corvant_private2__" } };
	EXPECT_EQ(tables, want_tables);

	// prefix, next-hop type; every one a permanent route (type 5)
	const std::set<std::pair<std::string, int>> want = { { "0.0.0.0/0", 0 }, { "0.0.0.0/32", 0 },
		{ "224.0.0.0/4", 14 }, { "224.0.0.1/32", 12 }, { "255.255.255.255/32", 11 } };
	std::set<uint32_t> nexthops;
	for (int id = 0; id < 3; id++) {
		const int mib[7] = { 4, 17, 1, 2, 0, 0xf80, id };
		std::set<std::pair<std::string, int>> got;
		for (void *p : routetable_dump(mib, 7, 1u << 16, 2, arena, &error)) {
			auto *m = (rt_msg_rec *)p;
			EXPECT_EQ(m->rt_type, 5) << prefix_of(m);
			EXPECT_EQ(m->table_id, id);
			got.insert({ prefix_of(m), m->nh_type });
			nexthops.insert(m->nh_index.index);
		}
		EXPECT_EQ(error, 0);
		EXPECT_EQ(got, want) << "table " << id;
		// the default route and 0.0.0.0/32 share the discard next hop
		auto [st, out] = tool("route get 0.0.0.0/0 table " + std::to_string(id) + " rt-type 5");
		EXPECT_EQ(st, 0) << out;
		EXPECT_NE(out.find(" nh-type discard "), std::string::npos) << out;
	}
	// four next hops per table, none shared between tables
	EXPECT_EQ(nexthops.size(), 12u);
	for (uint32_t nh : nexthops) {
		auto [st, out] = tool("nexthop get index " + std::to_string(nh));
		EXPECT_EQ(st, 0) << out;
		EXPECT_NE(out.find(" family inet "), std::string::npos) << out;
	}
}

// A table add the family cannot take is refused whole; a table with a
// route of its own is busy and keeps the route, and goes with the route.
TEST_F(IpTablesBoard, TableRequestsTheFamilyRefuses)
{
	uint32_t fd = route_socket();
	struct {
		uint8_t kind;
		uint32_t flags32;
		uint8_t def_nh;
	} refused[] = {
		{ 3, 0, 0 },     // kind outside 0, 4 and 254
		{ 4, 8, 0 },     // a flags-word bit above bit 2
		{ 4, 0, 8 },     // a local default next hop
		{ 4, 0, 11 },    // a broadcast one
	};
	for (const auto &c : refused) {
		EXPECT_EQ(table(fd, 1, "e2e-refused", 0xffff, c.kind, c.flags32, c.def_nh), SYS_EINVAL)
		    << (int)c.kind << " " << c.flags32 << " " << (int)c.def_nh;
		EXPECT_EQ(table_id(fd, "e2e-refused"), 0xffff);
	}

	ASSERT_EQ(table(fd, 1, "e2e-busy", 0xffff, 4, 1, 16), 0);
	const uint16_t id = table_id(fd, "e2e-busy");
	ASSERT_NE(id, 0xffff);
	const std::string t = " table " + std::to_string(id);
	auto [st, def] = tool("-j route get 0.0.0.0/0" + t + " rt-type 5");
	ASSERT_EQ(st, 0) << def;
	EXPECT_NE(def.find("\"nh-type\":\"prohibit\""), std::string::npos) << def;   // the prohibited next hop asked for
	size_t at = def.find("\"nexthop\":");
	ASSERT_NE(at, std::string::npos) << def;
	const std::string nh = std::to_string(strtoul(def.c_str() + at + 10, nullptr, 10));
	auto [ast, aout] = tool("route add 198.51.100.0/24" + t + " nexthop " + nh);
	ASSERT_EQ(ast, 0) << aout;
	EXPECT_EQ(table(fd, 3, nullptr, id, 4), SYS_EBUSY);
	auto [gst, gout] = tool("route get 198.51.100.0/24" + t);
	EXPECT_EQ(gst, 0) << gout;
	EXPECT_EQ(table_id(fd, "e2e-busy"), id);
	auto [dst, dout] = tool("route delete 198.51.100.0/24" + t);
	EXPECT_EQ(dst, 0) << dout;
	EXPECT_EQ(table_id(fd, "e2e-busy"), 0xffff);
}

// An IPv4 route key is at most 32 bits: longer prefixes are refused
// whatever bytes come with them, for adds and gets alike.
TEST_F(IpTablesBoard, TooLongPrefixesAreRefused)
{
	uint32_t fd = route_socket();
	static const uint8_t bytes[16] = { 192, 0, 2, 0 };
	for (uint16_t plen : { 33, 73, 104, 128 }) {
		for (uint8_t op : { 1, 4 }) {
			auto *m = (rt_msg_rec *)arena.alloc(sizeof(rt_msg_rec));
			memset(m, 0, sizeof(*m));
			rts_request_hdr(&m->hdr, 104, 2, op, 500 + plen, 228);
			m->af = 2;
			m->rt_type = 1;
			m->nh_type = 0;
			auto *p = (uint8_t *)arena.alloc(16);
			memcpy(p, bytes, 16);
			m->dest.plen = plen;
			m->dest.addr.ptr.set(p);
			m->dest.addr.len = 16;
			EXPECT_EQ(write_member(fd, 2, m), SYS_EINVAL) << plen << " op " << (int)op;
		}
	}
	// the table is as it was
	auto [st, out] = tool("route get 192.0.2.0/24");
	EXPECT_EQ(st, 1) << out;
}

// A bridge domain's IPv6 multicast table (option 0x2) keys its routes by
// the domain, 1 and 0 ahead of a 128-bit group and source: such a route is
// added, read back whole, told apart from one differing in the last bit
// and deleted; a longer key, or the same key in a plain table, is refused.
TEST_F(IpTablesBoard, BridgeTablesTakeDomainGroupAndSourceKeys)
{
	auto [st, out] = tool("table add bd9.inet6 af 28 kind 12 options 2");
	ASSERT_EQ(st, 0) << out;
	std::tie(st, out) = tool("-j table get bd9.inet6 af 28");
	ASSERT_EQ(st, 0) << out;
	size_t at = out.find("\"id\":");
	ASSERT_NE(at, std::string::npos) << out;
	const std::string id = std::to_string(atoi(out.c_str() + at + 5));
	const std::string head = "000900010000", group = "ff0e0000000000000000000000010002",
	                  source = "20010db8000000000000000000000077";
	const std::string key = "inet6:" + head + group + source + "/304", in = " table " + id;
	std::tie(st, out) = tool("route add " + key + in + " nh-type discard");
	ASSERT_EQ(st, 0) << out;
	std::tie(st, out) = tool("route get " + key + in);
	ASSERT_EQ(st, 0) << out;
	EXPECT_EQ(out.rfind("get route " + head + group + source + "0000/304" + in + " rt-type 1 ", 0), 0u) << out;
	std::string other = key;
	other[other.size() - 5] = '6';
	std::tie(st, out) = tool("route get " + other + in);
	EXPECT_EQ(st, 1) << out;
	EXPECT_NE(out.find("No such file or directory"), std::string::npos) << out;
	for (const std::string &bad : { "route add inet6:" + head + group + source + "80/305" + in + " nh-type discard",
		 "route add " + key + " table 0 nh-type discard" }) {
		std::tie(st, out) = tool(bad);
		EXPECT_EQ(st, 1) << bad;
		EXPECT_NE(out.find("Invalid argument"), std::string::npos) << bad << ": " << out;
	}
	std::tie(st, out) = tool("route delete " + key + in);
	EXPECT_EQ(st, 0) << out;
	std::tie(st, out) = tool("route get " + key + in);
	EXPECT_EQ(st, 1) << out;
}
