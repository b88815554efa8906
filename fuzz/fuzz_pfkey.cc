// PF_KEY messages against the booted kernel: every input is a run of
// messages written to one of three PF_KEY sockets (one registered for AH
// and ESP, one promiscuous) through the send path, of either message class
// (key management or key chains). SAs and policies stay from message to
// message within an input, so updates, gets, deletes and dumps meet what
// earlier messages added; each input ends with both databases flushed.
// Anything a key manager can write must come back as 0 or an errno with no
// buffer leaked; a crash, a panic or a sanitizer report is a finding.
//
// Input: records [mode][length, 2 bytes little-endian][message bytes]
//   mode bits 0-1: the socket; bit 2: key-chain class instead of key
//   management; bit 3: the header's length field stays as the input has
//   it; bit 4: the first buffer holds the 24-byte header only; bit 5: the
//   version stays as the input has it; bit 6: the key timer runs a tick
//   afterwards
#include "fuzz/kfuzz_rtsock.h"
#include "sys/endian.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mbuf.h"
#include "sys/netkey/keydb.h"
#include "sys/proc.h"
#include "sys/protosw.h"
#include "sys/sockbuf.h"
#include "sys/socketvar.h"
#include "sys/systm.h"

namespace {

constexpr int NSOCK = 3;
struct socket *fz_so[NSOCK];

int fz_write(struct socket *so, const uint8_t *msg, size_t size, bool split)
{
	struct mbuf *m = m_gethdr(M_WAITOK, MT_DATA);
	m->m_len = 0;
	m->m_pkthdr.len = 0;
	size_t first = split && size > sizeof(struct sadb_msg) ? sizeof(struct sadb_msg) : size;
	if (!m_append(m, (int)first, msg))
		panic("fuzz_pfkey: no buffers");
	if (first < size) {
		struct mbuf *tail = m_get(M_WAITOK, MT_DATA);
		tail->m_len = 0;
		if (!m_append(tail, (int)(size - first), msg + first))
			panic("fuzz_pfkey: no buffers");
		m->m_next = tail;
		m->m_pkthdr.len = (int32_t)size;
	}
	return so->so_proto->pr_usrreqs->pru_send(so, 0, m, nullptr, nullptr, curthread);
}

// A plain message of type and SA type from socket 0.
void fz_plain(uint8_t type, uint8_t satype)
{
	struct sadb_msg h;
	memset(&h, 0, sizeof(h));
	h.sadb_msg_version = PF_KEY_V2;
	h.sadb_msg_type = type;
	h.sadb_msg_satype = satype;
	h.sadb_msg_len = sizeof(h) / PFKEY_UNIT;
	h.keytype = KEY_CLASS_PFKEY;
	int error = fz_write(fz_so[0], reinterpret_cast<const uint8_t *>(&h), sizeof(h), false);
	if (error != 0 && type != SADB_REGISTER)
		panic("fuzz_pfkey: message %u refused (%d)", type, error);
}

void fz_drain(void)
{
	for (struct socket *so : fz_so)
		sbflush(&so->so_rcv);
}

void fz_setup(void)
{
	for (struct socket *&so : fz_so)
		if (socreate(PF_KEY, &so, SOCK_RAW, PF_KEY_V2, curthread->td_ucred, curthread) != 0)
			panic("fuzz_pfkey: no PF_KEY socket");
	// Socket 1 hears the registered notices, socket 2 everything.
	struct socket *keep = fz_so[0];
	fz_so[0] = fz_so[1];
	fz_plain(SADB_REGISTER, SADB_SATYPE_AH);
	fz_plain(SADB_REGISTER, SADB_SATYPE_ESP);
	fz_so[0] = fz_so[2];
	fz_plain(SADB_X_PROMISC, SADB_SATYPE_PROMISC_ON);
	fz_so[0] = keep;
	fz_drain();
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (fz_so[0] == nullptr) {
		mtx_lock(&Giant);
		fz_setup();
		mtx_unlock(&Giant);
	}
	static uint8_t msg[PFKEY_MSG_MAX + 64];
	uint32_t mbufs = mbstat.m_mbufs, clusters = mbstat.m_mclusts;
	mtx_lock(&Giant);
	while (size >= 3) {
		uint8_t mode = data[0];
		size_t len = le16dec(data + 1);
		data += 3;
		size -= 3;
		if (len > size)
			len = size;
		if (len > sizeof(msg))
			len = sizeof(msg);
		memcpy(msg, data, len);
		data += len;
		size -= len;
		if (len == 0)
			continue;
		struct sadb_msg *h = reinterpret_cast<struct sadb_msg *>(msg);
		if (len >= sizeof(*h)) {
			h->keytype = (mode & 4) ? KEY_CLASS_KEYCHAIN : KEY_CLASS_PFKEY;
			if ((mode & 8) == 0)
				h->sadb_msg_len = (uint16_t)(len / PFKEY_UNIT);
			if ((mode & 0x20) == 0)
				h->sadb_msg_version = PF_KEY_V2;
		}
		int error = fz_write(fz_so[(mode & 3) % NSOCK], msg, len, (mode & 0x10) != 0);
		if (error < 0 || error > 200)
			panic("fuzz_pfkey: result %d", error);
		if (mode & 0x40)
			key_timehandler(nullptr);
		fz_drain();
	}
	fz_plain(SADB_FLUSH, SADB_SATYPE_UNSPEC);
	fz_plain(SADB_X_SPDFLUSH, SADB_SATYPE_UNSPEC);
	key_timehandler(nullptr);
	mtx_unlock(&Giant);
	fz_drain();
	if (mbstat.m_mbufs != mbufs || mbstat.m_mclusts != clusters)
		panic("fuzz_pfkey: buffers leaked (%u/%u mbufs, %u/%u clusters)", mbufs, mbstat.m_mbufs, clusters,
		    mbstat.m_mclusts);
	return 0;
}
