// Routing-socket options: subscriptions and their registrations, values
// accepted and refused, the order of asynchronous modes, privileges.
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/sysctl.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"
#include "tests/sys/netrtsock/rts_test_ifstype.h"

namespace {

// Drives the routing socket's option calls and checks three things after them: the return code,
// the value read back, and the kernel state behind it (control block, topic lists, log). Topic
// masks go through kt_rts_setflags and single options through kt_rts_setopt32 or kt_rts_setopt.
// The order of calls matters in several tests, because a later option is accepted or refused
// according to what the same socket was given before. The counters below start at zero and are not
// reset, so the first test compares running totals.
int registers, unregisters;
struct rts_topic_list *registered_list;

// Stands in for a topic's registration hook: it counts each direction separately, keeps only the
// list of the latest call, and returns 0.
int count_register(int unregister, struct rts_topic_list *list)
{
	(unregister ? unregisters : registers)++;
	registered_list = list;
	return 0;
}

} // namespace

KTEST(RtsOptions, FirstSubscriberRegistersLastUnregisters)
{
	rts_topic_register[1] = count_register;
	rts_topic_register[52] = count_register;
	struct socket *a = kt_rts_socket(), *b = kt_rts_socket();
	KT_EXPECT_EQ(kt_rts_setflags(a, 1ull << 1 | 1ull << 52), 0);
	KT_EXPECT_EQ(kt_rts_setflags(b, 1ull << 1), 0);
	// Three subscriptions but two registrations: b joins topic 1 when a already holds it, so only
	// the count of that topic moves, to 2.
	KT_EXPECT_EQ(registers, 2);
	KT_EXPECT_EQ(registered_list, &rts_topics[52]);
	KT_EXPECT_EQ(rts_topic_count[1], 2u);
	// Topic 52 leaves with its only subscriber, topic 1 stays.
	KT_EXPECT_EQ(kt_rts_setflags(a, 1ull << 1), 0);
	KT_EXPECT_EQ(unregisters, 1);
	KT_EXPECT_EQ(registered_list, &rts_topics[52]);
	soclose(a);
	// b still holds topic 1, so closing a unregisters nothing; closing b empties the list and
	// brings the total to 2.
	KT_EXPECT_EQ(unregisters, 1);
	soclose(b);
	KT_EXPECT_EQ(unregisters, 2);
	KT_EXPECT_EQ(registered_list, &rts_topics[1]);
	KT_EXPECT_TRUE(LIST_EMPTY(&rts_topics[1]));
}

KTEST(RtsOptions, UnsupportedTopicIsDroppedAndNoted)
{
	int fd = kt_klog_open();
	// Taken before the request so that the log check below starts from this point.
	u_int seq = msgbufp->write_seq;
	struct socket *so = kt_rts_socket();
	// The call succeeds even with topic 41 in the mask; reading the flags back shows that it was
	// dropped.
	KT_EXPECT_EQ(kt_rts_setflags(so, 1ull << 41 | 1ull << 3 | RTCB_FLAG_PRIVILEGED), 0);
	uint8_t got[8];
	KT_EXPECT_EQ(kt_rts_getopt(so, ROUTE_FLAGS, got, 8), 0);
	// The privilege bit stays what attach made it.
	KT_EXPECT_EQ(le64dec(got), 1ull << 3 | (sotortcb(so)->rtcb_flags & RTCB_FLAG_PRIVILEGED));
	KT_EXPECT_TRUE(kt_rts_logged(seq, "rts_setflags: unsupported rtsock type (41) ignored"));
	soclose(so);
	kt_klog_close(fd);
}

KTEST(RtsOptions, ValuesAcceptedAndRefused)
{
	struct socket *so = kt_rts_socket();
	routecb_t *rtcb = sotortcb(so);
	struct opt_case {
		int name;
		uint32_t value;
		int error;
	} cases[] = {
		{ROUTE_SLAVE_PERMS, 14, EINVAL}, {ROUTE_SLAVE_PERMS, 0x8c, EINVAL}, {ROUTE_SLAVE_PERMS, 79, 0},
		{ROUTE_MASTER_PERMS, 13, EINVAL}, {ROUTE_MASTER_PERMS, 12, 0}, {ROUTE_LOCAL_SLAVE_PERMS, 50, EINVAL},
		{ROUTE_LOCAL_SLAVE_PERMS, 48, 0}, {ROUTE_VETO_MODE, 3, 0}, {ROUTE_VETO_MODE, 7, 0},
		{ROUTE_TRACE_THROTTLE, (uint32_t)rts_ifstate_tracerec_max + 1, EINVAL}, {ROUTE_TRACE_THROTTLE, 50, 0}, {ROUTE_VERSIONS, 0, ENOPROTOOPT},
		{99, 0, ENOPROTOOPT}, {ROUTE_IFMULTI, 0, EPROTOTYPE},
	};
	// The cases share one socket and run in table order, so the checks below see the last accepted
	// value of each option. Veto mode takes 7 after 3 yet reads back 3: the bit worth 4 is not
	// kept.
	for (const opt_case &c : cases)
		KT_EXPECT_EQ(kt_rts_setopt32(so, c.name, c.value), c.error);
	KT_EXPECT_EQ(rtcb->rtcb_slave_perms, 79);
	KT_EXPECT_EQ(rtcb->rtcb_master_perms, 12);
	KT_EXPECT_EQ(rtcb->rtcb_local_slave_perms, 48);
	// The throttle lands in a global, unlike the three permission values, which sit in this
	// socket's control block.
	KT_EXPECT_EQ(rts_ifstate_tracerec_notify_threshold, 50);
	uint8_t b[8];
	KT_EXPECT_EQ(kt_rts_getopt(so, ROUTE_VETO_MODE, b, 4), 0);
	KT_EXPECT_EQ(le32dec(b), 3u);
	// The next message carries the sequence number given.
	KT_EXPECT_EQ(kt_rts_setopt32(so, ROUTE_SEQ, 100), 0);
	KT_EXPECT_EQ(kt_rts_getopt(so, ROUTE_SEQ, b, 4), 0);
	KT_EXPECT_EQ(le32dec(b), 100u);
	KT_EXPECT_EQ(kt_rts_getopt(so, 99, b, 4), ENOPROTOOPT);
	KT_EXPECT_EQ(kt_rts_setopt(so, ROUTE_SLAVE_PERMS, b, 4, 0x1234), EINVAL);
	uint8_t versions[RTS_N_MSGPROC];
	// ROUTE_VERSIONS can be read although setting it was refused with ENOPROTOOPT above.
	KT_EXPECT_EQ(kt_rts_getopt(so, ROUTE_VERSIONS, versions, sizeof(versions)), 0);
	KT_EXPECT_EQ(memcmp(versions, rts_versions, sizeof(versions)), 0);
	soclose(so);
}

KTEST(RtsOptions, AsyncModesInOrder)
{
	struct socket *a = kt_rts_socket(), *b = kt_rts_socket(), *c = kt_rts_socket();
	KT_EXPECT_EQ(kt_rts_setopt32(a, ROUTE_ASYNC_MODE, 2), EINVAL);
	KT_EXPECT_EQ(kt_rts_setopt32(a, ROUTE_ASYNC_MODE, 1), 0);
	KT_EXPECT_EQ(kt_rts_setopt32(a, ROUTE_ASYNC_MODE, 0x81), 0);
	KT_EXPECT_EQ(kt_rts_setopt32(a, ROUTE_ASYNC_MODE, 0x09), 0);
	uint8_t got[4];
	KT_EXPECT_EQ(kt_rts_getopt(a, ROUTE_ASYNC_MODE, got, 4), 0);
	KT_EXPECT_EQ(le32dec(got), 0x09u);
	KT_EXPECT_TRUE((a->so_options & SO_IFSTATE_READ) != 0);
	KT_EXPECT_EQ(kt_rts_setopt32(b, ROUTE_ASYNC_MODE, 0x81), 0);
	// Having taken 0x81, b cannot drop to 0x01, whereas a was allowed to go from 0x81 to 0x09.
	KT_EXPECT_EQ(kt_rts_setopt32(b, ROUTE_ASYNC_MODE, 0x01), EINVAL);
	// Sub-types belong to per-topic subscriptions.
	uint8_t req[12] = {35, 1, 0, 0, 4};
	KT_EXPECT_EQ(kt_rts_setopt(a, ROUTE_SUBTYPES, req, 12), EOPNOTSUPP);
	// c is not in asynchronous mode, but it has not subscribed to topic 35 yet; the same request
	// passes once it has.
	KT_EXPECT_EQ(kt_rts_setopt(c, ROUTE_SUBTYPES, req, 12), EINVAL);
	KT_EXPECT_EQ(kt_rts_setflags(c, 1ull << 35), 0);
	KT_EXPECT_EQ(kt_rts_setopt(c, ROUTE_SUBTYPES, req, 12), 0);
	// The topic number is input here too: byte 0 selects topic 35, and its 64-bit mask comes back
	// at offset 4, holding the 4 set through req[4].
	uint8_t out[12] = {35};
	KT_EXPECT_EQ(kt_rts_getopt(c, ROUTE_SUBTYPES, out, 12), 0);
	KT_EXPECT_EQ(le64dec(out + 4), 4ull);
	// The stream cannot serve topics 36 and 37.
	KT_EXPECT_EQ(kt_rts_setflags(a, 1ull << 37), EINVAL);
	// Leaving asynchronous mode gives the topics back as subscriptions.
	rtst::register_types();
	KT_EXPECT_EQ(kt_rts_setflags(a, rtst::FLAG_PARENT), 0);
	KT_EXPECT_TRUE(sotortcb(a)->rtcb_client != nullptr);
	// While the stream client exists, the subscription is not linked on the topic's own list;
	// setting mode 0 removes the client and links it there.
	KT_EXPECT_TRUE(LIST_EMPTY(&rts_topics[12]));
	KT_EXPECT_EQ(kt_rts_setopt32(a, ROUTE_ASYNC_MODE, 0), 0);
	KT_EXPECT_TRUE(sotortcb(a)->rtcb_client == nullptr);
	KT_EXPECT_FALSE(LIST_EMPTY(&rts_topics[12]));
	KT_EXPECT_TRUE((a->so_options & SO_IFSTATE_READ) == 0);
	soclose(a);
	soclose(b);
	soclose(c);
	KT_EXPECT_TRUE(LIST_EMPTY(&rts_topics[12]));
}

KTEST(RtsOptions, PrivilegedTopicsAndGlobalControls)
{
	// Must precede the socket's creation, since attach decides the privilege bit from the
	// credentials in force.
	kt_as_cred as(1000);
	struct socket *so = kt_rts_socket();
	routecb_t *rtcb = sotortcb(so);
	KT_ASSERT_EQ(rtcb->rtcb_flags & RTCB_FLAG_PRIVILEGED, 0ull);
	const int topics[] = {53, 17, 25, 26};
	for (int t : topics)
		KT_EXPECT_EQ(kt_rts_setflags(so, 1ull << t), EPERM);
	KT_EXPECT_TRUE(LIST_EMPTY(&rts_topics[53]));
	// An ordinary topic is still granted, so the EPERM results come from the topics asked for and
	// not from the socket as a whole.
	KT_EXPECT_EQ(kt_rts_setflags(so, 1ull << 1), 0);
	const int options[] = {ROUTE_TRACE_THROTTLE, ROUTE_TRACE_NOTIFY, ROUTE_TRACE_LOCK_CHAIN, ROUTE_TRACE_LOCK_RECORD};
	for (int o : options)
		KT_EXPECT_EQ(kt_rts_setopt32(so, o, 0), EPERM);
	uint8_t filter[256] = {};
	KT_EXPECT_EQ(kt_rts_setopt(so, ROUTE_IMPLICIT_FILTER, filter, sizeof(filter)), EPERM);
	KT_EXPECT_TRUE(rts_ifstrace_reg == nullptr);
	soclose(so);
}
