// The flow-collector messages (plain, types 58 to 61, 66 and 67): parameter
// sets and the commit marker, file formats, the two maps and the
// cards' statistics, and their replies and notifications shown.
//
//   collector params OP SLOT [marker] [text TEXT] [word N]
//   collector fspec OP SLOT [entries N]
//   collector iif-map OP [NAME] [entries N] [value V] [name2 TEXT]
//   collector file-map OP [CP [IIF [FSPEC]]] [value V]
//   collector stats get|get-next [NAME] [index N]
//   collector file-stats get [NAME] [index N]
#include "tools/rtsock/rtsock_cmd.h"

#include <cstring>

#include "sys/netrtsock/cp/rtsock_collector_wire.h"

namespace {

void text_into(char *dst, size_t size, const std::string &s)
{
	memset(dst, 0, size);
	memcpy(dst, s.data(), s.size() < size - 1 ? s.size() : size - 1);
}

template <typename T> std::vector<uint8_t> fixed(const T &t, uint8_t type, uint8_t version, uint8_t op)
{
	std::vector<uint8_t> m(sizeof(T));
	memcpy(m.data(), &t, sizeof(T));
	put_hdr(m, type, version, op, sizeof(T));
	return m;
}

// Entries numbered after their place: n records of size bytes.
void add_entries(std::vector<uint8_t> &m, uint32_t n, uint32_t size)
{
	for (uint32_t i = 0; i < n * size; i++)
		m.push_back((uint8_t)(i % size + i / size));
}

bool number_word(const std::vector<std::string> &w, size_t i, uint32_t &v, std::string &err)
{
	if (i >= w.size()) {
		err = "'" + w[i - 1] + "' needs a value";
		return false;
	}
	char *end = nullptr;
	unsigned long x = strtoul(w[i].c_str(), &end, 0);
	if (end == w[i].c_str() || *end != '\0' || x > 0xffffffffUL) {
		err = "bad number '" + w[i] + "'";
		return false;
	}
	v = (uint32_t)x;
	return true;
}

struct words {
	std::vector<std::string> names;
	uint32_t entries = 0, value = 0, word = 0, index = 0;
	bool marker = false;
	std::string text, name2 = "";
};

bool read(const std::vector<std::string> &w, size_t from, words &o, std::string &err)
{
	for (size_t i = from; i < w.size(); i++) {
		const std::string &k = w[i];
		if (k == "marker")
			o.marker = true;
		else if (k == "entries" || k == "value" || k == "word" || k == "index") {
			uint32_t &v = k == "entries" ? o.entries : k == "value" ? o.value : k == "word" ? o.word : o.index;
			if (!number_word(w, ++i, v, err))
				return false;
		} else if (k == "text" || k == "name2") {
			if (++i >= w.size()) {
				err = "'" + k + "' needs a value";
				return false;
			}
			(k == "text" ? o.text : o.name2) = w[i];
		} else
			o.names.push_back(k);
	}
	return true;
}

bool op_of(const std::vector<std::string> &w, uint8_t &op, std::string &err)
{
	if (w.size() < 3 || !lookup(RTS_ALL_OPS, w[2], op)) {
		err = "collector " + (w.size() > 1 ? w[1] : std::string()) + " needs an operation";
		return false;
	}
	return true;
}

std::string name_at(const char *p, size_t n) { return std::string(p, strnlen(p, n)); }

} // namespace

bool rts_parse_collector(const std::vector<std::string> &w, std::vector<uint8_t> &out, std::string &err)
{
	uint8_t op = 0;
	if (w.size() < 2) {
		err = "collector needs params, fspec, iif-map, file-map, stats or file-stats";
		return false;
	}
	const std::string &obj = w[1];
	words o;
	if (!op_of(w, op, err) || !read(w, 3, o, err))
		return false;
	auto name = [&](size_t i) { return i < o.names.size() ? o.names[i] : std::string(); };
	uint32_t slot = 0;
	if (obj == "params" || obj == "fspec") {
		if (o.names.empty() || !number_word(o.names, 0, slot, err)) {
			err = "collector " + obj + " needs a slot";
			return false;
		}
	}
	if (obj == "params") {
		cp_params_msg m = {};
		m.slot = slot;
		m.marker = o.marker ? 1 : 0;
		m.word_e = o.word;
		text_into(m.text_d, sizeof(m.text_d), o.text);
		out = fixed(m, RTS_TYPE_CP_PARAMS, RTS_CP_PARAMS_VERSION, op);
	} else if (obj == "fspec") {
		cp_fspec_msg m = {};
		m.slot = slot;
		m.list_len = o.entries * CP_FSPEC_ENTRY_LEN;
		out = fixed(m, RTS_TYPE_CP_FSPEC, RTS_CP_VERSION, op);
		add_entries(out, o.entries, CP_FSPEC_ENTRY_LEN);
	} else if (obj == "iif-map") {
		cp_icpmap_msg m = {};
		m.num_entries = o.entries;
		m.list_len = o.entries * CP_ICPMAP_ENTRY_LEN;
		text_into(m.mo_name, sizeof(m.mo_name), name(0));
		text_into(m.name2, sizeof(m.name2), o.name2);
		m.value = o.value;
		out = fixed(m, RTS_TYPE_CP_ICPMAP, RTS_CP_VERSION, op);
		add_entries(out, o.entries, CP_ICPMAP_ENTRY_LEN);
	} else if (obj == "file-map") {
		cp_ifsmap_msg m = {};
		m.value = o.value;
		text_into(m.cp_name, sizeof(m.cp_name), name(0));
		text_into(m.iif_name, sizeof(m.iif_name), name(1));
		text_into(m.fspec_name, sizeof(m.fspec_name), name(2));
		out = fixed(m, RTS_TYPE_CP_IFSMAP, RTS_CP_VERSION, op);
	} else if (obj == "stats") {
		cp_stats_msg m = {};
		m.req.ifd_index = o.index;
		text_into(m.ifd_name, sizeof(m.ifd_name), name(0));
		out = fixed(m, RTS_TYPE_CP_STATS, RTS_CP_VERSION, op);
	} else if (obj == "file-stats") {
		cp_file_stats_msg m = {};
		m.req.ifd_index = o.index;
		text_into(m.ifd_name, sizeof(m.ifd_name), name(0));
		out = fixed(m, RTS_TYPE_CP_FILE_STATS, RTS_CP_VERSION, op);
	} else {
		err = "unknown collector object '" + obj + "'";
		return false;
	}
	// the message's length field covers the entries
	le32enc(&out[8], (uint32_t)out.size());
	return true;
}

void rts_show_collector(fields &f, const uint8_t *p, size_t n, uint32_t)
{
	const uint8_t type = (uint8_t)get8(p, n, RTS_PLAIN_TYPE);
	switch (type) {
	case RTS_TYPE_CP_PARAMS: {
		cp_params_msg m = {};
		memcpy(&m, p, n < sizeof(m) ? n : sizeof(m));
		f.num("slot", m.slot);
		f.num("marker", m.marker);
		f.str("text", name_at(m.text_d, sizeof(m.text_d)));
		f.num("word", m.word_e);
		break;
	}
	case RTS_TYPE_CP_FSPEC:
		f.num("slot", get32(p, n, offsetof(cp_fspec_msg, slot)));
		f.num("count", get32(p, n, offsetof(cp_fspec_msg, list_len)) / CP_FSPEC_ENTRY_LEN);
		break;
	case RTS_TYPE_CP_ICPMAP: {
		cp_icpmap_msg m = {};
		memcpy(&m, p, n < sizeof(m) ? n : sizeof(m));
		f.str("name", name_at(m.mo_name, sizeof(m.mo_name)));
		f.num("count", m.num_entries);
		f.num("value", m.value);
		f.str("name2", name_at(m.name2, sizeof(m.name2)));
		break;
	}
	case RTS_TYPE_CP_IFSMAP: {
		cp_ifsmap_msg m = {};
		memcpy(&m, p, n < sizeof(m) ? n : sizeof(m));
		f.str("cp", name_at(m.cp_name, sizeof(m.cp_name)));
		f.str("iif", name_at(m.iif_name, sizeof(m.iif_name)));
		f.str("fspec", name_at(m.fspec_name, sizeof(m.fspec_name)));
		f.num("value", m.value);
		break;
	}
	case RTS_TYPE_CP_STATS:
	case RTS_TYPE_CP_FILE_STATS:
		f.num("counter0", get64(p, n, 32));
		break;
	default:
		break;
	}
}
