// A shared-uplink unit's service number: only a card that declares it
// takes one, only for a unit of this system's, and the driver's answer
// is the item's.
#include "schema/sul.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_sul.h"
#include "sys/net/if/ifl_idx_mgr.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "tests/ktest.h"
#include "tests/sys/net/if_fixture.h"

namespace {

constexpr uint8_t FPC = 11;   // a slot no other test gives attributes

struct servno_calls {
	int n = 0;
	const struct ifl_t *ifl = nullptr;
	uint32_t value = 0;
	int answer = 0;
} calls;

int count_servno(struct ifl_t *ifl, uint32_t v)
{
	calls.n++;
	calls.ifl = ifl;
	calls.value = v;
	return calls.answer;
}

struct sul_dev {
	struct ifd_t *d;
	struct ifl_t *l;
	sul_dev(const char *name, int owner)
	{
		d = iftest::new_ifd(name, 0, FPC);
		d->ifd_media.ifm_type = 3;
		if (owner >= 0) {
			if_pfe_sul_info_rec rec{ (uint8_t)owner, 9 };
			struct if_info_item it{ IFTLV_SUL_INFO, &rec, 4, sizeof(rec) };
			KT_EXPECT_EQ(sul_ifd_info_setup(d, &it, 1), 0);
		}
		KT_EXPECT_EQ(ifd_attach(d), 0);
		l = iftest::new_ifl(0);
		KT_EXPECT_EQ(ifl_attach(d, l, IFL_PFE_ID_UNKNOWN, 0), 0);
		if (owner == 0) {   // the other system's port: no receive token here yet
			if_pfe_sul_params_rec p = {};
			struct if_info_item it{ IFTLV_SUL_PARAMS, &p, 4, sizeof(p) };
			KT_EXPECT_EQ(sul_ifl_init(l, &it, 1), 0);
		}
	}
	~sul_dev()
	{
		sul_rx_tunnel_token_free(l);
		sul_ifl_free(l);
		ifl_detach(l, IFL_PFE_ID_UNKNOWN, 0);
		free(l, M_TEMP);
		sul_ifd_free(d);
		ifd_detach(d);
		free(d, M_TEMP);
	}
};

int give_servno(struct ifd_t *d, struct ifl_t *l, uint32_t v)
{
	if_pfe_sul_ifl_servno_rec rec{ v };
	struct if_info_item it{ IFTLV_SUL_IFL_SERVNO, &rec, 4, sizeof(rec) };
	return if_pfe_sul_iflconfig_tlv(d, l, &it);
}

} // namespace

KTEST(IfPfeSul, ServiceNumberGoesToTheDriverOnlyWhereTheCardTakesIt)
{
	const uint32_t pic = IF_PFE_PIC_ATTRIB_ID(FPC, 0);
	struct restore {
		const struct if_pfe_sul_drv_apis *saved = if_pfe_drv_sul_get_apis();
		struct if_pfe_sul_drv_apis mine = saved != nullptr ? *saved : if_pfe_sul_drv_apis{};
		uint32_t pic;
		explicit restore(uint32_t p) : pic(p)
		{
			mine.ifl_servno = count_servno;
			if_pfe_drv_sul_set_apis(&mine);
		}
		~restore()
		{
			attrib_pic_delete(pic, 7);
			if_pfe_drv_sul_set_apis(saved);
		}
	} guard(pic);

	sul_dev other("ge-11/0/1", 0), owned("ge-11/0/2", 1), plain("ge-11/0/3", -1);
	// The owner's unit needs a record too; give it one without a token.
	if_pfe_sul_params_rec p = {};
	struct if_info_item pit{ IFTLV_SUL_PARAMS, &p, 4, sizeof(p) };
	KT_ASSERT_EQ(sul_ifl_init(owned.l, &pit, 1), 0);

	struct {
		const char *what;
		uint16_t attr_len;   // 0: no attribute
		uint32_t word56;
		sul_dev *dev;
		int driver_answer;
		int want;
		int want_calls;
	} cases[] = {
		{ "capable card, this system's unit", 60, 0x800, &other, 0, 0, 1 },
		{ "the driver's refusal is the item's", 60, 0x801, &other, EIO, EIO, 1 },
		{ "the unit of the port this system owns", 60, 0x800, &owned, 0, 0, 0 },
		{ "a card without the capability", 60, 0x7ff, &other, 0, 0, 0 },
		{ "an attribute too short for the word", 56, 0x800, &other, 0, 0, 0 },
		{ "no attribute at all", 0, 0, &other, 0, 0, 0 },
		{ "a plain port has no shared-uplink record", 60, 0x800, &plain, 0, EINVAL, 0 },
	};
	for (auto &c : cases) {
		attrib_pic_delete(pic, 7);
		if (c.attr_len != 0) {
			uint8_t attr[60] = {};
			if (c.attr_len >= 60)
				le32enc(attr + 56, c.word56);
			KT_ASSERT_EQ(attrib_pic_store(pic, 7, c.attr_len, attr), 0);
		}
		calls = {};
		calls.answer = c.driver_answer;
		int got = give_servno(c.dev->d, c.dev->l, 0x12345);
		if (got != c.want || calls.n != c.want_calls ||
		    (c.want_calls != 0 && (calls.ifl != c.dev->l || calls.value != 0x12345u)))
			ktest_fail(__FILE__, __LINE__, "%s: result %d, %d driver calls, value %#x", c.what, got, calls.n,
			    calls.value);
	}
}
