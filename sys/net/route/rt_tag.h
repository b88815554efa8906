#ifndef _NET_ROUTE_RT_TAG_H_
#define _NET_ROUTE_RT_TAG_H_

// The compact label record (see rnh.h's RNH_TAG_*) built from a message's
// label operation; allocated from M_TEMP without waiting. The caller frees
// it.
#include "schema/tagp.h"
#include "sys/sys/types.h"

inline constexpr uint32_t RT_TAG_LEGACY_SIZE = 76;
static_assert(sizeof(tagp_rec) == RT_TAG_LEGACY_SIZE);

// The record keeps its label and policer counts in 4 bits each.
inline constexpr uint32_t RT_TAG_MAX_ENTRIES = 15;

// EINVAL (with the reason logged) when the list form names more labels or
// policers than the record can count; callers check before acting.
int rt_tag_list_check(const msg_tagp_rec *tp);
// The record of the list form in *out: EINVAL as above, ENOMEM without
// memory.
int rt_tag_from_list(const msg_tagp_rec *tp, uint8_t **out);
// The fixed form's counts always fit (three labels, eight slots); null when
// memory is short.
uint8_t *rt_tag_from_legacy(const uint8_t *b);

#endif
