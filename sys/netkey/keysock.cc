// The PF_KEY socket family (27): raw sockets of protocol 2 whose writes go
// to the key engine or the key-chain handler, and delivery of the kernel's
// messages to one socket, to every PF_KEY socket or to the registered ones,
// with a wrapped copy for promiscuous listeners.
#include "sys/netkey/keydb.h"
#include "sys/netkey/keychain.h"

#include "sys/sys/domain.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/param.h"
#include "sys/sys/protosw.h"
#include "sys/sys/sockbuf.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/systm.h"

// Connects PF_KEY sockets to the key engine. A write reaches key_output through the protocol
// switch; it checks the header and passes the packet to key_parse or, by way of a flat buffer, to
// keychain_parse. Messages go out through key_sendup_mbuf, which walks rawcb_list under rawcb_mtx
// and queues a copy on each chosen socket with key_sendup0. Both consume their packet on success
// and failure alike. The user requests mostly hand over to the raw layer.
struct pfkeystat pfkeystat;

namespace {

// Local and foreign address of every PF_KEY block, and the source of every
// message queued on one.
const struct sockaddr key_src = { 2, (uint8_t)PF_KEY, {} };
const struct sockaddr key_dst = { 2, (uint8_t)PF_KEY, {} };

struct sadb_msg *key_hdr(struct mbuf *m)
{
	return mtod(m, struct sadb_msg *);
}

// With promisc set, a second header of type SADB_X_PROMISC goes in front of the message, and its
// length counts the wrapper as well as the whole message inside.
int key_sendup0(struct rawcb *rp, struct mbuf *m, int promisc)
{
	if (promisc) {
		if (m_leadingspace(m) >= (int)sizeof(struct sadb_msg)) {
			m->m_data -= sizeof(struct sadb_msg);
			m->m_len += (int)sizeof(struct sadb_msg);
			m->m_pkthdr.len += (int)sizeof(struct sadb_msg);
		} else {
			m = m_prepend(m, (int)sizeof(struct sadb_msg), M_NOWAIT);
			if (m == nullptr) {
				pfkeystat.in_nomem++;
				return ENOBUFS;
			}
			// m_prepend extends the chain but not the packet header's total, from which
			// sadb_msg_len is computed below.
			m->m_pkthdr.len += (int)sizeof(struct sadb_msg);
		}
		if (m->m_len < (int)sizeof(struct sadb_msg) &&
		    (m = m_pullup(m, (int)sizeof(struct sadb_msg))) == nullptr) {
			pfkeystat.in_nomem++;
			return ENOBUFS;
		}
		struct sadb_msg *pmsg = key_hdr(m);
		memset(pmsg, 0, sizeof(*pmsg));
		pmsg->sadb_msg_version = PF_KEY_V2;
		pmsg->sadb_msg_type = SADB_X_PROMISC;
		pmsg->sadb_msg_len = (uint16_t)(m->m_pkthdr.len / PFKEY_UNIT);
		pfkeystat.in_msgtype[SADB_X_PROMISC]++;
	}
	struct socket *so = rp->rcb_socket;
	// sbappendaddr leaves m with the caller when it fails, for instance on a full buffer, hence
	// the m_freem.
	if (sbappendaddr(&so->so_rcv, &key_src, m, nullptr) == 0) {
		pfkeystat.in_nomem++;
		m_freem(m);
		return ENOBUFS;
	}
	sorwakeup(so);
	return 0;
}

} // namespace

int key_sendup_mbuf(struct socket *so, struct mbuf *m, int target)
{
	if (m == nullptr || (so == nullptr && target == KEY_SENDUP_ONE))
		panic("key_sendup_mbuf: NULL pointer was passed.");
	pfkeystat.in_total++;
	pfkeystat.in_bytes += (uint64_t)m->m_pkthdr.len;
	if (m->m_len < (int)sizeof(struct sadb_msg) &&
	    (m = m_pullup(m, (int)sizeof(struct sadb_msg))) == nullptr) {
		pfkeystat.in_nomem++;
		return ENOBUFS;
	}
	pfkeystat.in_msgtype[key_hdr(m)->sadb_msg_type]++;

	raw_init();
	mtx_lock(&rawcb_mtx);
	struct rawcb *rp;
	LIST_FOREACH(rp, &rawcb_list, list) {
		if (rp->rcb_family != PF_KEY)
			continue;
		if (rp->rcb_protocol != 0 && rp->rcb_protocol != PF_KEY_V2)
			continue;
		struct pfkey_pcb *kp = reinterpret_cast<struct pfkey_pcb *>(rp);
		// A promiscuous listener gets the wrapped copy in addition to any plain one, and a failed
		// copy here is passed over without an error.
		if (kp->kp_promisc) {
			struct mbuf *n = m_copym(m, 0, M_COPYALL, M_NOWAIT);
			if (n != nullptr)
				key_sendup0(rp, n, 1);
		}
		// The requesting socket is served last, with the original m, so that its outcome becomes
		// the return value; copying to it here would deliver the message twice.
		if (so != nullptr && sotorawcb(so) == rp)
			continue;
		bool deliver = target == KEY_SENDUP_ALL || (target == KEY_SENDUP_REGISTERED && kp->kp_registered);
		pfkeystat.in_msgtarget[target]++;
		if (!deliver)
			continue;
		struct mbuf *n = m_copym(m, 0, M_COPYALL, M_NOWAIT);
		// Ends the walk: sockets further down the list, and so itself, get nothing, while those
		// already served keep their copies.
		if (n == nullptr) {
			mtx_unlock(&rawcb_mtx);
			m_freem(m);
			pfkeystat.in_nomem++;
			return ENOBUFS;
		}
		key_sendup0(rp, n, 0);
	}
	int error = 0;
	if (so != nullptr)
		error = key_sendup0(sotorawcb(so), m, 0);
	else
		m_freem(m);
	mtx_unlock(&rawcb_mtx);
	return error;
}

int key_output(struct mbuf *m, struct socket *so)
{
	int error = 0;
	pfkeystat.out_total++;
	pfkeystat.out_bytes += (uint64_t)m->m_pkthdr.len;
	int len = m->m_pkthdr.len;
	if (len < (int)sizeof(struct sadb_msg)) {
		pfkeystat.out_tooshort++;
		error = EINVAL;
		goto end;
	}
	if (m->m_len < (int)sizeof(struct sadb_msg) &&
	    (m = m_pullup(m, (int)sizeof(struct sadb_msg))) == nullptr) {
		// m_pullup has already freed the chain, so this path must not go through end, which would
		// free it again.
		pfkeystat.out_nomem++;
		return ENOBUFS;
	}
	{
		struct sadb_msg *msg = key_hdr(m);
		pfkeystat.out_msgtype[msg->sadb_msg_type]++;
		// The header counts 64-bit units, so a 120-byte packet must say 15; any other value is
		// refused.
		if ((int)msg->sadb_msg_len * (int)PFKEY_UNIT != len) {
			pfkeystat.out_invlen++;
			error = EINVAL;
			goto end;
		}
		if (msg->keytype == KEY_CLASS_PFKEY)
			return key_parse(m, so);
		if (msg->keytype != KEY_CLASS_KEYCHAIN) {
			error = EINVAL;
			goto end;
		}
	}
	{
		// A key-chain request is handled in one flat buffer and
		// answered on the emptied packet.
		uint8_t *buf = (uint8_t *)malloc((size_t)len, M_SECA, M_NOWAIT);
		if (buf == nullptr) {
			error = ENOBUFS;
			goto end;
		}
		m_copydata(m, 0, len, buf);
		// Trimming every byte leaves an empty packet that still has its packet header, ready for
		// m_append to fill with the reply.
		m_adj(m, len);
		struct sadb_msg *req = reinterpret_cast<struct sadb_msg *>(buf);
		// keychain_parse works with the length in bytes, so the field is changed from units here
		// and back again after the call.
		req->sadb_msg_len = (uint16_t)len;
		int result = keychain_parse(&buf);
		req = reinterpret_cast<struct sadb_msg *>(buf);
		int rlen = req->sadb_msg_len;
		req->sadb_msg_errno = (uint8_t)result;
		req->sadb_msg_len = (uint16_t)(rlen / PFKEY_UNIT);
		if (m_append(m, rlen, buf) == 0) {
			// Key-chain data is wiped before the memory is released; explicit_bzero is a clear
			// that the optimiser may not drop.
			explicit_bzero(buf, (size_t)rlen);
			free(buf, M_SECA);
			error = ENOBUFS;
			goto end;
		}
		explicit_bzero(buf, (size_t)rlen);
		free(buf, M_SECA);
		// A reply that cannot be queued is not a success.
		int sent = key_sendup_mbuf(so, m, KEY_SENDUP_ONE);
		// The requester sees a handler failure twice, in sadb_msg_errno of the queued reply and as
		// the result of its write; that error outranks a queueing one.
		return result != 0 ? result : sent;
	}
end:
	m_freem(m);
	return error;
}

namespace {

int key_attach(struct socket *so, int proto, struct thread *td)
{
	struct pfkey_pcb *kp = (struct pfkey_pcb *)malloc(sizeof(*kp), M_PCB, M_WAITOK | M_ZERO);
	if (kp == nullptr)
		return ENOBUFS;
	// Set before the raw attach, which works on the block so_pcb points to; the failure path
	// clears it again so that key_detach finds nothing.
	so->so_pcb = kp;
	int error = raw_usrreqs.pru_attach(so, proto, td);
	if (error != 0) {
		free(kp, M_PCB);
		so->so_pcb = nullptr;
		printf("key_usrreq: key_usrreq results %d\n", error);
		return error;
	}
	kp->kp_promisc = 0;
	kp->kp_registered = 0;
	kp->kp_raw.rcb_laddr = const_cast<struct sockaddr *>(&key_src);
	kp->kp_raw.rcb_faddr = const_cast<struct sockaddr *>(&key_dst);
	soisconnected(so);
	so->so_options |= SO_USELOOPBACK;
	return 0;
}

void key_detach(struct socket *so)
{
	if (sotorawcb(so) == nullptr)
		return;
	key_freereg(so);
	raw_usrreqs.pru_detach(so);
}

void key_abort(struct socket *so) { raw_usrreqs.pru_abort(so); }
int key_bind(struct socket *so, struct sockaddr *nam, struct thread *td) { return raw_usrreqs.pru_bind(so, nam, td); }
int key_connect(struct socket *so, struct sockaddr *nam, struct thread *td)
{
	return raw_usrreqs.pru_connect(so, nam, td);
}
int key_disconnect(struct socket *so) { return raw_usrreqs.pru_disconnect(so); }
int key_peeraddr(struct socket *so, struct sockaddr **nam) { return raw_usrreqs.pru_peeraddr(so, nam); }
int key_send(struct socket *so, int flags, struct mbuf *m, struct sockaddr *nam, struct mbuf *control,
    struct thread *td)
{
	return raw_usrreqs.pru_send(so, flags, m, nam, control, td);
}
int key_shutdown(struct socket *so) { return raw_usrreqs.pru_shutdown(so); }
int key_sockaddr(struct socket *so, struct sockaddr **nam) { return raw_usrreqs.pru_sockaddr(so, nam); }
void key_close(struct socket *so) { raw_usrreqs.pru_close(so); }

struct pr_usrreqs key_usrreqs = {
	.pru_leading = {},
	.pru_abort = key_abort,
	.pru_accept = nullptr,
	.pru_attach = key_attach,
	.pru_bind = key_bind,
	.pru_connect = key_connect,
	.pru_connect2 = nullptr,
	.pru_control = nullptr,
	.pru_detach = key_detach,
	.pru_disconnect = key_disconnect,
	.pru_listen = nullptr,
	.pru_peeraddr = key_peeraddr,
	.pru_rcvd = nullptr,
	.pru_rcvoob = nullptr,
	.pru_send = key_send,
	.pru_sense = nullptr,
	.pru_shutdown = key_shutdown,
	.pru_sockaddr = key_sockaddr,
	.pru_sosend = nullptr,
	.pru_soreceive = nullptr,
	.pru_sopoll = nullptr,
	.pru_sosetlabel = nullptr,
	.pru_close = key_close,
};

} // namespace

extern struct domain keydomain;

// PR_ATOMIC keeps each write one message, and PR_ADDR puts a source address before each received
// one, which is why key_sendup0 appends key_src.
static struct protosw keysw[] = {
	{ SOCK_RAW, &keydomain, PF_KEY_V2, PR_ATOMIC | PR_ADDR, nullptr, key_output, raw_ctlinput, nullptr, nullptr,
	    raw_init, nullptr, nullptr, nullptr, &key_usrreqs },
};

struct domain keydomain = { PF_KEY, "key", key_init, nullptr, nullptr, nullptr, keysw, &keysw[nitems(keysw)],
	nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr };

DOMAIN_SET(key);
