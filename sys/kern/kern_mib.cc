// The kern and hw nodes that describe the system: its names, limits, host
// identity and memory sizes.
#include "machine/machdep.h"
#include "sys/errno.h"
#include "sys/imgact.h"
#include "sys/jail.h"
#include "sys/libkern.h"
#include "sys/mutex.h"
#include "sys/param.h"
#include "sys/priv.h"
#include "sys/proc.h"
#include "sys/smp.h"
#include "sys/sysctl.h"
#include "sys/sysproto.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "vm/vm_page.h"

char hostname[MAXHOSTNAMELEN];
char domainname[MAXHOSTNAMELEN];
u_long hostid;
char kernelname[MAXPATHLEN] = "/kernel";
char machine[] = "arm";
char machine_arch[] = "arm";

SYSCTL_INT(_kern, OID_AUTO, osreldate, CTLFLAG_RD, nullptr, 601000, "Kernel release date");
SYSCTL_STRING(_kern, OID_AUTO, ident, CTLFLAG_RD, const_cast<char *>(kern_ident), 0, "Kernel identifier");

// A jailed caller sees its jail's name; it may set it only when jails are
// allowed to. The jail's name is worked on in a copy, so the string
// handler never copies from or to the user under the jail's mutex.
static int sysctl_hostname(SYSCTL_HANDLER_ARGS)
{
	struct ucred *cred = req->td != nullptr ? req->td->td_ucred : nullptr;
	if (cred == nullptr || !jailed(cred))
		return sysctl_handle_string(oidp, hostname, sizeof(hostname), req);
	if (req->newptr != nullptr && jail_set_hostname_allowed == 0)
		return EPERM;
	struct prison *pr = cred->cr_prison;
	char tmphostname[MAXHOSTNAMELEN];
	mtx_lock(&pr->pr_mtx);
	static_assert(sizeof(tmphostname) == sizeof(pr->pr_host));
	bcopy(pr->pr_host, tmphostname, sizeof(tmphostname));
	mtx_unlock(&pr->pr_mtx);
	int error = sysctl_handle_string(oidp, tmphostname, sizeof(tmphostname), req);
	if (req->newptr != nullptr && error == 0) {
		mtx_lock(&pr->pr_mtx);
		bcopy(tmphostname, pr->pr_host, sizeof(pr->pr_host));
		mtx_unlock(&pr->pr_mtx);
	}
	return error;
}
SYSCTL_PROC(_kern, KERN_HOSTNAME, hostname, CTLTYPE_STRING | CTLFLAG_RW | CTLFLAG_PRISON, nullptr, 0,
    sysctl_hostname, "A", "Hostname");
SYSCTL_STRING(_kern, OID_AUTO, domainname, CTLFLAG_RW, domainname, sizeof(domainname),
    "Name of the current YP/NIS domain");
SYSCTL_ULONG(_kern, OID_AUTO, hostid, CTLFLAG_RW, &hostid, 0, "Host ID");
SYSCTL_STRING(_kern, OID_AUTO, bootfile, CTLFLAG_RW, kernelname, sizeof(kernelname), "Name of kernel file booted");

// The limits programs ask sysconf for.
SYSCTL_INT(_kern, OID_AUTO, argmax, CTLFLAG_RD, nullptr, (int)ARG_MAX, "Maximum bytes of argument to execve(2)");
SYSCTL_INT(_kern, OID_AUTO, ngroups, CTLFLAG_RD, nullptr, NGROUPS,
    "Maximum number of groups a user can belong to");
SYSCTL_INT(_kern, OID_AUTO, posix1version, CTLFLAG_RD, nullptr, 200112, "Version of POSIX attempting to comply to");
SYSCTL_INT(_kern, OID_AUTO, saved_ids, CTLFLAG_RD, nullptr, 0, "Whether saved set-group/user ID is available");
SYSCTL_INT(_kern, OID_AUTO, job_control, CTLFLAG_RD, nullptr, 1, "Whether job control is available");
SYSCTL_INT(_kern, OID_AUTO, iov_max, CTLFLAG_RD, nullptr, 1024,
    "Maximum number of elements in an I/O vector; sysconf(_SC_IOV_MAX)");

SYSCTL_STRING(_hw, HW_MACHINE, machine, CTLFLAG_RD, machine, 0, "Machine class");
SYSCTL_STRING(_hw, OID_AUTO, machine_arch, CTLFLAG_RD, machine_arch, 0, "System architecture");
SYSCTL_INT(_hw, OID_AUTO, ncpu, CTLFLAG_RD, &mp_ncpus, 0, "Number of active CPUs");
SYSCTL_INT(_hw, OID_AUTO, byteorder, CTLFLAG_RD, nullptr, 1234, "System byte order");
SYSCTL_INT(_hw, OID_AUTO, pagesize, CTLFLAG_RD, nullptr, (int)PAGE_SIZE, "System memory page size");

// Memory sizes, counted in pages and shown in bytes.
static int sysctl_hw_physmem(SYSCTL_HANDLER_ARGS)
{
	u_long val = (u_long)Maxmem * PAGE_SIZE;
	return sysctl_handle_long(oidp, &val, 0, req);
}
SYSCTL_PROC(_hw, OID_AUTO, physmem, CTLTYPE_ULONG | CTLFLAG_RD, nullptr, 0, sysctl_hw_physmem, "LU", "");

static int sysctl_hw_realmem(SYSCTL_HANDLER_ARGS)
{
	u_long val = (u_long)realmem * PAGE_SIZE;
	return sysctl_handle_long(oidp, &val, 0, req);
}
SYSCTL_PROC(_hw, OID_AUTO, realmem, CTLTYPE_ULONG | CTLFLAG_RD, nullptr, 0, sysctl_hw_realmem, "LU", "");

static int sysctl_hw_usermem(SYSCTL_HANDLER_ARGS)
{
	u_long val = ((u_long)physmem - cnt.v_wire_count) * PAGE_SIZE;
	return sysctl_handle_long(oidp, &val, 0, req);
}
SYSCTL_PROC(_hw, OID_AUTO, usermem, CTLTYPE_ULONG | CTLFLAG_RD, nullptr, 0, sysctl_hw_usermem, "LU", "");

static int sysctl_hw_availpages(SYSCTL_HANDLER_ARGS)
{
	u_long val = (u_long)physmem;
	return sysctl_handle_long(oidp, &val, 0, req);
}
SYSCTL_PROC(_hw, OID_AUTO, availpages, CTLTYPE_ULONG | CTLFLAG_RD, nullptr, 0, sysctl_hw_availpages, "LU", "");

// The board may know its memory better than the page count does.
static int sysctl_hw_512bmem(SYSCTL_HANDLER_ARGS)
{
	int val = platform_sysctl_hw_512bmem != 0 ? platform_sysctl_hw_512bmem : Maxmem * 8;
	return sysctl_handle_int(oidp, &val, 0, req);
}
SYSCTL_PROC(_hw, OID_AUTO, 512bmem, CTLTYPE_INT | CTLFLAG_RD, nullptr, 0, sysctl_hw_512bmem, "I", "");

// The old identity calls, on the nodes above. Giant is the table's.
int sys_getdomainname(struct thread *td, struct getdomainname_args *uap)
{
	size_t len = strlen(domainname) + 1;
	if ((u_int)uap->len < len)
		len = (u_int)uap->len;
	return copyout(domainname, uap->domainname, len);
}

int sys_setdomainname(struct thread *td, struct setdomainname_args *uap)
{
	int error = suser(td);
	if (error != 0)
		return error;
	u_int len = (u_int)uap->len;
	if (len > MAXHOSTNAMELEN - 1)
		return EINVAL;
	char name[MAXHOSTNAMELEN];
	error = copyin(uap->domainname, name, len);
	if (error != 0)
		return error;
	name[len] = '\0';
	memcpy(domainname, name, len + 1);
	return 0;
}

static int mib_hostname[2] = { CTL_KERN, KERN_HOSTNAME };

int sys_ogethostname(struct thread *td, struct ogethostname_args *uap)
{
	size_t len = (u_int)uap->len;
	return userland_sysctl(td, mib_hostname, 2, uap->hostname, (uintptr_t)&len, 1, 0, 0, nullptr, 0);
}

int sys_osethostname(struct thread *td, struct osethostname_args *uap)
{
	return userland_sysctl(td, mib_hostname, 2, 0, 0, 0, uap->hostname, (u_int)uap->len, nullptr, 0);
}

int sys_ogethostid(struct thread *td, struct nosys_args *)
{
	td->td_retval[0] = (register_t)hostid;
	return 0;
}

int sys_osethostid(struct thread *td, struct osethostid_args *uap)
{
	int error = suser(td);
	if (error != 0)
		return error;
	hostid = (u_long)(uint32_t)uap->hostid;
	return 0;
}

int sys_oquota(struct thread *, struct nosys_args *) { return ENOSYS; }

// uname(2)'s record: five texts of 32 bytes.
inline constexpr size_t UTSNAME_FIELD = 32;
struct utsname_user {
	char sysname[UTSNAME_FIELD];
	char nodename[UTSNAME_FIELD];
	char release[UTSNAME_FIELD];
	char version[UTSNAME_FIELD];
	char machine[UTSNAME_FIELD];
};
static_assert(sizeof(struct utsname_user) == 5 * UTSNAME_FIELD, "utsname layout");

// A node's text into one field, cut to the field and terminated at its
// last byte: a host name longer than the field is shown cut, not refused.
static int uname_field(struct thread *td, int top, int leaf, uvaddr_t field)
{
	int name[2] = { top, leaf };
	size_t len = UTSNAME_FIELD;
	int error = userland_sysctl(td, name, 2, field, (uintptr_t)&len, 1, 0, 0, nullptr, 0);
	if (error != 0 && error != ENOMEM)
		return error;
	return subyte(field + UTSNAME_FIELD - 1, 0) < 0 ? EFAULT : 0;
}

int sys_uname(struct thread *td, struct uname_args *uap)
{
	uvaddr_t u = uap->name;
	int error = uname_field(td, CTL_KERN, KERN_OSTYPE, u + offsetof(struct utsname_user, sysname));
	if (error == 0)
		error = uname_field(td, CTL_KERN, KERN_HOSTNAME, u + offsetof(struct utsname_user, nodename));
	if (error == 0)
		error = uname_field(td, CTL_KERN, KERN_OSRELEASE, u + offsetof(struct utsname_user, release));
	if (error != 0)
		return error;
	// The version line's build part: from its "#" to the first ":".
	char buf[UTSNAME_FIELD] = {};
	const char *p = strchr(version, '#');
	if (p == nullptr)
		p = version;
	for (size_t i = 0; i < UTSNAME_FIELD - 1 && p[i] != '\0' && p[i] != ':'; i++)
		buf[i] = p[i];
	error = copyout(buf, u + offsetof(struct utsname_user, version), sizeof(buf));
	if (error == 0)
		error = uname_field(td, CTL_HW, HW_MACHINE, u + offsetof(struct utsname_user, machine));
	return error;
}
