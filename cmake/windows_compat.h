// Included first into every translation unit of the Windows build (see SpotraDepsWindows.cmake).
#pragma once

// ONNX Runtime's C header is written for MSVC: it names the calling convention `_stdcall` and uses
// the SAL annotation `_Return_type_success_`, neither of which mingw-w64 defines in strict C++.
#ifndef _stdcall
#define _stdcall __stdcall
#endif
#ifndef _Return_type_success_
#define _Return_type_success_(expr)
#endif

// PE has no ifunc, so functions cloned per instruction set cannot be dispatched at load time: the
// attribute is dropped and the portable code path is compiled.
#define target_clones(...)
