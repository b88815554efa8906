// Peer input against the booted kernel: every input is a run of socket
// records as a forwarding engine's connection delivers them, handed to the
// receive path of an identified peer (listener slot of a type-5 record
// whose records leave through a transport that drops them). Whatever a
// peer sends must be refused or handled with nothing leaked or corrupted;
// a crash, a panic or a sanitizer report is a finding.
//
// Input: [mode] then records, each [length high][length low][bytes]
//   mode bit 0: the peer starts Online with its ifstate client (else Opening)
//   mode bit 1: the peer is the backup routing engine (class RE, type 7),
//               whose control messages (major type 20) carry its
//               acknowledgements; bit 2: it acknowledges by proposal
//   mode bit 3: the records are the master's as the backup's mirror takes
//               them (routing-engine headers, fragments, encoded bodies)
#include "fuzz/kfuzz_layout.h"
#include "fuzz/kfuzz_records.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/mutex.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netpfe/mirror/re_mirror.h"
#include "sys/systm.h"

namespace {

constexpr uint32_t FZ_TYPE = 5, FZ_INDEX = 3;
constexpr uint32_t FZ_BACKUP_INDEX = 1;

int fz_drop(struct pfe_peer_t *, struct mbuf *m)
{
	m_freem(m);
	return 0;
}

void fz_close(uint32_t type, uint32_t index)
{
	struct pfe_peer_t *p = pfe_listener_find_by_type(type, index, 0);
	if (p != nullptr && p->pfe_mgmt_state != PFE_MGMT_CLOSED) {
		p->pfe_close_reason = PFE_CLOSE_GENERIC;
		pfe_peer_close(p);
	}
}

// A fresh record for every input: a closed one is taken up again.
struct pfe_peer_t *fz_peer(uint8_t mode)
{
	fz_close(FZ_TYPE, FZ_INDEX);
	fz_close(PFE_PEER_TYPE_SLAVE_RE, FZ_BACKUP_INDEX);
	bool backup = (mode & 2) != 0;
	uint32_t type = backup ? PFE_PEER_TYPE_SLAVE_RE : FZ_TYPE, index = backup ? FZ_BACKUP_INDEX : FZ_INDEX;
	struct pfe_peer_t *p = pfe_peer_alloc(nullptr, type, index, 0x10003, 1, 0, 0, 0);
	if (p == nullptr)
		panic("fuzz_pfe_input: no peer record");
	p->pfe_type = type;
	p->pfe_index = index;
	p->pfe_xmit = fz_drop;
	if (backup) {
		p->pfe_class = PFE_PEER_CLASS_RE;
		p->pfe_compressed_ack = (mode & 4) != 0;
	}
	pfe_peer_update_mgmt_state(p, PFE_MGMT_OPENING);
	if (mode & 1) {
		p->pfe_ifs_record_acks = 1;
		if (peer_register_as_ifclient(p) == 0)
			pfe_peer_update_mgmt_state(p, PFE_MGMT_ONLINE);
	}
	return p;
}

void fz_check(void)
{
	for (uint32_t i = 0; i < max_listeners; i++) {
		struct pfe_peer_t *p = pfe_listeners[i];
		if (p == nullptr)
			continue;
		if (p->pfe_mgmt_state > PFE_MGMT_INVALID)
			panic("fuzz_pfe_input: slot %u in state %u", i, p->pfe_mgmt_state);
		if (p->pfe_listener != nullptr && p->pfe_listener != &pfe_listeners[i])
			panic("fuzz_pfe_input: slot %u names another slot", i);
		if (p->pfe_outbuf != nullptr && m_length(p->pfe_outbuf, nullptr) > 2 * MCLBYTES + (int)RE_IPC_MAX_MSG)
			panic("fuzz_pfe_input: slot %u send buffer overgrown", i);
	}
}

uint32_t fz_applied;

// The mirror's writes into the routing socket and its acknowledgements are
// only counted: the routing socket's decoders have targets of their own.
int fz_apply(void *, const uint8_t *body, uint32_t len)
{
	if (body == nullptr && len != 0)
		panic("fuzz_pfe_input: mirror applied a null body");
	fz_applied++;
	return 0;
}

int fz_send(void *, const uint8_t *rec, uint32_t len)
{
	if (rec == nullptr || len < 16)
		panic("fuzz_pfe_input: mirror sent a short record");
	return 0;
}

void fz_mirror(const uint8_t *data, size_t size)
{
	struct re_mirror_state st = {};
	st.index = 1;
	st.apply = fz_apply;
	st.send = fz_send;
	const uint8_t *rec;
	size_t len;
	while (kfuzz_next_record(&data, &size, &rec, &len)) {
		// A record in a buffer of exactly its length.
		uint8_t *copy = static_cast<uint8_t *>(malloc(len > 0 ? len : 1, M_TEMP, M_WAITOK));
		memcpy(copy, rec, len);
		int e = re_mirror_input(&st, copy, (uint32_t)len);
		free(copy, M_TEMP);
		if (e != 0)
			break;
	}
	re_mirror_reset(&st);
	re_mirror_forget_all();
}

} // namespace

extern "C" const kfuzz_layout kfuzz_target_layout = { 1, 0 };

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	uint8_t mode;
	if (!kfuzz_take_mode(&data, &size, &mode))
		return 0;
	mtx_lock(&Giant);
	if (mode & 8) {
		fz_mirror(data, size);
		mtx_unlock(&Giant);
		return 0;
	}
	pfe_listener_init();
	pfe_peer_init();
	struct pfe_peer_t *p = fz_peer(mode);
	int slot = peer_index(p);
	const uint8_t *rec;
	size_t len;
	while (kfuzz_next_record(&data, &size, &rec, &len)) {
		struct mbuf *m = m_devget((char *)rec, (int)len, 0, 0, nullptr);
		if (m == nullptr)
			continue;
		if_pfe_msg_handler(m, slot);
		fz_check();
	}
	mtx_unlock(&Giant);
	return 0;
}
