// The registry of accept filters: named filters that a listening socket can
// take to hold connections back until they are ready. Records are never
// freed, so a socket holding a removed filter keeps a valid pointer.
#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/mutex.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Keeps a list of filter records and ties one of them to a listening socket. A module event copies
// the module's record and adds it to the list, or on unload clears its callback. Setting the
// socket option finds a record by name and hangs a so_accf off the socket; reading the option
// reports what hangs there. accept_filter_mtx guards the list and the socket lock guards so_accf,
// and this code takes them one after the other, never nested.
MALLOC_DEFINE(M_ACCF, "accf", "accept filter data");

struct mtx accept_filter_mtx;
static struct accept_filter *accept_filtlsthd;
int accept_filt_unloadable;

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net, PF_INET, inet, CTLFLAG_RW, nullptr, "INET");
SYSCTL_NODE(_net_inet, OID_AUTO, accf, CTLFLAG_RW, nullptr, "Accept filters");
SYSCTL_INT(_net_inet_accf, OID_AUTO, unloadable, CTLFLAG_RW, &accept_filt_unloadable, 0,
    "Allow unload of accept filters (not recommended)");

static void accept_filter_mtx_init(void *)
{
	mtx_init(&accept_filter_mtx, "accept_filter_mtx", nullptr, MTX_DEF);
}
SYSINIT(accept_filter, SI_SUB_LOCK, SI_ORDER_ANY, accept_filter_mtx_init, nullptr);

// A record's name against a text; names fill at most the 16 characters.
static bool accf_name_is(const struct accept_filter *p, const char *name)
{
	// The length is bounded because a name that fills the array has no terminator. The name[n]
	// test makes the text end there too: record "data" (n = 4) matches "data" but not "dataready",
	// and for "dat" strncmp already fails, so name[4] is not read.
	size_t n = strnlen(p->accf_name, sizeof(p->accf_name));
	return strncmp(p->accf_name, name, n) == 0 && name[n] == '\0';
}

// The caller holds accept_filter_mtx. Records with a cleared callback are returned as well, which
// accept_filt_add needs to find a name it can revive.
static struct accept_filter *accept_filt_lookup(const char *name)
{
	for (struct accept_filter *p = accept_filtlsthd; p != nullptr; p = p->accf_next)
		if (accf_name_is(p, name))
			return p;
	return nullptr;
}

// Return 0 means filt, allocated from M_ACCF, now belongs to the registry: it is either linked or
// already freed, so the caller must not touch it. On EEXIST the caller still owns it. A null
// accf_callback marks a record whose filter was unloaded.
int accept_filt_add(struct accept_filter *filt)
{
	mtx_lock(&accept_filter_mtx);
	struct accept_filter *p = accept_filt_lookup(filt->accf_name);
	if (p != nullptr) {
		if (p->accf_callback != nullptr) {
			mtx_unlock(&accept_filter_mtx);
			return EEXIST;
		}
		// A filter registered again under its old name: the old record
		// takes over the new module's functions, the new record goes.
		p->accf_callback = filt->accf_callback;
		p->accf_create = filt->accf_create;
		p->accf_destroy = filt->accf_destroy;
		mtx_unlock(&accept_filter_mtx);
		free(filt, M_ACCF);
		return 0;
	}
	filt->accf_next = accept_filtlsthd;
	accept_filtlsthd = filt;
	mtx_unlock(&accept_filter_mtx);
	return 0;
}

int accept_filt_del(const char *name)
{
	mtx_lock(&accept_filter_mtx);
	struct accept_filter *p = accept_filt_lookup(name);
	if (p == nullptr) {
		mtx_unlock(&accept_filter_mtx);
		return ENOENT;
	}
	// The record stays linked under its name, so a later add with that name fills it again instead
	// of linking a second one.
	p->accf_callback = nullptr;
	mtx_unlock(&accept_filter_mtx);
	return 0;
}

struct accept_filter *accept_filt_get(const char *name)
{
	mtx_lock(&accept_filter_mtx);
	struct accept_filter *p = accept_filt_lookup(name);
	mtx_unlock(&accept_filter_mtx);
	return p;
}

int accept_filt_generic_mod_event(struct module *mod, int event, void *data)
{
	struct accept_filter *accfp = (struct accept_filter *)data;

	switch (event) {
	case ACCF_MOD_LOAD: {
		// The list gets a heap copy, so it does not point into the module's own data.
		struct accept_filter *p = (struct accept_filter *)malloc(sizeof(*p), M_ACCF, M_WAITOK);
		bcopy(accfp, p, sizeof(*p));
		int error = accept_filt_add(p);
		// A refused record was never linked.
		if (error != 0)
			free(p, M_ACCF);
		return error;
	}
	case ACCF_MOD_UNLOAD:
		// The flag starts at zero, so unloading is refused until the sysctl is set.
		if (accept_filt_unloadable == 0)
			return EOPNOTSUPP;
		return accept_filt_del(accfp->accf_name);
	case ACCF_MOD_SHUTDOWN:
		return 0;
	default:
		return EOPNOTSUPP;
	}
}

// The accept-filter socket option of a listening socket.
static void accf_free(struct so_accf *af)
{
	if (af == nullptr)
		return;
	if (af->so_accept_filter_str != nullptr)
		free(af->so_accept_filter_str, M_ACCF);
	free(af, M_ACCF);
}

int do_setopt_accept_filter(struct socket *so, struct sockopt *sopt)
{
	// A missing option or value asks for the filter to be removed; with no filter attached this
	// still succeeds on a listening socket.
	if (sopt == nullptr || sopt->sopt_val == nullptr) {
		SOCK_LOCK(so);
		if ((so->so_options & SO_ACCEPTCONN) == 0) {
			SOCK_UNLOCK(so);
			return EINVAL;
		}
		struct so_accf *af = so->so_accf;
		if (af != nullptr) {
			// The destroy hook runs under the socket lock and before so_accf is cleared, so it can
			// still reach its state through the socket.
			if (af->so_accept_filter != nullptr && af->so_accept_filter->accf_destroy != nullptr)
				af->so_accept_filter->accf_destroy(so);
			so->so_accf = nullptr;
		}
		so->so_options &= ~SO_ACCEPTFILTER;
		SOCK_UNLOCK(so);
		accf_free(af);
		return 0;
	}

	// The M_WAITOK allocations may sleep, so they come before the socket mutex is taken.
	struct accept_filter_arg *afap =
	    (struct accept_filter_arg *)malloc(sizeof(*afap), M_TEMP, M_WAITOK | M_ZERO);
	int error = sooptcopyin(sopt, afap, sizeof(*afap), sizeof(*afap));
	afap->af_name[sizeof(afap->af_name) - 1] = '\0';
	afap->af_arg[sizeof(afap->af_arg) - 1] = '\0';
	if (error != 0) {
		free(afap, M_TEMP);
		return error;
	}
	struct accept_filter *afp = accept_filt_get(afap->af_name);
	if (afp == nullptr) {
		free(afap, M_TEMP);
		return ENOENT;
	}
	struct so_accf *newaf = (struct so_accf *)malloc(sizeof(*newaf), M_ACCF, M_WAITOK | M_ZERO);
	if (afp->accf_create != nullptr && afap->af_name[0] != '\0') {
		size_t len = strlen(afap->af_name) + 1;
		newaf->so_accept_filter_str = (char *)malloc(len, M_ACCF, M_WAITOK);
		strlcpy(newaf->so_accept_filter_str, afap->af_name, len);
	}

	SOCK_LOCK(so);
	// Checked only under the lock, since the socket may have changed while the allocations slept.
	// An attached filter is not replaced: it has to be removed first, or the call gives EINVAL.
	if ((so->so_options & SO_ACCEPTCONN) == 0 || so->so_accf != nullptr) {
		error = EINVAL;
		goto out;
	}
	if (afp->accf_create != nullptr) {
		newaf->so_accept_filter_arg = afp->accf_create(so, afap->af_arg);
		// A null result from the create hook refuses the argument, and nothing is attached.
		if (newaf->so_accept_filter_arg == nullptr) {
			error = EINVAL;
			goto out;
		}
	}
	newaf->so_accept_filter = afp;
	so->so_accf = newaf;
	so->so_options |= SO_ACCEPTFILTER;
	// The socket owns the record now; clearing the pointer turns the shared exit's accf_free into
	// a no-op, while the failure paths still free it there.
	newaf = nullptr;
out:
	SOCK_UNLOCK(so);
	accf_free(newaf);
	free(afap, M_TEMP);
	return error;
}

int do_getopt_accept_filter(struct socket *so, struct sockopt *sopt)
{
	struct accept_filter_arg *afap =
	    (struct accept_filter_arg *)malloc(sizeof(*afap), M_TEMP, M_WAITOK | M_ZERO);
	int error = 0;

	SOCK_LOCK(so);
	if ((so->so_options & SO_ACCEPTCONN) == 0 || (so->so_options & SO_ACCEPTFILTER) == 0 ||
	    so->so_accf == nullptr) {
		error = EINVAL;
		SOCK_UNLOCK(so);
		goto out;
	}
	{
		const char *name = so->so_accf->so_accept_filter->accf_name;
		// Copying at most one byte less than the zeroed field leaves a terminator.
		memcpy(afap->af_name, name, strnlen(name, sizeof(afap->af_name) - 1));
	}
	if (so->so_accf->so_accept_filter_str != nullptr)
		strlcpy(afap->af_arg, so->so_accf->so_accept_filter_str, sizeof(afap->af_arg));
	SOCK_UNLOCK(so);
	// The copy to the caller may sleep on a page fault, so it works from the private buffer after
	// the unlock.
	error = sooptcopyout(sopt, afap, sizeof(*afap));
out:
	free(afap, M_TEMP);
	return error;
}
