// execve of files on build/kernel: a UFS image of the test's own (ARM
// programs of usr/, damaged copies of one, scripts) is mounted at / by a
// bridge client, and usr/tests/execrun, process 1, executes each case in a
// fork child and prints its wait status.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sys/sys/abi/kinfo_proc.h"
#include "sys/sys/abi/kinfo_vmentry.h"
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

constexpr size_t PAGE = 4096;

// A program of two instructions (exit 42) whose PT_INTERP names the
// run-time linker in the last bytes of its first page, with no NUL: the
// next page, of 'X' bytes, is not part of the name. Its header is prog's
// with another entry and program-header table.
std::vector<uint8_t> exec_interp_at_page_end(const std::vector<uint8_t> &prog)
{
	const std::string name = "/libexec/ld-elf.so.1";
	const uint32_t base = 0x10000, code = 0x100;
	std::vector<uint8_t> b(2 * PAGE, 'X');
	std::fill(b.begin(), b.begin() + PAGE, 0);
	memcpy(b.data(), prog.data(), sizeof(Elf32_Ehdr));
	le32enc(&b[offsetof(Elf32_Ehdr, e_entry)], base + code);
	le32enc(&b[offsetof(Elf32_Ehdr, e_phoff)], sizeof(Elf32_Ehdr));
	le32enc(&b[offsetof(Elf32_Ehdr, e_shoff)], 0);
	le16enc(&b[offsetof(Elf32_Ehdr, e_phnum)], 2);
	le16enc(&b[offsetof(Elf32_Ehdr, e_shnum)], 0);
	le16enc(&b[offsetof(Elf32_Ehdr, e_shstrndx)], 0);
	struct {
		uint32_t type, off, filesz, flags;
	} ph[] = { { PT_INTERP, (uint32_t)(PAGE - name.size()), (uint32_t)name.size(), PF_R },
		{ PT_LOAD, 0, (uint32_t)b.size(), PF_R | PF_X } };
	for (uint32_t i = 0; i < 2; i++) {
		uint8_t *p = &b[sizeof(Elf32_Ehdr) + i * sizeof(Elf32_Phdr)];
		le32enc(p + offsetof(Elf32_Phdr, p_type), ph[i].type);
		le32enc(p + offsetof(Elf32_Phdr, p_offset), ph[i].off);
		le32enc(p + offsetof(Elf32_Phdr, p_vaddr), base + ph[i].off);
		le32enc(p + offsetof(Elf32_Phdr, p_paddr), base + ph[i].off);
		le32enc(p + offsetof(Elf32_Phdr, p_filesz), ph[i].filesz);
		le32enc(p + offsetof(Elf32_Phdr, p_memsz), ph[i].filesz);
		le32enc(p + offsetof(Elf32_Phdr, p_flags), ph[i].flags);
		le32enc(p + offsetof(Elf32_Phdr, p_align), ph[i].type == PT_LOAD ? PAGE : 1);
	}
	le32enc(&b[code], 0xe3a0002a);                 // mov r0, #42
	le32enc(&b[code + 4], 0xef000000 | CALL_exit); // svc: exit
	memcpy(&b[PAGE - name.size()], name.data(), name.size());
	return b;
}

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

	// A program that names the run-time linker, which the image carries
	// where the program says; and copies naming a missing one, a script
	// and an executable whose addresses are the program's.
	fs::create_directories(src + "/libexec");
	exec_put(src + "/libexec/ld-elf.so.1", exec_file_bytes(std::string(BUILD_DIR) + "/usr/libexec/ld-elf.so.1"), 0755);
	std::vector<uint8_t> dyn = exec_file_bytes(exec_usr_program("dynamic"));
	ASSERT_GT(dyn.size(), sizeof(Elf32_Ehdr));
	exec_put(src + "/e/dynamic", dyn, 0755);
	uint32_t interp_at = 0;
	for (uint32_t k = 0; k < le16dec(&dyn[offsetof(Elf32_Ehdr, e_phnum)]); k++)
		if (exec_ph_field(dyn, k, offsetof(Elf32_Phdr, p_type)) == PT_INTERP)
			interp_at = exec_ph_field(dyn, k, offsetof(Elf32_Phdr, p_offset));
	ASSERT_NE(interp_at, 0u);
	for (const auto &[name, path] : std::vector<std::pair<std::string, std::string>>{
		     { "interp-missing", "/libexec/ld-nil.so.1" }, { "interp-script", "/./e/blanks" },
		     { "interp-exec", "/./e/showargs" } }) {
		b = dyn;
		ASSERT_LE(path.size(), strlen("/libexec/ld-elf.so.1"));
		memcpy(&b[interp_at], path.c_str(), path.size() + 1);
		exec_put(src + "/e/" + name, b, 0755);
	}

	exec_put(src + "/e/interp-page-end", exec_interp_at_page_end(prog), 0755);

	exec_put_text(src + "/e/script", "#!/./e/showargs one two\n", 0755);
	// First lines at the page's end: one that fills it with its newline,
	// one whose newline is the next page's first byte, one with no newline
	// in a file shorter than a page, and a name running to the page's end.
	const std::string line = "#!/./e/showargs ";
	exec_put_text(src + "/e/line-page", line + std::string(PAGE - 1 - line.size(), 'p') + "\n", 0755);
	exec_put_text(src + "/e/line-long", line + std::string(PAGE - line.size(), 'q') + "\nmore\n", 0755);
	exec_put_text(src + "/e/line-nonl", line + "tail", 0755);
	exec_put_text(src + "/e/name-page", "#!/./e/" + std::string(2 * PAGE, 'n'), 0755);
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
	// Mounted over "/" the image moves process 1 to its root, which has no
	// /dev: execrun must have its console open first, or its lines are lost.
	EXPECT_TRUE(wait_until(60000, [&] { return k.console().find("execrun: start") != std::string::npos; }))
		<< tail_of(k.console(), 20);
	std::string from = "/dev/md0";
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

// The bytes of strings with their NULs, as showargs counts them.
std::string exec_bytes(const std::vector<std::string> &strings)
{
	size_t n = 0;
	for (const std::string &s : strings)
		n += s.size() + 1;
	return std::to_string(n);
}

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
		{ "interp", exec_exited(0) },
		// The interpreter comes after the old image is gone.
		{ "interp-missing", SIGABRT },
		{ "interp-script", SIGABRT },
		{ "interp-exec", SIGABRT },
		{ "interp-page-end", exec_exited(42) },
		{ "line-page", exec_exited(0) },
		{ "line-long", exec_exited(0) },
		{ "line-nonl", exec_exited(0) },
		{ "name-page", exec_exited(100 + SYS_ENAMETOOLONG) },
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
		// The first lines at the page's end: the argument is the line's
		// rest within the page.
		"showargs: argc=4 envc=0 bytes=" + exec_bytes({ "/./e/showargs", std::string(PAGE - 17, 'p'), "/./e/line-page", "x" }) + " euid=0 ruid=0",
		"showargs: arg 0: [/./e/showargs]",
		"showargs: arg 2: [/./e/line-page]",
		"showargs: arg 3: [x]",
		"showargs: argc=4 envc=0 bytes=" + exec_bytes({ "/./e/showargs", std::string(PAGE - 16, 'q'), "/./e/line-long", "x" }) + " euid=0 ruid=0",
		"showargs: arg 0: [/./e/showargs]",
		"showargs: arg 2: [/./e/line-long]",
		"showargs: arg 3: [x]",
		"showargs: argc=4 envc=0 bytes=" + exec_bytes({ "/./e/showargs", "tail", "/./e/line-nonl", "x" }) + " euid=0 ruid=0",
		"showargs: arg 0: [/./e/showargs]",
		"showargs: arg 1: [tail]",
		"showargs: arg 2: [/./e/line-nonl]",
		"showargs: arg 3: [x]",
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

// The holders' environment, "ONE=1" and "TWO=2" with their NULs.
constexpr unsigned EXEC_HOLDER_ENV_BYTES = 12;

// A kern.proc node of pid: the call's error, the bytes in *out; with set,
// the strings written instead.
int exec_proc_node(libsyscall::conn &c, const char *node, uint32_t pid, std::string *out,
	const std::string *set = nullptr)
{
	int error;
	std::vector<uint8_t> oid = bridge_sysctl_oid(c, node, &error);
	if (error != 0)
		return error;
	uint8_t w[4];
	le32enc(w, pid);
	oid.insert(oid.end(), w, w + 4);
	static char buf[16384];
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

int exec_proc_args(libsyscall::conn &c, uint32_t pid, std::string *out, const std::string *set = nullptr)
{
	return exec_proc_node(c, "kern.proc.args", pid, out, set);
}

// The holders the cases leave running: argument bytes to pid.
std::map<unsigned, uint32_t> exec_holders(kernel_session &k)
{
	std::map<unsigned, uint32_t> pid_of;
	EXPECT_TRUE(wait_until(60000, [&] {
		pid_of.clear();
		std::string out = k.console();
		for (size_t at = out.find("holder: "); at != std::string::npos; at = out.find("holder: ", at + 1)) {
			unsigned pid, bytes;
			if (sscanf(out.c_str() + at, "holder: pid=%u bytes=%u", &pid, &bytes) == 2)
				pid_of[bytes - EXEC_HOLDER_ENV_BYTES] = pid;
		}
		return pid_of.size() == 2;
	})) << tail_of(k.console(), 20);
	return pid_of;
}

// A program's loadable segments as readelf -l shows them: the map's text
// and data entries are checked against an independent reader.
struct exec_segment {
	uint32_t vaddr, memsz;
	std::string flags;   // "R E", "RW " ...
};

std::vector<exec_segment> exec_readelf_loads(const std::string &file)
{
	std::vector<exec_segment> segs;
	program_run r = run_program("/usr/bin/readelf", { "-lW", file });
	EXPECT_EQ(r.status, 0) << r.err;
	size_t at = 0;
	while ((at = r.out.find("\n  LOAD ", at)) != std::string::npos) {
		at++;
		unsigned off, va, pa, fsz, msz;
		char f1[4] = {}, f2[4] = {};
		int n = sscanf(r.out.c_str() + at, " LOAD 0x%x 0x%x 0x%x 0x%x 0x%x %3s %3s", &off, &va, &pa, &fsz, &msz, f1, f2);
		if (n >= 6)
			segs.push_back({ va, msz, std::string(f1) + (n == 7 && f2[0] != '0' ? std::string(f2) : "") });
	}
	return segs;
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
		std::map<unsigned, uint32_t> pid_of = exec_holders(k);
		ASSERT_EQ(pid_of.size(), 2u);
		for (unsigned bytes : { 244u, 245u }) {
			SCOPED_TRACE(bytes);
			std::string args;
			ASSERT_EQ(exec_proc_args(c, pid_of[bytes], &args), 0);
			// The holder changed its third argument's first byte in its
			// memory: 244 bytes were kept at exec and show the old one,
			// 245 were not and are read from the process.
			std::string third = std::string(bytes - 20, 'y');
			if (bytes == 245)
				third[0] = 'z';
			std::string want = std::string("/./e/showargs") + '\0' + "hold" + '\0' + third + '\0';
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

namespace {

#define ARM_CONST(name, value) constexpr uint32_t EXEC_##name = (value);
#include "sys/sys/abi/armuser.def"
#undef ARM_CONST

// The auxiliary vector's value of type, or ~0 when it has none.
uint32_t exec_auxv_value(const std::string &auxv, uint32_t type)
{
	for (size_t at = 0; at + 8 <= auxv.size(); at += 8)
		if (le32dec(&auxv[at]) == type)
			return le32dec(&auxv[at + 4]);
	return ~0u;
}

} // namespace

// The other details of a program executed from a file, read by a bridge
// client: its environment, its auxiliary vector (entry, program headers,
// page size), its path and its map, whose text and data entries cover the
// segments readelf shows with their protections; and their errors.
TEST(ExecFiles, ProcessDetailsOfAProgramFromAFile)
{
	if (!exec_have_programs())
		GTEST_SKIP() << "usr/ or makefs missing (tools/install-deps.sh)";
	temp_dir dir;
	exec_make_tree(dir.path + "/src");
	std::string img = exec_makefs(dir.path, dir.path + "/src");
	std::vector<uint8_t> prog = exec_file_bytes(exec_usr_program("showargs"));
	std::vector<exec_segment> loads = exec_readelf_loads(exec_usr_program("showargs"));
	ASSERT_GE(loads.size(), 2u);
	exec_run_cases(img, false, [&](kernel_session &k, libsyscall::conn &c) {
		std::map<unsigned, uint32_t> pid_of = exec_holders(k);
		ASSERT_EQ(pid_of.size(), 2u);
		uint32_t pid = pid_of[244];

		std::string env;
		ASSERT_EQ(exec_proc_node(c, "kern.proc.env", pid, &env), 0);
		EXPECT_EQ(env, std::string("ONE=1") + '\0' + "TWO=2" + '\0');

		std::string auxv;
		ASSERT_EQ(exec_proc_node(c, "kern.proc.auxv", pid, &auxv), 0);
		ASSERT_GE(auxv.size(), 16u);
		ASSERT_EQ(auxv.size() % 8, 0u);
		EXPECT_EQ(le32dec(&auxv[auxv.size() - 8]), EXEC_AT_NULL);
		EXPECT_EQ(exec_auxv_value(auxv, EXEC_AT_ENTRY), le32dec(&prog[offsetof(Elf32_Ehdr, e_entry)]));
		EXPECT_EQ(exec_auxv_value(auxv, EXEC_AT_PHNUM), le16dec(&prog[offsetof(Elf32_Ehdr, e_phnum)]));
		EXPECT_EQ(exec_auxv_value(auxv, EXEC_AT_PHDR), loads[0].vaddr + le32dec(&prog[offsetof(Elf32_Ehdr, e_phoff)]));
		EXPECT_EQ(exec_auxv_value(auxv, EXEC_AT_PAGESZ), 4096u);

		std::string path;
		ASSERT_EQ(exec_proc_node(c, "kern.proc.pathname", pid, &path), 0) << tail_of(k.console(), 30);
		EXPECT_EQ(path, std::string("/e/showargs") + '\0');

		std::string map;
		ASSERT_EQ(exec_proc_node(c, "kern.proc.vmmap", pid, &map), 0);
		std::vector<const vmmap_entry_record *> entries;
		for (size_t at = 0; at + KINFO_VMENTRY_FIXED <= map.size();) {
			auto *e = reinterpret_cast<const vmmap_entry_record *>(&map[at]);
			ASSERT_GE(e->kve_structsize, KINFO_VMENTRY_FIXED + 8);
			ASSERT_EQ(e->kve_structsize % 8, 0u);
			ASSERT_LE(at + e->kve_structsize, map.size());
			EXPECT_EQ(e->kve_structsize, (KINFO_VMENTRY_FIXED + strnlen(e->kve_path, 1024) + 1 + 7) & ~7ul);
			entries.push_back(e);
			at += e->kve_structsize;
		}
		ASSERT_GE(entries.size(), loads.size() + 1);   // and the stack
		for (const exec_segment &s : loads) {
			SCOPED_TRACE(s.vaddr);
			const vmmap_entry_record *hit = nullptr;
			for (const vmmap_entry_record *e : entries)
				if (e->kve_start <= s.vaddr && s.vaddr < e->kve_end)
					hit = e;
			ASSERT_NE(hit, nullptr);
			EXPECT_GE(hit->kve_end, (uint64_t)s.vaddr + s.memsz);
			// Read is execute on this processor: a readable segment is mapped
			// executable too.
			uint32_t prot = (s.flags.find('R') != std::string::npos ? KVME_PROT_READ | KVME_PROT_EXEC : 0) |
				(s.flags.find('W') != std::string::npos ? KVME_PROT_WRITE : 0) |
				(s.flags.find('E') != std::string::npos ? KVME_PROT_EXEC : 0);
			EXPECT_EQ(hit->kve_protection, prot) << s.flags;
			EXPECT_GE(hit->kve_resident, 1u);
		}
		// Entries in address order, none overlapping.
		for (size_t i = 1; i < entries.size(); i++)
			EXPECT_LE(entries[i - 1]->kve_end, entries[i]->kve_start);

		// A kernel process: no vector, no file, and nothing to debug. The
		// client itself (-1) is one.
		std::string none;
		EXPECT_EQ(exec_proc_node(c, "kern.proc.env", 0, &none), SYS_EPERM);
		EXPECT_EQ(exec_proc_node(c, "kern.proc.vmmap", 0, &none), SYS_EPERM);
		EXPECT_EQ(exec_proc_node(c, "kern.proc.auxv", 0, &none), 0);
		EXPECT_EQ(none.size(), 0u);
		EXPECT_EQ(exec_proc_node(c, "kern.proc.pathname", (uint32_t)-1, &none), 0);
		EXPECT_EQ(none.size(), 0u);
		// No such process.
		for (const char *node : { "kern.proc.env", "kern.proc.auxv", "kern.proc.pathname", "kern.proc.vmmap" })
			EXPECT_EQ(exec_proc_node(c, node, 99999, &none), SYS_ESRCH) << node;
		// Another user may see the vector but not debug: no environment,
		// no map.
		libsyscall::conn other;
		std::string err;
		ASSERT_TRUE(other.connect(k.sock, err)) << err;
		ASSERT_EQ(other.call(CALL_setuid, { arg::value_of(1000) }).error, 0);
		EXPECT_EQ(exec_proc_node(other, "kern.proc.env", pid, &none), SYS_EPERM);
		EXPECT_EQ(exec_proc_node(other, "kern.proc.vmmap", pid, &none), SYS_EPERM);
		EXPECT_EQ(exec_proc_node(other, "kern.proc.auxv", pid, &auxv), 0);
		EXPECT_EQ(exec_auxv_value(auxv, EXEC_AT_PAGESZ), 4096u);
	});
}

// A program executed from a file in the process table: its record names
// it, its parent and its ABI, and sizes its space; its kernel stack shows
// where it sleeps, to whoever may debug it.
TEST(ExecFiles, ProcessRecordAndKernelStackOfAProgramFromAFile)
{
	if (!exec_have_programs())
		GTEST_SKIP() << "usr/ or makefs missing (tools/install-deps.sh)";
	temp_dir dir;
	exec_make_tree(dir.path + "/src");
	std::string img = exec_makefs(dir.path, dir.path + "/src");
	exec_run_cases(img, false, [&](kernel_session &k, libsyscall::conn &c) {
		std::map<unsigned, uint32_t> pid_of = exec_holders(k);
		ASSERT_EQ(pid_of.size(), 2u);
		uint32_t pid = pid_of[244];

		std::string rec;
		ASSERT_EQ(exec_proc_node(c, "kern.proc.pid", pid, &rec), 0);
		ASSERT_EQ(rec.size(), sizeof(kinfo_proc));
		kinfo_proc kp;
		memcpy(&kp, rec.data(), sizeof(kp));
		EXPECT_EQ(kp.ki_pid, (int32_t)pid);
		EXPECT_EQ(kp.ki_ppid, 1);
		EXPECT_EQ(std::string(kp.ki_comm), "showargs");
		EXPECT_EQ(std::string(kp.ki_emul), "Velmora ELF32");
		EXPECT_NE(kp.ki_textvp, 0u);
		EXPECT_NE(kp.ki_vmspace, 0u);
		EXPECT_GT(kp.ki_size, 0u);
		EXPECT_GE(kp.ki_tsize, 1u);
		EXPECT_GE(kp.ki_rssize, 1u);
		EXPECT_EQ(kp.ki_stat, KI_SSLEEP);
		EXPECT_EQ(std::string(kp.ki_wmesg), "nanslp");

		std::string stacks;
		ASSERT_EQ(exec_proc_node(c, "kern.proc.kstack", pid, &stacks), 0);
		ASSERT_EQ(stacks.size(), sizeof(kstack_record));
		kstack_record kk;
		memcpy(&kk, stacks.data(), sizeof(kk));
		EXPECT_EQ(kk.kkst_tid, kp.ki_tid);
		EXPECT_EQ(kk.kkst_state, KKST_STATE_STACKOK);
		std::string trace(kk.kkst_trace, strnlen(kk.kkst_trace, sizeof(kk.kkst_trace)));
		EXPECT_EQ(trace.rfind("#0 0x", 0), 0u) << trace;
		EXPECT_NE(trace.find("nanosleep"), std::string::npos) << trace;

		libsyscall::conn other;
		std::string err;
		ASSERT_TRUE(other.connect(k.sock, err)) << err;
		ASSERT_EQ(other.call(CALL_setuid, { arg::value_of(1000) }).error, 0);
		EXPECT_EQ(exec_proc_node(other, "kern.proc.kstack", pid, &stacks), SYS_EPERM);
		EXPECT_EQ(exec_proc_node(other, "kern.proc.pid", pid, &rec), 0);
	});
}
