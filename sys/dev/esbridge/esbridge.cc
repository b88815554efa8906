// The registry of socket bridges, newest first, one per interface device.
#include "sys/dev/esbridge/esbridge.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/module.h"
#include "sys/net/if/if.h"
#include "sys/net/if/if_drvapi.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"

namespace {

LIST_HEAD(esb_list, esb_bridge) esblh = LIST_HEAD_INITIALIZER(esblh);
struct mtx esbllock;   // the list; taken before a bridge's lock
bool esb_ready;

void esb_init_once()
{
	if (esb_ready)
		return;
	mtx_init(&esbllock, "ESB list lock", nullptr, MTX_DEF);
	esb_ready = true;
}

struct esb_bridge *esb_find_locked(struct ifd_t *dev)
{
	struct esb_bridge *b;
	LIST_FOREACH(b, &esblh, link)
		if (b->dev == dev)
			return b;
	return nullptr;
}

// The bridge, if it is still registered for dev.
struct esb_bridge *esb_find_pair_locked(struct ifd_t *dev, struct esb_bridge *bridge)
{
	struct esb_bridge *b;
	LIST_FOREACH(b, &esblh, link)
		if (b == bridge && b->dev == dev)
			return b;
	return nullptr;
}

int esb_modevent(module_t, int what, void *)
{
	switch (what) {
	case MOD_LOAD:
		printf("ETHERNET SOCKET BRIDGE initialising\n");
		esb_init_once();
		return 0;
	case MOD_UNLOAD:
		printf("esbridge: module unload - not possible for this module type\n");
		return EINVAL;
	}
	return EOPNOTSUPP;
}

moduledata_t esb_mod = {"esb", esb_modevent, nullptr};

} // namespace

DECLARE_MODULE(esb, esb_mod, SI_SUB_DRIVERS, SI_ORDER_ANY);

struct esb_bridge *esb_ifdattach(struct ifd_t *dev, esb_rx_fn *rx_fn)
{
	esb_init_once();
	mtx_lock(&esbllock);
	if (struct esb_bridge *old = esb_find_locked(dev)) {
		mtx_unlock(&esbllock);
		printf("%s:bridge already exists for this device(%p)\n", "esb_ifdattach", static_cast<void *>(old));
		return nullptr;
	}
	auto *b = static_cast<struct esb_bridge *>(malloc(sizeof(struct esb_bridge), M_IFDEVICE, M_NOWAIT | M_ZERO));
	if (b == nullptr) {
		mtx_unlock(&esbllock);
		printf("%s:failed to allocate memory for bridge\n", "esb_ifdattach");
		return nullptr;
	}
	mtx_init(&b->lock, "bridge lock", nullptr, MTX_DEF);
	b->dev = dev;
	b->rx_fn = rx_fn;
	LIST_INSERT_HEAD(&esblh, b, link);
	mtx_unlock(&esbllock);
	return b;
}

int esb_ifddetach(struct ifd_t *dev, struct esb_bridge *bridge)
{
	esb_init_once();
	mtx_lock(&esbllock);
	struct esb_bridge *b = esb_find_pair_locked(dev, bridge);
	if (b == nullptr) {
		mtx_unlock(&esbllock);
		return 0;
	}
	mtx_lock(&b->lock);
	bool busy = b->nsockets > 0;
	mtx_unlock(&b->lock);
	if (busy) {
		mtx_unlock(&esbllock);
		return EBUSY;
	}
	LIST_REMOVE(b, link);
	mtx_unlock(&esbllock);
	mtx_destroy(&b->lock);
	free(b, M_IFDEVICE);
	return 0;
}

struct esb_bridge *esb_soattach(struct ifd_t *dev, void *slot, int for_receive)
{
	if (slot == nullptr)
		return nullptr;
	esb_init_once();
	mtx_lock(&esbllock);
	struct esb_bridge *b = esb_find_locked(dev);
	if (b != nullptr) {
		mtx_lock(&b->lock);
		if (b->nsockets >= ESB_MAX_SOCKETS) {
			mtx_unlock(&b->lock);
			b = nullptr;
		} else {
			auto index = (uint8_t)b->nsockets++;
			if (for_receive)
				b->rx_index = index;
			else
				b->tx_index = index;
			mtx_unlock(&b->lock);
		}
	}
	mtx_unlock(&esbllock);
	return b;
}

void esb_sodetach(struct ifd_t *dev, struct esb_bridge *bridge)
{
	esb_init_once();
	mtx_lock(&esbllock);
	struct esb_bridge *b = esb_find_pair_locked(dev, bridge);
	if (b != nullptr) {
		mtx_lock(&b->lock);
		// A detach without an attach leaves the count at 0.
		if (b->nsockets > 0)
			b->nsockets--;
		if_setdrvflagbits(dev, 0, IFD_DRV_OACTIVE);
		mtx_unlock(&b->lock);
	}
	mtx_unlock(&esbllock);
}

int esb_rx(struct esb_bridge *bridge, void *a, void *b)
{
	if (bridge->rx_fn == nullptr)
		return ENXIO;
	return bridge->rx_fn(bridge->dev, a, b, bridge);
}

int esb_tx(struct esb_bridge *bridge, struct mbuf *m, int from_receive_side)
{
	if (bridge->tx_fn == nullptr)
		return ENXIO;
	int err = bridge->tx_fn(bridge, from_receive_side ? bridge->rx_index : bridge->tx_index, m);
	if (!from_receive_side && err == ENOBUFS)
		err = ENXIO;
	return err;
}
