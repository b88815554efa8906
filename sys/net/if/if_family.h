#ifndef _NET_IF_FAMILY_H_
#define _NET_IF_FAMILY_H_

// What a family carries beside its addresses: its compact filter list and
// filter blob, its claim to be the primary interface of its family in its
// route table, and the class and RPF statistics blocks its flags ask for.
#include "sys/net/if/if.h"

// The compact filter list (iff_filters): a 16-bit count, then from byte 4
// entries of 8 bytes, the kind in the first byte and the value in the
// second word.
struct iff_filter_entry {
	uint8_t kind;
	uint8_t pad[3];
	uint32_t value;
};
static_assert(sizeof(struct iff_filter_entry) == 8);
inline constexpr uint32_t IFF_FILTERS_HDR = 4;

inline constexpr uint32_t IFF_FILTER_MULTI = 6;   // values of kinds 13 and 141

// A family request's filter configuration: which values are present
// (flag bits), the values, and an opaque blob.
struct iff_filter_cfg {
	uint32_t flags;
	uint32_t value[32];        // by the flag's bit number
	const uint8_t *blob;
	uint32_t blob_len;
};

inline constexpr uint64_t IFF_F_PRIMARY_PREF = 0x1;      // iff_flags bit 0: prefer as primary
inline constexpr uint64_t IFF_F_PRIMARY = 0x80;          // the primary family of its table
inline constexpr uint64_t IFF_F_DCU = 1ull << 8;         // destination-class statistics
inline constexpr uint64_t IFF_F_SCU = 1ull << 13;        // source-class statistics
inline constexpr uint64_t IFF_F_RPF = 1ull << 14;        // RPF checks and statistics
inline constexpr uint32_t IFF_CLASS_BLOCK_BYTES = 2016;
inline constexpr uint32_t IFF_RPF_BLOCK_BYTES = 16;
inline constexpr uint8_t IFF_PRIMARY_SCORE_MAX = 13;

int iff_copy_filter(struct iff_t *iff, const struct iff_filter_cfg *cfg, int *changed);
int iff_copy_iffilter(const void *list, const uint8_t *blob, uint32_t blob_len, void **list_out,
    uint8_t **blob_out);
void iff_free_filter(struct iff_t *iff);
void iff_free_iffilter(struct iff_filter_cfg *cfg);
// A family request's filter record as iff_copy_filter takes it: the mask's
// flags and each flag's value from the record's field of its kind.
struct iffilter_rec;
void iff_filter_cfg_from_rec(const struct iffilter_rec *rec, struct iff_filter_cfg *cfg);
// A family request's filter record (none: nothing asked, nothing changes)
// into the family; *changed as iff_copy_filter sets it.
int iff_copy_filter_rec(struct iff_t *iff, const struct iffilter_rec *rec, int *changed);
// event 1 attach, 2 change, 3 detach.
void iff_primarycheck(int event, struct iff_t *iff);
struct ifa_t *iff_primary_addr(struct iff_t *iff);
uint8_t iff_primary_score(int event, const struct iff_t *iff);
// On a replica the master's primary family is the primary: between equal
// scores the choice follows the order the families came in, which a state
// download does not keep.
void iff_primary_take(struct iff_t *iff);
// The primary family of (family, table), or null.
struct iff_t *iff_primary_of(uint8_t af, uint16_t rtbid);
int iff_config_change(struct iff_t *iff, int op, struct ifl_t *ifl, uint32_t old_lo, uint32_t old_hi);
// event 1 registers, 2 refreshes, 3 removes the family's addresses' routes
// in the reverse-path information; 0.
int iff_rpfcheck(int event, struct iff_t *iff);

// A packet that arrived on a unit its route did not expect: its key goes
// to the daemons listening for interface mismatches (counted unheard when
// none listens); the packet stays the caller's. 0 or an errno.
inline constexpr uint16_t IF_MISMATCH_KEYBITS_INET = 104;
inline constexpr uint16_t IF_MISMATCH_KEYBITS_INET6 = 256;
struct if_mismatch_stats {
	uint64_t unheard;
	uint64_t reported;
};
extern struct if_mismatch_stats if_mismatch_stats;
int if_mismatch_notify(uint8_t af, struct mbuf *m);

#endif
