// The network dispatcher and the network daemon: registration and queue
// limits, the software interrupt, direct dispatch without Giant, the
// rate-limit hand-over to "netdaemon" and its run budget, the settings
// checks and the net.isr sysctls.
#include "sys/errno.h"
#include "sys/interrupt.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/msgbuf.h"
#include "tests/sys/kern/kt_console.h"
#include "sys/net/if/if_var.h"
#include "sys/net/netisr.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_threads.h"
#include "sys/sys/endian.h"

namespace {

// Where a handler ran.
enum ctx { CTX_TEST, CTX_SWI, CTX_DAEMON, CTX_OTHER, CTX_N };

struct handled_log {
	struct thread *test_td;
	uint32_t count[CTX_N];
	uint32_t total;
	uint32_t next_seq;        // order check: the sequence number expected next
	uint32_t out_of_order;
	uint32_t null_calls;
	bool giant_held_always;
	void (*extra)(struct mbuf *m);    // run on each packet before it is freed
};
handled_log hlog;

struct thread *netisr_thread(void)
{
	struct intr_handler *ih = (struct intr_handler *)nws[0].nws_swi_cookie;
	return ih != nullptr ? intr_get_ithread(ih->ih_event) : nullptr;
}

ctx current_ctx(void)
{
	if (curthread == hlog.test_td)
		return CTX_TEST;
	if (netdaemon_proc != nullptr && curthread->td_proc == netdaemon_proc)
		return CTX_DAEMON;
	if (curthread == netisr_thread())
		return CTX_SWI;
	return CTX_OTHER;
}

void log_reset(void)
{
	memset(&hlog, 0, sizeof(hlog));
	hlog.test_td = curthread;
	hlog.giant_held_always = true;
}

void record_handler(struct mbuf *m)
{
	if (!mtx_owned(&Giant))
		hlog.giant_held_always = false;
	if (m == nullptr) {
		hlog.null_calls++;
		return;
	}
	hlog.count[current_ctx()]++;
	hlog.total++;
	if (m->m_pkthdr.proto[0] != hlog.next_seq)
		hlog.out_of_order++;
	hlog.next_seq = m->m_pkthdr.proto[0] + 1;
	if (hlog.extra != nullptr)
		hlog.extra(m);
	m_freem(m);
}

struct mbuf *packet(uint32_t seq)
{
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		panic("test_netisr: no mbuf");
	m->m_pkthdr.proto[0] = seq;
	return m;
}

struct netisr_handler make_nh(const char *name, uint32_t proto, uint32_t qlimit, uint32_t flags = 0,
    uint32_t batch = 0, uint32_t policy = NETISR_POLICY_SOURCE)
{
	struct netisr_handler nh;
	memset(&nh, 0, sizeof(nh));
	nh.nh_name = name;
	nh.nh_handler = record_handler;
	nh.nh_proto = proto;
	nh.nh_qlimit = qlimit;
	nh.nh_policy = policy;
	nh.nh_flags = flags;
	nh.nh_batch = batch;
	return nh;
}

// The IPv4 registration: rate limited, 500 packets per software-interrupt run.
struct netisr_handler ip_nh;

void register_ip(uint32_t qlimit = 4000, uint32_t batch = 500)
{
	ip_nh = make_nh("ip", NETISR_IP, qlimit, NETISR_FLAG_RATELIMIT, batch);
	netisr_register(&ip_nh);
}

// Lets the software interrupt and the daemon drain everything.
void settle_all(void)
{
	for (int i = 0; i < 50; i++) {
		kt_settle();
		if (nws[0].nws_pendingbits == 0 && netdaemon_isr == 0 && nws[0].nws_work[NETISR_IP].nw_len == 0 &&
		    netdaemon_wchan == 1)
			return;
	}
}

// A read-only sysctl into buf; the length it gave back.
int sysctl_read(const char *name, void *buf, size_t size, size_t *outlen)
{
	size_t len = size;
	*outlen = 0;
	return kernel_sysctlbyname(&thread0, name, buf, &len, nullptr, 0, outlen, 0);
}

int sysctl_get_int(const char *name, int *v)
{
	size_t len = sizeof(*v);
	return kernel_sysctlbyname(&thread0, name, v, &len, nullptr, 0, nullptr, 0);
}

int sysctl_set_int(const char *name, int v)
{
	return kernel_sysctlbyname(&thread0, name, nullptr, nullptr, &v, sizeof(v), nullptr, 0);
}

// The net.isr.work record of a protocol on workstream 0, or null.
const uint8_t *find_work(const uint8_t *buf, size_t len, uint32_t proto)
{
	for (size_t off = 0; off + NETISR_SYSCTL_WORK_SIZE <= len; off += NETISR_SYSCTL_WORK_SIZE)
		if (le32dec(buf + off + 8) == proto)
			return buf + off;
	return nullptr;
}

}    // namespace

// Names, limits and threads as the system starts them.

KTEST(Netisr, NamesSettingsAndThread)
{
	static const char *const names[NETISR_MAXPROT] = {
		"hptimer", "tnp", "ip", "ipv6", "iso", "arp", "ppp", "lmi", "oam", "tag", "atm",
		"autoconfigure", "ns", "mpu", "atalk", "ipx", "mfr", "vpls", "lacp", "isdn", "pppoe",
		"clnp", "sna", "stp", "ethoamlfmesmc", "ethoamcfm", "modem", "l2prot", "usb", "kccp",
		"bridge", "bridge",
	};
	for (u_int i = 0; i < NETISR_MAXPROT; i++)
		KT_EXPECT_STREQ(netisrname[i], names[i]);

	static const struct {
		const char *name;
		int value;
	} settings[] = {
		{"net.isr.maxprot", 32}, {"net.isr.maxqlimit", 10240}, {"net.isr.defaultqlimit", 256},
		{"net.isr.maxthreads", 1}, {"net.isr.defaultthreads", 1}, {"net.isr.numthreads", 1},
		{"net.isr.bindthreads", 0}, {"net.isr.direct", 0}, {"net.isr.direct_force", 0},
		{"debug.mpsafenet", 0}, {"net.netdaemon_enabled", 1}, {"net.netdaemon_maxrun", 100},
		{"net.isr.rdp_intr_profile", 0}, {"net.isr.rdp_intr_rate", 100},
	};
	for (const auto &s : settings) {
		int v = -12345;
		KT_EXPECT_EQ(sysctl_get_int(s.name, &v), 0);
		if (v != s.value)
			printf("    setting %s\n", s.name);
		KT_EXPECT_EQ(v, s.value);
	}
	// Read-only settings refuse writes.
	KT_EXPECT_NE(sysctl_set_int("net.isr.maxqlimit", 5), 0);
	KT_EXPECT_NE(sysctl_set_int("debug.mpsafenet", 1), 0);

	// One workstream with its software-interrupt thread.
	KT_EXPECT_EQ(netisr_get_cpucount(), 1u);
	KT_EXPECT_EQ(netisr_get_cpuid(0), 0u);
	KT_EXPECT_EQ(netisr_default_flow2cpu(12345), 0u);
	struct intr_handler *ih = (struct intr_handler *)nws[0].nws_swi_cookie;
	KT_ASSERT_TRUE(ih != nullptr);
	KT_EXPECT_STREQ(ih->ih_name, "netisr 0");
	KT_EXPECT_EQ((int)ih->ih_pri, PI_SOFT + 4 * SWI_NET);
	KT_EXPECT_FALSE(ih->ih_flags & IH_MPSAFE);
	KT_EXPECT_STREQ(nws[0].nws_mtx.lock_object.lo_name, "netisr_mtx");

	// The daemon rate limits from IPv4 up and waits for work.
	kt_settle();
	KT_ASSERT_TRUE(netdaemon_proc != nullptr);
	KT_EXPECT_STREQ(netdaemon_proc->p_comm, "netdaemon");
	KT_EXPECT_EQ(netdaemon_prio, NETISR_IP);
	KT_EXPECT_EQ(netdaemon_wchan, 1);
	KT_EXPECT_STREQ(FIRST_THREAD_IN_PROC(netdaemon_proc)->td_wmesg, "sleep");
}

// Registration.

KTEST(Netisr, RegistrationQueueLimits)
{
	static const struct {
		uint32_t requested;
		uint32_t expected;
		bool capped;
	} cases[] = {
		{20000, 10240, true}, {10241, 10240, true}, {10240, 10240, false}, {0, 256, false}, {7, 7, false},
	};
	for (const auto &c : cases) {
		struct netisr_handler nh = make_nh("lim", NETISR_SNA, c.requested);
		u_int seq = msgbufp->write_seq;
		netisr_register(&nh);
		char out[256];
		console_since(seq, out, sizeof(out));
		u_int q = 0;
		netisr_getqlimit(&nh, &q);
		KT_EXPECT_EQ(q, c.expected);
		KT_EXPECT_EQ(nws[0].nws_work[NETISR_SNA].nw_qlimit, c.expected);
		char want[128];
		snprintf(want, sizeof(want),
		    "netisr_register: lim requested queue limit %u capped to net.isr.maxqlimit 10240\n", c.requested);
		KT_EXPECT_EQ(strstr(out, want) != nullptr, c.capped);
		netisr_unregister(&nh);
	}

	struct netisr_handler nh = make_nh("lim", NETISR_SNA, 50);
	netisr_register(&nh);
	KT_EXPECT_EQ(netisr_setqlimit(&nh, 10241), EINVAL);
	KT_EXPECT_EQ(netisr_setqlimit(&nh, 10240), 0);
	u_int q = 0;
	netisr_getqlimit(&nh, &q);
	KT_EXPECT_EQ(q, 10240u);
	KT_EXPECT_EQ(nws[0].nws_work[NETISR_SNA].nw_qlimit, 10240u);
}

static void without_boot_protocols();

KTEST(Netisr, UnknownProtocolsAndUnregisterFreePackets)
{
	without_boot_protocols();
	log_reset();
	uint32_t mbufs = mbstat.m_mbufs;
	int drops = isrstat.isrs_drop;
	// Nobody registered: refused and freed, never queued.
	KT_EXPECT_EQ(netisr_queue(NETISR_PPP, packet(0)), ENOBUFS);
	KT_EXPECT_EQ(netisr_dispatch(NETISR_PPP, packet(0)), ENOBUFS);
	KT_EXPECT_EQ(netisr_dispatch(NETISR_MAXPROT + 3, packet(0)), ENOBUFS);
	KT_EXPECT_EQ(isrstat.isrs_drop, drops + 3);
	KT_EXPECT_EQ(mbstat.m_mbufs, mbufs);
	KT_EXPECT_EQ(nws[0].nws_pendingbits, 0u);

	// Packets still queued go with the registration, and a registration
	// that replaces another frees them too.
	struct netisr_handler nh = make_nh("gone", NETISR_PPP, 100);
	netisr_register(&nh);
	for (uint32_t i = 0; i < 10; i++)
		KT_EXPECT_EQ(netisr_queue(NETISR_PPP, packet(i)), 0);
	KT_EXPECT_EQ(mbstat.m_mbufs, mbufs + 10);
	netisr_register(&nh);
	KT_EXPECT_EQ(mbstat.m_mbufs, mbufs);
	KT_EXPECT_EQ(nws[0].nws_work[NETISR_PPP].nw_len, 0u);
	for (uint32_t i = 0; i < 10; i++)
		KT_EXPECT_EQ(netisr_queue(NETISR_PPP, packet(i)), 0);
	netisr_unregister(&nh);
	KT_EXPECT_EQ(mbstat.m_mbufs, mbufs);
	KT_EXPECT_TRUE(netisr_proto[NETISR_PPP].np_handler == nullptr);
	kt_settle();
	KT_EXPECT_EQ(hlog.total, 0u);
}

KTEST_BOOT(Netisr, InvalidRegistrationPanics,
    {nullptr, {}, "netisr_register: invalid registration of protocol 32", 0, nullptr})
{
	struct netisr_handler nh = make_nh("bad", NETISR_MAXPROT, 0);
	netisr_register(&nh);
}

// Queueing to the software interrupt.

KTEST(Netisr, DefaultSettingsQueueForTheSoftwareInterrupt)
{
	log_reset();
	struct netisr_handler nh = make_nh("tag", NETISR_TAG, 0);
	netisr_register(&nh);
	int queued = isrstat.isrs_queued, swi = isrstat.isrs_swi_count;
	for (uint32_t i = 0; i < 100; i++)
		KT_EXPECT_EQ(netisr_dispatch(NETISR_TAG, packet(i)), 0);
	// Nothing ran yet: queued in order and the workstream is scheduled.
	KT_EXPECT_EQ(hlog.total, 0u);
	KT_EXPECT_EQ(nws[0].nws_work[NETISR_TAG].nw_len, 100u);
	KT_EXPECT_EQ(nws[0].nws_flags, NWS_SCHEDULED);
	KT_EXPECT_EQ(nws[0].nws_pendingbits, 1u << NETISR_TAG);
	kt_settle();
	KT_EXPECT_EQ(hlog.count[CTX_SWI], 100u);
	KT_EXPECT_EQ(hlog.total, 100u);
	KT_EXPECT_EQ(hlog.out_of_order, 0u);
	KT_EXPECT_TRUE(hlog.giant_held_always);
	KT_EXPECT_EQ(isrstat.isrs_directed, 0);
	KT_EXPECT_EQ(isrstat.isrs_queued, queued + 100);
	KT_EXPECT_EQ(isrstat.isrs_swi_count, swi + 1);
	const struct netisr_work *nw = &nws[0].nws_work[NETISR_TAG];
	KT_EXPECT_EQ(nw->nw_len, 0u);
	KT_EXPECT_EQ(nw->nw_watermark, 100u);
	KT_EXPECT_EQ(nw->nw_queued, 100u);
	KT_EXPECT_EQ(nw->nw_handled, 100u);
	KT_EXPECT_EQ(nw->nw_dispatched + nw->nw_hybrid_dispatched, 0u);
	KT_EXPECT_EQ(nws[0].nws_flags, 0u);
}

KTEST(Netisr, FullQueueDropsAndCounts)
{
	log_reset();
	struct netisr_handler nh = make_nh("small", NETISR_MPU, 3);
	netisr_register(&nh);
	uint32_t mbufs = mbstat.m_mbufs;
	int drops = isrstat.isrs_drop;
	int results[5];
	for (uint32_t i = 0; i < 5; i++)
		results[i] = netisr_queue(NETISR_MPU, packet(i));
	static const int expected[5] = {0, 0, 0, ENOBUFS, ENOBUFS};
	for (int i = 0; i < 5; i++)
		KT_EXPECT_EQ(results[i], expected[i]);
	KT_EXPECT_EQ(mbstat.m_mbufs, mbufs + 3);
	KT_EXPECT_EQ(isrstat.isrs_drop, drops + 2);
	uint64_t qdrops = 0;
	netisr_getqdrops(&nh, &qdrops);
	KT_EXPECT_EQ(qdrops, 2u);
	kt_settle();
	KT_EXPECT_EQ(hlog.total, 3u);
	KT_EXPECT_EQ(hlog.out_of_order, 0u);
	KT_EXPECT_EQ(nws[0].nws_work[NETISR_MPU].nw_watermark, 3u);
	// Room again once the software interrupt ran.
	KT_EXPECT_EQ(netisr_queue(NETISR_MPU, packet(3)), 0);
	netisr_clearqdrops(&nh);
	netisr_getqdrops(&nh, &qdrops);
	KT_EXPECT_EQ(qdrops, 0u);
	kt_settle();
	KT_EXPECT_EQ(hlog.total, 4u);
	KT_EXPECT_EQ(mbstat.m_mbufs, mbufs);
}

// A legacy protocol keeps its own queue; the dispatcher only runs it.

namespace {
struct ifqueue legacy_q;
uint32_t legacy_drained;

void legacy_handler(struct mbuf *m)
{
	hlog.null_calls += m == nullptr;
	for (;;) {
		struct mbuf *p;
		IF_DEQUEUE(&legacy_q, p);
		if (p == nullptr)
			break;
		legacy_drained++;
		hlog.count[current_ctx()]++;
		m_freem(p);
	}
}
}    // namespace

KTEST(Netisr, LegacyProtocolDrainsItsOwnQueue)
{
	log_reset();
	mtx_init(&legacy_q.ifq_mtx, "legacyq", nullptr, MTX_DEF);
	legacy_q.ifq_maxlen = 1000;
	legacy_q.ifq_maxpkts = 2;
	struct netisr_handler nh = make_nh("arp", NETISR_ARP, 0, NETISR_FLAG_LEGACY);
	nh.nh_handler = legacy_handler;
	netisr_register(&nh);
	int queued = isrstat.isrs_queued;
	for (int i = 0; i < 3; i++) {
		struct mbuf *m = packet(0);
		m->m_pkthdr.len = 100;
		IF_LOCK(&legacy_q);
		if (_IF_QFULL(&legacy_q)) {
			_IF_DROP(&legacy_q);
			IF_UNLOCK(&legacy_q);
			m_freem(m);
			continue;
		}
		_IF_ENQUEUE(&legacy_q, m);
		IF_UNLOCK(&legacy_q);
		KT_EXPECT_EQ(netisr_dispatch(NETISR_ARP, m), 0);
	}
	KT_EXPECT_EQ(legacy_q.ifq_drops, 1);
	KT_EXPECT_EQ(legacy_q.ifq_len, 200);
	// Nothing is queued by the dispatcher itself.
	KT_EXPECT_EQ(nws[0].nws_work[NETISR_ARP].nw_len, 0u);
	KT_EXPECT_EQ(nws[0].nws_pendingbits, 1u << NETISR_ARP);
	kt_settle();
	KT_EXPECT_EQ(legacy_drained, 2u);
	KT_EXPECT_EQ(hlog.count[CTX_SWI], 2u);
	KT_EXPECT_EQ(hlog.null_calls, 1u);
	KT_EXPECT_EQ(legacy_q.ifq_len, 0);
	KT_EXPECT_EQ(legacy_q.ifq_pkts, 0u);
	KT_EXPECT_EQ(isrstat.isrs_queued, queued);
	KT_EXPECT_EQ(nws[0].nws_work[NETISR_ARP].nw_queued, 0u);
	// A rescheduling call without a packet runs it again.
	KT_EXPECT_EQ(netisr_dispatch(NETISR_ARP, nullptr), 0);
	kt_settle();
	KT_EXPECT_EQ(hlog.null_calls, 2u);
}

// Big-lock protocols run under Giant, with the post hook and the drained
// notification after each run.

namespace {
int postisr_calls, postisr_with_giant;
int drained_calls;
u_int drained_cpu = 99;
void postisr(void)
{
	postisr_calls++;
	postisr_with_giant += mtx_owned(&Giant) ? 1 : 0;
}
void drained(u_int cpu)
{
	drained_calls++;
	drained_cpu = cpu;
}
}    // namespace

KTEST(Netisr, GiantPolicyHooks)
{
	log_reset();
	talvo_register_postisr_fn(postisr);
	struct netisr_handler nh = make_nh("tnp", NETISR_TNP, 0, 0, 0, NETISR_POLICY_GIANT);
	nh.nh_drainedcpu = drained;
	netisr_register(&nh);
	for (uint32_t i = 0; i < 4; i++)
		netisr_dispatch(NETISR_TNP, packet(i));
	kt_settle();
	KT_EXPECT_EQ(hlog.count[CTX_SWI], 4u);
	KT_EXPECT_TRUE(hlog.giant_held_always);
	KT_EXPECT_EQ(postisr_calls, 1);
	KT_EXPECT_EQ(postisr_with_giant, 1);
	KT_EXPECT_EQ(drained_calls, 1);
	KT_EXPECT_EQ(drained_cpu, 0u);
}

// The rate limit: a batch per software-interrupt run, the rest to the
// daemon.

KTEST(RateLimit, SoftwareInterruptRunsOneBatch)
{
	kt_without_giant bare;
	kt_settle();
	log_reset();
	register_ip();
	for (uint32_t i = 0; i < 600; i++)
		KT_EXPECT_EQ(netisr_dispatch(NETISR_IP, packet(i)), 0);
	// The software interrupt outranks this thread, the daemon does not.
	kt_yield();
	KT_EXPECT_EQ(hlog.count[CTX_SWI], 500u);
	KT_EXPECT_EQ(hlog.count[CTX_DAEMON], 0u);
	const struct netisr_work *nw = &nws[0].nws_work[NETISR_IP];
	KT_EXPECT_EQ(nw->nw_len, 100u);
	KT_EXPECT_EQ(nw->nw_handled, 500u);
	KT_EXPECT_TRUE(netratelimit & (1u << NETISR_IP));
	KT_EXPECT_TRUE(netdaemon_isr & (1u << NETISR_IP));

	// While limited, new packets wait for the daemon: nothing is scheduled.
	int queued = isrstat.isrs_queued;
	KT_EXPECT_EQ(netisr_dispatch(NETISR_IP, packet(600)), 0);
	KT_EXPECT_EQ(netisr_queue(NETISR_IP, packet(601)), 0);
	KT_EXPECT_EQ(nw->nw_len, 102u);
	KT_EXPECT_EQ(nws[0].nws_pendingbits, 0u);
	KT_EXPECT_EQ(nws[0].nws_flags, 0u);
	KT_EXPECT_EQ(isrstat.isrs_queued, queued);
	KT_EXPECT_EQ(nw->nw_queued, 602u);

	settle_all();
	KT_EXPECT_EQ(hlog.count[CTX_DAEMON], 102u);
	KT_EXPECT_EQ(hlog.count[CTX_SWI], 500u);
	KT_EXPECT_EQ(hlog.out_of_order, 0u);
	KT_EXPECT_EQ(nw->nw_handled, 602u);
	KT_EXPECT_EQ(netratelimit, 0u);
	KT_EXPECT_EQ(netdaemon_stats.calls[NETISR_IP], 1);

	// Back to normal: the software interrupt serves the next packet.
	KT_EXPECT_EQ(netisr_dispatch(NETISR_IP, packet(602)), 0);
	kt_settle();
	KT_EXPECT_EQ(hlog.count[CTX_SWI], 501u);
}

KTEST(RateLimit, TwoThousandPacketsSplitBetweenSwiAndDaemon)
{
	kt_settle();
	log_reset();
	register_ip();
	uint32_t mbufs = mbstat.m_mbufs;
	for (uint32_t i = 0; i < 2000; i++)
		KT_EXPECT_EQ(netisr_dispatch(NETISR_IP, packet(i)), 0);
	settle_all();
	KT_EXPECT_EQ(hlog.total, 2000u);
	KT_EXPECT_EQ(hlog.count[CTX_SWI], 500u);
	KT_EXPECT_EQ(hlog.count[CTX_DAEMON], 1500u);
	KT_EXPECT_EQ(hlog.count[CTX_TEST] + hlog.count[CTX_OTHER], 0u);
	KT_EXPECT_EQ(hlog.out_of_order, 0u);
	// 1500, then 1000 are more than a batch; the last 500 are not.
	KT_EXPECT_EQ(netdaemon_stats.calls[NETISR_IP], 3);
	KT_EXPECT_EQ(netdaemon_stats.ratelimit_sleeps, 0);
	KT_EXPECT_EQ(nws[0].nws_work[NETISR_IP].nw_handled, 2000u);
	KT_EXPECT_EQ(nws[0].nws_work[NETISR_IP].nw_watermark, 2000u);
	KT_EXPECT_EQ(mbstat.m_mbufs, mbufs);

	char stats[2048];
	size_t len = 0;
	KT_ASSERT_EQ(sysctl_read("net.netdaemon_stats", stats, sizeof(stats), &len), 0);
	static const char head[] = "\nRate limited\t0 ticks\nNetisr hptimer handler\t0 calls\n"
				   "Netisr tnp handler\t0 calls\nNetisr ip handler\t3 calls\n";
	KT_EXPECT_EQ(strncmp(stats, head, sizeof(head) - 1), 0);
	KT_EXPECT_TRUE(strstr(stats, "Netisr bridge handler\t0 calls\nNetisr bridge handler\t0 calls\n") != nullptr);
	KT_EXPECT_EQ(len, strlen(stats) + 1);
}

KTEST(RateLimit, DisabledDaemonLimitsNothing)
{
	kt_settle();
	log_reset();
	register_ip();
	KT_ASSERT_EQ(sysctl_set_int("net.netdaemon_enabled", 0), 0);
	KT_EXPECT_EQ(netdaemon_prio, NETISR_MAXPROT);
	for (uint32_t i = 0; i < 600; i++)
		netisr_dispatch(NETISR_IP, packet(i));
	kt_settle();
	KT_EXPECT_EQ(hlog.count[CTX_SWI], 600u);
	KT_EXPECT_EQ(netratelimit, 0u);
	KT_EXPECT_EQ(netdaemon_stats.calls[NETISR_IP], 0);

	KT_ASSERT_EQ(sysctl_set_int("net.netdaemon_enabled", 7), 0);
	KT_EXPECT_EQ(netdaemon_prio, NETISR_IP);
	// Protocols below the bound are never limited, whatever their flags.
	struct netisr_handler nh = make_nh("tnp", NETISR_TNP, 1000, NETISR_FLAG_RATELIMIT, 10);
	netisr_register(&nh);
	for (uint32_t i = 0; i < 50; i++)
		netisr_dispatch(NETISR_TNP, packet(600 + i));
	kt_settle();
	KT_EXPECT_EQ(hlog.count[CTX_SWI], 650u);
	KT_EXPECT_EQ(hlog.count[CTX_DAEMON], 0u);
}

// The daemon's budget: more statistics ticks than net.netdaemon_maxrun
// since its last sleep make it sleep a tick.

namespace {
void burn_a_tick(struct mbuf *) { DELAY(tick); }
}    // namespace

KTEST_BOOT(RateLimit, DaemonYieldsATickOverItsBudget,
    {nullptr, {}, nullptr, 0, "netdaemon: excessive interrupt rate, slept 9 ticks"})
{
	kt_settle();
	log_reset();
	hlog.extra = burn_a_tick;
	register_ip(1000, 10);
	KT_ASSERT_EQ(sysctl_set_int("net.netdaemon_maxrun", 5), 0);
	int log_level = configured_log_level;
	configured_log_level = 7;
	for (uint32_t i = 0; i < 100; i++)
		netisr_dispatch(NETISR_IP, packet(i));
	int start = ticks;
	settle_all();
	KT_EXPECT_EQ(hlog.count[CTX_SWI], 10u);
	KT_EXPECT_EQ(hlog.count[CTX_DAEMON], 90u);
	KT_EXPECT_EQ(hlog.out_of_order, 0u);
	KT_EXPECT_EQ(netdaemon_stats.calls[NETISR_IP], 9);
	// Each run of ten packets takes ten ticks, over the budget of five.
	KT_EXPECT_EQ(netdaemon_stats.ratelimit_sleeps, 9);
	KT_EXPECT_GE(ticks - start, 100 + 9);
	KT_EXPECT_GE(netdaemon_proc->p_rux.rux_sticks, 90u);

	// The next time it finds work within its budget it reports the sleeps
	// (the boot's expected output).
	hlog.extra = nullptr;
	netisr_defer_dispatch(NETISR_IP, nullptr, 0);
	settle_all();
	configured_log_level = log_level;

	// Without a budget it never sleeps for it.
	KT_ASSERT_EQ(sysctl_set_int("net.netdaemon_maxrun", 0), 0);
	hlog.extra = burn_a_tick;
	for (uint32_t i = 100; i < 150; i++)
		netisr_dispatch(NETISR_IP, packet(i));
	settle_all();
	KT_EXPECT_EQ(hlog.total, 150u);
	KT_EXPECT_EQ(netdaemon_stats.ratelimit_sleeps, 9);
}

// Direct dispatch when the network stack runs without Giant.

namespace {
void dispatch_other(struct mbuf *m)
{
	// From inside a direct call: must wait behind it, in the software
	// interrupt.
	if (m->m_pkthdr.proto[0] == 0)
		KT_EXPECT_EQ(netisr_dispatch(NETISR_ATM, packet(0)), 0);
}
}    // namespace

KTEST(Netisr, DirectDispatchWithoutGiant)
{
	log_reset();
	struct netisr_handler nh = make_nh("oam", NETISR_OAM, 0);
	netisr_register(&nh);
	struct netisr_handler atm = make_nh("atm", NETISR_ATM, 0);
	netisr_register(&atm);
	struct netisr_handler giant = make_nh("giant", NETISR_NS, 0, 0, 0, NETISR_POLICY_GIANT);
	netisr_register(&giant);

	// Direct dispatch needs both settings.
	netisr_direct = 1;
	netisr_dispatch(NETISR_OAM, packet(0));
	KT_EXPECT_EQ(hlog.total, 0u);
	kt_settle();
	KT_EXPECT_EQ(hlog.count[CTX_SWI], 1u);

	log_reset();
	debug_mpsafenet = 1;
	int directed = isrstat.isrs_directed, deferred = isrstat.isrs_deferred;
	hlog.extra = dispatch_other;
	KT_EXPECT_EQ(netisr_dispatch(NETISR_OAM, packet(0)), 0);
	hlog.extra = nullptr;
	KT_EXPECT_EQ(hlog.count[CTX_TEST], 1u);
	KT_EXPECT_EQ(isrstat.isrs_directed, directed + 1);
	KT_EXPECT_EQ(nws[0].nws_work[NETISR_OAM].nw_hybrid_dispatched, 1u);
	KT_EXPECT_EQ(nws[0].nws_work[NETISR_OAM].nw_handled, 2u);
	// The nested packet was queued and the software interrupt scheduled.
	KT_EXPECT_EQ(isrstat.isrs_deferred, deferred + 1);
	KT_EXPECT_EQ(nws[0].nws_work[NETISR_ATM].nw_len, 1u);
	KT_EXPECT_EQ(nws[0].nws_flags, NWS_SCHEDULED);
	// Order: while the workstream is scheduled, direct calls queue too.
	KT_EXPECT_EQ(netisr_dispatch(NETISR_OAM, packet(1)), 0);
	KT_EXPECT_EQ(hlog.count[CTX_TEST], 1u);
	kt_settle();
	KT_EXPECT_EQ(hlog.count[CTX_SWI], 2u);

	// Big-lock protocols are always queued.
	netisr_dispatch(NETISR_NS, packet(0));
	KT_EXPECT_EQ(hlog.count[CTX_TEST], 1u);
	kt_settle();
	KT_EXPECT_EQ(hlog.count[CTX_SWI], 3u);

	// Forced: straight to the handler, counted as dispatched.
	netisr_direct_force = 1;
	log_reset();
	netisr_dispatch(NETISR_OAM, packet(0));
	KT_EXPECT_EQ(hlog.count[CTX_TEST], 1u);
	KT_EXPECT_EQ(nws[0].nws_work[NETISR_OAM].nw_dispatched, 1u);
	KT_EXPECT_EQ(isrstat.isrs_directed, directed + 2);
	netisr_direct_force = 0;
	netisr_direct = 0;
	debug_mpsafenet = 0;
}

// The multiprocessor-safe setting is forced off by a component needing Giant.

KTEST_BOOT(Mpsafe, TunableForcedOffEarly,
    {nullptr, {"debug.mpsafenet=1"}, nullptr, 0, "WARNING: debug.mpsafenet forced to 0 as ipsec requires Giant\n"})
{
	KT_EXPECT_EQ(debug_mpsafenet, 0);
	int v = -1;
	KT_EXPECT_EQ(sysctl_get_int("debug.mpsafenet", &v), 0);
	KT_EXPECT_EQ(v, 0);
	// The daemon started: it would have stopped the system otherwise.
	kt_settle();
	KT_EXPECT_EQ(netdaemon_wchan, 1);

	// Too late to force it: warn, with the advice only once.
	debug_mpsafenet = 1;
	char out[512];
	u_int seq = msgbufp->write_seq;
	net_warn_not_mpsafe("frobnicator");
	console_since(seq, out, sizeof(out));
	KT_EXPECT_STREQ(out, "WARNING: Network stack Giant-free, but frobnicator requires Giant.\n"
			     "    Consider adding 'options NET_WITH_GIANT' or setting debug.mpsafenet=0\n");
	seq = msgbufp->write_seq;
	net_warn_not_mpsafe("other");
	console_since(seq, out, sizeof(out));
	KT_EXPECT_STREQ(out, "WARNING: Network stack Giant-free, but other requires Giant.\n");
	KT_EXPECT_EQ(debug_mpsafenet, 1);
	debug_mpsafenet = 0;
	seq = msgbufp->write_seq;
	net_warn_not_mpsafe("quiet");
	console_since(seq, out, sizeof(out));
	KT_EXPECT_STREQ(out, "");
}

KTEST_BOOT(Mpsafe, DaemonRefusesGiantFreeStack,
    {nullptr, {}, "netdaemon:debug_mpsafenet set 1*", 0, nullptr})
{
	debug_mpsafenet = 1;
	netdaemon();
}

// Reports and configuration sysctls.

// The chassis transport, IPv4, ARP, ES-IS and the layer-2 queues register at start-up; the reports
// below list only the tests' own protocols.
static void without_boot_protocols()
{
	static const uint32_t boot[] = { NETISR_TNP, NETISR_IP, NETISR_IPV6, NETISR_ARP, NETISR_AUTOCONF, NETISR_STP,
		NETISR_L2PROT, NETISR_KCCP, NETISR_BRIDGE, NETISR_ETHOAM_LFM, NETISR_ETHOAM_CFM, NETISR_VPLS, NETISR_TAG,
		NETISR_PPP, NETISR_LACP, NETISR_LMI, NETISR_ISO, NETISR_CLNP, NETISR_OAM, NETISR_PPPOE, NETISR_ATM, NETISR_ISDN };
	for (uint32_t proto : boot) {
		struct netisr_handler nh = {};
		nh.nh_proto = proto;
		netisr_unregister(&nh);
	}
}

KTEST(Sysctl, ProtocolWorkstreamAndWorkReports)
{
	without_boot_protocols();
	log_reset();
	struct netisr_handler nh = make_nh("ipv6", NETISR_IPV6, 300, NETISR_FLAG_RATELIMIT, 100);
	nh.nh_drainedcpu = drained;
	nh.nh_reserved[1] = 1000000;
	netisr_register(&nh);
	KT_EXPECT_EQ(netisr_proto[NETISR_IPV6].np_reserved[1], 1000000u);
	for (uint32_t i = 0; i < 5; i++)
		netisr_queue(NETISR_IPV6, packet(i));
	kt_settle();

	uint8_t buf[NETISR_SYSCTL_WORK_SIZE * 4];
	size_t len = 0;
	KT_ASSERT_EQ(sysctl_read("net.isr.proto", buf, sizeof(buf), &len), 0);
	KT_ASSERT_EQ(len, NETISR_SYSCTL_PROTO_SIZE);
	KT_EXPECT_EQ(le32dec(buf), 80u);
	KT_EXPECT_STREQ((const char *)buf + 4, "ipv6");
	KT_EXPECT_EQ(le32dec(buf + 36), NETISR_IPV6);
	KT_EXPECT_EQ(le32dec(buf + 40), 300u);
	KT_EXPECT_EQ(le32dec(buf + 44), NETISR_POLICY_SOURCE);
	KT_EXPECT_EQ(le32dec(buf + 48), NETISR_SNP_FLAGS_DRAINEDCPU);
	for (size_t i = 52; i < 80; i++)
		KT_EXPECT_EQ(buf[i], 0);

	KT_ASSERT_EQ(sysctl_read("net.isr.workstream", buf, sizeof(buf), &len), 0);
	KT_ASSERT_EQ(len, NETISR_SYSCTL_WORKSTREAM_SIZE);
	KT_EXPECT_EQ(le32dec(buf), 64u);
	KT_EXPECT_EQ(le32dec(buf + 4), NETISR_SNWS_FLAGS_INTR);
	KT_EXPECT_EQ(le32dec(buf + 8), 0u);

	// A full queue for one drop in the work report.
	KT_ASSERT_EQ(netisr_setqlimit(&nh, 2), 0);
	for (uint32_t i = 5; i < 8; i++)
		netisr_queue(NETISR_IPV6, packet(i));
	KT_ASSERT_EQ(sysctl_read("net.isr.work", buf, sizeof(buf), &len), 0);
	KT_ASSERT_EQ(len, NETISR_SYSCTL_WORK_SIZE);
	const uint8_t *w = find_work(buf, len, NETISR_IPV6);
	KT_ASSERT_TRUE(w != nullptr);
	KT_EXPECT_EQ(le32dec(w), 128u);
	KT_EXPECT_EQ(le32dec(w + 4), 0u);
	KT_EXPECT_EQ(le32dec(w + 12), 2u);     // length
	KT_EXPECT_EQ(le32dec(w + 16), 5u);     // watermark
	KT_EXPECT_EQ(le64dec(w + 32), 0u);     // dispatched
	KT_EXPECT_EQ(le64dec(w + 40), 0u);     // hybrid
	KT_EXPECT_EQ(le64dec(w + 48), 1u);     // drops
	KT_EXPECT_EQ(le64dec(w + 56), 7u);     // queued
	KT_EXPECT_EQ(le64dec(w + 64), 5u);     // handled
	for (size_t i = 72; i < 128; i++)
		KT_EXPECT_EQ(w[i], 0);

	// Reports take no new data: the read-only nodes refuse it first.
	int one = 1;
	static const char *const reports[] = {"net.isr.proto", "net.isr.workstream", "net.isr.work"};
	for (const char *r : reports) {
		size_t size = sizeof(buf);
		KT_EXPECT_EQ(kernel_sysctlbyname(&thread0, r, buf, &size, &one, sizeof(one), nullptr, 0), EPERM);
	}
}

KTEST(Sysctl, NumberOfThreads)
{
	static const struct {
		int value;
		int error;
	} cases[] = {{0, EINVAL}, {2, EINVAL}, {1, 0}};
	for (const auto &c : cases)
		KT_EXPECT_EQ(sysctl_set_int("net.isr.numthreads", c.value), c.error);
	int v = 0;
	KT_EXPECT_EQ(sysctl_get_int("net.isr.numthreads", &v), 0);
	KT_EXPECT_EQ(v, 1);
	KT_EXPECT_TRUE(nws[0].nws_swi_cookie != nullptr);
}

KTEST(Sysctl, RdpPortProfiling)
{
	char out[256];
	size_t len = 0;
	KT_ASSERT_EQ(sysctl_read("net.isr.rdp_intr_count", out, sizeof(out), &len), 0);
	char want[64];
	snprintf(want, sizeof(want), "%d swi intr", isrstat.isrs_swi_count);
	KT_EXPECT_STREQ(out, want);

	KT_ASSERT_EQ(sysctl_set_int("net.isr.rdp_intr_profile", 1), 0);
	KT_ASSERT_TRUE(to_rdp_port != nullptr && from_rdp_port != nullptr);
	KT_EXPECT_EQ(to_rdp_port[0] + to_rdp_port[65535] + from_rdp_port[65535], 0u);
	// Counts as the chassis transport's input makes them.
	to_rdp_port[7] = 101;
	from_rdp_port[7] = 3;
	to_rdp_port[9] = 100;    // not above the threshold
	from_rdp_port[65535] = 500;
	KT_ASSERT_EQ(sysctl_read("net.isr.rdp_intr_count", out, sizeof(out), &len), 0);
	snprintf(want, sizeof(want), "%d swi intr\nport:    7\t       101\t3\nport: 65535\t         0\t500",
	    isrstat.isrs_swi_count);
	KT_EXPECT_STREQ(out, want);
	KT_EXPECT_EQ(len, strlen(want) + 1);

	// Switched off, the tables go.
	KT_ASSERT_EQ(sysctl_set_int("net.isr.rdp_intr_profile", 0), 0);
	KT_EXPECT_TRUE(to_rdp_port == nullptr && from_rdp_port == nullptr);
	int v = -1;
	KT_EXPECT_EQ(sysctl_get_int("net.isr.rdp_intr_profile", &v), 0);
	KT_EXPECT_EQ(v, 0);
}

KTEST(Netisr, ShowCommandTable)
{
	without_boot_protocols();
	struct netisr_handler a = make_nh("ip", NETISR_IP, 1000);
	struct netisr_handler b = make_nh("arp", NETISR_ARP, 0);
	netisr_register(&a);
	netisr_register(&b);
	for (uint32_t i = 0; i < 3; i++)
		netisr_queue(NETISR_IP, packet(i));
	u_int seq = msgbufp->write_seq;
	db_show_netisr();
	char out[512];
	console_since(seq, out, sizeof(out));
	KT_EXPECT_STREQ(out, "CPU  Proto   Len WMark   Max     Disp    HDisp     Drop    Queue\n"
			     "  0     ip     3     3  1000        0        0        0        3\n"
			     "       arp     0     0   256        0        0        0        0\n");
}
