#ifndef _TOOLS_FESIM_FESIM_STATE_H_
#define _TOOLS_FESIM_FESIM_STATE_H_

// What the simulated forwarding engine was told, in the order it arrived:
// each message decoded as far as its layout is known (devices, units,
// families, addresses, next hops, routes, peer control), anything else kept
// as type, subtype, length and hex; printed as text or JSON.
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/fesim/fesim_peer.h"

namespace fesim {

using field_list = std::vector<std::pair<std::string, std::string>>;

struct state_record {
	uint64_t n = 0;             // arrival number, from 1
	std::string kind;           // device, unit, family, address, nexthop, route, table, vlan, fibloc,
	                            // analyzer, control, ifmgmt, unknown; ttp for a host packet
	std::string name;           // the operation, when known
	uint16_t type = 0, subtype = 0, length = 0;
	uint8_t flags = 0, status = 0;
	field_list fields;
	std::string hex;            // the body, for messages not decoded
};

state_record decode_msg(const ipc_msg &m);
// A PREFIX ADD, CHANGE or DELETE message's table, prefix and next hop, as
// its record's fields show them; false for any other message or one too
// short to hold them.
bool route_fields(const ipc_msg &m, uint32_t &table, std::string &prefix, std::string &nh);
// A record's field by key, or "(none)".
std::string field_of(const state_record &r, const std::string &key);

class fe_state {
public:
	std::deque<state_record> records;   // no moves as it grows
	field_list summary;         // the session's own facts, set by the owner

	const state_record &add(const ipc_msg &m);
	const state_record &add(state_record r);   // one not from a message (a host packet)
	// A message of this kind counted but not kept (no record, no number).
	void tally(const std::string &kind) { kinds_[kind]++; }
	// The records by kind, counted as they come.
	const std::map<std::string, uint64_t> &kinds() const { return kinds_; }
	void clear()
	{
		records.clear();
		kinds_.clear();
	}
	std::string text() const;
	std::string json() const;

private:
	std::map<std::string, uint64_t> kinds_;
};

// Routes an engine holds, by (table, prefix), to their next hop.
using route_table = std::map<std::pair<uint32_t, std::string>, std::string>;

struct route_diff {
	uint64_t missing = 0, differ = 0, extra = 0;
};

// A set of routes a poller expects an engine to hold, read from a file:
// "PREFIX NH" lines (NH "*" for any), of table 0 or of the last "table N"
// line; "scope TEXT" limits the comparison to prefixes beginning so, "id
// TEXT" names the query.
struct route_set {
	route_table routes;
	std::vector<uint32_t> tables;   // the tables compared
	std::string scope;
	std::string id;                 // "id TEXT": echoed, so a poller knows the answer is to this set
	bool load(const std::string &path);
	route_diff compare(const route_table &held) const;
};

std::string hex_of(const uint8_t *p, size_t n);
std::string hexnum(uint64_t v);     // "0x" and the digits, as the dump shows numbers

} // namespace fesim

#endif
