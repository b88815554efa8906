// The packet filter machine: validation of programs, the interpreter over a
// buffer and over an mbuf chain, and the chain readers.
#include <initializer_list>

#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/net/bpf/bpf.h"
#include "tests/ktest.h"

namespace {

// The operand k comes before the two branch offsets here, while bpf_insn is filled as code, jt,
// jf, k. So S(BPF_JMP | BPF_JEQ | BPF_K, 0x0806, 0, 1) compares A with 0x0806, goes on to the next
// instruction when equal and skips one when not.
constexpr bpf_insn S(uint16_t code, uint32_t k = 0, uint8_t jt = 0, uint8_t jf = 0) { return { code, jt, jf, k }; }

constexpr uint16_t RET_K = BPF_RET | BPF_K, RET_A = BPF_RET | BPF_A;

// A chain of mbufs holding the given lengths of buf, in order.
struct mbuf *chain_of(const uint8_t *buf, std::initializer_list<int> lens)
{
	// tail holds the address of the link to fill next, so the first mbuf needs no special case and
	// an empty list gives null. The last link is not written here: the chain ends because m_get
	// returns an mbuf with a null m_next. The caller frees the chain.
	struct mbuf *head = nullptr, **tail = &head;
	for (int len : lens) {
		struct mbuf *m = m_get(M_WAITOK, MT_DATA);
		// No cluster is attached, so a length must fit the data area of a plain mbuf, and the
		// lengths together must not run past buf.
		memcpy(mtod(m, uint8_t *), buf, (size_t)len);
		m->m_len = len;
		buf += len;
		*tail = m;
		tail = reinterpret_cast<struct mbuf **>(&m->m_next);
	}
	return head;
}

uint8_t pattern[128];

void fill_pattern(void)
{
	// The byte at offset n is n + 1, so a loaded value tells where it was read: the word at 58 is
	// 0x3b3c3d3e. No byte is 0, which keeps data apart from the 0 of a failed load.
	for (unsigned i = 0; i < sizeof(pattern); i++)
		pattern[i] = (uint8_t)(i + 1);
}

template <size_t N> uint32_t run(const bpf_insn (&prog)[N], const uint8_t *buf, uint32_t len)
{
	KT_EXPECT_EQ(bpf_validate(prog, (int)N), 1);
	// len serves as both wire length and buffer length, as for a packet captured whole.
	return bpf_filter(prog, buf, len, len);
}

template <size_t N> uint32_t run_chain(const bpf_insn (&prog)[N], struct mbuf *m, uint32_t wirelen)
{
	KT_EXPECT_EQ(bpf_validate(prog, (int)N), 1);
	// A buffer length of 0 tells the interpreter that it is given an mbuf chain and not a flat
	// buffer.
	return bpf_filter(prog, m, wirelen, 0);
}

} // namespace

// Jump offsets count from the instruction after the jump: from index 0 of three, 1 lands on the
// last and 2 is outside. With 0xffffffff the 32-bit sum 0 + 1 + k wraps to 0, so a check of the
// wrapped sum would accept it. A constant divisor of 0 is refused, but a divisor in X and an
// unknown code pass and are left to run time.
KTEST(BpfFilter, ValidationKeepsJumpsAndSlotsInsideTheProgram)
{
	struct {
		const char *what;
		bpf_insn prog[3];
		// Entries of prog beyond len are not part of the program. The rows with 0 and -1 hold a
		// good return, so the count alone has to get them refused.
		int len;
		int valid;
	} cases[] = {
		{ "return only", { S(RET_K, 96) }, 1, 1 },
		{ "no instructions", { S(RET_K, 96) }, 0, 0 },
		{ "negative count", { S(RET_K, 96) }, -1, 0 },
		{ "last is not a return", { S(RET_K), S(BPF_LD | BPF_IMM, 1) }, 2, 0 },
		{ "jump onto the last", { S(BPF_JMP | BPF_JA, 1), S(RET_K), S(RET_K, 1) }, 3, 1 },
		{ "jump past the end", { S(BPF_JMP | BPF_JA, 2), S(RET_K), S(RET_K, 1) }, 3, 0 },
		{ "huge jump", { S(BPF_JMP | BPF_JA, 0xffffffff), S(RET_K), S(RET_K, 1) }, 3, 0 },
		{ "true branch past the end", { S(BPF_JMP | BPF_JEQ | BPF_K, 0, 2, 0), S(RET_K), S(RET_K) }, 3, 0 },
		{ "false branch past the end", { S(BPF_JMP | BPF_JGT | BPF_X, 0, 0, 2), S(RET_K), S(RET_K) }, 3, 0 },
		{ "both branches inside", { S(BPF_JMP | BPF_JSET | BPF_K, 1, 1, 0), S(RET_K), S(RET_K) }, 3, 1 },
		{ "store to slot 15", { S(BPF_ST, 15), S(RET_K) }, 2, 1 },
		{ "store to slot 16", { S(BPF_ST, 16), S(RET_K) }, 2, 0 },
		{ "X store to slot 16", { S(BPF_STX, 16), S(RET_K) }, 2, 0 },
		{ "load of slot 16", { S(BPF_LD | BPF_MEM, 16), S(RET_K) }, 2, 0 },
		{ "X load of slot 16", { S(BPF_LDX | BPF_MEM, 16), S(RET_K) }, 2, 0 },
		{ "division by the constant 0", { S(BPF_ALU | BPF_DIV | BPF_K, 0), S(RET_K) }, 2, 0 },
		{ "division by X", { S(BPF_ALU | BPF_DIV | BPF_X), S(RET_K) }, 2, 1 },
		{ "unknown code", { S(0x08), S(RET_K) }, 2, 1 },
	};
	// The message prints the opposite of the expected value, which is the actual result as long as
	// bpf_validate returns 0 or 1.
	for (const auto &t : cases)
		if (bpf_validate(t.prog, t.len) != t.valid)
			ktest_fail(__FILE__, __LINE__, "%s: validation gave %d", t.what, !t.valid);
	KT_EXPECT_EQ(bpf_validate(nullptr, 1), 0);
}

// Programs whose load or division must fail end in "return 1", so a result of 0 shows that they
// stopped early. A and X start at 0: "difference" gives 0 - 3 without loading A, and "division by
// X 0" does not set X.
KTEST(BpfFilter, InstructionsOverABuffer)
{
	fill_pattern();
	struct {
		const char *what;
		bpf_insn prog[4];
		int len;
		// buflen is 128 for "header length" because offset 0x44 is 68, beyond 62 bytes. The byte
		// there is 0x45, whose low four bits give 5 * 4 = 20.
		uint32_t buflen, result;
	} cases[] = {
		{ "return k", { S(RET_K, 96) }, 1, 62, 96 },
		{ "return A", { S(BPF_LD | BPF_IMM, 5), S(RET_A) }, 2, 62, 5 },
		{ "word at 58 of 62", { S(BPF_LD | BPF_W | BPF_ABS, 58), S(RET_A) }, 2, 62, 0x3b3c3d3e },
		{ "word at 60 of 62", { S(BPF_LD | BPF_W | BPF_ABS, 60), S(RET_K, 1) }, 2, 62, 0 },
		{ "half at 60 of 62", { S(BPF_LD | BPF_H | BPF_ABS, 60), S(RET_A) }, 2, 62, 0x3d3e },
		{ "half at the top of the range", { S(BPF_LD | BPF_H | BPF_ABS, 0xffffffff), S(RET_K, 1) }, 2, 62, 0 },
		{ "byte at 61 of 62", { S(BPF_LD | BPF_B | BPF_ABS, 61), S(RET_A) }, 2, 62, 62 },
		{ "byte at 62 of 62", { S(BPF_LD | BPF_B | BPF_ABS, 62), S(RET_K, 1) }, 2, 62, 0 },
		{ "X plus k", { S(BPF_LDX | BPF_IMM, 3), S(BPF_LD | BPF_H | BPF_IND, 4), S(RET_A) }, 3, 62, 0x0809 },
		{ "X plus k wraps", { S(BPF_LDX | BPF_IMM, 0xffffffff), S(BPF_LD | BPF_B | BPF_IND, 1), S(RET_K, 1) },
		  3, 62, 0 },
		{ "X plus k at the end", { S(BPF_LDX | BPF_IMM, 60), S(BPF_LD | BPF_B | BPF_IND, 2), S(RET_K, 1) }, 3,
		  62, 0 },
		{ "header length", { S(BPF_LDX | BPF_MSH | BPF_B, 0x44), S(BPF_MISC | BPF_TXA), S(RET_A) }, 3, 128,
		  4 * (0x45 & 0xf) },
		{ "header length past the end", { S(BPF_LDX | BPF_MSH | BPF_B, 62), S(RET_K, 1) }, 2, 62, 0 },
		{ "wire length", { S(BPF_LD | BPF_W | BPF_LEN), S(RET_A) }, 2, 62, 1500 },
		{ "X wire length", { S(BPF_LDX | BPF_W | BPF_LEN), S(BPF_MISC | BPF_TXA), S(RET_A) }, 3, 62, 1500 },
		{ "1 << 31", { S(BPF_LD | BPF_IMM, 1), S(BPF_ALU | BPF_LSH | BPF_K, 31), S(RET_A) }, 3, 62,
		  0x80000000u },
		{ "1 << 32", { S(BPF_LD | BPF_IMM, 1), S(BPF_ALU | BPF_LSH | BPF_K, 32), S(RET_A) }, 3, 62, 0 },
		{ "1 << X 33", { S(BPF_LD | BPF_IMM, 1), S(BPF_LDX | BPF_IMM, 33), S(BPF_ALU | BPF_LSH | BPF_X), S(RET_A) },
		  4, 62, 0 },
		{ "count's low 8 bits", { S(BPF_LD | BPF_IMM, 1), S(BPF_ALU | BPF_LSH | BPF_K, 0x101), S(RET_A) }, 3, 62,
		  2 },
		{ ">> is logical", { S(BPF_LD | BPF_IMM, 0x80000000u), S(BPF_ALU | BPF_RSH | BPF_K, 31), S(RET_A) }, 3, 62,
		  1 },
		{ "division by X 0", { S(BPF_LD | BPF_IMM, 7), S(BPF_ALU | BPF_DIV | BPF_X), S(RET_K, 1) }, 3, 62, 0 },
		{ "division", { S(BPF_LD | BPF_IMM, 0xfffffff0u), S(BPF_ALU | BPF_DIV | BPF_K, 16), S(RET_A) }, 3, 62,
		  0x0fffffff },
		{ "negation", { S(BPF_LD | BPF_IMM, 1), S(BPF_ALU | BPF_NEG), S(RET_A) }, 3, 62, 0xffffffffu },
		{ "wrapping sum", { S(BPF_LD | BPF_IMM, 0xffffffffu), S(BPF_ALU | BPF_ADD | BPF_K, 2), S(RET_A) }, 3, 62,
		  1 },
		{ "difference", { S(BPF_LDX | BPF_IMM, 3), S(BPF_ALU | BPF_SUB | BPF_X), S(RET_A) }, 3, 62, 0u - 3 },
		{ "product", { S(BPF_LD | BPF_IMM, 0x10001), S(BPF_ALU | BPF_MUL | BPF_K, 0x10001), S(RET_A) }, 3, 62,
		  0x20001 },
		{ "or, and", { S(BPF_LD | BPF_IMM, 0xf0), S(BPF_ALU | BPF_OR | BPF_K, 0x0f), S(BPF_ALU | BPF_AND | BPF_K, 0x3c),
		  S(RET_A) }, 4, 62, 0x3c },
		{ "unknown code", { S(0x08), S(RET_K, 1) }, 2, 62, 0 },
	};
	for (const auto &t : cases) {
		// Loads past the buffer and the unknown code must also pass validation, since their
		// failure belongs to the run.
		KT_EXPECT_EQ(bpf_validate(t.prog, t.len), 1);
		// The wire length of 1500 exceeds the buffer, so a load checked against the wrong length
		// would succeed where 0 is expected.
		uint32_t got = bpf_filter(t.prog, pattern, 1500, t.buflen);
		if (got != t.result)
			ktest_fail(__FILE__, __LINE__, "%s: %#x, not %#x", t.what, got, t.result);
	}
	// 9 goes through slot 15 into X, then A is loaded from slot 0, which was not written. The sum
	// stays 9 only if that slot reads as 0.
	const bpf_insn scratch[] = { S(BPF_LD | BPF_IMM, 9), S(BPF_ST, 15), S(BPF_LDX | BPF_MEM, 15),
				     S(BPF_MISC | BPF_TXA), S(BPF_LD | BPF_MEM, 0), S(BPF_ALU | BPF_ADD | BPF_X), S(RET_A) };
	KT_EXPECT_EQ(run(scratch, pattern, 62), 9u);
	KT_EXPECT_EQ(bpf_filter(nullptr, pattern, 62, 62), 0xffffffffu);
}

KTEST(BpfFilter, JumpsTakeTheirBranch)
{
	fill_pattern();
	// A is 10, X is 4: each jump's taken branch returns 1, the other 2.
	struct {
		uint16_t op;
		// Rows that compare with X leave k at 0; it plays no part in them.
		uint32_t k;
		uint32_t taken;
	} cases[] = {
		{ BPF_JEQ | BPF_K, 10, 1 }, { BPF_JEQ | BPF_K, 11, 2 }, { BPF_JGT | BPF_K, 9, 1 },
		{ BPF_JGT | BPF_K, 10, 2 }, { BPF_JGE | BPF_K, 10, 1 }, { BPF_JGE | BPF_K, 11, 2 },
		{ BPF_JSET | BPF_K, 2, 1 }, { BPF_JSET | BPF_K, 5, 2 }, { BPF_JEQ | BPF_X, 0, 2 },
		{ BPF_JGT | BPF_X, 0, 1 },  { BPF_JGE | BPF_X, 0, 1 },  { BPF_JSET | BPF_X, 0, 2 },
		{ BPF_JGT | BPF_K, 0xffffffffu, 2 },   // unsigned
	};
	for (const auto &t : cases) {
		// The taken branch skips index 3 and returns 1 from index 4; the other falls onto index 3
		// and returns 2. For JSET, 10 & 2 is nonzero and taken, while 10 & 5 and 10 & 4 are 0.
		const bpf_insn prog[] = { S(BPF_LD | BPF_IMM, 10), S(BPF_LDX | BPF_IMM, 4),
					  S(BPF_JMP | t.op, t.k, 1, 0), S(RET_K, 2), S(RET_K, 1) };
		if (run(prog, pattern, 62) != t.taken)
			ktest_fail(__FILE__, __LINE__, "jump %#x k %u", t.op, t.k);
	}
	const bpf_insn ja[] = { S(BPF_JMP | BPF_JA, 1), S(RET_K, 2), S(RET_K, 1) };
	KT_EXPECT_EQ(run(ja, pattern, 62), 1u);
}

KTEST(BpfFilter, AnArpFilterOverFrames)
{
	// The classic program for "arp": the Ethernet type at 12.
	const bpf_insn arp[] = { S(BPF_LD | BPF_H | BPF_ABS, 12), S(BPF_JMP | BPF_JEQ | BPF_K, 0x0806, 0, 1),
				 S(RET_K, 262144), S(RET_K, 0) };
	uint8_t frame[60] = {};
	// The type is stored high byte first, matching the big-endian half-word load.
	frame[12] = 0x08, frame[13] = 0x06;
	KT_EXPECT_EQ(run(arp, frame, sizeof(frame)), 262144u);
	frame[13] = 0x00;
	KT_EXPECT_EQ(run(arp, frame, sizeof(frame)), 0u);
	KT_EXPECT_EQ(run(arp, frame, 13), 0u);   // a runt
}

KTEST(BpfFilter, LoadsOverAChain)
{
	fill_pattern();
	const bpf_insn w60[] = { S(BPF_LD | BPF_W | BPF_ABS, 60), S(RET_A) };
	// The first mbuf holds offsets 0 to 60, the second 61 to 70.
	struct mbuf *m = chain_of(pattern, { 61, 10 });
	// One byte from the first mbuf, three from the second.
	KT_EXPECT_EQ(run_chain(w60, m, 71), 0x3d3e3f40u);
	const bpf_insn h60[] = { S(BPF_LD | BPF_H | BPF_ABS, 60), S(RET_A) };
	KT_EXPECT_EQ(run_chain(h60, m, 71), 0x3d3eu);
	const bpf_insn b70[] = { S(BPF_LD | BPF_B | BPF_ABS, 70), S(RET_A) };
	KT_EXPECT_EQ(run_chain(b70, m, 71), 71u);
	const bpf_insn b71[] = { S(BPF_LD | BPF_B | BPF_ABS, 71), S(RET_K, 1) };
	KT_EXPECT_EQ(run_chain(b71, m, 71), 0u);
	// Offset 68 is inside the chain, but the word would need offset 71, one past its end.
	const bpf_insn w68[] = { S(BPF_LD | BPF_W | BPF_ABS, 68), S(RET_K, 1) };
	KT_EXPECT_EQ(run_chain(w68, m, 71), 0u);
	// X + k wraps to 0 in a chain.
	const bpf_insn wrap[] = { S(BPF_LDX | BPF_IMM, 0xffffffff), S(BPF_LD | BPF_B | BPF_IND, 1), S(RET_A) };
	// The same wrapped offset fails over a flat buffer, as in InstructionsOverABuffer; here it
	// reads the first byte, which is 1.
	KT_EXPECT_EQ(run_chain(wrap, m, 71), 1u);
	const bpf_insn msh[] = { S(BPF_LDX | BPF_MSH | BPF_B, 66), S(BPF_MISC | BPF_TXA), S(RET_A) };
	// The byte at 66 is 67, or 0x43, so X becomes 3 * 4 = 12.
	KT_EXPECT_EQ(run_chain(msh, m, 71), 4u * (67 & 0xf));
	m_freem(m);

	// A word across three mbufs needs the second to hold the rest.
	m = chain_of(pattern, { 2, 1, 8 });
	// Offsets 1 to 4 lie in the chain, but the second mbuf has one byte where three are needed, so
	// the load fails.
	const bpf_insn w1[] = { S(BPF_LD | BPF_W | BPF_ABS, 1), S(RET_K, 1) };
	KT_EXPECT_EQ(run_chain(w1, m, 11), 0u);
	// Offset 3 is the start of the third mbuf, so the walk passes two mbufs and the word is read
	// whole.
	const bpf_insn w3[] = { S(BPF_LD | BPF_W | BPF_ABS, 3), S(RET_A) };
	KT_EXPECT_EQ(run_chain(w3, m, 11), 0x04050607u);
	m_freem(m);
}

KTEST(BpfFilter, ChainReaders)
{
	fill_pattern();
	// The mbufs cover offsets 0 to 2, 3 to 4 and 5 to 8.
	struct mbuf *m = chain_of(pattern, { 3, 2, 4 });
	struct {
		bool word;
		uint32_t off;
		int err;
		uint32_t value;
	} cases[] = {
		{ true, 0, 0, 0x01020304 },    // three bytes from the first, one from the next
		{ true, 2, 1, 0 },             // 1 + 2: the next is too short, the third is not read
		{ true, 5, 0, 0x06070809 },    // inside the last
		{ true, 6, 1, 0 },             // runs off the end
		{ true, 9, 1, 0 },             // past the chain
		{ false, 2, 0, 0x0304 },       // one byte from each
		{ false, 4, 0, 0x0506 },
		{ false, 8, 1, 0 },            // no next mbuf
		{ false, 0xffffffff, 1, 0 },
	};
	for (const auto &t : cases) {
		// -1 is neither expected outcome, so a reader that leaves err unset is caught on success
		// as well as on failure.
		int err = -1;
		uint32_t v = t.word ? m_xword(m, t.off, &err) : m_xhalf(m, t.off, &err);
		if (err != t.err || v != t.value)
			ktest_fail(__FILE__, __LINE__, "%s at %u: %#x, error %d", t.word ? "word" : "half", t.off, v, err);
	}
	m_freem(m);
}
