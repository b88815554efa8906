#ifndef _NETRTSOCK_RTSOCK_IFSM_H_
#define _NETRTSOCK_RTSOCK_IFSM_H_

// Plain requests that read and clear the statistics of devices (type 15),
// units (16) and families (70), and read device alarms (20); the layout is
// in rtsock_ifsm_wire.h.
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/cfg/rtsock_pfestat.h"
#include "sys/netrtsock/if/rtsock_ifsm_wire.h"

struct ifallstats;
struct ifd_t;
struct ifl_t;

// The relay record a unit request publishes in rtcb_pfestati: the common
// part first, then what the asynchronous reply needs.
struct ifl_pfestat_info {
	struct pfestat_info info;
	uint32_t seq;
	uint32_t words[2];
};

// The unit part of an asynchronous forwarding-engine statistics request:
// what async_ifl_pfestat_reply takes to answer the daemon later.
struct ifl_pfestat_req {
	struct pfestat_req common;
	uint8_t op, kind;
	uint32_t seq;
	uint32_t words[2];
};

int rts_ifdsmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);
int rts_iflsmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);
int rts_iffsmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);

// A unit reply: its size, written into one buffer of that size, or across
// a chain that holds exactly that size.
uint32_t rts_iflsmlen(const struct ifl_t *ifl, const struct ifallstats *st);
int rts_iflsmput(uint8_t op, uint32_t seq, uint8_t kind, const struct ifl_t *ifl, uint32_t first_word,
    const struct ifallstats *st, uint8_t *buf);
int rts_iflsmput_chain(uint8_t op, uint32_t seq, uint8_t kind, const struct ifl_t *ifl, uint32_t first_word,
    const struct ifallstats *st, uint32_t size, struct mbuf **out);

// Device alarms (type 20): the plain request, the message of the alarm
// state of a device, and the topic (subscription bit 12) whose
// subscribers hear of alarm changes.
int rts_ifdalmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);
uint32_t rts_ifdalmlen(const struct ifd_t *ifd);
int rts_ifdalmput(uint8_t op, uint32_t seq, const struct ifd_t *ifd, uint16_t kind, uint32_t value, uint32_t value2,
    uint8_t *buf);
// The topic's listener table and socket reporter (rtsock_if_topic.cc).
int rts_ifdalmregister(int flag, void *callback, void *arg);
void rts_ifdalmreport(int op, struct ifd_t *ifd, uint32_t kind, uint32_t value, uint32_t value2);
void rts_ifdalmreporter(void *list, int op, struct ifd_t *ifd, uint32_t kind, uint32_t value, uint32_t value2);

// The reply to an asynchronous unit request, queued straight to the
// requesting socket; dropped when it cannot be built or does not fit.
void async_ifl_pfestat_reply(struct pfestat_req *req, struct ifl_t *ifl, struct ifallstats *st);

// MAC statistics (type 52) and the MAC database (type 51) of a device or
// unit, and the registered device types by name (type 17): plain requests
// answered in place of the request.
int rts_mac_statsmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);
int rts_mac_dbmproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);
int rts_ifdamproc(struct mbuf *m, struct mbuf **mp, routecb_t *rtcb);

// What the device's MAC database operation fills: the query's index flags
// first (the interface model reads them), then up to 12 entries, each in
// two 48-byte halves.
struct ifd_macdb_holder {
	uint32_t iflags;
	uint32_t count;
	uint8_t first[RTS_MACDB_MAX][RTS_MACDB_HALF];
	uint8_t second[RTS_MACDB_MAX][RTS_MACDB_HALF];
};

#endif
