// Interface-card peers: their TCP listeners, the messages they send, and
// the update vector of their class.
#pragma once

#include "sys/sys/types.h"
#include "sys/netpfe/pic/pic_wire.h"

struct socket;
struct sockaddr;
struct pfe_peer_t;
struct pfe_pending_conn;
struct pfe_listener_stats;

// The internal routing interfaces: a listener for each enabled one.
inline constexpr int PIC_IRI_COUNT = 2;
inline constexpr uint16_t PIC_IRI0_TABLE = 1;
inline constexpr uint16_t PIC_IRI1_TABLE = 36735;
inline constexpr uint16_t PIC_LISTEN_PORT = 6234;
inline constexpr uint16_t PIC_RELAY_PORT = 6235;
inline constexpr int PIC_PEER_SNDBUF = 131072;

struct if_pic_iri {
	uint16_t table_id;
	uint8_t enabled;
};
extern struct if_pic_iri if_pic_iris[PIC_IRI_COUNT];
extern struct pfe_listener_stats if_pfe_tcp_listener_stats;
extern uint16_t if_pic_num_rt_insts;
extern int pic_peer_listener_wchan;
// The platform has one engine master for both domains (off here).
extern int pic_single_pfe_master;
// The services driver's answer whether a unit's addresses go to cards
// (null: no services driver here, none go; the unit is null on a delete).
struct ifl_t;
extern bool (*pic_svcs_addr_ok)(const struct ifl_t *ifl);

void if_pic_iri_enable(uint16_t table_id, int on);
void if_pic_start_listeners(void *);
void if_pic_listen_iri_num(void *iri);
void if_pic_reset(void);
// Takes one completed connection off the listen socket: 0 with the
// connection and its address, EWOULDBLOCK when none is waiting,
// ECONNREFUSED when this engine is not master of the IRI's domain.
int pic_listener_connect(struct socket *head, struct socket **so, struct sockaddr **sa, uint16_t table_id);
void pfe_tcp_listener_open_timeout(struct pfe_pending_conn *entry);
void if_pic_enable_tcp_keepalive(struct socket *so);
int pfe_tcp_listener_expand(struct pfe_peer_t *peer);

// Message handlers of major types 21, 24 and 30 (header in host order).
inline constexpr uint16_t IPC_MSG_TYPE_ASP_CFG = 22;
inline constexpr uint16_t IPC_MSG_TYPE_L2TP = 24;
inline constexpr uint16_t IPC_MSG_TYPE_ASYNC_OPAQUE = 30;
inline constexpr uint16_t PIC_MSG_NOOP = 0;
inline constexpr uint16_t PIC_MSG_PEER_INFO = 1;
inline constexpr uint16_t PIC_MSG_RESYNC = 9;
inline constexpr uint16_t PIC_MSG_IPSEC_REPORT = 19;
inline constexpr uint16_t PIC_MSG_MAC_INFO = 20;
inline constexpr uint16_t L2TP_MSG_ASYNC = 5;
inline constexpr uint32_t L2TP_ASYNC_LONG_LEN = 1220;
int pic_msg_handler(const uint8_t *msg, int slot);
int l2tp_pic_msg_handler(const uint8_t *msg, int slot);
int async_opaque_msg_handler(const uint8_t *msg, int slot);

// Where the cards' reports go: the routing socket's report builders, when
// a layer installs them; without one a report is counted and dropped.
struct pic_report_hooks {
	void (*ipsec_report)(int from, const uint8_t *body, uint32_t len);
	int (*mac_info)(const uint8_t *msg);
	void (*l2tp_report)(int from, const uint8_t *payload, uint32_t len);
	void (*async_opaque_report)(int from, uint16_t subtype, const uint8_t *body, uint32_t len);
	int (*async_opaque_reply)(const uint8_t *msg, int slot);
};
extern struct pic_report_hooks pic_report_hooks;
struct pic_msg_counters {
	uint64_t noops, ipsec_reports, mac_infos, l2tp_reports, async_reports, async_replies, unreported, refused;
};
extern struct pic_msg_counters pic_msg_counters;

// The PIC commit message (major type 21, subtype 13).
int pic_msg_peer_ack(struct pfe_peer_t *peer, uint32_t handle, uint32_t high, uint32_t seq, uint32_t extra);
struct module;
int peer_pic_modevent(struct module *module, int event, void *arg);
void peer_update_pic_register(void);
