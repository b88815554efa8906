// The filter interpreter: one sanitized program run over one packet's key,
// with its counters, policers, alerts and the packet log. No bounds checks
// here: the sanitizer made them when the image was installed.
#include "sys/net/dfw/dfw.h"

#include "sys/net/if/if.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/ratelimit.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

MALLOC_DECLARE(M_IPFW);

struct dfw_log_entry dfw_log_entries[DFW_LOG_ENTRIES];
int dfw_log_last_entry, dfw_log_n_entries;

namespace {

constexpr int MAX_CONTINUATIONS = 256;
constexpr int STACK_DEPTH = 32;

struct ratelimit_state alert_limit = { 0, 0, 0, 10000, 1, 0, 0, 0 };

const uint8_t exempt_types[] = { 29, 30, 37, 67, 68, 79, 97, 104, 107, 108, 116, 126, 129, 132, 141, 142, 153, 160,
	162, 163, 164, 184, 187, 190, 192, 204 };

struct ifd_t *ingress_device(struct iff_t *iff)
{
	return iff != nullptr && iff->iff_ifl != nullptr ? iff->iff_ifl->ifl_dev : nullptr;
}

// The forwarding engine applied this action in hardware already.
bool exempt(struct iff_t *iff, const struct dpa *a)
{
	if (iff == nullptr || (a->dpa_flags & DPA_ACTIVITY) || a->dpa_kind == DPA_DISCARD || !dfw_hw_has_firewall())
		return false;
	struct ifd_t *d = ingress_device(iff);
	if (d == nullptr)
		return false;
	uint8_t type = d->ifd_media.ifm_type;
	if ((d->ifd_devflags & 0x100) && type == 0)
		return false;
	if (d->ifd_media.ifm_fpc_slot != 0xff)
		return true;
	for (uint8_t t : exempt_types)
		if (t == type)
			return true;
	return false;
}

uint32_t key32(const uint8_t *key, uint32_t at) { return be32dec(key + at); }

// The key's 32-bit word at an offset as it lies in memory, and a number as
// such a word holds it.
inline uint32_t key_word(const uint8_t *key, uint32_t at)
{
	uint32_t w;
	__builtin_memcpy(&w, key + at, 4);   // one load: the kernel is built without builtins
	return w;
}

uint32_t as_key_word(uint32_t v)
{
	uint8_t b[4];
	be32enc(b, v);
	return key_word(b, 0);
}

// The words the terms of a scan's first rows fetch for fields f: each
// row's compares up to the one that differs.
uint32_t rows_words(const struct dfw_scan &sc, const uint32_t *f, uint32_t rows)
{
	uint32_t words = 0;
	const uint32_t *v = sc.vals;
	for (uint32_t i = 0; i < rows; i++, v += sc.nfields) {
		words += sc.words[0];
		for (uint32_t j = 1; j < sc.nfields && f[j - 1] == v[j - 1]; j++)
			words += sc.words[j];
	}
	return words;
}

// Fields, or a row of them, two to a 64-bit word in the order they lie.
inline uint64_t field_pair(uint32_t first, uint32_t second)
{
	uint32_t two[2] = { first, second };
	uint64_t w;
	__builtin_memcpy(&w, two, 8);
	return w;
}

inline uint64_t row_pair(const uint32_t *v)
{
	uint64_t w;
	__builtin_memcpy(&w, v, 8);
	return w;
}

// Whether a row of K fields holds the fields f, x and y the first four of
// them as pairs: one compare for two fields.
template <uint32_t K>
inline __attribute__((always_inline)) bool row_holds(const uint32_t *v, const uint32_t *f, uint64_t x, uint64_t y)
{
	if constexpr (K == 1)
		return v[0] == f[0];
	uint64_t d = row_pair(v) ^ x;
	if constexpr (K == 3)
		d |= v[2] ^ f[2];
	if constexpr (K == 4)
		d |= row_pair(v + 2) ^ y;
	return d == 0;
}

// A scan where no row holds the fields f: the words every row's compares
// fetch, and the offset of the last compare the last row's made.
struct scan_miss_out {
	uint32_t words, p;
};
[[gnu::noinline]] scan_miss_out scan_miss(const struct dfw_scan &sc, const uint32_t *f)
{
	const uint32_t *v = sc.vals + (size_t)(sc.nrows - 1) * sc.nfields;
	uint32_t j = 0;
	while (j + 1 < sc.nfields && f[j] == v[j])
		j++;
	return { rows_words(sc, f, sc.nrows), sc.off[j] };
}

// The first row of a scan of K fields that holds the key's fields (read
// into f), else the number of rows. Two rows a branch.
template <uint32_t K>
inline __attribute__((always_inline)) uint32_t find_row(const struct dfw_scan &sc, const uint8_t *key, uint32_t *f)
{
	for (uint32_t j = 0; j < K; j++)
		f[j] = key_word(key, sc.off[j]) & sc.a[j];
	// the pairs made from the fields' values, not loaded from f: a load
	// over two stores waits for both to reach memory
	uint64_t x = K >= 2 ? field_pair(f[0], f[1]) : 0, y = K == 4 ? field_pair(f[2], f[3]) : 0;
	const uint32_t *v = sc.vals;
	uint32_t n = sc.nrows, i = 0;
	for (; i + 1 < n; i += 2, v += 2 * K) {
		bool h0 = row_holds<K>(v, f, x, y), h1 = row_holds<K>(v + K, f, x, y);
		if (h0 | h1)
			return i + !h0;
	}
	if (i < n && row_holds<K>(v, f, x, y))
		return i;
	return n;
}

// A scan of K fields from the key: the entry of the first row that holds
// them, its words (found when the filter was installed) added to
// *fetched; else end, with every row's words up to the compare that
// differs. *p the offset of the last compare the terms' words would have
// made.
template <uint32_t K>
inline __attribute__((always_inline)) uint32_t scan_rows(const struct dfw_scan &sc, const uint8_t *key,
    uint32_t *fetched, uint32_t *p, uint32_t end)
{
	uint32_t f[K];
	uint32_t i = find_row<K>(sc, key, f);
	if (i == sc.nrows) {
		scan_miss_out m = scan_miss(sc, f);
		*fetched += m.words;
		*p = m.p;
		return end;
	}
	*fetched += sc.words_at[i];
	*p = sc.off[K - 1];
	return sc.succ[i];
}

inline __attribute__((always_inline)) uint32_t scan(const struct dfw_scan &sc, const uint8_t *key,
    uint32_t *fetched, uint32_t *p, uint32_t end)
{
	switch (sc.nfields) {
	case 1: return scan_rows<1>(sc, key, fetched, p, end);
	case 2: return scan_rows<2>(sc, key, fetched, p, end);
	case 3: return scan_rows<3>(sc, key, fetched, p, end);
	default: return scan_rows<4>(sc, key, fetched, p, end);
	}
}

enum tree_end { TREE_NONE, TREE_RESULT };

// A tree lookup from the tree instruction at ti with data offset p; on a
// result its word index in *res.
tree_end tree_lookup(const struct dfw_word *t, const uint8_t *key, uint32_t ti, uint32_t p, uint32_t *res,
    uint32_t *fetched)
{
	uint32_t w = t[ti].v;
	uint32_t b = (w >> 10) & 0x1ff, k = (w >> 19) & 3, a = ti + 1 + (w >> 21);
	if (b == DFW_NO_NODE)
		return TREE_NONE;
	struct {
		uint32_t a, b;
	} stack[STACK_DEPTH];
	int sp = 0;
	uint32_t leaf, plen;
	for (;;) {
		if (k == 2) {
			leaf = a;
			plen = b;
			break;
		}
		// a deeper run of prefixed nodes than the stack holds keeps its
		// outermost ones
		if (k == 1 && sp < STACK_DEPTH)
			stack[sp++] = { a, b };
		uint32_t kw = key32(key, p + 4 * (b / 32));
		uint32_t bit = (kw >> (31 - b % 32)) & 1, idx = bit;
		if (k == 3)
			idx = 2 * bit + (b % 32 == 31 ? 0 : (kw >> (30 - b % 32)) & 1);
		uint32_t c = t[a + idx].v;
		(*fetched)++;
		if ((c & 0x1ff) == DFW_NO_NODE) {
			if (sp == 0)
				return TREE_NONE;
			sp--;
			leaf = stack[sp].a + 2;
			plen = stack[sp].b;
			break;
		}
		k = (c >> 9) & 3;
		b = c & 0x1ff;
		a = a + idx + 1 + (c >> 11);
	}
	uint32_t np = (plen + 31) / 32, d = UINT32_MAX;
	for (uint32_t j = 0; j < np; j++) {
		uint32_t x = key32(key, p + 4 * j) ^ t[leaf + 1 + j].v;
		if (x != 0) {
			d = 32 * j + (uint32_t)__builtin_clz(x);
			break;
		}
	}
	if (plen == 0 || d >= plen) {
		*res = leaf;
		return TREE_RESULT;
	}
	while (sp > 0 && stack[sp - 1].b > d)
		sp--;
	if (sp == 0)
		return TREE_NONE;
	*res = stack[sp - 1].a + 2;
	return TREE_RESULT;
}

// A tree instruction at at: false to go on at *pos with data offset *p
// (no result, or a jump), true for a terminal result word in *w.
bool tree_step(const struct dfw_word *t, const uint8_t *key, uint32_t at, uint32_t *pos, uint32_t *p, uint32_t *w,
    uint32_t *fetched)
{
	uint32_t res;
	if (tree_lookup(t, key, at, *p, &res, fetched) == TREE_NONE)
		return false;
	uint32_t rw = t[res].v;
	(*fetched)++;
	if ((rw & 15) == 0) {
		*p = (rw >> 4) & 63;
		*pos = res + 1 + (rw >> 10);
		return false;
	}
	if ((rw & 15) == DFW_RESULT_NONE)
		return false;
	*w = rw;
	return true;
}

bool test_unmasked(uint32_t mode, uint32_t v, uint32_t imm)
{
	switch (mode) {
	case 0: return v == imm;
	case 1: return v > imm;
	case 2: return (v & imm) != 0;
	default: return (v & imm) == imm;
	}
}

bool test_masked(uint32_t mode, uint32_t v, uint32_t mask, uint32_t imm)
{
	switch (mode) {
	case 0: return (v & ~mask) == imm;
	case 1: return (v & ~mask) > imm;
	case 2: return ((v ^ mask) & imm) != 0;
	default: return ((v ^ mask) & imm) == imm;
	}
}

// One compare word at pos of the reference run: whether it held as its
// sense bit asks (a jump), its extra words and skip, and the data offset.
struct compare {
	uint32_t v, imm, mask, skip, extra, off;
	bool uses_p;
};

compare compare_of(const struct dfw_word *t, uint32_t pos, uint32_t w)
{
	compare c = {};
	uint32_t wc = w & 7;
	c.off = (w >> 6) & 63;
	if (wc == 1) {
		c.imm = w >> 24;
		c.skip = (w >> 12) & 0xfff;
	} else if (wc == 7) {
		c.imm = t[pos].v;
		c.mask = t[pos + 1].v;
		c.skip = w >> 12;
		c.extra = 2;
	} else if (wc == 3) {
		c.imm = t[pos].v;
		c.skip = w >> 12;
		c.extra = 1;
	} else if (wc == 6) {
		c.imm = t[pos].v >> 16;
		c.mask = t[pos].v & 0xffff;
		c.skip = w >> 12;
		c.extra = 1;
	} else if (wc == 2) {
		c.imm = w >> 16;
		c.skip = (w >> 6) & 0x3ff;
		c.uses_p = true;
	} else {
		c.mask = (w >> 16) & 0xff;
		c.imm = w >> 24;
		c.skip = (w >> 6) & 0x3ff;
		c.uses_p = true;
	}
	return c;
}

// The key width a compare class reads.
uint32_t compare_width(uint32_t wc) { return wc == 1 || wc == 5 ? 1 : wc == 2 || wc == 6 ? 2 : 4; }

// The terminal a run ends on, or a next-term action it goes on from; the
// same for both runs.
struct run {
	struct dph *h;
	const struct dfw_sections *s;
	uint32_t index;
	int summary_len;
	const uint8_t *summary;
	bool log;
	bool exemption_on;
	bool have_speed;
	uint64_t speed;
	int continuations;
	uint32_t len;
};

void log_if(const struct run &r, uint8_t action, uint8_t code)
{
	if (r.log)
		dfw_log(r.index, r.summary_len, r.summary, r.h->dph_proto, action, code);
}

// What an action that is not exempt writes: its counter, then its mark,
// class and DSCP (each output only where the caller asks for it).
inline __attribute__((always_inline)) void count(const struct run &r, const struct dpa *a)
{
	if (a->dpa_flags & DPA_COUNT) {
		struct dpc *c = &r.s->counters[a->dpa_counter];
		c->dpc_packets++;
		c->dpc_bytes += r.len;
	}
}

inline __attribute__((always_inline)) void marks(const struct dpa *a, int *mark, struct dfw_flag_out *cls,
    struct dfw_flag_out *dscp)
{
	// read before the first store: an output may alias the action
	uint32_t flags = a->dpa_flags;
	uint8_t flags2 = a->dpa_flags2, cv = a->dpa_class, dv = a->dpa_dscp;
	if (mark != nullptr)
		*mark = (flags & DPA_MARK) ? 1 : 0;
	if (cls != nullptr && (flags2 & DPA_F2_CLASS)) {
		cls->set = 1;
		cls->value = cv >> 4;
	}
	if (dscp != nullptr && (flags & DPA_SET_DSCP)) {
		dscp->set = 1;
		dscp->value = dv;
	}
}

// An action the decoded program's terminals take without the rest of
// terminal(): no policer, log, alert or activity, and no next term or
// routing instance.
bool plain_action(const struct dpa *a)
{
	return !(a->dpa_flags & (DPA_POLICE | DPA_LOG | DPA_ALERT | DPA_ACTIVITY)) && a->dpa_kind != DPA_NEXT_TERM &&
	    a->dpa_kind != DPA_ROUTING_INSTANCE;
}

// What a plain terminal of the action writes, as marks() and count()
// write it.
void plain_of(const struct dfw_sections &s, const struct dpa *a, struct dfw_plain *t)
{
	t->plain = plain_action(a);
	t->kind = a->dpa_kind;
	t->code = a->dpa_code;
	t->counter = (a->dpa_flags & DPA_COUNT) && a->dpa_counter < s.ncounters ? &s.counters[a->dpa_counter] : nullptr;
	t->mark = (a->dpa_flags & DPA_MARK) ? 1 : 0;
	t->set_class = (a->dpa_flags2 & DPA_F2_CLASS) != 0;
	t->class_value = a->dpa_class >> 4;
	t->set_dscp = (a->dpa_flags & DPA_SET_DSCP) != 0;
	t->dscp = a->dpa_dscp;
}

// terminal() for a plain action (of index act), the run not logging.
inline __attribute__((always_inline)) uint8_t plain_terminal(const struct dfw_prog &prog, uint32_t act,
    uint32_t fetched, const struct dfw_summary *summary, bool exemption_on, uint8_t *code, struct iff_t *iff,
    int *mark, struct dfw_flag_out *cls, struct dfw_flag_out *dscp)
{
	// a copy: each store below may alias the table for the compiler
	const struct dfw_plain t = prog.plains[act];
	// apart from the terminals' count: the two as one vector add take
	// more instructions than two adds
	dfw_stats[DFWS_WORDS] += fetched;
	if (__builtin_expect(!(exemption_on && iff != nullptr), 1) || !exempt(iff, &prog.s.actions[act])) {
		if (t.counter != nullptr) {
			uint32_t len = be16dec(reinterpret_cast<const uint8_t *>(summary) + 4);
			t.counter->dpc_packets++;
			t.counter->dpc_bytes += len;
		}
		if (mark != nullptr)
			*mark = t.mark;
		if (cls != nullptr && t.set_class) {
			cls->set = 1;
			cls->value = t.class_value;
		}
		if (dscp != nullptr && t.set_dscp) {
			dscp->set = 1;
			dscp->value = t.dscp;
		}
	}
	*code = t.code;
	dfw_stats[DFWS_TERMINALS]++;
	if (t.kind <= DPA_ROUTING_INSTANCE)
		dfw_stats[t.kind]++;
	return t.kind;
}

// terminal() for a discard word, the run not logging.
inline __attribute__((always_inline)) uint8_t discard_terminal(uint32_t fetched, uint8_t *code)
{
	dfw_stats[DFWS_WORDS] += fetched;
	dfw_stats[DFWS_TERMINALS]++;
	dfw_stats[DFWS_DISCARD_TERM]++;
	*code = 0;
	return DFW_V_DISCARD;
}

// One equality entry at pos (a pair of them in a DOP_AND_* entry): the
// entry after it, the words it fetched added, p the offset it read last.
inline __attribute__((always_inline)) uint32_t equality_step(const struct dfw_op *ops, uint32_t pos,
    const uint8_t *key, uint32_t *fetched, uint32_t *p)
{
	const struct dfw_op &o = ops[pos];
	*fetched += o.words;
	bool eq = (key_word(key, o.off) & o.a) == o.b;
	uint32_t step = 1;
	*p = o.off;
	if (o.kind >= DOP_AND_NE) {
		const struct dfw_op &o2 = ops[pos + 1];
		bool eq2 = (key_word(key, o2.off) & o2.a) == o2.b;
		// the second compare's word is fetched only when the first holds
		*fetched += eq ? o2.words : 0;
		*p = eq ? o2.off : *p;
		eq = eq & eq2;
		step = 2;
	}
	// a branch, not a select: the next fetch then waits on no compare
	return eq == (o.kind & 1) ? o.jump : pos + step;
}

// The terminal word w after fetched words: the verdict, or -1 to go on at
// *pos with data offset 0 (a next-term action).
inline __attribute__((always_inline)) int terminal(struct run &r, uint32_t w, uint32_t fetched, uint32_t *pos,
    const struct dfw_summary *summary, dfw_police_fn police, dfw_alert_fn alert, dfw_activity_fn activity,
    uint8_t *code, struct iff_t *iff, struct dfw_ri_out *ri, int is_output, int *mark, struct dfw_flag_out *cls,
    struct dfw_flag_out *dscp)
{
	dfw_stats[DFWS_TERMINALS]++;
	dfw_stats[DFWS_WORDS] += fetched;
	if ((w & 15) == DFW_TERM_DISCARD) {
		dfw_stats[DFWS_DISCARD_TERM]++;
		log_if(r, DFW_V_DISCARD, 0);
		return DFW_V_DISCARD;
	}
	struct dpa *a = &r.s->actions[w >> 10];
	bool ex = r.exemption_on && iff != nullptr && exempt(iff, a);
	do {
		if (a->dpa_flags & DPA_POLICE) {
			const struct dpp *pp = &r.s->policers[a->dpa_policer];
			if (pp->dpp_nodiscard && ex)
				break;
			// the filter's own states, looked up only when a policer runs
			const struct dfw_filter *f = dfw_policer_is_shared(pp) ? nullptr : dfw_filter_lookup(r.index);
			struct dps *st = dfw_policer_is_shared(pp) ? dfw_get_shared_policer_state(pp)
								  : (f != nullptr && f->image == r.h && f->dps != nullptr
									  ? &f->dps[a->dpa_policer] : nullptr);
			if (!r.have_speed) {
				struct ifd_t *d = ingress_device(iff);
				r.speed = d != nullptr ? d->ifd_media.ifm_speed : 0;
				r.have_speed = true;
			}
			if (st != nullptr && police != nullptr) {
				int oop = police(pp, st, summary, r.speed);
				if (oop && !pp->dpp_nodiscard && !(pp->dpp_flags & DPP_F_NEVER_DISCARD)) {
					dfw_stats[DFWS_POLICER_DISCARD]++;
					log_if(r, DFW_V_POLICED, 0);
					return DFW_V_POLICED;
				}
				if (r.h->dph_proto == DPH_PROTO_INET || r.h->dph_proto == DPH_PROTO_INET6) {
					st->dps_passed_packets++;
					st->dps_passed_bytes += r.len;
				}
			}
		}
		if (is_output)
			r.exemption_on = false;
		else if (ex)
			break;
		count(r, a);
		if ((a->dpa_flags & DPA_ACTIVITY) && activity != nullptr)
			activity(summary, iff != nullptr ? iff->iff_ifl : nullptr);
		marks(a, mark, cls, dscp);
		if (a->dpa_flags & DPA_LOG)
			r.log = true;
		if ((a->dpa_flags & DPA_ALERT) && alert != nullptr && qzv_ratelimit_throttle_allows(&alert_limit))
			alert(summary, a->dpa_kind);
	} while (false);
	*code = a->dpa_code;
	if (a->dpa_kind <= DPA_ROUTING_INSTANCE)
		dfw_stats[a->dpa_kind]++;
	if (a->dpa_kind == DPA_NEXT_TERM) {
		if (++r.continuations > MAX_CONTINUATIONS) {
			dfw_stats[DFWS_WTREE_SECTION_LOOP]++;
			log_if(r, DFW_V_ACCEPT, 0);
			return DFW_V_ACCEPT;
		}
		*pos = a->dpa_next;
		return -1;
	}
	if (a->dpa_kind == DPA_ROUTING_INSTANCE) {
		const struct dpr *e = &r.s->ris[a->dpa_ri];
		uint32_t ref;
		memcpy(&ref, e->dpr_ref, 4);
		if (e->dpr_kind == DPR_KIND_INSTANCE && ref == 0) {
			log_if(r, DFW_V_ACCEPT, 0);
			return DFW_V_ACCEPT;
		}
		if (ri != nullptr) {
			ri->kind = e->dpr_kind;
			ri->ref = e->dpr_ref;
		}
	}
	log_if(r, a->dpa_kind, a->dpa_code);
	return a->dpa_kind;
}

// How a walk over decoded entries ended: at a plain terminal's entry (at
// pos), at a terminal word (w), or at the entry of no instruction.
enum walk_end { WALK_PLAIN, WALK_WORD, WALK_BAD };

// The decoded entries from pos up to a terminal, with the words fetched
// and the offset p the last instruction set.
inline __attribute__((always_inline)) walk_end walk(const struct dfw_prog *prog, const uint8_t *key, uint32_t &pos,
    uint32_t &p, uint32_t &fetched, uint32_t &w)
{
	const struct dfw_op *ops = prog->ops;
	for (;;) {
		const struct dfw_op &o = ops[pos];
		if (__builtin_expect(o.kind <= DOP_AND_EQ, 1)) {
			pos = equality_step(ops, pos, key, &fetched, &p);
			continue;
		}
		// a scan fetches no word of its own
		if (o.kind == DOP_SCAN) {
			pos = scan(prog->scans[o.b], key, &fetched, &p, o.jump);
			continue;
		}
		fetched += o.words;
		if (o.kind == DOP_TERM) {
			if (__builtin_expect(o.tt != 0, 1))
				return WALK_PLAIN;
			w = o.a;
			return WALK_WORD;
		}
		switch (o.kind) {
		case DOP_GOTO:
			pos = o.jump;
			continue;
		case DOP_CMP:
		case DOP_CMPP: {
			if (o.kind == DOP_CMP)
				p = o.off;
			uint32_t x = be32dec(key + p) & o.a;
			pos = (o.tt & (1u << ((x != o.b) + (x < o.b)))) != 0 ? o.jump : pos + 1;
			continue;
		}
		case DOP_JUMP:
			p = o.off;
			pos = o.jump;
			continue;
		case DOP_TREE: {
			// copies: the walk's own stay in registers
			uint32_t tpos = UINT32_MAX, tp = o.off, tf = fetched, tw = 0;
			bool end = tree_step(prog->s.text, key, o.b, &tpos, &tp, &tw, &tf);
			pos = tpos == UINT32_MAX ? o.jump : tpos < prog->s.ntext ? prog->index_of[tpos] : prog->bad;
			p = tp;
			fetched = tf;
			if (!end)
				continue;
			w = tw;
			return WALK_WORD;
		}
		default:
			// the decoder found no instruction here, and a sanitized
			// program cannot come here
			return WALK_BAD;
		}
	}
}

// One run over a program: from its words (the reference), or over its
// decoded entries from the terminal word w0 a walk ended at, fetched words
// after the last terminal; both go through the same terminals.
template <bool Decoded>
inline __attribute__((always_inline)) uint8_t match(const struct dfw_prog *prog, uint32_t index, struct dph *image,
    const uint8_t *key, int summary_len, const struct dfw_summary *summary, dfw_police_fn police, dfw_alert_fn alert,
    dfw_activity_fn activity, uint8_t *code, struct iff_t *iff, struct dfw_ri_out *ri, int is_output, int *mark,
    struct dfw_flag_out *cls, struct dfw_flag_out *dscp, uint32_t w0, uint32_t fetched)
{
	struct dfw_sections local;
	struct run r;
	r.h = image;
	if constexpr (Decoded) {
		r.s = &prog->s;
	} else {
		dfw_sections_of(image, &local);
		r.s = &local;
	}
	r.index = index;
	r.summary_len = summary_len;
	r.summary = reinterpret_cast<const uint8_t *>(summary);
	r.log = false;
	r.exemption_on = !is_output;
	r.have_speed = false;
	r.speed = 0;
	r.continuations = 0;
	r.len = be16dec(r.summary + 4);
	const struct dfw_word *t = r.s->text;
	uint32_t pos = 0, p = 0;
	bool pending = Decoded;
	*code = 0;
	for (;;) {
		uint32_t w;
		if constexpr (Decoded) {
			if (pending) {
				w = w0;
				pending = false;
			} else {
				walk_end e = walk(prog, key, pos, p, fetched, w);
				if (e == WALK_BAD) {
					*code = DFW_CODE_FAULT;
					return DFW_V_ACCEPT;
				}
				if (e == WALK_PLAIN) {
					const struct dfw_op &o = prog->ops[pos];
					if (!r.log)
						return plain_terminal(*prog, o.b, fetched, summary, r.exemption_on, code, iff,
						    mark, cls, dscp);
					w = o.a;
				}
			}
		} else {
			w = t[pos].v;
			uint32_t at = pos;
			fetched++;
			pos++;
			uint32_t wc = w & 7;
			if (wc != 0 && wc != 4) {
				compare c = compare_of(t, pos, w);
				if (!c.uses_p)
					p = c.off;
				uint32_t width = compare_width(wc);
				uint32_t v = width == 1 ? key[p] : width == 2 ? be16dec(key + p) : be32dec(key + p);
				pos += c.extra;
				fetched += c.extra;
				uint32_t mode = (w >> 3) & 3;
				bool hold = wc >= 5 ? test_masked(mode, v, c.mask, c.imm) : test_unmasked(mode, v, c.imm);
				if (__builtin_expect(hold == (((w >> 5) & 1) != 0), 1))
					pos += c.skip;
				continue;
			}
			if (wc == 0 && !(w & 8)) {
				p = (w >> 4) & 63;
				pos += w >> 10;
				continue;
			}
			if (wc == 4 && (w & 8)) {
				p = (w >> 4) & 63;
				pos = at + 1;
				if (!tree_step(t, key, at, &pos, &p, &w, &fetched))
					continue;
			}
		}
		int v = terminal(r, w, fetched, &pos, summary, police, alert, activity, code, iff, ri, is_output, mark,
		    cls, dscp);
		if (v >= 0)
			return (uint8_t)v;
		if constexpr (Decoded)
			pos = pos < prog->s.ntext ? prog->index_of[pos] : prog->bad;
		p = 0;
		fetched = 0;
	}
}

// A decoded run from a terminal that is not plain on, with the run record
// the policers, the log and next terms need.
[[gnu::noinline]] uint8_t match_decoded_from(const struct dfw_prog *prog, uint32_t index, struct dph *image,
    const uint8_t *key, int summary_len, const struct dfw_summary *summary, dfw_police_fn police, dfw_alert_fn alert,
    dfw_activity_fn activity, uint8_t *code, struct iff_t *iff, struct dfw_ri_out *ri, int is_output, int *mark,
    struct dfw_flag_out *cls, struct dfw_flag_out *dscp, uint32_t w, uint32_t fetched)
{
	return match<true>(prog, index, image, key, summary_len, summary, police, alert, activity, code, iff, ri,
	    is_output, mark, cls, dscp, w, fetched);
}

// A decoded run up to its first terminal, with no run record: a plain one
// ends it here, any other goes on in match_decoded_from. Inlined into its
// callers: passing the sixteen arguments on once more costs as much as a
// term.
inline __attribute__((always_inline)) uint8_t match_decoded(const struct dfw_prog *prog, uint32_t index,
    struct dph *image, const uint8_t *key, int summary_len, const struct dfw_summary *summary, dfw_police_fn police,
    dfw_alert_fn alert, dfw_activity_fn activity, uint8_t *code, struct iff_t *iff, struct dfw_ri_out *ri,
    int is_output, int *mark, struct dfw_flag_out *cls, struct dfw_flag_out *dscp)
{
	uint32_t pos = prog->start, p = 0, fetched = 0, w = 0;
	walk_end e = walk(prog, key, pos, p, fetched, w);
	if (__builtin_expect(e == WALK_PLAIN, 1))
		return plain_terminal(*prog, prog->ops[pos].b, fetched, summary, !is_output, code, iff, mark, cls, dscp);
	if (e == WALK_BAD) {
		*code = DFW_CODE_FAULT;
		return DFW_V_ACCEPT;
	}
	// a terminal word (a tree's result, or an entry not plain): a discard
	// or a plain action ends here too
	if ((w & 15) == DFW_TERM_DISCARD)
		return discard_terminal(fetched, code);
	if ((w >> 10) < prog->s.nactions && prog->plains[w >> 10].plain)
		return plain_terminal(*prog, w >> 10, fetched, summary, !is_output, code, iff, mark, cls, dscp);
	return match_decoded_from(prog, index, image, key, summary_len, summary, police, alert, activity, code, iff, ri,
	    is_output, mark, cls, dscp, w, fetched);
}

// A program that is one scan ending in plain terminals or discards: the
// row, then its end, without the walk's dispatch; as the walk runs it.
template <uint32_t K>
inline __attribute__((always_inline)) uint8_t lead_scan(const struct dfw_prog *prog, const uint8_t *key,
    const struct dfw_summary *summary, bool exemption_on, uint8_t *code, struct iff_t *iff, int *mark,
    struct dfw_flag_out *cls, struct dfw_flag_out *dscp)
{
	const struct dfw_scan &sc = *prog->lead;
	uint32_t f[K];
	uint32_t i = find_row<K>(sc, key, f);
	const struct dfw_lead_end &e = prog->lead_ends[i];
	uint32_t fetched = e.words;
	if (__builtin_expect(i == sc.nrows, 0))
		fetched += scan_miss(sc, f).words;
	if (e.act == DFW_LEAD_DISCARD)
		return discard_terminal(fetched, code);
	return plain_terminal(*prog, e.act, fetched, summary, exemption_on, code, iff, mark, cls, dscp);
}

inline __attribute__((always_inline)) uint8_t run_lead(const struct dfw_prog *prog, const uint8_t *key,
    const struct dfw_summary *summary, int is_output, uint8_t *code, struct iff_t *iff, int *mark,
    struct dfw_flag_out *cls, struct dfw_flag_out *dscp)
{
	switch (prog->lead->nfields) {
	case 1: return lead_scan<1>(prog, key, summary, !is_output, code, iff, mark, cls, dscp);
	case 2: return lead_scan<2>(prog, key, summary, !is_output, code, iff, mark, cls, dscp);
	case 3: return lead_scan<3>(prog, key, summary, !is_output, code, iff, mark, cls, dscp);
	default: return lead_scan<4>(prog, key, summary, !is_output, code, iff, mark, cls, dscp);
	}
}

// The decoded run of a program that is not such a scan: apart, so that
// the scan's callers save no registers for it.
[[gnu::noinline]] uint8_t match_decoded_rest(const struct dfw_prog *prog, uint32_t index, struct dph *image,
    const uint8_t *key, int summary_len, const struct dfw_summary *summary, dfw_police_fn police, dfw_alert_fn alert,
    dfw_activity_fn activity, uint8_t *code, struct iff_t *iff, struct dfw_ri_out *ri, int is_output, int *mark,
    struct dfw_flag_out *cls, struct dfw_flag_out *dscp)
{
	return match_decoded(prog, index, image, key, summary_len, summary, police, alert, activity, code, iff, ri,
	    is_output, mark, cls, dscp);
}

} // namespace

uint8_t dfw_match(uint32_t index, struct dph *image, int, const uint8_t *key, int summary_len,
    const struct dfw_summary *summary, dfw_police_fn police, dfw_alert_fn alert, dfw_activity_fn activity,
    uint8_t *code, struct iff_t *iff, struct dfw_ri_out *ri, int is_output, int *mark, struct dfw_flag_out *cls,
    struct dfw_flag_out *dscp)
{
	return match<false>(nullptr, index, image, key, summary_len, summary, police, alert, activity, code, iff, ri,
	    is_output, mark, cls, dscp, 0, 0);
}

uint8_t dfw_match_decoded(const struct dfw_prog *prog, uint32_t index, struct dph *image, int, const uint8_t *key,
    int summary_len, const struct dfw_summary *summary, dfw_police_fn police, dfw_alert_fn alert,
    dfw_activity_fn activity, uint8_t *code, struct iff_t *iff, struct dfw_ri_out *ri, int is_output, int *mark,
    struct dfw_flag_out *cls, struct dfw_flag_out *dscp)
{
	if (prog->lead != nullptr)
		return run_lead(prog, key, summary, is_output, code, iff, mark, cls, dscp);
	return match_decoded_rest(prog, index, image, key, summary_len, summary, police, alert, activity, code, iff, ri,
	    is_output, mark, cls, dscp);
}

uint8_t dfw_filter_match(const struct dfw_filter *f, int key_len, const uint8_t *key, int summary_len,
    const struct dfw_summary *summary, dfw_police_fn police, dfw_alert_fn alert, dfw_activity_fn activity,
    uint8_t *code, struct iff_t *iff, struct dfw_ri_out *ri, int is_output, int *mark, struct dfw_flag_out *cls,
    struct dfw_flag_out *dscp)
{
	if (__builtin_expect(f->prog == nullptr, 0))
		return dfw_match(f->index, f->image, key_len, key, summary_len, summary, police, alert, activity, code, iff,
		    ri, is_output, mark, cls, dscp);
	const struct dfw_prog *prog = f->prog;
	if (prog->lead != nullptr)
		return run_lead(prog, key, summary, is_output, code, iff, mark, cls, dscp);
	return match_decoded_rest(prog, f->index, f->image, key, summary_len, summary, police, alert, activity, code,
	    iff, ri, is_output, mark, cls, dscp);
}

namespace {

constexpr uint32_t NONE = UINT32_MAX;

// The instruction at i decoded (targets still text positions), with its
// successors in text order: fall-through (or a jump's target) and the
// compare's taken target; NONE for none. DOP_BAD for what could not be
// one: a word past the text, a target outside it, a read past the key.
void decode_at(const struct dfw_sections &s, int key_len, uint32_t i, struct dfw_op *o, uint32_t *fall,
    uint32_t *taken)
{
	const struct dfw_word *t = s.text;
	uint32_t n = s.ntext;
	*o = {};
	o->kind = DOP_BAD;
	*fall = *taken = NONE;
	uint32_t w = t[i].v, wc = w & 7;
	if (wc == 0 || wc == 4) {
		o->words = 1;
		if (wc == 0 && !(w & 8)) {
			uint64_t to = (uint64_t)i + 1 + (w >> 10);
			if (to < n) {
				o->kind = DOP_JUMP;
				o->off = (uint8_t)((w >> 4) & 63);
				*fall = (uint32_t)to;
			}
		} else if (wc == 4 && (w & 8)) {
			o->kind = DOP_TREE;
			o->off = (uint8_t)((w >> 4) & 63);
			o->b = i;
			*fall = i + 1 < n ? i + 1 : NONE;
			if (*fall == NONE)
				o->kind = DOP_BAD;
		} else if ((w & 15) == DFW_TERM_DISCARD || (w >> 10) < s.nactions) {
			o->kind = DOP_TERM;
			o->a = w;
		}
		return;
	}
	uint32_t extra = wc == 7 ? 2 : wc == 3 || wc == 6 ? 1 : 0;
	if ((uint64_t)i + 1 + extra >= n)
		return;
	compare c = compare_of(t, i + 1, w);
	uint64_t next = (uint64_t)i + 1 + extra, jump = next + c.skip;
	uint32_t width = compare_width(wc);
	if (jump >= n || (!c.uses_p && c.off + width > (uint32_t)key_len))
		return;
	uint32_t mode = (w >> 3) & 3;
	bool masked = wc >= 5;
	// every test as ((v ^ x) & a) against b, holding on a relation; x only
	// where the relation is equal or not, so that it folds into b
	uint8_t holds;
	uint32_t x = 0;
	if (mode <= 1) {
		o->a = masked ? ~c.mask : ~0u;
		o->b = c.imm;
		holds = mode == 0 ? 1 : 2;
	} else {
		x = masked ? c.mask : 0;
		o->a = c.imm;
		o->b = mode == 2 ? 0 : c.imm;
		holds = mode == 2 ? 6 : 1;
	}
	o->b ^= x & o->a;
	o->tt = ((w >> 5) & 1) ? holds : (uint8_t)(holds ^ 7);
	// the width's bits at the top of the 32-bit word read: the relations
	// of the shifted values are those of the values
	uint32_t shift = 32 - 8 * width;
	o->a <<= shift;
	o->b <<= shift;
	o->off = c.uses_p ? 0 : (uint8_t)c.off;
	o->words = (uint8_t)(1 + extra);
	o->kind = c.uses_p ? DOP_CMPP : DOP_CMP;
	*fall = (uint32_t)next;
	*taken = (uint32_t)jump;
}

struct decode_walk {
	const struct dfw_sections *s;
	uint8_t *seen;             // per word: 1 an instruction start, 2 a tree array walked
	uint32_t *todo;
	uint32_t ntodo;
};

void reach(struct decode_walk &d, uint32_t i)
{
	if (i < d.s->ntext && !(d.seen[i] & 1)) {
		d.seen[i] |= 1;
		d.todo[d.ntodo++] = i;
	}
}

// The instructions a tree at ti can go on at: the jumps of its results.
void reach_tree(struct decode_walk &d, uint32_t ti, uint32_t *stack)
{
	const struct dfw_word *t = d.s->text;
	uint32_t n = d.s->ntext, w = t[ti].v;
	if (((w >> 10) & 0x1ff) == DFW_NO_NODE)
		return;
	uint32_t sp = 0;
	uint64_t a0 = (uint64_t)ti + 1 + (w >> 21);
	if (a0 >= n)
		return;
	// an array's kind is in the word before it points to it: carried along
	auto push = [&](uint32_t a, uint32_t k) {
		if (a < n && !(d.seen[a] & 2) && sp < n) {
			d.seen[a] |= 2;
			stack[sp++] = a << 2 | k;
		}
	};
	auto result = [&](uint32_t r) {
		if (r < n && (t[r].v & 15) == 0)
			reach(d, (uint32_t)((uint64_t)r + 1 + (t[r].v >> 10) < n ? r + 1 + (t[r].v >> 10) : n));
	};
	push((uint32_t)a0, (w >> 19) & 3);
	while (sp > 0) {
		uint32_t e = stack[--sp], a = e >> 2, k = e & 3;
		if (k == 2) {
			result(a);
			continue;
		}
		uint32_t c = k == 3 ? 4 : 2;
		for (uint32_t j = 0; j < c && a + j < n; j++) {
			uint32_t cw = t[a + j].v;
			if ((cw & 0x1ff) != DFW_NO_NODE)
				push((uint32_t)((uint64_t)a + j + 1 + (cw >> 11) < n ? a + j + 1 + (cw >> 11) : n), (cw >> 9) & 3);
		}
		if (k == 1)
			result(a + 2);
	}
}

} // namespace

namespace {

// The equality compares of a term at entry s: each but the last left for
// the entry after the term when it differs, the last taken when it holds.
// Their number (0: no such term here, or more than a scan holds).
uint32_t term_at(const struct dfw_op *ops, uint32_t n, uint32_t s)
{
	uint32_t i = s;
	while (i < n && i - s < DFW_SCAN_FIELDS && ops[i].kind == DOP_CMP_NE)
		i++;
	if (i >= n || i - s >= DFW_SCAN_FIELDS || ops[i].kind != DOP_CMP_EQ)
		return 0;
	uint32_t k = i - s + 1;
	for (uint32_t j = s; j < i; j++)
		if (ops[j].jump != s + k)
			return 0;
	return k;
}

// A term of k equality compares at entry s that are all left for one
// entry when they differ, then a goto taken when they all hold: a run's
// last term, whose next is not the entry after it.
bool last_term_at(const struct dfw_op *ops, uint32_t n, uint32_t s, uint32_t k)
{
	if ((uint64_t)s + k >= n || ops[s + k].kind != DOP_GOTO)
		return false;
	for (uint32_t j = s; j < s + k; j++)
		if (ops[j].kind != DOP_CMP_NE || ops[j].jump != ops[s].jump)
			return false;
	return true;
}

bool terms_alike(const struct dfw_op *ops, uint32_t s, uint32_t t, uint32_t k)
{
	for (uint32_t j = 0; j < k; j++) {
		const struct dfw_op &x = ops[s + j], &y = ops[t + j];
		if (x.off != y.off || x.a != y.a || x.words != y.words)
			return false;
	}
	return true;
}

// Runs of two or more like terms become scans; each entry keeps its own
// compare for the runs that come to it directly. Without memory for one,
// its terms run entry by entry.
void make_scans(struct dfw_prog *prog, uint32_t n)
{
	struct dfw_op *ops = prog->ops;
	uint32_t nscans = 0;
	for (int pass = 0; pass < 2; pass++) {
		uint32_t made = 0;
		for (uint32_t s = 0; s < n;) {
			uint32_t k = term_at(ops, n, s), rows = 0, t = s;
			while (k != 0 && rows < DFW_SCAN_ROWS && term_at(ops, n, t) == k && terms_alike(ops, s, t, k)) {
				rows++;
				t += k;
			}
			bool last = k != 0 && rows < DFW_SCAN_ROWS && last_term_at(ops, n, t, k) && terms_alike(ops, s, t, k);
			if (last)
				rows++;
			if (rows < 2) {
				s++;
				continue;
			}
			if (pass == 0) {
				nscans++;
			} else if (made < nscans) {
				struct dfw_scan &sc = prog->scans[made];
				size_t bytes = (size_t)rows * (k + 2) * sizeof(uint32_t);
				sc.vals = static_cast<uint32_t *>(malloc(bytes, M_IPFW, M_NOWAIT));
				if (sc.vals != nullptr) {
					sc.succ = sc.vals + (size_t)rows * k;
					sc.words_at = sc.succ + rows;
					sc.nfields = k;
					sc.nrows = rows;
					for (uint32_t j = 0; j < k; j++) {
						sc.off[j] = ops[s + j].off;
						sc.words[j] = ops[s + j].words;
						sc.a[j] = ops[s + j].a;
					}
					for (uint32_t r = 0; r < rows; r++) {
						for (uint32_t j = 0; j < k; j++)
							sc.vals[r * k + j] = ops[s + r * k + j].b;
						sc.succ[r] = ops[s + r * k + k - 1].jump;
					}
					uint32_t end = t;
					if (last) {
						sc.succ[rows - 1] = ops[t + k].jump;
						end = ops[t].jump;
					}
					// the first row to hold holds the packet's fields: the
					// rows before it compare as far as they match its own
					uint32_t all = 0;
					for (uint32_t j = 0; j < k; j++)
						all += sc.words[j];
					for (uint32_t r = 0; r < rows; r++)
						sc.words_at[r] = rows_words(sc, sc.vals + (size_t)r * k, r) + all;
					ops[s].kind = DOP_SCAN;
					ops[s].words = 0;   // the scan counts its rows' words
					ops[s].b = made++;
					ops[s].jump = end;
				}
			}
			s = last ? t + k + 1 : t;
		}
		if (pass == 0) {
			if (nscans == 0)
				return;
			prog->scans = static_cast<struct dfw_scan *>(malloc(nscans * sizeof(struct dfw_scan), M_IPFW,
			    M_NOWAIT | M_ZERO));
			if (prog->scans == nullptr)
				return;
		} else {
			prog->nscans = made;
		}
	}
}

// A terminal entry as a lead scan's end: false when it is neither a
// plain terminal nor a discard.
bool lead_end_of(const struct dfw_prog *prog, uint32_t at, uint32_t words, struct dfw_lead_end *end)
{
	if (at >= prog->nops)
		return false;
	const struct dfw_op &o = prog->ops[at];
	if (o.kind != DOP_TERM)
		return false;
	end->words = words + o.words;
	if (o.tt != 0)
		end->act = o.b;
	else if ((o.a & 15) == DFW_TERM_DISCARD)
		end->act = DFW_LEAD_DISCARD;
	else
		return false;
	return true;
}

// A program whose first entry is a scan and whose every way on from it is
// a terminal the decoded run ends at without a run record.
void find_lead(struct dfw_prog *prog)
{
	if (prog->start >= prog->nops || prog->ops[prog->start].kind != DOP_SCAN)
		return;
	const struct dfw_op &o = prog->ops[prog->start];
	const struct dfw_scan &sc = prog->scans[o.b];
	struct dfw_lead_end *ends = static_cast<struct dfw_lead_end *>(malloc((sc.nrows + 1) *
	    sizeof(struct dfw_lead_end), M_IPFW, M_NOWAIT));
	if (ends == nullptr)
		return;
	bool all = lead_end_of(prog, o.jump, 0, &ends[sc.nrows]);
	for (uint32_t i = 0; all && i < sc.nrows; i++)
		all = lead_end_of(prog, sc.succ[i], sc.words_at[i], &ends[i]);
	if (!all) {
		free(ends, M_IPFW);
		return;
	}
	prog->lead = &sc;
	prog->lead_ends = ends;
}

} // namespace

// The decoded program is laid out in the text's order with the terminals
// after the rest, and each compare's not-taken successor the entry after it
// (its test inverted when that is its taken one, or a goto in between):
// the usual path of a packet through a term then walks the entries in
// order and fetches no successor.
struct dfw_prog *dfw_decode(struct dph *image)
{
	struct dfw_prog *prog = static_cast<struct dfw_prog *>(malloc(sizeof(*prog), M_IPFW, M_NOWAIT | M_ZERO));
	if (prog == nullptr)
		return nullptr;
	dfw_sections_of(image, &prog->s);
	const struct dfw_sections &s = prog->s;
	uint32_t n = s.ntext;
	int key_len = dfw_key_length(image);
	size_t words = n != 0 ? n : 1;
	// at most two entries an instruction (a goto), and the stand-in for
	// the words no instruction starts at
	prog->ops = static_cast<struct dfw_op *>(malloc((2 * words + 1) * sizeof(struct dfw_op), M_IPFW, M_NOWAIT | M_ZERO));
	prog->index_of = static_cast<uint32_t *>(malloc(words * sizeof(uint32_t), M_IPFW, M_NOWAIT));
	uint8_t *seen = static_cast<uint8_t *>(malloc(words, M_TEMP, M_NOWAIT | M_ZERO));
	uint32_t *todo = static_cast<uint32_t *>(malloc(words * sizeof(uint32_t), M_TEMP, M_NOWAIT));
	uint32_t *stack = static_cast<uint32_t *>(malloc(words * sizeof(uint32_t), M_TEMP, M_NOWAIT));
	uint32_t *order = static_cast<uint32_t *>(malloc(words * sizeof(uint32_t), M_TEMP, M_NOWAIT));
	auto release_work = [&]() {
		free(seen, M_TEMP);
		free(todo, M_TEMP);
		free(stack, M_TEMP);
		free(order, M_TEMP);
	};
	prog->plains = static_cast<struct dfw_plain *>(malloc((s.nactions != 0 ? s.nactions : 1) *
	    sizeof(struct dfw_plain), M_IPFW, M_NOWAIT | M_ZERO));
	if (prog->ops == nullptr || prog->index_of == nullptr || prog->plains == nullptr || seen == nullptr ||
	    todo == nullptr || stack == nullptr || order == nullptr) {
		release_work();
		dfw_prog_free(prog);
		return nullptr;
	}
	for (uint32_t i = 0; i < s.nactions; i++)
		plain_of(s, &s.actions[i], &prog->plains[i]);
	// the instructions a run can come to: from the start, the next-term
	// actions' words and the trees' results
	struct decode_walk d = { &s, seen, todo, 0 };
	if (n != 0)
		reach(d, 0);
	for (uint32_t i = 0; i < s.nactions; i++)
		if (s.actions[i].dpa_kind == DPA_NEXT_TERM)
			reach(d, s.actions[i].dpa_next);
	while (d.ntodo > 0) {
		uint32_t i = todo[--d.ntodo], fall, taken;
		struct dfw_op o;
		decode_at(s, key_len, i, &o, &fall, &taken);
		if (fall != NONE)
			reach(d, fall);
		if (taken != NONE)
			reach(d, taken);
		if (o.kind == DOP_TREE)
			reach_tree(d, i, stack);
	}
	// the order: the rest in text order, then the terminals
	uint32_t m = 0, nrest = 0;
	for (int pass = 0; pass < 2; pass++)
		for (uint32_t i = 0; i < n; i++) {
			if (!(seen[i] & 1))
				continue;
			uint32_t w = s.text[i].v;
			bool term = ((w & 7) == 0 && (w & 8)) || ((w & 7) == 4 && !(w & 8));
			if (term == (pass == 1))
				order[m++] = i;
		}
	for (uint32_t i = 0; i < m; i++) {
		uint32_t w = s.text[order[i]].v;
		if (((w & 7) == 0 && (w & 8)) || ((w & 7) == 4 && !(w & 8)))
			break;
		nrest++;
	}
	// entry numbers: a compare whose successors are neither the next
	// instruction takes a goto after it
	uint32_t e = 0;
	for (uint32_t k = 0; k < m; k++) {
		struct dfw_op o;
		uint32_t fall, taken;
		decode_at(s, key_len, order[k], &o, &fall, &taken);
		prog->index_of[order[k]] = e++;
		uint32_t after = k + 1 < nrest ? order[k + 1] : NONE;
		if ((o.kind == DOP_CMP || o.kind == DOP_CMPP) && k < nrest && fall != after && taken != after)
			e++;
	}
	uint32_t bad = e++;
	for (uint32_t i = 0; i < n; i++)
		if (!(seen[i] & 1))
			prog->index_of[i] = bad;
	for (uint32_t k = 0; k < m; k++) {
		uint32_t i = order[k], at = prog->index_of[i], fall, taken;
		struct dfw_op &o = prog->ops[at];
		decode_at(s, key_len, i, &o, &fall, &taken);
		uint32_t after = k + 1 < nrest ? order[k + 1] : NONE;
		if (o.kind == DOP_JUMP || o.kind == DOP_TREE) {
			o.jump = prog->index_of[fall];
		} else if (o.kind == DOP_CMP || o.kind == DOP_CMPP) {
			if (fall == after) {
				o.jump = prog->index_of[taken];
			} else if (taken == after) {
				o.tt ^= 7;
				o.jump = prog->index_of[fall];
			} else {
				o.jump = prog->index_of[taken];
				struct dfw_op &g = prog->ops[at + 1];
				g = {};
				g.kind = DOP_GOTO;
				g.jump = prog->index_of[fall];
			}
		}
	}
	// equality, the usual test, without the relation's arithmetic or the
	// key's byte order
	for (uint32_t k = 0; k < e; k++) {
		struct dfw_op &o = prog->ops[k];
		if (o.kind == DOP_CMP && (o.tt == 1 || o.tt == 6)) {
			o.kind = o.tt == 1 ? DOP_CMP_EQ : DOP_CMP_NE;
			o.a = as_key_word(o.a);
			o.b = as_key_word(o.b);
		}
	}
	make_scans(prog, e);
	// a term's compares two at a time: one left when it differs for where
	// the next one goes when it differs (the same entry, or the one after
	// it when the next is left when it holds). Each entry keeps its own
	// compare for the runs that come to it directly.
	for (uint32_t k = 0; k + 1 < e; k++) {
		struct dfw_op &o = prog->ops[k];
		const struct dfw_op &o2 = prog->ops[k + 1];
		if (o.kind != DOP_CMP_NE)
			continue;
		if (o2.kind == DOP_CMP_NE && o2.jump == o.jump) {
			o.kind = DOP_AND_NE;
		} else if (o2.kind == DOP_CMP_EQ && o.jump == k + 2) {
			o.kind = DOP_AND_EQ;
			o.jump = o2.jump;
		}
	}
	// terminals whose action needs none of terminal()'s other steps
	for (uint32_t k = 0; k < e; k++) {
		struct dfw_op &o = prog->ops[k];
		if (o.kind == DOP_TERM && (o.a & 15) != DFW_TERM_DISCARD && prog->plains[o.a >> 10].plain) {
			o.b = o.a >> 10;
			o.tt = 1;
		}
	}
	// a goto to a terminal is the terminal: it fetches no word and sets
	// no offset
	for (uint32_t k = 0; k < e; k++) {
		struct dfw_op &o = prog->ops[k];
		if (o.kind == DOP_GOTO && o.jump < e && prog->ops[o.jump].kind == DOP_TERM)
			o = prog->ops[o.jump];
	}
	prog->ops[bad] = {};
	prog->ops[bad].kind = DOP_BAD;
	prog->bad = bad;
	prog->start = n != 0 ? prog->index_of[0] : bad;
	prog->nops = e;
	find_lead(prog);
	release_work();
	return prog;
}

void dfw_prog_free(struct dfw_prog *prog)
{
	if (prog == nullptr)
		return;
	for (uint32_t i = 0; i < prog->nscans; i++)
		free(prog->scans[i].vals, M_IPFW);
	free(prog->scans, M_IPFW);
	free(prog->lead_ends, M_IPFW);
	free(prog->ops, M_IPFW);
	free(prog->index_of, M_IPFW);
	free(prog->plains, M_IPFW);
	free(prog, M_IPFW);
}

int dfw_police(const struct dpp *p, struct dps *s, uint32_t len, uint64_t speed)
{
	if (p == nullptr || s == nullptr) {
		log(LOG_ERR, "Invalid dpp or dps value\n");
		return 0;
	}
	struct timeval now;
	microuptime(&now);
	if (s->dps_last[0] == 0 && s->dps_last[1] == 0) {
		s->dps_last[0] = (uint32_t)now.tv_sec;
		s->dps_last[1] = (uint32_t)now.tv_usec;
		s->dps_credit = (uint32_t)p->dpp_burst;
		return 0;
	}
	int64_t us = (int64_t)now.tv_usec - s->dps_last[1];
	int64_t sec = (int64_t)now.tv_sec - s->dps_last[0];
	if (us < 0) {
		us += 1000000;
		sec--;
	}
	// A second counts 2^20 microseconds. An idle time too long for 32 bits
	// (some 68 minutes) would wrap to almost nothing and leave the bucket
	// empty: it refills the bucket instead.
	uint64_t elapsed = (uint64_t)(us + sec * 1048576);
	uint32_t t = (uint32_t)elapsed;
	uint64_t rate = p->dpp_rate;
	if (p->dpp_flags & DPP_F_PERCENT)
		rate = speed / 100 * p->dpp_rate;
	uint64_t credit = elapsed > UINT32_MAX ? p->dpp_burst : s->dps_credit + rate * t / 1000000;
	if (credit > p->dpp_burst)
		credit = (uint32_t)p->dpp_burst;
	uint32_t c = (uint32_t)credit;
	int oop = 0;
	if (c > len) {
		c -= len;
	} else {
		s->dps_oop_packets++;
		s->dps_oop_bytes += len;
		oop = 1;
	}
	s->dps_credit = c;
	s->dps_last[0] = (uint32_t)now.tv_sec;
	s->dps_last[1] = (uint32_t)now.tv_usec;
	return oop;
}

void dfw_log(uint32_t index, int summary_len, const uint8_t *summary, uint8_t proto, uint8_t action, uint8_t code)
{
	struct timeval now;
	microuptime(&now);
	if (dfw_log_last_entry == 0)
		dfw_log_last_entry = DFW_LOG_ENTRIES;
	struct dfw_log_entry *e = &dfw_log_entries[--dfw_log_last_entry];
	e->family = proto == DPH_PROTO_INET ? 2 : proto == DPH_PROTO_INET6 ? 6 : 0;
	e->action = action;
	be16enc(e->index, (uint16_t)index);
	e->index[2] = e->index[3] = 0;
	e->time = (uint64_t)now.tv_sec * 1000000 + (uint64_t)now.tv_usec;
	uint8_t *b = reinterpret_cast<uint8_t *>(e);
	auto sb = [&](int i) -> uint8_t { return i < summary_len ? summary[i] : 0; };
	if (proto == DPH_PROTO_INET6) {
		int n = summary_len < 52 ? summary_len : 52;
		memcpy(b + 16, summary, (size_t)(n > 0 ? n : 0));
		e->code = code;
	} else {
		e->code = code;
		b[17] = sb(1);
		uint16_t plen = (uint16_t)(sb(4) << 8 | sb(5));
		memcpy(b + 18, &plen, 2);
		b[20] = sb(6);
		b[21] = sb(7);
		for (int i = 0; i < 4; i++)
			b[24 + i] = sb(8 + i);
		for (int i = 12; i < summary_len && 28 + (i - 12) < DFW_LOG_ENTRY_SIZE; i++)
			b[28 + (i - 12)] = summary[i];
		b[50] = sb(31);
		b[51] = sb(32);
	}
	if (dfw_log_n_entries < DFW_LOG_ENTRIES)
		dfw_log_n_entries++;
}

void dfw_log_clear_all(void)
{
	dfw_log_n_entries = 0;
	dfw_log_last_entry = DFW_LOG_ENTRIES;
}
