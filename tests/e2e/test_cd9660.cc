// ISO 9660 images made by genisoimage and xorriso from a tree of the
// test's own, preloaded as md0 of build/kernel and mounted read-only as
// "cd9660" by a bridge client. Rock Ridge images read back as the tree
// (names, modes, owners, times, link targets, bytes, relocated deep
// directories); plain ISO and Joliet names are those isoinfo reads; the
// options change what they say; nothing can be written; patched images
// show the version, date and Joliet rules; damaged ones answer errors
// and leave the kernel running.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sys/fs/cd9660/iso.h"
#include "sys/sys/abi/stat.h"
#include "sys/sys/mdioctl.h"
#include "tests/e2e/ufs_test.h"

using namespace ufs_test;
namespace fs = std::filesystem;

namespace cd9660_test {

// The request code under a local name, in the 32-bit width in which the ioctl call below passes
// it.
constexpr uint32_t FIOGETLBA_REQ = SYS_FIOGETLBA;

// The bridge client of these tests: mount_iso mounts the preloaded disk, and walk collects what
// the mount shows for comparison with the host tree or with isoinfo. The tests build an image,
// start a kernel_session with it, make one of these on the session, and mount before they use
// paths under ROOT.
struct iso_client : ufs_client {
	using ufs_client::ufs_client;
	// extra holds further options as name and value in turn, so its length must be even; an option
	// without a value is given with an empty string, as in { "norrip", "" }. Flags of 0 ask for a
	// read-write mount. The result is the error of nmount, 0 on success.
	int mount_iso(const std::vector<const char *> &extra = {}, uint32_t flags = MNT_RDONLY)
	{
		ustat dev = {};
		// The device node may appear some time after the kernel starts. The result of the wait is
		// not looked at: if the node never comes, the mount below reports it.
		wait_until(20000, [&] { return lstat("/dev/md0", &dev) != SYS_ENOENT; });
		std::vector<const char *> pairs = { "fstype", "cd9660", "fspath", "/", "from", "/dev/md0" };
		pairs.insert(pairs.end(), extra.begin(), extra.end());
		return nmount(pairs, flags);
	}
	// Every name under dir (recursively), with its status.
	int walk(const std::string &dir, const std::string &rel, std::map<std::string, ustat> *out)
	{
		// Keys in out are paths relative to dir with a leading slash, such as "/Sub/Deeper". The
		// first error ends the walk and is returned, with the entries found so far left in out.
		std::map<std::string, uint32_t> names;
		int error = list(dir + rel, &names);
		if (error != 0)
			return error;
		for (const auto &n : names) {
			// Descending into these two would never end.
			if (n.first == "." || n.first == "..")
				continue;
			ustat st = {};
			// lstat records a symbolic link as itself, so walk does not follow links out of the
			// tree or round in circles.
			if ((error = lstat(dir + rel + "/" + n.first, &st)) != 0)
				return error;
			(*out)[rel + "/" + n.first] = st;
			// The mask keeps the file type: 0040755 & 0170000 is 0040000, a directory, while a
			// regular file gives 0100000.
			if ((st.st_mode & 0170000) == 0040000 && (error = walk(dir, rel + "/" + n.first, out)) != 0)
				return error;
		}
		return 0;
	}
};

// The tree: files of nothing, one block, several and many blocks; long and
// mixed-case names; modes and owners; short, long and absolute links; a
// FIFO; a directory of many entries.
void make_tree(const std::string &src)
{
	fs::create_directories(src + "/Sub/Deeper");
	fs::create_directories(src + "/many");
	write_file(src + "/empty", 0, 1);
	write_file(src + "/one", 1, 2);
	// Sizes around the 2048-byte block: this one fills exactly one block, several.dat has 6244
	// bytes and ends 100 bytes into its fourth, and large.dat is 768 blocks and 333 bytes.
	write_file(src + "/Block.bin", 2048, 3);
	write_file(src + "/Sub/several.dat", 3 * 2048 + 100, 4);
	write_file(src + "/Sub/Deeper/large.dat", 1536 * 1024 + 333, 5);
	write_file(src + "/a file with a rather long name of sixty-odd characters.txt", 77, 6);
	// Enough entries to carry the directory past one block even without Rock Ridge: a plain record
	// is a 33-byte header and a name of some ten bytes, about 44 in all, and 60 of them make 2640
	// bytes.
	for (int i = 0; i < 60; i++)
		write_file(src + "/many/entry_" + std::to_string(i), (size_t)i * 10, (uint32_t)i);
	ASSERT_EQ(symlink("one", (src + "/short.sym").c_str()), 0);
	// Rock Ridge stores "." and ".." in a link as flags instead of text, as it does the root of an
	// absolute link; reading the targets back shows that they are put together again in order.
	ASSERT_EQ(symlink("../Sub/./Deeper/large.dat", (src + "/many/rel.sym").c_str()), 0);
	ASSERT_EQ(symlink("/usr/local/share/some/where", (src + "/abs.sym").c_str()), 0);
	ASSERT_EQ(mkfifo((src + "/fifo").c_str(), 0640), 0);
	// Rights that differ for owner, group and others show a mix-up between them. The change of
	// owner below may clear the set-user-ID bit, so the tests compare with the mode lstat finds on
	// the host and not with this number.
	ASSERT_EQ(chmod((src + "/one").c_str(), 04751), 0);
	ASSERT_EQ(chmod((src + "/Sub").c_str(), 0710), 0);
	// Giving files to other owners needs root on the host.
	ASSERT_EQ(chown((src + "/one").c_str(), 1001, 1002), 0);
	ASSERT_EQ(chown((src + "/Sub/several.dat").c_str(), 7, 8), 0);
	// Times are set after the files are written, since writing would move them. Each file is
	// 259217 seconds later than the one before, and the access time is 5 seconds past the
	// modification time, so a swap of files or of the two fields shows.
	int64_t t = 1700000000;
	for (const char *p : { "/one", "/Block.bin", "/Sub/several.dat", "/empty" }) {
		struct timespec ts[2] = { { (time_t)(t + 5), 0 }, { (time_t)t, 0 } };
		ASSERT_EQ(utimensat(AT_FDCWD, (src + p).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
		t += 86400 * 3 + 17;
	}
}

// Ten levels: Rock Ridge images relocate what lies below the eighth.
void make_deep(const std::string &src)
{
	std::string d = src;
	for (int i = 1; i <= 10; i++)
		d += "/lvl" + std::to_string(i);
	fs::create_directories(d);
	// 4100 bytes are two full blocks and 4 bytes, so reading at the deepest level crosses blocks
	// too.
	write_file(d + "/bottom.txt", 4100, 9);
}

std::string make_iso(const std::string &dir, const std::string &name, const std::string &tool,
    const std::vector<std::string> &opts, const std::string &src)
{
	// Runs one of the two image makers over src and returns the image's path. xorriso is run in
	// its mkisofs mode so that both take the same options; any other tool name means genisoimage.
	// A failed run is recorded as a test failure, but the path is returned all the same.
	std::string img = dir + "/" + name + ".iso";
	std::vector<std::string> args;
	std::string bin = tool;
	if (tool == "xorriso") {
		bin = "/usr/bin/xorriso";
		args = { "-as", "mkisofs" };
	} else
		bin = "/usr/bin/genisoimage";
	args.push_back("-quiet");
	args.insert(args.end(), opts.begin(), opts.end());
	args.insert(args.end(), { "-o", img, src });
	program_run r = run_program(bin, args, -1, 0, 120000);
	EXPECT_EQ(r.status, 0) << r.err;
	return img;
}

std::string lower(std::string s)
{
	// tolower is undefined for negative values other than EOF, which bytes above 0x7f would be
	// where char is signed.
	for (char &c : s)
		c = (char)tolower((unsigned char)c);
	return s;
}

// The names isoinfo reads from the primary (or, with -J, the Joliet)
// directories, shown as this system shows them.
std::set<std::string> isoinfo_names(const std::string &img, bool joliet, std::map<std::string, std::string> *recorded)
{
	std::vector<std::string> args = { "-f", "-i", img };
	if (joliet)
		args.insert(args.begin(), "-J");
	program_run r = run_program("/usr/bin/isoinfo", args);
	EXPECT_EQ(r.status, 0) << r.err;
	std::set<std::string> out;
	// Each line of the output is one path. The last one is taken even when no newline follows it.
	size_t at = 0;
	while (at < r.out.size()) {
		size_t nl = r.out.find('\n', at);
		std::string line = r.out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
		at = nl == std::string::npos ? r.out.size() : nl + 1;
		if (line.empty())
			continue;
		// Rebuilds the path component by component as the mount should show it:
		// "/SUB/SEVERAL.DAT;1" becomes "/sub/several.dat" and "/ONE.;1" becomes "/one". Joliet
		// names lose the version too but keep their case.
		std::string shown;
		size_t p = 0;
		// p stands on the slash in front of the component being read, so the search for the next
		// slash starts one further on.
		while (p < line.size()) {
			size_t slash = line.find('/', p + 1);
			std::string comp = line.substr(p + 1, slash == std::string::npos ? std::string::npos : slash - p - 1);
			size_t semi = comp.find(';');
			if (semi != std::string::npos) {
				comp = comp.substr(0, semi);
				// The dot goes only when a version was cut off, because "ONE.;1" carries it for a
				// name without extension.
				if (!comp.empty() && comp.back() == '.')
					comp.pop_back();
			}
			shown += "/" + (joliet ? comp : lower(comp));
			p = slash == std::string::npos ? line.size() : slash;
		}
		out.insert(shown);
		// isoinfo_extract needs the path as recorded, which cannot be worked out from the shown
		// name, so the caller gets both.
		if (recorded != nullptr)
			(*recorded)[shown] = line;
	}
	return out;
}

std::string isoinfo_extract(const std::string &img, const std::string &recorded, bool joliet)
{
	// recorded is the path as isoinfo printed it, version and all, and joliet must be the value
	// used when the names were read; otherwise the path is looked up in the other tree.
	std::vector<std::string> args = { "-i", img, "-x", recorded };
	if (joliet)
		args.insert(args.begin(), "-J");
	program_run r = run_program("/usr/bin/isoinfo", args);
	EXPECT_EQ(r.status, 0) << r.err;
	return r.out;
}

std::vector<uint8_t> slurp(const std::string &path)
{
	// Unlike slurp_bytes this gives a vector of bytes, which the tests patch in place and write
	// back with spit.
	std::ifstream f(path, std::ios::binary);
	return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
void spit(const std::string &path, const std::vector<uint8_t> &b)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f.write((const char *)b.data(), (std::streamsize)b.size());
}

// The directory records of one directory extent of an image.
struct rec_at {
	// Counted from the start of the image, so a test can patch the record in its own copy of the
	// image through this offset.
	size_t off;
	// The raw identifier from the disc, version included. The first two records of a directory are
	// named by a single byte, 0 for itself and 1 for its parent.
	std::string name;
};
std::vector<rec_at> records(const std::vector<uint8_t> &img, uint32_t extent, uint32_t size)
{
	// Takes the lengths in the image as they stand, so it has to be called before a test damages
	// them; the damage test looks its records up in the undamaged base.
	std::vector<rec_at> out;
	// Records do not cross blocks, so each 2048-byte block is walked on its own. With extent 30
	// the second block starts at byte 31 * 2048 = 63488.
	for (size_t blk = 0; blk * 2048 < size; blk++) {
		size_t base = ((size_t)extent + blk) * 2048;
		for (size_t o = 0; o < 2048;) {
			const iso_directory_record *r = (const iso_directory_record *)&img[base + o];
			// A length of 0 marks the unused rest of a block; the next block may still hold
			// records.
			if (r->length[0] == 0)
				break;
			out.push_back({ base + o, std::string((const char *)r->name, r->name_len[0]) });
			o += r->length[0];
		}
	}
	return out;
}
const iso_volume_descriptor *descriptor(const std::vector<uint8_t> &img, int type)
{
	// Volume descriptors start at sector 16, one to a sector, and type 255 ends the set. Type 1 is
	// the primary descriptor; type 2 is where Joliet is recorded. The result points into img and
	// is good only while that vector keeps its storage; it is null when the type is not there.
	for (int s = 16; s < 100; s++) {
		const iso_volume_descriptor *d = (const iso_volume_descriptor *)&img[(size_t)s * 2048];
		if (d->type[0] == type)
			return d;
		if (d->type[0] == 255)
			break;
	}
	return nullptr;
}
const iso_directory_record *root_of(const iso_volume_descriptor *d)
{
	// The descriptor embeds the root's own directory record, which gives the extent and size from
	// which every walk of a tree begins.
	return (const iso_directory_record *)d->root_directory_record;
}
void put733(uint8_t *p, uint32_t v)
{
	// Writes the number in both byte orders, as ISO 9660 keeps it: little-endian in bytes 0 to 3,
	// big-endian in 4 to 7. 0x7fffff becomes ff ff 7f 00 00 7f ff ff. Patching only one half would
	// leave the two disagreeing.
	for (int i = 0; i < 4; i++) {
		p[i] = (uint8_t)(v >> (8 * i));
		p[7 - i] = (uint8_t)(v >> (8 * i));
	}
}

std::string host_bytes(const std::string &path) { return slurp_bytes(path); }

// Rock Ridge images of each maker read back as the source tree.
TEST(Cd9660, RockRidgeImagesReadBackAsTheirSourceTree)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	make_tree(src);
	make_deep(src);
	struct maker {
		const char *name, *tool;
		std::vector<std::string> opts;
	};
	const maker makers[] = {
		{ "genisoimage-R", "genisoimage", { "-R" } },
		{ "genisoimage-RJ-level3", "genisoimage", { "-R", "-J", "-joliet-long", "-iso-level", "3" } },
		{ "xorriso-RJ", "xorriso", { "-R", "-J" } },
	};
	for (const maker &m : makers) {
		SCOPED_TRACE(m.name);
		// Each maker gets its own image and its own kernel, so nothing cached from one image can
		// answer for the next.
		std::string img = make_iso(dir.path, m.name, m.tool, m.opts, src);
		kernel_session k(KERNEL_BIN, { "--md-image", img, "--clock", "virtual" });
		iso_client d(k);
		ASSERT_EQ(d.mount_iso(), 0) << tail_of(k.console(), 10);
		std::map<std::string, ustat> got;
		ASSERT_EQ(d.walk(ROOT, "", &got), 0) << tail_of(k.console(), 10);
		std::set<std::string> want, have;
		for (const auto &e : fs::recursive_directory_iterator(src))
			want.insert(e.path().string().substr(src.size()));
		// rr_moved is the directory in which an image maker may park relocated directories. It is
		// not in the source, so it and all below it are left out; the relocated directories must
		// then turn up at their proper paths for the sets to match.
		for (const auto &g : got)
			if (g.first.find("rr_moved") == std::string::npos)
				have.insert(g.first);
		EXPECT_EQ(have, want);
		for (const std::string &rel : want) {
			// The comparison of the sets has already reported a missing name. Going on would make
			// got[rel] insert an empty entry and fail once more for each field.
			if (got.count(rel) == 0)
				continue;
			SCOPED_TRACE(rel);
			struct stat hs;
			ASSERT_EQ(::lstat((src + rel).c_str(), &hs), 0);
			const ustat &us = got[rel];
			EXPECT_EQ(us.st_mode, (uint16_t)hs.st_mode);
			EXPECT_EQ(us.st_uid, hs.st_uid);
			EXPECT_EQ(us.st_gid, hs.st_gid);
			EXPECT_EQ(us.st_mtim.tv_sec, (int32_t)hs.st_mtim.tv_sec);
			if (S_ISREG(hs.st_mode)) {
				EXPECT_EQ(us.st_size, (int64_t)hs.st_size);
				std::string bytes;
				ASSERT_EQ(d.read_all(ROOT + rel, &bytes), 0);
				// A plain comparison inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would
				// print both contents, over a megabyte each for large.dat.
				EXPECT_TRUE(bytes == host_bytes(src + rel)) << bytes.size() << " bytes read";
			} else if (S_ISLNK(hs.st_mode)) {
				std::string target;
				ASSERT_EQ(d.readlink(ROOT + rel, &target), 0);
				EXPECT_EQ(target, fs::read_symlink(src + rel).string());
				// A link's size is the length of its target, 3 for the one that names "one".
				EXPECT_EQ(us.st_size, (int64_t)target.size());
			}
		}
		// The relocated directory is reached by its path and names its parent.
		std::string deep = ROOT;
		// lvl10 lies below the depth at which directories are relocated, so its ".." could lead to
		// the parking place; its file number must be that of lvl9 instead.
		for (int i = 1; i <= 10; i++)
			deep += "/lvl" + std::to_string(i);
		ustat a = {}, b = {};
		ASSERT_EQ(d.lstat(deep + "/..", &a), 0);
		std::string up = deep.substr(0, deep.rfind('/'));
		ASSERT_EQ(d.lstat(up, &b), 0);
		EXPECT_EQ(a.st_ino, b.st_ino);
		ustatfs sf = {};
		ASSERT_EQ(d.statfs(ROOT, &sf), 0);
		EXPECT_STREQ(sf.f_fstypename, "cd9660");
		EXPECT_EQ(sf.f_bsize, 2048u);
		// The volume covers the whole image file, which holds only if the image is a multiple of
		// 2048 bytes long.
		EXPECT_EQ(sf.f_blocks * 2048, (uint64_t)fs::file_size(img));
		EXPECT_EQ(sf.f_bfree, 0u);
	}
}

// The offset of a record's SUSP entry with this signature, 0 when absent.
size_t susp_find(const std::vector<uint8_t> &img, size_t rec, const char *sig)
{
	const iso_directory_record *r = (const iso_directory_record *)&img[rec];
	// The system use area follows the 33-byte header and the name, with a pad byte after a name of
	// even length. For "ONE.;1", six bytes, it starts at 33 + 6 + 1 = 40.
	size_t at = rec + 33 + r->name_len[0] + ((r->name_len[0] & 1) ? 0 : 1), end = rec + r->length[0];
	// An entry is a two-byte signature, its length and a version, so a length below 4 cannot be
	// one; stopping there also keeps the loop from standing still on a 0. Entries moved to a
	// continuation area are not searched.
	while (at + 4 <= end && img[at + 2] >= 4) {
		if (img[at] == sig[0] && img[at + 1] == sig[1])
			return at;
		at += img[at + 2];
	}
	// 0 can stand for absent because directory records lie behind the descriptors, far from the
	// start of the image.
	return 0;
}

// The record of name in the directory at extent (primary tree).
size_t record_named(const std::vector<uint8_t> &img, const iso_directory_record *dir, const std::string &name)
{
	// name is the identifier in the primary tree: "ONE.;1" for a file, "SUB" for a directory. A
	// name not found is recorded as a failure and gives offset 0.
	for (const rec_at &r : records(img, isonum_733(dir->extent), isonum_733(dir->size)))
		if (r.name == name)
			return r.off;
	ADD_FAILURE() << "no record " << name;
	return 0;
}

int pathconf_of(iso_client &d, const std::string &p, int name, uint32_t *value)
{
	// The answer is the call's return value and is stored even when the call fails, so the
	// returned error has to be checked first.
	libsyscall::result r = d.c.call(CALL_pathconf, { ufs_client::path_arg(p), arg::value_of((uint32_t)name) });
	*value = r.rv0;
	return r.error;
}

// Plain ISO 9660 and Joliet names are the names isoinfo reads, the bytes
// those it extracts; without Rock Ridge every file is r-x for all, root's.
TEST(Cd9660, PlainAndJolietNamesAreThoseIsoinfoReads)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	make_tree(src);
	struct image_case {
		const char *name, *tool;
		std::vector<std::string> opts;
		// Options in the name and value form mount_iso takes.
		std::vector<const char *> mount;
		// Which tree the mount should show, and so which one isoinfo is asked for. Joliet is
		// expected where the image has it and Rock Ridge is absent or turned off; "nojoliet" leads
		// back to the primary names.
		bool joliet;
	};
	const image_case cases[] = {
		{ "level1", "genisoimage", {}, {}, false },
		{ "level2", "genisoimage", { "-iso-level", "2" }, {}, false },
		{ "level4", "genisoimage", { "-iso-level", "4" }, {}, false },
		{ "joliet", "genisoimage", { "-J", "-joliet-long" }, {}, true },
		{ "xorriso-joliet", "xorriso", { "-J" }, { "norrip", "" }, true },
		{ "joliet-nojoliet", "genisoimage", { "-J" }, { "nojoliet", "" }, false },
		{ "rr-norrip", "genisoimage", { "-R" }, { "norrip", "" }, false },
		{ "rrj-norrip", "genisoimage", { "-R", "-J" }, { "norrip", "" }, true },
		{ "rrj-norrip-nojoliet", "genisoimage", { "-R", "-J" }, { "norrip", "", "nojoliet", "" }, false },
	};
	for (const image_case &c : cases) {
		SCOPED_TRACE(c.name);
		std::string img = make_iso(dir.path, c.name, c.tool, c.opts, src);
		std::map<std::string, std::string> recorded;
		std::set<std::string> want = isoinfo_names(img, c.joliet, &recorded);
		kernel_session k(KERNEL_BIN, { "--md-image", img, "--clock", "virtual" });
		iso_client d(k);
		ASSERT_EQ(d.mount_iso(c.mount), 0) << tail_of(k.console(), 10);
		std::map<std::string, ustat> got;
		ASSERT_EQ(d.walk(ROOT, "", &got), 0) << tail_of(k.console(), 10);
		std::set<std::string> have;
		for (const auto &g : got)
			have.insert(g.first);
		EXPECT_EQ(have, want);
		int files = 0;
		for (const auto &g : got) {
			SCOPED_TRACE(g.first);
			bool isdir = (g.second.st_mode & 0170000) == 0040000;
			// Without Rock Ridge the disc gives no modes or owners, so files and directories alike
			// get 0555, and even a directory counts one link.
			EXPECT_EQ(g.second.st_mode, (isdir ? 0040000 : 0100000) | 0555);
			EXPECT_EQ(g.second.st_uid, 0u);
			EXPECT_EQ(g.second.st_nlink, 1u);
			// Every extraction starts a process, so only the first twelve files are compared. The
			// map is sorted, which makes them the same twelve in each run.
			if (!isdir && files++ < 12 && recorded.count(g.first)) {
				std::string bytes;
				ASSERT_EQ(d.read_all(ROOT + g.first, &bytes), 0);
				EXPECT_TRUE(bytes == isoinfo_extract(img, recorded[g.first], c.joliet)) << bytes.size();
			}
		}
		uint32_t namemax = 0;
		ASSERT_EQ(pathconf_of(d, ROOT, SYS__PC_NAME_MAX, &namemax), 0);
		// The limit without Rock Ridge, for Joliet images too; a Rock Ridge mount answers 255, as
		// the next test checks.
		EXPECT_EQ(namemax, 37u);
		std::string bytes;
		EXPECT_EQ(d.read_all(ROOT + "/nothere", &bytes), SYS_ENOENT);
	}
}

// Forced owners, the names' limit, the start block of a file, and the
// refusal of an owner that is no number.
TEST(Cd9660, MountOptionsOwnersAndStartBlock)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	make_tree(src);
	std::string img = make_iso(dir.path, "rr", "genisoimage", { "-R" }, src);
	std::vector<uint8_t> bytes = slurp(img);
	const iso_volume_descriptor *pvd = descriptor(bytes, 1);
	ASSERT_NE(pvd, nullptr);
	// The record is looked up under its primary name, while the mounted image shows the same file
	// as Block.bin through Rock Ridge.
	size_t rec = record_named(bytes, root_of(pvd), "BLOCK.BIN;1");
	uint32_t extent = isonum_733(((const iso_directory_record *)&bytes[rec])->extent);
	{
		kernel_session k(KERNEL_BIN, { "--md-image", img, "--clock", "virtual" });
		iso_client d(k);
		// The refused mount comes first in the same session, so the good one after it also shows
		// that the failure left the device free to be mounted.
		EXPECT_NE(d.mount_iso({ "uid", "abc" }), 0);
		ASSERT_EQ(d.mount_iso({ "uid", "1234", "gid", "99" }), 0) << tail_of(k.console(), 10);
		std::map<std::string, ustat> got;
		ASSERT_EQ(d.walk(ROOT, "", &got), 0);
		ASSERT_FALSE(got.empty());
		for (const auto &g : got) {
			EXPECT_EQ(g.second.st_uid, 1234u) << g.first;
			EXPECT_EQ(g.second.st_gid, 99u) << g.first;
		}
		// Rock Ridge modes stay.
		struct stat hs;
		ASSERT_EQ(::lstat((src + "/one").c_str(), &hs), 0);
		EXPECT_EQ(got["/one"].st_mode, (uint16_t)hs.st_mode);
		uint32_t namemax = 0;
		ASSERT_EQ(pathconf_of(d, ROOT, SYS__PC_NAME_MAX, &namemax), 0);
		EXPECT_EQ(namemax, 255u);
		uint32_t fd;
		ASSERT_EQ(d.open(ROOT + "/Block.bin", &fd), 0);
		// Starts at -1 so that an answer the kernel did not write cannot pass for a block number.
		int32_t lba = -1;
		libsyscall::result r = d.c.call(CALL_ioctl, { arg::value_of(fd), arg::value_of(FIOGETLBA_REQ), arg::out(&lba, 4) });
		EXPECT_EQ(r.error, 0);
		EXPECT_EQ((uint32_t)lba, extent);
		d.close(fd);
		std::string content;
		ASSERT_EQ(d.read_all(ROOT + "/Block.bin", &content), 0);
		// The block the ioctl named is also where the bytes are: in the image the file starts at
		// extent * 2048 and fills exactly one block.
		EXPECT_TRUE(content == std::string((const char *)&bytes[(size_t)extent * 2048], 2048));
	}
}

// A read-only file system for its whole life: a read-write mount comes
// out read-only, and every change answers EROFS.
TEST(Cd9660, NothingIsWritten)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	make_tree(src);
	std::string img = make_iso(dir.path, "rr", "genisoimage", { "-R", "-J" }, src);
	std::vector<uint8_t> before = slurp(img);
	kernel_session k(KERNEL_BIN, { "--md-image", img, "--clock", "virtual" });
	iso_client d(k);
	// Refused read-write, the mount code takes it read-only.
	ASSERT_EQ(d.mount_iso({}, 0), 0) << tail_of(k.console(), 10);
	ustatfs sf = {};
	ASSERT_EQ(d.statfs(ROOT, &sf), 0);
	// The mount asked for flags 0, so this bit was added on the kernel's side.
	EXPECT_NE(sf.f_flags & MNT_RDONLY, 0u);
	uint32_t fd = 0;
	EXPECT_EQ(d.open_flags(ROOT + "/one", SYS_O_WRONLY, 0, &fd), SYS_EROFS);
	// Opening a directory for writing is refused as such before the read-only state counts, hence
	// EISDIR among the EROFS answers.
	EXPECT_EQ(d.open_flags(ROOT + "/Sub", SYS_O_RDWR, 0, &fd), SYS_EISDIR);
	EXPECT_EQ(d.open_flags(ROOT + "/new", SYS_O_WRONLY | SYS_O_CREAT, 0644, &fd), SYS_EROFS);
	EXPECT_EQ(pcall1(d, CALL_mkdir, ROOT + "/newdir", 0755), SYS_EROFS);
	EXPECT_EQ(pcall1(d, CALL_mkfifo, ROOT + "/newfifo", 0644), SYS_EROFS);
	EXPECT_EQ(pcall1(d, CALL_unlink, ROOT + "/one"), SYS_EROFS);
	EXPECT_EQ(pcall1(d, CALL_rmdir, ROOT + "/Sub/Deeper"), SYS_EROFS);
	EXPECT_EQ(pcall1(d, CALL_chmod, ROOT + "/one", 0644), SYS_EROFS);
	EXPECT_EQ(pcall1(d, CALL_chown, ROOT + "/one", 1, 1), SYS_EROFS);
	EXPECT_EQ(d.c.call(CALL_truncate, { ufs_client::path_arg(ROOT + "/one"), arg::value_of(0), arg::value_of(0),
					      arg::value_of(0) }).error,
	    SYS_EROFS);
	EXPECT_EQ(pcall(d, CALL_rename, ROOT + "/one", ROOT + "/two"), SYS_EROFS);
	EXPECT_EQ(pcall(d, CALL_link, ROOT + "/one", ROOT + "/two"), SYS_EROFS);
	EXPECT_EQ(pcall(d, CALL_symlink, "one", ROOT + "/two"), SYS_EROFS);
	EXPECT_EQ(pcall1(d, CALL_utimes, ROOT + "/one"), SYS_EROFS);
	// A read after all the refusals shows that they left the mount usable.
	std::string bytes;
	ASSERT_EQ(d.read_all(ROOT + "/Sub/several.dat", &bytes), 0);
	EXPECT_TRUE(bytes == slurp_bytes(src + "/Sub/several.dat"));
	// The kernel is stopped before the image is read again, so no write can still be on its way
	// when the bytes are compared.
	k.stop();
	EXPECT_TRUE(slurp(img) == before);
}

// Versions, dates and Joliet characters, patched into made images.
TEST(Cd9660, VersionsDatesAndJolietCharacters)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	fs::create_directories(src);
	// The two files differ in size and have names of one length, so one can be renamed in place to
	// a version of the other.
	write_file(src + "/AAA.TXT", 100, 1);
	write_file(src + "/AAB.TXT", 200, 2);
	for (int i = 0; i < 4; i++)
		write_file(src + "/D" + std::to_string(i) + ".TXT", 10, 3);
	write_file(src + "/Hello.txt", 5, 4);
	std::string img = make_iso(dir.path, "plain", "genisoimage", { "-J" }, src);
	std::vector<uint8_t> b = slurp(img);
	const iso_volume_descriptor *pvd = descriptor(b, 1), *svd = descriptor(b, 2);
	ASSERT_NE(pvd, nullptr);
	ASSERT_NE(svd, nullptr);
	// FOO.;1 and FOO.;2: one name, the last version's bytes.
	iso_directory_record *second = (iso_directory_record *)&b[record_named(b, root_of(pvd), "AAB.TXT;1")];
	// Both identifiers are nine bytes, so the record keeps its length, and the two stay neighbours
	// in the sorted directory.
	memcpy(second->name, "AAA.TXT;2", 9);
	// The same date four times: GMT, 16 quarters west, an offset out of
	// range, and a year before 1970.
	for (int i = 0; i < 4; i++) {
		iso_directory_record *r =
		    (iso_directory_record *)&b[record_named(b, root_of(pvd), "D" + std::to_string(i) + ".TXT;1")];
		// The date is years since 1900, month, day, hour, minute, second, and the zone in quarters
		// of an hour east of GMT; 120 is 2020.
		const uint8_t date[7] = { 120, 6, 15, 12, 30, 45, 0 };
		memcpy(r->date, date, 7);
		// 0xf0 is -16 as a signed byte: 16 quarters, four hours west, so 12:30:45 there is 14400
		// seconds later in GMT. The 60 below is beyond any zone and is expected to count as 0;
		// year 69 is 1969 and is expected to read as time 0.
		if (i == 1)
			r->date[6] = 0xf0;
		if (i == 2)
			r->date[6] = 60;
		if (i == 3)
			r->date[0] = 69;
	}
	// A Joliet character with a high byte shows as "?".
	for (const rec_at &r : records(b, isonum_733(root_of(svd)->extent), isonum_733(root_of(svd)->size)))
		if (r.name.size() > 2 && r.name[1] == 'H') {
			// Joliet characters are two bytes, high byte first, so the 'H' found at name[1] is the
			// low byte and offset 33, the first byte of the name, is the high one. 0x0048 becomes
			// 0x1248.
			b[r.off + 33] = 0x12;
		}
	std::string patched = dir.path + "/patched.iso";
	spit(patched, b);
	kernel_session k(KERNEL_BIN, { "--md-image", patched, "--clock", "virtual" });
	iso_client d(k);
	// The renamed record and the dates are in the primary tree, which is hidden while Joliet is in
	// use. The second session mounts the same image without this option to see the Joliet patch.
	ASSERT_EQ(d.mount_iso({ "nojoliet", "" }), 0) << tail_of(k.console(), 10);
	std::map<std::string, uint32_t> names;
	ASSERT_EQ(d.list(ROOT, &names), 0);
	EXPECT_EQ(names.count("aaa.txt"), 1u);
	EXPECT_EQ(names.count("aab.txt"), 0u);
	std::string bytes;
	// A name without a version means the last one, here version 2 with the bytes of AAB.TXT. A
	// version given in the name picks that file, in either case, and one that is not there is
	// ENOENT.
	ASSERT_EQ(d.read_all(ROOT + "/aaa.txt", &bytes), 0);
	EXPECT_TRUE(bytes == slurp_bytes(src + "/AAB.TXT"));
	ASSERT_EQ(d.read_all(ROOT + "/aaa.txt;1", &bytes), 0);
	EXPECT_TRUE(bytes == slurp_bytes(src + "/AAA.TXT"));
	ASSERT_EQ(d.read_all(ROOT + "/AAA.TXT;2", &bytes), 0);
	EXPECT_TRUE(bytes == slurp_bytes(src + "/AAB.TXT"));
	EXPECT_EQ(d.read_all(ROOT + "/aaa.txt;3", &bytes), SYS_ENOENT);
	const int32_t noon = 1592224245;  // 2020-06-15 12:30:45 GMT
	const int32_t want[4] = { noon, noon + 4 * 3600, noon, 0 };
	for (int i = 0; i < 4; i++) {
		ustat st = {};
		ASSERT_EQ(d.lstat(ROOT + "/d" + std::to_string(i) + ".txt", &st), 0);
		EXPECT_EQ(st.st_mtim.tv_sec, want[i]) << i;
		EXPECT_EQ(st.st_atim.tv_sec, want[i]) << i;
	}
	// The first kernel is stopped before a second one starts on the same image.
	k.stop();
	kernel_session k2(KERNEL_BIN, { "--md-image", patched, "--clock", "virtual" });
	iso_client j(k2);
	ASSERT_EQ(j.mount_iso(), 0) << tail_of(k2.console(), 10);
	names.clear();
	ASSERT_EQ(j.list(ROOT, &names), 0);
	EXPECT_EQ(names.count("?ello.txt"), 1u);
	EXPECT_EQ(names.count("Hello.txt"), 0u);
	// The Joliet tree has records of its own, so the rename in the primary tree does not reach it,
	// and its names keep their capitals.
	EXPECT_EQ(names.count("AAA.TXT"), 1u);
}

// Damage an image may carry: each answers an error, or the field is let
// go, and the kernel goes on answering.
TEST(Cd9660, DamagedImagesAnswerErrors)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	make_tree(src);
	std::string img = make_iso(dir.path, "rr", "genisoimage", { "-R" }, src);
	const std::vector<uint8_t> base = slurp(img);
	const iso_volume_descriptor *pvd0 = descriptor(base, 1);
	ASSERT_NE(pvd0, nullptr);
	// Kept as an offset, not a pointer, because each case patches a fresh copy of the image; the
	// pvd helper turns it back into a pointer into that copy. The record offsets below serve the
	// same way.
	const size_t pvd_off = (size_t)((const uint8_t *)pvd0 - base.data());
	const iso_directory_record *root0 = root_of(pvd0);
	const size_t one = record_named(base, root0, "ONE.;1");
	const size_t sub = record_named(base, root0, "SUB");
	const size_t sym = record_named(base, root0, "SHORT.SYM;1");
	const uint32_t root_extent = isonum_733(root0->extent);
	struct damage {
		const char *name;
		// Edits the copy made for this case before the kernel sees it.
		std::function<void(std::vector<uint8_t> &)> patch;
		// A positive value or 0 must match exactly, and -2 takes whatever the mount answers.
		int mount_error;  // -1: any error
		// Called only when the mount succeeded; null where nothing more is to be checked.
		std::function<void(iso_client &)> check;
	};
	auto pvd = [&](std::vector<uint8_t> &b) { return (iso_volume_descriptor *)&b[pvd_off]; };
	const damage cases[] = {
		{ "no standard identifier", [&](std::vector<uint8_t> &b) { memcpy(pvd(b)->id, "CD002", 5); }, SYS_EINVAL, nullptr },
		{ "no primary descriptor", [&](std::vector<uint8_t> &b) { pvd(b)->type[0] = 3; }, SYS_EINVAL, nullptr },
		{ "block size not a power of two", [&](std::vector<uint8_t> &b) { pvd(b)->logical_block_size[0] = 0xe8; pvd(b)->logical_block_size[1] = 0x03; }, SYS_EINVAL, nullptr },
		{ "block size 0", [&](std::vector<uint8_t> &b) { pvd(b)->logical_block_size[0] = 0; pvd(b)->logical_block_size[1] = 0; }, SYS_EINVAL, nullptr },
		{ "block size larger than the sectors", [&](std::vector<uint8_t> &b) { pvd(b)->logical_block_size[0] = 0; pvd(b)->logical_block_size[1] = 0x80; }, -2, nullptr },
		{ "root beyond the medium", [&](std::vector<uint8_t> &b) { put733(pvd(b)->root_directory_record + 2, 0x7fffff); }, -1, nullptr },
		{ "record shorter than its header",
		    [&](std::vector<uint8_t> &b) { b[one] = 20; }, 0,
		    [&](iso_client &d) {
			    // A length of 20 is below the 33-byte header. Listing has to report it, while a
			    // lookup of the name merely finds nothing; Block.bin comes before the bad record
			    // and is still found.
			    std::map<std::string, uint32_t> names;
			    EXPECT_EQ(d.list(ROOT, &names), SYS_EINVAL);
			    ustat st = {};
			    EXPECT_EQ(d.lstat(ROOT + "/one", &st), SYS_ENOENT);
			    EXPECT_EQ(d.lstat(ROOT + "/Block.bin", &st), 0);
		    } },
		{ "record past its block",
		    [&](std::vector<uint8_t> &b) { b[one] = 255; }, 0,
		    [&](iso_client &d) {
			    std::map<std::string, uint32_t> names;
			    ustat st = {};
			    // Whether 255 bytes run out of the block depends on where the record lies, so both
			    // answers are accepted for the listing.
			    int e = d.list(ROOT, &names);
			    EXPECT_TRUE(e == 0 || e == SYS_EINVAL) << e;
			    EXPECT_EQ(d.lstat(ROOT + "/Block.bin", &st), 0);
		    } },
		{ "name past its record",
		    [&](std::vector<uint8_t> &b) { b[one + 32] = 200; }, 0,
		    [&](iso_client &d) {
			    // Byte 32 of a record is the length of the name; 200 reaches past the end of this
			    // one.
			    std::map<std::string, uint32_t> names;
			    EXPECT_EQ(d.list(ROOT, &names), SYS_EINVAL);
			    ustat st = {};
			    EXPECT_EQ(d.lstat(ROOT + "/one", &st), SYS_ENOENT);
		    } },
		{ "name entry past its record",
		    [&](std::vector<uint8_t> &b) { b[susp_find(b, one, "NM") + 2] = 250; }, 0,
		    [&](iso_client &d) {
			    // The broken entry held the Rock Ridge name. It is dropped and the file appears
			    // under its recorded identifier, version included, while the rest of the directory
			    // lists as before.
			    std::map<std::string, uint32_t> names;
			    ASSERT_EQ(d.list(ROOT, &names), 0);
			    EXPECT_EQ(names.count("ONE.;1"), 1u);
			    EXPECT_EQ(names.count("one"), 0u);
		    } },
		{ "continuation area that loops",
		    [&](std::vector<uint8_t> &b) {
			    size_t px = susp_find(b, one, "PX");
			    ASSERT_NE(px, 0u);
			    // The space of the PX entry is reused: 28 bytes for the CE entry and at least 8
			    // for the filler, so the entries behind it stay where they were.
			    ASSERT_GE(b[px + 2], 36);
			    size_t len = b[px + 2];
			    // CE naming its own bytes, then filler to PX's length.
			    uint8_t *ce = &b[px];
			    ce[0] = 'C', ce[1] = 'E', ce[2] = 28, ce[3] = 1;
			    // A CE entry names a block, an offset in it and a length. These name the entry
			    // itself: with px at 61500 that is block 30, offset 60, and following it leads
			    // back to the same bytes.
			    put733(ce + 4, (uint32_t)(px / 2048));
			    put733(ce + 12, (uint32_t)(px % 2048));
			    put733(ce + 20, 28);
			    ce[28] = 'Z', ce[29] = 'Z', ce[30] = (uint8_t)(len - 28), ce[31] = 1;
		    }, 0,
		    [&](iso_client &d) {
			    ustat st = {};
			    // The lookup must come to an end instead of following the loop. The mode was in
			    // the overwritten PX entry, so the file falls back to the 0555 of a plain volume.
			    ASSERT_EQ(d.lstat(ROOT + "/one", &st), 0);
			    EXPECT_EQ(st.st_mode, 0100555);
		    } },
		{ "link component past its entry",
		    [&](std::vector<uint8_t> &b) {
			    size_t sl = susp_find(b, sym, "SL");
			    ASSERT_NE(sl, 0u);
			    // In an SL entry the first component starts at byte 5 with its flags, and byte 6
			    // is its length; 250 reaches past the entry.
			    b[sl + 6] = 250;
		    }, 0,
		    [&](iso_client &d) {
			    std::string t;
			    EXPECT_EQ(d.readlink(ROOT + "/short.sym", &t), SYS_EINVAL);
		    } },
		{ "directory beyond the medium",
		    [&](std::vector<uint8_t> &b) { put733(&b[sub + 2], 0x7fffff); }, 0,
		    [&](iso_client &d) {
			    std::map<std::string, uint32_t> names;
			    // The damage stays with Sub: the mount succeeds and the root still lists.
			    EXPECT_NE(d.list(ROOT + "/Sub", &names), 0);
			    EXPECT_EQ(d.list(ROOT, &names), 0);
		    } },
		{ "directory that is its own ancestor",
		    [&](std::vector<uint8_t> &b) { put733(&b[sub + 2], root_extent); }, 0,
		    [&](iso_client &d) {
			    // With Sub's extent set to the root's, every further "/Sub" arrives at the root
			    // again, so four of them must give the root's file number and files of the root
			    // are reached through them.
			    ustat r = {}, s = {};
			    ASSERT_EQ(d.lstat(ROOT, &r), 0);
			    ASSERT_EQ(d.lstat(ROOT + "/Sub/Sub/Sub/Sub", &s), 0);
			    EXPECT_EQ(r.st_ino, s.st_ino);
			    std::string bytes;
			    EXPECT_EQ(d.read_all(ROOT + "/Sub/Sub/one", &bytes), 0);
		    } },
	};
	for (const damage &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<uint8_t> b = base;
		c.patch(b);
		// One path serves all cases and is overwritten each time; the kernel of the case before is
		// gone by then, as it lives only for one round of the loop.
		std::string path = dir.path + "/damaged.iso";
		spit(path, b);
		kernel_session k(KERNEL_BIN, { "--md-image", path, "--clock", "virtual" });
		iso_client d(k);
		int error = d.mount_iso();
		if (c.mount_error == -1)
			EXPECT_NE(error, 0);
		else if (c.mount_error == -2)
			EXPECT_GE(error, 0);  // whatever it finds there, answered
		else
			EXPECT_EQ(error, c.mount_error) << tail_of(k.console(), 10);
		// Cases that must fail to mount carry no check, and an empty std::function tests false.
		if (error == 0 && c.check)
			c.check(d);
		// Still answering, and no stop on the console.
		ustat st = {};
		EXPECT_EQ(d.lstat("/", &st), 0);
		EXPECT_EQ(k.console().find("panic"), std::string::npos) << tail_of(k.console(), 20);
	}
}

// A High Sierra volume, made from a plain one: its descriptor and records
// in their older places. Rock Ridge and Joliet are not looked for; the
// names, the bytes and the dates (no zone byte) are the ISO volume's.
TEST(Cd9660, AHighSierraVolumeIgnoresRockRidgeAndJoliet)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	fs::create_directories(src + "/Sub");
	write_file(src + "/first.txt", 3000, 1);
	write_file(src + "/Sub/second.bin", 5000, 2);
	struct timespec ts[2] = { { 1600000000, 0 }, { 1600000000, 0 } };
	ASSERT_EQ(utimensat(AT_FDCWD, (src + "/first.txt").c_str(), ts, 0), 0);
	std::string img = make_iso(dir.path, "rrj", "genisoimage", { "-R", "-J" }, src);
	std::vector<uint8_t> b = slurp(img);
	// Every record of the primary tree: flags one byte down, the zone byte
	// gone with it.
	const iso_volume_descriptor *pvd = descriptor(b, 1);
	ASSERT_NE(pvd, nullptr);
	// Directories still to convert, as extent and size, beginning with the root; the
	// subdirectories found on the way are added.
	std::vector<std::pair<uint32_t, uint32_t>> dirs = { { isonum_733(root_of(pvd)->extent), isonum_733(root_of(pvd)->size) } };
	// A directory must be converted only once: a second pass would copy the flags already cleared
	// to 0 over the ones just moved.
	std::set<uint32_t> seen;
	while (!dirs.empty()) {
		auto [ext, size] = dirs.back();
		dirs.pop_back();
		if (!seen.insert(ext).second)
			continue;
		for (const rec_at &r : records(b, ext, size)) {
			iso_directory_record *rec = (iso_directory_record *)&b[r.off];
			// Read before either byte is written, since the old place is cleared below and the
			// directory bit is needed after that.
			uint8_t flags = rec->flags[0];
			rec->date[ISO_HS_FLAGS] = flags;
			rec->flags[0] = 0;
			// Bit 2 marks a directory. The records named 0 and 1, the directory itself and its
			// parent, are converted like the others but not followed.
			if ((flags & 2) && !(r.name.size() == 1 && (r.name[0] == 0 || r.name[0] == 1)))
				dirs.push_back({ isonum_733(rec->extent), isonum_733(rec->size) });
		}
	}
	// The descriptors: type at 8, "CDROM" at 9, the fields further on.
	for (int s = 16; s < 100; s++) {
		uint8_t *d = &b[(size_t)s * 2048];
		if (memcmp(d + 1, "CD001", 5) != 0)
			break;
		// The new descriptor goes into the same sector, so the fields are taken from a copy, and
		// whatever is not set stays 0.
		std::vector<uint8_t> iso(d, d + 2048), hs(2048, 0);
		iso_sierra_descriptor *h = (iso_sierra_descriptor *)hs.data();
		const iso_volume_descriptor *v = (const iso_volume_descriptor *)iso.data();
		h->type[0] = v->type[0];
		memcpy(h->id, "CDROM", 5);
		h->version[0] = 1;
		memcpy(h->volume_space_size, v->volume_space_size, 8);
		memcpy(h->logical_block_size, v->logical_block_size, 4);
		memcpy(h->root_directory_record, v->root_directory_record, 34);
		// The root's record inside the descriptor is a copy that the walk over the directories did
		// not reach, so its flags are moved here.
		iso_directory_record *rr = (iso_directory_record *)h->root_directory_record;
		rr->date[ISO_HS_FLAGS] = rr->flags[0];
		rr->flags[0] = 0;
		memcpy(d, hs.data(), 2048);
		// The terminator is converted as well before the loop ends, so the whole set carries the
		// older identifier.
		if (v->type[0] == 255)
			break;
	}
	std::string patched = dir.path + "/hs.iso";
	spit(patched, b);
	kernel_session k(KERNEL_BIN, { "--md-image", patched, "--clock", "virtual" });
	iso_client d(k);
	ASSERT_EQ(d.mount_iso(), 0) << tail_of(k.console(), 10);
	std::map<std::string, ustat> got;
	ASSERT_EQ(d.walk(ROOT, "", &got), 0) << tail_of(k.console(), 10);
	std::set<std::string> have;
	for (const auto &g : got)
		have.insert(g.first);
	// "/sub" in small letters is the primary name; with Rock Ridge or Joliet in use it would be
	// "/Sub".
	EXPECT_EQ(have, (std::set<std::string>{ "/first.txt", "/sub", "/sub/second.bin" }));
	EXPECT_EQ(got["/sub"].st_mode, 0040555);
	EXPECT_EQ(got["/first.txt"].st_mode, 0100555);
	std::string bytes;
	ASSERT_EQ(d.read_all(ROOT + "/sub/second.bin", &bytes), 0);
	EXPECT_TRUE(bytes == slurp_bytes(src + "/Sub/second.bin"));
	// genisoimage records local time with its zone; without the zone byte
	// the time reads as GMT.
	struct stat hs;
	ASSERT_EQ(::lstat((src + "/first.txt").c_str(), &hs), 0);
	struct tm lt;
	time_t t = hs.st_mtime;
	localtime_r(&t, &lt);
	// The disc holds the local clock time. One hour east of GMT, tm_gmtoff is 3600, and the time
	// read as GMT comes out 3600 seconds late.
	EXPECT_EQ(got["/first.txt"].st_mtim.tv_sec, (int32_t)(t + lt.tm_gmtoff));
}


// File numbers are byte addresses, which pass 4 GiB on a large volume. A
// directory moved 2^21 blocks (4 GiB) past the root's block has, cut to 32
// bits, the root's number, and its first file that of the root's first
// file: kept whole, each is itself. The volume is a sparse memory disk.
TEST(Cd9660, NumbersPastFourGibibytesStayApart)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	fs::create_directories(src + "/d");
	write_file(src + "/a", 3000, 21);
	write_file(src + "/d/b", 5000, 22);
	std::string img = make_iso(dir.path, "plain", "genisoimage", {}, src);
	std::vector<uint8_t> bytes = slurp(img);
	ASSERT_EQ(bytes.size() % 2048, 0u);
	auto *pvd = (iso_volume_descriptor *)descriptor(bytes, 1);
	ASSERT_NE(pvd, nullptr);
	uint32_t root = isonum_733(root_of(pvd)->extent);
	std::vector<rec_at> in_root = records(bytes, root, isonum_733(root_of(pvd)->size));
	// The directory itself, its parent, the file and the subdirectory, in that order; the indexes
	// below rest on it.
	ASSERT_EQ(in_root.size(), 4u);
	ASSERT_EQ(in_root[2].name, "A.;1");
	ASSERT_EQ(in_root[3].name, "D");
	auto *drec = (iso_directory_record *)&bytes[in_root[3].off];
	uint32_t dext = isonum_733(drec->extent);
	// A copy of the subdirectory's only block, to be written at its new place. The file b keeps
	// its own extent, so its data does not move.
	std::vector<uint8_t> dblock(bytes.begin() + (ptrdiff_t)dext * 2048, bytes.begin() + (ptrdiff_t)(dext + 1) * 2048);
	ASSERT_EQ(records(dblock, 0, 2048).at(2).name, "B.;1");
	ASSERT_EQ(records(dblock, 0, 2048)[2].off, in_root[2].off - (size_t)root * 2048) << "b and a at one place in their blocks";
	// 2^21 blocks of 2048 bytes are 2^32 bytes, so the low 32 bits of the new byte address equal
	// those of the root's.
	const uint32_t moved = (1u << 21) + root;
	put733(drec->extent, moved);
	// The directory's first record names itself and has to agree with the record in its parent.
	put733(((iso_directory_record *)dblock.data())->extent, moved);
	// The volume must reach the moved block, or that extent would lie beyond its end.
	put733(pvd->volume_space_size, moved + 1);

	// The patches above are only in memory: the kernel boots with the image as it was made, and
	// the patched volume goes onto a second disk.
	kernel_session k(KERNEL_BIN, { "--md-image", img, "--clock", "virtual" });
	iso_client d(k);
	ustat st = {};
	ASSERT_TRUE(wait_until(20000, [&] { return d.lstat("/dev/mdctl", &st) == 0; }));
	uint32_t ctl;
	ASSERT_EQ(d.open_flags("/dev/mdctl", SYS_O_RDWR, 0, &ctl), 0);
	md_control_request m = {};
	m.md_type = MD_TYPE_MALLOC;
	// The kernel chooses the unit number and hands it back in md_unit, which is why the request is
	// passed both in and out.
	m.md_options = MDO_AUTOUNIT;
	// Widened before the multiplication, because the product is just over 4 GiB and would wrap in
	// 32 bits.
	m.md_mediasize = (int64_t)(moved + 1) * 2048;
	ASSERT_EQ(d.c.call(CALL_ioctl, { arg::value_of(ctl), arg::value_of(SYS_MD_IOC_ATTACH), arg::inout(&m, sizeof(m)) }).error, 0)
	    << tail_of(k.console(), 10);
	d.close(ctl);
	std::string unit = "/dev/md" + std::to_string(m.md_unit);
	ASSERT_TRUE(wait_until(20000, [&] { return d.lstat(unit, &st) == 0; }));
	uint32_t fd;
	ASSERT_EQ(d.open_flags(unit, SYS_O_RDWR, 0, &fd), 0) << tail_of(k.console(), 10);
	// Written in pieces of 64 KiB, the last one as long as what is left. Between the end of the
	// image and the moved block nothing is written.
	for (size_t at = 0; at < bytes.size(); at += 65536)
		ASSERT_EQ(d.pwrite(fd, std::string((const char *)&bytes[at], std::min<size_t>(65536, bytes.size() - at)), (int64_t)at), 0);
	ASSERT_EQ(d.pwrite(fd, std::string((const char *)dblock.data(), dblock.size()), (int64_t)moved * 2048), 0);
	d.close(fd);
	// mount_iso names /dev/md0, so the new unit is mounted through nmount directly.
	ASSERT_EQ(d.nmount({ "fstype", "cd9660", "fspath", "/", "from", unit.c_str() }, MNT_RDONLY), 0) << tail_of(k.console(), 10);

	std::string got;
	ASSERT_EQ(d.read_all(ROOT + "/a", &got), 0);
	EXPECT_TRUE(got == slurp_bytes(src + "/a"));
	std::map<std::string, uint32_t> names;
	ASSERT_EQ(d.list(ROOT + "/d", &names), 0) << tail_of(k.console(), 10);
	EXPECT_EQ(names.count("b"), 1u) << "the moved directory lists as the root";
	ASSERT_EQ(d.read_all(ROOT + "/d/b", &got), 0) << tail_of(k.console(), 10);
	EXPECT_TRUE(got == slurp_bytes(src + "/d/b")) << "d/b read as a";
	ASSERT_EQ(d.lstat(ROOT + "/d", &st), 0);
	EXPECT_EQ(st.st_mode & 0170000, 0040000u);
	// The root's file must not be found in d, as it would be if the two directories shared a
	// number.
	EXPECT_EQ(d.lstat(ROOT + "/d/a", &st), SYS_ENOENT);
}


// Joliet names through the conversion module: "kiconv" with a local and a
// disc set shows each name in the local set, a character it lacks as "?",
// and looks the local names up; without it a character shows its low
// byte, or "?" when its high byte is not 0. A set the module does not know, or one not given, fails the
// mount.
TEST(Cd9660, JolietNamesConvertToTheLocalSet)
{
	temp_dir dir;
	std::string src = dir.path + "/src";
	fs::create_directories(src);
	const char *names[] = { "caf\xc3\xa9.txt", "\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82.txt",
		"\xe6\x97\xa5\xe6\x9c\xac.txt", "plain.txt" };
	// Each file differs in size and in the last argument, and the index in names is how the cases
	// below refer to a source.
	for (int i = 0; i < 4; i++)
		write_file(src + "/" + names[i], 100 + i, (uint32_t)(30 + i));
	std::string img = dir.path + "/j.iso";
	program_run mk = run_program("/usr/bin/genisoimage",
	    { "-quiet", "-J", "-input-charset", "utf-8", "-o", img, src }, -1, 0, 120000);
	ASSERT_EQ(mk.status, 0) << mk.err;
	struct mount_case {
		const char *what;
		std::vector<const char *> opts;
		// 0 asks for a mount and SYS_EINVAL for that very error; with SYS_ENOENT any error will
		// do, as the loop shows.
		int want;
		// The complete listing. A character that cannot be shown gives one "?", so the name of six
		// such characters appears as six marks before its extension.
		std::set<std::string> names;
		std::map<std::string, int> files;   // a shown name and the source it reads as
	};
	const mount_case cases[] = {
		{ "no conversion", {}, 0,
		    { "caf\xe9.txt", "??????.txt", "??.txt", "plain.txt" }, { { "caf\xe9.txt", 0 }, { "plain.txt", 3 } } },
		{ "UTF-8", { "kiconv", "", "cs_local", "UTF-8", "cs_disk", "UTF-16BE" }, 0,
		    { names[0], names[1], "??.txt", "plain.txt" }, { { names[0], 0 }, { names[1], 1 }, { "plain.txt", 3 } } },
		{ "KOI8-R", { "kiconv", "", "cs_local", "koi8-r", "cs_disk", "UCS-2BE" }, 0,
		    { "caf?.txt", "\xd0\xd2\xc9\xd7\xc5\xd4.txt", "??.txt", "plain.txt" },
		    { { "\xd0\xd2\xc9\xd7\xc5\xd4.txt", 1 }, { "plain.txt", 3 } } },
		{ "a set not known", { "kiconv", "", "cs_local", "EBCDIC", "cs_disk", "UTF-16BE" }, SYS_EINVAL, {}, {} },
		{ "no disc set", { "kiconv", "", "cs_local", "UTF-8" }, SYS_ENOENT, {}, {} },
	};
	for (const mount_case &c : cases) {
		SCOPED_TRACE(c.what);
		kernel_session k(KERNEL_BIN, { "--md-image", img, "--clock", "virtual" });
		iso_client d(k);
		int error = d.mount_iso(c.opts);
		if (c.want != 0) {
			EXPECT_NE(error, 0);
			if (c.want != SYS_ENOENT) {
				EXPECT_EQ(error, c.want);
			}
			continue;
		}
		ASSERT_EQ(error, 0) << tail_of(k.console(), 10);
		std::map<std::string, uint32_t> got;
		ASSERT_EQ(d.list(ROOT, &got), 0);
		std::set<std::string> have;
		for (const auto &g : got)
			if (g.first != "." && g.first != "..")
				have.insert(g.first);
		EXPECT_EQ(have, c.names);
		for (const auto &f : c.files) {
			std::string bytes;
			// Opening by the shown name takes the conversion the other way, from the local set
			// back to the disc's, so this checks the lookup as well as the bytes.
			ASSERT_EQ(d.read_all(ROOT + "/" + f.first, &bytes), 0) << f.first;
			EXPECT_TRUE(bytes == slurp_bytes(src + "/" + names[f.second])) << f.first;
		}
	}
}

} // namespace cd9660_test
