// ATM ports: the VPCI tree of a port's circuits and the circuits' lookups.
#include "sys/net/media/if_atm.h"
#include "sys/net/media/if_atm_var.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"
#include "sys/sys/time.h"

MALLOC_DECLARE(M_RNODE);

struct ifd_t *atm_walk_ifd;

namespace {

constexpr int NO_BIT = 255;

struct aifd_t *aifd(struct ifd_t *ifd) { return ifd != nullptr ? ifd->ifd_atm : nullptr; }

uint32_t key_of(struct ifd_t *ifd, struct ifl_t *ifl, uint32_t cookie)
{
	uint32_t key = 0;
	(void)ifd->ifd_atm->ops->aifd_key_from(ifd, ifl, nullptr, &cookie, ATM_KEY_FROM_COOKIE, &key);
	return key;
}

struct vpci_node *tree_search(struct vpci_node *root, uint32_t key, struct vpci_node **parent);

// The node of key on the port; null when none.
struct vpci_node *find_key(struct aifd_t *a, uint32_t key)
{
	struct vpci_node *n = a != nullptr ? tree_search(a->aifd_tree, key, nullptr) : nullptr;
	return n != nullptr && n->dn_key == key ? n : nullptr;
}

bool key_bit(uint32_t key, int bit) { return (key >> bit) & 1; }

struct vpci_node *&link_for(struct vpci_node *n, uint32_t key) { return key_bit(key, n->dn_bit) ? n->dn_right : n->dn_left; }

// The only node a search for key can end at; parent gets the last node
// whose link was followed.
struct vpci_node *tree_search(struct vpci_node *root, uint32_t key, struct vpci_node **parent)
{
	struct vpci_node *x = root, *p = nullptr;
	int prev = NO_BIT;
	while (x != nullptr && x->dn_bit < prev) {
		prev = x->dn_bit;
		p = x;
		x = link_for(x, key);
	}
	if (parent != nullptr)
		*parent = p;
	return x;
}

// The leading-zero count of each byte value.
const uint8_t *lz_table()
{
	static uint8_t t[256];
	static bool made;
	if (!made) {
		t[0] = 8;
		for (int v = 1; v < 256; v++) {
			int n = 0;
			while (!(v & (0x80 >> n)))
				n++;
			t[v] = (uint8_t)n;
		}
		made = true;
	}
	return t;
}

int highest_diff(uint32_t a, uint32_t b)
{
	uint32_t d = a ^ b;
	for (int byte = 3; byte >= 0; byte--) {
		uint8_t v = (uint8_t)(d >> (byte * 8));
		if (v != 0)
			return byte * 8 + 7 - lz_table()[v];
	}
	return -1;
}

void tree_insert(struct aifd_t *a, struct vpci_node *n, uint32_t key)
{
	n->dn_key = key;
	if (a->aifd_tree == nullptr) {
		n->dn_bit = NO_BIT;
		n->dn_left = n->dn_right = nullptr;
		a->aifd_tree = n;
		return;
	}
	struct vpci_node *cand = tree_search(a->aifd_tree, key, nullptr);
	const int d = highest_diff(key, cand->dn_key);
	struct vpci_node *x = a->aifd_tree, *p = nullptr;
	int prev = NO_BIT;
	while (x->dn_bit < prev && x->dn_bit > d) {
		prev = x->dn_bit;
		p = x;
		x = link_for(x, key);
	}
	n->dn_bit = (uint8_t)d;
	if (key_bit(key, d)) {
		n->dn_right = n;
		n->dn_left = x;
	} else {
		n->dn_left = n;
		n->dn_right = x;
	}
	if (p == nullptr)
		a->aifd_tree = n;
	else
		link_for(p, key) = n;
}

// Takes the node of key out; null when the tree has none.
struct vpci_node *tree_remove(struct aifd_t *a, uint32_t key, struct ifl_t *owner)
{
	struct vpci_node *x = a->aifd_tree, *p = nullptr, *g = nullptr, *q = nullptr, *before = nullptr;
	if (x == nullptr)
		return nullptr;
	int prev = NO_BIT;
	bool seen_inner = false;
	while (x->dn_bit < prev) {
		if (x->dn_key == key && !seen_inner) {
			q = before;
			seen_inner = true;
		}
		prev = x->dn_bit;
		g = p;
		p = x;
		before = x;
		x = link_for(x, key);
	}
	struct vpci_node *d = x;
	if (d->dn_key != key || (owner != nullptr && d->dn_ifl != owner))
		return nullptr;
	if (p == nullptr) {
		// A tree of one node.
		a->aifd_tree = nullptr;
		return d;
	}
	struct vpci_node *other = key_bit(key, p->dn_bit) ? p->dn_left : p->dn_right;
	if (g == nullptr)
		a->aifd_tree = other;
	else
		link_for(g, key) = other;
	if (d->dn_bit == NO_BIT) {
		p->dn_bit = NO_BIT;
		p->dn_left = p->dn_right = nullptr;
	} else if (p != d) {
		if (q == nullptr)
			a->aifd_tree = p;
		else
			link_for(q, key) = p;
		p->dn_bit = d->dn_bit;
		p->dn_left = d->dn_left;
		p->dn_right = d->dn_right;
	}
	d->dn_left = d->dn_right = nullptr;
	return d;
}

void walk_from(struct vpci_node *n, int parent_bit)
{
	if (n == nullptr || n->dn_bit >= parent_bit)
		return;
	walk_from(n->dn_right, n->dn_bit);
	walk_from(n->dn_left, n->dn_bit);
	log(LOG_DEBUG, "node %p is %s.%d has key 0x%x\n", (void *)n,
	    n->dn_ifl != nullptr && n->dn_ifl->ifl_dev != nullptr ? n->dn_ifl->ifl_dev->ifd_name : "",
	    n->dn_ifl != nullptr ? (int)n->dn_ifl->ifl_subunit : -1, n->dn_key);
}

} // namespace

bool is_atm_link(uint8_t link) { return link == 8 || link == 22 || link == 33 || link == 46; }

int atm_alloc_ifd_state(struct ifd_t *ifd, const struct atm_drv_ops *ops)
{
	if (ifd == nullptr || ops == nullptr)
		return EINVAL;
	if (ifd->ifd_atm != nullptr)
		return 0;
	auto *a = static_cast<struct aifd_t *>(malloc(sizeof(struct aifd_t), M_DEVBUF, M_NOWAIT | M_ZERO));
	if (a == nullptr)
		return ENOMEM;
	a->ops = ops;
	ifd->ifd_atm = a;
	return 0;
}

void atm_free_ifd_state(struct ifd_t *ifd)
{
	struct aifd_t *a = aifd(ifd);
	if (a == nullptr)
		return;
	atmvp_delete_all(ifd);
	free(a, M_DEVBUF);
	ifd->ifd_atm = nullptr;
}

uint32_t atm_timestamp(void)
{
	struct timeval tv;
	getmicrouptime(&tv);
	return (uint32_t)(tv.tv_sec * 10 + tv.tv_usec / 100000);
}

struct ifl_t *atm_vpci_find(struct ifd_t *ifd, uint32_t cookie, uint32_t *cookie_out, struct vpci_node **vc,
    int want_vc)
{
	struct aifd_t *a = aifd(ifd);
	if (a == nullptr || a->aifd_tree == nullptr)
		return nullptr;
	struct vpci_node *n = find_key(a, key_of(ifd, nullptr, cookie));
	if (n == nullptr)
		return nullptr;
	if (cookie_out != nullptr)
		*cookie_out = n->dn_cookie;
	if (want_vc == 1 && vc != nullptr)
		*vc = n;
	return n->dn_ifl;
}

struct vpci_node *vpci_node_from_vpci_tree(struct ifl_t *ifl, uint32_t cookie)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	struct aifd_t *a = aifd(ifd);
	if (a == nullptr || a->aifd_tree == nullptr)
		return nullptr;
	struct vpci_node *n = find_key(a, key_of(ifd, ifl, cookie));
	return n != nullptr && n->dn_ifl == ifl ? n : nullptr;
}

uint32_t atm_cookie_from_key(struct ifd_t *ifd, uint32_t key)
{
	struct aifd_t *a = aifd(ifd);
	if (a == nullptr)
		return 0;
	uint32_t cookie = 0;
	(void)a->ops->aifd_key_from(ifd, nullptr, nullptr, &key, ATM_KEY_TO_COOKIE, &cookie);
	return cookie;
}

int atm_add_vci_to_ifd(struct vpci_node *n, struct ifl_t *ifl, uint32_t vpci, const uint32_t *cookie)
{
	struct ifd_t *ifd = ifl->ifl_dev;
	struct aifd_t *a = aifd(ifd);
	if (a == nullptr || n == nullptr || cookie == nullptr)
		return EINVAL;
	const uint32_t key = key_of(ifd, ifl, *cookie);
	if (struct vpci_node *c = find_key(a, key); c != nullptr) {
		if (c->dn_ifl == ifl) {
			if (c->dn_refcnt >= 255) {
				log(LOG_WARNING, "%s: ERANGE: refcnt=%d\n", __func__, (int)c->dn_refcnt);
				return ERANGE;
			}
			c->dn_refcnt++;
			return EEXIST;
		}
		log(LOG_WARNING, "%s: %s.%d request vpci %d key %d in use by %s.%d\n", __func__, ifd->ifd_name,
		    (int)ifl->ifl_subunit, (int)vpci, (int)key, c->dn_ifl->ifl_dev->ifd_name, (int)c->dn_ifl->ifl_subunit);
		if_free_vpci_node(n);
		return EADDRINUSE;
	}
	n->dn_vc.ifvc_flags |= VC_UP;
	n->dn_refcnt = 1;
	n->dn_ifl = ifl;
	n->dn_cookie = *cookie;
	n->dn_vc.ifvc_vcdlci = vpci;
	n->dn_downtime = n->dn_downsince = 0;
	tree_insert(a, n, key);
	return 0;
}

struct vpci_node *atm_delete_vci_from_ifd(struct ifl_t *ifl, uint32_t cookie)
{
	struct ifd_t *ifd = ifl != nullptr ? ifl->ifl_dev : nullptr;
	struct aifd_t *a = aifd(ifd);
	if (a == nullptr || a->aifd_tree == nullptr)
		return nullptr;
	const uint32_t key = key_of(ifd, ifl, cookie);
	log(LOG_DEBUG, "%s: after key_from: cookie=0x%x key=0x%x\n", __func__, cookie, key);
	struct vpci_node *n = tree_remove(a, key, ifl);
	if (n != nullptr)
		log(LOG_DEBUG, "%s:(%s) vci node found vci %d.%d iflunit %d\n", __func__, ifd->ifd_name,
		    (int)atm_vpi(n->dn_vc.ifvc_vcdlci), (int)atm_vci(n->dn_vc.ifvc_vcdlci), (int)ifl->ifl_subunit);
	return n;
}

void atm_vpci_walk(void)
{
	struct aifd_t *a = aifd(atm_walk_ifd);
	if (a != nullptr)
		walk_from(a->aifd_tree, NO_BIT);
}

// Shared with the circuit code: the node of key on the port, any unit.
struct vpci_node *atm_tree_lookup(struct ifd_t *ifd, uint32_t key)
{
	return find_key(aifd(ifd), key);
}

void atm_tree_insert(struct ifd_t *ifd, struct vpci_node *n, uint32_t key) { tree_insert(aifd(ifd), n, key); }

struct vpci_node *atm_tree_remove(struct ifd_t *ifd, uint32_t key, struct ifl_t *owner)
{
	struct aifd_t *a = aifd(ifd);
	return a != nullptr ? tree_remove(a, key, owner) : nullptr;
}

uint32_t atm_key_of(struct ifd_t *ifd, struct ifl_t *ifl, uint32_t cookie) { return key_of(ifd, ifl, cookie); }
