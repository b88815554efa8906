// Bridge domains: "bridge-domain OP [NAME] table N ..." as a bridge-domain
// message and its information items, and such a message as a line.
#include <arpa/inet.h>

#include "tools/rtsock/rtsock_cmd.h"

namespace {

using B = rts_bd_req;

// The bridge-domain information items by name: info type, and whether a
// mask follows the value.
struct bd_item_name {
	const char *name;
	uint32_t type;
	bool mask;
};
constexpr bd_item_name BD_ITEMS[] = { { "seq", 0x08000002, false }, { "cfg", 0x08000003, true },
	{ "state", 0x08000004, true }, { "max-macs", 0x08000005, false }, { "isid", 0x08000007, false },
	{ "owner", 0x08000008, false }, { "rgid", 0x08000009, false }, { "service", 0x0800000a, false },
	{ "shared-vlan", 0x0800000b, false }, { "shared-domain", 0x0800000c, false },
	{ "pvlan-primary", 0x0800000d, false }, { "pvlan-group", 0x0800000e, false } };

const rts_option<B> OPTIONS[] = {
	{ "table", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(B) { r.table = (uint16_t)a.n; return true; }, nullptr },
	{ "config", RTS_ARG_TEXT, 0, RTS_SET(B) { r.config = a.text; r.config_set = true; return true; }, nullptr },
	{ "index", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(B) { r.index = a.n; return true; }, nullptr },
	{ "vlan", RTS_ARG_PAIR, 0xFFFF, RTS_SET(B) {
		r.outer = a.pair[0];
		r.inner = a.count > 1 ? a.pair[1] : 4095;
		return true;
	}, nullptr },
	{ "cfg-flags", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(B) { r.cfg = a.n; return true; }, nullptr },
	{ "max-macs", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(B) { r.max = a.n; return true; }, nullptr },
	{ "hold", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(B) { r.hold = a.n; return true; }, nullptr },
	{ "isid", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(B) { r.isid = a.n; return true; }, nullptr },
	{ "service", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(B) { r.service = a.n; return true; }, nullptr },
	{ "seq", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(B) { r.seq = (uint16_t)a.n; return true; }, nullptr },
	{ "items-only", RTS_ARG_NONE, 0, RTS_SET(B) { r.flags |= 1; return true; }, nullptr },
	{ "filters", RTS_ARG_TEXT, 0, RTS_SET(B) { return parse_list(a.text, 7, r.filters); }, nullptr },
	{ "item", RTS_ARG_TEXT, 0, RTS_SET(B) {
		const std::string &s = a.text;
		size_t c1 = s.find(':'), c2 = c1 == std::string::npos ? c1 : s.find(':', c1 + 1);
		std::string name = s.substr(0, c1);
		uint32_t type = 0, val = 0, mask = 0;
		bool known = false;
		for (const bd_item_name &n : BD_ITEMS)
			if (name == n.name) {
				type = n.type;
				known = true;
			}
		if (c1 == std::string::npos || !(known || parse_u32(name, 0xFFFFFFFFu, type)) ||
		    !parse_u32(s.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1), 0xFFFFFFFFu, val) ||
		    (c2 != std::string::npos && !parse_u32(s.substr(c2 + 1), 0xFFFF, mask)))
			return false;
		r.items.push_back({ type, val, mask });
		return true;
	}, nullptr },
	{ "flags", RTS_ARG_NUMBER, 0xFFFFFFFFu, RTS_SET(B) { r.flags = a.n; return true; }, nullptr },
	// a VXLAN domain: its identifier sets the configuration's VXLAN bit
	{ "vxlan-vni", RTS_ARG_NUMBER, 0x00FFFFFF, RTS_SET(B) {
		r.vni = a.n;
		r.cfg |= 0x1000;
		return true;
	}, nullptr },
	{ "vxlan-source", RTS_ARG_TEXT, 0, RTS_SET(B) {
		struct in_addr v;
		if (inet_pton(AF_INET, a.text.c_str(), &v) != 1)
			return false;
		r.vxlan_src.assign(reinterpret_cast<const uint8_t *>(&v), reinterpret_cast<const uint8_t *>(&v) + 4);
		return true;
	}, nullptr },
	{ "vxlan-port", RTS_ARG_NUMBER, 0xFFFF, RTS_SET(B) { r.vxlan_port = (uint16_t)a.n; return true; }, nullptr },
	{ "vxlan-encap-vlan", RTS_ARG_NUMBER, 0xFF, RTS_SET(B) { r.vxlan_encap_vlan = (uint8_t)a.n; return true; }, nullptr },
};

// bridge-domain OP [NAME] table N [config NAME] [index N] [vlan OUTER[,INNER]] [cfg-flags N] [max-macs N]
//   [hold N] [isid N] [service N] [seq N] [items-only] [filters A,...] [item NAME:VALUE[:MASK]]
//   [vxlan-vni N] [vxlan-source A.B.C.D] [vxlan-port N] [vxlan-encap-vlan N]
bool parse(const std::vector<std::string> &w, rts_request &q, std::string &err)
{
	B &r = rts_object<B>(q, rts_cmd_bd);
	if (!rts_parse_op(RTS_ALL_OPS, w[1], q, err))
		return false;
	return rts_parse_named(OPTIONS, w, q, r, r.name, 200, "bridge-domain", "bridge-domain", err);
}

bool build(const rts_request &q, rts_arena &a, void **member)
{
	const B &r = std::get<B>(q.obj);
	bool ok = true;
	auto *m = new_member<bd_msg_rec>(q, a, tlv_rtti_sizeof_bd_msg_0, member);
	if (m == nullptr)
		return false;
	m->bdm_index = (uint16_t)r.index;
	m->bdm_rtb_id = r.table;
	le16enc(m->bdm_vtag.vlan_ids, r.outer);
	le16enc(m->bdm_vtag.vlan_ids + 2, r.inner);
	m->bdm_seqno = r.seq;
	m->bdm_msg_flags = r.flags;
	m->bdm_config_flags = r.cfg;
	m->bdm_max_l2addr = r.max;
	m->bdm_l2addr_aux = r.hold;
	m->bdm_pbn_isid = r.isid;
	m->bdm_ownership_flags = 1;
	m->bdm_serviceid = r.service;
	m->bdm_vxlan_l3_rtt = 0xFFFF;
	m->bdm_vxlan_vnid = r.vni;
	m->bdm_vxlan_dest_udp_port = r.vxlan_port;
	m->bdm_vxlan_encap_vlan = r.vxlan_encap_vlan;
	if (!r.vxlan_src.empty()) {
		ok = fill_bytes(r.vxlan_src, m->bdm_vxlan_svtep_ip.addr, a);
		m->bdm_vxlan_svtep_ip.plen = 32;
	}
	if (ok && !r.name.empty())
		ok = fill_name(r.name, m->bdm_name, a);
	if (ok && r.config_set)
		ok = fill_name(r.config, m->bdm_config_name, a);
	const size_t n = r.items.size() + (r.filters.empty() ? 0 : 1);
	if (ok && n != 0) {
		auto *arr = static_cast<idl_ptr<rts_msg_info_rec> *>(a.alloc((uint32_t)(sizeof(idl_ptr<rts_msg_info_rec>) * n)));
		ok = arr != nullptr && m->bdm_hdr.info.ptr.set(arr);
		size_t at = 0;
		if (ok && !r.filters.empty()) {
			auto *it = a.make<rts_msg_info_rec>();
			ok = it != nullptr && arr[at++].set(it);
			if (ok) {
				it->sel = 0x08000001;
				bdtlv_filter_index_rec &fi = it->u.bdtlv_filter_index;
				uint32_t *w[7] = { &fi.bdf_filter_1, &fi.bdf_filter_2, &fi.bdf_filters[0], &fi.bdf_filters[1],
					&fi.bdf_filters[2], &fi.bdf_filters[3], &fi.bdf_filter_4 };
				for (size_t k = 0; k < r.filters.size() && k < 7; k++)
					*w[k] = r.filters[k];
			}
		}
		for (size_t k = 0; ok && k < r.items.size(); k++) {
			auto *it = a.make<rts_msg_info_rec>();
			ok = it != nullptr && arr[at++].set(it);
			if (!ok)
				break;
			const auto &x = r.items[k];
			it->sel = x[0];
			// the items' first word: a 32-bit value, or a 16-bit value and its mask
			bool wide = x[0] == 0x08000005 || x[0] == 0x08000007 || x[0] == 0x08000009 || x[0] == 0x0800000a;
			if (wide)
				it->u.bdtlv_max_l2addr.max_l2addr = x[1];
			else if (x[0] == 0x08000008)
				it->u.bdtlv_ownership_flags.ownership_flags = (uint8_t)x[1];
			else {
				it->u.bdtlv_config_flags.flags_value = (uint16_t)x[1];
				it->u.bdtlv_config_flags.flags_mask = (uint16_t)x[2];
			}
		}
		m->bdm_hdr.info.count = (uint32_t)at;
	}
	return ok;
}

void format(const void *member, const rts_hdr_rec *h, fields &f)
{
	auto *m = static_cast<const bd_msg_rec *>(member);
	f.pos("name", name_text(m->bdm_name));
	f.num("index", m->bdm_index);
	f.num("table", m->bdm_rtb_id);
	f.str("config", name_text(m->bdm_config_name));
	f.num("generation", m->bdm_gbl_generation);
	if (h != nullptr && h->op == RTM_DELETE)
		return;
	f.str("vlan", std::to_string(le16dec(m->bdm_vtag.vlan_ids)) + "," + std::to_string(le16dec(m->bdm_vtag.vlan_ids + 2)));
	f.hex("flags", m->bdm_msg_flags);
	f.hex("cfg-flags", m->bdm_config_flags);
	f.num("seq", m->bdm_seqno);
	f.num("max-macs", m->bdm_max_l2addr);
	f.hex("isid", m->bdm_pbn_isid);
	for (uint32_t i = 0; h != nullptr && h->info.ptr && i < h->info.count; i++) {
		const rts_msg_info_rec *it = h->info.ptr.get()[i].get();
		if (it == nullptr)
			continue;
		if (it->sel == 0x08000001) {
			std::string t;
			const bdtlv_filter_index_rec &fi = it->u.bdtlv_filter_index;
			const uint32_t w[7] = { fi.bdf_filter_1, fi.bdf_filter_2, fi.bdf_filters[0], fi.bdf_filters[1],
				fi.bdf_filters[2], fi.bdf_filters[3], fi.bdf_filter_4 };
			for (int k = 0; k < 7; k++)
				t += (k ? "," : "") + std::to_string(w[k]);
			f.str("filters", t);
		}
		for (const bd_item_name &n : BD_ITEMS)
			if (n.type == it->sel && n.mask)
				f.str(n.name, std::to_string(it->u.bdtlv_config_flags.flags_value) + ":" +
					std::to_string(it->u.bdtlv_config_flags.flags_mask));
		for (const bd_item_name &n : BD_ITEMS)
			if (n.type == it->sel && !n.mask)
				f.num(n.name, it->sel == 0x08000005 || it->sel == 0x08000007 || it->sel == 0x08000009 ||
					    it->sel == 0x0800000a
					? it->u.bdtlv_max_l2addr.max_l2addr
					: it->u.bdtlv_shared_vlan_id.vlan_id);
	}
	f.hex("vlan-token", m->bdm_vlan_token);
	f.hex("vxlan-token", m->bdm_vxlan_token);
	f.hex("ifbd-vxlan-token", m->bdm_vxlan_ifbd_token);
	f.hex("mc-token", m->bdm_mc_token);
	// the rest of the record, as the kernel or a daemon filled it
	f.hex("opaque64", m->bdm_opaque64);
	f.num("irb-ifl", m->bdm_irb_ifl.value);
	f.hex("state", m->bdm_state);
	f.num("hold", m->bdm_l2addr_aux);
	f.hex("re-token", m->bdm_re_token);
	f.hex("mlp-token", m->bdm_mlp_token);
	f.num("ownership", m->bdm_ownership_flags);
	f.num("rgid", m->bdm_rgid);
	f.num("service", m->bdm_serviceid);
	f.hex("vxlan-vni", m->bdm_vxlan_vnid);
	auto addr = [&](const char *k, const prefix_rec &p) {
		if (p.addr.ptr && p.addr.len)
			f.str(k, prefix_text(p.addr.len == 16 ? SYS_AF_INET6 : SYS_AF_INET, p));
	};
	addr("vxlan-group", m->bdm_vxlan_mc_group_ip);
	f.num("vxlan-l3-table", m->bdm_vxlan_l3_rtt);
	addr("vxlan-source", m->bdm_vxlan_svtep_ip);
	f.num("vxlan-encap-vlan", m->bdm_vxlan_encap_vlan);
	f.num("vxlan-decap-vlan", m->bdm_vxlan_decap_accept_vlan);
	f.num("vxlan-aging", m->bdm_vxlan_aging_timer);
	f.num("vxlan-port", m->bdm_vxlan_dest_udp_port);
}

} // namespace

const rts_command rts_cmd_bd = { "bridge-domain", RTS_TYPE_BD, 98, parse, build, format };
