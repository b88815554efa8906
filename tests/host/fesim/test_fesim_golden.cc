// The simulated engine reads the bodies the kernel's builders write (the
// same golden bodies the kernel test checks them against) as the fields
// they were built from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sys/netpfe/pfe_golden_bodies.h"
#include "tools/fesim/fesim_state.h"

namespace {

using namespace fesim;

// One row of the table: which golden body to build, the message header to put it under, and what
// the decoder must report for it. The rows hold no body bytes themselves; read() fetches them when
// the row is run.
struct golden_case {
	// Handed to body_of to pick the body, and printed as text to label a failure.
	const char *body;
	// Both are needed to tell messages apart: subtype 3 is a route change under IPC_TYPE_ROUTE, a
	// nexthop under IPC_TYPE_NHDB and a device under IPC_TYPE_IFM.
	uint16_t type, subtype;
	const char *kind;
	// Pairs of field name and expected text, so numbers are compared in the form the decoder
	// prints them: decimal "258" for an index, "0x10001" for flags. With an empty list the kind is
	// the row's only check.
	field_list want;   // the fields read (tables: none); others may follow
};

// Builds the row's body, wraps it in a message of the row's type and subtype, and returns what the
// decoder makes of it. A body that cannot be built is recorded as a failure here, and an empty one
// is decoded in its place.
state_record read(const golden_case &c)
{
	// Room for the largest body; the size is passed along as the limit, and the unused tail is cut
	// off below so that the decoder does not take it for part of the message.
	std::vector<uint8_t> b(2048);
	int len = pfe_golden::body_of(c.body, b.data(), (int)b.size());
	// EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
	// a function that returns a record.
	EXPECT_GT(len, 0) << c.body;
	// A negative length cast straight to size_t would become a huge size and make resize throw, so
	// zero and below both give an empty body.
	b.resize(len > 0 ? (size_t)len : 0);
	return decode_msg(ipc_make(c.type, c.subtype, b));
}

} // namespace

TEST(FesimGolden, ReadsTheBodiesTheKernelBuilds)
{
	// Many expected numbers are runs of rising bytes read big-endian: 258 is 0x0102, 66051 is
	// 0x00010203 and 555885348 is 0x21222324. A read at the wrong offset or in the wrong byte
	// order therefore gives a different number. Some messages have two rows because their body
	// varies, such as subtype 175, whose selector is 1 with af 2 and 2 with af 6.
	const golden_case cases[] = {
		{pfe_golden::prefix_add, IPC_TYPE_ROUTE, 1, "route",
		    {{"prefix", "198.51.100.128/25"}, {"table", "1543"}, {"nh", "0"}, {"list", "0"},
			{"rt_type", "33"}, {"proto", "50"}, {"flags", "0x10001"}}},
		{pfe_golden::prefix_change, IPC_TYPE_ROUTE, 3, "route",
		    {{"prefix", "198.51.100.128/25"}, {"table", "1543"}, {"nh", "0"}, {"list", "0"},
			{"rt_type", "33"}, {"proto", "50"}, {"flags", "0x10001"}}},
		{pfe_golden::prefix_delete, IPC_TYPE_ROUTE, 2, "route",
		    {{"prefix", "198.51.100.128/25"}, {"table", "1543"}, {"nh", "66051"}}},
		{pfe_golden::table_add, IPC_TYPE_ROUTE, 9, "table", {}},
		{pfe_golden::table_change, IPC_TYPE_ROUTE, 10, "table", {}},
		{pfe_golden::table_delete, IPC_TYPE_ROUTE, 11, "table", {}},
		{pfe_golden::table_delete_no_domain, IPC_TYPE_ROUTE, 11, "table", {}},
		{pfe_golden::resolve_fwd, IPC_TYPE_NHDB, 17, "nexthop",
		    {{"resolve", "825373492"}, {"prefix", "198.51.100.128/25"}}},
		{pfe_golden::resolve_hold, IPC_TYPE_NHDB, 15, "nexthop",
		    {{"resolve", "825373492"}, {"hold", "66051"}, {"prefix", "198.51.100.128/25"}}},
		{pfe_golden::add_resolve, IPC_TYPE_NHDB, 3, "nexthop",
		    {{"index", "66051"}, {"ifl", "0"}, {"host_plen", "29042"}, {"table", "29556"},
			{"proto", "117"}, {"prefix", "198.51.100.128/25"}}},
		{pfe_golden::add_indirect, IPC_TYPE_NHDB, 28, "nexthop",
		    {{"index", "16909060"}, {"target", "84281096"}, {"proto", "13"}, {"version", "387455264"}}},
		{pfe_golden::change_indirect, IPC_TYPE_NHDB, 29, "nexthop",
		    {{"index", "16909060"}, {"target", "84281096"}, {"proto", "13"}, {"version", "387455264"}}},
		{pfe_golden::nh_add, IPC_TYPE_NHDB, 1, "nexthop",
		    {{"index", "2172814212"}, {"ifl", "555885348"}, {"nh_type", "2"}, {"proto", "51"},
			{"flags", "0x10090101"}, {"table", "2314"}, {"gateway", "198.51.100.1/32"},
			{"children", "2"},
			{"child0", "index 2172814212 unit 2240186248 weight 35210 share 35724 pos 141 active 142"},
			{"child1", "index 2442302356 unit 2509674392 weight 39322 share 39836 pos 157 active 158"}}},
		{pfe_golden::nh_change_l2, IPC_TYPE_NHDB, 2, "nexthop",
		    {{"index", "16909060"}, {"ifl", "555885348"}, {"nh_type", "2"}, {"proto", "52"},
			{"flags", "0x210180101"}, {"table", "2314"}, {"gateway", "198.51.100.1/32"}}},
		{pfe_golden::ifd_add, IPC_TYPE_IFM, 3, "device",
		    {{"index", "258"}, {"name", "ge-1/0/3"}, {"generation", "50595078"}, {"fpc", "1"},
			{"pfe", "0"}, {"pic", "0"}, {"port", "0"}, {"parent", "0"}, {"options", "0xa1a2a3a4"}}},
		{pfe_golden::ifd_remove, IPC_TYPE_IFM, 4, "device",
		    {{"index", "258"}}},
		{pfe_golden::ifd_up, IPC_TYPE_IFM, 8, "device",
		    {{"index", "258"}}},
		{pfe_golden::ifd_config, IPC_TYPE_IFM, 11, "device",
		    {{"index", "258"}, {"flags", "0xb1b2b3b4"}, {"speed", "1230066625199609624"},
			{"family", "18"}, {"lladdr", "02:11:22:33:44:55"}, {"link", "29"}, {"hdrlen", "30"},
			{"mtu", "421141276"}}},
		{pfe_golden::ifd_fconfig, IPC_TYPE_IFM, 12, "device",
		    {{"index", "258"}, {"flags", "0xc1c2c3c4"}}},
		{pfe_golden::ifd_mconfig, IPC_TYPE_IFM, 13, "device",
		    {{"index", "258"}, {"mtu", "421141276"}, {"link", "29"}, {"hdrlen", "30"}, {"addrlen", "0"},
			{"speed", "1230066625199609624"}}},
		{pfe_golden::ifd_aconfig, IPC_TYPE_IFM, 15, "device",
		    {{"index", "258"}, {"family", "18"}, {"lladdr", "02:11:22:33:44:55"}}},
		{pfe_golden::ifd_snmp, IPC_TYPE_IFM, 241, "device",
		    {{"index", "258"}}},
		{pfe_golden::ifd_bconfig, IPC_TYPE_IFM, 14, "device",
		    {{"index", "258"}}},
		{pfe_golden::ifl_add, IPC_TYPE_IFM, 23, "unit",
		    {{"index", "555885348"}, {"device", "258"}, {"unit", "690629420"},
			{"generation", "623257384"}, {"snmp", "825373492"}, {"flags", "0x35363738"}}},
		{pfe_golden::ifl_remove, IPC_TYPE_IFM, 24, "unit",
		    {{"index", "555885348"}}},
		{pfe_golden::ifl_flags, IPC_TYPE_IFM, 33, "unit",
		    {{"index", "555885348"}, {"flags", "0x10400f1f2f3f4"}}},
		{pfe_golden::ifl_encap, IPC_TYPE_IFM, 34, "unit",
		    {{"index", "555885348"}, {"mtu", "1500"}, {"type", "167"}, {"encaps", "168"}}},
		{pfe_golden::ifl_alias, IPC_TYPE_IFM, 129, "ifmgmt", {}},
		{pfe_golden::ifl_snmp, IPC_TYPE_IFM, 201, "unit",
		    {{"index", "555885348"}, {"snmp", "825373492"}}},
		{pfe_golden::ifl_token, IPC_TYPE_IFM, 115, "unit",
		    {{"index", "555885348"}, {"token", "0x393a3b3c"}, {"broadcast", "0"},
			{"unknown_unicast", "0"}, {"st_flags", "1"}}},
		{pfe_golden::ifl_set_index, IPC_TYPE_IFM, 227, "unit",
		    {{"index", "555885348"}, {"iflset", "0"}}},
		{pfe_golden::iff_add, IPC_TYPE_IFM, 35, "family",
		    {{"unit", "555885348"}, {"code", "6"}, {"flags", "0x4142434445464748"}, {"tlv_len", "0"}}},
		{pfe_golden::iff_delete, IPC_TYPE_IFM, 36, "family",
		    {{"unit", "555885348"}, {"code", "6"}, {"flags", "0x0"}, {"tlv_len", "0"}}},
		{pfe_golden::ifa_add, IPC_TYPE_IFM, 29, "address",
		    {{"device", "258"}, {"unit", "555885348"}, {"af", "28"}, {"flags", "0xc5c6"},
			{"local", "20010db8000000000000000000000001/128"}, {"dest", "20010db8ff/40"}}},
		{pfe_golden::ifa_delete, IPC_TYPE_IFM, 30, "address",
		    {{"device", "0"}, {"unit", "2147483393"}, {"af", "28"}, {"flags", "0x0"},
			{"local", "20010db8000000000000000000000001/128"}, {"dest", "20010db8ff/40"}}},
		{pfe_golden::ifl_demux_v4, IPC_TYPE_IFM, 175, "unit",
		    {{"index", "555885348"}, {"selector", "1"}, {"af", "2"}, {"mode", "3"}}},
		{pfe_golden::ifl_demux_v6, IPC_TYPE_IFM, 175, "unit",
		    {{"index", "555885348"}, {"selector", "2"}, {"af", "6"}, {"mode", "3"}}},
	};
	// The checks in the loop are not fatal, so one bad row does not hide the results of those
	// after it.
	for (const golden_case &c : cases) {
		state_record r = read(c);
		EXPECT_EQ(r.kind, c.kind) << c.body;
		// Only the listed fields are looked up, so a field the decoder adds later breaks no row.
		// The message gives the subtype and field, not the body, and rows can share a subtype.
		for (const auto &f : c.want)
			EXPECT_EQ(field_of(r, f.first), f.second) << c.subtype << " " << f.first;
	}
}
