#ifndef _NET_IF_SUL_H_
#define _NET_IF_SUL_H_

// Shared uplinks: an Ethernet device two systems use at once. One owns the
// port and its hardware filters; the other owns the units configured on it
// and reaches the port through a tunnel to the owner. Both keep the same
// device and units, each marked with its own role.
//
// Locks: none of their own. Every entry point expects its caller (the
// routing-socket request path, the forwarding-engine message path or the
// output path) to serialise access to the device and its units.
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/sys/types.h"

struct if_info_item;
struct itable16;
struct rnh_t;

inline constexpr uint32_t IFTLV_SUL_INFO = 237;
inline constexpr uint32_t IFTLV_SUL_PARAMS = 238;
inline constexpr uint32_t IFTLV_SUL_TUNNEL_TOKEN = 239;
inline constexpr uint32_t IFTLV_SUL_IFL_STATUS = 240;
inline constexpr uint32_t IFTLV_SUL_IFL_VC_STATUS = 241;
inline constexpr uint32_t IFTLV_SUL_IFL_SERVNO = 292;

inline constexpr uint16_t SUL_IFD_OWNER = 0x1;
inline constexpr int SUL_QVX_MAX = 32;               // QVX ids 1 to 32
inline constexpr uint32_t SUL_OWNER_NAMELEN = 60;
inline constexpr uint32_t SUL_UNIT_NONE = 32767;      // the unit that gets no record

// Traffic this system itself sent on a device it does not own.
struct sul_local_stats {
	uint64_t obytes;
	uint64_t opackets;
	int64_t cur_bytes;
	int64_t prev_bytes;
	int32_t cur_packets;
	int32_t prev_packets;
};

// The driver's routine that rewrites a hardware destination filter.
using sul_filter_mod_t = int (*)(struct ifd_t *ifd, int op, uint8_t flags, const uint8_t *mac, uint32_t plen,
    int16_t index, struct i802_filter_entry **out);

// One per shared-uplink device (M_DEVBUF); its presence marks the device.
struct sul_ifd_info {
	uint16_t owner_flags;                  // SUL_IFD_OWNER: this system owns the device
	uint16_t uplink_value;
	int32_t cur_second;                    // the uptime second the per-second counts are of
	struct sul_local_stats *stats;         // a non-owner's (M_IFSTAT), else null
	struct itable16 **qvx_root;            // an Ethernet owner's SUL_QVX_MAX tables, else null
	sul_filter_mod_t filter_mod;
	const uint32_t *drv_trace;             // the driver's trace word (bit 0), null: none
};

// One per unit of a shared-uplink device (M_IFLOGICAL).
struct sul_ifl_info {
	struct ifl_t *peer_ifl;                // through which a non-owner reaches the owner
	char owner_name[SUL_OWNER_NAMELEN];
	uint8_t owner_namelen;
	uint8_t rx_valid;
	uint16_t rx_pfe_id;
	struct rnh_t *rx_nh;                   // its index names the unit's received tunnel traffic
	// The transmit token the other system gave: next-hop index and engine.
	uint8_t tx_valid;
	uint32_t tx_nh;
	uint16_t tx_pfe_id;
};

// Ownership.
int sul_is_ifd_owner(const struct ifd_t *ifd);
int sul_is_ifl_owner(const struct ifl_t *ifl);
int sul_non_ifd_owner_msg_bcast(int type, int subtype);
void sul_incr_local_output_stats(struct ifd_t *ifd, int32_t bytes, int32_t packets);
// What the output paths call after a successful send on any device.
void sul_output_done(struct ifd_t *ifd, uint64_t bytes, uint64_t packets);

// Records. The item lists are those of the device or unit request.
int sul_ifd_info_setup(struct ifd_t *ifd, const struct if_info_item *items, uint32_t nitems);
void sul_ifd_free(struct ifd_t *ifd);
// A later type-237 item on an existing record: owner bit and value only.
void sul_ifd_info_update(struct ifd_t *ifd, const struct if_info_item *item);
int sul_ifl_init(struct ifl_t *ifl, const struct if_info_item *items, uint32_t nitems);
void sul_ifl_free(struct ifl_t *ifl);
int sul_rx_tunnel_token_alloc(struct ifl_t *ifl, const struct if_info_item *items, uint32_t nitems);
void sul_rx_tunnel_token_free(struct ifl_t *ifl);

// QVX tables (filled by the protected-domain driver).
struct itable16 **sul_qvx_ea_ftable_root_get(struct ifd_t *ifd);
struct itable16 *sul_qvx_ea_ftable_get(struct itable16 **root, int id);
struct itable16 *sul_qvx_ea_ftable_add(struct itable16 **root, int id);
void sul_qvx_ea_ftable_del(struct itable16 **root, int id);
struct i802_filter_entry *sul_qvx_ea_filter_get(struct itable16 *table, uint16_t index);
int sul_qvx_ea_filter_add(struct itable16 *table, uint16_t index, struct i802_filter_entry *filter);
int sul_qvx_ea_filter_replace(struct itable16 *table, uint16_t index, struct i802_filter_entry *filter);
void sul_qvx_ea_filter_del(struct itable16 *table, uint16_t index);
struct i802_filter_entry *sul_qvx_ea_filter_getnext(struct itable16 *table, const uint16_t *prev, uint16_t *out);
int sul_qvx_ea_filter_update_all_qvx(struct ifd_t *ifd, uint8_t kind, struct i802_filter_entry *old_filter,
    uint16_t old_index, struct i802_filter_entry *new_filter, uint16_t new_index);

// Debugging.
void sul_ifd_i802_filter_show(struct ifd_t *ifd);
void sul_all_qvx_filter_show(struct ifd_t *ifd);
extern int shared_uplink_trace_level;

#endif
