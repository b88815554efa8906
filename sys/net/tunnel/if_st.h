#ifndef _NET_IF_ST_H_
#define _NET_IF_ST_H_
// Secure tunnel (st) devices and units: the host sends IPv4 and IPv6 into
// them and the engines carry the tunnel. The driver here makes "st"
// devices on a tunnel port; their units and families follow the unit and
// family hooks.
#include "sys/net/tunnel/if_xt.h"

struct mbuf;

inline constexpr uint8_t ST_LINKTYPE = 46, ST_ENCAPS = 69;

struct st_ifl {
	struct ifl_t ifl;
	struct xt_stats st_stats;          // kind word 5
	uint32_t st_mtu;                   // the unit's MTU: its link information's, else the device's
	uint8_t st_link[2];                // the two link bytes after the encapsulation
};

struct st_ifl *st_unit(struct ifl_t *ifl);   // null unless an st unit
// The device's output-drop counter (null unless an st device).
uint64_t *st_ifd_odrops(struct ifd_t *ifd);

int st_ifdconf(struct ifd_t *ifd, int op, uint32_t namelen, const char *name, void *req, struct ifd_t **out);
int st_iflconfig(struct ifd_t *ifd, struct ifl_t *ifl, int op, void *arg);
int st_iffconfig(struct ifd_t *ifd, struct iff_t *iff, int op, void *arg);

// The engines' transport for what the host sends into a unit (the chassis
// transport's, sys/nettnp); empty: the packet is dropped, ENETDOWN.
extern int (*st_engine_output)(struct ifd_t *ifd, struct mbuf *m);
// The device's output routine: a packet of one of its units (its output
// unit word names it), no link header, to the engines.
int st_ifoutput(struct ifd_t *ifd, struct mbuf *m);

// The families (sys/netinet/in_st.cc).
int in_st_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);
int in6_st_iffconfig(struct ifl_t *ifl, struct iff_t *iff, int op, void *arg);

#endif
