#ifndef _NETTNP_TNP_NEIGHBOR_H_
#define _NETTNP_TNP_NEIGHBOR_H_

// The neighbour tables TNP output routes by: per reachable TNP address the
// unit it is reached through, the Ethernet header that reaches it, its MTU
// and version, and its reassembly queue. Fixed tables searched linearly.
//
// Locks: the tables and counts are guarded by the network serialisation
// (Giant around interface requests and the dispatcher's TNP run); each
// entry's fragment queue by its own "nbr_fraq" mutex.
#include "sys/net/if/if_var.h"
#include "sys/types.h"

struct ifl_t;
struct iff_t;
struct mbuf;

inline constexpr int tnp_neighbor_max = 160;
inline constexpr uint8_t TNP_FRAG_FIELD_UNUSED = 0;

struct tnp_neighbor {
	uint32_t address;              // 0: free
	uint8_t version;
	uint8_t hopcount;
	uint16_t mtu;                  // whole TNP packet, header included
	struct ifl_t *ifl;
	int (*output)(struct tnp_neighbor *, struct mbuf *);
	int32_t expire;                // uptime second; 0 never
	struct ifqueue fraq;
	uint8_t ether_hdr[14];         // destination MAC, source MAC, type 0x8850
	uint8_t local;
	uint8_t refresh;
	uint8_t duplicate;
	uint8_t swap_hopcount;
	uint8_t fraq_ready;            // fraq's mutex initialised
};

// The neighbour key: laid out like a long hello entry.
struct tnp_nbr_key {
	uint16_t mtu;
	uint8_t hopcount;
	uint32_t address;
};

extern struct tnp_neighbor tnp_neighbor_table[tnp_neighbor_max];
extern struct tnp_neighbor tnp_backup_neighbor_table[tnp_neighbor_max];
extern uint64_t tnp_neighbor_count[4];
extern int tnp_disable_hello;
extern int tnp_debug_mode;
extern int tnp_detect_collisions;
// Set only by loadable components (see keep_local_entries).
extern int tnp_skip_local_addr_delete;
extern const uint8_t tnp_broad_macaddr[6];

struct tnp_neighbor *tnp_neighbor_lookup(uint32_t addr, struct ifl_t *ifl);
struct tnp_neighbor *tnp_neighbor_lookup_selective(uint32_t addr, struct ifl_t *ifl, int active);
struct tnp_neighbor *tnp_neighbor_lookup_next(uint32_t addr, struct ifl_t *ifl);
struct tnp_neighbor *tnp_neighbor_lookup_alternate(uint32_t addr, struct ifl_t *ifl);
struct tnp_neighbor *tnp_neighbor_lookup_free(int active);
int tnp_neighbor_table_walk(int (*fn)(void *, struct tnp_neighbor *), void *arg);
struct tnp_neighbor *tnp_neighbor_add(const struct tnp_nbr_key *key, int version, const uint8_t *mac,
    int32_t expire, struct ifl_t *ifl, int local);
int tnp_neighbor_update(struct tnp_neighbor *nbr, const struct tnp_nbr_key *key, int version,
    const uint8_t *mac, int32_t expire, struct ifl_t *ifl);
void tnp_neighbor_delete(struct tnp_neighbor *nbr);
// An entry whose time is up: an active one gives way to its backup.
void tnp_neighbor_expire(struct tnp_neighbor *nbr, int active);
void tnp_neighbor_ifrequest(struct ifl_t *ifl, struct iff_t *iff, int op, int chassis);
int tnp_neighbor_lowest_version(void);
bool tnp_no_hello_product(void);

// Hellos and expiry (tnp_hello.cc).
int tnp_is_ifl_present(struct ifl_t *ifl);
void tnp_hello_send(struct ifl_t *ifl, int version);
void tnp_hello_timeout(struct ifl_t *ifl);
void tnp_hello_input(struct mbuf *m, const uint8_t *eh);
void tnp_timers_start(struct ifl_t *ifl);
void tnp_timers_stop(struct ifl_t *ifl);
void tnp_expire_run(struct ifl_t *ifl, int active);

// Routing-engine presence and master bitmaps (tnp_presence.cc): chassis k
// has bit k for routing engine 0 and 16 + k for 1; sub-domain words are
// per routing engine with a bit per sub-domain.
extern uint32_t tnp_re_presence_bitmap;
extern uint32_t tnp_re_master_bitmap;
extern uint32_t tnp_qvx_re_presence_bitmap[2];
extern uint32_t tnp_qvx_re_master_bitmap[2];
void tnp_set_re_presence(int present, uint32_t addr, const uint8_t *mac);

// Hop counts (tnp_hopcount.cc).
uint8_t get_hopcount_for_qvx(struct ifl_t *ifl, struct iff_t *iff);
uint8_t get_hopcount_for_zt_chassis(struct ifl_t *ifl);
// The property block's chassis hop-count hook on ifl, when one is installed.
bool tnp_chassis_hopcount(struct ifl_t *ifl, uint8_t *hop);
void tnp_neighbor_change_hopcount(struct ifl_t *ifl, struct iff_t *iff, int op);
void tnptable_change_hopcount(struct ifd_t *ifd, int op);
void tnp_hello_send_synchronous(struct ifl_t *ifl);

// Stack members (tnp_devrt.cc): synchronises the member entries on "bme".
void tnp_process_devrt_table(void);

#endif
