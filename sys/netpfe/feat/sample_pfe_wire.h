#ifndef _NETPFE_FEAT_SAMPLE_PFE_WIRE_H_
#define _NETPFE_FEAT_SAMPLE_PFE_WIRE_H_

// The engines' sampling message (peer type 13): a fixed part of 2496 bytes,
// big-endian, then for an add or change the four lists (the two unit lists
// 4 bytes an entry, then the two VLAN lists 2 bytes an entry).
#include <cstddef>
#include <cstdint>

#include "sys/netrtsock/sample/rtsock_sample_wire.h"

inline constexpr uint16_t SAMPLE_PFE_MSG_TYPE = 13;
inline constexpr uint16_t SAMPLE_PFE_ADD = 1, SAMPLE_PFE_DELETE = 2, SAMPLE_PFE_CHANGE = 3;
inline constexpr uint16_t SAMPLE_RE_MSG = 5;   // the backup's copy, an encoded type-40 message

struct sample_pfe_body {
	uint8_t nh_id[4];
	uint8_t clip_size[4];
	uint8_t rate[2], rate_aux[2], pps[2], proto[2];
	uint8_t class_id, run_len;
	uint8_t ifd_id[2];
	uint8_t pkt_cap, inline_flag;
	uint8_t inst_id[2];
	char name_a[64];
	uint8_t opt16_b[2];
	uint8_t pad0[2];
	uint8_t list_count[SAMPLE_NLISTS][4];
	uint8_t opt32[4];
	uint8_t ncoll, ntmpl;
	uint8_t pad1[2];
	struct sample_tmpl_entry tmpl[SAMPLE_MAX_INLINE];
	struct sample_coll_entry coll[SAMPLE_MAX_INLINE];
	uint8_t opt16_c[2];
	char name_b[64];
	uint8_t pad2[2];
	uint8_t erspan_dest[4], erspan_src[4];
} __attribute__((packed));
static_assert(sizeof(sample_pfe_body) == 2496);
static_assert(offsetof(sample_pfe_body, inst_id) == 22 && offsetof(sample_pfe_body, opt16_b) == 88);
static_assert(offsetof(sample_pfe_body, list_count) == 92 && offsetof(sample_pfe_body, opt32) == 108);
static_assert(offsetof(sample_pfe_body, ncoll) == 112 && offsetof(sample_pfe_body, tmpl) == 116);
static_assert(offsetof(sample_pfe_body, coll) == 916 && offsetof(sample_pfe_body, opt16_c) == 2420);
static_assert(offsetof(sample_pfe_body, name_b) == 2422 && offsetof(sample_pfe_body, erspan_dest) == 2488);

#endif
