// execve of files on build/kernel: a UFS image of the test's own (ARM
// programs of usr/, damaged copies of one, scripts) is mounted at / by a
// bridge client, and usr/tests/execrun, process 1, executes each case in a
// fork child and prints its wait status.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sys/sys/abi/stat.h"
#include "sys/sys/abi/sysabi.h"
#include "sys/sys/elf32.h"
#include "sys/sys/endian.h"
#include "tests/e2e/bridge_fs.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;
using namespace sysabi;
namespace fs = std::filesystem;

namespace {

std::string exec_usr_program(const char *name) { return std::string(BUILD_DIR) + "/usr/tests/" + name; }

std::vector<uint8_t> exec_file_bytes(const std::string &path)
{
	std::vector<uint8_t> b;
	FILE *f = fopen(path.c_str(), "rb");
	if (f == nullptr)
		return b;
	uint8_t buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		b.insert(b.end(), buf, buf + n);
	fclose(f);
	return b;
}

void exec_put(const std::string &path, const std::vector<uint8_t> &b, mode_t mode, uid_t uid = 0)
{
	FILE *f = fopen(path.c_str(), "wb");
	ASSERT_NE(f, nullptr) << path;
	fwrite(b.data(), 1, b.size(), f);
	fclose(f);
	ASSERT_EQ(chown(path.c_str(), uid, 0), 0) << path;
	ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

void exec_put_text(const std::string &path, const std::string &s, mode_t mode)
{
	exec_put(path, std::vector<uint8_t>(s.begin(), s.end()), mode);
}

uint8_t *exec_phdr(std::vector<uint8_t> &b, uint32_t i)
{
	return &b[le32dec(&b[offsetof(Elf32_Ehdr, e_phoff)]) + i * sizeof(Elf32_Phdr)];
}

uint32_t exec_ph_field(std::vector<uint8_t> &b, uint32_t i, size_t off) { return le32dec(exec_phdr(b, i) + off); }

// The tree: showargs as it is, set-user-id to 1001, unexecutable, and
// damaged; scripts.
void exec_make_tree(const std::string &src)
{
	fs::create_directories(src + "/e");
	std::vector<uint8_t> prog = exec_file_bytes(exec_usr_program("showargs"));
	ASSERT_GT(prog.size(), sizeof(Elf32_Ehdr));
	exec_put(src + "/e/showargs", prog, 0755);
	exec_put(src + "/e/suid", prog, 04755, 1001);
	exec_put(src + "/e/plain", prog, 0644);

	std::vector<uint8_t> b = prog;
	b[offsetof(Elf32_Ehdr, e_ident) + 4] = 2;     // 64-bit class
	exec_put(src + "/e/badhdr", b, 0755);

	// A program-header table at offset 52 of 127 entries ends past the
	// first page.
	b = prog;
	ASSERT_EQ(le32dec(&b[offsetof(Elf32_Ehdr, e_phoff)]), sizeof(Elf32_Ehdr));
	le16enc(&b[offsetof(Elf32_Ehdr, e_phnum)], 127);
	exec_put(src + "/e/phdr127", b, 0755);

	// The last program header names an interpreter of 1,025 bytes.
	b = prog;
	uint32_t phnum = le16dec(&b[offsetof(Elf32_Ehdr, e_phnum)]);
	ASSERT_GE(phnum, 2u);
	uint8_t *last = exec_phdr(b, phnum - 1);
	ASSERT_NE(le32dec(last + offsetof(Elf32_Phdr, p_type)), PT_LOAD);
	le32enc(last + offsetof(Elf32_Phdr, p_type), PT_INTERP);
	le32enc(last + offsetof(Elf32_Phdr, p_offset), 0);
	le32enc(last + offsetof(Elf32_Phdr, p_filesz), 1025);
	exec_put(src + "/e/interp1025", b, 0755);

	// A loadable segment with more file than memory: refused once the old
	// image is gone.
	b = prog;
	uint32_t i = 0;
	while (exec_ph_field(b, i, offsetof(Elf32_Phdr, p_type)) != PT_LOAD)
		i++;
	le32enc(exec_phdr(b, i) + offsetof(Elf32_Phdr, p_filesz), exec_ph_field(b, i, offsetof(Elf32_Phdr, p_memsz)) + 1);
	exec_put(src + "/e/truncated", b, 0755);

	exec_put_text(src + "/e/script", "#!/./e/showargs one two\n", 0755);
	exec_put_text(src + "/e/blanks", "#!  \t \nrest\n", 0755);
	exec_put_text(src + "/e/script2", "#!/./e/script\n", 0755);
	exec_put_text(src + "/e/ready", "", 0644);
}

std::string exec_makefs(const std::string &dir, const std::string &src)
{
	std::string img = dir + "/exec.img";
	program_run r = run_program("/usr/sbin/makefs", { "-t", "ffs", "-s", "8m", "-o", "version=2", img, src });
	EXPECT_EQ(r.status, 0) << r.err;
	return img;
}

// The console's lines from "exec " cases: name to status, and the
// showargs lines in order.
struct exec_report {
	std::map<std::string, unsigned> status;
	std::vector<std::string> shown;
};

// Boots with the image, mounts it, waits for the cases, then runs more
// (when given) while the kernel still runs.
exec_report exec_run_cases(const std::string &img, bool nosuid,
	const std::function<void(kernel_session &, libsyscall::conn &)> &more = nullptr)
{
	exec_report rep;
	kernel_session k(KERNEL_BIN, { "--md-image", img, "--env", "init_path=/usr/tests/execrun" });
	libsyscall::conn c;
	std::string err;
	EXPECT_TRUE(c.connect(k.sock, err)) << err;
	ustat dev = {};
	std::string from = "/dev/md0";
	wait_until(20000, [&] {
		return c.call(CALL_lstat, { arg::in(from.c_str(), (uint32_t)from.size() + 1), arg::out(&dev, sizeof(dev)) })
			       .error != SYS_ENOENT;
	});
	std::vector<const char *> pairs = { "fstype", "ufs", "fspath", "/", "from", from.c_str(), "ro", "" };
	if (nosuid) {
		pairs.push_back("nosuid");
		pairs.push_back("");
	}
	std::vector<uint8_t> b = bridge_nmount_iov(pairs);
	EXPECT_EQ(c.call(CALL_nmount, { arg::in(b.data(), (uint32_t)b.size()), arg::value_of((uint32_t)pairs.size()),
					  arg::value_of(0) })
			  .error,
		0);
	EXPECT_TRUE(wait_until(180000, [&] { return k.console().find("execrun: done") != std::string::npos; }))
		<< tail_of(k.console(), 40);
	std::string out = k.console();
	size_t at = 0;
	while ((at = out.find('\n', at)) != std::string::npos) {
		at++;
		size_t end = out.find('\n', at);
		std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
		unsigned st;
		char name[64];
		if (sscanf(line.c_str(), "exec %63[^:]: status 0x%x", name, &st) == 2)
			rep.status[name] = st;
		else if (line.rfind("showargs: ", 0) == 0)
			rep.shown.push_back(line);
	}
	if (more)
		more(k, c);
	return rep;
}

bool exec_have_programs()
{
	return access(exec_usr_program("showargs").c_str(), R_OK) == 0 && access("/usr/sbin/makefs", X_OK) == 0;
}

constexpr unsigned exec_exited(int code) { return (unsigned)code << 8; }

} // namespace

TEST(ExecFiles, CasesOfFormatPermissionScriptsAndSizes)
{
	if (!exec_have_programs())
		GTEST_SKIP() << "usr/ or makefs missing (tools/install-deps.sh)";
	temp_dir dir;
	exec_make_tree(dir.path + "/src");
	std::string img = exec_makefs(dir.path, dir.path + "/src");
	exec_report rep = exec_run_cases(img, false);
	struct {
		const char *name;
		unsigned status;
	} cases[] = {
		{ "elf", exec_exited(0) },
		{ "mode-0644", exec_exited(100 + SYS_EACCES) },
		{ "directory", exec_exited(100 + SYS_EACCES) },
		{ "missing", exec_exited(100 + SYS_ENOENT) },
		{ "bad-header", exec_exited(100 + SYS_ENOEXEC) },
		{ "interp-1025", exec_exited(100 + SYS_ENOEXEC) },
		{ "phdr-127", exec_exited(100 + SYS_ENOEXEC) },
		{ "truncated", SIGABRT },
		{ "setuid", exec_exited(0) },
		{ "script", exec_exited(0) },
		{ "blanks", exec_exited(100 + SYS_ENOEXEC) },
		{ "script-script", exec_exited(100 + SYS_ENOEXEC) },
		{ "args-65536", exec_exited(0) },
		{ "args-65537", exec_exited(100 + SYS_E2BIG) },
	};
	for (const auto &c : cases) {
		ASSERT_EQ(rep.status.count(c.name), 1u) << c.name;
		EXPECT_EQ(rep.status[c.name], c.status) << c.name;
	}
	// What the programs that ran saw, in the order they ran.
	std::vector<std::string> want = {
		"showargs: argc=3 envc=2 bytes=27 euid=0 ruid=0",
		"showargs: arg 0: [showargs]",
		"showargs: arg 1: [a]",
		"showargs: arg 2: [b c]",
		"showargs: argc=3 envc=0 bytes=15 euid=1001 ruid=0",
		"showargs: arg 0: [showargs]",
		"showargs: arg 1: [a]",
		"showargs: arg 2: [b c]",
		"showargs: argc=4 envc=0 bytes=36 euid=0 ruid=0",
		"showargs: arg 0: [/./e/showargs]",
		"showargs: arg 1: [one two]",
		"showargs: arg 2: [/./e/script]",
		"showargs: arg 3: [x]",
		"showargs: argc=2 envc=2 bytes=65536 euid=0 ruid=0",
		"showargs: arg 0: [/./e/showargs]",
	};
	EXPECT_EQ(rep.shown, want);
}

// On a nosuid mount the set-user-id program keeps the caller's ids.
TEST(ExecFiles, SetUserIdIsIgnoredOnANosuidMount)
{
	if (!exec_have_programs())
		GTEST_SKIP() << "usr/ or makefs missing (tools/install-deps.sh)";
	temp_dir dir;
	exec_make_tree(dir.path + "/src");
	std::string img = exec_makefs(dir.path, dir.path + "/src");
	exec_report rep = exec_run_cases(img, true);
	EXPECT_EQ(rep.status["setuid"], exec_exited(0));
	ASSERT_GE(rep.shown.size(), 5u);
	EXPECT_EQ(rep.shown[4], "showargs: argc=3 envc=0 bytes=15 euid=0 ruid=0");
}

namespace {

// kern.proc.args of pid: the call's error, the bytes in *out; with set, the
// strings written instead.
int exec_proc_args(libsyscall::conn &c, uint32_t pid, std::string *out, const std::string *set = nullptr)
{
	int error;
	std::vector<uint8_t> oid = bridge_sysctl_oid(c, "kern.proc.args", &error);
	if (error != 0)
		return error;
	uint8_t w[4];
	le32enc(w, pid);
	oid.insert(oid.end(), w, w + 4);
	char buf[4096];
	uint8_t vlen[4];
	le32enc(vlen, set != nullptr ? 0 : sizeof(buf));
	libsyscall::result r = c.call(CALL___sysctl,
		{ arg::in(oid.data(), (uint32_t)oid.size()), arg::value_of((uint32_t)oid.size() / 4u),
			set != nullptr ? arg::value_of(0) : arg::out(buf, sizeof(buf)), arg::inout(vlen, 4),
			set != nullptr ? arg::in(set->data(), (uint32_t)set->size()) : arg::value_of(0),
			arg::value_of(set != nullptr ? (uint32_t)set->size() : 0) });
	if (r.error == 0 && set == nullptr)
		out->assign(buf, le32dec(vlen));
	return r.error;
}

} // namespace

// A program executed from a file: its argument strings through kern.proc.args,
// from the cache at 244 bytes and from its memory at 245; nobody else sets
// them; a kernel process has none.
TEST(ExecFiles, ProcessArgumentsOfAProgramFromAFile)
{
	if (!exec_have_programs())
		GTEST_SKIP() << "usr/ or makefs missing (tools/install-deps.sh)";
	temp_dir dir;
	exec_make_tree(dir.path + "/src");
	std::string img = exec_makefs(dir.path, dir.path + "/src");
	exec_run_cases(img, false, [&](kernel_session &k, libsyscall::conn &c) {
		std::map<unsigned, uint32_t> pid_of;     // bytes -> pid
		ASSERT_TRUE(wait_until(60000, [&] {
			pid_of.clear();
			std::string out = k.console();
			for (size_t at = out.find("holder: "); at != std::string::npos; at = out.find("holder: ", at + 1)) {
				unsigned pid, bytes;
				if (sscanf(out.c_str() + at, "holder: pid=%u bytes=%u", &pid, &bytes) == 2)
					pid_of[bytes] = pid;
			}
			return pid_of.size() == 2;
		})) << tail_of(k.console(), 20);
		for (unsigned bytes : { 244u, 245u }) {
			SCOPED_TRACE(bytes);
			std::string args;
			ASSERT_EQ(exec_proc_args(c, pid_of[bytes], &args), 0);
			std::string want = std::string("/./e/showargs") + '\0' + "hold" + '\0' +
				std::string(bytes - 20, 'y') + '\0';
			EXPECT_EQ(args, want);
			std::string mine = "other";
			EXPECT_EQ(exec_proc_args(c, pid_of[bytes], nullptr, &mine), SYS_EPERM);
		}
		std::string none;
		EXPECT_EQ(exec_proc_args(c, 0, &none), 0);
		EXPECT_EQ(none.size(), 0u);
		uint64_t limit = 0;
		int error;
		EXPECT_EQ(bridge_sysctl_get(c, "kern.ps_arg_cache_limit", &limit, sizeof(limit), &error), sizeof(uint32_t));
	});
}
