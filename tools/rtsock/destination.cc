// Interface destinations: "destination get|get-next|change DEVICE UNIT
// FAMILY [PREFIX] [down|up]", a unit's destination and its state.
#include "tools/rtsock/rtsock_cmd.h"

namespace {

using T = rts_destination_req;

// "destination get|get-next|change DEVICE UNIT FAMILY [PREFIX] [down|up]": a
// unit's interface destination; a get-next without a prefix starts the walk.
bool parse(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	T &r = rts_object<T>(q, rts_cmd_destination);
	const named ops[] = { { "get", RTM_GET }, { "get-next", RTM_GETNEXT }, { "change", RTM_CHANGE } };
	if (!lookup(ops, w[1], q.op)) {
		err = "unknown operation '" + w[1] + "'";
		return false;
	}
	if (w.size() < 5) {
		err = "destination " + w[1] + " needs a device, a unit and a family";
		return false;
	}
	r.device = w[2];
	if (!rts_device_name(r.device, 59, err))
		return false;
	// The unit stops at 0xFFFF because build stores it in 16 bits. The family below has to be read
	// before the loop, which compares a prefix's family with it.
	if (!parse_u32(w[3], 0xFFFF, r.unit)) {
		err = "bad unit '" + w[3] + "'";
		return false;
	}
	if (!parse_family(w[4], q.af)) {
		err = "bad family '" + w[4] + "'";
		return false;
	}
	// The state and the prefix may come in either order. The empty branch is the accepted prefix,
	// since its condition has already filled r.dest. A second prefix, or one of another family,
	// ends in the error, while a repeated "up" or "down" overwrites the earlier one.
	for (size_t i = 5; i < w.size(); i++) {
		if (w[i] == "down" || w[i] == "up") {
			r.state = w[i] == "down" ? 1 : 0;
		} else if (!r.dest.set && rts_parse_addr(w[i], true, r.dest) && r.dest.af == q.af) {
		} else {
			err = "unknown word '" + w[i] + "' for destination";
			return false;
		}
	}
	if (!r.dest.set && q.op != RTM_GETNEXT) {
		err = "destination " + w[1] + " needs a prefix";
		return false;
	}
	return true;
}

bool build(const rts_request &q, rts_arena &a, void **member)
{
	const T &r = std::get<T>(q.obj);
	bool ok = true;
	auto *m = new_member<ifdest_msg_rec>(q, a, tlv_rtti_sizeof_ifdest_msg_0, member);
	if (m == nullptr)
		return false;
	m->subunit = (uint16_t)r.unit;
	m->af = q.af;
	m->state = (uint8_t)(r.state & 1);
	// The prefix is filled only after the name succeeded and only when one was given; a get-next
	// that starts the walk leaves m->dst as new_member made it.
	ok = fill_name(r.device, m->devname, a) && (!r.dest.set || fill_prefix(r.dest, m->dst, a));
	return ok;
}

void format(const void *member, const rts_hdr_rec *h, fields &f)
{
	auto *m = static_cast<const ifdest_msg_rec *>(member);
	f.pos("name", unit_name(m->devname, m->subunit));
	f.named_value("family", RTS_FAMILIES, m->af, true);
	// Only a zero length with no address bytes counts as no destination, so a prefix of length 0
	// that has an address is still printed.
	if (m->dst.plen || m->dst.addr.len)
		f.pos("dest", prefix_text(m->af, m->dst));
	f.str("state", m->state & 1 ? "down" : "up");
	f.num("ifl", m->ifl_index.index);
}

} // namespace

const rts_command rts_cmd_destination = { "destination", RTS_TYPE_IFDEST, 99, parse, build, format };
