// Opaque information of families: typed byte strings that daemons attach
// to a family and the kernel only stores and replicates.
#include "sys/net/ifreq/if_req.h"
#include "sys/net/ifreq/if_req_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"

namespace {

bool valid(const struct if_opaque_in *it)
{
	return it->type != 0 && it->data != nullptr && it->len != 0 && it->len <= IFF_OPAQUE_MAX_LEN;
}

void free_items(struct iff_opaque_item *items, uint32_t n)
{
	for (uint32_t i = 0; i < n; i++)
		free(items[i].data, M_OPAQUE_TLV);
	free(items, M_OPAQUE_TLV);
}

bool copy_in(struct iff_opaque_item *dst, const struct if_opaque_in *src)
{
	dst->data = static_cast<uint8_t *>(malloc(src->len, M_OPAQUE_TLV, M_NOWAIT));
	if (dst->data == nullptr)
		return false;
	memcpy(dst->data, src->data, src->len);
	dst->type = src->type;
	dst->len = src->len;
	return true;
}

bool copy_old(struct iff_opaque_item *dst, const struct iff_opaque_item *src)
{
	struct if_opaque_in in = { src->type, src->data, src->len };
	return copy_in(dst, &in);
}

// The new valid items, then (merge) the stored items of types none of them
// has. 0, or 12 with nothing changed.
int build(struct iff_opaque **info, const struct if_opaque_in *items, uint32_t count, bool merge)
{
	const struct iff_opaque *old = merge ? *info : nullptr;
	uint32_t cap = count + (old ? old->count : 0);
	if (cap == 0)
		return 0;
	auto *list = static_cast<struct iff_opaque_item *>(
	    malloc(cap * sizeof(struct iff_opaque_item), M_OPAQUE_TLV, M_NOWAIT | M_ZERO));
	if (list == nullptr)
		return ENOMEM;
	uint32_t n = 0;
	for (uint32_t i = 0; i < count; i++) {
		if (!valid(&items[i]))
			continue;
		if (!copy_in(&list[n], &items[i])) {
			free_items(list, n);
			return ENOMEM;
		}
		n++;
	}
	for (uint32_t i = 0; old && i < old->count; i++) {
		bool replaced = false;
		for (uint32_t j = 0; j < count && !replaced; j++)
			replaced = valid(&items[j]) && items[j].type == old->items[i].type;
		if (replaced)
			continue;
		if (!copy_old(&list[n], &old->items[i])) {
			free_items(list, n);
			return ENOMEM;
		}
		n++;
	}
	if (n == 0) {
		free(list, M_OPAQUE_TLV);
		if (merge && *info)
			rts_opaque_info_delete(info);
		return 0;
	}
	struct iff_opaque *head = *info;
	if (head == nullptr) {
		head = static_cast<struct iff_opaque *>(malloc(sizeof(*head), M_OPAQUE_TLV, M_NOWAIT | M_ZERO));
		if (head == nullptr) {
			free_items(list, n);
			return ENOMEM;
		}
	} else {
		free_items(head->items, head->count);
	}
	head->items = list;
	head->count = n;
	*info = head;
	return 0;
}

} // namespace

int rts_opaque_info_add(struct iff_opaque **info, const struct if_opaque_in *items, uint32_t count)
{
	if (info == nullptr || items == nullptr || count == 0)
		return EINVAL;
	if (*info)
		rts_opaque_info_delete(info);
	return build(info, items, count, false);
}

int rts_opaque_info_change(struct iff_opaque **info, const struct if_opaque_in *items, uint32_t count)
{
	if (info == nullptr || items == nullptr || count == 0)
		return EINVAL;
	if (*info == nullptr)
		return build(info, items, count, false);
	return build(info, items, count, true);
}

int rts_opaque_info_delete(struct iff_opaque **info)
{
	if (info == nullptr || *info == nullptr)
		return EINVAL;
	free_items((*info)->items, (*info)->count);
	free(*info, M_OPAQUE_TLV);
	*info = nullptr;
	return 0;
}

// Each opaque list item of the request: on a replica it replaces what the
// family had; on a master it is merged in.
int iff_common_idltlv_change(struct ifl_t *, struct iff_t *iff, const struct iff_req *req)
{
	if (iff == nullptr)
		return EINVAL;
	if (ifreq::is_rep() && iff->iff_opaque)
		rts_opaque_info_delete(&iff->iff_opaque);
	int first = 0;
	bool any = false;
	for (uint32_t i = 0; req && i < req->nitems; i++) {
		const struct if_info_item *it = &req->items[i];
		if (it->type != IF_INFO_OPAQUE || it->data == nullptr || it->len == 0)
			continue;
		const auto *in = static_cast<const struct if_opaque_in *>(it->data);
		int err = ifreq::is_rep() ? rts_opaque_info_add(&iff->iff_opaque, in, it->len)
					  : rts_opaque_info_change(&iff->iff_opaque, in, it->len);
		if (err && !first)
			first = err;
		any = true;
	}
	if (any)
		iff_change(iff);
	return first;
}
