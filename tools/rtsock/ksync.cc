// The kernel-synchronisation state: "ksync get|change|add [flags N]
// [seqno N] [cookie N]" as the state message (type 69), and such a message
// as a line.
#include "tools/rtsock/rtsock_cmd.h"

namespace {

using K = rts_ksync_req;

const rts_option<K> OPTIONS[] = {
	{ "flags", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(K) { r.flags = a.n; return true; }, nullptr },
	{ "seqno", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(K) { r.seqno = a.n; return true; }, nullptr },
	{ "cookie", RTS_ARG_TEXT, 0, RTS_SET(K) {
		if (!parse_u64(a.text, ~0ull, r.cookie)) {
			err = "bad cookie '" + a.text + "'";
			return false;
		}
		return true;
	}, nullptr },
};

// ksync add|change|get [flags N] [seqno N] [cookie N]
bool parse(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	K &r = rts_object<K>(q, rts_cmd_ksync);
	if (!lookup(RTS_ALL_OPS, w[1], q.op) || (q.op != RTM_ADD && q.op != RTM_CHANGE && q.op != RTM_GET)) {
		err = "unknown operation '" + w[1] + "'";
		return false;
	}
	return rts_parse_options(OPTIONS, w, 2, q, r, "ksync", err);
}

bool build(const rts_request &q, rts_arena &a, void **member)
{
	const K &r = std::get<K>(q.obj);
	auto *m = new_member<ksync_msg_rec>(q, a, tlv_rtti_sizeof_ksync_msg_0, member);
	if (m == nullptr)
		return false;
	m->flags = (uint16_t)r.flags;
	m->seqno = r.seqno;
	m->cp_cookie = r.cookie;
	return true;
}

void format(const void *member, const rts_hdr_rec *, fields &f)
{
	auto *m = static_cast<const ksync_msg_rec *>(member);
	f.hex("flags", m->flags);
	f.num("seqno", m->seqno);
	f.num("cookie", m->cp_cookie);
}

} // namespace

const rts_command rts_cmd_ksync = { "ksync", 69, 100, parse, build, format };
