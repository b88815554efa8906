#ifndef _TESTS_SYS_NETRTSOCK_KT_RTSOCK_H_
#define _TESTS_SYS_NETRTSOCK_KT_RTSOCK_H_

// Routing sockets for kernel tests: sockets made as a daemon makes them,
// plain requests built byte by byte, and a look at what a socket received.
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/msgbuf.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/if/rtsock_ifsm_wire.h"
#include "sys/proc.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

// A routing socket of the current thread's credential (panics on failure).
static inline struct socket *kt_rts_socket(int proto = 0)
{
	struct socket *so;
	int error = socreate(PF_ROUTE, &so, SOCK_SEQPACKET, proto, curthread->td_ucred, curthread);
	if (error != 0)
		panic("kt_rts_socket: %d", error);
	return so;
}

// A packet-header buffer chain holding the len bytes at b.
static inline struct mbuf *kt_rts_mbuf(const uint8_t *b, uint32_t len)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = 0;
	m->m_pkthdr.len = 0;
	if (!m_append(m, (int)len, b))
		panic("kt_rts_mbuf: append");
	return m;
}

// A plain request of len bytes (at least the header) whose length field
// says hdrlen (0: len); the payload counts up from byte 24.
static inline struct mbuf *kt_rts_msg(uint8_t type, uint8_t op, uint32_t len = 24, uint8_t flags = 0,
    int version = -1, uint32_t hdrlen = 0)
{
	static uint8_t buf[4096];
	if (len > sizeof(buf))
		panic("kt_rts_msg: %u", len);
	bzero(buf, len);
	le32enc(buf, 0xdeadbeef);
	buf[RTS_HDR_VERSION] = version < 0 ? rts_versions[type < RTS_N_TYPES ? type + 1 : 1] : (uint8_t)version;
	buf[RTS_HDR_TYPE] = type;
	buf[RTS_HDR_OP] = op;
	buf[RTS_HDR_FLAGS] = flags;
	le32enc(buf + RTS_HDR_LEN, hdrlen != 0 ? hdrlen : len);
	le32enc(buf + RTS_HDR_SENDER, 0x77);
	for (uint32_t i = RTS_HDRLEN; i < len; i++)
		buf[i] = (uint8_t)i;
	return kt_rts_mbuf(buf, len);
}

// Writes a whole message on the socket as the send call does.
static inline int kt_rts_send(struct socket *so, struct mbuf *m)
{
	return sosend(so, nullptr, nullptr, m, nullptr, 0, curthread);
}

// Takes the first record off the receive buffer into buf; its length, or
// -1 when there is none.
static inline int kt_rts_recv(struct socket *so, uint8_t *buf, int size)
{
	struct sockbuf *sb = &so->so_rcv;
	SOCKBUF_LOCK(sb);
	struct mbuf *m = sb->sb_mb;
	if (m == nullptr) {
		SOCKBUF_UNLOCK(sb);
		return -1;
	}
	int len = m_length(m, nullptr);
	m_copydata(m, 0, len < size ? len : size, buf);
	sbdroprecord_locked(sb);
	SOCKBUF_UNLOCK(sb);
	return len;
}

static inline int kt_rts_records(struct socket *so)
{
	int n = 0;
	for (struct mbuf *m = so->so_rcv.sb_mb; m != nullptr; m = m->m_nextpkt)
		n++;
	return n;
}

// The header of a plain request or reply: version, type, op, total length,
// sequence number and the header length.
static inline void kt_rts_plain_hdr(uint8_t *b, uint8_t type, uint8_t version, uint8_t op, uint32_t len,
    uint32_t hdrlen, uint32_t seq)
{
	b[RTS_HDR_VERSION] = version;
	b[RTS_HDR_TYPE] = type;
	b[RTS_HDR_OP] = op;
	le32enc(b + RTS_HDR_LEN, len);
	le32enc(b + RTS_HDR_SEQ, seq);
	le16enc(b + RTS_SM_HDRLEN_OFF, (uint16_t)hdrlen);
}

// Sets the socket's subscription bits through the socket option, as a
// daemon does (the topics' reporters are registered with the first one).
static inline int kt_rts_set_topics(struct socket *so, uint64_t topics)
{
	struct sockopt sopt = {};
	sopt.sopt_dir = SOPT_SET;
	sopt.sopt_level = AF_ROUTE;
	sopt.sopt_name = 1;   // the subscription bits
	sopt.sopt_val = &topics;
	sopt.sopt_valsize = sizeof(topics);
	return sosetopt(so, &sopt);
}

// Subscribes the socket to a topic as the options code does.
static inline void kt_rts_subscribe(struct socket *so, int topic)
{
	routecb_t *rtcb = sotortcb(so);
	rtcb_listen_t *rl = (rtcb_listen_t *)malloc(sizeof(*rl), M_PCB, M_WAITOK | M_ZERO);
	rl->rl_rtcb_p = rtcb;
	rl->rl_topicno = (uint8_t)topic;
	LIST_INSERT_HEAD(&rts_topics[topic], rl, rl_topic);
	LIST_INSERT_HEAD(&rtcb->rtcb_listen, rl, rl_rtcb);
	rtcb->rtcb_flags |= 1ull << topic;
}

// True when the message buffer got text containing `what` since seq.
static inline bool kt_rts_logged(u_int seq, const char *what)
{
	static char got[2048];
	int n = msgbuf_peekbytes(msgbufp, got, sizeof(got) - 1, &seq);
	got[n > 0 ? n : 0] = '\0';
	return strstr(got, what) != nullptr;
}

#endif
