#ifndef _TESTS_E2E_BRIDGE_SYSCTL_H_
#define _TESTS_E2E_BRIDGE_SYSCTL_H_

// Sysctls by name through the bridge, as a host tool makes them: the name's
// numbers, reads of any size and integer writes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "sys/sys/endian.h"
#include "tools/libsyscall/libsyscall.h"

// The name's numbers; empty with *error set when it has none.
inline std::vector<uint8_t> bridge_sysctl_oid(libsyscall::conn &c, const char *name, int *error)
{
	using libsyscall::arg;
	uint32_t name2oid[2] = {0, 3};
	uint8_t oid[24 * 4], oidlen[4] = {sizeof(oid), 0, 0, 0};
	uint32_t n = (uint32_t)strlen(name);
	libsyscall::result r = c.call(sysabi::CALL___sysctl, {arg::in(name2oid, 8), arg::value_of(2),
		arg::out(oid, sizeof(oid)), arg::inout(oidlen, 4), arg::in(name, n), arg::value_of(n)});
	*error = r.error;
	return std::vector<uint8_t>(oid, oid + (r.error == 0 ? le32dec(oidlen) : 0));
}

// Reads into buf (null: asks the size); the length the kernel gives, 0 with
// *error set on failure.
inline uint32_t bridge_sysctl_get(libsyscall::conn &c, const char *name, void *buf, uint32_t size, int *error)
{
	using libsyscall::arg;
	std::vector<uint8_t> oid = bridge_sysctl_oid(c, name, error);
	if (*error != 0)
		return 0;
	uint8_t vlen[4];
	le32enc(vlen, size);
	libsyscall::result r = c.call(sysabi::CALL___sysctl, {arg::in(oid.data(), (uint32_t)oid.size()),
		arg::value_of((uint32_t)oid.size() / 4u), buf != nullptr ? arg::out(buf, size) : arg::value_of(0),
		arg::inout(vlen, 4), arg::value_of(0), arg::value_of(0)});
	*error = r.error;
	return r.error == 0 ? le32dec(vlen) : 0;
}

// Writes len bytes as the new value.
inline int bridge_sysctl_set_bytes(libsyscall::conn &c, const char *name, const void *data, uint32_t len)
{
	using libsyscall::arg;
	int error;
	std::vector<uint8_t> oid = bridge_sysctl_oid(c, name, &error);
	if (error != 0)
		return error;
	return c.call(sysabi::CALL___sysctl, {arg::in(oid.data(), (uint32_t)oid.size()),
		arg::value_of((uint32_t)oid.size() / 4u), arg::value_of(0), arg::value_of(0), arg::in(data, len),
		arg::value_of(len)})
	    .error;
}

inline int bridge_sysctl_set(libsyscall::conn &c, const char *name, int32_t value)
{
	uint8_t v[4];
	le32enc(v, (uint32_t)value);
	return bridge_sysctl_set_bytes(c, name, v, 4);
}

// An integer sysctl: the value, or -1000 - the error.
inline int sysctl_int(libsyscall::conn &c, const char *name)
{
	uint8_t v[4] = {};
	int error;
	bridge_sysctl_get(c, name, v, 4, &error);
	return error != 0 ? -1000 - error : (int32_t)le32dec(v);
}

#endif
