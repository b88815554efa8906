#ifndef _TESTS_SYS_NET_DFW_KT_DFW_H_
#define _TESTS_SYS_NET_DFW_KT_DFW_H_

// Images for the engine's tests: assembled, checked and installed as the
// firewall-filter handler does.
#include "sys/net/dfw/dfw.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "tools/dfwasm/dfw_asm.h"

MALLOC_DECLARE(M_IPFW);

namespace ktdfw {

// A fresh image of the program, or null when it did not assemble.
inline uint8_t *image(const dfwasm::program &p, uint32_t *size, bool swapped = false)
{
	*size = dfwasm::image_size(&p);
	uint8_t *b = static_cast<uint8_t *>(malloc(*size, M_IPFW, M_WAITOK | M_ZERO));
	if (dfwasm::build(&p, b, *size, swapped) == 0) {
		free(b, M_IPFW);
		return nullptr;
	}
	return b;
}

// Checked and installed at an index: 0 or the error (the image is then gone).
inline int install(uint32_t index, const dfwasm::program &p, bool swapped = false)
{
	uint32_t size = 0;
	uint8_t *b = image(p, &size, swapped);
	if (b == nullptr)
		return -1;
	int e = dfw_check_image(size, b);
	struct dph *out = nullptr;
	if (e == 0)
		e = dfw_request(DFW_OP_ADD, 2, index, size, reinterpret_cast<struct dph *>(b), nullptr, nullptr, &out);
	if (e != 0)
		free(b, M_IPFW);
	return e;
}

inline void remove_all()
{
	for (struct dfw_filter *f = dfw_filter_next(0); f != nullptr; f = dfw_filter_next(0))
		dfw_request(DFW_OP_DELETE, 2, f->index, 0, nullptr, nullptr, nullptr, nullptr);
}

// The counter of a name in an installed filter, or null.
inline const struct dpc *counter(uint32_t index, const char *name)
{
	struct dfw_filter *f = dfw_filter_lookup(index);
	if (f == nullptr)
		return nullptr;
	struct dfw_sections s;
	dfw_sections_of(f->image, &s);
	for (uint32_t i = 0; i < s.ncounters; i++)
		if (s.counters[i].dpc_name_len == strlen(name) && memcmp(s.counters[i].dpc_name, name, strlen(name)) == 0)
			return &s.counters[i];
	return nullptr;
}


// What one run of a filter leaves: its results, the engine's statistics,
// the filter's counters and policer states, the log ring's place.
struct run_trace {
	uint8_t verdict, code;
	int mark;
	struct dfw_flag_out cls, dscp;
	struct dfw_ri_out ri;
	uint32_t stats[DFW_NSTATS];
	int log_last, log_n;
	uint8_t log_action, log_code;
	uint8_t counters[64 * DPC_SIZE];
	struct dps dps[16];
};

// A policer that keeps no state, so that two runs from one state agree:
// out of profile for odd packet lengths.
inline int parity_police(const struct dpp *, struct dps *, const struct dfw_summary *sum, uint64_t)
{
	return reinterpret_cast<const uint8_t *>(sum)[5] & 1;
}

// The filter's reference run (its words) and its decoded run over one key,
// each from the same state; false when they differ, *why saying in what.
// Filters of more counters or policers than a trace holds compare their
// first ones.
inline bool runs_agree(const struct dfw_filter *f, const uint8_t *key, const uint8_t *sum, int is_output,
    const char **why)
{
	*why = nullptr;
	if (f->prog == nullptr)
		return true;
	struct dfw_sections s;
	dfw_sections_of(f->image, &s);
	uint32_t nc = s.ncounters < 64 ? s.ncounters : 64, np = s.npolicers < 16 ? s.npolicers : 16;
	if (f->dps == nullptr)
		np = 0;
	uint32_t stats0[DFW_NSTATS];
	memcpy(stats0, dfw_stats, sizeof(stats0));
	uint8_t counters0[64 * DPC_SIZE];
	memcpy(counters0, s.counters, nc * DPC_SIZE);
	struct dps dps0[16];
	if (np != 0)
		memcpy(dps0, f->dps, np * sizeof(struct dps));
	int last0 = dfw_log_last_entry, n0 = dfw_log_n_entries;
	static struct run_trace t[2];
	for (int i = 0; i < 2; i++) {
		memcpy(dfw_stats, stats0, sizeof(stats0));
		memcpy(s.counters, counters0, nc * DPC_SIZE);
		if (np != 0)
			memcpy(f->dps, dps0, np * sizeof(struct dps));
		dfw_log_last_entry = last0;
		dfw_log_n_entries = n0;
		struct run_trace &r = t[i];
		memset(&r, 0, sizeof(r));
		const struct dfw_summary *sm = reinterpret_cast<const struct dfw_summary *>(sum);
		r.verdict = i == 0 ? dfw_match(f->index, f->image, f->key_len, key, 35, sm, parity_police, nullptr, nullptr,
					 &r.code, nullptr, &r.ri, is_output, &r.mark, &r.cls, &r.dscp)
				   : dfw_match_decoded(f->prog, f->index, f->image, f->key_len, key, 35, sm, parity_police,
					 nullptr, nullptr, &r.code, nullptr, &r.ri, is_output, &r.mark, &r.cls, &r.dscp);
		memcpy(r.stats, dfw_stats, sizeof(r.stats));
		r.log_last = dfw_log_last_entry;
		r.log_n = dfw_log_n_entries;
		if (r.log_n != n0 || r.log_last != last0) {
			r.log_action = dfw_log_entries[r.log_last].action;
			r.log_code = dfw_log_entries[r.log_last].code;
		}
		memcpy(r.counters, s.counters, nc * DPC_SIZE);
		if (np != 0)
			memcpy(r.dps, f->dps, np * sizeof(struct dps));
	}
	const struct run_trace &a = t[0], &b = t[1];
	if (a.verdict != b.verdict || a.code != b.code)
		*why = "verdict or code";
	else if (a.mark != b.mark || memcmp(&a.cls, &b.cls, sizeof(a.cls)) != 0 || memcmp(&a.dscp, &b.dscp, sizeof(a.dscp)) != 0 ||
		 a.ri.kind != b.ri.kind || a.ri.ref != b.ri.ref)
		*why = "mark, class, DSCP or routing instance";
	else if (memcmp(a.stats, b.stats, sizeof(a.stats)) != 0)
		*why = "engine statistics (words fetched, terminals)";
	else if (a.log_last != b.log_last || a.log_n != b.log_n || a.log_action != b.log_action || a.log_code != b.log_code)
		*why = "packet log";
	else if (memcmp(a.counters, b.counters, nc * DPC_SIZE) != 0 || memcmp(a.dps, b.dps, np * sizeof(struct dps)) != 0)
		*why = "counters or policer states";
	return *why == nullptr;
}

} // namespace ktdfw

#endif
