// Ethernet frames from a port: every input is one frame handed to the
// receive entry of the first unit's device (mode 0), made plain from its
// tag (mode 1), or read as MAC text (mode 2). Anything must be consumed
// with nothing leaked; a crash, a panic or a sanitizer report is a finding.
//
// Input: [mode][frame bytes or text...]
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/mbuf.h"
#include "sys/systm.h"

namespace {

struct ifd_t *fz_dev;
bool fz_looked;

void fz_setup(void)
{
	fz_looked = true;
	for (uint32_t idx = 1; idx < 4096 && fz_dev == nullptr; idx++)
		if (struct ifl_t *ifl = ifl_get_by_index(idx))
			if (ifl->ifl_dev != nullptr && ether_dev_of(ifl->ifl_dev) != nullptr)
				fz_dev = ifl->ifl_dev;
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
