// Failures of the service and the module that end no call with an error of their own: said once.
#ifndef TARVEX_SERVICE_ENTRY_FAILURE_H
#define TARVEX_SERVICE_ENTRY_FAILURE_H

namespace Utility {

// What Utility::ReportFailure does: the first time `where` fails in the process, one line on standard
// error and one record in the log; later failures of `where` are not said again.
void SayFailureOnce(const char* where, const char* what, const char* consequence) noexcept;

// The text of the exception being handled. Called only from a handler.
const char* CaughtExceptionText() noexcept;

}  // namespace Utility

#endif
