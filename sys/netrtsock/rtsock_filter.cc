// Routing-socket filters: the field table, the resolver that turns a
// daemon's program into checked instructions, the evaluator, and the
// installation of a socket's programs and of the global implicit set.
//
// The evaluator never follows a number the program supplies: record
// operands name records the field table reached, field operands name
// entries of the table, texts and literals name bytes inside the program
// or inside a described field. Every operator checks the kinds of its
// operands, and skips only lead forward, so an evaluation ends within as
// many steps as the program has entries.
#include "sys/netrtsock/rtsock_filter.h"

#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/net/if/if.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/net/route/route.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/proc.h"
#include "sys/socketvar.h"
#include "sys/netrtsock/cfg/rtsock_gencfg.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

struct rts_filter_set *rts_global_implicit_filter_spec;
int rts_ifilter_checks, rts_ifilter_filter_passes, rts_ifilter_errors;
uint32_t rts_ifilter_installed_msk1, rts_ifilter_installed_msk2;

SYSCTL_INT(_net, OID_AUTO, rts_ifilter_enable, CTLFLAG_RW, &rts_ifilter_enable, 0,
    "Global tsocket implicit filter enable");
SYSCTL_UINT(_net, OID_AUTO, rts_ifilter_set, CTLFLAG_RW, &rts_ifilter_set, 0, "rtcbs with implicit filter enabled");
SYSCTL_UINT(_net, OID_AUTO, rts_ifilter_notset, CTLFLAG_RW, &rts_ifilter_notset, 0,
    "rtcbs with implicit filter disabled");
SYSCTL_INT(_net, OID_AUTO, rts_ifilter_checks, CTLFLAG_RW, &rts_ifilter_checks, 0, "rtsocket implicit filter checks");
SYSCTL_INT(_net, OID_AUTO, rts_ifilter_filter_passes, CTLFLAG_RW, &rts_ifilter_filter_passes, 0,
    "rtsocket implicit filter check passes");
SYSCTL_INT(_net, OID_AUTO, rts_ifilter_errors, CTLFLAG_RW, &rts_ifilter_errors, 0,
    "rtsocket implicit filter install errors");
SYSCTL_UINT(_net, OID_AUTO, rts_ifilter_installed_msk1, CTLFLAG_RD, &rts_ifilter_installed_msk1, 0,
    "rtsocket implicit filter installed (1-31)");
SYSCTL_UINT(_net, OID_AUTO, rts_ifilter_installed_msk2, CTLFLAG_RD, &rts_ifilter_installed_msk2, 0,
    "rtsocket implicit filter installed (31-63)");

namespace {

// A field of a kernel record: where it lies, how wide it is, and what an
// operand of it becomes.
struct field_desc {
	const char *name;
	uint16_t type;           // RTS_FE_SFIELD .. RTS_FE_ADDR
	uint16_t off, width;
	int16_t target;          // structure fields: the structure reached
	bool pointer;            // structure fields: the record holds a pointer
	uint32_t (*bytes)(const void *rec);   // address fields: bytes present
};

struct struct_desc {
	const char *name;
	const field_desc *fields;
	uint32_t nfields;
};

enum : int16_t { S_IFD, S_IFA, S_RNH, S_IFF, S_IFL, S_IFMEDIA, S_RT, S_RTCB, S_POLICY, S_RTB, S_GENCFG, S_NSTRUCT };

#define FLD(t, f, kind) { #f, kind, (uint16_t)offsetof(t, f), (uint16_t)sizeof(((t *)nullptr)->f), -1, false, nullptr }
#define SUB(t, f, to, ptr) { #f, RTS_FE_SFIELD, (uint16_t)offsetof(t, f), (uint16_t)sizeof(((t *)nullptr)->f), to, ptr, nullptr }

uint32_t rt_prefix_bytes(const void *rec)
{
	// Whole words of the prefix length, at most the four of the longest
	// address a comparison reads.
	const struct rtentry *rt = (const struct rtentry *)rec;
	uint32_t words = rt->rt_plen == 0 ? 1 : (uint32_t)(rt->rt_plen + 31) / 32;
	return (words < 4 ? words : 4) * 4;
}

const field_desc ifd_fields[] = {
	FLD(struct ifd_t, ifd_index, RTS_FE_U32),
	FLD(struct ifd_t, ifd_name, RTS_FE_TEXTARR),
	SUB(struct ifd_t, ifd_media, S_IFMEDIA, false),
};
const field_desc ifa_fields[] = { SUB(struct ifa_t, ifa_iff, S_IFF, true) };
const field_desc rnh_fields[] = {
	FLD(struct rnh_t, rnh_type, RTS_FE_U8),
	SUB(struct rnh_t, rnh_iff, S_IFF, true),
	FLD(struct rnh_t, rnh_af, RTS_FE_U8),
	FLD(struct rnh_t, rnh_flags, RTS_FE_U16),
};
const field_desc iff_fields[] = {
	FLD(struct iff_t, iff_af, RTS_FE_U8),
	SUB(struct iff_t, iff_ifl, S_IFL, true),
};
const field_desc ifl_fields[] = {
	SUB(struct ifl_t, ifl_dev, S_IFD, true),
	FLD(struct ifl_t, ifl_subunit, RTS_FE_U16),
	FLD(struct ifl_t, ifl_index, RTS_FE_U32),
	FLD(struct ifl_t, ifl_priv_flags, RTS_FE_U32),
};
const field_desc ifmedia_fields[] = {
	FLD(struct ifmedia_t, ifm_porttype, RTS_FE_U16),
	FLD(struct ifmedia_t, ifm_link, RTS_FE_U8),
	FLD(struct ifmedia_t, ifm_type, RTS_FE_U8),
};
const field_desc rt_fields[] = {
	SUB(struct rtentry, rt_nh, S_RNH, true),
	{ "rt_prefix", RTS_FE_ADDR, (uint16_t)offsetof(struct rtentry, rt_prefix), 4, -1, false, rt_prefix_bytes },
	FLD(struct rtentry, rt_plen, RTS_FE_U16),
	FLD(struct rtentry, rt_table_id, RTS_FE_U16),
	FLD(struct rtentry, rt_proto, RTS_FE_U8),
	FLD(struct rtentry, rt_type, RTS_FE_U8),
	FLD(struct rtentry, rt_flags, RTS_FE_U32),
};
const field_desc rtcb_fields[] = {
	{ "rtm_type", RTS_FE_U8, (uint16_t)offsetof(routecb_t, rtcb_type), 1, -1, false, nullptr },
	{ "rtm_op", RTS_FE_U8, (uint16_t)offsetof(routecb_t, rtcb_op), 1, -1, false, nullptr },
	{ "rts_stats", RTS_FE_SFIELD, (uint16_t)offsetof(routecb_t, rtcb_policy), sizeof(void *), S_POLICY, true, nullptr },
	{ "rts_proc", RTS_FE_SFIELD, (uint16_t)offsetof(routecb_t, rtcb_policy), sizeof(void *), S_POLICY, true, nullptr },
	FLD(routecb_t, rtcb_sender_id, RTS_FE_U8),
};
const field_desc policy_fields[] = {
	FLD(struct rts_policy_t, gencfg_total_size, RTS_FE_U32),
	FLD(struct rts_policy_t, route_count, RTS_FE_U32),
	FLD(struct rts_policy_t, dev_id, RTS_FE_U16),
};
const field_desc gencfg_fields[] = {
	{ "gencfg_major_type", RTS_FE_U16, (uint16_t)offsetof(gencfg_t, gc_major), 2, -1, false, nullptr },
	{ "gencfg_minor_type", RTS_FE_U16, (uint16_t)offsetof(gencfg_t, gc_minor), 2, -1, false, nullptr },
	{ "gencfg_blob_len", RTS_FE_U32, (uint16_t)offsetof(gencfg_t, gc_bloblen), 4, -1, false, nullptr },
};
const field_desc rtb_fields[] = {
	FLD(struct rtb, rtb_id, RTS_FE_U16),
	FLD(struct rtb, rtb_af, RTS_FE_U8),
};

#undef FLD
#undef SUB

#define STRUCT(n, f) { n, f, sizeof(f) / sizeof(f[0]) }
const struct_desc filter_types[S_NSTRUCT] = {
	STRUCT("ifd_t", ifd_fields), STRUCT("ifa_t", ifa_fields), STRUCT("rnh_t", rnh_fields),
	STRUCT("iff_t", iff_fields), STRUCT("ifl_t", ifl_fields), STRUCT("ifmedia_t", ifmedia_fields),
	STRUCT("rtentry_t", rt_fields), STRUCT("routecb_t", rtcb_fields), STRUCT("rts_policy_t", policy_fields),
	STRUCT("rtb_t", rtb_fields), STRUCT("gencfg_t", gencfg_fields),
};
#undef STRUCT

int16_t struct_by_name(const char *name)
{
	for (int16_t s = 0; s < S_NSTRUCT; s++)
		if (strcmp(filter_types[s].name, name) == 0)
			return s;
	return -1;
}

// A field number: structure in the high half, field in the low.
const field_desc *field_of(uint32_t id)
{
	uint32_t s = id >> 16, f = id & 0xffff;
	if (s >= (uint32_t)S_NSTRUCT || f >= filter_types[s].nfields)
		return nullptr;
	return &filter_types[s].fields[f];
}

// ---- Resolving ----

// The text value of an entry: NUL-terminated inside it.
bool entry_text(const uint8_t *e, uint32_t elen, const char **text, uint32_t *tlen)
{
	if (elen <= sizeof(rts_filter_entry_hdr))
		return false;
	const char *t = (const char *)e + sizeof(rts_filter_entry_hdr);
	uint32_t room = elen - (uint32_t)sizeof(rts_filter_entry_hdr);
	uint32_t n = (uint32_t)strnlen(t, room);
	if (n == room)
		return false;
	*text = t;
	*tlen = n;
	return true;
}

bool entry_u32(const uint8_t *e, uint32_t elen, uint32_t *v)
{
	if (elen < sizeof(rts_filter_entry_hdr) + 4)
		return false;
	memcpy(v, e + sizeof(rts_filter_entry_hdr), 4);
	return true;
}

struct prep_state {
	int16_t cur;             // current structure, -1: none
	const char *curname;
	uint32_t texts;
	bool textarr;
};

bool prep_field(prep_state *st, rts_filter_insn *in, const uint8_t *e, uint32_t elen)
{
	const char *name;
	uint32_t n;
	if (!entry_text(e, elen, &name, &n) || st->curname == nullptr)
		return false;
	const field_desc *fd = nullptr;
	uint32_t fi = 0;
	if (st->cur >= 0) {
		const struct_desc &sd = filter_types[st->cur];
		for (fi = 0; fi < sd.nfields; fi++)
			if (strcmp(sd.fields[fi].name, name) == 0)
				break;
		if (fi < sd.nfields)
			fd = &sd.fields[fi];
	}
	if (fd == nullptr) {
		printf("%s error getting %s in %s\n", "rts_filter_prep_fields", name, st->curname);
		return false;
	}
	in->fi_type = fd->type;
	in->fi_value = (uint32_t)st->cur << 16 | fi;
	if (fd->type == RTS_FE_TEXTPTR || fd->type == RTS_FE_TEXTARR)
		st->texts++;
	else
		st->texts = 0;
	st->textarr = fd->type == RTS_FE_TEXTARR;
	st->cur = fd->target;
	st->curname = fd->target >= 0 ? filter_types[fd->target].name : "";
	return true;
}

bool prep_operator(prep_state *st, rts_filter_insn *in)
{
	uint32_t op = in->fi_value;
	if (op >= RTS_FILTER_NOPS) {
		printf("%s Invalid operator specified %d!\n", "rts_filter_prep_fields", (int)op);
		return false;
	}
	if (op == 0 || op == 5 || op == 18) {
		if (st->texts == 2) {
			if (op != 18)
				in->fi_value = op == 0 ? 8 : 9;
			st->texts = 0;
		} else if (st->texts == 1) {
			printf("%s Need at least two string operands\n", "rts_filter_prep_fields");
			return false;
		} else if (op == 18) {
			printf("%s Need string operands for regex\n", "rts_filter_prep_fields");
			return false;
		}
	} else if (op == 16) {
		if (st->textarr)
			in->fi_value = 17;
	} else if (op != 17) {
		st->texts = 0;
	}
	return true;
}

// One entry into an instruction; false when the entry is invalid.
bool prep_entry(prep_state *st, rts_filter_insn *in, const uint8_t *e, uint32_t elen, const uint8_t *base)
{
	rts_filter_entry_hdr h;
	memcpy(&h, e, sizeof(h));
	in->fi_type = h.fe_type;
	in->fi_polarity = (h.fe_polarity & 0xff) != 0;
	in->fi_arg = h.fe_arg;
	const char *text;
	uint32_t n;
	switch (h.fe_type) {
	case RTS_FE_FIELD:
		return prep_field(st, in, e, elen);
	case RTS_FE_STRUCT:
		if (!entry_text(e, elen, &text, &n))
			return false;
		st->cur = struct_by_name(text);
		st->curname = text;
		return true;
	case RTS_FE_CONTEXT:
		st->cur = S_RTCB;
		st->curname = filter_types[S_RTCB].name;
		return true;
	case RTS_FE_INT:
		st->texts = 0;
		return entry_u32(e, elen, &in->fi_value);
	case RTS_FE_OP:
		return entry_u32(e, elen, &in->fi_value) && prep_operator(st, in);
	case RTS_FE_STRING:
		if (!entry_text(e, elen, &text, &n))
			return false;
		st->texts++;
		in->fi_text = (uint32_t)((const uint8_t *)text - base);
		in->fi_textlen = n;
		return true;
	case RTS_FE_IPV4:
	case RTS_FE_IPV6:
		n = h.fe_type == RTS_FE_IPV4 ? 4 : 16;
		if (elen < sizeof(h) + n)
			return false;
		st->texts = 0;
		in->fi_text = (uint32_t)(e + sizeof(h) - base);
		in->fi_textlen = n;
		return true;
	default:
		// Resolved field types come only from names: a position the
		// daemon wrote is never trusted.
		return false;
	}
}

// Whether every field the program reads is one that a route's election
// (its flags, its next hops' engine marks and records) leaves alone.
bool election_stable(const rts_filter_prog *p)
{
	static const struct {
		int16_t s;
		const char *field;
	} stable[] = { { S_RT, "rt_nh" }, { S_RT, "rt_prefix" }, { S_RT, "rt_plen" }, { S_RT, "rt_table_id" },
		{ S_RT, "rt_type" }, { S_RNH, "rnh_type" }, { S_RNH, "rnh_af" } };
	for (uint32_t i = 0; i < p->fp_ninsn; i++) {
		const rts_filter_insn *in = &p->fp_insn[i];
		if (in->fi_type == RTS_FE_CONTEXT)
			return false;
		if (in->fi_type < RTS_FE_SFIELD || in->fi_type > RTS_FE_ADDR)
			continue;
		const field_desc *fd = field_of(in->fi_value);
		bool ok = false;
		for (const auto &f : stable)
			ok = ok || (fd != nullptr && (int16_t)(in->fi_value >> 16) == f.s && strcmp(fd->name, f.field) == 0);
		if (!ok)
			return false;
	}
	return true;
}

// ---- Evaluating ----

struct operand {
	uint32_t kind;
	uint32_t value;          // integer, field number, or a reference
};

struct ref {
	const uint8_t *p;
	uint32_t len;
	int16_t sid;             // records: their structure
};

constexpr uint32_t MAX_REFS = 128;

struct eval_state {
	operand *stack;
	uint32_t sp;
	uint32_t stack_cap;
	ref *refs;
	uint32_t nrefs;
	uint32_t refs_cap;
	const rts_filter_prog *prog;
};

// Each instruction runs at most once and pushes at most one operand and one
// reference, so a short program's state fits on the caller's stack and runs
// on every record without an allocation; only long ones take the full limits
// from the heap.
constexpr uint32_t SMALL_PROG = 32;
static_assert(SMALL_PROG <= RTS_FILTER_STACK && SMALL_PROG <= MAX_REFS);

struct full_state {
	operand stack[RTS_FILTER_STACK];
	ref refs[MAX_REFS];
};

// An operand goes on the stack as one 8-byte store: stored as two words,
// the operator's whole-operand load that pops it could not be forwarded
// from them and waited for both to retire, a quarter of a short run.
bool push(eval_state *s, uint32_t kind, uint32_t value)
{
	if (s->sp >= s->stack_cap)
		return false;
	static_assert(sizeof(operand) == sizeof(uint64_t));
	const operand o = {kind, value};
	uint64_t w;
	__builtin_memcpy(&w, &o, sizeof(w));
	__builtin_memcpy(&s->stack[s->sp++], &w, sizeof(w));
	return true;
}

bool push_ref(eval_state *s, uint32_t kind, const void *p, uint32_t len, int16_t sid)
{
	if (s->nrefs >= s->refs_cap)
		return false;
	s->refs[s->nrefs] = {(const uint8_t *)p, len, sid};
	return push(s, kind, s->nrefs++);
}

const ref *ref_of(const eval_state *s, const operand &o, uint32_t kind)
{
	return o.kind == kind && o.value < s->nrefs ? &s->refs[o.value] : nullptr;
}

const ref *bytes_of(const eval_state *s, const operand &o)
{
	if (o.kind != RTS_FE_ADDR && o.kind != RTS_FE_IPV4 && o.kind != RTS_FE_IPV6)
		return nullptr;
	return o.value < s->nrefs ? &s->refs[o.value] : nullptr;
}

// The word a record reference stands for (its pointer, non-zero unless
// null); false for other kinds.
bool pointer_word(const eval_state *s, const operand &o, uint32_t *out)
{
	const ref *r = ref_of(s, o, RTS_FE_STRUCT);
	if (r == nullptr)
		return false;
	uint32_t w = (uint32_t)(uintptr_t)r->p;
	*out = r->p == nullptr ? 0 : w != 0 ? w : 1;
	return true;
}

// Truth of an operand that a skip or a logical operator tests; -1 when it
// has none.
int truth(const eval_state *s, const operand &o)
{
	if (o.kind == RTS_FE_INT)
		return o.value != 0;
	if (const ref *r = ref_of(s, o, RTS_FE_STRING))
		return r->len > 0 && r->p[0] != 0;
	return -1;
}

uint32_t text_len(const ref *r)
{
	return (uint32_t)strnlen((const char *)r->p, r->len);
}

// Field b of record a: as a value, or for lvalue, the place it names.
bool deref(eval_state *s, const operand &a, const operand &b, bool lvalue)
{
	const ref *rec = ref_of(s, a, RTS_FE_STRUCT);
	if (rec == nullptr || rec->p == nullptr || b.kind < RTS_FE_SFIELD || b.kind > RTS_FE_ADDR)
		return false;
	const field_desc *fd = field_of(b.value);
	if (fd == nullptr || (int16_t)(b.value >> 16) != rec->sid || fd->type != b.kind)
		return false;
	const uint8_t *at = rec->p + fd->off;
	switch (fd->type) {
	case RTS_FE_U8:
	case RTS_FE_U16:
	case RTS_FE_U32: {
		if (lvalue)
			return false;
		// Fixed-size copies are loads (the library's memcpy is a call).
		uint32_t v = 0;
		if (fd->width == 1)
			v = *at;
		else if (fd->width == 2) {
			uint16_t w;
			__builtin_memcpy(&w, at, 2);
			v = w;
		} else {
			__builtin_memcpy(&v, at, 4);
		}
		return push(s, RTS_FE_INT, v);
	}
	case RTS_FE_SFIELD: {
		const void *sub = at;
		if (fd->pointer && fd->width == sizeof(uint32_t)) {
			// A record link kept as a 32-bit word.
			uint32_t w;
			__builtin_memcpy(&w, at, sizeof(w));
			sub = reinterpret_cast<const void *>((uintptr_t)w);
		} else if (fd->pointer)
			__builtin_memcpy(&sub, at, sizeof(sub));
		return push_ref(s, RTS_FE_STRUCT, sub, 0, fd->target);
	}
	case RTS_FE_TEXTARR:
		return push_ref(s, RTS_FE_STRING, at, fd->width, -1);
	case RTS_FE_ADDR:
		return push_ref(s, RTS_FE_ADDR, at, fd->bytes != nullptr ? fd->bytes(rec->p) : fd->width, -1);
	default:
		return false;
	}
}

bool apply(eval_state *s, uint32_t op, uint32_t arg)
{
	if (s->sp < 2)
		return false;
	operand b = s->stack[--s->sp], a = s->stack[--s->sp];
	uint32_t x = a.value, y = b.value;
	// A fetched record pointer compares as the word it is: a program tests
	// whether the record is there.
	bool ints = (a.kind == RTS_FE_INT || pointer_word(s, a, &x)) && (b.kind == RTS_FE_INT || pointer_word(s, b, &y));
	switch (op) {
	case 0: return ints && push(s, RTS_FE_INT, x == y);
	case 1: return ints && push(s, RTS_FE_INT, x > y);
	case 2: return ints && push(s, RTS_FE_INT, x < y);
	case 3: return ints && push(s, RTS_FE_INT, x >= y);
	case 4: return ints && push(s, RTS_FE_INT, x <= y);
	case 5: return ints && push(s, RTS_FE_INT, x != y);
	case 6: return ints && push(s, RTS_FE_INT, x + y);
	case 7: return ints && push(s, RTS_FE_INT, x - y);
	case 19: return ints && push(s, RTS_FE_INT, x & y);
	case 8:
	case 9:
	case 18: {
		const ref *ta = ref_of(s, a, RTS_FE_STRING), *tb = ref_of(s, b, RTS_FE_STRING);
		if (ta == nullptr || tb == nullptr)
			return false;
		uint32_t la = text_len(ta), lb = text_len(tb);
		bool r = op == 18 ? la >= lb && memcmp(ta->p, tb->p, lb) == 0 : la == lb && memcmp(ta->p, tb->p, la) == 0;
		return push(s, RTS_FE_INT, op == 9 ? !r : r);
	}
	case 10:
	case 11:
	case 12:
	case 13: {
		uint32_t need = op <= 11 ? 4 : arg * 4;
		if (arg == 0 || (op >= 12 && arg > 4))
			return false;
		const ref *ba = bytes_of(s, a), *bb = bytes_of(s, b);
		if (ba == nullptr || bb == nullptr || ba->len < need || bb->len < need)
			return false;
		bool eq = memcmp(ba->p, bb->p, need) == 0;
		return push(s, RTS_FE_INT, (op == 10 || op == 12) ? eq : !eq);
	}
	case 14:
	case 15: {
		int ta = truth(s, a), tb = truth(s, b);
		if (ta < 0 || tb < 0)
			return false;
		return push(s, RTS_FE_INT, op == 14 ? (ta && tb) : (ta || tb));
	}
	case 16:
	case 17:
		return deref(s, a, b, op == 17);
	default:
		return false;
	}
}

// Runs one instruction; false when the program is malformed for this object.
bool step(eval_state *s, const rts_filter_insn *in, const void *object, const routecb_t *context)
{
	const rts_filter_prog *p = s->prog;
	switch (in->fi_type) {
	case RTS_FE_SFIELD:
	case RTS_FE_U8:
	case RTS_FE_U16:
	case RTS_FE_U32:
	case RTS_FE_TEXTPTR:
	case RTS_FE_TEXTARR:
	case RTS_FE_ADDR:
		return push(s, in->fi_type, in->fi_value);
	case RTS_FE_STRUCT:
		return push_ref(s, RTS_FE_STRUCT, object, 0, p->fp_base);
	case RTS_FE_CONTEXT:
		return push_ref(s, RTS_FE_STRUCT, context, 0, S_RTCB);
	case RTS_FE_INT:
		return push(s, RTS_FE_INT, in->fi_value);
	case RTS_FE_STRING:
		return push_ref(s, RTS_FE_STRING, p->fp_bytes + in->fi_text, in->fi_textlen + 1, -1);
	case RTS_FE_IPV4:
	case RTS_FE_IPV6:
		return push_ref(s, in->fi_type, p->fp_bytes + in->fi_text, in->fi_textlen, -1);
	case RTS_FE_OP:
		if (!apply(s, in->fi_value, in->fi_arg)) {
			log(LOG_ERR, "%s Malformed filter \n", "rts_filter");
			return false;
		}
		return true;
	default:
		log(LOG_ERR, "%s Malformed filter \n", "rts_filter");
		return false;
	}
}

} // namespace

const char *rts_base_struct_name(uint32_t topic)
{
	switch (topic) {
	case 0: return "ifd_t";
	case 1: return "ifl_t";
	case 2: return "iff_t";
	case 3: return "ifa_t";
	case 6: return "rnh_t";
	case 7: return "rtentry_t";
	case 13: return "rtb_t";
	case 32: return "gencfg_t";
	case 53: return "routecb_t";
	default: return nullptr;
	}
}

void rts_filter_prog_free(struct rts_filter_prog *p)
{
	if (p == nullptr)
		return;
	free(p->fp_insn, M_PCB);
	free(p->fp_bytes, M_PCB);
	free(p, M_PCB);
}

struct rts_filter_prog *rts_filter_prep_fields(const char *sname, const uint8_t *prog, uint32_t len)
{
	if (sname == nullptr || prog == nullptr || len < sizeof(rts_filter_prog_hdr))
		return nullptr;
	int16_t base = struct_by_name(sname);
	rts_filter_prog_hdr hdr;
	memcpy(&hdr, prog, sizeof(hdr));
	if (base < 0 || hdr.fph_len == 0 || len < sizeof(hdr) + hdr.fph_len)
		return nullptr;
	uint32_t total = (uint32_t)sizeof(hdr) + hdr.fph_len;
	auto *p = (rts_filter_prog *)malloc(sizeof(rts_filter_prog), M_PCB, M_WAITOK | M_ZERO);
	p->fp_base = base;
	p->fp_nbytes = total;
	p->fp_bytes = (uint8_t *)malloc(total, M_PCB, M_WAITOK);
	memcpy(p->fp_bytes, prog, total);
	uint32_t cap = hdr.fph_len / 16 + 1;
	if (cap > RTS_FILTER_MAX_ENTRIES)
		cap = RTS_FILTER_MAX_ENTRIES;
	p->fp_insn = (rts_filter_insn *)malloc(cap * sizeof(rts_filter_insn), M_PCB, M_WAITOK | M_ZERO);
	// Entry offsets, to turn skips into instruction numbers.
	auto *offs = (uint32_t *)malloc(cap * sizeof(uint32_t), M_TEMP, M_WAITOK);
	prep_state st = {-1, nullptr, 0, false};
	bool ok = true;
	uint32_t off = sizeof(hdr), n = 0;
	while (ok && off < total) {
		uint32_t rem = total - off;
		rts_filter_entry_hdr eh;
		if (rem < sizeof(eh) || n == cap) {
			ok = false;
			break;
		}
		memcpy(&eh, p->fp_bytes + off, sizeof(eh));
		if (eh.fe_len == 0) {
			printf("%s error invalid TLV length type %d flen %zd\n", "rts_filter_prep_fields", eh.fe_type,
			    (size_t)rem);
			ok = false;
			break;
		}
		if (eh.fe_len < sizeof(eh) || eh.fe_len > rem) {
			ok = false;
			break;
		}
		rts_filter_insn *in = &p->fp_insn[n];
		ok = prep_entry(&st, in, p->fp_bytes + off, eh.fe_len, p->fp_bytes);
		in->fi_has_skip = eh.fe_skip != 0;
		in->fi_parent = eh.fe_skip;      // a byte distance until the walk below
		offs[n++] = off;
		uint32_t next = off + ((uint32_t)eh.fe_len + 15) / 16 * 16;
		off = next < total ? next : total;
	}
	// A skip leads to the start of a later entry: a program never loops.
	for (uint32_t i = 0; ok && i < n; i++) {
		rts_filter_insn *in = &p->fp_insn[i];
		if (!in->fi_has_skip)
			continue;
		uint64_t to = (uint64_t)offs[i] + in->fi_parent;
		uint32_t j = i + 1;
		while (j < n && offs[j] < to)
			j++;
		if (j == n || offs[j] != to)
			ok = false;
		else
			in->fi_parent = j;
	}
	free(offs, M_TEMP);
	p->fp_ninsn = n;
	if (!ok || n == 0) {
		rts_filter_prog_free(p);
		return nullptr;
	}
	p->fp_election_stable = election_stable(p);
	return p;
}

uint64_t rts_filter_runs;

int rts_filter(const void *object, const struct rts_filter_prog *p, const routecb_t *context)
{
	if (p == nullptr)
		return -1;
	rts_filter_runs++;
	operand small_stack[SMALL_PROG];
	ref small_refs[SMALL_PROG];
	full_state *full = nullptr;
	eval_state st;
	eval_state *s = &st;
	if (p->fp_ninsn <= SMALL_PROG) {
		st.stack = small_stack;
		st.stack_cap = SMALL_PROG;
		st.refs = small_refs;
		st.refs_cap = SMALL_PROG;
	} else {
		full = (full_state *)malloc(sizeof(full_state), M_TEMP, M_NOWAIT);
		if (full == nullptr)
			return -1;
		st.stack = full->stack;
		st.stack_cap = RTS_FILTER_STACK;
		st.refs = full->refs;
		st.refs_cap = MAX_REFS;
	}
	s->sp = 0;
	s->nrefs = 0;
	s->prog = p;
	int result = -1;
	uint32_t i = 0, steps = 0;
	bool ok = true;
	while (ok && i < p->fp_ninsn && steps++ < RTS_FILTER_MAX_ENTRIES) {
		const rts_filter_insn *in = &p->fp_insn[i];
		if (!step(s, in, object, context)) {
			ok = false;
			break;
		}
		if (!in->fi_has_skip) {
			i++;
			continue;
		}
		int t = truth(s, s->stack[s->sp - 1]);
		if (t < 0) {
			log(LOG_ERR, "%s Unexpected value on top!\n", "rts_filter");
			ok = false;
			break;
		}
		if (t != in->fi_polarity) {
			i++;
			continue;
		}
		// Short-circuit: the operand stands for the parent's result.
		uint32_t j = in->fi_parent;
		while (p->fp_insn[j].fi_has_skip && p->fp_insn[j].fi_polarity == t)
			j = p->fp_insn[j].fi_parent;
		i = j + 1;
	}
	if (ok && i < p->fp_ninsn) {
		log(LOG_ERR, "%s Filter stack overflow!\n", "rts_filter");
		ok = false;
	}
	if (ok) {
		if (s->sp != 1) {
			log(LOG_ERR, "%s Malformed filter\n", "rts_filter");
		} else {
			int t = truth(s, s->stack[0]);
			if (t < 0)
				log(LOG_ERR, "%s Unexpected value on top!\n", "rts_filter");
			else if (s->stack[0].kind == RTS_FE_INT)
				result = s->stack[0].value > (uint32_t)INT32_MAX ? 1 : (int)s->stack[0].value;
			else
				result = t;
		}
	}
	if (full != nullptr)
		free(full, M_TEMP);
	return result;
}

void rts_filter_free(struct rts_filter_set *set, uint64_t mask)
{
	if (set == nullptr)
		return;
	for (uint32_t t = 0; t < RTS_N_TOPICS; t++) {
		if ((mask >> t) & 1) {
			rts_filter_prog_free(set->fs_prog[t]);
			set->fs_prog[t] = nullptr;
		}
	}
}

// The request's addresses of installed topics hold kernel programs here
// (kept in a side table: a 32-bit word cannot hold a kernel pointer).
namespace {

struct taken_progs {
	struct rts_filter_prog *prog[RTS_N_TOPICS];
};

void install(struct rts_filter_set *set, uint64_t install, uint64_t remove, taken_progs *taken)
{
	rts_filter_free(set, remove);
	for (uint32_t t = 0; t < RTS_N_TOPICS; t++) {
		if ((install >> t) & 1) {
			rts_filter_prog_free(set->fs_prog[t]);
			set->fs_prog[t] = taken->prog[t];
			taken->prog[t] = nullptr;
		}
	}
	set->fs_installed = (set->fs_installed & ~remove) | install;
}

constexpr uint64_t ALL_TOPICS = (1ull << RTS_N_TOPICS) - 1;

// Copies and resolves the programs of the install mask from the caller's
// memory; on failure none is kept.
int take_programs(struct sockopt *sopt, const struct rts_filter_req *req, taken_progs *taken)
{
	memset(taken, 0, sizeof(*taken));
	if ((req->fr_install | req->fr_remove) & ~ALL_TOPICS)
		return EINVAL;
	int error = 0;
	for (uint32_t t = 0; error == 0 && t < RTS_N_TOPICS; t++) {
		if (((req->fr_install >> t) & 1) == 0 || req->fr_prog[t] == 0)
			continue;
		const char *sname = rts_base_struct_name(t);
		// Addresses are in the 32-bit user space: a kernel caller has
		// no programs to give.
		if (sname == nullptr || sopt == nullptr || sopt->sopt_td == nullptr) {
			error = EINVAL;
			break;
		}
		rts_filter_prog_hdr h;
		if ((error = copyin(req->fr_prog[t], &h, sizeof(h))) != 0)
			break;
		uint32_t len = (uint32_t)sizeof(h) + h.fph_len;
		auto *buf = (uint8_t *)malloc(len, M_TEMP, M_WAITOK);
		error = copyin(req->fr_prog[t], buf, len);
		if (error == 0 && (taken->prog[t] = rts_filter_prep_fields(sname, buf, len)) == nullptr)
			error = EINVAL;
		free(buf, M_TEMP);
	}
	if (error != 0) {
		for (uint32_t t = 0; t < RTS_N_TOPICS; t++)
			rts_filter_prog_free(taken->prog[t]);
		memset(taken, 0, sizeof(*taken));
	}
	return error;
}

struct rts_filter_set *new_set()
{
	return (struct rts_filter_set *)malloc(sizeof(struct rts_filter_set), M_PCB, M_WAITOK | M_ZERO);
}

void drop_filters(routecb_t *rtcb)
{
	auto *set = (struct rts_filter_set *)rtcb->rtcb_filters;
	if (set == nullptr)
		return;
	rts_filter_free(set, ALL_TOPICS);
	free(set, M_PCB);
	rtcb->rtcb_filters = nullptr;
}

// The socket's own set takes the programs taken for the request.
void install_own(routecb_t *rtcb, const struct rts_filter_req *req, taken_progs *taken)
{
	if (rtcb->rtcb_filters == nullptr) {
		rtcb->rtcb_filters = new_set();
		if (rtcb->rtcb_client != nullptr)
			rtcb->rtcb_client->rts_ifcl_flags |= IFCL_FLAG_RTSOCK;
	}
	install((struct rts_filter_set *)rtcb->rtcb_filters, req->fr_install, req->fr_remove, taken);
}

int set_filter_hook(routecb_t *rtcb, struct sockopt *sopt, const uint8_t *b)
{
	struct rts_filter_req req;
	memcpy(&req, b, sizeof(req));
	return rts_set_filter_flags(sopt, rtcb, &req);
}

int implicit_filter_hook(routecb_t *rtcb, struct sockopt *sopt, const uint8_t *b)
{
	struct rts_filter_req req;
	memcpy(&req, b, sizeof(req));
	return rts_implicit_filter_set(sopt, rtcb, &req);
}

} // namespace

int rts_set_filter_flags(struct sockopt *sopt, routecb_t *rtcb, struct rts_filter_req *req)
{
	if (req == nullptr) {
		drop_filters(rtcb);
		return 0;
	}
	// Subscriptions through a filter request meet the same privilege check
	// as through the flags option.
	int error = sopt != nullptr ? rts_setflags_asked(rtcb, req->fr_flags) :
	    rts_setflags(rtcb, (uint32_t)req->fr_flags, (uint32_t)(req->fr_flags >> 32));
	if (error != 0) {
		printf("Err = %d\n", error);
		return error;
	}
	if (sopt == nullptr) {
		log(LOG_ERR, "Socket option is missing. Aborting the filter install.\n");
		return EINVAL;
	}
	taken_progs taken;
	if ((error = take_programs(sopt, req, &taken)) != 0)
		return error;
	install_own(rtcb, req, &taken);
	return 0;
}

int rts_kernel_filter_set(struct socket *so, const struct rts_filter_req *req, const uint8_t *prog, uint32_t len)
{
	routecb_t *rtcb = so != nullptr ? sotortcb(so) : nullptr;
	if (rtcb == nullptr || req == nullptr || ((req->fr_install | req->fr_remove) & ~ALL_TOPICS))
		return EINVAL;
	int error = rts_setflags(rtcb, (uint32_t)req->fr_flags, (uint32_t)(req->fr_flags >> 32));
	if (error != 0)
		return error;
	taken_progs taken;
	memset(&taken, 0, sizeof(taken));
	for (uint32_t t = 0; t < RTS_N_TOPICS; t++) {
		if (((req->fr_install >> t) & 1) == 0)
			continue;
		const char *sname = rts_base_struct_name(t);
		if (sname == nullptr || (taken.prog[t] = rts_filter_prep_fields(sname, prog, len)) == nullptr) {
			for (uint32_t u = 0; u < RTS_N_TOPICS; u++)
				rts_filter_prog_free(taken.prog[u]);
			return EINVAL;
		}
	}
	install_own(rtcb, req, &taken);
	return 0;
}

int rts_implicit_filter_set(struct sockopt *sopt, routecb_t *, struct rts_filter_req *req)
{
	for (uint32_t t = 0; t < RTS_N_TOPICS; t++) {
		if ((req->fr_install >> t) & 1) {
			if (t < 32)
				rts_ifilter_installed_msk1 |= 1u << t;
			else
				rts_ifilter_installed_msk2 |= 1u << (t - 32);
		}
	}
	taken_progs taken;
	int error = take_programs(sopt, req, &taken);
	if (error != 0) {
		rts_ifilter_errors++;
		return error;
	}
	if (rts_global_implicit_filter_spec == nullptr)
		rts_global_implicit_filter_spec = new_set();
	install(rts_global_implicit_filter_spec, req->fr_install, req->fr_remove, &taken);
	return 0;
}

int rts_rtcb_implicit_filter_check(routecb_t *rtcb, void *object, int topic)
{
	struct rts_filter_set *set = rts_global_implicit_filter_spec;
	if (rts_ifilter_enable == 0 || set == nullptr || rtcb == nullptr || object == nullptr || topic < 0 ||
	    topic >= (int)RTS_N_TOPICS || (rtcb->rtcb_opts & RTCB_OPT_IFILTER) == 0 || set->fs_prog[topic] == nullptr)
		return 0;
	rts_ifilter_checks++;
	int r = rts_filter(object, set->fs_prog[topic], rtcb);
	if (r > 0)
		rts_ifilter_filter_passes++;
	return r;
}

const struct rts_filter_prog *rts_rtcb_own_filter(const routecb_t *rtcb, uint32_t topic)
{
	auto *set = (const struct rts_filter_set *)rtcb->rtcb_filters;
	return set != nullptr && topic < RTS_N_TOPICS ? set->fs_prog[topic] : nullptr;
}

bool rts_rtcb_own_filter_pass(routecb_t *rtcb, const void *object, uint32_t topic)
{
	const struct rts_filter_prog *p = rts_rtcb_own_filter(rtcb, topic);
	if (p == nullptr || object == nullptr)
		return true;
	int r = rts_filter(object, p, rtcb);
	if (r < 0)
		log(LOG_ERR, "%s : Malformed filter %x\n", "rts_input", topic);
	return r > 0;
}

void rts_filter_dump(const struct rts_filter_prog *p)
{
	if (p == nullptr)
		return;
	// Operators 10 to 13 (the address comparisons) have no name here.
	static const char *const opname[RTS_FILTER_NOPS] = { "==", ">", "<", ">=", "<=", "!=", "+", "-", "==",
		"string !=", nullptr, nullptr, nullptr, nullptr, "&&", "||", "struct deref rvalue",
		"struct deref lvalues", "~", "&" };
	const uint32_t first = (uint32_t)sizeof(rts_filter_prog_hdr);
	uint32_t off = first;
	for (uint32_t i = 0; i < p->fp_ninsn && off + sizeof(rts_filter_entry_hdr) <= p->fp_nbytes; i++) {
		const rts_filter_insn *in = &p->fp_insn[i];
		rts_filter_entry_hdr eh;
		memcpy(&eh, p->fp_bytes + off, sizeof(eh));
		uint32_t elen = eh.fe_len <= p->fp_nbytes - off ? eh.fe_len : p->fp_nbytes - off;
		const char *text = "";
		uint32_t tlen = 0;
		entry_text(p->fp_bytes + off, elen, &text, &tlen);
		printf("@offset=%td: ", (ptrdiff_t)(off - first));
		const field_desc *fd = in->fi_type >= RTS_FE_SFIELD && in->fi_type <= RTS_FE_TEXTARR ? field_of(in->fi_value)
												     : nullptr;
		switch (in->fi_type) {
		case RTS_FE_FIELD:
			printf("FIELD: %.99s\n", text);
			break;
		case RTS_FE_SFIELD:
			printf("FIELD OFFSET: %d\n", fd != nullptr ? (int)fd->off : -1);
			break;
		case RTS_FE_U8:
		case RTS_FE_U16:
		case RTS_FE_U32:
		case RTS_FE_TEXTPTR:
		case RTS_FE_TEXTARR:
			printf("FIELD OFFSET: %d,%d\n", fd != nullptr ? (int)fd->off : -1, fd != nullptr ? (int)fd->width : -1);
			break;
		case RTS_FE_STRUCT:
			printf("STRUCT: %.99s\n", text);
			break;
		case RTS_FE_INT:
			printf("INT %d\n", (int)in->fi_value);
			break;
		case RTS_FE_OP: {
			const char *name = in->fi_value < RTS_FILTER_NOPS ? opname[in->fi_value] : nullptr;
			printf("OPERATOR %d\nOperator is ", (int)in->fi_value);
			printf("%s\n", name != nullptr ? name : "Unknown op!");
			break;
		}
		case RTS_FE_STRING:
			printf("STRING %.99s\n", (const char *)p->fp_bytes + in->fi_text);
			break;
		case RTS_FE_CONTEXT:
			printf("CONTEXT: %.99s\n", text);
			break;
		default:
			printf("Unrecognized type! %d\n", (int)in->fi_type);
			break;
		}
		if (eh.fe_skip != 0)
			printf("Skip offset to parent=%zd polarity=%d\n", (ssize_t)eh.fe_skip, (int)(eh.fe_polarity & 0xff));
		uint32_t next = off + ((uint32_t)eh.fe_len + 15) / 16 * 16;
		off = next < p->fp_nbytes && eh.fe_len != 0 ? next : p->fp_nbytes;
	}
	printf("@end=%td\n", (ptrdiff_t)(p->fp_nbytes - first));
}

// The daemons whose sockets have the implicit filter on (or off). The text
// is made whole before it is copied out, so that no socket can go away
// under the walk while the copy sleeps.
int rtsock_dump_daemon_ifilter_status(struct sysctl_req *req, int on)
{
	const char *state = on ? "ON" : "OFF";
	const uint32_t line_len = 20 + 3 + 10 + 1, head_len = 128;
	uint32_t n = 0;
	routecb_t *rtcb;
	TAILQ_FOREACH(rtcb, &routecb_list, rtcb_link)
		n++;
	uint8_t *seen = (uint8_t *)malloc(5000, M_TEMP, M_NOWAIT | M_ZERO);
	if (seen == nullptr)
		return ENOMEM;
	size_t size = head_len + (size_t)n * (line_len + 8) + 64;
	char *buf = (char *)malloc(size, M_TEMP, M_WAITOK);
	size_t len = (size_t)snprintf(buf, size,
	    "DAEMONS WITH IMPLICIT FILTER %s\n\nPROCESS NAME           PID\n--------------------   ----------\n", state);
	uint32_t listed = 0;
	TAILQ_FOREACH(rtcb, &routecb_list, rtcb_link) {
		if (listed == n)
			break;
		if (((rtcb->rtcb_opts & RTCB_OPT_IFILTER) != 0) != (on != 0))
			continue;
		pid_t pid = rtcb->rtcb_pid;
		if (pid >= 0 && pid < 5000) {
			if (seen[pid])
				continue;
			seen[pid] = 1;
		}
		char comm[20];
		struct proc *pr = pfind(pid);
		if (pr != nullptr) {
			strlcpy(comm, pr->p_comm, sizeof(comm));
			PROC_UNLOCK(pr);
		} else {
			strlcpy(comm, "*UNKNOWN*", sizeof(comm));
		}
		len += (size_t)snprintf(buf + len, size - len, "%-20s   %-10d\n", comm, (int)pid);
		listed++;
	}
	if (listed == 0)
		len += (size_t)snprintf(buf + len, size - len, "No daemons have implicit filtering turned %s\n", state);
	free(seen, M_TEMP);
	int error = SYSCTL_OUT(req, buf, (len < size ? len : size - 1) + 1);
	free(buf, M_TEMP);
	return error;
}

namespace {

int sysctl_rtsock_dump_daemon_ifilter_on(SYSCTL_HANDLER_ARGS)
{
	return rtsock_dump_daemon_ifilter_status(req, 1);
}

int sysctl_rtsock_dump_daemon_ifilter_off(SYSCTL_HANDLER_ARGS)
{
	return rtsock_dump_daemon_ifilter_status(req, 0);
}

} // namespace

SYSCTL_PROC(_net, OID_AUTO, rtcb_ifilter_on, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
    sysctl_rtsock_dump_daemon_ifilter_on, "A", "Daemons with the implicit filter on");
SYSCTL_PROC(_net, OID_AUTO, rtcb_ifilter_off, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
    sysctl_rtsock_dump_daemon_ifilter_off, "A", "Daemons with the implicit filter off");

namespace {

void rts_filter_kern_init(void *)
{
	rts_set_filter_flags_hook = set_filter_hook;
	rts_implicit_filter_set_hook = implicit_filter_hook;
	rts_implicit_filter_check = rts_rtcb_implicit_filter_check;
	rts_services.filters_drop = drop_filters;
}

} // namespace

SYSINIT(rts_filter_kern, SI_SUB_IFSTATE, SI_ORDER_SECOND, rts_filter_kern_init, nullptr);
