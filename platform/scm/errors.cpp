/*
 * Keeps a Win32-style last error code for each thread and turns error codes into English message
 * text. SetLastError and GetLastError touch only the calling thread's copy, so a code set by a
 * failing call on one thread is never seen by another. FormatErrorMessage looks the code up in a
 * fixed table and builds fallback text for codes the table lacks.
 */
#include <string>

#include "platform/scm/internal/wire.h"
#include "platform/scm/scm.h"

namespace kivo::scm {
namespace {
// thread_local gives each thread its own slot; a thread that has never set a code reads 0.
thread_local uint32_t lastError = 0;

// Returns nullptr for any code not listed, which is the signal FormatErrorMessage uses to build
// its fallback text.
const char* Message(uint32_t code) {
    switch (code) {
        case ERROR_SUCCESS: return "The operation completed successfully.";
        case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
        case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
        case ERROR_ACCESS_DENIED: return "Access is denied.";
        case ERROR_INVALID_HANDLE: return "The handle is invalid.";
        case ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.";
        case ERROR_INVALID_DATA: return "The data is invalid.";
        case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
        case ERROR_CALL_NOT_IMPLEMENTED: return "This function is not supported on this system.";
        case ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
        // The %1 placeholder is returned as written; nothing here fills it in.
        case ERROR_BAD_EXE_FORMAT: return "%1 is not a valid Win32 application.";
        case ERROR_FILENAME_EXCED_RANGE: return "The filename or extension is too long.";
        case ERROR_INVALID_SERVICE_CONTROL: return "The requested control is not valid for this service.";
        case ERROR_SERVICE_REQUEST_TIMEOUT: return "The service did not respond to the start or control request in a timely fashion.";
        case ERROR_SERVICE_NO_THREAD: return "A thread could not be created for the service.";
        case ERROR_SERVICE_ALREADY_RUNNING: return "An instance of the service is already running.";
        case ERROR_INVALID_SERVICE_ACCOUNT: return "The account name is invalid or does not exist, or the password is invalid for the account name specified.";
        case ERROR_SERVICE_DISABLED: return "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it.";
        case ERROR_SERVICE_DOES_NOT_EXIST: return "The specified service does not exist as an installed service.";
        case ERROR_SERVICE_CANNOT_ACCEPT_CTRL: return "The service cannot accept control messages at this time.";
        case ERROR_SERVICE_NOT_ACTIVE: return "The service has not been started.";
        case ERROR_FAILED_SERVICE_CONTROLLER_CONNECT: return "The service process could not connect to the service controller.";
        case ERROR_EXCEPTION_IN_SERVICE: return "An exception occurred in the service when handling the control request.";
        case ERROR_SERVICE_SPECIFIC_ERROR: return "The service has returned a service-specific error code.";
        case ERROR_PROCESS_ABORTED: return "The process terminated unexpectedly.";
        case ERROR_SERVICE_LOGON_FAILED: return "The service did not start due to a logon failure.";
        case ERROR_SERVICE_MARKED_FOR_DELETE: return "The specified service has been marked for deletion.";
        case ERROR_SERVICE_EXISTS: return "The specified service already exists.";
        case ERROR_DUPLICATE_SERVICE_NAME: return "The name is already in use as either a service name or a service display name.";
        case ERROR_SERVICE_NOT_IN_EXE: return "The executable program that this service is configured to run in does not implement the service.";
        case ERROR_SHUTDOWN_IN_PROGRESS: return "A system shutdown is in progress.";
        case RPC_S_SERVER_UNAVAILABLE: return "The RPC server is unavailable.";
        case RPC_S_CALL_FAILED: return "The remote procedure call failed.";
        default: return nullptr;
    }
}
}  // namespace

// Reading does not clear the code; it stays until the same thread sets another.
uint32_t GetLastError() { return lastError; }
void SetLastError(uint32_t code) { lastError = code; }

// Converts the UTF-8 text to UTF-16 for the caller; for an unlisted code such as 12345 the result
// is "Unknown error 12345.".
std::u16string FormatErrorMessage(uint32_t code) {
    const char* text = Message(code);
    if (text != nullptr) return wire::FromUtf8(text);
    return wire::FromUtf8("Unknown error " + std::to_string(code) + ".");
}

}  // namespace kivo::scm
