/*
 * Builds a frame by appending to the caller's link header: an optional label, then the IPv4 and
 * UDP headers, then the data.
 */
#ifndef _TESTS_E2E_LABELLED_UDP_H_
#define _TESTS_E2E_LABELLED_UDP_H_

// A UDP datagram from the peer (192.0.2.2, port 5000) to 192.0.2.1 port
// 7000 behind the link header given, or under an IPv4 explicit-null label
// behind it.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sys/sys/endian.h"

namespace labelled_udp_e2e {

inline std::vector<uint8_t> udp_behind(std::vector<uint8_t> link, const std::string &data)
{
	// 20 bytes of IPv4 header and 8 of UDP; the UDP checksum stays 0, which over IPv4 means none
	// was computed.
	std::vector<uint8_t> ip(28, 0);
	ip[0] = 0x45;
	be16enc(&ip[2], (uint16_t)(28 + data.size()));
	ip[8] = 64;
	ip[9] = 17;
	const uint8_t src[4] = { 192, 0, 2, 2 }, dst[4] = { 192, 0, 2, 1 };
	memcpy(&ip[12], src, 4);
	memcpy(&ip[16], dst, 4);
	// Summed while the checksum field is still 0, so the other header fields must be set first.
	uint32_t sum = 0;
	for (int i = 0; i < 20; i += 2)
		sum += (uint32_t)(ip[i] << 8 | ip[i + 1]);
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	be16enc(&ip[10], (uint16_t)~sum);
	be16enc(&ip[20], 5000);
	be16enc(&ip[22], 7000);
	be16enc(&ip[24], (uint16_t)(8 + data.size()));
	link.insert(link.end(), ip.begin(), ip.end());
	link.insert(link.end(), data.begin(), data.end());
	return link;
}

inline std::vector<uint8_t> labelled_udp(std::vector<uint8_t> link, const std::string &data)
{
	// Label 0, bottom-of-stack bit (0x100) set, TTL 0x40 = 64.
	const uint8_t label[4] = { 0x00, 0x00, 0x01, 0x40 };
	link.insert(link.end(), label, label + 4);
	return udp_behind(std::move(link), data);
}

} // namespace labelled_udp_e2e

#endif
