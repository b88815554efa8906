// The network dispatcher: per-protocol, per-processor packet queues drained
// by the software interrupt "netisr %u", direct dispatch when the stack runs
// without Giant, and the hand-over of busy rate-limited protocols to the
// network daemon (netdaemon.cc).
#include "sys/net/netisr.h"

#include "machine/cpufunc.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

const uint32_t netisr_maxprot = NETISR_MAXPROT;

const char *const netisrname[NETISR_MAXPROT] = {
	"hptimer", "tnp", "ip", "ipv6", "iso", "arp", "ppp", "lmi",
	"oam", "tag", "atm", "autoconfigure", "ns", "mpu", "atalk", "ipx",
	"mfr", "vpls", "lacp", "isdn", "pppoe", "clnp", "sna", "stp",
	"ethoamlfmesmc", "ethoamcfm", "modem", "l2prot", "usb", "kccp", "bridge", "bridge",
};

struct netisr_proto netisr_proto[NETISR_MAXPROT];
struct netisr_workstream nws[MAXCPU];
u_int nws_array[MAXCPU];
u_int nws_count;
struct isrstat isrstat;

static struct sx netisr_config_sx;
static constexpr u_int NETISR_CPUID_NONE = ~0u;
static void (*netisr_postisr_fn)(void);

// Settings.
int debug_mpsafenet = 0;
int netisr_direct = 0;
int netisr_direct_force = 0;
int netisr_maxthreads = -1;          // the processor count
int netisr_defaultthreads = 1;
int netisr_bindthreads = 0;
u_int netisr_maxqlimit = 10240;
u_int netisr_defaultqlimit = 256;

TUNABLE_INT("debug.mpsafenet", &debug_mpsafenet);
TUNABLE_INT("net.isr.direct", &netisr_direct);
TUNABLE_INT("net.isr.direct_force", &netisr_direct_force);
TUNABLE_INT("net.isr.maxthreads", &netisr_maxthreads);
TUNABLE_INT("net.isr.defaultthreads", &netisr_defaultthreads);
TUNABLE_INT("net.isr.bindthreads", &netisr_bindthreads);
TUNABLE_INT("net.isr.maxqlimit", (int *)&netisr_maxqlimit);
TUNABLE_INT("net.isr.defaultqlimit", (int *)&netisr_defaultqlimit);

SYSCTL_INT(_debug, OID_AUTO, mpsafenet, CTLFLAG_RD | CTLFLAG_TUN, &debug_mpsafenet, 0,
    "Enable/disable MPSAFE network support");

SYSCTL_NODE(_net, OID_AUTO, isr, CTLFLAG_RW, nullptr, "netisr");
SYSCTL_INT(_net_isr, OID_AUTO, direct, CTLFLAG_RW | CTLFLAG_TUN, &netisr_direct, 0, "Enable direct dispatch");
SYSCTL_INT(_net_isr, OID_AUTO, direct_force, CTLFLAG_RW | CTLFLAG_TUN, &netisr_direct_force, 0,
    "Force direct dispatch");
SYSCTL_INT(_net_isr, OID_AUTO, maxthreads, CTLFLAG_RD | CTLFLAG_TUN, &netisr_maxthreads, 0,
    "Use at most this many CPUs for netisr processing");
SYSCTL_INT(_net_isr, OID_AUTO, defaultthreads, CTLFLAG_RD | CTLFLAG_TUN, &netisr_defaultthreads, 0,
    "Use this many CPUs for netisr processing by default");
SYSCTL_INT(_net_isr, OID_AUTO, bindthreads, CTLFLAG_RD | CTLFLAG_TUN, &netisr_bindthreads, 0,
    "Bind netisr threads to CPUs.");
SYSCTL_UINT(_net_isr, OID_AUTO, maxqlimit, CTLFLAG_RD | CTLFLAG_TUN, &netisr_maxqlimit, 0,
    "Maximum netisr per-protocol, per-CPU queue depth.");
SYSCTL_UINT(_net_isr, OID_AUTO, defaultqlimit, CTLFLAG_RD | CTLFLAG_TUN, &netisr_defaultqlimit, 0,
    "Default netisr per-protocol, per-CPU queue limit if not set by protocol");
SYSCTL_UINT(_net_isr, OID_AUTO, maxprot, CTLFLAG_RD, nullptr, NETISR_MAXPROT,
    "Compile-time limit on the number of protocols supported by netisr.");
SYSCTL_INT(_net_isr, OID_AUTO, count, CTLFLAG_RD, &isrstat.isrs_count, 0, "");
SYSCTL_INT(_net_isr, OID_AUTO, directed, CTLFLAG_RD, &isrstat.isrs_directed, 0, "");
SYSCTL_INT(_net_isr, OID_AUTO, deferred, CTLFLAG_RD, &isrstat.isrs_deferred, 0, "");
SYSCTL_INT(_net_isr, OID_AUTO, queued, CTLFLAG_RD, &isrstat.isrs_queued, 0, "");
SYSCTL_INT(_net_isr, OID_AUTO, drop, CTLFLAG_RD, &isrstat.isrs_drop, 0, "");
SYSCTL_INT(_net_isr, OID_AUTO, swi_count, CTLFLAG_RD, &isrstat.isrs_swi_count, 0, "");

// The multiprocessor-safe network setting. A component that still needs
// Giant forces the setting off while it is early enough to matter.

static int mpsafe_toolate;
static int mpsafe_warned;

void net_warn_not_mpsafe(const char *component)
{
	if (debug_mpsafenet == 0)
		return;
	if (!mpsafe_toolate) {
		debug_mpsafenet = 0;
		printf("WARNING: debug.mpsafenet forced to 0 as %s requires Giant\n", component);
		return;
	}
	printf("WARNING: Network stack Giant-free, but %s requires Giant.\n", component);
	if (!mpsafe_warned) {
		printf("    Consider adding 'options NET_WITH_GIANT' or setting debug.mpsafenet=0\n");
		mpsafe_warned = 1;
	}
}

void net_mpsafe_toolate(void *)
{
	mpsafe_toolate = 1;
	if (debug_mpsafenet == 0 && bootverbose)
		printf("WARNING: MPSAFE network stack disabled, expect reduced performance.\n");
}

static void net_warn_not_mpsafe_step(void *component) { net_warn_not_mpsafe((const char *)component); }
SYSINIT(ipsec_not_mpsafe, SI_SUB_SETTINGS, SI_ORDER_SECOND, net_warn_not_mpsafe_step, "ipsec");
SYSINIT(net_mpsafe_toolate, SI_SUB_SETTINGS, SI_ORDER_ANY, net_mpsafe_toolate, nullptr);

// Interrupt masking around the rate-limit and daemon words, which the
// protocols' own handlers change as well.
static inline void netisr_mask_set(uint32_t *word, uint32_t bits)
{
	uint32_t s = disable_interrupts(I32_bit | F32_bit);
	*word |= bits;
	restore_interrupts(s);
}

static inline bool netisr_rate_limited(u_int proto)
{
	return proto >= netdaemon_prio && (netratelimit & (1u << proto)) != 0;
}

// Packets of a work record are freed outside the workstream mutex: freeing
// may wake threads waiting for mbufs.
static struct mbuf *netisr_work_take(struct netisr_work *nwp)
{
	struct mbuf *m = nwp->nw_head;
	nwp->nw_head = nwp->nw_tail = nullptr;
	nwp->nw_len = 0;
	return m;
}

static void netisr_free_packets(struct mbuf *m)
{
	while (m != nullptr) {
		struct mbuf *n = m->m_nextpkt;
		m->m_nextpkt = nullptr;
		m_freem(m);
		m = n;
	}
}

// Registration.

void netisr_register(const struct netisr_handler *nhp)
{
	u_int proto = nhp->nh_proto;
	if (proto >= NETISR_MAXPROT || nhp->nh_handler == nullptr || nhp->nh_name == nullptr)
		panic("%s: invalid registration of protocol %u", __func__, proto);
	sx_xlock(&netisr_config_sx);
	struct netisr_proto *npp = &netisr_proto[proto];
	npp->np_name = nhp->nh_name;
	npp->np_handler = nhp->nh_handler;
	npp->np_m2flow = nhp->nh_m2flow;
	npp->np_m2cpuid = nhp->nh_m2cpuid;
	npp->np_drainedcpu = nhp->nh_drainedcpu;
	if (nhp->nh_qlimit == 0)
		npp->np_qlimit = netisr_defaultqlimit;
	else if (nhp->nh_qlimit > netisr_maxqlimit) {
		printf("%s: %s requested queue limit %u capped to net.isr.maxqlimit %u\n", __func__,
		    nhp->nh_name, nhp->nh_qlimit, netisr_maxqlimit);
		npp->np_qlimit = netisr_maxqlimit;
	} else
		npp->np_qlimit = nhp->nh_qlimit;
	npp->np_policy = nhp->nh_policy;
	npp->np_flags = nhp->nh_flags;
	for (int i = 0; i < 5; i++)
		npp->np_reserved[i] = nhp->nh_reserved[i];
	npp->np_batch = nhp->nh_batch;
	for (u_int i = 0; i < MAXCPU; i++) {
		struct netisr_workstream *nwsp = &nws[i];
		mtx_lock(&nwsp->nws_mtx);
		// A registration that replaces an earlier one must not lose the
		// packets still queued for it.
		struct mbuf *m = netisr_work_take(&nwsp->nws_work[proto]);
		memset(&nwsp->nws_work[proto], 0, sizeof(nwsp->nws_work[proto]));
		nwsp->nws_work[proto].nw_qlimit = npp->np_qlimit;
		nwsp->nws_pendingbits &= ~(1u << proto);
		mtx_unlock(&nwsp->nws_mtx);
		netisr_free_packets(m);
	}
	sx_xunlock(&netisr_config_sx);
}

void netisr_unregister(const struct netisr_handler *nhp)
{
	u_int proto = nhp->nh_proto;
	if (proto >= NETISR_MAXPROT)
		panic("%s: invalid protocol %u", __func__, proto);
	sx_xlock(&netisr_config_sx);
	struct netisr_proto *npp = &netisr_proto[proto];
	npp->np_name = nullptr;
	npp->np_handler = nullptr;
	npp->np_m2flow = nullptr;
	npp->np_m2cpuid = nullptr;
	npp->np_qlimit = 0;
	npp->np_policy = 0;
	for (u_int i = 0; i < MAXCPU; i++) {
		struct netisr_workstream *nwsp = &nws[i];
		mtx_lock(&nwsp->nws_mtx);
		struct mbuf *m = netisr_work_take(&nwsp->nws_work[proto]);
		memset(&nwsp->nws_work[proto], 0, sizeof(nwsp->nws_work[proto]));
		nwsp->nws_pendingbits &= ~(1u << proto);
		mtx_unlock(&nwsp->nws_mtx);
		netisr_free_packets(m);
	}
	sx_xunlock(&netisr_config_sx);
}

void netisr_getqlimit(const struct netisr_handler *nhp, u_int *qlimitp)
{
	*qlimitp = netisr_proto[nhp->nh_proto % NETISR_MAXPROT].np_qlimit;
}

int netisr_setqlimit(const struct netisr_handler *nhp, u_int qlimit)
{
	if (qlimit > netisr_maxqlimit || nhp->nh_proto >= NETISR_MAXPROT)
		return EINVAL;
	sx_xlock(&netisr_config_sx);
	netisr_proto[nhp->nh_proto].np_qlimit = qlimit;
	for (u_int i = 0; i < MAXCPU; i++) {
		mtx_lock(&nws[i].nws_mtx);
		nws[i].nws_work[nhp->nh_proto].nw_qlimit = qlimit;
		mtx_unlock(&nws[i].nws_mtx);
	}
	sx_xunlock(&netisr_config_sx);
	return 0;
}

void netisr_getqdrops(const struct netisr_handler *nhp, uint64_t *qdropsp)
{
	*qdropsp = 0;
	if (nhp->nh_proto >= NETISR_MAXPROT)
		return;
	for (u_int i = 0; i < MAXCPU; i++) {
		mtx_lock(&nws[i].nws_mtx);
		*qdropsp += nws[i].nws_work[nhp->nh_proto].nw_qdrops;
		mtx_unlock(&nws[i].nws_mtx);
	}
}

void netisr_clearqdrops(const struct netisr_handler *nhp)
{
	if (nhp->nh_proto >= NETISR_MAXPROT)
		return;
	for (u_int i = 0; i < MAXCPU; i++) {
		mtx_lock(&nws[i].nws_mtx);
		nws[i].nws_work[nhp->nh_proto].nw_qdrops = 0;
		mtx_unlock(&nws[i].nws_mtx);
	}
}

void talvo_register_postisr_fn(void (*fn)(void)) { netisr_postisr_fn = fn; }

u_int netisr_get_cpucount(void) { return nws_count; }

u_int netisr_get_cpuid(u_int cpunumber) { return nws_array[cpunumber % (nws_count != 0 ? nws_count : 1)]; }

u_int netisr_default_flow2cpu(u_int flowid) { return nws_array[flowid % (nws_count != 0 ? nws_count : 1)]; }

// Placement.

u_int netisr_select_cpuid(struct netisr_proto *npp, uintptr_t source, struct mbuf **mp)
{
	if (nws_count == 1)
		return nws_array[0];
	struct mbuf *m = *mp;
	switch (npp->np_policy) {
	case NETISR_POLICY_FLOW:
		if (!(m->m_flags & M_FLOWID) && npp->np_m2flow != nullptr) {
			m = npp->np_m2flow(m, source);
			*mp = m;
			if (m == nullptr)
				return NETISR_CPUID_NONE;
		}
		if (m->m_flags & M_FLOWID)
			return netisr_default_flow2cpu(m->m_pkthdr.flowid);
		[[fallthrough]];
	case NETISR_POLICY_SOURCE:
		return nws_array[(source + (m->m_pkthdr.rcvidx & 0xffff)) % nws_count];
	case NETISR_POLICY_CPU: {
		u_int cpuid = NETISR_CPUID_NONE;
		m = npp->np_m2cpuid(m, source, &cpuid);
		*mp = m;
		if (m == nullptr)
			return NETISR_CPUID_NONE;
		return cpuid;
	}
	case NETISR_POLICY_GIANT:
		return nws_array[0];
	default:
		panic("%s: invalid policy %u for %s", __func__, npp->np_policy, npp->np_name);
	}
}

// Queueing.

// Under the workstream mutex. Sets *dosignalp when the caller must schedule
// the software interrupt.
static int netisr_queue_workstream(struct netisr_workstream *nwsp, u_int proto, struct mbuf *m,
    int *dosignalp)
{
	struct netisr_proto *npp = &netisr_proto[proto];
	struct netisr_work *nwp = &nwsp->nws_work[proto];
	bool legacy = (npp->np_flags & NETISR_FLAG_LEGACY) != 0;
	*dosignalp = 0;
	if (m != nullptr && !legacy) {
		if (nwp->nw_len >= nwp->nw_qlimit) {
			m_freem(m);
			isrstat.isrs_drop++;
			nwp->nw_qdrops++;
			return ENOBUFS;
		}
		m->m_nextpkt = nullptr;
		if (nwp->nw_head == nullptr)
			nwp->nw_head = m;
		else
			nwp->nw_tail->m_nextpkt = m;
		nwp->nw_tail = m;
		nwp->nw_len++;
		if (nwp->nw_len > nwp->nw_watermark)
			nwp->nw_watermark = nwp->nw_len;
	}
	// A rate-limited protocol whose bit is set is the daemon's until it
	// runs the queue.
	if (!((npp->np_flags & NETISR_FLAG_RATELIMIT) && (netratelimit & (1u << proto)) != 0)) {
		nwsp->nws_pendingbits |= 1u << proto;
		if (!(nwsp->nws_flags & (NWS_RUNNING | NWS_DISPATCHING | NWS_SCHEDULED))) {
			nwsp->nws_flags |= NWS_SCHEDULED;
			*dosignalp = 1;
		}
		if (m != nullptr && !legacy)
			isrstat.isrs_queued++;
	}
	if (m != nullptr && !legacy)
		nwp->nw_queued++;
	return 0;
}

static void netisr_signal(struct netisr_workstream *nwsp)
{
	if (nwsp->nws_swi_cookie != nullptr)
		swi_sched(nwsp->nws_swi_cookie, 0);
}

static int netisr_queue_internal(u_int proto, struct mbuf *m, u_int cpuid)
{
	struct netisr_workstream *nwsp = &nws[cpuid];
	int dosignal;
	mtx_lock(&nwsp->nws_mtx);
	int error = netisr_queue_workstream(nwsp, proto, m, &dosignal);
	mtx_unlock(&nwsp->nws_mtx);
	if (dosignal)
		netisr_signal(nwsp);
	return error;
}

// A packet for a free entry or an unknown protocol has no handler to go
// to: it is refused like one for a full queue.
static int netisr_refuse(struct mbuf *m)
{
	m_freem(m);
	isrstat.isrs_drop++;
	return ENOBUFS;
}

int netisr_queue_src(u_int proto, uintptr_t source, struct mbuf *m)
{
	if (proto >= NETISR_MAXPROT || netisr_proto[proto].np_handler == nullptr)
		return netisr_refuse(m);
	u_int cpuid = 0;
	if (m != nullptr) {
		cpuid = netisr_select_cpuid(&netisr_proto[proto], source, &m);
		if (m == nullptr)
			return 0;        // consumed by the protocol's hook
	}
	if (cpuid >= MAXCPU)
		return netisr_refuse(m);
	return netisr_queue_internal(proto, m, cpuid);
}

int netisr_queue(u_int proto, struct mbuf *m) { return netisr_queue_src(proto, 0, m); }

// Dispatch.

int netisr_dispatch_src(u_int proto, uintptr_t source, struct mbuf *m)
{
	if (proto >= NETISR_MAXPROT || netisr_proto[proto].np_handler == nullptr)
		return netisr_refuse(m);
	struct netisr_proto *npp = &netisr_proto[proto];
	// Under Giant, or for protocols that need it or keep their own queue,
	// the software interrupt does the work.
	if (!netisr_direct || !debug_mpsafenet || m == nullptr || npp->np_policy == NETISR_POLICY_GIANT ||
	    (npp->np_flags & NETISR_FLAG_LEGACY))
		return netisr_queue_src(proto, source, m);

	// The packet path takes no configuration lock: handlers dispatch to
	// other protocols from within, and entries change only at
	// registration.
	int error = 0;
	if (netisr_direct_force) {
		struct netisr_work *nwp = &nws[curcpu].nws_work[proto];
		nwp->nw_dispatched++;
		nwp->nw_handled++;
		isrstat.isrs_directed++;
		npp->np_handler(m);
		return 0;
	}
	u_int cpuid = netisr_select_cpuid(npp, source, &m);
	if (m == nullptr)
		return 0;
	if (cpuid >= MAXCPU)
		return netisr_refuse(m);
	// One processor: the thread cannot migrate, there is nothing to pin.
	struct netisr_workstream *nwsp = &nws[cpuid];
	if (cpuid != (u_int)curcpu)
		return netisr_queue_internal(proto, m, cpuid);
	mtx_lock(&nwsp->nws_mtx);
	if (nwsp->nws_flags & (NWS_RUNNING | NWS_DISPATCHING | NWS_SCHEDULED)) {
		// Behind the work already there, so that order is kept.
		int dosignal;
		error = netisr_queue_workstream(nwsp, proto, m, &dosignal);
		mtx_unlock(&nwsp->nws_mtx);
		if (dosignal)
			netisr_signal(nwsp);
		return error;
	}
	nwsp->nws_flags |= NWS_DISPATCHING;
	mtx_unlock(&nwsp->nws_mtx);
	npp->np_handler(m);
	isrstat.isrs_directed++;
	mtx_lock(&nwsp->nws_mtx);
	nwsp->nws_flags &= ~NWS_DISPATCHING;
	struct netisr_work *nwp = &nwsp->nws_work[proto];
	nwp->nw_hybrid_dispatched++;
	nwp->nw_handled++;
	int dosignal = 0;
	if (nwsp->nws_pendingbits != 0) {
		nwsp->nws_flags |= NWS_SCHEDULED;
		isrstat.isrs_deferred++;
		dosignal = 1;
	}
	mtx_unlock(&nwsp->nws_mtx);
	if (dosignal)
		netisr_signal(nwsp);
	return 0;
}

int netisr_dispatch(u_int proto, struct mbuf *m)
{
	if (proto < NETISR_MAXPROT && netisr_rate_limited(proto))
		return netisr_defer_dispatch(proto, m, 1);
	return netisr_dispatch_src(proto, 0, m);
}

// Running a protocol's queue: entered and left with the workstream mutex.
static void netisr_process_workstream_proto(struct netisr_workstream *nwsp, u_int proto)
{
	struct netisr_proto *npp = &netisr_proto[proto];
	struct netisr_work *nwp = &nwsp->nws_work[proto];
	bool giant = npp->np_policy == NETISR_POLICY_GIANT;
	uint32_t handled = 0;

	if (npp->np_handler == nullptr) {
		nwsp->nws_pendingbits &= ~(1u << proto);
		return;
	}
	if (npp->np_flags & NETISR_FLAG_LEGACY) {
		nwsp->nws_pendingbits &= ~(1u << proto);
		mtx_unlock(&nwsp->nws_mtx);
		if (giant)
			mtx_lock(&Giant);
		npp->np_handler(nullptr);
	} else {
		if (nwp->nw_len == 0) {
			// The daemon may have run the queue since the bit was set;
			// a bit left set here would keep the software interrupt
			// spinning.
			nwsp->nws_pendingbits &= ~(1u << proto);
			return;
		}
		struct mbuf *tail = nwp->nw_tail;
		uint32_t count = nwp->nw_len;
		struct mbuf *m = netisr_work_take(nwp);
		uint32_t todo = count;
		// A batch of 0 would never make progress: no limit then.
		if ((npp->np_flags & NETISR_FLAG_RATELIMIT) && proto >= netdaemon_prio && npp->np_batch != 0 &&
		    count > npp->np_batch) {
			todo = npp->np_batch;
			// The rest still counts against the queue limit.
			nwp->nw_len = count - todo;
			netisr_mask_set(&netratelimit, 1u << proto);
		}
		nwsp->nws_pendingbits &= ~(1u << proto);
		mtx_unlock(&nwsp->nws_mtx);
		if (giant)
			mtx_lock(&Giant);
		while (handled < todo) {
			struct mbuf *n = m->m_nextpkt;
			m->m_nextpkt = nullptr;
			npp->np_handler(m);
			handled++;
			m = n;
		}
		if (m != nullptr) {
			mtx_lock(&nwsp->nws_mtx);
			tail->m_nextpkt = nwp->nw_head;
			if (nwp->nw_head == nullptr)
				nwp->nw_tail = tail;
			nwp->nw_head = m;
			nwp->nw_handled += handled;
			mtx_unlock(&nwsp->nws_mtx);
			if (giant)
				mtx_unlock(&Giant);
			netisr_defer_dispatch(proto, m, 0);
			mtx_lock(&nwsp->nws_mtx);
			return;
		}
	}
	if (npp->np_drainedcpu != nullptr)
		npp->np_drainedcpu(nwsp->nws_cpu);
	if (giant) {
		if (netisr_postisr_fn != nullptr && mtx_owned(&Giant))
			netisr_postisr_fn();
		mtx_unlock(&Giant);
	}
	mtx_lock(&nwsp->nws_mtx);
	if (!(npp->np_flags & NETISR_FLAG_LEGACY))
		nwp->nw_handled += handled;
}

void swi_net(void *arg)
{
	struct netisr_workstream *nwsp = (struct netisr_workstream *)arg;
	mtx_lock(&nwsp->nws_mtx);
	if (nwsp->nws_flags & NWS_DISPATCHING) {
		mtx_unlock(&nwsp->nws_mtx);
		return;
	}
	nwsp->nws_flags &= ~NWS_SCHEDULED;
	nwsp->nws_flags |= NWS_RUNNING;
	while (nwsp->nws_pendingbits != 0) {
		u_int proto = (u_int)ffs((int)nwsp->nws_pendingbits) - 1;
		isrstat.isrs_swi_count++;
		netisr_process_workstream_proto(nwsp, proto);
	}
	nwsp->nws_flags &= ~NWS_RUNNING;
	mtx_unlock(&nwsp->nws_mtx);
}

void netisr_proc_isr(u_int proto)
{
	if (proto >= NETISR_MAXPROT)
		return;
	struct netisr_workstream *nwsp = &nws[nws_array[0]];
	mtx_lock(&nwsp->nws_mtx);
	netisr_process_workstream_proto(nwsp, proto);
	mtx_unlock(&nwsp->nws_mtx);
}

// Threads.

void netisr_adjust_threads(int numthreads)
{
	sx_xlock(&netisr_config_sx);
	for (u_int i = nws_count; i < (u_int)numthreads; i++) {
		struct netisr_workstream *nwsp = &nws[nws_array[i]];
		snprintf(nwsp->nws_swi_name, sizeof(nwsp->nws_swi_name), "netisr %u", i);
		int error = swi_add(nullptr, nwsp->nws_swi_name, swi_net, nwsp, SWI_NET,
		    debug_mpsafenet ? INTR_MPSAFE : 0, &nwsp->nws_swi_cookie);
		if (error != 0)
			panic("%s: swi_add %d", __func__, error);
		if (netisr_bindthreads)
			printf("netisr_start_swi: bindthreads not supported on 6.1\n");
	}
	for (u_int i = (u_int)numthreads; i < nws_count; i++) {
		struct netisr_workstream *nwsp = &nws[nws_array[i]];
		int error = swi_remove(nwsp->nws_swi_cookie);
		if (error != 0)
			panic("%s: swi_remove %d", __func__, error);
		nwsp->nws_swi_cookie = nullptr;
	}
	nws_count = (u_int)numthreads;
	sx_xunlock(&netisr_config_sx);
}

static void netisr_init(void *)
{
	sx_init(&netisr_config_sx, "netisr_config_sx");
	if (netisr_maxthreads <= 0)
		netisr_maxthreads = MAXCPU;
	if (!debug_mpsafenet && netisr_maxthreads > 1) {
		printf("netisr_init: !debug_mpsafenet, forcing maxthreads from %d to 1\n", netisr_maxthreads);
		netisr_maxthreads = 1;
	}
	if (netisr_defaultthreads <= 0)
		netisr_defaultthreads = 1;
	if (netisr_maxthreads > MAXCPU) {
		printf("netisr_init: forcing maxthreads from %d to %d\n", netisr_maxthreads, MAXCPU);
		netisr_maxthreads = MAXCPU;
	}
	if (netisr_defaultthreads > netisr_maxthreads) {
		printf("netisr_init: forcing defaultthreads from %d to %d\n", netisr_defaultthreads,
		    netisr_maxthreads);
		netisr_defaultthreads = netisr_maxthreads;
	}
	if (netisr_defaultqlimit > netisr_maxqlimit) {
		printf("netisr_init: forcing defaultqlimit from %d to %d\n", netisr_defaultqlimit,
		    netisr_maxqlimit);
		netisr_defaultqlimit = netisr_maxqlimit;
	}
	for (u_int i = 0; i < MAXCPU; i++) {
		mtx_init(&nws[i].nws_mtx, "netisr_mtx", nullptr, MTX_DEF);
		nws[i].nws_cpu = i;
	}
	nws_array[0] = 0;
	netisr_adjust_threads(1);
}
SYSINIT(netisr_init, SI_SUB_SOFTINTR, SI_ORDER_FIRST, netisr_init, nullptr);

static void netisr_start(void *)
{
	if ((u_int)netisr_defaultthreads != nws_count)
		netisr_adjust_threads(netisr_defaultthreads);
}
SYSINIT(netisr_start, SI_SUB_NETISR_START, SI_ORDER_MIDDLE, netisr_start, nullptr);

static int sysctl_netisr_numthreads(SYSCTL_HANDLER_ARGS)
{
	u_int numthreads = nws_count;
	int error = sysctl_handle_int(oidp, &numthreads, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (numthreads == 0 || numthreads > (u_int)netisr_maxthreads)
		return EINVAL;
	netisr_adjust_threads((int)numthreads);
	return 0;
}
SYSCTL_PROC(_net_isr, OID_AUTO, numthreads, CTLTYPE_UINT | CTLFLAG_RW, nullptr, 0, sysctl_netisr_numthreads,
    "IU", "Number of threads used by the netisr framework");

// Structured reports: little-endian records, zero where unused.

static int netisr_report_out(struct sysctl_req *req, uint8_t *buf, size_t len)
{
	int error = SYSCTL_OUT(req, buf, len);
	free(buf, M_TEMP);
	return error;
}

static int sysctl_netisr_proto(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr != nullptr)
		return EINVAL;
	sx_slock(&netisr_config_sx);
	size_t n = 0;
	for (u_int p = 0; p < NETISR_MAXPROT; p++)
		if (netisr_proto[p].np_handler != nullptr)
			n++;
	uint8_t *buf = (uint8_t *)malloc(n * NETISR_SYSCTL_PROTO_SIZE + 1, M_TEMP, M_WAITOK | M_ZERO);
	uint8_t *r = buf;
	for (u_int p = 0; p < NETISR_MAXPROT; p++) {
		const struct netisr_proto *npp = &netisr_proto[p];
		if (npp->np_handler == nullptr)
			continue;
		le32enc(r, NETISR_SYSCTL_PROTO_SIZE);
		strlcpy((char *)r + 4, npp->np_name, NETISR_NAMEMAXLEN);
		le32enc(r + 36, p);
		le32enc(r + 40, npp->np_qlimit);
		le32enc(r + 44, npp->np_policy);
		uint32_t flags = 0;
		if (npp->np_m2flow != nullptr)
			flags |= NETISR_SNP_FLAGS_M2FLOW;
		if (npp->np_m2cpuid != nullptr)
			flags |= NETISR_SNP_FLAGS_M2CPUID;
		if (npp->np_drainedcpu != nullptr)
			flags |= NETISR_SNP_FLAGS_DRAINEDCPU;
		le32enc(r + 48, flags);
		r += NETISR_SYSCTL_PROTO_SIZE;
	}
	sx_sunlock(&netisr_config_sx);
	return netisr_report_out(req, buf, n * NETISR_SYSCTL_PROTO_SIZE);
}
SYSCTL_PROC(_net_isr, OID_AUTO, proto, CTLTYPE_STRUCT | CTLFLAG_RD, nullptr, 0, sysctl_netisr_proto,
    "S,sysctl_netisr_proto", "Return netisr protocol data");

static int sysctl_netisr_workstream(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr != nullptr)
		return EINVAL;
	sx_slock(&netisr_config_sx);
	size_t n = MAXCPU;
	uint8_t *buf = (uint8_t *)malloc(n * NETISR_SYSCTL_WORKSTREAM_SIZE, M_TEMP, M_WAITOK | M_ZERO);
	for (u_int i = 0; i < n; i++) {
		uint8_t *r = buf + i * NETISR_SYSCTL_WORKSTREAM_SIZE;
		le32enc(r, NETISR_SYSCTL_WORKSTREAM_SIZE);
		le32enc(r + 4, nws[i].nws_swi_cookie != nullptr ? NETISR_SNWS_FLAGS_INTR : 0);
		le32enc(r + 8, 0);     // the processor
	}
	sx_sunlock(&netisr_config_sx);
	return netisr_report_out(req, buf, n * NETISR_SYSCTL_WORKSTREAM_SIZE);
}
SYSCTL_PROC(_net_isr, OID_AUTO, workstream, CTLTYPE_STRUCT | CTLFLAG_RD, nullptr, 0,
    sysctl_netisr_workstream, "S,sysctl_netisr_workstream", "Return netisr workstream data");

static int sysctl_netisr_work(SYSCTL_HANDLER_ARGS)
{
	if (req->newptr != nullptr)
		return EINVAL;
	sx_slock(&netisr_config_sx);
	size_t n = 0;
	for (u_int p = 0; p < NETISR_MAXPROT; p++)
		if (netisr_proto[p].np_handler != nullptr)
			n += MAXCPU;
	uint8_t *buf = (uint8_t *)malloc(n * NETISR_SYSCTL_WORK_SIZE + 1, M_TEMP, M_WAITOK | M_ZERO);
	uint8_t *r = buf;
	for (u_int i = 0; i < MAXCPU; i++) {
		struct netisr_workstream *nwsp = &nws[i];
		mtx_lock(&nwsp->nws_mtx);
		for (u_int p = 0; p < NETISR_MAXPROT; p++) {
			if (netisr_proto[p].np_handler == nullptr)
				continue;
			const struct netisr_work *nwp = &nwsp->nws_work[p];
			le32enc(r, NETISR_SYSCTL_WORK_SIZE);
			le32enc(r + 4, 0);     // the workstream
			le32enc(r + 8, p);
			le32enc(r + 12, nwp->nw_len);
			le32enc(r + 16, nwp->nw_watermark);
			le64enc(r + 32, nwp->nw_dispatched);
			le64enc(r + 40, nwp->nw_hybrid_dispatched);
			le64enc(r + 48, nwp->nw_qdrops);
			le64enc(r + 56, nwp->nw_queued);
			le64enc(r + 64, nwp->nw_handled);
			r += NETISR_SYSCTL_WORK_SIZE;
		}
		mtx_unlock(&nwsp->nws_mtx);
	}
	sx_sunlock(&netisr_config_sx);
	return netisr_report_out(req, buf, n * NETISR_SYSCTL_WORK_SIZE);
}
SYSCTL_PROC(_net_isr, OID_AUTO, work, CTLTYPE_STRUCT | CTLFLAG_RD, nullptr, 0, sysctl_netisr_work,
    "S,sysctl_netisr_work", "Return netisr work data");

void db_show_netisr(void)
{
	printf("%3s %6s %5s %5s %5s %8s %8s %8s %8s\n", "CPU", "Proto", "Len", "WMark", "Max", "Disp", "HDisp",
	    "Drop", "Queue");
	for (u_int i = 0; i < nws_count; i++) {
		struct netisr_workstream *nwsp = &nws[nws_array[i]];
		bool first = true;
		for (u_int p = 0; p < NETISR_MAXPROT; p++) {
			if (netisr_proto[p].np_handler == nullptr)
				continue;
			const struct netisr_work *nwp = &nwsp->nws_work[p];
			if (first) {
				printf("%3d ", nwsp->nws_cpu);
				first = false;
			} else
				printf("%3s ", "");
			printf("%6s %5d %5d %5d %8ju %8ju %8ju %8ju\n", netisr_proto[p].np_name, nwp->nw_len,
			    nwp->nw_watermark, nwp->nw_qlimit, (uintmax_t)nwp->nw_dispatched,
			    (uintmax_t)nwp->nw_hybrid_dispatched, (uintmax_t)nwp->nw_qdrops,
			    (uintmax_t)nwp->nw_queued);
		}
	}
}

// Chassis-transport RDP port profiling.

int rdp_intr_profile;
int rdp_intr_rate = 100;
uint32_t *to_rdp_port;
uint32_t *from_rdp_port;

static int sysctl_net_isr_rdp_profile_change(SYSCTL_HANDLER_ARGS)
{
	int value = rdp_intr_profile;
	int error = sysctl_handle_int(oidp, &value, 0, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	if (value != 0 && rdp_intr_profile == 0) {
		uint32_t *to = (uint32_t *)malloc(RDP_PORT_COUNT * sizeof(uint32_t), M_TEMP, M_NOWAIT | M_ZERO);
		if (to == nullptr) {
			printf("%s: malloc to_rdp_port failed\n", __func__);
			return ENOMEM;
		}
		uint32_t *from = (uint32_t *)malloc(RDP_PORT_COUNT * sizeof(uint32_t), M_TEMP, M_NOWAIT | M_ZERO);
		if (from == nullptr) {
			printf("%s: malloc from_rdp_port failed\n", __func__);
			free(to, M_TEMP);
			return ENOMEM;
		}
		to_rdp_port = to;
		from_rdp_port = from;
	} else if (value == 0 && rdp_intr_profile != 0) {
		// Off before the tables go, so the input path stops counting.
		rdp_intr_profile = 0;
		uint32_t *to = to_rdp_port, *from = from_rdp_port;
		to_rdp_port = from_rdp_port = nullptr;
		free(to, M_TEMP);
		free(from, M_TEMP);
	}
	rdp_intr_profile = value;
	return 0;
}
SYSCTL_PROC(_net_isr, OID_AUTO, rdp_intr_profile, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0,
    sysctl_net_isr_rdp_profile_change, "I", "Profile tnp packets per port");
SYSCTL_INT(_net_isr, OID_AUTO, rdp_intr_rate, CTLFLAG_RW, &rdp_intr_rate, 0, "tnp packet catch threshold");

static int sysctl_net_isr_rdp_intr_count(SYSCTL_HANDLER_ARGS)
{
	struct sbuf *sb = sbuf_new(nullptr, nullptr, 128, SBUF_AUTOEXTEND);
	if (sb == nullptr)
		return ENOMEM;
	sbuf_printf(sb, "%d swi intr", isrstat.isrs_swi_count);
	if (rdp_intr_profile && to_rdp_port != nullptr && from_rdp_port != nullptr) {
		for (u_int port = 0; port < RDP_PORT_COUNT; port++) {
			if ((int)to_rdp_port[port] > rdp_intr_rate || (int)from_rdp_port[port] > rdp_intr_rate)
				sbuf_printf(sb, "\nport: %4d\t%10d\t%d", port, to_rdp_port[port], from_rdp_port[port]);
		}
	}
	sbuf_finish(sb);
	int error = SYSCTL_OUT(req, sbuf_data(sb), (size_t)sbuf_len(sb) + 1);
	sbuf_delete(sb);
	return error;
}
SYSCTL_PROC(_net_isr, OID_AUTO, rdp_intr_count, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
    sysctl_net_isr_rdp_intr_count, "A", "Software interrupts and tnp packets per port");

void (*clnp_recv_input_hook)(struct mbuf *m);
