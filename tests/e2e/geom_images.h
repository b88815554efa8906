// Disk images for the storage tests on build/kernel: cut by sfdisk, a BSD
// label from the test's own writer, the kernel's conftxt and partx's view
// of the file.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sys/sys/disklabel.h"
#include "sys/sys/endian.h"
#include "tests/e2e/kernel_process.h"

// The test's own label, from the label's layout.
inline std::string label_bytes(const std::vector<partition> &parts, uint32_t secperunit)
{
	// Value-initialising the label makes every field not set below read as 0, the checksum field
	// among them, which has to be 0 while the sum is taken.
	disklabel dl = {};
	dl.d_magic = DISKMAGIC;
	dl.d_magic2 = DISKMAGIC;
	dl.d_secsize = 512;
	dl.d_nsectors = 63;
	dl.d_ntracks = 16;
	dl.d_secpercyl = 63 * 16;
	// The division drops a partial cylinder: 20480 sectors give 20 cylinders of 1008, while
	// d_secperunit keeps the full 20480.
	dl.d_ncylinders = secperunit / (63 * 16);
	dl.d_secperunit = secperunit;
	dl.d_rpm = 3600;
	dl.d_interleave = 1;
	dl.d_bbsize = BBSIZE;
	dl.d_sbsize = 0;
	dl.d_npartitions = (uint16_t)parts.size();
	for (size_t i = 0; i < parts.size() && i < MAXPARTITIONS; i++)
		dl.d_partitions[i] = parts[i];
	uint8_t b[sizeof(disklabel)];
	memcpy(b, &dl, sizeof(b));
	// The checksum is the XOR of the label's little-endian 16-bit words, over a length that
	// depends on the partition count. Stored at byte 136, it brings the XOR over the same range to
	// 0.
	uint16_t sum = 0;
	for (int i = 0; i < disklabel_sum_bytes(dl.d_npartitions); i += 2)
		sum ^= le16dec(b + i);
	le16enc(b + 136, sum);
	return std::string((char *)b, sizeof(b));
}

inline void put_bytes(const std::string &img, uint64_t at, const void *p, size_t n)
{
	// Mode r+b changes bytes in place; a truncating mode would lose the rest of the image.
	// ASSERT_NE returns from this helper only, so the calling test goes on.
	FILE *f = fopen(img.c_str(), "r+b");
	ASSERT_NE(f, nullptr);
	fseek(f, (long)at, SEEK_SET);
	fwrite(p, 1, n, f);
	fclose(f);
}

inline void put_label(const std::string &img, uint64_t at, const std::vector<partition> &parts, uint32_t secperunit)
{
	std::string b = label_bytes(parts, secperunit);
	put_bytes(img, at, b.data(), b.size());
}

inline std::string make_image(const std::string &dir, const char *name, uint64_t bytes, const std::string &script)
{
	std::string img = dir + "/" + name;
	FILE *f = fopen(img.c_str(), "wb");
	fclose(f);
	// The emptied file grows to its full size reading as zeros, so no older table is in it when
	// sfdisk runs.
	EXPECT_EQ(truncate(img.c_str(), (off_t)bytes), 0);
	std::string sfd = dir + "/" + name + ".sfdisk";
	f = fopen(sfd.c_str(), "w");
	fputs(script.c_str(), f);
	fclose(f);
	program_run r = run_program("/bin/sh", { "-c", "sfdisk -q '" + img + "' < '" + sfd + "'" });
	EXPECT_EQ(r.status, 0) << r.err;
	return img;
}

// Provider name -> (depth, class, size, offset) from kern.geom.conftxt.
struct txt_entry {
	int depth;
	std::string cls;
	uint64_t size;
	uint64_t offset;
	int type;
};

inline std::map<std::string, txt_entry> parse_conftxt(const std::string &text)
{
	std::map<std::string, txt_entry> m;
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line)) {
		std::istringstream l(line);
		txt_entry e{};
		std::string name;
		uint32_t secsize;
		e.type = -1;
		// Five fixed words come first, then pairs of key and value. "1 PART da0s1 1048576 512 i 1
		// o 32256 ty 165" gives depth 1, offset 32256 and type 165; the type stays -1 without a
		// "ty". Lines lacking the five words are skipped.
		if (!(l >> e.depth >> e.cls >> name >> e.size >> secsize))
			continue;
		std::string key;
		while (l >> key) {
			if (key == "o")
				l >> e.offset;
			else if (key == "ty")
				l >> e.type;
			else {
				// The value of an unused key is read too, or it would be taken for the next key.
				std::string v;
				l >> v;
			}
		}
		m[name] = e;
	}
	return m;
}

struct geom_kernel {
	kernel_session k;
	explicit geom_kernel(const std::vector<std::string> &images, const char *kernel = KERNEL_BIN) : k(kernel, images) {}
	std::string sysctl(const std::string &name)
	{
		program_run r = run_program(BUILD_DIR "/tools/sysctl", { "--socket", k.sock, "-n", name });
		return r.out;
	}
	// The text once every name in want is listed.
	std::string conftxt_with(const std::vector<std::string> &want)
	{
		std::string t;
		// Each round fetches the text anew. The spaces around a name keep "da0" from matching
		// "da0s1". After 20 s the last text is returned even if names are missing, so the caller
		// still has to check it.
		wait_until(20000, [&] {
			t = sysctl("kern.geom.conftxt");
			for (const std::string &w : want)
				if (t.find(" " + w + " ") == std::string::npos)
					return false;
			return true;
		});
		return t;
	}
};

// partx's view of the file: number -> (start, sectors).
inline std::map<int, std::pair<uint64_t, uint64_t>> partx_of(const std::string &img)
{
	program_run r = run_program("/usr/bin/partx", { "-s", "-g", "-o", "NR,START,SECTORS", img });
	EXPECT_EQ(r.status, 0) << r.err;
	std::map<int, std::pair<uint64_t, uint64_t>> m;
	std::istringstream in(r.out);
	int nr;
	uint64_t start, sectors;
	while (in >> nr >> start >> sectors)
		m[nr] = { start, sectors };
	return m;
}

