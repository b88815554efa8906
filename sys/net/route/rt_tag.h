#ifndef _NET_ROUTE_RT_TAG_H_
#define _NET_ROUTE_RT_TAG_H_

// The compact label record (see rnh.h's RNH_TAG_*) built from a message's
// label operation; allocated from M_TEMP without waiting, null when memory
// is short. The caller frees it.
#include "schema/tagp.h"
#include "sys/sys/types.h"

inline constexpr uint32_t RT_TAG_LEGACY_SIZE = 76;
static_assert(sizeof(tagp_rec) == RT_TAG_LEGACY_SIZE);

uint8_t *rt_tag_from_list(const msg_tagp_rec *tp);
uint8_t *rt_tag_from_legacy(const uint8_t *b);

#endif
