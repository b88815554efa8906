// Message buffer rings, line tagging of the kernel buffer, log() routing and
// the log device.
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/msgbuf.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"

namespace {

uint32_t text_sum(const struct msgbuf *mbp)
{
	const u_char *p = (const u_char *)msgbuf_text(mbp);
	uint32_t sum = 0;

	for (uint32_t i = 0; i < mbp->size; i++)
		sum += p[i];
	return sum;
}

void add_string(struct msgbuf *mbp, const char *s)
{
	while (*s != '\0')
		msgbuf_addchar(mbp, *s++);
}

// Everything the reader of mbp has waiting, as a string.
void drain(struct msgbuf *mbp, char *buf, int size)
{
	int n = 0, r;

	while (n < size - 1 && (r = msgbuf_getbytes(mbp, buf + n, size - 1 - n)) > 0)
		n += r;
	buf[n] = '\0';
}

// Text the kernel buffer received since seq, without consuming it.
void kernel_since(u_int seq, char *buf, int size)
{
	int n = 0, r;

	while (n < size - 1 && (r = msgbuf_peekbytes(msgbufp, buf + n, size - 1 - n, &seq)) > 0)
		n += r;
	buf[n] = '\0';
}

// Start at a line boundary of the kernel buffer; returns the mark.
u_int kernel_mark(void)
{
	printf("\n");
	return msgbufp->write_seq;
}

int logv_call(int level, int radix, const char *fmt, ...)
{
	va_list ap;
	int r;

	va_start(ap, fmt);
	r = logv(level, radix, fmt, ap);
	va_end(ap);
	return r;
}

// Empty the kernel buffer's reader side.
void log_drain(void)
{
	static char sink[512];

	while (msgbuf_getbytes(msgbufp, sink, sizeof(sink)) > 0)
		continue;
}

char small_text[16];
char big_text[32740];
char region_a[MSGBUF_SIZE] __attribute__((aligned(8)));

} // namespace

KTEST(Msgbuf, InitAndSequenceRange)
{
	struct msgbuf mb;

	memset(&mb, 0xa5, sizeof(mb));
	memset(small_text, 'z', sizeof(small_text));
	msgbuf_init(&mb, small_text, sizeof(small_text));
	KT_EXPECT_EQ(mb.magic, MSG_MAGIC);
	KT_EXPECT_EQ(mb.size, 16u);
	KT_EXPECT_EQ(mb.seq_modulus, 256u);
	KT_EXPECT_EQ(mb.write_seq, 0u);
	KT_EXPECT_EQ(mb.read_seq, 0u);
	KT_EXPECT_EQ(mb.checksum, 0u);
	KT_EXPECT_EQ(small_text[0], '\0');
	KT_EXPECT_EQ(small_text[15], '\0');
	KT_EXPECT_EQ(msgbuf_getchar(&mb), -1);
	KT_EXPECT_EQ(msgbuf_getcount(&mb), 0);

	// A full buffer is not an empty one.
	add_string(&mb, "0123456789abcdef");
	KT_EXPECT_EQ(msgbuf_getcount(&mb), 16);
	KT_EXPECT_EQ(msgbuf_getchar(&mb), '0');
	KT_EXPECT_EQ(msgbuf_getcount(&mb), 15);
}

// The reader keeps pace across many wraps of the positions and of the
// sequence range; the checksum follows every overwrite.
KTEST(Msgbuf, WrapAndSequence)
{
	struct msgbuf mb;
	char got[32], want[16];

	msgbuf_init(&mb, small_text, sizeof(small_text));
	for (int round = 0; round < 60; round++) {
		for (int i = 0; i < 11; i++)
			want[i] = (char)(0x80 + (round * 11 + i) % 120);   // high bytes too
		want[11] = '\0';
		add_string(&mb, want);
		KT_EXPECT_EQ(msgbuf_getcount(&mb), 11);
		drain(&mb, got, sizeof(got));
		KT_EXPECT_STREQ(got, want);
		KT_EXPECT_EQ(mb.checksum, text_sum(&mb));
		KT_EXPECT_LT(mb.write_seq, mb.seq_modulus);
	}
	KT_EXPECT_EQ(mb.write_seq, (60u * 11) % 256);
}

// One piece never runs past the physical end of the text area.
KTEST(Msgbuf, GetbytesStopsAtPhysicalEnd)
{
	struct msgbuf mb;
	char buf[32];

	msgbuf_init(&mb, small_text, sizeof(small_text));
	add_string(&mb, "0123456789");
	KT_EXPECT_EQ(msgbuf_getbytes(&mb, buf, 10), 10);
	add_string(&mb, "ABCDEFGHIJ");                  // positions 10..15, 0..3
	KT_EXPECT_EQ(msgbuf_getbytes(&mb, buf, sizeof(buf)), 6);
	KT_EXPECT_EQ(memcmp(buf, "ABCDEF", 6), 0);
	KT_EXPECT_EQ(msgbuf_getbytes(&mb, buf, 3), 3);  // the caller's bound
	KT_EXPECT_EQ(memcmp(buf, "GHI", 3), 0);
	KT_EXPECT_EQ(msgbuf_getbytes(&mb, buf, sizeof(buf)), 1);
	KT_EXPECT_EQ(buf[0], 'J');
	KT_EXPECT_EQ(msgbuf_getbytes(&mb, buf, sizeof(buf)), 0);
}

KTEST(Msgbuf, ReaderFallenBehindSkipsToOldest)
{
	struct msgbuf mb;
	char got[32];

	msgbuf_init(&mb, small_text, sizeof(small_text));
	add_string(&mb, "abcdefghijklmnopqrstuvwxyz");   // 26 into 16
	KT_EXPECT_EQ(msgbuf_getcount(&mb), 16);
	KT_EXPECT_EQ(msgbuf_getchar(&mb), 'k');        // oldest held
	drain(&mb, got, sizeof(got));
	KT_EXPECT_STREQ(got, "lmnopqrstuvwxyz");

	// Same for the bulk reader.
	msgbuf_init(&mb, small_text, sizeof(small_text));
	add_string(&mb, "abcdefghijklmnopqrstuvwxyz");
	drain(&mb, got, sizeof(got));
	KT_EXPECT_STREQ(got, "klmnopqrstuvwxyz");
}

// A reader more than a kernel-sized buffer behind reads exactly one buffer's
// worth, starting with the oldest character held.
KTEST(Msgbuf, ReaderMoreThanKernelBufferBehind)
{
	struct msgbuf mb;
	static char out[40000];
	int total = 0, r;
	const int extra = 1000;
	bool same = true;

	msgbuf_init(&mb, big_text, sizeof(big_text));
	for (int i = 0; i < (int)sizeof(big_text) + extra; i++)
		msgbuf_addchar(&mb, 'a' + i % 23);
	while ((r = msgbuf_getbytes(&mb, out + total, (int)sizeof(out) - total)) > 0)
		total += r;
	KT_EXPECT_EQ(total, 32740);
	for (int i = 0; i < total && same; i++)
		same = out[i] == 'a' + (i + extra) % 23;
	KT_EXPECT_TRUE(same);
	KT_EXPECT_EQ(mb.checksum, text_sum(&mb));
}

KTEST(Msgbuf, PeekIsPrivate)
{
	struct msgbuf mb;
	char buf[32];
	u_int seq = 12345;

	msgbuf_init(&mb, small_text, sizeof(small_text));
	add_string(&mb, "hello");
	// No buffer: only place the sequence at the oldest character held.
	KT_EXPECT_EQ(msgbuf_peekbytes(&mb, nullptr, 0, &seq), 0);
	KT_EXPECT_EQ(seq, (5u + 256 - 16) % 256);

	seq = 0;
	KT_EXPECT_EQ(msgbuf_peekbytes(&mb, buf, sizeof(buf), &seq), 5);
	KT_EXPECT_EQ(memcmp(buf, "hello", 5), 0);
	KT_EXPECT_EQ(seq, 5u);
	KT_EXPECT_EQ(msgbuf_getcount(&mb), 5);          // the reader did not move
	KT_EXPECT_EQ(msgbuf_peekbytes(&mb, buf, sizeof(buf), &seq), 0);
}

KTEST(Msgbuf, ReinitAndCopy)
{
	struct msgbuf a, b;
	static char text_b[32];
	char got[40];

	msgbuf_init(&a, small_text, sizeof(small_text));
	add_string(&a, "old text");
	// A valid header of the same size still starts empty.
	msgbuf_reinit(&a, small_text, sizeof(small_text));
	KT_EXPECT_EQ(msgbuf_getcount(&a), 0);
	KT_EXPECT_EQ(a.checksum, 0u);
	KT_EXPECT_EQ(small_text[0], '\0');

	// A different size or a bad magic builds a fresh header.
	a.seq_modulus = 0;
	msgbuf_reinit(&a, small_text, 8);
	KT_EXPECT_EQ(a.size, 8u);
	KT_EXPECT_EQ(a.seq_modulus, 128u);

	msgbuf_init(&a, small_text, sizeof(small_text));
	msgbuf_init(&b, text_b, sizeof(text_b));
	add_string(&a, "moved");
	msgbuf_copy(&a, &b);
	KT_EXPECT_EQ(msgbuf_getcount(&a), 0);
	drain(&b, got, sizeof(got));
	KT_EXPECT_STREQ(got, "moved");
	KT_EXPECT_EQ(b.checksum, text_sum(&b));
}

// The kernel buffer moves to another region: the header sits in its last 28
// bytes and the unread text comes along. Re-initialising in place clears it.
KTEST(Msgbuf, KernelBufferMove)
{
	struct msgbuf *before = msgbufp;
	char got[64];

	KT_ASSERT_TRUE(msgbufmapped);
	KT_EXPECT_EQ(before->magic, MSG_MAGIC);
	KT_EXPECT_EQ(before->size, (uint32_t)(MSGBUF_SIZE - 28));
	KT_EXPECT_EQ((char *)before, msgbuf_text(before) + before->size);

	kernel_mark();
	log_drain();
	printf("carried\n");
	msgbufinit(region_a, sizeof(region_a));
	KT_EXPECT_EQ((char *)msgbufp, region_a + MSGBUF_SIZE - 28);
	KT_EXPECT_EQ(msgbuf_text(msgbufp), region_a);
	drain(msgbufp, got, sizeof(got));
	KT_EXPECT_STREQ(got, "<2>carried\n");

	printf("after\n");
	msgbufinit(region_a, sizeof(region_a));        // same place: cleared
	KT_EXPECT_EQ(msgbuf_getcount(msgbufp), 0);
	KT_EXPECT_EQ(msgbufp->write_seq, 0u);
}

KTEST(Msgbuf, LineTags)
{
	char got[128];
	int saved = log_console_output;

	int fd = kt_klog_open();
	KT_ASSERT_TRUE(fd >= 0);
	u_int seq = kernel_mark();

	// An unfinished printf line is ended before a line of another priority.
	printf("abc");
	log(6, "x\n");
	// Carriage returns and NULs never reach the buffer.
	printf("a\rb%c\n", '\0');
	msglogchar('q', -1);                   // no priority: no tag
	msglogchar('\n', -1);
	// Console device writes, with a newline added where one is missing.
	log_console_buf("hi", 2);
	log_console_buf("ok\n", 3);
	log_console_output = 0;
	log_console_buf("dropped", 7);
	log_console_output = saved;
	tablefull("proc");
	kernel_since(seq, got, sizeof(got));
	KT_EXPECT_STREQ(got, "<2>abc\n<6>x\n<2>ab\nq\n<118>hi\n<118>ok\n<3>proc: table is full\n");

	// Nothing is logged before the buffer is mapped.
	seq = msgbufp->write_seq;
	msgbufmapped = 0;
	printf("unmapped\n");
	msgbufmapped = 1;
	KT_EXPECT_EQ(msgbufp->write_seq, seq);
	kt_klog_close(fd);
}

// While klog is closed, log() goes to the console only, filtered by the
// configured level; once open, every priority reaches the buffer.
KTEST_BOOT(Msgbuf, LogPriorityFilter, { nullptr, {}, nullptr, 0, "klog closed: error 3" })
{
	char got[128];

	KT_ASSERT_EQ(log_open, 0);
	u_int seq = kernel_mark();
	msgbuftrigger = 0;
	log(6, "klog closed: info %d\n", 6);
	KT_EXPECT_EQ(msgbuftrigger, 0);                 // dropped before formatting
	log(3, "klog closed: error %d\n", 3);
	KT_EXPECT_EQ(msgbuftrigger, 1);                 // went to the console
	configured_log_level = 7;
	msgbuftrigger = 0;
	log(6, "klog closed: info passes\n");
	KT_EXPECT_EQ(msgbuftrigger, 1);
	configured_log_level = 3;
	msgbuftrigger = 0;
	KT_EXPECT_EQ(logv_call(7, 16, "logv %r\n", 255), 8);   // no level filter
	KT_EXPECT_EQ(msgbuftrigger, 1);
	kernel_since(seq, got, sizeof(got));
	KT_EXPECT_STREQ(got, "");

	int fd = kt_klog_open();
	KT_ASSERT_TRUE(fd >= 0);
	seq = msgbufp->write_seq;
	log(6, "open info\n");
	log(7, "open debug\n");
	KT_EXPECT_EQ(logv_call(7, 2, "%r\n", 5), 4);
	kernel_since(seq, got, sizeof(got));
	KT_EXPECT_STREQ(got, "<6>open info\n<7>open debug\n<7>101\n");
	kt_klog_close(fd);
}

