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

// "stats engine KIND ...": one statistics kind of one forwarding engine.
bool parse_stats_engine(const std::vector<std::string> &w, std::vector<uint8_t> &m, std::string &err)
{
	uint8_t kind = 0, who = 2, op = RTM_GET;
	uint32_t type = 5, index = 0, queue = 0, vks = 0, v = 0;
	bool has_queue = false, later = false;
	if (w.size() < 3 || !(lookup(ENGINE_KINDS, w[2], kind) || (parse_u32(w[2], 255, v) && (kind = (uint8_t)v, true)))) {
		err = "stats engine needs a kind (traffic, ipopt, icmp, icmp6, mcastq, cpuq, tailq, fabric, stateless or N)";
		return false;
	}
	for (size_t i = 3; i < w.size(); i++) {
		bool more = i + 1 < w.size();
		if (w[i] == "next")
			op = RTM_GETNEXT;
		else if (w[i] == "clear")
			op = RTM_CLEAR;
		else if (w[i] == "later")
			later = true;
		else if (w[i] == "type" && more && parse_u32(w[i + 1], 255, type))
			i++;
		else if (w[i] == "index" && more && parse_u32(w[i + 1], 255, index))
			i++;
		else if (w[i] == "vks" && more && parse_u32(w[i + 1], 0xffff, vks))
			i++;
		else if (w[i] == "queue" && more && parse_u32(w[i + 1], 255, queue)) {
			has_queue = true;
			i++;
		} else if (w[i] == "who" && more && (lookup(ENGINE_WHO, w[i + 1], who) || (parse_u32(w[i + 1], 255, v) &&
		               (who = (uint8_t)v, true))))
			i++;
		else {
			err = "unknown word '" + w[i] + "' for stats engine";
			return false;
		}
	}
	// Queue kinds name their queue in the data's fifth byte.
	uint32_t dlen = has_queue ? 8 : 0;
	m.assign(RTS_PFESM_HDRLEN + dlen, 0);
	if (has_queue)
		m[RTS_PFESM_HDRLEN + 4] = (uint8_t)queue;
	m[RTS_PFESM_KIND] = kind;
	m[RTS_PFESM_WHO] = who;
	m[RTS_PFESM_TYPE] = (uint8_t)type;
	m[RTS_PFESM_INDEX] = (uint8_t)index;
	le16enc(&m[RTS_PFESM_DATALEN], (uint16_t)dlen);
	le16enc(&m[RTS_PFESM_VKS], (uint16_t)vks);
	le16enc(&m[RTS_PFESM_CFLAGS], later ? 0x01 : 0);   // answered on the socket once the engine has
	put_hdr(m, RTS_TYPE_PFESM, RTS_PFESM_VERSION, op, RTS_PFESM_HDRLEN);
	return true;
}

// "stats engine-info [type T] [index I] [selector N] [next] [offline]": the
// state and counters of one forwarding engine (type 24).
bool parse_stats_engine_info(const std::vector<std::string> &w, std::vector<uint8_t> &m, std::string &err)
{
	uint8_t op = RTM_GET;
	uint32_t type = 5, index = 0, selector = 0;
	for (size_t i = 2; i < w.size(); i++) {
		bool more = i + 1 < w.size();
		if (w[i] == "next")
			op = RTM_GETNEXT;
		else if (w[i] == "offline")
			op = RTS_PFEI_OP_OFFLINE;
		else if (w[i] == "type" && more && parse_u32(w[i + 1], 255, type))
			i++;
		else if (w[i] == "index" && more && parse_u32(w[i + 1], 255, index))
			i++;
		else if (w[i] == "selector" && more && parse_u32(w[i + 1], 0xffff, selector))
			i++;
		else {
			err = "unknown word '" + w[i] + "' for stats engine-info";
			return false;
		}
	}
	m.assign(RTS_PFEI_HDRLEN, 0);
	m[RTS_PFEI_TYPE] = (uint8_t)type;
	m[RTS_PFEI_INDEX] = (uint8_t)index;
	le16enc(&m[RTS_PFEI_SELECTOR], (uint16_t)selector);
	put_hdr(m, RTS_TYPE_PFEI, RTS_PFEI_VERSION, op, RTS_PFEI_HDRLEN);
	return true;
}

// "stats dwnmap ADDR src-unit N [value V] [op N] [nh ID]... [short N]": a
// next-hop database probe to the engine at a TNP address (type 81),
// answered later on the socket. short N makes the probe N bytes long (cut
// or padded with zeros).
bool parse_stats_dwnmap(const std::vector<std::string> &w, std::vector<uint8_t> &m, std::string &err)
{
	uint32_t addr = 0, src = 0, value = 0, cut = 0, op = RTS_DWNMAP_OP_GET;
	std::vector<uint32_t> ids;
	if (w.size() < 3 || !parse_u32(w[2], 0xffffffffu, addr)) {
		err = "stats dwnmap needs the engine's TNP address";
		return false;
	}
	for (size_t i = 3; i < w.size(); i++) {
		bool more = i + 1 < w.size();
		uint32_t v = 0;
		if (w[i] == "src-unit" && more && parse_u32(w[i + 1], 0xffffffffu, src))
			i++;
		else if (w[i] == "value" && more && parse_u32(w[i + 1], 0xffffffffu, value))
			i++;
		else if (w[i] == "op" && more && parse_u32(w[i + 1], 255, op))
			i++;
		else if (w[i] == "short" && more && parse_u32(w[i + 1], 0xffff, cut))
			i++;
		else if (w[i] == "nh" && more && parse_u32(w[i + 1], 0xffffffffu, v) && ids.size() < 255) {
			ids.push_back(v);
			i++;
		} else {
			err = "unknown word '" + w[i] + "' for stats dwnmap";
			return false;
		}
	}
	uint32_t probe = PFE_DWN_MAP_MIN + PFE_DWN_MAP_ENTRY * (uint32_t)ids.size();
	if (cut != 0)
		probe = cut;
	m.assign(RTS_DWNMAP_HDRLEN + std::max(probe, PFE_DWN_MAP_MIN + PFE_DWN_MAP_ENTRY * (uint32_t)ids.size()), 0);
	le16enc(&m[RTS_DWNMAP_VARLEN], (uint16_t)probe);
	le32enc(&m[RTS_DWNMAP_VALUE], value);
	le32enc(&m[RTS_DWNMAP_ADDR], addr);
	le32enc(&m[RTS_DWNMAP_SRC_IFL], src);
	uint8_t *pr = &m[RTS_DWNMAP_HDRLEN];
	pr[offsetof(pfe_dwn_map_probe, count)] = (uint8_t)ids.size();
	for (size_t k = 0; k < ids.size(); k++)
		le32enc(pr + PFE_DWN_MAP_MIN + PFE_DWN_MAP_ENTRY * k, ids[k]);
	if (cut != 0)
		m.resize(RTS_DWNMAP_HDRLEN + cut);
	put_hdr(m, RTS_TYPE_DWNMAP, RTS_DWNMAP_VERSION, (uint8_t)op, RTS_DWNMAP_HDRLEN);
	return true;
}

// "stats nhidx in-use|free [count N] | next INDEX | clear" (type 100).
bool parse_stats_nhidx(const std::vector<std::string> &w, std::vector<uint8_t> &m, std::string &err)
{
	const std::string v = w.size() > 2 ? w[2] : "";
	uint8_t op = v == "in-use" || v == "free" ? RTM_GET : v == "next" ? RTM_GETNEXT : v == "clear" ? RTM_DELETEALL : 0;
	uint32_t count = 1, start = 0;
	size_t i = 3;
	if (op == 0 || (op == RTM_GETNEXT && (w.size() < 4 || !parse_u32(w[3], 0xffffffffu, start)))) {
		err = "stats nhidx needs in-use, free, next INDEX or clear";
		return false;
	}
	if (op == RTM_GETNEXT)
		i = 4;
	for (; i < w.size(); i++) {
		if (op == RTM_GET && w[i] == "count" && i + 1 < w.size() && parse_u32(w[i + 1], 0xffff, count)) {
			i++;
		} else {
			err = "unknown word '" + w[i] + "' for stats nhidx";
			return false;
		}
	}
	m.assign(RTS_RESIDX_HDRLEN + 4, 0);
	m[RTS_RESIDX_KIND] = RTS_RESIDX_KIND_NH;
	m[RTS_RESIDX_LIST] = v == "free" ? RTS_RESIDX_LIST_FREE : RTS_RESIDX_LIST_IN_USE;
	le16enc(&m[RTS_RESIDX_COUNT], (uint16_t)count);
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
	uint32_t op = 0, index = 0, unit = 0, af = 0, kind = 0, cls = 0, flags = 0, version = RTS_RTCS_VERSION,
		 hdrlen = RTS_RTCS_HDRLEN, cut = 0, cflags = 0;
	std::string dev, cname;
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
	for (size_t i = w[2] == "op" ? 4 : 3; i < w.size(); i++) {
		bool more = i + 1 < w.size();
		if (w[i] == "index" && more && parse_u32(w[i + 1], 0xffffffffu, index))
			i++;
		else if (w[i] == "name" && more && w[i + 1].size() < 255)
			dev = w[++i];
		else if (w[i] == "unit" && more && parse_u32(w[i + 1], 0xffffffffu, unit))
			i++;
		else if (w[i] == "family" && more && parse_u32(w[i + 1], 255, af))
			i++;
		else if (w[i] == "kind" && more && parse_u32(w[i + 1], 255, kind))
			i++;
		else if (w[i] == "class" && more && parse_u32(w[i + 1], 0xffff, cls))
			i++;
		else if (w[i] == "class-name" && more && w[i + 1].size() < 255)
			cname = w[++i];
		else if (w[i] == "flags" && more && parse_u32(w[i + 1], 255, flags))
			i++;
		else if (w[i] == "pfestat-flags" && more && parse_u32(w[i + 1], 0xffff, cflags))
			i++;
		else if (w[i] == "version" && more && parse_u32(w[i + 1], 255, version))
			i++;
		else if (w[i] == "hdrlen" && more && parse_u32(w[i + 1], 0xffff, hdrlen))
			i++;
		else if (w[i] == "short" && more && parse_u32(w[i + 1], 0xffff, cut))
			i++;
		else {
			err = "unknown word '" + w[i] + "' for stats rtclass";
			return false;
		}
	}
	auto pad = [](size_t n) { return (n + 3) & ~(size_t)3; };
	size_t cl = cname.empty() ? 0 : cname.size() + 1, ul = dev.empty() ? 0 : dev.size() + 1;
	m.assign(std::max<size_t>(hdrlen, RTS_RTCS_HDRLEN) + pad(cl) + pad(ul), 0);
	size_t at = hdrlen;
	if (at + pad(cl) + pad(ul) <= m.size()) {
		memcpy(&m[at], cname.data(), cname.size());
		memcpy(&m[at + pad(cl)], dev.data(), dev.size());
	}
	le32enc(&m[RTS_RTCS_IFL], index);
	le16enc(&m[RTS_RTCS_CLASS], (uint16_t)cls);
	le32enc(&m[RTS_RTCS_LOOKUP], unit);
	m[RTS_RTCS_FAMILY] = (uint8_t)af;
	m[RTS_RTCS_CNAMELEN] = (uint8_t)cl;
	m[RTS_RTCS_UNAMELEN] = (uint8_t)ul;
	m[RTS_RTCS_KIND] = (uint8_t)kind;
	le16enc(&m[RTS_RTCS_CFLAGS], (uint16_t)cflags);
	put_hdr(m, RTS_TYPE_RTCS, (uint8_t)version, (uint8_t)op, hdrlen);
	m[7] = (uint8_t)flags;
	if (cut != 0) {
		m.resize(cut);
		le32enc(&m[8], cut);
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
