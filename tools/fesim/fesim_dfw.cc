// The engine's firewall programs (see fesim_dfw.h).
#include "tools/fesim/fesim_dfw.h"

#include <algorithm>
#include <cstring>

#include "sys/net/dfw/dfw_image.h"
#include "sys/netpfe/ifdl/if_pfe_dfw_msg.h"
#include "sys/netpfe/stats/dfw_pfe_wire.h"
#include "sys/sys/endian.h"

namespace fesim {

// Rebuilds filter programs from the kernel's fragments, keyed by filter index, and answers
// statistics requests with made-up counts. input() fills held_, and stats() reads counter and
// policer names out of a program there once it is whole. A reset changes no program: it adds a
// name to cleared_, which is_cleared() consults at each later counter read, so it still holds
// after the program is deleted or sent again. summary() reports the running tallies together with
// what held_ has at that moment.
void dfw_programs::input(const ipc_msg &m, bool bracketed, uint64_t connection)
{
	// Handled ahead of the fragment tally, so a delete never counts as a fragment. Deleting an
	// index that is not held erases nothing but still counts.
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
	// The head must be present in full before any of its fields is read through h.
	if (m.body.size() < sizeof(*h)) {
		refused_++;
		return;
	}
	uint32_t frag = be32dec(h->frag), total = be32dec(h->total), offset = be32dec(h->offset);
	uint32_t index = be32dec(h->index), len = be16dec(h->len);
	// Two bytes past the data must be present too, though nothing here reads them. The end is
	// summed in 64 bits so that it cannot wrap: offset 0xfffffff0 with 32 bytes gives 0x100000010,
	// above any 32-bit total.
	if (len > DFW_PFE_FRAG_MAX || m.body.size() < sizeof(*h) + len + 2 || offset + (uint64_t)len > total) {
		refused_++;
		return;
	}
	// An index not seen before gets an empty entry whose next is 0, so a first arrival numbered
	// above 0 is refused below.
	program &p = held_[index];
	// Fragment 0 starts a program over; any other must follow the last.
	if (frag == 0) {
		p = program{};
		p.subtype = m.subtype;
		p.total = total;
	} else if (p.whole || frag != p.next || offset != p.bytes.size() || total != p.total) {
		// What was built so far stays as it was, so the right fragment can still follow. After
		// fragments 0 and 1 of 100 bytes each, only fragment 2 at offset 200 is taken.
		refused_++;
		return;
	}
	// Fragment 1 on connection 2, 100 bytes at offset 512 and bracketed, is noted as 2:1@512+100b.
	p.trail += (p.trail.empty() ? "" : " ") + std::to_string(connection) + ":" + std::to_string(frag) + "@" +
	           std::to_string(offset) + "+" + std::to_string(len) + (bracketed ? "b" : "");
	p.bytes.insert(p.bytes.end(), m.body.data() + sizeof(*h), m.body.data() + sizeof(*h) + len);
	p.next = frag + 1;
	// A fragment 0 with total 0 and no data meets this at once and makes an empty program whole.
	if (p.bytes.size() == p.total) {
		p.whole = true;
		whole_++;
	}
}

void dfw_programs::summary(field_list &s) const
{
	// Counted afresh from held_, so it falls after a delete or a restart, while whole_ only grows
	// and counts a program again each time it is completed.
	size_t whole = 0;
	for (auto &kv : held_)
		whole += kv.second.whole;
	s.push_back({"programs", std::to_string(whole)});
	s.push_back({"programs_completed", std::to_string(whole_)});
	s.push_back({"program_fragments", std::to_string(fragments_)});
	s.push_back({"program_fragments_refused", std::to_string(refused_)});
	s.push_back({"program_deletes", std::to_string(deletes_)});
	s.push_back({"dfw_counter_gets", std::to_string(counter_gets_)});
	s.push_back({"dfw_log_gets", std::to_string(log_gets_)});
	s.push_back({"dfw_resets", std::to_string(resets_)});
	s.push_back({"dfw_psa_resets", std::to_string(psa_resets_)});
	s.push_back({"dfw_psa_gets", std::to_string(psa_gets_)});
	s.push_back({"dfw_log_clears", std::to_string(log_clears_)});
	s.push_back({"dfw_last_reset", last_reset_});
	for (auto &kv : held_) {
		const program &p = kv.second;
		std::string key = std::to_string(kv.first);
		s.push_back({"program_" + key, (p.whole ? "whole " : "part ") + std::to_string(p.total) + " subtype " +
		                                   std::to_string(p.subtype) + ": " + p.trail});
		if (p.whole)
			s.push_back({"program_hex_" + key, hex_of(p.bytes.data(), p.bytes.size())});
	}
}

namespace {

// A held image's counter and policer names in their order (host order as
// installed; an image of the other order names none).
void names_of(const std::vector<uint8_t> &b, std::vector<std::string> &counters, std::vector<std::string> &policers)
{
	dph h;
	if (b.size() < sizeof(h))
		return;
	memcpy(&h, b.data(), sizeof(h));
	if (h.dph_magic != DPH_MAGIC || (h.dph_flags & DPH_F_COMPACT))
		return;
	// The image runs header, dph_action_len bytes, dph_ri_len bytes, counters, policers. The
	// position is kept in 64 bits so that adding the lengths does not wrap.
	uint64_t at = sizeof(h) + (uint64_t)h.dph_action_len + h.dph_ri_len;
	// Both the stated section length and the real size bound the walk: a length beyond the image
	// ends at the last full record, and a partial record is left out.
	for (uint64_t i = 0; i < h.dph_counter_len / DPC_SIZE && at + (i + 1) * DPC_SIZE <= b.size(); i++) {
		dpc c;
		memcpy(&c, b.data() + at + i * DPC_SIZE, sizeof(c));
		counters.push_back(std::string(c.dpc_name, std::min<size_t>(c.dpc_name_len, DFW_NAME_LEN)));
	}
	// Steps over the whole stated section and not just the records read, so the policers are
	// looked for in the right place.
	at += h.dph_counter_len;
	for (uint64_t i = 0; i < h.dph_policer_len / DPP_SIZE && at + (i + 1) * DPP_SIZE <= b.size(); i++) {
		dpp p;
		memcpy(&p, b.data() + at + i * DPP_SIZE, sizeof(p));
		policers.push_back(std::string(p.dpp_name, std::min<size_t>(p.dpp_name_len, DFW_NAME_LEN)));
	}
}

// A counter record as an engine sends it: the kind word and counts
// big-endian.
void put_rec(std::vector<uint8_t> &out, const std::string &name, uint8_t kind, uint8_t which, uint64_t packets)
{
	dfw_counter_rec r = {};
	size_t n = std::min<size_t>(name.size(), DFW_NAME_LEN);
	memcpy(r.name, name.data(), n);
	uint8_t *p = reinterpret_cast<uint8_t *>(&r);
	be16enc(p + DFW_WIRE_REC_KIND, kind);
	// One more than the characters copied: a three-letter name gives 4. The rest of the name field
	// is zero from the initialiser.
	r.name_len = (uint8_t)(n + 1);
	r.which = which;
	be64enc(p + DFW_WIRE_REC_PACKETS, packets);
	be64enc(p + DFW_WIRE_REC_BYTES, 64 * packets);
	out.insert(out.end(), p, p + sizeof(r));
}

// Cuts data into pieces of at most frag bytes, each behind its own header: 250 bytes with frag 100
// give 100, 100 and 50. Empty data still gives one fragment, with total 0. frag must be above 0,
// or the loop would not advance, and must fit the 16-bit length field.
std::vector<std::vector<uint8_t>> fragments(uint16_t id, uint32_t engine, const std::vector<uint8_t> &data, size_t frag)
{
	std::vector<std::vector<uint8_t>> out;
	uint32_t no = 0;
	for (size_t off = 0; off < data.size() || out.empty(); off += frag, no++) {
		size_t len = std::min(frag, data.size() - off);
		std::vector<uint8_t> b(sizeof(dfw_reply_frag) + len, 0);
		dfw_reply_frag f = {};
		be16enc(&f.id, id);
		be16enc(&f.source, (uint16_t)engine);
		be32enc(&f.frag, no);
		be32enc(&f.total, (uint32_t)data.size());
		be16enc(&f.fraglen, (uint16_t)len);
		memcpy(b.data(), &f, sizeof(f));
		// an empty reply's data() may be null, which memcpy must not get
		if (len != 0)
			memcpy(b.data() + sizeof(f), data.data() + off, len);
		out.push_back(std::move(b));
	}
	return out;
}

} // namespace

// Names cleared under index 0 apply to every filter, so both lists are searched. A cleared name
// matches as a prefix: clearing "web" zeroes "web" and "web-in" alike, and an empty one matches
// everything.
bool dfw_programs::is_cleared(uint32_t index, const std::string &name) const
{
	auto it = cleared_.find(index);
	auto all = cleared_.find(0);
	for (auto *v : { it != cleared_.end() ? &it->second : nullptr, all != cleared_.end() ? &all->second : nullptr })
		if (v != nullptr)
			for (const std::string &c : *v)
				if (c.empty() || name.compare(0, c.size(), c) == 0)
					return true;
	return false;
}

std::vector<std::vector<uint8_t>> dfw_programs::stats(const ipc_msg &m, uint32_t engine, uint32_t log_entries,
    size_t frag)
{
	const uint8_t *b = m.body.data();
	if (m.subtype == DFW_PFE_COUNTER_RESET || m.subtype == DFW_PFE_PSA_RESET) {
		if (m.body.size() < sizeof(dfw_pfe_reset_req))
			return {};
		dfw_pfe_reset_req r;
		memcpy(&r, b, sizeof(r));
		uint32_t index = be32dec(r.index);
		// The stated length is capped at the field's size, so a name that fills the field needs no
		// terminator.
		std::string name(r.name, std::min<size_t>(be16dec(r.name_len), sizeof(r.name)));
		// A PSA reset is only tallied; cleared_ stays as it is and later PSA gets count on.
		if (m.subtype == DFW_PFE_PSA_RESET) {
			psa_resets_++;
			return {};
		}
		resets_++;
		last_reset_ = std::to_string(index) + ":" + name + ":" + std::to_string(r.all) + ":" + std::to_string(r.option);
		cleared_[index].push_back(name);
		return {};
	}
	// Needs no body, so it comes before the size check below.
	if (m.subtype == DFW_PFE_LOG_CLEAR) {
		log_clears_++;
		log_cleared_ = true;
		return {};
	}
	// A PSA get has a request struct of its own and is measured against that in its branch.
	if (m.body.size() < sizeof(dfw_pfe_counter_req) && m.subtype != DFW_PFE_PSA_GET)
		return {};
	std::vector<uint8_t> data;
	uint16_t id;
	if (m.subtype == DFW_PFE_LOG_GET) {
		dfw_pfe_counter_req r;
		memcpy(&r, b, sizeof(r));
		id = be16dec(r.id);
		log_gets_++;
		uint32_t index = be32dec(r.index);
		// Once the log was cleared no entries are made, then or later, and the reply is a single
		// empty fragment.
		for (uint32_t k = 0; !log_cleared_ && k < log_entries; k++) {
			dfw_log_rec e = {};
			uint8_t *p = reinterpret_cast<uint8_t *>(&e);
			e.family = 2;
			e.action = 1;
			be16enc(p + DFW_WIRE_LOG_INDEX, (uint16_t)(index != 0 ? index : 7));
			be64enc(p + DFW_WIRE_LOG_TIME, (uint64_t)(engine + 1) * 1000000 + k);
			be32enc(p + DFW_WIRE_LOG_W24, be32dec(r.match) != 0 ? be32dec(r.match) : engine + 1);
			e.rest[0] = 1;                    // protocol
			e.rest[4] = 192, e.rest[5] = 0, e.rest[6] = 2, e.rest[7] = (uint8_t)(engine + 1);
			data.insert(data.end(), p, p + sizeof(e));
		}
	} else if (m.subtype == DFW_PFE_COUNTER_GET) {
		dfw_pfe_counter_req r;
		memcpy(&r, b, sizeof(r));
		id = be16dec(r.id);
		counter_gets_++;
		uint32_t index = be32dec(r.index), start = be32dec(r.start);
		std::string want(r.name, std::min<size_t>(be16dec(r.name_len), sizeof(r.name)));
		auto it = held_.find(index);
		std::vector<std::string> counters, policers;
		if (it != held_.end() && it->second.whole)
			names_of(it->second.bytes, counters, policers);
		const std::vector<std::string> &names = r.type == 1 ? policers : counters;
		// Without a name a reply covers ten positions from start: with 25 names and start 20,
		// positions 20 to 24. With a name, the rest of the list is searched.
		uint32_t end = want.empty() ? std::min<uint32_t>(start + 10, (uint32_t)names.size()) : (uint32_t)names.size();
		for (uint32_t pos = start; r.type <= 1 && pos < end; pos++) {
			const std::string &n = names[pos];
			// The held name must be a prefix of the name asked for, the reverse of is_cleared():
			// asking for "web-in" also finds "web", but asking for "web" does not find "web-in".
			if (!want.empty() && want.compare(0, n.size(), n) != 0)
				continue;
			bool zero = is_cleared(index, n);
			if (r.type == 0) {
				put_rec(data, n, 0, 0, zero ? 0 : (uint64_t)(engine + 1) * 100 + pos);
				continue;
			}
			for (uint8_t k = 0; k < (r.three ? 3 : 1); k++)
				put_rec(data, n, 1, k, zero ? 0 : (uint64_t)(engine + 1) * 10 + k);
		}
	} else if (m.subtype == DFW_PFE_PSA_GET && m.body.size() >= sizeof(dfw_pfe_psa_req)) {
		dfw_pfe_psa_req r;
		memcpy(&r, b, sizeof(r));
		id = be16dec(r.id);
		// PSA gets raise both tallies, so dfw_counter_gets includes them.
		counter_gets_++;
		psa_gets_++;
		// one record under the PSA name asked for: (engine + 1) 1000 from the start
		std::string psa(r.name, std::min<size_t>(be16dec(r.name_len), sizeof(r.name)));
		if (!psa.empty())
			put_rec(data, psa, 0, 0, (uint64_t)(engine + 1) * 1000 + be32dec(r.start));
	} else {
		return {};
	}
	return fragments(id, engine, data, frag);
}

} // namespace fesim
