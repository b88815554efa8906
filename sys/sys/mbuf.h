#ifndef _SYS_MBUF_H_
#define _SYS_MBUF_H_

// Mbufs: the 256-byte buffers every packet and socket message lives in, with
// their external storage (clusters, jumbo clusters, caller buffers), the
// packet header and its tags, the allocation zones, limits, statistics and
// the load throttle of allocations that may wait.
//
// The mbuf is laid out as on the 32-bit machine: every pointer inside it is a
// 32-bit word (kernel addresses fit in 32 bits), so the header is 24 bytes,
// a plain mbuf holds 232 data bytes and a packet-header mbuf 196.
#include "sys/callout.h"
#include "sys/eventhandler.h"
#include "sys/malloc.h"
#include "sys/types.h"
#include "sys/sys/uma_zone.h"
#include "sys/kptr32.h"

struct mbuf;
struct m_tag;
struct mtx;
struct thread;
struct uio;

// Design constants, also published in mbstat.
inline constexpr int MSIZE = 256;          // an mbuf, header included
inline constexpr int MLEN = 232;           // data bytes of a plain mbuf
inline constexpr int MHLEN = 196;          // data bytes of a packet-header mbuf
inline constexpr int MINCLSIZE = 197;      // a request of this size is worth a cluster
inline constexpr int MCLBYTES = 2048;      // a standard cluster
inline constexpr int MJUMPAGESIZE = 4096;  // jumbo clusters
inline constexpr int MJUM9BYTES = 9216;
inline constexpr int MJUM16BYTES = 16384;
inline constexpr int MT_NTYPES = 111;      // mbuf types 0..110

// Mbuf types.
inline constexpr int MT_DATA = 1;          // ordinary data
inline constexpr int MT_SONAME = 8;        // socket name
inline constexpr int MT_CONTROL = 14;      // control message
inline constexpr int MT_OOBDATA = 15;      // out-of-band data
inline constexpr int MT_SOSEND = 24;       // data built by the socket send path
inline constexpr int MT_SORCVOOB = 27;     // the socket receive path's out-of-band mbuf
inline constexpr int MT_DEBUGFREE = 99;    // freed into the pending-free queue
inline constexpr int MT_NOINIT = 255;      // the constructor leaves the mbuf as it is

// Flags (m_flags).
inline constexpr uint32_t M_EXT = 0x1;
inline constexpr uint32_t M_PKTHDR = 0x2;
inline constexpr uint32_t M_EOR = 0x4;
inline constexpr uint32_t M_RDONLY = 0x8;
inline constexpr uint32_t M_PROTO1 = 0x10;
inline constexpr uint32_t M_PROTO2 = 0x20;
inline constexpr uint32_t M_PROTO3 = 0x40;
inline constexpr uint32_t M_PROTO4 = 0x80;
inline constexpr uint32_t M_PROTO5 = 0x100;
// What the engines' transport takes a packet for: a whole layer-2 frame,
// or a layer-3 packet whose header is complete.
inline constexpr uint32_t TTP_MF_FRAME = M_PROTO4;
inline constexpr uint32_t TTP_MF_L3 = 0x400;
inline constexpr uint32_t M_SKIP_FIREWALL = 0x4000;
inline constexpr uint32_t M_FREELIST = 0x8000;
inline constexpr uint32_t M_FLOWID = 0x400000;
// Flags that travel with a moved or duplicated packet header.
inline constexpr uint32_t M_COPYFLAGS = 0x17fffe;
// The flag names of the chain printer, for "%b".
#define M_FLAG_BITS                                                            \
	"\20\1ext\2pkthdr\3eor\4rdonly\5proto1\6proto2\7proto3\10proto4"       \
	"\11proto5\17skipfw\20freelist"

// External storage kinds (ext_type).
inline constexpr int32_t EXT_CLUSTER = 1;    // zone "mbuf_cluster"
inline constexpr int32_t EXT_SFBUF = 2;      // sendfile page buffer
inline constexpr int32_t EXT_PACKET = 3;     // mbuf and cluster from "mbuf_packet"
inline constexpr int32_t EXT_JUMBOP = 4;
inline constexpr int32_t EXT_JUMBO9 = 5;
inline constexpr int32_t EXT_JUMBO16 = 6;
inline constexpr int32_t EXT_EXTREF = 400;   // the caller owns the counter

// A length meaning up to the end of the chain.
inline constexpr int M_COPYALL = 1000000000;

// The packet header: nine 32-bit words.
struct pkthdr {
	uint32_t rcvidx;          // receiving logical interface; 0 when none
	uint32_t fwdidx;          // interface or next hop the forwarding paths bind to
	int32_t len;              // total length of the packet
	uint32_t flowid;          // valid with M_FLOWID
	uint32_t proto[4];        // protocols' per-packet words
	kptr32<struct m_tag> tags;
};
static_assert(sizeof(struct pkthdr) == 36, "packet header is nine words");

typedef void m_ext_free_t(void *buf, void *args);

// External storage descriptor.
struct m_ext {
	kptr32<char> ext_buf;
	kptr32<m_ext_free_t> ext_free;      // release of caller storage
	kptr32<void> ext_args;
	uint32_t ext_size;
	kptr32<volatile uint32_t> ref_cnt;  // null while the storage has one holder
	int32_t ext_type;
};
static_assert(sizeof(struct m_ext) == 24, "external storage descriptor is six words");

struct mbuf {
	kptr32<struct mbuf> m_next;         // next mbuf of the packet
	kptr32<struct mbuf> m_nextpkt;      // next packet of a queue
	kptr32<char> m_data;                // start of the valid data
	int32_t m_len;
	uint32_t m_flags;
	int16_t m_type;
	uint16_t m_pad;
	union {
		struct {
			struct pkthdr m_pkthdr;
			union {
				struct m_ext m_ext;     // with M_EXT, with or without M_PKTHDR
				char m_pktdat[MHLEN];
			};
		};
		char m_dat[MLEN];
	};
};
static_assert(sizeof(struct mbuf) == MSIZE, "an mbuf is 256 bytes");
static_assert(offsetof(struct mbuf, m_dat) + MLEN == MSIZE, "plain data fills the mbuf");
static_assert(offsetof(struct mbuf, m_pktdat) + MHLEN == MSIZE, "header data fills the mbuf");

#define mtod(m, t) ((t)((m)->m_data.get()))

// Argument of the mbuf and packet constructors.
struct mb_args {
	int32_t flags;
	int16_t type;
};

// Packet tags: a 16-byte header, then the tag's data.
struct m_tag {
	kptr32<struct m_tag> m_tag_next;
	uint16_t m_tag_id;        // type; 0x800 marks a persistent tag
	uint16_t m_tag_len;       // data bytes after the header
	uint32_t m_tag_cookie;    // owner's name space; the kernel's own tags use 0
	kptr32<void(struct m_tag *)> m_tag_free;
};
static_assert(sizeof(struct m_tag) == 16, "tag header is 16 bytes");

inline constexpr uint16_t MTAG_PERSISTENT = 0x800;
inline constexpr uint16_t PACKET_TAG_MACLABEL = 19 | MTAG_PERSISTENT;   // 0x813
inline constexpr uint32_t MTAG_ABI_COMPAT = 0;                          // the kernel's cookie

// Allocation statistics, exported byte by byte as kern.ipc.mbstat.
struct mbstat {
	uint32_t m_mbufs;         // mbufs allocated now
	uint32_t m_mclusts;       // clusters of every size allocated now
	uint32_t m_drain;         // protocol drains on low memory
	uint32_t m_mcfail;        // failed copies
	uint32_t m_mpfail;        // failed pull-ups
	uint32_t m_msize;
	uint32_t m_mclbytes;
	uint32_t m_minclsize;
	uint32_t m_mlen;
	uint32_t m_mhlen;
	uint32_t m_mpclfail;      // failed pull-ups that needed a cluster
	uint32_t m_spare;
	uint16_t m_numtypes;
	uint16_t m_numtypes_pad;
	uint32_t sf_iocnt;
	uint32_t sf_allocfail;
	uint32_t sf_allocwait;
	uint32_t m_mbthrottle;    // waiting mbuf allocations that entered the throttle
	uint32_t m_clthrottle;    // waiting cluster allocations that entered the throttle
};
inline constexpr size_t MBSTAT_SIZE = 72;
// The 72-byte export of the record, little-endian words.
void mbstat_encode(const struct mbstat *st, uint8_t out[MBSTAT_SIZE]);

extern struct mbstat mbstat;

// Limits and scaling.
extern int nmbclusters, nmbufs, nmbjumbop, nmbjumbo9, nmbjumbo16;
extern int mbuf_scale, mbuf_scale_factor, mbuf_throttle_enable;
// Free-cluster reserve thresholds for the packet input paths.
extern int m_ncl_sys_thresh_low, m_ncl_sys_thresh_medium, m_ncl_sys_thresh_high;
extern int max_linkhdr, max_protohdr, max_hdr, max_datalen;

// Zones.
extern uma_zone_t zone_mbuf, zone_clust, zone_pack, zone_jumbop, zone_jumbo9, zone_jumbo16;

MALLOC_DECLARE(M_MBUF);
MALLOC_DECLARE(M_PACKET_TAGS);

// Load levels of the throttle.
struct mb_load_levels {
	const char *name;
	uint32_t level1;          // limit x 90 / 100
	uint32_t level2;          // limit x 94 / 100
	uint32_t level3;          // limit x 97 / 100
	int32_t level;            // current level 0..3
	int32_t last_level;       // level last reported
	struct callout monitor;   // re-check of the level monitor, under Giant
};
extern struct mb_load_levels mbuf_load_levels, mcl_load_levels;

inline constexpr int MB_MONITOR_PERIOD_S = 5;   // re-check period in seconds
inline constexpr int MB_ZFAIL_REPORT_S = 60;    // zone failures reported at most this often

// The throttle. mbuf_throttle and mcl_throttle return 0 once the caller may
// go on (they may sleep; they never return anything else).
int mbuf_throttle(int how, int type);
int mcl_throttle(int how, int type);
int mb_load_level(struct mb_load_levels *levels, uint32_t count);
int mb_throttle(int how, int type, int pauses, int level);
// Ticks to wait before the next look at the level, after `pauses` waits;
// 0 lets the allocation go on.
int mb_throttle_delay(int pauses, int level);
void mb_throttle_monitor(struct mb_load_levels *levels);
// True when the thread belongs to a kernel process, which is never throttled.
bool mb_thread_is_kernel(const struct thread *td);

void mb_uma_zalloc_fail(uma_zone_t zone, void *arg, int how);
uint32_t qzv_get_nmbclusters(void);
uint32_t qzv_get_nmbufs(void);

// Zone callbacks.
int mb_ctor_mbuf(void *mem, int size, void *arg, int how);
void mb_dtor_mbuf(void *mem, int size, void *arg);
int mb_ctor_clust(void *mem, int size, void *arg, int how);
void mb_dtor_clust(void *mem, int size, void *arg);
int mb_ctor_pack(void *mem, int size, void *arg, int how);
void mb_dtor_pack(void *mem, int size, void *arg);
int mb_zinit_pack(void *mem, int size, int how);
void mb_zfini_pack(void *mem, int size);

// Events.
typedef void (*nmbclusters_change_fn)(void *);
EVENTHANDLER_DECLARE(nmbclusters_change, nmbclusters_change_fn);

// The allocation sequence every site follows: a look at the load, the
// throttle above the first level, the zone, the failure report.
static inline bool mb_mbuf_loaded(void)
{
	return mbstat.m_mbufs >= mbuf_load_levels.level1 && mbuf_throttle_enable != 0;
}

static inline bool mb_clust_loaded(void)
{
	return mbstat.m_mclusts >= mcl_load_levels.level1 && mbuf_throttle_enable != 0;
}

static inline struct mbuf *m_get_flags(int how, int type, int flags)
{
	if (__builtin_expect(mb_mbuf_loaded(), 0) && mbuf_throttle(how, type) != 0)
		return nullptr;
	struct mb_args args = { flags, (int16_t)type };
	struct mbuf *m = (struct mbuf *)uma_zalloc_arg(zone_mbuf, &args, how);
	if (m == nullptr)
		mb_uma_zalloc_fail(zone_mbuf, &args, how);
	return m;
}

static inline struct mbuf *m_get(int how, int type) { return m_get_flags(how, type, 0); }
static inline struct mbuf *m_gethdr(int how, int type) { return m_get_flags(how, type, (int)M_PKTHDR); }

// An mbuf with a cluster attached, from the packet zone.
static inline struct mbuf *m_getcl(int how, int type, int flags)
{
	if (__builtin_expect(mb_clust_loaded(), 0) && mcl_throttle(how, type) != 0)
		return nullptr;
	struct mb_args args = { flags, (int16_t)type };
	struct mbuf *m = (struct mbuf *)uma_zalloc_arg(zone_pack, &args, how);
	if (m == nullptr)
		mb_uma_zalloc_fail(zone_pack, &args, how);
	return m;
}

// The zone of a cluster size (2048 or a jumbo size); null for any other.
uma_zone_t m_cluster_zone(int size);

// Attach a cluster of the given size; success shows as M_EXT on the mbuf.
static inline void m_cljget(struct mbuf *m, int how, int size)
{
	uma_zone_t zone = m_cluster_zone(size);
	if (zone == nullptr)
		return;
	if (__builtin_expect(mb_clust_loaded(), 0) && mcl_throttle(how, m->m_type) != 0)
		return;
	m->m_ext.ext_buf = nullptr;
	if (uma_zalloc_arg(zone, m, how) == nullptr)
		mb_uma_zalloc_fail(zone, m, how);
}

static inline void m_clget(struct mbuf *m, int how) { m_cljget(m, how, MCLBYTES); }

// Writability and free space (external storage is writable while it is not
// read-only and has at most one holder).
static inline bool m_writable(const struct mbuf *m)
{
	if (!(m->m_flags & M_EXT))
		return true;
	if (m->m_flags & M_RDONLY)
		return false;
	const volatile uint32_t *rc = m->m_ext.ref_cnt;
	return rc == nullptr || *rc <= 1;
}

// Start of the storage an mbuf's data lives in, and its size.
static inline char *m_storage(struct mbuf *m)
{
	if (m->m_flags & M_EXT)
		return m->m_ext.ext_buf;
	return (m->m_flags & M_PKTHDR) ? m->m_pktdat : m->m_dat;
}

static inline int m_storage_size(const struct mbuf *m)
{
	if (m->m_flags & M_EXT)
		return (int)m->m_ext.ext_size;
	return (m->m_flags & M_PKTHDR) ? MHLEN : MLEN;
}

static inline int m_leadingspace(struct mbuf *m)
{
	if (m->m_flags & M_EXT)
		return m_writable(m) ? (int)(m->m_data - m->m_ext.ext_buf) : 0;
	return (int)(m->m_data - m_storage(m));
}

static inline int m_trailingspace(struct mbuf *m)
{
	if (!m_writable(m))
		return 0;
	if (m->m_flags & M_EXT)
		return (int)(m->m_ext.ext_buf + m->m_ext.ext_size - (m->m_data + m->m_len));
	return (int)((char *)m + MSIZE - (m->m_data + m->m_len));
}

// Chain operations.
int m_length(struct mbuf *m, struct mbuf **last);
int m_fixhdr(struct mbuf *m);
struct mbuf *m_getptr(struct mbuf *m, int loc, int *off);
void m_align(struct mbuf *m, int len);
void m_copydata(const struct mbuf *m, int off, int len, void *cp);
int m_copydata_nopanic(const struct mbuf *m, int off, int len, void *cp);
int m_apply(struct mbuf *m, int off, int len, int (*f)(void *arg, void *data, u_int len), void *arg);
void m_move_pkthdr(struct mbuf *to, struct mbuf *from);
int m_dup_pkthdr(struct mbuf *to, struct mbuf *from, int how);
void m_extadd(struct mbuf *m, char *buf, u_int size, m_ext_free_t *freef, void *args, int flags, int type);
struct mbuf *m_free(struct mbuf *m);
void m_freem(struct mbuf *m);
void mb_free_ext(struct mbuf *m);
struct mbuf *m_free_debug(struct mbuf *m);
struct mbuf *m_free_no_debug(struct mbuf *m);
struct mbuf *m_prepend(struct mbuf *m, int len, int how);
int m_append(struct mbuf *m, int len, const void *cp);
void m_copyback(struct mbuf *m, int off, int len, const void *cp);
struct mbuf *m_getm(struct mbuf *m, int len, int how, int type);
struct mbuf *m_copym(struct mbuf *m, int off, int len, int how);
struct mbuf *m_copypacket(struct mbuf *m, int how);
struct mbuf *m_dup(struct mbuf *m, int how);
struct mbuf *m_defrag(struct mbuf *m, int how);
struct mbuf *m_collapse(struct mbuf *m, int how, int maxfrags);
struct mbuf *m_unshare(struct mbuf *m, int how);
void m_cat(struct mbuf *m, struct mbuf *n);
void m_adj(struct mbuf *m, int len);
struct mbuf *m_split(struct mbuf *m, int len, int how);
struct mbuf *m_pullup(struct mbuf *m, int len);
struct mbuf *m_copyup(struct mbuf *m, int len, int dstoff);
struct mbuf *m_devget(char *buf, int totlen, int off, uint32_t rcvidx,
    void (*copy)(char *from, void *to, u_int len));
struct mbuf *m_uiotombuf(struct uio *uio, int how, int len, int align);
void m_print(const struct mbuf *m, int maxlen);
struct mbuf *m_pulldown(struct mbuf *m, int off, int len, int *offp);

// Failed copy-ups.
extern uint32_t MSFail;

// The pending-free debug queue.
struct m_mbuf_debug {
	uint32_t pend_free;       // freed mbufs are queued instead of released
	uint32_t info_enable;     // record type, data pointer and a trace in each
	uint32_t trace_depth;
	uint32_t max_pending;
	uint32_t num_pending;
	struct mbuf *head;        // oldest
	struct mbuf *tail;        // newest
};
inline constexpr uint32_t MBUF_DEBUG_MAX_TRACE = 30;
inline constexpr uintptr_t M_DATA_POISON = 0xdead;
extern struct m_mbuf_debug m_mbuf_debug;
extern struct mtx mbuf_debug_lock;
void mbuf_debug_set_pend_free(uint32_t on);
void mbuf_debug_set_max_pending(uint32_t max);
int mbuf_debug_set_trace_depth(uint32_t depth);

// Packet tags.
struct m_tag *m_tag_alloc(uint32_t cookie, int type, int len, int wait);
void m_tag_free_default(struct m_tag *t);
struct m_tag *m_tag_locate(struct mbuf *m, uint32_t cookie, int type, struct m_tag *start);
void m_tag_delete(struct mbuf *m, struct m_tag *t);
void m_tag_delete_chain(struct mbuf *m, struct m_tag *t);
void m_tag_delete_nonpersistent(struct mbuf *m);
struct m_tag *m_tag_copy(struct m_tag *t, int how);
int m_tag_copy_chain(struct mbuf *to, struct mbuf *from, int how);

static inline void *m_tag_data(struct m_tag *t) { return t + 1; }
static inline struct m_tag *m_tag_first(struct mbuf *m) { return m->m_pkthdr.tags; }
static inline struct m_tag *m_tag_next(struct mbuf *m, struct m_tag *t) { return t->m_tag_next; }
static inline void m_tag_prepend(struct mbuf *m, struct m_tag *t)
{
	t->m_tag_next = m->m_pkthdr.tags;
	m->m_pkthdr.tags = t;
}
static inline struct m_tag *m_tag_find(struct mbuf *m, int type, struct m_tag *start)
{
	return m_tag_locate(m, MTAG_ABI_COMPAT, type, start);
}

// Links chain m at the end of the chain at *head, whose last mbuf is *tail
// (the socket layer's send and receive paths and its option copies).
static inline void mchain_append(struct mbuf **head, struct mbuf **tail, struct mbuf *m)
{
	if (*head == nullptr)
		*head = m;
	else
		(*tail)->m_next = m;
	for (*tail = m; (*tail)->m_next != nullptr; *tail = (*tail)->m_next)
		;
}

#endif
