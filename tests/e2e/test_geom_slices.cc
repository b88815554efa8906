// Partitioned memory disks on build/kernel: an image cut by sfdisk
// (primaries and an extended chain) with a BSD label in its 0xA5 slice (the
// test's own, and one made by fdisk),
// handed over as a preloaded module. The slices and partitions appear as
// device nodes, and kern.geom.conftxt places them where partx reads them
// in the file; a protective entry gives no slice and a looping chain ends.
// The XML and Graphviz exports read back in xmllint and dot.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sys/sys/diskmbr.h"
#include "sys/sys/disklabel.h"
#include "sys/sys/endian.h"
#include "tests/e2e/geom_images.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;
using namespace sysabi;

namespace {

TEST(GeomSlices, SlicesAndPartitionsSitWherePartxReadsThem)
{
	temp_dir dir;
	std::string img = make_image(dir.path, "disk.img", 24 << 20,
	    "label: dos\n"
	    "start=2048, size=4096, type=a5\n"
	    "start=8192, size=24576, type=5\n"
	    "start=34816, size=2048, type=83\n"
	    "start=36864, size=4096, type=83\n"
	    "size=2048, type=83\n"
	    "size=2048, type=83\n"
	    "size=2048, type=83\n"
	    "size=2048, type=83\n"
	    "size=2048, type=83\n");
	// Partitions a, b, c (raw: the whole slice) and d, from the disk's start.
	put_label(img, (2048 + 1) * 512,
	    { { 1000, 2048 + 16, 2048, 7, 8, 16 }, { 1024, 2048 + 1024, 0, 1, 0, 0 }, { 4096, 2048, 0, 0, 0, 0 },
		{ 1024, 2048 + 3072, 2048, 7, 8, 16 } },
	    4096);
	std::map<int, std::pair<uint64_t, uint64_t>> px = partx_of(img);
	ASSERT_GE(px.size(), 9u);

	geom_kernel g({ "--md-image", img, "--clock", "virtual" });
	std::string t = g.conftxt_with({ "md0s9", "md0s1d", "md0s4" });
	std::map<std::string, txt_entry> m = parse_conftxt(t);
	ASSERT_TRUE(m.count("md0")) << t;
	EXPECT_EQ(m["md0"].depth, 0);
	EXPECT_EQ(m["md0"].cls, "MD");
	// Primaries and logicals: sfdisk's numbers are the slice numbers.
	for (int nr = 1; nr <= 9; nr++) {
		std::string name = "md0s" + std::to_string(nr);
		ASSERT_TRUE(m.count(name)) << name << "\n" << t;
		uint64_t abs = m[name].offset + (nr >= 5 ? m["md0s2"].offset : 0);
		EXPECT_EQ(abs, px[nr].first * 512) << name;
		EXPECT_EQ(m[name].size, px[nr].second * 512) << name;
		EXPECT_EQ(m[name].cls, nr >= 5 ? "MBREXT" : "MBR") << name;
		EXPECT_EQ(m[name].depth, nr >= 5 ? 2 : 1) << name;
	}
	EXPECT_EQ(m["md0s1"].type, 0xa5);
	EXPECT_EQ(m["md0s2"].type, 5);
	EXPECT_EQ(m["md0s9"].type, 0x83);
	EXPECT_EQ(m.count("md0s10"), 0u);
	// The label's partitions, measured from the slice.
	struct { const char *name; uint64_t off, size; int type; } bsd[] = {
		{ "md0s1a", 16, 1000, 7 }, { "md0s1b", 1024, 1024, 1 }, { "md0s1c", 0, 4096, 0 }, { "md0s1d", 3072, 1024, 7 },
	};
	for (auto &p : bsd) {
		ASSERT_TRUE(m.count(p.name)) << p.name << "\n" << t;
		EXPECT_EQ(m[p.name].cls, "BSD");
		EXPECT_EQ(m[p.name].offset, p.off * 512) << p.name;
		EXPECT_EQ(m[p.name].size, p.size * 512) << p.name;
		EXPECT_EQ(m[p.name].type, p.type) << p.name;
		EXPECT_EQ(m[p.name].depth, 2);
	}
	EXPECT_EQ(m.count("md0s1e"), 0u);
	EXPECT_EQ(m.count("md0s1ca"), 0u) << "the raw partition serves the label already served";

	// The slices are nodes that read the file's bytes.
	libsyscall::conn c;
	std::string err;
	ASSERT_TRUE(c.connect(g.k.sock, err)) << err;
	std::string path = "/dev/md0s7";
	libsyscall::result r = c.call(CALL_open, { arg::in(path.c_str(), (uint32_t)path.size() + 1),
						   arg::value_of(SYS_O_RDONLY), arg::value_of(0) });
	ASSERT_EQ(r.error, 0);
	uint32_t fd = r.rv0;
	uint8_t sec[512];
	r = c.call(CALL_pread, { arg::value_of(fd), arg::out(sec, 512), arg::value_of(512), arg::value_of(0),
				     arg::value_of(0), arg::value_of(0) });
	ASSERT_EQ(r.error, 0);
	EXPECT_EQ(r.rv0, 512u);
	std::string file = slurp(img);
	EXPECT_EQ(0, memcmp(sec, file.data() + px[7].first * 512, 512)) << "md0s7's first sector is the file's";

	// The XML and Graphviz exports read back in their tools.
	std::string xml = dir.path + "/conf.xml", dot = dir.path + "/conf.dot";
	FILE *f = fopen(xml.c_str(), "w");
	fputs(g.sysctl("kern.geom.confxml").c_str(), f);
	fclose(f);
	f = fopen(dot.c_str(), "w");
	fputs(g.sysctl("kern.geom.confdot").c_str(), f);
	fclose(f);
	program_run x = run_program("/usr/bin/xmllint", { "--noout", xml });
	EXPECT_EQ(x.status, 0) << x.err;
	program_run d = run_program("/usr/bin/dot", { "-Tcanon", "-o", "/dev/null", dot });
	EXPECT_EQ(d.status, 0) << d.err;
}

// A BSD label made by fdisk's nested label editor in the second slice: its
// partitions sit where partx reads them (partx numbers them after the four
// primaries), though the label also holds a whole-disk partition from 0.
TEST(GeomSlices, AnFdiskLabelSitsWherePartxReadsIt)
{
	temp_dir dir;
	std::string img = make_image(dir.path, "fdisk.img", 16 << 20,
	    "label: dos\n"
	    "start=2048, size=8192, type=83\n"
	    "start=10240, size=16384, type=a5\n");
	// b: the nested label; two 4.2BSD partitions (type 7), a from the
	// slice's start, b from the sector after a's end.
	std::string keys = "b\ny\nn\na\n\n+2M\nn\nb\n14400\n\nt\na\n7\nt\nb\n7\nw\nq\n";
	std::string script = dir.path + "/fdisk.keys";
	FILE *f = fopen(script.c_str(), "w");
	fputs(keys.c_str(), f);
	fclose(f);
	program_run r = run_program("/bin/sh", { "-c", "fdisk '" + img + "' < '" + script + "'" });
	ASSERT_EQ(r.status, 0) << r.out << r.err;
	std::map<int, std::pair<uint64_t, uint64_t>> px = partx_of(img);
	ASSERT_TRUE(px.count(5) && px.count(6)) << r.out;

	geom_kernel g({ "--md-image", img, "--clock", "virtual" });
	std::string t = g.conftxt_with({ "md0s2a", "md0s2b" });
	std::map<std::string, txt_entry> m = parse_conftxt(t);
	ASSERT_TRUE(m.count("md0s2")) << t;
	EXPECT_EQ(m["md0s2"].type, 0xa5);
	int nr = 5;
	for (const char *name : { "md0s2a", "md0s2b" }) {
		ASSERT_TRUE(m.count(name)) << name << "\n" << t;
		EXPECT_EQ(m[name].cls, "BSD");
		EXPECT_EQ(m[name].type, 7) << name;
		EXPECT_EQ(m["md0s2"].offset + m[name].offset, px[nr].first * 512) << name;
		EXPECT_EQ(m[name].size, px[nr].second * 512) << name;
		nr++;
	}
	// fdisk's whole-disk d fits no slice.
	EXPECT_EQ(m.count("md0s2d"), 0u) << t;
}

TEST(GeomSlices, ProtectiveEntriesAndLoopingChainsGiveNothingFalse)
{
	temp_dir dir;
	// Entry 1 protective, entry 2 extended with a chain whose second
	// record points back at the first.
	std::string img = make_image(dir.path, "loop.img", 8 << 20,
	    "label: dos\n"
	    "start=2048, size=2048, type=ee\n"
	    "start=4096, size=8192, type=5\n"
	    "start=12288, size=1024, type=83\n"
	    "start=13312, size=1024, type=83\n"
	    "size=1024, type=83\n"
	    "size=1024, type=83\n");
	// The second logical's record: its link now leads to the first record.
	std::vector<uint8_t> ebr(512);
	FILE *f = fopen(img.c_str(), "rb");
	ASSERT_NE(f, nullptr);
	// sfdisk's first record is at the extended slice's start.
	fseek(f, 4096 * 512, SEEK_SET);
	ASSERT_EQ(fread(ebr.data(), 1, 512, f), 512u);
	fclose(f);
	dos_partition link;
	memcpy(&link, ebr.data() + DOSPARTOFF + 16, 16);
	ASSERT_EQ(link.dp_typ, DOSPTYP_EXT);
	uint64_t second = 4096 + le32toh(link.dp_start);
	std::vector<uint8_t> ebr2(512);
	f = fopen(img.c_str(), "rb");
	fseek(f, (long)(second * 512), SEEK_SET);
	ASSERT_EQ(fread(ebr2.data(), 1, 512, f), 512u);
	fclose(f);
	dos_partition back = link;
	back.dp_start = htole32(0);    // the extended slice's first record again
	memcpy(ebr2.data() + DOSPARTOFF + 16, &back, 16);
	put_bytes(img, second * 512, ebr2.data(), 512);

	geom_kernel g({ "--md-image", img, "--clock", "virtual" });
	std::string t = g.conftxt_with({ "md0s2", "md0s4", "md0s5", "md0s6" });
	std::map<std::string, txt_entry> m = parse_conftxt(t);
	EXPECT_EQ(m.count("md0s1"), 0u) << t;
	EXPECT_TRUE(m.count("md0s2")) << t;
	EXPECT_TRUE(m.count("md0s3"));
	EXPECT_TRUE(m.count("md0s5"));
	EXPECT_TRUE(m.count("md0s6"));
	EXPECT_EQ(m.count("md0s7"), 0u) << "the chain ends where it loops";
	// The kernel stays up and answers.
	EXPECT_NE(g.sysctl("kern.disks"), "");
}

} // namespace
