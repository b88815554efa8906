#include "tools/fesim/fesim_ipfrag.h"

#include <cstring>

#include "sys/sys/endian.h"

namespace fesim {

void ip_reassembly::drop(std::map<key, dgram>::iterator it)
{
	bytes_ -= it->second.held;
	dgrams_.erase(it);
}

ip_reassembly::result ip_reassembly::add(const uint8_t *p, size_t n, int64_t now_ms, bytes &out)
{
	if (n < sizeof(ipv4_hdr)) {
		c.bad++;
		return DROPPED;
	}
	const auto *ip = reinterpret_cast<const ipv4_hdr *>(p);
	const size_t hl = (size_t)(ip->ver_ihl & 0xf) * 4, len = be16dec(ip->total_len);
	if ((ip->ver_ihl >> 4) != 4 || hl < sizeof(ipv4_hdr) || len < hl || len > n) {
		c.bad++;
		return DROPPED;
	}
	const uint16_t fo = be16dec(ip->frag_off);
	const uint32_t off = (uint32_t)(fo & IPV4_OFFMASK) * 8, plen = (uint32_t)(len - hl);
	const bool more = (fo & IPV4_MF) != 0;
	if (off == 0 && !more) {
		out.assign(p, p + len);
		return WHOLE;
	}
	c.fragments++;
	const uint32_t end = off + plen;
	// A fragment says nothing, or would end its datagram past the largest
	// packet, or (not the last) leaves the next one off the 8-byte grid.
	if (plen == 0 || hl + end > IPV4_MAX_LEN || (more && plen % 8 != 0)) {
		c.bad++;
		return DROPPED;
	}
	const key k{ be32dec(ip->src), be32dec(ip->dst), be16dec(ip->id), ip->proto };
	auto it = dgrams_.find(k);
	if (it == dgrams_.end()) {
		if (dgrams_.size() >= MAX_DATAGRAMS || bytes_ + len > MAX_BYTES) {
			c.evicted++;
			return DROPPED;
		}
		it = dgrams_.emplace(k, dgram{}).first;
		it->second.born_ms = now_ms;
	} else if (bytes_ + len > MAX_BYTES) {
		c.evicted++;
		drop(it);
		return DROPPED;
	}
	dgram &d = it->second;
	// The last fragment fixes the length: every piece must end within it,
	// and a second last fragment must agree.
	if (!more) {
		if ((d.have_last && d.total != end) || (!d.pieces.empty() && std::prev(d.pieces.end())->first +
			std::prev(d.pieces.end())->second.size() > end)) {
			c.overlaps++;
			drop(it);
			return DROPPED;
		}
	} else if (d.have_last && end > d.total) {
		c.overlaps++;
		drop(it);
		return DROPPED;
	}
	// A piece overlapping another leaves the datagram in doubt: an exact
	// repeat is ignored, anything else gives the datagram up.
	auto next = d.pieces.lower_bound(off);
	if (next != d.pieces.end() && next->first == off && next->second.size() == plen &&
	    memcmp(next->second.data(), p + hl, plen) == 0)
		return QUEUED;
	const bool over_next = next != d.pieces.end() && next->first < end;
	const bool over_prev = next != d.pieces.begin() && std::prev(next)->first + std::prev(next)->second.size() > off;
	if (over_next || over_prev) {
		c.overlaps++;
		drop(it);
		return DROPPED;
	}
	d.pieces.emplace(off, bytes(p + hl, p + len));
	d.held += plen;
	bytes_ += plen;
	if (off == 0) {
		d.head.assign(p, p + hl);
		d.held += hl;
		bytes_ += hl;
	}
	if (!more) {
		d.have_last = true;
		d.total = end;
	}
	if (!d.have_last || d.head.empty())
		return QUEUED;
	uint32_t at = 0;
	for (const auto &kv : d.pieces) {
		if (kv.first != at)
			return QUEUED;
		at += (uint32_t)kv.second.size();
	}
	if (at != d.total)
		return QUEUED;
	out = d.head;
	out.reserve(d.head.size() + d.total);
	for (const auto &kv : d.pieces)
		out.insert(out.end(), kv.second.begin(), kv.second.end());
	auto *w = reinterpret_cast<ipv4_hdr *>(out.data());
	be16enc(w->total_len, (uint16_t)out.size());
	be16enc(w->frag_off, (uint16_t)(be16dec(w->frag_off) & IPV4_DF));
	be16enc(w->sum, 0);
	be16enc(w->sum, inet_cksum(out.data(), d.head.size()));
	c.reassembled++;
	drop(it);
	return WHOLE;
}

void ip_reassembly::expire(int64_t now_ms)
{
	for (auto it = dgrams_.begin(); it != dgrams_.end();) {
		auto cur = it++;
		if (now_ms - cur->second.born_ms >= TIMEOUT_MS) {
			c.timeouts++;
			drop(cur);
		}
	}
}

} // namespace fesim
