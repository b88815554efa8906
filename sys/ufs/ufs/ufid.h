#ifndef _UFS_UFS_UFID_H_
#define _UFS_UFS_UFID_H_
// The file handle's file-system part: the inode and the generation it had
// when the handle was made (the generic handle's fid).
#include <cstdint>

struct ufid {
	uint16_t ufid_len;
	uint16_t ufid_pad;
	uint32_t ufid_ino;
	uint32_t ufid_gen;
};
static_assert(sizeof(struct ufid) == 12);

#endif
