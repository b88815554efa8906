// Simulated connection loss: a forwarding engine's connection is dropped
// at a random moment of a configured range of seconds while the engine is
// in a chosen state, so that reconnection is exercised. Configured per
// ifstate client name (or "all").
#include "lib/libifstate/rtsock_ifstate.h"
#include "sys/netpfe/peer/peer_win_rtt.h"
#include "sys/netpfe/peer/pfe_peer.h"
#include "sys/netrtsock/cfg/rtsock_peer.h"
#include "sys/sys/errno.h"
#include "sys/sys/kernel.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/protosw.h"
#include "sys/sys/socketvar.h"
#include "sys/sys/syslog.h"
#include "sys/sys/systm.h"

// Keeps a list of loss settings sorted by client name, each entry with one callout. A write to the
// knob is parsed, stored in the entry and linked to the matching peer, after which
// pfe_simulated_tcpconnloss_timer decides from the peer's management state whether to run the
// callout. That decision is made only when the function is called, so it has to be called again
// when the state changes. When the callout fires, the state is checked once more and the socket
// aborted. The entry's armed_for names the peer the callout runs for.
SYSCTL_DECL(_net_pfe);

namespace {

// Upper bounds for one line of each report. For the statistics: 12 for client_name=, 19 for the
// name, 16, 18 and 21 for the other keys, three numbers of 5 digits and a newline make exactly
// 102. A longer key or a wider counter needs a larger bound.
constexpr uint32_t CONFIG_LINE = 104, STATS_LINE = 102;

const char *client_name(const struct pfe_peer_t *peer)
{
	return peer->pfe_ifclient != nullptr ? peer->pfe_ifclient->rts_ifcl_name : nullptr;
}

// The trailing blank belongs to the word, since the report's format puts the next key right after
// it. Null marks an invalid state, on which the report panics.
const char *state_word(uint32_t s)
{
	switch (s) {
	case TCPCONNLOSS_INIT: return "Init ";
	case TCPCONNLOSS_RESYNC: return "Resync ";
	case TCPCONNLOSS_ONLINE: return "Online ";
	default: return nullptr;
	}
}

// One "key=value" field of the configuration text: the value's first
// character and its length; null when the key is not where it must be.
const char *field(const char *p, const char *key, size_t *len)
{
	// Leading blanks are skipped, but the key must come next, which fixes the order of the fields.
	// An empty value is refused like a missing key.
	while (*p == ' ' || *p == '\t' || *p == '\n')
		p++;
	size_t k = strlen(key);
	if (strncmp(p, key, k) != 0)
		return nullptr;
	p += k;
	size_t n = 0;
	while (p[n] != 0 && p[n] != ' ' && p[n] != '\t' && p[n] != '\n')
		n++;
	*len = n;
	return n != 0 ? p : nullptr;
}

bool number(const char *p, size_t len, uint32_t *v)
{
	uint64_t x = 0;
	// Ten digits cannot overflow the 64-bit sum; the test after the loop then cuts to 32 bits:
	// 4294967295 passes, 4294967296 does not.
	if (len == 0 || len > 10)
		return false;
	for (size_t i = 0; i < len; i++) {
		if (p[i] < '0' || p[i] > '9')
			return false;
		x = x * 10 + (uint64_t)(p[i] - '0');
	}
	if (x > 0xffffffffu)
		return false;
	*v = (uint32_t)x;
	return true;
}

struct loss_config {
	char name[20];
	uint32_t state, min, max;
};

// "client_name=%19s state=%9s min_conn_timeout=%u max_conn_timeout=%u"
int parse(const char *text, struct loss_config *c)
{
	size_t n = 0;
	const char *p = field(text, "client_name=", &n);
	if (p == nullptr || n > 19)
		return EINVAL;
	memcpy(c->name, p, n);
	c->name[n] = 0;
	// p + n is worked out before the call overwrites n, so the search goes on right behind the
	// previous value.
	const char *s = field(p + n, "state=", &n);
	if (s == nullptr || n > 9)
		return EINVAL;
	// The length is compared too, so a mere prefix match such as Initial is refused. Case matters.
	if (n == 4 && strncmp(s, "Init", 4) == 0)
		c->state = TCPCONNLOSS_INIT;
	else if (n == 6 && strncmp(s, "Online", 6) == 0)
		c->state = TCPCONNLOSS_ONLINE;
	else if (n == 6 && strncmp(s, "Resync", 6) == 0)
		c->state = TCPCONNLOSS_RESYNC;
	else
		return EINVAL;
	const char *mn = field(s + n, "min_conn_timeout=", &n);
	if (mn == nullptr || !number(mn, n, &c->min))
		return EINVAL;
	const char *mx = field(mn + n, "max_conn_timeout=", &n);
	if (mx == nullptr || !number(mx, n, &c->max))
		return EINVAL;
	// Keeps both bounds within 16 bits, since min cannot exceed max, so the casts in take lose
	// nothing. Equal bounds are allowed and give a fixed delay.
	if (c->max < c->min || c->max >= 65536)
		return EINVAL;
	return 0;
}

// Finds the entry or inserts a new one at its sorted place, which the lookup relies on to stop
// early. The allocation may sleep. A new entry starts in Init, a state that never arms the
// callout, until take fills it.
struct tcpconnloss_entry *entry_for(const char *name)
{
	struct tcpconnloss_entry **pp = &pfe_peer_simulated_tcpconnloss_list;
	while (*pp != nullptr && strcmp((*pp)->name, name) < 0)
		pp = &(*pp)->next;
	if (*pp != nullptr && strcmp((*pp)->name, name) == 0)
		return *pp;
	auto *e = static_cast<struct tcpconnloss_entry *>(malloc(sizeof(struct tcpconnloss_entry), M_DEVBUF, M_WAITOK | M_ZERO));
	strlcpy(e->name, name, sizeof(e->name));
	e->state = TCPCONNLOSS_INIT;
	callout_init(&e->c, 0);
	e->next = *pp;
	*pp = e;
	pfe_peer_simulated_tcpconnloss_list_num_entries++;
	return e;
}

// Changes only the settings; a callout already running keeps its old time until the timer function
// is called for the peer.
void take(struct tcpconnloss_entry *e, const struct loss_config *c)
{
	e->state = c->state;
	e->min_timeout = (uint16_t)c->min;
	e->max_timeout = (uint16_t)c->max;
}

// The caller makes sure the peer has a client name. The settings are stored before the timer call,
// which reads them to pick the new delay.
void configure_peer(struct pfe_peer_t *peer, const struct loss_config *c)
{
	struct tcpconnloss_entry *e = entry_for(client_name(peer));
	if (peer->pfe_tcpconnloss == nullptr)
		peer->pfe_tcpconnloss = e;
	else if (peer->pfe_tcpconnloss != e)
		panic("%s(): logic fault: peer %p\n", "pfe_peer_simulated_tcpconnloss", peer);
	take(e, c);
	pfe_simulated_tcpconnloss_timer(peer);
}

bool eligible(const struct pfe_peer_t *peer) { return peer->pfe_class == PFE_PEER_CLASS_PFE && !peer->pfe_rdp_peer; }

char *config_text;
uint32_t config_size;
char *stats_text;
uint32_t stats_size;

// A text buffer of the size the entries need, replaced when they grew.
char *buffer(char *&b, uint32_t &size, uint32_t need)
{
	// The old text is dropped, not copied, so callers fill the buffer anew each time. It never
	// shrinks.
	if (b == nullptr || size < need) {
		free(b, M_DEVBUF);
		b = static_cast<char *>(malloc(need, M_DEVBUF, M_WAITOK | M_ZERO));
		size = need;
	}
	return b;
}

constexpr const char *NONE = "\nNo PFE peers configured for simulated TCP connection loss\n";

} // namespace

struct tcpconnloss_entry *pfe_peer_simulated_tcpconnloss_list_lookup_entry(const char *name)
{
	for (struct tcpconnloss_entry *e = pfe_peer_simulated_tcpconnloss_list; e != nullptr; e = e->next) {
		int c = strcmp(e->name, name);
		if (c == 0)
			return e;
		// The list is sorted, so the first greater name ends the search.
		if (c > 0)
			break;
	}
	return nullptr;
}

void pfe_simulated_tcpconnloss_timer_stop(struct pfe_peer_t *peer)
{
	struct tcpconnloss_entry *e = peer->pfe_tcpconnloss;
	// An entry goes by name and may be linked to a peer that did not arm it; such a peer must
	// leave the callout alone.
	if (e != nullptr && e->armed_for == peer) {
		callout_stop(&e->c);
		e->armed_for = nullptr;
	}
}

void pfe_simulated_tcpconnloss_timer(struct pfe_peer_t *peer)
{
	struct tcpconnloss_entry *e = peer->pfe_tcpconnloss;
	if (e == nullptr)
		return;
	uint32_t s = peer->pfe_mgmt_state;
	// A Resync entry runs in Resync and goes on in Online, an Online entry runs in Online alone,
	// and an Init entry never runs.
	bool run = (s == PFE_MGMT_RESYNC && e->state == TCPCONNLOSS_RESYNC) ||
	    (s == PFE_MGMT_ONLINE && (e->state == TCPCONNLOSS_RESYNC || e->state == TCPCONNLOSS_ONLINE));
	if (!run) {
		if (callout_active(&e->c))
			callout_stop(&e->c);
		e->armed_for = nullptr;
		return;
	}
	if (callout_active(&e->c)) {
		callout_stop(&e->c);
		// A Resync entry is expected to have its callout still running when the peer comes Online,
		// so only the other restarts are counted.
		if (!(e->state == TCPCONNLOSS_RESYNC && s == PFE_MGMT_ONLINE))
			e->bad_timeout_handles++;
	}
	// Both ends are included: 10 to 12 takes random() modulo 3, giving 10, 11 or 12 seconds.
	uint16_t secs = e->min_timeout == e->max_timeout ? e->min_timeout :
	    (uint16_t)(e->min_timeout + random() % (uint32_t)(e->max_timeout - e->min_timeout + 1));
	callout_reset(&e->c, (int)secs * hz, pfe_simulated_tcpconnloss_timer_timeout, peer);
	e->armed_for = peer;
	if (!callout_active(&e->c))
		e->timeout_failures++;
}

void pfe_simulated_tcpconnloss_timer_timeout(void *arg)
{
	auto *peer = static_cast<struct pfe_peer_t *>(arg);
	if (peer->pfe_tcpconnloss == nullptr) {
		const char *name = client_name(peer);
		peer->pfe_tcpconnloss = name != nullptr ? pfe_peer_simulated_tcpconnloss_list_lookup_entry(name) : nullptr;
		if (peer->pfe_tcpconnloss == nullptr)
			return;
	}
	struct tcpconnloss_entry *e = peer->pfe_tcpconnloss;
	// A fired callout stays marked active until this call; without it the next arming would count
	// a bad handle.
	callout_deactivate(&e->c);
	e->armed_for = nullptr;
	struct socket *so = peer->pfe_so;
	// The peer may have lost its socket or changed state since the callout was armed, and then no
	// teardown is counted.
	if (so == nullptr || (peer->pfe_mgmt_state != PFE_MGMT_RESYNC && peer->pfe_mgmt_state != PFE_MGMT_ONLINE))
		return;
	e->conn_teardowns++;
	// The transport drops the connection as a lost one; the proxy thread
	// meets the failure as any other.
	if (so->so_proto != nullptr && so->so_proto->pr_usrreqs != nullptr && so->so_proto->pr_usrreqs->pru_abort != nullptr)
		so->so_proto->pr_usrreqs->pru_abort(so);
}

int pfe_peer_simulated_tcpconnloss(SYSCTL_HANDLER_ARGS)
{
	uint32_t n = pfe_peer_simulated_tcpconnloss_list_num_entries;
	// Counting at least one line leaves room for the text shown when the list is empty, and for a
	// first configuration written into the same buffer.
	char *b = buffer(config_text, config_size, (n > 0 ? n : 1) * CONFIG_LINE + 2);
	bzero(b, config_size);
	if (n == 0) {
		strlcpy(b, NONE, config_size);
	} else {
		strlcpy(b, "\n", config_size);
		for (struct tcpconnloss_entry *e = pfe_peer_simulated_tcpconnloss_list; e != nullptr; e = e->next) {
			const char *w = state_word(e->state);
			if (w == nullptr)
				panic("%s(): logic fault: entry %p has invalid connection timeout state %u\n",
				    "pfe_peer_simulated_tcpconnloss", e, e->state);
			size_t at = strlen(b);
			snprintf(b + at, config_size - at, "client_name=%s state=%smin_conn_timeout=%hu max_conn_timeout=%hu\n",
			    e->name, w, e->min_timeout, e->max_timeout);
		}
	}
	// The text written comes back in the same buffer.
	int error = sysctl_handle_string(oidp, b, config_size, req);
	if (error != 0 || req->newptr == nullptr)
		return error;
	struct loss_config c = {};
	if ((error = parse(b, &c)) != 0)
		return error;
	// The name all is reserved: it updates the existing entries, even those whose peer is absent,
	// then configures each eligible peer that has a client name. It succeeds even if there are
	// none.
	if (strcmp(c.name, "all") == 0) {
		for (struct tcpconnloss_entry *e = pfe_peer_simulated_tcpconnloss_list; e != nullptr; e = e->next)
			take(e, &c);
		for (uint32_t i = 0; pfe_listeners != nullptr && i < max_listeners; i++) {
			struct pfe_peer_t *peer = pfe_listeners[i];
			if (peer != nullptr && client_name(peer) != nullptr && eligible(peer))
				configure_peer(peer, &c);
		}
		return 0;
	}
	struct tcpconnloss_entry *e = pfe_peer_simulated_tcpconnloss_list_lookup_entry(c.name);
	if (e != nullptr)
		take(e, &c);
	for (uint32_t i = 0; pfe_listeners != nullptr && i < max_listeners; i++) {
		struct pfe_peer_t *peer = pfe_listeners[i];
		if (peer == nullptr || client_name(peer) == nullptr || strcmp(client_name(peer), c.name) != 0)
			continue;
		if (!eligible(peer))
			return EINVAL;
		configure_peer(peer, &c);
		return 0;
	}
	// A name without a peer is accepted only if it already has an entry, so a mistyped name gets
	// EINVAL and creates nothing.
	return e != nullptr ? 0 : EINVAL;
}

int pfe_peer_simulated_tcpconnloss_stats(SYSCTL_HANDLER_ARGS)
{
	uint32_t n = pfe_peer_simulated_tcpconnloss_list_num_entries;
	if (n == 0)
		return sysctl_handle_string(oidp, const_cast<char *>(NONE), 0, req);
	// Has its own buffer, so reading the counters leaves the configuration text alone.
	char *b = buffer(stats_text, stats_size, n * STATS_LINE + 2);
	bzero(b, stats_size);
	strlcpy(b, "\n", stats_size);
	for (struct tcpconnloss_entry *e = pfe_peer_simulated_tcpconnloss_list; e != nullptr; e = e->next) {
		size_t at = strlen(b);
		snprintf(b + at, stats_size - at, "client_name=%s conn_teardowns=%hu timeout_failures=%hu bad_timeout_handles=%hu\n",
		    e->name, e->conn_teardowns, e->timeout_failures, e->bad_timeout_handles);
	}
	return sysctl_handle_string(oidp, b, 0, req);
}

SYSCTL_PROC(_net_pfe, OID_AUTO, simulated_tcpconnloss, CTLTYPE_STRING | CTLFLAG_RW, nullptr, 0,
    pfe_peer_simulated_tcpconnloss, "A", "drop a PFE peer's connection at random while in a state");
SYSCTL_PROC(_net_pfe, OID_AUTO, simulated_tcpconnloss_stats, CTLTYPE_STRING | CTLFLAG_RD, nullptr, 0,
    pfe_peer_simulated_tcpconnloss_stats, "A", "simulated TCP connection loss counters");
