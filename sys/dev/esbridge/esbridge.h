#ifndef _DEV_ESBRIDGE_ESBRIDGE_H_
#define _DEV_ESBRIDGE_ESBRIDGE_H_

// The Ethernet socket bridge: ties an interface device to up to three
// sockets, with receive and transmit trampolines through the functions the
// device's (loadable) driver supplies.
#include <cstdint>

#include "sys/mutex.h"
#include "sys/sys/queue.h"

struct ifd_t;
struct mbuf;
struct esb_bridge;

typedef int esb_rx_fn(struct ifd_t *dev, void *a, void *b, struct esb_bridge *bridge);
typedef int esb_tx_fn(struct esb_bridge *bridge, uint8_t slot, struct mbuf *m);

inline constexpr int ESB_MAX_SOCKETS = 3;

struct esb_bridge {
	LIST_ENTRY(esb_bridge) link;
	struct mtx lock;                   // "bridge lock": the count and the slots
	struct ifd_t *dev;                 // the key of the list
	esb_rx_fn *rx_fn;
	esb_tx_fn *tx_fn;                  // filled in by the attaching driver
	int nsockets;
	uint8_t rx_index, tx_index;
};

struct esb_bridge *esb_ifdattach(struct ifd_t *dev, esb_rx_fn *rx_fn);
int esb_ifddetach(struct ifd_t *dev, struct esb_bridge *bridge);
struct esb_bridge *esb_soattach(struct ifd_t *dev, void *slot, int for_receive);
void esb_sodetach(struct ifd_t *dev, struct esb_bridge *bridge);
int esb_rx(struct esb_bridge *bridge, void *a, void *b);
int esb_tx(struct esb_bridge *bridge, struct mbuf *m, int from_receive_side);

#endif
