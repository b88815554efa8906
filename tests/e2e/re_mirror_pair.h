#ifndef _TESTS_E2E_RE_MIRROR_PAIR_H_
#define _TESTS_E2E_RE_MIRROR_PAIR_H_

// Two routing engines on one internal Ethernet, master (kernel 0) and
// backup (kernel 1), the backup mirroring the master: the fixture and the
// reads that compare an object on both.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/rtsock_tool.h"
#include "tests/e2e/tnp_pair.h"

namespace mirrore2e {

using namespace tnpe2e;

struct mirror_counts {
	uint32_t connects, connect_failures, applied, refused, ignored, malformed, acks, resyncs, flushed, held_waits;
};

inline program_run mirror_rtsock(const node &k, std::vector<std::string> args, int timeout_ms = 30000)
{
	args.insert(args.begin(), {"--socket", k.sock});
	return run_program(std::string(BUILD_DIR) + "/tools/rtsock", args, -1, 0, timeout_ms);
}

// What a get of an object prints on one kernel ("" when it is not there).
inline std::string read_object(const node &k, std::vector<std::string> what)
{
	what.insert(what.begin(), "-j");
	program_run r = mirror_rtsock(k, what);
	return r.status == 0 ? r.out : "";
}

// What a get of each object prints on one kernel ("" for one not there),
// all asked of one tool process (its batch form): a whole comparison costs
// two processes, not two an object.
inline std::vector<std::string> read_objects(const node &k, const std::vector<std::vector<std::string>> &whats,
    const std::string &dir)
{
	std::string file = dir + "/reads";
	std::vector<std::string> v;
	if (rtsock_tool::write_batch(file, whats))
		// A batch may read every next hop a kernel has (a thousand at
		// boot) or ten thousand routes: on a host loaded to 40 the
		// latter ran past a minute and a half, cut off half read.
		for (auto &a : rtsock_tool::batch_answers(mirror_rtsock(k, {"-j", "--batch", file}, 300000).out))
			v.push_back(a.status == 0 ? a.out : "");
	v.resize(whats.size());
	return v;
}

inline std::string read_text(const std::string &path)
{
	std::string s;
	if (FILE *f = fopen(path.c_str(), "r")) {
		char buf[4096];
		for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;)
			s.append(buf, n);
		fclose(f);
	}
	return s;
}

// The first number after "key": in a JSON line, as text.
inline std::string field(const std::string &json, const std::string &key)
{
	size_t at = json.find("\"" + key + "\":");
	return at == std::string::npos ? "" : std::to_string(atoi(json.c_str() + at + key.size() + 3));
}

// A string field of an object's JSON; empty when it has none.
inline std::string json_str(const std::string &json, const std::string &key)
{
	size_t at = json.find("\"" + key + "\":\"");
	if (at == std::string::npos)
		return "";
	at += key.size() + 4;
	return json.substr(at, json.find('"', at) - at);
}

// backend: the two kernels' "bme0" backends (empty: a wire between them);
// binary: the kernel both run (by default the board's, build/kernel, whose
// ports have the Ethernet driver behind them; the test kernel's ports are
// stand-ins).
struct MirrorPairOn : ::testing::Test {
	pair p;
	bool board;
	int ports_made = 0;
	explicit MirrorPairOn(const std::vector<std::string> &backend, const std::vector<std::string> &extra = {},
	    const char *binary = KERNEL_BIN)
	    : p(binary, backend, {}, extra), board(std::string(binary) == KERNEL_BIN)
	{
	}
	void SetUp() override
	{
		bring_up(false);
		if (HasFatalFailure())
			return;
		ASSERT_TRUE(start_mirror());
	}
	// Both kernels up and elected, not yet mirroring; `logged`: the backup
	// logs what its routing socket refuses.
	void bring_up(bool logged)
	{
		ASSERT_TRUE(p.up());
		for (int i = 0; i < 2; i++)
			configure(i);
		if (logged) {
			ASSERT_EQ(set_u32(p.n[1].c, "kern.configured_log_level", 6), 0);   // informational
		}
		ASSERT_TRUE(wait_until(60000, [&] { return state(0) == 1 && state(1) == 0; }));
	}
	void configure(int i)
	{
		if (board) {
			// The TNP address as a daemon gives it.
			ASSERT_EQ(mirror_rtsock(p.n[i], {"family", "add", "bme0", "0", "tnp"}).status, 0);
			ASSERT_EQ(mirror_rtsock(p.n[i], {"address", "add", "bme0", "0", "tnp", std::to_string(4 + i) + "/32"}).status,
			    0);
		} else {
			ASSERT_EQ(set_u32(p.n[i].c, "debug.tnptest.config", 4 + (uint32_t)i), 0);
		}
		ASSERT_EQ(set_u32(p.n[i].c, "hw.re.master_alive_interval", 3), 0);
		ASSERT_EQ(set_u32(p.n[i].c, "hw.re.mastership_elect", 1), 0);
		// The backup is a replica of the master (graceful switchover on).
		if (i == 1) {
			ASSERT_EQ(set_u32(p.n[i].c, "hw.re.failover", 1), 0);
		}
	}
	bool start_mirror()
	{
		if (!wait_until(60000, [&] { return has(neighbors(p.n[1].c), 1); }))
			return false;
		if (set_u32(p.n[1].c, "net.pfe.re_mirror", 1) != 0)
			return false;
		return wait_until(60000, [&] { return stats().resyncs >= 1; });
	}
	int state(int i)
	{
		int v = -9;
		EXPECT_EQ(get(p.n[i].c, "hw.re.mastership", v), 0);
		return v;
	}
	mirror_counts stats()
	{
		mirror_counts s = {};
		uint32_t len = sizeof(s);
		sysctl_io(p.n[1].c, "net.pfe.re_mirror_stats", &s, &len, nullptr, 0);
		return s;
	}
	// The object reads the same on both kernels (and exists on the master).
	bool same(const std::vector<std::string> &what)
	{
		std::string m = read_object(p.n[0], what);
		return !m.empty() && m == read_object(p.n[1], what);
	}
	// Both kernels' reads of an object and the backup's refusals, for a
	// failure's diagnosis.
	std::string both(const std::vector<std::string> &what)
	{
		return "master " + read_object(p.n[0], what) + "backup " + read_object(p.n[1], what) + refused_lines();
	}
	bool absent_on_backup(const std::vector<std::string> &what) { return read_object(p.n[1], what).empty(); }
	bool wait_same(const std::vector<std::string> &what, int ms = 60000)
	{
		return wait_until(ms, [&] { return same(what); });
	}
	// A port on the master with an IPv4 address: its unit's index ("" when
	// a step failed). The board's Ethernet ports are added with a station
	// address.
	std::string inet_port(const char *dev, const char *address)
	{
		std::vector<std::string> add = {"device", "add", dev};
		if (board) {
			char mac[24];
			snprintf(mac, sizeof(mac), "02:00:00:00:0a:%02x", ++ports_made & 0xff);
			add.insert(add.end(), {"lladdr", mac});
		}
		for (std::vector<std::string> w : { add,
			 {"unit", "add", dev, "0"}, {"family", "add", dev, "0", "inet"},
			 {"address", "add", dev, "0", "inet", address} })
			if (mirror_rtsock(p.n[0], w).status != 0)
				return "";
		return field(read_object(p.n[0], {"unit", "get", dev, "0"}), "index");
	}
	// A daemon on the backup, with the rights to write there.
	program_run backup_daemon(std::vector<std::string> args)
	{
		args.insert(args.begin(), {"--socket", p.n[1].sock, "--slave-perms", "15"});
		return run_program(std::string(BUILD_DIR) + "/tools/rtsock", args, -1, 0, 30000);
	}
	// The backup's refusals of one message ("TYPE/SUBTYPE (op OP, KEY"),
	// which it logs at the informational level.
	int refusals(const std::string &what)
	{
		std::string text = read_text(p.n[1].console), line;
		int n = 0;
		for (size_t at = 0, end; at < text.size(); at = end + 1) {
			end = std::min(text.find('\n', at), text.size());
			line = text.substr(at, end - at);
			n += line.find("message " + what) != std::string::npos && line.find("refused") != std::string::npos;
		}
		return n;
	}
	// The backup's log lines of refused messages, for a failure's diagnosis.
	std::string refused_lines()
	{
		std::string text = read_text(p.n[1].console), out;
		for (size_t at = 0, end; at < text.size(); at = end + 1) {
			end = std::min(text.find('\n', at), text.size());
			std::string line = text.substr(at, end - at);
			if (line.find("refused") != std::string::npos || line.find("Mismatch") != std::string::npos)
				out += line + "\n";
		}
		return out;
	}
	// What a kernel logged, for a failure's diagnosis.
	std::string messages(int i, int lines = 30)
	{
		std::vector<char> buf(128 * 1024);
		uint32_t len = (uint32_t)buf.size();
		if (sysctl_io(p.n[i].c, "kern.msgbuf", buf.data(), &len, nullptr, 0) != 0)
			return "";
		std::string text(buf.data(), len < buf.size() ? len : buf.size());
		text.erase(std::remove(text.begin(), text.end(), '\0'), text.end());
		return tail_of(text, lines);
	}
};

// The pair on the board's kernel, its ports real Ethernet ports (made
// with a station address).
struct MirrorPair : MirrorPairOn {
	MirrorPair() : MirrorPairOn({}) {}
};

// The board's pair whose backup logs what its routing socket refuses.
struct MirrorBoardPair : MirrorPairOn {
	MirrorBoardPair() : MirrorPairOn({}) {}
	void SetUp() override
	{
		bring_up(true);
		if (HasFatalFailure())
			return;
		ASSERT_TRUE(start_mirror());
	}
};

} // namespace mirrore2e

#endif
