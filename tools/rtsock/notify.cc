// Notifications for the engines: "notify sids|vids|oam|opaque ..." and
// "notify delete-all", as a notify message and line.
#include "tools/rtsock/rtsock_cmd.h"

#include <cstring>

namespace {

using T = rts_notify_req;

// "notify sids|vids NH:V,... | oam NH:KEY[:SID],... | opaque WORD HEX
// [count N] | delete-all".
bool parse(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	T &r = rts_object<T>(q, rts_cmd_notify);
	q.op = RTM_ADD;
	size_t i = 2;
	const std::string &k = w[1];
	if (k == "delete-all") {
		q.op = RTM_DELETEALL;
	} else if (k == "sids" || k == "vids" || k == "oam") {
		r.kind = k == "sids" ? 2 : k == "vids" ? 3 : 4;
		if (w.size() < 3) {
			err = "notify " + k + " needs its entries";
			return false;
		}
		std::string list = w[2] + ",";
		for (size_t at = 0, comma; (comma = list.find(',', at)) != std::string::npos; at = comma + 1) {
			std::string e = list.substr(at, comma - at);
			size_t c1 = e.find(':'), c2 = c1 == std::string::npos ? c1 : e.find(':', c1 + 1);
			uint32_t nh = 0, v = 0;
			bool ok = c1 != std::string::npos && parse_u32(e.substr(0, c1), 0xFFFFFFFFu, nh);
			std::string key;
			if (ok && r.kind == 4) {
				key = e.substr(c1 + 1, c2 == std::string::npos ? std::string::npos : c2 - c1 - 1);
				ok = !key.empty() && (c2 == std::string::npos || parse_u32(e.substr(c2 + 1), 0xFFFFFFFFu, v));
			} else if (ok)
				ok = c2 == std::string::npos && parse_u32(e.substr(c1 + 1), 0xFFFFFFFFu, v);
			if (!ok) {
				err = "bad notify entry '" + e + "'";
				return false;
			}
			r.pairs.push_back({ nh, v });
			r.keys.push_back(key);
		}
		i = 3;
	} else if (k == "opaque") {
		r.kind = 1;
		if (w.size() < 4 || !parse_u32(w[2], 0xFFFFFFFFu, r.word) || w[3].size() % 2 != 0) {
			err = "notify opaque needs a word and hex bytes";
			return false;
		}
		if (!parse_hex(w[3], r.bytes)) {
			err = "bad hex bytes '" + w[3] + "'";
			return false;
		}
		i = 4;
	} else {
		err = "notify needs sids, vids, oam, opaque or delete-all";
		return false;
	}
	for (; i < w.size(); i++) {
		if (w[i] == "count" && r.kind == 1 && i + 1 < w.size() &&
		    parse_u32(w[i + 1], 0xFFFFFFFFu, r.count)) {
			r.count_set = true;
			i++;
		} else {
			err = "unknown word '" + w[i] + "' for notify";
			return false;
		}
	}
	return true;
}

bool build(const rts_request &q, rts_arena &a, void **member)
{
	const T &r = std::get<T>(q.obj);
	bool ok = true;
	auto *m = new_member<notify_msg_rec>(q, a, tlv_rtti_sizeof_notify_msg_0, member);
	if (m == nullptr)
		return false;
	notify_msg_type_index_rec &ni = m->notice;
	ni.sel = r.kind;
	uint32_t n = (uint32_t)r.pairs.size();
	if (r.kind == 1) {
		uint32_t len = (uint32_t)r.bytes.size();
		uint32_t said = r.count_set ? r.count : len;
		auto *b = static_cast<uint8_t *>(rts_arena::alloc_cb(8 + len, &a));
		ok = b != nullptr && ni.u.notify_pfe_broadcast_data.blob.ptr.set(b);
		if (ok) {
			memcpy(b, &r.word, 4);
			memcpy(b + 4, &said, 4);
			if (len != 0)
				memcpy(b + 8, r.bytes.data(), len);
			ni.u.notify_pfe_broadcast_data.blob.len = 8 + len;
		}
	} else if (r.kind == 2 || r.kind == 3) {
		// Session-id and version-id entries have one layout.
		static_assert(sizeof(notify_nh_sid_content_rec) == sizeof(notify_nh_vid_content_rec));
		auto *e = static_cast<notify_nh_sid_content_rec *>(rts_arena::alloc_cb(sizeof(notify_nh_sid_content_rec) * n, &a));
		ok = e != nullptr && ni.u.notify_nh_sid_change_data.entries.ptr.set(e);
		for (uint32_t i = 0; ok && i < n; i++)
			e[i] = { { r.pairs[i].first }, r.pairs[i].second };
		ni.u.notify_nh_sid_change_data.entries.count = n;
	} else if (r.kind == 4) {
		auto *e = static_cast<notify_nh_keyid_content_rec *>(
		    rts_arena::alloc_cb(sizeof(notify_nh_keyid_content_rec) * n, &a));
		ok = e != nullptr && ni.u.notify_nh_keyid_change_data.entries.ptr.set(e);
		for (uint32_t i = 0; ok && i < n; i++) {
			e[i] = {};
			e[i].nh_index.index = r.pairs[i].first;
			e[i].sid = r.pairs[i].second;
			const std::string &key = r.keys[i];
			auto *kb = static_cast<uint8_t *>(rts_arena::alloc_cb((uint32_t)key.size(), &a));
			ok = kb != nullptr && e[i].key.ptr.set(kb);
			if (ok) {
				memcpy(kb, key.data(), key.size());
				e[i].key.len = (uint32_t)key.size();
			}
		}
		ni.u.notify_nh_keyid_change_data.entries.count = n;
	}
	return ok;
}

void format(const void *member, const rts_hdr_rec *h, fields &f)
{
	auto *m = static_cast<const notify_msg_rec *>(member);
	static const char *const kinds[] = { "none", "opaque", "sids", "vids", "oam" };
	const notify_msg_type_index_rec &ni = m->notice;
	f.pos("kind", ni.sel < 5 ? kinds[ni.sel] : std::to_string(ni.sel));
	std::string entries;
	uint32_t count = 0;
	if (ni.sel == 1) {
		count = ni.u.notify_pfe_broadcast_data.blob.len;
	} else if (ni.sel == 2 || ni.sel == 3) {
		// Session-id and version-id entries have one layout.
		const auto &l = ni.u.notify_nh_sid_change_data.entries;
		count = l.count;
		for (uint32_t i = 0; l.ptr && i < l.count; i++)
			entries += (i ? "," : "") + std::to_string(l.ptr.get()[i].nh_index.index) + ":" +
			    std::to_string(l.ptr.get()[i].sid);
	} else if (ni.sel == 4) {
		const auto &l = ni.u.notify_nh_keyid_change_data.entries;
		count = l.count;
		for (uint32_t i = 0; l.ptr && i < l.count; i++) {
			const notify_nh_keyid_content_rec &e = l.ptr.get()[i];
			std::string key = e.key.ptr ? std::string((const char *)e.key.ptr.get(), e.key.len) : "";
			entries += (i ? "," : "") + std::to_string(e.nh_index.index) + ":" + key + ":" + std::to_string(e.sid);
		}
	}
	f.num("count", count);
	if (!entries.empty())
		f.str("entries", entries);
}

} // namespace

const rts_command rts_cmd_notify = { "notify", 98, 98, parse, build, format };
