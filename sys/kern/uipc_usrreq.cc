// The local domain: stream and datagram sockets between processes of this
// machine, named by paths, passing descriptors and credentials. Flow control
// of a stream charges what the peer holds to the sender's own buffer; the
// collector closes descriptors only unreachable messages keep alive.
//
// A bound socket is a node of type socket in the file system: the node
// points at the socket while it lives, and the name stays until unlinked.
#include "sys/sys/un.h"
#include "sys/sys/unpcb.h"

#include "sys/sys/domain.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/eventhandler.h"
#include "sys/sys/file.h"
#include "sys/sys/filedesc.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/mount.h"
#include "sys/sys/mutex.h"
#include "sys/sys/namei.h"
#include "sys/sys/priv.h"
#include "sys/sys/proc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/resourcevar.h"
#include "sys/sys/sockbuf.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/stat.h"
#include "sys/sys/sx.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/systm.h"
#include "sys/sys/taskqueue.h"
#include "sys/sys/time.h"
#include "sys/sys/buf.h"
#include "sys/sys/ucred.h"
#include "sys/sys/uio.h"
#include "sys/sys/vnode.h"
#include "sys/vm/uma.h"

// Implements local sockets by appending what is sent straight to the peer's receive buffer.
// uipc_attach gives each socket a control block, connecting links it to a peer, and uipc_detach
// takes it apart, with unp_mtx guarding links, lists and counters. uipc_send turns control
// messages into kernel form, delivers, and charges a stream's sender; uipc_rcvd returns the space
// after a read. Descriptors travel as counted file pointers until unp_externalize installs them or
// unp_discard drops them. unp_gc is queued when a socket goes away with descriptors in flight, and
// looks for files held by messages alone.
extern struct domain localdomain;

namespace {

LIST_HEAD(unp_head, unpcb);

// Recursive because requests re-enter this code with it held: unp_connect calls sonewconn, which
// comes back through uipc_attach. It is released around path lookups, which may sleep.
struct mtx unp_mtx;                 // "unp", recursive
uma_zone_t unp_zone;                // (c)
// Grows on every attach and detach and is stamped into the block, which lets unp_pcblist leave out
// blocks that changed after its snapshot.
uint64_t unp_gencnt;                // (u)
uint32_t unp_count;                 // (u)
unp_head unp_shead, unp_dhead;      // (u)
uint32_t unp_ino;                   // (u)
// Counts references, not files: one descriptor sent twice adds 2. A nonzero value at detach is
// what queues the collector.
int unp_rights;                     // (u) descriptors in flight
struct task unp_gc_task;
int unp_defer, unp_taskcount, unp_recycled;   // the collector's

// uipc_attach reserves these sizes when a socket has no limits yet, so a change through the
// sysctls below reaches only sockets attached later.
u_long unpst_sendspace = 8192, unpst_recvspace = 8192;
u_long unpdg_sendspace = 2048, unpdg_recvspace = 4096;

// Stands in for an absent address. unp_copy_addr copies 16 bytes of it: the length, the family and
// 14 zero bytes of path.
const struct sockaddr_un sun_noname = { 16, AF_LOCAL, {} };

// These tell unp_connect2_locked whether a connect or a socket pair is being joined.
constexpr int CONNECT_REQ = 4, CONNECT2_REQ = 17;

struct unpcb *sotounpcb(struct socket *so) { return static_cast<struct unpcb *>(so->so_pcb); }

// Names.

// The socket a node points at (unp_mtx held).
struct socket *&vp_socket(struct vnode *vp) { return vp->v_un.vu_socket; }

// A NUL-terminated copy of an address's path, in M_TEMP; null when the
// address is too short or too long.
char *unp_path_copy(const struct sockaddr *nam)
{
	uint32_t len = nam->sa_len;
	if (len < SUN_MINLEN || len > sizeof(struct sockaddr_un))
		return nullptr;
	// sa_len counts the length and family bytes too, so sa_len 10 means 8 path bytes and a
	// terminator at buf[8]. The caller's path needs no terminator, and the buffer has one byte
	// beyond the longest path.
	char *buf = static_cast<char *>(malloc(SUN_PATHLEN + 1, M_TEMP, M_WAITOK | M_ZERO));
	memcpy(buf, reinterpret_cast<const struct sockaddr_un *>(nam)->sun_path, len - 2);
	buf[len - 2] = '\0';
	return buf;
}

void unp_free(struct unpcb *unp)
{
	uma_zfree(unp_zone, unp);
}

// Drop a reference to a block under unp_mtx; true when it was freed.
bool unp_release(struct unpcb *unp)
{
	// One reference belongs to the socket and others to running listings, so a detached block
	// stays in memory until unp_pcblist has let go of it.
	if (--unp->unp_refcount > 0)
		return false;
	unp_free(unp);
	return true;
}

void unp_xucred_of(struct ucred *cr, uint8_t out[XUCRED_SIZE])
{
	struct xucred x;
	cru2x(cr, &x);
	xucred_encode(&x, out);
}

// Pairing and parting (unp_mtx held).

int unp_connect2_locked(struct socket *so, struct socket *so2, int req)
{
	if (so2->so_type != so->so_type)
		return EPROTOTYPE;
	struct unpcb *unp = sotounpcb(so), *unp2 = sotounpcb(so2);
	// A datagram link goes one way: so is added to the peer's unp_refs and the peer's own unp_conn
	// is untouched, so many senders can share one receiver. A stream links both blocks to each
	// other.
	unp->unp_conn = unp2;
	switch (so->so_type) {
	case SOCK_DGRAM:
		LIST_INSERT_HEAD(&unp2->unp_refs, unp, unp_reflink);
		soisconnected(so);
		break;
	case SOCK_STREAM:
		unp2->unp_conn = unp;
		// UNP_CONNWAIT on either side leaves the connecting socket in the connecting state, while
		// so2 is marked connected at once. A socket pair ignores the flag, having no later accept
		// to wait for.
		if (req == CONNECT_REQ && ((unp->unp_flags | unp2->unp_flags) & UNP_CONNWAIT))
			soisconnecting(so);
		else
			soisconnected(so);
		soisconnected(so2);
		break;
	default:
		panic("unp_connect2");
	}
	return 0;
}

// Undoes what unp_connect2_locked set up, and does nothing without a peer. A datagram socket
// leaves its receiver's unp_refs and only its own state changes; for a stream both ends are parted
// and told.
void unp_disconnect(struct unpcb *unp)
{
	struct unpcb *unp2 = unp->unp_conn;
	if (unp2 == nullptr)
		return;
	unp->unp_conn = nullptr;
	switch (unp->unp_socket->so_type) {
	case SOCK_DGRAM: {
		LIST_REMOVE(unp, unp_reflink);
		struct socket *so = unp->unp_socket;
		SOCK_LOCK(so);
		so->so_state &= ~SS_ISCONNECTED;
		SOCK_UNLOCK(so);
		break;
	}
	case SOCK_STREAM:
		soisdisconnected(unp->unp_socket);
		unp2->unp_conn = nullptr;
		soisdisconnected(unp2->unp_socket);
		break;
	}
}

void unp_drop(struct unpcb *unp, int error)
{
	// Set before the disconnect, so that a thread woken by it already finds the error.
	unp->unp_socket->so_error = (uint16_t)error;
	unp_disconnect(unp);
}

void unp_shutdown(struct unpcb *unp)
{
	// Ends one direction only: a stream peer can read no more than is already queued, but may go
	// on sending. A datagram receiver is left alone, since other senders may be using it.
	struct unpcb *unp2 = unp->unp_conn;
	if (unp->unp_socket->so_type == SOCK_STREAM && unp2 != nullptr)
		socantrcvmore(unp2->unp_socket);
}

// Connect to the socket bound to nam's path (unp_mtx held on entry and
// exit; released around the lookup, which holds the node locked while its
// socket is paired).
int unp_connect(struct socket *so, struct sockaddr *nam, struct thread *td)
{
	struct unpcb *unp = sotounpcb(so);
	if (nam->sa_len < SUN_MINLEN)
		return EINVAL;
	if (unp->unp_flags & UNP_CONNECTING)
		return EALREADY;
	// The mutex is dropped for the lookup, and this flag turns away a second connect on the same
	// block meanwhile. Every path from here on reaches the line that clears it.
	unp->unp_flags |= UNP_CONNECTING;
	mtx_unlock(&unp_mtx);
	char *path = unp_path_copy(nam);
	// Allocated now because it may sleep, which is not allowed once the mutex is held again. It
	// becomes the new socket's address or is freed at the end.
	struct sockaddr_un *spare = static_cast<struct sockaddr_un *>(malloc(sizeof(*spare), M_SONAME, M_WAITOK));
	int error = path == nullptr ? EINVAL : 0;
	struct nameidata nd;
	struct vnode *vp = nullptr;
	int vfslocked = 0;
	if (error == 0) {
		NDINIT(&nd, NAMEI_LOOKUP, FOLLOWLINK | LOCKRESULT | MPSAFELOOKUP, UIO_SYSSPACE, path, td);
		if ((error = namei(&nd)) == 0) {
			vfslocked = (nd.ni_cnd.cn_flags & HOLDSGIANT) != 0;
			NDFREE(&nd, NDFREE_PATHBUFONLY);
			vp = nd.ni_vp;
			if (vp->v_type != VSOCK)
				error = ENOTSOCK;
			else
				error = VOP_ACCESS(vp, VWRITE, td->td_ucred, td);
		}
	}
	mtx_lock(&unp_mtx);
	// A name outlives its socket, because uipc_detach clears the pointer but leaves the node in
	// place. Connecting to such a leftover gives ECONNREFUSED.
	struct socket *so2 = error == 0 ? vp_socket(vp) : nullptr;
	if (error == 0 && so2 == nullptr)
		error = ECONNREFUSED;
	else if (error == 0 && so2->so_type != so->so_type)
		error = EPROTOTYPE;
	// Streams take this path. The listener is not paired itself: sonewconn makes a new socket that
	// becomes the peer. A socket that is not listening, or whose listener cannot get a new one,
	// refuses the connection.
	if (error == 0 && (so->so_proto->pr_flags & PR_CONNREQUIRED)) {
		struct socket *so3 = nullptr;
		if ((so2->so_options & SO_ACCEPTCONN) != 0)
			so3 = sonewconn(so2, 0);
		if (so3 == nullptr) {
			error = ECONNREFUSED;
		} else {
			struct unpcb *unp2 = sotounpcb(so2), *unp3 = sotounpcb(so3);
			if (unp2->unp_addr != nullptr) {
				memcpy(spare, unp2->unp_addr, sizeof(*spare));
				unp3->unp_addr = spare;
				spare = nullptr;
			}
			// The new socket knows who connected; the connecting one
			// gets the listener's credentials.
			unp_xucred_of(td->td_ucred, unp3->unp_peercred);
			unp3->unp_flags |= UNP_HAVEPC;
			// These are the credentials saved by uipc_listen, so the client sees who called
			// listen, not who accepts.
			memcpy(unp->unp_peercred, unp2->unp_peercred, XUCRED_SIZE);
			unp->unp_flags |= UNP_HAVEPC;
			so2 = so3;
		}
	}
	if (error == 0)
		error = unp_connect2_locked(so, so2, CONNECT_REQ);
	mtx_unlock(&unp_mtx);
	if (vp != nullptr)
		vput(vp);
	VFS_UNLOCK_GIANT(vfslocked);
	if (spare != nullptr)
		free(spare, M_SONAME);
	if (path != nullptr)
		free(path, M_TEMP);
	mtx_lock(&unp_mtx);
	unp->unp_flags &= ~UNP_CONNECTING;
	return error;
}

// Rights in flight: each message of type 1 holds 32-bit file addresses.

struct file *rights_file(const uint8_t *p) { return reinterpret_cast<struct file *>((uintptr_t)le32dec(p)); }

void unp_discard(struct file *fp)
{
	// Both in-flight counts go down, then closef gives up the reference taken by unp_rights_in. It
	// runs after the locks are released, because closing a last reference can sleep or detach a
	// socket, which takes unp_mtx again.
	mtx_lock(&unp_mtx);
	FILE_LOCK(fp);
	fp->msg_count--;
	unp_rights--;
	FILE_UNLOCK(fp);
	mtx_unlock(&unp_mtx);
	(void)closef(fp, nullptr);
}

void unp_freerights(uint8_t *rp, uint32_t n)
{
	for (uint32_t i = 0; i < n; i++, rp += 4) {
		struct file *fp = rights_file(rp);
		// The slot is cleared before its file is dropped, so going over the same record again
		// cannot drop the reference twice.
		le32enc(rp, 0);
		if (fp != nullptr)
			unp_discard(fp);
	}
}

// Header plus data rounded up to a multiple of 4: 5 data bytes take (5 + 3) & ~3 = 8. The last
// message may come without its padding, so the walks stop when a step reaches or passes what is
// left.
uint32_t cmsg_space(uint32_t len) { return CMSG_HDRSZ + ((len - CMSG_HDRSZ + 3) & ~3u); }

// Calls op on each passed file of a chain of records.
void unp_scan(struct mbuf *m0, void (*op)(struct file *))
{
	// m_nextpkt leads from record to record and m_next through the mbufs of one. Each message
	// length is checked against the bytes left before its data is read; a bad one ends the walk of
	// that mbuf. Zero slots are skipped.
	for (; m0 != nullptr; m0 = m0->m_nextpkt) {
		for (struct mbuf *m = m0; m != nullptr; m = m->m_next) {
			if (m->m_type != MT_CONTROL)
				continue;
			const uint8_t *cp = mtod(m, const uint8_t *);
			uint32_t left = (uint32_t)m->m_len;
			while (left >= (uint32_t)CMSG_HDRSZ) {
				uint32_t len = le32dec(cp);
				if (len < (uint32_t)CMSG_HDRSZ || len > left)
					break;
				if ((int32_t)le32dec(cp + 4) == SOL_SOCKET && (int32_t)le32dec(cp + 8) == SCM_RIGHTS)
					for (uint32_t off = CMSG_HDRSZ; off + 4 <= len; off += 4)
						if (struct file *fp = rights_file(cp + off))
							op(fp);
				uint32_t step = cmsg_space(len);
				if (step >= left)
					break;
				cp += step;
				left -= step;
			}
		}
	}
}

// Sending: the caller's control messages become the kernel's.

struct mbuf *unp_rights_in(struct thread *td, const uint8_t *data, uint32_t n, int *error)
{
	// Two passes under one hold of the table lock: the first checks every descriptor, the second
	// takes references. A bad number therefore fails the call before a count has changed, and the
	// table cannot change in between.
	struct filedesc *fdp = td->td_proc->p_fd;
	FILEDESC_LOCK(fdp);
	for (uint32_t i = 0; i < n; i++) {
		int32_t fd = (int32_t)le32dec(data + 4 * i);
		struct file *fp = fd >= 0 && fd < fdp->nfiles ? fdp->files[fd] : nullptr;
		if (fp == nullptr) {
			FILEDESC_UNLOCK(fdp);
			*error = EBADF;
			return nullptr;
		}
		if (!(fp->ops->fo_flags & DFLAG_PASSABLE)) {
			FILEDESC_UNLOCK(fdp);
			*error = EOPNOTSUPP;
			return nullptr;
		}
	}
	struct mbuf *m = sbcreatecontrol(nullptr, (int)(4 * n), SCM_RIGHTS, SOL_SOCKET);
	if (m == nullptr) {
		FILEDESC_UNLOCK(fdp);
		*error = E2BIG;
		return nullptr;
	}
	uint8_t *rp = mtod(m, uint8_t *) + CMSG_HDRSZ;
	for (uint32_t i = 0; i < n; i++) {
		struct file *fp = fdp->files[(int32_t)le32dec(data + 4 * i)];
		KASSERT((uintptr_t)fp <= 0xffffffffu, ("unp: file above the kernel's 4 GiB"));
		le32enc(rp + 4 * i, (uint32_t)(uintptr_t)fp);
		FILE_LOCK(fp);
		// ref_count keeps the file open in transit even if the sender closes its descriptor.
		// msg_count records how many of the references sit in messages, and unp_gc compares the
		// two.
		fp->ref_count++;
		fp->msg_count++;
		FILE_UNLOCK(fp);
		mtx_lock(&unp_mtx);
		unp_rights++;
		mtx_unlock(&unp_mtx);
	}
	FILEDESC_UNLOCK(fdp);
	return m;
}

struct mbuf *unp_creds_in(struct thread *td)
{
	// The record is filled from the sending thread; the data in the user's own message is ignored.
	// Groups beyond CMGROUP_MAX are left out.
	struct ucred *cr = td->td_ucred;
	struct cmsgcred c = {};
	c.cmcred_pid = td->td_proc->p_pid;
	c.cmcred_uid = cr->cr_ruid;
	c.cmcred_euid = cr->cr_uid;
	c.cmcred_gid = cr->cr_rgid;
	uint32_t n = cr->cr_ngroups > (int)CMGROUP_MAX ? CMGROUP_MAX : (uint32_t)cr->cr_ngroups;
	c.cmcred_ngroups = (int16_t)n;
	for (uint32_t i = 0; i < n; i++)
		c.cmcred_groups[i] = cr->cr_groups[i];
	return sbcreatecontrol(&c, sizeof(c), SCM_CREDS, SOL_SOCKET);
}

// *tail is the address of the link to fill next, at first that of the head itself, so an empty
// chain needs no special case. m may be a chain, hence the walk to its last link.
void mchain_push(struct mbuf **head, struct mbuf ***tail, struct mbuf *m)
{
	**tail = m;
	while (m->m_next != nullptr)
		m = m->m_next;
	*tail = reinterpret_cast<struct mbuf **>(&m->m_next);
}

void unp_dispose_chain(struct mbuf *m);

// Uses up the user's control data and leaves in *controlp a chain with one mbuf per message, built
// by the kernel. On error *controlp is null and references already taken are given back.
int unp_internalize(struct mbuf **controlp, struct thread *td)
{
	struct mbuf *control = *controlp, *out = nullptr, **tail = &out;
	int error = 0;
	const uint8_t *cp = mtod(control, const uint8_t *);
	uint32_t left = (uint32_t)control->m_len;
	*controlp = nullptr;
	while (left > 0) {
		if (left < (uint32_t)CMSG_HDRSZ) {
			error = EINVAL;
			break;
		}
		uint32_t len = le32dec(cp);
		if (len < (uint32_t)CMSG_HDRSZ || len > left || (int32_t)le32dec(cp + 4) != SOL_SOCKET) {
			error = EINVAL;
			break;
		}
		struct mbuf *m = nullptr;
		switch ((int32_t)le32dec(cp + 8)) {
		case SCM_TIMESTAMP: {
			struct timeval tv;
			microtime(&tv);
			uint8_t b[8];
			le32enc(b, (uint32_t)tv.tv_sec);
			le32enc(b + 4, (uint32_t)tv.tv_usec);
			if ((m = sbcreatecontrol(b, sizeof(b), SCM_TIMESTAMP, SOL_SOCKET)) == nullptr)
				error = ENOBUFS;
			break;
		}
		case SCM_CREDS:
			if ((m = unp_creds_in(td)) == nullptr)
				error = ENOBUFS;
			break;
		case SCM_RIGHTS:
			m = unp_rights_in(td, cp + CMSG_HDRSZ, (len - CMSG_HDRSZ) / 4, &error);
			break;
		default:
			error = EINVAL;
			break;
		}
		if (error != 0)
			break;
		mchain_push(&out, &tail, m);
		uint32_t step = cmsg_space(len);
		// An unpadded last message has a step larger than left; stopping here keeps the unsigned
		// subtraction below from wrapping.
		if (step >= left)
			break;
		cp += step;
		left -= step;
	}
	m_freem(control);
	if (error != 0) {
		// The files have to be dropped first, as freeing the mbufs alone would leave their
		// references counted for good.
		unp_dispose_chain(out);
		m_freem(out);
		return error;
	}
	*controlp = out;
	return 0;
}

// Every message of one chain of control mbufs (not records).
void unp_dispose_chain(struct mbuf *m)
{
	for (; m != nullptr; m = m->m_next) {
		struct mbuf *next = m->m_next;
		// Cut off for the scan, because unp_scan follows m_next: left linked, the files of a later
		// mbuf would be dropped once for each mbuf before it.
		m->m_next = nullptr;
		unp_scan(m, unp_discard);
		m->m_next = next;
	}
}

// Appends a credentials message for a receiver that wants one.
struct mbuf *unp_addsockcred(struct thread *td, struct mbuf *control)
{
	struct ucred *cr = td->td_ucred;
	uint32_t n = cr->cr_ngroups > (int)CMGROUP_MAX ? CMGROUP_MAX : (uint32_t)cr->cr_ngroups;
	struct sockcred sc = {};
	sc.sc_uid = cr->cr_ruid;
	sc.sc_euid = cr->cr_uid;
	sc.sc_gid = cr->cr_rgid;
	sc.sc_egid = cr->cr_groups[0];
	sc.sc_ngroups = (int32_t)n;
	for (uint32_t i = 0; i < n; i++)
		sc.sc_groups[i] = cr->cr_groups[i];
	struct mbuf *m = sbcreatecontrol(&sc, (int)SOCKCREDSIZE(n), SCM_CREDS, SOL_SOCKET);
	// Without memory for the credentials the data goes out without them; the send does not fail.
	if (m == nullptr)
		return control;
	struct mbuf *head = control, **tail = &head;
	while (*tail != nullptr)
		tail = reinterpret_cast<struct mbuf **>(&(*tail)->m_next);
	*tail = m;
	return head;
}

// Flow control: what the peer's receive buffer holds is taken off our send
// buffer, and given back as it is read. The peer's block keeps what was
// charged last.
void unp_charge(struct socket *so, struct unpcb *unp2, struct socket *so2)
{
	struct unpcb *unp = unp2;
	struct sockbuf *snd = &so->so_snd, *rcv = &so2->so_rcv;
	SOCKBUF_LOCK(snd);
	// Only the change since the last charge is applied, with the receive buffer lock held by the
	// caller. If 100 bytes were charged and the peer now holds 600, a limit of 8092 becomes 8092 -
	// (600 - 100) = 7592. Mbuf memory is charged the same way through sb_mbmax.
	snd->sb_mbmax -= rcv->sb_mbcnt - unp->unp_mbcnt;
	unp->unp_mbcnt = rcv->sb_mbcnt;
	uint32_t hiwat = snd->sb_hiwat - (rcv->sb_cc - unp->unp_cc);
	(void)chgsbsize(so->so_cred->cr_uidinfo, &snd->sb_hiwat, hiwat, RLIM_INFINITY);
	// A low-water mark above the reduced limit would have the sender wait for more space than the
	// buffer can offer.
	if (snd->sb_lowat > (int32_t)snd->sb_hiwat)
		snd->sb_lowat = (int32_t)snd->sb_hiwat;
	unp->unp_cc = rcv->sb_cc;
	SOCKBUF_UNLOCK(snd);
}

// The user requests.

void uipc_abort(struct socket *so)
{
	struct unpcb *unp = sotounpcb(so);
	KASSERT(unp != nullptr, ("uipc_abort: unp == NULL"));
	mtx_lock(&unp_mtx);
	unp_drop(unp, ECONNABORTED);
	mtx_unlock(&unp_mtx);
}

int unp_copy_addr(const struct sockaddr_un *a, struct sockaddr **nam)
{
	struct sockaddr_un *c = static_cast<struct sockaddr_un *>(malloc(sizeof(*c), M_SONAME, M_WAITOK | M_ZERO));
	memcpy(c, a != nullptr ? a : &sun_noname, a != nullptr ? a->sun_len : sun_noname.sun_len);
	*nam = reinterpret_cast<struct sockaddr *>(c);
	return 0;
}

// A copy of the block's own or its peer's bound address, or of the unnamed
// one; taken under unp_mtx, handed out after it (the copy may wait).
int unp_addr_out(struct socket *so, bool peer, struct sockaddr **nam)
{
	struct unpcb *unp = sotounpcb(so);
	KASSERT(unp != nullptr, ("unp_addr_out: unp == NULL"));
	mtx_lock(&unp_mtx);
	const struct sockaddr_un *a =
	    peer ? (unp->unp_conn != nullptr ? unp->unp_conn->unp_addr : nullptr) : unp->unp_addr;
	struct sockaddr_un copy;
	if (a != nullptr)
		memcpy(&copy, a, sizeof(copy));
	mtx_unlock(&unp_mtx);
	// After the unlock a serves only as a flag, since the address it points at may already be
	// freed; the bytes come from the local copy.
	return unp_copy_addr(a != nullptr ? &copy : nullptr, nam);
}

int uipc_accept(struct socket *so, struct sockaddr **nam) { return unp_addr_out(so, true, nam); }

int uipc_attach(struct socket *so, int proto, struct thread *td)
{
	KASSERT(so->so_pcb == nullptr, ("uipc_attach: so_pcb != NULL"));
	if (so->so_snd.sb_hiwat == 0 || so->so_rcv.sb_hiwat == 0) {
		int error = so->so_type == SOCK_STREAM
				? soreserve(so, (uint32_t)unpst_sendspace, (uint32_t)unpst_recvspace)
				: soreserve(so, (uint32_t)unpdg_sendspace, (uint32_t)unpdg_recvspace);
		if (error != 0)
			return error;
	}
	// Must not sleep, because unp_connect gets here through sonewconn with unp_mtx held. Short
	// memory is therefore reported as ENOBUFS.
	struct unpcb *unp = static_cast<struct unpcb *>(uma_zalloc(unp_zone, M_NOWAIT | M_ZERO));
	if (unp == nullptr)
		return ENOBUFS;
	LIST_INIT(&unp->unp_refs);
	unp->unp_socket = so;
	so->so_pcb = unp;
	unp->unp_refcount = 1;
	mtx_lock(&unp_mtx);
	unp->unp_gencnt = ++unp_gencnt;
	unp_count++;
	LIST_INSERT_HEAD(so->so_type == SOCK_DGRAM ? &unp_dhead : &unp_shead, unp, unp_link);
	mtx_unlock(&unp_mtx);
	return 0;
}

// Make the socket's node: looked up for creation without following a final
// link, an existing name EADDRINUSE; a suspended file system is waited for
// and the name looked up again.
int unp_bind_node(const char *path, int mode, struct thread *td, struct vnode **vpp,
    struct mount **mpp)
{
	// On success *vpp is a locked node and *mpp has a write in progress, both for uipc_bind to
	// finish. After a wait the lookup starts afresh, because the directory may have changed.
	for (;;) {
		bwillwrite();
		struct nameidata nd;
		NDINIT(&nd, NAMEI_CREATE, LOCKDIR | KEEPNAME | MPSAFELOOKUP, UIO_SYSSPACE, path, td);
		int error = namei(&nd);
		if (error != 0)
			return error;
		int vfslocked = (nd.ni_cnd.cn_flags & HOLDSGIANT) != 0;
		struct vnode *vp = nd.ni_vp;
		// The directory is locked here, so the start of the write must not sleep. The waiting is
		// done below, once the directory has been released.
		if (vp != nullptr || vn_start_write(nd.ni_dvp, mpp, V_NOWAIT) != 0) {
			NDFREE(&nd, NDFREE_PATHBUFONLY);
			if (nd.ni_dvp == vp)
				vrele(nd.ni_dvp);
			else
				vput(nd.ni_dvp);
			if (vp != nullptr) {
				vrele(vp);
				VFS_UNLOCK_GIANT(vfslocked);
				return EADDRINUSE;
			}
			VFS_UNLOCK_GIANT(vfslocked);
			// V_XSLEEP waits out the suspension without starting a write, which is left to the
			// next round. A signal ends the wait with an error.
			if ((error = vn_start_write(nullptr, mpp, V_XSLEEP | PCATCH)) != 0)
				return error;
			continue;
		}
		struct vattr va;
		vattr_null(&va);
		va.va_type = VSOCK;
		va.va_mode = (uint16_t)mode;
		VOP_LEASE(nd.ni_dvp, td, td->td_ucred, LEASE_WRITE);
		error = VOP_CREATE(nd.ni_dvp, &nd.ni_vp, &nd.ni_cnd, &va);
		NDFREE(&nd, NDFREE_PATHBUFONLY);
		vput(nd.ni_dvp);
		if (error != 0) {
			vn_finished_write(*mpp);
			VFS_UNLOCK_GIANT(vfslocked);
			return error;
		}
		// The node comes back locked; the caller ends the write.
		*vpp = nd.ni_vp;
		VFS_UNLOCK_GIANT(vfslocked);
		return 0;
	}
}

int uipc_bind(struct socket *so, struct sockaddr *nam, struct thread *td)
{
	struct unpcb *unp = sotounpcb(so);
	KASSERT(unp != nullptr, ("uipc_bind: unp == NULL"));
	if (nam->sa_len > sizeof(struct sockaddr_un) || nam->sa_len < SUN_MINLEN)
		return EINVAL;
	mtx_lock(&unp_mtx);
	// A socket can be bound once. UNP_BINDING covers the time the mutex is dropped while the node
	// is made, giving a concurrent bind EALREADY.
	if (unp->unp_vnode != nullptr) {
		mtx_unlock(&unp_mtx);
		return EINVAL;
	}
	if (unp->unp_flags & UNP_BINDING) {
		mtx_unlock(&unp_mtx);
		return EALREADY;
	}
	unp->unp_flags |= UNP_BINDING;
	mtx_unlock(&unp_mtx);
	char *path = unp_path_copy(nam);
	struct filedesc *fdp = td->td_proc->p_fd;
	FILEDESC_LOCK_FAST(fdp);
	// With a umask of 022 the node gets 0777 & ~022 = 0755. Connecting needs write access to the
	// node, so the umask also decides who may connect.
	int mode = 0777 & ~fdp->cmask;
	FILEDESC_UNLOCK_FAST(fdp);
	struct vnode *vp = nullptr;
	struct mount *mp = nullptr;
	int error = unp_bind_node(path, mode, td, &vp, &mp);
	struct sockaddr_un *a = nullptr;
	if (error == 0) {
		a = static_cast<struct sockaddr_un *>(malloc(sizeof(*a), M_SONAME, M_WAITOK | M_ZERO));
		memcpy(a, nam, nam->sa_len);
	}
	mtx_lock(&unp_mtx);
	if (error == 0) {
		// From here a connect to the path finds the socket. The block keeps its reference to the
		// node until uipc_detach; below, only the lock is given up.
		vp_socket(vp) = so;
		unp->unp_vnode = vp;
		unp->unp_addr = a;
	}
	unp->unp_flags &= ~UNP_BINDING;
	mtx_unlock(&unp_mtx);
	if (vp != nullptr) {
		int vfslocked = VFS_LOCK_GIANT(vp->v_mount);
		VOP_UNLOCK(vp, 0, td);
		vn_finished_write(mp);
		VFS_UNLOCK_GIANT(vfslocked);
	}
	free(path, M_TEMP);
	return error;
}

int uipc_connect(struct socket *so, struct sockaddr *nam, struct thread *td)
{
	KASSERT(sotounpcb(so) != nullptr, ("uipc_connect: unp == NULL"));
	mtx_lock(&unp_mtx);
	int error = unp_connect(so, nam, td);
	mtx_unlock(&unp_mtx);
	return error;
}

int uipc_connect2(struct socket *so1, struct socket *so2)
{
	KASSERT(sotounpcb(so1) != nullptr, ("uipc_connect2: unp == NULL"));
	mtx_lock(&unp_mtx);
	int error = unp_connect2_locked(so1, so2, CONNECT2_REQ);
	mtx_unlock(&unp_mtx);
	return error;
}

void uipc_detach(struct socket *so)
{
	struct unpcb *unp = sotounpcb(so);
	KASSERT(unp != nullptr, ("uipc_detach: unp == NULL"));
	mtx_lock(&unp_mtx);
	LIST_REMOVE(unp, unp_link);
	// The fresh stamp is above any earlier snapshot, so a listing in progress passes over this
	// block.
	unp->unp_gencnt = ++unp_gencnt;
	--unp_count;
	struct vnode *vp = unp->unp_vnode;
	if (vp != nullptr) {
		vp_socket(vp) = nullptr;
		unp->unp_vnode = nullptr;
	}
	// This reads unp_socket, so it has to come before the pointer is cleared below.
	unp_disconnect(unp);
	// Each drop takes the first sender off the list through unp_disconnect, which is what ends the
	// loop. Those senders see ECONNRESET.
	while (!LIST_EMPTY(&unp->unp_refs))
		unp_drop(LIST_FIRST(&unp->unp_refs), ECONNRESET);
	so->so_pcb = nullptr;
	// Noted under the mutex and acted on after it is released. This socket may have been the last
	// way to reach files waiting in messages.
	bool inflight = unp_rights != 0;
	struct sockaddr_un *a = unp->unp_addr;
	unp->unp_addr = nullptr;
	unp->unp_socket = nullptr;
	bool freed = unp_release(unp);
	(void)freed;
	mtx_unlock(&unp_mtx);
	if (a != nullptr)
		free(a, M_SONAME);
	if (vp != nullptr) {
		int vfslocked = VFS_LOCK_GIANT(vp->v_mount);
		vrele(vp);
		VFS_UNLOCK_GIANT(vfslocked);
	}
	if (inflight)
		taskqueue_enqueue(taskqueue_thread, &unp_gc_task);
}

int uipc_disconnect(struct socket *so)
{
	struct unpcb *unp = sotounpcb(so);
	KASSERT(unp != nullptr, ("uipc_disconnect: unp == NULL"));
	mtx_lock(&unp_mtx);
	unp_disconnect(unp);
	mtx_unlock(&unp_mtx);
	return 0;
}

void uipc_close(struct socket *so) { (void)uipc_disconnect(so); }

int uipc_listen(struct socket *so, int backlog, struct thread *td)
{
	struct unpcb *unp = sotounpcb(so);
	KASSERT(unp != nullptr, ("uipc_listen: unp == NULL"));
	mtx_lock(&unp_mtx);
	if (unp->unp_vnode == nullptr) {
		mtx_unlock(&unp_mtx);
		return EINVAL;
	}
	SOCK_LOCK(so);
	int error = solisten_proto_check(so);
	if (error == 0) {
		// The credentials are kept for unp_connect to hand to each client. They are flagged
		// UNP_HAVEPCCACHED, not UNP_HAVEPC, so that LOCAL_PEERCRED on the listener does not
		// present them as a peer's.
		unp_xucred_of(td->td_ucred, unp->unp_peercred);
		unp->unp_flags |= UNP_HAVEPCCACHED;
		solisten_proto(so, backlog);
	}
	SOCK_UNLOCK(so);
	mtx_unlock(&unp_mtx);
	return error;
}

int uipc_peeraddr(struct socket *so, struct sockaddr **nam) { return unp_addr_out(so, true, nam); }

int uipc_rcvd(struct socket *so, int flags)
{
	struct unpcb *unp = sotounpcb(so);
	KASSERT(unp != nullptr, ("uipc_rcvd: unp == NULL"));
	if (so->so_type == SOCK_DGRAM)
		panic("uipc_rcvd DGRAM?");
	if (so->so_type != SOCK_STREAM)
		panic("uipc_rcvd unknown socktype");
	SOCKBUF_LOCK(&so->so_rcv);
	uint32_t mbcnt = so->so_rcv.sb_mbcnt, sbcc = so->so_rcv.sb_cc;
	SOCKBUF_UNLOCK(&so->so_rcv);
	mtx_lock(&unp_mtx);
	struct unpcb *unp2 = unp->unp_conn;
	if (unp2 != nullptr) {
		struct socket *so2 = unp2->unp_socket;
		SOCKBUF_LOCK(&so2->so_snd);
		so2->so_snd.sb_mbmax += unp->unp_mbcnt - mbcnt;
		// The reverse of unp_charge, run after a read: with 600 bytes charged and 400 left, a
		// limit of 7592 becomes 7592 + 600 - 400 = 7792. The wakeup below lets a sender waiting
		// for space try again, and releases the buffer lock.
		uint32_t hiwat = so2->so_snd.sb_hiwat + unp->unp_cc - sbcc;
		(void)chgsbsize(so2->so_cred->cr_uidinfo, &so2->so_snd.sb_hiwat, hiwat, RLIM_INFINITY);
		unp->unp_mbcnt = mbcnt;
		unp->unp_cc = sbcc;
		sowwakeup_locked(so2);
	}
	mtx_unlock(&unp_mtx);
	return 0;
}

int uipc_send(struct socket *so, int flags, struct mbuf *m, struct sockaddr *nam, struct mbuf *control,
    struct thread *td)
{
	struct unpcb *unp = sotounpcb(so);
	KASSERT(unp != nullptr, ("uipc_send: unp == NULL"));
	int error = 0;
	if (flags & PRUS_OOB) {
		error = EOPNOTSUPP;
		goto release;
	}
	// Done before unp_mtx is taken, because it locks the descriptor table and may sleep. On
	// failure it has already freed the control data and left control null.
	if (control != nullptr && (error = unp_internalize(&control, td)) != 0)
		goto release;
	mtx_lock(&unp_mtx);
	switch (so->so_type) {
	case SOCK_DGRAM: {
		bool temporary = false;
		if (nam != nullptr) {
			if (unp->unp_conn != nullptr) {
				error = EISCONN;
				break;
			}
			// An address on an unconnected datagram socket connects it for this one message; the
			// link is undone after the append, whether that worked or not.
			if ((error = unp_connect(so, nam, td)) != 0)
				break;
			temporary = true;
		}
		struct unpcb *unp2 = unp->unp_conn;
		if (unp2 == nullptr) {
			error = ENOTCONN;
			break;
		}
		struct socket *so2 = unp2->unp_socket;
		if (unp2->unp_flags & UNP_WANTCRED)
			control = unp_addsockcred(td, control);
		const struct sockaddr_un *from = unp->unp_addr != nullptr ? unp->unp_addr : &sun_noname;
		SOCKBUF_LOCK(&so2->so_rcv);
		// The buffer takes over m and control on success only, so they are cleared just here; with
		// a full buffer they are freed at the end. sorwakeup_locked releases the buffer lock,
		// hence the unlock in the other branch alone.
		if (sbappendaddr_locked(&so2->so_rcv, reinterpret_cast<const struct sockaddr *>(from), m, control)) {
			sorwakeup_locked(so2);
			m = nullptr;
			control = nullptr;
		} else {
			SOCKBUF_UNLOCK(&so2->so_rcv);
			error = ENOBUFS;
		}
		if (temporary)
			unp_disconnect(unp);
		break;
	}
	case SOCK_STREAM: {
		if ((so->so_state & SS_ISCONNECTED) == 0) {
			if (nam == nullptr) {
				error = ENOTCONN;
				break;
			}
			if ((error = unp_connect(so, nam, td)) != 0)
				break;
		}
		if (so->so_snd.sb_state & SS_CANTSENDMORE) {
			error = EPIPE;
			break;
		}
		// Looked up after the connect above, since unp_connect drops the mutex on its way and a
		// peer may be gone again.
		struct unpcb *unp2 = unp->unp_conn;
		if (unp2 == nullptr) {
			error = ENOTCONN;
			break;
		}
		struct socket *so2 = unp2->unp_socket;
		SOCKBUF_LOCK(&so2->so_rcv);
		if (unp2->unp_flags & UNP_WANTCRED) {
			// Once, at the start of the stream.
			unp2->unp_flags &= ~UNP_WANTCRED;
			control = unp_addsockcred(td, control);
		}
		if (control != nullptr) {
			if (sbappendcontrol_locked(&so2->so_rcv, m, control))
				control = nullptr;
		} else {
			sbappend_locked(&so2->so_rcv, m);
		}
		m = nullptr;
		// Runs before the receive buffer lock is released, so the amounts charged include exactly
		// what was just appended.
		unp_charge(so, unp2, so2);
		sorwakeup_locked(so2);
		break;
	}
	default:
		panic("uipc_send unknown socktype");
	}
	if (flags & PRUS_EOF) {
		socantsendmore(so);
		unp_shutdown(unp);
	}
	mtx_unlock(&unp_mtx);
	if (control != nullptr && error != 0)
		unp_dispose_chain(control);
release:
	if (control != nullptr)
		m_freem(control);
	if (m != nullptr)
		m_freem(m);
	return error;
}

int uipc_sense(struct socket *so, struct stat *sb)
{
	struct unpcb *unp = sotounpcb(so);
	KASSERT(unp != nullptr, ("uipc_sense: unp == NULL"));
	mtx_lock(&unp_mtx);
	// Adding what a stream's peer still holds undoes the charge: 7592 + 600 gives back the full
	// 8192.
	sb->st_blksize = so->so_snd.sb_hiwat;
	if (so->so_type == SOCK_STREAM && unp->unp_conn != nullptr)
		sb->st_blksize += unp->unp_conn->unp_socket->so_rcv.sb_cc;
	sb->st_dev = (dev_t)-1;   // no device
	// Numbers are given out at the first call and then kept. 0 means none yet, so when the counter
	// wraps to 0 it is stepped once more, to 1.
	if (unp->unp_ino == 0)
		unp->unp_ino = ++unp_ino == 0 ? ++unp_ino : unp_ino;
	sb->st_ino = unp->unp_ino;
	mtx_unlock(&unp_mtx);
	return 0;
}

int uipc_shutdown(struct socket *so)
{
	struct unpcb *unp = sotounpcb(so);
	KASSERT(unp != nullptr, ("uipc_shutdown: unp == NULL"));
	mtx_lock(&unp_mtx);
	socantsendmore(so);
	unp_shutdown(unp);
	mtx_unlock(&unp_mtx);
	return 0;
}

int uipc_sockaddr(struct socket *so, struct sockaddr **nam) { return unp_addr_out(so, false, nam); }

int uipc_ctloutput(struct socket *so, struct sockopt *sopt)
{
	struct unpcb *unp = sotounpcb(so);
	KASSERT(unp != nullptr, ("uipc_ctloutput: unp == NULL"));
	if (sopt->sopt_level != 0)
		return EINVAL;
	int error = 0;
	switch (sopt->sopt_dir) {
	case SOPT_GET:
		switch (sopt->sopt_name) {
		case LOCAL_PEERCRED: {
			uint8_t cred[XUCRED_SIZE];
			// Copied under the mutex and handed out after it, because copying to the user may
			// sleep.
			mtx_lock(&unp_mtx);
			bool have = unp->unp_flags & UNP_HAVEPC;
			if (have)
				memcpy(cred, unp->unp_peercred, sizeof(cred));
			mtx_unlock(&unp_mtx);
			if (have)
				error = sooptcopyout(sopt, cred, sizeof(cred));
			else
				error = so->so_type == SOCK_STREAM ? ENOTCONN : EINVAL;
			break;
		}
		case LOCAL_CREDS:
		case LOCAL_CONNWAIT: {
			uint32_t flag = sopt->sopt_name == LOCAL_CREDS ? UNP_WANTCRED : UNP_CONNWAIT;
			int32_t v = (unp->unp_flags & flag) ? 1 : 0;
			error = sooptcopyout(sopt, &v, sizeof(v));
			break;
		}
		default:
			error = EOPNOTSUPP;
			break;
		}
		break;
	case SOPT_SET:
		switch (sopt->sopt_name) {
		case LOCAL_CREDS:
		case LOCAL_CONNWAIT: {
			int32_t v;
			if ((error = sooptcopyin(sopt, &v, sizeof(v), sizeof(v))) != 0)
				break;
			uint32_t flag = sopt->sopt_name == LOCAL_CREDS ? UNP_WANTCRED : UNP_CONNWAIT;
			mtx_lock(&unp_mtx);
			if (v)
				unp->unp_flags |= flag;
			else
				unp->unp_flags &= ~flag;
			mtx_unlock(&unp_mtx);
			break;
		}
		default:
			error = ENOPROTOOPT;
			break;
		}
		break;
	default:
		error = EOPNOTSUPP;
		break;
	}
	return error;
}

// Receiving: passed files become descriptors of the receiver.
int unp_externalize(struct mbuf *control, struct mbuf **controlp)
{
	// Uses up control and builds the chain the receiver gets, installing passed files in the
	// current thread's table. A null controlp means nobody wants them, so the files are dropped.
	// After a failed message the walk goes on, so that the files of later messages are dropped
	// too.
	struct thread *td = curthread;
	int error = 0;
	struct mbuf *out = nullptr, **tail = &out;
	uint8_t *cp = control->m_len > 0 ? mtod(control, uint8_t *) : nullptr;
	uint32_t left = control->m_len > 0 ? (uint32_t)control->m_len : 0;
	if (controlp != nullptr)
		*controlp = nullptr;
	while (left > 0) {
		if (left < (uint32_t)CMSG_HDRSZ || le32dec(cp) < (uint32_t)CMSG_HDRSZ || le32dec(cp) > left) {
			error = EINVAL;
			break;
		}
		uint32_t len = le32dec(cp);
		int32_t level = (int32_t)le32dec(cp + 4), type = (int32_t)le32dec(cp + 8);
		uint8_t *data = cp + CMSG_HDRSZ;
		uint32_t datalen = len - CMSG_HDRSZ;
		if (level == SOL_SOCKET && type == SCM_RIGHTS) {
			uint32_t n = datalen / 4;
			if (error == 0 && controlp != nullptr) {
				struct filedesc *fdp = td->td_proc->p_fd;
				// Held from the check for room to the last install, so the answer of fdavail stays
				// true. That is why a failing fdalloc is a panic and not an error.
				FILEDESC_LOCK(fdp);
				struct mbuf *m = nullptr;
				if (!fdavail(td, (int)n))
					error = EMSGSIZE;
				else if ((m = sbcreatecontrol(nullptr, (int)(4 * n), SCM_RIGHTS, SOL_SOCKET)) == nullptr)
					error = E2BIG;
				if (error != 0) {
					FILEDESC_UNLOCK(fdp);
					unp_freerights(data, n);
				} else {
					uint8_t *fdout = mtod(m, uint8_t *) + CMSG_HDRSZ;
					for (uint32_t i = 0; i < n; i++) {
						struct file *fp = rights_file(data + 4 * i);
						int fd;
						if (fdalloc(td, 0, &fd) != 0)
							panic("unp_externalize fdalloc failed");
						// The reference taken when the file was sent becomes the table's, so
						// ref_count stays as it is and only the in-flight counts go down.
						fdp->files[fd] = fp;
						mtx_lock(&unp_mtx);
						FILE_LOCK(fp);
						fp->msg_count--;
						FILE_UNLOCK(fp);
						unp_rights--;
						mtx_unlock(&unp_mtx);
						le32enc(fdout + 4 * i, (uint32_t)fd);
					}
					FILEDESC_UNLOCK(fdp);
					mchain_push(&out, &tail, m);
				}
			} else {
				unp_freerights(data, n);
			}
		} else if (error == 0 && controlp != nullptr) {
			struct mbuf *m = sbcreatecontrol(data, (int)datalen, type, level);
			if (m == nullptr)
				error = ENOBUFS;
			else
				mchain_push(&out, &tail, m);
		}
		uint32_t step = cmsg_space(len);
		if (step >= left)
			break;
		cp += step;
		left -= step;
	}
	m_freem(control);
	if (controlp != nullptr)
		*controlp = out;
	else
		m_freem(out);
	return error;
}

void unp_dispose(struct mbuf *m)
{
	// The files are dropped but the mbufs are not freed; they stay with the caller.
	if (m != nullptr)
		unp_scan(m, unp_discard);
}

// The collector.

void unp_mark(struct file *fp)
{
	// FMARK means reached, FDEFER reached but not yet looked into. A marked file is not counted
	// again, so sockets that hold each other in their buffers do not keep the loop going.
	if (fp->gc_flags & FMARK)
		return;
	unp_defer++;
	fp->gc_flags |= FMARK | FDEFER;
}

bool unp_passes_rights(struct file *fp)
{
	if (fp->type != DTYPE_SOCKET || fp->data == nullptr)
		return false;
	struct socket *so = static_cast<struct socket *>(fp->data);
	return so->so_proto->pr_domain->dom_family == AF_LOCAL && (so->so_proto->pr_flags & PR_RIGHTS);
}

// Marks and sweeps the list of open files. A file with a reference outside messages is taken as
// reached, and so is each file found in the buffer of a reached socket. Those left unmarked with
// ref_count equal to msg_count are flushed and closed. For example, a socket queued in its own
// receive buffer and closed elsewhere has both counts at 1, and nobody can receive it.
void unp_gc(void *, int)
{
	unp_taskcount++;
	unp_defer = 0;
	struct file *fp;
	sx_slock(&filelist_lock);
	LIST_FOREACH(fp, &filehead, file_link)
		fp->gc_flags &= ~(FMARK | FDEFER);
	// One pass is not enough: a file marked during it may stand earlier in the list, so passes
	// repeat until none is deferred.
	do {
		LIST_FOREACH(fp, &filehead, file_link) {
			FILE_LOCK(fp);
			// The file is already going away. A deferred one must still be taken off the count, or
			// the outer loop would not end.
			if (fp->ref_count == 0) {
				if (fp->gc_flags & FDEFER)
					unp_defer--;
				fp->gc_flags &= ~(FMARK | FDEFER);
				FILE_UNLOCK(fp);
				continue;
			}
			if (fp->gc_flags & FDEFER) {
				fp->gc_flags &= ~FDEFER;
				unp_defer--;
			} else {
				// Counts of 2 and 1 mean someone besides a message holds the file, so it is
				// marked; equal counts leave it unmarked unless a scan reaches it.
				if ((fp->gc_flags & FMARK) || fp->ref_count == fp->msg_count) {
					FILE_UNLOCK(fp);
					continue;
				}
				fp->gc_flags |= FMARK;
			}
			if (!unp_passes_rights(fp)) {
				FILE_UNLOCK(fp);
				continue;
			}
			struct socket *so = static_cast<struct socket *>(fp->data);
			fp->gc_flags |= FWAIT;
			FILE_UNLOCK(fp);
			SOCKBUF_LOCK(&so->so_rcv);
			unp_scan(so->so_rcv.sb_mb, unp_mark);
			SOCKBUF_UNLOCK(&so->so_rcv);
			FILE_LOCK(fp);
			fp->gc_flags &= ~FWAIT;
			wakeup(&fp->gc_flags);
			FILE_UNLOCK(fp);
		}
	} while (unp_defer > 0);
	sx_sunlock(&filelist_lock);

	struct file **extra;
	int nalloc;
	// malloc may sleep, so the array is sized without the lock and checked again with it. For 100
	// open files it has 120 slots; if 130 are open by then, the next try has 140. The loop is left
	// with the lock held.
	for (nalloc = openfiles + 20;;) {
		extra = static_cast<struct file **>(malloc(sizeof(*extra) * (size_t)nalloc, M_TEMP, M_WAITOK));
		sx_slock(&filelist_lock);
		if (nalloc >= openfiles)
			break;
		sx_sunlock(&filelist_lock);
		free(extra, M_TEMP);
		nalloc += 20;
	}
	int n = 0;
	LIST_FOREACH(fp, &filehead, file_link) {
		if (n >= nalloc)
			break;
		FILE_LOCK(fp);
		if (fp->ref_count != 0 && fp->ref_count == fp->msg_count && !(fp->gc_flags & FMARK)) {
			// The extra reference keeps the file in place while others are flushed, as that can
			// drop the message reference it was living on.
			fp->ref_count++;
			extra[n++] = fp;
		}
		FILE_UNLOCK(fp);
	}
	sx_sunlock(&filelist_lock);
	// Flushing empties the receive buffers and so drops the references that the files hold on each
	// other. Only then does the loop below give up the extra ones.
	for (int i = 0; i < n; i++)
		if (extra[i]->type == DTYPE_SOCKET && extra[i]->data != nullptr)
			sorflush(static_cast<struct socket *>(extra[i]->data));
	for (int i = 0; i < n; i++) {
		(void)closef(extra[i], nullptr);
		unp_recycled++;
	}
	free(extra, M_TEMP);
}

// The listing.

void unp_fill_image(const struct unpcb *u, struct xunpcb_image *x)
{
	auto a32 = [](const void *p) { return (uint32_t)(uintptr_t)p; };
	x->le_next = a32(u->unp_link.le_next);
	x->le_prev = a32(u->unp_link.le_prev);
	x->socket = a32(u->unp_socket);
	x->vnode = a32(u->unp_vnode);
	x->ino = u->unp_ino;
	x->conn = a32(u->unp_conn);
	x->refs = a32(LIST_FIRST(&u->unp_refs));
	x->reflink_next = a32(u->unp_reflink.le_next);
	x->reflink_prev = a32(u->unp_reflink.le_prev);
	x->addr = a32(u->unp_addr);
	x->cc = u->unp_cc;
	x->mbcnt = u->unp_mbcnt;
	x->gencnt = u->unp_gencnt;
	x->flags = u->unp_flags;
	memcpy(x->peercred, u->unp_peercred, XUCRED_SIZE);
	x->refcount = (uint32_t)u->unp_refcount;
}

int unp_pcblist(SYSCTL_HANDLER_ARGS)
{
	int which = arg2;
	unp_head *head = which == SOCK_STREAM ? &unp_shead : &unp_dhead;
	if (req->oldptr == nullptr) {
		uint32_t n = unp_count;
		// A size query gets an estimate with an eighth to spare: 80 blocks of both types count as
		// 90 records, plus the xunpgen records before and after the list.
		req->oldidx = (size_t)(n + n / 8) * XUNPCB_LEN + 2 * XUNPGEN_LEN;
		return 0;
	}
	if (req->newptr != nullptr)
		return EPERM;
	mtx_lock(&unp_mtx);
	// Sent first, and filled afresh at the end; a reader can compare the two generation counts to
	// see whether the list changed meanwhile.
	struct xunpgen g = { XUNPGEN_LEN, unp_count, unp_gencnt, so_gencnt };
	uint64_t gencnt = unp_gencnt;
	uint32_t count = unp_count;
	mtx_unlock(&unp_mtx);
	int error = SYSCTL_OUT(req, &g, sizeof(g));
	if (error != 0)
		return error;
	// Allocated without the mutex, so the list may have grown since; the loop stops at count. The
	// extra slot avoids a request of size 0.
	struct unpcb **list = static_cast<struct unpcb **>(malloc(sizeof(*list) * (count + 1), M_TEMP, M_WAITOK));
	uint32_t n = 0;
	mtx_lock(&unp_mtx);
	struct unpcb *unp;
	LIST_FOREACH(unp, head, unp_link) {
		if (n >= count)
			break;
		if (unp->unp_gencnt <= gencnt && cr_canseesocket(req->td->td_ucred, unp->unp_socket) == 0) {
			// Keeps the block's memory while the mutex is dropped. Its socket may still go away,
			// which the next loop tests.
			unp->unp_refcount++;
			list[n++] = unp;
		}
	}
	mtx_unlock(&unp_mtx);
	struct xunpcb *xu = static_cast<struct xunpcb *>(malloc(sizeof(*xu), M_TEMP, M_WAITOK));
	for (uint32_t i = 0; i < n; i++) {
		unp = list[i];
		mtx_lock(&unp_mtx);
		// The release has to come first: true means the block is freed and must not be read.
		// Otherwise the mutex keeps the remaining reference from being dropped in this round. A
		// newer stamp or a null socket marks a block to leave out.
		if (unp_release(unp) || unp->unp_gencnt > gencnt || unp->unp_socket == nullptr) {
			mtx_unlock(&unp_mtx);
			continue;
		}
		memset(xu, 0, sizeof(*xu));
		xu->xu_len = XUNPCB_LEN;
		xu->xu_unpp = (uint32_t)(uintptr_t)unp;
		unp_fill_image(unp, &xu->xu_unp);
		if (unp->unp_addr != nullptr)
			memcpy(xu->xu_addr, unp->unp_addr, unp->unp_addr->sun_len);
		if (unp->unp_conn != nullptr && unp->unp_conn->unp_addr != nullptr)
			memcpy(xu->xu_caddr, unp->unp_conn->unp_addr, unp->unp_conn->unp_addr->sun_len);
		struct xsocket xso;
		sotoxsocket(unp->unp_socket, &xso);
		memcpy(xu->xu_socket, xso.xso_bytes, sizeof(xu->xu_socket));
		mtx_unlock(&unp_mtx);
		error = SYSCTL_OUT(req, xu, sizeof(*xu));
	}
	free(xu, M_TEMP);
	free(list, M_TEMP);
	if (error == 0) {
		mtx_lock(&unp_mtx);
		g = { XUNPGEN_LEN, unp_count, unp_gencnt, so_gencnt };
		mtx_unlock(&unp_mtx);
		error = SYSCTL_OUT(req, &g, sizeof(g));
	}
	return error;
}

void unp_zone_change(void *)
{
	uma_zone_set_max(unp_zone, maxsockets);
}

void unp_init(void)
{
	unp_zone = uma_zcreate("unpcb", sizeof(struct unpcb), nullptr, nullptr, nullptr, nullptr, UMA_ALIGN_PTR, 0);
	if (unp_zone == nullptr)
		panic("unp_init");
	uma_zone_set_max(unp_zone, maxsockets);
	EVENTHANDLER_REGISTER(maxsockets_change, unp_zone_change, nullptr, EVENTHANDLER_PRI_ANY);
	LIST_INIT(&unp_dhead);
	LIST_INIT(&unp_shead);
	TASK_INIT(&unp_gc_task, 0, unp_gc, nullptr);
	mtx_init(&unp_mtx, "unp", nullptr, MTX_DEF | MTX_RECURSE);
}

// One table serves both socket types, so the functions branch on so_type where they differ. The
// generic sosend and soreceive do the user's copying and come back through pru_send and, for
// streams, pru_rcvd.
struct pr_usrreqs uipc_usrreqs = {
	.pru_leading = {},
	.pru_abort = uipc_abort,
	.pru_accept = uipc_accept,
	.pru_attach = uipc_attach,
	.pru_bind = uipc_bind,
	.pru_connect = uipc_connect,
	.pru_connect2 = uipc_connect2,
	.pru_control = pru_control_notsupp,
	.pru_detach = uipc_detach,
	.pru_disconnect = uipc_disconnect,
	.pru_listen = uipc_listen,
	.pru_peeraddr = uipc_peeraddr,
	.pru_rcvd = uipc_rcvd,
	.pru_rcvoob = pru_rcvoob_notsupp,
	.pru_send = uipc_send,
	.pru_sense = uipc_sense,
	.pru_shutdown = uipc_shutdown,
	.pru_sockaddr = uipc_sockaddr,
	.pru_sosend = sosend,
	.pru_soreceive = soreceive,
	.pru_sopoll = sopoll,
	.pru_sosetlabel = nullptr,
	.pru_close = uipc_close,
};

// PR_WANTRCVD makes the core report reads, which uipc_rcvd needs to return send space; datagrams
// lack it, and uipc_rcvd panics for them. PR_ATOMIC keeps a datagram whole and PR_ADDR delivers
// the sender's address with it. PR_RIGHTS is also what unp_passes_rights tests.
struct protosw localsw[] = {
	{ .pr_type = SOCK_STREAM, .pr_domain = &localdomain, .pr_protocol = 0,
	  .pr_flags = PR_CONNREQUIRED | PR_WANTRCVD | PR_RIGHTS, .pr_input = nullptr, .pr_output = nullptr,
	  .pr_ctlinput = nullptr, .pr_ctloutput = uipc_ctloutput, .pr_ousrreq = nullptr, .pr_init = nullptr,
	  .pr_fasttimo = nullptr, .pr_slowtimo = nullptr, .pr_drain = nullptr, .pr_usrreqs = &uipc_usrreqs },
	{ .pr_type = SOCK_DGRAM, .pr_domain = &localdomain, .pr_protocol = 0,
	  .pr_flags = PR_ATOMIC | PR_ADDR | PR_RIGHTS, .pr_input = nullptr, .pr_output = nullptr,
	  .pr_ctlinput = nullptr, .pr_ctloutput = nullptr, .pr_ousrreq = nullptr, .pr_init = nullptr,
	  .pr_fasttimo = nullptr, .pr_slowtimo = nullptr, .pr_drain = nullptr, .pr_usrreqs = &uipc_usrreqs },
};

} // namespace

// The core calls dom_externalize for control messages being received and dom_dispose for those
// thrown away unread. The end pointer is worked out from the array, so it follows a change to
// localsw.
struct domain localdomain = {
	.dom_family = AF_LOCAL,
	.dom_name = "local",
	.dom_init = unp_init,
	.dom_destroy = nullptr,
	.dom_externalize = unp_externalize,
	.dom_dispose = unp_dispose,
	.dom_protosw = localsw,
	.dom_protoswNPROTOSW = &localsw[sizeof(localsw) / sizeof(localsw[0])],
	.dom_next = nullptr,
	.dom_rtattach = nullptr,
	.dom_rtdetach = nullptr,
	.dom_rtoffset = 0,
	.dom_maxrtkey = 0,
	.dom_ifattach = nullptr,
	.dom_ifdetach = nullptr,
};
DOMAIN_SET(local);

SYSCTL_NODE(_net, PF_LOCAL, local, CTLFLAG_RW, nullptr, "Local domain");
SYSCTL_NODE(_net_local, SOCK_STREAM, stream, CTLFLAG_RW, nullptr, "SOCK_STREAM");
SYSCTL_NODE(_net_local, SOCK_DGRAM, dgram, CTLFLAG_RW, nullptr, "SOCK_DGRAM");
SYSCTL_ULONG(_net_local_stream, OID_AUTO, sendspace, CTLFLAG_RW, &unpst_sendspace, 0, "");
SYSCTL_ULONG(_net_local_stream, OID_AUTO, recvspace, CTLFLAG_RW, &unpst_recvspace, 0, "");
// The send reservation of a datagram socket doubles as the largest message, since a datagram has
// to fit in it whole.
SYSCTL_ULONG(_net_local_dgram, OID_AUTO, maxdgram, CTLFLAG_RW, &unpdg_sendspace, 0, "");
SYSCTL_ULONG(_net_local_dgram, OID_AUTO, recvspace, CTLFLAG_RW, &unpdg_recvspace, 0, "");
SYSCTL_INT(_net_local, OID_AUTO, inflight, CTLFLAG_RD, &unp_rights, 0, "");
SYSCTL_INT(_net_local, OID_AUTO, taskcount, CTLFLAG_RD, &unp_taskcount, 0, "");
SYSCTL_INT(_net_local, OID_AUTO, recycled, CTLFLAG_RD, &unp_recycled, 0, "");
// The socket type travels in arg2, by which the shared handler picks its list.
SYSCTL_PROC(_net_local_dgram, OID_AUTO, pcblist, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, SOCK_DGRAM, unp_pcblist,
    "S,xunpcb", "List of active local datagram sockets");
SYSCTL_PROC(_net_local_stream, OID_AUTO, pcblist, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, SOCK_STREAM, unp_pcblist,
    "S,xunpcb", "List of active local stream sockets");
