#ifndef _TESTS_E2E_NETNS_UTIL_H_
#define _TESTS_E2E_NETNS_UTIL_H_

// Helpers of the namespace fixtures, tests and benchmarks alike: shell
// commands, a namespace of a test's own (with a kernel in it) and the one
// tshark capture. A kernel goes into a namespace as kernel_session's third
// argument (kernel_process.h).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

namespace netns_util {

// The command's status, its output thrown away.
inline int sh(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// What the command printed, without its trailing newlines and blanks.
inline std::string run_out(const std::string &cmd)
{
	std::string out;
	FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
	if (p == nullptr)
		return out;
	char buf[512];
	while (fgets(buf, sizeof(buf), p) != nullptr)
		out += buf;
	pclose(p);
	while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
		out.pop_back();
	return out;
}

inline bool have(const std::string &prog) { return sh("command -v " + prog) == 0; }

// A network namespace named TAG-PID, each setup command run in it once it
// exists (ok says all went well); removed by the destructor.
struct netns {
	std::string name;
	bool ok = false;
	explicit netns(const std::string &tag, const std::vector<std::string> &setup = {})
	    : name(tag + "-" + std::to_string(getpid()))
	{
		made_ = ok = sh("ip netns add " + name) == 0;
		for (const std::string &c : setup)
			ok = ok && exec(c) == 0;
	}
	netns(const netns &) = delete;
	netns &operator=(const netns &) = delete;
	~netns()
	{
		if (made_)
			sh("ip netns del " + name);
	}
	// A command run in the namespace: its status, or what it printed.
	int exec(const std::string &cmd) const { return sh("ip netns exec " + name + " " + cmd); }
	std::string out(const std::string &cmd) const { return run_out("ip netns exec " + name + " " + cmd); }

private:
	bool made_ = false;
};

// A namespace of a test's own, a kernel that start() puts in it and the
// test's bridge session with that kernel; the kernel halts before the
// namespace goes.
struct netns_kernel {
	netns space;
	std::string ns = space.name;
	bool ns_ok = space.ok;
	std::unique_ptr<kernel_session> k;
	std::string sock, console;
	libsyscall::conn c;

	explicit netns_kernel(const std::string &tag) : space(tag) {}
	netns_kernel(const netns_kernel &) = delete;
	netns_kernel &operator=(const netns_kernel &) = delete;
	void start(const char *binary, const std::vector<std::string> &args)
	{
		k = std::make_unique<kernel_session>(binary, args, ns);
		sock = k->sock;
		console = k->dir + "/console";
		std::string err;
		c.connect(sock, err);
	}
	// Halts the kernel (a fixture with namespaces of its own for the
	// kernel's ports halts it before they go).
	void stop()
	{
		c.close();
		k.reset();
	}
	~netns_kernel() { stop(); }
};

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

// tshark on an interface of a namespace (`tshark -l -i IF -a duration:S
// ARGS`, ARGS as a shell reads them), printing into a file as it goes, its
// errors in FILE.err; off when there is no tshark. The constructor returns
// once the capture sees the interface's frames (bound: it did in time).
struct tshark_capture {
	std::string out, err;
	int pid = -1;
	bool bound = false;
	tshark_capture(const std::string &ns, const std::string &ifname, const std::string &args, const std::string &file,
	    int seconds = 60)
	    : out(file), err(file + ".err")
	{
		if (!have("tshark"))
			return;
		capture_watch watch(ns, ifname);
		pid = fork();
		if (pid == 0) {
			setpgid(0, 0);
			execlp("sh", "sh", "-c",
			    ("ip netns exec " + ns + " tshark -l -i " + ifname + " -a duration:" + std::to_string(seconds) + " " +
			        args + " > " + out + " 2>" + err)
			        .c_str(),
			    (char *)nullptr);
			_exit(127);
		}
		bound = watch.bound();
	}
	tshark_capture(const tshark_capture &) = delete;
	tshark_capture &operator=(const tshark_capture &) = delete;
	bool on() const { return pid > 0; }
	std::string text() const { return slurp(out); }
	std::vector<std::string> lines() const
	{
		std::vector<std::string> v;
		std::istringstream in(text());
		for (std::string l; std::getline(in, l);)
			v.push_back(l);
		return v;
	}
	// Its lines once done(lines) holds, tshark ended, or a minute passed
	// (on a host running many kernels and captures at once, tshark's output
	// of a frame may come seconds after it); it stops.
	std::vector<std::string> lines_when(const std::function<bool(const std::vector<std::string> &)> &done)
	{
		wait_until(60000, [&] {
			if (done(lines()))
				return true;
			if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid)
				pid = -1;
			return pid <= 0;
		});
		stop();
		return lines();
	}
	// What it printed once it holds text (or the wait ran out); it stops.
	std::string wait_for(const std::string &want)
	{
		lines_when([&](const std::vector<std::string> &) { return text().find(want) != std::string::npos; });
		return text();
	}
	// Interrupted, tshark writes out what it holds; killed when it does not
	// end within 10 s.
	void stop()
	{
		if (pid <= 0)
			return;
		kill(-pid, SIGINT);
		int st = 0;
		if (!wait_until(10000, [&] { return waitpid(pid, &st, WNOHANG) == pid; })) {
			kill(-pid, SIGKILL);
			waitpid(pid, &st, 0);
		}
		pid = -1;
	}
	~tshark_capture() { stop(); }
};

} // namespace netns_util

#endif
