// Clustered reads and writes of UFS files on build/kernel: a mount with
// "clusterr" and "clusterw" reads and rewrites a large file's contiguous
// blocks, and reads them to be partly overwritten, in far fewer transfers
// than one without (the process's own counts of blocks read and written),
// and either way large files read and written
// sequentially are the same bytes, on the mount, after a new mount and for
// sleuthkit, with the image whole; with soft updates too.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "sys/sys/abi/kinfo_proc.h"
#include "tests/e2e/bridge_sysctl.h"
#include "tests/e2e/ufs_test.h"

using namespace ufs_test;
namespace stdfs = std::filesystem;

namespace {

constexpr size_t CL_FILE = 3 << 20;
constexpr size_t CL_PIECES = 1 << 20;

std::string cl_pattern(size_t n, uint32_t seed)
{
	std::string b(n, '\0');
	for (size_t i = 0; i < n; i++)
		b[i] = (char)((i * 131 + seed + (i >> 12)) ^ (i >> 20));
	return b;
}

// The calling process's counts of blocks read and written.
bool cl_blocks(ufs_client &c, int64_t *in, int64_t *out)
{
	uint32_t pid = c.c.call(CALL_getpid, {}).rv0;
	int error;
	std::vector<uint8_t> oid = bridge_sysctl_oid(c.c, "kern.proc.pid", &error);
	if (error != 0)
		return false;
	uint8_t w[4];
	le32enc(w, pid);
	oid.insert(oid.end(), w, w + 4);
	kinfo_proc kp = {};
	uint8_t len[4];
	le32enc(len, sizeof(kp));
	libsyscall::result r = c.c.call(CALL___sysctl, { arg::in(oid.data(), (uint32_t)oid.size()),
							   arg::value_of((uint32_t)oid.size() / 4u), arg::out(&kp, sizeof(kp)),
							   arg::inout(len, 4), arg::value_of(0), arg::value_of(0) });
	if (r.error != 0 || le32dec(len) != sizeof(kp))
		return false;
	*in = kp.ki_rusage.ru_inblock;
	*out = kp.ki_rusage.ru_oublock;
	return true;
}

struct cl_run {
	int64_t read_blocks = 0;
	int64_t written_blocks = 0;
	int64_t fill_blocks = 0;   // read to be partly overwritten
};

} // namespace

TEST(UfsCluster, LargeFilesReadAndWrittenClusteredOrNotAreTheSameBytes)
{
	for (ufs_case uc : { ufs_case{ 1, false }, ufs_case{ 2, false }, ufs_case{ 2, true } }) {
		SCOPED_TRACE(uc.name());
		int version = uc.version;
		temp_dir dir;
		std::string src = dir.path + "/src";
		stdfs::create_directories(src);
		std::string pre = cl_pattern(CL_FILE, 11);
		{
			FILE *f = fopen((src + "/pre").c_str(), "wb");
			ASSERT_NE(f, nullptr);
			fwrite(pre.data(), 1, pre.size(), f);
			fclose(f);
		}
		std::string made = makefs(dir.path, src, version, 8192, 1024, "", "16m");
		// With soft updates new blocks wait on their dependencies and go
		// alone; a rewrite in place clusters.
		if (uc.softdep)
			ufs_set_softdep(made);
		cl_run runs[2];
		for (int clustered = 0; clustered < 2; clustered++) {
			SCOPED_TRACE(clustered ? "clustered" : "not clustered");
			std::string img = dir.path + "/run" + std::to_string(clustered) + ".img";
			stdfs::copy_file(made, img, stdfs::copy_options::overwrite_existing);
			std::string body = cl_pattern(CL_FILE + 5000, 23 + (uint32_t)clustered);
			std::string again = cl_pattern(CL_FILE, 37 + (uint32_t)clustered);
			{
				kernel_session k(KERNEL_BIN, { "--md-image", img + ",shared" });
				ufs_client d(k);
				std::vector<const char *> opts;
				if (clustered)
					opts = { "clusterr", "", "clusterw", "" };
				ASSERT_EQ(d.mount("/dev/md0", 0, opts), 0) << tail_of(k.console(), 10);
				ustatfs sf = {};
				ASSERT_EQ(d.statfs(ROOT, &sf), 0);
				EXPECT_EQ((sf.f_flags & (uint32_t)SYS_MNT_NOCLUSTERR) == 0, clustered == 1);
				EXPECT_EQ((sf.f_flags & (uint32_t)SYS_MNT_NOCLUSTERW) == 0, clustered == 1);
				int64_t in0, out0, in1, out1, in2, out2;
				ASSERT_TRUE(cl_blocks(d, &in0, &out0));
				std::string got;
				ASSERT_EQ(d.read_all(ROOT + "/pre", &got), 0);
				EXPECT_TRUE(got == pre) << "the image's file";
				ASSERT_TRUE(cl_blocks(d, &in1, &out1));
				runs[clustered].read_blocks = in1 - in0;
				// Rewritten in place: no allocation writes of its own.
				uint32_t fd;
				ASSERT_EQ(d.open_flags(ROOT + "/pre", SYS_O_WRONLY, 0, &fd), 0);
				ASSERT_EQ(d.write(fd, again), 0);
				d.close(fd);
				ASSERT_TRUE(cl_blocks(d, &in2, &out2));
				runs[clustered].written_blocks = out2 - out1;
				ASSERT_EQ(d.open_flags(ROOT + "/w", SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), 0);
				ASSERT_EQ(d.write(fd, body), 0);
				d.close(fd);
				ASSERT_EQ(d.read_all(ROOT + "/w", &got), 0);
				EXPECT_TRUE(got == body) << "read back as written";
				ASSERT_EQ(d.read_all(ROOT + "/pre", &got), 0);
				EXPECT_TRUE(got == again) << "rewritten";
				// A new mount reads what reached the disk.
				ASSERT_EQ(d.c.call(CALL_unmount, { ufs_client::path_arg("/"), arg::value_of(MNT_FORCE) }).error, 0) << tail_of(k.console(), 30);
				ASSERT_EQ(d.mount("/dev/md0", 0, opts), 0) << tail_of(k.console(), 10);
				ASSERT_EQ(d.read_all(ROOT + "/w", &got), 0);
				EXPECT_TRUE(got == body) << "after a new mount";
				ASSERT_EQ(d.read_all(ROOT + "/pre", &got), 0);
				EXPECT_TRUE(got == again);
				// Pieces smaller than a block over the file's start, after a
				// new mount: each block is read before it is partly written.
				ASSERT_EQ(d.c.call(CALL_unmount, { ufs_client::path_arg("/"), arg::value_of(MNT_FORCE) }).error, 0);
				ASSERT_EQ(d.mount("/dev/md0", 0, opts), 0) << tail_of(k.console(), 10);
				std::string piece = cl_pattern(3000, 41);
				ASSERT_TRUE(cl_blocks(d, &in0, &out0));
				ASSERT_EQ(d.open_flags(ROOT + "/pre", SYS_O_WRONLY, 0, &fd), 0);
				for (size_t at = 1000; at + piece.size() <= CL_PIECES; at += piece.size()) {
					ASSERT_EQ(d.pwrite(fd, piece, (int64_t)at), 0);
					again.replace(at, piece.size(), piece);
				}
				d.close(fd);
				ASSERT_TRUE(cl_blocks(d, &in1, &out1));
				runs[clustered].fill_blocks = in1 - in0;
				ASSERT_EQ(d.read_all(ROOT + "/pre", &got), 0);
				EXPECT_TRUE(got == again) << "pieces written over it";
				EXPECT_EQ(k.stop(), 0) << tail_of(k.console(), 10);
			}
			ufs_image im(img);
			EXPECT_EQ(image_damage(im), std::vector<std::string>());
			if (version == 1) {
				program_run f = run_program("/usr/bin/ifind", { "-f", "ufs1", "-n", "w", img });
				ASSERT_EQ(f.status, 0);
				program_run c = run_program("/usr/bin/icat", { "-f", "ufs1", img, std::to_string(atoi(f.out.c_str())) });
				EXPECT_TRUE(c.out == body) << "sleuthkit reads the file written";
			}
		}
		// Contiguous blocks go in runs: the clustered reader starts far
		// fewer reads, and the clustered writer far fewer writes (its
		// blocks go out together behind it or later, not one each).
		int64_t blocks = (int64_t)(CL_FILE / 8192);
		EXPECT_GT(runs[0].read_blocks, blocks / 2) << "one read a block, about";
		EXPECT_LT(runs[1].read_blocks * 4, runs[0].read_blocks);
		EXPECT_GT(runs[0].written_blocks, blocks / 2) << "one write a block, about";
		EXPECT_LT(runs[1].written_blocks * 4, runs[0].written_blocks);
		EXPECT_GT(runs[0].fill_blocks, (int64_t)(CL_PIECES / 8192) / 2);
		EXPECT_LT(runs[1].fill_blocks * 4, runs[0].fill_blocks);
	}
}
