// Spanning-tree indexes: "stp OP ..." as a spanning-tree message (an
// interface's instance, its forwarding state and the actions on it), such
// a message as a line, and show stp's lines: the units' states in their
// instances, from the state routes.
#include "tools/rtsock/rtsock_cmd.h"

#include <cstring>

#include "sys/netbridge/bridge_rt_wire.h"
#include "sys/sys/endian.h"

namespace {

using S = rts_stp_req;

// The same table turns the "state" word into a number when parsing and back into a word in format,
// so an entry added here serves both directions.
constexpr named STATES[] = { { "discarding", 0 }, { "learning", 1 }, { "forwarding", 2 }, { "no-change", 255 } };
constexpr named ACTIONS[] = { { "none", 0 }, { "flush", 1 }, { "root-to-alt", 2 }, { "epoch-status", 3 },
	{ "sync", 4 }, { "clear-epochs", 5 }, { "topology-change", 6 } };

// Each numeric bound fits the type its setter narrows to, for example 0xFF for the uint8_t epoch;
// "index" is narrowed only in build, which its 0xFFFF bound allows for. "inst-len" also raises a
// flag, so that an explicit 0 differs from the option being absent.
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
	// Expects at least two words in w, since the operation is read from w[1].
	if (!rts_parse_op(ops, w[1], q, err))
		return false;
	size_t i = 2;
	if (q.op == RTM_ADD || q.op == RTM_ADDGET || q.op == RTM_GET || q.op == RTM_GETNEXT) {
		if (w.size() < 3) {
			err = "stp " + w[1] + " needs 1 operand";
			return false;
		}
		r.name = w[2];
		// build copies the name by its own length with no further check, so the limit of 15
		// characters is enforced here.
		if (r.name.empty() || r.name.size() > 15) {
			err = "bad interface name '" + r.name + "'";
			return false;
		}
		i = 3;
		// Runs before the options are parsed, so an add without "state" means discarding while a
		// given state still wins. The other operations keep the request's initial value.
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
	// An explicit length comes first, even 0; otherwise it is 20 with a name and 0 without. So an
	// add of an interface gives 20, and a change by index gives 0, which makes format leave out
	// the name and instance.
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
	// Stored without a byte swap, and format prints it the same way, so tag 5 reads back as 5.
	m->attr19.s_addr = r.tag;
	return ok;
}

// Not a mirror of build: the action, from-epoch, "or-equal" and "fd" values are not printed, while
// the acknowledgement, generation and tagged-tc fields are printed though build does not set them.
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
	// With no header the operation is unknown and the full line is printed; a delete ends after
	// the index.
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

namespace {

// The states of the state routes' data, as the bridge's input reads them.
constexpr named SPAN_STATES[] = { { "blocking", STP_BLOCKING }, { "listening", STP_LISTENING },
	{ "learning", STP_LEARNING }, { "forwarding", STP_FORWARDING } };

} // namespace

// Gives one line per usable state route, in the order of v.states; messages that fail to decode or
// have too short a key are skipped silently.
std::vector<std::string> rts_stp_lines(const rts_l2_view &v, const std::string &name, bool json)
{
	std::vector<std::string> lines;
	for (const std::vector<uint8_t> &msg : v.states) {
		// Arena, decoded message and route view last for one iteration, so the finished text is
		// stored in lines before they go.
		rts_arena a;
		rts_decoded d;
		rts_route_view r;
		// The table's own root route has no key.
		if (!a.ok() || rts_decode(msg.data(), msg.size(), a, d) != nullptr ||
		    !rts_route_view_of(d, SYS_AF_MSTI, r) || r.plen < BRIDGE_SPAN_KEY_BITS || r.key_len < sizeof(bridge_span_key))
			continue;
		// The length checks above make this copy stay within the key. The key's numbers are
		// big-endian, hence the be32dec and be16dec below.
		bridge_span_key k;
		memcpy(&k, r.key, sizeof(k));
		uint32_t ifl = be32dec(k.ifl_index);
		auto u = v.units.find(ifl);
		std::string unit = u != v.units.end() ? u->second : "ifl-" + std::to_string(ifl);
		// A device name selects all its units, and a full unit name just that one. The added dot
		// keeps "ge-0/0/1" from matching "ge-0/0/10.0". Units missing from v.units are matched by
		// their "ifl-N" text.
		if (!name.empty() && unit != name && unit.rfind(name + ".", 0) != 0)
			continue;
		fields f(json);
		f.pos("type", "stp");
		f.pos("unit", unit);
		f.num("ifl", ifl);
		f.num("instance", be16dec(k.msti));
		// A route without a state in its data blocks the unit's frames.
		if (r.value != nullptr && r.value_len >= BRIDGE_SPAN_STATE_OFF + 2) {
			uint16_t st = be16dec(r.value + BRIDGE_SPAN_STATE_OFF);
			// named_value takes one byte, so a wider state is printed as a number; cut down,
			// 0x0103 would become 3 and could pass for a different state.
			if (st <= 0xff)
				f.named_value("state", SPAN_STATES, (uint8_t)st);
			else
				f.num("state", st);
		} else {
			f.str("state", "none");
		}
		f.num("table", r.table);
		lines.push_back(f.done());
	}
	return lines;
}
