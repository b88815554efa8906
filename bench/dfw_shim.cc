// Kernel side of bench_dfw: a filter of N terms (protocol TCP and a /24 of
// the destination each, counted), or of one term whose N /24s are a prefix
// set (one tree lookup), installed as the firewall-filter handler installs
// one, and dfw_match run over a key that only the last /24 takes.
#include "sys/net/dfw/dfw.h"
#include "sys/netinet/in_dfw.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/systm.h"
#include "tools/dfwasm/dfw_asm.h"

MALLOC_DECLARE(M_IPFW);

namespace {

struct dfwasm::program P;
uint8_t key[DFW_KEY_BUF];
uint8_t sum[DFW_SUMMARY_LEN];
uint32_t installed[4];

uint32_t prefix_of(uint32_t i) { return 0xc6000000u | (i << 8); }   // 198.x.y.0/24

} // namespace

extern "C" {

// The filter of n terms (a term each, or with tree one term of a prefix
// set) at index slot + 1; 0, or -1 when it is refused.
int kbench_dfw_setup(int slot, uint32_t n, int tree)
{
	using namespace dfwasm;
	init(&P, DPH_PROTO_INET, 0, "bench");
	uint32_t c = counter(&P, "hit");
	if (tree) {
		// one term: TCP, and the destination in one of n /24s (a tree)
		static struct prefix_rule set[MAX_TREE];
		for (uint32_t i = 0; i < n && i < (uint32_t)MAX_TREE; i++)
			set[i] = { prefix_of(i), 24, action(&P, act(DPA_ACCEPT, 0, DPA_COUNT, c)) };
		term_begin(&P);
		eq8(&P, V4_PROTO, 6);
		if (!term_prefix_set(&P, V4_DST, set, n))
			return -1;
	} else {
		for (uint32_t i = 0; i < n; i++) {
			term_begin(&P);
			eq8(&P, V4_PROTO, 6);
			prefix32(&P, V4_DST, prefix_of(i), 24);
			term_end(&P, (int)action(&P, act(DPA_ACCEPT, 0, DPA_COUNT, c)));
		}
	}
	term_begin(&P);
	term_end(&P, -1);
	uint32_t size = image_size(&P);
	uint8_t *img = static_cast<uint8_t *>(malloc(size, M_IPFW, M_WAITOK | M_ZERO));
	struct dph *out = nullptr;
	if (build(&P, img, size) == 0 || dfw_check_image(size, img) != 0 ||
	    dfw_request(DFW_OP_ADD, 2, (uint32_t)slot + 1, size, reinterpret_cast<struct dph *>(img), nullptr, nullptr,
		&out) != 0) {
		free(img, M_IPFW);
		return -1;
	}
	installed[slot] = n;
	key[dfwasm::V4_PROTO] = 6;
	be32enc(key + dfwasm::V4_DST, prefix_of(n - 1) | 7);
	be16enc(sum + 4, 60);
	return 0;
}

// The filter of a slot run k times (from its decoded program, or with
// words from its words); the sum of the verdicts.
uint32_t kbench_dfw_match(int slot, uint32_t k, int words)
{
	struct dfw_filter *f = dfw_filter_lookup((uint32_t)slot + 1);
	be32enc(key + dfwasm::V4_DST, prefix_of(installed[slot] - 1) | 7);
	uint32_t v = 0;
	for (uint32_t i = 0; i < k; i++) {
		uint8_t code;
		int mark;
		struct dfw_flag_out cls, dscp;
		if (words)
			v += dfw_match(f->index, f->image, f->key_len, key, 35,
			    reinterpret_cast<const struct dfw_summary *>(sum), nullptr, nullptr, nullptr, &code, nullptr, nullptr,
			    0, &mark, &cls, &dscp);
		else
			v += dfw_filter_match(f, f->key_len, key, 35, reinterpret_cast<const struct dfw_summary *>(sum),
		    nullptr, nullptr, nullptr, &code, nullptr, nullptr, 0, &mark, &cls, &dscp);
	}
	return v;
}
}
