// Firewall filter images: what the sanitizer accepts is installed and run
// over keys of the input, followed by poisoned bytes, so a program that
// reads past the key's padding or outside its image is a finding; so is a
// crash or a sanitizer report in the check itself.
//
// Input: [mode][key: 64 bytes][rest]. Mode bit 0 clear: the rest is an
// image as a daemon writes it. Set: the rest is XORed over the text and
// the entries of an assembled program (a tree, compares of each class,
// next terms, a policer), so that most inputs stay close to valid images.
// Mode bit 1: the image is written in the other byte order first. Every
// run is also made over the filter's decoded program from the same state:
// a difference from the words' run is a finding.
#include "fuzz/kfuzz_poison.h"
#include "sys/net/dfw/dfw.h"
#include "sys/netinet/in_dfw.h"
#include "sys/sys/endian.h"
#include "sys/sys/libkern.h"
#include "sys/sys/malloc.h"
#include "sys/sys/systm.h"
#include "tests/sys/net/dfw/kt_dfw.h"
#include "tools/dfwasm/dfw_asm.h"

namespace {

constexpr uint32_t KEY = 64, GUARD = 32, MAX_IMAGE = 16384;
constexpr uint32_t INDEX = 77;

struct dfwasm::program P;

void base_program(struct dfwasm::program *p)
{
	using namespace dfwasm;
	init(p, DPH_PROTO_INET, 3, "fuzz");
	uint32_t c = counter(p, "c");
	struct action_spec s = {};
	s.kind = DPA_DISCARD;
	s.flags = DPA_COUNT | DPA_LOG | DPA_POLICE;
	s.counter = c;
	s.policer = policer(p, "p", 1000, 1500, 0x08);
	int d = (int)action(p, s);
	struct action_spec n = {};
	n.kind = DPA_NEXT_TERM;
	n.next = 0;
	int nt = (int)action(p, n);
	struct action_spec acc = {};
	int a = (int)action(p, acc);
	emit(p, w_tree(V4_SRC, 8, 1, 1));
	emit(p, w_jump(0, 6));
	emit(p, w_node(24, 2, 3));
	emit(p, w_node(DFW_NO_NODE, 0, 0));
	action_word(p, (uint32_t)d);
	emit(p, 0xc0000000);
	action_word(p, (uint32_t)nt);
	emit(p, 0xc0000200);
	term_begin(p);
	eq8(p, V4_PROTO, 6);
	eq16(p, V4_L4, 22);
	prefix32(p, V4_DST, 0xc6336400, 24);
	any8(p, V4_TCP_FLAGS, 0x02);
	term_end(p, a);
	// terms comparing the same fields, which the decoded program scans
	for (uint32_t i = 0; i < 3; i++) {
		term_begin(p);
		eq8(p, V4_PROTO, 17);
		prefix32(p, V4_DST, 0xc6336400 + (i << 8), 24);
		term_end(p, i == 1 ? d : a);
	}
	emit(p, w_cmp16p(EQ, true, 0, 0x1234));
	emit(p, w_mcmp8p(ANY, false, 0, 0x0f, 0x01));
	emit(p, w_discard());
}

void xor_over(uint8_t *dst, uint32_t n, const uint8_t *src, uint32_t len, uint32_t *at)
{
	for (uint32_t i = 0; i < n && *at < len; i++)
		dst[i] ^= src[(*at)++];
}

int police(const struct dpp *p, struct dps *s, const struct dfw_summary *sum, uint64_t speed)
{
	return in_dfw_police(p, s, sum, speed);
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (size < 1 + KEY)
		return 0;
	uint8_t mode = data[0];
	const uint8_t *key_in = data + 1;
	const uint8_t *rest = data + 1 + KEY;
	uint32_t len = (uint32_t)(size - 1 - KEY);
	uint8_t *img = nullptr;
	uint32_t isize = 0;
	if (mode & 1) {
		base_program(&P);
		uint32_t at = 0;
		xor_over(reinterpret_cast<uint8_t *>(P.text), P.ntext * 4, rest, len, &at);
		xor_over(reinterpret_cast<uint8_t *>(P.actions), P.nactions * DPA_SIZE, rest, len, &at);
		xor_over(reinterpret_cast<uint8_t *>(P.policers), P.npolicers * DPP_SIZE, rest, len, &at);
		isize = dfwasm::image_size(&P);
		img = static_cast<uint8_t *>(malloc(isize + GUARD, M_IPFW, M_WAITOK | M_ZERO));
		dfwasm::build(&P, img, isize, (mode & 2) != 0);
	} else {
		if (len > MAX_IMAGE)
			len = MAX_IMAGE;
		isize = len;
		img = static_cast<uint8_t *>(malloc(isize + GUARD, M_IPFW, M_WAITOK | M_ZERO));
		memcpy(img, rest, len);
	}
	// reads past the image are caught too
	FZ_POISON(img + isize, GUARD);
	if (dfw_check_image(isize, img) != 0) {
		FZ_UNPOISON(img + isize, GUARD);
		free(img, M_IPFW);
		return 0;
	}
	struct dph *out = nullptr;
	if (dfw_request(DFW_OP_ADD, 2, INDEX, isize, reinterpret_cast<struct dph *>(img), nullptr, nullptr, &out) != 0) {
		FZ_UNPOISON(img + isize, GUARD);
		free(img, M_IPFW);
		return 0;
	}
	struct dfw_filter *f = dfw_filter_lookup(INDEX);
	if (f != nullptr && f->image->dph_target != DPH_TARGET_UNCHECKED) {
		// the key as the glue pads it, then poison
		uint8_t *key = static_cast<uint8_t *>(malloc(DFW_KEY_BUF + GUARD, M_TEMP, M_WAITOK | M_ZERO));
		memcpy(key, key_in, f->key_len);
		FZ_POISON(key + DFW_KEY_BUF, GUARD);
		uint8_t sum[DFW_SUMMARY_LEN] = {};
		memcpy(sum, key_in, sizeof(sum));
		uint8_t code;
		struct dfw_ri_out ri;
		int mark;
		struct dfw_flag_out cls, dscp;
		dfw_match(INDEX, f->image, f->key_len, key, 35, reinterpret_cast<const struct dfw_summary *>(sum), police,
		    nullptr, nullptr, &code, nullptr, &ri, mode & 4, &mark, &cls, &dscp);
		// the decoded program must do what its words do
		const char *why;
		if (!ktdfw::runs_agree(f, key, sum, mode & 4, &why))
			panic("fuzz_dfw_image: the decoded run differs in %s", why);
		FZ_UNPOISON(key + DFW_KEY_BUF, GUARD);
		free(key, M_TEMP);
	}
	FZ_UNPOISON(img + isize, GUARD);
	dfw_request(DFW_OP_DELETE, 2, INDEX, 0, nullptr, nullptr, nullptr, nullptr);
	return 0;
}
