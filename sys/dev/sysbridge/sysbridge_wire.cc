// Encoding and decoding of the system-call bridge's frames, byte by byte.
// Both directions check every count and length against the frame's end
// before reading, so a hostile frame can only be refused.
#include "sys/dev/sysbridge/sysbridge_wire.h"
#include "sys/sys/endian.h"

// Segments run to 64 KB and more: the world's own block copy (the
// kernel's or the host's memcpy), not a byte loop. Except where the
// destination lies 1 to 63 bytes past the source within a 4 KB page: the
// host's memcpy uses the processor's string move for large copies, which
// some processors then run twenty times slower than a word loop (a 64 KB
// segment took 25 us instead of 1.3, depending on where the buffers lay).
void sb_copy(uint8_t *to, const uint8_t *from, size_t n)
{
	uintptr_t delta = ((uintptr_t)to - (uintptr_t)from) & 4095;
	if (n < 1024 || delta == 0 || delta >= 64) {
		if (n > 0)
			__builtin_memcpy(to, from, n);
		return;
	}
	// 128 bytes at a time, all loaded before any is stored: twice the speed
	// of a word loop.
	typedef uint64_t v16 __attribute__((vector_size(16), aligned(1), may_alias));
	for (; n >= 128; n -= 128, to += 128, from += 128) {
		const v16 *f = (const v16 *)(const void *)from;
		v16 a = f[0], b = f[1], c = f[2], d = f[3], e = f[4], g = f[5], h = f[6], k = f[7];
		v16 *t = (v16 *)(void *)to;
		t[0] = a, t[1] = b, t[2] = c, t[3] = d, t[4] = e, t[5] = g, t[6] = h, t[7] = k;
	}
	for (; n >= 8; n -= 8, to += 8, from += 8) {
		uint64_t w;
		__builtin_memcpy(&w, from, 8);
		__builtin_memcpy(to, &w, 8);
	}
	while (n-- > 0)
		*to++ = *from++;
}

namespace {

void copy(uint8_t *to, const uint8_t *from, uint32_t n) { sb_copy(to, from, n); }

bool valid_dir(uint32_t d) { return d == SB_BUF_IN || d == SB_BUF_OUT || d == SB_BUF_INOUT; }

// Checks a request record against the limits; *inbytes gets the bytes of
// its in and in-out segments.
bool request_valid(const sb_request *rq, uint32_t *inbytes)
{
	if (rq->nargs > SB_MAXARGS || rq->nbufs > SB_MAXBUFS)
		return false;
	uint32_t total = 0, in = 0;
	for (unsigned i = 0; i < rq->nbufs; i++) {
		const sb_buffer &b = rq->buf[i];
		if (!valid_dir(b.dir) || b.len > SB_MAXBUFBYTES - total)
			return false;
		total += b.len;
		if (b.dir & SB_BUF_IN) {
			if (b.len > 0 && b.data == nullptr)
				return false;
			in += b.len;
		}
	}
	for (unsigned i = 0; i < rq->nargs; i++) {
		if (rq->argkind[i] == SB_ARG_BUFFER) {
			if (rq->argval[i] >= rq->nbufs)
				return false;
		} else if (rq->argkind[i] != SB_ARG_VALUE) {
			return false;
		}
	}
	*inbytes = in;
	return true;
}

bool reply_valid(const sb_reply *rp, uint32_t *bytes)
{
	if (rp->nbufs > SB_MAXBUFS)
		return false;
	uint32_t total = 0;
	for (unsigned i = 0; i < rp->nbufs; i++) {
		if (rp->index[i] >= SB_MAXBUFS || rp->len[i] > SB_MAXBUFBYTES - total)
			return false;
		total += rp->len[i];
	}
	*bytes = total;
	return true;
}

} // namespace

sb_frame_status sb_frame_check(const uint8_t *p, size_t avail, uint32_t *total)
{
	if (avail < 4)
		return sb_frame_status::need_more;
	uint32_t n = le32dec(p);
	if (n < SB_HDRLEN - 4 || n > SB_MAXFRAME - 4)
		return sb_frame_status::bad;
	*total = n + 4;
	return sb_frame_status::ok;
}

bool sb_decode_request(const uint8_t *f, size_t len, sb_request *rq)
{
	*rq = {};
	if (len < SB_HDRLEN || len > SB_MAXFRAME || le32dec(f) != len - 4)
		return false;
	rq->seq = le32dec(f + 8);
	if (le16dec(f + 4) != SB_VERSION || le16dec(f + 6) != SB_KIND_CALL || le16dec(f + 18) != 0)
		return false;
	rq->number = le32dec(f + 12);
	unsigned nargs = f[16], nbufs = f[17];
	if (nargs > SB_MAXARGS || nbufs > SB_MAXBUFS)
		return false;
	size_t off = SB_HDRLEN;
	if (len - off < 8 * (size_t)(nargs + nbufs))
		return false;
	rq->nargs = (uint8_t)nargs;
	rq->nbufs = (uint8_t)nbufs;
	for (unsigned i = 0; i < nargs; i++, off += 8) {
		rq->argkind[i] = le32dec(f + off);
		rq->argval[i] = le32dec(f + off + 4);
	}
	uint32_t total = 0;
	for (unsigned i = 0; i < nbufs; i++, off += 8) {
		rq->buf[i].dir = le32dec(f + off);
		rq->buf[i].len = le32dec(f + off + 4);
		if (!valid_dir(rq->buf[i].dir) || rq->buf[i].len > SB_MAXBUFBYTES - total)
			return false;
		total += rq->buf[i].len;
	}
	for (unsigned i = 0; i < nbufs; i++) {
		sb_buffer &b = rq->buf[i];
		if (!(b.dir & SB_BUF_IN))
			continue;
		if (len - off < b.len)
			return false;
		b.data = f + off;
		off += b.len;
	}
	if (off != len)
		return false;
	uint32_t in;
	return request_valid(rq, &in);
}

size_t sb_request_size(const sb_request *rq)
{
	uint32_t in;
	if (!request_valid(rq, &in))
		return 0;
	return SB_HDRLEN + 8 * (size_t)(rq->nargs + rq->nbufs) + in;
}

size_t sb_encode_request(const sb_request *rq, uint8_t *out, size_t cap)
{
	size_t n = sb_request_size(rq);
	if (n == 0 || n > cap || n > SB_MAXFRAME)
		return 0;
	le32enc(out, (uint32_t)(n - 4));
	le16enc(out + 4, SB_VERSION);
	le16enc(out + 6, SB_KIND_CALL);
	le32enc(out + 8, rq->seq);
	le32enc(out + 12, rq->number);
	out[16] = rq->nargs;
	out[17] = rq->nbufs;
	le16enc(out + 18, 0);
	size_t off = SB_HDRLEN;
	for (unsigned i = 0; i < rq->nargs; i++, off += 8) {
		le32enc(out + off, rq->argkind[i]);
		le32enc(out + off + 4, rq->argval[i]);
	}
	for (unsigned i = 0; i < rq->nbufs; i++, off += 8) {
		le32enc(out + off, rq->buf[i].dir);
		le32enc(out + off + 4, rq->buf[i].len);
	}
	for (unsigned i = 0; i < rq->nbufs; i++) {
		const sb_buffer &b = rq->buf[i];
		if (b.dir & SB_BUF_IN) {
			copy(out + off, b.data, b.len);
			off += b.len;
		}
	}
	return off;
}

size_t sb_reply_head_size(const sb_reply *rp)
{
	uint32_t bytes;
	if (!reply_valid(rp, &bytes))
		return 0;
	return SB_REPLY_HDRLEN + 8 * (size_t)rp->nbufs;
}

size_t sb_reply_size(const sb_reply *rp)
{
	uint32_t bytes;
	if (!reply_valid(rp, &bytes))
		return 0;
	return SB_REPLY_HDRLEN + 8 * (size_t)rp->nbufs + bytes;
}

size_t sb_encode_reply_head(const sb_reply *rp, uint8_t *out, size_t cap)
{
	size_t head = sb_reply_head_size(rp), n = sb_reply_size(rp);
	if (head == 0 || head > cap)
		return 0;
	le32enc(out, (uint32_t)(n - 4));
	le16enc(out + 4, SB_VERSION);
	le16enc(out + 6, SB_KIND_REPLY);
	le32enc(out + 8, rp->seq);
	le32enc(out + 12, rp->error);
	le32enc(out + 16, rp->rv0);
	le32enc(out + 20, rp->rv1);
	out[24] = rp->nbufs;
	out[25] = out[26] = out[27] = 0;
	size_t off = SB_REPLY_HDRLEN;
	for (unsigned i = 0; i < rp->nbufs; i++, off += 8) {
		le32enc(out + off, rp->index[i]);
		le32enc(out + off + 4, rp->len[i]);
	}
	return off;
}

size_t sb_encode_reply(const sb_reply *rp, uint8_t *out, size_t cap)
{
	size_t n = sb_reply_size(rp);
	if (n == 0 || n > cap)
		return 0;
	size_t off = sb_encode_reply_head(rp, out, cap);
	for (unsigned i = 0; i < rp->nbufs; i++) {
		if (rp->len[i] > 0 && rp->data[i] == nullptr)
			return 0;
		copy(out + off, rp->data[i], rp->len[i]);
		off += rp->len[i];
	}
	return off;
}

bool sb_decode_reply(const uint8_t *f, size_t len, sb_reply *rp)
{
	*rp = {};
	if (len < SB_REPLY_HDRLEN || len > SB_MAXFRAME || le32dec(f) != len - 4)
		return false;
	if (le16dec(f + 4) != SB_VERSION || le16dec(f + 6) != SB_KIND_REPLY)
		return false;
	rp->seq = le32dec(f + 8);
	rp->error = le32dec(f + 12);
	rp->rv0 = le32dec(f + 16);
	rp->rv1 = le32dec(f + 20);
	unsigned nbufs = f[24];
	if (nbufs > SB_MAXBUFS || f[25] != 0 || f[26] != 0 || f[27] != 0)
		return false;
	size_t off = SB_REPLY_HDRLEN;
	if (len - off < 8 * (size_t)nbufs)
		return false;
	rp->nbufs = (uint8_t)nbufs;
	uint32_t total = 0;
	for (unsigned i = 0; i < nbufs; i++, off += 8) {
		uint32_t idx = le32dec(f + off), l = le32dec(f + off + 4);
		if (idx >= SB_MAXBUFS || l > SB_MAXBUFBYTES - total)
			return false;
		rp->index[i] = (uint8_t)idx;
		rp->len[i] = l;
		total += l;
	}
	for (unsigned i = 0; i < nbufs; i++) {
		if (len - off < rp->len[i])
			return false;
		rp->data[i] = f + off;
		off += rp->len[i];
	}
	return off == len;
}

// The exit and close frames: five words, the last three fixed per kind.
static size_t encode_tail(uint16_t kind, uint32_t a, uint32_t b, uint32_t c, uint8_t *out, size_t cap)
{
	if (cap < SB_EXIT_LEN)
		return 0;
	le32enc(out, SB_EXIT_LEN - 4);
	le16enc(out + 4, SB_VERSION);
	le16enc(out + 6, kind);
	le32enc(out + 8, a);
	le32enc(out + 12, b);
	le32enc(out + 16, c);
	return SB_EXIT_LEN;
}

static bool decode_tail(uint16_t kind, const uint8_t *f, size_t len, uint32_t *a, uint32_t *b, uint32_t *c)
{
	if (len != SB_EXIT_LEN || le32dec(f) != len - 4)
		return false;
	if (le16dec(f + 4) != SB_VERSION || le16dec(f + 6) != kind)
		return false;
	*a = le32dec(f + 8);
	*b = le32dec(f + 12);
	*c = le32dec(f + 16);
	return true;
}

size_t sb_encode_exit(const sb_exit *ex, uint8_t *out, size_t cap)
{
	return encode_tail(SB_KIND_EXIT, ex->seq, ex->status, 0, out, cap);
}

bool sb_decode_exit(const uint8_t *f, size_t len, sb_exit *ex)
{
	*ex = {};
	uint32_t zero;
	return decode_tail(SB_KIND_EXIT, f, len, &ex->seq, &ex->status, &zero) && zero == 0;
}

size_t sb_encode_close(const sb_close *cl, uint8_t *out, size_t cap)
{
	return encode_tail(SB_KIND_CLOSE, 0, cl->error, cl->detail, out, cap);
}

bool sb_decode_close(const uint8_t *f, size_t len, sb_close *cl)
{
	*cl = {};
	uint32_t zero;
	return decode_tail(SB_KIND_CLOSE, f, len, &zero, &cl->error, &cl->detail) && zero == 0;
}

size_t sb_encode_ring(uint32_t seq, uint8_t *out, size_t cap)
{
	return encode_tail(SB_KIND_RING, seq, 0, 0, out, cap);
}

bool sb_decode_ring(const uint8_t *f, size_t len, uint32_t *seq)
{
	uint32_t a, b;
	*seq = len >= 12 ? le32dec(f + 8) : 0;
	return decode_tail(SB_KIND_RING, f, len, seq, &a, &b) && a == 0 && b == 0;
}

uint16_t sb_frame_kind(const uint8_t *f, size_t len)
{
	return len < 8 ? 0 : le16dec(f + 6);
}
