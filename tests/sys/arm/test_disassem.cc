// The instruction printer: words from the cross assembler (or encoded by
// hand where it no longer takes the instruction) against the text the
// match table and its format letters give.
#include <cstdarg>

#include "machine/disassem.h"
#include "sys/libkern.h"
#include "sys/msgbuf.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/kern/test_mbuf_util.h"

namespace {

// Words laid out from TEXT on, as user text would be; addresses print in
// angle brackets so that a test sees which operands went through the
// print-address operation.
constexpr u_int TEXT = 0x8000;
const uint32_t *words;
char out[256];
size_t outlen;

u_int read_word(u_int loc) { return words[(loc - TEXT) / 4]; }

int print(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(out + outlen, sizeof(out) - outlen, fmt, ap);
	va_end(ap);
	if (n > 0)
		outlen = outlen + (size_t)n < sizeof(out) ? outlen + (size_t)n : sizeof(out) - 1;
	return n;
}

void print_addr(u_int addr) { print("<0x%08x>", addr); }

const struct disasm_interface test_di = {read_word, print_addr, print};

struct insn_case {
	uint32_t word;
	const char *text;  // without the newline every line ends with
};

// At TEXT + 4 * index.
const struct insn_case insn_cases[] = {
	{0xe1a00000, "mov\tr0, r0"},
	{0xe3a00001, "mov\tr0, #0x00000001"},
	{0xe59f1004, "ldr\tr1, <0x00008014>"},
	{0xe92d4010, "stmfd\tr13!, {r4, r14}"},
	{0xe8bd03f0, "ldmea\tr13!, {r4-r9}"},
	{0xe1010092, "swp\tr0, r2, [r1]"},
	{0xe1430091, "swpb\tr0, r1, [r3]"},
	{0x0a000002, "beq\t<0x0000802c>"},
	{0xe0110392, "muls\tr1, r2, r3"},
	{0xe121f000, "msr\tcpsr_c, r0"},
	{0xee010f10, "mcr\tp15, 0, r0, c1, c0, 0"},
	{0xe4921004, "ldr\tr1, [r2], #0x004"},
	{0xe5b21004, "ldr\tr1, [r2, #0x004]!"},
	{0xe5921000, "ldr\tr1, [r2]"},
	{0xe1d000b2, "ldrh\tr0, [r0, #0x02]"},
	{0xe1200070, "bkpt\t0x0000"},
	{0x10214392, "mlane\tr1, r2, r3, r4"},
	{0xe0921493, "umulls\tr1, r2, r3, r4"},
	{0xe0e21493, "smlal\tr1, r2, r3, r4"},
	{0xe4310008, "ldrt\tr0, [r1], -#0x008!"},
	{0xe6e10182, "strbt\tr0, [r1], r2, lsl #3!"},
	{0xe7443fc5, "strb\tr3, [r4, -r5, asr #31]"},
	{0xe7910262, "ldr\tr0, [r1, r2, ror #4]"},
	{0xe7910062, "ldr\tr0, [r1, r2, rrx]"},
	{0xe51f000c, "ldr\tr0, <0x0000805c>"},
	{0xe94083af, "stmdb\tr0, {r0-r3, r5, r7-r9, r15}^"},
	{0xe9b20002, "ldmib\tr2!, {r1}"},
	{0xe15210d3, "ldrsb\tr1, [r2, -#0x03]"},
	{0xe00210b3, "strh\tr1, [r2], -r3"},
	{0xe15f41f0, "ldrsh\tr4, <0x0000806c>"},
	{0xe1b210b3, "ldrh\tr1, [r2, r3]"},
	{0xe14f3000, "mrs\tr3, spsr"},
	{0xe36ff4ff, "msr\tspsr_cxsf, #0xff000000"},
	{0xe128f001, "msr\tcpsr_f, r1"},
	{0xe12fff1e, "bx\tr14"},
	{0xe16f0f11, "clz\tr0, r1"},
	{0xe12fff33, "blx\tr3"},
	{0xe12abc7d, "bkpt\t0xabcd"},
	{0x00110312, "andeqs\tr0, r1, r2, lsl r3"},
	{0xe2221fff, "eor\tr1, r2, #0x000003fc"},
	{0xe25ef004, "subs\tr15, r14, #0x00000004"},
	{0xe2600000, "rsb\tr0, r0, #0x00000000"},
	{0xe08f0021, "add\tr0, r15, r1, lsr #0"},
	{0xe0b100c2, "adcs\tr0, r1, r2, asr #1"},
	{0xe0c10472, "sbc\tr0, r1, r2, ror r4"},
	{0xe0e10002, "rsc\tr0, r1, r2"},
	{0xe3100001, "tst\tr0, #0x00000001"},
	{0xe1310002, "teq\tr1, r2"},
	{0xe1500101, "cmp\tr0, r1, lsl #2"},
	{0xe3700004, "cmn\tr0, #0x00000004"},
	{0xe3900102, "orrs\tr0, r0, #0x80000000"},
	{0xe1b000a1, "movs\tr0, r1, lsr #1"},
	{0x13c000c0, "bicne\tr0, r0, #0x000000c0"},
	{0xe3e00000, "mvn\tr0, #0x00000000"},
	{0xef123456, "swi\t0x00123456"},
	{0xcbfffffc, "blgt\t<0x000080d4>"},
	{0xfa000006, "blx\t<0x00008100>"},
	{0xfb000006, "blx\t<0x00008106>"},
	{0xee100f10, "mrc\tp15, 0, r0, c0, c0, 0"},
	{0xfe2327b4, "mcr2\tp7, 1, r2, c3, c4, 5"},
	{0xfefff9fe, "mrc2\tp9, 7, r15, c15, c14, 7"},
	{0xee321583, "cdp\tp5, 3, c1, c2, c3, 4"},
	{0xfef87649, "cdp2\tp6, 15, c7, c8, c9, 2"},
	{0xed943204, "ldc\tp2, c3, [r4, #0x010]"},
	{0xed654302, "stcl\tp3, c4, [r5, -#0x008]!"},
	{0xfcb65401, "ldc2\tp4, c5, [r6], #0x004!"},
	// Coprocessor 1 is the floating-point unit: its transfer rows come
	// first, condition and all.
	{0xfc6761ff, "stfnvl\tf6, [r7], -#0x3fc!"},
	{0xed9f0102, "ldf\tf0, [r15, #0x008]"},
	// Floating-point operations, encoded by hand.
	{0xee010189, "adfd\tf0, f1, #1.0"},
	{0xee00a163, "mvfsz\tf2, f3"},
	{0xee012190, "fltd\tf1, r2"},
	{0xee10a1b9, "fixdp\tr10, #1.0"},
	{0xeed1f11e, "cmfes\tf1, #0.5"},
	{0xeef00100, "fpbops\tf0, f0, f0"},
	{0xeef08100, "fpuops\tf0, f0"},
	{0xee203110, "wfs\tr3"},
	{0xe310f001, "tstp\tr0, #0x00000001"},
	{0xeff00000, "imb\t0x00f00000"},
	{0xeff00001, "imbrange\t0x00f00001"},
	// The halfword forms the table leaves to "und", and words no row takes.
	{0xe02000d0, "und\t0xe02000d0"},
	{0xe00000f0, "und\t0xe00000f0"},
	{0xe1000070, "und\te1000070"},
	{0x01000070, "undeq\t01000070"},
};

void disasm_all(const struct insn_case *cases, size_t n)
{
	static uint32_t text[128];
	KT_ASSERT_TRUE(n <= 128);
	for (size_t i = 0; i < n; i++)
		text[i] = cases[i].word;
	words = text;
	for (size_t i = 0; i < n; i++) {
		outlen = 0;
		out[0] = '\0';
		u_int loc = TEXT + 4 * (u_int)i;
		KT_EXPECT_EQ(disasm(&test_di, loc, 0), loc + 4);
		char want[128];
		snprintf(want, sizeof(want), "%s\n", cases[i].text);
		KT_EXPECT_STREQ(out, want);
	}
}

} // namespace

KTEST(Disassem, TableOfWords)
{
	disasm_all(insn_cases, sizeof(insn_cases) / sizeof(insn_cases[0]));
}

// Every word gives one line ending in its only newline, whatever its bits.
KTEST(Disassem, AnyWordOneLine)
{
	static uint32_t text[1];
	words = text;
	uint32_t w = 0x12345678;
	for (int i = 0; i < 20000; i++) {
		w = w * 1664525u + 1013904223u;
		text[0] = w;
		outlen = 0;
		out[0] = '\0';
		KT_EXPECT_EQ(disasm(&test_di, TEXT, 1), TEXT + 4);
		KT_ASSERT_TRUE(outlen > 0 && outlen < sizeof(out) - 1);
		KT_ASSERT_EQ(strchr(out, '\n'), out + outlen - 1);
		KT_ASSERT_EQ(strstr(out, "unknown]"), nullptr);
	}
}

// The console instance: plain loads and hexadecimal addresses.
KTEST(Disassem, ConsoleInstance)
{
	static const uint32_t code[2] = {0xe3a00001, 0xeafffffe};
	u_int at = (u_int)(uintptr_t)code;
	KT_ASSERT_EQ((uintptr_t)at, (uintptr_t)code);
	u_int seq = msgbufp->write_seq;
	KT_EXPECT_EQ(disassemble(at), at + 4);
	KT_EXPECT_EQ(disassemble(at + 4), at + 8);
	char got[256], want[128];
	mbt::log_since(seq, got, sizeof(got));
	// The message buffer marks each line with its priority.
	snprintf(want, sizeof(want), "<2>mov\tr0, #0x00000001\n<2>b\t0x%08x\n", at + 4);
	KT_EXPECT_STREQ(got, want);
}
