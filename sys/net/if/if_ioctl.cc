// The classic interface ioctls of sockets. The model has no classic
// per-interface record, so a full name "device.unit" is mapped onto the
// device and unit records; the list and the flag query are answered here,
// the classic set operations are refused (configuration goes through the
// routing socket), and the address queries go to the socket's protocol.
#include "sys/net/if/if_ioctl.h"

#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/if/if_var.h"
#include "sys/net/nexthop/rnh.h"
#include "sys/protosw.h"
#include "sys/socketcalls.h"
#include "sys/sys/kernel.h"
#include "sys/socketvar.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/syslog.h"
#include "sys/systm.h"

namespace {

constexpr char LOCAL_PREFIX[] = ".local.";
constexpr uint32_t LOCAL_PREFIX_LEN = sizeof(LOCAL_PREFIX) - 1;

// Commands refused before anything else is looked at, and those refused
// only once the protocol and the unit are known.
constexpr uint32_t refused_early[] = {
	SIOCSIFFLAGS, SIOCSIFMETRIC, _IOW('i', 49, sizeof(struct ifreq)), _IOW('i', 50, sizeof(struct ifreq)),
	_IOW('i', 52, sizeof(struct ifreq)), _IOW('i', 54, sizeof(struct ifreq)), SIOCGIFMETRIC,
	_IOWR('i', 51, sizeof(struct ifreq)), _IOWR('i', 53, sizeof(struct ifreq)),
};
constexpr uint32_t refused_late[] = { SIOCSIFADDR, SIOCSIFDSTADDR, SIOCSIFBRDADDR, SIOCSIFNETMASK };

// The old address queries and the numbers the protocol answers them under.
struct old_cmd {
	uint32_t old_cmd, cmd;
};
constexpr old_cmd old_cmds[] = {
	{ OSIOCGIFADDR, SIOCGIFADDR },
	{ OSIOCGIFDSTADDR, SIOCGIFDSTADDR },
	{ OSIOCGIFBRDADDR, SIOCGIFBRDADDR },
	{ OSIOCGIFNETMASK, SIOCGIFNETMASK },
};

template <size_t N> bool cmd_in(const uint32_t (&list)[N], uint32_t cmd)
{
	for (uint32_t c : list)
		if (c == cmd)
			return true;
	return false;
}

// A socket address in the old form: the family as a 16-bit word in place
// of the length and family bytes.
void addr_to_old(uint8_t addr[IFREQ_ADDR_MAX])
{
	le16enc(addr, addr[1]);
}

// The list being written: where the next entry goes and the room left.
struct ifconf_walk {
	uvaddr_t at;
	uint32_t space;
	bool old;
};

constexpr uint32_t IFREQ_LEN = sizeof(struct ifreq);

// One entry: the name and a socket address (null: the empty address of a
// unit without addresses). An address longer than the union is written
// whole behind the name and charged its own length; one that does not fit
// in the room left is not written (ENOSPC ends the walk quietly).
int ifconf_put(struct ifconf_walk *w, const char *name, const uint8_t *sa)
{
	struct ifreq ifr;
	bzero(&ifr, sizeof(ifr));
	memcpy(ifr.ifr_name, name, strnlen(name, IFNAMSIZ));
	uint8_t *addr = ifr.ifr_ifru.ifru_addr;
	uint32_t salen = sa != nullptr ? sa[0] : 0;
	if (sa == nullptr)
		addr[0] = (uint8_t)IFREQ_ADDR_MAX;
	else if (w->old || salen <= IFREQ_ADDR_MAX) {
		memcpy(addr, sa, salen < IFREQ_ADDR_MAX ? salen : IFREQ_ADDR_MAX);
		if (w->old)
			addr_to_old(addr);
		else
			addr[0] = (uint8_t)IFREQ_ADDR_MAX;
	} else {
		uint32_t n = IFNAMSIZ + salen;
		if (w->space < n)
			return ENOSPC;
		int err = copyout(ifr.ifr_name, w->at, IFNAMSIZ);
		if (err == 0)
			err = copyout(sa, w->at + IFNAMSIZ, salen);
		if (err != 0)
			return err;
		w->at += n;
		w->space -= n;
		return 0;
	}
	if (w->space < IFREQ_LEN)
		return ENOSPC;
	int err = copyout(&ifr, w->at, IFREQ_LEN);
	if (err != 0)
		return err;
	w->at += IFREQ_LEN;
	w->space -= IFREQ_LEN;
	return 0;
}

// A usable socket address of a record: at least its length and family.
const uint8_t *sockaddr_of(const uint8_t *sa)
{
	return sa != nullptr && sa[0] >= 2 ? sa : nullptr;
}

// The entries of one unit: one per local address of its families that
// pass the table filter (-1: every table), or one empty entry.
int ifconf_unit(struct ifconf_walk *w, struct ifd_t *ifd, struct ifl_t *ifl, int32_t rtbid)
{
	char name[IFNAMSIZ + 16];
	int n = snprintf(name, sizeof(name), "%.*s.%u", (int)strnlen(ifd->ifd_name, IFD_NAMELEN), ifd->ifd_name,
	    ifl->ifl_subunit);
	if (n < 0 || (uint32_t)n >= IFNAMSIZ)
		return ENOMEM;
	bool wrote = false;
	for (struct iff_t *iff = ifl->ifl_family; iff != nullptr; iff = iff->iff_next) {
		if (rtbid >= 0 && iff->iff_rtbid != (uint16_t)rtbid)
			continue;
		for (struct ifa_t *ifa = iff->iff_addrs; ifa != nullptr; ifa = ifa->ifa_next) {
			auto *nh = static_cast<struct rnh_t *>(ifa->ifa_nh[IFA_NH_LOCAL]);
			const uint8_t *sa = nh != nullptr ? sockaddr_of(nh->rnh_addr) : nullptr;
			if (sa == nullptr)
				continue;
			int err = ifconf_put(w, name, sa);
			if (err != 0)
				return err;
			wrote = true;
		}
	}
	return wrote ? 0 : ifconf_put(w, name, nullptr);
}

int ifconf_list(struct socket *, uint32_t cmd, struct ifconf *ifc)
{
	if (ifd_get_by_index(0) == nullptr)
		return ENOENT;
	// Sockets carry no route-table binding here: every table passes.
	const int32_t rtbid = -1;
	struct ifconf_walk w = { ifc->ifc_buf, ifc->ifc_len, cmd_is_osiocgifconf(cmd, false) };
	int err = 0;
	uint16_t idx = 0;
	const uint16_t *prev = nullptr;
	while (err == 0 && w.space > IFREQ_LEN) {
		auto *ifd = static_cast<struct ifd_t *>(ift_getnext(ifdevtable, prev, &idx, IF_SCOPE_PUBLIC));
		if (ifd == nullptr)
			break;
		prev = &idx;
		if (idx == 0)
			continue;
		if (const uint8_t *sa = sockaddr_of(ifd->ifd_addr))
			err = ifconf_put(&w, ifd->ifd_name, sa);
		for (struct ifl_t *ifl = ifl_findnext(ifd, nullptr); err == 0 && ifl != nullptr;
		     ifl = ifl_findnext(ifd, ifl))
			err = ifconf_unit(&w, ifd, ifl, rtbid);
	}
	if (err == ENOSPC)
		err = 0;
	ifc->ifc_len -= w.space;
	return err;
}

uint16_t ifflags_of(const struct ifd_t *ifd, const struct ifl_t *ifl)
{
	uint16_t f = 0;
	if (ifl != nullptr && (ifd->ifd_flags & IFD_F_DOWN_MASK) == 0 && (ifl->ifl_flags & IFD_F_DOWN_MASK) == 0)
		f |= IFF_UP;
	if (ifd->ifd_devflags & IFD_DF_RUNNING)
		f |= IFF_RUNNING;
	if ((ifd->ifd_flags & IFD_F_NOMULTICAST) == 0)
		f |= IFF_MULTICAST;
	if (ifd->ifd_devflags & IFD_DF_LOOPBACK)
		f |= IFF_LOOPBACK;
	else if (ifd->ifd_flags & IFD_F_P2P)
		f |= IFF_POINTOPOINT;
	else
		f |= IFF_BROADCAST;
	if ((ifd->ifd_devflags & IFD_DF_NOSIMPLEX) == 0)
		f |= IFF_SIMPLEX;
	if (ifd->ifd_flags & IFD_F_PROMISC)
		f |= IFF_PROMISC;
	if (ifd->ifd_flags & IFD_F_ALLMULTI)
		f |= IFF_ALLMULTI;
	return f;
}

// The device and unit a request names: ENXIO without the device; the unit
// is null when the device has none of that number (or none at all).
int ifreq_lookup(const struct ifreq *ifr, struct ifd_t **ifdp, struct ifl_t **iflp)
{
	uint32_t len = (uint32_t)strnlen(ifr->ifr_name, IFNAMSIZ);
	uint32_t devlen, unit;
	int err = if_fullname(ifr->ifr_name, len, &devlen, &unit);
	if (err != 0)
		return err;
	struct ifd_t *ifd = ifd_find(ifr->ifr_name, devlen);
	if (ifd == nullptr)
		return ENXIO;
	bool has_unit = devlen < len && ifr->ifr_name[devlen] == '.';
	*ifdp = ifd;
	*iflp = has_unit ? ifl_find(ifd, unit) : ifl_findnext(ifd, nullptr);
	return 0;
}

} // namespace

int if_fullname(const char *name, uint32_t len, uint32_t *devlen, uint32_t *unit)
{
	if (len >= LOCAL_PREFIX_LEN && memcmp(name, LOCAL_PREFIX, LOCAL_PREFIX_LEN) == 0) {
		*devlen = LOCAL_PREFIX_LEN;
		*unit = 0;
		return 0;
	}
	if (len == 0 || name[0] == '.' || name[0] == '\0')
		return EINVAL;
	uint32_t d = 0;
	while (d < len && name[d] != '.' && name[d] != '\0')
		d++;
	if (d > IFD_NAMELEN)
		return EINVAL;
	uint64_t u = 0;
	for (uint32_t i = d + 1; i < len && name[i] != '\0'; i++) {
		if (name[i] < '0' || name[i] > '9')
			return EINVAL;
		u = u * 10 + (uint64_t)(name[i] - '0');
		// A unit number beyond 32 bits names no unit.
		if (u > 0xffffffffull)
			return EINVAL;
	}
	*devlen = d;
	*unit = (uint32_t)u;
	return 0;
}

struct ifl_t *ifunit(const char *name, uint32_t len)
{
	uint32_t devlen, unit;
	if (if_fullname(name, len, &devlen, &unit) != 0)
		return nullptr;
	struct ifd_t *ifd = ifd_find(name, devlen);
	return ifd != nullptr ? ifl_find(ifd, unit) : nullptr;
}

bool cmd_is_osiocgifconf(uint32_t cmd, bool compat32)
{
	if (compat32) {
		log(LOG_ERR, "%s : Asking for compat32 check in non-compat32 environment.\n", __func__);
		return false;
	}
	return cmd == OSIOCGIFCONF;
}

int copyout_ifreq_compat(const struct ifreq *ifr, uint32_t uaddr, bool)
{
	return copyout(ifr, uaddr, sizeof(*ifr));
}

int ifioctl(struct socket *so, uint32_t cmd, void *data, struct thread *td)
{
	if (cmd == SIOCGIFCONF || cmd_is_osiocgifconf(cmd, false))
		return ifconf_list(so, cmd, static_cast<struct ifconf *>(data));
	// Every other command names an interface: its argument must hold a
	// whole request.
	if (IOCPARM_LEN(cmd) < sizeof(struct ifreq) || (cmd & (IOC_IN | IOC_OUT)) == 0)
		return EINVAL;
	auto *ifr = static_cast<struct ifreq *>(data);
	struct ifd_t *ifd;
	struct ifl_t *ifl;
	int err = ifreq_lookup(ifr, &ifd, &ifl);
	if (err != 0)
		return err;
	if (ifl == nullptr)
		ifr->ifr_ifru.ifru_flags = 0;
	if (cmd_in(refused_early, cmd))
		return EOPNOTSUPP;
	if (cmd == SIOCGIFFLAGS) {
		uint16_t f = ifflags_of(ifd, ifl);
		memcpy(&ifr->ifr_ifru.ifru_flags, &f, sizeof(f));
		return 0;
	}
	if (so == nullptr || so->so_proto == nullptr || so->so_proto->pr_usrreqs == nullptr ||
	    so->so_proto->pr_usrreqs->pru_control == nullptr)
		return EOPNOTSUPP;
	if (ifl == nullptr)
		return ENXIO;
	if (cmd_in(refused_late, cmd))
		return EOPNOTSUPP;
	for (const old_cmd &o : old_cmds)
		if (o.old_cmd == cmd) {
			err = so->so_proto->pr_usrreqs->pru_control(so, o.cmd, (caddr_t)data, ifl, td);
			if (err == 0)
				addr_to_old(ifr->ifr_ifru.ifru_addr);
			return err;
		}
	return so->so_proto->pr_usrreqs->pru_control(so, cmd, (caddr_t)data, ifl, td);
}

int ifpromisc(struct ifd_t *ifd, int on)
{
	// Promiscuous by configuration: the count does not own the flag.
	if (ifd->ifd_pcount == 0 && (ifd->ifd_flags & IFD_F_PROMISC) != 0)
		return 0;
	uint32_t flags;
	const char *what;
	if (on) {
		if (ifd->ifd_flags & (IFD_F_DISABLED | IFD_F_DOWN))
			return ENETDOWN;
		if (++ifd->ifd_pcount != 1)
			return 0;
		flags = ifd->ifd_flags | IFD_F_PROMISC;
		what = "enabled";
	} else {
		if (ifd->ifd_pcount == 0)
			return 0;
		if (--ifd->ifd_pcount != 0)
			return 0;
		if (ifd->ifd_flags & (IFD_F_DISABLED | IFD_F_DOWN))
			return ENETDOWN;
		flags = ifd->ifd_flags & ~IFD_F_PROMISC;
		what = "disabled";
	}
	struct ifd_req req;
	bzero(&req, sizeof(req));
	req.flags = flags;
	int err = ifd->ifd_ifdconfig != nullptr ? ifd->ifd_ifdconfig(ifd, IFR_CHANGE, &req) : 0;
	log(LOG_INFO, "%s: promiscuous mode %s\n", ifd->ifd_name, what);
	return err;
}

void ifqflush(struct ifqueue *ifq)
{
	for (;;) {
		IF_LOCK(ifq);
		struct mbuf *m = ifq_dequeue_locked(ifq);
		IF_UNLOCK(ifq);
		if (m == nullptr)
			return;
		m_freem(m);
		IF_LOCK(ifq);
		IF_DROP(ifq);
		IF_UNLOCK(ifq);
	}
}

int ifoutput_discard(struct ifl_t *, struct mbuf *m)
{
	m_freem(m);
	return EHOSTUNREACH;
}

namespace {

// The socket layer hands its interface requests here.
void ifioctl_sock_init(void *)
{
	static const struct sock_net_ops ops = { nullptr, nullptr, nullptr, ifioctl };
	sock_net_ops_register(&ops);
}
SYSINIT(ifioctl_sock, SI_SUB_MBUF, SI_ORDER_ANY, ifioctl_sock_init, nullptr);

} // namespace
