// Flow aggregation: "aggr histogram|instance|filter|fast-filter|card|stats
// OP ..." as their plain messages (types 73 to 78), and those messages
// shown as a line.
#include "tools/rtsock/rtsock_cmd.h"

#include "sys/netrtsock/aggr/rtsock_aggr_wire.h"

#include <cstring>
#include <map>

namespace {

struct aggr_out {
	std::vector<uint8_t> b;
	uint8_t type, op, version;
	uint32_t fixlen;
	aggr_out(uint8_t t, uint8_t o, uint32_t f, uint8_t v = AGGR_VERSION) : b(f, 0), type(t), op(o), version(v), fixlen(f) {}
	void u8(uint32_t off, uint32_t v) { b[off] = (uint8_t)v; }
	void u16(uint32_t off, uint32_t v) { le16enc(b.data() + off, (uint16_t)v); }
	void u32(uint32_t off, uint32_t v) { le32enc(b.data() + off, v); }
	// A part padded to 4.
	void part(const void *p, size_t n)
	{
		const uint8_t *q = static_cast<const uint8_t *>(p);
		b.insert(b.end(), q, q + n);
		b.resize((b.size() + 3) & ~size_t(3), 0);
	}
	// A name part with its NUL; its length, 0 for none.
	uint32_t name(const std::string &s)
	{
		if (s.empty())
			return 0;
		part(s.c_str(), s.size() + 1);
		return (uint32_t)s.size() + 1;
	}
	void done(std::vector<uint8_t> &out)
	{
		put_hdr(b, type, version, op, fixlen);
		out = b;
	}
};

// "KEY VALUE" words after "aggr OBJECT OP"; only those in allowed.
bool read_words(const std::vector<std::string> &w, const char *object, std::initializer_list<const char *> allowed,
    std::map<std::string, std::string> &kv, std::string &err)
{
	for (size_t i = 3; i < w.size(); i += 2) {
		bool ok = false;
		for (const char *a : allowed)
			ok = ok || w[i] == a;
		if (!ok) {
			err = "unknown word '" + w[i] + "' for aggr " + object;
			return false;
		}
		if (i + 1 >= w.size()) {
			err = "aggr " + std::string(object) + " " + w[i] + " needs a value";
			return false;
		}
		kv[w[i]] = w[i + 1];
	}
	return true;
}

bool num(const std::map<std::string, std::string> &kv, const char *k, uint32_t max, uint32_t &v, std::string &err)
{
	auto it = kv.find(k);
	if (it == kv.end())
		return true;
	if (!parse_u32(it->second, max, v)) {
		err = std::string("bad ") + k + " '" + it->second + "'";
		return false;
	}
	return true;
}

std::string str(const std::map<std::string, std::string> &kv, const char *k)
{
	auto it = kv.find(k);
	return it == kv.end() ? std::string() : it->second;
}

// "a:b:c,d:e:f": rows of exactly `width` 32-bit numbers.
bool rows(const std::map<std::string, std::string> &kv, const char *k, size_t width, size_t max_rows,
    std::vector<std::vector<uint32_t>> &out, std::string &err)
{
	auto it = kv.find(k);
	if (it == kv.end())
		return true;
	for (const std::string &part : comma_parts(it->second)) {
		std::vector<uint32_t> r;
		size_t start = 0;
		while (true) {
			size_t c = part.find(':', start);
			uint32_t x;
			if (!parse_u32(part.substr(start, c == std::string::npos ? std::string::npos : c - start), ~0u, x))
				break;
			r.push_back(x);
			if (c == std::string::npos)
				break;
			start = c + 1;
		}
		if (r.size() != width) {
			err = std::string("bad ") + k + " '" + part + "'";
			return false;
		}
		out.push_back(r);
	}
	if (out.size() > max_rows) {
		err = std::string("too many ") + k;
		return false;
	}
	return true;
}

bool parse_stats(const std::vector<std::string> &w, uint8_t op, std::vector<uint8_t> &out, std::string &err)
{
	std::map<std::string, std::string> kv;
	uint32_t id = 0, flags = AGGR_STATS_F_INST;
	if (!read_words(w, "stats", { "instance", "name", "device", "flags" }, kv, err) ||
	    !num(kv, "instance", ~0u, id, err) || !num(kv, "flags", ~0u, flags, err))
		return false;
	aggr_out m(RTS_TYPE_AGGR_STATS, op, AGGR_STATS_LEN, AGGR_STATS_VERSION);
	m.u32(AGGR_STATS_FLAGS, flags);
	m.u32(AGGR_STATS_INST_ID, id);
	m.u32(AGGR_STATS_NAMELEN, m.name(str(kv, "name")));
	m.u32(AGGR_STATS_DEVLEN, m.name(str(kv, "device")));
	m.done(out);
	return true;
}

} // namespace

bool rts_parse_aggr(const std::vector<std::string> &w, std::vector<uint8_t> &out, std::string &err)
{
	uint8_t op = 0;
	if (w.size() < 3 || !lookup(RTS_ALL_OPS, w[2], op)) {
		err = "aggr needs histogram, instance, filter, fast-filter, card or stats and add, change, delete, get, "
		      "get-next, add-and-get or change-and-get";
		return false;
	}
	const std::string &obj = w[1];
	std::map<std::string, std::string> kv;
	std::vector<std::vector<uint32_t>> r;
	uint32_t id = 0;
	if (obj == "stats")
		return parse_stats(w, op, out, err);
	if (obj == "histogram") {
		uint32_t param = 0;
		if (!read_words(w, "histogram", { "id", "param", "name", "buckets" }, kv, err) ||
		    !num(kv, "id", ~0u, id, err) || !num(kv, "param", ~0u, param, err) ||
		    !rows(kv, "buckets", 2, 31, r, err))
			return false;
		aggr_out m(RTS_TYPE_AGGR_HIST, op, AGGR_HIST_LEN);
		m.u32(AGGR_HIST_ID, id);
		m.u32(AGGR_HIST_PARAM, param);
		std::string name = str(kv, "name");
		if (name.size() > 254)
			return (err = "histogram name longer than 254", false);
		m.u8(AGGR_HIST_NAMELEN, m.name(name));
		std::vector<uint8_t> bk;
		for (auto &x : r)
			for (uint32_t v : x) {
				uint8_t e[4];
				le32enc(e, v);
				bk.insert(bk.end(), e, e + 4);
			}
		m.u8(AGGR_HIST_BKTLEN, (uint32_t)bk.size());
		if (!bk.empty())
			m.part(bk.data(), bk.size());
		m.done(out);
		return true;
	}
	if (obj == "instance") {
		std::vector<std::vector<uint32_t>> params, block, bytes, table;
		if (!read_words(w, "instance", { "id", "name", "flow-spec", "filter", "params", "block", "bytes", "table" }, kv,
			err) ||
		    !num(kv, "id", ~0u, id, err) || !rows(kv, "params", 4, 1, params, err) ||
		    !rows(kv, "block", 3, 1, block, err) || !rows(kv, "table", 4, 64, table, err))
			return false;
		std::vector<uint32_t> bl;
		if (kv.count("bytes")) {
			for (const std::string &p : comma_parts(kv["bytes"])) {
				uint32_t v;
				if (!parse_u32(p, 255, v))
					return (err = "bad bytes '" + p + "'", false);
				bl.push_back(v);
			}
		}
		if (bl.size() > 4)
			return (err = "too many bytes", false);
		aggr_out m(RTS_TYPE_AGGR_INST, op, AGGR_INST_LEN);
		m.u32(AGGR_INST_ID, id);
		if (!params.empty()) {
			m.u16(AGGR_INST_P16A, params[0][0]);
			m.u16(AGGR_INST_P16B, params[0][1]);
			m.u8(AGGR_INST_P8A, params[0][2]);
			m.u8(AGGR_INST_P8B, params[0][3]);
		}
		for (size_t k = 0; !block.empty() && k < 3; k++)
			m.u32(AGGR_INST_BLOCK + 4 * (uint32_t)k, block[0][k]);
		// "ROW:A:B:C": row ROW of the 64-row table.
		for (auto &t : table) {
			if (t[0] >= 64)
				return (err = "table row above 63", false);
			for (uint32_t k = 0; k < 3; k++)
				m.u32(AGGR_INST_TABLE + 12 * t[0] + 4 * k, t[1 + k]);
		}
		m.u32(AGGR_INST_NBYTES, (uint32_t)bl.size());
		for (size_t k = 0; k < bl.size(); k++)
			m.u8(AGGR_INST_BYTES + (uint32_t)k, bl[k]);
		m.u32(AGGR_INST_NAMELEN, m.name(str(kv, "name")));
		m.u32(AGGR_INST_FSPECLEN, m.name(str(kv, "flow-spec")));
		m.u32(AGGR_INST_FLTLEN, m.name(str(kv, "filter")));
		m.done(out);
		return true;
	}
	if (obj == "filter") {
		std::vector<uint8_t> data;
		if (!read_words(w, "filter", { "id", "name", "data" }, kv, err) || !num(kv, "id", ~0u, id, err))
			return false;
		if (kv.count("data") && !parse_hex(kv["data"], data))
			return (err = "bad data '" + kv["data"] + "'", false);
		aggr_out m(RTS_TYPE_AGGR_FLT, op, AGGR_FLT_LEN);
		m.u32(AGGR_FLT_ID, id);
		m.u32(AGGR_FLT_NAMELEN, m.name(str(kv, "name")));
		m.u32(AGGR_FLT_DATALEN, (uint32_t)data.size());
		if (!data.empty())
			m.part(data.data(), data.size());
		m.done(out);
		return true;
	}
	if (obj == "fast-filter") {
		if (!read_words(w, "fast-filter", { "entries" }, kv, err) || !rows(kv, "entries", 4, AGGR_FLFT_MAX, r, err))
			return false;
		aggr_out m(RTS_TYPE_AGGR_FLFT, op, AGGR_FLFT_LEN);
		m.u32(AGGR_FLFT_COUNT, (uint32_t)r.size());
		std::vector<uint8_t> e;
		for (auto &x : r)
			for (uint32_t v : x) {
				uint8_t b[4];
				le32enc(b, v);
				e.insert(e.end(), b, b + 4);
			}
		if (!e.empty())
			m.part(e.data(), e.size());
		m.done(out);
		return true;
	}
	if (obj == "card") {
		std::vector<std::vector<uint32_t>> params;
		if (!read_words(w, "card", { "id", "params", "name" }, kv, err) || !num(kv, "id", ~0u, id, err) ||
		    !rows(kv, "params", 2, 1, params, err))
			return false;
		aggr_out m(RTS_TYPE_AGGR_CFG, op, AGGR_CFG_LEN);
		m.u32(AGGR_CFG_ID, id);
		if (!params.empty()) {
			m.u32(AGGR_CFG_P1, params[0][0]);
			m.u32(AGGR_CFG_P2, params[0][1]);
		}
		m.u32(AGGR_CFG_NAMELEN, m.name(str(kv, "name")));
		m.done(out);
		return true;
	}
	err = "aggr needs histogram, instance, filter, fast-filter, card or stats";
	return false;
}

namespace {

// A name part at off of len bytes (with its NUL), as text; empty when it
// does not lie in the message.
std::string name_at(const uint8_t *p, size_t n, uint32_t off, uint32_t len)
{
	if (len == 0 || (uint64_t)off + len > n)
		return "";
	return std::string(reinterpret_cast<const char *>(p + off), strnlen(reinterpret_cast<const char *>(p + off), len));
}

uint32_t pad4(uint32_t n) { return (n + 3) & ~3u; }

std::string words_text(const uint8_t *p, size_t n, uint32_t off, uint32_t count, uint32_t width)
{
	std::string s;
	for (uint32_t i = 0; i < count && (uint64_t)off + 4ull * width * (i + 1) <= n; i++) {
		std::string one;
		for (uint32_t k = 0; k < width; k++)
			one += (k ? ":" : "") + std::to_string(le32dec(p + off + 4 * (width * i + k)));
		s += (s.empty() ? "" : ",") + one;
	}
	return s;
}

} // namespace

void rts_show_aggr_hist(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	uint32_t nl = get8(p, n, AGGR_HIST_NAMELEN), bl = get8(p, n, AGGR_HIST_BKTLEN);
	f.num("id", get32(p, n, AGGR_HIST_ID));
	f.num("param", get32(p, n, AGGR_HIST_PARAM));
	f.str("name", name_at(p, n, hdrlen, nl));
	f.str("buckets", words_text(p, n, hdrlen + pad4(nl), bl / 8, 2));
}

void rts_show_aggr_inst(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	uint32_t nl = get32(p, n, AGGR_INST_NAMELEN), fl = get32(p, n, AGGR_INST_FSPECLEN), tl = get32(p, n, AGGR_INST_FLTLEN);
	f.num("id", get32(p, n, AGGR_INST_ID));
	f.str("name", name_at(p, n, hdrlen, nl));
	if (n <= hdrlen + pad4(nl))   // a delete: the name only
		return;
	f.str("flow-spec", name_at(p, n, hdrlen + pad4(nl), fl));
	f.str("filter", name_at(p, n, hdrlen + pad4(nl) + pad4(fl), tl));
	f.str("params", std::to_string(get16(p, n, AGGR_INST_P16A)) + ":" + std::to_string(get16(p, n, AGGR_INST_P16B)) +
			    ":" + std::to_string(get8(p, n, AGGR_INST_P8A)) + ":" + std::to_string(get8(p, n, AGGR_INST_P8B)));
	f.str("block", words_text(p, n, AGGR_INST_BLOCK, 1, 3));
	std::string bytes;
	for (uint32_t k = 0; k < get32(p, n, AGGR_INST_NBYTES) && k < 4; k++)
		bytes += (k ? "," : "") + std::to_string(get8(p, n, AGGR_INST_BYTES + k));
	f.str("bytes", bytes);
	std::string rows;
	for (uint32_t r = 0; r < 64; r++) {
		uint32_t a = get32(p, n, AGGR_INST_TABLE + 12 * r), b = get32(p, n, AGGR_INST_TABLE + 12 * r + 4),
			 c = get32(p, n, AGGR_INST_TABLE + 12 * r + 8);
		if (a | b | c)
			rows += (rows.empty() ? "" : ",") + std::to_string(r) + ":" + std::to_string(a) + ":" + std::to_string(b) +
				":" + std::to_string(c);
	}
	f.str("table", rows);
}

void rts_show_aggr_flt(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	f.num("id", get32(p, n, AGGR_FLT_ID));
	f.str("name", name_at(p, n, hdrlen, get32(p, n, AGGR_FLT_NAMELEN)));
	f.num("data-length", get32(p, n, AGGR_FLT_DATALEN));
}

void rts_show_aggr_flft(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	uint32_t count = get32(p, n, AGGR_FLFT_COUNT);
	f.num("count", count);
	f.str("entries", words_text(p, n, hdrlen, count, 4));
}

void rts_show_aggr_cfg(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	f.num("id", get32(p, n, AGGR_CFG_ID));
	f.str("params", std::to_string(get32(p, n, AGGR_CFG_P1)) + ":" + std::to_string(get32(p, n, AGGR_CFG_P2)));
	f.str("name", name_at(p, n, hdrlen, get32(p, n, AGGR_CFG_NAMELEN)));
}

void rts_show_aggr_stats(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	uint32_t nl = get32(p, n, AGGR_STATS_NAMELEN), dl = get32(p, n, AGGR_STATS_DEVLEN),
		 bl = get32(p, n, AGGR_STATS_BLKLEN);
	f.str("name", name_at(p, n, hdrlen, nl));
	f.str("card", name_at(p, n, hdrlen + pad4(nl), dl));
	f.num("block", bl);
	uint64_t off = (uint64_t)hdrlen + pad4(nl) + pad4(dl);
	// The first counters of the card's block.
	if (bl == AGGR_STATS_BLOCK && off + bl <= n) {
		f.num("c0", le64dec(p + off));
		f.num("c1", le64dec(p + off + 8));
	}
}
