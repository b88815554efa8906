// The system's descriptive nodes and identity calls, the UUID generator,
// text form and codecs.
#include <initializer_list>

#include "sys/errno.h"
#include "sys/imgact_hosted.h"
#include "sys/jail.h"
#include "sys/libkern.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/syscall.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uuid.h"
#include "tests/ktest.h"
#include "tests/native/syscall_hosted.h"
#include "tests/sys/kern/kt_cred.h"

namespace {

int get_string(const char *name, char *buf, size_t size)
{
	size_t len = size;
	return kernel_sysctlbyname(curthread, name, buf, &len, nullptr, 0, nullptr, 0);
}

int set_string(const char *name, const char *v, size_t len)
{
	return kernel_sysctlbyname(curthread, name, nullptr, nullptr, v, len, nullptr, 0);
}

// Fields whose bytes differ, so a swapped or shifted field shows.
const struct uuid sample = { 0x01234567, 0x89ab, 0x1def, 0x8f, 0x21, { 0x33, 0x44, 0x55, 0x66, 0x77, 0x88 } };

} // namespace

KTEST(Mib, HostNameInAndOutOfAJail)
{
	char saved[MAXHOSTNAMELEN], buf[MAXHOSTNAMELEN];
	strlcpy(saved, hostname, sizeof(saved));
	KT_ASSERT_EQ(set_string("kern.hostname", "sw1.example.net", 15), 0);
	KT_ASSERT_EQ(get_string("kern.hostname", buf, sizeof(buf)), 0);
	KT_EXPECT_STREQ(buf, "sw1.example.net");
	// 255 characters fit with the NUL; 256 do not.
	char longname[MAXHOSTNAMELEN + 1];
	memset(longname, 'h', sizeof(longname));
	KT_EXPECT_EQ(set_string("kern.hostname", longname, MAXHOSTNAMELEN), EINVAL);
	KT_EXPECT_EQ(set_string("kern.hostname", longname, MAXHOSTNAMELEN - 1), 0);
	KT_EXPECT_EQ(strlen(hostname), (size_t)MAXHOSTNAMELEN - 1);

	struct ucred *j = kt_cred(0);
	KT_ASSERT_EQ(prison_create("/", "cell", 0x0a000001, &j->cr_prison), 0);
	{
		kt_as_cred as(crhold(j));
		KT_ASSERT_EQ(get_string("kern.hostname", buf, sizeof(buf)), 0);
		KT_EXPECT_STREQ(buf, "cell");
		KT_EXPECT_EQ(set_string("kern.hostname", "cell2", 5), 0);
		KT_EXPECT_STREQ(j->cr_prison->pr_host, "cell2");
		// A jail's oversize name is refused and leaves its name alone.
		KT_EXPECT_EQ(set_string("kern.hostname", longname, MAXHOSTNAMELEN), EINVAL);
		KT_EXPECT_STREQ(j->cr_prison->pr_host, "cell2");
		jail_set_hostname_allowed = 0;
		KT_EXPECT_EQ(set_string("kern.hostname", "cell3", 5), EPERM);
		KT_ASSERT_EQ(get_string("kern.hostname", buf, sizeof(buf)), 0);
		KT_EXPECT_STREQ(buf, "cell2");
		jail_set_hostname_allowed = 1;
	}
	// The jail's writes never reach the host's name.
	KT_EXPECT_EQ(strlen(hostname), (size_t)MAXHOSTNAMELEN - 1);
	crfree(j);
	strlcpy(hostname, saved, MAXHOSTNAMELEN);
}

KTEST(Mib, MemoryAndMachineNodes)
{
	char buf[64];
	KT_ASSERT_EQ(get_string("hw.machine_arch", buf, sizeof(buf)), 0);
	KT_EXPECT_STREQ(buf, "arm");
	KT_ASSERT_EQ(get_string("kern.ident", buf, sizeof(buf)), 0);
	KT_EXPECT_STREQ(buf, kern_ident);
	int blocks = -1;
	size_t len = sizeof(blocks);
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "hw.512bmem", &blocks, &len, nullptr, 0, nullptr, 0), 0);
	uint32_t physbytes = 0;
	len = sizeof(physbytes);
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "hw.physmem", &physbytes, &len, nullptr, 0, nullptr, 0), 0);
	// Without the board's figure the blocks are the highest page's.
	if (platform_sysctl_hw_512bmem == 0)
		KT_EXPECT_EQ((uint64_t)blocks * 512, (uint64_t)physbytes);
	int saved = platform_sysctl_hw_512bmem;
	platform_sysctl_hw_512bmem = 12345;
	len = sizeof(blocks);
	KT_ASSERT_EQ(kernel_sysctlbyname(curthread, "hw.512bmem", &blocks, &len, nullptr, 0, nullptr, 0), 0);
	KT_EXPECT_EQ(blocks, 12345);
	platform_sysctl_hw_512bmem = saved;
	// Read-only: a write is refused.
	KT_EXPECT_NE(kernel_sysctlbyname(curthread, "hw.physmem", nullptr, nullptr, &physbytes, sizeof(physbytes),
	    nullptr, 0), 0);
}

KTEST(Uuid, TextForm)
{
	char buf[UUID_TEXT_SIZE];
	KT_EXPECT_EQ(snprintf_uuid(buf, sizeof(buf), &sample), 36);
	KT_EXPECT_STREQ(buf, "01234567-89ab-1def-8f21-334455667788");
	// A short buffer is cut and terminated; the count is what it needed.
	char small[9];
	KT_EXPECT_EQ(snprintf_uuid(small, sizeof(small), &sample), 36);
	KT_EXPECT_STREQ(small, "01234567");
	struct sbuf *sb = sbuf_new(nullptr, nullptr, 64, 0);
	sbuf_printf(sb, "id ");
	sbuf_printf_uuid(sb, &sample);
	sbuf_finish(sb);
	KT_EXPECT_STREQ(sbuf_data(sb), "id 01234567-89ab-1def-8f21-334455667788");
	sbuf_delete(sb);
}

KTEST(Uuid, ByteOrderCodecs)
{
	static const uint8_t le[16] = { 0x67, 0x45, 0x23, 0x01, 0xab, 0x89, 0xef, 0x1d,
		0x8f, 0x21, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88 };
	static const uint8_t be[16] = { 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0x1d, 0xef,
		0x8f, 0x21, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88 };
	struct {
		const char *name;
		const uint8_t *bytes;
		void (*enc)(void *, const struct uuid *);
		void (*dec)(const void *, struct uuid *);
	} cases[] = {
		{ "little", le, le_uuid_enc, le_uuid_dec },
		{ "big", be, be_uuid_enc, be_uuid_dec },
	};
	for (const auto &c : cases) {
		uint8_t out[16];
		c.enc(out, &sample);
		KT_EXPECT_EQ(memcmp(out, c.bytes, sizeof(out)), 0);
		struct uuid back;
		memset(&back, 0xee, sizeof(back));
		c.dec(c.bytes, &back);
		KT_EXPECT_EQ(memcmp(&back, &sample, sizeof(back)), 0);
	}
	// The two orders read each other's bytes as another UUID.
	struct uuid other;
	le_uuid_dec(be, &other);
	KT_EXPECT_EQ(other.time_low, 0x67452301u);
	KT_EXPECT_EQ(other.clock_seq_hi_and_reserved, 0x8f);
}

namespace {

int call(int code, std::initializer_list<register_t> args, register_t *ret = nullptr)
{
	register_t w[4] = {}, rv[2] = {};
	int n = 0;
	for (register_t a : args)
		w[n++] = a;
	int error = syscall_enter(code, w, n, rv);
	if (ret != nullptr)
		*ret = rv[0];
	return error;
}

uint64_t stamp_of(const struct uuid &u)
{
	return (uint64_t)u.time_low | (uint64_t)u.time_mid << 32 | (uint64_t)(u.time_hi_and_version & 0x0fff) << 48;
}

} // namespace

// A batch is consecutive stamps of version 1 with one clock sequence and
// one multicast node; a batch too big or empty is refused.
KTEST(Uuid, Generator)
{
	uvaddr_t mem;
	const int max = 2048;
	KT_ASSERT_EQ(hosted_user_alloc((max + 1) * 16, &mem), 0);
	KT_EXPECT_EQ(call(SYS_uuidgen, { (register_t)mem, max + 1 }), EINVAL);
	KT_EXPECT_EQ(call(SYS_uuidgen, { (register_t)mem, 0 }), EINVAL);
	KT_EXPECT_EQ(call(SYS_uuidgen, { (register_t)mem, (register_t)-1 }), EINVAL);
	KT_ASSERT_EQ(call(SYS_uuidgen, { (register_t)mem, max }), 0);
	static uint8_t raw[2048 * 16];
	KT_ASSERT_EQ(copyin(mem, raw, sizeof(raw)), 0);
	struct uuid first, u;
	le_uuid_dec(raw, &first);
	// After 1582 plus forty years: a date, not an uptime.
	KT_EXPECT_GT(stamp_of(first), 0x01B21DD213814000ull + 40ull * 365 * 86400 * 10000000);
	KT_EXPECT_EQ(first.node[0] & 1, 1);
	bool same = true;
	for (int i = 0; i < max; i++) {
		le_uuid_dec(raw + 16 * i, &u);
		same = same && stamp_of(u) == stamp_of(first) + (uint64_t)i && (u.time_hi_and_version >> 12) == 1 &&
		    (u.clock_seq_hi_and_reserved & 0xc0) == 0x80 &&
		    u.clock_seq_hi_and_reserved == first.clock_seq_hi_and_reserved &&
		    u.clock_seq_low == first.clock_seq_low && memcmp(u.node, first.node, 6) == 0;
	}
	KT_EXPECT_TRUE(same);
	// The next batch starts no earlier than the last stamp: its node is new,
	// so its sequence is a fresh draw.
	KT_ASSERT_EQ(call(SYS_uuidgen, { (register_t)mem, 1 }), 0);
	KT_ASSERT_EQ(copyin(mem, raw, 16), 0);
	le_uuid_dec(raw, &u);
	KT_EXPECT_TRUE(memcmp(u.node, first.node, 6) != 0);
	// A store the caller cannot write stops the batch.
	KT_EXPECT_EQ(call(SYS_uuidgen, { 0, 4 }), EFAULT);
}

// The old identity calls: domain and host names and ids through the
// table, the superuser's to change; uname's five fields.
KTEST(Mib, IdentityCalls)
{
	uvaddr_t mem;
	KT_ASSERT_EQ(hosted_user_alloc(4096, &mem), 0);
	char saved_host[MAXHOSTNAMELEN], saved_domain[MAXHOSTNAMELEN];
	strlcpy(saved_host, hostname, sizeof(saved_host));
	strlcpy(saved_domain, domainname, sizeof(saved_domain));
	u_long saved_id = hostid;

	KT_ASSERT_EQ(copyout("example.net", mem, 11), 0);
	KT_EXPECT_EQ(call(SYS_setdomainname, { (register_t)mem, 256 }), EINVAL);
	KT_EXPECT_EQ(call(SYS_setdomainname, { (register_t)mem, 7 }), 0);
	KT_EXPECT_STREQ(domainname, "example");
	char buf[64] = {};
	KT_ASSERT_EQ(call(SYS_getdomainname, { (register_t)mem + 100, 4 }), 0);
	KT_ASSERT_EQ(copyin(mem + 100, buf, 4), 0);
	KT_EXPECT_EQ(memcmp(buf, "exam", 4), 0);

	KT_ASSERT_EQ(copyout("sw9", mem, 3), 0);
	KT_EXPECT_EQ(call(SYS_osethostname, { (register_t)mem, 3 }), 0);
	KT_EXPECT_STREQ(hostname, "sw9");
	KT_EXPECT_EQ(call(SYS_osethostid, { 0x0a0b0c0d }), 0);
	register_t id = 0;
	KT_EXPECT_EQ(call(SYS_ogethostid, {}, &id), 0);
	KT_EXPECT_EQ((uint32_t)id, 0x0a0b0c0du);
	KT_EXPECT_EQ(call(SYS_oquota, {}), ENOSYS);
	{
		kt_as_cred as(1001);
		KT_EXPECT_EQ(call(SYS_setdomainname, { (register_t)mem, 3 }), EPERM);
		KT_EXPECT_EQ(call(SYS_osethostid, { 1 }), EPERM);
		KT_EXPECT_EQ(call(SYS_osethostname, { (register_t)mem, 3 }), EPERM);
		KT_EXPECT_EQ(call(SYS_ogethostname, { (register_t)mem + 200, 64 }), 0);
		KT_ASSERT_EQ(copyin(mem + 200, buf, 4), 0);
		KT_EXPECT_STREQ(buf, "sw9");
	}

	// A host name longer than uname's field arrives cut and terminated.
	memset(hostname, 'n', 40);
	hostname[40] = '\0';
	char uts[5][32];
	KT_ASSERT_EQ(call(SYS_uname, { (register_t)mem + 1024 }), 0);
	KT_ASSERT_EQ(copyin(mem + 1024, uts, sizeof(uts)), 0);
	KT_EXPECT_STREQ(uts[0], "TALVO");
	KT_EXPECT_EQ(strlen(uts[1]), 31u);
	KT_EXPECT_STREQ(uts[2], osrelease);
	KT_EXPECT_EQ(uts[3][0], '#');
	KT_EXPECT_TRUE(strchr(uts[3], ':') == nullptr);
	KT_EXPECT_STREQ(uts[4], "arm");
	KT_EXPECT_EQ(call(SYS_uname, { 0 }), EFAULT);

	strlcpy(hostname, saved_host, MAXHOSTNAMELEN);
	strlcpy(domainname, saved_domain, MAXHOSTNAMELEN);
	hostid = saved_id;
}
