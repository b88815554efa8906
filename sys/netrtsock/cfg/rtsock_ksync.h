#ifndef _NETRTSOCK_RTSOCK_KSYNC_H_
#define _NETRTSOCK_RTSOCK_KSYNC_H_

// The kernel-synchronisation state (message type 69, ifstate type 35,
// topic 31): how far the state mirroring daemon of the backup has come,
// whether every ifstate client has consumed the state up to there, and
// whether forwarding engines and interface cards may connect.
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/types.h"

struct mbuf;
struct routecb;
struct rts_ifstate;
struct rts_substruct_node;

inline constexpr uint8_t RTS_KSYNC_VERSION = 100;
inline constexpr uint32_t RTS_KSYNC_MSGLEN = 104;
inline constexpr uint8_t IFS_KSYNC_SUBS_KIND = 16;

// Message and state flags.
inline constexpr uint16_t KSYNCM_FLAGS_PFE_CONNECT_OK = 0x1;   // engines may connect
inline constexpr uint16_t KSYNCM_FLAGS_ALL_DONE = 0x2;         // every client consumed up to seqno
inline constexpr uint16_t KSYNCM_FLAGS_FORCE_TRACK = 0x4;      // request only: track even on a local backup

struct ksync_state {
	uint16_t flags;
	uint32_t seqno;             // read by the marker message
	uint64_t cp_cookie;
	struct rts_ifstate *ifs;    // the type-35 record
	struct rts_substruct_node *pending;   // the all-done substructure, when one waits
	uint32_t pending_pad;
};
extern struct ksync_state ksync_state;   // Giant

// The argument of the replication connection's destructor and of the
// relay setting's announcements: the state and the connect bit it means.
struct ksync_callback_arg {
	struct ksync_state *state;
	uint32_t value;
};

// The peer manager's routines the state calls (null until it fills them):
// the engine and card listeners' resets and the commit-proposal enqueue.
struct ksync_peer_ops {
	void (*pfe_reset)(void);
	void (*pic_reset)(void);
	void (*cp_enqueue)(int kind);
};
extern struct ksync_peer_ops ksync_peer_hooks;

uint32_t rts_ksyncmlen(void);
int rts_ksyncmput(uint8_t op, uint32_t seq, const struct ksync_state *state, uint16_t add_flags, uint8_t clear_connect,
    struct mbuf **list);
int rts_ksyncmproc(void *member, struct mbuf **replies, struct routecb *rtcb);

// Listeners of the state (topic 31): op, argument (extra message flags).
typedef void rts_ksync_listener_fn(void *arg, int op, uint16_t extra, const struct ksync_state *state);
int rts_ksync_register(int unregister, rts_ksync_listener_fn *cb, void *arg);
void rts_ksync_report(int op, uint16_t extra, const struct ksync_state *state);

int rts_pfe_ok_to_connect(void);
// The engine's roles changed (the system-state words): the permission
// follows a peer master or backup role.
void rts_ksync_roles_update(void);
void rts_ksync_callback(void *arg);
void ksync_substruct_alldone(struct rts_substruct_node *node, int op, int force);

#endif
