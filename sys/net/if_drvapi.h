#ifndef _NET_IF_DRVAPI_H_
#define _NET_IF_DRVAPI_H_

// The driver interface: network-device drivers hold the device record as
// an opaque handle and reach it through these accessors: allocation and
// naming, the send queue and the output routine that feeds the driver,
// link state, the multicast address list, and the media-selection record.
#include "sys/net/if.h"
#include "sys/net/if_var.h"
#include "sys/sys/ioccom.h"
#include "sys/sys/queue.h"

struct mbuf;
struct ifmediareq;

// Driver flag bits (ifd_devflags).
inline constexpr uint16_t IFD_DRV_RUNNING = 0x0002;
inline constexpr uint16_t IFD_DRV_LINKDOWN = 0x0010;
inline constexpr uint16_t IFD_DRV_OACTIVE = 0x0200;     // the send queue overflowed once
inline constexpr uint32_t IFD_HARD_DOWN = 0x0001;        // ifd_flags

// The driver record, allocated with the device.
struct ifd_drv {
	void (*start)(struct ifd_t *);
	void *reserved;
	void *setup;                       // the driver's setup routine, found by name
	uint16_t timer;
	struct ifqueue snd;                // the send queue ("fxp_snd_q")
	uint32_t mtu;
	void *softc;
	uint64_t baudrate;
	uint8_t linksel;
	uint16_t linkflags;
	struct if_time last_flap;
	void (*input)(struct ifd_t *, struct mbuf *);
};

// Counters of the device's first counter block, 64 bits each.
enum ifd_counter {
	IFC_IBYTES, IFC_OBYTES, IFC_IPACKETS, IFC_OPACKETS, IFC_IMCASTS, IFC_IERRORS, IFC_IRESOURCE,
	IFC_IQDROPS, IFC_OERRORS, IFC_COLLISIONS, IFC_IDISCARDS, IFC_NCOUNTERS
};
uint64_t if_counter(const struct ifd_t *ifd, enum ifd_counter c);
void if_counter_set(struct ifd_t *ifd, enum ifd_counter c, uint64_t v);
void if_counter_add(struct ifd_t *ifd, enum ifd_counter c, int64_t n);

struct ifd_t *if_alloc(void);
void if_free(struct ifd_t *ifd);
void if_initmtx(struct ifd_t *ifd);
void if_recordlastflap(struct ifd_t *ifd);

int talvo_devoutput(struct ifd_t *ifd, struct mbuf *m);
void if_sendq_enq(struct ifd_t *ifd, struct mbuf *m);
int if_sendq_prepend(struct ifd_t *ifd, struct mbuf *m);
struct mbuf *if_dequeue(struct ifd_t *ifd);
int if_sendq_empty(struct ifd_t *ifd);
int is_sendq_empty(struct ifd_t *ifd);
int if_sendq_full(struct ifd_t *ifd);
void if_sendq_drop(struct ifd_t *ifd);
void if_setqlimits(struct ifd_t *ifd, int64_t rate);

int if_setdrvflagbits(struct ifd_t *ifd, uint16_t set, uint16_t clear);
uint16_t if_getdrvflags(struct ifd_t *ifd);
int if_setflagbits(struct ifd_t *ifd, uint32_t set, uint32_t clear);
void if_link_state_change(struct ifd_t *ifd, int state);
int if_setupmultiaddr(struct ifd_t *ifd, uint8_t (*out)[6], int *count, int max);

// The media-selection record.
struct ifmedia_entry {
	LIST_ENTRY(ifmedia_entry) link;
	uint32_t entry_media;
	uint32_t entry_data;
	void *entry_aux;
};

struct ifmedia {
	uint32_t media_mask;
	uint32_t media_word;
	struct ifmedia_entry *cur_entry;
	LIST_HEAD(, ifmedia_entry) entry_list;
	int (*change_cb)(struct ifd_t *);
	void (*status_cb)(struct ifd_t *, struct ifmediareq *);
};

// The media request of the get command (the set command carries the new
// word right after the name).
struct __attribute__((packed)) ifmediareq {
	char ifm_name[IFD_NAMELEN];
	uint32_t req_current;
	uint32_t req_mask;
	uint32_t req_status;
	uint32_t req_active;
	int32_t req_count;
	uint32_t req_list;                 // user address of the media words
};
static_assert(sizeof(struct ifmediareq) == 84);

inline constexpr uint32_t SIOCSIFMEDIA = 0xc04c6937;
inline constexpr uint32_t SIOCGIFMEDIA = 0xc0546938;
static_assert(SIOCGIFMEDIA == _IOWR('i', 56, sizeof(struct ifmediareq)));

void ifmedia_init(struct ifmedia *ifm, uint32_t dontcare, int (*change)(struct ifd_t *),
    void (*status)(struct ifd_t *, struct ifmediareq *));
void ifmedia_add(struct ifmedia *ifm, uint32_t word, uint32_t data, void *aux);
void ifmedia_removeall(struct ifmedia *ifm);
struct ifmedia_entry *ifmedia_match(struct ifmedia *ifm, uint32_t target, uint32_t mask);
void ifmedia_set(struct ifmedia *ifm, uint32_t target);
uint64_t ifmedia_baudrate(uint32_t word);
int ifmedia_ioctl(struct ifd_t *ifd, void *req, struct ifmedia *ifm, uint32_t cmd);

#endif
