// Statistics of the forwarding engines and the next-hop indexes: "stats
// engine", "engine-info", "dwnmap", "nhidx" and "rtclass" as the plain
// messages the kernel's own wire layouts give.
#include "tools/rtsock/rtsock_cmd.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

constexpr named ENGINE_KINDS[] = { { "traffic", PFESTATS_TRAFFIC }, { "ipopt", PFESTATS_IPOPT },
	{ "icmp", PFESTATS_ICMP }, { "icmp6", PFESTATS_ICMP6 }, { "mcastq", PFESTATS_MCASTQ },
	{ "cpuq", PFESTATS_CPUQ }, { "tailq", PFESTATS_TAILQ }, { "fabric", PFESTATS_FABRIC },
	{ "stateless", PFESTATS_STATELESS } };
constexpr named ENGINE_WHO[] = { { "local", 1 }, { "remote", 2 }, { "any", 3 } };

// What the keywords of an engine, next-hop index or route-class request
// set.
struct engine_words {
	uint8_t op = RTM_GET, who = 2;
	uint32_t type = 5, index = 0, queue = 0, vks = 0, selector = 0;
	bool has_queue = false, later = false;
	uint32_t src = 0, value = 0, cut = 0, dwnmap_op = RTS_DWNMAP_OP_GET, count = 1;
	std::vector<uint32_t> ids;
	uint32_t unit = 0, af = 0, kind = 0, cls = 0, flags = 0, version = RTS_RTCS_VERSION, hdrlen = RTS_RTCS_HDRLEN,
		 cflags = 0;
	std::string dev, cname;
};

using E = engine_words;

// The requests are plain messages, built from the words alone.
rts_request none;

template <uint32_t E::*F> bool number(rts_request &, E &r, const rts_arg &a, std::string &)
{
	r.*F = a.n;
	return true;
}

template <uint8_t OP> bool op(rts_request &, E &r, const rts_arg &, std::string &)
{
	r.op = OP;
	return true;
}

const rts_option<E> ENGINE_OPTIONS[] = {
	{ "next", RTS_ARG_NONE, 0, op<RTM_GETNEXT>, nullptr },
	{ "clear", RTS_ARG_NONE, 0, op<RTM_CLEAR>, nullptr },
	{ "later", RTS_ARG_NONE, 0, RTS_SET(E) { r.later = true; return true; }, nullptr },
	{ "type", RTS_ARG_NUMBER, 255, number<&E::type>, nullptr },
	{ "index", RTS_ARG_NUMBER, 255, number<&E::index>, nullptr },
	{ "vks", RTS_ARG_NUMBER, 0xffff, number<&E::vks>, nullptr },
	{ "queue", RTS_ARG_NUMBER, 255, RTS_SET(E) { r.queue = a.n; r.has_queue = true; return true; }, nullptr },
	{ "who", RTS_ARG_TEXT, 0, RTS_SET(E) { return lookup_or_number(ENGINE_WHO, a.text, r.who); }, nullptr },
};

const rts_option<E> INFO_OPTIONS[] = {
	{ "next", RTS_ARG_NONE, 0, op<RTM_GETNEXT>, nullptr },
	{ "offline", RTS_ARG_NONE, 0, op<RTS_PFEI_OP_OFFLINE>, nullptr },
	{ "type", RTS_ARG_NUMBER, 255, number<&E::type>, nullptr },
	{ "index", RTS_ARG_NUMBER, 255, number<&E::index>, nullptr },
	{ "selector", RTS_ARG_NUMBER, 0xffff, number<&E::selector>, nullptr },
};

const rts_option<E> DWNMAP_OPTIONS[] = {
	{ "src-unit", RTS_ARG_NUMBER, 0xffffffffu, number<&E::src>, nullptr },
	{ "value", RTS_ARG_NUMBER, 0xffffffffu, number<&E::value>, nullptr },
	{ "op", RTS_ARG_NUMBER, 255, number<&E::dwnmap_op>, nullptr },
	{ "short", RTS_ARG_NUMBER, 0xffff, number<&E::cut>, nullptr },
	{ "nh", RTS_ARG_NUMBER, 0xffffffffu, RTS_SET(E) {
		if (r.ids.size() >= 255)
			return false;
		r.ids.push_back(a.n);
		return true;
	}, nullptr },
};

const rts_option<E> NHIDX_OPTIONS[] = {
	{ "count", RTS_ARG_NUMBER, 0xffff, RTS_SET(E) { r.count = a.n; return r.op == RTM_GET; }, nullptr },
};

const rts_option<E> RTCLASS_OPTIONS[] = {
	{ "index", RTS_ARG_NUMBER, 0xffffffffu, number<&E::index>, nullptr },
	{ "name", RTS_ARG_TEXT, 0, RTS_SET(E) { r.dev = a.text; return a.text.size() < 255; }, nullptr },
	{ "unit", RTS_ARG_NUMBER, 0xffffffffu, number<&E::unit>, nullptr },
	{ "family", RTS_ARG_NUMBER, 255, number<&E::af>, nullptr },
	{ "kind", RTS_ARG_NUMBER, 255, number<&E::kind>, nullptr },
	{ "class", RTS_ARG_NUMBER, 0xffff, number<&E::cls>, nullptr },
	{ "class-name", RTS_ARG_TEXT, 0, RTS_SET(E) { r.cname = a.text; return a.text.size() < 255; }, nullptr },
	{ "flags", RTS_ARG_NUMBER, 255, number<&E::flags>, nullptr },
	{ "pfestat-flags", RTS_ARG_NUMBER, 0xffff, number<&E::cflags>, nullptr },
	{ "version", RTS_ARG_NUMBER, 255, number<&E::version>, nullptr },
	{ "hdrlen", RTS_ARG_NUMBER, 0xffff, number<&E::hdrlen>, nullptr },
	{ "short", RTS_ARG_NUMBER, 0xffff, number<&E::cut>, nullptr },
};

// "stats engine KIND ...": one statistics kind of one forwarding engine.
bool parse_stats_engine(const std::vector<std::string> &w, std::vector<uint8_t> &m, std::string &err)
{
	uint8_t kind = 0;
	if (w.size() < 3 || !lookup_or_number(ENGINE_KINDS, w[2], kind)) {
		err = "stats engine needs a kind (traffic, ipopt, icmp, icmp6, mcastq, cpuq, tailq, fabric, stateless or N)";
		return false;
	}
	E e;
	if (!rts_parse_options(ENGINE_OPTIONS, w, 3, none, e, "stats engine", err, true))
		return false;
	// Queue kinds name their queue in the data's fifth byte.
	uint32_t dlen = e.has_queue ? 8 : 0;
	m.assign(RTS_PFESM_HDRLEN + dlen, 0);
	if (e.has_queue)
		m[RTS_PFESM_HDRLEN + 4] = (uint8_t)e.queue;
	m[RTS_PFESM_KIND] = kind;
	m[RTS_PFESM_WHO] = e.who;
	m[RTS_PFESM_TYPE] = (uint8_t)e.type;
	m[RTS_PFESM_INDEX] = (uint8_t)e.index;
	le16enc(&m[RTS_PFESM_DATALEN], (uint16_t)dlen);
	le16enc(&m[RTS_PFESM_VKS], (uint16_t)e.vks);
	le16enc(&m[RTS_PFESM_CFLAGS], e.later ? 0x01 : 0);   // answered on the socket once the engine has
	put_hdr(m, RTS_TYPE_PFESM, RTS_PFESM_VERSION, e.op, RTS_PFESM_HDRLEN);
	return true;
}

// "stats engine-info [type T] [index I] [selector N] [next] [offline]": the
// state and counters of one forwarding engine (type 24).
bool parse_stats_engine_info(const std::vector<std::string> &w, std::vector<uint8_t> &m, std::string &err)
{
	E e;
	if (!rts_parse_options(INFO_OPTIONS, w, 2, none, e, "stats engine-info", err, true))
		return false;
	m.assign(RTS_PFEI_HDRLEN, 0);
	m[RTS_PFEI_TYPE] = (uint8_t)e.type;
	m[RTS_PFEI_INDEX] = (uint8_t)e.index;
	le16enc(&m[RTS_PFEI_SELECTOR], (uint16_t)e.selector);
	put_hdr(m, RTS_TYPE_PFEI, RTS_PFEI_VERSION, e.op, RTS_PFEI_HDRLEN);
	return true;
}

// "stats dwnmap ADDR src-unit N [value V] [op N] [nh ID]... [short N]": a
// next-hop database probe to the engine at a TNP address (type 81),
// answered later on the socket. short N makes the probe N bytes long (cut
// or padded with zeros).
bool parse_stats_dwnmap(const std::vector<std::string> &w, std::vector<uint8_t> &m, std::string &err)
{
	uint32_t addr = 0;
	if (w.size() < 3 || !parse_u32(w[2], 0xffffffffu, addr)) {
		err = "stats dwnmap needs the engine's TNP address";
		return false;
	}
	E e;
	if (!rts_parse_options(DWNMAP_OPTIONS, w, 3, none, e, "stats dwnmap", err, true))
		return false;
	uint32_t probe = PFE_DWN_MAP_MIN + PFE_DWN_MAP_ENTRY * (uint32_t)e.ids.size();
	if (e.cut != 0)
		probe = e.cut;
	m.assign(RTS_DWNMAP_HDRLEN + std::max(probe, PFE_DWN_MAP_MIN + PFE_DWN_MAP_ENTRY * (uint32_t)e.ids.size()), 0);
	le16enc(&m[RTS_DWNMAP_VARLEN], (uint16_t)probe);
	le32enc(&m[RTS_DWNMAP_VALUE], e.value);
	le32enc(&m[RTS_DWNMAP_ADDR], addr);
	le32enc(&m[RTS_DWNMAP_SRC_IFL], e.src);
	uint8_t *pr = &m[RTS_DWNMAP_HDRLEN];
	pr[offsetof(pfe_dwn_map_probe, count)] = (uint8_t)e.ids.size();
	for (size_t k = 0; k < e.ids.size(); k++)
		le32enc(pr + PFE_DWN_MAP_MIN + PFE_DWN_MAP_ENTRY * k, e.ids[k]);
	if (e.cut != 0)
		m.resize(RTS_DWNMAP_HDRLEN + e.cut);
	put_hdr(m, RTS_TYPE_DWNMAP, RTS_DWNMAP_VERSION, (uint8_t)e.dwnmap_op, RTS_DWNMAP_HDRLEN);
	return true;
}

// "stats nhidx in-use|free [count N] | next INDEX | clear" (type 100).
bool parse_stats_nhidx(const std::vector<std::string> &w, std::vector<uint8_t> &m, std::string &err)
{
	const std::string v = w.size() > 2 ? w[2] : "";
	uint8_t op = v == "in-use" || v == "free" ? RTM_GET : v == "next" ? RTM_GETNEXT : v == "clear" ? RTM_DELETEALL : 0;
	uint32_t start = 0;
	size_t i = 3;
	if (op == 0 || (op == RTM_GETNEXT && (w.size() < 4 || !parse_u32(w[3], 0xffffffffu, start)))) {
		err = "stats nhidx needs in-use, free, next INDEX or clear";
		return false;
	}
	if (op == RTM_GETNEXT)
		i = 4;
	E e;
	e.op = op;
	if (!rts_parse_options(NHIDX_OPTIONS, w, i, none, e, "stats nhidx", err, true))
		return false;
	m.assign(RTS_RESIDX_HDRLEN + 4, 0);
	m[RTS_RESIDX_KIND] = RTS_RESIDX_KIND_NH;
	m[RTS_RESIDX_LIST] = v == "free" ? RTS_RESIDX_LIST_FREE : RTS_RESIDX_LIST_IN_USE;
	le16enc(&m[RTS_RESIDX_COUNT], (uint16_t)e.count);
	le32enc(&m[RTS_RESIDX_DATA], start);
	put_hdr(m, RTS_TYPE_RESIDX, RTS_RESIDX_VERSION, op, RTS_RESIDX_DATA);   // the start word's offset
	return true;
}

// "stats rtclass get|clear (index N | name DEV [unit U]) family AF kind K
// [class ID] [class-name NAME] [flags F] [pfestat-flags P] [version V]
// [hdrlen H] [short N]": the route-class counters of a unit's family (type
// 29); P is the request's statistics mode word. version, hdrlen and short
// (the message cut to N bytes) make malformed requests.
bool parse_stats_rtclass(const std::vector<std::string> &w, std::vector<uint8_t> &m, std::string &err)
{
	uint32_t op = 0;
	if (w.size() >= 3 && w[2] == "get")
		op = RTM_GET;
	else if (w.size() >= 3 && w[2] == "clear")
		op = 6;
	else if (w.size() >= 4 && w[2] == "op" && parse_u32(w[3], 255, op))
		;
	else {
		err = "stats rtclass needs get or clear";
		return false;
	}
	E e;
	if (!rts_parse_options(RTCLASS_OPTIONS, w, w[2] == "op" ? 4 : 3, none, e, "stats rtclass", err, true))
		return false;
	auto pad = [](size_t n) { return (n + 3) & ~(size_t)3; };
	size_t cl = e.cname.empty() ? 0 : e.cname.size() + 1, ul = e.dev.empty() ? 0 : e.dev.size() + 1;
	m.assign(std::max<size_t>(e.hdrlen, RTS_RTCS_HDRLEN) + pad(cl) + pad(ul), 0);
	size_t at = e.hdrlen;
	if (at + pad(cl) + pad(ul) <= m.size()) {
		memcpy(&m[at], e.cname.data(), e.cname.size());
		memcpy(&m[at + pad(cl)], e.dev.data(), e.dev.size());
	}
	le32enc(&m[RTS_RTCS_IFL], e.index);
	le16enc(&m[RTS_RTCS_CLASS], (uint16_t)e.cls);
	le32enc(&m[RTS_RTCS_LOOKUP], e.unit);
	m[RTS_RTCS_FAMILY] = (uint8_t)e.af;
	m[RTS_RTCS_CNAMELEN] = (uint8_t)cl;
	m[RTS_RTCS_UNAMELEN] = (uint8_t)ul;
	m[RTS_RTCS_KIND] = (uint8_t)e.kind;
	le16enc(&m[RTS_RTCS_CFLAGS], (uint16_t)e.cflags);
	put_hdr(m, RTS_TYPE_RTCS, (uint8_t)e.version, (uint8_t)op, e.hdrlen);
	m[7] = (uint8_t)e.flags;
	if (e.cut != 0) {
		m.resize(e.cut);
		le32enc(&m[8], e.cut);
	}
	return true;
}

} // namespace

bool rts_parse_stats_engine(const std::vector<std::string> &w, std::vector<uint8_t> &m, std::string &err)
{
	if (w[1] == "nhidx")
		return parse_stats_nhidx(w, m, err);
	if (w[1] == "engine")
		return parse_stats_engine(w, m, err);
	if (w[1] == "engine-info")
		return parse_stats_engine_info(w, m, err);
	if (w[1] == "dwnmap")
		return parse_stats_dwnmap(w, m, err);
	return parse_stats_rtclass(w, m, err);
}

bool rts_stats_engine_word(const std::string &w)
{
	return w == "nhidx" || w == "engine" || w == "engine-info" || w == "dwnmap" || w == "rtclass";
}
