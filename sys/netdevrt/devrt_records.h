/*
 * Gives a device route's data one fixed-size, in-place layout, so a whole devrt_info can be
 * allocated as a single block, copied with memcpy and freed without following pointers. Its arrays
 * have the capacities set by the constants, with the number of used entries held beside the
 * routes, filters and their ports. Those counts are signed and nothing here bounds them, so a
 * reader checks them before indexing. A devrt_key, a pair of ids, is kept apart from the data.
 */
#ifndef _NETDEVRT_DEVRT_RECORDS_H_
#define _NETDEVRT_DEVRT_RECORDS_H_

// The device-route records in their decoded form: what the library keeps
// and what the codecs fill. World-neutral.
#include <cstdint>

inline constexpr uint32_t DEVRT_MAX_ROUTES = 8;
inline constexpr uint32_t DEVRT_MAX_ROUTE_PORTS = 24;
inline constexpr uint32_t DEVRT_MAX_EFILTERS = 4;
inline constexpr uint32_t DEVRT_MAX_EFILTER_PORTS = 64;

struct devrt_sysid {
	uint8_t id[6];
};
struct vc_port {
	uint8_t dev_num;
	uint8_t port_num;
	uint16_t ifd_index;
	uint32_t ifl_index;
};
struct weighted_vc_port {
	struct vc_port port;
	uint32_t weight;
};
struct iri_addr_map {
	uint8_t map[256];
};
struct vc_route {
	uint8_t is_trunk;
	uint32_t trunk_id;
	int32_t port_count;
	struct vc_port ports[DEVRT_MAX_ROUTE_PORTS];
};
struct vc_egress_filter {
	int32_t port_count;
	struct vc_port ports[DEVRT_MAX_EFILTER_PORTS];
};
struct unicast_trunk_mp {
	uint8_t mp_flag;
	uint32_t mp_word;
	struct weighted_vc_port mp_ports[64];
};
struct multicast_ports_mp {
	uint32_t mp_count;
	struct weighted_vc_port mp_ports[64];
};
struct devrt_info {
	uint32_t vc_route_metric;
	int32_t vc_route_count;
	struct vc_route vc_routes[DEVRT_MAX_ROUTES];
	int32_t vc_efilter_count;
	struct vc_egress_filter vc_efilters[DEVRT_MAX_EFILTERS];
	struct iri_addr_map iri_addrs;
	uint8_t global_id;
	uint8_t is_marker;
	uint32_t member_id;
	int32_t member_mode;
	struct devrt_sysid remote_sysid;
	struct unicast_trunk_mp unicast_trunks;
	struct multicast_ports_mp multicast_ports;
	uint32_t tail_word1;
	uint32_t tail_word2;
	uint32_t tail_spare;      // carried by no encoding
};
// Padding is part of these sizes: a vc_route is 1 byte padded to 4, two 4-byte words and 24 ports
// of 8 bytes, 204 in all.
static_assert(sizeof(struct devrt_sysid) == 6 && sizeof(struct vc_port) == 8 &&
    sizeof(struct weighted_vc_port) == 12 && sizeof(struct vc_route) == 204 &&
    sizeof(struct vc_egress_filter) == 516 && sizeof(struct unicast_trunk_mp) == 776 &&
    sizeof(struct multicast_ports_mp) == 772 && sizeof(struct devrt_info) == 5544);

struct devrt_key {
	uint8_t local_id;
	uint8_t remote_id;
};

#endif
