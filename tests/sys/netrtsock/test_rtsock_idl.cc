// The encoded request path: TLV and IDR envelopes written on a routing
// socket, decoded, checked in their order and dispatched through the
// encoded table; a handler's replies come back encoded.
#include "schema/fc_fabric.h"
#include "schema/info.h"
#include "schema/ppp.h"
#include "schema/svcif.h"
#include "schema/rtsmsg.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/rtsock_services.h"
#include "tests/ktest.h"
#include "tests/sys/kern/kt_cred.h"
#include "tests/sys/kern/kt_klog.h"
#include "tests/sys/kern/kt_msgbuf.h"
#include "tests/sys/netrtsock/kt_rtsock.h"

namespace {

// An envelope of member type 0 (the header alone) in either encoding.
struct mbuf *idl_msg(bool tlv, uint8_t type, uint8_t op, uint32_t envtype = 0, uint8_t version = 98)
{
	rts_base_rec *base = (rts_base_rec *)malloc(sizeof(*base), M_TEMP, M_WAITOK | M_ZERO);
	base->hdr.version = version;
	base->hdr.type = type;
	base->hdr.op = op;
	base->hdr.msglen = 44;
	base->hdr.sender = 0x55;
	rts_msg_rec msg = {};
	msg.rts_msg_type = envtype;
	msg.member.addr = (uint32_t)(uintptr_t)base;
	static uint8_t buf[512];
	uint32_t n = tlv ? tlv_encode_rts_msg_0(&msg, nullptr, buf, sizeof(buf))
			 : idr_encode_rts_msg_0(&msg, buf, sizeof(buf));
	free(base, M_TEMP);
	if (n > sizeof(buf))
		panic("idl_msg: %u", n);
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 0;
	m_append(m, (int)n, buf);
	return m;
}

struct {
	int calls;
	uint8_t op;
	uint32_t sender;
	routecb_t *current;
	int result;
	int replies;
	int listened, encoded;
} seen;

// Answers with `replies` copies of the request's header, operation 4.
int idl_handler(void *member, struct mbuf **replies, routecb_t *rtcb)
{
	rts_hdr_rec *hdr = (rts_hdr_rec *)member;
	seen.calls++;
	seen.op = hdr->op;
	seen.sender = rtcb->rtcb_src_id;
	seen.current = current_rtcb;
	for (int i = 0; i < seen.replies; i++) {
		struct mbuf *chain = rts_idl_chain_new();
		struct rts_idl_head *head = rts_idl_head(chain);
		rts_base_rec *base = (rts_base_rec *)rts_idl_alloc(sizeof(*base), &chain);
		base->hdr = *hdr;
		base->hdr.info = {};
		base->hdr.op = RTM_GET;
		base->hdr.reserved = 0xffffffff;
		head->msg.rts_msg_type = 0;
		head->msg.member.addr = (uint32_t)(uintptr_t)base;
		chain->m_nextpkt = *replies;
		*replies = chain;
	}
	return seen.result;
}

void idl_listener(void *, struct mbuf *chain, routecb_t *, int encoded)
{
	seen.listened++;
	seen.encoded = encoded;
}

void install(void)
{
	seen = {};
	rts_msgproc_idl_register(0, idl_handler);
	rts_inputregister(0, idl_listener, nullptr);
}

} // namespace

KTEST(RtsockIdl, RequestsInBothEncodingsReachTheHandler)
{
	install();
	struct socket *so = kt_rts_socket();
	for (int tlv = 1; tlv >= 0; tlv--) {
		int calls = seen.calls;
		KT_EXPECT_EQ(kt_rts_send(so, idl_msg(tlv, 0, RTM_ADD)), 0);
		KT_EXPECT_EQ(seen.calls, calls + 1);
		KT_EXPECT_EQ(seen.op, RTM_ADD);
		KT_EXPECT_EQ(seen.sender, 0x55u);
		KT_EXPECT_EQ(seen.current, sotortcb(so));
		KT_EXPECT_EQ(seen.encoded, 1);
	}
	KT_EXPECT_EQ(seen.listened, 2);
	KT_EXPECT_EQ(sotortcb(so)->rtcb_global_seq, rtcb_global);
	KT_EXPECT_EQ(sotortcb(so)->rtcb_idl_msg, nullptr);
	KT_EXPECT_EQ(current_rtcb, nullptr);
	soclose(so);
}

KTEST(RtsockIdl, RepliesAreEncodedForTheSender)
{
	install();
	struct socket *so = kt_rts_socket();
	seen.replies = 2;
	seen.result = -1;
	KT_EXPECT_EQ(kt_rts_send(so, idl_msg(true, 0, RTM_ADD)), 0);
	KT_EXPECT_EQ(kt_rts_records(so), 2);
	// IDR unless the socket asked for TLV.
	uint8_t buf[256];
	int n = kt_rts_recv(so, buf, sizeof(buf));
	KT_ASSERT_TRUE(n > 12);
	KT_EXPECT_EQ(le32dec(buf), RTS_IDL_IDR_MAGIC);
	struct mbuf *chain = nullptr;
	rts_msg_rec msg = {};
	KT_ASSERT_TRUE(idr_decode_rts_msg_0(&msg, buf, (uint32_t)n, rts_idl_alloc, &chain) > 0);
	rts_hdr_rec *hdr = (rts_hdr_rec *)msg.member.get();
	KT_EXPECT_EQ(hdr->op, RTM_GET);
	KT_EXPECT_EQ(hdr->reserved, 0u);
	KT_EXPECT_EQ(hdr->sender, 0x55u);
	m_freem(chain);

	sotortcb(so)->rtcb_async_mode |= 0x40;
	seen.replies = 1;
	KT_EXPECT_EQ(kt_rts_recv(so, buf, sizeof(buf)) > 0, true);
	KT_EXPECT_EQ(kt_rts_send(so, idl_msg(false, 0, RTM_ADD)), 0);
	n = kt_rts_recv(so, buf, sizeof(buf));
	KT_ASSERT_TRUE(n > 12);
	KT_EXPECT_EQ(le32dec(buf), RTS_IDL_TLV_MAGIC);

	// A negative result without replies is the handler's to give.
	seen.replies = 0;
	KT_EXPECT_EQ(kt_rts_send(so, idl_msg(false, 0, RTM_ADD)), 0);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	KT_EXPECT_EQ(rts_output_idl(idl_msg(false, 0, RTM_ADD), so), -1);
	// A positive one is the writer's error, with nothing appended.
	seen.result = EEXIST;
	seen.replies = 1;
	KT_EXPECT_EQ(kt_rts_send(so, idl_msg(false, 0, RTM_ADD)), EEXIST);
	KT_EXPECT_EQ(kt_rts_records(so), 0);
	soclose(so);
}

KTEST(RtsockIdl, BadRequestsInCheckOrder)
{
	install();
	struct socket *priv = kt_rts_socket(), *unpriv;
	{
		kt_as_cred as(1000);
		unpriv = kt_rts_socket();
	}
	int fd = kt_klog_open();
	u_int seq = msgbufp->write_seq;

	// Envelopes that do not decode: a member cut short, and a member of
	// broken TLV; logged once a minute.
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 0;
	uint8_t cut[16] = { 0x11, 0x50, 0, 0, 200, 0, 0, 0, 0, 0, 0, 0 };
	m_append(m, sizeof(cut), cut);
	KT_EXPECT_EQ(kt_rts_send(priv, m), EINVAL);
	KT_EXPECT_TRUE(kt_rts_logged(seq, "rts_output_idl: Message size too small (err = 0) (proc = ktest)"));
	m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 0;
	uint8_t broken[16] = { 0x11, 0x50, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff };
	m_append(m, sizeof(broken), broken);
	seq = msgbufp->write_seq;
	KT_EXPECT_EQ(kt_rts_send(priv, m), EINVAL);
	KT_EXPECT_FALSE(kt_rts_logged(seq, "rts_output_idl"));

	rts_msg_lock(0);
	struct idl_case {
		bool privileged;
		uint8_t type, op;
		uint32_t envtype;
		int error;
		bool listened;
	} cases[] = {
		{ false, 104, 0, 0, EINVAL, false },   // header type out of range
		{ false, 5, 1, 0, EINVAL, false },     // header names another type than the envelope
		{ false, 0, 0, 0, EINVAL, false },     // operation 0
		{ false, 0, 10, 0, EINVAL, false },
		{ false, 0, 1, 0, EPERM, false },      // unprivileged write: not copied
		{ true, 0, 1, 0, ENOBUFS, false },     // locked type
		{ true, 0, 4, 0, 0, false },           // a read is neither
	};
	for (unsigned i = 0; i < nitems(cases); i++) {
		const idl_case &c = cases[i];
		int listened = seen.listened, calls = seen.calls;
		KT_EXPECT_EQ(kt_rts_send(c.privileged ? priv : unpriv, idl_msg(i & 1, c.type, c.op, c.envtype)), c.error);
		KT_EXPECT_EQ(seen.listened - listened, c.listened ? 1 : 0);
		KT_EXPECT_EQ(seen.calls - calls, c.error == 0 ? 1 : 0);
	}
	rts_msg_unlock(0);

	// A replica refuses a write; skipping the permission check, a primary
	// master's own bytes still decide (EACCES).
	rts_re_state.is_rep[0] = 1;
	rts_re_state.pmaster = 0;
	KT_EXPECT_EQ(kt_rts_send(priv, idl_msg(true, 0, RTM_ADD)), ENOENT);
	rts_re_state.is_rep[0] = 0;
	rts_re_state.pmaster = 1;
	rts_msgproc_idl[0].flags |= RTS_MSGPROC_NOPERM;
	sotortcb(priv)->rtcb_master_perms = 17;
	KT_EXPECT_EQ(kt_rts_send(priv, idl_msg(true, 0, RTM_ADD)), EACCES);
	KT_EXPECT_EQ(kt_rts_send(priv, idl_msg(true, 0, RTM_GET)), 0);

	// No handler for the type.
	rts_msgproc_idl_register(0, nullptr);
	KT_EXPECT_EQ(kt_rts_send(priv, idl_msg(true, 0, RTM_GET)), EINVAL);

	// A version mismatch is logged and handled, but not in an upgrade.
	rts_msgproc_idl_register(0, idl_handler);
	seq = msgbufp->write_seq;
	int calls = seen.calls;
	KT_EXPECT_EQ(kt_rts_send(priv, idl_msg(true, 0, RTM_GET, 0, 7)), 0);
	KT_EXPECT_EQ(seen.calls, calls + 1);
	KT_EXPECT_TRUE(kt_rts_logged(seq, "rtsock: received msg 0 with version 7, expected 98"));
	KT_EXPECT_TRUE(kt_rts_logged(seq, "(proc = "));
	rts_re_state.issu_state = 100;
	seq = msgbufp->write_seq;
	KT_EXPECT_EQ(kt_rts_send(priv, idl_msg(true, 0, RTM_GET, 0, 7)), 0);
	KT_EXPECT_FALSE(kt_rts_logged(seq, "with version 7"));
	kt_klog_close(fd);
	soclose(priv);
	soclose(unpriv);
}

KTEST(RtsockIdl, TypesWithoutAMemberAreRefused)
{
	install();
	struct socket *so = kt_rts_socket();
	// Type 3 has no member schema: nothing to dispatch on.
	rts_msgproc_idl_register(3, idl_handler);
	KT_EXPECT_EQ(kt_rts_send(so, idl_msg(true, 3, RTM_GET, 3)), EINVAL);
	KT_EXPECT_EQ(seen.calls, 0);
	soclose(so);
}

KTEST(RtsockIdl, FabricMessagesDecodeButHaveNoHandler)
{
	install();
	struct socket *so = kt_rts_socket();
	fc_fabric_msg_rec *f = (fc_fabric_msg_rec *)malloc(sizeof(*f), M_TEMP, M_WAITOK | M_ZERO);
	f->fcfm_hdr.version = 98;
	f->fcfm_hdr.type = 94;
	f->fcfm_hdr.op = RTM_ADD;
	f->fcfm_hdr.msglen = sizeof(*f);
	f->fcfm_u16_2 = 7;
	rts_msg_rec msg = {};
	msg.rts_msg_type = 94;
	msg.member.addr = (uint32_t)(uintptr_t)f;
	static uint8_t buf[512];
	uint32_t n = tlv_encode_rts_msg_0(&msg, nullptr, buf, sizeof(buf));
	free(f, M_TEMP);
	KT_ASSERT_TRUE(n <= sizeof(buf));
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 0;
	m_append(m, (int)n, buf);
	KT_EXPECT_EQ(kt_rts_send(so, m), EINVAL);
	KT_EXPECT_EQ(seen.calls, 0);
	// their memory type is there for the listings, and stays unused
	KT_EXPECT_EQ(strcmp(M_FC_FABRIC->ks_shortdesc, "fc_fabric"), 0);
	KT_EXPECT_EQ(malloc_type_inuse(M_FC_FABRIC), 0u);
	soclose(so);
}

KTEST(RtsockIdl, TopicCopiesAreEncodedPerListener)
{
	install();
	struct socket *writer = kt_rts_socket(), *tlv = kt_rts_socket(), *idr = kt_rts_socket();
	kt_rts_subscribe(tlv, 53);
	kt_rts_subscribe(idr, 53);
	sotortcb(tlv)->rtcb_pid += 1000;
	sotortcb(idr)->rtcb_pid += 1000;
	sotortcb(tlv)->rtcb_async_mode = 0x40;
	KT_ASSERT_EQ(rts_inputregister(0, rts_inputreporter, &rts_topics[53]), 1);
	KT_EXPECT_EQ(kt_rts_send(writer, idl_msg(true, 0, RTM_CHANGE)), 0);
	struct socket *listeners[] = { tlv, idr };
	for (struct socket *so : listeners) {
		uint8_t buf[256];
		int n = kt_rts_recv(so, buf, sizeof(buf));
		KT_ASSERT_TRUE(n > 12);
		KT_EXPECT_EQ(le32dec(buf), so == tlv ? RTS_IDL_TLV_MAGIC : RTS_IDL_IDR_MAGIC);
		struct mbuf *chain = nullptr;
		rts_msg_rec msg = {};
		rts_msg_map map = {};
		int32_t r = so == tlv ? tlv_decode_rts_msg_0(&msg, &map, buf, (uint32_t)n, rts_idl_alloc, &chain)
				      : idr_decode_rts_msg_0(&msg, buf, (uint32_t)n, rts_idl_alloc, &chain);
		KT_ASSERT_TRUE(r > 0);
		rts_hdr_rec *hdr = (rts_hdr_rec *)msg.member.get();
		KT_EXPECT_EQ(hdr->flags, RTS_FLAG_INPUT_COPY);
		KT_EXPECT_EQ(hdr->seq, 1u);
		KT_EXPECT_EQ(hdr->sender, 3u);
		KT_EXPECT_EQ(hdr->op, RTM_CHANGE);
		m_freem(chain);
	}
	// The handler saw the request as it was written.
	KT_EXPECT_EQ(seen.sender, 0x55u);
	soclose(writer);
	soclose(tlv);
	soclose(idr);
}

namespace {

const char kt_pw[] = "k3rnel-pw-secret";

bool holds_pw(const uint8_t *b, size_t n)
{
	for (size_t i = 0; i + sizeof(kt_pw) - 1 <= n; i++)
		if (memcmp(b + i, kt_pw, sizeof(kt_pw) - 1) == 0)
			return true;
	return false;
}

struct {
	int freed, leaked;
	struct mbuf *copy;
} wipe;

// The request's own storage: looked at when the kernel gives it back.
void request_free(void *buf, void *args)
{
	wipe.freed++;
	if (holds_pw((const uint8_t *)buf, (size_t)(uintptr_t)args))
		wipe.leaked++;
	free(buf, M_TEMP);
}

// Keeps the decoded message's buffers (they are shared, not copied).
void keep_listener(void *, struct mbuf *chain, routecb_t *, int)
{
	wipe.copy = m_copym(chain, 0, M_COPYALL, M_WAITOK);
}

// A member-0 request carrying info item sel: a password item, or an item
// without one.
struct mbuf *info_msg(bool tlv, uint32_t sel, uint32_t pw_len = sizeof(kt_pw) - 1)
{
	rts_base_rec *base = (rts_base_rec *)malloc(sizeof(*base), M_TEMP, M_WAITOK | M_ZERO);
	base->hdr.version = 98;
	base->hdr.op = RTM_ADD;
	base->hdr.msglen = 44;
	rts_msg_info_rec *it = (rts_msg_info_rec *)malloc(sizeof(*it), M_TEMP, M_WAITOK | M_ZERO);
	it->sel = sel;
	uint8_t *chap = nullptr;
	if (sel == 0x05c) {
		it->u.password_msg.password_len = pw_len;
		memcpy(it->u.password_msg.password, kt_pw, sizeof(kt_pw) - 1);
	} else if (sel == 0x08f) {
		chap = (uint8_t *)malloc(sizeof(kt_pw) - 1, M_TEMP, M_WAITOK);
		memcpy(chap, kt_pw, sizeof(kt_pw) - 1);
		it->u.if_ppp_chap_options_msg.default_password.ptr.set(chap);
		it->u.if_ppp_chap_options_msg.default_password.len = sizeof(kt_pw) - 1;
	}
	idl_ptr<rts_msg_info_rec> slot;
	slot.set(it);
	base->hdr.info.ptr.set(&slot);
	base->hdr.info.count = 1;
	rts_msg_rec msg = {};
	msg.member.set(base);
	static uint8_t buf[1024];
	uint32_t n = tlv ? tlv_encode_rts_msg_0(&msg, nullptr, buf, sizeof(buf)) : idr_encode_rts_msg_0(&msg, buf, sizeof(buf));
	free(it, M_TEMP);
	free(base, M_TEMP);
	free(chap, M_TEMP);
	if (n == 0 || n > sizeof(buf))
		panic("info_msg: %u", n);
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	char *store = (char *)malloc(n, M_TEMP, M_WAITOK);
	memcpy(store, buf, n);
	m_extadd(m, store, n, request_free, (void *)(uintptr_t)n, 0, 77);   // a driver's own storage
	m->m_len = m->m_pkthdr.len = (int)n;
	return m;
}

// Where a record of a receive buffer keeps its bytes: a cluster, other
// external storage, or the mbuf itself.
struct held {
	struct mbuf *mb;
	char *buf;
	uint32_t size;
	int type;   // 0: inside the mbuf
};

int hold_record(struct socket *so, held *h, int max)
{
	int n = 0;
	for (struct mbuf *m = so->so_rcv.sb_mb; m != nullptr && n < max; m = m->m_next) {
		bool ext = (m->m_flags & M_EXT) != 0;
		h[n++] = { m, ext ? (char *)m->m_ext.ext_buf.get() : (char *)m, ext ? (uint32_t)m->m_ext.ext_size : MSIZE,
			ext ? (int)m->m_ext.ext_type : 0 };
	}
	return n;
}

// Takes blocks of each freed record buffer's kind until its own comes back
// (the caches hand out what was freed last): how many of them held the
// password, or -1 when one never came back.
int freed_with_pw(const held *h, int n)
{
	constexpr int TRIES = 256;
	struct mbuf *ms[TRIES];
	void *bs[TRIES];
	int nm = 0, nb = 0, leaked = 0;
	for (int i = 0; i < n; i++) {
		bool found = false;
		for (int t = 0; t < TRIES && !found; t++) {
			if (h[i].type == 0 || h[i].type == EXT_CLUSTER) {
				struct mbuf *m = h[i].type == 0 ? m_get(M_NOWAIT, MT_DATA) : m_getcl(M_NOWAIT, MT_DATA, 0);
				if (m == nullptr || nm == TRIES)
					break;
				ms[nm++] = m;
				found = h[i].type == 0 ? m == h[i].mb : m->m_ext.ext_buf.get() == h[i].buf;
			} else {
				void *b = malloc(h[i].size, M_TEMP, M_NOWAIT);
				if (b == nullptr || nb == TRIES)
					break;
				bs[nb++] = b;
				found = b == h[i].buf;
			}
		}
		if (!found) {
			leaked = -1;
			break;
		}
		if (holds_pw((const uint8_t *)h[i].buf, h[i].size))
			leaked++;
	}
	while (nm > 0)
		m_free(ms[--nm]);
	while (nb > 0)
		free(bs[--nb], M_TEMP);
	return leaked;
}

} // namespace

// A daemon listening to topic 53 gets each request's password in its copy;
// the copy's storage holds none of it once the daemon has read it or
// closed, in either encoding, and a length past the field is cut to it.
KTEST(RtsockIdl, TopicCopiesOfPasswordsAreZeroedWhenFreed)
{
	install();
	struct socket *writer = kt_rts_socket();
	KT_ASSERT_EQ(rts_inputregister(0, rts_inputreporter, &rts_topics[53]), 1);
	// sel: a multiservice password (0x05c) or a CHAP default password (0x08f).
	struct {
		bool tlv_in, tlv_out, close;
		uint32_t sel, len, want;
	} rows[] = {
		{ true, true, false, 0x05c, sizeof(kt_pw) - 1, sizeof(kt_pw) - 1 },
		{ false, false, false, 0x05c, sizeof(kt_pw) - 1, sizeof(kt_pw) - 1 },
		{ true, false, true, 0x05c, sizeof(kt_pw) - 1, sizeof(kt_pw) - 1 },
		{ false, true, false, 0x05c, 500, 132 },
		{ true, true, true, 0x05c, 0xffffffffu, 132 },
		{ true, false, false, 0x08f, 0, sizeof(kt_pw) - 1 },
		{ false, true, true, 0x08f, 0, sizeof(kt_pw) - 1 },
	};
	const u_int log_seq = msgbufp->write_seq;
	for (auto &c : rows) {
		struct socket *so = kt_rts_socket();
		kt_rts_subscribe(so, 53);
		sotortcb(so)->rtcb_pid += 1000;
		sotortcb(so)->rtcb_async_mode = c.tlv_out ? 0x40 : 0;
		KT_EXPECT_EQ(kt_rts_send(writer, info_msg(c.tlv_in, c.sel, c.len)), 0);
		held h[8];
		int n = hold_record(so, h, 8);
		KT_ASSERT_TRUE(n > 0);
		if (c.close) {
			soclose(so);
		} else {
			static uint8_t buf[4096];
			int got = kt_rts_recv(so, buf, sizeof(buf));
			KT_ASSERT_TRUE(got > 0 && got <= (int)sizeof(buf));
			KT_EXPECT_TRUE(holds_pw(buf, (size_t)got));
			struct mbuf *chain = nullptr;
			rts_msg_rec msg = {};
			rts_msg_map map = {};
			int32_t r = c.tlv_out ? tlv_decode_rts_msg_0(&msg, &map, buf, (uint32_t)got, rts_idl_alloc, &chain)
					      : idr_decode_rts_msg_0(&msg, buf, (uint32_t)got, rts_idl_alloc, &chain);
			KT_ASSERT_TRUE(r > 0);
			rts_hdr_rec *hdr = (rts_hdr_rec *)msg.member.get();
			KT_ASSERT_TRUE(hdr != nullptr && hdr->info.count == 1);
			const rts_msg_info_rec *it = hdr->info.ptr.get()[0].get();
			KT_EXPECT_EQ(it->sel, c.sel);
			KT_EXPECT_EQ(c.sel == 0x05c ? it->u.password_msg.password_len
						   : it->u.if_ppp_chap_options_msg.default_password.len,
			    c.want);
			rts_wipe_mbufs(chain);
			m_freem(chain);
			explicit_bzero(buf, sizeof(buf));
			soclose(so);
		}
		KT_EXPECT_EQ(freed_with_pw(h, n), 0);
	}
	// Nor did any of it reach the kernel's log.
	static char logged[16384];
	kt_msgbuf_since(log_seq, logged, sizeof(logged));
	KT_EXPECT_FALSE(holds_pw((const uint8_t *)logged, strlen(logged)));
	rts_inputregister(1, rts_inputreporter, &rts_topics[53]);
	soclose(writer);
}

// A password item's request and its decoded message are zeroed before they
// are freed, whatever becomes of the request; other requests are left alone.
KTEST(RtsockIdl, PasswordRequestsAreZeroedBeforeTheyAreFreed)
{
	install();
	rts_inputregister(0, keep_listener, nullptr);
	struct socket *so = kt_rts_socket();
	struct {
		bool tlv;
		uint32_t sel;
		int result;
	} rows[] = { { true, 0x05c, 0 }, { false, 0x05c, 0 }, { true, 0x05c, EINVAL }, { false, 0x7000002, 0 } };
	for (auto &c : rows) {
		wipe = {};
		seen.result = c.result;
		int calls = seen.calls;
		struct mbuf *m = info_msg(c.tlv, c.sel);
		KT_EXPECT_EQ(kt_rts_send(so, m), c.result);
		KT_EXPECT_EQ(seen.calls, calls + 1);
		KT_EXPECT_EQ(wipe.freed, 1);
		KT_EXPECT_EQ(wipe.leaked, 0);
		KT_ASSERT_TRUE(wipe.copy != nullptr);
		bool left = false, zero = true;
		for (struct mbuf *n = wipe.copy; n != nullptr; n = n->m_next) {
			left = left || holds_pw(mtod(n, const uint8_t *), (size_t)n->m_len);
			for (int i = 0; i < n->m_len; i++)
				zero = zero && mtod(n, const uint8_t *)[i] == 0;
		}
		KT_EXPECT_FALSE(left);
		// Only what held a secret is zeroed.
		KT_EXPECT_EQ(zero, c.sel == 0x05c);
		m_freem(wipe.copy);
	}
	rts_inputregister(1, keep_listener, nullptr);
	soclose(so);
}

namespace {

constexpr uint32_t DIRT = 0xA5A5A5A5u;

// A member-0 request of n address items (sel 0x7000002), item i holding
// 10.0.0.i and 192.0.2.i.
struct mbuf *addr_items_msg(bool tlv, uint32_t n)
{
	rts_base_rec *base = (rts_base_rec *)malloc(sizeof(*base), M_TEMP, M_WAITOK | M_ZERO);
	base->hdr.version = 98;
	base->hdr.op = RTM_ADD;
	base->hdr.msglen = 44;
	rts_msg_info_rec *its = (rts_msg_info_rec *)malloc(n * sizeof(*its), M_TEMP, M_WAITOK | M_ZERO);
	idl_ptr<rts_msg_info_rec> *slots = (idl_ptr<rts_msg_info_rec> *)malloc(n * sizeof(*slots), M_TEMP, M_WAITOK | M_ZERO);
	for (uint32_t i = 0; i < n; i++) {
		its[i].sel = 0x7000002;
		its[i].u.sample_params_erspan_addr.dest_addr = 0x0a000000u + i;
		its[i].u.sample_params_erspan_addr.src_addr = 0xc0000200u + i;
		slots[i].set(&its[i]);
	}
	base->hdr.info.ptr.set(slots);
	base->hdr.info.count = n;
	rts_msg_rec msg = {};
	msg.member.set(base);
	constexpr uint32_t MAX = 32 * 1024;
	uint8_t *buf = (uint8_t *)malloc(MAX, M_TEMP, M_WAITOK);
	uint32_t len = tlv ? tlv_encode_rts_msg_0(&msg, nullptr, buf, MAX) : idr_encode_rts_msg_0(&msg, buf, MAX);
	if (len == 0 || len > MAX)
		panic("addr_items_msg: %u", len);
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = m->m_pkthdr.len = 0;
	m_append(m, (int)len, (const char *)buf);
	free(buf, M_TEMP);
	free(slots, M_TEMP);
	free(its, M_TEMP);
	free(base, M_TEMP);
	return m;
}

// The clusters the next ones are taken from hold what a last message could
// have left: DIRT in every word.
void dirty_clusters(void)
{
	constexpr int N = 8;
	struct mbuf *ms[N];
	for (int i = 0; i < N; i++) {
		ms[i] = m_getcl(M_WAITOK, MT_DATA, 0);
		memset(ms[i]->m_ext.ext_buf.get(), 0xA5, (size_t)ms[i]->m_ext.ext_size);
	}
	for (int i = N - 1; i >= 0; i--)
		m_free(ms[i]);
}

} // namespace

// Requests of very different sizes in turn, each decoded out of buffers that
// hold another message's bytes: each decodes whole (every item, in order),
// and nothing the decode keeps in its chain is what the buffers held before.
KTEST(RtsockIdl, DecodesOfEverySizeInTurnAreWholeAndHoldNothingLeftOver)
{
	const uint32_t sizes[] = { 1, 1, 2, 60, 1, 60, 60, 3, 150, 1, 150, 150, 0, 40 };
	for (int tlv = 1; tlv >= 0; tlv--)
		for (uint32_t n : sizes) {
			struct mbuf *m = addr_items_msg(tlv, n);
			dirty_clusters();
			struct mbuf *chain = nullptr;
			int32_t res = 0;
			KT_ASSERT_EQ(rts_decode_rts_msg(m, &chain, &res), 0);
			m_freem(m);
			KT_ASSERT_TRUE(chain != nullptr);
			struct rts_idl_head *head = rts_idl_head(chain);
			KT_ASSERT_EQ(head->msg.rts_msg_type, 0u);
			rts_base_rec *base = (rts_base_rec *)head->msg.member.get();
			KT_ASSERT_TRUE(base != nullptr);
			KT_EXPECT_EQ(base->hdr.info.count, n);
			uint32_t right = 0;
			for (uint32_t i = 0; i < base->hdr.info.count; i++) {
				const rts_msg_info_rec *it = base->hdr.info.ptr.get()[i].get();
				right += it != nullptr && it->sel == 0x7000002 &&
				    it->u.sample_params_erspan_addr.dest_addr == 0x0a000000u + i &&
				    it->u.sample_params_erspan_addr.src_addr == 0xc0000200u + i;
			}
			KT_EXPECT_EQ(right, n);
			uint32_t dirt = 0;
			for (struct mbuf *b = chain; b != nullptr; b = b->m_next)
				for (int off = 0; off + 4 <= b->m_len; off += 4) {
					uint32_t w;
					memcpy(&w, mtod(b, const uint8_t *) + off, 4);
					dirt += w == DIRT;
				}
			KT_EXPECT_EQ(dirt, 0u);
			rts_idl_chain_free(chain);
		}
}
