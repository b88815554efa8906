#ifndef _SYS_DOMAIN_H_
#define _SYS_DOMAIN_H_

// Protocol domains: one record per socket family, registered at start-up,
// each with its array of protocol switch entries; and the registry of accept
// filters that listening sockets can use.
#include "sys/callout.h"
#include "sys/eventhandler.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/types.h"
#include "sys/sys/uma_zone.h"

struct ifnet;
struct mbuf;
struct protosw;
struct socket;

struct domain {
	int32_t dom_family;
	const char *dom_name;
	void (*dom_init)(void);
	void (*dom_destroy)(void);
	// Local domain only: rights in flight, for the receiver and on disposal.
	int (*dom_externalize)(struct mbuf *rights, struct mbuf **control);
	void (*dom_dispose)(struct mbuf *rights);
	struct protosw *dom_protosw;          // first entry
	struct protosw *dom_protoswNPROTOSW;  // one past the last
	struct domain *dom_next;
	int (*dom_rtattach)(void **head, int off);
	int (*dom_rtdetach)(void **head, int off);
	int32_t dom_rtoffset;                 // bit offset of the key in a route's address
	int32_t dom_maxrtkey;                 // key bytes
	void *(*dom_ifattach)(struct ifnet *ifp);
	void (*dom_ifdetach)(struct ifnet *ifp, void *data);
};

// Registers a domain at start-up, at the protocol-domain level after
// domaininit.
#define DOMAIN_SET(name)                                                       \
	SYSINIT(domain_##name, SI_SUB_PROTO_DOMAIN, SI_ORDER_THIRD, net_add_domain, &name##domain)

extern struct domain *domains;        // newest first
extern struct mtx dom_mtx;
extern int domain_init_status;         // 0, 1 after domaininit, 2 after domainfinalize

// The socket zone and its limit (the socket record is the socket layer's).
extern uma_zone_t socket_zone;
extern int maxsockets;
void socket_zone_change(void *tag);
typedef void (*maxsockets_change_fn)(void *);
EVENTHANDLER_DECLARE(maxsockets_change, maxsockets_change_fn);

void domaininit(void *dummy);
void net_add_domain(void *data);
void domainfinalize(void *dummy);
void pffasttimo(void *arg);
void pfslowtimo(void *arg);

// The protocols' timers: every 200 ms and every 500 ms once the domains
// are finished.
extern struct callout pffast_callout, pfslow_callout;

// Accept filters.
MALLOC_DECLARE(M_ACCF);

struct accept_filter {
	char accf_name[16];
	void (*accf_callback)(struct socket *so, void *arg, int waitflag);
	void *(*accf_create)(struct socket *so, char *arg);
	void (*accf_destroy)(struct socket *so);
	struct accept_filter *accf_next;
};

// What a listening socket that uses a filter carries.
struct so_accf {
	struct accept_filter *so_accept_filter;
	void *so_accept_filter_arg;           // the handle create returned
	char *so_accept_filter_str;           // saved copy of the filter name
};

// Module events of filter modules.
inline constexpr int ACCF_MOD_LOAD = 0;
inline constexpr int ACCF_MOD_UNLOAD = 1;
inline constexpr int ACCF_MOD_SHUTDOWN = 2;

struct module;
extern struct mtx accept_filter_mtx;
extern int accept_filt_unloadable;
// Takes a record allocated with M_ACCF: a re-registration under a removed
// name frees it and revives the old record.
int accept_filt_add(struct accept_filter *filt);
int accept_filt_del(const char *name);
struct accept_filter *accept_filt_get(const char *name);
int accept_filt_generic_mod_event(struct module *mod, int event, void *data);

#endif
