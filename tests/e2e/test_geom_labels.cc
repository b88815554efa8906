// The verbs and ioctls that rewrite partition tables, on build/kernel with
// a shared image (the file is the disk): geom.ctl's "write MBR", "write
// label", "write bootcode" and "read mbroffset", the label ioctls of a
// partition's node and sector 0's of a slice's node. What they write is
// read back from the file by partx, and the slices follow at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sys/sys/diskmbr.h"
#include "sys/sys/disklabel.h"
#include "sys/sys/endian.h"
#include "tests/e2e/geom_images.h"
#include "tests/e2e/gctl_request.h"
#include "tests/e2e/kernel_process.h"
#include "tools/libsyscall/libsyscall.h"

using libsyscall::arg;
using namespace sysabi;
using namespace gctl_test;

namespace {

struct entry {
	uint32_t start, size;
	uint8_t type;
	uint8_t flag = 0;
};

// Sector 0 as the file holds it, its four entries replaced.
std::string sector0_with(const std::string &img, const std::vector<entry> &entries, bool signature = true)
{
	std::string s = slurp(img).substr(0, 512);
	memset(&s[DOSPARTOFF], 0, 64);
	for (size_t i = 0; i < entries.size(); i++) {
		dos_partition dp = {};
		dp.dp_flag = entries[i].flag;
		dp.dp_typ = entries[i].type;
		dp.dp_start = htole32(entries[i].start);
		dp.dp_size = htole32(entries[i].size);
		memcpy(&s[DOSPARTOFF + 16 * i], &dp, 16);
	}
	s[DOSMAGICOFFSET] = signature ? (char)0x55 : 0;
	s[DOSMAGICOFFSET + 1] = signature ? (char)0xaa : 0;
	return s;
}

std::string file_range(const std::string &img, uint64_t at, size_t n)
{
	return slurp(img).substr(at, n);
}

// A kernel on one shared image, with a root connection.
struct label_kernel {
	geom_kernel g;
	libsyscall::conn c;
	explicit label_kernel(const std::string &img) : g({ "--md-image", img + ",shared", "--clock", "virtual" })
	{
		std::string err;
		EXPECT_TRUE(c.connect(g.k.sock, err)) << err;
	}
	int open(libsyscall::conn &on, const std::string &name, int flags, uint32_t *fd)
	{
		std::string path = "/dev/" + name;
		libsyscall::result r = on.call(CALL_open,
		    { arg::in(path.c_str(), (uint32_t)path.size() + 1), arg::value_of((uint32_t)flags), arg::value_of(0) });
		*fd = r.rv0;
		return r.error;
	}
	uint32_t node(const std::string &name, int flags)
	{
		uint32_t fd = ~0u;
		EXPECT_EQ(open(c, name, flags, &fd), 0) << name;
		return fd;
	}
	int ioctl(uint32_t fd, uint32_t cmd, void *data, uint32_t len)
	{
		return c.call(CALL_ioctl, { arg::value_of(fd), arg::value_of(cmd), arg::inout(data, len) }).error;
	}
	void close(uint32_t fd) { c.call(CALL_close, { arg::value_of(fd) }); }
};

request verb(const char *cls, const char *geom, const char *verb, std::vector<param> more = {})
{
	request rq;
	rq.params = { text("class", cls), text("geom", geom), text("verb", verb) };
	for (param &p : more)
		rq.params.push_back(p);
	return rq;
}

TEST(GeomLabels, TheMbrVerbAndIoctlCutTheDiskAsPartxReadsIt)
{
	temp_dir dir;
	std::string img = make_image(dir.path, "mbr.img", 16 << 20, "label: dos\nstart=2048, size=4096, type=83\n");
	label_kernel lk(img);
	geom_kernel &g = lk.g;
	g.conftxt_with({ "md0s1" });
	uint32_t ctl = lk.node("geom.ctl", SYS_O_RDWR);

	std::string s0 = sector0_with(img, { { 2048, 2048, 0x83 }, { 4096, 8192, 0xa5 }, { 12288, 4096, 0x83 } });
	answer a = send(lk.c, ctl, verb("MBR", "md0", "write MBR", { bytes("data", s0) }));
	EXPECT_EQ(a.error, 0);
	EXPECT_EQ(a.text, "");
	EXPECT_EQ(file_range(img, 0, 512), s0) << "sector 0 of the file is the verb's";
	std::map<std::string, txt_entry> m = parse_conftxt(g.conftxt_with({ "md0s2", "md0s3" }));
	std::map<int, std::pair<uint64_t, uint64_t>> px = partx_of(img);
	ASSERT_EQ(px.size(), 3u);
	for (int nr = 1; nr <= 3; nr++) {
		std::string name = "md0s" + std::to_string(nr);
		EXPECT_EQ(m[name].offset, px[nr].first * 512) << name;
		EXPECT_EQ(m[name].size, px[nr].second * 512) << name;
	}
	EXPECT_EQ(m["md0s2"].type, 0xa5);

	// sector 0 through a slice's node: the open slice may grow, not move.
	uint32_t s1 = lk.node("md0s1", SYS_O_RDWR);
	uint32_t ro = lk.node("md0s3", SYS_O_RDONLY);
	std::string grow = sector0_with(img, { { 2048, 2048, 0x83 }, { 4096, 8192, 0xa5 }, { 12288, 8192, 0x83 } });
	EXPECT_EQ(lk.ioctl(ro, SYS_DIOCSMBR, grow.data(), 512), SYS_EPERM) << "a node not open for writing";
	std::string move = sector0_with(img, { { 1024, 2048, 0x83 } });
	EXPECT_EQ(lk.ioctl(s1, SYS_DIOCSMBR, move.data(), 512), SYS_EBUSY) << "the open md0s1 would move";
	EXPECT_EQ(file_range(img, 0, 512), s0);
	EXPECT_EQ(lk.ioctl(s1, SYS_DIOCSMBR, grow.data(), 512), 0);
	EXPECT_EQ(file_range(img, 0, 512), grow);
	EXPECT_EQ(partx_of(img)[3].second, 8192u);
	EXPECT_TRUE(wait_until(20000, [&] { return parse_conftxt(g.sysctl("kern.geom.conftxt"))["md0s3"].size == 8192u * 512; }));
	lk.close(s1);
	lk.close(ro);

	// An entry reaching past the disk's end gets no slice.
	std::string past = sector0_with(img, { { 2048, 2048, 0x83 }, { 4096, 8192, 0xa5 }, { 12288, 8192, 0x83 },
						   { 30000, 8192, 0x83 } });
	a = send(lk.c, ctl, verb("MBR", "md0", "write MBR", { bytes("data", past) }));
	EXPECT_EQ(a.text, "");
	EXPECT_EQ(file_range(img, 0, 512), past);
	std::string t;
	EXPECT_TRUE(wait_until(20000, [&] {
		t = g.sysctl("kern.geom.conftxt");
		return t.find(" md0s3 ") != std::string::npos;
	}));
	EXPECT_EQ(parse_conftxt(t).count("md0s4"), 0u) << t;
}

TEST(GeomLabels, TheMbrVerbRefusesWhatItMustAndWritesNothing)
{
	temp_dir dir;
	std::string img = make_image(dir.path, "mbr.img", 16 << 20, "label: dos\nstart=2048, size=4096, type=83\n");
	label_kernel lk(img);
	lk.g.conftxt_with({ "md0s1" });
	uint32_t ctl = lk.node("geom.ctl", SYS_O_RDWR);
	std::string before = file_range(img, 0, 1024);
	std::string good = sector0_with(img, { { 2048, 2048, 0x83 }, { 8192, 2048, 0x83 } });
	uint32_t open_s1 = lk.node("md0s1", SYS_O_RDONLY);
	struct row {
		const char *what;
		request rq;
		const char *text;
	} rows[] = {
		{ "no geom named", [] { request r; r.params = { text("class", "MBR"), text("verb", "write MBR") }; return r; }(),
		    "Geom not found" },
		{ "another class's geom", verb("MBR", "md0s1", "write MBR", { bytes("data", good) }), "Geom not found" },
		{ "another verb", verb("MBR", "md0", "write label", { bytes("data", good) }), "Unknown verb" },
		{ "a short sector", verb("MBR", "md0", "write MBR", { bytes("data", good.substr(0, 100)) }),
		    "Wrong request length" },
		{ "not whole sectors", verb("MBR", "md0", "write MBR", { bytes("data", good + good.substr(0, 10)) }),
		    "Wrong request length" },
		{ "no data", verb("MBR", "md0", "write MBR"), "" },
		{ "the open md0s1 moved", verb("MBR", "md0", "write MBR",
		    { bytes("data", sector0_with(img, { { 4096, 2048, 0x83 } })) }), "conflict with open slices" },
		{ "no signature", verb("MBR", "md0", "write MBR",
		    { bytes("data", sector0_with(img, { { 2048, 2048, 0x83 } }, false)) }), "conflict with open slices" },
	};
	for (const row &r : rows) {
		answer a = send(lk.c, ctl, r.rq);
		EXPECT_EQ(a.error, 0) << r.what;
		EXPECT_EQ(a.text, r.text) << r.what;
		EXPECT_EQ(file_range(img, 0, 1024), before) << r.what;
	}
	lk.close(open_s1);

	// Writing needs the device open for writing, a superuser and a
	// securelevel below 2; each refusal is EPERM and writes nothing.
	request w = verb("MBR", "md0", "write MBR", { bytes("data", good) });
	uint32_t rd = lk.node("geom.ctl", SYS_O_RDONLY);
	answer a = send(lk.c, rd, w);
	EXPECT_EQ(a.error, SYS_EPERM) << "open for reading";
	EXPECT_EQ(a.text, "");
	libsyscall::conn user;
	std::string err;
	ASSERT_TRUE(user.connect(lk.g.k.sock, err)) << err;
	uint32_t uctl;
	ASSERT_EQ(lk.open(user, "geom.ctl", SYS_O_RDWR, &uctl), 0);
	ASSERT_EQ(user.call(CALL_setuid, { arg::value_of(1000) }).error, 0);
	EXPECT_EQ(send(user, uctl, w).error, SYS_EPERM) << "no longer a superuser";
	EXPECT_EQ(file_range(img, 0, 1024), before);
	program_run r = run_program(BUILD_DIR "/tools/sysctl", { "--socket", lk.g.k.sock, "kern.securelevel=2" });
	ASSERT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(send(lk.c, ctl, w).error, SYS_EPERM) << "securelevel 2";
	EXPECT_EQ(file_range(img, 0, 1024), before);
}

const std::vector<partition> first_label = {
	{ 2000, 2048 + 16, 2048, 7, 8, 16 }, { 1024, 2048 + 4096, 0, 1, 0, 0 }, { 8192, 2048, 0, 0, 0, 0 } };

TEST(GeomLabels, TheLabelVerbsAndIoctlsRewriteTheLabelAsPartxReadsIt)
{
	temp_dir dir;
	std::string img = make_image(dir.path, "bsd.img", 16 << 20, "label: dos\nstart=2048, size=8192, type=a5\n");
	const uint64_t label_at = (2048 + 1) * 512;
	put_label(img, label_at, first_label, 8192);
	label_kernel lk(img);
	geom_kernel &g = lk.g;
	g.conftxt_with({ "md0s1a", "md0s1b" });
	uint32_t ctl = lk.node("geom.ctl", SYS_O_RDWR);

	param off = bytes("mbroffset", std::string(8, '\0'), SYS_GCTL_PARAM_RD | SYS_GCTL_PARAM_WR);
	answer a = send(lk.c, ctl, verb("BSD", "md0s1", "read mbroffset", { off }));
	EXPECT_EQ(a.text, "");
	ASSERT_EQ(a.values.size(), 4u);
	EXPECT_EQ(le64dec(a.values[3].data()), 2048u * 512);

	// A new label: 'a' grows to 3000 sectors.
	std::string second = label_bytes({ { 3000, 2048 + 16, 2048, 7, 8, 16 }, first_label[1], first_label[2] }, 8192);
	a = send(lk.c, ctl, verb("BSD", "md0s1", "write label", { bytes("label", second) }));
	EXPECT_EQ(a.error, 0);
	EXPECT_EQ(a.text, "");
	EXPECT_EQ(file_range(img, label_at, 276), second);
	std::map<int, std::pair<uint64_t, uint64_t>> px = partx_of(img);
	EXPECT_EQ(px[5], std::make_pair((uint64_t)2048 + 16, (uint64_t)3000));
	std::map<std::string, txt_entry> m = parse_conftxt(g.sysctl("kern.geom.conftxt"));
	EXPECT_EQ(m["md0s1a"].size, 3000u * 512) << "the slice follows at once";

	// Refusals leave the file as it is; a label that does not decode has
	// no text of its own.
	std::string bad = second;
	bad[20] ^= 1;
	struct row {
		const char *what;
		request rq;
		const char *text;
	} rows[] = {
		{ "another verb", verb("BSD", "md0s1", "write MBR"), "Unknown verb parameter" },
		{ "a short label", verb("BSD", "md0s1", "write label", { bytes("label", second.substr(0, 200)) }),
		    "Wrong length label argument" },
		{ "no label", verb("BSD", "md0s1", "write label"), "Missing label argument" },
		{ "a bad checksum", verb("BSD", "md0s1", "write label", { bytes("label", bad) }), "" },
		{ "a short boot area", verb("BSD", "md0s1", "write bootcode", { bytes("bootcode", "xx") }),
		    "Wrong length bootcode argument" },
	};
	for (const row &r : rows) {
		answer x = send(lk.c, ctl, r.rq);
		EXPECT_EQ(x.error, 0) << r.what;
		EXPECT_EQ(x.text, r.text) << r.what;
		EXPECT_EQ(file_range(img, label_at, 276), second) << r.what;
	}

	// The node's label, and labels set and written through it.
	uint32_t ro = lk.node("md0s1a", SYS_O_RDONLY);
	disklabel dl;
	ASSERT_EQ(lk.ioctl(ro, SYS_DIOCGDINFO, &dl, sizeof(dl)), 0);
	EXPECT_EQ(0, memcmp(&dl, second.data(), sizeof(dl)));
	EXPECT_EQ(lk.ioctl(ro, SYS_DIOCWDINFO, &dl, sizeof(dl)), SYS_EPERM) << "a node not open for writing";
	lk.close(ro);
	uint32_t b = lk.node("md0s1b", SYS_O_RDWR);
	disklabel nine = dl;
	nine.d_npartitions = 9;
	EXPECT_EQ(lk.ioctl(b, SYS_DIOCWDINFO, &nine, sizeof(nine)), SYS_EINVAL);
	disklabel moved = dl;
	moved.d_partitions[1].p_offset += 8;
	EXPECT_EQ(lk.ioctl(b, SYS_DIOCWDINFO, &moved, sizeof(moved)), SYS_EBUSY) << "the open 'b' would move";
	disklabel third = dl;
	third.d_partitions[0].p_size = 1500;
	EXPECT_EQ(lk.ioctl(b, SYS_DIOCSDINFO, &third, sizeof(third)), 0);
	EXPECT_EQ(file_range(img, label_at, 276), second) << "set applies, it does not write";
	EXPECT_EQ(parse_conftxt(g.sysctl("kern.geom.conftxt"))["md0s1a"].size, 1500u * 512);
	EXPECT_EQ(lk.ioctl(b, SYS_DIOCWDINFO, &third, sizeof(third)), 0);
	EXPECT_EQ(partx_of(img)[5], std::make_pair((uint64_t)2048 + 16, (uint64_t)1500));
	lk.close(b);

	// A boot area is written whole with the current label inside it.
	std::string boot(BBSIZE, '\0');
	for (size_t i = 0; i < boot.size(); i++)
		boot[i] = (char)(i * 7 + 1);
	std::string label_now = file_range(img, label_at, 276);
	a = send(lk.c, ctl, verb("BSD", "md0s1", "write bootcode", { bytes("bootcode", boot) }));
	EXPECT_EQ(a.error, 0);
	EXPECT_EQ(a.text, "");
	std::string want = boot;
	want.replace(512, 276, label_now);
	EXPECT_TRUE(file_range(img, 2048 * 512, BBSIZE) == want);
	EXPECT_EQ(partx_of(img)[5], std::make_pair((uint64_t)2048 + 16, (uint64_t)1500));

	// A boot area through a node: the ioctl's word is the program's
	// address of the 8192 bytes, here behind it in the same segment.
	std::string fourth = label_bytes({ { 1200, 2048 + 16, 2048, 7, 8, 16 }, first_label[1], first_label[2] }, 8192);
	std::vector<uint8_t> seg(512 + BBSIZE);
	le32enc(seg.data(), SEG0 + 512);
	memcpy(seg.data() + 512, boot.data(), BBSIZE);
	memcpy(seg.data() + 512 + 512, fourth.data(), fourth.size());
	uint32_t rd = lk.node("md0s1a", SYS_O_RDONLY);
	EXPECT_EQ(lk.ioctl(rd, SYS_DIOCBSDBB, seg.data(), (uint32_t)seg.size()), SYS_EPERM);
	lk.close(rd);
	// Through 'b', which the new label leaves where it is ('a' shrinks).
	uint32_t wb = lk.node("md0s1b", SYS_O_RDWR);
	EXPECT_EQ(lk.ioctl(wb, SYS_DIOCBSDBB, seg.data(), (uint32_t)seg.size()), 0);
	lk.close(wb);
	EXPECT_TRUE(file_range(img, 2048 * 512, BBSIZE) == std::string((char *)seg.data() + 512, BBSIZE));
	EXPECT_EQ(partx_of(img)[5], std::make_pair((uint64_t)2048 + 16, (uint64_t)1200));
	EXPECT_EQ(parse_conftxt(g.sysctl("kern.geom.conftxt"))["md0s1a"].size, 1200u * 512);
}

// An empty 8 MiB disk, and a label whose 'a' and 'c' cover all of it.
std::string disk_image(const std::string &dir, const char *name)
{
	std::string img = dir + "/" + name;
	FILE *f = fopen(img.c_str(), "wb");
	fclose(f);
	EXPECT_EQ(truncate(img.c_str(), 8 << 20), 0);
	return img;
}
const std::vector<partition> whole_disk = { { 16384, 0, 0, 7, 8, 16 }, { 0, 0, 0, 0, 0, 0 }, { 16384, 0, 0, 0, 0, 0 } };

// An MBR inside a BSD partition that covers the label: the verb's write
// passes the label's hot spot, whose check runs as an event. The verb
// must not wait for that event from the event thread.
TEST(GeomLabels, AVerbsWriteThroughAHotSpotCompletes)
{
	temp_dir dir;
	std::string img = disk_image(dir.path, "hot.img");
	std::string s0 = sector0_with(img, { { 2048, 2048, 0x83 } });
	put_bytes(img, 0, s0.data(), 512);
	// 'a' and 'c' cover the whole disk, the label in its second sector.
	put_label(img, 512, whole_disk, 16384);
	label_kernel lk(img);
	lk.g.conftxt_with({ "md0a", "md0as1" });
	uint32_t ctl = lk.node("geom.ctl", SYS_O_RDWR);
	std::string label = file_range(img, 512, 512);
	std::string s0new = sector0_with(img, { { 2048, 4096, 0x83 } });
	answer a = send(lk.c, ctl, verb("MBR", "md0a", "write MBR", { bytes("data", s0new + label) }));
	EXPECT_EQ(a.error, 0);
	EXPECT_EQ(a.text, "");
	EXPECT_EQ(file_range(img, 0, 1024), s0new + label);
	EXPECT_EQ(partx_of(img)[1], std::make_pair((uint64_t)2048, (uint64_t)4096));
	// The event thread still answers.
	EXPECT_NE(lk.g.sysctl("kern.geom.conftxt").find("md0as1"), std::string::npos);
}

// The same through a slice's node: the label kept in sector 0 (at 64),
// so sector 0 of the MBR inside 'a' is the label's hot spot too.
TEST(GeomLabels, AnIoctlsWriteThroughAHotSpotCompletes)
{
	temp_dir dir;
	std::string img = disk_image(dir.path, "hot64.img");
	put_label(img, 64, whole_disk, 16384);
	std::string s0 = sector0_with(img, { { 2048, 2048, 0x83 } });
	put_bytes(img, 0, s0.data(), 512);
	label_kernel lk(img);
	lk.g.conftxt_with({ "md0a", "md0as1" });
	uint32_t s1 = lk.node("md0as1", SYS_O_RDWR);
	std::string grown = sector0_with(img, { { 2048, 4096, 0x83 } });
	EXPECT_EQ(lk.ioctl(s1, SYS_DIOCSMBR, grown.data(), 512), 0);
	EXPECT_EQ(file_range(img, 0, 512), grown);
	EXPECT_EQ(partx_of(img)[1], std::make_pair((uint64_t)2048, (uint64_t)4096));
	EXPECT_TRUE(wait_until(20000, [&] {
		return parse_conftxt(lk.g.sysctl("kern.geom.conftxt"))["md0as1"].size == 4096u * 512;
	}));
}

} // namespace
