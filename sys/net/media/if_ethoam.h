#ifndef _NET_IF_ETHOAM_H_
#define _NET_IF_ETHOAM_H_

// Ethernet OAM plumbing between the ports and the OAM daemons: two input
// queues, one for 802.3ah link-fault management and ESMC frames (raw
// interface protocol 8), one for 802.1ag connectivity-fault management
// frames (protocol 9, each behind a 12-byte receive header), drained by
// their software interrupts a bounded number at a time; and the output
// procedures of the two protocols.
//
// Locks: each queue has its own mutex; counters are bumped without locks.
#include "sys/net/media/if_ether_l2class.h"
#include "sys/sys/types.h"

struct mbuf;
struct socket;

inline constexpr uint16_t ETHERTYPE_SLOW = 0x8809;
inline constexpr uint8_t SLOW_SUBTYPE_OAM = 3;
inline constexpr uint8_t SLOW_SUBTYPE_ESMC = 10;
inline constexpr uint32_t ETHOAM_Q_BYTES = 65000;
inline constexpr uint32_t ETHOAM_Q_FRAMES = 500;

// The header every CFM frame carries to the daemon (host byte order).
inline constexpr uint8_t CFM_RCV_F_HW_FLOOD = 0x1;   // the frame carries packet tag 38
struct cfm_rcv_hdr {
	uint32_t ifl_index;
	uint32_t l2hdr_len;
	uint8_t flags;
	uint8_t pad[3];
};
static_assert(sizeof(struct cfm_rcv_hdr) == 12);

enum ethoam_stat_idx {
	eos_lfm_rcvd, eos_lfm_delivered, eos_lfm_dropped, eos_lfm_send_attempts, eos_lfm_sent, eos_lfm_send_errors,
	eos_cfm_rcvd, eos_cfm_delivered, eos_cfm_dropped, eos_cfm_send_attempts, eos_cfm_sent, eos_cfm_send_errors,
	eos_cfm_flood_marked, eos_cfm_flood_errors, ETHOAM_NSTATS
};
struct ethoamstat_t {
	uint32_t c[ETHOAM_NSTATS];
};
extern struct ethoamstat_t ethoamstat;
extern struct l2_ctlq ethoam_lfm_esmc_intrq, ethoam_cfm_intrq;
extern int ethoam_max_intr_pkts;
extern uint8_t ethoam_cfm_base_mac[6];

void ethoam_init(void);
// Prepends the receive header: 0, or ENOBUFS with the frame gone.
int ethoam_cfm_recv_input(struct mbuf **mp, uint32_t hdrlen, uint32_t ifl_index);
int etheroam_cfm_needs_flooding(const struct mbuf *m);
bool ethoam_cfm_input(struct mbuf *m, uint32_t hdrlen, uint32_t ifl_index);
void ethoam_lfm_esmc_softintr(struct mbuf *);
void ethoam_cfm_softintr(struct mbuf *);
int ethoam_lfm_proto_output(struct mbuf *m);
int ethoam_cfm_proto_output(struct mbuf *m);
// The raw-interface output slots of protocols 8 and 9.
int ethoam_lfm_pr_output(struct mbuf *m, struct socket *so);
int ethoam_cfm_pr_output(struct mbuf *m, struct socket *so);

// The platform's extension flags of a unit (bit 0: label-switched units
// send their CFM frames behind a 4-byte word); null: none.
extern uint32_t (*ethoam_ifl_platform_ext_flags)(const struct ifl_t *ifl);
inline constexpr uint8_t ETHOAM_LINKTYPE_LSI = 17;

#endif
