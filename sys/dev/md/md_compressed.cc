// Compressed images: a big-endian header (chunk count, uncompressed
// size), a table of (offset from the image's start, stored size) per
// 64 KiB chunk, and the chunks, raw deflate or, at exactly 64 KiB, stored.
// The index is outside input: every entry is checked against the file
// before any read, and a chunk never decodes past its 64 KiB.
#include "sys/dev/md/md_compressed.h"

#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/inflate.h"
#include "sys/libkern.h"
#include "sys/lockmgr.h"
#include "sys/malloc.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_MD);

extern int md_debug;

namespace {

constexpr uint32_t CMP_CHUNK = 65536;
// With 64 KiB chunks this caps an image at 4 GiB, and the index that md_cmp_init allocates at 512
// KiB, whatever chunk count the header claims.
constexpr uint32_t CMP_MAXCHUNKS = 65536;

struct __attribute__((packed)) md_cmp_header {
	uint32_t nchunks;
	uint32_t usize;
};
static_assert(sizeof(md_cmp_header) == 8);

struct __attribute__((packed)) md_cmp_index {
	uint32_t offset;
	uint32_t size;
};
// The index is read from the file straight into this layout, and the end of the table is computed
// by counting the header as one more entry, so both sizes must stay 8.
static_assert(sizeof(md_cmp_index) == 8);

struct md_cmp_entry {
	off_t offset;    // from the start of the file
	uint32_t size;
};

// The units' decoder runs on static storage, one decode at a time in the
// whole system.
struct md_inflate_state {
	struct inflate gz;
	const u_char *in;
	uint32_t in_len;
	uint32_t in_pos;
	u_char *out;
	uint32_t out_len;
	uint32_t arena_used;
	alignas(16) u_char arena[65536];
	alignas(16) u_char window[GZ_WSIZE];
};
// md_inflate sets this up before a decode and the callbacks below work on it, so it may be touched
// only with md_gz_sx held.
md_inflate_state md_gz;
struct sx md_gz_sx;
SX_SYSINIT(md_gz, &md_gz_sx, "md inflate");

int md_gz_input(void *)
{
	return md_gz.in_pos < md_gz.in_len ? md_gz.in[md_gz.in_pos++] : -1;
}

// Appends one piece of decoded output at out_len. As out_len never passes CMP_CHUNK, the
// subtraction cannot wrap: with 65000 bytes already out, a piece of 536 still fits and one of 537
// ends the decode.
int md_gz_output(void *, u_char *data, u_long len)
{
	// A chunk is at most 64 KiB however much its stream holds.
	if (len > CMP_CHUNK - md_gz.out_len)
		return GZ_BADDATA;
	memcpy(md_gz.out + md_gz.out_len, data, len);
	md_gz.out_len += (uint32_t)len;
	return 0;
}

// Hands out arena from the front, rounding each request up to a multiple of 16 so that the next
// block stays aligned: 20 bytes take 32. A request that no longer fits gets nullptr.
void *md_gz_alloc(void *, size_t size)
{
	size = (size + 15) & ~(size_t)15;
	if (size > sizeof(md_gz.arena) - md_gz.arena_used)
		return nullptr;
	void *p = md_gz.arena + md_gz.arena_used;
	md_gz.arena_used += (uint32_t)size;
	return p;
}

// Single blocks are not given back. The arena is emptied as a whole, and only when the decoder's
// gz_hufts is zero.
void md_gz_release(void *, void *)
{
	if (md_gz.gz.gz_hufts == 0)
		md_gz.arena_used = 0;
}

const struct inflate_tables md_gz_tables = { md_gz_alloc, md_gz_release, nullptr };

} // namespace

// md_cmp_init fills this in stages from zeroed memory, so md_cmp_free can take it after a failure
// at any stage: the pointers not yet set are null, which free ignores. After that the table and
// nchunks are only read, while cached, out and in change under the lock.
struct md_cmp {
	struct lockmgr_lock lock;   // "vncmplk": every read
	int entries;
	uint32_t nchunks;
	struct md_cmp_entry *table;
	int64_t cached;             // chunk in out, -1: none
	u_char *out;
	u_char *in;
};

int md_inflate(const u_char *in, uint32_t len, u_char *out)
{
	sx_xlock(&md_gz_sx);
	md_gz.in = in;
	md_gz.in_len = len;
	md_gz.in_pos = 0;
	md_gz.out = out;
	md_gz.out_len = 0;
	md_gz.arena_used = 0;
	md_gz.gz.gz_input = md_gz_input;
	md_gz.gz.gz_output = md_gz_output;
	md_gz.gz.gz_slide = md_gz.window;
	int error = inflate_run(&md_gz.gz, &md_gz_tables);
	// Only a successful decode gets its tail zeroed. After an error out may hold part of a chunk,
	// which the caller must not use.
	if (error == 0)
		bzero(out + md_gz.out_len, CMP_CHUNK - md_gz.out_len);
	sx_xunlock(&md_gz_sx);
	return error;
}

void md_cmp_free(struct md_cmp *cmp)
{
	lockdestroy(&cmp->lock);
	free(cmp->table, M_MD);
	free(cmp->out, M_MD);
	free(cmp->in, M_MD);
	free(cmp, M_MD);
}

int md_cmp_init(struct md_cmp **cmpp, off_t o, off_t *mediasize, const struct md_cmp_reader *rd)
{
	if (md_debug > 1)
		printf("vninit_compression: offset %jd file_size %jd\n", (intmax_t)o, (intmax_t)*mediasize);
	struct md_cmp *cmp = (struct md_cmp *)malloc(sizeof(*cmp), M_MD, M_WAITOK | M_ZERO);
	lockinit(&cmp->lock, 80, "vncmplk", 0, 0);
	*cmpp = cmp;
	md_cmp_header h;
	if (rd->read(rd->arg, &h.nchunks, sizeof(h.nchunks), o) != 0) {
		printf("vninit_compression: error reading file\n");
		return EINVAL;
	}
	uint32_t n = be32dec(&h.nchunks);
	if (n > CMP_MAXCHUNKS) {
		printf("vninit_compression: too many compressed chunks (maximum of 65536)\n");
		return EINVAL;
	}
	cmp->nchunks = n;
	cmp->cached = -1;
	cmp->out = (u_char *)malloc(CMP_CHUNK, M_MD, M_WAITOK | M_ZERO);
	// An image may have no chunks; one entry is then allocated to avoid a request for zero bytes.
	cmp->table = (struct md_cmp_entry *)malloc(sizeof(*cmp->table) * (n ? n : 1), M_MD, M_WAITOK | M_ZERO);
	if (rd->read(rd->arg, &h.usize, sizeof(h.usize), o + 4) != 0) {
		printf("vninit_compression: error reading uncompressed size\n");
		return EINVAL;
	}
	uint32_t u = be32dec(&h.usize);
	// The product is taken in 64 bits because 65536 chunks of 65536 bytes make 2^32, which would
	// wrap to 0 in 32 bits.
	if ((uint64_t)u > (uint64_t)n * CMP_CHUNK) {
		printf("vninit_compression: stored uncompressed size too large\n");
		return EINVAL;
	}
	md_cmp_index *idx = (md_cmp_index *)malloc(sizeof(*idx) * (n ? n : 1), M_TEMP, M_WAITOK);
	if (n != 0 && rd->read(rd->arg, idx, (uint32_t)(sizeof(*idx) * n), o + (off_t)sizeof(h)) != 0) {
		printf("vninit_compression: error reading blockinfo\n");
		free(idx, M_TEMP);
		return EINVAL;
	}
	off_t end = *mediasize;
	// The header is as long as one entry, hence n + 1: with three chunks, no chunk may start
	// before o + 32.
	off_t table_end = o + (off_t)sizeof(*idx) * ((off_t)n + 1);
	for (uint32_t i = 0; i < n; i++) {
		off_t off = o + (off_t)be32dec(&idx[i].offset);
		uint32_t size = be32dec(&idx[i].size);
		// The order matters: off > end is ruled out before end - off is taken, and comparing size
		// with that difference avoids a sum. The limit of CMP_CHUNK is the length of the buffers
		// that md_cmp_load reads into.
		if (off < table_end || off > end || (off_t)size > end - off || size > CMP_CHUNK) {
			printf("vninit_compression: invalid compression index entry #%d, %d = offset, %d = size, %d = "
			       "filesize\n",
			    (int)i, (int)off, (int)size, (int)end);
			free(idx, M_TEMP);
			return EINVAL;
		}
		cmp->table[i].offset = off;
		cmp->table[i].size = size;
	}
	free(idx, M_TEMP);
	*mediasize = (off_t)u;
	cmp->in = (u_char *)malloc(CMP_CHUNK, M_MD, M_WAITOK | M_ZERO);
	return 0;
}

namespace {

// Chunk k into the output buffer, read (a stored chunk) or decoded.
int md_cmp_load(struct md_cmp *cmp, uint32_t k, uint64_t pos, const struct md_cmp_reader *rd)
{
	const struct md_cmp_entry *e = &cmp->table[k];
	// A stored chunk is read straight into out; a shorter one goes to in first and is decoded from
	// there.
	bool stored = e->size == CMP_CHUNK;
	int error = rd->read(rd->arg, stored ? cmp->out : cmp->in, e->size, e->offset);
	if (error != 0) {
		printf("vn_read_compressed_block: read error = %d; offset = %d, size = %d\n", error, (int)e->offset,
		    (int)e->size);
		return error;
	}
	if (stored)
		return 0;
	int r = md_inflate(cmp->in, e->size, cmp->out);
	if (r != 0) {
		const u_char *b = cmp->in;
		// The buffer is 64 KiB, so six bytes can be printed even when the stream is shorter; the
		// surplus is whatever the buffer held before.
		printf("vn_read_compressed: inflate of bytepos %d, offset in file = %d, error %d, {bytes: 0x%02x 0x%02x "
		       "0x%02x 0x%02x 0x%02x 0x%02x }\n",
		    (int)pos, (int)e->offset, r, b[0], b[1], b[2], b[3], b[4], b[5]);
		return EIO;
	}
	return 0;
}

} // namespace

// The lock is held for the whole loop because out is shared by all readers. A request that crosses
// a chunk boundary is split: 10 bytes at 65530 take 6 from the end of chunk 0 and 4 from the start
// of chunk 1. On an error, pieces copied earlier remain in dst.
int md_cmp_read(struct md_cmp *cmp, bool read, void *dst, uint64_t pos, uint64_t left, const struct md_cmp_reader *rd)
{
	if (md_debug > 1)
		printf("vn_read_compressed_block: bytepos %zd readamt %zd\n", (ssize_t)pos, (ssize_t)left);
	lockmgr(&cmp->lock, LK_EXCLUSIVE, nullptr, curthread);
	cmp->entries++;
	int error = read ? 0 : EPERM;
	char *p = (char *)dst;
	while (error == 0 && left > 0) {
		uint64_t k = pos / CMP_CHUNK;
		if (k >= cmp->nchunks) {
			printf("vn_read_compressed_block: invalid block index %d\n", (int)k);
			error = EINVAL;
		} else if ((int64_t)k != cmp->cached) {
			error = md_cmp_load(cmp, (uint32_t)k, pos, rd);
		}
		if (error != 0) {
			// A failed load may already have overwritten out, so the chunk it held before can no
			// longer be served from it.
			cmp->cached = -1;
			break;
		}
		uint64_t n = CMP_CHUNK - pos % CMP_CHUNK;
		if (n > left)
			n = left;
		memcpy(p, cmp->out + pos % CMP_CHUNK, n);
		cmp->cached = (int64_t)k;
		pos += n;
		p += n;
		left -= n;
	}
	cmp->entries--;
	lockmgr(&cmp->lock, LK_RELEASE, nullptr, curthread);
	return error;
}
