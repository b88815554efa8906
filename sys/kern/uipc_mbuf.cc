// Mbuf chain operations: building, copying, splitting, trimming, joining and
// freeing chains, the release of external storage, and the pending-free
// debug queue that keeps freed mbufs poisoned for a while.
#include "machine/cpufunc.h"
#include "sys/backtrace.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/vm/uma.h"

// Keeps packet data in chains linked by m_next, where an mbuf holds its bytes internally or points
// into external storage that several mbufs may share. Copying and splitting share that storage
// through mb_dupcl, which raises a holder count; m_free and m_freem lead to mb_free_ext, which
// lowers it and releases the storage with the last holder. With pend_free on, m_free parks mbufs
// on a queue guarded by mbuf_debug_lock instead. Ownership on failure differs: m_prepend,
// m_pullup, m_copyup and m_unshare free the caller's chain, while m_split, m_defrag and m_collapse
// leave it with the caller.
int max_linkhdr;
// mb_gather pulls at least this many bytes per step when the source mbuf and the room allow, so
// one pullup can bring in later headers too.
int max_protohdr;
int max_hdr;
int max_datalen;
// Counts m_copyup failures: a bad size, a failed allocation or a chain that is too short.
uint32_t MSFail;

// The queue is linked through m_next with the oldest mbuf at head. Head and tail are both null
// when it is empty; whoever takes the last mbuf off must clear tail too, or the next free would
// link onto a released mbuf.
struct m_mbuf_debug m_mbuf_debug = { 0, 1, 12, 2000, 0, nullptr, nullptr };
struct mtx mbuf_debug_lock;

SYSCTL_DECL(_kern_ipc);
SYSCTL_INT(_kern_ipc, OID_AUTO, max_linkhdr, CTLFLAG_RD, &max_linkhdr, 0, "");
SYSCTL_INT(_kern_ipc, OID_AUTO, max_protohdr, CTLFLAG_RD, &max_protohdr, 0, "");
SYSCTL_INT(_kern_ipc, OID_AUTO, max_hdr, CTLFLAG_RD, &max_hdr, 0, "");
SYSCTL_INT(_kern_ipc, OID_AUTO, max_datalen, CTLFLAG_RD, &max_datalen, 0, "");

// Releasing.

// The zone the per-item counter of a kind of storage comes from.
static uma_zone_t mb_refcnt_zone(int32_t kind)
{
	switch (kind) {
	case EXT_CLUSTER:
	case EXT_PACKET:
		return zone_clust;
	case EXT_JUMBOP:
		return zone_jumbop;
	case EXT_JUMBO9:
		return zone_jumbo9;
	case EXT_JUMBO16:
		return zone_jumbo16;
	// Storage without a zone counter has to reach mb_dupcl with ref_cnt already set, as m_extadd
	// does.
	default:
		return nullptr;
	}
}

// Adds d to a storage's holder count; the count before. The counts change
// only on the board's one processor, so the step is made indivisible as the
// machine's atomics make theirs, by masking its interrupts around it (no
// window is looked at when the mask comes off: a free is no place for one).
// A locked instruction of the host's here waited, after a frame's copy, for
// the copy's stores to drain.
static inline uint32_t ext_ref_add(volatile uint32_t *rc, uint32_t d)
{
	// The old mask is saved and put back, so a call made with interrupts already masked leaves
	// them masked.
	uint32_t s = arm_cpsr;
	ARM_CPSR_BARRIER();
	arm_cpsr = s | I32_bit | F32_bit;
	ARM_CPSR_BARRIER();
	// Passing UINT32_MAX as d subtracts one, since unsigned addition wraps: a count of 2 becomes
	// 1, and 2 is returned.
	uint32_t old = *rc;
	*rc = old + d;
	ARM_CPSR_BARRIER();
	arm_cpsr = s;
	ARM_CPSR_BARRIER();
	return old;
}

// Makes n share m's external storage.
static void mb_dupcl(struct mbuf *n, struct mbuf *m)
{
	// The descriptor is copied whole, but m_data and m_len are left to the caller, which picks the
	// part of the storage n shows.
	n->m_ext = m->m_ext;
	n->m_flags |= M_EXT | (m->m_flags & M_RDONLY);
	volatile uint32_t *rc = m->m_ext.ref_cnt;
	// A null counter means one holder so far. Counting starts with the first share, directly at 2
	// for m and n. The pointer must be stored in m as well, or freeing m would release storage n
	// still uses.
	if (rc == nullptr) {
		uma_zone_t zone = mb_refcnt_zone(m->m_ext.ext_type);
		KASSERT(zone != nullptr, ("mb_dupcl: storage of kind %d without a counter", m->m_ext.ext_type));
		rc = uma_find_refcnt(zone, m->m_ext.ext_buf);
		*rc = 2;
		m->m_ext.ref_cnt = rc;
	} else {
		ext_ref_add(rc, 1);
	}
	n->m_ext.ref_cnt = rc;
}

// Drops m's hold on its storage and gives m itself back. Callers must read m_next beforehand,
// because m is gone on return.
void mb_free_ext(struct mbuf *m)
{
	volatile uint32_t *rc = m->m_ext.ref_cnt;

	// A previous count other than 1 means other holders remain, so just the mbuf is released. A
	// null counter stands for a sole holder.
	if (rc != nullptr && ext_ref_add(rc, UINT32_MAX) != 1) {
		uma_zfree(zone_mbuf, m);
		return;
	}
	switch (m->m_ext.ext_type) {
	case EXT_CLUSTER:
		uma_zfree(zone_clust, m->m_ext.ext_buf);
		m->m_ext.ext_buf = nullptr;
		break;
	// Mbuf and cluster go back to the packet zone as a pair, so this case returns early; falling
	// through to the zone_mbuf free would free m twice.
	case EXT_PACKET:
		uma_zfree(zone_pack, m);
		return;
	case EXT_JUMBOP:
		uma_zfree(zone_jumbop, m->m_ext.ext_buf);
		m->m_ext.ext_buf = nullptr;
		break;
	case EXT_JUMBO9:
		uma_zfree(zone_jumbo9, m->m_ext.ext_buf);
		m->m_ext.ext_buf = nullptr;
		break;
	case EXT_JUMBO16:
		uma_zfree(zone_jumbo16, m->m_ext.ext_buf);
		m->m_ext.ext_buf = nullptr;
		break;
	default:
		if (m->m_ext.ext_free != nullptr)
			m->m_ext.ext_free.get()(m->m_ext.ext_buf, m->m_ext.ext_args);
		// An EXT_EXTREF counter was supplied from outside through ref_cnt, so it is not freed
		// here; the other kinds got theirs from malloc in m_extadd.
		if (m->m_ext.ext_type != EXT_EXTREF) {
			free((void *)m->m_ext.ref_cnt.get(), M_MBUF);
			m->m_ext.ref_cnt = nullptr;
		}
		m->m_ext.ext_buf = nullptr;
		break;
	}
	uma_zfree(zone_mbuf, m);
}

static void mb_release(struct mbuf *m)
{
	if (m->m_flags & M_EXT)
		mb_free_ext(m);
	else
		uma_zfree(zone_mbuf, m);
}

// Ignores pend_free. The queue code relies on that: m_free would put the mbuf back on the queue
// and try to take mbuf_debug_lock again.
struct mbuf *m_free_no_debug(struct mbuf *m)
{
	struct mbuf *n = m->m_next;
	mb_release(m);
	return n;
}

// Frees one mbuf and returns its successor, read before the release because the memory may be
// reused right after it. m must not be null.
struct mbuf *m_free(struct mbuf *m)
{
	if (m_mbuf_debug.pend_free)
		return m_free_debug(m);
	struct mbuf *n = m->m_next;
	// Storage is released through ext_buf, so overwriting m_data loses nothing, and a late use of
	// the pointer stands out.
	m->m_data = (char *)M_DATA_POISON;
	mb_release(m);
	return n;
}

// Accepts null. The walk goes by m_free's result, since m cannot be read once it is freed.
void m_freem(struct mbuf *m)
{
	while (m != nullptr)
		m = m_free(m);
}

// The pending-free queue.

static constexpr int MB_FREE_RECORD = 12;

// Parks m at the tail and returns its old successor. MT_DEBUGFREE marks a queued mbuf, which is
// how a second free of it is caught. External storage stays held while the mbuf waits.
struct mbuf *m_free_debug(struct mbuf *m)
{
	mtx_lock(&mbuf_debug_lock);
	if (m->m_type == MT_DEBUGFREE)
		panic("freeing free mbuf");
	// The chain link is saved for the caller, since m_next now serves as the queue link.
	struct mbuf *next = m->m_next;
	m->m_next = nullptr;
	// The record must be taken before the type and data pointer are overwritten below. It fills
	// the mbuf's last 12 bytes: type at 0, depth at 2, data pointer at 4, trace pointer at 8. The
	// trace lies just under it at 4 bytes a frame, so a depth of 12 uses 48 bytes and the last 60
	// bytes of the mbuf are overwritten.
	if (m_mbuf_debug.info_enable) {
		uint32_t depth = m_mbuf_debug.trace_depth;
		uint8_t *rec = (uint8_t *)m + MSIZE - MB_FREE_RECORD;
		uint32_t *trace = (uint32_t *)(void *)(rec - 4 * depth);
		uint16_t type = (uint16_t)m->m_type, d16 = (uint16_t)depth;
		uint32_t data = (uint32_t)(uintptr_t)m->m_data.get();
		uint32_t tp = (uint32_t)(uintptr_t)trace;
		memcpy(rec, &type, 2);
		memcpy(rec + 2, &d16, 2);
		memcpy(rec + 4, &data, 4);
		memcpy(rec + 8, &tp, 4);
		get_stack_trace((int)depth, trace);
	}
	m->m_type = MT_DEBUGFREE;
	m->m_data = (char *)M_DATA_POISON;
	if (m_mbuf_debug.tail != nullptr)
		m_mbuf_debug.tail->m_next = m;
	else
		m_mbuf_debug.head = m;
	m_mbuf_debug.tail = m;
	// Below the limit the count grows; at the limit the oldest mbuf is released in exchange and
	// the count stays. With max_pending 0 the oldest is m itself, so it is released at once.
	if (m_mbuf_debug.num_pending < m_mbuf_debug.max_pending) {
		m_mbuf_debug.num_pending++;
	} else {
		struct mbuf *old = m_mbuf_debug.head;
		m_mbuf_debug.head = old->m_next;
		if (m_mbuf_debug.head == nullptr)
			m_mbuf_debug.tail = nullptr;
		m_free_no_debug(old);
	}
	mtx_unlock(&mbuf_debug_lock);
	return next;
}

// Frees queued mbufs, oldest first, until at most keep remain; lock held.
static void mb_debug_drain(uint32_t keep)
{
	// Testing head as well ends the loop if the count is higher than the list is long.
	while (m_mbuf_debug.num_pending > keep && m_mbuf_debug.head != nullptr) {
		struct mbuf *old = m_mbuf_debug.head;
		m_mbuf_debug.head = old->m_next;
		if (m_mbuf_debug.head == nullptr)
			m_mbuf_debug.tail = nullptr;
		m_free_no_debug(old);
		m_mbuf_debug.num_pending--;
	}
}

// Switching off empties the queue, because m_free then stops queuing and no later free would push
// the parked mbufs out.
void mbuf_debug_set_pend_free(uint32_t on)
{
	mtx_lock(&mbuf_debug_lock);
	m_mbuf_debug.pend_free = on != 0 ? 1 : 0;
	if (!m_mbuf_debug.pend_free) {
		mb_debug_drain(0);
		// A count left over means the list ran out first; it is logged and reset so the next use
		// of the queue starts from zero.
		if (m_mbuf_debug.num_pending != 0) {
			log(LOG_ERR, "num pending(%d) != 0\n", (int)m_mbuf_debug.num_pending);
			m_mbuf_debug.num_pending = 0;
		}
		m_mbuf_debug.head = nullptr;
		m_mbuf_debug.tail = nullptr;
	}
	mtx_unlock(&mbuf_debug_lock);
}

// Lowering the limit has to drain here, since m_free_debug swaps one for one at the limit and
// would not shrink the queue. Going from 2000 pending to a limit of 500 releases the 1500 oldest.
void mbuf_debug_set_max_pending(uint32_t max)
{
	mtx_lock(&mbuf_debug_lock);
	m_mbuf_debug.max_pending = max;
	mb_debug_drain(max);
	mtx_unlock(&mbuf_debug_lock);
}

// Depth is bounded because the trace is stored inside the freed mbuf, 4 bytes a frame. A refused
// depth leaves the old setting in place.
int mbuf_debug_set_trace_depth(uint32_t depth)
{
	if (depth > MBUF_DEBUG_MAX_TRACE) {
		log(LOG_ERR, "MAX allowed trace depth %d\n", (int)MBUF_DEBUG_MAX_TRACE);
		return EPERM;
	}
	mtx_lock(&mbuf_debug_lock);
	m_mbuf_debug.trace_depth = depth;
	mtx_unlock(&mbuf_debug_lock);
	return 0;
}

// Works on a local copy, so a write goes through the setter with its lock and drain. A null newptr
// marks a plain read, which ends after the value is copied out.
static int m_sysctl_mbufdbg_pend_free(SYSCTL_HANDLER_ARGS)
{
	int v = (int)m_mbuf_debug.pend_free;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	mbuf_debug_set_pend_free((uint32_t)v);
	return 0;
}

static int m_sysctl_mbufdbg_max_pending(SYSCTL_HANDLER_ARGS)
{
	int v = (int)m_mbuf_debug.max_pending;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	mbuf_debug_set_max_pending((uint32_t)v);
	return 0;
}

static int m_sysctl_mbufdbg_trace_depth(SYSCTL_HANDLER_ARGS)
{
	int v = (int)m_mbuf_debug.trace_depth;
	int error = sysctl_handle_int(oidp, &v, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	// Passing the setter's result on lets the writer see that a depth was refused.
	return mbuf_debug_set_trace_depth((uint32_t)v);
}

SYSCTL_NODE(_kern_ipc, OID_AUTO, mbufdbg, CTLFLAG_RW, nullptr, "Mbuf Debug");
SYSCTL_PROC(_kern_ipc_mbufdbg, OID_AUTO, pend_free, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0,
    m_sysctl_mbufdbg_pend_free, "IU", "enable mbuf pending free");
SYSCTL_PROC(_kern_ipc_mbufdbg, OID_AUTO, max_pending, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0,
    m_sysctl_mbufdbg_max_pending, "IU", "MAX Mbuf pending free");
SYSCTL_PROC(_kern_ipc_mbufdbg, OID_AUTO, trace_depth, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0,
    m_sysctl_mbufdbg_trace_depth, "IU", "Stack trace depth");
SYSCTL_UINT(_kern_ipc_mbufdbg, OID_AUTO, info_enable, CTLFLAG_RW, &m_mbuf_debug.info_enable, 0,
    "Collect debug info");
SYSCTL_UINT(_kern_ipc_mbufdbg, OID_AUTO, num_pending, CTLFLAG_RD, &m_mbuf_debug.num_pending, 0,
    "Num mbufs pending free");

// Inspecting.

int m_length(struct mbuf *m, struct mbuf **last)
{
	int len = 0;
	// Stays null for an empty chain, so *last becomes null and the length is 0.
	struct mbuf *mlast = nullptr;
	for (; m != nullptr; m = m->m_next) {
		len += m->m_len;
		mlast = m;
	}
	if (last != nullptr)
		*last = mlast;
	return len;
}

// Takes the m_len values as the truth and rewrites the header from them; m must carry a packet
// header.
int m_fixhdr(struct mbuf *m)
{
	int len = m_length(m, nullptr);
	m->m_pkthdr.len = len;
	return len;
}

// Finds the mbuf holding byte loc and its offset there. The position just past the end is accepted
// too: with mbufs of 100 and 50 bytes, loc 120 gives the second at 20, loc 150 the second at 50,
// and loc 151 null.
struct mbuf *m_getptr(struct mbuf *m, int loc, int *off)
{
	if (loc < 0)
		return nullptr;
	while (m != nullptr) {
		if (m->m_len > loc) {
			*off = loc;
			return m;
		}
		loc -= m->m_len;
		if (m->m_next == nullptr) {
			if (loc == 0) {
				*off = m->m_len;
				return m;
			}
			return nullptr;
		}
		m = m->m_next;
	}
	return nullptr;
}

// Sets the data pointer so that len bytes end near the end of the storage, leaving the front free
// for prepending. With 196 bytes of storage and len 50, 146 rounds down to 144. Stored bytes are
// not moved, so use it on an empty mbuf; a len out of range changes nothing.
void m_align(struct mbuf *m, int len)
{
	int size = m_storage_size(m);
	if (len < 0 || len > size)
		return;
	m->m_data = m_storage(m) + ((size - len) & ~3);
}

// The first loop finds the mbuf holding off, and off then applies to the first piece alone. With
// mbufs of 100 and 50 bytes, off 90 and len 30 take 10 bytes from the first and 20 from the
// second.
void m_copydata(const struct mbuf *m, int off, int len, void *vp)
{
	char *cp = (char *)vp;

	KASSERT(off >= 0, ("m_copydata, negative off %d", off));
	KASSERT(len >= 0, ("m_copydata, negative len %d", len));
	while (off > 0) {
		KASSERT(m != nullptr, ("m_copydata, offset > size of mbuf chain"));
		if (off < m->m_len)
			break;
		off -= m->m_len;
		m = m->m_next;
	}
	while (len > 0) {
		KASSERT(m != nullptr, ("m_copydata, length > size of mbuf chain"));
		int count = imin(m->m_len - off, len);
		bcopy(m->m_data + off, cp, (size_t)count);
		len -= count;
		cp += count;
		off = 0;
		m = m->m_next;
	}
}

// Returns 1 where m_copydata asserts. The buffer may be partly filled by then, as the end of the
// chain is met while copying.
int m_copydata_nopanic(const struct mbuf *m, int off, int len, void *vp)
{
	char *cp = (char *)vp;

	if (off < 0 || len < 0)
		return 1;
	while (off > 0) {
		if (m == nullptr)
			return 1;
		if (off < m->m_len)
			break;
		off -= m->m_len;
		m = m->m_next;
	}
	while (len > 0) {
		if (m == nullptr)
			return 1;
		int count = imin(m->m_len - off, len);
		bcopy(m->m_data + off, cp, (size_t)count);
		len -= count;
		cp += count;
		off = 0;
		m = m->m_next;
	}
	return 0;
}

// Hands f the range piece by piece without copying. A nonzero result stops the walk and is
// returned, with earlier pieces already processed. An empty mbuf inside the range gives a call
// with count 0.
int m_apply(struct mbuf *m, int off, int len, int (*f)(void *, void *, u_int), void *arg)
{
	KASSERT(off >= 0, ("m_apply, negative off %d", off));
	KASSERT(len >= 0, ("m_apply, negative len %d", len));
	while (off > 0) {
		KASSERT(m != nullptr, ("m_apply, offset > size of mbuf chain"));
		if (off < m->m_len)
			break;
		off -= m->m_len;
		m = m->m_next;
	}
	while (len > 0) {
		KASSERT(m != nullptr, ("m_apply, length > size of mbuf chain"));
		int count = imin(m->m_len - off, len);
		int rval = f(arg, m->m_data + off, (u_int)count);
		if (rval != 0)
			return rval;
		len -= count;
		off = 0;
		m = m->m_next;
	}
	return 0;
}

// Packet headers.

void m_move_pkthdr(struct mbuf *to, struct mbuf *from)
{
	if (to->m_flags & M_PKTHDR)
		m_tag_delete_chain(to, nullptr);
	// The destination keeps its own storage, hence its own M_EXT bit. Without external storage its
	// data pointer is reset to m_pktdat, behind the header, so it must be empty and any offset
	// must be applied after this call.
	to->m_flags = (to->m_flags & M_EXT) | (from->m_flags & M_COPYFLAGS);
	if (!(to->m_flags & M_EXT))
		to->m_data = to->m_pktdat;
	to->m_pkthdr = from->m_pkthdr;
	// The tags change owner; leaving the pointer behind would let two mbufs free the same list.
	from->m_pkthdr.tags = nullptr;
	from->m_flags &= ~M_PKTHDR;
}

// Unlike m_move_pkthdr, the source keeps its header and the destination gets its own copies of the
// tags. Callers here take 0 as failure and still have to free the destination.
int m_dup_pkthdr(struct mbuf *to, struct mbuf *from, int how)
{
	// Tags the destination held would be lost under the copy.
	if (to->m_flags & M_PKTHDR)
		m_tag_delete_chain(to, nullptr);
	to->m_flags = (to->m_flags & M_EXT) | (from->m_flags & M_COPYFLAGS);
	if (!(to->m_flags & M_EXT))
		to->m_data = to->m_pktdat;
	to->m_pkthdr = from->m_pkthdr;
	// The list still belongs to the source, so the copy must not start out pointing at it.
	to->m_pkthdr.tags = nullptr;
	return m_tag_copy_chain(to, from, how);
}

// Attaches a caller's buffer with a holder count of 1. Nothing is returned: without a counter the
// function leaves before setting M_EXT, so the flag tells the caller the outcome. For EXT_EXTREF,
// ref_cnt must point at the caller's counter beforehand.
void m_extadd(struct mbuf *m, char *buf, u_int size, m_ext_free_t *freef, void *args, int flags, int type)
{
	volatile uint32_t *rc;

	if (type == EXT_EXTREF)
		rc = m->m_ext.ref_cnt;
	else
		rc = (volatile uint32_t *)malloc(sizeof(uint32_t), M_MBUF, M_NOWAIT);
	if (rc == nullptr) {
		m->m_ext.ref_cnt = nullptr;
		return;
	}
	*rc = 1;
	m->m_flags |= M_EXT | (uint32_t)flags;
	m->m_ext.ext_buf = buf;
	m->m_data = buf;
	m->m_ext.ext_size = size;
	m->m_ext.ext_free = freef;
	m->m_ext.ext_args = args;
	m->m_ext.ext_type = type;
	m->m_ext.ref_cnt = rc;
}

// Building and growing.

// Data of len bytes at the end of a 196-byte area, on a 4-byte boundary.
static void mb_place_at_end(struct mbuf *m, int len)
{
	// For len 14, 196 - 14 = 182 rounds down to 180, and the bytes in front stay free for further
	// prepending.
	m->m_data = m_storage(m) + ((MHLEN - len) & ~3);
}

// Adds a front mbuf with room for len bytes, which the caller fills. The packet header moves to
// it, but its length is not raised by len. After a null result the old chain is gone.
struct mbuf *m_prepend(struct mbuf *m, int len, int how)
{
	struct mbuf *mn;

	if (m->m_flags & M_PKTHDR)
		mn = m_gethdr(how, m->m_type);
	else
		mn = m_get(how, m->m_type);
	if (mn == nullptr) {
		m_freem(m);
		return nullptr;
	}
	if (m->m_flags & M_PKTHDR)
		m_move_pkthdr(mn, m);
	// Linked before the size check so that one m_freem covers both the new mbuf and the chain.
	mn->m_next = m;
	m = mn;
	// More than the new mbuf holds would run past its end.
	if (len < 0 || len > m_storage_size(m)) {
		m_freem(m);
		return nullptr;
	}
	// A len above MHLEN, possible without a packet header, would give a negative offset, so the
	// data pointer is then left alone.
	if (len < MHLEN)
		mb_place_at_end(m, len);
	m->m_len = len;
	return m;
}

// Fills the last mbuf's trailing space, then adds new mbufs. Returns 1 if everything was stored, 0
// if an allocation failed; what was stored until then stays.
int m_append(struct mbuf *m0, int len, const void *vp)
{
	const char *cp = (const char *)vp;
	struct mbuf *m, *n;
	int remainder = len;

	for (m = m0; m->m_next != nullptr; m = m->m_next)
		;
	int space = m_trailingspace(m);
	if (space > 0) {
		if (space > remainder)
			space = remainder;
		bcopy(cp, m->m_data + m->m_len, (size_t)space);
		m->m_len += space;
		cp += space;
		remainder -= space;
	}
	while (remainder > 0) {
		n = m_get(M_NOWAIT, m->m_type);
		if (n == nullptr)
			break;
		n->m_len = imin(MLEN, remainder);
		bcopy(cp, n->m_data, (size_t)n->m_len);
		cp += n->m_len;
		remainder -= n->m_len;
		m->m_next = n;
		m = n;
	}
	// The header grows just by the bytes stored: 500 bytes with 100 left over add 400.
	if (m0->m_flags & M_PKTHDR)
		m0->m_pkthdr.len += len - remainder;
	return remainder == 0;
}

// Overwrites the chain from off on and extends it as needed. Nothing reports a failed allocation;
// the write simply ends early.
void m_copyback(struct mbuf *m0, int off, int len, const void *vp)
{
	const char *cp = (const char *)vp;
	struct mbuf *m = m0, *n;
	int mlen, totlen = 0;

	if (m0 == nullptr)
		return;
	while (off > (mlen = m->m_len)) {
		off -= mlen;
		totlen += mlen;
		if (m->m_next == nullptr) {
			n = m_get(M_NOWAIT, m->m_type);
			if (n == nullptr)
				goto out;
			// The gap between the old end and off must read as zeros. For a 100-byte chain, off
			// 150 and len 20, off becomes 50 and the new mbuf gets min(MLEN, 70) bytes, covering
			// gap and data.
			bzero(n->m_data, MLEN);
			n->m_len = imin(MLEN, len + off);
			m->m_next = n;
		}
		m = m->m_next;
	}
	while (len > 0) {
		mlen = imin(m->m_len - off, len);
		bcopy(cp, m->m_data + off, (size_t)mlen);
		cp += mlen;
		len -= mlen;
		// totlen measures from the start of the chain, so the bytes skipped in front of the copy
		// count too.
		mlen += off;
		off = 0;
		totlen += mlen;
		if (len == 0)
			break;
		if (m->m_next == nullptr) {
			n = m_get(M_NOWAIT, m->m_type);
			if (n == nullptr)
				break;
			n->m_len = imin(MLEN, len);
			m->m_next = n;
		}
		m = m->m_next;
	}
out:
	// The header length is raised if the write went past it, and not lowered by a write that ended
	// inside.
	if ((m0->m_flags & M_PKTHDR) && m0->m_pkthdr.len < totlen)
		m0->m_pkthdr.len = totlen;
}

// Allocates empty mbufs for len bytes and returns the first new one, not m. A len of 0 also
// returns null, without any allocation having failed.
struct mbuf *m_getm(struct mbuf *m, int len, int how, int type)
{
	struct mbuf *top = nullptr, *last = nullptr, *mb;
	int num = len / MCLBYTES, rem = len % MCLBYTES;

	// If MCLBYTES is 2048, a len of 5000 gives num 2 and rem 904, so three mbufs.
	for (int i = 0; i < num + (rem > 0 ? 1 : 0); i++) {
		if (i < num || rem > MINCLSIZE)
			mb = m_getcl(how, type, 0);
		else
			mb = m_get(how, type);
		if (mb == nullptr) {
			m_freem(top);
			return nullptr;
		}
		mb->m_len = 0;
		if (last != nullptr)
			last->m_next = mb;
		else
			top = mb;
		last = mb;
	}
	// Joined once every allocation has worked, so a failure leaves m as it was.
	if (m != nullptr && top != nullptr) {
		struct mbuf *mlast;
		m_length(m, &mlast);
		mlast->m_next = top;
	}
	return top;
}

// Copying.

struct mbuf *m_copym(struct mbuf *m, int off0, int len, int how)
{
	// External storage is shared with the source rather than copied, so writing to it through the
	// result would change both chains.
	struct mbuf *n, *top = nullptr, *last = nullptr;
	int off = off0;
	bool copyhdr = false;

	KASSERT(off >= 0, ("m_copym, negative off %d", off));
	KASSERT(len >= 0, ("m_copym, negative len %d", len));
	if (off == 0 && (m->m_flags & M_PKTHDR))
		copyhdr = true;
	while (off > 0) {
		KASSERT(m != nullptr, ("m_copym, offset > size of mbuf chain"));
		if (off < m->m_len)
			break;
		off -= m->m_len;
		m = m->m_next;
	}
	while (len > 0) {
		if (m == nullptr) {
			KASSERT(len == M_COPYALL, ("m_copym, length > size of mbuf chain"));
			break;
		}
		n = copyhdr ? m_gethdr(how, m->m_type) : m_get(how, m->m_type);
		if (n == nullptr)
			goto nospace;
		if (last != nullptr)
			last->m_next = n;
		else
			top = n;
		last = n;
		if (copyhdr) {
			if (!m_dup_pkthdr(n, m, how))
				goto nospace;
			// The header is copied just for off0 0, so its length already fits a full copy; a
			// partial copy gets its own.
			if (len == M_COPYALL)
				n->m_pkthdr.len -= off0;
			else
				n->m_pkthdr.len = len;
			copyhdr = false;
		}
		n->m_len = imin(len, m->m_len - off);
		if (m->m_flags & M_EXT) {
			n->m_data = m->m_data + off;
			mb_dupcl(n, m);
		} else {
			bcopy(m->m_data + off, n->m_data, (size_t)n->m_len);
		}
		// M_COPYALL is kept as a marker instead of being counted down, so that loop ends with the
		// chain.
		if (len != M_COPYALL)
			len -= n->m_len;
		off = 0;
		m = m->m_next;
	}
	// A len of 0 allocates nothing and is counted here as well.
	if (top == nullptr)
		mbstat.m_mcfail++;
	return top;
nospace:
	m_freem(top);
	mbstat.m_mcfail++;
	return nullptr;
}

struct mbuf *m_copypacket(struct mbuf *m, int how)
{
	struct mbuf *top, *n, *o;

	if (!(m->m_flags & M_PKTHDR))
		return m_copym(m, 0, M_COPYALL, how);
	// A plain mbuf will do, as m_dup_pkthdr sets the header flags and data pointer.
	n = m_get(how, m->m_type);
	top = n;
	if (n == nullptr)
		goto nospace;
	if (!m_dup_pkthdr(n, m, how))
		goto nospace;
	n->m_len = m->m_len;
	if (m->m_flags & M_EXT) {
		n->m_data = m->m_data;
		mb_dupcl(n, m);
	} else {
		// Keeping the offset inside the internal area gives the copy the same leading space as the
		// source.
		n->m_data = n->m_pktdat + (m->m_data - m->m_pktdat);
		bcopy(m->m_data, n->m_data, (size_t)n->m_len);
	}
	m = m->m_next;
	while (m != nullptr) {
		o = m_get(how, m->m_type);
		if (o == nullptr)
			goto nospace;
		n->m_next = o;
		n = o;
		n->m_len = m->m_len;
		if (m->m_flags & M_EXT) {
			n->m_data = m->m_data;
			mb_dupcl(n, m);
		} else {
			bcopy(m->m_data, n->m_data, (size_t)n->m_len);
		}
		m = m->m_next;
	}
	return top;
nospace:
	m_freem(top);
	mbstat.m_mcfail++;
	return nullptr;
}

// Copies the bytes themselves, so the result shares no storage with m. Data is packed into new
// mbufs regardless of how the source was divided.
struct mbuf *m_dup(struct mbuf *m, int how)
{
	struct mbuf *top = nullptr, *last = nullptr, *n;
	bool pkthdr = (m->m_flags & M_PKTHDR) != 0;
	int remain = pkthdr ? m->m_pkthdr.len : m_length(m, nullptr);
	int moff = 0;

	// The test of top makes an empty packet still yield one mbuf.
	while (remain > 0 || top == nullptr) {
		int nsize;
		if (remain >= MINCLSIZE) {
			n = m_getcl(how, m->m_type, 0);
			nsize = MCLBYTES;
		} else {
			n = m_get(how, m->m_type);
			nsize = MLEN;
		}
		if (n == nullptr)
			goto nospace;
		if (last != nullptr)
			last->m_next = n;
		else
			top = n;
		last = n;
		if (n == top && pkthdr) {
			if (!m_dup_pkthdr(n, m, how))
				goto nospace;
			// The header takes part of the internal area, so the room shrinks from MLEN to MHLEN;
			// a cluster keeps its full size.
			if (!(n->m_flags & M_EXT))
				nsize = MHLEN;
		}
		n->m_len = 0;
		while (n->m_len < nsize && m != nullptr && remain > 0) {
			int chunk = imin(imin(m->m_len - moff, nsize - n->m_len), remain);
			bcopy(m->m_data + moff, n->m_data + n->m_len, (size_t)chunk);
			moff += chunk;
			n->m_len += chunk;
			remain -= chunk;
			if (moff == m->m_len) {
				m = m->m_next;
				moff = 0;
			}
		}
		// A header longer than the chain would never finish.
		if (remain > 0 && m == nullptr)
			goto nospace;
	}
	return top;
nospace:
	m_freem(top);
	mbstat.m_mcfail++;
	return nullptr;
}

// Copies the packet into larger pieces and frees m0 on success. On null m0 is still the caller's;
// without a packet header it is returned as it is.
struct mbuf *m_defrag(struct mbuf *m0, int how)
{
	struct mbuf *m_new = nullptr, *m_final = nullptr;
	int progress = 0, length;

	if (!(m0->m_flags & M_PKTHDR))
		return m0;
	// The header length drives the sizes and the loop below, so it is first made to match the
	// chain; too large a value would run m_copydata past the end.
	m_fixhdr(m0);
	if (m0->m_pkthdr.len >= MINCLSIZE)
		m_final = m_getcl(how, MT_DATA, M_PKTHDR);
	else
		m_final = m_gethdr(how, MT_DATA);
	if (m_final == nullptr)
		goto nospace;
	if (m_dup_pkthdr(m_final, m0, how) == 0)
		goto nospace;
	m_new = m_final;
	while (progress < m0->m_pkthdr.len) {
		length = imin(m0->m_pkthdr.len - progress, MCLBYTES);
		if (m_new == nullptr) {
			if (length > MLEN)
				m_new = m_getcl(how, MT_DATA, 0);
			else
				m_new = m_get(how, MT_DATA);
			if (m_new == nullptr)
				goto nospace;
		}
		m_copydata(m0, progress, length, m_new->m_data);
		progress += length;
		m_new->m_len = length;
		if (m_new != m_final)
			m_cat(m_final, m_new);
		// m_cat may have copied the piece and freed it, so the pointer is dropped.
		m_new = nullptr;
	}
	m_freem(m0);
	return m_final;
nospace:
	m_freem(m_final);
	return nullptr;
}

static int mb_count_frags(struct mbuf *m)
{
	int n = 0;
	for (; m != nullptr; m = m->m_next)
		n++;
	return n;
}

// Packs the chain in place down to maxfrags mbufs. Null means that could not be reached or an
// allocation failed; the chain is then still valid, perhaps partly packed, and still the caller's.
struct mbuf *m_collapse(struct mbuf *m0, int how, int maxfrags)
{
	struct mbuf *m, *n, *n2, *prev;
	int curfrags = mb_count_frags(m0);

	if (curfrags <= maxfrags)
		return m0;
	for (;;) {
		// Pass 1: pack each successor into the trailing space before it.
		m = m0;
		while ((n = m->m_next) != nullptr) {
			// Just the receiving mbuf has to be writable. m stays where it is after a merge, so
			// the next successor can join it too.
			if (!(m->m_flags & M_RDONLY) && n->m_len < m_trailingspace(m)) {
				bcopy(n->m_data, m->m_data + m->m_len, (size_t)n->m_len);
				m->m_len += n->m_len;
				m->m_next = n->m_next;
				n->m_next = nullptr;
				m_free(n);
				if (--curfrags <= maxfrags)
					return m0;
			} else {
				m = n;
			}
		}
		// Pass 2: join the first small enough pair into one cluster.
		prev = m0;
		for (;;) {
			// The search starts at the second mbuf, so m0 and any packet header in it are not
			// replaced.
			n = prev->m_next;
			if (n == nullptr)
				return nullptr;
			n2 = n->m_next;
			if (n2 != nullptr && n->m_len + n2->m_len < MCLBYTES)
				break;
			prev = n;
		}
		m = m_getcl(how, MT_DATA, 0);
		if (m == nullptr)
			return nullptr;
		bcopy(n->m_data, m->m_data, (size_t)n->m_len);
		bcopy(n2->m_data, m->m_data + n->m_len, (size_t)n2->m_len);
		m->m_len = n->m_len + n2->m_len;
		// The pair becomes one mbuf, which takes one off the count, and room left in the cluster
		// can be filled by the next pass 1.
		m->m_next = n2->m_next;
		prev->m_next = m;
		n->m_next = nullptr;
		n2->m_next = nullptr;
		m_free(n);
		m_free(n2);
		if (--curfrags <= maxfrags)
			return m0;
	}
}

struct mbuf *m_unshare(struct mbuf *m0, int how)
{
	struct mbuf *m, *mprev = nullptr, *n, *mfirst, *mlast;

	// mprev is the last mbuf already settled. After a merge it stays put and its new successor
	// comes next, which is why the loop steps from it.
	for (m = m0; m != nullptr; m = mprev->m_next) {
		// Internal data stays unless it fits after a cluster before it.
		if (!(m->m_flags & M_EXT)) {
			if (mprev != nullptr && (mprev->m_flags & M_EXT) && m->m_len <= m_trailingspace(mprev)) {
				bcopy(m->m_data, mprev->m_data + mprev->m_len, (size_t)m->m_len);
				mprev->m_len += m->m_len;
				mprev->m_next = m->m_next;
				m->m_next = nullptr;
				m_free(m);
			} else {
				mprev = m;
			}
			continue;
		}
		if (m_writable(m)) {
			mprev = m;
			continue;
		}
		// A cluster in mprev has already passed this loop, so it is writable and can absorb this
		// piece without a new allocation.
		if (mprev != nullptr && (mprev->m_flags & M_EXT) && m->m_len <= m_trailingspace(mprev)) {
			bcopy(m->m_data, mprev->m_data + mprev->m_len, (size_t)m->m_len);
			mprev->m_len += m->m_len;
			mprev->m_next = m->m_next;
			m->m_next = nullptr;
			m_free(m);
			continue;
		}
		// The copies keep the mbuf's flags but not its storage's.
		int flags = (int)(m->m_flags & ~(M_EXT | M_RDONLY | M_PKTHDR));
		if (m->m_flags & M_PKTHDR) {
			n = m_gethdr(how, m->m_type);
			if (n == nullptr) {
				m_freem(m0);
				return nullptr;
			}
			// m gives up its header and tags here, so freeing it later does not touch them.
			m_move_pkthdr(n, m);
			m_clget(n, how);
			if (!(n->m_flags & M_EXT)) {
				m_free(n);
				m_freem(m0);
				return nullptr;
			}
		} else {
			n = m_getcl(how, m->m_type, flags);
			if (n == nullptr) {
				m_freem(m0);
				return nullptr;
			}
		}
		mfirst = n;
		mlast = nullptr;
		int len = m->m_len, off = 0;
		// Data larger than a cluster is spread over several: with 2048-byte clusters, 5000 bytes
		// become 2048, 2048 and 904.
		for (;;) {
			int cc = imin(len, MCLBYTES);
			bcopy(m->m_data + off, n->m_data, (size_t)cc);
			n->m_len = cc;
			if (mlast != nullptr)
				mlast->m_next = n;
			mlast = n;
			len -= cc;
			if (len <= 0)
				break;
			off += cc;
			n = m_getcl(how, m->m_type, flags);
			if (n == nullptr) {
				m_freem(mfirst);
				m_freem(m0);
				return nullptr;
			}
		}
		// The old mbuf is cut out once its copies are complete. Until then it stays in m0, so the
		// failure paths can free both chains without overlap.
		mlast->m_next = m->m_next;
		if (mprev == nullptr)
			m0 = mfirst;
		else
			mprev->m_next = mfirst;
		m->m_next = nullptr;
		m_free(m);
		mprev = mlast;
	}
	return m0;
}

// Small pieces of n are copied into m's last mbuf and freed, so n must not be used afterwards.
// Packet header lengths are left to the caller.
void m_cat(struct mbuf *m, struct mbuf *n)
{
	while (m->m_next != nullptr)
		m = m->m_next;
	while (n != nullptr) {
		// External storage is not written to, as others may share it. Once one mbuf is linked, the
		// rest of n follows it.
		if ((m->m_flags & M_EXT) || m->m_data + m->m_len + n->m_len >= (char *)m + MSIZE) {
			m->m_next = n;
			return;
		}
		bcopy(n->m_data, m->m_data + m->m_len, (size_t)n->m_len);
		m->m_len += n->m_len;
		n = m_free(n);
	}
}

// Cutting and aligning.

void m_adj(struct mbuf *mp, int req_len)
{
	// A positive req_len trims the front, a negative one the end. Mbufs emptied at the front stay
	// linked with length 0, so mp remains valid and keeps its header.
	struct mbuf *m = mp;
	int len = req_len;

	if (m == nullptr)
		return;
	if (len >= 0) {
		while (m != nullptr && len > 0) {
			if (m->m_len <= len) {
				len -= m->m_len;
				m->m_len = 0;
				m = m->m_next;
			} else {
				m->m_len -= len;
				m->m_data += len;
				len = 0;
			}
		}
		// What is left in len was not there to remove, so it is not taken off the header.
		if (mp->m_flags & M_PKTHDR)
			mp->m_pkthdr.len -= req_len - len;
		return;
	}
	len = -len;
	int count = 0;
	for (;;) {
		count += m->m_len;
		if (m->m_next == nullptr)
			break;
		m = m->m_next;
	}
	if (m->m_len >= len) {
		m->m_len -= len;
		if (mp->m_flags & M_PKTHDR)
			mp->m_pkthdr.len -= len;
		return;
	}
	// count becomes the length to keep. Trimming 60 from mbufs of 100, 50 and 30 gives 180 - 60 =
	// 120: the first stays, the second is cut to 20 and the third is freed.
	count -= len;
	if (count < 0)
		count = 0;
	if (mp->m_flags & M_PKTHDR)
		mp->m_pkthdr.len = count;
	for (m = mp; m != nullptr; m = m->m_next) {
		if (m->m_len >= count) {
			m->m_len = count;
			if (m->m_next != nullptr) {
				m_freem(m->m_next);
				m->m_next = nullptr;
			}
			break;
		}
		count -= m->m_len;
	}
}

// m0 keeps the first len0 bytes and the rest is returned. Null stands for a failed allocation or a
// len0 past the end, with m0 unchanged, but also for a cut at the very end of a chain without a
// packet header.
struct mbuf *m_split(struct mbuf *m0, int len0, int how)
{
	struct mbuf *m, *n;
	int len = len0, remain;

	// A cut on a boundary stays with the earlier mbuf: for 100 and 50 bytes cut at 100, m is the
	// first and remain is 0.
	for (m = m0; m != nullptr && len > m->m_len; m = m->m_next)
		len -= m->m_len;
	if (m == nullptr)
		return nullptr;
	remain = m->m_len - len;
	if (m0->m_flags & M_PKTHDR) {
		n = m_gethdr(how, m0->m_type);
		if (n == nullptr)
			return nullptr;
		n->m_pkthdr.rcvidx = m0->m_pkthdr.rcvidx;
		n->m_pkthdr.len = m0->m_pkthdr.len - len0;
		if (!(m->m_flags & M_EXT)) {
			if (remain > MHLEN) {
				// The rest goes into a chain behind an empty header;
				// the source is only changed once that worked.
				n->m_data = n->m_pktdat + MHLEN;
				// m holds more than MHLEN bytes internally, so it has no packet header and the
				// inner call takes the plain branch.
				n->m_next = m_split(m, len, how);
				if (n->m_next == nullptr) {
					m_free(n);
					return nullptr;
				}
				n->m_len = 0;
				m0->m_pkthdr.len = len0;
				return n;
			}
			mb_place_at_end(n, remain);
		}
		m0->m_pkthdr.len = len0;
	} else if (remain == 0) {
		n = m->m_next;
		m->m_next = nullptr;
		return n;
	} else {
		n = m_get(how, m->m_type);
		if (n == nullptr)
			return nullptr;
		m_align(n, remain);
	}
	if (m->m_flags & M_EXT) {
		// Both halves point into the same storage, so no bytes move.
		n->m_data = m->m_data + len;
		mb_dupcl(n, m);
	} else {
		bcopy(m->m_data + len, n->m_data, (size_t)remain);
	}
	n->m_len = remain;
	m->m_len = len;
	n->m_next = m->m_next;
	m->m_next = nullptr;
	return n;
}

// Moves up to len bytes from the chain n into m (whose room is space bytes),
// taking at least max_protohdr at a time; emptied mbufs are freed. Returns
// what is left of the chain, and what is still missing in *len.
static struct mbuf *mb_gather(struct mbuf *m, struct mbuf *n, int *len, int space)
{
	do {
		// With *len 20, max_protohdr 60, 100 bytes of room and 80 in n, count is 60 and *len ends
		// at -40. Callers therefore test for a positive rest, not for zero.
		int count = imin(imin(imax(*len, max_protohdr), space), n->m_len);
		bcopy(n->m_data, m->m_data + m->m_len, (size_t)count);
		*len -= count;
		m->m_len += count;
		n->m_len -= count;
		space -= count;
		if (n->m_len != 0) {
			n->m_data += count;
			if (space == 0)
				break;
		} else {
			n = m_free(n);
		}
	} while (*len > 0 && n != nullptr);
	return n;
}

// Makes the first len bytes contiguous in the first mbuf. On failure the chain is freed, so
// callers must go on with the returned pointer.
struct mbuf *m_pullup(struct mbuf *n, int len)
{
	struct mbuf *m;
	bool clust = false;

	// The first mbuf is reused if its data is internal, len bytes fit from m_data on and a
	// successor exists. Otherwise data is copied into a new mbuf, even if it was contiguous
	// already.
	if (!(n->m_flags & M_EXT) && n->m_data + len < (char *)n + MSIZE && n->m_next != nullptr) {
		if (n->m_len >= len)
			return n;
		m = n;
		n = n->m_next;
		len -= m->m_len;
	} else {
		if (len > MCLBYTES)
			goto bad;
		m = m_get(M_NOWAIT, n->m_type);
		if (m == nullptr)
			goto bad;
		if (len >= MINCLSIZE) {
			// Set before the attempt, so a failed cluster allocation is counted in m_mpclfail.
			clust = true;
			m_clget(m, M_NOWAIT);
			if (!(m->m_flags & M_EXT)) {
				m_free(m);
				goto bad;
			}
		}
		m->m_len = 0;
		if (n->m_flags & M_PKTHDR) {
			if (m->m_flags & M_EXT) {
				m->m_pkthdr = n->m_pkthdr;
				m->m_flags |= n->m_flags & M_COPYFLAGS;
				n->m_pkthdr.tags = nullptr;
				n->m_flags &= ~M_PKTHDR;
			} else {
				m_move_pkthdr(m, n);
			}
		}
	}
	n = mb_gather(m, n, &len, m_trailingspace(m));
	// The chain was shorter than len. m may still point at mbufs mb_gather has freed, so m is
	// freed alone and what is left in n separately.
	if (len > 0) {
		m_free(m);
		goto bad;
	}
	m->m_next = n;
	return m;
bad:
	m_freem(n);
	if (clust)
		mbstat.m_mpclfail++;
	else
		mbstat.m_mpfail++;
	return nullptr;
}

// Like m_pullup, but it copies into a new mbuf each time and leaves dstoff bytes free in front.
// len and dstoff together must fit in MHLEN.
struct mbuf *m_copyup(struct mbuf *n, int len, int dstoff)
{
	struct mbuf *m;

	if (dstoff < 0 || len > MHLEN - dstoff)
		goto bad;
	m = m_get(M_NOWAIT, n->m_type);
	if (m == nullptr)
		goto bad;
	m->m_len = 0;
	if (n->m_flags & M_PKTHDR)
		m_move_pkthdr(m, n);
	// Must follow m_move_pkthdr, which resets the data pointer.
	m->m_data += dstoff;
	n = mb_gather(m, n, &len, m_trailingspace(m));
	if (len > 0) {
		m_free(m);
		goto bad;
	}
	m->m_next = n;
	return m;
bad:
	m_freem(n);
	MSFail++;
	return nullptr;
}

// Builds a packet chain from a flat buffer, using copy in place of bcopy if given. off0 shifts the
// data in the first mbuf and is not part of totlen.
struct mbuf *m_devget(char *buf, int totlen, int off0, uint32_t rcvidx,
    void (*copy)(char *from, void *to, u_int len))
{
	struct mbuf *m, *top = nullptr, *last = nullptr;
	int len, off = off0;

	if (off0 > MHLEN || off0 < 0 || totlen <= 0)
		return nullptr;
	while (totlen > 0) {
		if (top == nullptr) {
			if (totlen + off >= MINCLSIZE) {
				m = m_getcl(M_NOWAIT, MT_DATA, (int)M_PKTHDR);
				len = MCLBYTES;
			} else {
				m = m_gethdr(M_NOWAIT, MT_DATA);
				len = MHLEN;
				// Room for a link header in front, unless that and
				// the offset would leave no room at all.
				if (m != nullptr && totlen + off + max_linkhdr <= MLEN && off + max_linkhdr < MHLEN) {
					m->m_data += max_linkhdr;
					len -= max_linkhdr;
				}
			}
			if (m == nullptr)
				return nullptr;
			m->m_pkthdr.rcvidx = rcvidx;
			m->m_pkthdr.len = totlen;
		} else {
			if (totlen + off >= MINCLSIZE) {
				m = m_getcl(M_NOWAIT, MT_DATA, 0);
				len = MCLBYTES;
			} else {
				m = m_get(M_NOWAIT, MT_DATA);
				len = MLEN;
			}
			if (m == nullptr) {
				m_freem(top);
				return nullptr;
			}
		}
		// Clearing off afterwards limits the shift to the first mbuf.
		if (off != 0) {
			m->m_data += off;
			len -= off;
			off = 0;
		}
		m->m_len = len = imin(totlen, len);
		if (copy != nullptr)
			copy(buf, m->m_data, (u_int)len);
		else
			bcopy(buf, m->m_data, (size_t)len);
		buf += len;
		if (last != nullptr)
			last->m_next = m;
		else
			top = m;
		last = m;
		totlen -= len;
	}
	return top;
}

// Reads up to len bytes, or all that uio holds if len is not positive, into a new packet. A
// failure frees the mbufs, but uio has already advanced past the data moved.
struct mbuf *m_uiotombuf(struct uio *uio, int how, int len, int align)
{
	struct mbuf *m, *mb;
	int total, progress = 0;

	if (len > 0)
		total = imin(uio->uio_resid, len);
	else
		total = uio->uio_resid;
	if (align >= MHLEN || align < 0)
		return nullptr;
	if (total + align > MHLEN)
		m = m_getcl(how, MT_DATA, (int)M_PKTHDR);
	else
		m = m_gethdr(how, MT_DATA);
	if (m == nullptr)
		return nullptr;
	m->m_data += align;
	mb = m;
	while (progress < total) {
		int length = imin(total - progress, MCLBYTES);
		if (mb == nullptr) {
			if (length > MLEN)
				mb = m_getcl(how, MT_DATA, 0);
			else
				mb = m_get(how, MT_DATA);
			if (mb == nullptr) {
				m_freem(m);
				return nullptr;
			}
		}
		// The first mbuf lost align bytes, so the trailing space limits the piece and the rest
		// goes into the next round.
		length = imin(length, m_trailingspace(mb));
		int error = uiomove(mb->m_data, length, uio);
		if (error != 0) {
			// mb has not been joined to m yet, so it needs its own free.
			if (mb != m)
				m_freem(mb);
			m_freem(m);
			return nullptr;
		}
		mb->m_len = length;
		progress += length;
		if (mb != m)
			m_cat(m, mb);
		mb = nullptr;
	}
	// m_cat does not maintain the header length, so it is computed at the end.
	m_fixhdr(m);
	return m;
}

// Printing.

void m_print(const struct mbuf *m, int maxlen)
{
	// -1 marks a chain without a packet header, which is printed to its end; otherwise printing
	// stops once the header's length is used up.
	int len = (m->m_flags & M_PKTHDR) ? m->m_pkthdr.len : -1;
	const struct mbuf *m2 = m;

	while (m2 != nullptr && (len == -1 || len != 0)) {
		int pdata = m2->m_len;
		// A maxlen of -1 prints the data in full; the limit applies to each mbuf separately.
		if (maxlen != -1 && pdata > maxlen)
			pdata = maxlen;
		printf("mbuf: %p len: %d, next: %p, %b%s", (const void *)m2, m2->m_len,
		    (void *)m2->m_next.get(), (int)m2->m_flags, M_FLAG_BITS, pdata ? "" : "\n");
		if (pdata != 0)
			printf(", %*D\n", pdata, (const u_char *)m2->m_data.get(), "-");
		if (len != -1)
			len -= m2->m_len;
		m2 = m2->m_next;
	}
	// The chain ended before the length in the header was reached.
	if (len > 0)
		printf("%d bytes unaccounted for.\n", len);
}
