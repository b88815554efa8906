#ifndef _RPC_RPCCLNT_H_
#define _RPC_RPCCLNT_H_
// A general ONC RPC version 2 client for kernel users: a client record per
// user (its server, socket and estimators), requests whose replies the
// requesting threads receive themselves under the client's receive lock.
#include "sys/malloc.h"
#include "sys/queue.h"
#include "sys/types.h"

struct socket;
struct sockaddr;
struct thread;
struct ucred;

MALLOC_DECLARE(M_RPC);

// rc_flag bits.
inline constexpr int RPCCLNT_SOFT = 0x1;
inline constexpr int RPCCLNT_INT = 0x2;
inline constexpr int RPCCLNT_NOCONN = 0x4;
inline constexpr int RPCCLNT_DUMBTIMR = 0x10;
inline constexpr int RPCCLNT_SNDLOCK = 0x100;
inline constexpr int RPCCLNT_WANTSND = 0x200;
inline constexpr int RPCCLNT_RCVLOCK = 0x400;
inline constexpr int RPCCLNT_WANTRCV = 0x800;

// r_flags bits.
inline constexpr int TASK_TIMING = 0x01;
inline constexpr int TASK_SENT = 0x02;
inline constexpr int TASK_SOFTTERM = 0x04;
inline constexpr int TASK_TPRINTFMSG = 0x20;
inline constexpr int TASK_MUSTRESEND = 0x40;

// Credential flavours.
inline constexpr int RPCAUTH_NULL = 0;
inline constexpr int RPCAUTH_UNIX = 1;

inline constexpr int RPC_CWNDSCALE = 256;
inline constexpr int RPC_MAXCWND = RPC_CWNDSCALE * 32;
inline constexpr uint32_t RPC_MAXPACKET = 33172;   // largest stream record
inline constexpr uint32_t RPC_MAXDGRAM = 1000000;

struct rpc_program {
	uint32_t prog_id;
	uint32_t prog_version;
	const char *prog_name;
};

struct rpc_auth {
	int auth_type;
};

// A reply, gathered into one buffer (a datagram or a stream record).
struct rpcreply {
	uint8_t *buf;
	uint32_t len;
};

struct rpcclnt {
	int rc_flag;
	int rc_wsize, rc_rsize;
	struct sockaddr *rc_name;
	struct socket *rc_so;
	int rc_sotype, rc_soproto;
	int rc_soflags;
	int rc_timeo;
	int rc_retry;
	int rc_srtt[4], rc_sdrtt[4];
	int rc_sent, rc_cwnd;
	int rc_timeouts;
	int rc_deadthresh;
	struct rpc_auth *rc_auth;
	struct rpc_program *rc_prog;
	int rc_proctlen;
	const int *rc_proct;
};

struct rpctask {
	TAILQ_ENTRY(rpctask) r_chain;
	uint8_t *r_mreq;              // record mark (streams), header and body
	uint32_t r_mreqlen;
	struct rpcreply r_mrep;
	uint32_t r_dpos;              // after transaction id and direction
	struct rpcclnt *r_rpcclnt;
	uint32_t r_xid;
	int r_flags;
	int r_retry;
	int r_rexmit;
	int r_procnum;
	int r_rtt;
	struct thread *r_td;
};
TAILQ_HEAD(rpctask_head, rpctask);

// What a reply said. On success the results start at result_pos of the
// reply; the reply is the caller's (rpcclnt_reply_free) whenever mrep holds one.
struct rpc_reply_info {
	uint32_t stat_type;       // 0 accepted, 1 denied
	uint32_t stat_status;
	uint32_t auth_err;
	uint32_t vers_low, vers_high;
	struct rpcreply mrep;
	uint32_t verf_type, verf_size;
	uint32_t verf_pos;
	uint32_t result_pos;
};

// kern.rpc, in this order.
struct rpcstats {
	uint32_t rpcretries;
	uint32_t rpcrequests;
	uint32_t rpctimeouts;
	uint32_t rpcunexpected;
	uint32_t rpcinvalid;
};
extern struct rpcstats rpcstats;
extern struct rpctask_head rpctask_q;
extern int rpcclnt_ticks;

void rpcclnt_init(void);
void rpcclnt_uninit(void);
int rpcclnt_create(struct rpcclnt **rpc);
void rpcclnt_destroy(struct rpcclnt *rpc);
int rpcclnt_setup(struct rpcclnt *rpc, struct rpc_program *program, struct sockaddr *addr, int sotype, int soproto,
    struct rpc_auth *auth, int max_read_size, int max_write_size, int flags);
int rpcclnt_connect(struct rpcclnt *rpc, struct thread *td);
void rpcclnt_disconnect(struct rpcclnt *rpc);
void rpcclnt_safedisconnect(struct rpcclnt *rpc);
// The body stays the caller's; the reply in *reply is the caller's too.
int rpcclnt_request(struct rpcclnt *rpc, const uint8_t *body, uint32_t bodylen, int procnum, struct thread *td,
    struct ucred *cred, struct rpc_reply_info *reply);
void rpcclnt_reply_free(struct rpc_reply_info *reply);
int rpcclnt_sigintr(struct rpcclnt *rpc, struct rpctask *task, struct thread *td);
int rpcclnt_cancelreqs(struct rpcclnt *rpc);
int rpcclnt_proct(struct rpcclnt *rpc, uint32_t procid);
void rpcclnt_msg(struct thread *td, const char *server, const char *msg);

// The call header a request carries (tests read it back): bytes written, 0
// when room is short.
uint32_t rpcclnt_buildheader(struct rpcclnt *rpc, int procnum, uint32_t xid, struct ucred *cred, uint8_t *out,
    uint32_t room, int *error);
uint32_t rpcclnt_nextxid(void);

#endif
