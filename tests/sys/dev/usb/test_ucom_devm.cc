// The USB serial registry: refusals leave the list alone, unregistering
// deletes the ports of the type, attaching adds them.
#include "sys/dev/usb/ucom_devm.h"
#include "sys/libkern.h"
#include "tests/ktest.h"

namespace {

int kt_added[UCOM_MAX_PORTS], kt_deleted[UCOM_MAX_PORTS];
void *kt_ctx[UCOM_MAX_PORTS];
int kt_add(int port, void *ctx) { return kt_added[port]++, kt_ctx[port] = ctx, 0; }
int kt_delete(int port) { return kt_deleted[port]++, 0; }

} // namespace

KTEST(UcomDevm, register_attach_unregister)
{
	struct ucomdev_methods a {}, b {}, dup {}, bad {};
	struct ucomdev_methods *const boot_head = ucom_devm_list_head;   // the boot's own (the modems')
	a.porttype = 7, a.ifd_add = kt_add, a.ifd_delete = kt_delete;
	b.porttype = 9;
	dup.porttype = 7;
	bad.porttype = UCOM_MAX_PORTTYPE + 1;
	register_ucomdev_methods(&a);
	register_ucomdev_methods(&b);
	register_ucomdev_methods(&dup);
	register_ucomdev_methods(&bad);
	register_ucomdev_methods(nullptr);
	KT_EXPECT_EQ(ucom_devm_list_head, &b);   // newest first
	KT_EXPECT_EQ(get_ucomdev_methods(7), &a);
	KT_EXPECT_TRUE(get_ucomdev_methods(UCOM_MAX_PORTTYPE + 1) == nullptr);
	int tag = 0;
	ucom_open_bitmap[1] = {7, 0, &tag, nullptr};
	ucom_open_bitmap[3] = {7, 1, nullptr, &a};
	ucom_open_bitmap[4] = {9, 0, nullptr, nullptr};
	ucomdev_attach_all(7);
	ucomdev_attach_all(100);
	KT_EXPECT_EQ(a.nattached, 2);
	KT_EXPECT_EQ(kt_added[1], 1);
	KT_EXPECT_EQ(kt_ctx[1], (void *)&tag);
	KT_EXPECT_EQ(kt_added[4], 0);
	KT_EXPECT_EQ(get_uport_dev_methods(3), &a);
	KT_EXPECT_TRUE(get_uport_dev_methods(5) == nullptr);
	KT_EXPECT_TRUE(get_uport_dev_methods(-1) == nullptr);
	unregister_ucomdev_methods(&dup);   // never registered: nothing happens
	KT_EXPECT_EQ(kt_deleted[1], 0);
	unregister_ucomdev_methods(&a);
	KT_EXPECT_EQ(kt_deleted[1], 1);
	KT_EXPECT_EQ(kt_deleted[3], 1);
	KT_EXPECT_EQ(kt_deleted[4], 0);
	KT_EXPECT_TRUE(get_ucomdev_methods(7) == nullptr);
	KT_EXPECT_EQ(ucom_devm_list_head, &b);
	unregister_ucomdev_methods(&b);
	KT_EXPECT_EQ(ucom_devm_list_head, boot_head);
}
