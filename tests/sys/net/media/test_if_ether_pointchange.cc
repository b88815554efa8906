// A device point change of the station address (field 0x8): an Ethernet
// port's filter list keeps one device entry, the new one, and its unit's
// families hear of it; a record of another family or length is refused
// with nothing changed; no record or the same address change nothing;
// other fields are the generic handler's.
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/net/media/if_ether.h"
#include "sys/net/media/if_ether_filter.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "tests/ktest.h"

namespace {

const uint8_t old_mac[6] = { 0x02, 0x47, 0x45, 0, 0, 7 }, new_mac[6] = { 0x02, 0x47, 0x45, 0, 0, 8 };

int no_output(struct ether_dev *, struct mbuf *m)
{
	m_freem(m);
	return 0;
}

int heard;
int count_ifchange(struct iff_t *, void *arg, uint32_t)
{
	if (static_cast<struct iffp_ifchange_args *>(arg)->dev_bits & 0x8)
		heard++;
	return 0;
}

// A link-level record {length, family, ..., name length, address length}.
void sdl(uint8_t *b, const uint8_t *mac, uint8_t len = 18, uint8_t family = 18, uint8_t alen = 6)
{
	memset(b, 0, 18);
	b[0] = len;
	b[1] = family;
	b[10] = alen;
	memcpy(b + 12, mac, 6);
}

} // namespace

KTEST(EtherPointChange, TheStationAddressField)
{
	mtx_lock(&Giant);
	static struct ether_dev ed = {};
	auto *d = static_cast<struct ifd_t *>(malloc(sizeof(struct ifd_t), M_TEMP, M_WAITOK | M_ZERO));
	strlcpy(d->ifd_name, "ge-0/0/7", sizeof(d->ifd_name));
	memcpy(ed.ed_mac, old_mac, 6);
	ed.ed_mtu = ETHER_MTU;
	ed.ed_output = no_output;
	KT_ASSERT_EQ(ether_ifattach(d, &ed), 0);
	struct ifl_t *u = ifl_findnext(d, nullptr);
	KT_ASSERT_TRUE(u != nullptr);
	static struct iff_procs_t procs = {};
	procs.slot[IFFP_IFCHANGE] = count_ifchange;
	struct iff_t fam = {};
	fam.iff_ifl = u;
	fam.iff_procs = &procs;
	u->ifl_family = &fam;

	uint8_t rec[18];
	struct if_pc_req pc = {};
	uint32_t mask = 0;
	const struct {
		const char *what;
		uint8_t len, family, alen;
	} bad[] = { { "short", 17, 18, 6 }, { "another family", 18, 2, 6 }, { "another length", 18, 18, 8 } };
	for (const auto &b : bad) {
		sdl(rec, new_mac, b.len, b.family, b.alen);
		pc.lladdr = rec;
		if (ether_ifdpointchange_field(d, 0x8, &pc, &mask) != EINVAL || mask != 0 || memcmp(ed.ed_mac, old_mac, 6) != 0)
			ktest_fail(__FILE__, __LINE__, "%s: taken", b.what);
	}
	pc.lladdr = nullptr;
	KT_EXPECT_EQ(ether_ifdpointchange_field(d, 0x8, &pc, &mask), 0);
	sdl(rec, old_mac);
	pc.lladdr = rec;
	KT_EXPECT_EQ(ether_ifdpointchange_field(d, 0x8, &pc, &mask), 0);
	KT_EXPECT_EQ(mask, 0u);
	KT_EXPECT_EQ(heard, 0);

	sdl(rec, new_mac);
	KT_ASSERT_EQ(ether_ifdpointchange_field(d, 0x8, &pc, &mask), 0);
	KT_EXPECT_EQ(mask, 0x8u);
	KT_EXPECT_EQ(memcmp(ed.ed_mac, new_mac, 6), 0);
	KT_EXPECT_EQ(d->ifd_filter.dev_count, 1);
	struct i802_filter_entry *e = i802_filter_find(&d->ifd_filter, I802_FULL_LEN, new_mac);
	KT_EXPECT_TRUE(e != nullptr && (e->flags & I802FF_DEVICE));
	KT_EXPECT_TRUE(i802_filter_find(&d->ifd_filter, I802_FULL_LEN, old_mac) == nullptr);
	KT_EXPECT_EQ(heard, 1);

	// a field the port has no handler of is the generic one's
	mask = 0;
	KT_EXPECT_EQ(ether_ifdpointchange_field(d, 0x40, &pc, &mask), EOPNOTSUPP);
	u->ifl_family = nullptr;
	mtx_unlock(&Giant);
}
