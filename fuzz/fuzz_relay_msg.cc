// Relay messages (major type 43) from relay instances against the booted
// kernel: a relay group of three connections, each input a run of
// messages handed to the dispatcher as if they came in on one of them.
// Members join, update and leave as the input says; a crash, a panic, a
// member outside its connection's slots or a group whose members'
// acknowledgement bits do not match its members is a finding. A group
// that the input closed is made again for the next input. The group is
// followed by its listener slot, not by its index: forming the group makes
// its index its slot number.
//
// Input: records, each [subtype][connection 0..2][body bytes ...]
// (The kernel boots relaying: net.pfe.ipc_relay=1.)
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "sys/netpfe/relayg/peer_relayg.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/proc.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/systm.h"

namespace {

constexpr uint32_t FZ_GROUP_INDEX = 1;
constexpr int FZ_CONNS = 3;

struct pfe_peer_t *fz_group;
struct pfe_peer_t **fz_slot;   // the group's listener slot
struct socket *fz_so[FZ_CONNS];

struct socket *fz_socket(void)
{
	struct socket *so = nullptr;
	if (socreate(AF_LOCAL, &so, SOCK_DGRAM, 0, thread0.td_ucred, &thread0) != 0)
		panic("fuzz_relay_msg: no socket");
	return so;
}

void fz_make_group(void)
{
	fz_group = pfe_peer_alloc(nullptr, PFE_PEER_TYPE_PFE_RELAY, FZ_GROUP_INDEX, 0x10100, 0, 0, 1, VKS_GLOBAL);
	if (fz_group == nullptr)
		panic("fuzz_relay_msg: no group peer");
	fz_slot = fz_group->pfe_listener;
	pfe_peer_update_mgmt_state(fz_group, PFE_MGMT_OPENING);
	fz_so[0] = fz_socket();
	if (peer_create_relayg(fz_group, PFE_PEER_TYPE_PFE_RELAY, 0x10001, fz_so[0], 1) != 0)
		panic("fuzz_relay_msg: no group");
	for (int k = 1; k < FZ_CONNS; k++) {
		fz_so[k] = fz_socket();
		if (peer_relayg_attach_new_socket(fz_group, fz_so[k], ((uint32_t)(k + 1) << 16) | 1, VKS_GLOBAL) != 0)
			panic("fuzz_relay_msg: no connection");
	}
}

// Closing frees the group's record and empties its slot; a record still
// in its slot without its group is closed here, by the kernel's own path.
bool fz_group_open(void)
{
	if (fz_group == nullptr || fz_slot == nullptr || *fz_slot != fz_group)
		return false;
	if (fz_group->pfe_prg_relayg != nullptr && fz_group->pfe_mgmt_state != PFE_MGMT_CLOSED)
		return true;
	pfe_peer_close(fz_group);
	if (*fz_slot == fz_group)
		panic("fuzz_relay_msg: a closed group keeps its slot");
	return false;
}

// Every member sits where it says it does and owes its acknowledgement
// only if it is there.
void fz_check(void)
{
	struct peer_relayg *g = fz_group->pfe_prg_relayg;
	uint64_t bits[RELAYG_MEMBER_BITS / 64] = {};
	for (uint32_t k = 0; k < RELAYG_MAX_CONNS; k++)
		for (uint32_t i = 0; i < MAX_MEMBERS_PER_RELAYG_CONN; i++) {
			struct pfe_peer_t *m = g->prg_conn_info[k].prg_conn_members[i];
			if (m == nullptr)
				continue;
			if (m->prg_conn_idx != k || m->prg_conn_member_idx != i || m->pfe_relay_peer != fz_group)
				panic("fuzz_relay_msg: member out of place");
			int bit = peer_relayg_member_cp_ack_bit(m);
			if (bit < 0)
				panic("fuzz_relay_msg: member outside the member slots");
			bits[bit / 64] |= 1ull << (bit % 64);
		}
	if (memcmp(bits, g->prg_ack_required, sizeof(bits)) != 0)
		panic("fuzz_relay_msg: acknowledgement bits differ from the members");
}

} // namespace

extern "C" const kfuzz_layout kfuzz_target_layout = { 0, 0 };
extern "C" const char *const kfuzz_target_env[] = { "net.pfe.ipc_relay=1", nullptr };

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size > 65536)
		return 0;
	mtx_lock(&Giant);
	if (!pfe_relay_enabled())
		panic("fuzz_relay_msg: the kernel does not relay");
	pfe_listener_init();
	if (!fz_group_open())
		fz_make_group();
	const uint8_t *rec;
	size_t len;
	while (kfuzz_next_record(&data, &size, &rec, &len)) {
		if (len < 2)
			continue;
		uint32_t body = (uint32_t)len - 2;
		if (body > 0xffff)
			body = 0xffff;
		auto *msg = static_cast<uint8_t *>(malloc(PFE_IPC_HDR_LEN + body, M_TEMP, M_WAITOK));
		auto *h = reinterpret_cast<struct pfe_ipc_hdr *>(msg);
		h->type = IPC_MSG_TYPE_RELAY;
		h->subtype = rec[0];
		h->length = (uint16_t)body;
		h->flags = IPC_FLAGS_ACK;
		h->status = 0;
		memcpy(msg + PFE_IPC_HDR_LEN, rec + 2, body);
		fz_group->pfe_input_so = fz_so[rec[1] % FZ_CONNS];
		(void)pfe_peer_msg_handler(fz_group, msg);
		free(msg, M_TEMP);
		if (!fz_group_open()) {
			fz_group = nullptr;   // closed by the input
			break;
		}
		fz_check();
	}
	mtx_unlock(&Giant);
	return 0;
}
