// The trusted channel: in FIPS mode the IPv4 and IPv6 sockets of local
// programs are tied to an internal IPsec SA when they bind, connect, send
// to or receive from an address, unless the port is on the exclusion list
// that a write-only sysctl fills.
//
// Locks: tc_lock guards the table pointer (written only by create and
// destroy, so a destroy waits for checks walking the table); each bucket's
// mutex guards its list. Order: socket lock, tc_lock, bucket mutex. The
// check runs under the socket lock and must not sleep: allocations happen
// before any lock is taken.
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/netinet/in.h"
#include "sys/netinet6/in6.h"
#include "sys/netipsec/ipsec.h"
#include "sys/priv.h"
#include "sys/rwlock.h"
#include "sys/socket.h"
#include "sys/socketcalls.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

int trusted_channel;

namespace {

constexpr int TC_BUCKETS = 16;
constexpr size_t TC_REQ_SIZE = 512;
constexpr char tc_sa_name[] = "__rzclqfu_zt_ghhpy_dr__";

enum tc_op : uint8_t { TC_CREATE = 0, TC_ADD = 1, TC_DELETE = 2, TC_DESTROY = 3 };

struct tc_port {
	uint16_t port;             // host order
	struct tc_port *next;
};

struct tc_bucket {
	struct tc_port *head;
	struct mtx lock;
};

// The sysctl's request: operation, count, then the ports (host order).
struct tc_req {
	uint8_t op;
	uint8_t count;
	uint8_t ports[TC_REQ_SIZE - 2];
};
static_assert(sizeof(struct tc_req) == TC_REQ_SIZE, "the exclusion request is 512 bytes");

struct tc_bucket *tc_portbase;   // (tc_lock)
struct rwlock tc_lock;
RW_SYSINIT(tc_lock, &tc_lock, "trusted channel table");

uint16_t req_port(const struct tc_req *r, int i)
{
	uint16_t p;
	memcpy(&p, r->ports + 2 * i, sizeof(p));
	return p;
}

// Adds one entry per port, in order; the table must exist.
int tc_add_ports(const struct tc_req *r)
{
	for (int i = 0; i < r->count; i++) {
		auto *e = static_cast<struct tc_port *>(malloc(sizeof(struct tc_port), M_TEMP, M_WAITOK | M_ZERO));
		e->port = req_port(r, i);
		rw_rlock(&tc_lock);
		if (tc_portbase == nullptr) {
			rw_runlock(&tc_lock);
			free(e, M_TEMP);
			return ENOENT;
		}
		struct tc_bucket *b = &tc_portbase[e->port & 0xF];
		mtx_lock(&b->lock);
		e->next = b->head;
		b->head = e;
		mtx_unlock(&b->lock);
		rw_runlock(&tc_lock);
	}
	return 0;
}

int tc_delete_ports(const struct tc_req *r)
{
	for (int i = 0; i < r->count; i++) {
		uint16_t port = req_port(r, i);
		struct tc_port *gone = nullptr;
		rw_rlock(&tc_lock);
		if (tc_portbase == nullptr) {
			rw_runlock(&tc_lock);
			return ENOENT;
		}
		struct tc_bucket *b = &tc_portbase[port & 0xF];
		mtx_lock(&b->lock);
		for (struct tc_port **pp = &b->head; *pp != nullptr; pp = &(*pp)->next) {
			if ((*pp)->port == port) {
				gone = *pp;
				*pp = gone->next;
				break;
			}
		}
		mtx_unlock(&b->lock);
		rw_runlock(&tc_lock);
		free(gone, M_TEMP);
	}
	return 0;
}

int tc_create(const struct tc_req *r)
{
	auto *t = static_cast<struct tc_bucket *>(
	    malloc(sizeof(struct tc_bucket) * TC_BUCKETS, M_TEMP, M_WAITOK | M_ZERO));
	for (int i = 0; i < TC_BUCKETS; i++)
		mtx_init(&t[i].lock, "TC PORT HASH TABLE", nullptr, MTX_DEF | MTX_DUPOK);
	rw_wlock(&tc_lock);
	bool made = tc_portbase == nullptr;
	if (made)
		tc_portbase = t;
	rw_wunlock(&tc_lock);
	if (!made) {
		for (int i = 0; i < TC_BUCKETS; i++)
			mtx_destroy(&t[i].lock);
		free(t, M_TEMP);
		return 0;
	}
	int error = tc_add_ports(r);
	if (error == 0)
		trusted_channel = 1;
	return error;
}

void tc_destroy(void)
{
	rw_wlock(&tc_lock);
	struct tc_bucket *t = tc_portbase;
	tc_portbase = nullptr;
	if (t != nullptr)
		trusted_channel = 0;
	rw_wunlock(&tc_lock);
	if (t == nullptr)
		return;
	for (int i = 0; i < TC_BUCKETS; i++) {
		mtx_lock(&t[i].lock);
		struct tc_port *e = t[i].head;
		t[i].head = nullptr;
		mtx_unlock(&t[i].lock);
		while (e != nullptr) {
			struct tc_port *next = e->next;
			free(e, M_TEMP);
			e = next;
		}
		mtx_destroy(&t[i].lock);
	}
	free(t, M_TEMP);
}

bool tc_excluded(uint16_t port)
{
	bool found = false;
	rw_rlock(&tc_lock);
	if (tc_portbase != nullptr) {
		struct tc_bucket *b = &tc_portbase[port & 0xF];
		mtx_lock(&b->lock);
		for (struct tc_port *e = b->head; e != nullptr && !found; e = e->next)
			found = e->port == port;
		mtx_unlock(&b->lock);
	} else {
		// Destroyed since the caller looked: the channel is off.
		found = true;
	}
	rw_runlock(&tc_lock);
	return found;
}

int tc_active(void) { return fips_level > 0 && trusted_channel != 0; }

const struct sock_trusted_channel tc_ops = { tc_active, set_trusted_channel };

void tc_install(void *) { sock_trusted_channel = &tc_ops; }
SYSINIT(trusted_channel, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, tc_install, nullptr);

} // namespace

int trusted_channel_port_exclusion(SYSCTL_HANDLER_ARGS)
{
	(void)oidp;
	(void)arg1;
	(void)arg2;
	if (req->newptr == nullptr)
		return 0;
	if (req->newlen < TC_REQ_SIZE)
		return EINVAL;
	struct tc_req r;
	bzero(&r, sizeof(r));
	int error = SYSCTL_IN(req, &r, sizeof(r));
	if (error != 0)
		return error;
	if (r.count == 0)
		return 0;
	switch (r.op) {
	case TC_CREATE:
		return tc_create(&r);
	case TC_ADD:
		return tc_add_ports(&r);
	case TC_DELETE:
		return tc_delete_ports(&r);
	case TC_DESTROY:
		tc_destroy();
		return 0;
	default:
		return EINVAL;
	}
}

int set_trusted_channel(struct socket *so, struct sockaddr *sa, int per_message)
{
	SOCK_LOCK_ASSERT(so);
	auto *tree = static_cast<const struct ipsec_sainfo_tree *>(so->so_sainfo);
	if (per_message != 0 && tree != nullptr && (tree->flags & IPSEC_SAINFO_F_INFORCE) != 0)
		return 0;
	// The caller's address may be shorter than its family's record.
	struct sockaddr_in6 a;
	bzero(&a, sizeof(a));
	memcpy(&a, sa, sa->sa_len < sizeof(a) ? sa->sa_len : sizeof(a));
	if (tc_excluded(be16dec(&a.sin6_port)))
		return 0;
	struct ipsec_sainfo_req r;
	bzero(&r, sizeof(r));
	r.op = IPSEC_SAINFO_OP_ADD;
	if (sa->sa_family == AF_INET)
		memcpy(r.key.addr, &((const struct sockaddr_in *)&a)->sin_addr, sizeof(struct in_addr));
	else
		memcpy(r.key.addr, &a.sin6_addr, sizeof(a.sin6_addr));
	uint32_t first;
	memcpy(&first, r.key.addr, sizeof(first));
	r.flags = first == 0 ? IPSEC_SAINFO_F_RTBL : IPSEC_SAINFO_F_ADDR | IPSEC_SAINFO_F_EXIST;
	strlcpy(r.sa_name, tc_sa_name, sizeof(r.sa_name));
	int error = ipsec_set_sainfo_in_sock(so, &r);
	if (error != 0 && ipsec_debug != 0 && ipsec_debug_level > 2)
		log(LOG_ERR, "%s: Failed to set trusted channel sa on socket\n", "set_trusted_channel");
	return error;
}

void dump_hash_table(void)
{
	rw_rlock(&tc_lock);
	if (tc_portbase != nullptr) {
		for (int i = 0; i < TC_BUCKETS; i++) {
			struct tc_bucket *b = &tc_portbase[i];
			mtx_lock(&b->lock);
			printf("%d: --> ", i);
			for (struct tc_port *e = b->head; e != nullptr; e = e->next)
				printf("(%d) --> ", e->port);
			printf("(null)\n");
			mtx_unlock(&b->lock);
		}
	}
	rw_runlock(&tc_lock);
}


SYSCTL_DECL(_kern_ipc);
SYSCTL_INT(_kern_ipc, OID_AUTO, trusted_channel, CTLFLAG_RD, &trusted_channel, 0, "Trusted Channel");
SYSCTL_PROC(_kern_ipc, OID_AUTO, trusted_channel_port_exclusion, CTLTYPE_OPAQUE | CTLFLAG_WR, nullptr, 0,
    trusted_channel_port_exclusion, "S,tc_port_exclusion", "Trusted channel port exclusion list");
