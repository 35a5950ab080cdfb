#pragma once
// A hook for exceptions nothing caught, as the process's terminate handler. Nothing in the
// application installs it; it is there for a build that wants to see such exceptions first.

// Remembers the terminate handler in place now and puts STHandleException in its place.
// Installing it again keeps the handler remembered the first time.
void STLoggerInstallUncaughtExceptionHandler();

// The installed terminate handler: hands the uncaught exception (std::current_exception()) to
// the remembered handler when there is one. A terminate handler must end the process, so when
// there is none, or it returns, the process aborts.
[[noreturn]] void STHandleException();

// Collects up to 128 frames of the current call stack as symbol texts and drops them; prints
// nothing.
void STLoggerPrintCallStack();
