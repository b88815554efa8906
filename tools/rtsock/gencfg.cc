// Configuration blobs: "gencfg OP MAJOR MINOR ..." as a configuration
// message (its key, data, dependencies and peers) and line.
#include "tools/rtsock/rtsock_cmd.h"

#include <cstring>

namespace {

using T = rts_gencfg_req;

// A peer entry of kind k (0x10 a slot, 0x1 an engine) naming one number.
template <uint8_t K> bool peer(rts_request &, T &r, const rts_arg &a, std::string &)
{
	r.peers.push_back({ K, 0, { a.n, 0, 0, 0 } });
	return true;
}

// A dependency's key is hex (for a unit, its index's four bytes as the
// kernel keeps them).
const rts_option<T> OPTIONS[] = {
	{ "key", RTS_ARG_TEXT, 0, RTS_SET(T) {
		if (!parse_hex(a.text, r.key) || r.key.size() > 255)
			return false;
		r.flags |= 0x2;
		return true;
	}, nullptr },
	{ "id", RTS_ARG_NUMBER, 0xffffffffu, RTS_SET(T) { r.id = a.n; r.flags |= 0x1; return true; }, nullptr },
	{ "flags", RTS_ARG_NUMBER, 0xffffffffu, RTS_SET(T) { r.flags |= a.n; return true; }, nullptr },
	{ "data", RTS_ARG_TEXT, 0, RTS_SET(T) { return parse_hex(a.text, r.data); }, nullptr },
	{ "version", RTS_ARG_NUMBER, 0xffff, RTS_SET(T) { r.version = (uint16_t)a.n; return true; }, nullptr },
	{ "dep-key", RTS_ARG_TEXT, 0, RTS_SET(T) {
		size_t c = a.text.find(':');
		if (c == std::string::npos)
			return false;
		T::dep d = { 39, 0x22, r.major, r.minor, {} };
		uint32_t t = 0;
		if (!parse_u32(a.text.substr(0, c), 255, t) || !parse_hex(a.text.substr(c + 1), d.key)) {
			err = "bad dependency '" + a.text + "'";
			return false;
		}
		d.type = (uint8_t)t;
		r.deps.push_back(d);
		r.flags |= 0x4;
		return true;
	}, nullptr },
	{ "dep-id", RTS_ARG_NUMBER, 0xffffffffu, RTS_SET(T) {
		T::dep d = { 39, 0x21, 0, 0, {} };
		for (int b = 0; b < 4; b++)
			d.key.push_back((uint8_t)(a.n >> (8 * b)));
		r.deps.push_back(d);
		r.flags |= 0x4;
		return true;
	}, nullptr },
	{ "slot", RTS_ARG_NUMBER, 0xffff, peer<0x10>, nullptr },
	{ "pfe", RTS_ARG_NUMBER, 0xffff, peer<0x1>, nullptr },
	{ "mask", RTS_ARG_TEXT, 0, RTS_SET(T) {
		const std::string &val = a.text;
		T::peer p = { 0, 2, { 0, 0, 0, 0 } };
		size_t at = 0;
		for (int k = 0; k < 4 && at <= val.size(); k++) {
			size_t c = val.find(':', at);
			std::string part = val.substr(at, c == std::string::npos ? std::string::npos : c - at);
			if (!parse_u32(part, 0xffffffffu, p.words[k])) {
				err = "bad mask '" + val + "'";
				return false;
			}
			if (c == std::string::npos)
				break;
			at = c + 1;
		}
		r.peers.push_back(p);
		return true;
	}, nullptr },
};

// "gencfg OP MAJOR MINOR [key HEX] [id N] ...": a dependency's key is hex
// (for a unit, its index's four bytes as the kernel keeps them).
bool parse(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	T &r = rts_object<T>(q, rts_cmd_gencfg);
	if (!lookup(RTS_ALL_OPS, w[1], q.op)) {
		err = "unknown operation '" + w[1] + "'";
		return false;
	}
	uint32_t major = 0, minor = 0;
	if (w.size() < 4 || !parse_u32(w[2], 0xffff, major) || !parse_u32(w[3], 0xffff, minor)) {
		err = "gencfg " + w[1] + " needs a major and a minor type";
		return false;
	}
	r.major = (uint16_t)major;
	r.minor = (uint16_t)minor;
	return rts_parse_options(OPTIONS, w, 4, q, r, "gencfg", err, true);
}

bool build(const rts_request &q, rts_arena &a, void **member)
{
	const T &r = std::get<T>(q.obj);
	bool ok = true;
	auto *m = new_member<gencfg_msg_rec>(q, a, tlv_rtti_sizeof_gencfg_msg_0, member);
	if (m == nullptr)
		return false;
	m->gm_major = r.major;
	m->gm_minor = r.minor;
	m->gm_flags = r.flags;
	m->gm_kernel_id = r.id;
	m->gm_blob_version = r.version;
	ok = fill_bytes(r.key, m->gm_key, a) && fill_bytes(r.data, m->gm_blob, a);
	if (ok && !r.deps.empty()) {
		auto *d = static_cast<gencfg_depinfo_rec *>(
		    rts_arena::alloc_cb((uint32_t)(sizeof(gencfg_depinfo_rec) * r.deps.size()), &a));
		ok = d != nullptr && m->gm_depinfo.ptr.set(d);
		for (size_t k = 0; ok && k < r.deps.size(); k++) {
			d[k] = {};
			d[k].type = r.deps[k].type;
			d[k].key_flags = r.deps[k].flags;
			d[k].major = r.deps[k].major;
			d[k].minor = r.deps[k].minor;
			ok = fill_bytes(r.deps[k].key, d[k].key, a);
		}
		m->gm_depinfo.count = ok ? (uint32_t)r.deps.size() : 0;
	}
	if (ok && !r.peers.empty()) {
		auto *p = static_cast<gencfg_peerinfo_rec *>(
		    rts_arena::alloc_cb((uint32_t)(sizeof(gencfg_peerinfo_rec) * r.peers.size()), &a));
		ok = p != nullptr && m->gm_peerinfo.ptr.set(p);
		for (size_t k = 0; ok && k < r.peers.size(); k++) {
			p[k] = {};
			p[k].kind = r.peers[k].kind;
			p[k].index.sel = r.peers[k].choice;
			if (p[k].index.sel == 2)
				memcpy(p[k].index.u.gencfg_type_peer_mask.mask, r.peers[k].words, 16);
			else
				p[k].index.u.gencfg_type_default.slot = (uint16_t)r.peers[k].words[0];
		}
		m->gm_peerinfo.count = ok ? (uint32_t)r.peers.size() : 0;
	}
	return ok;
}

void format(const void *member, const rts_hdr_rec *h, fields &f)
{
	auto *m = static_cast<const gencfg_msg_rec *>(member);
	f.num("major", m->gm_major);
	f.num("minor", m->gm_minor);
	if (m->gm_key.len != 0)
		f.str("key", bytes_hex(m->gm_key));
	if (m->gm_kernel_id != 0)
		f.num("id", m->gm_kernel_id);
	f.hex("flags", m->gm_flags);
	f.num("data", m->gm_blob.len);
	if (m->gm_blob.len != 0)
		f.str("bytes", bytes_hex(m->gm_blob));
	f.num("version", m->gm_blob_version);
	f.num("deps", m->gm_depinfo.count);
	f.num("peers", m->gm_peerinfo.count);
}

} // namespace

const rts_command rts_cmd_gencfg = { "gencfg", RTS_TYPE_GENCFG, 105, parse, build, format };
