// The kernel SA database: "sa add|get|get-next|delete NAME ..." as its
// plain message (type 41), "sa stats IFL,..." as the units' counters
// request (type 50), and both messages shown as a line. Key bytes are
// never shown: the kernel sends none back.
#include "tools/rtsock/rtsock_cmd.h"

#include <cstring>

#include "sys/netrtsock/rtsock_sadb_wire.h"

namespace {

const named SA_TYPES[] = { { "man", 1 }, { "dyn", 2 }, { "chld", 3 }, { "prv", 4 } };
const named SA_MODES[] = { { "tr", 1 }, { "tu", 2 } };
const named SA_DIRS[] = { { "in", 1 }, { "out", 2 } };
const named SA_PROTOS[] = { { "esp", 50 }, { "ah", 51 } };
// PF_KEY algorithm numbers, as the kernel's authentication table has them.
const named SA_AUTH_ALGS[] = { { "hmac-md5", 2 }, { "hmac-sha1", 3 }, { "hmac-sha256", 5 }, { "hmac-sha384", 6 },
	{ "hmac-sha512", 7 }, { "hmac-ripemd160", 8 }, { "aes-xcbc-mac", 9 }, { "keyed-md5", 249 },
	{ "keyed-sha1", 250 }, { "none", 251 }, { "null", 251 } };
const named SA_ENC_ALGS[] = { { "des-cbc", 2 }, { "3des-cbc", 3 }, { "cast128-cbc", 6 }, { "blowfish-cbc", 7 },
	{ "null", 11 } };

struct sa_words {
	std::string name, device, backup;
	uint32_t index = 0, spi = 0, aux_spi = 0, replay = 0, unit = 0, subunit = 0, ttl = 0, opaque = 0;
	uint8_t satype = 1, mode = 1, dir = 2, proto = 50, af = 0, snapshot = 0;
	std::vector<uint8_t> auth, enc;
	uint8_t auth_alg = 0, enc_alg = 0;
	bool has_auth = false, has_enc = false;
	rts_addr src, dst;
};

// "ALG:HEX", ALG a name or a number.
bool key_word(const std::string &v, const named *algs, size_t nalgs, uint8_t &alg, std::vector<uint8_t> &key)
{
	size_t c = v.find(':');
	if (c == std::string::npos)
		return false;
	std::string a = v.substr(0, c);
	uint32_t n;
	if (!rts_lookup(algs, nalgs, a, alg)) {
		if (!parse_u32(a, 255, n))
			return false;
		alg = (uint8_t)n;
	}
	return parse_hex(v.substr(c + 1), key) && !key.empty() && key.size() * 8 <= 0xffff;
}

bool read_words(const std::vector<std::string> &w, size_t from, sa_words &s, std::string &err)
{
	for (size_t i = from; i < w.size(); i++) {
		if (i + 1 >= w.size()) {
			err = "sa " + w[i] + " needs a value";
			return false;
		}
		const std::string &k = w[i], &v = w[++i];
		struct {
			const char *word;
			uint32_t max, *out;
		} nums[] = { { "index", 0xffff, &s.index }, { "spi", 0xffffffffu, &s.spi },
			{ "aux-spi", 0xffffffffu, &s.aux_spi }, { "replay", 0xffffffffu, &s.replay },
			{ "unit", 0xffffffffu, &s.unit }, { "subunit", 0xffffffffu, &s.subunit }, { "ttl", 255, &s.ttl },
			{ "opaque", 0xffffffffu, &s.opaque } };
		bool done = false;
		for (auto &n : nums)
			if (k == n.word) {
				if (!parse_u32(v, n.max, *n.out)) {
					err = "bad " + k + " '" + v + "'";
					return false;
				}
				done = true;
			}
		if (done)
			continue;
		bool ok = true;
		if (k == "type")
			ok = lookup(SA_TYPES, v, s.satype);
		else if (k == "mode")
			ok = lookup(SA_MODES, v, s.mode);
		else if (k == "dir")
			ok = lookup(SA_DIRS, v, s.dir);
		else if (k == "proto")
			ok = lookup(SA_PROTOS, v, s.proto);
		else if (k == "af")
			ok = parse_family(v, s.af);
		else if (k == "snapshot")
			ok = v == "yes" ? (s.snapshot = 1, true) : v == "no";
		else if (k == "auth")
			ok = s.has_auth = key_word(v, SA_AUTH_ALGS, sizeof(SA_AUTH_ALGS) / sizeof(SA_AUTH_ALGS[0]), s.auth_alg, s.auth);
		else if (k == "enc")
			ok = s.has_enc = key_word(v, SA_ENC_ALGS, sizeof(SA_ENC_ALGS) / sizeof(SA_ENC_ALGS[0]), s.enc_alg, s.enc);
		else if (k == "src")
			ok = rts_parse_addr(v, false, s.src) && (s.src.af == 2 || s.src.af == 28);
		else if (k == "dst")
			ok = rts_parse_addr(v, false, s.dst) && (s.dst.af == 2 || s.dst.af == 28);
		else if (k == "device")
			ok = !(s.device = v).empty() && v.size() <= 60;
		else if (k == "backup")
			ok = !(s.backup = v).empty() && v.size() <= 60;
		else {
			err = "unknown word '" + k + "' for sa";
			return false;
		}
		if (!ok) {
			err = "bad " + k + " '" + v + "'";
			return false;
		}
	}
	return true;
}

void pad(std::vector<uint8_t> &m) { m.resize((m.size() + 3) & ~(size_t)3, 0); }

void add_text(std::vector<uint8_t> &m, const std::string &t)
{
	m.insert(m.end(), t.begin(), t.end());
	m.push_back(0);
	pad(m);
}

void add_key(std::vector<uint8_t> &m, uint8_t alg, const std::vector<uint8_t> &key)
{
	uint8_t h[4];
	le16enc(h, alg);
	le16enc(h + 2, (uint16_t)(key.size() * 8));
	m.insert(m.end(), h, h + 4);
	m.insert(m.end(), key.begin(), key.end());
	pad(m);
}

// A socket address part: IPv4 in 8 bytes, IPv6 in 28.
uint8_t add_addr(std::vector<uint8_t> &m, const rts_addr &a)
{
	uint8_t b[28] = {};
	uint8_t len = a.af == 28 ? 28 : 8;
	b[0] = len;
	b[1] = a.af;
	memcpy(a.af == 28 ? b + 8 : b + 4, a.bytes, a.af == 28 ? 16 : 4);
	m.insert(m.end(), b, b + len);
	pad(m);
	return len;
}

bool parse_sa_stats(const std::vector<std::string> &w, std::vector<uint8_t> &out, std::string &err)
{
	std::vector<uint32_t> idx;
	for (const std::string &p : w.size() == 3 ? comma_parts(w[2]) : std::vector<std::string>()) {
		uint32_t v;
		if (!parse_u32(p, 0xffffffffu, v)) {
			idx.clear();
			break;
		}
		idx.push_back(v);
	}
	if (idx.empty() || idx.size() > RTS_SADBS_MAX_COUNT) {
		err = "sa stats needs 1 to 150 unit indexes as IFL,IFL,...";
		return false;
	}
	out.assign(RTS_SADBS_HDRLEN + 4 * idx.size(), 0);
	le16enc(&out[offsetof(rts_sadbs_msg, count)], (uint16_t)idx.size());
	le16enc(&out[offsetof(rts_sadbs_msg, list_len)], (uint16_t)(4 * idx.size()));
	for (size_t i = 0; i < idx.size(); i++)
		le32enc(&out[RTS_SADBS_HDRLEN + 4 * i], idx[i]);
	put_hdr(out, RTS_TYPE_SADBS, RTS_SADB_VERSION, RTM_GET, RTS_SADBS_HDRLEN);
	return true;
}

} // namespace

bool rts_parse_sa(const std::vector<std::string> &w, std::vector<uint8_t> &out, std::string &err)
{
	if (w.size() >= 2 && w[1] == "stats")
		return parse_sa_stats(w, out, err);
	uint8_t op = 0;
	if (w.size() < 2 || !lookup(RTS_ALL_OPS, w[1], op) ||
	    (op != RTM_ADD && op != RTM_DELETE && op != RTM_GET && op != RTM_GETNEXT)) {
		err = "sa needs add, delete, get, get-next or stats";
		return false;
	}
	sa_words s;
	size_t from = 2;
	// A name comes first unless the next word is a keyword.
	if (w.size() > 2 && w[2] != "index" && w[2] != "dir" && w[2] != "spi") {
		s.name = w[2];
		from = 3;
	}
	if (!read_words(w, from, s, err))
		return false;
	if (op == RTM_ADD && s.name.empty()) {
		err = "sa add needs a name";
		return false;
	}
	// Longer names are the kernel's to refuse.
	if (s.name.size() > 254) {
		err = "an SA name has at most 254 bytes";
		return false;
	}
	std::vector<uint8_t> m(RTS_SADB_HDRLEN, 0);
	rts_sadb_msg h;
	memset(&h, 0, sizeof(h));
	h.index = (uint16_t)s.index;
	h.subunit = s.subunit;
	h.ifl_index = s.unit;
	h.opaque = s.opaque;
	h.af = s.af;
	h.ttl = (uint8_t)s.ttl;
	h.seq_snapshot = s.snapshot;
	h.satype = s.satype;
	h.mode = s.mode;
	h.dir = s.dir;
	h.spi = s.spi;
	h.aux_spi = s.aux_spi;
	h.replay = s.replay;
	h.proto = s.proto;
	if (!s.name.empty()) {
		h.name_len = (uint8_t)(s.name.size() + 1);
		add_text(m, s.name);
	}
	if (s.has_auth) {
		h.auth_len = (uint16_t)(4 + s.auth.size());
		add_key(m, s.auth_alg, s.auth);
	}
	if (s.has_enc) {
		h.enc_len = (uint16_t)(4 + s.enc.size());
		add_key(m, s.enc_alg, s.enc);
	}
	if (s.src.set)
		h.src_len = add_addr(m, s.src);
	if (s.dst.set)
		h.dst_len = add_addr(m, s.dst);
	if (!s.device.empty()) {
		h.ifd_len = (uint8_t)(s.device.size() + 1);
		add_text(m, s.device);
	}
	if (!s.backup.empty()) {
		h.bkp_len = (uint8_t)(s.backup.size() + 1);
		add_text(m, s.backup);
	}
	memcpy(m.data(), &h, sizeof(h));
	put_hdr(m, RTS_TYPE_SADB, RTS_SADB_VERSION, op, RTS_SADB_HDRLEN);
	out = m;
	return true;
}

namespace {

std::string text_at(const uint8_t *p, size_t n, uint64_t at, uint32_t len)
{
	if (len == 0 || at + len > n)
		return "";
	return std::string(reinterpret_cast<const char *>(p + at), strnlen(reinterpret_cast<const char *>(p + at), len));
}

std::string addr_at(const uint8_t *p, size_t n, uint64_t at, uint32_t len)
{
	if (len < 8 || at + len > n)
		return "";
	if (p[at + 1] == 28 && len >= 24)
		return rts_addr_text(28, p + at + 8, 16, -1);
	return rts_addr_text(2, p + at + 4, 4, -1);
}

// "ALG/BITS" of a key part; its bytes are never shown.
std::string key_at(const uint8_t *p, size_t n, uint64_t at, uint32_t len, const named *algs, size_t nalgs)
{
	if (len < 4 || at + 4 > n)
		return "";
	uint16_t alg = le16dec(p + at);
	std::string a = alg < 256 ? rts_name_of(algs, nalgs, (uint8_t)alg) : "";
	return (a.empty() ? std::to_string(alg) : a) + "/" + std::to_string(le16dec(p + at + 2));
}

} // namespace

void rts_show_sa(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	rts_sadb_msg h;
	memset(&h, 0, sizeof(h));
	memcpy(&h, p, n < sizeof(h) ? n : sizeof(h));
	const uint32_t len[] = { h.name_len, h.auth_len, h.iv_len, h.enc_len, h.src_len, h.dst_len, h.ifd_len, h.bkp_len,
		h.skip_len, h.info_len };
	uint64_t at[10];
	uint64_t o = hdrlen;
	for (int i = 0; i < 10; i++) {
		at[i] = o;
		o += (len[i] + 3) & ~3u;
	}
	f.str("name", text_at(p, n, at[0], len[0]));
	f.num("index", h.index);
	f.num("spi", h.spi);
	if (h.aux_spi != 0)
		f.num("aux-spi", h.aux_spi);
	f.str("dir", rts_name_of(SA_DIRS, 2, (uint8_t)h.dir));
	if (h.op != RTM_DELETE) {
		f.str("sa-type", rts_name_of(SA_TYPES, 4, (uint8_t)h.satype));
		f.str("mode", rts_name_of(SA_MODES, 2, (uint8_t)h.mode));
		f.str("proto", rts_name_of(SA_PROTOS, 2, h.proto));
		f.num("replay", h.replay);
		f.num("unit", h.ifl_index);
		if (h.af != 0)
			f.named_value("af", RTS_FAMILIES, h.af);
		if (h.ttl != 0)
			f.num("ttl", h.ttl);
	}
	if (len[1] != 0)
		f.str("auth", key_at(p, n, at[1], len[1], SA_AUTH_ALGS, sizeof(SA_AUTH_ALGS) / sizeof(SA_AUTH_ALGS[0])));
	if (len[2] >= 4 && at[2] + 4 <= n)
		f.num("iv-len", le32dec(p + at[2]));
	if (len[3] != 0)
		f.str("enc", key_at(p, n, at[3], len[3], SA_ENC_ALGS, sizeof(SA_ENC_ALGS) / sizeof(SA_ENC_ALGS[0])));
	if (len[4] != 0)
		f.str("src", addr_at(p, n, at[4], len[4]));
	if (len[5] != 0)
		f.str("dst", addr_at(p, n, at[5], len[5]));
	if (len[6] != 0)
		f.str("device", text_at(p, n, at[6], len[6]));
	if (len[7] != 0)
		f.str("backup", text_at(p, n, at[7], len[7]));
	// The object-index information (interface-information TLVs; type 104
	// holds {kind, slot, value} items, little-endian): KIND:SLOT:VALUE.
	std::string objs;
	for (uint64_t t = at[9], end = at[9] + len[9]; h.info_len != 0 && end <= n && t + 4 <= end;) {
		const uint16_t type = le16dec(p + t), tl = le16dec(p + t + 2);
		if (tl < 4 || t + tl > end)
			break;
		for (uint64_t e = t + 4; type == 104 && e + 12 <= t + tl; e += 12)
			objs += (objs.empty() ? "" : ",") + std::to_string(le32dec(p + e)) + ":" + std::to_string(le32dec(p + e + 4)) +
			    ":" + std::to_string(le32dec(p + e + 8));
		t += (tl + 3u) & ~3u;
	}
	if (!objs.empty())
		f.str("objs", objs);
}

void rts_show_sa_stats(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	uint32_t count = get16(p, n, offsetof(rts_sadbs_msg, count));
	uint32_t list = (get16(p, n, offsetof(rts_sadbs_msg, list_len)) + 3u) & ~3u;
	std::string units, counters;
	for (uint32_t i = 0; i < count; i++) {
		uint64_t c = 0;
		uint64_t at = (uint64_t)hdrlen + list + 8 * i;
		if (at + 8 <= n)
			memcpy(&c, p + at, sizeof(c));
		units += (i ? "," : "") + std::to_string(get32(p, n, hdrlen + 4 * i));
		counters += (i ? "," : "") + std::to_string(c);
	}
	f.num("count", count);
	f.str("units", units);
	f.str("counters", counters);
}
