// DDoS protection: "ddos OBJECT OP ..." as a message of type 97, and its
// replies as lines.
#include "tools/rtsock/rtsock_cmd.h"

#include <cstring>

namespace {

using T = rts_ddos_req;

const named OPS[] = { { "add", RTM_ADD }, { "change", RTM_CHANGE }, { "delete", RTM_DELETE }, { "get", RTM_GET },
	{ "get-next", RTM_GETNEXT }, { "clear", RTM_CLEAR } };
// "event" is listed so that format can name it in a message; parse refuses it as a request.
const named OBJECTS[] = { { "reset", DDOS_REQ_RESET }, { "global", DDOS_REQ_GLBCTRL }, { "gstates", DDOS_REQ_GSTATES },
	{ "groups", DDOS_REQ_GROUPS }, { "stats", DDOS_REQ_STATS }, { "states", DDOS_REQ_PSTATES },
	{ "policer", DDOS_REQ_PARAMS }, { "defaults", DDOS_REQ_DEFAULTS }, { "event", DDOS_REQ_EVENT } };
const named PRIORITIES[] = { { "low", 0 }, { "medium", 1 }, { "high", 2 } };
// Marks a value as given in r.ops, where each value has its own place, two bits apart. "priority
// high rate 100" gives 1 << 2 | 1 << 6, which is 0x44. build sends the word as param_ops for a
// policer and as ctrl_ops for the global object.
constexpr uint64_t SET = 1;

// The result says whether the word is valid, and on carries its meaning. A bad word still writes
// on, as false, so a caller has to test the result before it uses the value.
bool on_off(const std::string &w, bool &on)
{
	on = w == "on";
	return w == "on" || w == "off";
}

const rts_option<T> OPTIONS[] = {
	{ "rate", RTS_ARG_NUMBER, 0xffffffff, RTS_SET(T) { r.rate = a.n; r.ops |= SET << 6; return true; }, nullptr },
	{ "burst", RTS_ARG_NUMBER, 0xffffffff, RTS_SET(T) { r.burst = a.n; r.ops |= SET << 8; return true; }, nullptr },
	{ "recover", RTS_ARG_NUMBER, 0xffffffff, RTS_SET(T) { r.recover = a.n; r.ops |= SET << 4; return true; },
	    nullptr },
	{ "priority", RTS_ARG_WORD, 0, RTS_SET(T) {
		 r.ops |= SET << 2;
		 return lookup(PRIORITIES, a.text, r.priority);
	 }, "low, medium or high" },
	{ "policing", RTS_ARG_WORD, 0, RTS_SET(T) {
		 bool on;
		 if (!on_off(a.text, on))
			 return false;
		 r.ops |= SET;
		 // The bit has the opposite sense of the word: "off" sets 0x2 and "on" clears it. The old
		 // bit is masked out first, so the last of several words wins and the other flags stay.
		 r.pflags = (r.pflags & ~0x2u) | (on ? 0u : 0x2u);
		 return true;
	 }, "on or off" },
	// "fpc SLOT SCALE": the first scale of that FPC.
	{ "fpc", RTS_ARG_TWO, 0xffff, RTS_SET(T) {
		 // Each "fpc" adds one more record. "fpc 2 50" gives slot 2, ops 0x40 and a first scale of
		 // 50, with the other three scales zero. build sends these records only inside a policer's
		 // parameter record.
		 r.fpcs.push_back({ (uint16_t)a.n, 1u << 6, 0, { (uint16_t)a.n2, 0, 0, 0 } });
		 return true;
	 }, "SLOT SCALE" },
	{ "max", RTS_ARG_NUMBER, 255, RTS_SET(T) { r.max_count = (uint8_t)a.n; return true; }, nullptr },
	{ "instance", RTS_ARG_NUMBER, 0xffff, RTS_SET(T) {
		 // The word changes the first id, so there must be one already, from the target or from
		 // "continue". After "all", which leaves ids empty, it is refused. It has to follow
		 // "continue", since that replaces the whole list and an instance set earlier would be
		 // lost.
		 if (r.ids.empty())
			 return false;
		 r.ids[0].second = (uint16_t)a.n;
		 return true;
	 }, nullptr },
	{ "fpc-states", RTS_ARG_NONE, 0, RTS_SET(T) { r.flags |= DDOS_RF_FPC_STATES; return true; }, nullptr },
	{ "states", RTS_ARG_NONE, 0, RTS_SET(T) { r.flags |= DDOS_RF_CLEAR_STATES; return true; }, nullptr },
	{ "refresh", RTS_ARG_NONE, 0, RTS_SET(T) { r.flags |= DDOS_RF_REFRESH; return true; }, nullptr },
	{ "continue", RTS_ARG_TEXT, 0, RTS_SET(T) {
		 std::vector<uint32_t> v;
		 if (!parse_list(a.text, 4, v) || v.size() != 4)
			 return false;
		 // "continue 5,1,9,4" makes the pairs 5/1 and 9/4 and drops the id that the target had put
		 // there. The scope set by the target stays as it was.
		 r.ids = { { (uint16_t)v[0], (uint16_t)v[1] }, { (uint16_t)v[2], (uint16_t)v[3] } };
		 r.flags |= DDOS_RF_MORE;
		 return true;
	 }, "I,INST,END,N" },
	{ "re", RTS_ARG_WORD, 0, RTS_SET(T) {
		 bool on;
		 r.ops |= SET;
		 if (!on_off(a.text, on))
			 return false;
		 // Here "on" sets the bit, the reverse of "policing". Both words use the lowest place in
		 // ops, but a request is for one object, so build sends that word for either the switches
		 // or the policer.
		 r.ctrl_flags = (r.ctrl_flags & ~1u) | (on ? 1u : 0u);
		 return true;
	 }, "on or off" },
	{ "value1", RTS_ARG_NUMBER, 0xffffffff, RTS_SET(T) { r.value1 = a.n; r.ops |= SET << 6; return true; }, nullptr },
	{ "value2", RTS_ARG_NUMBER, 0xffffffff, RTS_SET(T) { r.value2 = a.n; r.ops |= SET << 8; return true; }, nullptr },
};

// "PROTO", "all" or "group G" at w[i]; the scope and the first id.
bool parse_target(const std::vector<std::string> &w, size_t &i, T &r, std::string &err)
{
	// On success i has moved past the words used, two for a group and one otherwise, so the caller
	// can read options from there. On failure err is set and i has not moved. "all" leaves ids
	// empty, and build then sends no id list.
	uint32_t v = 0;
	if (i >= w.size()) {
		err = "ddos " + w[1] + " needs a protocol, all or group G";
		return false;
	}
	if (w[i] == "all") {
		r.scope = DDOS_SCOPE_EVERY;
		i++;
		return true;
	}
	if (w[i] == "group") {
		if (i + 1 >= w.size() || !parse_u32(w[i + 1], 0xff, v)) {
			err = "ddos " + w[1] + " group needs a group index";
			return false;
		}
		r.scope = DDOS_SCOPE_IN_GROUP;
		r.ids = { { (uint16_t)v, 0 } };
		i += 2;
		return true;
	}
	if (!parse_u32(w[i], 0xffff, v)) {
		err = "bad protocol '" + w[i] + "'";
		return false;
	}
	r.scope = DDOS_SCOPE_PROTOCOL;
	r.ids = { { (uint16_t)v, 0 } };
	i++;
	return true;
}

// "ddos OBJECT OP ..."
bool parse(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	T &r = rts_object<T>(q, rts_cmd_ddos);
	if (w.size() < 2 || !lookup(OBJECTS, w[1], r.req_type) || r.req_type == DDOS_REQ_EVENT) {
		err = w.size() < 2 ? "ddos needs an object" : "unknown ddos object '" + w[1] + "'";
		return false;
	}
	// A reset has no operation word: it goes out as an add, and its options start at word 2
	// instead of 3.
	if (r.req_type == DDOS_REQ_RESET) {
		q.op = RTM_ADD;
		return rts_parse_options(OPTIONS, w, 2, q, r, "ddos reset", err, true);
	}
	if (w.size() < 3 || !rts_parse_op(OPS, w[2], q, err)) {
		// rts_parse_op is not called when the word is missing, so err is still empty then and gets
		// its text here; a message it did write is kept.
		if (err.empty())
			err = "ddos " + w[1] + " needs an operation";
		return false;
	}
	size_t i = 3;
	// The reply limit is set here, and raised below for some targets, before the options are read,
	// so a "max" word overrides it.
	r.max_count = 1;
	if (q.op == RTM_CLEAR)
		r.flags |= DDOS_RF_CLEAR;
	switch (r.req_type) {
	case DDOS_REQ_PARAMS:
	case DDOS_REQ_DEFAULTS:
	case DDOS_REQ_STATS:
	case DDOS_REQ_PSTATES:
		if (!parse_target(w, i, r, err))
			return false;
		if (r.req_type == DDOS_REQ_PSTATES) {
			if (r.scope != DDOS_SCOPE_PROTOCOL) {
				err = "ddos states names one protocol";
				return false;
			}
			// This must come after parse_target, which leaves one id with instance 0. The request
			// is turned into one for up to two entries, with the RE as the id's instance. The new
			// scope is neither of the two tested below, so the limit of 2 is not raised to 16.
			r.scope = DDOS_SCOPE_WITH_SYSTEM;
			r.max_count = 2;
			r.ids[0].second = DDOS_INST_RE;
		}
		// The operations that write a policer take one protocol, because build fills a single
		// parameter record from the first id. A get may still name a group or all.
		if (r.req_type == DDOS_REQ_PARAMS && (q.op == RTM_ADD || q.op == RTM_CHANGE || q.op == RTM_DELETE) &&
		    r.scope != DDOS_SCOPE_PROTOCOL) {
			err = "ddos policer " + w[2] + " names one protocol";
			return false;
		}
		if (r.scope == DDOS_SCOPE_EVERY || r.scope == DDOS_SCOPE_IN_GROUP)
			r.max_count = 16;
		break;
	default:
		break;
	}
	return rts_parse_options(OPTIONS, w, i, q, r, "ddos " + w[1], err, true);
}

bool build(const rts_request &q, rts_arena &a, void **member)
{
	const T &r = std::get<T>(q.obj);
	auto *m = new_member<ddos_msg_rec>(q, a, tlv_rtti_sizeof_ddos_msg_0, member);
	if (m == nullptr)
		return false;
	m->req_type = r.req_type;
	m->req_flags = r.flags;
	m->scope = r.scope;
	m->max_count = r.max_count;
	if (!r.ids.empty()) {
		auto *ids = static_cast<ddos_item_ids_rec *>(
		    rts_arena::alloc_cb((uint32_t)(sizeof(ddos_item_ids_rec) * r.ids.size()), &a));
		if (ids == nullptr || !m->item_ids.ptr.set(ids))
			return false;
		for (size_t i = 0; i < r.ids.size(); i++)
			ids[i] = { r.ids[i].first, r.ids[i].second };
		m->item_ids.count = (uint32_t)r.ids.size();
	}
	if (r.req_type == DDOS_REQ_GLBCTRL) {
		m->global_ctrl.ctrl_flags = r.ctrl_flags;
		m->global_ctrl.ctrl_ops = r.ops;
		m->global_ctrl.ctrl_value_1 = r.value1;
		m->global_ctrl.ctrl_value_2 = r.value2;
	}
	// Reads carry no parameter record. The test for ids protects ids[0] below: "ddos policer clear
	// all" has no ids, so its message goes out without the record.
	if (r.req_type == DDOS_REQ_PARAMS && q.op != RTM_GET && q.op != RTM_GETNEXT && !r.ids.empty()) {
		auto *p = a.make<ddos_protocol_params_rec>();
		if (p == nullptr || !m->params.ptr.set(p))
			return false;
		m->params.count = 1;
		p->proto_id = r.ids[0].first;
		p->param_ops = r.ops;
		p->priority = r.priority;
		p->flags = r.pflags;
		p->rate = r.rate;
		p->burst = r.burst;
		p->recover_time = r.recover;
		if (!r.fpcs.empty()) {
			auto *f = static_cast<ddos_protocol_fpc_params_rec *>(
			    rts_arena::alloc_cb((uint32_t)(sizeof(ddos_protocol_fpc_params_rec) * r.fpcs.size()), &a));
			if (f == nullptr || !p->fpc_params.ptr.set(f))
				return false;
			for (size_t i = 0; i < r.fpcs.size(); i++) {
				// Clears the whole entry first, because only the slot, the ops and the first scale
				// are set after it.
				f[i] = {};
				f[i].fpc_slot = r.fpcs[i].slot;
				f[i].fpc_ops = r.fpcs[i].ops;
				f[i].fpc_scale_1 = r.fpcs[i].scale[0];
			}
			p->fpc_params.count = (uint32_t)r.fpcs.size();
		}
	}
	return true;
}

std::string hexid(uint16_t id)
{
	// The longest text is "0xffff", six characters and a terminator, so eight bytes are enough for
	// a 16-bit id.
	char b[8];
	snprintf(b, sizeof(b), "0x%x", id);
	return b;
}

std::string instance_text(uint16_t inst)
{
	return inst == DDOS_INST_SYSTEM ? "system" : inst == DDOS_INST_RE ? "re" : "fpc" + std::to_string(inst);
}

// Calls fn on each entry of a list. A null pointer counts as an empty list whatever the count
// says, so format can pass every list of the message without testing which ones this reply filled.
template <typename R, typename F> void each(const idl_list<R> &l, F fn)
{
	for (uint32_t i = 0; l.ptr && i < l.count; i++)
		fn(l.ptr.get()[i]);
}

void format(const void *member, const rts_hdr_rec *, fields &f)
{
	auto *m = static_cast<const ddos_msg_rec *>(member);
	f.named_value("object", OBJECTS, m->req_type, true);
	if (m->req_flags != 0)
		f.hex("flags", m->req_flags);
	if (m->scope != 0)
		f.num("scope", m->scope);
	if (m->max_count > 1)
		f.num("max", m->max_count);
	if (m->req_type == DDOS_REQ_GLBCTRL) {
		f.hex("switches", m->global_ctrl.ctrl_flags);
		f.hex("ops", m->global_ctrl.ctrl_ops);
		f.num("value1", m->global_ctrl.ctrl_value_1);
		f.num("value2", m->global_ctrl.ctrl_value_2);
	}
	if (m->req_type == DDOS_REQ_GSTATES) {
		f.hex("gs-flags", m->global_states.gs_flags);
		f.num("violating", m->global_states.viol_protocols);
		f.num("violated", m->global_states.viol_protocols_ever);
		f.num("violations", m->global_states.viol_events);
	}
	each(m->item_ids, [&](const ddos_item_ids_rec &i) { f.str("id", hexid(i.id) + "/" + std::to_string(i.instance)); });
	each(m->groups, [&](const ddos_group_params_rec &g) {
		// strnlen stops at 16 bytes, so a name that fills its field with no terminator is still
		// read within it.
		f.str("group", std::to_string(g.group_id) + ":" + std::string(g.short_name, strnlen(g.short_name, 16)) + ":" +
			std::to_string(g.proto_count));
	});
	each(m->params, [&](const ddos_protocol_params_rec &p) {
		f.str("proto", hexid(p.proto_id));
		if (p.name[0] != 0)
			f.str("name", std::string(p.name, strnlen(p.name, sizeof(p.name))));
		f.num("rate", p.rate);
		f.num("burst", p.burst);
		f.named_value("priority", PRIORITIES, p.priority);
		f.hex("pflags", p.flags);
		f.num("recover", p.recover_time);
		f.hex("ops", p.param_ops);
		each(p.fpc_params, [&](const ddos_protocol_fpc_params_rec &e) {
			f.str("fpc", std::to_string(e.fpc_slot) + ":" + std::to_string(e.fpc_scale_1) + "," +
				std::to_string(e.fpc_scale_2) + "," + std::to_string(e.fpc_scale_3) + "," +
				std::to_string(e.fpc_scale_4));
		});
	});
	// A reply may hold several records, and their fields are printed one after another with the
	// same keys. The id under "stats" opens a record, and the keys after it belong to that record
	// until the next id.
	each(m->stats, [&](const ddos_protocol_stats_rec &s) {
		f.str("stats", hexid(s.proto_id) + "/" + instance_text(s.instance));
		f.hex("state", s.state);
		f.num("received", s.received);
		f.num("arrived", s.arrived);
		f.num("dropped", s.dropped);
		f.num("other", s.counter_4);
		f.num("violations", s.viol_count);
		f.num("rate", s.rate);
		f.num("rate-max", s.rate_max);
	});
	each(m->pstates, [&](const ddos_protocol_pstates_rec &s) {
		f.str("pstate", hexid(s.proto_id) + "/" + instance_text(s.instance));
		f.hex("state", s.state);
		f.num("violations", s.viol_count);
		f.num("start", s.viol_start);
		f.num("last", s.viol_last);
	});
	each(m->fpcstates, [&](const ddos_protocol_fpcstates_rec &s) {
		f.str("fpc-state", std::to_string(s.fpc_slot) + ":" + hexid((uint16_t)s.state));
	});
}

} // namespace

const rts_command rts_cmd_ddos = { "ddos", RTS_TYPE_DDOS, (uint8_t)RTS_DDOS_VERSION, parse, build, format };
