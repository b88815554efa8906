"""Reader of the schema files.

The format is described in schema/README.md. In short:

    # comment
    order host|network|compact      file-wide byte order (default host);
                                    compact: [u16 id][u16 length] big-endian
                                    items, TLV codecs only

    record NAME [size=N] [map=N] [idr=N] [tlv=N] [lead=N] [nosize] [packed]
      ID FIELD TYPE [idr=N|idr=V+N] [rec=N] [bit=N] [shift=N] [secret]
      ...
    end

    union NAME [size=N] [map=N] [storage=N] [mapstorage=N] [idr=N] [tlv=N]
      SEL[-SEL] SCHEMA [ref] [as=FIELD]
    end

    envelope NAME magic=TLV,IDR [size=N] [map=N]
      SEL SCHEMA [as=FIELD]
    end

    extend NAME                     more members of a union or envelope
      SEL SCHEMA [ref]
    end

    extern NAME size=N map=N header=PATH [align=N] [owns] [idr=N] [tlv=N]
                                    codecs written by hand

TYPE is one of u8 s8 u16 s16 u32 s32 u64 s64, u16:any u32:any u64:any, byte[N],
char[N], u32[N], opt<u8>, bytes, u32[], u16[], u64[], bits<W>, list<S>, ptrlist<S>, S[N] or S (a
nested record or union S).
"""

import re


class SchemaError(Exception):
    pass


SCALARS = {
    'u8': ('u8', 1, False), 's8': ('u8', 1, True),
    'u16': ('u16', 2, False), 's16': ('u16', 2, True),
    'u32': ('u32', 4, False), 's32': ('u32', 4, True),
    'u64': ('u64', 8, False), 's64': ('u64', 8, True),
    'u16:any': ('any16', 2, False), 'u32:any': ('any32', 4, False),
    'u64:any': ('any64', 8, False), 's16:any': ('any16', 2, True),
    's32:any': ('any32', 4, True), 's64:any': ('any64', 8, True),
}

IDENT = re.compile(r'^[A-Za-z_][A-Za-z0-9_]*$')
RESERVED = {
    'alignas', 'alignof', 'and', 'asm', 'auto', 'bool', 'break', 'case',
    'catch', 'char', 'class', 'const', 'continue', 'default', 'delete', 'do',
    'double', 'else', 'enum', 'explicit', 'extern', 'false', 'float', 'for',
    'friend', 'goto', 'if', 'inline', 'int', 'long', 'mutable', 'namespace',
    'new', 'operator', 'private', 'protected', 'public', 'register', 'return',
    'short', 'signed', 'sizeof', 'static', 'struct', 'switch', 'template',
    'this', 'throw', 'true', 'try', 'typedef', 'union', 'unsigned', 'using',
    'virtual', 'void', 'volatile', 'while', 'or', 'not', 'xor',
}


class Type:
    """A field type. kind is one of: scalar, bytearr, u32arr, optu8, bytes,
    u32vec, u16vec, u64vec, nested, recarr, list, ptrlist, bits."""

    def __init__(self, kind, **kw):
        self.kind = kind
        self.scalar = kw.get('scalar')     # u8 u16 u32 u64 any16 any32 any64
        self.size = kw.get('size', 0)      # scalar width
        self.signed = kw.get('signed', False)
        self.count = kw.get('count', 0)    # N of fixed arrays
        self.char = kw.get('char', False)
        self.ref = kw.get('ref')           # schema name
        self.schema = None                 # resolved schema

    def __repr__(self):
        return 'Type(%s %s)' % (self.kind, self.ref or self.scalar or '')


class Field:
    def __init__(self, fid, name, typ, attrs, where):
        self.id = fid
        self.name = name
        self.type = typ
        self.attrs = attrs
        self.where = where


class Member:
    def __init__(self, sel, ref, byref, name, where):
        self.sel = sel
        self.ref = ref
        self.byref = byref
        self.name = name      # storage field name, None: derived
        self.where = where
        self.schema = None


class Schema:
    def __init__(self, kind, name, attrs, group, net, where, compact=False):
        self.kind = kind      # record union envelope extern
        self.secret = False   # holds a field marked secret
        self.name = name
        self.attrs = attrs
        self.group = group    # the file's group
        self.net = net
        self.compact = compact
        self.where = where
        self.fields = []
        self.members = []
        self.emit = False


class Group:
    def __init__(self, name, path, emit):
        self.name = name
        self.path = path
        self.emit = emit
        self.schemas = []
        self.extends = []     # (target name, [Member]) declared here


class Model:
    def __init__(self):
        self.groups = []
        self.schemas = {}


def parse_int(text, where):
    try:
        return int(text, 0)
    except ValueError:
        raise SchemaError('%s: bad number %r' % (where, text))


def parse_type(text, where):
    if text in SCALARS:
        k, size, signed = SCALARS[text]
        return Type('scalar', scalar=k, size=size, signed=signed)
    if text == 'bytes':
        return Type('bytes')
    if text == 'u32[]':
        return Type('u32vec')
    if text == 'u16[]':
        return Type('u16vec')
    if text == 'u64[]':
        return Type('u64vec')
    if text == 'opt<u8>':
        return Type('optu8')
    m = re.match(r'^opt<([A-Za-z_]\w*)>$', text)
    if m:
        return Type('optrec', ref=m.group(1))
    m = re.match(r'^bits<(\d+)>$', text)
    if m:
        n = int(m.group(1))
        if not 1 <= n <= 32:
            raise SchemaError('%s: bit fields are 1 to 32 bits wide' % where)
        return Type('bits', count=n)
    m = re.match(r'^(byte|char|u32)\[(\d+)\]$', text)
    if m:
        n = int(m.group(2))
        if n == 0 and m.group(1) != 'byte':
            raise SchemaError('%s: empty array' % where)
        if m.group(1) == 'u32':
            return Type('u32arr', count=n)
        return Type('bytearr', count=n, char=m.group(1) == 'char')
    m = re.match(r'^(list|ptrlist)<([A-Za-z_]\w*)>$', text)
    if m:
        return Type(m.group(1), ref=m.group(2))
    m = re.match(r'^([A-Za-z_]\w*)\[(\d+)\]$', text)
    if m:
        n = int(m.group(2))
        if n == 0 or n > 0xFFFF:
            raise SchemaError('%s: bad array size %d' % (where, n))
        return Type('recarr', ref=m.group(1), count=n)
    if IDENT.match(text):
        return Type('nested', ref=text)
    raise SchemaError('%s: unknown type %r' % (where, text))


def split_attrs(tokens, where, allowed_kv, allowed_flags):
    attrs = {}
    for t in tokens:
        if '=' in t:
            k, v = t.split('=', 1)
            if k not in allowed_kv:
                raise SchemaError('%s: unknown attribute %r' % (where, k))
            if k in attrs:
                raise SchemaError('%s: attribute %r given twice' % (where, k))
            attrs[k] = v
        else:
            if t not in allowed_flags:
                raise SchemaError('%s: unknown word %r' % (where, t))
            attrs[t] = True
    return attrs


def check_ident(name, where):
    if not IDENT.match(name) or name in RESERVED:
        raise SchemaError('%s: %r is not a usable name' % (where, name))


def parse_selectors(text, where):
    m = re.match(r'^([0-9a-fA-Fx]+)-([0-9a-fA-Fx]+)$', text)
    if m:
        a = parse_int(m.group(1), where)
        b = parse_int(m.group(2), where)
        if b < a or b - a > 4096:
            raise SchemaError('%s: bad selector range %s' % (where, text))
        return list(range(a, b + 1))
    return [parse_int(text, where)]


def parse_members(tokens, where, allow_ref):
    sels = parse_selectors(tokens[0], where)
    if len(tokens) < 2:
        raise SchemaError('%s: member without a schema' % where)
    ref = tokens[1]
    check_ident(ref, where)
    attrs = split_attrs(tokens[2:], where, {'as'}, {'ref'} if allow_ref else set())
    name = attrs.get('as')
    if name is not None:
        check_ident(name, where)
    out = []
    for s in sels:
        if not 0 <= s <= 0xFFFFFFFE:
            raise SchemaError('%s: selector %#x out of range' % (where, s))
        out.append(Member(s, ref, bool(attrs.get('ref')), name, where))
    return out


RECORD_KV = {'size', 'map', 'idr', 'tlv', 'lead'}
FIELD_KV = {'idr', 'rec', 'bit', 'shift', 'align'}
UNION_KV = {'size', 'map', 'storage', 'mapstorage', 'idr', 'tlv'}
ENVELOPE_KV = {'size', 'map', 'magic'}
EXTERN_KV = {'size', 'map', 'align', 'header', 'idr', 'tlv'}


def parse_file(model, path, emit):
    base = path.replace('\\', '/').split('/')[-1]
    if not base.endswith('.idl'):
        raise SchemaError('%s: schema files end in .idl' % path)
    gname = base[:-4]
    if not IDENT.match(gname):
        raise SchemaError('%s: file name must be a C identifier' % path)
    group = Group(gname, path, emit)
    net = False
    compact = False
    cur = None
    seen_block = False
    with open(path, encoding='utf-8') as fp:
        lines = fp.read().split('\n')
    for lineno, raw in enumerate(lines, 1):
        where = '%s:%d' % (path, lineno)
        line = raw.split('#', 1)[0].strip()
        if not line:
            continue
        tok = line.split()
        if cur is None:
            word = tok[0]
            if word == 'order':
                if seen_block or len(tok) != 2 or tok[1] not in ('host', 'network', 'compact'):
                    raise SchemaError('%s: "order host|network|compact" comes first' % where)
                net = tok[1] == 'network'
                compact = tok[1] == 'compact'
                continue
            seen_block = True
            if word in ('record', 'union', 'envelope', 'extern'):
                if len(tok) < 2:
                    raise SchemaError('%s: %s without a name' % (where, word))
                name = tok[1]
                check_ident(name, where)
                kv = {'record': RECORD_KV, 'union': UNION_KV,
                      'envelope': ENVELOPE_KV, 'extern': EXTERN_KV}[word]
                flags = {'nosize'}
                if word == 'extern':
                    flags = {'nosize', 'owns'}
                elif word == 'record':
                    flags = {'nosize', 'packed'}
                attrs = split_attrs(tok[2:], where, kv, flags)
                if compact and word != 'record':
                    raise SchemaError('%s: the compact form has records only' % where)
                s = Schema(word, name, attrs, group, net, where, compact)
                if name in model.schemas:
                    raise SchemaError('%s: schema %s already defined at %s'
                                      % (where, name, model.schemas[name].where))
                model.schemas[name] = s
                group.schemas.append(s)
                s.emit = emit
                if word == 'extern':
                    for k in ('size', 'map', 'header'):
                        if k not in attrs:
                            raise SchemaError('%s: extern needs %s=' % (where, k))
                    continue
                if word == 'envelope' and 'magic' not in attrs:
                    raise SchemaError('%s: envelope needs magic=TLV,IDR' % where)
                cur = s
            elif word == 'extend':
                if len(tok) != 2:
                    raise SchemaError('%s: extend NAME' % where)
                cur = ('extend', tok[1], [], where)
                group.extends.append(cur)
            else:
                raise SchemaError('%s: expected record, union, envelope, '
                                  'extern or extend, got %r' % (where, word))
            continue
        if tok == ['end']:
            if isinstance(cur, Schema):
                if cur.kind == 'record' and not cur.fields:
                    raise SchemaError('%s: record %s has no field' % (cur.where, cur.name))
                if cur.kind in ('union', 'envelope') and not cur.members:
                    raise SchemaError('%s: %s has no member' % (cur.where, cur.name))
            cur = None
            continue
        if isinstance(cur, tuple):
            cur[2].extend(parse_members(tok, where, True))
            continue
        if cur.kind == 'record':
            if len(tok) < 3:
                raise SchemaError('%s: field needs ID NAME TYPE' % where)
            fid = parse_int(tok[0], where)
            if not 0 <= fid <= 0xFFFFFFFF:
                raise SchemaError('%s: field id out of range' % where)
            check_ident(tok[1], where)
            typ = parse_type(tok[2], where)
            attrs = split_attrs(tok[3:], where, FIELD_KV, {'secret', 'image'})
            if (typ.kind == 'bits') != ('shift' in attrs) or (typ.kind == 'bits' and 'rec' not in attrs):
                raise SchemaError('%s: a bit field, and only a bit field, takes rec= and shift='
                                  % where)
            cur.fields.append(Field(fid, tok[1], typ, attrs, where))
        else:
            cur.members.extend(parse_members(tok, where, cur.kind == 'union'))
    if cur is not None:
        raise SchemaError('%s: block not closed with end' % path)
    model.groups.append(group)
    return group


def load(emit_files, ref_files=()):
    model = Model()
    seen = set()
    for path in list(emit_files) + list(ref_files):
        key = path.replace('\\', '/').split('/')[-1]
        if key in seen:
            raise SchemaError('%s: two schema files named %s' % (path, key))
        seen.add(key)
    for path in emit_files:
        parse_file(model, path, True)
    for path in ref_files:
        parse_file(model, path, False)
    resolve(model)
    return model


# What the compact form carries: scalars, fixed and variable byte strings,
# variable arrays of u32, nested records (a host-order one as its own TLV
# encoding) and fixed arrays of compact records (an item per slot). `image`
# puts a nested record's IDR image, or all of an array's, in one item.
def check_compact(s):
    for f in s.fields:
        t = f.type
        ok = ((t.kind == 'scalar' and t.scalar in ('u8', 'u16', 'u32', 'u64'))
              or t.kind in ('bytearr', 'bytes', 'u32vec', 'nested', 'recarr'))
        if not ok:
            raise SchemaError('%s: %s has no compact form' % (f.where, t))
        if f.id > 0xFFFF:
            raise SchemaError('%s: compact ids have 16 bits' % f.where)
        sub = t.schema
        if sub is not None and sub.kind != 'record':
            raise SchemaError('%s: a compact field nests a record' % f.where)
        if t.kind == 'recarr' and not sub.compact:
            raise SchemaError('%s: an array of records is of compact ones' % f.where)
        if sub is not None and not sub.compact and not image_ok(sub):
            raise SchemaError('%s: a host-order record in the compact form is of fixed fields'
                              % f.where)
        if f.attrs.get('image'):
            if sub is None or not image_ok(sub):
                raise SchemaError('%s: image is of records of fixed size' % f.where)
    for k in ('idr', 'tlv', 'lead', 'packed'):
        if k in s.attrs:
            raise SchemaError('%s: %s= has no meaning in the compact form' % (s.where, k))


# Whether a record has an IDR image the compact runtime can write: fixed
# fields only, nested compact ones alike, or a host-order record of integers.
def image_ok(s):
    for f in s.fields:
        t = f.type
        if t.kind == 'scalar' or t.kind == 'bytearr':
            continue
        if t.kind in ('nested', 'recarr') and t.schema.kind == 'record':
            if t.schema.compact and image_ok(t.schema):
                continue
            if not t.schema.compact and t.kind == 'nested' and all(
                    g.type.kind == 'scalar' for g in t.schema.fields):
                continue
        return False
    return True


def resolve(model):
    def find(name, where):
        s = model.schemas.get(name)
        if s is None:
            raise SchemaError('%s: unknown schema %s' % (where, name))
        return s

    for g in model.groups:
        for target, members, where in [(e[1], e[2], e[3]) for e in g.extends]:
            t = find(target, where)
            if t.kind not in ('union', 'envelope'):
                raise SchemaError('%s: %s is not a union' % (where, target))
            if g.emit and not t.emit:
                raise SchemaError('%s: extends %s, whose file is not generated '
                                  'in this run' % (where, target))
            if t.kind == 'envelope':
                for m in members:
                    if m.byref:
                        raise SchemaError('%s: envelope members are always '
                                          'held by pointer' % m.where)
            t.members.extend(members)

    for s in model.schemas.values():
        ids = {}
        names = set()
        for f in s.fields:
            if f.id in ids:
                raise SchemaError('%s: id %d already used by %s'
                                  % (f.where, f.id, ids[f.id]))
            ids[f.id] = f.name
            if f.name in names:
                raise SchemaError('%s: field %s declared twice' % (f.where, f.name))
            names.add(f.name)
            if f.type.ref is not None:
                f.type.schema = find(f.type.ref, f.where)
                # A compact record may hold a host-order one, not the reverse.
                if f.type.schema.compact and not s.compact:
                    raise SchemaError('%s: %s and %s are not of one form'
                                      % (f.where, s.name, f.type.schema.name))
                k = f.type.schema.kind
                if k == 'envelope':
                    raise SchemaError('%s: an envelope cannot be a field' % f.where)
                if f.type.kind == 'optrec' and k != 'record':
                    raise SchemaError('%s: an optional member is a record' % f.where)
                if f.type.kind in ('list', 'ptrlist', 'recarr') and k == 'envelope':
                    raise SchemaError('%s: bad element schema' % f.where)
        if s.compact:
            check_compact(s)
        elif any(f.attrs.get('image') for f in s.fields):
            raise SchemaError('%s: image belongs to the compact form' % s.where)
        sels = {}
        for m in s.members:
            if m.sel in sels:
                raise SchemaError('%s: selector %#x already given at %s'
                                  % (m.where, m.sel, sels[m.sel]))
            sels[m.sel] = m.where
            m.schema = find(m.ref, m.where)
            if m.schema.kind == 'envelope':
                raise SchemaError('%s: an envelope cannot be a member' % m.where)
            if s.kind == 'envelope':
                m.byref = True
