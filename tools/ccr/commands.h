// The subcommands of ccr; each lives in its own file and returns the process's exit status
// (0 success, 1 the operation failed, 2 bad arguments or input).
#pragma once

namespace ccr_tool {

int cmd_help(int argc, char** argv);
int cmd_paths(int argc, char** argv);
int cmd_env(int argc, char** argv);
int cmd_log(int argc, char** argv);
int cmd_msg(int argc, char** argv);
int cmd_pm(int argc, char** argv);

// Views of ccr env (envinst.cc): an instance's client and server environment and the product
// information; the same for its YRN side, with the SQL servers it lists.
int show_instance_env(const char* sysname);
int show_yrn_env(const char* sysname);

}  // namespace ccr_tool
