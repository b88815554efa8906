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
// The fixed length of a filter's delete message.
uint32_t rts_dfwdelmlen(void);
int rts_dfwdelmput(uint8_t family, uint32_t index, const char *name, struct mbuf **list);

// The firewall topic (RTS_TOPIC_DFW): every filter's add, change and
// delete told to the subscribed daemons with the program's 344-byte head.
struct dph;
typedef void rts_dfwm_listener_fn(void *arg, int op, uint8_t family, uint32_t index, uint32_t size,
    const struct dph *image);
int rts_dfwmregister(int unregister, rts_dfwm_listener_fn *cb, void *arg);
void rts_dfwmreport(int op, uint8_t family, uint32_t index, uint32_t size, const struct dph *image);
void rts_dfwmreporter(void *list, int op, uint8_t family, uint32_t index, uint32_t size, const struct dph *image);

// The counter reply (type 22): one message per piece of whole records, a
// piece flagged while more follow, linked through m_nextpkt, marked
// incomplete when not every engine answered in time. 0 or ENOBUFS.
struct socket;
int rts_dfwsmput(uint8_t op, uint32_t seq, uint8_t source, bool incomplete, uint32_t index, uint32_t ctx1,
    uint32_t ctx2, const uint8_t *data, uint32_t len, struct mbuf **list);
// Such a reply queued on the socket that asked, every piece or none.
void dfw_sm_reply(struct socket *so, struct mbuf *list);

// The firewall configuration blob of a filter index (major type 15, minor
// 21), and the one after it in the handler's order; null when none.
struct gencfg;
struct gencfg *dfw_get_filter_head(uint32_t index);
struct gencfg *dfw_get_next_filter_head(uint32_t index);

// What a filter's ifstate record names for the engines' slots: the live
// filter (null once deleted), or what the delete kept of it.
struct dfw_filter;
struct rts_ifstate;
struct dfw_filter *rts_dfw_filter_of(const struct rts_ifstate *ifs);
bool rts_dfw_deleted(const struct rts_ifstate *ifs, uint32_t *index, uint8_t *family, uint8_t *target);
// The name a deleted filter's record kept (null when none).
const char *rts_dfw_deleted_name(const struct rts_ifstate *ifs);

#endif
