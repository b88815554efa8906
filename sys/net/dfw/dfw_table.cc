// The filter table: installed filters by index, their replacement with the
// counters carried over by name, the shared policer states, and the
// name-ordered index tables the statistics requests page through.
#include "sys/net/dfw/dfw.h"

#include "sys/net/tree/itable.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/priority.h"
#include "sys/sys/proc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

// Keeps each installed filter as one record in dfw_tables and changes that table through
// dfw_request, which creates it on first use. An add or change builds policer states, decoded
// program and name-ordered tables in a local copy and then overwrites the record in place, so a
// failure on the way leaves the old filter as it was. Shared policer states live in a separate
// list with reference counts, so they can outlast a single filter. Each install takes a new
// generation number, by which a counter copy that slept notices a change. Interface state and
// packet engines are reached through registered hooks.
MALLOC_DEFINE(M_IPFW, "IpFw/IpAcct", "IpFw/IpAcct chain's");

struct itable32 *dfw_tables;
uint32_t dfw_generation_number;

namespace {

// One state per shared policer name, with the number of installed images
// that name it.
struct dfw_shared_policer {
	struct dfw_shared_policer *next;
	// Counted per policer entry: an image with two policers of the same name adds two on taking
	// and gives two back on release.
	uint16_t refs;
	uint8_t name_len;
	char name[DFW_NAME_LEN];
	struct dps dps;
};
struct dfw_shared_policer *dfw_shared_policer_state_root;

void nop_report(int, uint8_t, uint32_t, uint32_t, const struct dph *) {}
void nop_filter(struct dfw_filter *) {}
// Default operations that do nothing, so dfw_update can call through update_ops without testing
// for null.
const struct dfw_update_ops nop_update = { nop_report, nop_filter, nop_filter, nop_filter };
const struct dfw_update_ops *update_ops = &nop_update;
bool no_hw(void) { return false; }
uint32_t no_pfe_type(void) { return 0; }
// The first two hooks are always callable; the rest are null, and callers test for that to see
// that no engines are registered.
const struct dfw_engine_hooks no_engines = { no_hw, no_pfe_type, nullptr, nullptr, nullptr, nullptr, nullptr };
const struct dfw_engine_hooks *engine_hooks = &no_engines;

struct dfw_shared_policer *shared_find(const char *name, uint8_t len)
{
	for (struct dfw_shared_policer *s = dfw_shared_policer_state_root; s != nullptr; s = s->next)
		if (s->name_len == len && memcmp(s->name, name, len) == 0)
			return s;
	return nullptr;
}

bool may_share(const struct dph *h)
{
	return (h->dph_flags & DPH_F_SHARED_POLICERS) || (h->dph_flags2 & DPH_F2_SHARED_POLICERS);
}

// Takes (+1) or releases (-1) the image's references to the shared states
// of its policers' names; a name without memory for its state is skipped,
// and a state nothing names any more goes.
void shared_refs(struct dph *h, int delta)
{
	struct dfw_sections s;
	dfw_sections_of(h, &s);
	for (uint32_t i = 0; i < s.npolicers; i++) {
		const struct dpp *p = &s.policers[i];
		if (!dfw_policer_is_shared(p))
			continue;
		struct dfw_shared_policer *n = shared_find(p->dpp_name, p->dpp_name_len);
		// Only a take creates a state. A release that finds none, for instance because memory was
		// short at the take, passes over the name.
		if (n == nullptr && delta > 0) {
			n = static_cast<struct dfw_shared_policer *>(malloc(sizeof(*n), M_IPFW, M_NOWAIT | M_ZERO));
			if (n == nullptr)
				continue;
			n->name_len = p->dpp_name_len;
			memcpy(n->name, p->dpp_name, n->name_len);
			n->next = dfw_shared_policer_state_root;
			dfw_shared_policer_state_root = n;
		}
		if (n == nullptr)
			continue;
		// The cast brings the sum back to 16 bits, so a delta of -1 takes 1 to 0, and the state is
		// then unlinked and freed.
		n->refs = (uint16_t)(n->refs + delta);
		if (n->refs != 0)
			continue;
		for (struct dfw_shared_policer **pp = &dfw_shared_policer_state_root; *pp; pp = &(*pp)->next)
			if (*pp == n) {
				*pp = n->next;
				break;
			}
		free(n, M_IPFW);
	}
}

void shared_take(struct dph *h) { shared_refs(h, 1); }
void shared_release(struct dph *h) { shared_refs(h, -1); }

constexpr int SP_ADD = 1, SP_CHANGE = 2, SP_DELETE = 3;

int dfw_update_local_shared_policer(int op, struct dph *old, struct dph *nw)
{
	const char *fn = "dfw_update_local_shared_policer";
	switch (op) {
	case SP_ADD:
		if (nw == nullptr) {
			log(LOG_ERR, "%s: ndph is null in RTM_ADD case", fn);
			return EINVAL;
		}
		if (nw->dph_policer_len != 0 && may_share(nw))
			shared_take(nw);
		return 0;
	case SP_CHANGE:
		if (old == nullptr || nw == nullptr) {
			log(LOG_ERR, "%s: Either odph is null or ndph in RTM_CHANGE case", fn);
			return EINVAL;
		}
		if (old->dph_policer_len == 0 && nw->dph_policer_len == 0)
			return 0;
		// If neither image has a sharing flag, the list is not touched. Otherwise the old image's
		// references go first and the new image's are taken afterwards.
		if (may_share(old) || may_share(nw)) {
			shared_release(old);
			shared_take(nw);
		}
		return 0;
	case SP_DELETE:
		if (old == nullptr) {
			log(LOG_ERR, "%s: odph is null in RTM_DELETE case", fn);
			return EINVAL;
		}
		if (old->dph_policer_len != 0 && may_share(old)) {
			if (nw != nullptr)
				log(LOG_INFO, "%s: new filter program should be NULL for op %d", fn, op);
			shared_release(old);
		}
		return 0;
	default:
		log(LOG_ERR, "%s: Invalid opcode %d", fn, op);
		return EINVAL;
	}
}

uint32_t uptime_usec(void)
{
	struct timeval tv;
	getmicrouptime(&tv);
	return (uint32_t)tv.tv_usec;
}

int dfw_check_sleep(uint32_t *last, const struct dfw_filter *f, uint32_t index)
{
	uint32_t now = uptime_usec();
	// Under 5 ms of work since the last pause means no sleep. Only the microsecond part of the
	// uptime is kept, so when a new second begins, say last 999000 and now 200, the unsigned
	// difference is huge and the sleep comes early.
	if (now - *last <= 5000)
		return 0;
	int gen = (int)f->generation;
	int e = tsleep(&dfw_generation_number, PCATCH, "dfw-kernel counter copy", hz / 100 > 0 ? hz / 100 : 1);
	if (e == EINTR || e == ERESTART) {
		log(LOG_ERR, "%s Intr while sleep. All cntrs may not be copied", "dfw_check_sleep");
		return e;
	}
	if (e != 0 && e != EWOULDBLOCK)
		return e;
	// The filter may have been deleted or replaced during the sleep, so f is compared as a pointer
	// first and its generation read only if the index still leads to the same record. Every
	// install raises the generation, so a replacement in place shows as well.
	if (dfw_filter_lookup(index) != f || (int)f->generation != gen) {
		log(LOG_ERR, "%s:Filter num=%d af = %d deleted/changed\n", "dfw_check_sleep", (int)index, f->family);
		return EINVAL;
	}
	*last = uptime_usec();
	return 0;
}

// Counts of the old image's counters copied into the new one's by name
// (the first old counter of a name wins).
int dfw_local_counter_copy(struct dfw_filter *f, struct dph *old, struct dph *nw)
{
	if (old == nullptr || nw == nullptr) {
		log(LOG_ERR, "%s: Either odph is null or ndph ", "dfw_local_counter_copy");
		return EINVAL;
	}
	struct dfw_sections os, ns;
	dfw_sections_of(old, &os);
	dfw_sections_of(nw, &ns);
	uint32_t last = uptime_usec();
	// Only counters of the new image get values: one without a namesake in the old image keeps
	// what its image came with, and old counters that are gone are dropped. The old image is only
	// read, so stopping halfway does not disturb it.
	for (uint32_t i = 0; i < ns.ncounters; i++) {
		struct dpc *c = &ns.counters[i];
		for (uint32_t j = 0; j < os.ncounters; j++) {
			const struct dpc *o = &os.counters[j];
			if (o->dpc_name_len == c->dpc_name_len && memcmp(o->dpc_name, c->dpc_name, c->dpc_name_len) == 0) {
				c->dpc_packets = o->dpc_packets;
				c->dpc_bytes = o->dpc_bytes;
				break;
			}
		}
		if (int e = dfw_check_sleep(&last, f, f->index))
			return e;
	}
	return 0;
}

void free_sequence_tables(struct dfw_filter *f)
{
	for (int t = 0; t < DFW_SEQ_TYPES; t++) {
		if (f->seq[t] != nullptr)
			free(f->seq[t], M_IPFW);
		f->seq[t] = nullptr;
		f->seq_len[t] = 0;
	}
}

// The entries of a type (0 counters, 1 policers) in the order of their
// internal names; a name seen before leaves its slot at the end zero.
int build_sequence_table(struct dfw_filter *f, int type)
{
	// Works on f->image, so during a change it must be given the local copy that already points to
	// the new image.
	struct dfw_sections s;
	dfw_sections_of(f->image, &s);
	uint32_t n = type == 0 ? s.ncounters : s.npolicers;
	if (f->seq[type] != nullptr)
		free(f->seq[type], M_IPFW);
	f->seq[type] = nullptr;
	f->seq_len[type] = 0;
	if (n == 0)
		return 0;
	uint32_t bytes = n * 4;
	uint32_t *seq = static_cast<uint32_t *>(malloc(bytes, M_IPFW, M_NOWAIT | M_ZERO));
	char *names = static_cast<char *>(malloc((size_t)n * DFW_NAME_LEN, M_TEMP, M_NOWAIT));
	if (seq == nullptr || names == nullptr) {
		log(LOG_ERR, "%s: Memory allocation of %d bytes failed for counter type %d.",
		    "dfw_build_counter_stats_sequence_table", (int)bytes, type);
		if (seq)
			free(seq, M_IPFW);
		if (names)
			free(names, M_TEMP);
		return ENOMEM;
	}
	uint32_t kept = 0;
	for (uint32_t i = 0; i < n; i++) {
		char name[DFW_NAME_LEN + 1];
		uint8_t len = type == 0 ? s.counters[i].dpc_name_len : s.policers[i].dpp_name_len;
		memcpy(name, type == 0 ? s.counters[i].dpc_name : s.policers[i].dpp_name, len);
		name[len] = '\0';
		char *in = names + (size_t)i * DFW_NAME_LEN;
		// Ordering uses the internal name, which may be shorter than the stored one, so two
		// different stored names can count as equal here.
		dfw_get_internal_name(f, name, in);
		// insertion by name; an equal name is left out
		uint32_t at = 0;
		bool dup = false;
		while (at < kept) {
			int c = strcmp(names + (size_t)seq[at] * DFW_NAME_LEN, in);
			if (c == 0) {
				dup = true;
				break;
			}
			if (c > 0)
				break;
			at++;
		}
		if (dup)
			continue;
		// Opens a gap at the insertion point. For the names c, a, b the table goes from [0] to [1,
		// 0] to [1, 2, 0]: image indexes, in the order a, b, c.
		memmove(seq + at + 1, seq + at, (kept - at) * 4);
		seq[at] = i;
		kept++;
	}
	free(names, M_TEMP);
	f->seq[type] = seq;
	f->seq_len[type] = n;
	return 0;
}

// Reports first, then tells the interface state: mode 1 is an add, 2 a change, 3 a delete. It
// reads f->image, so for a delete it has to run before the filter is freed.
void dfw_update(int mode, uint8_t family, uint32_t index, uint32_t size, struct dfw_filter *f)
{
	update_ops->report(mode, family, index, size, f->image);
	if (mode == 1)
		update_ops->ifstate_attach(f);
	else if (mode == 2)
		update_ops->ifstate_change(f);
	else if (mode == 3)
		update_ops->ifstate_detach(f);
}

void free_filter(struct dfw_filter *f)
{
	free_sequence_tables(f);
	dfw_free_policer_state(f);
	dfw_prog_free(f->prog);
	if (f->image != nullptr)
		free(f->image, M_IPFW);
	free(f, M_IPFW);
}

// On success the table owns the image. On an error the image is not freed here and stays with the
// caller. An image equal to the installed one is freed, and *image_out becomes null with a return
// of 0.
int add_or_change(uint8_t family, uint32_t index, uint32_t size, struct dph *image, struct dph **image_out)
{
	if (index == 0 || index == 0xffff || image == nullptr)
		return EINVAL;
	struct dfw_filter *f = dfw_filter_lookup(index);
	bool made = false;
	int mode;
	struct dph *old = nullptr;
	if (f == nullptr) {
		f = static_cast<struct dfw_filter *>(malloc(sizeof(*f), M_IPFW, M_NOWAIT | M_ZERO));
		if (f == nullptr)
			return ENOMEM;
		made = true;
		// A new filter takes its shared references before the rest is built, so the common error
		// path below has to give them back. A change does not touch them until the new image is
		// installed.
		if (int e = dfw_update_local_shared_policer(SP_ADD, nullptr, image)) {
			log(LOG_ERR, "dfw_update_local_shared_policer returned error %d", e);
			free(f, M_IPFW);
			return e;
		}
		mode = 1;
	} else {
		old = f->image;
		if (old == nullptr) {
			log(LOG_ERR, "%s: Either odph is null or ndph ", "dfw_local_counter_copy");
			return EINVAL;
		}
		// Same size and same digest count as the same program: the installed filter keeps its
		// counters, policer states and generation, and no hook is called.
		if (f->image_len == size && memcmp(old->dph_digest, image->dph_digest, sizeof(image->dph_digest)) == 0) {
			free(image, M_IPFW);
			*image_out = nullptr;
			return 0;
		}
		// The counts are carried over before anything is installed, and this step may sleep. If it
		// fails, the old filter stays in force.
		if (old->dph_counter_len != 0 && image->dph_counter_len != 0)
			if (int e = dfw_local_counter_copy(f, old, image)) {
				log(LOG_ERR, "dfw_local_counter_copy returned error %d", e);
				return e;
			}
		mode = 2;
	}
	// the new image, its policer states and its index tables are made
	// aside; the record keeps the old ones until all are there
	struct dfw_filter nf = *f;
	nf.image = image;
	nf.dps = nullptr;
	// decoded once here; without memory for it the words are run
	nf.prog = image->dph_target != DPH_TARGET_UNCHECKED ? dfw_decode(image) : nullptr;
	nf.seq[0] = nf.seq[1] = nf.seq[2] = nf.seq[3] = nullptr;
	struct dfw_sections ns;
	dfw_sections_of(image, &ns);
	int e = 0;
	if (ns.npolicers != 0 && dfw_alloc_policer_state(&nf, ns.npolicers * (uint32_t)sizeof(struct dps)) != 0) {
		log(LOG_ERR, "dfw_alloc_policer_state() Returned ENOMEM");
		e = ENOMEM;
	}
	if (e == 0)
		e = build_sequence_table(&nf, 0);
	if (e == 0)
		e = build_sequence_table(&nf, 1);
	// Only a new record has to be inserted. A change reuses the record at its old address, so
	// pointers to the filter stay valid across a replacement, though pointers to its image or
	// tables do not.
	if (e == 0 && made) {
		struct dfw_filter blank = *f;
		*f = nf;
		e = itable32_insert(dfw_tables, f, &index);
		*f = blank;
	}
	if (e != 0) {
		free_sequence_tables(&nf);
		dfw_free_policer_state(&nf);
		dfw_prog_free(nf.prog);
		if (made) {
			dfw_update_local_shared_policer(SP_DELETE, image, nullptr);
			free(f, M_IPFW);
		}
		return e;
	}
	struct dps *old_dps = f->dps;
	// Keeps the old tables and program reachable after the record is overwritten; they are freed
	// only once the record points to the new ones.
	struct dfw_filter was = *f;
	nf.generation = ++dfw_generation_number;
	nf.family = family;
	nf.image_len = size;
	nf.index = index;
	nf.key_len = (uint8_t)dfw_key_length(image);
	*f = nf;
	if (!made) {
		dfw_update_local_shared_policer(SP_CHANGE, old, image);
		free_sequence_tables(&was);
		dfw_prog_free(was.prog);
		if (old_dps != nullptr)
			free(old_dps, M_IPFW);
		free(old, M_IPFW);
	}
	*image_out = image;
	// Comes last, so the hooks see a record that is complete and already in the table.
	dfw_update(mode, family, index, size, f);
	return 0;
}

} // namespace

bool dfw_policer_is_shared(const struct dpp *p) { return (p->dpp_flags & DPP_F_SHARED) != 0; }

struct dps *dfw_get_shared_policer_state(const struct dpp *p)
{
	struct dfw_shared_policer *n = shared_find(p->dpp_name, p->dpp_name_len);
	return n != nullptr ? &n->dps : nullptr;
}

// Returns -1 if no state has this name, which sets that case apart from a real count.
int dfw_shared_policer_refs(const struct dpp *p)
{
	struct dfw_shared_policer *n = shared_find(p->dpp_name, p->dpp_name_len);
	return n != nullptr ? n->refs : -1;
}

int dfw_alloc_policer_state(struct dfw_filter *f, uint32_t bytes)
{
	if (f == nullptr)
		return EINVAL;
	struct dps *s = static_cast<struct dps *>(malloc(bytes ? bytes : 1, M_IPFW, M_NOWAIT | M_ZERO));
	if (s == nullptr)
		return ENOMEM;
	f->dps = s;
	return 0;
}

void dfw_free_policer_state(struct dfw_filter *f)
{
	if (f != nullptr && f->dps != nullptr) {
		free(f->dps, M_IPFW);
		f->dps = nullptr;
	}
}

void dfw_update_ops_register(const struct dfw_update_ops *ops) { update_ops = ops != nullptr ? ops : &nop_update; }

void dfw_engine_hooks_register(const struct dfw_engine_hooks *hooks) { engine_hooks = hooks != nullptr ? hooks : &no_engines; }

const struct dfw_engine_hooks *dfw_engine_hooks_get(void) { return engine_hooks; }

bool dfw_hw_has_firewall(void) { return engine_hooks->hw_has_firewall(); }

uint32_t dfw_pfe_type(void) { return engine_hooks->pfe_type(); }

int dfw_tables_init(void)
{
	if (dfw_tables != nullptr)
		return 0;
	struct itable_params p = {};
	p.grow = 64;
	dfw_tables = itable32_create(&p);
	return dfw_tables != nullptr ? 0 : ENOMEM;
}

struct dfw_filter *dfw_filter_lookup(uint32_t index)
{
	return static_cast<struct dfw_filter *>(itable32_lookup(dfw_tables, &index));
}

struct rts_ifstate *dfw_filter_get_ifstate(uint32_t index)
{
	// Tests for the table itself, so it can be called before a first filter has created it.
	struct dfw_filter *f = dfw_tables != nullptr ? dfw_filter_lookup(index) : nullptr;
	return f != nullptr ? static_cast<struct rts_ifstate *>(f->ifstate) : nullptr;
}

// Walks begin with 0 and then pass the index seen last. No filter is missed that way, since an add
// refuses index 0.
struct dfw_filter *dfw_filter_next(uint32_t index)
{
	uint32_t out = 0;
	return static_cast<struct dfw_filter *>(itable32_getnext(dfw_tables, &index, &out, ITABLE_MASK_ALL));
}

int dfw_request(int op, uint8_t family, uint32_t index, uint32_t size, struct dph *image, uint32_t *index_out,
    uint32_t *size_out, struct dph **image_out)
{
	// A family outside 1 to 80 is replaced by 2 rather than refused.
	if (family < 1 || family > 80)
		family = 2;
	struct dph *out = nullptr;
	uint32_t found = index;
	int e = 0;
	if (dfw_tables == nullptr && dfw_tables_init() != 0)
		return ENOMEM;
	switch (op) {
	case DFW_OP_ADD:
	case DFW_OP_CHANGE:
		e = add_or_change(family, index, size, image, &out);
		break;
	case DFW_OP_DELETE: {
		struct dfw_filter *f = dfw_filter_lookup(index);
		if (f == nullptr)
			return ENOENT;
		// The order matters: references are found through the image and the hooks are given the
		// record, so both steps come before the removal and the free.
		dfw_update_local_shared_policer(SP_DELETE, f->image, nullptr);
		dfw_update(3, f->family, index, f->image_len, f);
		itable32_remove(dfw_tables, &index);
		free_filter(f);
		break;
	}
	case DFW_OP_GET:
	case DFW_OP_GETNEXT: {
		struct dfw_filter *f = op == DFW_OP_GET ? dfw_filter_lookup(index) : dfw_filter_next(index);
		if (f == nullptr || f->image == nullptr)
			return ENOENT;
		out = f->image;
		found = f->index;
		break;
	}
	default:
		return EOPNOTSUPP;
	}
	if (e != 0)
		return e;
	if (index_out != nullptr)
		*index_out = found;
	if (image_out != nullptr)
		*image_out = out;
	if (size_out != nullptr) {
		// The size is that of the installed record and is 0 when there is no image to return, as
		// after a delete or after a change to an identical program. The outputs are written only
		// on success.
		const struct dfw_filter *f = out != nullptr ? dfw_filter_lookup(found) : nullptr;
		*size_out = f != nullptr ? f->image_len : 0;
	}
	return 0;
}

void dfw_get_filter_name(void *, uint32_t index, char *buf)
{
	const struct dfw_filter *f = dfw_filter_lookup(index);
	if (f == nullptr || f->image == nullptr) {
		strlcpy(buf, "Unknown", DFW_NAME_LEN);
		return;
	}
	// Needs a buffer of DFW_NAME_LEN bytes. The last byte is always overwritten with zero, so a
	// name that fills the whole field loses its final character.
	memcpy(buf, f->image->dph_name, DFW_NAME_LEN);
	buf[DFW_NAME_LEN - 1] = '\0';
}

namespace {

const char *last_occurrence(const char *in, const char *what)
{
	size_t wl = strlen(what), il = strlen(in);
	const char *last = nullptr;
	for (size_t i = 0; wl <= il && i + wl <= il; i++)
		if (memcmp(in + i, what, wl) == 0)
			last = in + i;
	return last;
}

} // namespace

void dfw_get_internal_name(const struct dfw_filter *f, const char *name, char *buf)
{
	buf[0] = '\0';
	if (name == nullptr)
		return;
	strlcpy(buf, name, DFW_NAME_LEN);
	const struct dph *h = f != nullptr ? f->image : nullptr;
	if (h == nullptr || h->dph_suffix[0] == '\0')
		return;
	char fname[DFW_NAME_LEN + 1], suffix[130];
	memcpy(fname, h->dph_name, DFW_NAME_LEN);
	fname[DFW_NAME_LEN] = '\0';
	memcpy(suffix, h->dph_suffix, 129);
	suffix[129] = '\0';
	// Strips from the name what the filter's own name ends with, from its last occurrence of the
	// suffix on. For filter "in-ge0" with suffix "ge0" the tail is "-ge0", and counter "cnt-ge0"
	// becomes "cnt".
	const char *last = last_occurrence(fname, suffix);
	if (last == nullptr)
		return;
	char s[DFW_NAME_LEN + 2];
	snprintf(s, sizeof(s), "-%s", last);
	const char *cut = last_occurrence(buf, s);
	// A name without that tail comes back empty, whereas a filter without a suffix, or whose name
	// does not contain it, leaves the name as copied.
	if (cut == nullptr)
		buf[0] = '\0';
	else
		buf[cut - buf] = '\0';
}
