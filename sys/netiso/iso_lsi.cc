// The ISO family of label-switched interface units: a record only (every
// slot of its table empty), its MTU the requested one capped at the
// device's.
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/tunnel/if_lsi.h"
#include "sys/netiso/iso_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/malloc.h"

MALLOC_DECLARE(M_IFFAMILY);

constinit const struct iff_procs_t iso_lsi_linkprocs = {};

namespace {

uint32_t lsi_family_mtu(const struct ifl_t *ifl, uint32_t mtu)
{
	const uint32_t dev = ifl != nullptr && ifl->ifl_dev != nullptr ? ifl->ifl_dev->ifd_media.ifm_mtu : 0;
	return mtu != 0 && mtu < dev ? mtu : dev;
}

} // namespace

int iso_lsi_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, uint32_t mtu, uint64_t flags, uint16_t rtbid,
    struct iff_t **result)
{
	switch (op) {
	case IFR_ADD: {
		if (ifl == nullptr || result == nullptr)
			return EINVAL;
		*result = nullptr;
		// a second ISO family is refused
		if (iff_find(ifl, AF_ISO_FAMILY) != nullptr)
			return EISCONN;
		if (mtu >= 1 && mtu <= 63)
			return EINVAL;
		auto *f = static_cast<struct iff_t *>(malloc(sizeof(struct iff_t), M_IFFAMILY, M_NOWAIT | M_ZERO));
		if (f == nullptr)
			return ENOMEM;
		f->iff_procs = &iso_lsi_linkprocs;
		f->iff_mtu = lsi_family_mtu(ifl, mtu);
		f->iff_flags = iff_flags_settable(flags);
		f->iff_af = AF_ISO_FAMILY;
		f->iff_rtbid = rtbid;
		if (int e = iff_attach(ifl, f)) {
			free(f, M_IFFAMILY);
			return e;
		}
		*result = f;
		return 0;
	}
	case IFR_CHANGE: {
		if (iff == nullptr)
			return EINVAL;
		if (result != nullptr)
			*result = iff;
		if (mtu >= 1 && mtu <= 63)
			return EINVAL;
		const uint32_t m = lsi_family_mtu(iff->iff_ifl, mtu);
		const uint64_t nf = iff_flags_settable(flags) | iff_flags_kept(iff->iff_flags);
		if (m == iff->iff_mtu && nf == iff->iff_flags)
			return 0;
		return iso_iffchange(iff, m, nf);
	}
	case IFR_DELETE:
		if (iff == nullptr)
			return EINVAL;
		if (iff->iff_addrs != nullptr)
			return EISCONN;
		iff_remove(iff);
		iff_detach(iff);
		free(iff, M_IFFAMILY);
		if (result != nullptr)
			*result = nullptr;
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

void iso_lsi_init(void) { lsi_iso_iffconfig = iso_lsi_iffconfig; }
