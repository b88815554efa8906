#ifndef _FUZZ_KFUZZ_ETHER_H_
#define _FUZZ_KFUZZ_ETHER_H_

// A port of a target's own, for the media's attach routine: a zeroed
// device named `name` whose Ethernet device has the MAC
// 02:00:00:00:00:`last`, a 1500-byte MTU and an output that drops frames.
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/systm.h"

static inline int kfuzz_ether_drop(struct ether_dev *, struct mbuf *m)
{
	m_freem(m);
	return 0;
}

static inline struct ifd_t *kfuzz_ether_port(const char *name, struct ether_dev *ed, uint8_t last,
    struct malloc_type *type)
{
	auto *d = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), type, M_WAITOK | M_ZERO));
	strlcpy(d->ifd_name, name, sizeof(d->ifd_name));
	ed->ed_mac[0] = 2;
	ed->ed_mac[5] = last;
	ed->ed_mtu = 1500;
	ed->ed_output = kfuzz_ether_drop;
	return d;
}

#endif
