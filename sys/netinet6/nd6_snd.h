#ifndef _NETINET6_ND6_SND_H_
#define _NETINET6_ND6_SND_H_

// Secure neighbour discovery's parameters of a packet: the 56 bytes the
// daemon and the kernel exchange beside an ND frame, and the interface it
// goes out on. Kept in a packet tag.
#include "sys/sys/types.h"

struct mbuf;

inline constexpr uint32_t ND6_SND_PARAMS_LEN = 56;

const uint8_t *nd6_snd_get_params(struct mbuf *m);     // null: none attached
int nd6_snd_set_params(struct mbuf *m, const uint8_t *params);
int nd6_snd_set_ifindex(struct mbuf *m, uint32_t ifindex);
uint32_t nd6_snd_get_ifindex(struct mbuf *m);

#endif
