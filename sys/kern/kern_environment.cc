// The kernel environment as the loader left it: name=value strings one after
// another, ended by an empty string. Read in place.
#include "sys/systm.h"

char *kern_envp;

// The value of name in the static block, or null.
static char *kenv_static_find(const char *name)
{
	if (kern_envp == nullptr)
		return nullptr;
	size_t len = strlen(name);
	for (char *cp = kern_envp; *cp != '\0'; cp += strlen(cp) + 1) {
		if (strncmp(cp, name, len) == 0 && cp[len] == '=')
			return cp + len + 1;
	}
	return nullptr;
}

char *getenv(const char *name) { return kenv_static_find(name); }

void freeenv(char *) {}

int testenv(const char *name) { return kenv_static_find(name) != nullptr; }

int getenv_string(const char *name, char *data, int size)
{
	char *tmp = getenv(name);
	if (tmp == nullptr)
		return 0;
	strlcpy(data, tmp, (size_t)size);
	freeenv(tmp);
	return 1;
}

int getenv_quad(const char *name, quad_t *data)
{
	char *value = getenv(name);
	if (value == nullptr)
		return 0;
	char *vtp;
	quad_t iv = strtoq(value, &vtp, 0);
	if (vtp == value || (vtp[0] != '\0' && vtp[1] != '\0')) {
		freeenv(value);
		return 0;
	}
	switch (vtp[0]) {
	case 't': case 'T':
		iv = (quad_t)((u_quad_t)iv << 10);
		[[fallthrough]];
	case 'g': case 'G':
		iv = (quad_t)((u_quad_t)iv << 10);
		[[fallthrough]];
	case 'm': case 'M':
		iv = (quad_t)((u_quad_t)iv << 10);
		[[fallthrough]];
	case 'k': case 'K':
		iv = (quad_t)((u_quad_t)iv << 10);
		break;
	case '\0':
		break;
	default:
		freeenv(value);
		return 0;
	}
	*data = iv;
	freeenv(value);
	return 1;
}

int getenv_int(const char *name, int *data)
{
	quad_t tmp;
	int rval = getenv_quad(name, &tmp);
	if (rval)
		*data = (int)tmp;
	return rval;
}

int getenv_uint(const char *name, unsigned int *data)
{
	quad_t tmp;
	int rval = getenv_quad(name, &tmp);
	if (rval)
		*data = (unsigned int)tmp;
	return rval;
}

int getenv_long(const char *name, long *data)
{
	quad_t tmp;
	int rval = getenv_quad(name, &tmp);
	if (rval)
		*data = (long)tmp;
	return rval;
}

int getenv_ulong(const char *name, unsigned long *data)
{
	quad_t tmp;
	int rval = getenv_quad(name, &tmp);
	if (rval)
		*data = (unsigned long)tmp;
	return rval;
}

int setenv(const char *, const char *)
{
	panic("%s: called before SI_SUB_KMEM", "setenv");
}

int unsetenv(const char *)
{
	panic("%s: called before SI_SUB_KMEM", "unsetenv");
}
