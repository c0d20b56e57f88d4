/*
 * teskmsg: the product's message library. The library hands it every message that goes out as an
 * event, and asks it for message texts. Each entry point has the argument list its callers rely
 * on; insert values are pointer-sized so that a text pointer fits.
 */
#ifndef TESKMSG_H
#define TESKMSG_H

#include <stdint.h>
#include <stdio.h>

#if defined(TESKMSG_BUILDING)
#define TESKMSG_API __attribute__((visibility("default")))
#else
#define TESKMSG_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Event types. */
#define TESKMSG_EVENT_ERROR 1
#define TESKMSG_EVENT_WARNING 2
#define TESKMSG_EVENT_INFORMATION 4

/* Outputs a built-in message: format (the library's own text) filled with the nine inserts.
 * tmpdir is the installation's TMP directory. The result carries nothing. */
TESKMSG_API int32_t TeskmsgBuiltinMessage(const char* format, intptr_t i1, intptr_t i2, intptr_t i3,
                                          intptr_t i4, intptr_t i5, intptr_t i6, intptr_t i7,
                                          intptr_t i8, intptr_t i9, const char* tmpdir);

/* Fetches the text with the decimal text number from the message text file open as stream
 * (mode "rt"). 0 and the text in text (1024 bytes); otherwise non-zero, with the failed system
 * call's name in syscall (16 bytes) and its error number in *err. */
TESKMSG_API int32_t TeskmsgGetText(FILE* stream, const char* number, char* text, char* syscall,
                                   int32_t* err);

/* Outputs a finished message as an event of the type (1, 2 or 4) and identifier; 0 success. */
TESKMSG_API int32_t TeskmsgReportEvent(const char* text, uint16_t type, uint32_t id,
                                       const char* tmpdir);

/* As TeskmsgReportEvent, for the console and event-log output family: the text also goes to the
 * standard error stream. */
TESKMSG_API int32_t TeskmsgReportEventConsole(const char* text, uint16_t type, uint32_t id,
                                              const char* tmpdir);

#ifdef __cplusplus
}
#endif

#endif /* TESKMSG_H */
