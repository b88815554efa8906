// Core files of ARM programs on build/kernel: usr/tests/cores, process 1,
// runs children that end on signals under the core settings on a UFS1
// image of the test's own (md0, mounted at / by a bridge client); after
// the halt sleuthkit reads the cores off the image and binutils' readelf
// and gzip read them as a Linux host would.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/ufs_test.h"

namespace {

namespace cfs = std::filesystem;

bool cores_have_tools()
{
	return access((std::string(BUILD_DIR) + "/usr/tests/cores").c_str(), R_OK) == 0 &&
		access("/usr/sbin/makefs", X_OK) == 0 && access("/usr/bin/icat", X_OK) == 0 &&
		access("/usr/bin/readelf", X_OK) == 0 && access("/usr/bin/gzip", X_OK) == 0;
}

// name's bytes on the UFS1 image, through sleuthkit.
std::string image_file(const std::string &img, const std::string &name)
{
	program_run f = run_program("/usr/bin/ifind", {"-f", "ufs1", "-n", name, img});
	EXPECT_EQ(f.status, 0) << name << f.err;
	program_run c = run_program("/usr/bin/icat", {"-f", "ufs1", img, std::to_string(atoi(f.out.c_str()))});
	EXPECT_EQ(c.status, 0) << name << c.err;
	return c.out;
}

std::string put_file(const temp_dir &dir, const std::string &name, const std::string &bytes)
{
	std::string path = dir.path + "/" + name;
	FILE *f = fopen(path.c_str(), "wb");
	EXPECT_NE(f, nullptr) << path;
	if (f != nullptr) {
		fwrite(bytes.data(), 1, bytes.size(), f);
		fclose(f);
	}
	return path;
}

} // namespace

TEST(CoreFiles, SignalsLeaveCoresThatLinuxToolsRead)
{
	if (!cores_have_tools())
		GTEST_SKIP() << "usr/, makefs, sleuthkit or binutils missing (tools/install-deps.sh)";
	temp_dir dir;
	std::string src = dir.path + "/src";
	cfs::create_directories(src + "/m");
	std::string img = dir.path + "/cores.img";
	program_run mk = run_program("/usr/sbin/makefs",
		{"-t", "ffs", "-s", "8m", "-o", "version=1,bsize=8192,fsize=1024", img, src});
	ASSERT_EQ(mk.status, 0) << mk.err;
	std::string console;
	{
		kernel_session k(KERNEL_BIN, {"--md-image", img + ",shared", "--env", "init_path=/usr/tests/cores"});
		ufs_test::ufs_client d(k);
		ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
		uint32_t fd;
		ASSERT_EQ(d.open_flags("/./m/ready", sysabi::SYS_O_CREAT | sysabi::SYS_O_WRONLY, 0644, &fd), 0);
		d.close(fd);
		EXPECT_TRUE(wait_until(120000, [&] { return k.console().find("cores: done") != std::string::npos; }))
			<< tail_of(k.console(), 40);
		console = k.console();
		EXPECT_EQ(k.stop(), 0);
	}
	for (const char *line : {"SIGSEGV: core at cores.core.0", "SIGABRT: core at cores.core.1",
		     "all indices used: the last replaced", "debug.ncores 11 stores 10", "debug.ncores -3 stores 0",
		     "tokens %N %P %U %%", "a symbolic link at the name: replaced by the core",
		     "RLIMIT_CORE 0: no core", "kern.coredump 0: no core", "set-id with kern.sugid_coredump 0: no core",
		     "a directory at the name: no core", "a directory not writable: no core",
		     "a name too long: no core", "set-id: core owned by kern.sugid_core_uid and _gid",
		     "compressed: cores.core.0.gz", "plain again: cores.core.0", "cores"})
		EXPECT_NE(console.find(std::string(line) + ": ok"), std::string::npos) << line << "\n"
										 << tail_of(console, 60);
	EXPECT_NE(console.find("corename is too long"), std::string::npos) << tail_of(console, 60);

	// The plain core: an ARM core file with the process's notes and its
	// segments; the compressed one unpacks to the same layout.
	std::string plain = image_file(img, "c/cores.core.0");
	std::string gz = image_file(img, "c/cores.core.0.gz");
	ASSERT_GT(plain.size(), 4096u);
	ASSERT_GT(gz.size(), 18u);
	std::string plain_path = put_file(dir, "plain.core", plain);
	std::string gz_path = put_file(dir, "packed.core.gz", gz);
	program_run t = run_program("/usr/bin/gzip", {"-t", gz_path});
	EXPECT_EQ(t.status, 0) << t.err;
	program_run u = run_program("/usr/bin/gzip", {"-dc", gz_path});
	ASSERT_EQ(u.status, 0) << u.err;
	std::string unpacked_path = put_file(dir, "unpacked.core", u.out);
	// The trailer's length is the image's.
	uint32_t isize = 0;
	memcpy(&isize, gz.data() + gz.size() - 4, 4);
	EXPECT_EQ(isize, (uint32_t)u.out.size());
	for (const std::string &core : {plain_path, unpacked_path}) {
		program_run h = run_program("/usr/bin/readelf", {"-h", "-l", core});
		ASSERT_EQ(h.status, 0) << h.err;
		EXPECT_NE(h.out.find("CORE (Core file)"), std::string::npos) << h.out;
		EXPECT_NE(h.out.find("Machine:                           ARM"), std::string::npos) << h.out;
		EXPECT_NE(h.out.find("NOTE"), std::string::npos) << h.out;
		EXPECT_NE(h.out.find("LOAD"), std::string::npos) << h.out;
		program_run n = run_program("/usr/bin/readelf", {"-n", core});
		ASSERT_EQ(n.status, 0) << n.err;
		for (const char *note : {"NT_PRPSINFO", "NT_PRSTATUS", "NT_FPREGSET"})
			EXPECT_NE(n.out.find(note), std::string::npos) << note << "\n" << n.out;
		EXPECT_NE(n.out.find("Velmora"), std::string::npos) << n.out;
		EXPECT_EQ(n.out.find("Warning"), std::string::npos) << n.out;
	}
	// The process's name in its record, after the two size words.
	size_t note = plain.find("Velmora");
	ASSERT_NE(note, std::string::npos);
	EXPECT_EQ(plain.compare(note + 8 + 8, 6, std::string("cores\0", 6)), 0);
}
