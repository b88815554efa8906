// Class-of-service objects: "cos classifier|fragmap|red|rewrite|policer|
// shaper|fabric|global|info OP ..." as their plain messages (types 34, 71,
// 36, 37, 38, 39, 32, 55, 31), and those messages shown as a line.
#include "tools/rtsock/rtsock_cmd.h"

#include <cstring>

namespace {

// A message under construction: header, fixed body, entries.
struct cos_out {
	std::vector<uint8_t> b;
	uint8_t type, op, version;
	uint32_t fixlen;
	cos_out(uint8_t t, uint8_t o, uint32_t f, uint8_t v = COS_VERSION) : b(f, 0), type(t), op(o), version(v), fixlen(f)
	{
	}
	void u8(uint32_t off, uint32_t v) { b[off] = (uint8_t)v; }
	void u16(uint32_t off, uint32_t v) { le16enc(b.data() + off, (uint16_t)v); }
	void u32(uint32_t off, uint32_t v) { le32enc(b.data() + off, v); }
	void u64(uint32_t off, uint64_t v) { le64enc(b.data() + off, v); }
	void add(const void *p, size_t n)
	{
		const uint8_t *q = static_cast<const uint8_t *>(p);
		b.insert(b.end(), q, q + n);
	}
	void done(std::vector<uint8_t> &out)
	{
		put_hdr(b, type, version, op, fixlen);
		out = b;
	}
};

// "a:b:c,d:e:f": entries of `width` colon-separated numbers, each within
// its maximum.
bool entries64(const std::string &s, const std::vector<uint64_t> &max, std::vector<std::vector<uint64_t>> &out)
{
	for (const std::string &part : comma_parts(s)) {
		std::vector<uint64_t> e;
		size_t start = 0;
		auto m = max.begin();
		while (true) {
			size_t c = part.find(':', start);
			std::string v = part.substr(start, c == std::string::npos ? std::string::npos : c - start);
			uint64_t x;
			if (m == max.end() || !parse_u64(v, *m, x))
				return false;
			e.push_back(x);
			++m;
			if (c == std::string::npos)
				break;
			start = c + 1;
		}
		if (m != max.end())
			return false;
		out.push_back(e);
	}
	return !out.empty() && out.size() <= 0xffff;
}

bool entries(const std::string &s, std::initializer_list<uint32_t> max, std::vector<std::vector<uint32_t>> &out)
{
	std::vector<std::vector<uint64_t>> e;
	if (!entries64(s, std::vector<uint64_t>(max.begin(), max.end()), e))
		return false;
	for (auto &x : e)
		out.emplace_back(x.begin(), x.end());
	return true;
}

struct cos_words {
	uint32_t unit = 0, id = 0, type = 0, value = 0, kind = 0, plp = 0, tri = 0, plp_all = 0, proto = 0, bw = 0,
	    burst = 0;
	bool tables = false;
	std::string entries;
};

// The keywords after "cos OBJECT OP"; `allowed` names those the object takes.
bool read_words(const std::vector<std::string> &w, const char *object, std::initializer_list<const char *> allowed,
    cos_words &c, std::string &err)
{
	for (size_t i = 3; i < w.size(); i++) {
		bool ok = false;
		for (const char *a : allowed)
			ok = ok || w[i] == a;
		if (!ok) {
			err = "unknown word '" + w[i] + "' for cos " + object;
			return false;
		}
		if (w[i] == "tables") {
			c.tables = true;
			continue;
		}
		if (i + 1 >= w.size()) {
			err = "cos " + std::string(object) + " " + w[i] + " needs a value";
			return false;
		}
		const std::string &v = w[++i];
		struct {
			const char *word;
			uint32_t max, *out;
		} nums[] = { { "unit", 0xffffffffu, &c.unit }, { "table", 0xffff, &c.id }, { "profile", 0xffff, &c.id },
			{ "type", 0xffff, &c.type }, { "protocol", 0xffff, &c.proto },
			{ "value", 0xffffffffu, &c.value }, { "kind", 0xffffffffu, &c.kind }, { "plp-copy", 255, &c.plp },
			{ "tri-color", 255, &c.tri }, { "plp-copy-all", 255, &c.plp_all },
			{ "bandwidth", 0xffffffffu, &c.bw }, { "burst", 0xffffffffu, &c.burst } };
		bool done = false;
		for (auto &n : nums) {
			if (w[i - 1] != n.word)
				continue;
			if (!parse_u32(v, n.max, *n.out)) {
				err = "bad " + w[i - 1] + " '" + v + "'";
				return false;
			}
			done = true;
		}
		if (!done)
			c.entries = v;
	}
	return true;
}

bool bad_words(const std::string &what, std::string &err)
{
	err = what;
	return false;
}

bool bad_entries(const std::string &object, const std::string &form, std::string &err)
{
	return bad_words("cos " + object + " entries are " + form, err);
}

// A scheduler policy's queue entry: VALUE:W1:..:W5:H1:H2:H3, the four
// pairs' eight halves, T1:T2:KIND.
const std::vector<uint64_t> POLICY_QUEUE_MAX = { ~0ull, ~0u, ~0u, ~0u, ~0u, ~0u, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff,
	0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 255 };
const std::initializer_list<int> POLICY_QUEUE_WIDTHS = { 8, 4, 4, 4, 4, 4, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 1 };

// "cos policy OP ...": ifd, unit and vc are -1 (none) unless given.
bool parse_policy(const std::vector<std::string> &w, uint8_t op, std::vector<uint8_t> &out, std::string &err)
{
	uint32_t ifd = ~0u, unit = ~0u, vc = ~0u, id = 0, type = 0, service = 0, instance = 0, rshape = 0, rdb = 0,
		 excess_type = 0, flags = 0, kind = 0;
	uint64_t excess_rate = 0;
	std::string rates, queues;
	struct {
		const char *word;
		uint32_t max, *out;
		bool none;   // takes -1
	} nums[] = { { "policy", ~0u, &id, false }, { "ifd", ~0u, &ifd, true }, { "unit", ~0u, &unit, true },
		{ "vc", ~0u, &vc, true }, { "type", ~0u, &type, false }, { "service", ~0u, &service, false },
		{ "instance", ~0u, &instance, false }, { "rshape-type", 255, &rshape, false },
		{ "rdb-type", 255, &rdb, false }, { "excess-type", ~0u, &excess_type, false },
		{ "flags", 0xffff, &flags, false }, { "kind", ~0u, &kind, false } };
	for (size_t i = 3; i < w.size(); i += 2) {
		if (i + 1 >= w.size()) {
			err = "cos policy " + w[i] + " needs a value";
			return false;
		}
		const std::string &k = w[i], &v = w[i + 1];
		bool known = false, ok = true;
		for (auto &n : nums)
			if (k == n.word) {
				known = true;
				if (n.none && v == "-1")
					*n.out = ~0u;
				else
					ok = parse_u32(v, n.max, *n.out);
			}
		if (k == "excess-rate") {
			known = true;
			ok = parse_u64(v, ~0ull, excess_rate);
		} else if (k == "rates" || k == "queues") {
			known = true;
			(k == "rates" ? rates : queues) = v;
		}
		if (!known) {
			err = "unknown word '" + k + "' for cos policy";
			return false;
		}
		if (!ok) {
			err = "bad " + k + " '" + v + "'";
			return false;
		}
	}
	std::vector<std::vector<uint64_t>> r, q;
	if (!rates.empty() && (!entries64(rates, { ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull }, r) || r.size() != 1))
		return bad_words("cos policy rates are G:DB:DBT:RS:RG:RDB", err);
	if (!queues.empty() && !entries64(queues, POLICY_QUEUE_MAX, q))
		return bad_words("cos policy queues are VALUE:W1:W2:W3:W4:W5:H1:H2:H3:P1:..:P8:T1:T2:KIND,...", err);
	cos_out m(RTS_TYPE_COS_POLICY, op, COS_POL_LEN, COS_VERSION2);
	m.u32(COS_HDR_REQUEST, kind);
	m.u32(COS_POL_ID, id);
	m.u32(COS_POL_IFD, ifd);
	m.u32(COS_POL_IFL, unit);
	m.u32(COS_POL_VC, vc);
	m.u32(COS_POL_TYPE, type);
	m.u32(COS_POL_SERVICE, service);
	m.u32(COS_POL_INSTANCE, instance);
	for (uint32_t i = 0; !r.empty() && i < COS_POL_NRATES; i++)
		m.u64(COS_POL_RATES + 8 * i, r[0][i]);
	m.u8(COS_POL_RSHAPE_TYPE, rshape);
	m.u8(COS_POL_RDB_TYPE, rdb);
	m.u32(COS_POL_EXCESS_TYPE, excess_type);
	m.u64(COS_POL_EXCESS_RATE, excess_rate);
	m.u16(COS_POL_FLAGS, flags);
	m.u32(COS_POL_COUNT, (uint32_t)q.size());
	m.u32(COS_POL_SIZE, (uint32_t)(sizeof(cos_policy_qmsg) * q.size()));
	for (auto &x : q) {
		cos_policy_qmsg e = {};
		e.value = x[0];
		for (int i = 0; i < 5; i++)
			e.w[i] = (uint32_t)x[1 + i];
		for (int i = 0; i < 3; i++)
			e.h[i] = (uint16_t)x[6 + i];
		for (int i = 0; i < 8; i++)
			e.pair[i / 2][i % 2] = (uint16_t)x[9 + i];
		e.t[0] = (uint16_t)x[17];
		e.t[1] = (uint16_t)x[18];
		e.kind = (uint8_t)x[19];
		m.add(&e, sizeof(e));
	}
	m.done(out);
	return true;
}

} // namespace

bool rts_parse_cos(const std::vector<std::string> &w, std::vector<uint8_t> &out, std::string &err)
{
	uint8_t op = 0;
	if (w.size() < 3 || !lookup(RTS_ALL_OPS, w[2], op) || op > RTM_GETNEXT) {
		err = "cos needs classifier, fragmap, policy, red, rewrite, policer, shaper, fabric, global or info and add, change, "
		      "delete, get or get-next";
		return false;
	}
	const std::string &obj = w[1];
	if (obj == "policy")
		return parse_policy(w, op, out, err);
	cos_words c;
	std::vector<std::vector<uint32_t>> e;
	if (obj == "classifier") {
		if (!read_words(w, "classifier", { "unit", "table", "type", "value", "tables", "entries" }, c, err))
			return false;
		if (!c.entries.empty() && !entries(c.entries, { 0xffff, 255, 255 }, e))
			return bad_entries(obj, "V:V2:V3,...", err);
		cos_out m(RTS_TYPE_COS_CLASS, op, COS_CLASS_LEN);
		m.u32(COS_CLASS_IFL, c.unit);
		m.u16(COS_CLASS_ID, c.id);
		m.u16(COS_CLASS_TYPE, c.type);
		m.u16(COS_CLASS_VALUE, c.value);
		m.u16(COS_CLASS_QUERY, c.tables ? 1 : 0);
		m.u16(COS_CLASS_COUNT, (uint32_t)e.size());
		m.u16(COS_CLASS_SIZE, (uint32_t)(sizeof(cos_class_entry) * e.size()));
		for (auto &x : e) {
			cos_class_entry ce = { (uint16_t)x[0], (uint8_t)x[1], (uint8_t)x[2] };
			m.add(&ce, sizeof(ce));
		}
		m.done(out);
		return true;
	}
	if (obj == "fragmap") {
		if (!read_words(w, "fragmap", { "unit", "table", "tables", "entries" }, c, err))
			return false;
		if (!c.entries.empty() && !entries(c.entries, { ~0u, ~0u, ~0u, ~0u, ~0u }, e))
			return bad_entries(obj, "A:B:C:D:E,...", err);
		cos_out m(RTS_TYPE_COS_FRAGMAP, op, COS_FRAG_LEN);
		m.u32(COS_FRAG_IFL, c.unit);
		m.u32(COS_FRAG_ID, c.id);
		m.u32(COS_FRAG_COUNT, (uint32_t)e.size());
		m.u32(COS_FRAG_QUERY, c.tables ? 1 : 0);
		m.u32(COS_FRAG_SIZE, (uint32_t)(sizeof(cos_fragmap_entry) * e.size()));
		for (auto &x : e) {
			cos_fragmap_entry fe = { { x[0], x[1], x[2], x[3], x[4] } };
			m.add(&fe, sizeof(fe));
		}
		m.done(out);
		return true;
	}
	if (obj == "red") {
		if (!read_words(w, "red", { "profile", "kind", "entries" }, c, err))
			return false;
		if (!c.entries.empty() && !entries(c.entries, { 255, 255 }, e))
			return bad_entries(obj, "A:B,...", err);
		cos_out m(RTS_TYPE_COS_RED, op, COS_RED_LEN);
		m.u32(COS_HDR_REQUEST, c.kind);
		m.u16(COS_RED_ID, c.id);
		m.u16(COS_RED_COUNT, (uint32_t)e.size());
		m.u16(COS_RED_SIZE, (uint32_t)(sizeof(cos_red_point) * e.size()));
		for (auto &x : e) {
			cos_red_point rp = { (uint8_t)x[0], (uint8_t)x[1] };
			m.add(&rp, sizeof(rp));
		}
		m.b.resize(COS_RED_LEN + ((m.b.size() - COS_RED_LEN + 3) & ~size_t(3)), 0);
		m.done(out);
		return true;
	}
	if (obj == "rewrite") {
		if (!read_words(w, "rewrite", { "unit", "table", "type", "protocol", "value", "tables", "entries" }, c, err))
			return false;
		if (!c.entries.empty() && !entries(c.entries, { 0xffff, ~0u, ~0u }, e))
			return bad_entries(obj, "KEY:A:B,...", err);
		cos_out m(RTS_TYPE_COS_REWRT, op, COS_RWR_LEN, COS_VERSION2);
		m.u32(COS_RWR_IFL, c.unit);
		m.u16(COS_RWR_ID, c.id);
		m.u16(COS_RWR_TYPE, c.type);
		m.u16(COS_RWR_PROTO, c.proto);
		m.u16(COS_RWR_VALUE, c.value);
		m.u16(COS_RWR_QUERY, c.tables ? 1 : 0);
		m.u16(COS_RWR_COUNT, (uint32_t)e.size());
		m.u16(COS_RWR_SIZE, (uint32_t)(sizeof(cos_rewrt_entry) * e.size()));
		for (auto &x : e) {
			cos_rewrt_entry re = { (uint16_t)x[0], {}, {} };
			le32enc(re.g1, x[1]);
			le32enc(re.g2, x[2]);
			m.add(&re, sizeof(re));
		}
		m.b.resize(COS_RWR_LEN + ((m.b.size() - COS_RWR_LEN + 3) & ~size_t(3)), 0);
		m.done(out);
		return true;
	}
	if (obj == "policer" || obj == "shaper") {
		if (!read_words(w, obj.c_str(), { "unit", "bandwidth", "burst" }, c, err))
			return false;
		cos_out m(obj == "policer" ? RTS_TYPE_COS_POLICER : RTS_TYPE_COS_SHAPER, op, COS_RATE_LEN);
		m.u32(COS_RATE_IFL, c.unit);
		m.u32(COS_RATE_BANDWIDTH, c.bw);
		m.u32(COS_RATE_BURST, c.burst);
		m.done(out);
		return true;
	}
	if (obj == "fabric") {
		if (!read_words(w, "fabric", { "entries" }, c, err))
			return false;
		if (!c.entries.empty() && !entries(c.entries, { 0xffff, 255 }, e))
			return bad_entries(obj, "VALUE:CODE,...", err);
		cos_out m(RTS_TYPE_COS_FABRIC, op, COS_FAB_LEN);
		m.u16(COS_FAB_COUNT, (uint32_t)e.size());
		m.u16(COS_FAB_SIZE, (uint32_t)(sizeof(cos_fab_entry) * e.size()));
		for (auto &x : e) {
			cos_fab_entry fe = { (uint16_t)x[0], (uint8_t)x[1], 0 };
			m.add(&fe, sizeof(fe));
		}
		m.done(out);
		return true;
	}
	if (obj == "global") {
		if (!read_words(w, "global", { "plp-copy", "tri-color", "plp-copy-all", "entries" }, c, err))
			return false;
		if (!c.entries.empty() && !entries(c.entries, { ~0u, 0xffff, 0xffff }, e))
			return bad_entries(obj, "CLASS:CODE:CODE2,...", err);
		cos_out m(RTS_TYPE_COS_GLOBAL, op, COS_GLOBAL_LEN);
		m.u32(COS_GLOBAL_SIZE, op == RTM_GET ? 0 : (uint32_t)(COS_GLOBAL_BLOCK_HDR + sizeof(cos_fcq_entry) * e.size()));
		m.u8(COS_GLOBAL_PLP_COPY, c.plp);
		m.u8(COS_GLOBAL_TRI_COLOR, c.tri);
		m.u8(COS_GLOBAL_PLP_ALL, c.plp_all);
		if (op != RTM_GET) {
			uint8_t hdr[COS_GLOBAL_BLOCK_HDR] = {};
			le16enc(hdr, (uint16_t)e.size());
			m.add(hdr, sizeof(hdr));
			for (auto &x : e) {
				cos_fcq_entry fe = { x[0], (uint16_t)x[1], (uint16_t)x[2] };
				m.add(&fe, sizeof(fe));
			}
		}
		m.done(out);
		return true;
	}
	if (obj == "info") {
		if (!read_words(w, "info", { "kind", "value" }, c, err))
			return false;
		cos_out m(RTS_TYPE_COS_INFO, op, COS_INFO_LEN);
		m.u32(COS_HDR_REQUEST, c.kind);
		m.u32(COS_INFO_VALUE, c.value);
		m.done(out);
		return true;
	}
	err = "cos needs classifier, fragmap, policy, red, rewrite, policer, shaper, fabric, global or info";
	return false;
}

namespace {

// Entries of fixed-width fields as "a:b:c,...", within the message only;
// stride: an entry's size when it has bytes no field shows.
std::string entries_text(const uint8_t *p, size_t n, uint32_t off, uint32_t count, std::initializer_list<int> widths,
    uint32_t stride = 0)
{
	std::string s;
	for (uint32_t i = 0; i < count; i++) {
		uint32_t next = off + stride;
		std::string one;
		for (int wd : widths) {
			uint64_t v = wd == 1 ? get8(p, n, off) : wd == 2 ? get16(p, n, off) : wd == 4 ? get32(p, n, off) : get64(p, n, off);
			one += (one.empty() ? "" : ":") + std::to_string(v);
			off += (uint32_t)wd;
		}
		if (off > n)
			break;
		s += (s.empty() ? "" : ",") + one;
		if (stride != 0)
			off = next;   // past the entry's reserved bytes
	}
	return s;
}

} // namespace

void rts_show_cos_info(fields &f, const uint8_t *p, size_t n, uint32_t)
{
	f.num("kind", get32(p, n, COS_HDR_REQUEST));
	f.num("value", get32(p, n, COS_INFO_VALUE));
}

void rts_show_cos_fabric(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	uint32_t count = get16(p, n, COS_FAB_COUNT);
	f.num("count", count);
	f.str("entries", entries_text(p, n, hdrlen, count, { 2, 1, 1 }));
}

void rts_show_cos_classifier(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	uint32_t count = get16(p, n, COS_CLASS_COUNT);
	f.num("unit", get32(p, n, COS_CLASS_IFL));
	f.num("table", get16(p, n, COS_CLASS_ID));
	f.num("class-type", get16(p, n, COS_CLASS_TYPE));
	f.num("value", get16(p, n, COS_CLASS_VALUE));
	f.num("count", count);
	f.str("entries", entries_text(p, n, hdrlen, count, { 2, 1, 1 }));
}

void rts_show_cos_global(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	f.num("plp-copy", get8(p, n, COS_GLOBAL_PLP_COPY));
	f.num("tri-color", get8(p, n, COS_GLOBAL_TRI_COLOR));
	f.num("plp-copy-all", get8(p, n, COS_GLOBAL_PLP_ALL));
	uint32_t count = get32(p, n, COS_GLOBAL_SIZE) != 0 ? get16(p, n, hdrlen) : 0;
	f.num("count", count);
	f.str("entries", entries_text(p, n, hdrlen + COS_GLOBAL_BLOCK_HDR, count, { 4, 2, 2 }));
}

void rts_show_cos_fragmap(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	uint32_t count = get32(p, n, COS_FRAG_COUNT);
	f.num("unit", get32(p, n, COS_FRAG_IFL));
	f.num("table", get32(p, n, COS_FRAG_ID));
	f.num("count", count);
	f.str("entries", entries_text(p, n, hdrlen, count, { 4, 4, 4, 4, 4 }));
}

void rts_show_cos_red(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	uint32_t count = get16(p, n, COS_RED_COUNT);
	f.num("profile", get16(p, n, COS_RED_ID));
	f.num("count", count);
	f.str("entries", entries_text(p, n, hdrlen, count, { 1, 1 }));
}

void rts_show_cos_rewrite(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	uint32_t count = get16(p, n, COS_RWR_COUNT);
	f.num("unit", get32(p, n, COS_RWR_IFL));
	f.num("table", get16(p, n, COS_RWR_ID));
	f.num("rewrite-type", get16(p, n, COS_RWR_TYPE));
	f.num("protocol", get16(p, n, COS_RWR_PROTO));
	f.num("value", get16(p, n, COS_RWR_VALUE));
	f.num("count", count);
	f.str("entries", entries_text(p, n, hdrlen, count, { 2, 4, 4 }));
}

void rts_show_cos_rate(fields &f, const uint8_t *p, size_t n, uint32_t)
{
	f.num("unit", get32(p, n, COS_RATE_IFL));
	f.num("bandwidth", get32(p, n, COS_RATE_BANDWIDTH));
	f.num("burst", get32(p, n, COS_RATE_BURST));
}

void rts_show_cos_policy(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	uint32_t count = get32(p, n, COS_POL_COUNT);
	f.num("policy", get32(p, n, COS_POL_ID));
	f.inum("ifd", (int32_t)get32(p, n, COS_POL_IFD));
	f.inum("unit", (int32_t)get32(p, n, COS_POL_IFL));
	f.inum("vc", (int32_t)get32(p, n, COS_POL_VC));
	f.num("policy-type", get32(p, n, COS_POL_TYPE));
	f.num("service", get32(p, n, COS_POL_SERVICE));
	f.num("instance", get32(p, n, COS_POL_INSTANCE));
	f.str("rates", entries_text(p, n, COS_POL_RATES, 1, { 8, 8, 8, 8, 8, 8 }));
	f.num("rshape-type", get8(p, n, COS_POL_RSHAPE_TYPE));
	f.num("rdb-type", get8(p, n, COS_POL_RDB_TYPE));
	f.num("excess-type", get32(p, n, COS_POL_EXCESS_TYPE));
	f.num("excess-rate", get64(p, n, COS_POL_EXCESS_RATE));
	f.num("flags", get16(p, n, COS_POL_FLAGS));
	f.num("count", count);
	f.str("queues", entries_text(p, n, hdrlen, count, POLICY_QUEUE_WIDTHS, sizeof(cos_policy_qmsg)));
}
