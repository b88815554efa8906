// A port's own spanning-tree record: Ethernet and bundle devices take a
// port-wide record at their add on the master and lose it with their
// delete; a replica and a platform without the table make none; the index
// is the information item 181 of the device's messages; a leftover record
// of the port's name is replaced on the first switch family, and a port
// follows the replacement.
#include "platform/ztseries/sys/qzv_re.h"
#include "sys/net/if.h"
#include "sys/net/if_req.h"
#include "sys/netbridge/stp_idx.h"
#include "sys/netrtsock/rtsock_services.h"
#include "sys/sys/errno.h"
#include "sys/sys/sysctl.h"
#include "tests/ktest.h"
#include "tests/sys/netpfe/ge_fixture.h"

using namespace getest;

namespace {

void simulation(int on)
{
	size_t out = 0;
	int error = kernel_sysctlbyname(&thread0, "hw.product.yseries_simulation", nullptr, nullptr, &on, sizeof(on),
	    &out, 0);
	if (error != 0)
		panic("yseries_simulation: %d", error);
}

// An Ethernet port or an aggregated-Ethernet bundle by its request.
struct port {
	su_ctx su;
	uint8_t sa[32];
	struct ifd_attrs a = {};
	struct ifd_t *d = nullptr;
	const char *name;
	int error;
	port(const char *n, bool bundle) : name(n)
	{
		make_sdl(sa, 18, 18, 0, 6);
		a.lladdr = sa;
		if (bundle) {
			a.media.ifm_fpc_slot = 255;
			a.media.ifm_porttype = 29;
		}
		struct ifd_req r = port_req(n, &a);
		error = ifd_request(IFR_ADD, &r, &d);
	}
	int remove()
	{
		if (d == nullptr)
			return 0;
		struct ifd_req del = port_req(name, nullptr);
		d = nullptr;
		return ifd_request(IFR_DELETE, &del, nullptr);
	}
	~port() { remove(); }
};

} // namespace

KTEST(StpPort, PortsTakeARecordThatTheirDeleteRemoves)
{
	simulation(1);
	const struct {
		const char *name;
		bool bundle;
	} cases[] = { { "ge-0/0/3", false }, { "xe-0/0/4", false }, { "ae0", true } };
	for (const auto &c : cases) {
		port p(c.name, c.bundle);
		KT_ASSERT_EQ(p.error, 0);
		uint16_t idx = p.d->ifd_stp_index;
		KT_ASSERT_TRUE(idx > STP_IDX_GLOBAL_BLOCKING && idx < STP_IDX_MAX);
		struct stp_forw_state *s = stp_get_idx(c.name, STP_INSTANCE_PORT);
		KT_ASSERT_NE(s, nullptr);
		KT_EXPECT_EQ(s, stp_lookup_idx(idx));
		KT_EXPECT_EQ(s, ifd_get_stp_forw_state(p.d));
		KT_EXPECT_EQ(s->state, STP_STATE_DISCARDING);
		KT_EXPECT_EQ(s->is_ifl, 0);
		KT_EXPECT_EQ(s->epoch, 0);
		KT_EXPECT_EQ(s->hw_learn_disabled, 0);
		KT_EXPECT_NE(ifd_get_stp_ifstate(p.d), nullptr);
		KT_ASSERT_EQ(p.remove(), 0);
		KT_EXPECT_EQ(stp_get_idx(c.name, STP_INSTANCE_PORT), nullptr);
		KT_EXPECT_EQ(stp_lookup_idx(idx), nullptr);
	}

	// A replica takes the master's records; nothing where no switch keeps
	// the table.
	qzv_kernel_caps[QZV_CAP_ISREP0] = 1;
	{
		port p("ge-0/0/5", false);
		KT_EXPECT_EQ(p.error, 0);
		if (p.d != nullptr)
			KT_EXPECT_EQ(p.d->ifd_stp_index, 0);
		KT_EXPECT_EQ(stp_get_idx("ge-0/0/5", STP_INSTANCE_PORT), nullptr);
	}
	qzv_kernel_caps[QZV_CAP_ISREP0] = 0;
	simulation(0);
	uint32_t saved = qzv_product_type;
	qzv_product_type = 21;
	{
		port p("ge-0/0/6", false);
		KT_ASSERT_EQ(p.error, 0);
		KT_EXPECT_EQ(p.d->ifd_stp_index, 0);
		KT_EXPECT_EQ(ifd_stp_info(p.d, nullptr), 0u);
	}
	qzv_product_type = saved;
}

// Item 181 of a device's information: its size with no request; version 0
// and 255 are answered as 1, versions 2 to 254 are refused; a device
// without an index has none.
KTEST(StpPort, TheIndexAsDeviceInformation)
{
	simulation(1);
	port p("ge-0/0/7", false);
	KT_ASSERT_EQ(p.error, 0);
	KT_EXPECT_EQ(rts_services.ifd_stp_info, &ifd_stp_info);
	KT_EXPECT_EQ(ifd_stp_info(p.d, nullptr), 8u);
	const struct {
		uint8_t version;
		uint32_t result;
		uint8_t format;
	} cases[] = { { 0, 0, 1 }, { 1, 0, 1 }, { 255, 0, 1 }, { 2, EOPNOTSUPP, 2 }, { 254, EOPNOTSUPP, 254 } };
	for (const auto &c : cases) {
		uint8_t area[8];
		memset(area, 0xee, sizeof(area));
		struct ifd_devinfo_req req = { c.version, area, sizeof(area), nullptr, nullptr };
		KT_EXPECT_EQ(ifd_stp_info(p.d, &req), c.result);
		KT_EXPECT_EQ(req.format, c.format);
		uint16_t tlv[3];
		memcpy(tlv, area, sizeof(tlv));
		if (c.result == 0) {
			KT_EXPECT_EQ(tlv[0], 181);
			KT_EXPECT_EQ(tlv[1], 6);
			KT_EXPECT_EQ(tlv[2], p.d->ifd_stp_index);
		} else {
			KT_EXPECT_EQ(area[0], 0xee);
		}
	}
	uint8_t small[4];
	struct ifd_devinfo_req req = { 1, small, sizeof(small), nullptr, nullptr };
	KT_EXPECT_EQ(ifd_stp_info(p.d, &req), (uint32_t)EINVAL);
	struct ifd_t none = {};
	KT_EXPECT_EQ(ifd_stp_info(&none, nullptr), 0u);
}

// On the first switch family a daemon's port-wide record of an existing
// port's name replaces the port's, and the port names the new one; on
// other switches the name is taken and the add refused.
KTEST(StpPort, ALeftoverOfThePortsNameOnTheFirstFamily)
{
	simulation(1);
	port p("ge-0/0/8", false);
	KT_ASSERT_EQ(p.error, 0);
	const uint16_t first = p.d->ifd_stp_index;
	struct stp_forw_state *s = nullptr;
	KT_EXPECT_EQ(stp_alloc_idx("ge-0/0/8", STP_INSTANCE_PORT, 0, STP_STATE_FORWARDING, 0, 0, 0, 0, 0, &s), EINVAL);
	KT_EXPECT_EQ(p.d->ifd_stp_index, first);

	// A record past the port's keeps the freed index from being the next.
	struct stp_forw_state *spacer = nullptr;
	KT_ASSERT_EQ(stp_alloc_idx("ge-0/0/9", 1, 0, STP_STATE_FORWARDING, 0, 0, 0, 0, 0, &spacer), 0);

	uint32_t saved = qzv_product_type;
	qzv_product_type = 40;
	KT_ASSERT_EQ(stp_alloc_idx("ge-0/0/8", STP_INSTANCE_PORT, 0, STP_STATE_FORWARDING, 0, 0, 0, 0, 0, &s), 0);
	KT_EXPECT_NE(s->stp_index, first);
	KT_EXPECT_EQ(stp_lookup_idx(first), nullptr);
	KT_EXPECT_EQ(p.d->ifd_stp_index, s->stp_index);
	KT_EXPECT_EQ(ifd_get_stp_forw_state(p.d), s);
	// The global records are never replaced.
	struct stp_forw_state *g = nullptr;
	KT_EXPECT_EQ(stp_alloc_idx("GLOBAL", STP_INSTANCE_PORT, 0, STP_STATE_FORWARDING, 0, 0, 0, 0, 0, &g), EINVAL);
	KT_EXPECT_NE(stp_lookup_idx(STP_IDX_GLOBAL), nullptr);
	qzv_product_type = saved;

	const uint16_t now = s->stp_index;
	KT_ASSERT_EQ(p.remove(), 0);
	KT_EXPECT_EQ(stp_lookup_idx(now), nullptr);
}
