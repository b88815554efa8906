#ifndef _NET_IF_DRVAPI_H_
#define _NET_IF_DRVAPI_H_

// The driver interface: network-device drivers hold the device record as
// an opaque handle and reach it through these accessors: allocation and
// naming, the send queue and the output routine that feeds the driver,
// link state, the multicast address list, and the media-selection record.
#include "sys/net/if/if.h"
#include "sys/net/if/if_var.h"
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
// Names the device "<driver><unit>" and finds the driver's setup routine,
// "<driver>_setup_interface_talvo", in the kernel's symbols (a symbol name
// longer than the area is not looked up).
inline constexpr size_t IF_SETUP_SYMLEN = 30;
void if_initname(struct ifd_t *ifd, const char *name, int unit);
// The address of a kernel symbol (printed with its size), or null.
void *ddi_get_symbol_address(const char *name);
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

// Plain accessors of the device and its driver record (0 unless they
// give a value).
int if_setflags(struct ifd_t *ifd, uint32_t flags);
uint32_t if_getflags(struct ifd_t *ifd);
int if_setmtu(struct ifd_t *ifd, uint32_t mtu);
uint32_t if_getmtu(struct ifd_t *ifd);
int if_setsoftc(struct ifd_t *ifd, void *softc);
void *if_getsoftc(struct ifd_t *ifd);
int if_setindex(struct ifd_t *ifd, uint16_t index);
uint16_t if_getifidx(struct ifd_t *ifd);
int if_setlinkflags(struct ifd_t *ifd, uint16_t flags);
int if_setlinksel(struct ifd_t *ifd, uint8_t sel);
int if_setbaudrate(struct ifd_t *ifd, uint32_t rate);
// The unit the device carries (its first), or null.
struct ifl_t *if_getiflogical(struct ifd_t *ifd);
int if_initmedia(struct ifd_t *ifd);
int if_settimer(struct ifd_t *ifd, uint16_t value);
void if_setrcvif(struct mbuf *m, struct ifd_t *ifd);
int if_input(struct ifd_t *ifd, struct mbuf *m);
// Counters: the inc forms add a signed count, the set forms store one
// sign-extended.
int if_incipackets(struct ifd_t *ifd, int32_t n);
int if_incopackets(struct ifd_t *ifd, int32_t n);
int if_incierrors(struct ifd_t *ifd, int32_t n);
int if_incoerrors(struct ifd_t *ifd, int32_t n);
int if_inciqdrops(struct ifd_t *ifd, int32_t n);
void if_incibytes(struct ifd_t *ifd, int32_t n);
void if_inciresourcerrors(struct ifd_t *ifd, int32_t n);
void if_incidiscards(struct ifd_t *ifd, int32_t n);
int if_setierrors(struct ifd_t *ifd, int32_t n);
int if_setcollisions(struct ifd_t *ifd, int32_t n);
void if_setoerrors(struct ifd_t *ifd, int32_t n);
void if_setipackets(struct ifd_t *ifd, int32_t n);
void if_setopackets(struct ifd_t *ifd, int32_t n);
void if_setibytes(struct ifd_t *ifd, int32_t n);
void if_setobytes(struct ifd_t *ifd, int32_t n);
void if_setimcasts(struct ifd_t *ifd, int32_t n);

// Entry points drivers link against that do nothing here.
int if_vlantrunkinuse(struct ifd_t *ifd);
int if_clearhwassist(struct ifd_t *ifd);
int if_sethwassistbits(struct ifd_t *ifd, int set, int clear);
int if_gethwassist(struct ifd_t *ifd);
int if_setsendqlen(struct ifd_t *ifd, int len);
int if_setifheaderlen(struct ifd_t *ifd, int len);
int if_setsendqready(struct ifd_t *ifd);
int if_getcapenable(struct ifd_t *ifd);
int if_setcapabilities(struct ifd_t *ifd, int caps);
int if_setcapabilitiesbit(struct ifd_t *ifd, int set, int clear);
int if_getcapabilities(struct ifd_t *ifd);
int if_setcapenable(struct ifd_t *ifd, int caps);
int if_setcapenablebit(struct ifd_t *ifd, int set, int clear);
int if_togglecapenable(struct ifd_t *ifd, int caps);
int if_getvtag(struct mbuf *m);
int ether_ioctl(struct ifd_t *ifd, uint32_t cmd, void *data);
void if_setvtag(struct mbuf *m, int tag);
void if_sethwassist(struct ifd_t *ifd, int bits);
void if_maddr_rlock(struct ifd_t *ifd);
void if_maddr_runlock(struct ifd_t *ifd);
void arp_ifinit(struct ifd_t *ifd, void *ifa);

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
