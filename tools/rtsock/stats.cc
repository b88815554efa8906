// Interface statistics: "stats device|unit|family|alarm|mac|macdb|devtype|
// route|rtsock ..." as the plain statistics requests, laid out by the
// kernel's own table, and the other "stats" words handed on.
#include "tools/rtsock/rtsock_cmd.h"

#include <cstring>

const named RTS_STAT_KINDS[4] = { { "all", 0 }, { "type1", 1 }, { "pfe", 2 }, { "traffic", 3 } };

void put_hdr(std::vector<uint8_t> &m, uint8_t type, uint8_t version, uint8_t op, uint32_t hdrlen)
{
	m[4] = version;
	m[5] = type;
	m[6] = op;
	le32enc(&m[8], (uint32_t)m.size());
	le32enc(&m[12], 1);
	le16enc(&m[RTS_SM_HDRLEN_OFF], (uint16_t)hdrlen);
}

// The name after a header of hdrlen bytes, with its zero, padded to 4.
void put_name(std::vector<uint8_t> &m, uint32_t hdrlen, const std::string &name)
{
	m.resize(hdrlen + ((name.size() + 1 + 3) & ~(size_t)3), 0);
	memcpy(&m[hdrlen], name.data(), name.size());
}

namespace {

// What the keywords of an interface statistics request set; what is the
// word after "stats", which says which keywords it takes.
struct stats_words {
	std::string what;
	uint8_t op = RTM_GET, kind = 0, rt_type = 0;
	uint32_t relay_flags = 0, relay_id = 0, words[2] = {}, table = 0, engines = 0, pid = 0, iflags = 0;
	bool is(std::initializer_list<const char *> of) const
	{
		for (const char *x : of)
			if (what == x)
				return true;
		return false;
	}
};

using S = stats_words;

const rts_option<S> OPTIONS[] = {
	{ "next", RTS_ARG_NONE, 0, RTS_SET(S) {
		r.op = RTM_GETNEXT;
		return !r.is({ "mac", "rtsock" });
	}, nullptr },
	{ "clear", RTS_ARG_NONE, 0, RTS_SET(S) {
		r.op = RTM_CLEAR;
		return r.is({ "device", "unit", "family", "alarm", "mac", "macdb" });
	}, nullptr },
	{ "kind", RTS_ARG_TEXT, 0, RTS_SET(S) {
		return !r.is({ "alarm", "devtype" }) && lookup_or_number(RTS_STAT_KINDS, a.text, r.kind);
	}, nullptr },
	{ "relay", RTS_ARG_TWO, 0xffff, RTS_SET(S) {
		r.relay_flags = a.n;
		r.relay_id = a.n2;
		return r.is({ "device", "unit", "family", "alarm", "mac", "macdb" });
	}, nullptr },
	{ "words", RTS_ARG_TWO, 0xffffffffu, RTS_SET(S) {
		r.words[0] = a.n;
		r.words[1] = a.n2;
		return r.is({ "unit" });
	}, nullptr },
	{ "iflags", RTS_ARG_NUMBER, 0xffff, RTS_SET(S) { r.iflags = a.n; return r.is({ "macdb" }); }, nullptr },
	{ "table", RTS_ARG_NUMBER, 0xffff, RTS_SET(S) { r.table = a.n; return r.is({ "route" }); }, nullptr },
	{ "rt-type", RTS_ARG_NUMBER, 255, RTS_SET(S) { r.rt_type = (uint8_t)a.n; return r.is({ "route" }); }, nullptr },
	{ "engines", RTS_ARG_NUMBER, 0xffff, RTS_SET(S) { r.engines = a.n; return r.is({ "route" }); }, nullptr },
	{ "pid", RTS_ARG_NUMBER, 0x7fffffff, RTS_SET(S) { r.pid = a.n; return r.is({ "rtsock" }); }, nullptr },
};

// The keywords from i on; false with err.
bool parse_words(const std::vector<std::string> &w, size_t i, S &s, std::string &err)
{
	rts_request none;
	return rts_parse_options(OPTIONS, w, i, none, s, "stats " + s.what, err, true);
}

// The words after "stats mac|macdb|devtype|route|rtsock": the MAC counters
// and entries of a device or unit, the device types, a route's counters
// and the routing sockets' message statistics.
bool parse_stats_more(const std::vector<std::string> &w, std::vector<uint8_t> &m, std::string &err)
{
	const std::string &what = w[1];
	S s;
	s.what = what;
	s.kind = what == "route" ? 1 : 0;
	uint32_t index = 0, dev = 0, mtype = 0;
	std::string name;
	rts_addr prefix;
	size_t i = 2;
	if (what == "rtsock") {
		const std::string v = w.size() > 2 ? w[2] : "";
		s.op = v == "enable" ? RTM_ADD : v == "disable" ? RTM_DELETE : v == "clear" ? RTM_CLEAR : v == "get" ? RTM_GET : 0;
		if (s.op == 0 || (s.op == RTM_GET && (w.size() < 4 || !parse_u32(w[3], 255, mtype)))) {
			err = "stats rtsock needs enable, disable, clear or get TYPE";
			return false;
		}
		i = s.op == RTM_GET ? 4 : 3;
	} else if (what == "route") {
		if (w.size() < 3 || !rts_parse_addr(w[2], true, prefix)) {
			err = "stats route needs a prefix (ADDRESS/LEN)";
			return false;
		}
		i = 3;
	} else if (i < w.size() && (w[i] == "index" || w[i] == "unit" || (w[i] == "device" && what == "mac"))) {
		uint32_t &v = w[i] == "device" ? dev : index;
		if (i + 1 >= w.size() || !parse_u32(w[i + 1], w[i] == "unit" || (what == "mac" && w[i] == "index") ? 0xffffffffu : 0xffff, v)) {
			err = "stats " + what + " " + w[i] + " needs a number";
			return false;
		}
		if (what == "macdb" && w[i] == "unit")
			dev = 1u << 31;   // marks the unit form
		i += 2;
	} else if (i < w.size() && w[i] != "next") {
		name = w[i++];
		if (name.size() > 60) {
			err = "a device name has at most 60 characters";
			return false;
		}
	}
	if (!parse_words(w, i, s, err))
		return false;
	if ((what == "mac" && index == 0 && dev == 0) || (what == "macdb" && name.empty() && index == 0 && dev == 0)) {
		err = "stats " + what + " needs what names the device or unit";
		return false;
	}
	m.clear();
	if (what == "mac") {
		m.resize(RTS_MACSM_HDRLEN, 0);
		if (!name.empty())
			put_name(m, RTS_MACSM_HDRLEN, name);
		le32enc(&m[RTS_MACSM_INDEX], index);
		// A clear of a device by its index clears the whole device.
		le16enc(&m[RTS_MACSM_SELECTOR], (uint16_t)dev);
		m[RTS_MACSM_BYTE] = dev != 0 ? 1 : 0;
		m[RTS_MACSM_KIND] = s.kind;
		m[RTS_MACSM_NAMELEN] = name.empty() ? 0 : (uint8_t)(name.size() + 1);
		le16enc(&m[RTS_MACSM_RELAY_ID], (uint16_t)s.relay_id);
		le16enc(&m[RTS_MACSM_RELAY_FLAGS], (uint16_t)s.relay_flags);
		put_hdr(m, RTS_TYPE_MACSM, RTS_MACSM_VERSION, s.op, RTS_MACSM_HDRLEN);
	} else if (what == "macdb") {
		m.resize(RTS_MACDB_HDRLEN, 0);
		if (!name.empty())
			put_name(m, RTS_MACDB_HDRLEN, name);
		bool unit = dev == 1u << 31;
		m[RTS_MACDB_KIND] = s.kind;
		m[RTS_MACDB_NAMELEN] = name.empty() ? 0 : (uint8_t)(name.size() + 1);
		le16enc(&m[RTS_MACDB_IFLAGS], (uint16_t)((unit ? 0x2000 : 0) | s.iflags));
		le16enc(&m[RTS_MACDB_INDEX], unit ? 0 : (uint16_t)index);
		le32enc(&m[RTS_MACDB_IFL_INDEX], unit ? index : 0);
		le16enc(&m[RTS_MACDB_RELAY_ID], (uint16_t)s.relay_id);
		le32enc(&m[RTS_MACDB_RELAY_FLAGS], s.relay_flags);
		m[RTS_MACDB_CLR_BYTES + 1] = unit ? 0 : 1;   // a clear of a device clears all of it
		put_hdr(m, RTS_TYPE_MACDB, RTS_MACDB_VERSION, s.op, RTS_MACDB_HDRLEN);
	} else if (what == "devtype") {
		m.resize(RTS_IFDA_HDRLEN, 0);
		if (!name.empty())
			put_name(m, RTS_IFDA_HDRLEN, name);
		m[RTS_IFDA_NAMELEN] = name.empty() ? 0 : (uint8_t)(name.size() + 1);
		put_hdr(m, RTS_TYPE_IFDA, RTS_IFDA_VERSION, s.op, RTS_IFDA_HDRLEN);
	} else if (what == "route") {
		uint32_t words = (prefix.plen + 31u) / 32;
		m.resize(RTS_RTSM_HDRLEN + 4 * words, 0);
		memcpy(&m[RTS_RTSM_HDRLEN], prefix.bytes, (prefix.plen + 7u) / 8);
		m[RTS_RTSM_KIND] = s.kind;
		le16enc(&m[RTS_RTSM_TABLE], (uint16_t)s.table);
		m[RTS_RTSM_AF] = prefix.af;
		m[RTS_RTSM_RTTYPE] = s.rt_type;
		le16enc(&m[RTS_RTSM_PLEN], prefix.plen);
		le16enc(&m[RTS_RTSM_PFE_COUNT], (uint16_t)s.engines);
		le16enc(&m[RTS_RTSM_FLAGS], s.engines != 0 ? RTS_RTSM_F_PFE_COUNT : 0);
		put_hdr(m, RTS_TYPE_RTSM, RTS_RTSM_VERSION, s.op, RTS_RTSM_HDRLEN);
	} else {
		m.resize(RTS_RTSSTAT_HDRLEN, 0);
		m[RTS_RTSSTAT_KIND] = s.kind;
		m[RTS_RTSSTAT_MTYPE] = (uint8_t)mtype;
		le32enc(&m[RTS_RTSSTAT_PID], s.pid);
		put_hdr(m, RTS_TYPE_RTSSTAT, RTS_RTSSTAT_VERSION, s.op, RTS_RTSSTAT_HDRLEN);
	}
	return true;
}

bool stats_more_word(const std::string &w)
{
	return w == "mac" || w == "macdb" || w == "devtype" || w == "route" || w == "rtsock";
}

} // namespace

bool rts_parse_stats(const std::vector<std::string> &w, std::vector<uint8_t> &m, std::string &err)
{
	if (!w.empty() && w[0] == "cos")
		return rts_parse_cos(w, m, err);
	if (!w.empty() && w[0] == "aggr")
		return rts_parse_aggr(w, m, err);
	if (!w.empty() && w[0] == "sa")
		return rts_parse_sa(w, m, err);
	if (!w.empty() && w[0] == "collector")
		return rts_parse_collector(w, m, err);
	if (!w.empty() && w[0] == "monitoring")
		return rts_parse_monitor(w, m, err);
	if (!w.empty() && w[0] == "filter")
		return rts_parse_dfw_plain(w, m, err);
	if (!w.empty() && w[0] == "gencfg")
		return rts_parse_gencfg_stats(w, m, err);
	if (w.size() >= 2 && w[1] == "system")
		return rts_parse_stats_system(w, m, err);
	if (w.size() >= 2 && rts_stats_engine_word(w[1]))
		return rts_parse_stats_engine(w, m, err);
	if (w.size() >= 2 && stats_more_word(w[1]))
		return parse_stats_more(w, m, err);
	if (w.size() < 3 || (w[1] != "device" && w[1] != "unit" && w[1] != "family" && w[1] != "alarm")) {
		err = "stats needs device, unit, family, alarm, mac, macdb, devtype, route or rtsock and what names it";
		return false;
	}
	S s;
	s.what = w[1];
	uint8_t af = 0;
	uint32_t index = 0, unit = 0;
	std::string name;
	size_t i = 2;
	if (w[i] == "index") {
		if (i + 1 >= w.size() || !parse_u32(w[i + 1], w[1] == "device" || w[1] == "alarm" ? 0xffff : 0xffffffffu, index)) {
			err = "stats " + w[1] + " index needs a number";
			return false;
		}
		i += 2;
	} else if (w[1] == "family") {
		if (i + 1 >= w.size() || !parse_u32(w[i], 0xffffffffu, index) || !parse_family(w[i + 1], af)) {
			err = "stats family needs the unit's index and a family";
			return false;
		}
		i += 2;
	} else {
		name = w[i++];
		if (name.size() > 60) {
			err = "a device name has at most 60 characters";
			return false;
		}
		if (w[1] == "unit" && (i >= w.size() || !parse_u32(w[i++], 0xffffffffu, unit))) {
			err = "stats unit needs a unit number after the device";
			return false;
		}
	}
	if (!parse_words(w, i, s, err))
		return false;
	m.clear();
	if (w[1] == "device") {
		m.resize(RTS_IFDSM_HDRLEN, 0);
		if (!name.empty())
			put_name(m, RTS_IFDSM_HDRLEN, name);
		le16enc(&m[RTS_IFDSM_INDEX], (uint16_t)index);
		m[RTS_IFDSM_KIND] = s.kind;
		m[RTS_IFDSM_NAMELEN] = name.empty() ? 0 : (uint8_t)(name.size() + 1);
		le16enc(&m[RTS_IFDSM_RELAY_ID], (uint16_t)s.relay_id);
		le16enc(&m[RTS_IFDSM_RELAY_FLAGS], (uint16_t)s.relay_flags);
		put_hdr(m, RTS_TYPE_IFDS, RTS_IFDSM_VERSION, s.op, RTS_IFDSM_HDRLEN);
	} else if (w[1] == "unit") {
		m.resize(RTS_IFLSM_HDRLEN, 0);
		if (!name.empty())
			put_name(m, RTS_IFLSM_HDRLEN, name);
		le32enc(&m[RTS_IFLSM_UNIT], unit);
		le32enc(&m[RTS_IFLSM_IFL_INDEX], index);
		m[RTS_IFLSM_KIND] = s.kind;
		m[RTS_IFLSM_NAMELEN] = name.empty() ? 0 : (uint8_t)(name.size() + 1);
		le16enc(&m[RTS_IFLSM_RELAY_ID], (uint16_t)s.relay_id);
		le16enc(&m[RTS_IFLSM_RELAY_FLAGS], (uint16_t)s.relay_flags);
		le32enc(&m[RTS_IFLSM_WORDS], s.words[0]);
		le32enc(&m[RTS_IFLSM_WORDS + 4], s.words[1]);
		put_hdr(m, RTS_TYPE_IFLS, RTS_IFLSM_VERSION, s.op, RTS_IFLSM_HDRLEN);
	} else if (w[1] == "alarm") {
		m.resize(RTS_IFDALM_HDRLEN, 0);
		if (!name.empty())
			put_name(m, RTS_IFDALM_HDRLEN, name);
		le16enc(&m[RTS_IFDALM_INDEX], (uint16_t)index);
		le16enc(&m[RTS_IFDALM_NAMELEN], name.empty() ? 0 : (uint16_t)(name.size() + 1));
		le16enc(&m[RTS_IFDALM_RELAY_ID], (uint16_t)s.relay_id);
		le16enc(&m[RTS_IFDALM_RELAY_FLAGS], (uint16_t)s.relay_flags);
		put_hdr(m, RTS_TYPE_IFDALM, RTS_IFDALM_VERSION, s.op, RTS_IFDALM_HDRLEN);
	} else {
		m.resize(RTS_IFFSM_HDRLEN, 0);
		le32enc(&m[RTS_IFFSM_IFL_INDEX], index);
		m[RTS_IFFSM_KIND] = s.kind;
		m[RTS_IFFSM_AF] = af;
		le16enc(&m[RTS_IFFSM_RELAY_ID], (uint16_t)s.relay_id);
		le16enc(&m[RTS_IFFSM_RELAY_FLAGS], (uint16_t)s.relay_flags);
		put_hdr(m, RTS_TYPE_IFFS, RTS_IFFSM_VERSION, s.op, RTS_IFFSM_HDRLEN);
	}
	return true;
}
