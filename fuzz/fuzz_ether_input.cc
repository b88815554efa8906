// Ethernet frames from a port: every input is one frame handed to the
// receive entry of the first unit's device (mode 0), made plain from its
// tag (mode 1), or read as MAC text (mode 2). Anything must be consumed
// with nothing leaked; a crash, a panic or a sanitizer report is a finding.
//
// Input: [mode][frame bytes or text...]
#include "fuzz/kfuzz_ether.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/systm.h"

namespace {

struct ifd_t *fz_dev;
bool fz_looked;
struct ether_dev fz_ed;

// The start-up state's ports have no Ethernet device of their own in this
// kernel: without one of the state's, a port of the target's own (unit 0),
// so that frames reach the receive path.
void fz_own_port(void)
{
	struct ifd_t *d = kfuzz_ether_port("ge-7/2/0", &fz_ed, 0x20, M_TEMP);
	// attached with its unit 0, as a board port is
	if (ether_ifattach(d, &fz_ed) != 0)
		panic("fuzz_ether_input: device");
	fz_dev = d;
}

void fz_setup(void)
{
	fz_looked = true;
	for (uint32_t idx = 1; idx < 4096 && fz_dev == nullptr; idx++)
		if (struct ifl_t *ifl = ifl_get_by_index(idx))
			if (ifl->ifl_dev != nullptr && ether_dev_of(ifl->ifl_dev) != nullptr)
				fz_dev = ifl->ifl_dev;
	if (fz_dev == nullptr) {
		mtx_lock(&Giant);
		fz_own_port();
		mtx_unlock(&Giant);
	}
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (!fz_looked)
		fz_setup();
	if (size < 1 || size > 1 + 2048)
		return 0;
	const int mode = data[0] % 3;
	if (mode == 2) {
		char text[64];
		size_t n = size - 1 < sizeof(text) - 1 ? size - 1 : sizeof(text) - 1;
		memcpy(text, data + 1, n);
		text[n] = 0;
		(void)ether_aton(text);
		return 0;
	}
	struct mbuf *m = m_devget((char *)(data + 1), (int)(size - 1), 0, 0, nullptr);
	if (m == nullptr)
		return 0;
	mtx_lock(&Giant);
	if (mode == 1) {
		uint16_t vid = 0;
		if (ether_vlan_header_to_ether_header(&m, &vid) == 0) {
			if (vid > 0x0fff)
				panic("fuzz_ether_input: vid %u", vid);
			m_freem(m);
		} else if (m != nullptr) {
			panic("fuzz_ether_input: a refused frame was kept");
		}
	} else if (fz_dev != nullptr) {
		ether_input(fz_dev, m);
	} else {
		m_freem(m);
	}
	mtx_unlock(&Giant);
	return 0;
}
