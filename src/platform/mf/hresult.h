#pragma once
// Status codes of the Media Foundation layer (the values Windows uses) and the errors made of them.

#include <cstdint>

#include "base/error.h"

namespace qrvl::mf {

using HResult = uint32_t;

inline constexpr HResult kOk = 0x00000000;
inline constexpr HResult kFalse = 0x00000001;
inline constexpr HResult kNotImpl = 0x80004001;
inline constexpr HResult kNoInterface = 0x80004002;
inline constexpr HResult kPointer = 0x80004003;
inline constexpr HResult kFail = 0x80004005;
inline constexpr HResult kUnexpected = 0x8000FFFF;
inline constexpr HResult kOutOfMemory = 0x8007000E;
inline constexpr HResult kInvalidArg = 0x80070057;
inline constexpr HResult kRpcChangedMode = 0x80010106;
inline constexpr HResult kComNotInitialized = 0x800401F0;
inline constexpr HResult kMfPlatformNotInitialized = 0xC00D36B0;
inline constexpr HResult kMfBufferTooSmall = 0xC00D36B1;
inline constexpr HResult kMfInvalidRequest = 0xC00D36B2;
inline constexpr HResult kMfInvalidStreamNumber = 0xC00D36B3;
inline constexpr HResult kMfInvalidMediaType = 0xC00D36B4;
inline constexpr HResult kMfNotAccepting = 0xC00D36B5;
inline constexpr HResult kMfInvalidType = 0xC00D36BD;
inline constexpr HResult kMfNoSampleTimestamp = 0xC00D36C8;
inline constexpr HResult kMfNoSampleDuration = 0xC00D36C9;
inline constexpr HResult kMfBadStartupVersion = 0xC00D36E3;
inline constexpr HResult kMfAttributeNotFound = 0xC00D36E6;
inline constexpr HResult kMfNoEventsAvailable = 0xC00D3E80;
inline constexpr HResult kMfShutdown = 0xC00D3E85;
inline constexpr HResult kMfTransformTypeNotSet = 0xC00D6D60;
inline constexpr HResult kMfTransformNeedMoreInput = 0xC00D6D72;
inline constexpr HResult kMfTransformAsyncLocked = 0xC00D6D77;

constexpr bool failed(HResult hr) { return (hr & 0x80000000u) != 0; }
constexpr bool succeeded(HResult hr) { return !failed(hr); }

// The system's description of a status code; empty when it has none.
const char* describe(HResult hr);

// A failed call as an error value: "description (0xXXXXXXXX)", or the code alone.
Error windows_error(HResult hr);

// Ok for a success code, the Windows error otherwise.
Status status_of(HResult hr);

// The status code carried by an error made by windows_error; E_FAIL for any other error.
HResult code_of(const Error& error);

}  // namespace qrvl::mf
