// What interface cards send: PIC control messages (a non-zero status is
// refused whatever the subtype), L2TP asynchronous reports (version 0:1 and
// a length that matches the payload, or 1220 for the long kind) and
// asynchronous opaque messages, each reported to its hook or counted; and
// the "peer_pic" module, which cannot be unloaded.
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/pic/pic.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mutex.h"
#include "sys/sys/systm.h"
#include "tests/ktest.h"

namespace {

// A message of exactly its length (body bytes as given).
struct message {
	uint8_t b[PFE_IPC_HDR_LEN + 1300];
	const uint8_t *data() const { return b; }
};

struct body {
	uint8_t b[1300];
	uint32_t n;
};

body bytes(uint32_t n, uint8_t fill = 9)
{
	body r = {};
	r.n = n;
	memset(r.b, fill, n);
	return r;
}

message msg(uint16_t type, uint16_t subtype, uint8_t status, const body &bd)
{
	message m = {};
	auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(m.b);
	h->type = type;
	h->subtype = subtype;
	h->length = (uint16_t)bd.n;
	h->status = status;
	memcpy(m.b + PFE_IPC_HDR_LEN, bd.b, bd.n);
	return m;
}

// An L2TP asynchronous body: version, payload length, payload.
body l2tp(uint8_t major, uint8_t minor, uint16_t plen, uint32_t have, uint8_t kind = 0)
{
	body b = bytes(4 + have, 0);
	b.b[0] = major;
	b.b[1] = minor;
	be16enc(b.b + 2, plen);
	if (have > 6)
		b.b[4 + 6] = kind;
	return b;
}

uint32_t l2tp_reported, opaque_reported;
uint16_t opaque_subtype;
int replies;

} // namespace

KTEST(PicMsg, HandlersRefuseWhatTheyCannotTake)
{
	pic_report_hooks = {};
	pic_report_hooks.l2tp_report = [](int, const uint8_t *, uint32_t len) { l2tp_reported = len; };
	pic_report_hooks.async_opaque_report = [](int, uint16_t sub, const uint8_t *, uint32_t len) {
		opaque_subtype = sub;
		opaque_reported = len;
	};
	pic_report_hooks.async_opaque_reply = [](const uint8_t *, int) { return ++replies, 0; };
	struct pic_case {
		const char *name;
		int (*handler)(const uint8_t *, int);
		message m;
		int want;
		uint32_t l2tp_len;    // reported L2TP payload length (0: none)
	} cases[] = {
		{"a no-op", pic_msg_handler, msg(21, 0, 0, bytes(0)), 0, 0},
		{"a no-op with an error status", pic_msg_handler, msg(21, 0, 3, bytes(0)), EINVAL, 0},
		{"an unknown subtype with an error status", pic_msg_handler, msg(21, 77, 1, bytes(0)), EINVAL, 0},
		{"an unknown subtype", pic_msg_handler, msg(21, 77, 0, bytes(0)), EOPNOTSUPP, 0},
		{"another major type", pic_msg_handler, msg(22, 0, 0, bytes(0)), EOPNOTSUPP, 0},
		{"an IPsec report without a reporter", pic_msg_handler, msg(21, 19, 0, bytes(4)), 0, 0},
		{"L2TP 0:1 of its payload's length", l2tp_pic_msg_handler, msg(24, 5, 0, l2tp(0, 1, 12, 12)), 0, 12},
		{"L2TP 1:0", l2tp_pic_msg_handler, msg(24, 5, 0, l2tp(1, 0, 12, 12)), EINVAL, 0},
		{"L2TP length short of the payload", l2tp_pic_msg_handler, msg(24, 5, 0, l2tp(0, 1, 20, 12)), EINVAL, 0},
		{"L2TP head cut short", l2tp_pic_msg_handler, msg(24, 5, 0, bytes(2, 0)), EINVAL, 0},
		{"L2TP long kind not 1220 bytes", l2tp_pic_msg_handler, msg(24, 5, 0, l2tp(0, 1, 12, 12, 9)), EINVAL, 0},
		{"L2TP long kind of 1220 bytes", l2tp_pic_msg_handler, msg(24, 5, 0, l2tp(0, 1, 1216, 1216, 9)), 0, 1216},
		{"L2TP long kind claiming more than it holds", l2tp_pic_msg_handler,
			msg(24, 5, 0, l2tp(0, 1, 4000, 1216, 9)), EINVAL, 0},
		{"L2TP another subtype", l2tp_pic_msg_handler, msg(24, 4, 0, l2tp(0, 1, 12, 12)), EOPNOTSUPP, 0},
		{"an opaque of another major type", async_opaque_msg_handler, msg(31, 1, 0, bytes(0)), EOPNOTSUPP, 0},
	};
	for (auto &c : cases) {
		l2tp_reported = 0;
		KT_EXPECT_EQ(c.handler(c.m.data(), 0), c.want);
		KT_EXPECT_EQ(l2tp_reported, c.l2tp_len);
	}
	KT_EXPECT_EQ(async_opaque_msg_handler(nullptr, 0), EINVAL);
	// Replies to the kernel's requests go to the reply handler, the rest
	// are reports.
	replies = 0;
	KT_EXPECT_EQ(async_opaque_msg_handler(msg(30, 11, 0, bytes(2)).data(), 0), 0);
	KT_EXPECT_EQ(replies, 1);
	KT_EXPECT_EQ(async_opaque_msg_handler(msg(30, 3, 0, bytes(3)).data(), 0), 0);
	KT_EXPECT_EQ(opaque_subtype, 3);
	KT_EXPECT_EQ(opaque_reported, 3u);
	pic_report_hooks = {};
}

KTEST(PicMsg, ModuleCannotBeUnloaded)
{
	KT_EXPECT_EQ(peer_pic_modevent(nullptr, 1, nullptr), EINVAL);
	KT_EXPECT_EQ(peer_pic_modevent(nullptr, 7, nullptr), EOPNOTSUPP);
	KT_EXPECT_EQ(peer_pic_modevent(nullptr, 0, nullptr), 0);
}

KTEST(PicMsg, IrisAreEnabledByTableId)
{
	KT_EXPECT_EQ(if_pic_iris[0].table_id, 1);
	KT_EXPECT_TRUE(if_pic_iris[0].enabled);
	KT_EXPECT_EQ(if_pic_iris[1].table_id, 36735);
	KT_EXPECT_FALSE(if_pic_iris[1].enabled);
	if_pic_iri_enable(36735, 1);
	KT_EXPECT_TRUE(if_pic_iris[1].enabled);
	if_pic_iri_enable(36735, 0);
	KT_EXPECT_FALSE(if_pic_iris[1].enabled);
}
