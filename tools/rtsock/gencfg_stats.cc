// "gencfg stats OP MAJOR MINOR ...": a blob's statistics (plain message
// 86): get asks the engines and shows what they hold, clear asks them and
// keeps it as the baseline, delete drops both, add stores a baseline.
#include <cstring>

#include "sys/netrtsock/cfg/rtsock_gencfg_stats_wire.h"
#include "sys/sys/endian.h"
#include "tools/rtsock/rtsock_cmd.h"
#include "tools/rtsock/rtsock_msg.h"

namespace {

const named OPS[] = { { "add", 1 }, { "delete", 3 }, { "get", 4 }, { "clear", GENCFG_STATS_OP_QUIET } };

std::string hex_of(const uint8_t *p, size_t n)
{
	static const char d[] = "0123456789abcdef";
	std::string s;
	for (size_t i = 0; i < n; i++) {
		s += d[p[i] >> 4];
		s += d[p[i] & 15];
	}
	return s;
}

} // namespace

bool rts_parse_gencfg_stats(const std::vector<std::string> &w, std::vector<uint8_t> &out, std::string &err)
{
	uint8_t op = 0;
	uint32_t major = 0, minor = 0;
	if (w.size() < 5 || !lookup(OPS, w[2], op) || !parse_u32(w[3], 0xffff, major) || !parse_u32(w[4], 0xffff, minor)) {
		err = "gencfg stats needs add, delete, get or clear, a major and a minor type";
		return false;
	}
	rts_gencfg_stats_msg h = {};
	h.major = (uint16_t)major;
	h.minor = (uint16_t)minor;
	std::vector<uint8_t> key, base;
	for (size_t i = 5; i < w.size(); i += 2) {
		uint32_t v = 0;
		if (i + 1 >= w.size()) {
			err = "'" + w[i] + "' needs a value";
			return false;
		}
		const std::string &k = w[i], &a = w[i + 1];
		bool ok = true;
		if (k == "key") {
			ok = parse_hex(a, key) && key.size() <= 255;
			h.flags |= 0x2;
		} else if (k == "id") {
			ok = parse_u32(a, 0xffffffffu, v);
			h.kernel_id = v;
			h.flags |= 0x1;
		} else if (k == "kind") {
			ok = parse_u32(a, 0xff, v);
			h.stats_kind = (uint8_t)v;
		} else if (k == "version") {
			ok = parse_u32(a, 0xffff, v);
			h.blob_version = (uint16_t)v;
			h.hdr_flags |= GENCFG_STATS_VERSION_OVERRIDE;
		} else if (k == "baseline") {
			ok = parse_hex(a, base) && !base.empty() && base.size() <= 0xffff;
		} else {
			err = "unknown gencfg stats word '" + k + "'";
			return false;
		}
		if (!ok) {
			err = "bad value '" + a + "' for " + k;
			return false;
		}
	}
	if (op == 1 && base.empty()) {
		err = "gencfg stats add needs a baseline";
		return false;
	}
	out.assign(sizeof(h), 0);
	h.var_off = sizeof(h);
	if (!key.empty()) {
		h.key_len = (uint16_t)key.size();
		h.key_off = (uint16_t)out.size();
		out.insert(out.end(), key.begin(), key.end());
	}
	if (!base.empty()) {
		h.base_len = (uint16_t)base.size();
		h.base_off = (uint16_t)out.size();
		out.insert(out.end(), base.begin(), base.end());
	}
	memcpy(out.data(), &h, sizeof(h));
	put_hdr(out, RTS_TYPE_GENCFG_STATS, RTS_GENCFG_STATS_VERSION, op, sizeof(h));
	return true;
}

void rts_show_gencfg_stats(fields &f, const uint8_t *p, size_t n, uint32_t)
{
	rts_gencfg_stats_msg h;
	memset(&h, 0, sizeof(h));
	memcpy(&h, p, n < sizeof(h) ? n : sizeof(h));
	f.num("major", h.major);
	f.num("minor", h.minor);
	if (h.key_len != 0 && h.key_off >= sizeof(h) && h.key_off + (size_t)h.key_len <= n)
		f.str("key", hex_of(p + h.key_off, h.key_len));
	f.num("id", h.kernel_id);
	f.hex("flags", h.flags);
	f.num("stats", h.stats_len);
	if (h.stats_len != 0 && h.stats_off >= sizeof(h) && h.stats_off + (size_t)h.stats_len <= n)
		f.str("stats-bytes", hex_of(p + h.stats_off, h.stats_len));
	f.num("baseline", h.base_len);
	if (h.base_len != 0 && h.base_off >= sizeof(h) && h.base_off + (size_t)h.base_len <= n)
		f.str("baseline-bytes", hex_of(p + h.base_off, h.base_len));
}
