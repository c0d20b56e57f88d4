/*
 * teskcli: the client runtime library of the database product.
 *
 * Conventions, once for every function below:
 *   - Results are signed 32-bit integers: 0 is success, failures are negative codes of the
 *     function's family; a few functions give other results, and say so.
 *   - Output arguments are written only on success unless the function says otherwise.
 *   - Text is NUL-terminated bytes in the client's code set. Paths are stored as Windows paths
 *     (backslash separators, drive letters); the library translates them at the system call.
 *   - Memory the library returns (pointers into caches) belongs to the library: read it, never free
 *     it. Buffers passed in belong to the caller, who gives their size where the function takes one.
 *   - State is process-wide and unguarded: use each family from one thread at a time, unless its
 *     comment says otherwise. No function starts a thread or keeps a handle open past its call,
 *     except where it says so.
 *   - Every layout that crosses this boundary uses fixed-width fields.
 */
#ifndef TESKCLI_H
#define TESKCLI_H

#include <stddef.h>
#include <stdint.h>

#if defined(TESKCLI_BUILDING)
#define CCR_API __attribute__((visibility("default")))
#else
#define CCR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An attached-system entry: this process's record of one server instance of one kind, given out
 * by attach and connect and taken by the request functions. Opaque to callers. */
typedef struct CcrSysEntry CcrSysEntry;

/* ------------------------------------------------------------------------------------------------
 * Configuration reading
 * --------------------------------------------------------------------------------------------- */

/* A buffered reader over one open descriptor; owned by the caller, usually on its stack. */
typedef struct CcrEnvReadCtx {
    int32_t fd;        /* descriptor being read; -1 after CcrEnvReadTerm */
    char* pos;         /* next unread byte in buf */
    int32_t remaining; /* bytes of buf not yet delivered */
    int32_t err;       /* errno of the last failed read */
    char buf[4096];    /* last block read */
} CcrEnvReadCtx;

/* Binds ctx to the open descriptor fd and empties its buffer; reads nothing. */
CCR_API void CcrEnvReadInit(CcrEnvReadCtx* ctx, int32_t fd);
/* Unbinds ctx (fd becomes -1) and empties its buffer; the descriptor stays open. */
CCR_API void CcrEnvReadTerm(CcrEnvReadCtx* ctx);
/* Reads one physical line into out (at most max characters); count stored, -1 read error, -2 end
 * of file. A line of max characters or more is delivered in pieces, the first not terminated.
 * The readers give -1 with err EINVAL for an absent buffer or a context whose cursor lies outside
 * its buffer (-1 alone when ctx is NULL). */
CCR_API int32_t CcrEnvReadLine(CcrEnvReadCtx* ctx, char* out, int32_t max);
/* Size of the next logical entry (parenthesised values may run over lines), not consumed;
 * -1 read error, -2 end of file. */
CCR_API int32_t CcrEnvScanMultiLine(CcrEnvReadCtx* ctx);
/* Reads the next logical entry into out; count stored, -1, -2, -3 malformed parentheses.
 * *lines (may be NULL) receives the number of line feeds consumed, whatever the result. */
CCR_API int32_t CcrEnvReadMultiLine(CcrEnvReadCtx* ctx, char* out, int32_t max, int32_t* lines);
/* Points the word cursor at the start of line (which the word functions cut in place). */
CCR_API void CcrEnvLineInit(char** cursor, char* line);
/* Next word of the line up to a character of delimiters; NULL when used up. *delimiter receives
 * the character that ended the word, or 0. */
CCR_API char* CcrEnvLineGetWord(char** cursor, const char* delimiters, char* delimiter);
/* Decimal or 0x-hexadecimal text to a 32-bit number: 0, -1 bad character, -2 out of range. */
CCR_API int32_t CcrNtol2(const char* text, int32_t* value);

/* ------------------------------------------------------------------------------------------------
 * Installation paths and system configuration file names
 * --------------------------------------------------------------------------------------------- */

/* Installation directory of a kind (0 to 20: 0 BIN, 1 SBIN, 2 the installation itself, 3 TMP,
 * 4 MSG, 5 ETC under the data directory, 6 CORE, 7 TMP, 8 always the empty text, 9 to 20 the
 * embedded-SQL client package's); NULL when the kind is unknown or the path cannot be built.
 * The text lives in a process-wide cache, filled once per kind and never refreshed (an empty
 * path fills nothing: it is built again on the next call); the three home-path functions may be
 * called from several threads at once. */
CCR_API const char* CcrGetHomePathCl(int8_t kind);
/* The same for the YRN component's directories (kinds 0 to 7; 5 is its configuration
 * directory under its data directory). */
CCR_API const char* CcrGetHomePathClYrn(int32_t kind);
/* The same for the YRN component's database-side package (kinds 0 to 4 and 7). */
CCR_API const char* CcrGetHomePathClYrnDb(int32_t kind);
/* Path of a system's configuration file into out (260 bytes): the name (1 to 8 ASCII letters or
 * digits) followed by ".cfg", or "qalsysconfig" for no name, in the ETC directory. With no name
 * QALSYSTEMNAMECCR gives one; QALNAMEDUMMY replaces any name. 0, or -1 for an invalid name. */
CCR_API int32_t CcrGetSysConfigPath(const char* sysname, char* out);
/* Path of a system's YRN configuration file into out (260 bytes): the name followed by ".yrn",
 * or "yrnsysconfig"; no environment variable is consulted. 0, or -1 for an invalid name. */
CCR_API int32_t CcrGetSysConfigPathYrn(const char* sysname, char* out);
/* Joins directory and name with a backslash into out of size bytes ("C:" and "x" give "C:x"; a
 * trailing backslash of the directory is not doubled, and a root stays one: "\" and "x" give
 * "\x", "C:\" and "x" give "C:\x"); out may be the directory or the name.
 * 0, or -1 when the result (with one place for a separator) does not fit or out is NULL. */
CCR_API int32_t CcrMakePath(char* out, int32_t size, const char* dir, const char* name);
/* Splits path at its last backslash (else after its first colon; else the directory is ".")
 * into dir and name, either of which may be NULL; a root, a leading backslash or drive, keeps
 * its backslash ("C:\b" gives "C:\" and "b", "\b" gives "\" and "b", but "aD:\b" gives
 * "aD:" and "b"); dir may be the path's own buffer. 0, or -1 when a part does not fit its
 * buffer, and then neither is written. */
CCR_API int32_t CcrSplitPath(char* dir, int32_t dirsize, char* name, int32_t namesize,
                             const char* path);
/* Why the registry gives no installation paths, for a tool's warning: the library itself goes on
 * silently without them. 1 when the registry file is missing, unreadable, holds no key or has a
 * malformed line, with one line naming the file and the reason in text; 0 when it reads well,
 * with the file's path in text; -1 when text is NULL or size below 1. The text is cut to fit. */
CCR_API int32_t CcrGetRegistryProblem(char* text, int32_t size);

/* Why the folder of named objects and pipes ($QALPORT_IPCDIR) or one of its subfolders is
 * refused, for a tool's message: the calls that create or open the server's objects then fail
 * with Windows error 5 only. 1 when one is refused (a symbolic link, not a folder, writable by
 * others, or owned by a user other than root, the caller's effective user and $QALPORT_IPCOWNER's),
 * with one line naming the folder and the reason in text, such as "/tmp/ipc: others may write it
 * (mode 0777)"; 0 when the folders there are sound or missing, with the IPC folder's path in
 * text; -1 when text is NULL or size below 1. The text is cut to fit. */
CCR_API int32_t CcrGetIpcFolderProblem(char* text, int32_t size);

/* ------------------------------------------------------------------------------------------------
 * System identity and environments of an instance
 * --------------------------------------------------------------------------------------------- */

/* Project code and system id of a system (NULL: the default system) from its system
 * configuration file (flag 0: keys QALPRJCODE, QALSYSTEMID, default 219) or its YRN configuration
 * file (flag 1: YRNPRJCODE, YRNSYSTEMID, default 172); the system id defaults to 0. 0 and both
 * numbers stored; -1 invalid system name, a line of 1024 characters or more (flag 0), a flag
 * other than 0 and 1, or a NULL number output; 1 no configuration file; 2 it cannot be opened;
 * 3 a key occurs twice; 4 a key's value is invalid. For 3 and 4 key (12 bytes, may be NULL)
 * receives the key's name. */
CCR_API int32_t CcrGetPidSidNTSys(const char* sysname, int32_t* prjcode, int32_t* sysid, char* key,
                                  int32_t flag);

/* Reads the project code and system id of an instance (flag 0: its system configuration file;
 * any other flag: its YRN configuration file) and, when mappath (1024 bytes) is given, its map
 * file's path, named after sysname (which must then be a valid system name itself). 0; -1 invalid
 * system name, no file, or project or sysid NULL; -2 open refused; -3 no descriptors; -4 read
 * error; -5 bad content (a line of 1024 or more characters, malformed parentheses, a key twice,
 * a bad value, a map path that does not fit); -98, -99 other read and open failures; -351 no
 * memory; -999 interrupted; -9999 any other failure, recorded and reported unless quiet != 0. */
CCR_API int32_t CcrReadEnvFileForCl(const char* sysname, int32_t* project, int32_t* sysid,
                                    char* mappath, int32_t flag, int32_t quiet);

/* One key of a loaded server environment, with its values in file order. Valid until the
 * environment is closed. */
typedef struct CcrEnvKey {
    struct CcrEnvKey* next; /* the key stored before this one */
    char name[32];
    int32_t count;  /* 0 to 129 */
    char* values[]; /* count terminated texts */
} CcrEnvKey;

/* Loads the server environment of a system (kind 0: its system configuration file and
 * "qalsysparm"; any other kind: its YRN configuration file) into the process's attached-system
 * entry for kind and name, creating the entry if needed; an environment already loaded is
 * returned as it is. 0 and *entry; -1 invalid system name, no file, or entry NULL; -2, -3, -4,
 * -98, -99, -999 as CcrReadEnvFileForCl; -5 bad content (a line too long, malformed parentheses,
 * a key of 32 characters or more, a key twice in kind 0, a 130th value, a "qalsysparm" path too
 * long); -351 no memory or a value of more than 4079 characters; -9999 any other failure, always
 * recorded and reported. On failure an entry created by this call is gone again. */
CCR_API int32_t CcrExtOpenEnvFileF(const char* sysname, CcrSysEntry** entry, uint32_t kind);
/* Unloads the server environment of a listed entry; the entry stays. Keys obtained before are
 * no longer valid. */
CCR_API void CcrExtCloseEnvFile(CcrSysEntry* entry);
/* The key entry named key (exact, case-sensitive; the latest stored first) of a listed entry's
 * environment, or NULL. */
CCR_API CcrEnvKey* CcrExtGetQalEnv(const char* key, CcrSysEntry* entry);
/* The value of "QALCORE" in a system's configuration file into out (1024 bytes), or the empty
 * text when there is none or the file cannot be read. */
CCR_API void CcrExtGetCorePath(const char* sysname, char* out);
/* Whether the YRN configuration of a system lists the SQL server named server: 1 listed (with
 * out, its second value copied there); 0 not listed; -1 invalid system name, no server name or
 * no file; -2, -3, -4, -98, -99 as CcrExtOpenEnvFileF; -5 an entry before it without a server
 * name, or (with out) no second value (an empty word is a name, or an empty value); -50 the second value has outsize characters or more;
 * -351 no memory; -999 interrupted or malformed parentheses; -9999 any other failure, recorded
 * and reported. */
CCR_API int32_t CcrExtFindSQLSERVERfromYRN(const char* sysname, const char* server, char* out,
                                           int32_t outsize);

/* ------------------------------------------------------------------------------------------------
 * Product information
 * --------------------------------------------------------------------------------------------- */

/* The installed product's version and edition, as "product.inf" gives them. */
typedef struct CcrEditionInf {
    int32_t major;
    int32_t minor;
    int32_t micro;
    char edition[17]; /* 1 to 16 characters */
} CcrEditionInf;

/* The setup directory (from the registry) into out (260 bytes); the empty text when none is
 * recorded. CcrGetEnvinfPath is the same lookup, for "env.inf". */
CCR_API void CcrGetEditionInfPath(char* out);
CCR_API void CcrGetEnvinfPath(char* out);
/* Reads "product.inf" of the setup directory into *info: 0; -5 path too long; -85 no setup
 * directory or no file; -86 cannot open; -87 read error; -88 malformed or incomplete; -94 info or
 * err NULL. *err receives errno when the open or a read fails. On -87 and -88 *info keeps what
 * was read (-1 and the empty edition for what was not). reserved is not used. */
CCR_API int32_t CcrExtGetEditionInf(void* reserved, CcrEditionInf* info, int32_t* err);
/* The value of key (1 to 20 characters) in "env.inf" into out (outsize bytes, cleared first): 0;
 * -1 no file and mode 1; -5 path too long; -90 no setup directory, or no file and mode other than
 * 1; -91 cannot open; -92 read error; -94 an argument NULL, a bad key or a value of outsize
 * characters or more; -95 key not found. *err receives errno when the open or a read fails.
 * sysname is not used. */
CCR_API int32_t CcrExtGetEnvinfF(const char* sysname, const char* key, char* out, int32_t outsize,
                                 int32_t* err, int32_t mode);
/* The execution code set from "env.inf": 0 EUC_U90, 1 japanese or SJIS, 2 UTF8, 3 EUC_S90, 4 any
 * other; or a negative code of CcrExtGetEnvinfF, with errno set (docs/files.md). sysname is not
 * used. */
CCR_API int32_t CcrExtGetExecCodeset(const char* sysname);

/* ------------------------------------------------------------------------------------------------
 * Multibyte character search
 * --------------------------------------------------------------------------------------------- */

/* First (Chr) or last (Rchr) character of text whose first byte is the low byte of ch, never
 * inside a multibyte character; NULL if none; the terminator when ch is 0. */
CCR_API char* CcrMbsChrEUC(const char* text, int32_t ch);
CCR_API char* CcrMbsRchrEUC(const char* text, int32_t ch);
CCR_API char* CcrMbsChrSJIS(const char* text, int32_t ch);
CCR_API char* CcrMbsRchrSJIS(const char* text, int32_t ch);
CCR_API char* CcrMbsChrUTF8(const char* text, int32_t ch);
CCR_API char* CcrMbsRchrUTF8(const char* text, int32_t ch);

/* ------------------------------------------------------------------------------------------------
 * Report log
 * --------------------------------------------------------------------------------------------- */

/* Sets the report log up for base name (NULL or empty: "qalreport") in directory dir: the log is
 * dir\base.log, its previous generation dir\base.old, switched when a record would take the log
 * past limit bytes. 0 done, also when dir is NULL or empty (the report log then stays off);
 * -1 no memory, or a base name that is not a plain file name (it holds '\', '/' or ':', or is
 * "." or ".."). An environment set up before is ended first. */
CCR_API int32_t CcrUlogInitEnv(const char* name, const char* dir, int32_t limit, int32_t reserved1,
                               int32_t reserved2);
/* Ends the report-log environment; nothing when it is not set up. */
CCR_API void CcrUlogTermEnv(void);
/* Appends one record of text (written unchanged) to the report log of a system (NULL or empty:
 * the default system), set up from its configuration file as the library's own writers do.
 * 0 written; 1 the system has no report log (no QALREPORT line) or its settings are wrong (the
 * reason went out as an event); -1 the record was dropped (the reason went out as an event). */
CCR_API int32_t CcrUlogAppendText(const char* sysname, const char* text);

/* ------------------------------------------------------------------------------------------------
 * System-error report
 * --------------------------------------------------------------------------------------------- */

/* Reports that a system function failed: message jvt13806i with the function's name, the base
 * name of the caller's source file (after the last backslash, up to its first '.', at most 35
 * characters), the line, the error code and the system-name suffix, as an information event and,
 * when the report log of the message system name is on, as a report-log record. The text is at
 * most 259 characters: a long function name is cut first. Never fails. */
CCR_API void CcrUmsgOutputSysErrorF(const char* function, int32_t error, const char* file,
                                    int32_t line);

/* ------------------------------------------------------------------------------------------------
 * Message catalogue
 * --------------------------------------------------------------------------------------------- */

/* Opens the message catalogue of the locale (registry value "Lang", else "C") in the MSG
 * directory: the control file "qalmsgctl" (or $QALMSGNUMBERCCR) and the text file "ostrabase".
 * Counted: only the first open reads the files. 0 open (also when it was open already); -1 it
 * cannot be opened, reported through the message library. */
CCR_API int32_t CcrUmsgOpen(void);
/* Takes one open back; the close that brings the count to 0 closes the files. Always 0. */
CCR_API int32_t CcrUmsgClose(void);
/* Reads the message locale from the registry again ("C" when it is missing or too long). */
CCR_API void CcrUmsgSetLocale(void);
/* Copies the locale into out (at least 16 bytes); empty before the first open. */
CCR_API void CcrUmsgGetLocaleInf(char* out);
/* The paths of the catalogue's two files for locale (NULL: the locale CcrUmsgGetLocaleInf gives)
 * into ctlpath and textpath (260 bytes each), as CcrUmsgOpen resolves them: the locale's
 * directory in the MSG directory (the locale alone, relative, when the registry names no MSG
 * directory), in it the control file ($QALMSGNUMBERCCR, else "qalmsgctl") and the text file
 * "ostrabase". Opens and reports nothing. 0; -1 when locale is empty (so NULL before the first
 * open) or longer than 15 characters, an output is NULL, or a path does not fit; neither output
 * is then written. */
CCR_API int32_t CcrUmsgGetCatalogPaths(const char* locale, char* ctlpath, char* textpath);
/* Sets the message system name (first 15 characters; NULL: $QALSYSTEMNAMECCR, else empty), and,
 * while the catalogue is open, the system-name suffix that ends every message. */
CCR_API void CcrUmsgSetSysname(const char* name);

/* ------------------------------------------------------------------------------------------------
 * Message output
 * --------------------------------------------------------------------------------------------- */

/* Output modes of CcrUmsgPrinting. */
#define CCR_UMSG_MAKE 'b'          /* into the caller's buffer */
#define CCR_UMSG_CONSOLE 'c'       /* an event; report log when QALMSGPRINT asks for consoles */
#define CCR_UMSG_NOMEM 'l'         /* as 'p', used when memory is short */
#define CCR_UMSG_CONSOLE_EVENT 'n' /* a console event */
#define CCR_UMSG_PRINT 'p'         /* an event, or the standard error stream (event log off) */

/* Buffer size for the make modes: a message holds at most 1023 characters and is cut there. */
#define CCR_UMSG_TEXT_SIZE 1024

/* Prints the catalogue message of control code with n (0 to 8) inserts (text pointers or
 * integers, as the text's conversions want) and the system-name suffix, by mode (above; buffer
 * of CCR_UMSG_TEXT_SIZE bytes for 'b', else unused). 1 the catalogue is not open (nothing is
 * output); 0 done, also when the mode or the event-log control leads to no output; -1 the message
 * was not produced (unknown code, unreadable or unsafe text, bad arguments) or its output failed:
 * reported as far as the mode allows, and for 'b' the report is in buffer. */
CCR_API int32_t CcrUmsgPrinting(const char* code, int32_t n, const intptr_t* inserts, char* buffer,
                                int32_t mode);
/* CcrUmsgPrinting in mode 'p'. */
CCR_API int32_t CcrUmsgIntPrint(const char* code, int32_t n, const intptr_t* inserts);
/* CcrUmsgPrinting in mode 'b'. */
CCR_API int32_t CcrUmsgIntMake(const char* code, int32_t n, const intptr_t* inserts, char* buffer);
/* CcrUmsgPrinting in mode 'c'. */
CCR_API int32_t CcrUmsgIntPrint4ConsoleC(const char* code, int32_t n, const intptr_t* inserts);
/* CcrUmsgPrinting in mode 'n' while the event-log control number is 1; otherwise 0 at once. */
CCR_API int32_t CcrUmsgIntPrint4ConsoleCEventLog(const char* code, int32_t n,
                                                 const intptr_t* inserts);
/* Same as CcrUmsgIntPrint4ConsoleCEventLog. */
CCR_API int32_t CcrUmsgPrint4ConsoleCEventLog(const char* code, int32_t n, const intptr_t* inserts);
/* CcrUmsgPrinting in mode 'l' with the catalogue's memory reserve given back around it, so that a
 * message about a memory shortage still goes out. Ends the process (exit code 1) when the
 * reserve cannot be taken again. */
CCR_API int32_t CcrUmsgPrint4Nomem(const char* code, int32_t n, const intptr_t* inserts);

/* Inserts of the conversion entry points: eight values and eight flags; only the values are
 * used. Owned by the caller. */
typedef struct CcrUmsgConvRec {
    intptr_t value[8];
    uint8_t flag[8];
} CcrUmsgConvRec;

/* Clears all values and flags of rec. */
CCR_API void CcrUmsgConvInit(CcrUmsgConvRec* rec);
/* Stores value and flag in slot index (0 to 7; any other index changes nothing). */
CCR_API void CcrUmsgConvSet(CcrUmsgConvRec* rec, int32_t index, intptr_t value, uint8_t flag);
/* As CcrUmsgIntPrint, CcrUmsgIntMake, CcrUmsgIntPrint4ConsoleC and
 * CcrUmsgIntPrint4ConsoleCEventLog, with the first n values of rec as inserts; context does not
 * change the output. */
CCR_API int32_t CcrUmsgConvPrint(int32_t context, const char* code, int32_t n,
                                 const CcrUmsgConvRec* rec);
CCR_API int32_t CcrUmsgConvMake(int32_t context, const char* code, int32_t n,
                                const CcrUmsgConvRec* rec, char* buffer);
CCR_API int32_t CcrUmsgConvPrint4ConsoleC(int32_t context, const char* code, int32_t n,
                                          const CcrUmsgConvRec* rec);
CCR_API int32_t CcrUmsgConvPrint4ConsoleCEventLog(int32_t context, const char* code, int32_t n,
                                                  const CcrUmsgConvRec* rec);

/* ------------------------------------------------------------------------------------------------
 * Event-log control
 * --------------------------------------------------------------------------------------------- */

/* The event-log control number the environment gives now: 1 when QALCMDMSGEVENTLOG is NO and
 * QALCMDMSGEVENTLOG_SERVICE is not YES, 2 when both are so (any case), 0 otherwise (also for a
 * value of 8 characters or more). Nothing is stored. */
CCR_API int32_t CcrGetEventLogCtlNum(void);
/* Switches the process's control number to 1 ('n') or 2 ('p'): 0 done, or nothing to do while
 * the number is 0; -1 any other letter. */
CCR_API int32_t CcrSetEventLogCtlNum(int32_t letter);
/* Sets QALCMDMSGEVENTLOG_SERVICE to YES (kind 1) or removes it (kind 3) in this process's
 * environment, for later reads and for processes started afterwards: 0 done; -1 any other kind,
 * or the environment refused the change. */
CCR_API int32_t CcrSetEnvEventLogService(int32_t kind);

/* ------------------------------------------------------------------------------------------------
 * Process state and error record
 * --------------------------------------------------------------------------------------------- */

/* Records the last failure: the caller's source file and line, the failed call's name and its
 * error number. The texts are kept, not copied: pass texts of static lifetime. */
CCR_API void CcrExtSetErrEx(const char* file, int32_t line, const char* call, int32_t err);
/* The error detail: the server's mode word of the last attach or connect that failed with -602
 * or -612; 0 until then. */
CCR_API int32_t CcrExtGetError(void);
/* The address of a shared-area offset in this process: NULL for offset 0 (or a NULL entry, or
 * one without a view), otherwise the entry's view base plus offset, unchecked. */
CCR_API void* CcrExtOffsetToAddrC(CcrSysEntry* entry, uint32_t offset);
/* The shared-area offset of an address: 0 for NULL (or a NULL entry, or one without a view),
 * otherwise the address minus the entry's view base. */
CCR_API uint32_t CcrExtAddrToOffsetC(CcrSysEntry* entry, const void* addr);
/* As CcrExtOffsetToAddrC for a run id's data: NULL for offset 0 (or an entry without a view);
 * the all-ones address when the run id (0 to 511) is not in use in the entry's process slot, is
 * out of range, or the entry has no slot. */
CCR_API void* CcrExtOffsetToAddrC4RunIdt(CcrSysEntry* entry, int32_t runid, uint32_t offset);
/* Unmaps the shared-area view that this process mapped for the first attached system and closes
 * its mapping, when it is registered; the library's unload does this. An address recorded in the
 * shared area is never unmapped. Other entries are left as they are. */
CCR_API void CcrDetachQalNT(void);

/* ------------------------------------------------------------------------------------------------
 * Semaphores
 *
 * desc is the address of a 32-byte semaphore descriptor in a shared area (a name of at most 15
 * characters, opened as "Global\NAME", then the holder's process id). Each call opens the
 * semaphore, does one operation and closes it again. Failure is -1 with errno 22 (EINVAL: it
 * could not be opened) or 13 (EACCES: the wait failed, also within about a second when the
 * server that made it is gone), the Windows error left for GetLastError; errno is left as it
 * was on success.
 * --------------------------------------------------------------------------------------------- */

/* Takes one pending count if there is one, never blocking: 0 (also when none was pending), -1. */
CCR_API int32_t CcrSemaphorPrepareNT(void* desc);
/* Waits without a time limit for one count: 0, -1. companion is accepted and not used. */
CCR_API int32_t CcrSemaphorWaitNT(void* desc, const void* companion);
/* Gives one count back (a post past the maximum is not a failure): 0, -1 with errno 22 only. */
CCR_API int32_t CcrSemaphorPostNT(void* desc);
/* Waits like CcrSemaphorWaitNT, then records this process as the holder: 0, -1 (holder then
 * untouched). companion is accepted and not used. */
CCR_API int32_t CcrSemaphorLockNT(void* desc, const void* companion);
/* Clears the holder (-1), then gives the count back: 0, -1 with errno 22 only (holder then
 * untouched). */
CCR_API int32_t CcrSemaphorUnLockNT(void* desc);

/* ------------------------------------------------------------------------------------------------
 * Registration
 * --------------------------------------------------------------------------------------------- */

/* Registers this process with a server instance (NULL: the default system; kind 0 the database
 * server, any other value the YRN server): its project code and system id from the loaded server
 * environment or else the client environment, the registration pipe, the shared area mapped (at
 * the server's preferred address when it names one) and a process slot. Again for a registered
 * system: only flags are ORed into the slot's flags word. *part receives the address of the
 * caller's part of the slot (slot offset 0x38; its word at 4 is the slot's own offset).
 * 0; a code of CcrReadEnvFileForCl; -5 unusable project code or system id in the server
 * environment; -351 no memory; -203 the server is not
 * there or not ready (no pipe or area, wrong kind, not ready, the pipe broke); -101 the area could
 * not be mapped (or its preferred address is taken); -207, -403, -404 refused (reasons 1, 2, 3);
 * -9999 a system failure (a short reply, another refusal reason), recorded and reported. On
 * failure nothing of the call is left behind: no view, mapping, pipe or new entry. */
CCR_API int32_t CcrSetProcExitF(const char* sysname, int32_t flags, void** part, uint32_t kind);
/* Unregisters a listed entry and drops it: its server environment closed, its view unmapped,
 * "UNRE" sent through the pipe. The break does this; a program that never connects may call it
 * to leave. An entry that is not listed is left alone. Always 0. */
CCR_API int32_t CcrUnsetProcExit(CcrSysEntry* entry);
/* The project code and system id a listed entry was registered with; -1 in both for an entry
 * that is not listed. A NULL entry ends the process through the panic. */
CCR_API void CcrGetProjectCodeAndSystemId(CcrSysEntry* entry, int32_t* prjcode, int32_t* sysid);
/* Always -202: secure registration is not offered. */
CCR_API int32_t CcrSetProcExitForSecure(void);

/* ------------------------------------------------------------------------------------------------
 * Attach and connect
 *
 * access is the access mode (kind 0 only): bits 0-3 accepted HS states (bit 0: any), bits 8-9
 * option bits, bit 10 the option accepted when the server does not check options.
 * --------------------------------------------------------------------------------------------- */

/* Makes the registered slot of a system usable for requests without asking the server: *entry
 * (set as soon as a registered entry is found). 0; -9999 not registered ("No-SetProcExit");
 * -201 the slot is not idle; -601 no HS state; -602 HS state refused, -612 options refused (both
 * leave the server's mode word for CcrExtGetError); -9 the area belongs to another system. */
CCR_API int32_t CcrAttachSv(const char* sysname, CcrSysEntry** entry, int32_t access,
                            uint32_t kind);
/* As CcrAttachSv, then a connect request (words 1 to 4, 128 bytes of data) through the server:
 * its 128-byte reply into reply and its run identifier as run id 0. 0, the codes of attach, -202
 * a failed wait, -203 the server is gone or its area holds what no server writes (a request left
 * unanswerable, a lock held by nobody, a positive result word; reported), or the server's own
 * (negative) result code. */
CCR_API int32_t CcrConnectSv(const char* sysname, int32_t word1, const void* data, int32_t word2,
                             int32_t word3, void* reply, CcrSysEntry** entry, int32_t word4,
                             int32_t access, uint32_t kind);

/* ------------------------------------------------------------------------------------------------
 * Requests
 *
 * entry comes from attach or connect; NULL ends the process through the panic ("param: NULL").
 * --------------------------------------------------------------------------------------------- */

/* Runs one request (words 1 to 4, 128 bytes of data) under the lowest free run id: the reply into
 * reply, the run id into *runid. 0; -212 not attached; -213 all 512 run ids in use; -202, -203
 * (as for a connect); or the server's own (negative) result code. */
CCR_API int32_t CcrExtRunIdt(CcrSysEntry* entry, int32_t word1, const void* data, int32_t word2,
                             int32_t word3, void* reply, int32_t* runid, int32_t word4);
/* Tells the server to stop the run of runid and frees it: 0 (also for a free run id); -212;
 * -202, -203. A run id outside 0 to 511 ends the process through the panic ("Illegal run_id"). */
CCR_API int32_t CcrExtStopIdt(CcrSysEntry* entry, int32_t runid);
/* Frees runid without telling the server: 0, -212; outside 0 to 511 the panic as for a stop. */
CCR_API int32_t CcrExtFreeIdt(CcrSysEntry* entry, int32_t runid);
/* Ends what this process has with a server (entry) or with every server ((CcrSysEntry*)1): what
 * is pending settled, every run identifier in use sent to be dropped, the slot cleared, the
 * entry unregistered and released. Always 0. */
CCR_API int32_t CcrExtBreak(CcrSysEntry* entry);
/* Does nothing: 0. */
CCR_API int32_t CcrExtBreakForRcv(void);

/* ------------------------------------------------------------------------------------------------
 * Post and wait
 *
 * offset names a structure in the shared area of entry (a registered one). A structure not
 * tagged 'U' gives -9999 (error record "non"); an offset, node or flag index outside the area or
 * its node, or a chain longer than the area holds, gives -9999 (error record "bad chain") and
 * nothing is marked.
 * --------------------------------------------------------------------------------------------- */

/* Releases the wait channel's semaphore once and waits on it once: 0, -203 (it cannot be
 * opened), -9999. */
CCR_API int32_t CcrExtPrepareC(uint32_t offset, CcrSysEntry* entry);
/* Waits on the wait channel's semaphore for seconds (0: no limit): 0, -301 time-out, -203 it
 * cannot be opened or the wait failed (also within about a second when the server died), -9999. */
CCR_API int32_t CcrExtWaitC(uint32_t offset, int32_t seconds, CcrSysEntry* entry);
/* Posts a post record once: marks it, sets the flag of every node of its chain (and the group
 * flag of an active node group) when a waiter expects it, and wakes the server when it sleeps.
 * 0 (also for a record posted before), -203, -9999. */
CCR_API int32_t CcrExtPostS(uint32_t offset, CcrSysEntry* entry);

/* ------------------------------------------------------------------------------------------------
 * Stop signal
 * --------------------------------------------------------------------------------------------- */

/* Asks a system's database server to terminate by setting its stop event; does not wait.
 * 1 signalled; 0 no such event (or no identity): message 02250 is then printed when the
 * catalogue can be opened. */
CCR_API int32_t CcrTerminateProcessNT(const char* sysname);

/* ------------------------------------------------------------------------------------------------
 * Status probes (the database server only; no registration needed)
 * --------------------------------------------------------------------------------------------- */

/* Checks that a system's server has started (magic, kind 0, ready, the system name as given,
 * case-sensitive) and keeps its area mapped as the status view of the accessors below; *probe
 * receives the server's probe area. 0; a code of CcrReadEnvFileForCl; -203 not started or not
 * this system's; -101 the area cannot be mapped. */
CCR_API int32_t CcrExtChkStart(const char* sysname, void** probe);
/* The HS state (mode word AND 0xF) through the status view; -1 without one. */
CCR_API int32_t CcrExtChkHSGetStat(void);
/* The server status through the status view; -1 without one. */
CCR_API int32_t CcrExtChkStatus(void);
/* The server process id through the status view; -1 without one. */
CCR_API int32_t CcrExtChkPid(void);
/* The start options (mode word AND 0x300000) through the status view; -1 without one. */
CCR_API int32_t CcrExtChkStartOpt(void);
/* The server status of a system into *status, mapping and unmapping its area: 0; a code of
 * CcrReadEnvFileForCl; -203 no area or another kind (reported unless missing); -101. */
CCR_API int32_t CcrExtGetStatus(const char* sysname, int32_t* status);
/* The server's process id, user id and third identity word (each output may be NULL), as
 * CcrExtGetStatus. */
CCR_API int32_t CcrGetQalSpacePidUid(const char* sysname, int32_t* pid, int32_t* uid,
                                     int32_t* third);
/* Always 0. */
CCR_API int32_t CcrExtGetSecurityMode(void);
/* A copy of a system's shared area as it is at the call, for tools that watch a server without
 * registering: maps the database server's area read-only, copies its first size bytes (at most
 * the whole area) into buf (none when buf is NULL), stores the area's size into *area_size (if
 * not NULL) and unmaps it again. Another process writes the area while it is copied, so every
 * offset and count read from the copy must be checked. 0; a code of CcrReadEnvFileForCl; -203 no
 * area (not reported); -101 it cannot be mapped. */
CCR_API int32_t CcrExtCopySharedArea(const char* sysname, void* buf, uint64_t size,
                                     uint64_t* area_size);

/* ------------------------------------------------------------------------------------------------
 * Code sets
 * --------------------------------------------------------------------------------------------- */

/* The code sets a caller names for CcrCsetOpen: fromcode is the client's code set, tocode the
 * database's, as the converter library names them (docs/cset.md). Owned by the caller. */
typedef struct CcrCsetAttr {
    char fromcode[16];    /* up to 15 characters */
    char tocode[16];      /* up to 15 characters */
    uint8_t reserved[32]; /* cleared by CcrCsetAttrInit, not read */
} CcrCsetAttr;

/* CcrCsetOpen flag: take the code sets from the attribute block. */
#define CCR_CSET_USE_ATTR 1u

/* Clears the whole block (nothing for NULL). */
CCR_API void CcrCsetAttrInit(CcrCsetAttr* attr);
/* Sets the client's (from) or the database's (to) code-set name: 0; -701 for a name of more than
 * 15 characters, or a NULL block or name (the block unchanged). */
CCR_API int32_t CcrCsetAttrSetFromCode(CcrCsetAttr* attr, const char* name);
CCR_API int32_t CcrCsetAttrSetToCode(CcrCsetAttr* attr, const char* name);
/* Sets up the process's conversion, counted: only the first open decides, from attr when flags
 * has CCR_CSET_USE_ATTR, else from QALNAME, QALNOUSEKXICONV, LC_ALL, LC_MESSAGES, LANG and
 * "env.inf". 0; -703 no memory; -706 "env.inf" unreadable; -707 no or incomplete attributes, no
 * converter library, or a converter that cannot be opened. The text of a failure is kept for
 * CcrCsetGetErrorMessage. unused is not read. */
CCR_API int32_t CcrCsetOpen(int32_t unused, uint32_t flags, const CcrCsetAttr* attr);
/* Ends one open; the last one closes the converters and unloads the converter library. */
CCR_API void CcrCsetClose(void);
/* What CcrCsetOpen without attributes would decide from the environment now, step by step (as
 * `ccr conv --env` shows it). Owned by the caller. */
typedef struct CcrCsetDecision {
    /* QALNAME when it has 1 to 8 characters, else empty. */
    char sysname[12];
    /* The three "env.inf" settings, each cut to its field; INTERNAL_CODESET empty when absent. */
    char exec_locale[32];
    char default_codeset[16];
    char internal_codeset[16];
    /* The first of LC_ALL, LC_MESSAGES, LANG that has 1 to 30 characters, else "C". */
    char client_locale[32];
    /* The kinds of the two sides: "EUC_U90", "SJIS", "UTF8", "EUC_S90" or "unknown". */
    char client_kind[8];
    char database_kind[8];
    /* 1 when QALNOUSEKXICONV is YES: the standard names are used, not the converter's own. */
    int32_t standard_names;
    /* 1 when both kinds are known and differ (the open's status 1); 0 when text passes
     * unchanged (status 2). */
    int32_t convert;
    /* The names the converters are opened with when convert is 1, else empty. */
    char client_name[16];
    char database_name[16];
    /* On -706: the "env.inf" key whose read failed, the result of CcrExtGetEnvinfF for it and
     * its error number (0 when it gives none). */
    char failed_key[20];
    int32_t failed_code;
    int32_t failed_detail;
} CcrCsetDecision;

/* Fills *out with the decision CcrCsetOpen without attributes would make now, by the same rule
 * and from the same sources (docs/cset.md); opens, loads and changes nothing, and does not touch
 * the process's set-up or its failure text. The whole block is cleared first. 0 decided; -706
 * "env.inf" cannot be read: sysname and the three failed_ fields are filled, the rest stays
 * empty; -701 out is NULL. */
CCR_API int32_t CcrCsetGetEnvDecision(CcrCsetDecision* out);
/* 1 converting, 2 text passes unchanged; -708 when closed. unused is not read. */
CCR_API int32_t CcrCsetGetStatus(int32_t unused);
/* The text of the last failure; empty after a successful open. Never NULL. */
CCR_API const char* CcrCsetGetErrorMessage(void);
/* Converts text from the database's code set to the client's (FromQAL) or from the client's to
 * the database's (ToQAL), iconv-style: advances *in and *out and lowers *inleft and *outleft by
 * what was used and produced. Text passes unchanged when the set-up passes it (or there is none):
 * then all of it or, when it does not fit, nothing. 0; -701 output buffer too short; -702 an
 * illegal or incomplete sequence (the pointers stop at its start) or a NULL argument. The text of
 * a failure is kept for CcrCsetGetErrorMessage. unused is not read. */
CCR_API int32_t CcrCsetConvFromQAL(int32_t unused, char** in, uint32_t* inleft, char** out,
                                   uint32_t* outleft);
CCR_API int32_t CcrCsetConvToQAL(int32_t unused, char** in, uint32_t* inleft, char** out,
                                 uint32_t* outleft);

/* ------------------------------------------------------------------------------------------------
 * Performance-monitor files
 *
 * Report files (type 0) and SQL-list files (any other type), one per local hour, named
 * PREFIX + YYYYMMDDHH + ".dat" where PREFIX is the system name followed by "_PMreport_" or
 * "_PMsqllist_" ("QALII" in place of a NULL or empty name). The name is used literally, never as
 * a format. docs/pm-format.md gives the layout. Times are 32-bit seconds since 1970.
 * --------------------------------------------------------------------------------------------- */

/* Option block of the file list. */
typedef struct CcrPM_FileListOpt {
    int32_t type;              /* 0 report, other SQL list */
    const int32_t* start_time; /* or NULL */
    const int32_t* end_time;   /* or NULL */
    int32_t err;               /* errno of a failed directory open or allocation */
} CcrPM_FileListOpt;

/* Reader context: the caller sets the first five fields, the reader fills the rest. A context
 * that CcrPM_FileIO_Open was called on must be given to CcrPM_FileIO_Close, whatever the open
 * returned. */
typedef struct CcrPM_FileIO_Ctx {
    int32_t type;              /* caller: 0 report, other SQL list */
    const char* dir;           /* caller: directory, at most 200 characters */
    const char* name;          /* caller: system name in file names, or NULL or empty */
    const int32_t* start_time; /* caller */
    const int32_t* end_time;   /* caller */
    int32_t err;               /* errno of the last failed open, read or seek */
    int32_t list_len;          /* bytes used in list */
    int32_t file_count;        /* keys in list */
    int32_t next_file;         /* list position of the next file to load */
    int32_t eof;               /* 1: the last valid entry of the current file was delivered */
    int32_t max_entries;       /* 360 report, 3600 SQL list */
    int32_t entry_size;        /* 112 report, 48 SQL list */
    int32_t head_size;         /* 48 + entry_size * max_entries */
    int32_t seg_count;         /* 10 report, 2 SQL list */
    int32_t data_size;         /* bytes in data */
    char* list;                /* file keys, 10 characters each */
    char* path;                /* 256 bytes: the current file's path */
    char* file_name;           /* 256 bytes: the current file's name */
    char* name_format;         /* 256 bytes: the file name with "%s" for the key (shown only) */
    uint8_t* head;             /* head_size bytes: the current file's head */
    uint8_t* data;             /* the data block of the entry last delivered */
    const uint8_t* manage;     /* the management record in force, in head */
    const uint8_t* entry;      /* the next index entry to deliver, in head */
    int32_t fd;                /* the current file, -1 when none */
    int64_t file_size;         /* bytes in the current file */
} CcrPM_FileIO_Ctx;

/* One index entry as CcrPM_FileIO_NextIndex delivers it. */
typedef struct CcrPM_IndexEntry {
    uint8_t head[16];         /* "PMIX" and the 12 bytes the writer put behind it */
    int32_t time;             /* low half of the entry's time */
    const uint8_t* records;   /* first record, in the context's data buffer; valid until the
                                * next call on the context */
    uint32_t segments[10][2]; /* record count and byte size of each segment (seg_count used) */
} CcrPM_IndexEntry;

/* Keys of the files of one type and system name in dir whose hour lies in the span that
 * range_mode chooses (0: start key to end key, both included; 1: up to the start key; 2: from
 * the start key; other: every file), sorted by hour (order 0 ascending, other descending).
 * *list receives a block of 10-character keys, *len its used length in bytes; release the block
 * with CcrPM_FreeFileList. 0 (the list may be empty); 1 dir cannot be opened; 2 memory
 * exhausted; on 1 and 2 opt->err holds the error number, *len is 0 and no list is handed back.
 * Only names with ten decimal digits after the prefix are listed. */
CCR_API int32_t CcrPM_Get_PMFileList(const char* name, const char* dir, char** list, int32_t* len,
                                     int32_t range_mode, int32_t order, CcrPM_FileListOpt* opt);
/* Releases a list that CcrPM_Get_PMFileList handed out; NULL is ignored. */
CCR_API void CcrPM_FreeFileList(char* list);
/* Closes the context's file and loads the head of the next file of its list: 0 loaded; 1 no
 * more files; 2 file unusable (skip it); 3 cannot be opened; 4 head cannot be read; 5 no valid
 * management record. For 3 and 4 ctx->err holds the error number. */
CCR_API int32_t CcrPM_Get_PMFileIndex(CcrPM_FileIO_Ctx* ctx);
/* Which management record of a head is in force: 0 or 1; -1 neither is valid; 2 the head is not
 * a usable index. */
CCR_API int32_t CcrPMCheckIxManage(const uint8_t* head, int32_t head_size, int32_t entry_size,
                                   int32_t max_entries);
/* One read or write of n bytes on fd: the count, or -1 with the error number in *err. */
CCR_API int32_t CcrPMReadFile(int32_t fd, void* buf, int32_t n, int32_t* err);
CCR_API int32_t CcrPMWriteFile(int32_t fd, const void* buf, int32_t n, int32_t* err);

/* Opens a reader over the files of ctx's span and positions it on the first entry at or after
 * the start time: 0 positioned; 1 nothing in the span (or a time pointer NULL); 2 memory
 * exhausted; 3 dir cannot be opened; 4 a file cannot be opened; 5 a read failed; 7 a file has no
 * valid management record; 8 dir longer than 200 characters, or ctx, dir or a name that does not
 * fit a file name missing. */
CCR_API int32_t CcrPM_FileIO_Open(CcrPM_FileIO_Ctx* ctx);
/* Delivers the next entry of the span into *out, its data block read: 0 delivered; 1 no more
 * entries in the span; 2 memory exhausted; 4 a file cannot be opened; 5 a read failed; 6 a seek
 * failed; 7 malformed data (an entry without "PMIX", one whose block lies outside its file, a
 * record of a foreign kind or whose length is below 8 or runs past its block). After 7 the entry
 * does not move. Once an entry with "PMIX" is looked at, out's head, time and segments are
 * filled from it even when the result then is 1 or 7; records is set only with 0. */
CCR_API int32_t CcrPM_FileIO_NextIndex(CcrPM_FileIO_Ctx* ctx, CcrPM_IndexEntry* out);
/* Closes the file and releases everything the context holds; 0. */
CCR_API int32_t CcrPM_FileIO_Close(CcrPM_FileIO_Ctx* ctx);
/* Reads (op 2) or writes (other op) the 128-byte set-up record at the start of the file at
 * path, creating the file with mode when missing: 0 done; 1 cannot be opened; 2 the transfer
 * failed (*detail: error number for both); 3 fewer than 128 bytes moved (*detail: the count). */
CCR_API int32_t CcrPM_IOSetupFILE(const char* path, uint8_t* buf, int32_t* detail, int32_t mode,
                                  int32_t op);

/* ------------------------------------------------------------------------------------------------
 * Panic and crash dumps
 * --------------------------------------------------------------------------------------------- */

/* Exception codes the library's signal handler gives (the values other systems use for them). */
#define CCR_EXC_ACCESS_VIOLATION 0xC0000005u       /* SIGSEGV */
#define CCR_EXC_IN_PAGE_ERROR 0xC0000006u          /* SIGBUS: a page that cannot be brought in */
#define CCR_EXC_DATATYPE_MISALIGNMENT 0x80000002u  /* SIGBUS: misaligned access */
#define CCR_EXC_BREAKPOINT 0x80000003u             /* SIGTRAP */
#define CCR_EXC_SINGLE_STEP 0x80000004u            /* SIGTRAP: trace trap */
#define CCR_EXC_INVALID_SYSTEM_SERVICE 0xC000001Cu /* SIGSYS */
#define CCR_EXC_ILLEGAL_INSTRUCTION 0xC000001Du    /* SIGILL */
#define CCR_EXC_FLT_DENORMAL_OPERAND 0xC000008Du
#define CCR_EXC_FLT_DIVIDE_BY_ZERO 0xC000008Eu
#define CCR_EXC_FLT_INEXACT_RESULT 0xC000008Fu
#define CCR_EXC_FLT_INVALID_OPERATION 0xC0000090u /* SIGFPE of any other kind */
#define CCR_EXC_FLT_OVERFLOW 0xC0000091u
#define CCR_EXC_FLT_STACK_CHECK 0xC0000092u
#define CCR_EXC_FLT_UNDERFLOW 0xC0000093u
#define CCR_EXC_INT_DIVIDE_BY_ZERO 0xC0000094u
#define CCR_EXC_INT_OVERFLOW 0xC0000095u
#define CCR_EXC_PRIV_INSTRUCTION 0xC0000096u /* SIGILL: privileged opcode or register */
#define CCR_EXC_STACK_OVERFLOW 0xC00000FDu   /* SIGSEGV at the stack pointer */

/* What happened: code, where (the instruction's address), and for an access violation params[0]
 * (0 read, 1 write, 8 execute) and params[1] (the address accessed). */
typedef struct CcrExceptionRecord {
    uint32_t code;
    uint32_t flags; /* 1: the process cannot go on after it */
    struct CcrExceptionRecord* next;
    void* address;
    uint32_t nparams;
    uintptr_t params[15];
} CcrExceptionRecord;

/* The 32-bit x86 thread context, 716 bytes, word for word as core files of format version 4
 * store it. */
typedef struct CcrContextX86 {
    uint32_t flags; /* CCR_CONTEXT_X86_* bits: which groups below are filled */
    uint32_t dr0, dr1, dr2, dr3, dr6, dr7;
    uint32_t fp_control, fp_status, fp_tag, fp_error_offset, fp_error_selector, fp_data_offset,
        fp_data_selector;
    uint8_t fp_registers[80];
    uint32_t fp_cr0_npx_state;
    uint32_t gs, fs, es, ds;
    uint32_t edi, esi, ebx, edx, ecx, eax;
    uint32_t ebp, eip, cs, eflags, esp, ss;
    uint8_t extended[512]; /* the FXSAVE image */
} CcrContextX86;
#define CCR_CONTEXT_X86_CONTROL 0x00010001u
#define CCR_CONTEXT_X86_INTEGER 0x00010002u
#define CCR_CONTEXT_X86_SEGMENTS 0x00010004u
#define CCR_CONTEXT_X86_FLOATING_POINT 0x00010008u
#define CCR_CONTEXT_X86_EXTENDED 0x00010020u

/* The x86_64 thread context, 696 bytes, as core files of format version 5 store it. */
typedef struct CcrContextX64 {
    uint32_t flags; /* CCR_CONTEXT_X64_* bits: which groups below are filled */
    uint32_t reserved;
    uint64_t rax, rbx, rcx, rdx, rsi, rdi, rbp, rsp;
    uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
    uint64_t rip, rflags;
    uint16_t cs, gs, fs, ss;
    uint64_t trapno, err, cr2; /* the processor's trap number, error code and fault address */
    uint8_t fxsave[512];       /* the FXSAVE image: x87, MXCSR and SSE registers */
} CcrContextX64;
#define CCR_CONTEXT_X64_CONTROL 0x1u  /* rip, rsp, rbp, rflags, cs, ss */
#define CCR_CONTEXT_X64_INTEGER 0x2u  /* the other general registers */
#define CCR_CONTEXT_X64_SEGMENTS 0x4u /* gs, fs */
#define CCR_CONTEXT_X64_FLOATING_POINT 0x8u
#define CCR_CONTEXT_X64_FAULT 0x10u /* trapno, err, cr2 */

/* The thread context of this machine. */
#if defined(__i386__)
typedef CcrContextX86 CcrContext;
#else
typedef CcrContextX64 CcrContext;
#endif

/* The exception information an exception filter receives. */
typedef struct CcrExceptionPointers {
    CcrExceptionRecord* record;
    CcrContext* context;
} CcrExceptionPointers;

/* An unhandled-exception filter: 0 hands the exception on (the process ends as the signal
 * would end it), -1 resumes the faulting thread, any other value ends the process as 0 does. */
typedef int32_t (*CcrExceptionFilter)(CcrExceptionPointers* info);

/* Ends the process with exit code 1 after a broken invariant, first writing the error record
 * (CcrExtSetErrEx) as one panic text to the standard error stream. Does not return. */
CCR_API void CcrExtSysCrashF(void);
/* Sets the core-dump switch: 0 off (the start value), anything else on. */
CCR_API void CcrSetSigFilter(int32_t value);
/* The library's unhandled-exception filter: with the core-dump switch on it writes the core
 * dump "CORE" into $QALCOREPATH (when that is a writable directory) or else the current
 * directory; in every case the process ends with exit code 2. info may be NULL. Safe to call
 * from a signal handler. Does not return. */
CCR_API int32_t CcrExtTopLevelExceptionFilter(CcrExceptionPointers* info);
/* As CcrExtTopLevelExceptionFilter, with dir (may be NULL) tried before the current directory
 * when $QALCOREPATH is not set. Does not return. */
CCR_API void CcrExtExceptionCore(CcrExceptionPointers* info, const char* dir);
/* Makes filter (NULL: none) the process's unhandled-exception filter and returns the previous
 * one: a handler for SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP and SIGSYS, run on an alternate
 * signal stack of the calling thread (so that its stack overflow is caught too), builds the
 * exception information from the signal and calls filter. With NULL the handlers that were in
 * place before are put back. The library never installs a filter by itself. */
CCR_API CcrExceptionFilter CcrSetUnhandledExceptionFilter(CcrExceptionFilter filter);

/* ------------------------------------------------------------------------------------------------
 * Numbers and time
 * --------------------------------------------------------------------------------------------- */

/* Decimal text (optional leading '-') to a 32-bit value: 0, -1 malformed, -2 out of range. */
CCR_API int32_t CcrAtoi(const char* text, int32_t* value);
/* Index of the first byte of text equal to ch (bytes taken as signed); -1 if none. */
CCR_API int32_t CcrInchr(const char* text, int32_t ch);
/* Unsigned decimal text of value into out (11 bytes); the number of digits. */
CCR_API int32_t CcrItoa(uint32_t value, char* out);
/* As CcrItoa. */
CCR_API int32_t CcrLtoa(uint32_t value, char* out);
/* The lowest width lower-case hexadecimal digits of value into out (width + 1 bytes). */
CCR_API void CcrItox(uint32_t value, char* out, int32_t width);
/* Eight lower-case hexadecimal digits of value into out (9 bytes). */
CCR_API void CcrLtox(uint32_t value, char* out);
/* Splits a microsecond count (in[0] high word, in[1] low word) into out[0] seconds (modulo 2^32)
 * and out[1] microseconds. */
CCR_API void CcrCvtMicroSecToSecF(uint32_t out[2], const uint32_t in[2]);

/* ------------------------------------------------------------------------------------------------
 * Drives, terminal and platform
 * --------------------------------------------------------------------------------------------- */

/* Whether the file system holding path has room for bytes: 0 yes, 20 no, 2 cannot be queried,
 * 3 path NULL. */
CCR_API int32_t CcrFreeSpaceCheck(const char* path, uint32_t bytes);
/* Device kind and file-system type of path into *fstype: 0 known, 1 no such drive, 10 not a fixed
 * drive, 11 fstype NULL, 12 network drive. Types: 1 FAT, 2 VFAT, 3 NTFS, 4 HPFS, 6 a device path
 * ("\\.\...") that could be opened, 0 any other. */
CCR_API int32_t CcrGetDriveInf(const char* path, int32_t* fstype);
/* Name of the process's terminal into buf of size bytes, with its terminator: the device name of
 * the first of standard input, output and error that is a terminal ("/dev/pts/3"), or, when none
 * is, the fixed text "WINDOWS-TERMINAL" (17 bytes needed). 0, or -1 when buf is absent or too
 * small for the name, and then nothing is written. */
CCR_API int32_t CcrGetTtyName(char* buf, int32_t size);
/* 0 when text is a network path (\\server\share\...), -1 otherwise. */
CCR_API int32_t CcrGetWinNetInf(const char* text);
/* Lets the process's processor affinity follow the system's; 0 when done or not offered. */
CCR_API int32_t CcrSetProcessAffinityUpdateMode(uint32_t unused, uint32_t flags);

#ifdef __cplusplus
}
#endif

#endif /* TESKCLI_H */
