// PPPoE discovery frames from a port: every input is a run of frames, each
// handed to the receive path of a port of the target's own (its unit 0) or
// straight to the discovery input of that unit, or written back as the
// daemon's frame with a unit index taken from the record; the discovery
// queue is drained now and then, so that the packet limit and the run
// budget meet full and empty queues. Anything must be consumed with
// nothing leaked; a crash, a panic or a sanitizer report is a finding.
//
// Input: records of [op][length][frame bytes...]; op bit 0: straight to
// the discovery input, bit 1: drain the queue after it, bit 2: the
// daemon's frame (bit 3: to the port's unit, else to index op >> 4).
#include "fuzz/kfuzz_ether.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_pppoe.h"
#include "sys/systm.h"

namespace {

struct ifd_t *fz_dev;
struct ether_dev fz_ed;

void fz_setup(void)
{
	mtx_lock(&Giant);
	pppoe_init();
	struct ifd_t *d = kfuzz_ether_port("ge-7/3/0", &fz_ed, 0x21, M_TEMP);
	if (ether_ifattach(d, &fz_ed) != 0)
		panic("fuzz_pppoe_input: device");
	fz_dev = d;
	mtx_unlock(&Giant);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_dev == nullptr)
		fz_setup();
	if (size > 16384)
		return 0;
	mtx_lock(&Giant);
	struct ifl_t *unit = ifl_find(fz_dev, 0);
	for (size_t at = 0; at + 2 <= size;) {
		const uint8_t op = data[at];
		size_t len = data[at + 1] * 4u;
		at += 2;
		if (len > size - at)
			len = size - at;
		struct mbuf *m = len != 0 ? m_devget((char *)(data + at), (int)len, 0, 0, nullptr) : nullptr;
		at += len;
		if (m != nullptr) {
			if (op & 0x4) {
				m->m_pkthdr.fwdidx = (op & 0x8) && unit != nullptr ? unit->ifl_index : (uint32_t)(op >> 4);
				(void)pppoe_proto_output(m, nullptr);
			} else if ((op & 0x1) && unit != nullptr) {
				m->m_pkthdr.rcvidx = unit->ifl_index;
				(void)pppoe_control_input(unit, m);
			} else {
				ether_input(fz_dev, m);
			}
		}
		if (op & 0x2)
			pppoeintr(nullptr);
	}
	pppoeintr(nullptr);
	mtx_unlock(&Giant);
	return 0;
}
