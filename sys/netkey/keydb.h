#ifndef _NETKEY_KEYDB_H_
#define _NETKEY_KEYDB_H_

// The PF_KEY key engine's records: policies and their selectors and
// requests, SA heads, SAs and their replay state, registrations, acquire
// records, the PF_KEY socket's control block and the engine's counters.
#include "sys/net/raw_cb.h"
#include "sys/sys/abi/pfkey.h"
#include "sys/sys/malloc.h"
#include "sys/sys/queue.h"
#include "sys/sys/types.h"

MALLOC_DECLARE(M_SECA);              // shared with the kernel SA database

struct mbuf;
struct socket;
struct sockaddr;

// Socket-address storage of a selector or SA index.
inline constexpr int KEY_SS_MAXSIZE = 128;
struct key_sockaddr_storage {
	uint8_t ss_len;
	uint8_t ss_family;
	uint8_t ss_data[KEY_SS_MAXSIZE - 2];
};
static_assert(sizeof(struct key_sockaddr_storage) == 128);

struct secpolicyindex {
	struct key_sockaddr_storage src;
	struct key_sockaddr_storage dst;
	uint8_t prefs;
	uint8_t prefd;
	uint16_t ul_proto;                 // 255: any
};
inline constexpr uint16_t IPSEC_ULPROTO_ANY = 255;

struct secasindex {
	struct key_sockaddr_storage src;
	struct key_sockaddr_storage dst;
	uint16_t proto;
	uint8_t mode;
	uint32_t reqid;
	char sa_name[SADB_SA_NAMELEN];
};

struct secpolicy;
struct secasvar;

struct ipsecrequest {
	struct ipsecrequest *next;
	struct secasindex saidx;
	uint32_t level;
	struct secasvar *sav;              // one reference, or null
	struct secpolicy *sp;
};

struct secpolicy {
	TAILQ_ENTRY(secpolicy) tailq;      // on sptailq
	TAILQ_ENTRY(secpolicy) chain;      // on sptree[dir] while linked
	uint8_t dir;
	int readonly;
	int persistent;
	int refcnt;
	struct secpolicyindex *spidx;
	uint32_t id;
	void *spare;
	uint32_t state;                    // IPSEC_SPSTATE_*
	int policy;                        // IPSEC_POLICY_*
	struct ipsecrequest *req;
	long created, lastused, lifetime, validtime;
	uint8_t linked;                    // on its sptree list
};
inline constexpr uint32_t IPSEC_SPSTATE_DEAD = 0;
inline constexpr uint32_t IPSEC_SPSTATE_ALIVE = 1;

struct secreplay {
	uint64_t count;
	uint32_t wsize;
	uint64_t seq;
	uint64_t lastseq;
	uint8_t *bitmap;
};

LIST_HEAD(secasvar_list, secasvar);

struct secashead {
	LIST_ENTRY(secashead) chain;       // on sahtree
	struct secasindex saidx;
	void *idents, *identd;             // always null
	uint8_t state;
	struct secasvar_list savtree[4];
};

struct secasvar {
	TAILQ_ENTRY(secasvar) tailq;       // on satailq, by id
	LIST_ENTRY(secasvar) chain;        // on its head's list for its state
	LIST_ENTRY(secasvar) spihash;
	int refcnt;
	uint8_t state;
	uint8_t alg_auth;
	uint8_t alg_enc;
	uint8_t key_kind;
	uint32_t spi;                      // network order
	uint32_t flags;
	struct sadb_key *key_auth;
	struct sadb_key *key_enc;
	uint8_t *iv;
	uint32_t ivlen;
	uint8_t *sched;
	uint32_t schedlen;
	struct secreplay *replay;
	long created;
	struct sadb_lifetime *lifetime_current;
	struct sadb_lifetime *lifetime_hard;
	struct sadb_lifetime *lifetime_soft;
	uint32_t seq;
	uint32_t spare;
	uint32_t pid;
	struct secashead *sah;
	uint32_t id;
	char sa_name[SADB_SA_NAMELEN];
	struct keychain *kchain;           // key kind 2: the chain its key names, referenced
};
struct keychain;

struct secreg {
	LIST_ENTRY(secreg) chain;
	struct socket *so;
};

struct secacq {
	LIST_ENTRY(secacq) chain;
	struct secasindex saidx;
	uint32_t seq;
	long created;
	int count;
};

struct secspacq {
	LIST_ENTRY(secspacq) chain;
	struct secpolicyindex spidx;
	long created;
	int count;
};

struct pfkey_pcb {
	struct rawcb kp_raw;               // first: the raw layer treats it as its own
	int kp_promisc;
	int kp_registered;                 // registrations held
};
static inline struct pfkey_pcb *sotokeycb(struct socket *so);

// The engine's counters, 530 words.
struct pfkeystat {
	uint64_t out_total;
	uint64_t out_bytes;
	uint64_t out_msgtype[256];
	uint64_t out_invlen;
	uint64_t out_invver;
	uint64_t out_invmsgtype;
	uint64_t out_tooshort;
	uint64_t out_nomem;
	uint64_t out_dupext;
	uint64_t out_invexttype;
	uint64_t out_invsatype;
	uint64_t out_invaddr;
	uint64_t in_total;
	uint64_t in_bytes;
	uint64_t in_msgtype[256];
	uint64_t in_msgtarget[3];
	uint64_t in_nomem;
	uint64_t sockerr;
};
static_assert(sizeof(struct pfkeystat) == 530 * 8);
extern struct pfkeystat pfkeystat;

// Delivery targets.
inline constexpr int KEY_SENDUP_ONE = 0;
inline constexpr int KEY_SENDUP_ALL = 1;
inline constexpr int KEY_SENDUP_REGISTERED = 2;

TAILQ_HEAD(sptailq_head, secpolicy);
TAILQ_HEAD(satailq_head, secasvar);
extern struct sptailq_head sptailq;
extern struct satailq_head satailq;
extern uint32_t keydb_spid_cursor;
extern uint32_t keydb_said_cursor;

struct secpolicy *keydb_newsecpolicy(void);
void keydb_delsecpolicy(struct secpolicy *sp);
int keydb_setsecpolicyindex(struct secpolicy *sp, const struct secpolicyindex *idx);
uint32_t keydb_newspid(void);
struct secashead *keydb_newsecashead(void);
void keydb_delsecashead(struct secashead *sah);
struct secasvar *keydb_newsecasvar(void);
void keydb_delsecasvar(struct secasvar *sav);
struct secreplay *keydb_newsecreplay(size_t wsize);
void keydb_delsecreplay(struct secreplay *sr);
struct secreg *keydb_newsecreg(void);
void keydb_delsecreg(struct secreg *reg);

// The socket side.
int key_sendup_mbuf(struct socket *so, struct mbuf *m, int target);
int key_output(struct mbuf *m, struct socket *so);

// The engine (key.cc).
int key_parse(struct mbuf *m, struct socket *so);
void key_init(void);
void key_freereg(struct socket *so);
int key_senderror(struct socket *so, struct mbuf *m, int code);

// Lookups and life cycle other code may use.
struct secpolicy *key_newsp(uint32_t id);
struct secpolicy *key_getsp(const struct secpolicyindex *spidx, uint8_t dir);
struct secpolicy *key_getspbyid(uint32_t id);
struct secpolicy *key_allocsp(const struct secpolicyindex *spidx, uint8_t dir);
// The inbound policy of a tunnelled packet by its outer and inner
// addresses, referenced; null when none.
struct secpolicy *key_gettunnel(const struct sockaddr *osrc, const struct sockaddr *odst,
    const struct sockaddr *isrc, const struct sockaddr *idst);
void key_freesp(struct secpolicy *sp);
void key_sp_dead(struct secpolicy *sp);
void key_sp_unlink(struct secpolicy *sp);
struct secpolicy *key_msg2sp(const struct sadb_x_policy *xpl0, size_t len, int *error);
void key_freesav(struct secasvar *sav);
// The TCP signature SA of a destination (4 or 16 address bytes) and SPI
// (network order) with that SA name, referenced; null when none.
struct secasvar *key_allocsa(uint8_t family, const void *src, const void *dst, uint16_t proto, uint32_t spi,
    const char *name);
// Counts a packet the SA carried in its current lifetime.
void key_sa_recordxfer(struct secasvar *sav, const struct mbuf *m);
// Binds the best SA of saidx to an outbound request (0), or asks the
// registered key managers for one (ENOENT), or an error.
int key_checkrequest(struct ipsecrequest *isr, const struct secasindex *saidx);
// Asks the registered key managers for the SAs of an IPsec policy that
// names none; 0 also when the notice is held back.
int key_spdacquire(struct secpolicy *sp);
bool key_checktunnelsanity(const struct secasvar *sav, unsigned family, const void *src, const void *dst);
void key_randomfill(void *p, size_t l);
// A fresh IV for the SA's next packet.
void key_sa_stir_iv(struct secasvar *sav);
extern struct secpolicy *ip4_def_policy;
extern struct secpolicy *ip6_def_policy;

// The key timer's one tick, run by its callout every second.
void key_timehandler(void *arg);

// Settings (net.key).
extern int key_debug_level;
extern int key_spi_trycnt;
extern int key_spi_minval;
extern int key_spi_maxval;
extern int key_larval_lifetime;
extern int key_blockacq_count;
extern int key_blockacq_lifetime;
extern int key_preferred_oldsa;

#include "sys/sys/socketvar.h"
static inline struct pfkey_pcb *sotokeycb(struct socket *so)
{
	return static_cast<struct pfkey_pcb *>(so->so_pcb);
}

#endif
