// The engines' system counters: "stats system inet|inet6 [cookie N]" as
// the encoded system-statistics message (type 101), and its answer as a
// line.
#include "tools/rtsock/rtsock_cmd.h"

namespace {

// The type is named, for its answers; a request is made by "stats system".
bool parse(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	if (!rts_parse_head(w, q, rts_cmd_system_stats, 0, false, err))
		return false;
	if (w.size() > 2) {
		err = "unknown word '" + w[2] + "' for system-stats";
		return false;
	}
	return true;
}

void format(const void *member, const rts_hdr_rec *h, fields &f)
{
	auto *m = static_cast<const sysstats_msg_rec *>(member);
	f.str("family", m->af == 0 ? "inet" : m->af == 1 ? "inet6" : std::to_string(m->af));
	f.num("result", m->result);
	const uint64_t c[] = { m->c1, m->c2, m->c3, m->c4, m->c5, m->c6, m->c7, m->c8, m->c9, m->c10, m->c11, m->c12,
		m->c13, m->c14, m->c15, m->c16, m->c17, m->c18, m->c19, m->c20, m->c21, m->c22, m->c23, m->c24, m->c25,
		m->c26, m->c27 };
	std::string all;
	for (uint64_t v : c)
		all += (all.empty() ? "" : ",") + std::to_string(v);
	f.str("counters", all);
	f.num("cookie", m->cookie);
}

} // namespace

// "stats system inet|inet6 [cookie N]": the engines' system counters of a
// family (type 101, an encoded message).
bool rts_parse_stats_system(const std::vector<std::string> &w, std::vector<uint8_t> &out, std::string &err)
{
	uint8_t af = 0;
	uint32_t cookie = 0;
	if (w.size() < 3 || (w[2] != "inet" && w[2] != "inet6")) {
		err = "stats system needs inet or inet6";
		return false;
	}
	af = w[2] == "inet" ? 0 : 1;
	for (size_t i = 3; i < w.size(); i++) {
		if (w[i] == "cookie" && i + 1 < w.size() && parse_u32(w[i + 1], 0xffffffffu, cookie)) {
			i++;
		} else {
			err = "unknown word '" + w[i] + "' for stats system";
			return false;
		}
	}
	rts_request r;
	r.type = rts_cmd_system_stats.type;
	r.op = RTM_GET;
	r.seq = 1;
	rts_arena a;
	void *member = nullptr;
	auto *m = new_member<sysstats_msg_rec>(r, a, tlv_rtti_sizeof_sysstats_msg_0, &member);
	if (m == nullptr) {
		err = "cannot build the message";
		return false;
	}
	m->af = af;
	m->kind = 1;
	m->cookie = cookie;
	rts_msg_rec env = {};
	env.rts_msg_type = 101;
	if (!env.member.set(member)) {
		err = "cannot build the message";
		return false;
	}
	uint32_t n = tlv_encode_rts_msg_0(&env, nullptr, nullptr, 0);
	m->hdr.msglen = n;
	out.assign(n, 0);
	if (tlv_encode_rts_msg_0(&env, nullptr, out.data(), n) != n) {
		err = "cannot build the message";
		return false;
	}
	return true;
}

const rts_command rts_cmd_system_stats = { "system-stats", 101, 98, parse, nullptr, format };
