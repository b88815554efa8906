#ifndef _TOOLS_DFWASM_DFW_ASM_H_
#define _TOOLS_DFWASM_DFW_ASM_H_

// A small assembler of firewall filter program images, for the tests, the
// fuzz seeds and `rtsock filter load`. A program is a run of terms; a term
// is a list of conditions on the key (every one must hold) and an action.
// A condition that fails skips to the next term. Trees and odd words are
// written word by word with the encoders below. World-neutral: header only,
// no library call.
#include <cstdint>

#include "sys/net/dfw/dfw_image.h"

namespace dfwasm {

inline constexpr int MAX_ACTIONS = 1100, MAX_RIS = 4, MAX_COUNTERS = 64, MAX_POLICERS = 16, MAX_DIR = 8,
		     MAX_TEXT = 8192, MAX_PENDING = 32, MAX_TREE = 2048;

struct program {
	uint8_t target, proto, chip, flags, flags2, noclear;
	char name[DFW_NAME_LEN];
	char suffix[129];
	uint8_t digest[16];
	bool digest_set;
	struct dpa actions[MAX_ACTIONS];
	uint32_t nactions;
	struct dpr ris[MAX_RIS];
	uint32_t nris;
	struct dpc counters[MAX_COUNTERS];
	uint32_t ncounters;
	struct dpp policers[MAX_POLICERS];
	uint32_t npolicers;
	uint32_t dir[MAX_DIR];
	uint32_t ndir;
	uint32_t text[MAX_TEXT];
	uint32_t ntext;
	uint32_t pending[MAX_PENDING];     // compares of the open term
	uint32_t npending;
	uint32_t tree_order[MAX_TREE];     // a prefix set's members while its tree is built
	bool overflow;
};

inline void zero(void *p, uint32_t n)
{
	uint8_t *b = static_cast<uint8_t *>(p);
	for (uint32_t i = 0; i < n; i++)
		b[i] = 0;
}

inline void copy(void *d, const void *s, uint32_t n)
{
	uint8_t *o = static_cast<uint8_t *>(d);
	const uint8_t *i = static_cast<const uint8_t *>(s);
	for (uint32_t k = 0; k < n; k++)
		o[k] = i[k];
}

inline uint32_t cstr_len(const char *s, uint32_t max)
{
	uint32_t n = 0;
	while (n < max && s[n] != '\0')
		n++;
	return n;
}

// protocol: DPH_PROTO_INET or DPH_PROTO_INET6; chip 0 to 3 (the key format).
inline void init(struct program *p, uint8_t proto, uint8_t chip, const char *name)
{
	zero(p, sizeof(*p));
	p->proto = proto;
	p->chip = chip;
	copy(p->name, name, cstr_len(name, DFW_NAME_LEN - 1));
}

inline uint32_t emit(struct program *p, uint32_t w)
{
	if (p->ntext >= MAX_TEXT) {
		p->overflow = true;
		return p->ntext;
	}
	p->text[p->ntext] = w;
	return p->ntext++;
}

inline uint32_t counter(struct program *p, const char *name)
{
	if (p->ncounters >= MAX_COUNTERS) {
		p->overflow = true;
		return 0;
	}
	struct dpc *c = &p->counters[p->ncounters];
	zero(c, sizeof(*c));
	c->dpc_name_len = (uint8_t)cstr_len(name, DFW_NAME_LEN);
	copy(c->dpc_name, name, c->dpc_name_len);
	return p->ncounters++;
}

inline uint32_t policer(struct program *p, const char *name, uint64_t rate, uint64_t burst, uint8_t flags = 0,
    uint8_t nodiscard = 0)
{
	if (p->npolicers >= MAX_POLICERS) {
		p->overflow = true;
		return 0;
	}
	struct dpp *q = &p->policers[p->npolicers];
	zero(q, sizeof(*q));
	q->dpp_rate = rate;
	q->dpp_burst = burst;
	q->dpp_flags = flags;
	q->dpp_nodiscard = nodiscard;
	q->dpp_name_len = (uint8_t)cstr_len(name, DFW_NAME_LEN);
	copy(q->dpp_name, name, q->dpp_name_len);
	if (flags & DPP_F_SHARED)
		p->flags |= DPH_F_SHARED_POLICERS;
	return p->npolicers++;
}

inline uint32_t routing_instance(struct program *p, uint8_t kind, uint32_t ref)
{
	if (p->nris >= MAX_RIS) {
		p->overflow = true;
		return 0;
	}
	struct dpr *r = &p->ris[p->nris];
	zero(r, sizeof(*r));
	r->dpr_kind = kind;
	copy(r->dpr_ref, &ref, 4);
	return p->nris++;
}

// An action; its terminal word is placed by term_end or action_word.
struct action_spec {
	uint8_t kind;
	uint8_t code;
	uint32_t flags;
	uint32_t counter;
	uint32_t policer;
	uint32_t ri;
	uint32_t next;
	uint8_t fclass;          // with DPA_F2_CLASS in flags2
	uint8_t flags2;
	uint8_t dscp;
};

// The common actions: a kind, its code, its flags and a counter.
inline struct action_spec act(uint8_t kind, uint8_t code = 0, uint32_t flags = 0, uint32_t counter = 0)
{
	struct action_spec s = {};
	s.kind = kind;
	s.code = code;
	s.flags = flags;
	s.counter = counter;
	return s;
}

inline uint32_t action(struct program *p, const struct action_spec &s)
{
	if (p->nactions >= MAX_ACTIONS) {
		p->overflow = true;
		return 0;
	}
	struct dpa *a = &p->actions[p->nactions];
	zero(a, sizeof(*a));
	a->dpa_kind = s.kind;
	a->dpa_code = s.code;
	a->dpa_flags = s.flags;
	a->dpa_counter = s.counter;
	a->dpa_policer = s.policer;
	a->dpa_ri = s.ri;
	a->dpa_next = s.next;
	a->dpa_flags2 = s.flags2;
	a->dpa_class = (uint8_t)(s.fclass << 4);
	a->dpa_dscp = s.dscp;
	return p->nactions++;
}

// The action's terminal word here (its word is rewritten when installed).
inline uint32_t action_word(struct program *p, uint32_t action)
{
	uint32_t at = emit(p, (action << 10) | DFW_TERM_ACTION);
	if (action < p->nactions)
		p->actions[action].dpa_term_off = at * 4;
	return at;
}

// ---- Word encoders ---------------------------------------------------------

// Compare modes.
inline constexpr uint32_t EQ = 0, GT = 1, ANY = 2, ALL = 3;
inline uint32_t w_jump(uint32_t off, uint32_t skip) { return (skip << 10) | (off << 4); }
inline uint32_t w_cmp8(uint32_t off, uint32_t mode, bool sense, uint32_t skip, uint8_t v)
{
	return ((uint32_t)v << 24) | ((skip & 0xfff) << 12) | (off << 6) | ((uint32_t)sense << 5) | (mode << 3) | 1;
}
inline uint32_t w_cmp16p(uint32_t mode, bool sense, uint32_t skip, uint16_t v)
{
	return ((uint32_t)v << 16) | ((skip & 0x3ff) << 6) | ((uint32_t)sense << 5) | (mode << 3) | 2;
}
inline uint32_t w_cmp32(uint32_t off, uint32_t mode, bool sense, uint32_t skip)
{
	return (skip << 12) | (off << 6) | ((uint32_t)sense << 5) | (mode << 3) | 3;
}
inline uint32_t w_mcmp8p(uint32_t mode, bool sense, uint32_t skip, uint8_t mask, uint8_t v)
{
	return ((uint32_t)v << 24) | ((uint32_t)mask << 16) | ((skip & 0x3ff) << 6) | ((uint32_t)sense << 5) |
	    (mode << 3) | 5;
}
inline uint32_t w_mcmp16(uint32_t off, uint32_t mode, bool sense, uint32_t skip)
{
	return (skip << 12) | (off << 6) | ((uint32_t)sense << 5) | (mode << 3) | 6;
}
inline uint32_t w_mcmp32(uint32_t off, uint32_t mode, bool sense, uint32_t skip)
{
	return (skip << 12) | (off << 6) | ((uint32_t)sense << 5) | (mode << 3) | 7;
}
inline uint32_t w_discard() { return DFW_TERM_DISCARD; }
// A tree instruction: root kind and bit index, distance from the next word
// to the root's array.
inline uint32_t w_tree(uint32_t off, uint32_t bit, uint32_t kind, uint32_t dist)
{
	return (dist << 21) | (kind << 19) | (bit << 10) | (off << 4) | 8 | 4;
}
// A node word: distance from the next word to its array.
inline uint32_t w_node(uint32_t bit, uint32_t kind, uint32_t dist) { return (dist << 11) | (kind << 9) | bit; }
inline uint32_t w_result_jump(uint32_t off, uint32_t skip) { return (skip << 10) | (off << 4); }
inline uint32_t w_result_action(uint32_t action) { return (action << 10) | DFW_TERM_ACTION; }
inline constexpr uint32_t W_RESULT_NONE = DFW_RESULT_NONE;

// ---- Terms -----------------------------------------------------------------

inline void pend(struct program *p, uint32_t at)
{
	if (p->npending < MAX_PENDING)
		p->pending[p->npending++] = at;
	else
		p->overflow = true;
}

// The key byte at off equals v.
inline void eq8(struct program *p, uint32_t off, uint8_t v) { pend(p, emit(p, w_cmp8(off, EQ, false, 0, v))); }
// The key's big-endian 16-bit number at off equals v.
inline void eq16(struct program *p, uint32_t off, uint16_t v)
{
	pend(p, emit(p, w_mcmp16(off, EQ, false, 0)));
	emit(p, (uint32_t)v << 16);
}
inline void eq32(struct program *p, uint32_t off, uint32_t v)
{
	pend(p, emit(p, w_cmp32(off, EQ, false, 0)));
	emit(p, v);
}
// The mask of a 32-bit prefix's first plen bits; a shift by 32 is undefined,
// so /0 and /32 are their own cases.
inline uint32_t prefix_mask32(uint32_t plen) { return plen == 0 ? 0 : plen >= 32 ? 0xffffffffu : ~(0xffffffffu >> plen); }

// The first plen bits of the big-endian 32-bit number at off are those of v.
inline void prefix32(struct program *p, uint32_t off, uint32_t v, uint32_t plen)
{
	uint32_t keep = prefix_mask32(plen);
	pend(p, emit(p, w_mcmp32(off, EQ, false, 0)));
	emit(p, v & keep);
	emit(p, ~keep);
}
// Any of the bits of v set in the key byte at off.
inline void any8(struct program *p, uint32_t off, uint8_t v) { pend(p, emit(p, w_cmp8(off, ANY, false, 0, v))); }

inline void term_begin(struct program *p) { p->npending = 0; }

// Ends the open term with its action's terminal (or a discard terminal
// when action is negative); its failing compares skip past it.
inline void term_end(struct program *p, int action)
{
	uint32_t end = action < 0 ? emit(p, w_discard()) : action_word(p, (uint32_t)action);
	uint32_t next = end + 1;
	for (uint32_t i = 0; i < p->npending; i++) {
		uint32_t at = p->pending[i];
		uint32_t w = p->text[at];
		uint32_t words = (w & 7) == 7 ? 3 : ((w & 7) == 3 || (w & 7) == 6) ? 2 : 1;
		uint32_t skip = next - (at + words);
		if ((w & 7) == 1)
			p->text[at] = (w & ~(0xfffu << 12)) | ((skip & 0xfff) << 12);
		else
			p->text[at] = (w & 0xfff) | (skip << 12);
	}
	p->npending = 0;
}

inline uint32_t here(const struct program *p) { return p->ntext; }

// ---- Prefix sets -----------------------------------------------------------

// One member of a prefix set: the first plen bits of a big-endian 32-bit
// number, and the action a key with it takes.
struct prefix_rule {
	uint32_t value;
	uint8_t plen;
	uint32_t action;
};

inline uint32_t prefix_bit(uint32_t v, uint32_t b) { return (v >> (31 - b)) & 1; }

// The array of the members tree_order[lo, hi) at the end of the text: a
// leaf for one member, else a two-way node at the first bit where they
// differ with its two children's arrays after it. Its bit index and kind
// in *bit and *kind; false when two members overlap (one prefix inside
// another) or the text is full.
inline bool tree_array(struct program *p, const struct prefix_rule *r, uint32_t lo, uint32_t hi, uint32_t *bit,
    uint32_t *kind, uint32_t *array)
{
	*array = p->ntext;
	if (hi - lo == 1) {
		const struct prefix_rule &m = r[p->tree_order[lo]];
		uint32_t words = (m.plen + 31u) / 32u;
		emit(p, w_result_action(m.action));
		uint32_t keep = prefix_mask32(m.plen);
		if (words != 0)
			emit(p, m.value & keep);
		// an even count of prefix words has a word of padding after it
		else
			emit(p, 0);
		*bit = m.plen;
		*kind = 2;
		return !p->overflow;
	}
	uint32_t shortest = 32;
	for (uint32_t i = lo; i < hi; i++)
		if (r[p->tree_order[i]].plen < shortest)
			shortest = r[p->tree_order[i]].plen;
	uint32_t b = 0;
	for (; b < shortest; b++) {
		uint32_t first = prefix_bit(r[p->tree_order[lo]].value, b), i = lo + 1;
		while (i < hi && prefix_bit(r[p->tree_order[i]].value, b) == first)
			i++;
		if (i < hi)
			break;
	}
	if (b >= shortest)
		return false;
	// members with the bit clear first
	uint32_t mid = lo;
	for (uint32_t i = lo; i < hi; i++)
		if (prefix_bit(r[p->tree_order[i]].value, b) == 0) {
			uint32_t t = p->tree_order[i];
			p->tree_order[i] = p->tree_order[mid];
			p->tree_order[mid++] = t;
		}
	uint32_t at = emit(p, 0);
	emit(p, 0);
	for (uint32_t side = 0; side < 2; side++) {
		uint32_t cb, ck, ca;
		if (!(side == 0 ? tree_array(p, r, lo, mid, &cb, &ck, &ca) : tree_array(p, r, mid, hi, &cb, &ck, &ca)))
			return false;
		p->text[at + side] = w_node(cb, ck, ca - (at + side + 1));
	}
	*bit = b;
	*kind = 0;
	return true;
}

// A condition of the open term that takes a set of prefixes of the
// big-endian 32-bit number at off, each with its own action, in one tree
// lookup, and ends the term: a key that matches none (or fails an earlier
// condition) goes on past it. Members may not overlap. The actions'
// terminal words follow the tree. False when the set does not fit.
inline bool term_prefix_set(struct program *p, uint32_t off, const struct prefix_rule *r, uint32_t n)
{
	if (n == 0 || n > (uint32_t)MAX_TREE)
		return false;
	uint32_t tree = emit(p, 0), miss = emit(p, 0);
	// the term's failing compares go to the miss path
	for (uint32_t i = 0; i < p->npending; i++) {
		uint32_t at = p->pending[i];
		uint32_t w = p->text[at];
		uint32_t words = (w & 7) == 7 ? 3 : ((w & 7) == 3 || (w & 7) == 6) ? 2 : 1;
		uint32_t skip = miss - (at + words);
		if ((w & 7) == 1)
			p->text[at] = (w & ~(0xfffu << 12)) | ((skip & 0xfff) << 12);
		else
			p->text[at] = (w & 0xfff) | (skip << 12);
	}
	p->npending = 0;
	for (uint32_t i = 0; i < n; i++)
		p->tree_order[i] = i;
	uint32_t bit, kind, array;
	if (!tree_array(p, r, 0, n, &bit, &kind, &array))
		return false;
	p->text[tree] = w_tree(off, bit, kind, array - (tree + 1));
	// each action's own terminal word, reached only through the tree
	for (uint32_t i = 0; i < n; i++) {
		bool seen = false;
		for (uint32_t j = 0; j < i && !seen; j++)
			seen = r[j].action == r[i].action;
		if (!seen)
			action_word(p, r[i].action);
	}
	p->text[miss] = w_jump(0, p->ntext - (miss + 1));
	return !p->overflow;
}

// ---- The image -------------------------------------------------------------

inline uint32_t bswap32(uint32_t v)
{
	return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}
inline uint64_t bswap64(uint64_t v) { return (uint64_t)bswap32((uint32_t)v) << 32 | bswap32((uint32_t)(v >> 32)); }

inline uint32_t image_size(const struct program *p)
{
	return DPH_SIZE + p->nactions * DPA_SIZE + p->nris * DPR_SIZE + p->ncounters * DPC_SIZE +
	    p->npolicers * DPP_SIZE + p->ndir * 4 + p->ntext * 4;
}

// The digest unless set: a hash of what the image holds.
inline void make_digest(const struct program *p, uint8_t d[16])
{
	uint64_t h1 = 1469598103934665603ull, h2 = 0x9e3779b97f4a7c15ull;
	auto mix = [&](const void *b, uint32_t n) {
		const uint8_t *c = static_cast<const uint8_t *>(b);
		for (uint32_t i = 0; i < n; i++) {
			h1 = (h1 ^ c[i]) * 1099511628211ull;
			h2 = (h2 + c[i]) * 0x100000001b3ull ^ (h2 >> 29);
		}
	};
	mix(p->actions, p->nactions * DPA_SIZE);
	mix(p->ris, p->nris * DPR_SIZE);
	mix(p->counters, p->ncounters * DPC_SIZE);
	mix(p->policers, p->npolicers * DPP_SIZE);
	mix(p->dir, p->ndir * 4);
	mix(p->text, p->ntext * 4);
	mix(&p->proto, 1);
	mix(&p->chip, 1);
	copy(d, &h1, 8);
	copy(d + 8, &h2, 8);
}

// Writes the image into out (at least image_size bytes), in the other byte
// order when swapped; its length, or 0 when the program overflowed.
inline uint32_t build(const struct program *p, uint8_t *out, uint32_t room, bool swapped = false)
{
	uint32_t size = image_size(p);
	if (p->overflow || size > room)
		return 0;
	zero(out, size);
	auto u32 = [&](uint32_t v) { return swapped ? bswap32(v) : v; };
	struct dph h;
	zero(&h, sizeof(h));
	h.dph_magic = u32(DPH_MAGIC);
	h.dph_target = p->target;
	h.dph_version = (uint8_t)(p->chip << 4 | DPH_FORMAT_VERSION);
	h.dph_flags = p->flags;
	h.dph_flags2 = p->flags2;
	h.dph_noclear = p->noclear;
	h.dph_proto = p->proto;
	copy(h.dph_name, p->name, DFW_NAME_LEN);
	copy(h.dph_suffix, p->suffix, sizeof(h.dph_suffix));
	if (p->digest_set)
		copy(h.dph_digest, p->digest, 16);
	else
		make_digest(p, h.dph_digest);
	h.dph_action_len = u32(p->nactions * DPA_SIZE);
	h.dph_ri_len = u32(p->nris * DPR_SIZE);
	h.dph_counter_len = u32(p->ncounters * DPC_SIZE);
	h.dph_policer_len = u32(p->npolicers * DPP_SIZE);
	h.dph_dir_len = u32(p->ndir * 4);
	h.dph_text_len = u32(p->ntext * 4);
	copy(out, &h, sizeof(h));
	uint8_t *o = out + DPH_SIZE;
	for (uint32_t i = 0; i < p->nactions; i++, o += DPA_SIZE) {
		struct dpa a = p->actions[i];
		a.dpa_flags = u32(a.dpa_flags);
		a.dpa_next = u32(a.dpa_next);
		a.dpa_counter = u32(a.dpa_counter);
		a.dpa_policer = u32(a.dpa_policer);
		a.dpa_ri = u32(a.dpa_ri);
		a.dpa_term_off = u32(a.dpa_term_off);
		copy(o, &a, DPA_SIZE);
	}
	copy(o, p->ris, p->nris * DPR_SIZE);
	o += p->nris * DPR_SIZE;
	copy(o, p->counters, p->ncounters * DPC_SIZE);
	o += p->ncounters * DPC_SIZE;
	for (uint32_t i = 0; i < p->npolicers; i++, o += DPP_SIZE) {
		struct dpp q = p->policers[i];
		if (swapped) {
			q.dpp_rate = bswap64(q.dpp_rate);
			q.dpp_burst = bswap64(q.dpp_burst);
		}
		copy(o, &q, DPP_SIZE);
	}
	for (uint32_t i = 0; i < p->ndir; i++, o += 4) {
		uint32_t v = u32(p->dir[i]);
		copy(o, &v, 4);
	}
	for (uint32_t i = 0; i < p->ntext; i++, o += 4) {
		uint32_t v = u32(p->text[i]);
		copy(o, &v, 4);
	}
	return size;
}

// ---- Key offsets of the IPv4 and IPv6 formats 0 ------------------------------

inline constexpr uint32_t V4_DST = 8, V4_SRC = 12, V4_PROTO = 16, V4_L4 = 17, V4_TCP_FLAGS = 28;
inline constexpr uint32_t V6_DST = 8, V6_SRC = 24, V6_NXT = 40, V6_L4 = 41;

// Terms of compares on the protocol byte, each with its own accepting
// action, then one accepting the rest, so that the image is exactly size
// bytes (a multiple of 4, room for at least the last term); false when it
// cannot be.
inline bool fill_to(struct program *p, uint32_t size, uint8_t value)
{
	constexpr uint32_t TERM = DPA_SIZE + 4, MOST = 31;   // a term's action and terminal; compares at most
	uint32_t have = image_size(p);
	if (size % 4 != 0 || have + TERM > size)
		return false;
	uint32_t left = size - have - TERM;
	while (left >= TERM + 4) {
		uint32_t c = (left - TERM) / 4 < MOST ? (left - TERM) / 4 : MOST;
		// leave either nothing or room for a term of one compare
		uint32_t rem = left - TERM - 4 * c;
		if (rem != 0 && rem < TERM + 4)
			c -= (TERM + 4 - rem + 3) / 4;
		int accept = (int)action(p, act(DPA_ACCEPT));
		term_begin(p);
		for (uint32_t i = 0; i < c; i++)
			eq8(p, V4_PROTO, value);
		term_end(p, accept);
		left -= TERM + 4 * c;
	}
	int rest = (int)action(p, act(DPA_ACCEPT));
	term_begin(p);
	term_end(p, rest);
	return !p->overflow && image_size(p) == size;
}

} // namespace dfwasm

#endif
