// ATM paths and circuits: "path OP DEVICE VPI ..." an ATM device's
// virtual path, "circuit OP DEVICE UNIT [VPI.VCI] ..." a unit's circuit,
// as their messages, and those messages as lines.
#include "tools/rtsock/rtsock_cmd.h"

namespace {

using T = rts_atm_req;

// The operation and device of a path or circuit request: "WORD OP DEVICE X".
bool parse_head(const std::vector<std::string> &w, rts_request &q, T &r, const char *needs, std::string &err)
{
	const named ops[] = { { "add", RTM_ADD }, { "change", RTM_CHANGE }, { "delete", RTM_DELETE },
		{ "get", RTM_GET }, { "get-next", RTM_GETNEXT }, { "clear", 6 } };
	if (!lookup(ops, w[1], q.op)) {
		err = "unknown operation '" + w[1] + "'";
		return false;
	}
	if (w.size() < 4) {
		err = w[0] + " " + w[1] + " needs " + needs;
		return false;
	}
	r.device = w[2];
	return rts_device_name(r.device, 59, err);
}

// "circuit OP DEVICE UNIT [VPI.VCI] [flags N] [full]": a unit's circuit;
// without a key a get-next starts at the unit's first circuit.
bool parse_circuit(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	T &r = rts_object<T>(q, rts_cmd_circuit);
	uint32_t v = 0;
	if (!parse_head(w, q, r, "a device and a unit", err))
		return false;
	if (!parse_u32(w[3], 0xFFFFFFFFu, r.unit)) {
		err = "bad unit '" + w[3] + "'";
		return false;
	}
	for (size_t i = 4; i < w.size(); i++) {
		size_t dot = w[i].find('.');
		uint32_t vpi = 0, vci = 0;
		if (dot != std::string::npos && parse_u32(w[i].substr(0, dot), 0xFFF, vpi) &&
		    parse_u32(w[i].substr(dot + 1), 0xFFFF, vci)) {
			r.vpci = vpi << 16 | vci;
		} else if (w[i] == "flags" && i + 1 < w.size() && parse_u32(w[i + 1], 0xFFFF, v)) {
			r.flags = v;
			i++;
		} else if (w[i] == "full") {
			r.query = 0;
		} else {
			err = "unknown word '" + w[i] + "' for circuit";
			return false;
		}
	}
	return true;
}

// "path OP DEVICE VPI [flags N] [shaping SUSTAIN] [oam PERIOD UP DOWN]
// [full]": an ATM device's virtual path.
bool parse_path(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	T &r = rts_object<T>(q, rts_cmd_path);
	uint32_t v = 0;
	if (!parse_head(w, q, r, "a device and a VPI", err))
		return false;
	if (!parse_u32(w[3], 0xFFFF, v)) {
		err = "bad VPI '" + w[3] + "'";
		return false;
	}
	r.vpi = (uint16_t)v;
	for (size_t i = 4; i < w.size(); i++) {
		bool more = i + 1 < w.size();
		if (w[i] == "flags" && more && parse_u32(w[i + 1], 0xFFFF, v)) {
			r.flags = v;
			i++;
		} else if (w[i] == "shaping" && more && parse_u32(w[i + 1], 0xFFFFFFFFu, v) && v != 0) {
			r.vp_sustain = v;
			i++;
		} else if (w[i] == "oam" && i + 3 < w.size() && parse_u32(w[i + 1], 0xFFFF, v)) {
			uint32_t up = 0, down = 0;
			if (!parse_u32(w[i + 2], 0xFF, up) || !parse_u32(w[i + 3], 0xFF, down)) {
				err = "bad OAM settings";
				return false;
			}
			r.vp_oam = true;
			r.vp_oam_period = (uint16_t)v;
			r.vp_oam_up = (uint8_t)up;
			r.vp_oam_down = (uint8_t)down;
			i += 3;
		} else if (w[i] == "full") {
			r.query = 0;
		} else {
			err = "unknown word '" + w[i] + "' for path";
			return false;
		}
	}
	return true;
}

bool build_path(const rts_request &q, rts_arena &a, void **member)
{
	const T &r = std::get<T>(q.obj);
	bool ok = true;
	auto *m = new_member<ifvp_msg_rec>(q, a, tlv_rtti_sizeof_ifvp_msg_0, member);
	if (m == nullptr)
		return false;
	m->vpi = r.vpi;
	m->vp_flags = (uint16_t)r.flags;
	m->query_mode = r.query;
	if (r.vp_sustain != 0) {
		m->shape_len = 24;
		m->shape.sustain = r.vp_sustain;
	}
	if (r.vp_oam) {
		m->oam_len = 4;
		m->oam.oam_period = r.vp_oam_period;
		m->oam.up_count = r.vp_oam_up;
		m->oam.down_count = r.vp_oam_down;
	}
	ok = fill_name(r.device, m->ifd_name, a);
	return ok;
}

bool build_circuit(const rts_request &q, rts_arena &a, void **member)
{
	const T &r = std::get<T>(q.obj);
	bool ok = true;
	auto *m = new_member<ifvc_msg_rec>(q, a, tlv_rtti_sizeof_ifvc_msg_0, member);
	if (m == nullptr)
		return false;
	m->ifl_unit = r.unit;
	m->vpci = r.vpci;
	m->circuit_flags = (uint16_t)r.flags;
	m->query_mode = r.query;
	ok = fill_name(r.device, m->ifd_name, a);
	return ok;
}

void format_path(const void *member, const rts_hdr_rec *h, fields &f)
{
	auto *m = static_cast<const ifvp_msg_rec *>(member);
	if (m->ifd_name.len != 0)
		f.pos("name", name_text(m->ifd_name));
	f.num("device", m->ifd_index);
	f.num("vpi", m->vpi);
	f.hex("flags", m->vp_flags);
	if (m->shape_len != 0)
		f.num("sustain", m->shape.sustain);
	if (m->oam_len != 0)
		f.num("oam-period", m->oam.oam_period);
	if (m->traffic_stats_len != 0) {
		f.num("input-packets", m->traffic_stats.input_packets);
		f.num("output-packets", m->traffic_stats.output_packets);
	}
}

void format_circuit(const void *member, const rts_hdr_rec *h, fields &f)
{
	auto *m = static_cast<const ifvc_msg_rec *>(member);
	if (m->ifd_name.len != 0)
		f.pos("name", name_text(m->ifd_name));
	f.num("unit", m->ifl_unit);
	f.num("ifl", m->ifl_index.value);
	f.num("device", m->ifd_index);
	f.num("vpi", m->vpci >> 16 & 0xFFF);
	f.num("vci", m->vpci & 0xFFFF);
	f.hex("flags", m->circuit_flags);
	if (m->ip_dst != 0)
		f.str("dest", std::to_string(m->ip_dst >> 24) + "." + std::to_string(m->ip_dst >> 16 & 0xFF) + "." +
		    std::to_string(m->ip_dst >> 8 & 0xFF) + "." + std::to_string(m->ip_dst & 0xFF));
	f.num("flaps", m->attr21);
	if (const vpci_shape_1_rec *sh = m->shape.count ? m->shape.ptr.get() : nullptr)
		f.num("sustain", sh->sustain);
	if (m->attr11 != 0)
		f.num("epd", m->attr11);
	if (const ifvcstats_rec *t = m->traffic_stats.count ? m->traffic_stats.ptr.get() : nullptr) {
		f.num("input-packets", t->input_packets);
		f.num("output-packets", t->output_packets);
		f.num("input-bytes", t->input_bytes);
		f.num("output-bytes", t->output_bytes);
	}
	if (const ifvcstats_rec *b = m->baseline_stats.count ? m->baseline_stats.ptr.get() : nullptr)
		f.num("baseline-input-packets", b->input_packets);
}

} // namespace

const rts_command rts_cmd_path = { "path", RTS_TYPE_IFVP, 100, parse_path, build_path, format_path };
const rts_command rts_cmd_circuit = { "circuit", RTS_TYPE_IFVC, 113, parse_circuit, build_circuit, format_circuit };
