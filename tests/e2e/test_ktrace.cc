// Kernel tracing on build/kernel: a UFS image mounted read-write at / by a
// bridge client; usr/tests/ktracerun, process 1, traces its children to
// files of the image (every record kind, inheritance, a subtree, another
// user's refusals, clear-file, an empty pool, a full disk). The trace
// files read back through the bridge and are decoded here.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sys/sys/abi/ktrace.h"
#include "sys/sys/abi/sysabi.h"
#include "sys/sys/endian.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"
#include "tests/e2e/tnp_pair.h"
#include "tests/e2e/ufs_test.h"
#include "tools/libsyscall/libsyscall.h"

using namespace ufs_test;
using tnpe2e::sysctl_io;
namespace stdfs = std::filesystem;

namespace {

std::string usr_program(const char *name) { return std::string(BUILD_DIR) + "/usr/tests/" + name; }

bool have_programs()
{
	return access(usr_program("ktracerun").c_str(), R_OK) == 0 && access("/usr/sbin/makefs", X_OK) == 0;
}

// The console's "kt NAME: R" value (the text after the colon).
std::string kt_line(const std::string &console, const std::string &name)
{
	std::string key = "kt " + name + ": ";
	size_t at = console.find(key);
	if (at == std::string::npos)
		return "<none>";
	size_t end = console.find_first_of("\r\n", at);
	return console.substr(at + key.size(), end == std::string::npos ? std::string::npos : end - at - key.size());
}

int kt_int(const std::string &console, const std::string &name)
{
	std::string v = kt_line(console, name);
	return v == "<none>" ? -1000 : atoi(v.c_str());
}

struct record {
	uint16_t type;     // without the drop bit
	bool dropped;
	int32_t pid, tid;
	std::string comm;
	std::string data;  // the data part
	std::string buf;   // the buffer
};

size_t data_length(int type)
{
	switch (type) {
	case KTR_SYSCALL: return sizeof(struct ktr_syscall);
	case KTR_SYSRET: return sizeof(struct ktr_sysret);
	case KTR_GENIO: return sizeof(struct ktr_genio);
	case KTR_PSIG: return sizeof(struct ktr_psig);
	case KTR_CSW: return sizeof(struct ktr_csw);
	default: return 0;
	}
}

// The records of a trace file; a malformed tail fails the test.
std::vector<record> decode(const std::string &file)
{
	std::vector<record> out;
	size_t at = 0;
	while (at < file.size()) {
		EXPECT_GE(file.size() - at, sizeof(struct ktr_header)) << "truncated header at " << at;
		if (file.size() - at < sizeof(struct ktr_header))
			break;
		struct ktr_header h;
		memcpy(&h, file.data() + at, sizeof(h));
		record r;
		uint16_t t = le16dec(&h.ktr_type);
		r.type = t & (uint16_t)~KTR_DROP;
		r.dropped = (t & KTR_DROP) != 0;
		r.pid = (int32_t)le32dec(&h.ktr_pid);
		r.tid = (int32_t)le32dec(&h.ktr_tid);
		r.comm.assign(h.ktr_comm, strnlen(h.ktr_comm, sizeof(h.ktr_comm)));
		EXPECT_EQ(le16dec(&h.ktr_pad), 0u);
		uint32_t len = le32dec(&h.ktr_len);
		at += sizeof(h);
		EXPECT_LE(len, file.size() - at) << "truncated record at " << at;
		if (len > file.size() - at)
			break;
		size_t dl = data_length(r.type);
		EXPECT_GE(len, dl);
		r.data = file.substr(at, dl);
		r.buf = file.substr(at + dl, len - dl);
		at += len;
		out.push_back(r);
	}
	return out;
}

std::string read_file(ufs_client &u, const std::string &name)
{
	std::string file;
	EXPECT_EQ(u.read_all(ROOT + "/a/" + name, &file), 0) << name;
	return file;
}

// The pids whose user records carry each tag.
std::multimap<std::string, int32_t> user_tags(const std::vector<record> &recs)
{
	std::multimap<std::string, int32_t> out;
	for (const record &r : recs)
		if (r.type == KTR_USER)
			out.emplace(r.buf.substr(0, r.buf.find_last_not_of('.') + 1), r.pid);
	return out;
}

TEST(Ktrace, RecordsFlagsPermissionsPoolAndFullDisk)
{
	if (!have_programs())
		GTEST_SKIP() << "no ARM programs or makefs";
	temp_dir tmp;
	std::string src = tmp.path + "/src";
	stdfs::create_directories(src + "/a");
	write_file(src + "/a/ready", 0, 0);
	write_file(src + "/a/trace", 0, 0);
	write_file(src + "/a/trace2", 0, 0);
	write_file(src + "/a/trace3", 0, 0);
	write_file(src + "/a/trace4", 0, 0);
	write_file(src + "/a/data", 10000, 7);
	// The set-user-id program, owner 1001 (makefs keeps owners and modes).
	stdfs::copy_file(usr_program("euid"), src + "/a/euid");
	ASSERT_EQ(chown((src + "/a/euid").c_str(), 1001, 0), 0);
	chmod((src + "/a/euid").c_str(), 04555);
	chmod((src + "/a/trace4").c_str(), 0666);
	stdfs::create_symlink("trace", src + "/a/link");
	chmod((src + "/a/trace2").c_str(), 0666);
	chmod((src + "/a").c_str(), 0777);
	std::string img = tmp.path + "/ktrace.img";
	program_run mk = run_program("/usr/sbin/makefs", { "-t", "ffs", "-s", "4m", "-o", "version=2", img, src });
	ASSERT_EQ(mk.status, 0) << mk.err;

	kernel_session k(KERNEL_BIN, { "--md-image", img, "--env", "init_path=/usr/tests/ktracerun" });
	ufs_client u(k);
	ASSERT_TRUE(wait_until(60000, [&] { return k.console().find("ktracerun: start") != std::string::npos; }))
		<< tail_of(k.console(), 20);
	EXPECT_EQ(sysctl_int(u.c, "kern.ktrace.request_pool"), 100);
	EXPECT_EQ(sysctl_int(u.c, "kern.ktrace.genio_size"), 4096);
	// Notices kept, for the failed write's.
	ASSERT_EQ(bridge_sysctl_set(u.c, "kern.configured_log_level", 7), 0);
	ASSERT_EQ(u.mount("/dev/md0", 0), 0);
	ASSERT_TRUE(wait_until(180000, [&] { return k.console().find("ktracerun: done") != std::string::npos; }))
		<< tail_of(k.console(), 40);
	std::string con = k.console();

	struct {
		const char *name;
		int want;
	} calls[] = {
		{ "nofacs", SYS_EINVAL }, { "device", SYS_EACCES }, { "directory", SYS_EISDIR }, { "missing", SYS_ENOENT },
		{ "symlink", SYS_EMLINK }, { "nopid", SYS_ESRCH }, { "nogroup", SYS_ESRCH },
		{ "records exit", 0 }, { "read", 10000 }, { "genio_size", 4096 },
		{ "utrace max", 0 }, { "utrace over", SYS_EINVAL }, { "clear", 0 },
		{ "descend", 0 }, { "group", 0 }, { "shared", 0 }, { "user set", SYS_EPERM }, { "user clear", SYS_EPERM },
		{ "user clearfile", SYS_EPERM }, { "root clearfile", 0 },
		{ "pool old", 100 }, { "pool zero", 0 },
		{ "setid root", 0 }, { "setid user exit", 0 }, { "setid root exit", 0 },
	};
	for (auto &c : calls)
		EXPECT_EQ(kt_int(con, c.name), c.want) << c.name << "\n" << tail_of(con, 60);
	EXPECT_EQ(kt_line(con, "pool drops"), std::to_string(SYS_ENOMEM) + " " + std::to_string(SYS_ENOMEM));
	// One message however many records were dropped.
	size_t first = con.find("Out of ktrace request objects.");
	EXPECT_NE(first, std::string::npos);
	EXPECT_EQ(con.find("Out of ktrace request objects.", first + 1), std::string::npos);

	std::vector<record> recs = decode(read_file(u, "trace"));
	int32_t rpid = kt_int(con, "records pid");
	ASSERT_GT(rpid, 1);

	// Every kind, from the child that traced itself.
	std::map<int, std::vector<const record *>> mine;
	for (const record &r : recs)
		if (r.pid == rpid) {
			EXPECT_EQ(r.comm, "ktracerun");
			mine[r.type].push_back(&r);
		}
	for (int t = KTR_SYSCALL; t <= KTR_SYSCTL; t++)
		EXPECT_FALSE(mine[t].empty()) << "no record of type " << t;

	// getpid: its entry without arguments, its return with the pid; the
	// 16 bits after the number are zero.
	bool getpid_seen = false;
	for (const record *r : mine[KTR_SYSRET]) {
		ASSERT_EQ(r->data.size(), sizeof(struct ktr_sysret));
		struct ktr_sysret s;
		memcpy(&s, r->data.data(), sizeof(s));
		EXPECT_EQ(le16dec(&s.ktr_eosys), 0u);
		if (le16dec(&s.ktr_code) == CALL_getpid) {
			getpid_seen = true;
			EXPECT_EQ((int32_t)le32dec(&s.ktr_error), 0);
			EXPECT_EQ((int32_t)le32dec(&s.ktr_retval), rpid);
		}
	}
	EXPECT_TRUE(getpid_seen);
	bool open_args = false;
	for (const record *r : mine[KTR_SYSCALL]) {
		struct ktr_syscall s;
		memcpy(&s, r->data.data(), sizeof(s));
		EXPECT_EQ(r->buf.size(), 4u * le16dec(&s.ktr_narg));
		if (le16dec(&s.ktr_code) == CALL_open && le16dec(&s.ktr_narg) >= 2)
			open_args = le32dec(r->buf.data() + 4) == (uint32_t)SYS_O_RDONLY;
	}
	EXPECT_TRUE(open_args);
	bool data_looked_up = false;
	for (const record *r : mine[KTR_NAMEI])
		data_looked_up |= r->buf == "/./a/data";
	EXPECT_TRUE(data_looked_up);

	// The 10,000-byte read carries the first 4,096 bytes of the file.
	std::string data = read_file(u, "data");
	bool genio_read = false;
	for (const record *r : mine[KTR_GENIO]) {
		struct ktr_genio g;
		memcpy(&g, r->data.data(), sizeof(g));
		if (le32dec(&g.ktr_rw) == 0) {
			genio_read = true;
			EXPECT_EQ(r->buf.size(), 4096u);
			EXPECT_EQ(r->buf, data.substr(0, 4096));
		}
	}
	EXPECT_TRUE(genio_read);
	bool usr1 = false;
	for (const record *r : mine[KTR_PSIG]) {
		struct ktr_psig s;
		memcpy(&s, r->data.data(), sizeof(s));
		usr1 |= (int)le32dec(&s.signo) == SYS_SIGUSR1 && le32dec(&s.action) > 1;
	}
	EXPECT_TRUE(usr1);
	// Switches come in out/in pairs: a kernel sleep's, and on a loaded
	// machine a preemption on the way back to user mode.
	int outs = 0, ins = 0, kernel_outs = 0, user_outs = 0, user_ins = 0;
	for (const record *r : mine[KTR_CSW]) {
		struct ktr_csw s;
		memcpy(&s, r->data.data(), sizeof(s));
		const bool out = le32dec(&s.out) != 0, user = le32dec(&s.user) != 0;
		(out ? outs : ins)++;
		kernel_outs += out && !user;
		if (user)
			(out ? user_outs : user_ins)++;
	}
	EXPECT_GT(kernel_outs, 0);
	EXPECT_EQ(outs, ins);
	EXPECT_EQ(user_outs, user_ins);
	bool stat_rec = false;
	for (const record *r : mine[KTR_STRUCT])
		stat_rec |= r->buf.size() == 5 + 96 && r->buf.compare(0, 5, std::string("stat\0", 5)) == 0;
	EXPECT_TRUE(stat_rec);
	bool sysctl_name = false;
	for (const record *r : mine[KTR_SYSCTL])
		sysctl_name |= r->buf == "kern.ktrace.genio_size";
	EXPECT_TRUE(sysctl_name);
	size_t user_max = 0;
	for (const record *r : mine[KTR_USER])
		user_max = std::max(user_max, r->buf.size());
	EXPECT_EQ(user_max, 2048u);

	std::multimap<std::string, int32_t> tags = user_tags(recs);
	EXPECT_EQ(tags.count("after-clear"), 0u);
	// Inheritance.
	ASSERT_EQ(tags.count("inherit-parent"), 1u);
	ASSERT_EQ(tags.count("inherit-child"), 1u);
	EXPECT_NE(tags.find("inherit-parent")->second, tags.find("inherit-child")->second);
	EXPECT_EQ(tags.count("noinherit-parent"), 1u);
	EXPECT_EQ(tags.count("noinherit-child"), 0u);
	// The subtree.
	ASSERT_EQ(tags.count("descend-child"), 1u);
	ASSERT_EQ(tags.count("descend-grandchild"), 1u);
	EXPECT_NE(tags.find("descend-child")->second, tags.find("descend-grandchild")->second);
	// The group: both members.
	ASSERT_EQ(tags.count("group-leader"), 1u);
	ASSERT_EQ(tags.count("group-member"), 1u);
	EXPECT_NE(tags.find("group-leader")->second, tags.find("group-member")->second);
	// The empty pool: nothing of the two, the next record flagged.
	EXPECT_EQ(tags.count("dropped-1") + tags.count("dropped-2"), 0u);
	bool drop_flagged = false;
	for (const record &r : recs)
		if (r.type == KTR_USER && r.buf == "after-drop")
			drop_flagged = r.dropped;
	EXPECT_TRUE(drop_flagged);
	for (const record &r : recs) {
		if (r.buf != "after-drop") {
			EXPECT_FALSE(r.dropped) << r.type << " " << r.buf;
		}
	}

	// The root-set trace survived the user's clear-file; root's ended it.
	std::multimap<std::string, int32_t> shared = user_tags(decode(read_file(u, "trace2")));
	EXPECT_EQ(shared.count("clearfile-kept"), 1u);
	EXPECT_EQ(shared.count("clearfile-gone"), 0u);

	// The full disk: the first record only, and the failure logged.
	std::multimap<std::string, int32_t> full = user_tags(decode(read_file(u, "trace3")));
	EXPECT_EQ(full.count("full-before"), 1u);
	EXPECT_LT(full.count("full-lost"), 20u);
	EXPECT_EQ(full.count("full-after"), 0u);
	std::vector<char> mb(128 * 1024);
	uint32_t mblen = (uint32_t)mb.size();
	ASSERT_EQ(sysctl_io(u.c, "kern.msgbuf", mb.data(), &mblen, nullptr, 0), 0);
	std::string msgs(mb.data(), std::min<size_t>(mblen, mb.size()));
	EXPECT_NE((msgs + con).find("ktrace write failed, errno 28, tracing stopped"), std::string::npos);

	// A set-id exec: the program's calls are traced only when root set it.
	std::vector<record> setid = decode(read_file(u, "trace4"));
	std::multimap<std::string, int32_t> stags = user_tags(setid);
	ASSERT_EQ(stags.count("setid-user"), 1u);
	ASSERT_EQ(stags.count("setid-root"), 1u);
	int32_t upid = stags.find("setid-user")->second, rootpid = stags.find("setid-root")->second;
	int user_after = 0, root_after = 0;
	for (const record &r : setid)
		if (r.comm == "euid")
			(r.pid == upid ? user_after : r.pid == rootpid ? root_after : user_after)++;
	EXPECT_EQ(user_after, 0);
	EXPECT_GT(root_after, 0);

	// The pool's sysctl answers the old size.
	EXPECT_EQ(bridge_sysctl_set(u.c, "kern.ktrace.request_pool", 50), 0);
	EXPECT_EQ(sysctl_int(u.c, "kern.ktrace.request_pool"), 50);
	EXPECT_EQ(bridge_sysctl_set(u.c, "kern.ktrace.request_pool", 100), 0);
}

}
