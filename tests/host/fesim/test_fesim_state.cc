// The received state of the simulated forwarding engine: decoded in
// arrival order, unknown messages kept whole, printed as text and JSON.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "sys/sys/endian.h"
#include "tools/fesim/fesim_state.h"

namespace {

using namespace fesim;

// The layout is the decoder's: index at byte 16, a 16-bit name length at 50 and the name from 52
// without a terminator. The body is fixed at 136 bytes, so a name may have at most 84; a longer
// one would write past the vector.
ipc_msg device_add(uint32_t index, const char *name)
{
	std::vector<uint8_t> b(136, 0);
	be32enc(&b[16], index);
	be16enc(&b[50], (uint16_t)strlen(name));
	memcpy(&b[52], name, strlen(name));
	return ipc_make(IPC_TYPE_IFM, 3, b);
}

// The device index in the first word is fixed at 7, the index the fixture gives its device, and
// the unit follows at byte 4. The prefix length is 16 bits at byte 10 and the four address bytes
// start at 15, an odd offset, which is why they are copied as bytes.
ipc_msg address_add(uint32_t unit, const uint8_t a[4], uint16_t plen)
{
	std::vector<uint8_t> b(56, 0);
	be32enc(&b[0], 7);
	be32enc(&b[4], unit);
	be16enc(&b[10], plen);
	b[14] = 2;
	memcpy(&b[15], a, 4);
	return ipc_make(IPC_TYPE_IFM, 29, b);
}

ipc_msg route_add(const uint8_t p[3], uint16_t plen, uint32_t nh)
{
	std::vector<uint8_t> b(40, 0);
	be32enc(&b[0], nh);
	be16enc(&b[18], plen);
	be16enc(&b[20], 0);
	memcpy(&b[36], p, 3);
	return ipc_make(IPC_TYPE_ROUTE, 1, b);
}

// The order of the adds is part of the fixture: the tests name records by position (0 to 5) and by
// printed number (#1 to #6). A message added in the middle shifts the expectations of all three
// tests.
struct FesimState : ::testing::Test {
	fe_state st;
	void SetUp() override
	{
		// Summary values are strings even where they hold a number; the JSON test relies on one of
		// each sort being here.
		st.summary = {{"peer_state", "Online"}, {"acks_sent", "3"}};
		st.add(device_add(7, "ge-0/0/0"));
		uint8_t a[4] = {10, 1, 2, 3};
		st.add(address_add(70, a, 32));
		uint8_t p[3] = {192, 168, 5};
		st.add(route_add(p, 24, 512));
		// The sequence sits at byte 8 of the acknowledgement and is shown in hex, so 0x00010002
		// comes back as 0x10002 without its leading zeros.
		std::vector<uint8_t> ack(24, 0);
		be32enc(&ack[8], 0x00010002);
		st.add(ipc_make(IPC_TYPE_PEER, PEER_ACK, ack));
		// No decoder knows type 42, so this record is where the raw bytes must survive as hex.
		st.add(ipc_make(42, 7, {0xde, 0xad, 0xbe, 0xef}));
		st.add(ipc_make(IPC_TYPE_IFM, 3, {1, 2}));     // a device add cut short
	}
};

TEST_F(FesimState, DecodesInArrivalOrder)
{
	ASSERT_EQ(st.records.size(), 6u);
	const char *kinds[] = {"device", "address", "route", "control", "unknown", "device"};
	// Positions count from 0 while a record's own number n counts from 1.
	for (size_t i = 0; i < 6; i++) {
		EXPECT_EQ(st.records[i].kind, kinds[i]) << i;
		EXPECT_EQ(st.records[i].n, i + 1);
	}
	// Answers "(none)" for a missing field, so that a field that is present but empty can be told
	// from one that was never decoded. The cut-short device add below needs this: its name must be
	// there and be empty.
	auto field = [&](size_t i, const char *k) {
		for (auto &f : st.records[i].fields)
			if (f.first == k)
				return f.second;
		return std::string("(none)");
	};
	EXPECT_EQ(field(0, "name"), "ge-0/0/0");
	EXPECT_EQ(field(0, "index"), "7");
	EXPECT_EQ(field(1, "local"), "10.1.2.3/32");
	EXPECT_EQ(field(2, "prefix"), "192.168.5.0/24");
	EXPECT_EQ(field(2, "nh"), "512");
	EXPECT_EQ(field(3, "seq"), "0x10002");
	EXPECT_EQ(st.records[4].hex, "deadbeef");
	EXPECT_EQ(st.records[4].length, 4);
	EXPECT_EQ(field(5, "name"), "") << "fields past a short body read as nothing";
	// The whole and the cut-short device add both count, since a message's kind comes from its
	// type and subtype and not from how much of its body arrived.
	EXPECT_EQ(st.kinds().at("device"), 2u);
}

TEST_F(FesimState, TextDump)
{
	std::string t = st.text();
	EXPECT_NE(t.find("  peer_state: Online\n"), std::string::npos) << t;
	EXPECT_NE(t.find("records: 6\n"), std::string::npos) << t;
	// The pair after the kind is type/subtype, and the fields follow in the order they were
	// decoded. Only the start of the line is matched, so fields added after the name do not break
	// this.
	EXPECT_NE(t.find("#1 device 3/3 \"IFD add\" len 136 index=7 name=ge-0/0/0"), std::string::npos) << t;
	EXPECT_NE(t.find("#5 unknown 42/7 len 4 hex=deadbeef\n"), std::string::npos) << t;
	EXPECT_LT(t.find("#2 address"), t.find("#3 route"));
}

TEST_F(FesimState, JsonDump)
{
	std::string j = st.json();
	// A summary value made of digits is printed as a bare number, any other as a quoted string:
	// "3" becomes 3 while "Online" keeps its quotes.
	EXPECT_NE(j.find("\"summary\": {\"peer_state\": \"Online\", \"acks_sent\": 3}"), std::string::npos) << j;
	// The kinds come out in alphabetical order, not in order of arrival: address and control stand
	// before device although a device message came first.
	EXPECT_NE(j.find("\"kinds\": {\"address\": 1, \"control\": 1, \"device\": 2"), std::string::npos) << j;
	EXPECT_NE(j.find("{\"n\": 5, \"kind\": \"unknown\", \"type\": 42, \"subtype\": 7, \"length\": 4"),
	    std::string::npos) << j;
	EXPECT_NE(j.find("\"hex\": \"deadbeef\""), std::string::npos);
	// Balanced and closed.
	int depth = 0;
	// A small scanner in place of a JSON parser: it counts brackets outside strings only, so a
	// brace within a name does not upset the depth.
	bool in_str = false;
	for (size_t i = 0; i < j.size(); i++) {
		char c = j[i];
		if (in_str) {
			// The character after a backslash is skipped, or an escaped quote would be taken for
			// the end of the string and the rest of the text read inside out.
			if (c == '\\')
				i++;
			else if (c == '"')
				in_str = false;
			continue;
		}
		if (c == '"')
			in_str = true;
		else if (c == '{' || c == '[')
			depth++;
		else if (c == '}' || c == ']')
			depth--;
		// Checked at each character, since a closer that comes before its opener could still leave
		// the final depth at 0.
		ASSERT_GE(depth, 0);
	}
	EXPECT_EQ(depth, 0);
	EXPECT_FALSE(in_str);
}

TEST(FesimStateJson, NamesAreEscaped)
{
	fe_state st;
	st.add(device_add(1, "a\"b\\c\x01"));
	std::string j = st.json();
	EXPECT_NE(j.find("\"name\": \"a\\\"b\\\\c\\u0001\""), std::string::npos) << j;
}

} // namespace

// An Ethernet set message: the device, the attribute and the value (a
// byte value in the first byte of its padded word), and the whole body.
TEST(FesimStateEther, SetMessagesDecodeTheirAttribute)
{
	// The hex is written as two joined literals, the device and attribute words (7, and 120 which
	// is 0x78) and then the value word.
	struct {
		uint16_t subtype;
		const char *name;
		uint32_t value;
		const char *hex;
	} cases[] = {
		{ 55, "Ether set boolean", 1, "0000000700000078" "01000000" },
		{ 54, "Ether set uint8", 0xab, "0000000700000078" "ab000000" },
		{ 151, "Ether set uint32", 0xdeadbeef, "0000000700000078" "deadbeef" },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<uint8_t> b(12, 0);
		be32enc(&b[0], 7);
		be32enc(&b[4], 120);
		// Only subtype 151 fills the whole word. For the other two the value is the word's first
		// byte; read as a 32-bit number, 0xab would come out as 2868903936 instead of 171.
		if (c.subtype == 151)
			be32enc(&b[8], c.value);
		else
			b[8] = (uint8_t)c.value;
		fe_state st;
		st.add(ipc_make(IPC_TYPE_IFM, c.subtype, b));
		ASSERT_EQ(st.records.size(), 1u);
		const state_record &r = st.records[0];
		EXPECT_EQ(r.kind, "device");
		EXPECT_EQ(r.name, c.name);
		std::map<std::string, std::string> f(r.fields.begin(), r.fields.end());
		EXPECT_EQ(f["index"], "7");
		EXPECT_EQ(f["attribute"], "120");
		EXPECT_EQ(f["value"], std::to_string(c.value));
		EXPECT_EQ(r.hex, c.hex);
	}
}

// The MAC filter message: an 802 filter of a port, and a unit's
// accepted-source filter with its policer records (only those its body
// holds).
TEST(FesimStateEther, MacFilterMessagesDecodeTheirFilter)
{
	const uint8_t mac[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x0a };
	// The count n written at byte 19 and the number of records really appended are separate
	// arguments, so that a body can claim more policers than it carries.
	auto body = [&](uint16_t index, uint16_t op, uint16_t plen, uint16_t chan, uint32_t ifl, uint8_t n,
			    size_t records) {
		std::vector<uint8_t> b(24 + 12 * records, 0);
		be32enc(&b[0], 9);
		be16enc(&b[4], index);
		be16enc(&b[6], op);
		be16enc(&b[8], plen);
		be16enc(&b[10], chan);
		memcpy(&b[12], mac, 6);
		b[19] = n;
		be32enc(&b[20], ifl);
		// Each record is 12 bytes from byte 24: op, slot and kind in its first three bytes, bs at
		// 4 and bw at 8. The values vary with i, so a decoder with a wrong stride shows wrong
		// numbers: record 1 reads op 2, slot 2, bs 1001.
		for (size_t i = 0; i < records; i++) {
			b[24 + 12 * i] = (uint8_t)(1 + i);
			b[25 + 12 * i] = (uint8_t)(2 * i);
			b[26 + 12 * i] = 5;
			be32enc(&b[28 + 12 * i], 1000 + (uint32_t)i);
			be32enc(&b[32 + 12 * i], 64000);
		}
		return b;
	};
	// In the last case the body is 36 bytes, room for (36 - 24) / 12 = 1 record. The count field
	// still shows the 3 that was claimed, while one policer is listed.
	struct {
		const char *what;
		std::vector<uint8_t> body;
		std::map<std::string, std::string> want;
		size_t policers;   // policer fields decoded
	} cases[] = {
		{ "802 filter", body(3, 0x11, 48, 0, 0, 0, 0),
			{ { "filter", "3" }, { "op", "0x11" }, { "plen", "48" }, { "mac", "00:00:5e:00:53:0a" },
				{ "channel", "0" }, { "unit", "0" }, { "policers", "0" } }, 0 },
		{ "accepted-source filter", body(0xffff, 0x109, 6, 12, 70, 2, 2),
			{ { "filter", "65535" }, { "op", "0x109" }, { "plen", "6" }, { "channel", "12" }, { "unit", "70" },
				{ "policers", "2" }, { "policer0", "op 1 slot 0 kind 5 bs 1000 bw 64000" },
				{ "policer1", "op 2 slot 2 kind 5 bs 1001 bw 64000" } }, 2 },
		{ "more records claimed than sent", body(0xffff, 0x10a, 6, 12, 70, 3, 1),
			{ { "policers", "3" }, { "policer0", "op 1 slot 0 kind 5 bs 1000 bw 64000" } }, 1 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		fe_state st;
		st.add(ipc_make(IPC_TYPE_IFM, 57, c.body));
		ASSERT_EQ(st.records.size(), 1u);
		const state_record &r = st.records[0];
		EXPECT_EQ(r.kind, "device");
		EXPECT_EQ(r.name, "MAC filter");
		// Indexing the map with a missing name yields an empty string, so an absent field fails
		// the comparison with its wanted text instead of ending the test.
		std::map<std::string, std::string> f(r.fields.begin(), r.fields.end());
		EXPECT_EQ(f["index"], "9");
		for (const auto &w : c.want)
			EXPECT_EQ(f[w.first], w.second) << w.first;
		// The wanted maps cannot notice a field too many, so the decoded policers are counted
		// apart. rfind with position 0 tests for a prefix, and the count field "policers" shares
		// that prefix and has to be left out.
		size_t pols = 0;
		for (const auto &e : r.fields)
			pols += e.first.rfind("policer", 0) == 0 && e.first != "policers";
		EXPECT_EQ(pols, c.policers);
		EXPECT_EQ(r.hex.size(), c.body.size() * 2);
	}
}

namespace {

// The device configuration messages decode their media: speed, MTU, link,
// header length and the link-level address (bounded by its field).
TEST(FesimStateDevice, ConfigurationMessagesDecodeTheirMedia)
{
	const uint8_t mac[6] = { 0x00, 0x00, 0x5e, 0x00, 0x53, 0x01 };
	// The three message layouts put the same facts at different offsets: the MTU is at byte 108 of
	// the 176-byte body but at 4 of the 80-byte one, and the address starts at 18 in the first and
	// at 6 in the 72-byte one.
	std::vector<uint8_t> cfg(176, 0), mcfg(80, 0), acfg(72, 0), bad(176, 0);
	be32enc(&cfg[0], 9);
	be64enc(&cfg[8], 1000000000ull);
	cfg[16] = 6;
	cfg[17] = 18;
	memcpy(&cfg[18], mac, 6);
	cfg[85] = 1;
	cfg[86] = 14;
	be32enc(&cfg[108], 9000);
	be32enc(&mcfg[0], 9);
	be32enc(&mcfg[4], 1514);
	mcfg[11] = 1;
	mcfg[12] = 14;
	mcfg[13] = 6;
	be64enc(&mcfg[24], 100000000ull);
	be32enc(&acfg[0], 9);
	acfg[4] = 6;
	acfg[5] = 18;
	memcpy(&acfg[6], mac, 6);
	// The length byte alone makes the address unreadable. The fields beside it still decode, which
	// is why this case also expects a speed of 0.
	bad[16] = 65;   // more than the 64-byte address field
	struct {
		uint16_t subtype;
		std::vector<uint8_t> body;
		std::map<std::string, std::string> want;
	} cases[] = {
		{ 11, cfg, { { "speed", "1000000000" }, { "mtu", "9000" }, { "lladdr", "00:00:5e:00:53:01" },
			{ "family", "18" }, { "link", "1" }, { "hdrlen", "14" } } },
		{ 13, mcfg, { { "mtu", "1514" }, { "speed", "100000000" }, { "addrlen", "6" }, { "hdrlen", "14" } } },
		{ 15, acfg, { { "lladdr", "00:00:5e:00:53:01" }, { "family", "18" } } },
		{ 226, acfg, { { "lladdr", "00:00:5e:00:53:01" } } },
		{ 11, bad, { { "lladdr", "?" }, { "speed", "0" } } },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.subtype);
		fe_state st;
		st.add(ipc_make(IPC_TYPE_IFM, c.subtype, c.body));
		ASSERT_EQ(st.records.size(), 1u);
		std::map<std::string, std::string> f(st.records[0].fields.begin(), st.records[0].fields.end());
		EXPECT_EQ(st.records[0].kind, "device");
		for (const auto &w : c.want)
			EXPECT_EQ(f[w.first], w.second) << w.first;
		EXPECT_EQ(st.records[0].hex.size(), c.body.size() * 2);
	}
}

} // namespace

TEST(FesimStateUnit, UnitMessagesDecodeTheirFieldsAndKeepTheirBytes)
{
	// The token and storm control (115), demux (175), IFL-set index (227).
	std::vector<uint8_t> st(36, 0), dmx(8, 0), set(8, 0);
	be32enc(&st[0], 9);
	be32enc(&st[8], 1000);
	be32enc(&st[12], 2000);
	be32enc(&st[16], 255);
	be16enc(&st[20], 0xffff);
	st[22] = 2;
	be32enc(&dmx[0], 9);
	dmx[4] = 1;
	dmx[5] = 6;
	dmx[6] = 3;
	be32enc(&set[0], 9);
	be16enc(&set[4], 5);
	std::vector<uint8_t> esi(20, 0);
	be32enc(&esi[0], 9);
	// The ten identifier bytes run 0x00, 0x11 up to 0x99, each different, so a shifted or reversed
	// read shows in the text.
	for (int i = 0; i < 10; i++)
		esi[4 + i] = (uint8_t)(0x11 * i);
	esi[14] = 2;
	esi[15] = 1;
	be32enc(&esi[16], 0x12345);
	// a virtual address of 5 bytes (13, padded to 16); a local-bias list of
	// two endpoints in its 64 slots
	std::vector<uint8_t> va(16, 0), bias(264, 0);
	be32enc(&va[0], 9);
	be16enc(&va[4], 5);
	for (int i = 0; i < 5; i++)
		va[6 + i] = (uint8_t)(0xa0 + i);
	be32enc(&bias[0], 9);
	be32enc(&bias[4], 2);
	be32enc(&bias[8], 700);
	be32enc(&bias[12], 701);
	struct {
		uint16_t subtype;
		// The bodies are held by reference, so the vectors above have to outlive this table.
		const std::vector<uint8_t> &body;
		const char *name;
		std::map<std::string, std::string> want;
		// Rows that leave the kind out take "unit"; the two family messages name theirs. Subtypes
		// 264 and 260 decode the same bytes and differ in this kind.
		const char *kind = "unit";
	} cases[] = {
		{ 115, st, "IFL hw token", { { "broadcast", "1000" }, { "unknown_unicast", "2000" }, { "st_flags", "2" } } },
		{ 175, dmx, "IFL demux add", { { "selector", "1" }, { "af", "6" }, { "mode", "3" } } },
		{ 227, set, "IFLSet index change", { { "iflset", "5" } } },
		{ 264, esi, "IFL ESI info",
		    { { "esi", "00:11:22:33:44:55:66:77:88:99" }, { "mode", "2" }, { "df_role", "1" }, { "sh_label", "0x12345" } } },
		{ 260, esi, "IFF ESI info", { { "esi", "00:11:22:33:44:55:66:77:88:99" }, { "sh_label", "0x12345" } },
		    "family" },
		{ 265, bias, "IFF ESI local bias", { { "num_rvtep", "2" }, { "rvteps", "700,701" } }, "family" },
		{ 204, va, "IFL vaddr", { { "vlen", "5" }, { "value", "a0a1a2a3a4" } } },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fe_state s;
		s.add(ipc_make(IPC_TYPE_IFM, c.subtype, c.body));
		ASSERT_EQ(s.records.size(), 1u);
		const state_record &r = s.records[0];
		EXPECT_EQ(r.kind, c.kind);
		EXPECT_EQ(r.name, c.name);
		std::map<std::string, std::string> f(r.fields.begin(), r.fields.end());
		EXPECT_EQ(f["index"], "9");
		for (const auto &w : c.want)
			EXPECT_EQ(f[w.first], w.second) << w.first;
		EXPECT_EQ(r.hex.size(), 2 * c.body.size());
	}
}

// A family message names an unnumbered family's donor and the donor's
// address, and a numbered family names none; a donor prefix longer than
// its field decodes as "?".
TEST(FesimStateFamily, UnnumberedFamiliesNameTheirDonor)
{
	struct {
		uint64_t flags;
		uint16_t plen;
		const char *donor, *addr;
	} cases[] = {
		{ 0x20000000, 32, "70", "192.0.2.1/32" },
		{ 0x20000000, 0, "70", "0.0.0.0/0" },
		{ 0x20000000, 200, "70", "?" },
		{ 0x2, 32, nullptr, nullptr },
	};
	for (const auto &c : cases) {
		std::vector<uint8_t> body(216, 0);
		be64enc(&body[0], c.flags);
		be32enc(&body[8], 70);
		be16enc(&body[12], c.plen);
		const uint8_t a[4] = { 192, 0, 2, 1 };
		memcpy(&body[14], a, 4);
		be32enc(&body[36], 71);
		be16enc(&body[48], 2);
		fe_state s;
		s.add(ipc_make(IPC_TYPE_IFM, 35, body));
		ASSERT_EQ(s.records.size(), 1u);
		std::map<std::string, std::string> f(s.records[0].fields.begin(), s.records[0].fields.end());
		EXPECT_EQ(f["unit"], "71");
		// Presence is tested with count before any lookup by name, because looking a name up in
		// the map creates it.
		EXPECT_EQ(f.count("donor"), c.donor ? 1u : 0u);
		if (c.donor != nullptr) {
			EXPECT_EQ(f["donor"], c.donor);
			EXPECT_EQ(f["donor_addr"], c.addr);
		}
	}
}

// An aggregate next hop's descriptor lists its children with balances and
// weights; a count past the body stops at what the body holds; its delete
// lists the children it takes.
TEST(FesimStateNexthop, AggregateDescriptorsDecode)
{
	// A 16-byte head and two entries of 12 bytes. Within an entry the member is at 0, the balance
	// at 4 and the weight at 6, so the second entry starts at byte 28.
	std::vector<uint8_t> d(16 + 2 * 12, 0);
	be32enc(&d[0], 401);
	be32enc(&d[4], 1040);
	be32enc(&d[8], 7);
	be16enc(&d[12], 3);   // one more than the body holds
	d[14] = 2;
	be32enc(&d[16], 1042);
	be16enc(&d[20], 16383);
	be16enc(&d[22], 1);
	be32enc(&d[28], 1041);
	be16enc(&d[32], 65535);
	be16enc(&d[34], 0x1201);
	std::vector<uint8_t> del(8 + 4, 0);
	be32enc(&del[0], 1040);
	be16enc(&del[4], 1);
	be32enc(&del[8], 1042);
	fe_state s;
	s.add(ipc_make(IPC_TYPE_NHDB, 25, d));
	// Add and change share one layout, so the same body is sent under both subtypes and checked in
	// one loop.
	s.add(ipc_make(IPC_TYPE_NHDB, 27, d));
	s.add(ipc_make(IPC_TYPE_NHDB, 26, del));
	ASSERT_EQ(s.records.size(), 3u);
	EXPECT_EQ(s.records[0].name, "ADD AGGREGATE NEXTHOP");
	EXPECT_EQ(s.records[1].name, "CHANGE AGGREGATE NEXTHOP");
	for (int i = 0; i < 2; i++) {
		std::map<std::string, std::string> f(s.records[i].fields.begin(), s.records[i].fields.end());
		EXPECT_EQ(f["index"], "1040");
		EXPECT_EQ(f["ifl"], "401");
		EXPECT_EQ(f["oam"], "7");
		// The count is shown as sent, 3, while the three lists below stop at the two entries that
		// are there.
		EXPECT_EQ(f["count"], "3");
		EXPECT_EQ(f["proto"], "2");
		EXPECT_EQ(f["members"], "1042,1041");
		EXPECT_EQ(f["balances"], "16383,65535");
		// Weights print in decimal here: 0x1201 is 4609.
		EXPECT_EQ(f["weights"], "1,4609");
	}
	std::map<std::string, std::string> g(s.records[2].fields.begin(), s.records[2].fields.end());
	EXPECT_EQ(s.records[2].name, "DELETE AGGREGATE NEXTHOP");
	EXPECT_EQ(g["index"], "1040");
	EXPECT_EQ(g["members"], "1042");
}

// A next hop with children lists each child entry; a child count past the
// message's room stops at 64. Bundle membership names bundle and member.
TEST(FesimStateNexthop, ChildrenAndBundleMembershipDecode)
{
	// Child entries start at byte 92 and take 16 bytes: index, unit, 16-bit weight and share, then
	// pos at 12 and active at 13. So byte 105 is the first child's active (92 + 13) and byte 120
	// the second one's pos (108 + 12).
	std::vector<uint8_t> nh(1204, 0);
	be32enc(&nh[32], 1234);
	be32enc(&nh[40], 301);
	be16enc(&nh[70], 2);
	be32enc(&nh[92], 5001);
	be32enc(&nh[96], 311);
	be16enc(&nh[100], 100);
	nh[105] = 1;
	be32enc(&nh[108], 5002);
	be32enc(&nh[112], 312);
	be16enc(&nh[116], 10);
	be16enc(&nh[118], 65535);
	nh[120] = 3;
	fe_state s;
	s.add(ipc_make(IPC_TYPE_NHDB, 1, nh));
	std::vector<uint8_t> many = nh;
	// Unlike the aggregate descriptor's count, this one is shown after it has been limited: 0xffff
	// comes back as 64, and the entries end at child63. Sixty-four entries take the bytes from 92
	// to 1116, within the 1204 of the body.
	be16enc(&many[70], 0xffff);
	s.add(ipc_make(IPC_TYPE_NHDB, 2, many));
	std::vector<uint8_t> agg(12, 0);
	be32enc(&agg[0], 301);
	be32enc(&agg[4], 311);
	be16enc(&agg[10], 0xffff);
	s.add(ipc_make(IPC_TYPE_IFM, 87, agg));
	ASSERT_EQ(s.records.size(), 3u);
	std::map<std::string, std::string> f(s.records[0].fields.begin(), s.records[0].fields.end());
	EXPECT_EQ(f["index"], "1234");
	EXPECT_EQ(f["children"], "2");
	EXPECT_EQ(f["child0"], "index 5001 unit 311 weight 100 share 0 pos 0 active 1");
	EXPECT_EQ(f["child1"], "index 5002 unit 312 weight 10 share 65535 pos 3 active 0");
	std::map<std::string, std::string> g(s.records[1].fields.begin(), s.records[1].fields.end());
	EXPECT_EQ(g["children"], "64");
	EXPECT_EQ(g.count("child63"), 1u);
	EXPECT_EQ(g.count("child64"), 0u);
	const state_record &a = s.records[2];
	EXPECT_EQ(a.kind, "unit");
	EXPECT_EQ(a.name, "IFL aggregate add");
	std::map<std::string, std::string> h(a.fields.begin(), a.fields.end());
	// The record is indexed by the member unit from byte 4, not by the bundle in the first word.
	EXPECT_EQ(h["index"], "311");
	EXPECT_EQ(h["bundle"], "301");
	EXPECT_EQ(h["weight"], "0xffff");
	EXPECT_EQ(a.hex.size(), 24u);
}

// A stacked unit's targeting message shows its unit, count and both
// entries (member unit and weight); a short one keeps what it holds.
TEST(FesimStateIfm, TargetingShowsTheWeightedMembers)
{
	fe_state s;
	// Two entries of 8 bytes follow the unit and the count, each with its member at 0 and its
	// weight at 6. The count says 1, but the second entry is shown too, as 0:0xffff.
	std::vector<uint8_t> t(24, 0);
	be32enc(&t[0], 305);
	be32enc(&t[4], 1);
	be32enc(&t[8], 312);
	be16enc(&t[14], 7);
	be16enc(&t[22], 0xffff);
	s.add(ipc_make(IPC_TYPE_IFM, 237, t));
	// Sixteen bytes end exactly after the first entry, so one target is left and the second is not
	// shown as zeros.
	s.add(ipc_make(IPC_TYPE_IFM, 237, std::vector<uint8_t>(t.begin(), t.begin() + 16)));
	ASSERT_EQ(s.records.size(), 2u);
	EXPECT_EQ(s.records[0].name, "IFL targeting");
	EXPECT_EQ(s.records[0].kind, "unit");
	std::map<std::string, std::string> f(s.records[0].fields.begin(), s.records[0].fields.end());
	EXPECT_EQ(f["index"], "305");
	EXPECT_EQ(f["count"], "1");
	EXPECT_EQ(f["targets"], "312:0x7,0:0xffff");
	EXPECT_EQ(s.records[0].hex.size(), 48u);
	std::map<std::string, std::string> g(s.records[1].fields.begin(), s.records[1].fields.end());
	EXPECT_EQ(g["targets"], "312:0x7");
}

namespace {

// A route message's table, prefix and next hop read without a record are
// what its record shows, for adds, changes and deletes; other and short
// messages give none.
TEST(FesimStateRoute, KeyFieldsAreTheRecordsFields)
{
	// The decoded rows carry three prefix bytes after the fixed part (36 + 3 and 20 + 3). The
	// others fail for one reason each: two bodies are shorter than their fixed part, and subtype 4
	// is none of the three handled.
	struct row {
		uint16_t subtype;
		size_t len;          // body length: prefix bytes follow the fixed part
		size_t fixed;        // 36 for add and change, 20 for delete
		bool decoded;
	} rows[] = {{1, 39, 36, true}, {3, 39, 36, true}, {2, 23, 20, true}, {1, 30, 36, false}, {2, 19, 20, false},
		{4, 39, 36, false}};
	for (const row &r : rows) {
		std::vector<uint8_t> b(r.len, 0);
		be32enc(&b[0], 900 + r.subtype);
		// The length tests keep the writes inside the short bodies: the last field ends at byte 22
		// in an add or change and at 12 in a delete, whose prefix length and table sit 10 bytes
		// earlier.
		if (r.len >= 22 && r.fixed == 36) {
			be16enc(&b[18], 24);
			be16enc(&b[20], 7);
		} else if (r.len >= 12) {
			be16enc(&b[8], 24);
			be16enc(&b[10], 7);
		}
		// The prefix bytes are 198, 199 and 200, and in a row shorter than its fixed part the loop
		// does not run.
		for (size_t i = r.fixed, v = 198; i < r.len; i++, v++)
			b[i] = (uint8_t)v;
		ipc_msg m = ipc_make(IPC_TYPE_ROUTE, r.subtype, b);
		uint32_t table = 0;
		std::string prefix, nh;
		ASSERT_EQ(route_fields(m, table, prefix, nh), r.decoded) << r.subtype << " " << r.len;
		// The same message goes through both readers, so the two cannot drift apart in how they
		// print a prefix, table or next hop.
		state_record rec = decode_msg(m);
		if (!r.decoded) {
			EXPECT_EQ(field_of(rec, "prefix"), "(none)");
			continue;
		}
		EXPECT_EQ(prefix, "198.199.200.0/24");
		EXPECT_EQ(table, 7u);
		EXPECT_EQ(nh, std::to_string(900 + r.subtype));
		EXPECT_EQ(field_of(rec, "prefix"), prefix);
		EXPECT_EQ(field_of(rec, "table"), std::to_string(table));
		EXPECT_EQ(field_of(rec, "nh"), nh);
		EXPECT_EQ(rec.hex.size(), 2 * r.len);
		// Adds and changes show their further fields after these, in order.
		std::vector<std::string> keys;
		for (auto &f : rec.fields)
			keys.push_back(f.first);
		std::vector<std::string> want = {"prefix", "table", "nh"};
		if (r.subtype != 2)
			want.insert(want.end(), {"list", "rt_type", "proto", "flags"});
		EXPECT_EQ(keys, want);
	}
	uint32_t t;
	std::string p, n;
	// The body is long enough for a route add and the subtype is that of an add, so the message
	// type alone must make this fail.
	EXPECT_FALSE(route_fields(ipc_make(IPC_TYPE_IFM, 1, std::vector<uint8_t>(40, 0)), t, p, n));
}

// The store keeps what decode_msg reads: every record read back equals the
// message decoded on its own, across chunks, a record larger than a chunk,
// a clear and the records added after one was read; decoded where they
// come or on the state's own thread.
struct FesimStateStore : ::testing::TestWithParam<bool> {};

TEST_P(FesimStateStore, RecordsReadBackAsDecoded)
{
	// A xorshift generator with a fixed start, so a failure repeats with the same messages. The
	// start must not be zero, as zero would only yield zeros. It runs on into the second round,
	// which therefore stores different messages.
	uint32_t x = 0x9e3779b9;
	auto next = [&] {
		x ^= x << 13;
		x ^= x >> 17;
		x ^= x << 5;
		return x;
	};
	const uint16_t kinds[][2] = {{IPC_TYPE_IFM, 3}, {IPC_TYPE_IFM, 23}, {IPC_TYPE_IFM, 29}, {IPC_TYPE_IFM, 35},
	    {IPC_TYPE_IFM, 57}, {IPC_TYPE_IFM, 163}, {IPC_TYPE_ROUTE, 1}, {IPC_TYPE_NHDB, 1}, {IPC_TYPE_PEER, PEER_ACK},
	    {42, 7}, {IPC_TYPE_IFM, 4}};
	fe_state st;
	// Chosen once, before the first add, and kept over the clear between the rounds.
	if (GetParam())
		st.decode_aside();
	for (int round = 0; round < 2; round++) {
		std::vector<state_record> want;
		// Adds one to a kind's count without storing a record, which is why the expected counts
		// below start with route at 1.
		st.tally("route");
		const state_record *first = nullptr;
		for (int i = 0; i < 30000; i++) {
			const uint16_t *k = kinds[next() % (sizeof(kinds) / sizeof(kinds[0]))];
			// Lengths from 0 to 1299 of random bytes: bodies too short for their layout, and
			// counts and lengths that make no sense, all have to read back just as decode_msg
			// reads them.
			std::vector<uint8_t> b(next() % 1300);
			for (uint8_t &c : b)
				c = (uint8_t)next();
			if (i == 7) {
				// A host packet's record: its own hex, more than a chunk of it.
				state_record r;
				r.kind = "ttp";
				r.name = "TTP host packet";
				r.fields = {{"src", "0x10"}, {"queue", "3"}};
				// 5 MiB of bytes become 10485760 hex digits. The temporary vector lives until the
				// end of the statement, so its data is still there while hex_of reads it.
				r.hex = hex_of(std::vector<uint8_t>(5u << 20, 0xa5).data(), 5u << 20);
				st.add(r);
				// The store numbers its records itself, so the number goes only into the expected
				// copy. It is taken before the push, hence the + 1; for messages it is set after
				// the push, from the size alone.
				r.n = want.size() + 1;
				want.push_back(r);
				continue;
			}
			ipc_msg m = ipc_make(k[0], k[1], b);
			st.add(m);
			want.push_back(decode_msg(m));
			want.back().n = want.size();
			// Record 0 is read while the store still grows, and its address must be the same after
			// the other 29999 adds.
			if (i == 0)
				first = &st.records[0];
		}
		ASSERT_EQ(st.records.size(), want.size());
		EXPECT_EQ(first, &st.records[0]);
		std::map<std::string, uint64_t> counts = {{"route", 1}};
		// Assertions that stop at the first difference, or one misplaced record could report
		// thousands of failures.
		for (size_t i = 0; i < want.size(); i++) {
			const state_record &r = st.records[i], &w = want[i];
			counts[w.kind]++;
			ASSERT_EQ(r.n, w.n) << i;
			ASSERT_EQ(r.kind, w.kind) << i;
			ASSERT_EQ(r.name, w.name) << i;
			ASSERT_EQ(r.type, w.type) << i;
			ASSERT_EQ(r.subtype, w.subtype) << i;
			ASSERT_EQ(r.length, w.length) << i;
			ASSERT_EQ(r.flags, w.flags) << i;
			ASSERT_EQ(r.status, w.status) << i;
			ASSERT_EQ(r.fields, w.fields) << i;
			ASSERT_EQ(r.hex, w.hex) << i;
		}
		EXPECT_EQ(st.kinds(), counts);
		std::string t = st.text();
		EXPECT_NE(t.find("records: " + std::to_string(want.size()) + "\n"), std::string::npos);
		// The record added at i = 7 is number 8. It came from no message, so its type, subtype and
		// length print as 0 although its hex is long.
		EXPECT_NE(t.find("#8 ttp 0/0 \"TTP host packet\" len 0 src=0x10 queue=3 hex=a5a5"), std::string::npos);
		// Clearing drops the tallied count with the records, and numbering starts again at 1; the
		// second round depends on both.
		st.clear();
		EXPECT_EQ(st.records.size(), 0u);
		EXPECT_TRUE(st.kinds().empty());
	}
}
INSTANTIATE_TEST_SUITE_P(Where, FesimStateStore, ::testing::Values(false, true),
    [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Aside" : "InPlace"; });

} // namespace

// A card's commit message names the proposal or marker it answers; a short
// one keeps its bytes.
TEST(FesimStatePic, CommitMessagesDecodeTheirProposal)
{
	// The handle appears twice: as a word at byte 0 and in the 64-bit field that ends the body,
	// where 0x8a10 fills the low word at byte 20.
	std::vector<uint8_t> b(24, 0);
	be32enc(&b[0], 0x8a10);
	be32enc(&b[8], 0x00030005);
	be32enc(&b[20], 0x8a10);
	fe_state s;
	s.add(ipc_make(21, 13, b));
	// Three bytes are too few for the layout, so what counts is that they come back as hex.
	s.add(ipc_make(21, 13, {1, 2, 3}));
	ASSERT_EQ(s.records.size(), 2u);
	EXPECT_EQ(s.records[0].name, "PIC commit");
	EXPECT_EQ(s.records[0].kind, "control");
	std::map<std::string, std::string> f(s.records[0].fields.begin(), s.records[0].fields.end());
	EXPECT_EQ(f["handle"], "0x8a10");
	EXPECT_EQ(f["seq"], "0x30005");
	EXPECT_EQ(f["extra"], "0");
	EXPECT_EQ(f["handle64"], "0x8a10");
	EXPECT_EQ(s.records[1].hex, "010203");
	EXPECT_NE(s.text().find("#1 control 21/13 \"PIC commit\" len 24 handle=0x8a10 extra=0 seq=0x30005 handle64=0x8a10"),
	    std::string::npos) << s.text();
}

// A tunnel unit's token add and delete: the unit, the unit its traffic
// goes to and both tokens as high.low; a short one keeps its bytes.
TEST(FesimStateUnit, TunnelTokensDecode)
{
	// Each token is a 16-bit high part and, 4 bytes on, a 32-bit low part: rx at 8 and 12, tx at
	// 16 and 20. They print in decimal, joined by a dot.
	std::vector<uint8_t> b(24, 0);
	be32enc(&b[0], 67);
	be32enc(&b[4], 66);
	be16enc(&b[8], 1);
	be32enc(&b[12], 1284);
	be16enc(&b[16], 7);
	be32enc(&b[20], 4660);
	fe_state s;
	s.add(ipc_make(IPC_TYPE_IFM, 188, b));
	// Cut at 20 bytes, the body lacks the low part of tx. The record then carries a field "short"
	// with the length that came, and the hex still holds all 20 bytes.
	s.add(ipc_make(IPC_TYPE_IFM, 189, std::vector<uint8_t>(b.begin(), b.begin() + 20)));
	ASSERT_EQ(s.records.size(), 2u);
	EXPECT_EQ(s.records[0].name, "IFL tunnel token add");
	std::map<std::string, std::string> f(s.records[0].fields.begin(), s.records[0].fields.end());
	EXPECT_EQ(f["index"], "67");
	EXPECT_EQ(f["peer"], "66");
	EXPECT_EQ(f["rx"], "1.1284");
	EXPECT_EQ(f["tx"], "7.4660");
	EXPECT_EQ(s.records[1].name, "IFL tunnel token delete");
	std::map<std::string, std::string> g(s.records[1].fields.begin(), s.records[1].fields.end());
	EXPECT_EQ(g["short"], "20");
	EXPECT_EQ(s.records[1].hex.size(), 40u);
}
