// Multilink Frame Relay links: frames of a link device (link type 18)
// whose DLCI 16 is in an end-to-end multilink Frame Relay bundle and whose DLCI 18 is not, between changes of the bundled
// DLCI's state (active or not, its device link down; the bundle carries
// no family, so its frames end at the protocol table), and family 44
// records as a daemon sends them, on the DLCI in no bundle, so that the
// record's lengths and name meet the bundle lookup and the pending links.
// Anything must be consumed with nothing leaked and the bundle keep its
// one member; a crash, a panic or a sanitizer report is a finding.
//
// Input: records of [op][length][bytes...]; op bit 0: DLCI 16 active, bit
// 1: the device link down (and its bundled DLCIs told), bit 2: the frame
// arrives on DLCI 18's unit instead, bit 3: the bytes are a family 44
// record for DLCI 18 (its first byte the record's length, cut to the
// bytes given) added and deleted again, bit 4: the receiving unit is one
// that does not exist.
#include "fuzz/kfuzz_op_records.h"
#include "lib/libidl/sockaddr_idl.h"
#include "schema/sdl_info.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_frame.h"
#include "sys/net/media/if_ml.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/netpfe/ifmedia/if_pfe_chan.h"
#include "sys/netpfe/ifmedia/if_pfe_dlci.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"

namespace {

struct ifd_t *fz_bdev, *fz_dev;
struct ifl_t *fz_bundle, *fz_in, *fz_out;
const struct if_pfe_driver fz_driver = { nullptr, nullptr, nullptr };

int fz_bundle_op(struct ifl_t *, int) { return 0; }
int fz_link_op(struct ifl_t *, int, int) { return 0; }
const struct ml_driver_hooks fz_hooks = { fz_bundle_op, fz_link_op, nullptr };

int fz_output(struct ifd_t *, struct mbuf *m)
{
	m_freem(m);
	return 0;
}

struct ifl_t *fz_dlci(uint32_t unit, uint8_t a1)
{
	uint8_t sa[20] = { 14, 18, 0, 0, 0, 0, 0, 0, 0x20, 0, 2, 0, 0x04, a1 };
	uint8_t lp[8] = {};
	struct ifd_req req = {};
	struct ifl_req lr = {};
	lr.unit = unit;
	lr.ifl_flags = 0x10;
	lr.lladdr = sa;
	lr.linkparams = lp;
	lr.linkparams_len = sizeof(lp);
	struct ifl_config_arg arg = { &req, &lr, nullptr };
	if (fr_iflconfig(fz_dev, nullptr, IFR_ADD, &arg) != 0)
		panic("fuzz_mlfr_input: unit %u", (unsigned)unit);
	return arg.result;
}

void fz_setup(void)
{
	mtx_lock(&Giant);
	auto *b = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
	strlcpy(b->ifd_name, "ls-9/0/0", sizeof(b->ifd_name));
	b->ifd_media.ifm_mtu = 1504;
	if (ifd_attach(b) != 0 || ml_ifd_attach(b, &fz_hooks, 16) != 0)
		panic("fuzz_mlfr_input: bundle device");
	fz_bdev = b;
	fz_bundle = static_cast<struct ifl_t *>(malloc(IFL_RECORD_SIZE, M_TEMP, M_WAITOK | M_ZERO));
	fz_bundle->ifl_encaps = ML_ENCAPS_MLFR;
	if (ifl_attach(b, fz_bundle, IFL_PFE_ID_UNKNOWN, 0) != 0 || ml_bundle_attach(fz_bundle) != 0)
		panic("fuzz_mlfr_input: bundle");
	ml_bundle_of(fz_bundle)->min_links = 1;

	auto *d = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
	strlcpy(d->ifd_name, "demux8", sizeof(d->ifd_name));
	d->ifd_media.ifm_porttype = 107;
	d->ifd_media.ifm_fpc_slot = 255;
	d->ifd_media.ifm_mtu = 1500;
	d->ifd_media.ifm_link = 18;
	if (ifd_attach(d) != 0)
		panic("fuzz_mlfr_input: device");
	if_pfe_ifd_attach(d, &fz_driver);
	if (if_pfe_dlci_ifd_init(d) != 0)
		panic("fuzz_mlfr_input: DLCI state");
	d->ifd_iflconfig = fr_iflconfig;
	d->ifd_iffconfig = fr_iffconfig;
	d->ifd_output = fz_output;
	fz_dev = d;
	fz_in = fz_dlci(1, 0x01);
	fz_out = fz_dlci(2, 0x21);
	uint8_t sa[SDL_HDRLEN + FR_ML_OPTION_LEN] = {};
	sa[0] = sizeof(sa);
	sa[1] = 18;
	sa[8] = 108;
	auto *o = reinterpret_cast<struct mlopt_rec *>(sa + SDL_HDRLEN);
	memcpy(o->bundle_name, "ls-9/0/0.0", 10);
	o->bundle_name_len = 10;
	struct iff_req r = {};
	r.af = AF_MLFR_LINK;
	r.lladdr = sa;
	struct iff_t *out = nullptr;
	if (ml_fr_iffconfig(fz_in, nullptr, IFR_ADD, &r, &out) != 0 || !(fr_ifl_of(fz_in)->fr_ml.fr_lflags & FR_LF_BUNDLED))
		panic("fuzz_mlfr_input: member");
	mtx_unlock(&Giant);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_bundle == nullptr)
		fz_setup();
	mtx_lock(&Giant);
	kfuzz_op_records(data, size, 8192, [](uint8_t op, const uint8_t *p, size_t n) {
		const uint8_t active = op & 1;
		fr_set_dlci_flag_status(&active, dlci_node_from_dlci_tree(fz_in, fr_ifl_of(fz_in)->fr_dlci));
		if (op & 2)
			fz_dev->ifd_flags |= FR_IFD_LMIDOWN;
		else
			fz_dev->ifd_flags &= ~FR_IFD_LMIDOWN;
		fr_inform_mlfr(fz_dev, (op & 2) ? FR_IFD_LMIDOWN : 0);
		if (op & 8) {
			// The routing socket hands over a record no longer than its
			// message; the length byte may claim less.
			uint8_t sa[256] = {};
			memcpy(sa, p, n);
			if (n == 0 || sa[0] > n)
				sa[0] = (uint8_t)n;
			struct iff_req r = {};
			r.af = AF_MLFR_LINK;
			r.lladdr = sa;
			struct iff_t *out = nullptr;
			if (ml_fr_iffconfig(fz_out, nullptr, IFR_ADD, &r, &out) == 0) {
				char name[32];
				memcpy(name, fr_ifl_of(fz_out)->fr_ml.name, sizeof(name));
				if (out == nullptr || ml_fr_iffconfig(fz_out, out, IFR_DELETE, nullptr, nullptr) != 0)
					panic("fuzz_mlfr_input: family delete");
				// No bundle flavour code deletes the names' nodes here.
				struct ml_pending_node *pn = ml_get_bundle_from_name(name);
				bool empty = pn != nullptr;
				for (int i = 0; empty && i < ML_MAX_LINKS; i++)
					empty = pn->ifls[i] == nullptr;
				if (empty)
					(void)ml_bundle_pending_tree_op(name, ML_OP_DELETE);
			}
			if (iff_find(fz_out, AF_MLFR_LINK) != nullptr || fr_ifl_of(fz_out)->fr_ml.option != nullptr)
				panic("fuzz_mlfr_input: family left behind");
		} else {
			struct mbuf *m = m_devget((char *)p, (int)n, 0, 0, nullptr);
			if (m == nullptr) {
				if (n != 0)
					return;
				m = m_gethdr(M_NOWAIT, MT_DATA);
				if (m == nullptr)
					return;
				m->m_len = m->m_pkthdr.len = 0;
			}
			m->m_pkthdr.rcvidx = (op & 16) ? 0x7ffff0 : (op & 4) ? fz_out->ifl_index : fz_in->ifl_index;
			(void)mlfr_bl_input(fz_dev, m);
		}
		if (ml_bundle_of(fz_bundle)->slots[0].ifl_index != fz_in->ifl_index)
			panic("fuzz_mlfr_input: member lost");
	});
	mtx_unlock(&Giant);
	return 0;
}
