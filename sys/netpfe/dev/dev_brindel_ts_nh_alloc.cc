// Zelm tunnel pool: buckets of two tokens for tunnel next hops and tunnel
// starts, 32 to 4095.
#include "sys/netpfe/dev/zelm_nh_token.h"

MALLOC_DEFINE(M_L3TSNH, "l3tsnh", "zelm tunnel token buckets");

namespace {
uint8_t ts_bkt_ref_cnt[2048];
} // namespace

struct zelm_pool ts_pool = {nullptr, 16, 2047, 16, 2048, 1, ZELM_KIND_TS_UC, ts_bkt_ref_cnt, 2048, M_L3TSNH,
    "zelm_ts_nh_token_bucket_alloc", "zelm_rep_ts_nh_token_bucket_alloc",
    "hbt_insert(&ts_nh_devlist, &ts_nh_dev->dev_node, zelm_ts_nh_devid_cmp)",
    "hbt_insert(&pfe_dev->nde_iflist, &ifl->ndi_node, zelm_ts_nh_ifindex_cmp)",
    "hbt_insert(&dev->pfe_dev.nde_blist, &ntb->ntb_bnode, zelm_ts_nh_bucket_cmp)"};

uint32_t &ucast_active_bktid = ts_pool.uc_front;
uint32_t &flood_active_bktid = ts_pool.flood_front;

struct zelm_dev *zelm_ts_nh_token_device_locate(uint32_t devnum) { return zelm_nh_token_device_locate(&ts_pool, devnum); }

struct zelm_bucket *zelm_ts_nh_token_bucket_lookup(struct zelm_dev *dev, uint32_t index)
{
	return zelm_nh_token_bucket_lookup(dev, index);
}

int zelm_ts_nh_token_alloc(uint32_t devnum, uint32_t ifl_index, uint32_t *token, uint8_t kind)
{
	return zelm_pool_alloc(&ts_pool, devnum, ifl_index, token, kind, 0, 0);
}

int zelm_ts_nh_token_dealloc(uint32_t devnum, uint32_t token) { return zelm_pool_dealloc(&ts_pool, devnum, token); }

int zelm_ts_iff_token_alloc(uint32_t devnum, uint32_t ifl_index, uint32_t *token, uint8_t kind)
{
	return zelm_ts_nh_token_alloc(devnum, ifl_index, token, kind);
}

int zelm_ts_iff_token_dealloc(uint32_t devnum, uint32_t token) { return zelm_ts_nh_token_dealloc(devnum, token); }

