#ifndef _NET_IF_MFR_H_
#define _NET_IF_MFR_H_

// UNI/NNI multilink Frame Relay: the bundle device (an ifd of link type 39
// whose DLCIs are ordinary Frame Relay units) with its table of up to eight
// member links, and the member links themselves, whole devices whose unit 0
// is a bundle link running the link integrity protocol with the far end.
//
// Locks: Giant, like the rest of the interface model; the receive queue of
// the link integrity protocol has its own mutex.
#include "sys/sys/callout.h"
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;
struct iff_t;
struct mbuf;
struct rnh_t;

inline constexpr uint8_t IFD_LINK_MFR = 39;
inline constexpr uint8_t IFD_LINK_MLFR = 18;
inline constexpr uint8_t IFD_LINK_CHANNELISED = 38;
inline constexpr uint8_t IFD_TYPE_MFR_BUNDLE = 108;
inline constexpr uint8_t IFD_TYPE_MFR_BUNDLE2 = 244;

inline constexpr int MFR_MAX_LINKS = 8;
inline constexpr int MFR_ID_LEN = 50;           // bundle and link id texts
inline constexpr int MFR_NAME_LEN = 30;         // bundle name in the option
inline constexpr int MFR_OPTION_LEN = 95;

// Device flags of a bundle device and its member link devices (ifd_flags).
inline constexpr uint32_t MFR_F_HARDDOWN = 0x1, MFR_F_DISABLED = 0x2, MFR_F_ADMINDOWN = 0x4, MFR_F_LINKDOWN = 0x8;
inline constexpr uint32_t MFR_F_TXDISABLE = 0x400;     // member link: differential delay over red
inline constexpr uint16_t MFR_DEV_UP = 0x1;            // ifd_devflags
inline constexpr uint16_t MFR_DEV_LOOPBACK = 0x2000;   // ifd_devflags: the link looks looped back

// Operations of the bundle device's hooks.
inline constexpr int MFR_BUNDLE_DELETE = 2, MFR_BUNDLE_UP = 3, MFR_BUNDLE_DOWN = 4;
inline constexpr int MFR_LINK_ADD = 8, MFR_LINK_DELETE = 9, MFR_LINK_UP = 10, MFR_LINK_DOWN = 11;
inline constexpr int MFR_LINK_TX_ENABLE = 14, MFR_LINK_TX_DISABLE = 15;

// What the bundle device's forwarding driver installs; each may be null.
struct mfr_mb_hooks {
	void (*new_magic)(uint32_t magic);
	void (*bundle_state)(struct ifd_t *bundle, struct ifl_t *first);
	int (*bundle_op)(struct ifl_t *dlci, int op);
	int (*link_op)(struct ifl_t *dlci, int op, int link_id);
	void (*link_stats)(struct ifl_t *dlci, int link_id, int op);
};

// Slot state flags.
inline constexpr uint8_t MFR_SLOT_INSERVICE = 0x1, MFR_SLOT_ADDED = 0x2, MFR_SLOT_RED = 0x4;

struct mfr_mb_slot {
	uint32_t ifl_index;                // the bundle link's unit, 0 free
	uint16_t delay;                    // one-way, tenths of a ms
	uint16_t diff;
	uint8_t link_id;
	uint8_t active;
	uint8_t state;                     // MFR_SLOT_*
	uint8_t timing;                    // being timed below red
	uint32_t since;                    // seconds the timing began
	uint16_t countdown;
	uint16_t max_diff;
	uint16_t hello_tx, hello_rx, hack_tx, hack_rx;
	uint8_t red_events, yellow_events;
	uint8_t add_tx, add_rx, ack_tx, ack_rx, rej_tx, rej_rx, rem_tx, remack_tx, rem_rx, remack_rx;
};

// The bundle device's part (M_DEVBUF, zeroed).
struct mfr_mb {
	uint16_t yellow;                   // ms
	uint16_t red;                      // ms, 0 taken as 8
	uint8_t min_links;
	uint8_t red_action;                // 1: deactivate the link, else stop its transmission
	uint8_t t_hello, t_ack, retry_max;
	uint8_t interop;
	const struct mfr_mb_hooks *hooks;
	struct mfr_mb_slot slots[MFR_MAX_LINKS];
	uint8_t min_reached;               // some link is up
	uint8_t bid_known;
	char bid[MFR_ID_LEN];
	uint16_t lmi_seq;                  // 12 bits
	uint16_t max_links;
	uint8_t static_flags;              // bit 0: the kernel binds links to the DLCIs statically
	struct rnh_t *link_nh[MFR_MAX_LINKS];   // each link id's next hop while a DLCI holds it
	uint16_t link_nh_uses[MFR_MAX_LINKS];   // the DLCIs holding it
};

// Attach (0, EINVAL not a bundle device, ENOMEM) and free the bundle part.
int mfr_mb_attach(struct ifd_t *ifd, const struct mfr_mb_hooks *hooks);
void mfr_mb_detach(struct ifd_t *ifd);
struct mfr_mb *mfr_mb_of(const struct ifd_t *ifd);

bool is_mfr_bundle_ifd(const struct ifd_t *ifd);
// A unit of an MFR bundle device.
bool is_mfr_bundle_ifl(const struct ifl_t *ifl);
// A link device of an MFR bundle (link type 39, not itself a bundle).
bool is_mfr_link_ifd(const struct ifd_t *ifd);
bool is_mfr_link_ifl(const struct ifl_t *ifl);
bool is_mfr_ifd(const char *name, uint32_t len);

int mfr_mb_lid_add(struct ifd_t *bundle, uint32_t link_index, int link_id);
int mfr_mb_lid_delete(struct ifd_t *bundle, int link_id);
int mfr_mb_get_lindex(struct ifd_t *bundle, uint32_t link_index, int *link_id);
int mfr_mb_link_op(struct ifd_t *bundle, struct ifl_t *link, int op);
int mfr_mb_link_state_op(struct ifd_t *bundle, uint32_t link_index, int op);
int mfr_mb_min_links_up(struct ifd_t *bundle);
void mfr_mb_up(struct ifd_t *bundle, uint32_t reasons);
void mfr_mb_down(struct ifd_t *bundle, uint32_t reasons);
void mfr_mb_bundle_state_op(struct ifd_t *bundle, uint32_t state);
int mfr_mb_ifdconfig_change(struct ifd_t *bundle, uint8_t min_links, uint16_t red, uint32_t flags);
int mfr_mb_ifdconfig_delete(struct ifd_t *bundle);
void mfr_mb_sympathetic_change(struct ifd_t *bundle, int up);
void mfr_mb_calculate_bandwidth(struct ifd_t *bundle, uint64_t *ifl_bw, uint64_t *speed);
void mfr_mb_update_bandwidth(struct ifd_t *bundle);
void mfr_mb_report_link_delay(struct ifd_t *bundle, uint32_t link_index, uint32_t rtt);
void mfr_mb_check_diff_delay(struct ifd_t *bundle);
// The bundle's LMI frame onto one member link behind the 2-octet fragment
// header: 0 and *out the link device, 5 no usable link, 12 no buffer (the
// frame consumed then).
int mfr_mb_lmi_output(struct ifd_t *bundle, struct mbuf **m, struct ifd_t **out);
int mfr_mb_output(struct ifd_t *bundle, struct mbuf **m, struct ifd_t **out, uint32_t proto);
// A non-control frame of a member link: the bundle's LMI or DLCI traffic.
int mfr_mb_lmi_input(struct ifd_t *link_dev, struct mbuf *m);
int mfr_mb_input(struct ifd_t *bundle, struct mbuf *m);
struct ifd_t *mfr_mb_find_bundle(struct ifl_t *link, int need_up);
int mfr_mb_check_bid(struct ifd_t *bundle, char *text);
int mfr_pfe_link_op(struct ifd_t *bundle, int op, int link_id);
int mfr_pfe_bundle_op(struct ifd_t *bundle, int op);
void mfr_stats_on_link_op(struct ifd_t *bundle, int link_id, int op);
void mfr_update_keepalive(struct mbuf *m);
void mfr_set_rcvidx(struct mbuf *m, uint32_t ifl_index);

// Link integrity protocol states.
enum : uint32_t {
	MFRLIP_ST_ADD_SENT = 1,
	MFRLIP_ST_ACK_RX = 2,
	MFRLIP_ST_ADD_RX = 3,
	MFRLIP_ST_UP = 4,
	MFRLIP_ST_IDLE_PENDING = 5,
	MFRLIP_ST_IDLE = 6,
	MFRLIP_ST_DOWN = 7,
	MFRLIP_ST_DOWN_IDLE = 8,
};
// Message types.
enum : uint8_t {
	MFRLIP_ADD_LINK = 1,
	MFRLIP_ADD_LINK_ACK = 2,
	MFRLIP_ADD_LINK_REJ = 3,
	MFRLIP_HELLO = 4,
	MFRLIP_HELLO_ACK = 5,
	MFRLIP_REMOVE_LINK = 6,
	MFRLIP_REMOVE_LINK_ACK = 7,
};
// Information elements.
enum : uint8_t {
	MFRLIP_IE_BID = 1,
	MFRLIP_IE_LID = 2,
	MFRLIP_IE_MAGIC = 3,
	MFRLIP_IE_TS = 5,
	MFRLIP_IE_VENDOR = 6,
	MFRLIP_IE_CAUSE = 7,
};
inline constexpr uint8_t MFRLIP_HDR0 = 0xe1;    // B, E, C and EA bits
inline constexpr uint8_t MFR_HDR_CONTROL = 0x20;
inline constexpr uint8_t MFR_HDR_BE = 0xc1;     // B, E and EA bits of a data fragment
inline constexpr int MFRLIP_TS_MAX = 17;

struct __attribute__((packed)) mfrlip_hdr {
	uint8_t flags;                     // MFRLIP_HDR0
	uint8_t zero;
	uint8_t type;
};
static_assert(sizeof(struct mfrlip_hdr) == 3);
struct __attribute__((packed)) mfrlip_ie {
	uint8_t id;
	uint8_t len;                       // with id and len
};
static_assert(sizeof(struct mfrlip_ie) == 2);
struct __attribute__((packed)) mfrlip_hello_ts {
	uint8_t sec[4];                    // little-endian
	uint8_t usec[4];
};
static_assert(sizeof(struct mfrlip_hello_ts) == 8);

// What one received message carried.
struct mfrlip_rx {
	uint32_t bits;                     // bit n: element n was received
	char bid[MFR_ID_LEN];
	char lid[MFR_ID_LEN];
	uint8_t vx_present, vx_oui[3], vx_type, vx_len, vx_data[MFR_ID_LEN];
	uint32_t magic;
	uint8_t cause;
	uint8_t ts_len;
	uint8_t ts[MFRLIP_TS_MAX];
};
// Parses the elements of one message (after its type octet); what could be
// read before a malformed element stays. len: the message's length after
// the 2-octet header.
void mfrlip_parse(struct mfrlip_rx *rx, const uint8_t *ie, uint32_t n, uint32_t msglen, const char *who);

// Link flags of a bundle link.
inline constexpr uint8_t MFR_BL_JOINED = 0x2, MFR_BL_UP = 0x4;
// Timer bits.
inline constexpr uint8_t MFRLIP_T_HELLO = 0x1, MFRLIP_T_ACK = 0x2, MFRLIP_T_RESTART = 0x4;

struct mfrlip_counts {
	uint32_t add_tx, add_rx, ack_tx, ack_rx, rej_tx, rej_rx, hello_tx, hello_rx, hack_tx, hack_rx;
	uint32_t rem_tx, remack_tx, rem_rx, remack_rx;
};

// The bundle link's part of unit 0 of a member link device (M_IFLOGICAL).
struct mfr_bl {
	struct ifl_t *ifl;
	uint8_t option[MFR_OPTION_LEN];    // bundle device name (30), its length, further options
	bool has_option;
	struct ifd_t *bundle;              // while joined
	uint32_t saved_flags;              // the device's flags at its last change
	uint32_t t_hello, t_ack;           // seconds
	uint32_t state;                    // MFRLIP_ST_*
	uint8_t retry, retry_max;
	uint8_t tflags;                    // MFRLIP_T_*
	struct mfrlip_rx rx;
	char bid[MFR_ID_LEN];
	char lid[MFR_ID_LEN];
	uint32_t last_rtt;                 // tenths of a ms, 0xffffff after a start
	uint32_t last_magic;
	uint8_t same_magic;
	uint8_t lflags;                    // MFR_BL_*
	struct callout timer;
	struct mfrlip_counts c;
	int16_t link_id;                   // slot in the bundle, -1 none
	uint32_t nh_index;
	uint32_t rx_sec, rx_usec;          // receive time of the message being handled
};
struct mfr_bl *mfr_bl_of(const struct ifl_t *ifl);

// The unit and family configuration of MFR link devices (the forwarding
// download installs them with mfr_bl_input).
int mfr_bl_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
int mfr_bl_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);
int mfr_bl_link_get_lid(struct ifl_t *link, int op);
int mfr_bl_link_op(struct ifl_t *link, int op, int ctx);
int mfr_bl_linkstate_op(struct ifl_t *link, int op);
// A device change reported by an engine: flags 1 (up) clears hard down of
// an MFR link device; a change of its down bits (1, 2) against oflags
// reaches the bundle link.
void mfr_bl_ifd_change(struct ifd_t *ifd, uint32_t flags, uint32_t oflags);
// The device's (or, for a channelised parent, each channel's) link state
// applied to the bundle links on it.
void mfr_bl_linkstate_ifd_change(struct ifd_t *ifd);
void mfr_bl_set_link_index(uint32_t ifl_index, int16_t link_id);
void mfr_bl_linkstate_child_ifd_change(struct ifd_t *ifd);
// Static binding of a bundle link to the DLCIs of its bundle device (the
// given one, or each in unit order): op 1 binds (ctx set: the link's own
// next-hop index on a replica, else the DLCI's), 3 unbinds; 0, or -1 when
// a next hop cannot be had. The id's next hop, reused or made and
// attached (index 0: any), counted for the DLCI: null without memory.
// Every link of the bundle unbound from the DLCI.
int mfr_handle_static_bundling(struct ifd_t *bundle, struct ifl_t *dlci, struct ifl_t *link, int op, int ctx);
struct rnh_t *mfr_alloc_rnh(struct ifd_t *bundle, struct ifl_t *dlci, int link_id, uint32_t index);
void mfr_detach_bundle_from_links(struct ifd_t *bundle, struct ifl_t *dlci);
// A bundle link's objects in its family's reply (kind 5) or its unit's
// information for the engines (kind 4): its slot as link id and the
// slot's next hop; nothing for a link in no slot.
struct iff_info_builder;
int mfr_fill_link_iftlv_obj(int op, struct ifl_t *link, struct iff_info_builder *b, int peer_form);
// The magic number and its table index (kind 8, ids 1 and 2) for the
// backup routing engine, only on a peer's proxy thread, which the peer
// manager tells through the hook (null: never): the bytes added, or 0.
struct ifinfo;
extern bool (*mfr_peer_re_process)(void);
uint16_t mfr_bl_get_mn_info(struct ifinfo *info, uint32_t index);
// A packet's header line and its first 48 bytes, at priority pri.
void mfr_dump_pkt(int pri, struct mbuf *m, const char *title);
// The links waiting in the pending node of a new bundle's name join it:
// for an MFR bundle device the device's name, op 1 join, 3 leave.
void mlfr_add_links_to_bundle(struct ifd_t *ifd, struct ifl_t *bundle, int op);

// The link integrity protocol.
inline constexpr uint32_t MFR_Q_BYTES = 10000, MFR_Q_FRAMES = 200;
// A frame of a member link device: control messages are queued for the
// software interrupt (0, ENOBUFS full), others go to the bundle's LMI
// input. Consumes the frame.
int mfr_bl_input(struct ifd_t *ifd, struct mbuf *m);
int mfr_bl_ifl_input(struct ifl_t *rcv, struct mbuf *m);   // the device's input hook
void mfr_softintr(struct mbuf *unused);
int mfrlip_tx_packet(struct ifl_t *link, uint8_t type, const char *cause);
void mfrlip_start(struct ifl_t *link);
void mfrlip_ev_phy_act(struct ifl_t *link);
void mfrlip_ev_phy_deact(struct ifl_t *link);
void mfrlip_ev_bl_act(struct ifl_t *link);
void mfrlip_ev_bl_deact(struct ifl_t *link, int force);
void mfrlip_ev_add_link_invalid(struct ifl_t *link, const char *cause);
void mfrlip_timeout(struct ifl_t *link);
void mfrlip_is_up(struct ifl_t *link);
void mfrlip_is_down(struct ifl_t *link);
void mfrlip_stop_timers(struct mfr_bl *bl);
const char *mfrlip_state_name(uint32_t state);
uint32_t mfr_bl_get_mn(void);
uint32_t mfr_bl_gen_new_mn(void);
void mfr_bl_mn_aging_handler(void *);
// The magic-number table's entry (in use, magic) for tests and the backup.
bool mfr_mn_entry(uint32_t idx, uint32_t *magic);
uint32_t mfr_mn_last_idx(void);
uint64_t mfr_q_drops(void);

#endif
