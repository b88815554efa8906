// Name tables through the routing socket of a running kernel: a daemon's
// encoded name-table requests written as they stand and as the rtsock
// tool's words make them, the kernel's answers to reads and walks, and
// the errors of refused requests.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/e2e/rtsock_tool_test.h"

namespace {

using namespace sysabi;

void put32(std::vector<uint8_t> &b, uint32_t w)
{
	for (int i = 0; i < 4; i++)
		b.push_back((uint8_t)(w >> (8 * i)));
}

void pad(std::vector<uint8_t> &b)
{
	while (b.size() % 4)
		b.push_back(0);
}

// The encoded (IDR) envelope of a name-table request: the common header,
// the 12 fixed bytes, the name with its NUL, the data and the flags byte.
std::vector<uint8_t> ntbl(uint8_t op, uint8_t kind, const std::string &name, const std::string &data = "",
    uint16_t id = 0)
{
	std::vector<uint8_t> m;
	put32(m, 0);
	m.insert(m.end(), { 99, RTS_TYPE_NTBL, op, 0 });
	put32(m, 64);          // length as the sender counts it
	put32(m, 7);           // sequence
	put32(m, 0);
	m.insert(m.end(), { 64, 0, 0, 0 });   // record size, spare
	put32(m, 0);           // no info items
	m.insert(m.end(), 8, 0);
	m.insert(m.end(), { (uint8_t)id, (uint8_t)(id >> 8), kind, 0 });
	put32(m, name.empty() ? 0 : (uint32_t)name.size() + 1);
	if (!name.empty()) {
		m.insert(m.end(), name.begin(), name.end());
		m.push_back(0);
	}
	pad(m);
	put32(m, (uint32_t)data.size());
	m.insert(m.end(), data.begin(), data.end());
	m.push_back(0);        // flags
	pad(m);
	std::vector<uint8_t> env;
	put32(env, RTS_IDL_IDR_MAGIC);
	put32(env, (uint32_t)m.size());
	put32(env, RTS_TYPE_NTBL);
	env.insert(env.end(), m.begin(), m.end());
	return env;
}

} // namespace

class NameTableRaw : public rtsock_tool_test {};

TEST_F(NameTableRaw, TablesAreAddedReadWalkedAndDeleted)
{
	struct step {
		const char *what;
		std::vector<uint8_t> msg;
		int status;
		std::string out, err;   // prefixes
		std::string has = "";   // a part of the answer
	} steps[] = {
		{ "add red", ntbl(RTM_ADD, NTBL_KIND_SRC_CLASS, "red", "abcde"), 0, "", "" },
		{ "add rose", ntbl(RTM_ADD, NTBL_KIND_SRC_CLASS, "rose"), 0, "", "" },
		{ "add red again", ntbl(RTM_ADD, NTBL_KIND_SRC_CLASS, "red"), 1, "", "rtsock: raw: EEXIST (File exists)" },
		{ "kind 5", ntbl(RTM_ADD, 5, "blue"), 1, "", "rtsock: raw: EINVAL (Invalid argument)" },
		{ "get red", ntbl(RTM_GET, NTBL_KIND_SRC_CLASS, "red"), 0, "get nametable red kind 2 id ", "", " data 5 seq 7" },
		{ "walk past red", ntbl(RTM_GETNEXT, NTBL_KIND_SRC_CLASS, "red"), 0, "get-next nametable rose kind 2 id ", "" },
		{ "walk past rose", ntbl(RTM_GETNEXT, NTBL_KIND_SRC_CLASS, "rose"), 1, "", "rtsock: raw: ENOENT (No such file or directory)" },
		{ "delete red", ntbl(RTM_DELETE, NTBL_KIND_SRC_CLASS, "red"), 0, "", "" },
		{ "get red after", ntbl(RTM_GET, NTBL_KIND_SRC_CLASS, "red"), 1, "", "rtsock: raw: ENOENT (No such file or directory)" },
	};
	for (const step &s : steps) {
		rtsock_tool::tool_run r = raw(s.msg);
		EXPECT_EQ(r.status, s.status) << s.what << ": " << r.err;
		EXPECT_EQ(r.out.rfind(s.out, 0), 0u) << s.what << ": " << r.out;
		EXPECT_EQ(r.err.rfind(s.err, 0), 0u) << s.what << ": " << r.err;
		EXPECT_NE(r.out.find(s.has), std::string::npos) << s.what << ": " << r.out;
	}
	rtsock_tool::tool_run r = raw(ntbl(RTM_GET, NTBL_KIND_SRC_CLASS, "rose"));
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find(" data 0"), std::string::npos) << r.out;
}

// The tool's words make the same requests: a table with data and a chosen
// id, read back by name, walked, and deleted by id.
TEST_F(NameTableRaw, ToolWordsMakeTheRequests)
{
	struct step {
		std::vector<std::string> words;
		int status;
		std::string out, err;
	} steps[] = {
		{ { "nametable", "add", "2", "blue", "id", "40", "data", "0102ff" }, 0, "", "" },
		{ { "nametable", "add", "2", "cyan" }, 0, "", "" },
		{ { "nametable", "get", "2", "blue" }, 0, "get nametable blue kind 2 id 40 data 3 ", "" },
		{ { "nametable", "get-next", "2", "blue" }, 0, "get-next nametable cyan kind 2 ", "" },
		{ { "nametable", "delete", "2", "-", "id", "40" }, 0, "", "" },
		{ { "nametable", "get", "2", "blue" }, 1, "", "rtsock: " },
		{ { "nametable", "add", "9", "x" }, 1, "", "rtsock: " },
		{ { "nametable", "add", "2" }, 2, "", "rtsock: nametable add needs a kind and a name" },
		{ { "nametable", "get", "2", "x", "data", "abc" }, 2, "", "rtsock: unknown word 'data' for nametable" },
	};
	for (const step &s : steps) {
		rtsock_tool::tool_run r = tool(s.words);
		std::string what = s.words[1] + " " + s.words.back();
		EXPECT_EQ(r.status, s.status) << what << ": " << r.err;
		EXPECT_EQ(r.out.rfind(s.out, 0), 0u) << what << ": " << r.out;
		EXPECT_EQ(r.err.rfind(s.err, 0), 0u) << what << ": " << r.err;
	}
}
