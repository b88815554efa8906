// Sockets (a label and a peer label each), packet-capture descriptors and
// packets (a label inside a packet tag), the socket checks and the label
// socket options.
#include "net/bpf/bpfdesc.h"
#include "security/mac/mac_internal.h"
#include "sys/errno.h"
#include "sys/mac.h"
#include "sys/mbuf.h"
#include "sys/protosw.h"
#include "sys/socketvar.h"
#include "sys/systm.h"
#include "sys/ucred.h"

// Keeps labels on sockets, capture descriptors and packets, and passes operations on them to the
// policies. A socket owns two separately allocated labels, its own and its peer's, while a
// packet's label lies inside an m_tag and is found by searching the tag chain. The label options
// work through a temporary label: a set parses text into it and then checks and applies it under
// the socket lock, and a get copies the socket's label into it under the lock and makes the text
// afterwards. Socket label allocation can fail for want of memory or because a policy refuses, so
// callers must handle null.
struct label *mac_socket_label_alloc(int flag)
{
	struct label *label = mac_labelzone_alloc(flag);
	if (label == nullptr)
		return nullptr;
	int error = 0;
	MAC_CHECK(init_socket_label, label, flag);
	if (error != 0) {
		MAC_PERFORM(destroy_socket_label, label);
		mac_labelzone_free(label);
		return nullptr;
	}
	return label;
}

void mac_socket_label_free(struct label *label) { MAC_LABEL_FREE(destroy_socket_label, label); }

int mac_init_socket(struct socket *so, int flag)
{
	so->so_label = mac_socket_label_alloc(flag);
	if (so->so_label == nullptr)
		return ENOMEM;
	struct label *peer = mac_labelzone_alloc(flag);
	if (peer == nullptr) {
		mac_socket_label_free(so->so_label);
		so->so_label = nullptr;
		return ENOMEM;
	}
	// Attached before the policies have accepted it, which is why the failure path below must
	// clear the pointer again.
	so->so_peerlabel = peer;
	int error = 0;
	MAC_CHECK(init_socket_peer_label, peer, flag);
	// Undoes both labels, the peer's first. The policy's own error is dropped: a refusal with
	// EPERM still reaches the caller as ENOMEM.
	if (error != 0) {
		MAC_PERFORM(destroy_socket_peer_label, peer);
		mac_labelzone_free(peer);
		so->so_peerlabel = nullptr;
		mac_socket_label_free(so->so_label);
		so->so_label = nullptr;
		return ENOMEM;
	}
	return 0;
}

// Each label is tested by itself and its pointer cleared after the free, so a repeated call finds
// nothing to do.
void mac_destroy_socket(struct socket *so)
{
	if (so->so_label != nullptr) {
		mac_socket_label_free(so->so_label);
		so->so_label = nullptr;
	}
	if (so->so_peerlabel != nullptr) {
		MAC_LABEL_FREE(destroy_socket_peer_label, so->so_peerlabel);
		so->so_peerlabel = nullptr;
	}
}

void mac_copy_socket_label(struct label *src, struct label *dest) { MAC_PERFORM(copy_socket_label, src, dest); }

void mac_create_socket(struct ucred *cred, struct socket *so) { MAC_PERFORM(create_socket, cred, so, so->so_label); }

void mac_create_socket_from_socket(struct socket *oldso, struct socket *newso)
{
	MAC_PERFORM(create_socket_from_socket, oldso, oldso->so_label, newso, newso->so_label);
}

// Reads oldso's own label and writes newso's peer label, one direction only. Labelling both ends
// of a pair takes two calls with the arguments swapped.
void mac_set_socket_peer_from_socket(struct socket *oldso, struct socket *newso)
{
	MAC_PERFORM(set_socket_peer_from_socket, oldso, oldso->so_label, newso, newso->so_peerlabel);
}

// The packet label is null when the packet carries no label tag, so a policy's hook must be ready
// for that.
void mac_set_socket_peer_from_mbuf(struct mbuf *m, struct socket *so)
{
	MAC_PERFORM(set_socket_peer_from_mbuf, m, mac_mbuf_to_label(m), so, so->so_peerlabel);
}

void mac_create_mbuf_from_socket(struct socket *so, struct mbuf *m)
{
	MAC_PERFORM(create_mbuf_from_socket, so, so->so_label, m, mac_mbuf_to_label(m));
}

int mac_socket_label_set(struct ucred *cred, struct socket *so, struct label *label)
{
	// Held over both the check and the change, so the label the policies judged is the one that
	// gets replaced.
	SOCK_LOCK(so);
	int error = 0;
	MAC_CHECK(check_socket_relabel, cred, so, so->so_label, label);
	if (error != 0) {
		SOCK_UNLOCK(so);
		return error;
	}
	MAC_PERFORM(relabel_socket, cred, so, so->so_label, label);
	// Released before the protocol is told, so pru_sosetlabel is entered without this lock.
	SOCK_UNLOCK(so);
	// The protocol may cache labels of its own.
	if (so->so_proto != nullptr && so->so_proto->pr_usrreqs != nullptr &&
	    so->so_proto->pr_usrreqs->pru_sosetlabel != nullptr)
		so->so_proto->pr_usrreqs->pru_sosetlabel(so);
	return 0;
}

MAC_TEXT_ROUTINES(socket, externalize_socket_label, internalize_socket_label)

int mac_externalize_socket_peer_label(struct label *label, char *elements, char *outbuf, size_t outbuflen)
{
	return mac_externalize_label(
	    [](struct mac_policy_conf *mpc, struct label *l, char *n, struct sbuf *sb, int *c) {
		    // A policy without this hook counts as success, so it does not stop the others from
		    // adding their text.
		    return mpc->ops->externalize_socket_peer_label != nullptr
		        ? mpc->ops->externalize_socket_peer_label(l, n, sb, c)
		        : 0;
	    },
	    label, elements, outbuf, outbuflen);
}

int mac_setsockopt_label(struct ucred *cred, struct socket *so, const struct mac *mac_p)
{
	int error = mac_check_structmac_consistent(mac_p);
	if (error != 0)
		return error;
	char *buffer = (char *)malloc(mac_p->m_buflen, M_MACTEMP, M_WAITOK);
	error = copyinstr(mac_p->m_string, buffer, mac_p->m_buflen, nullptr);
	if (error != 0) {
		free(buffer, M_MACTEMP);
		return error;
	}
	struct label *intlabel = mac_socket_label_alloc(M_WAITOK);
	if (intlabel == nullptr) {   // a policy refused the label
		free(buffer, M_MACTEMP);
		return ENOMEM;
	}
	error = mac_internalize_socket_label(intlabel, buffer);
	// The text is not needed once parsed, so one free here serves both outcomes.
	free(buffer, M_MACTEMP);
	if (error == 0)
		error = mac_socket_label_set(cred, so, intlabel);
	// Freed on success too: the socket does not take this label over, so a relabel hook must copy
	// what it wants to keep.
	mac_socket_label_free(intlabel);
	return error;
}

// The caller's string buffer serves twice: it brings in the list of wanted elements and later
// receives the resulting text, so m_buflen limits both.
static int mac_getsockopt(struct socket *so, const struct mac *mac_p, bool peer)
{
	int error = mac_check_structmac_consistent(mac_p);
	if (error != 0)
		return error;
	char *elements = (char *)malloc(mac_p->m_buflen, M_MACTEMP, M_WAITOK);
	error = copyinstr(mac_p->m_string, elements, mac_p->m_buflen, nullptr);
	if (error != 0) {
		free(elements, M_MACTEMP);
		return error;
	}
	// Separate from elements, because the list is still being read while the output is written.
	char *buffer = (char *)malloc(mac_p->m_buflen, M_MACTEMP, M_WAITOK | M_ZERO);
	struct label *copy = mac_socket_label_alloc(M_WAITOK);
	if (copy == nullptr) {
		free(buffer, M_MACTEMP);
		free(elements, M_MACTEMP);
		return ENOMEM;
	}
	// The lock covers only the copy. Making the text and copying it out to user memory, which may
	// fault and sleep, then work on the private label.
	SOCK_LOCK(so);
	mac_copy_socket_label(peer ? so->so_peerlabel : so->so_label, copy);
	SOCK_UNLOCK(so);
	error = peer ? mac_externalize_socket_peer_label(copy, elements, buffer, mac_p->m_buflen)
	             : mac_externalize_socket_label(copy, elements, buffer, mac_p->m_buflen);
	mac_socket_label_free(copy);
	// Only the text and its terminator go out, not the whole buffer: "a/b" copies 4 bytes. After
	// an error the caller's buffer keeps its old contents.
	if (error == 0)
		error = copyout(buffer, mac_p->m_string, strlen(buffer) + 1);
	free(buffer, M_MACTEMP);
	free(elements, M_MACTEMP);
	return error;
}

int mac_getsockopt_label(struct ucred *, struct socket *so, const struct mac *mac_p)
{
	return mac_getsockopt(so, mac_p, false);
}

int mac_getsockopt_peerlabel(struct ucred *, struct socket *so, const struct mac *mac_p)
{
	return mac_getsockopt(so, mac_p, true);
}

// Expands to the variable itself, so the checks below see a change of the switch at their next
// call.
#define SOCK mac_enforce_socket

int mac_check_socket_accept(struct ucred *cred, struct socket *so)
	MAC_CHECK_BODY(SOCK, check_socket_accept, cred, so, so->so_label)

int mac_check_socket_bind(struct ucred *cred, struct socket *so, struct sockaddr *sa)
	MAC_CHECK_BODY(SOCK, check_socket_bind, cred, so, so->so_label, sa)

int mac_check_socket_connect(struct ucred *cred, struct socket *so, struct sockaddr *sa)
	MAC_CHECK_BODY(SOCK, check_socket_connect, cred, so, so->so_label, sa)

int mac_check_socket_create(struct ucred *cred, int domain, int type, int protocol)
	MAC_CHECK_BODY(SOCK, check_socket_create, cred, domain, type, protocol)

int mac_check_socket_deliver(struct socket *so, struct mbuf *m)
	MAC_CHECK_BODY(SOCK, check_socket_deliver, so, so->so_label, m, mac_mbuf_to_label(m))

int mac_check_socket_listen(struct ucred *cred, struct socket *so)
	MAC_CHECK_BODY(SOCK, check_socket_listen, cred, so, so->so_label)

int mac_check_socket_poll(struct ucred *cred, struct socket *so)
	MAC_CHECK_BODY(SOCK, check_socket_poll, cred, so, so->so_label)

int mac_check_socket_receive(struct ucred *cred, struct socket *so)
	MAC_CHECK_BODY(SOCK, check_socket_receive, cred, so, so->so_label)

int mac_check_socket_send(struct ucred *cred, struct socket *so)
	MAC_CHECK_BODY(SOCK, check_socket_send, cred, so, so->so_label)

int mac_check_socket_stat(struct ucred *cred, struct socket *so)
	MAC_CHECK_BODY(SOCK, check_socket_stat, cred, so, so->so_label)

int mac_check_socket_visible(struct ucred *cred, struct socket *so)
	MAC_CHECK_BODY(SOCK, check_socket_visible, cred, so, so->so_label)

// ---- Packet capture.

void mac_init_bpfdesc(struct bpfdesc *d) { d->bd_label = MAC_LABEL_ALLOC(init_bpfdesc_label); }

// Needs the label that mac_init_bpfdesc allocates; here the policies fill it from the opening
// credential.
void mac_create_bpfdesc(struct ucred *cred, struct bpfdesc *d) { MAC_PERFORM(create_bpfdesc, cred, d, d->bd_label); }

void mac_destroy_bpfdesc(struct bpfdesc *d)
{
	MAC_LABEL_FREE(destroy_bpfdesc_label, d->bd_label);
	d->bd_label = nullptr;
}

// Asked whatever the switches say.
int mac_check_bpf_setif(struct bpfdesc *d, struct ifd_t *ifd, struct ifl_t *ifl)
	MAC_CHECK_BODY(true, check_bpf_setif, d, ifd, ifl)

void mac_create_mbuf_from_bpfdesc(struct bpfdesc *d, struct mbuf *m)
{
	// A packet written through a descriptor takes its label from that descriptor, not from a
	// socket.
	MAC_PERFORM(create_mbuf_from_bpfdesc, d, d->bd_label, m, mac_mbuf_to_label(m));
}

// ---- Packets: the label is the payload of a persistent tag.

const uint16_t mac_mbuf_label_len = sizeof(struct label);

// The label starts directly behind the tag header, so the tag must have been allocated with at
// least mac_mbuf_label_len bytes of payload.
static struct label *mac_tag_label(struct m_tag *tag) { return (struct label *)(tag + 1); }

int mac_init_mbuf_tag(struct m_tag *tag, int flag)
{
	struct label *label = mac_tag_label(tag);
	// Comes before the policies are called, since they store their data in this label.
	mac_init_label(label);
	int error = 0;
	MAC_CHECK(init_mbuf_label, label, flag);
	if (error != 0) {
		// Only the label is undone; the tag's memory stays with the caller, who has to free it.
		MAC_PERFORM(destroy_mbuf_label, label);
		mac_destroy_label(label);
	}
	return error;
}

// The destination tag must already have been through mac_init_mbuf_tag, as its label is
// overwritten, not set up.
void mac_copy_mbuf_tag(struct m_tag *src, struct m_tag *dest)
{
	MAC_PERFORM(copy_mbuf_label, mac_tag_label(src), mac_tag_label(dest));
}

void mac_destroy_mbuf_tag(struct m_tag *tag)
{
	struct label *label = mac_tag_label(tag);
	// A tag whose initialisation was refused was destroyed then; its free
	// routine comes here once more.
	if (!(label->flags & MAC_LABEL_INITIALIZED))
		return;
	// The policies release what they hung on the label before the label itself is torn down.
	MAC_PERFORM(destroy_mbuf_label, label);
	mac_destroy_label(label);
}

int mac_init_mbuf(struct mbuf *m, int flag)
{
	// With packet labelling off this succeeds without adding a tag, and mac_mbuf_to_label then
	// finds no label from here.
	if (!mac_labelmbufs)
		return 0;
	struct m_tag *tag = m_tag_alloc(0, MTAG_MAC_LABEL, mac_mbuf_label_len, flag);
	if (tag == nullptr)
		return ENOMEM;
	int error = mac_init_mbuf_tag(tag, flag);
	if (error != 0) {
		// The tag is not on the packet yet, so freeing the packet would not reach it. Its own free
		// routine is used, which passes through mac_destroy_mbuf_tag again.
		tag->m_tag_free.get()(tag);
		return error;
	}
	// Linked in last, so a search of the packet cannot find a label whose initialisation failed.
	m_tag_prepend(m, tag);
	return 0;
}

struct label *mac_mbuf_to_label(struct mbuf *m)
{
	if (m == nullptr || m_tag_first(m) == nullptr)
		return nullptr;
	// Only a tag with room for a label holds one.
	struct m_tag *tag = nullptr;
	// Each search resumes after the tag found before. If the first match has another length and
	// the second has mac_mbuf_label_len, the second one's label is returned.
	while ((tag = m_tag_locate(m, 0, MTAG_MAC_LABEL, tag)) != nullptr)
		if (tag->m_tag_len == mac_mbuf_label_len)
			return mac_tag_label(tag);
	return nullptr;
}

void mac_copy_mbuf(struct mbuf *m_from, struct mbuf *m_to)
{
	// Adds no tag: m_to needs one from mac_init_mbuf beforehand, otherwise the policies get a null
	// destination.
	MAC_PERFORM(copy_mbuf_label, mac_mbuf_to_label(m_from), mac_mbuf_to_label(m_to));
}

void mac_create_mbuf_netlayer(struct mbuf *oldm, struct mbuf *newm)
{
	MAC_PERFORM(create_mbuf_netlayer, oldm, mac_mbuf_to_label(oldm), newm, mac_mbuf_to_label(newm));
}
