#ifndef _SYS_GCTL_H_
#define _SYS_GCTL_H_

// The storage graph's control request on "geom.ctl" as programs lay it
// out: the request (36 bytes) and its table of named parameters (32 bytes
// each). Addresses are the program's.
#include <cstdint>

#include "sys/sys/disk.h"

#define GCTL_CONST(name, value) inline constexpr int name = value;
#include "sys/sys/abi/disk.def"
#undef GCTL_CONST

struct __attribute__((packed, aligned(4))) gctl_ureq {
	uint32_t version;
	uint32_t serial;
	uint32_t narg;
	uint32_t arg;      // the parameter table
	uint32_t lerror;   // room of the error buffer
	uint32_t error;    // the error buffer
	uint32_t reqt;
	int32_t nerror;    // kernel only
	uint32_t serror;   // kernel only
};
static_assert(sizeof(struct gctl_ureq) == 36);
static_assert(__builtin_offsetof(struct gctl_ureq, lerror) == 16);
static_assert(GEOM_CTL == _IOW('G', GCTL_VERSION, sizeof(struct gctl_ureq)));

struct __attribute__((packed, aligned(4))) gctl_uarg {
	uint32_t nlen;     // the name's length with its NUL
	uint32_t name;
	int64_t offset;
	int32_t flag;      // GCTL_PARAM_*
	int32_t len;       // the value's length
	uint32_t value;
	uint32_t kvalue;   // kernel only
};
static_assert(sizeof(struct gctl_uarg) == 32);
static_assert(__builtin_offsetof(struct gctl_uarg, flag) == 16);

#endif
