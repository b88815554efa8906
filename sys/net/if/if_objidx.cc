// Object-index information: {object type, entry id, value} triples that
// carry the master's indexes to the replica and into replies, written into
// and read from the information area of a message.
#include "schema/ifinfo.h"
#include "schema/info.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"

namespace {

bool empty(uint32_t type, uint32_t id, uint32_t value) { return type == 0 && id == 0 && value == 0; }

} // namespace

uint32_t if_info_obj_index(struct ifinfo *info, uint32_t count, const struct if_obj_entry *entries,
    uint32_t offset)
{
	uint32_t tlv_len = IF_OBJ_ENTRY_SIZE * count + 4;
	if (info == nullptr)
		return tlv_len;
	if (info->kind == IFINFO_EMPTY || info->kind == IFINFO_NONE)
		info->kind = IFINFO_TLVS;
	if (info->kind == IFINFO_IDL)
		return 0;
	if (info->kind != IFINFO_TLVS) {
		log(LOG_ERR, "%s Unknown ifi type %d\n", __func__, (int)info->kind);
		return 0;
	}
	if (count == 0 || entries == nullptr)
		return offset;
	// The TLV and the area length are 16-bit; what does not fit is not written.
	if (tlv_len > 0xffff || info->buf == nullptr || offset > info->size || tlv_len > info->size - offset)
		return 0;
	uint8_t *p = info->buf + offset;
	le16enc(p, (uint16_t)IF_INFO_OBJ_INDEX);
	le16enc(p + 2, (uint16_t)tlv_len);
	for (uint32_t i = 0; i < count; i++) {
		uint8_t *e = p + 4 + i * IF_OBJ_ENTRY_SIZE;
		le32enc(e, entries[i].type);
		le32enc(e + 4, entries[i].id);
		le32enc(e + 8, entries[i].value);
	}
	info->len = (uint16_t)(offset + tlv_len);
	return info->len;
}

int if_process_obj_index(const struct ifinfo *info, if_obj_fill_t fill, struct if_obj_entry *array,
    uint32_t size)
{
	if (info == nullptr || info->kind != IFINFO_TLVS) {
		log(LOG_ERR, "%s : Expecting IFINFO_TLVS. Got (%d)!\n", __func__, info ? (int)info->kind : -1);
		return EINVAL;
	}
	uint32_t left = info->len <= info->size ? info->len : info->size;
	const uint8_t *p = info->buf;
	while (p && left >= 4) {
		uint16_t type = le16dec(p), len = le16dec(p + 2);
		if (len == 0) {
			log(LOG_ERR, "%s: Zero length TLV!\n", __func__);
			return 0;
		}
		if (len > left) {
			log(LOG_ERR, "%s: Giant TLV!\n", __func__);
			return 0;
		}
		if (type == IF_INFO_OBJ_INDEX && len >= 4) {
			uint32_t n = (uint32_t)(len - 4) / IF_OBJ_ENTRY_SIZE;
			for (uint32_t i = 0; i < n; i++) {
				const uint8_t *e = p + 4 + i * IF_OBJ_ENTRY_SIZE;
				fill(le32dec(e), le32dec(e + 4), le32dec(e + 8), array, size);
			}
		}
		uint32_t step = ((uint32_t)len + 3) & ~3u;
		if (step >= left)
			break;
		left -= step;
		p += step;
	}
	return 0;
}

void if_fill_obj_array(uint32_t type, uint32_t id, uint32_t value, struct if_obj_entry *array,
    uint32_t size)
{
	if (array == nullptr || empty(type, id, value) || id >= size / IF_OBJ_ENTRY_SIZE)
		return;
	array[id] = { type, id, value };
}

void if_fill_obj_array_idl(struct if_obj_entry *array, uint32_t size, const struct if_info_item *item)
{
	if (array == nullptr || item == nullptr || item->data == nullptr)
		return;
	const auto *in = static_cast<const struct if_obj_entry *>(item->data);
	for (uint32_t i = 0; i < item->len; i++) {
		if (empty(in[i].type, in[i].id, in[i].value))
			continue;
		if (in[i].id >= size / IF_OBJ_ENTRY_SIZE)
			break;
		array[in[i].id] = in[i];
	}
}

void if_fill_single_obj_entry(uint32_t type, uint32_t id, uint32_t value, struct if_obj_entry *entry,
    uint32_t)
{
	if (entry && entry->type == type && entry->id == id)
		entry->value = value;
}

void if_fill_single_obj_idl(struct if_obj_entry *entry, uint32_t, const struct if_info_item *item)
{
	if (entry == nullptr || item == nullptr || item->data == nullptr)
		return;
	const auto *in = static_cast<const struct if_obj_entry *>(item->data);
	for (uint32_t i = 0; i < item->len; i++)
		if (in[i].type == entry->type && in[i].id == entry->id)
			entry->value = in[i].value;
}

int if_obj_index_item(struct iff_info_builder *b, const struct if_obj_entry *e, uint32_t n)
{
	rts_msg_info_rec *it = b->add(b->ctx, IF_INFO_OBJ_INDEX);
	if (it == nullptr)
		return ENOMEM;
	auto *l = static_cast<iftlv_type_id_idx_idl_rec *>(b->alloc(b->ctx, (uint32_t)(n * sizeof(iftlv_type_id_idx_idl_rec))));
	if (l == nullptr)
		return ENOMEM;
	for (uint32_t i = 0; i < n; i++) {
		l[i] = {};
		l[i].type = e[i].type;
		l[i].id = e[i].id;
		l[i].index = e[i].value;
	}
	if (!it->u.iftlv_type_id_idx_seq.entries.ptr.set(l))
		return ENOMEM;
	it->u.iftlv_type_id_idx_seq.entries.count = n;
	return 0;
}
