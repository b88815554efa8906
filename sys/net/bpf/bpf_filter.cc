// The packet filter machine. bpf_validate proves once, at install, that a
// program's jumps and scratch slots stay inside it, so the interpreter tests
// only its packet accesses, each against the buffer or the chain it reads in
// place.
#include "sys/net/bpf/bpf.h"

#include "sys/mbuf.h"
#include "sys/sys/endian.h"

namespace {

// The mbuf holding byte k of the chain, with k made relative to it.
const struct mbuf *m_holding(const struct mbuf *m, uint32_t *k)
{
	for (; m != nullptr; m = m->m_next.get()) {
		uint32_t len = m->m_len > 0 ? (uint32_t)m->m_len : 0;
		if (*k < len)
			return m;
		*k -= len;
	}
	return nullptr;
}

// n bytes at k of the chain, most significant first: what is left of the
// holding mbuf, then the start of the next one.
uint32_t m_xbytes(const struct mbuf *m, uint32_t k, uint32_t n, int *err)
{
	*err = 1;
	m = m_holding(m, &k);
	if (m == nullptr)
		return 0;
	const uint8_t *cp = mtod(m, const uint8_t *) + k;
	uint32_t left = (uint32_t)m->m_len - k;
	if (left >= n) {
		*err = 0;
		return n == 4 ? be32dec(cp) : be16dec(cp);
	}
	const struct mbuf *next = m->m_next.get();
	if (next == nullptr || next->m_len < 0 || left + (uint32_t)next->m_len < n)
		return 0;
	const uint8_t *np = mtod(next, const uint8_t *);
	uint32_t v = 0;
	for (uint32_t i = 0; i < n; i++)
		v = v << 8 | (i < left ? cp[i] : np[i - left]);
	*err = 0;
	return v;
}

uint32_t m_xbyte(const struct mbuf *m, uint32_t k, int *err)
{
	m = m_holding(m, &k);
	*err = m == nullptr;
	return m != nullptr ? mtod(m, const uint8_t *)[k] : 0;
}

// Where a load reads: a contiguous buffer, or the chain when len is 0.
struct packet {
	const uint8_t *buf;
	const struct mbuf *chain;
	uint32_t len;     // bytes readable in place at buf

	// Reads n (1, 2 or 4) bytes at off; false when they lie outside.
	bool load(uint32_t off, uint32_t n, uint32_t *v) const
	{
		if (off <= len && len - off >= n) {
			const uint8_t *p = buf + off;
			*v = n == 4 ? be32dec(p) : n == 2 ? be16dec(p) : p[0];
			return true;
		}
		if (chain == nullptr)
			return false;
		int err;
		*v = n == 1 ? m_xbyte(chain, off, &err) : m_xbytes(chain, off, n, &err);
		return err == 0;
	}
};

uint32_t load_size(uint16_t code) { return (code & 0x18) == BPF_W ? 4 : (code & 0x18) == BPF_H ? 2 : 1; }

uint32_t shift_count(uint32_t c) { return c & 0xff; }

} // namespace

uint32_t m_xword(const struct mbuf *m, uint32_t k, int *err) { return m_xbytes(m, k, 4, err); }

uint32_t m_xhalf(const struct mbuf *m, uint32_t k, int *err) { return m_xbytes(m, k, 2, err); }

int bpf_validate(const struct bpf_insn *f, int len)
{
	if (f == nullptr || len < 1)
		return 0;
	uint32_t count = (uint32_t)len;
	for (uint32_t i = 0; i < count; i++) {
		const struct bpf_insn *p = &f[i];
		uint32_t from = i + 1;
		if (bpf_class(p->code) == BPF_JMP) {
			if (from >= count)
				return 0;
			uint32_t room = count - from;
			if ((p->code & 0xf0) == BPF_JA) {
				if (p->k >= room)
					return 0;
			} else if (p->jt >= room || p->jf >= room) {
				return 0;
			}
		}
		switch (p->code) {
		case BPF_ST:
		case BPF_STX:
		case BPF_LD | BPF_MEM:
		case BPF_LDX | BPF_MEM:
			if (p->k >= BPF_MEMWORDS)
				return 0;
			break;
		case BPF_ALU | BPF_DIV | BPF_K:
			if (p->k == 0)
				return 0;
			break;
		}
	}
	return bpf_class(f[count - 1].code) == BPF_RET;
}

uint32_t bpf_filter(const struct bpf_insn *pc, const void *pkt, uint32_t wirelen, uint32_t buflen)
{
	if (pc == nullptr)
		return 0xffffffffu;
	struct packet p;
	if (buflen != 0) {
		p = { static_cast<const uint8_t *>(pkt), nullptr, buflen };
	} else {
		// Accesses inside the first mbuf take the contiguous path.
		const struct mbuf *m = static_cast<const struct mbuf *>(pkt);
		p = { m != nullptr ? mtod(m, const uint8_t *) : nullptr, m,
		      m != nullptr && m->m_len > 0 ? (uint32_t)m->m_len : 0 };
	}
	uint32_t A = 0, X = 0, v = 0;
	uint32_t mem[BPF_MEMWORDS] = {};
	for (;; pc++) {
		uint32_t k = pc->k;
		switch (pc->code) {
		default:
			return 0;
		case BPF_RET | BPF_K:
			return k;
		case BPF_RET | BPF_A:
			return A;

		case BPF_LD | BPF_W | BPF_ABS:
		case BPF_LD | BPF_H | BPF_ABS:
		case BPF_LD | BPF_B | BPF_ABS:
			if (!p.load(k, load_size(pc->code), &v))
				return 0;
			A = v;
			break;
		case BPF_LD | BPF_W | BPF_IND:
		case BPF_LD | BPF_H | BPF_IND:
		case BPF_LD | BPF_B | BPF_IND:
			// In a buffer both parts must lie inside it; a chain takes the
			// sum as it wraps.
			if (p.chain == nullptr && (k > p.len || X > p.len - k))
				return 0;
			if (!p.load(X + k, load_size(pc->code), &v))
				return 0;
			A = v;
			break;
		case BPF_LDX | BPF_MSH | BPF_B:
			if (!p.load(k, 1, &v))
				return 0;
			X = (v & 0xf) << 2;
			break;
		case BPF_LD | BPF_W | BPF_LEN:
			A = wirelen;
			break;
		case BPF_LDX | BPF_W | BPF_LEN:
			X = wirelen;
			break;
		case BPF_LD | BPF_IMM:
			A = k;
			break;
		case BPF_LDX | BPF_IMM:
			X = k;
			break;
		case BPF_LD | BPF_MEM:
			A = mem[k];
			break;
		case BPF_LDX | BPF_MEM:
			X = mem[k];
			break;
		case BPF_ST:
			mem[k] = A;
			break;
		case BPF_STX:
			mem[k] = X;
			break;

		case BPF_JMP | BPF_JA:
			pc += k;
			break;
		case BPF_JMP | BPF_JEQ | BPF_K:
			pc += A == k ? pc->jt : pc->jf;
			break;
		case BPF_JMP | BPF_JGT | BPF_K:
			pc += A > k ? pc->jt : pc->jf;
			break;
		case BPF_JMP | BPF_JGE | BPF_K:
			pc += A >= k ? pc->jt : pc->jf;
			break;
		case BPF_JMP | BPF_JSET | BPF_K:
			pc += (A & k) != 0 ? pc->jt : pc->jf;
			break;
		case BPF_JMP | BPF_JEQ | BPF_X:
			pc += A == X ? pc->jt : pc->jf;
			break;
		case BPF_JMP | BPF_JGT | BPF_X:
			pc += A > X ? pc->jt : pc->jf;
			break;
		case BPF_JMP | BPF_JGE | BPF_X:
			pc += A >= X ? pc->jt : pc->jf;
			break;
		case BPF_JMP | BPF_JSET | BPF_X:
			pc += (A & X) != 0 ? pc->jt : pc->jf;
			break;

		case BPF_ALU | BPF_ADD | BPF_K:
			A += k;
			break;
		case BPF_ALU | BPF_ADD | BPF_X:
			A += X;
			break;
		case BPF_ALU | BPF_SUB | BPF_K:
			A -= k;
			break;
		case BPF_ALU | BPF_SUB | BPF_X:
			A -= X;
			break;
		case BPF_ALU | BPF_MUL | BPF_K:
			A *= k;
			break;
		case BPF_ALU | BPF_MUL | BPF_X:
			A *= X;
			break;
		case BPF_ALU | BPF_DIV | BPF_K:
			if (k == 0)
				return 0;
			A /= k;
			break;
		case BPF_ALU | BPF_DIV | BPF_X:
			if (X == 0)
				return 0;
			A /= X;
			break;
		case BPF_ALU | BPF_OR | BPF_K:
			A |= k;
			break;
		case BPF_ALU | BPF_OR | BPF_X:
			A |= X;
			break;
		case BPF_ALU | BPF_AND | BPF_K:
			A &= k;
			break;
		case BPF_ALU | BPF_AND | BPF_X:
			A &= X;
			break;
		case BPF_ALU | BPF_LSH | BPF_K:
		case BPF_ALU | BPF_LSH | BPF_X: {
			uint32_t c = shift_count(pc->code & BPF_X ? X : k);
			A = c < 32 ? A << c : 0;
			break;
		}
		case BPF_ALU | BPF_RSH | BPF_K:
		case BPF_ALU | BPF_RSH | BPF_X: {
			uint32_t c = shift_count(pc->code & BPF_X ? X : k);
			A = c < 32 ? A >> c : 0;
			break;
		}
		case BPF_ALU | BPF_NEG:
			A = 0u - A;
			break;

		case BPF_MISC | BPF_TAX:
			X = A;
			break;
		case BPF_MISC | BPF_TXA:
			A = X;
			break;
		}
	}
}
