#ifndef _TOOLS_RTSOCK_RTSOCK_MSG_H_
#define _TOOLS_RTSOCK_RTSOCK_MSG_H_

// The messages of build/tools/rtsock, apart from the bridge: command words
// to a request, a request to the encoded envelope a daemon writes, and an
// envelope read from the socket to readable text or JSON. The records are
// the kernel's own generated ones (gen/schema), built in an rts_arena.
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "sys/sys/abi/sysabi.h"
#include "tools/rtsock/rtsock_arena.h"
#include "tools/rtsock/rtsock_req.h"

// Message types (RTS_TYPE_*), operations (RTM_*) and families (SYS_AF_*)
// are the system's (sysabi); the tool's generic envelope, read or written
// whole, has type 0, which names no message of the kernel's.
inline constexpr uint8_t RTS_T_BASE = 0;
// The highest family number a message names.
inline constexpr uint32_t RTS_MAX_FAMILY = 80;
// The plain (not encoded) header's bytes the tool reads: its type and op.
inline constexpr uint32_t RTS_PLAIN_TYPE = 5, RTS_PLAIN_OP = 6;

// One request, as the command line gave it: the message's type and
// operation, the family and next-hop kind several objects name (a
// next-hop delete reads them back first), and the object's own part.
struct rts_request {
	uint8_t type = 0;            // RTS_TYPE_*, or RTS_T_BASE
	uint8_t op = 0;              // RTM_*
	uint32_t seq = 0;
	uint8_t af = 0;
	uint8_t nh_type = 0;
	bool nh_type_set = false;    // given (discard is 0)
	std::variant<std::monostate, rts_device_req, rts_unit_req, rts_family_req, rts_address_req, rts_destination_req,
	    rts_atm_req, rts_nexthop_req, rts_composite_req, rts_route_req, rts_stp_req, rts_vlan_req, rts_table_req,
	    rts_mesh_group_req, rts_bd_req, rts_binding_req, rts_fabric_group_req, rts_card_req, rts_analyzer_req,
	    rts_notify_req, rts_nametable_req, rts_gencfg_req, rts_ddos_req, rts_dfw_req, rts_cos_qstats_req, rts_ksync_req, rts_sample_req>
	    obj;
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

// The route get-next of a walk of table's routes of family af: from the
// start (after null), or after the decoded route; false when after is not a
// route of that table and family or names the key q asked after.
bool rts_route_next(uint8_t af, uint16_t table, const rts_decoded *after, rts_request &q);
// The next-hop get-next of a walk of every next hop: from the start
// (after null) or after the decoded next hop; false when after is not one
// or does not follow the index q asked after.
bool rts_nexthop_next(const rts_decoded *after, rts_request &q);
// An interface object's key: its device, unit and family (unit -1 for a
// device, family 0 for a device or unit).
struct rts_ifkey {
	std::string device;
	int64_t unit = -1;
	uint8_t af = 0;
};
// The key of a decoded device, unit, family or address; false for another.
bool rts_ifkey_of(const rts_decoded &d, rts_ifkey &k);
// The get-nexts of walks of the devices (by name), of the units (by unit
// index), of one unit's families and of one family's addresses: from the
// start (after null) or after the decoded object; false when after is not
// one or names the key q asked after.
bool rts_device_next(const rts_decoded *after, rts_request &q);
bool rts_unit_next(const rts_decoded *after, rts_request &q);
bool rts_family_next(const rts_ifkey &unit, const rts_decoded *after, rts_request &q);
bool rts_address_next(const rts_ifkey &family, const rts_decoded *after, rts_request &q);
// The route-table get-next of a walk of family af's tables by name.
bool rts_table_next(uint8_t af, const rts_decoded *after, rts_request &q);
// A decoded route table's id (0 for another message).
uint16_t rts_table_id_of(const rts_decoded &d);
// The get-next of a walk of the VLANs by index.
bool rts_vlan_next(const rts_decoded *after, rts_request &q);
// A decoded unit's index and name ("device.unit"); false for another.
bool rts_unit_index_of(const rts_decoded &d, uint32_t &index, std::string &name);

// What show vlan and show stp join, as the walks read it: the units by
// index, the VLANs, the VLAN-member routes (family 56) and the
// spanning-tree state routes (family 60), each message as it came.
struct rts_l2_view {
	std::map<uint32_t, std::string> units;
	std::vector<std::vector<uint8_t>> vlans, members, states;
};
// A VLAN a line, with its members (a member route naming no VLAN there is
// shown under the index it names); name keeps one VLAN (empty: all).
std::vector<std::string> rts_vlan_lines(const rts_l2_view &v, const std::string &name, bool json);
// A unit's state in a spanning-tree instance a line; name keeps a device's
// or a unit's (empty: all).
std::vector<std::string> rts_stp_lines(const rts_l2_view &v, const std::string &name, bool json);

// True for a decoded route inside prefix.
bool rts_route_within(const rts_decoded &d, const rts_addr &prefix);

// What the request itself shows of why the kernel refused it with error
// (a VLAN id over 4094, an Ethernet port without its station address);
// empty when it shows nothing.
std::string rts_refusal_reason(const rts_request &rq, int error);

// Names the tool prints as numbers (-n): next-hop kinds and families.
extern bool rts_numeric;
// Requests go in the IDR envelope (--idr), not the TLV one.
extern bool rts_idr;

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
// "FAMILY:HEX/LEN": a route key given as its bytes.
bool parse_key(const std::string &text, rts_addr &out);

// "stats device|unit|family ..." as the plain statistics request; false
// with a message in err for words that make none.
bool rts_parse_stats(const std::vector<std::string> &words, std::vector<uint8_t> &msg, std::string &err);
// Whether the words make a plain message ("stats ...", "cos ...", "sa ...", "collector ..."), which
// rts_parse_stats reads.
inline bool rts_plain_words(const std::vector<std::string> &words)
{
	return !words.empty() && (words[0] == "stats" ||
	    (words[0] == "cos" && !(words.size() >= 2 && (words[1] == "fqstats" || words[1] == "voqstats"))) || words[0] == "sa" || words[0] == "collector" || words[0] == "aggr" ||
	    (words[0] == "filter" && words.size() >= 2 && (words[1] == "stats" || words[1] == "log")) || words[0] == "monitoring" ||
	    (words[0] == "gencfg" && words.size() >= 2 && words[1] == "stats"));
}
// A plain statistics reply as one line of text or a JSON object; false for
// any other message.
bool rts_format_stats(const uint8_t *p, size_t n, bool json, std::string &out);

// "l2tp global|group|tunnel|session OP ...": message 56 (l2tp.cc). The
// configuration text and the size of a get's buffer go in the caller's
// memory, whose address rts_l2tp_set_config writes into the message.
struct rts_l2tp_words {
	std::vector<uint8_t> msg;
	std::string config;
	uint32_t buffer = 0;
};
bool rts_parse_l2tp(const std::vector<std::string> &w, rts_l2tp_words &out, std::string &err);
void rts_l2tp_set_config(std::vector<uint8_t> &msg, uint32_t at, uint32_t len);
// A reply as a line (empty for another message), its stored length in *cfg_len.
std::string rts_l2tp_line(const uint8_t *p, size_t n, uint32_t *cfg_len);
// "asp add|change|delete|get|get-next KIND ID ...": message 53 (asp.cc),
// its blob in the caller's memory like an L2TP configuration.
bool rts_parse_asp(const std::vector<std::string> &w, rts_l2tp_words &out, std::string &err);
void rts_asp_set_blob(std::vector<uint8_t> &msg, uint32_t at, uint32_t len);
std::string rts_asp_line(const uint8_t *p, size_t n, uint32_t *blob_len);
// "async add|get SUBTYPE DEVICE-INDEX ...": message 79 (async_opaque.cc);
// its reply as a line (empty for another message).
bool rts_parse_async(const std::vector<std::string> &w, std::vector<uint8_t> &out, std::string &err);
std::string rts_async_line(const uint8_t *p, size_t n);

// The words --help lists.
const char *rts_usage_text();
// COMMAND's lines of the usage (its synopsis), empty for no command.
std::string rts_usage_of(const std::string &command);

#endif
