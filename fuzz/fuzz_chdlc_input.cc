// Cisco HDLC frames from a serial line: every input is a run of frames
// handed to the input of a Cisco HDLC device of the target's own, its
// SLARP queue drained after each; a record may instead run the keepalive
// timer with the unit due or flip the keepalive flags, so that keepalives,
// mismatches, loops and address requests meet every link state. Anything
// must be consumed with nothing leaked; a crash, a panic or a sanitizer
// report is a finding.
//
// Input: records of [op][length][frame bytes...]; op bit 0: a timer run
// before the frame, bit 1: keepalives off for it, bit 2: the unit's
// redundancy byte refuses SLARP, bit 3: the unit's MPLS and ISO families
// (present otherwise) taken away for it. Labels go to label input, ISO
// PDUs to the ES-IS queue, which is run after each frame.
#include "fuzz/kfuzz_op_records.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/media/if_sppp.h"
#include "sys/netiso/esis.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"

namespace {

struct ifd_t *fz_dev;
struct ifl_t *fz_unit;
struct iff_t *fz_fams[2];   // MPLS, ISO
const uint8_t fz_af[2] = { 37, 7 };

int fz_output(struct ifd_t *, struct mbuf *m)
{
	m_freem(m);
	return 0;
}

void fz_setup(void)
{
	mtx_lock(&Giant);
	auto *d = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
	strlcpy(d->ifd_name, "t1-7/3/0", sizeof(d->ifd_name));
	d->ifd_media.ifm_link = IFML_CISCOHDLC;
	d->ifd_media.ifm_mtu = 1500;
	if (ifd_attach(d) != 0 || sppp_alloc_ifd_state(d) != 0)
		panic("fuzz_chdlc_input: device");
	d->ifd_iflconfig = sppp_iflconfig;
	d->ifd_output = fz_output;
	struct ifd_req req = {};
	struct ifl_req lr = {};
	struct ifl_config_arg arg = { &req, &lr, nullptr };
	if (sppp_iflconfig(d, nullptr, IFR_ADD, &arg) != 0)
		panic("fuzz_chdlc_input: unit");
	fz_dev = d;
	fz_unit = arg.result;
	mtx_unlock(&Giant);
}

// The MPLS and ISO families on the unit (true) or gone.
void fz_families(bool on)
{
	for (int i = 0; i < 2; i++) {
		if (on == (fz_fams[i] != nullptr))
			continue;
		struct iff_req freq = {};
		freq.af = fz_af[i];
		struct iff_config_arg fa = { &freq, fz_unit, nullptr, nullptr };
		if (sppp_iffconfig(fz_dev, fz_fams[i], on ? IFR_ADD : IFR_DELETE, &fa) != 0)
			panic("fuzz_chdlc_input: family");
		fz_fams[i] = fa.result;
	}
}

// The unit due now: at the head of the list with a past deadline.
void fz_tick(void)
{
	struct sppp *sp = sppp_of(fz_unit);
	sppp_delifl_from_list(fz_unit);
	sp->pp_deadline = 0;
	sp->pp_prev = nullptr;
	sp->pp_next = sppp_list.first;
	if (sppp_list.first != nullptr)
		sppp_of(sppp_list.first)->pp_prev = fz_unit;
	else
		sppp_list.last = fz_unit;
	sppp_list.first = fz_unit;
	sp->pp_lflags |= SPPP_LF_LISTED;
	sppp_list_size++;
	sppp_keepalive_expire_timer();
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_dev == nullptr)
		fz_setup();
	mtx_lock(&Giant);
	const bool read = kfuzz_op_records(data, size, 8192, [](uint8_t op, const uint8_t *p, size_t n) {
		if (op & 1)
			fz_tick();
		struct sppp *sp = sppp_of(fz_unit);
		sp->pp_kaflags = (op & 2) ? SPPP_KA_OFF : 0;
		fz_dev->ifd_sppp->redundancy = (op & 4) ? 0x10 : 0;
		fz_families(!(op & 8));
		struct mbuf *m = m_devget((char *)p, (int)n, 0, 0, nullptr);
		if (m == nullptr) {
			if (n != 0)
				return;
			m = m_gethdr(M_NOWAIT, MT_DATA);
			if (m == nullptr)
				return;
			m->m_len = m->m_pkthdr.len = 0;
		}
		if (ciscohdlc_input(fz_dev, m) != 0)
			panic("fuzz_chdlc_input: input result");
		while (sppp_intrq.q.ifq_head != nullptr)
			sppp_softintr(nullptr);
		esisintr(nullptr);
		if (sp->pp_missed > sp->pp_downcnt + 1 && sp->pp_missed != SPPP_MISSED_DOWN)
			panic("fuzz_chdlc_input: counters");
	});
	if (read) {
		sppp_of(fz_unit)->pp_kaflags = 0;
		fz_dev->ifd_sppp->redundancy = 0;
	}
	mtx_unlock(&Giant);
	return 0;
}
