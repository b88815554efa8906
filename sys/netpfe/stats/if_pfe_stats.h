#ifndef _NETPFE_IF_PFE_STATS_H_
#define _NETPFE_IF_PFE_STATS_H_

// Interface statistics from the forwarding engines: the engines count the
// ports' traffic, the kernel asks every engine that holds a device or unit
// (IFD stats, IFL stats), adds the replies into accumulators, and publishes
// the totals once every engine has answered. Device totals are cached for
// a while; a clear is a snapshot, never a message; what an engine reported
// before it left stays in the residuals.
//
// Locks: Giant. Readers sleep in the routing-socket writer's thread and
// find their device or unit again by index and generation afterwards;
// replies arrive in the peers' proxy threads.
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;
struct iff_t;
struct ifallstats;
struct pfestat_req;
struct if_pfe_ifd_qstats;

inline constexpr uint16_t IF_MSG_IFD_STATS = 5;
inline constexpr uint16_t IF_MSG_IFL_STATS = 25;
inline constexpr uint16_t IF_MSG_IFF_VPLS_STATS = 139;
inline constexpr uint16_t IF_MSG_IFL_L2_POLICER_STATS = 169;

// The traffic statistics record of devices, units, their accumulators,
// residuals and snapshots (host order).
struct __attribute__((packed)) if_traffic_rec {
	uint64_t ibytes, obytes, ipackets, opackets;
	uint64_t ibytes2, obytes2, ipackets2, opackets2;
	uint64_t c9, c10;
	uint64_t imcast, omcast;
	uint64_t c96;                    // not filled by replies
	uint32_t a, b;
	uint32_t flags;
	uint8_t tail[8];                 // the read's time stamp
};
static_assert(sizeof(struct if_traffic_rec) == 124);

// The error statistics record: thirteen counters.
struct if_error_rec {
	uint64_t e[13];
};
static_assert(sizeof(struct if_error_rec) == 104);

// Request bodies, big-endian.
struct __attribute__((packed)) if_msg_ifd_stats_req {
	uint32_t ifd_index;
	uint16_t req_id;
	uint16_t zero;
	uint32_t zero2;
};
static_assert(sizeof(struct if_msg_ifd_stats_req) == 12);

struct __attribute__((packed)) if_msg_ifl_stats_req {
	uint32_t ifl_index;
	uint16_t zero;
	uint16_t req_id;
};
static_assert(sizeof(struct if_msg_ifl_stats_req) == 8);

struct __attribute__((packed)) if_msg_iff_stats_req {
	uint32_t ifl_index;
	uint32_t word;                   // the family's instance (its route table)
	uint16_t req_id;
	uint16_t zero;
};
static_assert(sizeof(struct if_msg_iff_stats_req) == 12);

// A VPLS family's counters: f2..f5 always, f0, f1, f6 and f7 when flags
// bit 1 says so.
struct __attribute__((packed)) if_msg_iff_stats_reply {
	uint32_t ifl_index;
	uint32_t word;
	uint16_t req_id;
	uint16_t peer;
	uint32_t unused;
	uint64_t f[8];
	uint32_t flags;
};
static_assert(sizeof(struct if_msg_iff_stats_reply) == 84);
inline constexpr uint32_t IFF_STATS_ALL_VALID = 0x2;

// A virtual path's statistics reply ("IFVP stats"), big-endian.
inline constexpr uint16_t IF_MSG_IFVP_STATS = 116;
struct __attribute__((packed)) if_msg_ifvp_stats_reply {
	uint32_t ifd_index;
	uint8_t pad[2];
	uint8_t vpi;
	uint8_t flags;
	uint64_t ipackets, ibytes, c24, c32, opackets, obytes, c56, c64;
	uint16_t req_id;
	uint16_t peer;
};
static_assert(sizeof(struct if_msg_ifvp_stats_reply) == 76);

// A unit's layer-2 policer request, big-endian.
struct __attribute__((packed)) if_msg_ifl_pol_stats_req {
	uint32_t ifl_index;
	uint16_t req_id;
	uint16_t zero;
};
static_assert(sizeof(struct if_msg_ifl_pol_stats_req) == 8);
// Whether a unit's engines keep layer-2 policer counters for it: the first
// of its families' filter lists of 1 to 32 entries that names an input
// (kind 3) or output (kind 131) policer; the two policers, 0 none.
inline constexpr uint8_t IFF_FILTER_IN_POLICER = 3, IFF_FILTER_OUT_POLICER = 131;
inline constexpr uint16_t IFF_FILTERS_POLICER_MAX = 32;
bool ifl_l2_policers(const struct ifl_t *ifl, uint32_t *in, uint32_t *out);

// A unit's layer-2 policer counters: two groups of five (low, medium-low,
// medium-high, high loss priority, drops) at counters 0 and 15.
inline constexpr uint32_t IFL_POL_COUNTERS = 30;
struct __attribute__((packed)) if_msg_ifl_pol_stats_reply {
	uint32_t ifl_index;
	uint32_t unused;
	uint64_t c[IFL_POL_COUNTERS];
	uint16_t req_id;
	uint16_t peer;
};
static_assert(sizeof(struct if_msg_ifl_pol_stats_reply) == 252);

// A family's counter block (host order), as readers see it.
struct __attribute__((packed)) if_iff_counters {
	uint64_t c[8];
	uint32_t flags;                  // bit 0 counters 2-5 valid, bit 1 all
};
static_assert(sizeof(struct if_iff_counters) == 68);

// Reply bodies, big-endian; TLVs follow.
struct __attribute__((packed)) if_msg_ifd_stats_reply {
	uint32_t ifd_index;
	uint32_t reserved;
	uint64_t r[16];                  // error counters R1..R16
	uint64_t ipackets, opackets, ibytes, obytes;
	uint64_t ipackets2, ibytes2, opackets2, obytes2;
	uint32_t a, b;
	uint64_t c9, c10;
	uint64_t stp[4];
	uint64_t imcast, omcast;
	uint64_t x_ipackets, x_ibytes, x_a, x_c9;   // excluded from some port types' input
	uint16_t req_id;
	uint16_t peer;
	uint8_t status;
	uint8_t reserved2;
	uint16_t tlv_len;
};
static_assert(sizeof(struct if_msg_ifd_stats_reply) == 312);

struct __attribute__((packed)) if_msg_ifl_stats_reply {
	uint32_t ifl_index;
	uint32_t reserved;
	uint64_t ipackets, ibytes, opackets, obytes;
	uint64_t ipackets2, ibytes2, opackets2, obytes2;
	uint32_t a, b;
	uint64_t c9, c10;
	uint16_t req_id;
	uint16_t peer;
	uint16_t tlv_len;
};
static_assert(sizeof(struct if_msg_ifl_stats_reply) == 102);

// A peer type's statistics flags: what its replies carry.
inline constexpr uint8_t PEER_STATS_ERRORS = 0x1;
inline constexpr uint8_t PEER_STATS_TRAFFIC = 0x2;
inline constexpr uint8_t PEER_STATS_HISTORY = 0x4;

// The device's forwarding-engine statistics (hung on its ifd_pfe record).
struct if_pfe_ifd_stats {
	struct if_traffic_rec *acc;       // replies add into these
	struct if_error_rec *err_acc;
	struct if_traffic_rec *residual;  // what departed engines had counted
	struct pfestat_req *pending;      // the read in flight, joined by later readers
	uint32_t refresh;                 // tenths of a second of uptime; 0 never
	struct if_traffic_rec **peer;     // the last reply of each peer slot
	uint32_t npeer;
	struct if_pfe_ifd_qstats *q;      // queue-level counters, once set up
};

// The unit's (hung on its ifl_pfe record; created on first read).
struct if_pfe_ifl_stats {
	struct if_traffic_rec *acc;
	struct if_traffic_rec *residual;
	struct if_traffic_rec *prev;      // the last totals published, for engines whose counters run backwards
	struct if_traffic_rec **peer;
	uint32_t npeer;
	struct pfestat_req *pending;      // the waiting read in flight, joined by later readers of its kind
	const struct ifl_read_kind *pending_kind;
};

// How long device totals stay valid, in tenths of a second, and what the
// decisions were.
extern int stats_agging_delta_time;
extern uint32_t stats_cache_hit, stats_cache_miss;

// Uptime in tenths of a second, as refresh times are kept.
uint32_t if_pfe_stats_tsecs(void);
// 1 when the device's totals must be fetched again.
int stats_need_refresh(uint32_t refresh_time);

// The media statistics hook of forwarding-engine devices: kinds 0, 2 and
// 3 come from the engines; kind 1 is the kernel's own (-1).
int if_pfe_ifd_statsop(struct ifd_t *ifd, int op, struct ifl_t *ifl, uint8_t kind, struct ifallstats *st);
// The statistics TLV area a read of the device needs as it stands now.
uint32_t if_pfe_get_tlv_stat_len(struct ifd_t *ifd);
// A read's TLV buffer of a device (M_TLV_STAT) and of a unit (M_IFSTAT),
// sized as above: null when nothing is to be carried (*len 0) or no
// memory is to be had; the frees take null.
uint8_t *if_pfe_alloc_tlv_stat(struct ifd_t *ifd, uint32_t *len);
uint8_t *if_pfe_alloc_l_tlv_stat(struct ifl_t *ifl, uint32_t *len);
void if_pfe_free_tlv_stat(uint8_t *buf);
void if_pfe_free_l_tlv_stat(uint8_t *buf);
int ifd_get_traffic_stats(struct ifd_t *ifd);
// A device's refresh when its counters are stale (joining a read in
// flight): its queue-level counters too when it keeps them. 0 or the
// read's errno; `timed_out` is the traced line of a read that ended
// otherwise than by ENOENT or EAGAIN.
int if_pfe_ifd_stats_refresh(struct ifd_t *ifd, const char *timed_out);
int if_pfe_iflstat(struct ifd_t *ifd, int op, struct ifl_t *ifl, uint8_t kind, struct ifallstats *st);
// One more statistics TLV (type, its length with the header, the value in
// host order) at the end of the reply's TLVs, which hold at most room
// bytes; false, nothing written, when it does not fit.
bool if_pfe_stat_put_tlv(struct ifallstats *st, uint32_t room, uint16_t type, const void *value, uint16_t len);

// A device's and a unit's statistics requests: the one pending on the
// device (1, or 0 and none; never while a relayed request is served, which
// asks for its own), a new one of at least the minimum size (0, EINVAL,
// ENOMEM; *out set or null), the wait (0, EAGAIN for an asynchronous unit
// read, ETIMEDOUT, or ENOENT when the object went or was replaced while the
// reader slept) and the release.
inline constexpr uint32_t IFD_PFESTAT_REQ_MIN = 124, IFL_PFESTAT_REQ_MIN = 144;
int if_pfestat_req_pending(struct pfestat_req *pending, struct pfestat_req **req);
int ifd_pfestat_req_pending(struct ifd_t *ifd, struct pfestat_req **req);
int ifd_pfestat_req_alloc(struct pfestat_req **out, uint32_t size, struct ifd_t *ifd);
int ifd_pfestat_req_wait(struct ifd_t *ifd, const char *name, struct pfestat_req *req);
void ifd_pfestat_req_free(struct pfestat_req *req);
struct pfestat_ops;
int ifl_pfestat_req_alloc(struct pfestat_req **out, uint32_t size, const struct pfestat_ops *ops, struct ifl_t *ifl,
    uint8_t kind);
int ifl_pfestat_req_wait(struct ifl_t *ifl, const char *name, struct pfestat_req *req);
void ifl_pfestat_req_free(struct pfestat_req *req);
// The waiting read in flight on the unit, whichever its kind.
int ifl_pfestat_req_pending(struct ifl_t *ifl, struct pfestat_req **req);
// A family's: always waited for, by every reader that joins it (the last
// one releases it); ENOENT when the family went meanwhile.
inline constexpr uint32_t IFF_PFESTAT_REQ_MIN = 120;
struct iff_t;
int iff_pfestat_req_pending(struct iff_t *iff, struct pfestat_req **req);
int iff_pfestat_req_alloc(struct pfestat_req **out, uint32_t size, struct iff_t *iff);
int iff_pfestat_req_wait(struct iff_t *iff, const char *name, struct pfestat_req *req);
void iff_pfestat_req_free(struct pfestat_req *req);

// Sleeping for statistics (media drivers): on the channel for at most 100
// ticks at priority 88, then the object found again by index and
// generation (a family also by its number on the unit, a circuit by its
// number): 0 woken, EAGAIN timed out, ENOENT when it went or was replaced,
// EINVAL without object or channel. The wake-ups wake every sleeper.
struct ifvc_t;
int if_pfe_ifd_tsleep(struct ifd_t *ifd, const char *wmesg);
int if_pfe_ifd_qs_tsleep(const void *chan, struct ifd_t *ifd, const char *wmesg);
int if_pfe_ifd_generic_tsleep(struct ifd_t *ifd, const void *chan, const char *wmesg);
int if_pfe_ifl_tsleep(struct ifl_t *ifl, const char *wmesg);
int if_pfe_iff_tsleep(struct iff_t *iff, const char *wmesg);
int if_pfe_ifvc_tsleep(struct ifl_t *ifl, struct ifvc_t *ifvc, const char *wmesg);
void if_pfe_ifd_wakeup(struct ifd_t *ifd);
void if_pfe_ifd_qs_wakeup(const void *chan);
void if_pfe_ifd_generic_wakeup(const void *chan);
void if_pfe_ifl_wakeup(struct ifl_t *ifl);
void if_pfe_iff_wakeup(struct iff_t *iff);
void if_pfe_ifvc_wakeup(struct ifvc_t *ifvc);

// A family read's sums become the family's counters once every engine
// answered (no memory: it keeps what it showed).
void if_msg_iff_stats_post_process(struct iff_t *iff, const struct if_iff_counters *sums);

// Request builders: 0 (also when no engine holds the object: nothing is
// expected), 12, or the send's error.
int if_msg_ifd_stats(struct ifd_t *ifd, struct pfestat_req *req);
int if_msg_ifl_stats(struct ifl_t *ifl, int all_engines, struct pfestat_req *req);
// Only VPLS families are asked (-1 for others).
int if_msg_iff_stats(struct iff_t *iff, int all_engines, struct pfestat_req *req);

// A reply's request by its big-endian id field: 0 and the request, 22
// for id 0, 2 for an id of no request, 60 for one that has ended; a found
// request made for the master routing engine has the reply relayed to it.
int if_pfestat_ntoh_get_and_relay(uint8_t *id_field, uint8_t *peer_field, int slot, uint8_t *msg,
    struct pfestat_req **req);

// A VPLS family's statistics: the engines' counters (the read in flight
// joined, else one made, with the line-card chassis relay), waited for; for
// a get or get-next (kind 4 or 5) with an output the counter block and, as
// its extension, the family's auxiliary counters. 0, ENOENT, EAGAIN or the
// request's error; a time-out answers with what came in.
struct iff_allstats;
int vpls_get_iff_pfe_stats(struct iff_t *iff, int kind, struct iff_allstats *out);
// The extension record: type 0, its length 16, the three auxiliary words
// (host order, as the rest of the reply).
struct vpls_iff_stats_ext {
	uint16_t type;
	uint16_t len;
	uint32_t aux[3];
};
static_assert(sizeof(struct vpls_iff_stats_ext) == 16);

// The line-card chassis relays: a daemon's statistics request, the one this
// thread serves, copied to every routing engine that takes it (none on a
// chassis without line-card chassis), stamped with the request's id and
// the relay flags; the request then also waits for their close messages.
// 0 (also for an absent device, or no taker) or an errno.
int if_msg_ifd_lcc_stats(struct ifd_t *ifd, struct pfestat_req *req);
int if_msg_ifdalarm_lcc_stats(struct ifd_t *ifd, struct pfestat_req *req);
int if_msg_macstats_lcc_stats(struct ifd_t *ifd, struct pfestat_req *req);
int if_msg_macdb_lcc_stats(struct ifd_t *ifd, struct pfestat_req *req);
int if_msg_ifl_lcc_stats(struct ifl_t *ifl, struct pfestat_req *req);
int if_msg_iff_lcc_stats(struct iff_t *iff, struct pfestat_req *req);

// Replies (subtypes 5 and 25) as the IF Management handler hands them on:
// the whole message, header in host order, body as it came. 0 consumed,
// else an errno; a reply is added in only while its sender still owes it.
int if_pfe_msg_ifd_stats(struct ifd_t *ifd, const uint8_t *msg, int slot);
int if_pfe_msg_ifl_stats(struct ifl_t *ifl, const uint8_t *msg, int slot);
int if_pfe_msg_iff_stats(struct ifl_t *ifl, const uint8_t *msg, int slot);
// A virtual path's statistics reply. No read of a path asks the engines,
// so it answers nothing: naming no read in flight it is dropped quietly
// (0), naming a read of another kind it is dropped and logged.
int if_pfe_msg_ifvp_stats(struct ifd_t *ifd, const uint8_t *msg, int slot);
// The unit's policer counters replace its policer block (what a unit
// statistics reply carries).
int if_pfe_msg_ifl_pol_stats(struct ifl_t *ifl, const uint8_t *msg, int slot);
// A reply's multicast statistics (TLV 296, big-endian counters) added
// into a read's multicast sums (host order), or with `store` written over
// a block; a block's first IFS_MCAST_COUNTERS_LEN bytes are the counters.
inline constexpr uint32_t IFS_MCAST_COUNTERS_LEN = 128;
void ifs_mcast_stats_msg_get_info(const uint8_t *value, uint32_t len, void *mcast, bool store = false);
// A port's pre-classifier counters (TLV 334 of the engines' replies):
// three arrays of eight counters, one slot of each per traffic class, and
// the class of each slot (255: slot not in use). Reported to daemons as
// TLVs 334 (current), 335 (at the last clear) and 333 (the class map).
inline constexpr uint32_t PRECL_SLOTS = 8;
struct if_pfe_precl_counters {
	uint64_t c[3][PRECL_SLOTS];
};
static_assert(sizeof(struct if_pfe_precl_counters) == 192);
struct if_pfe_precl_stats {
	struct if_pfe_precl_counters cur, base;
	uint8_t classes[PRECL_SLOTS];
};
inline constexpr uint32_t PRECL_TLV_VALUE_LEN = sizeof(struct if_pfe_precl_counters) + PRECL_SLOTS;
// A port's MACsec counters (TLV 347): forty counters, two 16-bit words and
// a 32-bit word, reported as TLVs 347 (current) and 348 (at the last clear).
inline constexpr uint32_t MACSEC_COUNTERS = 40;
struct if_pfe_macsec_counters {
	uint64_t c[MACSEC_COUNTERS];
	uint16_t w16[2];
	uint32_t w32;
};
static_assert(sizeof(struct if_pfe_macsec_counters) == 328);
struct if_pfe_macsec_stats {
	struct if_pfe_macsec_counters cur, base;
};
inline constexpr uint16_t IFTLV_TYPE_PRECL_MAP_T = 333, IFTLV_TYPE_PRECL_STATS_T = 334,
			  IFTLV_TYPE_PRECL_BASE_T = 335, IFTLV_TYPE_MACSEC_STATS_T = 347,
			  IFTLV_TYPE_MACSEC_BASE_T = 348;
// Statistics TLV bytes the two records take when present.
inline constexpr uint32_t PRECL_TLVS_LEN = 2 * (4 + 192) + 4 + PRECL_SLOTS;
inline constexpr uint32_t MACSEC_TLVS_LEN = 2 * (4 + 328);
// Allocates (on) or frees (off) a device's pre-classifier or MACsec
// record; 0 or ENOMEM.
struct ifd_pfe;
int if_pfe_ifd_precl_stats_alloc(struct ifd_pfe *rec, bool on);
int if_pfe_ifd_macsec_stats_alloc(struct ifd_pfe *rec, bool on);
// The TLVs of the two records into a statistics area (room bytes left);
// the bytes written, and the bytes they need.
uint32_t if_pfe_ifd_precl_macsec_tlv_len(const struct ifd_pfe *rec);
uint32_t if_pfe_ifd_precl_macsec_tlv_put(const struct ifd_pfe *rec, uint8_t *at, uint32_t room);
// A clear: the current counters become the baseline.
void if_pfe_ifd_precl_stats_clear(struct ifd_pfe *rec);
void if_pfe_ifd_macsec_stats_clear(struct ifd_pfe *rec);
// A device's multicast counters reach daemons as TLVs 296 (current) and
// 297 (at the last clear) while its multicast statistics are on (asked for
// by bit 0 of its device-specific flags, and not a bundle member's).
inline constexpr uint16_t IFTLV_TYPE_MCAST_STATS_T = 296, IFTLV_TYPE_MCAST_BASE_T = 297;
bool if_pfe_ifd_mcast_stats_on(const struct ifd_pfe *rec);
uint32_t if_pfe_ifd_mcast_tlv_len(const struct ifd_pfe *rec);
uint32_t if_pfe_ifd_mcast_tlv_put(const struct ifd_pfe *rec, uint8_t *at, uint32_t room);
// A clear of the multicast counters: their copy, made on first use (no
// memory: no clear).
void if_pfe_ifs_mcast_stats_clear(struct ifd_pfe *rec);
// Bad replies dropped so far (short, stale, unasked, for another object).
extern uint32_t if_pfe_stats_dropped;

// The engine in `slot` left: its last counters go into the residuals of
// every device and unit (and its slots restart at zero).
void if_pfe_stats_peer_save(int slot);

// Records of a device or unit, created on first use (null on no memory).
struct if_pfe_ifd_stats *if_pfe_ifd_stats_get(struct ifd_t *ifd);
struct if_pfe_ifl_stats *if_pfe_ifl_stats_get(struct ifl_t *ifl);
void if_pfe_ifd_stats_free(struct ifd_t *ifd);
// The unit's residual traffic record, made on first use (null: no memory).
struct if_traffic_rec *if_pfe_ifl_residual_get(struct ifl_t *ifl);
void if_pfe_ifl_stats_free(struct ifl_t *ifl);
// The unit's detach: its records go (a read still out finds it gone).
void if_pfe_ifl_stats_release(void *req, struct ifl_t *ifl);

#endif
