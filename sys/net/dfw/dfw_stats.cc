// The kernel's own firewall statistics: counter and policer records in the
// name order of a filter's index tables, clearing them, and the packet log
// read from the newest entry on.
#include "sys/net/dfw/dfw.h"

#include "sys/net/tree/itable.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"
#include "sys/sys/kernel.h"
#include "sys/sys/priority.h"
#include "sys/sys/proc.h"

namespace {

// A get without a name covers at most this many positions of the index table, so the caller pages
// by raising start: with 25 counters, starts 0, 10 and 20 give 10, 10 and 5 records. The limit
// counts positions, not records; policers asked for with three records each fill a page with 30.
constexpr uint32_t PAGE = 10;   // records of a get without a name

void put_record(struct dfw_counter_rec *r, const char *name, uint8_t len, uint8_t kind, uint8_t which,
    uint32_t packets, uint32_t bytes)
{
	memset(r, 0, sizeof(*r));
	if (len > DFW_NAME_LEN)
		len = DFW_NAME_LEN;
	memcpy(r->name, name, len);
	bool nul = len != 0 && name[len - 1] == '\0';
	// The reported length counts the terminator whether or not the image stores one: "abc" of
	// length 3 and "abc" plus a zero byte of length 4 both give 4. The memset above has already
	// put the zero byte behind a shorter name.
	r->name_len = (uint8_t)(nul ? len : len + 1);
	r->kind = kind;
	r->which = which;
	r->packets = packets;
	r->bytes = bytes;
}

// A shared policer counts in one state found by its name, any other in the filter's own array, at
// the policer's index in the image. The result may be null in both cases, so callers have to test
// it.
struct dps *policer_state(const struct dfw_filter *f, const struct dfw_sections &s, uint32_t i)
{
	const struct dpp *p = &s.policers[i];
	if (dfw_policer_is_shared(p)) {
		struct dps *st = dfw_get_shared_policer_state(p);
		if (st == nullptr) {
			char fname[DFW_NAME_LEN];
			dfw_get_filter_name(nullptr, f->index, fname);
			log(LOG_ERR, "%s: Shared policer %.*s in filter %s not found \n", "dfw_counter_get",
			    (int)p->dpp_name_len, p->dpp_name, fname);
		}
		return st;
	}
	return f->dps != nullptr ? &f->dps[i] : nullptr;
}

// No wanted name matches everything. Otherwise only the stored length is compared, so a wanted
// name that carries a terminating zero still matches one stored without it.
bool name_matches(const char *want, uint32_t want_len, const char *name, uint8_t len)
{
	return want == nullptr || want_len == 0 || (want_len >= len && memcmp(want, name, len) == 0);
}

} // namespace

// An empty answer is not an error: no entries, a start past the end or an unmatched name return 0
// with *out null. When records are returned, the caller owns the M_TEMP buffer, and *len is in
// bytes, not records.
int dfw_counter_get(const struct dfw_filter *f, const char *name, uint32_t name_len, uint32_t start, int type,
    bool three, uint8_t **out, uint32_t *len)
{
	*out = nullptr;
	*len = 0;
	struct dfw_sections s;
	dfw_sections_of(f->image, &s);
	// Types 2 and 3 get an empty answer without a log message, any other unknown type is logged.
	// Returning here also means that only 0 and 1 are ever used as an index into f->seq below.
	if (type != 0 && type != 1) {
		if (type != 2 && type != 3)
			log(LOG_ERR, "%s: Unknown counter type. ", "dfw_counter_get");
		return 0;
	}
	uint32_t n = type == 0 ? s.ncounters : s.npolicers;
	if (n == 0 || f->seq[type] == nullptr || start >= n)
		return 0;
	bool named = name != nullptr && name_len != 0;
	// A named get has to look at every position from start on, since the match may sit anywhere,
	// so its buffer is sized for all of them even if one record comes back.
	uint32_t end = named ? n : (start + PAGE < n ? start + PAGE : n);
	uint32_t per = type == 1 && three ? 3 : 1;
	uint8_t *buf = static_cast<uint8_t *>(malloc((size_t)(end - start) * per * sizeof(struct dfw_counter_rec),
	    M_TEMP, M_NOWAIT | M_ZERO));
	if (buf == nullptr)
		return ENOBUFS;
	auto *r = reinterpret_cast<struct dfw_counter_rec *>(buf);
	uint32_t k = 0;
	for (uint32_t pos = start; pos < end; pos++) {
		// pos is the place in name order, i the entry's index in the image. The sections and
		// policer_state are both addressed by i.
		uint32_t i = f->seq[type][pos];
		if (type == 0) {
			const struct dpc *c = &s.counters[i];
			if (!name_matches(name, name_len, c->dpc_name, c->dpc_name_len))
				continue;
			put_record(&r[k++], c->dpc_name, c->dpc_name_len, 0, 0, c->dpc_packets, c->dpc_bytes);
			continue;
		}
		const struct dpp *p = &s.policers[i];
		if (!name_matches(name, name_len, p->dpp_name, p->dpp_name_len))
			continue;
		// A policer whose state is missing still gets its record, with zero counts, so it does not
		// drop out of the page.
		struct dps zero = {};
		const struct dps *st = policer_state(f, s, i);
		if (st == nullptr)
			st = &zero;
		put_record(&r[k++], p->dpp_name, p->dpp_name_len, 1, 0, st->dps_oop_packets, st->dps_oop_bytes);
		if (per == 3) {
			put_record(&r[k++], p->dpp_name, p->dpp_name_len, 1, 1, st->dps_offered_packets,
			    st->dps_offered_bytes);
			put_record(&r[k++], p->dpp_name, p->dpp_name_len, 1, 2, st->dps_passed_packets,
			    st->dps_passed_bytes);
		}
	}
	if (k == 0) {
		free(buf, M_TEMP);
		return 0;
	}
	*out = buf;
	*len = k * (uint32_t)sizeof(struct dfw_counter_rec);
	return 0;
}

namespace {

// The kernel's part of a clear of one filter: 0 with a counter or policer
// cleared (or everything asked for), ENOENT when the name matched nothing.
int kernel_reset(struct dfw_filter *f, const char *name, uint32_t len)
{
	bool named = name != nullptr && len != 0;
	struct dfw_sections s;
	dfw_sections_of(f->image, &s);
	bool counter_hit = false;
	for (uint32_t i = 0; i < s.ncounters; i++) {
		struct dpc *c = &s.counters[i];
		if (named && !name_matches(name, len, c->dpc_name, c->dpc_name_len))
			continue;
		c->dpc_packets = c->dpc_bytes = 0;
		counter_hit = true;
		// A named clear stops at the first matching counter but still goes on to the policers, so
		// a name used by both is cleared in both.
		if (named)
			break;
	}
	for (uint32_t i = 0; i < s.npolicers; i++) {
		const struct dpp *p = &s.policers[i];
		if (named && !name_matches(name, len, p->dpp_name, p->dpp_name_len))
			continue;
		// For a shared policer this clears the one state behind the name, so the counts go to zero
		// for every filter that names it.
		if (struct dps *st = policer_state(f, s, i))
			st->dps_oop_packets = st->dps_oop_bytes = st->dps_offered_packets = st->dps_offered_bytes =
			    st->dps_passed_packets = st->dps_passed_bytes = 0;
		if (named)
			return 0;
	}
	return !named || counter_hit ? 0 : ENOENT;
}

const struct dfw_engine_hooks *engines(void) { return dfw_engine_hooks_get(); }

} // namespace

// With no engine hook registered, the answer is empty: ENOENT for a non-zero index that is not
// installed, 0 for an installed filter or index 0.
int dfw_engines_counter_get(uint32_t index, const char *name, uint32_t name_len, uint32_t start, uint8_t type,
    bool three, uint8_t **out, uint32_t *len, const struct dfw_async_reply *later)
{
	*out = nullptr;
	*len = 0;
	if (engines()->counter_get == nullptr)
		return index != 0 && dfw_filter_lookup(index) == nullptr ? ENOENT : 0;
	return engines()->counter_get(index, name, name_len, start, type, three, out, len, later);
}

int dfw_engines_psa_counter_get(uint32_t index, uint32_t start, uint32_t start2, uint8_t type, const char *psa,
    uint32_t psa_len, uint8_t **out, uint32_t *len)
{
	*out = nullptr;
	*len = 0;
	if (engines()->psa_get == nullptr)
		return index != 0 && dfw_filter_lookup(index) == nullptr ? ENOENT : 0;
	return engines()->psa_get(index, start, start2, type, psa, psa_len, out, len);
}

int dfw_engines_log_get(uint32_t index, uint32_t match, uint8_t **out, uint32_t *count)
{
	*out = nullptr;
	*count = 0;
	return engines()->log_get != nullptr ? engines()->log_get(index, match, out, count) : 0;
}

int dfw_engines_log_clear_all(void)
{
	return engines()->log_clear_all != nullptr ? engines()->log_clear_all() : 0;
}

int dfw_counter_reset(int flags, uint32_t index, const char *name, uint32_t len, uint8_t option)
{
	// Index 0 means every filter and is handled by dfwstats_reset, which calls here once for each
	// filter it walks.
	if (index == 0)
		return EOPNOTSUPP;
	bool engines_found = false;
	if ((flags & DFW_WHERE_PFE) && engines()->counter_reset != nullptr) {
		int e = engines()->counter_reset(index, name, len, option);
		// ENOENT from the engines is no failure yet, because the name may exist only among the psa
		// counters or in the kernel; any other error ends the clear at once.
		if (e != 0 && e != ENOENT)
			return e;
		engines_found = e == 0;
		// Only counter_reset is tested for null, so hooks that provide it must provide psa_reset
		// as well.
		e = engines()->psa_reset(index, name, len);
		if (e != 0 && e != ENOENT)
			return e;
		engines_found = engines_found || e == 0;
	}
	if (flags & DFW_WHERE_KERNEL) {
		struct dfw_filter *f = dfw_filter_lookup(index);
		if (f != nullptr && f->image != nullptr && kernel_reset(f, name, len) == 0)
			return 0;
	}
	// Finding the name on one side is enough: ENOENT is returned only if neither the engines nor
	// the kernel had something to clear.
	return engines_found ? 0 : ENOENT;
}

// A clear of every filter sleeps now and then; a clear asked for meanwhile
// is done by it.
int busy_clearing;
uint32_t yield_count;

int dfwstats_reset(int flags, uint32_t index, const char *name, uint32_t len, uint8_t option)
{
	if (busy_clearing)
		return 0;
	yield_count = 0;
	bool named = name != nullptr && len != 0;
	if ((flags & DFW_WHERE_PFE) && index == 0 && engines()->counter_reset != nullptr) {
		// every filter of the engines in one request each
		int e = engines()->counter_reset(0, name, len, option);
		if (!named) {
			if (e != 0 && e != ENOENT)
				return e;
			e = engines()->psa_reset(0, nullptr, 0);
			if (e != 0 && e != ENOENT)
				return e;
			// The engines have now cleared all filters, so the walk below must not ask them again
			// for each one. With both flags given, only the kernel part remains; with the engines
			// alone, the work is done.
			flags &= ~DFW_WHERE_PFE;
			if (flags == 0)
				return 0;
		}
	}
	if (index != 0)
		return dfw_counter_reset(flags, index, name, len, option);
	// By index: a filter may go while the walk sleeps.
	for (struct dfw_filter *f = dfw_filter_next(0); f != nullptr;) {
		const uint32_t at = f->index;
		// dph_noclear shields a filter only from a clear of everything; a clear by name still
		// reaches it.
		if (named || f->image == nullptr || !f->image->dph_noclear) {
			int e = dfw_counter_reset(flags, at, name, len, option);
			if (e != 0 && e != ENOENT)
				return e;
			if (++yield_count % 256 == 0) {
				busy_clearing = 1;
				// After every 256 filters the walk gives up the processor for a twentieth of a
				// second, 50 ticks at hz 1000. At least one tick is passed, because a timeout of 0
				// would sleep until a wakeup. EWOULDBLOCK is the normal end of this sleep, while a
				// signal ends the whole clear.
				e = tsleep(&busy_clearing, PCATCH, "dfw clear", hz / 20 > 0 ? hz / 20 : 1);
				busy_clearing = 0;
				if (e != 0 && e != EWOULDBLOCK)
					return e;
			}
		}
		f = dfw_filter_next(at);
	}
	return 0;
}

int dfw_log_get(bool since_given, uint32_t since_sec, uint32_t since_usec, uint32_t index, uint32_t match,
    uint8_t **out, uint32_t *count)
{
	*out = nullptr;
	*count = 0;
	int n = dfw_log_n_entries;
	if (n == 0)
		return 0;
	uint64_t boot = (uint64_t)boottime.tv_sec * 1000000 + (uint64_t)boottime.tv_usec;
	uint64_t since = (uint64_t)since_sec * 1000000 + since_usec;
	bool threshold = since_given && since > boot;
	// Entries hold microseconds since boot, the caller gives time of day. With boot at 1000 s and
	// since at 1005 s the limit is 5000000; a since at or before boot sets no limit, which also
	// keeps the subtraction from wrapping.
	uint64_t limit = threshold ? since - boot : 0;
	auto *recs = static_cast<struct dfw_log_rec *>(malloc((size_t)n * sizeof(struct dfw_log_rec), M_TEMP,
	    M_NOWAIT | M_ZERO));
	if (recs == nullptr)
		return ENOBUFS;
	uint32_t k = 0;
	// The walk begins at the newest entry and goes up through the ring, wrapping at its end,
	// toward older ones. The first entry under the limit can therefore end the loop.
	int at = dfw_log_last_entry % DFW_LOG_ENTRIES;
	for (int i = 0; i < n; i++, at++) {
		if (at >= DFW_LOG_ENTRIES)
			at = 0;
		const struct dfw_log_entry *e = &dfw_log_entries[at];
		if (threshold && e->time < limit)
			break;
		uint32_t w24 = be32dec(reinterpret_cast<const uint8_t *>(e) + 24);
		uint32_t idx = be16dec(e->index);
		// A match or index of 0 does not restrict the result. An entry holds only 16 bits of the
		// filter index, so the wanted index is cut to the same width before comparing.
		if ((match != 0 && w24 != match) || (index != 0 && idx != (index & 0xffff)))
			continue;
		struct dfw_log_rec *r = &recs[k++];
		memcpy(r, e, sizeof(*r));
		r->index = idx;
		r->rcv = w24;
		// Turns the time since boot back into time of day, the form in which since was given.
		r->time = e->time + boot;
	}
	if (k == 0) {
		free(recs, M_TEMP);
		return 0;
	}
	*out = reinterpret_cast<uint8_t *>(recs);
	*count = k;
	return 0;
}

// The next filter after an index that statistics walks do not skip; 0 when
// there is none.
uint32_t dfw_next_walked(uint32_t index)
{
	for (struct dfw_filter *f = dfw_filter_next(index); f != nullptr; f = dfw_filter_next(f->index))
		if (f->image != nullptr && !(f->image->dph_flags & DPH_F_NO_GETNEXT))
			return f->index;
	return 0;
}

int dfwstats_request(int op, int where, uint32_t start, uint32_t start2, uint8_t type, const char *name,
    uint32_t name_len, const char *psa, uint32_t psa_len, uint32_t *index, uint8_t **out, uint32_t *out_len,
    bool three, const struct dfw_async_reply *later)
{
	*out = nullptr;
	*out_len = 0;
	if ((op != DFW_OP_GET && op != DFW_OP_GETNEXT) || (where != DFW_WHERE_KERNEL && where != DFW_WHERE_PFE))
		return EOPNOTSUPP;
	// Only the engines answer a request that names no filter.
	if (type == DFW_TYPE_NO_FILTER && where != DFW_WHERE_PFE)
		return EINVAL;
	// The index found is written back through the pointer, so the caller learns which filter
	// answered and can pass it in again for the next one.
	if (op == DFW_OP_GETNEXT)
		*index = dfw_next_walked(*index);
	if (*index == 0 && type != DFW_TYPE_NO_FILTER)
		return ENOENT;
	if (where == DFW_WHERE_PFE) {
		if (psa_len != 0)
			return dfw_engines_psa_counter_get(*index, start, start2, type, psa, psa_len, out, out_len);
		// The engines' later answer echoes the filter asked for.
		struct dfw_async_reply echo = {};
		// The caller's record is left unchanged; the copy carries the index after a getnext has
		// moved it. The copy ends with this call, so a hook that answers later needs its own.
		if (later != nullptr) {
			echo = *later;
			echo.index = *index;
		}
		return dfw_engines_counter_get(*index, name_len != 0 ? name : nullptr, name_len, start, type, three, out,
		    out_len, later != nullptr ? &echo : nullptr);
	}
	const struct dfw_filter *f = dfw_filter_lookup(*index);
	if (f == nullptr || f->image == nullptr)
		return ENOENT;
	return dfw_counter_get(f, name_len != 0 ? name : nullptr, name_len, start, type, three, out, out_len);
}

int dfwlog_request(int op, int where, bool since_given, uint32_t since_sec, uint32_t since_usec, uint32_t *index,
    uint32_t match, uint32_t *count, uint8_t **out)
{
	*out = nullptr;
	*count = 0;
	if ((op != DFW_OP_GET && op != DFW_OP_GETNEXT && op != DFW_OP_CLEAR) ||
	    (where != DFW_WHERE_KERNEL && where != DFW_WHERE_PFE))
		return EOPNOTSUPP;
	if (op == DFW_OP_CLEAR) {
		if (where == DFW_WHERE_PFE)
			return dfw_engines_log_clear_all();
		dfw_log_clear_all();
		return 0;
	}
	if (op == DFW_OP_GETNEXT)
		*index = dfw_next_walked(*index);
	// The time limit reaches only the kernel's log; the engines are asked by index and match
	// alone.
	return where == DFW_WHERE_PFE ? dfw_engines_log_get(*index, match, out, count)
				      : dfw_log_get(since_given, since_sec, since_usec, *index, match, out, count);
}
