// Socket buffers: reservation limits and the per-user total, the append
// family's records and accounting, compression, dropping, flushing, the
// sleep lock, waits and wake-ups, control messages and sorflush.
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/resourcevar.h"
#include "sys/sockbuf.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/ucred.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/kern/kt_threads.h"
#include "tests/sys/kern/ktest_proto.h"
#include "sys/uio.h"

namespace {

// A bare socket: two buffers with their mutexes and the caller's
// credential, nothing of a protocol.
struct socket *sbt_socket(void)
{
	// M_ZERO matters: empty chains, zero counters and a null so_proto are the starting state the
	// tests build on.
	struct socket *so = (struct socket *)malloc(sizeof(*so), M_TEMP, M_WAITOK | M_ZERO);
	mtx_init(&so->so_rcv.sb_mtx, "so_rcv", nullptr, MTX_DEF);
	mtx_init(&so->so_snd.sb_mtx, "so_snd", nullptr, MTX_DEF);
	so->so_cred = crhold(curthread->td_ucred);
	return so;
}

void sbt_free(struct socket *so)
{
	// The order matters. Destroying the buffers frees their mbufs and returns their reservations
	// to the user's total, which needs the socket with its credential and mutexes intact. The
	// credential reference taken in sbt_socket is dropped last, just before the socket's memory.
	sbdestroy(&so->so_rcv, so);
	sbdestroy(&so->so_snd, so);
	mtx_destroy(&so->so_rcv.sb_mtx);
	mtx_destroy(&so->so_snd.sb_mtx);
	crfree(so->so_cred);
	free(so, M_TEMP);
}

// The socket buffer bytes charged to the current user. Tests compare differences against a base,
// since other sockets of the same user may be charged already.
int64_t user_total(void) { return curthread->td_ucred->cr_uidinfo->ui_sbsize; }

// One mbuf of len bytes seed, seed+1, ...
struct mbuf *mk(int len, uint8_t seed, int type = MT_DATA, bool cluster = false, uint32_t flags = 0)
{
	// M_NOWAIT lets this be called with a socket buffer mutex held, where sleeping is not allowed.
	// len is not checked against the storage: longer data needs cluster set.
	struct mbuf *m = cluster ? m_getcl(M_NOWAIT, type, (int)(flags & M_PKTHDR))
				 : m_get_flags(M_NOWAIT, type, (int)(flags & M_PKTHDR));
	if (m == nullptr)
		panic("test_sockbuf: no mbuf");
	// The bytes count up modulo 256, so lost, repeated or reordered data shows up in bytes_are
	// without a second copy to compare with.
	for (int i = 0; i < len; i++)
		m->m_data[i] = (char)(uint8_t)(seed + i);
	m->m_len = len;
	m->m_flags |= flags;
	if (m->m_flags & M_PKTHDR)
		m->m_pkthdr.len = len;
	return m;
}

// a followed by b (and the packet length grown when a has a header).
struct mbuf *cat(struct mbuf *a, struct mbuf *b)
{
	// The walk goes to the end of a, so a may be a chain already and calls can be nested.
	// Ownership of b passes to a's chain.
	struct mbuf *t = a;
	while (t->m_next != nullptr)
		t = t->m_next;
	t->m_next = b;
	if (a->m_flags & M_PKTHDR)
		for (struct mbuf *n = b; n != nullptr; n = n->m_next)
			a->m_pkthdr.len += n->m_len;
	return a;
}

// Counts the mbufs of one record along m_next. nrecords counts along m_nextpkt, the link between
// records.
int chain_len(const struct mbuf *m)
{
	int n = 0;
	for (; m != nullptr; m = m->m_next)
		n++;
	return n;
}

int nrecords(const struct sockbuf *sb)
{
	int n = 0;
	for (const struct mbuf *r = sb->sb_mb; r != nullptr; r = r->m_nextpkt)
		n++;
	return n;
}

// Returns null when the buffer holds i records or fewer.
const struct mbuf *record(const struct sockbuf *sb, int i)
{
	const struct mbuf *r = sb->sb_mb;
	while (r != nullptr && i-- > 0)
		r = r->m_nextpkt;
	return r;
}

// The record's bytes hold seed, seed+1, ... for len bytes.
bool bytes_are(const struct mbuf *m, uint8_t seed, int len)
{
	// off runs on across mbuf boundaries, so the answer doesn't depend on how the data were split
	// or merged. The final comparison also fails a chain that holds more or fewer bytes than len.
	int off = 0;
	for (; m != nullptr; m = m->m_next)
		for (int j = 0; j < m->m_len; j++, off++)
			if ((uint8_t)m->m_data[j] != (uint8_t)(seed + off))
				return false;
	return off == len;
}

// The counters and references agree with what the chain holds.
bool consistent(const struct sockbuf *sb)
{
	// Everything is recomputed from the chain. Addresses and control messages count in both cc and
	// ctl, ordinary and out-of-band data in cc alone. Storage is MSIZE for each mbuf plus its
	// external buffer, so an empty mbuf still costs MSIZE. In an empty buffer both end pointers
	// must be null.
	uint32_t cc = 0, ctl = 0, mbcnt = 0;
	const struct mbuf *last = nullptr, *tail = nullptr;
	for (const struct mbuf *r = sb->sb_mb; r != nullptr; r = r->m_nextpkt) {
		last = r;
		for (const struct mbuf *m = r; m != nullptr; m = m->m_next) {
			cc += (uint32_t)m->m_len;
			if (m->m_type != MT_DATA && m->m_type != MT_OOBDATA)
				ctl += (uint32_t)m->m_len;
			mbcnt += MSIZE + ((m->m_flags & M_EXT) ? m->m_ext.ext_size : 0);
			tail = m;
		}
	}
	bool ok = cc == sb->sb_cc && ctl == sb->sb_ctl && mbcnt == sb->sb_mbcnt && last == sb->sb_lastrecord &&
	    tail == sb->sb_mbtail;
	// On a mismatch the recomputed value is printed before the stored one in each pair, since the
	// caller's expectation would say no more than false.
	if (!ok)
		printf("sockbuf: cc %u/%u ctl %u/%u mbcnt %u/%u last %p/%p tail %p/%p\n", cc, sb->sb_cc, ctl,
		    sb->sb_ctl, mbcnt, sb->sb_mbcnt, (const void *)last, (void *)sb->sb_lastrecord,
		    (const void *)tail, (void *)sb->sb_mbtail);
	return ok;
}

// The length of a socket address is a single byte, so 256 bytes hold any length that byte can
// name.
struct sockaddr_test {
	uint8_t bytes[256];
};

const struct sockaddr *addr(struct sockaddr_test *a, int len, uint8_t seed)
{
	// The BSD layout: the first byte is the total length, the second the family, and the pattern
	// starts after them at index 2.
	a->bytes[0] = (uint8_t)len;
	a->bytes[1] = AF_UNIX;
	for (int i = 2; i < len; i++)
		a->bytes[i] = (uint8_t)(seed + i);
	return (const struct sockaddr *)a->bytes;
}

int set_int(const char *name, int v)
{
	return kernel_sysctlbyname(&thread0, name, nullptr, nullptr, &v, sizeof(v), nullptr, 0);
}

} // namespace

// ---- Reservation

KTEST(SockBuf, ReserveLimits)
{
	struct socket *so = sbt_socket();
	struct sockbuf *sb = &so->so_rcv;
	KT_EXPECT_EQ(sb_max, 1048576u);
	// Reservations are limited to the share of sb_max that data can fill when each cluster also
	// costs its mbuf: 1048576 * 2048 / (256 + 2048) = 932067, rounded down.
	KT_EXPECT_EQ(sb_max_adj, 932067u);
	static const struct {
		uint32_t size;
		int ok;
		// The storage limit is eight times the size but at most sb_max: 4096 gives 32768, while
		// 200000 * 8 is cut to 1048576.
		uint32_t mbmax;
	} cases[] = {
		{ 4096, 1, 32768 },
		{ 200000, 1, 1048576 },
		{ 932067, 1, 1048576 },
		{ 932068, 0, 0 },
		{ 0xffffffffu, 0, 0 },
		{ 1, 1, 8 },
	};
	for (const auto &c : cases) {
		// Releasing first gives each row an empty reservation, so a refused size must leave the
		// mark and the charge at 0 and not at the values of the previous row.
		sbrelease(sb, so);
		int64_t base = user_total();
		KT_EXPECT_EQ(sbreserve(sb, c.size, so, curthread), c.ok);
		KT_EXPECT_EQ(sb->sb_hiwat, c.ok ? c.size : 0u);
		KT_EXPECT_EQ(sb->sb_mbmax, c.mbmax);
		KT_EXPECT_EQ(user_total() - base, c.ok ? (int64_t)c.size : 0);
	}
	// A low-water mark above the new reservation comes down to it.
	sb->sb_lowat = 5000;
	KT_EXPECT_EQ(sbreserve(sb, 3000, so, curthread), 1);
	KT_EXPECT_EQ(sb->sb_lowat, 3000);
	// A refused growth keeps the old reservation.
	KT_EXPECT_EQ(sbreserve(sb, 932068, so, curthread), 0);
	KT_EXPECT_EQ(sb->sb_hiwat, 3000u);
	int64_t before = user_total();
	sbt_free(so);
	KT_EXPECT_EQ(user_total(), before - 3000);
}

KTEST(SockBuf, ReserveChargesThePerUserTotal)
{
	struct socket *so = sbt_socket();
	struct proc *p = curthread->td_proc;
	int64_t base = user_total();
	int64_t saved = p->p_limit->pl_rlimit[RLIMIT_SBSIZE].rlim_cur;
	// The limit is set relative to what the user has charged already, which leaves exactly 10000
	// bytes for this test.
	p->p_limit->pl_rlimit[RLIMIT_SBSIZE].rlim_cur = base + 10000;

	KT_EXPECT_EQ(sbreserve(&so->so_rcv, 6000, so, curthread), 1);
	KT_EXPECT_EQ(user_total(), base + 6000);
	// The other buffer counts against the same total.
	KT_EXPECT_EQ(sbreserve(&so->so_snd, 4001, so, curthread), 0);
	// 6000 + 4001 is one byte over the 10000 left. The refusal must leave the mark alone; the next
	// call takes exactly the 4000 that remain.
	KT_EXPECT_EQ(so->so_snd.sb_hiwat, 0u);
	KT_EXPECT_EQ(sbreserve(&so->so_snd, 4000, so, curthread), 1);
	KT_EXPECT_EQ(user_total(), base + 10000);
	// Growing replaces the old mark; nothing left to grow into.
	KT_EXPECT_EQ(sbreserve(&so->so_rcv, 6001, so, curthread), 0);
	KT_EXPECT_EQ(so->so_rcv.sb_hiwat, 6000u);
	// Without a thread there is no limit.
	KT_EXPECT_EQ(sbreserve(&so->so_rcv, 50000, so, nullptr), 1);
	// The receive mark goes from 6000 to 50000 and the send side keeps 4000, so the total is
	// 54000: the old mark is replaced and not added to.
	KT_EXPECT_EQ(user_total(), base + 54000);
	// Over the limit now; shrinking is still applied.
	KT_EXPECT_EQ(sbreserve(&so->so_rcv, 1000, so, curthread), 1);
	KT_EXPECT_EQ(user_total(), base + 5000);
	// soreserve fails with ENOBUFS and gives the send side back.
	KT_EXPECT_EQ(soreserve(so, 2000, 9000), ENOBUFS);
	KT_EXPECT_EQ(so->so_snd.sb_hiwat, 0u);
	// The send side's 2000 is taken first, in place of its 4000. With it, 9000 for the receive
	// side makes 11000 and is refused. The send side then drops to 0, not back to 4000, and the
	// receive side keeps its 1000.
	KT_EXPECT_EQ(user_total(), base + 1000);

	p->p_limit->pl_rlimit[RLIMIT_SBSIZE].rlim_cur = saved;
	sbt_free(so);
	KT_EXPECT_EQ(user_total(), base);
}

KTEST(SockBuf, SoreserveLowWaterMarks)
{
	static const struct {
		uint32_t snd, rcv;
		int32_t snd_lowat, rcv_lowat;   // before
		int error;
		int32_t want_snd_lowat, want_rcv_lowat;
	} cases[] = {
		{ 8192, 8192, 0, 0, 0, 2048, 1 },
		{ 1000, 8192, 0, 0, 0, 1000, 1 },
		{ 8192, 8192, 300, 7, 0, 300, 7 },
		{ 4096, 100, 5000, 500, 0, 4096, 100 },
		{ 8192, 932068, 0, 0, ENOBUFS, 0, 0 },
		{ 932068, 8192, 0, 0, ENOBUFS, 0, 0 },
	};
	// A mark of 0 gets a default, 2048 for sending and 1 for receiving; a mark set before is kept.
	// Either is then cut to the reservation, as with 2048 to 1000 or 5000 to 4096. The two failing
	// rows differ in which side is refused, so one of them has to undo a send reservation already
	// made.
	for (const auto &c : cases) {
		struct socket *so = sbt_socket();
		int64_t base = user_total();
		so->so_snd.sb_lowat = c.snd_lowat;
		so->so_rcv.sb_lowat = c.rcv_lowat;
		KT_EXPECT_EQ(soreserve(so, c.snd, c.rcv), c.error);
		if (c.error == 0) {
			KT_EXPECT_EQ(so->so_snd.sb_lowat, c.want_snd_lowat);
			KT_EXPECT_EQ(so->so_rcv.sb_lowat, c.want_rcv_lowat);
			KT_EXPECT_EQ(user_total() - base, (int64_t)c.snd + c.rcv);
		} else {
			KT_EXPECT_EQ(so->so_snd.sb_hiwat, 0u);
			KT_EXPECT_EQ(so->so_rcv.sb_hiwat, 0u);
			KT_EXPECT_EQ(user_total(), base);
		}
		sbt_free(so);
		KT_EXPECT_EQ(user_total(), base);
	}
}

KTEST(SockBuf, Sysctls)
{
	struct socket *so = sbt_socket();
	// The smallest maximum accepted is 2304, the storage of one cluster with its mbuf. A refused
	// write must leave both the maximum and the value derived from it unchanged.
	KT_EXPECT_EQ(set_int("kern.ipc.maxsockbuf", 2303), EINVAL);
	KT_EXPECT_EQ(sb_max, 1048576u);
	KT_EXPECT_EQ(sb_max_adj, 932067u);
	KT_EXPECT_EQ(set_int("kern.ipc.maxsockbuf", 2304), 0);
	KT_EXPECT_EQ(sb_max, 2304u);
	KT_EXPECT_EQ(sb_max_adj, 2048u);
	KT_EXPECT_EQ(sbreserve(&so->so_rcv, 2049, so, curthread), 0);
	KT_EXPECT_EQ(sbreserve(&so->so_rcv, 2048, so, curthread), 1);
	// 2048 * 8 would be 16384, but the storage limit can't pass the lowered maximum of 2304.
	KT_EXPECT_EQ(so->so_rcv.sb_mbmax, 2304u);
	// The maximum is global, so it is restored for the tests after this one. The 4096-byte
	// reservation below also depends on it.
	KT_EXPECT_EQ(set_int("kern.ipc.maxsockbuf", 1048576), 0);
	KT_EXPECT_EQ(sb_max_adj, 932067u);

	KT_EXPECT_EQ(set_int("kern.ipc.sockbuf_waste_factor", 2), 0);
	KT_EXPECT_EQ(sbreserve(&so->so_rcv, 4096, so, curthread), 1);
	// With a factor of 2 the storage limit is 4096 * 2. The factor takes effect at the next
	// reservation, which is why sbreserve is called again after the write.
	KT_EXPECT_EQ(so->so_rcv.sb_mbmax, 8192u);
	KT_EXPECT_EQ(set_int("kern.ipc.sockbuf_waste_factor", 8), 0);

	int v = 0;
	size_t len = sizeof(v);
	KT_EXPECT_EQ(kernel_sysctlbyname(&thread0, "kern.ipc.maxsockbuf", &v, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(v, 1048576);
	sbt_free(so);
}

KTEST(SockBuf, SpaceIsTheSmallerRoom)
{
	struct sockbuf sb = {};
	sb.sb_hiwat = 1000;
	sb.sb_mbmax = 8000;
	KT_EXPECT_EQ(sbspace(&sb), 1000);
	sb.sb_cc = 400;
	sb.sb_mbcnt = 7800;
	// 1000 - 400 leaves 600 bytes of data room, but 8000 - 7800 leaves 200 of storage, and the
	// smaller one counts.
	KT_EXPECT_EQ(sbspace(&sb), 200);
	sb.sb_mbcnt = 8000;
	KT_EXPECT_EQ(sbspace(&sb), 0);
	sb.sb_mbcnt = 0;
	sb.sb_cc = 1000;
	KT_EXPECT_EQ(sbspace(&sb), 0);
}

// ---- Appends and compression

KTEST(SockBuf, CompressMergesAsAllowed)
{
	// prev: cluster?, length; flags; m: length, type, cluster?; prev's
	// cluster shared; merged?
	static const struct {
		// An mbuf is merged if the one before it is writable, of the same type and has the room,
		// and if the new data are at most 1024 bytes. A plain mbuf holds 232 bytes, so 132 leaves
		// room for exactly 100. An empty mbuf has nothing to copy and goes away.
		bool prev_cl;
		int prev_len;
		uint32_t prev_flags;
		int len;
		int type;
		bool cl;
		bool shared;
		bool merged;
	} cases[] = {
		{ false, 132, 0, 100, MT_DATA, false, false, true },     // exactly the free room
		{ false, 132, 0, 101, MT_DATA, false, false, false },    // one byte too many
		{ false, 132, M_RDONLY, 10, MT_DATA, false, false, false },
		{ false, 10, 0, 10, MT_OOBDATA, false, false, false },  // another type
		{ true, 10, 0, 1024, MT_DATA, true, false, true },       // sb_max_compress
		{ true, 10, 0, 1025, MT_DATA, true, false, false },
		{ true, 10, 0, 10, MT_DATA, false, true, false },        // shared cluster
		{ false, 10, 0, 0, MT_DATA, false, false, true },        // empty: freed
	};
	for (const auto &c : cases) {
		struct socket *so = sbt_socket();
		struct sockbuf *sb = &so->so_rcv;
		KT_ASSERT_EQ(sbreserve(sb, 100000, so, nullptr), 1);
		SOCKBUF_LOCK(sb);
		struct mbuf *prev = mk(c.prev_len, 0, MT_DATA, c.prev_cl);
		prev->m_flags |= c.prev_flags;
		sbappendstream_locked(sb, prev);
		// The copy takes a reference on prev's cluster, which makes it shared and so not writable.
		// It has to exist before the second append, as that is where the merge is decided.
		struct mbuf *copy = c.shared ? m_copym(prev, 0, M_COPYALL, M_NOWAIT) : nullptr;
		// The seed continues where prev ended, so a single bytes_are call covers both parts
		// whether or not they were merged.
		sbappendstream_locked(sb, mk(c.len, (uint8_t)c.prev_len, c.type, c.cl));
		KT_EXPECT_EQ(chain_len(sb->sb_mb), c.merged ? 1 : 2);
		KT_EXPECT_EQ(sb->sb_cc, (uint32_t)(c.prev_len + c.len));
		KT_EXPECT_TRUE(bytes_are(sb->sb_mb, 0, c.prev_len + c.len));
		KT_EXPECT_TRUE(consistent(sb));
		SOCKBUF_UNLOCK(sb);
		m_freem(copy);
		sbt_free(so);
	}
}

KTEST(SockBuf, ManySmallSegmentsKeepStorageClose)
{
	struct socket *so = sbt_socket();
	struct sockbuf *sb = &so->so_rcv;
	KT_ASSERT_EQ(sbreserve(sb, 100000, so, nullptr), 1);
	SOCKBUF_LOCK(sb);
	// The first mbuf brings a cluster of 2048 bytes, and the 1999 single bytes after it fit behind
	// its first one.
	sbappendstream_locked(sb, mk(1, 0, MT_DATA, true));
	for (int i = 1; i < 2000; i++)
		sbappendstream_locked(sb, mk(1, (uint8_t)i));
	KT_EXPECT_EQ(sb->sb_cc, 2000u);
	// Every byte went into the first cluster.
	KT_EXPECT_EQ(nrecords(sb), 1);
	KT_EXPECT_TRUE(bytes_are(sb->sb_mb, 0, 2000));
	// The storage is that of one mbuf and one cluster. Left unmerged, 2000 mbufs would cost 2000 *
	// MSIZE and reach the storage limit long before the data limit.
	KT_EXPECT_EQ(sb->sb_mbcnt, (uint32_t)(MSIZE + MCLBYTES));
	KT_EXPECT_TRUE(consistent(sb));
	SOCKBUF_UNLOCK(sb);
	sbt_free(so);
}

KTEST(SockBuf, AppendKeepsRecordsAndEndOfRecord)
{
	struct socket *so = sbt_socket();
	struct sockbuf *sb = &so->so_rcv;
	KT_ASSERT_EQ(sbreserve(sb, 100000, so, nullptr), 1);
	SOCKBUF_LOCK(sb);
	// An open record grows.
	sbappend_locked(sb, mk(10, 0));
	sbappend_locked(sb, cat(mk(10, 10), mk(500, 20, MT_DATA, true)));
	KT_EXPECT_EQ(nrecords(sb), 1);
	// The second 10 bytes join the first mbuf. The 500 don't fit behind them in a plain mbuf, so
	// their cluster is linked on as the second.
	KT_EXPECT_EQ(chain_len(sb->sb_mb), 2);
	KT_EXPECT_TRUE(bytes_are(sb->sb_mb, 0, 520));
	KT_EXPECT_TRUE(consistent(sb));
	// An empty mbuf ending the record is folded into the last mbuf kept.
	struct mbuf *eor = mk(0, 0);
	eor->m_flags |= M_EOR;
	sbappend_locked(sb, eor);
	KT_EXPECT_EQ(chain_len(sb->sb_mb), 2);
	// The flag has to survive on the tail when its empty mbuf is freed, or the next append would
	// run on into this record.
	KT_EXPECT_TRUE((sb->sb_mbtail->m_flags & M_EOR) != 0);
	KT_EXPECT_TRUE(consistent(sb));
	// After the end of a record, a new one starts.
	sbappend_locked(sb, mk(30, 100));
	KT_EXPECT_EQ(nrecords(sb), 2);
	KT_EXPECT_TRUE(bytes_are(record(sb, 1), 100, 30));
	KT_EXPECT_TRUE(consistent(sb));
	// A record of its own, with the flag moved from its head to its end.
	struct mbuf *r = mk(40, 50);
	r->m_flags |= M_EOR;
	// The cast keeps the pattern going: the 20 bytes continue the 1500 that started at 90, so the
	// cluster can be checked as one run of 1520.
	sbappendrecord_locked(sb, cat(r, cat(mk(1500, 90, MT_DATA, true), mk(20, (uint8_t)(90 + 1500)))));
	KT_EXPECT_EQ(nrecords(sb), 3);
	const struct mbuf *r3 = record(sb, 2);
	KT_EXPECT_EQ(r3->m_len, 40);
	KT_EXPECT_TRUE((r3->m_flags & M_EOR) == 0);
	KT_EXPECT_TRUE((sb->sb_mbtail->m_flags & M_EOR) != 0);
	KT_EXPECT_EQ(chain_len(r3), 2);   // 20 bytes went into the cluster
	KT_EXPECT_TRUE(bytes_are(r3->m_next, 90, 1520));
	KT_EXPECT_TRUE(consistent(sb));
	// An empty buffer takes a lone empty end-of-record mbuf as a record.
	sbflush_locked(sb);
	eor = mk(0, 0);
	eor->m_flags |= M_EOR;
	sbappend_locked(sb, eor);
	KT_EXPECT_EQ(nrecords(sb), 1);
	// A record without bytes still costs its mbuf, so sb_mbcnt is not zero although sb_cc is.
	KT_EXPECT_EQ(sb->sb_mbcnt, (uint32_t)MSIZE);
	KT_EXPECT_TRUE(consistent(sb));
	// It stays when the mbuf after it is of another type, too; a later one
	// carries the flag then.
	sbflush_locked(sb);
	eor = mk(0, 0);
	eor->m_flags |= M_EOR;
	// The out-of-band bytes can't be merged into an mbuf of another type, so the empty one stays
	// at the head. The flag still has to end up on the last mbuf of the record.
	sbappend_locked(sb, cat(eor, mk(5, 0, MT_OOBDATA)));
	KT_EXPECT_EQ(chain_len(sb->sb_mb), 2);
	KT_EXPECT_TRUE((sb->sb_mb->m_flags & M_EOR) == 0);
	KT_EXPECT_TRUE((sb->sb_mbtail->m_flags & M_EOR) != 0);
	KT_EXPECT_TRUE(consistent(sb));
	SOCKBUF_UNLOCK(sb);
	sbt_free(so);
}

// A small record that came in a cluster is copied into plain mbufs, as
// many as its bytes need; a larger one, or one of mixed types, stays as it
// came.
// The send path's place agrees with a walk from the first mbuf through
// appends, asks forwards and backwards and drops from the front (partial,
// whole mbufs, past the place), and never names an mbuf whose data start
// at a byte asked for beyond the first (its packet header would be copied).
KTEST(SockBuf, SendPointerAgreesWithAWalk)
{
	struct socket *so = sbt_socket();
	struct sockbuf *sb = &so->so_snd;
	KT_ASSERT_EQ(sbreserve(sb, 200000, so, nullptr), 1);
	SOCKBUF_LOCK(sb);
	uint32_t base = 0;          // bytes dropped so far: the first byte's seed
	// Each byte carries its position in the whole stream, modulo 256. Dropping data moves base by
	// the same amount, so the byte at offset off always has the value base + off.
	auto append = [&](int len, bool hdr) {
		uint32_t at = base + sb->sb_cc;
		sbappendstream_locked(sb, mk(len, (uint8_t)at, MT_DATA, true, hdr ? M_PKTHDR : 0));
	};
	auto check = [&](uint32_t off) {
		uint32_t moff = 0;
		struct mbuf *m = sbsndptr(sb, off, &moff);
		uint32_t at = 0;
		struct mbuf *w = sb->sb_mb;
		// The comparison is strict, so an offset on a boundary stays with the mbuf that ends
		// there. With a first mbuf of 2048 bytes, offset 2048 gives that mbuf with moff 2048, and
		// 2049 gives the next one with moff 1.
		while (off > 0 && at + (uint32_t)w->m_len < off) {
			at += (uint32_t)w->m_len;
			w = w->m_next;
		}
		KT_EXPECT_TRUE(m == w);
		KT_EXPECT_EQ(moff, off - at);
		KT_EXPECT_TRUE(off == 0 || moff > 0);
		// At a boundary moff equals the mbuf's length and the byte itself lies in the next mbuf,
		// so there is nothing to compare here.
		if (moff < (uint32_t)m->m_len)
			KT_EXPECT_EQ((uint8_t)m->m_data[moff], (uint8_t)(base + off));
	};
	for (int i = 0; i < 20; i++)
		append(i % 3 == 0 ? 2048 : 700 + 37 * i, i % 4 == 0);
	static const uint32_t asks[] = {0, 1, 1448, 2048, 2049, 9000, 30000, 4000, 0, 2047};
	// The list goes forwards, then back to 4000, 0 and 2047. An offset behind the remembered place
	// must be found as well as one ahead of it.
	for (uint32_t off : asks)
		if (off < sb->sb_cc)
			check(off);
	struct {
		int drop;
		uint32_t ask;
	} steps[] = {{100, 3000}, {1948, 2000}, {1, 12000}, {5000, 200}, {0, 1}, {6000, 1}};
	// 100 and 1948 add up to 2048 and use up the first mbuf exactly; the single byte after that
	// cuts into the next one. The drop of 0 must change nothing.
	for (const auto &st : steps) {
		sbdrop_locked(sb, st.drop);
		base += (uint32_t)st.drop;
		KT_EXPECT_TRUE(consistent(sb));
		append(1500, true);
		if (st.ask < sb->sb_cc)
			check(st.ask);
		// The last byte forces the place to the end of the chain, so the next drop and ask start
		// from a place far ahead.
		check(sb->sb_cc - 1);
	}
	sbflush_locked(sb);
	// The remembered mbuf was freed with the rest. A pointer left behind would name freed memory
	// at the next send.
	KT_EXPECT_TRUE(sb->sb_sndptr == nullptr);
	SOCKBUF_UNLOCK(sb);
	sbt_free(so);
}

KTEST(SockBuf, SmallRecordsLeaveTheirClusters)
{
	struct socket *so = sbt_socket();
	struct sockbuf *sb = &so->so_rcv;
	KT_ASSERT_EQ(sbreserve(sb, 100000, so, nullptr), 1);
	SOCKBUF_LOCK(sb);
	struct case_ {
		int len;
		bool pkthdr;
		int type2;     // a second mbuf of this type, 0 for none
		uint32_t mbcnt;
		int mbufs;
	} cases[] = {
		{200, true, 0, 2 * MSIZE, 2},    // a notification: 196 + 4 bytes
		{196, true, 0, MSIZE, 1},
		{200, false, 0, MSIZE, 1},
		{1000, true, 0, 5 * MSIZE, 5},
		{1100, true, 0, MSIZE + MCLBYTES, 1},
		{100, true, MT_CONTROL, 2 * MSIZE + MCLBYTES, 2},
	};
	// With a packet header a plain mbuf holds 196 bytes, without one 232. So 1000 bytes take 196 +
	// 3 * 232 + 108, five mbufs, while 1100 bytes stay in their cluster. The row with a control
	// mbuf keeps its cluster because the types differ.
	for (const case_ &c : cases) {
		sbflush_locked(sb);
		struct mbuf *m = mk(c.len, 7, MT_DATA, true, c.pkthdr ? M_PKTHDR : 0);
		if (c.type2 != 0)
			m = cat(m, mk(10, (uint8_t)(7 + c.len), c.type2));
		struct mbuf *tail = m;
		while (tail->m_next != nullptr)
			tail = tail->m_next;
		tail->m_flags |= M_EOR;
		// The returned chain is the one to append: the record may have moved to new mbufs, and m
		// must not be used after the call.
		sbappendrecord_locked(sb, sbcompactrecord(m));
		KT_EXPECT_EQ(sb->sb_mbcnt, c.mbcnt);
		KT_EXPECT_EQ(chain_len(sb->sb_mb), c.mbufs);
		KT_EXPECT_EQ(sb->sb_cc, (uint32_t)(c.len + (c.type2 != 0 ? 10 : 0)));
		KT_EXPECT_TRUE(c.type2 != 0 || bytes_are(sb->sb_mb, 7, c.len));
		KT_EXPECT_EQ((sb->sb_mb->m_flags & M_PKTHDR) != 0, c.pkthdr);
		if (c.pkthdr && c.type2 == 0)
			KT_EXPECT_EQ(sb->sb_mb->m_pkthdr.len, c.len);
		KT_EXPECT_TRUE((sb->sb_mbtail->m_flags & M_EOR) != 0);
		// The end-of-record flag must move to the new last mbuf. Left on the head of a longer
		// chain it would mark an end in the middle of the record.
		KT_EXPECT_TRUE(c.mbufs == 1 || (sb->sb_mb->m_flags & M_EOR) == 0);
		KT_EXPECT_TRUE(consistent(sb));
	}
	SOCKBUF_UNLOCK(sb);
	sbt_free(so);
}

// An unprivileged user's buffers reserve at most an eighth of the kernel
// map over the storage factor in all; the superuser's are not bound so.
KTEST(SockBuf, UnprivilegedUsersReserveAShareOfTheKernelMap)
{
	const uint32_t share = (uint32_t)(vm_kmem_size / 8 / sb_efficiency);
	const uint32_t each = 32768;
	const int fits = (int)(share / each);
	struct socket *socks[256];
	// The array holds every socket that fits and the one that must be refused. A larger kernel map
	// fails here instead of running past the array.
	KT_ASSERT_TRUE(fits + 1 <= 256);
	int n = 0;
	{
		// The credential is switched for this block. Sockets made inside it hold their own
		// reference to that credential, so they can be freed after the block has ended.
		kt_as_cred as(1000);
		// The loop stops at the first refusal, so n is then the index of the refused socket, which
		// equals the number of reservations taken.
		for (; n < fits + 1; n++) {
			socks[n] = sbt_socket();
			if (sbreserve(&socks[n]->so_rcv, each, socks[n], curthread) == 0)
				break;
		}
		KT_EXPECT_EQ(n, fits);
	}
	// The same reservation as the superuser is taken.
	struct socket *root = sbt_socket();
	KT_EXPECT_EQ(sbreserve(&root->so_rcv, each, root, curthread), 1);
	sbt_free(root);
	// socks[n] was created too, although its reservation was refused. The second condition covers
	// a loop without a refusal, where n is one past the last socket made.
	for (int i = 0; i <= n && i < fits + 1; i++)
		sbt_free(socks[i]);
}

KTEST(SockBuf, AppendAddrBuildsAddressControlDataRecords)
{
	struct socket *so = sbt_socket();
	struct sockbuf *sb = &so->so_rcv;
	KT_ASSERT_EQ(sbreserve(sb, 100, so, nullptr), 1);
	struct sockaddr_test a;
	SOCKBUF_LOCK(sb);
	// Room is address + data + control, up to the byte for byte limit.
	struct mbuf *big = mk(85, 0, MT_DATA, false, M_PKTHDR);
	// 16 bytes of address and 85 of data make 101 against a limit of 100. After a refusal the
	// chain still belongs to the caller, who frees it.
	KT_EXPECT_EQ(sbappendaddr_locked(sb, addr(&a, 16, 1), big, nullptr), 0);
	KT_EXPECT_EQ(sb->sb_cc, 0u);
	KT_EXPECT_TRUE(sb->sb_mb == nullptr);
	m_freem(big);
	struct mbuf *ctl = sbcreatecontrol("abcd", 4, 1, 0xffff);   // 16 bytes
	struct mbuf *data = mk(68, 7, MT_DATA, false, M_PKTHDR);
	// 16 + 68 + 16 is exactly the limit of 100, so the record is taken and the mbufs belong to the
	// buffer.
	KT_EXPECT_EQ(sbappendaddr_locked(sb, addr(&a, 16, 1), data, ctl), 1);
	KT_EXPECT_EQ(nrecords(sb), 1);
	const struct mbuf *m = sb->sb_mb;
	KT_EXPECT_EQ(m->m_type, MT_SONAME);
	KT_EXPECT_EQ(m->m_len, 16);
	KT_EXPECT_EQ(memcmp(mtod(m, const void *), a.bytes, 16), 0);
	KT_EXPECT_TRUE(m->m_next.get() == ctl);
	KT_EXPECT_TRUE(ctl->m_next.get() == data);
	KT_EXPECT_EQ(sb->sb_cc, 100u);
	// The address counts as control as well: 16 bytes of address and 16 of control message.
	KT_EXPECT_EQ(sb->sb_ctl, 32u);
	KT_EXPECT_EQ(sb->sb_mbcnt, 3u * MSIZE);
	KT_EXPECT_TRUE(sb->sb_mbtail == data);
	KT_EXPECT_TRUE(consistent(sb));
	KT_EXPECT_EQ(sbspace(sb), 0);
	SOCKBUF_UNLOCK(sb);

	// Addresses longer than a plain mbuf never go in.
	KT_ASSERT_EQ(sbreserve(sb, 100000, so, nullptr), 1);
	// d2 serves both calls below. That works because the refused call with 233 bytes leaves it
	// untouched for the one with 232, the most a plain mbuf holds.
	struct mbuf *d2 = mk(10, 0, MT_DATA, false, M_PKTHDR);
	KT_EXPECT_EQ(sbappendaddr(sb, addr(&a, 233, 3), d2, nullptr), 0);
	KT_EXPECT_EQ(sbappendaddr(sb, addr(&a, 232, 3), d2, nullptr), 1);
	SOCKBUF_LOCK(sb);
	KT_EXPECT_EQ(nrecords(sb), 2);
	KT_EXPECT_EQ(record(sb, 1)->m_len, 232);
	KT_EXPECT_TRUE(bytes_are(record(sb, 1)->m_next, 0, 10));
	KT_EXPECT_TRUE(consistent(sb));
	SOCKBUF_UNLOCK(sb);
	sbt_free(so);
}

KTEST_BOOT(SockBuf, AppendAddrWithoutHeaderPanics, { nullptr, {}, "sbappendaddr_locked" })
{
	// The data mbuf is made without M_PKTHDR. A data chain without a packet header breaks the rule
	// of the address append, which must stop the kernel and not queue the record.
	struct socket *so = sbt_socket();
	struct sockaddr_test a;
	(void)sbreserve(&so->so_rcv, 1000, so, nullptr);
	(void)sbappendaddr(&so->so_rcv, addr(&a, 16, 0), mk(10, 0), nullptr);
}

KTEST(SockBuf, AppendControl)
{
	struct socket *so = sbt_socket();
	struct sockbuf *sb = &so->so_rcv;
	KT_ASSERT_EQ(sbreserve(sb, 60, so, nullptr), 1);
	SOCKBUF_LOCK(sb);
	struct mbuf *ctl = sbcreatecontrol("12345678", 8, 2, 1);   // 20 bytes
	struct mbuf *data = cat(mk(30, 0), mk(11, 30));
	// 20 bytes of control and 41 of data make 61 against a limit of 60. The refusal must not have
	// linked the two chains, because both are used again below.
	KT_EXPECT_EQ(sbappendcontrol_locked(sb, data, ctl), 0);
	KT_EXPECT_TRUE(sb->sb_mb == nullptr);
	KT_EXPECT_TRUE(ctl->m_next == nullptr);
	m_free(data->m_next);
	data->m_next = nullptr;
	KT_EXPECT_EQ(sbappendcontrol_locked(sb, data, ctl), 1);
	KT_EXPECT_TRUE(sb->sb_mb == ctl);
	KT_EXPECT_TRUE(sb->sb_mbtail == data);
	KT_EXPECT_EQ(sb->sb_cc, 50u);
	KT_EXPECT_EQ(sb->sb_ctl, 20u);
	KT_EXPECT_TRUE(consistent(sb));
	// Dropping into the control message counts control bytes.
	sbdrop_locked(sb, 8);
	// The 8 bytes come off the front, where the control message lies: 20 - 8 = 12 control bytes,
	// and 50 - 8 = 42 in all.
	KT_EXPECT_EQ(sb->sb_ctl, 12u);
	KT_EXPECT_EQ(sb->sb_cc, 42u);
	KT_EXPECT_TRUE(consistent(sb));
	sbdroprecord_locked(sb);
	KT_EXPECT_EQ(sb->sb_ctl, 0u);
	KT_EXPECT_TRUE(consistent(sb));
	SOCKBUF_UNLOCK(sb);
	sbt_free(so);
}

KTEST(SockBuf, InsertOobGoesAheadOfOrdinaryRecords)
{
	struct socket *so = sbt_socket();
	struct sockbuf *sb = &so->so_rcv;
	KT_ASSERT_EQ(sbreserve(sb, 100000, so, nullptr), 1);
	SOCKBUF_LOCK(sb);
	// Into an empty buffer: it is the last record and holds the tail.
	sbinsertoob_locked(sb, mk(5, 1, MT_OOBDATA));
	KT_EXPECT_TRUE(consistent(sb));
	// Placed last again, a single mbuf: the tail follows it.
	sbinsertoob_locked(sb, mk(5, 2, MT_OOBDATA));
	KT_EXPECT_EQ(nrecords(sb), 2);
	KT_EXPECT_TRUE(consistent(sb));
	// The queue is built so that an ordinary record comes before a record with out-of-band data
	// behind control. The insertion must stop at the first ordinary one and not look for
	// out-of-band data after it.
	sbappendrecord_locked(sb, mk(7, 3));
	struct mbuf *c = sbcreatecontrol("x", 1, 1, 1);
	sbappendrecord_locked(sb, cat(c, mk(3, 4, MT_OOBDATA)));   // control in front of out-of-band data
	sbappendrecord_locked(sb, mk(7, 5));
	// Passes the out-of-band records, stops at the first ordinary one; the
	// rest of the chain is compressed behind its head.
	struct mbuf *m0 = mk(4, 6, MT_OOBDATA);
	m0->m_flags |= M_EOR;
	sbinsertoob_locked(sb, cat(m0, mk(4, 10, MT_OOBDATA)));
	KT_EXPECT_EQ(nrecords(sb), 6);
	// These are first bytes and so name records by their seed: the new record, 6, lands behind the
	// two out-of-band ones and ahead of the ordinary 3.
	static const uint8_t order[] = { 1, 2, 6, 3 };
	for (int i = 0; i < 4; i++)
		KT_EXPECT_EQ((uint8_t)record(sb, i)->m_data[0], order[i]);
	const struct mbuf *oob = record(sb, 2);
	KT_EXPECT_TRUE(bytes_are(oob, 6, 8));
	KT_EXPECT_TRUE((oob->m_flags & M_EOR) != 0);
	KT_EXPECT_TRUE(consistent(sb));
	// An ordinary append still finds the right tail.
	sbappend_locked(sb, mk(2, 12));
	// The last record held 7 bytes from seed 5, and the append adds 12 and 13. Had the insertion
	// moved the tail to the new record, these bytes would have gone there.
	KT_EXPECT_TRUE(bytes_are(record(sb, 5), 5, 9));
	KT_EXPECT_TRUE(consistent(sb));
	// A chain whose rest cannot be merged leaves the tail where it was.
	sbinsertoob_locked(sb, cat(mk(4, 20, MT_OOBDATA), mk(1100, 24, MT_OOBDATA, true)));
	// The 1100 bytes can't join the 4 in a plain mbuf, so the record keeps two mbufs. It sits at
	// index 3, behind the three out-of-band records.
	KT_EXPECT_EQ(nrecords(sb), 7);
	KT_EXPECT_TRUE(bytes_are(record(sb, 3), 20, 1104));
	KT_EXPECT_TRUE(consistent(sb));

	// Control in front of out-of-band data is looked through.
	sbflush_locked(sb);
	sbappendrecord_locked(sb, cat(sbcreatecontrol("y", 1, 1, 1), mk(3, 30, MT_OOBDATA)));
	sbappendrecord_locked(sb, sbcreatecontrol("z", 1, 1, 1));   // control alone is not out-of-band
	sbinsertoob_locked(sb, mk(3, 40, MT_OOBDATA));
	KT_EXPECT_EQ(nrecords(sb), 3);
	// The new record passed the control message with out-of-band data behind it and stopped before
	// the lone control message.
	KT_EXPECT_EQ((uint8_t)record(sb, 1)->m_data[0], 40);
	KT_EXPECT_TRUE(consistent(sb));
	SOCKBUF_UNLOCK(sb);
	sbt_free(so);
}

// ---- Removal

KTEST(SockBuf, DropWalksRecords)
{
	struct socket *so = sbt_socket();
	struct sockbuf *sb = &so->so_rcv;
	KT_ASSERT_EQ(sbreserve(sb, 100000, so, nullptr), 1);
	SOCKBUF_LOCK(sb);
	// Plain mbufs of 200 bytes: none fits behind another.
	struct mbuf *r1 = cat(mk(200, 0), cat(mk(200, 200), mk(200, (uint8_t)400)));
	sbappendrecord_locked(sb, r1);
	sbappendrecord_locked(sb, mk(50, 44));
	KT_EXPECT_EQ(chain_len(sb->sb_mb), 3);
	// This frees the first mbuf and cuts 100 bytes off the second. The 300 left start at byte 300
	// of the pattern, 44 modulo 256.
	sbdrop_locked(sb, 300);
	KT_EXPECT_EQ(nrecords(sb), 2);
	KT_EXPECT_EQ(chain_len(sb->sb_mb), 2);
	KT_EXPECT_TRUE(bytes_are(sb->sb_mb, (uint8_t)300, 300));
	KT_EXPECT_TRUE(consistent(sb));
	// 325 bytes take the 300 left of the first record and 25 of the second, so the drop crosses a
	// record boundary and the second record becomes the head.
	sbdrop_locked(sb, 325);
	KT_EXPECT_EQ(nrecords(sb), 1);
	KT_EXPECT_TRUE(bytes_are(sb->sb_mb, 44 + 25, 25));
	KT_EXPECT_TRUE(consistent(sb));
	sbdrop_locked(sb, 25);
	KT_EXPECT_TRUE(sb->sb_mb == nullptr);
	KT_EXPECT_EQ(sb->sb_mbcnt, 0u);
	KT_EXPECT_TRUE(consistent(sb));

	// The only record loses its first mbuf: the next one heads it.
	sbappendrecord_locked(sb, cat(mk(200, 0), mk(200, 200)));
	// The freed mbuf was head of the only record, so sb_lastrecord has to follow to the next one.
	// The append below relies on it to find the open record.
	sbdrop_locked(sb, 250);
	KT_EXPECT_TRUE(bytes_are(sb->sb_mb, 250, 150));
	KT_EXPECT_TRUE(consistent(sb));
	sbappend_locked(sb, mk(5, (uint8_t)400));
	KT_EXPECT_TRUE(bytes_are(sb->sb_mb, 250, 155));
	KT_EXPECT_TRUE(consistent(sb));
	sbflush_locked(sb);

	// Dropping a record frees all of it, whatever its length.
	sbappendrecord_locked(sb, cat(mk(10, 0), mk(600, 10, MT_DATA, true)));
	sbappendrecord_locked(sb, mk(20, 1));
	// Drops by record and not by bytes: both mbufs go, with all 610 bytes, and the 20-byte record
	// moves to the front.
	sbdroprecord_locked(sb);
	KT_EXPECT_EQ(nrecords(sb), 1);
	KT_EXPECT_EQ(sb->sb_cc, 20u);
	KT_EXPECT_TRUE(consistent(sb));
	sbdroprecord_locked(sb);
	KT_EXPECT_TRUE(consistent(sb));
	sbdroprecord_locked(sb);   // nothing there
	KT_EXPECT_TRUE(consistent(sb));
	SOCKBUF_UNLOCK(sb);
	sbt_free(so);
}

KTEST_BOOT(SockBuf, DropPastTheEndPanics, { nullptr, {}, "sbdrop" })
{
	struct socket *so = sbt_socket();
	(void)sbreserve(&so->so_rcv, 1000, so, nullptr);
	sbappendrecord(&so->so_rcv, mk(10, 0));
	// One byte more than the buffer holds. The counters and the chain would disagree after that,
	// so it has to end in a panic.
	sbdrop(&so->so_rcv, 11);
}

KTEST(SockBuf, FlushAndRelease)
{
	struct socket *so = sbt_socket();
	struct sockbuf *sb = &so->so_rcv;
	int64_t base = user_total();
	KT_ASSERT_EQ(sbreserve(sb, 100000, so, curthread), 1);
	SOCKBUF_LOCK(sb);
	sbappendrecord_locked(sb, mk(10, 0));
	struct mbuf *empty = mk(0, 0);
	// This record adds nothing to sb_cc but costs an mbuf. A flush that ended once sb_cc reached 0
	// could leave such records behind, hence the check of sb_mbcnt.
	empty->m_flags |= M_EOR;
	sbappendrecord_locked(sb, empty);   // a record with no bytes
	sbappendrecord_locked(sb, cat(sbcreatecontrol("ab", 2, 1, 1), mk(300, 0, MT_DATA, true)));
	sbflush_locked(sb);
	KT_EXPECT_TRUE(sb->sb_mb == nullptr);
	KT_EXPECT_EQ(sb->sb_cc, 0u);
	KT_EXPECT_EQ(sb->sb_ctl, 0u);
	KT_EXPECT_EQ(sb->sb_mbcnt, 0u);
	KT_EXPECT_TRUE(consistent(sb));
	// A flush empties the buffer and keeps the reservation. The release further down also gives
	// the limits and the user's charge back.
	KT_EXPECT_EQ(sb->sb_hiwat, 100000u);
	sbappendrecord_locked(sb, mk(10, 0));
	sbrelease_locked(sb, so);
	KT_EXPECT_EQ(sb->sb_hiwat, 0u);
	KT_EXPECT_EQ(sb->sb_mbmax, 0u);
	KT_EXPECT_EQ(sb->sb_cc, 0u);
	KT_EXPECT_EQ(user_total(), base);
	SOCKBUF_UNLOCK(sb);
	sbt_free(so);
}

KTEST_BOOT(SockBuf, FlushWhileLockedPanics, { nullptr, {}, "sbflush_internal: locked" })
{
	struct socket *so = sbt_socket();
	SOCKBUF_LOCK(&so->so_rcv);
	(void)sb_lock(&so->so_rcv);
	// The holder of the sleep lock may be in the middle of walking the chain with the mutex
	// dropped, so a flush at this point must not go ahead.
	sbflush_locked(&so->so_rcv);
}

// ---- Control messages

KTEST(SockBuf, CreateControl)
{
	static uint8_t data[2100];
	for (int i = 0; i < (int)sizeof(data); i++)
		data[i] = (uint8_t)(i + 1);
	static const struct {
		int size;
		bool made;
		bool cluster;
		int len;
	} cases[] = {
		{ 0, true, false, 12 },
		{ 5, true, false, 20 },
		{ 220, true, false, 232 },
		{ 221, true, true, 236 },
		{ 2036, true, true, 2048 },
		{ 2037, false, false, 0 },
		{ -1, false, false, 0 },
	};
	// A message is a 12-byte header and the data, rounded up to 4: size 5 gives 17 and then 20.
	// 220 gives 232, the most a plain mbuf holds, and 2036 gives 2048, a full cluster. One byte
	// more in either case needs the next larger storage, and past a cluster there is none.
	for (const auto &c : cases) {
		struct mbuf *m = sbcreatecontrol(data, c.size, 0x11223344, 0x55667788);
		KT_EXPECT_EQ(m != nullptr, c.made);
		if (m == nullptr)
			continue;
		KT_EXPECT_EQ(m->m_type, MT_CONTROL);
		KT_EXPECT_EQ((m->m_flags & M_EXT) != 0, c.cluster);
		KT_EXPECT_EQ(m->m_len, c.len);
		const uint8_t *p = mtod(m, const uint8_t *);
		uint32_t hlen = (uint32_t)c.size + 12;
		// Little-endian length, level and type. The call takes the type before the level, the
		// header stores the level first. The length is the unpadded one: 17 for 5 bytes of data,
		// although m_len is 20.
		const uint8_t head[12] = { (uint8_t)hlen, (uint8_t)(hlen >> 8), 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11 };
		KT_EXPECT_EQ(memcmp(p, head, 12), 0);
		KT_EXPECT_EQ(memcmp(p + 12, data, (size_t)c.size), 0);
		// The padding must be zero, as it is part of the message and would otherwise carry old
		// contents of the mbuf to the reader.
		for (int i = 12 + c.size; i < c.len; i++)
			KT_EXPECT_EQ(p[i], 0);
		m_free(m);
	}
}

// ---- Sleep lock, waits and wake-ups

namespace {

// Shared between a test and the thread it starts. done is 0 while the thread is blocked and 1 once
// it got through; take_sleep_lock sets 2 after letting go. It lives on the test's stack, so the
// thread has to be finished with it before the test returns.
struct waiter {
	struct socket *so;
	struct sockbuf *sb;
	int done;
	int error;
	int ticks_waited;
	uint32_t cc_seen;
	uint16_t state_seen;
};

void wait_for_data(void *arg)
{
	struct waiter *w = (struct waiter *)arg;
	SOCKBUF_LOCK(w->sb);
	int t0 = ticks;
	// sbwait is entered and left with the mutex held. It is called once and not in a loop on a
	// condition, so the thread reports the first thing that ended the sleep.
	w->error = sbwait(w->sb);
	w->ticks_waited = ticks - t0;
	w->cc_seen = w->sb->sb_cc;
	w->state_seen = w->sb->sb_state;
	SOCKBUF_UNLOCK(w->sb);
	// Set after the results, so a test that sees 1 can read them all.
	w->done = 1;
	kthread_exit(0);
}

void take_sleep_lock(void *arg)
{
	struct waiter *w = (struct waiter *)arg;
	SOCKBUF_LOCK(w->sb);
	w->error = sb_lock(w->sb);
	w->done = 1;
	SOCKBUF_UNLOCK(w->sb);
	// The sleep lock outlives the mutex here: for 5 ticks others can take the mutex but not the
	// sleep lock.
	pause("hold", 5);
	SOCKBUF_LOCK(w->sb);
	sbunlock(w->sb);
	w->done = 2;
	SOCKBUF_UNLOCK(w->sb);
	kthread_exit(0);
}

} // namespace

KTEST(SockBuf, WaitEndsOnWakeup)
{
	struct socket *so = sbt_socket();
	struct waiter w = { so, &so->so_rcv, 0, -1, 0, 0, 0 };
	KT_ASSERT_EQ(soreserve(so, 8192, 8192), 0);
	kt_spawn(wait_for_data, &w, 100, "reader");
	kt_settle();
	KT_EXPECT_EQ(w.done, 0);
	KT_EXPECT_TRUE((so->so_rcv.sb_flags & SB_WAIT) != 0);
	SOCKBUF_LOCK(&so->so_rcv);
	sbappendrecord_locked(&so->so_rcv, mk(33, 0));
	// The wake-up is entered with the mutex held and drops it. The reader needs that mutex to get
	// out of sbwait, so it can't return before this.
	sorwakeup_locked(so);
	KT_EXPECT_FALSE(SOCKBUF_OWNED(&so->so_rcv));
	kt_settle();
	KT_EXPECT_EQ(w.done, 1);
	KT_EXPECT_EQ(w.error, 0);
	KT_EXPECT_EQ(w.cc_seen, 33u);
	KT_EXPECT_TRUE((so->so_rcv.sb_flags & SB_WAIT) == 0);

	// Shutting the send side wakes a writer.
	struct waiter ww = { so, &so->so_snd, 0, -1, 0, 0, 0 };
	kt_spawn(wait_for_data, &ww, 100, "writer");
	kt_settle();
	KT_EXPECT_EQ(ww.done, 0);
	// No space was freed and no data came; the state change alone must end the wait, or a writer
	// would sleep on for a socket that can't send again.
	socantsendmore(so);
	kt_settle();
	KT_EXPECT_EQ(ww.done, 1);
	KT_EXPECT_EQ(ww.error, 0);
	KT_EXPECT_TRUE((ww.state_seen & SS_CANTSENDMORE) != 0);
	sbt_free(so);
}

KTEST(SockBuf, WaitTimesOut)
{
	struct socket *so = sbt_socket();
	struct waiter w = { so, &so->so_rcv, 0, -1, 0, 0, 0 };
	so->so_rcv.sb_timeo = 20;
	kt_spawn(wait_for_data, &w, 100, "reader");
	// 19 of the 20 ticks have passed, so the reader must still sleep. The 5 more ticks leave it
	// time to run after the timeout.
	pause("t", 19);
	KT_EXPECT_EQ(w.done, 0);
	pause("t", 5);
	KT_EXPECT_EQ(w.done, 1);
	KT_EXPECT_EQ(w.error, EWOULDBLOCK);
	KT_EXPECT_EQ(w.ticks_waited, 20);
	sbt_free(so);
}

KTEST(SockBuf, WakeupWithoutWaitersJustUnlocks)
{
	struct socket *so = sbt_socket();
	SOCKBUF_LOCK(&so->so_rcv);
	// With nobody waiting the call still has to drop the mutex, as its callers count on that in
	// either case.
	sorwakeup_locked(so);
	KT_EXPECT_FALSE(SOCKBUF_OWNED(&so->so_rcv));
	socantrcvmore(so);
	KT_EXPECT_TRUE((so->so_rcv.sb_state & SS_CANTRCVMORE) != 0);
	KT_EXPECT_FALSE(SOCKBUF_OWNED(&so->so_rcv));
	sbt_free(so);
}

namespace {
struct upcall_seen {
	struct socket *so;
	void *arg;
	int waitflag;
	int calls;
	bool mutex_held;
};
// Starts zeroed and is never reset, so the counts in the test below are totals since boot.
struct upcall_seen upcall_log;

void record_upcall(struct socket *so, void *arg, int waitflag)
{
	upcall_log.so = so;
	upcall_log.arg = arg;
	upcall_log.waitflag = waitflag;
	upcall_log.calls++;
	// Recorded inside the call, the one moment at which it shows whether the socket code still
	// held the mutex. An upcall that used the buffer would otherwise lock it twice.
	upcall_log.mutex_held = SOCKBUF_OWNED(&so->so_rcv) != 0;
}
} // namespace

KTEST(SockBuf, WakeupCallsTheUpcallUnlocked)
{
	struct socket *so = sbt_socket();
	int cookie;
	so->so_upcall = record_upcall;
	so->so_upcallarg = &cookie;
	so->so_rcv.sb_flags |= SB_UPCALL;
	sorwakeup(so);
	KT_EXPECT_EQ(upcall_log.calls, 1);
	KT_EXPECT_TRUE(upcall_log.so == so);
	KT_EXPECT_TRUE(upcall_log.arg == &cookie);
	KT_EXPECT_EQ(upcall_log.waitflag, M_NOWAIT);
	KT_EXPECT_FALSE(upcall_log.mutex_held);
	// The send buffer's wake-up does not reach the receive upcall.
	sowwakeup(so);
	KT_EXPECT_EQ(upcall_log.calls, 1);
	// The function pointer stays set. The flag alone decides whether the upcall is made.
	so->so_rcv.sb_flags &= ~SB_UPCALL;
	sorwakeup(so);
	KT_EXPECT_EQ(upcall_log.calls, 1);
	sbt_free(so);
}

KTEST(SockBuf, SleepLockWithAndWithoutWait)
{
	struct socket *so = sbt_socket();
	struct sockbuf *sb = &so->so_snd;
	struct waiter w = { so, sb, 0, -1, 0, 0, 0 };
	SOCKBUF_LOCK(sb);
	KT_EXPECT_EQ(sblock(sb, 0), 0);
	KT_EXPECT_TRUE((sb->sb_flags & SB_LOCK) != 0);
	// The sleep lock doesn't recurse: the thread that holds it is refused as well, here without
	// waiting.
	KT_EXPECT_EQ(sblock(sb, 0), EWOULDBLOCK);
	SOCKBUF_UNLOCK(sb);
	kt_spawn(take_sleep_lock, &w, 100, "locker");
	kt_settle();
	KT_EXPECT_EQ(w.done, 0);
	SOCKBUF_LOCK(sb);
	KT_EXPECT_TRUE((sb->sb_flags & SB_WANT) != 0);
	sbunlock(sb);
	// The mutex has been held since before the unlock, so the waiter can't have run yet and both
	// flags must be clear.
	KT_EXPECT_EQ(sb->sb_flags & (SB_LOCK | SB_WANT), 0);
	SOCKBUF_UNLOCK(sb);
	// One tick lets the other thread take the sleep lock, and the checks below fall within the 5
	// ticks it holds it.
	pause("t", 1);
	KT_EXPECT_EQ(w.done, 1);
	KT_EXPECT_EQ(w.error, 0);
	SOCKBUF_LOCK(sb);
	KT_EXPECT_EQ(sblock(sb, 0), EWOULDBLOCK);
	// Waiting for it: this thread gets it once the other lets go.
	KT_EXPECT_EQ(sblock(sb, SBL_WAIT), 0);
	// The other thread sets 2 under the same mutex hold in which it lets go, so this thread, back
	// with the mutex, must find 2 and not 1.
	KT_EXPECT_EQ(w.done, 2);
	KT_EXPECT_TRUE((sb->sb_flags & SB_LOCK) != 0);
	sbunlock(sb);
	SOCKBUF_UNLOCK(sb);
	sbt_free(so);
}

// ---- Receive flush

namespace {
int disposed;
// Zero if the chain handed over was null, so that the first byte of a real chain, 77 in the test,
// can be told from it.
uint8_t disposed_first;
void dispose_rights(struct mbuf *m)
{
	disposed++;
	disposed_first = m != nullptr ? (uint8_t)m->m_data[0] : 0;
}
struct domain rights_domain = {};
struct protosw rights_proto = {};
} // namespace

KTEST(SockBuf, SorflushDiscardsTheReceiveSide)
{
	struct socket *so = sbt_socket();
	rights_domain.dom_dispose = dispose_rights;
	rights_proto.pr_domain = &rights_domain;
	// PR_RIGHTS is what makes the flush hand the discarded chain to dom_dispose, so that rights
	// carried in it can be released before the mbufs go.
	rights_proto.pr_flags = PR_RIGHTS;
	so->so_proto = &rights_proto;
	int64_t base = user_total();
	KT_ASSERT_EQ(soreserve(so, 4096, 8192), 0);
	struct waiter w = { so, &so->so_rcv, 0, -1, 0, 0, 0 };
	kt_spawn(wait_for_data, &w, 100, "reader");
	kt_settle();
	SOCKBUF_LOCK(&so->so_rcv);
	sbappendrecord_locked(&so->so_rcv, mk(100, 77));
	// The appends don't wake the reader, so it sleeps until sorflush marks the side as closed.
	sbappendrecord_locked(&so->so_rcv, mk(900, 1, MT_DATA, true));
	SOCKBUF_UNLOCK(&so->so_rcv);
	sorflush(so);
	kt_settle();
	KT_EXPECT_EQ(w.done, 1);
	KT_EXPECT_EQ(w.error, 0);
	KT_EXPECT_TRUE((w.state_seen & SS_CANTRCVMORE) != 0);
	// One call for the whole chain although two records were queued, and it starts at the first of
	// them.
	KT_EXPECT_EQ(disposed, 1);
	KT_EXPECT_EQ(disposed_first, 77);
	struct sockbuf *sb = &so->so_rcv;
	KT_EXPECT_TRUE(sb->sb_mb == nullptr);
	KT_EXPECT_EQ(sb->sb_cc, 0u);
	KT_EXPECT_EQ(sb->sb_mbcnt, 0u);
	KT_EXPECT_EQ(sb->sb_hiwat, 0u);
	KT_EXPECT_EQ(sb->sb_flags, 0);
	KT_EXPECT_TRUE((sb->sb_state & SS_CANTRCVMORE) != 0);
	// The receive reservation went back; the send one stays.
	KT_EXPECT_EQ(user_total(), base + 4096);
	// A protocol without rights is not asked to dispose of anything.
	rights_proto.pr_flags = 0;
	SOCKBUF_LOCK(sb);
	// The reservation is 0 by now. sbappendrecord_locked doesn't check for room, so the record
	// goes in all the same and gives the second flush something to discard.
	sbappendrecord_locked(sb, mk(10, 0));
	SOCKBUF_UNLOCK(sb);
	sorflush(so);
	KT_EXPECT_EQ(disposed, 1);
	KT_EXPECT_TRUE(sb->sb_mb == nullptr);
	sbt_free(so);
	KT_EXPECT_EQ(user_total(), base);
}

KTEST(SockBuf, ListingSummary)
{
	struct sockbuf sb = {};
	// Every byte of the larger values differs, so swapped fields or a wrong byte order would show.
	// The negative low-water mark checks that the sign is carried into all four bytes.
	sb.sb_cc = 0x01020304;
	sb.sb_hiwat = 0x11121314;
	sb.sb_mbcnt = 0x21222324;
	sb.sb_mbmax = 0x31323334;
	sb.sb_lowat = -2;
	sb.sb_timeo = 0x51525354;
	sb.sb_flags = 0x1BC;
	struct xsockbuf x;
	sbtoxsockbuf(&sb, &x);
	uint8_t out[XSOCKBUF_SIZE];
	// Filled with a value that no byte of the expected record has, so a byte the encoder skips
	// makes the comparison fail.
	memset(out, 0xee, sizeof(out));
	xsockbuf_encode(&x, out);
	static const uint8_t want[XSOCKBUF_SIZE] = {
		0x04, 0x03, 0x02, 0x01, 0x14, 0x13, 0x12, 0x11, 0x24, 0x23, 0x22, 0x21, 0x34, 0x33,
		0x32, 0x31, 0xfe, 0xff, 0xff, 0xff, 0x54, 0x53, 0x52, 0x51, 0xbc, 0x01, 0x00, 0x00,
	};
	KT_EXPECT_EQ(memcmp(out, want, sizeof(want)), 0);
}

// ---- Through the test protocol

namespace {

char send_buf[4096];

int send_record(struct socket *so, int len, uint8_t seed)
{
	// len must not exceed the 4096 bytes of send_buf. The buffer is shared and filled anew for
	// each call.
	for (int i = 0; i < len; i++)
		send_buf[i] = (char)(uint8_t)(seed + i);
	struct iovec iov = { send_buf, (uint32_t)len };
	struct uio uio = { &iov, 1, 0, len, UIO_SYSSPACE, UIO_WRITE, curthread };
	return sosend(so, nullptr, &uio, nullptr, nullptr, 0, curthread);
}

// Shared between a test and its receiving thread. The tests keep it static, so the 2048-byte
// buffer stays off the kernel stack.
struct receiver {
	struct socket *so;
	int done;
	int error;
	int got;
	int ticks_waited;
	char buf[2048];
};

void receive_one(void *arg)
{
	struct receiver *r = (struct receiver *)arg;
	struct iovec iov = { r->buf, (uint32_t)sizeof(r->buf) };
	struct uio uio = { &iov, 1, 0, (int32_t)sizeof(r->buf), UIO_SYSSPACE, UIO_READ, curthread };
	int flags = 0;
	int t0 = ticks;
	r->error = soreceive(r->so, nullptr, &uio, nullptr, nullptr, &flags);
	r->ticks_waited = ticks - t0;
	// uio_resid is what the call left unfilled, so the difference is the number of bytes received,
	// 0 after a timeout.
	r->got = (int)sizeof(r->buf) - uio.uio_resid;
	r->done = 1;
	kthread_exit(0);
}

} // namespace

KTEST(SockBufProto, DatagramsAreAccountedInTheReceiveBuffer)
{
	int64_t base = user_total();
	struct socket *a, *b;
	KT_ASSERT_EQ(ktproto_pair(SOCK_DGRAM, &a, &b), 0);
	// Both buffers of both sockets are charged to the user.
	KT_EXPECT_EQ(user_total() - base, 4 * (int64_t)ktproto_recvspace);
	KT_EXPECT_EQ(b->so_rcv.sb_hiwat, ktproto_recvspace);
	KT_EXPECT_EQ(b->so_rcv.sb_mbmax, 8 * ktproto_recvspace);
	KT_EXPECT_EQ(b->so_snd.sb_lowat, MCLBYTES);
	KT_EXPECT_EQ(b->so_rcv.sb_lowat, 1);

	// Each length is also the seed of its record, so a record handed over out of order or mixed
	// with another fails its check.
	static const int lens[] = { 1, 100, 1024, 1500 };
	uint32_t data = 0;
	for (int len : lens) {
		KT_ASSERT_EQ(send_record(a, len, (uint8_t)len), 0);
		data += (uint32_t)len;
	}
	struct sockbuf *sb = &b->so_rcv;
	SOCKBUF_LOCK(sb);
	KT_EXPECT_EQ(nrecords(sb), 4);
	KT_EXPECT_TRUE(consistent(sb));
	// Each record: the sender's address, then its data.
	uint32_t addrs = 0;
	for (int i = 0; i < 4; i++) {
		const struct mbuf *r = record(sb, i);
		KT_EXPECT_EQ(r->m_type, MT_SONAME);
		addrs += (uint32_t)r->m_len;
		KT_EXPECT_TRUE(bytes_are(r->m_next, (uint8_t)lens[i], lens[i]));
	}
	KT_EXPECT_EQ(sb->sb_cc, addrs + data);
	// The records carry no control messages, so the address bytes alone make up sb_ctl.
	KT_EXPECT_EQ(sb->sb_ctl, addrs);
	SOCKBUF_UNLOCK(sb);

	// Shutting the read side flushes it and gives its reservation back.
	KT_EXPECT_EQ(soshutdown(b, 0), 0);
	KT_EXPECT_TRUE(b->so_rcv.sb_mb == nullptr);
	KT_EXPECT_EQ(b->so_rcv.sb_cc, 0u);
	KT_EXPECT_EQ(b->so_rcv.sb_mbcnt, 0u);
	KT_EXPECT_TRUE((b->so_rcv.sb_state & SS_CANTRCVMORE) != 0);
	// One of the four reservations is gone, that of b's receive side. Closing both sockets must
	// return the other three and not this one twice.
	KT_EXPECT_EQ(user_total() - base, 3 * (int64_t)ktproto_recvspace);
	KT_EXPECT_EQ(soclose(a), 0);
	KT_EXPECT_EQ(soclose(b), 0);
	KT_EXPECT_EQ(user_total(), base);
}

KTEST(SockBufProto, BlockedReceiverWokenBySend)
{
	struct socket *a, *b;
	KT_ASSERT_EQ(ktproto_pair(SOCK_SEQPACKET, &a, &b), 0);
	static struct receiver r;
	r.so = b;
	kt_spawn(receive_one, &r, 100, "receiver");
	kt_settle();
	// Nothing has been sent yet, so the thread must be asleep inside soreceive, with SB_WAIT set
	// on the buffer.
	KT_EXPECT_EQ(r.done, 0);
	KT_EXPECT_TRUE((b->so_rcv.sb_flags & SB_WAIT) != 0);
	KT_ASSERT_EQ(send_record(a, 700, 9), 0);
	kt_settle();
	KT_EXPECT_EQ(r.done, 1);
	KT_EXPECT_EQ(r.error, 0);
	KT_EXPECT_EQ(r.got, 700);
	bool same = true;
	for (int i = 0; i < 700; i++)
		same = same && (uint8_t)r.buf[i] == (uint8_t)(9 + i);
	KT_EXPECT_TRUE(same);
	SOCKBUF_LOCK(&b->so_rcv);
	KT_EXPECT_TRUE(consistent(&b->so_rcv));
	// The receive took the address along with the 700 bytes. An address left behind would still be
	// counted here.
	KT_EXPECT_EQ(b->so_rcv.sb_cc, 0u);
	SOCKBUF_UNLOCK(&b->so_rcv);
	KT_EXPECT_EQ(soclose(a), 0);
	KT_EXPECT_EQ(soclose(b), 0);
}

KTEST(SockBufProto, ReceiveTimesOutAfterTheBufferTimeout)
{
	struct socket *a, *b;
	KT_ASSERT_EQ(ktproto_pair(SOCK_DGRAM, &a, &b), 0);
	b->so_rcv.sb_timeo = 15;
	static struct receiver r;
	r.so = b;
	kt_spawn(receive_one, &r, 100, "receiver");
	pause("t", 14);
	KT_EXPECT_EQ(r.done, 0);
	// 14 ticks were too few, 17 are past the timeout of 15. The tick count taken by the thread
	// itself must be exactly 15.
	pause("t", 3);
	KT_EXPECT_EQ(r.done, 1);
	KT_EXPECT_EQ(r.error, EWOULDBLOCK);
	KT_EXPECT_EQ(r.ticks_waited, 15);
	KT_EXPECT_EQ(soclose(a), 0);
	KT_EXPECT_EQ(soclose(b), 0);
}
