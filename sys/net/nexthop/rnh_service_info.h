#ifndef _NET_RNH_SERVICE_INFO_H_
#define _NET_RNH_SERVICE_INFO_H_

// The service information of a service next-hop request (the 376 bytes of
// selector 5), as daemons write it: host order, little-endian.
#include <cstdint>   // no kernel types: host tools read it too

inline constexpr uint32_t RNH_SERVICE_MAX = 16;
inline constexpr uint32_t RNH_SERVICE_NAME = 65;
inline constexpr uint32_t RNH_SERVICE_BLOCK = 72;

struct __attribute__((packed)) rnh_service_info {
	uint32_t cookie;
	uint32_t ifl[RNH_SERVICE_MAX];
	uint32_t nh[RNH_SERVICE_MAX];
	uint32_t list_index;             // the unilist over two or more members
	uint8_t count;
	uint8_t type;
	uint8_t flags;
	uint8_t pad0;
	char name[RNH_SERVICE_NAME];
	uint8_t pad1[3];
	uint8_t type_data[12];
	uint32_t param1;
	uint32_t param2;
	uint8_t key_flag;                // the key block is part of the key
	uint8_t pad2[3];
	uint8_t key_block[RNH_SERVICE_BLOCK];
	uint8_t replica_block[RNH_SERVICE_BLOCK];
};
static_assert(sizeof(struct rnh_service_info) == 376);
static_assert(__builtin_offsetof(struct rnh_service_info, type_data) == 208);
static_assert(__builtin_offsetof(struct rnh_service_info, key_block) == 232);

#endif
