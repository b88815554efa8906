// PTP frames from a port: every input is one frame handed to the PTP input
// of the first unit's device (byte 0 bit 0 clear) or straight to the PTP
// frame processing (bit 0 set), whose IPv4/UDP payloads go on into IPv4
// input. Anything must be consumed with nothing leaked; a crash, a panic or
// a sanitizer report is a finding.
//
// Input: [mode][frame bytes...]
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether_l2class.h"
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
			fz_dev = ifl->ifl_dev;
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (!fz_looked)
		fz_setup();
	if (size < 1 || size > 1 + 2048)
		return 0;
	struct mbuf *m = m_devget((char *)(data + 1), (int)(size - 1), 0, 0, nullptr);
	if (m == nullptr)
		return 0;
	mtx_lock(&Giant);
	int error = (data[0] & 1) || fz_dev == nullptr ? ptp_input_process(m) : ptp_input(fz_dev, m);
	mtx_unlock(&Giant);
	if (error < 0 || error > 200)
		panic("fuzz_ptp_input: result %d", error);
	return 0;
}
