// The attribute store of interface cards and ports, and the registry of
// driver interfaces.
#include "sys/netpfe/ifdl/if_pfe_attrib.h"
#include "sys/netpfe/ifdl/if_pfe.h"
#include "sys/netpfe/ifdl/if_pfe_ifl.h"
#include "platform/ztseries/sys/platform_props.h"

#include "sys/net/if/if.h"
#include "sys/net/if/if_pic.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"

KTEST(IfPfeAttrib, StoredValueIsCopiedAndReferenceCounted)
{
	attrib_store_init();
	struct attrib_key k = {7, 10, 0}, other = {7, 10, 1};
	uint8_t v1[3] = {0, 2, 9}, v2[2] = {5, 5};
	struct attrib_value a = {sizeof(v1), v1}, b = {sizeof(v2), v2}, got = {};
	KT_EXPECT_EQ(attrib_get(&k, &got), ENOENT);
	KT_ASSERT_EQ(attrib_store(&k, &a), 0);
	v1[2] = 1;   // the store keeps its own copy
	KT_ASSERT_EQ(attrib_get(&k, &got), 0);
	KT_EXPECT_EQ(got.len, 3);
	KT_EXPECT_EQ(got.bytes[2], 9);
	// Stored again: a second reference, the first value stays.
	KT_ASSERT_EQ(attrib_store(&k, &b), 0);
	KT_ASSERT_EQ(attrib_get(&k, &got), 0);
	KT_EXPECT_EQ(got.len, 3);
	KT_EXPECT_EQ(attrib_get(&other, &got), ENOENT);
	// A key of the generic store is no PIC attribute.
	KT_EXPECT_EQ(attrib_pic_get(7, 10, &got), ENOENT);
	// Two deletes take it out; a third finds nothing.
	KT_EXPECT_EQ(attrib_delete(&k), 0);
	KT_EXPECT_EQ(attrib_get(&k, &got), 0);
	KT_EXPECT_EQ(attrib_delete(&k), 0);
	KT_EXPECT_EQ(attrib_get(&k, &got), ENOENT);
	KT_EXPECT_EQ(attrib_delete(&k), ENOENT);
	// Refused: no key, no value, bytes missing for a length.
	struct attrib_value bad = {4, nullptr};
	KT_EXPECT_EQ(attrib_store(nullptr, &a), EINVAL);
	KT_EXPECT_EQ(attrib_store(&k, nullptr), EINVAL);
	KT_EXPECT_EQ(attrib_store(&k, &bad), EINVAL);
	KT_EXPECT_STREQ(attrib_get_key_str(&other), "7|0xa|1");
}

namespace {

// One registry entry: its setter, its getter, the platform feature it
// needs (0: none).
struct drv_entry {
	const char *name;
	const void *(*set)(const void *);
	const void *(*get)(void);
	uint8_t feature;
};

#define ENTRY(n, feature)                                                                                 \
	{ #n, [](const void *v) -> const void * { return if_pfe_drv_##n##_set_apis(static_cast<decltype(if_pfe_drv_##n##_get_apis())>(v)); }, \
	    []() -> const void * { return if_pfe_drv_##n##_get_apis(); }, feature }
#define VECTORS(n)                                                                                        \
	{ #n, [](const void *v) -> const void * { return if_pfe_drv_##n##_set_pic_vectors(static_cast<const struct pic_vector *>(v)); }, \
	    []() -> const void * { return if_pfe_drv_##n##_get_pic_vectors(); }, 0 }
const drv_entry drv_entries[] = {
	ENTRY(ml, 0x1), ENTRY(ether, 0), ENTRY(dl, 0), ENTRY(atm, 0), ENTRY(sul, 0), ENTRY(sonet_apsg, 0),
	ENTRY(controller, 0), ENTRY(rlsq, 0), ENTRY(rms, 0), ENTRY(ams, 0), ENTRY(svcs, 0x2), ENTRY(svcs_ml, 0x2),
	VECTORS(chmic_8coc3_4coc12), VECTORS(chmic_4coc3_2coc12), VECTORS(chmic_1coc48), VECTORS(chmic_ds3),
	ENTRY(ps, 0),
	{ "inline_lsq", [](const void *v) -> const void * { return if_pfe_inline_lsq_set_pic_context(const_cast<void *>(v)); },
	    []() -> const void * { return if_pfe_inline_lsq_get_pic_context(); }, 0x1 },
};
#undef ENTRY
#undef VECTORS

} // namespace

// Every entry keeps what its module sets, apart from the others; the
// multilink, services and services-multilink vectors and the inline
// link-services context only where the platform announces the feature
// (else null, though the setter still answers its argument). The Ethernet
// media registers its vector of eleven slots at boot.
KTEST(IfPfeAttrib, DriverRegistryAndPicContexts)
{
	const struct if_pfe_drv_apis *booted = if_pfe_drv_ether_get_apis();
	KT_ASSERT_TRUE(booted != nullptr);
	KT_EXPECT_TRUE(booted->sa_cntlen != nullptr && booted->emac_filter_ifs_update != nullptr &&
	    booted->if_pfe_ge_vlan_ifd_update != nullptr && booted->if_pfe_ge_ea_proc != nullptr);
	KT_ASSERT_TRUE(wpf != nullptr && wpf->funcs != nullptr);
	const uint8_t flags = wpf->funcs->flags;
	const size_t n = sizeof(drv_entries) / sizeof(drv_entries[0]);
	const void *saved[n];
	static char vec[n];
	static const uint8_t feature_sets[] = { 0x0, 0x1, 0x2, 0x3 };
	for (uint8_t features : feature_sets) {
		mtx_lock(&Giant);
		wpf->funcs->flags = (uint8_t)((flags & ~0x3) | features);
		mtx_unlock(&Giant);
		for (size_t i = 0; i < n; i++) {
			saved[i] = drv_entries[i].get();
			KT_EXPECT_TRUE(drv_entries[i].set(&vec[i]) == &vec[i]);
		}
		for (size_t i = 0; i < n; i++) {
			const bool kept = (drv_entries[i].feature & ~features) == 0;
			// The name of an entry that went wrong.
			KT_EXPECT_STREQ(drv_entries[i].get() == (kept ? &vec[i] : nullptr) ? "" : drv_entries[i].name, "");
			(void)drv_entries[i].set(saved[i]);
		}
	}
	mtx_lock(&Giant);
	wpf->funcs->flags = flags;
	mtx_unlock(&Giant);
	KT_EXPECT_TRUE(if_pfe_drv_ether_get_apis() == booted);
	KT_EXPECT_TRUE(if_pfe_drv_atm_get_apis() == nullptr);
	static int c1, c2;
	const struct if_pfe_pic_ctx list[] = {{3, &c1}, {4, &c2}, {5, nullptr}, {6, &c1}};
	KT_EXPECT_TRUE(if_pfe_get_pic_context(list, 4) == &c2);
	KT_EXPECT_TRUE(if_pfe_get_pic_context(list, 6) == nullptr);   // after the end
	KT_EXPECT_TRUE(if_pfe_get_pic_context(list, 9) == nullptr);
	KT_EXPECT_TRUE(if_pfe_get_pic_context(nullptr, 3) == nullptr);
}

namespace {

constexpr uint32_t CARD_TYPE = 41;       // a card type no driver of the board registers
constexpr uint16_t PORT_TYPE = 29;
constexpr uint16_t CARD_FPC = 0, CARD_PIC = 3, EMPTY_PIC = 2;

struct attr_put {
	bool port;          // a port-type attribute, else a card-type one
	uint32_t type;
	uint32_t kind;
	uint16_t len;
	uint8_t bytes[8];
};

struct reader_case {
	const char *what;
	attr_put put[2];
	int nput;
	// The reader under test against the card at (CARD_FPC, CARD_PIC) and a
	// port of PORT_TYPE on it.
	uint32_t (*read)(struct pic *card, struct ifd_t *port);
	uint32_t want;
};

// A word as the card drivers store it.
#define W(x) (uint8_t)((x) & 0xff), (uint8_t)(((x) >> 8) & 0xff), (uint8_t)(((x) >> 16) & 0xff), (uint8_t)((x) >> 24)

const reader_case reader_cases[] = {
	{ "8-byte generic flags with bit 19 are not engine based",
	    { { false, CARD_TYPE, 0, 8, { W(1u << 19), 0, 0, 0, 0 } } }, 1,
	    [](struct pic *p, struct ifd_t *) { return (uint32_t)attrib_pic_is_pfe_based(p); }, 0 },
	{ "4-byte generic flags with bit 19 are engine based", { { false, CARD_TYPE, 0, 4, { W(1u << 19) } } }, 1,
	    [](struct pic *p, struct ifd_t *) { return (uint32_t)attrib_pic_is_pfe_based(p); }, 1 },
	{ "OTN from the card flag alone", { { false, CARD_TYPE, 12, 4, { W(1) } } }, 1,
	    [](struct pic *, struct ifd_t *d) { return (uint32_t)is_otn_supported(d); }, 1 },
	{ "OTN from the port attribute alone", { { true, CARD_TYPE, 8, 4, { 0x4, 0, 0, 0 } } }, 1,
	    [](struct pic *, struct ifd_t *d) { return (uint32_t)is_otn_supported(d); }, 1 },
	{ "no OTN from other bits of either",
	    { { true, CARD_TYPE, 8, 4, { 0x3, 0, 0, 0 } }, { false, CARD_TYPE, 12, 4, { W(2) } } }, 2,
	    [](struct pic *, struct ifd_t *d) { return (uint32_t)is_otn_supported(d); }, 0 },
	{ "a slot without a card reads card type 0", { { false, 0, 1, 4, { W(0x55) } } }, 1,
	    [](struct pic *, struct ifd_t *) { return attrib_pic_get_fr_flags(CARD_FPC, EMPTY_PIC); }, 0x55 },
	{ "a slot with a card reads its type", { { false, CARD_TYPE, 0, 4, { W(0x800000) } } }, 1,
	    [](struct pic *, struct ifd_t *) { return attrib_pic_get_generic_flags(CARD_FPC, CARD_PIC); }, 0x800000 },
	{ "the card type of the slot, not type 0", { { false, 0, 0, 4, { W(0x800000) } } }, 1,
	    [](struct pic *, struct ifd_t *) { return attrib_pic_get_generic_flags(CARD_FPC, CARD_PIC); }, 0 },
	{ "medias are the second word of the port attribute", { { true, CARD_TYPE, 0, 8, { W(1), W(0x30) } } }, 1,
	    [](struct pic *, struct ifd_t *) { return attrib_port_get_medias(CARD_TYPE, PORT_TYPE); }, 0x30 },
	{ "port flags are its first word", { { true, CARD_TYPE, 0, 8, { W(1), W(0x30) } } }, 1,
	    [](struct pic *, struct ifd_t *) { return attrib_port_get_generic_flags(CARD_TYPE, PORT_TYPE); }, 1 },
	{ "a short value reads as missing", { { true, CARD_TYPE, 0, 4, { W(1) } } }, 1,
	    [](struct pic *, struct ifd_t *) { return attrib_port_get_medias(CARD_TYPE, PORT_TYPE); }, 0 },
	{ "PPPoE flags through the pointer", { { false, CARD_TYPE, 8, 4, { W(0x9) } } }, 1,
	    [](struct pic *, struct ifd_t *) {
		    uint32_t f = 0;
		    return attrib_pic_get_pppoe_flags(CARD_FPC, CARD_PIC, &f) == 1 ? f : 0xdead;
	    },
	    0x9 },
	{ "missing PPPoE flags leave the pointer", { { false, CARD_TYPE, 1, 4, { W(0x9) } } }, 1,
	    [](struct pic *, struct ifd_t *) {
		    uint32_t f = 0x77;
		    return attrib_pic_get_pppoe_flags(CARD_FPC, CARD_PIC, &f) == 0 ? f : 0xdead;
	    },
	    0x77 },
	{ "PPP information from bit 0", { { false, CARD_TYPE, 11, 4, { W(0x3) } } }, 1,
	    [](struct pic *, struct ifd_t *) { return (uint32_t)attrib_pic_needs_ppp_info(CARD_TYPE); }, 1 },
	{ "source MAC insertion from bit 6 of the Ethernet record", { { false, CARD_TYPE, 7, 4, { W(0x40) } } }, 1,
	    [](struct pic *, struct ifd_t *d) { return (uint32_t)is_pic_inserts_src_mac(d); }, 1 },
	{ "a port attribute of another port type is not read", { { true, CARD_TYPE, 8, 4, { 0x4, 0, 0, 0 } } }, 1,
	    [](struct pic *, struct ifd_t *d) {
		    d->ifd_media.ifm_porttype = PORT_TYPE + 1;
		    return (uint32_t)is_otn_supported(d);
	    },
	    0 },
};

#undef W

int put_attr(const attr_put &a, bool store)
{
	if (a.port)
		return store ? attrib_port_store(a.type, PORT_TYPE, a.kind, a.len, a.bytes)
		             : attrib_port_delete(a.type, PORT_TYPE, a.kind);
	return store ? attrib_pic_store(a.type, a.kind, a.len, a.bytes) : attrib_pic_delete(a.type, a.kind);
}

} // namespace

KTEST(IfPfeAttrib, TypedReadersOfCardAndPortAttributes)
{
	mtx_lock(&Giant);
	struct pic *card = pic_alloc(CARD_FPC, CARD_PIC, sizeof(struct pic));
	mtx_unlock(&Giant);
	KT_ASSERT_TRUE(card != nullptr);
	card->fpc = CARD_FPC;
	card->pic_num = CARD_PIC;
	card->pic_type_id = CARD_TYPE;
	for (const reader_case &c : reader_cases) {
		struct ifd_t port = {};
		port.ifd_pic = card;
		port.ifd_media.ifm_porttype = PORT_TYPE;
		mtx_lock(&Giant);
		int err = 0;
		for (int i = 0; i < c.nput && err == 0; i++)
			err = put_attr(c.put[i], true);
		uint32_t got = c.read(card, &port);
		for (int i = 0; i < c.nput; i++)
			put_attr(c.put[i], false);
		mtx_unlock(&Giant);
		if (err != 0 || got != c.want)
			printf("reader case: %s\n", c.what);
		KT_EXPECT_EQ(err, 0);
		KT_EXPECT_EQ(got, c.want);
	}
	mtx_lock(&Giant);
	pic_dealloc(card);
	mtx_unlock(&Giant);
}

KTEST(IfPfeAttrib, StoringAgainKeepsTheFirstValueUntilTheLastDelete)
{
	const uint8_t first[4] = { 1, 0, 0, 0 }, second[4] = { 2, 0, 0, 0 };
	mtx_lock(&Giant);
	int e1 = attrib_pic_store(CARD_TYPE, 11, sizeof(first), first);
	int e2 = attrib_pic_store(CARD_TYPE, 11, sizeof(second), second);
	uint32_t after_two = attrib_pic_get_ppp_flags(CARD_FPC, EMPTY_PIC) == 0 ? attrib_pic_needs_ppp_info(CARD_TYPE) : 9;
	struct attrib_value v = {};
	int d1 = attrib_pic_delete(CARD_TYPE, 11);
	int g1 = attrib_pic_get(CARD_TYPE, 11, &v);
	uint8_t kept = v.bytes != nullptr ? v.bytes[0] : 0;
	int d2 = attrib_pic_delete(CARD_TYPE, 11);
	struct attrib_value untouched = { 7, first };
	int g2 = attrib_pic_get(CARD_TYPE, 11, &untouched);
	int d3 = attrib_pic_delete(CARD_TYPE, 11);
	// Card and port name spaces are apart: the same numbers as a port key.
	int p1 = attrib_port_store(0, (uint16_t)CARD_TYPE, 11, sizeof(first), first);
	int g3 = attrib_pic_get(CARD_TYPE, 11, nullptr);
	int p2 = attrib_port_delete(0, (uint16_t)CARD_TYPE, 11);
	mtx_unlock(&Giant);
	KT_EXPECT_EQ(e1, 0);
	KT_EXPECT_EQ(e2, 0);
	KT_EXPECT_EQ(after_two, 1u);
	KT_EXPECT_EQ(d1, 0);
	KT_EXPECT_EQ(g1, 0);
	KT_EXPECT_EQ(v.len, 4);
	KT_EXPECT_EQ(kept, 1);
	KT_EXPECT_EQ(d2, 0);
	KT_EXPECT_EQ(g2, ENOENT);
	KT_EXPECT_EQ(untouched.len, 7);
	KT_EXPECT_TRUE(untouched.bytes == first);
	KT_EXPECT_EQ(d3, ENOENT);
	KT_EXPECT_EQ(p1, 0);
	KT_EXPECT_EQ(g3, ENOENT);
	KT_EXPECT_EQ(p2, 0);
}
