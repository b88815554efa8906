// Reports of the zone allocator: the vm.zone text table, the zone count and
// the vm.zone_stats binary stream.
#include "sys/errno.h"
#include "sys/kernel.h"
#include "sys/malloc.h"
#include "sys/sbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/vm/uma.h"
#include "sys/vm/uma_int.h"
#include "sys/endian.h"

// Answers the sysctl reads by walking the zones with zone_foreach, whose callbacks take nothing
// but the zone and so pass their results through file-level statics. Each report counts the zones
// first, allocates a buffer of that size with no zone lock held, then walks again to fill it under
// each zone's lock. The text table and the binary stream both add up the bucket contents, since
// items there are free though the keg no longer counts them.
SYSCTL_INT(_debug, OID_AUTO, nosleepwithlocks, CTLFLAG_RW, &nosleepwithlocks, 0,
    "Convert M_WAITOK to M_NOWAIT to avoid lock-held-across-sleep paths");
SYSCTL_INT(_vm, OID_AUTO, boot_pages, CTLFLAG_RD, &boot_pages, 0,
    "number of pages allocated for bootstrapping the VM system");

static int zone_count;
static void zone_count_one(uma_zone_t) { zone_count++; }

static int uma_count_zones(void)
{
	// The callback adds to a static total, so it has to be cleared before each walk.
	zone_count = 0;
	zone_foreach(zone_count_one);
	return zone_count;
}

static int sysctl_vm_zone_count(SYSCTL_HANDLER_ARGS)
{
	int count = uma_count_zones();
	return sysctl_handle_int(oidp, &count, 0, req);
}

static constexpr int ZONE_LINE = 128;
static const char zone_header[] = "\nITEM            SIZE     LIMIT     USED    FREE  REQUESTS\n\n";

// The line walk runs under uma_mtx (zone_foreach), so its state is static.
static struct {
	char *buf;
	int len;
	int room;
	int lines;
	int max;
} zl;

static void zone_line(uma_zone_t z)
{
	// Zones added since the count are left out, because the buffer has ZONE_LINE bytes for each of
	// max lines and no more.
	if (zl.lines >= zl.max)
		return;
	uma_keg_t zk = z->uz_keg;
	ZONE_LOCK(z);
	int cachefree = 0;
	uint64_t allocs = z->uz_allocs;
	// For internal zones the per-processor caches are not read, and the request count is uz_allocs
	// alone.
	if (!(zk->uk_flags & UMAZ_INTERNAL)) {
		for (int cpu = 0; cpu <= mp_maxid; cpu++) {
			struct uma_cache *cache = &z->uz_cpu[cpu];
			if (cache->uc_allocbucket != nullptr)
				cachefree += cache->uc_allocbucket->ub_cnt;
			if (cache->uc_freebucket != nullptr)
				cachefree += cache->uc_freebucket->ub_cnt;
			allocs += cache->uc_allocs;
		}
	}
	uma_bucket_t bucket;
	LIST_FOREACH(bucket, &z->uz_full_bucket, ub_link)
		cachefree += bucket->ub_cnt;
	uint32_t limit = zk->uk_maxpages * zk->uk_ipers;
	// Items in buckets are free, not handed out: USED counts only what
	// callers hold.
	uint32_t total = (zk->uk_pages / zk->uk_ppera) * zk->uk_ipers;
	uint32_t nfree = zk->uk_free + (uint32_t)cachefree;
	// With 10 one-page slabs of 50 items, 120 free in the keg and 30 in buckets, 500 - 150 gives
	// 350 used. The test keeps the unsigned subtraction from wrapping if the counts disagree.
	uint32_t used = total > nfree ? total - nfree : 0;
	char *line = zl.buf + zl.len;
	int room = zl.room - zl.len;
	int n = snprintf(line, (size_t)(room < ZONE_LINE ? room : ZONE_LINE),
	    "%-12.12s  %6.6u, %8.8u, %6.6u, %6.6u, %8.8llu\n", z->uz_name, (u_int)zk->uk_size,
	    (u_int)limit, (u_int)used, (u_int)nfree, (unsigned long long)allocs);
	ZONE_UNLOCK(z);
	// snprintf returns the length it wanted, not what it stored, so n is cut to the characters
	// really in the buffer before len advances by it.
	if (n >= ZONE_LINE)
		n = ZONE_LINE - 1;
	if (n >= room)
		n = room - 1;
	// The name, then a colon right after its last non-blank character.
	int p = 11;
	// The name field is 12 wide and two blanks follow it, so even a full name has room: a 7-letter
	// name gets its colon at index 7, a 12-letter one at index 12.
	while (p > 0 && line[p] == ' ')
		p--;
	if (n > p + 1)
		line[p + 1] = ':';
	zl.len += n;
	zl.lines++;
}

static int sysctl_vm_zone(SYSCTL_HANDLER_ARGS)
{
	int cnt = uma_count_zones();
	// With no zones the header goes out without its last newline and without the terminator.
	if (cnt == 0)
		return SYSCTL_OUT(req, zone_header, sizeof(zone_header) - 2);
	int error = SYSCTL_OUT(req, zone_header, sizeof(zone_header) - 1);
	if (error)
		return error;
	int bufsize = cnt * ZONE_LINE;
	char *buf = (char *)malloc((size_t)bufsize, M_TEMP, M_WAITOK);
	zl.buf = buf;
	zl.len = 0;
	zl.room = bufsize;
	zl.lines = 0;
	zl.max = cnt;
	zone_foreach(zone_line);
	if (zl.len >= bufsize)
		zl.len = bufsize - 1;
	buf[zl.len] = '\0';
	// The header went out without its terminator, so the extra byte here ends the whole string.
	error = SYSCTL_OUT(req, buf, (size_t)zl.len + 1);
	free(buf, M_TEMP);
	return error;
}

static void put_zero(struct sbuf *sb, int n)
{
	// n must not exceed the 40 bytes of this array; longer padding takes several calls.
	static const uint8_t zeros[40] = {};
	sbuf_bcat(sb, zeros, (size_t)n);
}

static constexpr uint32_t UMA_STREAM_VERSION = 1;
// The sizes must match what zone_stats_one writes: 32 name bytes, ten 32-bit words, three 64-bit
// counters and 24 zeros make 120; three 64-bit counters and 40 zeros make 64.
static constexpr int UTH_SIZE = 120;
static constexpr int UPS_SIZE = 64;
static constexpr int UTH_MAX_NAME = 32;

static struct sbuf *zs_sbuf;
static int zs_count;

static void zone_stats_one(uma_zone_t z)
{
	struct sbuf *sb = zs_sbuf;
	uma_keg_t kz = z->uz_keg;
	zs_count++;
	ZONE_LOCK(z);
	char name[UTH_MAX_NAME];
	// All 32 bytes are sent, so the tail after a short name must be cleared or stack contents
	// would go out with it.
	bzero(name, sizeof(name));
	strlcpy(name, z->uz_name, sizeof(name));
	sbuf_bcat(sb, name, sizeof(name));
	sbuf_le32(sb, kz->uk_align);
	sbuf_le32(sb, kz->uk_size);
	sbuf_le32(sb, kz->uk_rsize);
	sbuf_le32(sb, kz->uk_maxpages);
	sbuf_le32(sb, kz->uk_ppera > 1 ? kz->uk_maxpages / kz->uk_ppera : kz->uk_ipers * kz->uk_maxpages);
	sbuf_le32(sb, kz->uk_pages);
	sbuf_le32(sb, kz->uk_free);
	uint32_t zfree = 0;
	uma_bucket_t bucket;
	LIST_FOREACH(bucket, &z->uz_full_bucket, ub_link)
		zfree += (uint32_t)bucket->ub_cnt;
	sbuf_le32(sb, zfree);
	sbuf_le32(sb, 0);
	// The first zone on the keg's list is the master, so just the later ones are flagged as
	// secondary.
	bool secondary = (kz->uk_flags & UMAZ_SECONDARY) && LIST_FIRST(&kz->uk_zones) != z;
	sbuf_le32(sb, secondary ? 1 : 0);
	sbuf_le64(sb, z->uz_allocs);
	sbuf_le64(sb, z->uz_frees);
	sbuf_le64(sb, z->uz_fails);
	put_zero(sb, 24);
	for (int cpu = 0; cpu <= mp_maxid; cpu++) {
		// An internal zone still gets a zero record per processor, which keeps the records of all
		// zones the same length for the reader.
		if (kz->uk_flags & UMAZ_INTERNAL) {
			put_zero(sb, 40);
			put_zero(sb, UPS_SIZE - 40);
			continue;
		}
		struct uma_cache *cache = &z->uz_cpu[cpu];
		uint64_t held = 0;
		if (cache->uc_allocbucket != nullptr)
			held += (uint64_t)cache->uc_allocbucket->ub_cnt;
		if (cache->uc_freebucket != nullptr)
			held += (uint64_t)cache->uc_freebucket->ub_cnt;
		sbuf_le64(sb, cache->uc_allocs);
		sbuf_le64(sb, cache->uc_frees);
		sbuf_le64(sb, held);
		put_zero(sb, 40);
	}
	ZONE_UNLOCK(z);
}

static int sysctl_vm_zone_stats(SYSCTL_HANDLER_ARGS)
{
	struct sbuf sbuf;
	char *buffer;
	int count, buflen;
	for (;;) {
		count = uma_count_zones();
		// The 17 are the four header words plus a byte for the sbuf's terminator. Three zones and
		// two processors need 3 x (120 + 128) + 17 = 761 bytes.
		buflen = count * (UTH_SIZE + UPS_SIZE * (mp_maxid + 1)) + 17;
		buffer = (char *)malloc((size_t)buflen, M_TEMP, M_WAITOK | M_ZERO);
		// The allocation may sleep and zones may appear meanwhile; if there are more now, the
		// buffer is too small and the sizing starts over.
		if (uma_count_zones() <= count)
			break;
		free(buffer, M_TEMP);
	}
	sbuf_new(&sbuf, buffer, buflen, SBUF_FIXEDLEN);
	sbuf_le32(&sbuf, UMA_STREAM_VERSION);
	sbuf_le32(&sbuf, (uint32_t)(mp_maxid + 1));
	sbuf_le32(&sbuf, (uint32_t)count);
	sbuf_le32(&sbuf, 0);
	zs_sbuf = &sbuf;
	zs_count = 0;
	zone_foreach(zone_stats_one);
	int error = 0;
	// A zone added after the second count can still overflow the fixed buffer; the read then fails
	// with ENOMEM instead of sending a cut stream.
	if (sbuf_overflowed(&sbuf))
		error = ENOMEM;
	else
		sbuf_finish(&sbuf);
	if (error == 0)
		error = SYSCTL_OUT(req, sbuf_data(&sbuf), (size_t)sbuf_len(&sbuf));
	sbuf_delete(&sbuf);
	// The sbuf was given this buffer and does not own it, so sbuf_delete leaves it to be freed
	// here.
	free(buffer, M_TEMP);
	return error;
}

SYSCTL_PROC(_vm, OID_AUTO, zone, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0, sysctl_vm_zone, "A", "Zone Info");
SYSCTL_PROC(_vm, OID_AUTO, zone_count, CTLFLAG_RD | CTLTYPE_INT, nullptr, 0, sysctl_vm_zone_count, "I",
    "Number of UMA zones");
SYSCTL_PROC(_vm, OID_AUTO, zone_stats, CTLFLAG_RD | CTLTYPE_STRUCT, nullptr, 0, sysctl_vm_zone_stats,
    "s,struct uma_type_header", "Zone Stats");
