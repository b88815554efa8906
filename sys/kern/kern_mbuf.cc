// Mbuf and cluster zones with their constructors, the limits sized from
// memory, the allocation statistics, the low-memory reaction, the report of
// failed zone allocations and the load throttle of allocations that may wait.
#include "machine/machdep.h"
#include "sys/domain.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/pcpu.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/vm/uma.h"

MALLOC_DEFINE(M_MBUF, "mbuf", "mbuf storage counters");

struct mbstat mbstat;

int nmbclusters;
int nmbufs;
int nmbjumbop;
int nmbjumbo9;
int nmbjumbo16;
int mbuf_scale;
int mbuf_scale_factor = 120;
// The platform start-up turns the throttle on and applies the tunable again;
// either way it ends at the tunable's value, or on.
int mbuf_throttle_enable = 1;
int m_ncl_sys_thresh_low;
int m_ncl_sys_thresh_medium;
int m_ncl_sys_thresh_high;

uma_zone_t zone_mbuf;
uma_zone_t zone_clust;
uma_zone_t zone_pack;
uma_zone_t zone_jumbop;
uma_zone_t zone_jumbo9;
uma_zone_t zone_jumbo16;

struct mb_load_levels mbuf_load_levels = { "Mbuf", 0, 0, 0, 0, 0, {} };
struct mb_load_levels mcl_load_levels = { "Cluster", 0, 0, 0, 0, 0, {} };

// Sysctl nodes.
SYSCTL_NODE(_kern, OID_AUTO, ipc, CTLFLAG_RW, nullptr, "IPC");

// Memory in bytes, as the limits see it: the machine's pages in 32 bits.
static uint32_t mb_physmem_bytes(void)
{
	return (uint32_t)physmem * PAGE_SIZE;
}

static uint32_t mb_percent(int limit, int percent)
{
	if (limit <= 0)
		return 0;
	return (uint32_t)((uint64_t)limit * (uint64_t)percent / 100);
}

// A divisor of the scaling rules: the factor times a size. A factor below 1
// from the loader would divide by zero; it falls back to the default.
static uint64_t mb_scale_divisor(uint32_t size)
{
	int factor = mbuf_scale_factor > 0 ? mbuf_scale_factor : 120;
	return (uint64_t)factor * size;
}

// Limits, at the tunables level.
static void tunable_mbinit(void *)
{
	nmbclusters = maxusers * 64 + 1024;
	TUNABLE_INT_FETCH("kern.ipc.nmbclusters", &nmbclusters);
	TUNABLE_INT_FETCH("kern.ipc.nmbufs", &nmbufs);
}
SYSINIT(tunable_mbinit, SI_SUB_TUNABLES, SI_ORDER_ANY - 1, tunable_mbinit, nullptr);

static void talvo_tunable_mbinit(void *)
{
	TUNABLE_INT_FETCH("kern.ipc.nmbufs", &nmbufs);
	mbuf_scale = 0;
	mbuf_scale_factor = 120;
	TUNABLE_INT_FETCH("kern.ipc.mbuf_scale", &mbuf_scale);
	TUNABLE_INT_FETCH("kern.ipc.mbuf_scale_factor", &mbuf_scale_factor);
}
SYSINIT(talvo_tunable_mbinit, SI_SUB_TUNABLES, SI_ORDER_ANY, talvo_tunable_mbinit, nullptr);

TUNABLE_INT("kern.ipc.mbuf_throttle_enable", &mbuf_throttle_enable);

uint32_t qzv_get_nmbclusters(void)
{
	uint32_t mem = mb_physmem_bytes();
	int base = maxusers * 64 + 1024;
	TUNABLE_INT_FETCH("kern.ipc.nmbclusters", &base);
	uint32_t c = (uint32_t)base + min(mem / 51200, 20000);
	if (mbuf_scale != 0) {
		uint32_t scaled = (uint32_t)(mem / mb_scale_divisor(MCLBYTES));
		if (scaled > c)
			c = scaled;
	}
	return c;
}

uint32_t qzv_get_nmbufs(void)
{
	uint32_t n = (uint32_t)nmbufs;
	if (mbuf_scale != 0) {
		uint32_t mem = mb_physmem_bytes();
		uint32_t scaled = (uint32_t)(mem / mb_scale_divisor(MSIZE)) * 3 / 4;
		if (scaled > n)
			n = scaled;
	}
	return n;
}

// Zones, at the mbufs level.
static void mb_reclaim(void *arg, int flags);

static void mbuf_init(void *)
{
	zone_mbuf = uma_zcreate("mbuf", MSIZE, mb_ctor_mbuf, mb_dtor_mbuf, nullptr, nullptr,
	    MSIZE - 1, UMAZ_MAXBUCKET);
	zone_clust = uma_zcreate("mbuf_cluster", MCLBYTES, mb_ctor_clust, mb_dtor_clust, nullptr,
	    nullptr, UMA_ALIGN_PTR, UMAZ_REFCNT);
	if (nmbclusters > 0)
		uma_zone_set_max(zone_clust, nmbclusters);
	zone_pack = uma_zsecond_create("mbuf_packet", mb_ctor_pack, mb_dtor_pack, mb_zinit_pack,
	    mb_zfini_pack, zone_mbuf);
	zone_jumbop = uma_zcreate("mbuf_jumbo_pagesize", MJUMPAGESIZE, mb_ctor_clust, mb_dtor_clust,
	    nullptr, nullptr, UMA_ALIGN_PTR, UMAZ_REFCNT);
	if (nmbjumbop > 0)
		uma_zone_set_max(zone_jumbop, nmbjumbop);
	zone_jumbo9 = uma_zcreate("mbuf_jumbo_9k", MJUM9BYTES, mb_ctor_clust, mb_dtor_clust,
	    nullptr, nullptr, UMA_ALIGN_PTR, UMAZ_REFCNT);
	if (nmbjumbo9 > 0)
		uma_zone_set_max(zone_jumbo9, nmbjumbo9);
	zone_jumbo16 = uma_zcreate("mbuf_jumbo_16k", MJUM16BYTES, mb_ctor_clust, mb_dtor_clust,
	    nullptr, nullptr, UMA_ALIGN_PTR, UMAZ_REFCNT);
	if (nmbjumbo16 > 0)
		uma_zone_set_max(zone_jumbo16, nmbjumbo16);

	eventhandler_register(nullptr, "vm_lowmem", eventhandler_fn(mb_reclaim), nullptr,
	    EVENTHANDLER_PRI_FIRST);

	mbstat.m_mbufs = 0;
	mbstat.m_mclusts = 0;
	mbstat.m_drain = 0;
	mbstat.m_mcfail = 0;
	mbstat.m_mpfail = 0;
	mbstat.m_msize = MSIZE;
	mbstat.m_mclbytes = MCLBYTES;
	mbstat.m_minclsize = MINCLSIZE;
	mbstat.m_mlen = MLEN;
	mbstat.m_mhlen = MHLEN;
	mbstat.m_numtypes = MT_NTYPES;
	mbstat.sf_iocnt = 0;
	mbstat.sf_allocfail = 0;
	mbstat.sf_allocwait = 0;
}
SYSINIT(mbuf, SI_SUB_MBUF, SI_ORDER_FIRST, mbuf_init, nullptr);

static void mb_levels_init(struct mb_load_levels *lv, int limit)
{
	lv->level1 = mb_percent(limit, 90);
	lv->level2 = mb_percent(limit, 94);
	lv->level3 = mb_percent(limit, 97);
	lv->level = 0;
	lv->last_level = 0;
	callout_init(&lv->monitor, 0);
}

// The kernel map holds 4096 bytes per cluster of the limit, room for the
// cluster and its mbufs. A map made smaller by the loader, or an mbuf
// limit from the loader, would let full zones empty the map under
// everything else: both limits then shrink alike until their slabs fit the
// map's share for mbufs. A slab page holds fifteen mbufs, and a cluster
// slab takes a header besides.
static void mb_fit_kmem(void)
{
	uint64_t share = vm_kmem_size > 2 * KMEM_OTHER_BYTES ? vm_kmem_size - KMEM_OTHER_BYTES : vm_kmem_size / 2;
	uint64_t need = (uint64_t)nmbclusters * (MCLBYTES + 64) + (uint64_t)nmbufs * (PAGE_SIZE / 15);
	if (need <= share)
		return;
	nmbclusters = (int)((uint64_t)nmbclusters * share / need);
	nmbufs = (int)((uint64_t)nmbufs * share / need);
}

static void talvo_mbuf_init(void *)
{
	uint32_t c = qzv_get_nmbclusters();
	if ((int)c > nmbclusters)
		nmbclusters = (int)c;
	uint32_t n = qzv_get_nmbufs();
	if (n > (uint32_t)nmbufs)
		nmbufs = (int)n;
	if (nmbufs == 0)
		nmbufs = 4 * nmbclusters;
	mb_fit_kmem();
	uma_zone_set_max(zone_mbuf, nmbufs);

	int reserve = nmbclusters * 15 / 100;
	m_ncl_sys_thresh_low = reserve * 95 / 100;
	m_ncl_sys_thresh_medium = reserve * 70 / 100;
	m_ncl_sys_thresh_high = reserve * 30 / 100;

	mtx_init(&mbuf_debug_lock, "mbuf debug", nullptr, MTX_DEF);
	if (nmbclusters > 0)
		uma_zone_set_max(zone_clust, nmbclusters);

	mbstat.m_spare = 0;
	mb_levels_init(&mbuf_load_levels, nmbufs);
	mb_levels_init(&mcl_load_levels, nmbclusters);
	mbstat.m_mbthrottle = 0;
	mbstat.m_clthrottle = 0;
}
SYSINIT(talvo_mbuf, SI_SUB_MBUF, SI_ORDER_SECOND, talvo_mbuf_init, nullptr);

uma_zone_t m_cluster_zone(int size)
{
	switch (size) {
	case MCLBYTES:
		return zone_clust;
	case MJUMPAGESIZE:
		return zone_jumbop;
	case MJUM9BYTES:
		return zone_jumbo9;
	case MJUM16BYTES:
		return zone_jumbo16;
	default:
		return nullptr;
	}
}

// Constructors and destructors.

// The security label of a new packet; without a policy that labels
// packets this is the flag's test alone.
static inline int mb_mac_init_mbuf(struct mbuf *m, int how)
{
	return __predict_false(mac_labelmbufs) ? mac_init_mbuf(m, how) : 0;
}

static int mb_init_pkthdr(struct mbuf *m, int how)
{
	m->m_pkthdr.rcvidx = 0;
	m->m_pkthdr.fwdidx = 0;
	m->m_pkthdr.len = 0;
	m->m_pkthdr.proto[0] = 0;
	m->m_pkthdr.proto[1] = 0;
	m->m_pkthdr.proto[2] = 0;
	m->m_pkthdr.tags = nullptr;
	return mb_mac_init_mbuf(m, how);
}

int mb_ctor_mbuf(void *mem, int size, void *arg, int how)
{
	struct mbuf *m = (struct mbuf *)mem;
	struct mb_args *args = (struct mb_args *)arg;

	if (args->type == MT_NOINIT)
		return 0;
	m->m_next = nullptr;
	m->m_nextpkt = nullptr;
	m->m_len = 0;
	m->m_flags = (uint32_t)args->flags;
	m->m_type = args->type;
	if (m->m_flags & M_PKTHDR) {
		m->m_data = m->m_pktdat;
		int error = mb_init_pkthdr(m, how);
		if (error != 0)
			return error;
	} else {
		m->m_data = m->m_dat;
	}
	mbstat.m_mbufs++;
	return 0;
}

void mb_dtor_mbuf(void *mem, int size, void *arg)
{
	struct mbuf *m = (struct mbuf *)mem;

	if (m->m_flags & M_PKTHDR)
		m_tag_delete_chain(m, nullptr);
	mbstat.m_mbufs--;
}

int mb_ctor_clust(void *mem, int size, void *arg, int how)
{
	struct mbuf *m = (struct mbuf *)arg;
	int32_t kind;

	switch (size) {
	case MCLBYTES:
		kind = EXT_CLUSTER;
		break;
	case MJUMPAGESIZE:
		kind = EXT_JUMBOP;
		break;
	case MJUM9BYTES:
		kind = EXT_JUMBO9;
		break;
	case MJUM16BYTES:
		kind = EXT_JUMBO16;
		break;
	default:
		panic("unknown cluster size");
	}
	if (m != nullptr) {
		m->m_ext.ext_buf = (char *)mem;
		m->m_data = (char *)mem;
		m->m_flags |= M_EXT;
		m->m_ext.ext_free = nullptr;
		m->m_ext.ext_args = nullptr;
		m->m_ext.ext_size = (uint32_t)size;
		m->m_ext.ext_type = kind;
		m->m_ext.ref_cnt = nullptr;
		m->m_pkthdr.fwdidx = 0;
	}
	mbstat.m_mclusts++;
	return 0;
}

void mb_dtor_clust(void *mem, int size, void *arg)
{
	mbstat.m_mclusts--;
}

// A packet item entering the zone's cache gets its cluster; the cluster of a
// cached item is not in use.
int mb_zinit_pack(void *mem, int size, int how)
{
	struct mbuf *m = (struct mbuf *)mem;

	m->m_ext.ext_buf = nullptr;
	if (uma_zalloc_arg(zone_clust, m, how) == nullptr || m->m_ext.ext_buf == nullptr)
		return ENOMEM;
	m->m_ext.ext_type = EXT_PACKET;
	mbstat.m_mclusts--;
	return 0;
}

void mb_zfini_pack(void *mem, int size)
{
	struct mbuf *m = (struct mbuf *)mem;

	uma_zfree_arg(zone_clust, m->m_ext.ext_buf, nullptr);
	m->m_ext.ext_buf = nullptr;
	mbstat.m_mclusts++;
}

int mb_ctor_pack(void *mem, int size, void *arg, int how)
{
	struct mbuf *m = (struct mbuf *)mem;
	struct mb_args *args = (struct mb_args *)arg;

	m->m_next = nullptr;
	m->m_nextpkt = nullptr;
	m->m_len = 0;
	m->m_ext.ref_cnt = nullptr;
	m->m_data = m->m_ext.ext_buf;
	m->m_flags = (uint32_t)args->flags | M_EXT;
	m->m_type = args->type;
	if (m->m_flags & M_PKTHDR) {
		int error = mb_init_pkthdr(m, how);
		if (error != 0)
			return error;
	}
	mbstat.m_mbufs++;
	mbstat.m_mclusts++;
	return 0;
}

void mb_dtor_pack(void *mem, int size, void *arg)
{
	struct mbuf *m = (struct mbuf *)mem;

	if (m->m_flags & M_PKTHDR)
		m_tag_delete_chain(m, nullptr);
	mbstat.m_mbufs--;
	mbstat.m_mclusts--;
}

// Low memory: every protocol drains what it can spare.
static void mb_reclaim(void *arg, int flags)
{
	mbstat.m_drain++;
	for (struct domain *dp = domains; dp != nullptr; dp = dp->dom_next)
		for (struct protosw *pr = dp->dom_protosw; pr < dp->dom_protoswNPROTOSW; pr++)
			if (pr->pr_drain != nullptr)
				pr->pr_drain();
}

// The throttle.

bool mb_thread_is_kernel(const struct thread *td)
{
	if (td == nullptr || td->td_proc == nullptr)
		return true;
	return (td->td_proc->p_flag & (P_KTHREAD | P_SYSTEM)) != 0;
}

// A waiter gets 10 ticks at level 1, 150, 100 and 50 at level 2, and 150 at
// a time at level 3. The pause count keeps running when the level changes
// under a waiter; once it is past a level's sequence that level lets the
// request through instead of counting on into negative pauses.
int mb_throttle_delay(int pauses, int level)
{
	int delay;

	switch (level) {
	case 1:
		delay = 10 * (1 - pauses);
		break;
	case 2:
		delay = 50 * (3 - pauses);
		break;
	case 3:
		delay = 150;
		break;
	default:
		delay = 0;
		break;
	}
	return delay > 0 ? delay : 0;
}

int mb_throttle(int how, int type, int pauses, int level)
{
	int delay = mb_throttle_delay(pauses, level);

	if (delay == 0)
		return 0;
	pause("mbuf throttle", delay);
	return 1;
}

int mb_load_level(struct mb_load_levels *lv, uint32_t count)
{
	int level;

	if (count < lv->level1)
		level = 0;
	else if (count < lv->level2)
		level = 1;
	else if (count >= lv->level3)
		level = 3;
	else
		level = 2;
	lv->level = level;
	if (!callout_pending(&lv->monitor))
		mb_throttle_monitor(lv);
	return level;
}

struct mb_level_report {
	int priority;
	const char *text;
};

static constexpr struct mb_level_report mb_level_reports[] = {
	{ LOG_INFO, "(Normal) No Throttling" },
	{ LOG_WARNING, "(Low) Throttling low priority requests (10 ms)" },
	{ LOG_CRIT, "(Medium) Throttle low priority requests (150 ms)" },
	{ LOG_ALERT, "(High) Block low priority requests" },
};

static void mb_throttle_monitor_callout(void *arg)
{
	mb_throttle_monitor((struct mb_load_levels *)arg);
}

void mb_throttle_monitor(struct mb_load_levels *lv)
{
	int level = lv->level;

	if (level != lv->last_level) {
		int priority = LOG_ERR;
		const char *text = "Unknown";
		if (level >= 0 && level < (int)nitems(mb_level_reports)) {
			priority = mb_level_reports[level].priority;
			text = mb_level_reports[level].text;
		}
		log(priority, "%s: High Utililization Level: %s\n", lv->name, text);
		lv->last_level = level;
	}
	if (level != 0)
		callout_reset(&lv->monitor, MB_MONITOR_PERIOD_S * hz, mb_throttle_monitor_callout, lv);
}

static int mb_throttle_loop(int how, int type, struct mb_load_levels *lv,
    const volatile uint32_t *count, uint32_t *entered)
{
	if (mb_thread_is_kernel(curthread))
		return 0;
	if (how & M_NOWAIT)
		return 0;
	(*entered)++;
	for (int pauses = 0;; pauses++) {
		int level = mb_load_level(lv, *count);
		if (mb_throttle(how, type, pauses, level) == 0)
			break;
	}
	return 0;
}

int mbuf_throttle(int how, int type)
{
	return mb_throttle_loop(how, type, &mbuf_load_levels, &mbstat.m_mbufs, &mbstat.m_mbthrottle);
}

int mcl_throttle(int how, int type)
{
	return mb_throttle_loop(how, type, &mcl_load_levels, &mbstat.m_mclusts, &mbstat.m_clthrottle);
}

// Failed zone allocations: the first one, then at most one report a minute,
// each with the running count.
static int64_t mb_zfail_last_us;
static int mb_zfail_count;

static int64_t mb_uptime_us(void)
{
	struct timeval tv;
	getmicrouptime(&tv);
	return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

static const char *mb_zone_report_name(uma_zone_t zone)
{
	if (zone == zone_mbuf)
		return "mbuf";
	if (zone == zone_pack)
		return "mbuf packet";
	if (zone == zone_clust)
		return "mbuf cluster";
	if (zone == zone_jumbop)
		return "mbuf jumbo 4K cluster";
	if (zone == zone_jumbo9)
		return "mbuf jumbo 9K cluster";
	if (zone == zone_jumbo16)
		return "mbuf jumbo 16K cluster";
	return "mbuf unknown";
}

void mb_uma_zalloc_fail(uma_zone_t zone, void *arg, int how)
{
	int64_t now = mb_uptime_us();
	int64_t since = now - mb_zfail_last_us;

	mb_zfail_count++;
	if (mb_zfail_count == 1 || since / 1000000 >= MB_ZFAIL_REPORT_S) {
		log(LOG_ERR, "%s zone alloc fail: (count %d)\n", mb_zone_report_name(zone), mb_zfail_count);
		mb_zfail_last_us = now;
	}
}

// Statistics export.

void mbstat_encode(const struct mbstat *st, uint8_t out[MBSTAT_SIZE])
{
	const uint32_t words[] = {
		st->m_mbufs, st->m_mclusts, st->m_drain, st->m_mcfail, st->m_mpfail,
		st->m_msize, st->m_mclbytes, st->m_minclsize, st->m_mlen, st->m_mhlen,
		st->m_mpclfail, st->m_spare, st->m_numtypes, st->sf_iocnt, st->sf_allocfail,
		st->sf_allocwait, st->m_mbthrottle, st->m_clthrottle,
	};
	static_assert(sizeof(words) == MBSTAT_SIZE, "eighteen words");
	for (size_t i = 0; i < nitems(words); i++)
		le32enc(out + 4 * i, words[i]);
}

static int sysctl_mbstat(SYSCTL_HANDLER_ARGS)
{
	uint8_t buf[MBSTAT_SIZE];

	mbstat_encode(&mbstat, buf);
	return SYSCTL_OUT(req, buf, sizeof(buf));
}

static int sysctl_nmbclusters(SYSCTL_HANDLER_ARGS)
{
	int newnmbclusters = nmbclusters;
	int error = sysctl_handle_int(oidp, &newnmbclusters, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (newnmbclusters <= nmbclusters)
		return EINVAL;
	nmbclusters = newnmbclusters;
	uma_zone_set_max(zone_clust, nmbclusters);
	EVENTHANDLER_INVOKE(nmbclusters_change);
	return 0;
}

SYSCTL_PROC(_kern_ipc, OID_AUTO, mbstat, CTLTYPE_OPAQUE | CTLFLAG_RD, nullptr, 0, sysctl_mbstat,
    "S,mbstat", "Mbuf general information and statistics");
SYSCTL_PROC(_kern_ipc, OID_AUTO, nmbclusters, CTLTYPE_UINT | CTLFLAG_RW, &nmbclusters, 0,
    sysctl_nmbclusters, "IU", "Maximum number of mbuf clusters allowed");
SYSCTL_INT(_kern_ipc, OID_AUTO, nmbufs, CTLFLAG_RW, &nmbufs, 0, "Maximum number of mbufs allowed");
SYSCTL_INT(_kern_ipc, OID_AUTO, nmbjumbop, CTLFLAG_RW, &nmbjumbop, 0,
    "Maximum number of mbuf page size jumbo clusters allowed");
SYSCTL_INT(_kern_ipc, OID_AUTO, nmbjumbo9, CTLFLAG_RW, &nmbjumbo9, 0,
    "Maximum number of mbuf 9k jumbo clusters allowed");
SYSCTL_INT(_kern_ipc, OID_AUTO, nmbjumbo16, CTLFLAG_RW, &nmbjumbo16, 0,
    "Maximum number of mbuf 16k jumbo clusters allowed");
SYSCTL_INT(_kern_ipc, OID_AUTO, mbuf_scale, CTLFLAG_RD, &mbuf_scale, 0, "mbuf/cluster scale allowed");
SYSCTL_INT(_kern_ipc, OID_AUTO, mbuf_scale_factor, CTLFLAG_RD, &mbuf_scale_factor, 0,
    "mbuf/cluster scale factor");
SYSCTL_INT(_kern_ipc, OID_AUTO, mbuf_throttle_enable, CTLFLAG_RW, &mbuf_throttle_enable, 0,
    "Throttle mbuf/cluster allocation at high load");
