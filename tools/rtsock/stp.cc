// Spanning-tree indexes: "stp OP ..." as a spanning-tree message (an
// interface's instance, its forwarding state and the actions on it), and
// such a message as a line.
#include "tools/rtsock/rtsock_cmd.h"

#include <cstring>

namespace {

using S = rts_stp_req;

constexpr named STATES[] = { { "discarding", 0 }, { "learning", 1 }, { "forwarding", 2 }, { "no-change", 255 } };
constexpr named ACTIONS[] = { { "none", 0 }, { "flush", 1 }, { "root-to-alt", 2 }, { "epoch-status", 3 },
	{ "sync", 4 }, { "clear-epochs", 5 }, { "topology-change", 6 } };

const rts_option<S> OPTIONS[] = {
	{ "instance", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(S) { r.instance = (uint16_t)a.n; return true; }, nullptr },
	{ "index", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(S) { r.index = a.n; return true; }, nullptr },
	{ "ifl", RTS_ARG_NONE, 0, RTS_SET(S) { r.is_ifl = 1; return true; }, nullptr },
	{ "hw-learning-off", RTS_ARG_NONE, 0, RTS_SET(S) { r.hw_off = 1; return true; }, nullptr },
	{ "or-equal", RTS_ARG_NONE, 0, RTS_SET(S) { r.or_equal = 1; return true; }, nullptr },
	{ "state", RTS_ARG_TEXT, 0, RTS_SET(S) { return lookup_or_number(STATES, a.text, r.state); }, nullptr },
	{ "action", RTS_ARG_TEXT, 0, RTS_SET(S) { return lookup_or_number(ACTIONS, a.text, r.action); }, nullptr },
	{ "epoch", RTS_ARG_NUMBER, 0xFF, RTS_SET(S) { r.epoch = (uint8_t)a.n; return true; }, nullptr },
	{ "latest-clear", RTS_ARG_NUMBER, 0xFF, RTS_SET(S) { r.latest = (uint8_t)a.n; return true; }, nullptr },
	{ "from-epoch", RTS_ARG_NUMBER, 0xFF, RTS_SET(S) { r.from = (uint8_t)a.n; return true; }, nullptr },
	{ "seq", RTS_ARG_NUMBER, 0xFF, RTS_SET(S) { r.seq = (uint8_t)a.n; return true; }, nullptr },
	{ "tag", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(S) { r.tag = a.n; return true; }, nullptr },
	{ "fd", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(S) { r.fd = a.n; return true; }, nullptr },
	{ "inst-len", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(S) { r.inst_len = (uint16_t)a.n; r.inst_len_set = true; return true; }, nullptr },
};

// stp OP [NAME] [instance N] ...: add, add-and-get, get and get-next name
// the interface; change and delete name the index.
bool parse(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	S &r = rts_object<S>(q, rts_cmd_stp);
	static const named ops[] = { { "add", RTM_ADD }, { "change", RTM_CHANGE }, { "delete", RTM_DELETE },
		{ "get", RTM_GET }, { "get-next", RTM_GETNEXT }, { "add-and-get", RTM_ADDGET } };
	if (!rts_parse_op(ops, w[1], q, err))
		return false;
	size_t i = 2;
	if (q.op == RTM_ADD || q.op == RTM_ADDGET || q.op == RTM_GET || q.op == RTM_GETNEXT) {
		if (w.size() < 3) {
			err = "stp " + w[1] + " needs 1 operand";
			return false;
		}
		r.name = w[2];
		if (r.name.empty() || r.name.size() > 15) {
			err = "bad interface name '" + r.name + "'";
			return false;
		}
		i = 3;
		if (q.op != RTM_GET && q.op != RTM_GETNEXT)
			r.state = 0;
	}
	return rts_parse_options(OPTIONS, w, i, q, r, "stp", err);
}

bool build(const rts_request &q, rts_arena &a, void **member)
{
	const S &r = std::get<S>(q.obj);
	bool ok = true;
	auto *m = new_member<stp_msg_rec>(q, a, tlv_rtti_sizeof_stp_msg_0, member);
	if (m == nullptr)
		return false;
	m->stp_index = (uint16_t)r.index;
	bool named_op = !r.name.empty();
	m->if_inst_len = r.inst_len_set ? r.inst_len : named_op ? 20 : 0;
	if (named_op)
		memcpy(m->if_inst.if_name, r.name.data(), r.name.size());
	m->if_inst.instance = r.instance;
	m->if_inst.is_ifl = r.is_ifl;
	m->state = r.state;
	m->action = r.action;
	m->epoch = r.epoch;
	m->latest_clear_epoch = r.latest;
	m->from_epoch = r.from;
	m->hw_learning_disabled = r.hw_off;
	m->attr12 = r.or_equal;
	m->seq_no = r.seq;
	m->attr3 = r.fd;
	m->attr19.s_addr = r.tag;
	return ok;
}

void format(const void *member, const rts_hdr_rec *h, fields &f)
{
	auto *m = static_cast<const stp_msg_rec *>(member);
	if (m->if_inst_len != 0) {
		f.pos("name", std::string((const char *)m->if_inst.if_name,
				  strnlen((const char *)m->if_inst.if_name, sizeof(m->if_inst.if_name))));
		f.num("instance", m->if_inst.instance);
		if (m->if_inst.is_ifl)
			f.num("ifl", 1);
	}
	f.num("index", m->stp_index);
	if (h != nullptr && h->op == RTM_DELETE)
		return;
	f.named_value("state", STATES, m->state);
	f.num("epoch", m->epoch);
	f.num("latest-clear", m->latest_clear_epoch);
	f.str("hw-learning", m->hw_learning_disabled ? "off" : "on");
	f.num("seq", m->seq_no);
	f.num("acked", m->ack_received);
	f.num("tc-generation", m->tc_generation);
	f.num("tagged-tc", m->attr18);
	if (m->attr19.s_addr != 0xFFFFFF0Au)
		f.hex("tag", m->attr19.s_addr);
}

} // namespace

const rts_command rts_cmd_stp = { "stp", RTS_TYPE_STP, 98, parse, build, format };
