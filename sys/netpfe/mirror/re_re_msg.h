#ifndef _NETPFE_RE_RE_MSG_H_
#define _NETPFE_RE_RE_MSG_H_

// Messages to and from routing-engine peers (peer class RE): the subtypes
// of the replicated objects and of major type 20.
#include <cstdint>

struct mbuf;
struct pfe_peer_t;
struct rts_ifstate_ident;

inline constexpr uint16_t RE_MSG_IFD = 109, RE_MSG_IFL = 110, RE_MSG_IFF = 111, RE_MSG_IFA = 112;   // type 3
inline constexpr uint16_t RE_MSG_IFVP = 123, RE_MSG_IFDST = 124, RE_MSG_IFVC = 142;                 // type 3
inline constexpr uint16_t RE_MSG_NTBL = 19;                                                         // type 9
inline constexpr uint16_t RE_MSG_TYPE_MONITOR = 19, RE_MSG_MONITOR = 7;                               // plain monitoring
inline constexpr uint16_t RE_MSG_RTB = 14, RE_MSG_RT = 18;                                          // type 9
inline constexpr uint16_t RE_MSG_RNH = 32;                                                          // type 6
inline constexpr uint16_t RE_MSG_TYPE_DFW = 11, RE_MSG_DFW = 14;                                     // firewall filters
// The layer-2 objects, by major type.
inline constexpr uint16_t RE_MSG_TYPE_RT = 9, RE_MSG_VLAN_ADD = 15, RE_MSG_VLAN_CHANGE = 16, RE_MSG_VLAN_DELETE = 17,
			  RE_MSG_MESH_GROUP = 25;
inline constexpr uint16_t RE_MSG_TYPE_STP = 31, RE_MSG_STP = 1;
inline constexpr uint16_t RE_MSG_TYPE_ANALYZER = 35, RE_MSG_ANALYZER_ADD = 1, RE_MSG_ANALYZER_DELETE = 2,
			  RE_MSG_ANALYZER_CHANGE = 3;
inline constexpr uint16_t RE_MSG_TYPE_BD = 36, RE_MSG_BD = 1, RE_MSG_IFBD = 2;
inline constexpr uint16_t RE_MSG_TYPE_PIC = 26, RE_MSG_PIC_STATE = 1;
// The DDoS objects to the backup (type 44), one subtype per ifstate subtype.
inline constexpr uint16_t RE_MSG_TYPE_DDOS = 44, RE_MSG_DDOS_GLBCTRL = 2, RE_MSG_DDOS_GSTATES = 4,
			  RE_MSG_DDOS_POLICER = 11, RE_MSG_DDOS_PSTATES = 13;
// The class-of-service objects to the backup (type 15), as plain
// routing-socket messages whose bytes 24-31 carry the record's reference.
inline constexpr uint16_t RE_MSG_TYPE_COS = 15, RE_MSG_COS_FABRIC = 15, RE_MSG_COS_CLASS = 16, RE_MSG_COS_POLICY = 17, RE_MSG_COS_RED = 18, RE_MSG_COS_REWRT = 19,
			  RE_MSG_COS_POLICER = 20, RE_MSG_COS_SHAPER = 21, RE_MSG_COS_FRAGMAP_TABLE = 25,
			  RE_MSG_COS_FRAGMAP_IFLMAP = 26, RE_MSG_COS_GLOBAL = 23;
inline constexpr uint32_t RE_COS_REFERENCE = 24;
// The kernel SA database's SAs go the same way, as their type-41
// messages with the keys (the backup must protect the same traffic).
inline constexpr uint16_t RE_MSG_SADB = 41;
// Major type 20.
inline constexpr uint16_t RE_MSG_KSYNC = 8;   // type 20: the kernel-synchronisation state
inline constexpr uint16_t RE_MSG_COMMIT_PROPOSAL = 2, RE_MSG_SLAVE_ACK = 3, RE_MSG_MARKER = 14;
inline constexpr uint16_t RE_MSG_REPLICATION_INFO = 9, RE_MSG_NH_INDEX_REQUEST = 10, RE_MSG_NH_INDEX_REPLY = 11,
			  RE_MSG_RESOURCE = 13;
inline constexpr uint32_t RE_NH_INDEX_REPLY_COUNT = 25;   // indexes in a reply (100 bytes)

struct re_msg_stats {
	uint32_t slave_acks;   // acknowledgements taken
	uint32_t ignored;      // of the wrong form for the backup
	uint32_t refused;      // malformed, unexpected or from the wrong peer
	uint32_t stale;        // of a cycle already closed, or naming no proposal
	uint32_t replication_reports;   // replication errors peers reported
	uint32_t resources;    // resource messages decoded
};
extern struct re_msg_stats re_msg_stats;
extern uint32_t pfe_msg_update_stats;
extern int re_msg_force_tlv;

// The record is its VKS's backup routing engine.
int peer_is_slave(const struct pfe_peer_t *peer);
// Encodes the decoded routing-socket message (TLV inside an upgrade window
// or when forced, else IDR) as a peer message of type/subtype and sends
// it; the chain is released. 1 when it went out, else 0.
int peer_send_idl(struct pfe_peer_t *peer, struct mbuf *chain, uint16_t type, uint16_t subtype);
// Every message of a built list (linked through m_nextpkt) likewise; 1
// when all went out. The list is released.
int peer_send_idl_list(struct pfe_peer_t *peer, struct mbuf *list, uint16_t type, uint16_t subtype);
// The same, each message carrying the reference the backup echoes for
// the ifstate record it stands for.
struct rts_ifstate;
int peer_send_idl_ref(struct pfe_peer_t *peer, struct mbuf *list, struct rts_ifstate *ifs, uint16_t type,
    uint16_t subtype);
// A backup reports a replication error to the master, once per boot:
// reason 1 it panics, 2 it carries on (sent only from a request).
int re_msg_replication_info(int reason);
// Major type 20 from a routing-engine peer.
int re_msg_handler(const uint8_t *msg, int slot);

// Sent, in this order, to a routing-engine peer entering Resync outside an
// upgrade window: ENOMEM when no message can be built, else peer_send's.
inline constexpr uint16_t RE_MSG_RTS_VERSION = 4, RE_MSG_IPC_VERSION = 5, RE_MSG_PERSONALITY = 12;
int re_msg_rts_version_info(struct pfe_peer_t *peer);
int re_msg_ipc_version_info(struct pfe_peer_t *peer);
int re_msg_re_personality(struct pfe_peer_t *peer);

int ifd_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int ifl_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int iff_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int ifa_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int ifvp_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int ifvc_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int ntbl_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int monitor_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int rtb_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int rt_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int rnh_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int commit_proposal_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);
int marker_re_update(struct pfe_peer_t *peer, int op, struct rts_ifstate_ident *ident, void *object);

#endif
