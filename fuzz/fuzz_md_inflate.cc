// Compressed memory-disk images and raw deflate streams. Even first byte:
// the rest is one stream, decoded by the memory disk's decoder (64 KiB
// at most) and by the exported inflate (1 MiB at most), each compared with
// zlib: where zlib decodes the stream both must give its bytes, and
// neither may take a stream zlib refuses. Odd first byte: the rest is a
// file holding an image at the offset the second byte gives; its index is
// read and, when it is taken, the ranges of the last bytes are read from
// it. A crash, a sanitizer report or a mismatch is a finding.
#include "sys/dev/md/md_compressed.h"
#include "sys/errno.h"
#include "sys/inflate.h"
#include "sys/libkern.h"
#include "sys/systm.h"

extern "C" int kfuzz_zlib_raw_inflate(const uint8_t *in, size_t inlen, uint8_t *out, size_t cap, size_t *outlen);

namespace {

constexpr size_t CHUNK = 65536;
constexpr size_t BIG = 1 << 20;

u_char md_out[CHUNK];
uint8_t ref[BIG];
uint8_t got[BIG];

struct stream {
	const uint8_t *p;
	size_t len;
	size_t pos;
	size_t out;
};

int stream_input(void *arg)
{
	stream *s = (stream *)arg;
	return s->pos < s->len ? s->p[s->pos++] : -1;
}

int stream_output(void *arg, u_char *data, u_long len)
{
	stream *s = (stream *)arg;
	if (len > BIG - s->out)
		return 99;
	memcpy(got + s->out, data, len);
	s->out += len;
	return 0;
}

void streams(const uint8_t *data, size_t size)
{
	size_t zlen;
	int z = kfuzz_zlib_raw_inflate(data, size, ref, CHUNK, &zlen);
	int r = md_inflate(data, (uint32_t)size, md_out);
	if (z == 0 && (r != 0 || memcmp(md_out, ref, zlen) != 0))
		panic("fuzz_md_inflate: the unit's decoder gives %d where zlib decodes %zu bytes", r, zlen);
	if (z == 0)
		for (size_t i = zlen; i < CHUNK; i++)
			if (md_out[i] != 0)
				panic("fuzz_md_inflate: byte %zu past the stream is not zero", i);
	if (z != 0 && r == 0)
		panic("fuzz_md_inflate: the unit's decoder takes a stream zlib refuses (%d)", z);

	z = kfuzz_zlib_raw_inflate(data, size, ref, BIG, &zlen);
	stream s = { data, size, 0, 0 };
	struct inflate gz;
	memset(&gz, 0, sizeof(gz));
	gz.gz_private = &s;
	gz.gz_input = stream_input;
	gz.gz_output = stream_output;
	r = inflate(&gz);
	if (z == 0 && (r != 0 || s.out != zlen || memcmp(got, ref, zlen) != 0))
		panic("fuzz_md_inflate: inflate gives %d and %zu bytes where zlib decodes %zu", r, s.out, zlen);
	if (z != 0 && r == 0)
		panic("fuzz_md_inflate: inflate takes a stream zlib refuses (%d)", z);
	if (gz.gz_slide != nullptr || gz.gz_hufts != 0)
		panic("fuzz_md_inflate: inflate leaves its window or %u tables", gz.gz_hufts);
}

struct file {
	const uint8_t *p;
	size_t len;
};

int file_read(void *arg, void *buf, uint32_t len, off_t off)
{
	file *f = (file *)arg;
	if (off < 0 || (uint64_t)off > f->len || len > f->len - (uint64_t)off)
		return EIO;
	memcpy(buf, f->p + off, len);
	return 0;
}

void image(const uint8_t *data, size_t size)
{
	if (size < 1)
		return;
	off_t offset = data[0] % 32;
	data++;
	size--;
	// The last 16 bytes: four (position, length) pairs of the reads.
	uint8_t reads[16] = {};
	size_t nr = size < 16 ? size : 16;
	memcpy(reads, data + size - nr, nr);
	file f = { data, size };
	struct md_cmp_reader rd = { file_read, &f };
	struct md_cmp *cmp = nullptr;
	off_t mediasize = (off_t)size;
	int error = md_cmp_init(&cmp, offset, &mediasize, &rd);
	if (error == 0) {
		for (int i = 0; i < 4; i++) {
			uint64_t pos = ((uint64_t)reads[4 * i] << 16 | (uint64_t)reads[4 * i + 1] << 8) % ((uint64_t)mediasize + 1);
			uint64_t len = ((uint64_t)reads[4 * i + 2] << 9 | reads[4 * i + 3]) % (2 * CHUNK);
			if (len > (uint64_t)mediasize - pos)
				len = (uint64_t)mediasize - pos;
			int e = md_cmp_read(cmp, true, got, pos, len, &rd);
			if (e != 0 && e != EIO && e != EINVAL)
				panic("fuzz_md_inflate: a read gives %d", e);
		}
		if (md_cmp_read(cmp, false, got, 0, 512, &rd) != EPERM)
			panic("fuzz_md_inflate: a write is not refused");
	} else if (error != EINVAL) {
		panic("fuzz_md_inflate: the attach gives %d", error);
	}
	if (cmp != nullptr)
		md_cmp_free(cmp);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	if (data[0] & 1)
		image(data + 1, size - 1);
	else
		streams(data + 1, size - 1);
	return 0;
}
