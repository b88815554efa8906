/*
 * Builds flow-collector requests as raw bytes and writes them on a routing socket, so a test can
 * bend a header field or a length before sending. A builder such as params or icpmap fills a
 * cp_msg, send turns a copy of it into an mbuf chain, and take or drain reads back what the socket
 * received. The slots and map trees are kernel globals that outlive a test, so writer empties them
 * before it hands out its socket. A device has to be added before a map that names it.
 */
#ifndef _TESTS_SYS_NETRTSOCK_CP_KT_COLLECTOR_H_
#define _TESTS_SYS_NETRTSOCK_CP_KT_COLLECTOR_H_

// The flow-collector tests' messages, devices and clean slate: requests
// built field by field and written on a routing socket.
#include "sys/netrtsock/cp/rtsock_collector.h"
#include "sys/sys/errno.h"
#include "tests/ktest.h"
#include "tests/sys/net/ifreq_fixture.h"
#include "tests/sys/netrtsock/kt_ifmsg.h"
#include "tests/sys/netrtsock/kt_rtsock.h"
#include "tests/sys/netrtsock/kt_rts_stream.h"

namespace cptest {

// A collector message: the fixed part of T, then the entry bytes.
struct cp_msg {
	static constexpr uint32_t CAP = 8192;
	uint8_t *b;
	uint32_t len;
	cp_msg(uint8_t type, uint8_t op, uint32_t fixlen, uint8_t version)
	{
		b = static_cast<uint8_t *>(malloc(CAP, M_TEMP, M_WAITOK | M_ZERO));
		kt_rts_plain_hdr(b, type, version, op, fixlen, fixlen, 41);
		len = fixlen;
	}
	// A deep copy, since each cp_msg frees its own buffer; the case tables and send both rely on
	// copies. The whole capacity is copied, not just len bytes.
	cp_msg(const cp_msg &o) : len(o.len)
	{
		b = static_cast<uint8_t *>(malloc(CAP, M_TEMP, M_WAITOK));
		memcpy(b, o.b, CAP);
	}
	~cp_msg() { free(b, M_TEMP); }
	template <typename T> T *as() { return reinterpret_cast<T *>(b); }
	cp_msg &entries(uint32_t n, uint8_t seed)
	{
		if (n > CAP - len)
			panic("cp_msg: %u entry bytes past the buffer", n);
		for (uint32_t i = 0; i < n; i++)
			b[len + i] = (uint8_t)(seed + i);
		len += n;
		return *this;
	}
	// The message of total bytes (0: its own length) in one chain.
	struct mbuf *mbuf(uint32_t total = 0)
	{
		// A total other than 0 sets both the length field and the bytes sent, so len - 1 gives a
		// message cut short but consistent with its header. The length is stamped into this
		// buffer, while len stays as it was.
		uint32_t n = total != 0 ? total : len;
		le32enc(b + RTS_HDR_LEN, n);
		return kt_rts_mbuf(b, n);
	}
};

inline cp_msg params(uint8_t op, uint32_t slot, uint32_t marker = 0, uint8_t version = RTS_CP_PARAMS_VERSION)
{
	cp_msg m(RTS_TYPE_CP_PARAMS, op, RTS_CP_PARAMS_LEN, version);
	auto *p = m.as<cp_params_msg>();
	p->slot = slot;
	p->marker = marker;
	p->pair_word[0] = 11;
	p->pair_word[1] = 12;
	strcpy(p->text_a[1], "server-a1");
	strcpy(p->text_c[0], "server-c0");
	strcpy(p->text_d, "text-d");
	p->word_e = 5;
	p->word_j = 9;
	strcpy(p->text_g, "g");
	return m;
}

inline cp_msg fspec(uint8_t op, uint32_t slot, uint32_t list_len)
{
	cp_msg m(RTS_TYPE_CP_FSPEC, op, RTS_CP_FSPEC_LEN, RTS_CP_VERSION);
	m.as<cp_fspec_msg>()->slot = slot;
	m.as<cp_fspec_msg>()->list_len = list_len;
	return m.entries(list_len, (uint8_t)slot);
}

inline cp_msg icpmap(uint8_t op, const char *mo_name, uint32_t n = 0, uint32_t value = 0)
{
	cp_msg m(RTS_TYPE_CP_ICPMAP, op, RTS_CP_ICPMAP_LEN, RTS_CP_VERSION);
	auto *p = m.as<cp_icpmap_msg>();
	p->num_entries = n;
	p->list_len = n * CP_ICPMAP_ENTRY_LEN;
	strcpy(p->mo_name, mo_name);
	strcpy(p->name2, "second");
	p->value = value;
	return m.entries(n * CP_ICPMAP_ENTRY_LEN, 0x30);
}

inline cp_msg ifsmap(uint8_t op, const char *cp, const char *iif, const char *fs, uint32_t value = 0)
{
	cp_msg m(RTS_TYPE_CP_IFSMAP, op, RTS_CP_IFSMAP_LEN, RTS_CP_VERSION);
	auto *p = m.as<cp_ifsmap_msg>();
	p->value = value;
	strcpy(p->cp_name, cp);
	strcpy(p->iif_name, iif);
	// At most CP_TEXT_LEN bytes are copied and no NUL is added; the zeroed buffer ends a shorter
	// name.
	memcpy(p->fspec_name, fs, strnlen(fs, CP_TEXT_LEN));
	return m;
}

inline int send(struct socket *so, cp_msg m, uint32_t total = 0) { return kt_rts_send(so, m.mbuf(total)); }

// The next record on the socket (its length, -1 for none).
inline int take(struct socket *so, uint8_t *b, int size) { return kt_rts_read(so, b, size); }

inline void drain(struct socket *so)
{
	static uint8_t b[8192];
	while (kt_rts_read(so, b, sizeof(b)) > 0) {
	}
}

// One buffer for the tests: a reply pointer cast from it shows the newest record after the next
// take, so check a reply before reading another.
inline uint8_t msg_buf[8192];

inline void add_device(struct socket *so, const char *name, uint8_t fpc, uint8_t pic)
{
	auto *r = ifmsgtest::ifd_rec(RTM_ADD, name);
	r->media.ptr.get()->fpc_slot = fpc;
	r->media.ptr.get()->pic_slot = pic;
	if (int e = ifmsgtest::send(so, RTS_TYPE_IFD, r))
		panic("collector test: device %s: %d", name, e);
}

inline void del_device(struct socket *so, const char *name)
{
	if (ifmsgtest::send(so, RTS_TYPE_IFD, ifmsgtest::ifd_rec(RTM_DELETE, name)) != 0)
		panic("collector test: device %s delete", name);
}

// Every slot and map record gone, so each test starts empty.
inline void clear_all(struct socket *so)
{
	// Deleting a free slot is an error, and most slots may be free here, so the results are
	// dropped.
	for (uint32_t s = 0; s < CP_NSLOTS; s++) {
		(void)send(so, params(RTM_DELETE, s));
		(void)send(so, fspec(RTM_DELETE, s, 0));
	}
	(void)send(so, params(RTM_DELETE, CP_MARKER_SLOT, 1));
	// The root may still be null before the first map is stored. Each pass deletes the first
	// record; a failed delete would find the same one forever, hence the panic.
	while (icpmap_root != nullptr && !patricia_isempty(icpmap_root)) {
		auto *t = reinterpret_cast<struct icpmap_table *>(patricia_find_next(icpmap_root, nullptr));
		if (send(so, icpmap(RTM_DELETE, t->mo_name)) != 0)
			panic("collector test: map clear");
	}
	while (ifsmap_root != nullptr && !patricia_isempty(ifsmap_root)) {
		auto *t = reinterpret_cast<struct ifsmap_table *>(patricia_find_next(ifsmap_root, nullptr));
		if (send(so, ifsmap(RTM_DELETE, t->cp_name, t->iif_name, t->fspec_name)) != 0)
			panic("collector test: file map clear");
	}
	// Comes last, so that nothing queued during the deletes is taken for a test's first reply.
	drain(so);
}

inline struct socket *writer()
{
	ifmsgtest::setup();
	// collector cards' devices made as the test media's
	static struct ifd_add_entry cp = {};
	// The add pointer doubles as the "already registered" mark, so the static entry is registered
	// once however often writer runs.
	if (cp.add == nullptr) {
		strlcpy(cp.name, "cp", sizeof(cp.name));
		cp.add = ifreqtest::media_add;
		ifd_add_register(&cp);
	}
	struct socket *so = kt_rts_socket();
	clear_all(so);
	return so;
}

} // namespace cptest

#endif
