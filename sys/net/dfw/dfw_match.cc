// The filter interpreter: one sanitized program run over one packet's key,
// with its counters, policers, alerts and the packet log. No bounds checks
// here: the sanitizer made them when the image was installed.
#include "sys/net/dfw/dfw.h"

#include "sys/net/if/if.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/ratelimit.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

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

struct run {
	struct dph *h;
	struct dfw_sections s;
	const uint8_t *key;
	uint32_t index;
	int summary_len;
	const uint8_t *summary;
	bool log;
	uint32_t fetched;
};

void log_if(struct run &r, uint8_t action, uint8_t code)
{
	if (r.log)
		dfw_log(r.index, r.summary_len, r.summary, r.h->dph_proto, action, code);
}

enum tree_end { TREE_NONE, TREE_RESULT };

// A tree lookup from the tree instruction at ti with data offset p; on a
// result its word index in *res.
tree_end tree_lookup(struct run &r, uint32_t ti, uint32_t p, uint32_t *res)
{
	const struct dfw_word *t = r.s.text;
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
		uint32_t kw = key32(r.key, p + 4 * (b / 32));
		uint32_t bit = (kw >> (31 - b % 32)) & 1, idx = bit;
		if (k == 3)
			idx = 2 * bit + (b % 32 == 31 ? 0 : (kw >> (30 - b % 32)) & 1);
		uint32_t c = t[a + idx].v;
		r.fetched++;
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
	for (;;) {
		uint32_t np = (plen + 31) / 32, d = UINT32_MAX;
		for (uint32_t j = 0; j < np; j++) {
			uint32_t x = key32(r.key, p + 4 * j) ^ t[leaf + 1 + j].v;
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

} // namespace

uint8_t dfw_match(uint32_t index, struct dph *image, int, const uint8_t *key, int summary_len,
    const struct dfw_summary *summary, dfw_police_fn police, dfw_alert_fn alert, dfw_activity_fn activity,
    uint8_t *code, struct iff_t *iff, struct dfw_ri_out *ri, int is_output, int *mark, struct dfw_flag_out *cls,
    struct dfw_flag_out *dscp)
{
	struct run r;
	r.h = image;
	dfw_sections_of(image, &r.s);
	r.key = key;
	r.index = index;
	r.summary_len = summary_len;
	r.summary = reinterpret_cast<const uint8_t *>(summary);
	r.log = false;
	r.fetched = 0;
	const struct dfw_word *t = r.s.text;
	uint32_t len = be16dec(r.summary + 4);
	bool exemption_on = !is_output;
	bool have_speed = false;
	uint64_t speed = 0;
	int continuations = 0;
	uint32_t pos = 0, p = 0;
	*code = 0;
	for (;;) {
		uint32_t w = t[pos].v;
		uint32_t at = pos;
		r.fetched++;
		pos++;
		uint32_t wc = w & 7;
		if (wc != 0 && wc != 4) {
			// a compare: the value, its immediate and mask, where it skips to
			uint32_t v, imm, mask = 0, skip, extra = 0;
			if (wc == 1) {
				p = (w >> 6) & 63;
				v = key[p];
				imm = w >> 24;
				skip = (w >> 12) & 0xfff;
			} else if (wc == 7) {
				p = (w >> 6) & 63;
				v = be32dec(key + p);
				imm = t[pos].v;
				mask = t[pos + 1].v;
				skip = w >> 12;
				extra = 2;
			} else if (wc == 3) {
				p = (w >> 6) & 63;
				v = be32dec(key + p);
				imm = t[pos].v;
				skip = w >> 12;
				extra = 1;
			} else if (wc == 6) {
				p = (w >> 6) & 63;
				v = be16dec(key + p);
				imm = t[pos].v >> 16;
				mask = t[pos].v & 0xffff;
				skip = w >> 12;
				extra = 1;
			} else if (wc == 2) {
				v = be16dec(key + p);
				imm = w >> 16;
				skip = (w >> 6) & 0x3ff;
			} else {
				v = key[p];
				mask = (w >> 16) & 0xff;
				imm = w >> 24;
				skip = (w >> 6) & 0x3ff;
			}
			pos += extra;
			r.fetched += extra;
			uint32_t mode = (w >> 3) & 3;
			bool hold = wc >= 5 ? test_masked(mode, v, mask, imm) : test_unmasked(mode, v, imm);
			// a branch, not a select: the next fetch then waits on no compare
			if (__builtin_expect(hold == (((w >> 5) & 1) != 0), 1)) {
				pos += skip;
				continue;
			}
			continue;
		}
		if (wc == 0 && !(w & 8)) {
			p = (w >> 4) & 63;
			pos += w >> 10;
			continue;
		}
		if (wc == 4 && (w & 8)) {
			p = (w >> 4) & 63;
			uint32_t res;
			if (tree_lookup(r, at, p, &res) == TREE_NONE)
				continue;
			uint32_t rw = t[res].v;
			r.fetched++;
			if ((rw & 15) == 0) {
				p = (rw >> 4) & 63;
				pos = res + 1 + (rw >> 10);
				continue;
			}
			if ((rw & 15) == DFW_RESULT_NONE)
				continue;
			w = rw;
		}
		// a terminal
		dfw_stats[DFWS_TERMINALS]++;
		dfw_stats[DFWS_WORDS] += r.fetched;
		if ((w & 15) == DFW_TERM_DISCARD) {
			dfw_stats[DFWS_DISCARD_TERM]++;
			log_if(r, DFW_V_DISCARD, 0);
			return DFW_V_DISCARD;
		}
		struct dpa *a = &r.s.actions[w >> 10];
		bool ex = exemption_on && exempt(iff, a);
		do {
			if (a->dpa_flags & DPA_POLICE) {
				const struct dpp *pp = &r.s.policers[a->dpa_policer];
				if (pp->dpp_nodiscard && ex)
					break;
				// the filter's own states, looked up only when a policer runs
				const struct dfw_filter *f = dfw_policer_is_shared(pp) ? nullptr : dfw_filter_lookup(index);
				struct dps *st = dfw_policer_is_shared(pp) ? dfw_get_shared_policer_state(pp)
									  : (f != nullptr && f->image == image && f->dps != nullptr
										  ? &f->dps[a->dpa_policer] : nullptr);
				if (!have_speed) {
					struct ifd_t *d = ingress_device(iff);
					speed = d != nullptr ? d->ifd_media.ifm_speed : 0;
					have_speed = true;
				}
				if (st != nullptr && police != nullptr) {
					int oop = police(pp, st, summary, speed);
					if (oop && !pp->dpp_nodiscard && !(pp->dpp_flags & DPP_F_NEVER_DISCARD)) {
						dfw_stats[DFWS_POLICER_DISCARD]++;
						log_if(r, DFW_V_POLICED, 0);
						return DFW_V_POLICED;
					}
					if (image->dph_proto == DPH_PROTO_INET || image->dph_proto == DPH_PROTO_INET6) {
						st->dps_passed_packets++;
						st->dps_passed_bytes += len;
					}
				}
			}
			if (is_output)
				exemption_on = false;
			else if (ex)
				break;
			if (a->dpa_flags & DPA_COUNT) {
				struct dpc *c = &r.s.counters[a->dpa_counter];
				c->dpc_packets++;
				c->dpc_bytes += len;
			}
			if ((a->dpa_flags & DPA_ACTIVITY) && activity != nullptr)
				activity(summary, iff != nullptr ? iff->iff_ifl : nullptr);
			if (mark != nullptr)
				*mark = (a->dpa_flags & DPA_MARK) ? 1 : 0;
			if (cls != nullptr && (a->dpa_flags2 & DPA_F2_CLASS)) {
				cls->set = 1;
				cls->value = a->dpa_class >> 4;
			}
			if (dscp != nullptr && (a->dpa_flags & DPA_SET_DSCP)) {
				dscp->set = 1;
				dscp->value = a->dpa_dscp;
			}
			if (a->dpa_flags & DPA_LOG)
				r.log = true;
			if ((a->dpa_flags & DPA_ALERT) && alert != nullptr && qzv_ratelimit_throttle_allows(&alert_limit))
				alert(summary, a->dpa_kind);
		} while (false);
		*code = a->dpa_code;
		if (a->dpa_kind <= DPA_ROUTING_INSTANCE)
			dfw_stats[a->dpa_kind]++;
		if (a->dpa_kind == DPA_NEXT_TERM) {
			if (++continuations > MAX_CONTINUATIONS) {
				dfw_stats[DFWS_WTREE_SECTION_LOOP]++;
				log_if(r, DFW_V_ACCEPT, 0);
				return DFW_V_ACCEPT;
			}
			pos = a->dpa_next;
			p = 0;
			r.fetched = 0;
			continue;
		}
		if (a->dpa_kind == DPA_ROUTING_INSTANCE) {
			const struct dpr *e = &r.s.ris[a->dpa_ri];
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
