// Frame Relay frames from a line: every input is a run of frames handed to
// the input of a Frame Relay device of the target's own, whose units are a
// point-to-point unit answering Inverse ARP with an IPv4 family (DLCI 16),
// a unit of the EtherType encapsulation with IPv4 and IPv6 (DLCI 18), both
// also with MPLS and ISO families, a unit without families (DLCI 20) and
// a PPP-over-Frame-Relay unit (DLCI 22, its frames through the PPP queue),
// with LMI keepalives in the role and variant the input's first octet
// picks. LMI frames go through the LMI queue and ISO PDUs through the ISO
// queue, both run after each frame; labels go to label input. Anything must be consumed with
// nothing leaked and the result be one of the input's; a crash, a panic
// or a sanitizer report is a finding.
//
// Input: [LMI octet: bits 0-1 the variant (0 and 1 ANSI, 2 ITU, 3 the
// consortium's), bits 2-3 the role (DTE, DCE, both, keepalives off), bits
// 4-7 the DTE's N391 less one], then
// records of [length][frame bytes...]; a length of 0xff is a DTE poll,
// 0xfe a run of the keepalive timer.
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/route/route.h"
#include "sys/netiso/esis.h"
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

// The families of the layers above the media, with nothing of their own.
void fz_upper(struct ifl_t *ifl)
{
	static const uint8_t afs[2] = { AF_MPLS_FAMILY, 7 };
	for (uint8_t af : afs) {
		auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_TEMP, M_WAITOK | M_ZERO));
		f->iff_af = af;
		if (iff_attach(ifl, f) != 0)
			panic("fuzz_fr_input: family %u", (unsigned)af);
	}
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
	struct ifl_t *p = fz_unit(1, 0x10 | FR_IFL_INARP, 0x01, 0);
	fz_family(p, 2);
	fz_upper(p);
	struct ifl_t *e = fz_unit(2, 0x10 | FR_IFL_INARP, 0x21, FR_ENCAPS_ETHERTYPE);
	fz_family(e, 2);
	fz_family(e, 28);
	fz_upper(e);
	(void)fz_unit(3, 0x10, 0x41, 0);
	// PPP over Frame Relay (DLCI 22): its frames to the synchronous PPP
	// queue, drained with each input's softintr run.
	(void)fz_unit(4, 0x10, 0x61, FR_ENCAPS_PPP);
	mtx_unlock(&Giant);
}

// A fresh LMI state for every input, off the timer's list.
void fz_lmi(uint8_t how)
{
	static const uint16_t roles[4] = { 0, FR_KA_DCE | FR_KA_DTE_OFF, FR_KA_DCE, FR_KA_DTE_OFF };
	fr_disable_ka_for_ifd(fz_dev);
	fz_dev->ifd_fr->cfg_flags = roles[(how >> 2) & 3];
	fz_dev->ifd_flags &= ~FR_IFD_LMIDOWN;
	if (fr_enable_ka_for_ifd(fz_dev) != 0)
		return;
	struct fr_ka_block b = { 3, 4, 15, (uint8_t)(1 + (how >> 4)), 3, 4, 10, (uint8_t)(how & 3) };
	fr_ka_config(fz_dev, nullptr, &b);
	fr_remove_ifd_from_list(fz_dev);
}

void fz_drain(void)
{
	while (fr_lmi_q.q.ifq_head != nullptr)
		fr_recv_LMI(nullptr);
	while (sppp_intrq.q.ifq_head != nullptr)
		sppp_softintr(nullptr);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_dev == nullptr)
		fz_setup();
	if (size > 8192)
		return 0;
	if (size == 0)
		return 0;
	mtx_lock(&Giant);
	fz_lmi(data[0]);
	for (size_t at = 1; at < size;) {
		size_t n = data[at++];
		if (n == 0xff) {
			fr_keepalive_proc(fz_dev);
			continue;
		}
		if (n == 0xfe) {
			fr_add_ifd_to_list(fz_dev);
			if (fz_dev->ifd_fr->ka != nullptr)
				fz_dev->ifd_fr->ka->deadline = 0;
			fr_keepalive_expire_timer();
			fr_remove_ifd_from_list(fz_dev);
			continue;
		}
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
		fz_drain();
		esisintr(nullptr);
	}
	mtx_unlock(&Giant);
	return 0;
}
