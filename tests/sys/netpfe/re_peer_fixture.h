#ifndef _TESTS_SYS_NETPFE_RE_PEER_FIXTURE_H_
#define _TESTS_SYS_NETPFE_RE_PEER_FIXTURE_H_

// A backup routing engine as the master sees it: a connection of peer
// class RE and type 7 that identifies itself, asks for the state, decodes
// every routing-engine message (24-byte headers, encoded routing-socket
// bodies) into a summary, and acknowledges its own commit proposals when
// told to.
#include "schema/ddos.h"
#include "schema/ifd.h"
#include "schema/iff.h"
#include "schema/ifl.h"
#include "schema/mgrmsg.h"
#include "schema/pfe_peer_net.h"
#include "schema/rnhmsg.h"
#include "schema/rts_commit.h"
#include "schema/rtsmsg.h"
#include "sys/netpfe/mirror/re_mirror.h"
#include "sys/netpfe/mirror/re_re_msg.h"
#include "sys/netrtsock/cfg/rtsock_mgr.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "tests/sys/netpfe/pfe_fixture.h"

namespace ret {

using namespace pfet;

inline constexpr uint8_t CM_COMMIT = 0x08;   // the message names the resource proposal

// What one routing-engine message carried.
struct re_msg {
	uint16_t type, subtype;
	uint32_t total;
	uint32_t member_type;   // routing-socket member type; 0xffffffff: none
	uint8_t op;
	uint64_t ref;           // the word behind the common header
	uint32_t index;         // device index, unit index, next-hop index or the proposal's peer type
	uint32_t index2;        // the proposal's peer index, the next hop's kind as sent, a group's bits, or a DDoS state
	uint8_t cm_flags;
	uint32_t cm_seq;
	uint8_t body[100];      // the body's first bytes
};

// What the backup received: static, as the tests' kernel stacks are small
// (a test has one backup).
inline constexpr int BACKUP_GOT = 512;
inline re_msg backup_got[BACKUP_GOT];

struct backup {
	fe f;
	bool acks = true;        // acknowledges its own proposals
	bool compressed = true;
	static constexpr int N = BACKUP_GOT;
	re_msg *got = backup_got;
	int ngot = 0;
	uint32_t acks_sent = 0;

	uint32_t saved_space[2];

	// The backup's messages run to several kilobytes each: its connection
	// gets room for a full buffer of them.
	backup()
	{
		memset(backup_got, 0, sizeof(backup_got));
		f.type = PFE_PEER_TYPE_SLAVE_RE;
		saved_space[0] = ktproto_sendspace;
		saved_space[1] = ktproto_recvspace;
		ktproto_sendspace = ktproto_recvspace = 1 << 18;
	}
	~backup()
	{
		f.disconnect();
		ktproto_sendspace = saved_space[0];
		ktproto_recvspace = saved_space[1];
	}

	int send_info()
	{
		static uint8_t b[PFE_PEER_INFO_LEN];
		bzero(b, sizeof(b));
		be64enc(b, 5000);
		be32enc(b + 16, f.type);
		be32enc(b + 20, f.index);
		be32enc(b + 24, f.index);
		be32enc(b + 28, PFE_PEER_CLASS_RE);
		b[44] = compressed ? 1 : 0;
		modes_all(b + 56);
		return f.send_ctl(PFE_MSG_PEER_INFO, b, PFE_PEER_INFO_LEN);
	}

	// A type-20 message of the given subtype and body.
	int send_re(uint16_t subtype, const uint8_t *body, uint32_t len)
	{
		static uint8_t buf[512];
		return f.send_raw(buf, frame(buf, subtype, body, len, 1, 20));
	}

	int send_slave_ack(uint32_t cookie, uint32_t seq, uint32_t flags)
	{
		re_msg_slave_ack_rec r = {};
		r.cookie = cookie;
		r.flags = flags;
		r.seq = seq;
		r.cookie64 = cookie;
		uint8_t b[64];
		uint32_t n = idr_encode_re_msg_slave_ack_0(&r, b, sizeof(b));
		acks_sent++;
		return send_re(RE_MSG_SLAVE_ACK, b, n);
	}

	void summarise(re_msg &g, const uint8_t *body, uint32_t len)
	{
		g.member_type = 0xffffffff;
		struct mbuf *chain = nullptr;
		rts_msg_rec r = {};
		if (idr_decode_rts_msg_0(&r, body, len, rts_idl_alloc, &chain) > 0 && r.member.get() != nullptr) {
			auto *member = static_cast<uint8_t *>(r.member.get());
			auto *hdr = reinterpret_cast<rts_hdr_rec *>(member);
			g.member_type = r.rts_msg_type;
			g.op = hdr->op;
			memcpy(&g.ref, member + sizeof(rts_hdr_rec), sizeof(g.ref));
			switch (hdr->type) {
			case RTS_TYPE_IFD: g.index = reinterpret_cast<ifdev_msg_rec *>(member)->devidx; break;
			case RTS_TYPE_IFL: g.index = reinterpret_cast<ifl_msg_rec *>(member)->ifl_index.index; break;
			case RTS_TYPE_IFF: g.index = reinterpret_cast<iff_msg_rec *>(member)->ifl_index.index; break;
			case RTS_TYPE_RNH:
				g.index = reinterpret_cast<rnh_msg_rec *>(member)->nh_index.index;
				g.index2 = reinterpret_cast<rnh_msg_rec *>(member)->nh_type;
				break;
			case RTS_TYPE_MGR:
				g.index = reinterpret_cast<mgr_msg_rec *>(member)->nh.index;
				g.index2 = reinterpret_cast<mgr_msg_rec *>(member)->nbits;
				break;
			case RTS_TYPE_COMMIT: {
				auto *c = reinterpret_cast<rts_commit_msg_rec *>(member);
				g.index = c->peer_type;
				g.index2 = c->peer_index;
				g.cm_flags = c->cm_flags;
				g.cm_seq = c->cm_seq;
				break;
			}
			case RTS_TYPE_DDOS: {
				// A policer's or a protocol's states: its protocol and state.
				auto *d = reinterpret_cast<ddos_msg_rec *>(member);
				if (d->params.ptr.get() != nullptr && d->params.count != 0)
					g.index = d->params.ptr.get()->proto_id;
				// (The routing engine's record is the last.)
				if (d->pstates.ptr.get() != nullptr && d->pstates.count != 0) {
					g.index = d->pstates.ptr.get()->proto_id;
					g.index2 = d->pstates.ptr.get()[d->pstates.count - 1].state;
				}
				break;
			}
			default: break;
			}
		}
		m_freem(chain);
	}

	void poll()
	{
		for (;;) {
			if (f.so == nullptr)
				return;
			static uint8_t rec[1 << 17];
			int len = 0;
			int error = recv_record(f.so, rec, sizeof(rec), &len);
			if (error != 0) {
				if (error != EWOULDBLOCK)
					f.eof = true;
				return;
			}
			for (int off = 8; off + (int)RE_IPC_HDR_LEN <= len;) {
				re_msg &g = got[ngot < N ? ngot : N - 1];
				bzero(&g, sizeof(g));
				g.type = be16dec(rec + off);
				g.subtype = be16dec(rec + off + 2);
				uint16_t length = be16dec(rec + off + 4);
				g.total = be32dec(rec + off + 12);
				const uint8_t *body = rec + off + RE_IPC_HDR_LEN;
				uint32_t have = (uint32_t)(len - off - (int)RE_IPC_HDR_LEN);
				if (g.total <= have)
					summarise(g, body, g.total);
				memcpy(g.body, body, have < sizeof(g.body) ? have : sizeof(g.body));
				off += (int)re_wire_msg_len(length, be16dec(rec + off + 10), be32dec(rec + off + 20), g.total);
				if (ngot < N)
					ngot++;
				if (acks && g.type == 20 && g.subtype == RE_MSG_COMMIT_PROPOSAL && g.op != 3 &&
				    g.index == f.type && g.index2 == f.index)
					send_slave_ack((uint32_t)g.ref, g.cm_seq, (compressed ? 1u : 0u) | ((g.cm_flags & CM_COMMIT) ? 2u : 0u));
			}
		}
	}

	// Index of the first message matching at or after `from`, or -1.
	int find(uint16_t type, uint16_t subtype, int op, uint32_t index, int from = 0) const
	{
		for (int i = from; i < ngot; i++)
			if (got[i].type == type && got[i].subtype == subtype && (op < 0 || got[i].op == op) &&
			    (index == 0 || got[i].index == index))
				return i;
		return -1;
	}

	int wait(uint16_t type, uint16_t subtype, int op, uint32_t index, int ticks_max = 400, int from = 0)
	{
		for (int i = 0; i < ticks_max; i++) {
			poll();
			int k = find(type, subtype, op, index, from);
			if (k >= 0)
				return k;
			run(1);
		}
		poll();
		return find(type, subtype, op, index, from);
	}

	// Connects, identifies and resyncs; true when the master holds it Online.
	bool bring_up(uint32_t index)
	{
		pfet::no_ddos_records();
		f.index = index;
		if (f.connect((uint16_t)(2100 + index)) != 0 || send_info() != 0)
			return false;
		if (!wait_state(f.type, index, PFE_MGMT_OPENING))
			return false;
		if (f.send_resync() != 0)
			return false;
		return wait(IPC_MSG_TYPE_PEER_CTL, PFE_MSG_RESYNC_ACK, -1, 0) >= 0 && wait_state(f.type, index, PFE_MGMT_ONLINE);
	}
};

} // namespace ret

#endif
