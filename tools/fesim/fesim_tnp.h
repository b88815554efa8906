#ifndef _TOOLS_FESIM_FESIM_TNP_H_
#define _TOOLS_FESIM_FESIM_TNP_H_

// The simulated forwarding engine's own TNP: headers, the transport
// checksum, fragmentation and reassembly, hellos and the control echo,
// Ethernet framing. Written from the wire format alone so that it checks
// the kernel's rather than sharing its code.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sys/sys/abi/sysabi.h"

namespace fesim {

using bytes = std::vector<uint8_t>;

constexpr uint16_t ETHERTYPE_TNP = 0x8850;
constexpr size_t ETHER_HDR = 14;
constexpr uint32_t TNP_BROADCAST = 0xffffffffu;
constexpr size_t TNP_HDR_SHORT = 8;
constexpr size_t TNP_HDR_LONG = 16;
constexpr uint8_t TNP_FRAG_MORE = 0x80;

// Control protocol message types.
constexpr uint16_t TNP_ECHO_REQUEST = 1;
constexpr uint16_t TNP_ECHO_REPLY = 2;

struct tnp_hdr {
	uint8_t version = 3;
	uint8_t proto = 0;
	uint8_t frag = 0;
	uint16_t len = 0;       // payload bytes of this packet
	uint16_t seq = 0;
	uint32_t dst = 0;
	uint32_t src = 0;
};

// Header length from byte 0: 16 when bits 5-4 are 2 or 3.
size_t tnp_hdr_len(uint8_t b0);
void tnp_hdr_encode(const tnp_hdr &h, uint8_t *out);
// Decodes a received header; false (with the reason) for a packet shorter
// than its header or of version 0. The broadcast of a short header is
// widened to 0xffffffff.
bool tnp_hdr_decode(const uint8_t *p, size_t n, tnp_hdr &h, std::string *why = nullptr);

// RFC 1071 sum, folded and complemented.
uint16_t inet_cksum(const uint8_t *p, size_t n);

// Builds one whole packet (header + payload) with the transport checksum
// filled for RDP and datagrams. The payload must hold the transport header.
bytes tnp_packet(const tnp_hdr &h, const uint8_t *payload, size_t len);
// True when a whole RDP or datagram packet's checksum verifies (a zero
// field means none was sent); other protocols have none.
bool tnp_checksum_ok(const uint8_t *pkt, size_t n);

// Splits a whole packet into fragments of at most mtu bytes each, header
// included. A packet that fits comes back alone with fragment field 0.
// An mtu that leaves no room past the header gives nothing.
std::vector<bytes> tnp_fragment(const bytes &pkt, size_t mtu);

// Reassembly of the fragments of one neighbour; no timer, as on the kernel.
struct tnp_reassembly {
	enum result { PASS, QUEUED, DONE, DROPPED };
	std::vector<bytes> q;
	size_t q_bytes = 0;
	uint64_t dropped = 0;   // fragments refused
	uint64_t flushes = 0;   // partial packets given up
	// pkt is a whole received packet; on DONE out holds the reassembled one
	// (fragment field 0, length the sum of the fragments).
	result add(const bytes &pkt, bytes &out);
	void flush();
};

// Hellos.
constexpr uint16_t TNP_HELLO_INTERVAL_MS = 1000;
constexpr uint16_t TNP_HELLO_HOLD_MS = 3000;
constexpr size_t TNP_HELLO_MAX_ENTRIES = 9;
struct hello_entry {
	uint16_t mtu = 0;
	uint8_t hops = 0;
	uint32_t addr = 0;
};
bytes hello_build(int version, const std::vector<hello_entry> &entries);
// False for a message too short for one entry or with more than nine.
bool hello_parse(int version, const uint8_t *p, size_t n, std::vector<hello_entry> &out, uint16_t &hold_ms);

// Control echo: an 8-byte message with the type at offset 2.
bytes echo_message(uint16_t type, uint32_t cookie);

// Ethernet.
bytes ether_frame(const uint8_t dst[6], const uint8_t src[6], const bytes &pkt);
std::string fmt_mac(const uint8_t mac[6]);
bool parse_mac(const std::string &s, uint8_t mac[6]);

} // namespace fesim

#endif
