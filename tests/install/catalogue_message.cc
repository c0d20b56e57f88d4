// A C++ program over the installed library: opens the installed catalogue through the registry
// and makes one message with an insert, which it prints.
#include <teskcli.h>

#include <cstdint>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    const std::string insert = argc > 1 ? argv[1] : "consumer";
    if (CcrUmsgOpen() != 0) {
        std::fprintf(stderr, "the message catalogue cannot be opened\n");
        return 1;
    }
    const intptr_t inserts[] = {reinterpret_cast<intptr_t>(insert.c_str())};
    char text[CCR_UMSG_TEXT_SIZE];
    const int32_t rc = CcrUmsgIntMake("02250", 1, inserts, text);
    CcrUmsgClose();
    if (rc != 0) {
        std::fprintf(stderr, "message 02250: %d\n", rc);
        return 1;
    }
    std::printf("%s\n", text);
    return 0;
}
