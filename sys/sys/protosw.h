#ifndef _SYS_PROTOSW_H_
#define _SYS_PROTOSW_H_

// Protocol switch entries: one per (socket type, protocol) pair of a domain,
// with the protocol's entry points and its user-request table.
#include "sys/types.h"

struct domain;
struct ifl_t;
struct mbuf;
struct sockaddr;
struct socket;
struct sockopt;
struct stat;
struct thread;
struct ucred;
struct uio;

typedef void pr_input_t(struct mbuf *m, int off);
typedef int pr_output_t(struct mbuf *m, struct socket *so);
typedef void pr_ctlinput_t(int cmd, struct sockaddr *sa, void *arg);
typedef int pr_ctloutput_t(struct socket *so, struct sockopt *sopt);
typedef int pr_usrreq_t(struct socket *so, int req, struct mbuf *m, struct mbuf *nam, struct mbuf *control);
typedef void pr_init_t(void);
typedef void pr_fasttimo_t(void);
typedef void pr_slowtimo_t(void);
typedef void pr_drain_t(void);

struct pr_usrreqs;

struct protosw {
	int16_t pr_type;              // socket type; 0 for a spare slot
	struct domain *pr_domain;     // filled at registration
	int16_t pr_protocol;          // PROTO_SPACER marks a spare slot
	int16_t pr_flags;             // PR_*
	pr_input_t *pr_input;
	pr_output_t *pr_output;
	pr_ctlinput_t *pr_ctlinput;
	pr_ctloutput_t *pr_ctloutput;
	pr_usrreq_t *pr_ousrreq;      // old-style user request, unused
	pr_init_t *pr_init;           // once, when the entry is initialised
	pr_fasttimo_t *pr_fasttimo;   // every 200 ms
	pr_slowtimo_t *pr_slowtimo;   // every 500 ms
	pr_drain_t *pr_drain;         // on low memory
	struct pr_usrreqs *pr_usrreqs;
};

inline constexpr int16_t PROTO_SPACER = 32767;   // a spare slot pf_proto_register may fill

// Protocol flags.
inline constexpr int16_t PR_ATOMIC = 0x01;       // records, sent all at once
inline constexpr int16_t PR_ADDR = 0x02;         // each record starts with the sender's address
inline constexpr int16_t PR_CONNREQUIRED = 0x04;
inline constexpr int16_t PR_WANTRCVD = 0x08;     // wants received notifications
inline constexpr int16_t PR_RIGHTS = 0x10;       // passes rights
inline constexpr int16_t PR_IMPLOPCL = 0x20;     // sending may connect and close
inline constexpr int16_t PR_LASTHDR = 0x40;      // the last header of the packet

// Send-request flags.
inline constexpr int PRUS_OOB = 0x1;
inline constexpr int PRUS_EOF = 0x2;
inline constexpr int PRUS_MORETOCOME = 0x4;

// The user-request table: eight leading bytes without meaning, then the
// requests in this order.
struct pr_usrreqs {
	uint32_t pru_leading[2];
	void (*pru_abort)(struct socket *so);
	int (*pru_accept)(struct socket *so, struct sockaddr **nam);
	int (*pru_attach)(struct socket *so, int proto, struct thread *td);
	int (*pru_bind)(struct socket *so, struct sockaddr *nam, struct thread *td);
	int (*pru_connect)(struct socket *so, struct sockaddr *nam, struct thread *td);
	int (*pru_connect2)(struct socket *so1, struct socket *so2);
	int (*pru_control)(struct socket *so, uint32_t cmd, caddr_t data, struct ifl_t *ifl, struct thread *td);
	void (*pru_detach)(struct socket *so);
	int (*pru_disconnect)(struct socket *so);
	int (*pru_listen)(struct socket *so, int backlog, struct thread *td);
	int (*pru_peeraddr)(struct socket *so, struct sockaddr **nam);
	int (*pru_rcvd)(struct socket *so, int flags);
	int (*pru_rcvoob)(struct socket *so, struct mbuf *m, int flags);
	int (*pru_send)(struct socket *so, int flags, struct mbuf *m, struct sockaddr *addr,
	    struct mbuf *control, struct thread *td);
	int (*pru_sense)(struct socket *so, struct stat *sb);
	int (*pru_shutdown)(struct socket *so);
	int (*pru_sockaddr)(struct socket *so, struct sockaddr **nam);
	int (*pru_sosend)(struct socket *so, struct sockaddr *addr, struct uio *uio, struct mbuf *top,
	    struct mbuf *control, int flags, struct thread *td);
	int (*pru_soreceive)(struct socket *so, struct sockaddr **paddr, struct uio *uio,
	    struct mbuf **mp0, struct mbuf **controlp, int *flagsp);
	int (*pru_sopoll)(struct socket *so, int events, struct ucred *cred, struct thread *td);
	void (*pru_sosetlabel)(struct socket *so);
	void (*pru_close)(struct socket *so);
};

// The requests a protocol refuses: each returns EOPNOTSUPP and does nothing.
int pru_accept_notsupp(struct socket *so, struct sockaddr **nam);
int pru_attach_notsupp(struct socket *so, int proto, struct thread *td);
int pru_bind_notsupp(struct socket *so, struct sockaddr *nam, struct thread *td);
int pru_connect_notsupp(struct socket *so, struct sockaddr *nam, struct thread *td);
int pru_connect2_notsupp(struct socket *so1, struct socket *so2);
int pru_control_notsupp(struct socket *so, uint32_t cmd, caddr_t data, struct ifl_t *ifl, struct thread *td);
int pru_disconnect_notsupp(struct socket *so);
int pru_listen_notsupp(struct socket *so, int backlog, struct thread *td);
int pru_peeraddr_notsupp(struct socket *so, struct sockaddr **nam);
int pru_rcvd_notsupp(struct socket *so, int flags);
int pru_rcvoob_notsupp(struct socket *so, struct mbuf *m, int flags);
int pru_send_notsupp(struct socket *so, int flags, struct mbuf *m, struct sockaddr *addr,
    struct mbuf *control, struct thread *td);
int pru_shutdown_notsupp(struct socket *so);
int pru_sockaddr_notsupp(struct socket *so, struct sockaddr **nam);
int pru_sosend_notsupp(struct socket *so, struct sockaddr *addr, struct uio *uio, struct mbuf *top,
    struct mbuf *control, int flags, struct thread *td);
int pru_soreceive_notsupp(struct socket *so, struct sockaddr **paddr, struct uio *uio,
    struct mbuf **mp0, struct mbuf **controlp, int *flagsp);
int pru_sopoll_notsupp(struct socket *so, int events, struct ucred *cred, struct thread *td);
// The table of a spare slot.
extern struct pr_usrreqs nousrreqs;

// What protosw_init puts into a table's empty send, receive, poll and sense
// slots: the socket layer's generic send, receive and poll, and the report
// of the send buffer's high-water mark as block size.
struct pru_generic_ops {
	int (*sosend)(struct socket *so, struct sockaddr *addr, struct uio *uio, struct mbuf *top,
	    struct mbuf *control, int flags, struct thread *td);
	int (*soreceive)(struct socket *so, struct sockaddr **paddr, struct uio *uio,
	    struct mbuf **mp0, struct mbuf **controlp, int *flagsp);
	int (*sopoll)(struct socket *so, int events, struct ucred *cred, struct thread *td);
	int (*sense)(struct socket *so, struct stat *sb);
};
extern struct pru_generic_ops pru_generic;

void protosw_init(struct protosw *pr);
struct protosw *pffindtype(int family, int type);
struct protosw *pffindproto(int family, int protocol, int type);
int pf_proto_register(int family, struct protosw *npr);
int pf_proto_unregister(int family, int protocol, int type);
void pfctlinput(int cmd, struct sockaddr *sa);
void pfctlinput2(int cmd, struct sockaddr *sa, void *ctlparam);

#endif
