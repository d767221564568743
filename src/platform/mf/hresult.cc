/*
 * Maps the Media Foundation layer's status codes to fixed English messages and turns them into
 * Error values with Error::from_code. It also reads the code back out of an Error. Only the codes
 * listed below have text.
 */
#include "platform/mf/hresult.h"

namespace qrvl::mf {

const char* describe(HResult hr) {
  switch (hr) {
    // Each text is a fixed string compiled in, so it does not depend on the system's language.
    case kOk: return "The operation completed successfully.";
    case kFalse: return "Incorrect function.";
    case kNotImpl: return "Not implemented";
    case kNoInterface: return "No such interface supported";
    case kPointer: return "Invalid pointer";
    case kFail: return "Unspecified error";
    case kUnexpected: return "Catastrophic failure";
    case kOutOfMemory: return "Not enough memory resources are available to complete this operation.";
    case kInvalidArg: return "The parameter is incorrect.";
    case kRpcChangedMode: return "Cannot change thread mode after it is set.";
    case kComNotInitialized: return "CoInitialize has not been called.";
    case kMfPlatformNotInitialized: return "Platform not initialized. Please call MFStartup().";
    case kMfBufferTooSmall: return "The buffer was too small to carry out the requested action.";
    case kMfInvalidRequest: return "The request is invalid in the current state.";
    case kMfInvalidStreamNumber: return "The stream number provided was invalid.";
    case kMfInvalidMediaType:
      return "The data specified for the media type is invalid, inconsistent, or not supported by this object.";
    case kMfNotAccepting: return "The callee is currently not accepting further input.";
    case kMfInvalidType: return "The type is not supported.";
    case kMfNoSampleTimestamp: return "A valid sample time stamp is required.";
    case kMfNoSampleDuration: return "A valid sample duration is required.";
    case kMfBadStartupVersion: return "The caller is using an incorrect version of Media Foundation.";
    case kMfAttributeNotFound: return "The requested attribute was not found.";
    case kMfNoEventsAvailable: return "There are no events available in the queue.";
    case kMfShutdown: return "The object was shut down.";
    case kMfTransformTypeNotSet: return "You must set the media type on one or more streams of the MFT.";
    case kMfTransformNeedMoreInput: return "The transform cannot produce output until it gets more input samples.";
    case kMfTransformAsyncLocked: return "The transform is asynchronous and has not been unlocked.";
    // Any code not listed, success or failure, gets an empty description.
    default: return "";
  }
}

// Error::from_code receives both the numeric code and the text, which may be empty.
Error windows_error(HResult hr) { return Error::from_code(hr, describe(hr)); }

Status status_of(HResult hr) {
  // Success depends on the top bit alone. kFalse (1) is as good as kOk, while a code like
  // 0x80004005 fails.
  if (succeeded(hr)) return {};
  return windows_error(hr);
}

// An error that carries no code reads as kFail (0x80004005).
HResult code_of(const Error& error) { return error.code().value_or(kFail); }

}  // namespace qrvl::mf
