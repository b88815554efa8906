// Name tables: ids per kind, names unique, locked entries deleted at
// unlock, ids held until every reader has consumed the delete, and units
// that name a logical router only once it exists.
#include "sys/netrtsock/rt/rtsock_ntbl.h"
#include "tests/ktest.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"

using namespace ifmsgtest;

namespace {

int add(uint8_t kind, const char *name, uint16_t *id)
{
	char buf[NTBL_NAME_MAX + 1];
	strlcpy(buf, name, sizeof(buf));
	uint8_t len = (uint8_t)strlen(name), flags = 0;
	uint16_t dlen = 0;
	return ntbl_request(1, kind, id, &len, buf, &dlen, nullptr, &flags);
}

int op_on(int op, uint8_t kind, uint16_t *id, char *name = nullptr)
{
	uint8_t len = name ? (uint8_t)strlen(name) : 0, flags = 0;
	uint16_t dlen = 0;
	return ntbl_request(op, kind, id, &len, name, &dlen, nullptr, &flags);
}

} // namespace

KTEST(Ntbl, IdsNamesLocksAndDeletes)
{
	setup();
	uint16_t id = 0;
	KT_EXPECT_EQ(add(NTBL_KIND_DST_CLASS, "gold", &id), 0);
	KT_EXPECT_EQ(id, 129);
	id = 0;
	KT_EXPECT_EQ(add(NTBL_KIND_SRC_CLASS, "silver", &id), 0);
	KT_EXPECT_EQ(id, 1);
	id = 0;
	KT_EXPECT_EQ(add(NTBL_KIND_MAX, "x", &id), 0);
	KT_EXPECT_EQ(id, 1025);
	id = 0;
	KT_EXPECT_EQ(add(NTBL_KIND_DST_CLASS, "gold", &id), EEXIST);
	id = 129;
	KT_EXPECT_EQ(add(NTBL_KIND_DST_CLASS, "bronze", &id), EEXIST);   // the id is taken
	id = 0;
	KT_EXPECT_EQ(add(0, "bad", &id), EINVAL);
	KT_EXPECT_EQ(add(5, "bad", &id), EINVAL);
	id = 0;
	KT_EXPECT_EQ(op_on(4, NTBL_KIND_LR, &id), ENOENT);   // no entry of the kind yet

	// Get-next without name or id: the lowest id.
	id = 40;
	KT_EXPECT_EQ(add(NTBL_KIND_LR, "lr40", &id), 0);
	id = 7;
	KT_EXPECT_EQ(add(NTBL_KIND_LR, "lr7", &id), 0);
	uint16_t q = 0;
	char name[NTBL_NAME_MAX + 1] = {};
	uint8_t len = 0, flags = 0;
	uint16_t dlen = 0;
	KT_EXPECT_EQ(ntbl_request(5, NTBL_KIND_LR, &q, &len, name, &dlen, nullptr, &flags), 0);
	KT_EXPECT_EQ(q, 7);
	KT_EXPECT_STREQ(name, "lr7");

	// A locked entry's delete waits for the unlock.
	KT_EXPECT_EQ(ntbl_lock(NTBL_KIND_LR, 40), 1);
	id = 40;
	KT_EXPECT_EQ(op_on(3, NTBL_KIND_LR, &id), EBUSY);
	KT_EXPECT_EQ(ntbl_is_deleting(NTBL_KIND_LR, 40), 1);
	KT_EXPECT_EQ(ntbl_lock(NTBL_KIND_LR, 40), 0);
	KT_EXPECT_EQ(op_on(3, NTBL_KIND_LR, &id), ENOENT);
	KT_EXPECT_EQ(ntbl_unlock(NTBL_KIND_LR, 40), 0);
	KT_EXPECT_EQ(ntbl_find_id(NTBL_KIND_LR, 40), 0);
	KT_EXPECT_EQ(ntbl_unlock(NTBL_KIND_LR, 40), ENOENT);
	KT_EXPECT_EQ(op_on(2, NTBL_KIND_LR, &id), ENOENT);
	id = 7;
	KT_EXPECT_EQ(op_on(2, NTBL_KIND_LR, &id), EOPNOTSUPP);
}

KTEST(Ntbl, DeletedIdIsHeldWhileAReaderHasNotConsumedTheDelete)
{
	setup();
	struct socket *reader = kt_rts_socket();
	KT_ASSERT_EQ(kt_rts_setopt32(reader, ROUTE_ASYNC_MODE, RTS_ASYNC_IFSTATE), 0);
	KT_ASSERT_EQ(kt_rts_setflags(reader, 1ull << 21), 0);   // name tables
	uint16_t id = 0;
	KT_ASSERT_EQ(add(NTBL_KIND_DST_CLASS, "gold", &id), 0);
	drain(reader);             // the reader has the add
	KT_EXPECT_EQ(op_on(3, NTBL_KIND_DST_CLASS, &id), 0);
	uint16_t again = 0;
	KT_EXPECT_EQ(add(NTBL_KIND_DST_CLASS, "gold", &again), 0);
	KT_EXPECT_NE(again, id);   // 129 is held for the reader
	drain(reader);             // consumes the delete and the new add
	KT_EXPECT_EQ(op_on(3, NTBL_KIND_DST_CLASS, &again), 0);
	drain(reader);
	uint16_t third = 0;
	KT_EXPECT_EQ(add(NTBL_KIND_DST_CLASS, "gold", &third), 0);
	KT_EXPECT_EQ(third, 129);
	soclose(reader);
}

KTEST(Ntbl, UnitsNameOnlyExistingLogicalRouters)
{
	setup();
	struct socket *so = kt_rts_socket();
	KT_ASSERT_EQ(send(so, RTS_TYPE_IFD, ifd_rec(RTM_ADD, "ge-0/0/0")), 0);
	auto *unit = ifl_rec(RTM_ADD, "ge-0/0/0", 1);
	unit->v22 = 5;
	KT_EXPECT_NE(send(so, RTS_TYPE_IFL, unit), 0);
	uint16_t id = 5;
	KT_ASSERT_EQ(add(NTBL_KIND_LR, "lr5", &id), 0);
	KT_EXPECT_EQ(send(so, RTS_TYPE_IFL, unit), 0);
	soclose(so);
}
