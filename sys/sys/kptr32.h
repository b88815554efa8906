#ifndef _SYS_KPTR32_H_
#define _SYS_KPTR32_H_

#include "sys/types.h"

// A pointer kept as a 32-bit word. Reads convert to the pointer, writes take
// one; every kernel object and kernel function lies below 4 GiB. Trivial:
// records holding it stay plain (and may be anonymous members).
template <typename T> struct kptr32 {
	uint32_t addr;


	kptr32 &operator=(T *p)
	{
		addr = (uint32_t)(uintptr_t)p;
		return *this;
	}
	kptr32 &operator=(std::nullptr_t)
	{
		addr = 0;
		return *this;
	}
	operator T *() const { return reinterpret_cast<T *>((uintptr_t)addr); }
	T *get() const { return reinterpret_cast<T *>((uintptr_t)addr); }
	T *operator->() const { return get(); }
	// The casts a plain pointer field allows (to the record that embeds
	// the pointed-to one first, or from void).
	template <typename U> explicit operator U *() const { return (U *)get(); }
	kptr32 &operator+=(ptrdiff_t n)
	{
		*this = get() + n;
		return *this;
	}
	kptr32 &operator-=(ptrdiff_t n)
	{
		*this = get() - n;
		return *this;
	}
};

// The same for a record's own fields (not in anonymous aggregates, which
// take no constructors): null converts to it, so `c ? f : nullptr` reads
// as with a plain pointer.
template <typename T> struct klink32 : kptr32<T> {
	klink32() = default;
	constexpr klink32(std::nullptr_t) : kptr32<T>{ 0 } {}
	using kptr32<T>::operator=;
	// An address that does not fit (a host stack's) would be cut short
	// silently; stop at the store instead.
	klink32 &operator=(T *p)
	{
		if constexpr (sizeof(uintptr_t) > sizeof(uint32_t)) {
			if ((uint64_t)(uintptr_t)p >> 32)
				__builtin_trap();
		}
		this->addr = (uint32_t)(uintptr_t)p;
		return *this;
	}
};

#endif
