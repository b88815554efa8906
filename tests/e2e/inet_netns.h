// A network namespace with build/kernel on a TAP backend of its management
// port "me0" ("k4tap" on Linux's side) and the raw-socket peer scripts of
// tests/e2e/peer.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/netns_util.h"
#include "tests/e2e/tnp_pair.h"

namespace inet_netns {

using netns_util::capture_watch;
using netns_util::have;
using netns_util::netns;
using netns_util::run_out;
using netns_util::sh;
using netns_util::tshark_capture;

// The statistics records (ipstat_t, arp_stats_t ...) and their words.
using namespace sysabi;

// A namespace with a kernel on TAP "k4tap" and Linux's side configured.
struct inet_peer : netns_util::netns_kernel {
	temp_dir tmp{"inet-e2e"};

	// ether_settings: what follows the TAP name in --ether (",loss=0.05");
	// before: a command run in the namespace before the kernel starts;
	// more: further kernel options ("--env", "init_path=...").
	explicit inet_peer(const std::string &ether_settings = "", const std::string &before = "",
	    const std::vector<std::string> &more = {})
	    : netns_kernel("inet-e2e")
	{
		if (ns_ok && !before.empty())
			ns_ok = space.exec(before) == 0;
		std::vector<std::string> args = {"--ether", "me0=tap:k4tap" + ether_settings};
		args.insert(args.end(), more.begin(), more.end());
		if (ns_ok)
			start(KERNEL_BIN, args);
	}
	int exec(const std::string &cmd) const { return space.exec(cmd); }
	// One command of a peer script in tests/e2e/peer, run in the namespace.
	std::string peer_script(const std::string &script, const std::string &args) const
	{
		return run_out("ip netns exec " + ns + " " PYTHON3 " " + SOURCE_DIR + "/tests/e2e/peer/" + script + " " +
		    args);
	}
	std::string peer(const std::string &args) const { return peer_script("inet_peer.py", args); }
	// Linux waits on k4tap for the first frame of an Ethernet type (hex),
	// holding the bytes of match ("OFFSET:HEX") when given, and with wire
	// as on the wire (a VLAN tag Linux took out put back, a tagged frame
	// taken by the type behind its tag); null unless it said it is ready.
	// l2_captured reads what it caught.
	FILE *l2_capture(const char *etype, int secs = 30, const std::string &match = "", bool wire = false) const
	{
		FILE *cap = popen(("ip netns exec " + ns + " " PYTHON3 " " SOURCE_DIR "/tests/e2e/peer/l2_peer.py capture k4tap " +
		                      etype + " " + std::to_string(secs) + " " + (match.empty() ? "-" : match) +
		                      (wire ? " wire" : ""))
		                      .c_str(),
		    "r");
		char line[64] = {};
		if (cap != nullptr && (fgets(line, sizeof(line), cap) == nullptr || std::string(line) != "ready\n")) {
			pclose(cap);
			cap = nullptr;
		}
		return cap;
	}
	// The capture's line ("frame HEX\n"), empty when none came.
	static std::string l2_captured(FILE *cap)
	{
		char line[4096] = {};
		std::string got = fgets(line, sizeof(line), cap) != nullptr ? line : "";
		pclose(cap);
		return got;
	}
	int rtsock(const std::string &args) const
	{
		return sh(std::string(BUILD_DIR) + "/tools/rtsock --socket " + sock + " " + args);
	}
	// What build/tools/rtsock printed for args, its errors too.
	std::string rtsock_out(const std::string &args) const
	{
		return run_out("(" + std::string(BUILD_DIR) + "/tools/rtsock --socket " + sock + " " + args + " 2>&1)");
	}
	// The interface index of a unit (-1 when the kernel names none).
	long unit_index(const std::string &dev, int unit) const
	{
		std::string o = rtsock_out("unit get " + dev + " " + std::to_string(unit));
		size_t at = o.find(" index ");
		return at == std::string::npos ? -1 : strtol(o.c_str() + at + 7, nullptr, 10);
	}
	template <typename T> T stats(const char *name)
	{
		T v = {};
		EXPECT_EQ(tnpe2e::get(c, name, v), 0) << name;
		return v;
	}
	// The kernel's MAC, learnt from its ARP answer; an echo first so that
	// its own entry for Linux is resolved too. Empty when it does not answer.
	std::string resolved_kernel_mac()
	{
		std::string mac = arp_kernel_mac("192.0.2.2");
		if (mac.empty() || peer("echo 192.0.2.2 192.0.2.1 1") != "replies 0")
			return "";
		return mac;
	}
	// The kernel's MAC from its answer to an ARP request Linux sends as
	// sender (0.0.0.0: a probe, which leaves the kernel's own entries
	// alone); empty when it does not answer.
	std::string arp_kernel_mac(const char *sender)
	{
		std::string mac = peer(std::string("arp k4tap ") + sender + " 192.0.2.1");
		return mac.rfind("is-at ", 0) == 0 && mac != "is-at none" ? mac.substr(6) : std::string();
	}
};

// Boots the kernel, configures both ends and checks the kernel answers.
#define INET_PEER_UP(p, ...)                                                                       \
	inet_peer p{__VA_ARGS__};                                                                  \
	if (!p.ns_ok)                                                                              \
		GTEST_SKIP() << "no network namespace here";                                     \
	ASSERT_TRUE(p.c.connected()) << slurp(p.console);                                          \
	ASSERT_EQ(p.rtsock("family add me0 0 inet"), 0);                                           \
	ASSERT_EQ(p.rtsock("address add me0 0 inet 192.0.2.1/24"), 0);                             \
	ASSERT_EQ(p.exec("ip link set k4tap up"), 0);                                              \
	ASSERT_EQ(p.exec("ip addr add 192.0.2.2/24 dev k4tap"), 0)

inline std::string read_file(const std::string &path)
{
	std::ifstream f(path);
	std::stringstream s;
	s << f.rdbuf();
	return s.str();
}

// `rtsock monitor` in the background, printing into a file.
struct monitor {
	std::string out;
	int pid = -1;
	monitor(const inet_peer &p) : out(p.tmp.path + "/monitor")
	{
		pid = fork();
		if (pid == 0) {
			int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			dup2(fd, 1);
			dup2(fd, 2);
			std::string tool = std::string(BUILD_DIR) + "/tools/rtsock";
			execl(tool.c_str(), tool.c_str(), "--socket", p.sock.c_str(), "monitor", (char *)nullptr);
			_exit(127);
		}
	}
	~monitor()
	{
		if (pid > 0) {
			kill(pid, SIGTERM);
			waitpid(pid, nullptr, 0);
		}
	}
	// The first line from `from` on holding every word; "" when none came
	// within the wait.
	std::string wait_line(std::initializer_list<const char *> words, size_t from = 0, int tenths = 300) const
	{
		for (int i = 0; i < tenths * 10; i++) {
			std::string text = read_file(out);
			std::istringstream in(text.size() > from ? text.substr(from) : std::string());
			for (std::string line; std::getline(in, line);) {
				bool all = true;
				for (const char *w : words)
					all = all && line.find(w) != std::string::npos;
				if (all)
					return line;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
		return "";
	}
	size_t size() const { return read_file(out).size(); }
};

// A peer script command running in the background in the namespace: its
// lines as they come.
struct bg_script {
	FILE *p = nullptr;
	// python: the interpreter, when not the build's.
	bg_script(const inet_peer &n, const std::string &script, const std::string &args, const char *python = PYTHON3)
	{
		std::string cmd = "ip netns exec " + n.ns + " " + python + " " + SOURCE_DIR + "/tests/e2e/peer/" + script + " " + args;
		p = popen(cmd.c_str(), "r");
	}
	bg_script(const bg_script &) = delete;
	bg_script &operator=(const bg_script &) = delete;
	std::string line()
	{
		char buf[4096];
		if (p == nullptr || fgets(buf, sizeof(buf), p) == nullptr)
			return "";
		std::string s = buf;
		while (!s.empty() && s.back() == '\n')
			s.pop_back();
		return s;
	}
	~bg_script()
	{
		if (p != nullptr)
			pclose(p);
	}
};

} // namespace inet_netns
