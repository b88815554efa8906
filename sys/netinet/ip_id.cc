// Identifiers of locally sent IPv4 packets: the sequential counter, or
// random identifiers that do not repeat within a window of the last
// array_size handed out (a ring of them and a bitmap of the ones in it).
#include "sys/netinet/ip_var.h"
#include "sys/sys/endian.h"
#include "sys/sys/errno.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/mutex.h"
#include "sys/sys/sysctl.h"

MALLOC_DEFINE(M_IPID, "ipid", "random IP identifiers");

int ip_do_randomid = 0;
uint32_t random_id_total;
uint32_t random_id_collisions;
int array_size = 8192;
struct mtx ip_id_mtx;

namespace {

constexpr int ID_BITS_BYTES = 65536 / 8;
constexpr int ID_PERIOD_MIN = 512, ID_PERIOD_MAX = 32768;

uint16_t *id_array;
uint8_t *id_bits;
int id_array_len;   // the ring's length as allocated
int array_ptr;

bool bit_isset(uint16_t v) { return id_bits[v >> 3] & (1u << (v & 7)); }
void bit_set(uint16_t v) { id_bits[v >> 3] |= (uint8_t)(1u << (v & 7)); }
void bit_clr(uint16_t v) { id_bits[v >> 3] &= (uint8_t) ~(1u << (v & 7)); }

} // namespace

void ip_initid(void)
{
	free(id_array, M_IPID);
	free(id_bits, M_IPID);
	id_array = nullptr;
	id_bits = nullptr;
	id_array_len = 0;
	random_id_total = random_id_collisions = 0;
	array_ptr = 0;
	id_array = static_cast<uint16_t *>(malloc((size_t)array_size * sizeof(uint16_t), M_IPID, M_NOWAIT | M_ZERO));
	id_bits = static_cast<uint8_t *>(malloc(ID_BITS_BYTES, M_IPID, M_NOWAIT | M_ZERO));
	if (id_array == nullptr || id_bits == nullptr) {
		free(id_array, M_IPID);
		free(id_bits, M_IPID);
		id_array = nullptr;
		id_bits = nullptr;
		return;
	}
	id_array_len = array_size;
}

uint16_t ip_randomid(void)
{
	mtx_lock(&ip_id_mtx);
	if (id_array == nullptr)
		ip_initid();
	if (id_array == nullptr) {
		mtx_unlock(&ip_id_mtx);
		return 1;
	}
	uint16_t v;
	for (;;) {
		arc4rand(&v, sizeof(v), 0);
		if (v == 0)
			continue;
		if (!bit_isset(v))
			break;
		random_id_collisions++;
	}
	// The zeroed ring holds no identifier yet: 0 is never handed out, so
	// its bit is never set and clearing it is harmless.
	bit_clr(id_array[array_ptr]);
	bit_set(v);
	id_array[array_ptr] = v;
	if (++array_ptr >= id_array_len)
		array_ptr = 0;
	random_id_total++;
	mtx_unlock(&ip_id_mtx);
	return v;
}

uint16_t ip_next_id(void)
{
	if (ip_do_randomid)
		return ip_randomid();
	return ip_id++;
}

int sysctl_ip_id_change(SYSCTL_HANDLER_ARGS)
{
	int v = array_size;
	int e = sysctl_handle_int(oidp, &v, 0, req);
	if (e != 0 || req->newptr == nullptr)
		return e;
	if (v < ID_PERIOD_MIN || v > ID_PERIOD_MAX)
		return EINVAL;
	mtx_lock(&ip_id_mtx);
	array_size = v;
	ip_initid();
	mtx_unlock(&ip_id_mtx);
	return 0;
}

SYSCTL_DECL(_net_inet_ip);
SYSCTL_INT(_net_inet_ip, OID_AUTO, random_id, CTLFLAG_RW, &ip_do_randomid, 0, "Assign random ip_id values");
SYSCTL_UINT(_net_inet_ip, OID_AUTO, random_id_total, CTLFLAG_RD, &random_id_total, 0, "Count of IP IDs created");
SYSCTL_UINT(_net_inet_ip, OID_AUTO, random_id_collisions, CTLFLAG_RD, &random_id_collisions, 0,
    "Count of IP ID collisions");
SYSCTL_PROC(_net_inet_ip, OID_AUTO, random_id_period, CTLTYPE_INT | CTLFLAG_RW, nullptr, 0, sysctl_ip_id_change, "I",
    "IP ID Array size");
