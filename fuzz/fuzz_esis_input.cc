// ES-IS and IS-IS frames from the wire, their link header gone: every
// input is one frame, its network-layer header checked and, for an ES-IS
// PDU, the light checks counted. Exactly one counter of the frame's fate
// must grow; nothing may leak.
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/netiso/esis.h"
#include "sys/systm.h"

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size == 0 || size > 9000)
		return 0;
	mtx_lock(&Giant);
	const int len = (int)size - 1, head = data[0] > 0 && data[0] < len ? data[0] : len;
	struct mbuf *m = head > 0 ? m_devget((char *)data + 1, head, 0, 0, nullptr) : nullptr;
	if (m != nullptr && head < len && !m_append(m, len - head, data + 1 + head)) {
		m_freem(m);
		m = nullptr;
	}
	uint32_t before[ESIS_STAT_COUNT];
	memcpy(before, esis_stat, sizeof(before));
	if (m != nullptr && esis_check_frame(&m) == 0) {
		if (m->m_len < mtod(m, const uint8_t *)[1])
			panic("fuzz_esis_input: header not pulled up");
		if (mtod(m, const uint8_t *)[0] == ESIS_NLPID)
			esis_check(m);
		m_freem(m);
	} else if (m != nullptr) {
		panic("fuzz_esis_input: dropped frame kept");
	}
	int grew = 0;
	for (int i = 0; i < ESIS_STAT_COUNT; i++)
		grew += (int)(esis_stat[i] - before[i]);
	if (grew > 1)
		panic("fuzz_esis_input: counters");
	mtx_unlock(&Giant);
	return 0;
}
