#ifndef _TOOLS_FESIM_FESIM_STATE_H_
#define _TOOLS_FESIM_FESIM_STATE_H_

// What the simulated forwarding engine was told, in the order it arrived:
// each message decoded as far as its layout is known (devices, units,
// families, addresses, next hops, routes, peer control), anything else kept
// as type, subtype, length and hex; printed as text or JSON.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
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
	bool whole = false;         // the decoder keeps the whole body (hex is the body's)
	// Bytes of the body kept as zeros (a secret the engine was sent).
	uint32_t redact_at = 0, redact_len = 0;
};

state_record decode_msg(const ipc_msg &m);
// As decode_msg into r, which is reset first (its buffers kept), hex left
// empty: r.whole says whether the body belongs in the record.
void decode_into(const ipc_msg &m, state_record &r);
// A PREFIX ADD, CHANGE or DELETE message's table, prefix and next hop, as
// its record's fields show them; false for any other message or one too
// short to hold them.
bool route_fields(const ipc_msg &m, uint32_t &table, std::string &prefix, std::string &nh);
// A record's field by key, or "(none)".
std::string field_of(const state_record &r, const std::string &key);

// Bytes in large chunks that are kept when the store is cleared: a
// resynchronisation's tens of thousands of records take no allocation of
// their own.
class byte_arena {
public:
	byte_arena() = default;
	byte_arena(const byte_arena &) = delete;
	byte_arena &operator=(const byte_arena &) = delete;
	~byte_arena();
	// n contiguous bytes; where they lie is (chunk, off).
	uint8_t *take(size_t n, uint32_t &chunk, uint32_t &off);
	const uint8_t *at(uint32_t chunk, uint32_t off) const { return chunks_[chunk].p + off; }
	void reset();

private:
	struct chunk {
		uint8_t *p;
		size_t size;
	};
	std::vector<chunk> chunks_;
	size_t cur_ = 0, used_ = 0;
};

// A kept record: its header, and its name, fields and body (or a host
// packet's hex text) in one run of the arena.
struct stored_record {
	uint64_t n = 0;
	uint32_t chunk = 0, off = 0, len = 0;
	uint32_t hex_len = 0;       // bytes of the body, or characters of hex text
	uint16_t type = 0, subtype = 0, length = 0;
	uint16_t kind = 0;          // in fe_state's kind table
	uint16_t nfields = 0;
	uint8_t flags = 0, status = 0;
	bool hex_text = false;
};

class fe_state;

// The records as state_record values: each one read back from the store
// the first time it is asked for, kept until the state is cleared.
class record_list {
public:
	explicit record_list(const fe_state &st) : st_(st) {}
	size_t size() const;
	bool empty() const { return size() == 0; }
	const state_record &operator[](size_t i) const;

private:
	friend class fe_state;
	const fe_state &st_;
	mutable std::deque<state_record> read_;
};

class fe_state {
public:
	fe_state();
	fe_state(const fe_state &) = delete;
	fe_state &operator=(const fe_state &) = delete;

	record_list records{*this};
	field_list summary;         // the session's own facts, set by the owner

	~fe_state();

	void add(const ipc_msg &m);
	void add(const state_record &r);   // one not from a message (a host packet)
	// A message of this kind counted but not kept (no record, no number).
	void tally(const std::string &kind) { tallied_[kind]++; }
	// The records by kind, counted as they come.
	const std::map<std::string, uint64_t> &kinds() const;
	void clear();
	std::string text() const;
	std::string json() const;
	// From now on messages are decoded and stored on a thread of the
	// state's own: add() only queues a message's bytes, and whatever reads
	// the state first waits for what was queued.
	void decode_aside();
	// While on, the decoding thread looks for the next message a while
	// before it sleeps (a resynchronisation's stream).
	void look_ahead(bool on);

private:
	friend class record_list;
	struct aside;
	uint16_t kind_id(const std::string &kind);
	void store(const state_record &r, const uint8_t *hex_src, size_t hex_len, bool hex_text);
	void store_msg(const ipc_msg &m);
	state_record read(const stored_record &s) const;
	void sync() const;
	void aside_run();

	std::unique_ptr<aside> aside_;
	std::map<std::string, uint64_t> tallied_;

	std::deque<stored_record> stored_;
	byte_arena arena_;
	std::vector<std::string> kind_names_;
	std::vector<uint64_t> kind_counts_;
	mutable std::map<std::string, uint64_t> kinds_;
	state_record scratch_;      // each message decoded here, its buffers kept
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
