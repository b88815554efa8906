// An NFS version 3 server (tests/peers/nfs_server.py) in a namespace the
// test makes, reached through build/kernel's TAP port, and a bridge client
// that mounts its directory as "nfs" over "/".
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sys/sys/abi/nfs_args.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/inet_netns.h"
#include "tests/e2e/inet_sockets.h"
#include "tests/e2e/ufs_test.h"

namespace nfs_test {

using namespace inet_netns;
using inet_sockets::sin4;
using inet_sockets::sin_of;
using ufs_test::ufs_client;
using libsyscall::arg;
using namespace sysabi;

constexpr int SOCK_DGRAM_ = 2;
constexpr int SOCK_STREAM_ = 1;

// The server in the namespace: serves dir on 192.0.2.2 for secs seconds.
struct nfs_server {
	FILE *p = nullptr;
	int pid = -1;
	std::string rootfh;   // hex, as the server printed it
	// options: further words for the server ("squash").
	nfs_server(const inet_peer &n, const std::string &dir, int secs = 600, const std::string &options = "")
	{
		std::string cmd = "ip netns exec " + n.ns + " " PYTHON3 " " SOURCE_DIR "/tests/peers/nfs_server.py serve 192.0.2.2 " +
		    dir + " " + std::to_string(secs) + (options.empty() ? "" : " " + options);
		p = popen(cmd.c_str(), "r");
		char line[512] = {};
		if (p != nullptr && fgets(line, sizeof(line), p) != nullptr) {
			char fh[300] = {};
			if (sscanf(line, "ready %d %299s", &pid, fh) == 2)
				rootfh = fh;
		}
	}
	bool ok() const { return pid > 0; }
	void signal(int sig) const
	{
		if (pid > 0)
			kill(pid, sig);
	}
	~nfs_server()
	{
		signal(SIGCONT);
		signal(SIGTERM);
		if (p != nullptr)
			pclose(p);
	}
};

inline std::vector<uint8_t> unhex(const std::string &h)
{
	std::vector<uint8_t> b;
	for (size_t i = 0; i + 1 < h.size(); i += 2)
		b.push_back((uint8_t)strtoul(h.substr(i, 2).c_str(), nullptr, 16));
	return b;
}

struct nfs_client : ufs_client {
	using ufs_client::ufs_client;
	// Mounts the handle over "/" with the arguments edit leaves; the
	// address, handle and name live in the option block.
	int mount_nfs(const std::vector<uint8_t> &fh, int sotype, uint32_t flags,
	    const std::function<void(nfs_args &)> &edit = nullptr, uint32_t mntflags = 0)
	{
		sin4 srv = sin_of("192.0.2.2", 2049);
		const char *host = "192.0.2.2:/export";
		std::vector<uint8_t> block(sizeof(srv));
		memcpy(block.data(), &srv, sizeof(srv));
		size_t fh_at = block.size();
		block.insert(block.end(), fh.begin(), fh.end());
		size_t host_at = block.size();
		block.insert(block.end(), host, host + strlen(host) + 1);
		std::vector<uint8_t> b = bridge_nmount_iov_bytes(4, block, [&](uint32_t at) {
			nfs_args a = {};
			a.version = NFS_ARGSVERSION;
			a.addr = at;
			a.addrlen = sizeof(srv);
			a.sotype = sotype;
			a.proto = 0;
			a.fh = at + (uint32_t)fh_at;
			a.fhsize = (int32_t)fh.size();
			a.flags = (int32_t)(flags | NFSMNT_NFSV3);
			a.hostname = at + (uint32_t)host_at;
			if (edit)
				edit(a);
			std::vector<uint8_t> av(sizeof(a));
			memcpy(av.data(), &a, sizeof(a));
			auto s = [](const char *t) { return std::vector<uint8_t>(t, t + strlen(t) + 1); };
			return std::vector<std::pair<std::string, std::vector<uint8_t>>>{
				{"fstype", s("nfs")}, {"fspath", s("/")}, {"from", s(host)}, {"nfs_args", av}};
		});
		return c.call(CALL_nmount, {arg::in(b.data(), (uint32_t)b.size()), arg::value_of(8u), arg::value_of(mntflags)})
		    .error;
	}
	// "/" is busy while the client stands in it: every test there forces.
	int unmount(uint32_t flags = SYS_MNT_FORCE) { return c.call(CALL_unmount, {path_arg("/"), arg::value_of(flags)}).error; }
	int call_path(uint32_t call, const std::string &p, uint32_t v = 0)
	{
		return c.call(call, {path_arg(p), arg::value_of(v)}).error;
	}
	int call_paths(uint32_t call, const std::string &a, const std::string &b)
	{
		return c.call(call, {path_arg(a), path_arg(b)}).error;
	}
};

// Device nodes made by mknod through a mount over "/": each is on the
// server (host_dir) with its type, mode and numbers, the client's stat
// says the same, and making it again is EEXIST.
struct device_node {
	const char *name;
	uint32_t mode, dev;
	mode_t host_type;
	unsigned major, minor;
};

inline void expect_mknod_nodes(nfs_client &d, const std::string &host_dir, const std::vector<device_node> &nodes,
    const std::function<std::string()> &logs)
{
	for (const device_node &n : nodes) {
		auto mknod = [&] {
			return d.c.call(CALL_mknod, {d.path_arg(ufs_test::ROOT + "/" + n.name), arg::value_of(n.mode), arg::value_of(n.dev)})
			    .error;
		};
		ASSERT_EQ(mknod(), 0) << n.name << logs();
		struct stat host = {};
		ASSERT_EQ(::lstat((host_dir + "/" + n.name).c_str(), &host), 0) << n.name;
		EXPECT_EQ(host.st_mode & S_IFMT, n.host_type) << n.name;
		EXPECT_EQ(host.st_mode & 07777, n.mode & 07777) << n.name;
		EXPECT_EQ(major(host.st_rdev), n.major) << n.name;
		EXPECT_EQ(minor(host.st_rdev), n.minor) << n.name;
		ustat st = {};
		ASSERT_EQ(d.lstat(ufs_test::ROOT + "/" + n.name, &st), 0) << n.name;
		EXPECT_EQ(st.st_mode, n.mode) << n.name;
		EXPECT_EQ(st.st_rdev, n.dev) << n.name;
		EXPECT_EQ(mknod(), SYS_EEXIST) << n.name;
	}
}

// The client's counters (vfs.nfs.nfsstats).
struct nfsstats_rec {
	int32_t c[NFSSTATS_WORDS];
};

inline nfsstats_rec nfsstats(libsyscall::conn &c)
{
	nfsstats_rec v = {};
	EXPECT_EQ(tnpe2e::get(c, "vfs.nfs.nfsstats", v), 0);
	return v;
}

} // namespace nfs_test
