#ifndef _SYS_LOCK_H_
#define _SYS_LOCK_H_

#include "sys/types.h"

// Common head of every lock.
struct lock_object {
	const char *lo_name;
	const char *lo_type;
	uint32_t lo_flags;
};

inline constexpr uint32_t LO_INITIALIZED = 0x00010000;

#endif
