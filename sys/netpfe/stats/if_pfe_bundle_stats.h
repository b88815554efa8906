#ifndef _NETPFE_IF_PFE_BUNDLE_STATS_H_
#define _NETPFE_IF_PFE_BUNDLE_STATS_H_

// Counter arithmetic of bundles: a member link's per-peer counter blocks
// added into, taken out of (saturating) or copied over its bundle's, so a
// bundle keeps what departed links counted and never counts a link twice.
// The arithmetic keeps nothing and takes no lock.
#include <cstddef>

#include "sys/sys/types.h"

struct ifd_t;

// One queue's counters.
struct if_pfe_q_block {
	uint64_t q[14];
	uint8_t untouched[8];
	uint64_t lp[4][4];                // one array per kind, one counter per loss priority
};
static_assert(sizeof(struct if_pfe_q_block) == 248);
// The counters of a queue's block its device's or unit's output counters
// are summed from (counter k is q[k - 1]): counter 5 the packets and 6 the
// bytes sent, 8 and the low word of 7 the two others a traffic record takes.
inline constexpr uint32_t IF_Q_SENT_PACKETS = 4, IF_Q_SENT_BYTES = 5, IF_Q_TO_B = 6, IF_Q_TO_C10 = 7;
static_assert(offsetof(struct if_pfe_q_block, q[IF_Q_SENT_PACKETS]) == 32 &&
    offsetof(struct if_pfe_q_block, q[IF_Q_SENT_BYTES]) == 40 && offsetof(struct if_pfe_q_block, q[IF_Q_TO_B]) == 48 &&
    offsetof(struct if_pfe_q_block, q[IF_Q_TO_C10]) == 56);

// A queue-block area: a 16-byte header whose first halfword is the
// number of queues, then the blocks.
struct if_pfe_q_area {
	uint16_t nqueues;
	uint8_t header[14];
	struct if_pfe_q_block q[];
};
static_assert(sizeof(struct if_pfe_q_area) == 16);

// The extra counters of a per-peer block.
struct if_pfe_extra_block {
	uint64_t c[3];
	uint32_t d;
};

// A device's per-peer block.
struct if_pfe_peer_counters {
	uint64_t traffic[8];
	struct if_pfe_extra_block *extra;
	struct if_pfe_q_area *queues;     // the device's queues
	struct if_pfe_q_area *own;        // a bundle's own queues
};

// Forwarding-class block: 8-byte header and sixteen 480-byte classes, of
// which the first eight rows of five counters are the arithmetic's.
inline constexpr uint32_t IF_PFE_FC_CLASSES = 16;
struct if_pfe_fc_class {
	uint64_t row[8][5];
	uint8_t untouched[160];
};
static_assert(sizeof(struct if_pfe_fc_class) == 480);
struct if_pfe_fc_block {
	uint8_t header[8];
	struct if_pfe_fc_class cls[IF_PFE_FC_CLASSES];
};
static_assert(sizeof(struct if_pfe_fc_block) == 7688);

// Virtual-output-queue block: an 8-byte header, then a 2,112-byte part per
// queue: four 8 x 8 arrays of counters (a row per sending FPC) and an 8 x 8
// array of states. The arithmetic works on the first two arrays, which lie
// at 8 and 520 bytes into the first queue's block.
struct if_pfe_voq_part {
	uint64_t a[8][8];
	uint64_t b[8][8];
	uint64_t c[8][8];
	uint64_t d[8][8];
	uint8_t state[8][8];
};
static_assert(sizeof(struct if_pfe_voq_part) == 2112);
struct if_pfe_voq_area {
	uint16_t nqueues;
	uint8_t header[6];
	struct if_pfe_voq_part q[];
};
static_assert(offsetof(struct if_pfe_voq_area, q[0].a) == 8);
static_assert(offsetof(struct if_pfe_voq_area, q[0].b) == 520);

// Whether the device counts as a bundle (its own queue blocks are kept).
bool if_pfe_ifd_is_bundle(const struct ifd_t *ifd);

// Areas are walked for the queues both of them hold, never past either.
void if_pfe_ifd_add_pfe_counters(struct if_pfe_peer_counters *bundle, const struct if_pfe_peer_counters *member,
    const struct ifd_t *ifd);
void if_pfe_ifd_remove_pfe_counters(struct if_pfe_peer_counters *bundle, const struct if_pfe_peer_counters *member,
    const struct ifd_t *ifd);
void if_pfe_ifd_copy_pfe_counters(struct if_pfe_peer_counters *dst, const struct if_pfe_peer_counters *src,
    const struct ifd_t *ifd);
void if_pfe_ifd_add_q_counters(struct if_pfe_q_block *bundle, const struct if_pfe_q_block *member);
void if_pfe_ifd_subtract_q_counters(struct if_pfe_q_block *bundle, const struct if_pfe_q_block *member);
void if_pfe_ifd_copy_q_counters(struct if_pfe_q_block *dst, const struct if_pfe_q_block *src);
void if_pfe_ifd_add_pfe_fc_counters(struct if_pfe_fc_block *bundle, const struct if_pfe_fc_block *member);
void if_pfe_ifd_remove_pfe_fc_counters(struct if_pfe_fc_block *bundle, const struct if_pfe_fc_block *member);
void if_pfe_ifd_add_pfe_voq_counters(struct if_pfe_voq_area *bundle, const struct if_pfe_voq_area *member,
    const struct ifd_t *ifd);
void if_pfe_ifd_copy_pfe_voq_counters(struct if_pfe_voq_area *dst, const struct if_pfe_voq_area *src,
    const struct ifd_t *ifd);

#endif
