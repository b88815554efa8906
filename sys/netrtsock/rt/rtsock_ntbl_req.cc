// Name-table requests on the routing socket (message type 28) and the
// message that answers them and carries the tables' ifstate records.
#include "schema/ntbl.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/rtsock_idl.h"
#include "sys/netrtsock/rt/rtsock_ntbl.h"
#include "sys/netrtsock/nh/rtsock_rnh.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/systm.h"

static_assert(sizeof(ntbl_msg_rec) == RTS_NTBL_RECSIZE);

int rts_ntblmput(int op, uint32_t seq, uint8_t kind, uint16_t id, const char *name, uint16_t datalen,
    const uint8_t *data, uint8_t flags, struct mbuf **list)
{
	struct mbuf *chain;
	auto *m = static_cast<ntbl_msg_rec *>(
	    rts_msg_new_hdr(&chain, RTS_TYPE_NTBL, RTS_NTBL_VERSION, RTS_NTBL_RECSIZE, (uint8_t)op, seq));
	if (m == nullptr)
		return ENOBUFS;
	m->hdr.sender = 0;
	m->id = id;
	m->kind = kind;
	m->flags = (flags & NTBLEF_DELETE_PENDING) ? 1 : 0;
	uint32_t n = name != nullptr ? (uint32_t)strnlen(name, NTBL_NAME_MAX) : 0;
	auto *p = static_cast<uint8_t *>(rts_idl_alloc((n + 4) & ~3u, &chain));
	if (p == nullptr || !m->name.ptr.set(p)) {
		m_freem(chain);
		return ENOBUFS;
	}
	memset(p, 0, (n + 4) & ~3u);
	memcpy(p, name, n);
	m->name.len = n + 1;
	if (datalen != 0 && data != nullptr) {
		auto *d = static_cast<uint8_t *>(rts_idl_alloc(datalen, &chain));
		if (d == nullptr || !m->data.ptr.set(d)) {
			m_freem(chain);
			return ENOBUFS;
		}
		memcpy(d, data, datalen);
		m->data.len = datalen;
	}
	rts_rnh_msg_push(list, chain);
	return 0;
}

int rts_ntblmproc(void *member, struct mbuf **replies, routecb_t *)
{
	auto *m = static_cast<ntbl_msg_rec *>(member);
	int op = m->hdr.op;
	// The name's length counts its NUL; the store takes the characters.
	const uint8_t *np = m->name.ptr.get();
	uint32_t nlen = np != nullptr ? (uint32_t)strnlen((const char *)np, m->name.len) : 0;
	if (nlen > NTBL_NAME_MAX || m->data.len > 0xffff || (m->data.len != 0 && m->data.ptr.get() == nullptr))
		return EINVAL;
	char name[NTBL_NAME_MAX + 1];
	if (nlen != 0)
		memcpy(name, np, nlen);
	name[nlen] = 0;
	uint8_t namelen = (uint8_t)nlen;
	uint16_t id = m->id;
	uint16_t datalen = (uint16_t)m->data.len;
	uint8_t flags = 0;
	if (op != RTM_GET && op != RTM_GETNEXT)
		return ntbl_request(op, m->kind, &id, &namelen, name, &datalen, m->data.ptr.get(), &flags);
	// A read finds the entry first, then takes its data by its id.
	datalen = 0;
	int error = ntbl_request(op, m->kind, &id, &namelen, name, &datalen, nullptr, &flags);
	if (error != 0)
		return error;
	uint8_t *data = datalen != 0 ? static_cast<uint8_t *>(malloc(datalen, M_TEMP, M_WAITOK)) : nullptr;
	uint8_t none = 0;
	error = ntbl_request(RTM_GET, m->kind, &id, &none, name, &datalen, data, &flags);
	if (error == 0)
		error = rts_ntblmput(op, m->hdr.seq, m->kind, id, name, datalen, data, flags, replies);
	free(data, M_TEMP);
	return error;
}

namespace {

void rts_ntbl_msg_init(void *)
{
	rts_msgproc_idl_register(RTS_TYPE_NTBL, rts_ntblmproc);
}

} // namespace

SYSINIT(rts_ntbl_msg, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_ntbl_msg_init, nullptr);
