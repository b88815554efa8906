// The member-length check of unilist and indexed next-hop requests.
#include "lib/libidl/rnh_info_fixup.h"
#include "schema/rnhmember.h"

namespace {

// The check on n member records whose size word is the member len.
template <typename T> bool fix(T *m, uint32_t n, uint16_t T::*len, uint16_t size, uint32_t *info_len,
    uint32_t *count, uint32_t *quotient)
{
	*count = n;
	if (*info_len == 0 || m == nullptr || n == 0 || m[0].*len == 0) {
		*quotient = n;
		return true;
	}
	*quotient = *info_len / m[0].*len;
	if (*quotient != n)
		return false;
	for (uint32_t i = 0; i < n; i++)
		m[i].*len = size;
	*info_len = n * size;
	return true;
}

}  // namespace

bool rnh_info_fixup(rnh_info_rec *info, uint32_t *info_len, uint32_t *count, uint32_t *quotient)
{
	*count = 0;
	*quotient = 0;
	if (info->sel == 3) {
		auto &l = info->u.rnh_info_unilist.members;
		return fix(l.ptr.get(), l.count, &rnhlist_info_rec::rnhi_len, RNH_NHLIST_INFO_SIZE, info_len,
		    count, quotient);
	}
	if (info->sel == 4) {
		auto &l = info->u.rnh_info_idxd.members;
		return fix(l.ptr.get(), l.count, &rnhidxd_info_rec::rnhxi_len, RNH_NHIDXD_INFO_SIZE,
		    info_len, count, quotient);
	}
	return true;
}
