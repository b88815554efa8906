// Files mapped by an ARM program on build/kernel: a UFS1 image of the
// test's own, shared as md0 so that the file keeps what the kernel writes,
// mounted read-write at / by a bridge client; usr/tests/filemap, process 1,
// maps its files and checks what it sees; after the halt sleuthkit's icat
// reads what reached the disk.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/e2e/kernel_process.h"
#include "tests/e2e/ufs_test.h"

namespace {

namespace fmfs = std::filesystem;

// The filemap program's pattern.
unsigned char filemap_pattern(unsigned i) { return (unsigned char)((i * 131u + 7u + (i >> 12)) ^ (i >> 20)); }

// Each byte depends only on its index, so a shorter file is a prefix of a longer one. The i >> 12
// term tells pages apart: 4096 * 131 is a multiple of 256, so without it every 4096-byte page
// would look the same. With it byte 0 is 7 and byte 4096 is 8, and a wrong page shows. The i >> 20
// term stays 0 below 1 MiB, which covers every file made here.
std::string filemap_bytes(unsigned n)
{
	std::string b(n, '\0');
	for (unsigned i = 0; i < n; i++)
		b[i] = (char)filemap_pattern(i);
	return b;
}

// The directory must exist already. ASSERT_NE returns from this helper only: a failed open is
// recorded, but the caller runs on.
void filemap_put(const std::string &path, const std::string &b)
{
	FILE *f = fopen(path.c_str(), "wb");
	ASSERT_NE(f, nullptr) << path;
	fwrite(b.data(), 1, b.size(), f);
	fclose(f);
}

// The inode number of name on the UFS1 image.
std::string filemap_ino(const std::string &img, const std::string &name)
{
	// ifind prints the number with a newline; atoi stops there, so the result can be passed to
	// icat as it is. Output that is no number gives "0".
	program_run f = run_program("/usr/bin/ifind", { "-f", "ufs1", "-n", name, img });
	EXPECT_EQ(f.status, 0) << name << f.err;
	return std::to_string(atoi(f.out.c_str()));
}

bool filemap_have_tools()
{
	// The program is only copied from the build tree, so being readable is enough here; icat
	// stands for sleuthkit, which also brings ifind.
	return access((std::string(BUILD_DIR) + "/usr/tests/filemap").c_str(), R_OK) == 0 &&
		access("/usr/sbin/makefs", X_OK) == 0 && access("/usr/bin/icat", X_OK) == 0;
}

} // namespace

TEST(FileMaps, ProgramMapsFilesAndTheDiskKeepsSharedWrites)
{
	if (!filemap_have_tools())
		GTEST_SKIP() << "usr/, makefs or sleuthkit missing (tools/install-deps.sh)";
	temp_dir dir;
	std::string src = dir.path + "/src";
	fmfs::create_directories(src + "/m");
	// 12388 is 3 * 4096 + 100: the last page holds 100 bytes of the file, and the rest of it is
	// past the end.
	filemap_put(src + "/m/data", filemap_bytes(12388));
	filemap_put(src + "/m/shared", filemap_bytes(8192));
	filemap_put(src + "/m/private", filemap_bytes(8192));
	filemap_put(src + "/m/big", filemap_bytes(64 * 4096));
	filemap_put(src + "/m/rand", filemap_bytes(16 * 4096));
	fmfs::copy_file(std::string(BUILD_DIR) + "/usr/tests/filemap", src + "/m/prog");
	fmfs::permissions(src + "/m/prog", fmfs::perms(0755));
	std::string img = dir.path + "/maps.img";
	// version=1 makes the image UFS1, the type that ifind and icat are told to expect below.
	program_run mk = run_program("/usr/sbin/makefs",
		{ "-t", "ffs", "-s", "4m", "-o", "version=1,bsize=8192,fsize=1024", img, src });
	ASSERT_EQ(mk.status, 0) << mk.err;
	// Declared outside the block because the session ends with it, while the text is checked
	// afterwards.
	std::string console;
	{
		kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared", "--env", "init_path=/usr/tests/filemap" });
		ufs_test::ufs_client d(k);
		ASSERT_EQ(d.mount("/dev/md0", 0), 0) << tail_of(k.console(), 10);
		uint32_t fd;
		// Made only once the mount has succeeded, and closed with nothing written.
		ASSERT_EQ(d.open_flags("/./m/ready", sysabi::SYS_O_CREAT | sysabi::SYS_O_WRONLY, 0644, &fd), 0);
		d.close(fd);
		// EXPECT, not ASSERT: after a timeout the console is still saved and the kernel still
		// stopped.
		EXPECT_TRUE(wait_until(120000, [&] { return k.console().find("filemap: done") != std::string::npos; }))
			<< tail_of(k.console(), 40);
		console = k.console();
		EXPECT_EQ(k.stop(), 0);
	}
	// Each line is looked for on its own, anywhere in the output, so their order is not checked.
	for (const char *line : {
		     "private mapping of a read-only file: ok", "the mapping holds the file's bytes: ok",
		     "past the file's end its last page reads zero: ok", "a page past the file's last: SIGSEGV: ok",
		     "a store into a read-only mapping: SIGSEGV: ok",
		     "a mapping at a position: the page's offset kept: ok",
		     "a private write changes neither file nor others: ok", "the writer sees its copy: ok",
		     "shared writable mapping of a file open for reading: EACCES: ok",
		     "a file open only for writing: EACCES: ok", "a directory: EINVAL: ok",
		     "a file mapping found past vm.max_user_mmap: ENOMEM: ok",
		     "the mapping outlives its descriptor: ok",
		     "a store through a shared mapping: read(2) sees it: ok", "write(2): the shared mapping sees it: ok",
		     "msync of the shared mapping: ok", "msync with invalidate: the page reads back from the file: ok",
		     "msync asynchronous and invalidate: EINVAL: ok",
		     "fork: the child's shared store is seen, its private one is not: ok",
		     "unmap of the shared mapping: ok", "what it stored is the file's: ok",
		     "the private file is unchanged: ok", "a cut file: its last page zero past the end: ok",
		     "grown again: the cut-off bytes read zero: ok", "written again: the mapping sees it: ok",
		     "an executed program's text is its file's bytes: ok", "a store into that text: SIGSEGV: ok",
		     "its file open for writing while it runs: ETXTBSY: ok",
		     "once it is gone the file opens for writing: ok",
		     "a sequential reader sees the file's bytes: ok", "its pages come in clusters: ok",
		     "random advice: a page a read: ok",
		     "filemap: ok" })
		EXPECT_NE(console.find(line), std::string::npos) << line << "\n" << tail_of(console, 60);
	// Also catches a failure in a check that the list above does not name.
	EXPECT_EQ(console.find("FAILED"), std::string::npos) << tail_of(console, 60);

	// On disk: the shared file holds the mapping's stores, the others are
	// as they were made.
	std::string shared = filemap_bytes(8192);
	// Both strings are 16 characters, so the size stays 8192; they open the first and the second
	// page, and byte 8000 lies in the second.
	shared.replace(0, 16, "mapped and msync");
	shared.replace(4096, 16, "written at unmap");
	shared[8000] = 'C';
	struct {
		const char *name;
		std::string want;
	} files[] = { { "m/shared", shared }, { "m/private", filemap_bytes(8192) }, { "m/data", filemap_bytes(12388) } };
	for (const auto &f : files) {
		program_run c = run_program("/usr/bin/icat", { "-f", "ufs1", img, filemap_ino(img, f.name) });
		EXPECT_EQ(c.status, 0) << f.name;
		// Compared with == so that a mismatch prints the size and not thousands of raw bytes; a
		// wrong length fails too.
		EXPECT_TRUE(c.out == f.want) << f.name << ": icat gives " << c.out.size() << " bytes";
	}
}
