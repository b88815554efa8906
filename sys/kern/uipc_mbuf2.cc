// Packet tags (typed records hung on a packet header) and the pull-down that
// makes a byte range anywhere in a chain contiguous.
#include "sys/mac.h"
#include "sys/malloc.h"
#include "sys/mbuf.h"
#include "sys/param.h"
#include "sys/systm.h"

MALLOC_DEFINE(M_PACKET_TAGS, "mbuf_tag", "Packet-attached information");

static constexpr int M_TAG_HDRLEN = (int)sizeof(struct m_tag);

// A security-label tag's payload is a label of the policies: it is made,
// copied and destroyed through them, never handled as bytes. A tag of that
// type without room for a label is not one.
static bool mtag_is_mac_label(const struct m_tag *t)
{
	return t->m_tag_id == PACKET_TAG_MACLABEL && t->m_tag_cookie == MTAG_ABI_COMPAT &&
	    t->m_tag_len == mac_mbuf_label_len;
}

void m_tag_free_default(struct m_tag *t)
{
	if (mtag_is_mac_label(t))
		mac_destroy_mbuf_tag(t);
	free(t, M_PACKET_TAGS);
}

struct m_tag *m_tag_alloc(uint32_t cookie, int type, int len, int wait)
{
	// The length is a 16-bit field.
	if (len < 0 || len > 0xffff)
		return nullptr;
	struct m_tag *t = (struct m_tag *)malloc((size_t)(len + M_TAG_HDRLEN), M_PACKET_TAGS, wait);
	if (t == nullptr)
		return nullptr;
	t->m_tag_next = nullptr;
	t->m_tag_id = (uint16_t)type;
	t->m_tag_len = (uint16_t)len;
	t->m_tag_cookie = cookie;
	t->m_tag_free = m_tag_free_default;
	return t;
}

struct m_tag *m_tag_locate(struct mbuf *m, uint32_t cookie, int type, struct m_tag *t)
{
	struct m_tag *p = t != nullptr ? t->m_tag_next.get() : m->m_pkthdr.tags.get();
	for (; p != nullptr; p = p->m_tag_next)
		if (p->m_tag_cookie == cookie && p->m_tag_id == type)
			return p;
	return nullptr;
}

static void m_tag_unlink(struct mbuf *m, struct m_tag *t)
{
	if (m->m_pkthdr.tags == t) {
		m->m_pkthdr.tags = t->m_tag_next;
		return;
	}
	struct m_tag *p = m->m_pkthdr.tags;
	while (p != nullptr && p->m_tag_next != t)
		p = p->m_tag_next;
	KASSERT(p != nullptr, ("m_tag_delete: tag %p not on the packet", (void *)t));
	p->m_tag_next = t->m_tag_next;
}

void m_tag_delete(struct mbuf *m, struct m_tag *t)
{
	m_tag_unlink(m, t);
	t->m_tag_free.get()(t);
}

void m_tag_delete_chain(struct mbuf *m, struct m_tag *t)
{
	struct m_tag *p = t != nullptr ? t : m->m_pkthdr.tags.get();
	struct m_tag *q;

	if (p == nullptr)
		return;
	while ((q = p->m_tag_next) != nullptr) {
		p->m_tag_next = q->m_tag_next;
		q->m_tag_free.get()(q);
	}
	m_tag_delete(m, p);
}

void m_tag_delete_nonpersistent(struct mbuf *m)
{
	struct m_tag *p = m->m_pkthdr.tags, *q;

	while (p != nullptr) {
		q = p->m_tag_next;
		if (!(p->m_tag_id & MTAG_PERSISTENT))
			m_tag_delete(m, p);
		p = q;
	}
}

struct m_tag *m_tag_copy(struct m_tag *t, int how)
{
	struct m_tag *p = m_tag_alloc(t->m_tag_cookie, t->m_tag_id, t->m_tag_len, how);
	if (p == nullptr)
		return nullptr;
	if (mtag_is_mac_label(t)) {
		if (mac_init_mbuf_tag(p, how) != 0) {
			p->m_tag_free.get()(p);
			return nullptr;
		}
		mac_copy_mbuf_tag(t, p);
	} else {
		bcopy(m_tag_data(t), m_tag_data(p), t->m_tag_len);
	}
	return p;
}

int m_tag_copy_chain(struct mbuf *to, struct mbuf *from, int how)
{
	struct m_tag *tail = nullptr;

	m_tag_delete_chain(to, nullptr);
	for (struct m_tag *p = from->m_pkthdr.tags; p != nullptr; p = p->m_tag_next) {
		struct m_tag *t = m_tag_copy(p, how);
		if (t == nullptr) {
			m_tag_delete_chain(to, nullptr);
			return 0;
		}
		if (tail != nullptr)
			tail->m_tag_next = t;
		else
			to->m_pkthdr.tags = t;
		tail = t;
	}
	return 1;
}

// Pull-down.

// Writable for the pull-down: internal data, or a standard cluster that is
// neither read-only nor shared.
static bool mpd_writable(const struct mbuf *m)
{
	if (!(m->m_flags & M_EXT))
		return true;
	if (m->m_ext.ext_type != EXT_CLUSTER || (m->m_flags & M_RDONLY))
		return false;
	const volatile uint32_t *rc = m->m_ext.ref_cnt;
	return rc == nullptr || *rc < 2;
}

// A private copy of len bytes at off of m, with a copy of the packet header
// when the copy starts at the packet's first byte.
static struct mbuf *m_dup1(struct mbuf *m, int off, int len, int how)
{
	struct mbuf *n;
	bool copyhdr = off == 0 && (m->m_flags & M_PKTHDR);

	if (len > MCLBYTES)
		return nullptr;
	if (len >= MINCLSIZE)
		n = m_getcl(how, m->m_type, copyhdr ? (int)M_PKTHDR : 0);
	else
		n = copyhdr ? m_gethdr(how, m->m_type) : m_get(how, m->m_type);
	if (n == nullptr)
		return nullptr;
	if (copyhdr && !m_dup_pkthdr(n, m, how)) {
		m_free(n);
		return nullptr;
	}
	m_copydata(m, off, len, n->m_data);
	n->m_len = len;
	return n;
}

struct mbuf *m_pulldown(struct mbuf *m, int off, int len, int *offp)
{
	struct mbuf *n, *o;
	int hlen, tlen, olen;

	if (m == nullptr)
		panic("m == NULL in m_pulldown()");
	if (len > MCLBYTES) {
		m_freem(m);
		return nullptr;
	}
	n = m;
	while (n != nullptr && off > 0) {
		if (n->m_len > off)
			break;
		off -= n->m_len;
		n = n->m_next;
	}
	while (n != nullptr && n->m_len == 0)
		n = n->m_next;
	if (n == nullptr) {
		m_freem(m);
		return nullptr;
	}
	bool accept_off = off == 0 || offp != nullptr;
	bool writable = mpd_writable(n);

	if (accept_off && len <= n->m_len - off && writable)
		goto ok;
	if (len <= n->m_len - off) {
		o = m_dup1(n, off, n->m_len - off, M_NOWAIT);
		if (o == nullptr) {
			m_freem(m);
			return nullptr;
		}
		n->m_len = off;
		o->m_next = n->m_next;
		n->m_next = o;
		n = o;
		off = 0;
		goto ok;
	}

	hlen = n->m_len - off;
	tlen = len - hlen;
	olen = 0;
	for (o = n->m_next; o != nullptr; o = o->m_next)
		olen += o->m_len;
	if (hlen + olen < len) {
		m_freem(m);
		return nullptr;
	}
	if (accept_off && writable && m_trailingspace(n) >= tlen) {
		m_copydata(n->m_next, 0, tlen, n->m_data + n->m_len);
		n->m_len += tlen;
		m_adj(n->m_next, tlen);
		goto ok;
	}
	// Moving the head bytes into the next mbuf only helps when that mbuf
	// then holds the whole range.
	if (accept_off && writable && m_leadingspace(n->m_next) >= hlen && n->m_next->m_len >= tlen) {
		struct mbuf *next = n->m_next;
		next->m_data -= hlen;
		next->m_len += hlen;
		bcopy(n->m_data + off, next->m_data, (size_t)hlen);
		n->m_len -= hlen;
		n = next;
		off = 0;
		goto ok;
	}
	if (len <= MLEN)
		o = m_get(M_NOWAIT, m->m_type);
	else
		o = m_getcl(M_NOWAIT, m->m_type, 0);
	if (o == nullptr) {
		m_freem(m);
		return nullptr;
	}
	o->m_len = hlen;
	bcopy(n->m_data + off, o->m_data, (size_t)hlen);
	n->m_len -= hlen;
	m_copydata(n->m_next, 0, tlen, o->m_data + o->m_len);
	o->m_len += tlen;
	m_adj(n->m_next, tlen);
	o->m_next = n->m_next;
	n->m_next = o;
	n = o;
	off = 0;
ok:
	if (offp != nullptr)
		*offp = off;
	return n;
}
