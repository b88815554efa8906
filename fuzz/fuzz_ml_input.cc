// Multilink bundle input: frames the engines reassembled on a bundle unit
// and frames of its member links, between changes of the members' state
// (LCP open or not, link up or down, a member deleted and added back), so
// that the protocol table, the control path to a member and the link
// filter meet every bundle state. Anything must be consumed with nothing
// leaked; a crash, a panic or a sanitizer report is a finding.
//
// Input: records of [op][length][frame bytes...]; op bit 0: member 1's
// LCP open, bit 1: the bundle device marked link down, bit 2: the frame
// arrives on member (op >> 5) & 1 instead of the bundle, bit 3: that
// member's link up (else down) through the link-state path, bit 4: that
// member deleted from the bundle and added back.
#include "fuzz/kfuzz_op_records.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/media/if_ether_l2class.h"
#include "sys/net/media/if_ml.h"
#include "sys/net/media/if_sppp.h"
#include "sys/net/media/if_uppp.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"

namespace {

struct ifd_t *fz_bdev, *fz_ldev[2];
struct ifl_t *fz_bundle, *fz_link[2];

int fz_bundle_op(struct ifl_t *, int) { return 0; }
int fz_link_op(struct ifl_t *, int, int) { return 0; }
const struct ml_driver_hooks fz_hooks = { fz_bundle_op, fz_link_op, nullptr };

struct ifd_t *fz_dev(const char *name, uint8_t link)
{
	auto *d = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
	strlcpy(d->ifd_name, name, sizeof(d->ifd_name));
	d->ifd_media.ifm_link = link;
	d->ifd_media.ifm_mtu = 1500;
	if (ifd_attach(d) != 0)
		panic("fuzz_ml_input: device");
	return d;
}

struct ifl_t *fz_unit(struct ifd_t *d, uint8_t encaps)
{
	auto *l = static_cast<struct ifl_t *>(malloc(IFL_RECORD_SIZE, M_TEMP, M_WAITOK | M_ZERO));
	l->ifl_encaps = encaps;
	if (ifl_attach(d, l, IFL_PFE_ID_UNKNOWN, 0) != 0)
		panic("fuzz_ml_input: unit");
	return l;
}

void fz_setup(void)
{
	mtx_lock(&Giant);
	fz_bdev = fz_dev("ls-9/0/0", 0);
	if (ml_ifd_attach(fz_bdev, &fz_hooks, 16) != 0)
		panic("fuzz_ml_input: bundle device");
	fz_bundle = fz_unit(fz_bdev, ML_ENCAPS_MLPPP);
	if (ml_bundle_attach(fz_bundle) != 0)
		panic("fuzz_ml_input: bundle");
	ml_bundle_of(fz_bundle)->min_links = 1;
	for (int i = 0; i < 2; i++) {
		fz_ldev[i] = fz_dev(i == 0 ? "se-9/0/0" : "se-9/0/1", 4);
		fz_link[i] = fz_unit(fz_ldev[i], 17);
		if (uppp_ifl_attach(fz_link[i]) != 0)
			panic("fuzz_ml_input: link");
		struct uppp_ifl *u = uppp_ifl_of(fz_link[i]);
		strlcpy(u->ml_bundle, "ls-9/0/0.0", sizeof(u->ml_bundle));
		if (ml_iff_link_bitstring_op(u->ml_bundle, 10, fz_link[i]->ifl_index, ML_OP_ADD, &u->ml_link_index, 0) != 0 ||
		    ml_link_op(fz_bundle, fz_link[i]->ifl_index, ML_OP_ADD) != 0)
			panic("fuzz_ml_input: member");
	}
	mtx_unlock(&Giant);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_bundle == nullptr)
		fz_setup();
	mtx_lock(&Giant);
	kfuzz_op_records(data, size, 8192, [](uint8_t op, const uint8_t *p, size_t n) {
		const int which = (op >> 5) & 1;
		struct ifl_t *link = fz_link[which];
		struct uppp_ifl *u = uppp_ifl_of(link);
		uppp_ifl_of(fz_link[1])->lcp_state = (op & 1) ? UPPP_STATE_OPENED : UPPP_STATE_CLOSED;
		if (op & 2)
			fz_bdev->ifd_flags |= 0x8;
		else
			fz_bdev->ifd_flags &= ~0x8u;
		if (op & 8)
			u->pp_lflags |= PP_BUNDLE_ACTIVE;
		else
			u->pp_lflags &= ~PP_BUNDLE_ACTIVE;
		(void)ml_linkstate_op(fz_bundle, link->ifl_index, (op & 8) ? ML_LINK_UP : ML_LINK_DOWN);
		if (op & 16) {
			(void)ml_link_op(fz_bundle, link->ifl_index, ML_OP_DELETE);
			if (ml_link_op(fz_bundle, link->ifl_index, ML_OP_ADD) != 0)
				panic("fuzz_ml_input: member back");
		}
		struct mbuf *m = m_devget((char *)p, (int)n, 0, 0, nullptr);
		if (m == nullptr) {
			if (n != 0)
				return;
			m = m_gethdr(M_NOWAIT, MT_DATA);
			if (m == nullptr)
				return;
			m->m_len = m->m_pkthdr.len = 0;
		}
		if (op & 4) {
			m->m_pkthdr.rcvidx = link->ifl_index;
			(void)mlppp_bl_input(fz_ldev[which], m);
		} else {
			(void)ml_input(fz_bdev, fz_bundle, m);
		}
		while (sppp_intrq.q.ifq_head != nullptr)
			sppp_softintr(nullptr);
		if (ml_bundle_of(fz_bundle)->cur_links != 2)
			panic("fuzz_ml_input: link count");
	});
	mtx_unlock(&Giant);
	return 0;
}
