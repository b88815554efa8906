// nfs-ganesha (VFS back end, version 4 only) in a test's namespace,
// exporting a directory as "/export" on 192.0.2.2, with its pid, log and
// recovery files under a directory of the test's own; and a client that
// mounts it as "nfs4" over "/".
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/e2e/nfs_test.h"

namespace ganesha_test {

using namespace nfs_test;

struct ganesha_server {
	int pid = -1;
	std::string state;   // pid, log, recovery
	// lease: the server's lease time in seconds.
	ganesha_server(const inet_peer &n, const std::string &export_dir, const std::string &state_dir, int lease = 20)
	    : state(state_dir)
	{
		std::filesystem::create_directories(state + "/recov");
		std::ofstream cf(state + "/ganesha.conf");
		cf << "NFS_CORE_PARAM {\n NFS_Protocols = 4;\n NFS_Port = 2049;\n Enable_NLM = false;\n"
		      " Enable_RQUOTA = false;\n Enable_UDP = false;\n}\n"
		      "NFS_KRB5 { Active_krb5 = false; }\n"
		      "NFSV4 {\n Graceless = true;\n Lease_Lifetime = " << lease << ";\n"
		      " RecoveryBackend = fs;\n RecoveryRoot = " << state << "/recov;\n"
		      " Allow_Numeric_Owners = true;\n Only_Numeric_Owners = true;\n}\n"
		      "EXPORT {\n Export_Id = 1;\n Path = " << export_dir << ";\n Pseudo = /export;\n"
		      " Access_Type = RW;\n Squash = No_Root_Squash;\n SecType = sys;\n Protocols = 4;\n"
		      " Transports = TCP;\n FSAL { Name = VFS; }\n}\n";
		cf.close();
		std::string cmd = "ip netns exec " + n.ns + " ganesha.nfsd -f " + state + "/ganesha.conf -L " + state +
		    "/ganesha.log -p " + state + "/ganesha.pid -N NIV_EVENT";
		if (system(cmd.c_str()) != 0)
			return;
		// Up once its port listens in the namespace.
		wait_until(30000, [&] {
			return run_out("ip netns exec " + n.ns + " ss -Htln sport = :2049").find("2049") != std::string::npos;
		});
		std::ifstream pf(state + "/ganesha.pid");
		pf >> pid;
		if (run_out("ip netns exec " + n.ns + " ss -Htln sport = :2049").find("2049") == std::string::npos)
			stop();
	}
	bool ok() const { return pid > 0; }
	std::string log() const { return slurp(state + "/ganesha.log"); }
	void stop()
	{
		if (pid <= 0)
			return;
		kill(pid, SIGKILL);
		// Not our child (it forked away): wait for it to go.
		wait_until(10000, [&] { return kill(pid, 0) != 0; });
		pid = -1;
	}
	~ganesha_server() { stop(); }
};

struct nfs4_client : nfs_client {
	using nfs_client::nfs_client;
	// Mounts host ("192.0.2.2:PATH") as "nfs4" over "/".
	int mount_nfs4(const std::string &host = "192.0.2.2:/export", uint32_t flags = 0,
	    const std::function<void(nfs_args &)> &edit = nullptr)
	{
		sin4 srv = sin_of("192.0.2.2", 2049);
		std::vector<uint8_t> block(sizeof(srv));
		memcpy(block.data(), &srv, sizeof(srv));
		size_t host_at = block.size();
		block.insert(block.end(), host.begin(), host.end());
		block.push_back(0);
		std::vector<uint8_t> b = bridge_nmount_iov_bytes(4, block, [&](uint32_t at) {
			nfs_args a = {};
			a.version = NFS_ARGSVERSION;
			a.addr = at;
			a.addrlen = sizeof(srv);
			a.sotype = SOCK_STREAM_;
			a.flags = (int32_t)flags;
			a.hostname = at + (uint32_t)host_at;
			if (edit)
				edit(a);
			std::vector<uint8_t> av(sizeof(a));
			memcpy(av.data(), &a, sizeof(a));
			auto s = [](const char *t) { return std::vector<uint8_t>(t, t + strlen(t) + 1); };
			return std::vector<std::pair<std::string, std::vector<uint8_t>>>{
				{"fstype", s("nfs4")}, {"fspath", s("/")}, {"from", s(host.c_str())}, {"nfs_args", av}};
		});
		return c.call(CALL_nmount, {arg::in(b.data(), (uint32_t)b.size()), arg::value_of(8u), arg::value_of(0u)}).error;
	}
};

} // namespace ganesha_test
