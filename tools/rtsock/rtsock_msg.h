#ifndef _TOOLS_RTSOCK_RTSOCK_MSG_H_
#define _TOOLS_RTSOCK_RTSOCK_MSG_H_

// The messages of build/tools/rtsock, apart from the bridge: command words
// to a request, a request to the encoded envelope a daemon writes, and an
// envelope read from the socket to readable text or JSON. The records are
// the kernel's own generated ones (gen/schema), built in an rts_arena.
#include <cstdint>
#include <string>
#include <array>
#include <vector>

#include "sys/sys/abi/sysabi.h"
#include "tools/rtsock/rtsock_arena.h"

// Message types (RTS_TYPE_*), operations (RTM_*) and families (SYS_AF_*)
// are the system's (sysabi); the tool's generic envelope, read or written
// whole, has type 0, which names no message of the kernel's.
inline constexpr uint8_t RTS_T_BASE = 0;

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

// One request, as the command line gave it. Zero means "not given".
struct rts_request {
	uint8_t type = 0;            // RTS_TYPE_*, or RTS_T_BASE
	uint8_t op = 0;              // RTM_*
	std::string device;          // device name
	uint32_t devidx = 0;
	uint32_t unit = 0;
	uint32_t ifl_index = 0;
	uint32_t flags = 0;
	bool media = false;          // a media record goes with the device
	uint8_t media_type = 0, link = 0;
	uint16_t porttype = 0;   // the device's port type (29: an aggregated-Ethernet bundle)
	uint16_t queues = 0;     // the device's queue count (0: no queue configuration)
	uint32_t dev_flags = 0;  // the device flags asked for
	uint64_t speed = 0;      // the device's speed in bits per second, 0: none given
	uint16_t linkflags = 0;  // the media record's link flags
	uint32_t hold_up = 0, hold_down = 0;
	// A bundle's minimum links and bandwidth and card-association byte.
	uint8_t min_links = 0, card_assoc = 0;
	uint64_t min_bandwidth = 0;
	// A bundle's options item (70): link protection on, its first
	// subgroup's name.
	bool lp_set = false;
	uint8_t lp_protect = 0;
	std::string lp_subgroup;
	uint8_t fpc_slot = 0;    // the device's card slot (255: a pseudo device)
	uint8_t pic_slot = 0;
	uint8_t encaps = 0;          // a device's encapsulation, 0: none given
	bool lladdr_set = false;     // the device's station address
	uint8_t lladdr[6] = {};
	// A unit's VLAN tags: ids and tag protocols outer first; the tag count is
	// the number of ids unless given.
	bool vlan_set = false;
	uint16_t vids[2] = {}, tpids[2] = {}, native_vid = 0, tag_count = 0;
	bool tag_count_set = false;
	// A Frame Relay unit's DLCI address bytes (2 to 4) and encapsulation.
	std::vector<uint8_t> dlci;
	// An ATM unit's address bytes: the VPCI (4 bytes, VPI.VCI) and the
	// circuit's information bytes after it.
	std::vector<uint8_t> atm_addr;
	// A tunnel unit's tunnel address, whole (its first byte its length).
	std::vector<uint8_t> tunnel;
	bool unit_encaps_set = false;
	uint8_t unit_encaps = 0;
	// A tunnel unit's parameter block: its MTU and option word (bit 15
	// says bit 0, decapsulation, is given).
	bool unit_params_set = false;
	uint32_t unit_mtu = 0;
	uint16_t unit_opts = 0;
	uint8_t af = 0;
	uint32_t mtu = 0;
	// An unnumbered family's donor unit (0 none), the donor's address it
	// names, and whether ARP answers for any local address.
	uint32_t donor = 0;
	rts_addr donor_addr;
	bool arp_any_set = false;
	uint32_t arp_any = 0;
	// A VPLS family's settings (item TYPE=VALUE), in order.
	std::vector<std::pair<uint32_t, uint32_t>> fam_items;
	// A bridge family's switching options (item 247): selector and two words each.
	std::vector<std::array<uint32_t, 3>> esw_options;
	bool esw_set = false;
	// A VPLS family's pseudowire entries (pw ...): unit, circuit id, remote
	// and local address (network-order images), the two attachment states,
	// the operational state and the action.
	std::vector<std::array<uint32_t, 8>> pw_entries;
	bool pointchange = false;        // change: the items alone, through the device's hook
	// Filters applied to a device or unit (kind, filter index); set with
	// none: the empty list, which removes them all.
	bool filter_apply_set = false;
	std::vector<std::pair<uint32_t, uint32_t>> filter_apply;
	// An IPv6 address's collision count item, an address's VRRP state.
	bool collision_set = false, vrrp_set = false;
	uint32_t collision = 0, vrrp_state = 0, vrrp_group = 0;
	// A unit's storm control: broadcast and unknown-unicast levels, flags.
	bool storm_set = false;
	uint32_t storm_br = 0, storm_unk = 0, storm_flags = 0;
	// The bundle unit ("ae0.0") a member family joins.
	std::string bundle;
	// The OAM session a route names: by id, by key id.
	// A route's class-of-service data: its selector, the index asked for
	// (0 any) and its rewrite codes (kind, position, code).
	// A route's label request: the operation (1 to 13) and its labels,
	// innermost first, each with its TTL action.
	bool tag_set = false;
	uint8_t tag_op = 0;
	uint32_t tag_mtu = 0;
	std::vector<std::array<uint32_t, 2>> tag_labels;
	bool cos_set = false;
	uint16_t cos_selector = 0, cos_index = 0;
	std::vector<std::array<uint32_t, 3>> cos_rewrites;
	bool oam_sid_set = false, oam_key_set = false;
	uint32_t oam_sid = 0;
	std::string oam_key;
	uint16_t table = 0;
	rts_addr local, dest, bcast, gateway;
	// A neighbour's local address (the interface-address item of a
	// next-hop or route request) and a next hop's link-layer rewrite.
	rts_addr ifaddr;
	std::vector<uint8_t> rewrite;
	// A route's data: the bytes of field 29 (a TLV, or a raw block of
	// kind rt_data_kind) behind route data kind 9.
	std::vector<uint8_t> rt_data;
	uint16_t rnh_req_flags = 0;   // a next hop's request flags (0x40: a bridge next hop tags)
	bool rt_data_set = false;
	uint16_t rt_data_kind = 0;
	uint32_t nh_index = 0;
	uint8_t nh_type = 0;
	bool nh_type_set = false;    // given (discard is 0)
	uint8_t rt_type = 0;
	uint32_t rt_owner = 0;       // a route's owner word (a unit's routes: its ifl index)
	uint32_t seq = 0;
	// Composite next hops: the members in order and the function. Unilist
	// members also carry a weight and member flags each.
	std::vector<uint32_t> members;
	std::vector<std::array<uint32_t, 3>> comp_tokens;   // composite token list: forwarding nh, token, member
	std::vector<uint8_t> pfe_list;                     // composite make-before-break list bytes
	std::vector<uint16_t> weights;
	std::vector<uint8_t> member_flags;
	bool nh_flags_set = false;   // the next-hop flags item of a unilist
	uint8_t nh_flags = 0;
	uint16_t rt_nh_flags = 0;    // a route's next-hop request flags (a neighbour's)
	// Localized table next hops: the engine, aggregated device and bridge
	// domain items {type, value}.
	std::vector<std::pair<uint32_t, uint32_t>> nh_items;
	// Indirect next hops: the kind of the forwarding next hop and the one
	// named by index; the request's second flag word.
	uint8_t fwd_type = 0;
	uint32_t fwd_nh = 0;
	uint32_t kflags = 0;
	// Interface-list and multicast next hops: their units; the request's
	// flag word.
	std::vector<uint32_t> ifls;
	uint32_t iflist_nh = 0;      // a route's interface-list next hop
	uint32_t third_nh = 0;                            // route: its third (forwarding) next hop
	uint32_t uflags = 0;
	// Indexed next hops: {class id, next-hop index, weight} elements and
	// their mode.
	struct class_element {
		uint32_t class_id, nh, weight;
	};
	std::vector<class_element> classes;
	// Sample next hops: the name (sent in 4-byte words) and, for tests of
	// the kernel's answers, a length word for every element other than
	// the record's own.
	std::string sample_name;
	uint16_t elem_len = 0;
	// Service next hops: {unit, next-hop index} of each member, the
	// service type and cookie (the name is sample_name); elem-len then
	// gives the description's length.
	struct service_member {
		uint32_t ifl, nh;
	};
	std::vector<service_member> service_members;
	bool reexpand_set = false;                // route: selector 12 with these unit, next-hop pairs
	std::vector<service_member> reexpand;
	uint8_t service_type = 0;
	uint32_t cookie = 0;
	uint16_t mode = 0;
	// li next hops: the value, and the encapsulation of a LIMD one.
	uint32_t li_value = 0;
	bool limd_set = false;
	rts_addr limd_src, limd_dst;
	uint16_t limd_sport = 0, limd_dport = 0;
	uint8_t limd_ttl = 0, limd_flags = 0;
	// le next hops: the address (the value is li_value).
	bool le_set = false;
	rts_addr le_addr;
	uint16_t func = 0;
	bool func_set = false;
	// Units: configuration TLVs, sent as the request's raw block (each a
	// little-endian type and length, then the value, padded to 4 bytes).
	std::vector<uint8_t> tlvs;
	// Units: ACI VLAN options (the dynamic profile), advisory speeds and
	// the link-down reason, each sent as its own info item.
	bool aci_vlan_set = false;
	std::string aci_vlan;
	bool advisory_set = false;
	// A stacked unit's member units (item 0x12a): device, unit, weight.
	struct ae_link {
		std::string dev;
		uint32_t unit;
		uint16_t weight;
	};
	bool ae_links_set = false;
	std::vector<ae_link> ae_links;
	uint32_t advisory_up = 0, advisory_down = 0;
	bool down_reason_set = false;
	uint16_t down_reason = 0;
	// A container device's mode octet (info item 0x0da), -1 none.
	int container_mode = -1;
	// A device's source-address filters (info item 37).
	bool safilter_set = false;
	std::vector<std::vector<uint8_t>> safilter;
	// A shared uplink: a device's role (1 owner) and uplink value (item
	// 237); a unit's peer unit and owner name (item 238).
	bool uplink_set = false;
	uint32_t uplink_owner = 0, uplink_value = 0;
	bool uplink_params_set = false;
	std::string uplink_peer, uplink_owner_name;
	uint32_t uplink_peer_unit = 0;
	// A unit's transmit tunnel token (item 239: valid, next hop, engine)
	// and its status from the device's owner (item 240).
	bool uplink_token_set = false;
	uint32_t uplink_token_valid = 0, uplink_token_nh = 0, uplink_token_pfe = 0;
	bool uplink_status_set = false;
	uint32_t uplink_status = 0;
	bool uplink_servno_set = false;
	uint32_t uplink_servno = 0;
	bool lt_peer_set = false;   // a logical tunnel unit's peer unit
	uint32_t lt_peer = 0;
	// Requests a daemon must not send, for tests of the kernel's answers:
	// the name without its terminating zero, the filter item under
	// another type.
	bool name_unterminated = false;
	uint32_t item_type = 0;
	// Notify messages: the kind, the {next hop, value} pairs (SIDs or
	// version ids), the OAM entries' keys (one per pair), the opaque
	// block's word and bytes; the count when it is to differ from the
	// entries', for tests of the kernel's answers.
	uint32_t notify_kind = 0;
	std::vector<std::pair<uint32_t, uint32_t>> notify_pairs;
	std::vector<std::string> notify_keys;
	uint32_t notify_word = 0;
	std::vector<uint8_t> notify_bytes;
	bool notify_count_set = false;
	uint32_t notify_count = 0;
	// Name tables: the kind, the table's name (empty: none), its id (0
	// on an add: the kernel's choice) and its data.
	uint8_t ntbl_kind = 0;
	// An ATM path: its VPI, shaping (sustained rate, 0 none), OAM settings
	// and the reply's content (0: with the counters).
	uint16_t vpi = 0;
	uint32_t vp_sustain = 0;
	bool vp_oam = false;
	uint16_t vp_oam_period = 0;
	uint8_t vp_oam_up = 0, vp_oam_down = 0;
	uint8_t vp_query = 1;
	// A circuit of a unit: its key (VPI in bits 16-27, VCI below; all ones:
	// none, a walk's start).
	uint32_t vpci = 0xFFFFFFFFu;
	std::string ntbl_name;
	uint16_t ntbl_id = 0;
	std::vector<uint8_t> ntbl_data;
	// Configuration blobs: major and minor type, key, kernel id, flags,
	// data, version, dependencies {type, flags, major, minor, key} and
	// peer entries {kind, choice, value or mask}.
	struct gencfg_dep {
		uint8_t type, flags;
		uint16_t major, minor;
		std::vector<uint8_t> key;
	};
	struct gencfg_peer {
		uint8_t kind;
		uint32_t choice;
		uint32_t words[4];
	};
	uint16_t gc_major = 0, gc_minor = 0, gc_version = 0;
	uint32_t gc_flags = 0, gc_id = 0;
	bool gc_keyed = false;
	std::vector<uint8_t> gc_key, gc_data;
	std::vector<gencfg_dep> gc_deps;
	std::vector<gencfg_peer> gc_peers;
	// Spanning-tree indexes: the interface and instance (0xFFFF the
	// port-wide record), the state (255 no change), action, epochs,
	// blocking sequence, topology-change tag (0xFFFFFF0A none), and the
	// instance length to send when it is to differ from the rule's.
	std::string stp_name;
	uint16_t stp_instance = 0xFFFF;
	uint8_t stp_is_ifl = 0, stp_state = 255, stp_action = 0, stp_epoch = 0, stp_latest = 0, stp_from = 0;
	uint8_t stp_hw_off = 0, stp_seq = 0, stp_or_equal = 0;
	uint32_t stp_tag = 0xFFFFFF0Au, stp_fd = 0;
	bool stp_inst_len_set = false;
	uint16_t stp_inst_len = 0;
	// VLANs: the name, tag, flag words (as many as given), MAC ageing
	// time, layer-3 unit, spanning-tree instance, filters, resolve next
	// hop, a secondary's primary, the exact-match switch of a get by name
	// and a change's mask (the index is nh_index, the instance table).
	std::string vlan_name;
	uint16_t vlan_tag = 0, vlan_msti = 0, vlan_primary = 0;
	std::vector<uint32_t> vlan_flags;
	uint32_t vlan_aging = 0, vlan_l3 = 0, vlan_in = 0, vlan_out = 0, vlan_nh = 0, vlan_exact = 0, vlan_mask = 0;
	// The relayed strings (data1 to data4), lists (list1, list2) and bytes
	// (opt1, opt2) the kernel keeps for the engines.
	std::vector<uint8_t> vlan_data[4];
	std::vector<uint32_t> vlan_list[2];
	uint8_t vlan_opt[2] = {};
	// Route tables: the name, family (the table's id is table, 0xFFFF by
	// name) and kind.
	std::string rtb_name;
	uint8_t rtb_af = 2, rtb_kind = 4;
	uint32_t rtb_options = 0;        // table flags; 0x1 a VPLS instance without a default bridge domain
	bool rtb_options_set = false;
	// Mesh groups: the name, index (0xFFFF: the kernel's choice, or by
	// name), the instance's family and table (table), configuration word
	// and flags.
	std::string mg_name;
	uint16_t mg_index = 0xFFFF;
	uint8_t mg_af = 50;
	uint32_t mg_config = 0, mg_flags = 0;
	// Bridge domains: the name, configuration name, index (nh_index, 0x8000
	// none), instance table (table), tags, flags, configuration flags,
	// limits and service ids, and the information items: filters (seven),
	// and {info type, value, mask} of the others.
	std::string bd_name, bd_config;
	bool bd_config_set = false;
	uint16_t bd_outer = 4095, bd_inner = 4095, bd_seq = 0;
	uint32_t bd_flags = 0, bd_cfg = 0, bd_max = 0, bd_hold = 0, bd_isid = 0x00FFFFFF, bd_service = 0;
	std::vector<uint32_t> bd_filters;
	std::vector<std::array<uint32_t, 3>> bd_items;
	// Fabric multicast groups: the index (nh_index), flags and member
	// devices in order.
	uint32_t fm_flags = 0;
	std::vector<uint32_t> fm_devices;
	// Interface cards: the slot (FPC slot x 4 + PIC number) in nh_index,
	// the type id, flags, request flags, and the state and other-options
	// items (-1: none), the card's kind, the new-kind item (-1: none), the
	// services-flag item and the multiservices options (13 fields: empty
	// for none).
	uint32_t card_type = 0, card_flags = 0, card_req_flags = 0, card_mode = 0;
	int card_state = -1, card_options = -1, card_new_mode = -1;
	bool card_svc_flag = false;
	std::vector<uint32_t> card_ms_options;
	// Bindings: the key (unit ifl_index, bridge domain, kind, ISID), the
	// port's VLAN id, the option flags and their mask, the options set and
	// cleared with their values, and the master's generation.
	uint16_t bind_bd = 0x8000, bind_vlan = 0, bind_set = 0, bind_clear = 0, bind_stp = 0xFFFF, bind_seq = 0;
	uint16_t bind_pbn = 0x8000;
	uint8_t bind_kind = 1;
	uint32_t bind_isid = 0, bind_max_learn = 0, bind_fmask = 0, bind_fvalues = 0, bind_gen = 0, bind_param_c = 0;
	uint8_t bind_bda[6] = {};
	// Analyzers: the name, index (nh_index), flags, change mask, values,
	// input unit lists, output next hop, unit and VLAN, the VLAN lists.
	std::string ana_name;
	uint32_t ana_flags = 0, ana_change = 0, ana_v16 = 0, ana_v8 = 0, ana_v120 = 0;
	uint32_t ana_out_nh = 0, ana_out_ifl = 0, ana_out_vlan = 0;
	std::vector<uint32_t> ana_ingress, ana_egress, ana_vlans1, ana_vlans2;
};

// Parses the words after the program's options ("device add ge-0/0/0 ...").
// False with a message in err for words that make no request.
bool rts_parse_request(const std::vector<std::string> &words, rts_request &r, std::string &err);

// The TLV envelope of the request; false when the arena is full.
bool rts_build(const rts_request &r, rts_arena &a, std::vector<uint8_t> &out);

// A message read from a socket, decoded into the arena.
struct rts_decoded {
	uint32_t type = 0xFFFFFFFFu;   // envelope member type
	const void *member = nullptr;  // the member record, null for none
	bool tlv = false;
};
// 0, or a text for a message that is not a whole envelope.
const char *rts_decode(const uint8_t *p, size_t n, rts_arena &a, rts_decoded &d);

// The kind and family of a decoded next-hop message; false for another.
bool rts_nexthop_kind(const rts_decoded &d, uint8_t &type, uint8_t &af);

// One line of text, or one JSON object, for a decoded message.
std::string rts_format_text(const rts_decoded &d);
std::string rts_format_json(const rts_decoded &d);

// The common header of a decoded member (every member starts with one).
struct rts_hdr_rec;
const rts_hdr_rec *rts_member_hdr(const rts_decoded &d);

// Address text: family 2 or 28 bytes to text, and back ("10.1.2.3",
// "2001:db8::1", with "/len" when with_len). A family the tool does not
// know prints as hex.
std::string rts_addr_text(uint8_t af, const uint8_t *bytes, uint32_t n, int plen);
bool rts_parse_addr(const std::string &text, bool with_len, rts_addr &out);

// "stats device|unit|family ..." as the plain statistics request; false
// with a message in err for words that make none.
bool rts_parse_stats(const std::vector<std::string> &words, std::vector<uint8_t> &msg, std::string &err);
// A plain statistics reply as one line of text or a JSON object; false for
// any other message.
bool rts_format_stats(const uint8_t *p, size_t n, bool json, std::string &out);

// The words --help lists.
const char *rts_usage_text();

#endif
