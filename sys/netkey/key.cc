// The PF_KEY key engine: validation and dispatch of key managers' messages,
// the security policy database, the SA database with its life cycle,
// registration, acquire and expiry notices, and the one-second key timer.
#include "sys/netkey/keydb.h"
#include "sys/netkey/key_debug.h"
#include "sys/netkey/keychain.h"

#include "sys/netinet/in.h"
#include "sys/netinet/ipsec/ah.h"
#include "sys/netinet/ipsec/esp.h"
#include "sys/netinet/ipsec/ipsec_log.h"
#include "sys/netinet/tcp/tcp_sig.h"
#include "sys/netinet6/in6.h"
#include "sys/sys/callout.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mbuf.h"
#include "sys/sys/param.h"
#include "sys/sys/priv.h"
#include "sys/sys/proc.h"
#include "sys/sys/random.h"
#include "sys/sys/sockbuf.h"
#include "sys/sys/socket.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/sysctl.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

// Answers PF_KEY messages and keeps the policy and SA databases that IPsec and TCP signatures look
// up. key_parse flattens a request into one buffer, key_align and the type and address checks
// validate it, and key_typesw picks the handler, which uses up the mbuf. SAs hang off an secashead
// on one list per state and also in spihash; policies hang in sptree by direction. Both are
// reference counted, so unlinking one and freeing it are separate steps. key_init must run first,
// and key_timehandler then rearms itself to age SAs, policies and acquire records.
int key_debug_level;
int key_spi_trycnt = 1000;
// Bounds, in host order, of the SPIs key_getspi draws when a request carries no range of its own.
int key_spi_minval = 0x100;
int key_spi_maxval = 0x0fffffff;
// Seconds an SA may stay larval before key_timehandler_sad drops it.
int key_larval_lifetime = 30;
// Repeated demands for the same SA are swallowed until the count passes this. The test is count >
// 10 before the reset, so after a first notice 11 calls are held back and the 12th sends again.
int key_blockacq_count = 10;
// Seconds an acquire record lives from its creation or last reset; once it is gone the next demand
// sends a notice at once.
int key_blockacq_lifetime = 20;
// Nonzero makes key_do_allocsa_policy and key_allocsa prefer dying SAs to mature ones; zero turns
// the order round and lets key_do_allocsa_policy kill the SAs a newer one replaces.
int key_preferred_oldsa = 1;
int ipsec_esp_auth;
// Floor in bits for the key sizes offered in an ACQUIRE proposal: an algorithm whose longest key
// is shorter is left out. It does not limit the keys key_mature accepts.
int ipsec_esp_keymin = 256;
int ipsec_ah_keymin = 128;
uint32_t keystat;

SYSCTL_NODE(_net, OID_AUTO, key, CTLFLAG_RW, nullptr, "Key Family");
SYSCTL_INT(_net_key, OID_AUTO, debug, CTLFLAG_RW, &key_debug_level, 0, "");
SYSCTL_INT(_net_key, OID_AUTO, spi_trycnt, CTLFLAG_RW, &key_spi_trycnt, 0, "");
SYSCTL_INT(_net_key, OID_AUTO, spi_minval, CTLFLAG_RW, &key_spi_minval, 0, "");
SYSCTL_INT(_net_key, OID_AUTO, spi_maxval, CTLFLAG_RW, &key_spi_maxval, 0, "");
SYSCTL_INT(_net_key, OID_AUTO, larval_lifetime, CTLFLAG_RW, &key_larval_lifetime, 0, "");
SYSCTL_INT(_net_key, OID_AUTO, blockacq_count, CTLFLAG_RW, &key_blockacq_count, 0, "");
SYSCTL_INT(_net_key, OID_AUTO, blockacq_lifetime, CTLFLAG_RW, &key_blockacq_lifetime, 0, "");
SYSCTL_INT(_net_key, OID_AUTO, esp_auth, CTLFLAG_RW, &ipsec_esp_auth, 0, "ESP auth");
SYSCTL_INT(_net_key, OID_AUTO, esp_keymin, CTLFLAG_RW, &ipsec_esp_keymin, 0, "");
SYSCTL_INT(_net_key, OID_AUTO, ah_keymin, CTLFLAG_RW, &ipsec_ah_keymin, 0, "");
SYSCTL_INT(_net_key, OID_AUTO, preferred_oldsa, CTLFLAG_RW, &key_preferred_oldsa, 0, "");

struct secpolicy *ip4_def_policy;
struct secpolicy *ip6_def_policy;

namespace {

TAILQ_HEAD(sptree_head, secpolicy);
LIST_HEAD(sahtree_head, secashead);
LIST_HEAD(regtree_head, secreg);
LIST_HEAD(acqtree_head, secacq);
LIST_HEAD(spacqtree_head, secspacq);
LIST_HEAD(spihash_head, secasvar);

inline constexpr int SPIHASHSIZE = 128;

// Policies by direction, in the order they were added, which is also the order of the lookup. The
// index is sp->dir, so that must stay below 3.
struct sptree_head sptree[3];
struct sahtree_head sahtree;
struct regtree_head regtree[SADB_SATYPE_MAX + 1];
struct acqtree_head acqtree;
struct spacqtree_head spacqtree;
// Second index over the SAs, by SPI; key_setspi puts them in and key_delsav takes them out.
struct spihash_head spihash[SPIHASHSIZE];
// Last ACQUIRE sequence number. It wraps from 0xffffffff to 1, as key_acquire2 and key_getspi take
// 0 to mean that no acquire is named.
uint32_t acq_seq;
// Last request id the kernel chose; it is raised before use, so the first one handed out is
// 0x4001.
uint32_t auto_reqid = 0x4000;
struct callout key_timer;
bool prng_warned;

const uint8_t saorder_state_alive[] = { SADB_SASTATE_MATURE, SADB_SASTATE_DYING, SADB_SASTATE_LARVAL };
const uint8_t saorder_state_any[] = { SADB_SASTATE_MATURE, SADB_SASTATE_DYING, SADB_SASTATE_LARVAL,
	SADB_SASTATE_DEAD };
// States searched for a usable SA, best first. Larval and dead are absent, so
// key_do_allocsa_policy and key_allocsa do not hand out such SAs.
const uint8_t saorder_state_valid_prefer_old[] = { SADB_SASTATE_DYING, SADB_SASTATE_MATURE };
const uint8_t saorder_state_valid_prefer_new[] = { SADB_SASTATE_MATURE, SADB_SASTATE_DYING };

// SA index comparison modes.
inline constexpr int CMP_HEAD = 1;
// Adds mode and request id to the test of addresses and name, with zero acting as a wildcard.
inline constexpr int CMP_MODE_REQID = 2;
// Byte-for-byte addresses, ports included, and no wildcards; acquire records are matched this way.
inline constexpr int CMP_EXACTLY = 4;


// A validated message: the header and each extension's place.
struct sadb_msghdr {
	struct sadb_msg *msg;
	struct sadb_ext *ext[SADB_EXT_MAX + 1];
	// Offsets from the start of the message, for m_copydata and m_copym. ext points into the same
	// buffer, so a handler may change a field through it before the reply is copied.
	int extoff[SADB_EXT_MAX + 1];
	int extlen[SADB_EXT_MAX + 1];
};

long key_now(void)
{
	return (long)time_second;
}

// Zero marks an SA type with no protocol, and every handler that calls this refuses it. UNSPEC
// maps to the wildcard protocol, which is not treated as an error.
uint16_t key_satype2proto(uint8_t satype)
{
	switch (satype) {
	case SADB_SATYPE_UNSPEC:
		return IPSEC_ULPROTO_ANY;
	case SADB_SATYPE_AH:
		return IPPROTO_AH;
	case SADB_SATYPE_ESP:
		return IPPROTO_ESP;
	case SADB_X_SATYPE_IPCOMP:
		return IPPROTO_IPCOMP;
	case SADB_X_SATYPE_TCPSIGNATURE:
		return IPPROTO_TCP;
	}
	return 0;
}

// Reverse of key_satype2proto for the four real protocols; zero for anything else, which key_get
// and key_dump report as EINVAL.
uint8_t key_proto2satype(uint16_t proto)
{
	switch (proto) {
	case IPPROTO_AH:
		return SADB_SATYPE_AH;
	case IPPROTO_ESP:
		return SADB_SATYPE_ESP;
	case IPPROTO_IPCOMP:
		return SADB_X_SATYPE_IPCOMP;
	case IPPROTO_TCP:
		return SADB_X_SATYPE_TCPSIGNATURE;
	}
	return 0;
}

// Rounds up to PF_KEY's 8-byte units: 28 bytes give (28 + 7) / 8 = 4.
uint32_t pfkey_units(size_t bytes)
{
	return (uint32_t)((bytes + PFKEY_UNIT - 1) / PFKEY_UNIT);
}

// Bytes a field takes once padded: a 28-byte IPv6 socket address takes 32, a 16-byte IPv4 one
// stays at 16.
size_t pfkey_align(size_t bytes)
{
	return pfkey_units(bytes) * PFKEY_UNIT;
}

// The address follows the fixed part of its extension. The extension must be present: callers test
// key_addrs_present or the two ext entries first.
const struct sockaddr *ext_sa(const struct sadb_msghdr *mhp, int type)
{
	return reinterpret_cast<const struct sockaddr *>(reinterpret_cast<const uint8_t *>(mhp->ext[type]) +
	    sizeof(struct sadb_address));
}

const struct sadb_address *ext_addr(const struct sadb_msghdr *mhp, int type)
{
	return reinterpret_cast<const struct sadb_address *>(mhp->ext[type]);
}

// Cuts an oversized address to the storage, so the sender's length cannot write past it. Bytes
// behind a shorter one keep their old value, so callers zero the index first.
void copy_sa(struct key_sockaddr_storage *to, const struct sockaddr *sa)
{
	size_t l = sa->sa_len;
	if (l > sizeof(*to))
		l = sizeof(*to);
	memcpy(to, sa, l);
}

const struct sockaddr *ss_sa(const struct key_sockaddr_storage *ss)
{
	return reinterpret_cast<const struct sockaddr *>(ss);
}

uint16_t sa_port(const struct sockaddr *sa)
{
	if (sa->sa_family == AF_INET)
		return reinterpret_cast<const struct sockaddr_in *>(sa)->sin_port;
	if (sa->sa_family == AF_INET6)
		return reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_port;
	return 0;
}

void sa_clear_port(struct sockaddr *sa)
{
	if (sa->sa_family == AF_INET)
		reinterpret_cast<struct sockaddr_in *>(sa)->sin_port = 0;
	else if (sa->sa_family == AF_INET6)
		reinterpret_cast<struct sockaddr_in6 *>(sa)->sin6_port = 0;
}

// ---- Reply building: mbuf chains ----

// A chain of len zeroed bytes; a cluster wherever a plain mbuf is too small.
struct mbuf *key_alloc_mbuf(int len)
{
	struct mbuf *top = nullptr, *last = nullptr;
	while (len > 0) {
		struct mbuf *n = m_get(M_NOWAIT, MT_DATA);
		if (n == nullptr) {
			m_freem(top);
			return nullptr;
		}
		int room = MLEN;
		// Lengths above MLEN get a cluster, so a single buffer holds up to MCLBYTES before the
		// loop chains a second mbuf.
		if (len > MLEN) {
			m_clget(n, M_NOWAIT);
			if ((n->m_flags & M_EXT) == 0) {
				m_free(n);
				m_freem(top);
				return nullptr;
			}
			room = MCLBYTES;
		}
		n->m_len = len < room ? len : room;
		memset(mtod(n, void *), 0, (size_t)n->m_len);
		if (top == nullptr)
			top = n;
		else
			last->m_next = n;
		last = n;
		len -= n->m_len;
	}
	return top;
}

// One buffer of len zeroed bytes, or null (a chain is refused).
struct mbuf *key_alloc_one(int len)
{
	struct mbuf *m = key_alloc_mbuf(len);
	// Builders write through one pointer, so a length over MCLBYTES, which needs a second mbuf,
	// fails here instead of running past the first. A length of zero gives null too.
	if (m != nullptr && m->m_next != nullptr) {
		m_freem(m);
		return nullptr;
	}
	return m;
}

// An extension built in place: len bytes of p, padded to whole units.
struct mbuf *key_ext_mbuf(const void *p, size_t len)
{
	struct mbuf *m = key_alloc_one((int)pfkey_align(len));
	if (m != nullptr)
		memcpy(mtod(m, void *), p, len);
	return m;
}

// The last step of every message: the header contiguous, the packet length
// summed over the chain and written into the header in units.
struct mbuf *key_fill_msglen(struct mbuf *m)
{
	// m_pullup frees the chain when it fails, so null here leaves nothing for the caller to
	// release.
	if (m->m_len < (int)sizeof(struct sadb_msg) && (m = m_pullup(m, (int)sizeof(struct sadb_msg))) == nullptr)
		return nullptr;
	int len = m_length(m, nullptr);
	m->m_pkthdr.len = len;
	mtod(m, struct sadb_msg *)->sadb_msg_len = (uint16_t)pfkey_units((size_t)len);
	return m;
}

// A message under construction; one missing part fails the whole of it.
struct key_chain {
	struct mbuf *top = nullptr;
	// Sticky: later parts are freed on arrival, and kc_done then frees what was gathered and
	// returns null, so builders need not test each part.
	bool fail = false;
};

// Takes ownership of n. A null part stands for a failed allocation and spoils the message, so an
// optional part that may be missing has to be tested before the call.
void kc_add(struct key_chain *c, struct mbuf *n)
{
	if (n == nullptr) {
		c->fail = true;
		return;
	}
	if (c->fail) {
		m_freem(n);
		return;
	}
	// The first part must carry the packet header, as kc_done hands the chain to key_fill_msglen.
	if (c->top == nullptr) {
		c->top = n;
		return;
	}
	// A later part's empty packet header (a gather without the request's
	// header) is not carried inside the chain.
	if ((n->m_flags & M_PKTHDR) && n->m_len == 0 && (n = m_free(n)) == nullptr)
		return;
	m_cat(c->top, n);
}

// Ends a chain. The length is worked out here, which is why key_setsadbmsg may be given 0 for it.
struct mbuf *kc_done(struct key_chain *c)
{
	struct mbuf *m = c->top;
	c->top = nullptr;
	if (c->fail || m == nullptr) {
		m_freem(m);
		return nullptr;
	}
	return key_fill_msglen(m);
}

// Starts a message: the packet-header mbuf that kc_add needs as its first part. Several callers
// report a record's reference count in reserved.
struct mbuf *key_setsadbmsg(uint8_t type, uint16_t tlen, uint8_t satype, uint32_t seq, uint32_t pid,
    uint16_t reserved)
{
	struct mbuf *m = m_gethdr(M_NOWAIT, MT_DATA);
	if (m == nullptr)
		return nullptr;
	struct sadb_msg h;
	memset(&h, 0, sizeof(h));
	h.sadb_msg_version = PF_KEY_V2;
	h.sadb_msg_type = type;
	h.sadb_msg_satype = satype;
	h.sadb_msg_len = (uint16_t)pfkey_units(tlen);
	h.sadb_msg_reserved = reserved;
	h.sadb_msg_seq = seq;
	h.sadb_msg_pid = pid;
	h.keytype = KEY_CLASS_PFKEY;
	memcpy(mtod(m, void *), &h, sizeof(h));
	m->m_len = (int)sizeof(h);
	m->m_pkthdr.len = (int)sizeof(h);
	return m;
}

struct mbuf *key_setsadbsa(const struct secasvar *sav)
{
	struct sadb_sa p;
	memset(&p, 0, sizeof(p));
	p.sadb_sa_len = (uint16_t)pfkey_units(sizeof(p));
	p.sadb_sa_exttype = SADB_EXT_SA;
	p.sadb_sa_spi = sav->spi;
	p.sadb_sa_replay = (uint8_t)(sav->replay != nullptr ? sav->replay->wsize : 0);
	p.sadb_sa_state = sav->state;
	p.sadb_sa_auth = sav->alg_auth;
	p.sadb_sa_encrypt = sav->alg_enc;
	p.sadb_sa_flags = sav->flags;
	strlcpy(p.sadb_sa_name, sav->sa_name, sizeof(p.sadb_sa_name));
	return key_ext_mbuf(&p, sizeof(p));
}

// A prefixlen of 0xff means a full host address: 32 for IPv4, 128 for IPv6. Policies pass their
// real prefix instead.
struct mbuf *key_setsadbaddr(uint16_t exttype, const struct sockaddr *sa, uint8_t prefixlen, uint16_t ul_proto)
{
	// The length counts the padded address but the copy below takes sa_len bytes; the pad stays
	// zero.
	size_t len = sizeof(struct sadb_address) + pfkey_align(sa->sa_len);
	struct mbuf *m = key_alloc_one((int)len);
	if (m == nullptr)
		return nullptr;
	if (prefixlen == 0xff) {
		if (sa->sa_family == AF_INET)
			prefixlen = 32;
		else if (sa->sa_family == AF_INET6)
			prefixlen = 128;
	}
	struct sadb_address p;
	memset(&p, 0, sizeof(p));
	p.sadb_address_len = (uint16_t)pfkey_units(len);
	p.sadb_address_exttype = exttype;
	p.sadb_address_proto = (uint8_t)ul_proto;
	p.sadb_address_prefixlen = prefixlen;
	memcpy(mtod(m, void *), &p, sizeof(p));
	memcpy(mtod(m, uint8_t *) + sizeof(p), sa, sa->sa_len);
	return m;
}

struct mbuf *key_setsadbxsa2(uint8_t mode, uint32_t seq, uint32_t reqid)
{
	struct sadb_x_sa2 p;
	memset(&p, 0, sizeof(p));
	p.sadb_x_sa2_len = (uint16_t)pfkey_units(sizeof(p));
	p.sadb_x_sa2_exttype = SADB_X_EXT_SA2;
	p.sadb_x_sa2_mode = mode;
	p.sadb_x_sa2_sequence = seq;
	p.sadb_x_sa2_reqid = reqid;
	return key_ext_mbuf(&p, sizeof(p));
}

struct mbuf *key_setsadbxpolicy(uint16_t type, uint8_t dir, uint32_t id)
{
	struct sadb_x_policy p;
	memset(&p, 0, sizeof(p));
	p.sadb_x_policy_len = (uint16_t)pfkey_units(sizeof(p));
	p.sadb_x_policy_exttype = SADB_X_EXT_POLICY;
	p.sadb_x_policy_type = type;
	p.sadb_x_policy_dir = dir;
	p.sadb_x_policy_id = id;
	return key_ext_mbuf(&p, sizeof(p));
}

struct mbuf *key_setsadblifetime(uint16_t type, uint32_t alloc, uint64_t bytes, uint64_t addtime, uint64_t usetime)
{
	struct sadb_lifetime p;
	memset(&p, 0, sizeof(p));
	p.sadb_lifetime_len = (uint16_t)pfkey_units(sizeof(p));
	p.sadb_lifetime_exttype = type;
	p.sadb_lifetime_allocations = alloc;
	p.sadb_lifetime_bytes = bytes;
	p.sadb_lifetime_addtime = addtime;
	p.sadb_lifetime_usetime = usetime;
	return key_ext_mbuf(&p, sizeof(p));
}

// Bytes one request takes in a policy extension. key_sp2msg uses it both to size the buffer and to
// step through it, so a change here must match the two address copies there.
size_t key_isr_len(const struct ipsecrequest *r)
{
	return sizeof(struct sadb_x_ipsecrequest) + pfkey_align(r->saidx.src.ss_len) + pfkey_align(r->saidx.dst.ss_len);
}

// The policy extension of a policy, with its requests.
struct mbuf *key_sp2msg(const struct secpolicy *sp)
{
	size_t tlen = sizeof(struct sadb_x_policy);
	if (sp->policy == IPSEC_POLICY_IPSEC)
		for (const struct ipsecrequest *r = sp->req; r != nullptr; r = r->next)
			tlen += key_isr_len(r);
	struct mbuf *m = key_alloc_one((int)tlen);
	if (m == nullptr)
		return nullptr;
	uint8_t *p = mtod(m, uint8_t *);
	struct sadb_x_policy xpl;
	memset(&xpl, 0, sizeof(xpl));
	xpl.sadb_x_policy_len = (uint16_t)pfkey_units(tlen);
	xpl.sadb_x_policy_exttype = SADB_X_EXT_POLICY;
	xpl.sadb_x_policy_type = (uint16_t)sp->policy;
	xpl.sadb_x_policy_dir = sp->dir;
	xpl.sadb_x_policy_id = sp->id;
	memcpy(p, &xpl, sizeof(xpl));
	if (sp->policy != IPSEC_POLICY_IPSEC)
		return m;
	uint8_t *q = p + sizeof(xpl);
	for (const struct ipsecrequest *r = sp->req; r != nullptr; r = r->next) {
		size_t l = key_isr_len(r);
		struct sadb_x_ipsecrequest x;
		memset(&x, 0, sizeof(x));
		// In bytes, unlike the extension's own length in 8-byte units; key_msg2sp reads it the
		// same way.
		x.sadb_x_ipsecrequest_len = (uint16_t)l;
		x.sadb_x_ipsecrequest_proto = r->saidx.proto;
		x.sadb_x_ipsecrequest_mode = r->saidx.mode;
		x.sadb_x_ipsecrequest_level = (uint8_t)r->level;
		x.sadb_x_ipsecrequest_reqid = (uint16_t)r->saidx.reqid;
		memcpy(q, &x, sizeof(x));
		uint8_t *a = q + sizeof(x);
		memcpy(a, &r->saidx.src, r->saidx.src.ss_len);
		memcpy(a + pfkey_align(r->saidx.src.ss_len), &r->saidx.dst, r->saidx.dst.ss_len);
		q += l;
	}
	return m;
}

// The listed parts of a request in list order (0: its header, always a
// fresh copy); the first ndeep parts are copied, the others share the
// request's storage. Absent extensions are skipped; a type past the last
// fails the whole gather.
struct mbuf *key_gather_mbuf(struct mbuf *m, const struct sadb_msghdr *mhp, int ndeep, int nitem, const int *items)
{
	struct key_chain c;
	for (int i = 0; i < nitem && !c.fail; i++) {
		int type = items[i];
		// The items come from fixed lists in the handlers, so a type out of range is a programming
		// error; it would index past mhp->ext.
		if (type < 0 || type > SADB_EXT_MAX) {
			c.fail = true;
			break;
		}
		if (type != SADB_EXT_RESERVED && mhp->ext[type] == nullptr)
			continue;
		int off = type == SADB_EXT_RESERVED ? 0 : mhp->extoff[type];
		int len = type == SADB_EXT_RESERVED ? (int)sizeof(struct sadb_msg) : mhp->extlen[type];
		struct mbuf *n;
		if (type == SADB_EXT_RESERVED) {
			n = m_gethdr(M_NOWAIT, MT_DATA);
			if (n != nullptr) {
				m_copydata(m, 0, len, mtod(n, void *));
				n->m_len = len;
			}
		} else if (i < ndeep) {
			n = key_alloc_one(len);
			if (n != nullptr)
				m_copydata(m, off, len, mtod(n, void *));
		} else {
			// m_copym shares clusters with the request, which is why a part that will be changed
			// afterwards has to be among the first ndeep.
			n = m_copym(m, off, len, M_NOWAIT);
		}
		kc_add(&c, n);
	}
	if (c.fail || c.top == nullptr) {
		m_freem(c.top);
		return nullptr;
	}
	if ((c.top->m_flags & M_PKTHDR) == 0) {
		// A gather without the header still carries its length.
		struct mbuf *h = m_gethdr(M_NOWAIT, MT_DATA);
		if (h == nullptr) {
			m_freem(c.top);
			return nullptr;
		}
		h->m_len = 0;
		h->m_next = c.top;
		c.top = h;
	}
	c.top->m_pkthdr.len = m_length(c.top, nullptr);
	return c.top;
}

// A gathered reply with errno cleared and its length written.
struct mbuf *key_gather_reply(struct mbuf *m, const struct sadb_msghdr *mhp, int ndeep, const int *items,
    int nitem)
{
	struct mbuf *n = key_gather_mbuf(m, mhp, ndeep, nitem, items);
	if (n == nullptr)
		return nullptr;
	// The header was copied from the request, so whatever errno the sender left in it is cleared
	// once the length is set.
	if ((n = key_fill_msglen(n)) != nullptr)
		mtod(n, struct sadb_msg *)->sadb_msg_errno = 0;
	return n;
}

// Answers a request with a built reply, or with ENOBUFS when it could not
// be built.
int key_reply(struct socket *so, struct mbuf *m, struct mbuf *n, int target)
{
	// Either way the request m is used up: freed when there is a reply, or sent back as the error.
	if (n == nullptr)
		return key_senderror(so, m, ENOBUFS);
	m_freem(m);
	return key_sendup_mbuf(so, n, target);
}

// Sends a built notice; ENOBUFS when it could not be built.
int key_send(struct mbuf *n, int target)
{
	if (n == nullptr)
		return ENOBUFS;
	return key_sendup_mbuf(nullptr, n, target);
}

// ---- Socket addresses and selectors ----

int key_sockaddrcmp(const struct sockaddr *a, const struct sockaddr *b, int port)
{
	// Zero means equal here, as with memcmp, unlike key_bbcmp and the index comparisons, which
	// return 1 for a match.
	if (a->sa_family != b->sa_family || a->sa_len != b->sa_len)
		return 1;
	if (a->sa_family == AF_INET) {
		const struct sockaddr_in *x = reinterpret_cast<const struct sockaddr_in *>(a);
		const struct sockaddr_in *y = reinterpret_cast<const struct sockaddr_in *>(b);
		if (a->sa_len != sizeof(*x) || memcmp(&x->sin_addr, &y->sin_addr, sizeof(x->sin_addr)) != 0)
			return 1;
		if (port && x->sin_port != y->sin_port)
			return 1;
		return 0;
	}
	if (a->sa_family == AF_INET6) {
		const struct sockaddr_in6 *x = reinterpret_cast<const struct sockaddr_in6 *>(a);
		const struct sockaddr_in6 *y = reinterpret_cast<const struct sockaddr_in6 *>(b);
		// The scope id counts as part of an IPv6 address: the same link-local address on two
		// interfaces is two addresses.
		if (a->sa_len != sizeof(*x) || x->sin6_scope_id != y->sin6_scope_id ||
		    memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(x->sin6_addr)) != 0)
			return 1;
		if (port && x->sin6_port != y->sin6_port)
			return 1;
		return 0;
	}
	return memcmp(a, b, a->sa_len) != 0;
}

// Compares the first bits of two addresses and returns 1 for a match. With 20 bits two whole bytes
// are compared, then 4 bits under the mask 0xff << 4 = 0xf0; 0 bits match any pair.
int key_bbcmp(const uint8_t *p1, const uint8_t *p2, unsigned bits)
{
	if (p1 == nullptr || p2 == nullptr)
		return p1 == nullptr && p2 == nullptr;
	while (bits >= 8) {
		if (*p1++ != *p2++)
			return 0;
		bits -= 8;
	}
	if (bits > 0) {
		uint8_t mask = (uint8_t)(0xff << (8 - bits));
		if ((*p1 & mask) != (*p2 & mask))
			return 0;
	}
	return 1;
}

// Equality of two selectors, ports and prefix lengths included. It finds a stored policy or
// acquire record, while key_cmpspidx_withmask matches traffic.
int key_cmpspidx_exactly(const struct secpolicyindex *a, const struct secpolicyindex *b)
{
	if (a == nullptr && b == nullptr)
		return 1;
	if (a == nullptr || b == nullptr)
		return 0;
	if (a->prefs != b->prefs || a->prefd != b->prefd || a->ul_proto != b->ul_proto)
		return 0;
	return key_sockaddrcmp(ss_sa(&a->src), ss_sa(&b->src), 1) == 0 &&
	    key_sockaddrcmp(ss_sa(&a->dst), ss_sa(&b->dst), 1) == 0;
}

// One end of a policy p against a packet's k: port 0 in the policy matches every port, and the
// prefix is capped to the address length so key_bbcmp cannot read past it.
bool spidx_side_matches(const struct key_sockaddr_storage *p, const struct key_sockaddr_storage *k, unsigned bits)
{
	if (p->ss_family == AF_INET) {
		const struct sockaddr_in *x = reinterpret_cast<const struct sockaddr_in *>(p);
		const struct sockaddr_in *y = reinterpret_cast<const struct sockaddr_in *>(k);
		if (x->sin_port != 0 && x->sin_port != y->sin_port)
			return false;
		return key_bbcmp(reinterpret_cast<const uint8_t *>(&x->sin_addr),
		    reinterpret_cast<const uint8_t *>(&y->sin_addr), bits > 32 ? 32 : bits);
	}
	if (p->ss_family == AF_INET6) {
		const struct sockaddr_in6 *x = reinterpret_cast<const struct sockaddr_in6 *>(p);
		const struct sockaddr_in6 *y = reinterpret_cast<const struct sockaddr_in6 *>(k);
		if (x->sin6_port != 0 && x->sin6_port != y->sin6_port)
			return false;
		// A scope id of zero on either side matches any scope.
		if (x->sin6_scope_id != 0 && y->sin6_scope_id != 0 && x->sin6_scope_id != y->sin6_scope_id)
			return false;
		return key_bbcmp(reinterpret_cast<const uint8_t *>(&x->sin6_addr),
		    reinterpret_cast<const uint8_t *>(&y->sin6_addr), bits > 128 ? 128 : bits);
	}
	return memcmp(p, k, p->ss_len) == 0;
}

// Not symmetric: p is the policy, whose wildcards count, and k the traffic. Swapping them would
// let a packet's zero port match any policy port.
int key_cmpspidx_withmask(const struct secpolicyindex *p, const struct secpolicyindex *k)
{
	if (p == nullptr && k == nullptr)
		return 1;
	if (p == nullptr || k == nullptr)
		return 0;
	if (p->src.ss_family != k->src.ss_family || p->dst.ss_family != k->dst.ss_family ||
	    p->src.ss_len != k->src.ss_len || p->dst.ss_len != k->dst.ss_len)
		return 0;
	if (p->ul_proto != IPSEC_ULPROTO_ANY && p->ul_proto != k->ul_proto)
		return 0;
	return spidx_side_matches(&p->src, &k->src, p->prefs) && spidx_side_matches(&p->dst, &k->dst, p->prefd);
}

// ---- Policies ----

void key_freereqs(struct secpolicy *sp)
{
	struct ipsecrequest *r = sp->req;
	while (r != nullptr) {
		struct ipsecrequest *next = r->next;
		// A request holds a reference to the SA key_checkrequest last chose for it, so dropping
		// the request drops that too.
		if (r->sav != nullptr) {
			if ((key_debug_level & 0x41) == 0x41)
				printf("DP delsp calls free SA:%p\n", r->sav);
			key_freesav(r->sav);
		}
		free(r, M_SECA);
		r = next;
	}
	sp->req = nullptr;
}

// Makes a policy visible to lookups. It takes over the reference key_newsp gave, which
// key_sp_unlink later drops.
void key_sp_link(struct secpolicy *sp)
{
	sp->state = IPSEC_SPSTATE_ALIVE;
	// The tail keeps the order of addition, and key_allocsp takes the first match, so an earlier
	// policy wins over a later one that also fits.
	TAILQ_INSERT_TAIL(&sptree[sp->dir], sp, chain);
	sp->linked = 1;
}

void ipsec_invalpcbcacheall(void)
{
	// Sockets cache no policies in this kernel: nothing to discard.
}

// ---- SAs ----

unsigned spi_chain(uint32_t spi)
{
	// Folds the upper half into the lower and keeps 7 bits; the mask needs a table size that is a
	// power of two. For example 0x00010002 gives 0x00010003 & 127 = 3. Callers have to agree on
	// the byte order, which is network order here.
	return (spi ^ (spi >> 16)) & (SPIHASHSIZE - 1);
}

// Matches two SA indexes and returns 1 for a match. Protocol and name must agree in all modes; the
// modes differ in how they treat mode, request id and ports.
int key_cmpsaidx(const struct secasindex *a, const struct secasindex *b, int mode)
{
	if (a == nullptr && b == nullptr)
		return 1;
	if (a == nullptr || b == nullptr || a->proto != b->proto)
		return 0;
	if (mode == CMP_EXACTLY) {
		if (a->mode != b->mode || a->reqid != b->reqid)
			return 0;
		if (memcmp(&a->src, &b->src, a->src.ss_len) != 0 || memcmp(&a->dst, &b->dst, a->dst.ss_len) != 0)
			return 0;
	} else {
		if (mode == CMP_MODE_REQID) {
			// The wildcards sit on opposite sides: a request id of 0 in the sought index b fits
			// any head, and a mode of 0 in the stored head a fits any request.
			if (b->reqid != 0 && a->reqid != b->reqid)
				return 0;
			if (a->mode != 0 && a->mode != b->mode)
				return 0;
		}
		if (key_sockaddrcmp(ss_sa(&a->src), ss_sa(&b->src), 0) != 0 ||
		    key_sockaddrcmp(ss_sa(&a->dst), ss_sa(&b->dst), 0) != 0)
			return 0;
	}
	return strncmp(a->sa_name, b->sa_name, SADB_SA_NAMELEN) == 0;
}

// First head that is not dead and fits with the wildcards of CMP_MODE_REQID. New heads go in
// front, so the newest of several fitting ones is returned.
struct secashead *key_getsah(const struct secasindex *saidx)
{
	struct secashead *sah;
	LIST_FOREACH(sah, &sahtree, chain) {
		if (sah->state == SADB_SASTATE_DEAD)
			continue;
		if (key_cmpsaidx(&sah->saidx, saidx, CMP_MODE_REQID))
			return sah;
	}
	return nullptr;
}

struct secashead *key_newsah(const struct secasindex *saidx)
{
	struct secashead *sah = keydb_newsecashead();
	if (sah == nullptr)
		return nullptr;
	sah->saidx = *saidx;
	sah->state = SADB_SASTATE_MATURE;
	LIST_INSERT_HEAD(&sahtree, sah, chain);
	return sah;
}

// Moves an SA between its head's state lists. The list it sits in and sav->state must agree, as
// the timer and the lookups walk the lists by state. An SA already in the state stays where it is.
void key_sa_chgstate(struct secasvar *sav, uint8_t state)
{
	if (sav->state == state)
		return;
	// A null le_prev marks an entry that is on no list yet, and LIST_REMOVE would write through
	// it.
	if (sav->chain.le_prev != nullptr)
		LIST_REMOVE(sav, chain);
	sav->state = state;
	LIST_INSERT_HEAD(&sav->sah->savtree[state], sav, chain);
}

// spi is in network order here and in the hash lookups. A renumbered SA is taken off its old chain
// first, so it sits on one chain at a time.
void key_setspi(struct secasvar *sav, uint32_t spi)
{
	sav->spi = spi;
	if (sav->spihash.le_prev != nullptr)
		LIST_REMOVE(sav, spihash);
	LIST_INSERT_HEAD(&spihash[spi_chain(spi)], sav, spihash);
}

// Key bytes, IV and schedule cleared before they go.
void key_release_material(struct secasvar *sav)
{
	// Pointers are cleared after their free, so a second call does nothing: key_setsaval calls
	// this at its start and again on failure, and key_delsav may follow.
	if (sav->key_auth != nullptr) {
		explicit_bzero(sav->key_auth, (size_t)sav->key_auth->sadb_key_len * PFKEY_UNIT);
		free(sav->key_auth, M_SECA);
		sav->key_auth = nullptr;
	}
	if (sav->key_enc != nullptr) {
		explicit_bzero(sav->key_enc, (size_t)sav->key_enc->sadb_key_len * PFKEY_UNIT);
		free(sav->key_enc, M_SECA);
		sav->key_enc = nullptr;
	}
	if (sav->sched != nullptr) {
		explicit_bzero(sav->sched, sav->schedlen);
		free(sav->sched, M_SECA);
		sav->sched = nullptr;
		sav->schedlen = 0;
	}
	if (sav->replay != nullptr) {
		keydb_delsecreplay(sav->replay);
		sav->replay = nullptr;
	}
	struct sadb_lifetime **lts[] = { &sav->lifetime_current, &sav->lifetime_hard, &sav->lifetime_soft };
	for (struct sadb_lifetime **lt : lts) {
		if (*lt != nullptr)
			free(*lt, M_SECA);
		*lt = nullptr;
	}
	if (sav->iv != nullptr) {
		explicit_bzero(sav->iv, sav->ivlen);
		free(sav->iv, M_SECA);
		sav->iv = nullptr;
	}
	sav->ivlen = 0;
}

// Last step of an SA's life, reached from key_freesav at zero references and from the timer for a
// dead head. It leaves both the state list and the SPI hash before the memory goes.
void key_delsav(struct secasvar *sav)
{
	// The chain's reference goes with the SA, however it goes (expiry,
	// delete, flush, a failed update).
	if (sav->kchain != nullptr) {
		keychain_deref(sav->kchain);
		sav->kchain = nullptr;
	}
	if (sav->chain.le_prev != nullptr)
		LIST_REMOVE(sav, chain);
	if (sav->spihash.le_prev != nullptr)
		LIST_REMOVE(sav, spihash);
	key_release_material(sav);
	keydb_delsecasvar(sav);
}

void *key_newbuf(const void *src, size_t len)
{
	void *p = malloc(len, M_SECA, M_NOWAIT);
	if (p == nullptr) {
		ipsec_log(LOG_DEBUG, "key_newbuf: No more memory.\n");
		return nullptr;
	}
	memcpy(p, src, len);
	return p;
}

// A key extension's bits must fit in the bytes it carries: the engine
// checks lengths and clears keys by the bits.
bool key_ext_fits(const struct sadb_key *k, int extlen)
{
	// Rounds bits up to bytes: a 24-byte extension has 24 - 8 = 16 bytes of key, so 128 bits fit,
	// while 129 need 17 and do not. extlen must be at least the header's size, else the
	// subtraction wraps; callers test that first.
	return (size_t)(k->sadb_key_bits + 7) / 8 <= (size_t)extlen - sizeof(*k);
}

// Fills an SA from a message, for ADD and UPDATE. All old material goes first, so after an error
// the SA has none left and the caller has to dispose of it.
int key_setsaval(struct secasvar *sav, const struct sadb_msghdr *mhp)
{
	int error = 0;
	uint8_t satype = mhp->msg->sadb_msg_satype;
	key_release_material(sav);

	if (const struct sadb_sa *sa0 = reinterpret_cast<const struct sadb_sa *>(mhp->ext[SADB_EXT_SA])) {
		if (mhp->extlen[SADB_EXT_SA] < (int)sizeof(*sa0)) {
			error = EINVAL;
			goto fail;
		}
		sav->alg_auth = sa0->sadb_sa_auth;
		sav->alg_enc = sa0->sadb_sa_encrypt;
		sav->flags = sa0->sadb_sa_flags;
		strlcpy(sav->sa_name, sa0->sadb_sa_name, sizeof(sav->sa_name));
		// SAs with the old flag get no replay state, so code that reads sav->replay has to test it
		// for null.
		if ((sav->flags & SADB_X_EXT_OLD) == 0) {
			sav->replay = keydb_newsecreplay(sa0->sadb_sa_replay);
			if (sav->replay == nullptr) {
				ipsec_log(LOG_DEBUG, "key_setsaval: No more memory.\n");
				error = ENOBUFS;
				goto fail;
			}
		}
	}
	if (const struct sadb_key *k = reinterpret_cast<const struct sadb_key *>(mhp->ext[SADB_EXT_KEY_AUTH])) {
		int len = mhp->extlen[SADB_EXT_KEY_AUTH];
		bool ok = len >= (int)sizeof(*k) && key_ext_fits(k, len);
		if (satype != SADB_SATYPE_AH && satype != SADB_SATYPE_ESP && satype != SADB_X_SATYPE_TCPSIGNATURE)
			ok = false;
		// An authentication key extension without key bytes is allowed with the null algorithm
		// alone.
		if (len == (int)sizeof(*k) && sav->alg_auth != SADB_X_AALG_NULL)
			ok = false;
		if (!ok) {
			ipsec_log(LOG_DEBUG, "key_setsaval: invalid key_auth values.\n");
			error = EINVAL;
			goto fail;
		}
		sav->key_auth = static_cast<struct sadb_key *>(key_newbuf(k, (size_t)len));
		if (sav->key_auth == nullptr) {
			error = ENOBUFS;
			goto fail;
		}
	}
	if (const struct sadb_key *k = reinterpret_cast<const struct sadb_key *>(mhp->ext[SADB_EXT_KEY_ENCRYPT])) {
		int len = mhp->extlen[SADB_EXT_KEY_ENCRYPT];
		bool ok = len >= (int)sizeof(*k) && key_ext_fits(k, len);
		bool keep = true;
		if (satype == SADB_SATYPE_ESP) {
			if (len == (int)sizeof(*k) && sav->alg_enc != SADB_EALG_NULL)
				ok = false;
		} else if (satype == SADB_X_SATYPE_IPCOMP) {
			// IPComp has no cipher key: an empty extension is accepted and then not stored.
			if (len != (int)sizeof(*k))
				ok = false;
			keep = false;
		} else {
			ok = false;
		}
		if (!ok) {
			ipsec_log(LOG_DEBUG, "key_setsatval: invalid key_enc value.\n");
			error = EINVAL;
			goto fail;
		}
		if (keep) {
			sav->key_enc = static_cast<struct sadb_key *>(key_newbuf(k, (size_t)len));
			if (sav->key_enc == nullptr) {
				error = ENOBUFS;
				goto fail;
			}
		}
	}
	sav->ivlen = 0;
	switch (satype) {
	case SADB_SATYPE_ESP:
		if (const struct esp_algorithm *row = esp_algorithm_lookup(sav->alg_enc))
			if (row->ivlen != nullptr) {
				// The row is asked without an SA, so the length depends on the algorithm here; a
				// zero or negative answer means no IV.
				int l = row->ivlen(row, nullptr);
				sav->ivlen = l > 0 ? (uint32_t)l : 0;
			}
		if (sav->ivlen != 0) {
			sav->iv = (uint8_t *)malloc(sav->ivlen, M_SECA, M_NOWAIT);
			if (sav->iv == nullptr) {
				ipsec_log(LOG_DEBUG, "key_setsaval: No more memory.\n");
				error = ENOBUFS;
				goto fail;
			}
			// The first IV is random; key_sa_stir_iv redraws it later.
			key_randomfill(sav->iv, sav->ivlen);
		}
		break;
	case SADB_SATYPE_AH:
	case SADB_X_SATYPE_IPCOMP:
	case SADB_X_SATYPE_TCPSIGNATURE:
		break;
	default:
		ipsec_log(LOG_DEBUG, "key_setsaval: invalid SA type.\n");
		error = EINVAL;
		goto fail;
	}
	sav->created = key_now();
	sav->lifetime_current = (struct sadb_lifetime *)malloc(sizeof(struct sadb_lifetime), M_SECA, M_NOWAIT | M_ZERO);
	if (sav->lifetime_current == nullptr) {
		ipsec_log(LOG_DEBUG, "key_setsaval: No more memory.\n");
		error = ENOBUFS;
		goto fail;
	}
	sav->lifetime_current->sadb_lifetime_len = (uint16_t)pfkey_units(sizeof(struct sadb_lifetime));
	sav->lifetime_current->sadb_lifetime_exttype = SADB_EXT_LIFETIME_CURRENT;
	// created is what the timer ages, while this add time ranks SAs in key_do_allocsa_policy. Both
	// are in seconds of time_second.
	sav->lifetime_current->sadb_lifetime_addtime = (uint64_t)key_now();
	static const int lifetimes[] = { SADB_EXT_LIFETIME_HARD, SADB_EXT_LIFETIME_SOFT };
	for (int type : lifetimes) {
		const struct sadb_lifetime *lt = reinterpret_cast<const struct sadb_lifetime *>(mhp->ext[type]);
		if (lt == nullptr)
			continue;
		// A byte limit in either lifetime is refused, so the stored limits are limits of time.
		if (mhp->extlen[type] < (int)sizeof(*lt) || lt->sadb_lifetime_bytes != 0) {
			error = EINVAL;
			goto fail;
		}
		struct sadb_lifetime *copy = static_cast<struct sadb_lifetime *>(key_newbuf(lt, sizeof(*lt)));
		if (copy == nullptr) {
			error = ENOBUFS;
			goto fail;
		}
		if (type == SADB_EXT_LIFETIME_HARD)
			sav->lifetime_hard = copy;
		else
			sav->lifetime_soft = copy;
	}
	return 0;
fail:
	key_release_material(sav);
	return error;
}

// Makes a larval SA under sah with one reference, the one its list holds. For GETSPI it has
// neither keys nor SPI yet, and key_getspi sets the SPI next. For ADD key_setsaval fills it, and
// key_mature must follow before it can be used.
struct secasvar *key_newsav(const struct sadb_msghdr *mhp, struct secashead *sah, int *errp)
{
	uint8_t type = mhp->msg->sadb_msg_type;
	if (type != SADB_GETSPI && type != SADB_ADD) {
		*errp = EINVAL;
		return nullptr;
	}
	if (type == SADB_ADD && mhp->ext[SADB_EXT_SA] == nullptr) {
		ipsec_log(LOG_DEBUG, "key_newsa: invalid message is passed.\n");
		*errp = EINVAL;
		return nullptr;
	}
	struct secasvar *sav = keydb_newsecasvar();
	if (sav == nullptr) {
		ipsec_log(LOG_DEBUG, "key_newsa: No more memory.\n");
		*errp = ENOBUFS;
		return nullptr;
	}
	sav->seq = mhp->msg->sadb_msg_seq;
	sav->sah = sah;
	if (type == SADB_ADD) {
		const struct sadb_sa *sa0 = reinterpret_cast<const struct sadb_sa *>(mhp->ext[SADB_EXT_SA]);
		int error = key_setsaval(sav, mhp);
		if (error != 0) {
			// key_setsaval has released the material and the SA is on no list yet, so the record
			// alone is freed.
			keydb_delsecasvar(sav);
			*errp = error;
			return nullptr;
		}
		key_setspi(sav, sa0->sadb_sa_spi);
	}
	sav->created = key_now();
	sav->pid = mhp->msg->sadb_msg_pid;
	sav->refcnt = 1;
	sav->state = SADB_SASTATE_LARVAL;
	sav->key_kind = (uint8_t)mhp->msg->key_kind;
	// Tail of the larval list.
	struct secasvar *last = LIST_FIRST(&sah->savtree[SADB_SASTATE_LARVAL]);
	if (last == nullptr) {
		LIST_INSERT_HEAD(&sah->savtree[SADB_SASTATE_LARVAL], sav, chain);
	} else {
		while (LIST_NEXT(last, chain) != nullptr)
			last = LIST_NEXT(last, chain);
		LIST_INSERT_AFTER(last, sav, chain);
	}
	*errp = 0;
	return sav;
}

// Checks algorithms and key lengths for the SA's protocol and, if all fits, moves it to the mature
// list. On an error the state is unchanged and the caller drops the SA.
int key_mature(struct secasvar *sav)
{
	uint16_t proto = sav->sah->saidx.proto;
	bool check_auth = false, check_enc = false;
	// SPIs up to 255 are reserved for ESP and AH. The stored value is in network order and has to
	// be swapped before the comparison.
	if ((proto == IPPROTO_ESP || proto == IPPROTO_AH) && be32toh_k(sav->spi) <= 255) {
		ipsec_log(LOG_DEBUG, "key_mature: illegal range of SPI %u.\n", be32toh_k(sav->spi));
		return EINVAL;
	}
	switch (proto) {
	case IPPROTO_ESP:
		if ((sav->flags & (SADB_X_EXT_OLD | SADB_X_EXT_DERIV)) == (SADB_X_EXT_OLD | SADB_X_EXT_DERIV)) {
			ipsec_log(LOG_DEBUG, "key_mature: invalid flag (derived) given to old-esp.\n");
			return EINVAL;
		}
		check_enc = true;
		check_auth = sav->alg_auth != 0;
		break;
	case IPPROTO_AH:
		if (sav->flags & SADB_X_EXT_DERIV) {
			ipsec_log(LOG_DEBUG, "key_mature: invalid flag (derived) given to AH SA.\n");
			return EINVAL;
		}
		if (sav->alg_enc != 0) {
			ipsec_log(LOG_DEBUG, "key_mature: protocol and algorithm mismated.\n");
			return EINVAL;
		}
		check_auth = true;
		break;
	case IPPROTO_IPCOMP:
		if (sav->alg_auth != 0) {
			ipsec_log(LOG_DEBUG, "key_mature: protocol and algorithm mismated.\n");
			return EINVAL;
		}
		// A CPI has 16 bits, so a larger value is refused unless SADB_X_EXT_RAWCPI is set.
		if ((sav->flags & SADB_X_EXT_RAWCPI) == 0 && be32toh_k(sav->spi) >= 0x10000) {
			ipsec_log(LOG_DEBUG, "key_mature: invalid cpi for IPComp.\n");
			return EINVAL;
		}
		break;
	case IPPROTO_TCP:
		// The algorithm number is tested here, as check_auth stays false for TCP; the key's length
		// is bounded later in key_tcp_allocsa.
		if (sav->alg_auth != SADB_X_AALG_TCP_MD5 && sav->alg_auth != 3 && sav->alg_auth != 9) {
			ipsec_log(LOG_DEBUG, "key_mature: unsupported authentication algorithm %u\n", sav->alg_auth);
			return EINVAL;
		}
		if (sav->alg_enc != 0) {
			ipsec_log(LOG_DEBUG, "%s: protocol and algorithm mismated.\n", "key_mature");
			return EINVAL;
		}
		break;
	default:
		ipsec_log(LOG_DEBUG, "key_mature: Invalid satype.\n");
		return EPROTONOSUPPORT;
	}
	if (check_auth) {
		const struct ah_algorithm *row = ah_algorithm_lookup(sav->alg_auth);
		if (row == nullptr) {
			ipsec_log(LOG_DEBUG, "key_mature: unknown authentication algorithm.\n");
			return EINVAL;
		}
		int bits = sav->key_auth != nullptr ? sav->key_auth->sadb_key_bits : 0;
		if (bits < row->keymin || row->keymax < bits) {
			ipsec_log(LOG_DEBUG, "key_mature: invalid AH key length %d (%d-%d allowed)\n", bits, row->keymin,
			    row->keymax);
			return EINVAL;
		}
	}
	if (check_enc) {
		const struct esp_algorithm *row = esp_algorithm_lookup(sav->alg_enc);
		if (row == nullptr) {
			ipsec_log(LOG_DEBUG, "key_mature: unknown encryption algorithm.\n");
			return EINVAL;
		}
		int bits = sav->key_enc != nullptr ? sav->key_enc->sadb_key_bits : 0;
		if (bits < row->keymin || row->keymax < bits) {
			ipsec_log(LOG_DEBUG, "key_mature: invalid ESP key length %d (%d-%d allowed)\n", bits,
			    row->keymin, row->keymax);
			return EINVAL;
		}
	}
	key_sa_chgstate(sav, SADB_SASTATE_MATURE);
	return 0;
}

// An SA of one head by SPI and key kind, mature before dying before larval. A dead one ranks 99,
// which is not below the starting 99, so it is not returned. No reference is taken.
struct secasvar *key_getsavbyspi(const struct secashead *sah, uint32_t spi, uint8_t kind)
{
	struct secasvar *best = nullptr;
	int best_rank = 99;
	struct secasvar *sav;
	LIST_FOREACH(sav, &spihash[spi_chain(spi)], spihash) {
		if (sav->spi != spi || sav->sah != sah || sav->key_kind != kind)
			continue;
		int rank = sav->state == SADB_SASTATE_MATURE ? 0 : sav->state == SADB_SASTATE_DYING ? 1 :
		    sav->state == SADB_SASTATE_LARVAL ? 2 : 99;
		if (rank < best_rank) {
			best = sav;
			best_rank = rank;
		}
	}
	return best;
}

// True means the SPI cannot be used. The match is on the SPI alone over its hash chain, so a value
// is taken even if another protocol or address pair has it; mixed families also count as taken.
bool key_checkspidup(const struct secasindex *saidx, uint32_t spi)
{
	if (saidx->src.ss_family != saidx->dst.ss_family) {
		ipsec_log(LOG_DEBUG, "key_checkspidup: address family mismatched.\n");
		return true;
	}
	struct secasvar *sav;
	LIST_FOREACH(sav, &spihash[spi_chain(spi)], spihash)
		if (sav->spi == spi)
			return true;
	return false;
}

// Identities come in pairs of the same type or not at all. They are checked here and echoed in the
// reply, but not stored in the SA.
int key_setident(const struct sadb_msghdr *mhp)
{
	const struct sadb_ident *s = reinterpret_cast<const struct sadb_ident *>(mhp->ext[SADB_EXT_IDENTITY_SRC]);
	const struct sadb_ident *d = reinterpret_cast<const struct sadb_ident *>(mhp->ext[SADB_EXT_IDENTITY_DST]);
	if (s == nullptr && d == nullptr)
		return 0;
	if (s == nullptr || d == nullptr) {
		ipsec_log(LOG_DEBUG, "key_setident: invalid identity.\n");
		return EINVAL;
	}
	if (s->sadb_ident_type != d->sadb_ident_type) {
		ipsec_log(LOG_DEBUG, "key_setident: ident type mismatch.\n");
		return EINVAL;
	}
	return 0;
}

// Builds an SA index from a request whose address extensions were checked. The zero fill gives an
// empty name when with_name is false.
void key_setsecasidx(struct secasindex *idx, uint16_t proto, uint8_t mode, uint32_t reqid,
    const struct sadb_msghdr *mhp, bool with_name)
{
	memset(idx, 0, sizeof(*idx));
	idx->proto = proto;
	idx->mode = mode;
	idx->reqid = reqid;
	copy_sa(&idx->src, ext_sa(mhp, SADB_EXT_ADDRESS_SRC));
	copy_sa(&idx->dst, ext_sa(mhp, SADB_EXT_ADDRESS_DST));
	if (with_name && mhp->ext[SADB_EXT_SA] != nullptr)
		strlcpy(idx->sa_name, reinterpret_cast<const struct sadb_sa *>(mhp->ext[SADB_EXT_SA])->sadb_sa_name,
		    sizeof(idx->sa_name));
}

// Mode and request id of a request's SA2 extension, or 0 and 0.
void key_sa2_of(const struct sadb_msghdr *mhp, uint8_t *mode, uint32_t *reqid)
{
	*mode = 0;
	*reqid = 0;
	if (const struct sadb_x_sa2 *sa2 = reinterpret_cast<const struct sadb_x_sa2 *>(mhp->ext[SADB_X_EXT_SA2])) {
		*mode = sa2->sadb_x_sa2_mode;
		*reqid = sa2->sadb_x_sa2_reqid;
	}
}

// The SA extension must be present: key_add_checks, key_get and key_delete see to that first.
uint32_t sadb_spi_of(const struct sadb_msghdr *mhp)
{
	return reinterpret_cast<const struct sadb_sa *>(mhp->ext[SADB_EXT_SA])->sadb_sa_spi;
}

uint8_t key_kind_of(const struct sadb_msghdr *mhp)
{
	return (uint8_t)mhp->msg->key_kind;
}

// A stored key extension, its bytes included.
struct mbuf *key_copy_ext(const struct sadb_key *k)
{
	return key_ext_mbuf(k, (size_t)k->sadb_key_len * PFKEY_UNIT);
}

// The message describing an SA, keys included.
struct mbuf *key_setdumpsa(struct secasvar *sav, uint8_t type, uint8_t satype, uint32_t seq, uint32_t pid)
{
	struct key_chain c;
	struct mbuf *h = key_setsadbmsg(type, 0, satype, seq, pid, (uint16_t)sav->refcnt);
	if (h != nullptr)
		mtod(h, struct sadb_msg *)->key_kind = sav->key_kind;
	kc_add(&c, h);
	kc_add(&c, key_setsadbsa(sav));
	kc_add(&c, key_setsadbxsa2(sav->sah->saidx.mode, sav->replay != nullptr ? (uint32_t)sav->replay->count : 0,
	    sav->sah->saidx.reqid));
	if (sav->lifetime_hard != nullptr)
		kc_add(&c, key_ext_mbuf(sav->lifetime_hard, sizeof(struct sadb_lifetime)));
	if (sav->lifetime_soft != nullptr)
		kc_add(&c, key_ext_mbuf(sav->lifetime_soft, sizeof(struct sadb_lifetime)));
	if (sav->lifetime_current != nullptr)
		kc_add(&c, key_ext_mbuf(sav->lifetime_current, sizeof(struct sadb_lifetime)));
	kc_add(&c, key_setsadbaddr(SADB_EXT_ADDRESS_SRC, ss_sa(&sav->sah->saidx.src), 0xff, IPSEC_ULPROTO_ANY));
	kc_add(&c, key_setsadbaddr(SADB_EXT_ADDRESS_DST, ss_sa(&sav->sah->saidx.dst), 0xff, IPSEC_ULPROTO_ANY));
	if (sav->key_auth != nullptr)
		kc_add(&c, key_copy_ext(sav->key_auth));
	if (sav->key_enc != nullptr)
		kc_add(&c, key_copy_ext(sav->key_enc));
	return kc_done(&c);
}

// The message describing a policy.
struct mbuf *key_setdumpsp(const struct secpolicy *sp, uint8_t type, uint32_t seq, uint32_t pid)
{
	struct key_chain c;
	kc_add(&c, key_setsadbmsg(type, 0, SADB_SATYPE_UNSPEC, seq, pid, (uint16_t)sp->refcnt));
	// A policy may have no selector, and its message then goes without addresses.
	if (sp->spidx != nullptr) {
		kc_add(&c, key_setsadbaddr(SADB_EXT_ADDRESS_SRC, ss_sa(&sp->spidx->src), sp->spidx->prefs,
		    sp->spidx->ul_proto));
		kc_add(&c, key_setsadbaddr(SADB_EXT_ADDRESS_DST, ss_sa(&sp->spidx->dst), sp->spidx->prefd,
		    sp->spidx->ul_proto));
	}
	kc_add(&c, key_sp2msg(sp));
	kc_add(&c, key_setsadblifetime(SADB_EXT_LIFETIME_CURRENT, 0, 0, (uint64_t)sp->created, (uint64_t)sp->lastused));
	// The lifetime fields are reused for policies: the hard one carries lifetime as add time and
	// validtime as use time, matching how key_spdadd reads them.
	kc_add(&c, key_setsadblifetime(SADB_EXT_LIFETIME_HARD, 0, 0, (uint64_t)sp->lifetime, (uint64_t)sp->validtime));
	return kc_done(&c);
}

// ---- Acquire records ----

struct secacq *key_getacq(const struct secasindex *saidx)
{
	struct secacq *acq;
	LIST_FOREACH(acq, &acqtree, chain)
		if (key_cmpsaidx(saidx, &acq->saidx, CMP_EXACTLY))
			return acq;
	return nullptr;
}

struct secacq *key_getacqbyseq(uint32_t seq)
{
	struct secacq *acq;
	LIST_FOREACH(acq, &acqtree, chain)
		if (acq->seq == seq)
			return acq;
	return nullptr;
}

struct secspacq *key_getspacq(const struct secpolicyindex *spidx)
{
	struct secspacq *acq;
	LIST_FOREACH(acq, &spacqtree, chain)
		if (key_cmpspidx_exactly(spidx, &acq->spidx))
			return acq;
	return nullptr;
}

// Suggested limits for an offered SA, in seconds: a hard add time of 86400 gives a soft one of
// 86400 * 80 / 100 = 69120, and a hard use time of 28800 gives 23040.
void key_getcomb_setlifetime(struct sadb_comb *comb)
{
	comb->sadb_comb_soft_allocations = 1;
	comb->sadb_comb_hard_allocations = 1;
	comb->sadb_comb_soft_bytes = 0;
	comb->sadb_comb_hard_bytes = 0;
	comb->sadb_comb_hard_addtime = 86400;
	comb->sadb_comb_soft_addtime = comb->sadb_comb_hard_addtime * 80 / 100;
	comb->sadb_comb_hard_usetime = 28800;
	comb->sadb_comb_soft_usetime = comb->sadb_comb_hard_usetime * 80 / 100;
}

// AH combinations, newest first (so hmac-sha1 comes before hmac-md5);
// their count.
int key_getcomb_ah(struct sadb_comb *out, int room)
{
	int n = 0;
	static const int ah_algs[] = { 2, 3 };
	for (int alg : ah_algs) {
		const struct ah_algorithm *row = ah_algorithm_lookup(alg);
		if (row == nullptr || row->keymax < ipsec_ah_keymin || n >= room)
			continue;
		// Shifts the earlier entries up by one, so a later algorithm in ah_algs ends up in front.
		// n < room was tested above, so the move stays inside the array.
		memmove(out + 1, out, (size_t)n * sizeof(*out));
		memset(out, 0, sizeof(*out));
		out->sadb_comb_auth = (uint8_t)alg;
		out->sadb_comb_auth_minbits = (uint16_t)(row->keymin > ipsec_ah_keymin ? row->keymin : ipsec_ah_keymin);
		out->sadb_comb_auth_maxbits = (uint16_t)row->keymax;
		key_getcomb_setlifetime(out);
		n++;
	}
	return n;
}

// The proposal of an acquire; null when no algorithm qualifies.
struct mbuf *key_getprop(uint16_t proto)
{
	struct sadb_comb combs[64];
	int n = 0;
	if (proto == IPPROTO_ESP) {
		struct sadb_comb ah[8];
		int nah = ipsec_esp_auth ? key_getcomb_ah(ah, 8) : 1;
		for (int alg = 1; alg <= 250; alg++) {
			const struct esp_algorithm *row = esp_algorithm_lookup(alg);
			if (row == nullptr || row->keymax < ipsec_esp_keymin)
				continue;
			for (int i = 0; i < nah && n < 64; i++, n++) {
				memset(&combs[n], 0, sizeof(combs[n]));
				combs[n].sadb_comb_encrypt = (uint8_t)alg;
				combs[n].sadb_comb_encrypt_minbits =
				    (uint16_t)(row->keymin > ipsec_esp_keymin ? row->keymin : ipsec_esp_keymin);
				combs[n].sadb_comb_encrypt_maxbits = (uint16_t)row->keymax;
				key_getcomb_setlifetime(&combs[n]);
			}
		}
	} else if (proto == IPPROTO_AH) {
		n = key_getcomb_ah(combs, 64);
	}
	// ESP or AH with no fitting algorithm and all other protocols end here; key_acquire then sends
	// its notice without a proposal.
	if (n == 0)
		return nullptr;
	size_t len = sizeof(struct sadb_prop) + (size_t)n * sizeof(struct sadb_comb);
	struct mbuf *m = key_alloc_one((int)len);
	if (m == nullptr)
		return nullptr;
	struct sadb_prop prop;
	memset(&prop, 0, sizeof(prop));
	prop.sadb_prop_len = (uint16_t)pfkey_units(len);
	prop.sadb_prop_exttype = SADB_EXT_PROPOSAL;
	prop.sadb_prop_replay = 32;
	memcpy(mtod(m, void *), &prop, sizeof(prop));
	memcpy(mtod(m, uint8_t *) + sizeof(prop), combs, (size_t)n * sizeof(struct sadb_comb));
	return m;
}

// Asks the registered key managers for an SA, or swallows the demand while an earlier one is
// recent. A result of 0 means that the demand is noted, not that a message went out.
int key_acquire(const struct secasindex *saidx, const struct secpolicy *sp)
{
	uint8_t satype = key_proto2satype(saidx->proto);
	struct secacq *acq = key_getacq(saidx);
	if (acq != nullptr) {
		if (acq->count > key_blockacq_count) {
			// Past the limit the same record is used again and a new notice follows with its old
			// sequence number, so a late answer to the first still finds it.
			acq->count = 0;
		} else {
			acq->count++;
			return 0;
		}
	} else {
		acq = (struct secacq *)malloc(sizeof(*acq), M_SECA, M_NOWAIT | M_ZERO);
		if (acq == nullptr) {
			ipsec_log(LOG_DEBUG, "key_newacq: No more memory.\n");
			return ENOBUFS;
		}
		acq->saidx = *saidx;
		acq_seq = acq_seq == 0xffffffffu ? 1 : acq_seq + 1;
		acq->seq = acq_seq;
		acq->created = key_now();
		LIST_INSERT_HEAD(&acqtree, acq, chain);
	}
	struct key_chain c;
	kc_add(&c, key_setsadbmsg(SADB_ACQUIRE, 0, satype, acq->seq, 0, 0));
	kc_add(&c, key_setsadbaddr(SADB_EXT_ADDRESS_SRC, ss_sa(&saidx->src), 0xff, IPSEC_ULPROTO_ANY));
	kc_add(&c, key_setsadbaddr(SADB_EXT_ADDRESS_DST, ss_sa(&saidx->dst), 0xff, IPSEC_ULPROTO_ANY));
	if (sp != nullptr)
		kc_add(&c, key_setsadbxpolicy((uint16_t)sp->policy, sp->dir, sp->id));
	// A proposal that cannot be built is left out.
	if (!c.fail)
		if (struct mbuf *prop = key_getprop(saidx->proto))
			kc_add(&c, prop);
	return key_send(kc_done(&c), KEY_SENDUP_REGISTERED);
}

// Tells registered key managers that an SA is running out. The SA needs a lifetime_current: the
// timer skips those without one before calling.
int key_expire(struct secasvar *sav)
{
	uint8_t satype = key_proto2satype(sav->sah->saidx.proto);
	struct key_chain c;
	kc_add(&c, key_setsadbmsg(SADB_EXPIRE, 0, satype, sav->seq, 0, (uint16_t)sav->refcnt));
	kc_add(&c, key_setsadbsa(sav));
	kc_add(&c, key_setsadbxsa2(sav->sah->saidx.mode, sav->replay != nullptr ? (uint32_t)sav->replay->count : 0,
	    sav->sah->saidx.reqid));
	const struct sadb_lifetime *cur = sav->lifetime_current;
	kc_add(&c, key_setsadblifetime(SADB_EXT_LIFETIME_CURRENT, cur->sadb_lifetime_allocations,
	    cur->sadb_lifetime_bytes, cur->sadb_lifetime_addtime, cur->sadb_lifetime_usetime));
	if (sav->lifetime_soft != nullptr)
		kc_add(&c, key_ext_mbuf(sav->lifetime_soft, sizeof(struct sadb_lifetime)));
	kc_add(&c, key_setsadbaddr(SADB_EXT_ADDRESS_SRC, ss_sa(&sav->sah->saidx.src), 0xff, IPSEC_ULPROTO_ANY));
	kc_add(&c, key_setsadbaddr(SADB_EXT_ADDRESS_DST, ss_sa(&sav->sah->saidx.dst), 0xff, IPSEC_ULPROTO_ANY));
	return key_send(kc_done(&c), KEY_SENDUP_REGISTERED);
}

// ---- Message handlers ----

typedef int key_handler_t(struct socket *so, struct mbuf *m, const struct sadb_msghdr *mhp);

bool key_addrs_present(const struct sadb_msghdr *mhp)
{
	return mhp->ext[SADB_EXT_ADDRESS_SRC] != nullptr && mhp->ext[SADB_EXT_ADDRESS_DST] != nullptr &&
	    mhp->extlen[SADB_EXT_ADDRESS_SRC] >= (int)sizeof(struct sadb_address) &&
	    mhp->extlen[SADB_EXT_ADDRESS_DST] >= (int)sizeof(struct sadb_address);
}

bool key_has_sa_ext(const struct sadb_msghdr *mhp)
{
	return mhp->ext[SADB_EXT_SA] != nullptr && mhp->extlen[SADB_EXT_SA] >= (int)sizeof(struct sadb_sa);
}

// The SA a DELETE or GET names: the first live head of its addresses
// and name holding the SPI under the request's key kind.
struct secasvar *key_findsav(const struct sadb_msghdr *mhp, uint16_t proto)
{
	struct secasindex saidx;
	key_setsecasidx(&saidx, proto, 0, 0, mhp, true);
	struct secashead *sah;
	LIST_FOREACH(sah, &sahtree, chain) {
		if (sah->state == SADB_SASTATE_DEAD || !key_cmpsaidx(&sah->saidx, &saidx, CMP_HEAD))
			continue;
		// The pointer is borrowed: no reference is taken, so it is good until the handler drops
		// the SA.
		if (struct secasvar *sav = key_getsavbyspi(sah, sadb_spi_of(mhp), key_kind_of(mhp)))
			return sav;
	}
	return nullptr;
}

// Answers with the request's header and the listed parts of it.
int key_reply_parts(struct socket *so, struct mbuf *m, const struct sadb_msghdr *mhp, const int *parts, size_t n,
    int target)
{
	return key_reply(so, m, key_gather_reply(m, mhp, 1, parts, (int)n), target);
}

const int parts_addrs[] = { SADB_EXT_RESERVED, SADB_EXT_ADDRESS_SRC, SADB_EXT_ADDRESS_DST };
const int parts_sa_addrs[] = { SADB_EXT_RESERVED, SADB_EXT_SA, SADB_EXT_ADDRESS_SRC, SADB_EXT_ADDRESS_DST };
const int parts_policy_addrs[] = { SADB_EXT_RESERVED, SADB_X_EXT_POLICY, SADB_EXT_ADDRESS_SRC,
	SADB_EXT_ADDRESS_DST };
const int parts_policy[] = { SADB_EXT_RESERVED, SADB_X_EXT_POLICY };

bool key_has_policy_ext(const struct sadb_msghdr *mhp)
{
	return mhp->ext[SADB_X_EXT_POLICY] != nullptr && mhp->extlen[SADB_X_EXT_POLICY] >= (int)sizeof(struct sadb_x_policy);
}

// Reserves an SPI: picks a free one, hangs a larval SA with it under the matching head and answers
// with the number. The key manager completes the SA with UPDATE; otherwise the timer drops it
// after key_larval_lifetime seconds.
int key_getspi(struct socket *so, struct mbuf *m, const struct sadb_msghdr *mhp)
{
	if (!key_addrs_present(mhp)) {
		ipsec_log(LOG_DEBUG, "key_getspi: invalid message is passed.\n");
		return key_senderror(so, m, EINVAL);
	}
	uint16_t proto = key_satype2proto(mhp->msg->sadb_msg_satype);
	if (proto == 0) {
		ipsec_log(LOG_DEBUG, "key_getspi: invalid satype is passed.\n");
		return key_senderror(so, m, EINVAL);
	}
	static const int addrs[] = { SADB_EXT_ADDRESS_SRC, SADB_EXT_ADDRESS_DST };
	for (int type : addrs) {
		struct sockaddr *sa = const_cast<struct sockaddr *>(ext_sa(mhp, type));
		// The family's exact length is required before the ports are cleared, since sa_clear_port
		// writes at fixed offsets.
		if ((sa->sa_family == AF_INET && sa->sa_len != sizeof(struct sockaddr_in)) ||
		    (sa->sa_family == AF_INET6 && sa->sa_len != sizeof(struct sockaddr_in6)))
			return key_senderror(so, m, EINVAL);
		sa_clear_port(sa);
	}
	uint8_t mode;
	uint32_t reqid;
	key_sa2_of(mhp, &mode, &reqid);
	struct secasindex saidx;
	key_setsecasidx(&saidx, proto, mode, reqid, mhp, false);

	// From here to the draw the range is in host order; htobe32_k converts a value where it is
	// stored or looked up.
	uint32_t lo = (uint32_t)key_spi_minval, hi = (uint32_t)key_spi_maxval;
	if (const struct sadb_spirange *r = reinterpret_cast<const struct sadb_spirange *>(mhp->ext[SADB_EXT_SPIRANGE])) {
		lo = r->sadb_spirange_min;
		hi = r->sadb_spirange_max;
	}
	if (proto == IPPROTO_IPCOMP) {
		// CPIs have 16 bits, so both ends are cut: the default 0x100 to 0x0fffffff becomes 0x100
		// to 0xffff.
		if (lo > 0xffff)
			lo = 0xffff;
		if (hi > 0xffff)
			hi = 0xffff;
		if (lo > hi) {
			uint32_t t = lo;
			lo = hi;
			hi = t;
		}
	}
	uint32_t spi = 0;
	int left = key_spi_trycnt;
	if (lo == hi) {
		// A range of one value is tried once; if it is taken the request fails, as another draw
		// could give nothing else.
		if (key_checkspidup(&saidx, htobe32_k(lo))) {
			ipsec_log(LOG_DEBUG, "key_do_getnewspi: SPI %u exists already.\n", lo);
			return key_senderror(so, m, EINVAL);
		}
		left--;
		spi = lo;
	} else {
		bool found = false;
		for (; left > 0; left--) {
			uint32_t draw;
			key_randomfill(&draw, sizeof(draw));
			// A range of every 32-bit value has no modulus: the draw is it.
			uint32_t span = hi - lo + 1;
			// Maps a draw into the range: for 0x100 to 0x1ff, span is 0x100 and a draw of 0x12345
			// gives 0x100 + 0x45 = 0x145.
			uint32_t candidate = span != 0 ? lo + draw % span : draw;
			if (!key_checkspidup(&saidx, htobe32_k(candidate))) {
				spi = candidate;
				found = true;
				left--;
				break;
			}
		}
		// 0 is refused as a drawn SPI even when it was free.
		if (!found || spi == 0) {
			ipsec_log(LOG_DEBUG, "key_do_getnewspi: to allocate spi is failed.\n");
			return key_senderror(so, m, EINVAL);
		}
	}
	// Running average of the draws used. With 1000 tries allowed and success on the third, left is
	// 997, so a keystat of 1 becomes (1 + 1000 - 997) / 2 = 2.
	keystat = (keystat + (uint32_t)key_spi_trycnt - (uint32_t)left) / 2;

	struct secashead *sah = key_getsah(&saidx);
	if (sah == nullptr && (sah = key_newsah(&saidx)) == nullptr) {
		ipsec_log(LOG_DEBUG, "key_getspi: No more memory.\n");
		return key_senderror(so, m, ENOBUFS);
	}
	int error;
	struct secasvar *sav = key_newsav(mhp, sah, &error);
	if (sav == nullptr)
		return key_senderror(so, m, error);
	key_setspi(sav, htobe32_k(spi));
	// A nonzero sequence names the ACQUIRE this answers; restarting its record keeps further
	// notices back while the negotiation runs.
	if (mhp->msg->sadb_msg_seq != 0)
		if (struct secacq *acq = key_getacqbyseq(mhp->msg->sadb_msg_seq)) {
			acq->created = key_now();
			acq->count = 0;
		}

	// The request's header, a bare SA extension with the new SPI, then
	// the request's addresses.
	struct key_chain c;
	static const int hdr[] = { SADB_EXT_RESERVED };
	static const int addrs_only[] = { SADB_EXT_ADDRESS_SRC, SADB_EXT_ADDRESS_DST };
	kc_add(&c, key_gather_mbuf(m, mhp, 1, 1, hdr));
	if (!c.fail)
		mtod(c.top, struct sadb_msg *)->sadb_msg_seq = sav->seq;
	struct sadb_sa p;
	memset(&p, 0, sizeof(p));
	p.sadb_sa_len = (uint16_t)pfkey_units(sizeof(p));
	p.sadb_sa_exttype = SADB_EXT_SA;
	p.sadb_sa_spi = htobe32_k(spi);
	kc_add(&c, key_ext_mbuf(&p, sizeof(p)));
	// Gathered without the header, this part begins with an empty packet header, which kc_add
	// drops before joining.
	kc_add(&c, key_gather_mbuf(m, mhp, 0, 2, addrs_only));
	struct mbuf *n = kc_done(&c);
	if (n != nullptr)
		mtod(n, struct sadb_msg *)->sadb_msg_errno = 0;
	return key_reply(so, m, n, KEY_SENDUP_ONE);
}

// The reply to ADD and UPDATE: the request without its keys.
struct mbuf *key_getmsgbuf_x1(struct mbuf *m, const struct sadb_msghdr *mhp)
{
	// Absent optional parts are skipped by the gather, so one list serves every form of request.
	// Key extensions are left out, since the reply goes to all sockets.
	static const int parts[] = { SADB_EXT_RESERVED, SADB_EXT_SA, SADB_X_EXT_SA2, SADB_EXT_ADDRESS_SRC,
		SADB_EXT_ADDRESS_DST, SADB_EXT_LIFETIME_HARD, SADB_EXT_LIFETIME_SOFT, SADB_EXT_IDENTITY_SRC,
		SADB_EXT_IDENTITY_DST };
	return key_gather_reply(m, mhp, 2, parts, (int)nitems(parts));
}

int key_reply_x1(struct socket *so, struct mbuf *m, const struct sadb_msghdr *mhp, const char *nomem)
{
	if (struct mbuf *n = key_getmsgbuf_x1(m, mhp)) {
		m_freem(m);
		return key_sendup_mbuf(so, n, KEY_SENDUP_ALL);
	}
	if (nomem != nullptr)
		ipsec_log(LOG_DEBUG, "%s", nomem);
	return key_senderror(so, m, ENOBUFS);
}

// The checks ADD and UPDATE share; the SA index on success.
int key_add_checks(const struct sadb_msghdr *mhp, const char *fn, struct secasindex *saidx)
{
	uint8_t satype = mhp->msg->sadb_msg_satype;
	uint16_t proto = key_satype2proto(satype);
	if (proto == 0) {
		ipsec_log(LOG_DEBUG, "%s: invalid satype is passed.\n", fn);
		return EINVAL;
	}
	bool ok = key_has_sa_ext(mhp) && key_addrs_present(mhp);
	// ESP needs a cipher key extension even with the null cipher, where it may be empty.
	if (satype == SADB_SATYPE_ESP && mhp->ext[SADB_EXT_KEY_ENCRYPT] == nullptr)
		ok = false;
	if (satype == SADB_SATYPE_AH && mhp->ext[SADB_EXT_KEY_AUTH] == nullptr)
		ok = false;
	// Hard and soft lifetimes come together or not at all.
	if ((mhp->ext[SADB_EXT_LIFETIME_HARD] != nullptr) != (mhp->ext[SADB_EXT_LIFETIME_SOFT] != nullptr))
		ok = false;
	if (!ok) {
		ipsec_log(LOG_DEBUG, "%s: invalid message is passed.\n", fn);
		return EINVAL;
	}
	uint8_t mode;
	uint32_t reqid;
	key_sa2_of(mhp, &mode, &reqid);
	key_setsecasidx(saidx, proto, mode, reqid, mhp, true);
	return 0;
}

// A key-chain SA (key kind 2) references the chain its key names; the
// chain must exist and not be deleted. ENOENT otherwise.
int key_bind_keychain(struct secasvar *sav)
{
	// The old reference is held until the new one is taken, so binding again to the same chain
	// does not let its count touch zero in between.
	struct keychain *old = sav->kchain;
	sav->kchain = nullptr;
	int error = 0;
	if (sav->key_kind == SADB_KEY_KIND_KEYCHAIN) {
		ipsec_log(LOG_DEBUG, "keyadd: making sure keychain exists\n");
		struct keychain *c = nullptr;
		// The chain's name is the SA's authentication key bytes, with its length given in bits.
		if (sav->key_auth != nullptr)
			keychain_get(reinterpret_cast<const char *>(sav->key_auth + 1), sav->key_auth->sadb_key_bits / 8, &c);
		if (c == nullptr || c->state == KEYCHAIN_STATE_DEAD) {
			ipsec_log(LOG_DEBUG, "keyadd: referenced keychain doesn't exist\n");
			error = ENOENT;
		} else {
			sav->kchain = keychain_ref(c);
		}
	}
	if (old != nullptr)
		keychain_deref(old);
	return error;
}

// Adds a complete SA. Failures after key_newsav drop the one reference the new SA has, which frees
// it.
int key_add(struct socket *so, struct mbuf *m, const struct sadb_msghdr *mhp)
{
	struct secasindex saidx;
	int error = key_add_checks(mhp, "key_add", &saidx);
	if (error != 0)
		return key_senderror(so, m, error);
	struct secashead *sah = key_getsah(&saidx);
	if (sah == nullptr && (sah = key_newsah(&saidx)) == nullptr) {
		ipsec_log(LOG_DEBUG, "key_add: No more memory.\n");
		return key_senderror(so, m, ENOBUFS);
	}
	if ((error = key_setident(mhp)) != 0)
		return key_senderror(so, m, error);
	// The same SPI may exist twice under one head when the key kinds differ; dead SAs do not count
	// as duplicates.
	if (key_getsavbyspi(sah, sadb_spi_of(mhp), key_kind_of(mhp)) != nullptr) {
		ipsec_log(LOG_DEBUG, "key_add: SA already exists.\n");
		return key_senderror(so, m, EEXIST);
	}
	struct secasvar *sav = key_newsav(mhp, sah, &error);
	if (sav == nullptr)
		return key_senderror(so, m, error);
	if ((error = key_mature(sav)) != 0) {
		key_freesav(sav);
		return key_senderror(so, m, error);
	}
	if ((error = key_bind_keychain(sav)) != 0) {
		// The SA is mature by now and could be chosen, so it leaves the usable lists before its
		// reference goes.
		key_sa_chgstate(sav, SADB_SASTATE_DEAD);
		key_freesav(sav);
		return key_senderror(so, m, error);
	}
	return key_reply_x1(so, m, mhp, nullptr);
}

// Gives an existing SA, for instance the larval one from GETSPI, new keys and makes it mature. The
// replaced keys are released before the new ones are read, so an error ends in dropping the SA's
// reference rather than going back.
int key_update(struct socket *so, struct mbuf *m, const struct sadb_msghdr *mhp)
{
	struct secasindex saidx;
	int error = key_add_checks(mhp, "key_update", &saidx);
	if (error != 0)
		return key_senderror(so, m, error);
	struct secashead *sah = key_getsah(&saidx);
	if (sah == nullptr) {
		ipsec_log(LOG_DEBUG, "key_update: no SA index found.\n");
		return key_senderror(so, m, ENOENT);
	}
	if ((error = key_setident(mhp)) != 0)
		return key_senderror(so, m, error);
	struct secasvar *sav = key_getsavbyspi(sah, sadb_spi_of(mhp), key_kind_of(mhp));
	if (sav == nullptr) {
		ipsec_log(LOG_DEBUG, "key_update: no such a SA found (spi:%u)\n", be32toh_k(sadb_spi_of(mhp)));
		return key_senderror(so, m, EINVAL);
	}
	if (sah->saidx.proto != saidx.proto) {
		ipsec_log(LOG_DEBUG, "key_update: protocol mismatched (DB=%u param=%u)\n", sah->saidx.proto,
		    saidx.proto);
		return key_senderror(so, m, EINVAL);
	}
	// The new key may name another chain: the reference follows it.
	if ((error = key_setsaval(sav, mhp)) != 0 || (error = key_mature(sav)) != 0 ||
	    (error = key_bind_keychain(sav)) != 0) {
		key_freesav(sav);
		return key_senderror(so, m, error);
	}
	return key_reply_x1(so, m, mhp, "key_update: No more memory.\n");
}

// Without an SA extension it deletes the mature and dying SAs of all live heads with these
// addresses; with one, the single SA that key_findsav gives. Larval SAs are not touched by the
// first form.
int key_delete(struct socket *so, struct mbuf *m, const struct sadb_msghdr *mhp)
{
	uint16_t proto = key_satype2proto(mhp->msg->sadb_msg_satype);
	if (proto == 0) {
		ipsec_log(LOG_DEBUG, "key_delete: invalid satype is passed.\n");
		return key_senderror(so, m, EINVAL);
	}
	if (!key_addrs_present(mhp)) {
		ipsec_log(LOG_DEBUG, "key_delete: invalid message is passed.\n");
		return key_senderror(so, m, EINVAL);
	}
	if (mhp->ext[SADB_EXT_SA] == nullptr) {
		ipsec_log(LOG_DEBUG, "key_delete: doing delete all.\n");
		struct secasindex saidx;
		key_setsecasidx(&saidx, proto, 0, 0, mhp, false);
		struct secashead *sah;
		LIST_FOREACH(sah, &sahtree, chain) {
			if (sah->state == SADB_SASTATE_DEAD || !key_cmpsaidx(&sah->saidx, &saidx, CMP_HEAD))
				continue;
			for (uint8_t state : saorder_state_valid_prefer_new) {
				struct secasvar *sav, *next;
				// The SAFE walk is needed, as the two calls below take sav off this list and may
				// free it.
				LIST_FOREACH_SAFE(sav, &sah->savtree[state], chain, next) {
					if (sav->state != state) {
						ipsec_log(LOG_DEBUG, "key_delete_all: invalid sav->state (queue: %u SA: %u)\n",
						    state, sav->state);
						continue;
					}
					key_sa_chgstate(sav, SADB_SASTATE_DEAD);
					key_freesav(sav);
				}
			}
		}
		return key_reply_parts(so, m, mhp, parts_addrs, nitems(parts_addrs), KEY_SENDUP_ALL);
	}
	if (!key_has_sa_ext(mhp)) {
		ipsec_log(LOG_DEBUG, "key_delete: invalid message is passed.\n");
		return key_senderror(so, m, EINVAL);
	}
	struct secasvar *sav = key_findsav(mhp, proto);
	if (sav == nullptr) {
		ipsec_log(LOG_DEBUG, "key_delete: no SA found.\n");
		return key_senderror(so, m, ENOENT);
	}
	// The state change takes the SA out of lookups at once, while holders of a reference go on
	// using it until they let go.
	key_sa_chgstate(sav, SADB_SASTATE_DEAD);
	key_freesav(sav);
	return key_reply_parts(so, m, mhp, parts_sa_addrs, nitems(parts_sa_addrs), KEY_SENDUP_ALL);
}

int key_get(struct socket *so, struct mbuf *m, const struct sadb_msghdr *mhp)
{
	uint16_t proto = key_satype2proto(mhp->msg->sadb_msg_satype);
	if (proto == 0) {
		ipsec_log(LOG_DEBUG, "key_get: invalid satype is passed.\n");
		return key_senderror(so, m, EINVAL);
	}
	if (!key_has_sa_ext(mhp) || !key_addrs_present(mhp)) {
		ipsec_log(LOG_DEBUG, "key_get: invalid message is passed.\n");
		return key_senderror(so, m, EINVAL);
	}
	struct secasvar *sav = key_findsav(mhp, proto);
	if (sav == nullptr) {
		ipsec_log(LOG_DEBUG, "key_get: no SA found.\n");
		return key_senderror(so, m, ENOENT);
	}
	uint8_t satype = key_proto2satype(sav->sah->saidx.proto);
	if (satype == 0) {
		ipsec_log(LOG_DEBUG, "key_get: there was invalid proto in SAD.\n");
		return key_senderror(so, m, EINVAL);
	}
	// The message carries the keys, and it goes to the asking socket alone.
	return key_reply(so, m, key_setdumpsa(sav, SADB_GET, satype, mhp->msg->sadb_msg_seq, mhp->msg->sadb_msg_pid),
	    KEY_SENDUP_ONE);
}

// Answers to every socket with the request cut to its header.
int key_reply_header(struct socket *so, struct mbuf *m, const char *nomem)
{
	if (m->m_len < (int)sizeof(struct sadb_msg)) {
		ipsec_log(LOG_DEBUG, "%s", nomem);
		return key_senderror(so, m, ENOBUFS);
	}
	if (m->m_pkthdr.len > (int)sizeof(struct sadb_msg))
		m_adj(m, -(m->m_pkthdr.len - (int)sizeof(struct sadb_msg)));
	struct sadb_msg *msg = mtod(m, struct sadb_msg *);
	msg->sadb_msg_errno = 0;
	msg->sadb_msg_len = (uint16_t)pfkey_units(sizeof(*msg));
	return key_sendup_mbuf(so, m, KEY_SENDUP_ALL);
}

// An unspecified type flushes all protocols, any other just the heads of its own. Heads are marked
// dead, not freed: the timer removes one when no SA in it is referenced.
int key_flush(struct socket *so, struct mbuf *m, const struct sadb_msghdr *mhp)
{
	uint16_t proto = key_satype2proto(mhp->msg->sadb_msg_satype);
	if (proto == 0) {
		ipsec_log(LOG_DEBUG, "key_flush: invalid satype is passed.\n");
		return key_senderror(so, m, EINVAL);
	}
	struct secashead *sah;
	LIST_FOREACH(sah, &sahtree, chain) {
		if (mhp->msg->sadb_msg_satype != SADB_SATYPE_UNSPEC && proto != sah->saidx.proto)
			continue;
		for (uint8_t state : saorder_state_alive) {
			struct secasvar *sav, *next;
			LIST_FOREACH_SAFE(sav, &sah->savtree[state], chain, next) {
				key_sa_chgstate(sav, SADB_SASTATE_DEAD);
				key_freesav(sav);
			}
		}
		// A dead head is passed over by key_getsah, so the next ADD makes a new one.
		sah->state = SADB_SASTATE_DEAD;
	}
	return key_reply_header(so, m, "key_flush: No more memory.\n");
}

int key_dump(struct socket *so, struct mbuf *m, const struct sadb_msghdr *mhp)
{
	uint8_t req_satype = mhp->msg->sadb_msg_satype;
	uint16_t proto = key_satype2proto(req_satype);
	if (proto == 0) {
		ipsec_log(LOG_DEBUG, "key_dump: invalid satype is passed.\n");
		return key_senderror(so, m, EINVAL);
	}
	// The sequence number is a resume point: SAs at positions below it are skipped, and the
	// message for position p carries p + 1. A request with sequence 3 skips positions 0 to 2 and
	// starts with position 3, sent as 4.
	uint32_t cursor = mhp->msg->sadb_msg_seq;
	uint32_t pid = mhp->msg->sadb_msg_pid;
	uint32_t pos = 0;
	struct secashead *sah;
	LIST_FOREACH(sah, &sahtree, chain) {
		if (req_satype != SADB_SATYPE_UNSPEC && proto != sah->saidx.proto)
			continue;
		uint8_t satype = key_proto2satype(sah->saidx.proto);
		if (satype == 0) {
			ipsec_log(LOG_DEBUG, "key_dump: there was invalid proto in SAD.\n");
			return key_senderror(so, m, EINVAL);
		}
		for (uint8_t state : saorder_state_any) {
			struct secasvar *sav;
			LIST_FOREACH(sav, &sah->savtree[state], chain) {
				if (pos++ < cursor)
					continue;
				cursor++;
				struct mbuf *n = key_setdumpsa(sav, SADB_DUMP, satype, cursor, pid);
				if (n == nullptr)
					return key_senderror(so, m, ENOBUFS);
				// Stops before the receive buffer overflows, with 40 bytes to spare. The reader
				// can go on by sending the last sequence number it got.
				if (sbspace(&so->so_rcv) < n->m_pkthdr.len + 40) {
					m_freem(n);
					if (m->m_pkthdr.len > (int)sizeof(struct sadb_msg))
						m_adj(m, -(m->m_pkthdr.len - (int)sizeof(struct sadb_msg)));
					struct sadb_msg *msg = mtod(m, struct sadb_msg *);
					msg->sadb_msg_len = (uint16_t)pfkey_units(sizeof(*msg));
					msg->sadb_msg_seq = 0;
					return key_senderror(so, m, ENOSPC);
				}
				int error = key_sendup_mbuf(so, n, KEY_SENDUP_ONE);
				if (error != 0)
					ipsec_log(LOG_ERR, "%s: failed to dump key, err %d\n", "key_dump", error);
			}
		}
	}
	// The cursor is 0 here if the dump began at the start and found nothing; one that resumes past
	// the end succeeds without a message.
	if (cursor == 0)
		return key_senderror(so, m, ENOENT);
	m_freem(m);
	return 0;
}

// A bare header turns promiscuous mode on or off for the socket by its SA type, 1 or 0. A longer
// message is a wrapper: the outer header is cut off and the rest is passed on.
int key_promisc(struct socket *so, struct mbuf *m, const struct sadb_msghdr *mhp)
{
	int olen = (int)mhp->msg->sadb_msg_len * (int)PFKEY_UNIT;
	if (olen < (int)sizeof(struct sadb_msg))
		return key_senderror(so, m, EINVAL);
	if (olen == (int)sizeof(struct sadb_msg)) {
		struct pfkey_pcb *kp = sotokeycb(so);
		uint8_t satype = mhp->msg->sadb_msg_satype;
		if (kp == nullptr || (satype != 0 && satype != 1))
			return key_senderror(so, m, EINVAL);
		// Every message of every key manager, keys included, reaches a
		// promiscuous socket: the superuser's only.
		if (priv_check(curthread, PRIV_NET_RAW) != 0)
			return key_senderror(so, m, EPERM);
		kp->kp_promisc = satype;
		mtod(m, struct sadb_msg *)->sadb_msg_errno = 0;
		return key_sendup_mbuf(so, m, KEY_SENDUP_ALL);
	}
	m_adj(m, (int)sizeof(struct sadb_msg));
	return key_sendup_mbuf(so, m, KEY_SENDUP_ALL);
}

// ---- Registration ----

// A supported-algorithms list of n > 0 algorithms.
struct mbuf *key_setsadbsupported(uint16_t exttype, const struct sadb_alg *algs, int n)
{
	size_t len = sizeof(struct sadb_supported) + (size_t)n * sizeof(struct sadb_alg);
	struct mbuf *m = key_alloc_one((int)len);
	if (m == nullptr)
		return nullptr;
	struct sadb_supported sup;
	memset(&sup, 0, sizeof(sup));
	sup.sadb_supported_len = (uint16_t)pfkey_units(len);
	sup.sadb_supported_exttype = exttype;
	memcpy(mtod(m, void *), &sup, sizeof(sup));
	memcpy(mtod(m, uint8_t *) + sizeof(sup), algs, (size_t)n * sizeof(struct sadb_alg));
	return m;
}

// Adds the socket to the list of an SA type and replies with the algorithms on offer. Type UNSPEC
// asks for the algorithms without registering.
int key_register(struct socket *so, struct mbuf *m, const struct sadb_msghdr *mhp)
{
	uint8_t satype = mhp->msg->sadb_msg_satype;
	if (satype > SADB_SATYPE_MAX)
		return key_senderror(so, m, EINVAL);
	if (satype != SADB_SATYPE_UNSPEC) {
		struct secreg *reg;
		LIST_FOREACH(reg, &regtree[satype], chain) {
			if (reg->so == so) {
				ipsec_log(LOG_DEBUG, "key_register: socket exists already.\n");
				return key_senderror(so, m, EEXIST);
			}
		}
		struct pfkey_pcb *kp = sotokeycb(so);
		reg = keydb_newsecreg();
		if (reg == nullptr || kp == nullptr) {
			if (reg != nullptr)
				keydb_delsecreg(reg);
			ipsec_log(LOG_DEBUG, "key_register: No more memory.\n");
			return key_senderror(so, m, ENOBUFS);
		}
		reg->so = so;
		LIST_INSERT_HEAD(&regtree[satype], reg, chain);
		kp->kp_registered++;
	}
	struct key_chain c;
	static const int hdr[] = { SADB_EXT_RESERVED };
	kc_add(&c, key_gather_mbuf(m, mhp, 1, 1, hdr));
	struct sadb_alg algs[256];
	int n = 0;
	for (int i = 1; i <= 255; i++) {
		const struct ah_algorithm *row = ah_algorithm_lookup(i);
		if (row == nullptr)
			continue;
		memset(&algs[n], 0, sizeof(algs[n]));
		algs[n].sadb_alg_id = (uint8_t)i;
		algs[n].sadb_alg_minbits = (uint16_t)row->keymin;
		algs[n].sadb_alg_maxbits = (uint16_t)row->keymax;
		n++;
	}
	if (n > 0)
		kc_add(&c, key_setsadbsupported(SADB_EXT_SUPPORTED_AUTH, algs, n));
	n = 0;
	for (int i = 1; i <= 250; i++) {
		const struct esp_algorithm *row = esp_algorithm_lookup(i);
		if (row == nullptr)
			continue;
		memset(&algs[n], 0, sizeof(algs[n]));
		algs[n].sadb_alg_id = (uint8_t)i;
		algs[n].sadb_alg_ivlen = (uint8_t)(row->ivlen != nullptr ? row->ivlen(row, nullptr) : 0);
		algs[n].sadb_alg_minbits = (uint16_t)row->keymin;
		algs[n].sadb_alg_maxbits = (uint16_t)row->keymax;
		n++;
	}
	if (n > 0)
		kc_add(&c, key_setsadbsupported(SADB_EXT_SUPPORTED_ENCRYPT, algs, n));
	struct mbuf *reply = kc_done(&c);
	if (reply != nullptr) {
		mtod(reply, struct sadb_msg *)->sadb_msg_errno = 0;
		if (reply->m_pkthdr.len > (int)PFKEY_MSG_MAX) {
			m_freem(reply);
			reply = nullptr;
		}
	}
	return key_reply(so, m, reply, KEY_SENDUP_REGISTERED);
}

// Handles an ACQUIRE coming from a socket. A bare header answers an earlier notice by its sequence
// number and gets no reply; a full one asks the kernel to raise a new demand.
int key_acquire2(struct socket *so, struct mbuf *m, const struct sadb_msghdr *mhp)
{
	if (m->m_pkthdr.len == (int)sizeof(struct sadb_msg)) {
		if (mhp->msg->sadb_msg_seq == 0) {
			ipsec_log(LOG_DEBUG, "key_acquire2: must specify sequence number.\n");
			m_freem(m);
			return 0;
		}
		if (struct secacq *acq = key_getacqbyseq(mhp->msg->sadb_msg_seq)) {
			// Restarts the record's time and count, so demands for the SA stay throttled from now
			// on.
			acq->created = key_now();
			acq->count = 0;
		}
		m_freem(m);
		return 0;
	}
	uint16_t proto = key_satype2proto(mhp->msg->sadb_msg_satype);
	if (proto == 0) {
		ipsec_log(LOG_DEBUG, "key_acquire2: invalid satype is passed.\n");
		return key_senderror(so, m, EINVAL);
	}
	if (!key_addrs_present(mhp) || mhp->ext[SADB_EXT_PROPOSAL] == nullptr ||
	    mhp->extlen[SADB_EXT_PROPOSAL] < (int)sizeof(struct sadb_prop)) {
		ipsec_log(LOG_DEBUG, "key_acquire2: invalid message is passed.\n");
		return key_senderror(so, m, EINVAL);
	}
	struct secasindex saidx;
	key_setsecasidx(&saidx, proto, 0, 0, mhp, false);
	if (key_getsah(&saidx) != nullptr) {
		ipsec_log(LOG_DEBUG, "key_acquire2: a SA exists already.\n");
		return key_senderror(so, m, EEXIST);
	}
	int error = key_acquire(&saidx, nullptr);
	if (error != 0) {
		ipsec_log(LOG_DEBUG, "key_acquire2: error %d returned from key_acquire.\n", error);
		return key_senderror(so, m, error);
	}
	return key_sendup_mbuf(so, m, KEY_SENDUP_REGISTERED);
}

// ---- Policy messages ----

void key_setspidx(struct secpolicyindex *idx, const struct sadb_msghdr *mhp)
{
	memset(idx, 0, sizeof(*idx));
	const struct sadb_address *s = ext_addr(mhp, SADB_EXT_ADDRESS_SRC);
	const struct sadb_address *d = ext_addr(mhp, SADB_EXT_ADDRESS_DST);
	copy_sa(&idx->src, ext_sa(mhp, SADB_EXT_ADDRESS_SRC));
	copy_sa(&idx->dst, ext_sa(mhp, SADB_EXT_ADDRESS_DST));
	idx->prefs = s->sadb_address_prefixlen;
	idx->prefd = d->sadb_address_prefixlen;
	// The protocol comes from the source address; key_check_addrs has made sure that the
	// destination's is equal.
	idx->ul_proto = s->sadb_address_proto;
}

bool key_policy_ext_ok(const struct sadb_msghdr *mhp)
{
	return key_addrs_present(mhp) && key_has_policy_ext(mhp);
}

const struct sadb_x_policy *ext_policy(const struct sadb_msghdr *mhp)
{
	return reinterpret_cast<const struct sadb_x_policy *>(mhp->ext[SADB_X_EXT_POLICY]);
}

// Adds a policy, or with SPDUPDATE replaces the one it finds. The old policy is looked up by id if
// the message gives one, else by selector and direction.
int key_spdadd(struct socket *so, struct mbuf *m, const struct sadb_msghdr *mhp)
{
	if (!key_policy_ext_ok(mhp) || (mhp->ext[SADB_EXT_LIFETIME_HARD] != nullptr &&
	    mhp->extlen[SADB_EXT_LIFETIME_HARD] < (int)sizeof(struct sadb_lifetime))) {
		ipsec_log(LOG_DEBUG, "key_spdadd: invalid message is passed.\n");
		return key_senderror(so, m, EINVAL);
	}
	uint8_t type = mhp->msg->sadb_msg_type;
	struct secpolicyindex spidx;
	key_setspidx(&spidx, mhp);
	// The const_cast is for writing the assigned id into the request buffer, from which the reply
	// is copied; key_msg2sp writes request ids there in the same way.
	struct sadb_x_policy *xpl0 = const_cast<struct sadb_x_policy *>(ext_policy(mhp));
	if (xpl0->sadb_x_policy_dir != IPSEC_DIR_INBOUND && xpl0->sadb_x_policy_dir != IPSEC_DIR_OUTBOUND) {
		ipsec_log(LOG_DEBUG, "key_spdadd: Invalid SP direction.\n");
		return key_senderror(so, m, EINVAL);
	}
	if (xpl0->sadb_x_policy_type == IPSEC_POLICY_ENTRUST || xpl0->sadb_x_policy_type == IPSEC_POLICY_BYPASS) {
		ipsec_log(LOG_DEBUG, "key_spdadd: Invalid policy type.\n");
		return key_senderror(so, m, EINVAL);
	}
	if (type != SADB_X_SPDSETIDX && xpl0->sadb_x_policy_type == IPSEC_POLICY_IPSEC &&
	    mhp->extlen[SADB_X_EXT_POLICY] <= (int)sizeof(*xpl0)) {
		ipsec_log(LOG_DEBUG, "key_spdadd: some policy requests part required.\n");
		return key_senderror(so, m, EINVAL);
	}
	struct secpolicy *old = xpl0->sadb_x_policy_id != 0 ? key_getspbyid(xpl0->sadb_x_policy_id) :
	    key_getsp(&spidx, xpl0->sadb_x_policy_dir);
	// A policy found here carries a reference from the lookup, so each way out has to release it.
	if (old != nullptr && (old->readonly || old->persistent)) {
		ipsec_log(LOG_DEBUG, "key_spdadd: tried to alter readonly/persistent SP.\n");
		key_freesp(old);
		return key_senderror(so, m, EPERM);
	}
	if (old != nullptr) {
		if (type == SADB_X_SPDUPDATE) {
			// Marked dead first so that selector lookups miss it. key_freesp gives back the
			// lookup's reference and key_sp_unlink the list's, after which old may be gone.
			key_sp_dead(old);
			key_freesp(old);
			key_sp_unlink(old);
		} else {
			ipsec_log(LOG_DEBUG, "key_spdadd: a SP entry exists already.\n");
			key_freesp(old);
			return key_senderror(so, m, EEXIST);
		}
	}
	int error;
	struct secpolicy *sp = key_msg2sp(xpl0, (size_t)mhp->extlen[SADB_X_EXT_POLICY], &error);
	if (sp == nullptr)
		return key_senderror(so, m, error);
	// sp is not on a direction list yet, so key_freesp on the failure paths destroys it with its
	// requests.
	if ((error = keydb_setsecpolicyindex(sp, &spidx)) != 0) {
		key_freesp(sp);
		return key_senderror(so, m, error);
	}
	// The requests have to agree with the selector: tunnel requests want a selector without ports,
	// and request addresses, where given, must be of the selector's family.
	bool ok = spidx.src.ss_family == spidx.dst.ss_family && spidx.src.ss_len == spidx.dst.ss_len;
	for (const struct ipsecrequest *r = sp->req; ok && r != nullptr; r = r->next) {
		if (r->saidx.mode == IPSEC_MODE_TUNNEL) {
			if ((spidx.src.ss_family == AF_INET || spidx.src.ss_family == AF_INET6) &&
			    sa_port(ss_sa(&spidx.src)) != 0)
				ok = false;
			if ((spidx.dst.ss_family == AF_INET || spidx.dst.ss_family == AF_INET6) &&
			    sa_port(ss_sa(&spidx.dst)) != 0)
				ok = false;
		}
		if (r->saidx.src.ss_family != 0 && r->saidx.src.ss_family != spidx.src.ss_family)
			ok = false;
		if (r->saidx.dst.ss_family != 0 && r->saidx.dst.ss_family != spidx.dst.ss_family)
			ok = false;
	}
	if (!ok) {
		key_freesp(sp);
		return key_senderror(so, m, EINVAL);
	}
	sp->created = key_now();
	sp->lastused = sp->created;
	if (const struct sadb_lifetime *lt =
		reinterpret_cast<const struct sadb_lifetime *>(mhp->ext[SADB_EXT_LIFETIME_HARD])) {
		// Seconds since creation, and below it seconds since last use; the timer takes 0 as no
		// limit.
		sp->lifetime = (long)lt->sadb_lifetime_addtime;
		sp->validtime = (long)lt->sadb_lifetime_usetime;
	}
	// Linked last, when checks and lifetimes are done, so lookups and the timer see a finished
	// policy.
	key_sp_link(sp);
	if (type == SADB_X_SPDUPDATE)
		if (struct secspacq *acq = key_getspacq(&spidx)) {
			acq->created = key_now();
			acq->count = 0;
		}
	ipsec_invalpcbcacheall();

	// The reply names the policy by the id it was given.
	xpl0->sadb_x_policy_id = sp->id;
	static const int parts[] = { SADB_EXT_RESERVED, SADB_X_EXT_POLICY, SADB_EXT_LIFETIME_HARD, SADB_EXT_ADDRESS_SRC,
		SADB_EXT_ADDRESS_DST };
	// Two deep parts: the header, and the policy extension with the ids written into it above.
	return key_reply(so, m, key_gather_reply(m, mhp, 2, parts, (int)nitems(parts)), KEY_SENDUP_ALL);
}

int key_spddelete(struct socket *so, struct mbuf *m, const struct sadb_msghdr *mhp)
{
	if (!key_policy_ext_ok(mhp)) {
		ipsec_log(LOG_DEBUG, "key_spddelete: invalid message is passed.\n");
		return key_senderror(so, m, EINVAL);
	}
	struct secpolicyindex spidx;
	key_setspidx(&spidx, mhp);
	struct sadb_x_policy *xpl0 = const_cast<struct sadb_x_policy *>(ext_policy(mhp));
	if (xpl0->sadb_x_policy_dir != IPSEC_DIR_INBOUND && xpl0->sadb_x_policy_dir != IPSEC_DIR_OUTBOUND) {
		ipsec_log(LOG_DEBUG, "key_spddelete: Invalid SP direction.\n");
		return key_senderror(so, m, EINVAL);
	}
	struct secpolicy *sp = key_getsp(&spidx, xpl0->sadb_x_policy_dir);
	if (sp == nullptr) {
		ipsec_log(LOG_DEBUG, "key_spddelete: no SP found.\n");
		return key_senderror(so, m, EINVAL);
	}
	if (sp->persistent) {
		key_freesp(sp);
		return key_senderror(so, m, EPERM);
	}
	// Copied out while the reference is held; after the two releases below sp may be gone.
	xpl0->sadb_x_policy_id = sp->id;
	key_sp_dead(sp);
	key_freesp(sp);
	key_sp_unlink(sp);
	ipsec_invalpcbcacheall();
	return key_reply_parts(so, m, mhp, parts_policy_addrs, nitems(parts_policy_addrs), KEY_SENDUP_ALL);
}

int key_spddelete2(struct socket *so, struct mbuf *m, const struct sadb_msghdr *mhp)
{
	if (!key_has_policy_ext(mhp)) {
		ipsec_log(LOG_DEBUG, "key_spddelete2: invalid message is passed.\n");
		return key_senderror(so, m, EINVAL);
	}
	uint32_t id = ext_policy(mhp)->sadb_x_policy_id;
	struct secpolicy *sp = key_getspbyid(id);
	if (sp == nullptr) {
		ipsec_log(LOG_DEBUG, "key_spddelete2: no SP found id:%u.\n", id);
		return key_senderror(so, m, EINVAL);
	}
	if (sp->persistent) {
		ipsec_log(LOG_DEBUG, "key_spddelete2: attempt to remove persistent SP:%u.\n", id);
		key_freesp(sp);
		return key_senderror(so, m, EPERM);
	}
	key_sp_dead(sp);
	key_freesp(sp);
	key_sp_unlink(sp);
	ipsec_invalpcbcacheall();
	return key_reply_parts(so, m, mhp, parts_policy, nitems(parts_policy), KEY_SENDUP_ALL);
}

int key_spdget(struct socket *so, struct mbuf *m, const struct sadb_msghdr *mhp)
{
	if (!key_has_policy_ext(mhp)) {
		ipsec_log(LOG_DEBUG, "key_spdget: invalid message is passed.\n");
		return key_senderror(so, m, EINVAL);
	}
	uint32_t id = ext_policy(mhp)->sadb_x_policy_id;
	struct secpolicy *sp = key_getspbyid(id);
	if (sp == nullptr) {
		ipsec_log(LOG_DEBUG, "key_spdget: no SP found id:%u.\n", id);
		return key_senderror(so, m, ENOENT);
	}
	struct mbuf *n = key_setdumpsp(sp, SADB_X_SPDGET, 0, mhp->msg->sadb_msg_pid);
	key_freesp(sp);
	return key_reply(so, m, n, KEY_SENDUP_ONE);
}

int key_spddump(struct socket *so, struct mbuf *m, const struct sadb_msghdr *mhp)
{
	uint32_t cnt = 0;
	struct secpolicy *sp;
	for (int dir = 0; dir < 3; dir++)
		TAILQ_FOREACH(sp, &sptree[dir], chain)
			cnt++;
	if (cnt == 0)
		return key_senderror(so, m, ENOENT);
	uint32_t pid = mhp->msg->sadb_msg_pid;
	for (int dir = 0; dir < 3; dir++) {
		TAILQ_FOREACH(sp, &sptree[dir], chain) {
			// Counts down, so the message for the last policy carries sequence 0 and marks the
			// end: with 3 policies the numbers are 2, 1, 0.
			--cnt;
			if (struct mbuf *n = key_setdumpsp(sp, SADB_X_SPDDUMP, cnt, pid))
				key_sendup_mbuf(so, n, KEY_SENDUP_ONE);
		}
	}
	m_freem(m);
	return 0;
}

int key_spdflush(struct socket *so, struct mbuf *m, const struct sadb_msghdr *mhp)
{
	if (m->m_pkthdr.len != (int)sizeof(struct sadb_msg))
		return key_senderror(so, m, EINVAL);
	struct secpolicy *sp, *next;
	TAILQ_FOREACH_SAFE(sp, &sptailq, tailq, next) {
		if (sp->state != IPSEC_SPSTATE_ALIVE || sp->persistent)
			continue;
		key_sp_dead(sp);
		// Unlinking may release the record.
		key_sp_unlink(sp);
	}
	ipsec_invalpcbcacheall();
	return key_reply_header(so, m, "key_spdflush: No more memory.\n");
}

// Indexed by message type; key_parse bounds the type by SADB_MAX before the lookup and answers a
// null entry with EINVAL. Three entries share key_spdadd, which tells them apart by the type in
// the header.
key_handler_t *const key_typesw[SADB_MAX + 1] = {
	nullptr,        key_getspi,  key_update,  key_add,     key_delete,    key_get,
	key_acquire2,   key_register, nullptr,    key_flush,   key_dump,      key_promisc,
	nullptr,        key_spdadd,  key_spdadd,  key_spddelete, key_spdget,  nullptr,
	key_spddump,    key_spdflush, key_spdadd, nullptr,     key_spddelete2,
};

// ---- Validation ----

const uint16_t minsize[SADB_EXT_MAX + 1] = {
	0, sizeof(struct sadb_sa), sizeof(struct sadb_lifetime), sizeof(struct sadb_lifetime),
	sizeof(struct sadb_lifetime), sizeof(struct sadb_address), sizeof(struct sadb_address),
	sizeof(struct sadb_address), sizeof(struct sadb_key), sizeof(struct sadb_key), sizeof(struct sadb_ident),
	sizeof(struct sadb_ident), 16, sizeof(struct sadb_prop), sizeof(struct sadb_supported),
	sizeof(struct sadb_supported), sizeof(struct sadb_spirange), 0, sizeof(struct sadb_x_policy),
	sizeof(struct sadb_x_sa2),
};
// Upper bounds by extension type; 0 leaves the size open, as for addresses, keys and policies,
// whose length varies.
const uint16_t maxsize[SADB_EXT_MAX + 1] = {
	0, sizeof(struct sadb_sa), sizeof(struct sadb_lifetime), sizeof(struct sadb_lifetime),
	sizeof(struct sadb_lifetime), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, sizeof(struct sadb_spirange), 0, 0,
	sizeof(struct sadb_x_sa2),
};

// The extension walk; EINVAL without reply on a malformed message.
int key_align(struct mbuf *m, struct sadb_msghdr *mhp)
{
	// Fills mhp for the handlers. The message has to be in one buffer, since the pointers stored
	// here reach straight into it.
	memset(mhp, 0, sizeof(*mhp));
	uint8_t *base = mtod(m, uint8_t *);
	mhp->msg = reinterpret_cast<struct sadb_msg *>(base);
	int end = (int)mhp->msg->sadb_msg_len * (int)PFKEY_UNIT;
	// The length the sender claims, in units, may not reach past the bytes in the buffer.
	if (mhp->msg->sadb_msg_len < 3 || end > m->m_len) {
		pfkeystat.out_invlen++;
		return EINVAL;
	}
	mhp->ext[0] = reinterpret_cast<struct sadb_ext *>(base);
	mhp->extlen[0] = (int)sizeof(struct sadb_msg);
	int off = (int)sizeof(struct sadb_msg);
	while (off < end) {
		if (end - off < (int)sizeof(struct sadb_ext)) {
			pfkeystat.out_invlen++;
			return EINVAL;
		}
		struct sadb_ext *ext = reinterpret_cast<struct sadb_ext *>(base + off);
		uint16_t type = ext->sadb_ext_type;
		if (type < 1 || type > SADB_EXT_MAX || type == SADB_X_EXT_KMPRIVATE) {
			ipsec_log(LOG_DEBUG, "key_align: invalid ext_type %u is passed.\n", type);
			pfkeystat.out_invexttype++;
			return EINVAL;
		}
		// One of each type at most, since mhp has one slot for it.
		if (mhp->ext[type] != nullptr) {
			ipsec_log(LOG_DEBUG, "key_align: duplicate ext_type %u is passed.\n", type);
			pfkeystat.out_dupext++;
			return EINVAL;
		}
		int extlen = (int)ext->sadb_ext_len * (int)PFKEY_UNIT;
		// A length of 0 would leave off in place and the walk would not end.
		if (extlen == 0 || extlen > end - off || extlen < minsize[type] ||
		    (maxsize[type] != 0 && extlen > maxsize[type])) {
			pfkeystat.out_invlen++;
			return EINVAL;
		}
		int baselen = 0;
		if (type == SADB_EXT_ADDRESS_SRC || type == SADB_EXT_ADDRESS_DST || type == SADB_EXT_ADDRESS_PROXY)
			baselen = (int)sizeof(struct sadb_address);
		else if ((type == SADB_EXT_IDENTITY_SRC || type == SADB_EXT_IDENTITY_DST) &&
		    reinterpret_cast<struct sadb_ident *>(ext)->sadb_ident_type == SADB_IDENTTYPE_ADDR)
			baselen = (int)sizeof(struct sadb_ident);
		if (baselen != 0) {
			const struct sockaddr *sa = reinterpret_cast<const struct sockaddr *>(base + off + baselen);
			// The tests run left to right, so sa_len is read once the extension is known to hold
			// that byte. The size must match exactly: an IPv4 address needs 8 + 16 = 24 bytes and
			// an IPv6 one 8 + 32 = 40.
			if (extlen < baselen + 1 || extlen != baselen + (int)pfkey_align(sa->sa_len) || sa->sa_len == 0) {
				pfkeystat.out_invlen++;
				return EINVAL;
			}
		}
		mhp->ext[type] = ext;
		mhp->extoff[type] = off;
		mhp->extlen[type] = extlen;
		off += extlen;
	}
	return 0;
}

// Source and destination must agree and be a supported family.
int key_check_addrs(const struct sadb_msghdr *mhp)
{
	const struct sadb_address *s = ext_addr(mhp, SADB_EXT_ADDRESS_SRC);
	const struct sadb_address *d = ext_addr(mhp, SADB_EXT_ADDRESS_DST);
	const struct sockaddr *ssa = ext_sa(mhp, SADB_EXT_ADDRESS_SRC);
	const struct sockaddr *dsa = ext_sa(mhp, SADB_EXT_ADDRESS_DST);
	if (s->sadb_address_proto != d->sadb_address_proto) {
		ipsec_log(LOG_DEBUG, "key_parse: upper layer protocol mismatched.\n");
		return EINVAL;
	}
	if (ssa->sa_family != dsa->sa_family) {
		ipsec_log(LOG_DEBUG, "key_parse: address family mismatched.\n");
		return EINVAL;
	}
	if (ssa->sa_len != dsa->sa_len) {
		ipsec_log(LOG_DEBUG, "key_parse: address struct size mismatched.\n");
		return EINVAL;
	}
	unsigned plen;
	if (ssa->sa_family == AF_INET) {
		if (ssa->sa_len != sizeof(struct sockaddr_in))
			return EINVAL;
		plen = 32;
	} else if (ssa->sa_family == AF_INET6) {
		if (ssa->sa_len != sizeof(struct sockaddr_in6))
			return EINVAL;
		plen = 128;
	} else {
		ipsec_log(LOG_DEBUG, "key_parse: unsupported address family.\n");
		return EAFNOSUPPORT;
	}
	// Refused here, so prefix lengths in stored selectors stay within the address; 0xff, which
	// key_setsadbaddr takes as a full address, does not come in this way.
	if (s->sadb_address_prefixlen > plen || d->sadb_address_prefixlen > plen) {
		ipsec_log(LOG_DEBUG, "key_parse: illegal prefixlen.\n");
		return EINVAL;
	}
	return 0;
}

// Pairs message and SA types: messages from GETSPI to ACQUIRE and EXPIRE need a type, while policy
// messages must leave it unspecified. REGISTER, FLUSH and DUMP take either.
int key_check_satype(uint8_t type, uint8_t satype)
{
	switch (satype) {
	case SADB_SATYPE_UNSPEC:
		if ((type >= SADB_GETSPI && type <= SADB_ACQUIRE) || type == SADB_EXPIRE) {
			ipsec_log(LOG_DEBUG, "key_parse: must specify satype when msg type=%u.\n", type);
			return EINVAL;
		}
		return 0;
	case SADB_SATYPE_AH:
	case SADB_SATYPE_ESP:
	case SADB_X_SATYPE_IPCOMP:
	case SADB_X_SATYPE_TCPSIGNATURE:
		if ((type >= SADB_X_SPDUPDATE && type <= SADB_X_SPDGET) || type == SADB_X_SPDDUMP ||
		    type == SADB_X_SPDFLUSH || type == SADB_X_SPDSETIDX || type == SADB_X_SPDDELETE2) {
			ipsec_log(LOG_DEBUG, "key_parse: illegal satype=%u\n", satype);
			return EINVAL;
		}
		return 0;
	case 5:
	case 6:
	case 7:
	case 8:
		ipsec_log(LOG_DEBUG, "key_parse: type %u isn't supported.\n", satype);
		return EOPNOTSUPP;
	case SADB_SATYPE_PROMISC_ON:
		// Valid for the promiscuous message alone; with any other it falls through to the error.
		if (type == SADB_X_PROMISC)
			return 0;
		[[fallthrough]];
	default:
		ipsec_log(LOG_DEBUG, "key_parse: invalid type %u is passed.\n", satype);
		return EINVAL;
	}
}

} // namespace

// Turns the request itself into the error reply for its sender, so the caller must not touch m
// afterwards. If m_pullup fails the mbuf is gone, and the caller gets ENOBUFS instead of the code
// it passed.
int key_senderror(struct socket *so, struct mbuf *m, int code)
{
	if (m->m_len < (int)sizeof(struct sadb_msg) && (m = m_pullup(m, (int)sizeof(struct sadb_msg))) == nullptr)
		return ENOBUFS;
	mtod(m, struct sadb_msg *)->sadb_msg_errno = (uint8_t)code;
	return key_sendup_mbuf(so, m, KEY_SENDUP_ONE);
}

// Entry for a message written to a PF_KEY socket. m is used up in all cases: freed, sent back as
// an error, or handed to a handler that frees it or sends it on.
int key_parse(struct mbuf *m, struct socket *so)
{
	if (m->m_len < (int)sizeof(struct sadb_msg) && (m = m_pullup(m, (int)sizeof(struct sadb_msg))) == nullptr)
		return ENOBUFS;
	struct sadb_msg *msg = mtod(m, struct sadb_msg *);
	if ((m->m_flags & M_PKTHDR) == 0) {
		ipsec_log(LOG_DEBUG, "key_parse: invalid message length.\n");
		pfkeystat.out_invlen++;
		return key_senderror(so, m, EINVAL);
	}
	if (msg->sadb_msg_version != PF_KEY_V2) {
		ipsec_log(LOG_DEBUG, "key_parse: PF_KEY version %u is mismatched.\n", msg->sadb_msg_version);
		pfkeystat.out_invver++;
		return key_senderror(so, m, EINVAL);
	}
	// This bound is what keeps the index into key_typesw inside the table.
	if (msg->sadb_msg_type > SADB_MAX) {
		ipsec_log(LOG_DEBUG, "key_parse: invalid type %u is passed.\n", msg->sadb_msg_type);
		pfkeystat.out_invmsgtype++;
		return key_senderror(so, m, EINVAL);
	}
	int len = m->m_pkthdr.len;
	if (len > (int)PFKEY_MSG_MAX) {
		m_freem(m);
		return ENOBUFS;
	}
	// One buffer, 8-byte aligned: the handlers read the extensions'
	// 64-bit fields in place.
	if (m->m_next != nullptr || (mtod(m, uintptr_t) & 7) != 0) {
		struct mbuf *n = m_getcl(M_NOWAIT, MT_DATA, M_PKTHDR);
		if (n == nullptr) {
			m_freem(m);
			return ENOBUFS;
		}
		m_copydata(m, 0, len, mtod(n, void *));
		n->m_len = len;
		n->m_pkthdr.len = len;
		m_freem(m);
		m = n;
		// msg pointed into the mbuf just freed and has to follow the copy.
		msg = mtod(m, struct sadb_msg *);
	}
	struct sadb_msghdr mh;
	int error = key_align(m, &mh);
	if (error != 0) {
		m_freem(m);
		return error;
	}
	error = key_check_satype(msg->sadb_msg_type, msg->sadb_msg_satype);
	if (error != 0) {
		pfkeystat.out_invsatype++;
		return key_senderror(so, m, error);
	}
	// Messages with one address or none pass here; handlers that need both test for them.
	if (mh.ext[SADB_EXT_ADDRESS_SRC] != nullptr && mh.ext[SADB_EXT_ADDRESS_DST] != nullptr &&
	    (error = key_check_addrs(&mh)) != 0) {
		pfkeystat.out_invaddr++;
		return key_senderror(so, m, error);
	}
	key_handler_t *h = key_typesw[msg->sadb_msg_type];
	if (h == nullptr) {
		pfkeystat.out_invmsgtype++;
		return key_senderror(so, m, EINVAL);
	}
	return h(so, m, &mh);
}

// ---- Policy records ----

struct secpolicy *key_newsp(uint32_t id)
{
	// Makes a policy with one reference that lookups do not see yet: it is dead and on no
	// direction list until key_sp_link, and key_default_policy sets its own alive by hand. Null
	// means no memory, an id in use or no id left.
	if (id > IPSEC_MANUAL_REQID_MAX) {
		ipsec_log(LOG_DEBUG, "key_newsp: policy_id=%u range violation, updated by kernel.\n", id);
		id = 0;
	}
	if (id != 0) {
		struct secpolicy *sp;
		TAILQ_FOREACH(sp, &sptailq, tailq) {
			if (sp->id == id) {
				ipsec_log(LOG_DEBUG, "key_newsp: policy_id(%u) has been used.\n", id);
				return nullptr;
			}
		}
	}
	struct secpolicy *sp = keydb_newsecpolicy();
	if (sp == nullptr)
		return nullptr;
	sp->id = id != 0 ? id : keydb_newspid();
	if (sp->id == 0) {
		ipsec_log(LOG_DEBUG, "key_newsp: new policy_id allocation failed.");
		keydb_delsecpolicy(sp);
		return nullptr;
	}
	sp->refcnt = 1;
	sp->state = IPSEC_SPSTATE_DEAD;
	return sp;
}

// Finds the stored policy with this very selector, for the message handlers; key_allocsp is the
// lookup for traffic. The caller owns the reference and gives it back with key_freesp.
struct secpolicy *key_getsp(const struct secpolicyindex *spidx, uint8_t dir)
{
	if (dir > IPSEC_DIR_OUTBOUND)
		return nullptr;
	struct secpolicy *sp;
	TAILQ_FOREACH(sp, &sptree[dir], chain) {
		if (sp->state == IPSEC_SPSTATE_DEAD || sp->spidx == nullptr)
			continue;
		if (key_cmpspidx_exactly(spidx, sp->spidx)) {
			sp->refcnt++;
			return sp;
		}
	}
	return nullptr;
}

struct secpolicy *key_getspbyid(uint32_t id)
{
	struct secpolicy *sp;
	TAILQ_FOREACH(sp, &sptailq, tailq) {
		if (sp->id == id) {
			sp->refcnt++;
			return sp;
		}
	}
	return nullptr;
}

// The policy for a packet: the first live one in the direction whose selector covers it. The
// caller owns a reference. Null means that no policy matched; the default policy is not applied
// here.
struct secpolicy *key_allocsp(const struct secpolicyindex *spidx, uint8_t dir)
{
	if (dir != IPSEC_DIR_INBOUND && dir != IPSEC_DIR_OUTBOUND)
		return nullptr;
	bool trace = (key_debug_level & 0x42) == 0x42;
	if (trace) {
		printf("*** objects\n");
		kdebug_secpolicyindex(spidx);
	}
	struct secpolicy *sp;
	TAILQ_FOREACH(sp, &sptree[dir], chain) {
		if (sp->state != IPSEC_SPSTATE_ALIVE || sp->spidx == nullptr)
			continue;
		if (trace) {
			printf("*** in SPD\n");
			kdebug_secpolicyindex(sp->spidx);
		}
		if (key_cmpspidx_withmask(sp->spidx, spidx)) {
			if (sp->dir != dir)
				ipsec_log(LOG_DEBUG, "%s: direction mismatched (TREE=%u SP=%u), anyway continue.\n",
				    "key_allocsp", dir, sp->dir);
			// Keeps the policy from ageing out by validtime, which the timer measures from the
			// last use.
			sp->lastused = key_now();
			sp->refcnt++;
			if ((key_debug_level & 0x41) == 0x41)
				printf("DP key_allocsp cause refcnt++:%d SP:%p\n", sp->refcnt, sp);
			return sp;
		}
	}
	return nullptr;
}

// The inbound policy a tunnelled packet satisfies: its first tunnel
// request's selector takes the inner addresses, each later one must have
// the inner ends as its predecessor's SA ends, and the request reached
// must have the outer ones.
struct secpolicy *key_gettunnel(const struct sockaddr *osrc, const struct sockaddr *odst,
    const struct sockaddr *isrc, const struct sockaddr *idst)
{
	if (isrc->sa_family != idst->sa_family) {
		ipsec_log(LOG_ERR, "protocol family mismatched %u != %u\n", isrc->sa_family, idst->sa_family);
		return nullptr;
	}
	struct secpolicy *sp;
	TAILQ_FOREACH(sp, &sptree[IPSEC_DIR_INBOUND], chain) {
		if (sp->state == IPSEC_SPSTATE_DEAD)
			continue;
		const struct ipsecrequest *prev = nullptr, *last = nullptr;
		bool found = false;
		for (const struct ipsecrequest *r = sp->req; r != nullptr && !found; r = r->next) {
			if (r->saidx.mode != IPSEC_MODE_TUNNEL)
				continue;
			// prev is the tunnel request before r. With requests T1 and T2, T1 takes the inner
			// ends by the selector, and T2 requires them to equal T1's SA ends; whichever is
			// reached needs its own SA ends to equal the outer addresses.
			prev = last;
			last = r;
			if (prev == nullptr) {
				if (sp->spidx == nullptr)
					break;
				if (isrc->sa_len > KEY_SS_MAXSIZE || idst->sa_len > KEY_SS_MAXSIZE)
					continue;
				// Starts from the policy's own selector, so protocol and prefixes agree by
				// themselves and the masked compare tests just the inner ends.
				struct secpolicyindex inner = *sp->spidx;
				memcpy(&inner.src, isrc, isrc->sa_len);
				memcpy(&inner.dst, idst, idst->sa_len);
				if (!key_cmpspidx_withmask(sp->spidx, &inner))
					break;
			} else if (key_sockaddrcmp(isrc, ss_sa(&prev->saidx.src), 0) != 0 ||
			    key_sockaddrcmp(idst, ss_sa(&prev->saidx.dst), 0) != 0) {
				continue;
			}
			found = key_sockaddrcmp(osrc, ss_sa(&r->saidx.src), 0) == 0 &&
			    key_sockaddrcmp(odst, ss_sa(&r->saidx.dst), 0) == 0;
		}
		if (found) {
			sp->lastused = key_now();
			sp->refcnt++;
			return sp;
		}
	}
	return nullptr;
}

// Drops one reference; the last one frees the requests, with their SA references, and then the
// record. sp must not be used after the call unless another reference is held.
void key_freesp(struct secpolicy *sp)
{
	sp->refcnt--;
	if ((key_debug_level & 0x41) == 0x41)
		printf("DP freesp cause refcnt--:%d SP:%p\n", sp->refcnt, sp);
	if (sp->refcnt > 0)
		return;
	key_freereqs(sp);
	keydb_delsecpolicy(sp);
}

// Hides the policy from key_getsp, key_allocsp and key_gettunnel; the record stays listed until
// key_sp_unlink.
void key_sp_dead(struct secpolicy *sp)
{
	sp->state = IPSEC_SPSTATE_DEAD;
}

// linked guards the removal, so a policy that is on no direction list loses just the reference.
// That reference is the one key_newsp gave, so this is to be called once for a policy.
void key_sp_unlink(struct secpolicy *sp)
{
	if (sp->linked) {
		TAILQ_REMOVE(&sptree[sp->dir], sp, chain);
		sp->linked = 0;
	}
	key_freesp(sp);
}

// Parses a policy extension into an unlinked policy with one reference. xpl0 is const in name
// only: request ids the kernel picks are written back into it for the reply.
struct secpolicy *key_msg2sp(const struct sadb_x_policy *xpl0, size_t len, int *error)
{
	if (len != (size_t)xpl0->sadb_x_policy_len * PFKEY_UNIT) {
		ipsec_log(LOG_DEBUG, "key_msg2sp: Invalid msg length.\n");
		*error = EINVAL;
		return nullptr;
	}
	struct secpolicy *sp = key_newsp(xpl0->sadb_x_policy_id);
	if (sp == nullptr) {
		*error = ENOBUFS;
		return nullptr;
	}
	sp->dir = xpl0->sadb_x_policy_dir;
	sp->policy = xpl0->sadb_x_policy_type;
	switch (xpl0->sadb_x_policy_type) {
	// These take no requests, so anything behind the fixed part is ignored.
	case IPSEC_POLICY_DISCARD:
	case IPSEC_POLICY_NONE:
	case IPSEC_POLICY_ENTRUST:
	case IPSEC_POLICY_BYPASS:
		*error = 0;
		return sp;
	case IPSEC_POLICY_IPSEC:
		break;
	default:
		ipsec_log(LOG_DEBUG, "key_msg2sp: invalid policy type.\n");
		key_freesp(sp);
		*error = EINVAL;
		return nullptr;
	}
	if (len <= 8) {
		ipsec_log(LOG_DEBUG, "key_msg2sp: Invalid msg length.\n");
		key_freesp(sp);
		*error = EINVAL;
		return nullptr;
	}
	long tlen = (long)len - (long)sizeof(*xpl0);
	const uint8_t *p = reinterpret_cast<const uint8_t *>(xpl0 + 1);
	// tail points at the link to fill next, so requests keep the message's order, in which
	// key_gettunnel walks them.
	struct ipsecrequest **tail = &sp->req;
	const char *why = nullptr;
	int err = EINVAL;
	while (tlen > 0) {
		struct sadb_x_ipsecrequest *xisr =
		    const_cast<struct sadb_x_ipsecrequest *>(reinterpret_cast<const struct sadb_x_ipsecrequest *>(p));
		// The size test comes first, so the length field is read from bytes that exist. A length
		// under the struct's size could stop the walk from moving on.
		if (tlen < (long)sizeof(*xisr) || xisr->sadb_x_ipsecrequest_len < sizeof(*xisr)) {
			why = "key_msg2sp: invalid ipsecrequest length.\n";
			break;
		}
		if (xisr->sadb_x_ipsecrequest_len > tlen) {
			why = "key_msg2sp: becoming tlen < 0.\n";
			break;
		}
		struct ipsecrequest *r = (struct ipsecrequest *)malloc(sizeof(*r), M_SECA, M_NOWAIT | M_ZERO);
		if (r == nullptr) {
			why = "key_msg2sp: No more memory.\n";
			err = ENOBUFS;
			break;
		}
		*tail = r;
		// The request hangs on the policy before its fields are checked, so key_freesp frees it on
		// the errors below.
		tail = &r->next;
		r->sp = sp;
		uint16_t proto = xisr->sadb_x_ipsecrequest_proto;
		if (proto != IPPROTO_ESP && proto != IPPROTO_AH && proto != IPPROTO_IPCOMP) {
			ipsec_log(LOG_DEBUG, "key_msg2sp: invalid proto type=%u\n", proto);
			err = EPROTONOSUPPORT;
			break;
		}
		r->saidx.proto = proto;
		uint8_t mode = xisr->sadb_x_ipsecrequest_mode;
		if (mode != IPSEC_MODE_TRANSPORT && mode != IPSEC_MODE_TUNNEL) {
			ipsec_log(LOG_DEBUG, "key_msg2sp: invalid mode=%u\n", mode);
			break;
		}
		r->saidx.mode = mode;
		uint8_t level = xisr->sadb_x_ipsecrequest_level;
		// Levels up to REQUIRE carry no request id, so saidx.reqid stays 0, which fits any head in
		// CMP_MODE_REQID.
		if (level <= IPSEC_LEVEL_REQUIRE) {
			r->level = level;
		} else if (level == IPSEC_LEVEL_UNIQUE) {
			uint32_t reqid = xisr->sadb_x_ipsecrequest_reqid;
			if (reqid > IPSEC_MANUAL_REQID_MAX) {
				ipsec_log(LOG_DEBUG, "key_msg2sp: reqid=%u range violation, updated by kernel.\n", reqid);
				reqid = 0;
			}
			if (reqid == 0) {
				// Raised before use and wrapped back to 0x4000, so the id is not 0, which stands
				// for no id.
				auto_reqid = auto_reqid == 0xffffffffu ? 0x4000 : auto_reqid + 1;
				reqid = auto_reqid;
				xisr->sadb_x_ipsecrequest_reqid = (uint16_t)reqid;
			}
			r->level = level;
			r->saidx.reqid = reqid;
		} else {
			ipsec_log(LOG_DEBUG, "key_msg2sp: invalid level=%u\n", level);
			break;
		}
		if (xisr->sadb_x_ipsecrequest_len > sizeof(*xisr)) {
			const uint8_t *a = p + sizeof(*xisr);
			// Each address starts with its length byte, and the destination lies right behind the
			// source. For two 16-byte ones room is 32: a[0] = 16, then a[16] = 16, and 16 + 16
			// reaches the end exactly. a[0] + 2 > room is tested before a[a[0]] is read.
			long room = (long)xisr->sadb_x_ipsecrequest_len - (long)sizeof(*xisr);
			// Both addresses lie inside the request.
			if (room < 2 || a[0] > KEY_SS_MAXSIZE || a[0] + 2 > room ||
			    (long)a[0] + a[a[0]] > room || a[a[0]] > KEY_SS_MAXSIZE) {
				why = "key_msg2sp: invalid request address length.\n";
				break;
			}
			memcpy(&r->saidx.src, a, a[0]);
			memcpy(&r->saidx.dst, a + a[0], a[a[0]]);
		}
		tlen -= xisr->sadb_x_ipsecrequest_len;
		p += xisr->sadb_x_ipsecrequest_len;
		why = nullptr;
		err = 0;
	}
	// err is 0 after a good request, so a break in a later one shows as bytes left over, since
	// tlen is lowered at the end of a round. That gives EINVAL unless the break set its own code.
	if (tlen > 0 || err != 0) {
		if (why != nullptr)
			ipsec_log(LOG_DEBUG, "%s", why);
		key_freesp(sp);
		*error = err != 0 ? err : EINVAL;
		return nullptr;
	}
	*error = 0;
	return sp;
}

// ---- SA references ----

void key_freesav(struct secasvar *sav)
{
	// Gives back one reference; at zero the SA is unlinked and its keys are wiped. The list's own
	// reference counts as one, so an SA that a request still holds outlives its deletion.
	sav->refcnt--;
	if ((key_debug_level & 0x41) == 0x41)
		printf("DP freesav cause refcnt--:%d SA:%p SPI %u\n", sav->refcnt, sav, be32toh_k(sav->spi));
	if (sav->refcnt > 0)
		return;
	key_delsav(sav);
}

// Counts a packet against the SA. The first call makes the use time nonzero, by which the timer
// tells an SA that has carried traffic.
void key_sa_recordxfer(struct secasvar *sav, const struct mbuf *m)
{
	struct sadb_lifetime *cur = sav->lifetime_current;
	if (cur == nullptr)
		return;
	cur->sadb_lifetime_bytes += (uint64_t)m->m_pkthdr.len;
	cur->sadb_lifetime_allocations++;
	cur->sadb_lifetime_usetime = (uint64_t)key_now();
}

namespace {

// An SA a newer one of its head supersedes: dead, its registered key
// managers told, the list's reference dropped.
void key_kill_superseded(struct secasvar *sav)
{
	key_sa_chgstate(sav, SADB_SASTATE_DEAD);
	struct key_chain c;
	// Built and sent before the reference goes, since key_freesav may free sav; the reported count
	// is the one after that drop.
	kc_add(&c, key_setsadbmsg(SADB_DELETE, 0, key_proto2satype(sav->sah->saidx.proto), 0, 0,
	    (uint16_t)(sav->refcnt - 1)));
	kc_add(&c, key_setsadbaddr(SADB_EXT_ADDRESS_SRC, ss_sa(&sav->sah->saidx.src), 0xff, IPSEC_ULPROTO_ANY));
	kc_add(&c, key_setsadbaddr(SADB_EXT_ADDRESS_DST, ss_sa(&sav->sah->saidx.dst), 0xff, IPSEC_ULPROTO_ANY));
	kc_add(&c, key_setsadbsa(sav));
	(void)key_send(kc_done(&c), KEY_SENDUP_REGISTERED);
	key_freesav(sav);
}

// The SA of the head an outbound request should use: the first
// non-empty list in the preferred order, oldest or newest by add time.
struct secasvar *key_do_allocsa_policy(struct secashead *sah)
{
	const uint8_t *order = key_preferred_oldsa ? saorder_state_valid_prefer_old : saorder_state_valid_prefer_new;
	for (int i = 0; i < 2; i++) {
		struct secasvar_list *list = &sah->savtree[order[i]];
		if (LIST_EMPTY(list))
			continue;
		struct secasvar *best = nullptr, *sav, *next;
		for (sav = LIST_FIRST(list); sav != nullptr; sav = next) {
			// Read early, as key_kill_superseded may take sav off the list and free it.
			next = LIST_NEXT(sav, chain);
			if (sav->state != order[i])
				ipsec_log(LOG_DEBUG, "%s: state mismatched (TREE=%u SA=%u)\n", "key_do_allocsa_policy",
				    order[i], sav->state);
			if (sav->lifetime_current == nullptr)
				continue;
			if (best == nullptr) {
				best = sav;
				continue;
			}
			uint64_t b = best->lifetime_current->sadb_lifetime_addtime;
			uint64_t c = sav->lifetime_current->sadb_lifetime_addtime;
			// Take add times 100, 300, 200: this branch keeps 100 and leaves the others alone. The
			// code below it moves from 100 to 300, killing 100, and then kills 200.
			if (key_preferred_oldsa) {
				if (c < b)
					best = sav;
				continue;
			}
			struct secasvar *loser = sav;
			if (c > b) {
				loser = best;
				best = sav;
			}
			// An SA with no add time recorded is passed over without being killed.
			if (loser->lifetime_current->sadb_lifetime_addtime != 0)
				key_kill_superseded(loser);
		}
		if (best != nullptr) {
			best->refcnt++;
			if ((key_debug_level & 0x41) == 0x41)
				printf("DP allocsa_policy cause refcnt++:%d SA:%p\n", best->refcnt, best);
			return best;
		}
	}
	return nullptr;
}

} // namespace

// Gives isr an SA for the packet and returns 0, or raises an acquire and returns ENOENT, which
// tells the caller that there is no SA yet rather than that the acquire failed.
int key_checkrequest(struct ipsecrequest *isr, const struct secasindex *saidx)
{
	if (saidx->mode != IPSEC_MODE_TRANSPORT && saidx->mode != IPSEC_MODE_TUNNEL)
		return EINVAL;
	// The SA kept from the previous call is given back first: the choice is made anew each time,
	// so isr->sav holds at most one reference.
	if (isr->sav != nullptr) {
		key_freesav(isr->sav);
		isr->sav = nullptr;
	}
	struct secashead *sah = key_getsah(saidx);
	// key_do_allocsa_policy has taken the reference that isr->sav now owns; key_freereqs or the
	// next call returns it.
	if (sah != nullptr && (isr->sav = key_do_allocsa_policy(sah)) != nullptr)
		return 0;
	int error = key_acquire(saidx, isr->sp);
	if (error != 0) {
		ipsec_log(LOG_DEBUG, "key_checkrequest: error %d returned from key_acquire.\n", error);
		return error;
	}
	return ENOENT;
}

// Asks key managers to complete a policy, with the same kind of throttling as key_acquire. The
// record starts with count 1, so after the first notice 10 calls are held back and not 11.
int key_spdacquire(struct secpolicy *sp)
{
	// Only a policy that asks for IPsec and names no SAs yet is acquired.
	if (sp->policy != IPSEC_POLICY_IPSEC || sp->req != nullptr)
		return EINVAL;
	if (sp->spidx == nullptr)
		return EOPNOTSUPP;
	struct secspacq *acq = key_getspacq(sp->spidx);
	if (acq != nullptr) {
		if (acq->count <= key_blockacq_count) {
			acq->count++;
			return 0;
		}
		acq->count = 0;
	} else {
		acq = (struct secspacq *)malloc(sizeof(*acq), M_SECA, M_NOWAIT | M_ZERO);
		if (acq == nullptr) {
			ipsec_log(LOG_DEBUG, "key_newspacq: No more memory.\n");
			return ENOBUFS;
		}
		acq->spidx = *sp->spidx;
		acq->created = key_now();
		acq->count = 1;
		LIST_INSERT_HEAD(&spacqtree, acq, chain);
	}
	struct key_chain c;
	kc_add(&c, key_setsadbmsg(SADB_X_SPDACQUIRE, 0, SADB_SATYPE_UNSPEC, 0, 0, 0));
	kc_add(&c, key_sp2msg(sp));
	return key_send(kc_done(&c), KEY_SENDUP_REGISTERED);
}

bool key_checktunnelsanity(const struct secasvar *sav, unsigned family, const void *src, const void *dst)
{
	(void)family, (void)src, (void)dst;
	return sav->sah != nullptr;
}

// Fills p with l random bytes and reports no failure: what read_random does not deliver comes from
// random().
void key_randomfill(void *p, size_t l)
{
	uint8_t *b = static_cast<uint8_t *>(p);
	// A request under a block may come back short with bytes still to
	// come: ask again, and fall back only when the source gives nothing.
	while (l > 0) {
		u_int want = l < (size_t)UINT32_MAX ? (u_int)l : UINT32_MAX;
		u_int got = read_random(b, want);
		// A count above the request would push b past the buffer and wrap l, so it is treated like
		// no answer.
		if (got == 0 || got > want)
			break;
		b += got;
		l -= got;
	}
	if (l > 0 && !prng_warned) {
		prng_warned = true;
		printf("WARNING: pseudo-random number generator used for IPsec processing\n");
	}
	while (l > 0) {
		uint32_t v = (uint32_t)random();
		size_t n = l < sizeof(v) ? l : sizeof(v);
		memcpy(b, &v, n);
		b += n;
		l -= n;
	}
}

// Replaces the IV for the next packet; an SA without one is left as it is.
void key_sa_stir_iv(struct secasvar *sav)
{
	if (sav->iv != nullptr && sav->ivlen > 0)
		key_randomfill(sav->iv, sav->ivlen);
}

// Removes the socket from the lists of all SA types; a record left behind would keep a pointer to
// it.
void key_freereg(struct socket *so)
{
	for (int i = 0; i <= SADB_SATYPE_MAX; i++) {
		struct secreg *reg, *next;
		LIST_FOREACH_SAFE(reg, &regtree[i], chain, next) {
			if (reg->so == so) {
				LIST_REMOVE(reg, chain);
				keydb_delsecreg(reg);
			}
		}
	}
}

// ---- The key timer ----

namespace {

// Ages policies in two ticks: one marks a policy dead and sends the notice, the next finds it dead
// and unlinks it.
void key_timehandler_spd(long now)
{
	for (int dir = 0; dir < 3; dir++) {
		struct secpolicy *sp, *next;
		TAILQ_FOREACH_SAFE(sp, &sptree[dir], chain, next) {
			if (sp->state == IPSEC_SPSTATE_DEAD) {
				key_sp_unlink(sp);
				continue;
			}
			// lifetime runs from creation and validtime from last use; either one passing its
			// limit expires the policy. The age has to exceed the limit: with 60, an age of 60
			// stays and 61 goes.
			if ((sp->lifetime == 0 || now - sp->created <= sp->lifetime) &&
			    (sp->validtime == 0 || now - sp->lastused <= sp->validtime))
				continue;
			key_sp_dead(sp);
			struct key_chain c;
			kc_add(&c, key_setsadbmsg(SADB_X_SPDEXPIRE, 0, 0, 0, 0, 0));
			kc_add(&c, key_setsadblifetime(SADB_EXT_LIFETIME_CURRENT, 0, 0, (uint64_t)sp->created,
			    (uint64_t)sp->lastused));
			kc_add(&c, key_setsadblifetime(SADB_EXT_LIFETIME_HARD, 0, 0, (uint64_t)sp->lifetime,
			    (uint64_t)sp->validtime));
			if (sp->spidx != nullptr) {
				kc_add(&c, key_setsadbaddr(SADB_EXT_ADDRESS_SRC, ss_sa(&sp->spidx->src), sp->spidx->prefs,
				    sp->spidx->ul_proto));
				kc_add(&c, key_setsadbaddr(SADB_EXT_ADDRESS_DST, ss_sa(&sp->spidx->dst), sp->spidx->prefd,
				    sp->spidx->ul_proto));
			}
			kc_add(&c, key_sp2msg(sp));
			(void)key_send(kc_done(&c), KEY_SENDUP_REGISTERED);
		}
	}
}

// Ages the SAs of live heads from mature to dying to dead, and clears out dead heads.
void key_timehandler_sad(long now)
{
	struct secashead *sah, *nextsah;
	LIST_FOREACH_SAFE(sah, &sahtree, chain, nextsah) {
		if (sah->state == SADB_SASTATE_DEAD) {
			// A dead head goes once none of its SAs is referenced; until then the holders'
			// sav->sah has to stay valid.
			int held = 0;
			for (uint8_t state : saorder_state_any) {
				struct secasvar *sav, *next;
				LIST_FOREACH_SAFE(sav, &sah->savtree[state], chain, next) {
					if (sav->refcnt > 0) {
						held++;
						continue;
					}
					key_delsav(sav);
				}
			}
			if (held == 0) {
				LIST_REMOVE(sah, chain);
				keydb_delsecashead(sah);
			}
			continue;
		}
		struct secasvar *sav, *next;
		// A larval SA waits for its UPDATE; past the limit the list's reference is dropped.
		LIST_FOREACH_SAFE(sav, &sah->savtree[SADB_SASTATE_LARVAL], chain, next)
			if (now - sav->created > key_larval_lifetime)
				key_freesav(sav);
		LIST_FOREACH_SAFE(sav, &sah->savtree[SADB_SASTATE_MATURE], chain, next) {
			const struct sadb_lifetime *soft = sav->lifetime_soft;
			if (soft == nullptr)
				continue;
			const struct sadb_lifetime *cur = sav->lifetime_current;
			if (cur == nullptr) {
				ipsec_log(LOG_DEBUG, "key_timehandler: There is no CURRENT time, why?\n");
				continue;
			}
			// Soft limit passed. An SA that has carried no traffic is dropped without a notice; a
			// used one turns dying, stays usable, and the key managers are told.
			if (soft->sadb_lifetime_addtime != 0 && (uint64_t)(now - sav->created) > soft->sadb_lifetime_addtime) {
				if (cur->sadb_lifetime_usetime == 0) {
					key_sa_chgstate(sav, SADB_SASTATE_DEAD);
					key_freesav(sav);
				} else {
					key_sa_chgstate(sav, SADB_SASTATE_DYING);
					key_expire(sav);
				}
			} else if (soft->sadb_lifetime_bytes != 0 && soft->sadb_lifetime_bytes < cur->sadb_lifetime_bytes) {
				key_sa_chgstate(sav, SADB_SASTATE_DYING);
				key_expire(sav);
			}
		}
		// Runs after the mature pass, so an SA that turned dying just now is tested against its
		// hard limit in the same tick.
		LIST_FOREACH_SAFE(sav, &sah->savtree[SADB_SASTATE_DYING], chain, next) {
			const struct sadb_lifetime *hard = sav->lifetime_hard;
			if (hard == nullptr)
				continue;
			const struct sadb_lifetime *cur = sav->lifetime_current;
			if (cur == nullptr) {
				ipsec_log(LOG_DEBUG, "key_timehandler: There is no CURRENT time, why?\n");
				continue;
			}
			// No EXPIRE is sent at the hard limit; the notice went out at the soft one.
			if ((hard->sadb_lifetime_addtime != 0 && (uint64_t)(now - sav->created) > hard->sadb_lifetime_addtime) ||
			    (hard->sadb_lifetime_bytes != 0 && hard->sadb_lifetime_bytes < cur->sadb_lifetime_bytes)) {
				key_sa_chgstate(sav, SADB_SASTATE_DEAD);
				key_freesav(sav);
			}
		}
		LIST_FOREACH(sav, &sah->savtree[SADB_SASTATE_DEAD], chain)
			if (sav->state != SADB_SASTATE_DEAD)
				ipsec_log(LOG_DEBUG, "key_timehandler: invalid sav->state (queue: %u SA: %u): kill it anyway\n",
				    SADB_SASTATE_DEAD, sav->state);
	}
}

} // namespace

// Runs once a second and sets itself up again as its last act, so a run is over before the next is
// due. Policies go before SAs, since dropping a policy can release the SA references its requests
// hold.
void key_timehandler(void *)
{
	long now = key_now();
	key_timehandler_spd(now);
	ipsec_invalpcbcacheall();
	key_timehandler_sad(now);
	struct secacq *acq, *nextacq;
	LIST_FOREACH_SAFE(acq, &acqtree, chain, nextacq) {
		// Dropping the record ends the throttling: the next demand makes a new one and sends a
		// notice.
		if (now - acq->created > key_blockacq_lifetime) {
			LIST_REMOVE(acq, chain);
			free(acq, M_SECA);
		}
	}
	struct secspacq *spacq, *nextspacq;
	LIST_FOREACH_SAFE(spacq, &spacqtree, chain, nextspacq) {
		if (now - spacq->created > key_blockacq_lifetime) {
			LIST_REMOVE(spacq, chain);
			free(spacq, M_SECA);
		}
	}
	callout_reset(&key_timer, hz, key_timehandler, nullptr);
}

namespace {

// Makes a policy that asks for no IPsec; readonly and persistent make the message handlers refuse
// to change or delete it. It stays out of sptree, so key_allocsp does not return it.
struct secpolicy *key_default_policy(const char *what)
{
	struct secpolicy *sp = key_newsp(0);
	if (sp == nullptr)
		panic("%s", what);
	sp->state = IPSEC_SPSTATE_ALIVE;
	sp->policy = IPSEC_POLICY_NONE;
	sp->dir = IPSEC_DIR_ANY;
	sp->readonly = 1;
	sp->persistent = 1;
	return sp;
}

} // namespace

// ---- TCP signatures ----

struct secasvar *key_allocsa(uint8_t family, const void *src, const void *dst, uint16_t proto, uint32_t spi,
    const char *name)
{
	(void)src;
	// Looks up by destination, protocol, SPI and name; the source is not compared. spi comes in
	// network order. The caller owns a reference on the result.
	const uint8_t *order = key_preferred_oldsa ? saorder_state_valid_prefer_old : saorder_state_valid_prefer_new;
	struct key_sockaddr_storage want;
	memset(&want, 0, sizeof(want));
	if (family == AF_INET) {
		struct sockaddr_in *sin = reinterpret_cast<struct sockaddr_in *>(&want);
		sin->sin_len = sizeof(*sin);
		sin->sin_family = AF_INET;
		memcpy(&sin->sin_addr, dst, sizeof(sin->sin_addr));
	} else if (family == AF_INET6) {
		struct sockaddr_in6 *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&want);
		sin6->sin6_len = sizeof(*sin6);
		sin6->sin6_family = AF_INET6;
		memcpy(&sin6->sin6_addr, dst, sizeof(sin6->sin6_addr));
	} else {
		ipsec_log(LOG_DEBUG, "key_allocsa: unknown address family=%d.\n", family);
		return nullptr;
	}
	struct secasvar *best = nullptr;
	// Starting at 2 shuts out larval and dead SAs, which rank 2; of equals the first in the chain
	// stays.
	int best_rank = 2;
	struct secasvar *sav;
	LIST_FOREACH(sav, &spihash[spi_chain(spi)], spihash) {
		if (sav->spi != spi || sav->sah == nullptr || sav->sah->saidx.proto != proto)
			continue;
		const struct secasindex *idx = &sav->sah->saidx;
		if (idx->src.ss_family != family || idx->dst.ss_family != family)
			continue;
		int rank = sav->state == order[0] ? 0 : sav->state == order[1] ? 1 : 2;
		if (rank >= best_rank)
			continue;
		if (key_sockaddrcmp(ss_sa(&idx->dst), ss_sa(&want), 0) != 0 ||
		    strncmp(sav->sa_name, name, SADB_SA_NAMELEN) != 0)
			continue;
		best = sav;
		best_rank = rank;
	}
	if (best != nullptr) {
		best->refcnt++;
		if ((key_debug_level & 0x41) == 0x41)
			printf("DP allocsa cause refcnt++:%d SA:%p\n", best->refcnt, best);
	}
	return best;
}

namespace {

// TCP's view of a signature SA: the key copied out, the SA referenced
// until TCP lets the view go.
struct tcp_sigsa *key_tcp_allocsa(uint8_t family, const void *src, const void *dst, uint8_t proto, uint32_t spi,
    const char *name)
{
	// TCP passes the SPI in host order, while the database keeps it in network order.
	struct secasvar *sav = key_allocsa(family, src, dst, proto, htobe32_k(spi), name);
	if (sav == nullptr)
		return nullptr;
	const struct sadb_key *k = sav->key_auth;
	size_t bytes = k != nullptr ? k->sadb_key_bits / 8 : 0;
	struct tcp_sigsa *sa = nullptr;
	// A key longer than the view's buffer is handled like a failed allocation: the SA's reference
	// goes back and TCP gets null.
	if (bytes <= TCP_SIG_KEYMAX)
		sa = (struct tcp_sigsa *)malloc(sizeof(*sa), M_SECA, M_NOWAIT | M_ZERO);
	if (sa == nullptr) {
		key_freesav(sav);
		return nullptr;
	}
	sa->refcnt = 1;
	sa->kind = sav->key_kind;
	sa->alg = sav->alg_auth;
	// Whole bytes: bits beyond the last full byte are not copied and not counted.
	sa->key_bits = (uint16_t)(bytes * 8);
	if (bytes > 0)
		memcpy(sa->key, k + 1, bytes);
	// The reference from key_allocsa moves into owner, and key_tcp_freesa gives it back.
	sa->owner = sav;
	return sa;
}

void key_tcp_freesa(struct tcp_sigsa *sa)
{
	// owner is read before the wipe clears it, and the copied key is wiped before the memory is
	// freed.
	key_freesav(static_cast<struct secasvar *>(sa->owner));
	explicit_bzero(sa, sizeof(*sa));
	free(sa, M_SECA);
}

} // namespace

// Sets up lists and counters before the default policies are made and before the timer is armed,
// since key_timehandler walks those lists.
void key_init(void)
{
	memset(&pfkeystat, 0, sizeof(pfkeystat));
	callout_init(&key_timer, 0);
	for (int i = 0; i < 3; i++)
		TAILQ_INIT(&sptree[i]);
	LIST_INIT(&sahtree);
	for (int i = 0; i <= SADB_SATYPE_MAX; i++)
		LIST_INIT(&regtree[i]);
	for (int i = 0; i < SPIHASHSIZE; i++)
		LIST_INIT(&spihash[i]);
	LIST_INIT(&acqtree);
	LIST_INIT(&spacqtree);
	TAILQ_INIT(&satailq);
	TAILQ_INIT(&sptailq);
	keydb_spid_cursor = 0x3fff;
	keydb_said_cursor = 0;
	acq_seq = 0;
	auto_reqid = 0x4000;
	ip4_def_policy = key_default_policy("could not initialize IPv4 default security policy");
	ip6_def_policy = key_default_policy("could not initialize IPv6 default security policy");
	callout_reset(&key_timer, hz, key_timehandler, nullptr);
	keystat = 1;
	keychain_init();
	tcp_sig_key_ops.allocsa = key_tcp_allocsa;
	tcp_sig_key_ops.freesa = key_tcp_freesa;
	tcp_sig_key_ops.elem_get_byid = keychain_elem_get_byid;
	tcp_sig_key_ops.elem_get_bytime = keychain_elem_get_bytime;
	tcp_sig_key_ops.elem_time_next = keychain_elem_time_next;
	if (bootverbose)
		printf("IPsec: Initialized Security Association Processing.\n");
}
