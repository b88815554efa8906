// The system's descriptive nodes and the UUID text form and codecs.
#include "sys/errno.h"
#include "sys/jail.h"
#include "sys/libkern.h"
#include "sys/param.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/sysctl.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "sys/uuid.h"
#include "tests/ktest.h"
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
