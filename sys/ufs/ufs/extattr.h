#ifndef _UFS_UFS_EXTATTR_H_
#define _UFS_UFS_EXTATTR_H_
// A UFS2 inode's extended-attribute area: records without gaps, each a
// header, the name padded to 8 bytes, the content padded to 8 bytes.
#include "sys/types.h"

struct ea_record_header {
	uint8_t length[4];     // little-endian, not aligned; padding included
	uint8_t name_space;
	uint8_t content_pad;   // zero bytes after the content, 0..7
	uint8_t name_length;   // 1..255
} __attribute__((packed));
static_assert(sizeof(ea_record_header) == 7, "extended-attribute record header");

inline constexpr int EA_NAME_MAX = 255;

// Zero bytes after a name of n bytes so that header and name end on 8.
static inline int ea_name_pad(int n) { return (8 - (int)((sizeof(ea_record_header) + n) % 8)) % 8; }
static inline int ea_content_pad(int64_t m) { return (int)((8 - m % 8) % 8); }

// One record of an area, as the walk checked it: start, whole length,
// name and content all lie inside the area.
struct ea_record {
	int start, length, name_space, name_length, content, content_length;
	const uint8_t *name;
};

// The record at *pos of an area of len bytes; false at the end of the
// area or at a damaged record (length 0, past the end, or too short for
// its own header, name and padding), which ends every walk.
bool ffs_ea_next(const uint8_t *area, int len, int *pos, struct ea_record *r);

// The content length of the record of that name space and name, -1 when
// none; its start and its content's start through the places when given.
int ffs_findextattr(const uint8_t *area, int len, int nspace, const char *name, const uint8_t **eap,
    const uint8_t **eac);

#endif
