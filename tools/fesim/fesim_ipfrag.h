#ifndef _TOOLS_FESIM_FESIM_IPFRAG_H_
#define _TOOLS_FESIM_FESIM_IPFRAG_H_

// Reassembly of the IPv4 fragments the kernel sends an engine over the
// internal network (its host packets past the network's MTU). Every
// fragment is checked before it is kept: a fragment that does not fit its
// datagram, overlaps another or comes past the limits is refused and
// counted; a datagram left incomplete is given up after its time.
#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>

#include "tools/fesim/fesim_tnp.h"

namespace fesim {

// The fixed part of an IPv4 header, big-endian as on the wire.
struct ipv4_hdr {
	uint8_t ver_ihl;
	uint8_t tos;
	uint8_t total_len[2];
	uint8_t id[2];
	uint8_t frag_off[2];    // flags in the top three bits, offset in 8-byte units
	uint8_t ttl;
	uint8_t proto;
	uint8_t sum[2];
	uint8_t src[4];
	uint8_t dst[4];
};
static_assert(sizeof(ipv4_hdr) == 20);

constexpr uint16_t IPV4_DF = 0x4000, IPV4_MF = 0x2000, IPV4_OFFMASK = 0x1fff;
constexpr size_t IPV4_MAX_LEN = 65535;

struct ip_reassembly {
	enum result { WHOLE, QUEUED, DROPPED };
	// Limits: datagrams in the making, bytes held by them, and how long
	// one may wait for its last fragment.
	static constexpr size_t MAX_DATAGRAMS = 64;
	static constexpr size_t MAX_BYTES = 1u << 20;
	static constexpr int64_t TIMEOUT_MS = 30000;

	struct counters {
		uint64_t fragments = 0;     // fragments taken in
		uint64_t reassembled = 0;   // datagrams made whole
		uint64_t bad = 0;           // fragments refused as malformed
		uint64_t overlaps = 0;      // datagrams given up on an overlap or a length that disagrees
		uint64_t evicted = 0;       // fragments refused at the limits
		uint64_t timeouts = 0;      // datagrams given up at their time
	} c;

	// One IPv4 packet, n its bytes (at least its total length; more are
	// trimmed). A packet that is not a fragment comes back WHOLE as it is;
	// the last fragment of a datagram comes back WHOLE with the datagram
	// (the first fragment's header, its fragment field cleared, its length
	// and checksum made for the whole).
	result add(const uint8_t *p, size_t n, int64_t now_ms, bytes &out);
	// Gives up the datagrams older than TIMEOUT_MS.
	void expire(int64_t now_ms);
	size_t pending() const { return dgrams_.size(); }
	size_t held_bytes() const { return bytes_; }

private:
	using key = std::tuple<uint32_t, uint32_t, uint16_t, uint8_t>;   // src, dst, id, protocol
	struct dgram {
		int64_t born_ms = 0;
		bytes head;                         // the first fragment's header, once it came
		std::map<uint32_t, bytes> pieces;   // payload by offset
		uint32_t total = 0;                 // payload length, once the last fragment came
		bool have_last = false;
		size_t held = 0;
	};
	std::map<key, dgram> dgrams_;
	size_t bytes_ = 0;
	void drop(std::map<key, dgram>::iterator it);
};

} // namespace fesim

#endif
