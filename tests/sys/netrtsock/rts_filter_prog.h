#ifndef _TESTS_SYS_NETRTSOCK_RTS_FILTER_PROG_H_
#define _TESTS_SYS_NETRTSOCK_RTS_FILTER_PROG_H_

// Builds filter programs as a daemon does, for kernel tests and for host
// programs on the bridge alike (no library calls).
#include <cstddef>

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
	// Entry i's length word, as a daemon might get it wrong.
	void set_len(uint32_t i, uint16_t len) { __builtin_memcpy(b + start[i] + 14, &len, 2); }
	// structure.field (deref) compared with v by operator cmp (== by
	// default, 5 for !=), over a field chain of the object
	void field_eq(const char *sname, const char *fname, uint32_t v, uint32_t cmp = 0)
	{
		structure(sname);
		field(fname);
		op(16);
		integer(v);
		op(cmp);
	}
	uint32_t size() const { return off; }
};

// Names of the field table and a few that are not, for programs built
// from tokens.
inline const char *const rts_fprog_names[] = {
	"ifd_t", "ifa_t", "rnh_t", "iff_t", "ifl_t", "ifmedia_t", "rtentry_t", "routecb_t", "rts_policy_t", "rtb_t",
	"ifd_index", "ifd_name", "ifd_media", "ifa_iff", "rnh_type", "rnh_iff", "rnh_af", "rnh_flags", "iff_af",
	"iff_ifl", "ifl_dev", "ifl_subunit", "ifl_index", "ifl_priv_flags", "ifm_porttype", "ifm_link", "ifm_type",
	"rt_nh", "rt_prefix", "rt_plen", "rt_table_id", "rt_proto", "rt_type", "rt_flags", "rtm_type", "rtm_op",
	"rts_stats", "rts_proc", "rtcb_sender_id", "gencfg_total_size", "route_count", "dev_id", "rtb_id", "rtb_af",
	"ge-0/0/1", "ge-", "", "nosuch", "rnhi_nhs", "rts_proc_t", "dfw_t", "dfw_dph", "dfw_af",
	"struct dfw_program_header", "dph_flavor", "dph_flags", "gencfg_t", "gencfg_major_type", "gencfg_minor_type",
	"gencfg_blob_len",
};
inline constexpr uint32_t RTS_FPROG_NNAMES = sizeof(rts_fprog_names) / sizeof(rts_fprog_names[0]);

// Tokens [type][a][b]: a picks a name, a value or an operator; b, when
// non-zero, makes the entry skip b entries on (to an entry that may not
// exist) with polarity b's top bit.
inline void rts_fprog_tokens(rts_fprog &p, const uint8_t *t, size_t n)
{
	uint32_t skip_to[160] = {};
	for (size_t i = 0; i + 3 <= n && !p.full; i += 3) {
		uint16_t type = t[i] % 17;
		uint8_t a = t[i + 1], b = t[i + 2];
		uint32_t e;
		switch (type) {
		case RTS_FE_FIELD:
		case RTS_FE_STRUCT:
		case RTS_FE_STRING:
		case RTS_FE_CONTEXT:
			e = p.text(type, rts_fprog_names[a % RTS_FPROG_NNAMES]);
			break;
		case RTS_FE_OP:
			e = p.op(a % 22, a >> 5);
			break;
		case RTS_FE_IPV4:
		case RTS_FE_IPV6: {
			uint8_t lit[16];
			__builtin_memset(lit, a, sizeof(lit));
			e = p.entry(type, lit, type == RTS_FE_IPV4 ? 4 : 16);
			break;
		}
		default:
			e = p.word(type, a);
			break;
		}
		if (!p.full && b != 0 && e < 160)
			skip_to[e] = b;
	}
	for (uint32_t e = 0; e < p.n; e++) {
		if (skip_to[e] == 0)
			continue;
		uint32_t to = e + (skip_to[e] & 0x3f);
		uint32_t pol = skip_to[e] >> 7;
		if (to < p.n) {
			p.skip(e, to, pol);
		} else {
			// a distance that need not lead to an entry
			p.set_u32(e, 0, (skip_to[e] & 0x7f) * 8);
			p.set_u32(e, 4, pol);
		}
	}
}

#endif
