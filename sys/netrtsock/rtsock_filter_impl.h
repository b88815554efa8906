#ifndef _NETRTSOCK_RTSOCK_FILTER_IMPL_H_
#define _NETRTSOCK_RTSOCK_FILTER_IMPL_H_

// What the filter resolver, its interpreter and its compiler share: the
// field table and the rules of an operand's kind. Not for other files.
#include "sys/netrtsock/rtsock_filter.h"

// A field of a kernel record. The name and kind name are the table's; the
// position, width and the rest are filled at start-up.
struct rts_filter_field {
	const char *ff_name;
	const char *ff_kind;        // "int", "u_int16_t", ..., or a structure name
	uint16_t ff_pos, ff_width;
	uint16_t ff_type;           // RTS_FE_SFIELD .. RTS_FE_ADDR, from the kind
	int16_t ff_target;          // structure fields: the structure reached
	uint8_t ff_link;            // structure fields: RTS_FL_*
	uint32_t (*ff_bytes)(const void *rec);        // address fields: bytes present
	const void *(*ff_sub)(const void *rec);       // RTS_FL_FN: the record reached
};

enum : uint8_t { RTS_FL_EMBED, RTS_FL_LINK32, RTS_FL_PTR, RTS_FL_FN };

struct rts_filter_struct {
	const char *fs_name;
	struct rts_filter_field *fs_fields;
	uint32_t fs_nfields;
};

inline constexpr int16_t RTS_FILTER_NSTRUCT = 14;
extern struct rts_filter_struct filter_types[RTS_FILTER_NSTRUCT];
// The socket's control block ("routecb_t"), which context entries push.
extern int16_t rts_filter_rtcb_struct;

int16_t rts_filter_struct_index(const char *name);
// A field number (structure in the high half, field in the low) to its field.
const struct rts_filter_field *rts_filter_field_of(uint32_t id);

// The record a structure field of rec leads to (null: none).
static inline const void *rts_filter_sub_record(const struct rts_filter_field *fd, const void *rec)
{
	const uint8_t *at = (const uint8_t *)rec + fd->ff_pos;
	switch (fd->ff_link) {
	case RTS_FL_LINK32: {
		uint32_t w;
		__builtin_memcpy(&w, at, sizeof(w));
		return reinterpret_cast<const void *>((uintptr_t)w);
	}
	case RTS_FL_PTR: {
		const void *p;
		__builtin_memcpy(&p, at, sizeof(p));
		return p;
	}
	case RTS_FL_FN:
		return fd->ff_sub(rec);
	default:
		return at;
	}
}

// The 32-bit word a record operand compares as: its address, 0 for none
// (kernel addresses are below 4 GiB; a record at 0 would still be there).
static inline uint32_t rts_filter_pointer_word(const void *p)
{
	uint32_t w = (uint32_t)(uintptr_t)p;
	return p == nullptr ? 0 : w != 0 ? w : 1;
}

// The three lines an evaluation that fails logs.
enum : uint8_t { RTS_FLOG_NONE, RTS_FLOG_MALFORMED_OP, RTS_FLOG_UNEXPECTED, RTS_FLOG_MALFORMED_END };
void rts_filter_log(uint8_t what);

// The compact form of a resolved program, or null where it keeps to the
// interpreter (deep stacks, paths that meet with different operands).
struct rts_filter_code *rts_filter_compile(const struct rts_filter_prog *p);
void rts_filter_code_free(struct rts_filter_code *c);

#endif
