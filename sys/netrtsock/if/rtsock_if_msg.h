#ifndef _NETRTSOCK_RTSOCK_IF_MSG_H_
#define _NETRTSOCK_RTSOCK_IF_MSG_H_

// Interface messages on the routing socket: the device (5), unit (6),
// family (7) and address (8) handlers, their message builders, the topic
// listener tables that report every change, and the ifstate types that
// record every change in the chain (types 0 to 3).
//
// Locks: none of their own. Everything runs under the routing socket's
// request serialisation and Giant (the callers'); the listener tables are
// written only at subscription time.
#include "sys/net/if/if.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/sys/types.h"

struct mbuf;
struct rts_ifstate;
struct rts_ifstate_ident;

// Device and unit messages of the stack's own ports ("vcp-" devices) are
// the device-route library's: when it claims one (a result other than -1)
// that result answers the writer and the interface model never sees it.
extern int (*rts_devrt_if_msg)(uint8_t type, uint8_t op, const void *member);

// Message versions and decoded record sizes.
inline constexpr uint8_t RTS_IFD_VERSION = 106;
inline constexpr uint8_t RTS_IFL_VERSION = 107;
inline constexpr uint8_t RTS_IFF_VERSION = 102;
inline constexpr uint8_t RTS_IFA_VERSION = 101;
inline constexpr uint8_t RTS_IFDEST_VERSION = 99;
inline constexpr uint8_t RTS_IFVC_VERSION = 113;
inline constexpr uint8_t RTS_IFVP_VERSION = 100;
inline constexpr uint16_t RTS_IFD_RECSIZE = 148;
inline constexpr uint16_t RTS_IFL_RECSIZE = 188;
inline constexpr uint16_t RTS_IFF_RECSIZE = 252;
inline constexpr uint16_t RTS_IFA_RECSIZE = 144;
inline constexpr uint16_t RTS_IFDEST_RECSIZE = 72;
inline constexpr uint16_t RTS_IFVC_RECSIZE = 240;
inline constexpr uint16_t RTS_IFVP_RECSIZE = 248;

// Content masks of replies.
inline constexpr uint32_t RTS_IFD_REPLY_MASK = 0x7f2f;
inline constexpr uint32_t RTS_IFL_REPLY_MASK = 0x747f;
inline constexpr uint32_t RTS_IFL_NEW_MASK = 0x347b;

// Info item of an opaque information block.
inline constexpr uint32_t RTS_INFO_GENERIC = 0x070000ff;
// Info items that carry a multiservice device's password.
inline constexpr uint32_t RTS_INFO_PASSWORD = 0x05c;
inline constexpr uint32_t RTS_INFO_MULTISERVICE_OPTIONS = 0x05d;

// Ifstate types.
inline constexpr uint8_t IFS_TYPE_IFD = 0;
inline constexpr uint8_t IFS_TYPE_IFL = 1;
inline constexpr uint8_t IFS_TYPE_IFF = 2;
inline constexpr uint8_t IFS_TYPE_IFA = 3;
inline constexpr uint8_t IFS_TYPE_IFVP = 22;     // ATM virtual path
inline constexpr uint8_t IFS_TYPE_IFVC = 24;     // ATM or Frame Relay circuit
inline constexpr uint32_t IFS_TYPE_ALARM = 25;   // interest bit of alarm takers

// Client class masks.
inline constexpr uint32_t IFS_CLASS_ALL = 15;
inline constexpr uint32_t IFS_CLASS_RE = 2;

// Listener table of one topic.
inline constexpr uint32_t RTS_MAX_LISTENERS = 8;
struct rts_listener {
	void *callback;
	void *arg;
};

using rts_ifd_listener_t = void (*)(void *arg, int op, struct ifd_t *, uint32_t mask);
using rts_ifl_listener_t = void (*)(void *arg, int op, struct ifl_t *, uint32_t mask);
using rts_iff_listener_t = void (*)(void *arg, int op, struct iff_t *);
using rts_ifa_listener_t = void (*)(void *arg, int op, struct ifa_t *);

extern struct rts_listener rts_ifdreporters[RTS_MAX_LISTENERS];
extern struct rts_listener rts_iflreporters[RTS_MAX_LISTENERS];
extern struct rts_listener rts_iffreporters[RTS_MAX_LISTENERS];
extern struct rts_listener rts_ifflreporters[RTS_MAX_LISTENERS];
extern struct rts_listener rts_ifareporters[RTS_MAX_LISTENERS];
extern struct rts_listener rts_ifalreporters[RTS_MAX_LISTENERS];
// The counts are the interface model's (if.h): it reports only while one
// is non-zero.

// Register (flag 0) or remove (flag non-zero) a listener: 1 done, 0 not.
int rts_ifdregister(int flag, void *callback, void *arg);
int rts_iflregister(int flag, void *callback, void *arg);
int rts_iffregister(int flag, void *callback, void *arg);
int rts_ifflocalregister(int flag, void *callback, void *arg);
int rts_ifaregister(int flag, void *callback, void *arg);
int rts_ifalocalregister(int flag, void *callback, void *arg);

void rts_ifdreport(int op, struct ifd_t *ifd, uint32_t mask);
void rts_iflreport(int op, struct ifl_t *ifl, uint32_t mask);
void rts_iffreport(int op, struct iff_t *iff);
void rts_ifflreport(int op, struct iff_t *iff);
void rts_ifareport(int op, struct ifa_t *ifa);
void rts_ifalreport(int op, struct ifa_t *ifa);
void rts_ifl_kern_report(int op, struct ifl_t *ifl, uint32_t mask);
void rts_iff_kern_report(int op, struct iff_t *iff);

// Socket reporters: the argument is the topic's subscriber list.
void rts_ifdreporter(void *list, int op, struct ifd_t *ifd, uint32_t mask);
void rts_iflreporter(void *list, int op, struct ifl_t *ifl, uint32_t mask);
void rts_iffreporter(void *list, int op, struct iff_t *iff);
void rts_ifareporter(void *list, int op, struct ifa_t *ifa);
// Destinations: the route layer's report of a changed destination (the
// address whose destination it is), its listener table and its reporter.
int rts_ifdest_register(int flag, void *callback, void *arg);
void rts_ifdest_report(int op, struct iff_t *iff, struct ifa_t *ifa);
void rts_ifdest_reporter(void *list, int op, struct ifa_t *ifa);
// ATM paths: the interface model's report, the listener table and the
// reporter of bit 22.
using rts_ifvp_listener_t = void (*)(void *arg, int op, struct ifvp_t *);
extern struct rts_listener rts_ifvpreporters[RTS_MAX_LISTENERS];
int rts_ifvpregister(int flag, void *callback, void *arg);
void rts_ifvpreport(int op, struct ifvp_t *vp, int arg);
void rts_ifvpreporter(void *list, int op, struct ifvp_t *vp);
using rts_ifvc_listener_t = void (*)(void *arg, int op, struct ifvc_t *, int);
extern struct rts_listener rts_ifvcreporters[RTS_MAX_LISTENERS];
int rts_ifvcregister(int flag, void *callback, void *arg);
void rts_ifvcreport(int op, struct ifvc_t *vc, int arg);
void rts_ifvcreporter(void *list, int op, struct ifvc_t *vc, int arg);

// Handlers of the encoded dispatch table.
int rts_ifdmproc(void *member, struct mbuf **replies, routecb_t *rtcb);
int rts_iflmproc(void *member, struct mbuf **replies, routecb_t *rtcb);
int rts_iffmproc(void *member, struct mbuf **replies, routecb_t *rtcb);
int rts_ifamproc(void *member, struct mbuf **replies, routecb_t *rtcb);
int rts_ifdstmproc(void *member, struct mbuf **replies, routecb_t *rtcb);
int rts_ifvpmproc(void *member, struct mbuf **replies, routecb_t *rtcb);
int rts_ifvcmproc(void *member, struct mbuf **replies, routecb_t *rtcb);

// The interface model's view of a request on rtcb: its credential, sender
// and the scopes the socket may use for op. The handler enters it
// (if_req_enter) for the duration of the call.
struct if_req_ctx;
void rts_if_req_ctx_init(routecb_t *rtcb, int op, struct if_req_ctx *ctx);
// A request's info items in the interface model's form (valid until the
// next request); 0 or E2BIG.
struct if_info_item;
struct rts_hdr_rec;
int rts_if_req_items(const rts_hdr_rec &hdr, const struct if_info_item **items, uint32_t *nitems);

// Builders: a decoded message chain pushed onto *chain (linked through
// m_nextpkt). 0, or an errno with nothing pushed.
// A mask bit of rts_ifdmput: the message is the backup routing engine's,
// which keeps the media's secrets (a service device's password).
inline constexpr uint32_t RTS_IFD_MASK_SECRETS = 0x80000000u;
int rts_ifdmput(int op, uint32_t seq, struct ifd_t *ifd, uint32_t mask, struct mbuf **chain);
int rts_iflmput(int op, uint32_t seq, struct ifl_t *ifl, uint32_t mask, struct mbuf **chain, void *arg);
int rts_iffmput(int op, uint32_t seq, struct iff_t *iff, uint32_t mask, uint32_t reserved, struct mbuf **chain,
    void *deps);
int rts_ifamput(int op, uint32_t seq, struct ifa_t *ifa, uint32_t mask, struct mbuf **chain, void *deps);
// The destination of an address: its unit, state (1 while the address
// carries bit 0x4) and prefix; ENOMEM when there is no record, a name or
// prefix without room is left out.
int rts_ifdstmput(int op, uint32_t seq, struct ifa_t *ifa, struct mbuf **chain);
// A path with its device's name and the counters its device fills for the
// content selector (a delete: the device index and VPI alone); ENOBUFS.
int rts_ifvpmput(int op, uint32_t seq, uint16_t selector, struct ifvp_t *vp, struct mbuf **chain);
// The delete message of a path, from its number and its device's index.
int rts_ifvp_delete_msg(uint16_t vpi, uint16_t devidx, struct mbuf **chain);
// Circuits (type 27): the message a get answers (content selector 0: the
// full reply with the counter lists), and a delete naming the circuit by
// its unit, key and far-end address.
int rts_ifvcmput(int op, uint32_t seq, uint8_t selector, struct ifvc_t *vc, struct mbuf **chain);
int rts_ifvc_delete_msg(uint32_t ifl_index, uint32_t key, uint32_t dst, struct mbuf **chain);
// 0 when all is non-zero, else whether the interface model ignores af.
int rts_iff_ignore(uint8_t af, int all);

// Ifstate types 0 to 3, 22 and 24 (registration at start-up).
void rts_if_ifstate_init(void *);
int rts_ifd_ifstate_attach(struct ifd_t *ifd);
int rts_ifl_ifstate_attach(struct ifd_t *ifd, struct ifl_t *ifl);
int rts_iff_ifstate_attach(struct ifl_t *ifl, struct iff_t *iff);
int rts_ifa_ifstate_attach(struct ifa_t *ifa);
void rts_ifd_ifstate_change(struct ifd_t *ifd, uint32_t flags, const struct ifd_alarm_info *alarm);
// The device's state again, unchanged, to the engine clients.
void rts_ifd_ifstate_reannounce(struct ifd_t *ifd);
void rts_ifl_ifstate_change(struct ifl_t *ifl, uint32_t flags);
void rts_iff_ifstate_change(struct iff_t *iff);
void rts_iff_ifstate_change_for_type(struct iff_t *iff, uint32_t cls);
void rts_ifa_ifstate_change(struct ifa_t *ifa, uint32_t flags);
void rts_ifd_mstate_ifstate_change(struct ifd_t *ifd, uint8_t peer_type, uint16_t peer_index);
void rts_ifd_ifstate_detach(struct ifd_t *ifd);
void rts_ifl_ifstate_detach(struct ifl_t *ifl, uint16_t pfe, uint8_t nopfe);
void rts_iff_ifstate_detach(struct iff_t *iff);
void rts_ifa_ifstate_detach(struct ifa_t *ifa);
int rts_ifvp_ifstate_attach(struct ifvp_t *ifvp);
int rts_ifvc_ifstate_attach(struct ifvc_t *ifvc);
void rts_ifvp_ifstate_change(struct ifvp_t *ifvp);
void rts_ifvc_ifstate_change(struct ifvc_t *ifvc);
void rts_ifvp_ifstate_detach(struct ifvp_t *ifvp);
void rts_ifvc_ifstate_detach(struct ifvc_t *ifvc);

// Delete builders: one decoded message pushed onto *chain; 0 or ENOBUFS.
int rts_ifddelmput(struct rts_ifstate_ident *ident, struct mbuf **chain);
int rts_ifldelmput(struct rts_ifstate_ident *ident, struct mbuf **chain);
int rts_iffdelmput(struct rts_ifstate_ident *ident, struct mbuf **chain);
int rts_ifadelmput(struct rts_ifstate_ident *ident, struct mbuf **chain);
int rts_ifvpdelmput(struct rts_ifstate_ident *ident, struct mbuf **chain);
int rts_ifvcdelmput(struct rts_ifstate_ident *ident, struct mbuf **chain);
// The plain-form sizes of those deletes, from the delete identity (for
// modules; 0 while the record has none).
uint32_t rts_ifddelmlen(struct rts_ifstate_ident *ident);
uint32_t rts_ifldelmlen(struct rts_ifstate_ident *ident);
uint32_t rts_iffdelmlen(struct rts_ifstate_ident *ident);
uint32_t rts_ifadelmlen(struct rts_ifstate_ident *ident);
uint32_t rts_ifvpdelmlen(struct rts_ifstate_ident *ident);

// The interface branch of "net.routetable" and its walk functions.
struct rts_dump_args;
int rts_if_dump(struct rts_dump_args *a);
void sysctl_dumpifd(void *walk, struct ifd_t *ifd);
void sysctl_dumpifl(void *walk, struct ifl_t *ifl);

// Startup registration of the handlers, the topics and the interface
// model's hooks.
void rts_if_topics_init(void);
void rts_if_msg_init(void *);

#endif
