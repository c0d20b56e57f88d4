// The subcommands of ccr; each lives in its own file and returns the process's exit status
// (0 success, 1 the operation failed, 2 bad arguments), and the helpers they share (common.cc).
#pragma once

#include <stdint.h>

#include <string>

namespace ccr_tool {

int cmd_help(int argc, char** argv);
int cmd_paths(int argc, char** argv);
int cmd_env(int argc, char** argv);
int cmd_log(int argc, char** argv);
int cmd_msg(int argc, char** argv);
int cmd_core(int argc, char** argv);
int cmd_conv(int argc, char** argv);
int cmd_pm(int argc, char** argv);
int cmd_status(int argc, char** argv);
int cmd_register(int argc, char** argv);
int cmd_connect(int argc, char** argv);
int cmd_run(int argc, char** argv);
int cmd_stop(int argc, char** argv);
int cmd_trace(int argc, char** argv);
int cmd_top(int argc, char** argv);
int cmd_metrics(int argc, char** argv);

// Views of ccr env (envinst.cc): an instance's client and server environment and the product
// information; the same for its YRN side, with the SQL servers it lists.
int show_instance_env(const char* sysname);
int show_yrn_env(const char* sysname);

// Exit statuses.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// text with every byte that is not printable written as \xHH: control bytes, DEL and bytes that
// are not part of a printable UTF-8 character. Backslashes stay as they are (paths hold them).
std::string printable(const std::string& text);

// text as it goes to standard output: raw when that is not a terminal (the bytes are the data),
// else printable line by line (line feeds and tabs kept), so that no escape sequence reaches
// the terminal.
std::string for_stdout(const std::string& text);

// An argument as messages quote it: in single quotes, made printable, and cut after 40 bytes
// with its length added ("'AAAA...' (5000 bytes)").
std::string quoted(const char* arg);

// Prints "ccr COMMAND: " and the formatted text and a line feed on standard error, after what
// standard output holds so far.
void fail(const char* command, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A usage error of COMMAND: prints the one thing that is wrong ("ccr COMMAND: WHAT") and
// "Try 'ccr COMMAND --help'." on standard error, and gives kUsage.
int usage_error(const char* command, const std::string& what);

// The arguments of a command that takes at most a system name: on --help or -h prints help
// on stdout and gives kOk; on an option or more than one argument, a usage error; else sets
// *sysname (NULL for the default system, also for '-') and gives -1.
int system_argument(const char* command, const char* help, int argc, char** argv,
                    const char** sysname);

// What a system name is checked for before a command uses it.
enum class NameUse {
    kSystem,   // a system configuration file: a given name, then QALSYSTEMNAMECCR/QALNAMEDUMMY
    kYrn,      // a YRN configuration file: the given name only
    kMessage,  // the message system name: the given name, else QALSYSTEMNAMECCR
};

// Whether the system name that a command will use is valid; if not, prints the one message for
// it ("ccr COMMAND: invalid system name 'X' [in VARIABLE]: ...") and gives false. NULL is the
// default system.
bool check_system(const char* command, const char* sysname, NameUse use);

// Whether $QALPORT_DRIVES, when set, is a list of drive mappings (LETTER=/FOLDER, separated by
// commas); if not, prints what is wrong with it and gives false. The library skips items it
// cannot read, so a wrong value would otherwise only show as paths that are not found.
bool check_drives();

// The default system's name for messages: the name itself, or "the default system".
std::string system_label(const char* sysname);
// The system configuration file's name for messages (made printable), or "(unknown)".
std::string config_path(const char* sysname);
// The same as the subject of a message: "system DB01", or "the default system".
std::string system_named(const char* sysname);

// Why a configuration file could not be read, for a result of the library's configuration
// readers (-1 to -9999), in words: files names the file or files concerned.
std::string config_reason(int32_t code, const std::string& files);

// Ctrl-C in a command that waits on a server (common.cc). catch_interrupts() starts a thread
// that takes SIGINT (blocked in every other thread, so no library call is interrupted); the
// first SIGINT sets the flag that interrupted() reads, the second ends the process at once
// (exit 130). While a ServerWait is alive the main flow is inside a library call that waits on
// the server and cannot be cut short from outside: the first SIGINT then prints "ccr COMMAND:
// cancelled: WHAT" and ends the process (exit 130), and the server, which drops a request whose
// requester ended and gives back its lock and slot, does the rest.
void catch_interrupts(const char* command);
bool interrupted();
constexpr int kInterrupted = 130;
class ServerWait {
  public:
    explicit ServerWait(const std::string& what);
    ~ServerWait();
    ServerWait(const ServerWait&) = delete;
    ServerWait& operator=(const ServerWait&) = delete;
};

// Why the IPC folder is refused ("the IPC folder is refused: FOLDER: REASON", made printable), or
// an empty text when it is sound (regwarn.cc). A refused folder makes every call on the server's
// objects fail with Windows error 5 and nothing more.
std::string ipc_folder_refused();

// Prints one warning line to stderr ("ccr COMMAND: warning: registry FILE: REASON") when the
// registry file is missing, unreadable or malformed (regwarn.cc).
void warn_registry(const char* command);

}  // namespace ccr_tool
