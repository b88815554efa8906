#ifndef _SYS_ABI_KEVENT_H_
#define _SYS_ABI_KEVENT_H_

// The record of kevent's change and event lists, for code of either world:
// 20 bytes in the machine's byte order. The ARM programs of usr/ include
// it as C, after their own <stdint.h>.
#ifdef __cplusplus
#include <cstdint>
#else
#define static_assert _Static_assert
#endif

struct kevent {
	uint32_t ident;         // a descriptor, a process id, a timer id, ...
	int16_t filter;         // EVFILT_*
	uint16_t flags;         // EV_*
	uint32_t fflags;        // filter flags: in, the events wanted; out, those seen
	int32_t data;           // filter data: in, a parameter; out, a count or error
	uint32_t udata;         // the caller's, returned unchanged
};
static_assert(sizeof(struct kevent) == 20, "kevent record");
#ifndef __cplusplus
#undef static_assert
#endif

#endif
