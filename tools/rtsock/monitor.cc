// Traffic monitoring: "monitoring OP DEVICE UNIT ..." as the plain type-43
// message (the key, the carried options, the output masks, the final mask
// and the text), "monitoring state get|clear DEVICE|index N parts N" as the
// type-44 request, and both messages shown as a line.
#include "tools/rtsock/rtsock_cmd.h"

#include <cstring>

#include "sys/netrtsock/sample/rtsock_monitor_wire.h"

namespace {

uint32_t pad4(size_t n) { return (uint32_t)((n + 3) & ~size_t(3)); }

// "BITS:HEX", the hex holding at least the mask's words.
bool mask_word(const std::string &v, uint32_t &bits, std::vector<uint8_t> &mask)
{
	size_t c = v.find(':');
	if (c == std::string::npos || !parse_u32(v.substr(0, c), MON_MASK_BYTES * 8, bits) ||
	    !parse_hex(v.substr(c + 1), mask))
		return false;
	mask.resize((bits + 31) / 32 * 4, 0);
	return true;
}

bool parse_state(const std::vector<std::string> &w, std::vector<uint8_t> &out, std::string &err)
{
	static const named ops[] = { { "get", RTM_GET }, { "clear", RTM_CLEAR } };
	uint8_t op = 0;
	if (w.size() < 3 || !lookup(ops, w[2], op)) {
		err = "monitoring state needs get or clear";
		return false;
	}
	std::string device;
	uint32_t index = 0, parts = 0, word = 0;
	for (size_t i = 3; i < w.size(); i++) {
		const bool more = i + 1 < w.size();
		if (w[i] == "index" && more && parse_u32(w[i + 1], 0xffff, index))
			i++;
		else if (w[i] == "parts" && more && parse_u32(w[i + 1], 0x1f, parts))
			i++;
		else if (w[i] == "word" && more && parse_u32(w[i + 1], 0xffffffffu, word))
			i++;
		else if (device.empty() && w[i].size() < MON_NAME_MAX && w[i] != "index" && w[i] != "parts")
			device = w[i];
		else {
			err = "bad monitoring state word '" + w[i] + "'";
			return false;
		}
	}
	if (parts == 0 || (device.empty() && index == 0)) {
		err = "monitoring state needs a device or an index and parts N (1..31)";
		return false;
	}
	out.assign(RTS_MON_STATE_HDRLEN, 0);
	auto *s = reinterpret_cast<rts_mon_state_msg *>(out.data());
	s->req_word = word;
	s->ifd_index = index;
	s->parts = parts;
	if (!device.empty()) {
		s->name_len = (uint8_t)(device.size() + 1);
		out.resize(RTS_MON_STATE_HDRLEN + pad4(device.size() + 1), 0);
		memcpy(out.data() + RTS_MON_STATE_HDRLEN, device.data(), device.size());
	}
	put_hdr(out, RTS_TYPE_MON_STATE, 99, op, RTS_MON_STATE_HDRLEN);
	return true;
}

} // namespace

bool rts_parse_monitor(const std::vector<std::string> &w, std::vector<uint8_t> &out, std::string &err)
{
	if (w.size() >= 2 && w[1] == "state")
		return parse_state(w, out, err);
	uint8_t op = 0;
	if (w.size() < 2 || !lookup(RTS_ALL_OPS, w[1], op) || op < RTM_ADD || op > RTM_GETNEXT) {
		err = "monitoring needs add, change, delete, get, get-next or state";
		return false;
	}
	uint32_t unit = 0;
	const bool walk_start = op == RTM_GETNEXT && w.size() == 2;
	if (!walk_start && (w.size() < 4 || w[2].size() > MON_NAME_MAX || !parse_u32(w[3], 0xffff, unit))) {
		err = "monitoring " + w[1] + " needs a device and a unit";
		return false;
	}
	rts_mon_msg h;
	memset(&h, 0, sizeof(h));
	h.unit = unit;
	std::vector<std::pair<uint32_t, std::vector<uint8_t>>> outs;
	uint32_t bits = 0;
	std::vector<uint8_t> mask;
	std::string text;
	for (size_t i = walk_start ? 2 : 4; i < w.size(); i++) {
		if (i + 1 >= w.size()) {
			err = "monitoring " + w[i] + " needs a value";
			return false;
		}
		const std::string &k = w[i], &v = w[++i];
		struct {
			const char *word;
			uint32_t max;
			void (*set)(rts_mon_msg &, uint32_t);
		} const nums[] = {
			{ "flags", 0xff, [](rts_mon_msg &m, uint32_t x) { m.key8 = (uint8_t)x; } },
			{ "key", 0xffffffffu, [](rts_mon_msg &m, uint32_t x) { m.key32 = x; } },
			{ "gi", 0xffff, [](rts_mon_msg &m, uint32_t x) { m.gi = (uint16_t)x; } },
			{ "at", 0xffff, [](rts_mon_msg &m, uint32_t x) { m.at = (uint16_t)x; } },
			{ "iat", 0xffff, [](rts_mon_msg &m, uint32_t x) { m.iat = (uint16_t)x; } },
			{ "tft", 0xffff, [](rts_mon_msg &m, uint32_t x) { m.tft = (uint16_t)x; } },
			{ "aei", 0xffff, [](rts_mon_msg &m, uint32_t x) { m.aei = (uint16_t)x; } },
			{ "et", 0xff, [](rts_mon_msg &m, uint32_t x) { m.et = (uint8_t)x; } },
			{ "eid", 0xff, [](rts_mon_msg &m, uint32_t x) { m.eid = (uint8_t)x; } },
			{ "opt", 0xffffffffu, [](rts_mon_msg &m, uint32_t x) { m.opt[0] = x; } },
		};
		bool done = false;
		for (const auto &n : nums)
			if (k == n.word) {
				uint32_t x;
				if (!parse_u32(v, n.max, x)) {
					err = "bad " + k + " '" + v + "'";
					return false;
				}
				n.set(h, x);
				done = true;
			}
		if (done)
			continue;
		bool ok = true;
		if (k == "out") {
			uint32_t b;
			std::vector<uint8_t> m;
			ok = outs.size() < MON_MAX_OUT && mask_word(v, b, m);
			if (ok)
				outs.emplace_back(b, m);
		} else if (k == "mask")
			ok = mask_word(v, bits, mask);
		else if (k == "text") {
			ok = v.size() <= MON_TEXT_MAX;
			text = v;
		} else {
			err = "unknown monitoring word '" + k + "'";
			return false;
		}
		if (!ok) {
			err = "bad " + k + " '" + v + "'";
			return false;
		}
	}
	std::vector<uint8_t> m(RTS_MON_HDRLEN, 0);
	auto add = [&m](const void *p, size_t n, size_t room) {
		const size_t at = m.size();
		m.resize(at + room, 0);
		if (n != 0)
			memcpy(m.data() + at, p, n);
	};
	if (!walk_start) {
		h.name_len = (uint16_t)(w[2].size() + 1);
		add(w[2].data(), w[2].size(), pad4(w[2].size() + 1));
	}
	h.addr_count = (uint32_t)outs.size();
	for (size_t i = 0; i < outs.size(); i++) {
		h.addr_bits[i] = outs[i].first;
		add(outs[i].second.data(), outs[i].second.size(), outs[i].second.size());
	}
	h.bitstr_len = (uint16_t)bits;
	add(mask.data(), mask.size(), mask.size());
	h.text_len = (uint16_t)text.size();
	add(text.data(), text.size(), text.size());
	memcpy(m.data(), &h, sizeof(h));
	put_hdr(m, RTS_TYPE_MONITOR, RTS_MON_VERSION, op, RTS_MON_HDRLEN);
	out = m;
	return true;
}

void rts_show_monitor(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	rts_mon_msg h;
	memset(&h, 0, sizeof(h));
	memcpy(&h, p, n < sizeof(h) ? n : sizeof(h));
	const uint32_t nl = h.name_len & 0xff;
	if (nl != 0 && hdrlen + nl <= n)
		f.str("device", std::string(reinterpret_cast<const char *>(p + hdrlen), strnlen(reinterpret_cast<const char *>(p + hdrlen), nl)));
	f.num("unit", h.unit);
	f.num("flags", h.key8);
	f.num("key", h.key32);
	f.num("gi", h.gi);
	f.num("at", h.at);
	f.num("iat", h.iat);
	f.num("tft", h.tft);
	f.num("aei", h.aei);
	f.num("et", h.et);
	f.num("eid", h.eid);
	f.num("outputs", h.addr_count);
	f.num("mask-bits", h.bitstr_len);
	uint64_t at = (uint64_t)hdrlen + pad4(nl);
	for (uint32_t i = 0; i < h.addr_count && i < MON_MAX_OUT; i++)
		at += (h.addr_bits[i] + 31) / 32 * 4;
	at += (h.bitstr_len + 31) / 32 * 4;
	if (h.text_len != 0 && at + h.text_len <= n)
		f.str("text", std::string(reinterpret_cast<const char *>(p + at), strnlen(reinterpret_cast<const char *>(p + at), h.text_len)));
}

void rts_show_monitor_state(fields &f, const uint8_t *p, size_t n, uint32_t)
{
	rts_mon_state_msg h;
	memset(&h, 0, sizeof(h));
	memcpy(&h, p, n < sizeof(h) ? n : sizeof(h));
	f.num("word", h.req_word);
	f.num("index", h.ifd_index);
	f.hex("parts", h.parts);
	std::string lens;
	for (uint32_t i = 0; i < MON_STATE_PARTS; i++)
		lens += (i ? "," : "") + std::to_string(h.part_len[i]);
	f.str("part-lengths", lens);
	// A reply's counters as 32-bit words, the parts in order.
	bool reply = false;
	for (uint8_t l : h.part_len)
		reply = reply || l != 0;
	if (!reply)
		return;
	std::string words;
	for (uint64_t at = RTS_MON_STATE_HDRLEN; at + 4 <= n; at += 4)
		words += (at > RTS_MON_STATE_HDRLEN ? "," : "") + std::to_string(le32dec(p + at));
	if (!words.empty())
		f.str("words", words);
}
