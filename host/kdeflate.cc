// The kernel's raw deflate (sys/sys/kdeflate.h) on zlib.
#include <cstdlib>
#include <new>

#include "sys/sys/kdeflate.h"

#ifdef KERNEL_HAVE_ZLIB
#include <zlib.h>

struct kdeflate {
	z_stream zs;
};

struct kdeflate *kdeflate_init(int level, int strategy)
{
	// The braces zero the stream, and deflateInit2 reads its null zalloc and zfree as a request
	// for the default allocators.
	auto *z = new (std::nothrow) kdeflate{};
	if (z == nullptr)
		return nullptr;
	// Negative window bits give raw deflate, with no zlib header or checksum trailer.
	if (deflateInit2(&z->zs, level, Z_DEFLATED, -MAX_WBITS, 8, strategy) != Z_OK) {
		delete z;
		return nullptr;
	}
	return z;
}

int kdeflate_run(struct kdeflate *z, struct kdeflate_io *io, int flush)
{
	z->zs.next_in = const_cast<Bytef *>(io->next_in);
	z->zs.avail_in = io->avail_in;
	z->zs.next_out = io->next_out;
	z->zs.avail_out = io->avail_out;
	int r = deflate(&z->zs, flush);
	// Copied back whatever deflate returned, so the caller's next run resumes where this one
	// stopped; the totals count from kdeflate_init.
	io->next_in = z->zs.next_in;
	io->avail_in = z->zs.avail_in;
	io->next_out = z->zs.next_out;
	io->avail_out = z->zs.avail_out;
	io->total_in = z->zs.total_in;
	io->total_out = z->zs.total_out;
	return r;
}

int kdeflate_end(struct kdeflate *z)
{
	int r = deflateEnd(&z->zs);
	// Freed even when deflateEnd reports an error, so the handle is dead after this call.
	delete z;
	return r;
}
#else
struct kdeflate {};
struct kdeflate *kdeflate_init(int, int) { return nullptr; }
int kdeflate_run(struct kdeflate *, struct kdeflate_io *, int) { return -2; }
int kdeflate_end(struct kdeflate *) { return -2; }
#endif

// The table-driven CRC of RFC 1952, kept here so that it does not depend
// on the library.
uint32_t kdeflate_crc32(uint32_t crc, const void *buf, size_t len)
{
	static const auto table = [] {
		struct { uint32_t t[256]; } r{};
		for (uint32_t n = 0; n < 256; n++) {
			// For n = 0x80, seven shifts leave 1 and the eighth step yields 0xedb88320.
			uint32_t c = n;
			for (int k = 0; k < 8; k++)
				c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
			r.t[n] = c;
		}
		return r;
	}();
	const auto *p = static_cast<const uint8_t *>(buf);
	// Undoes the previous call's final inversion, so a buffer can be summed in pieces, starting
	// from crc 0.
	uint32_t c = crc ^ 0xffffffffu;
	for (size_t i = 0; i < len; i++)
		c = table.t[(c ^ p[i]) & 0xff] ^ (c >> 8);
	return c ^ 0xffffffffu;
}
