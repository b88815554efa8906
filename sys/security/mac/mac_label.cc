// Labels as text: "name/value" elements separated by commas. The element
// list and the text come from user space: every cut stays inside the
// caller's buffer and the output builder never writes past its size.
#include "security/mac/mac_internal.h"
#include "sys/errno.h"
#include "sys/mac.h"
#include "sys/sbuf.h"
#include "sys/systm.h"

char *mac_strsep(char **sp, char delim)
{
	char *s = *sp;
	if (s == nullptr)
		return nullptr;
	for (char *c = s;; c++) {
		if (*c == delim) {
			*c = '\0';
			*sp = c + 1;
			return s;
		}
		if (*c == '\0') {
			*sp = nullptr;
			return s;
		}
	}
}

// One check walk of the kind's slot through ask.
#define MAC_ASK(...)                                                           \
	MAC_WALK(error = mac_error_select(ask(mpc, __VA_ARGS__), error))

int mac_externalize_label(mac_externalize_fn ask, struct label *label, char *elements, char *outbuf,
    size_t outbuflen)
{
	// Not even the terminating NUL fits.
	if (outbuflen == 0 || outbuflen > MAC_MAX_LABEL_BUF_LEN)
		return EINVAL;
	struct sbuf sb;
	sbuf_new(&sb, outbuf, (int)outbuflen, SBUF_FIXEDLEN);
	bool first = true;
	int error = 0;
	char *element;
	while ((element = mac_strsep(&elements, ',')) != nullptr) {
		bool optional = element[0] == '?';
		if (optional)
			element++;
		int before = sbuf_len(&sb);
		if (sbuf_printf(&sb, first ? "%s/" : ",%s/", element) == -1) {
			error = EINVAL;
			break;
		}
		int claimed = 0;
		MAC_ASK(label, element, &sb, &claimed);
		if (error != 0)
			break;
		if (claimed == 0 && optional) {
			sbuf_setpos(&sb, before);
			continue;
		}
		first = false;
		if (claimed != 1) {
			error = EINVAL;
			break;
		}
	}
	// A policy that ran out of room leaves the builder overflowed.
	if (error == 0 && sbuf_overflowed(&sb))
		error = EINVAL;
	sbuf_finish(&sb);
	return error;
}

int mac_internalize_label(mac_internalize_fn ask, struct label *label, char *string)
{
	char *element;
	while ((element = mac_strsep(&string, ',')) != nullptr) {
		char *value = element;
		char *name = mac_strsep(&value, '/');
		if (value == nullptr)
			return EINVAL;
		int claimed = 0, error = 0;
		MAC_ASK(label, name, value, &claimed);
		if (error != 0)
			return error;
		if (claimed != 1)
			return EINVAL;
	}
	return 0;
}
