#ifndef _BENCH_INET_BED_H_
#define _BENCH_INET_BED_H_

// The two namespaces of the IPv4 socket benchmarks, made on up() and
// removed by the destructor:
//   namespace A: build/kernel's "me0" on TAP "k4tap" (kernel 192.0.2.1,
//                Linux 192.0.2.2) and veth "b<kind>0" (198.51.100.2)
//   namespace B: veth "b<kind>1" (198.51.100.1)
// The benchmark runs in A, with a system-call bridge client of the kernel.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/netns_util.h"
#include "tools/libsyscall/libsyscall.h"

struct inet_bed {
	std::string kind, va, vb;
	std::string tap_opts;   // settings of the kernel's TAP port (",loss=...")
	std::unique_ptr<netns_util::netns> space_a, space_b;
	std::string a, b;
	int home = -1, ns_b = -1;
	bool entered = false;
	std::unique_ptr<kernel_session> k;
	libsyscall::conn c;
	std::string why;

	explicit inet_bed(const std::string &k, const std::string &opts = "")
	    : kind(k), va("b" + k + "0"), vb("b" + k + "1"), tap_opts(opts)
	{
	}
	inet_bed(const inet_bed &) = delete;
	inet_bed &operator=(const inet_bed &) = delete;

	static int sh(const std::string &cmd) { return netns_util::sh(cmd); }

	// A Linux IPv4 socket of the type in the namespace fd (or the current
	// one with -1).
	static int socket_in(int ns, int type)
	{
		int here = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
		if (ns >= 0 && setns(ns, CLONE_NEWNET) != 0) {
			close(here);
			return -1;
		}
		int fd = socket(AF_INET, type, 0);
		if (ns >= 0)
			setns(here, CLONE_NEWNET);
		close(here);
		return fd;
	}

	// A Linux socket of the type bound to addr:port in the namespace fd (or
	// the current one with -1).
	static int linux_socket(int ns, int type, const char *addr, uint16_t port)
	{
		int fd = socket_in(ns, type);
		int on = 1;
		if (fd >= 0)
			setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
		sockaddr_in sa = {};
		sa.sin_family = AF_INET;
		sa.sin_port = htons(port);
		inet_pton(AF_INET, addr, &sa.sin_addr);
		if (fd >= 0 && bind(fd, (sockaddr *)&sa, sizeof(sa)) != 0) {
			close(fd);
			fd = -1;
		}
		return fd;
	}

	bool up()
	{
		home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
		space_a = std::make_unique<netns_util::netns>("bench-" + kind + "-a");
		space_b = std::make_unique<netns_util::netns>("bench-" + kind + "-b");
		a = space_a->name;
		b = space_b->name;
		if (!space_a->ok || !space_b->ok || home < 0) {
			why = "no network namespace here";
			return false;
		}
		if (sh("ip link add " + va + " netns " + a + " type veth peer name " + vb + " netns " + b) != 0 ||
		    sh("ip -n " + b + " link set " + vb + " up") != 0 ||
		    sh("ip -n " + b + " addr add 198.51.100.1/24 dev " + vb) != 0) {
			why = "no veth pair";
			return false;
		}
		ns_b = open(("/run/netns/" + b).c_str(), O_RDONLY | O_CLOEXEC);
		int fd = open(("/run/netns/" + a).c_str(), O_RDONLY | O_CLOEXEC);
		entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
		if (fd >= 0)
			close(fd);
		if (!entered || ns_b < 0) {
			why = "cannot enter the namespaces";
			return false;
		}
		// INET_KERNEL names another kernel binary (a copy in the build
		// directory, which the kernel boots from), so two kernels can be
		// timed in turns by the same program.
		// INET_TAP_SETTINGS adds settings of the TAP port (",queues=2"),
		// so that its queues can be timed in turns.
		const char *bin = getenv("INET_KERNEL");
		const char *more = getenv("INET_TAP_SETTINGS");
		k = std::make_unique<kernel_session>(bin != nullptr && *bin != '\0' ? bin : KERNEL_BIN,
		    std::vector<std::string>{"--ether", "me0=tap:k4tap" + tap_opts + (more != nullptr ? more : "")}, a);
		std::string rts = std::string(BUILD_DIR) + "/tools/rtsock --socket " + k->sock + " ";
		if (sh(rts + "family add me0 0 inet") != 0 || sh(rts + "address add me0 0 inet 192.0.2.1/24") != 0) {
			why = "the kernel's address was refused: " + k->console();
			return false;
		}
		if (sh("ip link set k4tap up") != 0 || sh("ip addr add 192.0.2.2/24 dev k4tap") != 0 ||
		    sh("ip link set " + va + " up") != 0 || sh("ip addr add 198.51.100.2/24 dev " + va) != 0) {
			why = "the namespace's devices did not come up";
			return false;
		}
		std::string err;
		if (!c.connect(k->sock, err)) {
			why = "no bridge: " + err;
			return false;
		}
		return true;
	}

	~inet_bed()
	{
		c.close();
		k.reset();
		if (entered)
			setns(home, CLONE_NEWNET);
		if (home >= 0)
			close(home);
		if (ns_b >= 0)
			close(ns_b);
	}
};

// A benchmark program's start on its bed: the library's arguments taken
// and the bed brought up. -1: go on; else the program's exit status (the
// bed not up: the reason printed and the benchmarks skipped).
template <typename Bed> int bed_start(int *argc, char **argv, Bed &b, const char *program)
{
	benchmark::Initialize(argc, argv);
	if (benchmark::ReportUnrecognizedArguments(*argc, argv))
		return 1;
	if (!b.up()) {
		printf("%s: %s; skipped\n", program, b.why.c_str());
		return 0;
	}
	return -1;
}

#endif
