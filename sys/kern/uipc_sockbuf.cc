// Socket buffers: reservation against the per-user total, the append
// family with its small-mbuf compression, dropping and flushing, the sleep
// lock, waits and wake-ups, control messages and the receive-side flush.
#include "sys/sys/sockbuf.h"

#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/event.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/pcpu.h"
#include "sys/priority.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/resourcevar.h"
#include "sys/selinfo.h"
#include "sys/socket.h"
#include "sys/signalvar.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/endian.h"

// Share of cluster data in one mbuf plus one cluster: the largest
// reservation whose storage still fits under sb_max.
static constexpr uint32_t sb_adj(uint32_t max)
{
	return (uint32_t)((uint64_t)max * MCLBYTES / (MSIZE + MCLBYTES));
}

uint32_t sb_max = SB_MAX;
uint32_t sb_max_adj = sb_adj(SB_MAX);
uint32_t sb_efficiency = 8;
uint32_t sb_max_compress = 1024;

void (*aio_swake)(struct socket *so, struct sockbuf *sb) = nullptr;

SYSCTL_DECL(_kern_ipc);

static int sysctl_handle_sb_max(SYSCTL_HANDLER_ARGS)
{
	int newmax = (int)sb_max;
	int error = sysctl_handle_int(oidp, &newmax, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if ((uint32_t)newmax < SB_MAX_MIN)
		return EINVAL;
	sb_max = (uint32_t)newmax;
	sb_max_adj = sb_adj(sb_max);
	return 0;
}

SYSCTL_PROC(_kern_ipc, OID_AUTO, maxsockbuf, CTLTYPE_UINT | CTLFLAG_RW, &sb_max, 0, sysctl_handle_sb_max, "IU",
    "Maximum socket buffer size");
SYSCTL_UINT(_kern_ipc, OID_AUTO, sockbuf_waste_factor, CTLFLAG_RW, &sb_efficiency, 0,
    "Storage limit of a socket buffer per reserved byte");

// Control bytes are everything but data: ordinary and out-of-band data,
// and the data the send path builds (its first mbufs are of their own
// type, yet a reader takes them as bytes like any other).
bool sb_is_ctl(const struct mbuf *m)
{
	return m->m_type != MT_DATA && m->m_type != MT_OOBDATA && m->m_type != MT_SOSEND;
}

void sballoc(struct sockbuf *sb, struct mbuf *m)
{
	sb->sb_cc += (uint32_t)m->m_len;
	if (sb_is_ctl(m))
		sb->sb_ctl += (uint32_t)m->m_len;
	sb->sb_mbcnt += MSIZE;
	if (m->m_flags & M_EXT)
		sb->sb_mbcnt += m->m_ext.ext_size;
}

void sbfree(struct sockbuf *sb, struct mbuf *m)
{
	sb->sb_cc -= (uint32_t)m->m_len;
	if (sb_is_ctl(m))
		sb->sb_ctl -= (uint32_t)m->m_len;
	sb->sb_mbcnt -= MSIZE;
	if (m->m_flags & M_EXT)
		sb->sb_mbcnt -= m->m_ext.ext_size;
}

// Per-user record a buffer's reservation is charged to; none for a socket
// without a credential (kernel-internal buffers).
static struct uidinfo *sb_uidinfo(struct socket *so)
{
	if (so == nullptr || so->so_cred == nullptr)
		return nullptr;
	return so->so_cred->cr_uidinfo;
}

// The most an unprivileged user's buffers may reserve in all: their
// storage may reach sb_efficiency times the reservation, and together it
// stays within an eighth of the kernel map, so that no such user can hold
// the mbufs and clusters the daemons need. 0: no such bound.
static int64_t sb_user_reserve_max(struct socket *so)
{
	if (so == nullptr || so->so_cred == nullptr || suser_cred(so->so_cred, 0) == 0 || sb_efficiency == 0)
		return 0;
	return (int64_t)(vm_kmem_size / 8 / sb_efficiency);
}

int sbreserve_locked(struct sockbuf *sb, uint32_t cc, struct socket *so, struct thread *td)
{
	SOCKBUF_LOCK_ASSERT(sb);
	if (cc > sb_max_adj)
		return 0;
	int64_t limit = RLIM_INFINITY;
	if (td != nullptr && td->td_proc != nullptr) {
		PROC_LOCK(td->td_proc);
		limit = lim_cur(td->td_proc, RLIMIT_SBSIZE);
		PROC_UNLOCK(td->td_proc);
	}
	int64_t user_max = sb_user_reserve_max(so);
	if (user_max != 0 && user_max < limit)
		limit = user_max;
	struct uidinfo *uip = sb_uidinfo(so);
	if (uip != nullptr) {
		if (!chgsbsize(uip, &sb->sb_hiwat, cc, limit))
			return 0;
	} else {
		sb->sb_hiwat = cc;
	}
	uint64_t mbmax = (uint64_t)cc * sb_efficiency;
	sb->sb_mbmax = mbmax < sb_max ? (uint32_t)mbmax : sb_max;
	if (sb->sb_lowat > (int32_t)sb->sb_hiwat)
		sb->sb_lowat = (int32_t)sb->sb_hiwat;
	return 1;
}

int sbreserve(struct sockbuf *sb, uint32_t cc, struct socket *so, struct thread *td)
{
	SOCKBUF_LOCK(sb);
	int ok = sbreserve_locked(sb, cc, so, td);
	SOCKBUF_UNLOCK(sb);
	return ok;
}

int soreserve(struct socket *so, uint32_t sndcc, uint32_t rcvcc)
{
	struct thread *td = curthread;

	SOCKBUF_LOCK(&so->so_snd);
	SOCKBUF_LOCK(&so->so_rcv);
	if (!sbreserve_locked(&so->so_snd, sndcc, so, td))
		goto bad;
	if (!sbreserve_locked(&so->so_rcv, rcvcc, so, td))
		goto bad2;
	if (so->so_rcv.sb_lowat == 0)
		so->so_rcv.sb_lowat = 1;
	if (so->so_snd.sb_lowat == 0)
		so->so_snd.sb_lowat = MCLBYTES;
	if (so->so_snd.sb_lowat > (int32_t)so->so_snd.sb_hiwat)
		so->so_snd.sb_lowat = (int32_t)so->so_snd.sb_hiwat;
	SOCKBUF_UNLOCK(&so->so_rcv);
	SOCKBUF_UNLOCK(&so->so_snd);
	return 0;
bad2:
	sbrelease_locked(&so->so_snd, so);
bad:
	SOCKBUF_UNLOCK(&so->so_rcv);
	SOCKBUF_UNLOCK(&so->so_snd);
	return ENOBUFS;
}

void sbrelease_locked(struct sockbuf *sb, struct socket *so)
{
	SOCKBUF_LOCK_ASSERT(sb);
	sbflush_locked(sb);
	struct uidinfo *uip = sb_uidinfo(so);
	if (uip != nullptr)
		(void)chgsbsize(uip, &sb->sb_hiwat, 0, RLIM_INFINITY);
	else
		sb->sb_hiwat = 0;
	sb->sb_mbmax = 0;
}

void sbrelease(struct sockbuf *sb, struct socket *so)
{
	SOCKBUF_LOCK(sb);
	sbrelease_locked(sb, so);
	SOCKBUF_UNLOCK(sb);
}

void sbdestroy(struct sockbuf *sb, struct socket *so)
{
	sbrelease(sb, so);
}

// Links m0 as the new last record.
static void sb_linkrecord(struct sockbuf *sb, struct mbuf *m0)
{
	if (sb->sb_lastrecord != nullptr)
		sb->sb_lastrecord->m_nextpkt = m0;
	else
		sb->sb_mb = m0;
	sb->sb_lastrecord = m0;
}

void sbcompress(struct sockbuf *sb, struct mbuf *m, struct mbuf *n)
{
	uint32_t eor = 0;

	while (m != nullptr) {
		eor |= m->m_flags & M_EOR;
		if (m->m_len == 0) {
			// An empty mbuf may carry the end of the record; keep it
			// only then, and only where no neighbour of its type can.
			struct mbuf *o = m->m_next != nullptr ? m->m_next.get() : n;
			if (eor == 0 || (o != nullptr && o->m_type == m->m_type)) {
				if (sb->sb_lastrecord == m)
					sb->sb_lastrecord = m->m_next;
				m = m_free(m);
				continue;
			}
		}
		if (n != nullptr && (n->m_flags & (M_EOR | M_RDONLY)) == 0 && m_writable(n) &&
		    m->m_len <= (int32_t)sb_max_compress && m->m_len <= m_trailingspace(n) &&
		    n->m_type == m->m_type) {
			memcpy(mtod(n, char *) + n->m_len, mtod(m, char *), (size_t)m->m_len);
			n->m_len += m->m_len;
			sb->sb_cc += (uint32_t)m->m_len;
			if (sb_is_ctl(m))
				sb->sb_ctl += (uint32_t)m->m_len;
			m = m_free(m);
			continue;
		}
		if (n != nullptr)
			n->m_next = m;
		else
			sb->sb_mb = m;
		sb->sb_mbtail = m;
		sballoc(sb, m);
		n = m;
		m->m_flags &= ~M_EOR;
		m = m->m_next;
		n->m_next = nullptr;
	}
	if (eor != 0) {
		KASSERT(n != nullptr, ("sbcompress: eor && n == NULL"));
		n->m_flags |= eor;
	}
}

void sbappendstream_locked(struct sockbuf *sb, struct mbuf *m)
{
	SOCKBUF_LOCK_ASSERT(sb);
	KASSERT(m->m_nextpkt == nullptr, ("sbappendstream: nextpkt"));
	KASSERT(sb->sb_mb == sb->sb_lastrecord, ("sbappendstream: more than one record"));
	sbcompress(sb, m, sb->sb_mbtail);
	sb->sb_lastrecord = sb->sb_mb;
}

void sbappendstream(struct sockbuf *sb, struct mbuf *m)
{
	SOCKBUF_LOCK(sb);
	sbappendstream_locked(sb, m);
	SOCKBUF_UNLOCK(sb);
}

// Last mbuf of the record at r, or null when an mbuf of it ends the record.
static struct mbuf *sb_open_record_tail(struct mbuf *r)
{
	for (;;) {
		if (r->m_flags & M_EOR)
			return nullptr;
		if (r->m_next == nullptr)
			return r;
		r = r->m_next;
	}
}

void sbappend_locked(struct sockbuf *sb, struct mbuf *m)
{
	SOCKBUF_LOCK_ASSERT(sb);
	if (m == nullptr)
		return;
	struct mbuf *n = sb->sb_mb;
	if (n != nullptr) {
		while (n->m_nextpkt != nullptr)
			n = n->m_nextpkt;
		n = sb_open_record_tail(n);
		if (n == nullptr) {
			sbappendrecord_locked(sb, m);
			return;
		}
	} else {
		// Empty: whatever the last-record reference said is stale.
		sb->sb_lastrecord = m;
	}
	sbcompress(sb, m, n);
}

void sbappend(struct sockbuf *sb, struct mbuf *m)
{
	SOCKBUF_LOCK(sb);
	sbappend_locked(sb, m);
	SOCKBUF_UNLOCK(sb);
}

// The first mbuf of m0 heads a new record; the rest follows it, carrying
// the end-of-record flag if the head had it.
static void sb_compress_rest(struct sockbuf *sb, struct mbuf *m0)
{
	struct mbuf *m = m0->m_next;
	m0->m_next = nullptr;
	if (m != nullptr && (m0->m_flags & M_EOR)) {
		m0->m_flags &= ~M_EOR;
		m->m_flags |= M_EOR;
	}
	sbcompress(sb, m, m0);
}

// Largest record copied out of its clusters.
static constexpr int SB_COMPACT_MAX = 1024;

// A small record held in clusters comes out into plain mbufs: a 200-byte
// notification kept a 2 KB cluster for as long as its reader left it, and
// the buffer's storage limit let such records take eight times the bytes
// the buffer was reserved for. Without mbufs for the copy, or when the
// copy would take no less, the record stays as it came.
struct mbuf *sbcompactrecord(struct mbuf *m0)
{
	int len = 0;
	uint32_t storage = 0;
	bool ext = false, eor = false;
	for (struct mbuf *m = m0; m != nullptr; m = m->m_next) {
		if (m->m_type != m0->m_type)
			return m0;
		len += m->m_len;
		storage += MSIZE;
		if (m->m_flags & M_EXT) {
			storage += m->m_ext.ext_size;
			ext = true;
		}
		eor |= (m->m_flags & M_EOR) != 0;
	}
	if (!ext || len > SB_COMPACT_MAX || len > (int)sb_max_compress)
		return m0;
	bool hdr = (m0->m_flags & M_PKTHDR) != 0;
	int first = hdr ? MHLEN : MLEN;
	uint32_t need = MSIZE * (uint32_t)(1 + (len > first ? (len - first + MLEN - 1) / MLEN : 0));
	if (need >= storage)
		return m0;
	uint8_t buf[SB_COMPACT_MAX];
	m_copydata(m0, 0, len, buf);
	struct mbuf *n = hdr ? m_gethdr(M_NOWAIT, m0->m_type) : m_get(M_NOWAIT, m0->m_type);
	if (n == nullptr)
		return m0;
	if (hdr) {
		m_move_pkthdr(n, m0);
		n->m_pkthdr.len = 0;
	}
	if (!m_append(n, len, buf)) {
		if (hdr) {
			m_move_pkthdr(m0, n);
			m0->m_pkthdr.len = len;
		}
		m_freem(n);
		return m0;
	}
	struct mbuf *last = n;
	for (struct mbuf *m = n; m != nullptr; m = m->m_next) {
		m->m_flags &= ~M_EOR;
		last = m;
	}
	if (eor)
		last->m_flags |= M_EOR;
	m_freem(m0);
	return n;
}

void sbappendrecord_locked(struct sockbuf *sb, struct mbuf *m0)
{
	SOCKBUF_LOCK_ASSERT(sb);
	if (m0 == nullptr)
		return;
	sballoc(sb, m0);
	sb_linkrecord(sb, m0);
	sb->sb_mbtail = m0;
	sb_compress_rest(sb, m0);
}

void sbappendrecord(struct sockbuf *sb, struct mbuf *m0)
{
	SOCKBUF_LOCK(sb);
	sbappendrecord_locked(sb, m0);
	SOCKBUF_UNLOCK(sb);
}

int sbappendaddr_locked(struct sockbuf *sb, const struct sockaddr *asa, struct mbuf *m0, struct mbuf *control)
{
	SOCKBUF_LOCK_ASSERT(sb);
	if (m0 != nullptr && (m0->m_flags & M_PKTHDR) == 0)
		panic("sbappendaddr_locked");
	long space = asa->sa_len;
	if (m0 != nullptr)
		space += m0->m_pkthdr.len;
	struct mbuf *n = nullptr;
	for (struct mbuf *c = control; c != nullptr; c = c->m_next) {
		space += c->m_len;
		n = c;
	}
	if (space > sbspace(sb))
		return 0;
	if (asa->sa_len > MLEN)
		return 0;
	struct mbuf *m = m_get(M_NOWAIT, MT_SONAME);
	if (m == nullptr)
		return 0;
	m->m_len = asa->sa_len;
	memcpy(mtod(m, void *), asa, asa->sa_len);
	if (n != nullptr)
		n->m_next = m0;
	else
		control = m0;
	m->m_next = control;
	for (n = m; n->m_next != nullptr; n = n->m_next)
		sballoc(sb, n);
	sballoc(sb, n);
	sb_linkrecord(sb, m);
	sb->sb_mbtail = n;
	return 1;
}

int sbappendaddr(struct sockbuf *sb, const struct sockaddr *asa, struct mbuf *m0, struct mbuf *control)
{
	SOCKBUF_LOCK(sb);
	int ok = sbappendaddr_locked(sb, asa, m0, control);
	SOCKBUF_UNLOCK(sb);
	return ok;
}

int sbappendcontrol_locked(struct sockbuf *sb, struct mbuf *m0, struct mbuf *control)
{
	SOCKBUF_LOCK_ASSERT(sb);
	if (control == nullptr)
		panic("sbappendcontrol_locked");
	long space = 0;
	struct mbuf *ctail = nullptr;
	for (struct mbuf *c = control; c != nullptr; c = c->m_next) {
		space += c->m_len;
		ctail = c;
	}
	for (struct mbuf *d = m0; d != nullptr; d = d->m_next)
		space += d->m_len;
	if (space > sbspace(sb))
		return 0;
	ctail->m_next = m0;
	struct mbuf *m;
	for (m = control; m->m_next != nullptr; m = m->m_next)
		sballoc(sb, m);
	sballoc(sb, m);
	sb_linkrecord(sb, control);
	sb->sb_mbtail = m;
	return 1;
}

int sbappendcontrol(struct sockbuf *sb, struct mbuf *m0, struct mbuf *control)
{
	SOCKBUF_LOCK(sb);
	int ok = sbappendcontrol_locked(sb, m0, control);
	SOCKBUF_UNLOCK(sb);
	return ok;
}

void sbinsertoob_locked(struct sockbuf *sb, struct mbuf *m0)
{
	SOCKBUF_LOCK_ASSERT(sb);
	if (m0 == nullptr)
		return;
	// Out-of-band records go behind the ones already waiting, ahead of
	// everything else; control at a record's front does not count.
	struct mbuf *prev = nullptr, *rec = sb->sb_mb;
	for (; rec != nullptr; prev = rec, rec = rec->m_nextpkt) {
		struct mbuf *m = rec;
		while (m->m_type == MT_CONTROL && m->m_next != nullptr)
			m = m->m_next;
		if (m->m_type != MT_OOBDATA)
			break;
	}
	sballoc(sb, m0);
	m0->m_nextpkt = rec;
	if (prev != nullptr)
		prev->m_nextpkt = m0;
	else
		sb->sb_mb = m0;
	if (rec == nullptr) {
		// Placed last: it is the last record and, until the rest of the
		// chain follows it, the tail.
		sb->sb_lastrecord = m0;
		sb->sb_mbtail = m0;
	}
	// Compressing behind m0 must not move the tail of a record that stays
	// behind it.
	struct mbuf *tail = sb->sb_mbtail;
	sb_compress_rest(sb, m0);
	if (rec != nullptr)
		sb->sb_mbtail = tail;
}

void sbinsertoob(struct sockbuf *sb, struct mbuf *m0)
{
	SOCKBUF_LOCK(sb);
	sbinsertoob_locked(sb, m0);
	SOCKBUF_UNLOCK(sb);
}

struct mbuf *sbsndptr(struct sockbuf *sb, uint32_t off, uint32_t *moff)
{
	SOCKBUF_LOCK_ASSERT(sb);
	struct mbuf *m = sb->sb_mb;
	uint32_t at = 0;
	if (sb->sb_sndptr != nullptr && sb->sb_sndptroff < off) {
		m = sb->sb_sndptr;
		at = sb->sb_sndptroff;
	}
	while (m != nullptr && at + (uint32_t)m->m_len < off) {
		at += (uint32_t)m->m_len;
		m = m->m_next;
	}
	KASSERT(m != nullptr, ("sbsndptr: offset %u beyond the buffer", off));
	sb->sb_sndptr = m;
	sb->sb_sndptroff = at;
	*moff = off - at;
	return m;
}

void sbdrop_locked(struct sockbuf *sb, int len)
{
	SOCKBUF_LOCK_ASSERT(sb);
	// The kept place survives only when its mbuf lies wholly past the
	// dropped bytes.
	if (sb->sb_sndptr != nullptr && sb->sb_sndptroff >= (uint32_t)len)
		sb->sb_sndptroff -= (uint32_t)len;
	else
		sb->sb_sndptr = nullptr;
	struct mbuf *m = sb->sb_mb;
	struct mbuf *next = m != nullptr ? m->m_nextpkt.get() : nullptr;
	while (len > 0) {
		if (m == nullptr) {
			if (next == nullptr)
				panic("sbdrop");
			m = next;
			next = m->m_nextpkt;
			continue;
		}
		if (m->m_len > len) {
			m->m_len -= len;
			m->m_data += len;
			sb->sb_cc -= (uint32_t)len;
			if (sb_is_ctl(m))
				sb->sb_ctl -= (uint32_t)len;
			break;
		}
		len -= m->m_len;
		sbfree(sb, m);
		m = m_free(m);
	}
	while (m != nullptr && m->m_len == 0) {
		sbfree(sb, m);
		m = m_free(m);
	}
	if (m != nullptr) {
		sb->sb_mb = m;
		m->m_nextpkt = next;
	} else {
		sb->sb_mb = next;
	}
	m = sb->sb_mb;
	if (m == nullptr) {
		sb->sb_mbtail = nullptr;
		sb->sb_lastrecord = nullptr;
	} else if (m->m_nextpkt == nullptr) {
		sb->sb_lastrecord = m;
	}
}

void sbdrop(struct sockbuf *sb, int len)
{
	SOCKBUF_LOCK(sb);
	sbdrop_locked(sb, len);
	SOCKBUF_UNLOCK(sb);
}

void sbdroprecord_locked(struct sockbuf *sb)
{
	SOCKBUF_LOCK_ASSERT(sb);
	sb->sb_sndptr = nullptr;
	struct mbuf *m = sb->sb_mb;
	if (m != nullptr) {
		sb->sb_mb = m->m_nextpkt;
		do {
			sbfree(sb, m);
			m = m_free(m);
		} while (m != nullptr);
	}
	if (sb->sb_mb == nullptr) {
		sb->sb_mbtail = nullptr;
		sb->sb_lastrecord = nullptr;
	}
}

void sbdroprecord(struct sockbuf *sb)
{
	SOCKBUF_LOCK(sb);
	sbdroprecord_locked(sb);
	SOCKBUF_UNLOCK(sb);
}

void sbflush_locked(struct sockbuf *sb)
{
	SOCKBUF_LOCK_ASSERT(sb);
	if (sb->sb_flags & SB_LOCK)
		panic("sbflush_internal: locked");
	while (sb->sb_mbcnt != 0) {
		// Empty mbufs are dropped one record at a time once the
		// bytes are gone.
		if (sb->sb_cc == 0 && (sb->sb_mb == nullptr || sb->sb_mb->m_len != 0))
			break;
		sbdrop_locked(sb, sb->sb_cc != 0 ? (int)sb->sb_cc : sb->sb_mb->m_len);
	}
	if (sb->sb_cc != 0 || sb->sb_mb != nullptr || sb->sb_mbcnt != 0)
		panic("sbflush_internal: cc %u || mb %p || mbcnt %u", sb->sb_cc, (void *)sb->sb_mb, sb->sb_mbcnt);
}

void sbflush(struct sockbuf *sb)
{
	SOCKBUF_LOCK(sb);
	sbflush_locked(sb);
	SOCKBUF_UNLOCK(sb);
}

struct mbuf *sbcreatecontrol(const void *p, int size, int type, int level)
{
	if (size < 0 || size > MCLBYTES)
		return nullptr;
	int total = ((size + 3) & ~3) + CMSG_HDRSZ;
	if (total > MCLBYTES)
		return nullptr;
	struct mbuf *m = total > MLEN ? m_getcl(M_NOWAIT, MT_CONTROL, 0) : m_get(M_NOWAIT, MT_CONTROL);
	if (m == nullptr)
		return nullptr;
	uint8_t *cp = mtod(m, uint8_t *);
	memset(cp, 0, (size_t)total);
	if (size > 0 && p != nullptr)
		memcpy(cp + CMSG_HDRSZ, p, (size_t)size);
	le32enc(cp, (uint32_t)(size + CMSG_HDRSZ));
	le32enc(cp + 4, (uint32_t)level);
	le32enc(cp + 8, (uint32_t)type);
	m->m_len = total;
	return m;
}

static inline int sb_sleep_pri(const struct sockbuf *sb)
{
	return (sb->sb_flags & SB_NOINTR) ? PSOCK : PSOCK | PCATCH;
}

int sb_lock(struct sockbuf *sb)
{
	SOCKBUF_LOCK_ASSERT(sb);
	while (sb->sb_flags & SB_LOCK) {
		sb->sb_flags |= SB_WANT;
		int error = msleep(&sb->sb_flags, &sb->sb_mtx, sb_sleep_pri(sb), "sblock", 0);
		if (error != 0)
			return error;
	}
	sb->sb_flags |= SB_LOCK;
	return 0;
}

int sblock(struct sockbuf *sb, int flags)
{
	SOCKBUF_LOCK_ASSERT(sb);
	if ((sb->sb_flags & SB_LOCK) && (flags & SBL_WAIT) == 0)
		return EWOULDBLOCK;
	return sb_lock(sb);
}

void sbunlock(struct sockbuf *sb)
{
	SOCKBUF_LOCK_ASSERT(sb);
	sb->sb_flags &= ~SB_LOCK;
	if (sb->sb_flags & SB_WANT) {
		sb->sb_flags &= ~SB_WANT;
		wakeup(&sb->sb_flags);
	}
}

int sbwait(struct sockbuf *sb)
{
	SOCKBUF_LOCK_ASSERT(sb);
	sb->sb_flags |= SB_WAIT;
	return msleep(&sb->sb_cc, &sb->sb_mtx, sb_sleep_pri(sb), "sbwait", sb->sb_timeo);
}

void sowakeup(struct socket *so, struct sockbuf *sb)
{
	SOCKBUF_LOCK_ASSERT(sb);
	selwakeuppri(&sb->sb_sel, PSOCK);
	sb->sb_flags &= ~SB_SEL;
	if (sb->sb_flags & SB_WAIT) {
		sb->sb_flags &= ~SB_WAIT;
		wakeup(&sb->sb_cc);
	}
	KNOTE_LOCKED(&sb->sb_sel.si_note, 0);
	uint16_t flags = sb->sb_flags;
	SOCKBUF_UNLOCK(sb);
	if ((so->so_state & SS_ASYNC) && so->so_sigio != nullptr)
		pgsigio(&so->so_sigio, SIGIO, 0);
	if ((flags & SB_UPCALL) && so->so_upcall != nullptr)
		so->so_upcall(so, so->so_upcallarg, M_NOWAIT);
	if ((flags & SB_AIO) && aio_swake != nullptr)
		aio_swake(so, sb);
}

void sorwakeup_locked(struct socket *so)
{
	if (sb_notify(&so->so_rcv))
		sowakeup(so, &so->so_rcv);
	else
		SOCKBUF_UNLOCK(&so->so_rcv);
}

void sowwakeup_locked(struct socket *so)
{
	if (sb_notify(&so->so_snd))
		sowakeup(so, &so->so_snd);
	else
		SOCKBUF_UNLOCK(&so->so_snd);
}

void sorwakeup(struct socket *so)
{
	SOCKBUF_LOCK(&so->so_rcv);
	sorwakeup_locked(so);
}

void sowwakeup(struct socket *so)
{
	SOCKBUF_LOCK(&so->so_snd);
	sowwakeup_locked(so);
}

void socantsendmore_locked(struct socket *so)
{
	SOCKBUF_LOCK_ASSERT(&so->so_snd);
	so->so_snd.sb_state |= SS_CANTSENDMORE;
	sowwakeup_locked(so);
}

void socantsendmore(struct socket *so)
{
	SOCKBUF_LOCK(&so->so_snd);
	socantsendmore_locked(so);
}

void socantrcvmore_locked(struct socket *so)
{
	SOCKBUF_LOCK_ASSERT(&so->so_rcv);
	so->so_rcv.sb_state |= SS_CANTRCVMORE;
	sorwakeup_locked(so);
}

void socantrcvmore(struct socket *so)
{
	SOCKBUF_LOCK(&so->so_rcv);
	socantrcvmore_locked(so);
}

// The part of a buffer that sorflush moves out: sb_mb to the end.
static constexpr size_t SB_MOVE_OFF = offsetof(struct sockbuf, sb_mb);
static constexpr size_t SB_MOVE_LEN = sizeof(struct sockbuf) - SB_MOVE_OFF;

void sorflush(struct socket *so)
{
	struct sockbuf *sb = &so->so_rcv;
	struct protosw *pr = so->so_proto;
	struct sockbuf asb;

	SOCKBUF_LOCK(sb);
	sb->sb_flags |= SB_NOINTR;
	(void)sb_lock(sb);      // cannot be interrupted now
	socantrcvmore_locked(so);
	SOCKBUF_LOCK(sb);
	sbunlock(sb);
	bzero(&asb, sizeof(asb));
	memcpy((char *)&asb + SB_MOVE_OFF, (char *)sb + SB_MOVE_OFF, SB_MOVE_LEN);
	bzero((char *)sb + SB_MOVE_OFF, SB_MOVE_LEN);
	SOCKBUF_UNLOCK(sb);

	mtx_init(&asb.sb_mtx, "so_rcv", nullptr, MTX_DEF);
	if (pr != nullptr && (pr->pr_flags & PR_RIGHTS) && pr->pr_domain != nullptr &&
	    pr->pr_domain->dom_dispose != nullptr)
		pr->pr_domain->dom_dispose(asb.sb_mb);
	sbrelease(&asb, so);
	mtx_destroy(&asb.sb_mtx);
}

void sbtoxsockbuf(const struct sockbuf *sb, struct xsockbuf *xsb)
{
	xsb->sb_cc = sb->sb_cc;
	xsb->sb_hiwat = sb->sb_hiwat;
	xsb->sb_mbcnt = sb->sb_mbcnt;
	xsb->sb_mbmax = sb->sb_mbmax;
	xsb->sb_lowat = sb->sb_lowat;
	xsb->sb_timeo = sb->sb_timeo;
	xsb->sb_flags = sb->sb_flags;
	xsb->sb_pad = 0;
}

void xsockbuf_encode(const struct xsockbuf *xsb, uint8_t out[XSOCKBUF_SIZE])
{
	le32enc(out + 0, xsb->sb_cc);
	le32enc(out + 4, xsb->sb_hiwat);
	le32enc(out + 8, xsb->sb_mbcnt);
	le32enc(out + 12, xsb->sb_mbmax);
	le32enc(out + 16, (uint32_t)xsb->sb_lowat);
	le32enc(out + 20, (uint32_t)xsb->sb_timeo);
	le16enc(out + 24, xsb->sb_flags);

	out[26] = 0;
	out[27] = 0;
}
