// Firewall filters: "filter load|change|delete|get|get-next index N ..."
// as type-14 messages. A program comes from a file (a compiled image as a
// daemon writes it) and goes in chunks of at most "chunk" bytes, all on one
// socket; a get shows the head, and with "whole" the counters too.
#include "sys/net/dfw/dfw_image.h"
#include "sys/netrtsock/rt/rtsock_dfw_wire.h"
#include "tools/rtsock/rtsock_cmd.h"

#include <cstdio>
#include <cstring>

namespace {

using F = rts_dfw_req;

const named FILTER_OPS[5] = { { "load", RTM_ADD }, { "change", RTM_CHANGE }, { "delete", RTM_DELETE },
	{ "get", RTM_GET }, { "get-next", RTM_GETNEXT } };

bool read_file(const std::string &path, std::vector<uint8_t> &out)
{
	FILE *fp = fopen(path.c_str(), "rb");
	if (fp == nullptr)
		return false;
	for (int c; (c = fgetc(fp)) != EOF;)
		out.push_back((uint8_t)c);
	fclose(fp);
	return true;
}

const rts_option<F> OPTIONS[] = {
	{ "index", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(F) { r.index = a.n; return true; }, nullptr },
	{ "family", RTS_ARG_NUMBER, 0xFF, RTS_SET(F) { q.af = (uint8_t)a.n; return true; }, nullptr },
	{ "image", RTS_ARG_WORD, 0, RTS_SET(F) {
		if (read_file(a.text, r.image))
			return true;
		err = "cannot read " + a.text;
		return false;
	}, nullptr },
	{ "chunk", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(F) { r.chunk = a.n; return a.n != 0; }, nullptr },
	// the message's own fields, as they go (the tests' broken requests)
	{ "size", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(F) { r.size = a.n; r.size_set = true; return true; }, nullptr },
	{ "offset", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(F) { r.offset = a.n; return true; }, nullptr },
	{ "whole", RTS_ARG_NONE, 0, RTS_SET(F) { r.whole = true; return true; }, nullptr },
};

// filter load|change INDEX image FILE [chunk N] [family N]
// filter delete|get|get-next index N [whole]
bool parse(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	F &r = rts_object<F>(q, rts_cmd_filter);
	q.af = 2;
	return rts_parse_op(FILTER_OPS, w[1], q, err) && rts_parse_options(OPTIONS, w, 2, q, r, "filter", err);
}

bool build(const rts_request &q, rts_arena &a, void **member)
{
	const F &r = std::get<F>(q.obj);
	auto *m = new_member<dfw_msg_rec>(q, a, tlv_rtti_sizeof_dfw_msg_0, member);
	if (m == nullptr)
		return false;
	m->dm_af = q.af;
	m->dm_index = r.index;
	m->dm_whole = r.whole ? 1 : 0;
	m->dm_size = r.size_set ? r.size : (uint32_t)r.image.size();
	m->dm_offset = r.offset;
	uint32_t n = r.offset < r.image.size() ? (uint32_t)r.image.size() - r.offset : 0;
	if (r.chunk != 0 && n > r.chunk)
		n = r.chunk;
	if (n != 0) {
		auto *d = static_cast<uint8_t *>(a.alloc(n));
		if (d == nullptr || !m->dm_data.ptr.set(d))
			return false;
		memcpy(d, r.image.data() + r.offset, n);
		m->dm_data.len = n;
	}
	return true;
}

void format(const void *member, const rts_hdr_rec *, fields &f)
{
	auto *m = static_cast<const dfw_msg_rec *>(member);
	f.num("index", m->dm_index);
	f.num("family", m->dm_af);
	f.num("size", m->dm_size);
	const uint8_t *d = m->dm_data.ptr.get();
	uint32_t n = d != nullptr ? m->dm_data.len : 0;
	if (n < DPH_SIZE)
		return;
	struct dph h;
	memcpy(&h, d, sizeof(h));
	f.str("name", std::string(h.dph_name, strnlen(h.dph_name, sizeof(h.dph_name))));
	f.num("proto", h.dph_proto);
	if (!m->dm_whole || h.dph_magic != DPH_MAGIC || n < m->dm_size || (h.dph_flags & DPH_F_COMPACT))
		return;
	// an installed program, in host order: its counters as they stand
	uint64_t at = DPH_SIZE + (uint64_t)h.dph_action_len + h.dph_ri_len;
	for (uint32_t i = 0; i < h.dph_counter_len / DPC_SIZE && at + DPC_SIZE <= n; i++, at += DPC_SIZE) {
		struct dpc c;
		memcpy(&c, d + at, sizeof(c));
		std::string name(c.dpc_name, c.dpc_name_len <= DFW_NAME_LEN ? c.dpc_name_len : DFW_NAME_LEN);
		f.str("counter", name + ":" + std::to_string(c.dpc_packets) + ":" + std::to_string(c.dpc_bytes));
	}
}

} // namespace

const rts_command rts_cmd_filter = { "filter", RTS_TYPE_DFW, 100, parse, build, format };

namespace {

template <typename H> void put_hdr(H &m, uint8_t type, uint8_t version, uint8_t op)
{
	m.h.version = version;
	m.h.type = type;
	m.h.op = op;
	m.h.msglen = sizeof(H);
	m.h.seq = 1;
	m.h.hdrlen = sizeof(H);
}

template <typename H> void append(std::vector<uint8_t> &out, const H &h, const std::string &name)
{
	H c = h;
	uint32_t pad = ((uint32_t)name.size() + 3) & ~3u;
	c.h.msglen = (uint32_t)sizeof(H) + pad;
	out.resize(sizeof(H) + pad);
	memcpy(out.data(), &c, sizeof(H));
	memcpy(out.data() + sizeof(H), name.data(), name.size());
}

} // namespace

// filter stats get|get-next|clear [index N] [name NAME] [psa NAME] [start N] [policers] [three] [engines] [later]
// filter log get|get-next|clear [index N] [unit N] [engines]
bool rts_parse_dfw_plain(const std::vector<std::string> &w, std::vector<uint8_t> &out, std::string &err)
{
	if (w.size() < 3) {
		err = "filter " + (w.size() > 1 ? w[1] : std::string()) + ": get, get-next or clear";
		return false;
	}
	uint8_t op = 0;
	if (w[2] == "get")
		op = RTM_GET;
	else if (w[2] == "get-next")
		op = RTM_GETNEXT;
	else if (w[2] == "clear")
		op = RTM_CLEAR;
	else {
		err = "unknown operation '" + w[2] + "'";
		return false;
	}
	bool log = w[1] == "log";
	struct rts_dfws_msg s = {};
	struct rts_dfwl_msg l = {};
	put_hdr(s, RTS_TYPE_DFWSTATS, RTS_DFWS_VERSION, op);
	put_hdr(l, RTS_TYPE_DFWLOG, RTS_DFWL_VERSION, op);
	s.source = l.source = RTS_DFW_SRC_KERNEL;
	std::string name, psa;
	for (size_t i = 3; i < w.size(); i++) {
		const std::string &k = w[i];
		bool more = i + 1 < w.size();
		uint32_t v = 0;
		if (k == "engines") {
			s.source = l.source = RTS_DFW_SRC_PFE;
		} else if (k == "policers" && !log) {
			s.counter_type = 1;
		} else if (k == "three" && !log) {
			s.dflags |= 1;
		} else if (k == "later" && !log) {
			s.req_flags |= RTS_DFWS_REQ_ASYNC;
		} else if (k == "name" && more && !log) {
			name = w[++i];
		} else if (k == "psa" && more && !log) {
			psa = w[++i];
		} else if ((k == "index" || k == "start" || k == "unit") && more && parse_u32(w[i + 1], 0xFFFFFFFFu, v)) {
			i++;
			if (k == "index")
				s.index = l.index = v;
			else if (k == "start" && !log)
				s.start = v;
			else if (k == "unit" && log)
				l.match = v;
			else {
				err = "unknown word '" + k + "' for filter " + w[1];
				return false;
			}
		} else {
			err = "unknown word '" + k + "' for filter " + w[1];
			return false;
		}
	}
	if (log) {
		append(out, l, "");
	} else {
		s.name_len = (uint16_t)name.size();
		s.psa_len = (uint16_t)psa.size();
		// each name padded to 4, the PSA name behind the counter name
		std::string names = name + std::string((4 - name.size() % 4) % 4, '\0') + psa;
		append(out, s, names);
	}
	return true;
}

// A statistics reply: its counter records, or (version 101) log entries.
void rts_show_dfw_stats(fields &f, const uint8_t *p, size_t n, uint32_t hdrlen)
{
	if (p[4] == RTS_DFWL_REPLY_VERSION && n >= sizeof(struct rts_dfwl_msg)) {
		struct rts_dfwl_msg h;
		memcpy(&h, p, sizeof(h));
		f.num("index", h.index);
		f.num("entries", h.count);
		f.num("frag", h.frag);
		for (uint32_t i = 0; i < h.count && hdrlen + (i + 1) * sizeof(struct dfw_log_rec) <= n; i++) {
			struct dfw_log_rec r;
			memcpy(&r, p + hdrlen + i * sizeof(r), sizeof(r));
			char line[160];
			if (r.family == 6) {
				// the IPv6 summary from entry byte 16: source at 16 + 24
				const uint8_t *a = reinterpret_cast<const uint8_t *>(&r) + 16 + 24;
				snprintf(line, sizeof(line), "%u:%u:%u:%02x%02x::%02x%02x", r.index, r.action, r.family, a[0],
				    a[1], a[14], a[15]);
			} else {
				const uint8_t *a = r.rest + 4;   // the source, from summary byte 16
				uint16_t len;
				memcpy(&len, r.summary + 1, 2);
				snprintf(line, sizeof(line), "%u:%u:%u:%u.%u.%u.%u:%u:%u", r.index, r.action, r.family, a[0], a[1],
				    a[2], a[3], r.rest[8], len);
			}
			f.str("entry", line);
		}
		return;
	}
	if (n < sizeof(struct rts_dfws_msg))
		return;
	struct rts_dfws_msg h;
	memcpy(&h, p, sizeof(h));
	f.num("index", h.index);
	f.num("frag", h.frag);
	if (h.dflags & RTS_DFWS_F_INCOMPLETE)
		f.str("incomplete", "yes");
	for (uint32_t at = hdrlen; at + sizeof(struct dfw_counter_rec) <= n && at < hdrlen + h.name_len;
	     at += sizeof(struct dfw_counter_rec)) {
		struct dfw_counter_rec r;
		memcpy(&r, p + at, sizeof(r));
		std::string name(r.name, strnlen(r.name, sizeof(r.name)));
		f.str(r.kind == 1 ? "policer" : "counter", name + ":" + std::to_string(r.which) + ":" +
		    std::to_string(r.packets) + ":" + std::to_string(r.bytes));
	}
}
