// The multilink PPP family of a member link: every input is a run of
// records, each a family request of a PPP unit with the link-level record
// a daemon would give (add, change or delete), naming a bundle that
// exists, one that does not, or the unit itself. Anything must be answered
// with nothing leaked; a crash, a panic or a sanitizer report is a finding.
//
// Input: records of [op][mtu][length][bytes...]; op % 4: 0 add, 1 change,
// 2 delete, 3 add without a record; the bytes are the link-level record,
// as long as its first byte says within a zeroed 256-byte buffer.
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ml.h"
#include "sys/net/media/if_sppp.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifdtlv.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"

namespace {

const struct if_pfe_driver fz_driver = { nullptr, nullptr, nullptr };
const struct ml_driver_hooks fz_hooks = {};
struct ifd_t *fz_ppp, *fz_ls;
struct ifl_t *fz_link, *fz_bundle;

struct ifd_t *fz_dev(const char *name)
{
	auto *d = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
	strlcpy(d->ifd_name, name, sizeof(d->ifd_name));
	d->ifd_media.ifm_mtu = 4474;
	return d;
}

void fz_setup(void)
{
	mtx_lock(&Giant);
	fz_ppp = fz_dev("so-2/1/0");
	fz_ppp->ifd_media.ifm_link = IFML_PPP;
	if (ifd_attach(fz_ppp) != 0)
		panic("fuzz_ml_link: device");
	if_pfe_ifd_attach(fz_ppp, &fz_driver);
	if (sppp_alloc_ifd_state(fz_ppp) != 0)
		panic("fuzz_ml_link: ppp state");
	fz_ppp->ifd_iflconfig = sppp_iflconfig;
	struct ifd_req req = {};
	struct ifl_req lr = {};
	struct ifl_config_arg arg = { &req, &lr, nullptr };
	if (sppp_iflconfig(fz_ppp, nullptr, IFR_ADD, &arg) != 0 || (fz_link = arg.result) == nullptr)
		panic("fuzz_ml_link: unit");
	fz_ls = fz_dev("ls-2/0/0");
	if (ifd_attach(fz_ls) != 0 || ml_ifd_attach(fz_ls, &fz_hooks, 8) != 0)
		panic("fuzz_ml_link: bundle device");
	fz_bundle = static_cast<struct ifl_t *>(malloc(sizeof(struct ifl_t), M_TEMP, M_WAITOK | M_ZERO));
	fz_bundle->ifl_encaps = ML_ENCAPS_MLPPP;
	if (ifl_attach(fz_ls, fz_bundle, IFL_PFE_ID_UNKNOWN, 0) != 0 || ml_bundle_attach(fz_bundle) != 0)
		panic("fuzz_ml_link: bundle");
	mtx_unlock(&Giant);
}

int fz_family(int op, const uint8_t *sdl, uint32_t mtu)
{
	struct iff_req r = {};
	r.af = 43;
	r.mtu = mtu;
	r.lladdr = sdl;
	struct iff_t *f = iff_find(fz_link, 43);
	struct iff_config_arg a = { &r, fz_link, nullptr, nullptr };
	if (op != IFR_ADD && f == nullptr)
		return ENOENT;
	return sppp_iffconfig(fz_ppp, op == IFR_ADD ? nullptr : f, op, &a);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_ppp == nullptr)
		fz_setup();
	if (size > 16384)
		return 0;
	mtx_lock(&Giant);
	for (size_t at = 0; at + 3 <= size;) {
		const uint8_t op = data[at] % 4;
		const uint32_t mtu = (uint32_t)data[at + 1] * 20;
		size_t len = data[at + 2];
		at += 3;
		if (len > size - at)
			len = size - at;
		uint8_t sdl[256] = {};
		memcpy(sdl, data + at, len);
		at += len;
		static constexpr int ops[] = { IFR_ADD, IFR_CHANGE, IFR_DELETE, IFR_ADD };
		(void)fz_family(ops[op], op == 3 ? nullptr : sdl, mtu);
	}
	(void)fz_family(IFR_DELETE, nullptr, 0);
	mtx_unlock(&Giant);
	return 0;
}
