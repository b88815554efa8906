#ifndef _NETPFE_IF_PFE_QSTATS_H_
#define _NETPFE_IF_PFE_QSTATS_H_

// Queue-level statistics of a device from the forwarding engines: B-chip
// counters, chassis queue counters, forwarding-class counters and
// virtual-output-queue counters. Large answers come in slices; each slice
// is folded into the device's counter areas and tells its read whether it
// is the one that completes the queues or classes.
//
// Locks: Giant. Replies arrive in the peers' proxy threads while the
// reader sleeps; folding happens before delivery, so the woken reader sees
// the folded counters.
#include <cstddef>

#include "sys/netpfe/stats/if_pfe_bundle_stats.h"
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;
struct pfe_peer_t;
struct pfestat_req;

inline constexpr uint16_t IF_MSG_IFD_BCHIP_STATS = 53;
inline constexpr uint16_t IF_MSG_IFD_QUEUE_STATS = 117;
inline constexpr uint16_t IF_MSG_IFD_CHASSIS_QUEUE_STATS = 138;
inline constexpr uint16_t IF_MSG_IFD_INGRESS_QUEUE_STATS = 164;
inline constexpr uint16_t IF_MSG_IFD_FC_STATS = 259;
inline constexpr uint16_t IF_MSG_IFD_VOQ_STATS = 262;

inline constexpr uint16_t IF_QSTATS_NO_CHILD = 0xffff;
inline constexpr uint16_t IF_QSTATS_FC_PER_MSG = 2;
inline constexpr uint32_t IF_QSTATS_VOQ_FPCS = 8;    // rows of a queue's arrays

// Reply bodies, big-endian. Counters are named by their byte offset.
struct __attribute__((packed)) if_msg_ifd_bchip_stats {
	uint32_t ifd_index;
	uint32_t b32[13];                 // b4 .. b52
	uint64_t b64[7];                  // b56 .. b104
	uint32_t b112;
	uint16_t req_id;
	uint16_t peer;
};
static_assert(sizeof(struct if_msg_ifd_bchip_stats) == 120);

// One queue's counters in a reply (224 bytes): what they feed in a queue
// block is said at each (counter k is q[k - 1]; arrays A to D are lp[0..3]).
struct __attribute__((packed)) if_msg_q_rec {
	uint64_t c4, c8;
	uint32_t c3, c7, c10, c12, c14;
	uint32_t unused36[3];
	uint32_t lp_c[4];
	uint64_t lp_d[4];
	uint64_t c1, c2, c5, c6, c9, c11, c13;
	uint8_t state;
	uint8_t unused153[7];
	uint64_t lp_a[4];
	uint64_t lp_b[4];
};
static_assert(sizeof(struct if_msg_q_rec) == 224);

// Device queue replies (IFD queue stats, IFD ingress queue stats, IFD
// chassis queue stats): this head, the aggregate entry, then `count`
// entries from queue `first` on.
struct __attribute__((packed)) if_msg_ifd_q_stats {
	uint32_t ifd_index;
	uint32_t unit;
	uint32_t flags;                   // chassis: ORed into the reply flags; bit 8 remaining set
	uint16_t req_id;
	uint16_t peer;
	uint32_t member;                  // IF_QSTATS_NO_CHILD for none
	uint16_t first;
	uint16_t count;
	uint32_t unit_word, ifd_word;
	struct if_msg_q_rec aggregate;
};
static_assert(sizeof(struct if_msg_ifd_q_stats) == 256);
inline constexpr uint32_t IF_QSTATS_REMAINING = 0x100;

struct __attribute__((packed)) if_msg_ifd_fc_stats {
	uint32_t ifd_index;
	uint32_t word;
	uint32_t child;
	uint16_t req_id;
	uint16_t peer;
	uint16_t first;
	uint16_t nclasses;
	uint32_t unused;
};
static_assert(sizeof(struct if_msg_ifd_fc_stats) == 24);

struct __attribute__((packed)) if_msg_fc_rec {
	uint64_t row[12][5];
};
static_assert(sizeof(struct if_msg_fc_rec) == sizeof(struct if_pfe_fc_class));

struct __attribute__((packed)) if_msg_ifd_voq_stats {
	uint32_t ifd_index;
	uint32_t word;
	uint16_t req_id;
	uint16_t peer;
	uint32_t child;
	uint16_t first;
	uint16_t count;
	uint32_t fpc;
};
static_assert(sizeof(struct if_msg_ifd_voq_stats) == 24);

struct __attribute__((packed)) if_msg_voq_rec {
	uint32_t c[8];
	uint32_t d[8];
	uint64_t a[8];
	uint64_t b[8];
	uint8_t state[8];
};
static_assert(sizeof(struct if_msg_voq_rec) == 200);

// Which queue blocks a device has (its second flags).
inline constexpr uint16_t IF_QS_INGRESS = 0x4;
inline constexpr uint16_t IF_QS_REMAINING = 0x40;
inline constexpr uint16_t IF_QS_CHASSIS = 0x100;   // chassis queue counters are asked for
inline constexpr uint16_t IF_QS_VOQ = 0x200;

// What one engine last reported of a device's B-chip, egress, ingress and
// chassis queue counters; and, as the remote set, what engines that left
// had reported, which every later read starts from.
struct if_pfe_qpeer {
	uint64_t fixed[11];
	struct if_pfe_extra_block lsi;
	struct if_pfe_q_area *egress, *chassis, *ingress;
	struct if_pfe_fc_block *fc;       // when the device has classes
	struct if_pfe_voq_area *voq;      // when the device has output queues
};

// A device's queue-level counters (on its statistics record, M_IFSTAT),
// sized for its queues and classes when they are set up; the engines'
// replies add into them.
struct if_pfe_ifd_qstats {
	uint16_t nqueues;                 // the device's queue count
	uint16_t flags2;                  // IF_QS_*
	uint64_t fixed[11];
	uint32_t reply_flags;
	struct if_pfe_q_area *egress, *chassis, *remaining, *ingress, *ingress_remaining;
	struct if_pfe_q_block aggregate;
	struct if_pfe_extra_block lsi;
	uint16_t fc_count;                // classes the engines last reported
	uint16_t fc_configured;           // classes the configuration has
	struct if_pfe_fc_block *fc;
	uint16_t fc_clear_count;
	struct if_pfe_fc_block *fc_clear; // what a clear took away
	struct if_pfe_voq_area *voq;
	struct if_pfe_qpeer **peer;       // by engine slot, made on an engine's first reply
	uint32_t npeer;
	struct if_pfe_qpeer *remote;      // made when the first engine with counters leaves
};

// Sets up (again) the device's queue-level counters for `nqueues` queues,
// `nclasses` configured classes and the blocks `flags2` names, all zero:
// 0, EINVAL (over 16 classes) or ENOMEM.
int if_pfe_ifd_qstats_setup(struct ifd_t *ifd, uint16_t nqueues, uint16_t nclasses, uint16_t flags2);
// A zeroed counted block of `size` bytes (queue, forwarding-class or
// output-queue counters) whose count is stored in its header: 0, or
// ENOMEM with the slot null.
int if_pfe_queue_counters_alloc(struct if_pfe_q_area **slot, uint32_t size, uint16_t count);
int if_pfe_fc_counters_alloc(struct if_pfe_fc_block **slot, uint32_t size, uint16_t count);
int if_pfe_voq_counters_alloc(struct if_pfe_voq_area **slot, uint32_t size, uint16_t count);
// Whether the device has ingress queues.
bool if_pfe_ifd_has_ingress(const struct ifd_t *ifd, const struct if_pfe_ifd_qstats *q);
struct if_pfe_ifd_qstats *if_pfe_ifd_qstats_of(const struct ifd_t *ifd);
void if_pfe_ifd_qstats_free(struct if_pfe_ifd_qstats *q);

// Requests for a device's queue-level counters. The B-chip request resets
// the fixed, egress, remaining and ingress counters and goes on with the
// queue requests (one flush for all), then the class and output-queue
// requests when the device has them; its result is the last builder's. The
// chassis request resets and asks for the chassis queues alone. 0 also
// when the device is not on the forwarding side; ENOENT without its
// counters; ENOMEM when an engine cannot take a request now.
struct pfestat_mask;
int if_msg_ifd_bchip_stats(struct ifd_t *ifd, struct pfestat_req *req);
int if_msg_ifd_qstats(struct ifd_t *ifd, struct pfestat_req *req, struct pfestat_mask *set);
int if_msg_ifd_fc_stats(struct ifd_t *ifd, struct pfestat_req *req, struct pfestat_mask *set);
int if_msg_ifd_voq_stats(struct ifd_t *ifd, struct pfestat_req *req, struct pfestat_mask *set);
int if_msg_ifd_chassis_q_stats(struct ifd_t *ifd, struct pfestat_req *req);

// The device's queue-level counters as TLVs (u16 type, u16 length with
// the header, host order, unpadded) for a daemon's read: the bytes they
// take, and the bytes written into buf (never more than room).
uint32_t if_pfe_ifd_qstats_tlv_len(const struct ifd_t *ifd);
uint32_t if_pfe_ifd_qstats_tlv_put(const struct ifd_t *ifd, uint8_t *buf, uint32_t room);

// The engine in `slot` left: what it last reported of the device's queue
// counters is added into the remote set, and its slot restarts at zero.
void if_pfe_ifd_qstats_peer_save(struct ifd_t *ifd, uint32_t slot);

// The output counters of a device or unit whose media flags have 0x80 and
// whose encapsulation is one its egress queues count (the engines' own
// output counters do not see that traffic): output bytes, output packets,
// counter 10 and the 32-bit counter B of the traffic record become the sums
// of the queues' sent bytes, sent packets, counter 8 and counter 7's low
// word. Nothing without a record or a block.
inline constexpr uint16_t IF_LF_QUEUE_COUNTERS = 0x80;
bool if_pfe_q_counted_encaps(uint8_t encaps);
struct if_traffic_rec;
void if_pfe_q_traffic_sum(struct if_traffic_rec *t, const struct if_pfe_q_area *a);

// One wire record (big-endian) added into a block.
void if_add_q_counters(struct if_pfe_q_block *q, const struct if_msg_q_rec *rec);
void if_add_fc_counters(struct if_pfe_fc_class *c, const struct if_msg_fc_rec *rec);
void if_add_voq_counters(struct if_pfe_voq_part *v, const struct if_msg_voq_rec *rec, uint32_t fpc);

// The platform's device statistics hook, called after a local fold (null:
// none).
extern void (*if_pfe_plat_ifd_stats)(struct ifd_t *ifd, struct pfe_peer_t *sender, const uint8_t *msg,
    struct pfestat_req *req);

// Replies (subtypes 53, 117, 138, 164, 259, 262) as the IF Management handler hands
// them on: 0 consumed or dropped as stale or unasked; EINVAL for a slice
// that does not fit its message, the device's queues or classes, or names
// a child device that does not exist.
int if_pfe_msg_ifd_bchip_stats(struct ifd_t *ifd, const uint8_t *msg, int slot);
int if_pfe_msg_ifd_chassis_q_stats(struct ifd_t *ifd, const uint8_t *msg, int slot);
int if_pfe_msg_ifd_q_stats(struct ifd_t *ifd, const uint8_t *msg, int slot);
int if_pfe_msg_ifd_fc_stats(struct ifd_t *ifd, const uint8_t *msg, int slot);
int if_pfe_msg_ifd_voq_stats(struct ifd_t *ifd, const uint8_t *msg, int slot);

// Who keeps queue counters (the scheduled devices: linkflags 0x4410):
// the generic code for a device's and a unit's queues, the device's driver
// for its units' replies, a tunnel device's card for its queues. The
// switch products (S) and the router products (R) decide for some ports.
bool if_pfe_switch_product(uint32_t product_type);
bool if_pfe_router_product(uint32_t product_type);
bool if_pfe_ifd_generic_q_stats_needed(const struct ifd_t *ifd);
bool if_pfe_ifl_generic_q_stats_needed(struct ifd_t *ifd, struct ifl_t *ifl);
bool if_pfe_driver_handles_ifd_q_stats(const struct ifd_t *ifd);
bool pic_maintains_tunnel_interface_qstats(const struct ifd_t *ifd);

// A unit's queue counters: the requests of a unit read (IFL queue stats,
// and IFL ingress queue stats where the layer-2 device has ingress queues),
// 0 also when the unit keeps none, else the send's error; the replies (0,
// or EINVAL for one that does not fit its message, the device's queues or
// the unit's blocks, or names a unit of another device).
inline constexpr uint16_t IF_MSG_IFL_QUEUE_STATS = 127;
inline constexpr uint16_t IF_MSG_IFL_INGRESS_QUEUE_STATS = 165;
int if_msg_ifl_q_stats(struct ifl_t *ifl, struct ifd_t *phy, struct ifd_t *l2, struct pfestat_req *req);
int if_pfe_msg_ifl_q_stats(struct ifd_t *ifd, const uint8_t *msg, int slot);
// The queues of the second (ingress) set of units of a layer-2 device.
uint16_t if_pfe_ifl_qstats_ingress_count(const struct ifd_t *l2);

// The unit's queue blocks on its configuration: made for units that need
// them (0, or ENOMEM / the record's error), and the statistics TLV room
// they take; freed with the unit's record or a failed change.
inline constexpr uint32_t IFL_QSTAT_TLV_PER_QUEUE = 496, IFL_QSTAT_TLV_FIXED = 104;
struct ifl_pfe;
int if_pfe_ifl_qstats_setup(struct ifl_t *ifl);
void if_pfe_ifl_qstats_free(struct ifl_pfe *rec);
// The unit's queue TLVs for a daemon's read (179 the last reply's flags,
// 107/108 egress current and at the last clear, 173/174 ingress): bytes
// written, never more than room. A clear copies the current blocks into
// the snapshots.
uint32_t if_pfe_ifl_qstats_tlv_put(const struct ifl_t *ifl, uint8_t *buf, uint32_t room);
void if_pfe_ifl_qstats_clear(struct ifl_t *ifl);
// A unit with a per-unit scheduler (linkflags 0x10 and 0x80) of the
// encapsulations counted by queue: its traffic record's output counters
// (and its snapshot's) are the sums over its egress queues.
void if_pfe_iflstat_get_remote_stats(uint16_t linkflags, struct ifl_t *ifl);
// A unit's statistics buffer: its queue TLVs' room and, while its device's
// multicast statistics are on and it keeps a block, its multicast TLV
// (296, written by the second call: bytes written, never past room); a
// writer past the buffer is a broken invariant.
uint32_t if_pfe_ifl_stat_buffer_len(const struct ifl_t *ifl);
uint32_t if_pfe_ifl_mcast_tlv_put(struct ifl_t *ifl, uint8_t *buf, uint32_t room);
void if_pfe_ifl_check_tlv_overflow(struct ifl_t *ifl, const char *name, uint32_t length);

#endif
