#ifndef _NETPFE_DEV_ZELM_NH_TOKEN_H_
#define _NETPFE_DEV_ZELM_NH_TOKEN_H_

// The zelm token pools' nodes: per device, its ifls and its buckets, and
// the routines that find them.
#include "sys/netpfe/dev/dev_brindel.h"

struct bit_vector;

// The tunnel pool's fronts (its record's two).
extern uint32_t &ucast_active_bktid, &flood_active_bktid;

struct zelm_link {
	struct zelm_link *next, *prev;
};

struct zelm_ifl;

struct zelm_bucket {
	struct zelm_link link;          // in its ifl's list for its state
	uint32_t index;
	struct hbt_node bnode;
	uint8_t mask;                   // used slots
	uint8_t kind;
	struct zelm_ifl *ifl;
	uint32_t last_token;
	struct {
		uint32_t nh_index;
		uint8_t nh_kind;
	} slot[8];
};

struct zelm_ifl {
	uint32_t index;
	struct hbt_node node;
	struct zelm_link full, avail, multi;   // the tunnel pool uses no multi list
};

struct zelm_dev {
	struct hbt_node dev_node;
	uint32_t devnum;
	struct hbt_node *iflist;
	struct hbt_node *blist;
	struct bit_vector *bmap;        // bucket indexes this device uses; bit 0 reserved
};

// A pool's node of a device, made when missing (null when its vector's first
// bit cannot be reserved); a device's bucket of an index.
struct zelm_dev *zelm_nh_token_device_locate(struct zelm_pool *pool, uint32_t devnum);
struct zelm_dev *zelm_ts_nh_token_device_locate(uint32_t devnum);
struct zelm_bucket *zelm_nh_token_bucket_lookup(struct zelm_dev *dev, uint32_t index);
struct zelm_bucket *zelm_ts_nh_token_bucket_lookup(struct zelm_dev *dev, uint32_t index);

#endif
