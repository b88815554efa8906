// A TAP port's device taken down, then deleted, under the running kernel
// (build/kernel routing between two namespaces, one TAP in each): each is
// logged once and counted (hw.simeth.host_errors), the Ethernet thread
// does not spin on the deleted device, and the other port still passes
// frames.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/e2e/forward_lab.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"

namespace ether_lost {

using netns_util::sh;

size_t count_of(const std::string &text, const std::string &what)
{
	size_t n = 0;
	for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
		n++;
	return n;
}

// The processor time (clock ticks) the kernel's thread of that name has
// used; -1 when there is none.
long thread_ticks(pid_t pid, const std::string &name)
{
	std::string dir = "/proc/" + std::to_string(pid) + "/task";
	DIR *d = opendir(dir.c_str());
	if (d == nullptr)
		return -1;
	long ticks = -1;
	while (dirent *e = readdir(d)) {
		std::string task = dir + "/" + e->d_name;
		std::ifstream comm(task + "/comm");
		std::string c;
		if (!std::getline(comm, c) || c != name)
			continue;
		std::ifstream st(task + "/stat");
		std::string line;
		std::getline(st, line);
		// Fields after the name's closing parenthesis: state is the 3rd,
		// utime and stime the 14th and 15th.
		std::istringstream f(line.substr(line.rfind(')') + 2));
		std::string w;
		long utime = 0, stime = 0;
		for (int i = 3; i <= 15 && f >> w; i++) {
			if (i == 14)
				utime = atol(w.c_str());
			if (i == 15)
				stime = atol(w.c_str());
		}
		ticks = utime + stime;
	}
	closedir(d);
	return ticks;
}

uint64_t host_errors(libsyscall::conn &c, int unit)
{
	uint64_t v[2] = {};
	EXPECT_EQ(tnpe2e::get(c, "hw.simeth.host_errors", v), 0);
	return v[unit];
}

TEST(EtherLost, ATapDownThenDeletedIsLoggedOnceAndTheOtherPortGoesOn)
{
	forward_lab::kernel_router lab("elo");
	if (!lab.up()) {
		if (lab.why == "no network namespace here")
			GTEST_SKIP() << lab.why;
		FAIL() << lab.why;
	}
	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(lab.sock, err)) << err;
	ASSERT_FALSE(lab.router_mac().empty()) << slurp(lab.console);
	EXPECT_EQ(host_errors(c, 0), 0u);

	// A's device down: the kernel's frames to it (the answers to B's
	// pings of A) are refused, logged once however many there are.
	ASSERT_EQ(sh(lab.in_a("ip link set " + lab.if_a + " down")), 0);
	const std::string down = "kernel: ether ge-0/0/0: tap " + lab.if_a + " is down";
	sh(lab.in_b("ping -q -c 5 -i 0.2 -W 1 192.0.2.2"));
	EXPECT_TRUE(wait_until(20000, [&] { return slurp(lab.console).find(down) != std::string::npos; }))
	    << tail_of(slurp(lab.console), 10);
	EXPECT_EQ(count_of(slurp(lab.console), down), 1u) << tail_of(slurp(lab.console), 10);
	EXPECT_EQ(host_errors(c, 0), 1u);
	// Up again, the port passes frames as before.
	ASSERT_EQ(sh(lab.in_a("ip link set " + lab.if_a + " up")), 0);
	EXPECT_TRUE(wait_until(30000, [&] { return sh(lab.in_a("ping -q -c 1 -W 1 192.0.2.1")) == 0; }, 200));

	// A's device deleted: logged once, counted, and polled no more.
	ASSERT_EQ(sh(lab.in_a("ip link del " + lab.if_a)), 0);
	const std::string gone = "kernel: ether ge-0/0/0: tap " + lab.if_a + ": the device is gone";
	EXPECT_TRUE(wait_until(20000, [&] { return slurp(lab.console).find(gone) != std::string::npos; }))
	    << tail_of(slurp(lab.console), 10);
	EXPECT_EQ(host_errors(c, 0), 2u);
	// B's port goes on: the kernel answers it, and frames the kernel
	// sends toward the gone port are dropped without another word.
	EXPECT_TRUE(wait_until(30000, [&] { return sh(lab.in_b("ping -q -c 1 -W 1 198.51.100.1")) == 0; }, 200));
	sh(lab.in_b("ping -q -c 3 -i 0.2 -W 1 192.0.2.2"));
	EXPECT_TRUE(sh(lab.in_b("ping -q -c 3 -i 0.2 -W 1 198.51.100.1")) == 0);
	EXPECT_EQ(count_of(slurp(lab.console), gone), 1u) << tail_of(slurp(lab.console), 10);
	EXPECT_EQ(count_of(slurp(lab.console), down), 1u) << tail_of(slurp(lab.console), 10);
	EXPECT_EQ(host_errors(c, 1), 0u);
	// An idle Ethernet thread sleeps in its poll: one that polled the
	// deleted device again and again took a processor for itself. A
	// ceiling far above an idle thread's use and below a spinning one's
	// (even one sharing a loaded host's processors).
	long before = thread_ticks(lab.k->pid, "ether");
	ASSERT_GE(before, 0) << "no Ethernet thread";
	std::this_thread::sleep_for(std::chrono::seconds(2));
	long used = thread_ticks(lab.k->pid, "ether") - before;
	EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << used << " ticks in 2 s";
	EXPECT_EQ(kill(lab.k->pid, 0), 0) << "the kernel ended";
}

} // namespace ether_lost

namespace ether_lost {

// A raw port's Linux interface deleted under the running kernel, then made
// again by the same name (a new index): the loss is logged once and
// counted, the Ethernet thread does not spin while it is gone, and once
// the new interface is up the port is bound to it, logged once, and moves
// frames again. A second deletion is logged again.
TEST(EtherLost, ARawPortsInterfaceDeletedAndMadeAgainIsBoundAgain)
{
	netns_util::netns nk("erk"), na("era");
	if (!nk.ok || !na.ok)
		GTEST_SKIP() << "no network namespace here";
	nk.exec("sysctl -w net.ipv6.conf.all.disable_ipv6=1");
	na.exec("sysctl -w net.ipv6.conf.all.disable_ipv6=1");
	std::string p = std::to_string(getpid());
	std::string port = "erw" + p.substr(p.size() > 6 ? p.size() - 6 : 0), peer = port + "p";
	// The kernel's end in its namespace, the peer's in A's with its address.
	auto pair_up = [&] {
		return nk.exec("ip link add " + port + " type veth peer name " + peer + " netns " + na.name) == 0 &&
		    nk.exec("ip link set " + port + " up") == 0 && na.exec("ip link set " + peer + " up") == 0 &&
		    na.exec("ip addr add 192.0.2.2/24 dev " + peer) == 0;
	};
	ASSERT_TRUE(pair_up());
	kernel_session k(KERNEL_BIN, { "--ether", "ge-0/0/0=raw:" + port }, nk.name);
	std::string console = k.dir + "/console";
	auto rtsock = [&](const std::string &args) {
		return sh(std::string(BUILD_DIR) + "/tools/rtsock --socket " + k.sock + " " + args);
	};
	ASSERT_EQ(rtsock("family add ge-0/0/0 0 inet"), 0) << slurp(console);
	ASSERT_EQ(rtsock("address add ge-0/0/0 0 inet 192.0.2.1/24"), 0) << slurp(console);
	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(k.sock, err)) << err;
	auto answers = [&] { return na.exec("ping -q -c 1 -W 1 192.0.2.1") == 0; };
	ASSERT_TRUE(wait_until(30000, answers, 200)) << tail_of(slurp(console), 10);
	EXPECT_EQ(host_errors(c, 0), 0u);

	// The port's lines: its error (Linux's words for it), or its binding.
	const std::string told = "kernel: ether ge-0/0/0: raw " + port + ": ";
	const std::string back = told + "bound again";
	auto losses = [&] { return count_of(slurp(console), told) - count_of(slurp(console), back); };
	ASSERT_EQ(nk.exec("ip link del " + port), 0);
	EXPECT_TRUE(wait_until(20000, [&] { return losses() >= 1; })) << tail_of(slurp(console), 10);
	EXPECT_EQ(host_errors(c, 0), 1u);
	// Gone, the port costs the thread nothing but a look now and then.
	long before = thread_ticks(k.pid, "ether");
	ASSERT_GE(before, 0) << "no Ethernet thread";
	std::this_thread::sleep_for(std::chrono::seconds(2));
	long used = thread_ticks(k.pid, "ether") - before;
	EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << used << " ticks in 2 s";
	EXPECT_EQ(losses(), 1u) << tail_of(slurp(console), 10);

	// Made again: a new index, bound to once it is up.
	ASSERT_TRUE(pair_up());
	EXPECT_TRUE(wait_until(20000, [&] { return slurp(console).find(back) != std::string::npos; }))
	    << tail_of(slurp(console), 10);
	EXPECT_TRUE(wait_until(30000, answers, 200)) << tail_of(slurp(console), 10);
	EXPECT_EQ(count_of(slurp(console), back), 1u) << tail_of(slurp(console), 10);
	EXPECT_EQ(losses(), 1u) << tail_of(slurp(console), 10);

	// Lost again: told again, and bound again.
	ASSERT_EQ(nk.exec("ip link del " + port), 0);
	EXPECT_TRUE(wait_until(20000, [&] { return losses() >= 2; })) << tail_of(slurp(console), 10);
	ASSERT_TRUE(pair_up());
	EXPECT_TRUE(wait_until(30000, answers, 200)) << tail_of(slurp(console), 10);
	EXPECT_EQ(count_of(slurp(console), back), 2u) << tail_of(slurp(console), 10);
	EXPECT_EQ(losses(), 2u) << tail_of(slurp(console), 10);
	EXPECT_EQ(kill(k.pid, 0), 0) << "the kernel ended";
	nk.exec("ip link del " + port);
}

} // namespace ether_lost
