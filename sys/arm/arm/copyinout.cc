// Copies between user space and the kernel. The simulated 32-bit user
// address spaces arrive with the system-call bridge, which replaces the user
// side of these with walks of the process's page tables; until then there is
// no user memory, and every user address faults.
#include "sys/errno.h"
#include "sys/systm.h"

int copyin(uvaddr_t, void *, size_t len)
{
	return len == 0 ? 0 : EFAULT;
}

int copyout(const void *, uvaddr_t, size_t len)
{
	return len == 0 ? 0 : EFAULT;
}

int copyinstr(uvaddr_t, void *, size_t len, size_t *done)
{
	if (done != nullptr)
		*done = 0;
	return len == 0 ? ENAMETOOLONG : EFAULT;
}

// Between two kernel addresses: at most len bytes, the NUL included.
int copystr(const void *kfaddr, void *kdaddr, size_t len, size_t *done)
{
	const char *from = (const char *)kfaddr;
	char *to = (char *)kdaddr;
	for (size_t i = 0; i < len; i++) {
		if ((to[i] = from[i]) == '\0') {
			if (done != nullptr)
				*done = i + 1;
			return 0;
		}
	}
	if (done != nullptr)
		*done = len;
	return ENAMETOOLONG;
}
