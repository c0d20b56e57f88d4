// A temporary installation for one test: a folder with the product's directories, a registry
// file, a drive mapping and an IPC folder, all pointed to by the environment, and removed again
// when the test ends.
//
// Layout under root():
//   registry.reg      $QALPORT_REGISTRY
//   qal/{BIN,SBIN,TMP,MSG,ETC,CORE}   QAL InstallPath and DataPath   = Q:\qal
//   zept/{BIN,SBIN,LIB,TMP,MSG}       ZEPT InstallPath               = Q:\zept
//   yrn/{BIN,SBIN,TMP,MSG,ETC,CORE}   TROV InstallPath and DataPath  = Q:\yrn
//   dorq/{BIN,SBIN,TMP,MSG}           DORQ InstallPath               = Q:\dorq
//   ipc/              $QALPORT_IPCDIR
//   events.log        $QALPORT_EVENTLOG
// Drive Q is the root ($QALPORT_DRIVES="C=/,Q=<root>").
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class TempInstall {
  public:
    TempInstall();
    ~TempInstall();
    TempInstall(const TempInstall&) = delete;
    TempInstall& operator=(const TempInstall&) = delete;

    const std::string& root() const { return root_; }
    // Native path of a path relative to the root ("qal/ETC/DB01.cfg").
    std::string native(const std::string& rel) const { return root_ + "/" + rel; }
    // Windows path of the same ("Q:\qal\ETC\DB01.cfg").
    static std::string win(const std::string& rel);

    // Writes a file (parents are made); content is written byte for byte.
    void write(const std::string& rel, const std::string& content) const;
    // Reads a whole file; empty when it does not exist.
    std::string read(const std::string& rel) const;
    bool exists(const std::string& rel) const;

    // Rewrites the registry file: the four product keys as above, plus extra
    // (key, value name, value) entries; keys are given without the HKEY_LOCAL_MACHINE prefix.
    void write_registry(
        const std::vector<std::pair<std::string, std::pair<std::string, std::string>>>& extra = {})
        const;

  private:
    std::string root_;
};

// Key names of the products, under HKEY_LOCAL_MACHINE.
extern const char* const kQalKey;
extern const char* const kZeptKey;
extern const char* const kYrnKey;
extern const char* const kDorqKey;

}  // namespace testing_support
