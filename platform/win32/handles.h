// Owners for Win32 handles, typed by the value that marks failure, so that
// each handle is closed on every path and the wrong check cannot be written.
#pragma once

#include <windows.h>

namespace win32 {

template <typename T, BOOL(WINAPI* release)(T), INT_PTR invalid>
struct Owned {
  T value = reinterpret_cast<T>(invalid);
  Owned() = default;
  explicit Owned(T v) : value(v) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (valid()) release(value);
  }
  bool valid() const { return reinterpret_cast<INT_PTR>(value) != invalid && value != nullptr; }
};

// CreateFileW fails with INVALID_HANDLE_VALUE; NULL is rejected too.
using FileHandle = Owned<HANDLE, CloseHandle, -1>;
// Process, thread and other kernel handles fail with NULL.
using KernelHandle = Owned<HANDLE, CloseHandle, 0>;
using Library = Owned<HMODULE, FreeLibrary, 0>;

}  // namespace win32
