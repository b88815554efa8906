// Statistics of devices, units and families read and cleared with
// build/tools/rtsock on the board's kernel: what a read carries before and
// after a clear, the kernel's errors for what cannot be read, and short or
// malformed requests written as raw bytes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sys/netrtsock/if/rtsock_ifsm_wire.h"
#include "sys/sys/endian.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"
#include "tests/e2e/rtsock_tool_test.h"

namespace {

using namespace rtsock_tool;

constexpr uint16_t RTS_HDRLEN_BYTES = 24;   // the common header

class IfStatsTool : public rtsock_tool_test {
protected:
	void SetUp() override
	{
		for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
			 { "device", "add", "ge-0/0/0", "lladdr", "00:00:5e:00:53:01", "link", "up" },
			 { "unit", "add", "ge-0/0/0", "0" } })
			ASSERT_EQ(tool(cmd).status, 0) << cmd[0];
	}
};

// Reading ge-0/0/0 (8 characters: a 12-byte name) gives its three counter
// blocks, which the forwarding engines count (none is connected here), and
// the Ethernet port's 2,128 bytes of TLVs; after a clear the baselines come
// as well.
TEST_F(IfStatsTool, ClearAddsTheBaselinesToTheNextRead)
{
	tool_run r = tool({ "stats", "device", "ge-0/0/0" });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("get device-stats ge-0/0/0 index "), std::string::npos) << r.out;
	EXPECT_NE(r.out.find(" kind 0 kernel-copy 0 blocks 124,0,104,0,24,0 var 2320,0,0,0 "), std::string::npos) << r.out;
	EXPECT_NE(r.out.find(" tlvs 35:668,6:96,36:668,7:96,5:12,34:780 length 2636\n"), std::string::npos) << r.out;
	// A unit's counters are the engines' too.
	r = tool({ "stats", "unit", "ge-0/0/0", "0" });
	EXPECT_NE(r.out.find("counters 124,0 var 0,0 policers 0,0 words 0,0 length 208\n"), std::string::npos) << r.out;

	r = tool({ "stats", "device", "ge-0/0/0", "clear" });
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out, "");
	r = tool({ "stats", "device", "ge-0/0/0" });
	EXPECT_NE(r.out.find(" blocks 124,124,104,104,24,24 var 2320,0,0,0 "), std::string::npos) << r.out;
	EXPECT_NE(r.out.find(" tlvs 35:668,6:96,36:668,7:96,5:12,34:780 length 2888\n"), std::string::npos) << r.out;
	// The device's clear is not the unit's: the unit has no baseline yet.
	r = tool({ "stats", "unit", "ge-0/0/0", "0", "words", "5", "6" });
	EXPECT_NE(r.out.find("counters 124,0 var 0,0 policers 0,0 words 5,6 length 208\n"), std::string::npos) << r.out;

	// The same reads by index and as JSON.
	size_t at = r.out.find(" index ");
	ASSERT_NE(at, std::string::npos);
	std::string index = r.out.substr(at + 7, r.out.find(' ', at + 7) - at - 7);
	r = tool({ "-j", "stats", "unit", "index", index, "kind", "type1" });
	EXPECT_NE(r.out.find("{\"op\":\"get\",\"type\":\"unit-stats\",\"name\":\"ge-0/0/0.0\",\"index\":" + index),
	    std::string::npos)
	    << r.out;
	EXPECT_NE(r.out.find("\"kind\":1,\"kernel-copy\":1,\"counters\":\"124,124\""), std::string::npos) << r.out;
	// The engines' counters alone.
	r = tool({ "stats", "device", "ge-0/0/0", "kind", "pfe" });
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find(" kind 2 kernel-copy 0 blocks 124,124,104,104,24,24 "), std::string::npos) << r.out;
}

TEST_F(IfStatsTool, GetNextWalksTheDevicesTheSocketMaySee)
{
	std::vector<std::string> seen;
	std::string at = "0";
	for (int steps = 0; steps < 200; steps++) {
		tool_run r = tool({ "stats", "device", "index", at, "next" });
		if (r.status != 0) {
			EXPECT_EQ(r.err, "rtsock: stats device: ENOENT (No such file or directory)\n");
			break;
		}
		ASSERT_EQ(r.out.rfind("get-next device-stats ", 0), 0u) << r.out;
		size_t i = r.out.find(" index ");
		std::string next = r.out.substr(i + 7, r.out.find(' ', i + 7) - i - 7);
		ASSERT_GT(std::stoul(next), std::stoul(at));
		seen.push_back(r.out.substr(22, r.out.find(' ', 22) - 22));
		at = next;
	}
	bool found = false;
	for (const std::string &n : seen) {
		EXPECT_NE(n, ".local.");
		found = found || n == "ge-0/0/0";
	}
	EXPECT_TRUE(found);
}

TEST_F(IfStatsTool, KernelRefusalsPrintTheSystemTexts)
{
	struct {
		std::vector<std::string> cmd;
		const char *err;
	} cases[] = {
		{ { "stats", "device", "xe-9/9/9" }, "rtsock: stats device: ENOENT (No such file or directory)\n" },
		{ { "stats", "unit", "ge-0/0/0", "7" }, "rtsock: stats unit: ENOENT (No such file or directory)\n" },
		// Relaying needs the asynchronous bit and an id.
		{ { "stats", "unit", "ge-0/0/0", "0", "relay", "2", "0" }, "rtsock: stats unit: EINVAL (Invalid argument)\n" },
		{ { "stats", "unit", "ge-0/0/0", "0", "relay", "3", "0" }, "rtsock: stats unit: EINVAL (Invalid argument)\n" },
		{ { "stats", "device", "ge-0/0/0", "relay", "2", "9" }, "rtsock: stats device: EINVAL (Invalid argument)\n" },
		// Families: only family 50 keeps statistics, and none is cleared.
		{ { "stats", "family", "1", "inet" }, "rtsock: stats family: EOPNOTSUPP (Operation not supported)\n" },
		{ { "stats", "family", "99999", "50" }, "rtsock: stats family: ENOENT (No such file or directory)\n" },
		{ { "stats", "family", "1", "50", "clear" }, "rtsock: stats family: EOPNOTSUPP (Operation not supported)\n" },
	};
	for (const auto &c : cases) {
		tool_run r = tool(c.cmd);
		std::string what = c.cmd[1] + " " + c.cmd[2] + " " + (c.cmd.size() > 3 ? c.cmd[3] : "");
		EXPECT_EQ(r.status, 1) << what;
		EXPECT_EQ(r.out, "") << what;
		EXPECT_EQ(r.err, c.err) << what;
	}
	// A relayed request with its id is taken.
	tool_run r = tool({ "stats", "unit", "ge-0/0/0", "0", "relay", "3", "9" });
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("get unit-stats ge-0/0/0.0 "), std::string::npos) << r.out;
}

// Requests whose lengths do not hold what they announce are refused, and
// the kernel answers the next request as before.
TEST_F(IfStatsTool, ShortAndMalformedRequestsAreRefused)
{
	std::vector<uint8_t> dev = dumped({ "stats", "device", "ge-0/0/0" });
	std::vector<uint8_t> unit = dumped({ "stats", "unit", "ge-0/0/0", "0" });
	ASSERT_EQ(dev.size(), RTS_IFDSM_HDRLEN + 12);
	ASSERT_EQ(unit.size(), RTS_IFLSM_HDRLEN + 12);
	auto cut = [](std::vector<uint8_t> b, size_t n) {
		b.resize(n);
		le32enc(&b[8], (uint32_t)n);
		return b;
	};
	auto with = [](std::vector<uint8_t> b, size_t off, uint8_t v) {
		b[off] = v;
		return b;
	};
	auto hdrlen = [](std::vector<uint8_t> b, uint16_t v) {
		le16enc(&b[RTS_SM_HDRLEN_OFF], v);
		return b;
	};
	struct {
		const char *what;
		std::vector<uint8_t> msg;
		const char *err;
	} cases[] = {
		{ "device shorter than its header", cut(dev, 40), "EMSGSIZE (Message too long)" },
		{ "unit shorter than its header", cut(unit, 70), "EMSGSIZE (Message too long)" },
		{ "header longer than the message", hdrlen(dev, 200), "EMSGSIZE (Message too long)" },
		{ "device header too short", hdrlen(dev, 40), "EINVAL (Invalid argument)" },
		{ "unit header too short", hdrlen(unit, 24), "EINVAL (Invalid argument)" },
		{ "name longer than the message", with(dev, RTS_IFDSM_NAMELEN, 200), "EMSGSIZE (Message too long)" },
		{ "piece longer than the message", with(unit, RTS_IFLSM_CNTLEN, 124), "EMSGSIZE (Message too long)" },
		{ "device add", with(dev, 6, 1), "EOPNOTSUPP (Operation not supported)" },
		{ "unit delete", with(unit, 6, 3), "EOPNOTSUPP (Operation not supported)" },
		// An older version may have a short header: what it lacks reads
		// as zero, which names no device.
		{ "old version, bare header", with(cut(hdrlen(dev, 24), 24), 4, 98), "ENOENT (No such file or directory)" },
	};
	for (const auto &c : cases) {
		tool_run r = raw(c.msg);
		EXPECT_EQ(r.status, 1) << c.what;
		EXPECT_EQ(r.err, std::string("rtsock: raw: ") + c.err + "\n") << c.what;
	}
	// Bytes of every kind in the statistics types: an answer or an error,
	// never a dead kernel.
	uint32_t x = 12345;
	for (int i = 0; i < 60; i++) {
		std::vector<uint8_t> b(24 + (x % 120));
		for (uint8_t &v : b) {
			x = x * 1103515245 + 12345;
			v = (uint8_t)(x >> 16);
		}
		static const uint8_t types[] = { RTS_TYPE_IFDS, RTS_TYPE_IFLS, RTS_TYPE_IFFS };
		b[5] = types[i % 3];
		b[6] = (uint8_t)(4 + i % 3);
		le32enc(&b[0], 0);
		le32enc(&b[8], (uint32_t)b.size());
		tool_run r = raw(b);
		EXPECT_TRUE(r.status == 0 || (r.status == 1 && r.err.rfind("rtsock: raw: ", 0) == 0)) << i << r.err;
	}
	tool_run r = tool({ "stats", "device", "ge-0/0/0" });
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_NE(r.out.find("get device-stats ge-0/0/0 "), std::string::npos) << r.out;
}

// A device of this kernel has no statistics TLVs and so no alarm: kind 0,
// value 0, with its 132-byte parameter block after the 12-byte name.
TEST_F(IfStatsTool, AlarmsAreReadByNameOrIndex)
{
	tool_run r = tool({ "stats", "alarm", "ge-0/0/0" });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(r.out.rfind("get device-alarm ge-0/0/0 index ", 0), 0u) << r.out;
	// An Ethernet port's alarms are its record's link word (kind 3): none yet.
	EXPECT_NE(r.out.find(" kind 3 value 0x0 value2 0x0 length 192\n"), std::string::npos) << r.out;
	size_t at = r.out.find(" index ");
	std::string index = r.out.substr(at + 7, r.out.find(' ', at + 7) - at - 7);
	r = tool({ "-j", "stats", "alarm", "index", index });
	EXPECT_NE(r.out.find("\"type\":\"device-alarm\",\"name\":\"ge-0/0/0\",\"index\":" + index), std::string::npos)
	    << r.out;

	struct {
		std::vector<std::string> cmd;
		int status;
		const char *err;
	} cases[] = {
		{ { "stats", "alarm", "xe-9/9/9" }, 1, "rtsock: stats alarm: ENOENT (No such file or directory)\n" },
		{ { "stats", "alarm", "ge-0/0/0", "clear" }, 1, "rtsock: stats alarm: EOPNOTSUPP (Operation not supported)\n" },
		// Relaying needs both bits and an id; without the first, neither.
		{ { "stats", "alarm", "ge-0/0/0", "relay", "1", "0" }, 1, "rtsock: stats alarm: EINVAL (Invalid argument)\n" },
		{ { "stats", "alarm", "ge-0/0/0", "relay", "3", "0" }, 1, "rtsock: stats alarm: EINVAL (Invalid argument)\n" },
		{ { "stats", "alarm", "ge-0/0/0", "relay", "2", "4" }, 1, "rtsock: stats alarm: EINVAL (Invalid argument)\n" },
		{ { "stats", "alarm", "ge-0/0/0", "relay", "3", "4" }, 0, "" },
	};
	for (const auto &c : cases) {
		r = tool(c.cmd);
		EXPECT_EQ(r.status, c.status) << c.cmd.back();
		EXPECT_EQ(r.err, c.err) << c.cmd.back();
	}

	// Version 100 may have a bare 24-byte header (nothing named: no
	// device); version 101 may not.
	std::vector<uint8_t> a = dumped({ "stats", "alarm", "ge-0/0/0" });
	ASSERT_EQ(a.size(), RTS_IFDALM_HDRLEN + 12);
	for (size_t i = RTS_HDRLEN_BYTES; i < a.size(); i++)
		a[i] = 0;
	le16enc(&a[RTS_SM_HDRLEN_OFF], RTS_HDRLEN_BYTES);
	EXPECT_EQ(raw(a).err, "rtsock: raw: EINVAL (Invalid argument)\n");
	a[4] = 100;
	EXPECT_EQ(raw(a).err, "rtsock: raw: ENOENT (No such file or directory)\n");
}

TEST(IfStatsToolWords, BadStatsWordsAreToldBeforeTheKernelIsReached)
{
	for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{ { "stats" },
		 { "stats", "route", "x" }, { "stats", "unit", "ge-0/0/0" }, { "stats", "device", "index", "70000" },
		 { "stats", "family", "1" }, { "stats", "device", "ge-0/0/0", "kind" }, { "stats", "device", "ge-0/0/0", "words", "1", "2" },
		 { "stats", "alarm", "ge-0/0/0", "kind", "1" } }) {
		cmd.insert(cmd.begin(), { "--socket", "/nonexistent/sock" });
		tool_run r = run(cmd);
		EXPECT_EQ(r.status, 2) << cmd.size();
		// the reason, then where the command's help is
		EXPECT_NE(r.err.find("\ntry 'rtsock stats help'\n"), std::string::npos) << r.err;
		EXPECT_EQ(r.err.find("usage: rtsock"), std::string::npos) << r.err;
	}
}

} // namespace
