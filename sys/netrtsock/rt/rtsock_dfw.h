#ifndef _NETRTSOCK_RT_RTSOCK_DFW_H_
#define _NETRTSOCK_RT_RTSOCK_DFW_H_

// Firewall filter messages (type 14): the handler and the message builder.
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/types.h"

struct mbuf;

inline constexpr uint8_t RTS_DFW_VERSION = 100;
inline constexpr uint32_t RTS_DFW_RECSIZE = 68;
// The largest program a socket gathers, and the largest a reply carries
// whole (one TLV).
inline constexpr uint32_t RTS_DFW_PROGRAM_MAX = 16u << 20;
inline constexpr uint32_t RTS_DFW_WHOLE_MAX = 65535;

inline constexpr uint8_t IFS_TYPE_DFW = 7;

int rts_dfwmproc(void *member, struct mbuf **replies, routecb_t *rtcb);
uint32_t rts_dfwmlen(int whole, uint32_t length);
// A filter message carrying the program's first length bytes (whole) or
// its 344-byte head, appended to *list; 0 or ENOBUFS.
int rts_dfwmput(int op, uint32_t seq, uint8_t family, uint32_t index, uint32_t size, uint32_t offset,
    uint32_t length, const void *data, int whole, struct mbuf **list);

// The delete message of a filter: size 0 and a head holding only its name.
int rts_dfwdelmput(uint8_t family, uint32_t index, const char *name, struct mbuf **list);

#endif
