#ifndef _NETINET_IN_VNODE_PKT_REC_H_
#define _NETINET_IN_VNODE_PKT_REC_H_

// Packet records of virtual nodes: virtual nodes (tables with the
// virtual-node flag) may share a local IPv4 address; echo requests and UDP
// datagrams they send from a shared address are recorded, and an answer
// to a shared address is taken only when it answers a recorded packet,
// which it consumes. Records age out.
//
// Locks: "vnode pkt rec" guards both trees, the records and their
// callouts (which run under it); the counters are read without it.
#include "sys/sys/types.h"

struct ifa_t;
struct mbuf;
struct rtb;

inline constexpr int VN_REC_ICMP = 1, VN_REC_UDP = 2;
inline constexpr int VN_DIR_IN = 1, VN_DIR_OUT = 2;
inline constexpr int VN_OP_ADD = 1, VN_OP_DELETE = 3;
// The interface type of the devices whose addresses virtual nodes share.
inline constexpr uint8_t VN_SHARED_IFTYPE = 224;

struct vnode_pkt_rec_stats_t {
	uint64_t added;
	uint64_t deleted_by_match;
	uint64_t add_failed;
	uint64_t delete_failed;
	uint64_t match_no_record;
	uint64_t udp_expired;
	uint64_t icmp_expired;
	uint64_t out_other_proto;
	uint64_t in_other_proto;
	uint64_t out_icmp_not_eligible;
	uint64_t in_icmp_not_eligible;
	uint64_t out_udp_not_eligible;
	uint64_t in_udp_not_eligible;
	uint64_t in_icmp_err_unsupported;
	uint64_t out_unsupported;
	uint64_t spare;
	uint64_t in_not_accepted;
	uint64_t in_no_record;
	uint64_t in_no_record_ext_port;
	uint32_t in_use;
	uint32_t refused_at_limit;
	uint32_t recording;
};
extern struct vnode_pkt_rec_stats_t vnode_pkt_rec_stats;
extern int vnode_match_pkt_records;
extern unsigned vnode_icmp_timeout_sec, vnode_udp_timeout_sec, vnode_max_pkt_rec_timers;
extern uint32_t vnode_num_shared_local_addr;

void vn_initialize_pkt_rec(void);
void vn_un_initialize_pkt_rec(void);
void vn_in_ifa_listener(int op, struct rtb *rtb, struct ifa_t *ifa);
int vn_check_for_shared_addr(struct rtb *rtb, uint32_t addr_n);
// The output side: 0 or an errno (the caller drops the packet).
int vn_in_create_pkt_record(struct rtb *rtb, struct mbuf *m);
// The input side over the first len bytes of a received packet: 0
// accepts, an errno drops.
int vn_in_match_pkt_rec(struct rtb *rtb, void *rcv_ifl, uint32_t len, const uint8_t *ip);
struct vn_shared_laddr;
struct vn_pkt_rec;
struct vn_shared_laddr *vn_get_shared_laddr(struct rtb *rtb, uint32_t addr_n);
// Eligibility of a packet whose IP header and 8 transport bytes the
// caller has checked; dir is VN_DIR_IN or VN_DIR_OUT.
int vn_special_icmp(struct rtb *rtb, const uint8_t *ip, const uint8_t *icmp, int dir);
int vn_special_udp(struct rtb *rtb, const uint8_t *ip, const uint8_t *udp, int dir);
struct vn_pkt_rec *vn_get_icmp_pkt_rec(struct rtb *rtb, const uint8_t *ip, const uint8_t *icmp);
struct vn_pkt_rec *vn_get_udp_pkt_rec(struct rtb *rtb, const uint8_t *ip, const uint8_t *udp);
// Adds or (reverse: by its answer) deletes the record of a packet, under
// the records' mutex; icmp_len counts the bytes from the ICMP header on,
// so an error's quote is read only where it was received. An errno.
int vn_pkt_rec_op(struct rtb *rtb, int op, const uint8_t *ip, const uint8_t *icmp, uint32_t icmp_len,
    const uint8_t *udp, int type, bool reverse);
void vn_pkt_rec_timeout_handler(void *rec);
void vn_teardown_pkt_rec(struct vn_pkt_rec *rec);
// Records live now (tests).
uint32_t vn_pkt_rec_count(void);

#endif
