#ifndef _SYS_SOCKETVAR_H_
#define _SYS_SOCKETVAR_H_

// The socket record: the kernel end of a communication channel, its
// connection queues, buffers and life-cycle bookkeeping; and the socket
// layer's operations that protocols and the descriptor layer call.
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/queue.h"
#include "sys/sockbuf.h"
#include "sys/socket.h"
#include "sys/types.h"

struct aiocblist;
struct file;
struct knote;
struct label;
struct mbuf;
struct proc;
struct protosw;
struct sigio;
struct so_accf;
struct sockaddr;
struct stat;
struct thread;
struct ucred;
struct uio;

inline constexpr int SO_CREATOR_COMM_LEN = 18;

TAILQ_HEAD(socket_queue, socket);

// Locks, as tagged on each field:
//  (a) accept_mtx "accept": the listen queues and a socket's place in them
//  (s) the socket lock, so_rcv's mutex "so_rcv"
//  (r) the receive buffer's mutex (the socket lock again)
//  (g) so_global_mtx "so_glabel": socklist, close_on_disconnect_list, generations
//  (i) sigio_lock
//  (c) set at creation, constant for the socket's life
//  (p) the protocol's own lock, or the socket lock where it has none
//  (b) the buffer's own mutex, see struct sockbuf
// docs/architecture.md ("Locks") gives the order they are taken in.
struct socket {
	int32_t so_count;                  // (s) references; a descriptor's file holds one
	int16_t so_type;                   // (c) SOCK_*
	uint32_t so_options;               // (s) SO_* flags
	int16_t so_linger;                 // (s) seconds
	uint16_t so_state;                 // (s) SS_*
	uint32_t so_qstate;                // (a) SQ_*
	void *so_pcb;                      // (p) the protocol's control block
	struct protosw *so_proto;          // (c)
	struct socket *so_head;            // (a) the listener whose queue holds us
	struct socket_queue so_incomp;     // (a) connections not yet established
	struct socket_queue so_comp;       // (a) established, waiting for accept
	TAILQ_ENTRY(socket) so_list;       // (a) place in so_head's queue
	uint16_t so_qlen;                  // (a) complete count
	uint16_t so_incqlen;               // (a) incomplete count
	uint16_t so_qlimit;                // (a) listen back-log
	int16_t so_timeo;                  // (s) connection wait channel
	uint16_t so_error;                 // (s) pending error, reported once
	struct sigio *so_sigio;            // (i) SIGIO/SIGURG recipient
	uint32_t so_oobmark;               // (r) bytes before the out-of-band mark
	TAILQ_HEAD(, aiocblist) so_aiojobq; // (s)
	struct sockbuf so_rcv;             // (b) its mutex is the socket lock
	struct sockbuf so_snd;             // (b)
	void (*so_upcall)(struct socket *so, void *arg, int waitflag); // (r)
	void *so_upcallarg;                // (r)
	struct ucred *so_cred;             // (c) the creator's, held for life
	struct label *so_label;            // (s)
	struct label *so_peerlabel;        // (s)
	uint64_t so_gencnt;                // (g)
	struct so_accf *so_accf;           // (a)
	int32_t so_mark;                   // (s) packet mark (0..3) stamped on every send
	uint16_t so_lrid;                  // (s) logical router
	LIST_ENTRY(socket) so_codlist;     // (g) on close_on_disconnect_list
	void *so_sainfo;                   // (s) SA-information tree root
	struct proc *so_creator;           // (c)
	uint16_t so_creator_pid;           // (c)
	char so_creator_comm[SO_CREATOR_COMM_LEN]; // (c)
	LIST_ENTRY(socket) so_socklist;    // (g) on socklist
	uint16_t so_trace;                 // (s) SOTR_*
};

// Connection state (so_state).
inline constexpr uint16_t SS_NOFDREF = 0x0001;
inline constexpr uint16_t SS_ISCONNECTED = 0x0002;
inline constexpr uint16_t SS_ISCONNECTING = 0x0004;
inline constexpr uint16_t SS_ISDISCONNECTING = 0x0008;
inline constexpr uint16_t SS_NBIO = 0x0100;
inline constexpr uint16_t SS_ASYNC = 0x0200;
inline constexpr uint16_t SS_ISCONFIRMING = 0x0400;
inline constexpr uint16_t SS_ISDISCONNECTED = 0x2000;
inline constexpr uint16_t SS_PROTOREF = 0x4000;

// Queue state (so_qstate).
inline constexpr uint32_t SQ_INCOMP = 0x0800;
inline constexpr uint32_t SQ_COMP = 0x1000;

// Life-cycle marks (so_trace).
inline constexpr uint16_t SOTR_CREATED = 0x0001;
inline constexpr uint16_t SOTR_SOCREATE = 0x0002;
inline constexpr uint16_t SOTR_BOUND = 0x0004;
inline constexpr uint16_t SOTR_CLOSED = 0x0010;
inline constexpr uint16_t SOTR_FREEING = 0x0020;

// The socket lock is the receive buffer's mutex.
#define SOCK_MTX(so) (&(so)->so_rcv.sb_mtx)
#define SOCK_LOCK(so) mtx_lock(SOCK_MTX(so))
#define SOCK_UNLOCK(so) mtx_unlock(SOCK_MTX(so))
#define SOCK_OWNED(so) mtx_owned(SOCK_MTX(so))
#define SOCK_LOCK_ASSERT(so) mtx_assert(SOCK_MTX(so), MA_OWNED)

#define ACCEPT_LOCK() mtx_lock(&accept_mtx)
#define ACCEPT_UNLOCK() mtx_unlock(&accept_mtx)
#define ACCEPT_LOCK_ASSERT() mtx_assert(&accept_mtx, MA_OWNED)

// Socket option record.
enum sopt_dir : int32_t { SOPT_GET = 0, SOPT_SET = 1 };
struct sockopt {
	enum sopt_dir sopt_dir;
	int32_t sopt_level;
	int32_t sopt_name;
	void *sopt_val;               // caller's buffer (user address when sopt_td is set)
	size_t sopt_valsize;
	struct thread *sopt_td;       // none for a kernel caller
};

// Listing record of a socket, encoded field by field.
inline constexpr size_t XSOCKET_LEN = 108;
inline constexpr size_t XSO_PROTOCOL_OFF = 20;   // the protocol number, 32 bits
struct xsocket {
	uint8_t xso_bytes[XSOCKET_LEN];
};

MALLOC_DECLARE(M_SONAME);
MALLOC_DECLARE(M_PCB);            // protocol control blocks

// Globals of the socket layer.
extern struct mtx accept_mtx;
extern struct mtx so_global_mtx;
extern uint64_t so_gencnt;
extern uint32_t numopensockets;
extern uint32_t soactive;
extern int somaxconn;
LIST_HEAD(socket_list, socket);
extern struct socket_list socklist;
extern struct socket_list close_on_disconnect_list;

// Life cycle.
int socreate(int dom, struct socket **aso, int type, int proto, struct ucred *cred, struct thread *td);
struct socket *sonewconn(struct socket *head, int connstatus);
int sobind(struct socket *so, struct sockaddr *nam, struct thread *td);
int solisten(struct socket *so, int backlog, struct thread *td);
int solisten_proto_check(struct socket *so);
void solisten_proto(struct socket *so, int backlog);
int soaccept(struct socket *so, struct sockaddr **nam);
// Takes the first completed connection off a listen socket, referenced and
// detached from it; the accept lock is held. Null when there is none.
struct socket *so_comp_take(struct socket *head);
int soconnect(struct socket *so, struct sockaddr *nam, struct thread *td);
int soconnect2(struct socket *so1, struct socket *so2);
int sodisconnect(struct socket *so);
int soshutdown(struct socket *so, int how);
int soclose(struct socket *so);
void soabort(struct socket *so);
// A connection that died on a listener's queue before it was accepted:
// taken off the queue and freed (its protocol block already gone).
void sodrop_unaccepted(struct socket *so);
void sofree(struct socket *so);
void soisconnecting(struct socket *so);
void soisconnected(struct socket *so);
void soisdisconnecting(struct socket *so);
void soisdisconnected(struct socket *so);
void sohasoutofband(struct socket *so);
int socheckuid(struct socket *so, uid_t uid);
struct sockaddr *sodupsockaddr(const struct sockaddr *sa, int mflags);
void sotoxsocket(struct socket *so, struct xsocket *xso);
void close_re_sockets(void);
int pru_sense_null(struct socket *so, struct stat *sb);

// References: a kernel user's hold on a socket (so_count).
#define soref(so)                                                              \
	do {                                                                   \
		SOCK_LOCK_ASSERT(so);                                          \
		++(so)->so_count;                                              \
	} while (0)
// Drops a reference with accept_mtx and the socket lock held; returns with
// both released (the last reference frees the socket).
void sorele(struct socket *so);
// Releases accept_mtx and the socket lock, freeing the socket when nothing
// holds it any more.
void sotryfree(struct socket *so);

// Data path, options and events.
int sosend(struct socket *so, struct sockaddr *addr, struct uio *uio, struct mbuf *top, struct mbuf *control,
    int flags, struct thread *td);
// sosend for the forwarding-engine peer manager's sockets.
int wsosend(struct socket *so, struct sockaddr *addr, struct uio *uio, struct mbuf *top, struct mbuf *control,
    int flags, struct thread *td);
int soreceive(struct socket *so, struct sockaddr **paddr, struct uio *uio, struct mbuf **mp0,
    struct mbuf **controlp, int *flagsp);
int sosetopt(struct socket *so, struct sockopt *sopt);
int sogetopt(struct socket *so, struct sockopt *sopt);
int so_setsockopt(struct socket *so, int level, int optname, void *optval, size_t optlen);
int sooptcopyin(struct sockopt *sopt, void *buf, size_t len, size_t minlen);
int sooptcopyout(struct sockopt *sopt, const void *buf, size_t len);
int soopt_getm(struct sockopt *sopt, struct mbuf **mp);
int soopt_mcopyin(struct sockopt *sopt, struct mbuf *m);
int soopt_mcopyout(struct sockopt *sopt, struct mbuf *m);
int sopoll(struct socket *so, int events, struct ucred *active_cred, struct thread *td);
int soo_kqfilter(struct file *fp, struct knote *kn);
// The socket side of soo_kqfilter: attach a read or write note.
int sokqfilter(struct socket *so, struct knote *kn);

// Setting kern.ipc.mbuf_chain: a stream send fills the free space with one
// chain per protocol call.
extern int mbuf_chain;

// The accept-filter option (kept with the protocol domains).
int do_setopt_accept_filter(struct socket *so, struct sockopt *sopt);
int do_getopt_accept_filter(struct socket *so, struct sockopt *sopt);

// A jailed creator may only make local, IPv4 and routing sockets.
extern int jail_socket_unixiproute_only;

// Routing socket ifstate readiness for sockets with SO_IFSTATE_READ; null
// until the routing socket installs it.
extern int (*rts_ifstate_ready_hook)(struct socket *so);
int rts_ifstate_ready(struct socket *so);

#endif
