#ifndef _NETBRIDGE_STP_IDX_H_
#define _NETBRIDGE_STP_IDX_H_

// Spanning-tree forwarding states: one record per (port or unit name,
// spanning-tree instance), named by a 16-bit STP index. Besides the state
// a record runs two acknowledgement protocols: blocking (every forwarding
// engine confirms a move to Discarding) and MAC-flush epochs (64 epoch
// numbers over 32 rows of per-client pending bits; with no free row,
// hardware learning is off until one clears).
//
// Locks: none of their own; routing-socket requests, peer messages and
// ifstate client open and close are serialised by their callers (Giant).
#include "sys/net/tree/patricia.h"
#include "sys/sys/malloc.h"
#include "sys/sys/types.h"

MALLOC_DECLARE(M_STP);

struct rts_ifstate;
struct rts_ifstate_client;
struct ifbd;
struct vpls_iff_aux;

inline constexpr uint32_t STP_NAME_LEN = 16;
inline constexpr uint16_t STP_KEY_LEN = 18;          // name, then instance
inline constexpr uint16_t STP_INSTANCE_PORT = 0xFFFF;  // the port-wide record
inline constexpr uint16_t STP_IDX_MAX = 8191;        // never allocated
inline constexpr uint16_t STP_IDX_GLOBAL = 0;
inline constexpr uint16_t STP_IDX_GLOBAL_BLOCKING = 1;
inline constexpr uint32_t STP_EPOCHS = 64;
inline constexpr uint32_t STP_EPOCH_ROWS = 32;
inline constexpr uint32_t STP_TC_TAG_NONE = 0xFFFFFF0A;

inline constexpr uint8_t STP_STATE_DISCARDING = 0;
inline constexpr uint8_t STP_STATE_LEARNING = 1;
inline constexpr uint8_t STP_STATE_FORWARDING = 2;
inline constexpr uint8_t STP_STATE_NO_CHANGE = 255;

inline constexpr uint8_t STP_ACTION_NONE = 0;
inline constexpr uint8_t STP_ACTION_FLUSH = 1;
inline constexpr uint8_t STP_ACTION_ROOT_TO_ALT = 2;
inline constexpr uint8_t STP_ACTION_EPOCH_STATUS = 3;
inline constexpr uint8_t STP_ACTION_SYNC = 4;
inline constexpr uint8_t STP_ACTION_EPOCH_CLEAR = 5;
inline constexpr uint8_t STP_ACTION_TOPOLOGY_CHANGE = 6;

struct stp_forw_state {
	struct patnode node;               // in stp_root; the key follows
	char name[STP_NAME_LEN];
	uint16_t instance;
	uint8_t is_ifl;
	struct ifbd *ifbd_list;            // bindings whose effective index this is
	uint32_t tc_tag;
	uint16_t stp_index;
	uint8_t state;
	uint8_t epoch;
	uint8_t latest_clear_epoch;
	uint8_t hw_learn_disabled;
	uint8_t seq_no;
	uint16_t tc_generation;
	uint16_t tc_tag_count;
	uint8_t *epoch_done;               // STP_EPOCH_ROWS rows of num_client_bytes
	uint8_t *pending_acks;             // num_pending_ack_bytes
	uint32_t seq_pid;
	struct rts_ifstate *ifstate;       // type 41
	uint64_t stats_snapshot[4];
	uint64_t *stats_accum;             // M_IFSTAT, on first use
	uint64_t *stats_cleared;           // M_IFSTAT, on first use
};
static_assert(offsetof(struct stp_forw_state, instance) ==
    offsetof(struct stp_forw_state, name) + STP_NAME_LEN);

// The fields of a change request (the decoded message's).
struct stp_change_req {
	uint16_t stp_index;
	uint8_t state;
	uint8_t action;
	uint8_t epoch;                     // action 5: the to-epoch
	uint8_t latest_clear_epoch;
	uint8_t from_epoch;
	uint8_t hw_learn_disabled;
	uint8_t seq_no;
	uint32_t descriptor;               // action 5: the sender's socket
	uint16_t tc_generation;
	uint16_t tc_tag_count;
	uint32_t tc_tag;
};

// Sizes settled at start-up.
extern uint32_t stp_max_clients;
extern uint32_t num_client_bytes;
extern uint32_t num_pending_ack_bytes;
// First listener slot of relay-group members; a member in slot s has STP
// client number ifs_max_clients + s - stp_rg_member_start_index.
extern uint32_t stp_rg_member_start_index;
extern int stp_kernel_debug;
extern struct rts_ifstate_client *l2lrnd_rts_client;
extern struct stp_forw_state default_stp_forw_state;

const char *stp_state_to_str(uint8_t state);
const char *stp_action_to_str(uint8_t action);

// Whether this platform keeps the table (a switch, or the simulation flag).
bool stp_platform_supported(void);
// The first switch family, where a port's record replaces a record of its
// name left from before.
bool stp_first_switch_family(void);

// Requests. index: the master's, used on a replica only.
int stp_alloc_idx(const char *name, uint16_t instance, uint8_t is_ifl, uint8_t state, uint8_t action,
    uint8_t epoch, uint8_t latest_clear_epoch, uint8_t hw_learn_disabled, uint16_t index,
    struct stp_forw_state **out);
int stp_change_idx(const struct stp_change_req *req);
int stp_delete_idx(uint16_t index);
int stp_destroy(int all);
struct stp_forw_state *stp_get_idx(const char *name, uint16_t instance);
struct stp_forw_state *stp_get_next_idx(const char *name, uint16_t instance, int include_equal);
struct stp_forw_state *stp_lookup_idx(uint16_t index);
// Releases an index once its ifstate record is freed.
void stp_remove_idx(uint16_t index);
bool stp_is_state_up(uint16_t index);

// Acknowledgements, by STP client number (the ifstate client number).
void stp_handle_epoch_clear(uint32_t client, uint16_t index, uint8_t from_epoch, uint8_t to_epoch);
void stp_handle_latest_clear_epoch_msg(uint32_t client, uint16_t index, uint8_t to_epoch);
void stp_handle_block_complete_msg(uint32_t client, uint16_t index, uint8_t seq);
void stp_handle_client_open(struct rts_ifstate_client **owner, uint64_t *interest);
void stp_handle_client_close(struct rts_ifstate_client **owner);
// A replica's new engine client owes every open epoch of every record.
void stp_set_all_epoch_clear_pending_peer_all_indices(const struct rts_ifstate_client *c);
// A closing daemon's epochs, and an engine's epochs and acknowledgements,
// cleared in every record (a relay group's client: its members').
void stp_clear_all_pending_epochs(const struct rts_ifstate_client *c);
void stp_clear_all_pending_epochs_n_acks(const struct rts_ifstate_client *c);
struct pfe_peer_t;
// A relay-group member's STP client number, or -1 when it has none.
int stp_rg_member_client_num(const struct pfe_peer_t *member);
void stp_peer_relayg_free_member_cb(struct pfe_peer_t *member);

// Bit tests of a record's vectors, for readers and tests.
bool stp_epoch_pending(const struct stp_forw_state *s, uint32_t row, uint32_t client);
bool stp_ack_pending(const struct stp_forw_state *s, uint32_t client);
bool stp_any_ack_pending(const struct stp_forw_state *s);

// What applies to a port, a VPLS or bridge family and a binding: the
// record of their STP index and its ifstate record (none for index 0).
struct ifd_t;
struct iff_t;
struct ifd_devinfo_req;
struct stp_forw_state *ifd_get_stp_forw_state(const struct ifd_t *ifd);
struct rts_ifstate *ifd_get_stp_ifstate(struct ifd_t *ifd);
uint16_t vpls_iff_stp_info(const struct iff_t *iff);
struct rts_ifstate *iff_get_stp_ifstate(struct iff_t *iff);
struct rts_ifstate *ifbd_get_stp_ifstate(const struct ifbd *b);

// A VPLS or bridge family takes its port's index (master only); a new
// index moves the family's bindings that have none of their own.
int vpls_iff_stp_attach(struct iff_t *iff, struct vpls_iff_aux *aux, struct ifd_t *port);
int vpls_iff_stp_detach(struct iff_t *iff, struct vpls_iff_aux *aux);
void vpls_iff_stp_update(struct iff_t *iff, struct vpls_iff_aux *aux, uint16_t index, int *changed);
// An interface binding on the list of its effective index's record (its
// own when it has one, else its family's); 0 or ENOENT.
uint16_t ifbd_stp_effective_index(const struct ifbd *b);
int vpls_ifbd_stp_attach(struct ifbd *b);
int vpls_ifbd_stp_detach(struct ifbd *b);
int vpls_ifbd_stp_update(struct ifbd *b, uint16_t old_index);

// A port record's traffic counters. Kind STP_STATS_ADD adds an engine's
// four counters to the round being summed, STP_STATS_COMMIT makes the
// round the published counters, STP_STATS_CLEAR keeps the published ones
// as the cleared snapshot. 0 also for a port without a record.
inline constexpr int STP_STATS_COMMIT = 0;
inline constexpr int STP_STATS_ADD = 1;
inline constexpr int STP_STATS_CLEAR = 2;
inline constexpr uint32_t STP_STATS_BYTES = 4 * sizeof(uint64_t);
inline constexpr uint16_t STP_TLV_STATS = 199;
inline constexpr uint16_t STP_TLV_STATS_CLEARED = 200;
inline constexpr uint16_t STP_STATS_TLV_LEN = 4 + STP_STATS_BYTES;
int ifd_stp_traffic_stats_update(struct ifd_t *ifd, uint64_t a, uint64_t b, uint64_t c, uint64_t d, int kind);
// Writes the cleared and the published counters as two statistics items
// (host order) at *cursor, advancing it and *len; the bytes written (0
// for a port without a record, 2 * STP_STATS_TLV_LEN else).
uint32_t get_stp_traffic_stats(struct ifd_t *ifd, uint8_t **cursor, uint32_t *len);

// A port's STP index in a device message: with no request the bytes it
// takes (0: none); else it fills the request's area (item 181) and format.
uint32_t ifd_stp_info(struct ifd_t *ifd, struct ifd_devinfo_req *req);

void stp_init_idx(void);

#endif
