// Sockets: the record's life from creation through a protocol's attach to
// its release, the listener's queues of incomplete and complete
// connections, the connection-state transitions protocols report, close and
// abort, the socket listing record, the close-on-disconnect list, and the
// system-wide socket limit.
#include "sys/domain.h"
#include "sys/socketcalls.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "sys/resourcevar.h"
#include "sys/protosw.h"
#include "sys/selinfo.h"
#include "sys/sockbuf.h"
#include "sys/stat.h"
#include "sys/socket.h"
#include "sys/sigio.h"
#include "sys/signalvar.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/vm/uma.h"
#include "sys/endian.h"

MALLOC_DEFINE(M_SONAME, "soname", "socket name");
MALLOC_DEFINE(M_PCB, "pcb", "protocol control blocks");

// Guards the listeners' queues, their counts, and each queued socket's so_qstate and so_head.
// Where locks nest, this one comes first, then the socket's own lock, and so_global_mtx last, as
// in sofree.
struct mtx accept_mtx;
MTX_SYSINIT(accept_mtx, &accept_mtx, "accept", MTX_DEF);
struct mtx so_global_mtx;
MTX_SYSINIT(so_global_mtx, &so_global_mtx, "so_glabel", MTX_DEF);

// Raised under so_global_mtx at creation and again at release, and stamped into the socket each
// time.
uint64_t so_gencnt;
// Falls at the start of sodealloc, while soactive falls when the record leaves socklist, so the
// two can differ briefly.
uint32_t numopensockets;
uint32_t soactive;
// Both the ceiling for a listener's backlog and the value used when the backlog asked for is out
// of range.
int somaxconn = 128;
struct socket_list socklist;
// Membership goes with the SO_CLOSEONDISCONNECT bit: sofree unlinks whatever has the bit set, so
// bit and link must be set and cleared together.
struct socket_list close_on_disconnect_list;

// A jailed creator may only make local, IPv4 and routing sockets.
int jail_socket_unixiproute_only = 1;

SYSCTL_DECL(_kern_ipc);

// The limit only grows; past three quarters of the descriptor limit the
// descriptor limits grow with it.
static int sysctl_maxsockets(SYSCTL_HANDLER_ARGS)
{
	// Works on a copy, so a refused value leaves maxsockets as it was.
	int newmaxsockets = maxsockets;
	int error = sysctl_handle_int(oidp, &newmaxsockets, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if ((u_int)newmaxsockets <= (u_int)maxsockets)
		return EINVAL;
	maxsockets = newmaxsockets;
	// With maxfiles at 1000 the threshold is 750; a new limit of 1200 passes it and gives maxfiles
	// 1500 and maxfilesperproc 1350.
	if (maxsockets > (maxfiles / 4) * 3) {
		maxfiles = (maxsockets * 5) / 4;
		maxfilesperproc = (maxfiles * 9) / 10;
	}
	// The handlers run after all the limits are stored, so they see the new values.
	EVENTHANDLER_INVOKE(maxsockets_change);
	return 0;
}
SYSCTL_PROC(_kern_ipc, OID_AUTO, maxsockets, CTLTYPE_UINT | CTLFLAG_RW, &maxsockets, 0, sysctl_maxsockets, "IU",
    "Maximum number of sockets avaliable");

static int sysctl_somaxconn(SYSCTL_HANDLER_ARGS)
{
	int val = somaxconn;
	int error = sysctl_handle_int(oidp, &val, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	// The upper bound is what so_qlimit can hold: solisten_proto stores the backlog in 16 bits.
	if (val < 1 || val > 65535)
		return EINVAL;
	somaxconn = val;
	return 0;
}
SYSCTL_PROC(_kern_ipc, OID_AUTO, somaxconn, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0, sysctl_somaxconn, "I",
    "Maximum pending socket connection queue size");
SYSCTL_UINT(_kern_ipc, OID_AUTO, numopensockets, CTLFLAG_RD, &numopensockets, 0, "Number of open sockets");

static void init_maxsockets(void *)
{
	TUNABLE_INT_FETCH("kern.ipc.maxsockets", &maxsockets);
	// The tunable can raise the limit but not push it below the other two: a tunable of 1000 with
	// maxfiles 4000 and nmbclusters 2500 gives 4000.
	maxsockets = imax(maxsockets, imax(maxfiles, nmbclusters));
}
SYSINIT(param, SI_SUB_PROTO_DOMAIN, SI_ORDER_FIRST, init_maxsockets, nullptr);

static void so_lists_init(void *)
{
	LIST_INIT(&socklist);
	LIST_INIT(&close_on_disconnect_list);
}
SYSINIT(so_lists, SI_SUB_LOCK, SI_ORDER_ANY, so_lists_init, nullptr);

// A zeroed socket record, counted and on socklist. The socket zone holds
// the limit: at maxsockets a caller that may sleep waits there for a close.
static struct socket *soalloc(int mflags)
{
	// Later code relies on the zeroing: a null so_head means not queued, and a null kl_lock tells
	// so_discard that a knote list was not set up.
	struct socket *so = (struct socket *)uma_zalloc(socket_zone, mflags | M_ZERO);
	if (so == nullptr)
		return nullptr;
	// The record is neither counted nor listed yet and its mutexes do not exist, so it goes
	// straight back to the zone and not through sodealloc.
	if (mac_init_socket(so, mflags) != 0) {
		uma_zfree(socket_zone, so);
		return nullptr;
	}
	mtx_init(&so->so_snd.sb_mtx, "so_snd", nullptr, MTX_DEF);
	mtx_init(&so->so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
	TAILQ_INIT(&so->so_aiojobq);
	TAILQ_INIT(&so->so_incomp);
	TAILQ_INIT(&so->so_comp);
	// Locks and queues are ready by now, because the insertion below makes the record visible to
	// walkers of socklist.
	mtx_lock(&so_global_mtx);
	so->so_gencnt = ++so_gencnt;
	so->so_lrid = LOGICAL_ROUTER_ID_UNSPEC;
	numopensockets++;
	LIST_INSERT_HEAD(&socklist, so, so_socklist);
	soactive++;
	mtx_unlock(&so_global_mtx);
	return so;
}

static void so_accf_detach(struct socket *so)
{
	struct so_accf *af = so->so_accf;

	if (af == nullptr)
		return;
	// The filter's destroy hook runs while so_accf is still attached, since the socket is all it
	// is given. Clearing the pointer at the end makes a second call do nothing.
	if (af->so_accept_filter != nullptr && af->so_accept_filter->accf_destroy != nullptr)
		af->so_accept_filter->accf_destroy(so);
	if (af->so_accept_filter_str != nullptr)
		free(af->so_accept_filter_str, M_ACCF);
	free(af, M_ACCF);
	so->so_accf = nullptr;
}

// Gives an unreferenced socket back to the zone.
static void sodealloc(struct socket *so)
{
	KASSERT(so->so_count == 0, ("sodealloc(): so_count %d", so->so_count));
	mtx_lock(&so_global_mtx);
	so->so_gencnt = ++so_gencnt;
	numopensockets--;
	mtx_unlock(&so_global_mtx);
	// Null when socreate failed before it took the credential.
	if (so->so_cred != nullptr) {
		// A protocol whose attach failed may have reserved already.
		struct uidinfo *uip = so->so_cred->cr_uidinfo;
		// Setting the reservation to zero returns the charge made to the user. It has to come
		// before crfree, because the uidinfo is reached through the credential.
		if (uip != nullptr && so->so_rcv.sb_hiwat != 0)
			(void)chgsbsize(uip, &so->so_rcv.sb_hiwat, 0, RLIM_INFINITY);
		if (uip != nullptr && so->so_snd.sb_hiwat != 0)
			(void)chgsbsize(uip, &so->so_snd.sb_hiwat, 0, RLIM_INFINITY);
	}
	so_accf_detach(so);
	if (so->so_cred != nullptr)
		crfree(so->so_cred);
	so->so_trace |= SOTR_FREEING;
	// The record leaves socklist before its mutexes are destroyed, so a walker holding
	// so_global_mtx cannot come upon a socket with dead locks.
	mtx_lock(&so_global_mtx);
	LIST_REMOVE(so, so_socklist);
	soactive--;
	mtx_unlock(&so_global_mtx);
	mtx_destroy(&so->so_snd.sb_mtx);
	mtx_destroy(&so->so_rcv.sb_mtx);
	mac_destroy_socket(so);
	uma_zfree(socket_zone, so);
}

namespace {

int no_sainfo(struct socket *) { return 0; }
void no_sainfo_free(struct socket *) {}
int sainfo_refused(struct socket *, struct sockopt *) { return ENOPROTOOPT; }
int no_ifioctl(struct socket *, uint32_t, void *, struct thread *) { return ENOTTY; }
constexpr struct sock_net_ops sock_net_noops = { no_sainfo, no_sainfo_free, sainfo_refused, no_ifioctl };

} // namespace

// Starts with all slots filled, and registration replaces a slot with non-null pointers, so
// callers use the hooks without testing them.
struct sock_net_ops sock_net_hooks = sock_net_noops;

// Each layer fills its own slots; null puts the defaults back.
void sock_net_ops_register(const struct sock_net_ops *ops)
{
	if (ops == nullptr) {
		sock_net_hooks = sock_net_noops;
		return;
	}
	// A null slot keeps what an earlier registration put there, so layers can register one after
	// another without undoing each other.
	if (ops->sainfo_alloc != nullptr)
		sock_net_hooks.sainfo_alloc = ops->sainfo_alloc;
	if (ops->sainfo_free != nullptr)
		sock_net_hooks.sainfo_free = ops->sainfo_free;
	if (ops->sainfo_set != nullptr)
		sock_net_hooks.sainfo_set = ops->sainfo_set;
	if (ops->ifioctl != nullptr)
		sock_net_hooks.ifioctl = ops->ifioctl;
}

static int so_sainfo_alloc(struct socket *so) { return sock_net_hooks.sainfo_alloc(so); }

static void so_sainfo_free(struct socket *so) { sock_net_hooks.sainfo_free(so); }

static void so_knlists_init(struct socket *so)
{
	// Each knote list shares its buffer's mutex, which is why the socket filters can assert that
	// lock. The mutex pointer also marks the list as set up for so_discard.
	knlist_init(&so->so_rcv.sb_sel.si_note, SOCKBUF_MTX(&so->so_rcv), nullptr, nullptr, nullptr);
	knlist_init(&so->so_snd.sb_sel.si_note, SOCKBUF_MTX(&so->so_snd), nullptr, nullptr, nullptr);
}

// Releases a socket that never became usable.
static void so_discard(struct socket *so)
{
	// socreate has already set the count to one when an attach fails, and sodealloc insists on
	// zero. Unlike sofree, this path makes no pru_detach call.
	so->so_count = 0;
	// Also reached when sainfo_alloc itself failed, so a registered sainfo_free must accept a
	// socket that has nothing allocated.
	so_sainfo_free(so);
	if (so->so_rcv.sb_sel.si_note.kl_lock != nullptr)
		knlist_destroy(&so->so_rcv.sb_sel.si_note);
	if (so->so_snd.sb_sel.si_note.kl_lock != nullptr)
		knlist_destroy(&so->so_snd.sb_sel.si_note);
	sodealloc(so);
}

static bool cred_jailed(const struct ucred *cred)
{
	return cred != nullptr && cred->cr_prison != nullptr;
}

int socreate(int dom, struct socket **aso, int type, int proto, struct ucred *cred, struct thread *td)
{
	struct protosw *prp;

	// A nonzero protocol number is looked up exactly; zero takes the domain's protocol for the
	// type.
	if (proto != 0)
		prp = pffindproto(dom, proto, type);
	else
		prp = pffindtype(dom, type);
	if (prp == nullptr || prp->pr_usrreqs->pru_attach == nullptr ||
	    prp->pr_usrreqs->pru_attach == pru_attach_notsupp)
		return EPROTONOSUPPORT;
	// A jailed request for IPv6, for example, gets the same error as a protocol that does not
	// exist.
	if (cred_jailed(cred) && jail_socket_unixiproute_only && prp->pr_domain->dom_family != PF_LOCAL &&
	    prp->pr_domain->dom_family != PF_INET && prp->pr_domain->dom_family != PF_ROUTE)
		return EPROTONOSUPPORT;
	if (prp->pr_type != type)
		return EPROTOTYPE;
	int error = mac_check_socket_create(cred, dom, type, proto);
	if (error != 0)
		return error;

	// May sleep at the socket limit. Null is still possible here, because the MAC label's setup
	// can fail.
	struct socket *so = soalloc(M_WAITOK);
	if (so == nullptr)
		return ENOBUFS;
	if (so_sainfo_alloc(so) != 0) {
		so_discard(so);
		return ENOBUFS;
	}
	so->so_type = (int16_t)type;
	// The socket owns this credential reference until sodealloc drops it.
	so->so_cred = crhold(cred);
	mac_create_socket(cred, so);
	so->so_proto = prp;
	so_knlists_init(so);
	// This reference belongs to the caller; soclose gives it back through sorele.
	so->so_count = 1;
	error = prp->pr_usrreqs->pru_attach(so, proto, td);
	if (error != 0) {
		so_discard(so);
		return error;
	}
	if (td != nullptr && td->td_proc != nullptr) {
		struct proc *p = td->td_proc;
		// The pid and command name are copied, so they can still be read after the process has
		// exited.
		so->so_creator = p;
		so->so_creator_pid = (uint16_t)p->p_pid;
		strlcpy(so->so_creator_comm, p->p_comm, SO_CREATOR_COMM_LEN);
	}
	// The caller's pointer is set on success alone; after an error it is unchanged.
	so->so_trace |= SOTR_CREATED | SOTR_SOCREATE;
	*aso = so;
	return 0;
}

// Makes the socket for a connection arriving at the listener head. It copies the listener's
// settings, attaches the protocol, then queues the socket as complete if connstatus is nonzero,
// else as incomplete until soisconnected moves it. The result has a zero so_count and no
// descriptor; so_comp_take later adds the reference. Null means a full queue, no memory or a
// failed attach.
struct socket *sonewconn(struct socket *head, int connstatus)
{
	ACCEPT_LOCK();
	// Counts completed connections alone. With so_qlimit 5 the bound is 15 / 2 = 7, so the
	// connection is refused once 8 are waiting.
	bool over = head->so_qlen > (head->so_qlimit * 3) / 2;
	ACCEPT_UNLOCK();
	if (over)
		return nullptr;
	// Does not wait for a free record as socreate does; at the limit the connection is turned
	// away.
	struct socket *so = soalloc(M_NOWAIT);
	if (so == nullptr)
		return nullptr;
	// With an accept filter even a finished connection starts on the incomplete queue, so that
	// soisconnected can hand it to the filter.
	if ((head->so_options & SO_ACCEPTFILTER) != 0)
		connstatus = 0;
	so->so_head = head;
	so->so_type = head->so_type;
	// The child must not look like a listener. SO_ACCEPTFILTER is kept, since soisconnected tests
	// it on the child.
	so->so_options = head->so_options & ~SO_ACCEPTCONN;
	so->so_linger = head->so_linger;
	// No descriptor refers to the child until soaccept clears this bit; meanwhile it lets sofree
	// release a child that is dropped.
	so->so_state = head->so_state | SS_NOFDREF;
	so->so_proto = head->so_proto;
	so->so_timeo = head->so_timeo;
	so->so_lrid = head->so_lrid;
	so->so_cred = crhold(head->so_cred);
	mac_create_socket_from_socket(head, so);
	if (so_sainfo_alloc(so) != 0) {
		so_discard(so);
		return nullptr;
	}
	so_knlists_init(so);
	if (soreserve(so, head->so_snd.sb_hiwat, head->so_rcv.sb_hiwat) != 0 ||
	    so->so_proto->pr_usrreqs->pru_attach(so, 0, nullptr) != 0) {
		so->so_head = nullptr;
		so_discard(so);
		return nullptr;
	}
	// Close-on-disconnect is inherited with its list membership: the bit
	// alone would have sofree unlink a socket that was never linked.
	if ((so->so_options & SO_CLOSEONDISCONNECT) != 0) {
		mtx_lock(&so_global_mtx);
		LIST_INSERT_HEAD(&close_on_disconnect_list, so, so_codlist);
		mtx_unlock(&so_global_mtx);
	}
	// The state is complete before the socket is queued, so whoever takes it from so_comp sees the
	// connection status.
	so->so_state |= (uint16_t)connstatus;
	ACCEPT_LOCK();
	if (connstatus != 0) {
		TAILQ_INSERT_TAIL(&head->so_comp, so, so_list);
		so->so_qstate |= SQ_COMP;
		head->so_qlen++;
		ACCEPT_UNLOCK();
		// The listener becomes readable, and a single sleeper is woken because one new connection
		// can serve just one acceptor.
		sorwakeup(head);
		wakeup_one(&head->so_timeo);
	} else {
		// A full incomplete queue makes room by dropping its oldest.
		while (head->so_incqlen > head->so_qlimit) {
			// Arrivals join at the tail, so the head is the oldest. With so_qlimit 5 and 6
			// waiting, one is aborted and the newcomer brings the count back to 6.
			struct socket *sp = TAILQ_FIRST(&head->so_incomp);
			TAILQ_REMOVE(&head->so_incomp, sp, so_list);
			head->so_incqlen--;
			sp->so_qstate &= ~SQ_INCOMP;
			// Cleared before soabort, whose sofree would otherwise unlink the socket from the
			// queue a second time.
			sp->so_head = nullptr;
			// soabort takes the accept lock itself. The queue may change meanwhile, so the loop
			// reads the count and the head afresh.
			ACCEPT_UNLOCK();
			soabort(sp);
			ACCEPT_LOCK();
		}
		TAILQ_INSERT_TAIL(&head->so_incomp, so, so_list);
		so->so_qstate |= SQ_INCOMP;
		head->so_incqlen++;
		ACCEPT_UNLOCK();
	}
	return so;
}

int sobind(struct socket *so, struct sockaddr *nam, struct thread *td)
{
	// A null thread skips the access check, here and in solisten and soconnect.
	int error = td != nullptr ? mac_check_socket_bind(td->td_ucred, so, nam) : 0;
	if (error != 0)
		return error;
	so->so_trace |= SOTR_BOUND;
	return so->so_proto->pr_usrreqs->pru_bind(so, nam, td);
}

int solisten(struct socket *so, int backlog, struct thread *td)
{
	int error = td != nullptr ? mac_check_socket_listen(td->td_ucred, so) : 0;
	if (error != 0)
		return error;
	return so->so_proto->pr_usrreqs->pru_listen(so, backlog, td);
}

// This and solisten_proto both assert the socket lock, so a protocol's pru_listen can check the
// state and mark the listener within one hold.
int solisten_proto_check(struct socket *so)
{
	SOCK_LOCK_ASSERT(so);
	if ((so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING | SS_ISDISCONNECTING)) != 0)
		return EINVAL;
	return 0;
}

void solisten_proto(struct socket *so, int backlog)
{
	SOCK_LOCK_ASSERT(so);
	// Zero is kept as given: sonewconn then computes a bound of 0 and still lets one completed
	// connection wait.
	if (backlog < 0 || backlog > somaxconn)
		backlog = somaxconn;
	so->so_qlimit = (uint16_t)backlog;
	// From here on soconnect refuses the socket, soclose empties its queues and sokqfilter gives
	// it the listening filter.
	so->so_options |= SO_ACCEPTCONN;
}

// Takes the oldest completed connection, or returns null if there is none. The accept lock is held
// on entry and still held on return; the caller owns the reference added here.
struct socket *so_comp_take(struct socket *head)
{
	ACCEPT_LOCK_ASSERT();
	struct socket *so = TAILQ_FIRST(&head->so_comp);
	if (so == nullptr)
		return nullptr;
	TAILQ_REMOVE(&head->so_comp, so, so_list);
	head->so_qlen--;
	SOCK_LOCK(so);
	// The reference takes over from SQ_COMP as what keeps sofree from releasing the socket, so
	// both change under the same locks.
	soref(so);
	so->so_qstate &= ~SQ_COMP;
	so->so_head = nullptr;
	SOCK_UNLOCK(so);
	return so;
}

int soaccept(struct socket *so, struct sockaddr **nam)
{
	SOCK_LOCK(so);
	// A descriptor now stands for the socket, and sofree leaves it alone until soclose sets the
	// bit again.
	so->so_state &= ~SS_NOFDREF;
	SOCK_UNLOCK(so);
	return so->so_proto->pr_usrreqs->pru_accept(so, nam);
}

int soconnect(struct socket *so, struct sockaddr *nam, struct thread *td)
{
	if ((so->so_options & SO_ACCEPTCONN) != 0)
		return EOPNOTSUPP;
	int error = td != nullptr ? mac_check_socket_connect(td->td_ucred, so, nam) : 0;
	if (error != 0)
		return error;
	// A connected datagram socket may connect elsewhere: it is first
	// disconnected.
	if ((so->so_state & (SS_ISCONNECTED | SS_ISCONNECTING)) != 0 &&
	    ((so->so_proto->pr_flags & PR_CONNREQUIRED) != 0 || sodisconnect(so) != 0))
		return EISCONN;
	// An error left from an earlier peer would otherwise be reported by the next send.
	so->so_error = 0;
	return so->so_proto->pr_usrreqs->pru_connect(so, nam, td);
}

int soconnect2(struct socket *so1, struct socket *so2)
{
	return so1->so_proto->pr_usrreqs->pru_connect2(so1, so2);
}

int sodisconnect(struct socket *so)
{
	if ((so->so_state & SS_ISCONNECTED) == 0)
		return ENOTCONN;
	// soisdisconnecting leaves SS_ISCONNECTED set, so a second request during a slow disconnect
	// passes the first test and ends here.
	if ((so->so_state & SS_ISDISCONNECTING) != 0)
		return EALREADY;
	return so->so_proto->pr_usrreqs->pru_disconnect(so);
}

int soshutdown(struct socket *so, int how)
{
	if (how < SHUT_RD || how > SHUT_RDWR)
		return EINVAL;
	// SHUT_RD flushes the receive side and stops there, SHUT_WR goes straight to the protocol, and
	// SHUT_RDWR does both.
	if (how != SHUT_WR) {
		sorflush(so);
		if (how == SHUT_RD)
			return 0;
	}
	return so->so_proto->pr_usrreqs->pru_shutdown(so);
}

// Releases the socket if nothing holds it any more. The caller brings the accept lock and the
// socket lock, and both are dropped on every path, so the caller must not touch the socket
// afterwards without a reference of its own.
void sofree(struct socket *so)
{
	struct protosw *pr = so->so_proto;

	ACCEPT_LOCK_ASSERT();
	SOCK_LOCK_ASSERT(so);
	// Four things keep a socket: a descriptor, a counted reference, the protocol's own hold, and a
	// place on the completed queue. A place on the incomplete queue does not; it is undone below.
	if ((so->so_state & SS_NOFDREF) == 0 || so->so_count != 0 || (so->so_state & SS_PROTOREF) != 0 ||
	    (so->so_qstate & SQ_COMP) != 0) {
		SOCK_UNLOCK(so);
		ACCEPT_UNLOCK();
		return;
	}
	struct socket *head = so->so_head;
	if (head != nullptr) {
		// A socket on the completed queue has already returned above, so one that still has a head
		// must be on the incomplete queue.
		KASSERT((so->so_qstate & SQ_INCOMP) != 0, ("sofree: so_head %p but not queued", head));
		TAILQ_REMOVE(&head->so_incomp, so, so_list);
		head->so_incqlen--;
		so->so_qstate &= ~SQ_INCOMP;
		so->so_head = nullptr;
	}
	so_sainfo_free(so);
	if ((so->so_options & SO_CLOSEONDISCONNECT) != 0) {
		mtx_lock(&so_global_mtx);
		LIST_REMOVE(so, so_codlist);
		so->so_options &= ~SO_CLOSEONDISCONNECT;
		mtx_unlock(&so_global_mtx);
	}
	// The queues no longer lead here, so both locks go before the domain and the protocol are
	// called.
	SOCK_UNLOCK(so);
	ACCEPT_UNLOCK();

	// Descriptors in flight in the receive buffer are disposed of.
	if ((pr->pr_flags & PR_RIGHTS) != 0 && pr->pr_domain->dom_dispose != nullptr)
		pr->pr_domain->dom_dispose(so->so_rcv.sb_mb);
	if (pr->pr_usrreqs->pru_detach != nullptr)
		pr->pr_usrreqs->pru_detach(so);
	sbdestroy(&so->so_snd, so);
	sbdestroy(&so->so_rcv, so);
	// The lists use the buffer mutexes as their lock, so they go before sodealloc destroys those
	// mutexes.
	knlist_destroy(&so->so_rcv.sb_sel.si_note);
	knlist_destroy(&so->so_snd.sb_sel.si_note);
	sodealloc(so);
}

// Drops one reference, and frees the socket if it was the last and nothing else holds it. Like
// sofree, it consumes both locks.
void sorele(struct socket *so)
{
	ACCEPT_LOCK_ASSERT();
	SOCK_LOCK_ASSERT(so);
	if (so->so_count <= 0)
		panic("sorele");
	if (--so->so_count == 0)
		sofree(so);
	else {
		SOCK_UNLOCK(so);
		ACCEPT_UNLOCK();
	}
}

// Takes no reference away: it is for a caller without a counted one, and frees the socket if the
// count is already zero.
void sotryfree(struct socket *so)
{
	ACCEPT_LOCK_ASSERT();
	SOCK_LOCK_ASSERT(so);
	if (so->so_count == 0)
		sofree(so);
	else {
		SOCK_UNLOCK(so);
		ACCEPT_UNLOCK();
	}
}

// Takes every socket off one of a listener's queues and aborts it.
static void so_abort_queue(struct socket *so, struct socket_queue *q, uint16_t *count, uint32_t qstate)
{
	ACCEPT_LOCK();
	struct socket *sp;
	while ((sp = TAILQ_FIRST(q)) != nullptr) {
		TAILQ_REMOVE(q, sp, so_list);
		(*count)--;
		// If SQ_COMP stayed set, sofree would keep the socket; if so_head stayed set, it would try
		// to unlink it again.
		sp->so_qstate &= ~qstate;
		sp->so_head = nullptr;
		ACCEPT_UNLOCK();
		soabort(sp);
		ACCEPT_LOCK();
	}
	ACCEPT_UNLOCK();
	(void)so;
}

// Gives up the descriptor's hold: disconnects, lingers if asked, tells the protocol, empties a
// listener's queues and drops the reference. A failed disconnect or an interrupted linger is
// returned as the error, but the socket is given up all the same.
int soclose(struct socket *so)
{
	int error = 0;

	so->so_sigio = nullptr;
	if ((so->so_state & SS_ISCONNECTED) != 0) {
		if ((so->so_state & SS_ISDISCONNECTING) == 0)
			error = sodisconnect(so);
		// lingering waits out queued sends to a peer; a protocol without
		// connections queues none, and may stay connected after its disconnect
		if (error == 0 && (so->so_options & SO_LINGER) != 0 && so->so_linger != 0 &&
		    (so->so_proto->pr_flags & PR_CONNREQUIRED) != 0 &&
		    !((so->so_state & SS_ISDISCONNECTING) != 0 && (so->so_state & SS_NBIO) != 0)) {
			SOCK_LOCK(so);
			// soisdisconnecting wakes this channel too, before the connection is gone, so the
			// state is tested again after each wakeup. soisdisconnected clears the bit and ends
			// the wait.
			while ((so->so_state & SS_ISCONNECTED) != 0) {
				error = msleep(&so->so_timeo, SOCK_MTX(so), PSOCK | PCATCH, "soclos",
				    so->so_linger * hz);
				if (error != 0)
					break;
			}
			SOCK_UNLOCK(so);
		}
	}
	if (so->so_proto->pr_usrreqs->pru_close != nullptr)
		so->so_proto->pr_usrreqs->pru_close(so);
	if ((so->so_options & SO_ACCEPTCONN) != 0) {
		// Unaccepted connections have no descriptor through which anyone could close them, and
		// their so_head points at this socket, so they must go first.
		so_abort_queue(so, &so->so_incomp, &so->so_incqlen, SQ_INCOMP);
		so_abort_queue(so, &so->so_comp, &so->so_qlen, SQ_COMP);
	}
	ACCEPT_LOCK();
	SOCK_LOCK(so);
	// Set in the same hold that drops the reference. If the protocol or another reference still
	// holds the socket, it outlives this call and a later sofree releases it.
	so->so_state |= SS_NOFDREF;
	so->so_trace |= SOTR_CLOSED;
	sorele(so);
	return error;
}

// Withdraws a connection that nobody has accepted, from whichever queue it is on, without calling
// pru_abort. If the socket has no head, being accepted or already removed, nothing happens.
void sodrop_unaccepted(struct socket *so)
{
	ACCEPT_LOCK();
	struct socket *head = so->so_head;
	if (head == nullptr) {
		ACCEPT_UNLOCK();
		return;
	}
	if ((so->so_qstate & SQ_COMP) != 0) {
		TAILQ_REMOVE(&head->so_comp, so, so_list);
		head->so_qlen--;
		so->so_qstate &= ~SQ_COMP;
	} else if ((so->so_qstate & SQ_INCOMP) != 0) {
		TAILQ_REMOVE(&head->so_incomp, so, so_list);
		head->so_incqlen--;
		so->so_qstate &= ~SQ_INCOMP;
	}
	so->so_head = nullptr;
	SOCK_LOCK(so);
	sofree(so);
}

// The socket must already be off the completed queue, or sofree keeps it. It is used again after
// pru_abort, so the protocol has to leave the release to the sofree here.
void soabort(struct socket *so)
{
	if (so->so_proto->pr_usrreqs->pru_abort != nullptr)
		so->so_proto->pr_usrreqs->pru_abort(so);
	ACCEPT_LOCK();
	SOCK_LOCK(so);
	sofree(so);
}

void soisconnecting(struct socket *so)
{
	SOCK_LOCK(so);
	so->so_state &= ~(SS_ISCONNECTED | SS_ISCONNECTING | SS_ISDISCONNECTING);
	so->so_state |= SS_ISCONNECTING;
	SOCK_UNLOCK(so);
}

// Marks the connection as made. A socket on a listener's incomplete queue moves to the completed
// one, or stays there with the accept filter's callback installed; any other socket wakes its own
// sleepers, readers and writers.
void soisconnected(struct socket *so)
{
	ACCEPT_LOCK();
	SOCK_LOCK(so);
	so->so_state &= ~(SS_ISCONNECTING | SS_ISDISCONNECTING | SS_ISCONFIRMING);
	so->so_state |= SS_ISCONNECTED;
	struct socket *head = so->so_head;
	if (head != nullptr && (so->so_qstate & SQ_INCOMP) != 0) {
		struct accept_filter *filt = nullptr;
		if ((so->so_options & SO_ACCEPTFILTER) != 0 && head->so_accf != nullptr)
			filt = head->so_accf->so_accept_filter;
		// A filter removed since it was attached no longer holds
		// connections back.
		if (filt == nullptr || filt->accf_callback == nullptr) {
			SOCK_UNLOCK(so);
			TAILQ_REMOVE(&head->so_incomp, so, so_list);
			head->so_incqlen--;
			so->so_qstate &= ~SQ_INCOMP;
			TAILQ_INSERT_TAIL(&head->so_comp, so, so_list);
			head->so_qlen++;
			so->so_qstate |= SQ_COMP;
			ACCEPT_UNLOCK();
			sorwakeup(head);
			wakeup_one(&head->so_timeo);
		} else {
			ACCEPT_UNLOCK();
			so->so_upcall = filt->accf_callback;
			so->so_upcallarg = head->so_accf->so_accept_filter_arg;
			so->so_rcv.sb_flags |= SB_UPCALL;
			// With the option cleared, the next soisconnected on this socket finds no filter to
			// apply and moves it to the completed queue.
			so->so_options &= ~SO_ACCEPTFILTER;
			SOCK_UNLOCK(so);
			// Called once right away, since data may have arrived before the upcall was installed.
			so->so_upcall(so, so->so_upcallarg, M_NOWAIT);
		}
		return;
	}
	SOCK_UNLOCK(so);
	ACCEPT_UNLOCK();
	wakeup(&so->so_timeo);
	sorwakeup(so);
	sowwakeup(so);
}

void soisdisconnecting(struct socket *so)
{
	SOCKBUF_LOCK(&so->so_rcv);
	// SS_ISCONNECTED stays set until soisdisconnected; the linger loop in soclose waits for that.
	so->so_state &= ~SS_ISCONNECTING;
	so->so_state |= SS_ISDISCONNECTING;
	socantrcvmore_locked(so);
	SOCKBUF_LOCK(&so->so_snd);
	socantsendmore_locked(so);
	wakeup(&so->so_timeo);
}

void soisdisconnected(struct socket *so)
{
	SOCKBUF_LOCK(&so->so_rcv);
	so->so_state &= ~(SS_ISCONNECTING | SS_ISCONNECTED | SS_ISDISCONNECTING);
	so->so_state |= SS_ISDISCONNECTED;
	socantrcvmore_locked(so);
	SOCKBUF_LOCK(&so->so_snd);
	// The send side is closed before its data is dropped, in one hold of the lock, so no sender
	// can refill the buffer in between.
	so->so_snd.sb_state |= SS_CANTSENDMORE;
	sbdrop_locked(&so->so_snd, (int)so->so_snd.sb_cc);
	socantsendmore_locked(so);
	wakeup(&so->so_timeo);
}

void sohasoutofband(struct socket *so)
{
	if (so->so_sigio != nullptr)
		pgsigio(&so->so_sigio, SIGURG, 0);
	selwakeuppri(&so->so_rcv.sb_sel, PSOCK);
}

// Returns 0 for a match and 1 for a mismatch; a missing socket or credential counts as a mismatch.
int socheckuid(struct socket *so, uid_t uid)
{
	if (so == nullptr || so->so_cred == nullptr)
		return 1;
	return so->so_cred->cr_uid != uid ? 1 : 0;
}

struct sockaddr *sodupsockaddr(const struct sockaddr *sa, int mflags)
{
	// The address gives its own length through sa_len. The result is null if a request that may
	// not sleep finds no memory, and otherwise belongs to the caller.
	struct sockaddr *sa2 = (struct sockaddr *)malloc(sa->sa_len, M_SONAME, mflags);
	if (sa2 != nullptr)
		bcopy(sa, sa2, sa->sa_len);
	return sa2;
}

void sotoxsocket(struct socket *so, struct xsocket *xso)
{
	uint8_t *p = xso->xso_bytes;
	uint8_t xsb[XSOCKBUF_SIZE];
	struct xsockbuf sb;

	// The fields do not cover the whole record, bytes 38 and 39 for instance, so it is cleared
	// first.
	bzero(p, XSOCKET_LEN);
	le32enc(p + 0, XSOCKET_LEN);
	// Addresses are cut to their low 32 bits to fit the record's fixed fields.
	le32enc(p + 4, (uint32_t)(uintptr_t)so);
	le16enc(p + 8, (uint16_t)so->so_type);
	le16enc(p + 10, so->so_options & 0xffff);
	le16enc(p + 12, (uint16_t)so->so_linger);
	le16enc(p + 14, so->so_state);
	le32enc(p + 16, (uint32_t)(uintptr_t)so->so_pcb);
	le32enc(p + XSO_PROTOCOL_OFF, (uint32_t)so->so_proto->pr_protocol);
	le32enc(p + 24, (uint32_t)so->so_proto->pr_domain->dom_family);
	le16enc(p + 28, so->so_qlen);
	le16enc(p + 30, so->so_incqlen);
	le16enc(p + 32, so->so_qlimit);
	le16enc(p + 34, (uint16_t)so->so_timeo);
	le16enc(p + 36, so->so_error);
	le32enc(p + 40, (uint32_t)fgetown(&so->so_sigio));
	le32enc(p + 44, so->so_oobmark);
	sbtoxsockbuf(&so->so_rcv, &sb);
	xsockbuf_encode(&sb, xsb);
	// The receive buffer's part fills bytes 48 to 75 and the send buffer's 76 to 103, so an
	// encoded buffer must not exceed 28 bytes.
	bcopy(xsb, p + 48, XSOCKBUF_SIZE);
	sbtoxsockbuf(&so->so_snd, &sb);
	xsockbuf_encode(&sb, xsb);
	bcopy(xsb, p + 76, XSOCKBUF_SIZE);
	le32enc(p + 104, so->so_cred != nullptr ? (uint32_t)so->so_cred->cr_uid : 0);
}

// Each socket is held by a reference while the global mutex is dropped, so
// one closed meanwhile (even by its own shutdown) stays valid for the step to
// the next; the accept mutex keeps sofree away while the next is picked.
void close_re_sockets(void)
{
	ACCEPT_LOCK();
	mtx_lock(&so_global_mtx);
	struct socket *so = LIST_FIRST(&close_on_disconnect_list);
	mtx_unlock(&so_global_mtx);
	if (so != nullptr) {
		SOCK_LOCK(so);
		soref(so);
		SOCK_UNLOCK(so);
	}
	ACCEPT_UNLOCK();
	while (so != nullptr) {
		(void)soshutdown(so, SHUT_RDWR);
		ACCEPT_LOCK();
		mtx_lock(&so_global_mtx);
		struct socket *next = LIST_NEXT(so, so_codlist);
		mtx_unlock(&so_global_mtx);
		if (next != nullptr) {
			SOCK_LOCK(next);
			// Taken before the current socket is let go, because sorele below drops the accept
			// lock that protects the step.
			soref(next);
			SOCK_UNLOCK(next);
		}
		SOCK_LOCK(so);
		sorele(so);
		so = next;
	}
}

int pru_sense_null(struct socket *so, struct stat *sb)
{
	// Reports the send buffer's high-water mark as the preferred transfer size and leaves the
	// other fields to the caller.
	sb->st_blksize = so->so_snd.sb_hiwat;
	return 0;
}

int wsosend(struct socket *so, struct sockaddr *addr, struct uio *uio, struct mbuf *top, struct mbuf *control,
    int flags, struct thread *td)
{
	return sosend(so, addr, uio, top, control, flags, td);
}
