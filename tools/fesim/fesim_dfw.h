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
};

} // namespace fesim

#endif
