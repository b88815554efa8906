// Label records built from the two forms a message gives a label
// operation in: the list form and the legacy fixed form (76 bytes: kind,
// two option bytes, offset, three labels packed in a 64-bit field, the
// four header words, eight policer slots of 6 bytes).
#include "sys/net/route/rt_tag.h"

#include "sys/net/nexthop/rnh.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"

namespace {

constexpr uint32_t TAG_LABEL_SIZE = 8;
constexpr uint32_t TAG_SLOT_SIZE = 7;

// The compact label record the route layer and the next-hop layer keep:
// four words, kind, second byte, counts (labels low nibble, slots high),
// the address of the entries, then the entries themselves.
uint8_t *tag_alloc(uint32_t labels, uint32_t slots)
{
	uint32_t size = RNH_TAG_SIZE + TAG_LABEL_SIZE * labels + TAG_SLOT_SIZE * slots;
	auto *t = static_cast<uint8_t *>(malloc(size, M_TEMP, M_NOWAIT | M_ZERO));
	if (t == nullptr)
		return nullptr;
	t[RNH_TAG_COUNTS] = (uint8_t)(labels | slots << 4);
	le32enc(t + RNH_TAG_DATA_PTR, (uint32_t)(uintptr_t)(t + RNH_TAG_SIZE));
	return t;
}

} // namespace

namespace {

uint32_t list_labels(const msg_tagp_rec *tp)
{
	return tp->tag.labels.ptr.get() != nullptr ? tp->tag.labels.count : 0;
}

uint32_t list_policers(const msg_tagp_rec *tp)
{
	return tp->policers.ptr.get() != nullptr ? tp->policers.count : 0;
}

} // namespace

int rt_tag_list_check(const msg_tagp_rec *tp)
{
	uint32_t labels = list_labels(tp), slots = list_policers(tp);
	if (labels <= RT_TAG_MAX_ENTRIES && slots <= RT_TAG_MAX_ENTRIES)
		return 0;
	log(LOG_WARNING, "label record refused: %u labels and %u policers, at most %u of each\n", labels, slots,
	    RT_TAG_MAX_ENTRIES);
	return EINVAL;
}

int rt_tag_from_list(const msg_tagp_rec *tp, uint8_t **out)
{
	*out = nullptr;
	if (int error = rt_tag_list_check(tp); error != 0)
		return error;
	const msg_tag_int_rec &ti = tp->tag;
	uint32_t labels = list_labels(tp), slots = list_policers(tp);
	uint8_t *t = tag_alloc(labels, slots);
	if (t == nullptr)
		return ENOMEM;
	le32enc(t + 0, ti.tagt_flags);
	le32enc(t + 4, ti.tagt_selfID);
	le32enc(t + 8, ti.tagt_parentID);
	le32enc(t + 12, ti.tagt_mtu);
	t[RNH_TAG_OP] = ti.tagt_opcode;
	t[RNH_TAG_OP + 1] = ti.tagt_offset;
	uint8_t *p = t + RNH_TAG_SIZE;
	for (uint32_t i = 0; i < labels; i++, p += TAG_LABEL_SIZE) {
		const msg_tag_label_rec *l = &ti.labels.ptr.get()[i];
		le32enc(p, msg_tag_label_label(l) << 12 | msg_tag_label_label_cos_value(l) << 4 |
			msg_tag_label_label_cos_action(l));
		le32enc(p + 4, msg_tag_label_label_ttl_action(l) | msg_tag_label_label_proto(l) << 3 |
			msg_tag_label_label_attributes(l) << 8);
	}
	for (uint32_t i = 0; i < slots; i++, p += TAG_SLOT_SIZE) {
		const msg_tag_nh_auto_policer_rec &s = tp->policers.ptr.get()[i];
		le16enc(p, (uint16_t)s.policer_bw);
		le16enc(p + 2, (uint16_t)(s.policer_bw >> 16));
		p[4] = s.policer_bw_hi;
		p[5] = s.policer_action;
		p[6] = s.policer_class;
	}
	*out = t;
	return 0;
}

namespace {

// Labels the legacy form carries for each kind.
uint32_t legacy_label_count(uint8_t kind)
{
	switch (kind) {
	case 2: case 5: case 8: case 9:
		return 1;
	case 3: case 6:
		return 2;
	case 4: case 7:
		return 3;
	default:
		return 0;
	}
}

} // namespace

uint8_t *rt_tag_from_legacy(const uint8_t *b)
{
	uint8_t kind = b[0];
	uint32_t labels = legacy_label_count(kind), slots = 0;
	for (int i = 0; i < 8; i++)
		if (b[28 + 6 * i + 5] != 0)
			slots++;
	uint8_t *t = tag_alloc(labels, slots);
	if (t == nullptr)
		return nullptr;
	memcpy(t, b + 12, 16);
	t[RNH_TAG_OP] = kind;
	t[RNH_TAG_OP + 1] = b[3];
	uint64_t bits = le64dec(b + 4);
	uint8_t *p = t + RNH_TAG_SIZE;
	for (uint32_t i = 0; i < labels; i++, p += TAG_LABEL_SIZE) {
		uint32_t label = (uint32_t)(bits >> (20 * i)) & 0xfffffu;
		if (i == 0 && (kind == 8 || kind == 9))
			label = 0xfffffu;
		le32enc(p, label << 12 | (uint32_t)b[2] << 4 | (uint32_t)(b[1] >> 4));
		uint32_t w = b[1] & 0x7u;
		if (i + 1 == labels)
			w |= (uint32_t)(b[11] >> 4) << 3;
		le32enc(p + 4, w);
	}
	for (int i = 0; i < 8; i++) {
		const uint8_t *s = b + 28 + 6 * i;
		if (s[5] == 0)
			continue;
		memcpy(p, s, 6);
		p[6] = (uint8_t)i;
		p += TAG_SLOT_SIZE;
	}
	return t;
}
