// Routing-socket requests against the booted kernel: every input is a run
// of messages written in turn to a routing socket through rts_output, plain
// or encoded, each in a chain of buffers cut where the input says, with the
// socket and the routing engine's state the input chooses. The kernel's own
// handlers take them over the start-up state's devices, units, families,
// addresses, next hops and routes (kfuzz_state.h), so a run adds, changes
// and deletes, what the input changed downloaded to the state's engine
// after it; or, for the request path alone, handlers that echo, fail
// and reply stand in for them. Anything a daemon can write must come back
// as 0 or an errno with nothing leaked; a crash, a panic or a sanitizer
// report is a finding.
//
// Input: [mode][cut] then messages, each [length high][length low][bytes]
//   mode bit 0: unprivileged socket; bit 1: this engine is a replica;
//   bit 2: type 17 locked; bit 3: replies in TLV; bits 4-5: what the
//   stand-in handlers answer (0 done, 1 echo, 2 an error, 3 echo with
//   replies); bit 6: the stand-in handlers take the messages; bit 7: an
//   in-service upgrade is under way (the plain forms it allows are taken)
//   cut: the first buffer holds this many bytes (0: the whole message
//   in one), the rest in buffers of at most 64 bytes
//   a message of length 0 closes the socket and opens a fresh one with the
//   same credentials (subscriptions, filters and requests go with it)
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "fuzz/kfuzz_state.h"
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/errno.h"
#include "sys/mbuf.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/libkern.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/resourcevar.h"
#include "sys/sockbuf.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/ucred.h"

namespace {

struct socket *fz_priv, *fz_unpriv, *fz_watcher;
struct ucred *fz_unpriv_cred;
int fz_answer;
// The kernel's handlers, while the stand-ins are not in.
rts_mproc_t *fz_real[RTS_N_TYPES];
rts_idl_mproc_t *fz_real_idl[RTS_N_TYPES];
bool fz_standins;

int fz_plain(struct mbuf *m, struct mbuf **, routecb_t *)
{
	// Echoing more than 2048 bytes of a type whose replies must fit one
	// buffer is a handler's fault the kernel stops on; these handlers do not.
	uint8_t type = mtod(m, uint8_t *)[RTS_HDR_TYPE];
	if ((fz_answer & 1) && m_length(m, nullptr) > (int)RTS_MAX_PLAIN_LEN && !rts_msg_supports_input_noncontig(type))
		return 0;
	return fz_answer == 0 ? 0 : fz_answer == 2 ? EEXIST : -1;
}

int fz_idl(void *member, struct mbuf **replies, routecb_t *)
{
	if (fz_answer == 3) {
		struct mbuf *chain = rts_idl_chain_new();
		if (chain != nullptr) {
			rts_base_rec *base = (rts_base_rec *)rts_idl_alloc(sizeof(*base), &chain);
			if (base != nullptr) {
				base->hdr = *(const rts_hdr_rec *)member;
				base->hdr.info = {};
				rts_idl_head(chain)->msg.rts_msg_type = 0;
				rts_idl_head(chain)->msg.member.addr = (uint32_t)(uintptr_t)base;
			}
			*replies = chain;
		}
	}
	return fz_answer == 0 ? 0 : fz_answer == 2 ? EEXIST : -1;
}

// Sees every write request that reaches a handler.
bool fz_wrote;
void fz_listener(void *, struct mbuf *, routecb_t *, int) { fz_wrote = true; }

struct socket *fz_socket(struct ucred *cr)
{
	struct socket *so;
	if (socreate(PF_ROUTE, &so, SOCK_SEQPACKET, 0, cr, curthread) != 0)
		panic("fuzz_rts_output: no routing socket");
	return so;
}

struct socket *fz_unpriv_socket(void)
{
	struct ucred *saved = curthread->td_ucred;
	curthread->td_ucred = fz_unpriv_cred;
	struct socket *so = fz_socket(fz_unpriv_cred);
	curthread->td_ucred = saved;
	return so;
}

// A daemon closing its socket and opening another between writes.
struct socket *fz_reopen(struct socket *so)
{
	bool unpriv = so == fz_unpriv;
	if (soclose(so) != 0)
		panic("fuzz_rts_output: close failed");
	so = unpriv ? fz_unpriv_socket() : fz_socket(curthread->td_ucred);
	(unpriv ? fz_unpriv : fz_priv) = so;
	return so;
}

void fz_setup(void)
{
	fz_priv = fz_socket(curthread->td_ucred);
	struct ucred *cr = crget();
	cr->cr_uid = cr->cr_ruid = cr->cr_svuid = 1000;
	cr->cr_ngroups = 1;
	cr->cr_groups[0] = cr->cr_rgid = cr->cr_svgid = 1000;
	cr->cr_uidinfo = uifind(1000);
	cr->cr_ruidinfo = uifind(1000);
	fz_unpriv_cred = cr;
	fz_unpriv = fz_unpriv_socket();
	for (uint8_t t = 0; t < RTS_N_TYPES; t++) {
		fz_real[t] = rts_msgproc_register(t, nullptr);
		fz_real_idl[t] = rts_msgproc_idl_register(t, nullptr);
		rts_msgproc_register(t, fz_real[t]);
		rts_msgproc_idl_register(t, fz_real_idl[t]);
	}
	rts_inputregister(0, fz_listener, nullptr);
	// A daemon of another process watching every write request.
	fz_watcher = fz_socket(curthread->td_ucred);
	routecb_t *w = sotortcb(fz_watcher);
	w->rtcb_pid += 1000;
	rtcb_listen_t *rl = (rtcb_listen_t *)malloc(sizeof(*rl), M_PCB, M_WAITOK | M_ZERO);
	rl->rl_rtcb_p = w;
	rl->rl_topicno = 53;
	LIST_INSERT_HEAD(&rts_topics[53], rl, rl_topic);
	LIST_INSERT_HEAD(&w->rtcb_listen, rl, rl_rtcb);
	rts_inputregister(0, rts_inputreporter, &rts_topics[53]);
}

// Every slot a stand-in: types with and without a member, all flags; or
// the kernel's handlers back.
void fz_use_standins(bool on)
{
	if (on == fz_standins)
		return;
	fz_standins = on;
	for (uint8_t t = 0; t < RTS_N_TYPES; t++) {
		rts_msgproc_register(t, on ? fz_plain : fz_real[t]);
		rts_msgproc_idl_register(t, on ? fz_idl : fz_real_idl[t]);
	}
}

} // namespace

extern "C" const kfuzz_layout kfuzz_target_layout = { 2, 1 };

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_priv == nullptr)
		fz_setup();
	if (size < 2 || size > 65536)
		return 0;
	uint8_t mode = data[0];
	size_t cut = data[1];
	data += 2;
	size -= 2;
	struct socket *so = (mode & 1) ? fz_unpriv : fz_priv;
	routecb_t *rtcb = sotortcb(so);
	rts_re_state.is_rep[0] = (mode & 2) != 0;
	rts_re_state.pmaster = (mode & 2) == 0;
	if (mode & 4)
		rts_msg_lock(17);
	rtcb->rtcb_async_mode = (mode & 8) ? 0x40 : 0;
	fz_answer = (mode >> 4) & 3;
	fz_use_standins((mode & 0x40) != 0);
	int issu = qzv_issu_state;
	if (mode & 0x80)
		qzv_issu_state = 100;

	const uint8_t *msg;
	size_t len;
	while (kfuzz_next_record(&data, &size, &msg, &len)) {
		if (len == 0) {
			so = fz_reopen(so);
			rtcb = sotortcb(so);
			rtcb->rtcb_async_mode = (mode & 8) ? 0x40 : 0;
			kfuzz_changed = 1;
			continue;
		}
		uint32_t mbufs = mbstat.m_mbufs, clusters = mbstat.m_mclusts;
		uint64_t big = malloc_type_inuse(M_RTSMSG);
		fz_wrote = false;
		int error = kfuzz_rts_send(so, msg, len, cut);
		if (error < 0 || error > 200)
			panic("fuzz_rts_output: result %d", error);
		// a write that reached the kernel's handlers may change its state
		// for the inputs after, refused or not
		if (fz_wrote && !fz_standins)
			kfuzz_changed = 1;
		if (current_rtcb != nullptr || (curthread->td_pflags & TDP_RTS_SYNCUPD) != 0 ||
		    rtcb->rtcb_request != nullptr || rtcb->rtcb_idl_msg != nullptr)
			panic("fuzz_rts_output: request state left behind");
		sbflush(&so->so_rcv);
		sbflush(&fz_watcher->so_rcv);
		// The kernel's handlers keep what they make; the stand-ins nothing.
		if (fz_standins && (mbstat.m_mbufs != mbufs || mbstat.m_mclusts != clusters ||
				       malloc_type_inuse(M_RTSMSG) != big))
			panic("fuzz_rts_output: buffers leaked (%u/%u mbufs, %u/%u clusters)", mbufs, mbstat.m_mbufs,
			    clusters, mbstat.m_mclusts);
	}
	if (mode & 4)
		rts_msg_unlock(17);
	qzv_issu_state = issu;
	sotortcb(fz_watcher)->rtcb_async_mode = (mode & 8) ? 0 : 0x40;
	return 0;
}
