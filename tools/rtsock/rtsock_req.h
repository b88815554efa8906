#ifndef _TOOLS_RTSOCK_RTSOCK_REQ_H_
#define _TOOLS_RTSOCK_RTSOCK_REQ_H_

// A request's own part, one record per object: what its command words
// named. Zero means "not given" unless a field says otherwise.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

// An address or prefix: the bytes in network order, the length in bits.
// The longest route key a request names: past a bridge domain's IPv6
// multicast key (domain, 1, 0, group and source: 38 bytes), so that a
// longer one can be sent too.
inline constexpr uint32_t RTS_KEY_MAX = 40;
struct rts_addr {
	uint8_t af = 0;
	uint8_t bytes[RTS_KEY_MAX] = {};
	uint16_t plen = 0;
	bool set = false;
};

// {unit, next-hop index} pairs: a service's members, a re-expansion.
struct rts_unit_nh {
	uint32_t ifl, nh;
};

struct rts_device_req {
	std::string device;
	uint32_t devidx = 0;
	uint32_t dev_flags = 0;      // the device flags asked for
	bool pointchange = false;    // change: the items alone, through the device's hook
	// A point change's changed-field mask (0x20: the SNMP id), the SNMP id
	// and the header's sender id (the SNMP daemon is 7).
	uint32_t pc_fields = 0, snmp_id = 0, sender = 0;
	// The media record: sent with an add, or when one of its fields is given.
	bool media = false;
	uint8_t media_type = 0, link = 0;
	uint8_t encaps = 0;          // 0: none given
	uint16_t porttype = 0;       // 29: an aggregated-Ethernet bundle
	uint16_t queues = 0;         // 0: no queue configuration
	uint16_t queue_flags = 0;    // the queue blocks the engines count
	uint16_t parent = 0;         // the related device's index, 0 none
	uint32_t mtu = 0;
	uint64_t speed = 0;          // bits per second, 0: none given
	uint16_t linkflags = 0;
	uint32_t hold_up = 0, hold_down = 0;
	uint8_t fpc_slot = 0, pic_slot = 0;   // the card slot (255: a pseudo device)
	uint8_t pfe = 0;                      // a stack port's forwarding engine
	// A bundle's minimum links and bandwidth and card-association byte.
	uint8_t min_links = 0, card_assoc = 0;
	uint64_t min_bandwidth = 0;
	bool lladdr_set = false;     // the station address
	uint8_t lladdr[6] = {};
	// The alternate-address block's bytes after its link-level header.
	bool altaddr_set = false;
	std::vector<uint8_t> altaddr;
	// A bundle's options item (70): link protection on, its backup
	// treatment, its two subgroups' names and types.
	bool lp_set = false;
	uint8_t lp_protect = 0, lp_backup = 0;
	std::string lp_subgroup, lp_subgroup2;
	uint8_t lp_type = 0, lp_type2 = 0;
	// Link protection's switch (1) or revert (2) (item 138).
	bool lp_cmd_set = false;
	uint8_t lp_cmd = 0;
	// Source-address filters (info item 37).
	bool safilter_set = false;
	std::vector<std::vector<uint8_t>> safilter;
	int container_mode = -1;     // info item 0x0da, -1 none
	// A redundancy group's item (322): its configuration or a switch command.
	struct group_member {
		std::string name;
		uint8_t role = 0, flag = 0, extra = 0;
	};
	bool group_set = false;
	uint8_t group_fpc_member = 0, group_mode = 0;
	std::string group_name;
	std::vector<group_member> group_members;
	bool group_switch = false;
	std::string group_protect;
	uint8_t group_word = 0;
	bool dcbx_set = false;       // info item 0x13a: an Ethernet port's DCBX value
	uint32_t dcbx = 0;
	// A shared uplink: the role (1 owner) and uplink value (item 237).
	bool uplink_set = false;
	uint32_t uplink_owner = 0, uplink_value = 0;
	// Filters applied (kind, filter index); set with none: the empty
	// list, which removes them all.
	bool filter_apply_set = false;
	std::vector<std::pair<uint32_t, uint32_t>> filter_apply;
	// Requests a daemon must not send, for tests of the kernel's answers:
	// the name without its terminating zero, the filter item under
	// another type.
	bool name_unterminated = false;
	uint32_t item_type = 0;
	// An Ethernet port's option list (item 32): attribute, value pairs.
	bool opts_set = false;
	std::vector<std::pair<uint16_t, uint16_t>> opts;
	uint32_t opts_sel = 0x020;   // an Ethernet port's options; 0x003 a device's IF opcodes
	std::vector<uint8_t> tlvs;   // raw configuration TLVs, as the raw-block item
	int bfd_state = -1;          // a member port's micro-BFD state (item 367), -1 none
	bool picset_set = false;     // a port's PIC-set words (item 277)
	uint32_t picset[2] = {};
	std::vector<uint8_t> pm_inst; // a port's PM instance block (item 304), 65 bytes
	// The location block's port, channel and card id (a service card's
	// devices name theirs).
	uint16_t port = 0, channel = 0, pic_id = 0;
	// A service-card device's items: its option opcodes (91), password
	// (92, its length given apart for tests), options by field id (93),
	// unit index (94) and redundancy byte (138).
	std::vector<std::pair<uint16_t, uint16_t>> ms_opcodes;
	bool password_set = false;
	std::string password;
	int64_t password_len = -1;
	std::vector<std::pair<uint32_t, uint32_t>> ms_options;
	bool ms_options_set = false;
	int64_t ms_unit = -1;
	int redundancy = -1;
	// A port's VLAN autoconfiguration profiles (item 215), single-VLAN
	// ones first as the block keeps them; set with none: a cleared block.
	struct autoconf_profile {
		bool stacked = false;
		uint8_t flags = 0;
		std::vector<std::array<uint16_t, 4>> ranges;   // low, high (and the inner pair)
	};
	bool autoconf_set = false;
	std::vector<autoconf_profile> autoconf;
};

// A stacked unit's member units (item 0x12a).
struct rts_ae_link {
	std::string dev;
	uint32_t unit;
	uint16_t weight;
};

struct rts_unit_req {
	std::string device;
	uint32_t unit = 0;
	uint32_t ifl_index = 0;
	uint32_t flags = 0;
	bool pointchange = false;
	uint32_t pc_fields = 0, snmp_id = 0, sender = 0;   // as a device's
	// VLAN tags: ids and tag protocols outer first; the tag count is the
	// number of ids unless given.
	bool vlan_set = false;
	uint16_t vids[2] = {}, tpids[2] = {}, native_vid = 0, tag_count = 0;
	bool tag_count_set = false;
	std::vector<uint8_t> dlci;       // a Frame Relay unit's DLCI address bytes
	// An ATM unit's address bytes: the VPCI (4 bytes, VPI.VCI) and the
	// circuit's information bytes after it.
	std::vector<uint8_t> atm_addr;
	std::vector<uint8_t> tunnel;     // a tunnel unit's address, whole (its first byte its length)
	bool unit_encaps_set = false;
	uint8_t unit_encaps = 0;
	bool unit_linktype_set = false;   // the unit type (link-protocol byte)
	uint8_t unit_linktype = 0;
	// A tunnel unit's parameter block: its MTU and option word (bit 15
	// says bit 0, decapsulation, is given).
	bool unit_params_set = false;
	uint32_t unit_mtu = 0;
	uint16_t unit_opts = 0;
	// A loopback unit's second option word and a unit's rate (bit/s).
	uint32_t options = 0;
	uint64_t rate = 0;
	// Configuration TLVs, sent as the request's raw block (each a
	// little-endian type and length, then the value, padded to 4 bytes).
	std::vector<uint8_t> tlvs;
	// ACI VLAN options (the dynamic profile), advisory speeds, the
	// link-down reason, the stacked members: each its own info item.
	bool aci_vlan_set = false;
	std::string aci_vlan;
	bool advisory_set = false;
	uint32_t advisory_up = 0, advisory_down = 0;
	int proxy_arp = -1, arp_response = -1;   // -1: no item
	// The PPP daemon's state records (item 147): selector and two values
	// each, in order.
	struct ppp_entry {
		uint32_t sel, a, b;
	};
	std::vector<ppp_entry> ppp;
	// The colour pair of a point change (item 306).
	bool color_set = false;
	uint32_t color_type = 0, color = 0;
	// PPPoE underlying-unit options (item 285): the three texts, then
	// duplicate protection, maximum sessions and VSA ignore.
	bool pppoe_uifl_set = false;
	std::string uifl_profile, uifl_ac_name, uifl_attr3;
	uint32_t uifl_dupl = 0, uifl_max_sessions = 0, uifl_vsa_ignore = 0;
	// A PPPoE session unit: its underlying unit (item 132) and the
	// session the PPPoE module reports (item 134).
	bool pppoe_opts_set = false;
	std::string pppoe_udev;
	uint32_t pppoe_uunit = 0;
	bool pppoe_info_set = false;
	uint32_t pppoe_kind = 0, pppoe_sid = 0, pppoe_mru = 0, pppoe_idle = 0, pppoe_word = 0, pppoe_est = 0,
		 pppoe_active = 0;
	uint8_t pppoe_mac[6] = {};
	// A demux unit's underlying unit, source-prefix modes and prefixes
	// (item 210).
	bool demux_set = false;
	std::string demux_udev;
	uint32_t demux_uunit = 0, demux_mode4 = 0, demux_mode6 = 0;
	std::vector<rts_addr> demux_prefixes;
	bool down_reason_set = false;
	uint16_t down_reason = 0;
	bool ae_links_set = false;
	std::vector<rts_ae_link> ae_links;
	// A shared uplink: the peer unit and owner name (item 238), the
	// transmit tunnel token (item 239: valid, next hop, engine), the
	// status from the device's owner (item 240) and service number.
	bool uplink_params_set = false;
	std::string uplink_peer, uplink_owner_name;
	uint32_t uplink_peer_unit = 0;
	bool uplink_token_set = false;
	uint32_t uplink_token_valid = 0, uplink_token_nh = 0, uplink_token_pfe = 0;
	// xt units: the peer (item 257) and the transmit token (258); ut units'
	// token status (242).
	bool xt_peer_set = false, xt_token_set = false, ut_token_set = false;
	std::string xt_peer, xt_peer_qvx;
	uint32_t xt_peer_unit = 0, xt_peer_qvx_id = 0;
	uint32_t xt_token_valid = 0, xt_token = 0, xt_token_aux = 0;
	uint32_t ut_token_flags = 0;
	bool uplink_status_set = false;
	uint32_t uplink_status = 0;
	bool uplink_servno_set = false;
	uint32_t uplink_servno = 0;
	bool vtep_set = false;           // a VXLAN endpoint unit's options (item 384)
	uint32_t vtep_ip = 0, vtep_l2_rtt = 0, vtep_l3_rtt = 0, vtep_src = 0, vtep_flags = 0, vtep_ifl_idx = 0;
	// A unit's Ethernet segment (item 389) and its designated-forwarder
	// record (390): the 10-byte identifier, then the byte, two bytes and
	// word that follow it.
	bool esi_set = false, esi_df_set = false;
	uint8_t esi[10] = {}, esi_df[10] = {};
	uint32_t esi_mode = 0, esi_df_mode = 0, esi_df_role = 0, esi_df_label = 0;
	bool lt_peer_set = false;        // a logical tunnel unit's peer unit
	uint32_t lt_peer = 0;
	bool keepalive_set = false;      // a GRE unit's keepalive flags (item 299)
	uint32_t keepalive = 0;
	bool tos_copy_set = false;       // a GRE unit's TOS copy setting (item 189)
	uint32_t tos_copy = 0;
	bool tunnel_options_set = false; // a GRE or IP-IP unit's tunnel options (item 176)
	uint32_t tunnel_options = 0;
	// Storm control: broadcast and unknown-unicast levels, flags.
	bool storm_set = false;
	uint32_t storm_br = 0, storm_unk = 0, storm_flags = 0;
	// Multichassis peer addresses (item 339): {operation, MAC}.
	std::vector<std::pair<uint32_t, std::array<uint8_t, 6>>> peer_macs;
	bool filter_apply_set = false;
	std::vector<std::pair<uint32_t, uint32_t>> filter_apply;
};

struct rts_family_req {
	std::string device;
	uint32_t unit = 0;
	uint32_t mtu = 0, flags = 0, flags_hi = 0;   // the 64-bit flag word's two halves
	uint16_t table = 0;
	bool pointchange = false;
	// An unnumbered family's donor unit (0 none), the donor's address it
	// names, and whether ARP answers for any local address.
	uint32_t donor = 0;
	rts_addr donor_addr;
	bool arp_any_set = false;
	uint32_t arp_any = 0;
	// A VPLS family's settings (item TYPE=VALUE), in order.
	std::vector<std::pair<uint32_t, uint32_t>> fam_items;
	// The PPP daemon's family records (item 147): selector and two values
	// each, in order.
	std::vector<rts_unit_req::ppp_entry> ppp;
	// The family's option values (filter CODE=VALUE), in order.
	std::vector<std::pair<uint32_t, uint32_t>> filters;
	// A bridge family's switching options (item 247): selector and two words each.
	bool esw_set = false;
	std::vector<std::array<uint32_t, 3>> esw_options;
	// A VPLS family's pseudowire entries: unit, circuit id, remote and
	// local address (network-order images), the two attachment states,
	// the operational state and the action.
	std::vector<std::array<uint32_t, 8>> pw_entries;
	std::string bundle;              // the bundle unit ("ae0.0") a member family joins
	std::string mlbundle;            // the multilink bundle unit a link family names
	int mlrecord = -1;               // the multilink record's length byte, -1 its own
	uint8_t lp_role = 0;             // its link-protection role: 1 primary, 2 backup
	std::string lp_subgroup;         // its link-protection subgroup and weight there
	uint16_t lp_weight = 0;
	// A translational cross-connect's link-level record: the neighbour
	// and proxy addresses (network order) and the neighbour MAC (zero:
	// the kernel learns it).
	bool tcc_set = false;
	uint32_t tcc_neighbour = 0, tcc_proxy = 0;
	uint8_t tcc_mac[6] = {};
	// The filter-apply blob: the kernel filter indexes of its two lists.
	bool apply_set = false;
	std::vector<uint32_t> apply_in, apply_out;
};

struct rts_address_req {
	std::string device;
	uint32_t unit = 0;
	uint32_t flags = 0;
	rts_addr local, dest, bcast;
	// An IPv6 address's collision count item, an address's VRRP state.
	bool collision_set = false, vrrp_set = false;
	uint32_t collision = 0, vrrp_state = 0, vrrp_group = 0;
	// A virtual router's own MAC.
	bool lladdr_set = false;
	uint8_t lladdr[6] = {};
};

// A unit's interface destination and its state (1 down).
struct rts_destination_req {
	std::string device;
	uint32_t unit = 0;
	uint32_t state = 0;
	rts_addr dest;
};

// An ATM path: its VPI, shaping (sustained rate, 0 none), OAM settings;
// a circuit of a unit: its key (VPI in bits 16-27, VCI below; all ones:
// none, a walk's start). The reply's content: 0 with the counters.
struct rts_atm_req {
	std::string device;
	uint32_t unit = 0;
	uint32_t flags = 0;
	uint16_t vpi = 0;
	uint32_t vp_sustain = 0;
	bool vp_oam = false;
	uint16_t vp_oam_period = 0;
	uint8_t vp_oam_up = 0, vp_oam_down = 0;
	uint32_t vpci = 0xFFFFFFFFu;
	uint8_t query = 1;
};

struct rts_nexthop_req {
	uint32_t nh_index = 0;
	uint32_t ifl_index = 0;
	uint16_t table = 0;
	rts_addr gateway;
	// A neighbour's local address (the interface-address item) and the
	// link-layer rewrite.
	rts_addr ifaddr;
	std::vector<uint8_t> rewrite;
	uint16_t req_flags = 0;          // 0x40: a bridge next hop tags
	uint32_t kflags = 0, uflags = 0;
	// Unilist and sample members in order, with a unilist's weight and
	// member flags each; the next-hop flags item of a unilist.
	std::vector<uint32_t> members;
	std::vector<uint16_t> weights;
	std::vector<uint8_t> member_flags;
	bool nh_flags_set = false;
	uint8_t nh_flags = 0;
	// Localized table next hops: the engine, aggregated device and bridge
	// domain items {type, value}.
	std::vector<std::pair<uint32_t, uint32_t>> nh_items;
	// Indirect next hops: the kind of the forwarding next hop and the one
	// named by index; a multicast composite beneath: its function.
	uint8_t fwd_type = 0;
	uint32_t fwd_nh = 0;
	uint16_t func = 0;
	bool func_set = false;
	// Interface-list and multicast next hops: their units.
	std::vector<uint32_t> ifls;
	// Indexed next hops: {class id, next-hop index, weight} elements and
	// their mode.
	struct class_element {
		uint32_t class_id, nh, weight;
	};
	std::vector<class_element> classes;
	uint16_t mode = 0;
	// Sample and service next hops: the name (a sample's sent in 4-byte
	// words) and, for tests of the kernel's answers, a length word for
	// every element other than the record's own; a service's members,
	// type and cookie.
	std::string sample_name;
	uint16_t elem_len = 0;
	std::vector<rts_unit_nh> service_members;
	uint8_t service_type = 0;
	uint32_t cookie = 0;
	// li next hops: the value, and the encapsulation of a LIMD one; an le
	// next hop's address (the value is li_value).
	uint32_t li_value = 0;
	bool limd_set = false;
	rts_addr limd_src, limd_dst;
	uint16_t limd_sport = 0, limd_dport = 0;
	uint8_t limd_ttl = 0, limd_flags = 0;
	bool le_set = false;
	rts_addr le_addr;
	// or a MAC: a backbone next hop's destination
	bool le_mac_set = false;
	uint8_t le_mac[6] = {};
};

// Composite next hops: the members in order, the function, and what a
// master hands a backup (its token list: forwarding nh, token, member;
// its make-before-break list bytes).
struct rts_composite_req {
	uint32_t nh_index = 0;
	uint32_t ifl_index = 0;
	uint16_t table = 0;
	uint16_t func = 0;
	bool func_set = false;
	std::vector<uint32_t> members;
	std::vector<std::array<uint32_t, 3>> comp_tokens;
	std::vector<uint8_t> pfe_list;
	bool vxlan_set = false;
	uint32_t vxlan[6] = {};   // table, source, destination, fourth word, remote VTEP unit, halfword
	bool vxlan_lb_set = false;
	uint32_t vxlan_lb[3] = {};   // first, second, index
	std::vector<uint8_t> vxlan_lb_bytes;
	bool tag_set = false;
	uint8_t tag_op = 0;
	std::vector<uint32_t> tag_labels;
	bool label_space_set = false;
	uint64_t label_space = 0;
};

struct rts_route_req {
	rts_addr dest, gateway, ifaddr;
	uint16_t table = 0;
	uint32_t flags = 0;
	uint8_t rt_type = 0;
	uint32_t rt_owner = 0;           // the owner word (a unit's routes: its ifl index)
	uint32_t nh_index = 0;
	uint32_t iflist_nh = 0;          // the interface-list next hop
	uint32_t third_nh = 0;           // the third (forwarding) next hop
	bool reexpand_set = false;       // selector 12 with these unit, next-hop pairs
	std::vector<rts_unit_nh> reexpand;
	// A neighbour's route: its unit, its MAC as the gateway (or a Frame
	// Relay peer's DLCI bytes), its next-hop request flags.
	uint32_t ifl_index = 0;
	bool lladdr_set = false;
	uint8_t lladdr[6] = {};
	bool snpa_set = false;       // an ISO neighbour's link-level address (family 13)
	std::vector<uint8_t> dlci;
	uint16_t nh_flags = 0;
	// The bytes of field 29 (a TLV, or a raw block of kind rt_data_kind)
	// behind route data kind 9.
	bool rt_data_set = false;
	uint16_t rt_data_kind = 0;
	// Without data: the kind of data a read names (the kernel finds a
	// route that keeps data by its kind, field 10).
	uint8_t rt_data_key = 0;
	std::vector<uint8_t> rt_data;
	// Class of service: the selector, the index asked for (0 any) and the
	// rewrite codes (kind, position, code).
	bool cos_set = false;
	uint16_t cos_selector = 0, cos_index = 0;
	std::vector<std::array<uint32_t, 3>> cos_rewrites;
	// The label request: the operation (1 to 13) and its labels,
	// innermost first, each with its TTL action.
	bool tag_set = false;
	uint8_t tag_op = 0;
	uint32_t tag_mtu = 0;
	std::vector<std::array<uint32_t, 2>> tag_labels;
	// The OAM session it names: by id, by key id.
	bool oam_sid_set = false, oam_key_set = false;
	uint32_t oam_sid = 0;
	std::string oam_key;
};

// Spanning-tree indexes: the interface and instance (0xFFFF the
// port-wide record), the state (255 no change), action, epochs, blocking
// sequence, topology-change tag (0xFFFFFF0A none), and the instance length
// to send when it is to differ from the rule's.
struct rts_stp_req {
	uint32_t index = 0;
	std::string name;
	uint16_t instance = 0xFFFF;
	uint8_t is_ifl = 0, state = 255, action = 0, epoch = 0, latest = 0, from = 0;
	uint8_t hw_off = 0, seq = 0, or_equal = 0;
	uint32_t tag = 0xFFFFFF0Au, fd = 0;
	bool inst_len_set = false;
	uint16_t inst_len = 0;
};

// VLANs: the name, tag, flag words (as many as given), MAC ageing time,
// layer-3 unit, spanning-tree instance, filters, resolve next hop, a
// secondary's primary, the exact-match switch of a get by name and a
// change's mask; the relayed strings (data1 to data4), lists (list1,
// list2) and bytes (opt1, opt2) the kernel keeps for the engines.
struct rts_vlan_req {
	uint32_t index = 0;
	uint16_t table = 0;
	std::string name;
	uint16_t tag = 0, msti = 0, primary = 0;
	std::vector<uint32_t> flags;
	uint32_t aging = 0, l3 = 0, in = 0, out = 0, nh = 0, exact = 0, mask = 0;
	std::vector<uint8_t> data[4];
	std::vector<uint32_t> list[2];
	uint8_t opt[2] = {};
};

// Route tables: the name, id (0xFFFF: the kernel's choice, or by name),
// family, kind and flags (0x1 a VPLS instance without a default bridge
// domain).
struct rts_table_req {
	std::string name;
	uint16_t id = 0xFFFF;
	uint8_t af = 2, kind = 4;
	bool options_set = false;
	uint32_t options = 0;
};

// Mesh groups: the name, index (0xFFFF: the kernel's choice, or by name),
// the instance's family and table, configuration word and flags.
struct rts_mesh_group_req {
	std::string name;
	uint16_t index = 0xFFFF;
	uint16_t table = 0;
	uint8_t af = 50;
	uint32_t config = 0, flags = 0;
};

// Bridge domains: the name, configuration name, index (0x8000 none),
// instance table, tags, flags, configuration flags, limits and service
// ids, and the information items: filters (seven), and {info type,
// value, mask} of the others.
struct rts_bd_req {
	std::string name, config;
	bool config_set = false;
	uint32_t index = 0x8000;
	uint16_t table = 0xFFFF;
	uint16_t outer = 4095, inner = 4095, seq = 0;
	uint32_t flags = 0, cfg = 0, max = 0, hold = 0, isid = 0x00FFFFFF, service = 0;
	std::vector<uint32_t> filters;
	std::vector<std::array<uint32_t, 3>> items;
	// VXLAN: identifier, source address, port, the tag inside
	uint32_t vni = 0;
	std::vector<uint8_t> vxlan_src;
	uint16_t vxlan_port = 0;
	uint8_t vxlan_encap_vlan = 0;
};

// Bindings: the key (unit, bridge domain, kind, ISID), the port's VLAN
// id, the option flags and their mask, the options set and cleared with
// their values, and the master's generation.
struct rts_binding_req {
	uint32_t ifl = 0;
	uint16_t bd = 0x8000, vlan = 0, set = 0, clear = 0, stp = 0xFFFF, seq = 0;
	uint16_t pbn = 0x8000;
	uint8_t kind = 1;
	uint32_t isid = 0, max_learn = 0, fmask = 0, fvalues = 0, gen = 0, param_c = 0;
	uint8_t bda[6] = {};
};

// Fabric multicast groups: the index, flags and member devices in order.
struct rts_fabric_group_req {
	uint32_t index = 0;
	uint32_t flags = 0;
	std::vector<uint32_t> devices;
};

// Firewall filters: the index, the program (a compiled image read from a
// file), the chunk size it goes in (0: whole), and the message's size and
// offset fields as given (by default the image's size and 0).
struct rts_dfw_req {
	uint32_t index = 0;
	std::vector<uint8_t> image;
	uint32_t chunk = 0;
	uint32_t size = 0;
	bool size_set = false;
	uint32_t offset = 0;
	bool whole = false;
};

// Interface cards: the slot (FPC slot x 4 + PIC number), the type id,
// flags, request flags, and the state and other-options items (-1:
// none), the card's kind, the new-kind item (-1: none), the services-flag
// item and the multiservices options (13 fields: empty for none).
struct rts_card_req {
	uint32_t index = 0;
	uint32_t type = 0, flags = 0, req_flags = 0, mode = 0;
	int state = -1, options = -1, new_mode = -1;
	bool svc_flag = false;
	std::vector<uint32_t> ms_options;
};

// The kernel-synchronisation state: flags, sequence number and
// commit-proposal cookie.
struct rts_ksync_req {
	uint32_t flags = 0, seqno = 0;
	uint64_t cookie = 0;
};

// Analyzers: the name, index, flags, change mask, values, input unit
// lists, output next hop, unit and VLAN, the VLAN lists.
struct rts_analyzer_req {
	uint32_t index = 0;
	std::string name;
	uint32_t flags = 0, change = 0, v16 = 0, v8 = 0, v120 = 0;
	uint32_t out_nh = 0, out_ifl = 0, out_vlan = 0;
	std::vector<uint32_t> ingress, egress, vlans1, vlans2;
};

// Notify messages: the kind, the {next hop, value} pairs (SIDs or
// version ids), the OAM entries' keys (one per pair), the opaque block's
// word and bytes; the count when it is to differ from the entries', for
// tests of the kernel's answers.
struct rts_notify_req {
	uint32_t kind = 0;
	std::vector<std::pair<uint32_t, uint32_t>> pairs;
	std::vector<std::string> keys;
	uint32_t word = 0;
	std::vector<uint8_t> bytes;
	bool count_set = false;
	uint32_t count = 0;
};

// Name tables: the kind, the table's name (empty: none), its id (0 on an
// add: the kernel's choice) and its data.
struct rts_nametable_req {
	uint8_t kind = 0;
	std::string name;
	uint16_t id = 0;
	std::vector<uint8_t> data;
};

// DDoS protection: the sub-request, its flags, scope and record count,
// the ids it names, and a policer's or the global control's settings
// (each with its two-bit operation).
// Queue statistics: a fabric-queue cell (a, b, pfe) or a VOQ report (a
// the source FPC, b the port).
struct rts_cos_qstats_req {
	uint8_t a = 0, pfe = 0;
	uint32_t b = 0;
	uint16_t cflags = 0, relay_id = 0;
};

struct rts_ddos_req {
	uint8_t req_type = 0, flags = 0, scope = 0, max_count = 0;
	std::vector<std::pair<uint16_t, uint16_t>> ids;   // {id, instance}
	uint64_t ops = 0;
	uint8_t priority = 0;
	uint32_t pflags = 0, rate = 0, burst = 0, recover = 0;
	struct fpc {
		uint16_t slot;
		uint32_t ops, flags;
		uint16_t scale[4];
	};
	std::vector<fpc> fpcs;
	uint32_t ctrl_flags = 0, value1 = 0, value2 = 0;
};

// Configuration blobs: major and minor type, key, kernel id, flags, data,
// version, dependencies {type, flags, major, minor, key} and peer entries
// {kind, choice, value or mask}.
struct rts_gencfg_req {
	struct dep {
		uint8_t type, flags;
		uint16_t major, minor;
		std::vector<uint8_t> key;
	};
	struct peer {
		uint8_t kind;
		uint32_t choice;
		uint32_t words[4];
	};
	uint16_t major = 0, minor = 0, version = 0;
	uint32_t flags = 0, id = 0;
	std::vector<uint8_t> key, data;
	std::vector<dep> deps;
	std::vector<peer> peers;
};

// Sampling instances: instance, class and protocol, the rates, the next
// hop, the instance name, the unit and VLAN lists and the ERSPAN pair.
struct rts_sample_req {
	uint16_t inst = 0, cls = 0;
	uint8_t proto = 0, run_len = 0;
	uint16_t rate = 0, pps = 0;
	uint32_t nh = 0, clip = 0, erspan_dest = 0, erspan_src = 0;
	std::string name;
	std::vector<uint32_t> in_units, out_units;
	std::vector<uint16_t> in_vlans, out_vlans;
};

#endif
