#ifndef _NETINET_IPSEC_IPSEC_STAT_H_
#define _NETINET_IPSEC_IPSEC_STAT_H_

// The IPsec statistics: IPv4 AH and ESP count into ipsecstat, IPv6 into
// ipsec6stat (net.inet.ipsec.stats, net.inet6.ipsec6.stats). A user tool
// reads the block byte for byte: the fields' places are the ABI list's.
#include <cstddef>

#include "sys/sys/types.h"

#include "sys/sys/abi/ipsecstat.def"

inline constexpr int IPSEC_NALGS = 256;

struct ipsecstat {
	uint64_t inbound_ok;
	uint64_t inbound_policy_violations;   // not counted
	uint64_t inbound_no_sa;
	uint64_t inbound_invalid;
	uint64_t inbound_no_memory;           // not counted
	uint64_t inbound_bad_spi;
	uint64_t ah_replay_failures;
	uint64_t esp_replay_failures;
	uint64_t ah_auth_ok;
	uint64_t ah_auth_failures;
	uint64_t esp_auth_ok;
	uint64_t esp_auth_failures;
	uint64_t inbound_esp_by_algorithm[IPSEC_NALGS];
	uint64_t inbound_ah_by_algorithm[IPSEC_NALGS];
	uint64_t inbound_compression_by_algorithm[IPSEC_NALGS];   // not counted
	uint64_t outbound_ok;
	uint64_t outbound_policy_violations;   // not counted
	uint64_t outbound_no_sa;
	uint64_t outbound_invalid;
	uint64_t outbound_no_memory;
	uint64_t outbound_no_route;            // not counted
	uint64_t outbound_esp_by_algorithm[IPSEC_NALGS];
	uint64_t outbound_ah_by_algorithm[IPSEC_NALGS];
	uint64_t outbound_compression_by_algorithm[IPSEC_NALGS];   // not counted
	uint64_t spd_cache_lookups;            // not counted
	uint64_t spd_cache_misses;             // not counted
};
static_assert(sizeof(struct ipsecstat) == 12448 && sizeof(struct ipsecstat) == sizeof(struct ipsecstat_t));
#define IPSECSTAT_AT(field, word) static_assert(offsetof(struct ipsecstat, field) == (word) * sizeof(uint64_t))
IPSECSTAT_AT(inbound_ok, IPSECS_INBOUND_OK);
IPSECSTAT_AT(inbound_policy_violations, IPSECS_INBOUND_POLICY_VIOLATIONS);
IPSECSTAT_AT(inbound_no_sa, IPSECS_INBOUND_NO_SA);
IPSECSTAT_AT(inbound_invalid, IPSECS_INBOUND_INVALID);
IPSECSTAT_AT(inbound_no_memory, IPSECS_INBOUND_NO_MEMORY);
IPSECSTAT_AT(inbound_bad_spi, IPSECS_INBOUND_BAD_SPI);
IPSECSTAT_AT(ah_replay_failures, IPSECS_AH_REPLAY_FAILURES);
IPSECSTAT_AT(esp_replay_failures, IPSECS_ESP_REPLAY_FAILURES);
IPSECSTAT_AT(ah_auth_ok, IPSECS_AH_AUTH_OK);
IPSECSTAT_AT(ah_auth_failures, IPSECS_AH_AUTH_FAILURES);
IPSECSTAT_AT(esp_auth_ok, IPSECS_ESP_AUTH_OK);
IPSECSTAT_AT(esp_auth_failures, IPSECS_ESP_AUTH_FAILURES);
IPSECSTAT_AT(inbound_esp_by_algorithm, IPSECS_INBOUND_ESP_BY_ALGORITHM);
IPSECSTAT_AT(inbound_ah_by_algorithm, IPSECS_INBOUND_AH_BY_ALGORITHM);
IPSECSTAT_AT(inbound_compression_by_algorithm, IPSECS_INBOUND_COMPRESSION_BY_ALGORITHM);
IPSECSTAT_AT(outbound_ok, IPSECS_OUTBOUND_OK);
IPSECSTAT_AT(outbound_policy_violations, IPSECS_OUTBOUND_POLICY_VIOLATIONS);
IPSECSTAT_AT(outbound_no_sa, IPSECS_OUTBOUND_NO_SA);
IPSECSTAT_AT(outbound_invalid, IPSECS_OUTBOUND_INVALID);
IPSECSTAT_AT(outbound_no_memory, IPSECS_OUTBOUND_NO_MEMORY);
IPSECSTAT_AT(outbound_no_route, IPSECS_OUTBOUND_NO_ROUTE);
IPSECSTAT_AT(outbound_esp_by_algorithm, IPSECS_OUTBOUND_ESP_BY_ALGORITHM);
IPSECSTAT_AT(outbound_ah_by_algorithm, IPSECS_OUTBOUND_AH_BY_ALGORITHM);
IPSECSTAT_AT(outbound_compression_by_algorithm, IPSECS_OUTBOUND_COMPRESSION_BY_ALGORITHM);
IPSECSTAT_AT(spd_cache_lookups, IPSECS_SPD_CACHE_LOOKUPS);
IPSECSTAT_AT(spd_cache_misses, IPSECS_SPD_CACHE_MISSES);
#undef IPSECSTAT_AT
extern struct ipsecstat ipsecstat, ipsec6stat;

// A counter of the block, for the paths that count one of several.
using ipsecstat_counter = uint64_t ipsecstat::*;

// The counter of a table by algorithm, an algorithm past the table
// counting nowhere.
inline void ipsecstat_by_alg(uint64_t (&table)[IPSEC_NALGS], unsigned alg)
{
	if (alg < IPSEC_NALGS)
		table[alg]++;
}

// A rate-limited message is written when its counter just became 1 or a
// minute has passed since the last one written.
bool ipsec_log_due(uint64_t counter, int64_t *last);

#endif
