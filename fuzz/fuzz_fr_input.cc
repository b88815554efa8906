// Frame Relay frames from a line: every input is a run of frames handed to
// the input of a Frame Relay device of the target's own, whose units are a
// point-to-point unit answering Inverse ARP with an IPv4 family (DLCI 16),
// a unit of the EtherType encapsulation with IPv4 and IPv6 (DLCI 18) and a
// unit without families (DLCI 20). Anything must be consumed with nothing
// leaked and the result be one of the input's; a crash, a panic or a
// sanitizer report is a finding.
//
// Input: records of [length][frame bytes...].
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_frame.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/netpfe/ifmedia/if_pfe_dlci.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"

namespace {

struct ifd_t *fz_dev;
const struct if_pfe_driver fz_driver = { nullptr, nullptr, nullptr };

int fz_output(struct ifd_t *, struct mbuf *m)
{
	m_freem(m);
	return 0;
}

struct ifl_t *fz_unit(uint32_t unit, uint32_t flags, uint8_t a1, uint8_t encaps)
{
	uint8_t sa[20] = { 14, 18, 0, 0, 0, 0, 0, 0, 0x20, 0, 2, 0, 0x04, a1 };
	uint8_t lp[8] = { 0, 0, 0, 0, 0, encaps, 0, 0 };
	struct ifd_req req = {};
	struct ifl_req lr = {};
	lr.unit = unit;
	lr.ifl_flags = flags;
	lr.lladdr = sa;
	lr.linkparams = lp;
	lr.linkparams_len = sizeof(lp);
	struct ifl_config_arg arg = { &req, &lr, nullptr };
	if (fr_iflconfig(fz_dev, nullptr, IFR_ADD, &arg) != 0)
		panic("fuzz_fr_input: unit %u", (unsigned)unit);
	return arg.result;
}

void fz_family(struct ifl_t *ifl, uint8_t af)
{
	struct iff_req r = {};
	r.af = af;
	struct iff_t *out = nullptr;
	if (in_fr_iffconfig(ifl, nullptr, IFR_ADD, &r, &out) != 0)
		panic("fuzz_fr_input: family %u", (unsigned)af);
}

void fz_setup(void)
{
	mtx_lock(&Giant);
	auto *d = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
	strlcpy(d->ifd_name, "demux7", sizeof(d->ifd_name));
	d->ifd_media.ifm_porttype = 107;
	d->ifd_media.ifm_fpc_slot = 255;
	d->ifd_media.ifm_mtu = 1500;
	if (ifd_attach(d) != 0)
		panic("fuzz_fr_input: device");
	if_pfe_ifd_attach(d, &fz_driver);
	if (if_pfe_dlci_ifd_init(d) != 0)
		panic("fuzz_fr_input: DLCI state");
	d->ifd_iflconfig = fr_iflconfig;
	d->ifd_iffconfig = fr_iffconfig;
	d->ifd_output = fz_output;
	fz_dev = d;
	fz_family(fz_unit(1, 0x10 | FR_IFL_INARP, 0x01, 0), 2);
	struct ifl_t *e = fz_unit(2, 0x10 | FR_IFL_INARP, 0x21, FR_ENCAPS_ETHERTYPE);
	fz_family(e, 2);
	fz_family(e, 28);
	(void)fz_unit(3, 0x10, 0x41, 0);
	mtx_unlock(&Giant);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_dev == nullptr)
		fz_setup();
	if (size > 8192)
		return 0;
	mtx_lock(&Giant);
	for (size_t at = 0; at < size;) {
		size_t n = data[at++];
		if (n > size - at)
			n = size - at;
		struct mbuf *m = m_devget((char *)(data + at), (int)n, 0, 0, nullptr);
		at += n;
		if (m == nullptr) {
			if (n != 0)
				continue;
			if ((m = m_gethdr(M_NOWAIT, MT_DATA)) == nullptr)
				continue;
			m->m_len = m->m_pkthdr.len = 0;
		}
		const int r = fr_input(fz_dev, m);
		if (r != 0 && r != ENETDOWN && r != ENOBUFS && r != EPROTONOSUPPORT)
			panic("fuzz_fr_input: result %d", r);
	}
	mtx_unlock(&Giant);
	return 0;
}
