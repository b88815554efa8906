#ifndef _TESTS_SYS_NETRTSOCK_RTS_FILTER_PROG_H_
#define _TESTS_SYS_NETRTSOCK_RTS_FILTER_PROG_H_

// Builds filter programs as a daemon does, for kernel tests and for host
// programs on the bridge alike (no library calls).
#include "sys/netrtsock/rtsock_filter_wire.h"

struct rts_fprog {
	uint8_t b[4096];
	uint32_t off = sizeof(rts_filter_prog_hdr);
	uint32_t start[160];
	uint32_t n = 0;
	bool full = false;           // an entry did not fit and was left out

	rts_fprog() { __builtin_memset(b, 0, sizeof(b)); }
	// One entry; its number.
	uint32_t entry(uint16_t type, const void *val, uint32_t vlen)
	{
		rts_filter_entry_hdr h = {};
		if (n == sizeof(start) / sizeof(start[0]) || off + sizeof(h) + vlen > sizeof(b)) {
			full = true;
			return n - 1;
		}
		h.fe_type = type;
		h.fe_len = (uint16_t)(sizeof(h) + vlen);
		__builtin_memcpy(b + off, &h, sizeof(h));
		if (vlen != 0)
			__builtin_memcpy(b + off + sizeof(h), val, vlen);
		start[n] = off;
		off += (h.fe_len + 15u) / 16u * 16u;
		rts_filter_prog_hdr ph = {};
		ph.fph_len = (uint16_t)(off - sizeof(ph));
		__builtin_memcpy(b, &ph, sizeof(ph));
		return n++;
	}
	uint32_t text(uint16_t type, const char *s) { return entry(type, s, (uint32_t)__builtin_strlen(s) + 1); }
	uint32_t word(uint16_t type, uint32_t v) { return entry(type, &v, 4); }
	uint32_t structure(const char *name) { return text(RTS_FE_STRUCT, name); }
	uint32_t context() { return text(RTS_FE_CONTEXT, "rtcb"); }
	uint32_t field(const char *name) { return text(RTS_FE_FIELD, name); }
	uint32_t integer(uint32_t v) { return word(RTS_FE_INT, v); }
	uint32_t op(uint32_t v, uint32_t arg = 0)
	{
		uint32_t i = word(RTS_FE_OP, v);
		set_u32(i, 8, arg);
		return i;
	}
	uint32_t string(const char *s) { return text(RTS_FE_STRING, s); }
	// Entry i skips to entry to when its result equals polarity.
	void skip(uint32_t i, uint32_t to, uint32_t polarity)
	{
		set_u32(i, 0, start[to] - start[i]);
		set_u32(i, 4, polarity);
	}
	void set_u32(uint32_t i, uint32_t at, uint32_t v) { __builtin_memcpy(b + start[i] + at, &v, 4); }
	// structure.field (deref) == v, over a field chain of the object
	void field_eq(const char *sname, const char *fname, uint32_t v)
	{
		structure(sname);
		field(fname);
		op(16);
		integer(v);
		op(0);
	}
	uint32_t size() const { return off; }
};

#endif
