// Bindings of sockets to named security associations: the tree a socket
// carries from its creation, changed by the SO_IPSEC_SA option, and its
// dumps.
#include <cstdarg>

#include "sys/domain.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/netinet/in.h"
#include "sys/netinet6/in6.h"
#include "sys/netipsec/ipsec.h"
#include "sys/netinet/ipsec/ipsec_output.h"
#include "sys/netinet/ipsec/ipsec_sadb.h"
#include "sys/malloc.h"
#include "sys/kernel.h"
#include "sys/protosw.h"
#include "sys/socketcalls.h"
#include "sys/socket.h"
#include "sys/socketvar.h"
#include "sys/syslog.h"
#include "sys/sysctl.h"
#include "sys/systm.h"

// Keeps, per socket, a patricia tree of bindings from an address key to a named security
// association, each with a reference count. A socket option request is copied in by
// sock_sainfo_set and carried out by ipsec_set_sainfo_in_sock, which finds, adds or removes nodes
// through the small tree functions here. ipsec_copy_sainfo hands a listener's flags and one
// matching binding to a new connection's socket. A tree must be zeroed and initialised before use,
// and its nodes belong to it until they are deleted. No function here takes a lock, so callers
// must serialise access to a tree.
MALLOC_DEFINE(M_SECA, "key mgmt", "security association information");

SYSCTL_DECL(_net_inet);
SYSCTL_NODE(_net_inet, OID_AUTO, ipsec, CTLFLAG_RW, nullptr, "IPsec");
SYSCTL_INT(_net_inet_ipsec, OID_AUTO, debug, CTLFLAG_RW, &ipsec_debug, 0, "ipsec debug");
SYSCTL_INT(_net_inet_ipsec, OID_AUTO, debug_level, CTLFLAG_RW, &ipsec_debug_level, 0, "ipsec debug level");
SYSCTL_DECL(_net_inet6);
SYSCTL_NODE(_net_inet6, OID_AUTO, ipsec6, CTLFLAG_RW, nullptr, "IPsec for IPv6");
// The same two variables as under net.inet.ipsec: setting the debug switches in either tree
// changes both, while esp_randpad and ecn are separate for IPv4 and IPv6.
SYSCTL_INT(_net_inet6_ipsec6, OID_AUTO, debug, CTLFLAG_RW, &ipsec_debug, 0, "ipsec debug");
SYSCTL_INT(_net_inet6_ipsec6, OID_AUTO, debug_level, CTLFLAG_RW, &ipsec_debug_level, 0, "ipsec debug level");
SYSCTL_INT(_net_inet_ipsec, OID_AUTO, esp_randpad, CTLFLAG_RW, &ip4_esp_randpad, 0, "");
SYSCTL_INT(_net_inet_ipsec, OID_AUTO, dfbit, CTLFLAG_RW, &ip4_ipsec_dfbit, 0, "");
SYSCTL_INT(_net_inet6_ipsec6, OID_AUTO, esp_randpad, CTLFLAG_RW, &ip6_esp_randpad, 0, "");
SYSCTL_INT(_net_inet_ipsec, OID_AUTO, ecn, CTLFLAG_RW, &ip4_ipsec_ecn, 0, "");
SYSCTL_INT(_net_inet6_ipsec6, OID_AUTO, ecn, CTLFLAG_RW, &ip6_ipsec_ecn, 0, "");

bool ipsec_sadb_outbound_name_exists(const char *name) { return ipsec_sadb_outbound_head(name) != nullptr; }

namespace {

// Indexed by the request's operation number, so the order must follow the IPSEC_SAINFO_OP_ values;
// slot 0 only fills the place of an operation that is refused.
constexpr const char *ipsec_sa_sainfo_op_string[] = { "", "Add", "Delete", "Delete all" };
// An internal name whose misses are routine.
constexpr const char internal_sa_name[] = "__idmgqcz_szkdkuhj_vzejs_gi__";

// node_of leads from the embedded link back to the binding that holds it. ipsec_find_sainfo_node
// also passes it a failed lookup, so null has to come out as null.
PATNODE_TO_STRUCT(node_of, struct ipsec_sainfo_node, sainfo_node)

struct ipsec_sainfo_tree *tree_of(void *root) { return static_cast<struct ipsec_sainfo_tree *>(root); }

// Chooses how the dumps print an address; a socket without a protocol or domain is printed as
// IPv4.
int socket_family(const struct socket *so)
{
	return so->so_proto != nullptr && so->so_proto->pr_domain != nullptr ? so->so_proto->pr_domain->dom_family
	                                                                      : AF_INET;
}

} // namespace

// A null inner root marks a tree not yet initialised, hence the memory must come zeroed. On a tree
// already in use nothing is reset and the first node, if there is one, is returned.
struct patnode *ipsec_init_sainfo_tree(void *root)
{
	struct ipsec_sainfo_tree *t = tree_of(root);
	if (t->root.root != nullptr)
		return patricia_find_next(&t->root, nullptr);
	patricia_root_init(&t->root, false, sizeof(struct ipsec_sainfo_key), 0);
	return nullptr;
}

// Matches the full size of the key structure, not just the address. An IPv4 address fills only
// four bytes of addr, so the rest must be the same, normally zero, when a binding is added and
// when it is looked up.
struct ipsec_sainfo_node *ipsec_find_sainfo_node(void *root, const struct ipsec_sainfo_key *key)
{
	if (root == nullptr || key == nullptr)
		return nullptr;
	return node_of(patricia_get(&tree_of(root)->root, sizeof(*key), key));
}

// Builds a node outside any tree with a reference count of zero; the caller must insert it and set
// the count, or free it.
int ipsec_init_sainfo_node(struct ipsec_sainfo_node **out, const struct ipsec_sainfo_req *req)
{
	if (out == nullptr || req == nullptr) {
		ipsec_log(LOG_ERR, "%s(%d): Error in input\n", __func__, __LINE__);
		return EINVAL;
	}
	auto *n = static_cast<struct ipsec_sainfo_node *>(malloc(sizeof(**out), M_SECA, M_NOWAIT | M_ZERO));
	if (n == nullptr) {
		ipsec_log(LOG_ERR, "Unable to allocate memory for sainfo node\n");
		return ENOMEM;
	}
	patricia_node_init_length(&n->sainfo_node, sizeof(n->key));
	n->key = req->key;
	memcpy(n->sa_name, req->sa_name, sizeof(n->sa_name));
	// The request's name may fill its whole field, so the last byte is overwritten to keep later
	// string use within bounds.
	n->sa_name[sizeof(n->sa_name) - 1] = '\0';
	*out = n;
	return 0;
}

// A key already present gives 0 without taking the node, which then still belongs to the caller.
// Callers that must know the difference look the key up first.
int ipsec_add_sainfo_node(void *root, struct ipsec_sainfo_node *node)
{
	if (root == nullptr || node == nullptr)
		return EINVAL;
	struct patroot *r = &tree_of(root)->root;
	if (patricia_get(r, sizeof(node->key), &node->key) != nullptr)
		return 0;
	bool added = patricia_add(r, &node->sainfo_node);
	KASSERT(added, ("patricia_add(root, &sainfo->sainfo_node)"));
	return added ? 0 : EINVAL;
}

// Consumes the node in either case: it is unlinked only if the tree holds this very node under its
// key, and freed even if it was never inserted.
void ipsec_delete_sainfo_node(void *root, struct ipsec_sainfo_node *node)
{
	if (root == nullptr || node == nullptr)
		return;
	struct patroot *r = &tree_of(root)->root;
	if (patricia_node_in_tree(&node->sainfo_node) && patricia_get(r, sizeof(node->key), &node->key) == &node->sainfo_node) {
		bool deleted = patricia_delete(r, &node->sainfo_node);
		KASSERT(deleted, ("patricia_delete(root, &sainfo->sainfo_node)"));
		(void)deleted;
	}
	free(node, M_SECA);
}

void ipsec_delete_sainfo_tree(void *root)
{
	if (root == nullptr)
		return;
	struct patroot *r = &tree_of(root)->root;
	struct patnode *p;
	// Starts again from the first node each round, because the node just found has been freed and
	// cannot be stepped from.
	while ((p = patricia_find_next(r, nullptr)) != nullptr)
		ipsec_delete_sainfo_node(root, node_of(p));
}

// Makes an independent copy with flags, names and reference counts, to be released with
// ipsec_free_sainfo_tree. Null means either no source tree or no memory; a partly filled copy is
// never returned.
void *ipsec_dup_sainfo_tree(void *root)
{
	if (root == nullptr)
		return nullptr;
	void *copy = malloc(IPSEC_SAINFO_ROOT_SIZE, M_SECA, M_NOWAIT | M_ZERO);
	if (copy == nullptr)
		return nullptr;
	ipsec_init_sainfo_tree(copy);
	tree_of(copy)->flags = tree_of(root)->flags;
	struct patroot *r = &tree_of(root)->root;
	for (struct patnode *p = patricia_find_next(r, nullptr); p != nullptr; p = patricia_find_next(r, p)) {
		const struct ipsec_sainfo_node *from = node_of(p);
		auto *n = static_cast<struct ipsec_sainfo_node *>(malloc(sizeof(struct ipsec_sainfo_node), M_SECA, M_NOWAIT | M_ZERO));
		if (n == nullptr) {
			ipsec_free_sainfo_tree(copy);
			return nullptr;
		}
		patricia_node_init_length(&n->sainfo_node, sizeof(n->key));
		n->key = from->key;
		memcpy(n->sa_name, from->sa_name, sizeof(n->sa_name));
		// The count is carried over, so a binding added twice in the source also takes two deletes
		// in the copy.
		n->ref_cnt = from->ref_cnt;
		(void)ipsec_add_sainfo_node(copy, n);
	}
	return copy;
}

void ipsec_free_sainfo_tree(void *root)
{
	if (root == nullptr)
		return;
	ipsec_delete_sainfo_tree(root);
	free(root, M_SECA);
}

void ipsec_dump_sainfo_node(char *buf, size_t len, const char *name, const struct ipsec_sainfo_key *key,
    const uint32_t *ref_cnt, int family)
{
	if (len == 0)
		return;
	buf[0] = '\0';
	if (name == nullptr || key == nullptr)
		return;
	size_t n = 0;
	// Advances n by what snprintf wanted to write, but never past the terminator. With len 256 and
	// n 250, a piece of 10 sets n to 255, and later calls get one byte, enough only for the
	// terminator. A negative result leaves n alone.
	auto put = [&](int w) { n = w < 0 ? n : n + (size_t)w < len ? n + (size_t)w : len - 1; };
	put(snprintf(buf, len, "sa_name=%s ", name));
	put(snprintf(buf + n, len - n, "ifl=%u", key->ifl_idx));
	put(snprintf(buf + n, len - n, "rtbl_idx=%d", key->rtbl_idx));
	if (family == AF_INET) {
		put(snprintf(buf + n, len - n, "addr=%u.%u.%u.%u", key->addr[0], key->addr[1], key->addr[2], key->addr[3]));
	} else {
		struct in6_addr a;
		memcpy(&a, key->addr, sizeof(a));
		put(snprintf(buf + n, len - n, "addr=%s", ip6_sprintf(&a)));
	}
	if (ref_cnt != nullptr)
		put(snprintf(buf + n, len - n, "ref_cnt=%u", *ref_cnt));
	put(snprintf(buf + n, len - n, ")"));
}

void ipsec_dump_sainfo_tree(void *root, int family)
{
	if (root == nullptr || ipsec_debug == 0 || ipsec_debug_level < LOG_DEBUG)
		return;
	struct patroot *r = &tree_of(root)->root;
	for (struct patnode *p = patricia_find_next(r, nullptr); p != nullptr; p = patricia_find_next(r, p)) {
		struct ipsec_sainfo_node *n = node_of(p);
		char text[256];
		ipsec_dump_sainfo_node(text, sizeof(text), n->sa_name, &n->key, &n->ref_cnt, family);
		ipsec_log(LOG_DEBUG, "%s\n", text);
	}
}

// Applies one add, delete or delete-all request to the socket's tree. Deleting a binding that does
// not exist succeeds.
int ipsec_set_sainfo_in_sock(struct socket *so, const void *reqp)
{
	if (so == nullptr || so->so_sainfo == nullptr || reqp == nullptr)
		return EINVAL;
	struct ipsec_sainfo_req req;
	// Works on a copy, since the option path passes a plain byte buffer and the flags are changed
	// below.
	memcpy(&req, reqp, sizeof(req));
	struct ipsec_sainfo_tree *t = tree_of(so->so_sainfo);
	// The flags replace the earlier ones rather than adding to them. IPSEC_SAINFO_F_INFORCE is set
	// whatever the caller passed; set_trusted_channel tests it to skip its per-message work.
	t->flags = (uint16_t)(req.flags | IPSEC_SAINFO_F_INFORCE);
	uint16_t flags = req.flags;
	req.flags = 0;
	// This range check also keeps the index into the operation names within the table.
	if (req.op == 0 || req.op > IPSEC_SAINFO_OP_DELETE_ALL) {
		ipsec_log(LOG_ERR, "%s(%d): Unknown operational type = %d\n", __func__, __LINE__, req.op);
		return EINVAL;
	}
	int family = socket_family(so);
	struct ipsec_sainfo_node *n = nullptr;
	if (req.op != IPSEC_SAINFO_OP_DELETE_ALL) {
		// The name is a fixed field: it need not carry its terminator.
		char name[IPSEC_SA_NAME_MAX + 1];
		memcpy(name, req.sa_name, IPSEC_SA_NAME_MAX);
		name[IPSEC_SA_NAME_MAX] = '\0';
		if (name[0] == '\0') {
			ipsec_log(LOG_ERR, "%s(%d): No SA name in the input\n", __func__, __LINE__);
			return EINVAL;
		}
		// Only a request with IPSEC_SAINFO_F_EXIST needs the SA to be there already; without the
		// flag a socket can be bound to a name that is set up later.
		if ((flags & IPSEC_SAINFO_F_EXIST) != 0 && !ipsec_sadb_outbound_name_exists(name)) {
			int pri = strcmp(name, internal_sa_name) == 0 ? LOG_DEBUG : LOG_ERR;
			ipsec_log(pri, "%s(%d): SA name %s is not found\n", __func__, __LINE__, name);
			return EINVAL;
		}
		// The key alone selects the binding. The name is not compared, so adding the same key
		// again keeps the name stored first.
		n = ipsec_find_sainfo_node(t, &req.key);
	}
	if (ipsec_debug != 0 && ipsec_debug_level >= LOG_DEBUG) {
		char text[256];
		ipsec_dump_sainfo_node(text, sizeof(text), req.sa_name[0] ? req.sa_name : nullptr, &req.key, nullptr,
		    family);
		ipsec_log(LOG_DEBUG, "%s(%p) --> %s\n", ipsec_sa_sainfo_op_string[req.op], (void *)so, text);
	}
	switch (req.op) {
	case IPSEC_SAINFO_OP_ADD:
		if (n == nullptr) {
			int error = ipsec_init_sainfo_node(&n, &req);
			if (error != 0) {
				ipsec_log(LOG_ERR, "%s(%d): ipsec_init_sainfo_node failed\n", __func__, __LINE__);
				return ENOMEM;
			}
			if (ipsec_add_sainfo_node(t, n) != 0) {
				free(n, M_SECA);
				ipsec_log(LOG_ERR, "%s(%d): ipsec_add_sainfo_node failed\n", __func__, __LINE__);
				return EINVAL;
			}
		}
		// A new node starts at zero, so the first add makes it 1 and a repeated add 2; the binding
		// then goes away with the second delete.
		n->ref_cnt++;
		break;
	case IPSEC_SAINFO_OP_DELETE:
		if (n != nullptr && --n->ref_cnt == 0)
			ipsec_delete_sainfo_node(t, n);
		break;
	default:
		// Drops all bindings whatever their counts, but leaves the tree itself and its flags in
		// place for later requests.
		ipsec_delete_sainfo_tree(t);
		break;
	}
	ipsec_dump_sainfo_tree(t, family);
	return 0;
}

// Does nothing unless both sockets have trees. Failures are only logged, so the connection goes on
// without the binding.
void ipsec_copy_sainfo(struct socket *lso, struct socket *nso, const struct ipsec_sainfo_key *key)
{
	if (lso == nullptr || nso == nullptr || lso->so_sainfo == nullptr || nso->so_sainfo == nullptr || key == nullptr)
		return;
	struct ipsec_sainfo_tree *lt = tree_of(lso->so_sainfo), *nt = tree_of(nso->so_sainfo);
	// The flags go with the connection even without a binding for it:
	// whether its clear traffic passes is the listener's choice.
	nt->flags = lt->flags;
	struct ipsec_sainfo_node *ln = ipsec_find_sainfo_node(lt, key);
	if (ln == nullptr)
		return;
	struct ipsec_sainfo_req req;
	memset(&req, 0, sizeof(req));
	req.key = ln->key;
	memcpy(req.sa_name, ln->sa_name, sizeof(req.sa_name));
	struct ipsec_sainfo_node *n = nullptr;
	if (ipsec_init_sainfo_node(&n, &req) != 0) {
		ipsec_log(LOG_WARNING, "%s(%d): ipsec_dup_sainfo_node failed\n", __func__, __LINE__);
		return;
	}
	// Must come before the add, which would report success for a duplicate and leave this node
	// outside the tree with nobody to free it.
	if (ipsec_find_sainfo_node(nt, &n->key) != nullptr) {
		free(n, M_SECA);
		return;
	}
	if (ipsec_add_sainfo_node(nt, n) != 0) {
		ipsec_log(LOG_ERR, "%s(%d): Couldn't add sainfo\n", __func__, __LINE__);
		free(n, M_SECA);
		return;
	}
	// The new socket holds one reference of its own, whatever the listener's count, so a single
	// delete removes the binding.
	n->ref_cnt = 1;
}

// The socket layer's part: every socket gets its binding tree, and the
// SO_SAINFO option reaches it here.
namespace {

// Does not sleep for memory; on failure the socket is left with a null tree, which the other
// functions here check for.
int sock_sainfo_alloc(struct socket *so)
{
	so->so_sainfo = malloc(IPSEC_SAINFO_ROOT_SIZE, M_SECA, M_NOWAIT | M_ZERO);
	if (so->so_sainfo == nullptr)
		return ENOBUFS;
	ipsec_init_sainfo_tree(so->so_sainfo);
	return 0;
}

// Clearing the pointer makes a second call harmless.
void sock_sainfo_free(struct socket *so)
{
	if (so->so_sainfo == nullptr)
		return;
	ipsec_delete_sainfo_tree(so->so_sainfo);
	free(so->so_sainfo, M_SECA);
	so->so_sainfo = nullptr;
}

// The minimum length equals the full size, so a shorter option value is refused before the request
// is looked at.
int sock_sainfo_set(struct socket *so, struct sockopt *sopt)
{
	uint8_t req[IPSEC_SAINFO_REQ_SIZE];
	int error = sooptcopyin(sopt, req, sizeof(req), sizeof(req));
	return error != 0 ? error : ipsec_set_sainfo_in_sock(so, req);
}

void ipsec_sock_init(void *)
{
	static const struct sock_net_ops ops = { sock_sainfo_alloc, sock_sainfo_free, sock_sainfo_set, nullptr };
	sock_net_ops_register(&ops);
}
// Before the first socket.
SYSINIT(ipsec_sock, SI_SUB_MBUF, SI_ORDER_ANY, ipsec_sock_init, nullptr);

} // namespace
