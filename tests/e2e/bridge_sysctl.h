#ifndef _TESTS_E2E_BRIDGE_SYSCTL_H_
#define _TESTS_E2E_BRIDGE_SYSCTL_H_

// An integer sysctl read by name through the bridge, as the end-to-end tests
// need it: the value, or -1000 - the error.
#include <cstdint>
#include <cstring>

#include "tools/libsyscall/libsyscall.h"

inline int sysctl_int(libsyscall::conn &c, const char *name)
{
	using libsyscall::arg;
	uint8_t oid[24 * 4];
	uint32_t two[2] = {0, 3};
	uint8_t lenw[4] = {sizeof(oid), 0, 0, 0};
	libsyscall::result r = c.call(sysabi::CALL___sysctl, {arg::in(two, 8), arg::value_of(2),
		arg::out(oid, sizeof(oid)), arg::inout(lenw, 4), arg::in(name, (uint32_t)strlen(name)),
		arg::value_of((uint32_t)strlen(name))});
	if (r.error != 0)
		return -1000 - r.error;
	int32_t v = 0;
	uint8_t vlen[4] = {4, 0, 0, 0};
	r = c.call(sysabi::CALL___sysctl, {arg::in(oid, lenw[0]), arg::value_of(lenw[0] / 4u), arg::out(&v, 4),
		arg::inout(vlen, 4), arg::value_of(0), arg::value_of(0)});
	return r.error != 0 ? -1000 - r.error : v;
}

#endif
