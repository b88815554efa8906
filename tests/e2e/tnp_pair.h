#ifndef _TESTS_E2E_TNP_PAIR_H_
#define _TESTS_E2E_TNP_PAIR_H_

// Two test kernels (build/kernel-ktestdom) whose "bme0" devices share one
// Ethernet medium, each with its own system-call bridge, and sysctl access
// to them through the bridge library. Used by the TNP tests and benchmark.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/malloc_text.h"
#include "tests/e2e/netns_util.h"
#include "tools/libsyscall/libsyscall.h"

namespace tnpe2e {

using netns_util::netns;

// The commands that put n veth pairs on a Linux bridge br0: the members'
// ends (raw backends of the kernels) go into ends.
inline std::vector<std::string> veth_bridge(int n, const std::string &member, const std::string &bridged,
    std::vector<std::string> &ends)
{
	std::vector<std::string> setup = {"ip link add br0 type bridge", "ip link set br0 up"};
	for (int i = 0; i < n; i++) {
		std::string m = member + std::to_string(i), b = bridged + std::to_string(i);
		setup.push_back("ip link add " + m + " type veth peer name " + b);
		setup.push_back("ip link set " + b + " master br0 up");
		setup.push_back("ip link set " + m + " up");
		ends.push_back("raw:" + m);
	}
	return setup;
}

// Reads (out) or writes (in) a sysctl by name; 0 or the error.
inline int sysctl_io(libsyscall::conn &c, const char *name, void *out, uint32_t *outlen, const void *in,
    uint32_t inlen)
{
	using libsyscall::arg;
	uint8_t oid[24 * 4];
	uint32_t two[2] = {0, 3};
	uint32_t lenw = sizeof(oid);
	uint32_t nl = (uint32_t)strlen(name);
	libsyscall::result r = c.call(sysabi::CALL___sysctl, {arg::in(two, 8), arg::value_of(2),
		arg::out(oid, sizeof(oid)), arg::inout(&lenw, 4), arg::in(name, nl), arg::value_of(nl)});
	if (r.error != 0)
		return r.error;
	uint32_t dummy = 0;
	uint32_t *ol = outlen != nullptr ? outlen : &dummy;
	std::vector<libsyscall::arg> a = {arg::in(oid, lenw), arg::value_of(lenw / 4u)};
	if (out != nullptr) {
		a.push_back(arg::out(out, *ol));
		a.push_back(arg::inout(ol, 4));
	} else {
		a.push_back(arg::value_of(0));
		a.push_back(arg::value_of(0));
	}
	if (in != nullptr) {
		a.push_back(arg::in(in, inlen));
		a.push_back(arg::value_of(inlen));
	} else {
		a.push_back(arg::value_of(0));
		a.push_back(arg::value_of(0));
	}
	return c.call(sysabi::CALL___sysctl, a).error;
}

inline int set_u32(libsyscall::conn &c, const char *name, uint32_t v)
{
	return sysctl_io(c, name, nullptr, nullptr, &v, 4);
}

template <typename T>
inline int get(libsyscall::conn &c, const char *name, T &v)
{
	uint32_t len = sizeof(T);
	return sysctl_io(c, name, &v, &len, nullptr, 0);
}

// kern.malloc's in-use counts of every type (empty when unreadable).
inline std::map<std::string, long> malloc_counts(libsyscall::conn &c)
{
	std::vector<char> buf(256 * 1024);
	uint32_t len = (uint32_t)buf.size();
	std::map<std::string, long> m;
	if (sysctl_io(c, "kern.malloc", buf.data(), &len, nullptr, 0) != 0)
		return m;
	for (auto &kv : malloc_rows(std::string(buf.data(), strnlen(buf.data(), len))))
		m[kv.first] = kv.second.inuse;
	return m;
}

// malloc_counts, and the process and thread zones' items in use ("zone
// PROC used": processes alive) and made ("zone PROC items": used and
// cached); empty when either sysctl is unreadable.
inline std::map<std::string, long> process_memory_counts(libsyscall::conn &c)
{
	std::map<std::string, long> m = malloc_counts(c);
	std::vector<char> buf(256 * 1024);
	uint32_t len = (uint32_t)buf.size();
	if (m.empty() || sysctl_io(c, "vm.zone", buf.data(), &len, nullptr, 0) != 0)
		return {};
	std::istringstream in(std::string(buf.data(), strnlen(buf.data(), len)));
	for (std::string line; std::getline(in, line);) {
		// "NAME: size, limit, used, free, requests"
		size_t colon = line.find(':');
		std::string name = line.substr(0, colon);
		long size, limit, used, free;
		if (colon == std::string::npos || (name != "PROC" && name != "THREAD") ||
		    sscanf(line.c_str() + colon + 1, "%ld,%ld,%ld,%ld", &size, &limit, &used, &free) != 4)
			continue;
		m["zone " + name + " used"] = used;
		m["zone " + name + " items"] = used + free;
	}
	return m;
}

// process_memory_counts through c; a session the kernel closed while idle
// is opened again on sock.
inline std::map<std::string, long> process_memory_counts(libsyscall::conn &c, const std::string &sock)
{
	std::map<std::string, long> m = process_memory_counts(c);
	std::string err;
	if (m.empty()) {
		c.close();
		if (c.connect(sock, err))
			m = process_memory_counts(c);
	}
	return m;
}

// The memory counted above its start (process_memory_counts), a line each
// ("" for none). The allocator's slab hash grows with a zone's peak and is
// kept, and so do the levels a 16-bit index table has grown. Every item the process zone makes carries a statistics record
// ("subproc") and a thread for as long as the zone keeps it, which is for
// good, and every item of the thread zone a turnstile ("turnstiles") and a
// user-mutex wait record ("umtx"): those may grow by the zones' new items,
// and by nothing more, while the processes alive must be back to their
// start.
inline std::string memory_above(const std::map<std::string, long> &start, const std::map<std::string, long> &now)
{
	auto at = [](const std::map<std::string, long> &m, const std::string &k) {
		auto it = m.find(k);
		return it == m.end() ? 0 : it->second;   // a type first used since: from 0
	};
	auto made = [&](const char *zone) {
		std::string k = std::string("zone ") + zone + " items";
		return at(now, k) - at(start, k);
	};
	std::string s;
	for (auto &kv : now) {
		// The switchover history is made at its first entry and kept for the boot.
		if (kv.first == "UMAHash" || kv.first == "itable16" || kv.first == "zvltstatevarlog" ||
		    kv.first.find(" items") != std::string::npos)
			continue;
		long was = at(start, kv.first);
		if (kv.first == "subproc" || kv.first == "zone THREAD used")
			was += made("PROC");
		else if (kv.first == "turnstiles" || kv.first == "umtx")
			was += made("THREAD");
		if (kv.second > was)
			s += kv.first + " " + std::to_string(was) + " -> " + std::to_string(kv.second) + "\n";
	}
	return s;
}

struct node {
	std::string sock, wire, console;
	int pid = -1;
	libsyscall::conn c;
};

// Starts a kernel with "bme0" on eth, its console and socket those of k; in
// network namespace ns when one is named.
inline void start_node(node &k, const char *binary, const std::string &eth, const std::string &ns,
    const std::vector<std::string> &extra = {})
{
	std::vector<std::string> args = {"--clock", "real", "--syscall-socket", k.sock, "--ether", eth};
	args.insert(args.end(), extra.begin(), extra.end());
	k.pid = spawn_kernel(binary, args, k.console, ns);
}

// Connects the test's session once the kernel's socket is there.
inline void connect_node(node &k)
{
	wait_until(60000, [&] {
		struct stat st;
		return lstat(k.sock.c_str(), &st) == 0;
	});
	std::string err;
	// The test's own session reads statistics after streams that may
	// outlast the bridge's idle time-out on a loaded machine.
	if (k.c.connect(k.sock, err))
		set_u32(k.c, "debug.sysbridge.idle_timeout", 0);
}

// Asks a kernel to halt; reap_node waits for it (and kills it when it does
// not halt in time): all are asked first, so they halt together.
inline void signal_node(node &k)
{
	k.c.close();
	if (k.pid > 0)
		kill(k.pid, SIGINT);
}

inline void reap_node(node &k)
{
	if (k.pid <= 0)
		return;
	int st = 0;
	if (!wait_until(30000, [&] { return waitpid(k.pid, &st, WNOHANG) == k.pid; })) {
		kill(k.pid, SIGKILL);
		waitpid(k.pid, &st, 0);
	}
	k.pid = -1;
}

// Two kernels, each with "bme0" on the given backend: by default crossed
// wire paths in the pair's directory; in network namespace ns when one is
// named (for TAP devices there).
struct pair {
	temp_dir tmp{"tnp-pair"};
	std::string dir = tmp.path;
	node n[2];
	// extra: arguments of the kernel after its own (--env settings).
	explicit pair(const char *binary, const std::vector<std::string> &backend = {}, const std::string &ns = "",
	    const std::vector<std::string> &extra = {})
	    : binary_(binary), ns_(ns), backend_(backend), extra_(extra)
	{
		for (int i = 0; i < 2; i++) {
			n[i].sock = dir + "/k" + std::to_string(i) + ".sys";
			n[i].wire = dir + "/w" + std::to_string(i);
			n[i].console = dir + "/k" + std::to_string(i) + ".console";
		}
		for (int i = 0; i < 2; i++)
			spawn(i);
		for (auto &k : n)
			connect_node(k);
	}
	std::string binary_, ns_;
	std::vector<std::string> backend_, extra_;
	void spawn(int i)
	{
		start_node(n[i], binary_.c_str(),
		    "bme0=" + (backend_.empty() ? "wire:" + n[i].wire + ",peer=" + n[1 - i].wire : backend_[(size_t)i]),
		    ns_, extra_);
	}
	// Kills kernel i without a word on its wire.
	void kill_node(int i)
	{
		n[i].c.close();
		kill(n[i].pid, SIGKILL);
		int st = 0;
		waitpid(n[i].pid, &st, 0);
		n[i].pid = -1;
		unlink(n[i].sock.c_str());
	}
	// Kills kernel i and boots a fresh one on the same wire; true when its
	// bridge answers.
	bool restart(int i)
	{
		kill_node(i);
		spawn(i);
		connect_node(n[i]);
		return n[i].c.connected();
	}
	bool up() const { return n[0].c.connected() && n[1].c.connected(); }
	~pair()
	{
		for (auto &k : n)
			signal_node(k);
		for (auto &k : n)
			reap_node(k);
	}
};

// Kernels whose "bme0" ports are on the given backends, one each.
struct group {
	temp_dir tmp{"tnp-group"};
	std::string dir = tmp.path;
	std::vector<node> n;
	group(const char *binary, const std::vector<std::string> &backend, const std::string &ns,
	    const std::vector<std::string> &extra = {})
	    : n(backend.size())
	{
		for (size_t i = 0; i < n.size(); i++) {
			n[i].sock = dir + "/k" + std::to_string(i) + ".sys";
			n[i].console = dir + "/k" + std::to_string(i) + ".console";
			start_node(n[i], binary, "bme0=" + backend[i], ns, extra);
		}
		for (auto &k : n)
			connect_node(k);
	}
	bool up() const
	{
		for (auto &k : n)
			if (!k.c.connected())
				return false;
		return true;
	}
	~group()
	{
		for (auto &k : n)
			signal_node(k);
		for (auto &k : n)
			reap_node(k);
	}
};

// Reads the distinct neighbour addresses of a kernel.
inline std::vector<uint32_t> neighbors(libsyscall::conn &c)
{
	uint32_t v[160] = {};
	uint32_t len = sizeof(v);
	std::vector<uint32_t> out;
	if (sysctl_io(c, "net.tnp.neighbors", v, &len, nullptr, 0) != 0)
		return out;
	for (uint32_t a : v)
		if (a != 0)
			out.push_back(a);
	return out;
}

// Whether an address is among the neighbours read.
inline bool has(const std::vector<uint32_t> &v, uint32_t a) { return std::find(v.begin(), v.end(), a) != v.end(); }

struct rx_counts {
	uint64_t echo_replies, datagrams, bytes, bad_sums, last_len;
};

} // namespace tnpe2e

#endif
