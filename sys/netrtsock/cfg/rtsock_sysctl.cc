// The routing socket's two read-only dumps: "net.sync_sock_entries", the
// sockets that take per-topic notifications, and "net.routetable", the
// walks of routes, interfaces, route tables and next hops.
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/proc.h"
#include "sys/sysctl.h"
#include "sys/syslog.h"
#include "sys/systm.h"

MALLOC_DECLARE(M_SYSCTL);   // kern_sysctl.cc

struct rts_dump_services rts_dump_services;

static int sysctl_rts_get_sync_socket_info(SYSCTL_HANDLER_ARGS)
{
	int error = sysctl_wire_old_buffer(req, 0);
	if (error != 0)
		return error;
	char line[192];
	error = SYSCTL_OUT(req, "\n", 1);
	int n = 0;
	routecb_t *rtcb;
	TAILQ_FOREACH(rtcb, &routecb_list, rtcb_link) {
		if (error != 0)
			break;
		if (rtcb->rtcb_async_mode & 1)
			continue;
		char comm[20] = "";
		struct proc *p = pfind(rtcb->rtcb_pid);
		if (p != nullptr) {
			strlcpy(comm, p->p_comm, sizeof(comm));
			PROC_UNLOCK(p);
		}
		uint64_t bits = 0;
		rtcb_listen_t *rl;
		LIST_FOREACH(rl, &rtcb->rtcb_listen, rl_rtcb)
			bits |= 1ull << rl->rl_topicno;
		int len = snprintf(line, sizeof(line),
		    "%d>\t process ID: %d\t process name:%s\tcontrol block: %p\tlisten bits:%#llx\n", ++n,
		    (int)rtcb->rtcb_pid, comm, (void *)rtcb, (unsigned long long)bits);
		error = SYSCTL_OUT(req, line, (size_t)min(len, (int)sizeof(line) - 1));
	}
	if (error == 0)
		error = SYSCTL_OUT(req, "", 1);
	if (error != 0)
		log(LOG_ERR, "%s: sysctl returned error while copyingdata to output, len = %d\n",
		    "sysctl_rts_get_sync_socket_info", (int)req->oldlen);
	return error;
}
SYSCTL_PROC(_net, OID_AUTO, sync_sock_entries, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
    sysctl_rts_get_sync_socket_info, "A", "routing sockets that take notifications");

namespace {

constexpr int NET_RT_DUMP = 1, NET_RT_IFLIST = 3, NET_RT_TABLE = 5, NET_RT_NHOP = 6;

// The dump kind's selection mask: the bits it knows and the default.
uint32_t rts_dump_mask(uint32_t asked, uint32_t known, uint32_t dflt)
{
	asked &= known;
	return asked != 0 ? asked : dflt;
}

} // namespace

static int sysctl_rtsock(SYSCTL_HANDLER_ARGS)
{
	const int *name = (const int *)arg1;
	int namelen = arg2;
	if (req->newptr != nullptr)
		return 1;
	if (namelen < 4)
		return EINVAL;
	if (req->oldptr == nullptr && req->oldlen != 0) {
		log(LOG_ERR, "%s(): application sysctl API mis-use detected: arc %u\n", "sysctl_rtsock", (u_int)name[0]);
		req->oldlen = 0;
	}
	void *work = malloc(256, M_SYSCTL, M_NOWAIT | M_ZERO);
	if (work == nullptr)
		return ENOMEM;
	int family = name[1];
	int error = 0;
	struct rts_dump_args a = {};
	a.req = req;
	a.work = work;
	a.family = family;
	switch (name[0]) {
	case NET_RT_DUMP:
		if (family < 1 || family > 80) {
			error = ENOPROTOOPT;
			break;
		}
		if (namelen > 6) {
			error = EINVAL;
			break;
		}
		a.mask = rts_dump_mask((uint32_t)name[3], 0xf80, 0xf80);
		a.table = namelen > 4 ? (uint32_t)name[4] : 0;
		a.lr = namelen > 5 ? (uint32_t)name[5] : 255;
		if (a.table > 65534 || (namelen > 5 && a.lr > 254)) {
			error = EINVAL;
			break;
		}
		// No table exists until the route tables register their walk.
		if (rts_dump_services.routes == nullptr)
			error = ENOENT;
		else if ((error = sysctl_wire_old_buffer(req, 0)) == 0)
			error = rts_dump_services.routes(&a);
		break;
	case NET_RT_IFLIST:
		if (namelen > 5) {
			error = EINVAL;
			break;
		}
		a.mask = rts_dump_mask((uint32_t)name[3], 0x4003f, 0xf);
		a.lr = namelen > 4 ? (uint32_t)name[4] : 255;
		if (namelen > 4 && a.lr > 254) {
			error = EINVAL;
			break;
		}
		if (rts_dump_services.ifds != nullptr && (error = sysctl_wire_old_buffer(req, 0)) == 0)
			error = rts_dump_services.ifds(&a);
		break;
	case NET_RT_TABLE:
		if (family < 1 || family > 80) {
			error = ENOPROTOOPT;
			break;
		}
		if (namelen > 5) {
			error = EINVAL;
			break;
		}
		a.mask = rts_dump_mask((uint32_t)name[3], 0x6fc0, 0x6000);
		a.lr = namelen > 4 ? (uint32_t)name[4] : 255;
		if (namelen > 4 && a.lr > 254) {
			error = EINVAL;
			break;
		}
		if (rts_dump_services.tables != nullptr && (error = sysctl_wire_old_buffer(req, 0)) == 0)
			error = rts_dump_services.tables(&a);
		break;
	case NET_RT_NHOP:
		if (namelen != 6 || (uint32_t)name[4] >= 128) {
			error = EINVAL;
			break;
		}
		a.mask = (uint32_t)name[3];   // the adder
		a.table = (uint32_t)name[4];
		a.lr = (uint32_t)name[5];
		if (rts_dump_services.nexthops != nullptr && (error = sysctl_wire_old_buffer(req, 0)) == 0)
			error = rts_dump_services.nexthops(&a);
		break;
	default:
		error = EOPNOTSUPP;
	}
	free(work, M_SYSCTL);
	return error;
}
SYSCTL_NODE(_net, PF_ROUTE, routetable, CTLFLAG_RD, sysctl_rtsock, "");
