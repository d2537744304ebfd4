// Export marker of libOrvane: the library is built with hidden visibility,
// so its public classes say so themselves.
#ifndef ORVANE_API_H
#define ORVANE_API_H

#define ORVANE_API __attribute__((visibility("default")))

#endif
