#ifndef _TESTS_SYS_NETPFE_PFE_FIXTURE_H_
#define _TESTS_SYS_NETPFE_PFE_FIXTURE_H_

// Forwarding engines as the kernel sees them, over the test protocol
// family's sequenced packets: the listener is pointed at a test port, and
// each `fe` is a connection that identifies itself, asks for the state,
// records what the kernel sends and answers acknowledgement requests; a
// test ifstate type's records reach them through a slot that stands in for
// the interface download (one IF Management message per record).
// Header-only: the benchmark shares it.
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/systm.h"
#include "sys/sys/uio.h"
#include "tests/sys/kern/ktest_proto.h"
#include "tests/sys/netrtsock/rts_test_ifstype.h"

namespace pfet {

inline constexpr uint16_t LISTEN_PORT = 1020;
inline constexpr uint32_t FPC = 5;           // the board's forwarding-engine type

inline int fill_addr(struct sockaddr *sa, size_t) { ktproto_addr(sa, LISTEN_PORT); return 0; }
inline uint32_t peer_addr_of_port(uint16_t port) { return 0x10000u | port; }
inline uint32_t peer_addr(const struct sockaddr *sa) { return peer_addr_of_port(ktproto_port(sa)); }

// Lets the kernel's threads run for n ticks.
inline void run(int n) { pause("pfet", n); }

// Restarts the listener on the test family and waits until it listens.
inline bool listen(void)
{
	mtx_lock(&Giant);
	pfe_listen_params.family = AF_KTPROTO;
	pfe_listen_params.type = SOCK_SEQPACKET;
	pfe_listen_params.proto = KTPROTO_SEQPACKET;
	pfe_listen_params.fill_addr = fill_addr;
	pfe_listen_params.peer_addr = peer_addr;
	pfe_listen_params.neighbor_ok = nullptr;     // the test family has no neighbour table
	if_pfe_reset();
	mtx_unlock(&Giant);
	for (int i = 0; i < 100 && pfe_mgmt_bind == nullptr; i++)
		run(1);
	return pfe_mgmt_bind != nullptr;
}

// One record off a socket without waiting, cut to `size` bytes: 0 with
// its length, ENOENT at the end of the stream, or the receive's error.
inline int recv_record(struct socket *so, uint8_t *buf, uint32_t size, int *len)
{
	struct uio uio;
	bzero(&uio, sizeof(uio));
	uio.uio_resid = 1 << 20;
	uio.uio_td = curthread;
	uio.uio_segflg = UIO_SYSSPACE;
	uio.uio_rw = UIO_READ;
	struct mbuf *m = nullptr;
	int flags_io = MSG_DONTWAIT;
	int error = soreceive(so, nullptr, &uio, &m, nullptr, &flags_io);
	if (error != 0)
		return error;
	if (m == nullptr)
		return ENOENT;
	*len = m_length(m, nullptr);
	if (*len > (int)size)
		*len = (int)size;
	m_copydata(m, 0, *len, buf);
	m_freem(m);
	return 0;
}

// One received inner message.
struct msg {
	uint16_t type, subtype, length;
	uint8_t flags;
	uint8_t body[64];
	uint32_t w(int i) const { return be32dec(body + 4 * i); }
};

// Receive modes: everything of major types 3 and 10.
inline void modes_all(uint8_t *rcv)
{
	bzero(rcv, PFE_RCV_INFO_LEN);
	be64enc(rcv, ~0ull);
	for (uint32_t s = 0; s < PFE_RCV_NSUBTYPES; s++)
		rcv[12 + 10 * PFE_RCV_NSUBTYPES + s] = 4;
	for (uint32_t s = 0; s < PFE_RCV_IFM_NSUBTYPES; s++)
		rcv[12 + PFE_IPC_NTYPES * PFE_RCV_NSUBTYPES + s] = 4;
}

// A frame of one inner message (of type 10 unless said).
inline uint32_t frame(uint8_t *out, uint16_t subtype, const uint8_t *body, uint32_t len, int outer_type = 1,
    uint16_t type = IPC_MSG_TYPE_PEER_CTL, uint8_t status = 0)
{
	uint32_t padded = (len + 3) & ~3u;
	be16enc(out, (uint16_t)outer_type);
	be16enc(out + 2, 0);
	be16enc(out + 4, (uint16_t)(8 + padded));
	out[6] = out[7] = 0;
	be16enc(out + 8, type);
	be16enc(out + 10, subtype);
	be16enc(out + 12, (uint16_t)padded);
	out[14] = 0xA1;
	out[15] = status;
	bcopy(body, out + 16, len);
	bzero(out + 16 + len, padded - len);
	return 16 + padded;
}

struct fe {
	struct socket *so = nullptr;
	uint32_t type = FPC, index = 0, record_acks = 1, reconnect_seq = 0, flags = 0;
	uint8_t pic = 0;                    // the connection serves the card at its index
	bool acks = true;                   // answers acknowledgement requests
	msg got[256];
	int ngot = 0, dropped = 0;
	uint32_t last_seq = 0, last_cookie = 0;
	bool eof = false;

	~fe() { disconnect(); }

	int connect(uint16_t port)
	{
		int error = ktproto_socket(SOCK_SEQPACKET, &so);
		if (error != 0)
			return error;
		struct sockaddr sa;
		ktproto_addr(&sa, port);
		if ((error = sobind(so, &sa, curthread)) != 0)
			return error;
		ktproto_addr(&sa, LISTEN_PORT);
		return soconnect(so, &sa, curthread);
	}

	void disconnect()
	{
		if (so != nullptr)
			soclose(so);
		so = nullptr;
	}

	int send_raw(const uint8_t *bytes, uint32_t len)
	{
		struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
		m->m_len = 0;
		m->m_pkthdr.len = 0;
		if (m_append(m, (int)len, bytes) == 0) {
			m_freem(m);
			return ENOBUFS;
		}
		return sosend(so, nullptr, nullptr, m, nullptr, 0, curthread);
	}

	int send_ctl(uint16_t subtype, const uint8_t *body, uint32_t len)
	{
		static uint8_t buf[8 + 8 + PFE_PEER_INFO_LEN + 64];
		return send_raw(buf, frame(buf, subtype, body, len));
	}

	// The peer information; `size_delta` makes it the wrong size.
	int send_info(int size_delta = 0)
	{
		static uint8_t b[PFE_PEER_INFO_LEN + 64];
		bzero(b, sizeof(b));
		be64enc(b, 5000);
		be32enc(b + 16, type);
		be32enc(b + 20, index);
		be32enc(b + 24, index);
		be32enc(b + 28, PFE_PEER_CLASS_PFE);
		be32enc(b + 32, record_acks);
		be32enc(b + 36, reconnect_seq);
		b[45] = pic;
		be32enc(b + 52, flags);
		modes_all(b + 56);
		return send_ctl(PFE_MSG_PEER_INFO, b, (uint32_t)((int)PFE_PEER_INFO_LEN + size_delta));
	}

	int send_resync()
	{
		uint8_t b[8];
		be32enc(b, type);
		be32enc(b + 4, index);
		return send_ctl(PFE_MSG_RESYNC_CMD, b, sizeof(b));
	}

	int send_ack(uint32_t cookie, uint32_t seq)
	{
		uint8_t b[PFE_MSG_PEER_ACK_LEN];
		bzero(b, sizeof(b));
		be32enc(b, cookie);
		be32enc(b + 8, seq);
		be32enc(b + 20, cookie);
		return send_ctl(PFE_MSG_PEER_ACK, b, sizeof(b));
	}

	// Takes whatever records are queued; answers acknowledgement requests.
	void poll()
	{
		for (;;) {
			if (so == nullptr)
				return;
			static uint8_t rec[1 << 16];
			int len = 0;
			int error = recv_record(so, rec, sizeof(rec), &len);
			if (error == ENOENT)
				eof = true;
			if (error != 0) {
				if (error != EWOULDBLOCK)
					eof = true;
				return;
			}
			int off = 8;
			while (off + 8 <= len) {
				msg &g = got[ngot < 256 ? ngot : 255];
				g.type = be16dec(rec + off);
				g.subtype = be16dec(rec + off + 2);
				g.length = be16dec(rec + off + 4);
				g.flags = rec[off + 6];
				bzero(g.body, sizeof(g.body));
				bcopy(rec + off + 8, g.body, g.length < sizeof(g.body) ? g.length : sizeof(g.body));
				off += 8 + g.length;
				if (ngot < 256)
					ngot++;
				else
					dropped++;
				if (g.type == IPC_MSG_TYPE_PEER_CTL && g.subtype == PFE_MSG_PEER_ACK) {
					last_cookie = g.w(0);
					last_seq = g.w(2);
					if (acks)
						send_ack(last_cookie, last_seq);
				}
			}
		}
	}

	// Index of the first message of (type, subtype) at or after `from`, or -1.
	int find(uint16_t t, uint16_t s, int from = 0) const
	{
		for (int i = from; i < ngot; i++)
			if (got[i].type == t && got[i].subtype == s)
				return i;
		return -1;
	}

	// Runs the kernel until such a message arrived (or `ticks` passed).
	int wait_for(uint16_t t, uint16_t s, int ticks_max = 200, int from = 0)
	{
		for (int i = 0; i < ticks_max; i++) {
			poll();
			int k = find(t, s, from);
			if (k >= 0)
				return k;
			run(1);
		}
		poll();
		return find(t, s, from);
	}

	// Runs the kernel until the test slot's message of object `id` arrived;
	// its index, or -1.
	int wait_id(uint32_t id, int ticks_max = 100)
	{
		for (int i = 0; i < ticks_max; i++) {
			poll();
			for (int k = 0; k < ngot; k++)
				if (got[k].type == 3 && got[k].w(1) == id)
					return k;
			run(1);
		}
		return -1;
	}

	bool wait_eof(int ticks_max = 200)
	{
		for (int i = 0; i < ticks_max && !eof; i++) {
			poll();
			if (!eof)
				run(1);
		}
		return eof;
	}
};

// The kernel's record of a peer, read under Giant.
inline struct pfe_peer_t *peer_of(uint32_t type, uint32_t index)
{
	mtx_lock(&Giant);
	struct pfe_peer_t *p = pfe_listener_find_by_type(type, index, 0);
	mtx_unlock(&Giant);
	return p;
}

inline uint32_t state_of(uint32_t type, uint32_t index)
{
	struct pfe_peer_t *p = peer_of(type, index);
	return p != nullptr ? p->pfe_mgmt_state : PFE_MGMT_INVALID;
}

inline bool wait_state(uint32_t type, uint32_t index, uint32_t state, int ticks_max = 200)
{
	for (int i = 0; i < ticks_max && state_of(type, index) != state; i++)
		run(1);
	return state_of(type, index) == state;
}

constexpr uint16_t IFM_TEST_SUBTYPE = 200;

// Stands in for the interface download's slot: one IF Management message
// per record carrying the object's id.
inline int test_slot(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *, void *object)
{
	auto *ifs = static_cast<struct rts_ifstate *>(object);
	auto *o = reinterpret_cast<rtst::obj *>(ifs->rts_ifs_ptr.get());
	if (!peer_need_send(peer, 3, IFM_TEST_SUBTYPE, 255, 0, 0))
		return 1;
	uint8_t *b = static_cast<uint8_t *>(peer_build_ipc(peer, 3, IFM_TEST_SUBTYPE, 8));
	if (b == nullptr)
		return 0;
	be32enc(b, (uint32_t)op);
	be32enc(b + 4, op == 3 || o == nullptr ? 0 : o->id);
	return peer_send(peer, b) == 0;
}

inline void setup_records(int n, uint32_t first_id = 1)
{
	mtx_lock(&Giant);
	rtst::register_types();
	pfe_peer_update_vector[rtst::T_PARENT] = test_slot;
	// Only the test records reach the engines: the kernel's own devices
	// and units would add messages of their own.
	for (uint32_t t = 0; t <= 3; t++)
		pfe_peer_update_vector[t] = nullptr;
	for (int i = 0; i < n; i++)
		rtst::add(rtst::make(rtst::T_PARENT, first_id + (uint32_t)i));
	mtx_unlock(&Giant);
}

inline void add_record(uint32_t id)
{
	mtx_lock(&Giant);
	rtst::add(rtst::make(rtst::T_PARENT, id));
	mtx_unlock(&Giant);
}

// The DDoS records (type 51, one of every protocol's state) would fill an
// engine that reads only when its test waits; no test engine takes them.
inline void no_ddos_records(void) { pfe_peer_update_vector[51] = nullptr; }

// Connects, identifies and resyncs; true when the peer came Online.
inline bool bring_up(fe &f, uint32_t index)
{
	no_ddos_records();
	f.index = index;
	if (f.connect((uint16_t)(2000 + index)) != 0 || f.send_info() != 0)
		return false;
	if (!wait_state(FPC, index, PFE_MGMT_OPENING))
		return false;
	if (f.send_resync() != 0)
		return false;
	return f.wait_for(IPC_MSG_TYPE_PEER_CTL, PFE_MSG_RESYNC_ACK) >= 0 && wait_state(FPC, index, PFE_MGMT_ONLINE);
}

// g connects as the peer at index coming back with sequence seq: the
// status of the kernel's resync acknowledgement, or -1 when none came.
inline int reconnect(fe &g, uint32_t index, uint32_t seq)
{
	g.index = index;
	g.reconnect_seq = seq;
	if (g.connect((uint16_t)(2100 + index)) != 0 || g.send_info() != 0)
		return -1;
	int ack = g.wait_for(IPC_MSG_TYPE_PEER_CTL, PFE_MSG_RESYNC_ACK);
	return ack >= 0 ? g.got[ack].body[8] : -1;
}

// Brought up, its first acknowledgement taken: the kernel's record of the
// peer, whose commit point is then f.last_seq; null when it did not come.
inline struct pfe_peer_t *bring_up_acked(fe &f, uint32_t index)
{
	if (!bring_up(f, index) || f.wait_for(IPC_MSG_TYPE_PEER_CTL, PFE_MSG_PEER_ACK, 300) < 0)
		return nullptr;
	struct pfe_peer_t *p = peer_of(FPC, index);
	for (int i = 0; i < 100 && p != nullptr && p->pfe_acks == 0; i++) {
		f.poll();
		run(1);
	}
	return p != nullptr && p->pfe_acks != 0 ? p : nullptr;
}

} // namespace pfet

#endif
