// MFR member-link input: link integrity messages and the bundle's frames
// arriving on two member links of one bundle device, between the events
// that move the links' protocol (timer expiries, activation and
// deactivation of the link and of its device), so that the element parser,
// the loop check, the delay measurement and every state of the machine
// meet every message. Anything must be consumed with nothing leaked; a
// crash, a panic or a sanitizer report is a finding.
//
// Input: records of [op][length][frame bytes...]; op bit 0: the frame
// arrives on link 1 instead of link 0; bits 1-3: an event first (1 timer
// expiry, 2 bundle-link deactivation, 3 activation, 4 physical
// deactivation with the device hard down, 5 physical activation, 6 a
// restart, 7 a delay report of the frame's first two bytes); bit 4: the
// queue is not run after the frame; bit 5: the bundle's LMI is sent.
#include "fuzz/kfuzz_op_records.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_mfr.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"

namespace {

struct ifd_t *fz_bundle, *fz_dev[2];
struct ifl_t *fz_dlci, *fz_link[2];

int fz_bundle_op(struct ifl_t *, int) { return 0; }
int fz_link_op(struct ifl_t *, int, int) { return 0; }
const struct mfr_mb_hooks fz_hooks = { nullptr, nullptr, fz_bundle_op, fz_link_op, nullptr };

int fz_output(struct ifd_t *, struct mbuf *m)
{
	m_freem(m);
	return 0;
}

struct ifd_t *fz_ifd(const char *name, uint8_t type)
{
	auto *d = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
	strlcpy(d->ifd_name, name, sizeof(d->ifd_name));
	d->ifd_media.ifm_link = IFD_LINK_MFR;
	d->ifd_media.ifm_type = type;
	d->ifd_media.ifm_mtu = 1500;
	d->ifd_media.ifm_speed = 1544000;
	if (ifd_attach(d) != 0)
		panic("fuzz_mfr_input: device");
	return d;
}

void fz_setup(void)
{
	mtx_lock(&Giant);
	fz_bundle = fz_ifd("lsq-9/0/0:0", IFD_TYPE_MFR_BUNDLE);
	if (mfr_mb_attach(fz_bundle, &fz_hooks) != 0)
		panic("fuzz_mfr_input: bundle");
	fz_bundle->ifd_devflags |= MFR_DEV_UP;
	fz_dlci = static_cast<struct ifl_t *>(malloc(IFL_RECORD_SIZE, M_TEMP, M_WAITOK | M_ZERO));
	fz_dlci->ifl_subunit = 1;
	if (ifl_attach(fz_bundle, fz_dlci, IFL_PFE_ID_UNKNOWN, 0) != 0)
		panic("fuzz_mfr_input: dlci");
	for (int i = 0; i < 2; i++) {
		fz_dev[i] = fz_ifd(i == 0 ? "t1-9/0/0" : "t1-9/0/1", 2);
		fz_dev[i]->ifd_output = fz_output;
		struct ifd_req req = {};
		struct ifl_req lr = {};
		lr.ifl_flags = 0x10;
		struct ifl_config_arg arg = { &req, &lr, nullptr };
		if (mfr_bl_iflconfig(fz_dev[i], nullptr, IFR_ADD, &arg) != 0)
			panic("fuzz_mfr_input: link");
		fz_link[i] = arg.result;
		uint8_t sa[12 + 8 + MFR_OPTION_LEN] = {};
		sa[0] = sizeof(sa);
		sa[8] = 108;
		sa[9] = 8;
		memcpy(sa + 12, fz_dev[i]->ifd_name, 8);
		memcpy(sa + 20, "lsq-9/0/0:0", 11);
		sa[20 + MFR_NAME_LEN] = 11;
		struct iff_req fr = {};
		fr.af = 49;
		fr.lladdr = sa;
		struct iff_config_arg fa = { &fr, fz_link[i], nullptr, nullptr };
		if (mfr_bl_iffconfig(fz_dev[i], nullptr, IFR_ADD, &fa) != 0)
			panic("fuzz_mfr_input: family");
	}
	mtx_unlock(&Giant);
}

// One record: its event, then its frame on its link.
void fz_record(uint8_t op, const uint8_t *p, size_t n)
{
	const int which = op & 1;
	struct ifl_t *l = fz_link[which];
	struct ifd_t *d = fz_dev[which];
	switch ((op >> 1) & 7) {
	case 1: mfrlip_timeout(l); break;
	case 2: mfrlip_ev_bl_deact(l, 1); break;
	case 3: mfrlip_ev_bl_act(l); break;
	case 4:
		d->ifd_flags |= MFR_F_HARDDOWN;
		mfrlip_ev_phy_deact(l);
		d->ifd_flags &= ~MFR_F_HARDDOWN;
		break;
	case 5: mfrlip_ev_phy_act(l); break;
	case 6: mfrlip_start(l); break;
	case 7:
		if (n >= 2)
			mfr_mb_report_link_delay(fz_bundle, l->ifl_index, uint32_t(p[0]) << 8 | p[1]);
		mfr_mb_check_diff_delay(fz_bundle);
		break;
	default: break;
	}
	struct mbuf *m = m_devget((char *)p, (int)n, 0, 0, nullptr);
	if (m != nullptr)
		(void)mfr_bl_input(d, m);
	if (!(op & 0x10))
		for (int i = 0; i < 5; i++)
			mfr_softintr(nullptr);
	if (op & 0x20) {
		struct mbuf *lmi = m_gethdr(M_NOWAIT, MT_DATA);
		if (lmi != nullptr) {
			lmi->m_len = lmi->m_pkthdr.len = 0;
			struct ifd_t *via = nullptr;
			if (mfr_mb_output(fz_bundle, &lmi, &via, 0) == 0 && lmi != nullptr)
				m_freem(lmi);
		}
	}
	for (int i = 0; i < 2; i++) {
		struct mfr_bl *bl = mfr_bl_of(fz_link[i]);
		if (bl->state < MFRLIP_ST_ADD_SENT || bl->state > MFRLIP_ST_DOWN_IDLE || bl->link_id != i)
			panic("fuzz_mfr_input: link state");
	}
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_bundle == nullptr)
		fz_setup();
	mtx_lock(&Giant);
	if (kfuzz_op_records(data, size, 8192, fz_record))
		for (int i = 0; i < 40; i++)
			mfr_softintr(nullptr);
	mtx_unlock(&Giant);
	return 0;
}
