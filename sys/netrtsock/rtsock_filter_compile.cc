// The compact form of a filter program. At install, the resolved
// instructions are walked once with the operands' kinds in place of their
// values: every kind check, field lookup, text length, address width and
// short-circuit climb that the interpreter makes on each object is made
// here instead. What is left to run is a straight list of typed steps
// (fetch a field at a fixed position and width, compare with a constant,
// jump to a precomputed resumption point); an object can only make a step
// fail through a missing record or an address shorter than a comparison.
//
// A program gets no compact form where the interpreter's answer depends on
// more than the kinds: paths that meet with different operands, or stacks
// deeper than the compact evaluator keeps. Those keep to the interpreter.
// The two are held to the same answers by fuzz_rts_filter.
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/netrtsock/rtsock_filter_impl.h"
#include "sys/systm.h"

namespace {

// Compact steps.
enum : uint8_t {
	C_OBJ,          // push the object
	C_CTX,          // push the socket's control block
	C_INT,          // push imm
	C_TEXT,         // push the program's text at ptr, len imm
	C_BYTES,        // push the literal at ptr, len imm
	C_ARITH,        // integer operator imm2 on the two on top (or the top and imm)
	C_TEXTOP,       // text operator imm2
	C_ADDROP,       // address operator imm2, comparing imm bytes
	C_LOGIC,        // operator imm2 (14, 15) on the truths of the two on top
	C_LOAD,         // integer field of width w at pos of the record on top (or of the object)
	C_SUB,          // structure field: the record it leads to
	C_TARR,         // text array field: its bytes, len imm
	C_ADDRF,        // address field: its bytes
	C_FAIL,         // the program fails here on every object; imm2 says what it logs
	C_END,          // the single operand left is the result
	// The common shapes without their flags: an integer (or a record, as
	// its address) on top against imm (operators 0-7, then 19), logic on
	// two integers, an integer field of the record on top by its width.
	C_INTI,
	C_RECI = C_INTI + 9,
	C_AND_II = C_RECI + 9,
	C_OR_II,
	C_LOAD1,
	C_LOAD2,
	C_LOAD4,
};

// Operand flags.
enum : uint8_t {
	F_AREC = 1,     // integer operators: a is a record (compares as its address)
	F_BREC = 2,     // b is a record
	F_BIMM = 4,     // b is imm, not on the stack
	F_ATEXT = 8,    // logic: a's truth is a text's
	F_BTEXT = 16,   // b's truth is a text's
	F_OBJ = 32,     // fields: read from the object, pushing (not replacing the top)
	F_CTX = 64,     // fields: from the socket
};

// How a skip takes the truth of the top.
enum : uint8_t { S_NONE, S_INT, S_TEXT };

} // namespace

struct rts_filter_cinsn {
	uint8_t ci_op;
	uint8_t ci_flags;
	uint8_t ci_skip;            // S_*
	uint8_t ci_pol;             // the truth that jumps to ci_next
	uint16_t ci_next;           // compact step the skip resumes at
	uint16_t ci_pos;            // field position
	uint8_t ci_width;
	uint8_t ci_imm2;            // operator, or what a failure logs
	uint16_t ci_entry;          // the instruction it came from (resumptions)
	uint32_t ci_imm;
	const void *ci_ptr;         // texts, literals; structure fields: the field
};

struct rts_filter_code {
	uint32_t c_n;
	struct rts_filter_cinsn c_insn[];
};

namespace {

// The compact evaluator's own limit: deeper programs keep to the
// interpreter, whose limit is the filter stack's.
constexpr uint32_t CDEPTH = 32;
// Programs longer than this keep to the interpreter too (its reference
// table is 128 long, and a short-circuit index is 16 bits).
constexpr uint32_t CMAX = 128;

// An operand as the compiler sees it.
struct aslot {
	uint8_t kind;       // RTS_FE_* as the interpreter pushes it
	int16_t sid;        // records: their structure
	uint32_t fid;       // fields: the field number
	bool operator==(const aslot &o) const { return kind == o.kind && sid == o.sid && fid == o.fid; }
};

struct astate {
	bool live;
	uint32_t depth;
	aslot s[CDEPTH];
	bool operator==(const astate &o) const
	{
		if (depth != o.depth)
			return false;
		for (uint32_t i = 0; i < depth; i++)
			if (!(s[i] == o.s[i]))
				return false;
		return true;
	}
};

bool is_field(uint8_t k) { return k >= RTS_FE_SFIELD && k <= RTS_FE_ADDR; }
bool has_truth(uint8_t k) { return k == RTS_FE_INT || k == RTS_FE_STRING; }
bool is_bytes(uint8_t k) { return k == RTS_FE_ADDR || k == RTS_FE_IPV4 || k == RTS_FE_IPV6; }

struct compiler {
	const rts_filter_prog *p;
	astate *in;             // the state each instruction starts with, [ninsn + 1]
	bool *target;           // instructions a skip resumes at
	rts_filter_cinsn *out;
	uint32_t n;
	bool give_up;
};

// Fields are not kept on the compact stack: only the deref that consumes
// them reads them, and it knows which at install.
rts_filter_cinsn *emit(compiler *c, uint8_t op, uint32_t entry)
{
	rts_filter_cinsn *ci = &c->out[c->n++];
	memset(ci, 0, sizeof(*ci));
	ci->ci_op = op;
	ci->ci_entry = (uint16_t)entry;
	return ci;
}

void fail_here(compiler *c, uint32_t i, uint8_t what)
{
	emit(c, C_FAIL, i)->ci_imm2 = what;
}

void merge_into(compiler *c, uint32_t to, const astate &st)
{
	astate &dst = c->in[to];
	if (!dst.live)
		dst = st;
	else if (!(dst == st))
		c->give_up = true;
}

// The previous compact step, when the one being made may take its place:
// nothing resumes between them and it jumps nowhere.
rts_filter_cinsn *foldable(compiler *c, uint32_t from_entry, uint32_t i, uint8_t op)
{
	if (c->n == 0)
		return nullptr;
	rts_filter_cinsn *prev = &c->out[c->n - 1];
	if (prev->ci_op != op || prev->ci_skip != S_NONE || prev->ci_entry != from_entry)
		return nullptr;
	for (uint32_t k = from_entry + 1; k <= i; k++)
		if (c->target[k])
			return nullptr;
	return prev;
}

// The entry of the instruction that pushed the top-but-n operand of st on
// a straight path; the compiler only asks where it can fold.
struct pushed_by {
	uint32_t entry[CDEPTH];
};

// One operator; false when it fails on every object (already emitted).
bool compile_op(compiler *c, uint32_t i, const rts_filter_insn *in, astate *st, const pushed_by *pb)
{
	uint32_t op = in->fi_value;
	if (st->depth < 2) {
		fail_here(c, i, RTS_FLOG_MALFORMED_OP);
		return false;
	}
	const aslot a = st->s[st->depth - 2], b = st->s[st->depth - 1];
	st->depth -= 2;
	aslot r = {RTS_FE_INT, -1, 0};
	rts_filter_cinsn *ci;
	switch (op) {
	case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 19: {
		bool aok = a.kind == RTS_FE_INT || a.kind == RTS_FE_STRUCT, bok = b.kind == RTS_FE_INT || b.kind == RTS_FE_STRUCT;
		if (!aok || !bok) {
			fail_here(c, i, RTS_FLOG_MALFORMED_OP);
			return false;
		}
		rts_filter_cinsn *k = b.kind == RTS_FE_INT ? foldable(c, pb->entry[st->depth + 1], i, C_INT) : nullptr;
		uint32_t imm = 0;
		if (k != nullptr) {
			imm = k->ci_imm;
			c->n--;
		}
		uint8_t cop = C_ARITH;
		if (k != nullptr)
			cop = (uint8_t)((a.kind == RTS_FE_INT ? C_INTI : C_RECI) + (op <= 7 ? op : 8));
		ci = emit(c, cop, i);
		ci->ci_imm2 = (uint8_t)op;
		ci->ci_imm = imm;
		ci->ci_flags = (a.kind == RTS_FE_STRUCT ? F_AREC : 0) | (b.kind == RTS_FE_STRUCT ? F_BREC : 0) |
		    (k != nullptr ? F_BIMM : 0);
		break;
	}
	case 8: case 9: case 18:
		if (a.kind != RTS_FE_STRING || b.kind != RTS_FE_STRING) {
			fail_here(c, i, RTS_FLOG_MALFORMED_OP);
			return false;
		}
		emit(c, C_TEXTOP, i)->ci_imm2 = (uint8_t)op;
		break;
	case 10: case 11: case 12: case 13: {
		uint32_t arg = in->fi_arg;
		if (arg == 0 || (op >= 12 && arg > 4) || !is_bytes(a.kind) || !is_bytes(b.kind)) {
			fail_here(c, i, RTS_FLOG_MALFORMED_OP);
			return false;
		}
		ci = emit(c, C_ADDROP, i);
		ci->ci_imm2 = (uint8_t)op;
		ci->ci_imm = op <= 11 ? 4 : arg * 4;
		break;
	}
	case 14: case 15:
		if (!has_truth(a.kind) || !has_truth(b.kind)) {
			fail_here(c, i, RTS_FLOG_MALFORMED_OP);
			return false;
		}
		ci = emit(c, a.kind == RTS_FE_INT && b.kind == RTS_FE_INT ? (op == 14 ? C_AND_II : C_OR_II) : C_LOGIC, i);
		ci->ci_imm2 = (uint8_t)op;
		ci->ci_flags = (a.kind == RTS_FE_STRING ? F_ATEXT : 0) | (b.kind == RTS_FE_STRING ? F_BTEXT : 0);
		break;
	case 16: case 17: {
		const rts_filter_field *fd = is_field(b.kind) ? rts_filter_field_of(b.fid) : nullptr;
		if (a.kind != RTS_FE_STRUCT || fd == nullptr || (int16_t)(b.fid >> 16) != a.sid || fd->ff_type != b.kind) {
			fail_here(c, i, RTS_FLOG_MALFORMED_OP);
			return false;
		}
		uint8_t cop;
		switch (fd->ff_type) {
		case RTS_FE_U8: case RTS_FE_U16: case RTS_FE_U32:
			if (op == 17) {
				fail_here(c, i, RTS_FLOG_MALFORMED_OP);
				return false;
			}
			cop = C_LOAD;
			break;
		case RTS_FE_SFIELD:
			cop = C_SUB;
			r = {RTS_FE_STRUCT, fd->ff_target, 0};
			break;
		case RTS_FE_TEXTARR:
			cop = C_TARR;
			r = {RTS_FE_STRING, -1, 0};
			break;
		case RTS_FE_ADDR:
			cop = C_ADDRF;
			r = {RTS_FE_ADDR, -1, 0};
			break;
		default:
			fail_here(c, i, RTS_FLOG_MALFORMED_OP);
			return false;
		}
		// A record pushed just before its field is read in place.
		uint8_t from = 0;
		uint32_t rec_entry = pb->entry[st->depth];
		if (foldable(c, rec_entry, i, C_OBJ) != nullptr)
			from = F_OBJ;
		else if (foldable(c, rec_entry, i, C_CTX) != nullptr)
			from = F_CTX;
		if (from != 0)
			c->n--;
		else if (cop == C_LOAD)
			cop = fd->ff_width == 1 ? C_LOAD1 : fd->ff_width == 2 ? C_LOAD2 : C_LOAD4;
		ci = emit(c, cop, i);
		ci->ci_flags = from;
		ci->ci_pos = fd->ff_pos;
		ci->ci_width = (uint8_t)fd->ff_width;
		ci->ci_imm = fd->ff_width;
		ci->ci_ptr = fd;
		break;
	}
	default:
		fail_here(c, i, RTS_FLOG_MALFORMED_OP);
		return false;
	}
	st->s[st->depth++] = r;
	return true;
}

} // namespace

struct rts_filter_code *rts_filter_compile(const struct rts_filter_prog *p)
{
	uint32_t ni = p->fp_ninsn;
	if (ni == 0 || ni > CMAX)
		return nullptr;
	compiler c = {};
	c.p = p;
	c.in = (astate *)malloc((ni + 1) * sizeof(astate), M_TEMP, M_WAITOK | M_ZERO);
	c.target = (bool *)malloc(ni + 1, M_TEMP, M_WAITOK | M_ZERO);
	// At most one compact step per instruction, and the end.
	c.out = (rts_filter_cinsn *)malloc((ni + 1) * sizeof(rts_filter_cinsn), M_TEMP, M_WAITOK | M_ZERO);
	auto *pb = (pushed_by *)malloc((ni + 1) * sizeof(pushed_by), M_TEMP, M_WAITOK | M_ZERO);
	// Where each skip resumes: past the last parent whose polarity is the
	// same truth (the interpreter's climb, made once).
	auto *resume = (uint32_t *)malloc(ni * sizeof(uint32_t), M_TEMP, M_WAITOK | M_ZERO);
	for (uint32_t i = 0; i < ni; i++) {
		const rts_filter_insn *in = &p->fp_insn[i];
		if (!in->fi_has_skip)
			continue;
		uint32_t j = in->fi_parent;
		while (p->fp_insn[j].fi_has_skip && p->fp_insn[j].fi_polarity == in->fi_polarity)
			j = p->fp_insn[j].fi_parent;
		resume[i] = j + 1;
		c.target[j + 1] = true;
	}
	// Entry positions of the compact steps, for the skips' jumps.
	auto *at = (uint32_t *)malloc((ni + 1) * sizeof(uint32_t), M_TEMP, M_WAITOK | M_ZERO);
	c.in[0].live = true;
	for (uint32_t i = 0; i < ni && !c.give_up; i++) {
		at[i] = c.n;
		if (!c.in[i].live)
			continue;
		astate st = c.in[i];
		pushed_by by = pb[i];
		const rts_filter_insn *in = &p->fp_insn[i];
		bool alive = true;
		aslot pushed = {0, -1, 0};
		rts_filter_cinsn *ci = nullptr;
		switch (in->fi_type) {
		case RTS_FE_SFIELD: case RTS_FE_U8: case RTS_FE_U16: case RTS_FE_U32:
		case RTS_FE_TEXTPTR: case RTS_FE_TEXTARR: case RTS_FE_ADDR:
			pushed = {(uint8_t)in->fi_type, -1, in->fi_value};
			break;
		case RTS_FE_STRUCT:
			ci = emit(&c, C_OBJ, i);
			pushed = {RTS_FE_STRUCT, p->fp_base, 0};
			break;
		case RTS_FE_CONTEXT:
			ci = emit(&c, C_CTX, i);
			pushed = {RTS_FE_STRUCT, rts_filter_rtcb_struct, 0};
			break;
		case RTS_FE_INT:
			ci = emit(&c, C_INT, i);
			ci->ci_imm = in->fi_value;
			pushed = {RTS_FE_INT, -1, 0};
			break;
		case RTS_FE_STRING:
			ci = emit(&c, C_TEXT, i);
			ci->ci_ptr = p->fp_bytes + in->fi_text;
			ci->ci_imm = in->fi_textlen + 1;
			pushed = {RTS_FE_STRING, -1, 0};
			break;
		case RTS_FE_IPV4:
		case RTS_FE_IPV6:
			ci = emit(&c, C_BYTES, i);
			ci->ci_ptr = p->fp_bytes + in->fi_text;
			ci->ci_imm = in->fi_textlen;
			pushed = {(uint8_t)in->fi_type, -1, 0};
			break;
		case RTS_FE_OP:
			alive = compile_op(&c, i, in, &st, &by);
			if (alive)
				by.entry[st.depth - 1] = i;
			break;
		default:
			fail_here(&c, i, RTS_FLOG_MALFORMED_OP);
			alive = false;
			break;
		}
		if (alive && pushed.kind != 0) {
			if (st.depth == CDEPTH) {
				c.give_up = true;
				break;
			}
			by.entry[st.depth] = i;
			st.s[st.depth++] = pushed;
		}
		if (!alive)
			continue;
		if (in->fi_has_skip) {
			uint8_t k = st.s[st.depth - 1].kind;
			if (!has_truth(k)) {
				// A field on top has no compact step to carry the failure.
				fail_here(&c, i, RTS_FLOG_UNEXPECTED);
				continue;
			}
			// Every kind with a truth was pushed or made by a step of i.
			if (c.n == 0 || c.out[c.n - 1].ci_entry != i) {
				c.give_up = true;
				break;
			}
			rts_filter_cinsn *last = &c.out[c.n - 1];
			last->ci_skip = k == RTS_FE_INT ? S_INT : S_TEXT;
			last->ci_pol = in->fi_polarity;
			last->ci_next = (uint16_t)resume[i];   // an instruction until the end
			pushed_by jb = by;
			merge_into(&c, resume[i], st);
			if (!c.give_up && c.in[resume[i]].live)
				pb[resume[i]] = jb;
		}
		merge_into(&c, i + 1, st);
		pb[i + 1] = by;
	}
	at[ni] = c.n;
	if (!c.give_up && c.in[ni].live) {
		const astate &end = c.in[ni];
		rts_filter_cinsn *e = emit(&c, C_END, ni);
		if (end.depth != 1)
			e->ci_imm2 = RTS_FLOG_MALFORMED_END;
		else if (!has_truth(end.s[0].kind))
			e->ci_imm2 = RTS_FLOG_UNEXPECTED;
		e->ci_flags = end.depth == 1 && end.s[0].kind == RTS_FE_STRING ? F_ATEXT : 0;
	} else if (!c.give_up) {
		// Every path fails before the end.
		emit(&c, C_FAIL, ni)->ci_imm2 = RTS_FLOG_NONE;
	}
	struct rts_filter_code *code = nullptr;
	if (!c.give_up) {
		for (uint32_t k = 0; k < c.n; k++)
			if (c.out[k].ci_skip != S_NONE)
				c.out[k].ci_next = (uint16_t)at[c.out[k].ci_next];
		size_t bytes = sizeof(struct rts_filter_code) + c.n * sizeof(rts_filter_cinsn);
		code = (struct rts_filter_code *)malloc(bytes, M_PCB, M_WAITOK | M_ZERO);
		code->c_n = c.n;
		memcpy(code->c_insn, c.out, c.n * sizeof(rts_filter_cinsn));
	}
	free(at, M_TEMP);
	free(resume, M_TEMP);
	free(pb, M_TEMP);
	free(c.out, M_TEMP);
	free(c.target, M_TEMP);
	free(c.in, M_TEMP);
	return code;
}

void rts_filter_code_free(struct rts_filter_code *c)
{
	if (c != nullptr)
		free(c, M_PCB);
}

namespace {

struct cslot {
	uintptr_t v;        // an integer, a record, or bytes
	uint32_t len;       // bytes: how many
};

inline uint32_t word_of(const cslot &s, bool rec)
{
	return rec ? rts_filter_pointer_word((const void *)s.v) : (uint32_t)s.v;
}

inline bool text_truth(const cslot &s)
{
	return s.len > 0 && *(const char *)s.v != 0;
}

inline uint32_t text_len(const cslot &s)
{
	return (uint32_t)strnlen((const char *)s.v, s.len);
}

inline uint32_t load(const uint8_t *at, uint8_t width)
{
	if (width == 1)
		return *at;
	if (width == 2) {
		uint16_t w;
		__builtin_memcpy(&w, at, 2);
		return w;
	}
	uint32_t w;
	__builtin_memcpy(&w, at, 4);
	return w;
}

} // namespace

int rts_filter_code_run(const void *object, const struct rts_filter_prog *p, const routecb_t *context)
{
	const struct rts_filter_code *code = p != nullptr ? p->fp_code : nullptr;
	if (code == nullptr)
		return -2;
	cslot st[CDEPTH];
	uint32_t sp = 0;
	const rts_filter_cinsn *ci = code->c_insn;
	for (;;) {
		switch (ci->ci_op) {
		case C_OBJ:
			st[sp++] = {(uintptr_t)object, 0};
			break;
		case C_CTX:
			st[sp++] = {(uintptr_t)context, 0};
			break;
		case C_INT:
			st[sp++] = {ci->ci_imm, 0};
			break;
		case C_TEXT:
		case C_BYTES:
			st[sp++] = {(uintptr_t)ci->ci_ptr, ci->ci_imm};
			break;
		case C_ARITH: {
			uint32_t y = (ci->ci_flags & F_BIMM) ? ci->ci_imm : word_of(st[--sp], ci->ci_flags & F_BREC);
			uint32_t x = word_of(st[sp - 1], ci->ci_flags & F_AREC), r;
			switch (ci->ci_imm2) {
			case 0: r = x == y; break;
			case 1: r = x > y; break;
			case 2: r = x < y; break;
			case 3: r = x >= y; break;
			case 4: r = x <= y; break;
			case 5: r = x != y; break;
			case 6: r = x + y; break;
			case 7: r = x - y; break;
			default: r = x & y; break;
			}
			st[sp - 1] = {r, 0};
			break;
		}
		case C_TEXTOP: {
			const cslot &b = st[--sp], &a = st[sp - 1];
			uint32_t la = text_len(a), lb = text_len(b);
			const void *pa = (const void *)a.v, *pb = (const void *)b.v;
			bool r = ci->ci_imm2 == 18 ? la >= lb && memcmp(pa, pb, lb) == 0 : la == lb && memcmp(pa, pb, la) == 0;
			st[sp - 1] = {(uintptr_t)(ci->ci_imm2 == 9 ? !r : r), 0};
			break;
		}
		case C_ADDROP: {
			const cslot &b = st[--sp], &a = st[sp - 1];
			uint32_t need = ci->ci_imm;
			if (a.len < need || b.len < need) {
				rts_filter_log(RTS_FLOG_MALFORMED_OP);
				return -1;
			}
			bool eq = memcmp((const void *)a.v, (const void *)b.v, need) == 0;
			st[sp - 1] = {(uintptr_t)((ci->ci_imm2 == 10 || ci->ci_imm2 == 12) ? eq : !eq), 0};
			break;
		}
		case C_LOGIC: {
			const cslot &b = st[--sp], &a = st[sp - 1];
			bool ta = (ci->ci_flags & F_ATEXT) ? text_truth(a) : (uint32_t)a.v != 0;
			bool tb = (ci->ci_flags & F_BTEXT) ? text_truth(b) : (uint32_t)b.v != 0;
			st[sp - 1] = {(uintptr_t)(ci->ci_imm2 == 14 ? (ta && tb) : (ta || tb)), 0};
			break;
		}
#define INTI(n, expr) \
	case C_INTI + n: { \
		uint32_t x = (uint32_t)st[sp - 1].v, y = ci->ci_imm; \
		st[sp - 1].v = (uint32_t)(expr); \
		break; \
	} \
	case C_RECI + n: { \
		uint32_t x = rts_filter_pointer_word((const void *)st[sp - 1].v), y = ci->ci_imm; \
		st[sp - 1].v = (uint32_t)(expr); \
		break; \
	}
		INTI(0, x == y)
		INTI(1, x > y)
		INTI(2, x < y)
		INTI(3, x >= y)
		INTI(4, x <= y)
		INTI(5, x != y)
		INTI(6, x + y)
		INTI(7, x - y)
		INTI(8, x & y)
#undef INTI
		case C_AND_II:
			sp--;
			st[sp - 1].v = (uint32_t)st[sp - 1].v != 0 && (uint32_t)st[sp].v != 0;
			break;
		case C_OR_II:
			sp--;
			st[sp - 1].v = (uint32_t)st[sp - 1].v != 0 || (uint32_t)st[sp].v != 0;
			break;
		case C_LOAD1:
		case C_LOAD2:
		case C_LOAD4: {
			const uint8_t *rec = (const uint8_t *)st[sp - 1].v;
			if (rec == nullptr) {
				rts_filter_log(RTS_FLOG_MALFORMED_OP);
				return -1;
			}
			rec += ci->ci_pos;
			uint32_t v;
			if (ci->ci_op == C_LOAD1) {
				v = *rec;
			} else if (ci->ci_op == C_LOAD2) {
				uint16_t w;
				__builtin_memcpy(&w, rec, 2);
				v = w;
			} else {
				__builtin_memcpy(&v, rec, 4);
			}
			st[sp - 1].v = v;
			break;
		}
		case C_LOAD:
		case C_SUB:
		case C_TARR:
		case C_ADDRF: {
			const uint8_t *rec;
			if (ci->ci_flags & F_OBJ)
				rec = (const uint8_t *)object, sp++;
			else if (ci->ci_flags & F_CTX)
				rec = (const uint8_t *)context, sp++;
			else
				rec = (const uint8_t *)st[sp - 1].v;
			if (rec == nullptr) {
				rts_filter_log(RTS_FLOG_MALFORMED_OP);
				return -1;
			}
			cslot &top = st[sp - 1];
			const auto *fd = (const rts_filter_field *)ci->ci_ptr;
			if (ci->ci_op == C_LOAD)
				top = {load(rec + ci->ci_pos, ci->ci_width), 0};
			else if (ci->ci_op == C_SUB)
				top = {(uintptr_t)rts_filter_sub_record(fd, rec), 0};
			else if (ci->ci_op == C_TARR)
				top = {(uintptr_t)(rec + ci->ci_pos), ci->ci_imm};
			else
				top = {(uintptr_t)(rec + ci->ci_pos), fd->ff_bytes != nullptr ? fd->ff_bytes(rec) : ci->ci_imm};
			break;
		}
		case C_END: {
			if (ci->ci_imm2 != RTS_FLOG_NONE) {
				rts_filter_log(ci->ci_imm2);
				return -1;
			}
			if (ci->ci_flags & F_ATEXT)
				return text_truth(st[0]);
			uint32_t v = (uint32_t)st[0].v;
			return v > (uint32_t)INT32_MAX ? 1 : (int)v;
		}
		default:
			rts_filter_log(ci->ci_imm2);
			return -1;
		}
		if (ci->ci_skip != S_NONE) {
			const cslot &top = st[sp - 1];
			bool t = ci->ci_skip == S_INT ? (uint32_t)top.v != 0 : text_truth(top);
			if (t == (ci->ci_pol != 0)) {
				ci = &code->c_insn[ci->ci_next];
				continue;
			}
		}
		ci++;
	}
}
