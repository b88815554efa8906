#ifndef _NET_MEDIA_IF_MODEM_H_
#define _NET_MEDIA_IF_MODEM_H_

// Modem devices: PPP over an asynchronous serial line, with the HDLC-like
// framing of RFC 1662 (flag 0x7E, escape 0x7D, FCS-16) in both directions.
// A device's received bytes are taken apart into frames here and queued on
// the modem input queue; its packets are framed into its transmit buffer.
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_var.h"
#include "sys/types.h"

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

// The modem part of a modem device, after the common device record.
struct modem_ifd {
	struct ifd_t md_ifd;
	void *md_devstate;               // the serial port's driver state
	const void *md_methods;          // the port type's method table
	uint32_t md_inflags;             // MODEM_IN_*
	struct mbuf *md_inchain;         // preallocated input chain
	struct mbuf *md_incur;           // the mbuf being filled
	struct mtx md_lock;              // "network driver"
	uint8_t *md_inptr;
	int16_t md_incount;              // bytes of the frame so far
	uint16_t md_infcs;
	uint8_t md_opened;
	uint8_t md_await;                // replies awaited by call control
	uint8_t md_txbuf[MODEM_TXBUF_LEN];
	uint16_t md_txlen;               // framed length
	uint16_t md_txsent;              // bytes the last write took
	uint16_t md_txoff;
	uint16_t md_redial;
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

// Takes received data-mode bytes apart into frames, each good one queued on
// modem_intrq for the logical unit rcvidx. Called with md_lock held.
void modem_input_frames(struct modem_ifd *md, uint32_t rcvidx, const uint8_t *bytes, int count);

// The input state of a device made or ended: the lock, the input queue's
// lock on first use; the chain freed at the end.
void modem_input_state_init(struct modem_ifd *md);
void modem_input_state_free(struct modem_ifd *md);

#endif
