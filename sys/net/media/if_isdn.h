#ifndef _NET_IF_ISDN_H_
#define _NET_IF_ISDN_H_

// ISDN D-channel devices: the kernel runs no signalling on them; the one
// unit of a device passes every received D-channel frame up to the raw
// interface sockets bound to it (protocol 2) through the "isdn" software
// interrupt. The device's driver calls the unit hook and the receive
// routine by name.
//
// Locks: the queue has its own mutex; the rest runs under Giant.
#include "sys/sys/types.h"

struct ifd_t;
struct ifl_t;
struct mbuf;
struct l2_ctlq;

inline constexpr uint8_t ISDN_DC_LINKTYPE = 40;
inline constexpr uint8_t ISDN_DC_ENCAPS = 60;
inline constexpr uint32_t ISDN_Q_FRAMES = 250;
inline constexpr uint32_t ISDN_Q_OCTETS = 25000;
inline constexpr int ISDN_RAWIF_KIND = 2;

extern struct l2_ctlq isdn_intrq;
extern int isdn_dch_max_intr_pkts;

void isdn_if_init(void);
// A received D-channel frame of the device; always takes it.
void isdn_dc_input(struct ifd_t *ifd, struct mbuf *m);
void isdn_softintr(struct mbuf *);
int isdn_dc_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);

#endif
