// Configuration blobs through the routing socket of a running kernel: a
// daemon's encoded request written byte for byte, the tool's words for
// adds, reads, walks, dependencies and deletes, and the kernel's refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/rtsock_tool_test.h"

namespace {

void put16(std::vector<uint8_t> &b, uint16_t w)
{
	b.push_back((uint8_t)w);
	b.push_back((uint8_t)(w >> 8));
}

void put32(std::vector<uint8_t> &b, uint32_t w)
{
	for (int i = 0; i < 4; i++)
		b.push_back((uint8_t)(w >> (8 * i)));
}

void counted(std::vector<uint8_t> &b, const std::string &s)
{
	put32(b, (uint32_t)s.size());
	b.insert(b.end(), s.begin(), s.end());
	while (b.size() % 4)
		b.push_back(0);
}

// The IDR envelope of a blob request: the common header, the 28 fixed
// bytes, the data and the key, the two empty lists and the store word.
std::vector<uint8_t> gencfg(uint8_t op, uint16_t major, uint16_t minor, uint32_t flags, const std::string &key,
    const std::string &data, uint16_t version, uint16_t external = 0)
{
	std::vector<uint8_t> m;
	put32(m, 0);
	m.insert(m.end(), { 105, 72, op, 0 });
	put32(m, 96);
	put32(m, 7);
	put32(m, 0);
	m.insert(m.end(), { 96, 0, 0, 0 });
	put32(m, 0);               // no info items
	m.insert(m.end(), 8, 0);   // the 64-bit value
	put16(m, major);
	put16(m, minor);
	put16(m, 0);
	put16(m, version);
	m.insert(m.end(), { 0, 0 });
	put16(m, 0);
	put32(m, flags);
	put32(m, 0);
	counted(m, data);
	counted(m, key);
	put32(m, 0);
	put32(m, 0);
	put16(m, external);
	m.insert(m.end(), { 0, 0 });
	std::vector<uint8_t> env;
	put32(env, 0x5022);
	put32(env, (uint32_t)m.size());
	put32(env, 72);
	env.insert(env.end(), m.begin(), m.end());
	return env;
}

} // namespace

class GencfgTool : public rtsock_tool_test {};

TEST_F(GencfgTool, ADaemonsEncodedBlobIsStoredAndRead)
{
	rtsock_tool::tool_run r = raw(gencfg(1, 5, 1, 0x2, "k1", "abc", 3));
	ASSERT_EQ(r.status, 0) << r.err;
	r = raw(gencfg(1, 5, 1, 0x2, "k1", "other", 3));
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err.rfind("rtsock: raw: EEXIST (File exists)", 0), 0u) << r.err;
	r = raw(gencfg(4, 5, 1, 0x2, "k1", "", 0));
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out.rfind("get gencfg major 5 minor 1 key 6b31 flags 0x2 data 3 bytes 616263 version 3 ", 0), 0u)
	    << r.out;
	// The tool's words read the same blob.
	r = tool({ "gencfg", "get", "5", "1", "key", "6b31" });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find(" bytes 616263 "), std::string::npos) << r.out;
}

// A blob asked for external storage is kept in the kernel's physical
// pages (a whole page and a slot for 5000 bytes) and reads back whole;
// changed and deleted, its pages are given back.
TEST_F(GencfgTool, ABlobInExternalStorageReadsBackWhole)
{
	std::string data(5000, '\0'), hex;
	for (size_t i = 0; i < data.size(); i++) {
		data[i] = (char)(i * 7 + i / 251);
		char t[3];
		snprintf(t, sizeof(t), "%02x", (uint8_t)data[i]);
		hex += t;
	}
	rtsock_tool::tool_run r = raw(gencfg(1, 5, 1, 0x2, "x1", data, 1, 1));
	ASSERT_EQ(r.status, 0) << r.err;
	r = tool({ "gencfg", "get", "5", "1", "key", "7831" });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find(" data 5000 bytes " + hex + " "), std::string::npos) << r.out.substr(0, 200);
	std::string small = data.substr(0, 65);
	r = raw(gencfg(2, 5, 1, 0x2, "x1", small, 1, 1));
	ASSERT_EQ(r.status, 0) << r.err;
	r = tool({ "gencfg", "get", "5", "1", "key", "7831" });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find(" data 65 bytes " + hex.substr(0, 130) + " "), std::string::npos) << r.out;
	r = tool({ "gencfg", "delete", "5", "1", "key", "7831" });
	EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(GencfgTool, ToolWordsAddWalkDependAndDelete)
{
	struct step {
		std::vector<std::string> words;
		int status;
		std::string out, err;
	} steps[] = {
		{ { "gencfg", "add", "7", "2", "key", "a1", "data", "0102" }, 0, "", "" },
		{ { "gencfg", "add", "7", "2", "key", "a2", "dep-key", "39:a1" }, 0, "", "" },
		{ { "gencfg", "add-and-get", "7", "2", "key", "a3", "id", "0" }, 0, "add gencfg major 7 minor 2 key a3 id ", "" },
		{ { "gencfg", "get-next", "7", "2", "key", "a1" }, 0, "get-next gencfg major 7 minor 2 key a2 ", "" },
		{ { "gencfg", "delete", "7", "2", "key", "a1" }, 0, "", "" },
		{ { "gencfg", "get", "7", "2", "key", "a1" }, 0, "get gencfg major 7 minor 2 key a1 flags 0x42 ", "" },
		{ { "gencfg", "delete", "7", "2", "key", "a2" }, 0, "", "" },
		{ { "gencfg", "get", "7", "2", "key", "a1" }, 1, "", "rtsock: " },
		{ { "gencfg", "add", "15", "0", "key", "f0", "slot", "24" }, 1, "", "rtsock: " },
		{ { "gencfg", "add", "74", "0", "key", "f0" }, 1, "", "rtsock: " },
		{ { "gencfg", "add", "7" }, 2, "", "rtsock: gencfg add needs a major and a minor type" },
		{ { "gencfg", "get", "7", "2", "colour", "red" }, 2, "", "rtsock: unknown word 'colour' for gencfg" },
	};
	for (const step &s : steps) {
		rtsock_tool::tool_run r = tool(s.words);
		std::string what = s.words[1] + " " + s.words.back();
		EXPECT_EQ(r.status, s.status) << what << ": " << r.err;
		EXPECT_EQ(r.out.rfind(s.out, 0), 0u) << what << ": " << r.out;
		EXPECT_EQ(r.err.rfind(s.err, 0), 0u) << what << ": " << r.err;
	}
}

// An engine's capability blob (kernel type 38, minor 0: the engine's id in
// the key, its TLV data) is taken, but not changed in place; the common
// table's (minor 1) delete is taken and leaves it.
TEST_F(GencfgTool, EngineCapabilityBlobsAreTakenButNotChanged)
{
	// TLV fields: slot 3, engine 0, table width 14.
	const std::string capab = "01000000010000000300000002000000010000000000000005000000040000000e000000";
	const std::string common = "01000000040000000e000000";
	struct step {
		std::vector<std::string> words;
		int status;
		std::string err;
	} steps[] = {
		{ { "gencfg", "add", "38", "0", "key", "0300", "data", capab }, 0, "" },
		{ { "gencfg", "change", "38", "0", "key", "0300", "data", capab }, 1, "rtsock: gencfg change: EOPNOTSUPP" },
		{ { "gencfg", "add", "38", "0", "data", capab }, 1, "rtsock: " },
		{ { "gencfg", "add", "38", "1", "key", "00", "data", common }, 0, "" },
		{ { "gencfg", "change", "38", "1", "key", "00", "data", common }, 1, "rtsock: gencfg change: EOPNOTSUPP" },
		{ { "gencfg", "delete", "38", "1", "key", "00" }, 0, "" },
		{ { "gencfg", "delete", "38", "0", "key", "0300" }, 0, "" },
	};
	for (const step &s : steps) {
		rtsock_tool::tool_run r = tool(s.words);
		std::string what = s.words[1] + " " + s.words[3];
		EXPECT_EQ(r.status, s.status) << what << ": " << r.err;
		EXPECT_EQ(r.err.rfind(s.err, 0), 0u) << what << ": " << r.err;
	}
}

// Reserved next-hop indexes (type 29): three indexes asked as 0 come back
// in the stored blob as three distinct indexes; a change is refused, a
// minor type other than 1 and 2 too; the delete frees them.
TEST_F(GencfgTool, ReservedIndexesAreChosenAndWrittenBack)
{
	// Compact TLVs (big-endian id and length, padded to 4): range 4, owner
	// 5, three indexes of 0.
	const std::string head = "00020001040000000003000105000000", ids = "0001000c";
	const std::string ask = head + ids + std::string(24, '0');
	rtsock_tool::tool_run r = tool({ "gencfg", "add-and-get", "29", "1", "key", "01", "data", ask });
	ASSERT_EQ(r.status, 0) << r.err;
	r = tool({ "gencfg", "get", "29", "1", "key", "01" });
	ASSERT_EQ(r.status, 0) << r.err;
	const std::string tag = " bytes ";
	size_t at = r.out.find(tag);
	ASSERT_NE(at, std::string::npos) << r.out;
	const std::string got = r.out.substr(at + tag.size(), ask.size());
	EXPECT_EQ(got.substr(0, head.size() + ids.size()), head + ids) << r.out;
	std::vector<unsigned long> idx;
	for (int i = 0; i < 3; i++)
		idx.push_back(std::stoul(got.substr(head.size() + ids.size() + 8 * i, 8), nullptr, 16));
	for (int i = 0; i < 3; i++) {
		EXPECT_NE(idx[i], 0u) << got;
		for (int j = 0; j < i; j++)
			EXPECT_NE(idx[i], idx[j]) << got;
	}
	r = tool({ "gencfg", "change", "29", "1", "key", "01", "data", ask });
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err.rfind("rtsock: gencfg change: EOPNOTSUPP", 0), 0u) << r.err;
	r = tool({ "gencfg", "add", "29", "3", "key", "01", "data", ask });
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err.rfind("rtsock: gencfg add: EOPNOTSUPP", 0), 0u) << r.err;
	// An empty list reserves nothing and is stored.
	r = tool({ "gencfg", "add", "29", "2", "key", "02", "data", head + "00010000" });
	EXPECT_EQ(r.status, 0) << r.err;
	r = tool({ "gencfg", "delete", "29", "1", "key", "01" });
	EXPECT_EQ(r.status, 0) << r.err;
	r = tool({ "gencfg", "delete", "29", "2", "key", "02" });
	EXPECT_EQ(r.status, 0) << r.err;
	// The freed indexes may be taken again.
	r = tool({ "gencfg", "add-and-get", "29", "1", "key", "01", "data", ask });
	EXPECT_EQ(r.status, 0) << r.err;
}
