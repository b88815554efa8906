// The filter program sanitizer: every check the interpreter relies on,
// made once when a daemon installs an image, with the conversion of an
// image written in the other byte order.
#include "sys/net/dfw/dfw.h"

#include "platform/ztseries/sys/qzv_re.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

uint32_t dfw_stats[DFW_NSTATS];

namespace {

const char *const stat_names[] = {
	"bad_version", "bad_magic", "bad_size", "bad_segsize", "no_text", "bad_action", "bad_counter", "bad_policer",
	"bad_directory_offset", "bad_termination", "multiple_reference", "ins_unreached", "wtree_sequential",
	"truncated", "bad_branch", "bad_data_offset", "branch_too_far", "branch_into_wtree", "noref_termination",
	"bad_wtree_bit", "bad_wtree_pointer", "wtree_exec", "wtree_misalign", "wtree_interleaved",
	"wtree_bad_nexthop", "wtree_section_loop",
};
static_assert(sizeof(stat_names) / sizeof(stat_names[0]) == 26, "slots 6 to 31");

// A branch target or array start also reached by a branch (a leaf only).
constexpr uint16_t MARK_BRANCHED = 0x2000;
constexpr uint16_t MARK_OFF = 0x3f, MARK_NODE = 0x7ff;

uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }
uint64_t swap64(uint64_t v) { return __builtin_bswap64(v); }

struct walk {
	struct dfw_sections s;
	uint16_t *marks;
	// per tree array, the bit limit of the trees that reach it: an array
	// of one section met in another's node area keeps its own
	uint16_t *limit;
	bool swapped;
	int key_len;
	int err;              // slot of the failure, or -1 for a bare 22
};

int fail(struct walk &w, int slot)
{
	w.err = slot;
	if (slot > 0)
		dfw_stats[slot]++;
	return EINVAL;
}

void cv(struct walk &w, uint32_t i)
{
	if (w.swapped)
		w.s.text[i].v = swap32(w.s.text[i].v);
}

uint16_t mark_kind(uint16_t m) { return m & DFW_MARK_KIND; }

// A branch target t entered with data offset f.
int mark_target(struct walk &w, uint32_t t, uint32_t f)
{
	if (t >= w.s.ntext)
		return fail(w, DFWS_BRANCH_TOO_FAR);
	uint16_t &m = w.marks[t];
	if (m == 0) {
		m = (uint16_t)(DFW_MARK_INSN | f);
	} else if (mark_kind(m) == DFW_MARK_TREE) {
		// entering a leaf runs its result word, which the leaf check keeps
		// to a jump or a terminal
		if (((m >> 9) & 3) != 2)
			return fail(w, DFWS_BRANCH_INTO_WTREE);
		m |= MARK_BRANCHED;
	} else if ((m & MARK_OFF) < f) {
		m = (uint16_t)((m & ~MARK_OFF) | f);
	}
	return 0;
}

// An array of node kind k and bit index b at a, reached from trees of bit
// limit h.
int mark_array(struct walk &w, uint32_t a, uint32_t k, uint32_t b, uint32_t h)
{
	uint16_t node = (uint16_t)((k << 9) | b);
	uint16_t &m = w.marks[a];
	if (m == 0 || mark_kind(m) != DFW_MARK_TREE || h < w.limit[a])
		w.limit[a] = (uint16_t)h;
	if (m == 0) {
		m = (uint16_t)(DFW_MARK_TREE | node);
		return 0;
	}
	if (mark_kind(m) == DFW_MARK_TREE) {
		// one array read as two kinds would have its words read as what they
		// are not
		if (((m >> 9) & 3) != k)
			return fail(w, DFWS_WTREE_MISALIGN);
		if ((m & MARK_NODE) < node)
			m = (uint16_t)((m & ~MARK_NODE) | node);
		return 0;
	}
	if (k != 2)
		return fail(w, DFWS_BRANCH_INTO_WTREE);
	m = (uint16_t)(DFW_MARK_TREE | MARK_BRANCHED | node);
	return 0;
}

// The leaf whose result word is at r, of prefix length b; *next is the
// word after it.
int check_leaf(struct walk &w, uint32_t r, uint32_t b, uint32_t h, uint32_t *next)
{
	uint32_t n = w.s.ntext;
	if (b > h)
		return fail(w, DFWS_BAD_WTREE_BIT);
	if (r >= n)
		return fail(w, DFWS_TRUNCATED);
	cv(w, r);
	uint32_t rw = w.s.text[r].v;
	if (rw & 3)
		return fail(w, DFWS_WTREE_BAD_NEXTHOP);
	switch (rw & 15) {
	case DFW_TERM_DISCARD:
		if (rw & 0x30)
			return fail(w, DFWS_NOREF_TERMINATION);
		w.s.text[r].v = DFW_TERM_DISCARD;
		break;
	case DFW_TERM_ACTION:
		if ((rw >> 10) >= w.s.nactions || rw != (((rw >> 10) << 10) | DFW_TERM_ACTION))
			return fail(w, DFWS_NOREF_TERMINATION);
		break;
	case 0:
		if (int e = mark_target(w, r + 1 + (rw >> 10), (rw >> 4) & 63))
			return e;
		break;
	default:
		// "no decision" run as an instruction would be a tree of no checks
		if (w.marks[r] & MARK_BRANCHED)
			return fail(w, DFWS_BRANCH_INTO_WTREE);
		break;
	}
	uint32_t np = (b + 31) / 32;
	if (r + 1 + np > n)
		return fail(w, DFWS_TRUNCATED);
	for (uint32_t j = 1; j <= np; j++) {
		if (w.marks[r + j])
			return fail(w, DFWS_WTREE_MISALIGN);
		cv(w, r + j);
	}
	uint32_t e = r + 1 + np;
	if (np % 2 == 0 && e < n && w.marks[e] == 0) {
		cv(w, e);
		e++;
	}
	*next = e;
	return 0;
}

// The tree array at i (its mark o); *next is the word after it.
int check_array(struct walk &w, uint32_t i, uint16_t o, uint32_t h, uint32_t *next)
{
	if (w.limit[i] < h)
		h = w.limit[i];
	uint32_t k = (o >> 9) & 3, b = o & 0x1ff;
	if (k == 2)
		return check_leaf(w, i, b, h, next);
	if (b >= h)
		return fail(w, DFWS_BAD_WTREE_BIT);
	uint32_t c = k == 3 ? 4 : 2;
	if (i + c > w.s.ntext)
		return fail(w, DFWS_TRUNCATED);
	for (uint32_t j = 0; j < c; j++) {
		cv(w, i + j);
		if (j > 0 && w.marks[i + j])
			return fail(w, DFWS_WTREE_MISALIGN);
		uint32_t cw = w.s.text[i + j].v;
		uint32_t cb = cw & 0x1ff;
		if (cb == DFW_NO_NODE) {
			if (k == 0)
				return fail(w, DFWS_BAD_WTREE_POINTER);
			continue;
		}
		uint32_t ca = i + j + 1 + (cw >> 11);
		if (ca >= w.s.ntext)
			return fail(w, DFWS_BRANCH_TOO_FAR);
		if (int e = mark_array(w, ca, (cw >> 9) & 3, cb, h))
			return e;
	}
	if (k != 1) {
		*next = i + c;
		return 0;
	}
	// the node's own leaf follows its children: no other array starts there,
	// and one entered by a branch runs its result word
	uint32_t r = i + c;
	if (r < w.s.ntext && mark_kind(w.marks[r]) == DFW_MARK_TREE)
		return fail(w, DFWS_WTREE_MISALIGN);
	if (r < w.s.ntext && mark_kind(w.marks[r]) == DFW_MARK_INSN)
		w.marks[r] |= MARK_BRANCHED;
	return check_leaf(w, r, b, h, next);
}

int walk_text(struct walk &w)
{
	uint32_t n = w.s.ntext;
	struct dfw_word *t = w.s.text;
	uint16_t g = 0;
	uint32_t h = 0, l = 0;
	uint32_t i = 0;
	int kl = w.key_len;
	while (i < n) {
		uint16_t o = w.marks[i];
		uint16_t ok = mark_kind(o);
		if (g == 0 && ok == 0)
			return fail(w, DFWS_INS_UNREACHED);
		if (g != 0 && ok == DFW_MARK_TREE)
			return fail(w, DFWS_WTREE_SEQUENTIAL);
		if (ok == DFW_MARK_TREE) {
			if (int e = check_array(w, i, o, h, &i))
				return e;
			g = 0;
			continue;
		}
		if (g == 0 && ok == DFW_MARK_TERM) {
			cv(w, i);
			if (i >= l)
				h = 0;
			i++;
			continue;
		}
		cv(w, i);
		if (i >= l)
			h = 0;
		uint32_t x = t[i].v;
		uint32_t words = 1, size = 0, f = 0, skip = 0;
		switch (x & 7) {
		case 0:
			if (x & 8) {
				if (ok != DFW_MARK_TERM)
					return fail(w, DFWS_NOREF_TERMINATION);
				g = 0;
				i++;
				continue;
			}
			f = (x >> 4) & 63;
			if ((x >> 10) == 0) {
				g = (uint16_t)(DFW_MARK_INSN | f);
			} else {
				g = 0;
				if (int e = mark_target(w, i + 1 + (x >> 10), f))
					return e;
			}
			i++;
			continue;
		case 4:
			if (!(x & 8)) {
				if (x & 0x30)
					return fail(w, DFWS_NOREF_TERMINATION);
				t[i].v = DFW_TERM_DISCARD;
				g = 0;
				i++;
				continue;
			} else {
				f = (x >> 4) & 63;
				if ((int)f >= kl)
					return fail(w, DFWS_BAD_DATA_OFFSET);
				uint32_t a = i + 1 + (x >> 21);
				if (a >= n)
					return fail(w, DFWS_BRANCH_TOO_FAR);
				uint32_t hb = (uint32_t)(kl - (int)f) * 8;
				if (l <= i + 1) {
					h = hb;
					l = a;
				} else if (a != l) {
					return fail(w, DFWS_WTREE_INTERLEAVED);
				} else if (hb < h) {
					h = hb;
				}
				if (((x >> 10) & 0x1ff) != DFW_NO_NODE)
					if (int e = mark_array(w, a, (x >> 19) & 3, (x >> 10) & 0x1ff, hb))
						return e;
				g = (uint16_t)(DFW_MARK_INSN | f);
				i++;
				continue;
			}
		case 1: f = (x >> 6) & 63; size = 1; skip = (x >> 12) & 0xfff; break;
		case 3: f = (x >> 6) & 63; size = 4; skip = x >> 12; words = 2; break;
		case 6: f = (x >> 6) & 63; size = 2; skip = x >> 12; words = 2; break;
		case 7: f = (x >> 6) & 63; size = 4; skip = x >> 12; words = 3; break;
		case 2:
		case 5: {
			uint32_t fg = g & MARK_OFF, fo = ok != 0 ? (o & MARK_OFF) : 0;
			f = fg > fo ? fg : fo;
			size = (x & 7) == 2 ? 2 : 1;
			skip = (x >> 6) & 0x3ff;
			break;
		}
		}
		if (i + words > n)
			return fail(w, DFWS_TRUNCATED);
		for (uint32_t j = 1; j < words; j++) {
			if (w.marks[i + j])
				return words == 3 ? fail(w, DFWS_BAD_BRANCH) : fail(w, -1);
			cv(w, i + j);
		}
		if ((int)(f + size) > kl)
			return fail(w, DFWS_BAD_DATA_OFFSET);
		g = (uint16_t)(DFW_MARK_INSN | f);
		h = 0;
		if (int e = mark_target(w, i + words + skip, f))
			return e;
		i += words;
	}
	if (g != 0)
		return fail(w, DFWS_TRUNCATED);
	return 0;
}

void swap_header(struct dph *h)
{
	h->dph_magic = DPH_MAGIC;
	h->dph_action_len = swap32(h->dph_action_len);
	h->dph_ri_len = swap32(h->dph_ri_len);
	h->dph_spare1 = swap32(h->dph_spare1);
	h->dph_spare2 = swap32(h->dph_spare2);
	h->dph_aux2_len = swap32(h->dph_aux2_len);
	h->dph_counter_len = swap32(h->dph_counter_len);
	h->dph_policer_len = swap32(h->dph_policer_len);
	h->dph_aux1_len = swap32(h->dph_aux1_len);
	h->dph_dir_len = swap32(h->dph_dir_len);
	h->dph_aux3_len = swap32(h->dph_aux3_len);
	h->dph_text_len = swap32(h->dph_text_len);
	h->dph_tail_len = swap32(h->dph_tail_len);
}

} // namespace

const char *dfw_stat_name(int slot) { return slot >= 6 && slot <= 31 ? stat_names[slot - 6] : nullptr; }

uint64_t dfw_image_size(const struct dph *h)
{
	if (h->dph_flags & DPH_F_COMPACT)
		return (uint64_t)DPH_SIZE + h->dph_ri_len + h->dph_text_len;
	return (uint64_t)DPH_SIZE + h->dph_action_len + h->dph_ri_len + h->dph_counter_len + h->dph_policer_len +
	    h->dph_aux1_len + h->dph_aux2_len + h->dph_dir_len + h->dph_aux3_len + h->dph_text_len + h->dph_tail_len;
}

void dfw_sections_of(struct dph *h, struct dfw_sections *s)
{
	uint8_t *p = reinterpret_cast<uint8_t *>(h) + DPH_SIZE;
	s->counters = nullptr;
	s->policers = nullptr;
	s->dir = nullptr;
	s->ncounters = s->npolicers = s->ndir = 0;
	// a compact image carries the routing instances and the text only
	bool compact = (h->dph_flags & DPH_F_COMPACT) != 0;
	uint32_t alen = compact ? 0 : h->dph_action_len;
	s->actions = reinterpret_cast<struct dpa *>(p);
	s->nactions = alen / DPA_SIZE;
	p += alen;
	s->ris = reinterpret_cast<struct dpr *>(p);
	s->nris = h->dph_ri_len / DPR_SIZE;
	p += h->dph_ri_len;
	if (!compact) {
		s->counters = reinterpret_cast<struct dpc *>(p);
		s->ncounters = h->dph_counter_len / DPC_SIZE;
		p += h->dph_counter_len;
		s->policers = reinterpret_cast<struct dpp *>(p);
		s->npolicers = h->dph_policer_len / DPP_SIZE;
		p += h->dph_policer_len + h->dph_aux1_len + h->dph_aux2_len;
		s->dir = reinterpret_cast<struct dfw_word *>(p);
		s->ndir = h->dph_dir_len / 4;
		p += h->dph_dir_len + h->dph_aux3_len;
	}
	s->text = reinterpret_cast<struct dfw_word *>(p);
	s->ntext = h->dph_text_len / 4;
}

int dfw_sanitize(uint32_t size, uint8_t *image, int key_len, uint16_t *marks)
{
	struct walk w = {};
	w.key_len = key_len;
	w.marks = marks;
	w.err = 0;
	if (size < DPH_SIZE)
		return fail(w, DFWS_BAD_SIZE);
	struct dph *h = reinterpret_cast<struct dph *>(image);
	if ((h->dph_version & 0x0f) != DPH_FORMAT_VERSION)
		return fail(w, DFWS_BAD_VERSION);
	uint32_t magic = h->dph_magic;
	if (magic != DPH_MAGIC && magic != DPH_MAGIC_SWAPPED)
		return fail(w, DFWS_BAD_MAGIC);
	w.swapped = magic == DPH_MAGIC_SWAPPED;
	if (w.swapped)
		swap_header(h);
	if (dfw_image_size(h) != size)
		return fail(w, DFWS_BAD_SIZE);
	if (h->dph_action_len % DPA_SIZE || h->dph_ri_len % DPR_SIZE || h->dph_counter_len % DPC_SIZE ||
	    h->dph_policer_len % DPP_SIZE || h->dph_text_len % 4 || h->dph_tail_len % 4)
		return fail(w, DFWS_BAD_SEGSIZE);
	if (h->dph_text_len / 4 == 0)
		return fail(w, DFWS_NO_TEXT);
	dfw_sections_of(h, &w.s);
	if (h->dph_target == DPH_TARGET_UNCHECKED) {
		// not walked, but its names are copied into records and trees all
		// the same
		for (uint32_t i = 0; i < w.s.ncounters; i++)
			if (w.s.counters[i].dpc_name_len > DFW_NAME_LEN)
				return fail(w, DFWS_BAD_COUNTER);
		for (uint32_t i = 0; i < w.s.npolicers; i++)
			if (w.s.policers[i].dpp_name_len > DFW_NAME_LEN)
				return fail(w, DFWS_BAD_POLICER);
		return 0;
	}
	uint32_t n = w.s.ntext;
	memset(marks, 0, (size_t)n * 2);
	for (uint32_t i = 0; i < w.s.nactions; i++) {
		struct dpa *a = &w.s.actions[i];
		if (w.swapped) {
			a->dpa_flags = swap32(a->dpa_flags);
			a->dpa_next = swap32(a->dpa_next);
			a->dpa_counter = swap32(a->dpa_counter);
			a->dpa_policer = swap32(a->dpa_policer);
			a->dpa_ri = swap32(a->dpa_ri);
			for (int j = 0; j < 3; j++)
				a->spare28[j] = swap32(a->spare28[j]);
			a->dpa_term_off = swap32(a->dpa_term_off);
			a->spare44 = swap32(a->spare44);
		}
		if (a->dpa_kind > DPA_KIND_MAX)
			return fail(w, DFWS_BAD_ACTION);
		// a routing-instance action reads its entry
		if (a->dpa_kind == DPA_ROUTING_INSTANCE && a->dpa_ri >= w.s.nris)
			return fail(w, DFWS_BAD_ACTION);
		if ((a->dpa_flags & DPA_COUNT) && a->dpa_counter >= w.s.ncounters)
			return fail(w, DFWS_BAD_COUNTER);
		if ((a->dpa_flags & DPA_POLICE) && a->dpa_policer >= w.s.npolicers)
			return fail(w, DFWS_BAD_POLICER);
		uint32_t ti = a->dpa_term_off / 4;
		if (ti >= n)
			return fail(w, DFWS_BAD_DIRECTORY_OFFSET);
		uint32_t tw = w.swapped ? swap32(w.s.text[ti].v) : w.s.text[ti].v;
		if ((tw & 15) != DFW_TERM_DISCARD && (tw & 15) != DFW_TERM_ACTION)
			return fail(w, DFWS_BAD_TERMINATION);
		uint32_t nw = (i << 10) | DFW_TERM_ACTION;
		w.s.text[ti].v = w.swapped ? swap32(nw) : nw;
		if (marks[ti])
			return fail(w, DFWS_MULTIPLE_REFERENCE);
		marks[ti] = DFW_MARK_TERM;
	}
	// a next term continues the run at its word with no key offset
	for (uint32_t i = 0; i < w.s.nactions; i++) {
		struct dpa *a = &w.s.actions[i];
		if (a->dpa_kind == DPA_NEXT_TERM)
			if (int e = mark_target(w, a->dpa_next, 0))
				return e;
	}
	for (uint32_t i = 0; i < w.s.ncounters; i++) {
		struct dpc *c = &w.s.counters[i];
		if (c->dpc_name_len > DFW_NAME_LEN)
			return fail(w, DFWS_BAD_COUNTER);
		c->dpc_packets = c->dpc_bytes = c->dpc_spare = 0;
	}
	for (uint32_t i = 0; i < w.s.npolicers; i++) {
		struct dpp *p = &w.s.policers[i];
		if (w.swapped) {
			p->dpp_rate = swap64(p->dpp_rate);
			p->dpp_burst = swap64(p->dpp_burst);
			p->spare16 = swap32(p->spare16);
		}
		if (p->dpp_name_len > DFW_NAME_LEN)
			return fail(w, DFWS_BAD_POLICER);
	}
	if (marks[0] == 0)
		marks[0] = DFW_MARK_INSN;
	if (h->dph_dir_len > 7) {
		for (uint32_t i = 0; i < w.s.ndir; i++) {
			if (w.swapped)
				w.s.dir[i].v = swap32(w.s.dir[i].v);
			uint32_t d = w.s.dir[i].v;
			if (d >= n)
				return fail(w, DFWS_BAD_DIRECTORY_OFFSET);
			if (marks[d] == 0)
				marks[d] = DFW_MARK_INSN;
		}
	}
	w.limit = static_cast<uint16_t *>(malloc((size_t)n * 2, M_TEMP, M_NOWAIT));
	if (w.limit == nullptr)
		return ENOMEM;
	int e = walk_text(w);
	free(w.limit, M_TEMP);
	return e;
}

int dfw_key_length(const struct dph *h)
{
	int chip = h->dph_version >> 4;
	if (chip > 3)
		return 0;
	static constexpr uint8_t inet[4] = { 29, 31, 35, 64 }, inet6[4] = { 48, 52, 52, 64 };
	switch (h->dph_proto) {
	case 2: return inet[chip];
	case 3: return inet6[chip];
	case 4:
	case 7: return 40;
	case 5:
	case 8:
		// the platform's hook table says nothing of the wider key here
		return 40;
	case 6: {
		if (chip != 3)
			return 40;
		uint32_t t = qzv_product_type;
		bool wide = t == 1 || t == 20 || t == 21 || t == 33 || t == 48 || t == 88 || t == 89 || t == 96 ||
		    (t >= 120 && t <= 123) || t == 128 || (t >= 131 && t <= 133) || (t >= 136 && t <= 138) ||
		    (t >= 140 && t <= 161) || t == 166 || (t >= 168 && t <= 170) ||
		    ((t == 14 || t == 15) && dfw_pfe_type() == 3);
		return wide ? 59 : 40;
	}
	default: return 0;
	}
}

int dfw_check_image(uint32_t size, uint8_t *image)
{
	// one mark a text word; the text is never longer than the image
	size_t n = ((size_t)size / 4 + 1) * 2;
	uint16_t *marks = static_cast<uint16_t *>(malloc(n, M_TEMP, M_WAITOK | M_ZERO));
	if (marks == nullptr)
		return ENOMEM;
	int e = dfw_check_filter(size, image, marks);
	free(marks, M_TEMP);
	return e;
}

int dfw_check_filter(uint32_t size, uint8_t *image, uint16_t *marks)
{
	if (size < DPH_SIZE)
		return dfw_sanitize(size, image, 0, marks);
	const struct dph *h = reinterpret_cast<const struct dph *>(image);
	if ((h->dph_version >> 4) > 3) {
		log(LOG_ERR, "%s: %s:%d: Unknown chip version\n", "dfw_check_filter", "sys/net/dfw", __LINE__);
		return EINVAL;
	}
	if (h->dph_proto < 2 || h->dph_proto > 8) {
		log(LOG_ERR, "%s: %s:%d: Unknown protocol %d\n", "dfw_check_filter", "sys/net/dfw", __LINE__,
		    h->dph_proto);
		return EINVAL;
	}
	int e = dfw_sanitize(size, image, dfw_key_length(h), marks);
	if (e != 0) {
		log(LOG_ERR, "%s: %s:%d: dfw_sanitize() returned error\n", "dfw_check_filter", "sys/net/dfw", __LINE__);
		for (int slot = 6; slot <= 31; slot++)
			if (dfw_stats[slot] != 0)
				log(LOG_ERR, slot >= 22 ? "%d %s  errors . \n" : "%d %s errors . \n", (int)dfw_stats[slot],
				    dfw_stat_name(slot));
	}
	return e;
}
