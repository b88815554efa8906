// build/tools/devinfo: prints a running kernel's device tree and its
// resource managers from hw.bus through the system-call bridge.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "sys/sys/abi/bus.h"
#include "tools/libsyscall/libsyscall.h"

namespace {

// One connection for the whole run: main connects it before the first take_snapshot, and every
// sysctl below goes through it.
libsyscall::conn kernel;

// A copy of the tree and managers, so printing needs no further calls to the kernel. rmans and
// regions run in parallel: regions[m] holds the regions of rmans[m], and the printers index both
// with the same m.
struct snapshot {
	int generation = 0;
	std::vector<u_device> devices;
	std::vector<u_rman> rmans;
	std::vector<std::vector<u_resource>> regions;   // per manager
};

// The records' names are fixed-width arrays; strnlen stops at n, so a name that fills its array
// without a NUL is still read within bounds.
std::string field(const char *p, size_t n) { return std::string(p, strnlen(p, n)); }

// One record below a node: 0, a system error number, or ETRANSPORT.
template <typename T> int record(const std::vector<int> &node, std::initializer_list<int> tail, T *out)
{
	// The tail is the index below the node: {generation, i} for a device, {generation, m, i} for a
	// region.
	std::vector<int> oid = node;
	oid.insert(oid.end(), tail);
	// len goes in as the room in *out and comes back as the bytes written, so a record of another
	// size than this build's struct is refused.
	size_t len = sizeof(T);
	int error = libsyscall::sysctl(kernel, oid, out, &len, nullptr, 0);
	if (error == 0 && len != sizeof(T))
		return libsyscall::SYS_EINVAL;
	return error;
}

// The whole tree and every manager at one generation. EINVAL: the tree
// changed under the walk (the caller starts again).
int take_snapshot(snapshot &s)
{
	std::vector<int> info, devices, rman;
	int error;
	if ((error = libsyscall::sysctl_name2oid(kernel, "hw.bus.info", info)) != 0 ||
	    (error = libsyscall::sysctl_name2oid(kernel, "hw.bus.devices", devices)) != 0 ||
	    (error = libsyscall::sysctl_name2oid(kernel, "hw.bus.rman", rman)) != 0)
		return error;
	u_businfo ub;
	size_t len = sizeof ub;
	if ((error = libsyscall::sysctl(kernel, info, &ub, &len, nullptr, 0)) != 0)
		return error;
	// A version mismatch gives the same EINVAL as a changed tree, so main retries it too before
	// reporting it.
	if (len != sizeof ub || ub.ub_version != BUS_USER_VERSION)
		return libsyscall::SYS_EINVAL;
	// Drops what an earlier, interrupted walk left behind; otherwise a retry would append its
	// devices to the old ones.
	s = snapshot{};
	s.generation = ub.ub_generation;
	// No count is fetched: indexes go up from 0 until ENOENT marks the end.
	for (int i = 0;; i++) {
		u_device d;
		error = record(devices, {s.generation, i}, &d);
		if (error == libsyscall::SYS_ENOENT)
			break;
		if (error != 0)
			return error;
		s.devices.push_back(d);
	}
	for (int m = 0;; m++) {
		u_rman r;
		// -1 in the last place asks for the manager itself; 0 and up are its regions.
		error = record(rman, {s.generation, m, -1}, &r);
		if (error == libsyscall::SYS_ENOENT)
			break;
		if (error != 0)
			return error;
		s.rmans.push_back(r);
		// Added before the region loop, which appends to regions.back(); a manager without regions
		// keeps an empty list.
		s.regions.emplace_back();
		for (int i = 0;; i++) {
			u_resource res;
			error = record(rman, {s.generation, m, i}, &res);
			if (error == libsyscall::SYS_ENOENT)
				break;
			if (error != 0)
				return error;
			s.regions.back().push_back(res);
		}
	}
	return 0;
}

// A size of 0 is the whole 32-bit space, which the record's word cannot hold.
std::string range(const u_resource &r)
{
	// The sum below is done in 64 bits: start 0 with size 0 prints 0x0-0xffffffff, and start 0x3f8
	// with size 8 prints 0x3f8-0x3ff.
	uint64_t size = r.r_size != 0 ? r.r_size : 1ull << 32;
	char buf[48];
	if (size == 1)
		snprintf(buf, sizeof buf, "0x%x", r.r_start);
	else
		snprintf(buf, sizeof buf, "0x%x-0x%llx", r.r_start, (unsigned long long)(r.r_start + size - 1));
	return buf;
}

// Prints d, then recurses into the devices that name its handle as parent, found by scanning the
// whole flat list at each level.
void print_device(const snapshot &s, const u_device &d, int depth, bool verbose, bool resources)
{
	bool shown = verbose || d.dv_state >= DS_ATTACHED;
	if (shown) {
		std::string name = field(d.dv_name, sizeof d.dv_name);
		printf("%*s%s", depth * 2, "", name.empty() ? "unknown" : name.c_str());
		if (verbose) {
			std::string desc = field(d.dv_desc, sizeof d.dv_desc);
			std::string pnp = field(d.dv_pnpinfo, sizeof d.dv_pnpinfo);
			std::string loc = field(d.dv_location, sizeof d.dv_location);
			if (!desc.empty())
				printf(" <%s>", desc.c_str());
			if (!pnp.empty())
				printf(" pnpinfo %s", pnp.c_str());
			if (!loc.empty())
				printf(" at %s", loc.c_str());
			if (d.dv_state < DS_ATTACHED)
				printf(" (no driver attached)");
		}
		printf("\n");
		if (resources) {
			for (size_t m = 0; m < s.rmans.size(); m++) {
				// The manager's heading waits for the first matching region, so managers from
				// which this device holds nothing print no line.
				bool header = false;
				for (const u_resource &r : s.regions[m]) {
					if (r.r_device != d.dv_handle)
						continue;
					if (!header)
						printf("%*s%s:\n", depth * 2 + 4, "", field(s.rmans[m].rm_descr, BUS_NAMELEN).c_str());
					header = true;
					printf("%*s%s\n", depth * 2 + 8, "", range(r).c_str());
				}
			}
		}
		// Only a printed device indents its children. Below a hidden one at depth 1, a child is
		// printed at depth 1 as well, not 2.
		depth++;
	}
	for (const u_device &c : s.devices)
		if (c.dv_parent == d.dv_handle)
			print_device(s, c, depth, verbose, resources);
}

void print_managers(const snapshot &s)
{
	for (size_t m = 0; m < s.rmans.size(); m++) {
		printf("%s:\n", field(s.rmans[m].rm_descr, BUS_NAMELEN).c_str());
		for (const u_resource &r : s.regions[m]) {
			std::string who = field(r.r_devname, sizeof r.r_devname);
			printf("    %s (%s)\n", range(r).c_str(), r.r_device == 0 ? "free" : who.c_str());
		}
	}
}

void usage(FILE *f)
{
	fprintf(f,
	    "usage: devinfo [--socket PATH] [-rv]\n"
	    "       devinfo [--socket PATH] -u\n"
	    "  --socket PATH  the kernel's system-call socket (default: ../run/syscall.sock\n"
	    "                 next to this program)\n"
	    "  -r  each device's resources     -v  every device, with its description\n"
	    "  -u  the resource managers with their regions\n");
}

} // namespace

int main(int argc, char **argv)
{
	std::string path = libsyscall::default_socket_path();
	bool rflag = false, uflag = false, vflag = false;
	// Same order as the letters in "ruv".
	bool *const flags[] = {&rflag, &uflag, &vflag};
	// A status of 0 or more ends the program with that exit code; a negative one means carry on.
	int status = libsyscall::tool_options(argc, argv, path, "devinfo", "ruv", flags, nullptr, usage);
	if (status >= 0)
		return status;
	std::string err;
	if (!kernel.connect(path, err)) {
		fprintf(stderr, "devinfo: cannot reach the kernel: %s\n", err.c_str());
		return 1;
	}
	snapshot s;
	// Starts as EINVAL so that the loop runs at least once; any other result, success included,
	// ends it.
	int error = libsyscall::SYS_EINVAL;
	// A tree that changes under the walk is read again.
	for (int tries = 0; tries < 20 && error == libsyscall::SYS_EINVAL; tries++)
		error = take_snapshot(s);
	// Not a system error number, so its text comes from the connection and not from error_text.
	if (error == libsyscall::ETRANSPORT) {
		fprintf(stderr, "devinfo: %s\n", kernel.transport_error().c_str());
		return 1;
	}
	if (error != 0) {
		fprintf(stderr, "devinfo: hw.bus: %s\n", libsyscall::error_text(error).c_str());
		return 1;
	}
	// -u takes precedence: with it, -r and -v have no effect.
	if (uflag) {
		print_managers(s);
		return 0;
	}
	// The root's children are the top of the tree.
	for (const u_device &d : s.devices)
		if (d.dv_parent == 0)
			for (const u_device &c : s.devices)
				if (c.dv_parent == d.dv_handle)
					print_device(s, c, 0, vflag, rflag);
	return 0;
}
