"""Reads what the Windows loader reads from a PE file (.exe or .dll, 32- or 64-bit): the DLLs named
by its import table and its delay-import table, and its resources (the application manifest among
them). Only the headers and tables are parsed; nothing is run.

    image = PeImage.read('spotra-mcp.exe')
    image.imports()            # ['KERNEL32.dll', 'onnxruntime.dll', ...]
    image.delay_imports()      # ['DirectML.dll', ...]: loaded by the program itself on first use
    image.resource(24, 1)      # the bytes of the manifest (type RT_MANIFEST, id 1), or None

A malformed file raises PeError.
"""
import struct

IMPORT_DIRECTORY = 1
RESOURCE_DIRECTORY = 2
DELAY_IMPORT_DIRECTORY = 13
RT_MANIFEST = 24


class PeError(Exception):
    pass


class PeImage:
    def __init__(self, data):
        self.data = data
        if data[:2] != b'MZ':
            raise PeError('no MZ header')
        pe = self._u32(0x3C)
        if data[pe:pe + 4] != b'PE\0\0':
            raise PeError('no PE signature')
        sections, optional_size = struct.unpack_from('<H12xH', data, pe + 6)
        optional = pe + 24
        magic = self._u16(optional)
        if magic == 0x20B:  # PE32+
            self.image_base = struct.unpack_from('<Q', data, optional + 24)[0]
            directories, count = optional + 112, self._u32(optional + 108)
        elif magic == 0x10B:  # PE32
            self.image_base = self._u32(optional + 28)
            directories, count = optional + 96, self._u32(optional + 92)
        else:
            raise PeError(f'unknown optional header magic {magic:#x}')
        self.directories = [struct.unpack_from('<II', data, directories + 8 * i) for i in range(min(count, 16))]
        table = optional + optional_size
        self.sections = []
        for i in range(sections):
            _, virtual_size, rva, raw_size, raw_offset = struct.unpack_from('<8sIIII', data, table + 40 * i)
            self.sections.append((rva, max(virtual_size, raw_size), raw_offset, raw_size))

    @classmethod
    def read(cls, path):
        with open(path, 'rb') as f:
            return cls(f.read())

    def _u16(self, offset):
        return struct.unpack_from('<H', self.data, offset)[0]

    def _u32(self, offset):
        return struct.unpack_from('<I', self.data, offset)[0]

    def offset(self, rva):
        """The file offset of a relative virtual address."""
        for start, size, raw_offset, raw_size in self.sections:
            if start <= rva < start + size:
                if rva - start >= raw_size:
                    raise PeError(f'address {rva:#x} lies in uninitialised data')
                return raw_offset + rva - start
        raise PeError(f'address {rva:#x} is in no section')

    def _text(self, rva):
        start = self.offset(rva)
        end = self.data.index(b'\0', start)
        return self.data[start:end].decode('ascii')

    def _directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def imports(self):
        """The DLL names of the import table, in table order."""
        rva, _ = self._directory(IMPORT_DIRECTORY)
        names = []
        if rva == 0:
            return names
        at = self.offset(rva)
        while True:
            lookup, _, _, name, thunks = struct.unpack_from('<IIIII', self.data, at)
            if lookup == 0 and name == 0 and thunks == 0:
                return names
            names.append(self._text(name))
            at += 20

    def delay_imports(self):
        """The DLL names of the delay-import table: DLLs the file loads itself when one of their
        functions is first called, by the loader's usual search (the program's own folder first)."""
        rva, _ = self._directory(DELAY_IMPORT_DIRECTORY)
        names = []
        if rva == 0:
            return names
        at = self.offset(rva)
        while True:
            attributes, name, module, iat = struct.unpack_from('<IIII', self.data, at)
            if name == 0 and module == 0 and iat == 0:
                return names
            # Old linkers wrote virtual addresses (attribute bit 0 clear) instead of relative ones.
            names.append(self._text(name if attributes & 1 else name - self.image_base))
            at += 32

    def resource(self, kind, ident):
        """The bytes of the first language of resource (kind, ident), or None."""
        rva, _ = self._directory(RESOURCE_DIRECTORY)
        if rva == 0:
            return None
        root = self.offset(rva)

        def entry(table, wanted):
            named, numbered = struct.unpack_from('<HH', self.data, table + 12)
            for i in range(named + numbered):
                key, target = struct.unpack_from('<II', self.data, table + 16 + 8 * i)
                if wanted is None or (not key & 0x80000000 and key == wanted):
                    return target
            return None

        level = root
        for wanted in (kind, ident, None):
            target = entry(level, wanted)
            if target is None:
                return None
            level = root + (target & 0x7FFFFFFF)
            if wanted is None and target & 0x80000000:
                raise PeError('a resource language entry names a further table')
        data_rva, size = struct.unpack_from('<II', self.data, level)
        start = self.offset(data_rva)
        return self.data[start:start + size]
