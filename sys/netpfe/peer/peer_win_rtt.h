/*
 * Declares the window profiles kept for peers and the entries that simulate connection loss.
 * Profiles are linked in one global list; each embeds a queue of timing records and points to a
 * peer through its owner field, so a walk of the list reaches both samples and peer. Loss entries
 * form a separate global list, each with its own callout and a pointer to a peer. The rest is
 * entry points: functions that take a peer, a profile or a queue, and sysctl handlers.
 */
#ifndef _NETPFE_PEER_WIN_RTT_H_
#define _NETPFE_PEER_WIN_RTT_H_

// Window profiles (how fast each peer acknowledges the records sent to it)
// and simulated connection loss of forwarding engines (peer_win_rtt.cc).
#include <cstdint>

#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/sys/callout.h"
#include "sys/sys/sysctl.h"

struct pfe_peer_t;
struct rts_ifstate;

struct win_rtt_record {
	struct win_rtt_record *next;
	uint32_t rtt;
	uint32_t start_sec, start_usec;
	uint32_t states;
};

// Records are linked forwards only, so taking one off anywhere but the head needs its predecessor.
// Up to four pointers here can name the same record; each that does must be moved before the
// record is freed.
struct win_rtt_queue {
	struct win_rtt_record *head, *tail, *next_win, *cur_win;
	uint32_t count;
};

// Single bits, so several fit at once in the eight-bit flags of a profile: 0x01 with 0x04 is
// stored as 0x05.
inline constexpr uint8_t WIN_RTT_OPEN = 0x01, WIN_RTT_IDLE = 0x02, WIN_RTT_NEXT_OPEN = 0x04, WIN_RTT_CP_SENT = 0x08,
			 WIN_RTT_SWITCHOVER = 0x10, WIN_RTT_RESYNC = 0x20;

struct win_rtt_profile {
	struct win_rtt_profile *next;
	uint32_t max_rtt, min_rtt, avg_rtt, resync_time;
	uint32_t windows, cur_states, next_states;
	uint32_t states, cps, acks, zero_windows;
	uint32_t kind;
	uint32_t peer_addr, peer_index, peer_type;
	uint32_t cur_start, next_start;
	struct win_rtt_queue q;
	uint8_t flags;
	struct pfe_peer_t *owner;
};

struct win_rtt_list {
	struct win_rtt_profile *head, *tail;
	uint32_t count;
};
extern struct win_rtt_list pfe_peer_win_rtt_profile_list;
extern int pfe_win_rtt_profile_level, pfe_win_rtt_peers_profile_max, pfe_win_rtt_profiling_throw_new,
    pfe_win_rtt_profiling_qlen, pfe_win_rtt_clear_prof_on_switch, pfe_win_rtt_prof_expiry_timeout_intval,
    pfe_win_rtt_defer_free_profile;
extern int ifs_pfe_peer_win_rtt_profiling_enabled;

int pfe_peer_win_rtt_add_peer_profile(struct pfe_peer_t *peer);
int pfe_peer_win_rtt_refresh_peer_profile(struct pfe_peer_t *peer);
void pfe_peer_win_rtt_reset_peer_profile(struct pfe_peer_t *peer);
void pfe_peer_win_rtt_release_peer_profile(struct pfe_peer_t *peer);
void pfe_peer_win_rtt_update_peer_profile(struct pfe_peer_t *peer, struct rts_ifstate *record);
void pfe_peer_win_rtt_peer_set_switchover(int ignored);
void pfe_peer_win_rtt_update_ifstate_counters(struct win_rtt_profile *profile);
int pfe_peer_win_rtt_add_window(struct win_rtt_queue *q, int which);
void pfe_peer_win_rtt_remove_first_prof_rec(struct win_rtt_queue *q);
// Takes the address of the pointer that holds the profile, so it can change that pointer; a caller
// should pass the real holder, not a copy.
int pfe_peer_win_rtt_free_peer_profile(struct win_rtt_profile **slot, int force);
void pfe_peer_win_rtt_peer_profile_expire_timeout(void *);
int sysctl_pfe_win_rtt_profile_data(SYSCTL_HANDLER_ARGS);
int sysctl_get_peer_profile_association(SYSCTL_HANDLER_ARGS);
int sysctl_pfe_win_rtt_profile_peer_detail_data(SYSCTL_HANDLER_ARGS);

inline constexpr uint32_t WIN_RTT_DETAIL_RECORDS = 50, WIN_RTT_DETAIL_LEN = 1404;

// Simulated connection loss.
inline constexpr uint32_t TCPCONNLOSS_INIT = 0, TCPCONNLOSS_RESYNC = 2, TCPCONNLOSS_ONLINE = 3;
// The callout is embedded, so an entry must not be freed while its callout is armed.
struct tcpconnloss_entry {
	struct tcpconnloss_entry *next;
	char name[20];
	uint32_t state;
	uint16_t min_timeout, max_timeout;
	struct callout c;
	struct pfe_peer_t *armed_for;
	// Sixteen bits each: a count of 65535 goes back to 0 at the next increment.
	uint16_t conn_teardowns, timeout_failures, bad_timeout_handles;
};
extern struct tcpconnloss_entry *pfe_peer_simulated_tcpconnloss_list;
extern uint32_t pfe_peer_simulated_tcpconnloss_list_num_entries;

int pfe_peer_simulated_tcpconnloss(SYSCTL_HANDLER_ARGS);
int pfe_peer_simulated_tcpconnloss_stats(SYSCTL_HANDLER_ARGS);
void pfe_simulated_tcpconnloss_timer(struct pfe_peer_t *peer);
void pfe_simulated_tcpconnloss_timer_stop(struct pfe_peer_t *peer);
void pfe_simulated_tcpconnloss_timer_timeout(void *peer);
struct tcpconnloss_entry *pfe_peer_simulated_tcpconnloss_list_lookup_entry(const char *name);

#endif
