// CLNP's printed traces (one switch byte per kind in vexo_debug), the
// address and buffer formatting they use, the protocol index of raw CLNP,
// and the source-route helpers kept for modules: this system answers for
// no address on a route, so a source route never advances here.
#include "sys/netiso/clnp.h"
#include "sys/netiso/iso_var.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/domain.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socket.h"
#include "sys/sys/systm.h"

uint8_t vexo_debug[VEXO_DEBUG_FLAGS];

namespace {

constexpr char HEX[] = "0123456789abcdef";
// "[len] " and two digits per byte of at most a 20-byte address, a
// selector in brackets behind it.
char addr_buf[8 + 2 * ISO_NSAP_MAXLEN + 4 + 2 * 255];

char *put_addr(char *p, const struct iso_nsap *a)
{
	const int len = a->isoa_len <= ISO_NSAP_MAXLEN ? a->isoa_len : ISO_NSAP_MAXLEN;
	p += snprintf(p, 8, "[%d] ", a->isoa_len);
	return clnp_hexp(a->isoa_genaddr, len, p);
}

} // namespace

char *clnp_hexp(const uint8_t *src, int len, char *where)
{
	for (int i = 0; i < len; i++) {
		*where++ = HEX[src[i] >> 4];
		*where++ = HEX[src[i] & 0xf];
	}
	*where = '\0';
	return where;
}

const char *clnp_iso_addrp(const struct iso_nsap *a)
{
	if (a == nullptr)
		return "";
	(void)put_addr(addr_buf, a);
	return addr_buf;
}

const char *clnp_saddr_isop(const struct iso_sockaddr *s)
{
	if (s == nullptr)
		return "";
	char *p = put_addr(addr_buf, &s->siso_addr);
	// the transport selector follows the address inside the record
	const int room = (int)sizeof(s->siso_pad);
	const int tlen = s->siso_tlen <= room ? s->siso_tlen : room;
	*p++ = '(';
	p = clnp_hexp(s->siso_pad, tlen, p);
	*p++ = ')';
	*p = '\0';
	return addr_buf;
}

void Dump_buf(const void *buf, int len)
{
	const auto *b = static_cast<const uint8_t *>(buf);
	printf("Dump buf %p len 0x%x\n", buf, len);
	for (int row = 0; row < len; row += 8) {
		printf("+%d:\t", row);
		for (int i = row; i < row + 8; i++) {
			if (i < len)
				printf("%x/%d\t", b[i], b[i]);
			else
				printf("\t");
		}
		for (int i = row; i < row + 8 && i < len; i++)
			printf("%c", b[i] >= 0x20 && b[i] <= 0x7f ? b[i] : '.');
		printf("\n");
	}
}

void clnp_protox_init(void)
{
	struct protosw *pr = pffindproto(AF_ISO_FAMILY, ISOPROTO_RAW, SOCK_RAW);
	if (pr == nullptr || pr->pr_domain == nullptr) {
		printf("clnl_init: no raw CLNP\n");
		return;
	}
	clnp_protox[ISOPROTO_RAW] = (uint8_t)(pr - pr->pr_domain->dom_protosw);
}

int clnp_ours(const struct iso_nsap *) { return 0; }

void clnp_update_srcrt(struct mbuf *m, const struct clnp_optidx *oidx)
{
	if (m == nullptr || oidx == nullptr || oidx->cni_srcrt_s == 0)
		return;
	// the option's value: type, pointer (counted from the option's length
	// byte), then the entries
	const int val = oidx->cni_srcrt_s;
	const int end = val + oidx->cni_srcrt_len;
	if (oidx->cni_srcrt_len < 2 || m->m_len < end)
		return;
	const uint8_t *p = mtod(m, const uint8_t *);
	const int cur = val - 1 + p[val + 1];
	if (cur >= end || cur + 1 + p[cur] > end || p[cur] > ISO_NSAP_MAXLEN) {
		if (vexo_debug[VEXO_OPTS])
			printf("clnp_update_srcrt: src rt terminated\n");
		return;
	}
	struct iso_nsap a = {};
	a.isoa_len = p[cur];
	memcpy(a.isoa_genaddr, p + cur + 1, a.isoa_len);
	if (vexo_debug[VEXO_OPTS])
		printf("clnp_update_srcrt: current src rt: %s\n", clnp_iso_addrp(&a));
	// an entry of ours would advance the pointer: none is
	(void)clnp_ours(&a);
}

int clnp_ctloutput(void) { return 0; }
