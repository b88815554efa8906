// System V message queues. Texts live in a pool of small segments chained
// through a map, headers in a fixed table: nothing is allocated per message.
// One mutex guards all of it; copies run with it released, the sending
// queue held by its lock bit and a received message already off its queue.
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/module.h"
#include "sys/msg.h"
#include "sys/mutex.h"
#include "sys/priority.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/sysent.h"
#include "sys/systm.h"
#include "sys/time.h"

// Implements msgget, msgsnd, msgrcv and msgctl over four tables that msginit allocates: queues,
// message headers, segment links and the text pool. A send takes a header and segments off the
// free lists, copies the text in and links the message at its queue's tail. A receive unlinks the
// first match, copies it out and gives header and segments back. Waiters sleep on the queue's
// address and test again after waking, since the queue may have been removed or its slot reused. A
// slot is free when msg_qbytes is 0, and a sequence number tells its successive queues apart.
SYSCTL_DECL(_kern_ipc);
MALLOC_DEFINE(M_MSG, "msg", "SVID compatible message queues");

// Defaults until msginit reads the tunables; 2048 segments of 8 bytes give the 16384-byte pool, a
// product msginit computes again.
struct msginfo msginfo = {16384, 40, 2048, 40, 8, 2048};

// Outside the file's namespace: the MAC entry points take them.
struct msg {
	struct msg *msg_next;   // in the queue, or in the free list
	int32_t msg_type;
	uint16_t msg_ts;        // text size
	int16_t msg_spot;       // first segment, -1: none
	struct label *label;
};

struct msqid_kernel {
	struct msqid_ds u;
	struct msg *first, *last;
	struct label *label;
};

namespace {

char *msgpool;
int16_t *msgmaps;          // next segment of each, -1 ends a chain
// Head of the free segment chain in msgmaps, -1 when it is empty. nfree_msgmaps must equal the
// chain's length, because msgsnd trusts the count before it takes segments.
int16_t free_msgmaps;
int nfree_msgmaps;
struct msg *msghdrs;
struct msg *free_msghdrs;
struct msqid_kernel *msqids;
struct mtx msq_mtx;

int msgmni_loaded;        // table sizes as allocated (the tunables may not change them later)

int32_t now() { return (int32_t)time_second; }

// The kernel handle of a message in the user-visible record.
uint32_t msg_handle(const struct msg *m) { return m == nullptr ? 0u : (uint32_t)(m - msghdrs) + 1u; }

// Returns one segment per pass, counting msg_ts down: with 8-byte segments, 20 bytes go 20, 12, 4,
// 0 and free three. The chain must end exactly there, or the kernel panics. An empty message has
// no segments. The caller holds msq_mtx, sees that no queue keeps pointing at the message, and
// does the wakeup.
void msg_freehdr(struct msg *m)
{
	while (m->msg_ts > 0) {
		if (m->msg_spot < 0 || m->msg_spot >= msginfo.msgseg)
			panic("msghdr->msg_spot out of range");
		int16_t next = msgmaps[m->msg_spot];
		msgmaps[m->msg_spot] = free_msgmaps;
		free_msgmaps = m->msg_spot;
		nfree_msgmaps++;
		m->msg_spot = next;
		m->msg_ts = m->msg_ts > msginfo.msgssz ? (uint16_t)(m->msg_ts - msginfo.msgssz) : 0;
	}
	if (m->msg_spot != -1)
		panic("msghdr->msg_spot != -1");
	mac_cleanup_sysv_msgmsg(m->label);
	m->msg_next = free_msghdrs;
	free_msghdrs = m;
}

// The queue of an identifier, or an errno.
int msq_lookup(int msqid, struct msqid_kernel **out)
{
	int ix = ipcid_to_ix(msqid);
	if (msqid < 0 || ix >= msgmni_loaded)
		return EINVAL;
	struct msqid_kernel *q = &msqids[ix];
	// A removed queue has msg_qbytes 0 and a reused slot carries another sequence number, so a
	// stale id fails either way. The result must be checked again once msq_mtx has been released.
	if (q->u.msg_qbytes == 0 || q->u.msg_perm.seq != ipcid_to_seq(msqid))
		return EINVAL;
	*out = q;
	return 0;
}

// msleep releases msq_mtx while asleep and retakes it before returning. There is no timeout; a
// signal ends the sleep through PCATCH, and any msleep error becomes EINTR, so the call is not
// restarted.
int msq_sleep(struct msqid_kernel *q)
{
	return msleep(q, &msq_mtx, (PZERO + 1) | PCATCH, "msgwait", 0) != 0 ? EINTR : 0;
}

void msq_rmid(struct msqid_kernel *q)
{
	struct msg *m = q->first;
	while (m != nullptr) {
		// Read first, because msg_freehdr reuses msg_next for the free list.
		struct msg *next = m->msg_next;
		q->u.msg_cbytes -= m->msg_ts;
		q->u.msg_qnum--;
		msg_freehdr(m);
		m = next;
	}
	if (q->u.msg_cbytes != 0)
		panic("msg_cbytes is screwed up");
	if (q->u.msg_qnum != 0)
		panic("msg_qnum is screwed up");
	q->first = q->last = nullptr;
	// Zero marks the slot free and is what woken sleepers test to return EIDRM, so it must be set
	// before the mutex is released.
	q->u.msg_qbytes = 0;
	q->u.msg_perm.mode = 0;
	mac_cleanup_sysv_msgqueue(q->label);
	wakeup(q);
}

int msgctl_locked(struct thread *td, int msqid, int cmd, struct msqid_ds *buf)
{
	struct msqid_kernel *q;
	int error = msq_lookup(msqid, &q);
	if (error != 0)
		return error;
	if ((error = mac_check_sysv_msqctl(td->td_ucred, q, q->label, cmd)) != 0)
		return error;
	switch (cmd) {
	case IPC_RMID:
		if ((error = ipcperm(td, &q->u.msg_perm, IPC_M)) != 0)
			return error;
		// Every message may refuse before any goes.
		for (struct msg *m = q->first; m != nullptr; m = m->msg_next)
			if ((error = mac_check_sysv_msgrmid(td->td_ucred, m, m->label)) != 0)
				return error;
		msq_rmid(q);
		return 0;
	case IPC_SET: {
		if ((error = ipcperm(td, &q->u.msg_perm, IPC_M)) != 0)
			return error;
		uint32_t qbytes = buf->msg_qbytes;
		// Raising the limit needs privilege, tested on the requested value before it is cut to
		// msgmnb. With both limits at 2048, an unprivileged request for 4096 is refused, not cut
		// to 2048.
		if (qbytes > q->u.msg_qbytes && (error = priv_check(td, PRIV_ROOT)) != 0)
			return error;
		if (qbytes > (uint32_t)msginfo.msgmnb)
			qbytes = (uint32_t)msginfo.msgmnb;
		// A stored 0 would turn the queue into a free slot with its messages still linked.
		if (qbytes == 0)
			return EINVAL;
		q->u.msg_perm.uid = buf->msg_perm.uid;
		q->u.msg_perm.gid = buf->msg_perm.gid;
		// Replaces just the nine permission bits. MSG_LOCKED lives above them in the same word and
		// must survive while a sender is copying.
		q->u.msg_perm.mode = (uint16_t)((q->u.msg_perm.mode & ~0777) | (buf->msg_perm.mode & 0777));
		q->u.msg_qbytes = qbytes;
		q->u.msg_ctime = now();
		return 0;
	}
	case IPC_STAT:
		if ((error = ipcperm(td, &q->u.msg_perm, IPC_R)) != 0)
			return error;
		*buf = q->u;
		buf->msg_first = msg_handle(q->first);
		buf->msg_last = msg_handle(q->last);
		return 0;
	default:
		return EINVAL;
	}
}

} // namespace

int sys_msgctl(struct thread *td, struct msgctl_args *uap)
{
	int error = ipc_jail_check(td);
	if (error != 0)
		return error;
	struct msqid_ds buf = {};
	// User memory is touched outside msq_mtx, since a fault there may sleep; msgctl_locked works
	// on the local buf instead.
	if (uap->cmd == IPC_SET && (error = copyin(uap->buf, &buf, sizeof(buf))) != 0)
		return error;
	mtx_lock(&msq_mtx);
	error = msgctl_locked(td, uap->msqid, uap->cmd, &buf);
	mtx_unlock(&msq_mtx);
	if (error == 0 && uap->cmd == IPC_STAT)
		error = copyout(&buf, uap->buf, sizeof(buf));
	return error;
}

int sys_msgget(struct thread *td, struct msgget_args *uap)
{
	int error = ipc_jail_check(td);
	if (error != 0)
		return error;
	int key = uap->key, flags = uap->msgflg;
	mtx_lock(&msq_mtx);
	int ix = -1;
	if (key != IPC_PRIVATE) {
		for (int i = 0; i < msgmni_loaded; i++)
			if (msqids[i].u.msg_qbytes != 0 && msqids[i].u.msg_perm.key == key) {
				ix = i;
				break;
			}
		if (ix >= 0) {
			struct msqid_kernel *q = &msqids[ix];
			// For an existing queue the owner bits of the flags name the access wanted, and
			// ipcperm shifts them for group and others. Zero bits ask for nothing and pass.
			if ((flags & (IPC_CREAT | IPC_EXCL)) == (IPC_CREAT | IPC_EXCL))
				error = EEXIST;
			else
				error = ipcperm(td, &q->u.msg_perm, flags & 0700);
			if (error == 0)
				error = mac_check_sysv_msqget(td->td_ucred, q, q->label);
			if (error == 0)
				td->td_retval[0] = ixseq_to_ipcid(ix, q->u.msg_perm);
			mtx_unlock(&msq_mtx);
			return error;
		}
		if (!(flags & IPC_CREAT)) {
			mtx_unlock(&msq_mtx);
			return ENOENT;
		}
	}
	for (int i = 0; i < msgmni_loaded; i++)
		if (msqids[i].u.msg_qbytes == 0 && !(msqids[i].u.msg_perm.mode & MSG_LOCKED)) {
			ix = i;
			break;
		}
	if (ix < 0) {
		mtx_unlock(&msq_mtx);
		return ENOSPC;
	}
	struct msqid_kernel *q = &msqids[ix];
	ipc_perm_init(td, &q->u.msg_perm, key, (uint16_t)(flags & 0777));
	// Gives the slot a new id, so the id of the queue that was here before no longer matches in
	// msq_lookup.
	ipc_seq_advance(&q->u.msg_perm);
	q->first = q->last = nullptr;
	q->u.msg_cbytes = q->u.msg_qnum = 0;
	q->u.msg_qbytes = (uint32_t)msginfo.msgmnb;
	q->u.msg_lspid = q->u.msg_lrpid = 0;
	q->u.msg_stime = q->u.msg_rtime = 0;
	q->u.msg_ctime = now();
	mac_create_sysv_msgqueue(td->td_ucred, q, q->label);
	td->td_retval[0] = ixseq_to_ipcid(ix, q->u.msg_perm);
	mtx_unlock(&msq_mtx);
	return 0;
}

// Releases a message being built (or failed) and lets the next sender in.
static int msgsnd_abort(struct msqid_kernel *q, struct msg *m, int error)
{
	msg_freehdr(m);
	q->u.msg_perm.mode &= ~MSG_LOCKED;
	wakeup(q);
	return error;
}

int sys_msgsnd(struct thread *td, struct msgsnd_args *uap)
{
	int error = ipc_jail_check(td);
	if (error != 0)
		return error;
	int32_t type;
	if ((error = copyin(uap->msgp, &type, sizeof(type))) != 0)
		return error;
	const u_int size = uap->msgsz;
	mtx_lock(&msq_mtx);
	struct msqid_kernel *q;
	if ((error = msq_lookup(uap->msqid, &q)) != 0 || (error = ipcperm(td, &q->u.msg_perm, IPC_W)) != 0 ||
	    (error = mac_check_sysv_msqsnd(td->td_ucred, q, q->label)) != 0) {
		mtx_unlock(&msq_mtx);
		return error;
	}
	// Remembered because the slot may go to another queue during a sleep, which a nonzero
	// msg_qbytes would not reveal.
	const int seq = q->u.msg_perm.seq;
	// Rounds up: with 8-byte segments, 20 bytes need (20 + 7) / 8 = 3, and an empty text needs
	// none.
	const u_int segs_needed = (size + (u_int)msginfo.msgssz - 1) / (u_int)msginfo.msgssz;
	for (;;) {
		// Tested on each pass because IPC_SET may lower msg_qbytes during a sleep; a text larger
		// than the whole queue would otherwise wait for room that cannot come.
		if (size > q->u.msg_qbytes) {
			mtx_unlock(&msq_mtx);
			return EINVAL;
		}
		bool wait = (q->u.msg_perm.mode & MSG_LOCKED) || size + q->u.msg_cbytes > q->u.msg_qbytes ||
		    segs_needed > (u_int)nfree_msgmaps || free_msghdrs == nullptr;
		if (!wait)
			break;
		if (uap->msgflg & IPC_NOWAIT) {
			mtx_unlock(&msq_mtx);
			return EAGAIN;
		}
		bool we_locked = false;
		// The first waiter holds the lock bit through its sleep, which makes later senders wait
		// too, even with smaller texts that would fit. A waiter that found the bit already set
		// must not clear it.
		if (!(q->u.msg_perm.mode & MSG_LOCKED)) {
			q->u.msg_perm.mode |= MSG_LOCKED;
			we_locked = true;
		}
		error = msq_sleep(q);
		if (we_locked)
			q->u.msg_perm.mode &= ~MSG_LOCKED;
		if (error == 0 && (q->u.msg_qbytes == 0 || q->u.msg_perm.seq != seq))
			error = EIDRM;
		if (error != 0) {
			wakeup(q);
			mtx_unlock(&msq_mtx);
			return error;
		}
	}
	if (q->u.msg_perm.mode & MSG_LOCKED)
		panic("msg_perm.mode & MSG_LOCKED");
	if (segs_needed > (u_int)nfree_msgmaps)
		panic("segs_needed > nfree_msgmaps");
	if (size + q->u.msg_cbytes > q->u.msg_qbytes)
		panic("msgsz + msg_cbytes > msg_qbytes");
	if (free_msghdrs == nullptr)
		panic("not enough msgmaps");
	// The lock bit keeps other senders off this queue while the mutex is dropped for copying.
	// Receivers do not look at it and may go on.
	q->u.msg_perm.mode |= MSG_LOCKED;
	struct msg *m = free_msghdrs;
	free_msghdrs = m->msg_next;
	m->msg_next = nullptr;
	m->msg_spot = -1;
	m->msg_ts = (uint16_t)size;
	m->msg_type = type;
	mac_create_sysv_msgmsg(td->td_ucred, q, q->label, m, m->label);
	for (u_int i = 0; i < segs_needed; i++) {
		if (free_msgmaps == -1)
			panic("nil free_msgmaps");
		int16_t s = free_msgmaps;
		if (s < 0)
			panic("next too low #1");
		if (s >= msginfo.msgseg)
			panic("next out of range #1");
		free_msgmaps = msgmaps[s];
		nfree_msgmaps--;
		// Pushes each segment at the chain's front. Taking 0, 1 and 2 gives 2, 1, 0, -1, so with
		// 8-byte segments a 20-byte text puts 8 bytes in segment 2, 8 in segment 1 and 4 in
		// segment 0.
		msgmaps[s] = m->msg_spot;
		m->msg_spot = s;
	}
	// The message already owns a header and segments and the queue is locked, so a bad type must
	// leave through msgsnd_abort. Types start at 1 because msgrcv gives zero and negative values
	// their own meaning.
	if (type < 1) {
		error = msgsnd_abort(q, m, EINVAL);
		mtx_unlock(&msq_mtx);
		return error;
	}
	// The text, a segment at a time (the chain was built front first, so
	// walk it in order).
	uvaddr_t src = uap->msgp + (uvaddr_t)sizeof(type);
	u_int left = size;
	int16_t s = m->msg_spot;
	while (left > 0) {
		if (s < 0)
			panic("next too low #2");
		if (s >= msginfo.msgseg)
			panic("next out of range #2");
		u_int n = left < (u_int)msginfo.msgssz ? left : (u_int)msginfo.msgssz;
		// copyin may sleep on a page fault. The segments are off the free chain and the message is
		// on no queue yet, so others do not reach them meanwhile.
		mtx_unlock(&msq_mtx);
		error = copyin(src, msgpool + (size_t)s * (size_t)msginfo.msgssz, n);
		mtx_lock(&msq_mtx);
		if (error != 0) {
			error = msgsnd_abort(q, m, error);
			mtx_unlock(&msq_mtx);
			return error;
		}
		left -= n;
		src += n;
		s = msgmaps[s];
	}
	if (s != -1)
		panic("didn't use all the msg segments");
	q->u.msg_perm.mode &= ~MSG_LOCKED;
	if (q->u.msg_qbytes == 0) {
		msg_freehdr(m);
		wakeup(q);
		mtx_unlock(&msq_mtx);
		return EIDRM;
	}
	if ((error = mac_check_sysv_msgmsq(td->td_ucred, m, m->label, q, q->label)) != 0) {
		msg_freehdr(m);
		wakeup(q);
		mtx_unlock(&msq_mtx);
		return error;
	}
	if (q->first == nullptr)
		q->first = m;
	else
		q->last->msg_next = m;
	q->last = m;
	q->u.msg_cbytes += size;
	q->u.msg_qnum++;
	q->u.msg_lspid = td->td_proc->p_pid;
	q->u.msg_stime = now();
	// Senders and receivers sleep on the same address, so both kinds wake and retest their own
	// conditions.
	wakeup(q);
	mtx_unlock(&msq_mtx);
	return 0;
}

int sys_msgrcv(struct thread *td, struct msgrcv_args *uap)
{
	int error = ipc_jail_check(td);
	if (error != 0)
		return error;
	const u_int size = uap->msgsz;
	const int32_t want = uap->msgtyp;
	mtx_lock(&msq_mtx);
	struct msqid_kernel *q;
	if ((error = msq_lookup(uap->msqid, &q)) != 0 || (error = ipcperm(td, &q->u.msg_perm, IPC_R)) != 0 ||
	    (error = mac_check_sysv_msqrcv(td->td_ucred, q, q->label)) != 0) {
		mtx_unlock(&msq_mtx);
		return error;
	}
	const int seq = q->u.msg_perm.seq;
	struct msg *m = nullptr, *prev = nullptr;
	for (;;) {
		// The list may have changed during a sleep, so the search starts again at the head; a prev
		// kept from before could point at a freed header.
		prev = nullptr;
		for (m = q->first; m != nullptr; prev = m, m = m->msg_next) {
			// The negated type of INT32_MIN does not fit: every type qualifies.
			if (want == 0 || m->msg_type == want || (want < 0 && (int64_t)m->msg_type <= -(int64_t)want))
				break;
		}
		if (m != nullptr) {
			// Without MSG_NOERROR a message too long for the buffer stays queued, and the caller
			// can retry with more room. With it, a 20-byte text read into 10 bytes delivers 10,
			// and the rest is lost when the message is freed.
			if (m->msg_ts > size && !(uap->msgflg & MSG_NOERROR)) {
				mtx_unlock(&msq_mtx);
				return E2BIG;
			}
			// A refused message stays queued.
			if ((error = mac_check_sysv_msgrcv(td->td_ucred, m, m->label)) != 0) {
				mtx_unlock(&msq_mtx);
				return error;
			}
			break;
		}
		if (uap->msgflg & IPC_NOWAIT) {
			mtx_unlock(&msq_mtx);
			return ENOMSG;
		}
		error = msq_sleep(q);
		if (error == 0 && (q->u.msg_qbytes == 0 || q->u.msg_perm.seq != seq))
			error = EIDRM;
		if (error != 0) {
			mtx_unlock(&msq_mtx);
			return error;
		}
	}
	if (prev == nullptr) {
		if (q->first != m)
			panic("msg_first/last screwed up #1");
		q->first = m->msg_next;
		if (q->first == nullptr) {
			if (q->last != m)
				panic("msg_first/last screwed up #2");
			q->last = nullptr;
		}
	} else {
		prev->msg_next = m->msg_next;
		if (q->last == m) {
			if (m->msg_next != nullptr)
				panic("msg_first/last screwed up #3");
			q->last = prev;
		}
	}
	// The message is unlinked and uncounted before the mutex is first dropped, so neither another
	// receiver nor msq_rmid can reach it during the copy.
	m->msg_next = nullptr;
	q->u.msg_cbytes -= m->msg_ts;
	q->u.msg_qnum--;
	q->u.msg_lrpid = td->td_proc->p_pid;
	q->u.msg_rtime = now();
	const u_int len = size < m->msg_ts ? size : m->msg_ts;
	uvaddr_t dst = uap->msgp + (uvaddr_t)sizeof(int32_t);
	int16_t s = m->msg_spot;
	for (u_int done = 0; done < len;) {
		if (s < 0)
			panic("next too low #3");
		if (s >= msginfo.msgseg)
			panic("next out of range #3");
		u_int n = len - done < (u_int)msginfo.msgssz ? len - done : (u_int)msginfo.msgssz;
		mtx_unlock(&msq_mtx);
		error = copyout(msgpool + (size_t)s * (size_t)msginfo.msgssz, dst + done, n);
		mtx_lock(&msq_mtx);
		// Leaves only the loop: the message is already off its queue, so it must still be freed
		// below before the error is returned.
		if (error != 0)
			break;
		done += n;
		s = msgmaps[s];
	}
	// Saved now because another sender may take the header as soon as it is freed and the mutex
	// dropped.
	const int32_t type = m->msg_type;
	msg_freehdr(m);
	wakeup(q);
	mtx_unlock(&msq_mtx);
	if (error != 0)
		return error;
	td->td_retval[0] = (register_t)len;
	return copyout(&type, uap->msgp, sizeof(type));
}

int sys_msgsys(struct thread *td, struct msgsys_args *uap)
{
	int error = ipc_jail_check(td);
	if (error != 0)
		return error;
	// The argument structs are filled by position, so a2 to a6 must follow their member order. The
	// text address and size arrive as plain integers and are cast here.
	switch (uap->which) {
	case 0: {
		struct msgctl_args a = {uap->a2, uap->a3, (uvaddr_t)uap->a4};
		return sys_msgctl(td, &a);
	}
	case 1: {
		struct msgget_args a = {uap->a2, uap->a3};
		return sys_msgget(td, &a);
	}
	case 2: {
		struct msgsnd_args a = {uap->a2, (uvaddr_t)uap->a3, (u_int)uap->a4, uap->a5};
		return sys_msgsnd(td, &a);
	}
	case 3: {
		struct msgrcv_args a = {uap->a2, (uvaddr_t)uap->a3, (u_int)uap->a4, uap->a5, uap->a6};
		return sys_msgrcv(td, &a);
	}
	default:
		return EINVAL;
	}
}

namespace {

// The whole queue table, 88 bytes a slot (the record and a label word).
int sysctl_msqids(SYSCTL_HANDLER_ARGS)
{
	int error = 0;
	for (int i = 0; i < msgmni_loaded && error == 0; i++) {
		struct {
			struct msqid_ds u;
			uint32_t label;
		} rec = {};
		// Locked per slot and released before SYSCTL_OUT, which may fault on user memory. The
		// output is therefore not one snapshot of the table, and free slots are written too.
		mtx_lock(&msq_mtx);
		rec.u = msqids[i].u;
		rec.u.msg_first = msg_handle(msqids[i].first);
		rec.u.msg_last = msg_handle(msqids[i].last);
		mtx_unlock(&msq_mtx);
		static_assert(sizeof(rec) == 88);
		error = SYSCTL_OUT(req, &rec, sizeof(rec));
	}
	return error;
}

SYSCTL_INT(_kern_ipc, OID_AUTO, msgmax, CTLFLAG_RD, &msginfo.msgmax, 0, "Maximum message size");
SYSCTL_INT(_kern_ipc, OID_AUTO, msgmni, CTLFLAG_RD, &msginfo.msgmni, 0, "Number of message queue identifiers");
SYSCTL_INT(_kern_ipc, OID_AUTO, msgmnb, CTLFLAG_RD, &msginfo.msgmnb, 0, "Maximum number of bytes in a queue");
SYSCTL_INT(_kern_ipc, OID_AUTO, msgtql, CTLFLAG_RD, &msginfo.msgtql, 0, "Maximum number of messages in the system");
SYSCTL_INT(_kern_ipc, OID_AUTO, msgssz, CTLFLAG_RD, &msginfo.msgssz, 0, "Size of a message segment");
SYSCTL_INT(_kern_ipc, OID_AUTO, msgseg, CTLFLAG_RD, &msginfo.msgseg, 0, "Number of message segments");
SYSCTL_PROC(_kern_ipc, OID_AUTO, msqids, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_msqids, "",
    "Message queue IDs");

struct syscall_helper_data msg_syscalls[] = {
	SYSCALL_INIT_HELPER(sys_msgctl, 224, 0),
	SYSCALL_INIT_HELPER(sys_msgget, 225, 0),
	SYSCALL_INIT_HELPER(sys_msgsnd, 226, 0),
	SYSCALL_INIT_HELPER(sys_msgrcv, 227, 0),
	SYSCALL_INIT_HELPER(sys_msgsys, 170, 0),
	SYSCALL_INIT_LAST,
};

void *msg_alloc(size_t size, const char *what)
{
	// The zeroing matters: msg_qbytes and mode of 0 make all queue slots free from the start.
	void *p = malloc(size, M_MSG, M_WAITOK | M_ZERO);
	if (p == nullptr)
		panic("%s", what);
	return p;
}

void msginit()
{
	TUNABLE_INT_FETCH("kern.ipc.msgseg", &msginfo.msgseg);
	TUNABLE_INT_FETCH("kern.ipc.msgssz", &msginfo.msgssz);
	int ssz = msginfo.msgssz;
	if (ssz < 8 || ssz > 1024 || (ssz & (ssz - 1)) != 0)
		panic("msginfo.msgssz not a small power of 2");
	// Segment indexes are kept in int16_t with -1 as the end mark, which limits how many segments
	// can be addressed.
	if (msginfo.msgseg > 32767 || msginfo.msgseg < 1)
		panic("msginfo.msgseg > 32767");
	msginfo.msgmax = msginfo.msgseg * msginfo.msgssz;
	TUNABLE_INT_FETCH("kern.ipc.msgmni", &msginfo.msgmni);
	TUNABLE_INT_FETCH("kern.ipc.msgmnb", &msginfo.msgmnb);
	TUNABLE_INT_FETCH("kern.ipc.msgtql", &msginfo.msgtql);
	// A table of no slots could not be allocated or indexed: keep one.
	if (msginfo.msgmni < 1)
		msginfo.msgmni = 1;
	if (msginfo.msgtql < 1)
		msginfo.msgtql = 1;
	if (msginfo.msgmnb < 0)
		msginfo.msgmnb = 0;
	msginfo.msgmni = ipc_table_fit("msgmni", msginfo.msgmni, sizeof(struct msqid_kernel));
	msginfo.msgtql = ipc_table_fit("msgtql", msginfo.msgtql, sizeof(struct msg));
	msgpool = (char *)msg_alloc((size_t)msginfo.msgmax, "msgpool is NULL");
	msgmaps = (int16_t *)msg_alloc(sizeof(int16_t) * (size_t)msginfo.msgseg, "msgmaps is NULL");
	msghdrs = (struct msg *)msg_alloc(sizeof(struct msg) * (size_t)msginfo.msgtql, "msghdrs is NULL");
	msqids = (struct msqid_kernel *)msg_alloc(sizeof(struct msqid_kernel) * (size_t)msginfo.msgmni,
	    "msqids is NULL");
	for (int i = 0; i < msginfo.msgseg; i++)
		msgmaps[i] = (int16_t)(i + 1 < msginfo.msgseg ? i + 1 : -1);
	free_msgmaps = 0;
	nfree_msgmaps = msginfo.msgseg;
	free_msghdrs = nullptr;
	for (int i = msginfo.msgtql - 1; i >= 0; i--) {
		msghdrs[i].msg_spot = -1;
		msghdrs[i].msg_ts = 0;
		msghdrs[i].msg_next = free_msghdrs;
		free_msghdrs = &msghdrs[i];
		mac_init_sysv_msgmsg(&msghdrs[i].label);
	}
	for (int i = 0; i < msginfo.msgmni; i++)
		mac_init_sysv_msgqueue(&msqids[i].label);
	// Lookups and scans use this as their bound; msgunload sets it back to 0, after which
	// msq_lookup refuses every id.
	msgmni_loaded = msginfo.msgmni;
	mtx_init(&msq_mtx, "msq", nullptr, MTX_DEF);
}

// A busy facility keeps its calls: queues left without them could be
// neither read nor removed.
int msgunload()
{
	for (int i = 0; i < msgmni_loaded; i++)
		if (msqids[i].u.msg_qbytes != 0 || (msqids[i].u.msg_perm.mode & MSG_LOCKED))
			return EBUSY;
	// The calls are withdrawn before the tables and the mutex they use are destroyed.
	syscall_helper_unregister(msg_syscalls);
	for (int i = 0; i < msginfo.msgtql; i++)
		mac_destroy_sysv_msgmsg(&msghdrs[i].label);
	for (int i = 0; i < msgmni_loaded; i++)
		mac_destroy_sysv_msgqueue(&msqids[i].label);
	free(msgpool, M_MSG);
	free(msgmaps, M_MSG);
	free(msghdrs, M_MSG);
	free(msqids, M_MSG);
	msgmni_loaded = 0;
	mtx_destroy(&msq_mtx);
	return 0;
}

int sysvmsg_modload(struct module *, int event, void *) { return ipc_modevent(event, msginit, msgunload, msg_syscalls); }

moduledata_t sysvmsg_mod = {"sysvmsg", sysvmsg_modload, nullptr};

} // namespace

DECLARE_MODULE(sysvmsg, sysvmsg_mod, SI_SUB_SYSV_MSG, SI_ORDER_FIRST);
