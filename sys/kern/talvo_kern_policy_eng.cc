// The policy engine: validation of the capability and resource lists as
// they are loaded, lookups in them, the limit expressions' evaluator, and
// enforcement at exec (marks, resource limits) and afterwards (privilege
// grants, resource and capability checks).
#include "sys/policy_eng.h"
#include "sys/stdarg.h"
#include "sys/errno.h"
#include "sys/fileassoc.h"
#include "sys/imgact.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/provider_info.h"
#include "sys/resource.h"
#include "sys/resourcevar.h"
#include "sys/sched.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vnode.h"

namespace {

// Record layouts: capability {limits u16, n u8, name}, resource {limits
// u16, perms u16, n u8, name}, limit entry {expr u16, type u8, n u8, name}.
constexpr size_t CAP_HDR = 3, RES_HDR = 5, LIMIT_HDR = 4;
// Nesting beyond this is refused rather than run on the kernel stack.
constexpr int EVAL_DEPTH_MAX = 64;
// Operator numbers of the byte code.
constexpr uint8_t OP_NOP = 0, OP_OR = 1, OP_AND = 2, OP_EQ = 3, OP_GT = 4, OP_GTE = 5, OP_LT = 6, OP_LTE = 7;

// Association ids, -1 until policy_eng_init registers them. The capability and resource lists are
// converted when loaded; role and namespace values have no handler.
int capability_assoc = -1, resource_assoc = -1, role_assoc = -1, namespace_assoc = -1;

// Values are stored low byte first, so 34 12 reads as 0x1234. Going byte by byte also works at odd
// offsets.
uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
void put16(uint8_t *p, uint16_t v)
{
	p[0] = (uint8_t)v;
	p[1] = (uint8_t)(v >> 8);
}

// Ties a permission's name in a loaded resource list to its bit in the converted mask.
struct perm_name {
	const char *name;
	uint16_t bit;
};
const perm_name policy_eng_perm_map[] = {
	{"read", 0x01}, {"write", 0x02}, {"get", 0x04}, {"add", 0x08}, {"delete", 0x10}, {"change", 0x20},
};

// The limit list at list, rem bytes to the value's end.
int policy_eng_valid_limits(uint8_t *list, size_t rem)
{
	if (rem == 0)
		return EFAULT;
	// Walks the entries up to one with a zero name length. That end entry still needs its full
	// 4-byte header, and a list that runs out before it is refused.
	for (size_t e = 0;;) {
		if (e + LIMIT_HDR > rem)
			return EFAULT;
		uint8_t n = list[e + 3];
		if (n == 0)
			return 0;
		size_t next = e + LIMIT_HDR + n;
		size_t expr = get16(list + e);
		// An expression has to start beyond its own entry and inside the value, which also keeps
		// the difference stored below positive.
		if (next >= rem || expr <= next || expr >= rem)
			return EFAULT;
		// Offsets are loaded relative to the list and stored relative to their entry, so that
		// policy_eng_eval_limit needs only the entry. For an entry at 8 whose expression is at 20,
		// 12 is stored.
		put16(list + e, (uint16_t)(expr - e));
		e = next;
	}
}

// Validates and rewrites one list; hdr is the record's header size.
int valid_list(uint8_t *v, size_t len, size_t hdr)
{
	// Offsets in the records count from the start of the value while loading. Each record is
	// checked and rewritten in place, and the list has to end with a header whose name length is
	// 0.
	for (size_t pos = 0;;) {
		if (pos + hdr > len)
			return EINVAL;
		uint8_t n = v[pos + hdr - 1];
		if (n == 0)
			return 0;
		size_t end = pos + hdr + n;
		if (end > len)
			return EINVAL;
		if (hdr == RES_HDR) {
			size_t po = get16(v + pos + 2);
			uint16_t mask = 0;
			// Offset 0 means no permission list, which leaves the mask 0. Otherwise the list must
			// lie after this record and inside the value.
			if (po != 0) {
				if (po < end || po >= len)
					return EINVAL;
				for (size_t q = po;;) {
					if (q >= len)
						return EINVAL;
					uint8_t k = v[q];
					if (k == 0)
						break;
					if (q + 1 + k > len)
						return EINVAL;
					// The names carry no terminating zero, so length and bytes are both compared.
					// A name that is not in the map adds no bit.
					for (const perm_name &pn : policy_eng_perm_map)
						if (strlen(pn.name) == k && memcmp(pn.name, v + q + 1, k) == 0)
							mask |= pn.bit;
					q += 1 + (size_t)k;
				}
			}
			// The mask takes the place of the offset, so access checks need no names: a list of
			// "read" and "write" is stored as 0x03.
			put16(v + pos + 2, mask);
		}
		size_t lo = get16(v + pos);
		if (lo != 0) {
			// The limit list must follow its record and have room for at least one 4-byte entry
			// header.
			if (lo < end || lo + 4 > len || policy_eng_valid_limits(v + lo, len - lo) != 0)
				return EINVAL;
			// Made relative to the record, which is how find_limit adds it up: a record at 20 with
			// its limits at 60 stores 40.
			put16(v + pos, (uint16_t)(lo - pos));
		}
		pos = end;
	}
}

// Common to both list kinds; hdr tells them apart. An empty value is accepted and has no records.
// The input must be in its loaded form, since a second pass would read a stored mask as an offset.
// A refused value is moved to release.
int convert(void **value, size_t *length, int kind, void **release, size_t hdr)
{
	if (kind != FILEASSOC_KIND_FILE || (*length != 0 && valid_list((uint8_t *)*value, *length, hdr) != 0)) {
		*release = *value;
		*value = nullptr;
		return EINVAL;
	}
	return 0;
}

// A record by name in a converted list: its offset, or -1.
long find_record(const uint8_t *v, size_t len, size_t hdr, const char *name)
{
	size_t nlen = strlen(name);
	// Steps from record to record by the name lengths, and the bounds are tested again at each
	// step. The first record with the name wins.
	for (size_t pos = 0; pos + hdr <= len;) {
		uint8_t n = v[pos + hdr - 1];
		// The end record has length 0, so an empty name is never found.
		if (n == 0 || pos + hdr + n > len)
			return -1;
		if (n == nlen && memcmp(v + pos + hdr, name, n) == 0)
			return (long)pos;
		pos += hdr + n;
	}
	return -1;
}

// A limit entry by name in the list at list: its offset in the value, or -1.
long policy_eng_lookup_limit(const uint8_t *v, size_t len, size_t list, const char *name)
{
	size_t nlen = strlen(name);
	// The walk starts at the list's offset, but len is that of the whole value, so the result can
	// go straight to policy_eng_eval_limit.
	for (size_t e = list; e + LIMIT_HDR <= len;) {
		uint8_t n = v[e + 3];
		if (n == 0 || e + LIMIT_HDR + n > len)
			return -1;
		if (n == nlen && memcmp(v + e + LIMIT_HDR, name, n) == 0)
			return (long)e;
		e += LIMIT_HDR + n;
	}
	return -1;
}

// --- The evaluator.

struct evaluator {
	// One evaluator serves one evaluation of one expression. Every read moves pos forward through
	// the bytes, so operands have to be read in the order they are stored. In test mode the typed
	// results carry the answer; in the bound modes the answer gathers in acc and the results are
	// mostly ignored.
	const uint8_t *v;
	size_t len;
	size_t pos;
	// Test mode asks whether var satisfies the expression; the high and low modes ask for the
	// largest or smallest value that its comparisons name.
	int mode;
	policy_eng_typed var;       // mode 0
	uint8_t acc_type;           // modes 1 and 2
	int64_t acc;
	// Kept here as well as in the returned value, because the bound modes throw results away and
	// would lose an error.
	int error;                  // the first error met
	int depth;

	// Has to succeed before any byte at pos is read. It does not move pos; the caller does that.
	bool take(size_t n)
	{
		if (pos + n > len) {
			fail(EFAULT);
			return false;
		}
		return true;
	}
	// Later errors do not replace the first, so the caller learns what went wrong earliest.
	void fail(int e)
	{
		if (error == 0)
			error = e;
	}
	policy_eng_typed err(int e)
	{
		fail(e);
		return {POLICY_ENG_TYPE_ERROR, e};
	}
	// Reads 4 or 8 bytes, low byte first. A 4-byte literal is sign-extended, so ff ff ff ff gives
	// -1. When bytes are missing it returns 0, and the recorded error is what counts.
	int64_t literal(uint8_t type)
	{
		size_t n = type == POLICY_ENG_TYPE_INT32 ? 4 : 8;
		if (!take(n))
			return 0;
		uint64_t x = 0;
		for (size_t i = 0; i < n; i++)
			x |= (uint64_t)v[pos + i] << (8 * i);
		pos += n;
		return n == 4 ? (int64_t)(int32_t)(uint32_t)x : (int64_t)x;
	}

	// An operand as a typed value; a nested expression is evaluated.
	policy_eng_typed operand()
	{
		if (!take(1))
			return err(EFAULT);
		uint8_t type = v[pos++];
		switch (type) {
		case POLICY_ENG_TYPE_EXPR: {
			// Run in the bound modes too: its comparisons add their own candidates to acc, and pos
			// has to get past it.
			policy_eng_typed r = expr();
			// A bound comes only from a literal: what a nested
			// comparison gives is no number of the limit's.
			if (mode != POLICY_ENG_EVAL_TEST)
				return {POLICY_ENG_TYPE_EXPR, 0};
			// In test mode a nested expression must give a 32-bit truth value. A bare 64-bit
			// result, as "and" can hand on from its second operand, is refused.
			if (r.type != POLICY_ENG_TYPE_INT32 && r.type != POLICY_ENG_TYPE_ERROR)
				return err(EINVAL);
			return r;
		}
		case POLICY_ENG_TYPE_INT32:
		case POLICY_ENG_TYPE_INT64:
			return {type, literal(type)};
		case POLICY_ENG_TYPE_VAR:
			// Only a placeholder; compare and logic put the tested value in its place.
			return {POLICY_ENG_TYPE_VAR, 0};
		default:
			return err(EINVAL);
		}
	}

	// Only a nonzero 32-bit value is true; a value of another type counts as false, whatever its
	// number.
	static bool truth(const policy_eng_typed &t) { return t.type == POLICY_ENG_TYPE_INT32 && t.value != 0; }

	// Keeps the largest candidate in high mode and the smallest in low mode. For "var >= 10 and
	// var <= 20" high ends at 20 and low at 10.
	void candidate(int64_t k)
	{
		if (mode == POLICY_ENG_EVAL_HIGH ? k > acc : k < acc)
			acc = k;
	}

	// A comparison in a bound mode: var op k, or k op var.
	void bound(uint8_t op, const policy_eng_typed &a, const policy_eng_typed &b)
	{
		bool var_left = a.type == POLICY_ENG_TYPE_VAR && b.type != POLICY_ENG_TYPE_VAR;
		bool var_right = b.type == POLICY_ENG_TYPE_VAR && a.type != POLICY_ENG_TYPE_VAR;
		// A bound needs the variable on exactly one side. Two variables, two literals or a nested
		// expression say nothing about one and are passed over.
		if (!var_left && !var_right)
			return;
		const policy_eng_typed &lit = var_left ? b : a;
		if (lit.type != POLICY_ENG_TYPE_INT32 && lit.type != POLICY_ENG_TYPE_INT64)
			return;
		// acc is kept in the limit's declared type, so a literal of the other width is an error
		// here, not a value to convert.
		if (lit.type != acc_type) {
			fail(EINVAL);
			return;
		}
		int64_t k = lit.value;
		// The ends of the type guard the steps by one below: nothing is less than the lowest
		// value, so "var < lowest" gives no candidate and k - 1 cannot overflow.
		int64_t lo = acc_type == POLICY_ENG_TYPE_INT32 ? INT32_MIN : INT64_MIN;
		int64_t hi = acc_type == POLICY_ENG_TYPE_INT32 ? INT32_MAX : INT64_MAX;
		// Written as var op k: k op var turns round.
		if (var_right)
			op = op == OP_GT ? OP_LT : op == OP_GTE ? OP_LTE : op == OP_LT ? OP_GT : op == OP_LTE ? OP_GTE : op;
		// "Less" comparisons can only give an upper bound and "greater" ones only a lower bound.
		// Equality gives both.
		bool high = mode == POLICY_ENG_EVAL_HIGH;
		switch (op) {
		case OP_EQ:
			candidate(k);
			break;
		case OP_LT: // var < k
			// For whole numbers "var < 1024" allows at most 1023, so that is the candidate.
			if (high && k > lo)
				candidate(k - 1);
			break;
		case OP_LTE: // var <= k
			if (high)
				candidate(k);
			break;
		case OP_GT: // var > k
			// Likewise "var > 1023" allows 1024 at the least.
			if (!high && k < hi)
				candidate(k + 1);
			break;
		case OP_GTE: // var >= k
			if (!high)
				candidate(k);
			break;
		}
	}

	policy_eng_typed compare(uint8_t op, policy_eng_typed a, policy_eng_typed b)
	{
		if (mode != POLICY_ENG_EVAL_TEST) {
			// The comparison is recorded and then reported as true, since there is no tested value
			// to decide it.
			bound(op, a, b);
			return {POLICY_ENG_TYPE_INT32, 1};
		}
		// An operand's error goes up unchanged, so it is not mistaken for a type mismatch.
		if (a.type == POLICY_ENG_TYPE_ERROR)
			return a;
		if (b.type == POLICY_ENG_TYPE_ERROR)
			return b;
		if (a.type == POLICY_ENG_TYPE_VAR)
			a = var;
		if (b.type == POLICY_ENG_TYPE_VAR)
			b = var;
		// No widening takes place: a 32-bit variable against a 64-bit literal gives EINVAL, even
		// if the numbers are equal.
		if (a.type != b.type)
			return err(EINVAL);
		bool r = false;
		switch (op) {
		case OP_EQ: r = a.value == b.value; break;
		case OP_GT: r = a.value > b.value; break;
		case OP_GTE: r = a.value >= b.value; break;
		case OP_LT: r = a.value < b.value; break;
		case OP_LTE: r = a.value <= b.value; break;
		}
		return {POLICY_ENG_TYPE_INT32, r ? 1 : 0};
	}

	policy_eng_typed expr()
	{
		// 64 levels may be open at once and the 65th is refused. The counter goes down on both
		// ways out, so sibling expressions do not add up.
		if (++depth > EVAL_DEPTH_MAX) {
			depth--;
			return err(EINVAL);
		}
		policy_eng_typed r = expr_body();
		depth--;
		return r;
	}

	policy_eng_typed expr_body();
	policy_eng_typed logic(uint8_t op)
	{
		// Separate statements fix the order of reading. As arguments of one call the two could be
		// evaluated in either order, and the bytes would be assigned to the wrong sides.
		policy_eng_typed a = operand();
		policy_eng_typed b = operand();
		// The operands have already given their candidates, so the result carries no meaning in a
		// bound mode.
		if (mode != POLICY_ENG_EVAL_TEST)
			return {POLICY_ENG_TYPE_INT32, 1};
		if (a.type == POLICY_ENG_TYPE_ERROR)
			return a;
		if (b.type == POLICY_ENG_TYPE_ERROR)
			return b;
		if (a.type == POLICY_ENG_TYPE_VAR)
			a = var;
		if (b.type == POLICY_ENG_TYPE_VAR)
			b = var;
		// or: the second operand when the first is false, else true.
		if (op == OP_OR)
			return truth(a) ? policy_eng_typed{POLICY_ENG_TYPE_INT32, 1} : b;
		// When the first operand is true, the second is returned as it stands, with its own type
		// and number. A false first operand gives 0.
		return truth(a) ? b : policy_eng_typed{POLICY_ENG_TYPE_INT32, 0};
	}
};

// Always true, and takes one more byte after the operator. A limit made of it alone accepts any
// value.
policy_eng_typed policy_eng_eval_expr_op_nop(evaluator &ev, uint8_t)
{
	if (!ev.take(1))
		return ev.err(EFAULT);
	ev.pos++;
	return {POLICY_ENG_TYPE_INT32, 1};
}

// Both operands are parsed and evaluated whatever the first gives, so
// that evaluation ends after the whole expression.
policy_eng_typed policy_eng_eval_expr_op_bool_or(evaluator &ev, uint8_t op) { return ev.logic(op); }
policy_eng_typed policy_eng_eval_expr_op_bool_and(evaluator &ev, uint8_t op) { return ev.logic(op); }

// Reads the left operand, then the right, and leaves the meaning of op to compare. All five
// comparison operators come here.
policy_eng_typed eval_compare(evaluator &ev, uint8_t op)
{
	policy_eng_typed a = ev.operand();
	policy_eng_typed b = ev.operand();
	return ev.compare(op, a, b);
}

policy_eng_typed policy_eng_eval_expr_op_eq(evaluator &ev, uint8_t op) { return eval_compare(ev, op); }
policy_eng_typed policy_eng_eval_expr_op_gt(evaluator &ev, uint8_t op) { return eval_compare(ev, op); }
policy_eng_typed policy_eng_eval_expr_op_gte(evaluator &ev, uint8_t op) { return eval_compare(ev, op); }
policy_eng_typed policy_eng_eval_expr_op_lt(evaluator &ev, uint8_t op) { return eval_compare(ev, op); }
policy_eng_typed policy_eng_eval_expr_op_lte(evaluator &ev, uint8_t op) { return eval_compare(ev, op); }

// The operators by number.
typedef policy_eng_typed (*eval_op)(evaluator &, uint8_t);
const eval_op eval_table[] = {
	policy_eng_eval_expr_op_nop, policy_eng_eval_expr_op_bool_or, policy_eng_eval_expr_op_bool_and,
	policy_eng_eval_expr_op_eq, policy_eng_eval_expr_op_gt, policy_eng_eval_expr_op_gte,
	policy_eng_eval_expr_op_lt, policy_eng_eval_expr_op_lte,
};

// The operator number is used as the index, so the table must have one entry for each number up to
// OP_LTE. An operator added on one side only changes the count and stops the build; entries merely
// swapped do not.
static_assert(sizeof(eval_table) / sizeof(eval_table[0]) == OP_LTE + 1u && OP_NOP == 0 && OP_AND == OP_OR + 1);

// Defined after the table it reads. An expression is one operator byte and its operands: "var <=
// 100" is 7, the variable's type byte, a type byte for a 32-bit integer and 64 00 00 00.
policy_eng_typed evaluator::expr_body()
{
	if (!take(1))
		return err(EFAULT);
	uint8_t op = v[pos++];
	// The byte comes from loaded data and must be below the table's length of 8 before it is used
	// as an index.
	if (op >= sizeof(eval_table) / sizeof(eval_table[0]))
		return err(EINVAL);
	return eval_table[op](*this, op);
}

} // namespace

const struct policy_eng_ops policy_eng_table_ops = {policy_eng_priv_grant};


// In test mode 0 means that v satisfies the limit and EPERM that it does not; other codes are
// errors. In the other modes v is not used and the bound goes to out, which may be null. entry is
// an offset in the whole converted value.
int policy_eng_eval_limit(const uint8_t *value, size_t len, size_t entry, const struct policy_eng_typed *v, int mode,
    struct policy_eng_typed *out)
{
	if (value == nullptr || entry + LIMIT_HDR > len)
		return EFAULT;
	evaluator ev = {};
	ev.v = value;
	ev.len = len;
	// The stored offset counts from the entry, as policy_eng_valid_limits rewrote it.
	ev.pos = entry + get16(value + entry);
	ev.mode = mode;
	uint8_t ltype = value[entry + 2];
	if (mode == POLICY_ENG_EVAL_TEST) {
		if (v == nullptr)
			return EINVAL;
		ev.var = *v;
		policy_eng_typed r = ev.expr();
		if (ev.error != 0)
			return ev.error;
		if (r.type == POLICY_ENG_TYPE_ERROR)
			return (int)r.value;
		// Covers an expression whose outermost "and" or "or" hands on a 64-bit operand; that is no
		// truth value.
		if (r.type != POLICY_ENG_TYPE_INT32)
			return EFAULT;
		return r.value != 0 ? 0 : EPERM;
	}
	if (ltype != POLICY_ENG_TYPE_INT32 && ltype != POLICY_ENG_TYPE_INT64)
		return EINVAL;
	ev.acc_type = ltype;
	bool high = mode == POLICY_ENG_EVAL_HIGH;
	// Starts at the far end of the type so that any candidate replaces it: a high search starts
	// from the lowest value. An expression that offers no candidate leaves this start value as the
	// result.
	ev.acc = ltype == POLICY_ENG_TYPE_INT32 ? (high ? INT32_MIN : INT32_MAX) : (high ? INT64_MIN : INT64_MAX);
	(void)ev.expr();
	if (ev.error != 0)
		return ev.error;
	if (out != nullptr)
		*out = {ltype, ev.acc};
	return 0;
}

int policy_eng_add_capabilities(void **value, size_t *length, int kind, void **release)
{
	return convert(value, length, kind, release, CAP_HDR);
}

int policy_eng_add_resources(void **value, size_t *length, int kind, void **release)
{
	return convert(value, length, kind, release, RES_HDR);
}

namespace {

// The queries below answer EOPNOTSUPP without this mark, so a caller can tell "no policy applies"
// from a refusal.
bool enforced(struct proc *p) { return (p->p_flag2 & PROC_POLICY_ENFORCED) != 0; }

// The value of an association of the process's executable. Queries come
// from callers holding pcb, vnode and process locks, which rank above
// Giant and the executable's vnode lock: they read by the key kept at exec.
const uint8_t *exec_value(struct proc *p, int id, size_t *len)
{
	return (const uint8_t *)fileassoc_lookup_proc(p, id, len);
}

// A record of one of the executable's lists: the list's bytes and the
// record's offset in them, -1 when the list has no such name.
struct policy_eng_record {
	const uint8_t *v;
	size_t len;
	long at;
};
typedef policy_eng_record (*record_lookup)(struct proc *, const char *);

policy_eng_record policy_eng_lookup_capability(struct proc *p, const char *name)
{
	policy_eng_record r = {};
	r.v = exec_value(p, capability_assoc, &r.len);
	// A file without the list and a list without the name give the same -1.
	r.at = r.v != nullptr ? find_record(r.v, r.len, CAP_HDR, name) : -1;
	return r;
}

policy_eng_record policy_eng_lookup_resource(struct proc *p, const char *path)
{
	policy_eng_record r = {};
	r.v = exec_value(p, resource_assoc, &r.len);
	r.at = r.v != nullptr ? find_record(r.v, r.len, RES_HDR, path) : -1;
	return r;
}

// One limit of a record: the limit entry's offset in the record's list.
int find_limit(const policy_eng_record &r, const char *limit, long *entry)
{
	if (r.at < 0)
		return ENOENT;
	// The offset counts from the record, so r.at is added to get a place in the whole value. 0
	// means that the record has no limits, which is reported like a missing limit.
	size_t lo = get16(r.v + r.at);
	if (lo == 0)
		return ENOENT;
	*entry = policy_eng_lookup_limit(r.v, r.len, (size_t)r.at + lo, limit);
	return *entry < 0 ? ENOENT : 0;
}

// The arguments come in threes (type, limit name, value) and end with a type of 0. The first limit
// that is missing or not met ends the walk with its error. A missing record shows up as ENOENT at
// the first limit asked for.
int check_limits(struct proc *p, record_lookup lookup, const char *rec, va_list ap)
{
	if (!enforced(p))
		return EOPNOTSUPP;
	policy_eng_record r = lookup(p, rec);
	const uint8_t *v = r.v;
	size_t len = r.len;
	int error = 0;
	for (;;) {
		int type = va_arg(ap, int);
		if (type == 0)
			break;
		const char *limit = va_arg(ap, const char *);
		policy_eng_typed t = {(uint8_t)type, 0};
		// The type also says how wide the argument is, so the caller must pass a true 64-bit value
		// for the 64-bit type, or the rest of the list is misread.
		t.value = type == POLICY_ENG_TYPE_INT32 ? (int64_t)va_arg(ap, int32_t) : va_arg(ap, int64_t);
		long entry;
		if ((error = find_limit(r, limit, &entry)) != 0)
			break;
		if ((error = policy_eng_eval_limit(v, len, (size_t)entry, &t, POLICY_ENG_EVAL_TEST, nullptr)) != 0)
			break;
	}
	return error;
}

// The arguments come in fours (type, limit name, which bound, result pointer) and end with a type
// of 0. Results are stored one at a time, so those before a failing limit stay written.
int get_limits(struct proc *p, record_lookup lookup, const char *rec, va_list ap)
{
	if (!enforced(p))
		return EOPNOTSUPP;
	policy_eng_record r = lookup(p, rec);
	const uint8_t *v = r.v;
	size_t len = r.len;
	int error = 0;
	for (;;) {
		int type = va_arg(ap, int);
		if (type == 0)
			break;
		const char *limit = va_arg(ap, const char *);
		int which = va_arg(ap, int);
		void *result = va_arg(ap, void *);
		long entry;
		if ((error = find_limit(r, limit, &entry)) != 0)
			break;
		// The type decides how many bytes are stored through result, so it must be the one the
		// limit was declared with.
		if (v[entry + 2] != type) {
			error = EINVAL;
			break;
		}
		policy_eng_typed out;
		error = policy_eng_eval_limit(v, len, (size_t)entry, nullptr,
		    which == 1 ? POLICY_ENG_EVAL_HIGH : POLICY_ENG_EVAL_LOW, &out);
		if (error != 0)
			break;
		if (result == nullptr) {
			error = EINVAL;
			break;
		}
		if (type == POLICY_ENG_TYPE_INT32)
			*(int32_t *)result = (int32_t)out.value;
		else
			*(int64_t *)result = out.value;
	}
	return error;
}

} // namespace

// Turns enforcement on without looking for a role. A later exec that policy_eng_at_exec accepts
// decides the mark afresh.
void policy_eng_enforce_proc(struct proc *p) { p->p_flag2 |= PROC_POLICY_ENFORCED; }

// Decides whether the new image runs under policy. A process without the provider mark does not.
// One with it must have an origin id too, or the exec fails with EPERM; after that, enforcement
// depends on whether the file has a role.
int policy_eng_at_exec(struct image_params *imgp, struct proc *p)
{
	PROC_LOCK(p);
	int flags = p->p_flag2;
	if ((flags & PROC_PROVIDER_MARKED) == 0) {
		p->p_flag2 &= ~PROC_POLICY_ENFORCED;
		PROC_UNLOCK(p);
		return 0;
	}
	// The process lock is dropped before Giant is taken below, since Giant comes first in the lock
	// order. The flags read under the lock are used from here on.
	PROC_UNLOCK(p);
	if ((flags & PROC_ORIGIN_MARKED) == 0) {
		const struct vattr *va = imgp->attr;
		log(LOG_ERR, "policy-eng: no origin ID for file='%s' dev=%u inode=%lu uid=%u pid=%u\n",
		    imgp->args != nullptr && imgp->args->fname != nullptr ? imgp->args->fname : "",
		    va != nullptr ? (u_int)va->va_fsid : 0u, va != nullptr ? (u_long)va->va_fileid : 0ul,
		    (u_int)p->p_ucred->cr_ruid, (u_int)p->p_pid);
		return EPERM;
	}
	mtx_lock(&Giant);
	size_t len;
	// Only the presence of a role counts here; its bytes are not read.
	bool role = fileassoc_lookup(imgp->vp, role_assoc, &len) != nullptr;
	mtx_unlock(&Giant);
	PROC_LOCK(p);
	if (role)
		p->p_flag2 |= PROC_POLICY_ENFORCED;
	else
		p->p_flag2 &= ~PROC_POLICY_ENFORCED;
	PROC_UNLOCK(p);
	return 0;
}

// Being listed is enough. Limits in the record are tested apart, by
// policy_eng_check_capability_limits.
int policy_eng_has_capability(struct proc *p, const char *name)
{
	if (!enforced(p))
		return EOPNOTSUPP;
	return policy_eng_lookup_capability(p, name).at >= 0 ? 0 : EPERM;
}

int policy_eng_check_resource_access(struct proc *p, const char *path, uint16_t perm)
{
	if (!enforced(p))
		return EOPNOTSUPP;
	policy_eng_record r = policy_eng_lookup_resource(p, path);
	if (r.at < 0)
		return ENOENT;
	// Every requested bit must be granted. With a mask of 0x03, a request for 0x01 passes, while
	// 0x05 is refused because 0x04 is missing.
	return (get16(r.v + r.at + 2) & perm) == perm ? 0 : EPERM;
}

// Grants two privileges, each on its own capability. Any other privilege, and a process that is
// not enforced, gets EPERM, so EOPNOTSUPP does not reach the caller.
int policy_eng_priv_grant(struct proc *p, int priv)
{
	if (priv == PRIV_NETINET_RESERVEDPORT)
		return policy_eng_has_capability(p, "bind-low-ports") == 0 ? 0 : EPERM;
	// Looks only for the capability's name, as above for ports; no limit of the record is
	// consulted.
	if (priv == PRIV_NETINET_RAW)
		return policy_eng_has_capability(p, "network-ip-raw-socket") == 0 ? 0 : EPERM;
	return EPERM;
}

// The variable arguments are those of check_limits and need the closing 0. Without it the walk
// would read past what was passed.
int policy_eng_check_resource_limits(struct proc *p, const char *path, ...)
{
	va_list ap;
	va_start(ap, path);
	int error = check_limits(p, policy_eng_lookup_resource, path, ap);
	va_end(ap);
	return error;
}

int policy_eng_check_capability_limits(struct proc *p, const char *name, ...)
{
	va_list ap;
	va_start(ap, name);
	int error = check_limits(p, policy_eng_lookup_capability, name, ap);
	va_end(ap);
	return error;
}

// The variable arguments are those of get_limits: four for each limit, then a closing 0.
int policy_eng_get_resource_limit_values(struct proc *p, const char *path, ...)
{
	va_list ap;
	va_start(ap, path);
	int error = get_limits(p, policy_eng_lookup_resource, path, ap);
	va_end(ap);
	return error;
}

int policy_eng_get_capability_limit_values(struct proc *p, const char *name, ...)
{
	va_list ap;
	va_start(ap, name);
	int error = get_limits(p, policy_eng_lookup_capability, name, ap);
	va_end(ap);
	return error;
}

// One getter for each bound of each limit the kernel reads, and one check.
int policy_eng_get_process_cpu_resource_time_limit_low_value(struct proc *p, int64_t *out)
{
	// The 0 after the name picks the lower bound, and the last 0 ends the list. The casts matter
	// because get_limits reads exactly an int and a void pointer there.
	return policy_eng_get_resource_limit_values(p, "/process/cpu", (int)POLICY_ENG_TYPE_INT64, "time", 0, (void *)out, 0);
}

int policy_eng_get_process_cpu_resource_time_limit_high_value(struct proc *p, int64_t *out)
{
	return policy_eng_get_resource_limit_values(p, "/process/cpu", (int)POLICY_ENG_TYPE_INT64, "time", 1, (void *)out, 0);
}

int policy_eng_check_process_cpu_resource_time_limit(struct proc *p, int64_t value)
{
	// value is already 64 bits wide, as the INT64 type before it promises to check_limits.
	return policy_eng_check_resource_limits(p, "/process/cpu", (int)POLICY_ENG_TYPE_INT64, "time", value, 0);
}

int policy_eng_get_process_cpu_resource_priority_limit_low_value(struct proc *p, int32_t *out)
{
	// The priority is a 32-bit limit, so out points to an int32_t; the type named here has to
	// match the pointer.
	return policy_eng_get_resource_limit_values(p, "/process/cpu", (int)POLICY_ENG_TYPE_INT32, "priority", 0, (void *)out, 0);
}

int policy_eng_get_process_cpu_resource_priority_limit_high_value(struct proc *p, int32_t *out)
{
	return policy_eng_get_resource_limit_values(p, "/process/cpu", (int)POLICY_ENG_TYPE_INT32, "priority", 1, (void *)out, 0);
}

int policy_eng_check_process_cpu_resource_priority_limit(struct proc *p, int32_t value)
{
	return policy_eng_check_resource_limits(p, "/process/cpu", (int)POLICY_ENG_TYPE_INT32, "priority", value, 0);
}

int policy_eng_get_process_memory_resource_virtual_process_size_limit_low_value(struct proc *p, int64_t *out)
{
	return policy_eng_get_resource_limit_values(p, "/process/memory", (int)POLICY_ENG_TYPE_INT64, "virtual-process-size", 0, (void *)out, 0);
}

int policy_eng_get_process_memory_resource_virtual_process_size_limit_high_value(struct proc *p, int64_t *out)
{
	return policy_eng_get_resource_limit_values(p, "/process/memory", (int)POLICY_ENG_TYPE_INT64, "virtual-process-size", 1, (void *)out, 0);
}

int policy_eng_check_process_memory_resource_virtual_process_size_limit(struct proc *p, int64_t value)
{
	return policy_eng_check_resource_limits(p, "/process/memory", (int)POLICY_ENG_TYPE_INT64, "virtual-process-size", value, 0);
}

int policy_eng_get_process_memory_resource_stack_size_limit_low_value(struct proc *p, int64_t *out)
{
	return policy_eng_get_resource_limit_values(p, "/process/memory", (int)POLICY_ENG_TYPE_INT64, "stack-size", 0, (void *)out, 0);
}

int policy_eng_get_process_memory_resource_stack_size_limit_high_value(struct proc *p, int64_t *out)
{
	return policy_eng_get_resource_limit_values(p, "/process/memory", (int)POLICY_ENG_TYPE_INT64, "stack-size", 1, (void *)out, 0);
}

int policy_eng_check_process_memory_resource_stack_size_limit(struct proc *p, int64_t value)
{
	return policy_eng_check_resource_limits(p, "/process/memory", (int)POLICY_ENG_TYPE_INT64, "stack-size", value, 0);
}

int policy_eng_get_process_memory_resource_socket_buffers_limit_low_value(struct proc *p, int64_t *out)
{
	return policy_eng_get_resource_limit_values(p, "/process/memory", (int)POLICY_ENG_TYPE_INT64, "socket-buffers", 0, (void *)out, 0);
}

int policy_eng_get_process_memory_resource_socket_buffers_limit_high_value(struct proc *p, int64_t *out)
{
	return policy_eng_get_resource_limit_values(p, "/process/memory", (int)POLICY_ENG_TYPE_INT64, "socket-buffers", 1, (void *)out, 0);
}

int policy_eng_check_process_memory_resource_socket_buffers_limit(struct proc *p, int64_t value)
{
	return policy_eng_check_resource_limits(p, "/process/memory", (int)POLICY_ENG_TYPE_INT64, "socket-buffers", value, 0);
}

int policy_eng_get_process_memory_resource_resident_set_size_limit_low_value(struct proc *p, int64_t *out)
{
	return policy_eng_get_resource_limit_values(p, "/process/memory", (int)POLICY_ENG_TYPE_INT64, "resident-set-size", 0, (void *)out, 0);
}

int policy_eng_get_process_memory_resource_resident_set_size_limit_high_value(struct proc *p, int64_t *out)
{
	return policy_eng_get_resource_limit_values(p, "/process/memory", (int)POLICY_ENG_TYPE_INT64, "resident-set-size", 1, (void *)out, 0);
}

int policy_eng_check_process_memory_resource_resident_set_size_limit(struct proc *p, int64_t value)
{
	return policy_eng_check_resource_limits(p, "/process/memory", (int)POLICY_ENG_TYPE_INT64, "resident-set-size", value, 0);
}

int policy_eng_get_process_memory_resource_locked_in_limit_low_value(struct proc *p, int64_t *out)
{
	return policy_eng_get_resource_limit_values(p, "/process/memory", (int)POLICY_ENG_TYPE_INT64, "locked-in", 0, (void *)out, 0);
}

int policy_eng_get_process_memory_resource_locked_in_limit_high_value(struct proc *p, int64_t *out)
{
	return policy_eng_get_resource_limit_values(p, "/process/memory", (int)POLICY_ENG_TYPE_INT64, "locked-in", 1, (void *)out, 0);
}

int policy_eng_check_process_memory_resource_locked_in_limit(struct proc *p, int64_t value)
{
	return policy_eng_check_resource_limits(p, "/process/memory", (int)POLICY_ENG_TYPE_INT64, "locked-in", value, 0);
}

int policy_eng_get_process_memory_resource_data_size_limit_low_value(struct proc *p, int64_t *out)
{
	return policy_eng_get_resource_limit_values(p, "/process/memory", (int)POLICY_ENG_TYPE_INT64, "data-size", 0, (void *)out, 0);
}

int policy_eng_get_process_memory_resource_data_size_limit_high_value(struct proc *p, int64_t *out)
{
	return policy_eng_get_resource_limit_values(p, "/process/memory", (int)POLICY_ENG_TYPE_INT64, "data-size", 1, (void *)out, 0);
}

int policy_eng_check_process_memory_resource_data_size_limit(struct proc *p, int64_t value)
{
	return policy_eng_check_resource_limits(p, "/process/memory", (int)POLICY_ENG_TYPE_INT64, "data-size", value, 0);
}

int policy_eng_get_process_file_resource_core_size_limit_low_value(struct proc *p, int64_t *out)
{
	return policy_eng_get_resource_limit_values(p, "/process/file", (int)POLICY_ENG_TYPE_INT64, "core-size", 0, (void *)out, 0);
}

int policy_eng_get_process_file_resource_core_size_limit_high_value(struct proc *p, int64_t *out)
{
	return policy_eng_get_resource_limit_values(p, "/process/file", (int)POLICY_ENG_TYPE_INT64, "core-size", 1, (void *)out, 0);
}

int policy_eng_check_process_file_resource_core_size_limit(struct proc *p, int64_t value)
{
	return policy_eng_check_resource_limits(p, "/process/file", (int)POLICY_ENG_TYPE_INT64, "core-size", value, 0);
}

int policy_eng_get_process_file_resource_open_limit_low_value(struct proc *p, int64_t *out)
{
	return policy_eng_get_resource_limit_values(p, "/process/file", (int)POLICY_ENG_TYPE_INT64, "open", 0, (void *)out, 0);
}

int policy_eng_get_process_file_resource_open_limit_high_value(struct proc *p, int64_t *out)
{
	return policy_eng_get_resource_limit_values(p, "/process/file", (int)POLICY_ENG_TYPE_INT64, "open", 1, (void *)out, 0);
}

int policy_eng_check_process_file_resource_open_limit(struct proc *p, int64_t value)
{
	return policy_eng_check_resource_limits(p, "/process/file", (int)POLICY_ENG_TYPE_INT64, "open", value, 0);
}

int policy_eng_get_process_file_resource_size_limit_low_value(struct proc *p, int64_t *out)
{
	return policy_eng_get_resource_limit_values(p, "/process/file", (int)POLICY_ENG_TYPE_INT64, "size", 0, (void *)out, 0);
}

int policy_eng_get_process_file_resource_size_limit_high_value(struct proc *p, int64_t *out)
{
	return policy_eng_get_resource_limit_values(p, "/process/file", (int)POLICY_ENG_TYPE_INT64, "size", 1, (void *)out, 0);
}

int policy_eng_check_process_file_resource_size_limit(struct proc *p, int64_t value)
{
	return policy_eng_check_resource_limits(p, "/process/file", (int)POLICY_ENG_TYPE_INT64, "size", value, 0);
}

int policy_eng_get_bind_low_ports_capability_port_limit_low_value(struct proc *p, int32_t *out)
{
	// Looks in the capability list, not the resource list. Without "bind-low-ports" or its "port"
	// limit the answer is ENOENT.
	return policy_eng_get_capability_limit_values(p, "bind-low-ports", (int)POLICY_ENG_TYPE_INT32, "port", 0, (void *)out, 0);
}

int policy_eng_get_bind_low_ports_capability_port_limit_high_value(struct proc *p, int32_t *out)
{
	return policy_eng_get_capability_limit_values(p, "bind-low-ports", (int)POLICY_ENG_TYPE_INT32, "port", 1, (void *)out, 0);
}

int policy_eng_check_bind_low_ports_capability_port_limit(struct proc *p, int32_t value)
{
	return policy_eng_check_capability_limits(p, "bind-low-ports", (int)POLICY_ENG_TYPE_INT32, "port", value, 0);
}

namespace {

typedef int (*limit_getter)(struct proc *, int64_t *);
// Indexed by the RLIMIT_ number, so the order must follow those constants. The first is null
// because CPU time is handled on its own in policy_eng_enforce_resource_limit; the other null is
// the process count, which no policy limit sets. Only upper bounds are used, as an rlimit is a
// ceiling.
const limit_getter policy_eng_resource_limit_get[RLIM_NLIMITS] = {
	nullptr,
	policy_eng_get_process_file_resource_size_limit_high_value,
	policy_eng_get_process_memory_resource_data_size_limit_high_value,
	policy_eng_get_process_memory_resource_stack_size_limit_high_value,
	policy_eng_get_process_file_resource_core_size_limit_high_value,
	policy_eng_get_process_memory_resource_resident_set_size_limit_high_value,
	policy_eng_get_process_memory_resource_locked_in_limit_high_value,
	nullptr,
	policy_eng_get_process_file_resource_open_limit_high_value,
	policy_eng_get_process_memory_resource_socket_buffers_limit_high_value,
	policy_eng_get_process_memory_resource_virtual_process_size_limit_high_value,
};

} // namespace

// Carries the policy's upper bounds over to the process. A limit the policy does not name gives
// ENOENT and is passed over, but other errors stop the work, among them EOPNOTSUPP for a process
// that is not enforced. Limits set before a failure stay set.
int policy_eng_enforce_resource_limit(struct thread *td)
{
	struct proc *p = td->td_proc;
	int64_t t;
	int error = policy_eng_get_process_cpu_resource_time_limit_high_value(p, &t);
	if (error == 0) {
		mtx_lock_spin(&sched_lock);
		// The policy can only shorten the CPU limit. If 60 is in force, a policy value of 100
		// changes nothing and 30 replaces it.
		if (t < p->p_cpulimit)
			p->p_cpulimit = t;
		mtx_unlock_spin(&sched_lock);
	} else if (error != ENOENT)
		return error;
	int32_t prio;
	error = policy_eng_get_process_cpu_resource_priority_limit_high_value(p, &prio);
	if (error == 0) {
		mtx_lock_spin(&sched_lock);
		// The bound is a ceiling on the nice value: with a limit of 5, nice 10 becomes 5 and nice
		// 0 stays.
		if (prio < p->p_nice)
			sched_nice(p, prio);
		mtx_unlock_spin(&sched_lock);
	} else if (error != ENOENT)
		return error;
	for (u_int i = 0; i < RLIM_NLIMITS; i++) {
		if (policy_eng_resource_limit_get[i] == nullptr)
			continue;
		int64_t v;
		error = policy_eng_resource_limit_get[i](p, &v);
		if (error == ENOENT)
			continue;
		if (error != 0)
			return error;
		// The soft and the hard limit both get the policy's value, so no room is left between
		// them.
		struct rlimit rl = {v, v};
		if ((error = kern_setrlimit(td, i, &rl)) != 0)
			return error;
	}
	return 0;
}

namespace {

// Resource and capability values pass through their converters from here on, which the lookups
// rely on. The table of operations is published last, when the ids it depends on are set.
void policy_eng_init(void *)
{
	capability_assoc = fileassoc_register("capability", nullptr, policy_eng_add_capabilities);
	resource_assoc = fileassoc_register("resource", nullptr, policy_eng_add_resources);
	role_assoc = fileassoc_register("role", nullptr, nullptr);
	namespace_assoc = fileassoc_register("namespace", nullptr, nullptr);
	policy_eng = &policy_eng_table_ops;
}

} // namespace

SYSINIT(policy_eng, SI_SUB_CONFIGURE_POST, SI_ORDER_ANY - 2, policy_eng_init, nullptr);
