"""Layout of records, presence maps and IDR images, and the checks of what
the schema files state against it.

Records have the layout of the modelled 32-bit machine: pointers are 32-bit
words, and a 64-bit scalar of the host-order family sits on a 4-byte
boundary (on an 8-byte one in the network-order family).
"""

from idlparse import SchemaError

MAX_DEPTH = 16          # IDL_MAX_DEPTH of the runtime


def roundup(v, a):
    return (v + a - 1) // a * a


def bits_span(f):
    """Bytes of the record that hold a bit field."""
    return (int(f.attrs['shift'], 0) + f.type.count + 7) // 8


def field_place_align(s, f):
    """Boundary the field's offset is moved to. A 64-bit scalar of the
    network-order family starts on an 8-byte boundary, yet leaves the
    record's own alignment at 4 (a record of u32, u32, u64, u8 is 20
    bytes). Packed records place every field on the next byte."""
    if s.attrs.get('packed'):
        return 1
    t = f.type
    if t.kind == 'scalar' and t.size == 8 and s.net:
        return 8
    return field_rec_layout(s, f)[1]


def field_rec_layout(s, f):
    t = f.type
    k = t.kind
    if k == 'bits':
        # The bytes that hold it: a word when they span more than two.
        n = bits_span(f)
        return n, (1 if s.attrs.get('packed') else 1 if n == 1 else 2 if n == 2 else 4)
    if s.attrs.get('packed') and k == 'scalar':
        return t.size, 1
    if k == 'scalar':
        if t.size == 8:
            return 8, 4
        return t.size, t.size
    if k == 'bytearr':
        return t.count, 1
    if k == 'u32arr':
        return 4 * t.count, 4
    if k in ('optu8', 'optrec'):
        return 4, 4
    if k in ('bytes', 'u32vec', 'u16vec', 'u64vec', 'list', 'ptrlist'):
        return 8, 4
    sub = t.schema
    if k == 'nested':
        return sub.rec_size, sub.rec_align
    if k == 'recarr':
        return t.count * sub.rec_size, sub.rec_align
    raise AssertionError(k)


def idr_align(f):
    t = f.type
    if t.kind == 'bits':
        return 1 if t.count <= 8 else 4
    if t.kind == 'scalar':
        return min(t.size, 4)
    if t.kind in ('bytearr', 'optu8'):
        return 1
    return 4


def embeds_map(f):
    return f.type.kind in ('nested', 'optrec', 'recarr', 'list', 'ptrlist')


class Layout:
    def __init__(self, model):
        self.model = model
        self.state = {}

    def visit(self, s, stack):
        st = self.state.get(s.name)
        if st == 'done':
            return
        if st == 'busy':
            cyc = ' -> '.join([x.name for x in stack] + [s.name])
            raise SchemaError('%s: schema %s contains itself (%s); recursive '
                              'schemas are not supported' % (s.where, s.name, cyc))
        self.state[s.name] = 'busy'
        stack.append(s)
        for dep in deps(s):
            self.visit(dep, stack)
        stack.pop()
        {'record': lay_record, 'union': lay_union, 'envelope': lay_envelope,
         'extern': lay_extern}[s.kind](s)
        check(s)
        self.state[s.name] = 'done'


def deps(s):
    out = []
    for f in s.fields:
        if f.type.schema is not None:
            out.append(f.type.schema)
    for m in s.members:
        out.append(m.schema)
    return out


def lay_record(s):
    # lead=N: record bytes before the first field that neither form carries.
    off = int(s.attrs.get('lead', '0'), 0)
    if off and (off % 4 or s.attrs.get('packed')):
        raise SchemaError('%s: lead= is whole words of an unpacked record' % s.where)
    s.lead = off
    align = 4 if off else 1
    for f in s.fields:
        size, al = field_rec_layout(s, f)
        if f.type.kind == 'bits':
            # Bit fields sit where the schema says, sharing their bytes.
            f.off = int(f.attrs['rec'], 0)
            f.shift = int(f.attrs['shift'], 0)
            if f.off % al or f.shift >= 8 * size or f.shift + f.type.count > 64:
                raise SchemaError('%s: bit field %s does not fit its bytes' % (f.where, f.name))
            f.natural_off = f.off
            f.rec_size = size
            off = max(off, f.off + size)
            align = max(align, al)
            continue
        f.natural_off = roundup(off, al)
        # align=N: the field starts on an N-byte boundary of the record (a
        # byte block the consumers read as words), the gap padding.
        off = roundup(off, max(field_place_align(s, f), int(f.attrs.get('align', '1'), 0)))
        f.off = off
        f.rec_size = size
        off += size
        align = max(align, al)
    # Bytes that a bit field shares with another field are a schema error.
    spans = []
    for f in s.fields:
        for a, b, g in spans:
            if f.off < b and a < f.off + f.rec_size and not (
                    f.type.kind == 'bits' and g.type.kind == 'bits'):
                raise SchemaError('%s: %s overlaps %s' % (f.where, f.name, g.name))
        spans.append((f.off, f.off + f.rec_size, f))
    s.rec_align = align
    s.rec_size = roundup(off, align)

    msize = 0
    cur = None
    bit = 0
    for f in s.fields:
        if cur is None:
            cur = msize
            msize += 4
            bit = 0
        f.flag_word = cur
        f.bit = bit
        f.mask = 1 << bit
        bit += 1
        if bit == 32:
            cur = None
        f.map_off = 0
        if embeds_map(f):
            f.map_off = msize
            t = f.type
            if t.kind in ('nested', 'optrec'):
                msize += t.schema.map_size
            elif t.kind == 'recarr':
                msize += t.count * t.schema.map_size
            else:
                msize += 4
            cur = None
    s.map_size = msize

    s.owns = False
    for f in s.fields:
        k = f.type.kind
        if k in ('optu8', 'optrec', 'bytes', 'u32vec', 'u16vec', 'u64vec', 'list', 'ptrlist'):
            s.owns = True
        elif k in ('nested', 'recarr') and f.type.schema.owns:
            s.owns = True
    # A record holds a secret when a field is marked so or a nested one does.
    s.secret = any(f.attrs.get('secret') or
                   (f.type.schema is not None and f.type.schema.secret) for f in s.fields)

    # IDR image of the all-zero record, and each field's stated offset form.
    p = 0
    known = True
    just_after = False
    k_off = 0
    var = False
    for f in s.fields:
        a = idr_align(f)
        p = roundup(p, a)
        if known:
            f.idr_off = str(roundup(k_off, a))
            k_off = roundup(k_off, a)
        else:
            k_off = 0 if just_after else roundup(k_off, a)
            f.idr_off = 'V+%d' % k_off
        size, fvar = field_idr_zero(f)
        p += size
        if fvar:
            known = False
            just_after = True
            k_off = 0
            var = True
        else:
            k_off += size
            just_after = False
    s.idr_zero = roundup(p, 4)
    s.idr_var = var

    n = 0
    for f in s.fields:
        n += field_tlv_zero(f)
    s.tlv_zero = n

    s.depth = 1 + max([sub_depth(f) for f in s.fields] + [0])


def sub_depth(f):
    return f.type.schema.depth if f.type.schema is not None else 0


def field_idr_zero(f):
    """(size of the field in the all-zero image, whether the field is a
    variable part)."""
    t = f.type
    k = t.kind
    if k == 'bits':
        return (1 if t.count <= 8 else 4), False
    if k == 'scalar':
        return t.size, False
    if k == 'bytearr':
        return t.count, False
    if k == 'u32arr':
        return 4 * t.count, False
    if k == 'optu8':
        return 1, False
    if k in ('bytes', 'u32vec', 'u16vec', 'u64vec', 'list', 'ptrlist'):
        return 4, True
    sub = t.schema
    if sub.idr_zero is None:
        raise SchemaError('%s: the IDR size of %s is unknown; give it idr=N'
                          % (f.where, sub.name))
    if k in ('nested', 'optrec'):
        return sub.idr_zero, sub.idr_var
    return t.count * sub.idr_zero, sub.idr_var


def field_tlv_zero(f):
    t = f.type
    k = t.kind
    if k == 'bits':
        return 12
    if k == 'scalar':
        return 8 + roundup(t.size, 4)
    if k == 'bytearr':
        return 8 + roundup(t.count, 4)
    if k == 'u32arr':
        return 8 + 4 * t.count
    if k == 'optu8':
        return 0
    if k in ('bytes', 'u32vec', 'u16vec', 'u64vec'):
        return 8
    if k in ('list', 'ptrlist', 'optrec'):
        return 0
    sub = t.schema
    if sub.tlv_zero is None:
        raise SchemaError('%s: the TLV size of %s is unknown; give it tlv=N'
                          % (f.where, sub.name))
    if k == 'nested':
        return 8 + sub.tlv_zero
    return t.count * (8 + sub.tlv_zero)


def lay_union(s):
    s.members.sort(key=lambda m: m.sel)
    align = 4
    storage = 0
    mapsz = 0
    owns = False
    both = {m.schema.name for m in s.members if m.byref} & \
        {m.schema.name for m in s.members if not m.byref}
    names = {}
    for m in s.members:
        ms = m.schema
        if m.byref:
            storage = max(storage, 4)
            mapsz = max(mapsz, 4)
            owns = True
        else:
            align = max(align, ms.rec_align)
            storage = max(storage, ms.rec_size)
            mapsz = max(mapsz, ms.map_size)
            owns = owns or ms.owns
        name = m.name or (ms.name + '_ref' if m.byref and ms.name in both else ms.name)
        key = (ms.name, m.byref)
        if names.get(name, key) != key:
            raise SchemaError('%s: storage name %s used twice; give as=NAME'
                              % (m.where, name))
        names[name] = key
        m.field_name = name
    if 'storage' in s.attrs:
        want = int(s.attrs['storage'], 0)
        if want < storage:
            raise SchemaError('%s: union %s: storage=%d is less than the largest '
                              'member (%d bytes)' % (s.where, s.name, want, storage))
        storage = want
    if 'mapstorage' in s.attrs:
        want = int(s.attrs['mapstorage'], 0)
        if want < mapsz or want % 4:
            raise SchemaError('%s: union %s: mapstorage=%d is less than the largest '
                              'member map (%d bytes) or not whole words'
                              % (s.where, s.name, want, mapsz))
        mapsz = want
    s.storage_names = names
    s.storage_off = roundup(4, align)
    s.storage_size = storage
    s.rec_align = align
    s.rec_size = roundup(s.storage_off + storage, align)
    s.map_size = mapsz
    s.owns = owns
    s.secret = any(m.schema.secret for m in s.members)
    first = s.members[0] if s.members and s.members[0].sel == 0 else None
    if first is None or first.byref:
        s.idr_zero = 12
        s.tlv_zero = 12
    else:
        s.idr_zero = None if first.schema.idr_zero is None else 12 + first.schema.idr_zero
        s.tlv_zero = None if first.schema.tlv_zero is None else 12 + first.schema.tlv_zero
    s.idr_var = True
    s.depth = 1 + max([m.schema.depth for m in s.members] + [0])


def lay_envelope(s):
    s.members.sort(key=lambda m: m.sel)
    magic = s.attrs['magic'].split(',')
    if len(magic) != 2:
        raise SchemaError('%s: magic=TLV,IDR' % s.where)
    s.magic_tlv = int(magic[0], 0)
    s.magic_idr = int(magic[1], 0)
    for m in s.members:
        m.byref = True
        m.field_name = m.name or m.schema.name
    s.storage_off = 4
    s.storage_size = 4
    s.rec_align = 4
    s.rec_size = 8
    s.map_size = 4
    s.owns = True
    s.secret = any(m.schema.secret for m in s.members)
    s.idr_zero = 12
    s.tlv_zero = 12
    s.idr_var = True
    s.depth = 1 + max([m.schema.depth for m in s.members] + [0])


def lay_extern(s):
    a = s.attrs
    s.rec_size = int(a['size'], 0)
    s.map_size = int(a['map'], 0)
    s.rec_align = int(a.get('align', '4'), 0)
    if s.rec_align not in (1, 2, 4, 8) or s.rec_size % s.rec_align:
        raise SchemaError('%s: bad size or align' % s.where)
    s.owns = bool(a.get('owns'))
    s.idr_zero = int(a['idr'], 0) if 'idr' in a else None
    s.tlv_zero = int(a['tlv'], 0) if 'tlv' in a else None
    s.idr_var = True
    s.depth = 2


def check(s):
    a = s.attrs
    if s.kind == 'extern':
        return
    for key, have, what in (('size', s.rec_size, 'record size'),
                            ('map', s.map_size, 'presence-map size'),
                            ('idr', s.idr_zero, 'IDR image of the all-zero record'),
                            ('tlv', s.tlv_zero, 'TLV encoding of the all-zero record')):
        if key in a:
            want = int(a[key], 0)
            if have != want:
                raise SchemaError('%s: %s: %s is %s, the schema says %d'
                                  % (s.where, s.name, what, have, want))
    if s.depth > MAX_DEPTH:
        raise SchemaError('%s: %s nests %d deep, more than the decoders follow (%d)'
                          % (s.where, s.name, s.depth, MAX_DEPTH))
    for f in s.fields:
        fa = f.attrs
        if 'idr' in fa and fa['idr'].replace(' ', '') != f.idr_off:
            raise SchemaError('%s: %s.%s: IDR offset is %s, the schema says %s'
                              % (f.where, s.name, f.name, f.idr_off, fa['idr']))
        if 'rec' in fa and int(fa['rec'], 0) != f.off:
            raise SchemaError('%s: %s.%s: record offset is %d, the schema says %s'
                              % (f.where, s.name, f.name, f.off, fa['rec']))
        if 'bit' in fa and int(fa['bit'], 0) != f.bit:
            raise SchemaError('%s: %s.%s: presence bit is %d, the schema says %s'
                              % (f.where, s.name, f.name, f.bit, fa['bit']))


def lay_out(model):
    lay = Layout(model)
    for g in model.groups:
        for s in g.schemas:
            lay.visit(s, [])
