// The packet filter machine: random programs over random packets. A program
// that validates runs over the packet as one buffer and as a chain of
// mbufs cut where the input says. Without loads relative to X (whose offset
// wraps in a chain and not in a buffer), over pieces of at least a word, both
// runs must agree; a crash, a sanitizer report or a disagreement is a
// finding.
//
// Input: [count][count x 8 program bytes][first cut][second cut][packet...]
#include "fuzz/kfuzz_poison.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/net/bpf/bpf.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t GUARD = 32;
constexpr uint32_t MAX_INSNS = 64, MAX_PACKET = 1024;

struct mbuf *fz_chain(const uint8_t *p, uint32_t len, uint32_t cut1, uint32_t cut2)
{
	struct mbuf *head = nullptr, **tail = &head;
	uint32_t piece = cut1;
	for (int i = 0; len > 0 || i < 2; i++) {
		uint32_t n = piece < len ? piece : len;
		struct mbuf *m = m_get(M_WAITOK, MT_DATA);
		memcpy(mtod(m, uint8_t *), p, n);
		m->m_len = (int32_t)n;
		p += n;
		len -= n;
		*tail = m;
		tail = reinterpret_cast<struct mbuf **>(&m->m_next);
		piece = i == 0 ? cut2 : (uint32_t)MLEN;
	}
	return head;
}

bool has_indirect(const struct bpf_insn *f, uint32_t n)
{
	for (uint32_t i = 0; i < n; i++)
		if (bpf_class(f[i].code) == BPF_LD && (f[i].code & 0xe0) == BPF_IND)
			return true;
	return false;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	uint32_t n = data[0] % MAX_INSNS + 1;
	if (size < 1 + 8 * n + 2)
		return 0;
	static struct bpf_insn prog[MAX_INSNS];
	memcpy(prog, data + 1, 8 * n);
	const uint8_t *rest = data + 1 + 8 * n;
	uint32_t cut1 = rest[0] % (MLEN + 1), cut2 = rest[1] % (MLEN + 1);
	const uint8_t *pkt = rest + 2;
	uint32_t len = (uint32_t)(size - (1 + 8 * n + 2));
	if (len > MAX_PACKET)
		len = MAX_PACKET;
	if (!bpf_validate(prog, (int)n))
		return 0;
	// A copy followed by poisoned bytes, so reads past the packet are caught
	// (the kernel's allocator keeps no red zones of the sanitizer's).
	uint8_t *buf = static_cast<uint8_t *>(malloc(len + GUARD, M_TEMP, M_WAITOK));
	memcpy(buf, pkt, len);
	FZ_POISON(buf + len, GUARD);
	uint32_t flat = len ? bpf_filter(prog, buf, len, len) : 0;
	struct mbuf *m = fz_chain(pkt, len, cut1, cut2);
	uint32_t chained = bpf_filter(prog, m, len, 0);
	// A word or half-word spans two mbufs at most: only chains whose
	// pieces hold a word each must agree with the buffer.
	bool comparable = len && cut1 >= 4 && cut2 >= 4 && !has_indirect(prog, n);
	if (comparable && flat != chained)
		panic("fuzz_bpf: the buffer gives %#x, the chain %#x", flat, chained);
	m_freem(m);
	FZ_UNPOISON(buf + len, GUARD);
	free(buf, M_TEMP);
	return 0;
}
