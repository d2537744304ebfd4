// Export marker of libOrvane: the library is built with hidden visibility,
// so its public classes say so themselves.
#ifndef ORVANE_API_H
#define ORVANE_API_H

#if defined(_WIN32)
// A DLL: its classes are exported when it is built, imported by its users.
#if defined(Orvane_EXPORTS)
#define ORVANE_API __declspec(dllexport)
#else
#define ORVANE_API __declspec(dllimport)
#endif
#else
#define ORVANE_API __attribute__((visibility("default")))
#endif

#endif
