// build/kernel: the routing engine of one simulated switch.
#include <cstdio>
#include <string>

#include "host/bridge.h"
#include "host/ether.h"
#include "host/hostif.h"
#include "host/machine.h"
#include "host/sched_slice.h"

int main(int argc, char **argv)
{
	host_fix_address_space(argc, argv);
	// Before any thread starts: they all take it.
	host_sched_short_slice(host_sched_cpus(0));
	host_boot_options opts;
	std::string err;
	bool help;
	if (!host_parse_options(argc, argv, opts, err, help)) {
		fprintf(stderr, "kernel: %s\n", err.c_str());
		host_usage(stderr);
		return HOSTIF_EXIT_USAGE;
	}
	if (help) {
		host_usage(stdout);
		return 0;
	}
	if (!host_add_root_image(opts, err) || (!opts.console_input.empty() && !host_console_input(opts.console_input, err))) {
		fprintf(stderr, "kernel: %s\n", err.c_str());
		return HOSTIF_EXIT_USAGE;
	}
	// The devices come first: a client that reaches the syscall socket
	// finds its TAPs already made.
	for (const std::string &e : opts.ether) {
		if (!host_ether_add(e, err)) {
			fprintf(stderr, "kernel: %s\n", err.c_str());
			host_ether_cleanup();
			return HOSTIF_EXIT_USAGE;
		}
	}
	if (opts.syscall_socket != "none") {
		std::string path = opts.syscall_socket.empty() ? host_bridge_default_path() : opts.syscall_socket;
		if (!host_bridge_open(path, opts.syscall_socket_group, err)) {
			fprintf(stderr, "kernel: %s\n", err.c_str());
			host_ether_cleanup();
			host_bridge_cleanup();
			return HOSTIF_EXIT_USAGE;
		}
	}
	host_boot(opts);
}
