// Services-card configuration requests (type 53) against the booted
// kernel: every input is one message written to a routing socket through
// the send path. Nodes stay from input to input, so adds, changes, gets
// and deletes meet what earlier inputs left; a subscriber of topic 34 and a
// daemon reading the ifstate stream take every change and delete. The
// blob pointer names the daemon's memory (the input's bytes), or any
// address.
// Anything a daemon can write must come back as 0 or an errno with the
// request state cleared and no buffer leaked; a crash, a panic or a
// sanitizer report is a finding.
//
// Input: [mode][message bytes]
//   bit 0: the length field stays as the input has it; bit 1: the first
//   buffer holds the 24-byte header only; bit 2: the blob pointer stays as
//   the input has it (else it points into the daemon's memory, its length
//   cut to it); bit 3: a small key range (kind and id modulo 4); bit 4:
//   version 102 and the header length 44; bit 5: every node is deleted
//   after the input.
// A delete record, and the delete blob in it, lasts until every client
// that had the add has had the delete: the engine as well as the daemon,
// so the engine is given its records before the nodes' memory is counted.
#include "fuzz/kfuzz_rtsock.h"
#include "fuzz/kfuzz_state.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/netrtsock/aggr/rtsock_asp.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/proc.h"
#include "sys/sockbuf.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "tests/native/syscall_hosted.h"

namespace {

constexpr uint32_t ROOM = 8192;
struct socket *fz_so, *fz_reader, *fz_sub;
uvaddr_t fz_user;

void fz_setup(void)
{
	fz_so = kfuzz_rts_socket("fuzz_asp_msg");
	fz_reader = kfuzz_rts_socket("fuzz_asp_msg");
	fz_sub = kfuzz_rts_socket("fuzz_asp_msg");
	kfuzz_rts_stream_reader(fz_reader, 1ull << RTS_TOPIC_ASP_CFG | RTCB_FLAG_OWN_ALL, "fuzz_asp_msg");
	kfuzz_rts_subscriber(fz_sub, 1ull << RTS_TOPIC_ASP_CFG | RTCB_FLAG_OWN_ALL, "fuzz_asp_msg");
	if (hosted_user_alloc(ROOM, &fz_user) != 0)
		panic("fuzz_asp_msg: no user memory");
}

void delete_all(void)
{
	while (asp_cfg_patroot != nullptr && !patricia_isempty(asp_cfg_patroot)) {
		auto *n = __containerof(patricia_find_next(asp_cfg_patroot, nullptr), struct asp_node, asp_patnode);
		struct aspm m = {};
		m.version = ASP_VERSION;
		m.type = RTS_TYPE_ASP;
		m.op = RTM_DELETE;
		m.len = ASPM_LEN;
		m.hdrlen = ASPM_LEN;
		m.kind = n->kind;
		m.id = n->id;
		if (kfuzz_rts_send(fz_so, reinterpret_cast<const uint8_t *>(&m), ASPM_LEN, false) != 0)
			panic("fuzz_asp_msg: delete of %u/%u refused", m.kind, m.id);
	}
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_so == nullptr)
		fz_setup();
	static uint8_t msg[4096];
	uint8_t mode;
	if (!kfuzz_rts_msg_input(data, size, 4096, msg, sizeof(msg), &mode, &size))
		return 0;
	data++;
	auto *h = reinterpret_cast<struct aspm *>(msg);
	kfuzz_rts_msg_head(msg, RTS_TYPE_ASP, size, (mode & 1) == 0);
	if (mode & 8) {
		h->kind %= 4;
		h->id %= 4;
	}
	if (mode & 0x10) {
		h->version = ASP_VERSION;
		h->hdrlen = ASPM_LEN;
	}
	if ((mode & 4) == 0) {
		// The daemon's memory holds the input itself.
		if (copyout(data, fz_user, size) != 0)
			panic("fuzz_asp_msg: user memory");
		uint32_t off = h->blob_ptr % ROOM;
		h->blob_ptr = (uint32_t)(fz_user + off);
		h->blob_len %= ROOM - off + 1;
	}

	struct kfuzz_mbuf_count was = kfuzz_mbufs_now();
	(void)kfuzz_rts_checked_send(fz_so, msg, size, (mode & 2) != 0, "fuzz_asp_msg");
	if (mode & 0x20) {
		delete_all();
		kfuzz_rts_drain(fz_reader);
		kfuzz_engine_download();
		if (malloc_type_inuse(M_ASP) != 0)
			panic("fuzz_asp_msg: %llu bytes of nodes and blobs outlive their deletes",
			    (unsigned long long)malloc_type_inuse(M_ASP));
	}
	sbflush(&fz_so->so_rcv);
	sbflush(&fz_sub->so_rcv);
	kfuzz_rts_drain(fz_reader);
	kfuzz_mbufs_same(was, "fuzz_asp_msg");
	return 0;
}
