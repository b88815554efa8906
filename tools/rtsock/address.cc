// Addresses: "address OP DEVICE UNIT FAMILY ADDRESS/LEN ..." as an
// interface address message (the unit's own address and the subnet it is
// on) and its state items, and an address message as a line.
#include "tools/rtsock/rtsock_cmd.h"

namespace {

using A = rts_address_req;

const rts_option<A> OPTIONS[] = {
	// taken, as of every interface request, but an address names its unit otherwise
	{ "index", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(A) { return true; }, nullptr },
	{ "flags", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(A) { r.flags = a.n; return true; }, nullptr },
	{ "vrrp", RTS_ARG_TEXT, 0, RTS_SET(A) {
		// STATE,GROUP
		r.vrrp_set = true;
		return parse_u32_fields(a.text, { { 0xFF, &r.vrrp_state }, { 0xFF, &r.vrrp_group } });
	}, "STATE,GROUP" },
	{ "collision", RTS_ARG_NUMBER, 0xFF, RTS_SET(A) { r.collision = a.n; r.collision_set = true; return true; }, nullptr },
	{ "dest", RTS_ARG_PREFIX, 0, RTS_SET(A) { r.dest = network_of(a.addr); return true; }, nullptr },
	{ "lladdr", RTS_ARG_TEXT, 0, RTS_SET(A) { r.lladdr_set = true; return parse_mac(a.text, r.lladdr); }, "MAC" },
	{ "broadcast", RTS_ARG_ADDRESS, 0, RTS_SET(A) { r.bcast = a.addr; return true; }, nullptr },
};

// The address itself: a chassis-transport address is one number, a /32
// with no subnet; the others' subnet is the destination.
bool parse_local(const std::string &t, rts_request &q, A &r, std::string &err)
{
	if (q.af == SYS_AF_TNP) {
		size_t slash = t.find('/');
		uint32_t v = 0;
		if ((slash != std::string::npos && t.substr(slash + 1) != "32") ||
		    !parse_u32(t.substr(0, slash), 0xFFFFFFFFu, v) || v == 0) {
			err = "bad address '" + t + "'";
			return false;
		}
		r.local.af = SYS_AF_TNP;
		for (int b = 0; b < 4; b++)
			r.local.bytes[b] = (uint8_t)(v >> (24 - 8 * b));
		r.local.plen = 32;
		r.local.set = true;
		return true;
	}
	// an ISO address is given as its bytes, 7:HEX/LEN, and has no subnet
	if (q.af == SYS_AF_ISO) {
		if (!parse_key(t, r.local) || r.local.af != SYS_AF_ISO) {
			err = "bad address '" + t + "'";
			return false;
		}
		return true;
	}
	if (!rts_parse_addr(t, true, r.local) || (q.af != r.local.af)) {
		err = "bad address '" + t + "'";
		return false;
	}
	r.dest = network_of(r.local);
	r.local.plen = (uint16_t)(addr_size(q.af) * 8);
	return true;
}

bool parse(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	A &r = rts_object<A>(q, rts_cmd_address);
	if (!rts_parse_head(w, q, rts_cmd_address, 4, false, err) || !rts_parse_ifname(w, 3, q, r.device, r.unit, err) ||
	    !parse_local(w[5], q, r, err) || !rts_parse_options(OPTIONS, w, 6, q, r, "address", err))
		return false;
	// Addresses must be of the family the message names.
	if ((r.dest.set && r.dest.af != q.af) || (r.bcast.set && r.bcast.af != q.af)) {
		err = "addresses of another family than " + name_of(RTS_FAMILIES, q.af);
		return false;
	}
	return rts_check_device_name(r.device, err);
}

bool build(const rts_request &q, rts_arena &a, void **member)
{
	const A &r = std::get<A>(q.obj);
	bool ok = true;
	auto *m = new_member<ifa_msg_rec>(q, a, tlv_rtti_sizeof_ifa_msg_0, member);
	if (m == nullptr)
		return false;
	m->subunit = r.unit;
	m->af = q.af;
	m->flags = (uint16_t)r.flags;
	ok = fill_name(r.device, m->devname, a) && fill_prefix(r.local, m->local, a) &&
	    fill_prefix(r.dest, m->dst, a) && fill_prefix(r.bcast, m->bcast, a);
	// the link-layer address: its length in bits, then its bytes
	if (ok && r.lladdr_set) {
		m->v6 = 48;
		ok = fill_bytes(std::vector<uint8_t>(r.lladdr, r.lladdr + 6), m->ppp_data, a);
	}
	// A generated address's collision count, a VRRP state.
	std::vector<rts_msg_info_rec *> items;
	if (ok && r.collision_set) {
		auto *it = a.make<rts_msg_info_rec>();
		ok = it != nullptr;
		if (ok) {
			it->sel = 0x09000001;
			it->u.ifatlv_col.count = (uint8_t)r.collision;
			items.push_back(it);
		}
	}
	if (ok && r.vrrp_set) {
		auto *it = a.make<rts_msg_info_rec>();
		ok = it != nullptr;
		if (ok) {
			it->sel = 0x0e3;
			it->u.ifvrrptlv_vrrp_state.state = (uint8_t)r.vrrp_state;
			it->u.ifvrrptlv_vrrp_state.group = (uint8_t)r.vrrp_group;
			items.push_back(it);
		}
	}
	if (ok)
		ok = attach_items(items, m->hdr, a);
	return ok;
}

void format(const void *member, const rts_hdr_rec *h, fields &f)
{
	auto *m = static_cast<const ifa_msg_rec *>(member);
	f.pos("name", unit_name(m->devname, m->subunit));
	f.named_value("family", RTS_FAMILIES, m->af, true);
	f.str("local", prefix_text(m->af, m->local));
	if (m->dst.plen || m->dst.addr.len)
		f.str("dest", prefix_text(m->af, m->dst));
	if (m->bcast.plen || m->bcast.addr.len)
		f.str("broadcast", prefix_text(m->af, m->bcast));
	if (m->extra.plen || m->extra.addr.len)
		f.str("subnet", prefix_text(m->af, m->extra));
	f.num("ifl", m->ifl_index.index);
	f.hex("flags", m->flags);
	if (m->v6 == 48 && m->ppp_data.len == 6 && m->ppp_data.ptr) {
		const uint8_t *b = m->ppp_data.ptr.get();
		char t[18];
		snprintf(t, sizeof(t), "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
		f.str("lladdr", t);
	}
	// Its state items and, for a mirror, its next hops.
	for (uint32_t i = 0; h != nullptr && h->info.ptr && i < h->info.count; i++) {
		const rts_msg_info_rec *it = h->info.ptr.get()[i].get();
		if (it != nullptr && it->sel == 0x0f3) {
			f.hex("in6-flags", it->u.in6_addr_flags.flags);
		} else if (it != nullptr && it->sel == 0x09000001) {
			f.num("collision", it->u.ifatlv_col.count);
		} else if (it != nullptr && it->sel == 0x0e3) {
			f.str("vrrp", std::to_string(it->u.ifvrrptlv_vrrp_state.state) + "," +
			    std::to_string(it->u.ifvrrptlv_vrrp_state.group));
		} else if (it != nullptr && it->sel == 0x068) {
			const auto &l = it->u.iftlv_type_id_idx_seq.entries;
			std::string t;
			for (uint32_t k = 0; l.ptr && k < l.count; k++) {
				const iftlv_type_id_idx_idl_rec &e = l.ptr.get()[k];
				if (e.type != 0)
					t += (t.empty() ? "" : ",") + std::to_string(e.id) + ":" + std::to_string(e.index);
			}
			if (!t.empty())
				f.str("nhs", t);
		}
	}
}

} // namespace

const rts_command rts_cmd_address = { "address", RTS_TYPE_IFA, 101, parse, build, format };

bool rts_address_next(const rts_ifkey &family, const rts_decoded *after, rts_request &q)
{
	const A *prev = std::get_if<A>(&q.obj);
	const rts_addr was_local = prev != nullptr ? prev->local : rts_addr(), was_dest = prev != nullptr ? prev->dest : rts_addr();
	q = rts_request();
	A &r = rts_object<A>(q, rts_cmd_address);
	q.op = RTM_GETNEXT;
	q.af = family.af;
	r.device = family.device;
	r.unit = (uint32_t)family.unit;
	if (after == nullptr)
		return true;
	rts_ifkey k;
	if (after->type != RTS_TYPE_IFA || !rts_ifkey_of(*after, k) || k.device != family.device ||
	    k.unit != family.unit || k.af != family.af)
		return false;
	auto *m = static_cast<const ifa_msg_rec *>(after->member);
	if (!rts_addr_of(family.af, m->local, r.local) || !rts_addr_of(family.af, m->dst, r.dest))
		return false;
	return !rts_addr_same(r.local, was_local) || !rts_addr_same(r.dest, was_dest);
}
