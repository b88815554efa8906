#!/usr/bin/env python3
"""Schema compiler: turns the schema files into C++ codecs.

Every schema file (schema/*.idl) becomes one generated header and one source.
The generator lays out each record, presence map and IDR image itself, checks
the sizes and offsets that a schema states against that layout, and stops the
build on any mismatch. The generated code is descriptor tables plus the six
codec functions and three size words of each schema, and a straight-line TLV
encoder of every record, union and envelope (the hottest path: a kernel sends
every message through it); the rest of the work is done by the runtime in
lib/libidl, whose generic encoder writes the same bytes (the round-trip tests
and the codec fuzzers compare the two).

Usage:
  idlgen.py --out DIR [--include-prefix P] [--ref FILE ...] FILE ...
  idlgen.py --check FILE ...        parse and check only

See schema/README.md (or the module docstring of idlparse) for the file
format.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import idlemit  # noqa: E402
import idllayout  # noqa: E402
import idlparse  # noqa: E402


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--out', help='output directory of the generated files')
    ap.add_argument('--include-prefix', default='schema',
                    help='include path of the emitted headers (default schema)')
    ap.add_argument('--ref', nargs='*', default=[],
                    help='schema files read for reference, not emitted')
    ap.add_argument('--registry', help='also write a table of every schema read')
    ap.add_argument('--stamp', help='file touched after a successful run')
    ap.add_argument('--check', action='store_true',
                    help='check the schemas, write nothing')
    ap.add_argument('files', nargs='+', help='schema files to emit')
    args = ap.parse_args(argv)

    try:
        model = idlparse.load(args.files, args.ref)
        idllayout.lay_out(model)
        if args.check:
            return 0
        if not args.out:
            raise idlparse.SchemaError('--out is required')
        idlemit.emit(model, args.out, args.include_prefix)
        if args.registry:
            idlemit.emit_registry(model, args.registry, args.include_prefix)
        if args.stamp:
            with open(args.stamp, 'w', encoding='utf-8') as fp:
                fp.write('ok\n')
    except idlparse.SchemaError as e:
        print('idlgen: error: %s' % e, file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
