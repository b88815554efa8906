// The layer-2 address message between the kernel and the engines
// (next-hop-database subtype 36): the engines' learning reports and the
// kernel's ageing queries, network order on the wire. Kept apart so the
// engine simulator shares it.
#ifndef SYS_NETBRIDGE_VPLS_L2ADDR_WIRE_H
#define SYS_NETBRIDGE_VPLS_L2ADDR_WIRE_H

#include <cstdint>

struct vpls_l2addr_msg {
	uint16_t vlm_count;
	uint16_t vlm_reserved;
};
struct vpls_l2addr_entry {
	uint32_t vle_ifl_index;
	uint16_t vle_addr_len;
	uint8_t vle_op;
	uint8_t vle_reserved;
	uint8_t vle_addr[];
};
static_assert(sizeof(struct vpls_l2addr_msg) == 4 && sizeof(struct vpls_l2addr_entry) == 8);
inline constexpr uint8_t VLE_OP_LEARN = 1, VLE_OP_AGE = 2, VLE_OP_QUERY = 3, VLE_OP_ACK = 4, VLE_OP_NACK = 5;
inline uint32_t vle_size(uint16_t addr_len) { return (8u + addr_len + 3u) & ~3u; }

#endif
