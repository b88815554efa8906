// The attribute store of interface cards and ports, and the registry of
// driver interfaces.
#include "sys/netpfe/if_pfe_attrib.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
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
	KT_EXPECT_EQ(attrib_pic_get(7, 10, &got), 0);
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

KTEST(IfPfeAttrib, DriverRegistryAndPicContexts)
{
	static int ether_vec, atm_vec;
	// The Ethernet media registers its interface at boot; nobody else does.
	const void *booted = if_pfe_drv_ether_get_apis();
	KT_EXPECT_TRUE(booted != nullptr);
	KT_EXPECT_TRUE(if_pfe_drv_atm_get_apis() == nullptr);
	KT_EXPECT_TRUE(if_pfe_drv_ether_set_apis(&ether_vec) == &ether_vec);
	KT_EXPECT_TRUE(if_pfe_drv_atm_set_apis(&atm_vec) == &atm_vec);
	KT_EXPECT_TRUE(if_pfe_drv_ether_get_apis() == &ether_vec);
	KT_EXPECT_TRUE(if_pfe_drv_get_apis(IF_PFE_DRV_ATM) == &atm_vec);
	KT_EXPECT_TRUE(if_pfe_drv_get_apis(IF_PFE_DRV_COUNT) == nullptr);
	(void)if_pfe_drv_ether_set_apis(booted);
	(void)if_pfe_drv_atm_set_apis(nullptr);
	static int c1, c2;
	const struct if_pfe_pic_ctx list[] = {{3, &c1}, {4, &c2}, {5, nullptr}, {6, &c1}};
	KT_EXPECT_TRUE(if_pfe_get_pic_context(list, 4) == &c2);
	KT_EXPECT_TRUE(if_pfe_get_pic_context(list, 6) == nullptr);   // after the end
	KT_EXPECT_TRUE(if_pfe_get_pic_context(nullptr, 3) == nullptr);
}
