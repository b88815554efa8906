#ifndef _NETPFE_IF_PFE_GE_STAT_H_
#define _NETPFE_IF_PFE_GE_STAT_H_

// An Ethernet port's statistics from the engines: the port's record, the
// engines' replies that fill it, and the statistics hook that asks for
// them and packs them for a daemon.
#include "sys/netpfe/ifmedia/if_pfe_ge_stat_wire.h"
#include "sys/netpfe/stats/if_pfe_bundle_stats.h"

struct ifd_t;
struct ifl_t;
struct ifallstats;

// The port's statistics record, host order. Its pieces travel to daemons
// unchanged (bytes 0-775 as TLV 34, the counters as 35 and 36, the first
// optics PM block as 362), so the layout is fixed.
struct __attribute__((packed)) if_pfe_ge_stats {
	uint32_t alarm[2];                // class 5 (bits 0-1), class 20 (bits 0-28)
	uint32_t mac_w[3];                // MAC group words
	uint8_t mac_b20;
	uint8_t link_b21[2];
	uint8_t mac_b23;
	uint8_t link_b24[6];
	uint8_t both_b30;
	uint8_t link_b31[2];
	uint8_t mac_b33;
	uint8_t pad34[2];
	uint64_t link64;
	uint64_t mac64;
	uint8_t mac_b52[2];
	uint8_t pad54[2];
	uint8_t optics[GE_OPTICS_LEN];
	uint64_t mac_cur[GE_MAC_COUNTERS];
	uint64_t mac_base[GE_MAC_COUNTERS];
	uint8_t macstats[GE_MACSTATS_LEN];
	uint16_t macdb_expect;            // the handle a requester looks for
	uint16_t macdb_ifd;
	uint16_t macdb_word;
	uint8_t pad2414[2];
	uint16_t macdb_count;
	uint8_t pad2418[6];
	uint8_t macdb[2][GE_MACDB_ENTRIES * GE_MACDB_ENTRY_LEN];
	uint8_t pad3576[8];
	uint32_t optics_pm[2][GE_OPTICS_PM_WORDS];
};
static_assert(offsetof(struct if_pfe_ge_stats, link64) == 36);
static_assert(offsetof(struct if_pfe_ge_stats, optics) == 56);
static_assert(offsetof(struct if_pfe_ge_stats, mac_cur) == 776);
static_assert(offsetof(struct if_pfe_ge_stats, mac_base) == 1440);
static_assert(offsetof(struct if_pfe_ge_stats, macstats) == 2104);
static_assert(offsetof(struct if_pfe_ge_stats, macdb_count) == 2416);
static_assert(offsetof(struct if_pfe_ge_stats, macdb) == 2424);
static_assert(offsetof(struct if_pfe_ge_stats, optics_pm) == 3584);
static_assert(sizeof(struct if_pfe_ge_stats) == 3856);
inline constexpr uint32_t GE_STATS_TLV34_LEN = offsetof(struct if_pfe_ge_stats, mac_cur);

// Statistics TLV bytes the record adds to a port's buffer.
uint32_t if_pfe_ge_stat_tlv_len(uint16_t porttype);
// The whole statistics buffer of the port as the hook would fill it now:
// the record's TLVs, its queue-level counters current and at the last
// clear, its STP, multicast, pre-classifier and MACsec blocks.
uint32_t if_pfe_ge_stat_buffer_len(struct ifd_t *ifd);

// The port's queue-level counters as they stood at the last clear, each
// block of the count its current block had then (zero until the first
// clear); made on the first read or clear, freed with the port.
// The engines' fabric counters of the port and their last reply's flags,
// as TLVs 6 and 7 carry them.
struct __attribute__((packed)) if_pfe_ge_traffic {
	uint64_t fixed[11];
	uint32_t reply_flags;
};
static_assert(sizeof(struct if_pfe_ge_traffic) == 92);
struct if_pfe_ge_qbase {
	struct if_pfe_q_area *egress, *chassis, *ingress, *remaining, *ingress_remaining;
	struct if_pfe_voq_area *voq;
	struct if_pfe_extra_block lsi;
	struct if_pfe_ge_traffic traffic;
};
void if_pfe_ge_qbase_free(struct if_pfe_ge_qbase *b);

// The port's record (made with the port; null for other devices).
struct if_pfe_ge_stats *if_pfe_ge_stats_of(struct ifd_t *ifd);

// The statistics hook of Ethernet ports: 0, an errno or -1.
int if_pfe_ge_stat(struct ifd_t *ifd, int op, struct ifl_t *ifl, uint8_t kind, struct ifallstats *st);
// The TLVs of a read from the counters the port has now (asking no
// engine) into st's buffer of st->tlv_len bytes, st->tlv_len then the
// bytes written: 0, or -1 (logged) for a buffer smaller than the port's
// TLVs or a block whose baseline counts otherwise. A port whose media
// flags have 0x80 and whose encapsulation its egress queues count first
// takes its output counters (and their baseline) from its queues.
int if_pfe_ge_stat_pack(struct ifd_t *ifd, struct ifallstats *st);

// The MAC statistics and MAC database hooks of Ethernet ports: a unit's
// 304-byte counter block, or the holder's entries of the port (or, with
// query flag 0x4000, of the unit's channel). 0, -1 for a kind or port
// that keeps none, EBUSY while another is asked, or the engines' error.
int if_pfe_ge_mac_stats(struct ifd_t *ifd, int op, struct ifl_t *ifl, uint8_t kind, void *buf);
int if_pfe_ge_mac_db(struct ifd_t *ifd, int op, struct ifl_t *ifl, uint8_t kind, void *query);
// Their clears, sent to the engines: 0 or the send's error.
int if_pfe_ge_clear_mac_stats(struct ifd_t *ifd, struct ifl_t *ifl, int whole);
int if_pfe_ge_clear_mac_db(struct ifd_t *ifd, struct ifl_t *ifl, uint32_t sel_low, uint32_t sel_high, uint32_t option,
    int whole);

// The engines' statistics replies (header host order, body as received):
// 0, or EINVAL for a body shorter than its layout.
int if_pfe_ge_stat_reply(struct ifd_t *ifd, struct if_pfe_ge_stats *rec, const uint8_t *msg, int slot);

// The optics decoders: 0, or EINVAL without both blocks.
int if_pfe_optics_link_info_ipc(const struct if_msg_ge_optics_link *src, uint8_t *dst);
int if_pfe_optics_lane_info_ipc(const struct if_msg_ge_optics_lane *src, uint8_t *dst);
int if_pfe_optics_pm_link_info_ipc(const uint32_t *src, uint32_t *dst);
int if_pfe_optics_ext_info_ipc(const struct if_msg_ge_optics_ext *src, uint8_t *dst);

#endif
