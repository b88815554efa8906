// Delivery to routing sockets: who takes a notification, sequence and
// sender stamping, gaps at full buffers, and the ifstate stream pulled in
// by the reader (parents first, in bulks, with the end-of-stream report
// and trace messages).
#include "schema/rtsmsg.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/poll.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"
#include "tests/sys/netrtsock/rts_test_ifstype.h"

namespace {

// A plain notification of the type with byte 23 set to sub.
struct mbuf *note(uint8_t type, uint32_t len = 32, uint8_t sub = 0)
{
	struct mbuf *m = kt_rts_msg(type, RTM_ADD, len);
	uint8_t b = sub;
	// Byte 23 lies inside the message for the lengths used here (32, 500 and 1500), so this
	// overwrites one byte in place and leaves the length as built.
	m_copyback(m, 23, 1, &b);
	return m;
}

// A decoded record with the common header alone.
struct mbuf *decoded(uint8_t type)
{
	struct mbuf *chain = rts_idl_chain_new();
	rts_base_rec *base = (rts_base_rec *)rts_idl_alloc(sizeof(*base), &chain);
	base->hdr.version = 98;
	base->hdr.type = type;
	base->hdr.op = RTM_ADD;
	base->hdr.msglen = 40;
	// The head is looked up only after the allocation, which takes the chain by address.
	struct rts_idl_head *head = rts_idl_head(chain);
	head->msg.rts_msg_type = 0;
	// The link is a 32-bit number, so this relies on the record's address fitting in 32 bits.
	// Freeing the chain ends the life of the record too.
	head->msg.member.addr = (uint32_t)(uintptr_t)base;
	return chain;
}

uint32_t seq_of(const uint8_t *b) { return le32dec(b + RTS_HDR_SEQ); }

struct socket *stream_socket(uint32_t mode, uint64_t flags)
{
	// A failed setup panics, so callers use the result unchecked. The mode is set before the
	// flags, so a socket that subscribes is already in its async mode.
	struct socket *so = kt_rts_socket();
	if (kt_rts_setopt32(so, ROUTE_ASYNC_MODE, mode) != 0 || kt_rts_setflags(so, flags) != 0)
		panic("stream_socket");
	return so;
}

} // namespace

KTEST(RtsDelivery, ListenersBySubtypeAndProtocol)
{
	// The default sockets accept both protocols of the table, 0 and 28; the one opened with
	// protocol 2 accepts 0 but not 28.
	struct socket *masked = kt_rts_socket(), *any = kt_rts_socket(), *p2 = kt_rts_socket(2);
	struct socket *all[] = {masked, any, p2};
	for (struct socket *so : all)
		KT_ASSERT_EQ(kt_rts_setflags(so, 1ull << 35), 0);
	uint8_t req[12] = {35, 1};
	// The mask is a 64-bit little-endian word at byte 4 with one bit per sub-type. 0x4 is 1 << 2,
	// so sub-type 2 passes and 3 does not.
	le64enc(req + 4, 0x4);
	KT_ASSERT_EQ(kt_rts_setopt(masked, ROUTE_SUBTYPES, req, 12), 0);
	struct sub_case {
		uint8_t type, sub;
		int proto;
		int masked, any, p2;
	} cases[] = {
		{79, 2, 0, 1, 1, 1},
		{79, 3, 0, 0, 1, 1},
		{79, 64, 0, 0, 1, 1},   // no sub-type bit 64: never passes a mask
		{78, 2, 0, 0, 1, 1},    // only types 79 and 80 carry sub-types
		{79, 2, 28, 1, 1, 0},   // protocol 28 passes listeners of 0 only
	};
	for (const sub_case &c : cases) {
		// Nothing is read between cases, so the queues keep growing and only the difference from
		// these counts tells what one case delivered.
		int before[3] = {kt_rts_records(masked), kt_rts_records(any), kt_rts_records(p2)};
		rts_input(note(c.type, 32, c.sub), c.proto, &rts_topics[35], LOGICAL_ROUTER_ID_UNSPEC, 35, nullptr);
		KT_EXPECT_EQ(kt_rts_records(masked) - before[0], c.masked);
		KT_EXPECT_EQ(kt_rts_records(any) - before[1], c.any);
		KT_EXPECT_EQ(kt_rts_records(p2) - before[2], c.p2);
	}
	uint8_t buf[64];
	KT_ASSERT_EQ(kt_rts_recv(any, buf, sizeof(buf)), 32);
	KT_EXPECT_EQ(le32dec(buf), 0u);
	KT_EXPECT_EQ(seq_of(buf), 1u);
	// No request under way: sender 1.
	KT_EXPECT_EQ(le32dec(buf + RTS_HDR_SENDER), 1u);
	// This socket took all five cases, so its numbers run on without a gap: 1, then 2.
	KT_ASSERT_EQ(kt_rts_recv(any, buf, sizeof(buf)), 32);
	KT_EXPECT_EQ(seq_of(buf), 2u);
	for (struct socket *so : all)
		soclose(so);
}

KTEST(RtsDelivery, OwnProcessSeesItsChangesOnlyWhenAsked)
{
	// All three sockets belong to the test's process, so a change made through the writer counts
	// as the process's own for the other two.
	struct socket *writer = kt_rts_socket(), *self = kt_rts_socket(), *all = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setflags(self, 1ull << 24), 0);
	KT_ASSERT_EQ(kt_rts_setflags(all, 1ull << 24 | RTCB_FLAG_OWN_ALL), 0);
	routecb_t *saved = current_rtcb;
	// While this is set, delivery treats the writer's request as under way. The old value goes
	// back before the writer is closed, or the global would point at a closed socket.
	current_rtcb = sotortcb(writer);
	rts_input(note(20), 0, &rts_topics[24], LOGICAL_ROUTER_ID_UNSPEC, 24, nullptr);
	current_rtcb = saved;
	KT_EXPECT_EQ(kt_rts_records(self), 0);
	uint8_t buf[64];
	KT_ASSERT_EQ(kt_rts_recv(all, buf, sizeof(buf)), 32);
	// With a request under way the stamp is 0, unlike the 1 that ListenersBySubtypeAndProtocol
	// sees when there is none.
	KT_EXPECT_EQ(le32dec(buf + RTS_HDR_SENDER), 0u);
	soclose(writer);
	soclose(self);
	soclose(all);
}

// A notification that does not fit is lost; the sequence shows the loss,
// plain or encoded.
KTEST(RtsDelivery, FullBufferLeavesSequenceGap)
{
	for (int encoded = 0; encoded < 2; encoded++) {
		struct socket *so = kt_rts_socket();
		KT_ASSERT_EQ(kt_rts_setflags(so, 1ull << 24), 0);
		KT_ASSERT_EQ(soreserve(so, 4096, 4096), 0);
		int delivered = 0;
		// A plain note is 500 bytes, so 512 free bytes are room for one more. By payload alone
		// eight notes use 4000 of the 4096 bytes and leave 96, which ends the loop; the bound of
		// 200 ends it if the space never shrinks.
		for (int i = 0; i < 200 && rts_recv_space(so) >= 512; i++) {
			if (encoded)
				rts_input_idl(decoded(20), 0, &rts_topics[24], LOGICAL_ROUTER_ID_UNSPEC, 24, nullptr);
			else
				rts_input(note(20, 500), 0, &rts_topics[24], LOGICAL_ROUTER_ID_UNSPEC, 24, nullptr);
			delivered++;
		}
		KT_ASSERT_EQ(kt_rts_records(so), delivered);
		// One more that cannot be taken.
		if (encoded) {
			// The encoded size is not fixed by this test, so the buffer limit drops to one byte
			// instead of the message growing. The plain case sends 1500 bytes into less than 512.
			soreserve(so, 4096, 1);
			rts_input_idl(decoded(20), 0, &rts_topics[24], LOGICAL_ROUTER_ID_UNSPEC, 24, nullptr);
		} else
			rts_input(note(20, 1500), 0, &rts_topics[24], LOGICAL_ROUTER_ID_UNSPEC, 24, nullptr);
		KT_EXPECT_EQ(kt_rts_records(so), delivered);
		static uint8_t buf[4096];
		while (kt_rts_recv(so, buf, sizeof(buf)) > 0) {
		}
		// The limit is raised again after draining, so that the next notification fits and can
		// show the number that follows the loss.
		soreserve(so, 4096, 4096);
		if (encoded)
			rts_input_idl(decoded(20), 0, &rts_topics[24], LOGICAL_ROUTER_ID_UNSPEC, 24, nullptr);
		else
			rts_input(note(20, 500), 0, &rts_topics[24], LOGICAL_ROUTER_ID_UNSPEC, 24, nullptr);
		// The lost notification used up a number as well. With 8 delivered, the lost one was 9 and
		// this one is 10.
		KT_EXPECT_EQ(sotortcb(so)->rtcb_seq, (uint32_t)delivered + 2);
		KT_ASSERT_EQ(kt_rts_records(so), 1);
		// Only the plain form has the sequence at a fixed header offset; for the encoded form the
		// socket's counter is the check.
		if (!encoded) {
			KT_ASSERT_TRUE(kt_rts_recv(so, buf, sizeof(buf)) >= 24);
			KT_EXPECT_EQ(seq_of(buf), (uint32_t)delivered + 2);
		}
		soclose(so);
	}
}

KTEST(RtsStream, ParentsFirstAtMostTwentyPerRead)
{
	rtst::register_types();
	rts_ifs_client_async_bulk = 1;
	struct socket *so = stream_socket(RTS_ASYNC_IFSTATE, rtst::FLAG_PARENT | rtst::FLAG_CHILD);
	KT_ASSERT_EQ(rtst::make_pairs(15), 0);
	uint8_t buf[64];
	KT_ASSERT_EQ(kt_rts_read(so, buf, sizeof(buf)), rtst::MSG_LEN);
	// Fifteen pairs make 30 records. The first read pulls in a bulk of 20, returns one and leaves
	// 19 queued; a later read has to fetch the other 10.
	KT_EXPECT_EQ(kt_rts_records(so), 19);
	bool seen[32] = {};
	uint32_t expect_seq = 1;
	int got = 0;
	// The first pass handles the record already read above. Numbers must run on from 20 to 21
	// where one bulk ends and the next begins.
	for (int n = rtst::MSG_LEN; n > 0; n = kt_rts_read(so, buf, sizeof(buf))) {
		KT_ASSERT_EQ(n, rtst::MSG_LEN);
		KT_EXPECT_EQ(seq_of(buf), expect_seq++);
		KT_EXPECT_EQ(le32dec(buf + RTS_HDR_SENDER), 1u);
		uint32_t id = le32dec(buf + 28);
		KT_ASSERT_TRUE(id >= 1 && id <= 30);
		// A child's id is its parent's plus one, so the parent's slot must already be marked.
		if (buf[24] == rtst::T_CHILD)
			KT_EXPECT_TRUE(seen[id - 1]);   // its parent came first
		seen[id] = true;
		got++;
	}
	KT_EXPECT_EQ(got, 30);
	// One record per read without bulking.
	rts_ifs_client_async_bulk_disabled = 1;
	KT_ASSERT_EQ(rtst::make_pairs(2, 100), 0);
	KT_ASSERT_EQ(kt_rts_read(so, buf, sizeof(buf)), rtst::MSG_LEN);
	// Four new records are waiting, yet the read fetched just the one it returned.
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	// The switch is global, so leaving it set would turn bulking off for later tests.
	rts_ifs_client_async_bulk_disabled = 0;
	soclose(so);
}

KTEST(RtsStream, EndOfStreamReportAndTraceMessages)
{
	rtst::register_types();
	struct socket *so = stream_socket(RTS_ASYNC_IFSTATE | RTS_ASYNC_WANT_EOS | RTS_ASYNC_TRACE, rtst::FLAG_PARENT);
	KT_ASSERT_EQ(rtst::add(rtst::make(rtst::T_PARENT, 7)), 0);
	uint8_t buf[256];
	KT_ASSERT_EQ(kt_rts_read(so, buf, sizeof(buf)), rtst::MSG_LEN);
	KT_EXPECT_EQ(seq_of(buf), 1u);
	// The trace message follows with the next number.
	int n = kt_rts_read(so, buf, sizeof(buf));
	// The record's id is the last field: it starts at byte 68 and takes four bytes, which gives
	// 72.
	KT_ASSERT_EQ(n, 72);
	KT_EXPECT_EQ(buf[RTS_HDR_TYPE], 47);
	KT_EXPECT_EQ(buf[23], rtst::T_PARENT);
	KT_EXPECT_EQ(seq_of(buf), 2u);
	KT_EXPECT_EQ(le16dec(buf + 64), 4);
	KT_EXPECT_EQ(le32dec(buf + 68), 7u);
	// Drained: the client-status message of kind 2 with the client's name.
	n = kt_rts_read(so, buf, sizeof(buf));
	KT_ASSERT_TRUE(n >= 32);
	KT_EXPECT_EQ(buf[RTS_HDR_TYPE], 85);
	KT_EXPECT_EQ(buf[RTS_HDR_OP], 2);
	KT_EXPECT_EQ(strcmp((const char *)buf + 32, "ktest"), 0);
	// Sending the report clears both the request and the due mark, so it comes once and the next
	// read finds nothing.
	KT_EXPECT_EQ(sotortcb(so)->rtcb_async_mode & (RTS_ASYNC_WANT_EOS | RTS_ASYNC_EOS_DUE), 0u);
	KT_EXPECT_EQ(kt_rts_read(so, buf, sizeof(buf)), -EWOULDBLOCK);
	soclose(so);
}

KTEST(RtsStream, PollAndDetach)
{
	rtst::register_types();
	// The count is compared with this starting value, so clients that already exist do not disturb
	// the test.
	uint32_t clients = ifstate_clients_count;
	struct socket *so = stream_socket(RTS_ASYNC_IFSTATE, rtst::FLAG_PARENT);
	KT_EXPECT_EQ(ifstate_clients_count, clients + 1);
	KT_EXPECT_EQ(rts_usr_poll(so, POLLIN, nullptr, curthread), 0);
	KT_ASSERT_EQ(rtst::add(rtst::make(rtst::T_PARENT, 1)), 0);
	// Poll has to report a record that is still waiting in the ifstate stream and that no read has
	// fetched yet.
	KT_EXPECT_EQ(rts_usr_poll(so, POLLIN, nullptr, curthread), POLLIN);
	uint8_t buf[64];
	KT_EXPECT_EQ(kt_rts_read(so, buf, sizeof(buf)), rtst::MSG_LEN);
	KT_EXPECT_EQ(rts_usr_poll(so, POLLIN, nullptr, curthread), 0);
	soclose(so);
	KT_EXPECT_EQ(ifstate_clients_count, clients);
	// Nobody is left to take the record.
	KT_ASSERT_EQ(rtst::add(rtst::make(rtst::T_PARENT, 2)), 0);
}

KTEST(RtsStream, RoutesAndNextHopsNeverReachClientsAbove62)
{
	uint64_t interest = 0;
	// The 64 topic flags are passed as two 32-bit words, low word first, so flag 39 is bit 7 of
	// the second.
	rts_ifstate_interests_init(0, 1u << (39 - 32), &interest);
	KT_EXPECT_EQ(interest, 0ull);   // bit 39 alone takes no type
	rts_ifstate_interests_init(1u << 7 | 1u << 6 | 1u << 16, 0, &interest);
	// Only these four types are compared; others that the flags may select are ignored.
	KT_EXPECT_EQ(interest & (1ull << 5 | 1ull << 6 | 1ull << 9 | 1ull << 38), 1ull << 5 | 1ull << 6 | 1ull << 9 | 1ull << 38);
	// The gate refuses inline-mask types to client numbers above 62.
	struct socket *so = stream_socket(RTS_ASYNC_IFSTATE, rtst::FLAG_PARENT);
	struct rts_ifstate_client *cl = sotortcb(so)->rtcb_client;
	struct rts_ifstate ifs = {};
	ifs.rts_ifs_ident.ifs_type = IFS_TYPE_ROUTE;
	// Interest in the type is switched on, so the refusal below comes from the client number and
	// not from a missing interest.
	cl->rts_ifcl_interest |= 1ull << IFS_TYPE_ROUTE;
	uint32_t num = cl->rts_ifcl_num;
	cl->rts_ifcl_num = 63;
	KT_EXPECT_EQ(rts_ifstate_op_ok(cl, &ifs, 0), 0);
	// The real number is restored before the close, which detaches the client.
	cl->rts_ifcl_num = num;
	soclose(so);
}

KTEST(RtsStream, TraceMessageRequestIsRefused)
{
	struct tm_case {
		uint8_t version;
		uint32_t total;
		uint16_t hdrlen;
		int error;
	} cases[] = {
		{99, 60, 68, EMSGSIZE}, {98, 40, 68, EMSGSIZE}, {99, 80, 60, EINVAL}, {98, 40, 20, EINVAL},
		{99, 80, 68, EOPNOTSUPP}, {98, 40, 24, EOPNOTSUPP},
	};
	// Each version meets three outcomes: a header length above the total, one too short for the
	// version, and lengths that pass. For version 99, 68 of 60 gives EMSGSIZE, 60 of 80 gives
	// EINVAL, and 68 of 80 gets as far as EOPNOTSUPP.
	for (const tm_case &c : cases) {
		struct mbuf *m = kt_rts_msg(47, RTM_ADD, 24);
		uint8_t b[24];
		m_copydata(m, 0, 24, b);
		b[RTS_HDR_VERSION] = c.version;
		// This is only the claimed length; the mbuf itself still holds 24 bytes.
		le32enc(b + RTS_HDR_LEN, c.total);
		le16enc(b + 20, c.hdrlen);
		m_copyback(m, 0, 24, b);
		KT_EXPECT_EQ(rts_ifsmproc(m, &m, nullptr), c.error);
		// The refused message still belongs to the caller, which frees it.
		m_freem(m);
	}
}

namespace {
int pushes;
void count_push(void) { pushes++; }
} // namespace

KTEST(RtsStream, ExitPointPushesOncePerMark)
{
	slave_update_synchronous = count_push;
	talvo_check_exit_point_pending_ops();
	KT_EXPECT_EQ(pushes, 0);
	KT_EXPECT_EQ(talvo_mark_exit_point_pending_ops(3), 1u);
	talvo_mark_exit_point_pending_ops(1);
	// The first check pushes once for both marks and clears them, so the second has nothing to do.
	talvo_check_exit_point_pending_ops();
	talvo_check_exit_point_pending_ops();
	KT_EXPECT_EQ(pushes, 1);
	talvo_mark_exit_point_pending_ops(1);
	// Taking the mark back before the check cancels the push, and the running count stays at 1.
	talvo_unmark_exit_point_pending_ops(1);
	talvo_check_exit_point_pending_ops();
	KT_EXPECT_EQ(pushes, 1);
	slave_update_synchronous = nullptr;
}

KTEST(RtsDelivery, EncodersAppendWhatFits)
{
	struct mbuf *chain = decoded(20);
	const rts_msg_rec *msg = &rts_idl_head(chain)->msg;
	uint8_t direct[256];
	// The flat encoding is the reference for both length and bytes of the mbuf form.
	int32_t idr = rts_idr_encode_rts_msg_dir(msg, direct, sizeof(direct));
	KT_ASSERT_TRUE(idr > 0 && idr <= (int32_t)sizeof(direct));
	struct mbuf *out = m_gethdr(M_WAITOK, MT_DATA);
	out->m_len = out->m_pkthdr.len = 0;
	KT_EXPECT_EQ(rts_idr_encode_rts_msg(msg, out, 256), idr);
	KT_EXPECT_EQ(m_length(out, nullptr), idr);
	uint8_t back[256];
	m_copydata(out, 0, idr, back);
	KT_EXPECT_EQ(memcmp(back, direct, (size_t)idr), 0);
	// Too long for the room given: the length, nothing appended.
	KT_EXPECT_EQ(rts_idr_encode_rts_msg(msg, out, (uint32_t)idr - 1), idr);
	KT_EXPECT_EQ(m_length(out, nullptr), idr);
	int32_t tlv = rts_tlv_encode_rts_msg(msg, nullptr, out, 256);
	KT_EXPECT_TRUE(tlv > 0);
	// The second encoder adds behind the bytes already there, so the lengths sum up.
	KT_EXPECT_EQ(m_length(out, nullptr), idr + tlv);
	m_freem(out);
	m_freem(chain);
}

KTEST(RtsDelivery, InfoItemsCarvedFromTheChain)
{
	struct mbuf *chain = decoded(20);
	// This pointer is taken before the chain grows and is used to the end, so growth must leave
	// the header where it is.
	rts_hdr_rec *hdr = rts_idl_hdr(chain);
	void *big = rtsm_mbuf_alloc(&chain, 3000, 0, 0);
	KT_ASSERT_TRUE(big != nullptr);
	KT_EXPECT_EQ(m_length(chain, nullptr) >= 3000, true);
	for (uint32_t i = 0; i < RTSM_INFO_MAX; i++) {
		auto *item = (rts_msg_info_rec *)rts_idl_alloc(16, &chain);
		KT_ASSERT_TRUE(item != nullptr);
		KT_ASSERT_EQ(rtsm_info_add(hdr, item, &chain), 0);
	}
	KT_EXPECT_EQ(hdr->info.count, RTSM_INFO_MAX);
	KT_EXPECT_TRUE(hdr->info.ptr.get()[5].get() != nullptr);
	// The items have no free of their own; they go with the chain.
	rtsm_mbuf_free(chain);
}
