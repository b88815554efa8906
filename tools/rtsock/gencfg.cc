// Configuration blobs: "gencfg OP MAJOR MINOR ..." as a configuration
// message (its key, data, dependencies and peers) and line.
#include "tools/rtsock/rtsock_cmd.h"

#include <cstring>

namespace {

using T = rts_gencfg_req;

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
	for (size_t i = 4; i < w.size(); i += 2) {
		uint32_t v = 0;
		bool more = i + 1 < w.size();
		const std::string val = more ? w[i + 1] : "";
		if (w[i] == "key" && more && parse_hex(val, r.key) && r.key.size() <= 255) {
			r.flags |= 0x2;
		} else if (w[i] == "id" && more && parse_u32(val, 0xffffffffu, v)) {
			r.id = v;
			r.flags |= 0x1;
		} else if (w[i] == "flags" && more && parse_u32(val, 0xffffffffu, v)) {
			r.flags |= v;
		} else if (w[i] == "data" && more && parse_hex(val, r.data)) {
		} else if (w[i] == "version" && more && parse_u32(val, 0xffff, v)) {
			r.version = (uint16_t)v;
		} else if (w[i] == "dep-key" && more && val.find(':') != std::string::npos) {
			T::dep d = { 39, 0x22, r.major, r.minor, {} };
			uint32_t t = 0;
			size_t c = val.find(':');
			if (!parse_u32(val.substr(0, c), 255, t) || !parse_hex(val.substr(c + 1), d.key)) {
				err = "bad dependency '" + val + "'";
				return false;
			}
			d.type = (uint8_t)t;
			r.deps.push_back(d);
			r.flags |= 0x4;
		} else if (w[i] == "dep-id" && more && parse_u32(val, 0xffffffffu, v)) {
			T::dep d = { 39, 0x21, 0, 0, {} };
			for (int b = 0; b < 4; b++)
				d.key.push_back((uint8_t)(v >> (8 * b)));
			r.deps.push_back(d);
			r.flags |= 0x4;
		} else if ((w[i] == "slot" || w[i] == "pfe") && more && parse_u32(val, 0xffff, v)) {
			r.peers.push_back({ (uint8_t)(w[i] == "slot" ? 0x10 : 0x1), 0, { v, 0, 0, 0 } });
		} else if (w[i] == "mask" && more) {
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
		} else {
			err = "unknown word '" + w[i] + "' for gencfg";
			return false;
		}
	}
	return true;
}

bool build(const rts_request &q, rts_arena &a, void **member)
{
	const T &r = std::get<T>(q.obj);
	bool ok = true;
	auto *m = new_member<gencfg_msg_rec>(q, a, tlv_rtti_sizeof_gencfg_msg_0, member);
	if (m == nullptr)
		return false;
	m->major = r.major;
	m->minor = r.minor;
	m->flags = r.flags;
	m->id = r.id;
	m->v6 = r.version;
	ok = fill_bytes(r.key, m->key, a) && fill_bytes(r.data, m->data, a);
	if (ok && !r.deps.empty()) {
		auto *d = static_cast<gencfg_depinfo_rec *>(
		    rts_arena::alloc_cb((uint32_t)(sizeof(gencfg_depinfo_rec) * r.deps.size()), &a));
		ok = d != nullptr && m->deps.ptr.set(d);
		for (size_t k = 0; ok && k < r.deps.size(); k++) {
			d[k] = {};
			d[k].type = r.deps[k].type;
			d[k].key_flags = r.deps[k].flags;
			d[k].major = r.deps[k].major;
			d[k].minor = r.deps[k].minor;
			ok = fill_bytes(r.deps[k].key, d[k].key, a);
		}
		m->deps.count = ok ? (uint32_t)r.deps.size() : 0;
	}
	if (ok && !r.peers.empty()) {
		auto *p = static_cast<gencfg_peerinfo_rec *>(
		    rts_arena::alloc_cb((uint32_t)(sizeof(gencfg_peerinfo_rec) * r.peers.size()), &a));
		ok = p != nullptr && m->peers.ptr.set(p);
		for (size_t k = 0; ok && k < r.peers.size(); k++) {
			p[k] = {};
			p[k].kind = r.peers[k].kind;
			p[k].index.sel = r.peers[k].choice;
			if (p[k].index.sel == 2)
				memcpy(p[k].index.u.gencfg_type_peer_mask.mask, r.peers[k].words, 16);
			else
				p[k].index.u.gencfg_type_default.slot = (uint16_t)r.peers[k].words[0];
		}
		m->peers.count = ok ? (uint32_t)r.peers.size() : 0;
	}
	return ok;
}

void format(const void *member, const rts_hdr_rec *h, fields &f)
{
	auto *m = static_cast<const gencfg_msg_rec *>(member);
	f.num("major", m->major);
	f.num("minor", m->minor);
	if (m->key.len != 0)
		f.str("key", bytes_hex(m->key));
	if (m->id != 0)
		f.num("id", m->id);
	f.hex("flags", m->flags);
	f.num("data", m->data.len);
	if (m->data.len != 0)
		f.str("bytes", bytes_hex(m->data));
	f.num("version", m->v6);
	f.num("deps", m->deps.count);
	f.num("peers", m->peers.count);
}

} // namespace

const rts_command rts_cmd_gencfg = { "gencfg", RTS_TYPE_GENCFG, 105, parse, build, format };
