#ifndef _SYS_DEV_MD_MD_COMPRESSED_H_
#define _SYS_DEV_MD_MD_COMPRESSED_H_

// Compressed images of file-backed memory disks: 64 KiB chunks, each raw
// deflate or stored, behind a big-endian index.
#include "sys/types.h"

struct md_cmp;

// Where the image's bytes come from: the whole of len bytes at off of the
// file, or an error.
struct md_cmp_reader {
	int (*read)(void *arg, void *buf, uint32_t len, off_t off);
	void *arg;
};

// Reads and checks the index of the image at offset of a file of
// *mediasize bytes; *mediasize becomes the uncompressed size. The state is
// left in *cmpp even on failure (EINVAL), for md_cmp_free.
int md_cmp_init(struct md_cmp **cmpp, off_t offset, off_t *mediasize, const struct md_cmp_reader *rd);
// len bytes at pos into dst, chunk by chunk, keeping the last chunk. EPERM
// for anything but a read.
int md_cmp_read(struct md_cmp *cmp, bool read, void *dst, uint64_t pos, uint64_t len, const struct md_cmp_reader *rd);
void md_cmp_free(struct md_cmp *cmp);

// Decodes the raw deflate stream of len bytes at in into the 64 KiB at
// out on the units' static storage (what it leaves reads as zeros); the
// decoder's result.
int md_inflate(const u_char *in, uint32_t len, u_char *out);

#endif
