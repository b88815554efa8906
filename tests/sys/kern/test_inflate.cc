// The raw deflate decoder: streams zlib made (stored, fixed and dynamic
// blocks, one longer than the window and than a compressed chunk), the
// results of damaged ones, the output's error, and the caller's window.
#include "sys/dev/md/md_compressed.h"
#include "sys/inflate.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/systm.h"
#include "tests/ktest.h"

namespace {

const uint8_t stored[] = { 0x01, 0x0c, 0x00, 0xf3, 0xff, 0x73, 0x74, 0x6f, 0x72, 0x65, 0x64, 0x20, 0x62, 0x79, 0x74, 0x65, 0x73 };
const uint8_t fixed[] = { 0xcb, 0x48, 0xcd, 0xc9, 0xc9, 0xd7, 0x51, 0xc8, 0x40, 0xa2, 0x14, 0xca, 0xf3, 0x8b, 0x72, 0x52, 0xb8, 0x00 };
// "abcdefgh" 10000 times.
const uint8_t dynamic[] = { 0xed, 0xc5, 0x31, 0x01, 0x00, 0x20, 0x08, 0x00, 0xb0, 0xac, 0x08, 0x08, 0xfd, 0x13, 0xf8, 0x1a, 0x62, 0x7b, 0x16, 0x27, 0xab, 0xef, 0x6c, 0xd8, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0x6d, 0xdb, 0xb6, 0xfd, 0xfd, 0x00 };
const uint8_t type3[] = { 0x07, 0x00 };

struct sink {
	const uint8_t *in;
	size_t len, pos;
	char out[100000];
	size_t n;
	int calls;
	int fail;  // what the output answers from its second call on
};

int sink_in(void *a)
{
	sink *s = (sink *)a;
	return s->pos < s->len ? s->in[s->pos++] : -1;
}

int sink_out(void *a, u_char *d, u_long len)
{
	sink *s = (sink *)a;
	if (s->calls++ > 0 && s->fail != 0)
		return s->fail;
	if (len > sizeof(s->out) - s->n)
		return 99;
	memcpy(s->out + s->n, d, len);
	s->n += len;
	return 0;
}

int run(sink *s, const uint8_t *in, size_t len, u_char *window = nullptr)
{
	s->in = in;
	s->len = len;
	struct inflate gz;
	bzero(&gz, sizeof(gz));
	gz.gz_private = s;
	gz.gz_input = sink_in;
	gz.gz_output = sink_out;
	gz.gz_slide = window;
	int r = inflate(&gz);
	KT_EXPECT_TRUE(gz.gz_slide == window);
	KT_EXPECT_EQ(gz.gz_hufts, 0u);
	return r;
}

} // namespace

KTEST(Inflate, StreamsDecodeAsZlibMadeThem)
{
	struct {
		const uint8_t *in;
		size_t len;
		const char *want;
	} cases[] = { { stored, sizeof(stored), "stored bytes" }, { fixed, sizeof(fixed), "hello, hello, hello world\n" } };
	for (const auto &c : cases) {
		sink *s = (sink *)malloc(sizeof(sink), M_TEMP, M_WAITOK | M_ZERO);
		KT_EXPECT_EQ(run(s, c.in, c.len), 0);
		KT_EXPECT_EQ(s->n, strlen(c.want));
		KT_EXPECT_EQ(memcmp(s->out, c.want, strlen(c.want)), 0);
		free(s, M_TEMP);
	}
	// Longer than the window: it is flushed when full and at the end.
	sink *s = (sink *)malloc(sizeof(sink), M_TEMP, M_WAITOK | M_ZERO);
	u_char *window = (u_char *)malloc(GZ_WSIZE, M_TEMP, M_WAITOK);
	KT_EXPECT_EQ(run(s, dynamic, sizeof(dynamic), window), 0);
	KT_EXPECT_EQ(s->n, 80000u);
	KT_EXPECT_EQ(s->calls, 3);
	bool same = true;
	for (size_t i = 0; i < s->n; i++)
		same = same && s->out[i] == "abcdefgh"[i % 8];
	KT_EXPECT_TRUE(same);
	free(window, M_TEMP);
	free(s, M_TEMP);
}

KTEST(Inflate, DamagedStreamsAndTheOutputsError)
{
	struct {
		const uint8_t *in;
		size_t len;
		int fail;
		int result;
	} cases[] = {
		{ type3, sizeof(type3), 0, GZ_BADBLOCK },
		{ fixed, 5, 0, GZ_BADDATA },          // the input ends in the block
		{ stored, 3, 0, GZ_BADDATA },         // in the stored block's length
		{ nullptr, 0, 0, GZ_BADDATA },
		{ dynamic, sizeof(dynamic), 7, 7 },   // the output's own error ends it
	};
	for (const auto &c : cases) {
		sink *s = (sink *)malloc(sizeof(sink), M_TEMP, M_WAITOK | M_ZERO);
		s->fail = c.fail;
		KT_EXPECT_EQ(run(s, c.in, c.len), c.result);
		free(s, M_TEMP);
	}
	// A stored block whose length and its complement disagree.
	uint8_t bad[sizeof(stored)];
	memcpy(bad, stored, sizeof(bad));
	bad[3] ^= 1;
	sink *s = (sink *)malloc(sizeof(sink), M_TEMP, M_WAITOK | M_ZERO);
	KT_EXPECT_EQ(run(s, bad, sizeof(bad)), GZ_BADDATA);
	free(s, M_TEMP);
}

// The memory disk's copy: at most one chunk of output, the rest zeros.
KTEST(Inflate, TheUnitsDecoderFillsOneChunk)
{
	u_char *out = (u_char *)malloc(65536, M_TEMP, M_WAITOK);
	memset(out, 0xee, 65536);
	KT_EXPECT_EQ(md_inflate(fixed, sizeof(fixed), out), 0);
	KT_EXPECT_EQ(memcmp(out, "hello, hello, hello world\n", 26), 0);
	bool zeros = true;
	for (size_t i = 26; i < 65536; i++)
		zeros = zeros && out[i] == 0;
	KT_EXPECT_TRUE(zeros);
	KT_EXPECT_NE(md_inflate(dynamic, sizeof(dynamic), out), 0);
	KT_EXPECT_EQ(md_inflate(type3, sizeof(type3), out), GZ_BADBLOCK);
	free(out, M_TEMP);
}
