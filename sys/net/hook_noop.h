#ifndef _NET_HOOK_NOOP_H_
#define _NET_HOOK_NOOP_H_

// A slot of a hook table its filler left empty gets the table's no-op.
template <typename F>
inline void hook_or_noop(F &slot, F noop)
{
	if (slot == nullptr)
		slot = noop;
}

// The same for the named slots of a table.
template <typename T, typename... M>
inline void hooks_or_noops(T &table, const T &noops, M T::*...slots)
{
	(hook_or_noop(table.*slots, noops.*slots), ...);
}

#endif
