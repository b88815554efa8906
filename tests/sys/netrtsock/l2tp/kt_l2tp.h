// Type-56 requests as the L2TP daemon writes them, for the tests.
#pragma once

#include "sys/netrtsock/l2tp/rtsock_l2tp.h"
#include "sys/sys/endian.h"

// The fixed part of a request of `len` bytes, its address area right behind.
inline void kt_l2tp_head(struct l2tpm *m, uint32_t len, uint8_t subtype, uint8_t op)
{
	m->l2tpm_version = L2TPM_VERSION;
	m->l2tpm_type = RTS_TYPE_L2TP;
	m->l2tpm_op = op;
	m->l2tpm_len = len;
	m->l2tpm_addr_off = L2TPM_LEN;
	m->l2tpm_subtype = subtype;
	m->l2tpm_af = L2TP_AF_INET;
}

// An endpoint of the address area, in network order.
inline void kt_l2tp_sin(struct l2tp_sin *s, uint16_t port, uint32_t addr)
{
	s->len = sizeof(*s);
	s->family = L2TP_AF_INET;
	be16enc(&s->port, port);
	be32enc(&s->addr, addr);
}
