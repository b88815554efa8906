// The kernel environment: the loader's block, read in place until the
// kernel-memory start-up level, then a table that can change; the getters,
// the tunable steps and the kenv system call.
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/sx.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/uio.h"
#include "sys/kenv.h"

// Serves environment lookups in two phases. Until init_dynamic_kenv runs, the getters scan the
// loader's packed block through kern_envp and hand out pointers into it; afterwards they copy
// strings out of kenvp, a null-terminated array of separately allocated name=value strings guarded
// by kenv_lock. The dynamic_kenv flag selects the phase, and setenv and unsetenv panic before it
// is set. The typed getters parse what getenv returns, while kern_kenv puts privilege checks, MAC
// checks and user copies in front of the same functions.
MALLOC_DEFINE(M_KENV, "kenv", "kernel environment");

char *kern_envp;
static int env_len;
static int env_pos;
char **kenvp;
int dynamic_kenv;
struct sx kenv_lock;

// Reading the environment is privileged unless this is set.
int unprivileged_read_kenv;
SYSCTL_INT(_security_bsd, OID_AUTO, unprivileged_read_kenv, CTLFLAG_RW, &unprivileged_read_kenv, 0,
    "Unprivileged processes may read the kernel environment");

// Keeps the pointer without copying, so buf must stay readable while static lookups, or strings
// they returned, are in use.
void init_static_kenv(char *buf, size_t len)
{
	kern_envp = buf;
	env_len = (int)len;
	env_pos = 0;
}

// The value of name in the static block: an entry matches when its text up
// to the first '=' is the whole name.
static char *kenv_static_find(const char *name)
{
	if (kern_envp == nullptr)
		return nullptr;
	size_t len = strlen(name);
	// Steps from string to string until the empty one that ends the block. The length test keeps a
	// lookup of foo from matching foobar=1, whose '=' sits at offset 6 and not 3.
	for (char *cp = kern_envp; *cp != '\0'; cp += strlen(cp) + 1) {
		char *eq = strchr(cp, '=');
		if (eq == nullptr)
			continue;
		if ((size_t)(eq - cp) == len && strncmp(cp, name, len) == 0)
			return eq + 1;
	}
	return nullptr;
}

// The value of name in the dynamic table and its slot; lock held.
static char *kenv_dynamic_find(const char *name, int *idx)
{
	size_t len = strlen(name);
	for (int i = 0; kenvp[i] != nullptr; i++) {
		char *cp = kenvp[i];
		if (strncmp(cp, name, len) == 0 && cp[len] == '=') {
			if (idx != nullptr)
				*idx = i;
			return cp + len + 1;
		}
	}
	return nullptr;
}

static void init_dynamic_kenv(void *)
{
	// One slot more than KENV_SIZE, so that a full table still ends in the null pointer at which
	// the walks stop. Static entries past KENV_SIZE are left out.
	kenvp = (char **)malloc(sizeof(char *) * (KENV_SIZE + 1), M_KENV, M_WAITOK | M_ZERO);
	int i = 0;
	if (kern_envp != nullptr) {
		for (char *cp = kern_envp; *cp != '\0' && i < KENV_SIZE; cp += strlen(cp) + 1) {
			size_t len = strlen(cp) + 1;
			kenvp[i] = (char *)malloc(len, M_KENV, M_WAITOK);
			strlcpy(kenvp[i++], cp, len);
		}
	}
	kenvp[i] = nullptr;
	sx_init(&kenv_lock, "kernel environment");
	// Set last: from here on the getters take kenv_lock and read kenvp, so both must be ready.
	dynamic_kenv = 1;
}
SYSINIT(kenv, SI_SUB_KMEM, SI_ORDER_ANY, init_dynamic_kenv, nullptr);

// Returns null for an unknown name; otherwise the caller hands the string back through freeenv.
// The dynamic phase returns a copy made under the shared lock, because setenv and unsetenv may
// free the original once the lock is dropped.
char *getenv(const char *name)
{
	if (!dynamic_kenv)
		return kenv_static_find(name);
	sx_slock(&kenv_lock);
	char *cp = kenv_dynamic_find(name, nullptr);
	char *ret = nullptr;
	if (cp != nullptr) {
		size_t len = strlen(cp) + 1;
		ret = (char *)malloc(len, M_KENV, M_WAITOK);
		strlcpy(ret, cp, len);
	}
	sx_sunlock(&kenv_lock);
	return ret;
}

void freeenv(char *env)
{
	// A string from the static phase lies in the loader's block and did not come from malloc. The
	// flag is read now, not when the string was obtained, so get and release a string in the same
	// phase.
	if (dynamic_kenv && env != nullptr)
		free(env, M_KENV);
}

int testenv(const char *name)
{
	if (!dynamic_kenv)
		return kenv_static_find(name) != nullptr;
	sx_slock(&kenv_lock);
	char *cp = kenv_dynamic_find(name, nullptr);
	sx_sunlock(&kenv_lock);
	return cp != nullptr;
}

int setenv(const char *name, const char *value)
{
	if (!dynamic_kenv)
		panic("%s: called before SI_SUB_KMEM", "setenv");
	// Both lengths count a NUL, and one of those two bytes holds the '='. Name ab with value 1
	// needs 3 + 2 = 5 bytes: ab=1 and its terminator.
	size_t namelen = strlen(name) + 1;
	size_t vallen = strlen(value) + 1;
	if (namelen > KENV_MNAMELEN || vallen > KENV_MVALLEN)
		return -1;
	char *buf = (char *)malloc(namelen + vallen, M_KENV, M_WAITOK);
	snprintf(buf, namelen + vallen, "%s=%s", name, value);

	sx_xlock(&kenv_lock);
	int i;
	if (kenv_dynamic_find(name, &i) != nullptr) {
		char *oldenv = kenvp[i];
		kenvp[i] = buf;
		sx_xunlock(&kenv_lock);
		free(oldenv, M_KENV);
		return 0;
	}
	for (i = 0; kenvp[i] != nullptr; i++)
		;
	// i is the number of entries in use; at KENV_SIZE only the terminator's slot is left.
	if (i >= KENV_SIZE) {
		sx_xunlock(&kenv_lock);
		free(buf, M_KENV);
		return -1;
	}
	kenvp[i] = buf;
	kenvp[i + 1] = nullptr;
	sx_xunlock(&kenv_lock);
	return 0;
}

int unsetenv(const char *name)
{
	if (!dynamic_kenv)
		panic("%s: called before SI_SUB_KMEM", "unsetenv");
	sx_xlock(&kenv_lock);
	int i;
	if (kenv_dynamic_find(name, &i) == nullptr) {
		sx_xunlock(&kenv_lock);
		return -1;
	}
	// Later pointers move down one slot, since the first null ends the table. Removing a from a,
	// b, c puts b in slot 0, c in slot 1 and null in slot 2.
	char *oldenv = kenvp[i];
	for (int j = i + 1; kenvp[j] != nullptr; j++)
		kenvp[i++] = kenvp[j];
	kenvp[i] = nullptr;
	sx_xunlock(&kenv_lock);
	free(oldenv, M_KENV);
	return 0;
}

// Returns 1 even when the value was cut to fit size. For an unknown name data is left alone, so a
// caller can preset a default.
int getenv_string(const char *name, char *data, int size)
{
	char *tmp = getenv(name);
	if (tmp == nullptr)
		return 0;
	strlcpy(data, tmp, (size_t)size);
	freeenv(tmp);
	return 1;
}

// Accepts C notation (0x10 is 16, 010 is 8) and at most one suffix letter. On failure *data keeps
// its value.
int getenv_quad(const char *name, quad_t *data)
{
	char *value = getenv(name);
	if (value == nullptr)
		return 0;
	char *vtp;
	quad_t iv = strtoq(value, &vtp, 0);
	if (vtp == value || (vtp[0] != '\0' && vtp[1] != '\0')) {
		freeenv(value);
		return 0;
	}
	// Each suffix falls through to the smaller ones, ten bits a step: 2m shifts twice and gives
	// 2097152. Shifting unsigned avoids signed overflow.
	switch (vtp[0]) {
	case 't': case 'T':
		iv = (quad_t)((u_quad_t)iv << 10);
		[[fallthrough]];
	case 'g': case 'G':
		iv = (quad_t)((u_quad_t)iv << 10);
		[[fallthrough]];
	case 'm': case 'M':
		iv = (quad_t)((u_quad_t)iv << 10);
		[[fallthrough]];
	case 'k': case 'K':
		iv = (quad_t)((u_quad_t)iv << 10);
		break;
	case '\0':
		break;
	default:
		freeenv(value);
		return 0;
	}
	*data = iv;
	freeenv(value);
	return 1;
}

int getenv_int(const char *name, int *data)
{
	quad_t tmp;
	int rval = getenv_quad(name, &tmp);
	if (rval)
		*data = (int)tmp;
	return rval;
}

int getenv_uint(const char *name, unsigned int *data)
{
	quad_t tmp;
	int rval = getenv_quad(name, &tmp);
	if (rval)
		*data = (unsigned int)tmp;
	return rval;
}

int getenv_long(const char *name, long *data)
{
	quad_t tmp;
	int rval = getenv_quad(name, &tmp);
	if (rval)
		*data = (long)tmp;
	return rval;
}

int getenv_ulong(const char *name, unsigned long *data)
{
	quad_t tmp;
	int rval = getenv_quad(name, &tmp);
	if (rval)
		*data = (unsigned long)tmp;
	return rval;
}

// Tunable steps.
void tunable_int_init(void *data)
{
	struct tunable_int *d = (struct tunable_int *)data;
	TUNABLE_INT_FETCH(d->path, d->var);
}

void tunable_long_init(void *data)
{
	struct tunable_long *d = (struct tunable_long *)data;
	TUNABLE_LONG_FETCH(d->path, d->var);
}

void tunable_ulong_init(void *data)
{
	struct tunable_ulong *d = (struct tunable_ulong *)data;
	TUNABLE_ULONG_FETCH(d->path, d->var);
}

void tunable_str_init(void *data)
{
	struct tunable_str *d = (struct tunable_str *)data;
	TUNABLE_STR_FETCH(d->path, d->var, d->size);
}

// The kenv system call. Kernel callers (UIO_SYSSPACE) are privileged.
static int kenv_priv(struct thread *td, int seg)
{
	return seg == UIO_SYSSPACE ? 0 : suser(td);
}

int kern_kenv(struct thread *td, int what, const char *uname, char *uvalue, int len, int seg, int *retval)
{
	int error = 0;
	*retval = 0;

	if (what == KENV_DUMP) {
		if ((error = mac_check_kenv_dump(td->td_ucred)) != 0)
			return error;
		if (!unprivileged_read_kenv && (error = kenv_priv(td, seg)) != 0)
			return error;
		size_t done = 0, needed = 0;
		sx_slock(&kenv_lock);
		for (int i = 0; kenvp[i] != nullptr; i++) {
			size_t elen = strlen(kenvp[i]) + 1;
			needed += elen;
			// With entries a=1 and b=22 (4 and 5 bytes) and len 6, 4 and then 2 bytes are copied;
			// done is 6 and needed 9, so *retval tells the caller to come back with 9. A null
			// uvalue only measures.
			size_t room = (size_t)(u_int)len - done;
			if (uvalue != nullptr && done < (size_t)(u_int)len && room > 0) {
				size_t n = elen < room ? elen : room;
				error = copyoutto(kenvp[i], uvalue + done, n, seg);
				if (error)
					break;
				done += n;
			}
		}
		sx_sunlock(&kenv_lock);
		*retval = done == needed ? 0 : (int)needed;
		return error;
	}

	switch (what) {
	case KENV_SET:
	case KENV_UNSET:
		error = kenv_priv(td, seg);
		break;
	case KENV_GET:
		if (!unprivileged_read_kenv)
			error = kenv_priv(td, seg);
		break;
	}
	if (error)
		return error;

	char *name = (char *)malloc(KENV_MNAMELEN, M_TEMP, M_WAITOK);
	error = copyinstrfrom(uname, name, KENV_MNAMELEN, nullptr, seg);
	if (error)
		goto done;

	// Setting is checked further down, because its MAC check also wants the value.
	error = what == KENV_GET ? mac_check_kenv_get(td->td_ucred, name) : what == KENV_UNSET ? mac_check_kenv_unset(td->td_ucred, name) : 0;
	if (error)
		goto done;
	switch (what) {
	case KENV_GET: {
		char *value = getenv(name);
		if (value == nullptr) {
			error = ENOENT;
			break;
		}
		size_t vallen = strlen(value) + 1;
		// A short buffer gets the first len bytes without a terminator, and *retval is the number
		// copied.
		if (vallen > (size_t)(u_int)len)
			vallen = (size_t)(u_int)len;
		error = copyoutto(value, uvalue, vallen, seg);
		freeenv(value);
		if (error == 0)
			*retval = (int)vallen;
		break;
	}
	case KENV_SET: {
		if (len <= 0) {
			error = EINVAL;
			break;
		}
		// With the value capped here and the name bounded by its buffer, both pass setenv's length
		// tests, so a failure there means a full table.
		if (len > KENV_MVALLEN)
			len = KENV_MVALLEN;
		char *value = (char *)malloc((size_t)len, M_TEMP, M_WAITOK);
		error = copyinstrfrom(uvalue, value, (size_t)len, nullptr, seg);
		if (error == 0)
			error = mac_check_kenv_set(td->td_ucred, name, value);
		// A full table is reported, not passed off as success.
		if (error == 0 && setenv(name, value) != 0)
			error = ENOMEM;
		free(value, M_TEMP);
		break;
	}
	case KENV_UNSET:
		if (unsetenv(name) != 0)
			error = ENOENT;
		break;
	default:
		error = EINVAL;
		break;
	}
done:
	free(name, M_TEMP);
	return error;
}

int sys_kenv(struct thread *td, int what, uvaddr_t name, uvaddr_t value, int len, int *retval)
{
	return kern_kenv(td, what, (const char *)(uintptr_t)name, (char *)(uintptr_t)value, len,
	    UIO_USERSPACE, retval);
}
