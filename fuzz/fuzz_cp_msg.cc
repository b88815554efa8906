// Flow-collector configuration requests against the booted kernel: every
// input is one plain message of type 58, 59, 60, 61, 66 or 67 written to a routing
// socket through the send path, over the devices "cp-1/0/0" (a collector)
// and "ge-0/0/0". Records stay from input to input, so adds, changes, gets
// and deletes meet what earlier inputs left; now and then every record is
// deleted and no collector memory may be left after it. A daemon reads the
// ifstate stream of the collector topic and another socket its
// notifications after every input, so each record's add, change and delete
// messages are built, from the live record or from its delete record.
// Anything a daemon can write must come back as 0 or an errno with the
// request state cleared and nothing leaked.
//
// Input: [mode][message bytes]
//   mode bits 0-1: the type (58 + n), with bit 7 the statistics requests
//   (66 + n % 2); bit 2: the length field stays as the
//   input has it; bit 3: the first buffer holds the 24-byte header only;
//   bit 4: the names become the devices' (a unit of "ge-0/0/0", and
//   "cp-1/0/0"); bit 5: every record is deleted afterwards; bit 6: the slot
//   index is cut into 0-2
#include "fuzz/kfuzz_rtsock.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/net/if/if.h"
#include "sys/net/ifreq/if_req.h"
#include "sys/netrtsock/cp/rtsock_collector.h"
#include "sys/netrtsock/if/rtsock_ifsm_wire.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/proc.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "tests/sys/net/if_fixture.h"
#include "tests/sys/net/ifreq_fixture.h"

namespace {

struct socket *fz_so, *fz_reader, *fz_sub;
constexpr size_t MAXMSG = 8192;

void fz_device(const char *name)
{
	struct ifd_t *d = iftest::new_ifd(name);
	if (ifd_attach(d) != 0)
		panic("fuzz_cp_msg: no device %s", name);
}

void fz_setup(void)
{
	ifreqtest::register_types();
	struct if_req_ctx ctx = {};
	ctx.cred = curthread->td_ucred;
	ctx.scope_mask = 7;
	if_req_enter(&ctx);
	fz_device("cp-1/0/0");
	fz_device("ge-0/0/0");
	if_req_leave();
	fz_so = kfuzz_rts_socket("fuzz_cp_msg");
	// a statistics request never waits for a card's answer
	fz_so->so_state |= SS_NBIO;
	fz_reader = kfuzz_rts_socket("fuzz_cp_msg");
	fz_sub = kfuzz_rts_socket("fuzz_cp_msg");
	kfuzz_rts_stream_reader(fz_reader, 1ull << RTS_TOPIC_CP_CFG, "fuzz_cp_msg");
	kfuzz_rts_subscriber(fz_sub, 1ull << RTS_TOPIC_CP_CFG | RTCB_FLAG_OWN_ALL, "fuzz_cp_msg");
}

void fz_request(uint8_t *msg, uint8_t type, uint8_t op, uint32_t len)
{
	memset(msg, 0, RTS_HDRLEN);
	msg[RTS_HDR_VERSION] = type == RTS_TYPE_CP_PARAMS ? RTS_CP_PARAMS_VERSION : RTS_CP_VERSION;
	msg[RTS_HDR_TYPE] = type;
	msg[RTS_HDR_OP] = op;
	le32enc(msg + RTS_HDR_LEN, len);
	le16enc(msg + RTS_SM_HDRLEN_OFF, (uint16_t)len);
	int error = kfuzz_rts_send(fz_so, msg, len, false);
	if (error != 0)
		panic("fuzz_cp_msg: delete of type %u refused: %d", type, error);
}

// Every slot, the marker and every map record deleted.
void fz_clear(void)
{
	static uint8_t msg[RTS_CP_PARAMS_LEN];
	for (uint32_t s = 0; s < CP_NSLOTS; s++) {
		memset(msg, 0, sizeof(msg));
		auto *p = reinterpret_cast<cp_params_msg *>(msg);
		p->slot = s;
		if (cp_params[s].in_use)
			fz_request(msg, RTS_TYPE_CP_PARAMS, RTM_DELETE, RTS_CP_PARAMS_LEN);
		if (fspec_params[s].in_use)
			fz_request(msg, RTS_TYPE_CP_FSPEC, RTM_DELETE, RTS_CP_FSPEC_LEN);
	}
	if (cmt_marker[CP_MARKER_SLOT].in_use) {
		memset(msg, 0, sizeof(msg));
		auto *p = reinterpret_cast<cp_params_msg *>(msg);
		p->slot = CP_MARKER_SLOT;
		p->marker = 1;
		fz_request(msg, RTS_TYPE_CP_PARAMS, RTM_DELETE, RTS_CP_PARAMS_LEN);
	}
	while (icpmap_root != nullptr && !patricia_isempty(icpmap_root)) {
		auto *t = reinterpret_cast<struct icpmap_table *>(patricia_find_next(icpmap_root, nullptr));
		memset(msg, 0, sizeof(msg));
		memcpy(reinterpret_cast<cp_icpmap_msg *>(msg)->mo_name, t->mo_name, CP_NAME_LEN);
		fz_request(msg, RTS_TYPE_CP_ICPMAP, RTM_DELETE, RTS_CP_ICPMAP_LEN);
	}
	while (ifsmap_root != nullptr && !patricia_isempty(ifsmap_root)) {
		auto *t = reinterpret_cast<struct ifsmap_table *>(patricia_find_next(ifsmap_root, nullptr));
		memset(msg, 0, sizeof(msg));
		auto *p = reinterpret_cast<cp_ifsmap_msg *>(msg);
		memcpy(p->cp_name, t->cp_name, CP_NAME_LEN);
		memcpy(p->iif_name, t->iif_name, CP_NAME_LEN);
		memcpy(p->fspec_name, t->fspec_name, CP_TEXT_LEN);
		fz_request(msg, RTS_TYPE_CP_IFSMAP, RTM_DELETE, RTS_CP_IFSMAP_LEN);
	}
	if (malloc_type_inuse(M_COLLECTOR) != 0)
		panic("fuzz_cp_msg: %llu bytes of collector records outlive the deletes",
		    (unsigned long long)malloc_type_inuse(M_COLLECTOR));
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_so == nullptr)
		fz_setup();
	static uint8_t msg[MAXMSG];
	uint8_t mode;
	if (!kfuzz_rts_msg_input(data, size, 1 + MAXMSG, msg, sizeof(msg), &mode, &size))
		return 0;
	const uint8_t type = (mode & 0x80) != 0 ? (uint8_t)(RTS_TYPE_CP_STATS + (mode & 1))
						: (uint8_t)(RTS_TYPE_CP_PARAMS + (mode & 3));
	kfuzz_rts_msg_head(msg, type, size, (mode & 4) == 0);
	if ((mode & 0x40) != 0 && size >= 36)
		le32enc(msg + 32, le32dec(msg + 32) % CP_NSLOTS);
	if ((mode & 0x10) != 0) {
		if (type == RTS_TYPE_CP_ICPMAP && size >= 100)
			snprintf(reinterpret_cast<char *>(msg + 40), 60, "ge-0/0/0.%u", msg[99] & 7);
		if (type == RTS_TYPE_CP_IFSMAP && size >= 156) {
			strlcpy(reinterpret_cast<char *>(msg + 36), "cp-1/0/0", 60);
			snprintf(reinterpret_cast<char *>(msg + 96), 60, "ge-0/0/0.%u", msg[155] & 7);
		}
	}

	struct kfuzz_mbuf_count was = kfuzz_mbufs_now();
	(void)kfuzz_rts_checked_send(fz_so, msg, size, (mode & 8) != 0, "fuzz_cp_msg");
	if ((mode & 0x20) != 0)
		fz_clear();
	sbflush(&fz_so->so_rcv);
	kfuzz_rts_drain(fz_reader);
	kfuzz_rts_drain(fz_sub);
	kfuzz_mbufs_same(was, "fuzz_cp_msg");
	return 0;
}
