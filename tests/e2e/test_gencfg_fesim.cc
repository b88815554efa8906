// Configuration blobs a daemon writes on build/kernel's routing socket
// reach a simulated engine as message type 27: the 284-byte header and the
// blob's bytes, in fragments of 12288, for adds, changes and deletes; the
// peer entries choose which engines get them.
#include <cstdio>

#include "sys/netpfe/feat/gencfg_pfe_wire.h"
#include "sys/netrtsock/cfg/rtsock_gencfg_stats_wire.h"
#include "tests/e2e/fesim_process.h"

namespace {

using namespace fesime2e;

struct GencfgFesim : ::testing::Test, wired_kernel {
	GencfgFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(one_engine_online({"--gencfg-by-slot"}), "");
	}
	// The engine's type-27 messages of a subtype, once it holds n.
	std::vector<std::string> wait_for(int subtype, size_t n)
	{
		std::vector<std::string> v;
		const std::string tag = " 27/" + std::to_string(subtype) + " ";
		until_ms(10000, [&] { return (v = lines_with(fe.state(), {tag})).size() >= n; });
		return v;
	}
	// One fragment as the engine should hold it.
	static std::string frag(uint16_t major_field, uint16_t minor, uint32_t op, const std::string &key,
	    const std::vector<uint8_t> &blob, uint32_t off, uint32_t len, uint32_t flags)
	{
		using H = gencfg_ipc_hdr;
		body b(sizeof(H) + len);
		b.u16(offsetof(H, major), major_field);
		b.u16(offsetof(H, minor), minor);
		b.u32(offsetof(H, op), op);
		b.u32(offsetof(H, data_len), len);
		b.u32(offsetof(H, total_len), (uint32_t)blob.size());
		b.u32(offsetof(H, offset), off);
		b.u32(offsetof(H, flags), flags);
		b.u8(offsetof(H, more), off + len < blob.size() ? 1 : 0);
		b.u16(offsetof(H, key_len), (uint32_t)key.size());
		for (size_t i = 0; i < key.size(); i++)
			b.u8(offsetof(H, key) + i, (uint8_t)key[i]);
		for (uint32_t i = 0; i < len; i++)
			b.u8(sizeof(H) + i, blob[off + i]);
		return b.hex();
	}
	static std::string hex(const std::vector<uint8_t> &v)
	{
		std::string s;
		char t[3];
		for (uint8_t c : v) {
			snprintf(t, sizeof(t), "%02x", c);
			s += t;
		}
		return s;
	}
};

TEST_F(GencfgFesim, ALargeBlobGoesInThreeFragmentsForAddChangeAndDelete)
{
	std::vector<uint8_t> blob(30000);
	for (size_t i = 0; i < blob.size(); i++)
		blob[i] = (uint8_t)(i * 7 + i / 251);
	const std::string key = "k1";
	std::string out;
	ASSERT_EQ(rtsock_tool({"gencfg", "add", "5", "1", "key", hex({'k', '1'}), "data", hex(blob)}, &out), 0) << out;
	auto v = wait_for(5, 3);
	ASSERT_EQ(v.size(), 3u) << fe.state();
	const uint32_t lens[3] = { 12288, 12288, 5424 };
	// The kernel id is the kernel's: taken from what the engine holds.
	auto with_id = [&](std::string want, const std::string &line) {
		std::string got = hex_field(line);
		if (got.size() >= 24)
			want.replace(16, 8, got.substr(16, 8));
		return want;
	};
	for (int i = 0; i < 3; i++) {
		EXPECT_NE(v[i].find(" len " + std::to_string(284 + lens[i])), std::string::npos) << v[i].substr(0, 80);
		EXPECT_EQ(hex_field(v[i]), with_id(frag(5, 1, 1, key, blob, 12288 * i, lens[i], 0x2), v[i]))
		    << "fragment " << i;
	}
	for (size_t i = 0; i < blob.size(); i++)
		blob[i] ^= 0x5a;
	ASSERT_EQ(rtsock_tool({"gencfg", "change", "5", "1", "key", hex({'k', '1'}), "data", hex(blob)}, &out), 0) << out;
	v = wait_for(5, 6);
	ASSERT_EQ(v.size(), 6u) << fe.state();
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(hex_field(v[3 + i]), with_id(frag(5, 1, 2, key, blob, 12288 * i, lens[i], 0x2), v[3 + i]))
		    << "change fragment " << i;
	ASSERT_EQ(rtsock_tool({"gencfg", "delete", "5", "1", "key", hex({'k', '1'})}, &out), 0) << out;
	v = wait_for(5, 9);
	ASSERT_EQ(v.size(), 9u) << fe.state();
	// The delete carries the blob it takes away.
	for (int i = 0; i < 3; i++) {
		std::string got = hex_field(v[6 + i]);
		std::string want = with_id(frag(5, 1, 3, key, blob, 12288 * i, lens[i], 0x2), v[6 + i]);
		// Only the flags may differ: the delete marks the blob as going.
		ASSERT_EQ(got.size(), want.size());
		EXPECT_EQ(got.substr(0, 48), want.substr(0, 48)) << "delete fragment " << i;
		EXPECT_EQ(got.substr(56), want.substr(56)) << "delete fragment " << i;
	}
}

TEST_F(GencfgFesim, AnEmptyBlobGoesAsOneHeader)
{
	std::string out;
	ASSERT_EQ(rtsock_tool({"gencfg", "add", "6", "2", "key", "6364"}, &out), 0) << out;
	auto empty = wait_for(6, 1);
	ASSERT_EQ(empty.size(), 1u) << fe.state();
	EXPECT_NE(empty[0].find(" len 284"), std::string::npos) << empty[0].substr(0, 80);
	std::string e = hex_field(empty[0]);
	EXPECT_EQ(e.substr(0, 16), "0006000200000001");
	EXPECT_EQ(e.substr(2 * 12, 24), std::string(24, '0')) << "data, total and offset are zero";
	EXPECT_EQ(e.substr(2 * 30, 12), "000000026364") << "no more fragments, the key";
}

TEST_F(GencfgFesim, PeerEntriesChooseTheEngine)
{
	std::string out;
	// The engine is FPC 0: an entry for slot 3 leaves it out, slot 0 not.
	ASSERT_EQ(rtsock_tool({"gencfg", "add", "7", "1", "key", "01", "slot", "3", "data", "aa"}, &out), 0) << out;
	ASSERT_EQ(rtsock_tool({"gencfg", "add", "7", "2", "key", "02", "slot", "0", "data", "bb"}, &out), 0) << out;
	ASSERT_EQ(rtsock_tool({"gencfg", "add", "7", "4", "key", "04", "data", "dd"}, &out), 0) << out;
	auto v = wait_for(7, 2);
	// The last add is behind the others in the chain: once it is in, so
	// would be any of them.
	ASSERT_EQ(v.size(), 2u) << fe.state();
	EXPECT_EQ(hex_field(v[0]).substr(0, 8), "00070002");
	EXPECT_EQ(hex_field(v[1]).substr(0, 8), "00070004");
}

// A peer-set change waits on the blob's record until every client, the
// engine among them, has taken it: a second one is refused only meanwhile.
TEST_F(GencfgFesim, APeerSetChangeCompletesOnceTheEngineHasTakenIt)
{
	std::string out;
	ASSERT_EQ(rtsock_tool({"gencfg", "add", "15", "1", "key", "01", "mask", "1", "data", "aa"}, &out), 0) << out;
	ASSERT_EQ(wait_for(15, 1).size(), 1u) << fe.state();
	const std::string peers_only = std::to_string(0x40000 | 0x200);
	ASSERT_EQ(rtsock_tool({"gencfg", "change", "15", "1", "key", "01", "flags", peers_only, "mask", "33"}, &out), 0)
	    << out;
	int rc = 1;
	until_ms(10000, [&] {
		rc = rtsock_tool({"gencfg", "change", "15", "1", "key", "01", "flags", peers_only, "mask", "1025"}, &out);
		return rc == 0 || out.find("EBUSY") == std::string::npos;
	});
	EXPECT_EQ(rc, 0) << out;
	ASSERT_EQ(rtsock_tool({"gencfg", "get", "15", "1", "key", "01"}, &out), 0) << out;
	EXPECT_EQ(tool_word(out, "peers"), "1") << out;
}

} // namespace

namespace {

struct GencfgStatsFesim : ::testing::Test, wired_kernel {
	GencfgStatsFesim() : wired_kernel("", KERNEL_BIN, true) {}
	void SetUp() override
	{
		ASSERT_EQ(up(), "");
		ASSERT_EQ(one_engine_online({"--gencfg-stats", "3000"}), "");
	}
	// The statistics fesim answers with for the request's argument.
	static std::string pattern(uint32_t arg)
	{
		body b(3000);
		for (uint32_t i = 0; i < 3000; i++)
			b.u8(i, (i + arg) % 251);
		return b.hex();
	}
};

} // namespace

TEST_F(GencfgStatsFesim, TheEnginesStatisticsComeBackAndAClearKeepsThemAsTheBaseline)
{
	std::string out;
	ASSERT_EQ(rtsock_tool({"gencfg", "add", "10", "1", "key", "6b", "data", "0102"}, &out), 0) << out;
	ASSERT_EQ(rtsock_tool({"gencfg", "stats", "get", "10", "1", "key", "6b", "kind", "5"}, &out), 0) << out;
	EXPECT_EQ(tool_word(out, "stats"), "3000") << out.substr(0, 200);
	EXPECT_EQ(tool_word(out, "stats-bytes"), pattern(5));
	EXPECT_EQ(tool_word(out, "baseline"), "0");
	auto req = lines_with(fe.state(), {" 27/17 "});
	ASSERT_EQ(req.size(), 1u) << fe.state();
	EXPECT_NE(req[0].find(" len 272"), std::string::npos) << req[0].substr(0, 80);
	std::string h = hex_field(req[0]);
	ASSERT_EQ(h.size(), 2u * sizeof(gencfg_stats_req_msg));
	using Q = gencfg_stats_req_msg;
	EXPECT_EQ(h.substr(0, 16), "000a000100000002") << "major, minor, flags";
	EXPECT_EQ(h.substr(2 * offsetof(Q, attr), 4), "0000");
	EXPECT_NE(h.substr(2 * offsetof(Q, req_id), 4), "0000") << "a request id";
	EXPECT_EQ(h.substr(2 * offsetof(Q, zero0), 18), "000005000001" "6b0000") << "argument, key";

	// The clear fetches and keeps what came as the baseline.
	ASSERT_EQ(rtsock_tool({"gencfg", "stats", "clear", "10", "1", "key", "6b", "kind", "7", "version", "9"}, &out), 0)
	    << out;
	req = lines_with(fe.state(), {" 27/17 "});
	ASSERT_EQ(req.size(), 2u) << fe.state();
	EXPECT_EQ(hex_field(req[1]).substr(2 * offsetof(Q, attr), 4), "0009") << "the version asked for";
	ASSERT_EQ(rtsock_tool({"gencfg", "stats", "get", "10", "1", "key", "6b", "kind", "5"}, &out), 0) << out;
	EXPECT_EQ(tool_word(out, "stats-bytes"), pattern(5));
	EXPECT_EQ(tool_word(out, "baseline-bytes"), pattern(7));

	ASSERT_EQ(rtsock_tool({"gencfg", "stats", "delete", "10", "1", "key", "6b"}, &out), 0) << out;
	EXPECT_EQ(lines_with(fe.state(), {" 27/17 "}).size(), 3u);
}

TEST_F(GencfgStatsFesim, ABlobOfATypeWithoutStatisticsAsksNoEngine)
{
	std::string out;
	ASSERT_EQ(rtsock_tool({"gencfg", "add", "12", "1", "key", "6b", "data", "0102"}, &out), 0) << out;
	EXPECT_EQ(rtsock_tool({"gencfg", "stats", "get", "12", "1", "key", "6b"}, &out), 1);
	EXPECT_NE(out.find("EOPNOTSUPP"), std::string::npos) << out;
	EXPECT_EQ(rtsock_tool({"gencfg", "stats", "get", "10", "1", "key", "6b"}, &out), 1);
	EXPECT_NE(out.find("ENOENT"), std::string::npos) << out;
	EXPECT_EQ(lines_with(fe.state(), {" 27/17 "}).size(), 0u);
}
