#ifndef _SYS_ABI_FILEASSOC_H_
#define _SYS_ABI_FILEASSOC_H_

// File associations as programs see them: the records and commands of
// "fileassoc". Shared by the kernel and the ARM programs of usr/ (as C,
// after their own <stdint.h>).
#ifdef __cplusplus
#include <cstdint>
#else
#define static_assert _Static_assert
#endif

#define FILEASSOC_PATHLEN 1024
#define FILEASSOC_NAMELEN 256
#define FILEASSOC_VALUELEN 2048

struct __attribute__((packed)) fileassoc_request {
	char path[FILEASSOC_PATHLEN];
	char name[FILEASSOC_NAMELEN];
	uint32_t length;
	uint8_t value[FILEASSOC_VALUELEN];
};
static_assert(sizeof(struct fileassoc_request) == 3332, "fileassoc_request layout");
static_assert(__builtin_offsetof(struct fileassoc_request, length) == 1280, "fileassoc_request layout");

struct __attribute__((packed)) fileassoc_table_request {
	int32_t size;
	char path[FILEASSOC_PATHLEN];
};
static_assert(sizeof(struct fileassoc_table_request) == 1028, "fileassoc_table_request layout");

// Commands of "fileassoc" (group 'S').
#define FAIOC_ADD_LOCKED 0x8d045301u
#define FAIOC_GET 0xcd045302u
#define FAIOC_DEBUG_LEVEL 0xc0045303u
#define FAIOC_DEBUG_CLEAR 0x20005304u
#define FAIOC_ADD 0x8d045305u
#define FAIOC_TABLE_ADD 0x84045306u
#define FAIOC_DELETE 0x8d045307u
#define FAIOC_REPLACE 0x8d045308u

#ifndef __cplusplus
#undef static_assert
#endif

#endif
