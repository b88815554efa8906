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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/netns_util.h"
#include "tests/e2e/tnp_pair.h"

namespace inet_netns {

using netns_util::run_out;
using netns_util::sh;
using netns_util::stop_kernel;

// The statistics records (ipstat_t, arp_stats_t ...) and their words.
using namespace sysabi;

// Connects to a kernel's system-call socket once it is there (10 s at most).
inline void connect_when_up(libsyscall::conn &c, const std::string &sock)
{
	for (int k = 0; k < 1000; k++) {
		struct stat st;
		if (lstat(sock.c_str(), &st) == 0)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	std::string err;
	c.connect(sock, err);
}

// A namespace with a kernel on TAP "k4tap" and Linux's side configured.
struct inet_peer {
	std::string ns = "inet-e2e-" + std::to_string(getpid());
	temp_dir tmp{"inet-e2e"};
	std::string sock = tmp.path + "/syscall.sock";
	std::string console = tmp.path + "/console";
	bool ns_ok = false;
	int pid = -1;
	libsyscall::conn c;

	// ether_settings: what follows the TAP name in --ether (",loss=0.05").
	explicit inet_peer(const std::string &ether_settings = "")
	{
		ns_ok = sh("ip netns add " + ns) == 0;
		if (!ns_ok)
			return;
		std::string ether = "me0=tap:k4tap" + ether_settings;
		pid = fork();
		if (pid == 0) {
			int fd = open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			dup2(fd, 1);
			dup2(fd, 2);
			execlp("ip", "ip", "netns", "exec", ns.c_str(), KERNEL_BIN, "--clock", "real", "--syscall-socket",
			    sock.c_str(), "--ether", ether.c_str(), (char *)nullptr);
			_exit(127);
		}
		connect_when_up(c, sock);
	}
	int exec(const std::string &cmd) const { return sh("ip netns exec " + ns + " " + cmd); }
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
	~inet_peer()
	{
		c.close();
		stop_kernel(pid);
		if (ns_ok)
			sh("ip netns del " + ns);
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
	bg_script(const inet_peer &n, const std::string &script, const std::string &args)
	{
		std::string cmd = "ip netns exec " + n.ns + " " PYTHON3 " " + SOURCE_DIR + "/tests/e2e/peer/" + script + " " + args;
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

inline bool have(const std::string &prog) { return sh("command -v " + prog) == 0; }

// The capture sockets of a namespace on the interface of an index: the
// inode numbers of its packet sockets bound there that take every protocol
// (Ethernet type 0x0003 in the namespace's /proc/net/packet).
inline std::vector<std::string> capture_sockets(const std::string &ns, const std::string &index)
{
	std::vector<std::string> found;
	std::istringstream table(run_out("ip netns exec " + ns + " cat /proc/net/packet"));
	std::string line;
	std::getline(table, line);   // the heading
	while (std::getline(table, line)) {
		std::istringstream f(line);
		std::string sk, refs, type, proto, iface, running, rmem, user, inode;
		if (f >> sk >> refs >> type >> proto >> iface >> running >> rmem >> user >> inode && proto == "0003" &&
		    iface == index)
			found.push_back(inode);
	}
	return found;
}

// Tells when a capture (tshark, dumpcap) started after it sees the frames
// of an interface. Both print "Capturing on" before the capture process
// has bound its socket to the interface (on a loaded host, up to a second
// before), and frames in between go unseen: the capture's start is a new
// capture socket there.
struct capture_watch {
	std::string ns, index;
	std::vector<std::string> before;
	capture_watch(const std::string &ns_, const std::string &ifname)
	    : ns(ns_), index(run_out("ip netns exec " + ns_ + " cat /sys/class/net/" + ifname + "/ifindex")),
	      before(capture_sockets(ns_, index))
	{
	}
	// Waits for a capture socket that was not there before (30 s at most).
	bool bound() const
	{
		for (int i = 0; !index.empty() && i < 1500; i++) {
			for (const std::string &s : capture_sockets(ns, index))
				if (std::find(before.begin(), before.end(), s) == before.end())
					return true;
			std::this_thread::sleep_for(std::chrono::milliseconds(20));
		}
		return false;
	}
};

// tshark on an interface of a namespace, printing fields of the frames its
// display filter keeps into a file as it goes; off when there is no tshark.
struct tshark_capture {
	std::string out;
	int pid = -1;
	tshark_capture(const std::string &ns, const std::string &ifname, const std::string &args, const std::string &file)
	    : out(file)
	{
		if (!have("tshark"))
			return;
		capture_watch watch(ns, ifname);
		pid = fork();
		if (pid == 0) {
			setpgid(0, 0);
			execlp("sh", "sh", "-c",
			    ("ip netns exec " + ns + " tshark -l -i " + ifname + " -a duration:60 " + args + " > " + out + " 2>" +
			        out + ".err")
			        .c_str(),
			    (char *)nullptr);
			_exit(127);
		}
		watch.bound();
	}
	bool on() const { return pid > 0; }
	// What it printed once it holds text (or the wait ran out); it stops.
	std::string wait_for(const std::string &text)
	{
		// On a host running many kernels and captures at once, tshark's
		// output of a frame may come seconds after it.
		for (int i = 0; i < 600 && read_file(out).find(text) == std::string::npos; i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(50));
		stop();
		return read_file(out);
	}
	void stop()
	{
		if (pid <= 0)
			return;
		kill(-pid, SIGINT);
		int st = 0;
		waitpid(pid, &st, 0);
		pid = -1;
	}
	~tshark_capture() { stop(); }
};

} // namespace inet_netns
