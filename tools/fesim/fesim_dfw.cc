// The engine's firewall programs (see fesim_dfw.h).
#include "tools/fesim/fesim_dfw.h"

#include "sys/netpfe/ifdl/if_pfe_dfw_msg.h"
#include "sys/sys/endian.h"

namespace fesim {

void dfw_programs::input(const ipc_msg &m, bool bracketed, uint64_t connection)
{
	if (m.subtype == DFW_PFE_PROGRAM_DELETE) {
		if (m.body.size() >= sizeof(dfw_pfe_delete_body)) {
			deletes_++;
			held_.erase(be32dec(m.body.data()));
		} else {
			refused_++;
		}
		return;
	}
	fragments_++;
	const dfw_pfe_frag_head *h = reinterpret_cast<const dfw_pfe_frag_head *>(m.body.data());
	if (m.body.size() < sizeof(*h)) {
		refused_++;
		return;
	}
	uint32_t frag = be32dec(h->frag), total = be32dec(h->total), offset = be32dec(h->offset);
	uint32_t index = be32dec(h->index), len = be16dec(h->len);
	if (len > DFW_PFE_FRAG_MAX || m.body.size() < sizeof(*h) + len + 2 || offset + (uint64_t)len > total) {
		refused_++;
		return;
	}
	program &p = held_[index];
	// Fragment 0 starts a program over; any other must follow the last.
	if (frag == 0) {
		p = program{};
		p.subtype = m.subtype;
		p.total = total;
	} else if (p.whole || frag != p.next || offset != p.bytes.size() || total != p.total) {
		refused_++;
		return;
	}
	p.trail += (p.trail.empty() ? "" : " ") + std::to_string(connection) + ":" + std::to_string(frag) + "@" +
	           std::to_string(offset) + "+" + std::to_string(len) + (bracketed ? "b" : "");
	p.bytes.insert(p.bytes.end(), m.body.data() + sizeof(*h), m.body.data() + sizeof(*h) + len);
	p.next = frag + 1;
	if (p.bytes.size() == p.total) {
		p.whole = true;
		whole_++;
	}
}

void dfw_programs::summary(field_list &s) const
{
	size_t whole = 0;
	for (auto &kv : held_)
		whole += kv.second.whole;
	s.push_back({"programs", std::to_string(whole)});
	s.push_back({"programs_completed", std::to_string(whole_)});
	s.push_back({"program_fragments", std::to_string(fragments_)});
	s.push_back({"program_fragments_refused", std::to_string(refused_)});
	s.push_back({"program_deletes", std::to_string(deletes_)});
	for (auto &kv : held_) {
		const program &p = kv.second;
		std::string key = std::to_string(kv.first);
		s.push_back({"program_" + key, (p.whole ? "whole " : "part ") + std::to_string(p.total) + " subtype " +
		                                   std::to_string(p.subtype) + ": " + p.trail});
		if (p.whole)
			s.push_back({"program_hex_" + key, hex_of(p.bytes.data(), p.bytes.size())});
	}
}

} // namespace fesim
