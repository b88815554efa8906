/*
 * Ties the entry points to the loaded policies: an entry point names an operation slot, and a walk
 * macro runs that slot for the static list and then for the dynamic list, between a conditional
 * busy and its unbusy. The macros that collect answers fold them into a variable called error or
 * result, which the calling function must declare and set first. Code placed in a walk must not
 * return from inside it, or the busy count stays raised and later policy loads and unloads wait
 * forever.
 */
#ifndef _SECURITY_MAC_MAC_INTERNAL_H_
#define _SECURITY_MAC_MAC_INTERNAL_H_
// The framework's own state and the walks every entry point shares.
#include "security/mac/mac_policy.h"
#include "sys/malloc.h"
#include "sys/mutex.h"

LIST_HEAD(mac_policy_list_head, mac_policy_conf);
extern struct mac_policy_list_head mac_static_policy_list;
extern struct mac_policy_list_head mac_policy_list;
extern struct mtx mac_policy_mtx;
extern int mac_policy_count;
// Zero during boot, when the list functions below skip both the mutex and the count.
extern int mac_late;
// Derived by mac_policy_updateflags from the registered policies, so a value stored by hand is
// overwritten at the next load or unload.
extern int mac_labelmbufs;
extern uint32_t mac_slot_offsets_free;
extern const u_int mac_max_slots;

// The enforcement switches (security.mac.enforce_*).
extern int mac_enforce_fs, mac_enforce_kld, mac_enforce_network, mac_enforce_pipe, mac_enforce_posix_sem,
    mac_enforce_process, mac_enforce_socket, mac_enforce_suid, mac_enforce_system, mac_enforce_sysv_msg,
    mac_enforce_sysv_sem, mac_enforce_sysv_shm, mac_enforce_vm;



void mac_policy_grab_exclusive(void);
void mac_policy_release_exclusive(void);
void mac_policy_assert_exclusive(void);
void mac_policy_list_busy(void);
int mac_policy_list_conditional_busy(void);
void mac_policy_list_unbusy(void);
void mac_policy_updateflags(void);
int mac_error_select(int error1, int error2);

struct label *mac_labelzone_alloc(int flags);
void mac_labelzone_free(struct label *label);
// For a label whose storage the caller owns. No policy init slot is run, and its partner is
// mac_destroy_label, not mac_labelzone_free.
void mac_init_label(struct label *label);
void mac_destroy_label(struct label *label);
void mac_labelzone_init(void);
// Items the label zone has handed out and not had back.
int mac_labelzone_used(void);

// The text routines, one walk of the kind's slot each.
typedef int (*mac_externalize_fn)(struct mac_policy_conf *mpc, struct label *label, char *name, struct sbuf *sb,
    int *claimed);
typedef int (*mac_internalize_fn)(struct mac_policy_conf *mpc, struct label *label, char *name, char *value,
    int *claimed);
// Cuts elements in place, so pass a writable copy. Each element must be claimed exactly once,
// except that a leading ? lets an unclaimed one vanish: for a,?b with b unclaimed the text holds
// only a's part. An outbuflen of 0 or above MAC_MAX_LABEL_BUF_LEN gives EINVAL.
int mac_externalize_label(mac_externalize_fn ask, struct label *label, char *elements, char *outbuf,
    size_t outbuflen);
// Splits each element at its first slash, so a/x/y gives name a and value x/y. On an error the
// elements before it have already been handed to the policies, so the label may be partly filled.
int mac_internalize_label(mac_internalize_fn ask, struct label *label, char *string);
// The next token of *sp up to delim (advancing past it), or null at the end.
char *mac_strsep(char **sp, char delim);

// The five walk patterns. Static list unlocked; the dynamic one under the
// busy count. A null slot is passed over.
#define MAC_WALK(body)                                                         \
	do {                                                                   \
		struct mac_policy_conf *mpc;                                   \
		LIST_FOREACH(mpc, &mac_static_policy_list, list) { body; }    \
		if (mac_policy_list_conditional_busy() != 0) {                 \
			LIST_FOREACH(mpc, &mac_policy_list, list) { body; }   \
			mac_policy_list_unbusy();                              \
		}                                                              \
	} while (0)

// Asks every policy with the slot even after a refusal, since a later error may outrank an earlier
// one. The arguments are evaluated again for each policy asked, so they must have no side effects.
#define MAC_CHECK(check, ...)                                                  \
	MAC_WALK(if (mpc->ops->check != nullptr) error = mac_error_select(mpc->ops->check(__VA_ARGS__), error))

#define MAC_PERFORM(operation, ...)                                            \
	MAC_WALK(if (mpc->ops->operation != nullptr) mpc->ops->operation(__VA_ARGS__))

// Once result is true the remaining policies are not asked.
#define MAC_BOOLEAN(operation, ...)                                            \
	MAC_WALK(if (mpc->ops->operation != nullptr) result = result || mpc->ops->operation(__VA_ARGS__))

// One policy answering 0 clears error, so the caller starts with a nonzero error and keeps it if
// no policy grants.
#define MAC_GRANT(check, ...)                                                  \
	MAC_WALK(if (mpc->ops->check != nullptr && mpc->ops->check(__VA_ARGS__) == 0) error = 0)

// Entry-point bodies of the common shapes.
#define MAC_CHECK_BODY(gate, check, ...)                                       \
	{                                                                      \
		if (!(gate))                                                   \
			return 0;                                              \
		int error = 0;                                                 \
		MAC_CHECK(check, __VA_ARGS__);                                 \
		return error;                                                  \
	}

// A label of one kind from the zone, with the kind's init slot performed.
#define MAC_LABEL_ALLOC(init)                                                  \
	({                                                                     \
		struct label *l_ = mac_labelzone_alloc(M_WAITOK);              \
		MAC_PERFORM(init, l_);                                         \
		l_;                                                            \
	})
// The policies release what they keep in the label before the zone takes the storage back; l is
// evaluated once.
#define MAC_LABEL_FREE(destroy, l)                                             \
	do {                                                                   \
		struct label *l_ = (l);                                        \
		MAC_PERFORM(destroy, l_);                                      \
		mac_labelzone_free(l_);                                        \
	} while (0)

// The text routines of a kind: ext/int are the slots' names.
#define MAC_TEXT_ROUTINES(kind, ext, inter)                                    \
	int mac_externalize_##kind##_label(struct label *label, char *elements, char *outbuf, size_t outbuflen) \
	{                                                                      \
		return mac_externalize_label(                                  \
		    [](struct mac_policy_conf *mpc, struct label *l, char *n, struct sbuf *sb, int *c) { \
			    return mpc->ops->ext != nullptr ? mpc->ops->ext(l, n, sb, c) : 0; \
		    },                                                         \
		    label, elements, outbuf, outbuflen);                       \
	}                                                                      \
	int mac_internalize_##kind##_label(struct label *label, char *string)  \
	{                                                                      \
		return mac_internalize_label(                                  \
		    [](struct mac_policy_conf *mpc, struct label *l, char *n, char *v, int *c) { \
			    return mpc->ops->inter != nullptr ? mpc->ops->inter(l, n, v, c) : 0; \
		    },                                                         \
		    label, string);                                            \
	}

#endif
