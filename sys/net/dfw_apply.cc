// Filter apply information of devices and units.
#include "sys/net/dfw_apply.h"
#include "schema/dfw.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"

// Keeps the list of filters bound to a device or unit behind an opaque slot and packs it for the
// packet engines. An update replaces the whole list, and the slot owns its record until the next
// update or free.
MALLOC_DEFINE(M_DFW_APPLY, "dfw_apply", "filter apply information");

namespace {

struct __attribute__((packed)) pfe_apply_head {
	uint8_t count[2];
	uint8_t pad[2];
};
struct __attribute__((packed)) pfe_apply_bind {
	uint8_t kind;
	uint8_t pad[3];
	uint8_t index[4];
};
static_assert(sizeof(pfe_apply_head) == 4 && sizeof(pfe_apply_bind) == 8);

} // namespace

// The new record is complete before the old one is freed, so on an error the slot keeps its old
// list. An update without binds leaves the slot null.
int dfw_update_apply_info(void **slot, const struct dfw_apply_info_rec *info)
{
	if (slot == nullptr || info == nullptr)
		return EINVAL;
	const dfw_bind_rec *b = info->binds.ptr.get();
	uint32_t n = b != nullptr ? info->binds.count : 0;
	if (n > DFW_APPLY_MAX)
		return EINVAL;
	struct dfw_apply *rec = nullptr;
	if (n != 0) {
		rec = static_cast<struct dfw_apply *>(
		    malloc(sizeof(struct dfw_apply) + n * sizeof(struct dfw_apply_bind), M_DFW_APPLY, M_NOWAIT | M_ZERO));
		if (rec == nullptr)
			return ENOMEM;
		rec->count = n;
		for (uint32_t i = 0; i < n; i++)
			rec->binds[i] = { b[i].bind_kind, b[i].bind_index };
	}
	dfw_free_apply_info(slot);
	*slot = rec;
	return 0;
}

void dfw_free_apply_info(void **slot)
{
	if (slot == nullptr || *slot == nullptr)
		return;
	free(*slot, M_DFW_APPLY);
	*slot = nullptr;
}

uint32_t dfw_pfe_build_apply_info(uint8_t *buf, uint32_t size, const struct dfw_apply *info)
{
	if (info == nullptr)
		return 0;
	// A null or too small buffer is not written to; the length needed is returned, so a caller can
	// ask first and allocate then. Three binds need 4 + 3 * 8 = 28 bytes.
	uint32_t len = (uint32_t)(sizeof(pfe_apply_head) + info->count * sizeof(pfe_apply_bind));
	if (buf == nullptr || size < len)
		return len;
	auto *h = reinterpret_cast<pfe_apply_head *>(buf);
	*h = {};
	be16enc(h->count, (uint16_t)info->count);
	auto *e = reinterpret_cast<pfe_apply_bind *>(buf + sizeof(pfe_apply_head));
	for (uint32_t i = 0; i < info->count; i++) {
		e[i] = {};
		e[i].kind = info->binds[i].kind;
		be32enc(e[i].index, info->binds[i].index);
	}
	return len;
}
