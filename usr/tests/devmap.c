// Mappings of /dev/mem and /dev/kmem as a program sees them: the program
// finds the physical page behind one of its own pages, maps it through the
// device and sees its own stores both ways; two mappings share the page;
// a new mapping of a page the device's object already holds is entered by
// its own fault (vm.stats.vm.v_vm_faults), nothing preloaded, and so is
// one msync invalidated; what the device refuses gives its errno. "devmap: ok" at the end.
#include <string.h>

#include "checks.h"

enum { PAGE = 4096, CHUNK = 64 * 1024 };

static uint32_t cookie[4];

static void new_cookie(volatile uint32_t *page, uint32_t n)
{
	cookie[0] = 0x6d617064u ^ n;
	cookie[1] = (uint32_t)__sys_getpid() * 2654435761u + n;
	cookie[2] = ~cookie[0] ^ (n << 7);
	cookie[3] = cookie[1] ^ 0xa5a5a5a5u;
	for (int i = 0; i < 4; i++)
		page[i] = cookie[i];
}

static int has_cookie(const void *p) { return memcmp(p, cookie, sizeof(cookie)) == 0; }

static uint32_t faults(void)
{
	uint32_t v = 0;
	size_t len = sizeof(v);
	if (sysctl_name("vm.stats.vm.v_vm_faults", &v, &len, NULL, 0) != 0)
		check(0, "the fault counter read");
	return v;
}

// The physical address of the page holding the cookie, or -1: a read of
// all memory through /dev/mem, each hit checked again with a new cookie
// (the read buffer's own pages may hold copies of it).
static int64_t find_page(int mem, volatile uint32_t *page, char *buf)
{
	uint32_t n = 1;
	for (int64_t pos = 0;; pos += CHUNK) {
		int got = __sys_pread(mem, buf, CHUNK, 0, pos);
		int whole = got == CHUNK;
		// A guard page of the host in the chunk (EFAULT): page by page.
		if (!whole && got < 0 && errno != EFAULT)
			return -1;
		for (int off = 0; off < CHUNK; off += PAGE) {
			if (!whole) {
				got = __sys_pread(mem, buf + off, PAGE, 0, pos + off);
				if (got < 0 && errno == EFAULT)
					continue;
				if (got != PAGE)
					return -1;
			}
			if (!has_cookie(buf + off))
				continue;
			new_cookie(page, ++n);
			char probe[16];
			if (__sys_pread(mem, probe, sizeof(probe), 0, pos + off) == (int)sizeof(probe) && has_cookie(probe))
				return pos + off;
			new_cookie(page, ++n);
		}
	}
}

int main(void)
{
	int mem = __sys_open("/dev/mem", O_RDWR);
	int kmem = __sys_open("/dev/kmem", O_RDONLY);
	int memro = __sys_open("/dev/mem", O_RDONLY);
	check(mem >= 0 && kmem >= 0 && memro >= 0, "/dev/mem and /dev/kmem open");
	volatile uint32_t *own = __sys_mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
	char *buf = __sys_mmap(NULL, CHUNK, PROT_READ | PROT_WRITE, MAP_ANON | MAP_PRIVATE, -1, 0, 0);
	if (own == MAP_FAILED || buf == MAP_FAILED || mem < 0) {
		check(0, "memory mapped");
		return checks_done("devmap");
	}
	new_cookie(own, 0);
	int64_t pa = find_page(mem, own, buf);
	check(pa >= 0 && (pa & (PAGE - 1)) == 0, "the page's physical address found through /dev/mem");
	if (pa < 0)
		return checks_done("devmap");

	volatile uint32_t *a = __sys_mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, mem, 0, pa);
	volatile uint32_t *b = __sys_mmap(NULL, 2 * PAGE, PROT_READ, MAP_SHARED, mem, 0, pa);
	check(a != MAP_FAILED && b != MAP_FAILED, "mapped twice, read-write and read-only");
	if (a == MAP_FAILED || b == MAP_FAILED)
		return checks_done("devmap");
	check(has_cookie((const void *)a) && has_cookie((const void *)b), "both mappings show the page");
	a[100] = 0x12345678u;
	check(own[100] == 0x12345678u && b[100] == 0x12345678u, "a store through the device reaches the page");
	own[101] = 0x9abcdef0u;
	check(a[101] == 0x9abcdef0u && b[101] == 0x9abcdef0u, "and the page's stores reach the device's mappings");
	check(__sys_munmap((void *)a, PAGE) == 0 && b[100] == 0x12345678u, "one unmapped, the other still reads it");

	// The device is asked at each fault: a third mapping of the page gets
	// it by a fault of its own, which maps the page for the reads after.
	volatile uint32_t *c = __sys_mmap(NULL, 2 * PAGE, PROT_READ, MAP_SHARED, mem, 0, pa);
	uint32_t f0 = faults(), f1 = faults();
	uint32_t first = c != MAP_FAILED ? c[100] : 0;
	uint32_t f2 = faults();
	uint32_t again = c != MAP_FAILED ? c[101] : 0;
	uint32_t f3 = faults();
	check(c != MAP_FAILED && first == 0x12345678u && again == 0x9abcdef0u && f2 - f1 - (f1 - f0) == 1 &&
	        f3 - f2 - (f1 - f0) == 0,
	    "a new mapping of a faulted page is entered by its own fault, nothing preloaded");
	if (c != MAP_FAILED)
		__sys_munmap((void *)c, 2 * PAGE);

	// Invalidation of a device mapping drops even the page a store just
	// dirtied: the next access is a fault of its own that asks the device
	// again, and finds the stores in the memory behind it.
	volatile uint32_t *d = __sys_mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, mem, 0, pa);
	if (d != MAP_FAILED)
		d[102] = 0x0badf00du;
	int synced = d != MAP_FAILED ? __sys_msync((void *)d, PAGE, MS_INVALIDATE) : -1;
	f0 = faults(), f1 = faults();
	uint32_t back = d != MAP_FAILED ? d[102] : 0;
	f2 = faults();
	check(synced == 0 && back == 0x0badf00du && own[102] == 0x0badf00du && f2 - f1 - (f1 - f0) == 1,
	    "msync invalidation of a dirty device page: refaulted from the device, the store kept");
	if (d != MAP_FAILED)
		__sys_munmap((void *)d, PAGE);

	errno = 0;
	check(__sys_mmap(NULL, PAGE, PROT_READ, MAP_PRIVATE, mem, 0, pa) == MAP_FAILED && errno == EINVAL,
	    "a private mapping: EINVAL");
	errno = 0;
	check(__sys_mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, memro, 0, pa) == MAP_FAILED && errno == EACCES,
	    "a shared store through a read-only descriptor: EACCES");
	errno = 0;
	check(__sys_mmap(NULL, PAGE, PROT_READ, MAP_SHARED, mem, 0, (int64_t)0xfffff000) == MAP_FAILED && errno == EINVAL,
	    "a page past memory: EINVAL");
	errno = 0;
	check(__sys_mmap(NULL, PAGE, PROT_READ, MAP_SHARED, kmem, 0, (int64_t)0x1000) == MAP_FAILED && errno == EINVAL,
	    "an unmapped kernel page: EINVAL");
	__sys_close(mem);
	__sys_close(memro);
	__sys_close(kmem);
	return checks_done("devmap");
}
