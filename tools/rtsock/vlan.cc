// VLANs: "vlan OP [NAME] ..." as a VLAN message (with what the kernel
// relays to the engines), a VLAN message as a line, and show vlan's lines:
// each VLAN with the memberships of its member routes.
#include "tools/rtsock/rtsock_cmd.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "sys/netbridge/bridge_rt_wire.h"
#include "sys/sys/endian.h"

namespace {

using V = rts_vlan_req;

// "N,M,..." appended to l; false on a bad number.
bool parse_words(const std::string &s, std::vector<uint32_t> &l)
{
	// The slot is pushed before parsing so that parse_u32 can write straight into l.back(). A
	// piece that fails therefore leaves its slot behind in l, so the list is only meaningful when
	// the result is true.
	return rts_each_piece(s, [&](const std::string &one) {
		uint32_t v = 0;
		l.push_back(v);
		return parse_u32(one, 0xFFFFFFFFu, l.back());
	});
}

// K is the zero-based slot, while the option names count from one: "data3" runs data<2>, fills
// r.data[2], and build sends it as vlanm_data3. More than 255 bytes of decoded hex is refused.
template <int K> bool data(rts_request &, V &r, const rts_arg &a, std::string &)
{
	return parse_hex(a.text, r.data[K]) && r.data[K].size() <= 255;
}

// Same slot scheme as data: "list2" fills r.list[1]. The option must come with text, and more than
// 255 numbers is refused.
template <int K> bool list(rts_request &, V &r, const rts_arg &a, std::string &)
{
	return a.given && parse_words(a.text, r.list[K]) && r.list[K].size() <= 255;
}

// The limit in the third column matches the width each setter casts to, so a number within it is
// stored without loss; opt1, for example, stops at 0xFF because r.opt holds bytes.
const rts_option<V> OPTIONS[] = {
	{ "index", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(V) { r.index = a.n; return true; }, nullptr },
	{ "tag", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(V) { r.tag = (uint16_t)a.n; return true; }, nullptr },
	{ "table", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(V) { r.table = (uint16_t)a.n; return true; }, nullptr },
	{ "flags", RTS_ARG_WORD, 0, RTS_SET(V) { return a.given && parse_words(a.text, r.flags); }, nullptr },
	{ "aging", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(V) { r.aging = a.n; return true; }, nullptr },
	{ "l3-ifl", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(V) { r.l3 = a.n; return true; }, nullptr },
	{ "msti", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(V) { r.msti = (uint16_t)a.n; return true; }, nullptr },
	{ "in-filter", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(V) { r.in = a.n; return true; }, nullptr },
	{ "out-filter", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(V) { r.out = a.n; return true; }, nullptr },
	{ "nh", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(V) { r.nh = a.n; return true; }, nullptr },
	{ "primary", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(V) { r.primary = (uint16_t)a.n; return true; }, nullptr },
	{ "exact", RTS_ARG_NONE, 0, RTS_SET(V) { r.exact = 1; return true; }, nullptr },
	{ "change-mask", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(V) { r.mask = a.n; return true; }, nullptr },
	{ "data1", RTS_ARG_TEXT, 0, data<0>, nullptr },
	{ "data2", RTS_ARG_TEXT, 0, data<1>, nullptr },
	{ "data3", RTS_ARG_TEXT, 0, data<2>, nullptr },
	{ "data4", RTS_ARG_TEXT, 0, data<3>, nullptr },
	{ "list1", RTS_ARG_WORD, 0, list<0>, nullptr },
	{ "list2", RTS_ARG_WORD, 0, list<1>, nullptr },
	{ "opt1", RTS_ARG_NUMBER, 0xFF, RTS_SET(V) { r.opt[0] = (uint8_t)a.n; return true; }, nullptr },
	{ "opt2", RTS_ARG_NUMBER, 0xFF, RTS_SET(V) { r.opt[1] = (uint8_t)a.n; return true; }, nullptr },
};

// vlan OP [NAME] [index N] ...
bool parse(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	// build takes the request back with std::get<V>, which throws if q.obj holds another type, so
	// the object is set up here before the words are read. w must hold at least two words, as w[1]
	// is the operation.
	V &r = rts_object<V>(q, rts_cmd_vlan);
	if (!rts_parse_op(RTS_ALL_OPS, w[1], q, err))
		return false;
	return rts_parse_named(OPTIONS, w, q, r, r.name, 128, "VLAN", "vlan", err);
}

// Copies the request into a message member allocated from the arena. Once a step fails, ok stays
// false and the remaining optional copies are skipped; the caller must then discard the member,
// which may be partly filled.
bool build(const rts_request &q, rts_arena &a, void **member)
{
	const V &r = std::get<V>(q.obj);
	bool ok = true;
	auto *m = new_member<vlan_msg_rec>(q, a, tlv_rtti_sizeof_vlan_msg_0, member);
	if (m == nullptr)
		return false;
	// No bits are lost here: the option stops at 0xFFFF, and rts_vlan_next takes its index from
	// this same field of a reply.
	m->vlanm_index = (uint16_t)r.index;
	m->vlanm_tag = r.tag;
	m->vlanm_mac_aging = r.aging;
	m->vlanm_change_mask = r.mask;
	m->vlanm_hw_token = r.exact;
	m->vlanm_inst = r.table;
	m->vlanm_l3_ifl.value = r.l3;
	m->vlanm_stp_inst = r.msti;
	m->vlanm_in_filter = r.in;
	m->vlanm_out_filter = r.out;
	m->vlanm_resolve_nh.value = r.nh;
	m->vlanm_parent_index = r.primary;
	// Name, flags, data and lists are filled only when the request has them; otherwise the fields
	// stay as new_member left them.
	if (!r.name.empty())
		ok = fill_name(r.name, m->vlanm_name, a);
	if (ok && !r.flags.empty())
		ok = fill_u32_list(r.flags, m->vlanm_flags, a);
	m->vlanm_opt1 = r.opt[0];
	m->vlanm_opt2 = r.opt[1];
	idl_bytes *data[4] = { &m->vlanm_data1, &m->vlanm_data2, &m->vlanm_data3, &m->vlanm_data4 };
	for (int i = 0; ok && i < 4; i++)
		if (!r.data[i].empty()) {
			// The bytes are copied into the arena, so the message does not point into the
			// request's own vectors.
			uint8_t *p = a.copy(r.data[i].data(), (uint32_t)r.data[i].size());
			ok = p != nullptr && data[i]->ptr.set(p);
			data[i]->len = (uint32_t)r.data[i].size();
		}
	if (ok && !r.list[0].empty())
		ok = fill_u32_list(r.list[0], m->vlanm_list1, a);
	if (ok && !r.list[1].empty())
		ok = fill_u32_list(r.list[1], m->vlanm_list2, a);
	return ok;
}

// Serves both single messages and the lines of rts_vlan_lines, which adds "type" before and
// "members" after these fields.
void format(const void *member, const rts_hdr_rec *h, fields &f)
{
	auto *m = static_cast<const vlan_msg_rec *>(member);
	f.pos("name", name_text(m->vlanm_name));
	f.num("index", m->vlanm_index);
	f.num("tag", m->vlanm_tag);
	f.num("table", m->vlanm_inst);
	std::string fl;
	// Flags 1 and 0x20 print as "0x1,0x20". The longest piece, ",0xffffffff", takes 12 bytes with
	// its terminator, so b is large enough.
	for (uint32_t i = 0; m->vlanm_flags.ptr && i < m->vlanm_flags.count; i++) {
		char b[16];
		snprintf(b, sizeof(b), "%s0x%x", i ? "," : "", m->vlanm_flags.ptr.get()[i]);
		fl += b;
	}
	if (!fl.empty())
		f.str("flags", fl);
	f.num("aging", m->vlanm_mac_aging);
	f.num("msti", m->vlanm_stp_inst);
	if (m->vlanm_l3_ifl.value != 0)
		f.num("l3-ifl", m->vlanm_l3_ifl.value);
	f.num("hw-token", m->vlanm_hw_token);
	// The reference count is left out for a delete and when there is no header to tell the
	// operation.
	if (h != nullptr && h->op != RTM_DELETE)
		f.num("refs", m->vlanm_refcnt);
}

} // namespace

const rts_command rts_cmd_vlan = { "vlan", RTS_TYPE_VLAN, 98, parse, build, format };

bool rts_vlan_next(const rts_decoded *after, rts_request &q)
{
	// By index: the kernel gives the VLAN of the next index above.
	const V *prev = std::get_if<V>(&q.obj);
	// Must be read before q is reset below, because prev points into q.
	const uint32_t was = prev != nullptr ? prev->index : 0;
	q = rts_request();
	V &r = rts_object<V>(q, rts_cmd_vlan);
	q.op = RTM_GETNEXT;
	if (after == nullptr)
		return true;
	if (after->type != RTS_TYPE_VLAN || after->member == nullptr)
		return false;
	r.index = static_cast<const vlan_msg_rec *>(after->member)->vlanm_index;
	// Requiring a rise ends the walk if a reply repeats or goes back: after asking with 5, a reply
	// of 9 continues from 9, while a reply of 5 or 3 stops.
	return r.index > was;
}

namespace {

// One membership: the unit, the VLAN id (or untagged, a tag range, a tag
// and a MAC) and the VLAN index its route's data names.
struct membership {
	uint16_t vidx = 0;
	// Both forms are built at once; rts_vlan_lines picks one when it prints.
	fields text{ false }, json{ true };
};

// An interface without a known unit still gets a label: 70 becomes "ifl-70".
std::string unit_of(const rts_l2_view &v, uint32_t ifl)
{
	auto u = v.units.find(ifl);
	return u != v.units.end() ? u->second : "ifl-" + std::to_string(ifl);
}

// A family-56 route's membership; false for a route that is none (the
// table's own root route, a key too short, no value).
bool membership_of(const rts_l2_view &v, const rts_route_view &r, membership &m)
{
	vmbr_key k = {};
	if (r.plen < VMBR_KEY_BITS_SHORT || r.key_len < offsetof(vmbr_key, item_type) || r.value == nullptr ||
	    r.value_len < sizeof(vmbr_value))
		return false;
	// Keys vary in length: a short one leaves the rest of k zero, and a longer one is cut to the
	// struct.
	memcpy(&k, r.key, r.key_len < sizeof(k) ? r.key_len : sizeof(k));
	vmbr_value val;
	memcpy(&val, r.value, sizeof(val));
	m.vidx = be16dec(val.vidx);
	uint32_t ifl = be32dec(k.ifl_index), flags = be32dec(val.flags);
	// The item type counts only when the prefix reaches past the short key; otherwise item is 0.
	uint16_t vid = be16dec(k.vlan_id), item = r.plen > VMBR_KEY_BITS_SHORT ? be16dec(k.item_type) : 0;
	std::string t = unit_of(v, ifl) + ":" + (vid == VMBR_UNTAGGED ? "untagged" : std::to_string(vid));
	m.json.str("unit", unit_of(v, ifl));
	m.json.num("ifl", ifl);
	if (vid == VMBR_UNTAGGED)
		m.json.str("vlan-id", "untagged");
	else
		m.json.num("vlan-id", vid);
	// A range or MAC is shown only if the key is long enough to hold it; otherwise the membership
	// prints without that detail. With unit "u", VLAN id 100 and range 10 to 20, the text is
	// "u:100:10-20"; with a MAC it is "u:100@" and the address.
	if (item == VMBR_ITEM_RANGE && r.key_len >= offsetof(vmbr_key, range) + 4) {
		uint16_t lo = be16dec(k.range.low), hi = be16dec(k.range.high);
		t += ":" + std::to_string(lo) + "-" + std::to_string(hi);
		m.json.num("range-low", lo);
		m.json.num("range-high", hi);
	} else if (item == VMBR_ITEM_MAC && r.key_len >= sizeof(k)) {
		char mac[18];
		snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", k.mac[0], k.mac[1], k.mac[2], k.mac[3], k.mac[4],
		    k.mac[5]);
		t += std::string("@") + mac;
		m.json.str("mac", mac);
	}
	if (flags & VMBR_F_QINQ_ACCESS) {
		t += ":qinq-access";
		m.json.str("qinq-access", "yes");
	}
	m.text.pos("unit", t);
	return true;
}

} // namespace

// Groups the memberships by VLAN index first, then prints one line per VLAN and takes its group
// out of the map, so what remains belongs to no listed VLAN.
std::vector<std::string> rts_vlan_lines(const rts_l2_view &v, const std::string &name, bool json)
{
	std::map<uint16_t, std::vector<membership>> by_vlan;
	for (const std::vector<uint8_t> &msg : v.members) {
		rts_arena a;
		rts_decoded d;
		rts_route_view r;
		membership m;
		// rts_decode returns null on success. Messages that fail to decode or are not memberships
		// are skipped without a report.
		if (a.ok() && rts_decode(msg.data(), msg.size(), a, d) == nullptr && rts_route_view_of(d, SYS_AF_VLAN_MEMBERS, r) &&
		    membership_of(v, r, m))
			by_vlan[m.vidx].push_back(std::move(m));
	}
	auto members = [&](uint16_t vidx, fields &f) {
		std::vector<fields> items;
		// The lookup creates an empty group for a VLAN with no memberships, and the erase below
		// removes it again, so it cannot show up among the leftovers.
		for (const membership &m : by_vlan[vidx])
			items.push_back(json ? m.json : m.text);
		by_vlan.erase(vidx);
		f.list("members", items);
	};
	std::vector<std::string> lines;
	for (const std::vector<uint8_t> &msg : v.vlans) {
		rts_arena a;
		rts_decoded d;
		if (!a.ok() || rts_decode(msg.data(), msg.size(), a, d) != nullptr || d.type != RTS_TYPE_VLAN ||
		    d.member == nullptr)
			continue;
		auto *vm = static_cast<const vlan_msg_rec *>(d.member);
		if (!name.empty() && name_text(vm->vlanm_name) != name) {
			by_vlan.erase(vm->vlanm_index);
			continue;
		}
		fields f(json);
		f.pos("type", "vlan");
		format(vm, rts_member_hdr(d), f);
		members(vm->vlanm_index, f);
		lines.push_back(f.done());
	}
	// Memberships of an index no VLAN has.
	while (name.empty() && !by_vlan.empty()) {
		// Reached only when no name was asked for. Memberships naming index 7 with no VLAN 7 give
		// a line with name "-" and index 7, in ascending order of index.
		fields f(json);
		f.pos("type", "vlan");
		f.pos("name", "-");
		f.num("index", by_vlan.begin()->first);
		// The erase inside members is what moves this loop on. The index is passed by value, so it
		// outlives the map entry it came from.
		members(by_vlan.begin()->first, f);
		lines.push_back(f.done());
	}
	return lines;
}
