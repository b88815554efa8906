// VLANs downloaded to simulated forwarding engines: a daemon adds, changes
// and deletes VLANs with build/tools/rtsock on build/kernel-ktestdom, and
// both engines receive VLAN add (with a VLAN change behind it when the
// VLAN has lists), VLAN change and VLAN delete byte for byte.
#include "tests/e2e/nh_fesim.h"

namespace {

using namespace nhfesim;

constexpr size_t ADD_LEN = 1192, CHANGE_LEN = 1064;

struct VlanFesim : nhfesim::NhFesim {
	struct vlan {
		uint32_t index = 0, token = 0;
	};
	// The VLAN the add answers with; its index and hardware token.
	vlan add(const std::vector<std::string> &words)
	{
		std::vector<std::string> a = {"vlan", "add-and-get"};
		a.insert(a.end(), words.begin(), words.end());
		std::string out;
		EXPECT_EQ(rtsock(a, &out), 0) << out;
		vlan v;
		v.index = (uint32_t)number_after(out, " index ");
		v.token = (uint32_t)number_after(out, " hw-token ");
		return v;
	}
	static long number_after(const std::string &text, const std::string &key)
	{
		size_t at = text.find(key);
		return at == std::string::npos ? -1 : strtol(text.c_str() + at + key.size(), nullptr, 10);
	}
	// Engine e's messages named `name` for VLAN index, once there are n
	// of them (10 s at most).
	std::vector<std::string> at_engine(int e, const std::string &name, uint32_t index, size_t n)
	{
		std::vector<std::string> v;
		until_ms(10000, [&] {
			v = lines_with(engine_part(fe.state(), e), {"\"" + name + "\"", " index=" + std::to_string(index) + " "});
			return v.size() >= n;
		});
		return v;
	}
	// The fixed head of add and change.
	static void head(body &b, uint32_t index, uint32_t msti, uint32_t token, uint32_t attr, uint32_t table,
	    uint32_t tag, uint32_t aging, uint32_t flags_low, uint32_t flags_high, uint32_t in, uint32_t out)
	{
		b.u32(0, index);
		b.u32(4, msti);
		b.u32(8, token);
		b.u32(12, attr);
		b.u16(16, table);
		b.u16(18, tag);
		b.u32(20, aging);
		b.u32(24, 0);   // no layer-3 unit
		b.u32(28, flags_low);
		b.u32(32, flags_high);
		b.u32(36, in);
		b.u32(40, out);
	}
	static void bytes(body &b, size_t at, const std::vector<uint8_t> &v)
	{
		for (size_t i = 0; i < v.size(); i++)
			b.u8(at + i, v[i]);
	}
};

TEST_F(VlanFesim, AddChangeAndDeleteReachEveryEngineByteForByte)
{
	// Strings 1 and 4, both bytes and list B: the add, then a change that
	// carries list B alone at 1062.
	vlan a = add({"v-dl", "tag", "100", "flags", "0x10,0x80000100", "aging", "300", "msti", "3", "in-filter", "7",
		"out-filter", "8", "data1", "aabb", "data4", "0102030405", "opt1", "9", "opt2", "250", "list2", "5,6"});
	ASSERT_GT(a.index, 0u);
	// No lists: the add alone; a 16-bit attribute (its primary).
	vlan p = add({"v-plain", "tag", "200", "flags", "0x10", "primary", std::to_string(a.index)});
	ASSERT_GT(p.index, 0u);

	body add_a(ADD_LEN);
	head(add_a, a.index, 3, a.token, 0, 0, 100, 300, 0x10, 0x80000100, 7, 8);
	bytes(add_a, 44, {'v', '-', 'd', 'l'});
	bytes(add_a, 173, {0xaa, 0xbb});
	add_a.u8(935, 9);
	add_a.u8(936, 250);
	bytes(add_a, 937, {1, 2, 3, 4, 5});
	body chg_a(CHANGE_LEN + 12);
	head(chg_a, a.index, 3, a.token, 0, 0, 100, 300, 0x10, 0x80000100, 7, 8);
	bytes(chg_a, 44, {0xaa, 0xbb});
	chg_a.u8(806, 9);
	chg_a.u8(807, 250);
	bytes(chg_a, 808, {1, 2, 3, 4, 5});
	chg_a.u16(1062, 2);
	chg_a.u16(1064, 12);
	chg_a.u32(1066, 5);
	chg_a.u32(1070, 6);
	body add_p(ADD_LEN);
	head(add_p, p.index, 0, p.token, a.index, 0, 200, 0, 0x10, 0, 0, 0);
	bytes(add_p, 44, {'v', '-', 'p', 'l', 'a', 'i', 'n'});

	for (int e = 0; e < 2; e++) {
		auto adds = at_engine(e, "VLAN add", a.index, 1), chgs = at_engine(e, "VLAN change", a.index, 1);
		ASSERT_EQ(adds.size(), 1u) << engine_part(fe.state(), e);
		ASSERT_EQ(chgs.size(), 1u) << engine_part(fe.state(), e);
		EXPECT_EQ(hex_field(adds[0]), add_a.hex()) << adds[0];
		EXPECT_EQ(hex_field(chgs[0]), chg_a.hex()) << chgs[0];
		EXPECT_NE(adds[0].find(" name=v-dl "), std::string::npos) << adds[0];
		EXPECT_NE(chgs[0].find(" list2=5,6"), std::string::npos) << chgs[0];
		const std::string part = engine_part(fe.state(), e);
		EXPECT_LT(part.find(adds[0]), part.find(chgs[0])) << part;
		auto plain = at_engine(e, "VLAN add", p.index, 1);
		ASSERT_EQ(plain.size(), 1u) << part;
		EXPECT_EQ(hex_field(plain[0]), add_p.hex()) << plain[0];
	}

	// A change of the filters and lists: list A alone now, at 1062.
	std::string out;
	ASSERT_EQ(rtsock({"vlan", "change", "index", std::to_string(a.index), "change-mask", "3", "in-filter", "11",
		      "out-filter", "12", "list1", "1,2,3"},
		      &out),
	    0)
	    << out;
	body chg2(CHANGE_LEN + 16);
	chg2.b = chg_a.b;
	chg2.b.resize(CHANGE_LEN + 16);
	for (size_t i = 1062; i < chg2.b.size(); i++)
		chg2.b[i] = 0;
	chg2.u32(36, 11);
	chg2.u32(40, 12);
	chg2.u16(1062, 1);
	chg2.u16(1064, 16);
	chg2.u32(1066, 1);
	chg2.u32(1070, 2);
	chg2.u32(1074, 3);
	for (int e = 0; e < 2; e++) {
		auto chgs = at_engine(e, "VLAN change", a.index, 2);
		ASSERT_EQ(chgs.size(), 2u) << engine_part(fe.state(), e);
		EXPECT_EQ(hex_field(chgs[1]), chg2.hex()) << chgs[1];
		// The VLAN without lists was never changed.
		EXPECT_TRUE(at_engine(e, "VLAN change", p.index, 0).empty());
	}

	// Deletes carry the index and token of the gone VLANs.
	ASSERT_EQ(rtsock({"vlan", "delete", "index", std::to_string(p.index)}, &out), 0) << out;
	ASSERT_EQ(rtsock({"vlan", "delete", "index", std::to_string(a.index)}, &out), 0) << out;
	for (int e = 0; e < 2; e++)
		for (const vlan &v : {p, a}) {
			auto dels = at_engine(e, "VLAN delete", v.index, 1);
			ASSERT_EQ(dels.size(), 1u) << engine_part(fe.state(), e);
			body d(8);
			d.u32(0, v.index);
			d.u32(4, v.token);
			EXPECT_EQ(hex_field(dels[0]), d.hex()) << dels[0];
		}
}

// Both lists: TLV 2 right behind TLV 1; lists that change to empty give a
// change of 1064 bytes with no TLV.
TEST_F(VlanFesim, BothListsAndThenNone)
{
	vlan a = add({"v-two", "tag", "300", "flags", "0x10", "list1", "4", "list2", "8"});
	ASSERT_GT(a.index, 0u);
	for (int e = 0; e < 2; e++) {
		auto chgs = at_engine(e, "VLAN change", a.index, 1);
		ASSERT_EQ(chgs.size(), 1u) << engine_part(fe.state(), e);
		const std::string h = hex_field(chgs[0]);
		ASSERT_EQ(h.size(), 2 * (CHANGE_LEN + 16)) << chgs[0];
		// TLV 2 follows TLV 1 directly.
		EXPECT_EQ(h.substr(2 * 1062, 32), "00010008000000040002000800000008") << chgs[0];
		EXPECT_EQ(h.substr(2 * (1062 + 16)), "0000") << chgs[0];
	}
	std::string out;
	ASSERT_EQ(rtsock({"vlan", "change", "index", std::to_string(a.index), "change-mask", "3"}, &out), 0) << out;
	for (int e = 0; e < 2; e++) {
		auto chgs = at_engine(e, "VLAN change", a.index, 2);
		ASSERT_EQ(chgs.size(), 2u) << engine_part(fe.state(), e);
		EXPECT_EQ(hex_field(chgs[1]).size(), 2 * CHANGE_LEN) << chgs[1];
		EXPECT_EQ(chgs[1].find(" list1="), std::string::npos) << chgs[1];
	}
	ASSERT_EQ(rtsock({"vlan", "delete", "index", std::to_string(a.index)}, &out), 0) << out;
	for (int e = 0; e < 2; e++)
		EXPECT_EQ(at_engine(e, "VLAN delete", a.index, 1).size(), 1u) << engine_part(fe.state(), e);
}

// A 255-byte string fills its 254-byte field and no more; lists whose
// TLVs pass 255 bytes together are sent whole.
TEST_F(VlanFesim, LongStringsAndListsStayInTheirFields)
{
	std::string data(2 * 255, 'a'), list;
	for (int i = 1; i <= 70; i++)
		list += (i > 1 ? "," : "") + std::to_string(i);
	vlan a = add({"v-long", "tag", "400", "flags", "0x10", "data1", data, "list1", list});
	ASSERT_GT(a.index, 0u);
	for (int e = 0; e < 2; e++) {
		auto adds = at_engine(e, "VLAN add", a.index, 1), chgs = at_engine(e, "VLAN change", a.index, 1);
		ASSERT_EQ(adds.size(), 1u) << engine_part(fe.state(), e);
		ASSERT_EQ(chgs.size(), 1u) << engine_part(fe.state(), e);
		const std::string h = hex_field(adds[0]);
		ASSERT_EQ(h.size(), 2 * ADD_LEN) << adds[0];
		EXPECT_EQ(h.substr(2 * 173, 2 * 254), std::string(2 * 254, 'a')) << adds[0];
		EXPECT_EQ(h.substr(2 * 427, 2 * 254), std::string(2 * 254, '0')) << adds[0];
		const std::string c = hex_field(chgs[0]);
		ASSERT_EQ(c.size(), 2 * (CHANGE_LEN + 4 + 4 * 70)) << chgs[0];
		EXPECT_EQ(c.substr(2 * 1062, 8), "0001011c") << chgs[0];
		EXPECT_EQ(c.substr(2 * (1066 + 4 * 69), 8), "00000046") << chgs[0];
	}
}

} // namespace
