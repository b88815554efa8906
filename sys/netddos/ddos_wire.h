#ifndef _NETDDOS_DDOS_WIRE_H_
#define _NETDDOS_DDOS_WIRE_H_

// What DDoS protection sends the engines, big-endian on the wire. Only the
// layouts: the builders fill them field by field. World-neutral: fesim
// decodes what it is sent with them.
#include <cstdint>

inline constexpr uint16_t DDOS_CTL_MSG_TYPE = 10;      // peer control
inline constexpr uint16_t DDOS_CTL_MSG_SUBTYPE = 50;
inline constexpr uint32_t DDOS_PFE_PEER_TYPE = 17;
inline constexpr uint16_t DDOS_CTL_SWITCH = 0;         // kinds of control message
inline constexpr uint16_t DDOS_CTL_POLICER = 1;
inline constexpr uint32_t DDOS_SWITCH_ON = 0x80000000;
inline constexpr uint32_t DDOS_SWITCH_RE = 0x1, DDOS_SWITCH_PFE = 0x2;
inline constexpr uint32_t DDOS_CHG_RATE = 0x10, DDOS_CHG_BURST = 0x20, DDOS_CHG_FLAGS = 0x80;

struct ddos_ctl_hdr {
	uint8_t kind[2];
	uint8_t zero0[2];
	uint8_t length[4];
	uint8_t zero1[4];
} __attribute__((packed));
static_assert(sizeof(struct ddos_ctl_hdr) == 12, "the control header is 12 bytes");

struct ddos_ctl_switch {
	uint8_t word[4];
} __attribute__((packed));
static_assert(sizeof(struct ddos_ctl_switch) == 4, "a switch is 4 bytes");

struct ddos_ctl_policer {
	uint8_t proto_id[2];
	uint8_t priority;
	uint8_t zero0;
	uint8_t change[4];
	uint8_t rate[4];
	uint8_t burst[4];
	uint8_t flags[4];
	uint8_t zero1[4];
} __attribute__((packed));
static_assert(sizeof(struct ddos_ctl_policer) == 24, "policer parameters are 24 bytes");

// The engines' statistics and violation messages (type 44, subtypes 5, 6
// and 7): a head, then count records.
inline constexpr uint16_t DDOS_PFE_MSG_TYPE = 44;
inline constexpr uint16_t DDOS_PFE_VIOLATION_SET = 5, DDOS_PFE_VIOLATION_CLEAR = 6, DDOS_PFE_GET_STATS = 7,
			  DDOS_PFE_CLEAR_STATS = 8;

// What the kernel sends the engines of type 44: the global control
// (subtype 1) and one FPC's policer parameters (subtype 10).
inline constexpr uint16_t DDOS_PFE_GLOBAL_CONFIG = 1, DDOS_PFE_POLICER_CONFIG = 10;
inline constexpr uint8_t DDOS_PFE_ACT_ADD = 0, DDOS_PFE_ACT_DELETE = 1, DDOS_PFE_ACT_CHANGE = 2;

struct ddos_glbctrl_body {
	uint8_t action;
	uint8_t zero[3];
	uint8_t flags[4];
	uint8_t state[4];
	uint8_t value0[2];
	uint8_t value1[2];
} __attribute__((packed));
static_assert(sizeof(struct ddos_glbctrl_body) == 16, "the global control body is 16 bytes");

struct ddos_policer_body {
	uint8_t proto_id[2];
	uint8_t zero0[2];
	uint8_t flags[4];
	uint8_t rate[4];
	uint8_t burst[4];
	uint8_t recover[4];
	uint8_t priority;
	uint8_t action;
	uint8_t scale[4][2];
	uint8_t fd_mode[8];
	uint8_t zero1[2];
	uint8_t fd_value[6][4];
} __attribute__((packed));
static_assert(sizeof(struct ddos_policer_body) == 64, "the policer parameter body is 64 bytes");

// The statistics request and clear bodies: request id, protocol id, flags
// (or what to clear), scope, a zero word.
inline constexpr uint32_t DDOS_STATS_REQ_LEN = 12;

struct ddos_stats_head {
	uint8_t count[2];
	uint8_t no_request;            // 1: completes no statistics request
	uint8_t uniquifier;            // bit 0
	uint8_t request_id[2];
	uint8_t unused[2];
} __attribute__((packed));
static_assert(sizeof(struct ddos_stats_head) == 8, "the statistics head is 8 bytes");

struct ddos_stats_record {
	uint8_t instance[4];
	uint8_t seq[4];
	uint8_t proto_id[2];
	uint8_t unused[6];
	uint8_t received[8];
	uint8_t dropped[8];
	uint8_t dropped_own[8];
	uint8_t dropped_other[8];
	uint8_t fifth[8];
	uint8_t rate[4];
	uint8_t rate_max[4];
	uint8_t viol_start[4];
	uint8_t viol_last[4];
	uint8_t viol_count[4];
	uint8_t state[4];
} __attribute__((packed));
static_assert(sizeof(struct ddos_stats_record) == 80, "a statistics record is 80 bytes");

// Catalogue ids an engine classifies host-bound frames into (group << 8 |
// position); the catalogue's rows of these protocols are built from them.
inline constexpr uint16_t DDOS_ID_DHCPV4_UNCLASS = 0x0601, DDOS_ID_DHCPV4_DISCOVER = 0x0602,
			  DDOS_ID_DHCPV4_INFORM = 0x0609, DDOS_ID_DHCPV4_FORCERENEW = 0x060b,
			  DDOS_ID_DHCPV4_LEASEACTIVE = 0x060f, DDOS_ID_DHCPV4_NO_MSGTYPE = 0x0611;
inline constexpr uint16_t DDOS_ID_ICMP = 0x0900, DDOS_ID_IGMP = 0x0a00, DDOS_ID_OSPF = 0x0b00;
inline constexpr uint16_t DDOS_ID_BGP = 0x1400, DDOS_ID_TELNET = 0x1600, DDOS_ID_FTP = 0x1700, DDOS_ID_SSH = 0x1800,
			  DDOS_ID_SNMP = 0x1900;
inline constexpr uint16_t DDOS_ID_LACP = 0x2c00, DDOS_ID_STP = 0x2d00, DDOS_ID_LLDP = 0x3100, DDOS_ID_ARP = 0x3400;
inline constexpr uint16_t DDOS_ID_TCP_INITIAL = 0x4802, DDOS_ID_TCP_ESTABLISHED = 0x4803;
inline constexpr uint16_t DDOS_ID_UNCLS_OTHER = 0x5801, DDOS_ID_UNCLS_CONTROL_V4 = 0x5804,
			  DDOS_ID_UNCLS_CONTROL_V6 = 0x5805;

#endif
