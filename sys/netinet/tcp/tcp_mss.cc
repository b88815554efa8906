// Per-routing-table segment sizes: a socket's own ceiling, and per peer
// for the connections a listening port accepts in a routing table, kept
// in a two-level table (listening port and table, then peer) that the SYN
// cache reads for each new connection.
#include "sys/netinet/tcp/tcp_var.h"

#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/systm.h"

MALLOC_DEFINE(M_TCPMSS, "tcpmss", "TCP per-table MSS");

namespace {

constexpr int RTB_AUX_KEYMAX = 6 + 128;

struct tcpmss_mssinfo_node {
	struct tcpmss_mssinfo_node *next;
	uint8_t key[16];
	uint16_t mss;
	uint8_t count;
};

struct tcpmss_rtb_aux {
	struct tcpmss_rtb_aux *next;
	uint8_t key[RTB_AUX_KEYMAX];
	int keylen;
	struct tcpmss_mssinfo_node *peers;
};

// Null while empty: made by the first per-peer add.
struct tcpmss_rtb_aux *tcpmss_rtb_aux_root;
bool root_made;

// truncate: a lookup takes the first 127 characters of a longer name; a
// node's own key refuses it.
int make_key(uint8_t *key, uint16_t lr_idx, uint16_t lport, uint8_t family, const char *name, bool truncate = false)
{
	memset(key, 0, RTB_AUX_KEYMAX);
	be16enc(key, lr_idx);
	key[2] = family;
	key[3] = 0;
	memcpy(key + 4, &lport, 2);
	size_t n = strnlen(name, 128);
	if (n > 127) {
		if (!truncate)
			return -1;
		n = 127;
	}
	memcpy(key + 6, name, n);
	return 6 + (int)n + 1;
}

struct tcpmss_rtb_aux *tcpmss_find_rtb_aux_node(uint16_t lr_idx, uint16_t lport, uint8_t family, const char *name)
{
	if ((family != 2 && family != 28) || !root_made)
		return nullptr;
	uint8_t key[RTB_AUX_KEYMAX];
	int len = make_key(key, lr_idx, lport, family, name, true);
	for (struct tcpmss_rtb_aux *a = tcpmss_rtb_aux_root; a != nullptr; a = a->next)
		if (a->keylen == len && memcmp(a->key, key, (size_t)len) == 0)
			return a;
	return nullptr;
}

struct tcpmss_mssinfo_node *tcpmss_find_mssinfo_node(struct tcpmss_rtb_aux *a, const uint8_t *addr16)
{
	for (struct tcpmss_mssinfo_node *n = a->peers; n != nullptr; n = n->next)
		if (memcmp(n->key, addr16, 16) == 0)
			return n;
	return nullptr;
}

void unlink_aux(struct tcpmss_rtb_aux *a)
{
	for (struct tcpmss_rtb_aux **pp = &tcpmss_rtb_aux_root; *pp != nullptr; pp = &(*pp)->next)
		if (*pp == a) {
			*pp = a->next;
			return;
		}
}

} // namespace

int tcpmss_set_mssinfo(struct tcpcb *tp, const struct tcpmss_mssinfo *mi, size_t len)
{
	if (mi->type == 1) {
		if (mi->op == 1 || mi->op == 3)
			tp->t_table_mss = mi->mss;
		else if (mi->op == 2)
			tp->t_table_mss = 0;
		else
			return EINVAL;
		return 0;
	}
	if (mi->type != 2 || mi->op < 1 || mi->op > 3)
		return EINVAL;
	struct inpcb *inp = tp->t_inpcb;
	uint8_t family = (inp->inp_vflag & INP_IPV6) ? 28 : 2;
	char name[129] = {};
	size_t nlen = len > 23 ? len - 23 : 0;
	if (nlen > mi->name_len + 1u)
		nlen = mi->name_len + 1u;
	memcpy(name, mi->name, nlen < 128 ? nlen : 128);
	if (strnlen(name, 129) > 127)
		return EINVAL;
	// The socket's logical router, as the SYN cache asks with.
	uint16_t lr = in_pcb_lrid(inp);
	struct tcpmss_rtb_aux *a = tcpmss_find_rtb_aux_node(lr, inp->inp_lport, family, name);
	if (mi->op == 1) {
		bool made_root = !root_made;
		if (a == nullptr) {
			a = static_cast<struct tcpmss_rtb_aux *>(malloc(sizeof(*a), M_TCPMSS, M_NOWAIT | M_ZERO));
			if (a == nullptr)
				return ENOMEM;
			a->keylen = make_key(a->key, lr, inp->inp_lport, family, name);
			a->next = tcpmss_rtb_aux_root;
			tcpmss_rtb_aux_root = a;
			root_made = true;
		}
		struct tcpmss_mssinfo_node *n = tcpmss_find_mssinfo_node(a, mi->addr);
		if (n != nullptr) {
			if (n->mss == mi->mss)
				n->count++;
			else
				n->mss = mi->mss;
		} else {
			n = static_cast<struct tcpmss_mssinfo_node *>(malloc(sizeof(*n), M_TCPMSS, M_NOWAIT | M_ZERO));
			if (n == nullptr) {
				if (a->peers == nullptr) {
					unlink_aux(a);
					free(a, M_TCPMSS);
				}
				if (made_root && tcpmss_rtb_aux_root == nullptr)
					root_made = false;
				return ENOMEM;
			}
			memcpy(n->key, mi->addr, 16);
			n->mss = mi->mss;
			n->count = 1;
			n->next = a->peers;
			a->peers = n;
		}
		tp->t_table_mss = 0xffff;
		return 0;
	}
	if (a == nullptr)
		return 0;
	struct tcpmss_mssinfo_node *n = tcpmss_find_mssinfo_node(a, mi->addr);
	if (n == nullptr)
		return 0;
	if (mi->op == 3) {
		n->mss = mi->mss;
		return 0;
	}
	if (n->mss != mi->mss || --n->count > 0)
		return 0;
	for (struct tcpmss_mssinfo_node **pp = &a->peers; *pp != nullptr; pp = &(*pp)->next)
		if (*pp == n) {
			*pp = n->next;
			break;
		}
	free(n, M_TCPMSS);
	if (a->peers != nullptr)
		return 0;
	unlink_aux(a);
	if (tcpmss_rtb_aux_root == nullptr) {
		root_made = false;
		tp->t_table_mss = 0;
	} else {
		bool other = false;
		for (struct tcpmss_rtb_aux *o = tcpmss_rtb_aux_root; o != nullptr; o = o->next)
			if (memcmp(o->key, a->key, 6) == 0)
				other = true;
		if (!other)
			tp->t_table_mss = 0;
	}
	free(a, M_TCPMSS);
	return 0;
}

uint16_t tcpmss_get_mss_value(int family, const char *name, const void *addr, uint16_t lport, uint16_t lr_idx)
{
	if (family != 2 && family != 28)
		return 0;
	struct tcpmss_rtb_aux *a = tcpmss_find_rtb_aux_node(lr_idx, lport, (uint8_t)family, name);
	if (a == nullptr)
		return 0;
	uint8_t key[16] = {};
	memcpy(key, addr, family == 2 ? 4 : 16);
	struct tcpmss_mssinfo_node *n = tcpmss_find_mssinfo_node(a, key);
	return n != nullptr ? n->mss : 0;
}

int tcpmss_rtb_aux_delete(uint16_t lr_idx, uint8_t family, const char *name)
{
	if ((family != 2 && family != 28) || !root_made)
		return 0;
	for (struct tcpmss_rtb_aux **pp = &tcpmss_rtb_aux_root; *pp != nullptr;) {
		struct tcpmss_rtb_aux *a = *pp;
		if (be16dec(a->key) == lr_idx && a->key[2] == family &&
		    strncmp(reinterpret_cast<const char *>(a->key + 6), name, 128) == 0) {
			*pp = a->next;
			while (a->peers != nullptr) {
				struct tcpmss_mssinfo_node *n = a->peers;
				a->peers = n->next;
				free(n, M_TCPMSS);
			}
			free(a, M_TCPMSS);
			continue;
		}
		pp = &a->next;
	}
	if (tcpmss_rtb_aux_root == nullptr)
		root_made = false;
	return 0;
}
