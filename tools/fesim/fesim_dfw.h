#ifndef _TOOLS_FESIM_FESIM_DFW_H_
#define _TOOLS_FESIM_FESIM_DFW_H_

// The engine's firewall programs: the kernel's fragments (firewall
// messages, subtypes 1 add and 3 change) put back together by filter
// index, each program kept once whole, deletes (subtype 2) dropping them.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/fesim/fesim_state.h"

namespace fesim {

class dfw_programs {
public:
	// A program message; bracketed when it came inside an ifstate record
	// bracket, connection the engine's connection count then.
	void input(const ipc_msg &m, bool bracketed, uint64_t connection);
	// "programs", "program_fragments", "program_fragments_refused" and,
	// per filter, "program_I" (length, each fragment as connection:number
	// @offset+length with a "b" when bracketed) and "program_hex_I".
	void summary(field_list &s) const;
	// A statistics request (subtypes 5 log get, 6 counter get, 12 PSA
	// get: the reply's fragments of at most frag data bytes; 7 and 13
	// counter resets and 8 log clear: none). Counter c of a held program
	// at position p counts (engine + 1) 100 + p packets of 64 bytes, a
	// policer's kind k (engine + 1) 10 + k; each log reply holds
	// log_entries entries of the filter asked about (7 for none), entry k
	// at time (engine + 1) 1000000 + k. A reset zeroes what it names.
	std::vector<std::vector<uint8_t>> stats(const ipc_msg &m, uint32_t engine, uint32_t log_entries, size_t frag);

private:
	struct program {
		uint16_t subtype = 0;
		uint32_t total = 0, next = 0;
		std::vector<uint8_t> bytes;          // what arrived, in order
		std::string trail;                   // the fragments that built it
		bool whole = false;
	};
	std::map<uint32_t, program> held_;     // by filter index
	uint64_t fragments_ = 0, refused_ = 0, deletes_ = 0, whole_ = 0;
	uint64_t counter_gets_ = 0, log_gets_ = 0, resets_ = 0, psa_resets_ = 0, psa_gets_ = 0, log_clears_ = 0;
	std::string last_reset_;                 // the last counter reset: index:name:all:option
	std::map<uint32_t, std::vector<std::string>> cleared_;   // by filter index: names cleared ("" every one)
	bool log_cleared_ = false;
	bool is_cleared(uint32_t index, const std::string &name) const;
};

} // namespace fesim

#endif
