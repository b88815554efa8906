#ifndef _NET_MEDIA_IF_MODEM_H_
#define _NET_MEDIA_IF_MODEM_H_

// Modem devices: PPP over an asynchronous serial line, with the HDLC-like
// framing of RFC 1662 (flag 0x7E, escape 0x7D, FCS-16) in both directions.
// A device's received bytes are taken apart into frames here and queued on
// the modem input queue; its packets are framed into its transmit buffer.
#include <cstddef>

#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_var.h"
#include "sys/net/media/if_subifd.h"
#include "sys/callout.h"
#include "sys/types.h"
#include "sys/ucom_methods.h"

inline constexpr uint8_t PPP_FLAG = 0x7e;
inline constexpr uint8_t PPP_ESCAPE = 0x7d;
inline constexpr uint8_t PPP_TRANS = 0x20;
inline constexpr uint16_t PPP_INITFCS = 0xffff;
inline constexpr uint16_t PPP_GOODFCS = 0xf0b8;

inline constexpr int MODEM_MAX_FRAME = 1504;                   // packet bytes the transmit buffer frames
inline constexpr int MODEM_TXBUF_LEN = 2 * MODEM_MAX_FRAME + 6; // every byte and the FCS escaped, two flags
inline constexpr int MODEM_IN_ROOM = 1506;                      // preallocated input room
inline constexpr int MODEM_IN_TOO_BIG = 1507;                   // a frame this long is dropped

// Input state flags.
inline constexpr uint32_t MODEM_IN_ESCAPE = 0x80000000u;
inline constexpr uint32_t MODEM_IN_DISCARD = 0x40000000u;

inline constexpr uint16_t MODEM_PORTTYPE = 98;
inline constexpr uint32_t MODEM_ATTR_PORT = 7;      // port attribute: devices, speed, names

// Device flags (ifd_flags) a modem reads and writes.
inline constexpr uint32_t MODEM_IFD_MISSING = 0x1;
inline constexpr uint32_t MODEM_IFD_DISABLED = 0x2;
inline constexpr uint32_t MODEM_IFD_NOCARRIER = 0x4;
inline constexpr uint32_t MODEM_IFD_DOWN = 0xf;

// Awaited replies (md_await).
inline constexpr uint8_t MODEM_AWAIT_IDENT = 0x01;
inline constexpr uint8_t MODEM_AWAIT_CONFIG = 0x02;
inline constexpr uint8_t MODEM_AWAIT_ANSWER = 0x04;
inline constexpr uint8_t MODEM_AWAIT_DIAL = 0x08;
inline constexpr uint8_t MODEM_AWAIT_HANGUP = 0x10;
inline constexpr uint8_t MODEM_AWAIT_RESET = 0x20;
inline constexpr uint8_t MODEM_AWAIT_ECHO = 0x40;

inline constexpr uint32_t MODEM_CALL_IDLE = 0, MODEM_CALL_DIALING = 1, MODEM_CALL_CONNECTED = 2;
inline constexpr uint8_t MODEM_DIR_OUT = 1, MODEM_DIR_IN = 2;
inline constexpr int MODEM_CFG_LEN = 256;
inline constexpr int MODEM_IDENT_MAX = 99;
inline constexpr int MODEM_STATUS_MAX = 63;
inline constexpr int MODEM_DIALNUM_LEN = 64;
inline constexpr int MODEM_DIALER_LEN = IFD_DIALER_NAMELEN;

// Cellular callback request codes.
inline constexpr int MODEM_CB_DIAL = 8, MODEM_CB_REJECT = 9, MODEM_CB_DIALSTRINGS = 10;

// Port attribute 7 of a port type, as the board stores it.
struct __attribute__((packed)) modem_port_attr {
	uint16_t mpa_maxdev;             // largest number of devices
	uint32_t mpa_speed;              // bits per second
	char mpa_prefix[16];             // device name prefix
	char mpa_name[32];               // port type name
};
static_assert(sizeof(struct modem_port_attr) == 54);

// The modem message of asynchronous opaque type 10 (host order): the
// kernel's reports of calls and the daemon's commands.
inline constexpr uint8_t MODEM_ASYNC_TYPE = 10;
inline constexpr uint16_t MODEM_EV_INCOMING = 124, MODEM_EV_DIALFAIL = 123;
inline constexpr uint8_t MODEM_MSG_INCOMING = 0, MODEM_MSG_DIALFAIL = 1, MODEM_CMD_ANSWER = 2,
			 MODEM_CMD_DIALSTR = 3;
inline constexpr uint32_t MODEM_ANSWER_REJECT = 3;
struct __attribute__((packed)) modem_async_msg {
	uint16_t ifd_index;
	uint8_t zero0[6];
	uint16_t event;
	uint8_t kind;
	uint8_t zero1;
	uint8_t body[61];                // device name; answer word; dial strings
	uint8_t dialfail;
	uint8_t dialer[62];
};
static_assert(sizeof(struct modem_async_msg) == 136);
static_assert(offsetof(struct modem_async_msg, body) == 12 && offsetof(struct modem_async_msg, dialer) == 74);
inline constexpr uint32_t MODEM_MSG_INCOMING_LEN = 136, MODEM_MSG_DIALFAIL_LEN = 135;

struct modem_ifd;
typedef void modem_cell_cb_t(struct modem_ifd *, const char *text, int len, int req, void *udata);

struct modem_parm {
	char mp_cfg[MODEM_CFG_LEN];      // configuration string
	uint32_t mp_use_mode;
};
inline constexpr int MODEM_PARM_CFG = 101, MODEM_PARM_USE_MODE = 104;

// A modem device: the common device record, then the modem's own. The
// common part has no output queue or counters of its own, so they are here.
struct modem_ifd {
	struct ifd_t md_ifd;
	void *md_devstate;               // the serial port's driver state
	const struct ucomdev_methods *md_methods;   // the port type's method table
	uint32_t md_inflags;             // MODEM_IN_*
	struct mbuf *md_inchain;         // preallocated input chain
	struct mbuf *md_incur;           // the mbuf being filled
	struct mtx md_lock;              // "network driver"
	uint8_t *md_inptr;
	int16_t md_incount;              // bytes of the frame so far
	uint16_t md_infcs;
	uint8_t md_opened;
	uint8_t md_await;                // MODEM_AWAIT_*
	uint8_t md_txbuf[MODEM_TXBUF_LEN];
	uint16_t md_txlen;               // framed length
	uint16_t md_txsent;              // bytes the last write took
	uint16_t md_txoff;
	uint16_t md_redial;              // seconds before the next dial
	struct callout md_dialtick;      // dial-out, every second
	struct callout md_dialans;       // a dial's answer, 60 s
	struct callout md_inans;         // the daemon's answer to an incoming call, 3 s
	modem_cell_cb_t *md_cellcb;
	struct modem_parm md_parm;
	struct ifd_dialer_name md_dialer;   // "device" or "device.unit"
	uint8_t md_dialer_cfg;
	uint8_t md_cfg_dir;              // MODEM_DIR_OUT: configured to dial out
	uint8_t md_ndial;
	char **md_dial;                  // M_DIALERFLTLIST
	uint8_t md_dialidx;              // counts down
	void *md_cellarg;
	uint32_t md_callstate;           // MODEM_CALL_*
	char md_dialnum[MODEM_DIALNUM_LEN];
	uint32_t md_speed;               // from the CONNECT line
	time_t md_conntime;
	char md_ident[MODEM_IDENT_MAX + 1];
	char md_curcfg[MODEM_CFG_LEN];   // the last configuration sent
	char md_status[MODEM_STATUS_MAX + 1];
	uint8_t md_cfgstatus;            // 1 OK, 2 ERROR
	uint8_t md_dir;                  // direction of the current call
	// what the common record lacks
	uint16_t md_port;
	uint8_t md_usable;               // 0: no transmit soft interrupt, nothing is sent
	struct ifqueue md_snd;           // "modem outq"
	uint64_t md_ibytes, md_ipackets, md_obytes, md_opackets;
	uint64_t md_odrops, md_drops;
	uint32_t md_carrier_changes;
};

extern const uint16_t fcstab[256];
extern struct ifqueue modem_intrq;

static inline uint16_t ppp_fcs_byte(uint16_t fcs, uint8_t c) { return (uint16_t)((fcs >> 8) ^ fcstab[(fcs ^ c) & 0xff]); }

// Frames the packet into buf (MODEM_TXBUF_LEN bytes) and frees the chain
// as it goes; the frame's length, or 0 for a packet longer than
// MODEM_MAX_FRAME (freed, nothing framed).
int modem_ppp_output_framing(struct mbuf *m, uint8_t *buf);

// Tops the device's input chain up to MODEM_IN_ROOM bytes of room: 1, or
// -1 with the chain released when an mbuf cannot be had.
int ppp_get_mbuf(struct modem_ifd *md);

// Takes received data-mode bytes apart into frames, each good one counted
// and queued on modem_intrq for the logical unit rcvidx; how many were
// queued. Called with md_lock held.
int modem_input_frames(struct modem_ifd *md, uint32_t rcvidx, const uint8_t *bytes, int count);

// The input state of a device made or ended: the lock, the input queue's
// lock on first use; the chain freed at the end.
void modem_input_state_init(struct modem_ifd *md);
void modem_input_state_free(struct modem_ifd *md);

// What the modems need of the layers above, filled by the USB modem code
// (sys/dev/usb); an empty slot: port attributes missing, packets for the
// engines dropped (ENXIO), reports not sent.
struct modem_hooks {
	int (*port_attr)(uint16_t porttype, struct modem_port_attr *out);   // 0 or an errno
	int (*pfe_output)(struct ifd_t *ifd, struct mbuf *m);             // consumes m
	void (*async_report)(int op, uint8_t type, const uint8_t *data, uint32_t len);
};
extern struct modem_hooks modem_hooks;

// Devices (the serial layer's port type table in methods).
extern int modem_use_mode, pending_modem_use_mode, modem_call_direction;
extern int modem_max_intr_pkts;
extern uint64_t modem_ibytes, modem_ipackets;
typedef void modem_rtch_fn(struct mbuf *m, uint64_t *ibytes, uint64_t *ipackets);
extern modem_rtch_fn *send2rtfifo;
extern int rt_ch_attach_done;
extern void (*modemkhandler)(void);

int modem_ifd_add(uint16_t porttype, uint16_t port, void *devstate, const struct ucomdev_methods *methods);
void modem_ifd_delete(struct modem_ifd *md);
struct modem_ifd *modem_ifd_of(struct ifd_t *ifd);   // null: not a modem device

int modem_output_select(struct modem_ifd *md, struct mbuf *m);
int modem_output(struct modem_ifd *md, struct mbuf *m);
int modem_tx_done(struct modem_ifd *md);
void modem_receive_rtch(struct mbuf *m);
int modem_input(struct modem_ifd *md, const uint8_t *bytes, int count);
void modem_softintr(struct mbuf *);
void modem_input_mbuf_drop(struct mbuf *m, uint64_t *ibytes, uint64_t *ipackets);
void attach_modem_input_handler(modem_rtch_fn *handler);
void detach_modem_input_handler(void);
void attach_modemkhandler(void (*handler)(void));
void detach_modemkhandler(void);
void modem_tx_driver(void *);

// The dialer named by the device and its unit; null when none.
struct ifd_t *if_modem_get_dialer(struct modem_ifd *md, struct ifl_t **ifl);

// Call control.
int modem_call_connect(struct modem_ifd *md, int carrier);
void modem_call_disconnect(struct modem_ifd *md, int send_hangup);
void modem_update_parm(struct modem_ifd *md, const struct modem_parm *parm, int code);
// The forwarding engines' call-state messages (req, from, ifd index); the
// engines' hook that calls it is modem_call_state_handler.
int modem_call_state_request(uint8_t req, int from, uint32_t ifd_index);
void modem_rts_async_opaque_handler(void *data, uint32_t len, uint8_t subtype);
int modem_expect_response(struct modem_ifd *md, const uint8_t *bytes, int count);
void modem_process_dialout(void *md);
void modem_dialout_err_handler(void *md);
void modem_dialin_err_handler(void *md);
void modem_incoming_call(struct modem_ifd *md);
void modem_reset_interface_redial_delay(struct modem_ifd *md, int apply_min);
int modem_stripoff_command_str(const char *text, int *pos);
void clear_existing_dial_strings(struct modem_ifd *md);
// Writes a command through the device's methods (md_lock held); 0 or the
// write's error.
int modem_write_cmd(struct modem_ifd *md, const char *cmd);

#endif
