// The framework's core: policy registration, the two policy lists and the
// busy count that keeps the dynamic one still while it is walked, the
// label zone, error composition and the enforcement switches.
#include "security/mac/mac_internal.h"
#include "sys/condvar.h"
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/libkern.h"
#include "sys/mac.h"
#include "sys/module.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uma_zone.h"
#include "vm/uma.h"

// Keeps two lists of security policies: a static one filled during boot and walked without locks,
// and a dynamic one guarded by a mutex and a count of walks in progress. Module events register
// and unregister policies under an exclusive hold, which means owning the mutex while the count is
// zero. mac_init must run before a policy registers; mac_late_init then turns the locking on.
// Answers from several policies are merged into one error by a fixed ranking, and labels come
// zeroed and marked from a zone.
MALLOC_DEFINE(M_MACTEMP, "mactemp", "MAC temporary label storage");

struct mac_policy_list_head mac_static_policy_list;
struct mac_policy_list_head mac_policy_list;
struct mtx mac_policy_mtx;
static struct cv mac_policy_cv;
int mac_policy_count;
int mac_late;
int mac_labelmbufs;
// A set bit is a free label slot; with 4 slots the mask starts as 0xF.
uint32_t mac_slot_offsets_free = (1u << MAC_MAX_SLOTS) - 1;
const u_int mac_max_slots = MAC_MAX_SLOTS;

int mac_enforce_fs = 1;
int mac_enforce_kld = 1;
int mac_enforce_network = 1;
int mac_enforce_pipe = 1;
int mac_enforce_posix_sem = 1;
int mac_enforce_process = 1;
int mac_enforce_socket = 1;
int mac_enforce_suid = 1;
int mac_enforce_system = 1;
int mac_enforce_sysv_msg = 1;
int mac_enforce_sysv_sem = 1;
int mac_enforce_sysv_shm = 1;
int mac_enforce_vm = 1;

SYSCTL_NODE(_security, OID_AUTO, mac, CTLFLAG_RW, nullptr, "Sentrelix MAC policy controls");
SYSCTL_UINT(_security_mac, OID_AUTO, max_slots, CTLFLAG_RD, (u_int *)&mac_max_slots, 0, "");

// The loader's values are read by mac_init.
#define MAC_SWITCH(name, loader, descr) SYSCTL_INT(_security_mac, OID_AUTO, name, CTLFLAG_RW, &mac_##name, 0, descr)
// The macro drops the loader names given here; they take effect through mac_switch_tunables, so a
// new switch needs a row there as well.
MAC_SWITCH(enforce_fs, "security.mac.enforce_fs", "Enforce MAC policy on file system objects");
MAC_SWITCH(enforce_kld, "security.mac.enforce_kld", "Enforce MAC policy on kld operations");
MAC_SWITCH(enforce_network, "security.mac.enforce_network", "Enforce MAC policy on network packets");
MAC_SWITCH(enforce_pipe, "security.mac.enforce_pipe", "Enforce MAC policy on pipe operations");
MAC_SWITCH(enforce_posix_sem, "security.mac.enforce_posix_sem", "Enforce MAC policy on global POSIX semaphores");
MAC_SWITCH(enforce_process, "security.mac.enforce_process", "Enforce MAC policy on inter-process operations");
MAC_SWITCH(enforce_socket, "security.mac.enforce_socket", "Enforce MAC policy on socket operations");
MAC_SWITCH(enforce_suid, "security.mac.enforce_suid", "Enforce MAC policy on suid/sgid operations");
MAC_SWITCH(enforce_system, "security.mac.enforce_system", "Enforce MAC policy on system operations");
MAC_SWITCH(enforce_sysv_msg, "security.mac.enforce_sysv_msg", "Enforce MAC policy on System V IPC Message Queues");
// Both take their boot value from the one loader variable.
MAC_SWITCH(enforce_sysv_sem, "security.mac.enforce_sysv", "Enforce MAC policy on System V IPC Semaphores");
MAC_SWITCH(enforce_sysv_shm, "security.mac.enforce_sysv", "Enforce MAC policy on System V IPC shared memory");
MAC_SWITCH(enforce_vm, "security.mac.enforce_vm", "Enforce MAC policy on vm operations");

// What every policy module names as its dependency.
MODULE_VERSION(kernel_mac_support, 2);

// ---- The list protocol. Before mac_late only the boot thread runs.

void mac_policy_grab_exclusive(void)
{
	if (!mac_late)
		return;
	mtx_lock(&mac_policy_mtx);
	// Waiting gives up the mutex, so a new walk can start before this thread wakes; the count is
	// therefore tested again. The function returns still holding the mutex, which keeps new walks
	// from raising the count.
	while (mac_policy_count != 0)
		cv_wait(&mac_policy_cv, &mac_policy_mtx);
}

void mac_policy_release_exclusive(void)
{
	if (!mac_late)
		return;
	mtx_unlock(&mac_policy_mtx);
	// Unbusy wakes one waiter, so this signal passes the turn on to a second waiting writer.
	cv_signal(&mac_policy_cv);
}

void mac_policy_assert_exclusive(void) {}

void mac_policy_list_busy(void)
{
	if (!mac_late)
		return;
	mtx_lock(&mac_policy_mtx);
	mac_policy_count++;
	mtx_unlock(&mac_policy_mtx);
}

// Returning 1 obliges the caller to call mac_policy_list_unbusy after its walk; returning 0 means
// there is nothing to walk and the count was left alone. During boot it returns 1 even for an
// empty list, and the matching unbusy does nothing.
int mac_policy_list_conditional_busy(void)
{
	if (!mac_late)
		return 1;
	mtx_lock(&mac_policy_mtx);
	int ret = 0;
	if (!LIST_EMPTY(&mac_policy_list)) {
		mac_policy_count++;
		ret = 1;
	}
	mtx_unlock(&mac_policy_mtx);
	return ret;
}

void mac_policy_list_unbusy(void)
{
	if (!mac_late)
		return;
	mtx_lock(&mac_policy_mtx);
	mac_policy_count--;
	KASSERT(mac_policy_count >= 0, ("mac_policy_list_unbusy: count %d", mac_policy_count));
	if (mac_policy_count == 0)
		cv_signal(&mac_policy_cv);
	mtx_unlock(&mac_policy_mtx);
}

// Recomputes the flag from both lists, so unloading the last policy with MAC_POLICY_LABELMBUFS
// clears it again. The caller needs the exclusive hold, since the dynamic list is walked here
// without the busy count.
void mac_policy_updateflags(void)
{
	int labelmbufs = 0;
	struct mac_policy_conf *mpc;
	LIST_FOREACH(mpc, &mac_static_policy_list, list)
		if (mpc->loadtime_flags & MAC_POLICY_LABELMBUFS)
			labelmbufs = 1;
	LIST_FOREACH(mpc, &mac_policy_list, list)
		if (mpc->loadtime_flags & MAC_POLICY_LABELMBUFS)
			labelmbufs = 1;
	mac_labelmbufs = labelmbufs;
}

// ---- Registration.

static int mac_policy_register(struct mac_policy_conf *mpc)
{
	if ((mpc->loadtime_flags & MAC_POLICY_NOTLATE) && mac_late) {
		printf("mac_policy_modevent: can't load %s policy after booting\n", mpc->name);
		return EBUSY;
	}
	mac_policy_grab_exclusive();
	// A policy goes on the static list only if it arrives during boot and lacks
	// MAC_POLICY_UNLOADOK, so entries there stay put and can be walked unlocked. One with no flags
	// that loads after boot goes on the dynamic list, though unregistering it still gives EBUSY.
	struct mac_policy_list_head *list =
	    !mac_late && !(mpc->loadtime_flags & MAC_POLICY_UNLOADOK) ? &mac_static_policy_list : &mac_policy_list;
	struct mac_policy_conf *tmpc;
	LIST_FOREACH(tmpc, list, list) {
		if (strcmp(tmpc->name, mpc->name) == 0) {
			mac_policy_release_exclusive();
			return EEXIST;
		}
	}
	if (mpc->slot_index != nullptr) {
		// ffs counts bits from 1 and gives 0 for an empty mask. With 0xF it gives 1, so slot 0 is
		// assigned and the mask becomes 0xE; a fifth policy wanting a slot gets ENOMEM before
		// anything is linked.
		int slot = ffs((int)mac_slot_offsets_free);
		if (slot == 0) {
			mac_policy_release_exclusive();
			return ENOMEM;
		}
		slot--;
		mac_slot_offsets_free &= ~(1u << slot);
		*mpc->slot_index = slot;
	}
	mpc->runtime_flags |= MAC_POLICY_REGISTERED;
	LIST_INSERT_HEAD(list, mpc, list);
	// After boot this runs with mac_policy_mtx held, so policy_init must not sleep or enter a walk
	// of the dynamic list, which would take the same mutex again.
	if (mpc->ops->policy_init != nullptr)
		mpc->ops->policy_init(mpc);
	mac_policy_updateflags();
	printf("Security policy loaded: %s (%s)\n", mpc->fullname, mpc->name);
	mac_policy_release_exclusive();
	return 0;
}

static int mac_policy_unregister(struct mac_policy_conf *mpc)
{
	// A policy whose registration failed never got the flag, so its unload succeeds with nothing
	// to undo.
	if (!(mpc->runtime_flags & MAC_POLICY_REGISTERED))
		return 0;
	mac_policy_grab_exclusive();
	// Tested again because another thread may have unregistered the policy while this one waited
	// for the hold.
	if (!(mpc->runtime_flags & MAC_POLICY_REGISTERED)) {
		mac_policy_release_exclusive();
		return 0;
	}
	if (!(mpc->loadtime_flags & MAC_POLICY_UNLOADOK)) {
		mac_policy_release_exclusive();
		return EBUSY;
	}
	if (mpc->ops->policy_destroy != nullptr)
		mpc->ops->policy_destroy(mpc);
	LIST_REMOVE(mpc, list);
	mpc->runtime_flags &= ~MAC_POLICY_REGISTERED;
	mac_policy_updateflags();
	mac_policy_release_exclusive();
	printf("Security policy unload: %s (%s)\n", mpc->fullname, mpc->name);
	return 0;
}

int mac_policy_modevent(module_t, int type, void *data)
{
	struct mac_policy_conf *mpc = (struct mac_policy_conf *)data;
	switch (type) {
	case MOD_LOAD:
		return mac_policy_register(mpc);
	case MOD_UNLOAD:
		return mac_policy_unregister(mpc);
	default:
		return EOPNOTSUPP;
	}
}

// ---- Composition.

int mac_error_select(int error1, int error2)
{
	// Earlier entries win: EPERM with EACCES gives EACCES. For errors outside the table the first
	// nonzero argument wins, and two zeros give 0.
	static const int order[] = {EDEADLK, EINVAL, ESRCH, ENOENT, EACCES, EPERM};
	for (int e : order)
		if (error1 == e || error2 == e)
			return e;
	return error1 != 0 ? error1 : error2;
}

int mac_check_structmac_consistent(const struct mac *mac_p)
{
	return mac_p->m_buflen > MAC_MAX_LABEL_BUF_LEN ? EINVAL : 0;
}

static int mac_syscall_walk(struct mac_policy_list_head *list, const char *name, struct thread *td, int call,
    uvaddr_t arg, bool *found)
{
	struct mac_policy_conf *mpc;
	LIST_FOREACH(mpc, list, list) {
		if (strcmp(mpc->name, name) == 0 && mpc->ops->policy_syscall != nullptr) {
			*found = true;
			// The first match ends the search, even if its handler returns ENOSYS; found is what
			// tells that apart from no handler at all.
			return mpc->ops->policy_syscall(td, call, arg);
		}
	}
	return ENOSYS;
}

int mac_policy_syscall_by_name(struct thread *td, const char *name, int call, uvaddr_t arg)
{
	bool found = false;
	int error = mac_syscall_walk(&mac_static_policy_list, name, td, call, arg, &found);
	if (found)
		return error;
	if (mac_policy_list_conditional_busy() != 0) {
		// The handler runs under the busy count and not the mutex, so a handler that sleeps delays
		// policy loading and unloading until it returns.
		error = mac_syscall_walk(&mac_policy_list, name, td, call, arg, &found);
		mac_policy_list_unbusy();
	}
	return found ? error : ENOSYS;
}

// ---- Labels.

static uma_zone_t zone_label;

static int mac_labelzone_ctor(void *mem, int size, void *, int)
{
	KASSERT(size == (int)sizeof(struct label), ("mac_labelzone_ctor: size %d", size));
	struct label *label = (struct label *)mem;
	bzero(label, sizeof(*label));
	label->flags = MAC_LABEL_INITIALIZED;
	return 0;
}

static void mac_labelzone_dtor(void *mem, int, void *)
{
	struct label *label = (struct label *)mem;
	KASSERT(label->flags & MAC_LABEL_INITIALIZED, ("mac_labelzone_dtor: not initialized"));
	label->flags &= ~MAC_LABEL_INITIALIZED;
}

void mac_labelzone_init(void)
{
	zone_label = uma_zcreate("MAC labels", sizeof(struct label), mac_labelzone_ctor, mac_labelzone_dtor, nullptr,
	    nullptr, UMA_ALIGN_PTR, 0);
}

struct label *mac_labelzone_alloc(int flags) { return (struct label *)uma_zalloc(zone_label, flags); }

void mac_labelzone_free(struct label *label) { uma_zfree(zone_label, label); }

int mac_labelzone_used(void) { return uma_zone_get_cur(zone_label); }

void mac_init_label(struct label *label)
{
	bzero(label, sizeof(*label));
	label->flags = MAC_LABEL_INITIALIZED;
}

void mac_destroy_label(struct label *label)
{
	KASSERT(label->flags & MAC_LABEL_INITIALIZED, ("mac_destroy_label: not initialized"));
	bzero(label, sizeof(*label));
}

// ---- Start-up.

static const struct {
	const char *loader;
	int *var;
} mac_switch_tunables[] = {
	{"security.mac.enforce_fs", &mac_enforce_fs},
	{"security.mac.enforce_kld", &mac_enforce_kld},
	{"security.mac.enforce_network", &mac_enforce_network},
	{"security.mac.enforce_pipe", &mac_enforce_pipe},
	{"security.mac.enforce_posix_sem", &mac_enforce_posix_sem},
	{"security.mac.enforce_process", &mac_enforce_process},
	{"security.mac.enforce_socket", &mac_enforce_socket},
	{"security.mac.enforce_suid", &mac_enforce_suid},
	{"security.mac.enforce_system", &mac_enforce_system},
	{"security.mac.enforce_sysv_msg", &mac_enforce_sysv_msg},
	{"security.mac.enforce_sysv", &mac_enforce_sysv_sem},
	{"security.mac.enforce_sysv", &mac_enforce_sysv_shm},
	{"security.mac.enforce_vm", &mac_enforce_vm},
};

static void mac_init(void *)
{
	// A variable absent from the loader's environment leaves the compiled default of 1 in place.
	for (const auto &t : mac_switch_tunables)
		TUNABLE_INT_FETCH(t.loader, t.var);
	LIST_INIT(&mac_static_policy_list);
	LIST_INIT(&mac_policy_list);
	mac_labelzone_init();
	mtx_init(&mac_policy_mtx, "mac_policy_mtx", nullptr, MTX_DEF);
	cv_init(&mac_policy_cv, "mac_policy_cv");
}

// From here on the list functions use the mutex and condition variable, which mac_init has already
// set up.
static void mac_late_init(void *) { mac_late = 1; }

SYSINIT(mac_init, SI_SUB_MAC, SI_ORDER_FIRST, mac_init, nullptr);
SYSINIT(mac_late_init, SI_SUB_MAC_LATE, SI_ORDER_FIRST, mac_late_init, nullptr);
