// The simulated engine reads analyzer, VLAN and FIB-localisation bodies as
// the fields they carry, and stops at a list that runs past its body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/fesim/fesim_state.h"

namespace {

using namespace fesim;

} // namespace

TEST(FesimDownload, ReadsAnalyzerVlanAndFibBodies)
{
	// Analyzer add: flags 9, index 7, byte 0x88, word 0x1617, VLAN 12, no
	// inputs, 0x12345678, output 777, lists of 4 and 2 bytes.
	const std::vector<uint8_t> ana = {0, 0, 0, 9, 0, 7, 0, 0x88, 0x16, 0x17, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34,
		0x56, 0x78, 0, 0, 3, 9, 0, 4, 0, 2, 1, 2, 3, 4, 0xa0, 0xb0};
	state_record a = decode_msg(ipc_make(35, 1, ana));
	EXPECT_EQ(a.kind, "analyzer");
	EXPECT_EQ(a.name, "analyzer add");
	EXPECT_EQ(field_of(a, "index"), "7");
	EXPECT_EQ(field_of(a, "value16"), "5655");
	EXPECT_EQ(field_of(a, "output_nh"), "777");
	EXPECT_EQ(field_of(a, "list1"), "258,772");
	EXPECT_EQ(field_of(a, "list2"), "41136");
	// Lists longer than the body: read as far as it goes.
	std::vector<uint8_t> cut(ana.begin(), ana.begin() + 34);
	cut[29] = 200;
	a = decode_msg(ipc_make(35, 3, cut));
	EXPECT_EQ(field_of(a, "list1"), "258");
	EXPECT_EQ(field_of(a, "list2"), "");

	// VLAN change with list A {5}, then a TLV whose length passes the body.
	std::vector<uint8_t> chg(1064 + 8 + 4, 0);
	chg[3] = 44;                       // index
	chg[1062 + 1] = 1;
	chg[1062 + 3] = 8;
	chg[1066 + 3] = 5;
	chg[1070 + 1] = 2;
	chg[1070 + 3] = 200;
	state_record v = decode_msg(ipc_make(9, 16, chg));
	EXPECT_EQ(v.kind, "vlan");
	EXPECT_EQ(v.name, "VLAN change");
	EXPECT_EQ(field_of(v, "index"), "44");
	EXPECT_EQ(field_of(v, "list1"), "5");
	EXPECT_EQ(field_of(v, "list2"), "(none)");
	// Cut inside the fixed part: the fields it has, no name.
	v = decode_msg(ipc_make(9, 15, std::vector<uint8_t>(10, 0)));
	EXPECT_EQ(v.kind, "vlan");
	EXPECT_EQ(field_of(v, "name"), "(none)");

	// FIB-remote update of two engines, options 1; the reserved tokens.
	std::vector<uint8_t> fr(34, 0);
	fr[1] = 0x21;
	fr[3] = 0x22;
	fr[32] = 2;
	fr[33] = 1;
	state_record f = decode_msg(ipc_make(9, 29, fr));
	EXPECT_EQ(f.kind, "fibloc");
	EXPECT_EQ(field_of(f, "local"), "33,34");
	EXPECT_EQ(field_of(f, "options"), "1");
	fr[32] = 250;                      // a count past sixteen reads sixteen
	EXPECT_EQ(field_of(decode_msg(ipc_make(9, 29, fr)), "local"), "33,34,0,0,0,0,0,0,0,0,0,0,0,0,0,0");
	std::vector<uint8_t> tk = {0, 0, 4, 16, 0, 0, 4, 17, 0, 0, 4, 18, 0, 0, 4, 19};
	EXPECT_EQ(field_of(decode_msg(ipc_make(9, 30, tk)), "tokens"), "1040,1041,1042,1043");
}
