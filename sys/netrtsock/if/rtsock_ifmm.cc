// The interface-mismatch topic: the listener table, the report the
// interface model calls with the packet's key, and the socket reporter
// that tells the subscribers in one plain message.
#include "sys/net/if/if.h"
#include "sys/netrtsock/rtsock.h"
#include "sys/netrtsock/if/rtsock_ifmm.h"
#include "sys/netrtsock/ifstate/rtsock_ifstate_kern.h"
#include "sys/netrtsock/rtsock_plain.h"
#include "sys/netrtsock/rt/rtsock_rt_listeners.h"
#include "sys/sys/endian.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

void (*rts_ifmmregister_callback)(int unregister);
int rts_ifmmlisteners;   // Giant

namespace {

using listener = rts_listener<rts_ifmm_listener_fn>;
listener rts_ifmmreporters[RTS_MAX_LISTENERS];   // Giant

static_assert(RTS_IFMM_HDRLEN + RTS_IFMM_MAX_KEYBITS / 8 <= (uint32_t)MHLEN, "a mismatch fits a header mbuf");

int topic_ifmm_register(int unregister, struct rts_topic_list *list)
{
	return rts_ifmmregister(unregister, rts_ifmmreporter, list);
}

} // namespace

uint32_t rts_ifmmput(uint8_t *buf, int16_t af, uint32_t ifl_index, uint16_t keybits, const uint8_t *key)
{
	uint32_t len = RTS_IFMM_HDRLEN + (keybits + 31u) / 32 * 4;
	rts_plain::sm_header(buf, 0, RTS_IFMM_VERSION, RTS_TYPE_IFMM, RTM_ADD, 0, len, 0, RTS_IFMM_HDRLEN);
	le32enc(buf + RTS_HDR_SENDER, RTS_IFMM_ORIGIN_WORD);
	buf[RTS_IFMM_AF] = (uint8_t)af;
	le32enc(buf + RTS_IFMM_IFL_INDEX, ifl_index);
	le16enc(buf + RTS_IFMM_KEYBITS, keybits);
	uint8_t *k = buf + RTS_IFMM_HDRLEN;
	memset(k, 0, len - RTS_IFMM_HDRLEN);
	uint32_t whole = keybits / 8, rest = keybits % 8;
	memcpy(k, key, whole);
	// A last partial byte keeps only its top bits.
	if (rest != 0)
		k[whole] = (uint8_t)(key[whole] & (0xff00u >> rest));
	return len;
}

int rts_ifmmregister(int unregister, rts_ifmm_listener_fn *cb, void *arg)
{
	int changed = rts_listener_register(rts_ifmmreporters, &rts_ifmmlisteners, unregister, cb, arg);
	if (changed && rts_ifmmregister_callback != nullptr)
		rts_ifmmregister_callback(unregister);
	return changed ? 1 : 0;
}

int rts_ifmm_listening(void) { return rts_ifmmlisteners != 0; }

void rts_ifmmreport(int16_t af, uint32_t ifl_index, uint16_t keybits, const uint8_t *key)
{
	for (int i = 0; i < rts_ifmmlisteners; i++)
		rts_ifmmreporters[i].cb(rts_ifmmreporters[i].arg, af, ifl_index, keybits, key);
}

void rts_ifmmreporter(void *arg, int16_t af, uint32_t ifl_index, uint16_t keybits, const uint8_t *key)
{
	auto *list = static_cast<struct rts_topic_list *>(arg);
	if (!rts_topic_someone_takes(list, (uint8_t)af, RTS_TYPE_IFMM, LR_ANY))
		return;
	// A key longer than any family's would not fit the message: the
	// subscribers see a gap rather than a cut key.
	struct mbuf *m = nullptr;
	if (keybits <= RTS_IFMM_MAX_KEYBITS && (keybits == 0 || key != nullptr) && mbuf_throttle(M_NOWAIT, MT_DATA) == 0)
		m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr) {
		rts_bumpseq(list, (uint8_t)af, RTS_TYPE_IFMM);
		return;
	}
	uint32_t len = rts_ifmmput(mtod(m, uint8_t *), af, ifl_index, keybits, key);
	m->m_len = m->m_pkthdr.len = (int)len;
	struct ifl_t *ifl = ifl_get_by_index(ifl_index);
	rts_input(m, (uint8_t)af, list, ifl != nullptr ? ifl->ifl_lrid : LR_ANY, RTS_TOPIC_IFMM, mtod(m, void *));
}

namespace {

void rts_ifmm_init(void *) { rts_topic_register[RTS_TOPIC_IFMM] = topic_ifmm_register; }

} // namespace

SYSINIT(rts_ifmm, SI_SUB_PROTO_DOMAIN, SI_ORDER_ANY, rts_ifmm_init, nullptr);
