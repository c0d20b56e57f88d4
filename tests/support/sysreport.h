// Checks of a reported system-call failure: the error record, the jvt13806i event in the event
// file of a temporary installation and, when the installation's default configuration turns the
// report log on, its record.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "state/procstate.h"
#include "support/install.h"

namespace testing_support {

// Forgets the last error record.
inline void clear_error_record() { ccr::ext::g_state.error = ccr::ext::ErrorRecord{}; }

// Expects that nothing was recorded or reported since the last clear_error_record.
inline void expect_not_reported(const TempInstall& inst) {
    EXPECT_EQ(ccr::ext::g_state.error.call, nullptr);
    EXPECT_EQ(inst.read("events.log").find("jvt13806i"), std::string::npos);
}

// The message text that reports call failing with err at line of source (a base name such as
// "yrn").
inline std::string sys_error_text(const char* call, int err, const char* source, int line) {
    return std::string("jvt13806i:System function '") + call + " (in " + source + ":" +
           std::to_string(line) + ")' error occurred. Error code = " + std::to_string(err) + " ";
}

// Expects the failure of call with err to be in the error record (from source, a base name) and
// in the event file as an information event; returns the reported text.
inline std::string expect_reported(const TempInstall& inst, const char* call, int err,
                                   const char* source) {
    const ccr::ext::ErrorRecord& rec = ccr::ext::g_state.error;
    if (rec.call == nullptr || rec.file == nullptr) {
        ADD_FAILURE() << "nothing recorded";
        return "";
    }
    EXPECT_STREQ(rec.call, call);
    EXPECT_EQ(rec.err, err);
    EXPECT_EQ(strncmp(rec.file, source, strlen(source)), 0) << rec.file;
    EXPECT_GT(rec.line, 0);
    std::string text = sys_error_text(call, err, source, rec.line);
    std::string events = inst.read("events.log");
    EXPECT_NE(events.find("information 0x40000065 "), std::string::npos) << events;
    EXPECT_NE(events.find(text), std::string::npos) << events;
    return text;
}

// Turns the report log of the default system on: its records go to Q:\qal\TMP\qalreport.log.
inline void report_log_on(const TempInstall& inst) {
    inst.write("qal/ETC/qalsysconfig", "QALREPORT=" + TempInstall::win("qal/TMP") + "\n");
}

inline std::string report_log(const TempInstall& inst) {
    return inst.read("qal/TMP/qalreport.log");
}

// How the configuration readers map the error number of a failing open or read: the client
// environment's code and the code of the server environment and the YRN lookup. -9999 is
// recorded and reported; 2 on open is no report either.
struct ErrnoCase {
    int err;
    int32_t client;
    int32_t server;
};

inline const std::vector<ErrnoCase> kOpenErrnos = {
    {2, -1, -1},     {13, -2, -2},       {23, -3, -3},       {24, -3, -3},     {1, -99, -99},
    {5, -99, -99},   {6, -99, -99},      {11, -99, -99},     {12, -99, -99},   {16, -99, -99},
    {19, -99, -99},  {63, -9999, -99},   {67, -9999, -99},   {74, -9999, -99}, {90, -9999, -99},
    {4, -999, -999}, {77, -9999, -9999}, {40, -9999, -9999},
};

inline const std::vector<ErrnoCase> kReadErrnos = {
    {5, -4, -4},      {11, -98, -98},   {13, -98, -98},  {22, -98, -98},     {39, -98, -98},
    {36, -9999, -98}, {67, -9999, -98}, {4, -999, -999}, {21, -9999, -9999}, {77, -9999, -9999},
};

}  // namespace testing_support
