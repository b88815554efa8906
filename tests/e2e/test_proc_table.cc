// kern.proc's process table on build/kernel, read by bridge clients: the
// selection nodes with their kinfo_proc records, the ABI name, the groups
// and the kernel stacks; and their errors.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "sys/sys/abi/kinfo_proc.h"
#include "sys/sys/abi/sysabi.h"
#include "sys/sys/endian.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;
using namespace sysabi;

namespace {

// A kern.proc node with name components: the call's error and the bytes
// (size only: *out holds the size the kernel asks for).
int ptab_read(libsyscall::conn &c, const char *node, const std::vector<int32_t> &comps, std::vector<uint8_t> *out,
	bool size_only = false)
{
	int error;
	std::vector<uint8_t> oid = bridge_sysctl_oid(c, node, &error);
	if (error != 0)
		return error;
	for (int32_t v : comps) {
		uint8_t w[4];
		le32enc(w, (uint32_t)v);
		oid.insert(oid.end(), w, w + 4);
	}
	// Room for the whole table of an idle kernel and then some.
	static uint8_t buf[1 << 18];
	uint8_t vlen[4];
	le32enc(vlen, size_only ? 0 : sizeof(buf));
	libsyscall::result r = c.call(CALL___sysctl,
		{ arg::in(oid.data(), (uint32_t)oid.size()), arg::value_of((uint32_t)oid.size() / 4u),
			size_only ? arg::value_of(0) : arg::out(buf, sizeof(buf)), arg::inout(vlen, 4), arg::value_of(0),
			arg::value_of(0) });
	out->clear();
	if (r.error == 0) {
		if (size_only)
			out->resize(le32dec(vlen));
		else
			out->assign(buf, buf + le32dec(vlen));
	}
	return r.error;
}

// The records of a selection node; every one whole and of the right size.
std::vector<kinfo_proc> ptab_records(libsyscall::conn &c, const char *node, const std::vector<int32_t> &comps,
	int *error)
{
	std::vector<uint8_t> b;
	*error = ptab_read(c, node, comps, &b);
	std::vector<kinfo_proc> recs;
	EXPECT_EQ(b.size() % sizeof(kinfo_proc), 0u) << node;
	for (size_t at = 0; at + sizeof(kinfo_proc) <= b.size(); at += sizeof(kinfo_proc)) {
		kinfo_proc kp;
		memcpy(&kp, &b[at], sizeof(kp));
		EXPECT_EQ(kp.ki_structsize, KINFO_PROC_SIZE) << node;
		recs.push_back(kp);
	}
	return recs;
}

std::set<int32_t> ptab_pids(const std::vector<kinfo_proc> &recs)
{
	std::set<int32_t> pids;
	for (const kinfo_proc &kp : recs)
		pids.insert(kp.ki_pid);
	return pids;
}

uint32_t ptab_pid(libsyscall::conn &c)
{
	libsyscall::result r = c.call(CALL_getpid, {});
	EXPECT_EQ(r.error, 0);
	return r.rv0;
}

// Two bridge clients: a, root as it connected, and b, which has its own
// session and runs as uid 1000, gid 55.
struct ptab_fixture {
	kernel_session k{ KERNEL_BIN, {} };
	libsyscall::conn a, b;
	int32_t apid = 0, bpid = 0;
	ptab_fixture()
	{
		std::string err;
		EXPECT_TRUE(a.connect(k.sock, err)) << err;
		EXPECT_TRUE(b.connect(k.sock, err)) << err;
		apid = (int32_t)ptab_pid(a);
		bpid = (int32_t)ptab_pid(b);
		EXPECT_EQ(b.call(CALL_setsid, {}).error, 0);
		EXPECT_EQ(b.call(CALL_setgid, { arg::value_of(55) }).error, 0);
		EXPECT_EQ(b.call(CALL_setuid, { arg::value_of(1000) }).error, 0);
	}
};

} // namespace

// Each selection node finds the processes it names, one record each (one a
// thread for the _td variants and all); the records describe them.
TEST(ProcTable, SelectionNodesAndTheirRecords)
{
	ptab_fixture f;
	int error;
	std::vector<kinfo_proc> recs = ptab_records(f.a, "kern.proc.pid", { f.bpid }, &error);
	ASSERT_EQ(error, 0);
	ASSERT_EQ(recs.size(), 1u);
	const kinfo_proc &kb = recs[0];
	EXPECT_EQ(kb.ki_pid, f.bpid);
	EXPECT_EQ(kb.ki_sid, f.bpid);
	EXPECT_EQ(kb.ki_pgid, f.bpid);
	EXPECT_NE(kb.ki_kiflag & KI_SLEADER, 0u);
	EXPECT_EQ(kb.ki_uid, 1000u);
	EXPECT_EQ(kb.ki_ruid, 1000u);
	EXPECT_EQ(kb.ki_svuid, 1000u);
	EXPECT_EQ(kb.ki_rgid, 55u);
	ASSERT_GE(kb.ki_ngroups, 1);
	EXPECT_EQ(kb.ki_groups[0], 55u);
	EXPECT_EQ(kb.ki_tdev, KI_NODEV);   // no controlling terminal
	EXPECT_EQ(std::string(kb.ki_emul), "Velmora ELF32");
	EXPECT_GT(strnlen(kb.ki_comm, sizeof(kb.ki_comm)), 0u);
	EXPECT_EQ(std::string(kb.ki_ocomm), std::string(kb.ki_comm).substr(0, KI_OCOMMLEN));
	EXPECT_GE(kb.ki_numthreads, 1);
	EXPECT_GT(kb.ki_tid, 0);
	EXPECT_NE(kb.ki_paddr, 0u);
	EXPECT_GT(kb.ki_start.tv_sec, 0);
	// b waits for its next request.
	EXPECT_EQ(kb.ki_stat, KI_SSLEEP);
	EXPECT_NE(kb.ki_wmesg[0], '\0');
	EXPECT_NE(kb.ki_wchan, 0u);

	// The caller itself runs.
	recs = ptab_records(f.a, "kern.proc.pid", { f.apid }, &error);
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].ki_stat, KI_SRUN);
	EXPECT_EQ(recs[0].ki_uid, 0u);

	struct {
		const char *node;
		int32_t key;
		bool has_a, has_b;
	} cases[] = {
		{ "kern.proc.pgrp", f.bpid, false, true },
		{ "kern.proc.sid", f.bpid, false, true },
		{ "kern.proc.uid", 1000, false, true },
		{ "kern.proc.ruid", 1000, false, true },
		{ "kern.proc.uid", 0, true, false },
		{ "kern.proc.rgid", 55, false, true },
		{ "kern.proc.gid", 55, false, true },
		{ "kern.proc.pgrp_td", f.bpid, false, true },
		{ "kern.proc.uid_td", 1000, false, true },
		{ "kern.proc.pid_td", f.apid, true, false },
		{ "kern.proc.tty", 0x1234, false, false },
		{ "kern.proc.proc", 0, true, true },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.node) + " " + std::to_string(c.key));
		recs = ptab_records(f.a, c.node, { c.key }, &error);
		ASSERT_EQ(error, 0);
		std::set<int32_t> pids = ptab_pids(recs);
		EXPECT_EQ(pids.count(f.apid), c.has_a ? 1u : 0u);
		EXPECT_EQ(pids.count(f.bpid), c.has_b ? 1u : 0u);
		for (const kinfo_proc &kp : recs) {
			if (strcmp(c.node, "kern.proc.uid") == 0 || strcmp(c.node, "kern.proc.uid_td") == 0) {
				EXPECT_EQ(kp.ki_uid, (uint32_t)c.key);
			}
			if (strcmp(c.node, "kern.proc.sid") == 0) {
				EXPECT_EQ(kp.ki_sid, c.key);
			}
		}
	}

	// The whole table: the swapper, init and both clients; per process
	// (proc, with its one ignored component or none) or per thread (all).
	std::vector<kinfo_proc> procs = ptab_records(f.a, "kern.proc.proc", {}, &error);
	ASSERT_EQ(error, 0);
	std::set<int32_t> pids = ptab_pids(procs);
	EXPECT_EQ(pids.size(), procs.size());
	for (int32_t pid : { 0, 1, f.apid, f.bpid })
		EXPECT_EQ(pids.count(pid), 1u) << pid;
	std::vector<kinfo_proc> threads = ptab_records(f.a, "kern.proc.all", {}, &error);
	ASSERT_EQ(error, 0);
	EXPECT_GE(threads.size(), procs.size());
	std::set<int32_t> tids;
	for (const kinfo_proc &kp : threads)
		tids.insert(kp.ki_tid);
	EXPECT_EQ(tids.size(), threads.size());
	// A size query leaves room for five more records.
	std::vector<uint8_t> sz;
	ASSERT_EQ(ptab_read(f.a, "kern.proc.all", {}, &sz, true), 0);
	EXPECT_GE(sz.size(), threads.size() * sizeof(kinfo_proc) + KERN_PROC_SLACK_RECORDS * sizeof(kinfo_proc));
	EXPECT_EQ(sz.size() % sizeof(kinfo_proc), 0u);
	// Too small a buffer: ENOMEM, as for every table.
	std::vector<uint8_t> b;
	int oerr;
	std::vector<uint8_t> oid = bridge_sysctl_oid(f.a, "kern.proc.proc", &oerr);
	uint8_t small[sizeof(kinfo_proc) + 8], vlen[4];
	le32enc(vlen, sizeof(small));
	EXPECT_EQ(f.a.call(CALL___sysctl, { arg::in(oid.data(), (uint32_t)oid.size()), arg::value_of((uint32_t)oid.size() / 4u),
					 arg::out(small, sizeof(small)), arg::inout(vlen, 4), arg::value_of(0), arg::value_of(0) })
			  .error,
		SYS_ENOMEM);

	// Wrong numbers of components, and no such process.
	struct {
		const char *node;
		std::vector<int32_t> comps;
		int error;
	} errs[] = {
		{ "kern.proc.pid", {}, SYS_EINVAL },
		{ "kern.proc.pid", { f.apid, 1 }, SYS_EINVAL },
		{ "kern.proc.pid", { 99999 }, SYS_ESRCH },
		{ "kern.proc.pgrp", {}, SYS_EINVAL },
		{ "kern.proc.uid", { 0, 0 }, SYS_EINVAL },
		{ "kern.proc.proc", { 0, 0 }, SYS_EINVAL },
		{ "kern.proc.sv_name", { 99999 }, SYS_ESRCH },
		{ "kern.proc.sv_name", {}, SYS_EINVAL },
		{ "kern.proc.groups", { 99999 }, SYS_ESRCH },
		{ "kern.proc.kstack", { 99999 }, SYS_ESRCH },
		{ "kern.proc.kstack", {}, SYS_EINVAL },
	};
	for (const auto &e : errs) {
		SCOPED_TRACE(std::string(e.node) + " with " + std::to_string(e.comps.size()));
		EXPECT_EQ(ptab_read(f.a, e.node, e.comps, &b), e.error);
	}
	// An empty selection is no error.
	EXPECT_EQ(ptab_read(f.a, "kern.proc.pgrp", { 99999 }, &b), 0);
	EXPECT_EQ(b.size(), 0u);
}

// The ABI name, the groups (of a process, or -1: the caller); the kernel
// stacks only of a process one may debug.
TEST(ProcTable, AbiNameGroupsAndStacksOfAKernelProcess)
{
	ptab_fixture f;
	std::vector<uint8_t> b;
	ASSERT_EQ(ptab_read(f.a, "kern.proc.sv_name", { f.bpid }, &b), 0);
	EXPECT_EQ(std::string(b.begin(), b.end()), std::string("Velmora ELF32") + '\0');

	gid_t want[3] = { 55, 7, 9 };
	std::vector<uint8_t> groups;
	for (gid_t g : want) {
		uint8_t w[4];
		le32enc(w, g);
		groups.insert(groups.end(), w, w + 4);
	}
	ASSERT_EQ(f.a.call(CALL_setgroups, { arg::value_of(3), arg::in(groups.data(), (uint32_t)groups.size()) }).error, 0);
	ASSERT_EQ(ptab_read(f.a, "kern.proc.groups", { -1 }, &b), 0);
	EXPECT_EQ(b, groups);
	ASSERT_EQ(ptab_read(f.b, "kern.proc.groups", { f.apid }, &b), 0);
	EXPECT_EQ(b, groups);
	int error;
	std::vector<kinfo_proc> recs = ptab_records(f.b, "kern.proc.pid", { f.apid }, &error);
	ASSERT_EQ(recs.size(), 1u);
	ASSERT_EQ(recs[0].ki_ngroups, 3);
	EXPECT_EQ(memcmp(recs[0].ki_groups, groups.data(), groups.size()), 0);

	// A bridge client is a kernel process: nobody may read its stacks
	// (a program's are read in ExecFiles).
	EXPECT_EQ(ptab_read(f.a, "kern.proc.kstack", { f.bpid }, &b), SYS_EPERM);
	EXPECT_EQ(ptab_read(f.b, "kern.proc.kstack", { f.apid }, &b), SYS_EPERM);
}
