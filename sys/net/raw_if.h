#ifndef _NET_RAW_IF_H_
#define _NET_RAW_IF_H_

// The raw interface domain (family 41): layer-2 control daemons read the
// control frames the layer-2 code picks out of the traffic, with records
// saying where each came in, and send their own out of a chosen interface.
#include "sys/sys/queue.h"
#include "sys/sys/socket.h"
#include "sys/sys/types.h"

struct mbuf;
struct socket;
struct sockopt;
struct ifl_t;

inline constexpr int RAWIF_NPROTO = 36;         // protocols 0..35

// raw_if_pcb options.
inline constexpr uint32_t RAWIF_O_VLAN_TAG = 0x1;
inline constexpr uint32_t RAWIF_O_DEVTYPE = 0x2;
inline constexpr uint32_t RAWIF_O_TAG97 = 0x4;
inline constexpr uint32_t RAWIF_O_MUTE = 0x8;
inline constexpr uint32_t RAWIF_O_DEVFLAG = 0x10;

struct raw_if_pcb {
	LIST_ENTRY(raw_if_pcb) link;    // (G) on rawifcb_list, newest first
	struct socket *socket;          // (c)
	uint32_t options;               // RAWIF_O_*
	uint8_t protocol;               // (c)
	int32_t devtype;                // with RAWIF_O_DEVTYPE
};

// Counters, by index.
inline constexpr int RAWIF_ST_DELIVERED = 0;      // + protocol
inline constexpr int RAWIF_ST_RCV_DROP = 36;      // + protocol
inline constexpr int RAWIF_ST_PROTO0 = 72;
inline constexpr int RAWIF_ST_NO_CONTROL = 73;
inline constexpr int RAWIF_ST_FULL = 74;
inline constexpr int RAWIF_ST_NO_LISTENER = 75;
inline constexpr int RAWIF_ST_SENT = 76;          // + protocol
inline constexpr int RAWIF_ST_SEND_FAIL = 112;
inline constexpr int RAWIF_ST_UNKNOWN_IF = 113;
inline constexpr int RAWIF_NSTATS = 114;
struct raw_if_stats_t {
	uint32_t c[RAWIF_NSTATS];
};
extern struct raw_if_stats_t raw_if_stats;

// Packet tags the domain reads and writes (the kernel's cookie).
inline constexpr int PACKET_TAG_RAWIF_TAG32 = 32;
inline constexpr int PACKET_TAG_FLOOD = 41;
inline constexpr int PACKET_TAG_VLAN_TAG = 49;
inline constexpr int PACKET_TAG_NEXTHOP_IDX = 65;
inline constexpr int PACKET_TAG_BYPASS_STP = 66;
inline constexpr int PACKET_TAG_PATH_PROTECTION = 80;
inline constexpr int PACKET_TAG_CFM_NEEDS_HW_LOOP = 81;
inline constexpr int PACKET_TAG_RAWIF_TAG97 = 97;
inline constexpr int PACKET_TAG_RAWIF_RECV_IFD = 107;

// What other subsystems do for a frame sent here; no-op defaults.
struct raw_if_ops {
	// Writes a logical-tunnel unit's layer-2 header into the frame.
	void (*lt_ifl_l2hdr_compute)(struct ifl_t *ifl, struct mbuf *m);
	// Counts a locally sent frame in its aggregate's statistics.
	void (*ae_incr_local_output_stats)(struct ifl_t *ifl, uint32_t bytes);
};
extern struct raw_if_ops raw_if_hooks;

void raw_if_init(void);
// A control frame out of its unit's device, counted in its aggregate's
// local output when asked.
int raw_if_output_frame(struct ifl_t *ifl, struct mbuf *m, bool ae_stats);
// The layer-2 code's delivery of a received control frame (rcvidx set);
// the frame belongs to the domain afterwards.
void raw_if_input(struct mbuf *m, int proto);
// Whether a socket of the protocol is open (a daemon listens).
bool raw_if_has_listener(int proto);
int raw_if_ctloutput(struct socket *so, struct sockopt *sopt);
void raw_if_savecontrol(struct raw_if_pcb *pcb, struct mbuf **out, struct mbuf *m);

extern struct pr_usrreqs raw_if_usrreqs;

#endif
