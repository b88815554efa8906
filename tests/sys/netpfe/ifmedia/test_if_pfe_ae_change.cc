// A bundle device's change through the device request: its link-level
// address must be a valid link-level record and a new one becomes the
// bundle's (its host frames' source too); a new SNMP index replaces the
// old one in the SNMP table.
#include "sys/net/if/if.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/tree/itable.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/net/ifreq_fixture.h"

namespace {

struct ae_change_rig {
	ifreqtest::ctx_fixture f;
	struct ifd_t *ae = nullptr;
	int error = 0;
	uint8_t sdl[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x00, 0x00, 0x5e, 0x00, 0x53, 0x20 };
	ae_change_rig()
	{
		struct ifd_req r = f.dev("ae9");
		struct ifd_attrs a = {};
		a.media.ifm_fpc_slot = 255;
		a.media.ifm_porttype = 29;
		a.lladdr = sdl;
		r.attrs = &a;
		r.snmp_id = 901;
		error = ifd_request(IFR_ADD, &r, &ae);
	}
	~ae_change_rig()
	{
		if (ae != nullptr) {
			struct ifd_req r = f.dev(nullptr, ae->ifd_index);
			ifd_request(IFR_DELETE, &r, nullptr);
		}
	}
	// A change that carries only a link-level address.
	int change_lladdr(const uint8_t *addr)
	{
		struct ifd_req r = f.dev(nullptr, ae->ifd_index);
		struct ifd_attrs a = {};
		a.lladdr = addr;
		r.attrs = &a;
		r.snmp_id = ae->ifd_snmp_id;
		struct ifd_t *out = nullptr;
		return ifd_request(IFR_CHANGE, &r, &out);
	}
	const uint8_t *mac() const { return static_cast<const uint8_t *>(ae->ifd_addr) + 12; }
};

KTEST(AeChange, ALinkLevelAddressMustBeAValidRecord)
{
	ae_change_rig r;
	KT_ASSERT_EQ(r.error, 0);
	const struct {
		const char *what;
		uint8_t len, family, type, nlen;
	} bad[] = {
		{ "short", 17, 18, 6, 0 },
		{ "not a link-level family", 18, 2, 6, 0 },
		{ "not an Ethernet-type link", 18, 18, 1, 0 },
		{ "a name that does not fit", 18, 18, 6, 1 },
	};
	for (const auto &c : bad) {
		uint8_t a[18] = { c.len, c.family, 0, 0, 0, 0, 0, 0, c.type, c.nlen, 6, 0, 0x00, 0x00, 0x5e, 0x00, 0x53, 0x21 };
		if (int e = r.change_lladdr(a); e != EINVAL)
			ktest_fail(__FILE__, __LINE__, "%s: %d, not EINVAL", c.what, e);
		if (r.mac()[5] != 0x20)
			ktest_fail(__FILE__, __LINE__, "%s: the address was taken", c.what);
	}
	uint8_t good[18] = { 18, 18, 0, 0, 0, 0, 0, 0, 6, 0, 6, 0, 0x00, 0x00, 0x5e, 0x00, 0x53, 0x22 };
	KT_EXPECT_EQ(r.change_lladdr(good), 0);
	KT_EXPECT_EQ(r.mac()[5], 0x22);
	// the Ethernet layer's source address of the bundle's host frames
	auto *ed = static_cast<const struct ether_dev *>(r.ae->ifd_lladdr);
	KT_ASSERT_NE(ed, nullptr);
	KT_EXPECT_EQ(ed->ed_mac[5], 0x22);
}

KTEST(AeChange, ANewSnmpIndexReplacesTheOld)
{
	ae_change_rig r;
	KT_ASSERT_EQ(r.error, 0);
	uint32_t old_id = 901, new_id = 902;
	KT_ASSERT_EQ(itable32_lookup(ifd_snmp_table, &old_id), r.ae);
	struct ifd_req c = r.f.dev(nullptr, r.ae->ifd_index);
	c.attrs = nullptr;
	c.snmp_id = new_id;
	struct ifd_t *out = nullptr;
	KT_ASSERT_EQ(ifd_request(IFR_CHANGE, &c, &out), 0);
	KT_EXPECT_EQ(r.ae->ifd_snmp_id, new_id);
	KT_EXPECT_EQ(itable32_lookup(ifd_snmp_table, &new_id), r.ae);
	KT_EXPECT_EQ(itable32_lookup(ifd_snmp_table, &old_id), nullptr);
}

} // namespace
