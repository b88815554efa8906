#ifndef _NET_IF_IOCTL_H_
#define _NET_IF_IOCTL_H_

// The classic interface ioctls of sockets (group 'i'): the user's request
// layouts and the command numbers (host programs include them too), and
// the small device functions of the classic interface. Configuration goes
// through the routing socket; of the classic commands only the list, the
// flag query and the address queries are answered.
#include "sys/sys/ioccom.h"
#include <cstdint>

inline constexpr uint32_t IFNAMSIZ = 60;

// The request as the user lays it out: the full name ("device.unit"), then
// a socket address (length byte, family byte) or, for the flag query, a
// 16-bit flags word. The old address form has a 16-bit family in place of
// the length and family bytes.
struct __attribute__((packed)) ifreq {
	char ifr_name[IFNAMSIZ];
	union {
		uint8_t ifru_addr[16];
		uint16_t ifru_flags;
	} ifr_ifru;
};
static_assert(sizeof(struct ifreq) == 76);

// The list request: the buffer's length (reduced by what was left over)
// and its user address.
struct __attribute__((packed)) ifconf {
	uint32_t ifc_len;
	uint32_t ifc_buf;        // user address
};
static_assert(sizeof(struct ifconf) == 8);

// An entry whose address is longer than the request's union: the name,
// then the address's own bytes.
inline constexpr uint32_t IFREQ_ADDR_MAX = sizeof(((struct ifreq *)nullptr)->ifr_ifru.ifru_addr);

inline constexpr uint32_t OSIOCGIFCONF = _IOWR('i', 20, sizeof(struct ifconf));
inline constexpr uint32_t SIOCGIFCONF = _IOWR('i', 36, sizeof(struct ifconf));
inline constexpr uint32_t SIOCGIFFLAGS = _IOWR('i', 17, sizeof(struct ifreq));
inline constexpr uint32_t SIOCSIFFLAGS = _IOW('i', 16, sizeof(struct ifreq));
inline constexpr uint32_t SIOCSIFMETRIC = _IOW('i', 24, sizeof(struct ifreq));
inline constexpr uint32_t SIOCGIFMETRIC = _IOWR('i', 23, sizeof(struct ifreq));
inline constexpr uint32_t SIOCSIFADDR = _IOW('i', 12, sizeof(struct ifreq));
inline constexpr uint32_t SIOCSIFDSTADDR = _IOW('i', 14, sizeof(struct ifreq));
inline constexpr uint32_t SIOCSIFBRDADDR = _IOW('i', 19, sizeof(struct ifreq));
inline constexpr uint32_t SIOCSIFNETMASK = _IOW('i', 22, sizeof(struct ifreq));
inline constexpr uint32_t SIOCGIFADDR = _IOWR('i', 33, sizeof(struct ifreq));
inline constexpr uint32_t SIOCGIFDSTADDR = _IOWR('i', 34, sizeof(struct ifreq));
inline constexpr uint32_t SIOCGIFBRDADDR = _IOWR('i', 35, sizeof(struct ifreq));
inline constexpr uint32_t SIOCGIFNETMASK = _IOWR('i', 37, sizeof(struct ifreq));
inline constexpr uint32_t OSIOCGIFADDR = _IOWR('i', 13, sizeof(struct ifreq));
inline constexpr uint32_t OSIOCGIFDSTADDR = _IOWR('i', 15, sizeof(struct ifreq));
inline constexpr uint32_t OSIOCGIFBRDADDR = _IOWR('i', 18, sizeof(struct ifreq));
inline constexpr uint32_t OSIOCGIFNETMASK = _IOWR('i', 21, sizeof(struct ifreq));
static_assert(OSIOCGIFCONF == 0xc0086914 && SIOCGIFCONF == 0xc0086924 && SIOCGIFFLAGS == 0xc04c6911);
static_assert(OSIOCGIFADDR == 0xc04c690d && SIOCGIFADDR == 0xc04c6921 && OSIOCGIFNETMASK == 0xc04c6915);
static_assert(SIOCSIFFLAGS == 0x804c6910 && SIOCSIFNETMASK == 0x804c6916);

// Flags of the flag query.
inline constexpr uint16_t IFF_UP = 0x0001;
inline constexpr uint16_t IFF_BROADCAST = 0x0002;
inline constexpr uint16_t IFF_LOOPBACK = 0x0008;
inline constexpr uint16_t IFF_POINTOPOINT = 0x0010;
inline constexpr uint16_t IFF_RUNNING = 0x0040;
inline constexpr uint16_t IFF_PROMISC = 0x0100;
inline constexpr uint16_t IFF_ALLMULTI = 0x0200;
inline constexpr uint16_t IFF_SIMPLEX = 0x0800;
inline constexpr uint16_t IFF_MULTICAST = 0x8000;

// ifd_flags and ifd_devflags bits the flag query and promiscuous mode read
// (the down reasons are sys/net/if.h's).
inline constexpr uint32_t IFD_F_P2P = 0x0010;
inline constexpr uint32_t IFD_F_NOMULTICAST = 0x0040;
inline constexpr uint32_t IFD_F_PROMISC = 0x0100;
inline constexpr uint32_t IFD_F_ALLMULTI = 0x0200;
inline constexpr uint16_t IFD_DF_RUNNING = 0x0002;
inline constexpr uint16_t IFD_DF_NOSIMPLEX = 0x0004;
inline constexpr uint16_t IFD_DF_LOOPBACK = 0x0100;

struct socket;
struct thread;
struct ifd_t;
struct ifl_t;
struct ifqueue;
struct mbuf;

int ifioctl(struct socket *so, uint32_t cmd, void *data, struct thread *td);
// Splits a full name: the device part's length and the unit (0 when the
// name has no unit part); 0 or EINVAL.
int if_fullname(const char *name, uint32_t len, uint32_t *devlen, uint32_t *unit);
struct ifl_t *ifunit(const char *name, uint32_t len);
int ifpromisc(struct ifd_t *ifd, int on);
int copyout_ifreq_compat(const struct ifreq *ifr, uint32_t uaddr, bool compat);
bool cmd_is_osiocgifconf(uint32_t cmd, bool compat32);
void ifqflush(struct ifqueue *ifq);
int ifoutput_discard(struct ifl_t *ifp, struct mbuf *m);

#endif
