#ifndef _NETRTSOCK_RTSOCK_IF_MPUT_H_
#define _NETRTSOCK_RTSOCK_IF_MPUT_H_

// The pieces every interface message builder shares.
#include "schema/primitives.h"
#include "schema/rtsmsg.h"
#include "sys/sys/types.h"

struct mbuf;

// A new decoded message of the member type with a zeroed record of size
// bytes; null when there is no memory.
void *rts_if_msg_new(struct mbuf **chain, uint8_t type, uint32_t size);
void rts_if_msg_hdr(rts_hdr_rec *hdr, uint8_t version, uint8_t type, int op, uint32_t seq, uint8_t flags,
    uint16_t recsize);
// A request's device name: absent (*namelen 0), or at most 60 bytes ending
// in its terminating zero, copied into name (room for 61); else EINVAL.
int rts_if_msg_take_name(const idl_bytes &b, char *name, uint32_t *namelen);
// A device name of at most 59 characters and its terminating zero.
int rts_if_msg_name(struct mbuf **chain, idl_bytes *out, const char *name, uint32_t size);
// A prefix as a bit string: plen, then (plen + 31) / 32 words holding the
// first (plen + 7) / 8 bytes of addr and zeros; nothing for plen 0.
int rts_msg_prefix(struct mbuf **chain, prefix_rec *out, uint16_t plen, const uint8_t *addr);
// Links a finished message at the end of a list of messages.
void rts_if_msg_push(struct mbuf **list, struct mbuf *chain);

// The device parameter block of a device's messages.
struct ifd_t;
struct ifmedia_rec;
void rts_ifd_media_put(const struct ifd_t *ifd, struct ifmedia_rec *media);

// The forwarding-engine address fields of a unit message: the length of
// one address (0: none), and the fields themselves (the first address, the
// kind byte and the list of every address, a bundle's one per member).
struct ifl_t;
struct ifl_msg_rec;
uint32_t rts_ifl_pfe_addrlen(const struct ifl_t *ifl);
void rts_ifl_put_pfe_addr(struct ifl_t *ifl, struct ifl_msg_rec *m, struct mbuf **chain);

#endif
