// Label text from user programs: each input is a label request handed to
// the label calls (set and get of the process's label, get by process id
// and by path) with two labelling policies registered, one owning element
// "fa" and one owning "fb" (its values are kept as text and written back),
// both owning "dup"; then the same text straight to the internalize and
// externalize routines with an output of the input's size. Every answer
// must be 0 or an errno of the calls, a successful text must end inside
// its buffer, and every label must go back to the zone.
//
// Input: [1 byte: buflen low][1 byte: buflen high][rest: the text]
#include <initializer_list>

#include "security/mac/mac_internal.h"
#include "sys/errno.h"
#include "sys/libkern.h"
#include "sys/mac.h"
#include "sys/module.h"
#include "sys/proc.h"
#include "sys/sbuf.h"
#include "sys/syscall.h"
#include "sys/systm.h"
#include "sys/ucred.h"
#include "tests/native/syscall_hosted.h"

namespace {

bool fz_ready;
uvaddr_t fz_req, fz_text, fz_path;
int fa_slot, fb_slot;
constexpr size_t FZ_VALUE = 24;

int fa_ext(struct label *l, char *name, struct sbuf *sb, int *claimed)
{
	if (strcmp(name, "fa") != 0 && strcmp(name, "dup") != 0)
		return 0;
	(*claimed)++;
	return sbuf_printf(sb, "%ld", l->slots[fa_slot].num) == -1 ? ENOMEM : 0;
}

int fa_int(struct label *l, char *name, char *value, int *claimed)
{
	if (strcmp(name, "fa") != 0 && strcmp(name, "dup") != 0)
		return 0;
	(*claimed)++;
	long v = 0;
	for (const char *c = value; *c != '\0'; c++) {
		if (*c < '0' || *c > '9')
			return EINVAL;
		v = (v * 10 + (*c - '0')) % 1000000;
	}
	l->slots[fa_slot].num = v;
	return 0;
}

// fb keeps its value as text in a buffer of its own.
void fb_init(struct label *l) { l->slots[fb_slot].ptr = malloc(FZ_VALUE, M_TEMP, M_WAITOK | M_ZERO); }
void fb_destroy(struct label *l)
{
	free(l->slots[fb_slot].ptr, M_TEMP);
	l->slots[fb_slot].ptr = nullptr;
}
// Labels made before the policy came have no buffer: they read as empty.
const char *fb_value(struct label *l)
{
	return l->slots[fb_slot].ptr != nullptr ? (const char *)l->slots[fb_slot].ptr : "";
}
void fb_copy(struct label *src, struct label *dst)
{
	if (dst->slots[fb_slot].ptr != nullptr)
		strlcpy((char *)dst->slots[fb_slot].ptr, fb_value(src), FZ_VALUE);
}

int fb_ext(struct label *l, char *name, struct sbuf *sb, int *claimed)
{
	if (strcmp(name, "fb") != 0 && strcmp(name, "dup") != 0)
		return 0;
	(*claimed)++;
	return sbuf_cat(sb, fb_value(l)) == -1 ? ENOMEM : 0;
}

int fb_int(struct label *l, char *name, char *value, int *claimed)
{
	if (strcmp(name, "fb") != 0 && strcmp(name, "dup") != 0)
		return 0;
	(*claimed)++;
	if (strlen(value) >= FZ_VALUE)
		return ENAMETOOLONG;
	if (l->slots[fb_slot].ptr != nullptr)
		strlcpy((char *)l->slots[fb_slot].ptr, value, FZ_VALUE);
	return 0;
}

void fb_relabel(struct ucred *cred, struct label *nl) { fb_copy(nl, cred->cr_label); }

struct mac_policy_ops fa_ops, fb_ops;
struct mac_policy_conf fa_conf = {"fa", "fuzz policy a", &fa_ops, MAC_POLICY_UNLOADOK, &fa_slot, 0, {}};
struct mac_policy_conf fb_conf = {"fb", "fuzz policy b", &fb_ops, MAC_POLICY_UNLOADOK, &fb_slot, 0, {}};

void fz_setup(void)
{
	fa_ops.externalize_cred_label = fa_ext;
	fa_ops.internalize_cred_label = fa_int;
	fb_ops.init_cred_label = fb_init;
	fb_ops.destroy_cred_label = fb_destroy;
	fb_ops.copy_cred_label = fb_copy;
	fb_ops.externalize_cred_label = fb_ext;
	fb_ops.internalize_cred_label = fb_int;
	fb_ops.relabel_cred = fb_relabel;
	if (mac_policy_modevent(nullptr, MOD_LOAD, &fa_conf) != 0 || mac_policy_modevent(nullptr, MOD_LOAD, &fb_conf) != 0)
		panic("fuzz_mac_label: the policies");
	if (hosted_user_alloc(16 + MAC_MAX_LABEL_BUF_LEN + 16, &fz_req) != 0)
		panic("fuzz_mac_label: no user memory");
	fz_path = fz_req + 8;
	copyout("/", fz_path, 2);
	fz_text = fz_req + 16;
	fz_ready = true;
}

int fz_call(int code, std::initializer_list<register_t> args)
{
	register_t a[4] = {}, rv[2] = {};
	int n = 0;
	for (register_t v : args)
		a[n++] = v;
	int error = syscall_enter(code, a, n, rv);
	switch (error) {
	case 0: case EINVAL: case ENAMETOOLONG: case EFAULT: case ENOMEM:
		return error;
	default:
		panic("fuzz_mac_label: call %d answered %d", code, error);
	}
}

} // namespace

extern "C" int kfuzz_input(const uint8_t *data, size_t size)
{
	if (!fz_ready)
		fz_setup();
	if (size < 2)
		return 0;
	uint32_t buflen = data[0] | (uint32_t)(data[1] & 0x3f) << 8;   // up to 16383: past the bound too
	data += 2;
	size -= 2;
	if (size > MAC_MAX_LABEL_BUF_LEN)
		size = MAC_MAX_LABEL_BUF_LEN;
	struct mac m = {buflen, (uint32_t)fz_text};
	copyout(&m, fz_req, sizeof(m));
	char *text = (char *)malloc(size + 1, M_TEMP, M_WAITOK);
	memcpy(text, data, size);
	text[size] = '\0';
	// The text may hold no NUL for the copy to stop at: the bound does.
	copyout(data, fz_text, size);
	copyout("", fz_text + size, 1);
	fz_call(SYS___mac_set_proc, {(register_t)fz_req});
	// A relabel leaves the old credential to those still holding it: the
	// count starts after it.
	int used = mac_labelzone_used();
	copyout(data, fz_text, size);
	copyout("", fz_text + size, 1);
	if (fz_call(SYS___mac_get_proc, {(register_t)fz_req}) == 0) {
		char out[MAC_MAX_LABEL_BUF_LEN];
		if (copyinstr(fz_text, out, buflen, nullptr) != 0)
			panic("fuzz_mac_label: the text copied out has no end in its buffer");
	}
	copyout(data, fz_text, size);
	copyout("", fz_text + size, 1);
	fz_call(SYS___mac_get_pid, {(register_t)curthread->td_proc->p_pid, (register_t)fz_req});
	copyout(data, fz_text, size);
	copyout("", fz_text + size, 1);
	fz_call(SYS___mac_get_file, {(register_t)fz_path, (register_t)fz_req});

	// The routines themselves, with an output of the given size.
	size_t outlen = buflen % 512;
	char *out = (char *)malloc(outlen + 1, M_TEMP, M_WAITOK);
	out[outlen] = 'Z';
	struct label *l = mac_cred_label_alloc();
	char *copy = (char *)malloc(size + 1, M_TEMP, M_WAITOK);
	memcpy(copy, text, size + 1);
	int error = mac_internalize_cred_label(l, copy);
	if (error != 0 && error != EINVAL && error != ENAMETOOLONG)
		panic("fuzz_mac_label: internalize answered %d", error);
	memcpy(copy, text, size + 1);
	if (outlen > 0) {
		error = mac_externalize_cred_label(l, copy, out, outlen);
		if (error == 0 && strnlen(out, outlen) >= outlen)
			panic("fuzz_mac_label: the text has no end in its buffer");
		if (error != 0 && error != EINVAL && error != ENOMEM)
			panic("fuzz_mac_label: externalize answered %d", error);
	}
	if (out[outlen] != 'Z')
		panic("fuzz_mac_label: written past the buffer");
	mac_cred_label_free(l);
	free(copy, M_TEMP);
	free(out, M_TEMP);
	free(text, M_TEMP);
	if (mac_labelzone_used() != used)
		panic("fuzz_mac_label: %d labels left out of the zone", mac_labelzone_used() - used);
	return 0;
}
