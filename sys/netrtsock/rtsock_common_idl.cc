// The encoded request path of the routing socket: envelopes whose first
// word is 0x5011 (TLV) or 0x5022 (IDR) are decoded into a chain of rtsm
// buffers, checked in their fixed order and handed to the encoded dispatch
// table; the handler's replies are encoded for the sender.
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/if/rtsock_if_msg.h"
#include "schema/info.h"
#include "schema/svcif.h"
#include "sys/netrtsock/rtsock_request.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/sockbuf.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/systm.h"
#include "sys/time.h"
#include "sys/endian.h"

MALLOC_DEFINE(M_IDLDEC, "idldecode", "routing-socket decode and encode scratch");

namespace {

constexpr int32_t EXT_RTSMSG = 7;   // external storage from M_RTSMSG

void rts_m_free(void *buf, void *) { free(buf, M_RTSMSG); }

// The storage of an encoded message that holds a secret: zeroed when its
// last reader lets it go, whichever path frees it.
void rts_m_wipe_free(void *buf, void *size)
{
	explicit_bzero(buf, (size_t)(uintptr_t)size);
	free(buf, M_RTSMSG);
}

// A buffer with size bytes of M_RTSMSG storage, freed by freef.
struct mbuf *rtsm_ext_get(uint32_t size, bool pkthdr, m_ext_free_t *freef, void *args)
{
	struct mbuf *m = pkthdr ? m_gethdr(M_NOWAIT, MT_DATA) : m_get(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return nullptr;
	char *buf = (char *)malloc(size != 0 ? size : 1, M_RTSMSG, M_NOWAIT);
	if (buf == nullptr) {
		m_free(m);
		return nullptr;
	}
	m_extadd(m, buf, size, freef, args, 0, EXT_RTSMSG);
	if ((m->m_flags & M_EXT) == 0) {
		free(buf, M_RTSMSG);
		m_free(m);
		return nullptr;
	}
	m->m_len = 0;
	return m;
}

// A record buffer of exactly size bytes whose storage is zeroed when freed.
struct mbuf *rts_rtsm_get_secret(uint32_t size)
{
	return rtsm_ext_get(size, true, rts_m_wipe_free, (void *)(uintptr_t)size);
}

// A password length is at most its field: receivers compare and copy by it.
void clamp_password(password_msg_rec *pw)
{
	if (pw->password_len > sizeof(pw->password))
		pw->password_len = sizeof(pw->password);
}

// The secrets of a decoded message's info items, held to their fields.
void clamp_secrets(struct mbuf *chain)
{
	rts_hdr_rec *hdr = rts_idl_hdr(chain);
	const idl_ptr<rts_msg_info_rec> *list = hdr != nullptr ? hdr->info.ptr.get() : nullptr;
	for (uint32_t i = 0; list != nullptr && i < hdr->info.count; i++) {
		rts_msg_info_rec *item = list[i].get();
		if (item == nullptr)
			continue;
		if (item->sel == RTS_INFO_PASSWORD)
			clamp_password(&item->u.password_msg);
		else if (item->sel == RTS_INFO_MULTISERVICE_OPTIONS)
			clamp_password(&item->u.if_pfe_multiservice_options.password);
	}
}

// Giant guards the rate limit.
struct timeval rts_decode_fail_last;

} // namespace

struct mbuf *rts_rtsm_get(uint32_t size, bool pkthdr)
{
	if (size > (uint32_t)MCLBYTES)
		return rtsm_ext_get(size, pkthdr, rts_m_free, nullptr);
	struct mbuf *m = m_getcl(M_NOWAIT, MT_DATA, pkthdr ? (int)M_PKTHDR : 0);
	if (m != nullptr)
		m->m_len = 0;
	return m;
}

void *kernel_idl_alloc(uint32_t size, void *)
{
	if (size > (1u << 30))
		return nullptr;
	return malloc(size != 0 ? size : 1, M_IDLDEC, M_WAITOK | M_ZERO);
}

void kernel_idl_free(void *ptr, void *)
{
	if (ptr != nullptr)
		free(ptr, M_IDLDEC);
}

void *rts_idl_alloc(uint32_t size, void *arg)
{
	struct mbuf **chainp = (struct mbuf **)arg;
	if (size > (1u << 30))
		return nullptr;
	size = (size + 3) & ~3u;
	struct mbuf *last = nullptr;
	for (struct mbuf *m = *chainp; m != nullptr; m = m->m_next) {
		last = m;
		if (m_trailingspace(m) >= (int)size) {
			char *p = mtod(m, char *) + m->m_len;
			m->m_len += (int)size;
			bzero(p, size);
			return p;
		}
	}
	struct mbuf *n = rts_rtsm_get(size, *chainp == nullptr);
	if (n == nullptr)
		return nullptr;
	if (last == nullptr)
		*chainp = n;
	else
		last->m_next = n;
	char *p = mtod(n, char *);
	n->m_len = (int)size;
	bzero(p, size);
	return p;
}

void rts_wipe_mbufs(struct mbuf *m)
{
	for (; m != nullptr; m = m->m_next)
		if (m->m_len > 0)
			explicit_bzero(mtod(m, char *), (size_t)m->m_len);
}

void rts_idl_chain_free(struct mbuf *chain)
{
	if (chain != nullptr && rts_idl_head(chain)->secret)
		rts_wipe_mbufs(chain);
	m_freem(chain);
}

namespace {

// What the last decode took of its arena (0 at first: clear it all). Any
// value is safe: only the clear's size follows it.
uint32_t decode_last_took;

int decode_clear_size(int room)
{
	uint32_t took = __atomic_load_n(&decode_last_took, __ATOMIC_RELAXED);
	if (took == 0 || room <= 0)
		return room > 0 ? room : 0;
	uint64_t want = ((uint64_t)took + took / 4 + 64 + 63) & ~(uint64_t)63;
	return want < (uint64_t)room ? (int)want : room;
}

void decode_took(int bytes)
{
	__atomic_store_n(&decode_last_took, bytes > 0 ? (uint32_t)bytes : 1u, __ATOMIC_RELAXED);
}

// The chain's allocator for what the arena cannot hold, noting that it did.
struct decode_spill {
	struct mbuf **chainp;
	bool spilled;
};

void *decode_spill_alloc(uint32_t size, void *arg)
{
	decode_spill *s = (decode_spill *)arg;
	s->spilled = true;
	return rts_idl_alloc(size, s->chainp);
}

} // namespace

struct mbuf *rts_idl_chain_new(void)
{
	struct mbuf *chain = nullptr;
	struct rts_idl_head *head = (struct rts_idl_head *)rts_idl_alloc(sizeof(*head), &chain);
	if (head == nullptr)
		return nullptr;
	head->msg.rts_msg_type = IDL_NO_MEMBER;
	return chain;
}

int rts_decode_rts_msg(struct mbuf *m, struct mbuf **chainp, int32_t *result)
{
	*chainp = nullptr;
	*result = 0;
	int len = m_length(m, nullptr);
	if (len < 4)
		return EINVAL;
	uint8_t w[4];
	m_copydata(m, 0, 4, w);
	uint32_t magic = le32dec(w);
	if (magic != RTS_IDL_TLV_MAGIC && magic != RTS_IDL_IDR_MAGIC)
		return EINVAL;
	uint8_t *scratch = nullptr;
	const uint8_t *in;
	if (m->m_next == nullptr)
		in = mtod(m, const uint8_t *);
	else {
		scratch = (uint8_t *)malloc((size_t)len, M_IDLDEC, M_NOWAIT);
		if (scratch == nullptr)
			return ENOMEM;
		m_copydata(m, 0, len, scratch);
		in = scratch;
	}
	struct mbuf *chain = rts_idl_chain_new();
	int error = 0;
	if (chain == nullptr)
		error = ENOMEM;
	else {
		struct rts_idl_head *head = rts_idl_head(chain);
		// The head's buffer has room after it: the decoders carve that
		// themselves, and only what does not fit takes new buffers. The
		// room is the arena's until the decode ends, so that the chain's
		// own allocator never hands it out again.
		struct mbuf *first = chain;
		int pad = (int)(-(uintptr_t)(mtod(first, char *) + first->m_len) & 7);
		int room = m_trailingspace(first) - pad;
		if (room < 0)
			room = 0;
		// The arena is only what is cleared, as the chain's allocator
		// clears its blocks: a cluster holds what its last message left,
		// and a decoded record's unused bytes (a union's beyond its member)
		// must not carry that on. Requests come alike, so the clear is
		// what the last decode took and a quarter more; a decode that needs
		// more takes the chain's blocks and the next clears all the room.
		// The whole room stays the buffer's during the decode all the same,
		// so the chain's allocator never carves behind the arena.
		int cleared = decode_clear_size(room);
		decode_spill spill = { &chain, false };
		idl_arena arena = { mtod(first, uint8_t *) + first->m_len + pad, 0, (uint32_t)cleared, decode_spill_alloc,
			&spill };
		if (room > 0) {
			// The pad is the buffer's too: cleared with the arena.
			bzero(arena.base - pad, (size_t)(pad + cleared));
			first->m_len += pad + room;
		}
		int32_t r;
		if (magic == RTS_IDL_TLV_MAGIC) {
			head->has_map = 1;
			r = tlv_decode_rts_msg_0(&head->msg, &head->map, in, (uint32_t)len, idl_arena_alloc, &arena);
		} else
			r = idr_decode_rts_msg_0(&head->msg, in, (uint32_t)len, idl_arena_alloc, &arena);
		if (room > 0)
			first->m_len -= room - (int)arena.top;
		decode_took(spill.spilled ? room : (int)arena.top);
		*result = r;
		if (r <= 0) {
			// What a refused message held is not known: it may be a secret.
			rts_wipe_mbufs(chain);
			m_freem(chain);
			chain = nullptr;
			error = EINVAL;
		} else {
			head->secret = idl_holds_secret(&idl_schema_rts_msg, &head->msg);
			if (head->secret)
				clamp_secrets(chain);
		}
	}
	if (scratch != nullptr) {
		if (chain == nullptr || rts_idl_head(chain)->secret)
			explicit_bzero(scratch, (size_t)len);
		free(scratch, M_IDLDEC);
	}
	*chainp = chain;
	return error;
}

rts_hdr_rec *rts_idl_hdr(struct mbuf *chain)
{
	struct rts_idl_head *head = rts_idl_head(chain);
	if (head->msg.rts_msg_type == IDL_NO_MEMBER || !head->msg.member)
		return nullptr;
	// Every member starts with the common header.
	return (rts_hdr_rec *)head->msg.member.get();
}

int rts_sockappendmsg(struct mbuf *chain, int stamp, routecb_t *rtcb)
{
	struct rts_idl_head *head = rts_idl_head(chain);
	rts_hdr_rec *hdr = rts_idl_hdr(chain);
	if (hdr != nullptr) {
		if (stamp)
			hdr->seq = rtcb->rtcb_seq;
		hdr->reserved = 0;
	}
	bool tlv = (rtcb->rtcb_async_mode & 0x40) != 0;
	const rts_msg_map *map = head->has_map ? &head->map : nullptr;
	struct socket *so = rtcb->rtcb_socket;
	bool secret = head->secret != 0;
	// A secret is encoded only into storage that is zeroed when freed, and
	// is never copied through scratch or compacted.
	struct mbuf *m = secret ? rts_rtsm_get_secret(MCLBYTES) : rts_rtsm_get(MCLBYTES, true);
	if (m == nullptr)
		return ENOMEM;
	uint32_t room = (uint32_t)m_trailingspace(m);
	uint32_t len = tlv ? tlv_encode_rts_msg_0(&head->msg, map, mtod(m, void *), room)
			   : idr_encode_rts_msg_0(&head->msg, mtod(m, void *), room);
	if (len == 0 || rts_recv_space(so) < (long)len) {
		m_freem(m);
		return ENOMEM;
	}
	if (len > room && secret) {
		m_freem(m);
		m = rts_rtsm_get_secret(len);
		if (m == nullptr)
			return ENOMEM;
		uint32_t again = tlv ? tlv_encode_rts_msg_0(&head->msg, map, mtod(m, void *), len)
				     : idr_encode_rts_msg_0(&head->msg, mtod(m, void *), len);
		if (again != len) {
			m_freem(m);
			return EINVAL;
		}
		m->m_len = (int)len;
	} else if (len > room) {
		// Too long for one cluster: encode into scratch and copy out.
		uint8_t *buf = (uint8_t *)malloc(len, M_IDLDEC, M_NOWAIT);
		if (buf == nullptr) {
			m_freem(m);
			return ENOMEM;
		}
		uint32_t again = tlv ? tlv_encode_rts_msg_0(&head->msg, map, buf, len)
				     : idr_encode_rts_msg_0(&head->msg, buf, len);
		int ok = again == len ? m_append(m, (int)len, buf) : 0;
		free(buf, M_IDLDEC);
		if (!ok) {
			m_freem(m);
			return again == len ? ENOMEM : EINVAL;
		}
	} else
		m->m_len = (int)len;
	m->m_pkthdr.len = (int32_t)len;
	struct mbuf *last = m;
	while (last->m_next != nullptr)
		last = last->m_next;
	last->m_flags |= M_EOR;
	if (hdr != nullptr)
		rts_count_reply(rtcb, RTS_STAT_OK, hdr->type, hdr->op, len);
	// A stamped message is a notification, which its listener may never
	// read: it keeps no cluster it does not fill.
	if (stamp && !secret)
		m = sbcompactrecord(m);
	sbappendrecord(&so->so_rcv, m);
	if ((rtcb->rtcb_opts & RTCB_OPT_BULK) == 0) {
		if (rts_ifstate_trace_enable)
			log(LOG_NOTICE, "%s: No Bulking, Calling sorwakeup curthread %s\n", "rts_sockappendmsg",
			    curthread->td_name);
		sorwakeup(so);
	}
	return 0;
}

void rts_free_mbuf_pktlist(struct mbuf *list)
{
	while (list != nullptr) {
		struct mbuf *next = list->m_nextpkt;
		list->m_nextpkt = nullptr;
		m_freem(list);
		list = next;
	}
}

static const char *rts_proc_name(void)
{
	struct proc *p = curthread->td_proc;
	return p != nullptr ? p->p_comm : "";
}

int rts_output_idl(struct mbuf *m, struct socket *so)
{
	routecb_t *rtcb = sotortcb(so);
	if (m == nullptr)
		return ENOBUFS;
	if (rtcb == nullptr)
		panic("rts_output");
	struct mbuf *chain = nullptr;
	int32_t dres = 0;
	if (rts_decode_rts_msg(m, &chain, &dres) != 0) {
		rts_wipe_mbufs(m);
		m_freem(m);
		static const struct timeval minute = { 60, 0 };
		if (ratecheck(&rts_decode_fail_last, &minute))
			log(LOG_ERR, "%s: %s (err = %d) (proc = %s) \n", "rts_output_idl",
			    dres != 0 ? "Failed to decode rtsock message" : "Message size too small", (int)dres,
			    rts_proc_name());
		return EINVAL;
	}
	struct rts_idl_head *head = rts_idl_head(chain);
	if (head->secret)
		rts_wipe_mbufs(m);
	m_freem(m);
	int error = 0;
	rts_hdr_rec *hdr = rts_idl_hdr(chain);
	// A member the dispatch would misread (none, or of another type than
	// its header names) is refused before anything looks at it.
	if (hdr == nullptr || hdr->type >= RTS_N_TYPES || hdr->type != head->msg.rts_msg_type) {
		rts_idl_chain_free(chain);
		return EINVAL;
	}
	uint8_t type = hdr->type, op = hdr->op, version = hdr->version;
	uint32_t len = hdr->msglen;
	if (version != rts_versions[type + 1] && !rts_in_issu_window())
		log(LOG_WARNING,
		    "rtsock: received msg %d with version %u, expected %u, a reboot or upgrade may be required (proc = %s)\n",
		    type, version, rts_versions[type + 1], rts_proc_name());
	const struct rts_msgproc_idl *proc = &rts_msgproc_idl[type];
	if (op < 1 || op >= RTM_N_OPS || proc->handler == nullptr) {
		rts_count_request(rtcb, RTS_STAT_OK, type, op, len);
		rts_idl_chain_free(chain);
		return EINVAL;
	}
	rts_count_request(rtcb, RTS_STAT_OK, type, op, len);
	if ((rtcb->rtcb_flags & RTCB_FLAG_PRIVILEGED) == 0 && !rts_op_is_read(op) &&
	    !(type == 72 && rtcb->rtcb_policy != nullptr))
		error = EPERM;
	else if (rts_msgproc[type].lock != 0 && !rts_op_is_read(op)) {
		rts_count_request(rtcb, RTS_STAT_LOCKED, type, op, len);
		error = ENOBUFS;
	} else if ((proc->flags & RTS_MSGPROC_NOPERM) == 0 && !rts_rtcb_op_ok(rtcb, RTS_SCOPE_GLOBAL, op))
		error = ENOENT;
	else if ((rts_re_state.pmaster || rts_re_state.pbackup) && !rts_re_state.is_rep[0] &&
	    !rts_rtcb_master_perms_ok(rtcb, op))
		error = EACCES;
	if (error != 0) {
		rts_idl_chain_free(chain);
		return error;
	}
	// Listeners see only requests the writer may make.
	rts_inputreport(chain, op, rtcb, 1);
	error = rts_run_veto(hdr, so, rtcb, type, op, len);
	if (error == 0) {
		rts_request_begin(rtcb, type, op, nullptr);
		rtcb->rtcb_idl_msg = &head->msg;
		rtcb->rtcb_idl_hdr = hdr;
		rtcb->rtcb_src_id = (uint8_t)hdr->sender;

		struct mbuf *replies = nullptr;
		routecb_t *saved = current_rtcb;
		current_rtcb = rtcb;
		int result = proc->handler(head->msg.member.get(), &replies, rtcb);
		current_rtcb = saved;
		error = result;
		rts_request_end(rtcb, result);
		if (error > 0)
			rts_free_mbuf_pktlist(replies);
		else {
			int aerr = 0;
			bool had_replies = replies != nullptr;
			while (replies != nullptr) {
				struct mbuf *next = replies->m_nextpkt;
				replies->m_nextpkt = nullptr;
				if (aerr == 0)
					aerr = rts_sockappendmsg(replies, 0, rtcb);
				m_freem(replies);
				replies = next;
			}
			if (aerr != 0)
				error = aerr;
			else if (result == 0)
				rtcb->rtcb_global_seq = ++rtcb_global;
			else if (had_replies)
				error = 0;   // the replies were the answer
		}
		rtcb->rtcb_idl_msg = nullptr;
		rtcb->rtcb_idl_hdr = nullptr;
	}
	rts_idl_chain_free(chain);
	if (error == 0 && !rts_op_is_read(op))
		rts_history_count_write();
	if (error > 0 && error != ENOBUFS && error != ENOMEM)
		rts_keep_buf_release(rtcb);
	return error;
}

namespace {

// The encode scratch blocks, kept between calls and regrown when a longer
// message must be built; Giant guards them.
struct rts_scratch {
	uint8_t *buf;
	uint32_t size;
};
rts_scratch rts_tlv_scratch, rts_idr_scratch;

uint8_t *scratch_room(rts_scratch *s, uint32_t len)
{
	if (s->size >= len)
		return s->buf;
	free(s->buf, M_IDLDEC);
	s->buf = (uint8_t *)malloc(len, M_IDLDEC, M_WAITOK);
	s->size = s->buf != nullptr ? len : 0;
	return s->buf;
}

int32_t encode_to_chain(bool tlv, const rts_msg_rec *msg, const rts_msg_map *map, struct mbuf *chain, uint32_t len)
{
	rts_scratch *s = tlv ? &rts_tlv_scratch : &rts_idr_scratch;
	uint32_t need = tlv ? tlv_encode_rts_msg_0(msg, map, nullptr, 0) : idr_encode_rts_msg_0(msg, nullptr, 0);
	uint8_t *buf = scratch_room(s, need);
	if (buf == nullptr)
		return -1;
	uint32_t got = tlv ? tlv_encode_rts_msg_0(msg, map, buf, s->size) : idr_encode_rts_msg_0(msg, buf, s->size);
	if (chain != nullptr && got > 0 && got <= len && !m_append(chain, (int)got, buf))
		return -1;
	return (int32_t)got;
}

} // namespace

int32_t rts_tlv_encode_rts_msg(const rts_msg_rec *msg, const rts_msg_map *map, struct mbuf *chain, uint32_t len)
{
	return encode_to_chain(true, msg, map, chain, len);
}

int32_t rts_idr_encode_rts_msg(const rts_msg_rec *msg, struct mbuf *chain, uint32_t len)
{
	return encode_to_chain(false, msg, nullptr, chain, len);
}

int32_t rts_idr_encode_rts_msg_dir(const rts_msg_rec *msg, void *buf, uint32_t len)
{
	return (int32_t)idr_encode_rts_msg_0(msg, buf, len);
}

void *rtsm_mbuf_alloc(struct mbuf **chainp, uint32_t len, int flags, int nowait)
{
	(void)nowait;   // rtsm buffers are taken without sleeping
	struct mbuf *n = rts_rtsm_get(len, (flags & RTSM_PKTHDR) != 0);
	if (n == nullptr)
		return nullptr;
	n->m_len = (int)len;
	if (n->m_flags & M_PKTHDR)
		n->m_pkthdr.len = (int32_t)len;
	if (*chainp == nullptr)
		*chainp = n;
	else {
		struct mbuf *last = *chainp;
		while (last->m_next != nullptr)
			last = last->m_next;
		last->m_next = n;
	}
	return mtod(n, void *);
}

void rtsm_mbuf_free(struct mbuf *chain) { m_freem(chain); }

// The list may have been made by a decoder or by another builder, so its
// room is never assumed: a longer array is carved from the chain each
// time (messages carry a handful of items).
int rtsm_info_add(rts_hdr_rec *hdr, rts_msg_info_rec *item, struct mbuf **chainp)
{
	const uint32_t n = hdr->info.ptr ? hdr->info.count : 0;
	if (n >= RTSM_INFO_MAX)
		panic("%s: more than %u info items", "rtsm_info_add", RTSM_INFO_MAX);
	auto *arr = static_cast<idl_ptr<rts_msg_info_rec> *>(
	    rts_idl_alloc((n + 1) * (uint32_t)sizeof(idl_ptr<rts_msg_info_rec>), chainp));
	if (arr == nullptr)
		return ENOMEM;
	for (uint32_t i = 0; i < n; i++)
		arr[i] = hdr->info.ptr.get()[i];
	if (!arr[n].set(item) || !hdr->info.ptr.set(arr))
		return ENOMEM;
	hdr->info.count = n + 1;
	return 0;
}
