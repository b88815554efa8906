#ifndef _SYS_SOCKETCALLS_H_
#define _SYS_SOCKETCALLS_H_

// The socket system calls and the descriptor operations of sockets: the
// user-facing edge of the socket layer (uipc_syscalls.cc, sys_socket.cc).
#include "sys/file.h"
#include "sys/socket.h"
#include "sys/sysent.h"
#include "sys/types.h"
#include "sys/uio.h"

struct filedesc;
struct mbuf;
struct sockaddr;
struct socket;
struct thread;

// Socket addresses copied in from a caller: at most this many bytes.
inline constexpr size_t SOCK_MAXADDRLEN = 255;
// Family numbers below this, in the length byte of an address whose family
// byte is 0, are old-format families.
inline constexpr uint8_t SOCK_OLDFAMILY_LIMIT = 81;

// The user's records (32-bit machine, little-endian words).
inline constexpr size_t MSGHDR32_SIZE = 28;     // name, namelen, iov, iovlen, control, controllen, flags
inline constexpr size_t OMSGHDR32_SIZE = 24;    // name, namelen, iov, iovlen, accrights, accrightslen
inline constexpr size_t SOCKLEN32_SIZE = 4;

// A message header in the kernel. The iovec array is in kernel memory; the
// name and control pointers are the caller's (user addresses as pointer
// values for the user wrappers).
struct msghdr {
	void *msg_name;
	uint32_t msg_namelen;
	struct iovec *msg_iov;
	uint32_t msg_iovlen;
	void *msg_control;
	uint32_t msg_controllen;
	int32_t msg_flags;
};

// The descriptor operations of sockets.
extern struct fileops socketops;
int soo_read(struct file *fp, struct uio *uio, struct ucred *active_cred, int flags, struct thread *td);
int soo_write(struct file *fp, struct uio *uio, struct ucred *active_cred, int flags, struct thread *td);
int soo_ioctl(struct file *fp, uint32_t cmd, void *data, struct ucred *active_cred, struct thread *td);
int soo_poll(struct file *fp, int events, struct ucred *active_cred, struct thread *td);
int soo_stat(struct file *fp, struct stat *ub, struct ucred *active_cred, struct thread *td);
int soo_close(struct file *fp, struct thread *td);

// Giant around socket work while the network stack is not MP-safe
// (debug.mpsafenet 0); net_lock_giant says whether it took it.
bool net_lock_giant(void);
void net_unlock_giant(bool held);
// net_lock_giant for the scope it is declared in.
class net_giant_guard {
public:
	net_giant_guard() : held_(net_lock_giant()) {}
	~net_giant_guard() { net_unlock_giant(held_); }
	net_giant_guard(const net_giant_guard &) = delete;
	net_giant_guard &operator=(const net_giant_guard &) = delete;

private:
	bool held_;
};

// What the socket layer asks of the layers above it: the sockets' security
// association bindings (IPsec) and the interface requests ('i' ioctls).
// Each layer registers its own slots; the others keep their defaults (no
// bindings to keep, the option refused, no interface requests).
struct sockopt;
struct sock_net_ops {
	int (*sainfo_alloc)(struct socket *so);          // 0, or why the socket cannot be made
	void (*sainfo_free)(struct socket *so);
	int (*sainfo_set)(struct socket *so, struct sockopt *sopt);   // SO_SAINFO
	int (*ifioctl)(struct socket *so, uint32_t cmd, void *data, struct thread *td);
};
extern struct sock_net_ops sock_net_hooks;
void sock_net_ops_register(const struct sock_net_ops *ops);

// The trusted channel's hook: installed by the trusted channel, null while
// there is none. `active` is the FIPS-mode-and-switch test, `check` is
// set_trusted_channel (socket, IPv4 or IPv6 address, per-message flag),
// called under the socket lock.
struct sock_trusted_channel {
	int (*active)(void);
	int (*check)(struct socket *so, struct sockaddr *sa, int per_message);
};
extern const struct sock_trusted_channel *sock_trusted_channel;

// The trusted channel (sys/netipsec/ipsec_trusted_channel.cc): on while its exclusion
// table exists; the check attaches the internal SA to a socket for an
// address whose port is not excluded.
extern int trusted_channel;
int set_trusted_channel(struct socket *so, struct sockaddr *sa, int per_message);
void dump_hash_table(void);
struct sysctl_oid;
struct sysctl_req;
int trusted_channel_port_exclusion(struct sysctl_oid *oidp, void *arg1, int32_t arg2, struct sysctl_req *req);

// Kernel entry points.
int getsock(struct filedesc *fdp, int fd, struct file **fpp);
int getsockaddr(struct sockaddr **namp, uvaddr_t uaddr, size_t len);
int sockargs(struct mbuf **mp, uvaddr_t buf, int32_t buflen, int type);
int kern_bind(struct thread *td, int fd, struct sockaddr *sa);
int kern_connect(struct thread *td, int fd, struct sockaddr *sa);
int kern_sendit(struct thread *td, int s, struct msghdr *mp, int flags, struct mbuf *control, struct sockaddr *to,
    enum uio_seg segflg);
// namelenp: a user address for the name length (0: none).
int kern_recvit(struct thread *td, int s, struct msghdr *mp, uvaddr_t namelenp, enum uio_seg segflg,
    struct mbuf **controlp);
int kern_setsockopt(struct thread *td, int s, int level, int name, void *val, enum uio_seg valseg, int32_t valsize);
int kern_getsockopt(struct thread *td, int s, int level, int name, void *val, enum uio_seg valseg,
    int32_t *valsize);
int sendit(struct thread *td, int s, struct msghdr *mp, int flags);
int recvit(struct thread *td, int s, struct msghdr *mp, uvaddr_t namelenp);

// Argument records: the calls' 32-bit words.
struct socket_args {
	register_t domain;
	register_t type;
	register_t protocol;
};
struct socketpair_args {
	register_t domain;
	register_t type;
	register_t protocol;
	uvaddr_t rsv;
};
struct bind_args {
	register_t s;
	uvaddr_t name;
	register_t namelen;
};
struct connect_args {
	register_t s;
	uvaddr_t name;
	register_t namelen;
};
struct listen_args {
	register_t s;
	register_t backlog;
};
struct accept_args {
	register_t s;
	uvaddr_t name;
	uvaddr_t anamelen;
};
struct shutdown_args {
	register_t s;
	register_t how;
};
struct sendto_args {
	register_t s;
	uvaddr_t buf;
	u_int len;
	register_t flags;
	uvaddr_t to;
	register_t tolen;
};
struct osend_args {
	register_t s;
	uvaddr_t buf;
	u_int len;
	register_t flags;
};
struct sendmsg_args {
	register_t s;
	uvaddr_t msg;
	register_t flags;
};
struct recvfrom_args {
	register_t s;
	uvaddr_t buf;
	u_int len;
	register_t flags;
	uvaddr_t from;
	uvaddr_t fromlenaddr;
};
struct orecv_args {
	register_t s;
	uvaddr_t buf;
	u_int len;
	register_t flags;
};
struct recvmsg_args {
	register_t s;
	uvaddr_t msg;
	register_t flags;
};
struct setsockopt_args {
	register_t s;
	register_t level;
	register_t name;
	uvaddr_t val;
	register_t valsize;
};
struct getsockopt_args {
	register_t s;
	register_t level;
	register_t name;
	uvaddr_t val;
	uvaddr_t avalsize;
};
struct getsockname_args {
	register_t fdes;
	uvaddr_t asa;
	uvaddr_t alen;
};

int sys_socket(struct thread *td, struct socket_args *uap);
int sys_socketpair(struct thread *td, struct socketpair_args *uap);
int sys_bind(struct thread *td, struct bind_args *uap);
int sys_connect(struct thread *td, struct connect_args *uap);
int sys_listen(struct thread *td, struct listen_args *uap);
int sys_accept(struct thread *td, struct accept_args *uap);
int sys_oaccept(struct thread *td, struct accept_args *uap);
int sys_shutdown(struct thread *td, struct shutdown_args *uap);
int sys_sendto(struct thread *td, struct sendto_args *uap);
int sys_osend(struct thread *td, struct osend_args *uap);
int sys_sendmsg(struct thread *td, struct sendmsg_args *uap);
int sys_osendmsg(struct thread *td, struct sendmsg_args *uap);
int sys_recvfrom(struct thread *td, struct recvfrom_args *uap);
int sys_orecvfrom(struct thread *td, struct recvfrom_args *uap);
int sys_orecv(struct thread *td, struct orecv_args *uap);
int sys_recvmsg(struct thread *td, struct recvmsg_args *uap);
int sys_orecvmsg(struct thread *td, struct recvmsg_args *uap);
int sys_setsockopt(struct thread *td, struct setsockopt_args *uap);
int sys_getsockopt(struct thread *td, struct getsockopt_args *uap);
int sys_getsockname(struct thread *td, struct getsockname_args *uap);
int sys_ogetsockname(struct thread *td, struct getsockname_args *uap);
int sys_getpeername(struct thread *td, struct getsockname_args *uap);
int sys_ogetpeername(struct thread *td, struct getsockname_args *uap);

// Shared bodies of the new and old forms (compat: old address format).
int accept1(struct thread *td, struct accept_args *uap, int compat);
int getsockname1(struct thread *td, struct getsockname_args *uap, int compat);
int getpeername1(struct thread *td, struct getsockname_args *uap, int compat);

#endif
