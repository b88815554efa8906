// The staggered wake-up daemon's queue and scans, the dump hold, and the
// ifstate trace records with their limit, lock and notification.
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/poll.h"
#include "sys/priority.h"
#include "sys/proc.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"
#include "tests/sys/netrtsock/rts_test_ifstype.h"

namespace {

struct socket *stream_socket(void)
{
	rtst::register_types();
	struct socket *so = kt_rts_socket();
	if (kt_rts_setopt32(so, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE) != 0 || kt_rts_setflags(so, rtst::FLAG_PARENT) != 0)
		panic("stream_socket");
	return so;
}

void set_load(int load) { averunnable.ldavg[0] = (fixpt_t)(load * averunnable.fscale); }

} // namespace

KTEST_BOOT(RtsWakeup, ThirtyQueuedSocketsWokenTwentyTwoPerScan, {nullptr, {"net.rts_delayed_wakeup=1"}})
{
	KT_ASSERT_EQ(rts_delayed_wakeup, 1);
	if (averunnable.fscale == 0)
		averunnable.fscale = FSCALE;
	// Keep the daemon itself out of the way: the load is high.
	set_load(rts_kern_wakeup_load);
	KT_EXPECT_EQ(rts_kern_wakeup_check(), 0);
	set_load(rts_kern_wakeup_load - 1);
	KT_EXPECT_EQ(rts_kern_wakeup_check(), 1);
	set_load(rts_kern_wakeup_load);
	struct socket *so[30];
	for (struct socket *&s : so)
		s = stream_socket();
	uint32_t queued = wkstats.queued, compressed = wkstats.compressed;
	// A record wakes every client: each socket is queued; a second
	// wake-up of a queued socket is absorbed.
	KT_ASSERT_EQ(rtst::add(rtst::make(rtst::T_PARENT, 1)), 0);
	KT_EXPECT_EQ(wkstats.queued, queued + 30);
	for (struct socket *s : so)
		rts_kern_wakeup_enq(s);
	KT_EXPECT_EQ(wkstats.queued, queued + 30);
	KT_EXPECT_EQ(wkstats.compressed, compressed + 30);
	auto still_queued = [&so](int n) {
		int q = 0;
		for (int i = 0; i < n; i++)
			q += (sotortcb(so[i])->rtcb_client->rts_ifcl_flags & IFCL_FLAG_WKUPD_QUEUED) != 0;
		return q;
	};
	KT_EXPECT_EQ(still_queued(30), 30);
	// A detached socket leaves the queue.
	soclose(so[29]);
	KT_EXPECT_EQ(wkstats.queued, queued + 29);
	KT_EXPECT_EQ(rts_kern_wakeup_scan(0), 22);
	KT_EXPECT_EQ(wkstats.queued, queued + 7);
	KT_EXPECT_EQ(still_queued(29), 7);
	KT_EXPECT_EQ(rts_kern_wakeup_scan(0), 7);
	KT_EXPECT_EQ(still_queued(29), 0);
	KT_EXPECT_EQ(wkstats.queued, queued);
	for (int i = 0; i < 29; i++)
		soclose(so[i]);
}

KTEST(RtsWakeup, DumpHoldStartsAndEnds)
{
	rts_ifstate_dump_listener(1, 0, nullptr, nullptr);
	KT_EXPECT_EQ(rts_ifstate_dump_in_progress, 0);
	KT_EXPECT_EQ(rts_ifstate_wait_dump_end(7), 7);
	rts_ifsds_stats[2] = 5;
	rts_ifstate_dump_listener(1, 1, nullptr, nullptr);
	KT_EXPECT_EQ(rts_ifstate_dump_in_progress, 1);
	KT_EXPECT_EQ(rts_ifsds_stats[2], 0u);
	// An end call without bit 0 is ignored.
	rts_ifstate_dump_listener(2, 0, nullptr, nullptr);
	KT_EXPECT_EQ(rts_ifstate_dump_in_progress, 1);
	rts_ifstate_dump_listener(2, 1, nullptr, nullptr);
	KT_EXPECT_EQ(rts_ifstate_dump_in_progress, 0);
}

// Each queueing during a dump is counted among the dump's enqueues, and
// none outside one.
KTEST(RtsWakeup, QueueingsDuringADumpAreCounted)
{
	mtx_lock(&Giant);
	rtst::register_types();
	rts_ifstate_dump_listener(1, 1, nullptr, nullptr);
	rtst::obj *o = rtst::make(rtst::T_PARENT, 4200);
	KT_EXPECT_EQ(rtst::add(o), 0);
	KT_EXPECT_EQ(rtst::change(o), 0);
	KT_EXPECT_EQ(rts_ifsds_stats[3], 2u);
	rts_ifstate_dump_listener(2, 1, nullptr, nullptr);
	KT_EXPECT_EQ(rtst::change(o), 0);
	KT_EXPECT_EQ(rts_ifsds_stats[3], 2u);
	KT_EXPECT_EQ(rtst::del(o), 0);
	mtx_unlock(&Giant);
}

KTEST(RtsTrace, KeptToTheLimitOldestFirstLockedSkipped)
{
	rts_ifstate_log_set(4 | 8);
	KT_EXPECT_EQ(rts_ifstate_log_level, 4);
	rts_ifstate_tracerec_max = 5;
	for (int i = 0; i < 6; i++)
		rts_ifstate_trace_event_cstring("event %d", i);
	KT_EXPECT_EQ(rts_ifstate_tracerec_head.count, 5u);
	KT_EXPECT_EQ(record_drops, 1u);
	const uint8_t *d = rts_ifstate_tracerec_head.first->data;
	KT_EXPECT_EQ(d[20], 8);
	KT_EXPECT_EQ(strcmp((const char *)d + RTS_TRACEREC_HDRLEN, "event 1"), 0);
	// A reader positioned on the oldest keeps it: the one after goes.
	struct rts_ifstate_tracerec *held = rts_ifstate_tracerec_head.first;
	rts_ifstate_tracerec_lock_record(rts_ifstate_tracerec_find((uint32_t)(uintptr_t)held));
	KT_EXPECT_EQ(rts_ifs_trec_lock_record, held);
	rts_ifstate_trace_event_cstring("event 6");
	KT_EXPECT_EQ(record_skips, 1u);
	KT_EXPECT_EQ(rts_ifstate_tracerec_head.first, held);
	KT_EXPECT_EQ(strcmp((const char *)held->next->data + RTS_TRACEREC_HDRLEN, "event 3"), 0);
	// While the chain is locked new records wait in the dump list.
	rts_ifstate_tracerec_max = 10;
	rts_ifstate_tracerec_lock_chain(1);
	rts_ifstate_trace_event_cstring("event 7");
	KT_EXPECT_EQ(rts_ifstate_tracerec_head_dump.count, 1u);
	rts_ifstate_tracerec_lock_chain(0);
	rts_ifstate_trace_event_cstring("event 8");
	KT_EXPECT_EQ(rts_ifstate_tracerec_head_dump.count, 0u);
	KT_EXPECT_EQ(rts_ifstate_tracerec_head.count, 7u);
	KT_EXPECT_EQ(concat_dump, 1u);
	// Changes of the chain are traced with the type's information block.
	rtst::register_types();
	rts_ifstate_tracerec_clear();
	rts_ifstate_tracerec_max = 20000;
	KT_ASSERT_EQ(rtst::add(rtst::make(rtst::T_PARENT, 42)), 0);
	KT_ASSERT_TRUE(rts_ifstate_tracerec_head.first != nullptr);
	d = rts_ifstate_tracerec_head.first->data;
	KT_EXPECT_EQ(d[18], rtst::T_PARENT);
	KT_EXPECT_EQ(d[20], 0);
	KT_EXPECT_EQ(le16dec(d + 24), 4);
	KT_EXPECT_EQ(le32dec(d + RTS_TRACEREC_HDRLEN), 42u);
	// Only the producer asked for.
	rts_ifstate_tracerec_clear();
	rts_ifstate_log_producer_id = 1234;
	rts_ifstate_trace_event_cstring("not mine");
	KT_EXPECT_EQ(rts_ifstate_tracerec_head.count, 0u);
	rts_ifstate_log_producer_id = -1;
	rts_ifstate_log_set(0);
}

KTEST(RtsTrace, MonitorIsNotifiedPerBatch)
{
	struct socket *mon = kt_rts_socket(), *other = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(mon, ROUTE_TRACE_NOTIFY, 0), 0);
	KT_EXPECT_EQ(sotortcb(mon)->rtcb_trace_notify, RTCB_TRACE_REGISTERED);
	KT_EXPECT_EQ(kt_rts_setopt32(other, ROUTE_TRACE_NOTIFY, 0), EEXIST);
	// Only the registered socket can give the registration up.
	KT_EXPECT_EQ(kt_rts_setopt32(other, ROUTE_TRACE_NOTIFY, 1), EINVAL);
	KT_EXPECT_EQ(rts_ifstrace_reg, sotortcb(mon));
	rts_ifstate_log_set(4);
	for (int i = 0; i < 99; i++)
		rts_ifstate_trace_event_cstring("e%d", i);
	KT_EXPECT_EQ(rts_usr_poll(mon, POLLPRI, nullptr, curthread), 0);
	rts_ifstate_trace_event_cstring("e99");
	KT_EXPECT_EQ(rts_usr_poll(mon, POLLPRI, nullptr, curthread), POLLPRI);
	KT_EXPECT_EQ(rts_usr_poll(mon, POLLPRI, nullptr, curthread), 0);
	rts_ifstate_log_set(0);
	soclose(mon);
	KT_EXPECT_TRUE(rts_ifstrace_reg == nullptr);
	KT_EXPECT_EQ(kt_rts_setopt32(other, ROUTE_TRACE_NOTIFY, 1), EINVAL);
	soclose(other);
}

// The notify thread delivers the wake-ups the chain only marks, and ends
// when told to.
KTEST(RtsWakeup, NotifyThreadDeliversMarkedWakeups)
{
	struct socket *so = stream_socket();
	struct rts_ifstate_client *cl = sotortcb(so)->rtcb_client;
	rts_services.async_wakeup_supported = 1;
	KT_ASSERT_EQ(rts_ifstate_client_notify_create(), 0);
	KT_EXPECT_EQ(rts_ifs_client_async_wakeup, 1);
	KT_ASSERT_EQ(rtst::add(rtst::make(rtst::T_PARENT, 1)), 0);
	KT_EXPECT_TRUE((cl->rts_ifcl_flags & IFCL_FLAG_WAKEUP_PENDING) != 0);
	for (int i = 0; i < 100 && (cl->rts_ifcl_flags & IFCL_FLAG_WAKEUP_PENDING); i++)
		tsleep(&cl, PWAIT, "kttest", rts_wakeup_delay);
	KT_EXPECT_TRUE((cl->rts_ifcl_flags & IFCL_FLAG_WAKEUP_PENDING) == 0);
	rts_delayed_wakeup_kill = 1;
	for (int i = 0; i < 100 && rts_ifs_client_async_wakeup; i++)
		tsleep(&cl, PWAIT, "kttest", rts_wakeup_delay);
	KT_EXPECT_EQ(rts_ifs_client_async_wakeup, 0);
	KT_EXPECT_EQ(rts_services.async_wakeup_supported, 0);
	KT_EXPECT_EQ(rts_delayed_wakeup_kill, 0);
	soclose(so);
}
